// tarnsim's command line: its usage, the table of its options, and the
// command they make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarn/buslog.h"

namespace tarnsim {

// The usage, as `tarnsim --help` prints it.
extern const char usage[];

// A mistake on the command line: said with a pointer to the usage, exit
// status 2.
struct UsageError {
    std::string message;
};

// What an output option names for standard output: --out -, --bus-log -,
// --report -.
inline constexpr char standard_output_name[] = "-";

enum Verb : unsigned { run_verb = 1, check_verb = 2, report_verb = 4 };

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

// The command argv asks for; throws UsageError, which for a mistyped
// command or option says the one it most likely meant. `status`, `help` and
// `--version` are main's, before this.
Command parse_command(int argc, char** argv);

}  // namespace tarnsim
