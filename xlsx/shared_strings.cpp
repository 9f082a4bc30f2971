/*
 * Builds the workbook's shared-string table while an XML handler streams its part. The handler
 * gathers each item's text and passes it to Add. Add packs short texts end to end in 1 MiB blocks,
 * gives texts of half a block or more an allocation of their own, and records one offset and
 * length per entry. operator[] turns an entry back into a view, choosing the storage by its
 * length. Each allocation is announced to the package through Hold, and the handler's growing text
 * through Append, so the table counts against the package's budget.
 */
#include "xlsx/shared_strings.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace xlsx {
namespace {

// 1 MiB blocks; texts of 524288 bytes or more go to longTexts_, so any short text fits in a fresh
// block.
constexpr std::size_t BlockBytes = 1 << 20;
constexpr std::size_t LongTextBytes = BlockBytes / 2;
// Short texts are found by a 32-bit place in the blocks.
constexpr std::size_t MaxBlocks = (std::uint64_t{1} << 32) / BlockBytes;
// Entries are allocated 65536 at a time, 512 KiB per chunk at eight bytes an entry.
constexpr std::size_t EntriesPerChunk = 1 << 16;

// The text of every string item (<si>): its <t>, or the <t> of its rich-text runs <r>; phonetic
// runs (<rPh>) are not part of the text.
class SharedStringsHandler : public package::XmlHandler {
 public:
  SharedStringsHandler(const package::Package& package, SharedStrings& table)
      : package_(package), table_(table) {}
  ~SharedStringsHandler() override { package_.Release(accounted_); }

  // Depth 1 is the root, 2 an item, 3 its <t> or <r>, 4 a run's <t>; any element at depth 2 clears
  // text_.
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

  // An item is added even when its text is empty, so every <si> takes the next index in file
  // order. Any end element stops capturing, so text after a closing </t> is not taken.
  void EndElement() override {
    if (depth_ == 2 && inItem_) {
      table_.Add(package_, text_);
      inItem_ = false;
    }
    if (depth_ == 3) inRun_ = false;
    capturing_ = false;
    --depth_;
  }

  // A text can arrive in several pieces; Append joins them and charges accounted_, which the
  // destructor releases.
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

// Only the first sharedStrings relationship is read. Without one the table stays empty, and any
// t="s" cell fails the sheet reader's index check.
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

// index must be below Size(). Example: index 70000 is chunk 1, slot 4464.
std::string_view SharedStrings::operator[](std::size_t index) const {
  const Entry& entry = entryChunks_[index / EntriesPerChunk][index % EntriesPerChunk];
  // An empty entry leaves at unset, so no storage is touched.
  if (entry.length == 0) return {};
  // A 600000-byte text is in longTexts_, and at is its index there.
  if (entry.length >= LongTextBytes) return {longTexts_[entry.at].get(), entry.length};
  // at = 3 * 1048576 + 100 is block 3, offset 100.
  return {blocks_[entry.at / BlockBytes].get() + entry.at % BlockBytes, entry.length};
}

void SharedStrings::Add(const package::Package& package, std::string_view text) {
  // A new chunk is opened on the first Add and again at counts 65536, 131072 and so on.
  if (count_ % EntriesPerChunk == 0) {
    package.Hold(EntriesPerChunk * sizeof(Entry));
    entryChunks_.push_back(std::make_unique<Entry[]>(EntriesPerChunk));
  }
  Entry& entry = entryChunks_[count_ / EntriesPerChunk][count_ % EntriesPerChunk];
  // Checked before length is narrowed to 32 bits.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    package.Fail("a shared text is longer than 4 GiB");
  entry.length = static_cast<std::uint32_t>(text.size());
  if (text.size() >= LongTextBytes) {
    // A long text gets memory of its own; the current block stays open for short ones.
    package.Hold(text.size());
    auto& own = longTexts_.emplace_back(std::make_unique<char[]>(text.size()));
    std::memcpy(own.get(), text.data(), text.size());
    entry.at = static_cast<std::uint32_t>(longTexts_.size() - 1);
  } else if (!text.empty()) {
    // With 1048000 bytes of the block used, a 1000-byte text does not fit in the 576 left, so it
    // opens a new block and the old block's tail stays unused.
    if (blocks_.empty() || text.size() > BlockBytes - blockUsed_) {
      // This bound keeps the offset computed below within 32 bits.
      if (blocks_.size() == MaxBlocks) package.Fail("its shared texts take more than 4 GiB");
      package.Hold(BlockBytes);
      blocks_.push_back(std::make_unique<char[]>(BlockBytes));
      blockUsed_ = 0;
    }
    std::memcpy(blocks_.back().get() + blockUsed_, text.data(), text.size());
    entry.at = static_cast<std::uint32_t>((blocks_.size() - 1) * BlockBytes + blockUsed_);
    blockUsed_ += text.size();
  }
  ++count_;
}

}  // namespace xlsx
