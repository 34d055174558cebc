// A model made ready to run, and the step loop.
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <queue>

#include "bus_blocks.h"
#include "tarn/buslog.h"
#include "name_index.h"
#include "nearest_name.h"
#include "tarn/quote.h"
#include "tarn_sim/builtin.h"
#include "tarn_sim/model.h"
#include "csv_trace.h"

namespace tarn::sim {

namespace {

std::string quote(std::string_view s) { return text::quote(s); }

std::string number_text(double v) {
    char text[32];
    return {text, format_number(text, v)};
}

std::string time_text(std::int64_t k) {
    char text[32];
    return {text, format_step_time(k, text)};
}

// A type that is neither built in nor a deliverable in the block directory:
// the built-in types listed, and the nearest known name suggested.
std::string unknown_type(const BlockSpec& block_def, const std::filesystem::path& block_dir) {
    std::vector<std::string> names;
    std::string builtins;
    for (const auto& type : builtin_types()) {
        names.emplace_back(type.name);
        builtins += (builtins.empty() ? "" : ", ") + std::string(type.name);
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(block_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == mex_extension) names.push_back(it->path().stem().string());
    const std::vector<std::string_view> known(names.begin(), names.end());
    return "block " + quote(block_def.name) + ": unknown block type " + quote(block_def.type) +
           ": no built-in type of that name and no " + block_def.type + std::string(mex_extension) + " in " +
           block_dir.string() + " (built-in types: " + builtins + ")" + did_you_mean(block_def.type, known);
}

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
    RunAtoms(os::System& system, const std::vector<Atom>& atoms) : system_(system) {
        for (const Atom& a : atoms) entries_.push_back({a.name, system_.atom_references(a.name), 0});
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
    bool add(std::size_t i) {
        if (!system_.add_atom(entries_[i].name)) return false;
        ++entries_[i].added;
        return true;
    }

private:
    struct Entry {
        std::string name;
        std::optional<unsigned> before;
        unsigned added;
    };
    os::System& system_;
    std::vector<Entry> entries_;
};

}  // namespace

struct Simulation::Node {
    const BlockSpec* block_def = nullptr;
    std::size_t index = 0;  // in file order
    std::optional<Block> block;         // a deliverable's block, in its node: one allocation a block
    BuiltinBlock* builtin = nullptr;    // or a built-in one
    std::span<const std::span<double>> outputs;  // a built-in block's buffers, in the step layout
    // A deliverable's as it declared them, in its Block; a built-in block
    // has no inputs and its output widths in builtin_widths.
    std::span<const int> input_widths;
    std::span<const int> output_widths;
    std::vector<int> builtin_widths;
    std::span<Node*> drivers;  // per input port, in the simulation's drivers_
    std::uint64_t feedthrough_bits = 0;  // bit p: input p is a direct-feedthrough input
    bool terminated = false;

    bool feedthrough(std::size_t port) const { return (feedthrough_bits >> port & 1) != 0; }

    std::span<const double> output(int port) const {
        return block ? block->output(port) : std::span<const double>(outputs[static_cast<std::size_t>(port)]);
    }
    void terminate() {
        if (terminated) return;
        terminated = true;
        if (builtin != nullptr) builtin->terminate();
        else block->terminate();
    }
    std::string title() const { return "block " + quote(block_def->name) + " (" + block_def->type + ")"; }
};

// One block's part of a step after step 0, in the sorted order: a
// deliverable's ready mdlOutputs call, or a built-in block whose outputs are
// not fixed. The steps lie at the front of the step layout, every block's
// data after them; what a step needs only on a failure or a change of word
// (the block's node, its tally) lies apart, by step.
struct Simulation::Step {
    OutputsCall* call = nullptr;  // null for a built-in
    // A deliverable's status word, output 0, counted at every step right
    // after the block's call, as a run of one word: a step that keeps the
    // word only reads it, so a model of many blocks writes nothing to count
    // its steady words. The run goes to the tally when the word changes and
    // at the end. Null when the block's words are not counted.
    const double* status = nullptr;
    std::uint64_t run_bits = 0;
    std::int64_t run_from = 0;  // the run's first step

    void count(std::int64_t k, StatusWordTally& tally) noexcept {
        const auto bits = std::bit_cast<std::uint64_t>(*status);
        if (bits == run_bits) return;
        end_run(k, tally);
        run_bits = bits;
    }
    // The run's steps before step k, to the tally.
    void end_run(std::int64_t k, StatusWordTally& tally) noexcept {
        tally.count(std::bit_cast<double>(run_bits), k - run_from);
        run_from = k;
    }
};

// A block that wrote where it must not, found under bounds checking.
class BoundsError : public Error {
public:
    using Error::Error;
};

Simulation::Simulation(Model model, const std::filesystem::path& block_dir)
    : model_(std::move(model)), block_dir_(block_dir) {
    try {
        build(block_dir);
        wire();
        sort();
        check_fault_extras(model_, block_dir_);  // in the adapter library the blocks load
        lay_out(0);
    } catch (...) {
        terminate_quietly();
        throw;
    }
}

Simulation::~Simulation() { terminate_quietly(); }

void Simulation::build(const std::filesystem::path& block_dir) {
    std::map<std::string, std::shared_ptr<const Deliverable>, std::less<>> loaded;
    nodes_.reserve(model_.blocks.size());
    for (std::size_t i = 0; i < model_.blocks.size(); ++i) {
        const BlockSpec& block_def = model_.blocks[i];
        auto& node = *nodes_.emplace_back(std::make_unique<Node>());
        node.block_def = &block_def;
        node.index = i;
        const auto fail = [&](int line, const std::string& message) {
            throw ModelError(model_.file, line, message);
        };

        if (block_def.builtin) {
            node.builtin = block_def.builtin.get();
            try {
                node.builtin->prepare();
            } catch (const std::exception& e) {
                fail(block_def.line, node.title() + ": " + e.what());
            }
            take_warnings(*node.builtin);
            node.builtin_widths = node.builtin->output_widths();
            node.output_widths = node.builtin_widths;
            continue;
        }

        auto& deliverable = loaded[block_def.type];
        if (!deliverable) {
            const std::string file_name = block_def.type + std::string(mex_extension);
            const auto file = block_dir / file_name;
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec))
                fail(block_def.type_line, unknown_type(block_def, block_dir));
            try {
                deliverable = Deliverable::load(file, block_def.type);
            } catch (const Error& e) {
                fail(block_def.type_line, "block " + quote(block_def.name) + ": " + e.what());
            }
        }
        // The host's calls are not logged: a model of many blocks would
        // keep a dozen texts for each.
        node.block.emplace(block_def.name, deliverable, BlockSettings{block_def.dialog_parameters, {}, false});
        try {
            node.block->initialize_sizes();
        } catch (const Error& e) {
            fail(block_def.type_line, e.what());
        }
        const Declarations& d = node.block->declarations();
        if (!d.complete()) {
            if (d.expected_parameters && *d.expected_parameters != block_def.dialog_parameters)
                fail(block_def.line, node.title() + " declared nothing in mdlInitializeSizes: it takes " +
                                    std::to_string(*d.expected_parameters) + " dialog parameters and the model gives " +
                                    std::to_string(block_def.dialog_parameters));
            fail(block_def.line, node.title() + " left its ports, widths, sample times or options undeclared in "
                                           "mdlInitializeSizes");
        }
        try {
            node.block->initialize_sample_times();
        } catch (const Error& e) {
            fail(block_def.type_line, e.what());
        }
        if (*d.sample_time != base_period || *d.offset_time != 0.0)
            fail(block_def.line, node.title() + " declares sample time " + number_text(*d.sample_time) + " s, offset " +
                                number_text(*d.offset_time) + " s; this host runs every block at " +
                                number_text(base_period) + " s, offset 0");
        node.input_widths = d.input_widths;
        node.output_widths = d.output_widths;
        static_assert(HostLimits{}.max_input_ports <= 64, "a node holds its inputs' feedthrough in 64 bits");
        for (std::size_t p = 0; p < d.input_feedthrough.size(); ++p)
            if (d.input_feedthrough[p]) node.feedthrough_bits |= std::uint64_t{1} << p;
    }
}

void Simulation::wire() {
    NameIndex by_name(nodes_.size(), [&](std::size_t i) -> std::string_view { return model_.blocks[i].name; });
    std::size_t inputs = 0;
    for (auto& n : nodes_) {
        by_name.add(n->index);
        inputs += n->input_widths.size();
    }
    drivers_.assign(inputs, nullptr);

    std::size_t first_driver = 0;
    for (auto& n : nodes_) {
        const BlockSpec& block_def = *n->block_def;
        const auto fail = [&](int line, const std::string& message) {
            throw ModelError(model_.file, line, n->title() + ": " + message);
        };
        const std::size_t ports = n->input_widths.size();
        if (block_def.inputs.size() != ports)
            fail(block_def.inputs_line, "has " + std::to_string(ports) + " input port" + (ports == 1 ? "" : "s") +
                                       "; the model wires " + std::to_string(block_def.inputs.size()));
        n->drivers = std::span(drivers_).subspan(first_driver, ports);
        first_driver += ports;
        for (std::size_t p = 0; p < ports; ++p) {
            const InputSource& src = block_def.inputs[p];
            const auto input = [&] { return "input " + std::to_string(p) + " (" + quote(src.text) + ")"; };
            const auto found = by_name.find(src.block);
            if (!found) fail(src.line, input() + " names no block " + quote(src.block));
            Node& source = *nodes_[*found];
            const auto outputs = source.output_widths.size();
            if (static_cast<std::size_t>(src.port) >= outputs)
                fail(src.line, input() + ": block " + quote(src.block) + " has no output port " +
                                   std::to_string(src.port) + " (it has " + std::to_string(outputs) + ")");
            const int width = n->input_widths[p];
            const int source_width = source.output_widths[static_cast<std::size_t>(src.port)];
            if (width != source_width)
                fail(src.line, input() + " has width " + std::to_string(width) + ", but its source has width " +
                                   std::to_string(source_width) +
                                   (src.text.find(':') == std::string::npos
                                        ? ""
                                        : " (':" + std::to_string(src.port) + "' names output port " +
                                              std::to_string(src.port) + " of " + quote(src.block) +
                                              ", not an element of it)"));
            n->drivers[p] = &source;
        }
        for (int port : block_def.log_ports)
            if (static_cast<std::size_t>(port) >= n->output_widths.size())
                fail(block_def.log_line, "log names output port " + std::to_string(port) + ", but it has " +
                                        std::to_string(n->output_widths.size()));
    }
}

// Kahn's order over the direct-feedthrough edges, taking among the blocks
// free to run the first in file order.
void Simulation::sort() {
    const std::size_t count = nodes_.size();
    order_.reserve(count);
    // When every such edge goes forward in the file, as in a model written
    // from its sources on, that order is the file's: each block is the first
    // free one when its turn comes.
    const auto forward = [](const auto& n) {
        for (std::size_t p = 0; p < n->drivers.size(); ++p)
            if (n->feedthrough(p) && n->drivers[p]->index >= n->index) return false;
        return true;
    };
    if (std::all_of(nodes_.begin(), nodes_.end(), forward)) {
        for (auto& n : nodes_) order_.push_back(n.get());
        return;
    }

    std::vector<int> waiting(count, 0);
    // The blocks that block i drives through a direct-feedthrough input are
    // dependents[first_dependent[i]] up to dependents[first_dependent[i + 1]].
    std::vector<std::size_t> first_dependent(count + 1, 0);
    for (auto& n : nodes_)
        for (std::size_t p = 0; p < n->drivers.size(); ++p)
            if (n->feedthrough(p)) {
                ++waiting[n->index];
                ++first_dependent[n->drivers[p]->index + 1];
            }
    for (std::size_t i = 0; i < count; ++i) first_dependent[i + 1] += first_dependent[i];
    std::vector<std::size_t> dependents(first_dependent[count]);
    std::vector<std::size_t> next(first_dependent.begin(), first_dependent.end() - 1);
    for (auto& n : nodes_)
        for (std::size_t p = 0; p < n->drivers.size(); ++p)
            if (n->feedthrough(p)) dependents[next[n->drivers[p]->index]++] = n->index;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free;
    for (std::size_t i = 0; i < count; ++i)
        if (waiting[i] == 0) free.push(i);
    while (!free.empty()) {
        const std::size_t i = free.top();
        free.pop();
        order_.push_back(nodes_[i].get());
        for (std::size_t j = first_dependent[i]; j < first_dependent[i + 1]; ++j)
            if (--waiting[dependents[j]] == 0) free.push(dependents[j]);
    }
    if (order_.size() == count) return;

    // Every block still waiting has a waiting feedthrough driver: following
    // drivers from one of them comes round to a block already seen.
    std::size_t at = 0;
    while (waiting[at] == 0) ++at;
    std::vector<std::size_t> path;
    std::vector<std::size_t> seen_at(count, count);
    while (seen_at[at] == count) {
        seen_at[at] = path.size();
        path.push_back(at);
        const Node& n = *nodes_[at];
        for (std::size_t p = 0; p < n.drivers.size(); ++p)
            if (n.feedthrough(p) && waiting[n.drivers[p]->index] != 0) {
                at = n.drivers[p]->index;
                break;
            }
    }
    // path[seen_at[at]..] is the loop, each block driven by the next; told
    // from driver to driven, starting with its first block in file order.
    std::vector<std::size_t> loop(path.begin() + static_cast<std::ptrdiff_t>(seen_at[at]), path.end());
    std::reverse(loop.begin(), loop.end());
    std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
    std::string names;
    for (std::size_t i : loop) names += quote(nodes_[i]->block_def->name) + " -> ";
    names += quote(nodes_[loop.front()]->block_def->name);
    throw ModelError(model_.file, nodes_[loop.front()]->block_def->line,
                     "algebraic loop: " + names + " (each drives a direct-feedthrough input of the next)");
}

// The step layout: one allocation holding, in the sorted order, what the
// step loop reads for each block that runs at every step, then every block's
// data: a deliverable's record, signal pointers and buffers (placed by its
// Block), a built-in block's buffers. With guards, each pointer array and
// buffer is followed by guard elements. Laid out again, a model keeps its
// connections and output values.
void Simulation::lay_out(int guards) {
    const auto g = static_cast<std::size_t>(guards);
    std::size_t steps = 0;
    std::size_t bytes = 0;
    for (const Node* n : order_) {
        if (n->block) {
            bytes += n->block->step_bytes(guards);
        } else {
            bytes += sizeof(std::span<double>) * n->output_widths.size();
            for (int w : n->output_widths) bytes += sizeof(double) * (static_cast<std::size_t>(w) + g);
        }
        if (n->block || !n->builtin->output_fixed()) ++steps;
    }
    static_assert(sizeof(Step) % 8 == 0 && alignof(Step) <= 8);
    bytes += sizeof(Step) * steps;
    auto layout = std::make_unique<std::byte[]>(bytes);

    auto* const first = reinterpret_cast<Step*>(layout.get());
    Step* step = first;
    step_nodes_.clear();
    std::byte* at = layout.get() + sizeof(Step) * steps;
    for (Node* n : order_) {
        if (n->block) {
            at = n->block->place(at, guards);
            ::new (step++) Step{&n->block->outputs_call()};
            step_nodes_.push_back(n);
            continue;
        }
        const std::size_t ports = n->output_widths.size();
        auto* const spans = reinterpret_cast<std::span<double>*>(at);
        at += sizeof(std::span<double>) * ports;
        for (std::size_t p = 0; p < ports; ++p) {
            const auto width = static_cast<std::size_t>(n->output_widths[p]);
            auto* const buffer = reinterpret_cast<double*>(at);
            at += sizeof(double) * (width + g);
            if (n->outputs.empty()) std::fill_n(buffer, width, 0.0);
            else std::copy_n(n->outputs[p].data(), width, buffer);
            guard::fill(buffer + width, guards);
            ::new (spans + p) std::span<double>(buffer, width);
        }
        n->outputs = {spans, ports};
        if (!n->builtin->output_fixed()) {
            ::new (step++) Step{};
            step_nodes_.push_back(n);
        }
    }
    // Every input to where its source now lies.
    for (Node* n : order_) {
        if (!n->block) continue;
        for (std::size_t p = 0; p < n->drivers.size(); ++p) {
            const auto values = n->drivers[p]->output(n->block_def->inputs[p].port);
            for (std::size_t e = 0; e < values.size(); ++e)
                n->block->connect(static_cast<int>(p), static_cast<int>(e), &values[e]);
        }
    }
    layout_ = std::move(layout);
    steps_ = {first, steps};
    guards_ = guards;
}

std::vector<Simulation::InputFile> Simulation::input_files() const {
    std::vector<InputFile> files{{model_.file, 0, "the model"}};
    for (const auto& n : nodes_) {
        if (n->builtin != nullptr)
            for (const auto& f : n->builtin->files()) files.push_back({f, n->block_def->line, n->title()});
        if (n->block) files.push_back({n->block->deliverable().file(), n->block_def->type_line, n->title()});
    }
    return files;
}

std::vector<std::string> Simulation::sorted_names() const {
    std::vector<std::string> names;
    for (const Node* n : order_) names.push_back(n->block_def->name);
    return names;
}

// Made one line as an error's message is: a block's warning may name a file.
void Simulation::take_warnings(BuiltinBlock& block) {
    for (std::string& w : block.take_warnings()) warnings_.push_back(text::one_line(std::move(w)));
}

void Simulation::terminate() {
    std::optional<ModelError> first;
    for (Node* n : order_) {
        try {
            if (guards_ != 0 && n->block && !n->terminated) checked_call(*n, "mdlTerminate", [&] { n->terminate(); });
            else n->terminate();
        } catch (const BoundsError& e) {
            if (!first) first.emplace(model_.file, n->block_def->line, e.what());
        } catch (const Error& e) {
            if (!first) first.emplace(model_.file, n->block_def->line, std::string(e.what()) + " in mdlTerminate");
        }
        if (n->builtin != nullptr) take_warnings(*n->builtin);
    }
    if (first) throw *first;
}

// A call into a deliverable under bounds checking. Only the block runs
// between the look before the call and the one after, so whatever changed in
// the buffers it was handed is its doing: a guard after one of its outputs
// or its signal pointers, a guard after the output an input reads, or an
// input value itself (unless it is one of the block's own outputs, wired
// back to it).
template <class Call>
void Simulation::checked_call(Node& n, const char* method, Call&& call) {
    Block& b = *n.block;
    std::size_t i = 0;
    for (std::size_t p = 0; p < n.input_widths.size(); ++p)
        for (const double* v : b.input(static_cast<int>(p))) input_values_[i++] = std::bit_cast<std::uint64_t>(*v);

    call();

    const auto wrote = [&](const std::string& where) {
        throw BoundsError(n.title() + ": " + method + " wrote " + where);
    };
    if (std::string where = b.overrun(); !where.empty()) wrote(where);
    const auto own = [&](const double* v) {
        for (std::size_t p = 0; p < n.output_widths.size(); ++p) {
            const auto out = b.output(static_cast<int>(p));
            if (v >= out.data() && v < out.data() + out.size()) return true;
        }
        return false;
    };
    i = 0;
    for (std::size_t p = 0; p < n.input_widths.size(); ++p) {
        const auto port = [&] {
            return "input port " + std::to_string(p) + " (width " + std::to_string(n.input_widths[p]) + ")";
        };
        for (const double* v : b.input(static_cast<int>(p)))
            if (std::bit_cast<std::uint64_t>(*v) != input_values_[i++] && !own(v)) wrote("into " + port());
        const auto source = n.drivers[p]->output(n.block_def->inputs[p].port);
        if (!guard::intact(source.data() + source.size(), guards_)) wrote("past " + port());
    }
}

void Simulation::terminate_quietly() noexcept {
    // Before sorting, the blocks in file order; each is terminated once.
    for (auto& n : nodes_) {
        try {
            if (n->block || n->builtin) n->terminate();
            if (n->builtin != nullptr) take_warnings(*n->builtin);
        } catch (...) {
        }
    }
}

RunResult Simulation::run(const RunOptions& options) {
    if (ran_) throw Error("a simulation runs once");
    ran_ = true;
    const std::int64_t steps = options.steps >= 0 ? std::min(options.steps, max_steps) : model_.steps;

    os::System& system = os::current();
    if (options.check_bounds && guards_ == 0) {
        lay_out(guard::elements);
        std::size_t widest = 0;
        for (const Node* n : order_) {
            std::size_t elements = 0;
            for (int w : n->input_widths) elements += static_cast<std::size_t>(w);
            widest = std::max(widest, elements);
        }
        input_values_.resize(widest);
    }

    std::vector<BuiltinBlock*> on_bus;
    for (Node* n : order_)
        if (n->builtin != nullptr && n->builtin->uses_bus()) on_bus.push_back(n->builtin);
    BusHooks bus(options.bus_log, std::move(on_bus), block_dir_, model_.faults, warnings_);

    RunAtoms atoms(system, model_.atoms);
    for (std::size_t i = 0; i < model_.atoms.size(); ++i)
        for (int r = 0; r < model_.atoms[i].references; ++r)
            if (!atoms.add(i))
                throw ModelError(model_.file, model_.atoms[i].line,
                                 "atom " + quote(model_.atoms[i].name) + ": the atom table refused it");

    std::vector<CsvTrace::Column> columns;
    for (auto& n : nodes_) {
        std::vector<int> ports = n->block_def->log_ports;
        if (n->block_def->log_all)
            for (int p = 0; p < static_cast<int>(n->output_widths.size()); ++p) ports.push_back(p);
        for (int p : ports) {
            const auto values = n->output(p);
            const std::string name = n->block_def->name + ":" + std::to_string(p);
            for (std::size_t e = 0; e < values.size(); ++e)
                columns.push_back({values.size() == 1 ? name : name + "[" + std::to_string(e) + "]", &values[e]});
        }
    }
    CsvTrace trace(options.trace, std::move(columns), options.realtime, options.trace_copy);
    if (!trace.header()) throw OutputError(trace.error(), trace.error_number(), 0);

    // Each adapter block's output 0, its status word, counted at every step
    // right after the block's call (steps that a failure cuts short end the
    // run with no summary).
    struct Tallied {
        const Node* node;
        StatusWordTally tally;
    };
    std::vector<Tallied> tallies;  // in file order, as the summary lists them
    for (auto& n : nodes_)
        if (n->block && !n->output_widths.empty() && n->output_widths[0] > 0) tallies.push_back({n.get(), {}});
    // Every deliverable has a step: a tally is counted by its block's.
    std::vector<std::size_t> step_of(nodes_.size(), steps_.size());  // by file order
    for (std::size_t i = 0; i < steps_.size(); ++i) step_of[step_nodes_[i]->index] = i;
    std::vector<StatusWordTally*> step_tallies(steps_.size());  // by step; null where none is counted
    for (Tallied& t : tallies) {
        const std::size_t i = step_of[t.node->index];
        step_tallies[i] = &t.tally;
        Step& s = steps_[i];
        s.status = t.node->output(0).data();
        s.run_bits = std::bit_cast<std::uint64_t>(*s.status);
        s.run_from = 0;
    }

    RunResult result;
    std::optional<ModelError> failure;
    const Node* running = nullptr;                // the block running in step 0 or under bounds checking
    std::size_t running_step = std::size_t(-1);   // or the step running after step 0
    const auto start = system.now();
    std::int64_t k = 0;
    std::int64_t counted = 0;  // the steps whose blocks have all run
    try {
        for (; k < steps; ++k) {
            if (options.realtime) {
                // Clamped where the nanoseconds would overflow, 292 years on.
                const std::int64_t paced = std::min<std::int64_t>(k, 400'000'000'000);
                system.sleep_until(start + std::chrono::nanoseconds(20'000'000) * paced);
            }
            for (StepObserver* o : options.observers) o->before_step(k);
            bus.before_step(k);
            if (k != 0 && guards_ == 0) {
                for (std::size_t i = 0; i < steps_.size(); ++i) {
                    Step& s = steps_[i];
                    running_step = i;
                    if (s.call != nullptr) {
                        (*s.call)();
                        if (s.call->raised) step_nodes_[i]->block->outputs_failed();
                        if (s.status != nullptr) s.count(k, *step_tallies[i]);
                    } else {
                        step_nodes_[i]->builtin->step(k, step_nodes_[i]->outputs);
                    }
                }
                running_step = std::size_t(-1);
            } else {
                // Step 0 runs every block, and a fixed output written there
                // holds; under bounds checking every step comes this way.
                for (Node* n : order_) {
                    running = n;
                    if (n->block && guards_ != 0) checked_call(*n, "mdlOutputs", [&] { n->block->outputs(); });
                    else if (n->block) n->block->outputs();
                    else if (k == 0 || !n->builtin->output_fixed()) n->builtin->step(k, n->outputs);
                    if (const std::size_t i = step_of[n->index]; i < steps_.size() && step_tallies[i] != nullptr)
                        steps_[i].count(k, *step_tallies[i]);
                }
            }
            running = nullptr;
            counted = k + 1;
            if (!trace.row(k)) break;
            for (StepObserver* o : options.observers) o->after_step(k);
            const bool stop = options.stop != nullptr && options.stop->load(std::memory_order_relaxed) != 0;
            // A bus log that failed ends the run too; once a stop is asked,
            // one given up as stalled ended with the stop.
            if (stop || (options.bus_log != nullptr && options.bus_log->failed())) {
                ++k;
                result.stopped = stop && k < steps;
                break;
            }
        }
    } catch (const std::exception& e) {
        if (running_step < steps_.size()) running = step_nodes_[running_step];
        failure.emplace(model_.file, running != nullptr ? running->block_def->line : 0,
                        std::string(e.what()) + " at step " + std::to_string(k) + " (t = " + time_text(k) + " s)");
    }
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].status != nullptr) steps_[i].end_run(counted, *step_tallies[i]);
    result.steps_run = k;
    result.summary.steps = k;
    result.summary.stopped = result.stopped;
    for (const Tallied& t : tallies)
        result.summary.blocks.push_back(t.tally.summary(t.node->block_def->name, t.node->block_def->type));
    bus.summarise(result.summary, !tallies.empty());

    try {
        terminate();
    } catch (const ModelError& e) {
        if (!failure) failure = e;
    }
    bus.note_faults(model_, notes_);
    const bool written = trace.flush();
    if (failure) throw *failure;
    if (!written) throw OutputError(trace.error(), trace.error_number(), result.steps_run);
    result.warnings = warnings_;
    result.notes = notes_;
    return result;
}

// Made as text and written a piece at a time, not by the stream's operators
// one value at a time: a model of 100,000 blocks is described in moments.
namespace {

// A description's text, made in place in a buffer (no temporaries, and
// each piece copied in line: a model of many blocks describes every one) and
// written out whenever the buffer is full.
class Description {
public:
    explicit Description(std::ostream& out) : out_(out), text_(std::make_unique_for_overwrite<char[]>(size)), at_(text_.get()) {}
    // In line at every piece, the rare write out of line.
    [[gnu::always_inline]] Description& operator<<(std::string_view s) {
        if (s.size() > room()) return put_after_write(s);
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
        return *this;
    }
    Description& operator<<(char c) {
        make_room(1);
        *at_++ = c;
        return *this;
    }
    template <std::integral Integer>
    Description& operator<<(Integer v) {
        make_room(24);
        at_ = std::to_chars(at_, at_ + 24, v).ptr;
        return *this;
    }
    // Blocks mostly share their sample time and offset: the texts of the
    // last two numbers are kept.
    Description& operator<<(double v) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        Number* n = numbers_[0].size != 0 && numbers_[0].bits == bits ? &numbers_[0] : &numbers_[1];
        if (n->size == 0 || n->bits != bits) {
            n = &numbers_[next_number_];
            next_number_ ^= 1;
            n->size = static_cast<std::size_t>(format_number(n->text, v) - n->text);
            n->bits = bits;
        }
        return *this << std::string_view(n->text, n->size);
    }
    // "0x%08X".
    Description& hex(std::uint32_t v) {
        make_room(10);
        *at_++ = '0';
        *at_++ = 'x';
        for (int i = 0; i < 8; ++i) *at_++ = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 0xF];
        return *this;
    }
    // The set bits of an options word, bit 0 the least significant: "bits
    // 1, 19 and 29". Their meanings are the real host's to define, so only
    // the bits are named.
    Description& option_bits(std::uint32_t options) {
        if (options == 0) return *this << "no bit set";
        *this << (std::popcount(options) == 1 ? "bit " : "bits ");
        for (std::uint32_t rest = options; rest != 0; rest &= rest - 1) {
            const int bit = std::countr_zero(rest);
            if (rest != options) *this << ((rest & (rest - 1)) == 0 ? " and " : ", ");
            *this << bit;
        }
        return *this;
    }
    void write() {
        out_.write(text_.get(), at_ - text_.get());
        at_ = text_.get();
    }

private:
    static constexpr std::size_t size = 1 << 16;
    std::size_t room() const { return size - static_cast<std::size_t>(at_ - text_.get()); }
    [[gnu::noinline]] Description& put_after_write(std::string_view s) {
        write();
        if (s.size() > size) {  // longer than the buffer: written as it is
            out_.write(s.data(), static_cast<std::streamsize>(s.size()));
            return *this;
        }
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
        return *this;
    }
    void make_room(std::size_t bytes) {
        if (bytes > room()) write();
    }
    std::ostream& out_;
    std::unique_ptr<char[]> text_;
    char* at_;
    struct Number {
        std::uint64_t bits = 0;
        char text[32] = {};
        std::size_t size = 0;
    };
    Number numbers_[2];
    int next_number_ = 0;
};

}  // namespace

void Simulation::describe(std::ostream& out) const {
    Description text(out);
    text << model_.file << ": " << nodes_.size() << " blocks, " << model_.steps << " steps\n";
    for (const Atom& a : model_.atoms) text << "atom " << a.name << " = " << a.references << '\n';
    for (const Fault& f : model_.faults) text << "fault " << describe_fault(f) << " (line " << f.line << ")\n";
    text << "sorted order:";
    for (std::size_t i = 0; i < order_.size(); ++i) {
        text << (i == 0 ? " " : ", ") << order_[i]->block_def->name;
    }
    text << '\n';
    // Each deliverable's file name is made once, not once for each of its blocks.
    std::vector<std::pair<const Deliverable*, std::string>> files;
    const auto file_of = [&](const Deliverable& d) -> const std::string& {
        for (const auto& [known, name] : files)
            if (known == &d) return name;
        return files.emplace_back(&d, d.file().string()).second;
    };
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const Node& n = *order_[i];
        const BlockSpec& block_def = *n.block_def;
        text << i + 1 << ". " << block_def.name << " (" << block_def.type << ", line " << block_def.line << "): ";
        if (n.block) text << file_of(n.block->deliverable()) << '\n';
        else text << "built-in\n";
        for (std::size_t p = 0; p < n.input_widths.size(); ++p) {
            text << "   input " << p << ": width " << n.input_widths[p]
                 << (n.feedthrough(p) ? ", direct feedthrough, from " : ", from ") << block_def.inputs[p].text << '\n';
        }
        for (std::size_t p = 0; p < n.output_widths.size(); ++p) {
            const bool logged = block_def.log_all || std::find(block_def.log_ports.begin(), block_def.log_ports.end(),
                                                          static_cast<int>(p)) != block_def.log_ports.end();
            text << "   output " << p << ": width " << n.output_widths[p] << (logged ? ", logged\n" : "\n");
        }
        if (n.block) {
            const Declarations& d = n.block->declarations();
            text << "   sample time " << *d.sample_time << " s, offset " << *d.offset_time << " s, options ";
            text.hex(*d.options) << " (";
            text.option_bits(*d.options) << ")\n";
        } else {
            text << "   runs at every step\n";
        }
    }
    text.write();
}

}  // namespace tarn::sim
