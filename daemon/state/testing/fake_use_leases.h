#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "daemon/state/handles/use_leases.h"
#include "daemon/state/sessions/pid_monitor.h"

namespace marrowgate::daemon::testing {

// An in-memory lease book with the manager's ending rules: a lease ends once and then runs its
// finalizers in order, outside the lock. end_pid() is what the process monitor's exit callback
// does for a pid; expire_ttl_leases() what a deadline pass does. fail_next() makes the next
// create return that status once; on_next_create() runs a step (outside the lock) when the next
// create begins, as another thread's work could. With a process monitor set, a pid is watched
// while it holds a lease or an outside reference, as the session lifecycle manager does (the
// monitor is told in the critical section that changes what the pid holds). Thread-safe.
class FakeUseLeases final : public IUseLeases {
 public:
  struct Lease {
    store::loading::ReplicaKey key;
    int pid = 0;
    bool has_ttl = false;
    std::vector<Finalizer> finalizers;
  };

  absl::StatusOr<uint64_t> create_use_lease(const store::loading::ReplicaKey& key, int pid,
                                            std::vector<Finalizer> finalizers) override {
    return create_(key, pid, false, std::move(finalizers));
  }
  absl::StatusOr<uint64_t> create_ttl_use_lease(const store::loading::ReplicaKey& key, int pid,
                                                absl::Duration ttl,
                                                std::vector<Finalizer> finalizers) override {
    if (ttl <= absl::ZeroDuration()) return absl::InvalidArgumentError("ttl must be > 0");
    return create_(key, pid, true, std::move(finalizers));
  }
  void release_lease(uint64_t lease_id) override {
    Lease lease;
    {
      absl::MutexLock lock(&mu_);
      auto it = leases_.find(lease_id);
      if (it == leases_.end()) return;
      lease = std::move(it->second);
      leases_.erase(it);
      if (!holds_(lease.pid) && monitor_ != nullptr) monitor_->unwatch(lease.pid);
    }
    for (Finalizer& f : lease.finalizers) {
      absl::Status s = f();
      (void)s;
    }
  }
  void retain_pid(int pid) override {
    if (pid <= 0) return;
    absl::MutexLock lock(&mu_);
    ++retained_[pid];
    if (monitor_ != nullptr) monitor_->watch(pid);
  }
  void release_pid(int pid) override {
    if (pid <= 0) return;
    absl::MutexLock lock(&mu_);
    auto it = retained_.find(pid);
    if (it != retained_.end() && --it->second <= 0) retained_.erase(it);
    if (!holds_(pid) && monitor_ != nullptr) monitor_->unwatch(pid);
  }

  void set_pid_monitor(PidMonitor* monitor) {
    absl::MutexLock lock(&mu_);
    monitor_ = monitor;
  }

  void fail_next(absl::Status status) {
    absl::MutexLock lock(&mu_);
    next_error_ = std::move(status);
  }
  void on_next_create(std::function<void()> step) {
    absl::MutexLock lock(&mu_);
    next_step_ = std::move(step);
  }
  // Ends every lease of `pid` and forgets its outside references.
  void end_pid(int pid) {
    {
      absl::MutexLock lock(&mu_);
      retained_.erase(pid);
    }
    for (uint64_t id : ids_where([pid](const Lease& l) { return l.pid == pid; })) {
      release_lease(id);
    }
  }
  void expire_ttl_leases() {
    for (uint64_t id : ids_where([](const Lease& l) { return l.has_ttl; })) release_lease(id);
  }
  size_t live_leases() const {
    absl::MutexLock lock(&mu_);
    return leases_.size();
  }
  size_t leases_of(int pid) const {
    return ids_where([pid](const Lease& l) { return l.pid == pid; }).size();
  }
  int retained(int pid) const {
    absl::MutexLock lock(&mu_);
    auto it = retained_.find(pid);
    return it == retained_.end() ? 0 : it->second;
  }

 private:
  absl::StatusOr<uint64_t> create_(const store::loading::ReplicaKey& key, int pid, bool has_ttl,
                                   std::vector<Finalizer> finalizers) {
    std::function<void()> step;
    {
      absl::MutexLock lock(&mu_);
      step = std::exchange(next_step_, nullptr);
    }
    if (step) step();
    absl::MutexLock lock(&mu_);
    if (!next_error_.ok()) return std::exchange(next_error_, absl::OkStatus());
    const uint64_t id = next_id_++;
    leases_[id] = Lease{key, pid, has_ttl, std::move(finalizers)};
    if (monitor_ != nullptr && pid > 0) monitor_->watch(pid);
    return id;
  }
  // Whether `pid` still holds a lease or an outside reference.
  bool holds_(int pid) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (retained_.contains(pid)) return true;
    for (const auto& [id, lease] : leases_) {
      if (lease.pid == pid) return true;
    }
    return false;
  }
  template <typename Pred>
  std::vector<uint64_t> ids_where(Pred pred) const {
    absl::MutexLock lock(&mu_);
    std::vector<uint64_t> ids;
    for (const auto& [id, lease] : leases_) {
      if (pred(lease)) ids.push_back(id);
    }
    return ids;
  }

  mutable absl::Mutex mu_;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  absl::flat_hash_map<uint64_t, Lease> leases_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<int, int> retained_ ABSL_GUARDED_BY(mu_);
  absl::Status next_error_ ABSL_GUARDED_BY(mu_);
  std::function<void()> next_step_ ABSL_GUARDED_BY(mu_);
  PidMonitor* monitor_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace marrowgate::daemon::testing
