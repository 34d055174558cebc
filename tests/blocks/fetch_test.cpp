// tarn_fetch through its deliverable, the host runtime and a recording
// adapter library that answers each read with a scripted status word and
// record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "recording_adapter.h"

namespace {

using Values = std::vector<double>;

// Stands for whatever the outputs held before a step: a step that must not
// write an output leaves this in it.
constexpr double untouched = -7.5;

CanMessage message(std::uint32_t id, std::uint8_t type, std::uint8_t length, std::vector<std::uint8_t> data) {
    CanMessage m{};
    m.id = id;
    m.type = type;
    m.length = length;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) m.data[i] = data[i];
    m.trailing[0] = 0xEE;  // never published
    m.trailing[1] = 0xEE;
    return m;
}

const CanMessage eight = message(0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8});

class Fetch : public ::testing::Test {
protected:
    void SetUp() override {
        recording_reset();
        fetch.set(0, 81);
    }

    // Puts `untouched` in outputs 1 to 4, as if earlier steps had left it.
    void fill_message_outputs() {
        for (int port = 1; port <= 4; ++port)
            for (double& v : fetch.block->output(port)) v = untouched;
    }
    // Outputs 1 to 4 as one list: identifier, type, length, 8 data elements.
    Values message_outputs() const {
        Values v{fetch.out(1), fetch.out(2), fetch.out(3)};
        for (double d : fetch.outs(4)) v.push_back(d);
        return v;
    }
    static Values none_written() { return Values(11, untouched); }
    // The outputs a record should produce when it passes.
    static Values published(const CanMessage& m) {
        Values v{static_cast<double>(m.id), static_cast<double>(m.type), static_cast<double>(m.length)};
        for (int i = 0; i < 8; ++i) v.push_back(i < m.length ? static_cast<double>(m.data[i]) : untouched);
        return v;
    }

    // One step answered with `status` and `fill` (null: the record is not
    // touched by the library).
    void step(CanStatus status, const CanMessage* fill) {
        recording_script(status, fill);
        fetch.step();
    }

    harness::Block fetch{"tarn_fetch"};
};

TEST_F(Fetch, PublishesOnlyForStatusWords0And0x20) {
    struct Case {
        CanStatus status;
        double shown;
        bool passes;
    };
    const Case cases[] = {
        {0x00000000, 0.0, true},
        {0x00000020, 32.0, true},
        {0x00000021, 33.0, false},
        {0x00000001, 1.0, false},
        {0x00000040, 64.0, false},
        {0x00000002, 2.0, false},
        {0x00000120, 288.0, false},
        {0x80000000, -2147483648.0, false},
        {0x80000020, -2147483616.0, false},
        {0xFFFFFFDF, -33.0, false},
        {0xFFFFFFFF, -1.0, false},
    };
    for (const auto& c : cases) {
        fill_message_outputs();
        step(c.status, &eight);
        EXPECT_EQ(fetch.out(0), c.shown) << std::hex << c.status;
        EXPECT_EQ(message_outputs(), c.passes ? published(eight) : none_written()) << std::hex << c.status;
    }
}

TEST_F(Fetch, PublishesOnlyTypes0And2) {
    struct Case {
        std::uint8_t type;
        bool passes;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, true}, {3, false}, {4, false}, {0x80, false}, {0x82, false}, {0xFF, false}};
    for (const CanStatus status : {0x00u, 0x20u}) {
        for (const auto& c : cases) {
            fill_message_outputs();
            const CanMessage m = message(0x1ABCDEF, c.type, 8, {9, 8, 7, 6, 5, 4, 3, 2});
            step(status, &m);
            EXPECT_EQ(fetch.out(0), static_cast<double>(status));
            EXPECT_EQ(message_outputs(), c.passes ? published(m) : none_written())
                << "type " << int{c.type} << " status " << status;
        }
    }
}

TEST_F(Fetch, WritesOnlyTheFirstLengthDataElements) {
    struct Case {
        std::uint8_t length;
        Values data;  // output 4 after the step
    };
    // Each case follows an 8-byte message 1..8; the new bytes are 11..18.
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1, {11, 2, 3, 4, 5, 6, 7, 8}},
        {3, {11, 12, 13, 4, 5, 6, 7, 8}},
        {7, {11, 12, 13, 14, 15, 16, 17, 8}},
        {8, {11, 12, 13, 14, 15, 16, 17, 18}},
        {9, {11, 12, 13, 14, 15, 16, 17, 18}},
        {12, {11, 12, 13, 14, 15, 16, 17, 18}},
        {255, {11, 12, 13, 14, 15, 16, 17, 18}},
    };
    for (const auto& c : cases) {
        step(0, &eight);
        const CanMessage m = message(0x42, 0, c.length, {11, 12, 13, 14, 15, 16, 17, 18});
        step(0, &m);
        EXPECT_EQ(fetch.out(1), 66.0);
        EXPECT_EQ(fetch.out(3), static_cast<double>(c.length)) << "length as the record holds it";
        EXPECT_EQ(fetch.outs(4), c.data) << "length " << int{c.length};
    }
}

TEST_F(Fetch, LengthZeroLeavesTheDataOutputUntouched) {
    fill_message_outputs();
    const CanMessage m = message(0x7FF, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    step(0, &m);
    EXPECT_EQ(message_outputs(), (Values{2047, 2, 0, untouched, untouched, untouched, untouched, untouched, untouched,
                                         untouched, untouched}));
}

TEST_F(Fetch, IdentifiersGoOutUnsignedAndExact) {
    struct Case {
        std::uint32_t id;
        double shown;
    };
    const Case cases[] = {
        {0, 0.0},
        {0x7FF, 2047.0},
        {0x1FFFFFFF, 536870911.0},
        {0x7FFFFFFF, 2147483647.0},
        {0x80000000, 2147483648.0},
        {0x80000001, 2147483649.0},
        {0xFFFFFFFE, 4294967294.0},
        {0xFFFFFFFF, 4294967295.0},
    };
    for (const auto& c : cases) {
        const CanMessage m = message(c.id, 0, 1, {0xFF});
        step(0, &m);
        EXPECT_EQ(fetch.out(1), c.shown) << std::hex << c.id;
        EXPECT_EQ(fetch.out(4, 0), 255.0);
    }
}

TEST_F(Fetch, ReadsOncePerStepWithTheTruncatedChannelAndANullThirdArgument) {
    struct Case {
        double in;
        std::int32_t channel;
    };
    const Case cases[] = {{81.7, 81}, {81.0, 81}, {-0.9, 0}, {-81.7, -81}, {NAN, INT32_MIN}, {2147483648.0, INT32_MIN}};
    for (const auto& c : cases) {
        recording_reset();
        fetch.set(0, c.in);
        fetch.step();
        fetch.step();
        const auto calls = recording::calls();
        ASSERT_EQ(calls.size(), 2u) << c.in;
        for (const auto& call : calls) {
            EXPECT_EQ(call.ordinal, 5);
            EXPECT_EQ(call.channel, c.channel) << c.in;
            EXPECT_EQ(call.third, nullptr);
        }
    }
}

TEST_F(Fetch, HoldsTheHostsInitialValuesUntilAMessagePasses) {
    // The first step already reads; the host made every output 0.
    step(0x01, &eight);
    ASSERT_EQ(recording_count(), 1u);
    EXPECT_EQ(fetch.out(0), 1.0);
    EXPECT_EQ(message_outputs(), Values(11, 0.0));
    const CanMessage remote = message(0x123, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    step(0x00, &remote);
    step(0x21, &eight);
    EXPECT_EQ(message_outputs(), Values(11, 0.0));

    step(0x20, &eight);
    EXPECT_EQ(message_outputs(), (Values{291, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Nothing queued: the last message stays on the outputs.
    step(0x01, nullptr);
    step(0x01, nullptr);
    EXPECT_EQ(fetch.out(0), 1.0);
    EXPECT_EQ(message_outputs(), (Values{291, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Fetch, ARecordTheLibraryDidNotFillPublishesZerosNotStackContents) {
    for (const CanStatus status : {0x20u, 0x00u}) {
        // A filled read first, so an uncleared record would still hold its
        // bytes at the next step.
        step(0, &eight);
        step(status, nullptr);
        EXPECT_EQ(fetch.out(1), 0.0) << status;
        EXPECT_EQ(fetch.out(2), 0.0) << status;
        EXPECT_EQ(fetch.out(3), 0.0) << status;
        EXPECT_EQ(fetch.outs(4), (Values{1, 2, 3, 4, 5, 6, 7, 8})) << status;
    }
}

}  // namespace
