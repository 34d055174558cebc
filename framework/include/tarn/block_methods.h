// The four host methods of a block, made from the block's port plan and step.
// Included at the end of a block source, after it has defined
// S_FUNCTION_NAME, block::plan and block::step.
//
// The step frame: block::step reads its inputs, converts them, makes its one
// library call, writes the status word with tarn::write_status and then does
// any work of its own after the call. Nothing else runs in mdlOutputs.
#pragma once

#ifndef S_FUNCTION_NAME
#error "define S_FUNCTION_NAME before including block_methods.h"
#endif

static void mdlInitializeSizes(SimStruct* S) { tarn::declare_sizes(S, block::plan); }

static void mdlInitializeSampleTimes(SimStruct* S) { tarn::declare_sample_time(S); }

static void mdlOutputs(SimStruct* S, int_T /*tid*/) { block::step(S); }

// Releases nothing and closes no channel.
static void mdlTerminate(SimStruct* /*S*/) {}

#if defined(MATLAB_MEX_FILE)
#include "simulink.c"
#else
#define TARN_SIM_STRINGIFY_(name) #name
#define TARN_SIM_STRINGIFY(name) TARN_SIM_STRINGIFY_(name)
extern "C" const tarn_sim_block_methods tarn_sim_block = {
    TARN_SIM_STRINGIFY(S_FUNCTION_NAME), mdlInitializeSizes, mdlInitializeSampleTimes, mdlOutputs, mdlTerminate};
#endif
