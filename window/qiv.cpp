/*
 * Runs the window that compares measured antenna patterns with the patterns of codes. The measured
 * editors (ItemsH, ItemsV) are parsed and resampled into MeasuredH and MeasuredV, and the code
 * fields (ItemsH2, ItemsV2) are turned into ApproxH and ApproxV by the model library; both
 * diagrams are then redrawn from these four tables. Find fills the code fields from the measured
 * tables and may replace the vertical approximation with a smoothed cut. Load puts a workbook's
 * pairs into the measured editors and then runs Find. Save writes the two approximation tables.
 */
#include "window/qiv.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QPalette>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <exception>
#include <optional>

#include "model/generation.h"
#include "model/library.h"
#include "window/error_prompt.h"
#include "window/pattern_text.h"
#include "window/pattern_workbook.h"

namespace window {

namespace {

std::string ToStd(const QString& text) { return text.toStdString(); }

// The wait cursor while a handler works: Load and Find of a large measurement take seconds,
// during which the window cannot respond.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  // Copying is deleted because each copy's destructor would pop one more override cursor than was
  // pushed.
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

// Fusion is set only when another style is active. Its standard palette then replaces the
// desktop's palette, so a dark desktop scheme does not reach the widgets.
void UseLightTheme() {
  if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  }
  QApplication::setPalette(QApplication::style()->standardPalette());
}

// The title and close hints are the only ones given with CustomizeWindowHint, so the window gets
// no minimize or maximize button, which suits its fixed size.
Qiv::Qiv()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      ItemsH(this),
      drawH(this),
      LabV(tr("Vertical"), this),
      LabelMseV(this),
      ItemsV2(this),
      ItemsV(this),
      drawV(this),
      LabH(tr("Horizontal"), this),
      LabelMseH(this),
      ItemsH2(this),
      btnLoad(tr("Load"), this),
      btnSave(tr("Save"), this),
      btnFind(tr("Find similarity"), this),
      ChBSmooth(tr("Smoothed"), this) {
  // The light look first: the widgets' sizes are measured in it.
  UseLightTheme();
  PlaceWidgets();
  setWindowTitle(QStringLiteral("Antenna code approximation ver.") + QLatin1String(ProgramVersion));
  setFixedSize(WindowWidth, WindowHeight);
  SetupInterface();
  SetDefaultPatterns();
}

// Every position is fixed in pixels for the fixed WindowWidth × WindowHeight window.
void Qiv::PlaceWidgets() {
  ItemsH.setGeometry(12, 76, 96, 296);
  drawH.setGeometry(112, 76, 328, 296);
  LabV.setGeometry(448, 36, 436, 340);
  LabelMseV.setGeometry(552, 52, 264, 19);
  ItemsV2.setGeometry(452, 52, 96, 20);
  ItemsV.setGeometry(452, 76, 96, 296);
  drawV.setGeometry(552, 76, 328, 296);
  LabH.setGeometry(8, 36, 436, 340);
  LabelMseH.setGeometry(116, 52, 264, 19);
  ItemsH2.setGeometry(12, 52, 96, 20);
  btnLoad.setGeometry(8, 8, 100, 24);
  btnSave.setGeometry(784, 8, 100, 24);
  btnFind.setGeometry(112, 8, 100, 24);
  ChBSmooth.setGeometry(704, 12, 76, 16);
  // The option keeps its right edge; where the desktop's font is wider than the layout
  // allows for, it grows to the left rather than cut its caption off.
  if (const int needed = ChBSmooth.sizeHint().width(); needed > ChBSmooth.width()) {
    // For example, a hint of 90 against the laid-out 704..779 gives x = 780 - 90 = 690 and width
    // 90, so the right edge stays at 779.
    ChBSmooth.setGeometry(ChBSmooth.geometry().right() + 1 - needed, 12, needed, 16);
  }

  // The frames enclose editors and diagrams built before them: they go to the bottom of
  // the stack, so that nothing of theirs is drawn over what they enclose and clicks reach
  // the editors.
  LabH.lower();
  LabV.lower();
  LabH.setAttribute(Qt::WA_TransparentForMouseEvents);
  LabV.setAttribute(Qt::WA_TransparentForMouseEvents);
  // A code field is one line of 20 pixels: frame and margins must leave room for the text.
  for (CodeField* field : {&ItemsV2, &ItemsH2}) {
    field->setFrameShape(QFrame::Box);
    field->setLineWidth(1);
    field->document()->setDocumentMargin(1);
    field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  // Enter on a focused button presses it, as Space does; held down, either presses once.
  for (QPushButton* button : {&btnLoad, &btnSave, &btnFind}) {
    button->setAutoDefault(true);
    button->installEventFilter(&heldKeys_);
  }
}

void Qiv::SetupInterface() {
  ChBSmooth.setChecked(true);
  // The library is set up before any edit, Find or Load can ask it for a pattern table or a code.
  model::InitPatternLibrary();

  // FrameBox draws its caption in WindowText, so this sets the caption colour.
  for (QGroupBox* box : {&LabH, &LabV}) {
    QPalette palette = box->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    box->setPalette(palette);
  }
  SetupEditColors(ItemsH);
  SetupEditColors(ItemsV);
  SetupEditColors(ItemsH2);
  SetupEditColors(ItemsV2);

  for (TextField* field : {static_cast<TextField*>(&ItemsH2), static_cast<TextField*>(&ItemsV2),
                           static_cast<TextField*>(&ItemsH), static_cast<TextField*>(&ItemsV)}) {
    // Whichever field the user changes, OnEdit recomputes all four tables.
    connect(field, &TextField::userEdited, this, &Qiv::OnEdit);
  }
  // The handlers are bound to pressed, not clicked, so they run when the button goes down.
  connect(&btnLoad, &QPushButton::pressed, this, &Qiv::OnLoad);
  connect(&btnSave, &QPushButton::pressed, this, &Qiv::OnSave);
  connect(&btnFind, &QPushButton::pressed, this, &Qiv::OnFind);
}

void Qiv::SetupEditColors(TextField& editor) {
  QPalette palette = editor.palette();
  // Active and Inactive get the same colours, so a selection looks alike whether or not the window
  // has focus. The Disabled group is left as it is.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Highlight, QColor(128, 128, 128));
    palette.setColor(group, QPalette::Text, Qt::black);
    palette.setColor(group, QPalette::HighlightedText, Qt::black);
  }
  editor.setPalette(palette);
}

// The table has 360 rows for d = 0..359 once the text holds a usable line. Without one, it stays
// empty.
void Qiv::ParsePatternText(const TextField& editor, model::PatternTable& table) {
  table = ParsePatternLines(ToStd(editor.Text()));
  ResampleTo360(table);
}

void Qiv::CodeToPattern(const TextField& editor, model::PatternTable& table) {
  model::GetPatternTable(table, ToStd(editor.Text()));
}

void Qiv::SetDefaultPatterns() {
  ItemsH.SetText(QString::fromUtf8(HorizontalExample.data(),
                                   static_cast<qsizetype>(HorizontalExample.size())));
  ItemsV.SetText(
      QString::fromUtf8(VerticalExample.data(), static_cast<qsizetype>(VerticalExample.size())));
  ParsePatternText(ItemsH, MeasuredH);
  ParsePatternText(ItemsV, MeasuredV);
}

// The measured editors and the code fields are all read again, so the diagrams always match the
// text shown.
void Qiv::OnEdit() {
  ParsePatternText(ItemsV, MeasuredV);
  ParsePatternText(ItemsH, MeasuredH);
  CodeToPattern(ItemsH2, ApproxH);
  CodeToPattern(ItemsV2, ApproxV);
  RedrawDiagrams();
}

void Qiv::OnFind() {
  const BusyCursor busy;
  // Find reads the editors afresh, so it also works on text that Load has just put there.
  ParsePatternText(ItemsV, MeasuredV);
  ParsePatternText(ItemsH, MeasuredH);

  const std::string vertical = model::FindBestCode(MeasuredV, true);
  ItemsV2.SetText(QString::fromStdString(vertical));
  model::GetPatternTable(ApproxV, vertical);

  const std::string horizontal = model::FindBestCode(MeasuredH, false);
  ItemsH2.SetText(QString::fromStdString(horizontal));
  model::GetPatternTable(ApproxH, horizontal);

  // This has to follow both SetText calls, because the smoothing reads both codes back from the
  // code fields.
  if (ChBSmooth.isChecked()) ComputeSmoothedVertical(ApproxV);
  RedrawDiagrams();
}

void Qiv::ComputeSmoothedVertical(model::PatternTable& table) {
  const std::string horizontal = ToStd(ItemsH2.Text());
  const std::string vertical = ToStd(ItemsV2.Text());
  // With an empty code, or one that is not a library code, the table keeps the approximation that
  // GetPatternTable gave.
  if (horizontal.empty() || vertical.empty()) return;
  if (!model::IsLibraryCode(horizontal) || !model::IsLibraryCode(vertical)) return;

  model::LibraryPattern cut;
  model::ComputeVerticalCut(horizontal, vertical, cut);
  table.assign(model::PatternSize, {});
  for (int j = 0; j < model::PatternSize; ++j) {
    // Row j holds angle j - 180, so angles run from -180 upward, one per row.
    table[static_cast<std::size_t>(j)] = {double(j - 180), cut[static_cast<std::size_t>(j)]};
  }
}

void Qiv::RedrawDiagrams() {
  DrawDiagram(drawH, MeasuredH, ApproxH, true);
  DrawDiagram(drawV, MeasuredV, ApproxV, false);
}

QString Qiv::ChooseWorkbook(FileDialogMode mode) {
  QFileDialog dialog(this);
  // Qt's own dialog: the same on every desktop, and one that tests can drive.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilter(tr("Excel files (*.xlsx)"));
  dialog.setDirectory(QCoreApplication::applicationDirPath());
  if (mode == FileDialogMode::Save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(QStringLiteral("antenna_patterns.xlsx"));
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  // Cancelling, or accepting with no file selected, returns an empty string. Callers take that as
  // "do nothing".
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList files = dialog.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

void Qiv::ShowError(const QString& prefix, const char* message) {
  ShowErrorPrompt(this, prefix + QString::fromUtf8(message));
}

void Qiv::LoadWorkbook() {
  const QString path = ChooseWorkbook(FileDialogMode::Open);
  if (!path.isEmpty()) LoadWorkbook(path);
}

void Qiv::LoadWorkbook(const QString& path) {
  // The cursor is held in an optional so that it can be dropped before the error prompt. On
  // success it stays until the diagrams are redrawn.
  std::optional<BusyCursor> busy(std::in_place);
  PatternTexts texts;
  try {
    // QFile::encodeName gives the path in the file system's local encoding, which is what the
    // std-string file APIs below expect.
    texts = ReadPatternWorkbook(QFile::encodeName(path).toStdString());
  } catch (const std::exception& error) {
    busy.reset();  // the prompt waits for the user
    ShowError(tr("Error loading Excel file:\n"), error.what());
    return;
  }
  TextField::SetTexts(ItemsH, texts.horizontal, ItemsV, texts.vertical);
  ParsePatternText(ItemsH, MeasuredH);
  ParsePatternText(ItemsV, MeasuredV);
  RedrawDiagrams();
}

void Qiv::SaveWorkbook(const QString& path, const model::PatternTable& horizontal,
                       const model::PatternTable& vertical) {
  try {
    WritePatternWorkbook(QFile::encodeName(path).toStdString(), horizontal, vertical);
  } catch (const std::exception& error) {
    ShowError(tr("Error saving Excel file:\n"), error.what());
  }
}

void Qiv::OnLoad() {
  // Find runs afterwards even when the dialog was cancelled or the read failed. In those cases it
  // works on whatever the measured editors already hold.
  LoadWorkbook();
  OnFind();
}

void Qiv::OnSave() {
  const QString path = ChooseWorkbook(FileDialogMode::Save);
  if (path.isEmpty()) return;
  // Only the approximations are written. Loading such a file back puts them into the measured
  // editors, horizontal from columns A-B and vertical from C-D.
  SaveWorkbook(path, ApproxH, ApproxV);
}

}  // namespace window
