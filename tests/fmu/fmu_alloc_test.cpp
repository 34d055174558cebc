// Steps of an FMU block allocate nothing on tarn's side: the fixtures
// allocate nothing in a step either (without logging), so the whole
// process's count holds still across many steps, for both versions.
#include <gtest/gtest.h>

#include <filesystem>

#include "../alloc/counting.h"
#include "scratch.h"
#include "tarn/fmu.h"

namespace {

TEST(FmuAlloc, StepsAllocateNothing) {
    for (const char* name : {"types2.fmu", "types3.fmu"}) {
        tarn::fmu::Setup setup;
        setup.file = std::filesystem::path(TARN_TEST_FMUS) / name;
        setup.temporary_parent = scratch::dir();
        tarn::fmu::Fmu f({"m.toml:1", "f"}, setup);
        f.start(1e6);
        std::vector<std::vector<double>> in, out;
        std::vector<const double*> in_ptrs;
        std::vector<double*> out_ptrs;
        for (std::size_t p = 0; p < f.description().inputs.size(); ++p) in.emplace_back(f.input_width(p), 1.0);
        for (std::size_t p = 0; p < f.description().outputs.size(); ++p) out.emplace_back(f.output_width(p), 0.0);
        for (auto& v : in) in_ptrs.push_back(v.data());
        for (auto& v : out) out_ptrs.push_back(v.data());
        f.step(0, in_ptrs);  // any first-call setup, in the FMU or the loader
        f.write_outputs(out_ptrs);
        const auto before = counting::now();
        for (std::uint64_t k = 1; k < 10000; ++k) {
            f.write_outputs(out_ptrs);
            in[0][0] = static_cast<double>(k % 2);
            f.step(k, in_ptrs);
        }
        const auto after = counting::now();
        EXPECT_EQ(after.news, before.news) << name;
        EXPECT_EQ(after.mallocs, before.mallocs) << name;
    }
}

}  // namespace
