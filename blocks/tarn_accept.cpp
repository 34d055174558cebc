// tarn_accept: sets the channel's message filter from three inputs at every
// step. Ports 1 to 3 are declared without direct feedthrough and read all the
// same.
#define S_FUNCTION_NAME tarn_accept
#define S_FUNCTION_LEVEL 2

#include "tarn/skeleton.h"

namespace block {

constexpr tarn::InputPort inputs[] = {{1, true}, {1, false}, {1, false}, {1, false}};
constexpr int_T outputs[] = {1};
constexpr tarn::PortPlan plan{inputs, outputs};

inline void step(SimStruct* S) {
    const std::int32_t channel = tarn::integer_rule(tarn::input(S, 0));
    const std::int32_t first = tarn::integer_rule(tarn::input(S, 1));
    const std::int32_t second = tarn::integer_rule(tarn::input(S, 2));
    const std::int32_t third = tarn::integer_rule(tarn::input(S, 3));
    tarn::write_status(S, can_filter(channel, first, second, third));
}

}  // namespace block

#include "tarn/block_methods.h"
