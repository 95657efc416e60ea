#pragma once

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace marrowgate::common::testing {

// While alive, the calling thread's file-system uid and gid are those of an unprivileged user
// ("nobody"), so that a file's mode holds even for a test run as root (the capabilities that
// override modes do not apply to a non-zero file-system uid). Other threads are not affected.
class AsUnprivilegedFileUser {
 public:
  static constexpr int kNobody = 65534;
  AsUnprivilegedFileUser() : saved_gid_(setfsgid(kNobody)), saved_uid_(setfsuid(kNobody)) {}
  ~AsUnprivilegedFileUser() {
    setfsuid(saved_uid_);
    setfsgid(saved_gid_);
  }
  AsUnprivilegedFileUser(const AsUnprivilegedFileUser&) = delete;
  AsUnprivilegedFileUser& operator=(const AsUnprivilegedFileUser&) = delete;

 private:
  const int saved_gid_;
  const int saved_uid_;
};

// Lets others search every directory from `dir` up to the test's TEST_TMPDIR (inclusive), so that
// an unprivileged user reaches `dir`.
inline void let_others_reach(const std::filesystem::path& dir) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  const std::filesystem::path top = std::filesystem::canonical(tmp != nullptr ? tmp : "/tmp");
  for (std::filesystem::path up = std::filesystem::canonical(dir);
       up.string().size() >= top.string().size(); up = up.parent_path()) {
    std::filesystem::permissions(up, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    if (up == top) break;
  }
}

// While alive, a live process whose descriptor table (/proc/<pid>/fd) the calling thread may
// not read: run as root, a child of this process, with the thread acting as an unprivileged file
// user meanwhile (AsUnprivilegedFileUser); otherwise pid 1 when it is another user's. pid() is 0
// when there is none (the test skips).
class UninspectableProcess {
 public:
  UninspectableProcess() {
    if (geteuid() != 0) {
      if (access("/proc/1/fd", R_OK) != 0) pid_ = 1;
      return;
    }
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
      close(hold[1]);
      char byte;
      (void)!read(hold[0], &byte, 1);  // returns once the test closes its end
      _exit(0);
    }
    close(hold[0]);
    hold_ = hold[1];
    if (child < 0) return;
    pid_ = child;
    child_ = child;
    as_nobody_ = std::make_unique<AsUnprivilegedFileUser>();
  }
  ~UninspectableProcess() {
    as_nobody_.reset();
    if (hold_ >= 0) close(hold_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  UninspectableProcess(const UninspectableProcess&) = delete;
  UninspectableProcess& operator=(const UninspectableProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  pid_t child_ = -1;
  int hold_ = -1;
  std::unique_ptr<AsUnprivilegedFileUser> as_nobody_;
};

}  // namespace marrowgate::common::testing
