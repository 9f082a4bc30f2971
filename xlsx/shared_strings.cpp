#include "xlsx/shared_strings.h"

#include <algorithm>
#include <cstring>

namespace xlsx {
namespace {

constexpr std::size_t BlockBytes = 1 << 20;

// The text of every string item (<si>): its <t>, or the <t> of its rich-text runs <r>; phonetic
// runs (<rPh>) are not part of the text.
class SharedStringsHandler : public package::XmlHandler {
 public:
  SharedStringsHandler(const package::Package& package, SharedStrings& table)
      : package_(package), table_(table) {}
  ~SharedStringsHandler() override { package_.Release(accounted_); }

  void StartElement(std::string_view localName, const package::Attributes&) override {
    ++depth_;
    if (depth_ == 2) {
      inItem_ = localName == "si";
      text_.clear();
    } else if (inItem_ && depth_ == 3) {
      inRun_ = localName == "r";
      capturing_ = localName == "t";
    } else if (inItem_ && inRun_ && depth_ == 4) {
      capturing_ = localName == "t";
    }
  }

  void EndElement() override {
    if (depth_ == 2 && inItem_) {
      table_.Add(package_, text_);
      inItem_ = false;
    }
    if (depth_ == 3) inRun_ = false;
    capturing_ = false;
    --depth_;
  }

  void Text(std::string_view text) override {
    if (capturing_) package_.Append(text_, text, accounted_);
  }

 private:
  const package::Package& package_;
  SharedStrings& table_;
  int depth_ = 0;
  bool inItem_ = false, inRun_ = false, capturing_ = false;
  std::string text_;
  std::uint64_t accounted_ = 0;
};

}  // namespace

void SharedStrings::Read(const package::Package& package, const std::string& workbookPart,
                         const std::vector<package::Relationship>& relationships) {
  for (const package::Relationship& relationship : relationships) {
    if (!relationship.type.ends_with("/sharedStrings")) continue;
    const std::string partName = package.ResolveTarget(workbookPart, relationship);
    SharedStringsHandler handler(package, *this);
    if (!package.Parse(partName, handler))
      package.Fail("the shared-string table " + Quoted(partName) + " is missing");
    return;
  }
}

void SharedStrings::Add(const package::Package& package, std::string_view text) {
  if (entries_.size() == entries_.capacity()) {
    // While the list moves, the old and the new memory are both taken.
    const std::size_t grown = std::max<std::size_t>(1024, 2 * entries_.capacity());
    package.Account(accounted_, (grown + entries_.capacity()) * sizeof(std::string_view));
    entries_.reserve(grown);
    package.Account(accounted_, entries_.capacity() * sizeof(std::string_view));
  }
  if (text.empty()) {
    entries_.emplace_back();
    return;
  }
  if (text.size() >= BlockBytes / 2) {
    // A long text gets memory of its own; the current block stays open for short ones.
    package.Hold(text.size());
    auto& own = ownBlocks_.emplace_back(std::make_unique<char[]>(text.size()));
    std::memcpy(own.get(), text.data(), text.size());
    entries_.emplace_back(own.get(), text.size());
    return;
  }
  if (text.size() > blockSize_ - blockUsed_) {
    package.Hold(BlockBytes);
    blocks_.push_back(std::make_unique<char[]>(BlockBytes));
    blockUsed_ = 0;
    blockSize_ = BlockBytes;
  }
  char* at = blocks_.back().get() + blockUsed_;
  std::memcpy(at, text.data(), text.size());
  blockUsed_ += text.size();
  entries_.emplace_back(at, text.size());
}

}  // namespace xlsx
