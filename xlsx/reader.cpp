/*
 * Reads the active sheet of an .xlsx workbook in a fixed order: open the package, find the
 * workbook part through the root relationships, read the workbook's relationships and shared
 * strings, pick the active sheet from the workbook part, then stream that sheet's rows into a
 * handler. Each failure leaves through Package::Fail, which never returns. An allocation failure
 * anywhere in the read becomes a read error for the path. The list-returning overload keeps every
 * row in memory through a handler that copies the cells.
 */
#include "xlsx/reader.h"

#include <new>
#include <optional>

#include "xlsx/package.h"
#include "xlsx/shared_strings.h"
#include "xlsx/sheet_rows.h"

namespace xlsx {
namespace {

using package::Package;
using package::Relationship;

std::string FindWorkbookPart(const Package& package) {
  // Root relationships are optional here: without an officeDocument one, the usual part name is
  // tried, and an empty zip gets its own message.
  for (const Relationship& relationship : package.Relationships("", false)) {
    if (relationship.type.ends_with("/officeDocument"))
      return package.ResolveTarget("", relationship);
  }
  if (package.Has("xl/workbook.xml")) return "xl/workbook.xml";
  if (package.Empty())
    package.Fail("the file is empty or an empty zip archive, not an .xlsx workbook");
  package.Fail("the file is not an .xlsx workbook (it holds no workbook part)");
}

// The sheets of the workbook part and the index of the active one.
class WorkbookHandler : public package::XmlHandler {
 public:
  struct Sheet {
    std::string name, id;
  };

  WorkbookHandler(const Package& package, const std::string& partName)
      : package_(package), partName_(partName) {}

  // depth_ counts open elements: 1 is the root, 2 its children, 3 their children. Once the root is
  // not a workbook, nothing below it is looked at.
  void StartElement(std::string_view localName, const package::Attributes& attributes) override {
    ++depth_;
    if (depth_ == 1) {
      notWorkbook_ = localName != "workbook";
    } else if (notWorkbook_) {
      return;
    } else if (depth_ == 2) {
      // Only the first bookViews and the first sheets group are read; a later group of the same
      // name is ignored because EndElement set the seen flag.
      inViews_ = localName == "bookViews" && !viewsSeen_;
      inSheets_ = localName == "sheets" && !sheetsSeen_;
    } else if (depth_ == 3 && inViews_ && localName == "workbookView" && !viewSeen_) {
      viewSeen_ = true;
      activeTab_ = ParseUnsigned(attributes.Plain("activeTab").value_or(""), MaxRowNumber);
    } else if (depth_ == 3 && inSheets_ && localName == "sheet") {
      Sheet& sheet = sheets_.emplace_back();
      sheet.name = attributes.Plain("name").value_or("");
      sheet.id = attributes.Prefixed("id").value_or("");
      // Every listed sheet counts its strings against the read's hold budget, so a workbook with
      // an enormous sheet list is refused instead of held.
      package_.Hold(sizeof sheet + sheet.name.size() + sheet.id.size());
    }
  }

  void EndElement() override {
    if (depth_ == 2) {
      if (inViews_) viewsSeen_ = true;
      if (inSheets_) sheetsSeen_ = true;
      // Both flags are cleared at every depth-2 close, so elements nested in another child are
      // never taken as views or sheets.
      inViews_ = inSheets_ = false;
    }
    --depth_;
  }

  void Text(std::string_view) override {}

  // Told once the part has proved to be XML at all.
  void Check() const {
    if (notWorkbook_) package_.Fail("the part " + Quoted(partName_) + " is not a workbook");
  }
  const std::vector<Sheet>& Sheets() const { return sheets_; }
  std::optional<std::uint64_t> ActiveTab() const { return activeTab_; }

 private:
  const Package& package_;
  const std::string& partName_;
  int depth_ = 0;
  bool notWorkbook_ = false;
  bool inViews_ = false, viewsSeen_ = false, viewSeen_ = false;
  bool inSheets_ = false, sheetsSeen_ = false;
  std::optional<std::uint64_t> activeTab_;
  std::vector<Sheet> sheets_;
};

std::string FindActiveSheetPart(const Package& package, const std::string& workbookPart,
                                const std::vector<Relationship>& relationships) {
  WorkbookHandler workbook(package, workbookPart);
  if (!package.Parse(workbookPart, workbook))
    package.Fail("the workbook part " + Quoted(workbookPart) + " is missing");
  workbook.Check();
  const auto& sheets = workbook.Sheets();
  if (sheets.empty()) package.Fail("the workbook has no sheet");
  std::size_t active = 0;
  // A tab past the list falls back to the first sheet: activeTab 5 with three sheets gives index
  // 0.
  if (const auto tab = workbook.ActiveTab(); tab && *tab < sheets.size())
    active = static_cast<std::size_t>(*tab);
  const WorkbookHandler::Sheet& sheet = sheets[active];
  // The sheet's r:id is matched against the workbook's relationships; the first match decides, and
  // a non-worksheet type fails instead of trying another.
  for (const Relationship& relationship : relationships) {
    if (relationship.id != sheet.id) continue;
    if (!relationship.type.ends_with("/worksheet")) {
      package.Fail("the active sheet " + Quoted(sheet.name) +
                   " is not a worksheet (it is a chart or another kind of sheet)");
    }
    return package.ResolveTarget(workbookPart, relationship);
  }
  package.Fail("the workbook names no part for its sheet " + Quoted(sheet.name));
}

class AllRows : public RowHandler {
 public:
  void Row(std::uint32_t number, std::span<const CellView> cells) override {
    xlsx::Row& row = rows.emplace_back();
    row.number = number;
    row.cells.reserve(cells.size());
    for (const CellView& cell : cells) {
      // Each cell's text is copied into a std::string owned by the kept row.
      row.cells.push_back(
          {cell.column, cell.kind, cell.formula, cell.number, std::string(cell.text)});
    }
  }
  // Drops every row kept so far, so only rows handed over after the restart remain.
  void Restart() override { rows.clear(); }

  std::vector<xlsx::Row> rows;
};

}  // namespace

void ReadActiveSheet(const std::string& path, RowHandler& handler, const ReadLimits& limits) {
  try {
    // The package is built inside the try, so memory running out while opening it is reported as
    // well.
    const Package package(path, limits.maxHeldBytes);
    const std::string workbookPart = FindWorkbookPart(package);
    // Required, since both the shared strings and the sheet lookup go through these relationships.
    const std::vector<Relationship> relationships = package.Relationships(workbookPart, true);
    SharedStrings sharedStrings;
    sharedStrings.Read(package, workbookPart, relationships);
    // The shared-string table is complete before any sheet cell is read, since ReadSheetRows takes
    // it as input.
    const std::string sheetPart = FindActiveSheetPart(package, workbookPart, relationships);
    ReadSheetRows(package, sharedStrings, sheetPart, limits.cellsPerRow, handler);
  } catch (const std::bad_alloc&) {
    FailToRead(path, "not enough memory");
  }
}

std::vector<Row> ReadActiveSheet(const std::string& path, const ReadLimits& limits) {
  AllRows all;
  ReadActiveSheet(path, all, limits);
  return std::move(all.rows);
}

}  // namespace xlsx
