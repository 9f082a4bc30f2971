#pragma once
// The one exception of the workbook layer. No Qt.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace xlsx {

// Every failure of reading or writing a workbook. The message says what went wrong and with
// which file.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text from a file (a cell's value, a reference, a part's name, the parser's words about it)
// as a message shows it: a file can hold megabytes where a name belongs, and a message that
// quoted them whole would be megabytes too. Longer texts are cut after this many characters
// (UTF-8 sequences kept whole), the cut marked by "…".
inline constexpr std::size_t ExcerptCharacters = 100;
std::string Excerpt(std::string_view text);

// The same between double quotes.
inline std::string Quoted(std::string_view value) { return '"' + Excerpt(value) + '"'; }

// The user's own path between double quotes, whole.
inline std::string QuotedPath(std::string_view path) { return '"' + std::string(path) + '"'; }

// The failure to write the workbook at path, for the reason given.
[[noreturn]] inline void FailToWrite(const std::string& path, const std::string& reason) {
  throw Error("Cannot write workbook " + QuotedPath(path) + ": " + reason);
}

}  // namespace xlsx
