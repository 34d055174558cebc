// The README holds to the code: its status table is the status words' table,
// and every model it shows runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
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
// copies of the examples' bus logs that it may name, without a word on
// standard error but the notes of its faults ("<model>:<line>: note: ...").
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

}  // namespace
