// The example models run by tarnsim on the stand-in's virtual bus, checked by
// what each one says it shows rather than by a copy of its trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

using text::split;

// A file as tarnsim wrote it, in text mode on Windows.
std::string read_file(const fs::path& file) { return text::without_carriage_returns(files::read(file)); }

// A CSV trace by column: each column's values, one per step.
using Trace = std::map<std::string, std::vector<double>>;

Trace parse_trace(const std::string& text) {
    const auto lines = split(text, '\n');
    Trace trace;
    if (lines.empty()) return trace;
    const auto header = split(lines[0], ',');
    for (std::size_t row = 1; row < lines.size(); ++row) {
        const auto cells = split(lines[row], ',');
        EXPECT_EQ(cells.size(), header.size()) << "row " << row;
        for (std::size_t c = 0; c < header.size() && c < cells.size(); ++c)
            trace[header[c]].push_back(std::strtod(cells[c].c_str(), nullptr));
    }
    return trace;
}

class Examples : public ::testing::Test {
protected:
    static fs::path example(const std::string& name) { return fs::path(TARN_TEST_EXAMPLES_DIR) / name; }

    // Runs tarnsim on a model file; the trace by column. Fails the test when
    // tarnsim does not finish cleanly: with nothing on standard error but
    // the notes given, one line each, "<model>:<line>: note: <note>".
    Trace run(const fs::path& model, const std::vector<std::string>& notes = {}) {
        const fs::path out = scratch::file("trace.csv");
        std::error_code ec;
        fs::remove(out, ec);
        const auto r =
            process::run(TARN_TEST_TARNSIM, {"run", "--check-bounds", model.string(), "--out", out.string()});
        const std::string err = text::without_carriage_returns(r.err);
        EXPECT_EQ(r.code, 0) << model << "\n" << err;
        const auto lines = split(err, '\n');
        EXPECT_EQ(lines.size(), notes.size()) << model << "\n" << err;
        for (std::size_t i = 0; i < lines.size() && i < notes.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(model.string() + ":", 0), 0u) << lines[i];
            EXPECT_TRUE(lines[i].ends_with(": note: " + notes[i])) << lines[i] << "\nwanted " << notes[i];
        }
        return parse_trace(read_file(out));
    }

    // A copy of an example with one piece of its text replaced.
    fs::path variant(const std::string& name, const std::string& from, const std::string& to) {
        std::string text = read_file(example(name));
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in " << name;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return scratch::write(std::to_string(++variants) + "-" + name, text);
    }

    int variants = 0;
};

// The columns a test reads, each with one value per step.
void expect_columns(const Trace& t, const std::vector<std::string>& names, std::size_t steps) {
    for (const auto& n : names) {
        ASSERT_TRUE(t.count(n)) << "no column " << n;
        ASSERT_EQ(t.at(n).size(), steps) << n;
    }
}

TEST_F(Examples, LoopbackReceivesOnChannel82WhatChannel81SendsInTheSameStep) {
    const Trace t = run(example("loopback.toml"));
    ASSERT_TRUE(t.count("time"));
    const std::size_t steps = t.at("time").size();
    ASSERT_GE(steps, 2u);
    expect_columns(t, {"open81:0", "open82:0", "send:0", "fetch:0", "fetch:1", "fetch:2", "fetch:3"}, steps);
    for (std::size_t k = 0; k < steps; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        EXPECT_EQ(t.at("open81:0")[k], k == 0 ? 0.0 : 1024.0);
        EXPECT_EQ(t.at("open82:0")[k], k == 0 ? 0.0 : 1024.0);
        EXPECT_EQ(t.at("send:0")[k], 0.0);
        EXPECT_EQ(t.at("fetch:0")[k], 0.0) << "read, and nothing left queued";
        EXPECT_EQ(t.at("fetch:1")[k], 0x123);
        EXPECT_EQ(t.at("fetch:2")[k], 0.0);
        EXPECT_EQ(t.at("fetch:3")[k], 8.0);
        EXPECT_EQ(t.at("fetch:4[0]").at(k), static_cast<double>(k)) << "the counter sent at this step";
        for (int i = 1; i < 8; ++i) EXPECT_EQ(t.at("fetch:4[" + std::to_string(i) + "]").at(k), 0x11 * i);
    }
}

TEST_F(Examples, FilterLetsOnlyTheIdentifiersInItsRangeArrive) {
    const std::string mode_0 = "from..to pass\ntype = \"constant\"\nvalue = 0\n";
    const std::string mode_1 = "from..to pass\ntype = \"constant\"\nvalue = 1\n";
    const std::string mode_2 = "from..to pass\ntype = \"constant\"\nvalue = 2\n";
    struct Case {
        const char* what;
        fs::path model;
        double accept_status;
        bool (*arrives)(std::uint32_t id);
    };
    const Case cases[] = {
        {"as written: 0x100 to 0x103", example("filter.toml"), 0.0,
         [](std::uint32_t id) { return id >= 0x100 && id <= 0x103; }},
        {"a range of one", variant("filter.toml", "value = 0x103", "value = 0x100"), 0.0,
         [](std::uint32_t id) { return id == 0x100; }},
        {"mode 1 passes 29-bit frames only", variant("filter.toml", mode_0, mode_1), 0.0,
         [](std::uint32_t) { return false; }},
        {"mode 2 passes everything", variant("filter.toml", mode_0, mode_2), 0.0,
         [](std::uint32_t) { return true; }},
        {"from above to is refused and no filter is set",
         variant("filter.toml", "value = 0x103", "value = 0xFF"), 32768.0, [](std::uint32_t) { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Trace t = run(c.model);
        const std::size_t steps = t.count("time") ? t.at("time").size() : 0;
        expect_columns(t, {"accept:0", "id:0", "send:0", "fetch:0", "fetch:1", "fetch:4[0]"}, steps);
        ASSERT_GE(steps, 4u);
        double last_id = 0, last_step = 0;
        for (std::size_t k = 0; k < steps; ++k) {
            SCOPED_TRACE("step " + std::to_string(k));
            const auto id = static_cast<std::uint32_t>(t.at("id:0")[k]);
            EXPECT_EQ(t.at("accept:0")[k], c.accept_status);
            EXPECT_EQ(t.at("send:0")[k], 0.0);
            if (c.arrives(id)) {
                last_id = id;
                last_step = static_cast<double>(k);
            }
            EXPECT_EQ(t.at("fetch:0")[k], c.arrives(id) ? 0.0 : 1.0) << std::hex << "id 0x" << id;
            EXPECT_EQ(t.at("fetch:1")[k], last_id) << "the last identifier that arrived";
            EXPECT_EQ(t.at("fetch:4[0]")[k], last_step) << "the step that sent it";
        }
    }
}

TEST_F(Examples, FilterSendsIdentifiersOnBothSidesOfTheRange) {
    const Trace t = run(example("filter.toml"));
    ASSERT_TRUE(t.count("id:0"));
    int inside = 0, below = 0, above = 0;
    for (double id : t.at("id:0")) {
        if (id < 0x100) ++below;
        else if (id > 0x103) ++above;
        else ++inside;
    }
    EXPECT_GE(inside, 2);
    EXPECT_GE(below, 1);
    EXPECT_GE(above, 1);
}

TEST_F(Examples, AllSixBlocksRunInOneModel) {
    const Trace t = run(example("all_blocks.toml"));
    const std::size_t steps = t.count("time") ? t.at("time").size() : 0;
    ASSERT_GE(steps, 3u);
    const std::map<std::string, double> every_step = {
        {"accept:0", 0},   {"send_in:0", 0}, {"send_out:0", 0}, {"probe:0", 32}, {"fetch:0", 0},
        {"fetch:1", 0x123}, {"fetch:2", 0},  {"fetch:3", 8},    {"clear:0", 0},
    };
    for (const auto& [column, value] : every_step) {
        ASSERT_TRUE(t.count(column)) << column;
        for (std::size_t k = 0; k < steps; ++k) EXPECT_EQ(t.at(column).at(k), value) << column << " at step " << k;
    }
    for (std::size_t k = 0; k < steps; ++k) {
        EXPECT_EQ(t.at("open81:0").at(k), k == 0 ? 0.0 : 1024.0);
        EXPECT_EQ(t.at("open82:0").at(k), k == 0 ? 0.0 : 1024.0);
        EXPECT_EQ(t.at("fetch:4[0]").at(k), static_cast<double>(k));
    }
}

// The status of a channel at step k of a fault example: the word for each
// span of steps [from, until), 0 outside them.
struct Span {
    std::size_t from, until;
    double word;
};
double at(std::size_t k, std::initializer_list<Span> spans) {
    for (const Span& s : spans)
        if (k >= s.from && k < s.until) return s.word;
    return 0;
}
constexpr double warning = 0x10000, passive = 0x20000, bus_off = 0x40000, no_ack = 0x80000;
constexpr std::size_t end = 1000;

TEST_F(Examples, FaultsTakeASenderOffTheBusAndBackAndLeaveALoneSenderUnacknowledged) {
    const Trace t = run(example("faults.toml"),
                        {"bus_off on channel 81 from 0.2 s until 0.4 s: off the bus for 10 steps, 10 frames refused",
                         "no_ack on channel 83 from 0.1 s until 0.6 s: 25 frames not acknowledged in 25 steps"});
    expect_columns(t, {"send81:0", "probe81:0", "fetch82:0", "fetch82:1", "fetch82:4[0]", "send83:0", "probe83:0"},
                   76);
    for (std::size_t k = 0; k < 76; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const bool off = k >= 10 && k < 20;  // 0.2 s until 0.4 s
        EXPECT_EQ(t.at("send81:0")[k], off ? bus_off : 0);
        EXPECT_EQ(t.at("probe81:0")[k], off ? bus_off : 0);
        EXPECT_EQ(t.at("fetch82:0")[k], off ? 1 : 0) << "nothing arrives while 81 is off";
        EXPECT_EQ(t.at("fetch82:1")[k], 0x123);
        EXPECT_EQ(t.at("fetch82:4[0]")[k], off ? 9 : static_cast<double>(k)) << "held at step 9's frame";
        // 0.1 s until 0.6 s unacknowledged: the counter at 8 a frame reaches
        // 96 at the 12th (step 16), 128 at the 16th (step 20) and stays;
        // then 1 off a frame: 127 at step 30, 95 at step 62.
        EXPECT_EQ(t.at("send83:0")[k], k >= 5 && k < 30 ? no_ack : 0);
        EXPECT_EQ(t.at("probe83:0")[k], at(k, {{16, 20, warning}, {20, 30, passive}, {30, 62, warning}}));
    }
}

TEST_F(Examples, UnderWarningErrorPassiveLostFramesAndErrorFramesTheFramesStillFlow) {
    const Trace t = run(example("bus_errors.toml"),
                        {"warning on channel 81 from 0.1 s until 0.3 s: at warning or worse for 10 steps",
                         "error_passive on channel 81 from 0.2 s until 0.3 s: error passive or worse for 5 steps",
                         "drop on channel 81 from 0.4 s until 0.6 s, every 3rd frame: 3 of 10 frames lost in 10 steps",
                         "error_frames on channel 85 from 0.7 s until 1.1 s: 20 error frames in 20 steps"});
    expect_columns(t, {"send81:0", "probe81:0", "fetch82:0", "fetch82:4[0]", "probe82:0"}, 76);
    for (std::size_t k = 0; k < 76; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        EXPECT_EQ(t.at("send81:0")[k], 0) << "a sender sees nothing of these";
        // Scripted, then 8 a step from the error frames of steps 35 to 54:
        // 96 at the 12th, 128 at the 16th; 81 hears no frame to lower it.
        EXPECT_EQ(t.at("probe81:0")[k], at(k, {{5, 10, warning}, {10, 15, passive}, {46, 50, warning}, {50, end, passive}}));
        // Every 3rd frame from step 20 to 29 lost.
        const bool lost = k == 22 || k == 25 || k == 28;
        EXPECT_EQ(t.at("fetch82:0")[k], lost ? 1 : 0);
        EXPECT_EQ(t.at("fetch82:4[0]")[k], static_cast<double>(lost ? k - 1 : k));
        // 8 up for an error frame, 1 down for 81's frame: 7 a step, 98 at the
        // 14th, 133 at the 19th, 140 after the last; then 1 down a step.
        EXPECT_EQ(t.at("probe82:0")[k], at(k, {{48, 53, warning}, {53, 67, passive}, {67, end, warning}}));
    }
}

// The ECU of examples/fmu runs from the build, where its FMU is: twice, each
// run's trace and bus log its golden ones byte for byte. Each request the
// tester sends at an even step is answered at the next step, from the ECU's
// update phase: 0x7E8, the counter, 0x62, the request's bytes 1 to 5, the
// checksum; until the first answer the frame has length 0.
TEST_F(Examples, TheEcuFmuAnswersEachRequestAtTheNextStep) {
    const fs::path model = TARN_TEST_ECU_MODEL;
    const fs::path sources = fs::path(TARN_TEST_EXAMPLES_DIR) / "fmu";
    for (const char* pass : {"first", "second"}) {
        SCOPED_TRACE(pass);
        const fs::path out = scratch::file(std::string(pass) + ".csv"), log = scratch::file(std::string(pass) + ".log");
        const auto r = process::run(TARN_TEST_TARNSIM, {"run", "--check-bounds", model.string(), "--out", out.string(),
                                                       "--bus-log", log.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(out), read_file(sources / "ecu.csv"));
        EXPECT_EQ(read_file(log), read_file(sources / "ecu.log"));
    }
    const Trace t = parse_trace(read_file(sources / "ecu.csv"));
    const std::size_t steps = t.at("time").size();
    ASSERT_EQ(steps, 11u);
    double answered = 0;
    for (std::size_t k = 0; k < steps; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        EXPECT_EQ(t.at("fetch:1")[k], k % 2 == 0 ? 0x7E0 : 0x100) << "what the tester sent in this step";
        EXPECT_EQ(t.at("ecu:0")[k], 0x7E8);
        if (k > 0 && (k - 1) % 2 == 0) ++answered;
        EXPECT_EQ(t.at("ecu:4")[k], answered) << "requests answered by the step before";
        EXPECT_EQ(t.at("ecu:2")[k], answered == 0 ? 0 : 8);
        EXPECT_EQ(t.at("answer:0")[k], 0) << "sent";
        if (answered == 0) continue;
        // The request answered last: the one of the last even step before k.
        const std::size_t asked = (k - 1) / 2 * 2;
        EXPECT_EQ(t.at("ecu:3[0]")[k], answered);
        EXPECT_EQ(t.at("ecu:3[1]")[k], t.at("fetch:4[0]")[asked] + 0x40);
        double sum = 0;
        for (int i = 0; i < 7; ++i) {
            if (i >= 2) {
                EXPECT_EQ(t.at("ecu:3[" + std::to_string(i) + "]")[k], t.at("fetch:4[" + std::to_string(i - 1) + "]")[asked]);
            }
            sum += t.at("ecu:3[" + std::to_string(i) + "]")[k];
        }
        EXPECT_EQ(t.at("ecu:3[7]")[k], 255 - static_cast<int>(sum) % 256) << "the checksum";
    }
}

}  // namespace
