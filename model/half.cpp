/*
 * Converts between single precision and IEEE binary16 by moving the sign, exponent and mantissa
 * bits directly. FloatToHalf drops the 13 low mantissa bits and so truncates towards zero, while
 * HalfToFloat widens every half exactly.
 */
#include "model/half.h"

#include <bit>

namespace model {

namespace {

constexpr std::uint32_t FloatSignBit = 0x80000000u;
constexpr std::uint32_t FloatMantissaMask = 0x007FFFFFu;
constexpr std::uint32_t FloatImplicitOne = 0x00800000u;
constexpr std::uint32_t FloatInfinity = 0x7F800000u;
constexpr std::uint32_t FloatQuietNaN = 0x7FC00000u;
constexpr int FloatExponentBias = 127;
constexpr int FloatMantissaBits = 23;

constexpr std::uint16_t HalfInfinity = 0x7C00u;
constexpr std::uint16_t HalfQuietBit = 0x0200u;
constexpr std::uint16_t HalfMantissaMask = 0x03FFu;
constexpr std::uint16_t HalfImplicitOne = 0x0400u;
constexpr int HalfExponentBias = 15;
constexpr int HalfMantissaBits = 10;
constexpr int MantissaShift = FloatMantissaBits - HalfMantissaBits;   // 13
constexpr int BiasDifference = FloatExponentBias - HalfExponentBias;  // 112

}  // namespace

std::uint16_t FloatToHalf(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const auto sign = static_cast<std::uint16_t>((bits & FloatSignBit) >> 16);
  const auto biased = static_cast<int>((bits >> FloatMantissaBits) & 0xFFu);
  const std::uint32_t mantissa = bits & FloatMantissaMask;

  if (biased == 0xFF) {
    // Infinity stays infinity; a NaN loses its payload but stays a quiet NaN.
    return static_cast<std::uint16_t>(sign | HalfInfinity | (mantissa != 0 ? HalfQuietBit : 0));
  }
  const int exponent = biased - FloatExponentBias;
  // Magnitudes of 2^16 and above become infinity rather than the largest finite half.
  if (exponent > HalfExponentBias) {
    return static_cast<std::uint16_t>(sign | HalfInfinity);
  }
  // In the normal range, exponents -14 to 15, the exponent is rebiased and the low mantissa bits
  // are dropped. For example, 1.0f (biased 127) gives (0 + 15) << 10 = 0x3C00.
  if (exponent >= 1 - HalfExponentBias) {
    return static_cast<std::uint16_t>(sign | ((exponent + HalfExponentBias) << HalfMantissaBits) |
                                      (mantissa >> MantissaShift));
  }
  // Exponents -15 to -24 go on to the subnormal case. At -24 the shift is 23, so only the implicit
  // one survives, as 0x0001.
  if (exponent < -24) {
    return sign;  // below the smallest subnormal, single-precision subnormals included
  }
  // Subnormal: value * 2^24, the bits below the last place dropped.
  return static_cast<std::uint16_t>(sign | ((mantissa | FloatImplicitOne) >> (-1 - exponent)));
}

float HalfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const int biased = (h >> HalfMantissaBits) & 0x1F;
  std::uint32_t mantissa = h & HalfMantissaMask;

  if (biased == 0) {
    if (mantissa == 0) {
      return std::bit_cast<float>(sign);
    }
    // Subnormal: normalise so that the result is an ordinary single-precision number.
    int exponent = 1;
    // Each shift halves the scale. For 0x0001 it takes ten shifts, leaving exponent -9, which
    // biases to 103, that is 2^-24.
    while ((mantissa & HalfImplicitOne) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    return std::bit_cast<float>(
        sign | (static_cast<std::uint32_t>(exponent + BiasDifference) << FloatMantissaBits) |
        ((mantissa & HalfMantissaMask) << MantissaShift));
  }
  // A NaN keeps its payload in the upper mantissa bits and is always made quiet.
  if (biased == 0x1F) {
    if (mantissa == 0) {
      return std::bit_cast<float>(sign | FloatInfinity);
    }
    return std::bit_cast<float>(sign | FloatQuietNaN | (mantissa << MantissaShift));
  }
  // Adding 112 moves the exponent bias from 15 to 127.
  return std::bit_cast<float>(
      sign | (static_cast<std::uint32_t>(biased + BiasDifference) << FloatMantissaBits) |
      (mantissa << MantissaShift));
}

}  // namespace model
