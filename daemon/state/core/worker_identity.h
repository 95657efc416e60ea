#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::daemon {

// This daemon's cluster identity once it is known: the worker id and node id the global store
// hands out at worker registration, and the kernel identity the daemon kernel sets from its
// options (callers fall back to the configured daemon id while it is empty). Thread-safe: the
// texts are read and written under one mutex and handed out as copies.
class WorkerIdentity {
 public:
  // Receives the node id of every recorded registration (the persistence manager's placement
  // label); may be empty.
  using NodeLabelSink = std::function<void(const std::string& node_id)>;

  explicit WorkerIdentity(NodeLabelSink node_label_sink = {})
      : node_label_sink_(std::move(node_label_sink)) {}

  // Replaces both ids, then (outside the mutex) hands the node id to the sink, also when it is
  // empty, and marks the identity registered.
  void record_registration(std::string worker_id, std::string node_id);
  void set_kernel_identity(std::string kernel_identity);

  std::string worker_id() const;
  std::string node_id() const;
  std::string kernel_identity() const;
  bool registered() const { return registered_.load(); }

 private:
  const NodeLabelSink node_label_sink_;
  std::atomic<bool> registered_{false};
  mutable absl::Mutex mu_;
  std::string worker_id_ ABSL_GUARDED_BY(mu_);
  std::string node_id_ ABSL_GUARDED_BY(mu_);
  std::string kernel_identity_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
