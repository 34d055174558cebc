// Files for one test, in the build tree: named after the running test, so
// tests running side by side never share one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace scratch {

inline std::filesystem::path file(const std::string& name) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(TARN_TEST_SCRATCH_DIR) / test->test_suite_name();
    std::filesystem::create_directories(dir);
    return dir / (std::string(test->name()) + "_" + name);
}

inline std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

inline std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace scratch
