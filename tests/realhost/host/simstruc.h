// Stands in for the real host's simstruc.h when the tests build the blocks
// from tarn_build's mex calls: tarn's own block record, which offers the
// operations the blocks call by the same names.
#pragma once

#include "tarn_sim/record.h"
