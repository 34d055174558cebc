// tarn_open against the system's global atom table, which every process
// shares: an atom "LegacyCAN_USB_Client" that another program added loses one
// reference per step, as that program sees it, and is gone after the last.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "harness.h"
#include "process_runner.h"
#include "scratch.h"

namespace {

constexpr char atom_name[] = "LegacyCAN_USB_Client";

std::filesystem::path own_directory() {
    std::wstring name(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(n);
    return std::filesystem::path(name).parent_path();
}

// Runs atom_tool, which sits beside this program, and answers its exit status.
int atom_tool(const std::vector<std::string>& arguments) {
    return process::run(own_directory() / "atom_tool.exe", arguments).code;
}

TEST(SystemAtomTable, TarnOpenDropsOneReferencePerStepOfAnAtomAnotherProgramAdded) {
    harness::Block open("tarn_open");
    for (int added : {1, 3}) {
        SCOPED_TRACE(std::to_string(added) + " references");
        while (const ATOM atom = GlobalFindAtomA(atom_name)) GlobalDeleteAtom(atom);
        ASSERT_EQ(atom_tool({"add", atom_name, std::to_string(added)}), 0);
        ASSERT_EQ(atom_tool({"count", atom_name}), added);
        std::vector<int> seen;
        std::vector<int> expected;
        for (int step = 1; step <= added + 1; ++step) {
            open.step();
            seen.push_back(atom_tool({"count", atom_name}));
            expected.push_back(std::max(added - step, 0));
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(GlobalFindAtomA(atom_name), 0);
    }
}

// The table is the session's and outlives every process: a model's [atoms]
// that a run left behind would pile up run after run. Two runs under one
// wineserver, one atom of another program's beside them: each run takes away
// what it added and is still there, and nothing of the other program's.
TEST(SystemAtomTable, ARunLeavesNoReferenceOfItsOwnAndTakesNoneOfAnotherProgramsAcrossRuns) {
    for (const char* name : {"Foo", atom_name})
        while (const ATOM atom = GlobalFindAtomA(name)) GlobalDeleteAtom(atom);
    ASSERT_EQ(atom_tool({"add", "Foo", "2"}), 0);
    const auto model = scratch::write("atoms.toml",
                                      "steps = 2\n[atoms]\nFoo = 3\nLegacyCAN_USB_Client = 5\n"
                                      "[[block]]\nname = \"ch\"\ntype = \"constant\"\nvalue = 81\n"
                                      "[[block]]\nname = \"kbit\"\ntype = \"constant\"\nvalue = 500\n"
                                      "[[block]]\nname = \"open\"\ntype = \"tarn_open\"\n"
                                      "inputs = [\"ch\", \"kbit\", \"kbit\"]\nlog = true\n");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto r = process::run(TARN_TEST_TARNSIM, {"run", model.string(), "--out", scratch::file("t.csv").string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(atom_tool({"count", "Foo"}), 2) << "the other program's two, none of the run's three";
        EXPECT_EQ(atom_tool({"count", atom_name}), 0) << "tarn_open dropped two, the run took its other three";
    }
    while (const ATOM atom = GlobalFindAtomA("Foo")) GlobalDeleteAtom(atom);
}

}  // namespace
