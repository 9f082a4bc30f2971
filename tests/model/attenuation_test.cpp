/*
 * Tests model::ToPatternAngles and model::AttenuationDb against hand-worked tables, then sweep
 * AttenuationDb's bounds. Each table row carries its own expected result and is checked with a
 * tolerance. The last test needs no expected numbers: each short code must give exactly what a
 * full code of the same standing gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/model.h"

namespace {

using model::AttenuationDb;

// The four inputs go to ToPatternAngles in this order; the last two fields are the angles it must
// write back.
struct AngleCase {
  double ta, aa, te, ae;
  double horizontal, vertical;
};

TEST(ToPatternAngles, TargetInTheAntennaFrame) {
  // The rows show the horizontal result folding into one turn: 200 gives -160, and 350 with 10
  // gives -20.
  const AngleCase cases[] = {
      {0, 0, 0, 0, 0, 0},       {30, 0, 0, 0, 30, 0},       {200, 0, 0, 0, -160, 0},
      {350, 10, 0, 0, -20, 0},  {180, 0, 0, 0, 180, 0},     {0, 0, 30, 0, 0, 30},
      {0, 0, 120, 0, -180, 60}, {0, 0, -120, 0, -180, -60}, {0, 0, -180, 0, -180, 0},
      {0, 0, 10, 10, 0, 0},     {10, 10, 20, 5, 0, 15},     {90, 0, 45, 0, 90, 45},
  };
  for (const AngleCase& c : cases) {
    double h = 0;
    double v = 0;
    model::ToPatternAngles(c.ta, c.aa, c.te, c.ae, h, v);
    EXPECT_NEAR(h, c.horizontal, 1e-9) << c.ta << " " << c.aa << " " << c.te << " " << c.ae;
    EXPECT_NEAR(v, c.vertical, 1e-9) << c.ta << " " << c.aa << " " << c.te << " " << c.ae;
  }
}

// Two codes and the expected loss in dB; the second and fourth AttenuationDb arguments are always
// passed as 0.
struct LossCase {
  double ta, te;
  std::string hcode, vcode;
  double loss;
};

TEST(AttenuationDb, LossesOfTheThreeBranches) {
  const LossCase cases[] = {
      {0, 0, "000ND00", "000ND00", 0},
      // "P" branch and its tilt letter
      {0, 10, "000ND00", "100PA00", 3.0100},
      {0, 0, "000ND00", "100PA00", 0},
      {0, 90, "000ND00", "100PA00", 40},
      {0, -1, "000ND00", "100PB00", 0},
      {0, 0, "000ND00", "100PB00", 0.0299},
      {0, -25, "000ND00", "100PZ00", 0},
      {0, 1, "000ND00", "100P100", 0},
      // "T" branch
      {0, 10, "000ND00", "100TA00", 3.0100},
      {30, 0, "030EA00", "100TA00", 3.0103},
      // general branch
      {30, 0, "030EA00", "000ND00", 2.9744},
      {30, 0, "030EA20", "000ND00", 3.0103},
      {180, 0, "030EA00", "000ND00", 40},
      {0, -40, "000ND00", "020VE00", 0},
      {0, 40, "000ND00", "020VE00", 10.1467},
      {0, 20, "000ND00", "020VE00", 4.6254},
      {0, -20, "000ND00", "020VE00", 4.6254},
      // straight up: the vertical curve at 90 degrees, 0.25 for "025CA00"
      {0, 90, "000ND00", "025CA00", 12.0412},
      {0, 0, "000ND00", "XXXXXXX", 0},
      {0, 10, "000ND00", "XXXXXXX", 40},
  };
  // 5e-5 matches the four decimals the table's losses are written with.
  for (const LossCase& c : cases) {
    EXPECT_NEAR(AttenuationDb(c.ta, 0, c.te, 0, c.hcode, c.vcode), c.loss, 5e-5)
        << c.ta << " " << c.te << " " << c.hcode << " " << c.vcode;
  }
}

// 16 codes give 256 pairs, times 52 values of te from -180 in steps of 7, times 3 values of ta:
// 39936 calls. ASSERT stops at the first loss outside 0 to 40.
TEST(AttenuationDb, StaysWithinZeroToFortyDb) {
  const char* codes[] = {"000ND00", "030EA00", "030EA20", "079EB98", "045DE10", "120LA04",
                         "050CB00", "000KA00", "995VI98", "040WC46", "100PB00", "890PZ98",
                         "100TA00", "XXXXXXX", "12",      ""};
  for (const char* h : codes) {
    for (const char* v : codes) {
      for (double te = -180; te < 180; te += 7) {
        for (double ta : {0.0, 45.0, 180.0}) {
          const double loss = AttenuationDb(ta, 0, te, 0, h, v);
          ASSERT_GE(loss, 0) << h << " " << v << " " << te;
          ASSERT_LE(loss, 40) << h << " " << v << " " << te;
        }
      }
    }
  }
}

TEST(AttenuationDb, ShortCodesHaveNoFamily) {
  // "ND", "T" and "P" must not be read past the end of a short code: a short code is
  // as unusable as a code of no family.
  struct Case {
    const char* horizontal;
    const char* vertical;
  };
  const Case cases[] = {{"000N", "000"},    {"000ND00", "000N"},
                        {"000ND00", "000"}, {"000N", "000ND00"},
                        {"", ""},           {"030EA10", "00"}};
  // Each code maps to the full code it must match: the two known codes stay, and anything else
  // becomes "XXXXXXX". The table shows that code losing 0 dB at 0 and 40 dB at 10.
  auto stand_in = [](const char* code) {
    return std::string(code) == "000ND00" || std::string(code) == "030EA10" ? std::string(code)
                                                                            : "XXXXXXX";
  };
  for (const Case& c : cases) {
    for (const double azimuth : {0.0, 30.0, 150.0}) {
      EXPECT_EQ(AttenuationDb(azimuth, 0, 10, 0, c.horizontal, c.vertical),
                AttenuationDb(azimuth, 0, 10, 0, stand_in(c.horizontal), stand_in(c.vertical)))
          << c.horizontal << " / " << c.vertical << " at " << azimuth;
    }
  }
}

}  // namespace
