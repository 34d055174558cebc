// The block skeleton: what every block shares. A block supplies its port plan
// and its step; the skeleton turns them into the four host methods
// (block_methods.h) and offers the signal access and conversions a step uses.
#pragma once

#include <cstdint>
#include <span>

#include "tarn/binding.h"
#include "tarn/conversions.h"
#include "tarn/host.h"
#include "tarn/step_time.h"

namespace tarn {

struct InputPort {
    int_T width;
    bool direct_feedthrough;
};

// A block's port counts, widths and feedthrough declarations: the one thing in
// which the blocks' mdlInitializeSizes differ.
struct PortPlan {
    std::span<const InputPort> inputs;
    std::span<const int_T> outputs;
};

inline constexpr double sample_period = step_seconds;
inline constexpr double sample_offset = 0.0;
// The options word: the host's option bits 1, 19 and 29 (bit 0 the least
// significant) and no other. What each asks of the host is the host's to
// define; the blocks only declare them.
inline constexpr uint_T options_word = (1u << 1) | (1u << 19) | (1u << 29);
static_assert(options_word == 0x20080002u);

// The sizes pattern. Each early return stands where a refusal must stop all
// later declarations.
inline void declare_sizes(SimStruct* S, const PortPlan& plan) {
    ssSetNumSFcnParams(S, 0);
    if (ssGetSFcnParamsCount(S) != 0) return;

    if (!ssSetNumInputPorts(S, static_cast<int_T>(plan.inputs.size()))) return;
    for (std::size_t p = 0; p < plan.inputs.size(); ++p) ssSetInputPortWidth(S, static_cast<int_T>(p), plan.inputs[p].width);
    for (std::size_t p = 0; p < plan.inputs.size(); ++p)
        if (plan.inputs[p].direct_feedthrough) ssSetInputPortDirectFeedThrough(S, static_cast<int_T>(p), 1);

    if (!ssSetNumOutputPorts(S, static_cast<int_T>(plan.outputs.size()))) return;
    for (std::size_t p = 0; p < plan.outputs.size(); ++p) ssSetOutputPortWidth(S, static_cast<int_T>(p), plan.outputs[p]);

    ssSetNumSampleTimes(S, 1);
    ssSetOptions(S, options_word);
}

// The common sample-time method: one discrete sample time, 0.02 s, offset 0.
inline void declare_sample_time(SimStruct* S) {
    ssSetSampleTime(S, 0, sample_period);
    ssSetOffsetTime(S, 0, sample_offset);
    ssSetModelReferenceSampleTimeDefaultInheritance(S);
}

// Element e of input port p, read through port p's own element pointers.
inline double input(SimStruct* S, int_T port, int_T element = 0) {
    return *ssGetInputPortRealSignalPtrs(S, port)[element];
}

// Element e of output port p, written in place in port p's buffer.
inline void output(SimStruct* S, int_T port, int_T element, double value) {
    ssGetOutputPortRealSignal(S, port)[element] = value;
}

// Output 0 of every block: the status word by the status rule, at every step.
inline void write_status(SimStruct* S, CanStatus status) { output(S, 0, 0, status_rule(status)); }

}  // namespace tarn
