// The report: one self-contained HTML page of a run, made from its CSV trace
// and bus log, that opens in any browser without a network. The page holds
// the data as JSON, uPlot (embedded at build time with its license) and a
// short script of its own (page/report.js).
//
//   tarn::sim::ReportData data;
//   data.trace = tarn::sim::read_csv_trace(std::filesystem::path("run.csv"));   // checked, or ReportError
//   data.frames = tarn::sim::bus_frames(tarn::buslog::read_trace("run.log"), tarn::buslog::Format::candump,
//                                       tarn::buslog::default_base_us, "run.log");
//   data.blocks = tarn::sim::block_infos(tarn::sim::load_model("model.toml"));
//   data.summary = tarn::sim::summary_from_files(data.trace, data.blocks, data.frames);
//   tarn::sim::write_report(out, data);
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
#include "tarn_sim/summary.h"

namespace tarn::sim {

struct Model;

// A trace or bus log that cannot be read: one line, "file:line: message"
// ("file: message" when no line applies).
class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A CSV trace as tarnsim writes it: the header "time,<column>,...", then one
// row per step of numbers (nan, inf and -inf too), times increasing.
struct CsvTable {
    std::vector<std::string> columns;         // after time
    std::vector<double> time;                 // seconds, one per row
    std::vector<std::vector<double>> values;  // per column, one per row
    // Said when the reader left something out: a last line cut short, as a
    // run killed in the middle of a write leaves it.
    std::vector<std::string> notes;
};

// The largest trace a page is made of.
inline constexpr std::size_t max_trace_bytes = std::size_t{1} << 30;

// Throws ReportError for anything else.
//   "time,a:0\n0,1\n0.02,2\n" -> columns {"a:0"}, time {0, 0.02}, values {{1, 2}}
//   "t,a:0\n"                 -> "x.csv:1: the header must start with time, not 't'"
//   "time,a:0\n0,x\n"         -> "x.csv:2: column 'a:0': 'x' is not a number"
CsvTable read_csv_trace(std::istream& in, const std::string& name);
CsvTable read_csv_trace(const std::filesystem::path& file);

// What the page knows of a block from its model; a trace alone names none.
struct BlockInfo {
    std::string type;
    bool deliverable = false;  // an adapter block: its output 0 is a status word
    std::size_t order = 0;     // in the model's file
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

// Everything the page shows.
struct ReportData {
    std::string title;                 // the model's or the trace's file name
    std::vector<std::string> sources;  // what it was made from, one phrase each
    CsvTable trace;
    std::map<std::string, BlockInfo> blocks;  // by name; empty when no model was given
    std::optional<std::vector<BusFrame>> frames;  // none without a bus log
    RunSummary summary;
    bool summary_from_run = false;  // counted by the run rather than from the files
};

// The summary the files hold: the status words of every adapter block whose
// output 0 the trace logs, and the frames each channel sent in the bus log;
// what they do not hold is said to be unknown.
RunSummary summary_from_files(const CsvTable& trace, const std::map<std::string, BlockInfo>& blocks,
                              const std::optional<std::vector<BusFrame>>& frames);

// Writes the page to a stream, or through the operating-system seam to a
// file. Throws ReportError, with the reason, when it cannot.
void write_report(std::ostream& out, const ReportData& data);
void write_report(os::Descriptor out, const ReportData& data);

// Whether this build holds the page (TARN_BUILD_REPORT); without it
// write_report throws.
bool reports_built();

}  // namespace tarn::sim
