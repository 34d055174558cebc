// tarn_send through its deliverable, the host runtime and a recording
// adapter library that keeps a copy of every record written.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "recording_adapter.h"

namespace {

using Bytes = std::array<std::uint8_t, 8>;

// Copies the bytes into a std::array, which compares with == and which gtest prints element by
// element on a failure.
Bytes data_of(const CanMessage& m) {
    Bytes b{};
    for (std::size_t i = 0; i < 8; ++i) b[i] = m.data[i];
    return b;
}

class Send : public ::testing::Test {
protected:
    // The baseline the tests vary one input at a time: channel 81, identifier 291, type 0, length
    // 2 and eight distinct data bytes. Several tests check that the inputs they leave alone still
    // arrive with these values.
    void SetUp() override {
        recording_reset();
        send.set(0, 81);
        send.set(1, 291);
        send.set(2, 0);
        send.set(3, 2);
        send.set(4, {1, 2, 3, 4, 5, 6, 7, 8});
    }

    // One step; the record the library received.
    CanMessage sent() {
        // Resetting first makes the count and call 0 belong to this step alone. The recording is
        // kept afterwards, so a caller can still read the channel from recording::calls().
        recording_reset();
        send.step();
        EXPECT_EQ(recording_count(), 1u);
        // A gtest ASSERT needs a void function, so a wrong count is reported by EXPECT and an
        // all-zero record is returned before call 0 is looked at.
        if (recording_count() != 1) return {};
        EXPECT_EQ(recording_call(0)->ordinal, 6);
        return recording_call(0)->message;
    }

    harness::Block send{"tarn_send"};
};

TEST_F(Send, BuildsTheRecordFromItsInputs) {
    const CanMessage m = sent();
    EXPECT_EQ(recording::calls().at(0).channel, 81);
    EXPECT_EQ(m.id, 291u);
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.length, 2);
    EXPECT_EQ(data_of(m), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(m.trailing[0], 0);
    EXPECT_EQ(m.trailing[1], 0);
}

// The length is passed on as given, even above 8, and does not limit the data: with length 0 all
// eight bytes still arrive.
TEST_F(Send, CarriesAllEightBytesWhateverTheLength) {
    for (const double length : {0.0, 1.0, 8.0, 9.0, 12.0, 255.0}) {
        send.set(3, length);
        const CanMessage m = sent();
        EXPECT_EQ(m.length, static_cast<std::uint8_t>(length));
        EXPECT_EQ(data_of(m), (Bytes{1, 2, 3, 4, 5, 6, 7, 8})) << "length " << length;
        EXPECT_EQ(m.trailing[0], 0);
        EXPECT_EQ(m.trailing[1], 0);
    }
}

TEST_F(Send, TypeLengthAndDataFollowTheByteRule) {
    struct Case {
        double in;
        std::uint8_t byte;
    };
    // The value is cut toward zero to an int32 and its low eight bits are kept: 300 gives 300 -
    // 256 = 44, and -255.9 gives -255, whose low byte is 1. NaN and values outside int32 become
    // 0x80000000, whose low byte is 0.
    const Case cases[] = {
        {0.0, 0},     {255.0, 255}, {256.0, 0},   {300.0, 44}, {-1.0, 255}, {7.9, 7},   {-0.5, 0},
        {-1.5, 255},  {-255.9, 1},  {NAN, 0},     {1e10, 0},   {-1e10, 0},  {INFINITY, 0}, {-INFINITY, 0},
        {2147483647.0, 255},        {2147483648.0, 0},
    };
    for (const auto& c : cases) {
        send.set(2, c.in);
        send.set(3, c.in);
        // One value goes to type, length and all eight data elements, so the same rule is checked
        // in each place.
        send.set(4, std::vector<double>(8, c.in));
        const CanMessage m = sent();
        EXPECT_EQ(m.type, c.byte) << c.in;
        EXPECT_EQ(m.length, c.byte) << c.in;
        Bytes expected;
        expected.fill(c.byte);
        EXPECT_EQ(data_of(m), expected) << c.in;
        EXPECT_EQ(m.id, 291u) << "other fields untouched";
    }
}

// A different value in each element shows a mix-up of elements, which the equal values of the test
// above would hide.
TEST_F(Send, EachDataElementGoesToItsOwnByte) {
    send.set(4, {256, 300, -1, 7.9, -0.5, -1.5, NAN, 1e10});
    EXPECT_EQ(data_of(sent()), (Bytes{0, 44, 255, 7, 0, 255, 0, 0}));
}

TEST_F(Send, ReadsEachDataElementThroughItsOwnPointer) {
    // The host's element pointers need not be adjacent: here they run
    // backwards through a buffer, other values between them.
    std::array<double, 16> scattered;
    // The filler 99 would appear in the record if the block stepped through memory from the first
    // pointer.
    scattered.fill(99);
    for (int k = 0; k < 8; ++k) {
        // Element 0 lies at index 14 and element 7 at index 0; the odd indices keep the filler.
        const auto at = static_cast<std::size_t>(14 - 2 * k);
        scattered[at] = k + 1;
        send.block->connect(4, k, &scattered[at]);
    }
    EXPECT_EQ(data_of(sent()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Send, IdentifierFollowsTheIntegerRuleAsItsBits) {
    struct Case {
        double in;
        std::uint32_t id;
    };
    // The identifier is the int32 result taken as unsigned bits, so -1.0 gives 0xFFFFFFFF.
    // 4294967295.0 does not fit an int32 and gives 0x80000000, not 0xFFFFFFFF.
    const Case cases[] = {
        {291.9, 291},
        {-0.9, 0},
        {0x7FF, 0x7FF},
        {0x1FFFFFFF, 0x1FFFFFFF},
        {2147483647.9, 0x7FFFFFFF},
        {-1.0, 0xFFFFFFFF},
        {-2.5, 0xFFFFFFFE},
        {-2147483648.0, 0x80000000},
        {2147483648.0, 0x80000000},
        {4294967295.0, 0x80000000},
        {1e10, 0x80000000},
        {NAN, 0x80000000},
        {INFINITY, 0x80000000},
        {-INFINITY, 0x80000000},
    };
    for (const auto& c : cases) {
        send.set(1, c.in);
        const CanMessage m = sent();
        EXPECT_EQ(m.id, c.id) << c.in;
        EXPECT_EQ(m.length, 2) << "other fields untouched";
    }
}

TEST_F(Send, TruncatesTheChannel) {
    struct Case {
        double in;
        std::int32_t channel;
    };
    const Case cases[] = {{81.7, 81}, {-0.9, 0}, {-81.7, -81}, {NAN, INT32_MIN}, {-2147483649.0, INT32_MIN}};
    for (const auto& c : cases) {
        send.set(0, c.in);
        // The returned record has no channel, so the result is dropped and the channel is read
        // from the recorded call.
        sent();
        EXPECT_EQ(recording::calls().at(0).channel, c.channel) << c.in;
    }
}

// Unchanged inputs are sent again at each step; a block that sent only on a change would record
// one call here, not five.
TEST_F(Send, SendsTheSameMessageAtEveryStep) {
    for (int step = 0; step < 5; ++step) send.step();
    const auto calls = recording::calls();
    ASSERT_EQ(calls.size(), 5u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.ordinal, 6);
        EXPECT_EQ(c.channel, 81);
        EXPECT_EQ(c.message.id, 291u);
        EXPECT_EQ(c.message.length, 2);
        EXPECT_EQ(data_of(c.message), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

TEST_F(Send, ShowsTheStatusWordSigned) {
    struct Case {
        CanStatus status;
        double shown;
    };
    // 0x80004000 reads as 16384 - 2147483648 = -2147467264.
    const Case cases[] = {{0, 0.0}, {0x2000, 8192.0}, {0x80000000, -2147483648.0}, {0x80004000, -2147467264.0},
                          {0xFFFFFFFF, -1.0}};
    // All statuses are queued before the first step and used up in the same order by the second
    // loop.
    for (const auto& c : cases) recording_script(c.status, nullptr);
    for (const auto& c : cases) {
        send.step();
        EXPECT_EQ(send.out(0), c.shown) << std::hex << c.status;
    }
}

}  // namespace
