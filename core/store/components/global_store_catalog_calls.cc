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
#include "core/store/components/global_store_checks.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_stubs.h"
#include "core/store/components/global_store_support.h"

namespace marrowgate::store::components {

namespace gs = ::marrowgate::global_store::v1;
namespace mt = ::marrowgate::memory_tier::v1;
namespace cv1 = ::marrowgate::common::v1;

// ---------------------------------------------------------------------------------------------
// Memory tier.

namespace {

// The binary choice sends kPreemptible as preemptible and whatever else the enum may come to hold
// as stable. A third kind would therefore go out as stable without a compile error, so extend this
// function and lease_kind_from_wire together.
mt::LeaseKind lease_kind_to_wire(MemoryTierLeaseKind kind) {
  return kind == MemoryTierLeaseKind::kPreemptible ? mt::LEASE_KIND_PREEMPTIBLE
                                                   : mt::LEASE_KIND_STABLE;
}

// Takes int because protobuf enum fields can hold numbers this build has no name for. Those
// numbers, and a kind the sender left unset, read as stable, so an empty lease message comes back
// as a stable one.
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

// Counterpart of lease_kind_to_wire for acknowledgements: a test for kReleased with acquired as
// the fallback. A new action added to the enum would be sent as acquired until it gets its own
// case here.
mt::LeaseAckAction ack_action_to_wire(MemoryTierLeaseAckAction action) {
  return action == MemoryTierLeaseAckAction::kReleased ? mt::LEASE_ACK_ACTION_RELEASED
                                                       : mt::LEASE_ACK_ACTION_ACQUIRED;
}

// An absent lease converts as the empty message.
MemoryTierLease lease_from_wire(const mt::MemoryTierLease& lease) {
  // Shared by the four lease operations below, so a new lease field needs adding here once. Values
  // are copied out, since the wire message belongs to a response that ends with the calling
  // method.
  MemoryTierLease out;
  out.lease_id = lease.lease_id();
  out.node_id = lease.node_id();
  out.kind = lease_kind_from_wire(lease.kind());
  out.artifact_id = lease.artifact_id();
  // Reading an unset chunk_range through the generated accessor gives its default instance, so a
  // lease without a range becomes start 0, count 0. The initializer is positional: start first,
  // then count.
  out.chunk_range = {lease.chunk_range().start(), lease.chunk_range().count()};
  out.chunk_ids.assign(lease.chunk_ids().begin(), lease.chunk_ids().end());
  out.ledger_version = lease.ledger_version();
  out.bytes = lease.bytes();
  out.workload_id = lease.workload_id();
  // Leaves this state pending when the message is empty. Such a lease can be told from a real
  // pending one by its empty lease_id, not by its state.
  out.state = lease_state_from_wire(lease.state());
  out.request_id = lease.request_id();
  out.ack_epoch_ns = lease.ack_epoch_ns();
  out.issued_at_ns = lease.issued_at_ns();
  out.expires_at_ns = lease.expires_at_ns();
  return out;
}

}  // namespace

// Sends one node's tier figures as a single message and returns the call's status as its own. The
// reply is not read, so success here means that the call itself succeeded.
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
  // An epoch of 0 means the caller gave none, and the wall clock in nanoseconds since the Unix
  // epoch takes its place. The stamp is taken while the request is built, outside the lambda, so a
  // repeated attempt carries the same epoch instead of a newer one.
  out->set_epoch_ns(status.epoch_ns != 0 ? status.epoch_ns
                                         : static_cast<uint64_t>(absl::ToUnixNanos(absl::Now())));
  mt::PublishMemoryTierStatusResponse response;
  // The lambda captures by reference: request and response live in this frame, and each attempt
  // gets the context handed to it by the call procedure. Keep request building outside the lambda,
  // or a repeated attempt could send different contents.
  return call_with_retries_("PublishMemoryTierStatus", {}, [&](grpc::ClientContext* context) {
    return stubs_->memory_tier->PublishMemoryTierStatus(context, request, &response);
  });
}

// Uses a MemoryTierLease as the wish list for a lease that does not exist yet. The lease_id,
// state, ack_epoch_ns and expires_at_ns of `wanted` are not sent; what the caller gets back is
// built wholly from the reply, not merged with `wanted`.
absl::StatusOr<MemoryTierLease> GlobalStoreClient::request_memory_tier_lease(
    const MemoryTierLease& wanted) {
  mt::RequestMemoryTierLeaseRequest request;
  request.set_node_id(wanted.node_id);
  request.set_kind(lease_kind_to_wire(wanted.kind));
  request.set_artifact_id(wanted.artifact_id);
  // Calling the mutable accessor makes chunk_range present in the request even when start and
  // count are both 0. The explicit chunk_ids are sent beside it, and nothing here reconciles the
  // two.
  request.mutable_chunk_range()->set_start(wanted.chunk_range.start);
  request.mutable_chunk_range()->set_count(wanted.chunk_range.count);
  for (uint32_t id : wanted.chunk_ids) request.add_chunk_ids(id);
  request.set_ledger_version(wanted.ledger_version);
  request.set_bytes(wanted.bytes);
  request.set_workload_id(wanted.workload_id);
  // Set once before the call, so repeated attempts of this request share the caller's request_id.
  // No id is made up here when the caller leaves it empty.
  request.set_request_id(wanted.request_id);
  // Zero stands for "not given": the field is left unset, whereas publish_memory_tier_status fills
  // a missing epoch with the local clock.
  if (wanted.issued_at_ns != 0) request.set_issued_at_ns(wanted.issued_at_ns);
  mt::RequestMemoryTierLeaseResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("RequestMemoryTierLease", {}, [&](grpc::ClientContext* context) {
        return stubs_->memory_tier->RequestMemoryTierLease(context, request, &response);
      }));
  // An answer without a lease id is not a grant: read as the empty lease it would be a failure
  // reported as success, the persistence target marked copying under no lease and its replica
  // registered on a node that holds nothing.
  if (!response.has_lease() || response.lease().lease_id().empty()) {
    return absl::InternalError(absl::StrCat(
        "RequestMemoryTierLease returned no lease for artifact_id=", wanted.artifact_id));
  }
  return lease_from_wire(response.lease());
}

// Returns the lease as the reply describes it after the acknowledgement, which may differ in state
// from what the caller held. The caller should take its view from the result rather than from the
// ack it sent.
absl::StatusOr<MemoryTierLease> GlobalStoreClient::acknowledge_memory_tier_lease(
    const MemoryTierLeaseAck& ack) {
  // Runs before the request is built, so an ack that fails the check returns its error without a
  // call being made.
  MG_RETURN_IF_ERROR(check_memory_tier_lease_ack(ack));
  mt::AcknowledgeMemoryTierLeaseRequest request;
  request.set_lease_id(ack.lease_id);
  request.set_node_id(ack.node_id);
  request.set_action(ack_action_to_wire(ack.action));
  request.set_ledger_version(ack.ledger_version);
  request.set_bytes(ack.bytes);
  request.set_request_id(ack.request_id);
  request.set_artifact_id(ack.artifact_id);
  // As with issued_at_ns in the lease request, zero means the caller has no epoch to give, and the
  // field stays unset.
  if (ack.ack_epoch_ns != 0) request.set_ack_epoch_ns(ack.ack_epoch_ns);
  request.mutable_chunk_range()->set_start(ack.chunk_range.start);
  request.mutable_chunk_range()->set_count(ack.chunk_range.count);
  for (uint32_t id : ack.chunk_ids) request.add_chunk_ids(id);
  mt::AcknowledgeMemoryTierLeaseResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("AcknowledgeMemoryTierLease", {}, [&](grpc::ClientContext* context) {
        return stubs_->memory_tier->AcknowledgeMemoryTierLease(context, request, &response);
      }));
  // The lease is converted without the presence test that request_memory_tier_lease makes. A reply
  // that carries no lease gives an OK result with an empty lease_id, kind stable and state
  // pending.
  return lease_from_wire(response.lease());
}

// The state filter travels in the request, and the reply is taken as it comes without filtering
// again. A node with no outstanding leases gives an OK result holding an empty vector, so callers
// must not read emptiness as failure.
absl::StatusOr<std::vector<MemoryTierLease>> GlobalStoreClient::list_outstanding_leases(
    std::string_view node_id) {
  mt::ListOutstandingLeasesRequest request;
  request.set_node_id(std::string(node_id));
  // Expired leases are never asked for.
  request.add_states(mt::LEASE_STATE_PENDING);
  // The three states asked for match the non-expired values of MemoryTierLeaseState that
  // lease_state_from_wire can produce. A new state that counts as outstanding has to be added here
  // as well as there.
  request.add_states(mt::LEASE_STATE_ACTIVE);
  request.add_states(mt::LEASE_STATE_REVOKING);
  mt::ListOutstandingLeasesResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ListOutstandingLeases", {}, [&](grpc::ClientContext* context) {
        return stubs_->memory_tier->ListOutstandingLeases(context, request, &response);
      }));
  std::vector<MemoryTierLease> leases;
  leases.reserve(response.leases_size());
  // Keeps the order of the reply, which is not sorted or deduplicated here.
  for (const mt::MemoryTierLease& lease : response.leases()) {
    leases.push_back(lease_from_wire(lease));
  }
  return leases;
}

// Needs just the lease id; the node and artifact are not sent. The returned lease shows the state
// after the call, which can be revoking rather than expired, so an OK status alone does not tell
// that the memory has been given up.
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

// ---------------------------------------------------------------------------------------------
// Key mappings.

absl::StatusOr<KeyMappingRecord> GlobalStoreClient::resolve_key_mapping(std::string_view key) {
  // Default options here match the `{}` that other operations pass to the call procedure, so this
  // overload differs from the next one in nothing but the options.
  return resolve_key_mapping(key, GlobalStoreRpcOptions{});
}

// Failures come in two layers. A call that did not go through returns its own status from the
// macro, before the reply is looked at; a call that did is then judged by the status field in the
// reply.
absl::StatusOr<KeyMappingRecord> GlobalStoreClient::resolve_key_mapping(
    std::string_view key, const GlobalStoreRpcOptions& options) {
  gs::ResolveKeyMappingRequest request;
  request.set_key(std::string(key));
  gs::ResolveKeyMappingResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ResolveKeyMapping", options, [&](grpc::ClientContext* context) {
        return stubs_->catalog->ResolveKeyMapping(context, request, &response);
      }));
  // A missing key keeps its own code so that callers can tell "no mapping" from a store problem.
  // The remaining statuses become an internal error that carries the number, which still says
  // something when the number has no name.
  switch (response.status()) {
    case gs::STATUS_OK:
      // Positional initialization: the order must follow the members of KeyMappingRecord.
      // Reordering the struct could swap neighbouring text or number fields without a compile
      // error.
      return KeyMappingRecord{response.artifact_id(), response.replica_uuid(),
                              response.daemon_address(), response.generation(),
                              response.cache_ttl_seconds()};
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError("key not found");
    default:
      return absl::InternalError(
          absl::StrFormat("ResolveKeyMapping failed with global-store status=%d",
                          static_cast<int>(response.status())));
  }
}

// Writes the mapping and reduces the outcome to OK, the call's own error, or AlreadyExists for
// whatever non-OK status the store replies with.
absl::Status GlobalStoreClient::upsert_key_mapping(std::string_view key,
                                                   std::string_view artifact_id,
                                                   absl::Duration ttl) {
  gs::UpsertKeyMappingRequest request;
  request.set_key(std::string(key));
  request.set_artifact_id(std::string(artifact_id));
  // Zero and negative durations leave the ttl message absent, which is how "no ttl given" is told
  // to the store. A ttl of 2500 ms is sent as 2 seconds, because ToInt64Seconds truncates.
  if (ttl > absl::ZeroDuration()) {
    request.mutable_ttl()->set_seconds(absl::ToInt64Seconds(ttl));  // the fraction is dropped
  }
  gs::UpsertKeyMappingResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("UpsertKeyMapping", {}, [&](grpc::ClientContext* context) {
    return stubs_->catalog->UpsertKeyMapping(context, request, &response);
  }));
  if (response.status() == gs::STATUS_OK) return absl::OkStatus();
  // Callers rely on the code; the status name tells a conflict from a store error.
  return absl::AlreadyExistsError(absl::StrCat("key mapping conflict or error: status=",
                                               av(global_store_status_name(response.status()))));
}

// Compare-and-swap on a key with two independent expectations, either of which may be left out. An
// error status comes from a call that failed; the outcome of the comparison is in the result, so
// callers must look at its first member even when the status is OK.
absl::StatusOr<KeyMappingSwapResult> GlobalStoreClient::swap_key_mapping(
    std::string_view key, std::string_view new_artifact_id,
    std::optional<std::string_view> expected_artifact_id,
    std::optional<uint64_t> expected_generation) {
  gs::SwapKeyMappingRequest request;
  request.set_key(std::string(key));
  request.set_new_artifact_id(std::string(new_artifact_id));
  // Presence of the optional decides, not its content: an expected generation of 0 is still passed
  // on, while an absent one is left unset. Testing the value instead would turn such an
  // expectation into no expectation.
  if (expected_artifact_id.has_value()) {
    request.set_expected_artifact_id(std::string(*expected_artifact_id));
  }
  if (expected_generation.has_value()) request.set_expected_generation(*expected_generation);
  gs::SwapKeyMappingResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("SwapKeyMapping", {}, [&](grpc::ClientContext* context) {
    return stubs_->catalog->SwapKeyMapping(context, request, &response);
  }));
  // A refused comparison is an answer, not a failure: the caller sees what the key holds now.
  return KeyMappingSwapResult{response.status() == gs::STATUS_OK, response.artifact_id(),
                              response.generation()};
}

// OK means the store confirmed the removal. A caller for whom an already missing key is fine can
// accept NotFound, but should know that this code also covers other refusals by the store.
absl::Status GlobalStoreClient::revoke_key_mapping(std::string_view key) {
  gs::RevokeKeyMappingRequest request;
  request.set_key(std::string(key));
  gs::RevokeKeyMappingResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("RevokeKeyMapping", {}, [&](grpc::ClientContext* context) {
    return stubs_->catalog->RevokeKeyMapping(context, request, &response);
  }));
  if (response.status() == gs::STATUS_OK) return absl::OkStatus();
  if (response.status() == gs::STATUS_NOT_FOUND) return absl::NotFoundError("key not found");
  // Every refusal reads as a missing key; the status name tells a store error apart.
  return absl::NotFoundError(
      absl::StrCat("key not found: status=", av(global_store_status_name(response.status()))));
}

// ---------------------------------------------------------------------------------------------
// Group realizations: carriers behind the connection check.

absl::StatusOr<gs::RegisterGroupVersionSetResponse> GlobalStoreClient::register_group_version_set(
    const gs::RegisterGroupVersionSetRequest& request, const GlobalStoreRpcOptions& options) {
  // Must stay ahead of the carry_ call. `*stubs_->catalog` is evaluated as an argument, before the
  // body of carry_ runs, so a connection test placed inside carry_ would come after that
  // dereference.
  MG_RETURN_IF_ERROR(require_connected_());
  // The reply goes back to the caller as carry_ delivers it. Nothing here looks at its contents,
  // so an outcome that the store reports inside the message is for the caller to judge.
  return carry_("RegisterGroupVersionSet", options, *stubs_->catalog,
                &gs::ArtifactCatalogService::Stub::RegisterGroupVersionSet, request);
}

absl::StatusOr<gs::BeginOrJoinGroupRealizationResponse>
GlobalStoreClient::begin_or_join_group_realization(
    const gs::BeginOrJoinGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  // The method name is given twice, as text and as a member pointer. The compiler matches the
  // pointer against the request and response types but cannot check the text, so change both
  // together when copying a carrier.
  return carry_("BeginOrJoinGroupRealization", options, *stubs_->catalog,
                &gs::ArtifactCatalogService::Stub::BeginOrJoinGroupRealization, request);
}

absl::StatusOr<gs::ReportGroupRealizationPreparedResponse>
GlobalStoreClient::report_group_realization_prepared(
    const gs::ReportGroupRealizationPreparedRequest& request,
    const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  return carry_("ReportGroupRealizationPrepared", options, *stubs_->catalog,
                &gs::ArtifactCatalogService::Stub::ReportGroupRealizationPrepared, request);
}

absl::StatusOr<gs::PublishGroupRealizationResponse> GlobalStoreClient::publish_group_realization(
    const gs::PublishGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  // Unlike the key-mapping operations, this and its sibling carriers take and return the generated
  // messages directly. A schema change thus reaches their callers without a conversion step here
  // to absorb it.
  return carry_("PublishGroupRealization", options, *stubs_->catalog,
                &gs::ArtifactCatalogService::Stub::PublishGroupRealization, request);
}

absl::StatusOr<gs::WaitGroupRealizationPublishedResponse>
GlobalStoreClient::wait_group_realization_published(
    const gs::WaitGroupRealizationPublishedRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  // The caller's options are handed on unchanged. No local loop or timeout is added around the
  // wait, so how long it may last is settled by the request, the options and the call procedure.
  return carry_("WaitGroupRealizationPublished", options, *stubs_->catalog,
                &gs::ArtifactCatalogService::Stub::WaitGroupRealizationPublished, request);
}

absl::StatusOr<gs::AbortGroupRealizationResponse> GlobalStoreClient::abort_group_realization(
    const gs::AbortGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  return carry_("AbortGroupRealization", options, *stubs_->catalog,
                &gs::ArtifactCatalogService::Stub::AbortGroupRealization, request);
}

absl::StatusOr<gs::GetGroupRealizationResponse> GlobalStoreClient::get_group_realization(
    const gs::GetGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  return carry_("GetGroupRealization", options, *stubs_->catalog,
                &gs::ArtifactCatalogService::Stub::GetGroupRealization, request);
}

// ---------------------------------------------------------------------------------------------
// Artifact metadata.

absl::Status GlobalStoreClient::upsert_artifact_metadata(const cv1::ArtifactDescriptor& descriptor,
                                                         std::string_view canonical_index_data) {
  // Descriptor and index are checked as a pair before either is copied into the request, so a pair
  // that fails costs neither the copy nor a call.
  MG_RETURN_IF_ERROR(check_artifact_metadata(descriptor, canonical_index_data));
  gs::UpsertArtifactMetadataRequest request;
  *request.mutable_artifact_descriptor() = descriptor;
  request.set_canonical_index_data(std::string(canonical_index_data));
  gs::UpsertArtifactMetadataResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpsertArtifactMetadata", {}, [&](grpc::ClientContext* context) {
        return stubs_->catalog->UpsertArtifactMetadata(context, request, &response);
      }));
  // The call succeeded at this point, but the store may still have refused. The refusal becomes an
  // internal error with a fixed text, without the store's status in it.
  if (response.status() != gs::STATUS_OK) {
    return absl::InternalError("artifact metadata upsert failed");
  }
  return absl::OkStatus();
}

namespace {

// Shared by get_artifact_descriptor and get_view_metadata, which use the same RPC and so report
// its unexpected statuses alike. It takes int because the reply's enum converts to it and the
// number is printed next to the name.
absl::Status artifact_info_failure(int status) {
  return absl::InternalError(absl::StrFormat("GetArtifactInfoById failed: %s (%d)",
                                             global_store_status_name(status), status));
}

}  // namespace

// Asks the info RPC for the canonical byte space, where get_view_metadata asks the same RPC for
// one view. The message names the artifact when it is not found, and other non-OK statuses go
// through artifact_info_failure.
absl::StatusOr<cv1::ArtifactDescriptor> GlobalStoreClient::get_artifact_descriptor(
    std::string_view artifact_id) {
  // An artifact_id that fails this check is refused locally. The operation name passed in is this
  // method's, not the RPC's, which is what the caller will recognize.
  MG_RETURN_IF_ERROR(check_required("get_artifact_descriptor", "artifact_id", artifact_id));
  gs::GetArtifactInfoByIdRequest request;
  request.set_artifact_id(std::string(artifact_id));
  // The kind is sufficient for the canonical space, so no id is set; a view request also has to
  // name its view.
  request.mutable_requested_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_CANONICAL);
  gs::GetArtifactInfoByIdResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetArtifactInfoById", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetArtifactInfoById(context, request, &response);
      }));
  switch (response.status()) {
    case gs::STATUS_OK:
      return response.artifact_descriptor();  // the empty descriptor when the store sent none
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(absl::StrCat("Artifact not found: ", av(artifact_id)));
    default:
      return artifact_info_failure(response.status());
  }
}

// Tests the reply in a fixed order: store status, presence of a schema version, its value, then
// the data. A reply with neither version nor data therefore fails with FailedPrecondition, not
// NotFound.
absl::StatusOr<std::string> GlobalStoreClient::get_artifact_index_by_id(
    std::string_view artifact_id) {
  gs::GetArtifactIndexByIdRequest request;
  request.set_artifact_id(std::string(artifact_id));
  gs::GetArtifactIndexByIdResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetArtifactIndexById", {}, [&](grpc::ClientContext* context) {
        return stubs_->catalog->GetArtifactIndexById(context, request, &response);
      }));
  // Every non-OK store status reads as a missing index, so NotFound from this method does not
  // prove that the artifact has none.
  if (response.status() != gs::STATUS_OK) return absl::NotFoundError("artifact index not found");
  // Split from the next test for the sake of the message: a store that sends no version is told
  // apart from one that sends a different version. Both give FailedPrecondition.
  if (response.schema_version().empty()) {
    return absl::FailedPreconditionError(
        "Global Store returned canonical index without schema_version; schema_version='v3' is "
        "required");
  }
  // The comparison is exact. "v3" passes, while "3", "V3" or "v3.1" is refused, so index bytes in
  // a layout other than the expected one do not reach the caller as an OK result.
  if (response.schema_version() != "v3") {
    return absl::FailedPreconditionError(
        absl::StrCat("Unsupported canonical index schema_version='", response.schema_version(),
                     "'; expected 'v3'"));
  }
  // An OK status with no bytes counts as a missing index and uses the same text as above. Callers
  // can rely on an OK result being a non-empty string.
  if (response.tensor_index_data().empty()) return absl::NotFoundError("artifact index not found");
  // Moves the bytes out of the local response instead of copying them, since an index may be
  // large. The response's field is left unspecified afterwards, so this has to remain the last use
  // of it.
  return std::move(*response.mutable_tensor_index_data());
}

// NotFound has three causes here, told apart by their text: the store does not know the view, the
// reply has no view metadata, or the metadata has no view spec. An OK record thus has a non-empty
// view_spec_json.
absl::StatusOr<ViewMetadataRecord> GlobalStoreClient::get_view_metadata(
    std::string_view artifact_id, std::string_view view_id) {
  // Both ids are checked before the call, as they name the view together: the artifact goes in the
  // request itself and the view inside the requested byte space.
  MG_RETURN_IF_ERROR(check_view_metadata_ids(artifact_id, view_id));
  gs::GetArtifactInfoByIdRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.mutable_requested_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
  request.mutable_requested_byte_space()->set_id(std::string(view_id));
  // Asks for the view_meta part that is tested below. Without this flag the store has not been
  // asked for it, and its absence would say nothing about the view.
  request.set_include_view_meta(true);
  gs::GetArtifactInfoByIdResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetArtifactInfoById", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetArtifactInfoById(context, request, &response);
      }));
  // Built once, ahead of the switch, because three messages end with it. For artifact a1 and view
  // w7 it reads "artifact_id=a1 view_id=w7".
  const std::string where = absl::StrCat("artifact_id=", av(artifact_id), " view_id=", av(view_id));
  switch (response.status()) {
    case gs::STATUS_OK:
      break;
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(absl::StrCat("View metadata not found for ", where));
    default:
      return artifact_info_failure(response.status());
  }
  // An OK status does not promise that the submessage was sent. Without this test the accessor
  // would return the default instance, and the fault would show up one step later as a missing
  // view spec.
  if (!response.has_view_meta()) {
    return absl::NotFoundError(absl::StrCat("View metadata missing for ", where));
  }
  const gs::ViewMeta& meta = response.view_meta();
  if (meta.view_spec_json().empty()) {
    return absl::NotFoundError(absl::StrCat("view_spec_json missing for ", where));
  }
  // `meta` refers into the response, so the strings are copied into the record, which outlives it.
  // The hash starts as nullopt and is filled in next.
  ViewMetadataRecord record{meta.view_spec_json(), meta.view_size(), std::nullopt};
  // An empty hash on the wire means that none is known. Keeping nullopt for it lets callers take
  // has_value() as "there is a non-empty hash to compare".
  if (!meta.view_data_hash().empty()) record.view_data_hash = meta.view_data_hash();
  return record;
}

// ---------------------------------------------------------------------------------------------
// Disk locations.

absl::Status GlobalStoreClient::upsert_artifact_disk_location(std::string_view artifact_id,
                                                              std::string_view cluster_id,
                                                              std::string_view relative_path,
                                                              gs::DiskLocationKind kind,
                                                              bool is_deleted) {
  // Live and deleted locations are written by this same request; is_deleted tells them apart.
  // Marking a location deleted therefore needs its cluster, path and kind to be passed as well,
  // not just the artifact.
  gs::UpsertArtifactDiskLocationRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.set_cluster_id(std::string(cluster_id));
  request.set_relative_path(std::string(relative_path));
  request.set_kind(kind);
  request.set_is_deleted(is_deleted);
  gs::UpsertArtifactDiskLocationResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpsertArtifactDiskLocation", {}, [&](grpc::ClientContext* context) {
        return stubs_->catalog->UpsertArtifactDiskLocation(context, request, &response);
      }));
  if (response.status() != gs::STATUS_OK) {
    return absl::InternalError("artifact disk location upsert failed");
  }
  return absl::OkStatus();
}

// include_deleted is passed on for the store to apply, and the records are not filtered again
// here. A caller that asks for deleted locations must check is_deleted on each record.
absl::StatusOr<std::vector<ArtifactDiskLocationRecord>>
GlobalStoreClient::list_artifact_disk_locations(std::string_view artifact_id,
                                                bool include_deleted) {
  gs::ListArtifactDiskLocationsRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.set_include_deleted(include_deleted);
  gs::ListArtifactDiskLocationsResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ListArtifactDiskLocations", {}, [&](grpc::ClientContext* context) {
        return stubs_->catalog->ListArtifactDiskLocations(context, request, &response);
      }));
  // A non-OK status reads as NotFound, but an OK reply with no locations is returned as an empty
  // vector. Callers that need a location must handle both forms of "none".
  if (response.status() != gs::STATUS_OK) {
    return absl::NotFoundError("artifact disk locations not found");
  }
  std::vector<ArtifactDiskLocationRecord> locations;
  locations.reserve(response.locations_size());
  for (const gs::ArtifactDiskLocation& location : response.locations()) {
    ArtifactDiskLocationRecord record;
    record.artifact_id = location.artifact_id();
    record.cluster_id = location.cluster_id();
    record.relative_path = location.relative_path();
    record.kind = location.kind();
    record.is_deleted = location.is_deleted();
    // The times keep the optional result of time_from_reply, without the fallback that
    // expiry_from_reply applies to leases. A location with no deletion time can thus show that,
    // instead of appearing to be deleted in 1970.
    record.created_at = time_from_reply(location.created_at());
    record.updated_at = time_from_reply(location.updated_at());
    record.deleted_at = time_from_reply(location.deleted_at());
    locations.push_back(std::move(record));
  }
  return locations;
}

// ---------------------------------------------------------------------------------------------
// Placement plans and persistence reports.

namespace {

// Mirror image of shard_to_wire: the two cover the same seven fields. A field added to one alone
// would be lost when a planned shard is handed back to the store.
PlacementShardRecord shard_from_wire(const gs::PlacementShard& shard) {
  PlacementShardRecord out;
  out.shard_id = shard.shard_id();
  out.shard_idx = shard.shard_idx();
  out.size_bytes = shard.size_bytes();
  out.content_digest = shard.content_digest();
  out.byte_range_start = shard.byte_range_start();
  out.byte_range_length = shard.byte_range_length();
  out.chunk_ids.assign(shard.chunk_ids().begin(), shard.chunk_ids().end());
  return out;
}

// Expects `out` to be a freshly added message. The scalar setters overwrite, but the chunk ids are
// appended, so converting into a used message would leave its old ids in front.
void shard_to_wire(const PlacementShardRecord& shard, gs::PlacementShard* out) {
  out->set_shard_id(shard.shard_id);
  out->set_shard_idx(shard.shard_idx);
  out->set_size_bytes(shard.size_bytes);
  out->set_content_digest(shard.content_digest);
  out->set_byte_range_start(shard.byte_range_start);
  out->set_byte_range_length(shard.byte_range_length);
  for (uint64_t id : shard.chunk_ids) out->add_chunk_ids(id);
}

// The interface header names a target's default state by its number, without the schema.
static_assert(kPlacementTargetStatePending == gs::PLACEMENT_TARGET_STATE_PENDING);

// Empty text means "none" in the record, so an empty lease id or reason is left unset on the wire.
// The node and the state are always written. This direction serves the persistence report;
// plan_placement reads targets back by itself.
void target_to_wire(const PlacementTargetRecord& target, gs::PlacementTarget* out) {
  out->set_node_id(target.node_id);
  out->set_target_state(target.target_state);
  if (!target.lease_id.empty()) out->set_lease_id(target.lease_id);
  if (!target.degraded_reason.empty()) out->set_degraded_reason(target.degraded_reason);
}

}  // namespace

// Sends the wished policy with the shards in the caller's order and returns the plan as the store
// made it. The plan id is the one thing required of the reply, so an OK plan may still be degraded
// or hold no placements.
absl::StatusOr<PlacementPlanRecord> GlobalStoreClient::plan_placement(
    std::string_view artifact_id, gs::PlacementPolicy placement_policy,
    const std::vector<PlacementShardRecord>& shards, std::string_view source_node_id) {
  gs::PlanPlacementRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.set_placement_policy(placement_policy);
  request.set_source_node_id(std::string(source_node_id));
  for (const PlacementShardRecord& shard : shards) shard_to_wire(shard, request.add_shards());
  gs::PlanPlacementResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("PlanPlacement", {}, [&](grpc::ClientContext* context) {
    return stubs_->workflow->PlanPlacement(context, request, &response);
  }));
  // The reply has no status field: a plan without an id is no plan.
  if (response.plan_id().empty())
    return absl::InternalError("PlanPlacement returned empty plan_id");
  PlacementPlanRecord plan;
  plan.plan_id = response.plan_id();
  // Taken from the reply, not from the placement_policy argument: the two can differ, and callers
  // should act on this one.
  plan.effective_policy = response.effective_policy();
  plan.degraded = response.degraded();
  plan.degraded_reason = response.degraded_reason();
  plan.placements.reserve(response.placements_size());
  for (const gs::ShardPlacement& placement : response.placements()) {
    ShardPlacementRecord record;
    // The shard is read from the placement itself rather than looked up in the caller's list, so
    // the result does not depend on the store answering in the order of the request.
    record.shard = shard_from_wire(placement.shard());
    record.targets.reserve(placement.targets_size());
    for (const gs::PlacementTarget& target : placement.targets()) {
      // Positional: node, lease, state, reason. target_to_wire writes the state before the lease,
      // so its order must not be copied here; the record's member order is what counts.
      record.targets.push_back(PlacementTargetRecord{
          target.node_id(), target.lease_id(), target.target_state(), target.degraded_reason()});
    }
    // Reasons exist at three levels: the plan, a shard's placement and a single target. They are
    // kept apart, as one degraded target need not be explained at the levels above it.
    record.degraded_reason = placement.degraded_reason();
    plan.placements.push_back(std::move(record));
  }
  return plan;
}

// Sends the task's state as one nested message: task, then shards, then the targets of each shard.
// Nothing is compared with an earlier report, so the caller supplies the whole picture it wants
// recorded.
absl::Status GlobalStoreClient::report_persistence_status(const PersistenceStatusReport& report) {
  gs::ReportPersistenceStatusRequest request;
  request.set_task_id(report.task_id);
  request.set_artifact_id(report.artifact_id);
  request.set_plan_id(report.plan_id);
  request.set_state(report.state);
  request.set_progress(report.progress);
  // Error and reason are left unset when empty, at shard level too. This keeps "no error" from
  // being sent as an error with no text.
  if (!report.last_error.empty()) request.set_last_error(report.last_error);
  if (!report.degraded_reason.empty()) request.set_degraded_reason(report.degraded_reason);
  for (const PersistenceShardStatusRecord& shard : report.shard_statuses) {
    // The pointer belongs to the request, which keeps ownership of the new element. Filling it in
    // place avoids building a shard status and copying it.
    gs::PersistenceShardStatus* out = request.add_shard_statuses();
    out->set_shard_id(shard.shard_id);
    out->set_shard_idx(shard.shard_idx);
    out->set_state(shard.state);
    out->set_progress(shard.progress);
    if (!shard.degraded_reason.empty()) out->set_degraded_reason(shard.degraded_reason);
    if (!shard.last_error.empty()) out->set_last_error(shard.last_error);
    for (const PlacementTargetRecord& target : shard.targets) {
      // Targets go through the shared converter, so a lease id obtained from plan_placement is
      // reported under the same rule for empty text as elsewhere.
      target_to_wire(target, out->add_targets());
    }
  }
  gs::ReportPersistenceStatusResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ReportPersistenceStatus", {}, [&](grpc::ClientContext* context) {
        return stubs_->workflow->ReportPersistenceStatus(context, request, &response);
      }));
  // Here the failure is built from the RPC name and the store's status, so the caller learns which
  // status refused the report.
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("ReportPersistenceStatus", response.status());
  }
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Progressive coverage: carriers behind the connection check.

absl::StatusOr<gs::ReportProgressiveCoverageResponse>
GlobalStoreClient::report_progressive_coverage(const gs::ReportProgressiveCoverageRequest& request,
                                               const GlobalStoreRpcOptions& options) {
  // The check comes first for the same reason as in the group carriers: the next statement
  // dereferences the stub while evaluating its arguments. These carriers use the runtime stub, not
  // the catalog one.
  MG_RETURN_IF_ERROR(require_connected_());
  return carry_("ReportProgressiveCoverage", options, *stubs_->runtime,
                &gs::ClusterRuntimeService::Stub::ReportProgressiveCoverage, request);
}

absl::StatusOr<gs::FindProgressiveSourceResponse> GlobalStoreClient::find_progressive_source(
    const gs::FindProgressiveSourceRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  // The reply is passed on unread, so whether a source was found has to be taken from the message;
  // an OK status tells that the call went through.
  return carry_("FindProgressiveSource", options, *stubs_->runtime,
                &gs::ClusterRuntimeService::Stub::FindProgressiveSource, request);
}

absl::StatusOr<gs::CompleteProgressiveAssignmentResponse>
GlobalStoreClient::complete_progressive_assignment(
    const gs::CompleteProgressiveAssignmentRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  // The assignment is identified by what the caller put in the request. No record of it is kept or
  // looked up here, so the message from the find step has to be carried over by the caller.
  return carry_("CompleteProgressiveAssignment", options, *stubs_->runtime,
                &gs::ClusterRuntimeService::Stub::CompleteProgressiveAssignment, request);
}

absl::StatusOr<gs::RetireProgressiveCoverageResponse>
GlobalStoreClient::retire_progressive_coverage(const gs::RetireProgressiveCoverageRequest& request,
                                               const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  return carry_("RetireProgressiveCoverage", options, *stubs_->runtime,
                &gs::ClusterRuntimeService::Stub::RetireProgressiveCoverage, request);
}

absl::StatusOr<gs::ExpireProgressiveStateResponse> GlobalStoreClient::expire_progressive_state(
    const gs::ExpireProgressiveStateRequest& request, const GlobalStoreRpcOptions& options) {
  MG_RETURN_IF_ERROR(require_connected_());
  // One request makes one pass through the call procedure. Nothing in this method schedules it
  // again, so repeated expiry is up to the caller.
  return carry_("ExpireProgressiveState", options, *stubs_->runtime,
                &gs::ClusterRuntimeService::Stub::ExpireProgressiveState, request);
}

// ---------------------------------------------------------------------------------------------
// Shard-home leases.

namespace {

// Lease records need a definite time, so a missing expiry becomes the Unix epoch. Compared with
// the current time that reads as long expired, which keeps a lease without an expiry from looking
// valid forever.
absl::Time expiry_from_reply(const google::protobuf::Timestamp& stamp) {
  return time_from_reply(stamp).value_or(absl::UnixEpoch());
}

// Positional initialization with several neighbouring text and number fields; keep it in step with
// ShardHomeLeaseRecord. An absent lease gives shard 0, empty texts, generation 0 and an expiry at
// the epoch.
ShardHomeLeaseRecord shard_lease_from_wire(const gs::ShardHomeLease& lease) {
  return ShardHomeLeaseRecord{lease.shard_id(), lease.holder_daemon_id(), lease.lease_token(),
                              lease.lease_generation(), expiry_from_reply(lease.expires_at())};
}

// A route tells who holds a shard and until when, but has no lease token. Keepalive and release
// both need the token, so a route obtained by lookup cannot be used to extend or give up the
// lease.
ShardHomeRouteRecord shard_route_from_wire(const gs::ShardHomeRoute& route) {
  return ShardHomeRouteRecord{route.shard_id(), route.holder_daemon_id(), route.lease_generation(),
                              expiry_from_reply(route.expires_at())};
}

}  // namespace

// OK means that the store answered, not that the lease was won: a caller must test the first
// member of the result before acting as the holder.
absl::StatusOr<AcquireShardHomeLeaseResult> GlobalStoreClient::acquire_shard_home_lease(
    uint64_t shard_id, std::string_view holder_daemon_id, uint64_t ttl_ms,
    const GlobalStoreRpcOptions& options) {
  gs::AcquireShardHomeLeaseRequest request;
  request.set_shard_id(shard_id);
  request.set_holder_daemon_id(std::string(holder_daemon_id));
  // Lease lifetimes are sent in milliseconds and passed on unchanged, unlike the key-mapping ttl,
  // which goes out in whole seconds.
  request.set_ttl_ms(ttl_ms);
  // The macro leaves the method with the error if the call failed, so the lines after it work on a
  // delivered reply.
  MG_ASSIGN_OR_RETURN(gs::AcquireShardHomeLeaseResponse response,
                      carry_("AcquireShardHomeLease", options, *stubs_->runtime,
                             &gs::ClusterRuntimeService::Stub::AcquireShardHomeLease, request));
  // Converted as it came: the store owns what a grant means, so `acquired` and the lease are
  // not checked against each other.
  return AcquireShardHomeLeaseResult{response.acquired(), shard_lease_from_wire(response.lease())};
}

// The token alone names the lease; neither shard nor holder is sent. The new expiry is in the
// returned record, which the caller should use instead of adding ttl_ms to its own clock.
absl::StatusOr<ShardHomeLeaseRecord> GlobalStoreClient::keepalive_shard_home_lease(
    std::string_view lease_token, uint64_t ttl_ms, const GlobalStoreRpcOptions& options) {
  gs::KeepaliveShardHomeLeaseRequest request;
  request.set_lease_token(std::string(lease_token));
  request.set_ttl_ms(ttl_ms);
  MG_ASSIGN_OR_RETURN(gs::KeepaliveShardHomeLeaseResponse response,
                      carry_("KeepaliveShardHomeLease", options, *stubs_->runtime,
                             &gs::ClusterRuntimeService::Stub::KeepaliveShardHomeLease, request));
  return shard_lease_from_wire(response.lease());
}

// Extends many leases in one call, with a result per lease. An OK status means that the batch was
// answered; single leases may still have been refused, which shows in the ok flag and message of
// their outcomes.
absl::StatusOr<std::vector<ShardHomeLeaseKeepaliveOutcomeRecord>>
GlobalStoreClient::batch_keepalive_shard_home_leases(
    const std::vector<ShardHomeLeaseKeepaliveItem>& leases, uint64_t ttl_ms,
    const GlobalStoreRpcOptions& options) {
  gs::BatchKeepaliveShardHomeLeasesRequest request;
  // Generation and token go along with the shard id here, where the single keepalive sends the
  // token alone. An empty list is not short-circuited and still makes a call.
  for (const ShardHomeLeaseKeepaliveItem& item : leases) {
    gs::ShardHomeLeaseKeepalive* out = request.add_leases();
    out->set_shard_id(item.shard_id);
    out->set_lease_generation(item.lease_generation);
    out->set_lease_token(item.lease_token);
  }
  // One lifetime holds for the whole batch. Leases that need different lifetimes have to go in
  // separate calls.
  request.set_ttl_ms(ttl_ms);
  MG_ASSIGN_OR_RETURN(
      gs::BatchKeepaliveShardHomeLeasesResponse response,
      carry_("BatchKeepaliveShardHomeLeases", options, *stubs_->runtime,
             &gs::ClusterRuntimeService::Stub::BatchKeepaliveShardHomeLeases, request));
  std::vector<ShardHomeLeaseKeepaliveOutcomeRecord> outcomes;
  outcomes.reserve(response.outcomes_size());
  // Outcomes follow the reply, and their number and order are not compared with the request.
  // Callers should match them by shard id and generation, not by position.
  for (const gs::ShardHomeLeaseKeepaliveOutcome& outcome : response.outcomes()) {
    outcomes.push_back(ShardHomeLeaseKeepaliveOutcomeRecord{
        outcome.shard_id(), outcome.lease_generation(), outcome.lease_token(), outcome.ok(),
        shard_lease_from_wire(outcome.lease()), outcome.message()});
  }
  return outcomes;
}

// Two answers in one value: the status tells whether the call went through, the bool whether the
// store released the lease. Testing ok() alone would take a refused release for a completed one.
absl::StatusOr<bool> GlobalStoreClient::release_shard_home_lease(
    std::string_view lease_token, const GlobalStoreRpcOptions& options) {
  gs::ReleaseShardHomeLeaseRequest request;
  request.set_lease_token(std::string(lease_token));
  MG_ASSIGN_OR_RETURN(gs::ReleaseShardHomeLeaseResponse response,
                      carry_("ReleaseShardHomeLease", options, *stubs_->runtime,
                             &gs::ClusterRuntimeService::Stub::ReleaseShardHomeLease, request));
  return response.released();
}

// Looks up the current holder without taking the lease. If the reply carries none, the result is
// still OK, with an empty holder, generation 0 and an expiry at the epoch, so check the holder
// before using the route.
absl::StatusOr<ShardHomeRouteRecord> GlobalStoreClient::get_shard_home_lease(
    uint64_t shard_id, const GlobalStoreRpcOptions& options) {
  gs::GetShardHomeLeaseRequest request;
  request.set_shard_id(shard_id);
  MG_ASSIGN_OR_RETURN(gs::GetShardHomeLeaseResponse response,
                      carry_("GetShardHomeLease", options, *stubs_->runtime,
                             &gs::ClusterRuntimeService::Stub::GetShardHomeLease, request));
  return shard_route_from_wire(response.lease());
}

absl::StatusOr<std::vector<ShardHomeRouteRecord>> GlobalStoreClient::batch_get_shard_home_leases(
    const std::vector<uint64_t>& shard_ids, const GlobalStoreRpcOptions& options) {
  gs::BatchGetShardHomeLeasesRequest request;
  // Ids are passed on in the given order, duplicates included. An empty list still results in a
  // call.
  for (uint64_t id : shard_ids) request.add_shard_ids(id);
  MG_ASSIGN_OR_RETURN(gs::BatchGetShardHomeLeasesResponse response,
                      carry_("BatchGetShardHomeLeases", options, *stubs_->runtime,
                             &gs::ClusterRuntimeService::Stub::BatchGetShardHomeLeases, request));
  std::vector<ShardHomeRouteRecord> routes;
  routes.reserve(response.leases_size());
  // The reply's `leases` field holds routes, so these records carry no token either. A shard that
  // the store leaves out is simply missing from the result; match by shard id rather than by
  // index.
  for (const gs::ShardHomeRoute& route : response.leases()) {
    routes.push_back(shard_route_from_wire(route));
  }
  return routes;
}

}  // namespace marrowgate::store::components
