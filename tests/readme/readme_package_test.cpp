// The package's manual, doc/README.md (tarn's README made to speak of the
// package), and the package README, in the package that the package test
// unpacks: the manual names no build of the sources, and every command
// either shows typed in the package runs in a copy of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "markdown.h"
#include "scratch.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

const fs::path unpacked = TARN_TEST_UNPACKED;

std::string manual() { return files::read(unpacked / "doc" / "README.md"); }

TEST(PackagedManual, SpeaksOfThePackage) {
    const auto text = manual();
    ASSERT_FALSE(text.empty()) << "no doc/README.md in " << unpacked;
    std::size_t number = 0;
    for (const auto& line : text::split(text, '\n')) {
        ++number;
        for (const auto* source : {"build/", "--preset", "<!--", "-->"})
            EXPECT_EQ(line.find(source), std::string::npos) << "doc/README.md:" << number << ": " << line;
    }
    const std::set<std::string> places{"in-package", "shown-only"};
    const auto blocks = markdown::shell_blocks(text);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].place, "in-package") << "doc/README.md:" << blocks[0].line << ": the first commands";
    for (const auto& block : blocks)
        EXPECT_TRUE(places.contains(block.place))
            << "doc/README.md:" << block.line << ": a block typed \"" << block.place << "\", not in the package";
    EXPECT_EQ(markdown::links_to_no_section(text), std::vector<std::string>{}) << "doc/README.md lines";
}

TEST(PackagedManual, ItsCommandsRunInThePackage) {
    const auto root = scratch::dir() / unpacked.filename();
    fs::copy(unpacked, root, fs::copy_options::recursive);
    markdown::run_commands(markdown::shell_blocks(manual()), "in-package", root, "doc/README.md");
    markdown::run_commands(markdown::shell_blocks(files::read(unpacked / "README.md")), "in-package", root,
                           "README.md");
}

}  // namespace
