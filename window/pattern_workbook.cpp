#include "window/pattern_workbook.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "window/number_text.h"
#include "xlsx/reader.h"
#include "xlsx/writer.h"

namespace window {
namespace {

// The number that `count` decimal digits at text[at] spell, if they are all digits.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A date stored as ISO 8601 text ("2024-03-01", "2024-03-01T12:30:00.5", a "Z" allowed at
// the end) as the serial number that a workbook keeps dates as otherwise: days since
// 1899-12-30, the time of day as a fraction.
std::optional<double> DateSerialNumber(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 5, 2);
  const auto day = Digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  double seconds = 0;
  if (text.size() > 10) {
    const auto hour = Digits(text, 11, 2);
    const auto minute = Digits(text, 14, 2);
    if (text[10] != 'T' || !hour || !minute || text[13] != ':' || *hour > 23 || *minute > 59) {
      return std::nullopt;
    }
    seconds = *hour * 3600 + *minute * 60;
    if (text.size() > 16) {
      const auto second = Digits(text, 17, 2);
      if (text[16] != ':' || !second || *second > 60) return std::nullopt;
      seconds += *second;
      if (text.size() > 19) {
        if (text[19] != '.' || text.size() == 20) return std::nullopt;
        double fraction = 0;
        double scale = 0.1;
        for (std::size_t i = 20; i < text.size(); ++i, scale /= 10) {
          if (text[i] < '0' || text[i] > '9') return std::nullopt;
          fraction += (text[i] - '0') * scale;
        }
        seconds += fraction;
      }
    }
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  using namespace std::chrono_literals;
  const auto days = (std::chrono::sys_days(date) -
                     std::chrono::sys_days(std::chrono::year_month_day{1899y / 12 / 30}))
                        .count();
  // The 1900 date system counts a 29 February 1900 that never was: earlier dates are one less.
  const double serial = days < 61 ? days - 1 : days;
  return serial + seconds / 86400;
}

// The number a stored cell gives to a pattern pair, if any.
std::optional<double> PatternNumber(const xlsx::CellView& cell) {
  switch (cell.kind) {
    case xlsx::CellKind::Number:
    case xlsx::CellKind::Boolean:
      return cell.number;
    case xlsx::CellKind::SharedString:
    case xlsx::CellKind::InlineString:
    case xlsx::CellKind::String:
      return xlsx::ParseDecimalNumber(cell.text);
    case xlsx::CellKind::Date:
      return DateSerialNumber(cell.text);
    case xlsx::CellKind::Empty:
    case xlsx::CellKind::Error:
      return std::nullopt;
  }
  return std::nullopt;
}

// The numbers of the long texts in the shared-string table, by index: many cells may refer to
// one long text, which is then read once. Short texts are read each time; that costs less.
class LongSharedTexts {
 public:
  std::optional<double> Number(const xlsx::CellView& cell) {
    if (cell.kind != xlsx::CellKind::SharedString || cell.text.size() < LongTextBytes)
      return PatternNumber(cell);
    const auto [at, added] = numbers_.try_emplace(cell.sharedIndex);
    if (added) at->second = PatternNumber(cell);
    return at->second;
  }

 private:
  static constexpr std::size_t LongTextBytes = 256;
  std::unordered_map<std::uint32_t, std::optional<double>> numbers_;
};

// Appends the line of the pair to the text, when both cells give a number.
void AppendPairLine(const xlsx::CellView& first, const xlsx::CellView& second,
                    LongSharedTexts& shared, std::string& text) {
  const std::optional<double> angle = shared.Number(first);
  const std::optional<double> value = shared.Number(second);
  if (!angle || !value) return;
  if (!text.empty()) text += '\n';
  AppendNumberText(*angle, text);
  text += ' ';
  AppendNumberText(*value, text);
}

void AddPatternRow(const model::PatternTable& table, std::size_t index, std::uint32_t firstColumn,
                   std::vector<xlsx::NumberCell>& cells) {
  if (index >= table.size() || table[index].size() < 2) return;
  const auto row = static_cast<std::uint32_t>(index + 1);
  cells.push_back({{row, firstColumn}, table[index][0]});
  cells.push_back({{row, firstColumn + 1}, table[index][1]});
}

}  // namespace

PatternTexts ReadPatternWorkbook(const std::string& path) {
  // Only positions 1 to 4 of a row make lines: the reader keeps no other cell.
  class PairLines : public xlsx::RowHandler {
   public:
    void Row(std::uint32_t, std::span<const xlsx::CellView> cells) override {
      if (cells.size() >= 2) AppendPairLine(cells[0], cells[1], shared, texts.horizontal);
      if (cells.size() >= 4) AppendPairLine(cells[2], cells[3], shared, texts.vertical);
    }
    void Restart() override { texts = {}; }
    PatternTexts texts;
    LongSharedTexts shared;
  } lines;
  xlsx::ReadLimits limits;
  limits.cellsPerRow = 4;
  xlsx::ReadActiveSheet(path, lines, limits);
  return std::move(lines.texts);
}

void WritePatternWorkbook(const std::string& path, const model::PatternTable& horizontal,
                          const model::PatternTable& vertical) {
  constexpr std::uint32_t horizontalColumn = 1;  // "A", "B"
  constexpr std::uint32_t verticalColumn = 3;    // "C", "D"
  const std::size_t rowCount = std::max(horizontal.size(), vertical.size());
  if (rowCount > xlsx::MaxRowNumber) {
    xlsx::FailToWrite(path, std::to_string(rowCount) + " rows do not fit into a sheet of " +
                                std::to_string(xlsx::MaxRowNumber) + " rows");
  }
  std::vector<xlsx::NumberCell> cells;
  cells.reserve(4 * rowCount);
  for (std::size_t i = 0; i < rowCount; ++i) {
    AddPatternRow(horizontal, i, horizontalColumn, cells);
    AddPatternRow(vertical, i, verticalColumn, cells);
  }
  xlsx::WriteNumberWorkbook(path, cells);
}

}  // namespace window
