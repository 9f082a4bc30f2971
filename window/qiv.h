#pragma once
// The main window: measured patterns in, best antenna codes and polar diagrams out.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "model/search.h"
#include "window/diagram.h"
#include "window/editors.h"
#include "window/frame_box.h"
#include "window/version.h"

namespace window {

inline constexpr int WindowWidth = 888;
inline constexpr int WindowHeight = 380;

class Qiv : public QWidget {
  Q_OBJECT
 public:
  // Loads or generates the pattern library before it returns, so the window never shows
  // without it.
  Qiv();

  // The widgets, in the order in which they are built.
  PatternEditor ItemsH;
  DiagramView drawH;
  FrameBox LabV;
  QLabel LabelMseV;
  CodeField ItemsV2;
  PatternEditor ItemsV;
  DiagramView drawV;
  FrameBox LabH;
  QLabel LabelMseH;
  CodeField ItemsH2;
  QPushButton btnLoad;
  QPushButton btnSave;
  QPushButton btnFind;
  QCheckBox ChBSmooth;

  model::PatternTable MeasuredV;
  model::PatternTable MeasuredH;
  model::PatternTable ApproxV;
  model::PatternTable ApproxH;

  void OnEdit();
  void OnFind();
  void OnLoad();
  void OnSave();

  void LoadWorkbook();
  // What Load does with the file chosen: the editors take its pairs, or a prompt tells why not.
  void LoadWorkbook(const QString& path);
  void SaveWorkbook(const QString& path, const model::PatternTable& horizontal,
                    const model::PatternTable& vertical);
  void RedrawDiagrams();
  void ComputeSmoothedVertical(model::PatternTable& table);
  void ParsePatternText(const TextField& editor, model::PatternTable& table);
  void CodeToPattern(const TextField& editor, model::PatternTable& table);
  void SetDefaultPatterns();

 private:
  void PlaceWidgets();
  void SetupInterface();
  void SetupEditColors(TextField& editor);
  enum class FileDialogMode { Open, Save };
  QString ChooseWorkbook(FileDialogMode mode);
  void ShowError(const QString& prefix, const char* message);

  HeldKeyFilter heldKeys_;
};

// The light Fusion look, whatever the desktop's colour scheme.
void UseLightTheme();

}  // namespace window
