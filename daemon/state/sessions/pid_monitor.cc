#include "daemon/state/sessions/pid_monitor.h"

// In pidfd mode the thread waits in epoll_wait on the wake eventfd and one process descriptor
// per watched owner (each tagged in the event's data word with a number that names its watch: one
// pid may be watched for two owners at once); after every successful wait it also probes the
// owners that have no descriptor. In polling mode it probes every watched owner, then sleeps one
// interval. The exit callback always runs with the mutex released.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

uint64_t tag_data(uint32_t tag) { return kPidTag | static_cast<uint64_t>(tag); }

bool no_such_process(int pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

void sleep_ms(int64_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace

bool probed_owner_gone(bool no_such_process, const common::ProcessOwner& recorded,
                       const common::ProcessOwner& current) {
  return no_such_process || !common::same_process(recorded, current).value_or(true);
}

PidMonitor::PidMonitor(ExitFn on_exit, int64_t poll_interval_ms, Options options)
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
  for (const auto& [owner, watch] : watched_) {
    if (watch.fd >= 0) close(watch.fd);
  }
  tagged_.clear();
  ended_tags_.clear();
  watched_.clear();  // the charges go back after the closes
}

void PidMonitor::wake_(const char* what) {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    LOG(WARNING) << "PidMonitor: wake on " << what << ": "
                 << common::errno_status(errno, "eventfd write failed");
  }
}

void PidMonitor::watch(const common::ProcessOwner& owner) {
  if (owner.pid <= 0) return;
  absl::MutexLock lock(&mutex_);
  if (!watched_.emplace(owner, Watch{}).second) return;
  if (pidfd_mode_.load() && epoll_fd_ >= 0) open_pidfd_(owner);
  wake_("watch");
}

void PidMonitor::open_pidfd_(const common::ProcessOwner& owner) {
  // Without a charge the owner is probed, as one whose pidfd_open failed; a charge that finds no
  // descriptor goes back as it leaves this scope.
  absl::StatusOr<common::DescriptorBudget::Charge> charge = charge_pidfd_(owner.pid);
  if (!charge.ok()) return;
  const int fd = options_.pidfd_open ? options_.pidfd_open(owner.pid)
                                     : static_cast<int>(syscall(SYS_pidfd_open, owner.pid, 0));
  if (fd < 0) {
    VLOG(1) << "PidMonitor: pidfd_open failed for pid=" << owner.pid << ": "
            << common::errno_status(errno, "pidfd_open failed");
    return;
  }
  // The descriptor names whatever process has the pid now. Its pidfs inode says whether that is
  // the owner; without one to compare, the start time read after the open does (a process that
  // took the pid before the open started later, or within the same clock tick, which only the
  // inode tells). One that is not the owner's leaves the owner to the probe, which finds it gone.
  common::ProcessOwner opened{owner.pid, std::nullopt, common::pidfd_inode(fd)};
  if (owner.start_time.has_value() &&
      (!owner.pidfs_inode.has_value() || !opened.pidfs_inode.has_value())) {
    opened.start_time = start_time_(owner.pid);
  }
  if (!common::same_process(owner, opened).value_or(true)) {
    close(fd);
    return;
  }
  uint32_t tag = next_tag_++;
  while (tag == 0 || tagged_.contains(tag) || ended_tags_.contains(tag)) tag = next_tag_++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLHUP | EPOLLRDHUP;
  event.data.u64 = tag_data(tag);
  if (epoll_ctl_(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
    LOG(WARNING) << "PidMonitor: epoll add pidfd: "
                 << common::errno_status(errno, "epoll_ctl(ADD) failed");
    // A descriptor outside the epoll set would never report the exit, and recorded it would keep
    // the probe away from this owner too, so its exit would go unnoticed: close it and let the
    // probe of owners without a descriptor cover it.
    close(fd);
    return;
  }
  Watch& watch = watched_[owner];
  watch.fd = fd;
  watch.tag = tag;
  watch.charge = *std::move(charge);
  tagged_.emplace(tag, owner);
  probing_past_bound_ = false;
}

void PidMonitor::close_pidfd_(const common::ProcessOwner& owner) {
  auto it = watched_.find(owner);
  if (it == watched_.end() || it->second.fd < 0) return;
  // Under the mutex, so that stop cannot close the epoll set (or a new watch reuse the
  // descriptor number) in between.
  if (epoll_fd_ >= 0 && epoll_ctl_(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr) != 0 &&
      errno != ENOENT) {
    LOG(WARNING) << "PidMonitor: epoll del pidfd: "
                 << common::errno_status(errno, "epoll_ctl(DEL) failed");
  }
  close(it->second.fd);
  tagged_.erase(it->second.tag);
  it->second.fd = -1;
  it->second.charge = common::DescriptorBudget::Charge();  // back once it is closed
}

common::DescriptorBudget& PidMonitor::descriptors_() const {
  return options_.descriptors != nullptr ? *options_.descriptors
                                         : common::DescriptorBudget::process();
}

std::optional<uint64_t> PidMonitor::start_time_(int pid) const {
  return options_.start_time ? options_.start_time(pid) : common::process_start_time(pid);
}

common::ProcessOwner PidMonitor::owner_of_(int pid) const {
  if (!options_.start_time && !options_.pidfs_inode) return common::current_owner(pid);
  return {pid, start_time_(pid),
          options_.pidfs_inode ? options_.pidfs_inode(pid) : common::pidfs_inode(pid)};
}

absl::StatusOr<common::DescriptorBudget::Charge> PidMonitor::charge_pidfd_(int pid) {
  common::DescriptorBudget& budget = descriptors_();
  const uint64_t for_clients = budget.capacity();
  const uint64_t share = std::max<uint64_t>(for_clients / kPidfdShareDivisor, 1);
  absl::StatusOr<common::DescriptorBudget::Charge> charge =
      tagged_.size() < share
          ? budget.charge("process descriptor of a watched pid")
          : absl::StatusOr<common::DescriptorBudget::Charge>(absl::ResourceExhaustedError(
                absl::StrCat(tagged_.size(), " process descriptors held, a quarter of the ",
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

void PidMonitor::unwatch(const common::ProcessOwner& owner) {
  if (owner.pid <= 0) return;
  absl::MutexLock lock(&mutex_);
  if (auto it = watched_.find(owner); it != watched_.end() && it->second.fd >= 0) {
    ended_tags_.insert_or_assign(it->second.tag, owner);
  }
  close_pidfd_(owner);
  watched_.erase(owner);
  wake_("unwatch");
}

bool PidMonitor::watching(const common::ProcessOwner& owner) const {
  absl::MutexLock lock(&mutex_);
  return watched_.contains(owner);
}

bool PidMonitor::watching(int pid) const {
  absl::MutexLock lock(&mutex_);
  for (const auto& [owner, watch] : watched_) {
    if (owner.pid == pid) return true;
  }
  return false;
}

std::vector<common::ProcessOwner> PidMonitor::probe_dead_() {
  std::vector<common::ProcessOwner> probed;
  {
    absl::MutexLock lock(&mutex_);
    for (const auto& [owner, watch] : watched_) {
      if (watch.fd < 0) probed.push_back(owner);
    }
  }
  // Without the mutex: each is a /proc read besides the kill, which watch and unwatch (on the
  // threads serving requests) need not wait for. Owners under one pid share its reading.
  struct Reading {
    bool none = false;
    common::ProcessOwner now;
  };
  absl::flat_hash_map<int, Reading> readings;
  std::erase_if(probed, [&](const common::ProcessOwner& owner) {
    auto [it, fresh] = readings.try_emplace(owner.pid);
    if (fresh) {
      it->second.none = no_such_process(owner.pid);
      // Read only while kill finds a process: that one may not be the owner.
      if (!it->second.none) it->second.now = owner_of_(owner.pid);
    }
    return !probed_owner_gone(it->second.none, owner, it->second.now);
  });
  std::vector<common::ProcessOwner> dead;
  absl::MutexLock lock(&mutex_);
  for (const common::ProcessOwner& owner : probed) {
    // Unwatched meanwhile, or watched again with a descriptor: not this probe's to report.
    auto it = watched_.find(owner);
    if (it == watched_.end() || it->second.fd >= 0) continue;
    watched_.erase(it);
    dead.push_back(owner);
  }
  return dead;
}

void PidMonitor::report_(const std::vector<common::ProcessOwner>& dead) const {
  if (!on_exit_) return;
  for (const common::ProcessOwner& owner : dead) on_exit_(owner);
}

void PidMonitor::epoll_loop_(int epoll_fd, int wake_fd) {
  const int timeout_ms = poll_interval_ms_ >= 2
                             ? static_cast<int>(std::min<int64_t>(poll_interval_ms_, INT32_MAX))
                             : 1;
  epoll_event events[kMaxEvents];
  while (running_.load()) {
    {
      // A descriptor taken out of the set before this wait begins is in none of its events.
      absl::MutexLock lock(&mutex_);
      ended_tags_.clear();
    }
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
      const uint32_t tag = static_cast<uint32_t>(data);
      std::optional<common::ProcessOwner> exited;
      {
        absl::MutexLock lock(&mutex_);
        if (auto it = tagged_.find(tag); it != tagged_.end()) {
          exited = it->second;
        } else if (auto ended = ended_tags_.find(tag); ended != ended_tags_.end()) {
          // Unwatched after this wait began: its process has exited all the same, and the report
          // ends what the owner holds by now. A watch the owner got again goes with it (its new
          // descriptor would report the same exit a second time).
          exited = ended->second;
          ended_tags_.erase(ended);
        }
        if (exited.has_value()) {
          // Closing inside the mutex keeps the number from being reused by a concurrent watch
          // before this event is handled.
          close_pidfd_(*exited);
          watched_.erase(*exited);
        }
      }
      if (exited.has_value()) report_({*exited});
    }
    report_(probe_dead_());
  }
}

void PidMonitor::polling_loop_() {
  while (running_.load()) {
    report_(probe_dead_());
    if (poll_interval_ms_ > 0) sleep_ms(poll_interval_ms_);
  }
}

}  // namespace marrowgate::daemon
