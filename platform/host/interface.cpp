// The stand-in interface source, compiled into every deliverable. It owns the
// deliverable's two exports and the block-name check; the block's methods
// come from the skeleton through tarn_sim_block.
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tarn_sim/record.h"

#if defined(_WIN32)
#define TARN_SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define TARN_SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

extern "C" const tarn_sim_block_methods tarn_sim_block;

TARN_SIM_EXPORT void mexfilerequiredapiversion(unsigned int* built_release, unsigned int* target_api_version) {
    *built_release = TARN_SIM_BUILT_RELEASE;
    *target_api_version = TARN_SIM_TARGET_API;
}

namespace {

// A call that is not tarn's host's: the real host has loaded a deliverable
// built for tarnsim. Without that host's libraries nothing can raise its
// error, so the call is said on standard error (and to a debugger on
// Windows, where a windowed host has no standard error) and runs nothing;
// the host finds no sizes declared and no outputs assigned.
void refuse_foreign_call() {
    char message[320];
    std::snprintf(message, sizeof message,
                  "%s: this deliverable is built for tarnsim, tarn's stand-in host, and runs in no other host; "
                  "build the blocks for it with real-host/tarn_build.m (see README.md: For users with the real host)\n",
                  tarn_sim_block.name);
    std::fputs(message, stderr);
    std::fflush(stderr);
#if defined(_WIN32)
    OutputDebugStringA(message);
#endif
}

}  // namespace

TARN_SIM_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // The call's shape is checked first, so that its first word is read only
    // from an argument tarn's host could have passed; then the magic word,
    // before any pointer in the call record is followed.
    if (nlhs != 0 || plhs != nullptr || nrhs != 1 || prhs == nullptr || prhs[0] == nullptr) {
        refuse_foreign_call();
        return;
    }
    const auto* call = reinterpret_cast<const tarn_sim_call*>(prhs[0]);
    std::uint32_t magic = 0;
    std::memcpy(&magic, call, sizeof magic);
    if (magic != TARN_SIM_CALL_MAGIC || call->record == nullptr) {
        refuse_foreign_call();
        return;
    }
    SimStruct* S = call->record;
    switch (call->method) {
        case TARN_SIM_INITIALIZE_SIZES:
            if (S->block_name == nullptr || std::strcmp(S->block_name, tarn_sim_block.name) != 0) {
                char message[256];
                std::snprintf(message, sizeof message,
                              "S-function name mismatch: loaded as '%s', but this deliverable is '%s'",
                              S->block_name != nullptr ? S->block_name : "", tarn_sim_block.name);
                ssSetErrorStatus(S, message);
                return;
            }
            S->outputs = tarn_sim_block.outputs;
            tarn_sim_block.initialize_sizes(S);
            return;
        case TARN_SIM_INITIALIZE_SAMPLE_TIMES:
            tarn_sim_block.initialize_sample_times(S);
            return;
        case TARN_SIM_OUTPUTS:
            tarn_sim_block.outputs(S, call->tid);
            return;
        case TARN_SIM_TERMINATE:
            tarn_sim_block.terminate(S);
            return;
        default: {
            char message[96];
            std::snprintf(message, sizeof message, "block '%s' has no method with code %d", tarn_sim_block.name,
                          static_cast<int>(call->method));
            ssSetErrorStatus(S, message);
        }
    }
}
