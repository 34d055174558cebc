/*
 * Turns argv into a checked Command, or throws UsageError with the text to show. The verb is read
 * first, because it decides which file name is expected and which options are allowed. The
 * remaining arguments are then walked once against option_rules, and each option's own field tells
 * whether it was already given. Checks that involve several options wait until that walk is over,
 * so options may come in any order. parse_bus_log comes last and turns the bus log's base from
 * text into the flag or the microseconds.
 */
#include "command_line.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "tarn/nearest_name.h"
#include "tarn_sim/model.h"

namespace tarnsim {

namespace sim = tarn::sim;

// Kept by hand beside option_rules: a new option or a changed default doesn't reach this text by
// itself.
const char usage[] =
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
    "  --out FILE     write the trace (run) or the page (report) to FILE; - writes it\n"
    "                 to standard output, as run does without --out\n"
    "  --steps N      run N steps, whatever the model says\n"
    "  --stop-time T  run the steps at k * 0.02 s <= T seconds, whatever the model says\n"
    "  --realtime     pace step k to k * 0.02 s of wall-clock time\n"
    "  --blocks DIR   load deliverables from DIR (default: the directory of tarnsim)\n"
    "  --bus-log FILE write every frame on the stand-in's bus to FILE: a candump log\n"
    "                 (.log) or a Vector ASC trace (.asc), on simulated time; - writes\n"
    "                 the candump log to standard output; under --realtime the log\n"
    "                 is flushed at every step\n"
    "  --bus-log-base wall|SECONDS\n"
    "                 the log's time of step 0: the wall clock at the start of the run,\n"
    "                 or SECONDS since 1970 (default 1000000000, the same for every run)\n"
    "  --report FILE  run: write the HTML page of the run to FILE at its end, also\n"
    "                 when it is interrupted (as tarnsim report does from files);\n"
    "                 - writes it to standard output\n"
    "  --summary      run: print the run's summary on standard error at its end (each\n"
    "                 adapter block's status words, each channel's frames); without\n"
    "                 it, only when standard error is a terminal\n"
    "  --check-bounds guard every buffer the host hands a block and check it after\n"
    "                 every call: a block that writes past a port, or into an input,\n"
    "                 stops the run at that step, naming the block, method and port\n"
    "  --model MODEL  report: the model that wrote the trace, so that the page names\n"
    "                 its adapter blocks' status words\n"
    "\n"
    "Standard output takes one of a command's outputs: the trace, unless --out\n"
    "names a file.\n"
    "Exit status: 0 done; 1 an error in the model, in loading it or in the run;\n"
    "2 a usage error; 128 + the signal's number when interrupted, the trace so far\n"
    "written; 141 when the reader of standard output went away.\n";

namespace {

// Each option, whether it takes a value, and the commands that take it.
struct OptionRule {
    // Compared whole with the argument, after any "=value" has been cut off, so abbreviations
    // don't match.
    std::string_view name;
    bool takes_value;
    // A mask of Verb bits: run_verb | report_verb is 1 | 4 = 5.
    unsigned verbs;
};
// A row makes an option acceptable but doesn't store it: parse_command's chain of names needs a
// branch for it too, or the option is taken and has no effect.
constexpr OptionRule option_rules[] = {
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

// "unknown option '--stpes'; did you mean '--steps'?": the nearest of the
// options, or of the commands.
std::string unknown(const char* what, std::string_view given, std::span<const std::string_view> known) {
    return "unknown " + std::string(what) + " '" + shown(given) + "'" + tarn::text::did_you_mean(given, known);
}

// Serves suggestions only, and is wider than what parse_command accepts, which is the first three.
constexpr std::string_view commands[] = {"run", "check", "report", "status", "help", "--help", "--version"};

// Spells a mask for an error message: 5 gives "run and report".
std::string verb_names(unsigned verbs) {
    std::string names;
    // The first element is written as std::pair so that the list's type can be deduced; the braced
    // ones after it convert to that type.
    for (const auto& [verb, name] : {std::pair{run_verb, "run"}, {check_verb, "check"}, {report_verb, "report"}})
        if ((verbs & verb) != 0) names += (names.empty() ? "" : " and ") + std::string(name);
    return names;
}

// from_chars skips no blanks and takes no plus sign, and end must reach the end of the text, so "
// 5", "+5", "10x" and "1e3" are all refused. Empty text and overflow come back in ec.
std::int64_t parse_steps(std::string_view text) {
    std::int64_t n = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > sim::max_steps)
        throw UsageError{"--steps takes a whole number from 0 to " + std::to_string(sim::max_steps) + ", not '" +
                         shown(text) + "'"};
    return n;
}

// Takes a std::string because strtod needs the terminating null. errno is cleared first since
// strtod sets it on a range error but never resets it. Empty text needs its own test: strtod then
// stops at the start, which is also the end, and returns 0. A negative result of
// steps_for_stop_time marks a time out of range.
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
    // For a run, "-" has no extension to judge by and skips format_of; for a report it goes
    // through format_of like any other name.
    if (*c.bus_log == standard_output_name && c.verb == run_verb) {
        if (c.report) throw UsageError{"--report reads the bus log back from its file: give --bus-log FILE, not -"};
    } else try {
        // Called only for its exception; the format itself is not kept.
        tarn::buslog::format_of(*c.bus_log);
    } catch (const tarn::buslog::TraceError&) {
        throw UsageError{"--bus-log names a candump log (.log) or an ASC trace (.asc), not '" +
                         shown_path(*c.bus_log) + "'"};
    }
    // Without a base, bus_log_base_us keeps the default it got in Command.
    if (!c.bus_log_base) return;
    if (*c.bus_log_base == "wall") {
        if (c.verb == report_verb)
            throw UsageError{"--bus-log-base of a report takes the SECONDS the run's log counts from, not wall"};
        // Returns before the number is parsed, so bus_log_base_us still holds the default here and
        // the flag has to be looked at first.
        c.bus_log_wall_clock = true;
        return;
    }
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(c.bus_log_base->c_str(), &end);
    // The range is written as a negated "inside" test so that "nan", which strtod accepts, is
    // refused too: every comparison with it is false.
    if (c.bus_log_base->empty() || end != c.bus_log_base->c_str() + c.bus_log_base->size() || errno != 0 ||
        !(seconds >= 1.0 && seconds <= 1e11))
        throw UsageError{"--bus-log-base takes wall or a number of seconds from 1 to 1e11, not '" +
                         shown(*c.bus_log_base) + "'"};
    // Whole microseconds, rounded rather than cut: 1.5 gives 1500000. The upper limit of 1e11
    // seconds gives 1e17, which fits the long long of llround.
    c.bus_log_base_us = static_cast<std::uint64_t>(std::llround(seconds * 1e6));
}

}  // namespace

Command parse_command(int argc, char** argv) {
    if (argc < 2) throw UsageError{"no command given"};
    Command c;
    const std::string_view verb = argv[1];
    if (verb == "run") c.verb = run_verb;
    else if (verb == "check") c.verb = check_verb;
    else if (verb == "report") c.verb = report_verb;
    else throw UsageError{unknown("command", verb, commands)};
    // Refers into c, so the loop fills the right field without asking for the verb again. Empty
    // means not given yet, so an argument of "" ends as "no model given" or "no trace given".
    std::string& input = c.verb == report_verb ? c.trace : c.model;
    const char* input_name = c.verb == report_verb ? "trace" : "model";

    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        // An option, or what looks like one mistyped ("-steps"); "-" alone is
        // no option.
        if (arg.size() > 1 && arg[0] == '-') {
            // Cuts at the first '=' only: "--out=a=b" gives "--out" and "a=b". "--out=" gives a
            // value that is present but empty, which the checks after the loop refuse.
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
        const OptionRule* rule = nullptr;
        for (const OptionRule& o : option_rules)
            if (o.name == arg) rule = &o;
        if (rule == nullptr) {
            std::vector<std::string_view> names;
            for (const OptionRule& o : option_rules) names.push_back(o.name);
            throw UsageError{unknown("option", arg, names)};
        }
        // The next argument is taken whatever it looks like, so "--out -" works and "--steps -5"
        // fails on its range, not as an unknown option. Advancing i keeps the loop from reading
        // the value again as a file name.
        if (rule->takes_value && !value) {
            if (i + 1 == argc) throw UsageError{arg + " needs a value"};
            value = argv[++i];
        }
        if (!rule->takes_value && value) throw UsageError{shown(arg) + " takes no value"};
        // For "run --model x" the masks are 4 and 1, which share no bit: "--model is an option of
        // report, not of run".
        if ((rule->verbs & c.verb) == 0)
            throw UsageError{arg + " is an option of " + verb_names(rule->verbs) + ", not of " + std::string(verb)};
        // In the chain below, the comma runs this check before the assignment; the other way
        // round, the first use would already count as a repeat.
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
    // From here on the whole line has been read, so these checks see every option wherever it
    // stood.
    if (input.empty()) throw UsageError{"no " + std::string(input_name) + " given"};
    if (c.report_model && c.report_model->empty()) throw UsageError{"--model needs a file name"};
    if (c.report && c.report->empty()) throw UsageError{"--report needs a file name"};
    if (c.steps && c.stop_time) throw UsageError{"give --steps or --stop-time, not both"};
    if (c.out && c.out->empty()) throw UsageError{"--out needs a file name"};
    if (c.blocks && c.blocks->empty()) throw UsageError{"--blocks needs a directory"};
    // Needs the final verb, report, bus_log and bus_log_base together, so it can't run from inside
    // the loop.
    parse_bus_log(c);
    return c;
}

}  // namespace tarnsim
