// An adapter block's status word counted at every step for the run's
// summary, as a run of one word: a step whose word is the one before only
// reads it; the run goes to the block's tally when the word changes and at
// the end.
//
// Why: a word mostly holds from step to step, and a model of many blocks
// counts one at every step of every block; so a steady word costs a load
// and a compare, and nothing is written: at 100,000 blocks the tallies'
// memory stays out of the step's way. What it saves: bench/, "model/every
// block/N" (ns/block); "measure/status words" beside "plain/status words"
// is the same count on one word alone.
#pragma once

#include <bit>
#include <cstdint>

#include "tarn_sim/summary.h"

namespace tarn::sim {

// A block whose word is not counted reads this one, which never changes:
// a step then has no test of whether its block counts one.
inline constexpr double uncounted_word = 0.0;

struct StatusRun {
    const double* word = &uncounted_word;  // the block's output 0
    std::uint64_t bits = 0;                // the run's word, as the output held it
    std::int64_t from = 0;                 // the run's first step

    void start(const double* output) noexcept {
        word = output;
        bits = std::bit_cast<std::uint64_t>(*output);
        from = 0;
    }
    // After the block's call of step k; only a word that changed has a tally.
    void count(std::int64_t k, StatusWordTally* const& tally) noexcept {
        if (std::bit_cast<std::uint64_t>(*word) != bits) [[unlikely]]
            change(k, tally);
    }
    [[gnu::noinline]] void change(std::int64_t k, StatusWordTally* const& tally) noexcept {
        end(k, *tally);
        bits = std::bit_cast<std::uint64_t>(*word);
    }
    // The run's steps before step k, to the tally.
    void end(std::int64_t k, StatusWordTally& tally) noexcept {
        tally.count(std::bit_cast<double>(bits), k - from);
        from = k;
    }
};

}  // namespace tarn::sim
