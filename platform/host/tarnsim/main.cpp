// tarnsim: the stand-in simulation host's command line, over tarn_model.
// The command line is read in command_line.cpp, what a command writes is
// kept in order in outputs.cpp, and each verb is in verbs.cpp (run in
// run_verb.cpp); here each command goes to its verb.
#include <exception>
#include <string>
#include <string_view>

#include "command_line.h"
#include "messages.h"
#include "outputs.h"
#include "tarn/system.h"
#include "tarn_sim/model.h"
#include "tarn_sim/report.h"
#include "verbs.h"

namespace os = tarn::os;
namespace sim = tarn::sim;
using namespace tarnsim;

namespace {

int tarnsim_main(int argc, char** argv) {
    // Descriptors 0 to 2 are open before anything else is: a file opened
    // while one of them is closed would take its number, and with it what
    // was meant for that stream.
    const unsigned closed = os::current().open_closed_standard_descriptors();
    set_standard_output_closed((closed & (1u << os::standard_output)) != 0);

    // Bare tarnsim is asked what it does: the usage, as for a usage error.
    if (argc < 2) {
        say_as_is(usage);
        return 2;
    }
    const std::string_view first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h" || first == "help")) return print(usage, "the usage") ? 0 : 1;
    if (argc == 2 && (first == "--version" || first == "-V"))
        return print("tarnsim " TARN_VERSION "\n", "the version") ? 0 : 1;
    if (first == "status") {
        if (argc != 3) {
            say("tarnsim: status takes one status word (see tarnsim --help)");
            return 2;
        }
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
        say("tarnsim: this tarnsim was built without reports (TARN_BUILD_REPORT=OFF, as the demo preset builds "
            "it); the test workflow's build/dev/bin/tarnsim writes pages (cmake --workflow --preset test), or "
            "configure with -DTARN_BUILD_REPORT=ON, which needs npm");
        return 1;
    }
    if (command.verb == check_verb && !can_write_to_standard_output("the description")) return 1;
    if (command.verb == run_verb && (!command.out || command.out == standard_output_name) &&
        !can_write_to_standard_output("the trace"))
        return 1;
    if (command.verb == run_verb && command.bus_log == standard_output_name &&
        !can_write_to_standard_output("the bus log"))
        return 1;
    if ((command.verb == run_verb ? command.report : command.out) == standard_output_name &&
        !can_write_to_standard_output("the page"))
        return 1;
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

}  // namespace

// Every write to a standard stream is through messages.h, which remembers
// a failed one on standard error.
int main(int argc, char** argv) { return exit_status(tarnsim_main(argc, argv)); }
