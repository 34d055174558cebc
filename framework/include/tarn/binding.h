// The blocks' binding to the adapter library: its operations and record as
// the bottom layer declares them. A deliverable imports its one operation
// through these declarations only, by ordinal on Windows.
#pragma once

#include "tarn/can.h"
