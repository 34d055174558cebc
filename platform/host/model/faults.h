// What the handler of a block's fault reads beyond the call in progress
// (tarn_sim/fault.h), and what it does under bounds checking.
//
// A block that faults during a call ends the run there: the trace's
// complete rows not yet written go out, one line names the block, the
// method and the step, and the program ends with 128 + the signal. All of
// it in the signal handler, so only writes through the system seam and
// reads of what is set here before the steps.
//
// Under bounds checking the host's records and every block's outputs but
// those of the block being called are read-only during a call. A write
// there faults; the handler saves the page, makes it writable and lets the
// write go on, so the check after the call finds what changed, names it and
// puts the page back as it was (close_opened) before the run ends.
#pragma once

#include <cstddef>
#include <span>

#include "tarn/system.h"
#include "tarn_sim/csv_trace.h"
#include "tarn_sim/runtime.h"

namespace tarn::sim::fault {

// A run's mdlOutputs call and its block as a fault's line names it.
struct NamedCall {
    const OutputsCall* call;
    const char* block;
};

// For the steps of a run, until it goes: the run's calls and its trace.
class RunScene {
public:
    RunScene(std::span<const NamedCall> calls, CsvTrace::Pending trace);
    ~RunScene();
    RunScene(const RunScene&) = delete;
    RunScene& operator=(const RunScene&) = delete;
};

// Under bounds checking, until guard_pages({}, {}): the read-only pages a
// write may open, [begin, end) of each range.
struct Range {
    const std::byte* begin = nullptr;
    const std::byte* end = nullptr;
    bool holds(const void* p) const { return p >= begin && p < end; }
};
void guard_pages(Range records, Range outputs);

// The pages writes opened since the last close_opened, and the address
// of the first write into each; at most max_opened a call.
inline constexpr std::size_t max_opened = 8;
struct Opened {
    std::byte* page;
    const void* address;
};
std::span<const Opened> opened();
// Each opened page back as it was before the write, and read-only again.
void close_opened();

// The handler given to os::System::catch_faults.
os::FaultAnswer on_fault(const os::Fault& fault);

}  // namespace tarn::sim::fault
