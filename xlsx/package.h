#pragma once
// The zip package of a workbook for the reader: its parts, streamed through an XML parser, its
// relationships, and the budget of what one read may hold. No Qt.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/error.h"

namespace xlsx::package {

// The attributes of an element as the parser gives them: local name, whether the name has a
// namespace prefix, and the value.
struct Attribute {
  std::string_view localName;
  bool prefixed = false;
  std::string_view value;
};

class Attributes {
 public:
  explicit Attributes(std::span<const Attribute> all) : all_(all) {}
  // The attribute of this name without a prefix, if there is one.
  std::optional<std::string_view> Plain(std::string_view localName) const;
  // The namespaced attribute of this local name ("r:id"); namespace declarations never count.
  std::optional<std::string_view> Prefixed(std::string_view localName) const;

 private:
  std::span<const Attribute> all_;
};

// What a part's XML tells as it streams by. Element names are local names: producers may prefix
// them ("x:row"). A handler throws to stop the reading; the exception reaches the caller.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void StartElement(std::string_view localName, const Attributes& attributes) = 0;
  virtual void EndElement() = 0;
  virtual void Text(std::string_view text) = 0;
};

struct Relationship {
  std::string id, type, target;
  bool external = false;
};

class Package {
 public:
  // Opens the zip at path; a folder, a pipe or a device is refused before anything is read from
  // it. What the read may unpack in all (every part, every reading of it) is bounded by the
  // file's size: real workbooks unpack to a few times their size, a hostile one to a thousand.
  Package(const std::string& path, std::uint64_t maxHeldBytes);
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  [[noreturn]] void Fail(const Reason& reason) const;

  bool Has(const std::string& name) const;
  bool Empty() const;

  // Streams a part through the handler; false, and nothing read, when there is no such part.
  // Fails the read for a part that is stored other than plainly or deflated, is empty, is not
  // well-formed XML, declares a document type (workbook parts never do, and entities could make
  // a small file huge), nests deeper or gives an element more attributes than any workbook
  // does, or would unpack past the read's bound.
  bool Parse(const std::string& name, XmlHandler& handler) const;

  std::vector<Relationship> Relationships(const std::string& sourcePart, bool required) const;

  // A relationship target as a part name inside the zip: relative to the source part's folder,
  // or from the package root when it begins with "/"; "." and ".." resolved, never above root.
  std::string ResolveTarget(const std::string& sourcePart, const Relationship& relationship) const;

  // What the read holds at once (shared strings, texts of kept cells, cells that wait to be
  // sorted) is bounded: a file that needs more is refused.
  void Hold(std::uint64_t bytes) const;
  void Release(std::uint64_t bytes) const;
  // Adjusts what `accounted` says a buffer holds to what it holds now.
  void Account(std::uint64_t& accounted, std::uint64_t now) const;
  // Appends text to a buffer that the budget accounts for by its capacity; a growth that the
  // budget does not allow fails before the memory is taken.
  void Append(std::string& buffer, std::string_view text, std::uint64_t& accounted) const;

 private:
  struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
  };

  std::optional<zip_uint64_t> Locate(const std::string& name) const;
  void RefuseDuplicateNames() const;
  // Counts bytes unpacked by the read against its bound.
  void Inflated(std::uint64_t bytes, const std::string& partName) const;
  void RefuseInflating(std::uint64_t total, const std::string& partName) const;

  const std::string& path_;
  std::uint64_t maxHeldBytes_;
  mutable std::uint64_t heldBytes_ = 0;
  std::uint64_t maxInflatedBytes_ = 0;
  mutable std::uint64_t inflatedBytes_ = 0;
  // Owned from the moment it opens, so that a refusal in the constructor closes it too.
  std::unique_ptr<zip_t, ArchiveDiscard> archive_;
};

}  // namespace xlsx::package
