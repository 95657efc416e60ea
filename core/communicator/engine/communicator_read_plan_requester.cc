// The requester's read plans: a plan is prepared before it is sent (its read slices turned into
// placements that cover every source slice exactly, every local region bound to one device and
// rail and made readable by RDMA, through the chunk regions of a stable local backing where the
// plan's regions lie in one, else by registering each region for this request).
//
// A peer's window never makes a READ write outside the local memory the plan names: every piece
// is checked against its placement, its region and the memory region it is read into.

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/routing/read_plan.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/read_request.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr int32_t kRoutedRdma = 1;  // route protocol of a plan the engine can carry

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `fn` and adds its wall time to `total_ms`.
template <typename Fn>
auto timed(double& total_ms, Fn fn) {
  const Clock::time_point start = Clock::now();
  auto result = fn();
  total_ms += ms_since(start);
  return result;
}

}  // namespace

absl::StatusOr<std::shared_ptr<transport::PreparedReadPlan>> Communicator::prepare_read_plan(
    const routing::ReadPlan& plan, uint64_t request_id, const std::string& tensor_key) {
  const Clock::time_point start = Clock::now();
  if (plan.source_slices.empty() || plan.slices.empty() || plan.local_regions.empty()) {
    return absl::InvalidArgumentError("read_plan requires non-empty sources, slices, and regions");
  }
  const routing::ReadPlan::SourceSlice& first_source = plan.source_slices.front();
  if (first_source.protocol != kRoutedRdma) {
    return absl::UnimplementedError(
        "communicator prepare_read_plan only supports routed RDMA today");
  }
  auto prepared = std::make_shared<transport::PreparedReadPlan>();
  prepared->plan = plan;
  prepared->local_endpoint_id = first_source.src_endpoint_id;
  prepared->protocol = first_source.protocol;
  prepared->placements.resize(plan.source_slices.size());

  // Placements: each read slice is one, in its source slice's list.
  uint64_t total = 0;
  for (const routing::ReadPlan::Slice& slice : plan.slices) {
    if (slice.source_slice_index >= plan.source_slices.size()) {
      return absl::InvalidArgumentError("read_plan slice references invalid source slice index");
    }
    if (slice.local_region_index >= plan.local_regions.size()) {
      return absl::InvalidArgumentError("read_plan slice references invalid local region index");
    }
    if (slice.bytes == 0 || slice.bytes > plan.source_slices[slice.source_slice_index].bytes) {
      return absl::InvalidArgumentError("read_plan slice has invalid byte count");
    }
    // The placement must lie inside its region: a window piece is written at region base plus
    // local offset, so a placement past the region's end would let the peer's bytes land
    // outside the memory the plan names.
    const uint64_t region_bytes = plan.local_regions[slice.local_region_index].bytes;
    if (slice.local_offset > region_bytes || slice.bytes > region_bytes - slice.local_offset) {
      return absl::InvalidArgumentError("read_plan slice exceeds its local region");
    }
    prepared->placements[slice.source_slice_index].push_back(
        {slice.local_region_index, slice.local_offset, slice.source_offset, slice.bytes});
    if (total + slice.bytes < total) {
      return absl::InvalidArgumentError("read_plan total byte count overflow");
    }
    total += slice.bytes;
  }

  // Coverage: every source slice covered exactly, without gap or overlap.
  for (size_t s = 0; s < prepared->placements.size(); ++s) {
    std::vector<transport::SlicePlacement>& list = prepared->placements[s];
    if (list.empty()) {
      return absl::FailedPreconditionError(
          "read_plan execution requires each source slice to have prepared placements");
    }
    std::sort(list.begin(), list.end(),
              [](const transport::SlicePlacement& a, const transport::SlicePlacement& b) {
                return a.source_offset != b.source_offset
                           ? a.source_offset < b.source_offset
                           : a.local_region_index < b.local_region_index;
              });
    uint64_t covered = 0;
    for (const transport::SlicePlacement& p : list) {
      if (p.source_offset != covered) {
        return absl::FailedPreconditionError(
            "read_plan placements must exactly cover each source slice without gaps or overlap");
      }
      if (covered + p.bytes < covered) {
        return absl::InvalidArgumentError(
            "read_plan placement coverage overflows source slice range");
      }
      covered += p.bytes;
    }
    if (covered != plan.source_slices[s].bytes) {
      return absl::FailedPreconditionError(
          "read_plan placements must exactly cover the full source slice");
    }
  }

  // One device and rail for every region.
  double rail_resolve_ms = 0;
  const int rail_hint = first_source.rail_id;
  auto choose_dev = [&](const routing::ReadPlan::LocalRegion& region) {
    return timed(rail_resolve_ms, [&] {
      return select_rdma_device(region.kind, region.dev_id, tensor_key, rail_hint);
    });
  };
  std::shared_ptr<transport::NetDev> plan_dev;
  const Clock::time_point resolve_start = Clock::now();
  for (const routing::ReadPlan::LocalRegion& region : plan.local_regions) {
    if (region.address == 0 || region.bytes == 0) {
      return absl::InvalidArgumentError("read_plan local region must have non-zero addr and bytes");
    }
    std::shared_ptr<transport::NetDev> dev = choose_dev(region);
    if (dev == nullptr) {
      return absl::InternalError("failed to select RDMA device for read_plan local region");
    }
    if (plan_dev == nullptr) {
      plan_dev = dev;
      prepared->device_name = dev->name();
      prepared->rail_id = dev->rail_id();
    } else if (dev->name() != prepared->device_name || dev->rail_id() != prepared->rail_id) {
      return absl::FailedPreconditionError(
          "read_plan local regions must resolve to one RDMA device/rail in the first cut");
    }
  }
  const double device_resolve_ms = ms_since(resolve_start);

  // Stable backing reuse; any problem other than a missing device only selects the
  // request-scoped path.
  const bool reuse_enabled = !config_.rdma().has_enable_stable_local_mr_reuse() ||
                             config_.rdma().enable_stable_local_mr_reuse();
  double lookup_ms = 0;
  double acquire_ms = 0;
  const Clock::time_point stable_start = Clock::now();
  [&] {
    const std::optional<routing::StableBackingRef>& ref = plan.local_regions.front().stable_backing;
    if (!reuse_enabled) {
      prepared->fallback_reason = "stable_backing_reuse_disabled";
      return;
    }
    if (!ref.has_value()) {
      prepared->fallback_reason = "stable_backing_missing";
      return;
    }
    if (ref->region_kind != StableLocalBackingDescriptor::kHostShared ||
        ref->memory_kind != StableLocalBackingDescriptor::kCpuMemory || ref->slot_bytes == 0) {
      prepared->fallback_reason = "stable_backing_prepare_failure";
      return;
    }
    for (const routing::ReadPlan::LocalRegion& region : plan.local_regions) {
      if (!region.stable_backing.has_value() || !(*region.stable_backing == *ref)) {
        prepared->fallback_reason = "stable_backing_prepare_failure";
        return;
      }
    }
    const uint32_t chunk_slots = std::max<uint32_t>(settings_.chunk_slots, 1);
    absl::StatusOr<uint64_t> chunk_bytes =
        stable_local_backing_chunk_bytes(ref->slot_bytes, chunk_slots);
    if (!chunk_bytes.ok()) {
      prepared->fallback_reason = "stable_backing_prepare_failure";
      return;
    }
    std::shared_ptr<StableLocalBackingState> backing =
        timed(lookup_ms, [&] { return find_stable_local_backing(ref->backing_id); });
    if (backing == nullptr) {
      prepared->fallback_reason = "stable_backing_missing";
      return;
    }
    std::shared_ptr<StableLocalBackingState::Use> use =
        timed(acquire_ms, [&] { return backing->acquire_use(); });
    if (use == nullptr) {
      prepared->fallback_reason = "stable_backing_prepare_failure";
      return;
    }
    prepared->stable_backing_id = ref->backing_id;
    prepared->stable_backing_chunk_bytes = *chunk_bytes;
    std::set<uint64_t> chunks;
    std::vector<transport::PreparedLocalRegion> regions;
    uint32_t hits = 0, misses = 0, waits = 0, lazy = 0;
    for (const routing::ReadPlan::LocalRegion& region : plan.local_regions) {
      absl::StatusOr<StableLocalBackingChunkRegistration> chunk =
          [&]() -> absl::StatusOr<StableLocalBackingChunkRegistration> {
        absl::StatusOr<StableLocalBackingChunkGeometry> geometry = backing->resolve_local_region(
            ref->slot_bytes, chunk_slots, region.address, region.bytes);
        if (!geometry.ok()) return geometry.status();
        return register_stable_local_backing_chunk(*backing, plan_dev, prepared->rail_id,
                                                   ref->slot_bytes, chunk_slots, *geometry);
      }();
      if (!chunk.ok()) {
        VLOG(2) << "communicator.read_plan_prepare_chunk_failed request_id=" << request_id
                << " tensor_key=" << escape_for_log(tensor_key)
                << " backing_id=" << escape_for_log(ref->backing_id)
                << " rail_id=" << prepared->rail_id << " status=" << chunk.status();
        prepared->fallback_reason = "stable_backing_prepare_failure";
        prepared->stable_backing_id.clear();
        prepared->stable_backing_chunk_bytes = 0;
        return;  // the use and the entries made so far go with this scope
      }
      chunks.insert(chunk->chunk_index);
      if (chunk->cache_hit) {
        ++hits;
      } else {
        ++misses;
      }
      if (chunk->waited_on_inflight) ++waits;
      if (chunk->registered_now) ++lazy;
      transport::PreparedLocalRegion prepared_region;
      prepared_region.region = region;
      prepared_region.rail_id = prepared->rail_id;
      prepared_region.device_name = prepared->device_name;
      prepared_region.mr = chunk->mr;
      prepared_region.backing_use = use;
      regions.push_back(std::move(prepared_region));
    }
    prepared->local_registration_mode = "stable_backing_reuse";
    prepared->fallback_reason.clear();
    prepared->backing_use = use;
    prepared->regions = std::move(regions);
    prepared->stable_backing_chunk_count = static_cast<uint32_t>(chunks.size());
    prepared->stable_backing_chunk_cache_hits = hits;
    prepared->stable_backing_chunk_cache_misses = misses;
    prepared->stable_backing_chunk_waits = waits;
    prepared->stable_backing_chunk_lazy_registrations = lazy;
    prepared->local_regions_reused = static_cast<uint32_t>(prepared->regions.size());
  }();
  const double stable_ms = ms_since(stable_start);

  const bool has_transport_id = !plan.transport_request_id.empty();
  const std::string transport_id =
      has_transport_id ? escape_for_log(plan.transport_request_id) : std::string("<unset>");
  auto log_line = [has_transport_id](const std::string& line) {
    if (has_transport_id) {
      LOG(INFO) << line;
    } else {
      VLOG(2) << line;
    }
  };
  if (has_transport_id || VLOG_IS_ON(2)) {
    std::ostringstream line;
    line << "communicator.read_plan_prepare request_id=" << request_id
         << " tensor_key=" << escape_for_log(tensor_key) << " transport_request_id=" << transport_id
         << " local_registration_mode=" << prepared->local_registration_mode
         << " fallback_reason=" << prepared->fallback_reason
         << " stable_backing_id=" << escape_for_log(prepared->stable_backing_id)
         << " stable_backing_prewarm_requested="
         << (prepared->stable_backing_prewarm_requested ? 1 : 0)
         << " stable_backing_prewarm_complete="
         << (prepared->stable_backing_prewarm_complete ? 1 : 0)
         << " stable_backing_chunk_bytes=" << prepared->stable_backing_chunk_bytes
         << " stable_backing_chunk_count=" << prepared->stable_backing_chunk_count
         << " stable_backing_chunk_cache_hits=" << prepared->stable_backing_chunk_cache_hits
         << " stable_backing_chunk_cache_misses=" << prepared->stable_backing_chunk_cache_misses
         << " stable_backing_chunk_waits=" << prepared->stable_backing_chunk_waits
         << " stable_backing_chunk_lazy_registrations="
         << prepared->stable_backing_chunk_lazy_registrations << " rail_id=" << prepared->rail_id
         << " local_regions=" << plan.local_regions.size()
         << " stable_local_mr_reuse_enabled=" << (reuse_enabled ? 1 : 0)
         << " device_resolve_ms=" << device_resolve_ms << " stable_backing_prepare_ms=" << stable_ms
         << " stable_backing_lookup_ms=" << lookup_ms
         << " stable_backing_acquire_ms=" << acquire_ms;
    log_line(line.str());
  }

  // Request-scoped registration: each region registered for this request on the plan's device.
  double region_prepare_ms = 0;
  double region_reg_ms = 0;
  if (prepared->local_registration_mode != "stable_backing_reuse") {
    const Clock::time_point prepare_start = Clock::now();
    prepared->regions.clear();
    for (size_t i = 0; i < plan.local_regions.size(); ++i) {
      const routing::ReadPlan::LocalRegion& region = plan.local_regions[i];
      std::shared_ptr<transport::NetDev> dev = choose_dev(region);
      if (dev == nullptr) {
        return absl::InternalError("failed to select RDMA device for read_plan local region");
      }
      auto record = std::make_shared<transport::PartitionTensor>(
          absl::StrCat("read_plan:", request_id, ":", i), reinterpret_cast<void*>(region.address),
          region.bytes, region.kind == 1 ? kGpuMemory : 0, dev);
      record->clear_ready();
      if (region.kind == 1) record->device_id = region.dev_id;
      if (record->net_dev_by_rail(dev->rail_id()) == nullptr) record->add_net_dev(dev);
      if (!record->is_mr_done(*dev)) {
        const bool queued = timed(region_reg_ms, [&] {
          if (dev->enqueue_registration(record) != 0) return false;
          record->wait_mr_done(*dev);
          return true;
        });
        if (!queued || record->get_mr(*dev) == nullptr) {
          return absl::InternalError("failed to register read_plan local region MR");
        }
      }
      record->set_ready();
      transport::PreparedLocalRegion prepared_region;
      prepared_region.region = region;
      prepared_region.rail_id = dev->rail_id();
      prepared_region.device_name = dev->name();
      prepared_region.tensor = std::move(record);
      prepared->regions.push_back(std::move(prepared_region));
      ++prepared->local_regions_registered;
    }
    region_prepare_ms = ms_since(prepare_start);
  }

  if (has_transport_id || VLOG_IS_ON(2)) {
    std::ostringstream line;
    line << "communicator.read_plan_prepare_complete request_id=" << request_id
         << " tensor_key=" << escape_for_log(tensor_key) << " transport_request_id=" << transport_id
         << " local_registration_mode=" << prepared->local_registration_mode
         << " fallback_reason=" << prepared->fallback_reason
         << " local_regions=" << prepared->regions.size()
         << " local_regions_reused=" << prepared->local_regions_reused
         << " local_regions_registered=" << prepared->local_regions_registered
         << " stable_backing_chunk_count=" << prepared->stable_backing_chunk_count
         << " stable_backing_chunk_cache_hits=" << prepared->stable_backing_chunk_cache_hits
         << " stable_backing_chunk_cache_misses=" << prepared->stable_backing_chunk_cache_misses
         << " stable_backing_chunk_waits=" << prepared->stable_backing_chunk_waits
         << " stable_backing_chunk_lazy_registrations="
         << prepared->stable_backing_chunk_lazy_registrations
         << " stable_backing_prewarm_requested="
         << (prepared->stable_backing_prewarm_requested ? 1 : 0)
         << " stable_backing_prewarm_complete="
         << (prepared->stable_backing_prewarm_complete ? 1 : 0)
         << " rail_resolve_ms=" << rail_resolve_ms
         << " local_region_prepare_ms=" << region_prepare_ms
         << " local_region_reg_ms=" << region_reg_ms << " total_prepare_ms=" << ms_since(start);
    log_line(line.str());
  }
  prepared->total_bytes = total;
  return prepared;
}

}  // namespace marrowgate::communicator::engine
