// FMU blocks: loading one (unpack, read the description, load the binary,
// find its functions), starting it (instantiate, parameters, experiment,
// initialise), taking it down again (terminate, free, unload, remove its
// directory), and one step (outputs out, inputs in, one do-step, outputs
// got), for the test fixtures of both versions and the example's ECU; then
// models of FMU blocks loaded as tarnsim check loads them, in process and
// by the program itself.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "harness.h"
#include "process_runner.h"
#include "tarn/fmu.h"
#include "tarn_sim/model.h"

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = TARN_BENCH_FMU_FIXTURES;
const fs::path ecu = TARN_BENCH_ECU_FMU;

tarn::fmu::Setup setup_of(const fs::path& file) {
    tarn::fmu::Setup s;
    s.file = file;
    s.temporary_parent = fs::temp_directory_path();
    return s;
}

const tarn::fmu::Origin origin{"bench.toml:1", "fmu"};

// Loading, starting and taking down, whole: what a run spends on an FMU
// block besides its steps.
void fmu_load(benchmark::State& state, fs::path file) {
    for (auto _ : state) {
        tarn::fmu::Fmu f(origin, setup_of(file));
        f.start(1);
        f.finish();
    }
}

// Loading alone (the constructor), then the rest untimed.
void fmu_load_only(benchmark::State& state, fs::path file) {
    for (auto _ : state) {
        std::optional<tarn::fmu::Fmu> f;
        f.emplace(origin, setup_of(file));
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
}

// One step as the model's step loop makes it: outputs, then inputs and the
// do-step.
void fmu_step(benchmark::State& state, fs::path file) {
    tarn::fmu::Fmu f(origin, setup_of(file));
    f.start(1e12);
    std::vector<std::vector<double>> in, out;
    std::vector<const double*> in_ptrs;
    std::vector<double*> out_ptrs;
    for (std::size_t p = 0; p < f.description().inputs.size(); ++p) in.emplace_back(f.input_width(p), 1.0);
    for (std::size_t p = 0; p < f.description().outputs.size(); ++p) out.emplace_back(f.output_width(p), 0.0);
    for (auto& v : in) in_ptrs.push_back(v.data());
    for (auto& v : out) out_ptrs.push_back(v.data());
    std::uint64_t k = 0;
    for (auto _ : state) {
        f.write_outputs(out_ptrs);
        f.step(k++, in_ptrs);
        benchmark::ClobberMemory();
    }
    state.counters["ports"] = static_cast<double>(in.size() + out.size());
}

// A model of n example ECUs, each fed a request by constants, beside the
// ECU's FMU.
std::string ecu_model(int n) {
    std::string text = "steps = 1\n";
    const auto block = [&](const std::string& name, const std::string& type, const std::string& keys) {
        text += "\n[[block]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\n" + keys + "\n";
    };
    block("zero", "constant", "value = 0");
    block("id", "constant", "value = 0x7E0");
    block("eight", "constant", "value = 8");
    block("data", "constant", "value = [0x22, 0xF1, 0x90, 0, 0, 0, 0, 0]");
    for (int i = 0; i < n; ++i)
        block("ecu" + std::to_string(i), "fmu",
              "file = '" + ecu.generic_string() + "'\ninputs = [\"zero\", \"id\", \"zero\", \"eight\", \"data\"]");
    return text;
}

class Discard : public std::streambuf {
protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// What tarnsim check does with a model of FMU blocks, in process: the model
// read, every FMU loaded (unpacked, described, its binary loaded, its
// parameters checked), wired, sorted, the description written (to nothing)
// and everything taken down, the directories removed.
void fmu_check_model(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string text = ecu_model(n);
    Discard discard;
    std::ostream out(&discard);
    for (auto _ : state) {
        tarn::sim::Simulation simulation(tarn::sim::parse_model(text, "bench.toml"), harness::bin_dir());
        simulation.describe(out);
        simulation.terminate();
    }
    state.counters["FMU blocks"] = n;
}

// `tarnsim check` of the example's model, as a user runs it: the program
// started, the model checked and described, the program ended.
void fmu_tarnsim_check(benchmark::State& state) {
    const std::filesystem::path model = ecu.parent_path() / "ecu.toml";
    for (auto _ : state) {
        const auto r = process::run(harness::bin_dir() / "tarnsim", {"check", model.string()});
        if (r.code != 0) {
            state.SkipWithError(("tarnsim check failed: " + r.err).c_str());
            break;
        }
    }
}

BENCHMARK_CAPTURE(fmu_load, types2, fixtures / "types2.fmu")->Name("fmu/load, start and finish/FMI 2.0 fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_load, types3, fixtures / "types3.fmu")->Name("fmu/load, start and finish/FMI 3.0 fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_load, ecu, ecu)->Name("fmu/load, start and finish/example ECU")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_load_only, types3, fixtures / "types3.fmu")->Name("fmu/load only/FMI 3.0 fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_step, types2, fixtures / "types2.fmu")->Name("fmu/step/FMI 2.0 fixture, 4 in, 7 out");
BENCHMARK_CAPTURE(fmu_step, types3, fixtures / "types3.fmu")->Name("fmu/step/FMI 3.0 fixture, 14 in, 19 out");
BENCHMARK_CAPTURE(fmu_step, ecu, ecu)->Name("fmu/step/example ECU, 5 in, 5 out");
BENCHMARK(fmu_check_model)->Name("load/ECU blocks")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fmu_tarnsim_check)->Name("tarnsim check/examples/fmu/ecu.toml")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
