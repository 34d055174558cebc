// The stand-in adapter library, called directly.
#include <gtest/gtest.h>

#include "tarn/can_adapter.h"

namespace {

// Calls the library's C functions with nothing in between. They take a channel number and no
// handle, so a channel opened in one test would still be open in the next, where can_initialise
// would answer CAN_ALREADY_INITIALISED; the reset before each test prevents that.
class Adapter : public ::testing::Test {
protected:
    void SetUp() override { tarn_can_reset_all(); }
};

TEST_F(Adapter, KnowsChannels81To88Only) {
    for (std::int32_t ch = 81; ch <= 88; ++ch) EXPECT_EQ(can_initialise(ch, 500, 1, 0, 0), CAN_OK) << ch;
    // 80 and 89 are the neighbours just outside the range; the rest are zero and negatives down to
    // the smallest value.
    for (std::int32_t ch : {0, 80, 89, -1, INT32_MIN}) {
        EXPECT_EQ(can_initialise(ch, 500, 1, 0, 0), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_status(ch), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_reset(ch), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_filter(ch, 0, 0x7FF, 0), CAN_ILLEGAL_CHANNEL) << ch;
        CanMessage m{};
        EXPECT_EQ(can_read(ch, &m, nullptr), CAN_ILLEGAL_CHANNEL) << ch;
        EXPECT_EQ(can_write(ch, &m), CAN_ILLEGAL_CHANNEL) << ch;
    }
}

TEST_F(Adapter, RefusesUnknownInitialiseArgumentsAndStaysClosed) {
    EXPECT_EQ(can_initialise(81, 333, 1, 0, 0), CAN_BAD_PARAMETER);
    EXPECT_EQ(can_initialise(81, 500, 2, 0, 0), CAN_BAD_PARAMETER);
    // Neither refused call may leave 81 open, or the valid one below could not answer CAN_OK.
    EXPECT_EQ(can_status(81), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_initialise(81, 1000, 0, 7, 9), CAN_OK);  // reserved arguments are ignored
}

TEST_F(Adapter, ASecondInitialiseLosesNothing) {
    ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
    ASSERT_EQ(can_initialise(82, 500, 1, 0, 0), CAN_OK);
    ASSERT_EQ(can_filter(82, 0x100, 0x1FF, 0), CAN_OK);
    CanMessage m{0x123, 0, 1, {42}, {}};
    ASSERT_EQ(can_write(81, &m), CAN_OK);

    // Both the second and third arguments differ from those 82 was opened with.
    EXPECT_EQ(can_initialise(82, 250, 0, 0, 0), CAN_ALREADY_INITIALISED);

    // Queue, filter and id mode are as they were.
    m.id = 0x300;
    ASSERT_EQ(can_write(81, &m), CAN_OK);  // outside 82's filter
    CanMessage got{};
    EXPECT_EQ(can_read(82, &got, nullptr), CAN_OK);
    EXPECT_EQ(got.id, 0x123u);
    EXPECT_EQ(got.data[0], 42);
    // 0x123 lies in 0x100 to 0x1FF and was queued; 0x300 does not, so nothing follows it.
    EXPECT_EQ(can_read(82, &got, nullptr), CAN_RX_EMPTY);
}

TEST_F(Adapter, OperationsOnAClosedChannelChangeNothing) {
    CanMessage m{0x123, 0, 1, {1}, {}};
    EXPECT_EQ(can_write(81, &m), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_read(81, &m, nullptr), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_status(81), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_reset(81), CAN_NOT_INITIALISED);
    EXPECT_EQ(can_filter(81, 0, 1, 0), CAN_NOT_INITIALISED);
    // The refused read left the caller's message alone.
    EXPECT_EQ(m.id, 0x123u);
}

}  // namespace
