// Our traces against Debian's can-utils: log2asc converts our candump log
// into exactly our ASC trace, asc2log's output reads back, and frames of every
// kind survive both converters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "tarn/buslog.h"
#include "tarn/can_adapter.h"

namespace {

using tarn::buslog::Format;
using tarn::buslog::TraceFrame;
using tarn::buslog::BusLogWriter;

// Runs one of can-utils' converters; fails the test when it is not installed
// or does not succeed.
void convert(const char* tool, const std::vector<std::string>& arguments) {
    ASSERT_NE(std::strlen(tool), 0u) << "can-utils' converters were not found when the build was configured: "
                                        "install Debian's can-utils and configure again";
    process::Options options;
    // With the converters on UTC, the date line log2asc writes can match ours, which is in UTC as
    // well.
    options.environment = {"TZ=UTC0"};
    const auto r = process::run(tool, arguments, options);
    // The full command line is rebuilt only for the failure message.
    std::string command = tool;
    for (const auto& a : arguments) command += " " + a;
    ASSERT_TRUE(r.code == 0) << command << " failed:\n" << r.err;
}

// log2asc numbers channels by their place in this list, so the order matters: ch81 becomes 1 and
// ch88 becomes 8, the same as our writer's channel minus 80.
std::vector<std::string> every_channel(std::vector<std::string> arguments) {
    for (const char* c : {"ch81", "ch82", "ch83", "ch84", "ch85", "ch86", "ch87", "ch88"}) arguments.emplace_back(c);
    return arguments;
}

// Fills all eight data bytes whatever the length, in steps of 0x11 that wrap at a byte: a first of
// 0xFE gives FE, 0F, 20 and so on. Bytes past the length do not reach the trace text.
CanMessage message(std::uint32_t id, std::uint8_t type, std::uint8_t length, std::uint8_t first = 0) {
    CanMessage m{id, type, length, {}, {}};
    for (std::uint8_t i = 0; i < 8; ++i) m.data[i] = static_cast<std::uint8_t>(first + 0x11 * i);
    return m;
}

struct Writers {
    BusLogWriter candump;
    BusLogWriter asc;
};

void to_both(void* context, std::int32_t channel, const CanMessage* frame, std::uint64_t time_us) {
    auto* w = static_cast<Writers*>(context);
    w->candump.write(channel, *frame, time_us);
    w->asc.write(channel, *frame, time_us);
}

// A line end at the very end of the text adds no empty entry, so the size equals the number of
// written lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares the whole record, including data bytes past the length and the trailing bytes. Readers
// must therefore leave unused bytes zero for two frames to count as the same.
bool same(const CanMessage& a, const CanMessage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class CanUtils : public ::testing::Test {
protected:
    void SetUp() override { tarn_can_reset_all(); }
    void TearDown() override { tarn_can_reset_all(); }

    // A run on the stand-in bus traced in both formats: frames of every kind
    // from several channels, written and injected, over simulated time.
    void record(const std::filesystem::path& log, const std::filesystem::path& asc) {
        // The observer is given the address of this local object, so it is taken off again before
        // the function ends.
        Writers writers{BusLogWriter(log, Format::candump), BusLogWriter(asc, Format::asc)};
        tarn_can_observe(to_both, &writers);
        ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
        ASSERT_EQ(can_initialise(82, 500, 1, 0, 0), CAN_OK);
        ASSERT_EQ(can_initialise(84, 500, 0, 0, 0), CAN_OK);
        struct Step {
            std::int32_t channel;
            CanMessage frame;
        };
        // Standard and extended identifiers, data and remote requests, with and without a length.
        // The order is the order in the trace, which the tests compare by index.
        const Step steps[] = {
            {81, message(0x123, 0, 8, 1)},
            {82, message(0x1ABCDEF0, CAN_TYPE_EXTENDED, 3, 2)},
            {84, message(0x7FF, 0, 0)},
            {81, message(0x000, CAN_TYPE_REMOTE, 0)},
            {82, message(0x456, CAN_TYPE_REMOTE, 5)},
            {88, message(0x00000001, CAN_TYPE_EXTENDED | CAN_TYPE_REMOTE, 8)},  // injected
            {85, message(0x1FFFFFFF, CAN_TYPE_EXTENDED | CAN_TYPE_REMOTE, 0)},  // injected
            {84, message(0x001, 0, 1, 0xFE)},
        };
        std::int64_t k = 0;
        for (const Step& s : steps) {
            tarn_can_set_time(static_cast<std::uint64_t>(k) * 20000);
            // k runs 0, 1, 4, 13, 40, 121, 364, 1093, so the last frame is at 1093 * 20000 us =
            // 21.86 s. Times only grow, as in a real run.
            k = k * 3 + 1;  // steps 0, 1, 4, 13, ... far into the run
            // Channels from 85 up are not initialised here, so their frames are injected as if
            // from another node; the others are written by the channel itself.
            const CanStatus status =
                s.channel >= 85 ? tarn_can_inject(s.channel, &s.frame) : can_write(s.channel, &s.frame);
            ASSERT_EQ(status, CAN_OK) << s.channel;
        }
        tarn_can_observe(nullptr, nullptr);
        // The writers buffer their lines, so both files are closed before a converter reads them.
        writers.candump.close();
        writers.asc.close();
    }
};

TEST_F(CanUtils, Log2ascTurnsOurCandumpLogIntoOurAscTrace) {
    const auto log = scratch::file("run.log");
    const auto ours = scratch::file("run.asc");
    const auto theirs = scratch::file("log2asc.asc");
    record(log, ours);
    convert(TARN_LOG2ASC, every_channel({"-I", log.string(), "-O", theirs.string()}));

    const auto expected = lines(files::read(ours));
    const auto got = lines(files::read(theirs));
    // Three header lines and one line for each of the eight frames.
    ASSERT_EQ(expected.size(), 3u + 8u);
    ASSERT_EQ(got.size(), expected.size()) << "log2asc took every line of the log\n" << files::read(theirs);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i + 1;
}

// Each converter is given the trace in its own input format, and its output is read by our reader
// for the other format. The candump log read directly is the reference for both.
TEST_F(CanUtils, FramesOfEveryKindSurviveBothConverters) {
    const auto log = scratch::file("run.log");
    const auto asc = scratch::file("run.asc");
    record(log, asc);
    const auto via_log2asc = scratch::file("log2asc.asc");
    const auto via_asc2log = scratch::file("asc2log.log");
    convert(TARN_LOG2ASC, every_channel({"-I", log.string(), "-O", via_log2asc.string()}));
    convert(TARN_ASC2LOG, {"-I", asc.string(), "-O", via_asc2log.string()});

    const std::vector<TraceFrame> ours = tarn::buslog::read_trace(log);
    const std::vector<TraceFrame> from_asc = tarn::buslog::read_trace(via_log2asc);
    const std::vector<TraceFrame> from_log = tarn::buslog::read_trace(via_asc2log);
    ASSERT_EQ(ours.size(), 8u);
    ASSERT_EQ(from_asc.size(), ours.size());
    ASSERT_EQ(from_log.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_TRUE(same(from_asc[i].message, ours[i].message)) << "log2asc, frame " << i;
        EXPECT_TRUE(same(from_log[i].message, ours[i].message)) << "asc2log, frame " << i;
        EXPECT_EQ(from_log[i].direction, 'T') << i;
        // asc2log names channel n can<n-1> and starts its own clock.
        const int channel = std::stoi(ours[i].interface.substr(2)) - 80;
        EXPECT_EQ(from_asc[i].interface, std::to_string(channel)) << i;
        EXPECT_EQ(from_log[i].interface, "can" + std::to_string(channel - 1)) << i;
        // The candump log carries absolute times and the ASC trace counts from its first frame, so
        // the first frame's time is taken off.
        EXPECT_EQ(from_asc[i].time_us, ours[i].time_us - ours[0].time_us) << i;
        // Only the distances between frames can be compared, so each side is measured from its own
        // first frame.
        EXPECT_EQ(from_log[i].time_us - from_log[0].time_us, ours[i].time_us - ours[0].time_us) << i;
    }
}

TEST_F(CanUtils, ErrorFramesShowInLog2ascAndComeBackFromAsc2log) {
    const auto log = scratch::file("errors.log");
    const auto ours = scratch::file("errors.asc");
    {
        Writers writers{BusLogWriter(log, Format::candump), BusLogWriter(ours, Format::asc)};
        tarn_can_observe(to_both, &writers);
        ASSERT_EQ(can_initialise(81, 500, 1, 0, 0), CAN_OK);
        ASSERT_EQ(can_initialise(82, 500, 1, 0, 0), CAN_OK);
        // The fault covers 20000 us up to but not including 60000 us, so the writes at k = 1 and 2
        // (20 and 40 ms) are refused and the one at k = 3 (60 ms) succeeds.
        const TarnCanFault off{81, TARN_CAN_FAULT_BUS_OFF, 20000, 60000, 0, 0, 0};
        ASSERT_EQ(tarn_can_set_faults(&off, 1), CAN_OK);
        const CanMessage frame = message(0x123, 0, 2, 1);
        const CanMessage error{tarn::can_error::bus_error, CAN_TYPE_STATUS, 8, {}, {}};
        for (std::uint64_t k = 0; k < 4; ++k) {
            tarn_can_set_time(k * 20000);
            // Channel 83 is never initialised; the error goes in from outside at each step, apart
            // from the fault on 81.
            ASSERT_EQ(tarn_can_inject_error(83, &error), CAN_OK);
            ASSERT_EQ(can_write(81, &frame), k == 1 || k == 2 ? CAN_BUS_OFF : CAN_OK);
        }
        tarn_can_observe(nullptr, nullptr);
        writers.candump.close();
        writers.asc.close();
    }
    const auto theirs = scratch::file("log2asc.asc");
    convert(TARN_LOG2ASC, every_channel({"-I", log.string(), "-O", theirs.string()}));
    // The whole text is compared, header included, so the error frames must match in place, time
    // and channel.
    EXPECT_EQ(files::read(theirs), files::read(ours));
    const auto asc_lines = lines(files::read(theirs));
    // Channel 81 is written as 1, and 20 ms is the step at which its fault begins.
    EXPECT_EQ(std::count(asc_lines.begin(), asc_lines.end(), "   0.020000 1  ErrorFrame"), 1) << "bus off";
    EXPECT_EQ(std::count(asc_lines.begin(), asc_lines.end(), "   0.060000 3  ErrorFrame"), 1) << "from 83";

    // asc2log makes each ErrorFrame an error on the bus, as our reader does.
    const auto back = scratch::file("asc2log.log");
    convert(TARN_ASC2LOG, {"-I", ours.string(), "-O", back.string()});
    const std::vector<TraceFrame> from_log = tarn::buslog::read_trace(back);
    const std::vector<TraceFrame> from_asc = tarn::buslog::read_trace(ours);
    ASSERT_EQ(from_log.size(), from_asc.size());
    std::size_t errors = 0;
    for (std::size_t i = 0; i < from_log.size(); ++i) {
        // ErrorFrame lines carry no error class, so both routes must fill in the same bus error
        // record to be equal.
        EXPECT_TRUE(same(from_log[i].message, from_asc[i].message)) << i;
        if (from_log[i].message.type == CAN_TYPE_STATUS) ++errors;
    }
    // Four injected on 83, plus one as channel 81 goes off the bus at 20 ms and one as it returns
    // at 60 ms.
    EXPECT_EQ(errors, 6u) << "four from 83, bus off and back";
}

TEST_F(CanUtils, Asc2logOfAHandWrittenAscTraceReadsBackAndReplays) {
    const auto log = scratch::file("hand.log");
    convert(TARN_ASC2LOG, {"-I", TARN_BUSLOG_DATA "/hand.asc", "-O", log.string()});
    const std::vector<TraceFrame> frames = tarn::buslog::read_trace(log);
    // Times count from the first frame because asc2log puts the trace on a clock of its own.
    struct Expected {
        std::uint64_t after_first_us;
        const char* interface;
        char direction;
        CanMessage message;
    };
    // The unnamed data bytes and the trailing bytes are zero here, and the comparison covers them
    // too. The two frames at 25000 us must keep their order.
    const Expected expected[] = {
        {0, "can0", 'R', {0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}}},
        {5000, "can1", 'T', {0x1ABCDEF0, CAN_TYPE_EXTENDED, 2, {0xAA, 0x55}, {}}},
        {25000, "can0", 'R', {0x7FF, CAN_TYPE_REMOTE, 4, {}, {}}},
        {25000, "can0", 'R', {0x1FFFFFFF, CAN_TYPE_REMOTE | CAN_TYPE_EXTENDED, 0, {}, {}}},
        {47500, "can1", 'R', {0x000, 0, 0, {}, {}}},
        {995000, "can0", 'T', {0x005, 0, 1, {0xFF}, {}}},
    };
    ASSERT_EQ(frames.size(), std::size(expected)) << files::read(log);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time_us - frames[0].time_us, expected[i].after_first_us) << i;
        EXPECT_EQ(frames[i].interface, expected[i].interface) << i;
        EXPECT_EQ(frames[i].direction, expected[i].direction) << i;
        EXPECT_TRUE(same(frames[i].message, expected[i].message)) << i;
    }

    // Played from its first frame, step by step.
    tarn::buslog::ReplaySchedule replay(log);
    std::vector<std::size_t> per_step;
    // Runs through step 50 inclusive, so the index into per_step is the step number.
    for (std::uint64_t step = 0; step <= 50; ++step) {
        std::size_t n = 0;
        replay.play_until(step * 20000, [&](const CanMessage&) { ++n; });
        per_step.push_back(n);
    }
    // A frame plays at the first step not before its time: 5 ms at step 1, both frames of 25 ms at
    // step 2 and 47.5 ms at step 3.
    const std::vector<std::size_t> counts(per_step.begin(), per_step.begin() + 4);
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 2, 1}));  // 0 | 5 ms | 25, 25 ms | 47.5 ms
    EXPECT_EQ(per_step[50], 1u) << "0.995 s plays at step 50 (1.0 s)";
    // Together with the counts this shows that no frame was left over.
    EXPECT_EQ(replay.played(), frames.size());
}

}  // namespace
