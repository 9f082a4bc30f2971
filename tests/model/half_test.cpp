/*
 * Tests the float-to-half and half-to-float conversions used for the cache file. Fixed cases cover
 * truncation, saturation, subnormals, signed zero and NaN. A sampled sweep of the float range
 * checks truncation without relying on the bit rules. The remaining tests check exact decoding and
 * a round trip of all 65536 half bit patterns.
 */
#include "model/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using model::FloatToHalf;
using model::HalfToFloat;

std::uint32_t Bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(FloatToHalf, TruncatesAndSaturatesAsTheCacheFileExpects) {
  struct Case {
    float x;
    std::uint16_t half;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 0.00001 is about 167.8 steps of 2^-24, the subnormal spacing, and truncates to 167, which is
  // 0x00A7; 65535 stays 0x7BFF because only values from 65536 up saturate to infinity.
  const Case cases[] = {
      {1.0f, 0x3C00},
      {0.5f, 0x3800},
      {0.9999f, 0x3BFF},  // truncated, not rounded up to 1.0
      {-0.9999f, 0xBBFF},
      {65504.0f, 0x7BFF},
      {65535.0f, 0x7BFF},
      {65536.0f, 0x7C00},
      {-65536.0f, 0xFC00},
      {1e30f, 0x7C00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -14), 0x0400},
      {std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x03FF},  // top of the subnormals
      {std::ldexp(1.0f, -15), 0x0200},
      {0.00001f, 0x00A7},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.5f, -24), 0x0001},
      {-std::ldexp(1.0f, -24), 0x8001},
      {3e-8f, 0x0000},
      {1e-10f, 0x0000},
      {-1e-10f, 0x8000},
      {std::numeric_limits<float>::denorm_min(), 0x0000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToHalf(c.x), c.half) << c.x;
  }
}

TEST(FloatToHalf, EveryNaNBecomesTheQuietNaNWithItsSign) {
  const float nans[] = {std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::signaling_NaN(),
                        std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0x7FFFFFFFu)};
  for (const float nan : nans) {
    EXPECT_EQ(FloatToHalf(nan), 0x7E00) << std::hex << Bits(nan);
    EXPECT_EQ(FloatToHalf(-nan), 0xFE00) << std::hex << Bits(-nan);
  }
}

TEST(FloatToHalf, ResultIsTheLargestHalfNotAboveTheMagnitude) {
  // Independent of the bit rules: truncation means the decoded half never exceeds |x|
  // and the next half up does. Walks the whole float range in a coprime stride.
  for (std::uint64_t i = 0; i <= 0xFFFFFFFFu; i += 9973) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(i));
    // From 65536 up the result is infinity, which would fail the check against the value below, so
    // only finite magnitudes under 65536 are walked.
    if (!std::isfinite(x) || std::fabs(x) >= 65536.0f) {
      continue;
    }
    const std::uint16_t h = FloatToHalf(x);
    // The sign bit carries over even when the magnitude truncates to zero, as with -1e-10 giving
    // 0x8000.
    ASSERT_EQ(h >> 15, Bits(x) >> 31) << x;
    const float below = std::fabs(HalfToFloat(h));
    // Adding one to the magnitude bits gives the next half up; from 0x7BFF that is infinity, which
    // still exceeds any walked value.
    const float above = std::fabs(HalfToFloat(static_cast<std::uint16_t>((h & 0x7FFF) + 1)));
    ASSERT_LE(below, std::fabs(x)) << x;
    ASSERT_GT(above, std::fabs(x)) << x;
  }
}

TEST(HalfToFloat, DecodesExactly) {
  struct Case {
    std::uint16_t half;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {0x0000, Bits(0.0f)},
      {0x8000, Bits(-0.0f)},
      {0x0001, Bits(std::ldexp(1.0f, -24))},
      {0x8001, Bits(-std::ldexp(1.0f, -24))},
      {0x03FF, Bits(std::ldexp(1023.0f, -24))},
      {0x0200, Bits(std::ldexp(1.0f, -15))},
      {0x0400, Bits(std::ldexp(1.0f, -14))},
      {0x3C00, Bits(1.0f)},
      {0x3BFF, Bits(0.99951171875f)},
      {0x7BFF, Bits(65504.0f)},
      {0x7C00, 0x7F800000u},
      {0xFC00, 0xFF800000u},
      {0x7E00, 0x7FC00000u},
      {0x7C01, 0x7FC02000u},  // payload kept, quiet bit set
      {0xFC01, 0xFFC02000u},
      {0x7FFF, 0x7FFFE000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bits(HalfToFloat(c.half)), c.bits) << std::hex << c.half;
  }
}

TEST(HalfConversion, EveryHalfSurvivesARoundTrip) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    // An all-set exponent with a nonzero mantissa marks a half NaN; an all-set exponent with a
    // zero mantissa is infinity and round-trips like any other value.
    const bool isNaN = (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0;
    if (isNaN) {
      // A NaN keeps its payload on the way in and comes back as the quiet NaN.
      EXPECT_EQ(Bits(HalfToFloat(half)), ((h & 0x8000u) << 16) | 0x7FC00000u | ((h & 0x3FFu) << 13))
          << std::hex << h;
      // On the way back, any payload collapses to 0x7E00, with the sign kept.
      EXPECT_EQ(FloatToHalf(HalfToFloat(half)), (h & 0x8000u) | 0x7E00u) << std::hex << h;
    } else {
      EXPECT_EQ(FloatToHalf(HalfToFloat(half)), half) << std::hex << h;
    }
  }
}

}  // namespace
