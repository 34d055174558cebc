// The README holds to the code: its status table is the status words' table,
// every model it shows runs, and every command it shows runs where it says
// it is typed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "markdown.h"
#include "process_runner.h"
#include "scratch.h"
#include "tarn/can.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

const fs::path source_dir = TARN_TEST_SOURCE_DIR;

std::vector<std::string> readme_lines() { return text::split(text::without_carriage_returns(files::read(source_dir / "README.md")), '\n'); }

// The cells of a Markdown table row, trimmed.
std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> cells;
    for (auto& cell : text::split(row.substr(1), '|')) {
        const auto first = cell.find_first_not_of(' ');
        const auto last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

TEST(Readme, TheStatusTableIsTheTableOfStatusWords) {
    const auto lines = readme_lines();
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != "### Status words") ++at;
    ASSERT_LT(at, lines.size()) << "no section '### Status words'";
    while (at < lines.size() && lines[at].rfind("| Word |", 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "no status table";
    EXPECT_EQ(cells_of(lines[at]).at(1), "Decimal");

    std::vector<CanStatus> rows;
    for (at += 2; at < lines.size() && lines[at].rfind("| `0x", 0) == 0; ++at) {
        const auto cells = cells_of(lines[at]);
        ASSERT_GE(cells.size(), 5u) << lines[at];
        const auto word = static_cast<CanStatus>(std::stoul(cells[0].substr(1, 10), nullptr, 16));
        EXPECT_EQ(cells[0], "`0x" + std::string(cells[0].substr(3, 8)) + "`") << "eight hex digits: " << lines[at];
        EXPECT_EQ(cells[1], std::to_string(word)) << "the decimal beside the hex: " << lines[at];
        if (word == CAN_OK) {
            EXPECT_EQ(cells[2], "`CAN_OK`");
        } else {
            const tarn::CanStatusWord* known = nullptr;
            for (const auto& w : tarn::can_status_words)
                if (w.bit == word) known = &w;
            ASSERT_NE(known, nullptr) << "a word the table of status words lacks: " << lines[at];
            EXPECT_EQ(cells[2], "`" + std::string(known->name) + "`") << lines[at];
        }
        rows.push_back(word);
    }
    std::vector<CanStatus> expected{CAN_OK};
    for (const auto& w : tarn::can_status_words) expected.push_back(w.bit);
    EXPECT_EQ(rows, expected) << "every status word, in bit order";
}

// Each TOML block of the README is a whole model: tarnsim runs it, beside
// copies of the examples' bus logs and the example ECU's FMU that it may
// name, without a word on standard error but the notes of its faults
// ("<model>:<line>: note: ...").
TEST(Readme, EveryModelItShowsRuns) {
    const auto lines = readme_lines();
    std::vector<std::string> models;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "```toml") continue;
        std::string model;
        for (++i; i < lines.size() && lines[i] != "```"; ++i) model += lines[i] + "\n";
        models.push_back(model);
    }
    ASSERT_GE(models.size(), 2u);
    for (std::size_t m = 0; m < models.size(); ++m) {
        const auto file = scratch::write("model" + std::to_string(m) + ".toml", models[m]);
        for (const auto& entry : fs::directory_iterator(source_dir / "examples"))
            if (entry.path().extension() == ".log") {
                // Removed first: MinGW's copy_file refuses to overwrite.
                const auto copy = file.parent_path() / entry.path().filename();
                fs::remove(copy);
                fs::copy_file(entry.path(), copy);
            }
        const fs::path ecu = TARN_TEST_ECU_DIR "/ecu.fmu";
        fs::remove(file.parent_path() / ecu.filename());
        fs::copy_file(ecu, file.parent_path() / ecu.filename());
        const auto trace = scratch::file("trace" + std::to_string(m) + ".csv");
        const auto r =
            process::run(TARN_TEST_TARNSIM, {"run", "--check-bounds", file.string(), "--out", trace.string()});
        EXPECT_EQ(r.code, 0) << "model " << m << " of the README:\n" << models[m] << r.err;
        for (const auto& line : text::split(text::without_carriage_returns(r.err), '\n'))
            EXPECT_TRUE(line.starts_with(file.string() + ":") && line.find(": note: ") != std::string::npos)
                << "model " << m << " of the README:\n" << models[m] << line;
        EXPECT_GE(text::split(files::read(trace), '\n').size(), 2u) << "a header and a row at least";
    }
}

// The workflows of CMakePresets.json: the names of the entries of
// "workflowPresets", each on a line of its own (a step names its preset on
// the step's line).
std::set<std::string> workflow_presets() {
    const auto presets = files::read(source_dir / "CMakePresets.json");
    std::set<std::string> names;
    const auto section = presets.find("\"workflowPresets\"");
    if (section == std::string::npos) return names;
    for (const auto& line : text::split(presets.substr(section), '\n')) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos || line.compare(first, 9, "\"name\": \"") != 0) continue;
        const auto from = first + 9;
        names.insert(line.substr(from, line.find('"', from) - from));
    }
    return names;
}

// Where a reader types the README's shell blocks. Every block says it, so
// each new one is either run by the tests below or says why not; the
// commands typed in a fresh clone, first of all the two at the top, are
// workflows, as is every workflow the README names; and every link to a
// section names one.
TEST(Readme, EveryShellBlockSaysWhereItIsTyped) {
    const auto readme = files::read(source_dir / "README.md");
    const std::set<std::string> places{"fresh-clone", "after-demo", "after-tests", "shown-only"};
    const auto workflows = workflow_presets();
    ASSERT_TRUE(workflows.contains("demo") && workflows.contains("test")) << "CMakePresets.json";

    const auto blocks = markdown::shell_blocks(readme);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].place, "fresh-clone") << "README.md:" << blocks[0].line << ": the first commands";
    ASSERT_GE(blocks[0].commands.size(), 2u);
    EXPECT_TRUE(blocks[0].commands[0].starts_with("cmake --workflow --preset demo ")) << blocks[0].commands[0];
    EXPECT_TRUE(blocks[0].commands[1].starts_with("cmake --workflow --preset test ")) << blocks[0].commands[1];
    for (const auto& block : blocks) {
        EXPECT_TRUE(places.contains(block.place))
            << "README.md:" << block.line << ": a shell block whose info string says no place it is typed in (\""
            << block.place << "\"; see the comment at the top of README.md)";
        if (block.place != "fresh-clone") continue;
        for (const auto& command : block.commands)
            EXPECT_TRUE(command.starts_with("cmake --workflow --preset "))
                << "README.md:" << block.line << ": " << command;
    }

    const std::string workflow = "cmake --workflow --preset ";
    const auto shown = markdown::without_comments(readme);
    std::set<std::string> named;
    for (auto at = shown.find(workflow); at != std::string::npos; at = shown.find(workflow, at + 1)) {
        const auto from = at + workflow.size();
        const auto name = shown.substr(from, shown.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", from) - from);
        EXPECT_TRUE(workflows.contains(name)) << "README.md names the workflow " << name
                                              << ", which CMakePresets.json lacks";
        named.insert(name);
    }
    for (const auto& name : workflows)
        EXPECT_TRUE(named.contains(name)) << "README.md does not name the workflow " << name;

    EXPECT_EQ(markdown::links_to_no_section(readme), std::vector<std::string>{}) << "README.md lines";
}

#if !defined(_WIN32)
const fs::path bin_dir = TARN_TEST_BIN_DIR;

// A scratch copy of the source directory as a reader has it after a build:
// the examples, and the given files of this build's bin directory in
// build/<preset>/bin.
fs::path sources_after(const std::string& preset, const std::vector<fs::path>& built) {
    const auto root = scratch::dir() / "tarn";
    fs::create_directories(root);
    fs::copy(source_dir / "examples", root / "examples", fs::copy_options::recursive);
    for (const auto& file : built) {
        const auto relative = file.lexically_relative(bin_dir);
        EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << file << " is not in " << bin_dir;
        const auto copy = root / "build" / preset / "bin" / relative;
        fs::create_directories(copy.parent_path());
        fs::copy(file, copy, fs::copy_options::recursive);
    }
    return root;
}

// After the demo: a copy of what it builds, with a tarnsim that has reports
// where the demo's has none, so no command typed there asks for one.
TEST(Readme, ItsCommandsRunAfterTheDemo) {
    std::vector<fs::path> built;
    for (const auto& file : text::split(TARN_TEST_DEMO_FILES, '|')) built.emplace_back(file);
    const auto blocks = markdown::shell_blocks(files::read(source_dir / "README.md"));
    for (const auto& block : blocks) {
        if (block.place != "after-demo") continue;
        for (const auto& command : block.commands)
            EXPECT_TRUE(command.find("--report") == std::string::npos &&
                        command.find("tarnsim report") == std::string::npos)
                << "README.md:" << block.line << ": the demo's tarnsim has no reports: " << command;
    }
    markdown::run_commands(blocks, "after-demo", sources_after("demo", built), "README.md");
}

// After the test workflow: a copy of its bin directory, this build's, and
// of the example ECU's FMU and model beside it.
TEST(Readme, ItsCommandsRunAfterTheTests) {
    std::vector<fs::path> built;
    for (const auto& entry : fs::directory_iterator(bin_dir)) built.push_back(entry.path());
    const auto root = sources_after("dev", built);
    const auto ecu = root / "build" / "dev" / "examples" / "fmu";
    fs::create_directories(ecu);
    for (const char* file : {"ecu.fmu", "ecu.toml"}) fs::copy_file(fs::path(TARN_TEST_ECU_DIR) / file, ecu / file);
    markdown::run_commands(markdown::shell_blocks(files::read(source_dir / "README.md")), "after-tests", root,
                           "README.md");
}
#endif

}  // namespace
