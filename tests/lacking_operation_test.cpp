// The six deliverables beside an adapter library that lacks one operation:
// the deliverable that takes it does not load, and the host says which
// deliverable and what it lacks, in the loader's own words; the other five
// load and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

#ifndef TARN_TEST_LACKING_DIR
#error "TARN_TEST_LACKING_DIR must name the directory of the lacking-<operation> adapter libraries"
#endif

namespace fs = std::filesystem;
using tarn::sim::Deliverable;
using tarn::sim::Error;

namespace {

// A row serves twice: as the test's parameter, where operation picks the lacking library, and as
// an entry in the loops, where block names the file to copy and load.
struct Import {
    const char* block;
    std::string_view operation;
};

// The operations must be unique: each one also ends a test's name and a lacking-<operation>
// directory's.
const Import imports[] = {
    {"tarn_open", "can_initialise"}, {"tarn_clear", "can_reset"}, {"tarn_probe", "can_status"},
    {"tarn_fetch", "can_read"},      {"tarn_send", "can_write"},  {"tarn_accept", "can_filter"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Import's namespace.
void PrintTo(const Import& i, std::ostream* os) { *os << i.operation; }

class LackingOperation : public ::testing::TestWithParam<Import> {
protected:
    void SetUp() override {
        // The random suffix keeps tests that run at the same time out of each other's directories.
        dir = fs::temp_directory_path() / ("tarn-lacking-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        const fs::path lacking = fs::path(TARN_TEST_LACKING_DIR) / ("lacking-" + std::string(GetParam().operation));
        // The copy has the same file name whichever operation is lacking; only the source
        // directory differs.
        fs::copy_file(lacking / "libCanAdapter.so", dir / "libCanAdapter.so");
        fs::copy_file(harness::bin_dir() / "libtarnatoms.so", dir / "libtarnatoms.so");
        // All six are copied, the one to be refused too, so its load cannot fail merely for want
        // of the file.
        for (const auto& i : imports) fs::copy_file(harness::deliverable_file(i.block), file(i.block));
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path file(const std::string& block) const { return dir / (block + std::string(tarn::sim::mex_extension)); }
    fs::path dir;
};

TEST_P(LackingOperation, OnlyTheDeliverableTakingItIsRefused) {
    const std::string_view missing = GetParam().operation;
    std::vector<std::shared_ptr<const Deliverable>> loaded;
    for (const auto& i : imports) {
        SCOPED_TRACE(i.block);
        if (i.operation == missing) {
            try {
                Deliverable::load(file(i.block), i.block);
                ADD_FAILURE() << "loaded although libCanAdapter.so lacks " << missing;
            } catch (const Error& e) {
                // An exception of another type is not caught here and fails the test.
                const std::string message = e.what();
                EXPECT_NE(message.find(std::string("block '") + i.block + "'"), std::string::npos) << message;
                EXPECT_NE(message.find(missing), std::string::npos) << message;
            }
        } else {
            const auto d = Deliverable::load(file(i.block), i.block);
            tarn::sim::Block b(i.block, d);
            b.initialize_sizes();
            EXPECT_TRUE(b.declarations().complete());
            // Held to the end of the test, so with can_status lacking, tarn_open and tarn_clear
            // are still loaded when tarn_probe is refused.
            loaded.push_back(d);
        }
    }
    // Six rows less the refused one; a parameter matching no row would give 6.
    EXPECT_EQ(loaded.size(), 5u);
}

// The operation becomes the test name's suffix, as in /can_read, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, LackingOperation, ::testing::ValuesIn(imports),
                         [](const auto& test) { return std::string(test.param.operation); });

}  // namespace
