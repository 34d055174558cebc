// One block of a model made ready to run, as the simulation keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarn/quote.h"
#include "tarn_sim/builtin.h"
#include "tarn_sim/model.h"
#include "tarn_sim/runtime.h"

namespace tarn::sim {

struct Step;

// One block of the model: a deliverable's Block, or a built-in block, with
// its ports as declared and the block driving each of its inputs.
struct Node {
    const BlockSpec* block_def = nullptr;
    std::size_t index = 0;            // in file order
    std::optional<Block> block;       // a deliverable's block, in its node: one allocation a block
    BuiltinBlock* builtin = nullptr;  // or a built-in one
    std::span<const std::span<double>> outputs;  // a built-in block's buffers, in the step layout
    // A deliverable's as it declared them, in its Block; a built-in block's
    // in builtin_widths and builtin_input_widths (none but an FMU block's).
    std::span<const int> input_widths;
    std::span<const int> output_widths;
    std::vector<int> builtin_widths;
    std::vector<int> builtin_input_widths;
    std::span<Node*> drivers;            // per input port, in the simulation's drivers
    Step* step = nullptr;                // its step entry in the layout; none for a fixed block
    std::uint64_t feedthrough_bits = 0;  // bit p: input p is a direct-feedthrough input
    bool terminated = false;

    bool feedthrough(std::size_t port) const { return (feedthrough_bits >> port & 1) != 0; }
    // Whether the block runs at every step: a built-in block whose outputs
    // are fixed runs once, before step 0.
    bool every_step() const { return block || !builtin->output_fixed(); }

    std::span<const double> output(int port) const {
        return block ? block->output(port) : std::span<const double>(outputs[static_cast<std::size_t>(port)]);
    }
    // The output that drives input `port`.
    std::span<const double> input_source(std::size_t port) const {
        return drivers[port]->output(block_def->inputs[port].port);
    }
    void terminate() {
        if (terminated) return;
        terminated = true;
        if (builtin != nullptr) builtin->terminate();
        else block->terminate();
    }
    std::string title() const { return "block " + text::quote(block_def->name) + " (" + block_def->type + ")"; }
};

}  // namespace tarn::sim
