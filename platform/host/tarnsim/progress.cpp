/*
 * Redraws one line on standard error from the run's step callback, limited by the clock, and
 * blanks it at the end.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "messages.h"
#include "tarn/step_time.h"
#include "tarn/system.h"

namespace tarn::sim {

Progress::Progress(std::int64_t steps) : steps_(steps) {
    next_ = os::current().now() + std::chrono::milliseconds(500);
}

Progress::~Progress() { finish(); }

void Progress::after_step(std::int64_t k) {
    // k counts from 0: k = 1199 shows as step 1200, with the time of step k.
    const std::int64_t done = k + 1;
    const auto now = os::current().now();
    if (now < next_) return;
    // Counted from now, so a slow step brings no burst of redraws.
    next_ = now + std::chrono::milliseconds(200);
    char time[32];
    time[format_step_time(k, time)] = '\0';
    const int percent = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(steps_));
    char line[96];
    const int n = std::snprintf(line, sizeof line, "\rstep %lld of %lld (t = %s s, %d%%)   ",
                                static_cast<long long>(done), static_cast<long long>(steps_), time, percent);
    // snprintf returns the untruncated length, or a negative value on error.
    tarnsim::say_as_is({line, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1))});
    shown_ = true;
}

void Progress::finish() {
    if (shown_) tarnsim::say_as_is("\r" + std::string(72, ' ') + "\r");
    // The destructor's call after an explicit one then writes nothing.
    shown_ = false;
}

}  // namespace tarn::sim
