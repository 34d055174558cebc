// Files for one test, in the build tree: a directory named after the running
// test, so tests running side by side never share one. It is emptied when the
// test first asks for it and kept afterwards, for a look after a failure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#ifndef TARN_TEST_SCRATCH_DIR
#error "TARN_TEST_SCRATCH_DIR must name the test program's scratch directory"
#endif

namespace scratch {

inline std::filesystem::path dir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) throw std::logic_error("scratch::dir() outside a test");
    // Parameterised names hold '/', which would make directories of them.
    std::string suite = test->test_suite_name(), name = test->name();
    std::replace(suite.begin(), suite.end(), '/', '.');
    std::replace(name.begin(), name.end(), '/', '.');
    const std::filesystem::path path = std::filesystem::path(TARN_TEST_SCRATCH_DIR) / suite / name;
    static std::filesystem::path prepared;
    if (path != prepared) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        prepared = path;
    }
    return path;
}

inline std::filesystem::path file(const std::string& name) { return dir() / name; }

inline std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace scratch
