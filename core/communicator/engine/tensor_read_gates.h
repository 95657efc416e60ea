#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace marrowgate::communicator::engine {

class TensorReadGates;

// One source read in flight on a registered tensor. Destroying the last shared reference
// releases it. Must not outlive the gate table it came from.
class TensorReadLease {
 public:
  TensorReadLease(TensorReadGates* gates, std::string key) : gates_(gates), key_(std::move(key)) {}
  ~TensorReadLease();
  TensorReadLease(const TensorReadLease&) = delete;
  TensorReadLease& operator=(const TensorReadLease&) = delete;

  const std::string& key() const { return key_; }

 private:
  TensorReadGates* const gates_;
  const std::string key_;
};

// Per tensor key: the source reads in flight and whether the key is retiring (being
// unregistered: no new lease is granted). An entry lives while leases are live or the key
// retires. Thread-safe: one mutex guards the table and every entry; drains wait on a condition
// of that mutex, holding nothing while they sleep.
class TensorReadGates {
 public:
  TensorReadGates() = default;
  TensorReadGates(const TensorReadGates&) = delete;
  TensorReadGates& operator=(const TensorReadGates&) = delete;

  // InvalidArgument "tensor key is empty"; Unavailable "tensor <key> is retiring".
  absl::StatusOr<std::shared_ptr<TensorReadLease>> acquire(const std::string& key);
  // Marks the key retiring and waits (bounded) until no lease of it is live. DeadlineExceeded
  // "tensor <key> still has <n> in-flight source reads after <ms> ms", the key left retiring.
  absl::Status drain(const std::string& key, absl::Duration timeout);
  // Ends a retirement: clears the flag and drops the entry when no lease is live.
  void end_retirement(const std::string& key);

  // For tests: live leases of the key, and whether the key has an entry / is retiring.
  int32_t inflight(const std::string& key) const;
  bool has_entry(const std::string& key) const;
  bool retiring(const std::string& key) const;

 private:
  friend class TensorReadLease;
  struct Gate {
    int32_t inflight = 0;
    bool retiring = false;
    int32_t drainers = 0;  // drains waiting on `drained`: the entry stays while they wait
    absl::CondVar drained;
  };
  void release_(const std::string& key);

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::unique_ptr<Gate>> gates_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::engine
