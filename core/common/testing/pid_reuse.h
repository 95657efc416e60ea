#pragma once

#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/common/process_owner.h"

namespace marrowgate::common::testing {

// A process that takes a dead process's pid within one clock tick, made for real: a child is
// forked and read as an owner, killed and reaped, and a second child is made under the same pid
// (clone3 with set_tid, which needs CAP_SYS_ADMIN over the pid namespace: root) and read in its
// turn. Tried again until both read the same start time (a millisecond apart they mostly do), so
// that only what else an owner carries can tell them apart. The second child pauses until
// end_newcomer or the destructor kills and reaps it. skip_reason() says why there is none (empty
// when there is). pid() is the newcomer's pid while it lives, -1 after.
class PidReusedWithinATick {
 public:
  PidReusedWithinATick() {
    constexpr int kTries = 20;
    for (int i = 0; i < kTries && newcomer_pid_ < 0 && skip_reason_.empty(); ++i) try_once_();
    if (newcomer_pid_ < 0 && skip_reason_.empty()) {
      skip_reason_ = "no pid was taken again within one clock tick";
    }
  }
  ~PidReusedWithinATick() { end_newcomer(); }
  PidReusedWithinATick(const PidReusedWithinATick&) = delete;
  PidReusedWithinATick& operator=(const PidReusedWithinATick&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }
  pid_t pid() const { return newcomer_pid_; }
  // The first child as read while it lived, and the child under its pid since.
  const ProcessOwner& dead() const { return dead_; }
  const ProcessOwner& newcomer() const { return newcomer_; }
  // Kills and reaps the newcomer (once: its pid may be another process's after that).
  void end_newcomer() { end_(std::exchange(newcomer_pid_, -1)); }

 private:
  // A child that waits for its end; only async-signal-safe calls, as the test's threads are not
  // in it.
  [[noreturn]] static void pause_forever_() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  static void end_(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  void try_once_() {
    const pid_t first = fork();
    if (first == 0) pause_forever_();
    if (first < 0) {
      skip_reason_ = std::string("fork: ") + strerror(errno);
      return;
    }
    const ProcessOwner dead = current_owner(first);
    end_(first);
    pid_t wanted = first;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const long second = syscall(SYS_clone3, &args, sizeof(args));
    if (second == 0) pause_forever_();
    if (second < 0) {
      // EEXIST: another process took the pid first; anything else will not change.
      if (errno != EEXIST) skip_reason_ = std::string("clone3 with set_tid: ") + strerror(errno);
      return;
    }
    const ProcessOwner newcomer = current_owner(static_cast<pid_t>(second));
    if (!dead.start_time.has_value() || dead.start_time != newcomer.start_time) {
      end_(static_cast<pid_t>(second));
      return;
    }
    newcomer_pid_ = static_cast<pid_t>(second);
    dead_ = dead;
    newcomer_ = newcomer;
  }

  pid_t newcomer_pid_ = -1;
  ProcessOwner dead_, newcomer_;
  std::string skip_reason_;
};

}  // namespace marrowgate::common::testing
