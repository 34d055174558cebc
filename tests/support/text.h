// Splitting what programs wrote, for tests that check it.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace text {

inline std::vector<std::string> split(const std::string& content, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(content);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// The text with its carriage returns dropped, so what a Windows program
// wrote in text mode compares like native output.
inline std::string without_carriage_returns(std::string content) {
    std::erase(content, '\r');
    return content;
}

}  // namespace text
