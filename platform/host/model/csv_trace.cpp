#include "csv_trace.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tarn_sim/model.h"

namespace tarn::sim {

namespace {

constexpr std::size_t max_number = 24;   // the longest number's text, as format_number promises
constexpr std::size_t number_room = 32;  // a number and its separator, with margin

// Every whole number up to 2^53 in magnitude is a double of its own, its
// neighbours a whole number away, so its shortest round-trip digits are its
// own digits without their trailing zeros.
constexpr double max_whole = 9007199254740992.0;  // 2^53

// "00" to "99".
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* two_digits(char* p, std::uint32_t v) {
    std::memcpy(p, digit_pairs + 2 * v, 2);
    return p + 2;
}

// v below 100000: its digits, the shortest form of every such number.
[[gnu::always_inline]] inline char* small_whole(char* p, std::uint32_t v) {
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100) return two_digits(p, v);
    if (v < 1000) {
        *p = static_cast<char>('0' + v / 100);
        return two_digits(p + 1, v % 100);
    }
    if (v < 10000) return two_digits(two_digits(p, v / 100), v % 100);
    *p = static_cast<char>('0' + v / 10000);
    return two_digits(two_digits(p + 1, v / 100 % 100), v % 100);
}

// A whole number's shortest round-trip form: as std::to_chars chooses, its
// digits or the scientific form, whichever is shorter, the digits on a tie.
// The scientific form of n digits, s of them significant, is s digits, a
// point when s > 1, and "e+" with a two-digit exponent (n - 1 < 100), so it is
// shorter only past four trailing zeros (five when s > 1).
char* large_whole(char* digits, std::uint64_t v) {
    char* end = std::to_chars(digits, digits + 20, v).ptr;  // v <= 2^53: at most 16 digits
    if (v % 100000 != 0) return end;
    const auto n = static_cast<int>(end - digits);
    int s = n;
    while (digits[s - 1] == '0') --s;
    if (n - s <= (s > 1 ? 5 : 4)) return end;
    char* p = digits + 1;
    if (s > 1) {
        std::memmove(p + 1, p, static_cast<std::size_t>(s - 1));
        *p = '.';
        p += s;
    }
    const int exponent = n - 1;
    *p++ = 'e';
    *p++ = '+';
    *p++ = static_cast<char>('0' + exponent / 10);
    *p++ = static_cast<char>('0' + exponent % 10);
    return p;
}

// Every number but the small whole ones; out of line, so the quick path
// stays small enough to inline.
[[gnu::noinline]] char* other_number(char* out, double v) {
    if (v >= -max_whole && v <= max_whole) {
        const auto whole = static_cast<std::int64_t>(v);
        if (static_cast<double>(whole) == v) {
            // -0.0 is whole too, and keeps its sign.
            if (std::signbit(v)) *out++ = '-';
            const auto magnitude = static_cast<std::uint64_t>(whole < 0 ? -whole : whole);
            return magnitude < 100000 ? small_whole(out, static_cast<std::uint32_t>(magnitude))
                                      : large_whole(out, magnitude);
        }
    } else if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    return std::to_chars(out, out + max_number, v).ptr;
}

}  // namespace

char* format_number(char* out, double v) {
    // Most signals: whole numbers from 0 to 99999 (-0.0 not among them).
    if (v >= 0.0 && v < 100000.0) {
        const auto small = static_cast<std::uint32_t>(v);
        if (static_cast<double>(small) == v && (small != 0 || !std::signbit(v))) return small_whole(out, small);
    }
    return other_number(out, v);
}

std::size_t format_step_time(std::int64_t k, char* out) {
    // k * 0.02 s is k / 50 seconds and 2 * (k % 50) hundredths.
    const auto seconds = static_cast<std::uint64_t>(k / 50);
    const auto hundredths = static_cast<unsigned>(k % 50) * 2;
    char* end = seconds < 100000 ? small_whole(out, static_cast<std::uint32_t>(seconds))
                                 : std::to_chars(out, out + 20, seconds).ptr;
    if (hundredths != 0) {
        *end++ = '.';
        *end++ = static_cast<char>('0' + hundredths / 10);
        if (hundredths % 10 != 0) *end++ = static_cast<char>('0' + hundredths % 10);
    }
    return static_cast<std::size_t>(end - out);
}

namespace {

// The time column's part after the seconds, by k % 50: "", ".02", ..., ".1",
// ..., ".98", as format_step_time writes it.
struct Hundredths {
    char text[4];
    std::uint8_t size;
};

constexpr std::array<Hundredths, 50> make_hundredths() {
    std::array<Hundredths, 50> table{};
    for (unsigned r = 1; r < 50; ++r) {
        const unsigned h = 2 * r;
        Hundredths& t = table[r];
        t.text[0] = '.';
        t.text[1] = static_cast<char>('0' + h / 10);
        t.size = 2;
        if (h % 10 != 0) t.text[t.size++] = static_cast<char>('0' + h % 10);
    }
    return table;
}

constexpr std::array<Hundredths, 50> hundredths = make_hundredths();

}  // namespace

CsvTrace::CsvTrace(os::Descriptor out, std::vector<Column> columns, bool every_row, os::Descriptor copy)
    : out_(out != os::no_descriptor ? out : copy),
      copy_(out != os::no_descriptor ? copy : os::no_descriptor),
      columns_(std::move(columns)),
      every_row_(every_row) {
    for (const auto& c : columns_) {
        Cell& cell = cells_.emplace_back(Cell{c.value, std::bit_cast<std::uint64_t>(*c.value), {','}, 0});
        cell.size = static_cast<std::uint32_t>(format_number(cell.text + 1, *c.value) - cell.text);
    }
    row_room_ = number_room * (columns_.size() + 1) + 1;
    std::size_t header_room = 8;
    for (const auto& c : columns_) header_room += c.name.size() + 1;
    buffer_.resize(std::max({std::size_t{1} << 16, 4 * row_room_, header_room}));
}

bool CsvTrace::write_out() {
    if (!error_.empty()) return false;
    if (used_ == 0) return true;
    for (const os::Descriptor d : {out_, copy_}) {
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

bool CsvTrace::row(std::int64_t k) {
    if (out_ == os::no_descriptor) return true;
    if (buffer_.size() - used_ < row_room_ && !write_out()) return false;
    char* p = buffer_.data() + used_;
    // The seconds change every 50 rows: their text is made then, and the
    // hundredths come from a table.
    if (const std::int64_t seconds = k / 50; seconds != time_seconds_) {
        time_seconds_ = seconds;
        time_size_ = static_cast<std::uint32_t>(format_step_time(seconds * 50, time_text_));
    }
    std::memcpy(p, time_text_, sizeof time_text_);
    p += time_size_;
    const Hundredths& h = hundredths[static_cast<std::size_t>(k % 50)];
    std::memcpy(p, h.text, sizeof h.text);
    p += h.size;
    for (Cell& cell : cells_) {
        const double v = *cell.value;
        if (const auto bits = std::bit_cast<std::uint64_t>(v); bits != cell.bits) {
            cell.bits = bits;
            cell.size = static_cast<std::uint32_t>(format_number(cell.text + 1, v) - cell.text);
        }
        // The whole text's room at once, of which the separator and the
        // number count: a row has room for the longest number in every
        // column and this copy's room after the last.
        std::memcpy(p, cell.text, sizeof cell.text);
        p += cell.size;
    }
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - buffer_.data());
    return every_row_ ? write_out() : error_.empty();
}

bool CsvTrace::flush() { return out_ == os::no_descriptor || write_out(); }

}  // namespace tarn::sim
