/*
 * Streams a worksheet part through an XML handler and hands its rows to a RowHandler. The first
 * reading assumes that cells come in row-then-column order. It keeps up to cellsPerRow cells of
 * the current row, delivers that row when a later row starts, and throws OutOfOrder as soon as a
 * cell is not after the one before. ReadSheetRows then calls Restart, checks the budget against
 * what the first reading met, and reads again in sorting mode, which gathers every row's kept
 * cells in a map and delivers them all at Finish. Both modes charge held texts and cells to the
 * package and parse checked kinds even in cells that are not kept.
 */
#include "xlsx/sheet_rows.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace xlsx {
namespace {

// A cell as the reader keeps it: shared texts by index, other texts by value.
struct HeldCell {
  std::uint32_t column = 0;
  CellKind kind = CellKind::Empty;
  bool formula = false;
  double number = 0;
  // Index into the shared table, meaningful only for SharedString; Deliver turns it into the text.
  std::uint32_t shared = 0;
  std::string text;
};

// Thrown when a cell comes before one that the sheet stored earlier: what the reading in file
// order had met by then.
struct OutOfOrder {
  // Delivered rows, plus the row being read if it had any cell.
  std::uint64_t rows = 0;
  std::uint64_t keptCells = 0;
};

enum class CellType { Number, Boolean, Shared, Inline, String, Error, Date, Unknown };

// A missing t arrives here as "n"; an unlisted value becomes Unknown and fails only if the cell
// has a non-blank value.
CellType TypeOf(std::string_view type) {
  if (type == "n") return CellType::Number;
  if (type == "s") return CellType::Shared;
  if (type == "b") return CellType::Boolean;
  if (type == "inlineStr") return CellType::Inline;
  if (type == "str") return CellType::String;
  if (type == "e") return CellType::Error;
  if (type == "d") return CellType::Date;
  return CellType::Unknown;
}

// Row first: B1 comes before A2.
bool Before(CellPosition a, CellPosition b) {
  return a.row != b.row ? a.row < b.row : a.column < b.column;
}

constexpr std::uint64_t HeldRowBytes = 64;  // a map node and its vector

class SheetHandler : public package::XmlHandler {
 public:
  SheetHandler(const package::Package& package, const SharedStrings& sharedStrings,
               const std::string& partName, std::size_t cellsPerRow, RowHandler& handler,
               bool sorting)
      : package_(package),
        sharedStrings_(sharedStrings),
        partName_(partName),
        cellsPerRow_(cellsPerRow),
        handler_(handler),
        sorting_(sorting) {}

  ~SheetHandler() override {
    package_.Release(textAccounted_);
    package_.Release(keptAccounted_);
    package_.Release(sortedAccounted_);
  }

  // Depths: 1 worksheet, 2 sheetData, 3 row, 4 c, 5 v, f or is, 6 an inline t or r, 7 a run's t.
  void StartElement(std::string_view localName, const package::Attributes& attributes) override {
    ++depth_;
    switch (depth_) {
      case 1:
        notWorksheet_ = localName != "worksheet";
        break;
      case 2:
        // Only the first sheetData is read; sheetDataSeen_ is set when it ends.
        inSheetData_ = localName == "sheetData" && !sheetDataSeen_ && !notWorksheet_;
        break;
      case 3:
        if (inSheetData_ && localName == "row") StartRow(attributes);
        break;
      case 4:
        if (inRow_ && localName == "c") StartCell(attributes);
        break;
      case 5:
        if (inCell_) StartCellChild(localName);
        break;
      case 6:
        if (inInline_) {
          inRun_ = localName == "r";
          if (localName == "t") Capture(keep_);
        }
        break;
      case 7:
        if (inRun_ && localName == "t") Capture(keep_);
        break;
    }
  }

  void EndElement() override {
    // Without this reset, the text of a later depth-5 element such as <f> would be appended to the
    // value.
    if (depth_ == captureDepth_) captureDepth_ = 0;
    switch (depth_) {
      case 2:
        if (inSheetData_) sheetDataSeen_ = true;
        inSheetData_ = false;
        break;
      case 3:
        inRow_ = false;
        break;
      case 4:
        if (inCell_) FinishCell();
        inCell_ = false;
        break;
      case 5:
        inInline_ = false;
        break;
      case 6:
        inRun_ = false;
        break;
    }
    --depth_;
  }

  // text_ is cleared per cell in StartCell; pieces of one value are joined here.
  void Text(std::string_view text) override {
    if (captureDepth_ == depth_) package_.Append(text_, text, textAccounted_);
  }

  // Hands over what the sheet has not yet handed over. A root that is no worksheet is told only
  // here, once the part has proved to be XML at all.
  void Finish() {
    if (notWorksheet_) package_.Fail("the part " + Quoted(partName_) + " is not a worksheet");
    // In order, the last row is still held and is delivered here.
    if (!sorting_) {
      DeliverCurrentRow();
      return;
    }
    // The map iterates by ascending row number, so rows still come top to bottom.
    for (auto& [number, cells] : sorted_) Deliver(number, cells.data(), cells.size());
  }

 private:
  void StartRow(const package::Attributes& attributes) {
    inRow_ = true;
    // Clearing previous_ makes a first cell without r take column A.
    previous_.reset();
    // A row without r follows the row before: r="5" then a bare row gives 6; a bare first row
    // gives 1.
    if (const auto r = attributes.Plain("r")) {
      std::optional<std::uint64_t> number = ParseUnsigned(*r, MaxRowNumber);
      if (!number || *number == 0)
        package_.Fail("row number " + Quoted(*r) + " in " + Quoted(partName_) + " is invalid");
      rowNumber_ = static_cast<std::uint32_t>(*number);
    } else {
      if (rowNumber_ == MaxRowNumber)
        package_.Fail("rows run past the end of the sheet in " + Quoted(partName_));
      ++rowNumber_;
    }
  }

  void StartCell(const package::Attributes& attributes) {
    inCell_ = true;
    CellPosition position{rowNumber_, 1};
    if (const auto reference = attributes.Plain("r")) {
      std::optional<CellPosition> parsed = ParseCellReference(*reference);
      if (!parsed)
        package_.Fail("cell reference " + Quoted(*reference) + " in " + Quoted(partName_) +
                      " is invalid");
      position = *parsed;
    } else if (previous_) {
      if (previous_->column == MaxColumnNumber) {
        package_.Fail("cells run past the last column in row " + std::to_string(previous_->row) +
                      " of " + Quoted(partName_));
      }
      position = {previous_->row, previous_->column + 1};
    }
    previous_ = position;
    position_ = position;
    const std::string_view type = attributes.Plain("t").value_or("n");
    type_ = TypeOf(type);
    // Quoted at once: the quotation keeps only what a message shows of it.
    if (type_ == CellType::Unknown) unknownType_ = Quoted(type);
    // Per-cell state is reset here because the same members serve every cell.
    formula_ = seenValue_ = seenInline_ = inInline_ = inRun_ = false;
    text_.clear();

    if (sorting_) {
      // Every row that stores a cell is handed over, also when none of its cells is wanted.
      if (sorted_.try_emplace(position.row).second) {
        sortedBytes_ += HeldRowBytes;
        package_.Account(sortedAccounted_, sortedBytes_);
      }
      // Sorting mode skips the order check: the map restores the order.
      keep_ = WouldKeepSorted(position);
      return;
    }
    // An equal position also throws, so a repeated cell leads to sorting mode, where the later one
    // wins.
    if (anyCell_ && !Before(last_, position)) {
      throw OutOfOrder{deliveredRows_ + (rowCells_ > 0 ? 1 : 0), deliveredCells_ + keptCount_};
    }
    anyCell_ = true;
    last_ = position;
    // The first cell of a new row delivers the one before.
    if (position.row != currentRow_) {
      DeliverCurrentRow();
      currentRow_ = position.row;
    }
    ++rowCells_;
    // The row's first cellsPerRow cells in file order are kept; with 0, rows are still delivered
    // with no cells.
    keep_ = keptCount_ < cellsPerRow_;
  }

  void StartCellChild(std::string_view localName) {
    if (localName == "v") {
      // Only a cell's first <v> or <is> is read.
      if (seenValue_) return;
      seenValue_ = true;
      // Kinds whose value can be wrong are checked in every cell, kept or not.
      const bool checked = type_ == CellType::Number || type_ == CellType::Boolean ||
                           type_ == CellType::Shared || type_ == CellType::Unknown;
      Capture(keep_ || checked);
    } else if (localName == "f") {
      formula_ = true;
    } else if (localName == "is") {
      if (seenInline_) return;
      seenInline_ = inInline_ = true;
    }
  }

  void Capture(bool wanted) {
    if (wanted) captureDepth_ = depth_;
  }

  [[noreturn]] void FailCell(const Reason& what) const {
    package_.Fail("cell " + CellReference(position_) + " of the sheet " + what);
  }

  // The kind and value of the cell that just ended, as the file gives them.
  void ReadCell(HeldCell& cell) {
    cell.column = position_.column;
    cell.formula = formula_;
    cell.kind = CellKind::Empty;
    cell.number = 0;
    cell.text.clear();
    if (type_ == CellType::Inline) {
      if (seenInline_) {
        cell.kind = CellKind::InlineString;
        cell.text = text_;
      }
      return;
    }
    if (!seenValue_) return;
    const std::string_view trimmed = TrimBlanks(text_);
    if (type_ == CellType::String) {
      cell.kind = CellKind::String;
      cell.text = text_;
      return;
    }
    if (trimmed.empty()) return;
    switch (type_) {
      case CellType::Number: {
        std::optional<double> number = ParseDecimalNumber(trimmed);
        if (!number) FailCell("holds " + Quoted(trimmed) + ", which is not a number");
        cell.kind = CellKind::Number;
        cell.number = *number;
        break;
      }
      case CellType::Boolean:
        if (trimmed == "1" || trimmed == "true") {
          cell.number = 1;
        } else if (trimmed == "0" || trimmed == "false") {
          cell.number = 0;
        } else {
          FailCell("holds " + Quoted(trimmed) + ", which is not a truth value");
        }
        cell.kind = CellKind::Boolean;
        break;
      case CellType::Shared: {
        std::optional<std::uint64_t> index =
            ParseUnsigned(trimmed, std::numeric_limits<std::uint32_t>::max());
        // This check is what lets Deliver call operator[] on the index without a bound.
        if (!index || *index >= sharedStrings_.Size()) {
          FailCell("refers to shared string " + Quoted(trimmed) +
                   ", which the workbook does not hold");
        }
        cell.kind = CellKind::SharedString;
        cell.shared = static_cast<std::uint32_t>(*index);
        break;
      }
      case CellType::Error:
        cell.kind = CellKind::Error;
        cell.text = trimmed;
        break;
      case CellType::Date:
        cell.kind = CellKind::Date;
        cell.text = trimmed;
        break;
      case CellType::Unknown:
        // FailCell does not return, so this does not fall through.
        FailCell("has the unknown type " + unknownType_);
      case CellType::Inline:
      case CellType::String:
        break;
    }
  }

  void FinishCell() {
    if (!keep_) {
      // discarded_ is reused as scratch so its string keeps its capacity.
      if (seenValue_) ReadCell(discarded_);  // only to check it
      return;
    }
    if (sorting_) {
      HeldCell cell;
      ReadCell(cell);
      KeepSorted(std::move(cell));
      return;
    }
    // kept_ only grows; slots are reused across rows by keptCount_, keeping their strings'
    // capacity.
    if (keptCount_ == kept_.size()) kept_.emplace_back();
    HeldCell& cell = kept_[keptCount_++];
    ReadCell(cell);
    if (!cell.text.empty()) {
      keptTextBytes_ += cell.text.size();
      package_.Account(keptAccounted_, keptTextBytes_);
    }
  }

  void DeliverCurrentRow() {
    // rowCells_ counts all stored cells, so a row whose cells were all dropped is still delivered,
    // with an empty span.
    if (rowCells_ > 0) {
      Deliver(currentRow_, kept_.data(), keptCount_);
      ++deliveredRows_;
      deliveredCells_ += keptCount_;
    }
    rowCells_ = keptCount_ = 0;
    // The kept texts are released once the row is handed over.
    if (keptTextBytes_ != 0) {
      keptTextBytes_ = 0;
      package_.Account(keptAccounted_, 0);
    }
  }

  void Deliver(std::uint32_t number, const HeldCell* cells, std::size_t count) {
    // views_ is reused; its views point into cells and the shared table and are valid only during
    // the handler's call.
    views_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const HeldCell& cell = cells[i];
      const bool shared = cell.kind == CellKind::SharedString;
      views_[i] = {cell.column,
                   cell.kind,
                   cell.formula,
                   cell.number,
                   shared ? sharedStrings_[cell.shared] : std::string_view(cell.text),
                   shared ? cell.shared : 0};
    }
    handler_.Row(number, views_);
  }

  // ---- a sheet out of order: each row's first cells by column, the last of a repeated one ----

  bool WouldKeepSorted(CellPosition position) const {
    if (cellsPerRow_ == 0) return false;
    const std::vector<HeldCell>& cells = sorted_.at(position.row);
    // Keeps a cell while the row has room, or when its column is at most the last kept one.
    // Example: with cellsPerRow 2 and A and C kept, D is dropped, while B is kept and pushes C
    // out.
    return cells.size() < cellsPerRow_ || position.column <= cells.back().column;
  }

  // lower_bound keeps columns ascending; a repeated column replaces the earlier cell, so the last
  // one stored wins.
  void KeepSorted(HeldCell cell) {
    std::vector<HeldCell>& cells = sorted_[position_.row];
    std::uint64_t held = sortedBytes_;
    const auto at =
        std::lower_bound(cells.begin(), cells.end(), cell.column,
                         [](const HeldCell& c, std::uint32_t column) { return c.column < column; });
    held += sizeof(HeldCell) + cell.text.size();
    if (at != cells.end() && at->column == cell.column) {
      held -= sizeof(HeldCell) + at->text.size();
      *at = std::move(cell);
    } else {
      cells.insert(at, std::move(cell));
      // Dropping the rightmost keeps the cellsPerRow lowest columns.
      if (cells.size() > cellsPerRow_) {
        held -= sizeof(HeldCell) + cells.back().text.size();
        cells.pop_back();
      }
    }
    // The sum is finished in held before being stored, so sortedBytes_ and its charge change
    // together.
    sortedBytes_ = held;
    package_.Account(sortedAccounted_, sortedBytes_);
  }

  const package::Package& package_;
  const SharedStrings& sharedStrings_;
  const std::string& partName_;
  const std::size_t cellsPerRow_;
  RowHandler& handler_;
  const bool sorting_;

  int depth_ = 0;
  int captureDepth_ = 0;  // the depth whose text is the cell's value, 0 when none is wanted
  bool notWorksheet_ = false;
  bool inSheetData_ = false, sheetDataSeen_ = false, inRow_ = false, inCell_ = false;
  bool inInline_ = false, inRun_ = false;
  std::uint32_t rowNumber_ = 0;
  std::optional<CellPosition> previous_;  // the cell before, in this row element

  // The cell being read.
  CellPosition position_;
  CellType type_ = CellType::Number;
  Reason unknownType_;
  bool formula_ = false, seenValue_ = false, seenInline_ = false, keep_ = false;
  std::string text_;
  HeldCell discarded_;

  // In order: the row being read.
  bool anyCell_ = false;
  CellPosition last_;
  std::uint32_t currentRow_ = 0;
  // rowCells_ counts every stored cell of the row, keptCount_ only the kept ones.
  std::size_t rowCells_ = 0, keptCount_ = 0;
  std::vector<HeldCell> kept_;
  std::uint64_t keptTextBytes_ = 0;
  // These totals feed OutOfOrder.
  std::uint64_t deliveredRows_ = 0, deliveredCells_ = 0;

  // Out of order: every row's kept cells until the end.
  std::map<std::uint32_t, std::vector<HeldCell>> sorted_;
  std::uint64_t sortedBytes_ = 0;

  std::vector<CellView> views_;
  std::uint64_t textAccounted_ = 0, keptAccounted_ = 0, sortedAccounted_ = 0;
};

void ReadOnce(const package::Package& package, const SharedStrings& sharedStrings,
              const std::string& partName, std::size_t cellsPerRow, RowHandler& handler,
              bool sorting) {
  SheetHandler sheet(package, sharedStrings, partName, cellsPerRow, handler, sorting);
  // Parse returning false means the part is absent; Finish runs only after a whole parse.
  if (!package.Parse(partName, sheet))
    package.Fail("the sheet part " + Quoted(partName) + " is missing");
  sheet.Finish();
}

}  // namespace

void ReadSheetRows(const package::Package& package, const SharedStrings& sharedStrings,
                   const std::string& partName, std::size_t cellsPerRow, RowHandler& handler) {
  // Only OutOfOrder is caught; every other error leaves ReadSheetRows unchanged.
  try {
    ReadOnce(package, sharedStrings, partName, cellsPerRow, handler, false);
  } catch (const OutOfOrder& disorder) {
    handler.Restart();
    // Sorting holds at least every row and every kept cell that the first reading met: where
    // those alone overrun the budget, the file is refused without reading it again.
    std::uint64_t atLeast = 0;
    package.Account(atLeast, disorder.rows * HeldRowBytes + disorder.keptCells * sizeof(HeldCell));
    package.Account(atLeast, 0);
    ReadOnce(package, sharedStrings, partName, cellsPerRow, handler, true);
  }
}

}  // namespace xlsx
