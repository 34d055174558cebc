// The stand-in adapter library's extras (set the bus time, observe and
// inject frames and error frames, script faults; contract in
// tarn/can_adapter.h), found at run time in the adapter library the
// deliverables have loaded. A vendor's library lacks them, and a host then
// runs without tracing and replay, and refuses a model's faults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarn/can.h"
#include "tarn/can_adapter.h"

namespace tarn::buslog {

class BusExtras {
public:
    // Same shape as the library's TarnCanObserver.
    using Observer = void (*)(void* context, std::int32_t channel, const CanMessage* frame, std::uint64_t time_us);

    // The extras of the adapter library already loaded in this process
    // (libCanAdapter.so, CanAdapter.dll); loads nothing. When it is not loaded
    // or lacks an extra, nullopt and why says so in one sentence, with what
    // needs them (purpose).
    static std::optional<BusExtras> find(std::string& why, std::string_view purpose = "bus traces and replay");
    // The same, but when no adapter library is loaded yet (a model on the bus
    // without an adapter block), first loads the one a deliverable in
    // block_dir would bind: outside Windows the first libCanAdapter.so on
    // LD_LIBRARY_PATH, else the one in block_dir; on Windows the
    // CanAdapter.dll in block_dir, else the one the default search finds.
    static std::optional<BusExtras> load(const std::filesystem::path& block_dir, std::string& why,
                                         std::string_view purpose = "bus traces and replay");

    BusExtras(BusExtras&& other) noexcept;
    BusExtras& operator=(BusExtras&& other) noexcept;
    BusExtras(const BusExtras&) = delete;
    BusExtras& operator=(const BusExtras&) = delete;
    ~BusExtras();

    void set_time(std::uint64_t microseconds) const { set_time_(microseconds); }
    void observe(Observer observer, void* context) const { observe_(observer, context); }
    CanStatus inject(std::int32_t channel, const CanMessage& frame) const { return inject_(channel, &frame); }
    CanStatus inject_error(std::int32_t channel, const CanMessage& error) const { return inject_error_(channel, &error); }
    // A frame as a trace holds it: an error frame (a status record) or a frame.
    CanStatus play(std::int32_t channel, const CanMessage& frame) const {
        return frame.type == CAN_TYPE_STATUS ? inject_error(channel, frame) : inject(channel, frame);
    }
    CanStatus set_faults(std::span<const TarnCanFault> faults) const {
        return set_faults_(faults.data(), static_cast<std::int32_t>(faults.size()));
    }
    CanStatus fault_effects(std::span<TarnCanFaultEffect> effects) const {
        return fault_effects_(effects.data(), static_cast<std::int32_t>(effects.size()));
    }

    // Same shape as the library's TarnCanChannelStats: what a channel did
    // since the library was loaded.
    struct ChannelStats {
        std::int32_t bitrate_kbit;  // 0 while the channel is not initialised
        std::int32_t id_mode;       // -1 while the channel is not initialised
        std::uint64_t sent, received, refused, lost;
    };
    CanStatus channel_stats(std::int32_t channel, ChannelStats& stats) const { return stats_(channel, &stats); }

private:
    BusExtras() = default;
    static std::optional<BusExtras> bind(void* handle, std::string& why, std::string_view purpose);
    void* handle_ = nullptr;  // keeps the library loaded while the extras are in use
    void (*set_time_)(std::uint64_t) = nullptr;
    void (*observe_)(Observer, void*) = nullptr;
    CanStatus (*inject_)(std::int32_t, const CanMessage*) = nullptr;
    CanStatus (*stats_)(std::int32_t, ChannelStats*) = nullptr;
    CanStatus (*inject_error_)(std::int32_t, const CanMessage*) = nullptr;
    CanStatus (*set_faults_)(const TarnCanFault*, std::int32_t) = nullptr;
    CanStatus (*fault_effects_)(TarnCanFaultEffect*, std::int32_t) = nullptr;
};

}  // namespace tarn::buslog
