#pragma once
// Running one test of this test binary in a new process of its own: for what depends on the
// state a process starts with. A forked child inherits the parent's memory but not its
// threads: kept helper threads that earlier tests started are counted there but missing,
// so the child would never start any. A fresh process starts with none.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Set in the environment of the fresh process.
inline constexpr const char* FreshProcessVariable = "QIV_TEST_IN_FRESH_PROCESS";

// Whether this process is the fresh one that RunTestInFreshProcess started.
inline bool InFreshProcess() { return std::getenv(FreshProcessVariable) != nullptr; }

// The current test's name as --gtest_filter takes it.
inline std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

struct FreshOutcome {
  int status = -1;     // as waitpid reports it
  std::string output;  // what the process printed, standard output and error together

  bool Passed() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           output.find("[  PASSED  ] 1 test") != std::string::npos;
  }
  bool Skipped() const { return output.find("[  SKIPPED ] 1 test") != std::string::npos; }
};

// Forks; the child runs prepare (only system calls: it may hold no lock that another thread
// of this process held at the fork), and when prepare returns true, becomes this test binary
// again, running the test alone with FreshProcessVariable set.
inline FreshOutcome RunTestInFreshProcess(const std::string& test,
                                          const std::function<bool()>& prepare) {
  FreshOutcome outcome;
  // Everything that allocates is made before the fork. The binary is opened here too: a child
  // that gives up its rights may not be let through the folders that lead to it (a checkout
  // in a private folder), but runs it from the open file all the same.
  const std::string binary = std::filesystem::read_symlink("/proc/self/exe").string();
  const int executable = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (executable < 0) return outcome;
  const std::string filter = "--gtest_filter=" + test;
  const std::string marker = std::string(FreshProcessVariable) + "=1";
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(marker.c_str()));
  envp.push_back(nullptr);

  int pipe[2];
  if (::pipe(pipe) != 0) {
    ::close(executable);
    return outcome;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(executable);
    ::close(pipe[0]);
    ::close(pipe[1]);
    return outcome;
  }
  if (child == 0) {
    ::close(pipe[0]);
    ::dup2(pipe[1], STDOUT_FILENO);
    ::dup2(pipe[1], STDERR_FILENO);
    ::close(pipe[1]);
    if (!prepare()) {
      static const char refused[] = "the fresh process could not be prepared\n";
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, refused, sizeof refused - 1);
      ::_exit(125);
    }
    ::fexecve(executable, argv.data(), envp.data());
    static const char failed[] = "the test binary could not be run again\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, failed, sizeof failed - 1);
    ::_exit(126);
  }
  ::close(executable);
  ::close(pipe[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  ::waitpid(child, &outcome.status, 0);
  return outcome;
}

}  // namespace testing_support
