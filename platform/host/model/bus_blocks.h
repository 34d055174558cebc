// The host's side of the stand-in adapter library's extras: the bus time of
// each step, the bus log, and the replay block.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus_extras.h"
#include "tarn/step_time.h"
#include "tarn_sim/builtin.h"
#include "tarn_sim/model.h"
#include "tarn_sim/summary.h"

namespace tarn::buslog {
class BusLogWriter;
}

namespace tarn::sim {

// replay: plays a candump log or ASC trace into the bus as if `channel` had
// sent it, ahead of the blocks of each step k the frames due in
// (step_time(k - 1), step_time(k)]. A frame is due at its file time less
// `start` (seconds; by default the first frame's time). Frames due at step 0
// are played at step 1, since no channel is open before the first blocks run.
inline constexpr std::array<std::string_view, 3> replay_keys{"file", "channel", "start"};
std::unique_ptr<BuiltinBlock> make_replay(const Parameters& parameters);

// The extras of the adapter library the deliverables loaded (or, without an
// adapter block, the one a deliverable in block_dir would bind), for a
// model's faults; throws ModelError at the first fault's line when the
// library lacks them (a vendor's library), so no run goes on fault-free
// unnoticed. Nothing to find for a model without faults.
void check_fault_extras(const Model& model, const std::filesystem::path& block_dir);

// One run's use of the extras. Found once, in the adapter library the
// deliverables loaded; a run that needs them (a bus log, a block on the bus,
// faults) without an adapter block loads the library a deliverable in
// block_dir would bind. When a bus log or a block on the bus needs them and
// the library lacks them or none is found, says so once among the warnings
// and the run goes on without. The model's faults go to the library before
// the first step (check_fault_extras has made sure it takes them). Removes
// its observer and the faults when it goes.
class BusHooks {
public:
    BusHooks(buslog::BusLogWriter* log, std::vector<BuiltinBlock*> on_bus, const std::filesystem::path& block_dir,
             const std::vector<Fault>& faults, std::vector<std::string>& warnings);
    ~BusHooks();

    // A note for each fault, saying what it did, or that it never took
    // effect as it starts after the run's last step (of steps_run):
    // "<file>:<line>: note: <fault>: <what it did>", one line each.
    void note_faults(const Model& model, std::int64_t steps_run, std::vector<std::string>& notes) const;
    BusHooks(const BusHooks&) = delete;
    BusHooks& operator=(const BusHooks&) = delete;

    // Ahead of the blocks of step k: the step's time to the library, then the
    // blocks on the bus.
    void before_step(std::int64_t k) {
        if (extras_) extras_->set_time(step_time_us(k));
        for (BuiltinBlock* b : on_bus_) b->before_blocks(k, extras_ ? &*extras_ : nullptr);
    }
    // The library's call that takes the step's time in microseconds, for a
    // run without blocks on the bus; null without the extras.
    using Clock = decltype(buslog::BusExtras::Functions::set_time);
    Clock clock() const { return extras_ ? extras_->set_time_function() : nullptr; }
    bool blocks_on_bus() const { return !on_bus_.empty(); }

    // What each channel did in this run, counted by the library from the
    // hooks' making on; without the extras, the note says why not, unless
    // the model has no adapter block and nothing on the bus.
    void summarise(RunSummary& summary, bool adapter_blocks) const;

private:
    std::optional<buslog::BusExtras> extras_;
    std::string why_;  // why the extras are missing
    bool needed_ = false;  // a bus log or a block on the bus
    std::array<buslog::BusExtras::ChannelStats, CAN_CHANNELS> at_start_{};
    std::vector<BuiltinBlock*> on_bus_;
    bool observing_ = false;
    std::size_t faults_ = 0;  // scheduled in the library
};

}  // namespace tarn::sim
