// tarn_probe, tarn_accept and tarn_clear through their deliverables, the host
// runtime and a recording adapter library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "recording_adapter.h"

namespace {

// What sets one block apart from the others: the ordinal its adapter call is recorded under, and
// its number of input ports, which is also the number of arguments in that call.
struct Control {
    const char* block;
    int ordinal;
    int inputs;
};

const Control controls[] = {{"tarn_probe", 4, 1}, {"tarn_accept", 7, 4}, {"tarn_clear", 3, 1}};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Control's namespace;
// failures then show the block's name instead of raw bytes.
void PrintTo(const Control& c, std::ostream* os) { *os << c.block; }

// The arguments of a recorded call in order, the channel first.
std::vector<std::int32_t> arguments(const RecordedCall& c, int count) {
    // args holds only what follows the channel, so argument i is args[i - 1]; a count of 1 gives
    // the channel alone.
    std::vector<std::int32_t> a{c.channel};
    for (int i = 1; i < count; ++i) a.push_back(c.args[i - 1]);
    return a;
}

// The block is built before SetUp runs, so the reset there also drops anything recorded while it
// was loading.
class EveryControl : public ::testing::TestWithParam<Control> {
protected:
    void SetUp() override { recording_reset(); }
    harness::Block b{GetParam().block};
};

TEST_P(EveryControl, TruncatesEveryInputByTheIntegerRule) {
    struct Case {
        double in;
        std::int32_t arg;
    };
    // Fractions are cut toward zero, and what does not fit in 32 bits after that, NaN and the
    // infinities included, becomes INT32_MIN. So 2147483647.9 still fits as INT32_MAX, while
    // 2147483648.0 does not.
    const Case cases[] = {
        {7.9, 7},
        {-0.9, 0},
        {-1.5, -1},
        {81.9, 81},
        {2147483647.9, INT32_MAX},
        {-2147483648.9, INT32_MIN},
        {2147483648.0, INT32_MIN},
        {-2147483649.0, INT32_MIN},
        {NAN, INT32_MIN},
        {INFINITY, INT32_MIN},
        {-INFINITY, INT32_MIN},
    };
    const int n = GetParam().inputs;
    for (const auto& c : cases) {
        // The value on one port at a time, distinct values on the others, so
        // a swapped argument shows.
        for (int port = 0; port < n; ++port) {
            // Cleared for each port, so that exactly one call is expected after the step.
            recording_reset();
            std::vector<std::int32_t> expected;
            for (int p = 0; p < n; ++p) {
                // For tarn_accept with 7.9 on port 2 the inputs are 100, 101, 7.9, 103 and the
                // call must carry 100, 101, 7, 103.
                b.set(p, p == port ? c.in : 100.0 + p);
                expected.push_back(p == port ? c.arg : 100 + p);
            }
            b.step();
            const auto calls = recording::calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].ordinal, GetParam().ordinal);
            EXPECT_EQ(arguments(calls[0], n), expected) << c.in << " on port " << port;
        }
    }
}

// The recording is not cleared between steps, so the count must equal the step number; a block
// that called only when an input changed would stop at 1.
TEST_P(EveryControl, CallsOncePerStepWithUnchangedInputs) {
    const int n = GetParam().inputs;
    std::vector<std::int32_t> expected;
    for (int p = 0; p < n; ++p) {
        b.set(p, 81 + p);
        expected.push_back(81 + p);
    }
    for (int step = 1; step <= 4; ++step) {
        b.step();
        const auto calls = recording::calls();
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(step)) << "the first step already calls";
        EXPECT_EQ(calls.back().ordinal, GetParam().ordinal);
        EXPECT_EQ(arguments(calls.back(), n), expected);
    }
}

TEST_P(EveryControl, ShowsTheStatusWordSigned) {
    struct Case {
        CanStatus status;
        double shown;
    };
    // The word is read as a signed 32-bit number: 0x80000002 is 2147483650, less 4294967296 gives
    // -2147483646. The closing 0 shows that an earlier error does not stick to the output.
    const Case cases[] = {{0, 0.0},         {0x20, 32.0},          {0x8000, 32768.0}, {0x80000000, -2147483648.0},
                          {0x80000002, -2147483646.0}, {0xFFFFFFFF, -1.0}, {0, 0.0}};
    // All the answers are queued first; each step then uses up one, in the same order.
    for (const auto& c : cases) recording_script(c.status, nullptr);
    for (const auto& c : cases) {
        b.step();
        EXPECT_EQ(b.out(0), c.shown) << std::hex << c.status;
    }
}

// Names each instance after its block; GoogleTest takes only letters, digits and underscores here,
// so a block name must keep to those.
INSTANTIATE_TEST_SUITE_P(Blocks, EveryControl, ::testing::ValuesIn(controls),
                         [](const auto& test) { return std::string(test.param.block); });

TEST(Accept, PassesItsFourInputsInOrder) {
    recording_reset();
    harness::Block accept{"tarn_accept"};
    // Four different values, so that a swapped pair shows; the fractions are cut, 81.9 to 81 and
    // 1023.5 to 1023, and -1 keeps its sign.
    const double in[] = {81.9, 256, 1023.5, -1};
    for (int p = 0; p < 4; ++p) accept.set(p, in[p]);
    recording_script(0x8000, nullptr);
    accept.step();
    const auto calls = recording::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ordinal, 7);
    EXPECT_EQ(arguments(calls[0], 4), (std::vector<std::int32_t>{81, 256, 1023, -1}));
    EXPECT_EQ(accept.out(0), 32768.0);
}

}  // namespace
