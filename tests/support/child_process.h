#pragma once
// Running part of a test in a child process: for what must not touch the test process itself
// (a lower address-space limit, another user, a private mount, a deadly signal).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace testing_support {

struct ChildOutcome {
  std::string result;      // what the body returned
  std::string stderrText;  // what the child printed on standard error
  int status = 0;          // as waitpid reports it
};

// Runs body in a forked child whose standard error goes to stderrFile. The body's text (or the
// message of an exception it throws, prefixed "exception: ") comes back through a pipe.
inline ChildOutcome RunInChild(const std::function<std::string()>& body,
                               const std::string& stderrFile) {
  ChildOutcome outcome;
  int pipe[2];
  if (::pipe(pipe) != 0) return {"pipe failed", "", -1};
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe[0]);
    const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& error) {
      result = std::string("exception: ") + error.what();
    }
    for (std::size_t done = 0; done < result.size();) {
      const ssize_t n = ::write(pipe[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    outcome.result.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  ::waitpid(child, &outcome.status, 0);
  std::ifstream in(stderrFile, std::ios::binary);
  outcome.stderrText.assign(std::istreambuf_iterator<char>(in), {});
  return outcome;
}

}  // namespace testing_support
