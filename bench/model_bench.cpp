// Whole models, run by the model library's step loop as tarnsim runs them:
// the loopback example, and models of every block with 10 to 100,000 block
// instances, to show how the cost of a step grows with the model; each beside
// its floor, the same library calls made directly. Besides, a bus-log line,
// and loading a model as tarnsim check does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "files.h"
#include "harness.h"
#include "tarn/atoms.h"
#include "tarn/buslog.h"
#include "tarn/can_adapter.h"
#include "tarn/step_time.h"
#include "tarn_sim/model.h"

#ifndef TARN_BENCH_SOURCE_DIR
#error "TARN_BENCH_SOURCE_DIR must name the source tree, for its examples"
#endif

namespace {

namespace sim = tarn::sim;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A file for the benchmark's own writes, beside its temporary files.
std::filesystem::path bench_file(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("tarn-bench-" + name);
}

// What a model run writes besides its trace, and how it checks.
struct Extras {
    bool trace = false;
    bool bus_log = false;
    bool check_bounds = false;
};

// Runs the model `steps` steps per iteration; only the run is timed (its
// start, its steps and its end: Simulation::run), not reading, loading and
// wiring the model nor taking it down.
void run_model(benchmark::State& state, const std::string& text, std::int64_t steps, Extras extras, double blocks,
               double frames_per_step) {
    std::unique_ptr<std::FILE, FileCloser> file;
    if (extras.trace) file.reset(std::tmpfile());
    for (auto _ : state) {
        state.PauseTiming();
        tarn_can_reset_all();
        if (file) std::rewind(file.get());
        auto simulation = std::make_unique<sim::Simulation>(sim::parse_model(text, "bench.toml"),
                                                            harness::bin_dir());
        std::unique_ptr<tarn::buslog::BusLogWriter> bus_log;
        if (extras.bus_log)
            bus_log = std::make_unique<tarn::buslog::BusLogWriter>(bench_file("bus.log"), tarn::buslog::Format::candump);
        sim::RunOptions options;
        options.steps = steps;
        options.trace = file ? fileno(file.get()) : tarn::os::no_descriptor;
        options.bus_log = bus_log.get();
        options.check_bounds = extras.check_bounds;
        state.ResumeTiming();

        simulation->run(options);

        state.PauseTiming();
        if (bus_log) bus_log->close();
        simulation.reset();
        state.ResumeTiming();
    }
    if (extras.bus_log) {
        std::error_code ec;
        std::filesystem::remove(bench_file("bus.log"), ec);
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["blocks"] = blocks;
    state.counters["frames"] = frames_per_step;
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
}

// A model's run of its steps ("model/...") and of one step ("one-step
// run/..."): the summary sets the steady cost of a step, the long run less
// the one-step run, apart from the fixed cost of a run, the one-step run less
// a steady step (step 0 with the fixed blocks, the tallies, the summary,
// mdlTerminate, the trace's flush).
constexpr std::int64_t loopback_steps = 20000;

// The loopback example: two tarn_open, one tarn_send, one tarn_fetch; one
// frame crosses the bus at every step.
void loopback(benchmark::State& state, Extras extras, std::int64_t steps) {
    static const std::string text =
        files::read(std::filesystem::path(TARN_BENCH_SOURCE_DIR) / "examples" / "loopback.toml");
    run_model(state, text, steps, extras, 4, 1);
}

// tarn_open's library calls at a step, made directly: the atom look-up (the
// atom is absent) and the initialise.
void open_channel(std::int32_t channel) {
    if (const ATOM a = GlobalFindAtomA("LegacyCAN_USB_Client")) GlobalDeleteAtom(a);
    benchmark::DoNotOptimize(can_initialise(channel, 500, 1, 0, 0));
}

// The loopback's floor: at every step the host's bus time and the library
// calls its four blocks make, made directly: two atom look-ups (the atom is
// absent) and initialises, one write and one read.
void floor_loopback(benchmark::State& state) {
    constexpr std::int64_t steps = loopback_steps;
    CanMessage sent{0x123, 0, 8, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, {}};
    CanMessage read{};
    for (auto _ : state) {
        state.PauseTiming();
        tarn_can_reset_all();
        state.ResumeTiming();
        for (std::int64_t k = 0; k < steps; ++k) {
            tarn_can_set_time(tarn::step_time_us(k));
            open_channel(81);
            open_channel(82);
            sent.data[0] = static_cast<std::uint8_t>(k);
            benchmark::DoNotOptimize(can_write(81, &sent));
            benchmark::DoNotOptimize(can_read(82, &read, nullptr));
            benchmark::ClobberMemory();
        }
    }
    state.counters["steps"] = static_cast<double>(steps);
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

std::int64_t every_block_steps(int count) { return std::max<std::int64_t>(100, 200000 / count); }

void every_block(benchmark::State& state, bool one_step) {
    const int count = static_cast<int>(state.range(0));
    int sends = 0;
    const std::string text = every_block_model(count, sends);
    run_model(state, text, one_step ? 1 : every_block_steps(count), {}, count, sends);
}

// The same model's floor: at every step the host's bus time and each
// block's library call, made directly with ready arguments in the blocks'
// order, tarn_open's atom look-up with it.
void floor_every_block(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::int64_t steps = every_block_steps(count);
    struct Call {
        int kind;
        std::int32_t channel;
    };
    std::vector<Call> calls;
    for (int i = 0; i < count; ++i) {
        const int kind = i % 6;
        calls.push_back({kind, kind == 0 ? ((i / 6) % 2 == 0 ? 81 : 82) : kind == 1 ? 81 : 82});
    }
    const CanMessage sent{0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}};
    CanMessage read{};
    for (auto _ : state) {
        state.PauseTiming();
        tarn_can_reset_all();
        state.ResumeTiming();
        for (std::int64_t k = 0; k < steps; ++k) {
            tarn_can_set_time(tarn::step_time_us(k));
            for (const Call& c : calls) {
                switch (c.kind) {
                    case 0:
                        open_channel(c.channel);
                        break;
                    case 1: benchmark::DoNotOptimize(can_write(c.channel, &sent)); break;
                    case 2: benchmark::DoNotOptimize(can_read(c.channel, &read, nullptr)); break;
                    case 3: benchmark::DoNotOptimize(can_status(c.channel)); break;
                    case 4: benchmark::DoNotOptimize(can_filter(c.channel, 0, 0x7FF, 2)); break;
                    default: benchmark::DoNotOptimize(can_reset(c.channel)); break;
                }
            }
            benchmark::ClobberMemory();
        }
    }
    state.counters["steps"] = static_cast<double>(steps);
}

// One bus-log line: the writer's work for one frame, its share of the
// file's writes included.
void bus_log_line(benchmark::State& state, tarn::buslog::Format format) {
    constexpr int frames = 10000;
    const CanMessage frame{0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}};
    const auto file = bench_file(format == tarn::buslog::Format::asc ? "line.asc" : "line.log");
    for (auto _ : state) {
        state.PauseTiming();
        auto writer = std::make_unique<tarn::buslog::BusLogWriter>(file, format);
        state.ResumeTiming();
        for (int i = 0; i < frames; ++i)
            writer->write(81 + i % 2, frame, tarn::step_time_us(i / 2));  // two frames a step
        writer->close();
        state.PauseTiming();
        writer.reset();
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    state.counters["frames"] = frames;
}

// Discards what it is given, as standard output into /dev/null would.
class Discard : public std::streambuf {
protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Loading a model as tarnsim check does: reading the text, the model file's
// checks, loading, declaring, wiring, sorting, laying out, the description
// written, mdlTerminate and the model taken down.
void load(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    int sends = 0;
    const std::string text = every_block_model(count, sends);
    Discard discard;
    std::ostream out(&discard);
    for (auto _ : state) {
        sim::Simulation simulation(sim::parse_model(text, "bench.toml"), harness::bin_dir());
        simulation.describe(out);
        simulation.terminate();
    }
    state.counters["blocks"] = count;
}

}  // namespace

BENCHMARK_CAPTURE(loopback, no_trace, Extras{}, loopback_steps)->Name("model/loopback")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loopback, trace, Extras{true, false, false}, loopback_steps)
    ->Name("model/loopback, CSV trace written")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loopback, bus_log, Extras{false, true, false}, loopback_steps)
    ->Name("model/loopback, bus log written")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loopback, checked, Extras{true, false, true}, loopback_steps)
    ->Name("model/loopback, CSV trace, bounds checked")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loopback, no_trace_one_step, Extras{}, 1)->Name("one-step run/loopback")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(loopback, trace_one_step, Extras{true, false, false}, 1)
    ->Name("one-step run/loopback, CSV trace written")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(loopback, bus_log_one_step, Extras{false, true, false}, 1)
    ->Name("one-step run/loopback, bus log written")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(loopback, checked_one_step, Extras{true, false, true}, 1)
    ->Name("one-step run/loopback, CSV trace, bounds checked")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(floor_loopback)->Name("floor/loopback")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(every_block, steps, false)
    ->Name("model/every block")
    ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(every_block, one_step, true)
    ->Name("one-step run/every block")
    ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(floor_every_block)
    ->Name("floor/every block")
    ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bus_log_line, candump, tarn::buslog::Format::candump)
    ->Name("buslog/candump line")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bus_log_line, asc, tarn::buslog::Format::asc)->Name("buslog/ASC line")->Unit(benchmark::kMicrosecond);
BENCHMARK(load)->Name("load/every block")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
