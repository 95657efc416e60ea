#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/publication/v1/publication.pb.h"

// Rules of serving bindings and their results: member equality, reservation expiry and size, the
// fixed forms of capability ids, serving refs and scope digests, and how a set's result is filled
// from its members' outcomes.
namespace marrowgate::rules {

// True when both denote the same member: equal id, index, count and group text (an absent group
// equals an empty one).
bool same_serving_member(const operation::v1::ServingBindingMemberRef& a,
                         const operation::v1::ServingBindingMemberRef& b);

// True for a complete binding value reference: three non-empty strings and a seal generation.
bool is_full_binding_identity(const publication::v1::BindingValueRef& ref);

// Unix milliseconds at which an unclaimed reservation made at `now_ms` expires: now plus the
// policy's `expire_if_unacquired_after_ms` (or `default_ms` when absent), both counted as at most
// 2^63 - 1, the sum saturating at 2^63 - 1.
uint64_t reservation_expires_at_ms(const operation::v1::PrefetchRetentionPolicy& policy,
                                   uint64_t default_ms, int64_t now_ms);

// One tensor of a target layout: where it starts in its storage and how many bytes it covers.
struct TensorExtent {
  uint64_t storage_offset;
  uint64_t logical_length;
};

// The bytes a reservation covers: the largest offset plus length over the tensors, whatever
// storage each names; 0 for none. Errors: InvalidArgument when an offset plus its length overflows.
absl::StatusOr<uint64_t> reservation_bytes(std::span<const TensorExtent> tensors);

// "capability:<binding_id>:<binding_value_id>".
std::string binding_capability_id(std::string_view binding_id, std::string_view binding_value_id);

// "binding-local:<binding_id>:<binding_value_id>".
std::string binding_local_serving_ref(std::string_view binding_id,
                                      std::string_view binding_value_id);

// "<target_layout_hash>:<tensor_schema_hash>:<serving_build_digest>".
std::string binding_scope_digest(std::string_view target_layout_hash,
                                 std::string_view tensor_schema_hash,
                                 std::string_view serving_build_digest);

// Appends one member's outcome to a set result, in member order. The member succeeded when its call
// returned OK with a SUCCESS status whose result unpacks as a PrefetchServingBindingResult, which
// is appended to `members`; otherwise one failure is appended: "member_result_decode" INTERNAL when
// the result does not unpack, else "member_materialization" with the call's code and message, or
// FAILED_PRECONDITION and the status message when the call returned OK without success.
void record_serving_set_member(const operation::v1::ServingBindingTarget& member,
                               const absl::Status& call_status,
                               const operation::v1::OperationStatus& member_status,
                               operation::v1::PrefetchServingBindingSetResult* result);

// Ends a set result after its last member: `partial` becomes whether any member succeeded when
// some member failed (false when none failed). Returns true when some member failed; the caller
// then retires the bindings of `members`.
bool finish_serving_set_result(operation::v1::PrefetchServingBindingSetResult* result);

}  // namespace marrowgate::rules
