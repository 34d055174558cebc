/*
 * Loads built deliverables and drives blocks through the host runtime. A Block declares its sizes,
 * then its sample times, places its step data and connects each input element to a double in
 * inputs; set changes those doubles in place, and step runs the outputs and looks for stray
 * writes.
 */
#include "harness.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <stdexcept>

#ifndef TARN_SUPPORT_BIN_DIR
#error "TARN_SUPPORT_BIN_DIR must name the directory of the deliverables"
#endif

namespace harness {

std::filesystem::path bin_dir() { return TARN_SUPPORT_BIN_DIR; }

std::filesystem::path deliverable_file(const std::string& name) {
    return bin_dir() / (name + std::string(tarn::sim::mex_extension));
}

std::shared_ptr<const tarn::sim::Deliverable> deliverable(const std::string& name) {
    // d refers into the map: a load that throws leaves a null entry, so the next call tries again.
    static std::map<std::string, std::shared_ptr<const tarn::sim::Deliverable>> loaded;
    auto& d = loaded[name];
    if (!d) d = tarn::sim::Deliverable::load(deliverable_file(name), name);
    return d;
}

Block::Block(const std::string& name, tarn::sim::BlockSettings settings)
    : block(std::make_unique<tarn::sim::Block>(name, deliverable(name), settings)) {
    block->initialize_sizes();
    if (!block->declarations().complete()) return;
    block->initialize_sample_times();
    data = std::make_unique<std::byte[]>(block->step_bytes(tarn::sim::guard::elements));
    block->place(data.get(), tarn::sim::guard::elements);
    const auto& d = block->declarations();
    // The vectors must not be resized after connect, which is given the addresses of their
    // elements.
    inputs.resize(d.input_widths.size());
    for (std::size_t p = 0; p < inputs.size(); ++p) {
        inputs[p].assign(static_cast<std::size_t>(d.input_widths[p]), 0.0);
        for (std::size_t e = 0; e < inputs[p].size(); ++e)
            block->connect(static_cast<int>(p), static_cast<int>(e), &inputs[p][e]);
        before.resize(before.size() + inputs[p].size());
    }
}

void Block::step() {
    before.clear();
    for (const auto& in : inputs) before.insert(before.end(), in.begin(), in.end());
    block->outputs();
    const auto wrote = [&](const std::string& where) {
        throw std::logic_error(block->instance_name() + ": mdlOutputs wrote " + where);
    };
    if (const std::string where = block->overrun(); !where.empty()) wrote(where);
    // i runs on across the ports, in the flat order of before. Comparing bits lets an untouched
    // NaN pass and reports 0.0 turned into -0.0.
    std::size_t i = 0;
    for (std::size_t p = 0; p < inputs.size(); ++p)
        for (double v : inputs[p])
            if (std::bit_cast<std::uint64_t>(v) != std::bit_cast<std::uint64_t>(before[i++]))
                wrote("into input port " + std::to_string(p));
}

Block Block::with_inputs(const std::string& name, std::initializer_list<Input> values) {
    Block b(name);
    if (values.size() != b.inputs.size()) throw std::invalid_argument(name + ": one value per input port");
    int port = 0;
    for (const Input& v : values) b.set(port++, v.values);
    // Moving a vector keeps its heap buffer, so the connected addresses still hold.
    return b;
}

void Block::set(int port, const std::vector<double>& values) {
    auto& in = inputs.at(static_cast<std::size_t>(port));
    if (values.size() != in.size()) throw std::invalid_argument("width differs from the port's");
    std::copy(values.begin(), values.end(), in.begin());
}

std::vector<double> Block::outs(int port) const {
    auto o = block->output(port);
    return {o.begin(), o.end()};
}

}  // namespace harness
