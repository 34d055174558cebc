// tarn_fetch: reads one message from the channel at every step. The message
// outputs change only when the status word is 0 or 0x20 and the type is 0 or
// 2; otherwise they hold the last message that passed.
#define S_FUNCTION_NAME tarn_fetch
#define S_FUNCTION_LEVEL 2

#include "tarn/skeleton.h"

namespace block {

constexpr tarn::InputPort inputs[] = {{1, true}};
constexpr int_T outputs[] = {1, 1, 1, 1, 8};
constexpr tarn::PortPlan plan{inputs, outputs};

// The two mask tests: a status word passes when it is 0 or CAN_RX_PENDING, a
// type when it is 0 or CAN_TYPE_EXTENDED (an 11-bit or a 29-bit data frame).
constexpr CanStatus passing_status_mask = ~CAN_RX_PENDING;
constexpr std::uint8_t passing_type_mask = static_cast<std::uint8_t>(~CAN_TYPE_EXTENDED);
static_assert(passing_status_mask == 0xFFFFFFDFu && passing_type_mask == 0xFDu);

inline void step(SimStruct* S) {
    const std::int32_t channel = tarn::integer_rule(tarn::input(S, 0));
    // Cleared, so a record the library did not fill never publishes stack contents.
    CanMessage message{};
    const CanStatus status = can_read(channel, &message, nullptr);
    tarn::write_status(S, status);

    if ((status & passing_status_mask) != 0) return;
    if ((message.type & passing_type_mask) != 0) return;
    tarn::output(S, 1, 0, tarn::unsigned_rule(message.id));
    tarn::output(S, 2, 0, tarn::unsigned_rule(message.type));
    tarn::output(S, 3, 0, tarn::unsigned_rule(message.length));
    const int_T count = message.length < 8 ? message.length : 8;
    for (int_T i = 0; i < count; ++i) tarn::output(S, 4, i, tarn::unsigned_rule(message.data[i]));
}

}  // namespace block

#include "tarn/block_methods.h"
