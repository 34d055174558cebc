// The host contract: the block-record operations the blocks call.
// Under the real host's MEX toolchain this is the host's own header; here it is
// the stand-in host's record, which offers the same operations by the same names.
#pragma once

#if defined(MATLAB_MEX_FILE)
#include "simstruc.h"
#else
#include "tarn_sim/record.h"
#endif
