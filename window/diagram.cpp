#include "window/diagram.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLine>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QPoint>
#include <algorithm>
#include <cmath>
#include <vector>

#include "model/pattern.h"

namespace window {

namespace {

constexpr int RingCount = 5;
constexpr int GridStepDeg = 30;
constexpr int LabelGapPx = 10;
constexpr int BottomLabelExtraPx = 5;

bool IsUsable(const std::vector<double>& row) { return row.size() >= 2; }

QFont DiagramFont(int pixelSize) {
  QFont font(QStringLiteral("Serif"));
  font.setStyleHint(QFont::Serif);
  font.setPixelSize(pixelSize);
  return font;
}

// Text placed by its top-left corner rather than by its baseline.
void DrawTextAt(QPainter& painter, int x, int y, const QString& text) {
  painter.drawText(QPoint(x, y + painter.fontMetrics().ascent()), text);
}

// Offsets come from the standard GUI font, not from the label's own extent, so that they
// depend on the nominal angle alone.
void DrawAngleLabel(QPainter& painter, int labelHeight, int angle, int x, int y,
                    const QString& text) {
  const QFontMetrics standard(QApplication::font());
  const int fw = standard.averageCharWidth();
  const int fh = standard.height();
  int k = angle % 360;
  if (k < 0) k += 360;
  int dx = 0;
  int dy = 0;
  if (k == 0) {
    dx = -fw / 2;
  } else if (k < 90) {
  } else if (k == 90) {
    dx = -fw;
    dy = -fh / 2;
  } else if (k < 180) {
    dx = -fw / 2;
    dy = -fh / 2;
  } else if (k < 270) {
    dx = -fw;
    dy = -fh / 2;
  } else if (k == 270) {
    dx = -fw - BottomLabelExtraPx;
    dy = -fh / 2;
  } else {
    dx = -fw;
  }
  painter.setFont(DiagramFont(labelHeight));
  painter.setPen(Qt::black);
  DrawTextAt(painter, x + dx, y + dy, text);
}

}  // namespace

DiagramView::DiagramView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void DiagramView::SetPicture(const QPicture& picture) {
  picture_ = picture;
  update();
}

void DiagramView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  painter.drawPicture(0, 0, picture_);
}

QPoint PolarPoint(int cx, int cy, double p, double screenDeg) {
  const double rad = screenDeg * model::Pi / 180;
  return {cx + static_cast<int>(p * std::cos(rad)), cy - static_cast<int>(p * std::sin(rad))};
}

double MaxAbsValue(const model::PatternTable& first, const model::PatternTable& second) {
  double m = 0;
  for (const auto* table : {&first, &second}) {
    for (const auto& row : *table) {
      if (!IsUsable(row)) continue;
      const double v = std::abs(row[1]);
      // An infinite scale would put every other point at the centre or nowhere.
      if (std::isfinite(v) && v > m) m = v;
    }
  }
  return m == 0 ? 1.0 : m;
}

void DrawPolarGrid(QPainter& painter, QSize size, int cx, int cy, int radius, int labelHeight,
                   bool compass) {
  painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
  painter.setPen(QPen(GridColor, 1));

  // A ring is 360 straight lines from degree to degree, one polyline for the picture:
  // a picture stores every separate line as a record of its own, and thousands of them
  // make recording and replaying it slower than an edit may take.
  const int step = radius / RingCount;
  if (step > 0) {
    std::vector<QPoint> ring(361);
    for (int r = step; r < radius; r += step) {
      for (int d = 0; d <= 360; ++d) ring[d] = PolarPoint(cx, cy, r, 90 - d);
      painter.drawPolyline(ring.data(), static_cast<int>(ring.size()));
    }
  }
  std::vector<QLine> spokes;
  for (int d = 0; d < 360; d += GridStepDeg) {
    spokes.emplace_back(QPoint(cx, cy), PolarPoint(cx, cy, radius, 90 - d));
  }
  painter.drawLines(spokes.data(), static_cast<int>(spokes.size()));

  for (int e = 0; e < 360; e += GridStepDeg) {
    const QPoint at = PolarPoint(cx, cy, radius + LabelGapPx, compass ? 90 - e : e);
    const int shown = compass || e <= 180 ? e : e - 360;
    DrawAngleLabel(painter, labelHeight, e, at.x(), at.y(), QString::number(shown) + QChar(0x00B0));
  }
}

void DrawPatternCurve(QPainter& painter, int cx, int cy, int radius,
                      const model::PatternTable& table, double scale, const QColor& color,
                      int width, bool compass) {
  std::vector<QPoint> points;
  points.reserve(table.size());
  for (const auto& row : table) {
    if (!IsUsable(row)) continue;
    const double screenDeg = compass ? 90 - row[0] : row[0];
    const double value = std::abs(row[1]);
    // Such a point has no place on the screen; the curve joins its neighbours instead.
    if (!std::isfinite(screenDeg * model::Pi) || !std::isfinite(value)) continue;
    double p = value / scale * radius;
    if (!(p <= radius)) p = radius;
    points.push_back(PolarPoint(cx, cy, p, screenDeg));
  }
  if (points.size() < 2) return;

  // Closed through the first point again; with two points that is one line there and back.
  points.push_back(points.front());
  painter.setPen(QPen(color, width));
  painter.drawPolyline(points.data(), static_cast<int>(points.size()));
}

QPicture RenderDiagram(QSize size, const model::PatternTable& measured,
                       const model::PatternTable& approximation, bool compass) {
  QPicture picture;
  picture.setBoundingRect(QRect(QPoint(0, 0), size));
  QPainter painter(&picture);
  painter.fillRect(QRect(QPoint(0, 0), size), DiagramBackground);

  const int cx = size.width() / 2;
  const int cy = size.height() / 2;
  const int radius = std::min(cx, cy) - DiagramMarginPx;
  const double scale = MaxAbsValue(measured, approximation);

  if (measured.size() >= 2 || approximation.size() >= 2) {
    DrawPolarGrid(painter, size, cx, cy, radius, LabelHeightPx, compass);
    if (measured.size() >= 2) {
      DrawPatternCurve(painter, cx, cy, radius, measured, scale, MeasuredColor, 2, compass);
    }
    if (approximation.size() >= 2) {
      DrawPatternCurve(painter, cx, cy, radius, approximation, scale, ApproximationColor, 2,
                       compass);
    }
  } else {
    painter.setFont(DiagramFont(LabelHeightPx));
    painter.setPen(Qt::black);
    DrawTextAt(painter, cx - 50, cy, QApplication::translate("Diagram", "Not enough data"));
  }
  painter.end();
  return picture;
}

void DrawDiagram(DiagramView& view, const model::PatternTable& measured,
                 const model::PatternTable& approximation, bool compass) {
  view.SetPicture(RenderDiagram(view.size(), measured, approximation, compass));
}

}  // namespace window
