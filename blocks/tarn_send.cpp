// tarn_send: builds one message record from its inputs and writes it to the
// channel at every step. All eight data bytes are filled whatever the length;
// the library, not the block, judges the record.
#define S_FUNCTION_NAME tarn_send
#define S_FUNCTION_LEVEL 2

#include "tarn/skeleton.h"

namespace block {

constexpr tarn::InputPort inputs[] = {{1, true}, {1, false}, {1, false}, {1, false}, {8, false}};
constexpr int_T outputs[] = {1};
constexpr tarn::PortPlan plan{inputs, outputs};

inline void step(SimStruct* S) {
    const std::int32_t channel = tarn::integer_rule(tarn::input(S, 0));
    CanMessage message{};  // the trailing bytes stay 0
    message.id = tarn::integer_rule_bits(tarn::input(S, 1));
    message.type = tarn::byte_rule(tarn::input(S, 2));
    message.length = tarn::byte_rule(tarn::input(S, 3));
    for (int_T k = 0; k < 8; ++k) message.data[k] = tarn::byte_rule(tarn::input(S, 4, k));
    tarn::write_status(S, can_write(channel, &message));
}

}  // namespace block

#include "tarn/block_methods.h"
