// The long run: the loopback model under tarnsim for a long run and a ten
// times longer one, its trace read here through a pipe. Each run must do
// every step (one trace row each, the last row as the model makes it), and
// its memory must not grow with the steps: while the trace comes in, the
// resident set of the tarnsim process (/proc/<pid>/status) is read at the
// first row and then until it ends; the last reading must not exceed the
// first, nor the peak of the longer run the peak of the shorter, by more than
// 256 KiB (a process's peak varies by a few pages from run to run).
//
//   long_run TARNSIM MODEL [STEPS]   (STEPS: the longest run, 10000000 by default)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "process_runner.h"

namespace {

struct Memory {
    long rss_kib = -1;   // VmRSS: resident now
    long peak_kib = -1;  // VmHWM: the most resident so far
};

// The process's memory, or -1s once it has no memory left to show.
Memory memory_of(pid_t pid) {
    Memory m;
    const std::string file = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) m.rss_kib = std::atol(line + 6);
        if (std::strncmp(line, "VmHWM:", 6) == 0) m.peak_kib = std::atol(line + 6);
    }
    std::fclose(f);
    return m;
}

struct Outcome {
    Memory first;  // at the first trace row
    Memory last;   // the last reading while it ran
    long long rows = 0;  // trace lines after the header
    std::string last_row;
    double seconds = 0;
    bool ok = false;
};

// Runs `tarnsim run MODEL --steps N`, reading its trace from standard output.
Outcome run(const char* tarnsim, const char* model, long long steps) {
    Outcome o;
    // Close-on-exec: tarnsim gets only the writing end, as its standard
    // output, so the reading here ends when tarnsim does.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return o;
    }
    const auto start = std::chrono::steady_clock::now();
    process::Options options;
    options.out = process::descriptor(out[1]);
    options.err = process::inherit();
    std::optional<process::Child> child;
    try {
        child.emplace(tarnsim, std::vector<std::string>{"run", model, "--steps", std::to_string(steps)}, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        close(out[0]);
        close(out[1]);
        return o;
    }
    close(out[1]);
    const auto pid = static_cast<pid_t>(child->id());

    std::vector<char> buffer(1 << 20);
    std::string line;  // the line being read
    long long lines = 0;
    auto next_reading = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t n = read(out[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        if (lines >= 2 && std::chrono::steady_clock::now() >= next_reading) {
            const Memory m = memory_of(pid);
            if (m.rss_kib >= 0) (o.first.rss_kib < 0 ? o.first : o.last) = m;
            next_reading = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[static_cast<std::size_t>(i)] != '\n') {
                if (line.size() < 4096) line += buffer[static_cast<std::size_t>(i)];
                continue;
            }
            ++lines;
            o.last_row = line;
            line.clear();
        }
    }
    close(out[0]);

    const process::Result result = child->wait();
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.rows = lines - 1;
    if (o.last.rss_kib < 0) o.last = o.first;
    if (result.code != 0) {
        std::fprintf(stderr, "tarnsim, %lld steps: exit status %d, signal %d\n", steps, result.code, result.signal);
        return o;
    }
    o.ok = true;
    return o;
}

// The loopback model's row of step k: both channels already open, the frame
// sent and read at the same step, data byte 0 counting k.
std::string loopback_row(long long k) {
    const long long hundredths = 2 * k;
    std::string time = std::to_string(hundredths / 100);
    if (const long long f = hundredths % 100; f != 0) {
        time += '.';
        time += static_cast<char>('0' + f / 10);
        if (f % 10 != 0) time += static_cast<char>('0' + f % 10);
    }
    return time + ",1024,1024,0,0,291,0,8," + std::to_string(k % 256) + ",17,34,51,68,85,102,119";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: long_run TARNSIM MODEL [STEPS]\n");
        return 2;
    }
    const long long longest = argc == 4 ? std::atoll(argv[3]) : 10'000'000;
    // Pages are 4 KiB; a process's peak varies by a few of them from run to
    // run. A step that kept one byte would add about 9 MiB between the last
    // two runs.
    constexpr long tolerance_kib = 256;

    bool ok = true;
    std::vector<Outcome> runs;
    for (long long steps : {longest / 10, longest}) {
        const Outcome o = run(argv[1], argv[2], steps);
        std::printf("%10lld steps: %6.2f s, %8.0f steps/s, %lld trace rows; resident %ld KiB at the first row, "
                    "%ld KiB at the end, peak %ld KiB\n",
                    steps, o.seconds, static_cast<double>(steps) / o.seconds, o.rows, o.first.rss_kib,
                    o.last.rss_kib, o.last.peak_kib);
        if (!o.ok) return 1;
        if (o.rows != steps) {
            std::fprintf(stderr, "  expected %lld trace rows\n", steps);
            ok = false;
        }
        if (o.last_row != loopback_row(steps - 1)) {
            std::fprintf(stderr, "  last row  %s\n  expected  %s\n", o.last_row.c_str(), loopback_row(steps - 1).c_str());
            ok = false;
        }
        if (o.first.rss_kib < 0) {
            std::fprintf(stderr, "  the run ended before its memory could be read\n");
            ok = false;
        } else if (o.last.rss_kib > o.first.rss_kib + tolerance_kib) {
            std::fprintf(stderr, "  resident memory grew from %ld KiB to %ld KiB during the run\n", o.first.rss_kib,
                         o.last.rss_kib);
            ok = false;
        }
        runs.push_back(o);
        std::fflush(stdout);
    }
    const Outcome& shortest = runs.front();
    if (runs.back().last.peak_kib > shortest.last.peak_kib + tolerance_kib) {
        std::fprintf(stderr, "memory grows with the steps: peak %ld KiB after %lld steps, %ld KiB after %lld\n",
                     shortest.last.peak_kib, longest / 10, runs.back().last.peak_kib, longest);
        ok = false;
    }
    if (ok) std::printf("memory at the end of the longest run is memory at its start\n");
    return ok ? 0 : 1;
}
