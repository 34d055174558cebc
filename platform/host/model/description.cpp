// What `tarnsim check` prints of a model made ready: the sorted order and
// each block's declarations.
#include <algorithm>
#include <bit>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "simulation.h"
#include "tarn/quote.h"
#include "tarn_sim/ports.h"
#include "text_buffer.h"

namespace tarn::sim {

namespace {

// The set bits of an options word, bit 0 the least significant: "bits 1, 19
// and 29". Their meanings are the real host's to define, so only the bits
// are named.
void option_bits(TextBuffer& text, std::uint32_t options) {
    if (options == 0) {
        text << "no bit set";
        return;
    }
    text << (std::popcount(options) == 1 ? "bit " : "bits ");
    for (std::uint32_t rest = options; rest != 0; rest &= rest - 1) {
        const int bit = std::countr_zero(rest);
        if (rest != options) text << ((rest & (rest - 1)) == 0 ? " and " : ", ");
        text << bit;
    }
}

// ", variable 'rx_id' (UInt32, unit 'V'): "the frame's identifier"", of a
// port the block names; nothing of one it does not.
void declared(TextBuffer& text, std::span<const PortDeclaration> ports, std::size_t port, const char* what) {
    if (port >= ports.size()) return;
    const PortDeclaration& d = ports[port];
    text << what << text::quote(d.name, '\'', text::max_shown_path);
    if (!d.type.empty() || !d.unit.empty()) {
        text << " (" << d.type;
        if (!d.unit.empty()) text << (d.type.empty() ? "" : ", ") << "unit " << text::quote(d.unit);
        text << ')';
    }
    if (!d.description.empty()) text << ": " << text::quote(d.description, '"', text::max_shown_path);
}

bool logged(const BlockSpec& block_def, std::size_t port) {
    return block_def.log_all || std::find(block_def.log_ports.begin(), block_def.log_ports.end(),
                                          static_cast<int>(port)) != block_def.log_ports.end();
}

// ", bit rate" or ", data 0 to 7": what the port is, where the table of
// port meanings names it.
void meaning(TextBuffer& text, const Port& port, int width) {
    if (!port.name.empty()) text << ", " << port_elements(port.name, static_cast<std::size_t>(width));
}

}  // namespace

void Simulation::describe(std::ostream& out) const {
    const State& s = *state_;
    TextBuffer text(out);
    text << s.model.file << ": " << s.nodes.size() << " blocks, " << s.model.steps << " steps\n";
    for (const Atom& a : s.model.atoms) text << "atom " << a.name << " = " << a.references << '\n';
    for (const Fault& f : s.model.faults) text << "fault " << describe_fault(f) << " (line " << f.line << ")\n";
    text << "sorted order:";
    for (std::size_t i = 0; i < s.order.size(); ++i) text << (i == 0 ? " " : ", ") << s.order[i]->block_def->name;
    text << '\n';
    // Each deliverable's file name is made once, not once for each of its blocks.
    std::vector<std::pair<const Deliverable*, std::string>> files;
    const auto file_of = [&](const Deliverable& d) -> const std::string& {
        for (const auto& [known, name] : files)
            if (known == &d) return name;
        return files.emplace_back(&d, d.file().string()).second;
    };
    for (std::size_t i = 0; i < s.order.size(); ++i) {
        const Node& n = *s.order[i];
        const BlockSpec& block_def = *n.block_def;
        text << i + 1 << ". " << block_def.name << " (" << block_def.type << ", line " << block_def.line << "): ";
        if (n.block) text << file_of(n.block->deliverable()) << '\n';
        else text << n.builtin->source() << '\n';
        const PortDeclarations ports = n.builtin != nullptr ? n.builtin->port_declarations() : PortDeclarations{};
        const bool deliverable = n.block.has_value();
        const std::vector<std::string> names = n.builtin ? n.builtin->output_names() : std::vector<std::string>{};
        // A port the block declares is named by its declaration; any other
        // by the table of meanings.
        for (std::size_t p = 0; p < n.input_widths.size(); ++p) {
            text << "   input " << p << ": width " << n.input_widths[p];
            if (ports.inputs.empty())
                meaning(text, port_meaning(block_def.type, deliverable, PortSide::input, static_cast<int>(p)),
                        n.input_widths[p]);
            text << (n.feedthrough(p) ? ", direct feedthrough, from " : ", from ") << block_def.inputs[p].text;
            declared(text, ports.inputs, p, ", variable ");
            text << '\n';
        }
        for (std::size_t p = 0; p < n.output_widths.size(); ++p) {
            text << "   output " << p << ": width " << n.output_widths[p];
            if (ports.outputs.empty())
                meaning(text, port_meaning(block_def.type, deliverable, PortSide::output, static_cast<int>(p), names),
                        n.output_widths[p]);
            text << (logged(block_def, p) ? ", logged" : "");
            declared(text, ports.outputs, p, ", variable ");
            text << '\n';
        }
        for (std::size_t v = 0; v < ports.unconnected.size(); ++v) {
            text << "   not connected: " << ports.unconnected[v].causality;
            declared(text, ports.unconnected, v, " ");
            text << '\n';
        }
        if (n.builtin != nullptr && n.builtin->has_update()) {
            text << "   co-simulation: its outputs of t_k here; its inputs of step k and a step to t_k + 0.02 s once "
                    "every block has written its outputs\n";
        } else if (n.block) {
            const Declarations& d = n.block->declarations();
            text << "   sample time " << *d.sample_time << " s, offset " << *d.offset_time << " s, options ";
            text.hex_word(*d.options) << " (";
            option_bits(text, *d.options);
            text << ")\n";
        } else {
            text << "   runs at every step\n";
        }
    }
    text.write();
}

}  // namespace tarn::sim
