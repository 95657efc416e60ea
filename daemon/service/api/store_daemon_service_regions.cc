// The host region calls and stable local backing of the daemon API servicer.
//
// Every region takes one watch reference on its owner pid, so that the process monitor ends it
// with its owner, whether or not it has a time to live; unregistering it drops that reference
// again (the registry's sweep task drops that of an expired one). Regions with a time to live
// taking none was a fault: short-lived processes could fill the registry with such regions and
// leave it full for everyone until their time ran out (up to lifecycle.regions.max_ttl).
// Unregistering with force destroys a region that daemon-side users still reference, so it is
// served to local callers only. The region id, drawn from the OS random source, names a
// region; owner_pid is a consistency check and a lifetime hint, never a credential.
//
// RegisterRegion is served to local callers only (a region is memory shared with a process on
// this host), and bounds what it stores of a request before the registry keeps it for the
// region's life: the whole request, the client's names, its attach token and its IPC handle. Its
// owner_pid must be the calling process as the kernel says it (verify_caller_pid), after every
// check of the request: one client can neither fill another's per-owner bound nor, claiming
// many pids, the registry.
//
// A stable local backing holds one registry reference per activation, returned exactly once by
// its keepalive when the communicator drops the backing (or at once when the communicator
// refuses it).

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/store/replica/memory_tier_budget.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using RegionKind = RegionRegistry::RegionKind;

grpc::Status invalid(const std::string& message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

// The largest RegisterRegion request and fields kept with a region. A CUDA IPC memory handle is
// 64 bytes; the attach token a client names its own shared memory with is a name or a path.
constexpr size_t kMaxRegisterRegionRequestBytes = 64 * 1024;
constexpr size_t kMaxRegionNameBytes = 256;
constexpr size_t kMaxAttachTokenBytes = 1024;
constexpr size_t kMaxIpcHandleBytes = 64;

// INVALID_ARGUMENT naming the first field of `request` longer than its bound.
grpc::Status check_register_region_sizes(const v2::RegisterRegionRequest& request) {
  const size_t request_bytes = request.ByteSizeLong();
  if (request_bytes > kMaxRegisterRegionRequestBytes) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        absl::StrCat("RegisterRegion request is too large: ", request_bytes,
                                     " bytes (at most ", kMaxRegisterRegionRequestBytes, ")"));
  }
  const struct {
    const char* field;
    size_t size;
    size_t max;
  } fields[] = {
      {"session_id", request.session_id().size(), kMaxRegionNameBytes},
      {"region_name", request.region_name().size(), kMaxRegionNameBytes},
      {"host_shared.attach_token", request.host_shared().attach_token().size(),
       kMaxAttachTokenBytes},
      {"cuda_ipc_handle", request.cuda_ipc_handle().size(), kMaxIpcHandleBytes},
  };
  for (const auto& f : fields) {
    if (f.size > f.max) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          absl::StrCat(f.field, " must be at most ", f.max, " bytes, got ", f.size));
    }
  }
  return grpc::Status::OK;
}

// INVALID_ARGUMENT naming the field and its value when nothing here could back the region: a
// GPU this daemon does not have, more than that GPU's memory or the host's (the memory
// controller's limit, else physical memory), or an end past what a 64-bit offset holds. A
// figure that cannot be read bounds nothing. Such regions were accepted, a fault: a client could
// register 1 TiB of host memory on a host of 23 GiB, or VRAM on GPU 2^31-1 or of 2^64-1 bytes,
// for later calls to fail on or to trust.
grpc::Status check_region_backing(const RegionRegistry::RegionSpec& spec, IServiceStore* store) {
  if (spec.size_bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return invalid(absl::StrCat("size_bytes=", spec.size_bytes,
                                ": the region's end overflows a 64-bit offset"));
  }
  if (spec.kind == RegionKind::kVram) {
    absl::StatusOr<uint64_t> total = store != nullptr
                                         ? store->get_gpu_total_memory(spec.device_id)
                                         : absl::NotFoundError("no store engine");
    if (absl::IsNotFound(total.status())) {
      return invalid(absl::StrCat("device_id=", spec.device_id, ": no such GPU on this host"));
    }
    if (!total.ok()) return to_grpc_status(total.status());
    if (*total > 0 && spec.size_bytes > *total) {
      return invalid(absl::StrCat("size_bytes=", spec.size_bytes, " exceeds the memory of GPU ",
                                  spec.device_id, " (", *total, " bytes)"));
    }
    return grpc::Status::OK;
  }
  absl::StatusOr<uint64_t> host =
      store != nullptr ? store->host_memory_capacity() : store::host_memory_capacity();
  if (host.ok() && spec.size_bytes > *host) {
    return invalid(absl::StrCat("size_bytes=", spec.size_bytes, " exceeds this host's memory (",
                                *host, " bytes)"));
  }
  return grpc::Status::OK;
}

int32_t region_class_of(v2::HostSharedRegionClass value) {
  switch (value) {
    case v2::HOST_SHARED_REGION_CLASS_SCRATCH:
    case v2::HOST_SHARED_REGION_CLASS_ALLOCATOR:
      return static_cast<int32_t>(value);
    default:
      return v2::HOST_SHARED_REGION_CLASS_UNSPECIFIED;
  }
}

}  // namespace

grpc::Status StoreDaemonServiceImpl::RegisterRegion(grpc::ServerContext* context,
                                                    const v2::RegisterRegionRequest* request,
                                                    v2::RegisterRegionResponse* response) {
  return serve_("RegisterRegion", context, Gate::kUngated, [&](RpcContext& rpc) {
    rpc.span().set_attribute("mw.region.size_bytes", static_cast<int64_t>(request->size_bytes()));
    rpc.span().set_attribute("mw.region.ttl_ms", static_cast<int64_t>(request->ttl_ms()));
    rpc.span().set_attribute("mw.region.memory_kind", static_cast<int64_t>(request->memory_kind()));
    if (shutting_down_()) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
    }
    grpc::Status refused = check_startup_gate_();
    if (!refused.ok()) return refused;
    absl::Status local =
        materialization_target_storage::require_local_peer(context->peer(), "RegisterRegion");
    if (!local.ok()) return to_grpc_status(local);
    grpc::Status bounded = check_register_region_sizes(*request);
    if (!bounded.ok()) return bounded;
    if (request->owner_pid() <= 0) return invalid("owner_pid must be > 0");
    if (request->size_bytes() == 0) return invalid("size_bytes must be > 0");

    RegionRegistry::RegionSpec spec;
    spec.owner_pid = request->owner_pid();
    spec.size_bytes = request->size_bytes();
    spec.ttl_ms = request->ttl_ms();
    spec.session_id = request->session_id();
    spec.region_name = request->region_name();
    switch (request->memory_kind()) {
      case v2::REGION_MEMORY_KIND_HOST_SHARED: {
        spec.kind = RegionKind::kHostShared;
        spec.device_id = -1;
        if (!request->has_host_shared()) {
          return invalid("host_shared must be set for HOST_SHARED regions");
        }
        const v2::HostSharedRegionSpec& shared = request->host_shared();
        if (shared.daemon_managed() && !shared.attach_token().empty()) {
          return invalid("daemon-managed HOST_SHARED regions must not provide attach_token");
        }
        spec.daemon_managed = shared.daemon_managed();
        spec.region_class = region_class_of(shared.region_class());
        spec.attachment = shared.attach_token();
        break;
      }
      case v2::REGION_MEMORY_KIND_VRAM:
        rpc.span().set_attribute("mw.device.id", static_cast<int64_t>(request->device_id()));
        if (request->device_id() < 0) return invalid("device_id must be >= 0");
        spec.kind = RegionKind::kVram;
        spec.device_id = request->device_id();
        spec.attachment = request->cuda_ipc_handle();  // empty unless the oneof holds it
        if (spec.attachment.empty()) return invalid("cuda_ipc_handle must not be empty");
        break;
      default:
        return invalid("memory_kind is required");
    }

    grpc::Status backed = check_region_backing(spec, deps_.store_engine);
    if (!backed.ok()) return backed;

    // The registry's bounds per owner are a process's own only when the owner is the caller.
    absl::Status caller = materialization_target_storage::verify_caller_pid(
        context->peer(), request->owner_pid(), "owner_pid");
    if (!caller.ok()) return to_grpc_status(caller);
    // The owner is watched for every region, with a TTL or without: a region that outlived its
    // exited owner until its time ran out would hold registry capacity no one can free, and
    // short-lived owners could fill the registry so that every other client is refused. Watched
    // from before the region exists, so that no end of it (an expiry included) can come before
    // its reference.
    SessionLifecycleManager* owners = deps_.session_lifecycle_manager;
    if (owners != nullptr) owners->retain_pid(spec.owner_pid);
    absl::StatusOr<RegionRegistry::RegionDescription> region =
        deps_.region_registry->register_region(spec);
    if (!region.ok()) {
      if (owners != nullptr) owners->release_pid(spec.owner_pid);
      return to_grpc_status(region.status());
    }

    v2::RegionRef* ref = response->mutable_region();
    ref->set_region_id(region->region_id);
    const bool shared = region->kind == RegionKind::kHostShared;
    ref->set_memory_kind(shared ? v2::REGION_MEMORY_KIND_HOST_SHARED : v2::REGION_MEMORY_KIND_VRAM);
    ref->set_device_id(region->device_id);
    ref->set_size_bytes(region->size_bytes);
    response->set_ttl_ms(region->ttl_ms);
    if (region->expires_at != absl::InfiniteFuture()) {
      const int64_t micros = absl::ToUnixMicros(region->expires_at);
      response->mutable_expires_at()->set_seconds(micros / 1000000);
      response->mutable_expires_at()->set_nanos(static_cast<int32_t>(micros % 1000000) * 1000);
    }
    if (shared) {
      v2::HostSharedRegionSpec* out = response->mutable_host_shared();
      out->set_attach_token(region->attach_token);
      out->set_daemon_managed(region->daemon_managed);
      out->set_region_class(static_cast<v2::HostSharedRegionClass>(
          region_class_of(static_cast<v2::HostSharedRegionClass>(region->region_class))));
    }
    rpc.mark_ok();
    return grpc::Status::OK;
  });
}

grpc::Status StoreDaemonServiceImpl::UnregisterRegion(grpc::ServerContext* context,
                                                      const v2::UnregisterRegionRequest* request,
                                                      v2::UnregisterRegionResponse* response) {
  return serve_("UnregisterRegion", context, Gate::kUngated, [&](RpcContext& rpc) {
    rpc.span().set_attribute("mw.region.id", request->region_id());
    if (request->region_id().empty()) return invalid("region_id is required");
    grpc::Status refused = check_startup_gate_();
    if (!refused.ok()) return refused;
    if (request->owner_pid() <= 0) return invalid("owner_pid must be > 0");
    const bool force = request->has_force() && request->force();
    if (force) {
      absl::Status local =
          materialization_target_storage::require_local_peer(context->peer(), "UnregisterRegion");
      if (!local.ok()) return to_grpc_status(local);
    }
    absl::StatusOr<bool> released =
        deps_.region_registry->unregister_region(request->region_id(), request->owner_pid(), force);
    if (!released.ok()) return to_grpc_status(released.status());
    // The registry ended a region of this owner (it refuses another's): its watch reference goes.
    if (deps_.session_lifecycle_manager != nullptr) {
      deps_.session_lifecycle_manager->release_pid(request->owner_pid());
    }
    response->set_released(*released);
    rpc.mark_ok();
    return grpc::Status::OK;
  });
}

grpc::Status StoreDaemonServiceImpl::ActivateStableLocalBacking(
    grpc::ServerContext* context, const v2::ActivateStableLocalBackingRequest* request,
    v2::ActivateStableLocalBackingResponse* /*response*/) {
  return serve_("ActivateStableLocalBacking", context, Gate::kUngated, [&](RpcContext& rpc) {
    rpc.span().set_attribute("mw.region.id", request->region_id());
    rpc.span().set_attribute("mw.region.slot_bytes", static_cast<int64_t>(request->slot_bytes()));
    if (request->region_id().empty()) return invalid("region_id is required");
    if (request->owner_pid() <= 0) return invalid("owner_pid must be > 0");
    if (request->slot_bytes() == 0) return invalid("slot_bytes must be > 0");
    IServiceStore* store = deps_.store_engine;
    if (store == nullptr || !store->communication_engine_running()) {
      rpc.mark_ok();  // nothing serves backings: nothing to activate
      return grpc::Status::OK;
    }
    absl::StatusOr<RegionRegistry::StableLocalBacking> backing =
        deps_.region_registry->activate_stable_local_backing(request->region_id(),
                                                             request->owner_pid());
    if (!backing.ok()) return to_grpc_status(backing.status());
    auto refuse = [&](grpc::StatusCode code, const char* message) {
      absl::Status released = deps_.region_registry->release_ref(request->region_id());
      if (!released.ok()) {
        LOG(WARNING) << "stable_local_backing.release_failed region_id=" << request->region_id()
                     << " status=" << released;
      }
      return grpc::Status(code, message);
    };
    if (backing->addr == nullptr || backing->size == 0) {
      return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                    "HOST_SHARED region local mapping is unavailable");
    }
    if (request->slot_bytes() > backing->size) {
      return refuse(grpc::StatusCode::INVALID_ARGUMENT, "slot_bytes must not exceed region size");
    }
    if (backing->description.kind != RegionKind::kHostShared ||
        !backing->description.daemon_managed) {
      return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                    "stable local backing activation requires daemon-managed HOST_SHARED region");
    }
    std::shared_ptr<void> keepalive =
        adopt_region_reference(deps_.region_registry, request->region_id());
    IServiceStore::StableLocalBackingSpec spec;
    spec.backing_id = request->region_id();
    spec.base = backing->addr;
    spec.bytes = backing->size;
    spec.slot_bytes = request->slot_bytes();
    absl::Status activated = store->activate_stable_local_backing(spec, std::move(keepalive));
    if (!activated.ok()) return to_grpc_status(activated);
    rpc.mark_ok();
    return grpc::Status::OK;
  });
}

}  // namespace marrowgate::daemon
