#include "window/editors.h"

#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
#include <algorithm>

#include "window/pattern_text.h"

namespace window {

namespace {

constexpr int TabStopChars = 4;

bool AllAllowedInPattern(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return c.unicode() < 32 || PatternCharFilter(c.unicode()) != 0;
  });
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

QString TextField::TypedText(const QKeyEvent* event) {
  // Shortcuts (Ctrl+V, Ctrl+Z, ...) carry a letter as text but insert none of it; AltGr,
  // which some keyboards report as Ctrl+Alt, does type its character.
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool shortcut =
      (mods & Qt::MetaModifier) || ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier));
  if (shortcut) return {};
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    return QStringLiteral("\n");
  }
  const QString text = event->text();
  if (text.isEmpty() || !(text.at(0).isPrint() || text.at(0) == QLatin1Char('\t'))) return {};
  return text;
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
