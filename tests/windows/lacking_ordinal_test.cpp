// The six deliverables beside an adapter library that lacks one operation:
// the deliverable that imports it does not load, and the host says which
// deliverable and what it lacks; the other five load and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

#ifndef TARN_TEST_LACKING_DIR
#error "TARN_TEST_LACKING_DIR must name the directory of the lacking-<ordinal> adapter libraries"
#endif

namespace fs = std::filesystem;
using tarn::sim::Deliverable;
using tarn::sim::Error;

namespace {

struct Import {
    const char* block;
    int ordinal;
};

// Drives both the copying in SetUp and the expectations in the test. Each ordinal stands in one
// row only, so taking one away from the adapter must stop exactly one block from loading.
const Import imports[] = {
    {"tarn_open", 1}, {"tarn_clear", 3}, {"tarn_probe", 4}, {"tarn_fetch", 5}, {"tarn_send", 6}, {"tarn_accept", 7},
};

// The parameter is the ordinal that the adapter library of this run lacks.
class LackingOrdinal : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The random suffix keeps runs at the same time apart; copy_file throws if its target
        // already exists.
        dir = fs::temp_directory_path() / ("tarn-lacking-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        const fs::path adapter = fs::path(TARN_TEST_LACKING_DIR) / ("lacking-" + std::to_string(GetParam())) /
                                 "CanAdapter.dll";
        // The variants differ only by directory and keep the one file name, because a DLL import
        // is bound by file name.
        fs::copy_file(adapter, dir / "CanAdapter.dll");
        for (const auto& i : imports) fs::copy_file(harness::deliverable_file(i.block), file(i.block));
    }
    // Runs after the test body's shared pointers are gone; Windows does not delete a DLL that is
    // still mapped.
    void TearDown() override { fs::remove_all(dir); }
    fs::path file(const std::string& block) const { return dir / (block + std::string(tarn::sim::mex_extension)); }
    fs::path dir;
};

TEST_P(LackingOrdinal, OnlyTheDeliverableImportingItIsRefused) {
    const int missing = GetParam();
    std::vector<std::shared_ptr<const Deliverable>> loaded;
    for (const auto& i : imports) {
        SCOPED_TRACE(i.block);
        if (i.ordinal == missing) {
            try {
                // Has to throw; the failure below is reached only when the load succeeds.
                Deliverable::load(file(i.block), i.block);
                ADD_FAILURE() << "loaded although CanAdapter.dll lacks ordinal " << missing;
            } catch (const Error& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(std::string("block '") + i.block + "'"), std::string::npos) << message;
                EXPECT_NE(message.find("CanAdapter.dll lacks ordinal " + std::to_string(missing)), std::string::npos)
                    << message;
            }
        } else {
            const auto d = Deliverable::load(file(i.block), i.block);
            tarn::sim::Block b(i.block, d);
            b.initialize_sizes();
            EXPECT_TRUE(b.declarations().complete());
            // Holds the loaded ones until the end, so with ordinal 7 missing the refusal comes
            // while five others are still held.
            loaded.push_back(d);
        }
    }
    // Six rows less the refused one. A parameter that matches no row would load all six and fail
    // here.
    EXPECT_EQ(loaded.size(), 5u);
}

// Must match the ordinals in the imports table, which has no 2. The suffix, such as ordinal_3,
// keeps to the letters, digits and underscores that gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Ordinals, LackingOrdinal, ::testing::Values(1, 3, 4, 5, 6, 7),
                         [](const auto& test) { return "ordinal_" + std::to_string(test.param); });

}  // namespace
