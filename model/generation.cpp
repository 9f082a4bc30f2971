#include "model/generation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include "model/attenuation.h"
#include "model/cache_file.h"
#include "model/curve.h"
#include "model/enumeration.h"
#include "model/pattern.h"
#include "model/threads.h"
#include "platform/threads.h"

namespace model {
namespace {

const std::string OmniCode = "000ND00";

bool IsPowerCode(const std::string& code) {
  return (code.size() >= 4 && code[3] == 'P') ||
         (code.size() >= 5 && code[3] == 'T' && code[4] == 'A');
}

double LinearFromLoss(double loss) { return std::pow(10.0, -loss / 20); }

// What every code's curve at the library's angles shares: the angles themselves, and the
// direction towards which a "P" code's vertical curve is read.
struct LibraryAngles {
  double degrees[PatternSize];
  double radians[PatternSize];
  double powerElevation[PatternSize];  // el of AttenuationDb towards elevation j - 180

  LibraryAngles() {
    for (int j = 0; j < PatternSize; ++j) {
      degrees[j] = j - 180;
      radians[j] = DegToRad(degrees[j]);
      double az = 0;
      ToAttenuationAngles(0, 0, degrees[j], 0, az, powerElevation[j]);
    }
  }
};

const LibraryAngles& Angles() {
  static const LibraryAngles angles;
  return angles;
}

// The linear value of AttenuationDb's loss for a linear value x of the "P" branch.
double PowerRoundTrip(double x) {
  // Half of every curve lies at the lowest level, where every x at or below it ends up:
  // its round trip once is enough.
  static const double lowest = LinearFromLoss(LossDb(0.01));
  return x <= 0.01 ? lowest : LinearFromLoss(LossDb(x));
}

// Computes the library curves of consecutive codes, sharing between the codes that differ
// only in their suffix what does not depend on it. With the horizontal code "000ND00" the
// "P" branch of AttenuationDb reduces to the larger of the vertical curve and its level
// at 180 degrees, both raised by the floor; the round trip through dB is monotonic, so it
// can be applied to the unfloored curve once per prefix and to the floor once per code.
// Every value stays bit-identical to ComputeLibraryPattern.
class PatternGenerator {
 public:
  void Compute(const std::string& code, LibraryPattern& out) {
    if (code.size() != 7 || (code[3] == 'T' && code[4] == 'A')) {
      ComputeLibraryPattern(code, out);
      return;
    }
    if (!valid_ || std::memcmp(key_, code.data(), sizeof key_) != 0) Prepare(code);
    if (fallback_) {
      ComputeLibraryPattern(code, out);
      return;
    }
    if (shape_.kind == curve::Kind::Unusable) {
      out.fill(MinLevel);
      return;
    }
    const curve::Levels levels = curve::ReadLevels(code, shape_);
    if (power_) {
      if (!levels.hasFloor) {
        out = base_;
        return;
      }
      const double floor = PowerRoundTrip(levels.floor);
      for (int j = 0; j < PatternSize; ++j) out[j] = base_[j] < floor ? floor : base_[j];
      return;
    }
    const LibraryAngles& angles = Angles();
    for (int j = 0; j < PatternSize; ++j) out[j] = levels.Raise(base_[j], angles.degrees[j]);
  }

 private:
  void Prepare(const std::string& code) {
    std::memcpy(key_, code.data(), sizeof key_);
    valid_ = true;
    shape_ = curve::ReadShape(code);
    power_ = code[3] == 'P';
    fallback_ = power_ && shape_.kind != curve::Kind::Power;
    if (fallback_ || shape_.kind == curve::Kind::Unusable) return;
    const LibraryAngles& angles = Angles();
    if (!power_) {
      for (int j = 0; j < PatternSize; ++j) {
        base_[j] = shape_.Base(angles.degrees[j], angles.radians[j]);
      }
      return;
    }
    const double tilt = curve::PowerTilt(code[4]);
    const double back = shape_.Base(180, DegToRad(180));
    for (int j = 0; j < PatternSize; ++j) {
      const double a = curve::NormaliseAngle(angles.powerElevation[j] - tilt);
      const double v = shape_.Base(a, DegToRad(a));
      base_[j] = PowerRoundTrip(v < back ? back : v);
    }
  }

  char key_[5] = {};
  bool valid_ = false;
  bool power_ = false;
  bool fallback_ = false;
  curve::Shape shape_;
  LibraryPattern base_{};
};

void GenerateRange(const std::vector<std::string>& codes, PatternLibrary& lib, std::size_t begin,
                   std::size_t end, std::exception_ptr& error) {
  try {
    PatternGenerator generator;
    for (std::size_t k = begin; k < end; ++k) {
      generator.Compute(codes[k], lib.patterns[k]);
      lib.summaries[k] = Summarise(lib.patterns[k]);
    }
  } catch (...) {
    error = std::current_exception();
  }
}

bool LoadCache(const std::string& fileName) {
  std::error_code ec;
  // A name whose status cannot be determined counts as absent.
  if (!std::filesystem::exists(fileName, ec) || ec) return false;
  try {
    if (!LoadPatternLibrary(fileName, library)) return false;
  } catch (...) {
    std::cout << "Failed to load " << fileName << ", regenerating..." << std::endl;
    return false;
  }
  std::cout << "Loaded " << library.codes.size() << " patterns from " << fileName << " ("
            << "half-precision"
            << ")" << std::endl;
  return true;
}

}  // namespace

void ComputeVerticalCut(const std::string& horizontalCode, const std::string& verticalCode,
                        LibraryPattern& out) {
  for (int j = 0; j < PatternSize; ++j) {
    out[j] = LinearFromLoss(AttenuationDb(0, 0, j - 180, 0, horizontalCode, verticalCode));
  }
}

void ComputeLibraryPattern(const std::string& code, LibraryPattern& out) {
  if (IsPowerCode(code)) {
    ComputeVerticalCut(OmniCode, code, out);
    return;
  }
  for (int j = 0; j < PatternSize; ++j) out[j] = PatternValue(code, j - 180);
}

unsigned WorkerCount(unsigned reported, std::size_t count) {
  std::size_t threads = UsableThreads(reported);
  if (threads > count) threads = count;
  return static_cast<unsigned>(threads);
}

void GenerateLibrary(const std::vector<std::string>& codes, PatternLibrary& lib, unsigned threads) {
  lib = PatternLibrary{};  // releases whatever a failed load left, however large
  lib.codes = codes;
  IndexCodes(lib);
  lib.patterns.resize(codes.size());
  lib.summaries.resize(codes.size());
  const auto ranges = WorkerRanges(codes.size(), threads);
  std::vector<std::exception_ptr> errors(ranges.size());
  auto generate = [&codes, &lib, &ranges, &errors](std::size_t i) {
    GenerateRange(codes, lib, ranges[i].first, ranges[i].second, errors[i]);
  };
  std::vector<std::thread> workers;
  workers.reserve(ranges.size());
  // Ranges whose thread the system would not give are computed here, once every thread that
  // could be started runs.
  std::vector<std::size_t> unstarted;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (auto worker = platform::TryStartThread([&generate, i] { generate(i); })) {
      workers.push_back(std::move(*worker));
    } else {
      unstarted.push_back(i);
    }
  }
  for (const std::size_t i : unstarted) generate(i);
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

void InitPatternLibrary() {
  const std::string fileName = CacheFileName;
  if (LoadCache(fileName)) return;

  std::cout << "Generating Qiv library in MATLAB-compatible format..." << std::endl;
  try {
    const std::vector<std::string> codes = EnumerateCodes();
    std::cout << "Total antennas: " << codes.size() << std::endl;
    GenerateLibrary(codes, library, WorkerCount(std::thread::hardware_concurrency(), codes.size()));
  } catch (const std::exception& e) {
    library = PatternLibrary{};
    std::cerr << "ERROR: Failed to generate the pattern library: " << e.what() << std::endl;
    return;
  } catch (...) {
    library = PatternLibrary{};
    std::cerr << "ERROR: Failed to generate the pattern library" << std::endl;
    return;
  }

  try {
    SavePatternLibrary(fileName, library);
    std::cout << "Saved " << library.codes.size() << " patterns to " << fileName << " ("
              << "half-precision"
              << ")" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: Failed to save " << fileName << ": " << e.what() << std::endl;
  }
}

}  // namespace model
