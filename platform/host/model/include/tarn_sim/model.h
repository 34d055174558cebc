// Models: a TOML file that lists blocks and their wiring, checked, wired,
// sorted and run by the stand-in host. tarnsim is a thin command line over
// this header.
//
//   auto model = tarn::sim::load_model("examples/loopback.toml");    // parse and check the text
//   tarn::sim::Simulation sim(std::move(model), block_dir);          // load, declare, wire, sort
//   tarn::sim::RunOptions options;
//   options.trace = tarn::os::standard_output;
//   const auto result = sim.run(options);                            // steps, mdlTerminate, trace
//   for (const auto& w : result.warnings) ...                        // for the user to see
//
// Every mistake in a model, and every deliverable the host refuses, is thrown
// as a ModelError carrying the model's file name, the line where the mistake
// is (0 when no line applies) and a one-line message. The library prints
// nothing: what a user should hear of besides errors comes back as warnings.
// Its system calls go through the operating-system seam (tarn/system.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/system.h"
#include "tarn_sim/error.h"
#include "tarn_sim/summary.h"

namespace tarn::buslog {
class BusLogWriter;
}

namespace tarn::sim {

class BuiltinBlock;

class ModelError : public Error {
public:
    // Control characters in the message become '?', so it stays one line.
    ModelError(std::string file, int line, std::string message);
    const std::string& file() const noexcept { return file_; }
    int line() const noexcept { return line_; }
    const std::string& message() const noexcept { return message_; }
    // what() is "file:line: message", or "file: message" when line is 0.

private:
    std::string file_;
    int line_;
    std::string message_;
};

// The trace could not be written: "cannot write the trace: <why>". The run
// ended after the step whose row failed, its blocks terminated.
class OutputError : public Error {
public:
    OutputError(const std::string& why, int error, std::int64_t steps_run)
        : Error("cannot write the trace: " + why), error_(error), steps_run_(steps_run) {}
    // The system's error number (EPIPE when the reader went away); 0 when
    // the output took nothing for the grace after a stop.
    int error() const noexcept { return error_; }
    std::int64_t steps_run() const noexcept { return steps_run_; }

private:
    int error_;
    std::int64_t steps_run_;
};

// ---- The model as written --------------------------------------------------

// One input port's source: output `port` of block `block`, written "block"
// (port 0) or "block:N".
struct InputSource {
    std::string block;
    int port = 0;
    std::string text;  // as written in the model
    int line = 0;
};

struct BlockSpec {
    std::string name;
    std::string type;  // a built-in type or the name of a deliverable
    int line = 0;      // of its [[block]] header
    int type_line = 0;
    std::vector<InputSource> inputs;  // one per input port, in port order
    int inputs_line = 0;         // of the inputs key; the header's line without one
    bool log_all = false;        // log = true
    std::vector<int> log_ports;  // log = [ports]
    int log_line = 0;
    int dialog_parameters = 0;  // deliverables only: the count of `parameters`
    // Built-in types only: made from the block's keys when the model is parsed.
    std::shared_ptr<BuiltinBlock> builtin;
};

struct Atom {
    std::string name;
    int references = 0;
    int line = 0;
};

// A scripted bus fault, [[fault]]: the stand-in adapter library makes its
// bus misbehave on one channel from step from_step up to, not including,
// until_step (to the end without one). Kinds and their rules are the
// stand-in's (tarn/can_adapter.h).
struct Fault {
    std::int32_t channel = 0;  // 81 to 88
    std::int32_t kind = 0;     // TARN_CAN_FAULT_...
    std::string kind_name;     // as the model names it: bus_off, ...
    std::int64_t from_step = 0;
    std::optional<std::int64_t> until_step;
    double rate = 0;         // drop: the probability a frame is lost
    std::uint32_t nth = 0;   // drop: every nth frame is lost
    std::uint64_t seed = 0;  // drop by rate: the draws' seed
    int line = 0;            // of its [[fault]] header
};

// The seed of a drop fault by rate that names none: fixed, so every run loses
// the same frames.
inline constexpr std::uint64_t default_fault_seed = 1;

// What a fault is, in one phrase without its line:
//   "bus_off on channel 81 from 0.1 s until 0.2 s"
//   "drop on channel 84 from 0 s, every 3rd frame"
std::string describe_fault(const Fault& fault);

struct Model {
    std::string file;                 // as given; the prefix of every message
    std::filesystem::path directory;  // where the model file is, for files it names
    std::int64_t steps = 0;           // from `steps`, or from `stop_time` by the step rule
    std::vector<Atom> atoms;
    std::vector<BlockSpec> blocks;    // in file order
    std::vector<Fault> faults;        // in file order
};

// The longest run a model or a command line may ask for.
inline constexpr std::int64_t max_steps = 1'000'000'000'000'000;

// The largest model file, in bytes: far more than a model written by hand
// or by a script holds, and a bound on what reading one costs.
inline constexpr std::size_t max_model_file = std::size_t{16} << 20;

// The most parts a key of a model may have ("a.b.c" has 3): models use two
// at most, and the bound keeps the TOML parser's recursion short.
inline constexpr std::size_t max_key_parts = 64;

// Parses and checks a model's text: TOML syntax, known keys and their types,
// block names and types, input sources as written, steps or stop_time, the
// built-in blocks' own keys, and the faults. Throws ModelError, never anything else for any
// text; loads nothing and touches no file.
Model parse_model(std::string_view text, std::string file);
// Reads the file and parses it; an unreadable file, or one larger than
// max_model_file, is a ModelError too.
Model load_model(const std::filesystem::path& file);

// The steps of a run that stops at stop_time: those at or before it on the
// step grid, compared as the decimals a user writes (so 0.3 takes in the step
// at 0.3 although the double 0.3 is slightly smaller; tarn/step_time.h).
//   0 -> 1, 0.1 -> 6, 0.3 -> 16, 0.019 -> 1
// A negative, non-finite or too large stop_time gives -1.
std::int64_t steps_for_stop_time(double stop_time);
// The largest stop_time, as a decimal: the time of the last step of the
// longest run, "19999999999999.98".
std::string max_stop_time_text();

// ---- Running ---------------------------------------------------------------

// From this call on, a block that faults during a call into it (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, a stack overflow among them) ends the program:
// the trace's complete rows are written, one line on standard error names
// the block, the method and the step, and the status is 128 + the signal.
// A fault anywhere else takes its default course.
void catch_block_faults();

// Work at every step that is not a block: the host calls before_step ahead of
// the blocks of step k and after_step once the blocks have run and the step's
// trace row is written. Neither may allocate in the steady state.
class StepObserver {
public:
    virtual ~StepObserver() = default;
    virtual void before_step(std::int64_t /*k*/) {}
    virtual void after_step(std::int64_t /*k*/) {}
    // Whether the observer acts after step 0: one that acts at step 0 alone
    // answers false and is called at step 0 only, so that the later steps
    // of a run need not call it.
    virtual bool every_step() const { return true; }
};

struct RunOptions {
    std::int64_t steps = -1;        // -1: as the model says
    os::Descriptor trace = os::no_descriptor;  // the CSV trace; none without a descriptor
    os::Descriptor trace_copy = os::no_descriptor;  // the same trace once more (a report's)
    bool realtime = false;          // pace step k to its time on the wall clock
    // The run ends after the current step once this holds a non-zero value.
    const std::atomic<int>* stop = nullptr;
    std::vector<StepObserver*> observers;  // called in this order
    // Every frame that crosses the stand-in's bus goes to it; none when null.
    buslog::BusLogWriter* bus_log = nullptr;
    // Guard elements after every output buffer and every input's signal
    // pointers, checked after every call into a deliverable, as the input
    // values it reads, and every block's outputs and the host's records in
    // pages of their own, read-only but the called block's outputs: a block
    // that wrote past a port, into an input, into another block's outputs or
    // into a record ends the run at that step with an error naming the block,
    // the method and where it wrote (the port and its width). Off, the step
    // data lies in one arena and the step loop is as fast as ever.
    bool check_bounds = false;
};

struct RunResult {
    std::int64_t steps_run = 0;
    bool stopped = false;  // ended early through RunOptions::stop
    std::vector<std::string> warnings;  // as Simulation::warnings() at the end
    RunSummary summary;  // what the adapter blocks answered and the channels did
    std::vector<std::string> notes;     // as Simulation::notes() at the end
};

// A model made ready to run: every deliverable loaded once, every block's
// sizes and sample times declared, the wiring checked against the
// declarations, and the sorted order fixed.
class Simulation {
public:
    // Deliverables come only from block_dir, as <type><mex_extension>.
    // Throws ModelError. Blocks whose sizes were declared before a failure
    // get their mdlTerminate.
    Simulation(Model model, const std::filesystem::path& block_dir);
    // Calls mdlTerminate on every block that has not had it.
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    const Model& model() const;

    // Adds the model's atoms (taking away at the end, however the run ends,
    // the references it added that are still there), then runs the steps, calling every block's
    // mdlOutputs in the sorted order, and writes one trace row per step; then
    // mdlTerminate for every block, and the trace flushed. Runs once. A block
    // error at a step ends the run the same way and is thrown as ModelError
    // (naming the block and the step) once the trace so far is written; a
    // trace that cannot be written ends it after that step and is thrown as
    // OutputError. A bus log whose write failed ends the run after the step
    // too; its close() says why.
    RunResult run(const RunOptions& options);

    // mdlTerminate for every block that has not had it, in the sorted order.
    void terminate();

    // The files the run reads: the model file, each built-in block's files
    // (a replay's trace) and each deliverable, with the line of the model
    // that names it (0 for the model file) and what reads it.
    struct InputFile {
        std::filesystem::path file;
        int line = 0;
        std::string reader;  // "block 'r' (replay)", or "the model" for the model file
    };
    std::vector<InputFile> input_files() const;

    // What the model and the run have to tell the user so far, one line each
    // without a prefix (control characters made '?', as in a ModelError), in
    // the order they arose: a replay's frames before its start (known once
    // the simulation is made), extras the adapter library lacks (known as
    // the run starts), frames a channel refused (at its end).
    const std::vector<std::string>& warnings() const;
    // What the run's faults did, one line each, "<file>:<line>: note: ...",
    // in the model's order; made when the run ends, however it ends.
    const std::vector<std::string>& notes() const;

    // The sorted order and each block's declarations, as `tarnsim check`
    // prints them.
    void describe(std::ostream& out) const;
    // Block names in the sorted order.
    std::vector<std::string> sorted_names() const;

private:
    struct State;  // the blocks made ready and their step data (simulation.h)
    class Run;     // one run, from its first step to its end (run.cpp)
    std::unique_ptr<State> state_;
};

}  // namespace tarn::sim
