// Loading deliverables: this program links no adapter library, so a
// deliverable finds one only where the platform's library search looks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "scratch.h"

namespace fs = std::filesystem;
using tarn::sim::Block;
using tarn::sim::Deliverable;
using tarn::sim::Error;

namespace {

std::string adapter_file() {
#if defined(_WIN32)
    return "CanAdapter.dll";
#else
    return "libCanAdapter.so";
#endif
}

class Loading : public ::testing::Test {
protected:
    void SetUp() override { dir = scratch::dir(); }
    // Copies a deliverable under a file name that may differ from the block's own. copy_file
    // throws if the target exists, so a test can use each name once.
    fs::path copy(const std::string& block, const std::string& as) {
        const fs::path to = dir / (as + std::string(tarn::sim::mex_extension));
        fs::copy_file(harness::deliverable_file(block), to);
        return to;
    }
    fs::path dir;
};

// Returns an Error's text, or an empty string when nothing was thrown, which makes the callers'
// searches for a name fail. Exceptions of other types pass through and fail the test.
std::string message_of(const auto& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST_F(Loading, ABlockLoadedUnderAnotherNameIsRefusedWithBothNames) {
    fs::copy_file(harness::bin_dir() / adapter_file(), dir / adapter_file());
    const auto file = copy("tarn_probe", "tarn_renamed");
    // Loading succeeds under the wrong name; the mismatch comes out only when initialize_sizes
    // first calls the block.
    const auto d = Deliverable::load(file, "tarn_renamed");
    Block b("probe", d, tarn::sim::BlockSettings{0, {}, true});  // the calls logged
    const std::string message = message_of([&] { b.initialize_sizes(); });
    EXPECT_NE(message.find("tarn_renamed"), std::string::npos) << message;
    EXPECT_NE(message.find("tarn_probe"), std::string::npos) << message;
    // Nothing was declared on the block's behalf.
    EXPECT_TRUE(b.declarations().calls.empty());
}

// The adapter library is deliberately not copied here, and the error must name both the block and
// the library it could not find.
TEST_F(Loading, ABlockWithoutItsAdapterLibraryDoesNotLoad) {
    const auto file = copy("tarn_probe", "tarn_probe");
    const std::string message = message_of([&] { Deliverable::load(file, "tarn_probe"); });
    EXPECT_NE(message.find("tarn_probe"), std::string::npos) << message;
    EXPECT_NE(message.find(adapter_file()), std::string::npos) << message;
}

TEST_F(Loading, AFileThatIsNoLibraryIsRefused) {
    const fs::path file = dir / ("tarn_junk" + std::string(tarn::sim::mex_extension));
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // opens the file.
    std::ofstream(file) << "not a library";
    EXPECT_NE(message_of([&] { Deliverable::load(file, "tarn_junk"); }), "");
}

// Counterpart of the case without the library: the same block under the same name, with the
// adapter copied beside it as the only change, which pins that failure on the missing library.
TEST_F(Loading, ABlockBesideTheAdapterLibraryLoads) {
    fs::copy_file(harness::bin_dir() / adapter_file(), dir / adapter_file());
    const auto d = Deliverable::load(copy("tarn_probe", "tarn_probe"), "tarn_probe");
    Block b("probe", d);
    b.initialize_sizes();
    EXPECT_TRUE(b.declarations().complete());
}

}  // namespace
