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
// finalizers in order, outside the lock. end_owner() is what the process monitor's exit callback
// does for an owner, end_pid() the same for every owner under a pid; expire_ttl_leases() what a
// deadline pass does. fail_next() makes the next
// create return that status once; on_next_create() runs a step (outside the lock) when the next
// create begins, as another thread's work could. With a process monitor set, a pid is watched
// while it holds a lease or an outside reference, as the session lifecycle manager does (the
// monitor is told in the critical section that changes what the pid holds). Thread-safe.
class FakeUseLeases final : public IUseLeases {
 public:
  using Owner = common::ProcessOwner;
  struct Lease {
    store::loading::ReplicaKey key;
    Owner owner;
    bool has_ttl = false;
    std::vector<Finalizer> finalizers;
  };

  absl::StatusOr<uint64_t> create_use_lease(const store::loading::ReplicaKey& key,
                                            const Owner& owner,
                                            std::vector<Finalizer> finalizers) override {
    return create_(key, owner, false, std::move(finalizers));
  }
  absl::StatusOr<uint64_t> create_ttl_use_lease(const store::loading::ReplicaKey& key,
                                                const Owner& owner, absl::Duration ttl,
                                                std::vector<Finalizer> finalizers) override {
    if (ttl <= absl::ZeroDuration()) return absl::InvalidArgumentError("ttl must be > 0");
    return create_(key, owner, true, std::move(finalizers));
  }
  void release_lease(uint64_t lease_id) override {
    Lease lease;
    {
      absl::MutexLock lock(&mu_);
      auto it = leases_.find(lease_id);
      if (it == leases_.end()) return;
      lease = std::move(it->second);
      leases_.erase(it);
      if (!holds_(lease.owner) && monitor_ != nullptr) monitor_->unwatch(lease.owner);
    }
    for (Finalizer& f : lease.finalizers) {
      absl::Status s = f();
      (void)s;
    }
  }
  using IUseLeases::create_ttl_use_lease;
  using IUseLeases::create_use_lease;
  using IUseLeases::release_pid;
  using IUseLeases::retain_pid;
  void retain_pid(const Owner& owner) override {
    if (owner.pid <= 0) return;
    absl::MutexLock lock(&mu_);
    ++retained_[owner];
    if (monitor_ != nullptr) monitor_->watch(owner);
  }
  void release_pid(const Owner& owner) override {
    if (owner.pid <= 0) return;
    absl::MutexLock lock(&mu_);
    auto it = retained_.find(owner);
    if (it != retained_.end() && --it->second <= 0) retained_.erase(it);
    if (!holds_(owner) && monitor_ != nullptr) monitor_->unwatch(owner);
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
  // Ends every lease of the owner and forgets its outside references.
  void end_owner(const Owner& owner) {
    end_where([&owner](const Owner& held) { return held == owner; });
  }
  // The same for every owner under `pid`.
  void end_pid(int pid) {
    end_where([pid](const Owner& held) { return held.pid == pid; });
  }
  void expire_ttl_leases() {
    for (uint64_t id : ids_where([](const Lease& l) { return l.has_ttl; })) release_lease(id);
  }
  size_t live_leases() const {
    absl::MutexLock lock(&mu_);
    return leases_.size();
  }
  // The leases of every owner under `pid`, or of the owner.
  size_t leases_of(int pid) const {
    return ids_where([pid](const Lease& l) { return l.owner.pid == pid; }).size();
  }
  size_t leases_of(const Owner& owner) const {
    return ids_where([&owner](const Lease& l) { return l.owner == owner; }).size();
  }
  // The outside references of every owner under `pid`.
  int retained(int pid) const {
    absl::MutexLock lock(&mu_);
    int n = 0;
    for (const auto& [owner, count] : retained_) n += owner.pid == pid ? count : 0;
    return n;
  }

 private:
  template <typename Pred>
  void end_where(Pred ends) {
    {
      absl::MutexLock lock(&mu_);
      absl::erase_if(retained_, [&](const auto& entry) { return ends(entry.first); });
    }
    for (uint64_t id : ids_where([&](const Lease& l) { return ends(l.owner); })) {
      release_lease(id);
    }
  }
  absl::StatusOr<uint64_t> create_(const store::loading::ReplicaKey& key, const Owner& owner,
                                   bool has_ttl, std::vector<Finalizer> finalizers) {
    std::function<void()> step;
    {
      absl::MutexLock lock(&mu_);
      step = std::exchange(next_step_, nullptr);
    }
    if (step) step();
    absl::MutexLock lock(&mu_);
    if (!next_error_.ok()) return std::exchange(next_error_, absl::OkStatus());
    const uint64_t id = next_id_++;
    leases_[id] = Lease{key, owner, has_ttl, std::move(finalizers)};
    if (monitor_ != nullptr && owner.pid > 0) monitor_->watch(owner);
    return id;
  }
  // Whether the owner still holds a lease or an outside reference.
  bool holds_(const Owner& owner) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (retained_.contains(owner)) return true;
    for (const auto& [id, lease] : leases_) {
      if (lease.owner == owner) return true;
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
  absl::flat_hash_map<Owner, int> retained_ ABSL_GUARDED_BY(mu_);
  absl::Status next_error_ ABSL_GUARDED_BY(mu_);
  std::function<void()> next_step_ ABSL_GUARDED_BY(mu_);
  PidMonitor* monitor_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace marrowgate::daemon::testing
