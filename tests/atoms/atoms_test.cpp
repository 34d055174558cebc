#include <gtest/gtest.h>

#include <string>

#include "tarn/atoms.h"

namespace {

TEST(Atoms, CountReferencesAndLeaveWithTheLast) {
    EXPECT_EQ(GlobalFindAtomA("Alpha"), 0);
    const ATOM a = GlobalAddAtomA("Alpha");
    ASSERT_GE(a, 0xC000);
    EXPECT_EQ(GlobalAddAtomA("alpha"), a);  // names compare without case
    EXPECT_EQ(GlobalFindAtomA("ALPHA"), a);
    EXPECT_EQ(tarn_atom_references("Alpha"), 2u);
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtomA("Alpha"), a);
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtomA("Alpha"), 0);
    EXPECT_EQ(GlobalDeleteAtom(a), a);  // already gone
}

TEST(Atoms, RefuseBadNamesAndUnknownAtoms) {
    EXPECT_EQ(GlobalAddAtomA(nullptr), 0);
    EXPECT_EQ(GlobalAddAtomA(""), 0);
    EXPECT_EQ(GlobalAddAtomA(std::string(256, 'x').c_str()), 0);
    EXPECT_EQ(GlobalFindAtomA(nullptr), 0);
    EXPECT_EQ(GlobalDeleteAtom(0), 0);
    EXPECT_EQ(GlobalDeleteAtom(0xFFFF), 0xFFFF);
}

TEST(Atoms, ReuseAFreedSlot) {
    const ATOM a = GlobalAddAtomA("First");
    GlobalDeleteAtom(a);
    const ATOM b = GlobalAddAtomA("Second");
    EXPECT_EQ(a, b);
    EXPECT_EQ(GlobalFindAtomA("First"), 0);
    GlobalDeleteAtom(b);
}

}  // namespace
