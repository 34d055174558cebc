// Whole models, run by the model library's step loop as tarnsim runs them:
// the loopback example, and models of every block with 10, 100 and 1000
// block instances, to show how the cost of a step grows with the model.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "files.h"
#include "harness.h"
#include "tarn/can_adapter.h"
#include "tarn_sim/model.h"

#ifndef TARN_BENCH_SOURCE_DIR
#error "TARN_BENCH_SOURCE_DIR must name the source tree, for its examples"
#endif

namespace {

namespace sim = tarn::sim;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Runs the model `steps` steps per iteration; only the step loop is timed,
// not reading, loading and wiring the model.
void run_model(benchmark::State& state, const std::string& text, std::int64_t steps, bool trace, double blocks,
               double frames_per_step) {
    std::unique_ptr<std::FILE, FileCloser> file;
    if (trace) file.reset(std::tmpfile());
    for (auto _ : state) {
        state.PauseTiming();
        tarn_can_reset_all();
        if (file) std::rewind(file.get());
        auto simulation = std::make_unique<sim::Simulation>(sim::parse_model(text, "bench.toml"),
                                                            harness::bin_dir());
        sim::RunOptions options;
        options.steps = steps;
        options.trace = file ? fileno(file.get()) : tarn::os::no_descriptor;
        state.ResumeTiming();

        simulation->run(options);

        state.PauseTiming();
        simulation.reset();
        state.ResumeTiming();
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["blocks"] = blocks;
    state.counters["frames"] = frames_per_step;
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
}

// The loopback example: two tarn_open, one tarn_send, one tarn_fetch; one
// frame crosses the bus at every step.
void loopback(benchmark::State& state, bool trace) {
    static const std::string text =
        files::read(std::filesystem::path(TARN_BENCH_SOURCE_DIR) / "examples" / "loopback.toml");
    run_model(state, text, 20000, trace, 4, 1);
}

// `count` block instances, the six blocks in turn: tarn_open on channels 81
// and 82, tarn_send on 81, and tarn_fetch, tarn_probe, tarn_accept and
// tarn_clear on 82, all fed by a few constants.
std::string every_block_model(int count, int& sends) {
    std::string m = "steps = 1\n";
    const auto constant = [&](const char* name, const char* value) {
        m += "[[block]]\nname = \"" + std::string(name) + "\"\ntype = \"constant\"\nvalue = " + value + "\n";
    };
    constant("ch81", "81");
    constant("ch82", "82");
    constant("kbit", "500");
    constant("idmode", "1");
    constant("id", "0x123");
    constant("zero", "0");
    constant("length", "8");
    constant("data", "[1, 2, 3, 4, 5, 6, 7, 8]");
    constant("to", "0x7FF");
    constant("all", "2");
    const char* const kinds[] = {"tarn_open", "tarn_send", "tarn_fetch", "tarn_probe", "tarn_accept", "tarn_clear"};
    const char* const inputs[] = {
        "",  // by channel, below
        R"(["ch81", "id", "zero", "length", "data"])",
        R"(["ch82"])",
        R"(["ch82"])",
        R"(["ch82", "zero", "to", "all"])",
        R"(["ch82"])",
    };
    sends = 0;
    for (int i = 0; i < count; ++i) {
        const int kind = i % 6;
        std::string in = inputs[kind];
        if (kind == 0) in = (i / 6) % 2 == 0 ? R"(["ch81", "kbit", "idmode"])" : R"(["ch82", "kbit", "idmode"])";
        if (kind == 1) ++sends;
        m += "[[block]]\nname = \"b" + std::to_string(i) + "\"\ntype = \"" + kinds[kind] + "\"\ninputs = " + in + "\n";
    }
    return m;
}

void every_block(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    int sends = 0;
    const std::string text = every_block_model(count, sends);
    run_model(state, text, std::max<std::int64_t>(100, 200000 / count), false, count, sends);
}

}  // namespace

BENCHMARK_CAPTURE(loopback, no_trace, false)->Name("model/loopback")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loopback, trace, true)->Name("model/loopback, CSV trace written")->Unit(benchmark::kMillisecond);
BENCHMARK(every_block)->Name("model/every block")->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
