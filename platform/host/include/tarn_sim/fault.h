// The block call in progress, as the handler that ends a run on a block's
// fault reads it (tarn_sim/model.h, catch_block_faults): set around every
// call into a deliverable, read only on the thread that makes the calls,
// from a signal handler. One store as a call starts and one as it ends: the
// step loop names its mdlOutputs call by the call itself, which the handler
// finds among the run's calls; every other call names its block and method.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarn::sim {

struct OutputsCall;

namespace fault {

struct Scene {
    std::atomic<const OutputsCall*> outputs{nullptr};  // the step loop's mdlOutputs call in progress
    std::atomic<const char*> block{nullptr};            // or another call's block, as a fault's line names it
    std::atomic<const char*> method{nullptr};           // and its method
    std::atomic<std::int64_t> step{-1};                 // the step in progress; -1 outside the steps
};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

extern Scene scene;

inline void calling(const OutputsCall* call) noexcept { scene.outputs.store(call, std::memory_order_relaxed); }
inline void stepping(std::int64_t k) noexcept { scene.step.store(k, std::memory_order_relaxed); }

}  // namespace fault
}  // namespace tarn::sim
