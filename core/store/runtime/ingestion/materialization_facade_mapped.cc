/*
 * Moves bytes from already opened sources to destinations laid end to end as one target space,
 * which a byte range map addresses. The write into caller storages checks its arguments, compiles
 * the map into a program, wraps the sources in one mapped source and pumps that into a GPU or host
 * sink, which has to close cleanly before success is reported. The replica ingest builds on that
 * write: it allocates blank replicas, presents their memory as the storages, and publishes them
 * afterwards as a group. The artifact lowering entry opens a plan's sources and picks one of these
 * two routes. Helpers for request labels, cached canonical maps and boundary tests sit between
 * them, and the cached maps are the one state here that is shared between calls, under a mutex.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sinks/target_layout_host_sink.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/target_source_loaders.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

// Writes of caller-opened sources through a byte range map: into caller storages, or into new
// replicas whose own memory is the target. A replica made here is owned by the call until every
// byte is written and the sink closed; only then is it marked loaded, signalled and registered.
namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaHandle;
using loading::ReplicaKey;
using ReplicaPtr = std::shared_ptr<replica::Replica>;

// Besides prefixing the errors, this name goes into the key of the compiled program and stands as
// the path of the mapped source, so changing it changes more than log text.
constexpr char kMappedSourcesOp[] = "materialize_mapped_sources_into_target";
constexpr char kIngestOp[] = "ingest_mapped_sources_into_replicas";

double ms_since(absl::Time start) { return absl::ToDoubleMilliseconds(absl::Now() - start); }

absl::Status invalid(const char* op, const char* what) {
  return absl::InvalidArgumentError(absl::StrCat(op, " ", what));
}

// Rebuilds the device key that a target's memory location stands for, so that ingest can compare
// it with the key the target claims. A CPU location gives index -1 and an empty uuid, so a CPU
// target passes only when its own key has exactly these values.
DeviceKey device_implied_by(const MappedReplicaTarget& target) {
  if (target.location.location == MemoryLocation::kGpu) {
    return DeviceKey{DeviceKey::Kind::kGpu, target.location.device_id, target.location.uuid};
  }
  return DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
}

// All three fields count: two GPU keys with the same index but different uuids are different
// devices.
bool same_device(const DeviceKey& a, const DeviceKey& b) {
  return a.kind == b.kind && a.device_id == b.device_id && a.uuid == b.uuid;
}

// The checks of a mapped-sources write, in order; the target's size.
absl::StatusOr<uint64_t> check_mapped_sources_write(const DeviceKey& target_device,
                                                    const TargetStorageSet& storages,
                                                    size_t source_count,
                                                    const loader::ByteRangeMap& map,
                                                    const loading::MaterializeHints& hints) {
  const char* op = kMappedSourcesOp;
  if (target_device.kind != DeviceKey::Kind::kGpu && target_device.kind != DeviceKey::Kind::kCpu) {
    return invalid(op, "requires GPU or CPU target device");
  }
  if (hints.artifact_id.empty()) return invalid(op, "requires hints.artifact_id");
  if (storages.storages.empty()) return invalid(op, "requires at least one target storage");
  // Extra sources are accepted; only too few are refused. A map with num_sources 2 passes with
  // three sources and fails with one.
  if (source_count < map.num_sources) {
    return invalid(op, "sources do not satisfy map.num_sources");
  }
  // A variant may be present as long as it carries no cached plan or an identity one, because this
  // route copies ranges as the map gives them and applies no view.
  if (hints.variant.has_value() && hints.variant->cached_plan.has_value() &&
      !hints.variant->cached_plan->is_identity) {
    return invalid(op, "does not support view transforms");
  }
  MG_ASSIGN_OR_RETURN(const uint64_t sum, sum_target_storage_lengths(storages.storages, op));
  // A total_size of 0 means the caller left it open. With storages of 100 and 50 bytes, 0 and 150
  // pass and 151 is refused.
  if (storages.total_size != 0 && storages.total_size != sum) {
    return invalid(op, "total_size does not match storage lengths");
  }
  // The map has to span the storages exactly, neither shorter nor longer, since the caller goes on
  // to report the whole sum as committed.
  if (map.total_bytes != sum) return invalid(op, "mapping total_bytes mismatch");
  return sum;
}

// The sink over the caller storages: on GPU `device_id`, or in host memory, which can also take
// direct writes (`direct_sink`, else left null).
std::unique_ptr<loader::PositionedSink> make_target_sink(bool gpu, const TargetStorageSet& storages,
                                                         int32_t device_id,
                                                         loader::DirectWriteCapable*& direct_sink) {
  // The GPU branch leaves `direct_sink` untouched, so the caller must set it to null beforehand.
  if (gpu) {
    return std::make_unique<loader::TargetLayoutGpuSink>(
        target_sink_config(gpu_storage_spans(storages.storages), device_id));
  }
  loader::TargetLayoutHostSink::Config sink_config;
  // The order of the storages is their layout: the caller computes its ranges by adding up lengths
  // in this same order, so the list must not be sorted or filtered here.
  for (const TargetStorageBinding& storage : storages.storages) {
    // The cast only drops const to fit the config's pointer type. The result still shares
    // ownership, so the storage's backing stays alive as long as the sink holds the entry.
    sink_config.storages.push_back({storage.base_ptr, storage.length, storage.stable_local_backing,
                                    std::const_pointer_cast<void>(storage.keepalive),
                                    storage.file_fd, storage.file_offset, storage.warm});
  }
  auto host = std::make_unique<loader::TargetLayoutHostSink>(std::move(sink_config));
  // This is a borrowed pointer into the sink being returned. Handing over the unique_ptr does not
  // move the object, so the pointer stays valid until the caller destroys the sink.
  direct_sink = host.get();
  return host;
}

// One mapped-sources write: what its pump reads and what it measured for its summary line.
struct MappedSourcesRun {
  // Borrowed from the caller of the write, so the hints must outlive this struct.
  const loading::MaterializeHints* hints = nullptr;
  uint64_t total = 0;
  // Must be nonzero before the pump is called, which divides by it.
  uint64_t slice = 0;
  // Offsets and lengths in the target's byte space, not in that of any source.
  std::vector<loader::ByteRange> ranges;
  bool direct = false;        // straight from the sources into host storages
  int32_t device_index = -1;  // -1: host memory
  loader::PumpStats stats;
  // Stays 0 on the direct route, which has no staging ring; the summary line prints it that way.
  uint64_t num_chunks = 0;
  double compile_ms = 0;
  double create_ms = 0;
  double sink_setup_ms = 0;
  double buffer_init_ms = 0;
  double pump_ms = 0;
  double close_ms = 0;
};

// Pumps the write's ranges of `source` into `sink`: directly when it can, else through a pinned
// staging ring of at most streaming_buffer_chunks slices. The ring's failure to initialise is
// returned as it is, a pump failure as DataLoss.
absl::Status pump_mapped_sources(RuntimeContext& runtime,
                                 const MaterializationStrategySettings& strategy,
                                 int32_t concurrency, std::chrono::milliseconds pinned_wait,
                                 loader::SeekableSource& source, loader::PositionedSink& sink,
                                 MappedSourcesRun& run) {
  const uint64_t slice = run.slice;
  // On the staged route this timer is restarted once the ring is ready, so buffer_init_ms and
  // pump_ms do not overlap. On the direct route it times the pump alone.
  absl::Time step = absl::Now();
  absl::Status pumped;
  if (run.direct) {
    pumped = loader::pump_ranges_direct_write(
        source, sink, run.ranges.data(), run.ranges.size(), slice, concurrency, &run.stats,
        strategy.direct_write_batch_bytes, strategy.direct_write_batch_ops);
  } else {
    // Rounds up without adding to the total first, which could overflow. A total of 10 with slices
    // of 4 gives 2 + 1 = 3 slices.
    const uint64_t wanted = run.total / slice + (run.total % slice != 0 ? 1 : 0);
    // The ring is never larger than the write needs, and a configured count of 0 counts as 1. With
    // 3 slices wanted, a setting of 8 gives 3, a setting of 2 gives 2 and a setting of 0 gives 1.
    run.num_chunks = std::min<uint64_t>(
        wanted, std::max<uint64_t>(1, runtime.options().streaming_buffer_chunks));
    auto buffer = std::make_shared<common::memory::StreamingPinnedBuffer>(run.num_chunks, slice,
                                                                          runtime.memory_pool());
    // Done before the pump starts, so a failure here leaves the target as it was, and its own
    // status code tells the caller so.
    if (absl::Status ready = buffer->initialize(
            pinned_wait,
            streaming_request_context(*run.hints, run.device_index, run.num_chunks, slice));
        !ready.ok()) {
      return ready;
    }
    run.buffer_init_ms = ms_since(step);
    step = absl::Now();
    loader::StreamingBufferAdapter adapter(buffer);
    // The copies hand their chunks back from their own completions, not through an executor, so
    // the producers may take every CPU thread while they wait for one.
    common::Executor::KeepAlive executor = runtime.async_runtime()->cpu_executor();
    pumped = loader::pump_ranges(
        source, sink, adapter, run.ranges.data(), run.ranges.size(), concurrency, executor,
        &run.stats, strategy.direct_write_batch_bytes, strategy.direct_write_batch_ops);
  }
  // By now part of the target may have been written, so the pump's own code gives way to DataLoss
  // and only its message is kept.
  if (!pumped.ok()) {
    return absl::DataLossError(absl::StrCat(kMappedSourcesOp, " pump failed: ", pumped.message()));
  }
  run.pump_ms = ms_since(step);
  return absl::OkStatus();
}

// One summary line of a host write: at INFO with a request id, else at VLOG 1 when it took
// 25 ms or more, else at VLOG 2 without the request id.
void log_mapped_sources_summary(const MappedSourcesRun& run, const TargetStorageSet& storages,
                                const loader::ByteRangeMap& map, bool direct_write_supported,
                                double total_ms) {
  const loading::MaterializeHints& hints = *run.hints;
  // The text is built inside the logging statements, so a disabled VLOG level does not pay for the
  // formatting.
  auto line = [&](bool with_request) {
    std::string text = absl::StrCat(kMappedSourcesOp, ".summary");
    if (with_request) {
      // The placeholder can only show in the slow-write line: the INFO branch is entered with a
      // non-empty id, and the VLOG 2 line leaves the field out.
      absl::StrAppend(&text, " request_id=",
                      hints.transport_request_id.empty() ? "<unset>" : hints.transport_request_id);
    }
    absl::StrAppend(
        &text, " artifact_id=", hints.artifact_id,
        " direct_write_supported=", direct_write_supported ? 1 : 0,
        " streaming_buffer_used=", run.direct ? "false" : "true",
        " storage_count=", storages.storages.size(), " mapping_segments=", map.segments.size(),
        " total_bytes=", run.total, " num_chunks=", run.num_chunks, " slice_bytes=", run.slice,
        " compile_ms=", run.compile_ms, " mapped_source_create_ms=", run.create_ms,
        " sink_setup_ms=", run.sink_setup_ms, " streaming_buffer_init_ms=", run.buffer_init_ms,
        " pump_ms=", run.pump_ms, " sink_close_ms=", run.close_ms, " total_ms=", total_ms);
    return text;
  };
  if (!hints.transport_request_id.empty()) {
    LOG(INFO) << line(true);
  } else if (total_ms >= 25) {
    VLOG(1) << line(true);
  } else {
    VLOG(2) << line(false);
  }
}

}  // namespace

// Builds the label that a pinned buffer request carries, for the pumps in this file and for the
// mapped target write. Its op text is the same for all of them. Optional fields are left out when
// empty rather than printed blank, and a device_id of -1 stands for host memory.
std::string streaming_request_context(const loading::MaterializeHints& hints, int32_t device_index,
                                      uint64_t chunk_count, uint64_t slice_bytes) {
  std::string out = absl::StrCat("op=materialize_into_target artifact_id=", hints.artifact_id,
                                 " device_id=", device_index, " chunks=", chunk_count,
                                 " slice_bytes=", slice_bytes,
                                 " pipeline_concurrency=", loading::load_stream_cap(hints));
  if (!hints.transport_request_id.empty()) {
    absl::StrAppend(&out, " request_id=", hints.transport_request_id);
  }
  if (!hints.requester_worker_id.empty()) {
    absl::StrAppend(&out, " requester=", hints.requester_worker_id);
  }
  if (hints.group_membership.has_value()) {
    // The group key reads "<group_kind>:<group_id>".
    const loading::GroupMembership& group = *hints.group_membership;
    const size_t colon = group.group_key.find(':');
    // Splits at the first colon only. "a:b:c" gives kind "a" and id "b:c"; "b" without a colon is
    // all id; "a:" has an empty id, so group_kind is printed and group_id is not.
    const std::string kind = colon == std::string::npos ? "" : group.group_key.substr(0, colon);
    const std::string id =
        colon == std::string::npos ? group.group_key : group.group_key.substr(colon + 1);
    if (!id.empty()) absl::StrAppend(&out, " group_id=", id);
    if (!group.part_id.empty()) absl::StrAppend(&out, " part_id=", group.part_id);
    if (!kind.empty()) absl::StrAppend(&out, " group_kind=", kind);
  }
  return out;
}

// Names an index by its content, so equal texts share a cached map. When no multihash can be had,
// it falls back to std::hash, whose values need not agree between processes; the key must
// therefore stay inside this process. The "raw:" prefix marks which of the two was used.
std::string index_cache_key(std::string_view index_json) {
  absl::StatusOr<std::string> multihash = common::compute_index_multihash(index_json, "");
  if (multihash.ok() && !multihash->empty()) return *std::move(multihash);
  return absl::StrCat("raw:", static_cast<uint64_t>(std::hash<std::string_view>{}(index_json)));
}

// Tells whether a segment would have to be split over two storages. Storages of 100 and 50 bytes
// form [0,100) and [100,150): a segment at 90 of length 10 ends at 100 and fits, while one at 90
// of length 20 ends at 110 and crosses. Offsets that cannot be represented, and segments beyond
// the last storage, count as crossing, so the caller takes the route without the fast path.
bool segments_cross_storage_boundaries(const loader::ByteRangeMap& map,
                                       const TargetStorageSet& storages) {
  // A single storage has no inner boundary, so its segments are not looked at, not even for
  // running past its end.
  if (storages.storages.size() < 2) return false;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end)
  uint64_t start = 0;
  for (const TargetStorageBinding& storage : storages.storages) {
    if (storage.length > std::numeric_limits<uint64_t>::max() - start) return true;
    ranges.emplace_back(start, start + storage.length);
    start += storage.length;
  }
  for (const loader::ByteRangeSegment& segment : map.segments) {
    // An empty segment writes nothing, so its offset does not matter, even outside every storage.
    if (segment.length == 0) continue;
    // Tested before the addition below, which would otherwise wrap to a small end and appear to
    // fit.
    if (segment.dst_offset > std::numeric_limits<uint64_t>::max() - segment.length) return true;
    const uint64_t end = segment.dst_offset + segment.length;
    const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) {
      return range.first <= segment.dst_offset && end <= range.second;
    });
    if (!inside) return true;
  }
  return false;
}

// Returns the map for an index, built once and then shared from a cache. The result is const
// because several calls may hold the same object at once. The index generation leads the key, so
// an entry made under one generation is not found under another.
absl::StatusOr<std::shared_ptr<const loader::ByteRangeMap>>
MaterializationFacade::canonical_byte_range_map(std::string_view canonical_index_json,
                                                const std::optional<std::string>& source_index_json,
                                                uint64_t index_generation, uint64_t canonical_size,
                                                bool use_source_index) {
  // Asking for the source index without having one quietly yields the plain canonical map, under
  // the plain canonical key.
  const bool by_source = use_source_index && source_index_json.has_value();
  std::string key =
      absl::StrCat(index_generation, ":canon:", index_cache_key(canonical_index_json));
  if (by_source) absl::StrAppend(&key, ":src:", index_cache_key(*source_index_json));
  {
    // The shared pointer is copied out while the lock is held, so the map stays valid after the
    // lock is released, whatever happens to the cache.
    absl::MutexLock lock(&source_layout_maps_mutex_);
    auto found = source_layout_maps_.find(key);
    if (found != source_layout_maps_.end()) return found->second;
  }
  // Built outside the lock: a map of a large index takes a while.
  absl::StatusOr<loader::ByteRangeMap> built =
      by_source ? loader::byte_range_map_from_canonical_and_source_index(
                      canonical_index_json, *source_index_json, canonical_size)
                : loader::byte_range_map_from_canonical_index(canonical_index_json, canonical_size);
  // Failures are not cached, so the next call with the same index tries again.
  if (!built.ok()) return built.status();
  auto map = std::make_shared<const loader::ByteRangeMap>(*std::move(built));
  absl::MutexLock lock(&source_layout_maps_mutex_);
  // Two threads may have missed and built the same map at once. The first insertion stays, and the
  // other thread returns its own map, built from the same input.
  source_layout_maps_.try_emplace(std::move(key), map);
  return map;
}

// A positive timeout in the hints wins; zero or a negative value means the configured wait. A hint
// of 500 gives 500 ms.
int64_t MaterializationFacade::pinned_wait_ms_(const loading::MaterializeHints& hints) const {
  return hints.pinned_allocation_timeout_ms > 0 ? hints.pinned_allocation_timeout_ms
                                                : config_.load.pinned_wait_ms();
}

absl::StatusOr<TargetMaterializationResult>
MaterializationFacade::materialize_mapped_sources_into_target(
    const DeviceKey& target_device, const TargetStorageSet& storages,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, const loader::ByteRangeMap& map,
    const loading::MaterializeHints& hints, uint8_t source_kind) {
  const absl::Time call_start = absl::Now();
  const char* op = kMappedSourcesOp;
  MappedSourcesRun run;
  run.hints = &hints;
  // All argument checks come first, so a refused call has compiled nothing and touched no storage.
  MG_ASSIGN_OR_RETURN(
      run.total, check_mapped_sources_write(target_device, storages, sources.size(), map, hints));
  const bool gpu = target_device.kind == DeviceKey::Kind::kGpu;
  const StoreEngineOptions& options = *config_.options;
  absl::Time step = absl::Now();
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> program =
      loader::ByteRangeProgram::get_or_compile(
          loader::ByteRangeProgramKey(options.byte_mapping, op), map);
  if (!program.ok()) return program.status();
  run.compile_ms = ms_since(step);

  step = absl::Now();
  loader::ByteRangeMappedSource::Options source_options;
  source_options.path = op;
  source_options.enable_direct_write = options.byte_mapping.enable_direct_write_at;
  absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> mapped =
      loader::ByteRangeMappedSource::Create(map, *std::move(program), std::move(sources),
                                            std::move(source_options));
  if (!mapped.ok()) return mapped.status();
  // Refers into `mapped`, which therefore has to stay in scope until the pump has returned.
  loader::ByteRangeMappedSource& source = **mapped;
  run.create_ms = ms_since(step);
  const bool direct_write_supported = source.supports_direct_write();

  run.slice = config_.runtime_context->options().tx_slice_bytes;
  // This has to come before the pump, which divides by the slice size to count its chunks.
  if (run.slice == 0 || config_.load.artifact_chunk_bytes == 0) {
    return absl::FailedPreconditionError("tx_slice_bytes or artifact_chunk_bytes is zero");
  }
  // One range for one source that writes directly, else one per storage.
  if (map.num_sources == 1 && direct_write_supported) {
    run.ranges.push_back({0, run.total});
  } else {
    uint64_t start = 0;
    for (const TargetStorageBinding& storage : storages.storages) {
      run.ranges.push_back({start, storage.length});
      start += storage.length;
    }
  }

  step = absl::Now();
  // Starts as null because the sink factory only sets it for host memory; the test for the direct
  // route depends on that.
  loader::DirectWriteCapable* direct_sink = nullptr;
  std::unique_ptr<loader::PositionedSink> sink =
      make_target_sink(gpu, storages, target_device.device_id, direct_sink);
  run.sink_setup_ms = ms_since(step);

  run.direct = direct_write_supported && !gpu && direct_sink != nullptr;
  run.device_index = gpu ? target_device.device_id : -1;
  MG_RETURN_IF_ERROR(pump_mapped_sources(*config_.runtime_context, options.materialization_strategy,
                                         load_concurrency(config_.load.io_threads, hints),
                                         std::chrono::milliseconds(pinned_wait_ms_(hints)), source,
                                         *sink, run));
  step = absl::Now();
  // A pump that succeeded is not enough: the write counts as done only once the sink has closed
  // without an error. Bytes may already be in place when it fails, hence DataLoss.
  if (absl::Status closed = sink->close(); !closed.ok()) {
    return absl::DataLossError(absl::StrCat(op, " sink close failed: ", closed.message()));
  }
  run.close_ms = ms_since(step);
  if (!gpu) {
    log_mapped_sources_summary(run, storages, map, direct_write_supported, ms_since(call_start));
  }

  TargetMaterializationResult result;
  result.source_kind = source_kind;
  result.total_bytes = run.total;
  // After a clean close the whole target counts as committed, and all of it as fallback bytes,
  // because no other lane took part in this write.
  result.committed_bytes = run.total;
  result.fallback_bytes = run.total;
  result.direct_write_supported = direct_write_supported;
  result.dominant_executor = "MappedSourcesTargetExecutor";
  result.execution_plan_kind = "mapped_sources_target";
  const loader::PumpStats& stats = run.stats;
  // The fields are matched by position, so reordering either stats type would silently mix up the
  // counters.
  result.pump_stats =
      PumpStats{stats.chunks, stats.bytes, stats.read_at_us, stats.write_us, stats.written_bytes};
  return result;
}

// Fills several new replicas with one write. The targets are laid end to end in the order given,
// and the map addresses that joined space: with sizes 100 and 50, the second replica receives
// bytes [100,150). All targets must share one device and one memory location, and the call
// publishes either all of them or none.
absl::StatusOr<MappedReplicaIngestResult>
MaterializationFacade::ingest_mapped_sources_into_replicas(
    std::vector<MappedReplicaTarget> targets,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, const loader::ByteRangeMap& map,
    const loading::MaterializeHints& hints, uint8_t source_kind) {
  const char* op = kIngestOp;
  if (targets.empty()) return invalid(op, "requires at least one target");
  if (sources.empty()) return invalid(op, "requires at least one source");
  // The write checks this again, but only after replica memory has been allocated; testing here
  // avoids that work.
  if (sources.size() < map.num_sources) {
    return invalid(op, "sources do not satisfy map.num_sources");
  }
  // The first target sets the device and location that the loop below holds every target to.
  const DeviceKey device = targets.front().device;
  const MemoryLocation location = targets.front().location.location;
  if (location != MemoryLocation::kGpu && location != MemoryLocation::kCpu) {
    return invalid(op, "requires CPU or GPU targets");
  }

  struct Work {
    ReplicaKey key;
    ReplicaPtr replica;
  };
  std::vector<Work> work;  // dropping it releases every replica made here
  TargetStorageSet storages;
  uint64_t total = 0;
  ReplicaInstanceRegistry& registry = config_.replica_runtime->replica_registry();
  for (const MappedReplicaTarget& target : targets) {
    // Each turn checks one target and then allocates it. A failure at a later target returns from
    // the middle of the loop, and the replicas made so far go away with the local lists.
    if (target.logical_artifact_id.empty()) return invalid(op, "requires logical_artifact_id");
    if (target.physical_artifact_id.empty()) return invalid(op, "requires physical_artifact_id");
    if (target.size == 0) return invalid(op, "requires non-empty target size");
    if (target.location.location != location) return invalid(op, "target locations must match");
    // The device must match the first target's and also the one that this target's own location
    // stands for.
    if (!same_device(target.device, device) ||
        !same_device(target.device, device_implied_by(target))) {
      return invalid(op, "target device mismatch");
    }
    if (target.size > std::numeric_limits<uint64_t>::max() - total) {
      return absl::OutOfRangeError(absl::StrCat(op, " target size overflow"));
    }
    ReplicaKey key{target.physical_artifact_id, std::nullopt, target.device, 0};
    // NotFound is the one outcome that lets the target go on. A hit means the replica exists
    // already, and any other lookup error is returned as it is.
    absl::StatusOr<ReplicaPtr> existing = registry.find(key);
    if (existing.ok()) {
      return absl::AlreadyExistsError(absl::StrCat(op, " target replica already exists"));
    }
    if (!absl::IsNotFound(existing.status())) return existing.status();

    absl::StatusOr<ReplicaPtr> created = create_blank_replica_(
        target.physical_artifact_id, target.device, target.size, std::nullopt, std::nullopt,
        pinned_wait_ms_(hints), hints.pack_host_region);
    if (!created.ok()) return created.status();
    // The memory has to exist before its pointer is asked for just below.
    if (absl::Status allocated = (*created)->load_controller()->allocate_memory(location);
        !allocated.ok()) {
      return allocated;
    }
    // Only the first pointer is used, as the base of the target's full size.
    std::vector<void*> pointers = (*created)->get_pointer(location);
    if (pointers.empty() || pointers[0] == nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(op, " target pointer unavailable"));
    }
    // The replica itself serves as the keepalive, so its memory cannot be released while the sink
    // still holds this binding.
    TargetStorageBinding storage{reinterpret_cast<uint64_t>(pointers[0]), target.size,
                                 std::shared_ptr<const void>(*created)};
    if (location == MemoryLocation::kCpu) {
      // A memfd arena is filled through its file: its fresh mapping would fault on every page.
      const auto& authority = (*created)->load_controller()->memory_authority();
      // Having no memfd region is no error: the binding keeps its defaults and is written through
      // its base pointer. A null authority is turned into a failed status so that both cases end
      // the same way.
      absl::StatusOr<replica::CpuMemfdRegion> memfd =
          authority == nullptr ? absl::StatusOr<replica::CpuMemfdRegion>(
                                     absl::FailedPreconditionError("no memory authority"))
                               : authority->get_cpu_memfd_region((*created)->key());
      if (memfd.ok()) {
        storage.file_fd = memfd->memfd;
        storage.file_offset = memfd->offset_bytes;
        // Warm only when the warm part covers the whole target: for a size of 100, 100 warm bytes
        // count and 99 do not.
        storage.warm = memfd->warm_bytes >= target.size;
      }
    }
    storages.storages.push_back(std::move(storage));
    total += target.size;
    // Comes last in the turn because it moves the key and the replica pointer away.
    work.push_back({std::move(key), *std::move(created)});
  }
  if (map.total_bytes != total) return invalid(op, "mapping total_bytes mismatch");
  storages.total_size = total;

  absl::StatusOr<TargetMaterializationResult> written = materialize_mapped_sources_into_target(
      device, storages, std::move(sources), map, hints, source_kind);
  // Drops the extra references the bindings hold, whether the write succeeded or not. From here on
  // `work` is the list that owns the replicas.
  storages.storages.clear();
  if (!written.ok()) return written.status();

  MappedReplicaIngestResult result;
  result.target_result = *std::move(written);
  std::vector<ReplicaKey> registered;
  for (Work& entry : work) {
    // Registration comes last, so a replica found through the registry has already been marked
    // loaded and signalled ready.
    absl::Status published = entry.replica->mark_loaded(location);
    if (published.ok()) {
      entry.replica->signal_ready(location, absl::OkStatus());
      published = registry.register_instance(entry.key, entry.replica);
    }
    if (!published.ok()) {
      // Takes back the entries registered before the failing one, so that callers do not find half
      // a group. The failing key is not in the list, since keys are added only after they succeed.
      for (const ReplicaKey& key : registered) registry.remove(key);
      return published;
    }
    registered.push_back(entry.key);
    ReplicaHandle handle = make_replica_handle(entry.key, *entry.replica, location);
    handle.source = source_kind;
    result.handles.push_back(std::move(handle));
  }
  return result;
}

// Runs one lowering plan, either into the storages it names or into a single new replica. The plan
// is taken by value because its source loader is moved out of it.
absl::StatusOr<ArtifactLoweringResult> MaterializationFacade::execute_artifact_lowering_plan(
    ArtifactLoweringPlan plan) {
  // The replica branch below dereferences plan.replica_target without testing it, so it relies on
  // the plan having passed here.
  if (absl::Status valid = validate_artifact_lowering_plan(plan); !valid.ok()) return valid;
  absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> sources =
      open_byte_range_map_sources(std::move(plan.source_loader), plan.byte_range_map,
                                  "ArtifactLoweringPlan");
  if (!sources.ok()) return sources.status();
  loading::MaterializeHints hints = plan.hints;
  // An id set by the caller is kept. The logical id only fills a gap, as the write refuses an
  // empty one.
  if (hints.artifact_id.empty()) hints.artifact_id = plan.logical_artifact_id;

  if (plan.into_target.has_value()) {
    absl::StatusOr<TargetMaterializationResult> written = materialize_mapped_sources_into_target(
        plan.target_device, *plan.into_target, *std::move(sources), plan.byte_range_map, hints,
        plan.source_kind);
    if (!written.ok()) return written.status();
    ArtifactLoweringResult result;
    result.target_result = *std::move(written);
    result.selection_identity = plan.selection_identity;
    result.resolved_source_descriptor = plan.resolved_source_descriptor;
    return result;
  }
  std::vector<MappedReplicaTarget> targets;
  // The target's size is the map's own total, so the ingest's comparison of target sizes with the
  // map holds by construction.
  targets.push_back({plan.logical_artifact_id, plan.physical_artifact_id, plan.target_device,
                     plan.replica_target->location, plan.byte_range_map.total_bytes});
  absl::StatusOr<MappedReplicaIngestResult> ingested = ingest_mapped_sources_into_replicas(
      std::move(targets), *std::move(sources), plan.byte_range_map, hints, plan.source_kind);
  if (!ingested.ok()) return ingested.status();
  return finish_replica_lowering(config_.replica_runtime->replica_registry(), plan,
                                 std::move(ingested->handles));
}

}  // namespace marrowgate::store::runtime::ingestion
