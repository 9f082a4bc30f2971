#pragma once
// The workbook's shared-string table, held once and compactly: every text in one of a few large
// blocks, cells refer to it by index. No Qt.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/package.h"

namespace xlsx {

class SharedStrings {
 public:
  // Reads the table of the workbook part's "sharedStrings" relationship, if it has one.
  void Read(const package::Package& package, const std::string& workbookPart,
            const std::vector<package::Relationship>& relationships);

  std::size_t Size() const { return entries_.size(); }
  std::string_view operator[](std::size_t index) const { return entries_[index]; }

  // Appends a text; what the table holds counts against the package's budget.
  void Add(const package::Package& package, std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_, ownBlocks_;
  std::size_t blockUsed_ = 0, blockSize_ = 0;
  std::vector<std::string_view> entries_;
  std::uint64_t accounted_ = 0;
};

}  // namespace xlsx
