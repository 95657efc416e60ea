#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/common/descriptor_budget.h"
#include "core/common/process_owner.h"

struct epoll_event;

namespace marrowgate::daemon {

// Whether a probed pid has lost the process watched under it: kill(pid, 0) found no process, or
// the one the pid names now (`current`, read after kill found one) is another process than the
// one recorded when the watch began (common::same_process: another pidfs inode, another start
// time). Where nothing known to both can tell, only kill's answer counts (the next probe sees a
// process that just exited).
bool probed_owner_gone(bool no_such_process, const common::ProcessOwner& recorded,
                       const common::ProcessOwner& current);

// Tells the daemon when a client process it cares about has exited: calls the exit callback
// once per exited watched owner, on the monitor's own thread. An owner is a process, its pid with
// its start time (common::ProcessOwner): the daemon's state is kept per owner, and a process that
// takes a dead one's pid is another owner, watched on its own and reported on its own, so the
// exit of the one ends only what that one held. With pidfd support it waits on
// process descriptors in an epoll set (woken through an eventfd); when the epoll set or the
// eventfd cannot be made it probes every watched pid with kill(pid, 0) each poll interval. Even
// in pidfd mode, pids without a process descriptor (pidfd_open failed, or the descriptor could
// not join the epoll set and was closed) are probed after every wake-up, so no exit goes
// unnoticed. kill(pid, 0) failing with ESRCH is an exit; EPERM (another user's process) is not.
// A process that has exited but not been reaped (a zombie child) still answers kill: only its
// descriptor reports it.
//
// A probed owner is known by what else it carries: a pid that names a process with another pidfs
// inode, or one started at another time, is another process, and the watched one is reported as
// exited. By kill(pid, 0) alone, a process that took a dead owner's pid between two probes
// answered for it, and kept that owner's regions for as long as it lived; by the start time
// alone, so did one that took the pid within the same clock tick (the start time counts ticks of
// 10 ms). A process descriptor names the process the pid had when it was opened: its inode (or,
// without pidfs, the start time read after the open) says whether that is the owner, and one that
// is not leaves the owner to the probe, which reports it gone.
//
// An exit event is reported also when its owner was unwatched after the wait that returned it
// began (by a request's thread, or by the exit callback of an earlier event of the same batch):
// a process descriptor signals only its own process's exit, so the owner it names has exited,
// and a report ends what that owner holds (nothing, or what it came to hold meanwhile) and
// nothing of another process, the daemon's state being kept by owner. An owner watched again
// meanwhile leaves the watch with the report, so that it is reported once.
//
// Each owner is watched on its own: a watch of an owner under a pid that is watched for another
// owner (a dead process whose exit is not reported yet) is a watch of its own, with its own
// descriptor. (Kept per pid, the newcomer's watch was taken for the one already there: it kept
// the dead process's start time, the next probe took the newcomer for gone, and every region and
// lease of the pid ended, the live newcomer's among them.)
//
// Process descriptors are held for clients (a declared pid is theirs to name, and each distinct
// one would take a descriptor): each is charged to the descriptor budget, and the monitor holds at
// most a quarter of what the budget leaves clients. A pid watched past either bound is left to the
// probe, so it is noticed within a poll interval of its exit (the interval is the epoll wait's
// timeout), and the reserve the budget keeps for connections, loads and files is never touched.
// (With a descriptor for every watched pid, a client whose requests named hundreds of live
// processes made the daemon hold hundreds of descriptors outside every bound: more than the 256
// RLIMIT_NOFILE 1024 keeps back, after which imports and connections failed for every client.)
//
// Thread-safe: watch and unwatch may be called from any thread, before or after start, also
// from inside the exit callback (which runs without the monitor's mutex); stop must not be
// called from the callback. No operation returns an error: failures are logged.

class PidMonitor {
 public:
  using EpollCtlFn = int (*)(int epfd, int op, int fd, epoll_event* event);
  using StartTimeFn = std::function<std::optional<uint64_t>(int pid)>;
  using InodeFn = std::function<std::optional<uint64_t>(int pid)>;
  using PidfdOpenFn = std::function<int(int pid)>;
  using ExitFn = std::function<void(const common::ProcessOwner& owner)>;
  struct Options {
    bool use_pidfd = true;           // false: always probe (tests of the polling mode)
    EpollCtlFn epoll_ctl = nullptr;  // the system call unless a test injects a failure
    // Charged one descriptor per process descriptor; null: the process's budget.
    common::DescriptorBudget* descriptors = nullptr;
    // Reads a pid's start time; null: common::process_start_time. (Tests script pid reuse.)
    StartTimeFn start_time = nullptr;
    // Reads the pidfs inode of the process a pid names; null: common::pidfs_inode. (Tests script
    // a pid taken again within one clock tick.)
    InodeFn pidfs_inode = nullptr;
    // Opens a process descriptor for a pid (-1 with errno on failure); null: pidfd_open.
    PidfdOpenFn pidfd_open = nullptr;
  };

  PidMonitor(ExitFn on_exit, int64_t poll_interval_ms)
      : PidMonitor(std::move(on_exit), poll_interval_ms, Options()) {}
  PidMonitor(ExitFn on_exit, int64_t poll_interval_ms, Options options);
  // For a caller that needs only the pid of an exited owner.
  PidMonitor(std::function<void(int pid)> on_exit, int64_t poll_interval_ms)
      : PidMonitor(std::move(on_exit), poll_interval_ms, Options()) {}
  PidMonitor(std::function<void(int pid)> on_exit, int64_t poll_interval_ms, Options options)
      : PidMonitor(
            [on_exit = std::move(on_exit)](const common::ProcessOwner& owner) {
              if (on_exit) on_exit(owner.pid);
            },
            poll_interval_ms, std::move(options)) {}
  ~PidMonitor();
  PidMonitor(const PidMonitor&) = delete;
  PidMonitor& operator=(const PidMonitor&) = delete;

  // Chooses the mode and starts the thread; a second start while running does nothing.
  void start();
  // Ends the thread, closes every descriptor and forgets every watched pid; start may follow.
  void stop();

  // Owners with pids of 0 or less are ignored. Watching a watched owner does nothing.
  void watch(const common::ProcessOwner& owner);
  void unwatch(const common::ProcessOwner& owner);
  // The same for the process that `pid` names now (read as the probe reads it).
  void watch(int pid) { watch(owner_of_(pid)); }
  void unwatch(int pid) { unwatch(owner_of_(pid)); }

  bool pidfd_enabled() const { return pidfd_mode_.load(); }
  // The process that `pid` names now, as the monitor reads it: one judge of which process a pid
  // is for everyone who probes.
  common::ProcessOwner owner_of(int pid) const { return owner_of_(pid); }
  bool watching(const common::ProcessOwner& owner) const;
  // Whether any owner under `pid` is watched.
  bool watching(int pid) const;

 private:
  void epoll_loop_(int epoll_fd, int wake_fd);
  void polling_loop_();
  // Owners in watched_ without a descriptor whose process is gone (probed_owner_gone), erased
  // from watched_. Takes the mutex itself, and probes with it released.
  std::vector<common::ProcessOwner> probe_dead_() ABSL_LOCKS_EXCLUDED(mutex_);
  void report_(const std::vector<common::ProcessOwner>& dead) const;
  void wake_(const char* what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  int epoll_ctl_(int epfd, int op, int fd, epoll_event* event) const;
  // The charge for one more process descriptor, or why `pid` goes without one (logged).
  absl::StatusOr<common::DescriptorBudget::Charge> charge_pidfd_(int pid)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Gives the owner's watch a process descriptor in the epoll set when one can be had and it
  // names the owner's process; otherwise leaves the watch to the probe.
  void open_pidfd_(const common::ProcessOwner& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes the owner's descriptor out of the epoll set and closes it; its charge goes back.
  void close_pidfd_(const common::ProcessOwner& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  common::DescriptorBudget& descriptors_() const;
  std::optional<uint64_t> start_time_(int pid) const;
  common::ProcessOwner owner_of_(int pid) const;

  // A watched owner: its process descriptor (-1 while it is probed) with its tag in the epoll
  // set and its charge, returned once the descriptor is closed.
  struct Watch {
    int fd = -1;
    uint32_t tag = 0;
    common::DescriptorBudget::Charge charge;
  };

  const ExitFn on_exit_;
  const int64_t poll_interval_ms_;
  const Options options_;
  std::atomic<bool> running_{false};
  std::atomic<bool> pidfd_mode_{false};
  std::thread thread_;  // touched only by start and stop

  mutable absl::Mutex mutex_;
  absl::flat_hash_map<common::ProcessOwner, Watch> watched_ ABSL_GUARDED_BY(mutex_);
  // The owners with a process descriptor, by the tag their epoll events carry.
  absl::flat_hash_map<uint32_t, common::ProcessOwner> tagged_ ABSL_GUARDED_BY(mutex_);
  // The tags of watches unwatch ended since the wait before the last one began: a wait under way
  // (or its batch not yet handled) may still return their exit events.
  absl::flat_hash_map<uint32_t, common::ProcessOwner> ended_tags_ ABSL_GUARDED_BY(mutex_);
  uint32_t next_tag_ ABSL_GUARDED_BY(mutex_) = 1;
  // Written by start before the thread begins and by stop after it has been joined.
  int epoll_fd_ ABSL_GUARDED_BY(mutex_) = -1;
  int wake_fd_ ABSL_GUARDED_BY(mutex_) = -1;
  // A pid went without a descriptor for a bound and none has been taken since (logged once).
  bool probing_past_bound_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace marrowgate::daemon
