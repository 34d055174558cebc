// The benchmark program: Google Benchmark's own table, then a summary that
// sets each block step beside its floor, each model beside a real bus, and
// each of the model library's speed measures beside the plain code it
// stands in for.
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
    double ns = 0;  // CPU time per iteration, the least of the repetitions
    std::map<std::string, double> counters;
};

// Shows the runs as the console reporter does, only the median of each when
// repetitions are asked for. For the summary it keeps, of each name, the
// least CPU time of its repetitions: load on the machine only ever adds time,
// so the least is the nearest to what the step itself costs.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& all) override {
        std::vector<Run> shown;
        for (const Run& run : all)
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1)
                shown.push_back(run);
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
        for (const Run& run : all) {
            if (run.run_type == Run::RT_Aggregate) continue;
            if (run.error_occurred) {
                ++errors;
                continue;
            }
            const double ns = run.GetAdjustedCPUTime() * scale_to_ns(run.time_unit);
            const auto [it, fresh] = results.try_emplace(run.run_name.str());
            if (fresh || ns < it->second.ns) it->second.ns = ns;
            for (const auto& [name, counter] : run.counters) it->second.counters[name] = counter.value;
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
        if (name.rfind("floor/", 0) != 0 || results.count("block/" + name.substr(6)) != 0 ||
            results.count("model/" + name.substr(6)) != 0)
            continue;
        std::printf("%-44s %10s %10.1f\n", name.substr(6).c_str(), "", floor.ns);
    }
}

double counter(const Result& r, const char* key) {
    const auto it = r.counters.find(key);
    return it != r.counters.end() ? it->second : 0.0;
}

// Each model beside its floor ("floor/<model>", the same library calls made
// directly; a variant such as "loopback, CSV trace written" beside its
// model's) and beside a real bus. A model's steady cost of a step is its
// long run less its one-step run ("one-step run/<model>"), over the steps
// between; the fixed cost of a run is the one-step run less a steady step.
// Every block's cost per block beside the same at 1,000 blocks.
void print_models(const std::map<std::string, Result>& results) {
    struct Cost {
        double step_ns = 0;   // steady, per step
        double fixed_ns = 0;  // a run's own, beside its steps; 0 when not measured
    };
    const auto cost = [&](const std::string& what) {
        const auto it = results.find("model/" + what);
        if (it == results.end()) return Cost{};
        const double steps = counter(it->second, "steps");
        const auto one = results.find("one-step run/" + what);
        if (one == results.end() || steps <= 1) return Cost{steps > 0 ? it->second.ns / steps : 0.0, 0.0};
        const double step_ns = (it->second.ns - one->second.ns) / (steps - 1);
        return Cost{step_ns, one->second.ns - step_ns};
    };
    const auto floor_of = [&](const std::string& what) {
        const auto it = results.find("floor/" + what);
        const double steps = it != results.end() ? counter(it->second, "steps") : 0.0;
        return steps > 0 ? it->second.ns / steps : 0.0;
    };
    const double per_block_at_1000 = cost("every block/1000").step_ns / 1000;
    bool header = false;
    for (const auto& [name, model] : results) {
        if (name.rfind("model/", 0) != 0) continue;
        const std::string what = name.substr(6);
        const Cost c = cost(what);
        if (c.step_ns <= 0) continue;
        if (!header) {
            std::printf("\nWhole models through the model library's step loop, as tarnsim runs them, beside their floor:\n"
                        "the same library calls made directly. ns/step is the steady cost of a step; fixed us the\n"
                        "cost of a run beside its steps (step 0's own work, the tallies, the summary, mdlTerminate)\n");
            std::printf("%-40s %7s %11s %10s %7s %9s %7s %10s %9s %11s %10s\n", "model", "blocks", "ns/step",
                        "floor ns", "x floor", "ns/block", "x 1000", "fixed us", "us/block", "frames/s", "x real bus");
            header = true;
        }
        const double floor = floor_of(what.substr(0, what.find(',')));
        const double blocks = counter(model, "blocks");
        const double frames_per_second = counter(model, "frames") * 1e9 / c.step_ns;
        const bool every_block = what.rfind("every block/", 0) == 0 && per_block_at_1000 > 0;
        char floor_text[16] = "", ratio_text[16] = "", scale_text[16] = "", fixed_text[16] = "", fixed_block_text[16] = "";
        if (floor > 0) {
            std::snprintf(floor_text, sizeof floor_text, "%.1f", floor);
            std::snprintf(ratio_text, sizeof ratio_text, "%.2f", c.step_ns / floor);
        }
        if (every_block) std::snprintf(scale_text, sizeof scale_text, "%.2f", c.step_ns / blocks / per_block_at_1000);
        if (c.fixed_ns != 0) {
            std::snprintf(fixed_text, sizeof fixed_text, "%.1f", c.fixed_ns / 1e3);
            std::snprintf(fixed_block_text, sizeof fixed_block_text, "%.3f", c.fixed_ns / 1e3 / blocks);
        }
        std::printf("%-40s %7.0f %11.1f %10s %7s %9.2f %7s %10s %9s %11.0f %10.0f\n", what.c_str(), blocks, c.step_ns,
                    floor_text, ratio_text, c.step_ns / blocks, scale_text, fixed_text, fixed_block_text,
                    frames_per_second, frames_per_second / real_bus_frames_per_second);
    }
    if (header)
        std::printf("A real 1 Mbit/s bus carries at most %.0f eight-byte frames a second; a model runs in real time\n"
                    "at 50 steps a second.\n",
                    real_bus_frames_per_second);
}

// A bus-log line, and loading a model as tarnsim check does, per block.
void print_lines_and_loading(const std::map<std::string, Result>& results) {
    bool header = false;
    for (const auto& [name, r] : results) {
        if (name.rfind("buslog/", 0) != 0 || counter(r, "frames") <= 0) continue;
        if (!header) std::printf("\nA bus-log line, made and written to a file\n%-40s %10s\n", "format", "ns/frame");
        header = true;
        std::printf("%-40s %10.1f\n", name.substr(7).c_str(), r.ns / counter(r, "frames"));
    }
    header = false;
    for (const auto& [name, r] : results) {
        if (name.rfind("load/", 0) != 0 || counter(r, "blocks") <= 0) continue;
        if (!header)
            std::printf("\nLoading a model as tarnsim check does: read, checked, loaded, wired, sorted, laid out, described\n"
                        "%-40s %7s %10s %10s\n",
                        "model", "blocks", "ms", "us/block");
        header = true;
        std::printf("%-40s %7.0f %10.1f %10.2f\n", name.substr(5).c_str(), counter(r, "blocks"), r.ns / 1e6,
                    r.ns / 1e3 / counter(r, "blocks"));
    }
}

// Each speed measure beside the plain code it stands in for, per item.
void print_measures(const std::map<std::string, Result>& results) {
    bool header = false;
    for (const auto& [name, measure] : results) {
        if (name.rfind("measure/", 0) != 0 || counter(measure, "items") <= 0) continue;
        const std::string what = name.substr(8);
        const auto plain = results.find("plain/" + what);
        if (plain == results.end()) continue;
        if (!header) {
            std::printf("\nThe model library's speed measures beside the plain code they stand in for, per item\n");
            std::printf("%-40s %11s %11s %7s\n", "measure", "measure ns", "plain ns", "ratio");
            header = true;
        }
        const double items = counter(measure, "items");
        std::printf("%-40s %11.2f %11.2f %7.2f\n", what.c_str(), measure.ns / items, plain->second.ns / items,
                    measure.ns / plain->second.ns);
    }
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
    print_lines_and_loading(reporter.results);
    print_measures(reporter.results);
    if (reporter.errors != 0) std::fprintf(stderr, "%d benchmarks failed\n", reporter.errors);
    return reporter.errors != 0 ? 1 : 0;
}
