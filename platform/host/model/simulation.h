// Inside a Simulation: the model's blocks made ready to run, and where their
// step data lies. Shared by the sources that make it ready
// (simulation.cpp), run it (run.cpp) and describe it (description.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node.h"
#include "step.h"
#include "tarn_sim/model.h"

namespace tarn::sim {

struct Simulation::State {
    Model model;
    std::filesystem::path block_dir;  // where a run on the bus finds the adapter library
    std::vector<std::string> warnings;
    std::vector<std::string> notes;
    std::vector<std::unique_ptr<Node>> nodes;  // file order
    std::vector<Node*> drivers;                // every block's input sources, in its Node's drivers
    std::vector<Node*> order;                  // sorted order
    StepLayout layout;                         // outlives the blocks
    std::optional<BoundsCheck> bounds;         // under bounds checking
    bool ran = false;

    // Each part of making the model ready; throw ModelError. load() takes
    // the deliverables from block_dir and declares every block.
    void load();
    void wire();
    void sort();

    // mdlTerminate for every block that has not had it, in the sorted order:
    // the first error (a bounds error among them) is thrown as ModelError
    // once every block has had its call.
    void terminate();
    void terminate_quietly() noexcept;
    // A built-in block's warnings, made one line as an error's message is:
    // a block's warning may name a file.
    void take_warnings(BuiltinBlock& block);
};

}  // namespace tarn::sim
