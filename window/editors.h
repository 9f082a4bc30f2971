#pragma once
// The window's text fields: they tell the user's own changes apart from the text that the
// program sets, and apply the typing rules of pattern editors and code fields.

#include <QPlainTextEdit>
#include <string>

class QInputMethodEvent;
class QKeyEvent;
class QMimeData;
class QDropEvent;

namespace window {

class TextField : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TextField(QWidget* parent = nullptr);

  // The program's own writing: replaces the whole text without emitting userEdited and
  // without the typing rules.
  void SetText(const QString& text);
  QString Text() const { return toPlainText(); }
  // As SetText, for the UTF-8 texts of two fields at once. Qt takes about 4 s to build the
  // document of a million lines, on one thread; the two documents are built side by side,
  // off the GUI thread where a thread can be started, and then given to their fields.
  static void SetTexts(TextField& first, const std::string& firstText, TextField& second,
                       const std::string& secondText);

 signals:
  // After every change of the text that the user makes, and never for SetText.
  void userEdited();

 protected:
  // The text that a key press would insert, or an empty text for keys that edit
  // otherwise (deleting, moving, shortcuts) or do nothing.
  static QString TypedText(const QKeyEvent* event);

 private:
  // Makes the finished document this field's, in place of its current one.
  void Adopt(QTextDocument* document);

  bool systemWriting_ = false;
};

// A measured pattern, one "angle value" line per measurement. Typing is limited to what
// such a line needs; pasted and dropped text is taken as it is.
class PatternEditor : public TextField {
  Q_OBJECT
 public:
  explicit PatternEditor(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
};

// An antenna code. Whatever the user inserts (typed, pasted or dropped) must end within
// the code's seven characters; the program's own text, such as "NOT_FOUND", may be longer.
class CodeField : public TextField {
  Q_OBJECT
 public:
  static constexpr int MaxLength = 7;
  explicit CodeField(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool Fits(int position, qsizetype insertedLength) const;
};

// Swallows the repeats of a held Enter, Return or Space: a button held down runs its
// handler once, at the press, as it does under the mouse.
class HeldKeyFilter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace window
