// tarn_clear: resets the channel at every step. Its channel input is declared
// without direct feedthrough and read all the same.
#define S_FUNCTION_NAME tarn_clear
#define S_FUNCTION_LEVEL 2

#include "tarn/skeleton.h"

namespace block {

constexpr tarn::InputPort inputs[] = {{1, false}};
constexpr int_T outputs[] = {1};
constexpr tarn::PortPlan plan{inputs, outputs};

inline void step(SimStruct* S) {
    const std::int32_t channel = tarn::integer_rule(tarn::input(S, 0));
    tarn::write_status(S, can_reset(channel));
}

}  // namespace block

#include "tarn/block_methods.h"
