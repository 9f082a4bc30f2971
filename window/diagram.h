#pragma once
// Polar diagrams of a measured pattern and its approximation.

#include <QColor>
#include <QPicture>
#include <QPoint>
#include <QSize>
#include <QWidget>

#include "model/pattern_table.h"

class QPainter;

namespace window {

inline constexpr int DiagramMarginPx = 18;
inline constexpr int LabelHeightPx = 10;

inline const QColor DiagramBackground{224, 224, 224};
inline const QColor GridColor{128, 128, 128};
inline const QColor MeasuredColor{128, 0, 0};
inline const QColor ApproximationColor{0, 0, 128};

// Shows the last recorded diagram, unscaled, over a white background.
class DiagramView : public QWidget {
  Q_OBJECT
 public:
  explicit DiagramView(QWidget* parent = nullptr);
  void SetPicture(const QPicture& picture);
  const QPicture& Picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPicture picture_;
};

// The point at radius p and screen angle f (degrees counter-clockwise from the x axis,
// y up), each product truncated on its own as the diagrams' pixel grid requires.
QPoint PolarPoint(int cx, int cy, double p, double screenDeg);

// The largest finite magnitude of the usable rows of both tables, or 1 when that is 0.
double MaxAbsValue(const model::PatternTable& first, const model::PatternTable& second);

// Compass orientation puts 0 degrees at the top, clockwise; otherwise 0 is at the right,
// counter-clockwise.
void DrawPolarGrid(QPainter& painter, QSize size, int cx, int cy, int radius, int labelHeight,
                   bool compass);
void DrawPatternCurve(QPainter& painter, int cx, int cy, int radius,
                      const model::PatternTable& table, double scale, const QColor& color,
                      int width, bool compass);

// The whole diagram of one control's size, from scratch.
QPicture RenderDiagram(QSize size, const model::PatternTable& measured,
                       const model::PatternTable& approximation, bool compass);

void DrawDiagram(DiagramView& view, const model::PatternTable& measured,
                 const model::PatternTable& approximation, bool compass);

}  // namespace window
