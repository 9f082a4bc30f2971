// The rule for calls that a signal interrupts: called again after EINTR, and only then.

#include "platform/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Answer {
  int result;
  int error;  // set in errno where the result is negative
};

TEST(RetryTest, CallsAgainAfterInterruptionsOnlyAndReturnsTheLastAnswer) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;  // of the calls in turn
    std::size_t calls;
    Answer returned;
  };
  const Case cases[] = {
      {"three interruptions", {{-1, EINTR}, {-1, EINTR}, {-1, EINTR}, {42, 0}}, 4, {42, 0}},
      {"another error", {{-1, EIO}, {42, 0}}, 1, {-1, EIO}},
      {"another error after interruptions", {{-1, EINTR}, {-1, EIO}, {42, 0}}, 2, {-1, EIO}},
      {"a success with EINTR left in errno", {{0, 0}, {42, 0}}, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t calls = 0;
    errno = EINTR;
    const auto result = platform::Retry([&] {
      // Past the script a call succeeds and clears errno: a wrong rule ends its loop there and
      // fails the test instead of hanging it.
      if (calls++ >= c.answers.size()) {
        errno = 0;
        return 99;
      }
      const Answer& answer = c.answers[calls - 1];
      if (answer.result < 0) errno = answer.error;
      return answer.result;
    });
    const int error = errno;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result, c.returned.result);
    if (result < 0) {
      EXPECT_EQ(error, c.returned.error) << std::strerror(error);
    }
  }
}

}  // namespace
