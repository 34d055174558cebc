// The four signal conversion rules: how input signals become library
// arguments and record fields, and how library results become output signals.
// Each is defined for every double, NaN and the infinities included, without
// relying on what an out-of-range cast would do.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

// x86-64 (native, Windows and the real host's compilers alike) converts by the
// processor's truncating conversion.
#if defined(__x86_64__) || (defined(_M_X64) && !defined(_M_ARM64EC))
#include <emmintrin.h>
#define TARN_INTEGER_RULE_BY_PROCESSOR 1
#else
#define TARN_INTEGER_RULE_BY_PROCESSOR 0
#endif

namespace tarn {

// Integer rule by comparisons, for every processor and for constant
// evaluation: every x strictly between the bounds truncates into range; NaN
// fails both comparisons.
constexpr std::int32_t integer_rule_by_compares(double x) noexcept {
    if (x > -2147483649.0 && x < 2147483648.0) return static_cast<std::int32_t>(x);
    return INT32_MIN;
}

#if TARN_INTEGER_RULE_BY_PROCESSOR
// Integer rule by the processor's truncating conversion (cvttsd2si), which
// gives the rule's answer for every double without a branch: it truncates
// toward zero, and answers 0x80000000, INT32_MIN, for NaN, the infinities and
// every value whose truncation lies outside the signed 32-bit range; -0.0
// gives 0.
inline std::int32_t integer_rule_by_processor(double x) noexcept {
#if defined(__GNUC__)
    // GCC converts a value it knows at compile time as C's cast of it, which
    // saturates (NaN gives 0, infinity INT32_MAX), not as the processor does;
    // an empty asm makes the value one it cannot know. It costs no instruction.
    __asm__("" : "+x"(x));
#endif
    return _mm_cvttsd_si32(_mm_set_sd(x));
}
#endif

// Integer rule: truncation toward zero to a signed 32-bit integer.
// NaN, the infinities and every value whose truncation lies outside the
// signed 32-bit range give -2147483648.
//   2.9 -> 2, -2.9 -> -2, 2147483647.9 -> 2147483647,
//   -2147483648.7 -> -2147483648, 2147483648 -> -2147483648, NaN -> -2147483648
constexpr std::int32_t integer_rule(double x) noexcept {
#if TARN_INTEGER_RULE_BY_PROCESSOR
    if (!std::is_constant_evaluated()) return integer_rule_by_processor(x);
#endif
    return integer_rule_by_compares(x);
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
