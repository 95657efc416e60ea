/*
 * Admits a registered artifact to the stable cache when its store policy asks for that.
 * apply_local_stable_tier first looks for a loaded host replica; only when no host replica exists
 * does make_stable_copy build one, and then the lookup and the admission run once more. The copy
 * takes a loaded GPU replica if there is one, else an active lease, whose layout
 * check_lip_stable_copy_plan must accept first. Both sources go through register_stable_copy,
 * which runs begin, map, fill, report and commit in that order, with AbortGuard undoing a
 * registration that does not reach a successful commit.
 */
#include "daemon/service/materialization/registration/local_stable_tier_service.h"

// The stable copy is written into the host memory of a stable-DRAM registration (the backend
// stages no stable copy on a GPU): the registration's memfd region is mapped here, filled from a
// loaded GPU replica or from the client's lease in place, reported as written, and committed.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/otel/metrics.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/records/store_policy.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "core/store/runtime/metadata/registration_backend.h"
#include "core/store/store_engine.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::RequirementLevel;
using store::loading::ReplicaKey;

// Compared with what get_replica_memory_state returns for host and GPU replicas alike. It has to
// stay equal to the engine's number for that state, or loaded replicas would be passed over as
// sources and refused for admission.
constexpr uint8_t kLoaded = 4;  // MemoryState LOADED

// The text becomes a metric attribute and a log field, so changing a string changes the series
// that dashboards see. A level outside the three cases is labelled "none".
const char* requirement_label(RequirementLevel level) {
  switch (level) {
    case RequirementLevel::kMay:
      return "may";
    case RequirementLevel::kShould:
      return "should";
    case RequirementLevel::kMust:
      return "must";
    default:
      return "none";
  }
}

// Counts one outcome and, when with_duration is set, records its time. The skipped outcomes pass
// false, since no work was timed for them. The histogram carries op and status but not the
// requirement.
void record_metrics(const std::string& op, const std::string& status,
                    const std::string& requirement, bool with_duration, double seconds) {
  // Built on the first call and shared by later ones; initialisation of a function-local static is
  // thread-safe. Either instrument may be null, hence the checks before each use.
  static const auto instruments = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return std::make_pair(meter->create_uint64_counter("mw_local_stable_tier_total", "", ""),
                          meter->create_double_histogram("mw_local_stable_tier_seconds", "", ""));
  }();
  if (instruments.first != nullptr) {
    instruments.first->add(uint64_t{1},
                           {{"op", op}, {"status", status}, {"requirement", requirement}});
  }
  if (with_duration && instruments.second != nullptr) {
    instruments.second->record(seconds, {{"op", op}, {"status", status}});
  }
}

// The two errors steer the caller: NotFound (no host location at all) lets it make a copy, while
// FailedPrecondition (a host replica exists but is not loaded) ends the attempt.
absl::StatusOr<ReplicaKey> find_loaded_stable_dram_replica(store::StoreEngine& engine,
                                                           const std::string& artifact_id) {
  for (const DeviceKey& device : engine.find_resident_locations(artifact_id, std::nullopt)) {
    if (device.kind != DeviceKey::Kind::kCpu) continue;
    ReplicaKey key{artifact_id, std::nullopt, device, 0};
    if (engine.get_replica_memory_state(key, /*gpu=*/false) == kLoaded) return key;
    // The first host location decides; later ones are not looked at.
    return absl::FailedPreconditionError("stable DRAM replica is not loaded");
  }
  return absl::NotFoundError("stable DRAM replica not found");
}

// The registration's host memory, mapped writable for the length of one copy.
class HostWindow {
 public:
  // mmap takes only page-aligned file offsets, so the mapping starts at the page boundary at or
  // below `offset` and is longer by the difference. With 4096-byte pages, offset 5000 and size 100
  // give aligned 4096 and length 1004, and data() points 904 bytes into the mapping.
  static absl::StatusOr<std::unique_ptr<HostWindow>> map(int fd, uint64_t offset, uint64_t size) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t aligned = offset - offset % page;
    const uint64_t length = size + (offset - aligned);
    // MAP_SHARED is what makes the writes reach the memfd; a private mapping would keep them in
    // this process's own pages.
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                      static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return common::errno_status(errno, "mmap of stable registration");
    return std::unique_ptr<HostWindow>(
        new HostWindow(base, length, static_cast<uint8_t*>(base) + (offset - aligned)));
  }
  // Unmaps by the aligned base and full length, not by data_, which may lie inside a page.
  // Pointers taken from data() are dead after this.
  ~HostWindow() { munmap(base_, length_); }
  uint8_t* data() const { return data_; }

 private:
  HostWindow(void* base, uint64_t length, uint8_t* data)
      : base_(base), length_(length), data_(data) {}
  void* base_;
  uint64_t length_;
  uint8_t* data_;
};

// Aborts the registration on every way out of its scope until `armed` is cleared. An abort that
// fails is only logged, so the error that caused the exit is still the one returned.
struct AbortGuard {
  store::StoreEngine* engine;
  std::string id;
  bool armed = true;
  ~AbortGuard() {
    if (!armed || id.empty()) return;
    if (absl::Status s = engine->abort_registration(id); !s.ok()) {
      LOG(WARNING) << "RegistrationAbortGuard: abort_registered_artifact failed for id=" << id
                   << ": " << s;
    }
  }
};

using Filler = std::function<absl::Status(uint8_t* host)>;

// A stable-DRAM registration of the artifact, filled by `fill` and committed.
absl::Status register_stable_copy(store::StoreEngine& engine, int32_t device, uint64_t total_size,
                                  const std::string& index_json, const std::string& index_key,
                                  const std::string& artifact_id, int32_t id_kind,
                                  const std::optional<store::StableRequirement>& requirement,
                                  const Filler& fill) {
  // A failure before begin_registration leaves nothing to undo; from the guard onwards each early
  // return aborts the registration.
  store::runtime::metadata::ArtifactRegistration r;
  r.registration_key = absl::StrCat(
      "local_stable:",
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count(),
      ":", getpid());
  // Host memory only: nothing is staged on the GPU, so `device` merely names where the source
  // bytes lie.
  r.stable_dram = true;
  r.stage_on_gpu = false;
  r.release_gpu_on_commit = true;
  r.device_id = device;
  r.total_size_bytes = total_size;
  if (!index_key.empty()) r.tensor_index_key = index_key;
  if (!index_json.empty()) r.tensor_index_data = index_json;
  // Kind 2 registers under the client's own id, kind 1 forces the id the artifact already has.
  // Either way the copy ends up under the same artifact id, which the lookup after the copy
  // depends on. Another kind is refused before anything is begun.
  if (id_kind == 2) {
    r.client_artifact_id = artifact_id;
  } else if (id_kind == 1) {
    r.artifact_id_override = artifact_id;
  } else {
    return absl::InvalidArgumentError("unsupported artifact_id kind for stable registration");
  }
  // Set for a must and empty for a should, as the caller passes it.
  r.stable_tier_spec = requirement;
  absl::StatusOr<store::runtime::metadata::RegistrationBeginResult> begun =
      engine.begin_registration(r);
  if (!begun.ok()) return begun.status();
  // Declared before the mapping, so on a failed fill the inner scope unmaps the memory first and
  // the abort follows.
  AbortGuard guard{&engine, begun->registration_id};
  absl::StatusOr<store::runtime::metadata::StableDramCpuMemory> memory =
      engine.get_registration_cpu_memory(begun->registration_id);
  if (!memory.ok()) return memory.status();
  // The region must hold the whole artifact, because the fill writes up to total_size bytes
  // without looking at the region's size again.
  if (memory->region.memfd < 0 || memory->region.size_bytes < total_size) {
    return absl::FailedPreconditionError("stable registration host buffer is unavailable");
  }
  {
    // The block ends the writable mapping before the range is reported and the registration
    // committed, so no pointer from here can change bytes that the engine has taken over.
    absl::StatusOr<std::unique_ptr<HostWindow>> window =
        HostWindow::map(memory->region.memfd, memory->region.offset_bytes, total_size);
    if (!window.ok()) return window.status();
    if (absl::Status s = fill((*window)->data()); !s.ok()) return s;
  }
  if (total_size > 0) {
    // One range covers the whole artifact, and it is reported only after the fill has returned OK;
    // a partly filled buffer is never reported.
    if (absl::Status s =
            engine.record_registration_written_range(begun->registration_id, 0, total_size);
        !s.ok()) {
      return s;
    }
  }
  // The guard is still armed here, so a refused commit is followed by an abort. It is disarmed
  // only once the commit has succeeded.
  absl::Status committed = engine.commit_registration(begun->registration_id).status();
  if (!committed.ok()) return committed;
  guard.armed = false;
  return absl::OkStatus();
}

// Copies a GPU replica (by the canonical map, zeros in its gaps) into host memory.
absl::Status copy_from_gpu(const uint8_t* source, int32_t device,
                           const std::optional<store::loader::ByteRangeMap>& map,
                           uint64_t total_size, uint8_t* host) {
  // Holds the source's device for the length of the copy; if that fails, no byte is copied.
  cuda::DeviceGuard guard(device);
  if (!guard.status().ok()) return guard.status();
  // Without an index there is no map to tell gaps from tensors, so the bytes are taken over as one
  // flat run, gaps included.
  if (!map.has_value()) {
    return cuda::memcpy(host, source, total_size, cuda::cudaMemcpyDeviceToHost);
  }
  for (const auto& seg : map->segments) {
    if (seg.length == 0) continue;
    // Gaps are zeroed rather than copied, so the host bytes there do not depend on what the GPU
    // memory held. For a source range 0..10 and a pad 10..16, ten bytes are copied and six are
    // cleared.
    if (seg.kind != store::loader::ByteRangeSegmentKind::kSource) {
      std::memset(host + seg.dst_offset, 0, seg.length);
      continue;
    }
    if (absl::Status s = cuda::memcpy(host + seg.dst_offset, source + seg.src_offset, seg.length,
                                      cuda::cudaMemcpyDeviceToHost);
        !s.ok()) {
      return s;
    }
  }
  // Waits for outstanding work on the device before success is reported, since the caller unmaps
  // the host memory right after.
  return cuda::device_synchronize();
}

absl::Status make_stable_copy(const LocalStableTierDeps& deps,
                              const RegistrationManager::RegMeta& meta,
                              const std::string& artifact_id, int32_t id_kind,
                              uint64_t total_size,
                              const std::optional<store::StableRequirement>& requirement) {
  // The engine is not null here: lookup_and_admit answers a null one with FailedPrecondition, and
  // only its NotFound leads to this function.
  store::StoreEngine& engine = *deps.store_engine;
  for (const DeviceKey& device : engine.find_resident_locations(artifact_id, std::nullopt)) {
    if (device.kind != DeviceKey::Kind::kGpu) continue;
    ReplicaKey key{artifact_id, std::nullopt, device, 0};
    // GPU replicas in another state are passed over. Once a loaded one is found it is the source
    // for good: an error from it is returned, and neither another replica nor the lease is tried.
    if (engine.get_replica_memory_state(key, /*gpu=*/true) != kLoaded) continue;
    absl::StatusOr<uint64_t> address = engine.get_replica_gpu_memory(key);
    if (!address.ok()) return address.status();
    if (*address == 0) {
      return absl::FailedPreconditionError(
          "GPU source pointer is null for local stable materialization");
    }
    std::optional<store::loader::ByteRangeMap> map;
    // Built before the registration is begun, so an index that cannot be parsed costs no host
    // buffer.
    if (!meta.tensor_index_data.empty()) {
      absl::StatusOr<store::loader::ByteRangeMap> built =
          store::loader::byte_range_map_from_canonical_index(meta.tensor_index_data, total_size);
      if (!built.ok()) return built.status();
      map = *std::move(built);
    }
    const auto* source = reinterpret_cast<const uint8_t*>(*address);
    // The lambda captures locals by reference, which holds because register_stable_copy calls it
    // before returning.
    return register_stable_copy(engine, device.device_id, total_size, meta.tensor_index_data,
                                meta.tensor_index_key, artifact_id, id_kind, requirement,
                                [&](uint8_t* host) {
                                  return copy_from_gpu(source, device.device_id, map, total_size,
                                                       host);
                                });
  }
  // Reached only when no GPU replica is loaded. A missing manager counts the same as having no
  // lease.
  std::optional<LipLease> lease = deps.lip_manager != nullptr
                                      ? deps.lip_manager->find_active_lease_for_artifact(artifact_id)
                                      : std::nullopt;
  if (!lease.has_value()) {
    return absl::FailedPreconditionError("no eligible source found for local stable materialization");
  }
  // The registration's own index comes first, and the lease's canonical one stands in when it has
  // none. Unlike the GPU path, this one cannot do without an index: the segments say which lease
  // bytes to read.
  const std::string& json =
      !meta.tensor_index_data.empty() ? meta.tensor_index_data : lease->canonical_index_json;
  if (json.empty()) {
    return absl::FailedPreconditionError(
        "canonical index JSON required for local stable materialization from LIP");
  }
  absl::StatusOr<store::loader::ByteRangeMap> map =
      store::loader::byte_range_map_from_canonical_index(json, total_size);
  if (!map.ok()) return map.status();
  if (map->segments.empty()) {
    return absl::InvalidArgumentError("LIP local-stable copy requires a canonical segment plan");
  }
  // Must come before register_stable_copy, so that a lease that cannot supply the bytes is refused
  // without allocating a buffer.
  if (absl::Status s = check_lip_stable_copy_plan(*lease, *map, total_size); !s.ok()) return s;
  // Kept at 1 or more, so a configured chunk size of 0 never reaches the copy.
  const uint64_t chunk = std::max<uint64_t>(engine.artifact_chunk_bytes(), 1);
  // The index key is left empty and only the JSON is passed on, whichever of the two sources it
  // came from.
  return register_stable_copy(
      engine, lease->device_id, total_size, json, "", artifact_id, id_kind, requirement,
      [&](uint8_t* host) -> absl::Status {
        for (const auto& seg : map->segments) {
          if (seg.length == 0) continue;
          if (seg.kind != store::loader::ByteRangeSegmentKind::kSource) {
            std::memset(host + seg.dst_offset, 0, seg.length);
            continue;
          }
          // The callback gets data and size but no offset, so this running count places each piece
          // and relies on the pieces arriving in order. Pieces of 4, 4 and 2 bytes land at
          // dst_offset plus 0, 4 and 8. It starts again at 0 for each segment.
          uint64_t written = 0;
          absl::Status s = deps.lip_manager->copy_range_to_host(
              artifact_id, seg.src_offset, seg.length, chunk,
              [&](const uint8_t* data, uint64_t size) {
                std::memcpy(host + seg.dst_offset + written, data, size);
                written += size;
                return absl::OkStatus();
              });
          if (!s.ok()) return s;
        }
        return absl::OkStatus();
      });
}

}  // namespace

// Checked before the stable registration is begun, so a refused copy writes nothing.
absl::Status check_lip_stable_copy_plan(const LipLease& lease,
                                        const store::loader::ByteRangeMap& map,
                                        uint64_t total_size) {
  // Points into lease.storages, which must not change while the map is in use.
  absl::flat_hash_map<std::string, const RegisterStorageMeta*> storages;
  for (const RegisterStorageMeta& storage : lease.storages) {
    storages.emplace(storage.storage_id, &storage);  // the first of a duplicated id
  }
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // artifact offset, length
  // Every lease segment is checked, including those the map never reads.
  for (const LeaseSegMeta& seg : lease.segments) {
    auto it = storages.find(seg.storage_id);
    if (it == storages.end()) {
      return absl::InvalidArgumentError("segment references unknown storage_id");
    }
    if (seg.length != it->second->storage_length) {
      return absl::InvalidArgumentError(absl::StrCat(
          "segment length does not match storage_length for storage_id=", seg.storage_id));
    }
    if (seg.storage_offset != 0) {
      return absl::InvalidArgumentError(
          "segment storage_offset must be 0 for full-storage registrations");
    }
    if (it->second->device_id != lease.device_id) {
      return absl::UnimplementedError(
          "multi-device lease sources are not supported for local stable materialization");
    }
    pieces.emplace_back(seg.artifact_offset, seg.length);
  }
  // Sorting by artifact offset lets the search below stop at the first piece that starts past the
  // wanted byte. The lease may list its segments in any order.
  std::sort(pieces.begin(), pieces.end());
  const uint64_t t = total_size;
  for (const store::loader::ByteRangeSegment& seg : map.segments) {
    if (seg.length == 0) continue;
    if (seg.source_index != 0) {
      return absl::UnimplementedError(
          "local stable materialization supports only source_index=0 for LIP sources");
    }
    // Compares by subtraction because dst_offset + length could wrap around in 64 bits. With t =
    // 64, dst_offset 60 and length 8, the test is 8 > 4 and the range is refused. The source check
    // below works the same way.
    if (seg.length > t || seg.dst_offset > t || seg.length > t - seg.dst_offset) {
      return absl::OutOfRangeError("segment plan dst range out of bounds");
    }
    // Gaps are only zeroed, so they need room in the destination but no bytes from the lease.
    if (seg.kind != store::loader::ByteRangeSegmentKind::kSource) continue;
    if (seg.src_offset > t || seg.length > t - seg.src_offset) {
      return absl::OutOfRangeError("segment plan src range out of bounds");
    }
    // Walks the range from piece to piece. With pieces 0..32 and 32..64, a read of 32 bytes at 16
    // takes 16 from the first, moves to 32 and takes the last 16 from the second. A covering piece
    // always has at least one byte left at `at`, so each round advances and the loop ends.
    uint64_t at = seg.src_offset;
    uint64_t left = seg.length;
    while (left > 0) {
      const std::pair<uint64_t, uint64_t>* covering = nullptr;
      // A piece of length 0 covers nothing and is skipped by the second test. Overlapping pieces
      // are accepted; the first in sorted order that holds the byte is used.
      for (const auto& piece : pieces) {
        if (piece.first > at) break;                     // a gap at `at`
        if (at - piece.first >= piece.second) continue;  // ends at or before it
        covering = &piece;
        break;
      }
      if (covering == nullptr) {
        return absl::FailedPreconditionError(
            "segment plan references source offsets not covered by lease segments");
      }
      const uint64_t run = std::min(left, covering->second - (at - covering->first));
      at += run;
      left -= run;
    }
  }
  return absl::OkStatus();
}

absl::Status apply_local_stable_tier(const LocalStableTierDeps& deps,
                                     const RegistrationManager::RegMeta& meta,
                                     const std::string& artifact_id, int32_t id_kind,
                                     uint64_t total_size, v2::LocalStableTierResult& result,
                                     const std::function<void()>& rollback) {
  // The policy recorded at begin wins; without one the defaults are resolved here, and failing to
  // resolve them returns before the result or the metrics are touched.
  store::ResolvedStorePolicy policy;
  if (meta.store_policy.has_value()) {
    policy = *meta.store_policy;
  } else {
    absl::StatusOr<store::ResolvedStorePolicy> resolved = store::normalize_store_policy(nullptr);
    if (!resolved.ok()) return resolved.status();
    policy = *resolved;
  }
  const std::string op = meta.plan == RegistrationManager::kStableDram ? "put" : "register";
  const std::string requirement = requirement_label(policy.local_stable_dram);
  if (meta.has_view) {
    result.set_status(v2::LOCAL_STABLE_TIER_STATUS_SKIPPED);
    result.set_message("view registrations do not satisfy the local stable tier");
    record_metrics(op, "skipped", requirement, false, 0);
    return absl::OkStatus();
  }
  // Levels other than should and must ask for no work, so the answer is SKIPPED without looking at
  // the engine.
  if (policy.local_stable_dram != RequirementLevel::kShould &&
      policy.local_stable_dram != RequirementLevel::kMust) {
    result.set_status(v2::LOCAL_STABLE_TIER_STATUS_SKIPPED);
    record_metrics(op, "skipped", requirement, false, 0);
    return absl::OkStatus();
  }
  const bool must = policy.local_stable_dram == RequirementLevel::kMust;
  std::optional<store::StableRequirement> stable = store::to_stable_requirement(policy);
  const auto start = std::chrono::steady_clock::now();

  // Written by the lambda below: an admission can succeed as a call and still have been skipped,
  // which is not counted as ready.
  bool skipped = false;
  // Runs up to twice, before and after a copy. The second run finds the new replica through the
  // same lookup, so a copy that did not end up as a loaded host replica is not taken for success.
  auto lookup_and_admit = [&]() -> absl::Status {
    // Unreachable: to_stable_requirement gives nothing only at level none, which answered
    // SKIPPED above; kept as a guard so a change there cannot admit without a requirement.
    if (!stable.has_value()) {
      return absl::FailedPreconditionError("stable cache policy missing for local stable tier");
    }
    if (deps.store_engine == nullptr) {
      return absl::FailedPreconditionError("store engine unavailable");
    }
    absl::StatusOr<ReplicaKey> key = find_loaded_stable_dram_replica(*deps.store_engine,
                                                                     artifact_id);
    if (!key.ok()) return key.status();
    auto admitted = deps.store_engine->admit_stable_cache(*key, *stable);
    if (!admitted.ok()) return admitted.status();
    skipped = admitted->skipped;
    return absl::OkStatus();
  };
  absl::Status outcome = lookup_and_admit();
  // Only an absent replica leads to a copy. A replica still loading, a missing engine or a refused
  // admission goes straight to the degraded or failed outcome.
  if (outcome.code() == absl::StatusCode::kNotFound) {
    // Only a must carries the requirement into the registration itself; for a should the copy is
    // committed without it and is admitted by the second lookup alone.
    outcome = make_stable_copy(deps, meta, artifact_id, id_kind, total_size,
                               must ? stable : std::nullopt);
    if (outcome.ok()) outcome = lookup_and_admit();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string fields = absl::StrCat(
      "artifact_id=", artifact_id, " op=", op, " requirement=", requirement,
      " retention=", stable ? store::to_string(stable->retention) : "none",
      " overflow=", stable ? store::to_string(stable->overflow) : "none", " seconds=", seconds);
  if (outcome.ok() && !skipped) {
    result.set_status(v2::LOCAL_STABLE_TIER_STATUS_READY);
    LOG(INFO) << "local_stable_tier.ready: " << fields;
    record_metrics(op, "ready", requirement, true, seconds);
    return absl::OkStatus();
  }
  // A skipped admission has an OK status and so no message of its own; it gets a fixed one here.
  const std::string message =
      outcome.ok() ? "local stable tier admission skipped" : std::string(outcome.message());
  LOG(WARNING) << "local_stable_tier." << (must ? "failed" : "degraded") << ": " << fields
               << " message=\"" << message << "\"";
  // A must leaves `result` unset and runs the rollback before returning, so the caller's undo is
  // finished when it sees the error. The rollback may be empty. A skipped admission is turned into
  // FailedPrecondition, since returning its OK would report success.
  if (must) {
    record_metrics(op, "failed", requirement, true, seconds);
    if (rollback) rollback();
    return outcome.ok() ? absl::FailedPreconditionError(message) : outcome;
  }
  // A should does not fail the registration: the reason goes into the result and the call returns
  // OK.
  result.set_status(v2::LOCAL_STABLE_TIER_STATUS_DEGRADED);
  result.set_message(message);
  record_metrics(op, "degraded", requirement, true, seconds);
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon
