// The benchmark program: Google Benchmark's own table, then a summary that
// sets each block step beside its floor and each model beside a real bus.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The most eight-byte data frames a 1 Mbit/s CAN bus carries in a second:
// 111 bits a frame with its interframe space and no stuff bits.
constexpr double real_bus_frames_per_second = 1e6 / 111;

struct Result {
    double ns = 0;  // real time per iteration
    std::map<std::string, double> counters;
};

// Shows the runs as the console reporter does, only the median of each when
// repetitions are asked for, and keeps the last of each name for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& all) override {
        std::vector<Run> runs;
        for (const Run& run : all)
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median") runs.push_back(run);
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                ++errors;
                continue;
            }
            Result& r = results[run.run_name.str()];
            r.ns = run.GetAdjustedRealTime() * scale_to_ns(run.time_unit);
            for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
        }
    }

    std::map<std::string, Result> results;
    int errors = 0;

private:
    static double scale_to_ns(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond: return 1;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1;
    }
};

void print_blocks(const std::map<std::string, Result>& results) {
    bool header = false;
    for (const auto& [name, block] : results) {
        if (name.rfind("block/", 0) != 0) continue;
        const std::string what = name.substr(6);
        const auto floor = results.find("floor/" + what);
        if (floor == results.end()) continue;
        if (!header) {
            std::printf("\nOne mdlOutputs through the deliverable and host runtime, against the library call alone\n");
            std::printf("%-44s %10s %10s %7s %9s\n", "block", "block ns", "floor ns", "ratio", "added ns");
            header = true;
        }
        std::printf("%-44s %10.1f %10.1f %7.2f %9.1f\n", what.c_str(), block.ns, floor->second.ns,
                    block.ns / floor->second.ns, block.ns - floor->second.ns);
    }
    for (const auto& [name, floor] : results) {
        if (name.rfind("floor/", 0) != 0 || results.count("block/" + name.substr(6)) != 0) continue;
        std::printf("%-44s %10s %10.1f\n", name.substr(6).c_str(), "", floor.ns);
    }
}

void print_models(const std::map<std::string, Result>& results) {
    bool header = false;
    for (const auto& [name, model] : results) {
        if (name.rfind("model/", 0) != 0) continue;
        // A plain reference: clang 14 cannot capture a structured binding.
        const auto& counters = model.counters;
        const auto get = [&counters](const char* key) {
            const auto it = counters.find(key);
            return it != counters.end() ? it->second : 0.0;
        };
        const double steps = get("steps");
        if (steps <= 0) continue;
        if (!header) {
            std::printf("\nWhole models through the model library's step loop, as tarnsim runs them\n");
            std::printf("%-34s %7s %11s %10s %13s %13s %10s\n", "model", "blocks", "ns/step", "ns/block", "steps/s",
                        "frames/s", "x real bus");
            header = true;
        }
        const double blocks = get("blocks");
        const double ns_per_step = model.ns / steps;
        const double steps_per_second = 1e9 / ns_per_step;
        const double frames_per_second = get("frames") * steps_per_second;
        std::printf("%-34s %7.0f %11.1f %10.2f %13.0f %13.0f %10.0f\n", name.substr(6).c_str(), blocks, ns_per_step,
                    ns_per_step / blocks, steps_per_second, frames_per_second,
                    frames_per_second / real_bus_frames_per_second);
    }
    if (header)
        std::printf("A real 1 Mbit/s bus carries at most %.0f eight-byte frames a second; a model runs in real time\n"
                    "at 50 steps a second.\n",
                    real_bus_frames_per_second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_blocks(reporter.results);
    print_models(reporter.results);
    if (reporter.errors != 0) std::fprintf(stderr, "%d benchmarks failed\n", reporter.errors);
    return reporter.errors != 0 ? 1 : 0;
}
