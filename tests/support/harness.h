// Runs one deliverable from the build's bin directory through the host
// runtime, with inputs the test sets directly.
#pragma once

#include <algorithm>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "tarn_sim/runtime.h"

#ifndef TARN_TEST_BIN_DIR
#error "TARN_TEST_BIN_DIR must name the directory of the deliverables"
#endif

namespace harness {

inline std::filesystem::path bin_dir() { return TARN_TEST_BIN_DIR; }

inline std::filesystem::path deliverable_file(const std::string& name) {
    return bin_dir() / (name + std::string(tarn::sim::mex_extension));
}

// Each deliverable is loaded once per test program, as a host would.
inline std::shared_ptr<const tarn::sim::Deliverable> deliverable(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const tarn::sim::Deliverable>> loaded;
    auto& d = loaded[name];
    if (!d) d = tarn::sim::Deliverable::load(deliverable_file(name), name);
    return d;
}

struct Block {
    explicit Block(const std::string& name, tarn::sim::BlockSettings settings = {})
        : block(std::make_unique<tarn::sim::Block>(name, deliverable(name), settings)) {
        block->initialize_sizes();
        if (!block->declarations().complete()) return;
        block->initialize_sample_times();
        const auto& d = block->declarations();
        inputs.resize(d.input_widths.size());
        for (std::size_t p = 0; p < inputs.size(); ++p) {
            inputs[p].assign(static_cast<std::size_t>(d.input_widths[p]), 0.0);
            for (std::size_t e = 0; e < inputs[p].size(); ++e)
                block->connect(static_cast<int>(p), static_cast<int>(e), &inputs[p][e]);
        }
    }

    void set(int port, double value) { inputs[static_cast<std::size_t>(port)][0] = value; }
    // Copies in place: the block holds pointers to these elements.
    void set(int port, const std::vector<double>& values) {
        auto& in = inputs.at(static_cast<std::size_t>(port));
        if (values.size() != in.size()) throw std::invalid_argument("width differs from the port's");
        std::copy(values.begin(), values.end(), in.begin());
    }
    void step() { block->outputs(); }
    double out(int port, int element = 0) const { return block->output(port)[static_cast<std::size_t>(element)]; }
    std::vector<double> outs(int port) const {
        auto o = block->output(port);
        return {o.begin(), o.end()};
    }

    std::unique_ptr<tarn::sim::Block> block;
    std::vector<std::vector<double>> inputs;
};

}  // namespace harness
