// The kernel suite's one boot: chooses the random filter ranges, writes the
// models and the parameters, and runs kernel_suite.sh inside a real Linux
// kernel under QEMU with the deliverables, tarnsim, the SocketCAN library and
// can-utils. The cases of socketcan_kernel_test then check what it left.
//
// Seeded: TARN_SOCKETCAN_SEED=<n> chooses the same ranges again; the seed is
// printed and kept with the parameters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "kernel_vm.h"

namespace fs = std::filesystem;

namespace {

std::string hex(std::uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, v);
    return text;
}

// A random range of identifiers in 0..max, at least `least` wide and at
// most `most`.
std::pair<std::uint32_t, std::uint32_t> range(std::mt19937_64& random, std::uint32_t max, std::uint32_t least,
                                              std::uint32_t most) {
    const std::uint32_t width = least + static_cast<std::uint32_t>(random() % (most - least + 1));
    const std::uint32_t from = static_cast<std::uint32_t>(random() % (std::uint64_t{max} - width + 2));
    return {from, from + width - 1};
}

std::string substituted(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string mark = "${" + key + "}";
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
}

}  // namespace

int main() {
    const fs::path source = TARN_SOCKETCAN_SOURCE_DIR;
    const fs::path bin = TARN_TEST_BIN_DIR;
    const fs::path work = TARN_SOCKETCAN_KERNEL_WORK;
    const fs::path guest = work / "guest";
    fs::remove_all(guest);
    fs::create_directories(guest / "models");

    const char* seed_text = std::getenv("TARN_SOCKETCAN_SEED");
    const std::uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    std::printf("kernel suite seed %llu (TARN_SOCKETCAN_SEED=%llu repeats it)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);

    // Filters: 81 and 82 random 11-bit ranges, 83 and 84 random 29-bit ones
    // wide enough for cangen's random identifiers to fall in now and then;
    // 85 open in id mode 0, 86 29-bit frames in id mode 0.
    std::map<std::string, std::string> values;
    std::string boundary;
    for (int ch = 81; ch <= 84; ++ch) {
        const bool extended = ch >= 83;
        const std::uint32_t max = extended ? 0x1FFFFFFF : 0x7FF;
        const auto [from, to] = extended ? range(random, max, 1u << 26, 1u << 28) : range(random, max, 1, 1024);
        const std::string n = std::to_string(ch);
        values["FROM_" + n] = std::to_string(from);
        values["TO_" + n] = std::to_string(to);
        values["MODE_" + n] = extended ? "1" : "0";
        // Frames at both bounds and just outside them.
        for (const std::int64_t id : {std::int64_t{from} - 1, std::int64_t{from}, std::int64_t{to}, std::int64_t{to} + 1})
            if (id >= 0 && id <= max)
                boundary += hex(static_cast<std::uint32_t>(id), extended ? 8 : 3) + "#" + hex(static_cast<std::uint32_t>(ch), 2) + " ";
    }
    values["FROM_85"] = "0", values["TO_85"] = "0", values["MODE_85"] = "2";
    values["FROM_86"] = "0", values["TO_86"] = std::to_string(0x1FFFFFFF), values["MODE_86"] = "1";

    // The examples whose traces hold on any bus: every one but those that
    // need the stand-in's extras, a replay or scripted faults.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(TARN_EXAMPLES_DIR)) {
        if (entry.path().extension() != ".toml") continue;
        const std::string text = files::read(entry.path());
        if (text.find("type = \"replay\"") != std::string::npos || text.find("[[fault]]") != std::string::npos) continue;
        names.insert(entry.path().stem().string());
    }
    std::string examples;
    for (const std::string& name : names) examples += (examples.empty() ? "" : " ") + name;
    {
        std::ofstream params(guest / "params");
        params << "# kernel suite parameters, seed " << seed << "\n";
        params << "SEED=" << seed << "\n";
        for (const auto& [key, value] : values) params << key << "=" << value << "\n";
        params << "BOUNDARY_FRAMES='" << boundary << "'\n";
        params << "EXAMPLES='" << examples << "'\n";
    }
    for (const auto& entry : fs::directory_iterator(source / "models"))
        std::ofstream(guest / "models" / entry.path().filename()) << substituted(files::read(entry.path()), values);

    kernel_vm::Guest g;
    g.suite = source / "kernel_suite.sh";
    g.modules = {"can", "can-raw", "can-dev", "vcan", "sja1000", "kvaser_pci", "slcan"};
    g.programs = {"ip:iproute2", "candump:can-utils", "cansend:can-utils", "cangen:can-utils", "strace:strace"};
    // The host, the deliverables and the atom table, and the SocketCAN
    // library in a directory of its own: no stand-in is in the guest at all.
    g.copies = {{bin / "tarnsim", "/tarn/bin/tarnsim"},
                {bin / "libtarnatoms.so", "/tarn/bin/libtarnatoms.so"},
                {bin / "socketcan" / "libCanAdapter.so", "/tarn/bin/socketcan/libCanAdapter.so"},
                {TARN_SOCKETCAN_PROBE, "/tarn/operations_probe"},
                {TARN_SOCKETCAN_SLCAN_PEER, "/tarn/slcan_peer"},
                {guest / "models", "/tarn/models"},
                {guest / "params", "/tarn/params"},
                {TARN_EXAMPLES_DIR, "/tarn/examples"}};
    for (const char* block : {"tarn_open", "tarn_fetch", "tarn_send", "tarn_probe", "tarn_accept", "tarn_clear"})
        g.copies.emplace_back(bin / (std::string(block) + ".mexa64"), "/tarn/bin/" + std::string(block) + ".mexa64");
    // Two real controllers, QEMU's SJA1000 boards, on one emulated bus.
    g.qemu_arguments = {"-object", "can-bus,id=canbus0", "-device", "kvaser_pci,canbus=canbus0",
                        "-device", "kvaser_pci,canbus=canbus0"};

    const kernel_vm::Result r = kernel_vm::boot(g, TARN_KERNEL_DIR, work);
    if (!r.error.empty()) {
        std::fprintf(stderr, "the kernel suite did not run: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("the kernel suite ran (status %d); its files are in %s\n", r.suite_status, (work / "out").c_str());
    std::fputs(files::read(work / "out" / "suite.log").c_str(), stdout);
    return 0;
}
