// The real program, started as a user would start it: in an empty folder, from a shell that
// may have set limits.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temporary_folder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What the program wrote, one line per entry in the order it came, each marked with its
// stream ("out: " or "err: ").
using Log = std::vector<std::string>;

std::string Describe(int status) {
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// The program started in a folder with its standard output and error on pipes, and with a
// file-size limit as `ulimit -f` sets it: the limit lowered and SIGXFSZ at its default,
// which ends the process. Whatever still runs when the object goes is killed.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::filesystem::path& folder,
                 rlim_t fileSizeLimit) {
    // Everything the child needs is made before the fork: after it, only calls that are
    // safe in a copy of a process that may have threads.
    std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programPath = program;
    char* argv[] = {programPath.data(), nullptr};
    const std::string folderPath = folder.string();
    const rlimit fileSize{fileSizeLimit, fileSizeLimit};
    const rlimit noCore{0, 0};
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);

    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      if (::chdir(folderPath.c_str()) != 0) ::_exit(126);
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::setrlimit(RLIMIT_FSIZE, &fileSize);
      ::signal(SIGXFSZ, SIG_DFL);
      ::sigprocmask(SIG_UNBLOCK, &xfsz, nullptr);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    streams_[0] = {out[0], "out: ", {}};
    streams_[1] = {err[0], "err: ", {}};
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    for (const Stream& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  // Reads what the program writes until `line` comes, both streams close or the time is up.
  bool WaitForLine(const std::string& line, Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (std::find(log_.begin(), log_.end(), line) == log_.end()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  bool Running() {
    if (exited_) return false;
    exited_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !exited_;
  }

  // Asks the program to end (SIGTERM), killing it if it has not ended within the timeout,
  // and returns its status. What it wrote until then is in the log.
  int Terminate(Clock::duration timeout) {
    if (Running()) {
      ::kill(pid_, SIGTERM);
      const Clock::time_point deadline = Clock::now() + timeout;
      while (Running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (Running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        exited_ = true;
      }
    }
    while (ReadSome(0)) {
    }
    return status_;
  }

  const Log& log() const { return log_; }

 private:
  struct Stream {
    int fd = -1;
    const char* mark = "";
    std::string partial;  // a line not yet ended
  };

  // Waits up to timeoutMs for output and takes what there is; false once nothing more can
  // come or nothing came in time.
  bool ReadSome(int timeoutMs) {
    pollfd fds[2];
    nfds_t count = 0;
    for (const Stream& s : streams_) {
      if (s.fd >= 0) fds[count++] = {s.fd, POLLIN, 0};
    }
    if (count == 0 || ::poll(fds, count, timeoutMs) <= 0) return false;
    // Standard output first: of two streams ready together, the program flushed it first
    // in every case that this test looks at.
    for (Stream& s : streams_) {
      const auto ready = std::find_if(fds, fds + count, [&](const pollfd& p) {
        return p.fd == s.fd && (p.revents & (POLLIN | POLLHUP)) != 0;
      });
      if (ready != fds + count) Take(s);
    }
    return true;
  }

  void Take(Stream& s) {
    char buffer[4096];
    const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(s.fd);
      s.fd = -1;
      if (!s.partial.empty()) log_.push_back(s.mark + s.partial);
      return;
    }
    s.partial.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = s.partial.find('\n')) != std::string::npos;) {
      log_.push_back(s.mark + s.partial.substr(0, end));
      s.partial.erase(0, end + 1);
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  Stream streams_[2];
  Log log_;
};

std::string Joined(const Log& log) {
  std::string text;
  for (const std::string& line : log) text += line + "\n";
  return text;
}

// The lines of the log that the program's start-up writes, leaving out what the platform
// may add (Qt's notes on standard error).
Log StartupLines(const Log& log) {
  Log lines;
  for (const std::string& line : log) {
    if (line.rfind("out: ", 0) == 0 || line.rfind("err: ERROR", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Under `ulimit -f` smaller than the cache file, the save fails with a message and the
// window opens with the generated library; before, every start died of SIGXFSZ.
TEST(ProgramStart, AFileSizeLimitBelowTheCacheFileIsReportedAndTheWindowStillOpens) {
  testing_support::TemporaryFolder folder("qiv-program");
  constexpr rlim_t TenMegabytes = rlim_t{10} << 20;
  StartedProgram qiv(QIV_PROGRAM, folder.path(), TenMegabytes);

  const std::string error =
      "err: ERROR: Failed to save Qivpatterns.bin: Write failed: File too large";
  const bool reported = qiv.WaitForLine(error, std::chrono::seconds(120));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool runningAfterwards = qiv.Running();
  const int status = qiv.Terminate(std::chrono::seconds(10));

  EXPECT_TRUE(reported) << Joined(qiv.log());
  EXPECT_TRUE(runningAfterwards) << Describe(status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << Describe(status);
  EXPECT_EQ(StartupLines(qiv.log()),
            (Log{"out: Generating Qiv library in MATLAB-compatible format...",
                 "out: Total antennas: 336951", error}))
      << Joined(qiv.log());
  // The failed save left nothing behind, not even part of a file.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
