#include "tarn/bus_extras.h"

#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

#include "tarn/can_adapter.h"

namespace tarn::buslog {

static_assert(std::is_same_v<BusExtras::Observer, TarnCanObserver>);

namespace {

#if defined(_WIN32)
constexpr const char* library_name = "CanAdapter.dll";

void* open_loaded() { return GetModuleHandleA(library_name); }  // no reference taken
void close_loaded(void*) {}
void* lookup(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
// As a deliverable's import is found: the file beside it, else the default
// search (the program's directory and the system's). The reference is kept
// for the rest of the process, as a deliverable's would be.
void* open_for(const std::filesystem::path& block_dir, std::string& tried) {
    const auto beside = std::filesystem::absolute(block_dir) / library_name;
    std::error_code ignored;
    tried = beside.string() + " or the default search";
    if (std::filesystem::is_regular_file(beside, ignored))
        return LoadLibraryExW(beside.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    return LoadLibraryExA(library_name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}
std::string path_of(void* handle) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(handle), path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : library_name;
}
#else
constexpr const char* library_name = "libCanAdapter.so";

void* open_loaded() { return dlopen(library_name, RTLD_NOW | RTLD_NOLOAD); }
void close_loaded(void* handle) {
    if (handle != nullptr) dlclose(handle);
}
void* lookup(void* handle, const char* name) { return dlsym(handle, name); }
// As a deliverable's import is found: LD_LIBRARY_PATH first when it is set
// and not empty (an empty entry in it is the working directory), then its
// RUNPATH $ORIGIN, the block directory.
void* open_for(const std::filesystem::path& block_dir, std::string& tried) {
    std::vector<std::filesystem::path> dirs;
    if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr && *path != '\0') {
        std::string_view rest = path;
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
        if (std::filesystem::is_regular_file(file, ignored)) return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return nullptr;
}
std::string path_of(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr && *map->l_name != 0)
        return map->l_name;
    return library_name;
}
#endif

}  // namespace

std::optional<BusExtras> BusExtras::find(std::string& why) {
    void* handle = open_loaded();
    if (handle == nullptr) {
        why = std::string("no adapter library (") + library_name + ") is loaded";
        return std::nullopt;
    }
    return bind(handle, why);
}

std::optional<BusExtras> BusExtras::load(const std::filesystem::path& block_dir, std::string& why) {
    if (void* handle = open_loaded()) return bind(handle, why);
    std::string tried;
    void* handle = open_for(block_dir, tried);
    if (handle == nullptr) {
        why = std::string("no adapter library ") + library_name + " is loaded or found in " + tried;
        return std::nullopt;
    }
    return bind(handle, why);
}

std::optional<BusExtras> BusExtras::bind(void* handle, std::string& why) {
    BusExtras extras;
    extras.handle_ = handle;
    const char* missing = nullptr;
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lookup(handle, name));
        if (slot == nullptr && missing == nullptr) missing = name;
    };
    bind(extras.set_time_, "tarn_can_set_time");
    bind(extras.observe_, "tarn_can_observe");
    bind(extras.inject_, "tarn_can_inject");
    if (missing != nullptr) {
        why = "the adapter library " + path_of(handle) + " lacks " + missing +
              ": bus traces and replay need tarn's stand-in adapter library";
        return std::nullopt;  // the destructor lets go of the handle
    }
    return extras;
}

BusExtras::BusExtras(BusExtras&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      set_time_(other.set_time_),
      observe_(other.observe_),
      inject_(other.inject_) {}

BusExtras& BusExtras::operator=(BusExtras&& other) noexcept {
    if (this != &other) {
        close_loaded(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        set_time_ = other.set_time_;
        observe_ = other.observe_;
        inject_ = other.inject_;
    }
    return *this;
}

BusExtras::~BusExtras() { close_loaded(handle_); }

}  // namespace tarn::buslog
