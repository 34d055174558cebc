/*
 * Finds the extra functions of an adapter library at run time and keeps them as typed pointers in
 * a BusExtras object. A lookup starts from a library already in the process, or from one opened
 * here when load is asked and none is there; both ways end in bind, which takes the symbols one by
 * one and refuses the library when one is missing. The object owns the library handle: moving
 * passes it on, and destruction closes it. Failures come back as an empty optional with a sentence
 * in why.
 */
#include "tarn/bus_extras.h"

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/can_adapter.h"
#include "tarn/system.h"

namespace tarn::buslog {

// Symbols are cast from bare addresses, so a callback of another shape would go unnoticed at the
// call; this stops the build instead.
static_assert(std::is_same_v<BusExtras::Observer, TarnCanObserver>);
// The library fills a ChannelStats through a pointer to its own struct, so the size and the ends
// of the counter block must agree.
static_assert(sizeof(BusExtras::ChannelStats) == sizeof(TarnCanChannelStats) &&
              offsetof(BusExtras::ChannelStats, sent) == offsetof(TarnCanChannelStats, sent) &&
              offsetof(BusExtras::ChannelStats, lost) == offsetof(TarnCanChannelStats, lost));

namespace {

#if defined(_WIN32)
constexpr const char* library_name = "CanAdapter.dll";

// As a deliverable's import is found: the file beside it, else the default
// search (the program's directory and the system's).
void* open_for(const std::filesystem::path& block_dir, std::string& tried) {
    os::System& system = os::current();
    const auto beside = std::filesystem::absolute(block_dir) / library_name;
    std::error_code ignored;
    tried = beside.string() + " or the default search";
    std::string error;
    // The error code keeps a path that cannot be examined from throwing; it then counts as absent.
    // A file that is there settles the matter, whatever loading it gives.
    if (std::filesystem::is_regular_file(beside, ignored)) return system.load_library(beside, error);
    return system.search_library(library_name, error);
}
#else
constexpr const char* library_name = "libCanAdapter.so";

// As a deliverable's import is found: LD_LIBRARY_PATH first when it is set
// and not empty (an empty entry in it is the working directory), then its
// RUNPATH $ORIGIN, the block directory.
void* open_for(const std::filesystem::path& block_dir, std::string& tried) {
    os::System& system = os::current();
    std::vector<std::filesystem::path> dirs;
    if (const auto path = system.environment("LD_LIBRARY_PATH"); path && !path->empty()) {
        // Cuts the list at each colon, so "a::b" gives a, the working directory and b, and a
        // trailing colon gives the working directory last.
        std::string_view rest = *path;
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            dirs.emplace_back(dir.empty() ? std::string_view(".") : dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    dirs.push_back(block_dir);
    // The block directory is always in the list, so a second entry means the variable gave some.
    tried = block_dir.string() + (dirs.size() > 1 ? " or on LD_LIBRARY_PATH" : "");
    // The first directory holding the file decides, and later ones are not tried even if it does
    // not load.
    for (const auto& dir : dirs) {
        const auto file = std::filesystem::absolute(dir) / library_name;
        std::error_code ignored;
        std::string error;
        if (std::filesystem::is_regular_file(file, ignored)) return system.load_library(file, error);
    }
    return nullptr;
}
#endif

// A null handle belongs to an object that was moved from or never bound.
void close_loaded(void* handle) {
    if (handle != nullptr) os::current().close_library(handle);
}

}  // namespace

std::optional<BusExtras> BusExtras::find(std::string& why, std::string_view purpose) {
    void* handle = os::current().loaded_library(library_name);
    if (handle == nullptr) {
        why = std::string("no adapter library (") + library_name + ") is loaded: " + std::string(purpose) +
              " need tarn's stand-in adapter library";
        return std::nullopt;
    }
    return bind(handle, why, purpose);
}

std::optional<BusExtras> BusExtras::load(const std::filesystem::path& block_dir, std::string& why,
                                         std::string_view purpose) {
    // A library already loaded wins over block_dir, so the extras act on the one in use and not on
    // a second copy.
    if (void* handle = os::current().loaded_library(library_name)) return bind(handle, why, purpose);
    std::string tried;
    void* handle = open_for(block_dir, tried);
    if (handle == nullptr) {
        why = std::string("no adapter library ") + library_name + " is loaded or found in " + tried;
        return std::nullopt;
    }
    return bind(handle, why, purpose);
}

std::optional<BusExtras> BusExtras::bind(void* handle, std::string& why, std::string_view purpose) {
    os::System& system = os::current();
    BusExtras extras;
    // Ownership comes before the first lookup, so every return below closes the handle or passes
    // it on.
    extras.handle_ = handle;
    const char* missing = nullptr;
    auto bind = [&](auto& slot, const char* name) {
        // The slot's declared type supplies the signature, so the member's type in the header must
        // match the function exported under that name.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(system.symbol(handle, name).address);
        // Only the first missing name is kept for the message; the remaining lookups still run.
        if (slot == nullptr && missing == nullptr) missing = name;
    };
    bind(extras.set_time_, "tarn_can_set_time");
    bind(extras.observe_, "tarn_can_observe");
    bind(extras.inject_, "tarn_can_inject");
    bind(extras.stats_, "tarn_can_channel_stats");
    bind(extras.inject_error_, "tarn_can_inject_error");
    bind(extras.set_faults_, "tarn_can_set_faults");
    bind(extras.fault_effects_, "tarn_can_fault_effects");
    if (missing != nullptr) {
        std::string file = system.library_file(handle);
        if (file.empty()) file = library_name;
        why = "the adapter library " + file + " lacks " + missing + ": " + std::string(purpose) +
              " need tarn's stand-in adapter library";
        return std::nullopt;  // the destructor lets go of the handle
    }
    return extras;
}

// The source keeps its function pointers but no handle, so it must not be called afterwards, only
// assigned to or destroyed.
BusExtras::BusExtras(BusExtras&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      set_time_(other.set_time_),
      observe_(other.observe_),
      inject_(other.inject_),
      stats_(other.stats_),
      inject_error_(other.inject_error_),
      set_faults_(other.set_faults_),
      fault_effects_(other.fault_effects_) {}

BusExtras& BusExtras::operator=(BusExtras&& other) noexcept {
    // Without this test a self-move would close the handle and then keep it.
    if (this != &other) {
        close_loaded(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        set_time_ = other.set_time_;
        observe_ = other.observe_;
        inject_ = other.inject_;
        stats_ = other.stats_;
        inject_error_ = other.inject_error_;
        set_faults_ = other.set_faults_;
        fault_effects_ = other.fault_effects_;
    }
    return *this;
}

BusExtras::~BusExtras() { close_loaded(handle_); }

}  // namespace tarn::buslog
