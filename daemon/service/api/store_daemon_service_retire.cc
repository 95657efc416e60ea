// DeregisterArtifact and RetirePublishedReplica. DeregisterArtifact: the client's lease-in-place lease on an artifact is ended (quiesced, the
// replica withdrawn from the global store, drained when asked, revoked), then what the daemon
// holds of the artifact goes: its GPU replicas' registrations, its loaded replicas, its managed
// copy on shared disk and its disk import entry. Only the lease can fail the call; every later
// step is best effort and says what it could not do in the response's message.
// RetirePublishedReplica ends a publication of a client's memory the same way (the lease found
// by its id or by artifact and device, a missing one an error) and then the publication record.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/store/components/disk_location_path.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/core/source_registry.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace gs = global_store::v1;
using materialization_target_storage::require_local_peer;
using store::loading::ReplicaKey;

constexpr uint32_t kDefaultDrainTimeoutMs = 30000;
// The local exports' drain is waited for in slices of this length at most, so that shutdown and a
// caller who gave up end the wait at once instead of after the whole drain timeout.
constexpr absl::Duration kDrainSlice = absl::Seconds(1);

template <typename Response>
void append_response_message(Response* response, absl::string_view text) {
  if (response == nullptr || text.empty()) return;
  if (!response->has_message() || response->message().empty()) {
    response->set_message(std::string(text));
  } else {
    response->set_message(absl::StrCat(response->message(), "; ", text));
  }
}

absl::StatusOr<std::optional<std::string>> view_id_from_byte_space(
    const common::v1::ByteSpaceRef& space) {
  switch (space.kind()) {
    case common::v1::BYTE_SPACE_KIND_UNSPECIFIED:
    case common::v1::BYTE_SPACE_KIND_CANONICAL:
      return std::optional<std::string>();
    case common::v1::BYTE_SPACE_KIND_VIEW:
      if (space.id().empty()) return absl::InvalidArgumentError("byte_space VIEW requires id");
      return std::optional<std::string>(space.id());
    default:
      return absl::InvalidArgumentError("unsupported byte_space kind");
  }
}

struct FoundLease {
  LipLeaseKey key;
  LipLease lease;
};

absl::StatusOr<FoundLease> find_active_lease_replica(const LipManager& lips,
                                                     const std::string& artifact_id,
                                                     const std::optional<std::string>& view_id,
                                                     std::optional<int32_t> device_id) {
  const std::string view = view_id.value_or("");
  if (device_id.has_value()) {
    LipLeaseKey key{artifact_id, view, *device_id};
    std::optional<LipLease> lease = lips.find_lease(key);
    if (!lease.has_value()) return absl::NotFoundError("no active lease for artifact");
    return FoundLease{std::move(key), *std::move(lease)};
  }
  std::vector<LipLease> leases = lips.list_active_leases_for_artifact(artifact_id, view);
  if (leases.empty()) return absl::NotFoundError("no active lease for artifact");
  if (leases.size() > 1) {
    return absl::InvalidArgumentError("device_id required to disambiguate replicas");
  }
  LipLeaseKey key{artifact_id, view, leases[0].device_id};
  return FoundLease{std::move(key), std::move(leases[0])};
}

// What a retirement needs beside the lease: the store, and how to tell that the wait should end
// early (the daemon stops, the caller gave up). A drain timeout runs to 2^32-1 ms (49 days):
// without these ends a stopping daemon hung on every drain wait in flight, and a caller that had
// gone held a server thread for its whole timeout.
struct RetireContext {
  LipManager& lips;
  store::components::IGlobalStoreClient* global_store;  // may be null
  std::function<absl::Status()> interrupted;            // OK while the wait may go on
};

// The context of a retirement served to `server`: its waits end when the daemon begins to stop
// or the caller gives up.
RetireContext retire_context(LipManager& lips, store::components::IGlobalStoreClient* global_store,
                             const std::atomic<bool>* shutting_down, grpc::ServerContext* server,
                             const char* method) {
  return RetireContext{lips, global_store, [shutting_down, server, method]() -> absl::Status {
                         if (shutting_down != nullptr && shutting_down->load()) {
                           return absl::UnavailableError("daemon is shutting down");
                         }
                         if (server != nullptr && server->IsCancelled()) {
                           return absl::CancelledError(
                               absl::StrCat(method, " cancelled by the caller"));
                         }
                         return absl::OkStatus();
                       }};
}

struct RetireOutcome {
  bool drained = false;
  std::optional<std::string> replica_id;
};

absl::Status drain_timed_out() {
  return absl::DeadlineExceededError("drain timed out; artifact remains quiesced");
}

absl::StatusOr<RetireOutcome> retire_quiesced_artifact(const RetireContext& ctx,
                                                       const std::string& artifact_id,
                                                       const LipLeaseKey& key, bool wait_for_drain,
                                                       uint32_t drain_timeout_ms,
                                                       std::optional<std::string> operation_id) {
  RetireOutcome outcome;
  outcome.drained = !wait_for_drain;
  const absl::Time deadline = absl::Now() + absl::Milliseconds(drain_timeout_ms);
  outcome.replica_id = ctx.lips.find_registration_id(key);
  std::optional<std::string_view> op;
  if (operation_id.has_value()) op = *operation_id;
  if (outcome.replica_id.has_value() && !outcome.replica_id->empty()) {
    if (ctx.global_store == nullptr || !ctx.global_store->is_connected()) {
      return absl::FailedPreconditionError("Global Store client unavailable");
    }
    absl::StatusOr<bool> marked = ctx.global_store->mark_replica_unavailable(
        artifact_id, *outcome.replica_id, "retire", op);
    if (!marked.ok() && !absl::IsNotFound(marked.status())) return marked.status();
    if (wait_for_drain) {
      // One wait of the store for the time left. The call observes shutdown and the caller while
      // it waits, and ends with them.
      const int64_t left_ms = std::clamp<int64_t>(absl::ToInt64Milliseconds(deadline - absl::Now()),
                                                  0, drain_timeout_ms);
      const auto interrupted = [&ctx] { return !ctx.interrupted().ok(); };
      absl::StatusOr<store::components::ReplicaDrainStatus> drain =
          ctx.global_store->wait_replica_drain(
              *outcome.replica_id, drain_timeout_ms == 0 ? 0 : static_cast<uint32_t>(left_ms), op,
              interrupted);
      if (!drain.ok()) {
        if (absl::IsCancelled(drain.status())) MG_RETURN_IF_ERROR(ctx.interrupted());
        if (!absl::IsNotFound(drain.status())) return drain.status();
      } else if (!drain->drained) {
        return drain_timed_out();
      }
    }
  }
  if (wait_for_drain) {
    // The local staged exports (peers' transport-chunk locks), by the lease table's own poll.
    while (true) {
      const absl::Time now = absl::Now();
      if (now >= deadline) return drain_timed_out();
      if (ctx.lips.wait_for_staged_exports_drained(key, std::min(deadline, now + kDrainSlice))) {
        break;
      }
      MG_RETURN_IF_ERROR(ctx.interrupted());
    }
    outcome.drained = true;
  }
  return outcome;
}

absl::StatusOr<RetireOutcome> retire_and_revoke_lease(const RetireContext& ctx,
                                                      const std::string& artifact_id,
                                                      const FoundLease& found, bool wait_for_drain,
                                                      uint32_t drain_timeout_ms,
                                                      std::optional<std::string> operation_id) {
  MG_ASSIGN_OR_RETURN(RetireOutcome outcome,
                      retire_quiesced_artifact(ctx, artifact_id, found.key, wait_for_drain,
                                               drain_timeout_ms, std::move(operation_id)));
  MG_RETURN_IF_ERROR(ctx.lips.revoke(found.lease.registration_id));
  return outcome;
}

// The registered replicas of the artifact (and view) on the device, or, when none is, the one
// key the arguments name.
std::vector<ReplicaKey> collect_local_replica_keys(IServiceStore* store,
                                                   const std::string& artifact_id,
                                                   const std::optional<std::string>& view_id,
                                                   std::optional<int32_t> device_id,
                                                   const std::optional<LipLeaseKey>& lease_key) {
  std::vector<ReplicaKey> keys;
  if (store != nullptr) {
    for (const IServiceStore::ReplicaStatusRecord& r : store->list_replicas()) {
      const ReplicaKey& key = r.key;
      if (key.artifact_id != artifact_id) continue;
      const bool view_matches = view_id.has_value()
                                    ? key.view_id == view_id
                                    : (!key.view_id.has_value() || key.view_id->empty());
      if (!view_matches) continue;
      if (device_id.has_value()) {
        const bool cpu = key.device.kind == store::DeviceKey::Kind::kCpu;
        const bool gpu_here = key.device.kind == store::DeviceKey::Kind::kGpu &&
                              key.device.device_id == *device_id;
        if (*device_id < 0 ? !cpu : !gpu_here) continue;
      }
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  if (keys.empty()) {
    ReplicaKey key;
    key.artifact_id = artifact_id;
    key.view_id = view_id;
    const int32_t ordinal = device_id.has_value()   ? *device_id
                            : lease_key.has_value() ? lease_key->device_id
                                                    : -1;
    key.device.kind = ordinal >= 0 ? store::DeviceKey::Kind::kGpu : store::DeviceKey::Kind::kCpu;
    key.device.device_id = ordinal;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Tombstones and deletes the artifact's managed copies on shared disk in this cluster. A recorded
// path is relative to the cluster's object root (disk_location_storage_path also reads the older
// storage-relative form). A copy is deleted only when its directory is plain names strictly below
// clusters/<id>/objects/, and
// it is removed by descriptors beneath the storage path, links removed and never followed: the
// recorded path comes from the global store, and "objects/." or a link must not reach the
// cluster's other objects or anything outside.
void purge_shared_disk_artifact(store::components::IGlobalStoreClient* global_store,
                                const std::string& artifact_id,
                                const std::filesystem::path& storage_path,
                                v2::DeregisterArtifactResponse* response) {
  if (global_store == nullptr || !global_store->is_connected()) {
    append_response_message(response, "shared disk purge skipped: Global Store client unavailable");
    return;
  }
  absl::StatusOr<std::string> cluster_id = global_store->get_server_info();
  if (!cluster_id.ok() || cluster_id->empty()) {
    append_response_message(response, "shared disk purge skipped: cluster_id unavailable");
    return;
  }
  absl::StatusOr<std::vector<store::components::ArtifactDiskLocationRecord>> locations =
      global_store->list_artifact_disk_locations(artifact_id, /*include_deleted=*/true);
  if (!locations.ok()) {
    append_response_message(response, "shared disk purge skipped: disk locations unavailable");
    return;
  }
  const std::vector<std::string> prefix = {"clusters", *cluster_id, "objects"};
  struct Candidate {
    std::string recorded;  // the location's path as the store keeps it
    std::string relative;  // its directory relative to the storage path
  };
  std::vector<Candidate> candidates;
  for (const store::components::ArtifactDiskLocationRecord& location : *locations) {
    if (location.cluster_id != *cluster_id) continue;
    if (location.kind != gs::DISK_LOCATION_KIND_MANAGED) continue;
    if (location.relative_path.empty()) continue;
    absl::StatusOr<std::string> relative =
        store::components::disk_location_storage_path(*cluster_id, location.relative_path);
    if (!relative.ok()) continue;
    const std::filesystem::path path(*relative);
    if (!path.has_relative_path() || path.has_root_directory()) continue;
    size_t matched = 0;
    size_t count = 0;
    for (const std::filesystem::path& component : path) {
      if (count < prefix.size() && component.string() == prefix[count]) ++matched;
      ++count;
    }
    if (matched < prefix.size() || count <= prefix.size()) continue;
    candidates.push_back({location.relative_path, *std::move(relative)});
  }
  for (const Candidate& candidate : candidates) {
    absl::Status tombstone = global_store->upsert_artifact_disk_location(
        artifact_id, *cluster_id, candidate.recorded, gs::DISK_LOCATION_KIND_MANAGED,
        /*is_deleted=*/true);
    if (!tombstone.ok()) {
      append_response_message(response,
                              absl::StrCat("shared disk tombstone failed: ", tombstone.message()));
    }
  }
  if (storage_path.empty()) {
    append_response_message(response, "shared disk purge skipped: storage_path missing");
    return;
  }
  const bool single_cluster_component =
      std::filesystem::path(*cluster_id).filename().string() == *cluster_id &&
      *cluster_id != "." && *cluster_id != "..";
  for (const Candidate& candidate : candidates) {
    if (!single_cluster_component) {
      append_response_message(
          response, absl::StrCat("shared disk purge path rejected: cluster id ", *cluster_id,
                                 " is not one path component"));
      continue;
    }
    absl::Status removed = common::remove_tree_beneath(storage_path, candidate.relative);
    if (removed.ok()) continue;
    const bool rejected = absl::IsInvalidArgument(removed) || absl::IsFailedPrecondition(removed);
    append_response_message(
        response, absl::StrCat(rejected ? "shared disk purge path rejected: "
                                        : "shared disk purge failed: ",
                               removed.message()));
  }
}

}  // namespace

grpc::Status StoreDaemonServiceImpl::open_retirement_(RpcContext& rpc,
                                                      const std::string& artifact_id,
                                                      const std::string* operation_id) const {
  if (!artifact_id.empty()) rpc.span().set_attribute("mw.artifact.id", artifact_id);
  if (rpc.enabled() && operation_id != nullptr) {
    rpc.span().set_attribute("mw.operation.id", *operation_id);
  }
  if (shutting_down_()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  return check_startup_gate_();
}

grpc::Status StoreDaemonServiceImpl::DeregisterArtifact(
    grpc::ServerContext* context, const v2::DeregisterArtifactRequest* request,
    v2::DeregisterArtifactResponse* response) {
  RpcContext rpc("DeregisterArtifact", context, options_.telemetry_enabled);
  grpc::Status opened = open_retirement_(
      rpc, request->artifact_id(),
      request->has_operation_id() ? &request->operation_id() : nullptr);
  if (!opened.ok()) return opened;
  // It destroys what the caller may not own and carries no token: local callers only.
  absl::Status local = require_local_peer(context->peer(), "DeregisterArtifact");
  if (!local.ok()) return to_grpc_status(local);
  const std::string& artifact_id = request->artifact_id();
  if (artifact_id.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is required");
  }
  const bool keep = request->has_keep_shared_disk_copy() && request->keep_shared_disk_copy();
  absl::StatusOr<std::optional<std::string>> view_id =
      view_id_from_byte_space(request->byte_space());
  if (!view_id.ok()) return to_grpc_status(view_id.status());
  std::optional<int32_t> device_id;
  if (request->has_device_id()) device_id = request->device_id();

  // The lease phase: NotFound anywhere in it means there is no lease to end.
  std::optional<FoundLease> retired;
  bool drained = true;
  if (deps_.lip_manager != nullptr) {
    const RetireContext ctx =
        retire_context(*deps_.lip_manager, deps_.global_store_client.get(), deps_.shutting_down,
                       context, "DeregisterArtifact");
    absl::Status phase = [&]() -> absl::Status {
      MG_ASSIGN_OR_RETURN(FoundLease found, find_active_lease_replica(*deps_.lip_manager,
                                                                      artifact_id, *view_id,
                                                                      device_id));
      if (request->has_owner_pid() && request->owner_pid() != found.lease.owner_pid) {
        return absl::PermissionDeniedError("owner_pid mismatch for active lease");
      }
      // Under the found lease's own key, device included: the artifact's first lease in the
      // table may be another GPU's, which would get a time to live no one asked for while the
      // lease being retired kept its old one and could expire mid-drain.
      if (request->has_extend_ttl_ms() && request->extend_ttl_ms() != 0) {
        MG_RETURN_IF_ERROR(
            deps_.lip_manager->extend_lease_ttl(found.key, request->extend_ttl_ms()));
      }
      deps_.lip_manager->quiesce(found.key);
      std::optional<std::string> operation_id;
      if (request->has_operation_id()) operation_id = request->operation_id();
      MG_ASSIGN_OR_RETURN(
          RetireOutcome outcome,
          retire_and_revoke_lease(
              ctx, artifact_id, found, request->wait_for_drain(),
              request->has_drain_timeout_ms() ? request->drain_timeout_ms()
                                              : kDefaultDrainTimeoutMs,
              std::move(operation_id)));
      drained = outcome.drained;
      retired = std::move(found);
      return absl::OkStatus();
    }();
    if (absl::IsNotFound(phase)) {
      append_response_message(response, "no active lease found; proceeding with stateless retire");
    } else if (!phase.ok()) {
      return to_grpc_status(phase);
    }
  } else {
    append_response_message(response, "no active lease found; proceeding with stateless retire");
  }
  response->set_drained(drained);
  response->set_removed(true);

  std::optional<LipLeaseKey> lease_key;
  if (retired.has_value()) lease_key = retired->key;
  // The GPUs to withdraw from the global store. A view is withdrawn and purged by nothing here: the global store's records
  // and the shared-disk copy are the canonical artifact's, so withdrawing them for one view would
  // hide the canonical replicas this daemon still serves from every peer, and the purge would
  // delete the artifact's only durable copy.
  std::vector<int32_t> devices;
  if (!view_id->has_value()) {
    auto add_device = [&](int32_t d) {
      if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
    };
    if (retired.has_value()) add_device(retired->key.device_id);
    if (device_id.has_value()) add_device(*device_id);
    if (devices.empty()) {
      for (const ReplicaKey& key : collect_local_replica_keys(deps_.store_engine, artifact_id,
                                                              std::nullopt, std::nullopt,
                                                              std::nullopt)) {
        if (key.device.kind == store::DeviceKey::Kind::kGpu && key.device.device_id >= 0) {
          add_device(key.device.device_id);
        }
      }
    }
  }
  // Withdrawn before the local replicas go, so that no peer is sent to a replica already gone.
  for (int32_t d : devices) {
    // A negative ordinal (a deregistration of CPU replicas) names no GPU. Asked anyway, the
    // engine's unsigned ordinal would wrap to GPU 4294967295, which no replica record of this
    // worker has: the call could withdraw nothing and loses nothing, so it is not made, and a
    // store that cannot be reached adds no failure note for a withdrawal that had nothing to do.
    if (d < 0 || deps_.store_engine == nullptr) continue;
    absl::Status unregistered =
        deps_.store_engine->unregister_replica_by_worker(artifact_id, static_cast<uint32_t>(d));
    if (!unregistered.ok() && !absl::IsNotFound(unregistered)) {
      append_response_message(
          response, absl::StrCat("Global Store deregister failed: ", unregistered.message()));
    }
  }
  if (retired.has_value()) {
    absl::flat_hash_set<std::string> regions;
    for (const RegisterStorageMeta& storage : retired->lease.storages) {
      if (!storage.region_id.empty() && regions.insert(storage.region_id).second) {
        response->add_released_region_ids(storage.region_id);
      }
    }
  }
  for (const ReplicaKey& key :
       collect_local_replica_keys(deps_.store_engine, artifact_id, *view_id, device_id, lease_key)) {
    absl::Status retire = deps_.store_engine != nullptr ? deps_.store_engine->retire_replica(key)
                                                        : absl::NotFoundError("no store engine");
    if (!retire.ok() && !absl::IsNotFound(retire)) {
      append_response_message(response,
                              absl::StrCat("local retire failed for device_id=",
                                           key.device.device_id, ": ", retire.message()));
    }
  }
  if (!keep && !view_id->has_value()) {
    purge_shared_disk_artifact(deps_.global_store_client.get(), artifact_id, options_.storage_path,
                               response);
  }
  if (deps_.source_registry != nullptr && !deps_.source_registry->erase(artifact_id)) {
    VLOG(1) << "DeregisterArtifact: no local disk import entry for artifact_id=" << artifact_id;
  }
  rpc.mark_ok();
  return grpc::Status::OK;
}

grpc::Status StoreDaemonServiceImpl::RetirePublishedReplica(
    grpc::ServerContext* context, const v2::RetirePublishedReplicaRequest* request,
    v2::RetirePublishedReplicaResponse* response) {
  RpcContext rpc("RetirePublishedReplica", context, options_.telemetry_enabled);
  grpc::Status opened = open_retirement_(
      rpc, request->artifact_id(),
      request->has_operation_id() ? &request->operation_id() : nullptr);
  if (!opened.ok()) return opened;
  // A lease id is the publication id, which the global store knows: the call carries no proof
  // of its caller, so it is served to local callers only.
  absl::Status local = require_local_peer(context->peer(), "RetirePublishedReplica");
  if (!local.ok()) return to_grpc_status(local);
  const std::string& artifact_id = request->artifact_id();
  if (artifact_id.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is required");
  }
  absl::StatusOr<std::optional<std::string>> view_id =
      view_id_from_byte_space(request->byte_space());
  if (!view_id.ok()) return to_grpc_status(view_id.status());
  if (deps_.lip_manager == nullptr) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no active lease for artifact");
  }
  LipManager& lips = *deps_.lip_manager;
  std::optional<int32_t> device_id;
  if (request->has_device_id()) device_id = request->device_id();

  absl::StatusOr<FoundLease> found = [&]() -> absl::StatusOr<FoundLease> {
    if (!request->has_lease_id() || request->lease_id().empty()) {
      return find_active_lease_replica(lips, artifact_id, *view_id, device_id);
    }
    std::optional<LipLeaseKey> key = lips.find_lease_key_for_registration(request->lease_id());
    if (!key.has_value()) return absl::NotFoundError("lease_id not found");
    std::optional<LipLease> lease = lips.find_lease(*key);
    if (!lease.has_value()) return absl::NotFoundError("no active lease for lease_id");
    if (key->artifact_id != artifact_id) {
      return absl::InvalidArgumentError("lease_id does not match artifact_id");
    }
    if (view_id->has_value() && **view_id != key->view_id) {
      return absl::InvalidArgumentError("lease_id does not match byte_space");
    }
    if (device_id.has_value() && *device_id != key->device_id) {
      return absl::InvalidArgumentError("lease_id does not match device_id");
    }
    return FoundLease{*key, *std::move(lease)};
  }();
  if (!found.ok()) return to_grpc_status(found.status());
  if (request->has_owner_pid() && request->owner_pid() != found->lease.owner_pid) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "owner_pid mismatch for active lease");
  }
  lips.quiesce(found->key);
  std::optional<std::string> operation_id;
  if (request->has_operation_id()) operation_id = request->operation_id();
  absl::StatusOr<RetireOutcome> outcome = retire_and_revoke_lease(
      retire_context(lips, deps_.global_store_client.get(), deps_.shutting_down, context,
                     "RetirePublishedReplica"),
      artifact_id, *found, request->wait_for_drain(),
      request->has_drain_timeout_ms() ? request->drain_timeout_ms() : kDefaultDrainTimeoutMs,
      operation_id);
  if (!outcome.ok()) return to_grpc_status(outcome.status());

  const MaterializationController* controller = deps_.materialization_controller;
  if (!found->lease.registration_id.empty() && controller != nullptr) {
    const std::string retiring = operation_id.has_value() && !operation_id->empty()
                                     ? *operation_id
                                     : std::string("retire_published_replica");
    absl::Status retired = controller->retire_published_replica(found->lease.registration_id,
                                                                retiring, /*release_lease=*/true);
    if (!retired.ok() && !absl::IsNotFound(retired)) return to_grpc_status(retired);
  }
  response->set_drained(outcome->drained);
  response->set_removed(true);
  rpc.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
