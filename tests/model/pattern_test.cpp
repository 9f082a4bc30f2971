/*
 * Tests model::PatternValue, which gives a code's curve level at an angle in degrees. The cases
 * cover values at angles where each family's curve is known, codes that give MinLevel everywhere,
 * inclusive prefix limits, and how a floor suffix lifts the curve. They also cover wrapping of
 * angles, parsing of prefix fields, zero prefixes and the absence of NaN. The degree helpers are
 * checked bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/model.h"

namespace {

using model::MinLevel;
using model::NullLevel;
using model::PatternValue;

// The cases read the prefix as the angle where the curve falls to this level: "030EA00" is 1 at 0
// and 1/sqrt(2) at plus and minus 30.
constexpr double InvSqrt2 = 0.7071067811865476;

struct ValueCase {
  std::string code;
  double angle;
  double expected;
};

// Values to six significant digits.
void ExpectClose(const ValueCase& c) {
  const double v = PatternValue(c.code, c.angle);
  // The tolerance is relative, 5e-6 of the expected value; the added 1e-300 only matters where 0
  // is expected, and there it leaves the check all but exact.
  EXPECT_NEAR(v, c.expected, std::fabs(c.expected) * 5e-6 + 1e-300) << c.code << " at " << c.angle;
}

TEST(PatternValue, FamilyCurvesAtTheirDefiningAngles) {
  const ValueCase cases[] = {
      {"000ND00", 0, 1},          {"000ND00", 123, 1},        {"999ND99", -77, 1},
      {"065EA00", 65, InvSqrt2},  {"030EA00", 0, 1},          {"030EA00", 30, InvSqrt2},
      {"030EA00", -30, InvSqrt2}, {"030EA00", 91, NullLevel}, {"030EA20", 0, 1},
      {"030EA20", 30, InvSqrt2},  {"030EA20", 120, 0.2},      {"030EA20", -100, 0.2},
      {"030EB00", 180, 0.2},      {"030EC00", 180, 0.4},      {"030EB00", 30, InvSqrt2},
      {"030DE00", 0, 1},          {"030DE00", 180, 1},        {"030DE00", 30, InvSqrt2},
      {"030DE00", 150, InvSqrt2}, {"030LA00", 30, InvSqrt2},  {"030LA00", 46, NullLevel},
      {"025CA00", 0, 1},          {"025CA00", 180, 1},        {"025CA00", 45, 0.5},
      {"025CA00", 90, 0.25},      {"025CB00", 0, 1},          {"025CB00", 120, 1},
      {"025CB00", -120, 1},       {"025CB00", 60, 0.25},      {"025CB00", 180, 0.25},
      {"025CC00", 0, 1},          {"025CC00", 90, 1},         {"025CC00", 180, 1},
      {"025CC00", 45, 0.25},      {"025KA00", 0, 1},          {"025KA00", 90, 0.5},
      {"025KA00", 180, 0.25},     {"000KA00", 60, 0.5},       {"000KA00", 91, NullLevel},
      {"100PA00", 0, 1},          {"100PA00", 10, 0.707131},  {"100P700", 10, 0.707131},
      {"100TA00", 10, 0.707131},  {"100PA00", 91, NullLevel}, {"000VA00", 0, 1},
      {"000VA00", 15, InvSqrt2},  {"000VA00", 40, 0.235161},  {"000VA00", 180, 1e-5},
      {"020VE00", 0, 1},          {"020VE00", 40, 1},         {"020VE00", 180, 0.2},
      {"040WC46", 0, 1},          {"040WC46", 80, 1},         {"040WC46", 20, 0.65},
      {"040WC46", 60, 0.65},      {"040WC46", 180, 0.2},      {"040WC46", -40, 0.285092},
      {"  5EA20", 5, InvSqrt2},   {"005EA20", 5, InvSqrt2},
  };
  for (const ValueCase& c : cases) ExpectClose(c);
}

TEST(PatternValue, UnusableCodesGiveMinLevelEverywhere) {
  // Wrong lengths, lower-case letters, unknown families and prefixes outside a family's range each
  // make a code unusable.
  const char* codes[] = {"000ND0",  "000ND000", "NOT_FOUND", "000nd00", "000XY00", "000VJ00",
                         "000Va00", "000va00",  "066EA00",   "080EB00", "097EC00", "066DE00",
                         "121LA00", "101CA00",  "101KA00",   "066EA20", "000PA00", "891PA00",
                         "-10PA00", "100Ta00",  "",          "XXXXXXX"};
  for (const char* code : codes) {
    for (double angle : {-180.0, -30.0, 0.0, 45.0, 179.0}) {
      EXPECT_EQ(PatternValue(code, angle), MinLevel) << code << " at " << angle;
    }
  }
}

TEST(PatternValue, LimitsOfEveryFamilyAreInclusive) {
  // Each family's largest accepted prefix, and for P also the smallest, is still usable; one step
  // past it, as the previous test shows, is not.
  for (const char* code : {"065EA00", "079EB00", "096EC00", "065DE00", "120LA00", "100CA00",
                           "100CB00", "100CC00", "100KA00", "001PA00", "890PZ00"}) {
    EXPECT_NE(PatternValue(code, 0), MinLevel) << code;
  }
}

TEST(PatternValue, FloorLiftsOnlyWhereTheCurveFallsBelowIt) {
  for (double angle = -180; angle < 180; angle += 0.5) {
    const double plain = PatternValue("030EA00", angle);
    const double floored = PatternValue("030EA20", angle);
    // The floored curve equals the plain one wherever that stays at or above 0.2, and the floor
    // level below it. Comparing with the value at 180 degrees, rather than the literal 0.2, keeps
    // the check exact.
    EXPECT_EQ(floored, plain < 0.2 ? PatternValue("030EA20", 180) : plain) << angle;
  }
  // The floor changes over from about 69.1 degrees outwards.
  EXPECT_GT(PatternValue("030EA00", 69), 0.2);
  EXPECT_LT(PatternValue("030EA00", 69.2), 0.2);
  EXPECT_NEAR(PatternValue("030EA20", 180), 0.2, 1e-15);
}

TEST(PatternValue, AnglesAreNormalisedIntoOneTurn) {
  const char* codes[] = {"030EA20", "025CB00", "040WC46", "100PA00", "030LA00"};
  for (const char* code : codes) {
    // Angles one turn apart are compared with exact equality, so wrapping must give bit-identical
    // results.
    EXPECT_EQ(PatternValue(code, 190), PatternValue(code, -170)) << code;
    EXPECT_EQ(PatternValue(code, 540), PatternValue(code, 180)) << code;
    EXPECT_EQ(PatternValue(code, -540), PatternValue(code, -180)) << code;
  }
}

TEST(PatternValue, PrefixFieldsReadAsLeadingIntegers) {
  // 4A5 reads 4; a sign alone or letters read 0; a leading blank is skipped.
  EXPECT_EQ(PatternValue("4A5EA00", 10), PatternValue("004EA00", 10));
  // A negative prefix still gives a curve symmetric about 0.
  EXPECT_EQ(PatternValue("-10EA00", 10), PatternValue("-10EA00", -10));
  EXPECT_EQ(PatternValue(" 45EA00", 20), PatternValue("045EA00", 20));
  EXPECT_EQ(PatternValue("ABCKA00", 60), PatternValue("000KA00", 60));
  // The suffix field parses the same way: "2x" reads 2, equal to "02".
  EXPECT_EQ(PatternValue("030EA2x", 120), PatternValue("030EA02", 120));
}

TEST(PatternValue, EaWithZeroPrefixIsOneInTheMainDirection) {
  // A zero-width EA curve is exactly 1 at 0 and within a billionth of a degree of it, and 0 at 10
  // degrees; with a floor of 10 it reads the same at 10 and 170 degrees.
  EXPECT_EQ(PatternValue("000EA00", 0), 1.0);
  EXPECT_EQ(PatternValue("000EA00", 1e-9), 1.0);
  EXPECT_EQ(PatternValue("000EA00", 10), 0.0);
  EXPECT_EQ(PatternValue("000EA10", 10), PatternValue("000EA10", 170));
}

TEST(PatternValue, NeverNaNForAnyCodeAtAnyFiniteAngle) {
  // Zero and negative prefixes among them, each scanned every quarter degree across two turns
  // either way.
  const char* codes[] = {"000EA00", "-99EA00", "000EB00", "-99EC00", "000DE00", "000LA00",
                         "-50LA00", "000CA00", "-99CB00", "000KA00", "-99KA00", "999VA99",
                         "9-9WI99", "001PA99", "000ND00", "-01CC50", "050CC00"};
  for (const char* code : codes) {
    for (double angle = -720; angle <= 720; angle += 0.25) {
      ASSERT_FALSE(std::isnan(PatternValue(code, angle))) << code << " at " << angle;
    }
  }
}

TEST(DegreeFunctions, ProductBeforeDivision) {
  // EXPECT_EQ compares exactly, so DegToRad, CosDeg and SinDeg must multiply pi by the degrees
  // before dividing by 180, as the right-hand sides do.
  EXPECT_EQ(model::DegToRad(180), 3.141592653589793);
  EXPECT_EQ(model::DegToRad(1), 3.141592653589793 / 180);
  EXPECT_EQ(model::CosDeg(60), std::cos(3.141592653589793 * 60 / 180));
  EXPECT_EQ(model::SinDeg(-30), std::sin(3.141592653589793 * -30 / 180));
}

}  // namespace
