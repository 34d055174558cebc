// Stands in for the real host's interface source, which a block source
// includes at its end when built with mex: registers the block's methods
// for tarn's interface source (platform/host/interface.cpp), which the tests'
// mex links in as the real mex links the host's own entry points.
#define TARN_SIM_STRINGIFY_(name) #name
#define TARN_SIM_STRINGIFY(name) TARN_SIM_STRINGIFY_(name)
extern "C" const tarn_sim_block_methods tarn_sim_block = {
    TARN_SIM_STRINGIFY(S_FUNCTION_NAME), mdlInitializeSizes, mdlInitializeSampleTimes, mdlOutputs, mdlTerminate};
