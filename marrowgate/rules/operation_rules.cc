/*
 * Builds operation ids, classifies states and failures, turns a status into an error record, fills
 * reference fields and throttles progress writes. The functions are free of shared state, so they
 * can be called in any order. Two id builders hash their text and can therefore return an error,
 * while the others join strings or pass on the caller's own id. HashingProgressThrottle is the
 * exception: it carries the highest count seen and the time of the last write from call to call,
 * so one instance should follow one series of counts.
 */
#include "marrowgate/rules/operation_rules.h"

#include <array>
#include <vector>

#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"

namespace marrowgate::rules {
namespace {

// The kind goes in front of the id, so equal ids of two kinds hash different texts: "x" becomes
// "assembly_attempt:x" or "seal_assembly:x". Changing the prefix or the separator changes the
// resulting ids.
absl::StatusOr<std::string> multihash_of_text(std::string_view kind, std::string_view id) {
  std::string text(kind);
  text.append(":").append(id);
  MG_ASSIGN_OR_RETURN(const std::vector<uint8_t> digest,
                      common::compute_sha256(text.data(), text.size()));
  std::string out = common::encode_multihash(digest);
  // An empty encoding is treated as a failure, so a caller that gets a value gets a non-empty id.
  if (out.empty()) return absl::InternalError("failed to encode operation id multihash");
  return out;
}

// A field that is empty in both places stays empty.
void fill_if_empty(const std::string& known, std::string* field) {
  if (field->empty()) *field = known;
}

}  // namespace

std::string_view status_code_name(int code) {
  // The position in the table is the code number, so the order is part of the logic: index 5 must
  // stay "NOT_FOUND". An entry inserted in the middle would shift the names after it.
  static constexpr std::array<std::string_view, 17> kNames = {"OK",
                                                              "CANCELLED",
                                                              "UNKNOWN",
                                                              "INVALID_ARGUMENT",
                                                              "DEADLINE_EXCEEDED",
                                                              "NOT_FOUND",
                                                              "ALREADY_EXISTS",
                                                              "PERMISSION_DENIED",
                                                              "RESOURCE_EXHAUSTED",
                                                              "FAILED_PRECONDITION",
                                                              "ABORTED",
                                                              "OUT_OF_RANGE",
                                                              "UNIMPLEMENTED",
                                                              "INTERNAL",
                                                              "UNAVAILABLE",
                                                              "DATA_LOSS",
                                                              "UNAUTHENTICATED"};
  // Both bounds are tested before the table is indexed. With 17 entries, 16 is the last valid
  // index, and 17 or -1 gives the same name as code 2.
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "UNKNOWN";
  return kNames[code];
}

absl::StatusOr<std::string> assembly_attempt_operation_id(std::string_view attempt_id) {
  return multihash_of_text("assembly_attempt", attempt_id);
}

absl::StatusOr<std::string> seal_assembly_operation_id(std::string_view assembly_id) {
  return multihash_of_text("seal_assembly", assembly_id);
}

std::string publish_target_operation_id(std::string_view workflow_id) {
  return "publish-target:" + std::string(workflow_id);
}

std::string prefetch_serving_binding_operation_id(std::optional<std::string_view> requested,
                                                  std::string_view binding_id) {
  // An id that is present but empty counts as absent, so an empty request still yields a usable
  // id.
  if (requested.has_value() && !requested->empty()) return std::string(*requested);
  return "prefetch-serving-binding:" + std::string(binding_id);
}

std::string prefetch_serving_binding_set_operation_id(std::optional<std::string_view> requested) {
  if (requested.has_value() && !requested->empty()) return std::string(*requested);
  return "prefetch-serving-binding-set";
}

std::optional<std::string> serving_binding_set_member_operation_id(
    std::optional<std::string_view> requested_set_id, std::string_view member_id) {
  // The result is none rather than a default, unlike the set's own id: a member id is built only
  // on an id the caller chose. For example, "op-7" and "m0" give "op-7:m0".
  if (!requested_set_id.has_value() || requested_set_id->empty()) return std::nullopt;
  return std::string(*requested_set_id) + ":" + std::string(member_id);
}

// Takes a plain int, so a number without a named enum value can be passed and is simply not
// terminal.
bool is_terminal_operation_state(int state) {
  return state == operation::v1::OPERATION_STATE_SUCCESS ||
         state == operation::v1::OPERATION_STATE_FAILED ||
         state == operation::v1::OPERATION_STATE_CANCELLED;
}

bool is_retryable_assembly_failure(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kUnavailable:
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kAborted:
    case absl::StatusCode::kInternal:
    case absl::StatusCode::kUnknown:
      return true;
    // Codes not listed above, including OK, count as not retryable, so a code has to be added here
    // deliberately.
    default:
      return false;
  }
}

// Narrower than the assembly rule: ABORTED, INTERNAL and UNKNOWN are retryable there but not here.
bool is_retryable_publication_failure(absl::StatusCode code) {
  return code == absl::StatusCode::kUnavailable || code == absl::StatusCode::kDeadlineExceeded;
}

// The retry flag is taken from the caller and not derived from the code, because the two retry
// rules above disagree on some codes.
operation::v1::OperationError make_operation_error(const absl::Status& status, bool retryable) {
  operation::v1::OperationError error;
  error.set_status_code(std::string(status_code_name(status.code())));
  error.set_message(std::string(status.message()));
  error.set_retryable(retryable);
  return error;
}

// Fields are handled one by one, so a new text field in the message is filled only once it gets
// its own line here. Values already in the answer win over the caller's copy.
void fill_operation_ref(const operation::v1::OperationRef& known,
                        operation::v1::OperationRef* answer) {
  fill_if_empty(known.operation_id(), answer->mutable_operation_id());
  fill_if_empty(known.kind(), answer->mutable_kind());
  fill_if_empty(known.target_artifact_id(), answer->mutable_target_artifact_id());
  fill_if_empty(known.authority_scope_kind(), answer->mutable_authority_scope_kind());
  fill_if_empty(known.authority_scope_id(), answer->mutable_authority_scope_id());
  fill_if_empty(known.attachment_kind(), answer->mutable_attachment_kind());
  fill_if_empty(known.recovery_class(), answer->mutable_recovery_class());
  fill_if_empty(known.fencing_digest(), answer->mutable_fencing_digest());
}

bool HashingProgressThrottle::should_write(uint64_t done, uint64_t total, int64_t now_ms) {
  // Must be computed before the two members below are updated; afterwards a new highest count
  // would compare equal to itself and look like no advance.
  const bool advances = !seen_any_ || done > max_seen_ || done == total;
  // The maximum also rises for counts that are then held back by the interval, so repeating such a
  // count later is not an advance.
  if (!seen_any_ || done > max_seen_) max_seen_ = done;
  seen_any_ = true;
  if (!advances) return false;
  // Compared without subtracting, so a clock far from the last write cannot overflow.
  const bool interval_passed =
      now_ms >= last_written_ms_ &&
      static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(last_written_ms_) >=
          static_cast<uint64_t>(kMinIntervalMs);
  // The interval binds only counts between the first write and the total. After a write at 10000
  // ms, a call at 10500 is refused and one at 11000 passes. A count equal to the total gets
  // through each time, also when both are 0.
  if (written_any_ && done != total && !interval_passed) return false;
  written_any_ = true;
  // Only a written status restarts the interval; refused calls leave it alone, so frequent calls
  // cannot postpone the next write.
  last_written_ms_ = now_ms;
  return true;
}

}  // namespace marrowgate::rules
