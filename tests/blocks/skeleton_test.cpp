// The sizes pattern, sample-time and terminate methods of every deliverable,
// against the host runtime's record of each host operation in call order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "tarn/step_time.h"
#include "recording_adapter.h"

namespace {

using Calls = std::vector<std::string>;

// The vectors inputs and outputs hold one width per port, while feedthrough holds port indices,
// not flags. An empty feedthrough means the block must make no direct-feedthrough call. PrintTo
// makes gtest show the block's name for a parameter.
struct Plan {
    const char* block;
    std::vector<int> inputs;
    std::vector<int> feedthrough;
    std::vector<int> outputs;
    friend void PrintTo(const Plan& plan, std::ostream* os) { *os << plan.block; }
};

// Each row is turned into the exact host calls expected. For tarn_fetch that is one input of width
// 1 with feedthrough on port 0, and five outputs of which the last is 8 wide.
const Plan plans[] = {
    {"tarn_open", {1, 1, 1}, {0}, {1}},
    {"tarn_fetch", {1}, {0}, {1, 1, 1, 1, 8}},
    {"tarn_send", {1, 1, 1, 1, 8}, {0}, {1}},
    {"tarn_probe", {1}, {0}, {1}},
    {"tarn_accept", {1, 1, 1, 1}, {0}, {1}},
    {"tarn_clear", {1}, {}, {1}},
};

// The host calls a plan must make, up to and including what follows a count.
Calls head() { return {"ssSetNumSFcnParams(0)", "ssGetSFcnParamsCount() -> 0"}; }
// The order is part of the check: the count, then all widths, then the feedthrough ports. For
// tarn_clear this gives just the count and one width. The "-> 1" is the host accepting the count.
Calls input_calls(const Plan& p) {
    Calls c{"ssSetNumInputPorts(" + std::to_string(p.inputs.size()) + ") -> 1"};
    for (std::size_t i = 0; i < p.inputs.size(); ++i)
        c.push_back("ssSetInputPortWidth(" + std::to_string(i) + ", " + std::to_string(p.inputs[i]) + ")");
    for (int port : p.feedthrough) c.push_back("ssSetInputPortDirectFeedThrough(" + std::to_string(port) + ", 1)");
    return c;
}
Calls output_calls(const Plan& p) {
    Calls c{"ssSetNumOutputPorts(" + std::to_string(p.outputs.size()) + ") -> 1"};
    for (std::size_t i = 0; i < p.outputs.size(); ++i)
        c.push_back("ssSetOutputPortWidth(" + std::to_string(i) + ", " + std::to_string(p.outputs[i]) + ")");
    return c;
}
// The left list is taken by value and extended, so joining leaves constants such as tail
// unchanged.
Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Follows the output ports in a complete declaration; a block stopped by a refused count or a
// dialog parameter never gets this far.
const Calls tail = {"ssSetNumSampleTimes(1)", "ssSetOptions(0x20080002)"};
const Calls sample_times = {"ssSetSampleTime(0, 0.02)", "ssSetOffsetTime(0, 0)",
                            "ssSetModelReferenceSampleTimeDefaultInheritance()"};

// Settings that keep the host calls a block makes, to compare them.
tarn::sim::BlockSettings logging(tarn::sim::HostLimits limits = {}, int dialog_parameters = 0) {
    return {dialog_parameters, limits, true};
}

class EveryBlock : public ::testing::TestWithParam<Plan> {};

TEST_P(EveryBlock, DeclaresItsPortPlanSampleTimeAndOptions) {
    const Plan& p = GetParam();
    // Building the block already runs its declarations, so the log can be compared without a step.
    harness::Block b(p.block, logging());
    EXPECT_EQ(b.block->declarations().calls, head() + input_calls(p) + output_calls(p) + tail + sample_times);
    EXPECT_TRUE(b.block->declarations().complete());
}

// The block asks for 0 parameters and the host reports 1. On that mismatch it returns before
// declaring a port, and the declarations stay incomplete.
TEST_P(EveryBlock, DeclaresNothingMoreWhenGivenADialogParameter) {
    harness::Block b(GetParam().block, logging({}, 1));
    EXPECT_EQ(b.block->declarations().calls, (Calls{"ssSetNumSFcnParams(0)", "ssGetSFcnParamsCount() -> 1"}));
    EXPECT_FALSE(b.block->declarations().complete());
}

TEST_P(EveryBlock, StopsAtARefusedInputPortCount) {
    const Plan& p = GetParam();
    harness::Block b(p.block, logging({.max_input_ports = 0}));
    EXPECT_EQ(b.block->declarations().calls,
              head() + Calls{"ssSetNumInputPorts(" + std::to_string(p.inputs.size()) + ") -> 0"});
}

// Inputs are declared in full before the output count is tried, so their calls are still in the
// log.
TEST_P(EveryBlock, StopsAtARefusedOutputPortCount) {
    const Plan& p = GetParam();
    harness::Block b(p.block, logging({.max_output_ports = 0}));
    EXPECT_EQ(b.block->declarations().calls,
              head() + input_calls(p) +
                  Calls{"ssSetNumOutputPorts(" + std::to_string(p.outputs.size()) + ") -> 0"});
}

TEST_P(EveryBlock, TerminateDoesNothingVisible) {
    harness::Block b(GetParam().block, logging());
    const auto before = b.block->declarations().calls;
    // Cleared after construction, so the count below covers terminate alone.
    recording_reset();
    b.block->terminate();
    EXPECT_EQ(b.block->declarations().calls, before);
    EXPECT_EQ(recording_count(), 0u) << "no library call: the channel stays as the steps left it";
}

// A method the block does not have is answered with a host error, and
// nothing of the block runs.
std::string unknown_method_error;

TEST_P(EveryBlock, AnswersAnUnknownMethodWithAHostError) {
    // Only the error callback is filled in; the other operations stay null, so a deliverable that
    // went on to declare ports would have no host function to call.
    tarn_sim_host_ops ops{};
    ops.set_error_status = [](SimStruct*, const char* message) { unknown_method_error = message; };
    SimStruct record{};
    record.ops = &ops;
    record.block_name = GetParam().block;
    // The string is shared by all instances of this test, so the last block's message must go
    // first.
    unknown_method_error.clear();
    recording_reset();
    harness::deliverable(GetParam().block)->call(static_cast<tarn_sim_method>(5), &record);
    EXPECT_NE(unknown_method_error.find(GetParam().block), std::string::npos) << unknown_method_error;
    EXPECT_EQ(recording_count(), 0u);
}

// The block name becomes the suffix of the test name, and gtest needs those suffixes to be unique,
// so no block may appear twice in plans.
INSTANTIATE_TEST_SUITE_P(Deliverables, EveryBlock, ::testing::ValuesIn(plans),
                         [](const auto& test) { return std::string(test.param.block); });

TEST(SampleTime, StepsRunAtMultiplesOfThePeriod) {
    EXPECT_EQ(tarn::step_time(0), 0.0);
    EXPECT_EQ(tarn::step_time(1), 0.02);
    // Exact equality holds because both sides are the same single multiplication; a running sum of
    // 0.02 could round differently.
    EXPECT_EQ(tarn::step_time(99), 99 * 0.02);
    // The hundredth step is at 1.98 s, not at an accumulated sum of periods.
    EXPECT_NEAR(tarn::step_time(99), 1.98, 1e-15);
}

}  // namespace
