// The kernel fixture's host side: one boot of a real Linux kernel under QEMU
// (boot_vm.sh) with a guest's files, and what the guest's suite left in /out
// read back from the serial console into files on this machine.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "process_runner.h"

#ifndef TARN_BOOT_VM
#error "TARN_BOOT_VM must name tests/kernel/boot_vm.sh"
#endif

namespace kernel_vm {

struct Guest {
    std::filesystem::path suite;          // the script the guest runs
    std::vector<std::string> modules;     // loaded first, in order
    std::vector<std::string> programs;    // NAME[:DEBIAN_PACKAGE] found on PATH, or a path
    std::vector<std::pair<std::filesystem::path, std::string>> copies;  // this machine's path, the guest's
    std::vector<std::string> qemu_arguments;
    int timeout_seconds = 300;
};

struct Result {
    std::string error;  // empty when the guest ran to its end
    int suite_status = -1;
};

inline std::string base64_decoded(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;  // line ends, padding
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The files of the console's "@@file NAME" blocks, written under out.
inline Result unpack(const std::string& console, const std::filesystem::path& out) {
    Result r;
    std::istringstream lines(console);
    std::string line, name, body;
    bool in_file = false, done = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (in_file) {
            if (line == "@@end") {
                const std::filesystem::path file = out / name;
                std::filesystem::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary) << base64_decoded(body);
                in_file = false;
            } else {
                body += line;
            }
        } else if (const auto at = line.find("@@file "); at != std::string::npos) {
            // The firmware's last escape codes may share the first line.
            name = line.substr(at + 7);
            body.clear();
            in_file = true;
        } else if (line.rfind("@@status ", 0) == 0) {
            r.suite_status = std::atoi(line.c_str() + 9);
        } else if (line == "@@done") {
            done = true;
        }
    }
    if (!done) r.error = "the guest's console ends before its suite did";
    return r;
}

// Boots once. The guest's files land in work/out; work also holds the
// guest's root, its initramfs and the console. Result::error says why the
// suite did not run to its end: something missing (and how to get it), or
// the console's last lines.
inline Result boot(const Guest& g, const std::filesystem::path& kernel, const std::filesystem::path& work) {
    std::filesystem::remove_all(work / "out");
    std::filesystem::create_directories(work);
    std::vector<std::string> arguments = {"--kernel", kernel.string(), "--work", work.string(), "--suite",
                                          g.suite.string(), "--timeout", std::to_string(g.timeout_seconds)};
    for (const auto& m : g.modules) arguments.insert(arguments.end(), {"--module", m});
    for (const auto& p : g.programs) arguments.insert(arguments.end(), {"--program", p});
    for (const auto& [from, to] : g.copies) arguments.insert(arguments.end(), {"--copy", from.string() + "=" + to});
    arguments.push_back("--");
    arguments.insert(arguments.end(), g.qemu_arguments.begin(), g.qemu_arguments.end());

    const process::Result run = process::run(TARN_BOOT_VM, arguments);
    if (run.code != 0) {
        Result r;
        r.error = run.err.empty() ? "boot_vm.sh failed with status " + std::to_string(run.code) : run.err;
        return r;
    }
    return unpack(files::read(work / "console.log"), work / "out");
}

}  // namespace kernel_vm
