#include "core/store/materialization/runtime/pipeline/allocation_stage.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/descriptor_budget.h"
#include "core/common/parallel_leaf_hasher.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/loaders/p2p_loader.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "core/store/materialization/dataplane/verification/segment_chain_hasher.h"
#include "core/store/materialization/runtime/pipeline/verification_stage.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/context/runtime_context.h"
#include "glog/logging.h"

namespace marrowgate::store::materialization::runtime::pipeline {
namespace {

using common::Future;
using common::Unit;
using common::memory::MemoryLocation;
using replica::MemoryState;
using replica::Replica;

constexpr uint64_t kDefaultStreamingChunks = 16;
// How long a load that the wait saw fail may take to hand its own status over.
constexpr absl::Duration kSettledLoadWait = absl::Seconds(5);

MemoryLocation location_of(const IngestionContext& ctx) {
  return ctx.is_gpu_target ? MemoryLocation::kGpu : MemoryLocation::kCpu;
}

std::optional<int> device_of(const IngestionContext& ctx) {
  if (ctx.is_gpu_target) return ctx.device_ordinal;
  return std::nullopt;
}

absl::Duration wait_timeout(const IngestionContext& ctx) {
  const int64_t ms = ctx.hints.pinned_allocation_timeout_ms;
  return ms < 1 ? absl::InfiniteDuration() : absl::Milliseconds(ms);
}

absl::Status future_status(Future<Unit>& load) {
  if (!load.valid()) return absl::InternalError("load was not started");
  return std::move(load).get().status();
}

// The load's own status once it has ended, without waiting long; OK when it has not.
absl::Status settled_status(Future<Unit>& load) {
  if (!load.valid() || !load.wait(kSettledLoadWait)) return absl::OkStatus();
  return std::move(load).get().status();
}

// The wait for the target location to reach LOADED, which also ends when the load itself does.
// Every load's future completes, but not every load ends in the controller: one that stopped
// before any byte moved (a byte stream that could not be prepared, a source that did not open,
// a copy that was refused) leaves the location ALLOCATED or UNALLOCATED, and a wait for LOADED
// alone would last until its timeout, with no timeout for ever. Answers as the controller's wait
// does (OK, the FAILED location's status, the timeout), and with the load's own failure when
// the location shows neither. `load` stays for the caller to take.
absl::Status wait_for_load(IngestionContext& ctx, Replica& replica, MemoryLocation location,
                           Future<Unit>& load) {
  replica::ReplicaLoadController& controller = *replica.load_controller();
  if (!load.valid() || !load.wait(wait_timeout(ctx))) {
    return controller.wait_for_state(location, MemoryState::kLoaded,
                                     load.valid() ? absl::ZeroDuration() : wait_timeout(ctx));
  }
  absl::Status ended = std::move(load).get().status();
  load = ended.ok() ? common::make_future(Unit{}) : Future<Unit>::make_error_future<Unit>(ended);
  if (ended.ok()) return absl::OkStatus();
  // The shutdown cancelled it: said as such, not as a failed location.
  if (replica::is_load_cancelled(ended)) return ended;
  const MemoryState state = replica.get_memory_state(location);
  if (state == MemoryState::kLoaded || state == MemoryState::kFailed) {
    return controller.wait_for_state(location, MemoryState::kLoaded, absl::ZeroDuration());
  }
  LOG(WARNING) << "load of " << ctx.artifact_id << " ended while its location was "
               << replica::to_string(state) << ": " << ended;
  return ended;
}

replica::PeerSource peer_source(const loading::P2PLoadOptions& options) {
  replica::PeerSource peer;
  peer.address = options.source_address;
  peer.port = options.source_port;
  peer.bytes_in_final_layout = options.resident_view;
  peer.make_loader = [options]() -> absl::StatusOr<std::unique_ptr<IArtifactLoader>> {
    P2PLoader::Options loader;
    loader.total_size = options.size_bytes;
    loader.producer_host = options.source_address;
    loader.producer_port = options.source_port;
    loader.local_endpoint_id = options.local_endpoint_id;
    loader.remote_endpoint_id = options.remote_endpoint_id;
    loader.memory_keys = options.memory_keys;
    loader.buffer_sizes = options.buffer_sizes;
    loader.fallback_replica_dir = options.disk_path;
    loader.request_budget_ms = options.request_budget_ms;
    loader.artifact_id = options.artifact_id;
    if (options.engine != nullptr) {
      loader.communicator = std::make_shared<loader::CommunicatorRemoteReader>(options.engine);
    }
    return std::unique_ptr<IArtifactLoader>(std::make_unique<P2PLoader>(std::move(loader)));
  };
  return peer;
}

// A hasher of the host region that holds what it reads: the region's pin goes only after the
// hasher, whose destructor waits for the tasks still reading, so that a retire or release while
// the hashing runs frees no page under it.
template <typename Hasher>
struct PinnedHasher {
  template <typename... Args>
  explicit PinnedHasher(std::shared_ptr<const void> held, Args&&... args)
      : pin(std::move(held)), hasher(std::forward<Args>(args)...) {}
  std::shared_ptr<const void> pin;  // declared first: released after the hasher
  Hasher hasher;
};

template <typename Hasher, typename... Args>
std::shared_ptr<Hasher> make_pinned_hasher(std::shared_ptr<const void> pin, Args&&... args) {
  auto held = std::make_shared<PinnedHasher<Hasher>>(std::move(pin), std::forward<Args>(args)...);
  return std::shared_ptr<Hasher>(held, &held->hasher);
}

// The host region a hasher beside the load reads, held; empty when there is none to hash.
std::optional<replica::ReplicaLoadController::HeldHostBytes> region_to_hash(
    const IngestionContext& ctx) {
  replica::ReplicaLoadController& controller = *ctx.replica->load_controller();
  absl::StatusOr<replica::ReplicaLoadController::HeldHostBytes> held =
      controller.hold_host_bytes(/*loaded_only=*/false);
  const uint64_t size = controller.artifact_size();
  if (!held.ok() || held->base == nullptr || size == 0 || size > held->bytes) return std::nullopt;
  held->bytes = size;
  return *std::move(held);
}

// A host load that verification will digest hashes its leaves while the loader fills them.
void start_load_hasher(IngestionContext& ctx) {
  ctx.load_hasher.reset();
  ctx.load_hasher_base = nullptr;
  if (ctx.is_gpu_target || !verification_digests_loaded_bytes(ctx)) return;
  std::optional<replica::ReplicaLoadController::HeldHostBytes> region = region_to_hash(ctx);
  if (!region.has_value()) return;
  ctx.load_hasher = make_pinned_hasher<common::ParallelLeafHasher>(
      std::move(region->pin), region->base, region->bytes, common::hashing_executor(),
      common::ParallelLeafHasher::Options{.leaf_size = kDigestLeafBytes});
  ctx.load_hasher_base = region->base;
}

// A host load whose verification metadata verification will check or record hashes its chains
// while the loader fills the region.
void start_chain_hasher(IngestionContext& ctx) {
  ctx.chain_hasher.reset();
  if (!verification_checks_artifact_metadata(ctx)) return;
  std::optional<replica::ReplicaLoadController::HeldHostBytes> region = region_to_hash(ctx);
  if (!region.has_value()) return;
  using Chains = loader::verification::SegmentChainHasher::Chains;
  ctx.chain_hasher = make_pinned_hasher<loader::verification::SegmentChainHasher>(
      std::move(region->pin), region->base, region->bytes, common::hashing_executor(),
      artifact_metadata_recorded(ctx) ? Chains::kSegments : Chains::kSegmentsAndFull);
}

// Hands every range the load writes to the hashers that run beside it.
void observe_host_writes(IngestionContext& ctx) {
  if (ctx.load_hasher == nullptr && ctx.chain_hasher == nullptr) return;
  std::weak_ptr<common::ParallelLeafHasher> leaves = ctx.load_hasher;
  std::weak_ptr<loader::verification::SegmentChainHasher> chains = ctx.chain_hasher;
  // A disk reader that hashed its own staged copy would leave its next read unissued meanwhile:
  // the ranges it wrote go to the hashing pool's threads, which hash them from the region. A
  // peer load's staged copies start hashing on those threads while they are written (its reads
  // wait on the lanes, which go on receiving).
  const bool hash_from_region = ctx.source_kind == 0;
  Replica::HostPrewriteObserver prewrite;
  if (ctx.load_hasher != nullptr && !hash_from_region) {
    prewrite.prestaged = [leaves](uint64_t offset, uint64_t length, const uint8_t* copy) {
      if (std::shared_ptr<common::ParallelLeafHasher> h = leaves.lock()) {
        h->offer_copy(offset, length, copy);
      }
    };
    prewrite.unstaged = [leaves](uint64_t offset, uint64_t length) {
      if (std::shared_ptr<common::ParallelLeafHasher> h = leaves.lock()) {
        h->withdraw_copy(offset, length);
      }
    };
  }
  ctx.replica->set_host_write_observer(
      [leaves, chains, hash_from_region](uint64_t offset, uint64_t length, const uint8_t* copy) {
        if (std::shared_ptr<common::ParallelLeafHasher> h = leaves.lock()) {
          if (hash_from_region) {
            h->mark_ready(offset, length);
          } else {
            h->hash_ready(offset, length, copy);
          }
        }
        if (std::shared_ptr<loader::verification::SegmentChainHasher> h = chains.lock()) {
          h->written(offset, length, copy);
        }
      },
      std::move(prewrite));
}

// A second load of the same location rewrites its bytes: what was hashed before is void.
void drop_load_hasher(IngestionContext& ctx) {
  if (ctx.load_hasher == nullptr && ctx.chain_hasher == nullptr) return;
  ctx.replica->set_host_write_observer({});
  ctx.load_hasher.reset();
  ctx.load_hasher_base = nullptr;
  ctx.chain_hasher.reset();
}

Future<Unit> start_load(IngestionContext& ctx, Replica& replica, MemoryLocation location) {
  return replica.ensure_loaded_async(
      location, static_cast<int>(ctx.load_threads),
      location == MemoryLocation::kGpu ? device_of(ctx) : std::nullopt, ctx.host_load_readers);
}

absl::Status reconcile_ready_signal(IngestionContext& ctx, MemoryLocation location,
                                    Future<Unit>& load) {
  Replica& replica = *ctx.replica;
  ctx.ready_signal = replica.ready_signal(location);
  if (ctx.ready_signal == nullptr || !ctx.ready_signal->ready()) return absl::OkStatus();
  absl::Status status = ctx.ready_signal->wait();
  if (status.ok()) return absl::OkStatus();
  if (status.code() != absl::StatusCode::kFailedPrecondition &&
      status.code() != absl::StatusCode::kNotFound) {
    return status;
  }
  if (location == MemoryLocation::kGpu &&
      replica.get_memory_state(MemoryLocation::kGpu) == MemoryState::kAllocated &&
      replica.get_memory_state(MemoryLocation::kCpu) != MemoryState::kLoaded) {
    LOG(WARNING) << "Detected stale GPU ready signal with no loaded CPU source; forcing GPU reload";
  }
  // The hashers go first: their pins would keep the pages the release is to drop.
  drop_load_hasher(ctx);
  absl::Status released = replica.release_memory(location);
  if (!released.ok() && released.code() != absl::StatusCode::kNotFound) return released;
  load = start_load(ctx, replica, location);
  ctx.ready_signal = replica.ready_signal(location);
  return absl::OkStatus();
}

absl::Status retry_gpu_load_after_eviction(IngestionContext& ctx, Replica& replica,
                                           const AllocationServices& services) {
  const uint64_t size = replica.artifact_size().value_or(0);
  absl::Status freed = services.free_gpu_memory_by_eviction
                           ? services.free_gpu_memory_by_eviction(ctx.device_ordinal, size)
                           : absl::FailedPreconditionError("GPU eviction is not available");
  if (!freed.ok()) {
    LOG(WARNING) << "GPU eviction did not free enough memory: " << freed;
    return freed;
  }
  if (absl::Status released = replica.release_memory(MemoryLocation::kGpu); !released.ok()) {
    LOG(WARNING) << "release_memory(GPU) failed during retry after eviction: " << released;
    return released;
  }
  Future<Unit> load = start_load(ctx, replica, MemoryLocation::kGpu);
  ctx.ready_signal = replica.ready_signal(MemoryLocation::kGpu);
  absl::Status waited = wait_for_load(ctx, replica, MemoryLocation::kGpu, load);
  if (!waited.ok()) {
    LOG(WARNING) << "Retry after eviction still failed: " << waited;
    return waited;
  }
  return future_status(load);
}

}  // namespace

bool is_memory_exhaustion(const absl::Status& status) {
  if (status.ok()) return false;
  if (status.code() == absl::StatusCode::kResourceExhausted) return true;
  for (const char* phrase :
       {"Resource exhausted", "resource exhausted", "out of memory", "Out of memory",
        "cudaErrorMemoryAllocation", "cudaErrorOutOfMemory"}) {
    if (absl::StrContains(status.message(), phrase)) return true;
  }
  return false;
}

replica::ReplicaConfig build_replica_config(const IngestionContext& ctx) {
  replica::ReplicaConfig config;
  const loading::MaterializeHints& hints = ctx.hints;
  const loading::DiskSource& caller = ctx.disk_source.caller_source;
  config.replica_id = ctx.artifact_id;
  config.verification_pending = true;
  if (ctx.is_gpu_target) {
    config.device_type = DeviceKey::Kind::kGpu;
    config.local_device_id = ctx.device_ordinal;
  } else {
    config.device_type = DeviceKey::Kind::kCpu;
    config.local_device_id = -1;
  }
  if (ctx.runtime_context != nullptr) {
    config.pinned_pool = ctx.runtime_context->memory_pool();
    config.async_runtime = ctx.runtime_context->async_runtime();
  }
  config.transfer_options.pinned_wait_ms =
      static_cast<uint64_t>(hints.pinned_allocation_timeout_ms > 0
                                ? hints.pinned_allocation_timeout_ms
                                : std::max<int64_t>(0, ctx.pinned_allocation_timeout_ms));
  config.transfer_options.reserved = hints.chunk_bytes;
  config.uma_chunk_bytes = ctx.artifact_chunk_bytes;
  if (ctx.options != nullptr) {
    config.staging_chunk_count = std::max<uint64_t>(1, ctx.options->streaming_buffer_chunks);
    config.byte_mapping = ctx.options->byte_mapping;
    config.strategy = ctx.options->materialization_strategy;
    config.memory_tiers = ctx.options->memory_tiers;
  } else {
    config.staging_chunk_count = kDefaultStreamingChunks;
  }
  if (hints.variant.has_value()) {
    config.variant = hints.variant;
    config.view_id = hints.variant->view_id;
    config.skip_view_transform = hints.variant->skip_view_transform;
  }
  config.view_plan = ctx.view_plan;
  if (ctx.view_plan.has_value()) {
    config.expected_size_bytes = ctx.view_plan->total_bytes;
  } else if (ctx.source_kind == 0) {
    if (ctx.disk_source.source_index_json.has_value() && ctx.total_size_bytes != 0) {
      config.expected_size_bytes = ctx.total_size_bytes;
    } else {
      config.expected_size_bytes = caller.expected_size_bytes;
    }
  }
  if (ctx.source_kind == 1) {
    config.source = peer_source(ctx.p2p_source);
    config.remote_bytes_in_final_layout = ctx.p2p_source.resident_view;
  } else {
    DiskLoader::Options disk;
    disk.artifact_dir = caller.path.string();
    disk.directory = ctx.disk_source.directory;
    // A replica outlives its load by far: its loader opens the directory again, beneath the
    // storage path as this ingestion did, for a later load, instead of holding it open meanwhile.
    if (disk.directory != nullptr) {
      disk.reopen_directory = [path = caller.path, root = ctx.storage_path] {
        return loading::open_artifact_directory(path, root);
      };
    }
    disk.expected_size_bytes = caller.expected_size_bytes;
    disk.require_artifact_descriptor = caller.content_addressed;
    config.source = std::move(disk);
    config.canonical_index_json = ctx.canonical_index_json;
    config.source_index_json = ctx.disk_source.source_index_json;
  }
  return config;
}

namespace {

absl::Status allocate_and_load(IngestionContext& ctx, const AllocationServices& services,
                               bool& reverifying) {
  // The descriptors made here and by the load it starts are the client's, if the request names
  // one (the pipeline's call scope installed a fresh request context: the scope opens here).
  std::optional<common::DescriptorBudget::ForClient> client;
  if (ctx.hints.client_pid > 0) client.emplace(ctx.hints.client_pid);
  replica::ReplicaConfig config = build_replica_config(ctx);
  if (ctx.source_kind == 0 && ctx.is_gpu_target && ctx.plan_disk_strategy) {
    absl::StatusOr<replica::ExecutionStrategyPlan> plan = ctx.plan_disk_strategy(ctx);
    if (plan.ok()) {
      config.execution_strategy_plan = *std::move(plan);
    } else {
      LOG(WARNING) << "ordinary disk strategy planning failed for artifact_id=" << ctx.artifact_id
                   << ": " << plan.status() << "; falling back to generic byte-range execution";
    }
  }
  absl::StatusOr<std::shared_ptr<Replica>> created =
      services.create_replica ? services.create_replica(ctx.artifact_id, std::move(config))
                              : absl::FailedPreconditionError("replica creation is not available");
  if (!created.ok()) return created.status();
  if (*created == nullptr) return absl::InternalError("Failed to create replica");
  ctx.replica = *std::move(created);
  Replica& replica = *ctx.replica;
  const MemoryLocation location = location_of(ctx);
  // A registered replica handed back to fill a location that lost its bytes: what this load puts
  // there is served to nobody until this ingestion's verification has passed (the files may have
  // changed since the bytes were checked). Host replicas stay within the stable tier and their
  // descriptors within their budget: without those checks each host load adds to host memory
  // and to the open descriptors without bound.
  if (replica.get_memory_state(location) != MemoryState::kLoaded) {
    reverifying = replica.begin_reverification();
    if (location == MemoryLocation::kCpu && services.keep_host_within_tier) {
      absl::Status room =
          services.keep_host_within_tier(replica.artifact_size().value_or(0), &replica);
      VLOG_IF(1, !room.ok()) << "host load of artifact_id=" << ctx.artifact_id << ": " << room;
    }
    if (location == MemoryLocation::kCpu && services.keep_host_descriptors_within_budget) {
      MG_RETURN_IF_ERROR(services.keep_host_descriptors_within_budget(replica));
    }
  }

  start_load_hasher(ctx);
  start_chain_hasher(ctx);
  observe_host_writes(ctx);
  // The observer serves this ingestion's loads only.
  absl::Cleanup unobserve = [&ctx] {
    if (ctx.replica != nullptr) ctx.replica->set_host_write_observer({});
  };
  Future<Unit> load = start_load(ctx, replica, location);
  if (absl::Status s = reconcile_ready_signal(ctx, location, load); !s.ok()) return s;

  if (ctx.source_kind == 1) {
    absl::Status status = future_status(load);
    if (status.ok() || status.code() != absl::StatusCode::kResourceExhausted) return status;
    LOG(WARNING) << "Resource exhausted, attempting memory eviction for P2P load";
    absl::Status freed = services.free_pinned_pool_by_eviction
                             ? services.free_pinned_pool_by_eviction(ctx.p2p_source.size_bytes)
                             : absl::FailedPreconditionError("pinned eviction is not available");
    if (!freed.ok()) return status;
    drop_load_hasher(ctx);
    load = start_load(ctx, replica, location);
    if (absl::Status s = reconcile_ready_signal(ctx, location, load); !s.ok()) return s;
    return future_status(load);
  }

  absl::Status waited = wait_for_load(ctx, replica, location, load);
  if (waited.ok()) return future_status(load);
  if (ctx.is_gpu_target && waited.code() != absl::StatusCode::kDeadlineExceeded) {
    // A refused allocation leaves only "GPU operation failed" in the wait's status; the load's
    // own status says why. Judged by the wait alone, no refused GPU allocation would ever get
    // its eviction retry: the load would fail with memory an eviction could have freed.
    if (is_memory_exhaustion(waited) || is_memory_exhaustion(settled_status(load))) {
      return retry_gpu_load_after_eviction(ctx, replica, services);
    }
  }
  return waited;
}

}  // namespace

absl::Status run_allocation_stage(IngestionContext& ctx, const AllocationServices& services) {
  bool reverifying = false;
  absl::Status status = allocate_and_load(ctx, services, reverifying);
  // A refill that loaded nothing has nothing to check: the mark it set would otherwise keep the
  // registered replica from every later reuse, which could only fall through to loads that need
  // a disk source. Bytes a late load still leaves there carry no verified mark, and a reuse
  // checks those before it serves them.
  if (!status.ok() && reverifying && ctx.replica != nullptr &&
      ctx.replica->get_memory_state(location_of(ctx)) != MemoryState::kLoaded) {
    ctx.replica->set_verification_pending(false);
  }
  return status;
}

}  // namespace marrowgate::store::materialization::runtime::pipeline
