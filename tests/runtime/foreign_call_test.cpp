// A deliverable called by a host other than tarn's (the real host, loading it
// by mistake): it runs nothing, dereferences nothing it cannot trust and says
// on standard error what it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "files.h"
#include "harness.h"
#include "scratch.h"

namespace {

using Entry = void (*)(int, mxArray**, int, const mxArray**);

// Looks up mexFunction by name with the platform's own loader rather than through Deliverable, so
// the test can call the block with whatever arguments it likes. Null means that either the library
// or the symbol was not found. The module is never unloaded, which keeps the returned pointer
// callable.
Entry entry_of(const std::string& block) {
    // LOAD_WITH_ALTERED_SEARCH_PATH needs an absolute path, and dlopen skips its library search
    // when the name contains a slash.
    const auto file = std::filesystem::absolute(harness::deliverable_file(block));
#if defined(_WIN32)
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return module != nullptr ? reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "mexFunction")))
                             : nullptr;
#else
    // RTLD_NOW resolves every function up front, so an unresolved one fails here and not in the
    // middle of a call.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? reinterpret_cast<Entry>(dlsym(handle, "mexFunction")) : nullptr;
#endif
}

// What the action wrote on standard error.
template <class Action>
std::string stderr_of(Action action) {
    const auto file = scratch::file("stderr.txt");
    // Text already buffered must leave before the switch, or it would land in the file and count
    // as the action's.
    std::fflush(stderr);
#if defined(_WIN32)
    const int saved = _dup(2);
    std::FILE* to = std::fopen(file.string().c_str(), "wb");
    _dup2(_fileno(to), 2);
    action();
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
#else
    const int saved = dup(2);
    std::FILE* to = std::fopen(file.c_str(), "wb");
    dup2(fileno(to), 2);
    action();
    // Flushed while descriptor 2 still leads to the file; after the dup2 below, buffered text
    // would go to the original standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
#endif
    // Closes the file's own descriptor; descriptor 2 was a duplicate and has already been put
    // back.
    std::fclose(to);
    return files::read(file);
}

TEST(ForeignCall, IsRefusedAndSaidWithoutRunningAnything) {
    const Entry entry = entry_of("tarn_probe");
    ASSERT_NE(entry, nullptr);
    // Argument records of another host: plain memory, no magic.
    const double values[4] = {1.0, 2.0, 3.0, 4.0};
    // Doubles posing as argument records: code that took them for its own host's would read the
    // bytes of 1.0 where it expects the magic.
    const auto* foreign = reinterpret_cast<const mxArray*>(values);
    const mxArray* four[4] = {foreign, foreign, foreign, foreign};
    const mxArray* one[1] = {foreign};
    mxArray* outputs[1] = {nullptr};
    // The right magic, but no block record.
    const tarn_sim_call no_record{TARN_SIM_CALL_MAGIC, TARN_SIM_INITIALIZE_SIZES, 0, nullptr};
    const mxArray* no_record_args[1] = {reinterpret_cast<const mxArray*>(&no_record)};
    const mxArray* null_arg[1] = {nullptr};

    struct Case {
        const char* what;
        int nlhs;
        mxArray** plhs;
        int nrhs;
        const mxArray** prhs;
    };
    // Each case fails a different condition: the argument count, a null pointer, the magic, or the
    // record behind a correct magic.
    const Case cases[] = {
        {"four arguments and an output", 1, outputs, 4, four},
        {"one argument and an output", 1, outputs, 1, one},
        {"no argument", 0, nullptr, 0, nullptr},
        {"a null argument", 0, nullptr, 1, null_arg},
        {"one argument without the magic", 0, nullptr, 1, one},
        {"the magic without a record", 0, nullptr, 1, no_record_args},
    };
    for (const auto& c : cases) {
        const std::string said = stderr_of([&] { entry(c.nlhs, c.plhs, c.nrhs, c.prhs); });
        // Compared whole, so an extra line fails the test as surely as a missing one.
        EXPECT_EQ(said,
                  "tarn_probe: this deliverable is built for tarnsim, tarn's stand-in host, and runs in no other "
                  "host; build the blocks for it with real-host/tarn_build.m "
                  "(see README.md: For users with the real host)\n")
            << c.what;
        // The array is shared by all cases and starts null, so an assignment in one case would
        // also show in those after it.
        EXPECT_EQ(outputs[0], nullptr) << c.what << ": no output assigned";
    }
    EXPECT_EQ(values[0], 1.0);
}

// tarn's own host's calls still run the block.
TEST(ForeignCall, TarnsOwnCallsRunAsBefore) {
    harness::Block probe("tarn_probe");
    EXPECT_TRUE(probe.block->declarations().complete());
}

}  // namespace
