// What tarnsim writes: the checks that keep every output off its inputs and
// off each other, the output files and the rule for removing a partial one,
// the scratch files of a run's report, and the files of a run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "tarn/buslog.h"
#include "tarn/system.h"
#include "tarn_sim/model.h"
#include "tarn_sim/report.h"

namespace tarnsim {

// The page `tarnsim report` writes: --out, or TRACE with .html for .csv.
std::filesystem::path page_file(const Command& c);

// A command writes over none of the inputs its command line names, nor one
// output over another: refused before anything is opened, as cp and sort -o
// refuse (UsageError). Files are compared as the system sees them.
void check_outputs_apart(const Command& c);
// Nor over a library the process has loaded (the adapter library, the C++
// runtime), which the system maps from its file: written over, it would
// crash the program (sim::Error).
void check_outputs_off_libraries(const Command& c);
// Nor over a file the model names (a replay's trace, a deliverable): a
// ModelError at the line that names it; then the libraries.
void check_outputs_apart(const Command& c, const tarn::sim::Simulation& simulation);

// An output file, closed once the run is over. A partial one may be
// removed again, but only when this run created it: a device, a pipe, a
// link or a file that was there before is never removed.
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();
    // Creates the file, or opens what is there (a device, a pipe, a file
    // written over); false, the error in error(), when it cannot.
    bool open(const std::string& file);
    // 0, or the error of closing it.
    int close();
    // Closes it if it is open, and removes it when this run created it and
    // its name still leads to it.
    void discard();
    tarn::os::Descriptor descriptor() const { return d_; }
    int error() const { return error_; }

private:
    tarn::os::Descriptor d_ = tarn::os::no_descriptor;
    std::string file_;
    std::optional<tarn::os::FileIdentity> own_;  // the file this run created, taken from its descriptor
    int error_ = 0;
};

// Writes the page through the seam; says why not and answers false when it
// cannot, removing the partial page if this run created it.
bool write_page(const std::filesystem::path& file, const tarn::sim::ReportData& data);

// What a run writes for its report where the command names no file: a
// directory of its own under the system's temporary directory, which only
// this user may enter. When this goes it removes the files it named and then
// the directory, never anything else put there.
class Scratch {
public:
    // Throws sim::Error when no directory can be made.
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    static constexpr const char* trace = "trace.csv";
    static constexpr const char* bus_log = "bus.log";
    std::filesystem::path file(const char* name) const { return dir_ / name; }

private:
    static constexpr const char* names[] = {trace, bus_log};
    std::filesystem::path dir_;
};

// The files of a run: its trace (--out, or standard output) and, for its
// report, a copy of a trace that goes to standard output; its bus log, the
// command's or, for its report, one of its own. Opened before the first step
// and closed whole however the run ends.
class RunFiles {
public:
    explicit RunFiles(const Command& c);
    // Opens them; false, with the reason said, when --out cannot be opened.
    // Throws sim::Error when the report's copy cannot be, TraceError when the
    // bus log cannot.
    bool open();

    tarn::os::Descriptor trace() const { return trace_; }
    tarn::os::Descriptor trace_copy() const { return copy_.descriptor(); }
    tarn::buslog::BusLogWriter* bus_log() { return bus_log_ ? &*bus_log_ : nullptr; }

    // Closes every file, each ending on a complete record. failures: what to
    // say, a line each; reader_gone: the reader of standard output went away
    // (EPIPE on the trace or the bus log there), which ends a run quietly.
    struct Closed {
        std::vector<std::string> failures;
        bool reader_gone = false;
    };
    Closed close(const tarn::sim::OutputError* trace_failure);

    // What the run's report reads back, and what it lists among its sources.
    tarn::sim::ReportInputs report_inputs() const;

private:
    const Command& c_;
    std::optional<Scratch> scratch_;
    OutFile file_;  // --out
    OutFile copy_;  // the report's copy of a trace on standard output
    tarn::os::Descriptor trace_ = tarn::os::standard_output;
    std::filesystem::path trace_file_;  // where the report reads the trace
    std::filesystem::path bus_log_file_;
    tarn::buslog::Format bus_log_format_ = tarn::buslog::Format::candump;
    std::uint64_t bus_log_base_ = 0;
    std::optional<tarn::buslog::BusLogWriter> bus_log_;
};

}  // namespace tarnsim
