// fmu: a co-simulation FMU (FMI 2.0 or 3.0) as a block, run by the FMU
// library (tarn/fmu.h). `file` names the FMU, relative to the model file;
// `parameters = { name = value, ... }` gives start values of its parameters.
// Its input variables, in the description's order, are its input ports and
// its outputs its output ports, of width 1 (an FMI 3.0 array: one port of
// its width).
//
// At step k it writes its outputs of time t_k at its place in the sorted
// order (at step 0 those after initialisation); in the update phase, once
// every block of step k has written its outputs, its inputs of step k are
// set and it steps from t_k to t_k + 0.02 s. None of its inputs is direct
// feedthrough, so it never closes an algebraic loop.
//
// The FMU is unpacked, read, loaded and its parameters checked when the
// model is made ready (so `tarnsim check` sees every fault of it);
// instantiated and initialised as a run starts; terminated and freed, and
// its directory removed, when the run ends, however it ends.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "tarn_sim/builtin.h"

namespace tarn::sim {

inline constexpr std::array<std::string_view, 2> fmu_keys{"file", "parameters"};
std::unique_ptr<BuiltinBlock> make_fmu(const Parameters& parameters);

}  // namespace tarn::sim
