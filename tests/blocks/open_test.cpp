// tarn_open through its deliverable, the host runtime and a recording
// adapter library.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "harness.h"
#include "recording_adapter.h"
#include "tarn/atoms.h"

namespace {

// This must be the name tarn_open itself looks up: the tests add references under it and expect
// each step to drop one.
constexpr char atom_name[] = "LegacyCAN_USB_Client";

// The references the named atom holds. Windows' table offers no such query, so
// there they are counted by dropping them one by one and then added back.
unsigned references_of(const char* name) {
#if defined(_WIN32)
    // Each successful find is followed by one delete, so n ends as the reference count. The bound
    // of 0x10000 ends the loop even if the atom never goes away.
    unsigned n = 0;
    for (ATOM atom; n < 0x10000 && (atom = GlobalFindAtomA(name)) != 0; ++n) GlobalDeleteAtom(atom);
    // Counting emptied the table entry, so the same number of references goes back; otherwise the
    // next step would find nothing to drop.
    for (unsigned i = 0; i < n; ++i) GlobalAddAtomA(name);
    return n;
#else
    return tarn_atom_references(name);
#endif
}

class Open : public ::testing::Test {
protected:
    void SetUp() override {
        // The block is a member and so is built before SetUp runs; this clears anything its
        // construction recorded. One GlobalDeleteAtom drops a single reference, hence the loop
        // that follows.
        recording_reset();
        while (GlobalFindAtomA(atom_name) != 0) GlobalDeleteAtom(GlobalFindAtomA(atom_name));
    }
    harness::Block open{"tarn_open"};
};

// Inputs are cut toward zero, so 81.9 gives 81 and -0.5 gives 0. NaN, infinity and 2^31 have no
// int32 value and give INT32_MIN.
TEST_F(Open, PassesTruncatedInputsAndTwoZeros) {
    struct Case {
        double in[3];
        std::int32_t channel, arg1, arg2;
    };
    const Case cases[] = {
        {{81.9, 28.7, 1.5}, 81, 28, 1},
        {{-0.5, 0.0, 0.0}, 0, 0, 0},
        {{NAN, INFINITY, 2147483648.0}, INT32_MIN, INT32_MIN, INT32_MIN},
    };
    for (const auto& c : cases) {
        recording_reset();
        for (int p = 0; p < 3; ++p) open.set(p, c.in[p]);
        open.step();
        const auto calls = recording::calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ordinal, 1);
        EXPECT_EQ(calls[0].channel, c.channel);
        EXPECT_EQ(calls[0].args[0], c.arg1);
        EXPECT_EQ(calls[0].args[1], c.arg2);
        EXPECT_EQ(calls[0].args[2], 0);
        EXPECT_EQ(calls[0].arg16, 0);
    }
}

TEST_F(Open, InitialisesAgainAtEveryStepAndShowsEachStatusWord) {
    open.set(0, 81);
    open.set(1, 500);
    open.set(2, 1);
    // Scripted statuses are handed out in order, one per call, so the four lines match the four
    // steps below.
    recording_script(0x00000800, nullptr);  // fails
    recording_script(0x00000000, nullptr);  // succeeds
    recording_script(0x80000400, nullptr);  // bit 31 set
    recording_script(0xFFFFFFFF, nullptr);
    // The word is read as a signed 32-bit number: 0x80000400 is 1024 - 2147483648 = -2147482624.
    const double expected[] = {2048.0, 0.0, -2147482624.0, -1.0};
    for (double e : expected) {
        open.step();
        EXPECT_EQ(open.out(0), e);
    }
    const auto calls = recording::calls();
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.ordinal, 1);
        EXPECT_EQ(c.channel, 81);
        EXPECT_EQ(c.args[0], 500);
        EXPECT_EQ(c.args[1], 1);
    }
}

TEST_F(Open, DropsOneAtomReferencePerStep) {
    // With 3 references the four steps leave 2, 1, 0, 0. Each round ends with the atom gone, so
    // the next starts from zero.
    for (unsigned references : {0u, 1u, 3u}) {
        for (unsigned i = 0; i < references; ++i) ASSERT_NE(GlobalAddAtomA(atom_name), 0);
        std::vector<unsigned> seen;
        for (int step = 0; step < 4; ++step) {
            open.step();
            seen.push_back(references_of(atom_name));
        }
        std::vector<unsigned> expected;
        // The comparison comes first because the subtraction is unsigned and would wrap once step
        // passes references.
        for (unsigned step = 1; step <= 4; ++step) expected.push_back(references > step ? references - step : 0);
        EXPECT_EQ(seen, expected) << references << " references";
        EXPECT_EQ(GlobalFindAtomA(atom_name), 0);
    }
    // The initialise operation is called whatever the atom table held.
    EXPECT_EQ(recording_count(), 12u);
}

// The atom's references as each initialise operation starts.
std::vector<unsigned> references_at_initialise;

TEST_F(Open, DropsTheAtomReferenceBeforeInitialising) {
    for (int i = 0; i < 2; ++i) ASSERT_NE(GlobalAddAtomA(atom_name), 0);
    references_at_initialise.clear();
    recording_observe([](int ordinal) {
        if (ordinal == 1) references_at_initialise.push_back(references_of(atom_name));
    });
    for (int step = 0; step < 3; ++step) open.step();
    recording_observe(nullptr);
    // Of two references the first step has already dropped one when it initialises, the second
    // step drops the last, and the third finds none.
    EXPECT_EQ(references_at_initialise, (std::vector<unsigned>{1, 0, 0}));
}

// The first step runs with no atom present, so a block that looked for it only once would fail
// here.
TEST_F(Open, DeletesTheAtomAgainWhenItComesBack) {
    open.step();
    ASSERT_NE(GlobalAddAtomA(atom_name), 0);
    open.step();
    EXPECT_EQ(GlobalFindAtomA(atom_name), 0);
}

TEST_F(Open, LeavesOtherAtomsAlone) {
    const ATOM other = GlobalAddAtomA("SomeoneElse");
    ASSERT_NE(other, 0);
    open.step();
    EXPECT_EQ(GlobalFindAtomA("SomeoneElse"), other);
    // SetUp clears only atom_name, so this test removes its own atom.
    GlobalDeleteAtom(other);
}

}  // namespace
