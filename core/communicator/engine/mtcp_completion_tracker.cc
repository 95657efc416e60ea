/*
 * Turns counter updates from several threads into one callback. The counting calls store their
 * change in atomics and then run maybe_complete, which builds the final status and hands it to
 * fire_; fail_fast goes to fire_ directly. Segments must be added before they are reported and
 * before seal, or completion can come too early.
 */
#include "core/communicator/engine/mtcp_completion_tracker.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

MtcpTransferCompletionTracker::MtcpTransferCompletionTracker(Callback on_complete)
    : on_complete_(std::move(on_complete)) {}

void MtcpTransferCompletionTracker::add_pending(int32_t n) {
  if (n > 0) pending_.fetch_add(n);
}

void MtcpTransferCompletionTracker::seal() {
  // Set before the check: whichever of seal and the last report comes second then sees both the
  // flag and the zero count.
  sealed_.store(true);
  maybe_complete();
}

void MtcpTransferCompletionTracker::segment_done(bool ok, absl::string_view failure) {
  // Reason and flag are stored before the decrement, so the thread that finds the count at zero
  // sees them.
  if (!ok && !failure.empty()) {
    absl::MutexLock lock(&failure_mu_);
    if (failure_.empty()) failure_ = std::string(failure);
  }
  if (!ok) failed_.store(true);
  // Decrement without ever going below zero, so that a stray report cannot hide a later segment.
  int32_t before = pending_.load();
  while (before >= 1 && !pending_.compare_exchange_weak(before, before - 1)) {
  }
  if (before < 1) {
    LOG(WARNING) << "MtcpTransferCompletionTracker pending segment underflow";
    pending_.store(0);
  }
  maybe_complete();
}

void MtcpTransferCompletionTracker::maybe_complete() {
  if (!sealed_.load()) return;
  if (pending_.load() != 0) return;
  if (!failed_.load()) {
    fire_(absl::OkStatus());
    return;
  }
  std::string failure;
  {
    absl::MutexLock lock(&failure_mu_);
    failure = failure_;
  }
  fire_(absl::UnavailableError(absl::StrCat("MTCP send completed with segment failures",
                                            failure.empty() ? "" : ": ", failure)));
}

void MtcpTransferCompletionTracker::fail_fast(absl::Status status) {
  if (status.ok()) status = absl::InternalError("MTCP transfer fail_fast requires non-OK status");
  fire_(std::move(status));
}

void MtcpTransferCompletionTracker::fire_(absl::Status status) {
  // Seal and the last report can both get here; the exchange admits one.
  if (fired_.exchange(true)) return;
  if (on_complete_) on_complete_(std::move(status));
}

}  // namespace marrowgate::communicator::engine
