// tarnsim's end-of-run summary and its reports, run as a program: what goes
// to standard error and when, and every file it cannot use said in one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>
#endif

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Runs the built tarnsim as a child process and checks what its caller sees: the exit code, both
// output streams and the files left behind. The fixture supplies a scratch directory, the loopback
// example and run(), through which nearly all the tests start the program. The tests expect code 0
// for success, 1 for a file that cannot be read or written, and 2 for a usage error. Tests that
// need Unix descriptors, links, FIFOs or device nodes are left out on Windows.
class TarnsimReport : public ::testing::Test {
protected:
    // scratch::write puts its files in this same directory, so tests can reach them as dir / name.
    void SetUp() override { dir = scratch::dir(); }

    // Carriage returns are dropped so that expected texts written with plain newlines also hold
    // where the platform writes both. A stream that the options send to a descriptor has to be
    // read from there by the test itself.
    process::Result run(const std::vector<std::string>& args, const process::Options& options = {}) {
        auto r = process::run(TARN_TEST_TARNSIM, args, options);
        r.out = text::without_carriage_returns(r.out);
        r.err = text::without_carriage_returns(r.err);
        return r;
    }

    fs::path dir;
    const std::string loopback = std::string(TARN_TEST_EXAMPLES_DIR) + "/loopback.toml";
};

TEST_F(TarnsimReport, TheSummaryGoesToStandardErrorAfterTheTraceWhenAskedFor) {
    // The reference run: its trace is compared with the traces of the runs that ask for a summary,
    // which must not change it.
    const auto plain = run({"run", loopback});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.err, "") << "standard error is no terminal here: no summary unless asked for";

    // The checked step loop counts what the plain one counts.
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "--check-bounds" : "unchecked");
        std::vector<std::string> args = {"run", loopback, "--summary"};
        if (checked) args.push_back("--check-bounds");
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, plain.out) << "the trace is the same";
        // Compared whole, so spacing and plurals count too. The 11 steps are the ten 0.02 s
        // intervals up to 0.2 s plus the step at 0. The open blocks run on every step: the first
        // opens the channel and the other ten find it open already.
        EXPECT_EQ(r.err,
                  "summary: 11 steps, t = 0 to 0.2 s\n"
                  "  open81 (tarn_open), status words at output 0:\n"
                  "             1 step   0x00000000 = 0 CAN_OK\n"
                  "            10 steps  0x00000400 = 1024 CAN_ALREADY_INITIALISED\n"
                  "  open82 (tarn_open), status words at output 0:\n"
                  "             1 step   0x00000000 = 0 CAN_OK\n"
                  "            10 steps  0x00000400 = 1024 CAN_ALREADY_INITIALISED\n"
                  "  send (tarn_send), status words at output 0:\n"
                  "            11 steps  0x00000000 = 0 CAN_OK\n"
                  "  fetch (tarn_fetch), status words at output 0:\n"
                  "            11 steps  0x00000000 = 0 CAN_OK\n"
                  "  channels:\n"
                  "    81 at 500 kbit/s: 11 sent, 0 received, 0 refused, 0 lost\n"
                  "    82 at 500 kbit/s: 0 sent, 11 received, 0 refused, 0 lost\n");
    }
}

// In the model one send block's frame is accepted on each step, while the other's, of type 2, is
// turned away with CAN_BAD_TYPE. Channel 82 has only a probe, which reports the status without
// taking frames out, so its queue just grows.
TEST_F(TarnsimReport, TheSummaryNamesWordsOfSeveralBitsAndCountsLostAndRefusedFrames) {
    // 81 sends two frames a step, one of them refused; 82 never reads.
    const std::string text = R"(steps = 70
[[block]]
name = "ch81"
type = "constant"
value = 81
[[block]]
name = "ch82"
type = "constant"
value = 82
[[block]]
name = "kbit"
type = "constant"
value = 125
[[block]]
name = "idmode"
type = "constant"
value = 0
[[block]]
name = "open81"
type = "tarn_open"
inputs = ["ch81", "kbit", "idmode"]
[[block]]
name = "open82"
type = "tarn_open"
inputs = ["ch82", "kbit", "idmode"]
[[block]]
name = "id"
type = "constant"
value = 0x100
[[block]]
name = "data_frame"
type = "constant"
value = 0
[[block]]
name = "wide_frame"
type = "constant"
value = 2
[[block]]
name = "length"
type = "constant"
value = 1
[[block]]
name = "data"
type = "constant"
value = [0, 0, 0, 0, 0, 0, 0, 0]
[[block]]
name = "send"
type = "tarn_send"
inputs = ["ch81", "id", "data_frame", "length", "data"]
[[block]]
name = "send_wide"
type = "tarn_send"
inputs = ["ch81", "id", "wide_frame", "length", "data"]
[[block]]
name = "probe"
type = "tarn_probe"
inputs = ["ch82"]
)";
    const auto r = run({"run", scratch::write("m.toml", text).string(), "--summary"});
    ASSERT_EQ(r.code, 0) << r.err;
    // 82's queue fills at step 63; from then on its status word holds two bits.
    EXPECT_NE(r.err.find("  send_wide (tarn_send), status words at output 0:\n"
                         "            70 steps  0x00001000 = 4096 CAN_BAD_TYPE\n"),
              std::string::npos)
        << r.err;
    // The queue holds 64 frames. Steps 0 to 63 fill it and show only the pending bit, 0x20; steps
    // 64 to 69 each lose a frame and add the overrun bit 0x02, making 0x22, which is 34.
    EXPECT_NE(r.err.find("            64 steps  0x00000020 = 32 CAN_RX_PENDING\n"
                         "             6 steps  0x00000022 = 34 CAN_OVERRUN|CAN_RX_PENDING\n"),
              std::string::npos)
        << r.err;
    // A refused frame is not among the sent ones: 81 makes 140 attempts, 70 sent and 70 refused.
    // On 82 the 64 received and 6 lost add up to the 70 that were sent.
    EXPECT_NE(r.err.find("    81 at 125 kbit/s: 70 sent, 0 received, 70 refused, 0 lost\n"
                         "    82 at 125 kbit/s: 0 sent, 64 received, 0 refused, 6 lost\n"),
              std::string::npos)
        << r.err;
}

#if !defined(_WIN32)
TEST_F(TarnsimReport, OverAnotherAdapterLibraryTheSummarySaysTheFramesCannotBeKnown) {
    process::Options options;
    // Makes the dynamic loader look in this directory for the adapter library, so the same program
    // runs over a different one.
    options.environment = {std::string("LD_LIBRARY_PATH=") + TARN_TEST_RECORDING_DIR};
    const auto r = run({"run", loopback, "--summary"}, options);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("  open81 (tarn_open), status words at output 0:\n"), std::string::npos) << r.err;
    // The colon matters: it belongs to the table's heading, while the note expected below speaks
    // of frames "per channel". Status words are still listed, as they come from the blocks'
    // outputs and not from the library's counts.
    EXPECT_EQ(r.err.find("channels:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  Frames per channel are not known: the adapter library "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" lacks tarn_can_set_time"), std::string::npos) << r.err;
}

TEST_F(TarnsimReport, OnATerminalTheSummaryIsShownUnasked) {
    // Standard error on a pseudo-terminal, the trace into a file.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Access has to be granted and the pair unlocked before the other side can be opened. O_NOCTTY
    // keeps the terminal from becoming the test process's controlling one.
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    process::Options options;
    // The child's standard error is now a terminal, the condition under which the summary appears
    // without --summary. The trace goes to a file so that it does not mix with it.
    options.err = process::descriptor(side);
    const fs::path trace = dir / "trace.csv";
    const auto r = run({"run", loopback, "--out", trace.string()}, options);
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buffer[4096];
    // The child has ended, so its output is waiting in the terminal's buffer; output too large for
    // that buffer would have blocked the child. This process still holds the other side open, so a
    // read on an empty terminal would wait for ever. Non-blocking mode makes it fail instead,
    // which ends the loop.
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    ::close(side);
    ::close(terminal);
    ASSERT_EQ(r.code, 0) << shown;
    // A terminal turns each newline into a carriage return and newline on output.
    shown = text::without_carriage_returns(shown);
    EXPECT_NE(shown.find("summary: 11 steps, t = 0 to 0.2 s\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("    82 at 500 kbit/s: 0 sent, 11 received, 0 refused, 0 lost\n"), std::string::npos) << shown;
    EXPECT_EQ(files::read(trace), files::read(std::string(TARN_TEST_EXAMPLES_DIR) + "/loopback.csv"));
}

TEST_F(TarnsimReport, TheSummaryNeverGoesIntoTheTrace) {
    // Standard output and standard error one file, as after > run.csv 2>&1.
    const fs::path both = dir / "both.txt";
    // Both streams get the same descriptor and so share one file position: a summary would follow
    // the trace in the file instead of overwriting it, and the comparison would show it.
    const int fd = ::open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    process::Options options;
    options.out = process::descriptor(fd);
    options.err = process::descriptor(fd);
    const auto r = run({"run", loopback, "--summary"}, options);
    ::close(fd);
    ASSERT_EQ(r.code, 0);
    const std::string written = files::read(both);
    // The summary is left out even though --summary asks for it, and the file equals the example's
    // trace byte for byte.
    EXPECT_EQ(written, files::read(std::string(TARN_TEST_EXAMPLES_DIR) + "/loopback.csv"));
}
#endif

TEST_F(TarnsimReport, ReportsGoWhereTheyAreToldAndNextToTheTraceOtherwise) {
    // Makes the trace and the log that the second command reads, and a page of its own at the path
    // given.
    const auto ran = run({"run", loopback, "--out", (dir / "run.csv").string(), "--bus-log",
                          (dir / "run.log").string(), "--report", (dir / "by-run.html").string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    // Without --out the page takes the trace's name with another ending, run.html beside run.csv.
    // No base is given on either side, so the log's times fit the trace by the default one.
    const auto made = run({"report", (dir / "run.csv").string(), "--bus-log", (dir / "run.log").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out + made.err, "");
    // The two pages are not compared with each other; each must start as a page and hold a column
    // of the trace.
    for (const char* page : {"by-run.html", "run.html"}) {
        const std::string html = files::read(dir / page);
        EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << page;
        EXPECT_NE(html.find("\"open81:0\""), std::string::npos) << page;
    }
}

TEST_F(TarnsimReport, WhatCannotBeReadOrWrittenIsOneLineAndNoPage) {
    const std::string csv = scratch::write("bad.csv", "time,a:0\n0,1\n0.02,x\n").string();
    const std::string good = scratch::write("good.csv", "time,a:0\n0,1\n").string();
    const std::string log = scratch::write("bad.log", "(1000000000.000000) ch81 12#00 T\n").string();
    // As a run with --bus-log-base wall writes it.
    const std::string late = scratch::write("late.log", "(1797604518.079060) ch81 123#00 T\n").string();
    const std::string missing = (dir / "missing.csv").string();
    const std::string page = (dir / "page.html").string();
    // Messages that end in a colon and a space are followed by the system's own error text, which
    // differs between platforms, so only the start is compared. The last case fails because the
    // directory "no" does not exist.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"report", missing, "--out", page}, "tarnsim: cannot open " + missing + ": "},
        {{"report", csv, "--out", page}, "tarnsim: " + csv + ":3: column 'a:0': 'x' is not a number"},
        {{"report", good, "--bus-log", log, "--out", page},
         "tarnsim: " + log + ":1: identifier \"12\" must have 3 hex digits (11-bit) or 8 (29-bit)"},
        {{"report", good, "--bus-log", late, "--out", page},
         "tarnsim: " + late + ":1: the first frame's time, 797604518.07906 s into the run, lies after the trace's "
         "last step at 0 s; give the base the run used (--bus-log-base SECONDS)"},
        {{"report", good, "--out", (dir / "no" / "such.html").string()},
         "tarnsim: cannot write '" + (dir / "no" / "such.html").string() + "': "},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.message << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        // The first newline must be the last character, so the text is exactly one line. An empty
        // text would also satisfy this, since both sides wrap to the same value, which is why the
        // check of the message's start belongs with it.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_FALSE(fs::exists(page)) << c.message;
    }
}

#if !defined(_WIN32)
// A page that cannot be written whole is removed only when it is a regular
// file this run created. Every case fails its write: a file size limit
// (SIGXFSZ is ignored, so the write answers EFBIG), a full device, a FIFO
// whose reader leaves.
TEST_F(TarnsimReport, AFailedPageRemovesOnlyAFileThisRunCreated) {
    const std::string trace = scratch::write("t.csv", "time,a:0\n0,1\n").string();
    scratch::write("existing.html", "kept");
    scratch::write("linked.html", "kept");
    // Two names for one regular file: the page's path looks like an ordinary file but was there
    // before the run, so it has to stay.
    fs::create_hard_link(dir / "linked.html", dir / "hard.html");
    scratch::write("target.html", "kept");
    fs::create_symlink(dir / "target.html", dir / "symlink.html");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // Makes a device node that answers writes with "no space left", in the scratch directory
        // so that a wrong removal cannot touch the system's own. Creating it needs root.
        ASSERT_EQ(::mknod((dir / "full").c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0);
        fs::create_symlink(dir / "full", dir / "to-full");
    }
    struct Case {
        std::string name;
        bool removed;
    };
    // Only new.html does not exist beforehand, so it is the only one that may be gone afterwards.
    // As it is removed each time, both commands start without it.
    std::vector<Case> cases = {
        {"new.html", true}, {"existing.html", false}, {"hard.html", false}, {"symlink.html", false}, {"fifo", false}};
    if (root) {
        cases.push_back({"full", false});
        cases.push_back({"to-full", false});
    }
    // Looks at the link itself and not at its target, so a symlink replaced by a regular file
    // would be noticed.
    const auto type_of = [](const fs::path& p) { return fs::symlink_status(p).type(); };
    for (const auto& c : cases) {
        for (const bool by_run : {false, true}) {
            const fs::path page = dir / c.name;
            const auto type_before = type_of(page);
            // The FIFO's reader takes a little and goes.
            std::thread reader;
            // Opening a FIFO for writing waits for a reader, so the reader needs a thread of its
            // own. It takes at most 100 bytes and closes, after which further writes fail. The
            // program must then report an error and exit with 1, not die from the signal. The join
            // below relies on the program opening the FIFO.
            if (c.name == "fifo") {
                reader = std::thread([&] {
                    const int d = ::open(page.c_str(), O_RDONLY);
                    char some[100];
                    if (d >= 0) {
                        [[maybe_unused]] const auto n = ::read(d, some, sizeof some);
                        ::close(d);
                    }
                });
            }
            // The shell sets the size limit, 16 blocks or 8 KiB at 512 bytes each, and then
            // becomes tarnsim through exec, so the exit code is the program's own. The program and
            // its arguments arrive as $0 and $@, so paths need no quoting.
            std::vector<std::string> args = {"-c", "ulimit -f 16; exec \"$0\" \"$@\"", TARN_TEST_TARNSIM};
            if (by_run) args.insert(args.end(), {"run", loopback, "--report", page.string()});
            else args.insert(args.end(), {"report", trace, "--out", page.string()});
            const auto r = process::run("/bin/sh", args);
            // Must come before the end of this pass: destroying a thread that is still joinable
            // ends the whole test program, and the reader uses page by reference.
            if (reader.joinable()) reader.join();
            const std::string shown = c.name + (by_run ? " (run --report)" : " (report)");
            EXPECT_EQ(r.code, 1) << shown << "\n" << r.err;
            EXPECT_EQ(r.err.rfind("tarnsim: cannot write '" + page.string() + "': ", 0), 0u) << shown << "\n" << r.err;
            if (c.removed) {
                // The status of the path itself is asked for, so even a link left pointing nowhere
                // would count as still there.
                EXPECT_FALSE(fs::exists(fs::symlink_status(page))) << shown;
            } else {
                EXPECT_EQ(type_of(page), type_before) << shown << ": still there, as it was";
            }
        }
    }
    // What the links led to is still there.
    for (const char* name : {"linked.html", "target.html"})
        EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    if (root) {
        EXPECT_TRUE(fs::is_character_file(dir / "full"));
    }
    // Placed last so that the cases that need no root have already run. A failure among them still
    // fails the test; otherwise it is shown as skipped, which tells that the device cases were not
    // tried.
    if (!root) GTEST_SKIP() << "the device cases need root, to make a device node in the test's scratch directory";
}
#endif

// A page never replaces what its command reads, nor another output: a usage
// error before anything is opened, as for the run's other outputs. The model
// is a scratch copy: should the refusal break, the page lands there, not
// over the example in the source tree.
TEST_F(TarnsimReport, APageNamingAnInputOrAnotherOutputIsAUsageError) {
    const std::string model = scratch::write("loopback.toml", files::read(loopback)).string();
    const std::string good = scratch::write("good.csv", "time,a:0\n0,1\n").string();
    const std::string log = scratch::write("good.log", "(1000000000.000000) ch81 123#00 T\n").string();
    const std::string trace = (dir / "trace.csv").string();
    // Covers each file the report reads, trace, log and model, then for a run its model and its
    // two other outputs.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"report", good, "--out", good}, "tarnsim: --out names the trace '" + good + "', which the report reads"},
        {{"report", good, "--bus-log", log, "--out", log},
         "tarnsim: --out names the bus log '" + log + "', which the report reads"},
        {{"report", good, "--model", model, "--out", model},
         "tarnsim: --out names the model file '" + model + "', which the report reads"},
        {{"run", model, "--report", model},
         "tarnsim: --report names the model file '" + model + "', which the run reads"},
        {{"run", model, "--out", trace, "--report", trace},
         "tarnsim: --out and --report name the same file '" + trace + "'"},
        {{"run", model, "--bus-log", log, "--report", log},
         "tarnsim: --bus-log and --report name the same file '" + log + "'"},
    };
    // Kept from before the first case, as the cases share their files. Comparing contents after
    // each one shows which command, if any, emptied or overwrote an input.
    const std::string model_text = files::read(model);
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.message << "\n" << r.err;
        // The whole text is compared, so there is exactly one message and it ends with the pointer
        // to the help.
        EXPECT_EQ(r.err, c.message + " (see tarnsim --help)\n");
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(files::read(good), "time,a:0\n0,1\n");
        EXPECT_EQ(files::read(log), "(1000000000.000000) ch81 123#00 T\n");
        EXPECT_EQ(files::read(model), model_text);
        EXPECT_FALSE(fs::exists(trace)) << "nothing was opened";
    }
}

TEST_F(TarnsimReport, UsageErrorsExitWithTwo) {
    const std::string good = scratch::write("good.csv", "time,a:0\n0,1\n").string();
    // The cases are a missing or second trace, options without a value or with an empty one, a
    // flag given a value, a log name ending in .txt, and options that belong to another command.
    // The base "wall" is refused here because it is a word for the run; a report needs the seconds
    // that run used.
    const std::vector<std::vector<std::string>> cases = {
        {"report"},
        {"report", good, good},
        {"report", good, "--model"},
        {"report", good, "--model", ""},
        {"report", good, "--steps", "3"},
        {"report", good, "--bus-log", "x.txt"},
        {"report", good, "--bus-log", "x.log", "--bus-log-base", "wall"},
        {"report", good, "--summary"},
        {"run", loopback, "--model", loopback},
        {"run", loopback, "--report"},
        {"run", loopback, "--report", ""},
        {"run", loopback, "--summary=yes"},
        {"check", loopback, "--report", "x.html"},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        // Joins the arguments so that a failure names its command line.
        std::string shown;
        for (const auto& a : args) shown += " " + a;
        EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
        // Only the program's name at the start and the single line are checked, so the wording of
        // these messages may change freely.
        EXPECT_EQ(r.err.rfind("tarnsim: ", 0), 0u) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << "\n" << r.err;
    }
}

}  // namespace
