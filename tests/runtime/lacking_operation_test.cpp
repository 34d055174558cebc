// The six deliverables beside an adapter library that lacks one operation:
// the deliverable that takes it does not load, and the host says which
// deliverable and what it lacks, in the loader's own words; the other five
// load and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "scratch.h"

#ifndef TARN_TEST_LACKING_DIR
#error "TARN_TEST_LACKING_DIR must name the directory of the lacking-<operation> adapter libraries"
#endif

namespace fs = std::filesystem;
using tarn::sim::Deliverable;
using tarn::sim::Error;

namespace {

// Ties a deliverable to the one adapter operation it takes. The ordinal matters only for the
// Windows message.
struct Import {
    const char* block;
    std::string_view operation;
    int ordinal;
};

const Import imports[] = {
    {"tarn_open", "can_initialise", 1}, {"tarn_clear", "can_reset", 3}, {"tarn_probe", "can_status", 4},
    {"tarn_fetch", "can_read", 5},      {"tarn_send", "can_write", 6},  {"tarn_accept", "can_filter", 7},
};

// What the host's message says is missing: Windows binds by ordinal alone.
#if defined(_WIN32)
constexpr char adapter_file[] = "CanAdapter.dll";
// For can_read, ordinal 5, this gives "CanAdapter.dll lacks ordinal 5"; elsewhere the expected
// text is just "can_read".
std::string missing_text(const Import& i) { return "CanAdapter.dll lacks ordinal " + std::to_string(i.ordinal); }
#else
constexpr char adapter_file[] = "libCanAdapter.so";
std::string missing_text(const Import& i) { return std::string(i.operation); }
#endif

// GoogleTest finds this by argument-dependent lookup and prints the operation's name for a
// parameter instead of its raw bytes.
void PrintTo(const Import& i, std::ostream* os) { *os << i.operation; }

class LackingOperation : public ::testing::TestWithParam<Import> {
protected:
    // Builds a directory where the lacking library stands under the usual adapter name beside all
    // six deliverables, so that the loader's search picks it up for each of them.
    void SetUp() override {
        dir = scratch::dir();
        const fs::path lacking = fs::path(TARN_TEST_LACKING_DIR) / ("lacking-" + std::string(GetParam().operation));
        fs::copy_file(lacking / adapter_file, dir / adapter_file);
#if !defined(_WIN32)
        fs::copy_file(harness::bin_dir() / "libtarnatoms.so", dir / "libtarnatoms.so");
#endif
        for (const auto& i : imports) fs::copy_file(harness::deliverable_file(i.block), file(i.block));
    }
    fs::path file(const std::string& block) const { return dir / (block + std::string(tarn::sim::mex_extension)); }
    fs::path dir;
};

// Runs once per operation. With can_read lacking, tarn_fetch must throw an Error, while the other
// five must load and declare their sizes.
TEST_P(LackingOperation, OnlyTheDeliverableTakingItIsRefused) {
    const Import& missing = GetParam();
    std::vector<std::shared_ptr<const Deliverable>> loaded;
    for (const auto& i : imports) {
        SCOPED_TRACE(i.block);
        if (i.operation == missing.operation) {
            try {
                Deliverable::load(file(i.block), i.block);
                ADD_FAILURE() << "loaded although " << adapter_file << " lacks " << missing.operation;
            } catch (const Error& e) {
                const std::string message = e.what();
                // The message has to name the block as well as the missing import, since the
                // loader's words alone need not say which block was being loaded.
                EXPECT_NE(message.find(std::string("block '") + i.block + "'"), std::string::npos) << message;
                EXPECT_NE(message.find(missing_text(missing)), std::string::npos) << message;
            }
        } else {
            const auto d = Deliverable::load(file(i.block), i.block);
            tarn::sim::Block b(i.block, d);
            b.initialize_sizes();
            EXPECT_TRUE(b.declarations().complete());
            // Holding each deliverable keeps it loaded while the later ones load, so the refusal
            // is also tested with others already in the process.
            loaded.push_back(d);
        }
    }
    // Six entries less the refused one. The count would differ if two entries shared an operation
    // or none matched the parameter.
    EXPECT_EQ(loaded.size(), 5u);
}

// The operation becomes the test's suffix, such as can_read. GoogleTest demands unique suffixes
// made of letters, digits and underscores, so a new entry's operation must meet that too.
INSTANTIATE_TEST_SUITE_P(Operations, LackingOperation, ::testing::ValuesIn(imports),
                         [](const auto& test) { return std::string(test.param.operation); });

}  // namespace
