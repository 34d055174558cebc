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

// The page `tarnsim report` writes: --out ("-" for standard output), or
// TRACE with .html for .csv.
std::string page_file(const Command& c);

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
    // What a second Ctrl-C does to the file while it is open: leaves it (a
    // trace, whose rows so far are the run's), or removes it, as discard()
    // would, until keep() says it is whole.
    enum class AtAbruptEnd { stays, removed };
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();
    // Creates the file, or opens what is there (a device, a pipe, a file
    // written over); false, the error in error(), when it cannot.
    bool open(const std::string& file, AtAbruptEnd at_abrupt_end = AtAbruptEnd::stays);
    // 0, or the error of closing it.
    int close();
    // The file is whole: an abrupt end leaves it.
    void keep();
    // Closes it if it is open, and removes it when this run created it and
    // its name still leads to it.
    void discard();
    tarn::os::Descriptor descriptor() const { return d_; }
    const std::string& file() const { return file_; }
    int error() const { return error_; }
    // Whether this run created it, a regular file, which discard() removes.
    bool created() const { return own_.has_value(); }
    // Whether it is a regular file, which can be read back; a device or a
    // pipe cannot.
    bool regular() const { return regular_; }

private:
    tarn::os::Descriptor d_ = tarn::os::no_descriptor;
    std::string file_;
    std::optional<tarn::os::FileIdentity> own_;  // the file this run created, taken from its descriptor
    bool regular_ = false;
    bool removed_at_abrupt_end_ = false;
    int error_ = 0;
};

// How making a page ended.
enum class PageEnd { written, failed, reader_gone, stopped };

// Gathers the page's data from its inputs and writes it to file, "-" for
// standard output, saying why not when it cannot; a partial page is
// removed if this run created it, and so it is by a second Ctrl-C. When
// `stoppable` (no stop had been asked for before), a stop asked for while
// the page is made ends it: no page is written when the stop comes before
// the page is opened, and one this run created is removed; a page written
// over a file, a device or a pipe is finished, since a part of it would be
// neither the old page nor the new. A reader of standard output that goes
// away ends it quietly (reader_gone).
PageEnd make_page(const std::string& file, const tarn::sim::ReportInputs& inputs, bool stoppable);

// What a run writes for its report where the command names no file it can
// read back: a directory of its own under the system's temporary directory,
// which only this user may enter. When this goes it removes the files it
// made and then the directory, never anything else put there; so does a
// second Ctrl-C, which ends tarnsim at once.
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
    // Creates the file of that name in the directory; throws sim::Error when
    // it cannot.
    void open(const char* name, OutFile& out);

private:
    std::filesystem::path dir_;
    struct Made {
        std::filesystem::path file;
        tarn::os::FileIdentity own;
    };
    std::vector<Made> made_;
};

// The files of a run: its trace (--out, or standard output) and, for its
// report, a copy of a trace that goes where it cannot be read back
// (standard output, a device, a pipe); its bus log, the command's or, for
// its report, one of its own. Opened before the first step and closed whole
// however the run ends.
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
    Scratch& scratch();

    const Command& c_;
    std::optional<Scratch> scratch_;
    OutFile file_;  // --out
    OutFile copy_;  // the report's copy of a trace it cannot read back
    OutFile own_bus_log_;  // the report's bus log, when the command names none
    tarn::os::Descriptor trace_ = tarn::os::standard_output;
    std::filesystem::path trace_file_;  // where the report reads the trace
    std::filesystem::path bus_log_file_;
    tarn::buslog::Format bus_log_format_ = tarn::buslog::Format::candump;
    std::uint64_t bus_log_base_ = 0;
    std::optional<tarn::buslog::BusLogWriter> bus_log_;
};

}  // namespace tarnsim
