// The step layout and the bounds checks around a call.
#include "step.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "faults.h"
#include "tarn/system.h"

namespace tarn::sim {

namespace {

// The bytes of a built-in block's table of buffers, and of its buffers.
std::size_t builtin_record_bytes(const Node& n) { return sizeof(std::span<double>) * n.output_widths.size(); }
// Each port takes its width plus its guards, the same stride place_builtin() walks, so the two
// must stay in step. Widths 3 and 1 with 2 guards give 5 + 3 = 8 doubles, 64 bytes.
std::size_t builtin_output_bytes(const Node& n, int guards) {
    std::size_t bytes = 0;
    for (int w : n.output_widths) bytes += sizeof(double) * static_cast<std::size_t>(w + guards);
    return bytes;
}

std::size_t record_bytes(const Node& n, int guards) {
    return n.block ? n.block->record_bytes(guards) : builtin_record_bytes(n);
}
std::size_t output_bytes(const Node& n, int guards) {
    return n.block ? n.block->output_bytes(guards) : builtin_output_bytes(n, guards);
}

// The bytes a block's step data takes.
std::size_t data_bytes(const Node& n, int guards) {
    // Without guards a deliverable's data is taken from the arena in one piece, so its Block gives
    // a single size; record_bytes() and output_bytes() serve the layout in pages, where the two
    // parts lie apart.
    if (n.block) return n.block->step_bytes(guards);
    return builtin_record_bytes(n) + builtin_output_bytes(n, guards);
}

// A built-in block's table at `table` and its buffers from `buffers` on,
// holding what they held before (zero the first time).
void place_builtin(Node& n, std::byte* table, std::byte* buffers, int guards) {
    const std::size_t ports = n.output_widths.size();
    auto* const spans = reinterpret_cast<std::span<double>*>(table);
    auto* buffer = reinterpret_cast<double*>(buffers);
    for (std::size_t p = 0; p < ports; ++p) {
        const auto width = static_cast<std::size_t>(n.output_widths[p]);
        std::fill_n(buffer, width, 0.0);
        // n.outputs still points at the buffers of the layout being replaced, so that layout must
        // be alive here. The first time it is empty and the zeros stand.
        if (!n.outputs.empty()) std::copy_n(n.outputs[p].data(), width, buffer);
        guard::fill(buffer + width, guards);
        ::new (spans + p) std::span<double>(buffer, width);
        buffer += width + static_cast<std::size_t>(guards);
    }
    // Set only once every port is copied: until then n.outputs is the way to the old values.
    n.outputs = {spans, ports};
}

// Block n's part of the steps, placed in the layout: the next step entry
// when it runs at every step, else a place among the fixed blocks, run at
// step 0 before the entry `step`. Answers the entry after n's.
Step* take_step(StepLayout& layout, Node& n, Step* step) {
    if (!n.every_step()) {
        n.step = nullptr;
        // The place is the number of step entries handed out so far: with A and C run at every
        // step and a fixed B sorted between them, B gets 1 and runs just before C's entry.
        layout.fixed.push_back({static_cast<std::size_t>(step - layout.steps.data()), &n});
        return step;
    }
    // A built-in block leaves `call` null, which is how run_block() knows to call its step()
    // instead.
    if (n.block) step->call = &n.block->outputs_call();
    step->node = &n;
    n.step = step;
    return step + 1;
}

// Every input to where its source now lies.
void connect_inputs(std::span<Node* const> order) {
    for (Node* n : order) {
        if (!n->block) continue;
        for (std::size_t p = 0; p < n->drivers.size(); ++p) {
            // Asked for only after every block is placed: a source may come later in the order
            // than the block that reads it, and would otherwise still answer with its old buffer.
            const auto values = n->input_source(p);
            for (std::size_t e = 0; e < values.size(); ++e)
                n->block->connect(static_cast<int>(p), static_cast<int>(e), &values[e]);
        }
    }
}

// Rounds up to a multiple of `page`: with 4096-byte pages, 5000 gives 8192, 4096 stays 4096 and 0
// stays 0.
std::size_t whole_pages(std::size_t bytes, std::size_t page) { return (bytes + page - 1) / page * page; }

// The room no access before the records and after the outputs: a write far
// past a block's outputs faults there rather than reach other memory. Only
// address space, no memory.
constexpr std::size_t far_room = std::size_t{16} << 20;

// An empty range is skipped, as when no block has outputs. The layout keeps its bounds as pointers
// to const, hence the cast; both ends must lie on page boundaries.
void protect(const std::byte* from, const std::byte* to, os::PageAccess access) {
    if (to > from) os::current().protect_pages(const_cast<std::byte*>(from), static_cast<std::size_t>(to - from), access);
}

// The layout with guards: the steps and ready calls in the arena, the rest
// in pages, each block's outputs in pages of their own (see StepLayout).
StepLayout lay_out_apart(std::span<Node* const> order, int guards) {
    const std::size_t page = os::current().page_size();
    std::size_t steps = 0;
    std::size_t calls = 0;
    std::size_t records = 0;
    std::size_t outputs = 0;
    for (const Node* n : order) {
        if (n->every_step()) ++steps;
        if (n->block) ++calls;
        records += record_bytes(*n, guards);
        // Rounded up block by block, so that no two blocks share an output page and one block's
        // outputs can be made writable alone. Records are rounded only as a whole, since they get
        // one protection together.
        outputs += whole_pages(output_bytes(*n, guards), page);
    }
    records = whole_pages(records, page);
    StepLayout layout{Arena(sizeof(Step) * steps + sizeof(OutputsCall) * calls), {}, order, guards};
    layout.pages = Pages(far_room + records + page + outputs + far_room);
    std::byte* record = layout.pages.data() + far_room;
    layout.records_end = record + records;
    std::byte* output = record + records + page;
    layout.outputs = output;
    // The whole area is filled before any block is placed, so the rest of a block's last page
    // holds the pattern too; BoundsCheck::wrote() looks for it up to outputs_end.
    guard::fill(reinterpret_cast<double*>(output), static_cast<int>(outputs / sizeof(double)));

    // Exactly as many entries as there are blocks with every_step() true, the same test
    // take_step() makes, so the walk below ends at the last entry.
    layout.steps = {layout.arena.make<Step>(steps), steps};
    Step* step = layout.steps.data();
    for (Node* n : order) {
        Apart& a = layout.apart.emplace_back(Apart{n, record, record + record_bytes(*n, guards), output,
                                                   output + whole_pages(output_bytes(*n, guards), page)});
        if (n->block) n->block->place({layout.arena.take(sizeof(OutputsCall)), a.record, a.outputs}, guards);
        else place_builtin(*n, a.record, a.outputs, guards);
        record = a.record_end;
        output = a.outputs_end;
        // After the block is placed, as the entry keeps the address of its ready call.
        step = take_step(layout, *n, step);
    }
    // Connecting writes signal pointers into the records, so it has to come before the records are
    // made read-only.
    connect_inputs(order);
    std::byte* const begin = layout.pages.data();
    std::byte* const end = begin + layout.pages.size();
    protect(begin, begin + far_room, os::PageAccess::none);
    protect(begin + far_room, layout.records_end, os::PageAccess::read);
    protect(layout.records_end, layout.outputs, os::PageAccess::none);
    // Closed for the start; before() opens one block's pages for the length of its call.
    protect(layout.outputs, end - far_room, os::PageAccess::read);
    protect(end - far_room, end, os::PageAccess::none);
    return layout;
}

}  // namespace

// ---- Pages -----------------------------------------------------------------

Pages::Pages(std::size_t bytes) : data_(static_cast<std::byte*>(os::current().map_pages(bytes))), size_(bytes) {
    // Thrown with data_ null, so nothing is left mapped.
    if (data_ == nullptr) throw Error("no room for the checked step data (" + std::to_string(bytes) + " bytes)");
}

// The mapping stays at its address, so pointers into it remain good; the source is left with null
// and unmaps nothing.
Pages::Pages(Pages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Gives back its own mapping before taking the other's. Without the self test, assigning an object
// to itself would unmap the pages it goes on holding.
Pages& Pages::operator=(Pages&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) os::current().unmap_pages(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Pages::~Pages() {
    if (data_ != nullptr) os::current().unmap_pages(data_, size_);
}

// Meaningful only for a layout with pages; callers test pages.data() first, since without them the
// size is 0 and far_room cannot be taken off.
const std::byte* StepLayout::outputs_end() const { return pages.data() + pages.size() - far_room; }

// Does nothing for a layout without guards. The records stay read-only.
void StepLayout::open() const {
    if (pages.data() != nullptr) protect(outputs, outputs_end(), os::PageAccess::read_write);
}

// ---- The layout --------------------------------------------------------------

StepLayout lay_out(std::span<Node* const> order, int guards) {
    if (guards > 0) return lay_out_apart(order, guards);
    std::size_t steps = 0;
    std::size_t bytes = 0;
    for (const Node* n : order) {
        // The sum must cover every take() below, so both use the same size functions.
        bytes += data_bytes(*n, guards);
        if (n->every_step()) ++steps;
    }
    bytes += sizeof(Step) * steps;

    StepLayout layout{Arena(bytes), {}, order, guards};
    layout.steps = {layout.arena.make<Step>(steps), steps};
    Step* step = layout.steps.data();
    for (Node* n : order) {
        if (n->block) {
            n->block->place(layout.arena.take(data_bytes(*n, guards)), guards);
        } else {
            std::byte* const table = layout.arena.take(builtin_record_bytes(*n));
            place_builtin(*n, table, layout.arena.take(builtin_output_bytes(*n, guards)), guards);
        }
        step = take_step(layout, *n, step);
    }
    connect_inputs(order);
    return layout;
}

// ---- The checks ----------------------------------------------------------------

BoundsCheck::BoundsCheck(const StepLayout& layout) : layout_(layout) {
    std::size_t widest = 0;
    std::size_t nodes = 0;
    for (const Node* n : layout.order) {
        std::size_t elements = 0;
        for (int w : n->input_widths) elements += static_cast<std::size_t>(w);
        widest = std::max(widest, elements);
        // The index is by file order while the loop runs in sorted order, so the table's size
        // comes from the largest index.
        nodes = std::max(nodes, n->index + 1);
    }
    input_values_.resize(widest);
    // A block without an entry in `apart` keeps null, which before() and after() test.
    apart_.assign(nodes, nullptr);
    for (const Apart& a : layout.apart) apart_[a.node->index] = &a;
    if (layout.pages.data() != nullptr)
        fault::guard_pages({layout.pages.data() + far_room, layout.records_end}, {layout.outputs, layout.outputs_end()});
}

BoundsCheck::~BoundsCheck() { fault::guard_pages({}, {}); }

// Opens the block's outputs, then saves its inputs as bits, so that a NaN equals itself and a
// change from 0.0 to -0.0 shows. A built-in block's inputs are not saved, as after() does not
// compare them.
void BoundsCheck::before(const Node& n) noexcept {
    if (const Apart* a = apart_[n.index]) protect(a->outputs, a->outputs_end, os::PageAccess::read_write);
    if (!n.block) return;
    std::size_t i = 0;
    for (std::size_t p = 0; p < n.input_widths.size(); ++p)
        for (const double* v : n.block->input(static_cast<int>(p)))
            input_values_[i++] = std::bit_cast<std::uint64_t>(*v);
}

void BoundsCheck::after(const Node& n, const char* method) {
    // Looked at before anything is put back: the write went through.
    const std::string where = n.block ? wrote(n) : std::string();
    // Closing the pages comes after wrote(), which reads the list of opened ones, and before the
    // throw, so that the protection is back even when an error leaves here.
    fault::close_opened();
    if (const Apart* a = apart_[n.index]) protect(a->outputs, a->outputs_end, os::PageAccess::read);
    if (!where.empty()) throw BoundsError(n.title() + ": " + method + " wrote " + where);
}

// The first finding is the one reported. Checks that can name a port come first; the address of a
// faulting write, which names only a block, is the last resort.
std::string BoundsCheck::wrote(const Node& n) const {
    const Block& b = *n.block;
    if (std::string where = b.overrun(); !where.empty()) return where;
    // Past an output's guards, as far as the block's pages go.
    if (const Apart* a = apart_[n.index]) {
        const auto* const end = reinterpret_cast<const double*>(a->outputs_end);
        // Each stretch runs from an output's last value to the next output, or to the end of the
        // block's pages. A lone output of width 3 at the start of a 4096-byte page leaves 512 - 3
        // = 509 elements to check.
        for (std::size_t p = 0; p < n.output_widths.size(); ++p) {
            const auto out = b.output(static_cast<int>(p));
            const double* const next = p + 1 < n.output_widths.size() ? b.output(static_cast<int>(p) + 1).data() : end;
            const double* const after = out.data() + out.size();
            if (!guard::intact(after, static_cast<int>(next - after)))
                return "past output port " + std::to_string(p) + " (width " + std::to_string(out.size()) + ")";
        }
    }
    // A block fed by its own output changes that input rightfully, so such an element is no
    // finding.
    const auto own = [&](const double* v) {
        for (std::size_t p = 0; p < n.output_widths.size(); ++p) {
            const auto out = b.output(static_cast<int>(p));
            if (v >= out.data() && v < out.data() + out.size()) return true;
        }
        return false;
    };
    // Runs on across the ports in the order before() saved them; the increment stands in the first
    // comparison, so it happens for every element looked at.
    std::size_t i = 0;
    for (std::size_t p = 0; p < n.input_widths.size(); ++p) {
        const auto port = [&] {
            return "input port " + std::to_string(p) + " (width " + std::to_string(n.input_widths[p]) + ")";
        };
        for (const double* v : b.input(static_cast<int>(p)))
            if (std::bit_cast<std::uint64_t>(*v) != input_values_[i++] && !own(v)) return "into " + port();
        // The guards looked at are those after the source's output buffer, which is what a write
        // past the end of this input would reach.
        const auto source = n.input_source(p);
        if (!guard::intact(source.data() + source.size(), layout_.guards)) return "past " + port();
    }
    const auto opened = fault::opened();
    return opened.empty() ? std::string() : named(opened.front().address);
}

// The ranges are half-open, so an address at one block's end belongs to the next. One in no
// block's range, such as the rest of the records' last page, is put down to the host.
std::string BoundsCheck::named(const void* address) const {
    const auto* const at = static_cast<const std::byte*>(address);
    for (const Apart& a : layout_.apart) {
        if (at >= a.record && at < a.record_end) return "into the record of " + a.node->title();
        if (at >= a.outputs && at < a.outputs_end) return "into the outputs of " + a.node->title();
    }
    return "into the host's records";
}

}  // namespace tarn::sim
