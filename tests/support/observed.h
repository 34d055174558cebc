// What the stand-in bus's observer (tarn_can_observe) saw: a callback that
// keeps each frame with its channel and bus time in a std::vector<Seen>
// given as the observer's context.
#pragma once

#include <cstdint>
#include <vector>

#include "tarn/can_adapter.h"

namespace observed {

struct Seen {
    std::int32_t channel;
    CanMessage frame;
    std::uint64_t time_us;
};

inline void record(void* context, std::int32_t channel, const CanMessage* frame, std::uint64_t time_us) {
    static_cast<std::vector<Seen>*>(context)->push_back({channel, *frame, time_us});
}

}  // namespace observed
