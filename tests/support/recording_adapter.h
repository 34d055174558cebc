// A recording adapter library for tests: offers the six operations under the
// stand-in's file name, records every call and answers from a script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/can.h"

struct RecordedCall {
    int ordinal;
    std::int32_t args[4];  // the 32-bit arguments after the channel, in order
    std::int32_t channel;
    std::uint16_t arg16;   // the initialise operation's fifth argument
    CanMessage message;    // the record handed to the write operation
    const void* third;     // the read operation's third argument
};

extern "C" {
void recording_reset();
std::size_t recording_count();
const RecordedCall* recording_call(std::size_t index);
// The answer of the next call not yet scripted: its status word and, for a
// read, the record the library fills in (null: the record is not touched).
void recording_script(CanStatus status, const CanMessage* fill);
// Called with the operation's ordinal as every operation starts, so a test can
// see what else holds at the moment of the call; null calls nothing.
void recording_observe(void (*observer)(int ordinal));
}

namespace recording {

inline std::vector<RecordedCall> calls() {
    std::vector<RecordedCall> out;
    for (std::size_t i = 0; i < recording_count(); ++i) out.push_back(*recording_call(i));
    return out;
}

}  // namespace recording
