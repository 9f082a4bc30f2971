#include "model/cache_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "model/half.h"
#include "model/memory_limits.h"
#include "model/threads.h"
#include "platform/replacement.h"
#include "platform/threads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace model {

namespace {

constexpr std::size_t LengthBytes = 8;
constexpr std::size_t ValueBytes = 2 * PatternSize;
// A record holds at least its length and its values, whatever the code.
constexpr std::uint64_t MinRecordBytes = LengthBytes + ValueBytes;
// Files are streamed in blocks: neither the file nor a second copy of the values is
// ever held in memory. Blocks read stay small enough to be decoded from the cache;
// blocks written are big enough that each write is worth a system call.
constexpr std::size_t ReadBlockBytes = std::size_t{1} << 20;
constexpr std::size_t WriteBlockBytes = std::size_t{8} << 20;
// Fewer records than this per helper thread cost more to hand over than to convert.
constexpr std::size_t MinRecordsPerThread = 256;
// Below this, a file is read faster than helpers would start.
constexpr std::size_t MinRecordsForHelpers = 4096;

const char* const CannotOpenMessage = "Cannot open file for writing";

std::uint64_t LoadLittleEndian64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

void StoreLittleEndian64(unsigned char* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

// Every binary16 pattern widened to double, so that loading is one look-up per value.
const double* HalfToDoubleTable() {
  static const std::vector<double> table = [] {
    std::vector<double> t(std::size_t{1} << 16);
    for (std::size_t h = 0; h < t.size(); ++h) {
      t[h] = static_cast<double>(HalfToFloat(static_cast<std::uint16_t>(h)));
    }
    return t;
  }();
  return table.data();
}

// Converts one batch of records on helper threads while the caller goes on with the
// file; Join waits for them. A batch too small to share, or a thread that cannot be
// started, is converted on the calling thread instead.
class BatchHelpers {
 public:
  BatchHelpers() = default;
  BatchHelpers(const BatchHelpers&) = delete;
  BatchHelpers& operator=(const BatchHelpers&) = delete;
  ~BatchHelpers() { Join(); }

  // Runs work(first, last) over slices covering [0, count).
  template <class Work>
  void Start(std::size_t count, const Work& work) {
    const std::size_t parts =
        std::clamp<std::size_t>(count / MinRecordsPerThread, 1, HardwareThreads());
    const std::size_t slice = (count + parts - 1) / parts;
    for (std::size_t first = 0; first < count; first += slice) {
      const std::size_t last = std::min(first + slice, count);
      if (parts == 1) {
        work(first, last);
        continue;
      }
      if (auto thread = platform::TryStartThread([work, first, last] { work(first, last); })) {
        threads_.push_back(std::move(*thread));
      } else {
        work(first, last);
      }
    }
  }

  void Join() {
    for (std::thread& t : threads_) {
      t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// ---- Reading ----

// A stretch of the cache file and the records whose values it holds.
struct ReadBlock {
  struct Values {
    std::size_t index;   // of the record
    std::size_t offset;  // of its values within the block
  };
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
  std::vector<Values> values;
};

// Widens the values of read blocks into the library on helper threads. The reading
// thread fills and parses blocks in file order and submits each; a helper takes it,
// decodes it and hands it back for refilling. Without helpers a block is decoded when
// submitted.
class BlockDecoders {
 public:
  BlockDecoders(LibraryPattern* patterns, PatternSummary* summaries, std::size_t blockBytes,
                unsigned helpers)
      : patterns_(patterns), summaries_(summaries), table_(HalfToDoubleTable()) {
    // One block being filled, one being decoded per helper, and one waiting, so that
    // neither side waits for the other in the steady state.
    blocks_.resize(helpers + 2);
    threads_.reserve(helpers);  // so that only starting a thread can fail below
    for (ReadBlock& b : blocks_) {
      b.bytes.reset(new unsigned char[blockBytes]);  // not zeroed: only bytes read are used
      free_.push_back(&b);
    }
    for (unsigned i = 0; i < helpers; ++i) {
      auto thread = platform::TryStartThread([this] { Work(); });
      if (!thread) break;  // fewer helpers, or none: Submit decodes itself
      threads_.push_back(std::move(*thread));
    }
  }
  BlockDecoders(const BlockDecoders&) = delete;
  BlockDecoders& operator=(const BlockDecoders&) = delete;
  ~BlockDecoders() { Finish(); }

  // A block free for filling; waits while all are being decoded.
  ReadBlock* Acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !free_.empty(); });
    ReadBlock* b = free_.back();
    free_.pop_back();
    b->size = 0;
    b->values.clear();
    return b;
  }

  void Submit(ReadBlock* b) {
    if (threads_.empty()) {
      Decode(*b);
      std::lock_guard lock(mutex_);
      free_.push_back(b);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(b);
    }
    submitted_.notify_one();
  }

  // Decodes what was submitted and stops the helpers.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    submitted_.notify_all();
    for (std::thread& t : threads_) {
      t.join();
    }
    threads_.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    while (true) {
      submitted_.wait(lock, [this] { return closing_ || !ready_.empty(); });
      if (ready_.empty()) {
        return;
      }
      ReadBlock* b = ready_.front();
      ready_.pop_front();
      lock.unlock();
      Decode(*b);
      lock.lock();
      free_.push_back(b);
      freed_.notify_one();
    }
  }

  void Decode(const ReadBlock& b) const {
    for (const ReadBlock::Values& v : b.values) {
      summaries_[v.index] = DecodeValues(b.bytes.get() + v.offset, patterns_[v.index]);
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed values are complete before the block is handed back
#endif
  }

  PatternSummary DecodeValues(const unsigned char* in, LibraryPattern& out) const {
    auto value = [&](std::size_t j) { return table_[in[2 * j] | (in[2 * j + 1] << 8)]; };
    PatternSummary summary;
#if defined(__SSE2__)
    // The library is written once and not read again during the load: streaming the
    // values past the cache saves reading every line of fresh memory before writing it,
    // which is a third of the load's memory traffic.
    if (reinterpret_cast<std::uintptr_t>(out.data()) % alignof(__m128d) == 0) {
      for (std::size_t j = 0; j < PatternSize; j += 2) {
        const double a = value(j);
        const double b = value(j + 1);
        summary.Add(j, a);
        summary.Add(j + 1, b);
        _mm_stream_pd(out.data() + j, _mm_set_pd(b, a));
      }
      return summary;
    }
#endif
    for (std::size_t j = 0; j < PatternSize; ++j) {
      out[j] = value(j);
      summary.Add(j, out[j]);
    }
    return summary;
  }

  LibraryPattern* patterns_;
  PatternSummary* summaries_;
  const double* table_;
  std::vector<ReadBlock> blocks_;
  std::mutex mutex_;
  std::condition_variable submitted_;  // a block is ready, or closing_
  std::condition_variable freed_;      // a block is free
  std::vector<ReadBlock*> free_;
  std::deque<ReadBlock*> ready_;
  bool closing_ = false;
  std::vector<std::thread> threads_;  // last: started once everything they use exists
};

// Streams the records of a cache file into a library already sized for them: the
// calling thread reads the file block by block and takes the codes, the decoders widen
// the values meanwhile.
class CacheReader {
 public:
  // A small file gets blocks of its own size, and no helpers.
  CacheReader(std::istream& in, std::uint64_t bytesAfterCount, PatternLibrary& lib)
      : in_(in),
        unread_(bytesAfterCount),
        lib_(lib),
        capacity_(
            static_cast<std::size_t>(std::min<std::uint64_t>(bytesAfterCount, ReadBlockBytes))),
        decoders_(lib.patterns.data(), lib.summaries.data(), capacity_,
                  lib.codes.size() < MinRecordsForHelpers ? 0 : HardwareThreads()) {}

  // False when the file ends before the last record does.
  bool ReadAll() {
    block_ = decoders_.Acquire();
    const std::size_t count = lib_.codes.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (!Ensure(LengthBytes)) {
        return false;
      }
      const std::uint64_t length = LoadLittleEndian64(Here());
      pos_ += LengthBytes;
      const std::uint64_t remaining = unread_ + (block_->size - pos_);
      if (remaining < ValueBytes || length > remaining - ValueBytes) {
        return false;
      }
      std::string& code = lib_.codes[i];
      if (length + ValueBytes <= capacity_) {
        if (!Ensure(length + ValueBytes)) {
          return false;
        }
        code.assign(reinterpret_cast<const char*>(Here()), length);
        pos_ += length;
      } else if (!ReadLongCode(code, length) || !Ensure(ValueBytes)) {
        return false;
      }
      block_->values.push_back({i, pos_});
      pos_ += ValueBytes;
    }
    decoders_.Submit(block_);
    decoders_.Finish();
    return true;
  }

 private:
  const unsigned char* Here() const { return block_->bytes.get() + pos_; }

  // Makes `bytes` (at most the capacity) available from Here(): the block goes to the
  // decoders, and its unparsed rest starts the next one.
  bool Ensure(std::size_t bytes) {
    if (block_->size - pos_ >= bytes) {
      return true;
    }
    ReadBlock* next = decoders_.Acquire();
    const std::size_t tail = block_->size - pos_;
    std::memcpy(next->bytes.get(), Here(), tail);
    decoders_.Submit(block_);
    block_ = next;
    const auto want =
        static_cast<std::streamsize>(std::min<std::uint64_t>(capacity_ - tail, unread_));
    in_.read(reinterpret_cast<char*>(block_->bytes.get() + tail), want);
    const auto got = static_cast<std::size_t>(in_.gcount());
    unread_ -= got;
    pos_ = 0;
    block_->size = tail + got;
    return block_->size >= bytes;
  }

  // A code longer than a block goes from the file straight into its string.
  bool ReadLongCode(std::string& code, std::uint64_t length) {
    code.resize(length);
    const std::size_t buffered = std::min<std::size_t>(block_->size - pos_, length);
    std::memcpy(code.data(), Here(), buffered);
    pos_ += buffered;
    const std::uint64_t rest = length - buffered;
    if (rest == 0) {
      return true;
    }
    in_.read(code.data() + buffered, static_cast<std::streamsize>(rest));
    const auto got = static_cast<std::uint64_t>(in_.gcount());
    unread_ -= got;
    return got == rest;
  }

  std::istream& in_;
  std::uint64_t unread_;  // bytes of the file not yet in a block
  PatternLibrary& lib_;
  std::size_t capacity_;  // of each block
  BlockDecoders decoders_;
  ReadBlock* block_ = nullptr;  // being parsed, owned by decoders_
  std::size_t pos_ = 0;         // within block_
};

// ---- Writing ----

// Encodes consecutive records into a block: lengths and codes as they are, values
// narrowed to single precision and truncated to binary16.
struct EncodedBlock {
  std::size_t first = 0;             // index of the first record
  std::vector<std::size_t> offsets;  // of each record within the block
  std::vector<unsigned char> bytes;  // only the first `size` bytes are this block's
  std::size_t size = 0;
};

std::size_t RecordBytes(const std::string& code) { return LengthBytes + code.size() + ValueBytes; }

// Lays out the records from `first` on that fit a block; one at least, whatever its size.
void PlanBlock(const PatternLibrary& lib, std::size_t first, EncodedBlock& block) {
  block.first = first;
  block.offsets.clear();
  block.size = 0;
  for (std::size_t i = first; i < lib.codes.size(); ++i) {
    const std::size_t bytes = RecordBytes(lib.codes[i]);
    if (!block.offsets.empty() && block.size + bytes > WriteBlockBytes) {
      break;
    }
    block.offsets.push_back(block.size);
    block.size += bytes;
  }
  if (block.bytes.size() < block.size) {
    block.bytes.resize(block.size);
  }
}

void EncodeRecords(const PatternLibrary& lib, EncodedBlock& block, std::size_t first,
                   std::size_t last) {
  for (std::size_t k = first; k < last; ++k) {
    const std::string& code = lib.codes[block.first + k];
    const LibraryPattern& values = lib.patterns[block.first + k];
    unsigned char* out = block.bytes.data() + block.offsets[k];
    StoreLittleEndian64(out, code.size());
    out += LengthBytes;
    std::memcpy(out, code.data(), code.size());
    out += code.size();
    for (std::size_t j = 0; j < PatternSize; ++j) {
      const std::uint16_t h = FloatToHalf(static_cast<float>(values[j]));
      out[2 * j] = static_cast<unsigned char>(h & 0xFF);
      out[2 * j + 1] = static_cast<unsigned char>(h >> 8);
    }
  }
}

// The records go straight into the replacement, block by block.
void WriteLibrary(const std::string& path, const PatternLibrary& lib, SaveTemporary temporary) {
  platform::Replacement file(path, temporary == SaveTemporary::Unnamed
                                       ? platform::Staging::Unnamed
                                       : platform::Staging::InMemory);
  unsigned char count[LengthBytes];
  StoreLittleEndian64(count, lib.codes.size());
  file.Write(count, sizeof count);

  // While one block is written, the helpers encode the next one into the other buffer.
  EncodedBlock blocks[2];
  BatchHelpers helpers;  // after the blocks, so that it joins before they are released
  auto startEncoding = [&](EncodedBlock& block, std::size_t first) {
    PlanBlock(lib, first, block);
    helpers.Start(block.offsets.size(), [&lib, &block](std::size_t a, std::size_t b) {
      EncodeRecords(lib, block, a, b);
    });
  };
  std::size_t next = 0;
  int current = 0;
  if (next < lib.codes.size()) {
    startEncoding(blocks[current], next);
    next += blocks[current].offsets.size();
    while (true) {
      helpers.Join();
      const EncodedBlock& done = blocks[current];
      const bool more = next < lib.codes.size();
      if (more) {
        current = 1 - current;
        startEncoding(blocks[current], next);
        next += blocks[current].offsets.size();
      }
      file.Write(done.bytes.data(), done.size);
      if (!more) {
        break;
      }
    }
  }
  helpers.Join();
  file.Commit();
}

}  // namespace

void SavePatternLibrary(const std::string& path, const PatternLibrary& lib,
                        SaveTemporary temporary) {
  if (lib.patterns.size() < lib.codes.size()) {
    throw std::runtime_error("The library has fewer patterns than codes");
  }
  try {
    WriteLibrary(path, lib, temporary);
  } catch (const platform::ReplaceError& error) {
    if (error.stage() == platform::Stage::Writing) {
      throw std::runtime_error("Write failed: " + error.reason());
    }
    throw std::runtime_error(CannotOpenMessage);
  }
}

bool LoadPatternLibrary(const std::string& path, PatternLibrary& lib) {
  // Opening a pipe would wait for a writer; no special file is a cache file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  unsigned char countBytes[LengthBytes];
  if (!in.read(reinterpret_cast<char*>(countBytes), sizeof countBytes)) {
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  in.seekg(LengthBytes, std::ios::beg);
  if (!in || fileSize < static_cast<std::streamoff>(LengthBytes)) {
    return false;
  }
  const std::uint64_t count = LoadLittleEndian64(countBytes);
  const auto bytesAfterCount = static_cast<std::uint64_t>(fileSize) - LengthBytes;
  // A count that the file cannot hold is damage, not a reason to allocate.
  if (count > bytesAfterCount / MinRecordBytes) {
    return false;
  }
  // A library larger than the memory that the process may hold could be promised by the
  // allocator but never held: the system (or the memory cgroup of a container or a session)
  // would end the process while it loads, at every start. That is a failure to size the
  // library, like a count beyond the largest list, and nothing is allocated for it.
  const MemoryBound bound = SmallestMemoryBound(SystemMemorySources());
  if (count > bound.bytes / LibraryBytesPerEntry) {
    throw std::length_error("A library of " + std::to_string(count) + " patterns, " +
                            std::to_string(LibraryBytesPerEntry) + " bytes each, does not fit in " +
                            Describe(bound));
  }
  // Failing to size a library that the file does hold is left to the caller.
  lib.codes.resize(count);
  lib.patterns.resize(count);
  lib.summaries.resize(count);
  try {
    CacheReader reader(in, bytesAfterCount, lib);
    if (reader.ReadAll()) {
      IndexCodes(lib);
      return true;
    }
  } catch (const std::exception&) {
  }
  // What a failed read left is no library; nothing may take bounds from it.
  lib.summaries.clear();
  lib.keys.clear();
  return false;
}

}  // namespace model
