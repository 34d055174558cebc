// What a run did, in a few numbers: for each adapter block the status words
// it answered and at how many steps, for each channel the frames it sent,
// received, had refused and lost. tarnsim prints it at the end of a run and
// the report's Summary section shows the same.
#pragma once

#include <bit>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/can.h"

namespace tarn::sim {

// A status word by its bits' names from tarn::can_status_words, joined with
// "|"; bits the table lacks in hex.
//   0 -> "CAN_OK", 0x400 -> "CAN_ALREADY_INITIALISED",
//   0x22 -> "CAN_OVERRUN|CAN_RX_PENDING", 0x80000001 -> "CAN_RX_EMPTY|0x80000000"
std::string status_word_names(CanStatus word);

// The word a status output holds. The blocks output a word's 32 bits as a
// signed number, so words with bit 31 set are negative; a whole number from
// 0 to 0xFFFFFFFF is taken as it is. Anything else holds no word.
//   0 -> 0, 1024 -> 0x400, -1 -> 0xFFFFFFFF, -2147483648 -> 0x80000000, 0.5 -> none
std::optional<CanStatus> status_word_of(double value);

struct StatusWordSteps {
    CanStatus word = 0;
    std::int64_t steps = 0;
};

// An adapter block (a deliverable's block): what its output 0 held.
struct BlockSummary {
    std::string name;
    std::string type;
    std::vector<StatusWordSteps> words;  // in the order of the words
    // Steps whose output 0 held no 32-bit word (a fraction, a negative number,
    // nan), or one word more than a run counts apart (max_status_words).
    std::int64_t other_steps = 0;
    std::string note;  // why the words are not known, when they are not
};

// A channel's frames; a count not known (the adapter library cannot say, or
// the report was made from a bus log that does not hold it) is nullopt.
struct ChannelSummary {
    std::int32_t channel = 0;       // 81 to 88
    std::string name;               // as shown: "81", or an interface name from a bus log
    std::int32_t bitrate_kbit = 0;  // 0 when not known
    std::optional<std::uint64_t> sent, received, refused, lost;
};

struct RunSummary {
    std::int64_t steps = 0;  // steps run
    bool stopped = false;    // ended early by an interrupt
    std::vector<BlockSummary> blocks;      // in the model's order
    std::vector<ChannelSummary> channels;  // in channel order
    // Why the channel counts are missing or partial; empty when complete.
    std::string channels_note;
};

// The distinct status words a run counts for one block; the steps of any
// further word go to other_steps.
inline constexpr int max_status_words = 32;

// Counts the status words of one adapter block's output 0, a value a step, in
// fixed room: counting allocates nothing. The room is the tally's own, or
// given: a run's tallies share one allocation made before its first step,
// of which a tally touches only the words it counts (what it saves: bench/,
// "one-step run/every block/N", the fixed cost of a run per block).
class StatusWordTally {
public:
    StatusWordTally() : own_(std::make_unique<StatusWordSteps[]>(max_status_words)), words_(own_.get()) {}
    // Room for max_status_words words, kept by the caller while the tally
    // lives; its contents need not be set.
    explicit StatusWordTally(StatusWordSteps* room) noexcept : words_(room) {}

    // A value the same as the last, as a status word mostly is from step to
    // step, only lengthens the run of it: the words are looked up once a run.
    void count(double value) noexcept { count(value, 1); }
    // `steps` steps of the same value at once.
    void count(double value, std::int64_t steps) noexcept {
        if (steps <= 0) return;
        const auto bits = std::bit_cast<std::uint64_t>(value);
        if (bits == run_bits_ && run_steps_ != 0) {
            run_steps_ += steps;
            return;
        }
        add_run();
        run_bits_ = bits;
        run_steps_ = steps;
    }
    // The words counted, in word order, and the steps of anything else.
    BlockSummary summary(std::string_view name, std::string_view type) const;

private:
    // The steps of a run of `bits` to its word among `used` in `words`, or
    // to `other`.
    static void add(std::uint64_t bits, std::int64_t steps, StatusWordSteps* words, int& used,
                    std::int64_t& other) noexcept;
    void add_run() noexcept;  // the steps of the run so far, to its word

    std::uint64_t run_bits_ = 0;  // the last value
    std::int64_t run_steps_ = 0;  // steps it has held, not yet added
    std::unique_ptr<StatusWordSteps[]> own_;
    StatusWordSteps* words_;  // max_status_words of them, used_ in use
    int used_ = 0;
    std::int64_t other_steps_ = 0;
};

// The summary as tarnsim prints it:
//   summary: 50 steps, t = 0 to 0.98 s
//     open (tarn_open), status words at output 0:
//            1 step   0x00000000 = 0 CAN_OK
//           49 steps  0x00000400 = 1024 CAN_ALREADY_INITIALISED
//     channels:
//       81 at 500 kbit/s: 50 sent, 0 received, 0 refused, 0 lost
void write_summary(std::ostream& out, const RunSummary& summary);

}  // namespace tarn::sim
