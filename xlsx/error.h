#pragma once
// The one exception of the workbook layer. No Qt.

#include <stdexcept>

namespace xlsx {

// Every failure of reading or writing a workbook. The message says what went wrong and with
// which file.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace xlsx
