// Unloading, retiring and clearing replicas, and switching their remote access. Remote access at a
// location is always withdrawn before its memory is released, and memory that peers or clients
// still hold is never released: the load controller refuses a location with exported chunks. A
// replica retired or cleared while local readers still map its host memory keeps that memory
// for them (their pin holds the region, and it goes with the last of them); the refused release
// is still a failure of the retirement, as any other, but clearing leaves it to them and counts
// it as kept. Counted as a failure, it answered every ClearMem made while any client mapped a
// replica INTERNAL "clear_mem() returned -1" and logged a failure "during shutdown" when no
// shutdown ran: a ClearMem is answered with what it did, and only the engine's shutdown says so.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/store/components/communication_manager.h"
#include "core/store/replica/communicator_tensor_registrar.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using replica::MemoryState;

constexpr absl::Duration kProbeWindow = absl::Milliseconds(250);
constexpr absl::Duration kProbeStep = absl::Milliseconds(5);

MemoryLocation location_of(const ReplicaKey& key) {
  return key.device.kind == DeviceKey::Kind::kCpu ? MemoryLocation::kCpu : MemoryLocation::kGpu;
}

uint64_t size_or_zero(const replica::Replica& r) {
  absl::StatusOr<uint64_t> size = r.artifact_size();
  return size.ok() ? *size : 0;
}

std::string unload_prefix(const ReplicaKey& key) {
  return absl::StrCat("ReplicaRuntime::unload_replica artifact=", key.artifact_id,
                      " device=", key.device.device_id);
}

// A replica that left the registry is verified by nobody any more: requests waiting to reuse it
// wake and find its key free, and an ingestion still checking its bytes cannot pass them (it
// holds the replica, so the memory it reads stays mapped until it lets go). Its bytes count as
// checked no longer.
void end_verification_of_retired(replica::Replica& r) {
  r.cancel_verification();
  r.clear_bytes_verified(MemoryLocation::kCpu);
  r.clear_bytes_verified(MemoryLocation::kGpu);
}

// Whether chunks of the location are marked exported: a client's memfd or IPC lease holds them.
bool mapped_by_clients(const replica::Replica& r, MemoryLocation location) {
  const replica::ReplicaLoadController* controller = r.load_controller();
  if (controller == nullptr || controller->memory_authority() == nullptr) return false;
  return controller->memory_authority()->exported_chunk_count(controller->replica_key(),
                                                              location) > 0;
}

// The replicas clear_mem leaves to their clients, named in its INFO line: the first few keys.
constexpr size_t kKeptNamed = 16;

}  // namespace

absl::Status ReplicaRuntime::disable_remote_memory_access_(
    const ReplicaKey& key, const std::shared_ptr<replica::Replica>& replica,
    MemoryLocation location) {
  replica::CommunicatorTensorRegistrar* registrar = registrar_();
  if (registrar == nullptr || replica == nullptr) return absl::OkStatus();
  absl::Status s = replica->disable_remote_memory_access(location, *registrar);
  if (absl::IsNotFound(s)) return absl::OkStatus();
  if (!s.ok()) return s;
  publish_remote_access_event_(key, location, /*enabled=*/false);
  return absl::OkStatus();
}

absl::Status ReplicaRuntime::unload_replica(const ReplicaKey& key_in) {
  const ReplicaKey key = canonical_replica_key(key_in);
  absl::StatusOr<std::shared_ptr<replica::Replica>> found = replica_registry().find(key);
  if (!found.ok()) {
    VLOG(1) << unload_prefix(key) << " not found in registry: " << found.status();
    return absl::NotFoundError(absl::StrCat(
        "ReplicaRuntime::unload_replica: artifact=", key.artifact_id, " device=",
        key.device.device_id, " not found in registry: ", found.status().ToString()));
  }
  const std::shared_ptr<replica::Replica>& r = *found;
  const uint64_t size = size_or_zero(*r);
  const MemoryLocation location = location_of(key);
  const char* where = location_name(location);

  if (absl::Status s = disable_remote_memory_access_(key, r, location); !s.ok()) {
    return absl::Status(
        s.code(), absl::StrCat("ReplicaRuntime::unload_replica: disable_remote_memory_access failed "
                               "for artifact=",
                               key.artifact_id, " device=", key.device.device_id,
                               " location=", where, " status=", s.ToString()));
  }

  // A load may be about to allocate: give it a short window before treating the unload as a
  // no-op. The state is tested before the clock, so an allocated replica never waits.
  const absl::Time probe_start = absl::Now();
  for (;;) {
    const MemoryState state = r->get_memory_state(location);
    if (state != MemoryState::kUninitialized && state != MemoryState::kUnallocated) break;
    if (absl::Now() - probe_start >= kProbeWindow) {
      VLOG(1) << unload_prefix(key)
              << ": no allocation observed after probe window; treating as no-op unload.";
      return absl::OkStatus();
    }
    absl::SleepFor(kProbeStep);
  }

  // Bytes an ingestion is still hashing stay until their verification has ended: released under
  // the hasher, its reads would touch freed memory, and the replica would pass with a digest of
  // whatever the memory held by then.
  if (absl::IsDeadlineExceeded(r->wait_verification(unload_load_wait_))) {
    VLOG(1) << unload_prefix(key) << ": verification still pending";
    return absl::FailedPreconditionError(
        absl::StrCat("ReplicaRuntime::unload_replica: artifact=", key.artifact_id,
                     " device=", key.device.device_id, " location=", where,
                     " is still being verified"));
  }

  absl::Status released = r->release_memory(location);
  if (absl::IsFailedPrecondition(released)) {
    absl::Status waited = r->wait_until_loaded(location, unload_load_wait_);
    if (waited.ok() || absl::IsFailedPrecondition(waited)) {
      released = r->release_memory(location);
    } else {
      const char* state = replica::to_string(r->get_memory_state(location));
      VLOG(1) << unload_prefix(key) << ": wait for load completion returned " << waited;
      return absl::Status(
          waited.code(),
          absl::StrCat("ReplicaRuntime::unload_replica: wait_until_loaded failed for artifact=",
                       key.artifact_id, " device=", key.device.device_id, " location=", where,
                       " state=", state, " status=", waited.ToString()));
    }
  }
  if (!released.ok()) {
    const char* state = replica::to_string(r->get_memory_state(location));
    VLOG(1) << unload_prefix(key) << ": unload failed with " << released;
    return absl::Status(
        released.code(),
        absl::StrCat("ReplicaRuntime::unload_replica: release_memory failed for artifact=",
                     key.artifact_id, " device=", key.device.device_id, " location=", where,
                     " state=", state, " status=", released.ToString()));
  }
  publish_replica_event_(RuntimeEventKind::kReplicaRemoved, key, size);
  return absl::OkStatus();
}

int32_t ReplicaRuntime::try_unload_replica(const ReplicaKey& key) {
  absl::Status s = unload_replica(key);
  if (s.ok()) return 0;
  return absl::IsNotFound(s) ? 1 : -1;
}

void ReplicaRuntime::release_location_(const ReplicaKey& key,
                                       const std::shared_ptr<replica::Replica>& replica,
                                       MemoryLocation location, std::vector<absl::Status>& failures,
                                       bool& released, bool* kept) {
  if (absl::Status s = disable_remote_memory_access_(key, replica, location); !s.ok()) {
    LOG(WARNING) << "Failed to disable remote access for " << key.to_string() << " at "
                 << location_name(location) << ": " << s;
    failures.push_back(std::move(s));
    return;
  }
  absl::Status s = release_held_memory(*replica, location);
  if (s.ok()) {
    released = true;
  } else if (kept != nullptr && absl::IsFailedPrecondition(s) &&
             mapped_by_clients(*replica, location)) {
    // Peers' access was withdrawn above: what still marks the memory exported is a local
    // client's lease. Its memory stays for it, as it should; nothing failed.
    VLOG(1) << "Left " << location_name(location) << " memory of " << key.to_string()
            << " to the local clients that map it: " << s;
    *kept = true;
  } else if (!absl::IsNotFound(s)) {
    LOG(WARNING) << "Failed to release " << location_name(location) << " memory for "
                 << key.to_string() << ": " << s;
    failures.push_back(std::move(s));
  }
}

absl::Status ReplicaRuntime::retire_replica(const ReplicaKey& key_in,
                                            const replica::Replica* only) {
  const ReplicaKey k0 = canonical_replica_key(key_in);
  auto removed = replica_registry().remove(k0, only);
  if (!removed.has_value()) {
    return absl::NotFoundError(absl::StrCat("ReplicaRuntime::retire_replica: artifact=",
                                            k0.artifact_id, " device=", k0.device.device_id,
                                            " not found in registry"));
  }
  const ReplicaKey key = canonical_replica_key(removed->first);
  const std::shared_ptr<replica::Replica> r = std::move(removed->second);
  const uint64_t size = r != nullptr ? size_or_zero(*r) : 0;
  std::vector<absl::Status> failures;
  bool released = false;
  if (r != nullptr) {
    end_verification_of_retired(*r);
    release_location_(key, r, MemoryLocation::kCpu, failures, released);
    release_location_(key, r, MemoryLocation::kGpu, failures, released);
  }
  if (std::shared_ptr<components::StableDramCacheManager> cache = context_->stable_cache()) {
    cache->evict_entry(key, r, "deregister");
  }
  if (released) publish_replica_event_(RuntimeEventKind::kReplicaRemoved, key, size);
  forget_replica_(key);
  refresh_pool_gauge_();
  return failures.empty() ? absl::OkStatus() : failures.front();
}

void ReplicaRuntime::cancel_loads() { load_cancellation_->cancel(); }

int32_t ReplicaRuntime::clear_mem(ClearCause cause) {
  std::vector<std::pair<ReplicaKey, std::shared_ptr<replica::Replica>>> all =
      replica_registry().take_all();
  for (const auto& [key, r] : all) forget_replica_(key);
  std::shared_ptr<components::StableDramCacheManager> cache = context_->stable_cache();
  std::vector<absl::Status> failures;
  absl::flat_hash_set<const replica::Replica*> handled;
  // Each replica counts once: failed before kept before released; empty held nothing.
  uint64_t released_replicas = 0, released_bytes = 0, kept_replicas = 0, empty_replicas = 0,
           failed_replicas = 0;
  std::vector<std::string> kept_named;
  for (const auto& [registry_key, r] : all) {
    if (r == nullptr || !handled.insert(r.get()).second) continue;
    // One pass per replica object, under the key it was created with.
    const ReplicaKey key = canonical_replica_key(r->key());
    forget_replica_(key);
    const uint64_t size = size_or_zero(*r);
    bool released = false;
    bool kept = false;
    const size_t failures_before = failures.size();
    end_verification_of_retired(*r);
    release_location_(key, r, MemoryLocation::kCpu, failures, released, &kept);
    release_location_(key, r, MemoryLocation::kGpu, failures, released, &kept);
    if (cache != nullptr) cache->evict_entry(key, r, "clear_mem");
    if (released) {
      publish_replica_event_(RuntimeEventKind::kReplicaRemoved, key, size, /*cleared=*/true);
      released_bytes += size;
    }
    if (failures.size() > failures_before) {
      ++failed_replicas;
    } else if (kept) {
      ++kept_replicas;
      if (kept_named.size() < kKeptNamed) kept_named.push_back(key.to_string());
    } else if (released) {
      ++released_replicas;
    } else {
      ++empty_replicas;
    }
  }
  refresh_pool_gauge_();
  // One line for the whole pass; each replica's eviction is verbose.
  if (!handled.empty()) {
    LOG(INFO) << "clear_mem replicas=" << handled.size() << " released=" << released_replicas
              << " released_bytes=" << released_bytes << " kept=" << kept_replicas
              << " empty=" << empty_replicas << " failed=" << failed_replicas;
  }
  if (kept_replicas > 0) {
    LOG(INFO) << "clear_mem left " << kept_replicas
              << " replica(s) to the local clients that still map them, their memory going "
                 "when the last of them lets go: "
              << absl::StrJoin(kept_named, ", ")
              << (kept_replicas > kept_named.size()
                      ? absl::StrCat(" and ", kept_replicas - kept_named.size(), " more")
                      : "");
  }
  if (!failures.empty()) {
    LOG(ERROR) << "Failed to release memory for " << failures.size() << " replica(s)"
               << (cause == ClearCause::kShutdown ? " during shutdown" : "");
    return -1;
  }
  return 0;
}

absl::StatusOr<replica::ChunkExportRecord> ReplicaRuntime::enable_remote_replica_access(
    const ReplicaKey& key_in, MemoryLocation location, replica::ExportGate gate) {
  const ReplicaKey key = canonical_replica_key(key_in);
  replica::CommunicatorTensorRegistrar* registrar = registrar_();
  if (registrar == nullptr) return absl::FailedPreconditionError("Communication not enabled");
  absl::StatusOr<std::shared_ptr<replica::Replica>> found = replica_registry().find(key);
  if (!found.ok()) return absl::NotFoundError("Replica not found");
  absl::StatusOr<replica::ChunkExportRecord> exported =
      (*found)->enable_remote_memory_access(location, *registrar, gate);
  if (exported.ok()) publish_remote_access_event_(key, location, /*enabled=*/true);
  return exported;
}

absl::Status ReplicaRuntime::disable_remote_replica_access(const ReplicaKey& key_in,
                                                           MemoryLocation location) {
  const ReplicaKey key = canonical_replica_key(key_in);
  replica::CommunicatorTensorRegistrar* registrar = registrar_();
  if (registrar == nullptr) return absl::FailedPreconditionError("Communication not enabled");
  absl::StatusOr<std::shared_ptr<replica::Replica>> found = replica_registry().find(key);
  if (!found.ok()) return absl::NotFoundError("Replica not found");
  absl::Status s = (*found)->disable_remote_memory_access(location, *registrar);
  if (s.ok()) publish_remote_access_event_(key, location, /*enabled=*/false);
  return s;
}

}  // namespace marrowgate::store::runtime
