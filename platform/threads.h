#pragma once
// Starting a thread where the system may have none to give. No Qt.

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// A thread that runs work, or nothing where the system has no thread to give (a process at its
// thread limit, say). Parallel work then goes on with the threads it has, the calling thread at
// the least.
template <class Work>
std::optional<std::thread> TryStartThread(Work&& work) {
  try {
    return std::thread(std::forward<Work>(work));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace platform
