/*
 * Each CAN operation appends a RecordedCall to one log, then takes its answer from the front of
 * one queue that all six share. Answers must therefore be scripted in the order the calls will
 * come, whichever operation makes them. Log, queue and observer persist until recording_reset
 * clears them.
 */
#include "recording_adapter.h"

#include <deque>

namespace {

struct Answer {
    CanStatus status;
    bool fills;
    CanMessage message;
};

std::vector<RecordedCall> log;
std::deque<Answer> script;
void (*observer)(int) = nullptr;

Answer next() {
    // With nothing scripted, a call gets status 0 and a read leaves the caller's record untouched.
    if (script.empty()) return {0, false, {}};
    Answer a = script.front();
    script.pop_front();
    return a;
}

// Each call is recorded under the ordinal that the operations list gives the
// operation of its name.
RecordedCall call(std::string_view operation, std::int32_t channel) {
    const int ordinal = tarn::can_ordinal(operation);
    // Runs before the operation appends its record, so recording_count() seen from the observer
    // excludes this call.
    if (observer != nullptr) observer(ordinal);
    RecordedCall c{};
    c.ordinal = ordinal;
    c.channel = channel;
    return c;
}

}  // namespace

extern "C" {

void recording_reset() {
    log.clear();
    script.clear();
    observer = nullptr;
}
std::size_t recording_count() { return log.size(); }
// Points into the vector's storage, so a later recorded call or a reset can invalidate it.
const RecordedCall* recording_call(std::size_t index) { return index < log.size() ? &log[index] : nullptr; }
void recording_script(CanStatus status, const CanMessage* fill) {
    script.push_back({status, fill != nullptr, fill != nullptr ? *fill : CanMessage{}});
}
void recording_observe(void (*o)(int)) { observer = o; }

CanStatus can_initialise(std::int32_t channel, std::int32_t arg1, std::int32_t arg2, std::int32_t arg3,
                         std::uint16_t arg4) {
    // __func__ has to be evaluated here, since inside a helper it would name the helper.
    RecordedCall c = call(__func__, channel);
    c.args[0] = arg1;
    c.args[1] = arg2;
    c.args[2] = arg3;
    c.arg16 = arg4;
    log.push_back(c);
    return next().status;
}

CanStatus can_reset(std::int32_t channel) {
    log.push_back(call(__func__, channel));
    return next().status;
}

CanStatus can_status(std::int32_t channel) {
    log.push_back(call(__func__, channel));
    return next().status;
}

CanStatus can_read(std::int32_t channel, CanMessage* message, void* timestamp) {
    RecordedCall c = call(__func__, channel);
    c.third = timestamp;
    log.push_back(c);
    const Answer a = next();
    if (a.fills) *message = a.message;
    return a.status;
}

CanStatus can_write(std::int32_t channel, const CanMessage* message) {
    RecordedCall c = call(__func__, channel);
    // Copied by value, so the log keeps the contents even if the caller reuses its buffer.
    c.message = *message;
    log.push_back(c);
    return next().status;
}

CanStatus can_filter(std::int32_t channel, std::int32_t first, std::int32_t second, std::int32_t third) {
    RecordedCall c = call(__func__, channel);
    c.args[0] = first;
    c.args[1] = second;
    c.args[2] = third;
    log.push_back(c);
    return next().status;
}

}  // extern "C"
