#pragma once
// Antenna codes and the closed-form curve of every family.

#include <array>
#include <string>

namespace model {

// The value of a code that cannot be used; the suffix floor never raises it.
inline constexpr double MinLevel = 1e-10;
// cos(pi/2) in double precision: where a formula defines its curve as empty.
inline constexpr double NullLevel = 6.123233995736766e-17;
// Back levels of the "V" and "W" groups, indexed by the level letter "A" to "I".
inline constexpr std::array<double, 9> BackLevels{1e-5, 0.05, 0.10, 0.15, 0.20,
                                                  0.25, 0.30, 0.35, 0.40};
inline constexpr double Pi = 3.141592653589793;

// The exact product x * x: pow(x, 2) may differ from it in the last place.
constexpr double Square(double x) { return x * x; }
double DegToRad(double x);
double CosDeg(double x);
double SinDeg(double x);

// Linear relative field strength of the code's curve at the angle (degrees from the
// main direction). Never fails: an unusable code gives MinLevel at every angle.
double PatternValue(const std::string& code, double angle);

}  // namespace model
