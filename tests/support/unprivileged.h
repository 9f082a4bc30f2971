#pragma once
// Running part of a test as an ordinary user: permissions do not hold back the superuser, so
// tests of refusals and of ownership give up its rights, in a child process so that the test
// process keeps them.

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testing_support {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The user that a test run as root saves as: "nobody". None where the system has no such user.
inline std::optional<UserIds> UnprivilegedUser() {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return UserIds{nobody->pw_uid, nobody->pw_gid};
}

// What a body returns when its child could not give up the superuser's rights.
inline constexpr const char* CannotDropPrivileges = "cannot become an unprivileged user";

// Runs body in a child process (see RunInChild) as an unprivileged user: as "nobody", with its
// group and the supplementary groups given (none by default), when the tests run as root; as
// the user itself otherwise.
inline ChildOutcome RunUnprivileged(const std::function<std::string()>& body,
                                    const std::string& stderrFile,
                                    const std::vector<gid_t>& groups = {}) {
  return RunInChild(
      [&]() -> std::string {
        if (geteuid() == 0) {
          const std::optional<UserIds> user = UnprivilegedUser();
          if (!user || setgroups(groups.size(), groups.data()) != 0 || setgid(user->gid) != 0 ||
              setuid(user->uid) != 0) {
            return CannotDropPrivileges;
          }
          // As any process that a user starts: its /proc entries are the user's.
          prctl(PR_SET_DUMPABLE, 1);
        }
        return body();
      },
      stderrFile);
}

}  // namespace testing_support
