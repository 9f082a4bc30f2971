#include "window/qiv.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cmath>

#include "tests/window/qiv_fixture.h"

namespace window {
namespace {

using testing_support::HorizontalCode;
using testing_support::QivTest;
using testing_support::VerticalCode;

model::PatternTable CurveOf(const std::string& code) {
  model::PatternTable table;
  model::GetPatternTable(table, code);
  return table;
}

bool IsBlank(DiagramView& view) {
  const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y) != QColor(Qt::white)) return false;
    }
  }
  return true;
}

void MoveToEnd(TextField& field) {
  QTextCursor cursor = field.textCursor();
  cursor.movePosition(QTextCursor::End);
  field.setTextCursor(cursor);
}

TEST_F(QivTest, OpensWithTheExamplesAndNothingDrawn) {
  EXPECT_EQ(W().windowTitle(), "Antenna code approximation ver.1.08");
  EXPECT_EQ(W().ItemsH.Text().toStdString(), HorizontalExample);
  EXPECT_EQ(W().ItemsV.Text().toStdString(), VerticalExample);
  EXPECT_TRUE(W().ItemsH2.Text().isEmpty());
  EXPECT_TRUE(W().ItemsV2.Text().isEmpty());
  EXPECT_TRUE(W().ChBSmooth.isChecked());
  EXPECT_EQ(W().MeasuredH.size(), 360u);
  EXPECT_EQ(W().MeasuredV.size(), 360u);
  EXPECT_TRUE(W().ApproxH.empty());
  EXPECT_TRUE(W().ApproxV.empty());

  W().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W()));
  // As the window shows them, with whatever lies over them.
  const QImage window = W().grab().toImage().convertToFormat(QImage::Format_RGB32);
  for (const DiagramView* view : {&W().drawH, &W().drawV}) {
    const QImage area = window.copy(view->geometry());
    for (int y = 0; y < area.height(); y += 3) {
      for (int x = 0; x < area.width(); x += 3) {
        ASSERT_EQ(area.pixelColor(x, y), QColor(Qt::white)) << x << "," << y;
      }
    }
  }
}

TEST_F(QivTest, HasTheLayoutsFixedSizeAndOnlyACloseBox) {
  EXPECT_EQ(W().size(), QSize(888, 380));
  EXPECT_EQ(W().minimumSize(), QSize(888, 380));
  EXPECT_EQ(W().maximumSize(), QSize(888, 380));
  const Qt::WindowFlags flags = W().windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

  EXPECT_EQ(W().drawH.geometry(), QRect(112, 76, 328, 296));
  EXPECT_EQ(W().drawV.geometry(), QRect(552, 76, 328, 296));
  EXPECT_EQ(W().ItemsV2.geometry(), QRect(452, 52, 96, 20));
  EXPECT_EQ(W().btnSave.geometry(), QRect(784, 8, 100, 24));
  const QRect smooth = W().ChBSmooth.geometry();
  EXPECT_EQ(smooth.right(), 779);
  EXPECT_EQ(smooth.top(), 12);
  EXPECT_EQ(smooth.height(), 16);
  EXPECT_GE(smooth.width(), std::max(76, W().ChBSmooth.sizeHint().width()));
  EXPECT_EQ(W().LabV.title(), "Vertical");
  EXPECT_EQ(W().btnFind.text(), "Find similarity");
  // The frames lie over the editors; a click must still reach them.
  W().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W()));
  EXPECT_TRUE(W().ItemsH.isAncestorOf(W().childAt(60, 200)));
  EXPECT_TRUE(W().drawH.isAncestorOf(W().childAt(200, 200)) || W().childAt(200, 200) == &W().drawH);
}

// How many pixels of the straight row or column from one point to another, both included,
// are not of the colour.
int PixelsNotOf(const QImage& image, QPoint from, QPoint to, const QColor& color) {
  const QPoint step(to.x() > from.x(), to.y() > from.y());
  int count = 0;
  for (QPoint p = from;; p += step) {
    count += image.pixelColor(p) != color;
    if (p == to) return count;
  }
}

// Each frame is a line round its code field, editor and diagram; its top line runs above the
// code field and is broken where the caption stands.
TEST_F(QivTest, FramesEncloseTheirCodeFieldEditorAndDiagram) {
  W().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W()));
  const QImage window = W().grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QColor background = window.pixelColor(2, WindowHeight / 2);
  struct Group {
    const FrameBox& frame;
    std::vector<const QWidget*> enclosed;  // the code field first
  };
  const Group groups[] = {
      {W().LabH, {&W().ItemsH2, &W().ItemsH, &W().drawH}},
      {W().LabV, {&W().ItemsV2, &W().ItemsV, &W().drawV}},
  };
  for (const Group& g : groups) {
    const QRect box = g.frame.geometry();
    const QRect field = g.enclosed.front()->geometry();
    const QRect diagram = g.enclosed.back()->geometry();

    // Above the diagram nothing but the top line differs from the window's background.
    const int x = diagram.center().x();
    std::vector<int> marked;
    for (int y = box.top(); y < diagram.top(); ++y) {
      if (window.pixelColor(x, y) != background) marked.push_back(y);
    }
    ASSERT_EQ(marked.size(), 1u) << g.frame.title().toStdString();
    const int top = marked[0];
    const QColor line = window.pixelColor(x, top);
    EXPECT_NE(line, background);
    EXPECT_LT(top, field.top());

    // Left, right and bottom lines, one pixel wide, along the box's own edges.
    const QPoint topLeft(box.left(), top), topRight(box.right(), top);
    const QPoint left(-1, 0), right(1, 0), down(0, 1);
    EXPECT_EQ(PixelsNotOf(window, topLeft, box.bottomLeft(), line), 0);
    EXPECT_EQ(PixelsNotOf(window, topRight, box.bottomRight(), line), 0);
    EXPECT_EQ(PixelsNotOf(window, box.bottomLeft(), box.bottomRight(), line), 0);
    EXPECT_EQ(PixelsNotOf(window, topLeft + left, box.bottomLeft() + left, background), 0);
    EXPECT_EQ(PixelsNotOf(window, topRight + right, box.bottomRight() + right, background), 0);
    EXPECT_EQ(PixelsNotOf(window, box.bottomLeft() + down, box.bottomRight() + down, background),
              0);
    const QRect inside(QPoint(box.left() + 1, top + 1), QPoint(box.right() - 1, box.bottom() - 1));
    // Beneath what it encloses: a window's children are listed from the bottom of the stack.
    const QObjectList& stack = W().children();
    for (const QWidget* widget : g.enclosed) {
      EXPECT_TRUE(inside.contains(widget->geometry()));
      EXPECT_LT(stack.indexOf(&g.frame), stack.indexOf(widget));
    }

    // The top line has one break, near its left end, and the caption's dark text stands in it.
    std::vector<int> gap;
    for (int bx = box.left(); bx <= box.right(); ++bx) {
      if (window.pixelColor(bx, top) != line) gap.push_back(bx);
    }
    ASSERT_FALSE(gap.empty());
    EXPECT_EQ(gap.back() - gap.front() + 1, int(gap.size())) << "one break only";
    EXPECT_GT(gap.front(), box.left());
    EXPECT_LT(gap.back(), field.right());
    int dark = 0, darkOutside = 0;
    for (int y = box.top(); y < field.top(); ++y) {
      for (int bx = box.left(); bx <= box.right(); ++bx) {
        if (window.pixelColor(bx, y).value() >= 100) continue;
        ++dark;
        darkOutside += bx <= gap.front() || bx >= gap.back();
      }
    }
    EXPECT_EQ(darkOutside, 0);
    EXPECT_GT(dark, 20);
  }
}

TEST_F(QivTest, PatternEditorsDropTypedCharactersOutsideTheirSet) {
  QSignalSpy edits(&W().ItemsH, &TextField::userEdited);
  QTest::keyClicks(&W().ItemsH, "aZ+e*_");
  EXPECT_EQ(W().ItemsH.Text().toStdString(), HorizontalExample);
  EXPECT_EQ(edits.count(), 0);
  EXPECT_TRUE(W().ApproxH.empty());  // no edit handler ran

  QTest::keyClicks(&W().ItemsV, "1 2,3-4.5;6");
  QTest::keyClick(&W().ItemsV, Qt::Key_Tab);
  QTest::keyClick(&W().ItemsV, Qt::Key_Return);
  EXPECT_EQ(W().ItemsV.Text().toStdString(), "1 2,3-4.5;6\t\n" + std::string(VerticalExample));
  // The edit handler ran: the approximations now hold the code fields' curves.
  EXPECT_EQ(W().ApproxH.size(), 360u);
}

TEST_F(QivTest, PastedTextIsNotFiltered) {
  QApplication::clipboard()->setText("x1 y2\n");
  QSignalSpy edits(&W().ItemsH, &TextField::userEdited);
  QTest::keyClick(&W().ItemsH, Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(W().ItemsH.Text().startsWith("x1 y2\n0 1\n"));
  EXPECT_GE(edits.count(), 1);
  EXPECT_EQ(W().ApproxV.size(), 360u);
}

// Keys whose text Qt's text control inserts although it is no plain printable character,
// or comes with a modifier that is no shortcut.
void TypeUnusual(QWidget& field) {
  QTest::keyClick(&field, Qt::Key_A, Qt::MetaModifier);
  for (const QString& text :
       {QStringLiteral("\u200d"), QStringLiteral("\U0001F600"), QStringLiteral("\ue000")}) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(&field, &press);
  }
}

TEST_F(QivTest, UnusualKeysObeyTheTypingRulesToo) {
  TypeUnusual(W().ItemsH);
  EXPECT_EQ(W().ItemsH.Text().toStdString(), HorizontalExample);
  CodeField& field = W().ItemsH2;
  QTest::keyClicks(&field, "007EB22");
  TypeUnusual(field);
  EXPECT_EQ(field.Text(), "007EB22");
}

TEST_F(QivTest, CodeFieldsRefuseWhatWouldEndBeyondSevenCharacters) {
  CodeField& field = W().ItemsH2;
  QTest::keyClicks(&field, "007EB22");
  EXPECT_EQ(field.Text(), "007EB22");
  QTest::keyClicks(&field, "9");
  QTest::keyClick(&field, Qt::Key_Return);
  EXPECT_EQ(field.Text(), "007EB22");
  QApplication::clipboard()->setText("X");
  QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(field.Text(), "007EB22");
  // What the curve shows is the typed library code's.
  EXPECT_EQ(W().ApproxH, CurveOf("007EB22"));

  // Replacing a selection counts from where the selection starts.
  field.selectAll();
  QApplication::clipboard()->setText("045EA20");
  QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(field.Text(), "045EA20");
  field.selectAll();
  QApplication::clipboard()->setText("045EA201");
  QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(field.Text(), "045EA20");

  // Within the limit anything goes, a line break included.
  field.SetText("");
  QTest::keyClicks(&field, "ab");
  QTest::keyClick(&field, Qt::Key_Return);
  QTest::keyClick(&field, Qt::Key_Tab);
  EXPECT_EQ(field.Text(), "ab\n\t");
}

TEST_F(QivTest, SystemTextRunsNoEditHandler) {
  QSignalSpy codeEdits(&W().ItemsV2, &TextField::userEdited);
  QSignalSpy patternEdits(&W().ItemsV, &TextField::userEdited);
  W().ItemsV.SetText("0 1\n");
  W().ItemsV2.SetText("NOT_FOUND");
  EXPECT_EQ(codeEdits.count(), 0);
  EXPECT_EQ(patternEdits.count(), 0);
  EXPECT_EQ(W().ItemsV2.Text(), "NOT_FOUND");  // longer than a code, shown whole
  EXPECT_TRUE(W().ApproxV.empty());
}

TEST_F(QivTest, AnEditRedrawsBothDiagramsFromAllFourFields) {
  W().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W()));
  QTest::keyClicks(&W().ItemsV2, "0");
  EXPECT_EQ(W().ApproxV, CurveOf("0"));
  EXPECT_EQ(W().ApproxH, CurveOf(""));
  EXPECT_FALSE(IsBlank(W().drawH));
  EXPECT_FALSE(IsBlank(W().drawV));
  const QImage before = W().drawH.grab().toImage();

  MoveToEnd(W().ItemsH);
  QTest::keyClicks(&W().ItemsH, "180 1");
  EXPECT_DOUBLE_EQ(W().MeasuredH[180][1], 1.0);
  EXPECT_NE(W().drawH.grab().toImage(), before);
}

TEST_F(QivTest, FindFillsTheCodeFieldsAndSmoothsTheVerticalCurve) {
  QSignalSpy edits(&W().ItemsH2, &TextField::userEdited);
  QTest::mousePress(&W().btnFind, Qt::LeftButton);
  EXPECT_EQ(W().ItemsH2.Text(), HorizontalCode);
  EXPECT_EQ(W().ItemsV2.Text(), VerticalCode);
  EXPECT_EQ(edits.count(), 0);
  EXPECT_EQ(W().ApproxH, CurveOf(HorizontalCode));

  ASSERT_EQ(W().ApproxV.size(), 360u);
  EXPECT_NE(W().ApproxV, CurveOf(VerticalCode));
  for (int i = 0; i < 360; ++i) {
    ASSERT_EQ(W().ApproxV[i].size(), 2u);
    ASSERT_EQ(W().ApproxV[i][0], i - 180);
    EXPECT_GE(W().ApproxV[i][1], 0.01 - 1e-15);
    EXPECT_LE(W().ApproxV[i][1], 1.0);
  }
  // Worked out from the two curves: "007EB22" is 1 at 0 degrees, 1/sqrt(2) at 7 degrees
  // either side and 0.22 (its floor) from the edge of its beam to 180 degrees; "045EA20" is
  // 0.2 behind. Straight ahead the vertical curve counts alone. Behind, the horizontal back
  // level weighs in: straight back it is all there is, and at 60 degrees over the top
  // (elevation 120) the back vertical level becomes sqrt((0.22 sin 60)^2 + (0.2 cos 60)^2).
  const std::pair<int, double> smoothed[] = {
      {0, 1.0},    {7, 1 / std::sqrt(2.0)},  {-7, 1 / std::sqrt(2.0)},  {90, 0.22}, {-90, 0.22},
      {-180, 0.2}, {120, std::sqrt(0.0463)}, {-120, std::sqrt(0.0463)},
  };
  for (const auto& [elevation, value] : smoothed) {
    EXPECT_NEAR(W().ApproxV[elevation + 180][1], value, 1e-12) << elevation;
  }
  // The search ran at the press; the release runs nothing more.
  W().ItemsH2.SetText("kept");
  QTest::mouseRelease(&W().btnFind, Qt::LeftButton);
  EXPECT_EQ(W().ItemsH2.Text(), "kept");

  // Any edit brings back the vertical code's plain curve.
  QTest::keyClicks(&W().ItemsH, " ");
  EXPECT_EQ(W().ApproxV, CurveOf(VerticalCode));
}

// The shape of the application's cursor override, or -1 for none.
int OverrideShape() {
  const QCursor* cursor = QApplication::overrideCursor();
  return cursor ? cursor->shape() : -1;
}

// A search of a large measurement takes a while: the wait cursor shows until it is done.
TEST_F(QivTest, FindShowsTheWaitCursorWhileItWorks) {
  int whileWorking = -1;
  QObject::connect(&W().ItemsV2, &QPlainTextEdit::textChanged,
                   [&] { whileWorking = OverrideShape(); });
  QTest::mousePress(&W().btnFind, Qt::LeftButton);
  EXPECT_EQ(whileWorking, Qt::WaitCursor);
  EXPECT_EQ(OverrideShape(), -1);
}

TEST_F(QivTest, FindWithoutSmoothingKeepsThePlainCurve) {
  W().ChBSmooth.setChecked(false);
  W().btnFind.setFocus();
  QTest::keyClick(&W().btnFind, Qt::Key_Space);
  EXPECT_EQ(W().ItemsV2.Text(), VerticalCode);
  EXPECT_EQ(W().ApproxV, CurveOf(VerticalCode));

  // Enter on the focused button presses it too.
  W().ItemsV2.SetText("");
  QTest::keyClick(&W().btnFind, Qt::Key_Return);
  EXPECT_EQ(W().ItemsV2.Text(), VerticalCode);
}

TEST_F(QivTest, AHeldKeyPressesAButtonOnce) {
  W().btnFind.setFocus();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
    QKeyEvent first(QEvent::KeyPress, key, Qt::NoModifier, text, false);
    QApplication::sendEvent(&W().btnFind, &first);
    W().ItemsV2.SetText("");
    for (int i = 0; i < 3; ++i) {
      QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, text, true);
      QApplication::sendEvent(&W().btnFind, &repeat);
      QKeyEvent repeatRelease(QEvent::KeyRelease, key, Qt::NoModifier, text, true);
      QApplication::sendEvent(&W().btnFind, &repeatRelease);
    }
    EXPECT_EQ(W().ItemsV2.Text(), "") << "the search ran again for a held key " << key;
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text, false);
    QApplication::sendEvent(&W().btnFind, &release);
  }
}

TEST_F(QivTest, FindOnEmptyEditorsShowsNotFound) {
  W().ItemsH.selectAll();
  QTest::keyClick(&W().ItemsH, Qt::Key_Delete);
  W().ItemsV.SetText("5\n");
  QTest::mousePress(&W().btnFind, Qt::LeftButton);
  QTest::mouseRelease(&W().btnFind, Qt::LeftButton);
  EXPECT_EQ(W().ItemsH2.Text(), "NOT_FOUND");
  EXPECT_EQ(W().ItemsV2.Text(), "NOT_FOUND");
  EXPECT_TRUE(W().MeasuredH.empty());
  EXPECT_TRUE(W().MeasuredV.empty());
  EXPECT_EQ(W().ApproxH, CurveOf("NOT_FOUND"));
  EXPECT_EQ(W().ApproxV, CurveOf("NOT_FOUND"));  // nothing to smooth
}

TEST_F(QivTest, OneFoundCodeIsNotEnoughToSmooth) {
  W().ItemsH.SetText("");
  QTest::mousePress(&W().btnFind, Qt::LeftButton);
  QTest::mouseRelease(&W().btnFind, Qt::LeftButton);
  EXPECT_EQ(W().ItemsH2.Text(), "NOT_FOUND");
  EXPECT_EQ(W().ItemsV2.Text(), VerticalCode);
  EXPECT_EQ(W().ApproxV, CurveOf(VerticalCode));
}

}  // namespace
}  // namespace window
