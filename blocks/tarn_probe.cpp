// tarn_probe: asks for the channel's status at every step.
#define S_FUNCTION_NAME tarn_probe
#define S_FUNCTION_LEVEL 2

#include "tarn/skeleton.h"

namespace block {

constexpr tarn::InputPort inputs[] = {{1, true}};
constexpr int_T outputs[] = {1};
constexpr tarn::PortPlan plan{inputs, outputs};

inline void step(SimStruct* S) {
    const std::int32_t channel = tarn::integer_rule(tarn::input(S, 0));
    tarn::write_status(S, can_status(channel));
}

}  // namespace block

#include "tarn/block_methods.h"
