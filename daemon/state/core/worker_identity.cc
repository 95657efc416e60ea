/*
 * Stores the ids under the mutex and sets the registered flag last, so a thread that sees
 * registered() return true finds ids already written and the sink call finished.
 */
#include "daemon/state/core/worker_identity.h"

#include <utility>

namespace marrowgate::daemon {

void WorkerIdentity::record_registration(std::string worker_id, std::string node_id) {
  std::string label;
  {
    absl::MutexLock lock(&mu_);
    worker_id_ = std::move(worker_id);
    node_id_ = std::move(node_id);
    // Copied under the lock because the sink runs after its release, which lets a sink call the
    // getters without deadlock.
    label = node_id_;
  }
  if (node_label_sink_) node_label_sink_(label);
  registered_.store(true);
}

void WorkerIdentity::set_kernel_identity(std::string kernel_identity) {
  absl::MutexLock lock(&mu_);
  kernel_identity_ = std::move(kernel_identity);
}

std::string WorkerIdentity::worker_id() const {
  absl::MutexLock lock(&mu_);
  return worker_id_;
}

std::string WorkerIdentity::node_id() const {
  absl::MutexLock lock(&mu_);
  return node_id_;
}

std::string WorkerIdentity::kernel_identity() const {
  absl::MutexLock lock(&mu_);
  return kernel_identity_;
}

}  // namespace marrowgate::daemon
