// Trace files written frame by frame while a model runs.
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <string_view>

#include "tarn/buslog.h"
#include "tarn/can.h"
#include "tarn/can_rules.h"
#include "tarn/digits.h"
#include "tarn/quote.h"
#include "tarn/system.h"

namespace tarn::buslog {

namespace {

// Text is written in place, from p on, into a buffer that has room for it
// (the writer keeps room for the longest line before each): no allocation, no
// format strings, no bounds checks. Each function answers the end.

template <std::size_t N>
char* text(char* p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
}
char* text(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

using text::decimal;
using text::hex;
using text::hex_byte;
using text::hex_pairs;
using text::pair;
using text::six_digits;

char* pad_to(char* p, const char* start, std::size_t column) {
    while (static_cast<std::size_t>(p - start) < column) *p++ = ' ';
    return p;
}

bool error_frame(const CanMessage& m) { return (m.type & CAN_TYPE_STATUS) != 0; }
bool extended(const CanMessage& m) { return (m.type & CAN_TYPE_EXTENDED) != 0; }
bool remote(const CanMessage& m) { return (m.type & CAN_TYPE_REMOTE) != 0; }
std::uint8_t data_bytes(const CanMessage& m) { return m.length < 8 ? m.length : 8; }

// The identifier in 8 hex digits (29-bit) or at least 3 (11-bit).
char* candump_id(char* p, const CanMessage& m) {
    const std::uint32_t id = m.id;
    if (extended(m)) {
        p = pair(p, hex_pairs, id >> 24);
        p = pair(p, hex_pairs, (id >> 16) & 0xFF);
        p = pair(p, hex_pairs, (id >> 8) & 0xFF);
        return pair(p, hex_pairs, id & 0xFF);
    }
    if (id > 0xFFF) return hex(p, id, 3);
    *p++ = hex_pairs[2 * (id >> 8) + 1];
    return pair(p, hex_pairs, id & 0xFF);
}

// (1000000000.020000) ch81 123#DEADBEEF T: after the time, "(...) ch".
// (1000000000.040000) ch81 20000040#0000000000000000: an error frame, no direction.
char* candump_frame(char* p, std::int32_t channel, const CanMessage& m) {
    p = decimal(p, static_cast<std::uint32_t>(channel));
    *p++ = ' ';
    if (error_frame(m)) {
        p = hex(p, can_error::flag | (m.id & can_error::class_mask), 8);
        *p++ = '#';
        const std::uint8_t n = data_bytes(m);
        for (std::uint8_t i = 0; i < n; ++i) p = hex_byte(p, m.data[i]);
        *p++ = '\n';
        return p;
    }
    p = candump_id(p, m);
    *p++ = '#';
    const std::uint8_t length = m.length;
    if (remote(m)) {
        *p++ = 'R';
        if (length != 0) p = decimal(p, length);
    } else {
        const std::uint8_t n = data_bytes(m);
        for (std::uint8_t i = 0; i < n; ++i) p = hex_byte(p, m.data[i]);
    }
    return text(p, " T\n");
}

// " 01" to " FF", a byte as the ASC line has it, in four bytes each so that
// one store writes it (the fourth is written over by what follows).
constexpr auto spaced_hex = [] {
    std::array<char, 1024> bytes{};
    for (std::size_t i = 0; i < 256; ++i) {
        bytes[4 * i] = ' ';
        bytes[4 * i + 1] = hex_pairs[2 * i];
        bytes[4 * i + 2] = hex_pairs[2 * i + 1];
        bytes[4 * i + 3] = ' ';
    }
    return bytes;
}();

//    0.020000 1  123             Tx   d 4 DE AD BE EF: after the time, "... ".
//    0.040000 1  ErrorFrame
// Lines are made in fixed-size stores over the line's constant text, not one
// character at a time: the identifier's column is at most 9 characters wide
// (8 hex digits and "x"), so it never reaches its 15-character padding.
char* asc_frame(char* p, std::int32_t channel, const CanMessage& m) {
    const std::uint32_t number = static_cast<std::uint32_t>(channel - CAN_FIRST_CHANNEL + 1);
    if (number < 10) {
        std::memcpy(p, "0  ", 3);
        *p += static_cast<char>(number);
        p += 3;
    } else {
        const char* const channel_column = p;
        p = decimal(p, number);
        p = pad_to(p, channel_column, 2);
        *p++ = ' ';
    }
    if (error_frame(m)) return text(p, "ErrorFrame\n");  // ASC keeps no class or data of it
    static constexpr char columns[] = "                Tx   d ";  // the identifier's 15 and " Tx   d "
    std::memcpy(p, columns, sizeof columns - 1);
    const std::uint32_t id = m.id;
    const int digits = id == 0 ? 1 : (static_cast<int>(std::bit_width(id)) + 3) / 4;
    char* digit = p + digits;  // the identifier's digits, from the last, two at a time
    std::uint32_t rest = id;
    for (; rest > 0xF; rest >>= 8) {
        digit -= 2;
        pair(digit, hex_pairs, rest & 0xFF);
    }
    if (digit != p) p[0] = hex_pairs[2 * rest + 1];
    if (extended(m)) p[digits] = 'x';
    p += sizeof columns - 1;
    if (remote(m)) p[-2] = 'r';
    const std::uint8_t length = m.length;
    if (length < 10) {
        *p++ = static_cast<char>('0' + length);
    } else {
        p = decimal(p, length);
    }
    if (!remote(m)) {
        // All eight bytes are written, the line kept to its length's.
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; ++i) std::memcpy(p + 3 * i, spaced_hex.data() + 4 * m.data[i], 4);
        p += 3 * data_bytes(m);
    }
    *p++ = '\n';
    return p;
}

// "date Sun Sep  9 01:46:40 2001": the base in UTC, in the C library's
// asctime layout and English names whatever the locale.
char* asc_header(char* p, std::uint64_t base_us) {
    using namespace std::chrono;
    static constexpr std::string_view day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds t{seconds{static_cast<seconds::rep>(base_us / 1'000'000)}};
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{t - day};
    p = text(p, "date ");
    p = text(p, day_names[weekday{day}.c_encoding()]);
    *p++ = ' ';
    p = text(p, month_names[static_cast<unsigned>(date.month()) - 1]);
    *p++ = ' ';
    p = decimal(p, static_cast<unsigned>(date.day()), 2);
    *p++ = ' ';
    p = decimal(p, static_cast<std::uint64_t>(clock.hours().count()), 2, '0');
    *p++ = ':';
    p = decimal(p, static_cast<std::uint64_t>(clock.minutes().count()), 2, '0');
    *p++ = ':';
    p = decimal(p, static_cast<std::uint64_t>(clock.seconds().count()), 2, '0');
    *p++ = ' ';
    p = decimal(p, static_cast<std::uint64_t>(static_cast<int>(date.year())));
    return text(p, "\nbase hex  timestamps absolute\nno internal events logged\n");
}

}  // namespace

std::uint64_t wall_clock_us() { return os::current().wall_clock_us(); }

BusLogWriter::BusLogWriter(const std::filesystem::path& file, Format format, std::uint64_t base_us)
    : name_(text::shorten(file.string(), text::max_shown_path)), format_(format), base_us_(base_us) {
    const os::Result opened = os::current().open_for_writing(file);
    if (!opened) throw TraceError("cannot create " + name_ + ": " + os::error_text(opened.error));
    file_ = static_cast<os::Descriptor>(opened.value);
    start();
}

BusLogWriter::BusLogWriter(os::Descriptor descriptor, std::string name, Format format, std::uint64_t base_us)
    : file_(descriptor), owned_(false), name_(std::move(name)), format_(format), base_us_(base_us) {
    start();
}

void BusLogWriter::start() {
    // The buffer is made here, not at the first frame, so a run allocates nothing.
    buffer_ = std::make_unique<char[]>(buffer_size);
    if (format_ == Format::asc) used_ = static_cast<std::size_t>(asc_header(buffer_.get(), base_us_) - buffer_.get());
}

BusLogWriter::~BusLogWriter() {
    if (file_ == os::no_descriptor) return;
    flush();
    if (owned_) os::current().close(file_);
}

void BusLogWriter::flush() noexcept {
    if (used_ == 0) return;
    const std::size_t size = used_;
    used_ = 0;
    if (failed_) return;
    const os::Written written = os::write_all(file_, {buffer_.get(), size});
    if (!written) {
        failed_ = true;
        failure_ = written;
        failed_size_ = size;
    }
}

// Each line is made in place in the buffer, which keeps room for the longest,
// and the buffer goes out whole, so the file ends on a complete line whenever
// the run ends.
void BusLogWriter::write(std::int32_t channel, const CanMessage& frame, std::uint64_t time_us) noexcept {
    if (file_ == os::no_descriptor) return;
    if (buffer_size - used_ < line_room) flush();
    if (time_us != stamp_time_us_ || stamp_size_ == 0) stamp(time_us);
    // The stamp is copied whole, a fixed-size copy the compiler inlines; the
    // line goes on at its end.
    char* p = buffer_.get() + used_;
    std::memcpy(p, stamp_, sizeof stamp_);
    p += stamp_size_;
    p = format_ == Format::candump ? candump_frame(p, channel, frame) : asc_frame(p, channel, frame);
    used_ = static_cast<std::size_t>(p - buffer_.get());
}

// The text of a line up to its channel: "(1000000000.020000) ch" (the base
// added) or "   0.020000 ". Frames of one step share it, and the seconds
// change only every fiftieth step, so each part is made only when it changes.
void BusLogWriter::stamp(std::uint64_t time_us) noexcept {
    const bool candump = format_ == Format::candump;
    const std::uint64_t t = candump ? base_us_ + time_us : time_us;
    const std::uint64_t seconds = t / 1'000'000;
    if (seconds != stamp_seconds_ || seconds_size_ == 0) {
        char* p = stamp_;
        if (candump) *p++ = '(';
        p = decimal(p, seconds, candump ? 0 : 4);
        *p++ = '.';
        seconds_size_ = static_cast<std::size_t>(p - stamp_);
        stamp_seconds_ = seconds;
    }
    char* p = six_digits(stamp_ + seconds_size_, static_cast<std::uint32_t>(t % 1'000'000));
    p = candump ? text(p, ") ch") : text(p, " ");
    stamp_size_ = static_cast<std::size_t>(p - stamp_);
    stamp_time_us_ = time_us;
}

void BusLogWriter::observe(void* writer, std::int32_t channel, const CanMessage* frame, std::uint64_t time_us) {
    static_cast<BusLogWriter*>(writer)->write(channel, *frame, time_us);
}

void BusLogWriter::close() {
    if (file_ == os::no_descriptor) return;
    flush();
    const int error = owned_ ? os::current().close(file_) : 0;
    file_ = os::no_descriptor;
    if (failed_) throw TraceError("cannot write " + name_ + ": " + os::describe(failure_, failed_size_));
    if (error != 0) throw TraceError("cannot write " + name_ + ": " + os::error_text(error));
}

}  // namespace tarn::buslog
