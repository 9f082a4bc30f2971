#include "window/pattern_text.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "xlsx/cells.h"

namespace window {

namespace {

constexpr double FullTurnDeg = 360.0;
constexpr double SameAngleDeg = 1e-9;  // closer angles are one measurement
constexpr double DegenerateSegmentDeg = 1e-10;

// Overflow and underflow as the C library reports them (infinity, or a tiny or zero
// value), which from_chars leaves to the caller. The text is plain decimal here, so the
// "C" locale only fixes the decimal mark, which QApplication may have set otherwise.
double ReadOutOfRange(std::string_view number) {
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  const std::string copy(number);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

struct Point {
  double angle;
  double value;
};

double Interpolate(const Point& a, const Point& b, double x) {
  if (std::abs(b.angle - a.angle) < DegenerateSegmentDeg) return a.value;
  return a.value + ((x - a.angle) * (b.value - a.value)) / (b.angle - a.angle);
}

}  // namespace

int PatternCharFilter(int c) {
  const bool allowed = (c >= '0' && c <= '9') || c == '\t' || c == '\n' || c == ' ' || c == ',' ||
                       c == '-' || c == '.' || c == ';';
  return allowed ? c : 0;
}

double ReadNumber(std::string_view token) {
  while (!token.empty() && xlsx::IsBlank(token.front())) token.remove_prefix(1);
  bool negative = false;
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  // from_chars would also take "inf", "nan" and the like, which are no decimal numbers.
  if (token.empty() ||
      !(std::isdigit(static_cast<unsigned char>(token.front())) || token.front() == '.')) {
    return 0.0;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error == std::errc::invalid_argument) return 0.0;
  if (error == std::errc::result_out_of_range) {
    value = ReadOutOfRange(token.substr(0, static_cast<std::size_t>(end - token.data())));
  }
  return negative ? -value : value;
}

model::PatternTable ParsePatternLines(std::string_view text) {
  model::PatternTable rows;
  while (!text.empty()) {
    const std::size_t lineEnd = std::min(text.find('\n'), text.size());
    std::string line(xlsx::TrimBlanks(text.substr(0, lineEnd)));
    text.remove_prefix(std::min(lineEnd + 1, text.size()));
    std::replace(line.begin(), line.end(), ';', ' ');
    std::replace(line.begin(), line.end(), '\t', ' ');

    std::string_view rest = line;
    std::string_view tokens[2];
    int count = 0;
    while (count < 2 && !rest.empty()) {
      const std::size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t length = std::min(rest.find(' '), rest.size());
      tokens[count++] = rest.substr(0, length);
      rest.remove_prefix(length);
    }
    if (count < 2) continue;
    const double angle = ReadNumber(tokens[0]);
    // An angle beyond every number has no direction to draw or compare at.
    if (!std::isfinite(angle)) continue;
    rows.push_back({angle, ReadNumber(tokens[1])});
  }
  return rows;
}

void ResampleTo360(model::PatternTable& table) {
  std::vector<Point> points;
  points.reserve(table.size());
  for (const auto& row : table) {
    if (row.size() < 2 || !std::isfinite(row[0])) continue;
    double angle = std::fmod(row[0], FullTurnDeg);
    if (angle < 0) angle += FullTurnDeg;
    points.push_back({angle, row[1]});
  }
  if (points.empty()) return;

  // Stable, so that of several lines at one angle the one further down the text wins.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.angle < b.angle; });
  std::vector<Point> kept;
  kept.reserve(points.size() + 1);
  for (const Point& p : points) {
    if (!kept.empty() && std::abs(p.angle - kept.back().angle) <= SameAngleDeg) {
      kept.back() = p;
    } else {
      kept.push_back(p);
    }
  }
  // Below the first measured angle the curve comes from the last point, one turn back.
  const Point wrapped{kept.back().angle - FullTurnDeg, kept.back().value};
  kept.push_back({kept.front().angle + FullTurnDeg, kept.front().value});

  model::PatternTable resampled(360);
  std::size_t j = 0;
  for (int d = 0; d < 360; ++d) {
    const double x = d;
    double value;
    if (x < kept.front().angle) {
      value = Interpolate(wrapped, kept.front(), x);
    } else {
      while (j + 2 < kept.size() && x >= kept[j + 1].angle) ++j;
      value = Interpolate(kept[j], kept[j + 1], x);
    }
    resampled[static_cast<std::size_t>(d)] = {x, value};
  }
  table = std::move(resampled);
}

}  // namespace window
