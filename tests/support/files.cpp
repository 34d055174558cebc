/*
 * Copies a file's stream buffer into a string, without line-end translation or whitespace
 * skipping.
 */
#include "files.h"

#include <fstream>
#include <iterator>

namespace files {

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace files
