// tarnsim's bus log and replay block, as a black box: models in, bus traces,
// CSV cells, messages and exit codes out.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "tarn/buslog.h"

namespace {

namespace fs = std::filesystem;

using process::Result;
using Arguments = std::vector<std::string>;

// Runs a program with its output and errors captured, in the test's
// environment with the given "NAME=value" entries set over it.
Result run(const fs::path& program, const Arguments& arguments, const std::vector<std::string>& environment = {}) {
    process::Options options;
    options.environment = environment;
    return process::run(program, arguments, options);
}

Result tarnsim(const Arguments& arguments, const std::vector<std::string>& environment = {}) {
    return run(TARN_TEST_TARNSIM, arguments, environment);
}

// can-utils' log2asc, the eight stand-in channels named in order.
Result log2asc(const fs::path& log, const fs::path& asc) {
    return run(TARN_LOG2ASC, {"-I", log.string(), "-O", asc.string(), "ch81", "ch82", "ch83", "ch84", "ch85", "ch86",
                              "ch87", "ch88"},
               {"TZ=UTC0"});
}

const fs::path examples = TARN_TEST_EXAMPLES_DIR;

std::vector<std::vector<std::string>> csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::istringstream cells_in(line);
        for (std::string cell; std::getline(cells_in, cell, ',');) cells.push_back(cell);
        rows.push_back(std::move(cells));
    }
    return rows;
}

// The columns of a CSV trace whose header starts with prefix, with the time.
std::vector<std::vector<std::string>> columns(const std::string& text, const std::string& prefix) {
    const auto rows = csv(text);
    std::vector<std::size_t> keep{0};
    for (std::size_t c = 1; c < rows.at(0).size(); ++c)
        if (rows[0][c].rfind(prefix, 0) == 0) keep.push_back(c);
    std::vector<std::vector<std::string>> out;
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (std::size_t c : keep) cells.push_back(row.at(c));
        out.push_back(std::move(cells));
    }
    return out;
}

std::string read_or_fail(const fs::path& p) {
    EXPECT_TRUE(fs::exists(p)) << p;
    return files::read(p);
}

TEST(TarnsimBusLog, RecordsTheGoldenTraceAndTwoRunsAreByteIdentical) {
    const auto first = scratch::file("first.log");
    const auto second = scratch::file("second.log");
    for (const auto& log : {first, second}) {
        const Result r = tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log", log.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, files::read(examples / "bus_record.csv"));
        EXPECT_EQ(r.err, "");
    }
    const std::string golden = files::read(examples / "bus_record.log");
    EXPECT_EQ(read_or_fail(first), golden);
    EXPECT_EQ(read_or_fail(second), golden);
}

TEST(TarnsimBusLog, Log2ascOfTheCandumpLogIsTheAscTrace) {
    // loopback.toml sends from step 0, so log2asc's clock, which starts at
    // the first frame, is the run's.
    const auto log = scratch::file("loopback.log");
    const auto asc = scratch::file("loopback.asc");
    const auto converted = scratch::file("log2asc.asc");
    for (const auto& file : {log, asc}) {
        const Result r = tarnsim({"run", (examples / "loopback.toml").string(), "--bus-log", file.string()});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    ASSERT_NE(std::strlen(TARN_LOG2ASC), 0u) << "log2asc was not found when the build was configured: install "
                                                "Debian's can-utils and configure again";
    const Result r = log2asc(log, converted);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string ours = read_or_fail(asc);
    EXPECT_EQ(files::read(converted), ours);
    EXPECT_EQ(tarn::buslog::read_trace(asc).size(), 11u) << ours;  // steps 0 to 10

    // When the first frame comes later, log2asc counts from it and we from
    // the start of the run: the frames agree, the times by that much.
    const auto late_log = examples / "bus_record.log";
    const auto late_asc = scratch::file("bus_record.asc");
    ASSERT_EQ(tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log", late_asc.string()}).code, 0);
    const Result late = log2asc(late_log, converted);
    ASSERT_EQ(late.code, 0) << late.err;
    const auto theirs = tarn::buslog::read_trace(converted);
    const auto ours_late = tarn::buslog::read_trace(late_asc);
    ASSERT_EQ(theirs.size(), ours_late.size());
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        EXPECT_EQ(std::memcmp(&theirs[i].message, &ours_late[i].message, sizeof(CanMessage)), 0) << i;
        EXPECT_EQ(theirs[i].interface, ours_late[i].interface) << i;
        EXPECT_EQ(theirs[i].direction, ours_late[i].direction) << i;
        EXPECT_EQ(theirs[i].time_us + 40000, ours_late[i].time_us) << i;
    }
}

TEST(TarnsimBusLog, TakesABaseOrTheWallClock) {
    const auto log = scratch::file("based.log");
    Result r = tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log", log.string(), "--bus-log-base",
                        "1700000000.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(files::read(log).substr(0, 20), "(1700000000.540000) ");

    const auto before = std::chrono::system_clock::now();
    r = tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log=" + log.string(), "--bus-log-base=wall"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto frames = tarn::buslog::read_trace(log);
    ASSERT_FALSE(frames.empty());
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch());
    const auto first_us = static_cast<std::int64_t>(frames[0].time_us) - 40000;  // it was sent at step 2
    EXPECT_GE(first_us, since_epoch.count() - 1'000'000);
    EXPECT_LE(first_us, since_epoch.count() + 60'000'000);
}

TEST(TarnsimBusLog, RefusesBadOptions) {
    const std::string model = (examples / "bus_record.toml").string();
    const struct {
        Arguments arguments;
        const char* error;
    } cases[] = {
        {{"run", model, "--bus-log", "run.txt"}, "--bus-log names a candump log (.log) or an ASC trace (.asc)"},
        {{"run", model, "--bus-log", "run.log", "--bus-log-base", "0"}, "--bus-log-base takes wall or a number"},
        {{"run", model, "--bus-log", "run.log", "--bus-log-base", "soon"}, "--bus-log-base takes wall"},
        {{"run", model, "--bus-log-base", "wall"}, "--bus-log-base needs --bus-log"},
        {{"run", model, "--bus-log"}, "--bus-log needs a value"},
        {{"check", model, "--bus-log", "run.log"}, "--bus-log is an option of run"},
        {{"run", model, "--bus-log", "-"}, "--bus-log - and the trace would both go to standard output: give --out FILE"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += " " + a;
        const Result r = tarnsim(c.arguments);
        EXPECT_EQ(r.code, 2) << shown;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << shown << "\n" << r.err;
    }
    const Result r = tarnsim({"run", model, "--bus-log", (scratch::file("no") / "run.log").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot create "), std::string::npos) << r.err;
}

TEST(TarnsimBusLog, DashWritesTheCandumpLogToStandardOutput) {
    const auto trace = scratch::file("trace.csv");
    const Result r =
        tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log", "-", "--out", trace.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, files::read(examples / "bus_record.log"));
    EXPECT_EQ(read_or_fail(trace), files::read(examples / "bus_record.csv"));
    EXPECT_EQ(r.err, "");
}

// Under --realtime a reader of the bus log sees each step's frames while the
// run goes on, not only at its end.
TEST(TarnsimBusLog, RealtimeHandsEveryStepToTheLogAsItGoes) {
    const auto log = scratch::file("live.log");
    const auto trace = scratch::file("live.csv");
    process::Child run(TARN_TEST_TARNSIM, {"run", (examples / "loopback.toml").string(), "--steps", "1500",
                                           "--realtime", "--out", trace.string(), "--bus-log", log.string()});
    // The run takes 30 s; its first lines come well before, a few hundred
    // bytes that a file buffer would hold until the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string seen;
    while (std::count(seen.begin(), seen.end(), '\n') < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = files::read(log);
    }
    run.signal(SIGTERM);
    const Result r = run.wait();
    EXPECT_EQ(r.code, 128 + SIGTERM) << "the run ended before the log was read\n" << r.err;
    EXPECT_GE(std::count(seen.begin(), seen.end(), '\n'), 3) << seen;
    EXPECT_EQ(seen.rfind("(1000000000.000000) ch81 123#0011223344556677 T\n", 0), 0u) << seen;
}

// A model that reads channel 82 and replays file into channel 83. The replay
// block comes last in the file, and still plays ahead of the other blocks.
std::string replay_model(const fs::path& file, const std::string& extra = "", int steps = 12) {
    return "steps = " + std::to_string(steps) +
           "\n\n[[block]]\nname = \"ch82\"\ntype = \"constant\"\nvalue = 82\n"
           "\n[[block]]\nname = \"kbit\"\ntype = \"constant\"\nvalue = 500\n"
           "\n[[block]]\nname = \"idmode\"\ntype = \"constant\"\nvalue = 1\n"
           "\n[[block]]\nname = \"open82\"\ntype = \"tarn_open\"\ninputs = [\"ch82\", \"kbit\", \"idmode\"]\n"
           "\n[[block]]\nname = \"fetch\"\ntype = \"tarn_fetch\"\ninputs = [\"ch82\"]\nlog = true\n"
           "\n[[block]]\nname = \"r\"\ntype = \"replay\"\nfile = \"" +
           file.string() + "\"\nchannel = 83\n" + extra;
}

TEST(TarnsimReplay, ARecordedRunPlaysBackIntoTheFetchOutputsAtTheSameSteps) {
    const auto recorded = scratch::file("recorded.log");
    const Result a = tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log", recorded.string()});
    ASSERT_EQ(a.code, 0) << a.err;

    const auto model = scratch::write("replay.toml", replay_model(recorded, "start = 1000000000\n"));
    const auto replayed = scratch::file("replayed.log");
    const Result b = tarnsim({"run", model.string(), "--bus-log", replayed.string()});
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.err, "");
    const auto expected = columns(a.out, "fetch:");
    ASSERT_EQ(expected.size(), 13u);
    EXPECT_EQ(columns(b.out, "fetch:"), expected);

    // The replay's own trace: the same frames at the same times, sent by 83.
    std::string as_83 = files::read(recorded);
    for (std::size_t at; (at = as_83.find(" ch81 ")) != std::string::npos;) as_83.replace(at, 6, " ch83 ");
    EXPECT_EQ(read_or_fail(replayed), as_83);

    // examples/bus_replay.toml does the same with the golden log.
    const Result example = tarnsim({"run", (examples / "bus_replay.toml").string()});
    ASSERT_EQ(example.code, 0) << example.err;
    EXPECT_EQ(columns(example.out, "fetch:"), expected);
}

TEST(TarnsimReplay, PlaysWhatAsc2logMakesOfAHandWrittenAscTrace) {
    ASSERT_NE(std::strlen(TARN_ASC2LOG), 0u) << "asc2log was not found when the build was configured: install "
                                                "Debian's can-utils and configure again";
    const auto log = scratch::file("hand.log");
    const Result converted = run(TARN_ASC2LOG, {"-I", (fs::path(TARN_BUSLOG_DATA) / "hand.asc").string(), "-O", log.string()});
    ASSERT_EQ(converted.code, 0) << converted.err;
    const auto model = scratch::write("replay.toml", replay_model(log, "", 52));
    const Result r = tarnsim({"run", model.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 53u);
    ASSERT_EQ(rows[0].at(1), "fetch:0");
    // time, status, id, type, length, 8 data bytes. The frames are due at
    // 0, 5, 25, 25, 47.5 and 995 ms after the first: those due at step 0 are
    // played at step 1, and fetch reads one a step.
    using Row = std::vector<std::string>;
    const Row empty{"0", "1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
    EXPECT_EQ(rows[1], empty) << "nothing is open before step 0's blocks run";
    EXPECT_EQ(rows[2], (Row{"0.02", "32", "291", "0", "8", "1", "2", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(rows[3], (Row{"0.04", "32", "448585456", "2", "2", "170", "85", "3", "4", "5", "6", "7", "8"}));
    // Two remote requests: read (status 32, more queued) but not passed on.
    EXPECT_EQ(rows[4], (Row{"0.06", "32", "448585456", "2", "2", "170", "85", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(rows[5], (Row{"0.08", "32", "448585456", "2", "2", "170", "85", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(rows[6], (Row{"0.1", "0", "0", "0", "0", "170", "85", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(rows[50].at(1), "1") << "1 s is step 50";
    EXPECT_EQ(rows[51], (Row{"1", "0", "5", "0", "1", "255", "85", "3", "4", "5", "6", "7", "8"}));
}

TEST(TarnsimReplay, AMalformedFileStopsTheModelBeforeAnyStep) {
    const auto bad = scratch::write("bad.log",
                                    "(1.000000) can0 123#11\n"
                                    "(1.020000) can0 123#22\n"
                                    "(1.040000) can0 12#33\n");
    const auto model = scratch::write("replay.toml", replay_model(bad));
    const auto out = scratch::file("o.csv");
    const Result r = tarnsim({"run", model.string(), "--out", out.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, model.string() + ":29: block 'r' (replay): " + bad.string() +
                         ":3: identifier \"12\" must have 3 hex digits (11-bit) or 8 (29-bit)\n");
    EXPECT_FALSE(fs::exists(out)) << "no step ran";
    const Result check = tarnsim({"check", model.string()});
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.err.find(bad.string() + ":3: identifier"), std::string::npos) << check.err;

    const auto backwards = scratch::write("backwards.log", "(1.000000) can0 123#11\n(0.999999) can0 123#22\n");
    const Result b = tarnsim({"run", scratch::write("back.toml", replay_model(backwards)).string()});
    EXPECT_EQ(b.code, 1);
    EXPECT_NE(b.err.find(backwards.string() + ":2: timestamp is earlier than the one on line 1"), std::string::npos)
        << b.err;
    EXPECT_EQ(b.out, "");
}

TEST(TarnsimReplay, AWarningIsOneLineWhateverTheFileIsCalled) {
    // A file name with a line break and a terminal's colour code in it.
    const auto file = scratch::file("line\nbreak\x1B[31m.log");
    std::ofstream(file) << "(1.000000) can0 123#11\n(2.000000) can0 123#22\n";
    // The model names it with TOML's escapes.
    std::string text = replay_model(file, "start = 1.5\n");
    const std::string raw = "line\nbreak\x1B[31m";
    text.replace(text.find(raw), raw.size(), "line\\nbreak\\u001B[31m");
    const auto model = scratch::write("warn.toml", text);
    const Result r = tarnsim({"run", model.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: replay 'r': 1 frames of "), std::string::npos) << r.err;
}

TEST(TarnsimReplay, ChecksItsKeys) {
    const auto log = examples / "bus_record.log";
    const struct {
        std::string model;
        const char* error;
    } cases[] = {
        {replay_model(log, "start = -1\n"), ":34: block 'r': 'start' must be a number of seconds from 0 up"},
        {replay_model(log, "start = \"first\"\n"), "'start' must be a number"},
        {replay_model(scratch::file("absent.log")), "cannot open "},
        {replay_model("run.txt"), "unknown trace format"},
    };
    for (const auto& c : cases) {
        const Result r = tarnsim({"check", scratch::write("model.toml", c.model).string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.model << "\n" << r.err;
    }
    std::string model = replay_model(log);
    for (const char* channel : {"80", "89", "81.5"}) {
        const std::string bad = std::string("channel = ") + channel;
        std::string text = model;
        text.replace(text.find("channel = 83"), 12, bad);
        const Result r = tarnsim({"check", scratch::write("model.toml", text).string()});
        EXPECT_EQ(r.code, 1) << channel;
        EXPECT_NE(r.err.find("'channel' must be one of the stand-in's channels, 81 to 88"), std::string::npos)
            << r.err;
    }
}

TEST(TarnsimReplay, OverAnotherVendorsLibraryRunsOnAndSaysWhyOnce) {
    const std::vector<std::string> vendor{std::string("LD_LIBRARY_PATH=") + TARN_TEST_RECORDING_DIR};
    const auto log = scratch::file("vendor.log");
    const Result r = tarnsim({"run", (examples / "bus_replay.toml").string(), "--bus-log", log.string()}, vendor);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("lacks tarn_can_set_time: bus traces and replay need tarn's stand-in adapter library"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(csv(r.out).size(), 13u) << "every step ran";
    EXPECT_EQ(read_or_fail(log), "");

    const Result quiet = tarnsim({"run", (examples / "bus_record.toml").string()}, vendor);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err, "") << "nothing to say when neither is asked for";
}

// A model on the bus with no adapter block: the host loads the adapter
// library a deliverable in the block directory would bind.
TEST(TarnsimReplay, WithoutAnAdapterBlockTheHostLoadsTheAdapterLibraryItself) {
    const std::string model = "steps = 12\n[[block]]\nname = \"recorded\"\ntype = \"replay\"\nfile = '" +
                              (examples / "bus_record.log").string() + "'\nchannel = 83\nstart = 1000000000\n";
    const auto file = scratch::write("replay_only.toml", model);
    const auto log = scratch::file("replay_only.log");
    const Result r = tarnsim({"run", file.string(), "--bus-log", log.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected = files::read(examples / "bus_record.log");
    for (auto at = expected.find(" ch81 "); at != std::string::npos; at = expected.find(" ch81 ", at))
        expected.replace(at, 6, " ch83 ");
    EXPECT_EQ(read_or_fail(log), expected) << "every frame at its recorded step, sent by channel 83";

    // LD_LIBRARY_PATH comes first, as for a deliverable: here a library
    // without the extras, which the run says.
    const Result vendor = tarnsim({"run", file.string(), "--bus-log", log.string()},
                                  {std::string("LD_LIBRARY_PATH=") + TARN_TEST_RECORDING_DIR});
    EXPECT_EQ(vendor.code, 0) << vendor.err;
    EXPECT_NE(vendor.err.find("lacks tarn_can_set_time"), std::string::npos) << vendor.err;

    // A block directory without an adapter library, and none on the path:
    // said, once.
    const auto empty = scratch::file("empty");
    fs::create_directories(empty);
    const Result none = tarnsim({"run", file.string(), "--blocks", empty.string()}, {"LD_LIBRARY_PATH=" + empty.string()});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.err, "warning: no adapter library libCanAdapter.so is loaded or found in " + empty.string() +
                            " or on LD_LIBRARY_PATH; the run goes on without bus trace and replay\n");
}

}  // namespace
