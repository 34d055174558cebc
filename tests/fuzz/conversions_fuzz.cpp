// The four conversion rules against two references of our own that share
// nothing with them: one on the bit pattern of the double in integer
// arithmetic, one in long double; and the integer rule's two forms, by
// comparisons and by the processor, against each other. Input: 8 bytes, the double's bit pattern
// (little-endian), then optionally 4 bytes, a 32-bit word for the status and
// unsigned rules (otherwise the double's low 32 bits).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/conversions.h"

namespace {

constexpr std::int64_t out_of_range = INT32_MIN;

// The integer rule from the IEEE 754 fields: sign, biased exponent, fraction.
std::int64_t integer_from_bits(std::uint64_t bits) {
    const bool negative = (bits >> 63) != 0;
    const auto exponent = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent == 0x7FF) return out_of_range;  // NaN and the infinities
    if (exponent < 1023) return 0;               // |x| < 1, subnormals and zeros
    const int power = exponent - 1023;           // |x| = 1.fraction * 2^power
    if (power >= 32) return out_of_range;        // |x| >= 2^32
    const std::uint64_t mantissa = fraction | (std::uint64_t{1} << 52);
    const std::uint64_t magnitude = mantissa >> (52 - power);  // truncated toward zero
    if (negative) return magnitude <= (std::uint64_t{1} << 31) ? -static_cast<std::int64_t>(magnitude) : out_of_range;
    return magnitude <= 0x7FFFFFFF ? static_cast<std::int64_t>(magnitude) : out_of_range;
}

// The integer rule in long double, which holds every truncated value in range
// exactly.
std::int64_t integer_from_long_double(double x) {
    if (std::isnan(x)) return out_of_range;
    const long double t = std::truncl(static_cast<long double>(x));
    if (t < -2147483648.0L || t > 2147483647.0L) return out_of_range;
    return static_cast<std::int64_t>(t);
}

[[noreturn]] void mismatch(const char* rule, std::uint64_t bits, long double got, long double expected) {
    std::fprintf(stderr, "%s: input bits 0x%016llX: got %.21Lg, expected %.21Lg\n", rule,
                 static_cast<unsigned long long>(bits), got, expected);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return -1;  // not a double: keep it out of the corpus
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, 8);
    auto word = static_cast<std::uint32_t>(bits);
    if (size >= 12) std::memcpy(&word, data + 8, 4);
    double x = 0;
    std::memcpy(&x, &bits, 8);

    const std::int64_t expected = integer_from_bits(bits);
    if (integer_from_long_double(x) != expected)
        mismatch("the two references", bits, static_cast<long double>(integer_from_long_double(x)),
                 static_cast<long double>(expected));

    const std::int32_t integer = tarn::integer_rule(x);
    if (integer != expected) mismatch("integer rule", bits, integer, static_cast<long double>(expected));
    // Its two forms: by comparisons, and by the processor's truncating
    // conversion where the build uses it.
    if (tarn::integer_rule_by_compares(x) != integer)
        mismatch("integer rule by compares", bits, tarn::integer_rule_by_compares(x), integer);
#if TARN_INTEGER_RULE_BY_PROCESSOR
    if (tarn::integer_rule_by_processor(x) != integer)
        mismatch("integer rule by the processor", bits, tarn::integer_rule_by_processor(x), integer);
#endif

    const auto expected_bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(expected) & 0xFFFFFFFFu);
    if (tarn::integer_rule_bits(x) != expected_bits)
        mismatch("integer rule, unsigned field", bits, tarn::integer_rule_bits(x), expected_bits);

    if (tarn::byte_rule(x) != (expected_bits & 0xFFu))
        mismatch("byte rule", bits, tarn::byte_rule(x), expected_bits & 0xFFu);

    const long double signed_word = word >= 0x80000000u ? static_cast<long double>(word) - 4294967296.0L
                                                         : static_cast<long double>(word);
    if (static_cast<long double>(tarn::status_rule(word)) != signed_word)
        mismatch("status rule", word, tarn::status_rule(word), signed_word);

    if (static_cast<long double>(tarn::unsigned_rule(word)) != static_cast<long double>(word))
        mismatch("unsigned rule, 32 bits", word, tarn::unsigned_rule(word), word);
    const auto byte = static_cast<std::uint8_t>(word);
    if (static_cast<long double>(tarn::unsigned_rule(byte)) != static_cast<long double>(word & 0xFFu))
        mismatch("unsigned rule, 8 bits", word, tarn::unsigned_rule(byte), word & 0xFFu);
    return 0;
}
