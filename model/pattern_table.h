#pragma once
// The curves that the window and the model hand each other.

#include <vector>

namespace model {

// Rows of {angle in degrees, linear value}; rows with fewer than two values are ignored.
using PatternTable = std::vector<std::vector<double>>;

}  // namespace model
