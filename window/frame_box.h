#pragma once
// A frame around a group of widgets, its caption on the top line.

#include <QGroupBox>

class QPaintEvent;

namespace window {

// Qt's styles draw a group box's top line below its caption, while the window's layout
// places the enclosed widgets from just under the box's top edge. Here the top line runs
// through the middle of the caption, broken where the caption stands, as classic frames
// are drawn, so the widgets below it sit inside the frame. Nothing but the line and the
// caption is painted: what the frame encloses keeps its own colours.
class FrameBox : public QGroupBox {
  Q_OBJECT
 public:
  explicit FrameBox(const QString& title, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace window
