// A model made ready to run: every deliverable loaded once, every block's
// sizes and sample times declared, the wiring checked against the
// declarations, the sorted order fixed and the step data laid out.
#include <algorithm>
#include <map>
#include <queue>

#include "bus_blocks.h"
#include "bus_extras.h"
#include "name_index.h"
#include "simulation.h"
#include "tarn/nearest_name.h"
#include "tarn/step_time.h"
#include "tarn_sim/ports.h"
#include "tarn_sim/trace_number.h"

namespace tarn::sim {

namespace {

std::string quote(std::string_view s) { return text::quote(s); }

std::string number_text(double v) {
    char text[32];
    return {text, format_number(text, v)};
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
           block_dir.string() + " (built-in types: " + builtins + ")" + text::did_you_mean(block_def.type, known);
}

// A deliverable that does not load as its adapter library is not beside it,
// where the package keeps the stand-in apart (stand-in/ beside bin/, so
// that it never stands in front of the vendor's library): where it is, and
// what copying it means. Nothing when the stand-in is not there.
std::string stand_in_hint(const std::string& error, const std::filesystem::path& block_dir) {
    const std::string name = buslog::adapter_library_name;
    std::error_code ec;
    const auto dir = std::filesystem::absolute(block_dir, ec);
    const auto stand_in = dir.parent_path() / "stand-in" / name;
    if (error.find(name) == std::string::npos || std::filesystem::exists(dir / name, ec) ||
        !std::filesystem::is_regular_file(stand_in, ec))
        return {};
    return "; the stand-in adapter library is " + stand_in.string() + ": copied into " + dir.string() +
           ", it runs these blocks on its virtual bus, where the vendor's " + name + " would drive an adapter";
}

// What names input `port` of a block in a message: the variable the block
// declares for it (an FMU block's, quoted), else the table of meanings
// ("data"); empty when neither does.
std::string input_name(const Node& n, std::size_t port) {
    if (n.builtin != nullptr) {
        const PortDeclarations declared = n.builtin->port_declarations();
        return port < declared.inputs.size() ? quote(declared.inputs[port].name) : std::string();
    }
    return std::string(port_meaning(n.block_def->type, n.block.has_value(), PortSide::input, static_cast<int>(port)).name);
}

// A block's input ports by what they carry, as a message lists them:
// " (channel, identifier, type, length, data[8])"; nothing for a block
// whose inputs nothing names.
std::string input_list(const Node& n) {
    std::string list;
    for (std::size_t p = 0; p < n.input_widths.size(); ++p) {
        const std::string name = input_name(n, p);
        if (name.empty()) return {};
        list += (p == 0 ? " (" : ", ") + name;
        if (n.input_widths[p] != 1) list += "[" + std::to_string(n.input_widths[p]) + "]";
    }
    return list.empty() ? list : list + ")";
}

}  // namespace

Simulation::Simulation(Model model, const std::filesystem::path& block_dir)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.model = std::move(model);
    s.block_dir = block_dir;
    try {
        s.load();
        s.wire();
        s.sort();
        check_fault_extras(s.model, block_dir);  // in the adapter library the blocks load
        s.layout = lay_out(s.order, 0);
    } catch (...) {
        s.terminate_quietly();
        throw;
    }
}

Simulation::~Simulation() { state_->terminate_quietly(); }

const Model& Simulation::model() const { return state_->model; }
const std::vector<std::string>& Simulation::warnings() const { return state_->warnings; }
const std::vector<std::string>& Simulation::notes() const { return state_->notes; }
void Simulation::terminate() { state_->terminate(); }

void Simulation::State::load() {
    std::map<std::string, std::shared_ptr<const Deliverable>, std::less<>> loaded;
    nodes.reserve(model.blocks.size());
    for (std::size_t i = 0; i < model.blocks.size(); ++i) {
        const BlockSpec& block_def = model.blocks[i];
        auto& node = *nodes.emplace_back(std::make_unique<Node>());
        node.block_def = &block_def;
        node.index = i;
        const auto fail = [&](int line, const std::string& message) {
            throw ModelError(model.file, line, message);
        };

        if (block_def.builtin) {
            node.builtin = block_def.builtin.get();
            try {
                node.builtin->prepare();
            } catch (const ModelError&) {
                throw;
            } catch (const std::exception& e) {
                fail(block_def.line, node.title() + ": " + e.what());
            }
            take_warnings(*node.builtin);
            node.builtin_widths = node.builtin->output_widths();
            node.output_widths = node.builtin_widths;
            node.builtin_input_widths = node.builtin->input_widths();
            node.input_widths = node.builtin_input_widths;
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
                fail(block_def.type_line,
                     "block " + quote(block_def.name) + ": " + e.what() + stand_in_hint(e.what(), block_dir));
            }
        }
        node.block.emplace(block_def.name, deliverable, BlockSettings{block_def.dialog_parameters, {}});
        node.block->locate(ModelError(model.file, block_def.line, "").what());  // "model.toml:12: "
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
        if (*d.sample_time != step_seconds || *d.offset_time != 0.0)
            fail(block_def.line, node.title() + " declares sample time " + number_text(*d.sample_time) + " s, offset " +
                                number_text(*d.offset_time) + " s; this host runs every block at " +
                                number_text(step_seconds) + " s, offset 0");
        node.input_widths = d.input_widths;
        node.output_widths = d.output_widths;
        static_assert(HostLimits{}.max_input_ports <= 64, "a node holds its inputs' feedthrough in 64 bits");
        for (std::size_t p = 0; p < d.input_feedthrough.size(); ++p)
            if (d.input_feedthrough[p]) node.feedthrough_bits |= std::uint64_t{1} << p;
    }
}

void Simulation::State::wire() {
    NameIndex by_name(nodes.size(), [&](std::size_t i) -> std::string_view { return model.blocks[i].name; });
    std::size_t inputs = 0;
    for (auto& n : nodes) {
        by_name.add(n->index);
        inputs += n->input_widths.size();
    }
    drivers.assign(inputs, nullptr);

    std::size_t first_driver = 0;
    for (auto& n : nodes) {
        const BlockSpec& block_def = *n->block_def;
        const auto fail = [&](int line, const std::string& message) {
            throw ModelError(model.file, line, n->title() + ": " + message);
        };
        const std::size_t ports = n->input_widths.size();
        if (block_def.inputs.size() != ports)
            fail(block_def.inputs_line, "has " + std::to_string(ports) + " input port" + (ports == 1 ? "" : "s") +
                                       input_list(*n) + "; the model wires " +
                                       std::to_string(block_def.inputs.size()));
        n->drivers = std::span(drivers).subspan(first_driver, ports);
        first_driver += ports;
        for (std::size_t p = 0; p < ports; ++p) {
            const InputSource& src = block_def.inputs[p];
            const auto input = [&] {
                const std::string name = input_name(*n, p);
                return "input " + std::to_string(p) + (name.empty() ? "" : " (" + name + ")");
            };
            const auto found = by_name.find(src.block);
            if (!found) fail(src.line, input() + " names no block " + quote(src.block));
            Node& source = *nodes[*found];
            const auto outputs = source.output_widths.size();
            if (static_cast<std::size_t>(src.port) >= outputs)
                fail(src.line, input() + ": block " + quote(src.block) + " has no output port " +
                                   std::to_string(src.port) + " (it has " + std::to_string(outputs) + ")");
            const int width = n->input_widths[p];
            const int source_width = source.output_widths[static_cast<std::size_t>(src.port)];
            if (width != source_width)
                fail(src.line, input() + " is " + std::to_string(width) + " wide, but its source " + quote(src.text) +
                                   " is " + std::to_string(source_width) + " wide" +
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
void Simulation::State::sort() {
    const std::size_t count = nodes.size();
    order.reserve(count);
    // When every such edge goes forward in the file, as in a model written
    // from its sources on, that order is the file's: each block is the first
    // free one when its turn comes.
    const auto forward = [](const auto& n) {
        for (std::size_t p = 0; p < n->drivers.size(); ++p)
            if (n->feedthrough(p) && n->drivers[p]->index >= n->index) return false;
        return true;
    };
    if (std::all_of(nodes.begin(), nodes.end(), forward)) {
        for (auto& n : nodes) order.push_back(n.get());
        return;
    }

    std::vector<int> waiting(count, 0);
    // The blocks that block i drives through a direct-feedthrough input are
    // dependents[first_dependent[i]] up to dependents[first_dependent[i + 1]].
    std::vector<std::size_t> first_dependent(count + 1, 0);
    for (auto& n : nodes)
        for (std::size_t p = 0; p < n->drivers.size(); ++p)
            if (n->feedthrough(p)) {
                ++waiting[n->index];
                ++first_dependent[n->drivers[p]->index + 1];
            }
    for (std::size_t i = 0; i < count; ++i) first_dependent[i + 1] += first_dependent[i];
    std::vector<std::size_t> dependents(first_dependent[count]);
    std::vector<std::size_t> next(first_dependent.begin(), first_dependent.end() - 1);
    for (auto& n : nodes)
        for (std::size_t p = 0; p < n->drivers.size(); ++p)
            if (n->feedthrough(p)) dependents[next[n->drivers[p]->index]++] = n->index;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free;
    for (std::size_t i = 0; i < count; ++i)
        if (waiting[i] == 0) free.push(i);
    while (!free.empty()) {
        const std::size_t i = free.top();
        free.pop();
        order.push_back(nodes[i].get());
        for (std::size_t j = first_dependent[i]; j < first_dependent[i + 1]; ++j)
            if (--waiting[dependents[j]] == 0) free.push(dependents[j]);
    }
    if (order.size() == count) return;

    // Every block still waiting has a waiting feedthrough driver: following
    // drivers from one of them comes round to a block already seen.
    std::size_t at = 0;
    while (waiting[at] == 0) ++at;
    std::vector<std::size_t> path;
    std::vector<std::size_t> seen_at(count, count);
    while (seen_at[at] == count) {
        seen_at[at] = path.size();
        path.push_back(at);
        const Node& n = *nodes[at];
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
    for (std::size_t i : loop) names += quote(nodes[i]->block_def->name) + " -> ";
    names += quote(nodes[loop.front()]->block_def->name);
    throw ModelError(model.file, nodes[loop.front()]->block_def->line,
                     "algebraic loop: " + names + " (each drives a direct-feedthrough input of the next)");
}

std::vector<Simulation::InputFile> Simulation::input_files() const {
    std::vector<InputFile> files{{state_->model.file, 0, "the model"}};
    for (const auto& n : state_->nodes) {
        if (n->builtin != nullptr)
            for (const auto& f : n->builtin->files()) files.push_back({f, n->block_def->line, n->title()});
        if (n->block) files.push_back({n->block->deliverable().file(), n->block_def->type_line, n->title()});
    }
    return files;
}

std::vector<std::string> Simulation::sorted_names() const {
    std::vector<std::string> names;
    for (const Node* n : state_->order) names.push_back(n->block_def->name);
    return names;
}

void Simulation::State::take_warnings(BuiltinBlock& block) {
    for (std::string& w : block.take_warnings()) warnings.push_back(text::one_line(std::move(w)));
}

void Simulation::State::terminate() {
    std::optional<ModelError> first;
    for (Node* n : order) {
        try {
            if (bounds && n->block && !n->terminated) {
                bounds->before(*n);
                n->terminate();
                bounds->after(*n, "mdlTerminate");
            } else {
                n->terminate();
            }
        } catch (const BoundsError& e) {
            if (!first) first.emplace(model.file, n->block_def->line, e.what());
        } catch (const ModelError& e) {  // a built-in block's, which names its own place
            if (!first) first = e;
        } catch (const Error& e) {
            if (!first) first.emplace(model.file, n->block_def->line, std::string(e.what()) + " in mdlTerminate");
        }
        if (n->builtin != nullptr) take_warnings(*n->builtin);
    }
    if (first) throw *first;
}

void Simulation::State::terminate_quietly() noexcept {
    // Before sorting, the blocks in file order; each is terminated once,
    // outside the checks, its outputs writable.
    layout.open();
    for (auto& n : nodes) {
        try {
            if (n->block || n->builtin) n->terminate();
            if (n->builtin != nullptr) take_warnings(*n->builtin);
        } catch (...) {
        }
    }
}

}  // namespace tarn::sim
