// The trace's number form: the whole numbers by their digits or the
// scientific form, whichever std::to_chars would choose, and everything else
// by std::to_chars.
#include "tarn_sim/trace_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tarn/digits.h"

namespace tarn::sim {

namespace {

// Every whole number up to 2^53 in magnitude is a double of its own, its
// neighbours a whole number away, so its shortest round-trip digits are its
// own digits without their trailing zeros.
constexpr double max_whole = 9007199254740992.0;  // 2^53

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
            return magnitude < 100000 ? text::small_decimal(out, static_cast<std::uint32_t>(magnitude))
                                      : large_whole(out, magnitude);
        }
    } else if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    return std::to_chars(out, out + max_number_text, v).ptr;
}

}  // namespace

char* format_number(char* out, double v) {
    // Most signals: whole numbers from 0 to 99999 (-0.0 not among them).
    if (v >= 0.0 && v < 100000.0) {
        const auto small = static_cast<std::uint32_t>(v);
        if (static_cast<double>(small) == v && (small != 0 || !std::signbit(v))) return text::small_decimal(out, small);
    }
    return other_number(out, v);
}

}  // namespace tarn::sim
