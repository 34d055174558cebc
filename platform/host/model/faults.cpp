// The handler of a block's fault, and the pages a write opens under bounds
// checking. Everything the handler reaches is set before the steps and
// read here without allocating, locking or formatting through the library.
#include "faults.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "tarn/step_time.h"
#include "tarn_sim/fault.h"
#include "tarn_sim/model.h"

namespace tarn::sim {

namespace fault {

namespace {

std::atomic<const NamedCall*> run_calls{nullptr};
std::atomic<std::size_t> run_call_count{0};
// Not atomic itself: the handler reads it only when has_trace is set, and RunScene fills it before
// setting that flag.
CsvTrace::Pending run_trace{os::no_descriptor, nullptr, nullptr};
std::atomic<bool> has_trace{false};

std::atomic<bool> guarded{false};
Range guarded_records;
Range guarded_outputs;
std::size_t page = 0;

// What each opened page held before the write that opened it.
constexpr std::size_t max_page = std::size_t{1} << 16;
// Entry i and saved[i] describe the same opening; only the first opened_count of them count.
Opened opened_pages[max_opened];
std::atomic<std::size_t> opened_count{0};
alignas(64) std::byte saved[max_opened][max_page];

// A line made in place.
class Line {
public:
    // Text beyond the buffer's 4096 bytes is dropped, so a long block name shortens the line
    // rather than overrunning it.
    void add(const char* s) {
        while (*s != '\0' && size_ < sizeof text_) text_[size_++] = *s++;
    }
    void add(std::int64_t v) {
        char digits[24];
        std::size_t n = 0;
        // Negated as unsigned, because the lowest int64 has no positive counterpart. The digits
        // come out lowest first, so -20 is held as "02", then written as "-" and "20" from the
        // back.
        std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        do digits[n++] = static_cast<char>('0' + u % 10);
        while ((u /= 10) != 0);
        if (v < 0) add("-");
        while (n > 0 && size_ < sizeof text_) text_[size_++] = digits[--n];
    }
    void add_time(std::int64_t k) {
        char time[32];
        time[format_step_time(k, time)] = '\0';
        add(time);
    }
    const char* data() const { return text_; }
    std::size_t size() const { return size_; }

private:
    char text_[4096];
    std::size_t size_ = 0;
};

// The signal's name and what it means, for the line.
const char* signal_text(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV, invalid memory access";
#if defined(SIGBUS)
        case SIGBUS: return "SIGBUS, bus error";
#endif
        case SIGFPE: return "SIGFPE, arithmetic fault";
        case SIGILL: return "SIGILL, illegal instruction";
        default: return "a fault";
    }
}

// A write may take only part of the bytes, so it goes on from where the last one stopped. An
// interrupted write is tried again; any other error gives up with false.
bool write_all_now(os::Descriptor d, const char* data, std::size_t size) {
    os::System& system = os::current();
    while (size > 0) {
        const os::Result r = system.write(d, data, size);
        if (!r) {
            if (r.error == EINTR) continue;
            return false;
        }
        data += r.value;
        size -= static_cast<std::size_t>(r.value);
    }
    return true;
}

// Under bounds checking, a write into a guarded page during a call: the
// page saved and made writable. False when the address is not guarded or no
// room is left.
bool open_page(const void* address) {
    // A page larger than a slot of saved could not be kept, so it is not opened.
    if (!guarded.load(std::memory_order_relaxed) || page == 0 || page > max_page) return false;
    if (!guarded_records.holds(address) && !guarded_outputs.holds(address)) return false;
    const std::size_t n = opened_count.load(std::memory_order_relaxed);
    if (n == max_opened) return false;
    // Rounds the address down to its page's start: with pages of 0x1000 bytes, 0x12345 gives
    // 0x12000.
    auto* const first =
        reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
    // Copied before the page becomes writable, so the slot holds the bytes from before the write.
    // If the protection cannot be changed, the count stays as it was and the slot is used again.
    std::memcpy(saved[n], first, page);
    if (!os::current().protect_pages(first, page, os::PageAccess::read_write)) return false;
    opened_pages[n] = {first, address};
    opened_count.store(n + 1, std::memory_order_relaxed);
    return true;
}

}  // namespace

// Keeps pointers and copies nothing: the calls, and the trace's buffer and count, must outlive
// this object. The list's pointer is stored last, after its count, since the handler takes a null
// pointer as no list.
RunScene::RunScene(std::span<const NamedCall> calls, CsvTrace::Pending trace) {
    run_trace = trace;
    has_trace.store(trace.out != os::no_descriptor, std::memory_order_relaxed);
    run_call_count.store(calls.size(), std::memory_order_relaxed);
    run_calls.store(calls.data(), std::memory_order_relaxed);
}

RunScene::~RunScene() {
    run_call_count.store(0, std::memory_order_relaxed);
    run_calls.store(nullptr, std::memory_order_relaxed);
    has_trace.store(false, std::memory_order_relaxed);
    scene.step.store(-1, std::memory_order_relaxed);
}

// Only records the ranges for the handler; it changes no page's protection. Guarding is off while
// they are replaced, so a fault in between does not meet a half-set pair. Two ranges with a null
// begin leave it off.
void guard_pages(Range records, Range outputs) {
    guarded.store(false, std::memory_order_relaxed);
    page = os::current().page_size();
    guarded_records = records;
    guarded_outputs = outputs;
    guarded.store(records.begin != nullptr || outputs.begin != nullptr, std::memory_order_relaxed);
}

// A view of the static table, not a copy: close_opened sets the count to 0 and later openings
// overwrite the entries, so read it before then.
std::span<const Opened> opened() { return {opened_pages, opened_count.load(std::memory_order_relaxed)}; }

void close_opened() {
    const std::size_t n = opened_count.load(std::memory_order_relaxed);
    for (std::size_t i = n; i-- > 0;) {  // the last first: a page opened twice gets its first copy
        // The bytes go back while the page is still writable; made read-only first, this copy
        // would itself fault. Whatever the call wrote to the page is undone.
        std::memcpy(opened_pages[i].page, saved[i], page);
        os::current().protect_pages(opened_pages[i].page, page, os::PageAccess::read);
    }
    opened_count.store(0, std::memory_order_relaxed);
}

// Decides in order: a fault outside a block's call is left to the default course, a write to a
// guarded page opens it and is retried, and anything else ends the run with a line on standard
// error. A first chance goes no further than the retry.
os::FaultAnswer on_fault(const os::Fault& fault) {
    const OutputsCall* const call = scene.outputs.load(std::memory_order_relaxed);
    const char* block = scene.block.load(std::memory_order_relaxed);
    const char* method = scene.method.load(std::memory_order_relaxed);
    if (call == nullptr && block == nullptr) return {};  // not a block's: the default course
    if (fault.address != nullptr && open_page(fault.address)) return {os::FaultAnswer::Then::retry, 0};
    if (fault.first_chance) return {};

    if (call != nullptr) {
        method = "mdlOutputs";
        block = "a block";
        const NamedCall* const calls = run_calls.load(std::memory_order_relaxed);
        const std::size_t count = calls != nullptr ? run_call_count.load(std::memory_order_relaxed) : 0;
        // The block is found by the address of its call; if none in the list matches, the line
        // says "a block".
        for (std::size_t i = 0; i < count; ++i)
            if (calls[i].call == call) block = calls[i].block;
    }
    bool written = false;
    // Sends out the rows still waiting in the trace's buffer, which would otherwise be lost with
    // the process. The count is read through its pointer, so it is the one at the moment of the
    // fault.
    if (has_trace.load(std::memory_order_relaxed))
        written = write_all_now(run_trace.out, run_trace.buffer, *run_trace.used);

    Line line;
    line.add(block);
    line.add(": ");
    line.add(method != nullptr ? method : "a method");
    line.add(" crashed (");
    line.add(signal_text(fault.signal));
    line.add(")");
    // The step and its time are given only for an outputs call; a fault in another method is
    // reported without them.
    if (call != nullptr) {
        const std::int64_t k = scene.step.load(std::memory_order_relaxed);
        line.add(" at step ");
        line.add(k);
        line.add(" (t = ");
        line.add_time(k);
        line.add(" s)");
    }
    if (written) line.add("; the trace so far is written");
    line.add("\n");
    write_all_now(os::standard_error, line.data(), line.size());
    // The shell's convention for a process ended by a signal: SIGSEGV, 11 on Linux, gives 139.
    return {os::FaultAnswer::Then::end, 128 + fault.signal};
}

}  // namespace fault

void catch_block_faults() { os::current().catch_faults(fault::on_fault); }

}  // namespace tarn::sim
