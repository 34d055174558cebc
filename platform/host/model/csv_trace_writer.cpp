// The CSV trace's writer.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "tarn/step_time.h"
#include "tarn_sim/csv_trace.h"
#include "tarn_sim/trace_number.h"

namespace tarn::sim {

namespace {

constexpr std::size_t number_room = 32;  // a number and its separator, with margin
static_assert(max_number_text + 1 <= number_room);

// The kept row is copied in pieces of this size.
constexpr std::size_t copy_piece = 16;

// The columns' values are compared this many at a time.
constexpr std::size_t compared_together = 4;

// n bytes, 1 to 32, in pieces that overlap rather than byte by byte.
void copy_short(char* to, const char* from, std::size_t n) {
    const auto pieces = [&](auto piece) {
        constexpr std::size_t size = sizeof piece;
        std::memcpy(&piece, from, size);
        std::memcpy(to, &piece, size);
        std::memcpy(&piece, from + n - size, size);
        std::memcpy(to + n - size, &piece, size);
    };
    struct Sixteen {
        char bytes[16];
    };
    if (n >= 16) pieces(Sixteen{});
    else if (n >= 8) pieces(std::uint64_t{});
    else if (n >= 4) pieces(std::uint32_t{});
    else if (n >= 2) pieces(std::uint16_t{});
    else *to = *from;
}

// Rows are handed to the output a mebibyte at a time: a trace to a file
// then costs a write a few thousand steps, not one every few hundred.
constexpr std::size_t buffer_bytes = std::size_t{1} << 20;

// The time column's part after the seconds, by k % steps_per_second: "",
// ".02", ..., ".1", ..., ".98", as format_step_time writes it.
struct Fraction {
    char text[8];
    std::uint8_t size;
};

constexpr std::array<Fraction, steps_per_second> make_fractions() {
    std::array<Fraction, steps_per_second> table{};
    for (std::int64_t r = 0; r < steps_per_second; ++r) {
        char text[24] = {};
        const std::size_t size = format_step_time(r, text);  // "0", "0.02", ...
        Fraction& f = table[static_cast<std::size_t>(r)];
        for (std::size_t i = 1; i < size; ++i) f.text[f.size++] = text[i];  // without the "0"
    }
    return table;
}

constexpr std::array<Fraction, steps_per_second> fractions = make_fractions();

}  // namespace

std::string column_name(std::string_view block, int port, std::size_t element, std::size_t width) {
    std::string name = std::string(block) + ":" + std::to_string(port);
    return width == 1 ? name : name + "[" + std::to_string(element) + "]";
}

CsvTrace::CsvTrace(os::Descriptor out, std::vector<Column> columns, bool every_row, os::Descriptor copy)
    : out_(out != os::no_descriptor ? out : copy),
      copy_(out != os::no_descriptor ? copy : os::no_descriptor),
      columns_(std::move(columns)),
      every_row_(every_row) {
    if (out_ == os::no_descriptor) return;
    values_.reserve(columns_.size());
    bits_.reserve(columns_.size());
    cells_.reserve(columns_.size());
    for (const auto& c : columns_) {
        values_.push_back(c.value);
        bits_.push_back(std::bit_cast<std::uint64_t>(*c.value));
        Cell& cell = cells_.emplace_back(Cell{{','}, 0, 0});
        cell.size = static_cast<std::uint32_t>(format_number(cell.text + 1, *c.value) - cell.text);
    }
    // The padding's values: never changed, never written.
    static constexpr double padding = 0.0;
    while (values_.size() % compared_together != 0) {
        values_.push_back(&padding);
        bits_.push_back(0);
    }
    kept_.resize(number_room * columns_.size() + copy_piece);
    make_kept_row();
    row_room_ = number_room * (columns_.size() + 1) + copy_piece;
    std::size_t header_room = 8;
    for (const auto& c : columns_) header_room += c.name.size() + 1;
    buffer_.resize(std::max({buffer_bytes, 4 * steps_per_second * row_room_, header_room}));
    ahead_ = columns_.empty() && !every_row_;
}

bool CsvTrace::write_out() {
    if (!error_.empty()) return false;
    if (used_ == 0) return true;
    // The copy first: a report made from it holds what the run wrote, also
    // when the trace's own output fails (a full device).
    for (const os::Descriptor d : {copy_, out_}) {
        if (d == os::no_descriptor) continue;
        const os::Written written = os::write_all(d, {buffer_.data(), used_});
        if (!written) {
            error_ = os::describe(written, used_);
            error_number_ = written.error;
            return false;
        }
    }
    used_ = 0;
    return true;
}

bool CsvTrace::header() {
    if (out_ == os::no_descriptor) return true;
    std::string line = "time";
    for (const auto& c : columns_) line += "," + c.name;
    line += '\n';
    std::memcpy(buffer_.data() + used_, line.data(), line.size());
    used_ += line.size();
    return write_out();
}

// The whole seconds of step k's time, and the step within the second.
[[gnu::noinline]] void CsvTrace::start_time(std::int64_t k) {
    fraction_ = static_cast<std::uint32_t>(k % steps_per_second);
    time_size_ = static_cast<std::uint32_t>(format_step_time(k - fraction_, time_text_));
}

void CsvTrace::make_kept_row() {
    char* p = kept_.data();
    for (Cell& c : cells_) {
        c.at = static_cast<std::uint32_t>(p - kept_.data()) + 1;
        std::memcpy(p, c.text, c.size);
        p += c.size;
    }
    *p++ = '\n';
    kept_size_ = static_cast<std::size_t>(p - kept_.data());
    remake_ = false;
}

// Column i's value, now `bits`, is not the one its text shows.
void CsvTrace::changed(std::size_t i, std::uint64_t bits) {
    bits_[i] = bits;
    Cell& c = cells_[i];
    const auto size = static_cast<std::uint32_t>(format_number(c.text + 1, std::bit_cast<double>(bits)) - c.text);
    if (size == c.size) {
        copy_short(kept_.data() + c.at, c.text + 1, size - 1);
    } else {
        c.size = size;
        remake_ = true;
    }
}

// Room for the next rows: false once a write has failed.
bool CsvTrace::make_room() {
    if (!error_.empty()) return false;
    if (buffer_.size() - used_ < row_room_ && !write_out()) return false;
    rows_left_ = (buffer_.size() - used_) / row_room_;
    return true;
}

// The columns' values against the bits their texts show.
// Four at a time: the columns are padded to a multiple of four with a value
// that never changes.
void CsvTrace::compare() {
    const std::size_t n = values_.size();
    const double* const* const values = values_.data();
    const std::uint64_t* const bits = bits_.data();
    const auto look = [&](std::size_t i) {
        const auto now = std::bit_cast<std::uint64_t>(*values[i]);
        if (now != bits[i]) [[unlikely]]
            changed(i, now);
    };
    static_assert(compared_together == 4);
    for (std::size_t i = 0; i < n; i += compared_together) {
        look(i);
        look(i + 1);
        look(i + 2);
        look(i + 3);
    }
    if (remake_) make_kept_row();
}

// The rows of the time alone from step k to the end of its second, made
// after the complete rows.
bool CsvTrace::make_ahead(std::int64_t k) {
    if (!error_.empty()) return false;
    if (buffer_.size() - used_ < steps_per_second * row_room_ && !write_out()) return false;
    start_time(k);
    // Held apart from the members while the rows' bytes are written.
    char seconds[sizeof time_text_];
    std::memcpy(seconds, time_text_, sizeof seconds);
    const std::size_t seconds_size = time_size_;
    std::array<std::size_t, steps_per_second> ends;
    std::size_t rows = 0;
    char* const text = buffer_.data();
    std::size_t at = used_;
    for (std::size_t r = fraction_; r < steps_per_second; ++r) {
        std::memcpy(text + at, seconds, sizeof seconds);
        at += seconds_size;
        std::memcpy(text + at, fractions[r].text, sizeof fractions[r].text);
        at += fractions[r].size;
        text[at++] = '\n';
        ends[rows++] = at;
    }
    ahead_ends_ = ends;
    ahead_rows_ = rows;
    next_ahead_ = 0;
    return true;
}

bool CsvTrace::write_row(std::int64_t k) {
    if (ahead_) {
        if ((k != next_step_ || next_ahead_ == ahead_rows_) && !make_ahead(k)) [[unlikely]]
            return false;
        used_ = ahead_ends_[next_ahead_++];
        next_step_ = k + 1;
        return true;
    }
    if (rows_left_ == 0 && !make_room()) [[unlikely]]
        return false;
    if (k != next_step_) [[unlikely]]
        start_time(k);
    if (!values_.empty()) compare();
    // What the row is made of, read before its bytes are written (which the
    // compiler must take to change anything).
    const std::uint32_t fraction = fraction_;
    const Fraction& f = fractions[fraction];
    const std::size_t time_size = time_size_;
    const char* const kept = kept_.data();
    const std::size_t kept_size = kept_size_;
    char* const row = buffer_.data() + used_;
    --rows_left_;
    next_step_ = k + 1;
    used_ += time_size + f.size + kept_size;

    char* p = row;
    std::memcpy(p, time_text_, sizeof time_text_);
    p += time_size;
    std::memcpy(p, f.text, sizeof f.text);
    p += f.size;
    // In pieces of 16 bytes: the kept row and the buffer's room after a row
    // have room for the last piece.
    for (std::size_t i = 0; i < kept_size; i += copy_piece) std::memcpy(p + i, kept + i, copy_piece);
    if (fraction + 1 == steps_per_second) [[unlikely]]
        start_time(k + 1);
    else
        fraction_ = fraction + 1;
    return !every_row_ || write_out();
}

bool CsvTrace::flush() { return out_ == os::no_descriptor || write_out(); }

}  // namespace tarn::sim
