// The stand-in adapter library, called directly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tarn/can_adapter.h"

namespace {

// Adapter functions take only a channel number, so their state is shared by the whole process.
// Resetting it in SetUp makes each test start with the channels closed, whatever ran before. Tests
// on this fixture must open the channels they need.
class Adapter : public ::testing::Test {
protected:
    void SetUp() override { tarn_can_reset_all(); }
};

TEST_F(Adapter, KnowsChannels81To88Only) {
    for (std::int32_t ch = 81; ch <= 88; ++ch) EXPECT_EQ(can_initialise(ch, 500, 1, 0, 0), CAN_OK) << ch;
    // 80 and 89 sit just outside the range. Zero, -1 and INT32_MIN check that a channel number is
    // compared as a signed value before it is used for anything else.
    for (std::int32_t ch : {0, 80, 89, -1, INT32_MIN}) {
        EXPECT_EQ(can_initialise(ch, 500, 1, 0, 0), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_status(ch), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_reset(ch), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_filter(ch, 0, 0x7FF, 0), CAN_ILLEGAL_CHANNEL) << ch;
        // A zeroed record is itself a legal 11-bit frame of length 0, so the channel number is the
        // only thing left to refuse.
        CanMessage m{};
        EXPECT_EQ(can_read(ch, &m, nullptr), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_write(ch, &m), CAN_ILLEGAL_CHANNEL) << ch;
    }
}

TEST_F(Adapter, RefusesUnknownInitialiseArgumentsAndStaysClosed) {
    // One argument is wrong at a time: first the rate, then the id mode. The status check that
    // follows proves that neither attempt left the channel half open.
    EXPECT_EQ(can_initialise(81, 333, 1, 0, 0), CAN_BAD_PARAMETER);
    EXPECT_EQ(can_initialise(81, 500, 2, 0, 0), CAN_BAD_PARAMETER);
    EXPECT_EQ(can_status(81), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_initialise(81, 1000, 0, 7, 9), CAN_OK);  // reserved arguments are ignored
}

TEST_F(Adapter, ASecondInitialiseLosesNothing) {
    ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
    ASSERT_EQ(can_initialise(82, 500, 1, 0, 0), CAN_OK);
    ASSERT_EQ(can_filter(82, 0x100, 0x1FF, 0), CAN_OK);
    // 0x123 lies inside 82's filter of 0x100 to 0x1FF, so it is already queued when the second
    // initialise comes.
    CanMessage m{0x123, 0, 1, {42}, {}};
    ASSERT_EQ(can_write(81, &m), CAN_OK);

    // The rate and the id mode both differ from the first call, so quietly reopening the channel
    // with new settings would not go unnoticed as a repeat.
    EXPECT_EQ(can_initialise(82, 250, 0, 0, 0), CAN_ALREADY_INITIALISED);

    // Queue, filter and id mode are as they were.
    m.id = 0x300;
    ASSERT_EQ(can_write(81, &m), CAN_OK);  // outside 82's filter
    CanMessage got{};
    // CAN_OK instead of CAN_RX_PENDING means nothing is queued behind 0x123, so the filter still
    // kept 0x300 out.
    EXPECT_EQ(can_read(82, &got, nullptr), CAN_OK);
    EXPECT_EQ(got.id, 0x123u);
    EXPECT_EQ(got.data[0], 42);
    EXPECT_EQ(can_read(82, &got, nullptr), CAN_RX_EMPTY);
}

TEST_F(Adapter, OperationsOnAClosedChannelChangeNothing) {
    CanMessage m{0x123, 0, 1, {1}, {}};
    EXPECT_EQ(can_write(81, &m), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_read(81, &m, nullptr), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_status(81), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_reset(81), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_filter(81, 0, 1, 0), CAN_NOT_INITIALISED);
    // The refused read was given this record and must not have written to it.
    EXPECT_EQ(m.id, 0x123u);
}

// The bus as the tests below see it: channels 81, 82 and 83 in id mode 1,
// 84 in id mode 0, the others closed.
class Bus : public ::testing::Test {
protected:
    // An ASSERT that fails in SetUp keeps the test body from running, so tests on this fixture can
    // count on these four channels being open.
    void SetUp() override {
        tarn_can_reset_all();
        for (std::int32_t ch : {81, 82, 83}) ASSERT_EQ(can_initialise(ch, 500, 1, 0, 0), CAN_OK);
        ASSERT_EQ(can_initialise(84, 500, 0, 0, 0), CAN_OK);
    }
    // The adapter's state outlives the fixture object, so open channels and queued frames are
    // dropped here instead of being left to whatever runs next in the process.
    void TearDown() override { tarn_can_reset_all(); }

    // Fills all eight data bytes whatever the length, counting up from first_byte: 0xA0 gives 0xA0
    // to 0xA7. Tests can therefore see what happens to bytes beyond the length, or to data in a
    // remote request. Nothing is validated, so it also builds the bad messages that can_write must
    // refuse.
    static CanMessage frame(std::uint32_t id, std::uint8_t type = 0, std::uint8_t length = 8,
                            std::uint8_t first_byte = 1) {
        CanMessage m{};
        m.id = id;
        m.type = type;
        m.length = length;
        for (std::uint8_t i = 0; i < 8; ++i) m.data[i] = static_cast<std::uint8_t>(first_byte + i);
        return m;
    }
    static CanStatus send(std::int32_t ch, std::uint32_t id, std::uint8_t type = 0) {
        const CanMessage m = frame(id, type);
        return can_write(ch, &m);
    }
    // The identifiers of every frame queued on ch, read until the queue is
    // empty; each read answers CAN_RX_PENDING but the last, which answers CAN_OK.
    static std::vector<std::uint32_t> drain(std::int32_t ch) {
        // Reading consumes the frames, so a second drain sees only what arrived in between. The
        // checks in here are EXPECT because ASSERT needs a function returning void.
        std::vector<std::uint32_t> ids;
        for (;;) {
            CanMessage m{};
            const CanStatus s = can_read(ch, &m, nullptr);
            // Reached on the first pass when nothing was queued, which gives an empty list. After
            // a CAN_OK the loop has already returned.
            if (s == CAN_RX_EMPTY) return ids;
            ids.push_back(m.id);
            EXPECT_TRUE(s == CAN_RX_PENDING || s == CAN_OK) << std::hex << s;
            if (s == CAN_OK) {
                EXPECT_EQ(can_read(ch, &m, nullptr), CAN_RX_EMPTY) << "CAN_OK said the queue was empty";
                return ids;
            }
        }
    }
    using Ids = std::vector<std::uint32_t>;
};

// Compares the whole record, including the trailing bytes and any data beyond the length, so both
// sides must have those bytes set.
bool same(const CanMessage& a, const CanMessage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Bus, DeliversToEveryOtherOpenChannelInTheOrderWritten) {
    // The second and third frames have lengths 3 and 0 but eight filled data bytes. The byte
    // comparison below expects those extra bytes to arrive as written.
    const CanMessage sent[] = {frame(0x100, 0, 8, 10), frame(0x101, 0, 3, 20), frame(0x1ABCDEF, 2, 0, 30),
                               frame(0x7FF, 0, 8, 40)};
    for (const auto& m : sent) ASSERT_EQ(can_write(81, &m), CAN_OK);
    ASSERT_EQ(send(83, 0x555), CAN_OK);  // a second sender, after the others

    for (std::int32_t ch : {82, 83}) {
        std::vector<CanMessage> got;
        CanMessage m{};
        CanStatus s = CAN_RX_PENDING;
        // CAN_RX_PENDING means another frame follows, so the loop stops after the frame that came
        // with CAN_OK, or at once on an error, which the next check reports.
        while (s == CAN_RX_PENDING) {
            s = can_read(ch, &m, nullptr);
            if (s == CAN_OK || s == CAN_RX_PENDING) got.push_back(m);
        }
        EXPECT_EQ(s, CAN_OK);
        const std::size_t expected = ch == 82 ? 5 : 4;  // 83 does not hear itself
        ASSERT_EQ(got.size(), expected) << ch;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same(got[i], sent[i])) << "channel " << ch << " frame " << i;
        if (ch == 82) {
            EXPECT_EQ(got[4].id, 0x555u);
        }
    }
    // The sender hears nothing of its own; a channel in id mode 0 hears only
    // the 11-bit frames.
    EXPECT_EQ(drain(81), (Ids{0x555}));
    EXPECT_EQ(drain(84), (Ids{0x100, 0x101, 0x7FF, 0x555}));
}

TEST_F(Bus, AClosedChannelHearsNothingAndStartsEmptyWhenOpened) {
    // 85 is still closed here, so this frame must not be waiting for it once it opens. 82 was open
    // throughout and gets both frames.
    ASSERT_EQ(send(81, 0x10), CAN_OK);
    ASSERT_EQ(can_initialise(85, 500, 1, 0, 0), CAN_OK);
    EXPECT_EQ(drain(85), Ids{});
    ASSERT_EQ(send(81, 0x11), CAN_OK);
    EXPECT_EQ(drain(85), (Ids{0x11}));
    EXPECT_EQ(drain(82), (Ids{0x10, 0x11}));
}

TEST_F(Bus, ReadAnswersAndWhatItLeavesInTheRecord) {
    CanMessage m = frame(0x3FF, 0, 8, 0xA0);  // stands for what the caller left in the record
    const CanMessage before = m;
    EXPECT_EQ(can_read(82, &m, nullptr), CAN_RX_EMPTY);
    EXPECT_TRUE(same(m, before)) << "an empty queue leaves the record untouched";

    ASSERT_EQ(send(81, 0x1), CAN_OK);
    ASSERT_EQ(send(81, 0x2), CAN_OK);
    // Made with two frames queued. The next read still returning 0x1 shows that the refused call
    // did not consume one.
    EXPECT_EQ(can_read(82, nullptr, nullptr), CAN_BAD_PARAMETER);  // takes nothing
    // Fills the record with nonzero bytes, so the zeros found in trailing must have been written
    // by the read.
    std::memset(&m, 0xCC, sizeof m);
    EXPECT_EQ(can_read(82, &m, nullptr), CAN_RX_PENDING);
    EXPECT_EQ(m.id, 0x1u);
    EXPECT_EQ(m.trailing[0], 0);
    EXPECT_EQ(m.trailing[1], 0);
    // All ones marks the stamp as not yet written; the test asks only that the read changes it,
    // not for a particular time.
    std::uint64_t stamp = ~std::uint64_t{0};
    EXPECT_EQ(can_read(82, &m, &stamp), CAN_OK);
    EXPECT_EQ(m.id, 0x2u);
    EXPECT_NE(stamp, ~std::uint64_t{0}) << "a timestamp pointer receives the frame's bus time";
    EXPECT_EQ(can_read(82, &m, nullptr), CAN_RX_EMPTY);
    EXPECT_EQ(m.id, 0x2u);
}

TEST_F(Bus, RemoteRequestsCarryTheirLengthAndNoData) {
    // Both requests are sent with data bytes 9 to 16 filled in. The expected records keep id, type
    // and length but have zeros for data. 84, in id mode 0, hears only the 11-bit one.
    const CanMessage requests[] = {frame(0x123, 1, 4, 9), frame(0x1234567, 3, 8, 9)};
    for (const auto& r : requests) ASSERT_EQ(can_write(81, &r), CAN_OK);
    CanMessage m{};
    ASSERT_EQ(can_read(82, &m, nullptr), CAN_RX_PENDING);
    EXPECT_TRUE(same(m, CanMessage{0x123, 1, 4, {}, {}}));
    ASSERT_EQ(can_read(82, &m, nullptr), CAN_OK);
    EXPECT_TRUE(same(m, CanMessage{0x1234567, 3, 8, {}, {}}));
    EXPECT_EQ(drain(84), (Ids{0x123}));
}

TEST_F(Bus, RefusesABadMessageAndSendsNothing) {
    struct Case {
        std::int32_t sender;
        std::uint32_t id;
        std::uint8_t type;
        std::uint8_t length;
        CanStatus status;
    };
    // Rows pair a limit with the first value past it: 0x7FF and 0x800 for 11-bit ids, 0x1FFFFFFF
    // and 0x20000000 for 29-bit ids, 8 and 9 for the length. Types 0 to 3 are known, and a higher
    // bit is refused even when the low bits look valid, as in 0x81. The 84 rows show that id mode
    // 0 also refuses to send the 29-bit types 2 and 3.
    const Case cases[] = {
        {81, 0x7FF, 0, 8, CAN_OK},
        {81, 0x800, 0, 8, CAN_BAD_ID},
        {81, 0x800, 1, 0, CAN_BAD_ID},
        {81, 0xFFFFFFFF, 0, 8, CAN_BAD_ID},
        {81, 0x1FFFFFFF, 2, 8, CAN_OK},
        {81, 0x20000000, 2, 8, CAN_BAD_ID},
        {81, 0x20000000, 3, 8, CAN_BAD_ID},
        {81, 0x80000000, 2, 8, CAN_BAD_ID},
        {81, 0x100, 0, 0, CAN_OK},
        {81, 0x100, 0, 9, CAN_BAD_LENGTH},
        {81, 0x100, 1, 12, CAN_BAD_LENGTH},
        {81, 0x100, 0, 255, CAN_BAD_LENGTH},
        {81, 0x100, 4, 8, CAN_BAD_TYPE},
        {81, 0x100, 0x80, 8, CAN_BAD_TYPE},
        {81, 0x100, 0x81, 8, CAN_BAD_TYPE},
        {81, 0x100, 0xFF, 8, CAN_BAD_TYPE},
        {84, 0x100, 0, 8, CAN_OK},
        {84, 0x100, 2, 8, CAN_BAD_TYPE},
        {84, 0x100, 3, 8, CAN_BAD_TYPE},
    };
    for (const auto& c : cases) {
        const CanMessage m = frame(c.id, c.type, c.length);
        // The int casts make the stream print type and length as numbers instead of characters.
        EXPECT_EQ(can_write(c.sender, &m), c.status)
            << std::hex << "id " << c.id << " type " << int{c.type} << " length " << std::dec << int{c.length};
        // 83 is emptied after every row, so the result belongs to this row alone. 82 is left to
        // collect for the total below.
        EXPECT_EQ(drain(83), c.status == CAN_OK ? Ids{c.id} : Ids{}) << std::hex << c.id;
    }
    EXPECT_EQ(can_write(81, nullptr), CAN_BAD_PARAMETER);
    // Three accepted rows were sent from 81 and one from 84.
    EXPECT_EQ(drain(82).size(), 4u) << "only the frames that were accepted";
    EXPECT_EQ(can_status(82), CAN_OK);
}

TEST_F(Bus, AFullQueueLosesTheNewestFramesAndReportsTheOverrunUntilTheStatusIsRead) {
    const int extra = 10;
    // 82 is not read during this loop, so it fills up and then loses the last ten frames.
    for (std::uint32_t id = 0; id < CAN_RX_QUEUE_DEPTH + extra; ++id) {
        ASSERT_EQ(send(81, id), CAN_OK) << "the sender is not told of a receiver's overrun";
        // 83 reads as it goes and loses nothing.
        CanMessage m{};
        // CAN_OK says this was 83's only frame, so its queue is empty again before the next send.
        ASSERT_EQ(can_read(83, &m, nullptr), CAN_OK);
        ASSERT_EQ(m.id, id);
    }
    // The frames that survive are the oldest, ids 0 to CAN_RX_QUEUE_DEPTH - 1.
    Ids first;
    for (std::uint32_t id = 0; id < CAN_RX_QUEUE_DEPTH; ++id) first.push_back(id);

    // Reading frames does not clear the overrun; reading the status does.
    EXPECT_EQ(drain(82), first);
    EXPECT_EQ(can_status(83), CAN_OK);
    // The queue was just drained, so the overrun stands alone, without the pending flag.
    EXPECT_EQ(can_status(82), CAN_OVERRUN);
    EXPECT_EQ(can_status(82), CAN_OK);

    // Once read, the queue takes frames again; the overrun comes back only
    // with a new loss.
    for (std::uint32_t id = 0; id < 3; ++id) ASSERT_EQ(send(81, 0x200 + id), CAN_OK);
    EXPECT_EQ(can_status(82), CAN_RX_PENDING);
    // Together with the three already queued this makes CAN_RX_QUEUE_DEPTH + 1 frames, one more
    // than fits.
    for (std::uint32_t id = 3; id < CAN_RX_QUEUE_DEPTH + 1; ++id) ASSERT_EQ(send(81, 0x200 + id), CAN_OK);
    // The status is a set of flags: both conditions show at once, and reading it clears only the
    // overrun.
    EXPECT_EQ(can_status(82), CAN_OVERRUN | CAN_RX_PENDING);
    EXPECT_EQ(can_status(82), CAN_RX_PENDING);
    EXPECT_EQ(drain(82).size(), static_cast<std::size_t>(CAN_RX_QUEUE_DEPTH));
}

TEST_F(Bus, AQueueNeverHoldsMoreThanItsDepth) {
    // The modulo keeps ids within 11 bits. The comparison with i below therefore holds only while
    // the depth is no more than 0x800, where the ids start again from 0.
    for (std::uint32_t id = 0; id < 100000; ++id) ASSERT_EQ(send(81, id % 0x800), CAN_OK);
    const Ids got = drain(82);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(CAN_RX_QUEUE_DEPTH));
    for (std::uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
}

TEST_F(Bus, AFilterPassesOnlyItsRangeAndKindOfIdentifier) {
    // Mode 0 passes 11-bit frames within the bounds, mode 1 does so for 29-bit frames, and mode 2
    // passes everything. Bounds are inclusive: 0x100 to 0x1FF in mode 0 passes both ends, drops
    // 0xFF and 0x200, and drops the 29-bit 0x150 for its kind. Remote requests are filtered like
    // data frames, so 0x150 is heard twice.
    struct Case {
        std::int32_t from, to, mode;
        Ids heard;
    };
    // Sent: 11-bit 0xFF 0x100 0x150 0x1FF 0x200, an 11-bit remote request
    // 0x150, 29-bit 0x150 and 0x1FFFFFFF.
    const Case cases[] = {
        {0x100, 0x1FF, 0, {0x100, 0x150, 0x1FF, 0x150}},
        {0x150, 0x150, 0, {0x150, 0x150}},
        {0, 0x7FF, 0, {0xFF, 0x100, 0x150, 0x1FF, 0x200, 0x150}},
        {0x100, 0x1FF, 1, {0x150}},
        {0x150, 0x1FFFFFFF, 1, {0x150, 0x1FFFFFFF}},
        {0x300, 0x100, 2, {0xFF, 0x100, 0x150, 0x1FF, 0x200, 0x150, 0x150, 0x1FFFFFFF}},  // bounds ignored
    };
    for (const auto& c : cases) {
        ASSERT_EQ(can_filter(82, c.from, c.to, c.mode), CAN_OK) << c.from << ".." << c.to << " mode " << c.mode;
        for (std::uint32_t id : {0xFFu, 0x100u, 0x150u, 0x1FFu, 0x200u}) ASSERT_EQ(send(81, id), CAN_OK);
        ASSERT_EQ(send(81, 0x150, 1), CAN_OK);
        ASSERT_EQ(send(81, 0x150, 2), CAN_OK);
        ASSERT_EQ(send(81, 0x1FFFFFFF, 2), CAN_OK);
        EXPECT_EQ(drain(82), c.heard) << c.from << ".." << c.to << " mode " << c.mode;
        // Five data frames and three more sends make eight. Draining 83 here also keeps the count
        // right for the next case.
        EXPECT_EQ(drain(83).size(), 8u) << "another channel's filter is its own";
    }
}

TEST_F(Bus, AFilterReplacesThePreviousOne) {
    ASSERT_EQ(can_filter(82, 0x100, 0x1FF, 0), CAN_OK);
    ASSERT_EQ(can_filter(82, 0x300, 0x3FF, 0), CAN_OK);
    for (std::uint32_t id : {0x150u, 0x350u}) ASSERT_EQ(send(81, id), CAN_OK);
    // If filters added up, 0x150 would be heard as well.
    EXPECT_EQ(drain(82), (Ids{0x350}));
    // Mode 2 is the way back to an unfiltered channel; with bounds that counted, 0 to 0 would
    // block both ids.
    ASSERT_EQ(can_filter(82, 0, 0, 2), CAN_OK);
    for (std::uint32_t id : {0x150u, 0x350u}) ASSERT_EQ(send(81, id), CAN_OK);
    EXPECT_EQ(drain(82), (Ids{0x150, 0x350}));
}

TEST_F(Bus, ARefusedFilterKeepsTheOldOne) {
    struct Case {
        std::int32_t from, to, mode;
    };
    // Refused are modes other than 0 to 2, a lower bound above the upper, negative bounds, and
    // bounds beyond the identifier size of the mode: 0x800 for mode 0, 0x20000000 for mode 1.
    const Case refused[] = {
        {0x100, 0x1FF, 3},     {0x100, 0x1FF, -1},     {0x100, 0x1FF, INT32_MIN}, {0x200, 0x1FF, 0},
        {-1, 0x1FF, 0},        {0x100, 0x800, 0},      {0x100, 0x20000000, 1},    {INT32_MIN, INT32_MIN, 0},
        {0x100, INT32_MAX, 1}, {INT32_MIN, 0x1FF, 1},
    };
    ASSERT_EQ(can_filter(82, 0x100, 0x1FF, 0), CAN_OK);
    for (const auto& c : refused) {
        EXPECT_EQ(can_filter(82, c.from, c.to, c.mode), CAN_BAD_FILTER) << c.from << ".." << c.to << " mode " << c.mode;
        // One id inside the old filter and one on each side of it. Hearing exactly 0x150 shows
        // that the refused call neither replaced, widened nor removed it.
        for (std::uint32_t id : {0xFFu, 0x150u, 0x250u}) ASSERT_EQ(send(81, id), CAN_OK);
        EXPECT_EQ(drain(82), (Ids{0x150})) << c.from << ".." << c.to << " mode " << c.mode;
    }
}

TEST_F(Bus, AFilterLeavesQueuedFramesAlone) {
    for (std::uint32_t id : {0x10u, 0x20u, 0x30u}) ASSERT_EQ(send(81, id), CAN_OK);
    // Filtering happens when a frame arrives, not when it is read: 0x10 and 0x30 stay queued
    // although this filter would now stop them.
    ASSERT_EQ(can_filter(82, 0x20, 0x20, 0), CAN_OK);
    ASSERT_EQ(can_filter(82, 0x700, 0x7FF, 0), CAN_OK);
    EXPECT_EQ(can_filter(82, 1, 0, 0), CAN_BAD_FILTER);
    EXPECT_EQ(drain(82), (Ids{0x10, 0x20, 0x30}));
}

TEST_F(Bus, SettingTheSameFilterAtEveryStepIsHarmless) {
    for (std::uint32_t step = 0; step < 200; ++step) {
        ASSERT_EQ(can_filter(82, 0x100, 0x1FF, 0), CAN_OK);
        // Steps run from 0 to 199, so the ids run from 0x100 to 0x1C7 inside the filter and from
        // 0x200 to 0x2C7 outside it.
        ASSERT_EQ(send(81, 0x100 + step % 0x100), CAN_OK);
        ASSERT_EQ(send(81, 0x200 + step % 0x100), CAN_OK);  // outside
        ASSERT_EQ(can_status(82), CAN_RX_PENDING);
        EXPECT_EQ(drain(82), (Ids{0x100 + step % 0x100})) << "step " << step;
    }
}

TEST_F(Bus, StatusShowsQueuedFramesAndTheOverrun) {
    EXPECT_EQ(can_status(82), CAN_OK);
    ASSERT_EQ(send(81, 1), CAN_OK);
    EXPECT_EQ(can_status(82), CAN_RX_PENDING);
    EXPECT_EQ(can_status(82), CAN_RX_PENDING) << "reading the status takes no frame";
    // 81's own frame did not come back to it, so its status shows nothing pending.
    EXPECT_EQ(can_status(81), CAN_OK) << "the sender queues nothing";
    EXPECT_EQ(drain(82), (Ids{1}));
    EXPECT_EQ(can_status(82), CAN_OK);
}

TEST_F(Bus, ResetEmptiesTheQueueAndClearsTheOverrunButKeepsTheChannel) {
    ASSERT_EQ(can_filter(82, 0x100, 0x1FF, 0), CAN_OK);
    // One frame more than the queue holds, so 82 has both a full queue and an overrun for the
    // reset to clear.
    for (int i = 0; i < CAN_RX_QUEUE_DEPTH + 1; ++i) ASSERT_EQ(send(81, 0x100), CAN_OK);
    ASSERT_EQ(send(81, 0x100, 2), CAN_OK);
    EXPECT_EQ(can_reset(82), CAN_OK);
    EXPECT_EQ(can_status(82), CAN_OK) << "queue empty, overrun cleared";
    EXPECT_EQ(drain(82), Ids{});
    EXPECT_EQ(drain(83).size(), static_cast<std::size_t>(CAN_RX_QUEUE_DEPTH)) << "other queues untouched";
    EXPECT_EQ(can_reset(82), CAN_OK) << "again: still initialised";

    // Still initialised, filtered and in its id mode.
    for (std::uint32_t id : {0x150u, 0x250u}) ASSERT_EQ(send(81, id), CAN_OK);
    // Only 0x150 arrives, so the filter set before the reset is still in force.
    EXPECT_EQ(drain(82), (Ids{0x150}));
    EXPECT_EQ(can_initialise(82, 250, 0, 0, 0), CAN_ALREADY_INITIALISED);
    EXPECT_EQ(can_reset(84), CAN_OK);
    // 84 was opened in id mode 0, and refusing a 29-bit frame shows that the reset did not change
    // that.
    EXPECT_EQ(send(84, 0x100, 2), CAN_BAD_TYPE);
    ASSERT_EQ(send(82, 0x50), CAN_OK);
    EXPECT_EQ(drain(81), (Ids{0x50})) << "a reset channel sends";
}

TEST_F(Bus, ResettingOneChannelAtEveryStepLeavesTheOthersTalking) {
    for (std::uint32_t step = 0; step < 200; ++step) {
        // 83 is never read in this loop; the reset alone empties it, so the pending frame seen at
        // the end of each step is the one sent in that step.
        ASSERT_EQ(can_reset(83), CAN_OK);
        ASSERT_EQ(send(81, step % 0x800), CAN_OK);
        CanMessage m{};
        // CAN_OK means exactly one frame was waiting, so resetting 83 neither lost nor repeated
        // anything for 82.
        ASSERT_EQ(can_read(82, &m, nullptr), CAN_OK) << "step " << step;
        EXPECT_EQ(m.id, step % 0x800);
        EXPECT_EQ(can_status(83), CAN_RX_PENDING) << "83 still hears the bus between resets";
    }
    EXPECT_EQ(can_status(82), CAN_OK);
}

}  // namespace
