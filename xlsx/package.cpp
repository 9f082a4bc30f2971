#include "xlsx/package.h"

#include <fcntl.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/threads.h"
#include "xlsx/error.h"

namespace xlsx::package {
namespace {

constexpr std::size_t ReadChunkBytes = 256 * 1024;
constexpr std::size_t ReadChunkCount = 4;
constexpr zip_uint64_t ThreadedPartBytes = 4 << 20;

// Parts of real workbooks nest about ten elements deep, give an element a few dozen attributes
// (namespace declarations included) at most, and have a score of namespaces in scope at most.
// The parser looks every prefix up among those in scope, so their number bounds its work too.
constexpr int MaxElementDepth = 32;
constexpr std::uint32_t MaxAttributes = 64;
constexpr int MaxNamespacesInScope = 64;

// What a read may unpack: real workbooks unpack to a few times their size (a million rows
// written by openpyxl: 5 times), deflate to at most about 1,000 times. The floor lets small
// files be whatever they like within a bound that reads in about a second.
constexpr std::uint64_t MinInflatedBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t InflatedBytesPerFileByte = 100;
constexpr std::uint64_t MaxInflatedBytes = std::uint64_t{2} << 30;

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

  Inflater(zip_file_t* file, bool threaded) : file_(file) {
    if (!threaded) return;
    // Where no thread is to be had, the part inflates as the parser asks.
    if (auto thread = platform::TryStartThread([this] { Run(); })) {
      thread_ = std::move(*thread);
      threaded_ = true;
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
  bool threaded_ = false;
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

// libxml2 checks each attribute of an element against every one before it, so an element of a
// hundred thousand attributes costs it minutes, all before the first callback could object.
// The bytes are therefore scanned for start tags with more attributes than a workbook has
// before the parser sees them, counted by their quoted values. Comments, processing
// instructions and CDATA sections are skipped as such, since they may hold '>' and quotes.
class AttributeCounter {
 public:
  // False once a tag of the bytes so far holds more than MaxAttributes attributes.
  bool Scan(const char* data, std::size_t size) {
    const char* const end = data + size;
    for (const char* at = data; at < end;) {
      switch (state_) {
        case State::Text: {
          const void* open = std::memchr(at, '<', static_cast<std::size_t>(end - at));
          if (open == nullptr) return true;
          at = static_cast<const char*>(open) + 1;
          state_ = State::TagStart;
          break;
        }
        case State::TagStart:
          attributes_ = 0;
          marks_ = 0;
          if (*at == '!' || *at == '?') {
            state_ = *at == '!' ? State::Bang : State::Instruction;
            ++at;
          } else {
            state_ = State::Tag;
          }
          break;
        case State::Bang:
          // "<!--" opens a comment, "<![" a CDATA section; anything else (a document type,
          // which the parser refuses) is scanned as a tag.
          state_ = *at == '-' ? State::CommentOpen : *at == '[' ? State::Cdata : State::Tag;
          if (state_ != State::Tag) ++at;
          break;
        case State::CommentOpen:
          state_ = *at == '-' ? State::Comment : State::Tag;
          if (state_ == State::Comment) ++at;
          break;
        case State::Tag:
          // The hot path, kept in one loop: a tag's bytes and its quoted values up to its end.
          while (at < end) {
            const char c = *at++;
            if (c == '>') {
              state_ = State::Text;
              break;
            }
            if (c != '"' && c != '\'') continue;
            // Every attribute has its value in quotes, and nothing else in a tag has.
            if (++attributes_ > MaxAttributes) return false;
            while (at < end && *at != c) ++at;
            if (at == end) {
              quote_ = c;
              state_ = State::Quoted;
              return true;
            }
            ++at;
          }
          break;
        case State::Quoted:
          while (at < end && *at != quote_) ++at;
          if (at == end) return true;
          ++at;
          state_ = State::Tag;
          break;
        case State::Comment:
          at = SkipTo(at, end, '-', '>');
          break;
        case State::Instruction:
          at = SkipTo(at, end, '?', '>');
          break;
        case State::Cdata:
          at = SkipTo(at, end, ']', '>');
          break;
      }
    }
    return true;
  }

 private:
  enum class State { Text, TagStart, Bang, CommentOpen, Tag, Quoted, Comment, Instruction, Cdata };

  // Skips to the end of "-->", "?>" or "]]>": a run of marks then '>'. A comment needs two
  // dashes and a CDATA section two brackets before it; an instruction one question mark.
  const char* SkipTo(const char* at, const char* end, char mark, char close) {
    const int needed = mark == '?' ? 1 : 2;
    for (; at < end; ++at) {
      if (*at == mark) {
        ++marks_;
      } else if (*at == close && marks_ >= needed) {
        state_ = State::Text;
        return at + 1;
      } else {
        marks_ = 0;
      }
    }
    return at;
  }

  State state_ = State::Text;
  char quote_ = '"';
  std::uint32_t attributes_ = 0;
  int marks_ = 0;
};

// The parser's callbacks, which must not let an exception through the C library: the first
// failure is kept, the parser stopped, and the failure thrown again once the parser returns.
struct ParseState {
  XmlHandler* handler = nullptr;
  xmlParserCtxt* context = nullptr;
  std::exception_ptr failure;
  std::optional<Reason> xmlError;  // the parser's first fatal error
  std::string libraryError;        // the first complaint that the library would have printed
  std::string refusal;             // why this reader stopped a part that the parser would take
  int depth = 0;
  std::array<int, MaxElementDepth + 1> namespacesDeclared{};  // by each open element
  int namespacesInScope = 0;
  std::vector<Attribute> attributes;

  bool Stopped() const { return failure || !refusal.empty(); }

  void Refuse(std::string reason) {
    refusal = std::move(reason);
    xmlStopParser(context);
  }

  template <typename Call>
  void Guarded(Call call) {
    if (Stopped()) return;
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
      xmlStopParser(context);
    }
  }
};

ParseState& StateOf(void* data) { return *static_cast<ParseState*>(data); }

void OnStartElement(void* data, const xmlChar* localName, const xmlChar*, const xmlChar*,
                    int namespaceCount, const xmlChar**, int attributeCount, int,
                    const xmlChar** attributes) {
  ParseState& state = StateOf(data);
  if (state.Stopped()) return;
  // The parser itself keeps every open element; millions of them would take gigabytes.
  if (++state.depth > MaxElementDepth) {
    state.Refuse("its elements nest more than " + std::to_string(MaxElementDepth) + " deep");
    return;
  }
  state.namespacesDeclared[static_cast<std::size_t>(state.depth)] = namespaceCount;
  state.namespacesInScope += namespaceCount;
  if (state.namespacesInScope > MaxNamespacesInScope) {
    state.Refuse("it has more than " + std::to_string(MaxNamespacesInScope) +
                 " namespaces in scope at once");
    return;
  }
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
  if (state.Stopped()) return;
  state.namespacesInScope -= state.namespacesDeclared[static_cast<std::size_t>(state.depth)];
  --state.depth;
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
  if (!state.Stopped()) state.Refuse("it declares a document type");
}

// Only fatal errors break a part; the parser's other complaints (an undeclared namespace
// prefix, say) change nothing of what it reports, and nothing is printed.
void OnError(void* data, xmlError* error) {
  ParseState& state = StateOf(data);
  if (error == nullptr || error->level != XML_ERR_FATAL || state.xmlError) return;
  std::string message = error->message ? error->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // The parser's words quote names and bytes from the file.
  state.xmlError = Excerpt(message) + " at line " + std::to_string(error->line) + ", column " +
                   std::to_string(error->int2);
}

// Where the library has no parser to report to (converting a part from the encoding it
// declares, say), it prints on standard error through its generic handler. While a part is
// parsed on this thread, that handler keeps the first complaint for the message instead.
void OnLibraryError(void* data, const char* format, ...) {
  ParseState& state = StateOf(data);
  if (!state.libraryError.empty()) return;
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  state.libraryError = message;
}

// The library's generic handler of this thread, set for as long as the object lives.
class LibraryErrorsTo {
 public:
  explicit LibraryErrorsTo(ParseState& state)
      : previous_(xmlGenericError), previousContext_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(&state, OnLibraryError);
  }
  ~LibraryErrorsTo() { xmlSetGenericErrorFunc(previousContext_, previous_); }
  LibraryErrorsTo(const LibraryErrorsTo&) = delete;
  LibraryErrorsTo& operator=(const LibraryErrorsTo&) = delete;

 private:
  xmlGenericErrorFunc previous_;
  void* previousContext_;
};

std::string_view CompressionName(zip_uint16_t method) {
  switch (method) {
    case ZIP_CM_BZIP2:
      return "bzip2";
    case ZIP_CM_LZMA:
      return "LZMA";
    case ZIP_CM_XZ:
      return "XZ";
    case ZIP_CM_DEFLATE64:
      return "Deflate64";
    case ZIP_CM_PPMD:
      return "PPMd";
    case 93:
      return "Zstandard";
    default:
      return {};
  }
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
  // Opened without waiting, so that a pipe without a writer is refused rather than waited for.
  int descriptor = -1;
  do {
    descriptor = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) Fail(Excerpt(std::strerror(errno)));
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    const bool folder = S_ISDIR(status.st_mode);
    close(descriptor);
    if (folder) Fail("it is a folder, not a file");
    Fail("it is a device, pipe or socket, not a regular file");
  }
  const auto fileBytes = static_cast<std::uint64_t>(status.st_size);
  maxInflatedBytes_ = fileBytes > (MaxInflatedBytes - MinInflatedBytes) / InflatedBytesPerFileByte
                          ? MaxInflatedBytes
                          : MinInflatedBytes + InflatedBytesPerFileByte * fileBytes;
  // A zip begins with a member's header and ends with its directory: a file that begins like
  // one and has no directory was cut short, by a copy or a download that did not finish.
  char head[4] = {};
  const bool zipHead = pread(descriptor, head, sizeof head, 0) == sizeof head &&
                       std::memcmp(head, "PK\x03\x04", sizeof head) == 0;

  int code = ZIP_ER_OK;
  archive_.reset(zip_fdopen(descriptor, ZIP_RDONLY, &code));  // takes the descriptor on success
  if (!archive_) {
    close(descriptor);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (code == ZIP_ER_NOZIP && zipHead)
      Fail("the file is cut short: it ends before the end of its zip archive");
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)
      Fail("the file is not an .xlsx workbook (" + Excerpt(text) + ")");
    Fail(Excerpt(text));
  }
  RefuseDuplicateNames();
}

void Package::Fail(const Reason& reason) const { FailToRead(path_, reason); }

void Package::Inflated(std::uint64_t bytes, const std::string& partName) const {
  inflatedBytes_ += bytes;
  RefuseInflating(inflatedBytes_, partName);
}

void Package::RefuseInflating(std::uint64_t total, const std::string& partName) const {
  if (total > maxInflatedBytes_) {
    Fail("it unpacks to more than " + std::to_string(maxInflatedBytes_ >> 20) +
         " MiB (reading the part " + Quoted(partName) +
         "), far more than a workbook of its size holds; the file is refused");
  }
}

// Two members of one name (part names compare without regard to ASCII case) leave it to each
// program which one it shows: such a file is damaged, whatever this reader would take.
void Package::RefuseDuplicateNames() const {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  std::unordered_set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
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
  zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
  if (index < 0) index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

bool Package::Has(const std::string& name) const { return Locate(name).has_value(); }

bool Package::Empty() const { return zip_get_num_entries(archive_.get(), 0) == 0; }

bool Package::Parse(const std::string& name, XmlHandler& handler) const {
  const std::optional<zip_uint64_t> index = Locate(name);
  if (!index) return false;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), *index, 0, &stat) != 0)
    Fail("cannot open part " + Quoted(name) + " (" + Excerpt(zip_strerror(archive_.get())) + ")");
  // Workbooks store their parts plainly or deflated. Other methods are refused before they
  // unpack anything: bzip2 turns a few kilobytes into gigabytes of blanks.
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
      stat.comp_method != ZIP_CM_DEFLATE) {
    const std::string_view method = CompressionName(stat.comp_method);
    Fail("the part " + Quoted(name) + " is compressed with " +
         (method.empty() ? "method " + std::to_string(stat.comp_method) : std::string(method)) +
         ", which this program cannot read");
  }
  // A part whose stated size is past what the read may still unpack (a sheet out of order
  // that would be read a second time, say) is refused before it is read; one that states less
  // than it holds is stopped as it unpacks.
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > maxInflatedBytes_ - inflatedBytes_)
    RefuseInflating(inflatedBytes_ + stat.size, name);
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), *index, 0));
  if (!file)
    Fail("cannot open part " + Quoted(name) + " (" + Excerpt(zip_strerror(archive_.get())) + ")");
  const bool large = (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size >= ThreadedPartBytes;
  Inflater inflater(file.get(), large);
  auto read = [&] {
    Inflater::Chunk chunk = inflater.Next();
    if (!chunk.failure.empty())
      Fail("part " + Quoted(name) + " is damaged (" + Excerpt(chunk.failure) + ")");
    Inflated(static_cast<std::uint64_t>(chunk.size), name);
    return chunk;
  };

  ParseState state;
  state.handler = &handler;
  const LibraryErrorsTo quiet(state);
  xmlSAXHandler sax = SaxHandler();
  AttributeCounter attributes;
  auto broken = [&](const Reason& reason) {
    Fail("the XML of part " + Quoted(name) + " is broken (" + reason + ")");
  };
  auto scan = [&](const Inflater::Chunk& chunk) {
    if (!attributes.Scan(chunk.data, static_cast<std::size_t>(chunk.size)))
      broken("an element has more than " + std::to_string(MaxAttributes) + " attributes");
  };
  Inflater::Chunk chunk = read();
  if (chunk.size == 0) Fail("the part " + Quoted(name) + " is empty");
  scan(chunk);
  std::unique_ptr<xmlParserCtxt, ParserFree> context(
      xmlCreatePushParserCtxt(&sax, &state, chunk.data, chunk.size, nullptr));
  if (!context) throw std::bad_alloc();
  state.context = context.get();
  // No network, and CDATA as plain text; entities are never substituted.
  xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOCDATA);
  auto check = [&](int status) {
    if (state.failure) std::rethrow_exception(state.failure);
    if (!state.refusal.empty()) broken(state.refusal);
    if (state.xmlError) broken(*state.xmlError);
    if (!state.libraryError.empty()) broken(Excerpt(state.libraryError));
    if (status != 0) broken("error " + std::to_string(status));
  };
  check(xmlParseChunk(context.get(), nullptr, 0, 0));
  do {
    chunk = read();
    scan(chunk);
    check(xmlParseChunk(context.get(), chunk.data, chunk.size, chunk.size == 0 ? 1 : 0));
  } while (chunk.size > 0);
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
