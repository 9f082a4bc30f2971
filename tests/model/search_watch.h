#pragma once
// Watching the threads of searches from inside (model::ObserveSearches): which thread took
// which task, and holding threads at a step until others have reached theirs, so that a
// test brings about an order of tasks that the scheduler gives only now and then.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "model/model.h"

namespace testing_support {

struct SearchStepSeen {
  pid_t thread;  // as the system numbers threads (gettid, /proc/self/task)
  model::SearchStep kind;
  std::size_t n;
  std::chrono::steady_clock::time_point at;
};
using SearchSteps = std::vector<SearchStepSeen>;

// The threads that made steps of a kind: Task for the threads that took tasks, Offered for
// the callers.
inline std::set<pid_t> ThreadsThatMade(model::SearchStep kind, const SearchSteps& steps) {
  std::set<pid_t> threads;
  for (const SearchStepSeen& s : steps) {
    if (s.kind == kind) threads.insert(s.thread);
  }
  return threads;
}

// Whether the thread that has just made `step` (the last of `steps`, all steps so far) waits
// before it goes on; asked again whenever another thread makes a step, and every millisecond.
using SearchHold = std::function<bool(const SearchSteps& steps, const SearchStepSeen& step)>;

// Watches every search while it lives; one at a time.
class SearchWatch {
 public:
  // A hold that no other thread ends is a fault of the search (a helper that never comes);
  // past this the thread goes on, no hold holds any more, and the test fails on what it sees.
  static constexpr std::chrono::seconds HangGuard{10};

  explicit SearchWatch(SearchHold hold = {}) : hold_(std::move(hold)) {
    current_.store(this);
    model::ObserveSearches(&Observe);
  }
  ~SearchWatch() {
    model::ObserveSearches(nullptr);
    current_.store(nullptr);
    Release();
    // A thread that saw this watch before it went may still be inside it.
    while (inside_.load() != 0) std::this_thread::yield();
  }
  SearchWatch(const SearchWatch&) = delete;
  SearchWatch& operator=(const SearchWatch&) = delete;

  // Lets every held thread go, and holds none from now on.
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Forgets the steps so far (between searches), and holds again.
  void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    steps_.clear();
    released_ = false;
  }

  SearchSteps Steps() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

  std::set<pid_t> TaskThreads() const { return ThreadsThatMade(model::SearchStep::Task, Steps()); }

  // Whether a hold ended at the hang guard rather than by the step it waited for.
  bool HangGuardPassed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return hangGuardPassed_;
  }

 private:
  static void Observe(model::SearchStep kind, std::size_t n) {
    inside_.fetch_add(1);
    if (SearchWatch* watch = current_.load()) {
      watch->OnStep({::gettid(), kind, n, std::chrono::steady_clock::now()});
    }
    inside_.fetch_sub(1);
  }

  void OnStep(const SearchStepSeen& step) {
    std::unique_lock<std::mutex> lock(mutex_);
    steps_.push_back(step);
    changed_.notify_all();
    const auto guard = std::chrono::steady_clock::now() + HangGuard;
    while (hold_ && !released_ && !hangGuardPassed_ && hold_(steps_, step)) {
      if (std::chrono::steady_clock::now() >= guard) {
        hangGuardPassed_ = true;
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  static inline std::atomic<SearchWatch*> current_{nullptr};
  static inline std::atomic<int> inside_{0};

  const SearchHold hold_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SearchSteps steps_;
  bool released_ = false;
  bool hangGuardPassed_ = false;
};

// Holds every thread at its first task of a search until as many threads have taken one
// as the search was offered to (the caller and its helpers), and then for `grace` more, so
// that threads beyond those offered show too. With tasks enough, every thread that the
// search has gets one. For searches one after another, with Clear between them.
inline SearchHold EveryOfferedThreadTakesATask(std::chrono::milliseconds grace = {}) {
  return [grace](const SearchSteps& steps, const SearchStepSeen& step) {
    if (step.kind != model::SearchStep::Task) return false;
    std::size_t offered = 0;
    std::set<pid_t> arrived;
    std::chrono::steady_clock::time_point allArrived;
    for (const SearchStepSeen& s : steps) {
      if (s.kind == model::SearchStep::Offered) offered = s.n;
      if (s.kind == model::SearchStep::Task && arrived.insert(s.thread).second &&
          arrived.size() == offered + 1) {
        allArrived = s.at;
      }
    }
    if (arrived.size() != offered + 1) return arrived.size() < offered + 1;
    return std::chrono::steady_clock::now() < allArrived + grace;
  };
}

}  // namespace testing_support
