// Reading whole files, for tests and benchmarks that compare what was
// written.
#pragma once

#include <filesystem>
#include <string>

namespace files {

// The file's bytes as they are; empty when it cannot be read, as a file
// that a program has not written yet.
std::string read(const std::filesystem::path& file);

}  // namespace files
