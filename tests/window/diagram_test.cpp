#include "window/diagram.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLine>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <cmath>
#include <limits>
#include <vector>

namespace window {
namespace {

using model::PatternTable;

const QSize LayoutSize(328, 296);  // cx 164, cy 148, R 130
const QColor White(255, 255, 255);

QImage Paint(const QPicture& picture, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.drawPicture(0, 0, picture);
  return image;
}

QImage Render(const PatternTable& measured, const PatternTable& approximation, bool compass,
              QSize size = LayoutSize) {
  return Paint(RenderDiagram(size, measured, approximation, compass), size);
}

// Lines of width 2 cover their ideal pixel or one next to it, depending on rounding.
bool ColorNear(const QImage& image, QPoint at, const QColor& color, int reach = 1) {
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const QPoint p = at + QPoint(dx, dy);
      if (image.rect().contains(p) && image.pixelColor(p) == color) return true;
    }
  }
  return false;
}

int CountColor(const QImage& image, const QColor& color) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y) == color;
  }
  return count;
}

PatternTable Constant(double value) {
  PatternTable table;
  for (int d = -180; d < 180; ++d) table.push_back({double(d), value});
  return table;
}

// Records what a picture draws: texts with their top-left corners and fonts, and lines and
// polylines with their pens' colours.
struct RecordedText {
  QString text;
  QPointF topLeft;
  QFont font;
};

struct RecordedLines {
  QColor color;
  std::vector<QPoint> points;  // a polyline, or the two ends of one straight line
};

struct Recording {
  std::vector<RecordedText> texts;
  std::vector<RecordedLines> lines;
};

class RecordingEngine : public QPaintEngine {
 public:
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& state) override {
    if (state.state() & QPaintEngine::DirtyPen) pen_ = state.pen().color();
  }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  // A picture replays every position in floating point; the diagrams' are whole pixels.
  void drawLines(const QLineF* lines, int count) override {
    for (int i = 0; i < count; ++i) {
      recording.lines.push_back({pen_, {lines[i].p1().toPoint(), lines[i].p2().toPoint()}});
    }
  }
  void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
    if (mode != PolylineMode) return;
    RecordedLines polyline{pen_, {}};
    for (int i = 0; i < count; ++i) polyline.points.push_back(points[i].toPoint());
    recording.lines.push_back(std::move(polyline));
  }
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    recording.texts.push_back({item.text(), p - QPointF(0, item.ascent()), item.font()});
  }
  Type type() const override { return QPaintEngine::User; }
  Recording recording;

 private:
  QColor pen_;
};

class Recorder : public QPaintDevice {
 public:
  explicit Recorder(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDepth:
        return 32;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return int(devicePixelRatioFScale());
      default:
        return 1;
    }
  }
  mutable RecordingEngine engine;

 private:
  QSize size_;
};

Recording Record(const PatternTable& measured, const PatternTable& approximation, bool compass,
                 QSize size = LayoutSize) {
  Recorder recorder(size);
  QPainter painter(&recorder);
  painter.drawPicture(0, 0, RenderDiagram(size, measured, approximation, compass));
  painter.end();
  return recorder.engine.recording;
}

std::vector<RecordedText> Texts(const PatternTable& measured, const PatternTable& approximation,
                                bool compass) {
  return Record(measured, approximation, compass).texts;
}

TEST(MaxAbsValue, TakesTheLargestFiniteMagnitudeOfBothTables) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    PatternTable first, second;
    double scale;
  };
  const std::vector<Case> cases = {
      {{}, {}, 1.0},
      {{{0, 0}, {1, 0}}, {}, 1.0},
      {{{0, 0.25}}, {{0, 0.5}}, 0.5},
      {{{0, -3}}, {{0, 2}}, 3.0},
      {{{0, 9}, {1}}, {{0, 0.1, 7}}, 9.0},
      {{{5}, {6}}, {}, 1.0},
      {{{0, nan}, {1, 0.2}}, {{0, inf}, {1, -inf}}, 0.2},
  };
  for (const Case& c : cases) EXPECT_EQ(MaxAbsValue(c.first, c.second), c.scale);
}

TEST(Diagram, WithoutTwoRowsShowsNotEnoughDataOnGrey) {
  for (const auto& [measured, approximation] :
       std::vector<std::pair<PatternTable, PatternTable>>{{{}, {}}, {{{0, 1}}, {{0, 1}}}}) {
    const QImage image = Render(measured, approximation, true);
    EXPECT_EQ(image.pixelColor(2, 2), DiagramBackground);
    EXPECT_EQ(image.pixelColor(164, 100), DiagramBackground);
    for (int r : {26, 52, 78, 104}) {
      EXPECT_EQ(image.pixelColor(PolarPoint(164, 148, r, 75)), DiagramBackground) << r;
    }
    // The text, dark on grey, lies right of and below (114, 148) and nowhere else.
    int inside = 0, outside = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (image.pixelColor(x, y).value() >= 100) continue;
        (QRect(114, 148, 120, 16).contains(x, y) ? inside : outside) += 1;
      }
    }
    EXPECT_GT(inside, 20);
    EXPECT_EQ(outside, 0);

    const auto texts = Texts(measured, approximation, true);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "Not enough data");
    EXPECT_NEAR(texts[0].topLeft.x(), 114, 0.01);
    EXPECT_NEAR(texts[0].topLeft.y(), 148, 1.0);
    EXPECT_EQ(texts[0].font.pixelSize(), LabelHeightPx);
  }
}

TEST(Diagram, RingsStopShortOfTheOuterRadius) {
  struct Case {
    QSize size;
    std::vector<int> rings, noRings;
  };
  const Case cases[] = {
      {LayoutSize, {26, 52, 78, 104}, {130, 125}},    // R = 130
      {QSize(300, 300), {26, 52, 78, 104, 130}, {}},  // R = 132
  };
  const PatternTable unusable{{1}, {2}};
  for (const Case& c : cases) {
    const QImage image = Render(unusable, {}, true, c.size);
    const int cx = c.size.width() / 2, cy = c.size.height() / 2;
    EXPECT_EQ(image.pixelColor(2, 2), White);
    // Rings are the same in both orientations; 15 degrees keeps clear of the spokes.
    for (int r : c.rings) {
      for (int d : {15, 100, 200, 285}) {
        EXPECT_EQ(image.pixelColor(PolarPoint(cx, cy, r, 90 - d)), GridColor) << r << " " << d;
      }
    }
    for (int r : c.noRings) EXPECT_EQ(image.pixelColor(PolarPoint(cx, cy, r, 75)), White) << r;
    // Fewer than two usable rows draw no curve.
    EXPECT_EQ(CountColor(image, MeasuredColor), 0);
  }
}

TEST(Diagram, TwelveSpokesReachTheOuterRadius) {
  for (bool compass : {true, false}) {
    const QImage image = Render({}, {{1}, {2}}, compass);
    for (int d = 0; d < 360; d += 30) {
      // The labels at 240 and 270 degrees reach over their spokes' ends.
      if (d != 240 && d != 270) {
        EXPECT_EQ(image.pixelColor(PolarPoint(164, 148, 130, 90 - d)), GridColor) << d;
      }
      EXPECT_TRUE(ColorNear(image, PolarPoint(164, 148, 117, 90 - d), GridColor)) << d;
    }
    EXPECT_EQ(image.pixelColor(PolarPoint(164, 148, 120, 90 - 45)), White);
  }
}

// Below a ring step of one pixel the grid keeps its spokes and labels, and the curves their
// scale, all at the outer radius as computed, also where it is 0 or negative.
TEST(Diagram, TinyControlsDrawWithoutRings) {
  struct Case {
    QSize size;
    int radius;
  };
  const Case cases[] = {
      {QSize(80, 40), 2}, {QSize(45, 45), 4},  {QSize(38, 60), 1},
      {QSize(36, 36), 0}, {QSize(20, 30), -8}, {QSize(0, 0), -18},
  };
  const PatternTable measured = Constant(0.5);
  const Recording layout = Record(measured, {}, false);
  for (const Case& c : cases) {
    const int cx = c.size.width() / 2, cy = c.size.height() / 2;
    const Recording tiny = Record(measured, {}, false, c.size);

    std::vector<std::vector<QPoint>> grid, curves;
    for (const RecordedLines& lines : tiny.lines) {
      if (lines.color == GridColor) grid.push_back(lines.points);
      if (lines.color == MeasuredColor) curves.push_back(lines.points);
    }
    // Nothing in grey but the spokes; one whose end falls on the centre is a dot, no line.
    std::vector<std::vector<QPoint>> spokes;
    for (int d = 0; d < 360; d += 30) {
      const QPoint end = PolarPoint(cx, cy, c.radius, 90 - d);
      if (end != QPoint(cx, cy)) spokes.push_back({QPoint(cx, cy), end});
    }
    EXPECT_EQ(grid, spokes) << c.radius;

    // The constant curve lies on the outer radius, closed through its first point.
    ASSERT_EQ(curves.size(), 1u) << c.radius;
    const std::vector<QPoint>& curve = curves[0];
    ASSERT_EQ(curve.size(), measured.size() + 1) << c.radius;
    for (std::size_t i = 0; i < measured.size(); ++i) {
      EXPECT_EQ(curve[i], PolarPoint(cx, cy, c.radius, measured[i][0])) << c.radius << " " << i;
    }
    EXPECT_EQ(curve.back(), curve.front());

    // The labels stand at the radius plus 10, offset as in a diagram of the layout's size.
    ASSERT_EQ(tiny.texts.size(), layout.texts.size());
    for (std::size_t i = 0; i < tiny.texts.size(); ++i) {
      const int e = 30 * int(i);
      EXPECT_EQ(tiny.texts[i].text, layout.texts[i].text);
      EXPECT_EQ(tiny.texts[i].topLeft - QPointF(PolarPoint(cx, cy, c.radius + 10, e)),
                layout.texts[i].topLeft - QPointF(PolarPoint(164, 148, 140, e)))
          << c.radius << " " << e;
    }
  }
}

TEST(Diagram, LabelsNameTheAnglesOfEachOrientation) {
  const QFontMetrics standard(QApplication::font());
  const int fw = standard.averageCharWidth(), fh = standard.height();
  struct Case {
    int e;
    const char* compassText;
    const char* mathText;
    QPoint offset;
  };
  const Case cases[] = {
      {0, "0°", "0°", {-(fw / 2), 0}},
      {30, "30°", "30°", {0, 0}},
      {90, "90°", "90°", {-fw, -(fh / 2)}},
      {120, "120°", "120°", {-(fw / 2), -(fh / 2)}},
      {180, "180°", "180°", {-fw, -(fh / 2)}},
      {210, "210°", "-150°", {-fw, -(fh / 2)}},
      {270, "270°", "-90°", {-fw - 5, -(fh / 2)}},
      {330, "330°", "-30°", {-fw, 0}},
  };
  for (bool compass : {true, false}) {
    const auto texts = Texts(Constant(1), {}, compass);
    ASSERT_EQ(texts.size(), 12u);
    for (const Case& c : cases) {
      const RecordedText& label = texts[c.e / 30];
      EXPECT_EQ(label.text, QString::fromUtf8(compass ? c.compassText : c.mathText));
      const QPoint at = PolarPoint(164, 148, 140, compass ? 90 - c.e : c.e) + c.offset;
      EXPECT_NEAR(label.topLeft.x(), at.x(), 0.01) << c.e;
      EXPECT_NEAR(label.topLeft.y(), at.y(), 1.0) << c.e;
      EXPECT_EQ(label.font.pixelSize(), LabelHeightPx);
      EXPECT_EQ(label.font.styleHint(), QFont::Serif);
    }
  }
}

// Worked out by hand for the layout's size (centre 164, 148; R 130; labels at radius 140),
// each product truncated on its own and y growing downwards: the horizontal diagram has 0
// degrees at the top and turns clockwise, the vertical one has 0 at the right and turns
// counter-clockwise.
TEST(Diagram, QuarterAnglesAndACurvePointLandOnTheirPixels) {
  const QFontMetrics standard(QApplication::font());
  const int fw = standard.averageCharWidth(), fh = standard.height();
  // Radii 130, 65, 32.5, 97.5 and 81.25 at 0, 90, 180, 270 and 30 degrees.
  const PatternTable measured{{0, 1}, {90, 0.5}, {180, 0.25}, {270, 0.75}, {30, 0.625}};
  // The horizontal diagram first, then the vertical one; each curve closed through its first
  // point. The point at 30 degrees lies at the screen angle 60 in the horizontal diagram:
  // (164 + trunc(40.625), 148 - trunc(70.36)); at 30 in the vertical one:
  // (164 + trunc(70.36), 148 - trunc(40.625)).
  const std::vector<QPoint> curves[] = {
      {{164, 18}, {229, 148}, {164, 180}, {67, 148}, {204, 78}, {164, 18}},
      {{294, 148}, {164, 83}, {132, 148}, {164, 245}, {234, 108}, {294, 148}},
  };
  // The labels at 0, 90, 180 and 270 degrees: their texts and top-left corners.
  struct Label {
    const char* text;
    QPoint topLeft;
  };
  const Label labels[2][4] = {
      {{"0°", {164 - fw / 2, 8}},
       {"90°", {304 - fw, 148 - fh / 2}},
       {"180°", {164 - fw, 288 - fh / 2}},
       {"270°", {24 - fw - 5, 148 - fh / 2}}},
      {{"0°", {304 - fw / 2, 148}},
       {"90°", {164 - fw, 8 - fh / 2}},
       {"180°", {24 - fw, 148 - fh / 2}},
       {"-90°", {164 - fw - 5, 288 - fh / 2}}},
  };
  for (int diagram = 0; diagram < 2; ++diagram) {
    const Recording recording = Record(measured, {}, diagram == 0);
    std::vector<std::vector<QPoint>> drawn;
    for (const RecordedLines& lines : recording.lines) {
      if (lines.color == MeasuredColor) drawn.push_back(lines.points);
    }
    EXPECT_EQ(drawn, std::vector<std::vector<QPoint>>{curves[diagram]}) << diagram;

    ASSERT_EQ(recording.texts.size(), 12u);
    for (int quarter = 0; quarter < 4; ++quarter) {
      const Label& expected = labels[diagram][quarter];
      const RecordedText& label = recording.texts[3 * quarter];
      EXPECT_EQ(label.text, QString::fromUtf8(expected.text));
      EXPECT_NEAR(label.topLeft.x(), expected.topLeft.x(), 0.01) << expected.text;
      EXPECT_NEAR(label.topLeft.y(), expected.topLeft.y(), 1.0) << expected.text;
    }
  }
}

TEST(Diagram, CurvesFollowTheOrientation) {
  // Value 1 at 10 degrees, 0 opposite: a line from the centre out to 10 degrees and back.
  const PatternTable spike{{10, 1}, {200, 0}};
  const QPoint compassTip = PolarPoint(164, 148, 130, 80);
  const QPoint mathTip = PolarPoint(164, 148, 130, 10);

  QImage image = Render(spike, {}, true);
  EXPECT_TRUE(ColorNear(image, compassTip, MeasuredColor));
  EXPECT_FALSE(ColorNear(image, mathTip, MeasuredColor, 3));

  image = Render({}, spike, false);
  EXPECT_TRUE(ColorNear(image, mathTip, ApproximationColor));
  EXPECT_FALSE(ColorNear(image, compassTip, ApproximationColor, 3));
  EXPECT_EQ(CountColor(image, MeasuredColor), 0);
}

TEST(Diagram, NegativeValuesAreDrawnAtTheirMagnitudeInTheirOwnDirection) {
  const QImage image = Render({{10, -1}, {200, 0}}, {}, true);
  EXPECT_TRUE(ColorNear(image, PolarPoint(164, 148, 130, 80), MeasuredColor));
  EXPECT_FALSE(ColorNear(image, PolarPoint(164, 148, 130, 260), MeasuredColor, 3));
}

TEST(Diagram, BothCurvesShareOneScale) {
  // The measured 2 reaches R; the approximation's 1 lies at half of it.
  const PatternTable measured{{0, 2}, {180, 2}};
  const QImage image = Render(measured, Constant(1), true);
  EXPECT_TRUE(ColorNear(image, PolarPoint(164, 148, 130, 90), MeasuredColor));
  for (int d : {45, 135, 225, 315}) {
    EXPECT_TRUE(ColorNear(image, PolarPoint(164, 148, 65, 90 - d), ApproximationColor)) << d;
    EXPECT_FALSE(ColorNear(image, PolarPoint(164, 148, 130, 90 - d), ApproximationColor, 3));
  }
  // Alone, a constant curve lies on the outer radius, whatever its level.
  const QImage alone = Render({}, Constant(1e-10), false);
  EXPECT_TRUE(ColorNear(alone, PolarPoint(164, 148, 130, 45), ApproximationColor));
}

TEST(Diagram, PointsWithoutAFiniteValueAreSkipped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PatternTable measured{{0, inf}, {90, 0.5}, {180, nan}, {270, 0.5}, {1e308, 0.5}};
  const QImage image = Render(measured, {}, true);
  // The scale is 0.5: the points at 90 and 270 reach R, joined through the centre.
  EXPECT_TRUE(ColorNear(image, PolarPoint(164, 148, 130, 0), MeasuredColor));
  EXPECT_TRUE(ColorNear(image, PolarPoint(164, 148, 130, 180), MeasuredColor));
  EXPECT_FALSE(ColorNear(image, PolarPoint(164, 148, 129, 90), MeasuredColor, 2));
}

TEST(DiagramView, IsWhiteUntilGivenAPictureThenShowsItUnscaled) {
  DiagramView view;
  view.resize(LayoutSize);
  QImage shown = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(CountColor(shown, White), LayoutSize.width() * LayoutSize.height());

  DrawDiagram(view, Constant(1), {}, true);
  shown = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shown, Render(Constant(1), {}, true));
}

}  // namespace
}  // namespace window
