// How tarnsim speaks: the one writer of everything it says on standard error
// and prints on standard output, and its exit statuses. The trace and the
// bus log on standard output have writers of their own, which say their
// failures as "cannot write the trace: ...".
#pragma once

#include <string>
#include <string_view>

namespace tarnsim {

// Every write goes through the seam whole (tarn::os::write_all), never
// through the C library's buffered streams, so no failure goes unseen.

// The text on standard output: false, with "tarnsim: cannot write <what> to
// standard output: <why>" said, when it cannot go (standard output closed
// when tarnsim started is one that cannot).
bool print(std::string_view text, std::string_view what);
// The message and a newline on standard error, its control characters '?'.
void say(std::string message);
// Text as it is on standard error: the summary, the progress line.
void say_as_is(std::string_view text);
// The exit status once everything is said: a failed write to standard error,
// which nothing can be said about, makes a status of 0 into 1.
int exit_status(int status);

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
bool can_write_to_standard_output(std::string_view what);

}  // namespace tarnsim
