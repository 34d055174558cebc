// No heap allocation per step: a model of all six blocks runs through the host
// runtime, the deliverables and the stand-in library while every allocation in
// the process is counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "counting.h"
#include "harness.h"
#include "tarn/atoms.h"
#include "tarn/can_adapter.h"

namespace {

constexpr char atom_name[] = "LegacyCAN_USB_Client";

counting::Counts since(const counting::Counts& before) {
    const counting::Counts after = counting::now();
    return {after.news - before.news, after.mallocs - before.mallocs};
}

// Hands a pointer to code the optimiser cannot see into, so that an
// allocation whose result is otherwise unused is still made: compilers may
// remove a new and its delete, or a strdup and its free, as a pair.
void escape(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

// The counting sees what it must: operator new and malloc, in this program
// and in the libraries it loads.
TEST(Counting, SeesAllocationsHereAndInSharedLibraries) {
    auto before = counting::now();
    auto kept = std::make_unique<int>(1);
    escape(kept.get());
    EXPECT_EQ(since(before).news, 1u);
    EXPECT_GE(since(before).mallocs, 1u);

    before = counting::now();
    char* copy = strdup("made by the C library");  // malloc inside libc
    escape(copy);
    EXPECT_EQ(since(before).mallocs, 1u);
    std::free(copy);

    before = counting::now();
    ASSERT_NE(GlobalAddAtomA("an atom whose name needs the heap"), 0);  // a std::string inside libtarnatoms
    EXPECT_GE(since(before).news, 1u);
    GlobalDeleteAtom(GlobalFindAtomA("an atom whose name needs the heap"));
}

// Channel 81 sends, channel 82 receives; every block runs at every step, and
// the host changes some inputs between steps so that the step takes its
// other paths too: refused frames, 29-bit and remote frames, filters of every
// mode, overruns at a full queue, resets and the atom being dropped.
class AllSixBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_can_reset_all();
        while (const ATOM a = GlobalFindAtomA(atom_name)) GlobalDeleteAtom(a);
        for (int i = 0; i < 300; ++i) ASSERT_NE(GlobalAddAtomA(atom_name), 0);

        open81.set(0, 81);
        open82.set(0, 82);
        for (auto* open : {&open81, &open82}) {
            open->set(1, 500);
            open->set(2, 1);
        }
        send.set(0, 81);
        send.set(4, {1, 2, 3, 4, 5, 6, 7, 8});
        accept.set(0, 82);
        probe.set(0, 82);
        fetch.set(0, 82);
    }

    // The inputs of step k, written by the host between steps.
    void set_inputs(int k) {
        send.set(1, k % 0x900);      // some identifiers too large for 11 bits
        send.set(2, (k / 7) % 5);    // types 0 to 3, and 4, which the library refuses
        send.set(3, k % 10);         // lengths 0 to 9
        accept.set(3, (k / 50) % 4); // filter modes 0, 1, 2, and 3, which is refused
        accept.set(1, 0);
        accept.set(2, k % 2 == 0 ? 0x7FF : 0x1FFFFFFF);
        // Reads for 200 steps, then none for 200, so the queue fills and
        // overruns; a reset at the end of each round.
        fetch.set(0, k % 400 < 200 ? 82 : 0);
        clear.set(0, k % 400 == 399 ? 82 : 0);
    }

    void step() {
        for (auto* b : order) b->step();
        const double s = probe.out(0);
        saw_overrun |= (static_cast<std::uint32_t>(s) & CAN_OVERRUN) != 0;
        saw_frame |= fetch.out(0) == CAN_OK || fetch.out(0) == CAN_RX_PENDING;
    }

    harness::Block open81{"tarn_open"}, open82{"tarn_open"}, accept{"tarn_accept"}, send{"tarn_send"},
        probe{"tarn_probe"}, fetch{"tarn_fetch"}, clear{"tarn_clear"};
    harness::Block* order[9] = {&open81, &open82, &accept, &send, &send, &send, &probe, &fetch, &clear};
    bool saw_overrun = false;
    bool saw_frame = false;
};

TEST_F(AllSixBlocks, AllocateNothingAfterTheFirstStep) {
    set_inputs(0);
    step();
    const auto before = counting::now();
    constexpr int steps = 20000;
    for (int k = 1; k < steps; ++k) {
        set_inputs(k);
        step();
    }
    const auto made = since(before);
    EXPECT_EQ(made.news, 0u);
    EXPECT_EQ(made.mallocs, 0u);

    // The steps went where they should have.
    EXPECT_TRUE(saw_overrun);
    EXPECT_TRUE(saw_frame);
    EXPECT_EQ(tarn_atom_references(atom_name), 0u);
}

}  // namespace
