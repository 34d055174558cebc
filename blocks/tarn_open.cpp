// tarn_open: drops one reference of the global atom "LegacyCAN_USB_Client"
// when it exists, then initialises the channel, at every step.
#define S_FUNCTION_NAME tarn_open
#define S_FUNCTION_LEVEL 2

#include "tarn/skeleton.h"
#include "tarn/atoms.h"

namespace block {

constexpr tarn::InputPort inputs[] = {{1, true}, {1, false}, {1, false}};
constexpr int_T outputs[] = {1};
constexpr tarn::PortPlan plan{inputs, outputs};

constexpr char atom_name[] = "LegacyCAN_USB_Client";

inline void step(SimStruct* S) {
    if (const ATOM atom = GlobalFindAtomA(atom_name); atom != 0) GlobalDeleteAtom(atom);
    const std::int32_t channel = tarn::integer_rule(tarn::input(S, 0));
    const std::int32_t arg1 = tarn::integer_rule(tarn::input(S, 1));
    const std::int32_t arg2 = tarn::integer_rule(tarn::input(S, 2));
    tarn::write_status(S, can_initialise(channel, arg1, arg2, 0, std::uint16_t{0}));
}

}  // namespace block

#include "tarn/block_methods.h"
