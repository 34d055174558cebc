// Damaged copies of model files, the raw material of the model fuzzer's
// seeds in corpus/model-damaged:
//
//   model_damage OUT_DIR FILE...
//
// For each file, and for the file without its comment lines and again
// without its blank lines too: every prefix, cut at each byte, and the text
// with each byte in turn replaced by each of [ ] " = : # newline NUL 0x80.
// Files above 8 KiB are left out, saying so: their copies would be far too
// many and too large. The copies are numbered; `model_fuzz -merge=1` keeps
// those worth keeping.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"

namespace {

// The text without the lines that drop_line says to drop.
template <typename Drop>
std::string without_lines(const std::string& text, Drop drop_line) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, end - at);
        if (!drop_line(line)) out += line;
        at = end;
    }
    return out;
}

bool comment(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '#';
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: model_damage OUT_DIR FILE...\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    const char replacements[] = {'[', ']', '"', '=', ':', '#', '\n', '\0', '\x80'};
    long written = 0;
    const auto write = [&](const std::string& text) {
        std::ofstream(out / ("damaged-" + std::to_string(written++)), std::ios::binary) << text;
    };
    constexpr std::size_t largest = 8 * 1024;
    for (int i = 2; i < argc; ++i) {
        const std::string text = files::read(argv[i]);
        if (text.size() > largest) {
            std::printf("%s: left out, larger than 8 KiB\n", argv[i]);
            continue;
        }
        const std::string no_comments = without_lines(text, comment);
        const std::string no_blanks = without_lines(text, [](std::string_view l) { return comment(l) || blank(l); });
        for (const std::string& t : {text, no_comments, no_blanks}) {
            for (std::size_t n = 0; n < t.size(); ++n) write(t.substr(0, n));
            for (std::size_t at = 0; at < t.size(); ++at)
                for (char c : replacements) {
                    std::string damaged = t;
                    damaged[at] = c;
                    write(damaged);
                }
        }
    }
    std::printf("%ld damaged copies in %s\n", written, out.string().c_str());
    return 0;
}
