#pragma once
// A code read once: the part of its curve that depends on the prefix and the family
// (the shape) and the levels that its suffix raises the shape to. PatternValue and the
// library generation both evaluate curves through these, so that a curve computed once
// per prefix and raised per suffix is bit-identical to the formula evaluated per code.

#include <string>
#include <string_view>

namespace model::curve {

enum class Kind {
  Unusable,  // the whole curve is MinLevel
  Nd,
  Ea,
  EbEc,
  De,
  La,
  Cosine,  // "CA", "CB", "CC"
  Ka,
  Lobes,  // the groups "V" and "W"
  Power,  // the group "P" and the family "TA"
};

// The families whose codes are a prefix number up to a highest value: the curves read
// that number, the library enumerates every prefix up to it, in this order.
struct Family {
  std::string_view name;
  Kind kind;
  int highest;
};

inline constexpr Family Families[] = {
    {"EA", Kind::Ea, 65},      {"EB", Kind::EbEc, 79},    {"EC", Kind::EbEc, 96},
    {"DE", Kind::De, 65},      {"LA", Kind::La, 120},     {"CA", Kind::Cosine, 100},
    {"CB", Kind::Cosine, 100}, {"CC", Kind::Cosine, 100}, {"KA", Kind::Ka, 100},
};

struct Shape {
  Kind kind = Kind::Unusable;
  double k = 0;                                  // "EA", "EB", "EC", "DE"
  double r = 0, q = 0, u = 0, s = 0;             // "EB"/"EC" constants R, Q, U, S
  double w = 0;                                  // "LA": the width in radians
  double m = 0;                                  // "CA".."CC", "KA"
  double n = 0;                                  // "CA".."CC": the multiple; "P": the power
  double e = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;  // lobe constants of "V" and "W"
  int h = 0;                                     // "V"/"W": half the offset of the second lobe

  // The curve before the suffix's levels, at the normalised angle a (degrees, -180 to
  // 180) and t = DegToRad(a).
  double Base(double a, double t) const;
};

struct Levels {
  bool hasFloor = false;  // families and "P": the suffix floor applies (suffix > 0)
  double floor = 0;       // the floor F, or for "V"/"W" the floor d
  bool lobes = false;     // "V"/"W": d always applies, as the largest of three values
  bool hasFill = false;   // "W": the fill A from 0 to 2h degrees
  double fill = 0;
  double fillEnd = 0;  // 2h degrees

  // The value of the code at the normalised angle a from its shape's base value.
  double Raise(double base, double a) const {
    if (lobes) {
      double r = base < floor ? floor : base;
      if (hasFill && 0 <= a && a <= fillEnd && r < fill) r = fill;
      return r;
    }
    return hasFloor && base < floor ? floor : base;
  }
};

// The elevation (degrees) by which the tilt letter of a "P" code turns its vertical curve:
// 1 less the letter's place in the alphabet ("A" 1 ... "Z" 26), 1 for any other character.
constexpr double PowerTilt(char letter) {
  return 1 - (letter >= 'A' && letter <= 'Z' ? letter - 'A' + 1 : 0);
}

// The shape of a seven-character code (characters 1 to 5).
Shape ReadShape(std::string_view code);
// The levels of a seven-character code whose shape is usable.
Levels ReadLevels(std::string_view code, const Shape& shape);
// The angle brought into -180 to 180 degrees as the curves expect it.
double NormaliseAngle(double angle);

}  // namespace model::curve
