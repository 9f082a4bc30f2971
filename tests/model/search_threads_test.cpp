// The threads of the search: which take its tasks, how many, and what happens where none can
// be started. The order in which threads take tasks is steered through the search's
// observer (SearchWatch), so that the orders that show a fault come about every time.

#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/cache_file.h"
#include "model/model.h"
#include "tests/model/flat_library.h"
#include "tests/model/search_watch.h"
#include "tests/support/fresh_process.h"
#include "tests/support/plain_search.h"
#include "tests/support/temporary_folder.h"

namespace {

using model::FindBestCode;
using model::PatternTable;
using model::SearchStep;
using testing_support::SearchHold;
using testing_support::SearchSteps;
using testing_support::SearchStepSeen;
using testing_support::SearchWatch;

using testing_support::Constant;
using testing_support::Flat;
using testing_support::UseFlatLibrary;

class SearchThreads : public testing_support::OwnLibraryTest {};

// A helper holds the task that looks at the best code until the caller sleeps waiting for
// it (or the search has returned); the caller holds at its first task until the helper is
// in that task, and then does everything else. A caller that did not wait for running
// tasks would answer without the best code.
SearchHold HelperHoldsTheBestTask(std::size_t task, pid_t caller) {
  return [task, caller](const SearchSteps& steps, const SearchStepSeen& step) {
    if (step.kind != SearchStep::Task) return false;
    bool taken = false;
    bool callerWaits = false;
    for (const SearchStepSeen& s : steps) {
      taken |= s.kind == SearchStep::Task && s.n == task;
      callerWaits |= s.kind == SearchStep::Waits;
    }
    // A caller that took the task itself goes on: the order did not come about this time.
    if (step.thread == caller) return !taken;
    return step.n == task && !callerWaits;
  };
}

// Whether the order came about: a helper took the task and the caller waited for it.
bool HelperHeldTheTaskWhileTheCallerWaited(const SearchSteps& steps, std::size_t task,
                                           pid_t caller) {
  bool held = false;
  bool waited = false;
  for (const SearchStepSeen& s : steps) {
    held |= s.kind == SearchStep::Task && s.n == task && s.thread != caller;
    waited |= s.kind == SearchStep::Waits;
  }
  return held && waited;
}

TEST_F(SearchThreads, TheCallerWaitsForTheTaskThatAHelperStillRuns) {
  struct Case {
    unsigned threads;
    std::size_t best;  // of 64 codes in blocks of 4: 16 blocks, 32 tasks
    std::size_t task;  // that looks at it
  };
  const Case cases[] = {
      {2, 37, 16 + 9},   // the full pass over block 9
      {2, 32, 8},        // the first look at block 8 (every 32nd code)
      {8, 63, 16 + 15},  // the full pass over the last block, among seven helpers
  };
  const PatternTable measured = Flat(0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, best code " << c.best);
    model::library = {};
    for (std::size_t i = 0; i < 64; ++i) {
      model::library.codes.push_back(std::to_string(i));
      model::library.patterns.push_back(Constant(i == c.best ? 0.6 : 0.9));
    }
    ASSERT_EQ(testing_support::PlainSearch(measured, false), std::to_string(c.best));
    // Where the caller happens to take the task itself, the order did not come about: again.
    bool cameAbout = false;
    for (int attempt = 0; attempt < 20 && !cameAbout; ++attempt) {
      SearchWatch watch(HelperHoldsTheBestTask(c.task, ::gettid()));
      const std::string found = FindBestCode(measured, false, c.threads, 4);
      watch.Release();
      EXPECT_EQ(found, std::to_string(c.best));
      ASSERT_FALSE(watch.HangGuardPassed()) << "a thread waited in vain for another";
      cameAbout = HelperHeldTheTaskWhileTheCallerWaited(watch.Steps(), c.task, ::gettid());
    }
    EXPECT_TRUE(cameAbout);
  }
}

// Helpers started by one search are woken for the next, as many as it is offered to, and
// no more: each thread holds at its first task until all that the search was offered to
// have taken one, and a while longer, in which helpers that were not offered it would come.
TEST_F(SearchThreads, KeptHelpersTakeTasksOfLaterSearchesAsOffered) {
  UseFlatLibrary(6000);  // in blocks of 16: 750 tasks, far more than threads
  const PatternTable measured = Flat(0.4);
  const std::string answer = testing_support::PlainSearch(measured, false);
  SearchWatch watch(testing_support::EveryOfferedThreadTakesATask(std::chrono::milliseconds(100)));
  for (const unsigned threads : {8u, 3u, 8u, 2u, 5u}) {
    SCOPED_TRACE(::testing::Message() << "a search on " << threads << " threads");
    watch.Clear();
    EXPECT_EQ(FindBestCode(measured, false, threads, 16), answer);
    EXPECT_EQ(watch.TaskThreads().size(), threads);
    ASSERT_FALSE(watch.HangGuardPassed()) << "a thread waited in vain for others";
  }
}

// The search's threads in a process confined to one or two CPUs (as taskset or a
// container's CPU set confines it), on a library large enough for more: as many as the CPUs
// it may use, whatever the machine has.
TEST_F(SearchThreads, ASearchRunsOnAsManyThreadsAsTheProcessMayUseCpus) {
  if (testing_support::InFreshProcess()) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const auto cpus = static_cast<unsigned>(CPU_COUNT(&allowed));
    std::size_t codes = 0;
    while (model::SearchThreadCount(cpus + 1, codes) <= cpus) codes += 1024;
    UseFlatLibrary(codes);
    const PatternTable measured = Flat(0.4);
    const std::string answer = testing_support::PlainSearch(measured, false);
    SearchWatch watch(testing_support::EveryOfferedThreadTakesATask());
    EXPECT_EQ(FindBestCode(measured, false), answer);
    EXPECT_EQ(watch.TaskThreads().size(), cpus) << codes << " codes";
    EXPECT_FALSE(watch.HangGuardPassed());
    return;
  }
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: none to take away";
  for (const std::size_t confined : {std::size_t{1}, std::size_t{2}}) {
    if (confined >= cpus.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < confined; ++i) CPU_SET(cpus[i], &some);
    const testing_support::FreshOutcome outcome = testing_support::RunTestInFreshProcess(
        testing_support::CurrentTestName(),
        [&] { return sched_setaffinity(0, sizeof some, &some) == 0; });
    EXPECT_TRUE(outcome.Passed()) << "on " << confined << " CPUs:\n" << outcome.output;
  }
}

// Whether this process can start a thread, asked of the system itself.
bool ThreadsCanStart() {
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

// Where the system gives no thread (a user at its process limit), what would run on
// helpers runs on the calling thread: the search, the library's generation, and the cache
// file's writing and reading, each with the answer it has on threads. Run as an ordinary
// user, since the superuser is not held to the limit.
TEST_F(SearchThreads, WhereNoThreadCanStartTheCallingThreadDoesTheWork) {
  if (testing_support::InFreshProcess()) {
    ASSERT_FALSE(ThreadsCanStart()) << "the process limit did not hold";

    UseFlatLibrary(6000);
    const PatternTable measured = Flat(0.4);
    const std::string answer = testing_support::PlainSearch(measured, false);
    {
      SearchWatch watch;
      EXPECT_EQ(FindBestCode(measured, false, 8, 16), answer);
      EXPECT_EQ(watch.TaskThreads(), std::set<pid_t>{::gettid()});
    }

    std::vector<std::string> codes;
    for (const char* prefix : {"065EA", "045EC", "120LA", "100KA", "000VA", "040WD", "010PA"}) {
      for (int s = 0; s <= 98; s += 7) {
        codes.push_back(std::string(prefix) + char('0' + s / 10) + char('0' + s % 10));
      }
    }
    model::PatternLibrary generated;
    model::GenerateLibrary(codes, generated, 4);
    ASSERT_EQ(generated.patterns.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      model::LibraryPattern expected;
      model::ComputeLibraryPattern(codes[i], expected);
      EXPECT_EQ(generated.patterns[i], expected) << codes[i];
    }

    // Enough records that writing and reading would share them out among helpers; values
    // that half precision holds exactly.
    model::PatternLibrary saved;
    for (std::size_t i = 0; i < 5000; ++i) {
      saved.codes.push_back(std::to_string(i) + "C");
      saved.patterns.push_back(Constant(double(i % 1024) / 1024));
    }
    const testing_support::TemporaryFolder folder;
    model::SavePatternLibrary(folder.PathOf("patterns.bin"), saved);
    model::PatternLibrary loaded;
    ASSERT_TRUE(model::LoadPatternLibrary(folder.PathOf("patterns.bin"), loaded));
    EXPECT_EQ(loaded.codes, saved.codes);
    EXPECT_TRUE(loaded.patterns == saved.patterns);
    return;
  }
  // Looked up before the fork: the child makes system calls only.
  const passwd* nobody = getpwnam("nobody");
  const bool root = geteuid() == 0;
  if (root && nobody == nullptr) GTEST_SKIP() << "no unprivileged user to run as";
  const uid_t uid = root ? nobody->pw_uid : 0;
  const gid_t gid = root ? nobody->pw_gid : 0;
  const testing_support::FreshOutcome outcome =
      testing_support::RunTestInFreshProcess(testing_support::CurrentTestName(), [&] {
        if (root && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
          return false;
        }
        // After the change of user: the new user's count of processes is checked against the
        // limit when it starts one, not when it becomes the user or runs a program.
        const rlimit none = {0, 0};
        return setrlimit(RLIMIT_NPROC, &none) == 0;
      });
  if (outcome.Skipped()) GTEST_SKIP() << outcome.output;
  EXPECT_TRUE(outcome.Passed()) << outcome.output;
}

}  // namespace
