// How tarnsim speaks: every message one line on standard error, whatever
// the names in it, and its exit statuses.
#pragma once

#include <string>
#include <string_view>

namespace tarnsim {

// The message and a newline on standard error, its control characters '?'.
void say(std::string message);

// What a message shows of a value or a file name given on the command line:
// a prefix; say() makes its control characters '?'.
std::string shown(std::string_view value);
std::string shown_path(std::string_view file);

// The exit status when the reader of standard output went away: as a shell
// shows a program that SIGPIPE ended (128 + 13).
inline constexpr int reader_gone_status = 141;

// The exit status of an error: 1, or 128 + the signal when a stop had been
// asked for, as when the signal cut short the wait to open an output.
int error_status();

// Whether standard output was closed when tarnsim started (the null device
// stands in for it since); then nothing meant for it is written.
void set_standard_output_closed(bool closed);
// False, with the reason said, when what would go to standard output cannot.
bool can_write_to_standard_output(const char* what);

}  // namespace tarnsim
