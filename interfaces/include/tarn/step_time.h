// The step period, 0.02 s, written here once, and every conversion between a
// step's number k and its time: seconds as a double, microseconds and
// nanoseconds in integers, seconds as the exact decimal a trace shows, and
// back from the seconds a user writes to a step. The blocks declare this
// period as their sample time and the host runs every step on it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace tarn {

// The period in microseconds: the one number every other follows from.
inline constexpr std::uint64_t step_us = 20'000;
inline constexpr std::int64_t step_ns = static_cast<std::int64_t>(step_us) * 1000;
inline constexpr std::int64_t steps_per_second = 1'000'000 / static_cast<std::int64_t>(step_us);
inline constexpr double step_seconds = static_cast<double>(step_us) / 1e6;  // the double nearest 0.02
static_assert(1'000'000 % step_us == 0, "a whole number of steps a second");

// Step k's time in seconds: k times the period, never an accumulated sum.
constexpr double step_time(std::int64_t k) { return static_cast<double>(k) * step_seconds; }
// Step k's time in microseconds, exactly.
constexpr std::uint64_t step_time_us(std::int64_t k) { return static_cast<std::uint64_t>(k) * step_us; }

// Writes step k's time (k from 0 up) exactly as a decimal into out, from k in
// integer arithmetic, and answers the characters written (at most 24).
//   0 -> "0", 1 -> "0.02", 5 -> "0.1", 50 -> "1", 99 -> "1.98"
constexpr std::size_t format_step_time(std::int64_t k, char* out) {
    auto seconds = static_cast<std::uint64_t>(k / steps_per_second);
    auto micros = static_cast<std::uint32_t>(step_time_us(k % steps_per_second));
    char digits[20] = {};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + seconds % 10);
        seconds /= 10;
    } while (seconds != 0);
    std::size_t size = 0;
    while (n > 0) out[size++] = digits[--n];
    if (micros != 0) {
        out[size++] = '.';
        for (std::uint32_t place = 100'000; micros != 0; place /= 10) {
            out[size++] = static_cast<char>('0' + micros / place);
            micros %= place;
        }
    }
    return size;
}

// Seconds as a user writes them (a model's times, --stop-time), read as the
// decimal written rather than as the double it became: a product k * 50 a few
// units in the last place from a whole number is that number, so 0.3 is
// step 15 although the double 0.3 is slightly smaller. Both answer nothing
// for a negative or non-finite time, or one past 2^53 steps.
namespace step_rule {
inline constexpr double max_seconds = 9007199254740992.0 / static_cast<double>(steps_per_second);

// The step at exactly these seconds, or nothing when they are off the grid.
//   0.3 -> 15, 0.02 -> 1, 0.03 -> nothing
inline std::optional<std::int64_t> step_at(double seconds) {
    if (!(seconds >= 0.0) || !(seconds <= max_seconds)) return std::nullopt;
    const double k = seconds * static_cast<double>(steps_per_second);
    const double whole = std::round(k);
    if (std::abs(k - whole) > 4.0 * std::numeric_limits<double>::epsilon() * (whole > 1.0 ? whole : 1.0)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// The last step at or before these seconds.
//   0 -> 0, 0.019 -> 0, 0.3 -> 15, 0.58 -> 29
inline std::optional<std::int64_t> last_step_by(double seconds) {
    if (!(seconds >= 0.0) || !(seconds <= max_seconds)) return std::nullopt;
    double last = seconds * static_cast<double>(steps_per_second);
    const double whole = std::ceil(last);
    if (whole - last <= 4.0 * std::numeric_limits<double>::epsilon() * whole) last = whole;
    return static_cast<std::int64_t>(std::floor(last));
}
}  // namespace step_rule

}  // namespace tarn
