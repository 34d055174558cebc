// The host's error: every failure the runtime, the model library and the
// report throw is one of these or derives from it, its what() one line for
// the user.
#pragma once

#include <stdexcept>

namespace tarn::sim {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarn::sim
