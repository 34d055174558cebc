// The host's binding to the stand-in library's extras, found in the library
// this test program has loaded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus_extras.h"
#include "fake_system.h"
#include "observed.h"

namespace {

using tarn::buslog::BusExtras;

// Three channels take part. 81 is initialised as the receiver, 83 is injected into without being
// initialised here, and 80 is one the library refuses.
TEST(BusExtras, AHostFindsTheExtrasInTheLoadedLibrary) {
    tarn_can_reset_all();
    ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
    std::string why;
    const auto extras = BusExtras::find(why);
    ASSERT_TRUE(extras) << why;
    std::vector<observed::Seen> seen;
    // The address of seen goes along as the context for the recorder, so the observer has to be
    // taken off again before seen goes out of scope.
    extras->observe(observed::record, &seen);
    // The time is set before the injection because the observed frame is expected to carry it.
    extras->set_time(123456);
    const CanMessage frame{0x42, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}};
    EXPECT_EQ(extras->inject(83, frame), CAN_OK);
    EXPECT_EQ(extras->inject(80, frame), CAN_ILLEGAL_CHANNEL);
    // One entry from two injections: the refused one on 80 never reaches the observer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].channel, 83);
    EXPECT_EQ(seen[0].time_us, 123456u);
    CanMessage got{};
    // The frame injected on 83 arrives at 81, while the observer saw it under the channel it was
    // sent on.
    EXPECT_EQ(can_read(81, &got, nullptr), CAN_OK);
    EXPECT_EQ(got.id, 0x42u);
    BusExtras::ChannelStats stats{};
    ASSERT_EQ(extras->channel_stats(83, stats), CAN_OK);
    EXPECT_EQ(stats.sent, 1u);
    EXPECT_EQ(stats.id_mode, -1);
    extras->observe(nullptr, nullptr);
    tarn_can_reset_all();
}

// The extras hold one reference of the library, which goes with them however
// often they are moved, and never twice.
TEST(BusExtras, HoldOneReferenceOfTheLibraryWhereverTheyAreMoved) {
    FakeSystem fake;
    // Declared after the fake, so it is destroyed first and the fake outlives its use as the
    // system.
    tarn::os::Substitute use(fake);
    {
        std::string why;
        std::optional<BusExtras> found = BusExtras::find(why);
        ASSERT_TRUE(found) << why;
        EXPECT_EQ(fake.libraries_open, 1);
        BusExtras moved = std::move(*found);
        found.reset();
        EXPECT_EQ(fake.libraries_open, 1) << "the extras moved from hold nothing";
        std::optional<BusExtras> again = BusExtras::load(".", why);
        ASSERT_TRUE(again) << why;
        EXPECT_EQ(fake.libraries_open, 2);
        // Move assignment closes the reference held before and takes over the other, so the count
        // goes from 2 to 1, neither staying at 2 nor falling to 0.
        moved = std::move(*again);
        EXPECT_EQ(fake.libraries_open, 1) << "the extras assigned to let go of theirs";
        moved.set_time(0);
    }
    EXPECT_EQ(fake.libraries_open, 0);
    // The count alone could hide a close too many made up for by an open; here every reference
    // taken, found or loaded, must have exactly one close.
    EXPECT_EQ(fake.calls["close_library"], fake.calls["loaded_library"] + fake.calls["load_library"]);
}

}  // namespace
