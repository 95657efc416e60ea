#pragma once

#include <deque>
#include <utility>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/gpu/async_copy_manager.h"

namespace marrowgate::store::loader {

// The asynchronous copies a sink has submitted and not yet seen complete, in submission order,
// and the first failure among those it has seen complete. A sink whose close reports on its
// copies waits for them here: coverage is recorded when a copy is submitted, so a copy that fails
// later must still fail the close. Not thread-safe (one writer at a time, like the sinks).
class SubmittedCopies {
 public:
  // Drops the leading copies that have completed (keeping the first failure), then tracks
  // `handle`.
  void add(common::CopyHandle handle) {
    reap_();
    pending_.push_back(std::move(handle));
  }

  // Waits for every tracked copy; the first failure in submission order of every copy seen, or
  // OK. Nothing is tracked afterwards.
  absl::Status wait_all() {
    for (const common::CopyHandle& handle : pending_) note_(handle.wait());
    pending_.clear();
    return failure_;
  }

 private:
  void reap_() {
    while (!pending_.empty()) {
      absl::Status s = pending_.front().wait(absl::ZeroDuration());
      if (s.code() == absl::StatusCode::kDeadlineExceeded && s.message() == "copy wait timeout") {
        return;  // still running
      }
      note_(std::move(s));
      pending_.pop_front();
    }
  }
  void note_(absl::Status s) {
    if (!s.ok() && failure_.ok()) failure_ = std::move(s);
  }

  std::deque<common::CopyHandle> pending_;
  absl::Status failure_;
};

}  // namespace marrowgate::store::loader
