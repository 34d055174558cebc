// The host's binding to the stand-in adapter library's extras (set the bus
// time, observe and inject frames and error frames, count what crossed the
// bus, script faults; their contract is tarn/can_adapter.h), found at run time
// in the adapter library the deliverables have loaded. A vendor's library
// lacks them, and a host then runs without tracing and replay, and refuses a
// model's faults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarn/can_adapter.h"
#include "tarn_sim/dynamic_library.h"

namespace tarn::buslog {

// The adapter library's file name, as the deliverables import it.
#if defined(_WIN32)
inline constexpr const char* adapter_library_name = "CanAdapter.dll";
#else
inline constexpr const char* adapter_library_name = "libCanAdapter.so";
#endif

class BusExtras {
public:
    using Observer = TarnCanObserver;
    // What a channel did since the library was loaded.
    using ChannelStats = TarnCanChannelStats;

    // The extras of the adapter library already loaded in this process
    // (libCanAdapter.so, CanAdapter.dll); loads nothing. When it is not loaded
    // or lacks an extra, nullopt and why says so in one sentence: what needs
    // them (purpose), and for a library that lacks them what it cannot do and
    // what to do instead.
    static std::optional<BusExtras> find(std::string& why, std::string_view purpose = "bus traces and replay");
    // The same, but when no adapter library is loaded yet (a model on the bus
    // without an adapter block), first loads the one a deliverable in
    // block_dir would bind: outside Windows the first libCanAdapter.so on
    // LD_LIBRARY_PATH, else the one in block_dir; on Windows the
    // CanAdapter.dll in block_dir, else the one the default search finds.
    static std::optional<BusExtras> load(const std::filesystem::path& block_dir, std::string& why,
                                         std::string_view purpose = "bus traces and replay");

    void set_time(std::uint64_t microseconds) const { functions_.set_time(microseconds); }
    // The library's set_time itself, for a loop that calls it at every step.
    decltype(&tarn_can_set_time) set_time_function() const { return functions_.set_time; }
    void observe(Observer observer, void* context) const { functions_.observe(observer, context); }
    CanStatus inject(std::int32_t channel, const CanMessage& frame) const { return functions_.inject(channel, &frame); }
    CanStatus inject_error(std::int32_t channel, const CanMessage& error) const {
        return functions_.inject_error(channel, &error);
    }
    // A frame as a trace holds it: an error frame (a status record) or a frame.
    CanStatus play(std::int32_t channel, const CanMessage& frame) const {
        return frame.type == CAN_TYPE_STATUS ? inject_error(channel, frame) : inject(channel, frame);
    }
    CanStatus set_faults(std::span<const TarnCanFault> faults) const {
        return functions_.set_faults(faults.data(), static_cast<std::int32_t>(faults.size()));
    }
    CanStatus fault_effects(std::span<TarnCanFaultEffect> effects) const {
        return functions_.fault_effects(effects.data(), static_cast<std::int32_t>(effects.size()));
    }
    CanStatus channel_stats(std::int32_t channel, ChannelStats& stats) const {
        return functions_.channel_stats(channel, &stats);
    }

    // The extras a host calls, each of the type the library declares it with;
    // bus_extras.cpp's binding table finds every one by name.
    struct Functions {
        decltype(&tarn_can_set_time) set_time;
        decltype(&tarn_can_observe) observe;
        decltype(&tarn_can_inject) inject;
        decltype(&tarn_can_inject_error) inject_error;
        decltype(&tarn_can_channel_stats) channel_stats;
        decltype(&tarn_can_set_faults) set_faults;
        decltype(&tarn_can_fault_effects) fault_effects;
    };

private:
    BusExtras(sim::DynamicLibrary library, const Functions& functions)
        : library_(std::move(library)), functions_(functions) {}
    static std::optional<BusExtras> bind(sim::DynamicLibrary library, const std::string& file, std::string& why,
                                         std::string_view purpose);

    sim::DynamicLibrary library_;  // keeps the library loaded while the extras are in use
    Functions functions_;
};

}  // namespace tarn::buslog
