// tarnsim's bus log and replay block, as a black box: models in, bus traces,
// CSV cells, messages and exit codes out.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    // The entries go over the inherited environment, so a test that passes none still runs with
    // its own LD_LIBRARY_PATH and the like, and one that passes LD_LIBRARY_PATH replaces just that
    // variable.
    process::Options options;
    options.environment = environment;
    return process::run(program, arguments, options);
}

// A run checks bounds: every model these tests run is held to its ports.
Result tarnsim(Arguments arguments, const std::vector<std::string>& environment = {}) {
    // The flag goes directly after the verb, so {"run", "m.toml"} becomes {"run",
    // "--check-bounds", "m.toml"}, while a check command or an empty list passes through
    // unchanged. The list is taken by value, so the caller's own copy is not altered. Tests that
    // start tarnsim through process::Child or process::run do not come through here and must pass
    // the flag themselves if they want it.
    if (!arguments.empty() && arguments[0] == "run") arguments.insert(arguments.begin() + 1, "--check-bounds");
    return run(TARN_TEST_TARNSIM, arguments, environment);
}

// can-utils' log2asc, the eight stand-in channels named in order.
Result log2asc(const fs::path& log, const fs::path& asc) {
    // The position of a name in this list decides the channel number in the ASC output: ch81
    // becomes 1 and ch83 becomes 3, which the ErrorFrame checks further down count on. The time
    // zone is pinned because the ASC header carries a date in local time, and the result is
    // compared byte for byte with tarnsim's own trace.
    return run(TARN_LOG2ASC, {"-I", log.string(), "-O", asc.string(), "ch81", "ch82", "ch83", "ch84", "ch85", "ch86",
                              "ch87", "ch88"},
               {"TZ=UTC0"});
}

const fs::path examples = TARN_TEST_EXAMPLES_DIR;

// A plain split with no notion of quoting: a comma inside a quoted cell would split it. An empty
// last cell is dropped, since getline yields nothing after a trailing comma, so "a,b," gives two
// cells. An empty text gives no rows at all, on which columns() then throws.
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
    // Column 0 is kept without looking at its header, so cell 0 of a result row is the time and
    // the first match is cell 1. That is why callers read row.at(1). If no header matches, the
    // rows hold the time alone and row.at(1) throws instead of comparing the wrong column.
    std::vector<std::size_t> keep{0};
    // The search starts at 1 because column 0 is already in the list. Here and in the tests below,
    // rfind(prefix, 0) == 0 is a starts-with test: the search may match at position 0 and nowhere
    // later.
    for (std::size_t c = 1; c < rows.at(0).size(); ++c)
        if (rows[0][c].rfind(prefix, 0) == 0) keep.push_back(c);
    std::vector<std::vector<std::string>> out;
    // The header row is filtered along with the data, so row 0 of the result is still the header
    // and step k is found at row k + 1. A data row shorter than the header throws at row.at(c).
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (std::size_t c : keep) cells.push_back(row.at(c));
        out.push_back(std::move(cells));
    }
    return out;
}

std::string read_or_fail(const fs::path& p) {
    // An ASSERT needs a function that returns void, so a missing file is recorded as a failure
    // here and the caller carries on with whatever the read gives.
    EXPECT_TRUE(fs::exists(p)) << p;
    return files::read(p);
}

TEST(TarnsimBusLog, RecordsTheGoldenTraceAndTwoRunsAreByteIdentical) {
    const auto first = scratch::file("first.log");
    const auto second = scratch::file("second.log");
    // Both runs are held to the same golden file below, which makes them equal to each other as
    // well. They write to separate files so that the second cannot hide what the first wrote.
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
    // The same model is run twice, and the file's extension alone chooses between the candump and
    // the ASC format.
    for (const auto& file : {log, asc}) {
        const Result r = tarnsim({"run", (examples / "loopback.toml").string(), "--bus-log", file.string()});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // Checked before the tool is started, so that a build without it fails with advice on what to
    // install and not with an obscure error from launching the process.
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
    // The golden candump log stands in for a recorded one here: an earlier test holds
    // bus_record.toml to it byte for byte, so just the ASC trace has to be recorded afresh.
    const auto late_asc = scratch::file("bus_record.asc");
    ASSERT_EQ(tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log", late_asc.string()}).code, 0);
    // This writes over the first conversion, which has been read and compared by now. Moving this
    // call above that comparison would break it.
    const Result late = log2asc(late_log, converted);
    ASSERT_EQ(late.code, 0) << late.err;
    const auto theirs = tarn::buslog::read_trace(converted);
    const auto ours_late = tarn::buslog::read_trace(late_asc);
    // Fatal, because the loop below indexes both traces with the same i.
    ASSERT_EQ(theirs.size(), ours_late.size());
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        // The comparison covers the whole struct, including data bytes past the frame's length, so
        // the reader has to leave those in the same state for both files.
        EXPECT_EQ(std::memcmp(&theirs[i].message, &ours_late[i].message, sizeof(CanMessage)), 0) << i;
        EXPECT_EQ(theirs[i].interface, ours_late[i].interface) << i;
        EXPECT_EQ(theirs[i].direction, ours_late[i].direction) << i;
        // The first frame is sent at step 2, and 2 steps of 20 ms are 40000 µs. log2asc calls that
        // moment 0 and tarnsim calls it 40000, and the gap is the same for every later frame.
        EXPECT_EQ(theirs[i].time_us + 40000, ours_late[i].time_us) << i;
    }
}

// However a run is asked to end, its bus log ends on a complete line: ended
// by a termination request after its step, with a frame for every step run.
// Killed at once, it holds the lines written so far; a kill that comes in the
// middle of a write may cut the last of them, as the README says, but every
// line before it is whole.
TEST(TarnsimBusLog, EndsOnACompleteLineHoweverTheRunEnds) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        const auto log = scratch::file("ended-" + std::to_string(signal) + ".log");
        // The child runs in the background while the test watches its log. The step count is far
        // beyond what it can finish before the signal, so it is the signal that ends the run. This
        // call does not go through tarnsim(), hence the flag spelled out here.
        process::Child run(TARN_TEST_TARNSIM,
                           {"run", "--check-bounds", (examples / "loopback.toml").string(), "--steps", "100000000",
                            "--out", scratch::file("trace.csv").string(), "--bus-log", log.string()});
        // Until some buffers' worth is written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The log may not exist yet on the first polls. The error_code overload turns that into a
        // size of 0 where the other one would throw.
        const auto size = [&] {
            std::error_code ec;
            const auto n = fs::file_size(log, ec);
            return ec ? 0 : n;
        };
        // The threshold is 2^18 = 262144 bytes.
        while (size() < (std::size_t{1} << 18) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        run.signal(signal);
        const Result r = run.wait();

        const std::string text = files::read(log);
        // Fatal, so that an empty text never reaches text.back() below. It also tells a wait that
        // ran out of time from one that saw enough.
        ASSERT_GE(text.size(), std::size_t{1} << 18) << signal;
        if (signal == SIGKILL) {
            EXPECT_EQ(r.signal, SIGKILL);
            // Everything after the last newline is cut off, as that may be the torn line. If there
            // were no newline at all, rfind gives npos, npos + 1 wraps to 0, and the text to parse
            // is empty, which the count on the next line then reports.
            std::istringstream whole_lines(text.substr(0, text.rfind('\n') + 1));
            EXPECT_GT(tarn::buslog::read_candump(whole_lines, log.string()).size(), 0u);
            continue;
        }
        EXPECT_EQ(text.back(), '\n');
        const auto frames = tarn::buslog::read_trace(log);  // every line whole
        // The usual shell convention for an ending by signal, reached by the program exiting
        // itself: 128 + 15 = 143. The SIGKILL case above has no exit code to look at and checks
        // r.signal instead.
        EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
        const auto at = r.err.find("interrupted after ");
        ASSERT_NE(at, std::string::npos) << r.err;
        // "interrupted after " is 18 characters long, so the number starts at at + 18, and stoull
        // stops at the first character that is not a digit. loopback.toml sends one frame in each
        // step, which lets the frame count be held against the step count.
        EXPECT_EQ(frames.size(), std::stoull(r.err.substr(at + 18))) << "one frame a step";
    }
}

TEST(TarnsimBusLog, TakesABaseOrTheWallClock) {
    const auto log = scratch::file("based.log");
    // The first frame goes out at step 2, 0.04 s into the run, so a base of 1700000000.5 gives a
    // first stamp of 1700000000.54. The 20 characters compared are the bracketed stamp and the
    // space after it.
    Result r = tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log", log.string(), "--bus-log-base",
                        "1700000000.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(files::read(log).substr(0, 20), "(1700000000.540000) ");

    // Taken before the program starts, so the base it picks should not be earlier than this, give
    // or take a second.
    const auto before = std::chrono::system_clock::now();
    // The options are given in their --name=value form here, where the run above used two separate
    // arguments. The log is the same file as before, so it must be replaced and not appended to:
    // with the old lines still in front, the first frame would carry the stamp 1700000000.54 and
    // miss the window below.
    r = tarnsim({"run", (examples / "bus_record.toml").string(), "--bus-log=" + log.string(), "--bus-log-base=wall"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto frames = tarn::buslog::read_trace(log);
    ASSERT_FALSE(frames.empty());
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch());
    // Taking the 40000 µs of the first two steps off the stamp gives back the base that the run
    // chose. It must lie between one second before the clock reading above and 60 s after it,
    // which leaves room for a slow start.
    const auto first_us = static_cast<std::int64_t>(frames[0].time_us) - 40000;  // it was sent at step 2
    EXPECT_GE(first_us, since_epoch.count() - 1'000'000);
    EXPECT_LE(first_us, since_epoch.count() + 60'000'000);
}

TEST(TarnsimBusLog, RefusesBadOptions) {
    const std::string model = (examples / "bus_record.toml").string();
    // The error is looked for as a part of the message, so a case may give just its beginning.
    // Note that a base of 0 is refused even though it is a number.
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
        // The helper adds --check-bounds to the run cases but not to the check case, so that one
        // fails for the misplaced --bus-log alone.
        const Result r = tarnsim(c.arguments);
        // A mistake on the command line exits with 2. A file that cannot be made, as in the run
        // after this loop, exits with 1.
        EXPECT_EQ(r.code, 2) << shown;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << shown << "\n" << r.err;
    }
    // Nothing in this test makes the directory "no", so the log's parent is missing and the file
    // cannot be created.
    const Result r = tarnsim({"run", model, "--bus-log", (scratch::file("no") / "run.log").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot create "), std::string::npos) << r.err;
}

TEST(TarnsimBusLog, DashWritesTheCandumpLogToStandardOutput) {
    const auto trace = scratch::file("trace.csv");
    // The two outputs change places: the bus log takes standard output, so the CSV trace must be
    // sent to a file with --out. Both are still held to the same golden files as an ordinary run.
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
    process::Child run(TARN_TEST_TARNSIM, {"run", "--check-bounds", (examples / "loopback.toml").string(), "--steps",
                                           "1500", "--realtime", "--out", trace.string(), "--bus-log", log.string()});
    // The run takes 30 s; its first lines come well before, a few hundred
    // bytes that a file buffer would hold until the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string seen;
    // At 20 ms a step, three lines are due after about 60 ms, so 5 s is a wide margin. The whole
    // file is read again on each pass, and if the lines never come the loop ends at the deadline
    // and the line count below fails.
    while (std::count(seen.begin(), seen.end(), '\n') < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = files::read(log);
    }
    run.signal(SIGTERM);
    const Result r = run.wait();
    // Exit code 143 shows that the run was still going when the signal came. Had it finished
    // first, it would have exited with 0, and the lines seen would prove nothing about when they
    // were written.
    EXPECT_EQ(r.code, 128 + SIGTERM) << "the run ended before the log was read\n" << r.err;
    EXPECT_GE(std::count(seen.begin(), seen.end(), '\n'), 3) << seen;
    // Without --bus-log-base the log counts from 1000000000 s, and step 0 is stamped with exactly
    // that.
    EXPECT_EQ(seen.rfind("(1000000000.000000) ch81 123#0011223344556677 T\n", 0), 0u) << seen;
}

// What a run goes without is said as it starts, not only at its end: a
// real-time run over a library without the extras may last for hours.
TEST(TarnsimBusLog, WhatARunGoesWithoutIsSaidBeforeItsFirstStep) {
    const auto err = scratch::file("err.txt");
    process::Options options;
    // Both streams go to files because the warning has to be read while the child is still
    // running, and not from the result that wait() returns at the end.
    options.out = process::file(scratch::file("out.csv"));
    options.err = process::file(err);
    // Puts the adapter library in this directory ahead of tarn's own. It has no tarn_can_set_time,
    // which is what the warning names.
    options.environment = {std::string("LD_LIBRARY_PATH=") + TARN_TEST_RECORDING_DIR};
    process::Child run(TARN_TEST_TARNSIM,
                       {"run", (examples / "loopback.toml").string(), "--steps", "1500", "--realtime", "--bus-log",
                        scratch::file("live.log").string()},
                       options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string said;
    // Waits for a newline and not just for some text, so that the checks below see the complete
    // first line.
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        said = files::read(err);
    }
    run.signal(SIGTERM);
    const Result r = run.wait();
    EXPECT_EQ(r.code, 128 + SIGTERM) << "the run ended before the warning was read\n" << files::read(err);
    EXPECT_EQ(said.rfind("tarnsim: warning: the adapter library ", 0), 0u) << said;
    EXPECT_NE(said.find("lacks tarn_can_set_time"), std::string::npos) << said;
    const std::string all = files::read(err);
    // "tarnsim: warning: " is 18 characters long, so the search starts right behind the first
    // warning's own prefix and finds only a second one.
    EXPECT_EQ(all.find("warning: ", 18), std::string::npos) << "said once\n" << all;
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

    // The recording is stamped from 1000000000, the default base. Giving that as start makes the
    // recorded stamp 1000000000.04 fall on 0.04 s of the new run, which is step 2 again.
    const auto model = scratch::write("replay.toml", replay_model(recorded, "start = 1000000000\n"));
    const auto replayed = scratch::file("replayed.log");
    const Result b = tarnsim({"run", model.string(), "--bus-log", replayed.string()});
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.err, "");
    const auto expected = columns(a.out, "fetch:");
    // One header row and 12 steps. Checking the size first keeps the comparison below from passing
    // on two empty results.
    ASSERT_EQ(expected.size(), 13u);
    EXPECT_EQ(columns(b.out, "fetch:"), expected);

    // The replay's own trace: the same frames at the same times, sent by 83.
    std::string as_83 = files::read(recorded);
    // Both names are 6 characters with their spaces, so the text keeps its length. Each pass
    // searches from the front again and ends when no " ch81 " is left, which is sure to happen
    // because the replacement does not contain it.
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
    // No start is given, so times count from the first frame in the file. 52 steps reach 1.02 s,
    // just past the last frame at 0.995 s.
    const auto model = scratch::write("replay.toml", replay_model(log, "", 52));
    const Result r = tarnsim({"run", model.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    // One header row and 52 steps. As step k stands in row k + 1, rows[51] is step 50.
    ASSERT_EQ(rows.size(), 53u);
    ASSERT_EQ(rows[0].at(1), "fetch:0");
    // time, status, id, type, length, 8 data bytes. The frames are due at
    // 0, 5, 25, 25, 47.5 and 995 ms after the first: those due at step 0 are
    // played at step 1, and fetch reads one a step.
    using Row = std::vector<std::string>;
    // What fetch puts out before it has read a frame. Status 1 means there was nothing to read, 0
    // that the last queued frame was read, and 32 that a frame was read and more are waiting.
    const Row empty{"0", "1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
    EXPECT_EQ(rows[1], empty) << "nothing is open before step 0's blocks run";
    // Two frames are played at step 1, the one due at 0 ms and the one due at 5 ms. fetch takes
    // the first, with id 0x123 = 291, and reports 32 because the second is still queued.
    EXPECT_EQ(rows[2], (Row{"0.02", "32", "291", "0", "8", "1", "2", "3", "4", "5", "6", "7", "8"}));
    // The second frame has id 0x1ABCDEF0 = 448585456 and two data bytes, AA and 55. The cells past
    // its length are not cleared: 3 to 8 are left over from the frame before.
    EXPECT_EQ(rows[3], (Row{"0.04", "32", "448585456", "2", "2", "170", "85", "3", "4", "5", "6", "7", "8"}));
    // Two remote requests: read (status 32, more queued) but not passed on.
    EXPECT_EQ(rows[4], (Row{"0.06", "32", "448585456", "2", "2", "170", "85", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(rows[5], (Row{"0.08", "32", "448585456", "2", "2", "170", "85", "3", "4", "5", "6", "7", "8"}));
    // The frame due at 47.5 ms was played at step 3 but had to wait behind the two remote
    // requests. It is the last in the queue, so the status falls to 0. Its length is 0, so all
    // eight data cells keep their old values.
    EXPECT_EQ(rows[6], (Row{"0.1", "0", "0", "0", "0", "170", "85", "3", "4", "5", "6", "7", "8"}));
    // A frame is played at the first step whose time is not before its own. 995 ms is later than
    // step 49 at 0.98 s, so the frame waits for step 50, and row 50 still shows nothing to read.
    EXPECT_EQ(rows[50].at(1), "1") << "1 s is step 50";
    EXPECT_EQ(rows[51], (Row{"1", "0", "5", "0", "1", "255", "85", "3", "4", "5", "6", "7", "8"}));
}

TEST(TarnsimReplay, AMalformedFileStopsTheModelBeforeAnyStep) {
    // The fault is on the third line, behind two good frames. Refusing the file before step 0
    // shows that the whole trace is read up front and not as it plays.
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
    // check reads the trace as well, so a bad file is found without starting a run.
    const Result check = tarnsim({"check", model.string()});
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.err.find(bad.string() + ":3: identifier"), std::string::npos) << check.err;

    // One microsecond backwards is enough to be refused. Equal stamps are allowed: the
    // hand-written trace above has two frames at 25 ms.
    const auto backwards = scratch::write("backwards.log", "(1.000000) can0 123#11\n(0.999999) can0 123#22\n");
    const Result b = tarnsim({"run", scratch::write("back.toml", replay_model(backwards)).string()});
    EXPECT_EQ(b.code, 1);
    EXPECT_NE(b.err.find(backwards.string() + ":2: timestamp is earlier than the one on line 1"), std::string::npos)
        << b.err;
    // The trace would have gone to standard output, and not even its header was written.
    EXPECT_EQ(b.out, "");
}

TEST(TarnsimReplay, AWarningIsOneLineWhateverTheFileIsCalled) {
    // A file name with a line break and a terminal's colour code in it.
    const auto file = scratch::file("line\nbreak\x1B[31m.log");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before tarnsim opens it.
    std::ofstream(file) << "(1.000000) can0 123#11\n(2.000000) can0 123#22\n";
    // The model names it with TOML's escapes.
    std::string text = replay_model(file, "start = 1.5\n");
    const std::string raw = "line\nbreak\x1B[31m";
    text.replace(text.find(raw), raw.size(), "line\\nbreak\\u001B[31m");
    const auto model = scratch::write("warn.toml", text);
    const Result r = tarnsim({"run", model.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The break in the file name must not reach the terminal as one: a single newline in all of
    // standard error means it was shown in some other form. The next check asks the same of the
    // escape character.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarnsim: warning: replay 'r': 1 frames of "), std::string::npos) << r.err;
}

// With a standard stream closed, the file opened first would take its
// number: the trace would go into the bus log, a warning into the trace.
TEST(TarnsimStreams, AClosedStandardStreamIsNeverTakenByAFile) {
    const auto golden_csv = files::read(examples / "bus_record.csv");
    const auto golden_log = files::read(examples / "bus_record.log");
    // POSIX gives a newly opened file the lowest free descriptor, so with standard output closed
    // the first file opened could become number 1 and receive whatever is written to standard
    // output.
    const auto closed_out = [] {
        process::Options o;
        o.out = process::closed();
        return o;
    }();

    const auto log = scratch::file("x.log");
    // Without --out the trace needs standard output, so the run has to be refused. The next run
    // gives --out and needs it for nothing, so the same closed stream does no harm there.
    auto r = process::run(TARN_TEST_TARNSIM, {"run", (examples / "bus_record.toml").string(), "--bus-log", log.string()},
                          closed_out);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tarnsim: cannot write the trace to standard output: it is closed\n");
    EXPECT_FALSE(fs::exists(log)) << "refused before anything was opened";

    const auto trace = scratch::file("t.csv");
    r = process::run(TARN_TEST_TARNSIM,
                     {"run", (examples / "bus_record.toml").string(), "--out", trace.string(), "--bus-log", log.string()},
                     closed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(files::read(trace), golden_csv);
    EXPECT_EQ(files::read(log), golden_log);

    r = process::run(TARN_TEST_TARNSIM, {"check", (examples / "bus_record.toml").string()}, closed_out);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tarnsim: cannot write the description to standard output: it is closed\n");

    // A warning with standard error closed goes nowhere, not into the trace.
    const auto replayed = scratch::write("early.log", "(1.000000) can0 123#11\n(2.000000) can0 123#22\n");
    const auto model = scratch::write("warn.toml", replay_model(replayed, "start = 1.5\n"));
    process::Options closed_err;
    closed_err.err = process::closed();
    // With input closed as well, descriptors 0 and 2 are both free. The first file opened could
    // take 0 and the next one 2, the number that warnings are written to.
    closed_err.in = process::closed();
    r = process::run(TARN_TEST_TARNSIM, {"run", model.string(), "--out", trace.string()}, closed_err);
    EXPECT_EQ(r.code, 0);
    // The replay warns about the frame before its start. If the trace had taken the number of
    // standard error, that warning would be mixed into this file.
    EXPECT_EQ(files::read(trace).rfind("time,", 0), 0u) << files::read(trace);
}

TEST(TarnsimReplay, ChecksItsKeys) {
    const auto log = examples / "bus_record.log";
    // The first case expects :34:, the line on which replay_model places its extra keys. The last
    // one fails on the extension of the name, and the one before it on a file that was never made.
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
    // 80 and 89 lie just outside the range on either side, and 81.5 is inside it but not a whole
    // number.
    for (const char* channel : {"80", "89", "81.5"}) {
        const std::string bad = std::string("channel = ") + channel;
        std::string text = model;
        // "channel = 83" is 12 characters long, so the whole setting is replaced and the replay
        // block keeps its other lines.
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
    // Both the bus log and the replay are unavailable here, and a single line has to cover the
    // two.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(" is not tarn's stand-in (it lacks tarn_can_set_time): this library cannot log the bus or "
                         "replay a trace; record the bus with candump -L, or play a trace into it with canplayer; the "
                         "run goes on without bus trace and replay\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(csv(r.out).size(), 13u) << "every step ran";
    // The log file is still created, but nothing can be written to it.
    EXPECT_EQ(read_or_fail(log), "");

    const Result quiet = tarnsim({"run", (examples / "bus_record.toml").string()}, vendor);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err, "") << "nothing to say when neither is asked for";
}

// A model on the bus with no adapter block: the host loads the adapter
// library a deliverable in the block directory would bind.
TEST(TarnsimReplay, WithoutAnAdapterBlockTheHostLoadsTheAdapterLibraryItself) {
    // The path stands in single quotes, TOML's literal string, in which a backslash is just a
    // character. With no constant, open or fetch block, nothing in this model binds the adapter
    // library.
    const std::string model = "steps = 12\n[[block]]\nname = \"recorded\"\ntype = \"replay\"\nfile = '" +
                              (examples / "bus_record.log").string() + "'\nchannel = 83\nstart = 1000000000\n";
    const auto file = scratch::write("replay_only.toml", model);
    const auto log = scratch::file("replay_only.log");
    const Result r = tarnsim({"run", file.string(), "--bus-log", log.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected = files::read(examples / "bus_record.log");
    // The search goes on from the place just replaced. That place now reads " ch83 " and does not
    // match, so each pass moves forward to the next frame.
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
    // The variable is set to the empty directory and not left alone, so that a library on an
    // inherited path cannot be picked up.
    const Result none = tarnsim({"run", file.string(), "--blocks", empty.string()}, {"LD_LIBRARY_PATH=" + empty.string()});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.err, "tarnsim: warning: no adapter library libCanAdapter.so is loaded or found in " + empty.string() +
                            " or on LD_LIBRARY_PATH; the run goes on without bus trace and replay\n");
}

// ---- Faults ---------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
    // A last line without a newline still counts, and a newline at the end adds no empty line
    // after it, so the size of the result is the number of lines a reader would see.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every example beside a golden bus log records it, and two runs give the
// same CSV trace and bus log byte for byte.
TEST(TarnsimFaults, ExamplesRecordTheirGoldenBusLogsAndTwoRunsAreByteIdentical) {
    int goldens = 0;
    for (const char* name : {"faults", "bus_errors", "bus_record"}) {
        SCOPED_TRACE(name);
        const fs::path model = examples / (std::string(name) + ".toml");
        std::string first_csv;
        for (const char* run : {"first", "second"}) {
            const auto log = scratch::file(std::string(name) + "-" + run + ".log");
            const Result r = tarnsim({"run", model.string(), "--bus-log", log.string()});
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, files::read(examples / (std::string(name) + ".csv")));
            EXPECT_EQ(read_or_fail(log), files::read(examples / (std::string(name) + ".log")));
            // Filled by the first pass and left alone by the second, which is then compared with
            // the first as well as with the golden file.
            if (first_csv.empty()) first_csv = r.out;
            EXPECT_EQ(r.out, first_csv);
        }
        ++goldens;
    }
    EXPECT_EQ(goldens, 3);
}

// A model whose channel 81 loses its frames at random, from a seed.
std::string dropping_model(const std::string& fault_keys) {
    std::string text = files::read(examples / "bus_errors.toml");
    const std::string nth = "nth = 3\n";
    // Swaps the example's fixed "every third frame" rule for the keys given. The text must hold
    // "nth = 3" followed by a line break: if the example loses that line, find returns npos and
    // replace throws std::out_of_range.
    text.replace(text.find(nth), nth.size(), fault_keys);
    return text;
}

TEST(TarnsimFaults, ARandomDropLosesTheSameFramesEveryRunForItsSeed) {
    // Gives back the CSV trace and the bus log as a pair, so one comparison covers both. The tag
    // keeps the files of the different runs apart. Failures are non-fatal here because the lambda
    // returns a value.
    const auto run_with = [&](const std::string& keys, const std::string& tag) {
        const auto model = scratch::write(tag + ".toml", dropping_model(keys));
        const auto log = scratch::file(tag + ".log");
        const Result r = tarnsim({"run", model.string(), "--bus-log", log.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        return std::pair{r.out, read_or_fail(log)};
    };
    const auto first = run_with("rate = 0.5\n", "first");
    EXPECT_EQ(run_with("rate = 0.5\n", "again"), first) << "the default seed is fixed";
    EXPECT_EQ(run_with("rate = 0.5\nseed = 1\n", "seed1"), first) << "and it is 1";
    // Only the logs are compared, since it is in them that a different choice of lost frames must
    // show.
    EXPECT_NE(run_with("rate = 0.5\nseed = 2\n", "seed2").second, first.second);
    const auto lost = [](const std::string& csv_text) {
        int n = 0;
        // Status 1 from fetch82 means that nothing arrived in that step. The header row passes
        // through the loop too, but its cell is the column's name and never "1".
        for (const auto& row : columns(csv_text, "fetch82:0"))
            if (row.at(1) == "1") ++n;
        return n;
    };
    EXPECT_GT(lost(first.first), 0);
    EXPECT_LT(lost(first.first), 10) << "of the 10 frames in the window";
    // The two extremes check the counting itself: a rate of 0 gives no empty step and a rate of 1
    // gives all 10, so the empty steps counted above come from the drops and nothing else.
    EXPECT_EQ(lost(run_with("rate = 0\n", "none").first), 0);
    EXPECT_EQ(lost(run_with("rate = 1\n", "all").first), 10);
}

TEST(TarnsimFaults, Log2ascShowsTheErrorFramesAsAscErrorFrames) {
    ASSERT_NE(std::strlen(TARN_LOG2ASC), 0u) << "log2asc was not found when the build was configured: install "
                                                "Debian's can-utils and configure again";
    // faults.toml sends from step 0, so log2asc's clock is the run's.
    const auto asc = scratch::file("faults.asc");
    const auto converted = scratch::file("log2asc.asc");
    ASSERT_EQ(tarnsim({"run", (examples / "faults.toml").string(), "--bus-log", asc.string()}).code, 0);
    const Result r = log2asc(examples / "faults.log", converted);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string ours = read_or_fail(asc);
    EXPECT_EQ(files::read(converted), ours);
    const auto lines = lines_of(ours);
    // In the ASC trace ch81 is channel 1 and ch83 is channel 3, from the order of the names given
    // to log2asc. The whole line is matched, with the time at which the channel changes state.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   0.200000 1  ErrorFrame"), 1) << "81 goes bus off";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   0.400000 1  ErrorFrame"), 1) << "and comes back";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.ends_with(" 3  ErrorFrame"); }),
              25 + 4) << "25 frames not acknowledged; warning, error passive, warning, error active";
}

TEST(TarnsimFaults, ReplayedErrorFramesAreErrorFramesOnTheBus) {
    // 16 error frames a step apart, then a frame: as if from another node.
    std::string text;
    for (int i = 1; i <= 16; ++i) {
        char line[64];
        // i counts steps of 20000 µs, so the stamps run from .020000 at step 1 to .320000 at step
        // 16, padded to six digits because they stand for a fraction. A line is 51 characters,
        // which fits the buffer with its terminator. The leading 2 of the id is SocketCAN's error
        // frame flag.
        std::snprintf(line, sizeof line, "(1000000000.%06d) can0 20000080#0000000000000000\n", 20000 * i);
        text += line;
    }
    text += "(1000000000.340000) can0 123#11\n";
    const auto log = scratch::write("errors.log", text);
    // The extra text first finishes the replay block and then opens a second block, a probe that
    // reads the state of channel 82. 19 steps take the run past the ordinary frame at step 17.
    const auto model = scratch::write(
        "replay.toml", replay_model(log, "start = 1000000000\n\n[[block]]\nname = \"probe\"\ntype = \"tarn_probe\"\n"
                                         "inputs = [\"ch82\"]\nlog = true\n",
                                    19));
    const auto replayed = scratch::file("replayed.log");
    const Result r = tarnsim({"run", model.string(), "--bus-log", replayed.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto probe = columns(r.out, "probe:0");
    ASSERT_EQ(probe.size(), 20u);
    for (std::size_t k = 0; k <= 18; ++k) {
        // Error frame n plays at step n: 96 at the 12th, 128 at the 16th; the
        // frame at step 17 takes 1 off, and is fetched at once.
        const char* word = k < 12 ? "0" : k < 16 ? "65536" : k < 17 ? "131072" : "65536";
        EXPECT_EQ(probe[k + 1].at(1), word) << "step " << k;
    }
    const auto fetch = columns(r.out, "fetch:0");
    // Row 17 is step 16. Sixteen error frames have passed by then and fetch still finds nothing to
    // read.
    EXPECT_EQ(fetch[17].at(1), "1") << "error frames are queued nowhere";
    EXPECT_EQ(fetch[18].at(1), "0") << "the frame at step 17";

    // In the replay's own log: the error frames from 83, and 82's changes of
    // state.
    const auto lines = lines_of(read_or_fail(replayed));
    // 16 error frames and one ordinary frame from channel 83, and three changes of state reported
    // by channel 82.
    ASSERT_EQ(lines.size(), 16u + 3u + 1u) << read_or_fail(replayed);
    EXPECT_EQ(lines[0], "(1000000000.020000) ch83 20000080#0000000000000000");
    // The first 12 error frames fill entries 0 to 11, so the change they cause comes right behind
    // them at 12, with the same stamp. The last data byte is the count in hex: 60 is 96 here, and
    // 80 and 7F below are 128 and 127.
    EXPECT_EQ(lines[12], "(1000000000.240000) ch82 20000204#0004000000000060") << "rx warning at 96";
    EXPECT_EQ(lines[17], "(1000000000.320000) ch82 20000204#0010000000000080") << "rx passive at 128";
    EXPECT_EQ(lines[18], "(1000000000.340000) ch83 123#11 T");
    EXPECT_EQ(lines[19], "(1000000000.340000) ch82 20000204#000400000000007F") << "back to warning: 127";

    // An ASC trace's ErrorFrame plays the same.
    const auto asc = scratch::write("errors.asc", "base hex  timestamps absolute\n   0.020000 1  ErrorFrame\n");
    // Two steps are enough, as the frame is due at step 1. A single error frame brings the count
    // to 8, far from the first limit, so channel 82 adds no line of its own to the log.
    const auto model_asc = scratch::write("replay_asc.toml", replay_model(asc, "start = 0\n", 2));
    const auto replayed_asc = scratch::file("replayed_asc.log");
    const Result a = tarnsim({"run", model_asc.string(), "--bus-log", replayed_asc.string()});
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(read_or_fail(replayed_asc), "(1000000000.020000) ch83 20000080#0000000000000000\n");
}

TEST(TarnsimFaults, AReplayOnAFaultyChannelIsTheFaultsToNoteNotARefusal) {
    // The two faults meet at 0.1 s without overlapping, because until is not included. The first
    // covers steps 0 to 4, which is 5 steps, and the second steps 5 to 11, which is 7. The
    // recorded log has 8 frames: 2 fall in the first span and 6 in the second.
    const auto model = scratch::write(
        "replay.toml", replay_model(examples / "bus_record.log",
                                    "start = 1000000000\n\n[[fault]]\nchannel = 83\nkind = \"bus_off\"\nfrom = 0\n"
                                    "until = 0.1\n\n[[fault]]\nchannel = 83\nkind = \"no_ack\"\nfrom = 0.1\n"));
    const Result r = tarnsim({"run", model.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].ends_with(": note: bus_off on channel 83 from 0 s until 0.1 s: off the bus for 5 steps, "
                                   "2 frames refused"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(": note: no_ack on channel 83 from 0.1 s: 6 frames not acknowledged in 7 steps"))
        << lines[1];
    // The header row goes through this check as well and passes, since its cell holds the column's
    // name.
    for (const auto& row : columns(r.out, "fetch:0")) EXPECT_NE(row.at(1), "0") << "nothing reached 82";
}

// A model opening channels 81 and 82, then the given [[fault]] tables.
std::string fault_model(const std::string& faults) {
    std::string text = "steps = 3\n";
    for (const char* b : {"ch81 = 81", "ch82 = 82", "kbit = 500", "idmode = 1"}) {
        const std::string def = b;
        // Each entry serves as both name and value: for "ch81 = 81" the name is what stands before
        // the first space and the value starts two characters after the equals sign.
        text += "\n[[block]]\nname = \"" + def.substr(0, def.find(' ')) + "\"\ntype = \"constant\"\nvalue = " +
                def.substr(def.find('=') + 2) + "\n";
    }
    text += "\n[[block]]\nname = \"open81\"\ntype = \"tarn_open\"\ninputs = [\"ch81\", \"kbit\", \"idmode\"]\n";
    text += "\n[[block]]\nname = \"probe81\"\ntype = \"tarn_probe\"\ninputs = [\"ch81\"]\nlog = true\n";
    return text + "\n" + faults;
}

// The lines of the [[fault]] headers of a model's text, from 1.
std::vector<std::size_t> fault_lines(const std::string& text) {
    std::vector<std::size_t> out;
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("[[fault]]")) out.push_back(i + 1);
    return out;
}

// Each model marks the line the message must name with "# <-".
TEST(TarnsimFaults, EveryBadFaultIsOneLineWithFileAndLineAndNoStepRuns) {
    // A complete and valid fault on five lines of text less one, to which a case adds a single bad
    // key. Whatever is refused is then that key and not something missing.
    const std::string off = "[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 0\n";
    std::string many;
    // Exactly as many faults as a model may hold. The last case adds one more and expects the
    // complaint at the header of the 65th, and the run after the loop shows that 64 alone are
    // accepted.
    for (int i = 0; i < 64; ++i) many += off + "\n";
    // The marker is an ordinary TOML comment, so it changes nothing for the parser. Several cases
    // sit right beside a limit: 19999999999999.98 is 0.02 × 999999999999999, and 20000000000000 is
    // the next step after it, while 4294967296 is one more than 32 bits can hold. A message may be
    // given in part.
    const struct {
        std::string faults;
        std::string message;
    } cases[] = {
        {"[fault]   # <-\nchannel = 81\n", "fault must be an array of tables: write each fault under [[fault]]"},
        {off + "chanel = 82   # <-\n",
         "unknown key 'chanel' in a fault; did you mean 'channel'? (known: channel, kind, from, until, rate, nth, seed)"},
        {"[[fault]]   # <-\nchannel = 81\nfrom = 0\n", "fault: needs 'kind'"},
        {"[[fault]]\nchannel = 81\nkind = \"busoff\"   # <-\nfrom = 0\n",
         "fault: unknown kind 'busoff'; did you mean 'bus_off'? (known: bus_off, error_passive, warning, no_ack, "
         "drop, error_frames)"},
        {"[[fault]]\nchannel = 81\nkind = \"lost\"   # <-\nfrom = 0\n",
         "fault: unknown kind 'lost' (known: bus_off, error_passive, warning, no_ack, drop, error_frames)"},
        {"[[fault]]\nchannel = 81\nkind = 1   # <-\nfrom = 0\n", "fault: 'kind' must be a string, one of bus_off"},
        {"[[fault]]   # <-\nkind = \"bus_off\"\nfrom = 0\n", "fault: needs 'channel'"},
        {"[[fault]]\nchannel = 80   # <-\nkind = \"bus_off\"\nfrom = 0\n",
         "fault: 'channel' must be one of the stand-in's channels, 81 to 88"},
        {"[[fault]]\nchannel = 89   # <-\nkind = \"bus_off\"\nfrom = 0\n", "81 to 88"},
        {"[[fault]]\nchannel = 81.5   # <-\nkind = \"bus_off\"\nfrom = 0\n", "81 to 88"},
        {"[[fault]]\nchannel = \"81\"   # <-\nkind = \"bus_off\"\nfrom = 0\n", "81 to 88"},
        {"[[fault]]   # <-\nchannel = 81\nkind = \"bus_off\"\n", "fault: needs 'from', the time in seconds it starts at"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = -0.02   # <-\n",
         "fault: 'from' must be a time on the step grid: seconds from 0 to 19999999999999.98, a multiple of 0.02"},
        // No later than the last step of the longest run, as stop_time.
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 20000000000000   # <-\n",
         "fault: 'from' must be a time on the step grid: seconds from 0 to 19999999999999.98, a multiple of 0.02"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 1e300   # <-\n", "seconds from 0 to 19999999999999.98"},
        {off + "until = 20000000000000   # <-\n",
         "fault: 'until' must be a time on the step grid: seconds from 0 to 19999999999999.98, a multiple of 0.02"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 0.03   # <-\n", "'from' must be a time on the step grid"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = \"0\"   # <-\n", "'from' must be a time on the step grid"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = nan   # <-\n", "'from' must be a time on the step grid"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = inf   # <-\n", "'from' must be a time on the step grid"},
        {off + "until = \"0.4\"   # <-\n", "fault: 'until' must be a time on the step grid"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 0.2\nuntil = 0.1   # <-\n",
         "fault: 'until' must be later than 'from'"},
        {off + "until = 0.05   # <-\n", "fault: 'until' must be a time on the step grid"},
        {"[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 0.1\nuntil = 0.1   # <-\n",
         "fault: 'until' must be later than 'from'"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"   # <-\nfrom = 0\n",
         "fault: a drop fault needs 'rate' (0 to 1) or 'nth', one of them"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nrate = 0.5\nnth = 2   # <-\n", "'rate' (0 to 1) or 'nth', one of them"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nrate = 1.5   # <-\n", "fault: 'rate' must be a number from 0 to 1"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nrate = nan   # <-\n", "'rate' must be a number from 0 to 1"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nrate = -0.1   # <-\n", "'rate' must be a number from 0 to 1"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nrate = \"0.5\"   # <-\n", "'rate' must be a number from 0 to 1"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nnth = 4294967296   # <-\n",
         "'nth' must be a whole number from 1 to 4294967295"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nnth = 0   # <-\n",
         "fault: 'nth' must be a whole number from 1 to 4294967295"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nnth = 2.5   # <-\n", "'nth' must be a whole number"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nnth = 2\nseed = 3   # <-\n",
         "fault: 'seed' goes with 'rate', not 'nth'"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nrate = 0.5\nseed = -1   # <-\n",
         "fault: 'seed' must be a whole number from 0 up"},
        {"[[fault]]\nchannel = 81\nkind = \"drop\"\nfrom = 0\nrate = 0.5\nseed = 1.5   # <-\n",
         "'seed' must be a whole number from 0 up"},
        {off + "seed = 2   # <-\n", "fault: 'seed' belongs to drop faults only"},
        {off + "rate = 0.5   # <-\n", "fault: 'rate' belongs to drop faults only"},
        {"[[fault]]\nchannel = 81\nkind = \"error_frames\"\nfrom = 0\nnth = 2   # <-\n", "'nth' belongs to drop faults only"},
        {many + "[[fault]]   # <-\nchannel = 82\nkind = \"warning\"\nfrom = 0\n", "more than 64 faults"},
    };
    for (const auto& c : cases) {
        const std::string text = fault_model(c.faults);
        const auto model = scratch::write("bad.toml", text);
        const auto out = scratch::file("bad.csv");
        // All cases share this file name, so a trace left by an earlier one would be taken for a
        // sign that this run had stepped.
        fs::remove(out);
        const Result r = tarnsim({"run", model.string(), "--out", out.string()});
        const auto lines = lines_of(text);
        // 0 stands for "no marker", as lines count from 1. The check after the loop catches a case
        // that was added without one, which would otherwise be compared with a line that does not
        // exist.
        std::size_t line = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("# <-") != std::string::npos) line = i + 1;
        ASSERT_NE(line, 0u) << c.faults;
        EXPECT_EQ(r.code, 1) << c.faults;
        // The message must start with the model's path and the marked line, so a right message at
        // a wrong line fails too.
        EXPECT_EQ(r.err.rfind(model.string() + ":" + std::to_string(line) + ": ", 0), 0u) << c.faults << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.faults << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.faults << ": no step may run";
    }
    // 64 is the most a model may have.
    const Result r = tarnsim({"run", scratch::write("many.toml", fault_model(many)).string()});
    EXPECT_EQ(r.code, 0) << r.err;
}

// Every fault gets its note at the end of the run: one that starts after
// the run's last step says it never took effect. A rate is shown as
// written, -0 as -0.
TEST(TarnsimFaults, AFaultThatStartsAfterTheLastStepIsNotedAsNeverTakingEffect) {
    // The model runs three steps, at 0, 0.02 and 0.04 s. The first fault is active for just one of
    // them, the second starts one step after the end, the third at the latest time that is
    // accepted, and the fourth is active throughout but has no frames to lose.
    const std::string text =
        fault_model("[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 0.02\nuntil = 0.04\n\n"
                    "[[fault]]\nchannel = 81\nkind = \"no_ack\"\nfrom = 0.06\n\n"
                    "[[fault]]\nchannel = 82\nkind = \"drop\"\nfrom = 19999999999999.98\n"
                    "rate = 0.5\n\n"
                    "[[fault]]\nchannel = 82\nkind = \"drop\"\nfrom = 0\nrate = -0.0\n");
    const auto at = fault_lines(text);
    ASSERT_EQ(at.size(), 4u);
    const auto model = scratch::write("m.toml", text);
    // Builds the expected line from the header line of fault i, so the test does not depend on how
    // many lines fault_model writes ahead of the faults.
    const auto note = [&](std::size_t i, const std::string& what) {
        return model.string() + ":" + std::to_string(at[i]) + ": note: " + what + "\n";
    };
    struct Case {
        std::vector<std::string> more;
        std::string notes;
    };
    // The second case passes --steps 0, which overrides the 3 in the model. All four faults then
    // get the same reason, even the two that start within the model's own three steps.
    const Case cases[] = {
        {{},
         note(0, "bus_off on channel 81 from 0.02 s until 0.04 s: off the bus for 1 step, 0 frames refused") +
             note(1, "no_ack on channel 81 from 0.06 s: never took effect: it starts after the run's last step, at "
                     "0.04 s") +
             note(2, "drop on channel 82 from 19999999999999.98 s, rate 0.5, seed 1: never took effect: it starts "
                     "after the run's last step, at 0.04 s") +
             note(3, "drop on channel 82 from 0 s, rate -0, seed 1: 0 of 0 frames lost in 3 steps")},
        {{"--steps", "0"},
         note(0, "bus_off on channel 81 from 0.02 s until 0.04 s: never took effect: the run ran no step") +
             note(1, "no_ack on channel 81 from 0.06 s: never took effect: the run ran no step") +
             note(2, "drop on channel 82 from 19999999999999.98 s, rate 0.5, seed 1: never took effect: the run ran "
                     "no step") +
             note(3, "drop on channel 82 from 0 s, rate -0, seed 1: never took effect: the run ran no step")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"run", model.string()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const Result r = tarnsim(args);
        EXPECT_EQ(r.code, 0) << r.err;
        // The complete output is compared, so the notes must come in the order of the model with
        // nothing before, between or after them.
        EXPECT_EQ(r.err, c.notes);
    }
}

TEST(TarnsimFaults, CheckListsTheFaults) {
    const std::string text =
        fault_model("[[fault]]\nchannel = 81\nkind = \"bus_off\"\nfrom = 0.02\nuntil = 0.3\n\n"
                    "[[fault]]\nchannel = 86\nkind = \"drop\"\nfrom = 1\nnth = 2\n\n"
                    "[[fault]]\nchannel = 86\nkind = \"drop\"\nfrom = 0\nrate = 0.25\n");
    const auto at = fault_lines(text);
    ASSERT_EQ(at.size(), 3u);
    const Result r = tarnsim({"check", scratch::write("m.toml", text).string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The three lines are searched for as one piece, so they must follow each other directly and
    // in the model's order. The last one shows the default seed although the model gives none.
    EXPECT_NE(r.out.find("fault bus_off on channel 81 from 0.02 s until 0.3 s (line " + std::to_string(at[0]) +
                         ")\nfault drop on channel 86 from 1 s, every 2nd frame (line " + std::to_string(at[1]) +
                         ")\nfault drop on channel 86 from 0 s, rate 0.25, seed 1 (line " + std::to_string(at[2]) +
                         ")\n"),
              std::string::npos)
        << r.out;
}

TEST(TarnsimFaults, AModelWithFaultsOverAnotherVendorsLibraryIsRefusedBeforeAnyStep) {
    const std::vector<std::string> vendor{std::string("LD_LIBRARY_PATH=") + TARN_TEST_RECORDING_DIR};
    const std::string text = fault_model("[[fault]]\nchannel = 81\nkind = \"no_ack\"\nfrom = 0\n");
    const auto model = scratch::write("m.toml", text);
    const std::string line = std::to_string(fault_lines(text).at(0));
    // A bus log or a replay over this library is given up with a warning and the run goes on, but
    // a fault cannot be left out that way: both verbs must refuse the model with exit code 1.
    for (const char* verb : {"run", "check"}) {
        const Result r = tarnsim({verb, model.string()}, vendor);
        EXPECT_EQ(r.code, 1) << verb;
        EXPECT_EQ(r.out, "") << verb << ": no step ran";
        // The message is tied to the line of the first [[fault]] header, as that is the part of
        // the model that this library cannot carry out.
        EXPECT_EQ(r.err.rfind(model.string() + ":" + line + ": fault: the adapter library ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" is not tarn's stand-in (it lacks tarn_can_set_time): this library cannot script bus "
                             "faults; run the model over tarn's stand-in library to try them\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
