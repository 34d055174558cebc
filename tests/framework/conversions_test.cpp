#include "tarn/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double big = std::numeric_limits<double>::max();
constexpr double tiny = std::numeric_limits<double>::denorm_min();
constexpr double snan = std::numeric_limits<double>::signaling_NaN();
constexpr double smallest_normal = std::numeric_limits<double>::min();

struct IntegerCase {
    double in;
    std::int32_t out;
};

// Every edge of the integer rule: zeros, fractions, the last double on each
// side of both ends of the range, and the first past them, the powers of two
// past the range, and NaN whichever its sign and kind.
constexpr IntegerCase integer_cases[] = {
    {0.0, 0},
    {-0.0, 0},
    {tiny, 0},
    {-tiny, 0},
    {smallest_normal, 0},
    {0x1.fffffffffffffp-1, 0},  // the last double below 1
    {-0x1.fffffffffffffp-1, 0},
    {0.5, 0},
    {-0.5, 0},
    {0.99, 0},
    {-0.99, 0},
    {1.0, 1},
    {-1.0, -1},
    {2.9, 2},
    {-2.9, -2},
    {81.9, 81},
    {2147483647.0, 2147483647},
    {2147483647.9, 2147483647},
    {0x1.fffffffffffffp+30, 2147483647},  // the last double below 2^31
    {2147483648.0, INT32_MIN},
    {4294967295.0, INT32_MIN},
    {4294967296.0, INT32_MIN},
    {0x1p63, INT32_MIN},
    {0x1p64, INT32_MIN},
    {-2147483647.9, -2147483647},
    {-0x1.fffffffffffffp+30, -2147483647},  // the first double above -2^31
    {-2147483648.0, INT32_MIN},
    {-2147483648.7, INT32_MIN},
    {-0x1.00000001fffffp+31, INT32_MIN},  // the last double above -2^31 - 1: truncates to -2^31
    {-2147483649.0, INT32_MIN},
    {-0x1.0000000200001p+31, INT32_MIN},  // the first double below -2^31 - 1
    {-4294967296.0, INT32_MIN},
    {-0x1p63, INT32_MIN},
    {-0x1p64, INT32_MIN},
    {1e10, INT32_MIN},
    {-1e10, INT32_MIN},
    {big, INT32_MIN},
    {-big, INT32_MIN},
    {inf, INT32_MIN},
    {-inf, INT32_MIN},
    {nan, INT32_MIN},
    {-nan, INT32_MIN},
    {snan, INT32_MIN},
    {-snan, INT32_MIN},
};

// The rules are usable at compile time, where the integer rule compares.
constexpr bool integer_rule_holds_at_compile_time() {
    for (const auto& c : integer_cases)
        if (tarn::integer_rule(c.in) != c.out) return false;
    return true;
}
static_assert(integer_rule_holds_at_compile_time());
static_assert(tarn::byte_rule(300.0) == 44);
static_assert(tarn::status_rule(0xFFFFFFFFu) == -1.0);

// At run time the integer rule is the processor's truncating conversion on
// x86-64 and the comparisons elsewhere; each form gives the rule's answer.
TEST(IntegerRule, TruncatesTowardZeroAndSaturatesToMinInEveryForm) {
    for (const auto& c : integer_cases) {
        EXPECT_EQ(tarn::integer_rule(c.in), c.out) << "input " << c.in;
        EXPECT_EQ(tarn::integer_rule_by_compares(c.in), c.out) << "by compares, input " << c.in;
#if TARN_INTEGER_RULE_BY_PROCESSOR
        EXPECT_EQ(tarn::integer_rule_by_processor(c.in), c.out) << "by the processor, input " << c.in;
#endif
    }
}

TEST(IntegerRule, UnsignedDestinationKeepsTheBits) {
    EXPECT_EQ(tarn::integer_rule_bits(-1.0), 0xFFFFFFFFu);
    EXPECT_EQ(tarn::integer_rule_bits(291.9), 291u);
    EXPECT_EQ(tarn::integer_rule_bits(nan), 0x80000000u);
    EXPECT_EQ(tarn::integer_rule_bits(-2147483647.5), 0x80000001u);
}

struct ByteCase {
    double in;
    int out;
};

TEST(ByteRule, TakesTheLowEightBitsOfTheIntegerRule) {
    const ByteCase cases[] = {
        {0.0, 0},     {255.0, 255}, {256.0, 0},   {300.0, 44},  {-1.0, 255},   {7.9, 7},
        {-0.5, 0},    {-1.5, 255},  {-256.0, 0},  {-255.9, 1},  {2147483647.0, 255},
        {nan, 0},     {inf, 0},     {-inf, 0},    {1e10, 0},    {-2147483648.0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tarn::byte_rule(c.in), c.out) << "input " << c.in;
}

TEST(StatusRule, ReadsTheWordAsSigned) {
    EXPECT_EQ(tarn::status_rule(0u), 0.0);
    EXPECT_EQ(tarn::status_rule(0x20u), 32.0);
    EXPECT_EQ(tarn::status_rule(0x7FFFFFFFu), 2147483647.0);
    EXPECT_EQ(tarn::status_rule(0x80000000u), -2147483648.0);
    EXPECT_EQ(tarn::status_rule(0xFFFFFFFFu), -1.0);
    EXPECT_FALSE(std::signbit(tarn::status_rule(0u)));
}

TEST(UnsignedRule, IsExactAndNeverNegative) {
    EXPECT_EQ(tarn::unsigned_rule(std::uint32_t{0xFFFFFFFFu}), 4294967295.0);
    EXPECT_EQ(tarn::unsigned_rule(std::uint32_t{0x80000000u}), 2147483648.0);
    EXPECT_EQ(tarn::unsigned_rule(std::uint32_t{0}), 0.0);
    EXPECT_EQ(tarn::unsigned_rule(std::uint8_t{0xFF}), 255.0);
    EXPECT_EQ(tarn::unsigned_rule(std::uint8_t{0}), 0.0);
}

}  // namespace
