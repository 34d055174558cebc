// tarnsim run.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

#include "messages.h"
#include "outputs.h"
#include "progress.h"
#include "tarn/can.h"
#include "tarn/step_time.h"
#include "tarn/system.h"
#include "tarn_sim/ports.h"
#include "verbs.h"

namespace tarnsim {

namespace {

namespace os = tarn::os;
namespace sim = tarn::sim;

// Under --realtime the bus log is handed to the file at every step, so that
// tail -f or a second tool follows the run as it goes.
struct FlushEachStep : sim::StepObserver {
    tarn::buslog::BusLogWriter* log = nullptr;
    void after_step(std::int64_t) override { log->flush(); }
};

// The summary on standard error, unless standard error is the trace's own
// file (as after > run.csv 2>&1): it never goes into a trace.
void print_summary(const sim::RunSummary& summary, os::Descriptor trace) {
    os::System& system = os::current();
    if (!system.is_terminal(os::standard_error)) {
        const auto err = system.identity(os::standard_error);
        if (err && err == system.identity(trace)) return;
    }
    std::ostringstream text;
    sim::write_summary(text, summary);
    say_as_is(text.str());
}

// Whether an adapter block opens its channel: it takes a bit rate, as
// the table of port meanings has it (tarn_open).
bool opens_channel(const std::string& type) {
    return sim::port_meaning(type, true, sim::PortSide::input, 1).meaning == sim::PortMeaning::bit_rate;
}

// A run over an adapter library that is not the stand-in (a real bus, whose
// frames it cannot count) in which a block that opens a channel never had
// it open: the status words say why, so the summary is printed unasked.
bool channels_never_opened(const sim::RunSummary& summary) {
    if (summary.channels_note.empty()) return false;  // the stand-in's bus
    for (const sim::BlockSummary& b : summary.blocks) {
        if (!opens_channel(b.type) || !b.note.empty()) continue;
        const bool opened = std::any_of(b.words.begin(), b.words.end(), [](const sim::StatusWordSteps& w) {
            return w.steps > 0 && (w.word == CAN_OK || w.word == CAN_ALREADY_INITIALISED);
        });
        if (!opened) return true;
    }
    return false;
}

// How a run ended: whole, or cut short by a block's error (failure) or by
// its trace (trace_failure).
struct Ending {
    sim::RunResult result;
    std::exception_ptr failure;
    std::string failure_text;
    std::optional<sim::OutputError> trace_failure;
    bool failed() const { return failure || trace_failure; }
};

// After the steps: the files closed, the summary, what the files' writers
// have to say, the report, and what is said of the run's end; the exit
// status.
int finish_run(const Command& c, const sim::Simulation& simulation, RunFiles& files, Ending& end) {
    os::System& system = os::current();
    if (end.failure && !c.report) std::rethrow_exception(end.failure);
    const RunFiles::Closed closed = files.close(end.trace_failure ? &*end.trace_failure : nullptr);
    const bool whole = !end.failed() && closed.failures.empty() && !closed.reader_gone;
    if (whole && (c.summary || system.is_terminal(os::standard_error) || channels_never_opened(end.result.summary)))
        print_summary(end.result.summary, files.trace());
    // The trace's and the bus log's own failures, whatever the page does.
    for (const auto& f : closed.failures) say(f);
    const int signal_in_steps = end.result.stopped || end.trace_failure ? system.stop_flag().load() : 0;

    std::optional<PageEnd> page;
    if (c.report) {
        sim::ReportInputs in = files.report_inputs();
        in.model = &simulation.model();
        in.fault_notes = simulation.notes();
        if (!end.failed()) in.run_summary = &end.result.summary;
        else in.run_error = end.failure ? end.failure_text : std::string(end.trace_failure->what());
        // A stop asked for during the steps has its page; one asked for
        // while the page is made ends it.
        page = make_page(*c.report, in, system.stop_flag().load() == 0);
    }
    if (end.failure) std::rethrow_exception(end.failure);
    // A reader of standard output that went away ends the run quietly, as
    // it ends a pipeline's other programs.
    if ((closed.reader_gone && closed.failures.empty()) || page == PageEnd::reader_gone) return reader_gone_status;
    if (signal_in_steps != 0) {
        char time[32];
        time[tarn::format_step_time(std::max<std::int64_t>(end.result.steps_run - 1, 0), time)] = '\0';
        say("tarnsim: interrupted after " + std::to_string(end.result.steps_run) + " steps (t = " + time + " s)" +
            (closed.failures.empty() ? "; the trace so far is written" : ""));
        return 128 + signal_in_steps;
    }
    if (page == PageEnd::stopped) return 128 + system.stop_flag().load();
    if (page == PageEnd::failed) return error_status();
    return closed.failures.empty() ? 0 : 1;
}

}  // namespace

int run_model(const Command& c) {
    os::System& system = os::current();
    const std::filesystem::path block_dir = block_directory(c);
    if (block_dir.empty()) return 1;
    // A block that faults ends the run with a line saying so, from its
    // first call on.
    sim::catch_block_faults();
    sim::Simulation simulation(sim::load_model(c.model), block_dir);
    check_outputs_apart(c, simulation);
    // From here on a signal ends the run after its step, and an output that
    // waits to be opened (a FIFO no one reads) gives way to it.
    system.catch_stop_signals();

    RunFiles files(c);
    if (!files.open()) return error_status();

    sim::RunOptions options;
    if (c.steps) options.steps = *c.steps;
    if (c.stop_time) options.steps = sim::steps_for_stop_time(*c.stop_time);
    options.trace = files.trace();
    options.trace_copy = files.trace_copy();
    options.realtime = c.realtime;
    options.check_bounds = c.check_bounds;
    options.stop = &system.stop_flag();
    options.bus_log = files.bus_log();
    Warnings warnings(simulation);
    options.observers.push_back(&warnings);
    // Not over a trace that goes to the same terminal.
    std::optional<sim::Progress> progress;
    if (system.is_terminal(os::standard_error) &&
        !(files.trace() == os::standard_output && system.is_terminal(os::standard_output))) {
        progress.emplace(options.steps >= 0 ? std::min(options.steps, sim::max_steps) : simulation.model().steps);
        options.observers.push_back(&*progress);
    }
    FlushEachStep follow;
    if (c.realtime && options.bus_log != nullptr) {
        follow.log = options.bus_log;
        options.observers.push_back(&follow);
    }

    // A block's error ends the run; its report is still written from what
    // the run wrote, then the error is said. However the run ends, every file
    // ends on a complete record: the bus log and the trace's files are closed
    // whole before anything more is said.
    Ending end;
    try {
        end.result = simulation.run(options);
    } catch (const sim::OutputError& e) {
        end.trace_failure = e;
        end.result.steps_run = e.steps_run();
    } catch (const sim::ModelError& e) {
        end.failure = std::current_exception();
        end.failure_text = e.what();
    } catch (...) {
        if (progress) progress->finish();
        warnings.finish();
        throw;
    }
    if (progress) progress->finish();
    warnings.finish();
    return finish_run(c, simulation, files, end);
}

}  // namespace tarnsim
