#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "marrowgate/operation/v1/operation.pb.h"

// Rules of long-running operations: their ids by kind, terminal states, the error record, the
// reference filling of reads, and the throttle of hashing progress statuses.
namespace marrowgate::rules {

// Canonical upper-case name of a status code number ("OK" for 0); "UNKNOWN" for numbers outside
// 0 to 16.
std::string_view status_code_name(int code);
inline std::string_view status_code_name(absl::StatusCode code) {
  return status_code_name(static_cast<int>(code));
}

// Multihash text of SHA-256("assembly_attempt:" + attempt_id). Errors: Internal when hashing
// fails.
absl::StatusOr<std::string> assembly_attempt_operation_id(std::string_view attempt_id);

// Multihash text of SHA-256("seal_assembly:" + assembly_id). Errors: Internal when hashing fails.
absl::StatusOr<std::string> seal_assembly_operation_id(std::string_view assembly_id);

// "publish-target:" followed by the publication workflow's id.
std::string publish_target_operation_id(std::string_view workflow_id);

// The caller's id when given and non-empty, else "prefetch-serving-binding:" + binding id.
std::string prefetch_serving_binding_operation_id(std::optional<std::string_view> requested,
                                                  std::string_view binding_id);

// The caller's id when given and non-empty, else "prefetch-serving-binding-set".
std::string prefetch_serving_binding_set_operation_id(std::optional<std::string_view> requested);

// The id of one member's operation within a set: the set's caller id, ":" and the member id; none
// when the set had no caller id.
std::optional<std::string> serving_binding_set_member_operation_id(
    std::optional<std::string_view> requested_set_id, std::string_view member_id);

// SUCCESS, FAILED and CANCELLED end a wait; every other value, unknown numbers included, does not.
bool is_terminal_operation_state(int state);

// Whether seals and assembly attempts mark a failure retryable (UNAVAILABLE, DEADLINE_EXCEEDED,
// ABORTED, INTERNAL, UNKNOWN).
bool is_retryable_assembly_failure(absl::StatusCode code);

// Whether target publication marks a failure retryable (UNAVAILABLE, DEADLINE_EXCEEDED).
bool is_retryable_publication_failure(absl::StatusCode code);

// The error record of a failed status: its code name and message. `status` must not be OK.
operation::v1::OperationError make_operation_error(const absl::Status& status, bool retryable);

// Fills every empty text field of `answer` from the caller's copy `known`; non-empty fields stay.
void fill_operation_ref(const operation::v1::OperationRef& known,
                        operation::v1::OperationRef* answer);

// Decides which "hashing <done>/<total>" statuses are written: only a count above every count
// seen before, or one equal to the total; of those, the first, the last (done equals total) and any
// at least 1000 ms after the previous one written. The clock is the caller's. Not thread-safe.
class HashingProgressThrottle {
 public:
  static constexpr int64_t kMinIntervalMs = 1000;

  // True when the status for `done` of `total` at `now_ms` is to be written.
  bool should_write(uint64_t done, uint64_t total, int64_t now_ms);

 private:
  bool seen_any_ = false;
  uint64_t max_seen_ = 0;
  bool written_any_ = false;
  int64_t last_written_ms_ = 0;
};

}  // namespace marrowgate::rules
