// The progress line of a long run on standard error.
#pragma once

#include <chrono>
#include <cstdint>

#include "tarn_sim/model.h"

namespace tarn::sim {

// "step 1200 of 50000 (t = 23.98 s, 2%)", redrawn in place at most five
// times a second once the run has taken half a second, and wiped when the
// run ends.
class Progress final : public StepObserver {
public:
    explicit Progress(std::int64_t steps);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void after_step(std::int64_t k) override;
    void finish();

private:
    std::int64_t steps_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace tarn::sim
