#pragma once
// The workbook's shared-string table, held once and compactly: every short text in one of a few
// large blocks, each entry eight bytes, cells refer to it by index. No Qt.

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

  std::size_t Size() const { return count_; }
  std::string_view operator[](std::size_t index) const;

  // Appends a text; what the table holds counts against the package's budget.
  void Add(const package::Package& package, std::string_view text);

 private:
  // A short text by its place in the blocks (block at / BlockBytes), a long one by its index
  // among the long texts; which of the two, its length tells.
  struct Entry {
    std::uint32_t at = 0;
    std::uint32_t length = 0;
  };

  // Entries live in chunks that never move, so that the table grows without ever holding its
  // entries twice, as a growing vector would while it moves them.
  std::vector<std::unique_ptr<Entry[]>> entryChunks_;
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t blockUsed_ = 0;  // of the last block
  std::vector<std::unique_ptr<char[]>> longTexts_;
};

}  // namespace xlsx
