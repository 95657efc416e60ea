#include "daemon/service/materialization/replica_lifecycle_service.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;

int64_t call_budget_ms(const RpcContext& context, int64_t cap_ms) {
  return lifecycle_wait_budget_ms(context.server_context()->deadline(),
                                  std::chrono::system_clock::now(), cap_ms);
}

// A zero budget only looks: the wait must not block once the deadline has passed.
std::optional<absl::Status> wait_within(const ReplicaSessionTable::Entry& entry,
                                        int64_t budget_ms) {
  if (entry.ready_signal != nullptr && budget_ms <= 0) {
    return entry.ready_signal->wait_for(absl::ZeroDuration());
  }
  return wait_for_replica_ready(entry, budget_ms);
}

// The host for a CPU target, else GPU 0 with the UUID it is registered under: replicas are keyed
// by their device's full key.
DeviceKey device_of_type(v2::DeviceType type, const store::replica::GpuUuidRegistry& gpu_uuids) {
  if (type == v2::DEVICE_TYPE_CPU) return DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
  return gpu_uuids.gpu_location(0);
}

}  // namespace

std::optional<absl::Status> wait_for_replica_ready(const ReplicaSessionTable::Entry& entry,
                                                   int64_t timeout_ms) {
  if (entry.ready_signal == nullptr) return absl::OkStatus();
  if (timeout_ms <= 0) return entry.ready_signal->wait();
  return entry.ready_signal->wait_for(absl::Milliseconds(timeout_ms));
}

int64_t lifecycle_wait_budget_ms(std::chrono::system_clock::time_point deadline,
                                 std::chrono::system_clock::time_point now, int64_t cap_ms) {
  if (deadline == std::chrono::system_clock::time_point::max()) return cap_ms;
  if (deadline <= now) return 0;
  const int64_t left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return std::min(left, cap_ms);
}

grpc::Status ReplicaLifecycleService::confirm_replica(RpcContext& context,
                                                      const v2::ConfirmReplicaRequest& request,
                                                      v2::ConfirmReplicaResponse& response) const {
  if (context.enabled()) context.span().set_attribute("mw.disk.path", request.disk_path());
  context.span().set_attribute("mw.device.type",
                               static_cast<int64_t>(request.target_device_type()));
  response.set_disk_path(request.disk_path());
  std::optional<ReplicaSessionTable::Entry> entry;
  if (!request.replica_uuid().empty()) entry = deps_.sessions->find_session(request.replica_uuid());
  if (!entry.has_value()) {
    response.set_code(0);
    context.mark_ok();
    return grpc::Status::OK;
  }
  const std::optional<absl::Status> ready =
      wait_within(*entry, call_budget_ms(context, deps_.max_wait_ms));
  if (!ready.has_value()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "confirm timeout");
  }
  if (!ready->ok()) {
    response.set_code(1);
    return to_grpc_status(*ready);
  }
  response.set_code(0);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status ReplicaLifecycleService::unload_replica(RpcContext& context,
                                                     const v2::UnloadReplicaRequest& request,
                                                     v2::UnloadReplicaResponse& response) const {
  if (context.enabled()) {
    if (!request.disk_path().empty()) {
      context.span().set_attribute("mw.disk.path", request.disk_path());
    }
    if (request.has_pid()) context.span().set_attribute("mw.pid", int64_t{request.pid()});
  }
  response.set_disk_path(request.disk_path());
  auto done = [&] {
    response.set_code(0);
    context.mark_ok();
    return grpc::Status::OK;
  };
  if (request.target_device_type() == v2::DEVICE_TYPE_DISK) return done();

  const std::string& uuid = request.replica_uuid();
  std::optional<ReplicaKey> key;
  if (!uuid.empty()) {
    if (std::optional<ReplicaSessionTable::Entry> entry = deps_.sessions->find_session(uuid)) {
      key = entry->key;
    }
  }
  if (!key.has_value() && !request.disk_path().empty()) {
    const store::replica::GpuUuidRegistry& gpu_uuids =
        deps_.gpu_uuids != nullptr ? *deps_.gpu_uuids : store::replica::GpuUuidRegistry::instance();
    key = ReplicaKey{request.disk_path(), std::nullopt,
                     device_of_type(request.target_device_type(), gpu_uuids), 0};
  }
  if (!key.has_value()) return done();

  if (request.has_pid()) {
    const int32_t pid = request.pid();
    absl::Status released = deps_.lifecycle != nullptr
                                ? deps_.lifecycle->release_use_lease(*key, pid)
                                : absl::NotFoundError("no session lifecycle manager");
    if (deps_.lifecycle != nullptr && absl::IsNotFound(released)) {
      VLOG(1) << "release_use_lease not found: artifact_id=" << key->artifact_id
              << " dev=" << key->device.device_id << " pid=" << pid << " replica_uuid=" << uuid;
    } else if (!released.ok() && deps_.lifecycle != nullptr) {
      LOG(WARNING) << "failed to release use lease: artifact_id=" << key->artifact_id
                   << " dev=" << key->device.device_id << " pid=" << pid << " replica_uuid=" << uuid
                   << " status=" << released;
    }
    // A released use lease drops the reference through its finalizers; otherwise drop it here.
    if (!released.ok()) deps_.refs->remove_ref(*key, pid);
  }
  // Checked with or without a pid: unloading a replica another process still holds frees memory
  // that process goes on reading (the GPU memory it mapped through its IPC handle, host memory
  // the next load reuses), so it would read freed or another artifact's bytes. While any process
  // holds it the replica stays loaded.
  if (deps_.refs->has_holders(*key)) return done();

  absl::Status unloaded = deps_.store != nullptr ? deps_.store->unload_replica(*key)
                                                 : absl::NotFoundError("replica not found");
  if (!unloaded.ok()) {
    response.set_code(1);
    return to_grpc_status(unloaded);
  }
  if (!uuid.empty() && !deps_.sessions->remove_session(uuid)) {
    VLOG(2) << "unload: session not found for replica_uuid=" << uuid;
  }
  return done();
}

grpc::Status ReplicaLifecycleService::wait_replica_verification(
    RpcContext& context, const v2::WaitReplicaVerificationRequest& request,
    v2::WaitReplicaVerificationResponse& response) const {
  const std::string& uuid = request.replica_uuid();
  if (context.enabled() && !uuid.empty()) context.span().set_attribute("mw.replica.id", uuid);
  VerificationTracker* tracker = deps_.sessions->verification();
  auto answer = [&](int state, const std::string& message) {
    response.set_status(static_cast<v2::VerificationStatus>(state));
    if (!message.empty()) response.set_err_msg(message);
  };
  if (uuid.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "replica_uuid is required");
  }
  // An answer about a replica or an artifact the daemon does not know would vouch for nothing:
  // OK without a status read as no news, and the outcome of one artifact's replica given for an
  // artifact_id the replica does not hold (any id at all) read as that artifact verified. The id
  // is the one MaterializeReplica answered as the replica's artifact_id; empty, it is not checked.
  std::optional<ReplicaSessionTable::Entry> entry = deps_.sessions->find_session(uuid);
  if (entry.has_value() && !request.artifact_id().empty() &&
      request.artifact_id() != entry->key.artifact_id) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "artifact_id is not the artifact of the replica under replica_uuid");
  }
  if (tracker != nullptr) {
    if (std::optional<std::pair<int, std::string>> terminal = tracker->terminal_result(uuid)) {
      answer(terminal->first, terminal->second);
      context.mark_ok();
      return grpc::Status::OK;
    }
  }
  if (!entry.has_value()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "no replica is known under replica_uuid: none is pending and no outcome "
                        "is recorded");
  }
  const int64_t timeout = request.timeout_ms();
  const int64_t cap = timeout >= 1 && timeout < deps_.max_wait_ms ? timeout : deps_.max_wait_ms;
  const std::optional<absl::Status> ready = wait_within(*entry, call_budget_ms(context, cap));
  if (!ready.has_value()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "verification wait timeout");
  }
  // Readiness alone proves nothing about the bytes: passed for a finished load that checked no
  // digest would report unchecked bytes as verified. The tracker knows whether the load checked
  // them, and records the outcome so that later calls answer it at once.
  std::pair<int, std::string> settled =
      tracker != nullptr
          ? tracker->settle(uuid, *ready)
          : std::pair<int, std::string>(
                ready->ok() ? VerificationTracker::kNotVerified : VerificationTracker::kFailed,
                ready->ok() ? VerificationTracker::kNotVerifiedMessage
                            : std::string(ready->message()));
  answer(settled.first, settled.second);
  if (!ready->ok()) return to_grpc_status(*ready);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
