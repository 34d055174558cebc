// FMU blocks: loading one (unpack, read the description, load the binary,
// find its functions), starting it (instantiate, parameters, experiment,
// initialise), taking it down again (terminate, free, unload, remove its
// directory), and one step (outputs out, inputs in, one do-step, outputs
// got), for the test fixtures of both versions and the example's ECU.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "tarn/fmu.h"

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

BENCHMARK_CAPTURE(fmu_load, types2, fixtures / "types2.fmu")->Name("fmu/load, start and finish/FMI 2.0 fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_load, types3, fixtures / "types3.fmu")->Name("fmu/load, start and finish/FMI 3.0 fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_load, ecu, ecu)->Name("fmu/load, start and finish/example ECU")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_load_only, types3, fixtures / "types3.fmu")->Name("fmu/load only/FMI 3.0 fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fmu_step, types2, fixtures / "types2.fmu")->Name("fmu/step/FMI 2.0 fixture, 4 in, 7 out");
BENCHMARK_CAPTURE(fmu_step, types3, fixtures / "types3.fmu")->Name("fmu/step/FMI 3.0 fixture, 14 in, 19 out");
BENCHMARK_CAPTURE(fmu_step, ecu, ecu)->Name("fmu/step/example ECU, 5 in, 5 out");

}  // namespace
