/*
 * Computes the linear relative field strength of a seven-character antenna code at an angle.
 * Characters four and five name the family, the characters before them give its parameters, and
 * the last two give its floor. PatternValue first reads the shape, then the levels, which depend
 * on the shape's kind. It then normalises the angle, evaluates Shape::Base on it and lets
 * Levels::Raise lift the result.
 */
#include "model/pattern.h"

#include <cmath>
#include <string_view>

#include "model/curve.h"

namespace model {

double DegToRad(double x) { return Pi * x / 180; }
double CosDeg(double x) { return std::cos(DegToRad(x)); }
double SinDeg(double x) { return std::sin(DegToRad(x)); }

namespace curve {
namespace {

// Denominators smaller than this in magnitude count as zero. At read time the shape becomes
// unusable; in Base and LobeShape the value becomes 0.
constexpr double DivisorThreshold = 1e-12;
const double Sqrt2 = std::sqrt(2.0);

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A field read as a decimal integer the way the standard text-to-integer conversion
// reads it: leading white space, one optional sign, digits up to the first non-digit.
// A field without a digit there reads 0. Three characters cannot overflow.
int ToInt(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && IsSpace(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

Shape Unusable() { return Shape{}; }

// Precomputes the family's constants from b once, so Base only evaluates the curve. For example,
// Ea with b = 60 gives c = 0.5, d = 1 - (0.7071 - 1)^2 = 0.9142 and k = 0.375 / 0.9142 ≈ 0.410.
Shape ReadFamilyShape(const Family& family, int b) {
  Shape shape;
  shape.kind = family.kind;
  switch (family.kind) {
    case Kind::Ea: {
      const double c = std::cos(DegToRad(b));
      const double d = 1 - Square(Sqrt2 * c - 1);
      // b = 90 lands here: c = 0 makes d = 1 - 1 = 0, so the code is unusable.
      if (std::fabs(d) < DivisorThreshold) return Unusable();
      shape.k = 0.5 * (1 - Square(c)) / d;
      break;
    }
    case Kind::EbEc: {
      const bool eb = family.name == "EB";
      shape.r = eb ? 0.2 : 0.4;
      shape.q = eb ? 1.44 : 1.96;
      const double k = eb ? 0.72 : 0.98;
      const double g = eb ? 0.8 : 0.6;
      shape.u = eb ? 1.6 : 1.2;
      shape.s = eb ? 2.4 : 2.8;
      const double c = std::cos(DegToRad(b));
      const double d = shape.q - Square(Sqrt2 * c - g);
      if (std::fabs(d) < DivisorThreshold) return Unusable();
      shape.k = k * (1 - Square(c)) / d;
      break;
    }
    case Kind::De: {
      const double c = std::cos(DegToRad(b));
      const double d = 2 - Square(2 * c - Sqrt2);
      if (std::fabs(d) < DivisorThreshold) return Unusable();
      shape.k = (1 - Square(c)) / d;
      break;
    }
    case Kind::La:
      shape.w = DegToRad(b);
      break;
    case Kind::Cosine:
      // b = 50 gives m = 0.5. Any Cosine family other than CA and CB gets n = 4.
      shape.m = b / 100.0;
      shape.n = family.name == "CA" ? 2 : family.name == "CB" ? 3 : 4;
      break;
    case Kind::Ka:
      shape.m = b / 100.0;
      break;
    default:
      break;
  }
  return shape;
}

Shape ReadLobeShape(std::string_view code) {
  constexpr std::string_view letters = "ABCDEFGHI";
  const std::size_t position = letters.find(code[4]);
  if (position == std::string_view::npos) return Unusable();
  const double k = BackLevels[position];
  const int b = ToInt(code.substr(0, 1));
  // The first digit sets the angle whose cosine shapes the lobe. For example, '3' gives 30
  // degrees.
  const int l = 5 * b + 15;
  Shape shape;
  shape.kind = Kind::Lobes;
  // Base draws a second copy of the lobe shifted by 2h degrees and keeps the larger of the two.
  shape.h = ToInt(code.substr(1, 2));
  shape.e = Square(1 + k) / 4;
  const double q = std::cos(DegToRad(l));
  const double d = shape.e - Square(q / Sqrt2 - (1 - k) / 2);
  if (std::fabs(d) < DivisorThreshold) return Unusable();
  const double m = shape.e * 0.5 * (1 - Square(q)) / d;
  shape.a1 = m - shape.e;
  shape.a2 = m * k * shape.e;
  shape.a3 = m * m * shape.e - shape.a2;
  shape.a4 = m * (1 - k) * 0.5;
  return shape;
}

Shape ReadPowerShape(std::string_view code) {
  // Tenths of a degree, so "300" gives 30.0. Then n = -0.1505 / log10(cos 30°) ≈ 2.41, which makes
  // cos(30°)^n = 10^-0.1505 ≈ 0.707. A width of 0 would divide by log10(1) = 0.
  const double bw = ToInt(code.substr(0, 3)) / 10.0;
  if (bw < 0.1 || bw > 89) return Unusable();
  Shape shape;
  shape.kind = Kind::Power;
  shape.n = -0.1505 / std::log10(std::cos(DegToRad(bw)));
  return shape;
}

// A negative radicand is clamped to 0 rather than producing NaN.
double LobeShape(const Shape& shape, double theta) {
  const double y = std::cos(theta);
  double s = shape.a3 * Square(y) + shape.a2;
  if (s < 0) s = 0;
  const double den = shape.a1 * Square(y) + shape.e;
  if (std::fabs(den) < DivisorThreshold) return 0;
  return (shape.a4 * y + std::sqrt(s)) / den;
}

}  // namespace

// Tried in a fixed order: ND, then the named families, then the V and W lobes, then P and TA. A
// parameter above the family's highest makes the code unusable.
Shape ReadShape(std::string_view code) {
  const std::string_view family = code.substr(3, 2);
  if (family == "ND") {
    Shape shape;
    shape.kind = Kind::Nd;
    return shape;
  }
  for (const Family& entry : Families) {
    if (family != entry.name) continue;
    const int b = ToInt(code.substr(0, 3));
    return b > entry.highest ? Unusable() : ReadFamilyShape(entry, b);
  }
  if (family[0] == 'V' || family[0] == 'W') return ReadLobeShape(code);
  if (family[0] == 'P' || family == "TA") return ReadPowerShape(code);
  return Unusable();
}

// V reads its floor in hundredths, so "25" gives 0.25. W reads its floor in twentieths and adds a
// fill, so digits "3" and "2" give a floor of 0.15 and a fill of 0.45 out to 2h.
Levels ReadLevels(std::string_view code, const Shape& shape) {
  Levels levels;
  if (shape.kind == Kind::Lobes) {
    levels.lobes = true;
    if (code[3] == 'V') {
      levels.floor = ToInt(code.substr(5, 2)) / 100.0;
    } else {
      levels.floor = ToInt(code.substr(5, 1)) / 20.0;
      levels.hasFill = true;
      levels.fill = ToInt(code.substr(6, 1)) / 20.0 + 0.35;
      levels.fillEnd = 2 * shape.h;
    }
    return levels;
  }
  if (shape.kind == Kind::Nd) return levels;
  const int x = ToInt(code.substr(5, 2));
  if (x > 0) {
    levels.hasFloor = true;
    // Equals x / 100, so "05" gives 0.05. x = 0 sets no floor, which also keeps log10(0) out.
    levels.floor = 1 / std::pow(10.0, 2 - std::log10(static_cast<double>(x)));
  }
  return levels;
}

double NormaliseAngle(double a) {
  while (a > 180) a -= 360;
  while (a < -180) a += 360;
  return a;
}

// a is the angle in degrees, used for the front and back tests; t is the same angle in radians.
double Shape::Base(double a, double t) const {
  const double e = std::cos(t);
  switch (kind) {
    case Kind::Unusable:
      return MinLevel;
    case Kind::Nd:
      return 1.0;
    case Kind::Ea: {
      if (std::fabs(a) > 90) return NullLevel;
      const double den = (4 * k - 1) * Square(e) + 1;
      // Only a prefix reading 0 (k = 0) at e = 1 gives 0 / 0 here; 1 is the limit of
      // the curve there as k tends to 0.
      if (den == 0) return 1.0;
      return 4 * k * e / den;
    }
    case Kind::EbEc: {
      double f = k * (k - r) * Square(e) + r * k;
      if (f < 0) f = 0;
      const double num = u * k * e + s * std::sqrt(f);
      const double den = (4 * k - q) * Square(e) + q;
      return std::fabs(den) < DivisorThreshold ? 0 : num / den;
    }
    case Kind::De: {
      const double num = 4 * k * e;
      const double den = (4 * k - 1) * Square(e) + 1;
      return std::fabs(den) < DivisorThreshold ? 0 : std::fabs(num / den);
    }
    case Kind::La: {
      // With w = 0 the ratio is 0, so only t = 0 stays within the width and gets cos(0) = 1.
      const double ratio = w == 0 ? 0 : t / w;
      const double g = 1 - std::cos(Pi / 3 * ratio);
      // At t = w, g = 1 - cos(pi/3) = 0.5, which gives cos(pi/4) ≈ 0.707. At t = 1.5w the value
      // reaches about 0.
      return std::fabs(t) <= 1.5 * w ? std::cos(Pi * g / 2) : NullLevel;
    }
    case Kind::Cosine: {
      const double c = std::cos(n * t);
      const double p = 1 - Square(m);
      double f = Square(p) * Square(c) + 4 * Square(m);
      if (f < 0) f = 0;
      return std::sqrt(p * c + std::sqrt(f)) / std::sqrt(2.0);
    }
    case Kind::Ka: {
      // With m at or near zero the back half, beyond 90 degrees, is empty.
      if (!(m > DivisorThreshold || std::fabs(a) <= 90)) return NullLevel;
      double f = Square(1 - m) * Square(e) + 4 * m;
      if (f < 0) f = 0;
      return ((1 - m) * e + std::sqrt(f)) / 2;
    }
    case Kind::Lobes: {
      const double first = LobeShape(*this, t);
      const double second = LobeShape(*this, t - 2 * DegToRad(h));
      return first < second ? second : first;
    }
    case Kind::Power:
      // Behind, where the cosine is negative, a fractional power would give NaN, so the curve is
      // empty there.
      return e >= 0 ? std::pow(e, n) : NullLevel;
  }
  return MinLevel;
}

}  // namespace curve

double PatternValue(const std::string& code, double angle) {
  // Readers index up to the seventh character unchecked. An infinite angle would keep
  // NormaliseAngle looping, since infinity minus 360 stays infinite.
  if (code.size() != 7 || !std::isfinite(angle)) return MinLevel;
  const curve::Shape shape = curve::ReadShape(code);
  if (shape.kind == curve::Kind::Unusable) return MinLevel;
  const curve::Levels levels = curve::ReadLevels(code, shape);
  const double a = curve::NormaliseAngle(angle);
  return levels.Raise(shape.Base(a, DegToRad(a)), a);
}

}  // namespace model
