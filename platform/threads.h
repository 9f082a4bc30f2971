#pragma once
// Starting a thread where the system may have none to give. No Qt.

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// Starts a thread that runs work and adds it to threads; false, with nothing started, where the
// system has no thread to give (a process at its thread limit, say). Parallel work then goes on
// with the threads it has, the calling thread at the least.
template <class Work>
bool TryStartThread(std::vector<std::thread>& threads, Work&& work) {
  try {
    threads.emplace_back(std::forward<Work>(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace platform
