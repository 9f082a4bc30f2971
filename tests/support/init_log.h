#pragma once
// What the library's start-up writes, captured for tests.

#include <iostream>
#include <sstream>
#include <string>

#include "model/model.h"

namespace testing_support {

struct InitLog {
  std::string out, err;
};

// Runs InitPatternLibrary and returns what it wrote to standard output and standard error.
inline InitLog RunInit() {
  std::ostringstream out;
  std::ostringstream err;
  std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
  model::InitPatternLibrary();
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  return {out.str(), err.str()};
}

}  // namespace testing_support
