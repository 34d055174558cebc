// What the benchmarks share: blocks from the build's bin directory, run
// through the host runtime with inputs held by the benchmark.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarn_sim/runtime.h"

#ifndef TARN_BENCH_BIN_DIR
#error "TARN_BENCH_BIN_DIR must name the directory of the deliverables"
#endif

namespace bench {

// Each deliverable is loaded once per program, as a host would.
inline std::shared_ptr<const tarn::sim::Deliverable> deliverable(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const tarn::sim::Deliverable>> loaded;
    auto& d = loaded[name];
    if (!d) {
        const std::filesystem::path dir = TARN_BENCH_BIN_DIR;
        d = tarn::sim::Deliverable::load(dir / (name + std::string(tarn::sim::mex_extension)), name);
    }
    return d;
}

using Wide = std::vector<double>;

// The constant on one input port: a number, or a vector for a wide port.
struct Input {
    Input(double v) : values{v} {}  // NOLINT: implicit, for brace lists of inputs
    Input(Wide v) : values(std::move(v)) {}
    Wide values;
};

// One block with constant inputs, one value (or one vector) per input port.
class Block {
public:
    Block(const std::string& type, std::initializer_list<Input> inputs)
        : block_(std::make_unique<tarn::sim::Block>(type, deliverable(type))) {
        block_->initialize_sizes();
        block_->initialize_sample_times();
        for (const Input& in : inputs) inputs_.push_back(in.values);
        for (std::size_t p = 0; p < inputs_.size(); ++p)
            for (std::size_t e = 0; e < inputs_[p].size(); ++e)
                block_->connect(static_cast<int>(p), static_cast<int>(e), &inputs_[p][e]);
    }

    void step() { block_->outputs(); }
    double out(int port, int element = 0) const { return block_->output(port)[static_cast<std::size_t>(element)]; }

private:
    std::unique_ptr<tarn::sim::Block> block_;
    std::vector<Wide> inputs_;
};

}  // namespace bench
