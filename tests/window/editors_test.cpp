// Filling two text fields at once, as Load does: each field ends up as SetText would leave it.

#include "window/editors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QWidget>
#include <string>

#include "tests/support/unprivileged.h"

namespace window {
namespace {

// What a user sees of a field and what it does next: its text, look and edit state.
struct FieldState {
  QString text;
  QFont font;
  qreal tabStop;
  QTextOption::WrapMode wrap;
  qreal margin;
  bool undoAvailable;
  bool modified;
  int cursor;

  bool operator==(const FieldState&) const = default;
};

FieldState StateOf(const TextField& field) {
  const QTextDocument& document = *field.document();
  return {field.Text(),
          document.defaultFont(),
          document.defaultTextOption().tabStopDistance(),
          document.defaultTextOption().wrapMode(),
          document.documentMargin(),
          document.isUndoAvailable(),
          document.isModified(),
          field.textCursor().position()};
}

// Two fields filled together, and two of the same kind filled one by one with SetText.
class SetTextsTest : public ::testing::Test {
 protected:
  SetTextsTest() {
    together_.setGeometry(0, 0, 96, 296);
    second_.setGeometry(100, 0, 96, 296);
    alone_.setGeometry(200, 0, 96, 296);
    code_.setGeometry(300, 0, 96, 20);
    // A code field's margin, as the window sets it, and a font of the fields' own: each
    // field must keep them.
    second_.document()->setDocumentMargin(1);
    code_.document()->setDocumentMargin(1);
    const QFont serif(QStringLiteral("Serif"), 17);
    together_.setFont(serif);
    alone_.setFont(serif);
    top_.show();
  }

  // Both fields as SetText would leave them, and no edit signal from either.
  void ExpectAsSetText(const std::string& first, const std::string& second) {
    QSignalSpy firstEdits(&together_, &TextField::userEdited);
    QSignalSpy secondEdits(&second_, &TextField::userEdited);
    TextField::SetTexts(together_, first, second_, second);
    alone_.SetText(QString::fromStdString(first));
    code_.SetText(QString::fromStdString(second));
    EXPECT_TRUE(StateOf(together_) == StateOf(alone_)) << first;
    EXPECT_TRUE(StateOf(second_) == StateOf(code_)) << second;
    EXPECT_EQ(firstEdits.count(), 0);
    EXPECT_EQ(secondEdits.count(), 0);
  }

  QWidget top_;
  PatternEditor together_{&top_};
  CodeField second_{&top_};
  PatternEditor alone_{&top_};
  CodeField code_{&top_};
};

TEST_F(SetTextsTest, EachFieldEndsAsSetTextLeavesIt) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += std::to_string(i % 360 - 180) + "\t0.5\n";
  const std::pair<std::string, std::string> cases[] = {
      {"-180 0.25\n-179 0.5", "0 1"},
      {"", ""},
      {"12,5 0,3\n\n", "5 \xc3\xa9\xe2\x88\x92"},  // UTF-8: é and the minus sign
      {many, "1 1\n"},
  };
  for (const auto& [first, second] : cases) ExpectAsSetText(first, second);
}

TEST_F(SetTextsTest, TheFieldsGoOnAsBeforeAndKeepNoEarlierDocument) {
  ExpectAsSetText("10 0.5", "20 0.25");
  const QPointer<QTextDocument> first = together_.document();
  const QPointer<QTextDocument> second = second_.document();
  // The earlier documents are gone before the new ones are built, not held beside them.
  bool goneFirst = false;
  QObject::connect(first, &QObject::destroyed,
                   [&] { goneFirst = together_.document()->isEmpty(); });
  ExpectAsSetText("30 0.75", "40 1");
  EXPECT_TRUE(goneFirst);
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(second.isNull());

  // Typing obeys the field's rules and is the user's edit; undo takes back the typing only.
  QSignalSpy edits(&together_, &TextField::userEdited);
  together_.setFocus();
  QTextCursor end = together_.textCursor();
  end.movePosition(QTextCursor::End);
  together_.setTextCursor(end);
  QTest::keyClicks(&together_, "1x");
  EXPECT_EQ(together_.Text(), "30 0.751");
  EXPECT_EQ(edits.count(), 1);
  together_.undo();
  EXPECT_EQ(together_.Text(), "30 0.75");
  EXPECT_FALSE(together_.document()->isUndoAvailable());
}

// A process at its thread limit still loads: the calling thread builds both documents.
TEST_F(SetTextsTest, FillsBothFieldsWhereNoThreadCanBeStarted) {
  QTemporaryDir folder;
  const std::string errors = (folder.path() + "/stderr.txt").toStdString();
  const auto outcome = testing_support::RunUnprivileged(
      [&]() -> std::string {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) return "no limit";
        TextField::SetTexts(together_, "1 0.5", second_, "2 0.25");
        return (together_.Text() + "|" + second_.Text()).toStdString();
      },
      errors);
  if (outcome.result == testing_support::CannotDropPrivileges) GTEST_SKIP() << outcome.result;
  EXPECT_EQ(outcome.result, "1 0.5|2 0.25");
}

}  // namespace
}  // namespace window
