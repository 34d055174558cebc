#include "messages.h"

#include <cstdio>

#include "tarn/quote.h"
#include "tarn/system.h"

namespace tarnsim {

namespace {

bool standard_output_closed = false;

}  // namespace

void say(std::string message) {
    message = tarn::text::one_line(std::move(message));
    message += '\n';
    std::fputs(message.c_str(), stderr);
}

std::string shown(std::string_view value) { return tarn::text::shorten(value); }
std::string shown_path(std::string_view file) { return tarn::text::shorten(file, tarn::text::max_shown_path); }

int error_status() {
    const int signal = tarn::os::current().stop_flag().load();
    return signal != 0 ? 128 + signal : 1;
}

void set_standard_output_closed(bool closed) { standard_output_closed = closed; }

bool can_write_to_standard_output(const char* what) {
    if (!standard_output_closed) return true;
    say(std::string("tarnsim: cannot write ") + what + " to standard output: it is closed");
    return false;
}

}  // namespace tarnsim
