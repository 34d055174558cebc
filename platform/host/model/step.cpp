// The step layout and the bounds checks around a call.
#include "step.h"

#include <algorithm>
#include <bit>

namespace tarn::sim {

namespace {

// The bytes a block's step data takes.
std::size_t data_bytes(const Node& n, int guards) {
    if (n.block) return n.block->step_bytes(guards);
    std::size_t bytes = sizeof(std::span<double>) * n.output_widths.size();
    for (int w : n.output_widths) bytes += sizeof(double) * static_cast<std::size_t>(w + guards);
    return bytes;
}

// A built-in block's buffers, from `arena` on, holding what they held before
// (zero the first time).
void place_builtin(Node& n, Arena& arena, int guards) {
    const std::size_t ports = n.output_widths.size();
    auto* const spans = arena.make<std::span<double>>(ports);
    for (std::size_t p = 0; p < ports; ++p) {
        const auto width = static_cast<std::size_t>(n.output_widths[p]);
        double* const buffer = arena.make<double>(width + static_cast<std::size_t>(guards));
        if (!n.outputs.empty()) std::copy_n(n.outputs[p].data(), width, buffer);
        guard::fill(buffer + width, guards);
        spans[p] = {buffer, width};
    }
    n.outputs = {spans, ports};
}

}  // namespace

StepLayout lay_out(std::span<Node* const> order, int guards) {
    std::size_t steps = 0;
    std::size_t bytes = 0;
    for (const Node* n : order) {
        bytes += data_bytes(*n, guards);
        if (n->every_step()) ++steps;
    }
    bytes += sizeof(Step) * steps;

    StepLayout layout{Arena(bytes), {}, order, guards};
    layout.steps = {layout.arena.make<Step>(steps), steps};
    Step* step = layout.steps.data();
    for (Node* n : order) {
        if (n->block) n->block->place(layout.arena.take(data_bytes(*n, guards)), guards);
        else place_builtin(*n, layout.arena, guards);
        if (!n->every_step()) {
            n->step = nullptr;
            layout.fixed.push_back({static_cast<std::size_t>(step - layout.steps.data()), n});
            continue;
        }
        if (n->block) step->call = &n->block->outputs_call();
        step->node = n;
        n->step = step++;
    }
    // Every input to where its source now lies.
    for (Node* n : order) {
        if (!n->block) continue;
        for (std::size_t p = 0; p < n->drivers.size(); ++p) {
            const auto values = n->input_source(p);
            for (std::size_t e = 0; e < values.size(); ++e)
                n->block->connect(static_cast<int>(p), static_cast<int>(e), &values[e]);
        }
    }
    return layout;
}

BoundsCheck::BoundsCheck(std::span<Node* const> order, int guards) : guards_(guards) {
    std::size_t widest = 0;
    for (const Node* n : order) {
        std::size_t elements = 0;
        for (int w : n->input_widths) elements += static_cast<std::size_t>(w);
        widest = std::max(widest, elements);
    }
    input_values_.resize(widest);
}

void BoundsCheck::before(const Node& n) noexcept {
    if (!n.block) return;
    std::size_t i = 0;
    for (std::size_t p = 0; p < n.input_widths.size(); ++p)
        for (const double* v : n.block->input(static_cast<int>(p)))
            input_values_[i++] = std::bit_cast<std::uint64_t>(*v);
}

void BoundsCheck::after(const Node& n, const char* method) const {
    if (!n.block) return;
    const Block& b = *n.block;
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
    std::size_t i = 0;
    for (std::size_t p = 0; p < n.input_widths.size(); ++p) {
        const auto port = [&] {
            return "input port " + std::to_string(p) + " (width " + std::to_string(n.input_widths[p]) + ")";
        };
        for (const double* v : b.input(static_cast<int>(p)))
            if (std::bit_cast<std::uint64_t>(*v) != input_values_[i++] && !own(v)) wrote("into " + port());
        const auto source = n.input_source(p);
        if (!guard::intact(source.data() + source.size(), guards_)) wrote("past " + port());
    }
}

}  // namespace tarn::sim
