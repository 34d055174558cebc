#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// More names than the lookup's quick test has bits, so names share them:
// every live name is found under any case, and a name not in the table is
// not, whatever else is live.
TEST(Atoms, FindEveryLiveNameAmongManyAndNoOther) {
    std::vector<ATOM> atoms;
    for (int i = 0; i < 200; ++i) atoms.push_back(GlobalAddAtomA(("Name" + std::to_string(i)).c_str()));
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(GlobalFindAtomA(("NAME" + std::to_string(i)).c_str()), atoms[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(GlobalFindAtomA(("Other" + std::to_string(i)).c_str()), 0) << i;
    }
    EXPECT_EQ(GlobalFindAtomA(std::string(256, 'x').c_str()), 0);
    for (int i = 0; i < 200; i += 2) GlobalDeleteAtom(atoms[static_cast<std::size_t>(i)]);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(GlobalFindAtomA(("name" + std::to_string(i)).c_str()), i % 2 == 0 ? 0 : atoms[static_cast<std::size_t>(i)])
            << i;
    for (int i = 1; i < 200; i += 2) GlobalDeleteAtom(atoms[static_cast<std::size_t>(i)]);
    EXPECT_EQ(GlobalFindAtomA("Name1"), 0);
}

// What one thread adds or deletes, another that hears of it afterwards sees:
// a writer adds and deletes an atom in turn, telling a reader after each, while
// more threads add and delete names of their own.
TEST(Atoms, AnotherThreadSeesEachAddAndDeleteOnceTold) {
    constexpr int rounds = 2000;
    std::atomic<int> told{0};  // 2r + 1: added in round r; 2r + 2: deleted
    std::atomic<int> seen{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread writer([&] {
        for (int r = 0; r < rounds; ++r) {
            const ATOM a = GlobalAddAtomA("Shared");
            told.store(2 * r + 1, std::memory_order_release);
            while (seen.load(std::memory_order_acquire) != 2 * r + 1) std::this_thread::yield();
            GlobalDeleteAtom(a);
            told.store(2 * r + 2, std::memory_order_release);
            while (seen.load(std::memory_order_acquire) != 2 * r + 2) std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        for (int step = 1; step <= 2 * rounds; ++step) {
            while (told.load(std::memory_order_acquire) != step) std::this_thread::yield();
            const bool present = GlobalFindAtomA("SHARED") != 0;
            if (present != (step % 2 == 1)) ++wrong;
            seen.store(step, std::memory_order_release);
        }
    });
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t)
        others.emplace_back([&, t] {
            const std::string name = "Busy" + std::to_string(t);
            while (!done.load()) {
                const ATOM a = GlobalAddAtomA(name.c_str());
                if (GlobalFindAtomA(name.c_str()) != a) ++wrong;
                GlobalDeleteAtom(a);
                // Gives way each round, so the two that take turns get the
                // processor as soon as they are ready, on two cores too.
                std::this_thread::yield();
            }
        });
    writer.join();
    reader.join();
    done = true;
    for (auto& t : others) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(GlobalFindAtomA("Shared"), 0);
}

}  // namespace
