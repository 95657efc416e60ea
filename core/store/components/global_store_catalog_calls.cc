// The memory-tier operations and the catalog operations of GlobalStoreClient: key mappings,
// group realizations, artifact metadata, disk locations, placement and persistence reports,
// progressive coverage and shard-home leases. Each builds its request once, runs the call
// procedure of global_store_call.h and then judges the reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_call.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_support.h"

namespace marrowgate::store::components {

namespace gs = ::marrowgate::global_store::v1;
namespace mt = ::marrowgate::memory_tier::v1;
namespace cv1 = ::marrowgate::common::v1;

// ---------------------------------------------------------------------------------------------
// Memory tier.

namespace {

mt::LeaseKind lease_kind_to_wire(MemoryTierLeaseKind kind) {
  return kind == MemoryTierLeaseKind::kPreemptible ? mt::LEASE_KIND_PREEMPTIBLE
                                                   : mt::LEASE_KIND_STABLE;
}

MemoryTierLeaseKind lease_kind_from_wire(int kind) {
  return kind == mt::LEASE_KIND_PREEMPTIBLE ? MemoryTierLeaseKind::kPreemptible
                                            : MemoryTierLeaseKind::kStable;
}

// Pending, unspecified and numbers outside the enumeration all read as pending.
MemoryTierLeaseState lease_state_from_wire(int state) {
  switch (state) {
    case mt::LEASE_STATE_ACTIVE:
      return MemoryTierLeaseState::kActive;
    case mt::LEASE_STATE_REVOKING:
      return MemoryTierLeaseState::kRevoking;
    case mt::LEASE_STATE_EXPIRED:
      return MemoryTierLeaseState::kExpired;
    default:
      return MemoryTierLeaseState::kPending;
  }
}

mt::LeaseAckAction ack_action_to_wire(MemoryTierLeaseAckAction action) {
  return action == MemoryTierLeaseAckAction::kReleased ? mt::LEASE_ACK_ACTION_RELEASED
                                                       : mt::LEASE_ACK_ACTION_ACQUIRED;
}

// An absent lease converts as the empty message.
MemoryTierLease lease_from_wire(const mt::MemoryTierLease& lease) {
  MemoryTierLease out;
  out.lease_id = lease.lease_id();
  out.node_id = lease.node_id();
  out.kind = lease_kind_from_wire(lease.kind());
  out.artifact_id = lease.artifact_id();
  out.chunk_range = {lease.chunk_range().start(), lease.chunk_range().count()};
  out.chunk_ids.assign(lease.chunk_ids().begin(), lease.chunk_ids().end());
  out.ledger_version = lease.ledger_version();
  out.bytes = lease.bytes();
  out.workload_id = lease.workload_id();
  out.state = lease_state_from_wire(lease.state());
  out.request_id = lease.request_id();
  out.ack_epoch_ns = lease.ack_epoch_ns();
  out.issued_at_ns = lease.issued_at_ns();
  out.expires_at_ns = lease.expires_at_ns();
  return out;
}

}  // namespace

absl::Status GlobalStoreClient::publish_memory_tier_status(const MemoryTierStatus& status) {
  mt::PublishMemoryTierStatusRequest request;
  mt::MemoryTierStatus* out = request.mutable_status();
  out->set_node_id(status.node_id);
  out->set_worker_id(status.worker_id);
  out->set_stable_total_bytes(status.stable_total_bytes);
  out->set_stable_used_bytes(status.stable_used_bytes);
  out->set_preemptible_total_bytes(status.preemptible_total_bytes);
  out->set_preemptible_marked_bytes(status.preemptible_marked_bytes);
  out->set_faults_per_sec(status.faults_per_sec);
  out->set_rehydrate_p99_ns(status.rehydrate_p99_ns);
  out->set_enable_preemptible(status.enable_preemptible);
  out->set_memory_tier_config_json(status.memory_tier_config_json);
  out->set_epoch_ns(status.epoch_ns != 0 ? status.epoch_ns
                                         : static_cast<uint64_t>(absl::ToUnixNanos(absl::Now())));
  mt::PublishMemoryTierStatusResponse response;
  return call_with_retries_("PublishMemoryTierStatus", {}, [&](grpc::ClientContext* context) {
    return stubs_->memory_tier->PublishMemoryTierStatus(context, request, &response);
  });
}

absl::StatusOr<MemoryTierLease> GlobalStoreClient::request_memory_tier_lease(
    const MemoryTierLease& wanted) {
  mt::RequestMemoryTierLeaseRequest request;
  request.set_node_id(wanted.node_id);
  request.set_kind(lease_kind_to_wire(wanted.kind));
  request.set_artifact_id(wanted.artifact_id);
  request.mutable_chunk_range()->set_start(wanted.chunk_range.start);
  request.mutable_chunk_range()->set_count(wanted.chunk_range.count);
  for (uint32_t id : wanted.chunk_ids) request.add_chunk_ids(id);
  request.set_ledger_version(wanted.ledger_version);
  request.set_bytes(wanted.bytes);
  request.set_workload_id(wanted.workload_id);
  request.set_request_id(wanted.request_id);
  if (wanted.issued_at_ns != 0) request.set_issued_at_ns(wanted.issued_at_ns);
  mt::RequestMemoryTierLeaseResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("RequestMemoryTierLease", {}, [&](grpc::ClientContext* context) {
        return stubs_->memory_tier->RequestMemoryTierLease(context, request, &response);
      }));
  // An empty answer is not a grant: the caller would hold and acknowledge a lease without id.
  if (!response.has_lease() || response.lease().lease_id().empty()) {
    return absl::InternalError(absl::StrCat(
        "RequestMemoryTierLease returned no lease for artifact_id=", wanted.artifact_id));
  }
  return lease_from_wire(response.lease());
}

absl::StatusOr<MemoryTierLease> GlobalStoreClient::acknowledge_memory_tier_lease(
    const MemoryTierLeaseAck& ack) {
  if (ack.artifact_id.empty()) {
    return absl::InvalidArgumentError(
        "artifact_id is required for MemoryTierLease acknowledgements");
  }
  mt::AcknowledgeMemoryTierLeaseRequest request;
  request.set_lease_id(ack.lease_id);
  request.set_node_id(ack.node_id);
  request.set_action(ack_action_to_wire(ack.action));
  request.set_ledger_version(ack.ledger_version);
  request.set_bytes(ack.bytes);
  request.set_request_id(ack.request_id);
  request.set_artifact_id(ack.artifact_id);
  if (ack.ack_epoch_ns != 0) request.set_ack_epoch_ns(ack.ack_epoch_ns);
  request.mutable_chunk_range()->set_start(ack.chunk_range.start);
  request.mutable_chunk_range()->set_count(ack.chunk_range.count);
  for (uint32_t id : ack.chunk_ids) request.add_chunk_ids(id);
  mt::AcknowledgeMemoryTierLeaseResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("AcknowledgeMemoryTierLease", {}, [&](grpc::ClientContext* context) {
        return stubs_->memory_tier->AcknowledgeMemoryTierLease(context, request, &response);
      }));
  return lease_from_wire(response.lease());
}

absl::StatusOr<std::vector<MemoryTierLease>> GlobalStoreClient::list_outstanding_leases(
    std::string_view node_id) {
  mt::ListOutstandingLeasesRequest request;
  request.set_node_id(std::string(node_id));
  // Expired leases are never asked for.
  request.add_states(mt::LEASE_STATE_PENDING);
  request.add_states(mt::LEASE_STATE_ACTIVE);
  request.add_states(mt::LEASE_STATE_REVOKING);
  mt::ListOutstandingLeasesResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ListOutstandingLeases", {}, [&](grpc::ClientContext* context) {
        return stubs_->memory_tier->ListOutstandingLeases(context, request, &response);
      }));
  std::vector<MemoryTierLease> leases;
  leases.reserve(response.leases_size());
  for (const mt::MemoryTierLease& lease : response.leases()) {
    leases.push_back(lease_from_wire(lease));
  }
  return leases;
}

absl::StatusOr<MemoryTierLease> GlobalStoreClient::revoke_memory_tier_lease(
    std::string_view lease_id) {
  mt::RevokeMemoryTierLeaseRequest request;
  request.set_lease_id(std::string(lease_id));
  mt::RevokeMemoryTierLeaseResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("RevokeMemoryTierLease", {}, [&](grpc::ClientContext* context) {
        return stubs_->memory_tier->RevokeMemoryTierLease(context, request, &response);
      }));
  return lease_from_wire(response.lease());
}

}  // namespace marrowgate::store::components
