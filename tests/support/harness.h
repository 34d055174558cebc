// Runs one deliverable from the build's bin directory through the host
// runtime, with inputs that the test or benchmark sets directly.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarn_sim/runtime.h"

namespace harness {

// The build's bin directory: the deliverables and the libraries they load.
std::filesystem::path bin_dir();
std::filesystem::path deliverable_file(const std::string& name);
// Each deliverable is loaded once per program, as a host would.
std::shared_ptr<const tarn::sim::Deliverable> deliverable(const std::string& name);

// The value on one input port: a number, or a vector for a wide port.
struct Input {
    Input(double v) : values{v} {}  // NOLINT: implicit, for brace lists of inputs
    Input(std::vector<double> v) : values(std::move(v)) {}
    std::vector<double> values;
};

// One block with its inputs held here, its sizes and sample times declared.
// Inputs start at 0; a port whose declarations are incomplete gets none. Its
// step data is placed with guards after every buffer, as under tarnsim's
// --check-bounds.
struct Block {
    explicit Block(const std::string& name, tarn::sim::BlockSettings settings = {});
    // With these values on its input ports, one per port in order.
    static Block with_inputs(const std::string& name, std::initializer_list<Input> values);

    void set(int port, double value) { inputs[static_cast<std::size_t>(port)][0] = value; }
    // Copies in place: the block holds pointers to these elements.
    void set(int port, const std::vector<double>& values);
    // mdlOutputs, then the bounds check: throws std::logic_error naming the
    // port when the block wrote past its outputs or signal pointers, or into
    // an input.
    void step();
    double out(int port, int element = 0) const { return block->output(port)[static_cast<std::size_t>(element)]; }
    std::vector<double> outs(int port) const;

    std::unique_ptr<tarn::sim::Block> block;
    std::vector<std::vector<double>> inputs;
    std::unique_ptr<std::byte[]> data;  // the block's step data, guarded
    std::vector<double> before;         // the inputs before a step: a step allocates nothing
};

}  // namespace harness
