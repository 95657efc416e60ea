/*
 * Makes and recognises the error that ends replica loads at shutdown, with one text shared by both
 * sides.
 */
#include "core/store/replica/load_cancellation.h"

#include "absl/strings/match.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

constexpr char kLoadCancelled[] = "daemon is shutting down: load cancelled";

}  // namespace

absl::Status load_cancelled() { return absl::UnavailableError(kLoadCancelled); }

bool is_load_cancelled(const absl::Status& status) {
  // The code alone would match other Unavailable errors; the substring match still holds after
  // context is added around the text.
  return absl::IsUnavailable(status) && absl::StrContains(status.message(), kLoadCancelled);
}

absl::Status LoadCancellation::check() {
  if (!cancelled()) return absl::OkStatus();
  // exchange returns the old value, so one of several racing loads logs.
  if (!reported_.exchange(true, std::memory_order_acq_rel)) {
    LOG(INFO) << "Running replica loads cancelled: the daemon shuts down";
  }
  return load_cancelled();
}

}  // namespace marrowgate::store::replica
