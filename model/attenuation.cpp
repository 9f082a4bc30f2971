/*
 * Computes an antenna's loss in dB towards a target direction from a horizontal and a vertical
 * pattern code. AttenuationDb first turns the target's azimuth and elevation into angles in the
 * antenna's own frame. It then picks one of three ways of combining the two patterns, chosen by
 * the fourth character of the vertical code. Every branch ends in LossDb.
 */
#include "model/attenuation.h"

#include <cmath>

#include "model/curve.h"
#include "model/pattern.h"

namespace model {
namespace {

// Tolerance for treating an angle as zero, also used to test whether hb equals 1.
constexpr double AngleEpsilon = 1e-9;

// The comparisons are spelled out: with a NaN they decide which operand wins.
double Max(double p, double q) { return p < q ? q : p; }
double Min(double p, double q) { return q < p ? q : p; }
// A NaN falls through both comparisons and comes out unchanged.
double Clamp(double a) { return Max(Min(a, 1), 0.01); }

bool IsOmni(const std::string& code) {
  // Codes shorter than five characters never count as omnidirectional.
  return code.size() >= 5 && code[3] == 'N' && code[4] == 'D';
}

double TiltBranch(double az, double el, double targetElevation, double antennaElevation,
                  const std::string& hcode, const std::string& vcode) {
  // l is the squared cosine of the target elevation: at 45 degrees it is 0.5, so a horizontal
  // value h counts as 0.5*h + 0.5, and straight up h no longer counts.
  const double l = (1 + CosDeg(2 * targetElevation)) / 2;
  const double x =
      (PatternValue(hcode, az) * l + (1 - l)) * PatternValue(vcode, el - antennaElevation);
  return LossDb(x);
}

double PBranch(double az, double el, const std::string& hcode, const std::string& vcode) {
  const double tilt = curve::PowerTilt(vcode[4]);
  const double e2 = el - tilt;
  const double hv = PatternValue(hcode, az);
  const double vv = PatternValue(vcode, e2);
  const double vback = PatternValue(vcode, 180);
  // Offsets above the tilt are stretched by m and those below it shrunk; u is the twelfth power of
  // the result's cosine, and the back-lobe term wins whenever it exceeds the front product.
  const double m = (90 + tilt) / 90;
  const double tt = e2 > 0 ? e2 * m : e2 / m;
  const double u = std::pow((1 + CosDeg(2 * tt)) / 2, 6);
  return LossDb(Max(hv * vv, (hv * u + (1 - u)) * vback));
}

double GeneralBranch(double az, double el, const std::string& hcode, const std::string& vcode) {
  const bool omniH = IsOmni(hcode);
  const double hf = std::fabs(az) < AngleEpsilon ? 1 : omniH ? 1 : PatternValue(hcode, az);
  const double hb = omniH ? 1 : PatternValue(hcode, 180);
  const double vf = std::fabs(el) < AngleEpsilon ? 1 : IsOmni(vcode) ? 1 : PatternValue(vcode, -el);
  double vb = PatternValue(vcode, 180 + el);
  const double vback = PatternValue(vcode, 180);

  // When vback reaches hb, vb shrinks towards the ratio r at low elevations; otherwise vb is
  // pulled up towards vf by hb's share of the gap above vback. The zero tests keep both ratios
  // from dividing by zero.
  if (vback >= hb) {
    const double r = hb == 0 ? 0 : hb / vback;
    vb = Max(vb * std::sqrt(Square(SinDeg(el)) + Square(r * CosDeg(el))), 0.01);
  } else if (vf - vb > 0) {
    const double w = 1 - vback == 0 ? 0 : (hb - vback) / (1 - vback);
    vb = Min(w * (vf - vb) + vb, 1);
  }

  // g weights back against front: linear in azimuth when hb is 1, the share of the drop from 1 to
  // hb already made by hf when hb is below 0.9, and a blend between them, e.g. hb 0.95 gives w2
  // 0.5.
  double g;
  if (std::fabs(hb - 1) < AngleEpsilon) {
    g = std::fabs(az) / 180;
  } else if (hb < 0.9) {
    g = Min((1 - hf) / (1 - hb), 1);
  } else {
    const double a = std::fabs(az) / 180;
    const double b = Min((1 - hf) / (1 - hb), 1);
    const double w2 = Min((1 - hb) * 10, 1);
    g = (1 - w2) * a + w2 * b;
  }
  g = Max(Min(g, 1), 0);

  // At elevation 0 the result is x times hf/y; towards straight up or down the horizontal share z
  // fades out.
  const double x = Clamp(g * vb + (1 - g) * vf);
  const double y = Clamp(g * hb + (1 - g));
  const double z = hf / y;
  return LossDb(x * std::sqrt(Square(SinDeg(el)) + Square(z * CosDeg(el))));
}

}  // namespace

double LossDb(double linear) { return -20 * std::log10(Clamp(linear)); }

void ToPatternAngles(double targetAzimuth, double antennaAzimuth, double targetElevation,
                     double antennaElevation, double& horizontal, double& vertical) {
  const double x1 = DegToRad(targetAzimuth);
  const double x2 = DegToRad(antennaAzimuth);
  const double y1 = DegToRad(targetElevation);
  const double y2 = DegToRad(antennaElevation);

  const double hav = Square(std::sin((y1 - y2) / 2)) +
                     std::cos(y2) * std::cos(y1) * Square(std::sin((x1 - x2) / 2));
  // A haversine of 1 or more is taken as a half turn, keeping sqrt(1 - hav) real.
  const double dist = hav >= 1 ? Pi : 2 * std::atan2(std::sqrt(hav), std::sqrt(1 - hav));
  const double theta =
      std::atan2(std::sin(x1 - x2) * std::cos(y1),
                 std::cos(y2) * std::sin(y1) - std::sin(y2) * std::cos(y1) * std::cos(x1 - x2));
  // Antenna at (0,0) and target at azimuth 30, elevation 0: dist is 30 and theta 90 degrees, so v
  // is 0 and h is 30.
  const double v = std::asin(std::sin(dist) * std::cos(theta));
  const double h = std::atan2(std::sin(dist) * std::sin(theta), std::cos(dist));
  horizontal = 180 * h / Pi;
  vertical = 180 * v / Pi;
}

void ToAttenuationAngles(double targetAzimuth, double antennaAzimuth, double targetElevation,
                         double antennaElevation, double& horizontal, double& vertical) {
  ToPatternAngles(targetAzimuth, antennaAzimuth, targetElevation, antennaElevation, horizontal,
                  vertical);
  horizontal = curve::NormaliseAngle(horizontal);
  if (vertical > 90) vertical = 90;
  if (vertical < -90) vertical = -90;
}

double AttenuationDb(double targetAzimuth, double antennaAzimuth, double targetElevation,
                     double antennaElevation, const std::string& horizontalCode,
                     const std::string& verticalCode) {
  double az = 0;
  double el = 0;
  ToAttenuationAngles(targetAzimuth, antennaAzimuth, targetElevation, antennaElevation, az, el);

  // Only 'P' needs a fifth character, read by PBranch as the tilt; a four-character 'P' code takes
  // the general branch.
  if (verticalCode.size() >= 4 && verticalCode[3] == 'T') {
    return TiltBranch(az, el, targetElevation, antennaElevation, horizontalCode, verticalCode);
  }
  if (verticalCode.size() >= 5 && verticalCode[3] == 'P') {
    return PBranch(az, el, horizontalCode, verticalCode);
  }
  return GeneralBranch(az, el, horizontalCode, verticalCode);
}

}  // namespace model
