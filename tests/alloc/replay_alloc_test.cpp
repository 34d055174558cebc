// A replay's memory does not grow with its file: checking and playing a file
// of many frames makes as many heap allocations as a file of a few.
#include <gtest/gtest.h>

#include <string>

#include "counting.h"
#include "files.h"
#include "scratch.h"
#include "tarn/buslog.h"

namespace {

// Allocations made to check and play the whole file.
std::uint64_t allocations_to_replay(int frames) {
    std::string text;
    for (int i = 0; i < frames; ++i) text += "(" + std::to_string(1000 + i) + ".000000) interface-with-a-long-name 123#11\n";
    const auto file = scratch::write("replay.log", text);
    const auto before = counting::now();
    std::size_t played = 0;
    {
        tarn::buslog::ReplaySchedule replay(file);
        replay.play_until(UINT64_MAX, [&](const CanMessage&) { ++played; });
    }
    EXPECT_EQ(played, static_cast<std::size_t>(frames));
    return counting::now().mallocs - before.mallocs;
}

TEST(ReplayMemory, DoesNotGrowWithTheFile) {
    allocations_to_replay(1);  // what is made once per process
    const auto few = allocations_to_replay(10);
    EXPECT_EQ(allocations_to_replay(20'000), few);
}

}  // namespace
