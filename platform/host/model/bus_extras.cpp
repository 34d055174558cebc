#include "bus_extras.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/system.h"
#include "tarn_sim/runtime.h"

namespace tarn::buslog {

namespace {

// One function pointer of BusExtras::Functions and the name the library
// exports it by.
template <typename Function>
struct Slot {
    Function BusExtras::Functions::*member;
    const char* name;
};
template <typename Function>
Slot(Function BusExtras::Functions::*, const char*) -> Slot<Function>;

// The binding table: every extra a host calls, found by name.
constexpr std::tuple binding_table{
    Slot{&BusExtras::Functions::set_time, "tarn_can_set_time"},
    Slot{&BusExtras::Functions::observe, "tarn_can_observe"},
    Slot{&BusExtras::Functions::inject, "tarn_can_inject"},
    Slot{&BusExtras::Functions::inject_error, "tarn_can_inject_error"},
    Slot{&BusExtras::Functions::channel_stats, "tarn_can_channel_stats"},
    Slot{&BusExtras::Functions::set_faults, "tarn_can_set_faults"},
    Slot{&BusExtras::Functions::fault_effects, "tarn_can_fault_effects"},
};
static_assert(std::tuple_size_v<decltype(binding_table)> * sizeof(void (*)()) == sizeof(BusExtras::Functions),
              "the binding table binds every function of BusExtras::Functions");

// What a library without the extras cannot do for each purpose a host names,
// and what to do instead.
struct Loss {
    std::string_view purpose;
    std::string_view cannot;
    std::string_view instead;
};
constexpr Loss losses[] = {
    {"bus traces and replay", "log the bus or replay a trace",
     "record the bus with candump -L, or play a trace into it with canplayer"},
    {"a model's faults", "script bus faults", "run the model over tarn's stand-in library to try them"},
};

// A library held by a reference of its own, and the file it was loaded from.
struct Held {
    sim::DynamicLibrary library;
    std::string file;
};

std::optional<Held> open(const std::filesystem::path& file) {
    try {
        return Held{sim::DynamicLibrary(file), std::filesystem::absolute(file).string()};
    } catch (const sim::Error&) {
        return std::nullopt;
    }
}

// The library of a handle, held by its file; the handle is given back.
std::optional<Held> hold(os::Library handle) {
    if (handle == nullptr) return std::nullopt;
    os::System& system = os::current();
    const std::string file = system.library_file(handle);
    std::optional<Held> held;
    if (!file.empty()) held = open(file);
    system.close_library(handle);
    return held;
}

#if defined(_WIN32)
constexpr const char* library_name = adapter_library_name;

// As a deliverable's import is found: the file beside it, else the default
// search (the program's directory and the system's).
std::optional<Held> open_for(const std::filesystem::path& block_dir, std::string& tried) {
    const auto beside = std::filesystem::absolute(block_dir) / library_name;
    std::error_code ignored;
    tried = beside.string() + " or the default search";
    if (std::filesystem::is_regular_file(beside, ignored)) return open(beside);
    std::string error;
    return hold(os::current().search_library(library_name, error));
}
#else
constexpr const char* library_name = adapter_library_name;

// As a deliverable's import is found: LD_LIBRARY_PATH first when it is set
// and not empty (an empty entry in it is the working directory), then its
// RUNPATH $ORIGIN, the block directory.
std::optional<Held> open_for(const std::filesystem::path& block_dir, std::string& tried) {
    std::vector<std::filesystem::path> dirs;
    if (const auto path = os::current().environment("LD_LIBRARY_PATH"); path && !path->empty()) {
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
    tried = block_dir.string() + (dirs.size() > 1 ? " or on LD_LIBRARY_PATH" : "");
    for (const auto& dir : dirs) {
        const auto file = std::filesystem::absolute(dir) / library_name;
        std::error_code ignored;
        if (std::filesystem::is_regular_file(file, ignored)) return open(file);
    }
    return std::nullopt;
}
#endif

}  // namespace

std::optional<BusExtras> BusExtras::find(std::string& why, std::string_view purpose) {
    std::optional<Held> held = hold(os::current().loaded_library(library_name));
    if (!held) {
        why = std::string("no adapter library (") + library_name + ") is loaded: " + std::string(purpose) +
              " need tarn's stand-in adapter library";
        return std::nullopt;
    }
    return bind(std::move(held->library), held->file, why, purpose);
}

std::optional<BusExtras> BusExtras::load(const std::filesystem::path& block_dir, std::string& why,
                                         std::string_view purpose) {
    std::optional<Held> held = hold(os::current().loaded_library(library_name));
    std::string tried;
    if (!held) held = open_for(block_dir, tried);
    if (!held) {
        why = std::string("no adapter library ") + library_name + " is loaded or found in " + tried;
        return std::nullopt;
    }
    return bind(std::move(held->library), held->file, why, purpose);
}

std::optional<BusExtras> BusExtras::bind(sim::DynamicLibrary library, const std::string& file, std::string& why,
                                         std::string_view purpose) {
    Functions functions{};
    const char* missing = nullptr;
    std::apply(
        [&](const auto&... slot) {
            const auto find = [&](const auto& s) {
                auto& pointer = functions.*s.member;
                pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(library.symbol(s.name).address);
                if (pointer == nullptr && missing == nullptr) missing = s.name;
            };
            (find(slot), ...);
        },
        binding_table);
    if (missing == nullptr) return BusExtras(std::move(library), functions);

    why = "the adapter library " + file + " is not tarn's stand-in (it lacks " + missing + "): ";
    for (const Loss& loss : losses)
        if (loss.purpose == purpose) {
            why += "this library cannot " + std::string(loss.cannot) + "; " + std::string(loss.instead);
            return std::nullopt;
        }
    why += std::string(purpose) + " need tarn's stand-in adapter library";
    return std::nullopt;
}

}  // namespace tarn::buslog
