// What the README tests read in a Markdown file: its shell blocks, each with
// the place its info string says it is typed in, and its links to sections;
// and running a block's commands from a copy of that place.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "process_runner.h"
#include "text.h"

namespace markdown {

// The text with each HTML comment blanked out, its line breaks kept, so
// that line numbers stay those of the file: what a comment holds is not
// shown, and the package's text in the README is not the README's.
inline std::string without_comments(std::string text) {
    for (auto at = text.find("<!--"); at != std::string::npos; at = text.find("<!--", at)) {
        auto end = text.find("-->", at + 4);
        end = end == std::string::npos ? text.size() : end + 3;
        for (auto i = at; i < end; ++i)
            if (text[i] != '\n') text[i] = ' ';
        at = end;
    }
    return text;
}

struct Line {
    std::size_t number;  // from 1
    std::string text;
    bool fenced;         // inside a fenced block, its fences included
};

inline std::vector<Line> lines_of(const std::string& markdown) {
    std::vector<Line> lines;
    bool fenced = false;
    std::size_t number = 0;
    for (const auto& line : text::split(text::without_carriage_returns(without_comments(markdown)), '\n')) {
        const auto first = line.find_first_not_of(' ');
        const bool fence = first != std::string::npos && line.compare(first, 3, "```") == 0;
        lines.push_back({++number, line, fenced || fence});
        if (fence) fenced = !fenced;
    }
    return lines;
}

// A fenced block in a shell language: the second word of its info string
// says where its commands are typed ("sh after-demo"), empty when it says
// nothing.
struct ShellBlock {
    std::size_t line;
    std::string place;
    std::vector<std::string> commands;  // lines continued with \ joined, comments and blank lines left out
};

inline std::vector<ShellBlock> shell_blocks(const std::string& markdown) {
    const auto lines = lines_of(markdown);
    std::vector<ShellBlock> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& open = lines[i].text;
        if (open.rfind("```", 0) != 0) continue;
        const auto words = text::split(open.substr(3), ' ');
        const auto language = words.empty() ? "" : words[0];
        const bool shell = language == "sh" || language == "bash" || language == "shell" || language == "console";
        ShellBlock block{lines[i].number, words.size() > 1 ? words[1] : "", {}};
        std::string command;
        for (++i; i < lines.size() && lines[i].text.rfind("```", 0) != 0; ++i) {
            const auto& line = lines[i].text;
            if (!command.empty() && command.back() == '\\') {
                command.pop_back();
                command += line;
            } else {
                if (!command.empty()) block.commands.push_back(command);
                const auto first = line.find_first_not_of(' ');
                command = first == std::string::npos || line[first] == '#' ? "" : line;
            }
        }
        if (!command.empty()) block.commands.push_back(command);
        if (shell) blocks.push_back(block);
    }
    return blocks;
}

// A heading's anchor as GitHub makes it: lower case, punctuation dropped,
// spaces as hyphens.
inline std::string anchor_of(const std::string& heading) {
    std::string anchor;
    const auto title = heading.find_first_not_of("# ");
    for (const char c : heading.substr(title == std::string::npos ? heading.size() : title)) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_') anchor += static_cast<char>(std::tolower(u));
        else if (c == ' ') anchor += '-';
    }
    return anchor;
}

// Every "](#anchor)" link that names no heading of the file.
inline std::vector<std::string> links_to_no_section(const std::string& markdown) {
    const auto lines = lines_of(markdown);
    std::vector<std::string> anchors, missing;
    for (const auto& line : lines)
        if (!line.fenced && line.text.rfind("#", 0) == 0) anchors.push_back(anchor_of(line.text));
    for (const auto& line : lines) {
        for (auto at = line.text.find("](#"); at != std::string::npos; at = line.text.find("](#", at + 1)) {
            const auto end = line.text.find(')', at);
            const auto anchor = line.text.substr(at + 3, end - at - 3);
            if (std::find(anchors.begin(), anchors.end(), anchor) == anchors.end())
                missing.push_back(std::to_string(line.number) + ": #" + anchor);
        }
    }
    return missing;
}

// Runs every command of the blocks typed in `place`, one at a time in the
// file's order, by the shell in `root`, as a reader types them there: each
// must end with status 0 within a minute. `file` names the file in messages.
inline void run_commands(const std::vector<ShellBlock>& blocks, const std::string& place,
                         const std::filesystem::path& root, const std::string& file) {
    const std::filesystem::path shell = "/bin/sh", timeout = "/usr/bin/timeout";
    ASSERT_TRUE(std::filesystem::exists(timeout)) << timeout << " is missing (Debian: coreutils)";
    std::size_t run = 0;
    for (const auto& block : blocks) {
        if (block.place != place) continue;
        for (const auto& command : block.commands) {
            // The reader's adapter library is the one beside the deliverables.
            const auto script = "cd -- \"$0\" || exit 125\nunset LD_LIBRARY_PATH TARN_CAN_INTERFACES\n" + command;
            const auto r = process::run(timeout, {"-k", "5", "60", shell.string(), "-c", script, root.string()});
            EXPECT_EQ(r.code, 0) << file << ":" << block.line << ": `" << command << "` in " << root
                                 << (r.code == 124 ? " took more than a minute" : "") << "\n"
                                 << r.out.substr(0, 2000) << r.err;
            ++run;
        }
    }
    EXPECT_GT(run, 0u) << file << " has no command typed " << place;
}

}  // namespace markdown
