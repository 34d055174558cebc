// Text made in place in a buffer and written to a stream whenever the buffer
// is full, for output of many small pieces: the description `tarnsim check`
// prints, a few lines for every block of the model.
//   TextBuffer text(std::cout);
//   text << "block " << name << ": width " << 8 << ", sample time " << 0.02 << '\n';
//   text.write();  // what is left
//
// Why not the stream's own operators: they cost a call, a sentry and a
// locale's formatting for every piece. Here a piece that fits is one copy
// inlined where it is written (the always_inline below; the rare piece that
// does not fit goes through one call out of line), integers take to_chars,
// and the texts of the last two doubles are kept, as blocks mostly share
// their sample time and offset. What it saves: bench/, "measure/description"
// beside "plain/description", and "load/every block/N", which describes
// every block as tarnsim check does.
#pragma once

#include <bit>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

#include "tarn/digits.h"
#include "tarn_sim/trace_number.h"

namespace tarn::sim {

class TextBuffer {
public:
    explicit TextBuffer(std::ostream& out)
        : out_(out), text_(std::make_unique_for_overwrite<char[]>(size)), at_(text_.get()) {}

    [[gnu::always_inline]] TextBuffer& operator<<(std::string_view s) {
        if (s.size() > room()) return put_after_write(s);
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
        return *this;
    }
    TextBuffer& operator<<(char c) {
        make_room(1);
        *at_++ = c;
        return *this;
    }
    template <std::integral Integer>
    TextBuffer& operator<<(Integer v) {
        make_room(24);
        at_ = std::to_chars(at_, at_ + 24, v).ptr;
        return *this;
    }
    // In the trace's number form.
    TextBuffer& operator<<(double v) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        Number* n = numbers_[0].size != 0 && numbers_[0].bits == bits ? &numbers_[0] : &numbers_[1];
        if (n->size == 0 || n->bits != bits) {
            n = &numbers_[next_number_];
            next_number_ ^= 1;
            n->size = static_cast<std::size_t>(format_number(n->text, v) - n->text);
            n->bits = bits;
        }
        return *this << std::string_view(n->text, n->size);
    }
    // "0x%08X".
    TextBuffer& hex_word(std::uint32_t v) {
        make_room(text::hex_word_size);
        at_ = text::hex_word(at_, v);
        return *this;
    }
    // Writes out what the buffer holds.
    void write() {
        out_.write(text_.get(), at_ - text_.get());
        at_ = text_.get();
    }

private:
    static constexpr std::size_t size = 1 << 16;
    std::size_t room() const { return size - static_cast<std::size_t>(at_ - text_.get()); }
    // A piece that does not fit: the buffer written out first, and a piece
    // longer than the whole buffer written as it is.
    [[gnu::noinline]] TextBuffer& put_after_write(std::string_view s) {
        write();
        if (s.size() > size) {
            out_.write(s.data(), static_cast<std::streamsize>(s.size()));
            return *this;
        }
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
        return *this;
    }
    void make_room(std::size_t bytes) {
        if (bytes > room()) write();
    }

    std::ostream& out_;
    std::unique_ptr<char[]> text_;
    char* at_;
    struct Number {
        std::uint64_t bits = 0;
        char text[32] = {};
        std::size_t size = 0;
    };
    Number numbers_[2];
    int next_number_ = 0;
};

}  // namespace tarn::sim
