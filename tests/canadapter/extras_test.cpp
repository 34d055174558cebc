// The stand-in library's extras for tracing and replay: bus time, the
// observer, injected frames, what each channel counted.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tarn/can_adapter.h"
#include "observed.h"

namespace {

using observed::record;
using observed::Seen;

// The payload is the same eight bytes whatever the length, and the length goes in unchecked. That
// lets a test build a frame to be refused, such as length 9, or a short one with bytes beyond its
// length.
CanMessage frame(std::uint32_t id, std::uint8_t type = 0, std::uint8_t length = 8) {
    CanMessage m{id, type, length, {1, 2, 3, 4, 5, 6, 7, 8}, {}};
    return m;
}

// Compares the whole struct, so the bytes past the length and the last member must match too. A
// frame of length 3 still has all eight data bytes compared.
bool same(const CanMessage& a, const CanMessage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The channels a test starts with: 81 and 82 take both 11-bit and 29-bit frames, 84 takes 11-bit
// ones, and 83, 85 and 88 stay closed. Tests use the closed ones as other nodes on the bus, so
// opening one here would change what they prove.
class Extras : public ::testing::Test {
protected:
    void SetUp() override {
        // The library's state outlives a test, so it is cleared on the way in as well as in
        // TearDown: a channel left open would make can_initialise fail.
        tarn_can_reset_all();
        ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
        ASSERT_EQ(can_initialise(82, 500, 1, 0, 0), CAN_OK);
        ASSERT_EQ(can_initialise(84, 500, 0, 0, 0), CAN_OK);  // 11-bit frames only
    }
    void TearDown() override { tarn_can_reset_all(); }

    // Empties the queue and returns the ids in arrival order. CAN_RX_EMPTY is the one result that
    // ends the loop; CAN_RX_PENDING and CAN_OK both come with a frame. Call it for an open
    // channel.
    static std::vector<std::uint32_t> drain(std::int32_t ch) {
        std::vector<std::uint32_t> ids;
        CanMessage m{};
        while (can_read(ch, &m, nullptr) != CAN_RX_EMPTY) ids.push_back(m.id);
        return ids;
    }
    using Ids = std::vector<std::uint32_t>;
};

TEST_F(Extras, EveryFrameIsStampedWithTheBusTimeWhenItCrosses) {
    const CanMessage m = frame(0x100);
    tarn_can_set_time(40000);
    ASSERT_EQ(can_write(81, &m), CAN_OK);
    // The clock moves on while the first frame is still queued, so the reads below can tell the
    // time of writing from the time of reading.
    tarn_can_set_time(60000);
    ASSERT_EQ(tarn_can_inject(83, &m), CAN_OK);
    std::uint64_t t = 0;
    CanMessage got{};
    // CAN_RX_PENDING here means this read took a frame and another still waits; the last one reads
    // as CAN_OK.
    ASSERT_EQ(can_read(82, &got, &t), CAN_RX_PENDING);
    EXPECT_EQ(t, 40000u) << "stamped when written, not when read";
    ASSERT_EQ(can_read(82, &got, &t), CAN_OK);
    EXPECT_EQ(t, 60000u);

    tarn_can_reset_all();
    // The reset closed the channels as well, so they must be opened again before anything can
    // cross.
    ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
    ASSERT_EQ(can_initialise(82, 500, 1, 0, 0), CAN_OK);
    ASSERT_EQ(can_write(81, &m), CAN_OK);
    ASSERT_EQ(can_read(82, &got, &t), CAN_OK);
    EXPECT_EQ(t, 0u) << "reset_all returns the time to 0";
}

TEST_F(Extras, TheObserverSeesEachFrameOnceAsReceiversGetItAndNoRefusedOne) {
    std::vector<Seen> seen;
    tarn_can_observe(record, &seen);
    tarn_can_set_time(20000);
    const CanMessage data = frame(0x123);
    const CanMessage request = frame(0x1ABCDEF, CAN_TYPE_REMOTE | CAN_TYPE_EXTENDED, 4);
    // With this filter the first frame reaches 84 alone and the second 81 alone, yet the observer
    // must report one entry for either: it follows the bus, not the receivers.
    ASSERT_EQ(can_filter(82, 0x700, 0x7FF, 0), CAN_OK);  // 82 takes neither
    ASSERT_EQ(can_write(81, &data), CAN_OK);
    ASSERT_EQ(can_write(82, &request), CAN_OK);
    const CanMessage too_long = frame(0x123, 0, 9);
    const CanMessage extended_on_84 = frame(0x123, CAN_TYPE_EXTENDED);
    // Three ways to be refused: a bad length, a 29-bit frame in id mode 0, and a bad length
    // injected for a closed channel. None may add to seen.
    EXPECT_EQ(can_write(81, &too_long), CAN_BAD_LENGTH);
    EXPECT_EQ(can_write(84, &extended_on_84), CAN_BAD_TYPE);
    EXPECT_EQ(tarn_can_inject(85, &too_long), CAN_BAD_LENGTH);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].channel, 81);
    EXPECT_TRUE(same(seen[0].frame, data));
    EXPECT_EQ(seen[0].time_us, 20000u);
    EXPECT_EQ(seen[1].channel, 82);
    EXPECT_TRUE(same(seen[1].frame, CanMessage{0x1ABCDEF, 3, 4, {}, {}})) << "a remote request carries zero data";

    tarn_can_observe(nullptr, &seen);
    ASSERT_EQ(can_write(81, &data), CAN_OK);
    EXPECT_EQ(seen.size(), 2u) << "a null observer removes it";

    // The observer is set again first, so that a count still at 2 is due to the reset and not to
    // the null observer above.
    tarn_can_observe(record, &seen);
    tarn_can_reset_all();
    ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
    ASSERT_EQ(can_write(81, &data), CAN_OK);
    EXPECT_EQ(seen.size(), 2u) << "reset_all removes the observer";
}

TEST_F(Extras, AnInjectedFrameFromAClosedChannelReachesEveryOpenChannelThatTakesIt) {
    const CanMessage standard = frame(0x100);
    ASSERT_EQ(tarn_can_inject(83, &standard), CAN_OK);
    const CanMessage extended = frame(0x1ABCDEF, CAN_TYPE_EXTENDED);
    ASSERT_EQ(tarn_can_inject(83, &extended), CAN_OK) << "a closed channel may send either kind";
    EXPECT_EQ(drain(81), (Ids{0x100, 0x1ABCDEF}));
    EXPECT_EQ(drain(82), (Ids{0x100, 0x1ABCDEF}));
    EXPECT_EQ(drain(84), (Ids{0x100})) << "id mode 0 takes 11-bit frames only";
    EXPECT_EQ(can_status(83), CAN_NOT_INITIALISED) << "injecting opens nothing";

    CanMessage got{};
    // 0x7FF is the highest 11-bit id. The queues were drained above, so this is the one frame 82
    // holds.
    const CanMessage sent = frame(0x7FF, 0, 3);
    ASSERT_EQ(tarn_can_inject(88, &sent), CAN_OK);
    ASSERT_EQ(can_read(82, &got, nullptr), CAN_OK);
    EXPECT_TRUE(same(got, sent));
}

TEST_F(Extras, AnInjectedFrameFromAnOpenChannelIsAWriteOfThatChannel) {
    // Passes ids 0x200 to 0x2FF on 82: of the two frames sent below, 0x250 gets through and 0x100
    // does not.
    ASSERT_EQ(can_filter(82, 0x200, 0x2FF, 0), CAN_OK);
    for (std::uint32_t id : {0x100u, 0x250u}) {
        const CanMessage m = frame(id);
        ASSERT_EQ(tarn_can_inject(81, &m), CAN_OK);
    }
    EXPECT_EQ(drain(81), Ids{}) << "the sender does not hear itself";
    EXPECT_EQ(drain(82), (Ids{0x250})) << "through the receiver's filter";
    EXPECT_EQ(drain(84), (Ids{0x100, 0x250}));

    const CanMessage extended = frame(0x1ABCDEF, CAN_TYPE_EXTENDED);
    EXPECT_EQ(tarn_can_inject(84, &extended), CAN_BAD_TYPE) << "84 is in id mode 0";
    // One above the 11-bit limit of 0x7FF, without the extended flag. It is refused from the open
    // 81 and the closed 83 alike.
    const CanMessage bad_id = frame(0x800);
    EXPECT_EQ(tarn_can_inject(81, &bad_id), CAN_BAD_ID);
    EXPECT_EQ(tarn_can_inject(83, &bad_id), CAN_BAD_ID);
    const CanMessage bad_type = frame(0x100, CAN_TYPE_STATUS);
    EXPECT_EQ(tarn_can_inject(83, &bad_type), CAN_BAD_TYPE);
    // The channels run from 81 to 88; these two are just outside.
    EXPECT_EQ(tarn_can_inject(80, &extended), CAN_ILLEGAL_CHANNEL);
    EXPECT_EQ(tarn_can_inject(89, &extended), CAN_ILLEGAL_CHANNEL);
    EXPECT_EQ(tarn_can_inject(83, nullptr), CAN_BAD_PARAMETER);
    EXPECT_EQ(drain(81), Ids{});
    EXPECT_EQ(drain(82), Ids{});
}

TEST_F(Extras, InjectedFramesOverrunAFullQueueLikeAnyOther) {
    // Ids count up from 0, so what is left in the queue shows which frames were dropped: the last
    // three.
    for (std::uint32_t id = 0; id < CAN_RX_QUEUE_DEPTH + 3; ++id) {
        const CanMessage m = frame(id);
        ASSERT_EQ(tarn_can_inject(83, &m), CAN_OK);
    }
    EXPECT_EQ(can_status(82), CAN_OVERRUN | CAN_RX_PENDING);
    const Ids kept = drain(82);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(CAN_RX_QUEUE_DEPTH));
    EXPECT_EQ(kept.back(), static_cast<std::uint32_t>(CAN_RX_QUEUE_DEPTH - 1)) << "the newest frames are lost";
}

TEST_F(Extras, EachChannelCountsWhatItSentReceivedHadRefusedAndLost) {
    const CanMessage m = frame(0x100);
    const CanMessage wide = frame(0x1ABCDEF, CAN_TYPE_EXTENDED);
    const CanMessage too_long = frame(0x100, 0, 9);
    ASSERT_EQ(can_write(81, &m), CAN_OK);                        // to 82 and 84
    ASSERT_EQ(can_write(81, &wide), CAN_OK);                     // to 82 only: 84 takes no 29-bit frames
    ASSERT_EQ(can_write(81, &too_long), CAN_BAD_LENGTH);         // refused
    ASSERT_EQ(can_write(84, &wide), CAN_BAD_TYPE);               // refused in id mode 0
    ASSERT_EQ(can_write(85, &m), CAN_NOT_INITIALISED);           // refused on a closed channel
    ASSERT_EQ(tarn_can_inject(83, &m), CAN_OK);                  // sent as 83, which stays closed
    // A queue's worth more: 81, holding one frame, loses one; 84, holding two, two.
    for (int i = 0; i < CAN_RX_QUEUE_DEPTH; ++i) ASSERT_EQ(can_write(82, &m), CAN_OK);
    // Opening an open channel fails without clearing its counters or adding to refused, as the row
    // for 81 below shows.
    ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_ALREADY_INITIALISED);
    const auto depth = static_cast<std::uint64_t>(CAN_RX_QUEUE_DEPTH);

    // Each row gives bit rate, id mode, sent, received, refused, lost. Received counts queued
    // frames: 81 gets one from 83 and a full depth from 82, so it receives depth and loses 1. A
    // closed channel has bit rate 0 and id mode -1 but still counts.
    const struct {
        std::int32_t channel;
        TarnCanChannelStats expected;
    } cases[] = {
        {81, {500, 1, 2, depth, 1, 1}},
        {82, {500, 1, depth, 3, 0, 0}},
        {83, {0, -1, 1, 0, 0, 0}},
        {84, {500, 0, 0, depth, 1, 2}},
        {85, {0, -1, 0, 0, 1, 0}},
        {88, {0, -1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TarnCanChannelStats s{};
        ASSERT_EQ(tarn_can_channel_stats(c.channel, &s), CAN_OK);
        EXPECT_EQ(s.bitrate_kbit, c.expected.bitrate_kbit) << c.channel;
        EXPECT_EQ(s.id_mode, c.expected.id_mode) << c.channel;
        EXPECT_EQ(s.sent, c.expected.sent) << c.channel;
        EXPECT_EQ(s.received, c.expected.received) << c.channel;
        EXPECT_EQ(s.refused, c.expected.refused) << c.channel;
        EXPECT_EQ(s.lost, c.expected.lost) << c.channel;
    }
    TarnCanChannelStats s{};
    EXPECT_EQ(tarn_can_channel_stats(80, &s), CAN_ILLEGAL_CHANNEL);
    EXPECT_EQ(tarn_can_channel_stats(81, nullptr), CAN_BAD_PARAMETER);

    tarn_can_reset_all();
    // 81 is closed after the reset, and its counts can still be read.
    ASSERT_EQ(tarn_can_channel_stats(81, &s), CAN_OK);
    EXPECT_EQ(s.sent + s.received + s.refused + s.lost, 0u) << "counted from the reset";
}

}  // namespace
