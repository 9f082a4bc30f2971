#pragma once
// IEEE 754 binary16 conversions of the cache file: magnitudes truncated, never rounded.

#include <cstdint>

namespace model {

std::uint16_t FloatToHalf(float x);
float HalfToFloat(std::uint16_t h);

}  // namespace model
