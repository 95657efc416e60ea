/*
 * Holds the rules for serving bindings: comparing members, computing when a reservation expires
 * and how many bytes it covers, and building the text ids. It also collects the outcomes of a
 * set's members: record_serving_set_member is called once for each member, then
 * finish_serving_set_result sets the summary flag from the two lists. All state lives in the
 * result message that the caller passes in.
 */
#include "marrowgate/rules/serving_binding.h"

#include <algorithm>
#include <limits>

#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::rules {
namespace {

using operation::v1::PrefetchServingBindingMemberFailure;

constexpr uint64_t kMaxSignedMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::string join3(std::string_view prefix, std::string_view a, std::string_view b) {
  std::string out(prefix);
  out.append(a).append(":").append(b);
  return out;
}

// Only the member reference is copied from the target, not the rest of it. The new entry belongs
// to `result`.
void add_failure(const operation::v1::ServingBindingTarget& member, std::string_view code,
                 std::string_view message, std::string_view phase,
                 operation::v1::PrefetchServingBindingSetResult* result) {
  PrefetchServingBindingMemberFailure* failure = result->add_member_failures();
  *failure->mutable_member() = member.member();
  failure->set_code(std::string(code));
  failure->set_message(std::string(message));
  failure->set_phase(std::string(phase));
}

}  // namespace

bool same_serving_member(const operation::v1::ServingBindingMemberRef& a,
                         const operation::v1::ServingBindingMemberRef& b) {
  return a.member_id() == b.member_id() && a.member_index() == b.member_index() &&
         a.member_count() == b.member_count() && a.group_id() == b.group_id();
}

bool is_full_binding_identity(const publication::v1::BindingValueRef& ref) {
  return !ref.binding_id().empty() && !ref.binding_layout_id().empty() &&
         !ref.binding_value_id().empty() && ref.seal_generation() != 0;
}

uint64_t reservation_expires_at_ms(const operation::v1::PrefetchRetentionPolicy& policy,
                                   uint64_t default_ms, int64_t now_ms) {
  // A policy value of 0 counts as given and does not select the default. Capping here keeps
  // `after` within the signed range for both branches below.
  const uint64_t after =
      std::min(policy.has_expire_if_unacquired_after_ms() ? policy.expire_if_unacquired_after_ms()
                                                          : default_ms,
               kMaxSignedMs);
  // Adding 1 before the negation keeps the smallest int64_t from overflowing. For now_ms = -5,
  // back is 4 + 1 = 5.
  if (now_ms < 0) {
    // Before the epoch: the sum stays below 2^63 - 1, but may itself be negative.
    const uint64_t back = static_cast<uint64_t>(-(now_ms + 1)) + 1;
    // With back = 5, an `after` of 8 gives 3, while an `after` of 3 would land before the epoch
    // and gives 0.
    return after > back ? after - back : 0;
  }
  const uint64_t now = static_cast<uint64_t>(now_ms);
  // The comparison subtracts instead of adding, and cannot go below zero because `now` is at most
  // kMaxSignedMs.
  return after > kMaxSignedMs - now ? kMaxSignedMs : now + after;
}

absl::StatusOr<uint64_t> reservation_bytes(std::span<const TensorExtent> tensors) {
  uint64_t end = 0;
  for (const TensorExtent& tensor : tensors) {
    uint64_t tensor_end;
    if (__builtin_add_overflow(tensor.storage_offset, tensor.logical_length, &tensor_end)) {
      return absl::InvalidArgumentError("target layout tensor offset plus length overflows");
    }
    // Takes the largest end, not a sum, so gaps count and overlaps do not count twice: extents {0,
    // 100} and {4096, 16} give 4112.
    end = std::max(end, tensor_end);
  }
  return end;
}

std::string binding_capability_id(std::string_view binding_id, std::string_view binding_value_id) {
  return join3("capability:", binding_id, binding_value_id);
}

std::string binding_local_serving_ref(std::string_view binding_id,
                                      std::string_view binding_value_id) {
  return join3("binding-local:", binding_id, binding_value_id);
}

std::string binding_scope_digest(std::string_view target_layout_hash,
                                 std::string_view tensor_schema_hash,
                                 std::string_view serving_build_digest) {
  // The parts are joined as they are; no hash is computed here.
  std::string out(target_layout_hash);
  out.append(":").append(tensor_schema_hash).append(":").append(serving_build_digest);
  return out;
}

void record_serving_set_member(const operation::v1::ServingBindingTarget& member,
                               const absl::Status& call_status,
                               const operation::v1::OperationStatus& member_status,
                               operation::v1::PrefetchServingBindingSetResult* result) {
  // The call's status decides first; when it is an error, member_status is not read at all.
  if (!call_status.ok()) {
    add_failure(member, status_code_name(call_status.code()), std::string(call_status.message()),
                "member_materialization", result);
    return;
  }
  // Any state but SUCCESS ends here, including an operation that is still running.
  if (member_status.state() != operation::v1::OPERATION_STATE_SUCCESS) {
    add_failure(member, "FAILED_PRECONDITION", member_status.message(), "member_materialization",
                result);
    return;
  }
  operation::v1::PrefetchServingBindingResult member_result;
  // UnpackTo returns false when the result is empty or holds another message type, so a SUCCESS
  // state alone is not enough.
  if (!member_status.result().UnpackTo(&member_result)) {
    add_failure(member, "INTERNAL", "member result did not contain PrefetchServingBindingResult",
                "member_result_decode", result);
    return;
  }
  *result->add_members() = std::move(member_result);
}

bool finish_serving_set_result(operation::v1::PrefetchServingBindingSetResult* result) {
  const bool failed = result->member_failures_size() > 0;
  // When every member failed, `partial` is false although the function returns true, so callers
  // need both to tell the outcomes apart.
  result->set_partial(failed && result->members_size() > 0);
  return failed;
}

}  // namespace marrowgate::rules
