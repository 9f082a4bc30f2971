#include "xlsx/reader.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <utility>

namespace xlsx {
namespace {

constexpr std::size_t ReadChunkBytes = 64 * 1024;
constexpr std::size_t MaxReserveBytes = 64 * 1024 * 1024;

// ---- text helpers -------------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Quoted(std::string_view text) { return '"' + std::string(text) + '"'; }

// Digits only, no sign, no blanks; nothing when the value exceeds max.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// ---- XML helpers: OOXML producers may prefix element names ("x:row"), so match local names ------

std::string_view LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool IsElement(const pugi::xml_node& node, std::string_view localName) {
  return node.type() == pugi::node_element && LocalName(node.name()) == localName;
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view localName) {
  for (pugi::xml_node child : parent.children()) {
    if (IsElement(child, localName)) return child;
  }
  return {};
}

// The namespaced attribute with this local name ("r:id"), skipping namespace declarations.
pugi::xml_attribute PrefixedAttribute(const pugi::xml_node& node, std::string_view localName) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    std::string_view name = attribute.name();
    std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos || name.substr(0, colon) == "xmlns") continue;
    if (name.substr(colon + 1) == localName) return attribute;
  }
  return {};
}

// The text of a string item (<si> or <is>): its <t>, or the <t> of its rich-text runs <r>;
// phonetic runs (<rPh>) are not part of the text.
std::string RichText(const pugi::xml_node& item) {
  std::string text;
  for (pugi::xml_node child : item.children()) {
    if (IsElement(child, "t")) {
      text += child.child_value();
    } else if (IsElement(child, "r")) {
      for (pugi::xml_node run : child.children()) {
        if (IsElement(run, "t")) text += run.child_value();
      }
    }
  }
  return text;
}

// ---- package paths
// --------------------------------------------------------------------------------

struct Relationship {
  std::string id, type, target;
  bool external = false;
};

std::string DirectoryOf(std::string_view partName) {
  std::size_t slash = partName.rfind('/');
  return slash == std::string_view::npos ? std::string()
                                         : std::string(partName.substr(0, slash + 1));
}

std::string RelationshipsPartOf(std::string_view partName) {
  std::size_t slash = partName.rfind('/');
  std::string_view file = slash == std::string_view::npos ? partName : partName.substr(slash + 1);
  return DirectoryOf(partName) + "_rels/" + std::string(file) + ".rels";
}

// ---- zip
// ------------------------------------------------------------------------------------------

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

class WorkbookReader {
 public:
  WorkbookReader(const std::string& path, const ReadLimits& limits)
      : path_(path), limits_(limits) {}

  std::vector<Row> Read() {
    Open();
    const std::string workbookPart = FindWorkbookPart();
    const std::vector<Relationship> workbookRelationships =
        ReadRelationships(RelationshipsPartOf(workbookPart), true);
    ReadSharedStrings(workbookPart, workbookRelationships);
    const std::string sheetPart = FindActiveSheetPart(workbookPart, workbookRelationships);
    return ReadSheet(sheetPart);
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) const {
    throw Error("Cannot read workbook " + Quoted(path_) + ": " + reason);
  }

  void Open() {
    std::error_code ignored;
    if (std::filesystem::is_directory(path_, ignored)) Fail("it is a folder, not a file");
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(path_.c_str(), 0, -1, &error);
    if (source) {
      archive_.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
      if (!archive_) zip_source_free(source);
    }
    if (!archive_) {
      const int code = zip_error_code_zip(&error);
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)
        Fail("the file is not an .xlsx workbook (" + text + ")");
      Fail(text);
    }
    zip_error_fini(&error);
  }

  std::optional<zip_uint64_t> Locate(const std::string& name) const {
    zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(index);
  }

  // The inflated bytes of a zip member, at most limits_.maxPartBytes of them.
  std::optional<std::string> ReadPart(const std::string& name) const {
    std::optional<zip_uint64_t> index = Locate(name);
    if (!index) return std::nullopt;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), *index, 0, &stat) != 0) {
      Fail("cannot inspect part " + Quoted(name) + " (" + zip_strerror(archive_.get()) + ")");
    }
    const bool sizeKnown = (stat.valid & ZIP_STAT_SIZE) != 0;
    if (sizeKnown && stat.size > limits_.maxPartBytes) TooLarge(name);

    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), *index, 0));
    if (!file) Fail("cannot open part " + Quoted(name) + " (" + zip_strerror(archive_.get()) + ")");
    std::string bytes;
    if (sizeKnown)
      bytes.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(stat.size, MaxReserveBytes)));
    char chunk[ReadChunkBytes];
    for (;;) {
      zip_int64_t count = zip_fread(file.get(), chunk, sizeof chunk);
      if (count < 0) {
        Fail("part " + Quoted(name) + " is damaged (" +
             zip_error_strerror(zip_file_get_error(file.get())) + ")");
      }
      if (count == 0) break;
      if (bytes.size() + static_cast<std::uint64_t>(count) > limits_.maxPartBytes) TooLarge(name);
      bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return bytes;
  }

  [[noreturn]] void TooLarge(const std::string& name) const {
    Fail("part " + Quoted(name) + " inflates to more than " + std::to_string(limits_.maxPartBytes) +
         " bytes; it is refused");
  }

  // Parses a part in place; the buffer must outlive the document.
  void ParseXml(const std::string& name, std::string& bytes, pugi::xml_document& document) const {
    pugi::xml_parse_result result = document.load_buffer_inplace(
        bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result) {
      Fail("the XML of part " + Quoted(name) + " is broken (" + result.description() + " at byte " +
           std::to_string(result.offset) + ")");
    }
  }

  // A relationship target as a part name inside the zip: relative to the source part's folder, or
  // from the package root when it begins with "/"; "." and ".." resolved, never above the root.
  std::string ResolveTarget(const std::string& sourcePart, const Relationship& relationship) const {
    std::string target = relationship.target;
    std::replace(target.begin(), target.end(), '\\', '/');
    if (relationship.external || target.find(':') != std::string::npos) {
      Fail("relationship " + Quoted(relationship.id) + " points outside the file (" +
           Quoted(relationship.target) + ")");
    }
    std::string joined = target.starts_with('/') ? target : DirectoryOf(sourcePart) + target;
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (segments.empty()) {
          Fail("relationship " + Quoted(relationship.id) + " points outside the file (" +
               Quoted(relationship.target) + ")");
        }
        segments.pop_back();
        continue;
      }
      segments.push_back(segment);
    }
    if (segments.empty()) Fail("relationship " + Quoted(relationship.id) + " has no target");
    std::string name;
    for (std::string_view segment : segments) {
      if (!name.empty()) name += '/';
      name += segment;
    }
    return name;
  }

  std::vector<Relationship> ReadRelationships(const std::string& partName, bool required) const {
    std::optional<std::string> bytes = ReadPart(partName);
    if (!bytes) {
      if (required) Fail("the file has no part " + Quoted(partName));
      return {};
    }
    pugi::xml_document document;
    ParseXml(partName, *bytes, document);
    std::vector<Relationship> relationships;
    for (pugi::xml_node node : document.document_element().children()) {
      if (!IsElement(node, "Relationship")) continue;
      Relationship& relationship = relationships.emplace_back();
      relationship.id = node.attribute("Id").value();
      relationship.type = node.attribute("Type").value();
      relationship.target = node.attribute("Target").value();
      relationship.external = std::string_view(node.attribute("TargetMode").value()) == "External";
    }
    return relationships;
  }

  std::string FindWorkbookPart() const {
    for (const Relationship& relationship : ReadRelationships("_rels/.rels", false)) {
      if (relationship.type.ends_with("/officeDocument")) return ResolveTarget("", relationship);
    }
    if (Locate("xl/workbook.xml")) return "xl/workbook.xml";
    if (zip_get_num_entries(archive_.get(), 0) == 0)
      Fail("the file is empty or an empty zip archive, not an .xlsx workbook");
    Fail("the file is not an .xlsx workbook (it holds no workbook part)");
  }

  void ReadSharedStrings(const std::string& workbookPart,
                         const std::vector<Relationship>& relationships) {
    for (const Relationship& relationship : relationships) {
      if (!relationship.type.ends_with("/sharedStrings")) continue;
      const std::string partName = ResolveTarget(workbookPart, relationship);
      std::optional<std::string> bytes = ReadPart(partName);
      if (!bytes) Fail("the shared-string table " + Quoted(partName) + " is missing");
      pugi::xml_document document;
      ParseXml(partName, *bytes, document);
      for (pugi::xml_node item : document.document_element().children()) {
        if (IsElement(item, "si")) sharedStrings_.push_back(RichText(item));
      }
      return;
    }
  }

  std::string FindActiveSheetPart(const std::string& workbookPart,
                                  const std::vector<Relationship>& relationships) const {
    std::optional<std::string> bytes = ReadPart(workbookPart);
    if (!bytes) Fail("the workbook part " + Quoted(workbookPart) + " is missing");
    pugi::xml_document document;
    ParseXml(workbookPart, *bytes, document);
    const pugi::xml_node workbook = document.document_element();
    if (!IsElement(workbook, "workbook"))
      Fail("the part " + Quoted(workbookPart) + " is not a workbook");

    std::vector<pugi::xml_node> sheets;
    for (pugi::xml_node sheet : Child(workbook, "sheets").children()) {
      if (IsElement(sheet, "sheet")) sheets.push_back(sheet);
    }
    if (sheets.empty()) Fail("the workbook has no sheet");

    std::size_t active = 0;
    const pugi::xml_node view = Child(Child(workbook, "bookViews"), "workbookView");
    if (std::optional<std::uint64_t> tab =
            ParseUnsigned(view.attribute("activeTab").value(), MaxRowNumber)) {
      if (*tab < sheets.size()) active = static_cast<std::size_t>(*tab);
    }
    const pugi::xml_node sheet = sheets[active];
    const std::string sheetName = sheet.attribute("name").value();
    const std::string_view id = PrefixedAttribute(sheet, "id").value();
    for (const Relationship& relationship : relationships) {
      if (relationship.id != id) continue;
      if (!relationship.type.ends_with("/worksheet")) {
        Fail("the active sheet " + Quoted(sheetName) +
             " is not a worksheet (it is a chart or another kind of sheet)");
      }
      return ResolveTarget(workbookPart, relationship);
    }
    Fail("the workbook names no part for its sheet " + Quoted(sheetName));
  }

  std::vector<Row> ReadSheet(const std::string& partName) const {
    std::optional<std::string> bytes = ReadPart(partName);
    if (!bytes) Fail("the sheet part " + Quoted(partName) + " is missing");
    pugi::xml_document document;
    ParseXml(partName, *bytes, document);
    const pugi::xml_node worksheet = document.document_element();
    if (!IsElement(worksheet, "worksheet"))
      Fail("the part " + Quoted(partName) + " is not a worksheet");

    struct Entry {
      std::uint32_t row;
      Cell cell;
    };
    std::vector<Entry> entries;
    bool ordered = true;  // every cell after the one before it, as files normally store them
    std::uint32_t rowNumber = 0;
    for (pugi::xml_node row : Child(worksheet, "sheetData").children()) {
      if (!IsElement(row, "row")) continue;
      const pugi::xml_attribute rowAttribute = row.attribute("r");
      if (rowAttribute) {
        std::optional<std::uint64_t> number = ParseUnsigned(rowAttribute.value(), MaxRowNumber);
        if (!number || *number == 0)
          Fail("row number " + Quoted(rowAttribute.value()) + " in " + Quoted(partName) +
               " is invalid");
        rowNumber = static_cast<std::uint32_t>(*number);
      } else {
        if (rowNumber == MaxRowNumber)
          Fail("rows run past the end of the sheet in " + Quoted(partName));
        ++rowNumber;
      }
      std::optional<CellPosition> previous;
      for (pugi::xml_node node : row.children()) {
        if (!IsElement(node, "c")) continue;
        CellPosition position{rowNumber, 1};
        if (const pugi::xml_attribute reference = node.attribute("r")) {
          std::optional<CellPosition> parsed = ParseCellReference(reference.value());
          if (!parsed)
            Fail("cell reference " + Quoted(reference.value()) + " in " + Quoted(partName) +
                 " is invalid");
          position = *parsed;
        } else if (previous) {
          if (previous->column == MaxColumnNumber) {
            Fail("cells run past the last column in row " + std::to_string(previous->row) + " of " +
                 Quoted(partName));
          }
          position = {previous->row, previous->column + 1};
        }
        if (!entries.empty()) {
          const Entry& last = entries.back();
          if (position.row < last.row ||
              (position.row == last.row && position.column <= last.cell.column)) {
            ordered = false;
          }
        }
        previous = position;
        Entry& entry = entries.emplace_back(Entry{position.row, Cell{}});
        entry.cell.column = position.column;
        ReadCell(node, position, entry.cell);
      }
    }

    if (!ordered) {
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.row != b.row ? a.row < b.row : a.cell.column < b.cell.column;
      });
    }
    std::vector<Row> rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Entry& entry = entries[i];
      if (i + 1 < entries.size() && entries[i + 1].row == entry.row &&
          entries[i + 1].cell.column == entry.cell.column) {
        continue;  // the same reference again further on: the last one counts
      }
      if (rows.empty() || rows.back().number != entry.row) rows.push_back(Row{entry.row, {}});
      rows.back().cells.push_back(std::move(entry.cell));
    }
    return rows;
  }

  void ReadCell(const pugi::xml_node& node, CellPosition position, Cell& cell) const {
    const std::string_view type = node.attribute("t") ? node.attribute("t").value() : "n";
    pugi::xml_node value, inlineText;  // <v>, <is>; one pass over the cell's children
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string_view name = LocalName(child.name());
      if (name == "v") {
        if (!value) value = child;
      } else if (name == "f") {
        cell.formula = true;
      } else if (name == "is") {
        if (!inlineText) inlineText = child;
      }
    }
    auto fail = [&](const std::string& what) {
      Fail("cell " + CellReference(position) + " of the sheet " + what);
    };
    if (type == "inlineStr") {
      if (const pugi::xml_node item = inlineText) {
        cell.kind = CellKind::InlineString;
        cell.text = RichText(item);
      }
      return;
    }
    if (!value) return;
    const std::string_view raw = value.child_value();
    const std::string_view trimmed = TrimBlanks(raw);
    if (type == "str") {
      cell.kind = CellKind::String;
      cell.text = raw;
      return;
    }
    if (trimmed.empty()) return;
    if (type == "n") {
      std::optional<double> number = ParseDecimalNumber(trimmed);
      if (!number) fail("holds " + Quoted(trimmed) + ", which is not a number");
      cell.kind = CellKind::Number;
      cell.number = *number;
    } else if (type == "b") {
      if (trimmed == "1" || trimmed == "true") {
        cell.number = 1;
      } else if (trimmed == "0" || trimmed == "false") {
        cell.number = 0;
      } else {
        fail("holds " + Quoted(trimmed) + ", which is not a truth value");
      }
      cell.kind = CellKind::Boolean;
    } else if (type == "s") {
      std::optional<std::uint64_t> index =
          ParseUnsigned(trimmed, std::numeric_limits<std::uint32_t>::max());
      if (!index || *index >= sharedStrings_.size()) {
        fail("refers to shared string " + Quoted(trimmed) + ", which the workbook does not hold");
      }
      cell.kind = CellKind::SharedString;
      cell.text = sharedStrings_[static_cast<std::size_t>(*index)];
    } else if (type == "e") {
      cell.kind = CellKind::Error;
      cell.text = trimmed;
    } else if (type == "d") {
      cell.kind = CellKind::Date;
      cell.text = trimmed;
    } else {
      fail("has the unknown type " + Quoted(type));
    }
  }

  const std::string& path_;
  ReadLimits limits_;
  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::vector<std::string> sharedStrings_;
};

}  // namespace

std::vector<Row> ReadActiveSheet(const std::string& path, const ReadLimits& limits) {
  try {
    return WorkbookReader(path, limits).Read();
  } catch (const std::bad_alloc&) {
    throw Error("Cannot read workbook " + Quoted(path) + ": not enough memory");
  }
}

std::optional<CellPosition> ParseCellReference(std::string_view reference) {
  std::size_t letters = 0;
  std::uint32_t column = 0;
  while (letters < reference.size() && reference[letters] >= 'A' && reference[letters] <= 'Z') {
    if (letters == 3) return std::nullopt;
    column = column * 26 + static_cast<std::uint32_t>(reference[letters] - 'A' + 1);
    ++letters;
  }
  if (letters == 0 || column > MaxColumnNumber) return std::nullopt;
  const std::string_view digits = reference.substr(letters);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::optional<std::uint64_t> row = ParseUnsigned(digits, MaxRowNumber);
  if (!row) return std::nullopt;
  return CellPosition{static_cast<std::uint32_t>(*row), column};
}

std::string CellReference(CellPosition position) {
  std::string letters;
  for (std::uint32_t column = position.column; column > 0; column = (column - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
  }
  return letters + std::to_string(position.row);
}

std::optional<double> ParseDecimalNumber(std::string_view text) {
  text = TrimBlanks(text);
  std::size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t mantissaStart = at;

  // Where the first significant digit stands relative to the point, for over- and underflow.
  std::int64_t integerDigits = 0, leadingFractionZeros = 0;
  bool seenNonZero = false, seenDigit = false;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    seenDigit = true;
    if (text[at] != '0') seenNonZero = true;
    if (seenNonZero && integerDigits < 1'000'000) ++integerDigits;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      seenDigit = true;
      if (text[at] != '0') seenNonZero = true;
      if (!seenNonZero && leadingFractionZeros < 1'000'000) ++leadingFractionZeros;
    }
  }
  if (!seenDigit) return std::nullopt;
  std::int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negativeExponent = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
      negativeExponent = text[at++] == '-';
    if (at == text.size() || !IsDigit(text[at])) return std::nullopt;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[at] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (at != text.size()) return std::nullopt;

  double value = 0;
  const char* first = text.data() + mantissaStart;
  if (negative) --first;  // from_chars takes "-" but not "+"
  const std::from_chars_result result = std::from_chars(first, text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    const std::int64_t decimalExponent =
        integerDigits > 0 ? exponent + integerDigits : exponent - leadingFractionZeros;
    value = decimalExponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace xlsx
