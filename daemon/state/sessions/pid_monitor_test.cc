// The monitor against real child processes, in both modes. A child blocks in pause() until the
// test kills it. Waits for a report are bounded; nothing depends on how fast the kernel is.
#include "daemon/state/sessions/pid_monitor.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/descriptor_budget.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/pid_reuse.h"
#include "daemon/state/testing/fd_census.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

pid_t spawn_child() {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that failed before killing it
    for (;;) pause();
  }
  return pid;
}

void kill_child(pid_t pid) { kill(pid, SIGKILL); }

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct MonitorFds {
  int pidfds, epolls, eventfds;
  friend bool operator==(const MonitorFds&, const MonitorFds&) = default;
  friend std::ostream& operator<<(std::ostream& out, const MonitorFds& f) {
    return out << "{pidfd " << f.pidfds << ", epoll " << f.epolls << ", eventfd " << f.eventfds
               << "}";
  }
};

MonitorFds monitor_fds() {
  return {testing::open_fds_linking_to("anon_inode:[pidfd]"),
          testing::open_fds_linking_to("anon_inode:[eventpoll]"),
          testing::open_fds_linking_to("anon_inode:[eventfd]")};
}

MonitorFds plus(MonitorFds base, int pidfds, int epolls, int eventfds) {
  return {base.pidfds + pidfds, base.epolls + epolls, base.eventfds + eventfds};
}

// Whether the descriptors settle at `want` (within a bounded wait): the probe of a pid opens a
// process descriptor to read its inode and closes it at once, which a count taken meanwhile sees.
bool fds_settle_at(const MonitorFds& want) {
  return common::testing::eventually([&] { return monitor_fds() == want; });
}

// The exit callback's record: which owners were reported, on which thread.
class Exits {
 public:
  PidMonitor::ExitFn callback() {
    return [this](const common::ProcessOwner& owner) {
      absl::MutexLock lock(&mu_);
      owners_.push_back(owner);
      threads_.push_back(std::this_thread::get_id());
      changed_.SignalAll();
    };
  }
  bool wait_for(int pid) {
    return wait_until([pid](const common::ProcessOwner& owner) { return owner.pid == pid; });
  }
  bool wait_for(const common::ProcessOwner& reported) {
    return wait_until([&](const common::ProcessOwner& owner) { return owner == reported; });
  }
  std::vector<int> pids() const {
    absl::MutexLock lock(&mu_);
    std::vector<int> pids;
    for (const common::ProcessOwner& owner : owners_) pids.push_back(owner.pid);
    return pids;
  }
  std::vector<common::ProcessOwner> owners() const {
    absl::MutexLock lock(&mu_);
    return owners_;
  }
  std::vector<std::thread::id> threads() const {
    absl::MutexLock lock(&mu_);
    return threads_;
  }

 private:
  template <typename Pred>
  bool wait_until(Pred reported) {
    absl::MutexLock lock(&mu_);
    const absl::Time give_up = absl::Now() + absl::Seconds(60);
    while (std::none_of(owners_.begin(), owners_.end(), reported)) {
      if (changed_.WaitWithDeadline(&mu_, give_up)) return false;
    }
    return true;
  }

  mutable absl::Mutex mu_;
  absl::CondVar changed_;
  std::vector<common::ProcessOwner> owners_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> threads_ ABSL_GUARDED_BY(mu_);
};

struct ModeCase {
  const char* name;
  bool use_pidfd;
};

class PidMonitorModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PidMonitorModeTest, ReportsAWatchedChildOnceWhenItExits) {
  Exits exits;
  PidMonitor monitor(exits.callback(), /*poll_interval_ms=*/20,
                     PidMonitor::Options{.use_pidfd = GetParam().use_pidfd});
  monitor.start();
  EXPECT_EQ(monitor.pidfd_enabled(), GetParam().use_pidfd);
  const pid_t alive = spawn_child();
  const pid_t doomed = spawn_child();
  monitor.watch(alive);
  monitor.watch(doomed);
  monitor.watch(1);  // init: alive, or EPERM for an unprivileged test, which counts as alive
  kill_child(doomed);
  // A zombie still answers kill(pid, 0): the probe sees the exit once the child is reaped, the
  // process descriptor as soon as it has exited.
  if (!GetParam().use_pidfd) reap(doomed);
  ASSERT_TRUE(exits.wait_for(doomed));
  if (GetParam().use_pidfd) reap(doomed);
  EXPECT_FALSE(monitor.watching(doomed));
  EXPECT_TRUE(monitor.watching(alive));
  EXPECT_TRUE(monitor.watching(1));

  kill_child(alive);
  reap(alive);
  ASSERT_TRUE(exits.wait_for(alive));
  monitor.stop();
  EXPECT_EQ(exits.pids(), std::vector<int>({doomed, alive}));
  for (std::thread::id id : exits.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_P(PidMonitorModeTest, APidAlreadyGoneWhenWatchedIsReported) {
  Exits exits;
  PidMonitor monitor(exits.callback(), 20, PidMonitor::Options{.use_pidfd = GetParam().use_pidfd});
  monitor.start();
  const pid_t gone = spawn_child();
  kill_child(gone);
  reap(gone);
  monitor.watch(gone);  // pidfd_open fails: the probe reports it
  ASSERT_TRUE(exits.wait_for(gone));
  monitor.stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, PidMonitorModeTest,
                         ::testing::Values(ModeCase{"pidfd", true}, ModeCase{"polling", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Refuses every process descriptor a place in the epoll set; the wake eventfd still joins.
int refuse_pidfds(int epfd, int op, int fd, epoll_event* event) {
  if (op == EPOLL_CTL_ADD && event != nullptr && (event->data.u64 >> 48) == 0xEEEE) {
    errno = ENOSPC;
    return -1;
  }
  return epoll_ctl(epfd, op, fd, event);
}

TEST(PidMonitorTest, APidfdThatCannotJoinTheEpollSetIsClosedAndThePidProbed) {
  Exits exits;
  const MonitorFds baseline = monitor_fds();
  PidMonitor monitor(exits.callback(), 20,
                     PidMonitor::Options{.use_pidfd = true, .epoll_ctl = &refuse_pidfds});
  monitor.start();
  ASSERT_TRUE(monitor.pidfd_enabled());
  const pid_t child = spawn_child();
  monitor.watch(child);
  // The epoll set and the eventfd, no pidfd.
  EXPECT_TRUE(fds_settle_at(plus(baseline, 0, 1, 1))) << monitor_fds();
  kill_child(child);
  reap(child);
  ASSERT_TRUE(exits.wait_for(child));
  monitor.stop();
  EXPECT_EQ(monitor_fds(), baseline);
}

// Process descriptors are charged to the descriptor budget and stop at a quarter of what it leaves
// clients: a pid watched past either bound gets none, and its exit is still reported, by the probe.
// Each run of such pids is one warning.
TEST(PidMonitorTest, PidsPastTheDescriptorBoundsAreProbedInstead) {
  common::memory::testing::LogCapture log;
  Exits exits;
  const MonitorFds baseline = monitor_fds();
  common::DescriptorBudget budget(/*limit=*/8, /*reserve=*/0);  // the monitor's share: 2
  PidMonitor monitor(exits.callback(), 20,
                     PidMonitor::Options{.use_pidfd = true, .descriptors = &budget});
  monitor.start();
  const MonitorFds started = monitor_fds();
  // Each step watches two children: the first gets a descriptor, the second is probed.
  struct Step {
    const char* name;
    uint64_t others;  // descriptors others hold meanwhile
    int pidfds;       // the monitor's, after the step
    uint64_t held;    // the budget's
    const char* why;  // why the second child goes without one
  };
  const Step steps[] = {
      {"budget full", 7, 1, 8,
       "process descriptor of a watched pid: descriptor reserve reached: 8 descriptors held for "
       "clients"},
      {"share reached", 0, 2, 2,
       "2 process descriptors held, a quarter of the 8 descriptors held for clients"},
  };
  std::vector<pid_t> watched, probed;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::optional<common::DescriptorBudget::Charge> others;
    if (step.others > 0) others.emplace(*budget.charge("slab", step.others));
    watched.push_back(spawn_child());
    probed.push_back(spawn_child());
    monitor.watch(watched.back());
    monitor.watch(probed.back());
    EXPECT_TRUE(fds_settle_at(plus(started, step.pidfds, 0, 0))) << monitor_fds();
    EXPECT_EQ(budget.held(), step.held);
    EXPECT_EQ(log.count(absl::StrCat("PidMonitor: pid=", probed.back(),
                                     " is probed with kill(pid, 0) every 20 ms, without a process "
                                     "descriptor: ",
                                     step.why)),
              1)
        << log.text();
  }

  // A probed child is reported once it is reaped (a zombie still answers kill), a watched one as
  // soon as it exits; each descriptor's charge goes back with it.
  for (pid_t pid : probed) {
    kill_child(pid);
    reap(pid);
    ASSERT_TRUE(exits.wait_for(pid));
  }
  kill_child(watched[0]);
  ASSERT_TRUE(exits.wait_for(watched[0]));
  reap(watched[0]);
  EXPECT_EQ(budget.held(), 1u);
  EXPECT_TRUE(monitor.watching(watched[1]));
  monitor.stop();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(monitor_fds(), baseline);
  kill_child(watched[1]);
  reap(watched[1]);
  EXPECT_EQ(log.count("is probed with kill(pid, 0)"), 2);
}

// A pid is reused once its process has gone: the probe cannot take a live process under it for
// the one watched. What the monitor reads for the pid is scripted here: from the moment of reuse
// its start time is a later one, or (a process that took the pid within the same clock tick) the
// same start time with another pidfs inode. The child watched is then reported as exited though
// its pid still answers kill, in polling mode and for a pid past the descriptor bound in pidfd
// mode. (Judged by the start time alone, a newcomer of the same tick kept the owner alive.)
TEST(PidMonitorTest, APidWhoseProcessIsAnotherOneIsAnotherProcess) {
  struct Case {
    const char* name;
    bool use_pidfd;
    bool within_one_tick;  // the reuse changes the inode only
  };
  const Case cases[] = {
      {"polling, a later start", false, false},
      {"polling, within one tick", false, true},
      {"pidfd, past the descriptor bound, a later start", true, false},
      {"pidfd, past the descriptor bound, within one tick", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exits exits;
    common::DescriptorBudget budget(/*limit=*/4, /*reserve=*/0);
    const common::DescriptorBudget::Charge others = *budget.charge("slab", 4);  // none left
    struct Script {
      absl::Mutex mu;
      int reads ABSL_GUARDED_BY(mu) = 0;
      bool reused ABSL_GUARDED_BY(mu) = false;
    } script;
    const pid_t child = spawn_child();
    const std::optional<uint64_t> started = common::process_start_time(child);
    ASSERT_TRUE(started.has_value());
    PidMonitor::Options options{.use_pidfd = c.use_pidfd, .descriptors = &budget};
    options.start_time = [&](int pid) -> std::optional<uint64_t> {
      absl::MutexLock lock(&script.mu);
      ++script.reads;
      if (pid != child) return common::process_start_time(pid);
      return script.reused && !c.within_one_tick ? *started + 1 : *started;
    };
    constexpr uint64_t kInode = 700001;
    options.pidfs_inode = [&](int pid) -> std::optional<uint64_t> {
      absl::MutexLock lock(&script.mu);
      if (pid != child) return common::pidfs_inode(pid);
      return script.reused && c.within_one_tick ? kInode + 1 : kInode;
    };
    PidMonitor monitor(exits.callback(), 20, options);
    monitor.start();
    monitor.watch(child);
    {
      // Read when the watch began, then by two probes that found the same process.
      absl::MutexLock lock(&script.mu);
      ASSERT_TRUE(script.mu.AwaitWithTimeout(
          absl::Condition(+[](int* reads) { return *reads >= 3; }, &script.reads),
          absl::Seconds(60)));
    }
    EXPECT_TRUE(monitor.watching(child));
    {
      absl::MutexLock lock(&script.mu);
      script.reused = true;
    }
    ASSERT_TRUE(exits.wait_for(child));
    EXPECT_FALSE(monitor.watching(child));
    EXPECT_EQ(kill(child, 0), 0);  // the pid still names a process
    monitor.stop();
    EXPECT_EQ(exits.pids(), std::vector<int>({child}));
    kill_child(child);
    reap(child);
  }
}

// A pid the kernel hands to a new process while the dead owner's exit is not reported yet: the
// newcomer is another owner, watched on its own. The dead owner is reported alone, and the
// newcomer when it exits in its turn; in pidfd mode, past the descriptor quarter (probed), and in
// polling mode. What the monitor reads for the pid is scripted from the moment of reuse (a test
// cannot make the kernel hand out a chosen pid): its start time becomes a later one, and a process
// descriptor opened for it the second child's. The probe's kill reads the pid itself, which no
// script reaches: without descriptors the first child stays alive to stand for the newcomer, and
// the dead owner's end is the reuse. (Kept per pid, the newcomer's watch was taken for the dead
// owner's, and the one report for the pid ended the newcomer's leases and regions with it.)
TEST(PidMonitorTest, AProcessUnderADeadOwnersPidIsAnotherOwner) {
  struct Case {
    const char* name;
    bool use_pidfd;
    bool past_the_quarter;  // the budget leaves the monitor no descriptor
  };
  const Case cases[] = {
      {"pidfd", true, false},
      {"pidfd mode, past the descriptor quarter", true, true},
      {"polling", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exits exits;
    common::DescriptorBudget budget(/*limit=*/64, /*reserve=*/0);
    std::optional<common::DescriptorBudget::Charge> others;
    if (c.past_the_quarter) others.emplace(*budget.charge("slab", 64));
    const pid_t first = spawn_child();
    const pid_t second = spawn_child();
    // Two children forked within one clock tick share a start time: the newcomer's is scripted.
    const std::optional<uint64_t> first_start = common::process_start_time(first);
    ASSERT_TRUE(first_start.has_value());
    const std::optional<uint64_t> second_start = *first_start + 1;
    const pid_t newcomer_process = c.use_pidfd && !c.past_the_quarter ? second : first;
    std::atomic<bool> reused{false};
    PidMonitor::Options options{.use_pidfd = c.use_pidfd, .descriptors = &budget};
    options.start_time = [&](int pid) -> std::optional<uint64_t> {
      return pid == first && reused ? second_start : common::process_start_time(pid);
    };
    options.pidfd_open = [&](int pid) {
      return static_cast<int>(syscall(SYS_pidfd_open, pid == first && reused ? second : pid, 0));
    };
    PidMonitor monitor(exits.callback(), 20, options);
    monitor.start();
    const common::ProcessOwner dead{first, first_start};
    const common::ProcessOwner newcomer{first, second_start};
    monitor.watch(dead);
    reused = true;
    monitor.watch(newcomer);
    if (newcomer_process != first) {  // the dead owner's process exits
      kill_child(first);
      reap(first);
    }
    ASSERT_TRUE(exits.wait_for(dead));
    EXPECT_FALSE(monitor.watching(dead));
    EXPECT_TRUE(monitor.watching(newcomer));
    EXPECT_EQ(exits.owners(), std::vector<common::ProcessOwner>{dead});

    kill_child(newcomer_process);
    reap(newcomer_process);
    ASSERT_TRUE(exits.wait_for(newcomer));
    monitor.stop();
    EXPECT_EQ(exits.owners(), (std::vector<common::ProcessOwner>{dead, newcomer}));
    if (newcomer_process == first) {
      kill_child(second);
      reap(second);
    }
  }
}

// The probe's verdict: gone when kill finds no process, or when the process found is another
// (another pidfs inode, or another start time); nothing known to both leaves kill's word.
TEST(PidMonitorTest, WhetherAProbedOwnerIsGone) {
  constexpr std::nullopt_t none = std::nullopt;
  struct Case {
    const char* name;
    bool no_such_process;
    common::ProcessOwner recorded, current;
    bool gone;
  };
  const Case cases[] = {
      {"no such process", true, {5, 7, 31}, {5, none, none}, true},
      {"the same process", false, {5, 7, 31}, {5, 7, 31}, false},
      {"a later start", false, {5, 7, none}, {5, 8, none}, true},
      {"within one tick", false, {5, 7, 31}, {5, 7, 32}, true},
      {"nothing recorded", false, {5, none, none}, {5, 8, 32}, false},
      {"nothing read", false, {5, 7, 31}, {5, none, none}, false},
      {"the start time alone agrees", false, {5, 7, none}, {5, 7, 32}, false},
      {"nothing anywhere", true, {5, none, none}, {5, none, none}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probed_owner_gone(c.no_such_process, c.recorded, c.current), c.gone);
  }
}

// Real processes: a child is made under a dead child's pid within the same clock tick (root only).
// The dead owner is reported and the newcomer under its pid stays watched until it exits in its
// turn, in pidfd mode (the descriptor opened for the dead owner's watch is the newcomer's, and its
// inode says so) and in polling mode (the probe reads the newcomer's inode). By pid and start
// time, the dead owner's watch was the newcomer's and ended only with it.
TEST(PidMonitorTest, AProcessUnderADeadOwnersPidWithinOneTickIsAnotherOwner) {
  if (!common::pidfs_inodes_available()) GTEST_SKIP() << "no pidfs: the start time is all there is";
  for (const ModeCase& c : {ModeCase{"pidfd", true}, ModeCase{"polling", false}}) {
    SCOPED_TRACE(c.name);
    common::testing::PidReusedWithinATick reused;
    if (!reused.skip_reason().empty()) GTEST_SKIP() << reused.skip_reason();
    Exits exits;
    PidMonitor monitor(exits.callback(), 20, PidMonitor::Options{.use_pidfd = c.use_pidfd});
    monitor.start();
    monitor.watch(reused.dead());
    monitor.watch(reused.newcomer());
    ASSERT_TRUE(exits.wait_for(reused.dead()));
    EXPECT_TRUE(monitor.watching(reused.newcomer()));
    reused.end_newcomer();
    ASSERT_TRUE(exits.wait_for(reused.newcomer()));
    monitor.stop();
    EXPECT_EQ(exits.owners(),
              (std::vector<common::ProcessOwner>{reused.dead(), reused.newcomer()}));
  }
}

// The events of one wait are handled in turn, each exit callback run before the next event, and
// a callback may unwatch: an owner unwatched by the callback of an earlier event of the same wait
// leaves its own event behind, for a watch that has ended. The event still reports the owner:
// its process descriptor said that process exited, and the report ends only what that owner
// holds. Watched again meanwhile, the owner is reported once all the same. A gate child's
// callback holds the monitor's thread while the pair exits, so that both exits are in its next
// wait.
TEST(PidMonitorTest, AnEventOfAWatchEndedMeanwhileIsReportedOnce) {
  for (const bool watched_again : {false, true}) {
    SCOPED_TRACE(watched_again ? "watched again" : "unwatched");
    const pid_t gate = spawn_child();
    const pid_t pair[2] = {spawn_child(), spawn_child()};
    const pid_t last = spawn_child();
    const common::ProcessOwner gate_owner = common::current_owner(gate);
    const common::ProcessOwner owners[2] = {common::current_owner(pair[0]),
                                            common::current_owner(pair[1])};
    const common::ProcessOwner last_owner = common::current_owner(last);
    absl::Notification gate_reported, go_on;
    std::atomic<int> first_of_pair{-1};
    Exits exits;
    const PidMonitor::ExitFn record = exits.callback();
    PidMonitor* watcher = nullptr;
    PidMonitor monitor(
        [&](const common::ProcessOwner& owner) {
          record(owner);
          if (owner == gate_owner) {
            gate_reported.Notify();
            go_on.WaitForNotification();
          }
          for (int i : {0, 1}) {
            int none = -1;
            if (owner == owners[i] && first_of_pair.compare_exchange_strong(none, i)) {
              watcher->unwatch(owners[1 - i]);
              if (watched_again) watcher->watch(owners[1 - i]);
            }
          }
        },
        20);
    watcher = &monitor;
    monitor.start();
    ASSERT_TRUE(monitor.pidfd_enabled());
    for (const common::ProcessOwner& owner : {gate_owner, owners[0], owners[1], last_owner}) {
      monitor.watch(owner);
    }
    kill_child(gate);
    ASSERT_TRUE(gate_reported.WaitForNotificationWithTimeout(absl::Seconds(60)));
    for (pid_t pid : pair) {
      kill_child(pid);
      reap(pid);
    }
    go_on.Notify();
    // The pair's wait is handled before the one that has the last child's exit.
    kill_child(last);
    ASSERT_TRUE(exits.wait_for(last_owner));
    monitor.stop();
    reap(gate);
    reap(last);
    const int first = first_of_pair.load();
    ASSERT_NE(first, -1);
    EXPECT_EQ(exits.owners(), (std::vector<common::ProcessOwner>{gate_owner, owners[first],
                                                                 owners[1 - first], last_owner}));
  }
}

TEST(PidMonitorTest, WatchBookkeepingAndDescriptorsAcrossStopAndStart) {
  Exits exits;
  const MonitorFds baseline = monitor_fds();
  PidMonitor monitor(exits.callback(), 20);
  monitor.stop();  // before start: nothing
  monitor.watch(0);
  monitor.watch(-5);
  EXPECT_FALSE(monitor.watching(0));
  EXPECT_FALSE(monitor.watching(-5));

  monitor.start();
  monitor.start();  // running: nothing
  const MonitorFds started = monitor_fds();
  EXPECT_EQ(started, plus(baseline, 0, 1, 1));
  const pid_t child = spawn_child();
  monitor.watch(child);
  monitor.watch(child);  // one descriptor
  EXPECT_EQ(monitor_fds(), plus(started, 1, 0, 0));
  monitor.unwatch(4242424);  // never watched: nothing but a wake-up
  monitor.unwatch(child);
  EXPECT_FALSE(monitor.watching(child));
  EXPECT_EQ(monitor_fds(), started);

  monitor.watch(child);
  monitor.stop();
  EXPECT_FALSE(monitor.watching(child));
  EXPECT_EQ(monitor_fds(), baseline);

  monitor.start();  // works again, and watches anew
  monitor.watch(child);
  kill_child(child);
  ASSERT_TRUE(exits.wait_for(child));
  reap(child);
  monitor.stop();
  EXPECT_EQ(exits.pids(), std::vector<int>({child}));
  EXPECT_EQ(monitor_fds(), baseline);
}

}  // namespace
}  // namespace marrowgate::daemon
