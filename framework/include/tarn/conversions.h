// The four signal conversion rules: how input signals become library
// arguments and record fields, and how library results become output signals.
// Each is defined for every double, NaN and the infinities included, without
// relying on what an out-of-range cast would do.
#pragma once

#include <bit>
#include <cstdint>

namespace tarn {

// Integer rule: truncation toward zero to a signed 32-bit integer.
// NaN, the infinities and every value whose truncation lies outside the
// signed 32-bit range give -2147483648.
//   2.9 -> 2, -2.9 -> -2, 2147483647.9 -> 2147483647,
//   -2147483648.7 -> -2147483648, 2147483648 -> -2147483648, NaN -> -2147483648
constexpr std::int32_t integer_rule(double x) noexcept {
    // Every x strictly between these bounds truncates into range; NaN fails
    // both comparisons.
    if (x > -2147483649.0 && x < 2147483648.0) return static_cast<std::int32_t>(x);
    return INT32_MIN;
}

// Integer rule for an unsigned 32-bit destination: the same 32 bits.
//   -1 -> 0xFFFFFFFF
constexpr std::uint32_t integer_rule_bits(double x) noexcept {
    return std::bit_cast<std::uint32_t>(integer_rule(x));
}

// Byte rule: the integer rule, then the low 8 bits.
//   255 -> 255, 256 -> 0, 300 -> 44, -1 -> 255, 7.9 -> 7, -0.5 -> 0, NaN -> 0
constexpr std::uint8_t byte_rule(double x) noexcept {
    return static_cast<std::uint8_t>(integer_rule_bits(x) & 0xFFu);
}

// Status rule: the status word's 32 bits read as a signed integer, exactly.
//   0xFFFFFFFF -> -1, 0x80000000 -> -2147483648
constexpr double status_rule(std::uint32_t word) noexcept {
    return static_cast<double>(std::bit_cast<std::int32_t>(word));
}

// Unsigned rule: an unsigned record field, exactly and never negative.
//   0xFFFFFFFF -> 4294967295, 0xFF -> 255
constexpr double unsigned_rule(std::uint32_t field) noexcept { return static_cast<double>(field); }
constexpr double unsigned_rule(std::uint8_t field) noexcept { return static_cast<double>(field); }

}  // namespace tarn
