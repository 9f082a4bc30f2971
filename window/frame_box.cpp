#include "window/frame_box.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPalette>

namespace window {

namespace {

// The caption starts this far in from the frame's left line, and the top line stops this
// far short of it on either side.
constexpr int CaptionIndentPx = 8;
constexpr int CaptionGapPx = 3;

}  // namespace

FrameBox::FrameBox(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

void FrameBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFontMetrics metrics = fontMetrics();
  const int top = metrics.height() / 2;
  const int right = width() - 1;
  const int bottom = height() - 1;
  const QString caption = title();
  const int captionWidth = metrics.horizontalAdvance(caption);

  // The grey of the text fields' frames, so that nested frames look alike.
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawLine(0, top, 0, bottom);
  painter.drawLine(0, bottom, right, bottom);
  painter.drawLine(right, bottom, right, top);
  if (caption.isEmpty()) {
    painter.drawLine(0, top, right, top);
    return;
  }
  const int breakLeft = CaptionIndentPx - CaptionGapPx;
  const int breakRight = CaptionIndentPx + captionWidth + CaptionGapPx;
  painter.drawLine(0, top, breakLeft, top);
  if (breakRight < right) painter.drawLine(breakRight, top, right, top);

  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(QPoint(CaptionIndentPx, metrics.ascent()), caption);
}

}  // namespace window
