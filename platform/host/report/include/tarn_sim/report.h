// The report: one self-contained HTML page of a run, made from its CSV trace
// and bus log, that opens in any browser without a network. The page holds
// the data as JSON, uPlot (embedded at build time with its license) and a
// short script of its own (page/report.js).
//
//   tarn::sim::ReportInputs in;
//   in.trace = "run.csv";
//   in.bus_log = tarn::sim::ReportInputs::BusLog{"run.log", tarn::buslog::Format::candump,
//                                                tarn::buslog::default_base_us};
//   in.model_file = "model.toml";
//   tarn::sim::write_report(out, tarn::sim::gather_report(in));  // each file checked, or an error
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarn/buslog.h"
#include "tarn/system.h"
#include "tarn_sim/csv_trace.h"
#include "tarn_sim/model.h"
#include "tarn_sim/summary.h"

namespace tarn::sim {

// A bus log whose frames do not fit the run, or a page that cannot be
// written: one line, "file:line: message" ("file: message" when no line
// applies). A trace that cannot be read is a CsvTraceError.
class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the page knows of a block from its model; a trace alone names none.
struct BlockInfo {
    std::string type;
    bool deliverable = false;  // an adapter block: its output 0 is a status word
    std::size_t order = 0;     // in the model's file
    std::vector<std::string> output_names;  // as a built-in block names its outputs (tarn_sim/ports.h)
};
std::map<std::string, BlockInfo> block_infos(const Model& model);

// A frame of the bus log on the run's time.
struct BusFrame {
    std::uint64_t time_us = 0;  // since step 0
    std::string channel;        // "81" for ch81 (candump) or channel 1 (ASC); else the interface as written
    char direction = 0;         // 'T', 'R' or 0 when the log does not say
    CanMessage message{};
};

// The frames of a bus log read by tarn::buslog::read_trace. A candump log's
// times count from base_us (the run's --bus-log-base); an ASC trace's from
// its start. A frame before the base is a ReportError naming its line, and
// so is a first frame more than a step after last_step_us, the trace's last
// step, when given: either way the log counts from another base.
std::vector<BusFrame> bus_frames(const std::vector<buslog::TraceFrame>& frames, buslog::Format format,
                                 std::uint64_t base_us, const std::string& name,
                                 std::optional<std::uint64_t> last_step_us = std::nullopt);

// What an error frame says, in words, read by the kernel's error-frame
// layout (tarn/can_rules.h): each class it holds, with the data bytes that
// go with it, joined by "; ".
//   bus_off                      -> "bus off"
//   controller|counters, 00 08 .. 60 00 -> "controller: transmit warning; error counters: transmit 96, receive 0"
std::string error_frame_meaning(const CanMessage& frame);

// Everything the page shows.
struct ReportData {
    std::string title;                 // the model's or the trace's file name
    std::vector<std::string> sources;  // what it was made from, one phrase each
    CsvTable trace;
    std::map<std::string, BlockInfo> blocks;  // by name; empty when no model was given
    std::optional<std::vector<BusFrame>> frames;  // none without a bus log
    RunSummary summary;
    bool summary_from_run = false;  // counted by the run rather than from the files
    std::vector<Fault> faults;       // the model's, in its order
    std::vector<std::string> fault_notes;  // what the run says each fault did; none from files
};

// The summary the files hold: the status words of every adapter block whose
// output 0 the trace logs, and the frames each channel sent in the bus log;
// what they do not hold is said to be unknown.
RunSummary summary_from_files(const CsvTable& trace, const std::map<std::string, BlockInfo>& blocks,
                              const std::optional<std::vector<BusFrame>>& frames);

// What a page is made from, as `tarnsim run --report` and `tarnsim report`
// name it.
struct ReportInputs {
    // The command's own input, listed first among the sources: the model for
    // a run, the trace for tarnsim report. The others follow in the order
    // trace, bus log, model.
    bool model_first = false;
    // The model's file: the page's title (the trace's without one) and, unless
    // `model` holds it already loaded, where its blocks are read from.
    std::optional<std::string> model_file;
    const Model* model = nullptr;
    std::filesystem::path trace;
    bool trace_named = true;  // a file the user named, listed among the sources
    struct BusLog {
        std::filesystem::path file;
        buslog::Format format = buslog::Format::candump;
        std::uint64_t base_us = buslog::default_base_us;
        bool named = true;
        // The base is the user's word, not the run's own: a log whose first
        // frame lies past the trace's last step counts from another base.
        bool base_given = true;
    };
    std::optional<BusLog> bus_log;
    // The run's own count, when it ended whole; otherwise the summary is
    // counted from the files, and run_error, when the run failed, is said.
    const RunSummary* run_summary = nullptr;
    std::string run_error;
    // What the run's faults did (Simulation::notes()), for a page made by the run.
    std::vector<std::string> fault_notes;
};

// Reads the trace, the bus log and the model, in that order; throws
// CsvTraceError, TraceError, ReportError or ModelError for the first that
// cannot be read.
ReportData gather_report(const ReportInputs& inputs);

// Writes the page to a stream, or through the operating-system seam to a
// file. Throws ReportError, with the reason, when it cannot.
void write_report(std::ostream& out, const ReportData& data);
void write_report(os::Descriptor out, const ReportData& data);

// Whether this build holds the page (TARN_BUILD_REPORT); without it
// write_report throws.
bool reports_built();

}  // namespace tarn::sim
