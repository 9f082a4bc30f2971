#include "xlsx/package.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "xlsx/error.h"

namespace xlsx::package {
namespace {

constexpr std::size_t ReadChunkBytes = 256 * 1024;
constexpr std::size_t ReadChunkCount = 4;
constexpr zip_uint64_t ThreadedPartBytes = 4 << 20;

std::string_view View(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Inflates a large part on a thread of its own while the parser works on what came before, so
// that zlib's time no longer adds to the parser's; a few chunks at most wait, so memory stays
// bounded. A small part is inflated as it is parsed: handing chunks between threads would cost
// more than it saves.
class Inflater {
 public:
  // A filled chunk; size 0 at the end of the part. A failure of the zip comes as the chunks
  // before it ran out, as a plain read would meet it.
  struct Chunk {
    const char* data = nullptr;
    int size = 0;
    std::string failure;
  };

  Inflater(zip_file_t* file, bool threaded) : file_(file), threaded_(threaded) {
    if (!threaded_) return;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      threaded_ = false;  // no thread to be had: inflate as the parser asks
    }
  }

  ~Inflater() {
    if (!threaded_) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next chunk; the one before it may be filled again from now on.
  Chunk Next() {
    if (!threaded_) {
      std::vector<char>& chunk = chunks_[0];
      chunk.resize(ReadChunkBytes);
      const zip_int64_t count = zip_fread(file_, chunk.data(), chunk.size());
      if (count < 0) return {nullptr, 0, zip_error_strerror(zip_file_get_error(file_))};
      return {chunk.data(), static_cast<int>(count), {}};
    }
    std::unique_lock lock(mutex_);
    if (taken_) {
      taken_ = false;
      ++consumed_;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return produced_ > consumed_ || ended_; });
    if (produced_ == consumed_) {
      if (thrown_) std::rethrow_exception(thrown_);
      return {nullptr, 0, failure_};
    }
    const std::size_t slot = consumed_ % ReadChunkCount;
    taken_ = true;
    return {chunks_[slot].data(), sizes_[slot], {}};
  }

 private:
  void Run() {
    try {
      for (;;) {
        std::size_t slot = 0;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || produced_ - consumed_ < ReadChunkCount; });
          if (stopping_) return;
          slot = produced_ % ReadChunkCount;
        }
        std::vector<char>& chunk = chunks_[slot];
        chunk.resize(ReadChunkBytes);
        const zip_int64_t count = zip_fread(file_, chunk.data(), chunk.size());
        std::lock_guard lock(mutex_);
        if (count <= 0) {
          if (count < 0) failure_ = zip_error_strerror(zip_file_get_error(file_));
          ended_ = true;
          changed_.notify_all();
          return;
        }
        sizes_[slot] = static_cast<int>(count);
        ++produced_;
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      thrown_ = std::current_exception();
      ended_ = true;
      changed_.notify_all();
    }
  }

  zip_file_t* file_;
  bool threaded_;
  std::array<std::vector<char>, ReadChunkCount> chunks_;
  std::array<int, ReadChunkCount> sizes_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t produced_ = 0, consumed_ = 0;  // chunks filled and chunks given back
  bool taken_ = false;                       // the parser holds chunk consumed_
  bool ended_ = false, stopping_ = false;
  std::string failure_;
  std::exception_ptr thrown_;  // reaches the parser's thread as it would have from a plain read
  std::thread thread_;
};
struct ParserFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// The parser's callbacks, which must not let an exception through the C library: the first
// failure is kept, the parser stopped, and the failure thrown again once the parser returns.
struct ParseState {
  XmlHandler* handler = nullptr;
  xmlParserCtxt* context = nullptr;
  std::exception_ptr failure;
  std::string xmlError;  // the parser's first fatal error
  bool documentType = false;
  std::vector<Attribute> attributes;

  template <typename Call>
  void Guarded(Call call) {
    if (failure || documentType) return;
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
      xmlStopParser(context);
    }
  }
};

ParseState& StateOf(void* data) { return *static_cast<ParseState*>(data); }

void OnStartElement(void* data, const xmlChar* localName, const xmlChar*, const xmlChar*, int,
                    const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
  ParseState& state = StateOf(data);
  state.Guarded([&] {
    state.attributes.clear();
    // Five pointers per attribute: local name, prefix, namespace, value start, value end.
    for (int i = 0; i < attributeCount; ++i) {
      const xmlChar* const* attribute = attributes + 5 * i;
      state.attributes.push_back(
          {View(attribute[0]), attribute[1] != nullptr,
           std::string_view(reinterpret_cast<const char*>(attribute[3]),
                            static_cast<std::size_t>(attribute[4] - attribute[3]))});
    }
    state.handler->StartElement(View(localName), Attributes(state.attributes));
  });
}

void OnEndElement(void* data, const xmlChar*, const xmlChar*, const xmlChar*) {
  ParseState& state = StateOf(data);
  state.Guarded([&] { state.handler->EndElement(); });
}

void OnText(void* data, const xmlChar* text, int length) {
  ParseState& state = StateOf(data);
  state.Guarded([&] {
    state.handler->Text(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
  });
}

void OnDocumentType(void* data, const xmlChar*, const xmlChar*, const xmlChar*) {
  ParseState& state = StateOf(data);
  if (state.failure || state.documentType) return;
  state.documentType = true;
  xmlStopParser(state.context);
}

// Only fatal errors break a part; the parser's other complaints (an undeclared namespace
// prefix, say) change nothing of what it reports, and nothing is printed.
void OnError(void* data, xmlError* error) {
  ParseState& state = StateOf(data);
  if (error == nullptr || error->level != XML_ERR_FATAL || !state.xmlError.empty()) return;
  std::string message = error->message ? error->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  state.xmlError = message + " at line " + std::to_string(error->line) + ", column " +
                   std::to_string(error->int2);
}

xmlSAXHandler SaxHandler() {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStartElement;
  sax.endElementNs = OnEndElement;
  sax.characters = OnText;
  sax.ignorableWhitespace = OnText;
  sax.cdataBlock = OnText;
  sax.internalSubset = OnDocumentType;
  sax.serror = OnError;
  return sax;
}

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

class RelationshipsHandler : public XmlHandler {
 public:
  RelationshipsHandler(const Package& package, std::vector<Relationship>& relationships)
      : package_(package), relationships_(relationships) {}

  void StartElement(std::string_view localName, const Attributes& attributes) override {
    if (++depth_ != 2 || localName != "Relationship") return;
    Relationship& relationship = relationships_.emplace_back();
    relationship.id = attributes.Plain("Id").value_or("");
    relationship.type = attributes.Plain("Type").value_or("");
    relationship.target = attributes.Plain("Target").value_or("");
    relationship.external = attributes.Plain("TargetMode") == "External";
    package_.Hold(sizeof relationship + relationship.id.size() + relationship.type.size() +
                  relationship.target.size());
  }
  void EndElement() override { --depth_; }
  void Text(std::string_view) override {}

 private:
  const Package& package_;
  std::vector<Relationship>& relationships_;
  int depth_ = 0;
};

}  // namespace

std::optional<std::string_view> Attributes::Plain(std::string_view localName) const {
  for (const Attribute& attribute : all_) {
    if (!attribute.prefixed && attribute.localName == localName) return attribute.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Attributes::Prefixed(std::string_view localName) const {
  for (const Attribute& attribute : all_) {
    if (attribute.prefixed && attribute.localName == localName) return attribute.value;
  }
  return std::nullopt;
}

Package::Package(const std::string& path, std::uint64_t maxHeldBytes)
    : path_(path), maxHeldBytes_(maxHeldBytes) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path_, ignored)) Fail("it is a folder, not a file");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(path_.c_str(), 0, -1, &error);
  if (source) {
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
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
  RefuseDuplicateNames();
}

Package::~Package() {
  if (archive_) zip_discard(archive_);
}

void Package::Fail(const std::string& reason) const {
  throw Error("Cannot read workbook " + Quoted(path_) + ": " + reason);
}

// Two members of one name (part names compare without regard to ASCII case) leave it to each
// program which one it shows: such a file is damaged, whatever this reader would take.
void Package::RefuseDuplicateNames() const {
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  std::unordered_set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!seen.insert(std::move(key)).second)
      Fail("the file is damaged: it holds the part " + Quoted(name) + " twice");
  }
}

std::optional<zip_uint64_t> Package::Locate(const std::string& name) const {
  zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
  if (index < 0) index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

bool Package::Has(const std::string& name) const { return Locate(name).has_value(); }

bool Package::Empty() const { return zip_get_num_entries(archive_, 0) == 0; }

bool Package::Parse(const std::string& name, XmlHandler& handler) const {
  const std::optional<zip_uint64_t> index = Locate(name);
  if (!index) return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, *index, 0));
  if (!file) Fail("cannot open part " + Quoted(name) + " (" + zip_strerror(archive_) + ")");
  zip_stat_t stat;
  const bool large = zip_stat_index(archive_, *index, 0, &stat) == 0 &&
                     (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size >= ThreadedPartBytes;
  Inflater inflater(file.get(), large);
  auto read = [&] {
    Inflater::Chunk chunk = inflater.Next();
    if (!chunk.failure.empty())
      Fail("part " + Quoted(name) + " is damaged (" + chunk.failure + ")");
    return chunk;
  };

  ParseState state;
  state.handler = &handler;
  xmlSAXHandler sax = SaxHandler();
  Inflater::Chunk chunk = read();
  std::unique_ptr<xmlParserCtxt, ParserFree> context(
      xmlCreatePushParserCtxt(&sax, &state, chunk.data, chunk.size, nullptr));
  if (!context) throw std::bad_alloc();
  state.context = context.get();
  // No network, and CDATA as plain text; entities are never substituted.
  xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOCDATA);
  auto broken = [&](const std::string& reason) {
    Fail("the XML of part " + Quoted(name) + " is broken (" + reason + ")");
  };
  auto check = [&](int status) {
    if (state.failure) std::rethrow_exception(state.failure);
    if (state.documentType) broken("it declares a document type");
    if (!state.xmlError.empty()) broken(state.xmlError);
    if (status != 0) broken("error " + std::to_string(status));
  };
  check(xmlParseChunk(context.get(), nullptr, 0, chunk.size == 0 ? 1 : 0));
  while (chunk.size > 0) {
    chunk = read();
    check(xmlParseChunk(context.get(), chunk.data, chunk.size, chunk.size == 0 ? 1 : 0));
  }
  if (!context->wellFormed) broken("it is not well-formed");
  return true;
}

std::vector<Relationship> Package::Relationships(const std::string& sourcePart,
                                                 bool required) const {
  const std::string partName = sourcePart.empty() ? "_rels/.rels" : RelationshipsPartOf(sourcePart);
  std::vector<Relationship> relationships;
  RelationshipsHandler handler(*this, relationships);
  if (!Parse(partName, handler) && required) Fail("the file has no part " + Quoted(partName));
  return relationships;
}

std::string Package::ResolveTarget(const std::string& sourcePart,
                                   const Relationship& relationship) const {
  std::string target = relationship.target;
  std::replace(target.begin(), target.end(), '\\', '/');
  auto outside = [&] {
    Fail("relationship " + Quoted(relationship.id) + " points outside the file (" +
         Quoted(relationship.target) + ")");
  };
  if (relationship.external || target.find(':') != std::string::npos) outside();
  std::string joined = target.starts_with('/') ? target : DirectoryOf(sourcePart) + target;
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.empty()) outside();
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

void Package::Hold(std::uint64_t bytes) const {
  heldBytes_ += bytes;
  if (heldBytes_ > maxHeldBytes_) {
    Fail("its texts and out-of-order cells need more than " + std::to_string(maxHeldBytes_) +
         " bytes of memory; the file is refused");
  }
}

void Package::Release(std::uint64_t bytes) const { heldBytes_ -= std::min(bytes, heldBytes_); }

void Package::Account(std::uint64_t& accounted, std::uint64_t now) const {
  if (now > accounted) {
    const std::uint64_t more = now - accounted;
    accounted = now;
    Hold(more);
  } else {
    Release(accounted - now);
    accounted = now;
  }
}

void Package::Append(std::string& buffer, std::string_view text, std::uint64_t& accounted) const {
  const std::size_t needed = buffer.size() + text.size();
  if (needed > buffer.capacity()) {
    const std::size_t grown = std::max(needed, 2 * buffer.capacity());
    // While the buffer moves, the old and the new memory are both taken.
    Account(accounted, grown + buffer.capacity());
    buffer.reserve(grown);
    Account(accounted, buffer.capacity());
  }
  buffer.append(text);
}

}  // namespace xlsx::package
