// Every way a run ends, against the program: a terminating signal, a reader
// of standard output that goes away, an output that stalls while the run is
// asked to stop. Each ends after its step, with the status the README gives,
// and every file the run writes ends on a complete record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "tarn/buslog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path loopback = fs::path(TARN_TEST_EXAMPLES_DIR) / "loopback.toml";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

// The trace's rows are consecutive steps from 0 and end on a line end; the
// bus log, when given, one frame of the loopback model per step, reads back
// whole. Answers the steps the trace holds.
std::size_t check_whole(const std::string& trace, const std::optional<fs::path>& bus_log) {
    EXPECT_FALSE(trace.empty());
    if (trace.empty()) return 0;
    EXPECT_EQ(trace.back(), '\n') << "the trace ends on a complete row";
    const auto rows = lines(trace);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        char time[32];
        std::snprintf(time, sizeof time, "%g", static_cast<double>(k - 1) * 0.02);
        EXPECT_EQ(rows[k].substr(0, rows[k].find(',')), time) << "row " << k;
    }
    if (bus_log) {
        const std::string log = files::read(*bus_log);
        EXPECT_TRUE(log.empty() || log.back() == '\n') << "the bus log ends on a complete line";
        std::size_t frames = 0;
        EXPECT_NO_THROW(frames = tarn::buslog::read_trace(*bus_log).size()) << "every line of the bus log reads";
        EXPECT_EQ(frames, rows.size() - 1) << "one frame per step, as many as rows";
    }
    return rows.empty() ? 0 : rows.size() - 1;
}

// A bus log written beside another output: not empty, ended on a complete
// line, and every line reads back.
void check_log_whole(const fs::path& bus_log) {
    const std::string log = files::read(bus_log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    EXPECT_NO_THROW(tarn::buslog::read_trace(bus_log));
}

// Waits for the child to end, at most for the time given; false when it has
// not, and then it is still running.
bool ends_within(const process::Child& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(TarnsimEnding, EveryTerminatingSignalEndsTheRunAfterItsStepWithItsStatus) {
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGRTMIN + 2}) {
        SCOPED_TRACE(strsignal(signal));
        const auto trace = scratch::file("trace.csv");
        const auto bus_log = scratch::file("bus.log");
        fs::remove(trace);
        process::Child tarnsim(TARN_TEST_TARNSIM, {"run", loopback.string(), "--steps", "1000000", "--realtime",
                                                   "--out", trace.string(), "--bus-log", bus_log.string()});
        // Paced rows reach the file as their steps end, 20 ms apart: a few
        // are there long before the deadline, or the pacing holds them back.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (lines(files::read(trace)).size() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(lines(files::read(trace)).size(), 4u) << "paced rows are written as their steps end";
        tarnsim.signal(signal);
        const auto r = tarnsim.wait();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.code, 128 + signal) << r.err;
        const std::size_t steps = check_whole(files::read(trace), bus_log);
        EXPECT_GE(steps, 3u);
        EXPECT_NE(r.err.find("tarnsim: interrupted after " + std::to_string(steps) + " steps"), std::string::npos)
            << r.err;
    }
}

TEST(TarnsimEnding, AReaderOfStandardOutputGoingAwayEndsTheRunQuietlyWithTheFilesWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the model
        const char* trace_file;         // or the trace goes to the pipe
    };
    const auto bus_log = scratch::file("p.log");
    const auto trace = scratch::file("t.csv");
    const Case cases[] = {
        {"the trace on standard output", {"--bus-log", bus_log.string()}, nullptr},
        {"the bus log on standard output", {"--out", trace.string(), "--bus-log", "-"}, "t.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        std::vector<std::string> args{"run", loopback.string(), "--steps", "10000000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        process::Options options;
        options.out = process::descriptor(ends[1]);
        process::Child tarnsim(TARN_TEST_TARNSIM, args, options);
        close(ends[1]);
        // As `| head -1` does: one line, then the reader is gone.
        char c1 = 0;
        while (read(ends[0], &c1, 1) == 1 && c1 != '\n') {
        }
        close(ends[0]);
        ASSERT_TRUE(ends_within(tarnsim, 20s)) << "a run of ten million steps ended once its reader left";
        const auto r = tarnsim.wait();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.code, 141);
        EXPECT_EQ(r.err, "") << "quietly, as a pipeline's programs end";
        if (c.trace_file != nullptr) {
            check_whole(files::read(trace), std::nullopt);
        } else {
            check_log_whole(bus_log);
        }
    }
}

// Whether the program is waiting in the write of a pipe, as /proc shows it.
bool in_pipe_write(const process::Child& child) {
    return files::read("/proc/" + std::to_string(child.id()) + "/wchan").find("pipe_write") != std::string::npos;
}

TEST(TarnsimEnding, ATerminatingSignalEndsARunStalledOnItsOutputInBoundedTimeAndSaysWhatIsLost) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the model
        std::string stalled;            // what the message names
        bool trace_in_a_file;           // else the bus log is
    };
    const auto trace = scratch::file("t.csv");
    const auto bus_log = scratch::file("p.log");
    const Case cases[] = {
        {"the trace", {"--bus-log", bus_log.string()}, "the trace", false},
        {"the bus log", {"--out", trace.string(), "--bus-log", "-"}, "the bus log on standard output", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Standard output is a pipe nobody reads: the run fills it, then waits.
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        std::vector<std::string> args{"run", loopback.string(), "--steps", "100000000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        process::Options options;
        options.out = process::descriptor(ends[1]);
        process::Child tarnsim(TARN_TEST_TARNSIM, args, options);
        close(ends[1]);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!in_pipe_write(tarnsim) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(in_pipe_write(tarnsim)) << "waiting in the pipe's write";

        const auto asked = std::chrono::steady_clock::now();
        tarnsim.signal(SIGTERM);
        std::this_thread::sleep_for(300ms);
        tarnsim.signal(SIGTERM);  // and again, as timeout(1) sends it
        const bool ended = ends_within(tarnsim, 10s);
        const auto took = std::chrono::steady_clock::now() - asked;
        close(ends[0]);
        ASSERT_TRUE(ended) << "still blocked on the stalled pipe";
        EXPECT_GE(took, 2s) << "the output had its grace";
        const auto r = tarnsim.wait();
        EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
        const auto said = lines(r.err);
        ASSERT_EQ(said.size(), 2u) << r.err;
        EXPECT_EQ(said[0].rfind("tarnsim: cannot write " + c.stalled +
                                    ": it took nothing for 2 s after the run was asked to stop; the last ",
                                0),
                  0u)
            << said[0];
        EXPECT_NE(said[0].find(" bytes are lost"), std::string::npos) << said[0];
        EXPECT_EQ(said[1].rfind("tarnsim: interrupted after ", 0), 0u) << said[1];
        // The other output, a file of its own, ends whole.
        if (c.trace_in_a_file) {
            check_whole(files::read(trace), std::nullopt);
        } else {
            check_log_whole(bus_log);
        }
    }
}

// An output that waits to be opened, a FIFO that no one reads, gives way to
// a terminating signal as a stalled write does: the run ends at once with the
// signal's status, before its first step.
TEST(TarnsimEnding, ATerminatingSignalEndsARunWaitingToOpenAnOutput) {
    const auto fifo = scratch::file("nobody-reads.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& option : {"--out", "--bus-log"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args{"run", loopback.string(), option, fifo.string()};
        if (std::string(option) == "--bus-log") args.insert(args.end(), {"--out", scratch::file("t.csv").string()});
        process::Child tarnsim(TARN_TEST_TARNSIM, args);
        const fs::path wchan = "/proc/" + std::to_string(tarnsim.id()) + "/wchan";
        const auto waiting = [&] {
            const std::string where = files::read(wchan);
            return where.find("fifo") != std::string::npos || where.find("wait_for_partner") != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(waiting()) << "waiting to open the FIFO";
        tarnsim.signal(SIGTERM);
        ASSERT_TRUE(ends_within(tarnsim, 10s)) << "still waiting to open the FIFO";
        const auto r = tarnsim.wait();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(fifo.string()), std::string::npos) << r.err;
    }
}

// ---- The report's phase ------------------------------------------------------

// Waits until the condition holds, at most for the time given.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// Whether the signal waits to be delivered to the child, as /proc shows it.
bool pending(const process::Child& child, int signal) {
    for (const std::string& line : lines(files::read("/proc/" + std::to_string(child.id()) + "/status")))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0) return true;
    return false;
}

bool whole_page(const fs::path& page) {
    const std::string text = files::read(page);
    return text.rfind("<!DOCTYPE html>", 0) == 0 && text.size() > 9 && text.substr(text.size() - 8) == "</html>\n";
}

// A run of many steps, so that its page takes a while to make: long enough
// for a test to see the page being written and signal then.
constexpr const char* page_steps = "200000";

// A stop that comes while the page is written ends tarnsim with the
// signal's status, and the page is whole or gone: one this run created is
// removed, one written over an existing file is finished, since half of it
// would be neither the old page nor the new.
TEST(TarnsimEnding, AStopWhileThePageIsWrittenEndsWithTheSignalsStatusThePageWholeOrRemoved) {
    const auto tmp = scratch::file("tmp");
    fs::create_directories(tmp);
    const auto trace = scratch::file("big.csv");
    ASSERT_EQ(process::run(TARN_TEST_TARNSIM, {"run", loopback.string(), "--steps", page_steps, "--out",
                                               trace.string()})
                  .code,
              0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int signal;
        bool existing;  // the page is a file that was there before
    };
    const auto page = scratch::file("page.html");
    const Case cases[] = {
        {"run --report, a new page", {"run", loopback.string(), "--steps", page_steps, "--report", page.string()},
         SIGINT, false},
        {"run --report over an existing page",
         {"run", loopback.string(), "--steps", page_steps, "--report", page.string()}, SIGTERM, true},
        {"report, a new page", {"report", trace.string(), "--out", page.string()}, SIGINT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(page);
        if (c.existing) scratch::write("page.html", "an old page");
        process::Options options;
        options.out = process::file(scratch::file("out.csv"));
        options.environment = {"TMPDIR=" + tmp.string()};
        process::Child tarnsim(TARN_TEST_TARNSIM, c.args, options);
        ASSERT_TRUE(within(60s, [&] { return size_of(page) > 100000; })) << "the page is being written";
        tarnsim.signal(c.signal);
        ASSERT_TRUE(ends_within(tarnsim, 20s));
        const auto r = tarnsim.wait();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.code, 128 + c.signal) << r.err;
        if (c.existing) {
            EXPECT_TRUE(whole_page(page)) << "finished";
            EXPECT_NE(r.err.find(" which is written whole\n"), std::string::npos) << r.err;
        } else {
            EXPECT_FALSE(fs::exists(page)) << "removed";
            EXPECT_NE(r.err.find("tarnsim: interrupted while writing the page '" + page.string() + "'; it is removed\n"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_TRUE(fs::is_empty(tmp)) << "the report's scratch files are gone";
    }
}

// A second Ctrl-C (or Ctrl-\) ends tarnsim at once, as the signal's default
// action does, and first removes what it would leave behind: the report's
// scratch files, in a directory of their own, and a page this run created.
// A page written over an existing file is not the run's to remove.
TEST(TarnsimEnding, ASecondCtrlCRemovesTheScratchFilesAndThePartialPageThenEnds) {
    struct Case {
        const char* what;
        int signal;
        bool before_the_page;  // else the second comes while the page is written
        bool existing;               // the page is a file that was there before
    };
    const Case cases[] = {
        {"Ctrl-C twice, the second while the page is written", SIGINT, false, false},
        {"Ctrl-\\ twice, the second while the page is written", SIGQUIT, false, false},
        {"Ctrl-C twice, the second before the page is opened", SIGINT, true, false},
        {"Ctrl-C twice over an existing page", SIGINT, false, true},
    };
    const auto tmp = scratch::file("tmp");
    fs::create_directories(tmp);
    const auto page = scratch::file("page.html");
    const auto trace = scratch::file("trace.csv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(page);
        if (c.existing) scratch::write("page.html", "an old page");
        // The trace goes to standard output and the bus log nowhere: the
        // report has both in scratch files.
        process::Options options;
        options.out = process::file(trace);
        options.environment = {"TMPDIR=" + tmp.string()};
        process::Child tarnsim(TARN_TEST_TARNSIM, {"run", loopback.string(), "--steps", "100000000", "--report",
                                                   page.string()},
                               options);
        ASSERT_TRUE(within(60s, [&] { return size_of(trace) > 11'000'000; })) << "some 200000 steps ran";
        ASSERT_FALSE(fs::is_empty(tmp)) << "the scratch files are there";
        tarnsim.signal(c.signal);
        if (c.before_the_page) {
            // Two signals pending at once would be one.
            ASSERT_TRUE(within(5s, [&] { return !pending(tarnsim, c.signal); })) << "the first one taken";
        } else {
            ASSERT_TRUE(within(60s, [&] { return size_of(page) > 100000; })) << "the page is being written";
        }
        tarnsim.signal(c.signal);
        ASSERT_TRUE(ends_within(tarnsim, 20s));
        const auto r = tarnsim.wait();
        EXPECT_EQ(r.signal, c.signal) << "ended by the signal\n" << r.err;
        EXPECT_TRUE(fs::is_empty(tmp)) << "the scratch files are gone";
        if (c.existing) {
            EXPECT_TRUE(fs::is_regular_file(page)) << "not this run's to remove";
        } else {
            EXPECT_FALSE(fs::exists(page)) << "the partial page is removed";
        }
    }
}

}  // namespace
