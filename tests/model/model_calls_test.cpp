// Models stepped by the stand-in host's model library in process, against the
// recording adapter library: which library calls a model's blocks make at each
// step, with which arguments and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_adapter.h"
#include "tarn_sim/model.h"

namespace {

namespace sim = tarn::sim;

struct Call {
    int ordinal;
    std::vector<std::int32_t> arguments;  // the channel first
    bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os) {
    *os << "op " << c.ordinal << " (";
    for (std::size_t i = 0; i < c.arguments.size(); ++i) *os << (i ? ", " : "") << c.arguments[i];
    *os << ")";
}

// The recorded calls, with the arguments each operation takes besides the
// channel: three for the filter, the identifier for a write, none otherwise.
std::vector<Call> calls() {
    std::vector<Call> out;
    for (const auto& r : recording::calls()) {
        Call c{r.ordinal, {r.channel}};
        if (r.ordinal == 7) c.arguments.insert(c.arguments.end(), r.args, r.args + 3);
        if (r.ordinal == 6) c.arguments.push_back(static_cast<std::int32_t>(r.message.id));
        out.push_back(c);
    }
    return out;
}

void run(sim::Model model) {
    recording_reset();
    sim::Simulation simulation(std::move(model), TARN_TEST_BIN_DIR);
    simulation.run({});
}

TEST(ModelCalls, AcceptReadsFilterArgumentsComputedAfterItAsThePreviousStepLeftThem) {
    // "early" comes before the three signals in the file; none of its filter
    // ports is direct feedthrough, so nothing moves the signals before it and
    // it reads what they wrote at the previous step: the host's 0 at the
    // first. "late" comes after them and reads the same step's values.
    const std::string text = R"(
steps = 4

[[block]]
name = "ch"
type = "constant"
value = 81

[[block]]
name = "early"
type = "tarn_accept"
inputs = ["ch", "from", "to", "mode"]

[[block]]
name = "from"
type = "counter"
start = 10
increment = 1

[[block]]
name = "to"
type = "counter"
start = 100.5
increment = 10

[[block]]
name = "mode"
type = "sequence"
values = [7, -1, 2]

[[block]]
name = "late"
type = "tarn_accept"
inputs = ["ch", "from", "to", "mode"]
)";
    run(sim::parse_model(text, "accept_order.toml"));
    const std::vector<Call> expected = {
        {7, {81, 0, 0, 0}},     {7, {81, 10, 100, 7}},  // step 0
        {7, {81, 10, 100, 7}},  {7, {81, 11, 110, -1}},  // step 1
        {7, {81, 11, 110, -1}}, {7, {81, 12, 120, 2}},   // step 2
        {7, {81, 12, 120, 2}},  {7, {81, 13, 130, 2}},   // step 3
    };
    EXPECT_EQ(calls(), expected);
}

TEST(ModelCalls, AllSixBlocksCallTheLibraryOnceEachPerStepInTheSortedOrder) {
    run(sim::load_model(std::string(TARN_TEST_EXAMPLES_DIR) + "/all_blocks.toml"));
    const std::vector<Call> step = {
        {1, {81}}, {1, {82}}, {7, {82, 0x100, 0x1FF, 0}}, {6, {81, 0x123}}, {6, {81, 0x321}},
        {4, {82}}, {5, {82}}, {3, {82}},
    };
    std::vector<Call> expected;
    for (int k = 0; k < 5; ++k) expected.insert(expected.end(), step.begin(), step.end());
    EXPECT_EQ(calls(), expected);
}

}  // namespace
