// tarnsim: the stand-in simulation host's command line, over tarn_model.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "progress.h"
#include "tarn/buslog.h"
#include "tarn/can.h"
#include "tarn/quote.h"
#include "tarn/system.h"
#include "tarn_sim/model.h"
#include "tarn_sim/report.h"

namespace {

namespace fs = std::filesystem;
namespace os = tarn::os;
namespace sim = tarn::sim;

constexpr char usage[] =
    "usage: tarnsim run MODEL [--out FILE] [--steps N | --stop-time T] [--realtime] [--blocks DIR]\n"
    "                         [--bus-log FILE|- [--bus-log-base wall|SECONDS]] [--report FILE] [--summary]\n"
    "                         [--check-bounds]\n"
    "       tarnsim check MODEL [--blocks DIR]\n"
    "       tarnsim report TRACE [--bus-log FILE [--bus-log-base SECONDS]] [--model MODEL] [--out FILE]\n"
    "       tarnsim status WORD\n"
    "       tarnsim --version\n"
    "\n"
    "  run            load the model's blocks, run its steps and write the CSV trace\n"
    "                 (to standard output unless --out names a file)\n"
    "  check          load, check, wire and sort the model without running a step, and\n"
    "                 print the sorted order and each block's declarations\n"
    "  report         write an HTML page of a CSV trace and its bus log, to open in a\n"
    "                 browser (to TRACE with .html for .csv unless --out names a file)\n"
    "  status         name each bit of a status word, given in decimal (as a trace\n"
    "                 shows it, negative too) or in hex (0x...)\n"
    "\n"
    "  --out FILE     write the trace (run) or the page (report) to FILE\n"
    "  --steps N      run N steps, whatever the model says\n"
    "  --stop-time T  run the steps at k * 0.02 s <= T seconds, whatever the model says\n"
    "  --realtime     pace step k to k * 0.02 s of wall-clock time\n"
    "  --blocks DIR   load deliverables from DIR (default: the directory of tarnsim)\n"
    "  --bus-log FILE write every frame on the stand-in's bus to FILE: a candump log\n"
    "                 (.log) or a Vector ASC trace (.asc), on simulated time; - writes\n"
    "                 the candump log to standard output (the trace then needs --out);\n"
    "                 under --realtime the log is flushed at every step\n"
    "  --bus-log-base wall|SECONDS\n"
    "                 the log's time of step 0: the wall clock at the start of the run,\n"
    "                 or SECONDS since 1970 (default 1000000000, the same for every run)\n"
    "  --report FILE  run: write the HTML page of the run to FILE at its end, also\n"
    "                 when it is interrupted (as tarnsim report does from files)\n"
    "  --summary      run: print the run's summary on standard error at its end (each\n"
    "                 adapter block's status words, each channel's frames); without\n"
    "                 it, only when standard error is a terminal\n"
    "  --check-bounds guard every buffer the host hands a block and check it after\n"
    "                 every call: a block that writes past a port, or into an input,\n"
    "                 stops the run at that step, naming the block, method and port\n"
    "  --model MODEL  report: the model that wrote the trace, so that the page names\n"
    "                 its adapter blocks' status words\n"
    "\n"
    "Exit status: 0 done; 1 an error in the model, in loading it or in the run;\n"
    "2 a usage error; 128 + the signal's number when interrupted, the trace so far\n"
    "written; 141 when the reader of standard output went away.\n";

// Every message is one line on standard error, whatever the names in it:
// control characters become '?'.
void say(std::string message) {
    message = tarn::text::one_line(std::move(message));
    message += '\n';
    std::fputs(message.c_str(), stderr);
}

// What a message shows of a value or a file name given on the command line:
// a prefix; say() makes its control characters '?'.
std::string shown(std::string_view value) { return tarn::text::shorten(value); }
std::string shown_path(std::string_view file) { return tarn::text::shorten(file, tarn::text::max_shown_path); }

// The exit status when the reader of standard output went away: as a shell
// shows a program that SIGPIPE ended (128 + 13).
constexpr int reader_gone_status = 141;

// Whether standard output was closed when tarnsim started (the null device
// stands in for it since).
bool standard_output_closed = false;

// False, with the reason said, when what would go to standard output cannot.
bool can_write_to_standard_output(const char* what) {
    if (!standard_output_closed) return true;
    say(std::string("tarnsim: cannot write ") + what + " to standard output: it is closed");
    return false;
}

// The simulation's warnings, each said once: those known as a run starts
// before its first step, so that a long run (--realtime on a real bus) says
// at once what it goes without, the others when it ends, then the notes of
// what its faults did.
class Warnings : public sim::StepObserver {
public:
    explicit Warnings(const sim::Simulation& simulation) : simulation_(simulation) {}
    void before_step(std::int64_t k) override {
        if (k == 0) say_new();
    }
    void finish() {
        say_new();
        for (const auto& n : simulation_.notes()) say(n);
    }

private:
    void say_new() {
        const auto& warnings = simulation_.warnings();
        for (; said_ < warnings.size(); ++said_) say("warning: " + warnings[said_]);
    }
    const sim::Simulation& simulation_;
    std::size_t said_ = 0;
};

// The exit status of an error: 1, or 128 + the signal when a stop had been
// asked for, as when the signal cut short the wait to open an output.
int error_status() {
    const int signal = os::current().stop_flag().load();
    return signal != 0 ? 128 + signal : 1;
}

struct UsageError {
    std::string message;
};

enum Verb : unsigned { run_verb = 1, check_verb = 2, report_verb = 4 };

// Each option, whether it takes a value, and the commands that take it.
struct OptionSpec {
    std::string_view name;
    bool takes_value;
    unsigned verbs;
};
constexpr OptionSpec option_specs[] = {
    {"--out", true, run_verb | report_verb},
    {"--steps", true, run_verb},
    {"--stop-time", true, run_verb},
    {"--realtime", false, run_verb},
    {"--blocks", true, run_verb | check_verb},
    {"--bus-log", true, run_verb | report_verb},
    {"--bus-log-base", true, run_verb | report_verb},
    {"--model", true, report_verb},
    {"--report", true, run_verb},
    {"--summary", false, run_verb},
    {"--check-bounds", false, run_verb},
};

std::string verb_names(unsigned verbs) {
    std::string names;
    for (const auto& [verb, name] : {std::pair{run_verb, "run"}, {check_verb, "check"}, {report_verb, "report"}})
        if ((verbs & verb) != 0) names += (names.empty() ? "" : " and ") + std::string(name);
    return names;
}

struct Command {
    Verb verb = run_verb;
    std::string model;  // run and check
    std::string trace;  // report
    std::optional<std::string> report_model;  // report --model
    std::optional<std::string> report;        // run --report
    bool summary = false;
    std::optional<std::string> out;
    std::optional<std::int64_t> steps;
    std::optional<double> stop_time;
    bool realtime = false;
    bool check_bounds = false;
    std::optional<std::string> blocks;
    std::optional<std::string> bus_log;
    std::optional<std::string> bus_log_base;  // as given
    bool bus_log_wall_clock = false;
    std::uint64_t bus_log_base_us = tarn::buslog::default_base_us;
};

std::int64_t parse_steps(std::string_view text) {
    std::int64_t n = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > sim::max_steps)
        throw UsageError{"--steps takes a whole number from 0 to " + std::to_string(sim::max_steps) + ", not '" +
                         shown(text) + "'"};
    return n;
}

double parse_stop_time(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double t = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || sim::steps_for_stop_time(t) < 0)
        throw UsageError{"--stop-time takes a number of seconds from 0 to " + sim::max_stop_time_text() + ", not '" +
                         shown(text) + "'"};
    return t;
}

// --bus-log names its format by its extension; --bus-log-base is "wall" or
// seconds since 1970, never 0: log2asc takes every frame whose seconds are 0
// for the first frame of a new log.
void parse_bus_log(Command& c) {
    if (c.bus_log_base && !c.bus_log) throw UsageError{"--bus-log-base needs --bus-log"};
    if (!c.bus_log) return;
    if (*c.bus_log == "-" && c.verb == run_verb) {
        if (!c.out) throw UsageError{"--bus-log - and the trace would both go to standard output: give --out FILE"};
        if (c.report) throw UsageError{"--report reads the bus log back from its file: give --bus-log FILE, not -"};
    } else try {
        tarn::buslog::format_of(*c.bus_log);
    } catch (const tarn::buslog::TraceError&) {
        throw UsageError{"--bus-log names a candump log (.log) or an ASC trace (.asc), not '" +
                         shown_path(*c.bus_log) + "'"};
    }
    if (!c.bus_log_base) return;
    if (*c.bus_log_base == "wall") {
        if (c.verb == report_verb)
            throw UsageError{"--bus-log-base of a report takes the SECONDS the run's log counts from, not wall"};
        c.bus_log_wall_clock = true;
        return;
    }
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(c.bus_log_base->c_str(), &end);
    if (c.bus_log_base->empty() || end != c.bus_log_base->c_str() + c.bus_log_base->size() || errno != 0 ||
        !(seconds >= 1.0 && seconds <= 1e11))
        throw UsageError{"--bus-log-base takes wall or a number of seconds from 1 to 1e11, not '" +
                         shown(*c.bus_log_base) + "'"};
    c.bus_log_base_us = static_cast<std::uint64_t>(std::llround(seconds * 1e6));
}

Command parse_command(int argc, char** argv) {
    if (argc < 2) throw UsageError{"no command given"};
    Command c;
    const std::string_view verb = argv[1];
    if (verb == "run") c.verb = run_verb;
    else if (verb == "check") c.verb = check_verb;
    else if (verb == "report") c.verb = report_verb;
    else throw UsageError{"unknown command '" + shown(verb) + "'"};
    std::string& input = c.verb == report_verb ? c.trace : c.model;
    const char* input_name = c.verb == report_verb ? "trace" : "model";

    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        if (arg.rfind("--", 0) == 0) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
            }
        } else {
            if (!input.empty())
                throw UsageError{"more than one " + std::string(input_name) + " given ('" + shown_path(input) + "', '" +
                                 shown_path(arg) + "')"};
            input = arg;
            continue;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& o : option_specs)
            if (o.name == arg) spec = &o;
        if (spec == nullptr) throw UsageError{"unknown option '" + shown(arg) + "'"};
        if (spec->takes_value && !value) {
            if (i + 1 == argc) throw UsageError{arg + " needs a value"};
            value = argv[++i];
        }
        if (!spec->takes_value && value) throw UsageError{shown(arg) + " takes no value"};
        if ((spec->verbs & c.verb) == 0)
            throw UsageError{arg + " is an option of " + verb_names(spec->verbs) + ", not of " + std::string(verb)};
        const auto once = [&](bool given) {
            if (given) throw UsageError{arg + " given twice"};
        };
        if (arg == "--out") once(c.out.has_value()), c.out = *value;
        else if (arg == "--steps") once(c.steps.has_value()), c.steps = parse_steps(*value);
        else if (arg == "--stop-time") once(c.stop_time.has_value()), c.stop_time = parse_stop_time(*value);
        else if (arg == "--blocks") once(c.blocks.has_value()), c.blocks = *value;
        else if (arg == "--realtime") once(c.realtime), c.realtime = true;
        else if (arg == "--check-bounds") once(c.check_bounds), c.check_bounds = true;
        else if (arg == "--bus-log") once(c.bus_log.has_value()), c.bus_log = *value;
        else if (arg == "--bus-log-base") once(c.bus_log_base.has_value()), c.bus_log_base = *value;
        else if (arg == "--model") once(c.report_model.has_value()), c.report_model = *value;
        else if (arg == "--report") once(c.report.has_value()), c.report = *value;
        else if (arg == "--summary") once(c.summary), c.summary = true;
    }
    if (input.empty()) throw UsageError{"no " + std::string(input_name) + " given"};
    if (c.report_model && c.report_model->empty()) throw UsageError{"--model needs a file name"};
    if (c.report && c.report->empty()) throw UsageError{"--report needs a file name"};
    if (c.steps && c.stop_time) throw UsageError{"give --steps or --stop-time, not both"};
    if (c.out && c.out->empty()) throw UsageError{"--out needs a file name"};
    if (c.blocks && c.blocks->empty()) throw UsageError{"--blocks needs a directory"};
    parse_bus_log(c);
    return c;
}

// A status word as a trace shows it (decimal, negative for words with bit 31
// set, since the blocks output them as signed 32-bit numbers) or in hex.
std::optional<CanStatus> parse_status_word(std::string_view text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const bool negative = !hex && !text.empty() && text[0] == '-';
    if (hex) text.remove_prefix(2);
    else if (negative) text.remove_prefix(1);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, hex ? 16 : 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > 0x80000000u) return std::nullopt;
        return static_cast<CanStatus>((0x100000000u - magnitude) & 0xFFFFFFFFu);
    }
    if (magnitude > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<CanStatus>(magnitude);
}

// tarnsim status: the word, then each of its bits with its name and meaning,
// from the one table of them.
int describe_status(std::string_view text) {
    const auto word = parse_status_word(text);
    if (!word) {
        say("tarnsim: status takes a status word, a whole number from -2147483648 to 4294967295 or hex from 0x0 "
            "to 0xFFFFFFFF, not '" + shown(text) + "' (see tarnsim --help)");
        return 2;
    }
    std::printf("0x%08X = %u", static_cast<unsigned>(*word), static_cast<unsigned>(*word));
    if (*word & 0x80000000u)
        std::printf(" = %lld as a signed word", static_cast<long long>(*word) - 0x100000000ll);
    std::printf("\n");
    int width = 0;  // of the longest name, so the meanings line up
    for (const auto& w : tarn::can_status_words) width = std::max(width, static_cast<int>(w.name.size()));
    if (*word == CAN_OK) std::printf("  0x00000000  %-*s  done, no bit set\n", width, "CAN_OK");
    for (unsigned bit = 0; bit < 32; ++bit) {
        const CanStatus mask = CanStatus{1} << bit;
        if ((*word & mask) == 0) continue;
        const auto* known = std::find_if(std::begin(tarn::can_status_words), std::end(tarn::can_status_words),
                                         [&](const tarn::CanStatusWord& w) { return w.bit == mask; });
        if (known != std::end(tarn::can_status_words))
            std::printf("  0x%08X  %-*s  %s\n", static_cast<unsigned>(mask), width, std::string(known->name).c_str(),
                        std::string(known->meaning).c_str());
        else
            std::printf("  0x%08X  bit %u: no status word of tarn's\n", static_cast<unsigned>(mask), bit);
    }
    std::fflush(stdout);
    if (std::ferror(stdout) == 0) return 0;
    say("tarnsim: cannot write to standard output");
    return 1;
}

// The block directory the command names, or tarnsim's own; empty, with the
// reason said, when it is unusable.
fs::path block_directory(const Command& c) {
    fs::path dir = c.blocks ? fs::path(*c.blocks) : os::current().executable_directory();
    if (dir.empty()) {
        say("tarnsim: cannot find the directory of tarnsim; give --blocks DIR");
        return {};
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        say("tarnsim: block directory '" + shown_path(dir.string()) + "' is not a directory");
        return {};
    }
    return dir;
}

// tarnsim check: everything but the steps, and the description printed.
int check_model(const Command& c) {
    const fs::path block_dir = block_directory(c);
    if (block_dir.empty()) return 1;
    sim::Simulation simulation(sim::load_model(c.model), block_dir);
    simulation.describe(std::cout);
    simulation.terminate();
    Warnings(simulation).finish();
    std::cout.flush();
    if (std::cout) return 0;
    say("tarnsim: cannot write the description to standard output");
    return 1;
}

// Under --realtime the bus log is handed to the file at every step, so that
// tail -f or a second tool follows the run as it goes.
struct FlushEachStep : sim::StepObserver {
    tarn::buslog::BusLogWriter* log = nullptr;
    void after_step(std::int64_t) override { log->flush(); }
};

// The page `tarnsim report` writes: --out, or TRACE with .html for .csv.
fs::path page_file(const Command& c) {
    return c.out ? fs::path(*c.out) : fs::path(c.trace).replace_extension(".html");
}

// A file a command names, and what names it: an option, or what it is to
// the command.
struct NamedFile {
    std::string by;  // "--out", "the model file", ...
    std::string file;
};

// The files a command writes: run's trace, bus log and page; report's page.
std::vector<NamedFile> output_files(const Command& c) {
    std::vector<NamedFile> outputs;
    if (c.verb == report_verb) {
        outputs.push_back({c.out ? "--out" : "the page", page_file(c).string()});
        return outputs;
    }
    if (c.out) outputs.push_back({"--out", *c.out});
    if (c.bus_log && *c.bus_log != "-") outputs.push_back({"--bus-log", *c.bus_log});
    if (c.report) outputs.push_back({"--report", *c.report});
    return outputs;
}

// The files a command reads that its command line names.
std::vector<NamedFile> command_line_inputs(const Command& c) {
    if (c.verb != report_verb) return {{"the model file", c.model}};
    std::vector<NamedFile> inputs{{"the trace", c.trace}};
    if (c.bus_log) inputs.push_back({"the bus log", *c.bus_log});
    if (c.report_model) inputs.push_back({"the model file", *c.report_model});
    return inputs;
}

// A command writes over none of its inputs, nor one output over another:
// refused before anything is opened, as cp and sort -o refuse. The inputs
// here are the command line's; the files a model names (a replay's trace, a
// deliverable) are the model's to say, once it is loaded.
void check_outputs_apart(const Command& c) {
    const auto outputs = output_files(c);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (os::same_file(outputs[i].file, outputs[j].file))
                throw UsageError{outputs[i].by + " and " + outputs[j].by + " name the same file '" +
                                 shown_path(outputs[i].file) + "'"};
    const char* reader = c.verb == report_verb ? "the report" : "the run";
    for (const auto& output : outputs)
        for (const auto& input : command_line_inputs(c))
            if (os::same_file(output.file, input.file))
                throw UsageError{output.by + " names " + input.by + " '" + shown_path(output.file) + "', which " +
                                 reader + " reads"};
}

// Nor over a library the process has loaded (the adapter library, the C++
// runtime), which the system maps from its file: written over, it would
// crash the program.
void check_outputs_off_libraries(const Command& c) {
    const auto libraries = os::current().loaded_library_files();
    for (const auto& output : output_files(c))
        for (const auto& library : libraries)
            if (os::same_file(output.file, library))
                throw sim::Error(output.by + " names '" + shown_path(output.file) +
                                 "', a library this program has loaded: it would write over it");
}

void check_outputs_apart(const Command& c, const sim::Simulation& simulation) {
    for (const auto& output : output_files(c))
        for (const auto& input : simulation.input_files())
            if (input.line != 0 && os::same_file(output.file, input.file))
                throw sim::ModelError(simulation.model().file, input.line,
                                      input.reader + " reads '" + shown_path(input.file.string()) + "', which " +
                                          output.by + " names: the run would write over it");
    check_outputs_off_libraries(c);
}

// An output file, closed once the run is over. A partial one may be
// removed again, but only when this run created it: a device, a pipe, a
// link or a file that was there before is never removed.
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile() {
        if (d_ != os::no_descriptor) os::current().close(d_);
    }
    bool open(const std::string& file) {
        os::System& system = os::current();
        os::Result opened = system.create_for_writing(file);
        const bool created = static_cast<bool>(opened);
        if (!opened && opened.error == EEXIST) opened = system.open_for_writing(file);
        error_ = opened.error;
        if (opened) {
            d_ = static_cast<os::Descriptor>(opened.value);
            file_ = file;
            if (created) own_ = system.identity(d_);
        }
        return static_cast<bool>(opened);
    }
    // 0, or the error of closing it.
    int close() {
        const int error = os::current().close(d_);
        d_ = os::no_descriptor;
        return error;
    }
    // Closes it if it is open, and removes it when this run created it and
    // its name still leads to it.
    void discard() {
        if (d_ != os::no_descriptor) close();
        if (own_) os::current().remove_output(file_, *own_);
        own_.reset();
    }
    os::Descriptor descriptor() const { return d_; }
    int error() const { return error_; }

private:
    os::Descriptor d_ = os::no_descriptor;
    std::string file_;
    std::optional<os::FileIdentity> own_;  // the file this run created, taken from its descriptor
    int error_ = 0;
};

// Writes the page through the seam; says why not and answers false when it
// cannot, removing the partial page if this run created it.
bool write_page(const fs::path& file, const sim::ReportData& data) {
    OutFile page;
    if (!page.open(file.string())) {
        say("tarnsim: cannot write '" + shown_path(file.string()) + "': " + os::error_text(page.error()));
        return false;
    }
    std::string why;
    try {
        sim::write_report(page.descriptor(), data);
        if (const int error = page.close(); error == 0) return true;
        else why = os::error_text(error);
    } catch (const sim::ReportError& e) {
        why = e.what();
    }
    page.discard();
    say("tarnsim: cannot write '" + shown_path(file.string()) + "': " + why);
    return false;
}

// What a run writes for its report where the command names no file: a
// directory of its own under the system's temporary directory, which only
// this user may enter. When this goes it removes the files it named and then
// the directory, never anything else put there.
class Scratch {
public:
    Scratch() {
        std::random_device random;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        for (int tries = 0; !ec && tries < 100 && dir_.empty(); ++tries) {
            char name[32];
            std::snprintf(name, sizeof name, "tarnsim-%08x", static_cast<unsigned>(random()));
            if (fs::create_directory(base / name, ec)) dir_ = base / name;
        }
        if (dir_.empty()) throw sim::Error("cannot make a directory for the report's files in the temporary directory '" +
                                           shown_path(base.string()) + "'" + (ec ? ": " + ec.message() : ""));
        fs::permissions(dir_, fs::perms::owner_all, ec);
    }
    ~Scratch() {
        std::error_code ec;
        for (const char* name : names) fs::remove(dir_ / name, ec);
        fs::remove(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    static constexpr const char* trace = "trace.csv";
    static constexpr const char* bus_log = "bus.log";
    fs::path file(const char* name) const { return dir_ / name; }

private:
    static constexpr const char* names[] = {trace, bus_log};
    fs::path dir_;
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
    std::fputs(text.str().c_str(), stderr);
}

// tarnsim run: the steps, the trace and the bus log; the summary and the
// report at the end.
int run_model(const Command& c) {
    os::System& system = os::current();
    const fs::path block_dir = block_directory(c);
    if (block_dir.empty()) return 1;
    sim::Simulation simulation(sim::load_model(c.model), block_dir);
    check_outputs_apart(c, simulation);
    // From here on a signal ends the run after its step, and an output that
    // waits to be opened (a FIFO no one reads) gives way to it.
    system.catch_stop_signals();

    std::optional<Scratch> scratch;
    if (c.report && (!c.out || !c.bus_log)) scratch.emplace();

    OutFile file;
    os::Descriptor trace = os::standard_output;
    if (c.out) {
        if (!file.open(*c.out)) {
            say("tarnsim: cannot write '" + shown_path(*c.out) + "': " + os::error_text(file.error()));
            return error_status();
        }
        trace = file.descriptor();
    } else {
        system.set_binary(os::standard_output);
    }
    // The report reads the trace back: from its file, or from a copy.
    const fs::path trace_file = c.out ? fs::path(*c.out) : scratch ? scratch->file(Scratch::trace) : fs::path();
    OutFile copy;
    if (c.report && !c.out && !copy.open(trace_file.string()))
        throw sim::Error("cannot write '" + shown_path(trace_file.string()) + "': " + os::error_text(copy.error()));

    sim::RunOptions options;
    if (c.steps) options.steps = *c.steps;
    if (c.stop_time) options.steps = sim::steps_for_stop_time(*c.stop_time);
    options.trace = trace;
    options.trace_copy = copy.descriptor();
    options.realtime = c.realtime;
    options.check_bounds = c.check_bounds;
    Warnings warnings(simulation);
    options.observers.push_back(&warnings);
    // Not over a trace that goes to the same terminal.
    std::optional<sim::Progress> progress;
    if (system.is_terminal(os::standard_error) &&
        !(trace == os::standard_output && system.is_terminal(os::standard_output))) {
        progress.emplace(options.steps >= 0 ? std::min(options.steps, sim::max_steps) : simulation.model().steps);
        options.observers.push_back(&*progress);
    }
    options.stop = &system.stop_flag();

    // The report reads the bus log back too: the command's, or one of its own.
    const bool bus_log_to_stdout = c.bus_log && *c.bus_log == "-";
    const fs::path bus_log_file = c.bus_log ? fs::path(*c.bus_log) : c.report ? scratch->file(Scratch::bus_log) : fs::path();
    const auto bus_log_format =
        bus_log_file.empty() || bus_log_to_stdout ? tarn::buslog::Format::candump : tarn::buslog::format_of(bus_log_file);
    const std::uint64_t bus_log_base = c.bus_log_wall_clock ? tarn::buslog::wall_clock_us() : c.bus_log_base_us;
    std::optional<tarn::buslog::BusLogWriter> bus_log;
    FlushEachStep follow;
    if (!bus_log_file.empty()) {
        if (bus_log_to_stdout) {
            system.set_binary(os::standard_output);
            bus_log.emplace(os::standard_output, "the bus log on standard output", tarn::buslog::Format::candump,
                            bus_log_base);
        } else {
            bus_log.emplace(bus_log_file, bus_log_format, bus_log_base);
        }
        options.bus_log = &*bus_log;
        if (c.realtime) {
            follow.log = &*bus_log;
            options.observers.push_back(&follow);
        }
    }

    // A block's error ends the run; its report is still written from what
    // the run wrote, then the error is said. However the run ends, every file
    // ends on a complete record: the bus log and the trace's files are closed
    // whole before anything more is said.
    sim::RunResult result;
    std::exception_ptr failure;
    std::string failure_text;
    std::optional<sim::OutputError> trace_failure;
    try {
        result = simulation.run(options);
    } catch (const sim::OutputError& e) {
        trace_failure = e;
        result.steps_run = e.steps_run();
    } catch (const sim::ModelError& e) {
        failure = std::current_exception();
        failure_text = e.what();
    } catch (...) {
        if (progress) progress->finish();
        warnings.finish();
        throw;
    }
    if (progress) progress->finish();
    warnings.finish();
    if (failure && !c.report) std::rethrow_exception(failure);
    std::vector<std::string> failures;
    bool reader_gone = trace_failure && trace_failure->error() == EPIPE && trace == os::standard_output;
    if (trace_failure && !reader_gone) failures.push_back(std::string("tarnsim: ") + trace_failure->what());
    if (bus_log) {
        try {
            bus_log->close();
        } catch (const tarn::buslog::TraceError& e) {
            if (bus_log->error() == EPIPE && bus_log_to_stdout) reader_gone = true;
            else failures.push_back(std::string("tarnsim: ") + e.what());
        }
    }
    if (file.descriptor() != os::no_descriptor) {
        if (const int error = file.close(); error != 0)
            failures.push_back("tarnsim: cannot write '" + shown_path(*c.out) + "': " + os::error_text(error));
    }
    if (copy.descriptor() != os::no_descriptor) {
        if (const int error = copy.close(); error != 0)
            failures.push_back("tarnsim: cannot write '" + shown_path(trace_file.string()) + "': " +
                               os::error_text(error));
    }
    const bool whole = !failure && !trace_failure && failures.empty() && !reader_gone;
    if (whole && (c.summary || system.is_terminal(os::standard_error))) print_summary(result.summary, trace);

    if (c.report) {
        sim::ReportData data;
        data.title = c.model;
        data.sources.push_back("model " + c.model);
        if (c.out) data.sources.push_back("trace " + *c.out);
        if (c.bus_log) data.sources.push_back("bus log " + *c.bus_log);
        data.trace = sim::read_csv_trace(trace_file);
        data.frames = sim::bus_frames(tarn::buslog::read_trace(bus_log_file), bus_log_format, bus_log_base,
                                      bus_log_file.string());
        data.blocks = sim::block_infos(simulation.model());
        if (failure || trace_failure) {
            data.summary = sim::summary_from_files(data.trace, data.blocks, data.frames);
            data.trace.notes.push_back("The run ended with an error: " +
                                       (failure ? failure_text : std::string(trace_failure->what())));
        } else {
            data.summary = result.summary;
            data.summary_from_run = true;
        }
        if (!write_page(*c.report, data) && !failure) return error_status();
    }
    if (failure) std::rethrow_exception(failure);
    // A reader of standard output that went away ends the run quietly, as
    // it ends a pipeline's other programs.
    if (reader_gone && failures.empty()) return reader_gone_status;
    for (const auto& f : failures) say(f);
    if (const int signal = system.stop_flag().load(); signal != 0 && (result.stopped || trace_failure)) {
        char time[32];
        time[sim::format_step_time(std::max<std::int64_t>(result.steps_run - 1, 0), time)] = '\0';
        std::fprintf(stderr, "tarnsim: interrupted after %lld steps (t = %s s)%s\n",
                     static_cast<long long>(result.steps_run), time,
                     failures.empty() ? "; the trace so far is written" : "");
        return 128 + signal;
    }
    return failures.empty() ? 0 : 1;
}

// tarnsim report: the page of a trace, its bus log and its model, from files.
int report_trace(const Command& c) {
    const fs::path out = page_file(c);
    check_outputs_off_libraries(c);
    os::current().ignore_write_signals();
    sim::ReportData data;
    data.title = c.report_model ? *c.report_model : c.trace;
    data.trace = sim::read_csv_trace(fs::path(c.trace));
    data.sources.push_back("trace " + c.trace);
    if (c.bus_log) {
        const auto format = tarn::buslog::format_of(*c.bus_log);
        // The trace's last step: a log whose frames all come later counts
        // from another base than the one given.
        std::optional<std::uint64_t> last_step_us;
        if (!data.trace.time.empty() && data.trace.time.back() >= 0)
            last_step_us = static_cast<std::uint64_t>(std::llround(data.trace.time.back() * 1e6));
        data.frames = sim::bus_frames(tarn::buslog::read_trace(*c.bus_log), format, c.bus_log_base_us, *c.bus_log,
                                      last_step_us);
        data.sources.push_back("bus log " + *c.bus_log);
    }
    if (c.report_model) {
        data.blocks = sim::block_infos(sim::load_model(*c.report_model));
        data.sources.push_back("model " + *c.report_model);
    }
    data.summary = sim::summary_from_files(data.trace, data.blocks, data.frames);
    return write_page(out, data) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors 0 to 2 are open before anything else is: a file opened
    // while one of them is closed would take its number, and with it what
    // was meant for that stream.
    const unsigned closed = os::current().open_closed_standard_descriptors();
    standard_output_closed = (closed & (1u << os::standard_output)) != 0;

    const std::string_view first = argc >= 2 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h" || first == "help")) {
        if (!can_write_to_standard_output("the usage")) return 1;
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && (first == "--version" || first == "-V")) {
        if (!can_write_to_standard_output("the version")) return 1;
        std::fputs("tarnsim " TARN_VERSION "\n", stdout);
        return 0;
    }
    if (first == "status") {
        if (argc != 3) {
            say("tarnsim: status takes one status word (see tarnsim --help)");
            return 2;
        }
        if (!can_write_to_standard_output("the status word")) return 1;
        return describe_status(argv[2]);
    }
    Command command;
    try {
        command = parse_command(argc, argv);
    } catch (const UsageError& e) {
        say("tarnsim: " + e.message + " (see tarnsim --help)");
        return 2;
    }
    if (command.verb != check_verb) {
        try {
            check_outputs_apart(command);
        } catch (const UsageError& e) {
            say("tarnsim: " + e.message + " (see tarnsim --help)");
            return 2;
        }
    }
    // Before any step, so that a long run does not end without its page.
    if ((command.verb == report_verb || command.report) && !sim::reports_built()) {
        say("tarnsim: this tarnsim was built without reports (TARN_BUILD_REPORT=OFF); build it with them, "
            "which needs npm, to write a page");
        return 1;
    }
    if (command.verb == check_verb && !can_write_to_standard_output("the description")) return 1;
    if (command.verb == run_verb && !command.out && !can_write_to_standard_output("the trace")) return 1;
    if (command.verb == run_verb && command.bus_log == "-" && !can_write_to_standard_output("the bus log")) return 1;
    try {
        switch (command.verb) {
            case run_verb: return run_model(command);
            case check_verb: return check_model(command);
            case report_verb: return report_trace(command);
        }
        return 1;
    } catch (const sim::ModelError& e) {
        say(e.what());
    } catch (const std::exception& e) {
        say(std::string("tarnsim: ") + e.what());
    }
    return error_status();
}
