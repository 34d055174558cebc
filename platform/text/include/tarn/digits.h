// Decimal and hex digits written in place, for text made many times over: a
// trace's rows, a bus log's lines, the host's log of a block's calls, a
// model's description. Each function writes from p on into room the caller
// has made and answers the end: no allocation, no format string, no bounds
// check. Digit pairs come from tables, so most numbers take one copy per two
// digits.
//   decimal(p, 42)        -> "42"       decimal(p, 7, 2, '0') -> "07"
//   small_decimal(p, 291) -> "291"      six_digits(p, 20000)  -> "020000"
//   hex(p, 0x1F, 3)       -> "01F"      hex_byte(p, 0xAB)     -> "AB"
//   hex_word(p, 0x400)    -> "0x00000400", as printf's "0x%08X"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarn::text {

// "00" to "99", and "00" to "FF" in upper case, two characters each.
inline constexpr std::array<char, 200> decimal_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();
inline constexpr std::array<char, 512> hex_pairs = [] {
    std::array<char, 512> pairs{};
    constexpr char digit[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = digit[i >> 4];
        pairs[2 * i + 1] = digit[i & 0xF];
    }
    return pairs;
}();

// Pair i of a table (i below 100 for decimal_pairs, 256 for hex_pairs).
template <std::size_t N>
inline char* pair(char* p, const std::array<char, N>& pairs, std::uint32_t i) {
    std::memcpy(p, pairs.data() + 2 * i, 2);
    return p + 2;
}

// v below 100 in two digits.
inline char* two_digits(char* p, std::uint32_t v) { return pair(p, decimal_pairs, v); }

// v below 100000: its digits, by the shortest path for each length. The
// quick form of most whole numbers a trace holds.
[[gnu::always_inline]] inline char* small_decimal(char* p, std::uint32_t v) {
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

// Any v, right-aligned in at least width characters padded with pad.
inline char* decimal(char* p, std::uint64_t v, int width = 0, char pad = ' ') {
    if (v < 100 && width <= 2) {
        if (v >= 10) return two_digits(p, static_cast<std::uint32_t>(v));
        if (width == 2) *p++ = pad;
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = k; i < width; ++i) *p++ = pad;
    while (k > 0) *p++ = digits[--k];
    return p;
}

// v below 10^6 in six digits, zero-padded: the microseconds of a time.
inline char* six_digits(char* p, std::uint32_t v) {
    p = two_digits(p, v / 10000);
    p = two_digits(p, v / 100 % 100);
    return two_digits(p, v % 100);
}

// Upper-case hex in at least width digits, zero-padded.
inline char* hex(char* p, std::uint32_t v, int width) {
    int digits = 1;
    while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
    if (digits < width) digits = width;
    for (int i = digits - 1; i >= 0; --i) *p++ = hex_pairs[2 * ((v >> (4 * i)) & 0xF) + 1];
    return p;
}

// A byte as two upper-case hex digits.
inline char* hex_byte(char* p, std::uint8_t v) { return pair(p, hex_pairs, v); }

// A 32-bit word as "0x" and eight upper-case hex digits: how status words and
// options words are shown everywhere.
inline constexpr std::size_t hex_word_size = 10;
inline char* hex_word(char* p, std::uint32_t v) {
    *p++ = '0';
    *p++ = 'x';
    p = hex_byte(p, static_cast<std::uint8_t>(v >> 24));
    p = hex_byte(p, static_cast<std::uint8_t>(v >> 16));
    p = hex_byte(p, static_cast<std::uint8_t>(v >> 8));
    return hex_byte(p, static_cast<std::uint8_t>(v));
}

// hex_word's text as a value, for building messages.
class HexWord {
public:
    explicit HexWord(std::uint32_t v) { hex_word(text_, v); }
    std::string_view view() const { return {text_, hex_word_size}; }
    operator std::string_view() const { return view(); }  // NOLINT: implicit, for argument lists

private:
    char text_[hex_word_size];
};

}  // namespace tarn::text
