// Scripted faults on the stand-in's bus: the status words each kind brings,
// the error counters behind them, the error frames the observer sees, and
// the schedule's own checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/can_adapter.h"
#include "observed.h"

namespace {

using observed::record;
using observed::Seen;

namespace e = tarn::can_error;

// A fault holds from from_us up to, but not at, until_us. The last three members stay zero, as
// kinds other than drop require; the two helpers below fill them in for a drop.
TarnCanFault fault(std::int32_t channel, std::int32_t kind, std::uint64_t from_us,
                   std::uint64_t until_us = TARN_CAN_FAULT_FOREVER) {
    return TarnCanFault{channel, kind, from_us, until_us, 0.0, 0, 0};
}

// Loses every nth frame the channel sends from from_us on, with no end. With nth 1 it loses them
// all.
TarnCanFault drop_every(std::int32_t channel, std::uint32_t nth, std::uint64_t from_us = 0) {
    TarnCanFault f = fault(channel, TARN_CAN_FAULT_DROP, from_us);
    f.nth = nth;
    return f;
}

// Loses frames by chance at the given rate, from time 0 on. The seed fixes which ones, and nth
// stays 0 because a drop with both is refused.
TarnCanFault drop_by_rate(std::int32_t channel, double rate, std::uint64_t seed) {
    TarnCanFault f = fault(channel, TARN_CAN_FAULT_DROP, 0);
    f.rate = rate;
    f.seed = seed;
    return f;
}

// An error frame as the observer shows it: the class, and the two counters
// when it carries them.
std::string hex(std::uint32_t v) {
    // Room for "0x", eight digits and the closing zero.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Turns an error frame into text that tests compare whole. The state is left out when data[1] is
// zero, and the counters unless the class says they are there. Id 0x204 with 8 in data[1], 96 in
// data[6] and 0 in data[7] gives "class 0x204 state 0x8 tx 96 rx 0".
std::string error_text(const CanMessage& m) {
    std::string s = "class " + hex(m.id);
    if (m.data[1] != 0) s += " state " + hex(m.data[1]);
    if ((m.id & e::counters) != 0) s += " tx " + std::to_string(m.data[6]) + " rx " + std::to_string(m.data[7]);
    return s;
}

// Channels 81, 82 and 83 open in id mode 1; every frame and error frame on
// the bus recorded.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_can_reset_all();
        // Must follow the reset, which removes any observer.
        tarn_can_observe(record, &seen);
        for (std::int32_t ch : {81, 82, 83}) ASSERT_EQ(can_initialise(ch, 500, 1, 0, 0), CAN_OK);
    }
    void TearDown() override { tarn_can_reset_all(); }

    // Replaces the whole schedule. Keep the order in mind: effect() finds a fault by its place in
    // this list. A failed assertion here leaves this helper but not the test that called it.
    static void schedule(std::vector<TarnCanFault> faults) {
        ASSERT_EQ(tarn_can_set_faults(faults.data(), static_cast<std::int32_t>(faults.size())), CAN_OK);
    }
    // Sends one data byte, the low eight bits of the id, and hands back the status because many
    // tests expect a failure.
    static CanStatus send(std::int32_t ch, std::uint32_t id = 0x100) {
        const CanMessage m{id, 0, 1, {static_cast<std::uint8_t>(id)}, {}};
        return can_write(ch, &m);
    }
    // Reads until CAN_RX_EMPTY. A channel that is bus off can still be drained of what it had
    // queued.
    static std::vector<std::uint32_t> drain(std::int32_t ch) {
        std::vector<std::uint32_t> ids;
        CanMessage m{};
        while (can_read(ch, &m, nullptr) != CAN_RX_EMPTY) ids.push_back(m.id);
        return ids;
    }
    // The error frames seen since the last call, as "channel: text".
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const Seen& s : seen)
            if (s.frame.type == CAN_TYPE_STATUS) out.push_back(std::to_string(s.channel) + ": " + error_text(s.frame));
        // Ordinary frames are dropped here too, so a bare call to errors() starts the record
        // afresh, and seen.size() counts from that point.
        seen.clear();
        return out;
    }
    // The effects come in schedule order from the first, so reading number index means asking for
    // index + 1 of them and taking the last. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    static TarnCanFaultEffect effect(std::int32_t index) {
        std::vector<TarnCanFaultEffect> all(static_cast<std::size_t>(index + 1));
        EXPECT_EQ(tarn_can_fault_effects(all.data(), index + 1), CAN_OK);
        return all.back();
    }
    using Ids = std::vector<std::uint32_t>;
    using Errors = std::vector<std::string>;
    // A member rather than a local, so it is still there when TearDown removes the observer that
    // writes to it.
    std::vector<Seen> seen;
};

TEST_F(Faults, ABusOffChannelSendsAndReceivesNothingAndComesBackWithItsCountersCleared) {
    schedule({fault(81, TARN_CAN_FAULT_BUS_OFF, 40000, 100000), fault(83, TARN_CAN_FAULT_NO_ACK, 0, 40000)});
    tarn_can_set_time(20000);
    // Each unacknowledged frame adds 8 to 83's transmit counter: 12 of them make 96, where warning
    // begins.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(send(83), CAN_TX_NO_ACK);
    EXPECT_EQ(can_status(83), CAN_BUS_WARNING);
    ASSERT_EQ(send(82, 0x10), CAN_OK);
    EXPECT_EQ(can_status(81), CAN_RX_PENDING);
    // Forgets 83's error frames, so the next check sees just what the step to 40000 brings.
    errors();

    // One step does two things: 81 goes off the bus and 83's no_ack ends. The error frame comes
    // from setting the time; no one has to send first.
    tarn_can_set_time(40000);
    EXPECT_EQ(errors(), (Errors{"81: class 0x40"}));
    EXPECT_EQ(can_status(81), CAN_BUS_OFF | CAN_RX_PENDING) << "what it had queued stays";
    EXPECT_EQ(send(81, 0x20), CAN_BUS_OFF);
    // An id above 0x7FF. The frame's own checks come before the bus state, so this is not
    // CAN_BUS_OFF, and the fault does not count it among its frames at the end.
    const CanMessage bad{0x800, 0, 1, {}, {}};
    EXPECT_EQ(can_write(81, &bad), CAN_BAD_ID) << "a bad frame is refused as on any bus";
    ASSERT_EQ(send(82, 0x11), CAN_OK);
    EXPECT_EQ(drain(81), (Ids{0x10})) << "nothing arrives while off";
    EXPECT_EQ(drain(83), (Ids{0x10, 0x11})) << "nothing came from 81";
    EXPECT_EQ(can_status(83), CAN_BUS_WARNING) << "83's no_ack is over; only frames it sends lower its counter";
    EXPECT_EQ(can_status(81), CAN_BUS_OFF);

    tarn_can_set_time(80000);
    EXPECT_EQ(can_status(81), CAN_BUS_OFF);
    // The end time is no longer part of the fault: at 100000 the channel is back on the bus.
    tarn_can_set_time(100000);
    EXPECT_EQ(can_status(81), CAN_OK);
    EXPECT_EQ(errors(), (Errors{"81: class 0x100"}));
    ASSERT_EQ(send(81, 0x21), CAN_OK);
    // 82 was not drained before, so this also shows that 0x20, refused while 81 was off, did not
    // turn up later.
    EXPECT_EQ(drain(82), (Ids{0x21}));

    // times_active counts the time steps that landed inside the fault, not how often it began. The
    // step to 100000 is outside.
    const TarnCanFaultEffect off = effect(0);
    EXPECT_EQ(off.times_active, 2u) << "set at 40000 and 80000";
    EXPECT_EQ(off.frames, 1u) << "one frame refused";
}

TEST_F(Faults, UnacknowledgedFramesTakeTheSenderToWarningThenErrorPassiveAndNoFurther) {
    schedule({fault(83, TARN_CAN_FAULT_NO_ACK, 0, 20000)});
    std::vector<CanStatus> status;
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(send(83), CAN_TX_NO_ACK) << i;
        // The status is taken straight after each frame, as the counter moves with every one up to
        // the sixteenth.
        status.push_back(can_status(83));
    }
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // At 8 a frame, the twelfth brings 96 (warning) and the sixteenth 128 (error passive).
        EXPECT_EQ(status[static_cast<std::size_t>(i - 1)], i < 12 ? CAN_OK : i < 16 ? CAN_BUS_WARNING : CAN_BUS_PASSIVE);
    }
    EXPECT_EQ(drain(81), Ids{}) << "no one received them";
    EXPECT_EQ(drain(82), Ids{});
    const Errors seen_errors = errors();
    // A state change follows the frame that caused it and shifts the rest along: frames 1 to 12
    // are at 0 to 11, the warning at 12, frame 16 at 16, error passive at 17, and frames 17 to 20
    // after that.
    ASSERT_EQ(seen_errors.size(), 22u) << "one for each frame and two changes of state";
    EXPECT_EQ(seen_errors[0], "83: class 0x220 tx 8 rx 0");
    EXPECT_EQ(seen_errors[11], "83: class 0x220 tx 96 rx 0");
    EXPECT_EQ(seen_errors[12], "83: class 0x204 state 0x8 tx 96 rx 0");
    EXPECT_EQ(seen_errors[16], "83: class 0x220 tx 128 rx 0");
    EXPECT_EQ(seen_errors[17], "83: class 0x204 state 0x20 tx 128 rx 0");
    EXPECT_EQ(seen_errors.back(), "83: class 0x220 tx 128 rx 0") << "error passive: the counter stays";
    EXPECT_EQ(effect(0).frames, 20u);

    // Acknowledged again, each frame takes one off the counter: 127 is
    // warning, 95 error active.
    tarn_can_set_time(20000);
    // From 128 to 127, which is already below error passive.
    ASSERT_EQ(send(83), CAN_OK);
    EXPECT_EQ(can_status(83), CAN_BUS_WARNING);
    EXPECT_EQ(errors(), (Errors{"83: class 0x204 state 0x8 tx 127 rx 0"}));
    // 31 more bring 127 down to 96, the lowest count that is still a warning; one more gives 95.
    // With the first that makes 33 frames, which 81 has queued.
    for (int i = 0; i < 31; ++i) ASSERT_EQ(send(83), CAN_OK);
    EXPECT_EQ(can_status(83), CAN_BUS_WARNING) << "96";
    ASSERT_EQ(send(83), CAN_OK);
    EXPECT_EQ(can_status(83), CAN_OK);
    EXPECT_EQ(errors(), (Errors{"83: class 0x204 state 0x40 tx 95 rx 0"}));
    EXPECT_EQ(drain(81).size(), 33u);
}

TEST_F(Faults, ErrorFramesRaiseEveryOtherChannelsReceiveCounterWhileFramesStillFlow) {
    schedule({fault(85, TARN_CAN_FAULT_ERROR_FRAMES, 20000, 440000)});  // 85 stands for another node
    std::vector<CanStatus> at_82;
    // Times 20000 to 440000. The last step falls on the fault's end and brings no error frame, so
    // there are 21 from 22 steps.
    for (std::uint64_t step = 1; step <= 22; ++step) {
        tarn_can_set_time(step * 20000);
        at_82.push_back(can_status(82));
    }
    for (std::size_t i = 0; i < at_82.size(); ++i) {
        SCOPED_TRACE("error frame " + std::to_string(i + 1));
        // The counter is i + 1 error frames at 8 each: 96 at the twelfth, 128 at the sixteenth.
        EXPECT_EQ(at_82[i], i + 1 < 12 ? CAN_OK : i + 1 < 16 ? CAN_BUS_WARNING : CAN_BUS_PASSIVE);
    }
    EXPECT_EQ(can_status(81), CAN_BUS_PASSIVE);
    EXPECT_EQ(can_status(83), CAN_BUS_PASSIVE);
    const Errors seen_errors = errors();
    EXPECT_EQ(std::count(seen_errors.begin(), seen_errors.end(), "85: class 0x80"), 21) << "steps 1 to 21";
    // These are the receive side's bits, 0x4 for warning and 0x10 for passive. The transmit side
    // has 0x8 and 0x20, and its counter stays 0 because these channels have sent nothing yet.
    EXPECT_NE(std::find(seen_errors.begin(), seen_errors.end(), "82: class 0x204 state 0x4 tx 0 rx 96"),
              seen_errors.end());
    EXPECT_NE(std::find(seen_errors.begin(), seen_errors.end(), "82: class 0x204 state 0x10 tx 0 rx 128"),
              seen_errors.end());

    // Frames still flow, and read as ever: tarn_fetch passes them on.
    ASSERT_EQ(send(81, 0x42), CAN_OK);
    CanMessage m{};
    // The bus state shows in can_status, not here: 82 is error passive and the read still returns
    // CAN_OK.
    EXPECT_EQ(can_read(82, &m, nullptr), CAN_OK);
    EXPECT_EQ(m.id, 0x42u);
    EXPECT_EQ(effect(0).frames, 21u);
    EXPECT_EQ(effect(0).times_active, 21u);
}

TEST_F(Faults, ScriptedStatesShowInTheStatusAndLeaveTheCountersAlone) {
    // The faults overlap on purpose: from 40000 to 60000, 81 has warning and error passive
    // together, and 82 has bus off and error passive.
    schedule({fault(81, TARN_CAN_FAULT_WARNING, 20000, 60000), fault(81, TARN_CAN_FAULT_ERROR_PASSIVE, 40000, 80000),
              fault(82, TARN_CAN_FAULT_BUS_OFF, 40000, 60000), fault(82, TARN_CAN_FAULT_ERROR_PASSIVE, 0, 80000)});
    const struct {
        std::uint64_t time_us;
        CanStatus at_81, at_82;
    } steps[] = {
        {0, CAN_OK, CAN_BUS_PASSIVE},
        {20000, CAN_BUS_WARNING, CAN_BUS_PASSIVE},
        {40000, CAN_BUS_PASSIVE, CAN_BUS_OFF},  // error passive over warning, bus off over error passive
        {60000, CAN_BUS_PASSIVE, CAN_BUS_PASSIVE},
        {80000, CAN_OK, CAN_OK},
    };
    // Totals over the five steps. Both queues are emptied at each step.
    std::size_t at_82 = 0, at_83 = 0;
    for (const auto& s : steps) {
        tarn_can_set_time(s.time_us);
        // The status is read before the send and after the last drain, so no CAN_RX_PENDING is
        // mixed into it.
        EXPECT_EQ(can_status(81), s.at_81) << s.time_us;
        EXPECT_EQ(can_status(82), s.at_82) << s.time_us;
        ASSERT_EQ(send(81), CAN_OK) << "frames flow under warning and error passive";
        at_82 += drain(82).size();
        at_83 += drain(83).size();
    }
    EXPECT_EQ(at_82, 4u) << "all but the one sent while 82 was off";
    EXPECT_EQ(at_83, 5u);
    // A scripted state is the whole controller's: the controller frame names
    // both sides in it (tx and rx warning 0xC, tx and rx passive 0x30), so
    // that a reader of the bus log tells warning from error passive.
    EXPECT_EQ(errors(), (Errors{"82: class 0x204 state 0x30 tx 0 rx 0",  // error passive from the start
                                "81: class 0x204 state 0xC tx 0 rx 0", "81: class 0x204 state 0x30 tx 0 rx 0",
                                "82: class 0x40", "82: class 0x100",
                                "82: class 0x204 state 0x30 tx 0 rx 0",  // back, still error passive
                                "81: class 0x204 state 0x40 tx 0 rx 0", "82: class 0x204 state 0x40 tx 0 rx 0"}));
}

TEST_F(Faults, AStateChangeNamesEachSideInTheNewStateAsTheKernelDoes) {
    // 13 unacknowledged frames: the transmit counter at 104, warning; a
    // scripted error passive over it is both sides'; a scripted warning under
    // 17 frames' 128 is the transmit side's error passive alone.
    schedule({fault(83, TARN_CAN_FAULT_NO_ACK, 0, 20000), fault(83, TARN_CAN_FAULT_ERROR_PASSIVE, 20000, 40000),
              fault(83, TARN_CAN_FAULT_WARNING, 40000, 60000), fault(83, TARN_CAN_FAULT_NO_ACK, 40000, 60000)});
    for (int i = 0; i < 13; ++i) ASSERT_EQ(send(83), CAN_TX_NO_ACK);
    // Drops the 13 error frames and the change to warning at the twelfth.
    errors();
    tarn_can_set_time(20000);
    EXPECT_EQ(errors(), (Errors{"83: class 0x204 state 0x30 tx 104 rx 0"}));
    tarn_can_set_time(40000);
    EXPECT_EQ(errors(), (Errors{"83: class 0x204 state 0xC tx 104 rx 0"})) << "warning: both sides again";
    // Three more at 8 each take 104 to 128. The counter alone now sets the state, so the transmit
    // side is named and not both.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(83), CAN_TX_NO_ACK);
    const Errors seen_errors = errors();
    // One error frame for each of the three, then the state change.
    ASSERT_EQ(seen_errors.size(), 4u);
    EXPECT_EQ(seen_errors.back(), "83: class 0x204 state 0x20 tx 128 rx 0");
}

TEST_F(Faults, DropLosesEveryNthFrameOnTheBusWithoutTheSenderKnowing) {
    schedule({drop_every(81, 3)});
    // Frames 3, 6 and 9 are lost. The sender gets CAN_OK for them as well, since a drop happens on
    // the bus.
    for (std::uint32_t id = 1; id <= 10; ++id) ASSERT_EQ(send(81, id), CAN_OK);
    EXPECT_EQ(drain(82), (Ids{1, 2, 4, 5, 7, 8, 10}));
    std::size_t crossed = seen.size();
    EXPECT_EQ(crossed, 7u) << "a lost frame does not cross";
    // counted is how many frames the fault looked at, frames how many it took: 10 and 3, which
    // leaves the 7 that crossed.
    EXPECT_EQ(effect(0).counted, 10u);
    EXPECT_EQ(effect(0).frames, 3u);
    ASSERT_EQ(send(82, 0x70), CAN_OK);
    EXPECT_EQ(drain(81), (Ids{0x70})) << "other channels' frames are not counted";
}

TEST_F(Faults, DropByRateLosesTheSameFramesForTheSameSeed) {
    // Sends 1000 frames under one fault and marks those that did not arrive. It starts from a full
    // reset so that each run draws from its seed afresh; without that, two runs with the same seed
    // could differ. The reset also removes the observer, so seen stays as it was.
    const auto lost = [&](double rate, std::uint64_t seed) {
        tarn_can_reset_all();
        EXPECT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
        EXPECT_EQ(can_initialise(82, 500, 1, 0, 0), CAN_OK);
        const TarnCanFault f = drop_by_rate(81, rate, seed);
        EXPECT_EQ(tarn_can_set_faults(&f, 1), CAN_OK);
        std::vector<bool> pattern;
        for (std::uint32_t id = 0; id < 1000; ++id) {
            // Keeps the id within 11 bits should the count ever pass 2048.
            EXPECT_EQ(send(81, id % 0x800), CAN_OK);
            CanMessage m{};
            // Read after each send, so an empty queue means that this very frame was lost, and the
            // queue cannot overrun and lose frames of its own.
            pattern.push_back(can_read(82, &m, nullptr) == CAN_RX_EMPTY);
        }
        return pattern;
    };
    const auto first = lost(0.25, 7);
    EXPECT_EQ(lost(0.25, 7), first);
    EXPECT_NE(lost(0.25, 8), first);
    const auto count = std::count(first.begin(), first.end(), true);
    // About 250 are expected. The draws depend on the seed alone, so the range does not make the
    // test fail by chance.
    EXPECT_GT(count, 200);
    EXPECT_LT(count, 300);
    // The two ends of the range are valid rates: 1.0 loses every frame and 0.0 none, because a
    // draw is at least 0 and below 1.
    const auto all = lost(1.0, 7);
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 1000);
    const auto none = lost(0.0, 7);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);

    // The draws are exact in every build (splitmix64, whole numbers to a
    // double in [0, 1)): a model's default seed 1 at rate 0.5 loses these of
    // the first 32 frames here and under Wine alike.
    const auto pinned = lost(0.5, 1);
    // Numbered from 1, as the frames were sent. Changing the generator, or drawing more or less
    // than before for a frame, shows up here.
    std::vector<int> lost_frames;
    for (int i = 0; i < 32; ++i)
        if (pinned[static_cast<std::size_t>(i)]) lost_frames.push_back(i + 1);
    EXPECT_EQ(lost_frames, (std::vector<int>{4, 5, 9, 11, 13, 15, 16, 21, 22, 23, 24, 25, 26, 29}));
}

TEST_F(Faults, OverlapsFollowTheRules) {
    // Later checks use the places in this list: 1 is 81's no_ack and 2 its drop of every frame.
    // The two bus_off faults after them overlap from 70000 to 80000.
    schedule({fault(81, TARN_CAN_FAULT_BUS_OFF, 0, 20000), fault(81, TARN_CAN_FAULT_NO_ACK, 0),
              drop_every(81, 1, 20000), fault(81, TARN_CAN_FAULT_BUS_OFF, 60000, 80000),
              fault(81, TARN_CAN_FAULT_BUS_OFF, 70000, 90000), fault(85, TARN_CAN_FAULT_BUS_OFF, 0),
              fault(85, TARN_CAN_FAULT_ERROR_FRAMES, 0)});
    EXPECT_EQ(send(81), CAN_BUS_OFF) << "bus off over no_ack";
    EXPECT_EQ(effect(1).frames, 0u);
    tarn_can_set_time(20000);
    // Both the drop and no_ack apply now. The drop comes first, so the sender gets CAN_OK and
    // no_ack counts nothing.
    EXPECT_EQ(send(81), CAN_OK) << "lost before it could go unacknowledged";
    EXPECT_EQ(effect(1).frames, 0u);
    EXPECT_EQ(effect(2).frames, 1u);
    EXPECT_EQ(can_status(82), CAN_OK) << "85 is off the bus: no error frames from it";
    tarn_can_set_time(60000);
    EXPECT_EQ(can_status(81), CAN_BUS_OFF);
    // The fault from 60000 has ended; the one from 70000 runs to 90000 and keeps 81 off.
    tarn_can_set_time(80000);
    EXPECT_EQ(can_status(81), CAN_BUS_OFF) << "while any bus_off fault lasts";
    tarn_can_set_time(90000);
    // No frame went unacknowledged in this test, so no error count is left to show as a warning.
    EXPECT_EQ(can_status(81), CAN_OK);
    const CanMessage m{0x100, 0, 0, {}, {}};
    EXPECT_EQ(tarn_can_inject(85, &m), CAN_BUS_OFF) << "another node off the bus sends nothing either";
    EXPECT_EQ(drain(82), Ids{});
}

TEST_F(Faults, TheChannelCountsTellRefusedFromLost) {
    schedule({fault(81, TARN_CAN_FAULT_BUS_OFF, 0, 20000), fault(81, TARN_CAN_FAULT_NO_ACK, 20000, 40000),
              drop_every(81, 1, 40000)});
    const CanMessage error{e::bus_error, CAN_TYPE_STATUS, 8, {}, {}};
    // One frame from 81 under each fault in turn: refused at 0 by bus off, refused at 20000 by
    // no_ack, and dropped at 40000. Only the last counts as sent. The error frame injected as 83
    // each time must leave 83's counts at zero.
    for (std::uint64_t t : {0u, 20000u, 40000u}) {
        tarn_can_set_time(t);
        ASSERT_EQ(tarn_can_inject_error(83, &error), CAN_OK);
        send(81);
    }
    TarnCanChannelStats s{};
    ASSERT_EQ(tarn_can_channel_stats(81, &s), CAN_OK);
    EXPECT_EQ(s.refused, 2u) << "bus off and not acknowledged: nothing reached anyone";
    EXPECT_EQ(s.sent, 1u) << "lost on the bus, as far as the sender knows sent";
    ASSERT_EQ(tarn_can_channel_stats(82, &s), CAN_OK);
    EXPECT_EQ(s.received, 0u);
    ASSERT_EQ(tarn_can_channel_stats(83, &s), CAN_OK);
    EXPECT_EQ(s.sent, 0u) << "error frames are no frames";
    EXPECT_EQ(s.refused, 0u);
}

TEST_F(Faults, AChannelOpenedIntoAScriptedStateTellsIt) {
    schedule({fault(85, TARN_CAN_FAULT_BUS_OFF, 0, 40000)});
    EXPECT_EQ(errors(), Errors{}) << "85 is not open: no controller to tell";
    // Opening the channel is what reports the state. The schedule was set earlier, while there was
    // no controller to report it.
    ASSERT_EQ(can_initialise(85, 500, 1, 0, 0), CAN_OK);
    EXPECT_EQ(errors(), (Errors{"85: class 0x40"}));
    EXPECT_EQ(send(85), CAN_BUS_OFF);
    tarn_can_set_time(40000);
    EXPECT_EQ(send(85), CAN_OK);
    // The reset comes after the fault has ended, and adds no second error frame: the list below
    // holds just the return to the bus.
    EXPECT_EQ(can_reset(85), CAN_OK);
    EXPECT_EQ(errors(), (Errors{"85: class 0x100"}));
}

TEST_F(Faults, AnInjectedErrorFrameIsCountedByTheOthersAndQueuedNowhere) {
    CanMessage error{e::bus_error | e::controller, CAN_TYPE_STATUS, 8, {0, 4, 0, 0, 0, 0, 0, 0}, {}};
    // Twelve at 8 each give the other channels a receive count of 96, the start of warning.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(tarn_can_inject_error(82, &error), CAN_OK);
    EXPECT_EQ(can_status(81), CAN_BUS_WARNING);
    EXPECT_EQ(can_status(82), CAN_OK) << "the channel that signalled it does not count it";
    EXPECT_EQ(drain(81), Ids{});
    // Stops here if nothing was recorded, since the next lines read the first entry.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].channel, 82);
    EXPECT_EQ(std::memcmp(&seen[0].frame, &error, sizeof error), 0);

    // The type must be CAN_TYPE_STATUS and nothing else, the id must fit in 29 bits (0x20000000 is
    // one too many) and the length may be 0 to 8. The channel need not be open.
    const struct {
        std::int32_t channel;
        CanMessage error;
        CanStatus status;
    } cases[] = {
        {86, {e::bus_error, CAN_TYPE_STATUS, 0, {}, {}}, CAN_OK},  // a channel that is not open
        {81, {e::bus_error, 0, 8, {}, {}}, CAN_BAD_TYPE},
        {81, {e::bus_error, CAN_TYPE_STATUS | CAN_TYPE_EXTENDED, 8, {}, {}}, CAN_BAD_TYPE},
        {81, {0x20000000, CAN_TYPE_STATUS, 8, {}, {}}, CAN_BAD_ID},
        {81, {e::bus_error, CAN_TYPE_STATUS, 9, {}, {}}, CAN_BAD_LENGTH},
        {89, {e::bus_error, CAN_TYPE_STATUS, 8, {}, {}}, CAN_ILLEGAL_CHANNEL},
    };
    for (const auto& c : cases) EXPECT_EQ(tarn_can_inject_error(c.channel, &c.error), c.status) << c.channel;
    EXPECT_EQ(tarn_can_inject_error(81, nullptr), CAN_BAD_PARAMETER);
    // The same kind of frame is refused through can_write; tarn_can_inject_error is the way to put
    // one on the bus.
    const CanMessage status_frame{0x100, CAN_TYPE_STATUS, 8, {}, {}};
    EXPECT_EQ(can_write(81, &status_frame), CAN_BAD_TYPE) << "a block cannot send an error frame";
}

TEST_F(Faults, TheScheduleIsCheckedInFullAndABadOneChangesNothing) {
    // A schedule that shows: 81 stays bus off as long as it is in force, so the loop below can
    // tell that a refused one did not replace it.
    schedule({fault(81, TARN_CAN_FAULT_BUS_OFF, 0)});
    // A drop goes by rate or by nth, not both, and the other kinds take neither. These are built
    // by hand because the helpers set one at a time.
    TarnCanFault rate_and_nth = drop_every(81, 2);
    rate_and_nth.rate = 0.5;
    TarnCanFault rate_above_one = drop_by_rate(81, 1.5, 0);
    TarnCanFault no_ack_with_rate = fault(81, TARN_CAN_FAULT_NO_ACK, 0);
    no_ack_with_rate.rate = 0.5;
    TarnCanFault warning_with_nth = fault(81, TARN_CAN_FAULT_WARNING, 0);
    warning_with_nth.nth = 2;
    // Each entry breaks one rule. Among them, a fault whose end equals its start is refused, as it
    // would cover no time.
    const struct {
        const char* what;
        TarnCanFault fault;
    } bad[] = {
        {"channel 80", fault(80, TARN_CAN_FAULT_BUS_OFF, 0)},
        {"channel 89", fault(89, TARN_CAN_FAULT_BUS_OFF, 0)},
        {"kind 0", fault(81, 0, 0)},
        {"kind 7", fault(81, 7, 0)},
        {"until at from", fault(81, TARN_CAN_FAULT_WARNING, 20000, 20000)},
        {"until before from", fault(81, TARN_CAN_FAULT_WARNING, 20000, 0)},
        {"drop with both", rate_and_nth},
        {"drop rate above 1", rate_above_one},
        {"drop rate below 0", drop_by_rate(81, -0.1, 0)},
        {"no_ack with a rate", no_ack_with_rate},
        {"warning with nth", warning_with_nth},
    };
    for (const auto& b : bad) {
        // The good fault comes first, so a schedule applied piece by piece would put 82 in warning
        // before the bad one was found. 82 must stay CAN_OK.
        const TarnCanFault faults[] = {fault(82, TARN_CAN_FAULT_WARNING, 0), b.fault};
        EXPECT_EQ(tarn_can_set_faults(faults, 2), CAN_BAD_PARAMETER) << b.what;
        EXPECT_EQ(can_status(81), CAN_BUS_OFF) << b.what << ": the old schedule stays";
        EXPECT_EQ(can_status(82), CAN_OK) << b.what;
    }
    // Every entry is valid and identical, so the number alone decides: one above the limit is
    // refused, and the limit itself is accepted below.
    std::vector<TarnCanFault> many(TARN_CAN_MAX_FAULTS + 1, fault(82, TARN_CAN_FAULT_WARNING, 0));
    EXPECT_EQ(tarn_can_set_faults(many.data(), TARN_CAN_MAX_FAULTS + 1), CAN_BAD_PARAMETER);
    EXPECT_EQ(tarn_can_set_faults(nullptr, 1), CAN_BAD_PARAMETER);
    EXPECT_EQ(tarn_can_set_faults(many.data(), -1), CAN_BAD_PARAMETER);
    EXPECT_EQ(tarn_can_set_faults(many.data(), TARN_CAN_MAX_FAULTS), CAN_OK);
    // A new schedule takes effect at once, with no time step in between.
    EXPECT_EQ(can_status(82), CAN_BUS_WARNING);
    EXPECT_EQ(can_status(81), CAN_OK) << "replaced: 81 is back on the bus";

    TarnCanFaultEffect effects[2];
    // Null is accepted with a count of 0, which empties the schedule, and refused above with a
    // count of 1. The scripted warning on 82 ends with it.
    EXPECT_EQ(tarn_can_set_faults(nullptr, 0), CAN_OK);
    EXPECT_EQ(can_status(82), CAN_OK);
    // Asking for no effects is allowed even on an empty schedule; asking for more than it holds is
    // not.
    EXPECT_EQ(tarn_can_fault_effects(effects, 0), CAN_OK);
    EXPECT_EQ(tarn_can_fault_effects(effects, 1), CAN_BAD_PARAMETER) << "the schedule is empty";
}

}  // namespace
