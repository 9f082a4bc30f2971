// Load and Save through the buttons, with Qt's own file dialog and message box driven the
// way a user would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <cstdlib>

#include "tests/support/unprivileged.h"
#include "tests/window/qiv_fixture.h"
#include "window/error_prompt.h"
#include "window/pattern_workbook.h"

namespace window {
namespace {

using testing_support::HorizontalCode;
using testing_support::QivTest;
using testing_support::VerticalCode;
using testing_support::WhenModalShows;

struct DialogSeen {
  QString directory;
  QStringList filters;
  QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
  QString proposed;
};

// Picks path in a file dialog (or cancels it when path is empty), noting how the dialog
// was set up. Whatever else shows is closed, so that the test goes on.
void ChooseInFileDialog(QWidget* modal, const QString& path, DialogSeen* seen = nullptr) {
  auto* dialog = qobject_cast<QFileDialog*>(modal);
  if (!dialog) {
    ADD_FAILURE() << "expected a file dialog, got " << modal->metaObject()->className();
    modal->close();
    return;
  }
  if (seen) {
    seen->directory = dialog->directory().absolutePath();
    seen->filters = dialog->nameFilters();
    seen->mode = dialog->acceptMode();
    seen->proposed = dialog->selectedFiles().value(0);
  }
  if (path.isEmpty()) {
    dialog->reject();
  } else {
    dialog->selectFile(path);
    // Qt leaves the file-name field alone while that field has the focus, which it may or
    // may not have got by now: type the name there too, as a user would.
    if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
    static_cast<QDialog*>(dialog)->accept();  // as its Open or Save button does
  }
}

void AnswerFileDialog(const QString& path, DialogSeen* seen = nullptr) {
  WhenModalShows([path, seen](QWidget* modal) { ChooseInFileDialog(modal, path, seen); });
}

// Closes the next message box with its OK button and hands back its text, and whether it
// showed under an override cursor.
void AnswerMessageBox(QString* text, Qt::TextFormat* format, bool* underOverride = nullptr) {
  WhenModalShows([text, format, underOverride](QWidget* modal) {
    if (underOverride) *underOverride = QApplication::overrideCursor() != nullptr;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) {
      ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
      modal->close();
      return;
    }
    *text = box->text();
    *format = box->textFormat();
    box->button(QMessageBox::Ok)->click();
  });
}

// How a message box stood on the screen and what it showed.
struct PromptSeen {
  QString text;
  QRect frame;           // the box with its window frame
  QRect available;       // the available area of its screen
  QStringList shown;     // the texts of its visible labels and text views
  bool scrolls = false;  // part of a text is out of sight until scrolled to
};

// Closes the next message box with its OK button and tells how it showed.
void SeeMessageBox(PromptSeen* seen) {
  WhenModalShows([seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) {
      ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
      modal->close();
      return;
    }
    seen->text = box->text();
    seen->frame = box->frameGeometry();
    seen->available = box->screen()->availableGeometry();
    for (const QLabel* label : box->findChildren<QLabel*>()) {
      if (label->isVisible()) seen->shown << label->text();
    }
    for (const QPlainTextEdit* view : box->findChildren<QPlainTextEdit*>()) {
      if (!view->isVisible()) continue;
      seen->shown << view->toPlainText();
      seen->scrolls = seen->scrolls || view->verticalScrollBar()->maximum() > 0 ||
                      view->horizontalScrollBar()->maximum() > 0;
    }
    box->button(QMessageBox::Ok)->click();
  });
}

void ExpectWithinTheScreenShowingAllOf(const PromptSeen& seen, const QString& text) {
  EXPECT_TRUE(seen.available.contains(seen.frame))
      << "box " << seen.frame.width() << "x" << seen.frame.height() << " at " << seen.frame.x()
      << "," << seen.frame.y() << "; screen area " << seen.available.width() << "x"
      << seen.available.height();
  EXPECT_TRUE(seen.text == text) << "the box's text differs from the message";
  EXPECT_TRUE(seen.shown.contains(text)) << "no label or view shows the message as it is";
}

void Press(QPushButton& button) {
  QTest::mousePress(&button, Qt::LeftButton);
  QTest::mouseRelease(&button, Qt::LeftButton);
}

TEST_F(QivTest, SavedApproximationsLoadBackAsMeasurements) {
  Press(W().btnFind);
  const model::PatternTable savedH = W().ApproxH;
  const model::PatternTable savedV = W().ApproxV;
  const QString path = Folder() + "/round trip.xlsx";

  DialogSeen save;
  AnswerFileDialog(path, &save);
  Press(W().btnSave);
  EXPECT_EQ(save.mode, QFileDialog::AcceptSave);
  EXPECT_EQ(save.directory, QCoreApplication::applicationDirPath());
  EXPECT_EQ(save.filters, QStringList{"Excel files (*.xlsx)"});
  EXPECT_EQ(QFileInfo(save.proposed).fileName(), "antenna_patterns.xlsx");
  ASSERT_TRUE(QFile::exists(path));

  W().ItemsH.SetText("");
  W().ItemsV.SetText("");
  // The editors take the pairs under the wait cursor, which goes once Load is done.
  int cursorWhileFilling = -1;
  QObject::connect(W().ItemsH.document(), &QObject::destroyed, [&] {
    const QCursor* cursor = QApplication::overrideCursor();
    cursorWhileFilling = cursor ? cursor->shape() : -1;
  });
  DialogSeen load;
  AnswerFileDialog(path, &load);
  Press(W().btnLoad);
  EXPECT_EQ(cursorWhileFilling, Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(load.mode, QFileDialog::AcceptOpen);
  EXPECT_EQ(load.directory, QCoreApplication::applicationDirPath());
  EXPECT_EQ(load.filters, QStringList{"Excel files (*.xlsx)"});

  const QStringList lines = W().ItemsH.Text().split('\n');
  ASSERT_EQ(lines.size(), 360);
  EXPECT_TRUE(lines.first().startsWith("-180 "));
  EXPECT_TRUE(lines.last().startsWith("179 "));
  EXPECT_EQ(W().ItemsV.Text().split('\n').size(), 360);
  // Row 180 of a curve is 0 degrees, row 0 of a measurement too.
  ASSERT_EQ(W().MeasuredH.size(), 360u);
  EXPECT_NEAR(W().MeasuredH[0][1], savedH[180][1], 1e-14);
  EXPECT_NEAR(W().MeasuredV[90][1], savedV[270][1], 1e-14);
  // Load ends with a search over what it loaded.
  EXPECT_EQ(W().ItemsH2.Text(), HorizontalCode);
  EXPECT_FALSE(W().ItemsV2.Text().isEmpty());
}

TEST_F(QivTest, SaveBeforeAnySearchWritesAnEmptySheet) {
  const QString path = Folder() + "/empty.xlsx";
  AnswerFileDialog(path);
  Press(W().btnSave);
  ASSERT_TRUE(QFile::exists(path));
  const PatternTexts texts = ReadPatternWorkbook(QFile::encodeName(path).toStdString());
  EXPECT_EQ(texts.horizontal, "");
  EXPECT_EQ(texts.vertical, "");
}

TEST_F(QivTest, CancelledDialogsChangeNothingButLoadStillSearches) {
  const QString horizontal = W().ItemsH.Text();
  AnswerFileDialog({});
  Press(W().btnLoad);
  EXPECT_EQ(W().ItemsH.Text(), horizontal);
  EXPECT_EQ(W().ItemsH2.Text(), HorizontalCode);
  EXPECT_EQ(W().ItemsV2.Text(), VerticalCode);

  const QStringList before = QDir(Folder()).entryList(QDir::Files);
  AnswerFileDialog({});
  Press(W().btnSave);
  EXPECT_EQ(QDir(Folder()).entryList(QDir::Files), before);
}

TEST_F(QivTest, ABrokenWorkbookIsReportedAndLeavesTheEditorsAlone) {
  // Characters that rich text would take as markup must show as they are.
  const QString path = Folder() + "/<b>not_[a]\\work&amp;book.xlsx";
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is text, not a zip archive\n");
  }
  W().ItemsH.SetText("10 0.5\n");
  const QString vertical = W().ItemsV.Text();
  QString text;
  Qt::TextFormat format = Qt::RichText;
  // The prompt waits for the user: it shows under the ordinary cursor.
  bool busyAtPrompt = true;
  WhenModalShows([path, &text, &format, &busyAtPrompt](QWidget* modal) {
    AnswerMessageBox(&text, &format, &busyAtPrompt);
    ChooseInFileDialog(modal, path);
  });
  Press(W().btnLoad);

  EXPECT_TRUE(text.startsWith("Error loading Excel file:\n")) << text.toStdString();
  EXPECT_GT(text.size(), QString("Error loading Excel file:\n").size());
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_TRUE(text.contains("<b>not_[a]\\work&amp;book.xlsx")) << text.toStdString();
  EXPECT_FALSE(busyAtPrompt);
  EXPECT_EQ(W().ItemsH.Text(), "10 0.5\n");
  EXPECT_EQ(W().ItemsV.Text(), vertical);
  // The search after the prompt ran on the unchanged editors.
  EXPECT_EQ(W().ItemsV2.Text(), VerticalCode);
  EXPECT_DOUBLE_EQ(W().MeasuredH[200][1], 0.5);
}

// A message quoting a large value used to open, after minutes, a box many times the
// screen's height. Whatever the text, the box fits the screen and every character of the
// text is there to read, as it is; only a text that does not fit has to be scrolled.
TEST_F(QivTest, AnErrorPromptFitsTheScreenAndShowsTheWholeMessage) {
  QString longRun;
  for (int i = 0; i < 300000; ++i) longRun += QChar(u'0' + i % 10);
  QString manyLines;
  for (int i = 0; manyLines.size() < 300000; ++i) {
    manyLines += QString("row %1: <b>&amp;</b>\t[a]\\ %2\n").arg(i).arg(QString(i % 50, u'x'));
  }
  struct Case {
    const char* name;
    QString text;
    bool fits;  // on the screen without scrolling
  };
  const Case cases[] = {
      {"a short message",
       "Error loading Excel file:\nCannot open workbook \"a.xlsx\": not a zip archive", true},
      {"a value of 300,000 characters without blanks",
       "Error loading Excel file:\nCell A1 holds \"" + longRun + "\"", false},
      {"300 kB of lines with markup", "Error saving Excel file:\n" + manyLines, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptSeen seen;
    SeeMessageBox(&seen);
    ShowErrorPrompt(&W(), c.text);
    ExpectWithinTheScreenShowingAllOf(seen, c.text);
    EXPECT_EQ(seen.scrolls, !c.fits);
  }
}

// The longest path that the system opens (4,095 characters and the terminating zero), in
// folders of the longest names allowed and without a blank: the message quotes it whole.
TEST_F(QivTest, AnErrorOverTheLongestPathFitsTheScreen) {
  constexpr int PathMax = 4096;
  constexpr int NameMax = 255;
  QString folder = Folder();
  for (int left = PathMax - 1 - (1 + NameMax) - folder.size(); left > 0;) {
    // A name as long as allowed, unless it would leave room for a separator alone.
    int name = std::min(NameMax, left - 1);
    if (left - (1 + name) == 1) --name;
    folder += "/" + QString(name, u'd');
    left -= 1 + name;
  }
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString path = folder + "/" + QString(NameMax, u'f');
  ASSERT_EQ(path.size(), PathMax - 1);
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is text, not a zip archive\n");
  }
  PromptSeen seen;
  WhenModalShows([path, &seen](QWidget* modal) {
    SeeMessageBox(&seen);
    ChooseInFileDialog(modal, path);
  });
  Press(W().btnLoad);
  EXPECT_TRUE(seen.text.startsWith("Error loading Excel file:\n")) << seen.text.toStdString();
  EXPECT_TRUE(seen.text.contains(path));
  ExpectWithinTheScreenShowingAllOf(seen, seen.text);
}

TEST_F(QivTest, SavingWhereWritingIsRefusedIsReported) {
  const QString folder = Folder() + "/read-only";
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ReadOther | QFileDevice::ExeOther));
  // The temporary folder itself is private; let the unprivileged user look into it.
  QFile::setPermissions(Folder(), QFile::permissions(Folder()) | QFileDevice::ExeOther);
  const QString path = folder + "/antenna_patterns.xlsx";

  Press(W().btnFind);
  // Permissions do not hold back the superuser: as root the save runs as "nobody".
  const std::string stderrFile = (Folder() + "/stderr.txt").toStdString();
  const auto outcome = ::testing_support::RunUnprivileged(
      [&]() -> std::string {
        QString shown;
        Qt::TextFormat shownFormat = Qt::RichText;
        WhenModalShows([path, &shown, &shownFormat](QWidget* modal) {
          AnswerMessageBox(&shown, &shownFormat);
          ChooseInFileDialog(modal, path);
        });
        Press(W().btnSave);
        return (shownFormat == Qt::PlainText ? "plain:" : "other:") + shown.toStdString();
      },
      stderrFile);
  QFile::remove(QString::fromStdString(stderrFile));
  if (outcome.result == ::testing_support::CannotDropPrivileges) GTEST_SKIP() << outcome.result;
  const QString text = QString::fromStdString(outcome.result).section(':', 1);
  const Qt::TextFormat format = outcome.result.starts_with("plain:") ? Qt::PlainText : Qt::RichText;

  EXPECT_TRUE(text.startsWith("Error saving Excel file:\n")) << text.toStdString();
  EXPECT_GT(text.size(), QString("Error saving Excel file:\n").size());
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_FALSE(QFile::exists(path));
  QFile::setPermissions(folder,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace
}  // namespace window
