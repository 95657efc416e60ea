#include "daemon/state/sessions/pid_monitor.h"

// In pidfd mode the thread waits in epoll_wait on the wake eventfd and one process descriptor
// per watched pid (each tagged with its pid in the event's data word); after every successful
// wait it also probes the pids that have no descriptor. In polling mode it probes every watched
// pid, then sleeps one interval. The exit callback always runs with the mutex released.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

constexpr uint64_t kWakeData = 0xFFFF000000000000ULL;
constexpr uint64_t kPidTag = 0xEEEE000000000000ULL;
constexpr int kMaxEvents = 32;
// The monitor's process descriptors stop at this fraction of the descriptors held for clients, so
// that naming pids cannot take the share that clients' regions and replicas need.
constexpr uint64_t kPidfdShareDivisor = 4;

uint64_t pid_data(int pid) { return kPidTag | static_cast<uint64_t>(static_cast<uint32_t>(pid)); }

bool no_such_process(int pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

void sleep_ms(int64_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace

std::optional<uint64_t> start_time_in_stat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the fields are
  // counted from the last ')'; the state is field 3, the start time field 22.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  constexpr int kStartTimeField = 22, kFirstFieldAfterName = 3;
  for (int field = kFirstFieldAfterName; !rest.empty(); ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::string_view value = rest.substr(0, rest.find(' '));
    rest.remove_prefix(value.size());
    if (field < kStartTimeField) continue;
    uint64_t start = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
      return std::nullopt;
    }
    return start;
  }
  return std::nullopt;
}

std::optional<uint64_t> process_start_time(int pid) {
  const std::string path = absl::StrCat("/proc/", pid, "/stat");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The name is at most 16 bytes, so the first 22 fields fit well within this.
  char text[1024];
  ssize_t n = 0;
  do {
    n = read(fd, text, sizeof(text));
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::nullopt;
  return start_time_in_stat(std::string_view(text, static_cast<size_t>(n)));
}

bool probed_owner_gone(bool no_such_process, std::optional<uint64_t> recorded_start,
                       std::optional<uint64_t> current_start) {
  if (no_such_process) return true;
  return recorded_start.has_value() && current_start.has_value() &&
         *recorded_start != *current_start;
}

PidMonitor::PidMonitor(std::function<void(int)> on_exit, int64_t poll_interval_ms, Options options)
    : on_exit_(std::move(on_exit)), poll_interval_ms_(poll_interval_ms), options_(options) {}

PidMonitor::~PidMonitor() { stop(); }

int PidMonitor::epoll_ctl_(int epfd, int op, int fd, epoll_event* event) const {
  return options_.epoll_ctl != nullptr ? options_.epoll_ctl(epfd, op, fd, event)
                                       : ::epoll_ctl(epfd, op, fd, event);
}

void PidMonitor::start() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  int epoll_fd = -1;
  int wake_fd = -1;
  {
    absl::MutexLock lock(&mutex_);
    if (options_.use_pidfd) {
      epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
      wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
      if (epoll_fd_ >= 0) close(epoll_fd_);
      if (wake_fd_ >= 0) close(wake_fd_);
      epoll_fd_ = -1;
      wake_fd_ = -1;
      pidfd_mode_.store(false);
    } else {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kWakeData;
      if (epoll_ctl_(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0 && errno != EEXIST) {
        LOG(WARNING) << "PidMonitor: epoll add eventfd: "
                     << common::errno_status(errno, "epoll_ctl(ADD) failed");
      }
      pidfd_mode_.store(true);
    }
    epoll_fd = epoll_fd_;
    wake_fd = wake_fd_;
  }
  if (pidfd_mode_.load()) {
    VLOG(1) << "PidMonitor: pidfd enabled";
  } else {
    LOG(WARNING) << "PidMonitor: pidfd unavailable; falling back to /proc polling";
  }
  thread_ = std::thread([this, epoll_fd, wake_fd] {
    if (epoll_fd >= 0) {
      epoll_loop_(epoll_fd, wake_fd);
    } else {
      polling_loop_();
    }
  });
}

void PidMonitor::stop() {
  if (!running_.exchange(false)) return;
  {
    absl::MutexLock lock(&mutex_);
    wake_("stop");
  }
  if (thread_.joinable()) thread_.join();
  absl::MutexLock lock(&mutex_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  epoll_fd_ = -1;
  wake_fd_ = -1;
  for (const auto& [pid, pidfd] : pidfds_) close(pidfd.fd);
  pidfds_.clear();  // the charges go back after the closes
  watched_.clear();
}

void PidMonitor::wake_(const char* what) {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    LOG(WARNING) << "PidMonitor: wake on " << what << ": "
                 << common::errno_status(errno, "eventfd write failed");
  }
}

void PidMonitor::watch(int pid) {
  if (pid <= 0) return;
  absl::MutexLock lock(&mutex_);
  if (!watched_.emplace(pid, std::nullopt).second) return;
  bool has_pidfd = false;
  if (pidfd_mode_.load() && epoll_fd_ >= 0) {
    // Without a charge the pid is probed, as one whose pidfd_open failed; a charge that finds no
    // descriptor goes back as it leaves this scope.
    absl::StatusOr<common::DescriptorBudget::Charge> charge = charge_pidfd_(pid);
    const int fd = charge.ok() ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (charge.ok() && fd < 0) {
      VLOG(1) << "PidMonitor: pidfd_open failed for pid=" << pid << ": "
              << common::errno_status(errno, "pidfd_open failed");
    } else if (fd >= 0) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLHUP | EPOLLRDHUP;
      event.data.u64 = pid_data(pid);
      if (epoll_ctl_(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
        LOG(WARNING) << "PidMonitor: epoll add pidfd: "
                     << common::errno_status(errno, "epoll_ctl(ADD) failed");
        // A descriptor outside the epoll set would never report the exit, and recorded it would
        // keep the probe away from this pid too, so its exit would go unnoticed: close it and let
        // the probe of pids without a descriptor cover this pid.
        close(fd);
      } else {
        pidfds_[pid] = Pidfd{fd, *std::move(charge)};
        probing_past_bound_ = false;
        has_pidfd = true;
      }
    }
  }
  // A process descriptor names the process itself; a probed pid is known by its start time too.
  if (!has_pidfd) watched_[pid] = start_time_(pid);
  wake_("watch");
}

common::DescriptorBudget& PidMonitor::descriptors_() const {
  return options_.descriptors != nullptr ? *options_.descriptors
                                         : common::DescriptorBudget::process();
}

std::optional<uint64_t> PidMonitor::start_time_(int pid) const {
  return options_.start_time ? options_.start_time(pid) : process_start_time(pid);
}

absl::StatusOr<common::DescriptorBudget::Charge> PidMonitor::charge_pidfd_(int pid) {
  common::DescriptorBudget& budget = descriptors_();
  const uint64_t for_clients = budget.capacity();
  const uint64_t share = std::max<uint64_t>(for_clients / kPidfdShareDivisor, 1);
  absl::StatusOr<common::DescriptorBudget::Charge> charge =
      pidfds_.size() < share
          ? budget.charge("process descriptor of a watched pid")
          : absl::StatusOr<common::DescriptorBudget::Charge>(absl::ResourceExhaustedError(
                absl::StrCat(pidfds_.size(), " process descriptors held, a quarter of the ",
                             for_clients, " descriptors held for clients")));
  if (!charge.ok()) {
    const std::string line =
        absl::StrCat("PidMonitor: pid=", pid, " is probed with kill(pid, 0) every ",
                     poll_interval_ms_, " ms, without a process descriptor: ",
                     charge.status().message());
    if (!std::exchange(probing_past_bound_, true)) {
      LOG(WARNING) << line;
    } else {
      VLOG(1) << line;
    }
  }
  return charge;
}

void PidMonitor::unwatch(int pid) {
  if (pid <= 0) return;
  absl::MutexLock lock(&mutex_);
  watched_.erase(pid);
  auto it = pidfds_.find(pid);
  if (it != pidfds_.end()) {
    const int fd = it->second.fd;
    // Under the mutex, so that stop cannot close the epoll set (or a new watch reuse the
    // descriptor number) in between.
    if (epoll_fd_ >= 0 && epoll_ctl_(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0 &&
        errno != ENOENT) {
      LOG(WARNING) << "PidMonitor: epoll del pidfd: "
                   << common::errno_status(errno, "epoll_ctl(DEL) failed");
    }
    close(fd);
    pidfds_.erase(it);  // its charge goes back once it is closed
  }
  wake_("unwatch");
}

bool PidMonitor::watching(int pid) const {
  absl::MutexLock lock(&mutex_);
  return watched_.contains(pid);
}

std::vector<int> PidMonitor::probe_dead_() {
  std::vector<std::pair<int, std::optional<uint64_t>>> probed;
  {
    absl::MutexLock lock(&mutex_);
    for (const auto& [pid, recorded_start] : watched_) {
      if (!pidfds_.contains(pid)) probed.emplace_back(pid, recorded_start);
    }
  }
  // Without the mutex: each is a /proc read besides the kill, which watch and unwatch (on the
  // threads serving requests) need not wait for.
  std::erase_if(probed, [&](const std::pair<int, std::optional<uint64_t>>& entry) {
    const auto& [pid, recorded_start] = entry;
    const bool none = no_such_process(pid);
    // The start time is read only while kill finds a process: that one may not be the owner.
    return !probed_owner_gone(none, recorded_start, none ? std::nullopt : start_time_(pid));
  });
  std::vector<int> dead;
  absl::MutexLock lock(&mutex_);
  for (const auto& [pid, recorded_start] : probed) {
    // Unwatched meanwhile, or watched again for another process: not this probe's to report.
    auto it = watched_.find(pid);
    if (it == watched_.end() || pidfds_.contains(pid) || it->second != recorded_start) continue;
    watched_.erase(it);
    dead.push_back(pid);
  }
  return dead;
}

void PidMonitor::epoll_loop_(int epoll_fd, int wake_fd) {
  const int timeout_ms = poll_interval_ms_ >= 2
                             ? static_cast<int>(std::min<int64_t>(poll_interval_ms_, INT32_MAX))
                             : 1;
  epoll_event events[kMaxEvents];
  while (running_.load()) {
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, timeout_ms);
    if (n < 0) continue;
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data > 0xFFFEFFFFFFFFFFFFULL) {
        uint64_t value = 0;
        if (read(wake_fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
          LOG(WARNING) << "PidMonitor: drain eventfd: "
                       << common::errno_status(errno, "eventfd read failed");
        }
        continue;
      }
      if ((data >> 48) != (kPidTag >> 48)) continue;
      const int pid = static_cast<int>(static_cast<uint32_t>(data));
      {
        absl::MutexLock lock(&mutex_);
        auto it = pidfds_.find(pid);
        if (it != pidfds_.end()) {
          // Closing inside the mutex keeps the number from being reused by a concurrent watch
          // before this event is handled.
          close(it->second.fd);
          pidfds_.erase(it);
        }
        watched_.erase(pid);
      }
      if (on_exit_) on_exit_(pid);
    }
    for (int pid : probe_dead_()) {
      if (on_exit_) on_exit_(pid);
    }
  }
}

void PidMonitor::polling_loop_() {
  while (running_.load()) {
    for (int pid : probe_dead_()) {
      if (on_exit_) on_exit_(pid);
    }
    if (poll_interval_ms_ > 0) sleep_ms(poll_interval_ms_);
  }
}

}  // namespace marrowgate::daemon
