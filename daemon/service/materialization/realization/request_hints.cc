/*
 * Carries decisions already made for a request into the store engine's hints and the reply's
 * diagnostics, and converts views between wire and op form. The two apply functions write separate
 * hint fields, so they can run in either order. The transpose scan at the end also serves
 * resolve_client_transform, and view ids are computed from parsed ops, so they share the parser's
 * checks and ordering.
 */
#include "daemon/service/materialization/realization/request_hints.h"

#include "core/common/status_macros.h"
#include "core/store/runtime/metadata/view_id.h"

namespace marrowgate::daemon::controller_realization {

namespace view = store::materialization::view;

// Merges instead of overwriting: a plan without an id or membership must not erase what the
// request itself brought.
void apply_group_transport_to_hints(const GroupRealizationPlan& plan,
                                    store::loading::MaterializeHints* hints) {
  if (hints == nullptr) return;
  if (!plan.transport_request_id.empty()) hints->transport_request_id = plan.transport_request_id;
  if (plan.membership.has_value()) hints->group_membership = plan.membership;
}

// Overwrites every field it handles, unlike the group merge above, so values left from an earlier
// policy cannot survive.
void apply_source_policy_to_hints(const ResolvedSourcePolicy& policy,
                                  store::loading::MaterializeHints* hints) {
  if (hints == nullptr) return;
  hints->source_preference =
      store_source_preference(static_cast<daemon::v2::SourcePreference>(policy.preference));
  hints->allow_p2p = policy.allow_p2p;
  hints->allow_disk = policy.allow_disk;
  hints->collective_load_group = policy.collective_load_group;
  // The hint holds 8 bits, so locality values have to stay below 256 to pass through unchanged.
  hints->source_locality = static_cast<uint8_t>(policy.source_locality);
  hints->source_sharing_domain = policy.source_sharing_domain;
}

daemon::v2::ExecutionDiagnostics make_execution_diagnostics(
    const store::materialization::MaterializationExecutionSummary* summary,
    int32_t collective_policy, const ExecutionTopology& topology, const IdentityHashSummary& hash) {
  daemon::v2::ExecutionDiagnostics out;
  // The group is part of the condition: REQUIRE_COLLECTIVE without a group gives false here, and
  // then no failure class is reported below even though no collective ran.
  const bool requested = (collective_policy == daemon::v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE ||
                          collective_policy == daemon::v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST) &&
                         topology.collective_load_group.has_value();
  out.set_collective_requested(requested);
  out.set_collective_acknowledged(requested);
  out.set_collective_policy(static_cast<daemon::v2::CollectivePolicy>(collective_policy));
  out.set_hash_rounds(hash.hash_rounds);
  out.set_hash_location(static_cast<daemon::v2::HashLocation>(hash.hash_location));
  out.set_hash_backend(static_cast<daemon::v2::HashBackend>(hash.hash_backend));
  out.set_hash_bytes(hash.hash_bytes);
  out.set_hash_wall_time_ms(hash.hash_wall_time_ms);
  out.set_hash_identity_forming(hash.hash_identity_forming);
  out.set_identity_mint_strategy(
      static_cast<daemon::v2::IdentityMintStrategy>(hash.identity_mint_strategy));
  // Policy and hash figures are set before this return, so they reach the reply without a summary
  // too; the execution figures then keep their message defaults.
  if (summary == nullptr) return out;
  out.set_collective_used(summary->collective_used);
  out.set_dominant_executor(summary->dominant_executor);
  out.set_direct_write_supported(summary->direct_write_supported);
  out.set_fallback_bytes(summary->fallback_bytes);
  out.set_residual_bytes(summary->residual_bytes);
  out.set_actual_collective_committed_bytes(summary->actual_collective_committed_bytes);
  out.set_actual_local_typed_bytes(summary->actual_local_typed_bytes);
  out.set_actual_generic_backend_bytes(summary->actual_generic_backend_bytes);
  out.set_collective_unique_source_bytes(summary->collective_unique_source_bytes);
  out.set_collective_peer_transfer_bytes(summary->collective_peer_transfer_bytes);
  out.set_collective_peak_temporary_bytes(summary->collective_peak_temporary_bytes);
  out.set_collective_batch_count(summary->collective_batch_count);
  out.set_collective_dedup_saving_bytes(summary->collective_dedup_saving_bytes);
  out.set_collective_skip_reason(summary->collective_skip_reason);
  // Set only for a collective that was asked for. COLLECTIVE_FIRST with a group and
  // collective_used false gives NOT_ELIGIBLE; the summary's skip reason, copied above, carries the
  // detail.
  if (requested && !summary->collective_used) {
    out.set_collective_failure_class(daemon::v2::COLLECTIVE_FAILURE_CLASS_NOT_ELIGIBLE);
  }
  return out;
}

bool resolve_client_transform(int32_t placement, const std::optional<view::ViewOpsByTensor>* ops) {
  if (placement == daemon::v2::TRANSFORM_PLACEMENT_SERVER) return false;
  if (placement == daemon::v2::TRANSFORM_PLACEMENT_CLIENT) return true;
  // The order matters: the pointer is tested before the optional, and both before the double
  // dereference. A lone narrow gives false, a narrow followed by a transpose true.
  return ops != nullptr && ops->has_value() && view_ops_have_transpose(**ops);
}

}  // namespace marrowgate::daemon::controller_realization

namespace marrowgate::daemon {

namespace view = store::materialization::view;

common::v1::ViewSpec view_ops_to_view_spec(const view::ViewOpsByTensor& ops) {
  common::v1::ViewSpec spec;
  for (const auto& [name, list] : ops) {
    // operator[] creates the entry even if the op list is empty, so a tensor without ops is still
    // named in the spec.
    common::v1::TensorViewOps& tensor_ops = (*spec.mutable_tensors())[name];
    // List order is kept because ops build on each other: a narrow on dim 0 after a transpose cuts
    // a different axis than before it.
    for (const view::ViewOp& op : list) {
      common::v1::Op* out = tensor_ops.add_ops();
      // mutable_narrow() itself marks the kind, so a narrow with dim 0 and start 0 is still read
      // back as one. Any other kind is written as a transpose, so a new ViewOpKind needs its own
      // branch here.
      if (op.kind == view::ViewOpKind::kNarrow) {
        out->mutable_narrow()->set_dim(op.dim);
        out->mutable_narrow()->set_start(op.start);
        out->mutable_narrow()->set_length(op.length);
      } else {
        out->mutable_transpose()->set_dim0(op.dim0);
        out->mutable_transpose()->set_dim1(op.dim1);
      }
    }
  }
  return spec;
}

absl::StatusOr<std::string> compute_view_id(const common::v1::ViewSpec& view_spec,
                                            std::string_view canonical_index_json) {
  // Returns early with the parser's error. Hashing the ops and not the message keeps the id
  // independent of the order in which the wire map lists its tensors.
  MG_ASSIGN_OR_RETURN(const view::ViewOpsByTensor ops, parse_view_ops(view_spec));
  return view::compute_view_id_from_ops(ops, canonical_index_json);
}

// Stops at the first transpose; no tensors, or tensors with empty lists, give false.
bool view_ops_have_transpose(const view::ViewOpsByTensor& ops) {
  for (const auto& [name, list] : ops) {
    for (const view::ViewOp& op : list) {
      if (op.kind == view::ViewOpKind::kTranspose) return true;
    }
  }
  return false;
}

}  // namespace marrowgate::daemon
