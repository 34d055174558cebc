// One step of a model: every block in the sorted order, from data laid out
// before the run, then the update phase of the blocks that have one (FMU
// blocks). One step function serves every step of every run; two parameters
// choose its form. Step 0 runs every block, a built-in block whose outputs
// are fixed among them, and what such a block writes there holds for the
// run; later steps run only the blocks that change. Checks are nothing for a
// run as fast as it goes, and guards looked at around every call under
// bounds checking. Every call into a deliverable is named to the fault
// handler while it runs (tarn_sim/fault.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "arena.h"
#include "node.h"
#include "status_run.h"
#include "tarn_sim/fault.h"
#include "tarn_sim/runtime.h"
#include "tarn_sim/summary.h"

namespace tarn::sim {

// One block's part of a step: a deliverable's ready mdlOutputs call, or a
// built-in block (no call), its node, and the deliverable's status word with
// the tally it counts to (a word that never changes and no tally when the
// summary counts none).
struct Step {
    OutputsCall* call = nullptr;
    Node* node = nullptr;
    StatusRun status;
    StatusWordTally* tally = nullptr;
};

// Where a model's step data lies: one allocation (an Arena) holding, in the
// sorted order, the Step of each block that runs at every step, then every
// block's data: a deliverable's record, signal pointers and buffers (placed
// by its Block), a built-in block's buffers. With guards, each pointer array
// and buffer is followed by guard elements, and only the Steps and the ready
// calls stay in the arena: the rest lies in pages apart (below).
// A block with an update phase: once every block of a step has written its
// outputs, it takes its inputs of that step, each port's first element where
// its source lies, and goes on to the next step.
struct Update {
    BuiltinBlock* block = nullptr;
    const Node* node = nullptr;
    std::vector<const double*> inputs;  // by port
};

// A built-in block whose outputs are fixed runs at step 0 alone, before
// the step entry `before` (steps.size() when it comes after all of them).
struct FixedBlock {
    std::size_t before = 0;
    Node* node = nullptr;
};

// Pages of their own, through the system seam, given back as they go.
class Pages {
public:
    Pages() = default;
    explicit Pages(std::size_t bytes);  // throws Error when there is no room
    Pages(Pages&& other) noexcept;
    Pages& operator=(Pages&& other) noexcept;
    ~Pages();
    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// Under bounds checking, where a block's data lies apart from the arena:
// its record (a deliverable's record, tables and signal pointers, a built-in
// block's table of buffers) among every block's, and its output buffers in
// pages of their own, filled with the guard pattern after each buffer.
struct Apart {
    const Node* node = nullptr;
    std::byte* record = nullptr;
    std::byte* record_end = nullptr;
    std::byte* outputs = nullptr;  // page-aligned
    std::byte* outputs_end = nullptr;
};

struct StepLayout {
    Arena arena;
    std::span<Step> steps;            // at the front of the arena
    std::span<Node* const> order;     // every block, in the sorted order
    int guards = 0;                   // after each buffer
    std::vector<FixedBlock> fixed{};  // in the sorted order
    std::vector<Update> updates{};    // in the sorted order; none in most models, set as a run starts
    // With guards: the arena holds the steps and the ready calls only; the
    // rest lies in pages: 16 MiB no access, every block's record
    // (read-only), a page no access, each block's outputs (read-only but
    // during its own calls), 16 MiB no access.
    Pages pages{};
    std::vector<Apart> apart{};  // in the sorted order
    const std::byte* records_end = nullptr;  // the records' pages end
    const std::byte* outputs = nullptr;      // the outputs' pages begin
    const std::byte* outputs_end() const;
    // Every block's outputs writable again, for calls outside the checks.
    void open() const;
};

// Lays out the blocks in `order`, keeping their connections and output
// values, with `guards` guard elements after each buffer, and wires every
// input to where its source now lies: in one arena without guards, in pages
// apart with them. The layout it replaces must live until this returns.
StepLayout lay_out(std::span<Node* const> order, int guards);

// No checks: a run as fast as it goes.
struct NoCheck {
    void before(const Node&) noexcept {}
    void after(const Node&, const char*) const noexcept {}
};

// A block that wrote where it must not, found under bounds checking.
class BoundsError : public Error {
public:
    using Error::Error;
};

// Under bounds checking, around every call into a block, in a layout with
// guards. During the call only the block's own outputs may be written: every
// other block's and every record are read-only, so a write there faults and
// the fault handler lets it through for the look after the call (faults.h).
// Only the block runs between the look before the call and the one after, so
// whatever changed is its doing: a guard after one of its outputs or its
// signal pointers, a guard after the output an input reads, an input value
// itself (unless it is one of the block's own outputs, wired back to it),
// another block's outputs or a record. after() puts back what was written
// outside the block's outputs and throws BoundsError naming the block, the
// method and where it wrote (the port and its width).
class BoundsCheck {
public:
    // Room for the widest block's input values in the layout.
    explicit BoundsCheck(const StepLayout& layout);
    ~BoundsCheck();
    BoundsCheck(const BoundsCheck&) = delete;
    BoundsCheck& operator=(const BoundsCheck&) = delete;
    void before(const Node& n) noexcept;
    void after(const Node& n, const char* method);

private:
    std::string wrote(const Node& n) const;  // where the call wrote, or empty
    std::string named(const void* address) const;  // where a write outside the block's outputs went
    const StepLayout& layout_;
    std::vector<const Apart*> apart_;          // by file order
    std::vector<std::uint64_t> input_values_;  // a block's inputs before a call
};

// Which blocks a step runs: at step 0 every block, later those that run at
// every step (Node::every_step).
enum class Pass { first, later };

// One block's part of step k: step entry `s`.
template <class Check>
[[gnu::always_inline]] inline void run_block(std::int64_t k, Step& s, Check& check) {
    if (s.call == nullptr) {
        check.before(*s.node);
        s.node->builtin->step(k, s.node->outputs);
        check.after(*s.node, "step");
        return;
    }
    check.before(*s.node);
    fault::calling(s.call);
    (*s.call)();
    fault::calling(nullptr);
    if (s.call->raised) s.node->block->outputs_failed();
    check.after(*s.node, "mdlOutputs");
    s.status.count(k, s.tally);
}

// What a step walks, taken from a StepLayout once a run starts, so that a
// run's loop holds it where a block's call cannot change it (read from the
// layout, it is read again after every call into a deliverable). What it
// saves: bench/, "model/loopback" (the steady cost of a step).
struct StepView {
    std::span<Step> steps;
    std::span<const FixedBlock> fixed;
    std::span<const Update> updates;

    explicit StepView(const StepLayout& layout)
        : steps(layout.steps), fixed(layout.fixed), updates(layout.updates) {}
};

// The update phase of step k: every block that has one, in the sorted order.
[[gnu::always_inline]] inline void run_updates(std::int64_t k, std::span<const Update> updates, const Node*& failed) {
    for (const Update& u : updates) {
        try {
            u.block->update(k, u.inputs);
        } catch (...) {
            failed = u.node;
            throw;
        }
    }
}

// The blocks of step k in the sorted order, with `check` around each
// deliverable's call, then the update phase. A block's error is thrown as it
// was raised, once `failed` names the block. Both passes walk the step
// entries; the first runs the fixed blocks at their places besides.
template <Pass pass, class Check>
[[gnu::always_inline]] inline void run_step(std::int64_t k, const StepView& view, Check& check, const Node*& failed) {
    Step* const first = view.steps.data();
    Step* const end = first + view.steps.size();
    Step* s = first;
    fault::stepping(k);
    if constexpr (pass == Pass::first) {
        const Node* at = nullptr;
        try {
            auto fixed = view.fixed.begin();
            for (;; ++s) {
                for (; fixed != view.fixed.end() && fixed->before == static_cast<std::size_t>(s - first); ++fixed) {
                    at = fixed->node;
                    check.before(*fixed->node);
                    fixed->node->builtin->step(k, fixed->node->outputs);
                    check.after(*fixed->node, "step");
                }
                if (s == end) break;
                at = s->node;
                run_block(k, *s, check);
            }
        } catch (...) {
            failed = at;
            throw;
        }
    } else {
        try {
            for (; s != end; ++s) run_block(k, *s, check);
        } catch (...) {
            failed = s->node;
            throw;
        }
    }
    run_updates(k, view.updates, failed);
}

}  // namespace tarn::sim
