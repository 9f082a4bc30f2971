#pragma once
// The one exception of the workbook layer. No Qt.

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

// A name in a message, between double quotes.
inline std::string Quoted(std::string_view text) { return '"' + std::string(text) + '"'; }

// The failure to write the workbook at path, for the reason given.
[[noreturn]] inline void FailToWrite(const std::string& path, const std::string& reason) {
  throw Error("Cannot write workbook " + Quoted(path) + ": " + reason);
}

}  // namespace xlsx
