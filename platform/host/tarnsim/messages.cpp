/*
 * Writes to the standard streams and remembers failures that affect the exit status. Messages end
 * in say_as_is, which records a failed write for exit_status, so exit_status belongs after the
 * last message. print relies on set_standard_output_closed having been called before it.
 */
#include "messages.h"

#include "tarn/quote.h"
#include "tarn/system.h"

namespace tarnsim {

namespace os = tarn::os;

namespace {

bool standard_output_closed = false;
bool standard_error_failed = false;

}  // namespace

bool print(std::string_view text, std::string_view what) {
    if (!can_write_to_standard_output(what)) return false;
    const os::Written written = os::write_all(os::standard_output, text);
    if (written) return true;
    say("tarnsim: cannot write " + std::string(what) + " to standard output: " + os::describe(written, text.size()));
    return false;
}

void say(std::string message) {
    message = tarn::text::one_line(std::move(message));
    message += '\n';
    say_as_is(message);
}

void say_as_is(std::string_view text) {
    if (!os::write_all(os::standard_error, text)) standard_error_failed = true;
}

// Only success is changed: a lost message turns 0 into 1, while 2 or 130 stays as it is.
int exit_status(int status) { return status == 0 && standard_error_failed ? 1 : status; }

std::string shown(std::string_view value) { return tarn::text::shorten(value); }
std::string shown_path(std::string_view file) { return tarn::text::shorten(file, tarn::text::max_shown_path); }

int error_status() {
    const int signal = os::current().stop_flag().load();
    // The stop flag holds the signal's number, 0 for none: signal 2 gives 130.
    return signal != 0 ? 128 + signal : 1;
}

void set_standard_output_closed(bool closed) { standard_output_closed = closed; }

bool can_write_to_standard_output(std::string_view what) {
    if (!standard_output_closed) return true;
    say("tarnsim: cannot write " + std::string(what) + " to standard output: it is closed");
    return false;
}

}  // namespace tarnsim
