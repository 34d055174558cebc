// No heap allocation in the model library's step loop: a model of all six
// blocks and the built-in blocks, replay included, read from text and run by
// the same Simulation that tarnsim runs, its trace and its bus log written to
// files. An observer of the loop takes the counts after the first step and
// after the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "counting.h"
#include "files.h"
#include "harness.h"
#include "scratch.h"
#include "tarn/atoms.h"
#include "tarn/buslog.h"
#include "tarn/can_adapter.h"
#include "tarn_sim/model.h"

namespace {

// Channel 81 sends twice per step, once a frame 82 and 83 take and once one
// the library refuses; 82 reads and is reset at every step; 83 filters and
// reads nothing, so its queue fills and overruns, which its probe reports.
// A replay block plays a recorded frame at every step as if channel 84 had
// sent it. The atom is there for the first 300 steps.
constexpr char model_text[] = R"(
steps = 20000

[atoms]
LegacyCAN_USB_Client = 300

[[block]]
name = "recorded"
type = "replay"
file = "replay.log"
channel = 84
start = 1000000000

[[block]]
name = "ch81"
type = "constant"
value = 81
[[block]]
name = "ch82"
type = "constant"
value = 82
[[block]]
name = "ch83"
type = "constant"
value = 83
[[block]]
name = "kbit"
type = "constant"
value = 500
[[block]]
name = "idmode"
type = "sequence"
values = [0, 1]

[[block]]
name = "open81"
type = "tarn_open"
inputs = ["ch81", "kbit", "idmode"]
log = true
[[block]]
name = "open82"
type = "tarn_open"
inputs = ["ch82", "kbit", "idmode"]
log = true
[[block]]
name = "open83"
type = "tarn_open"
inputs = ["ch83", "kbit", "idmode"]
log = true

[[block]]
name = "from"
type = "constant"
value = 0
[[block]]
name = "to"
type = "constant"
value = 0x7FF
[[block]]
name = "mode"
type = "sequence"
values = [3, 1, 0]
[[block]]
name = "accept83"
type = "tarn_accept"
inputs = ["ch83", "from", "to", "mode"]
log = true

[[block]]
name = "id"
type = "constant"
value = 0x123
[[block]]
name = "bad_id"
type = "constant"
value = 0x800
[[block]]
name = "zero"
type = "constant"
value = 0
[[block]]
name = "length"
type = "constant"
value = 8
[[block]]
name = "data"
type = "counter"
start = [0, 1, 2, 3, 4, 5, 6, 7]
increment = [1, 1, 1, 1, 1, 1, 1, 1]

[[block]]
name = "send"
type = "tarn_send"
inputs = ["ch81", "id", "zero", "length", "data"]
log = true
[[block]]
name = "send_refused"
type = "tarn_send"
inputs = ["ch81", "bad_id", "zero", "length", "data"]
log = true
[[block]]
name = "fetch82"
type = "tarn_fetch"
inputs = ["ch82"]
log = true
[[block]]
name = "probe83"
type = "tarn_probe"
inputs = ["ch83"]
log = true
[[block]]
name = "clear82"
type = "tarn_clear"
inputs = ["ch82"]
log = true
)";

// Counts at the end of the first step and at the end of the last.
class Window : public tarn::sim::StepObserver {
public:
    explicit Window(std::int64_t last) : last_(last) {}
    void after_step(std::int64_t k) override {
        if (k == 0) first = counting::now();
        if (k == last_) end = counting::now();
    }
    counting::Counts first, end;

private:
    std::int64_t last_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The values of one trace column, by its name.
std::vector<double> column(std::FILE* trace, const std::string& name) {
    std::rewind(trace);
    std::vector<double> values;
    std::string line;
    int index = -1;
    for (int c = std::fgetc(trace); c != EOF; c = std::fgetc(trace)) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        std::vector<std::string> cells(1);
        for (char ch : line) {
            if (ch == ',') cells.emplace_back();
            else cells.back() += ch;
        }
        line.clear();
        if (index < 0) {
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (cells[i] == name) index = static_cast<int>(i);
            if (index < 0) return {};
            continue;
        }
        values.push_back(std::stod(cells[static_cast<std::size_t>(index)]));
    }
    return values;
}

bool any_with_bits(const std::vector<double>& words, std::uint32_t bits) {
    for (double w : words)
        if ((static_cast<std::uint32_t>(w) & bits) == bits) return true;
    return false;
}

// One frame at every step's time: identifier 0x200, the step in byte 0.
void write_replay_log(const std::filesystem::path& file, int steps) {
    std::ofstream out(file);
    for (int k = 0; k < steps; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "(%d.%06d) ch84 200#%02X01020304050607\n", 1000000000 + k / 50, k % 50 * 20000,
                      k & 0xFF);
        out << line;
    }
}

// With bounds checking too: the checks allocate nothing either.
TEST(SimulationStepLoop, AllocatesNothingAfterTheFirstStep) {
    const std::filesystem::path dir = scratch::dir();
    write_replay_log(dir / "replay.log", 20000);
    for (const bool check_bounds : {false, true}) {
        SCOPED_TRACE(check_bounds ? "bounds checked" : "unchecked");
        tarn_can_reset_all();
        while (const ATOM a = GlobalFindAtomA("LegacyCAN_USB_Client")) GlobalDeleteAtom(a);

        tarn::sim::Simulation sim(tarn::sim::parse_model(model_text, (dir / "alloc.toml").string()),
                                  harness::bin_dir());
        std::unique_ptr<std::FILE, FileCloser> trace(std::tmpfile());
        ASSERT_TRUE(trace);
        tarn::buslog::BusLogWriter bus_log(dir / "bus.log", tarn::buslog::Format::candump);
        const std::int64_t steps = sim.model().steps;
        Window window(steps - 1);
        tarn::sim::RunOptions options;
        options.trace = fileno(trace.get());
        options.bus_log = &bus_log;
        options.observers = {&window};
        options.check_bounds = check_bounds;
        const tarn::sim::RunResult result = sim.run(options);
        ASSERT_EQ(result.steps_run, steps);
        bus_log.close();

        EXPECT_EQ(window.end.news - window.first.news, 0u);
        EXPECT_EQ(window.end.mallocs - window.first.mallocs, 0u);

        // The steps went where they should have: frames read, refused and
        // lost at a full queue, and the atom dropped.
        const auto fetched = column(trace.get(), "fetch82:0");
        ASSERT_EQ(fetched.size(), static_cast<std::size_t>(steps));
        // From step 1 on the replayed frame and the sent one wait for the fetch.
        EXPECT_EQ(std::count(fetched.begin() + 1, fetched.end(), static_cast<double>(CAN_RX_PENDING)), steps - 1);
        EXPECT_EQ(column(trace.get(), "send_refused:0").back(), static_cast<double>(CAN_BAD_ID));
        EXPECT_TRUE(any_with_bits(column(trace.get(), "probe83:0"), CAN_OVERRUN | CAN_RX_PENDING));
        EXPECT_EQ(tarn_atom_references("LegacyCAN_USB_Client"), 0u);
        // Every step's sent frame and replayed frame crossed the bus into the log.
        const std::string log = files::read(dir / "bus.log");
        const auto lines = std::count(log.begin(), log.end(), '\n');
        EXPECT_EQ(lines, 2 * steps);

        // The summary, counted at every step too.
        const tarn::sim::RunSummary& s = result.summary;
        EXPECT_EQ(s.steps, steps);
        ASSERT_EQ(s.blocks.size(), 9u);  // the adapter blocks, in file order
        EXPECT_EQ(s.blocks[0].name, "open81");
        const auto& refused = s.blocks[5];
        EXPECT_EQ(refused.name, "send_refused");
        ASSERT_EQ(refused.words.size(), 1u);
        EXPECT_EQ(refused.words[0].word, CAN_BAD_ID);
        EXPECT_EQ(refused.words[0].steps, steps);
        const auto channel = [&](std::int32_t handle) {
            for (const auto& c : s.channels)
                if (c.channel == handle) return c;
            return tarn::sim::ChannelSummary{};
        };
        const auto all = static_cast<std::uint64_t>(steps);
        EXPECT_EQ(channel(81).sent, all);
        EXPECT_EQ(channel(81).refused, all);
        EXPECT_EQ(channel(81).bitrate_kbit, 500);
        EXPECT_EQ(channel(82).received, 2 * all);
        EXPECT_EQ(channel(82).lost, 0u);
        EXPECT_EQ(channel(83).received, static_cast<std::uint64_t>(CAN_RX_QUEUE_DEPTH));
        EXPECT_GT(*channel(83).lost, 0u);
        EXPECT_EQ(channel(84).sent, all) << "the replay's frames, sent as 84";
        EXPECT_TRUE(s.channels_note.empty()) << s.channels_note;
    }
}

// The same model under scripted faults of every kind, several at once: the
// faults' bookkeeping and error frames allocate nothing either.
TEST(SimulationStepLoop, AllocatesNothingUnderFaults) {
    tarn_can_reset_all();
    while (const ATOM a = GlobalFindAtomA("LegacyCAN_USB_Client")) GlobalDeleteAtom(a);
    const std::filesystem::path dir = scratch::dir();
    write_replay_log(dir / "replay.log", 20000);
    const std::string faults = R"(
[[fault]]
channel = 81
kind = "bus_off"
from = 1
until = 2
[[fault]]
channel = 81
kind = "no_ack"
from = 1.5
until = 3
[[fault]]
channel = 84
kind = "drop"
from = 0
rate = 0.5
[[fault]]
channel = 81
kind = "drop"
from = 4
nth = 3
[[fault]]
channel = 85
kind = "error_frames"
from = 0.5
until = 5
[[fault]]
channel = 82
kind = "warning"
from = 0
[[fault]]
channel = 83
kind = "error_passive"
from = 2
until = 300
)";
    tarn::sim::Simulation sim(tarn::sim::parse_model(std::string(model_text) + faults, (dir / "alloc.toml").string()),
                              harness::bin_dir());
    std::unique_ptr<std::FILE, FileCloser> trace(std::tmpfile());
    ASSERT_TRUE(trace);
    tarn::buslog::BusLogWriter bus_log(dir / "bus.log", tarn::buslog::Format::candump);
    const std::int64_t steps = sim.model().steps;
    Window window(steps - 1);
    tarn::sim::RunOptions options;
    options.trace = fileno(trace.get());
    options.bus_log = &bus_log;
    options.observers = {&window};
    ASSERT_EQ(sim.run(options).steps_run, steps);
    bus_log.close();

    EXPECT_EQ(window.end.news - window.first.news, 0u);
    EXPECT_EQ(window.end.mallocs - window.first.mallocs, 0u);
    EXPECT_TRUE(any_with_bits(column(trace.get(), "send:0"), CAN_BUS_OFF));
    EXPECT_TRUE(any_with_bits(column(trace.get(), "send:0"), CAN_TX_NO_ACK));
    EXPECT_TRUE(any_with_bits(column(trace.get(), "probe83:0"), CAN_BUS_PASSIVE));
    const std::string log = files::read(dir / "bus.log");
    EXPECT_NE(log.find(" ch85 20000080#0000000000000000\n"), std::string::npos) << "error frames in the log";
}

}  // namespace
