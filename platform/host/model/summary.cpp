#include "tarn_sim/summary.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <utility>

#include "tarn/digits.h"
#include "tarn/step_time.h"

namespace tarn::sim {

std::string status_word_names(CanStatus word) {
    if (word == CAN_OK) return "CAN_OK";
    std::string names;
    CanStatus rest = word;
    for (const CanStatusWord& w : can_status_words) {
        if ((word & w.bit) == 0) continue;
        if (!names.empty()) names += '|';
        names += w.name;
        rest &= ~w.bit;
    }
    if (rest != 0) {
        if (!names.empty()) names += '|';
        names += text::HexWord(rest);
    }
    return names;
}

std::optional<CanStatus> status_word_of(double value) {
    if (!(value >= -2147483648.0 && value <= 4294967295.0) || value != std::floor(value)) return std::nullopt;
    const auto whole = static_cast<std::int64_t>(value);
    return static_cast<CanStatus>(whole < 0 ? whole + 4294967296 : whole);
}

void StatusWordTally::add_run() noexcept {
    if (run_steps_ == 0) return;
    const std::int64_t steps = std::exchange(run_steps_, 0);
    const std::optional<CanStatus> status = status_word_of(std::bit_cast<double>(run_bits_));
    if (!status) {
        other_steps_ += steps;
        return;
    }
    const CanStatus word = *status;
    for (int i = 0; i < used_; ++i)
        if (words_[static_cast<std::size_t>(i)].word == word) {
            words_[static_cast<std::size_t>(i)].steps += steps;
            return;
        }
    if (used_ == max_status_words) {
        other_steps_ += steps;
        return;
    }
    words_[static_cast<std::size_t>(used_++)] = {word, steps};
}

BlockSummary StatusWordTally::summary(std::string name, std::string type) const {
    StatusWordTally all = *this;
    all.add_run();
    BlockSummary b{std::move(name), std::move(type), {all.words_.begin(), all.words_.begin() + all.used_},
                   all.other_steps_, {}};
    std::sort(b.words.begin(), b.words.end(), [](const auto& x, const auto& y) { return x.word < y.word; });
    return b;
}

namespace {

std::string count(const std::optional<std::uint64_t>& n, const char* what) {
    return n ? std::to_string(*n) + " " + what : std::string(what) + " not known";
}

}  // namespace

void write_summary(std::ostream& out, const RunSummary& s) {
    char time[32];
    time[format_step_time(s.steps > 0 ? s.steps - 1 : 0, time)] = '\0';
    out << "summary: " << s.steps << (s.steps == 1 ? " step" : " steps") << (s.stopped ? " (interrupted)" : "");
    if (s.steps > 0) out << ", t = 0 to " << time << " s";
    out << "\n";
    for (const BlockSummary& b : s.blocks) {
        out << "  " << b.name << " (" << b.type << "), status words at output 0:";
        if (!b.note.empty()) out << " " << b.note;
        out << "\n";
        for (const StatusWordSteps& w : b.words) {
            char line[64];
            std::snprintf(line, sizeof line, "    %10" PRId64 " %-6s 0x%08" PRIX32 " = %" PRIu32 " ", w.steps,
                          w.steps == 1 ? "step" : "steps", w.word, w.word);
            out << line << status_word_names(w.word) << "\n";
        }
        if (b.other_steps > 0)
            out << "    " << b.other_steps << (b.other_steps == 1 ? " step" : " steps")
                << ": a value that is no status word, or a word past the first " << max_status_words << "\n";
    }
    if (!s.channels.empty()) out << "  channels:\n";
    for (const ChannelSummary& c : s.channels) {
        out << "    " << c.name;
        if (c.bitrate_kbit > 0) out << " at " << c.bitrate_kbit << " kbit/s";
        out << ": " << count(c.sent, "sent") << ", " << count(c.received, "received") << ", "
            << count(c.refused, "refused") << ", " << count(c.lost, "lost") << "\n";
    }
    if (!s.channels_note.empty()) out << "  " << s.channels_note << "\n";
}

}  // namespace tarn::sim
