#pragma once
// The prompt that reports a failed Load or Save.

#include <QString>

class QWidget;

namespace window {

// Shows text in a message box with one OK button, titled with the application's name, and
// returns when it is closed. Every character of the text shows as it is, none taken as
// markup; a text too large for the screen shows in a view that scrolls, so that the box
// always fits in the screen's available area, and opens promptly, whatever the text.
void ShowErrorPrompt(QWidget* parent, const QString& text);

}  // namespace window
