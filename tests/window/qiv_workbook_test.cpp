// Load and Save through the buttons, with Qt's own file dialog and message box driven the
// way a user would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "tests/support/unprivileged.h"
#include "tests/window/qiv_fixture.h"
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

// Closes the next message box with its OK button and hands back its text.
void AnswerMessageBox(QString* text, Qt::TextFormat* format) {
  WhenModalShows([text, format](QWidget* modal) {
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
  DialogSeen load;
  AnswerFileDialog(path, &load);
  Press(W().btnLoad);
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
  WhenModalShows([path, &text, &format](QWidget* modal) {
    AnswerMessageBox(&text, &format);
    ChooseInFileDialog(modal, path);
  });
  Press(W().btnLoad);

  EXPECT_TRUE(text.startsWith("Error loading Excel file:\n")) << text.toStdString();
  EXPECT_GT(text.size(), QString("Error loading Excel file:\n").size());
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_TRUE(text.contains("<b>not_[a]\\work&amp;book.xlsx")) << text.toStdString();
  EXPECT_EQ(W().ItemsH.Text(), "10 0.5\n");
  EXPECT_EQ(W().ItemsV.Text(), vertical);
  // The search after the prompt ran on the unchanged editors.
  EXPECT_EQ(W().ItemsV2.Text(), VerticalCode);
  EXPECT_DOUBLE_EQ(W().MeasuredH[200][1], 0.5);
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
