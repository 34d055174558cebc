// Simulation::run: everything a run needs, made before its first step; the
// step loop; and the run's end, however it ends.
#include <algorithm>
#include <chrono>
#include <optional>

#include "bus_blocks.h"
#include "faults.h"
#include "simulation.h"
#include "tarn/buslog.h"
#include "tarn/step_time.h"
#include "tarn_sim/csv_trace.h"
#include "tarn_sim/ports.h"

namespace tarn::sim {

namespace {

// The references a run adds to the global atom table, taken away again
// when the run ends, however it ends. On Windows the table is the system's,
// shared by every process and outliving them, so a reference left behind
// stays for the session. A reference does not say whose it is: a run takes
// away at most what it added, and at most what the atom holds beyond what
// it held before the run, so the blocks' drops count against its own and
// another process's references are never taken.
class RunAtoms {
public:
    // What each atom holds before the run, taken before any is added.
    RunAtoms(os::System& system, const Model& model) : system_(system), model_(model) {
        for (const Atom& a : model.atoms) entries_.push_back({a.name, system_.atom_references(a.name), 0});
    }
    RunAtoms(const RunAtoms&) = delete;
    RunAtoms& operator=(const RunAtoms&) = delete;
    ~RunAtoms() {
        for (const Entry& e : entries_) {
            const auto now = system_.atom_references(e.name);
            if (!now || !e.before) continue;  // a table that cannot say keeps what it holds
            unsigned ours = std::min(e.added, *now > *e.before ? *now - *e.before : 0u);
            while (ours-- > 0 && system_.delete_atom(e.name)) {
            }
        }
    }
    // The model's references; a refusal is a ModelError at the atom's line
    // (what was added before it goes again when this goes).
    void add_all() {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Atom& a = model_.atoms[i];
            for (int r = 0; r < a.references; ++r) {
                if (!system_.add_atom(a.name))
                    throw ModelError(model_.file, a.line, "atom " + text::quote(a.name) + ": the atom table refused it");
                ++entries_[i].added;
            }
        }
    }

private:
    struct Entry {
        std::string name;
        std::optional<unsigned> before;
        unsigned added;
    };
    os::System& system_;
    const Model& model_;
    std::vector<Entry> entries_;
};

// The trace's columns: every logged output element, the blocks in file
// order. The blocks as written say which log, so that a model's other
// blocks are not looked at.
std::vector<CsvTrace::Column> trace_columns(const Model& model, const std::vector<std::unique_ptr<Node>>& nodes) {
    std::vector<CsvTrace::Column> columns;
    for (std::size_t i = 0; i < model.blocks.size(); ++i) {
        const BlockSpec& b = model.blocks[i];
        if (!b.log_all && b.log_ports.empty()) continue;
        const Node& n = *nodes[i];
        std::vector<int> ports = b.log_ports;
        if (b.log_all)
            for (int p = 0; p < static_cast<int>(n.output_widths.size()); ++p) ports.push_back(p);
        for (int p : ports) {
            const auto values = n.output(p);
            for (std::size_t e = 0; e < values.size(); ++e)
                columns.push_back({column_name(b.name, p, e, values.size()), &values[e]});
        }
    }
    return columns;
}

// Which form a step takes: a lean step has around its blocks only the bus's
// time, its trace row and the stop flag; a full one has besides the pacing
// to the wall clock, the observers, the blocks on the bus and the bus log's
// check. Step 0 is always full; the later steps are lean when the run has
// none of those.
//
// Why: most runs have none of them after step 0 (tarnsim's own observer,
// its warnings, acts at step 0 alone), and a step of a small model is a few
// hundred instructions, tens of which the checks for what is absent took.
// What it saves: bench/, "model/loopback" (the steady cost of a step).
enum class Around { lean, full };

// What runs around the blocks of every step: the pacing to the wall clock,
// the observers, the bus's time and the blocks on the bus, and the checks
// that end a run after its step.
class StepHooks {
public:
    StepHooks(const RunOptions& options, BusHooks& bus)
        : options_(options),
          bus_(bus),
          system_(os::current()),
          start_(system_.now()),
          stop_(options.stop != nullptr ? options.stop : &never_stopped),
          clock_(bus.clock()) {
        for (StepObserver* o : options.observers)
            if (o->every_step()) every_step_.push_back(o);
        lean_ = !options.realtime && every_step_.empty() && options.bus_log == nullptr && !bus.blocks_on_bus();
    }

    // Whether the steps after the first can be lean, in a run whose blocks
    // have no update phase.
    bool lean() const { return lean_; }

    template <Pass pass, Around around>
    void before(std::int64_t k) {
        if constexpr (around == Around::full) {
            if (options_.realtime) {
                // Clamped where the nanoseconds would overflow, 292 years on.
                const std::int64_t paced = std::min<std::int64_t>(k, 400'000'000'000);
                system_.sleep_until(start_ + std::chrono::nanoseconds(step_ns) * paced);
            }
            for (StepObserver* o : observers<pass>()) o->before_step(k);
            bus_.before_step(k);
        } else if (clock_ != nullptr) {
            clock_(step_time_us(k));
        }
    }
    // After step k's row: whether the run ends here, a stop asked for or the
    // bus log failed (once a stop is asked, one given up as stalled ended
    // with the stop).
    template <Pass pass, Around around>
    bool after(std::int64_t k) {
        if constexpr (around == Around::full)
            for (StepObserver* o : observers<pass>()) o->after_step(k);
        if (stop_->load(std::memory_order_relaxed) != 0) [[unlikely]] {
            stop_asked_ = true;
            return true;
        }
        if constexpr (around == Around::lean) return false;
        return options_.bus_log != nullptr && options_.bus_log->failed();
    }
    bool stop_asked() const { return stop_asked_; }

private:
    // Every observer at step 0, later those that act at every step.
    template <Pass pass>
    const std::vector<StepObserver*>& observers() const {
        if constexpr (pass == Pass::first) return options_.observers;
        return every_step_;
    }

    static constexpr std::atomic<int> never_stopped{0};
    const RunOptions& options_;
    BusHooks& bus_;
    os::System& system_;
    std::chrono::steady_clock::time_point start_;
    const std::atomic<int>* stop_;
    BusHooks::Clock clock_;
    std::vector<StepObserver*> every_step_;
    bool lean_ = false;
    bool stop_asked_ = false;
};

// How a fault's line names each block's mdlOutputs call.
std::vector<fault::NamedCall> named_calls(const StepLayout& layout) {
    std::vector<fault::NamedCall> calls;
    for (std::size_t i = 0; i < layout.steps.size(); ++i)
        if (layout.steps[i].call != nullptr)
            calls.push_back({layout.steps[i].call, layout.steps[i].node->block->name_in_faults()});
    return calls;
}

std::string step_text(std::int64_t k) {
    char text[32];
    return {text, format_step_time(k, text)};
}

// Each adapter block's status word, counted at every step right after the
// block's call (steps that a failure cuts short end the run with no summary).
struct Tallied {
    const BlockSpec* block_def;
    StatusWordTally tally;
};

}  // namespace

// One run: made whole before the first step, in the order its parts need
// each other; its end undoes them in the reverse order (the atoms' references
// taken away before the bus hooks go).
class Simulation::Run {
public:
    Run(State& state, const RunOptions& options)
        : s_(state),
          steps_(options.steps >= 0 ? std::min(options.steps, max_steps) : state.model.steps),
          bus_(options.bus_log, on_bus(state), state.block_dir, state.model.faults, state.warnings),
          atoms_(os::current(), state.model),
          trace_(options.trace, trace_columns(state.model, state.nodes), options.realtime, options.trace_copy),
          fault_names_(named_calls(state.layout)),
          fault_scene_(fault_names_, trace_.pending()),
          hooks_(options, bus_) {
        atoms_.add_all();
        if (!trace_.header()) throw OutputError(trace_.error(), trace_.error_number(), 0);
        count_status_words();
        lay_out_updates();
    }

    // The steps, as fast as they go or with the bounds checked around every
    // call: one loop, its checks a parameter. The blocks with an update phase
    // start first.
    void steps() {
        if (!start_updates()) return;
        if (s_.bounds) loop(*s_.bounds);
        else {
            NoCheck none;
            loop(none);
        }
    }

    RunResult finish();

private:
    // In the sorted order; the blocks as written say whether there are any.
    static std::vector<BuiltinBlock*> on_bus(const State& s) {
        std::vector<BuiltinBlock*> blocks;
        if (std::none_of(s.model.blocks.begin(), s.model.blocks.end(),
                         [](const BlockSpec& b) { return b.builtin && b.builtin->uses_bus(); }))
            return blocks;
        for (Node* n : s.order)
            if (n->builtin != nullptr && n->builtin->uses_bus()) blocks.push_back(n->builtin);
        return blocks;
    }
    void count_status_words();
    void lay_out_updates();
    bool start_updates();
    template <class Check>
    void loop(Check& check);
    template <Pass pass, Around around, class Check>
    bool step(std::int64_t k, const StepView& view, Check& check, const Node*& failed);

    State& s_;
    const std::int64_t steps_;
    BusHooks bus_;
    RunAtoms atoms_;
    CsvTrace trace_;
    std::vector<fault::NamedCall> fault_names_;  // for a block's fault in the steps
    fault::RunScene fault_scene_;
    StepHooks hooks_;
    std::unique_ptr<std::byte[]> tally_room_;       // the tallies' words
    std::vector<Tallied> tallies_;                  // in file order, as the summary lists them
    std::int64_t k_ = 0;                            // the steps run
    std::int64_t counted_ = 0;                      // the steps whose blocks have all run
    bool stopped_ = false;
    std::optional<ModelError> failure_;
};

void Simulation::Run::count_status_words() {
    // Whether a block's type answers a status word, looked up once a
    // deliverable (the blocks of a type share one).
    std::vector<std::pair<const Deliverable*, bool>> answers;
    const auto counted = [&](const Node& n) {
        if (!n.block || n.output_widths.empty()) return false;
        const Deliverable* const d = &n.block->deliverable();
        for (const auto& [deliverable, answer] : answers)
            if (deliverable == d) return answer;
        return answers.emplace_back(d, answers_status(n.block_def->type, true)).second;
    };
    std::vector<Node*> nodes;
    for (const auto& n : s_.nodes)
        if (counted(*n)) nodes.push_back(n.get());
    // Left as it is: a tally writes only the words it counts.
    tally_room_.reset(new std::byte[sizeof(StatusWordSteps) * max_status_words * nodes.size()]);
    auto* const room = reinterpret_cast<StatusWordSteps*>(tally_room_.get());
    tallies_.reserve(nodes.size());
    // Every deliverable has a step: a tally is counted by its block's.
    for (Node* n : nodes) {
        Tallied& t = tallies_.emplace_back(Tallied{n->block_def, StatusWordTally(room + max_status_words * tallies_.size())});
        n->step->tally = &t.tally;
        n->step->status.start(n->output(0).data());
    }
}

// The blocks with an update phase, in the sorted order, each input where
// its source lies in the layout the run steps through.
void Simulation::Run::lay_out_updates() {
    std::vector<Update>& updates = s_.layout.updates;
    updates.clear();
    for (const Node* n : s_.order) {
        if (n->builtin == nullptr || !n->builtin->has_update()) continue;
        Update& u = updates.emplace_back(Update{n->builtin, n, {}});
        for (std::size_t p = 0; p < n->drivers.size(); ++p) u.inputs.push_back(n->input_source(p).data());
    }
}

// Each block with an update phase started for the run's steps; whether all
// were. A block that cannot start ends the run before its first step.
bool Simulation::Run::start_updates() {
    try {
        for (const Update& u : s_.layout.updates) u.block->start(steps_);
    } catch (const ModelError& e) {
        failure_ = e;
        return false;
    }
    return true;
}

// Step 0 in its own form, then the rest, lean when they can be: whatever
// the form, step k_ is the hooks around it, its blocks and its trace row.
template <class Check>
void Simulation::Run::loop(Check& check) {
    const Node* failed = nullptr;  // the block that failed
    try {
        const StepView view(s_.layout);
        if (k_ < steps_ && step<Pass::first, Around::full>(k_, view, check, failed)) {
            if (hooks_.lean() && view.updates.empty())
                for (std::int64_t k = 1; k < steps_ && step<Pass::later, Around::lean>(k, view, check, failed); ++k) {
                }
            else
                for (std::int64_t k = 1; k < steps_ && step<Pass::later, Around::full>(k, view, check, failed); ++k) {
                }
        }
    } catch (const ModelError& e) {  // a block's that names its own place and step (an FMU block's)
        failure_ = e;
    } catch (const std::exception& e) {
        failure_.emplace(s_.model.file, failed != nullptr ? failed->block_def->line : 0,
                         std::string(e.what()) + " at step " + std::to_string(k_) + " (t = " + step_text(k_) + " s)");
    }
}

// Step k, the one after the k_ steps run; whether the run goes on to the
// next. A row that cannot be written ends the run with this step not counted
// as run; a stop asked for, or a failed bus log, ends it after this step.
template <Pass pass, Around around, class Check>
[[gnu::always_inline]] inline bool Simulation::Run::step(std::int64_t k, const StepView& view, Check& check,
                                                           const Node*& failed) {
    hooks_.before<pass, around>(k);
    run_step<pass>(k, view, check, failed);
    counted_ = k + 1;
    if (!trace_.row(k)) return false;
    const bool end = hooks_.after<pass, around>(k);
    k_ = k + 1;
    if (end) stopped_ = hooks_.stop_asked() && k_ < steps_;
    return !end;
}

RunResult Simulation::Run::finish() {
    const StepLayout& layout = s_.layout;
    for (Step& step : layout.steps)
        if (step.tally != nullptr) step.status.end(counted_, *step.tally);
    RunResult result;
    result.steps_run = k_;
    result.stopped = stopped_;
    result.summary.steps = k_;
    result.summary.stopped = stopped_;
    result.summary.blocks.reserve(tallies_.size());
    for (const Tallied& t : tallies_)
        result.summary.blocks.push_back(t.tally.summary(t.block_def->name, t.block_def->type));
    bus_.summarise(result.summary, !tallies_.empty());

    try {
        s_.terminate();
    } catch (const ModelError& e) {
        if (!failure_) failure_ = e;
    }
    bus_.note_faults(s_.model, k_, s_.notes);
    const bool written = trace_.flush();
    if (failure_) throw *failure_;
    if (!written) throw OutputError(trace_.error(), trace_.error_number(), result.steps_run);
    result.warnings = s_.warnings;
    result.notes = s_.notes;
    return result;
}

RunResult Simulation::run(const RunOptions& options) {
    State& s = *state_;
    if (s.ran) throw Error("a simulation runs once");
    s.ran = true;
    // Under bounds checking the step data is laid out again with guards,
    // before anything points into it.
    if (options.check_bounds) {
        s.layout = lay_out(s.order, guard::elements);
        s.bounds.emplace(s.layout);
    }
    Run run(s, options);
    run.steps();
    return run.finish();
}

}  // namespace tarn::sim
