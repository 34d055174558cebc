// tarnsim's verbs, each a function from the command to the exit status:
// run, check, report and status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "command_line.h"
#include "tarn_sim/model.h"

namespace tarnsim {

// tarnsim run: the steps, the trace and the bus log; the summary and the
// report at the end (run_verb.cpp).
int run_model(const Command& c);
// tarnsim check: everything but the steps, and the description printed.
int check_model(const Command& c);
// tarnsim report: the page of a trace, its bus log and its model, from files.
int report_trace(const Command& c);
// tarnsim status: the word, then each of its bits with its name and meaning.
int describe_status(std::string_view text);

// The block directory the command names, or tarnsim's own; empty, with the
// reason said, when it is unusable.
std::filesystem::path block_directory(const Command& c);

// The simulation's warnings, each said once: those known as a run starts
// before its first step, so that a long run (--realtime on a real bus) says
// at once what it goes without, the others when it ends, then the notes of
// what its faults did.
class Warnings : public tarn::sim::StepObserver {
public:
    explicit Warnings(const tarn::sim::Simulation& simulation) : simulation_(simulation) {}
    void before_step(std::int64_t k) override {
        if (k == 0) say_new();
    }
    bool every_step() const override { return false; }
    void finish();

private:
    void say_new();
    const tarn::sim::Simulation& simulation_;
    std::size_t said_ = 0;
};

}  // namespace tarnsim
