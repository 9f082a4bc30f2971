#include "window/editors.h"

#include <malloc.h>

#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <algorithm>
#include <memory>

#include "platform/threads.h"
#include "window/pattern_text.h"

namespace window {

namespace {

constexpr int TabStopChars = 4;

bool AllAllowedInPattern(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return c.unicode() < 32 || PatternCharFilter(c.unicode()) != 0;
  });
}

// The document of a text, without a layout. Runs on any thread: a document is reentrant,
// and this one has no parent and no font of the GUI's (font engines belong to the thread
// that resolves them, and this thread may end before the document is shown).
QTextDocument* NewPlainDocument(const std::string& utf8, QThread* owner) {
  auto document = std::make_unique<QTextDocument>();
  // Undo cannot take the new text back: setPlainText makes no step of it.
  document->setPlainText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  document->moveToThread(owner);
  return document.release();
}

}  // namespace

TextField::TextField(QWidget* parent) : QPlainTextEdit(parent) {
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setTabStopDistance(fontMetrics().horizontalAdvance(QLatin1Char(' ')) * TabStopChars);
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (!systemWriting_) emit userEdited();
  });
}

void TextField::SetText(const QString& text) {
  systemWriting_ = true;
  setPlainText(text);
  systemWriting_ = false;
}

void TextField::SetTexts(TextField& first, const std::string& firstText, TextField& second,
                         const std::string& secondText) {
  // The earlier documents go first, whole: a workbook of a million rows loaded over another
  // would otherwise hold both in memory for a moment (a document that is emptied keeps the
  // memory it grew to).
  first.Adopt(new QTextDocument);
  second.Adopt(new QTextDocument);
  // One of them was built on a thread of its own, whose heap the allocator keeps what it freed
  // for, and the next builds do not all reuse it: the pages go back to the system now. Loads
  // of a million rows, one after another, peaked 170 MB higher at each without this.
  malloc_trim(0);
  QThread* const gui = QThread::currentThread();
  QTextDocument* firstDocument = nullptr;
  auto helper = platform::TryStartThread([&] { firstDocument = NewPlainDocument(firstText, gui); });
  QTextDocument* const secondDocument = NewPlainDocument(secondText, gui);
  if (helper) {
    helper->join();
  } else {
    firstDocument = NewPlainDocument(firstText, gui);
  }
  first.Adopt(firstDocument);
  second.Adopt(secondDocument);
}

void TextField::Adopt(QTextDocument* document) {
  // What the field's document carries of the field's look and behaviour goes to the new one.
  const QPointer<QTextDocument> previous = this->document();
  document->setDefaultFont(previous->defaultFont());
  document->setDefaultTextOption(previous->defaultTextOption());
  document->setDocumentMargin(previous->documentMargin());
  document->setIndentWidth(previous->indentWidth());
  document->setUseDesignMetrics(previous->useDesignMetrics());
  document->setDefaultCursorMoveStyle(previous->defaultCursorMoveStyle());
  document->setMaximumBlockCount(previous->maximumBlockCount());
  document->setUndoRedoEnabled(previous->isUndoRedoEnabled());
  document->setModified(false);
  document->setDocumentLayout(new QPlainTextDocumentLayout(document));
  document->setParent(this);
  systemWriting_ = true;
  setDocument(document);
  systemWriting_ = false;
  // The field's first document belongs to Qt's text control, which deletes it when another
  // takes its place; the documents given here belong to the field.
  delete previous.data();
}

QString TextField::TypedText(const QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    return QStringLiteral("\n");
  }
  // The rules by which Qt's text control decides whether a key's text is inserted: the
  // typing rules must see everything that it would insert, whatever the modifiers.
  const QString text = event->text();
  if (text.isEmpty()) return {};
  const QChar c = text.at(0);
  if (c.category() == QChar::Other_Format) return text;
  const Qt::KeyboardModifiers mods = event->modifiers();
  if (mods == Qt::ControlModifier || mods == (Qt::ShiftModifier | Qt::ControlModifier)) {
    return {};  // a shortcut (Ctrl+V, Ctrl+Z, ...); AltGr, reported as Ctrl+Alt, types
  }
  const bool surrogatePair = c.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate();
  if (c.isPrint() || c.category() == QChar::Other_PrivateUse || surrogatePair ||
      c == QLatin1Char('\t')) {
    return text;
  }
  return {};
}

bool HeldKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    const bool pressKey =
        key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
    if (pressKey && key->isAutoRepeat()) return true;
  }
  return QObject::eventFilter(watched, event);
}

PatternEditor::PatternEditor(QWidget* parent) : TextField(parent) {}

void PatternEditor::keyPressEvent(QKeyEvent* event) {
  if (!AllAllowedInPattern(TypedText(event))) {
    event->accept();
    return;
  }
  TextField::keyPressEvent(event);
}

void PatternEditor::inputMethodEvent(QInputMethodEvent* event) {
  if (!AllAllowedInPattern(event->commitString())) {
    event->accept();
    return;
  }
  TextField::inputMethodEvent(event);
}

CodeField::CodeField(QWidget* parent) : TextField(parent) {}

bool CodeField::Fits(int position, qsizetype insertedLength) const {
  return position + insertedLength <= MaxLength;
}

void CodeField::keyPressEvent(QKeyEvent* event) {
  const QString typed = TypedText(event);
  if (!typed.isEmpty() && !Fits(textCursor().selectionStart(), typed.size())) {
    event->accept();
    return;
  }
  TextField::keyPressEvent(event);
}

void CodeField::inputMethodEvent(QInputMethodEvent* event) {
  const QString committed = event->commitString();
  if (!committed.isEmpty() && !Fits(textCursor().selectionStart(), committed.size())) {
    event->accept();
    return;
  }
  TextField::inputMethodEvent(event);
}

void CodeField::insertFromMimeData(const QMimeData* source) {
  if (source && source->hasText() && !Fits(textCursor().selectionStart(), source->text().size())) {
    return;
  }
  TextField::insertFromMimeData(source);
}

void CodeField::dropEvent(QDropEvent* event) {
  // Checked before the base class moves anything: a refused move within the field must not
  // take the dragged text away from where it was.
  const QMimeData* data = event->mimeData();
  if (data && data->hasText()) {
    const int position = cursorForPosition(event->position().toPoint()).position();
    if (!Fits(position, data->text().size())) {
      event->ignore();
      return;
    }
  }
  TextField::dropEvent(event);
}

}  // namespace window
