// An operating system for tests, put in place of the real one with
// tarn::os::Substitute: every call goes on to the real system unless the test
// has asked for a fault, each call is counted, and the clock is the test's.
//
//   FakeSystem fake;
//   fake.file("bus.log").fail_after = 100;   // a full disk after 100 bytes
//   fake.file("bus.log").error = ENOSPC;
//   tarn::os::Substitute use(fake);
//   ...                                      // what the library writes into bus.log fails
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tarn/system.h"

class FakeSystem : public tarn::os::RealSystem {
public:
    using Descriptor = tarn::os::Descriptor;
    using Result = tarn::os::Result;

    // What happens to the writes into one descriptor.
    struct Output {
        std::size_t written = 0;                 // bytes it took so far
        std::size_t fail_after = SIZE_MAX;       // then every write fails with error
        int error = 0;
        std::size_t most_per_write = SIZE_MAX;   // a longer write takes only this much
        bool interrupt_first = false;            // each write is first interrupted (EINTR)
        bool interrupted = false;
        bool stall_once_stopped = false;         // takes nothing once the stop flag is set
    };

    // The calls made, by name: "open_for_writing", "write", "close", ...
    std::map<std::string, int> calls;
    std::map<Descriptor, Output> outputs;
    std::map<std::filesystem::path, Output> files;  // given to a descriptor when the file is opened
    std::atomic<int> stop{0};
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    // Libraries: with no_adapter_library no adapter library is loaded or
    // found anywhere, nor LD_LIBRARY_PATH set.
    bool no_adapter_library = false;
    // The atom table takes this many more references, then refuses.
    unsigned atoms_refused_after = UINT_MAX;
    int libraries_open = 0;

    // The faults of a descriptor already open, or of a file once it is opened.
    static bool is_adapter(const std::string& name) { return name == "libCanAdapter.so" || name == "CanAdapter.dll"; }
    Output& output(Descriptor d) { return outputs[d]; }
    Output& file(const std::filesystem::path& name) { return files[name]; }

    Result open_for_writing(const std::filesystem::path& name) override {
        ++calls["open_for_writing"];
        const Result r = RealSystem::open_for_writing(name);
        if (const auto found = files.find(name); r && found != files.end())
            outputs[static_cast<Descriptor>(r.value)] = found->second;
        return r;
    }
    Result open_for_reading(const std::filesystem::path& file) override {
        ++calls["open_for_reading"];
        return RealSystem::open_for_reading(file);
    }
    Result write(Descriptor d, const void* data, std::size_t size) override {
        ++calls["write"];
        auto found = outputs.find(d);
        if (found == outputs.end()) return RealSystem::write(d, data, size);
        Output& o = found->second;
        if (o.stall_once_stopped && stop.load() != 0) return Result::failed(EINTR);  // blocked, then a signal
        if (o.interrupt_first && !o.interrupted) {
            o.interrupted = true;
            return Result::failed(EINTR);
        }
        o.interrupted = false;
        if (o.written >= o.fail_after) return Result::failed(o.error);
        const std::size_t part = std::min({size, o.most_per_write, o.fail_after - o.written});
        const Result r = RealSystem::write(d, data, part);
        if (r) o.written += static_cast<std::size_t>(r.value);
        return r;
    }
    bool wait_writable(Descriptor d, std::chrono::milliseconds timeout) override {
        ++calls["wait_writable"];
        auto found = outputs.find(d);
        if (found != outputs.end() && found->second.stall_once_stopped && stop.load() != 0) {
            clock += timeout;  // the whole wait passes with no room
            return false;
        }
        return true;
    }
    int close(Descriptor d) override {
        ++calls["close"];
        outputs.erase(d);
        return RealSystem::close(d);
    }
    const std::atomic<int>& stop_flag() override { return stop; }
    std::chrono::steady_clock::time_point now() override { return clock; }
    void sleep_until(std::chrono::steady_clock::time_point when) override {
        ++calls["sleep_until"];
        clock = std::max(clock, when);
    }
    tarn::os::Library load_library(const std::filesystem::path& file, std::string& error) override {
        ++calls["load_library"];
        if (no_adapter_library && is_adapter(file.filename().string())) {
            error = "no such file";
            return nullptr;
        }
        tarn::os::Library library = RealSystem::load_library(file, error);
        if (library != nullptr) ++libraries_open;
        return library;
    }
    tarn::os::Library search_library(const char* name, std::string& error) override {
        ++calls["search_library"];
        if (no_adapter_library && is_adapter(name)) {
            error = "no such file";
            return nullptr;
        }
        tarn::os::Library library = RealSystem::search_library(name, error);
        if (library != nullptr) ++libraries_open;
        return library;
    }
    tarn::os::Library loaded_library(const char* name) override {
        ++calls["loaded_library"];
        if (no_adapter_library && is_adapter(name)) return nullptr;
        tarn::os::Library library = RealSystem::loaded_library(name);
        if (library != nullptr) ++libraries_open;
        return library;
    }
    void close_library(tarn::os::Library library) override {
        ++calls["close_library"];
        --libraries_open;
        RealSystem::close_library(library);
    }
    std::optional<std::string> environment(const char* name) override {
        if (no_adapter_library && std::string(name) == "LD_LIBRARY_PATH") return std::nullopt;
        return RealSystem::environment(name);
    }
    bool add_atom(const std::string& name) override {
        ++calls["add_atom"];
        if (atoms_refused_after == 0) return false;
        --atoms_refused_after;
        return RealSystem::add_atom(name);
    }
    bool delete_atom(const std::string& name) override {
        ++calls["delete_atom"];
        return RealSystem::delete_atom(name);
    }
};
