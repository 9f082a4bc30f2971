#pragma once
// The one rule for system calls that a signal interrupts. No Qt.

#include <cerrno>

namespace platform {

// Calls call() again for as long as it fails with EINTR; returns its last result. For calls
// that report failure with a negative result and errno (open, read, write, fsync, ...). Never
// for close: Linux releases the descriptor even when close reports EINTR.
template <class Call>
auto Retry(const Call& call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace platform
