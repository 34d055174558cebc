// Reading text files and splitting them, for tests that check what programs
// wrote.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace text {

// The whole file, with carriage returns dropped so Windows output compares
// like native output.
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string content = s.str();
    std::erase(content, '\r');
    return content;
}

inline std::vector<std::string> split(const std::string& content, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(content);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

}  // namespace text
