#include "window/error_prompt.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace window {

namespace {

// The most of the screen's available area that the text takes, leaving room for the icon,
// the button, the margins and the window's frame. The width stays within what Qt's message
// box allows itself on any screen, and no wider than the lines Qt wraps a long text to.
constexpr int TextWidthPercent = 40;
constexpr int TextHeightPercent = 50;
constexpr int MaxTextWidth = 500;
// Longer texts are not measured first, which would lay them out twice: they get the
// largest view. They wrap anywhere, as looking back for a blank to wrap at makes a long run
// without blanks (a path, a quoted value) slow to lay out.
constexpr qsizetype MeasuredCharacters = 10000;

// The widest line and the total height of text laid out as the view lays it out, in lines
// of the given width.
QSizeF LaidOutSize(const QString& text, const QFont& font, qreal lineWidth) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  qreal widest = 0;
  qreal height = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(lineWidth);
      widest = std::max(widest, line.naturalTextWidth());
      height += line.height();
    }
    layout.endLayout();
  }
  return {widest, height};
}

// A read-only view of the text that looks like the message box's own label, as large as
// the text where it fits the screen's share, else as large as that share with a scroll bar.
QPlainTextEdit* MakeTextView(const QLabel& label, const QString& text, const QRect& available,
                             QWidget* parent) {
  auto* view = new QPlainTextEdit(parent);
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The OK button keeps the keyboard; a click puts it in the text.
  view->setFocusPolicy(Qt::ClickFocus);
  view->setFrameShape(QFrame::NoFrame);
  view->setFont(label.font());
  QPalette palette = view->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  view->setPalette(palette);
  view->document()->setDocumentMargin(0);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setPlainText(text);

  const int maxWidth = std::min(available.width() * TextWidthPercent / 100, MaxTextWidth);
  const int maxHeight = available.height() * TextHeightPercent / 100;
  // Beside the text: the text cursor's width at the end of a line, and a pixel of rounding.
  constexpr int Slack = 2;
  if (text.size() <= MeasuredCharacters) {
    const QSizeF size = LaidOutSize(text, view->font(), maxWidth - Slack);
    const int height = static_cast<int>(std::ceil(size.height())) + Slack;
    if (height <= maxHeight) {
      view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      view->setFixedSize(static_cast<int>(std::ceil(size.width())) + Slack, height);
      return view;
    }
  } else {
    view->setWordWrapMode(QTextOption::WrapAnywhere);
  }
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  const int scrollBar = view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
  view->setFixedSize(maxWidth + scrollBar, maxHeight);
  return view;
}

}  // namespace

void ShowErrorPrompt(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Information, QGuiApplication::applicationDisplayName(), QString(),
                  QMessageBox::Ok, parent);
  // A message holds paths and the like; none of it is markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  // The box sizes itself to its label, however tall, and lays a long text out over and over
  // while it does; the text goes into a view of a size that fits the screen instead.
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
  if (label && box.layout() && screen) {
    QPlainTextEdit* view = MakeTextView(*label, text, screen->availableGeometry(), &box);
    if (QLayoutItem* replaced = box.layout()->replaceWidget(label, view)) {
      delete replaced;
      label->hide();
    } else {
      delete view;
    }
  }
  box.exec();
}

}  // namespace window
