/*
 * Tallies how many steps a signal held each CAN status word, and prints a run's summary as text.
 * Steps come in as runs of one bit pattern: add_run folds a run into the table of words, while
 * summary copies that table, adds the run still open and sorts the result. write_summary prints
 * such blocks, each word in hex, decimal and names, and then the frame counts of the channels.
 */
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
        // Tested against word, not rest, so table entries that share a bit are each named; rest
        // keeps only the bits no entry covers.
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
    // The negated range test also turns away NaN, and it must come before the cast, which is
    // undefined for a value out of range. Signed and unsigned readings of 32 bits both pass: -1
    // becomes 4294967295, the word 0xFFFFFFFF.
    if (!(value >= -2147483648.0 && value <= 4294967295.0) || value != std::floor(value)) return std::nullopt;
    const auto whole = static_cast<std::int64_t>(value);
    return static_cast<CanStatus>(whole < 0 ? whole + 4294967296 : whole);
}

// Works on the table passed in, so that add_run can change the members and summary a copy. The
// table needs room for one entry past used, unless used is already max_status_words: a new word
// then counts under other.
void StatusWordTally::add(std::uint64_t bits, std::int64_t steps, StatusWordSteps* words, int& used,
                          std::int64_t& other) noexcept {
    const std::optional<CanStatus> status = status_word_of(std::bit_cast<double>(bits));
    if (!status) {
        other += steps;
        return;
    }
    const CanStatus word = *status;
    for (int i = 0; i < used; ++i)
        if (words[i].word == word) {
            words[i].steps += steps;
            return;
        }
    if (used == max_status_words) {
        other += steps;
        return;
    }
    words[used++] = {word, steps};
}

void StatusWordTally::add_run() noexcept {
    if (run_steps_ == 0) return;
    // The exchange empties the run as it is added, so a second call adds nothing.
    add(run_bits_, std::exchange(run_steps_, 0), words_, used_, other_steps_);
}

BlockSummary StatusWordTally::summary(std::string_view name, std::string_view type) const {
    BlockSummary b{std::string(name), std::string(type), {}, other_steps_, {}};
    // Room for the run not yet added, which may be a word of its own.
    b.words.resize(static_cast<std::size_t>(used_) + 1);
    std::copy_n(words_, used_, b.words.begin());
    int used = used_;
    if (run_steps_ != 0) add(run_bits_, run_steps_, b.words.data(), used, b.other_steps);
    b.words.resize(static_cast<std::size_t>(used));
    if (used > 1) std::sort(b.words.begin(), b.words.end(), [](const auto& x, const auto& y) { return x.word < y.word; });
    return b;
}

namespace {

std::string count(const std::optional<std::uint64_t>& n, const char* what) {
    return n ? std::to_string(*n) + " " + what : std::string(what) + " not known";
}

}  // namespace

void write_summary(std::ostream& out, const RunSummary& s) {
    char time[32];
    // Steps count from 0, so the last of 5 is step 4.
    time[format_step_time(s.steps > 0 ? s.steps - 1 : 0, time)] = '\0';
    out << "summary: " << s.steps << (s.steps == 1 ? " step" : " steps") << (s.stopped ? " (interrupted)" : "");
    if (s.steps > 0) out << ", t = 0 to " << time << " s";
    out << "\n";
    for (const BlockSummary& b : s.blocks) {
        out << "  " << b.name << " (" << b.type << "), status words at output 0:";
        if (!b.note.empty()) out << " " << b.note;
        out << "\n";
        for (const StatusWordSteps& w : b.words) {
            // The longest line, with a 20-character count, takes 56 characters and the terminator.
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
