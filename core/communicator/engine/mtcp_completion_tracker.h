#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::communicator::engine {

// Counts the staged segments of one MTCP transfer that are in flight and calls the transfer's
// completion callback exactly once: OK when staging has ended (seal) and every segment handed out
// was reported successful, Unavailable "MTCP send completed with segment failures" when any
// segment failed (followed by ": " and the first failure's reason when one was given), or at once
// with the error passed to fail_fast. Completion needs seal, so the count may reach zero between
// windows without finishing the transfer.
//
// Thread-safe: segment_done runs on transport threads, the rest on the staging task's thread; the
// callback runs on whichever thread completes, with no lock held. Only the first failure's reason
// is kept under a mutex; the counters are atomic. Held by shared ownership by the staging task and
// every segment's completion context.
class MtcpTransferCompletionTracker {
 public:
  using Callback = absl::AnyInvocable<void(absl::Status)>;

  explicit MtcpTransferCompletionTracker(Callback on_complete);

  // n <= 0 changes nothing.
  void add_pending(int32_t n);
  void seal();
  // `failure`: why a failed segment failed (kept for the first one that says).
  void segment_done(bool ok, absl::string_view failure = {});
  // A non-OK status ends the transfer at once (an OK one is turned into Internal); reports of
  // segments still in flight only update the counters afterwards.
  void fail_fast(absl::Status status);
  void maybe_complete();

 private:
  void fire_(absl::Status status);

  Callback on_complete_;
  absl::Mutex failure_mu_;
  std::string failure_ ABSL_GUARDED_BY(failure_mu_);
  std::atomic<int32_t> pending_{0};
  std::atomic<bool> sealed_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> fired_{false};
};

}  // namespace marrowgate::communicator::engine
