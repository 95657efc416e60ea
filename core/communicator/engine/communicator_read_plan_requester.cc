// The requester's read plans: a plan is prepared before it is sent (its read slices turned into
// placements that cover every source slice exactly, every local region bound to one device and
// rail and made readable by RDMA, through the chunk regions of a stable local backing where the
// plan's regions lie in one, else by registering each region for this request).
//
// A peer's window never makes a READ write outside the local memory the plan names: every piece
// is checked against its placement, its region and the memory region it is read into.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/read_plan_mapping.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_transport.h"
#include "core/communicator/transport/read_plan.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/tcp_transport.h"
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

std::future<transport::ReadResult> failed_plan_future(const absl::Status& status,
                                                      const std::string& tensor_key) {
  std::promise<transport::ReadResult> promise;
  transport::ReadResult result;
  result.status = status;
  result.key = tensor_key;
  promise.set_value(std::move(result));
  return promise.get_future();
}

}  // namespace

// The state of one prepare_read_plan call: the plan being prepared, its device and the time each
// stage took (for the prepare lines).
struct Communicator::ReadPlanPrepareCall {
  const routing::ReadPlan& plan;
  const uint64_t request_id;
  const std::string& tensor_key;
  const std::shared_ptr<transport::PreparedReadPlan> prepared;
  std::shared_ptr<transport::NetDev> plan_dev;
  bool reuse_enabled = false;
  double rail_resolve_ms = 0;
  double device_resolve_ms = 0;
  double stable_ms = 0;
  double lookup_ms = 0;
  double acquire_ms = 0;
  double region_prepare_ms = 0;
  double region_reg_ms = 0;
};

namespace {

// Each read slice becomes one placement, in its source slice's list; returns the plan's total
// byte count.
absl::StatusOr<uint64_t> place_read_slices(const routing::ReadPlan& plan,
                                           transport::PreparedReadPlan& prepared) {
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
    prepared.placements[slice.source_slice_index].push_back(
        {slice.local_region_index, slice.local_offset, slice.source_offset, slice.bytes});
    if (total + slice.bytes < total) {
      return absl::InvalidArgumentError("read_plan total byte count overflow");
    }
    total += slice.bytes;
  }
  return total;
}

// Every source slice covered exactly by its placements, without gap or overlap (sorts each list
// by source offset).
absl::Status check_placement_coverage(const routing::ReadPlan& plan,
                                      transport::PreparedReadPlan& prepared) {
  for (size_t s = 0; s < prepared.placements.size(); ++s) {
    std::vector<transport::SlicePlacement>& list = prepared.placements[s];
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
  return absl::OkStatus();
}

// Why the plan's regions cannot be read through a stable backing, before any backing is looked
// up: reuse is off, the first region names no backing, the backing is not host shared memory, or
// the regions name different backings. Null when they may be.
const char* stable_backing_unusable(const routing::ReadPlan& plan, bool reuse_enabled) {
  const std::optional<routing::StableBackingRef>& ref = plan.local_regions.front().stable_backing;
  if (!reuse_enabled) return "stable_backing_reuse_disabled";
  if (!ref.has_value()) return "stable_backing_missing";
  if (ref->region_kind != StableLocalBackingDescriptor::kHostShared ||
      ref->memory_kind != StableLocalBackingDescriptor::kCpuMemory || ref->slot_bytes == 0) {
    return "stable_backing_prepare_failure";
  }
  for (const routing::ReadPlan::LocalRegion& region : plan.local_regions) {
    if (!region.stable_backing.has_value() || !(*region.stable_backing == *ref)) {
      return "stable_backing_prepare_failure";
    }
  }
  return nullptr;
}

// A prepare line is INFO for a plan that carries a transport request id, else VLOG(2).
bool prepare_lines_on(const routing::ReadPlan& plan) {
  return !plan.transport_request_id.empty() || VLOG_IS_ON(2);
}

void log_prepare_line(const routing::ReadPlan& plan, const std::string& line) {
  if (!plan.transport_request_id.empty()) {
    LOG(INFO) << line;
  } else {
    VLOG(2) << line;
  }
}

// A prepared plan's use of stable backing chunks and their prewarm, as the prepared and the
// issue lines write it (each field after a space).
struct ChunkUseForLog {
  const transport::PreparedReadPlan& prepared;
};

std::ostream& operator<<(std::ostream& out, const ChunkUseForLog& use) {
  const transport::PreparedReadPlan& p = use.prepared;
  return out << " stable_backing_chunk_count=" << p.stable_backing_chunk_count
             << " stable_backing_chunk_cache_hits=" << p.stable_backing_chunk_cache_hits
             << " stable_backing_chunk_cache_misses=" << p.stable_backing_chunk_cache_misses
             << " stable_backing_chunk_waits=" << p.stable_backing_chunk_waits
             << " stable_backing_chunk_lazy_registrations="
             << p.stable_backing_chunk_lazy_registrations
             << " stable_backing_prewarm_requested=" << (p.stable_backing_prewarm_requested ? 1 : 0)
             << " stable_backing_prewarm_complete=" << (p.stable_backing_prewarm_complete ? 1 : 0);
}

std::string transport_id_for_log(const routing::ReadPlan& plan) {
  return plan.transport_request_id.empty() ? std::string("<unset>")
                                           : escape_for_log(plan.transport_request_id);
}

}  // namespace

std::shared_ptr<transport::NetDev> Communicator::choose_plan_device_(ReadPlanPrepareCall& call,
                                                                     size_t region_index) {
  const routing::ReadPlan::LocalRegion& region = call.plan.local_regions[region_index];
  return timed(call.rail_resolve_ms, [&] {
    return select_rdma_device(region.kind, region.dev_id, call.tensor_key,
                              call.plan.source_slices.front().rail_id);
  });
}

absl::Status Communicator::bind_plan_device_(ReadPlanPrepareCall& call) {
  transport::PreparedReadPlan& prepared = *call.prepared;
  for (size_t i = 0; i < call.plan.local_regions.size(); ++i) {
    const routing::ReadPlan::LocalRegion& region = call.plan.local_regions[i];
    if (region.address == 0 || region.bytes == 0) {
      return absl::InvalidArgumentError("read_plan local region must have non-zero addr and bytes");
    }
    std::shared_ptr<transport::NetDev> dev = choose_plan_device_(call, i);
    if (dev == nullptr) {
      return absl::InternalError("failed to select RDMA device for read_plan local region");
    }
    if (call.plan_dev == nullptr) {
      call.plan_dev = dev;
      prepared.device_name = dev->name();
      prepared.rail_id = dev->rail_id();
    } else if (dev->name() != prepared.device_name || dev->rail_id() != prepared.rail_id) {
      return absl::FailedPreconditionError(
          "read_plan local regions must resolve to one RDMA device/rail in the first cut");
    }
  }
  return absl::OkStatus();
}

void Communicator::reuse_stable_backing_(ReadPlanPrepareCall& call) {
  const routing::ReadPlan& plan = call.plan;
  transport::PreparedReadPlan* const prepared = call.prepared.get();
  if (const char* reason = stable_backing_unusable(plan, call.reuse_enabled)) {
    prepared->fallback_reason = reason;
    return;
  }
  const std::optional<routing::StableBackingRef>& ref = plan.local_regions.front().stable_backing;
  const uint32_t chunk_slots = std::max<uint32_t>(settings_.chunk_slots, 1);
  absl::StatusOr<uint64_t> chunk_bytes =
      stable_local_backing_chunk_bytes(ref->slot_bytes, chunk_slots);
  if (!chunk_bytes.ok()) {
    prepared->fallback_reason = "stable_backing_prepare_failure";
    return;
  }
  std::shared_ptr<StableLocalBackingState> backing =
      timed(call.lookup_ms, [&] { return find_stable_local_backing(ref->backing_id); });
  if (backing == nullptr) {
    prepared->fallback_reason = "stable_backing_missing";
    return;
  }
  std::shared_ptr<StableLocalBackingState::Use> use =
      timed(call.acquire_ms, [&] { return backing->acquire_use(); });
  if (use == nullptr) {
    prepared->fallback_reason = "stable_backing_prepare_failure";
    return;
  }
  const bool prewarm_requested = backing->prewarm_requested();
  const bool prewarm_complete = backing->prewarm_complete();
  prepared->stable_backing_id = ref->backing_id;
  prepared->stable_backing_chunk_bytes = *chunk_bytes;
  std::set<uint64_t> chunks;
  std::vector<transport::PreparedLocalRegion> regions;
  uint32_t hits = 0, misses = 0, waits = 0, lazy = 0;
  for (const routing::ReadPlan::LocalRegion& region : plan.local_regions) {
    absl::StatusOr<StableLocalBackingChunkRegistration> chunk =
        [&]() -> absl::StatusOr<StableLocalBackingChunkRegistration> {
      absl::StatusOr<StableLocalBackingChunkGeometry> geometry =
          backing->resolve_local_region(ref->slot_bytes, chunk_slots, region.address, region.bytes);
      if (!geometry.ok()) return geometry.status();
      return register_stable_local_backing_chunk(*backing, call.plan_dev, prepared->rail_id,
                                                 ref->slot_bytes, chunk_slots, *geometry);
    }();
    if (!chunk.ok()) {
      VLOG(2) << "communicator.read_plan_prepare_chunk_failed request_id=" << call.request_id
              << " tensor_key=" << key_for_log(call.tensor_key)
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
  prepared->stable_backing_prewarm_requested = prewarm_requested;
  prepared->stable_backing_prewarm_complete = prewarm_complete;
}

void Communicator::log_read_plan_prepare_(const ReadPlanPrepareCall& call) const {
  if (!prepare_lines_on(call.plan)) return;
  const transport::PreparedReadPlan& prepared = *call.prepared;
  std::ostringstream line;
  line << "communicator.read_plan_prepare request_id=" << call.request_id
       << " tensor_key=" << key_for_log(call.tensor_key)
       << " transport_request_id=" << transport_id_for_log(call.plan)
       << " local_registration_mode=" << prepared.local_registration_mode
       << " fallback_reason=" << prepared.fallback_reason
       << " stable_backing_id=" << escape_for_log(prepared.stable_backing_id)
       << " stable_backing_prewarm_requested="
       << (prepared.stable_backing_prewarm_requested ? 1 : 0)
       << " stable_backing_prewarm_complete=" << (prepared.stable_backing_prewarm_complete ? 1 : 0)
       << " stable_backing_chunk_bytes=" << prepared.stable_backing_chunk_bytes
       << " stable_backing_chunk_count=" << prepared.stable_backing_chunk_count
       << " stable_backing_chunk_cache_hits=" << prepared.stable_backing_chunk_cache_hits
       << " stable_backing_chunk_cache_misses=" << prepared.stable_backing_chunk_cache_misses
       << " stable_backing_chunk_waits=" << prepared.stable_backing_chunk_waits
       << " stable_backing_chunk_lazy_registrations="
       << prepared.stable_backing_chunk_lazy_registrations << " rail_id=" << prepared.rail_id
       << " local_regions=" << call.plan.local_regions.size()
       << " stable_local_mr_reuse_enabled=" << (call.reuse_enabled ? 1 : 0)
       << " device_resolve_ms=" << call.device_resolve_ms
       << " stable_backing_prepare_ms=" << call.stable_ms
       << " stable_backing_lookup_ms=" << call.lookup_ms
       << " stable_backing_acquire_ms=" << call.acquire_ms;
  log_prepare_line(call.plan, line.str());
}

absl::Status Communicator::register_plan_regions_(ReadPlanPrepareCall& call) {
  const routing::ReadPlan& plan = call.plan;
  transport::PreparedReadPlan& prepared = *call.prepared;
  prepared.regions.clear();
  for (size_t i = 0; i < plan.local_regions.size(); ++i) {
    const routing::ReadPlan::LocalRegion& region = plan.local_regions[i];
    std::shared_ptr<transport::NetDev> dev = choose_plan_device_(call, i);
    if (dev == nullptr) {
      return absl::InternalError("failed to select RDMA device for read_plan local region");
    }
    auto record = std::make_shared<transport::PartitionTensor>(
        absl::StrCat("read_plan:", call.request_id, ":", i),
        reinterpret_cast<void*>(region.address), region.bytes, region.kind == 1 ? kGpuMemory : 0,
        dev);
    record->clear_ready();
    if (region.kind == 1) record->device_id = region.dev_id;
    if (record->net_dev_by_rail(dev->rail_id()) == nullptr) record->add_net_dev(dev);
    if (!record->is_mr_done(*dev)) {
      const bool queued = timed(call.region_reg_ms, [&] {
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
    prepared.regions.push_back(std::move(prepared_region));
    ++prepared.local_regions_registered;
  }
  return absl::OkStatus();
}

void Communicator::log_read_plan_prepared_(const ReadPlanPrepareCall& call,
                                           double total_prepare_ms) const {
  if (!prepare_lines_on(call.plan)) return;
  const transport::PreparedReadPlan& prepared = *call.prepared;
  std::ostringstream line;
  line << "communicator.read_plan_prepare_complete request_id=" << call.request_id
       << " tensor_key=" << key_for_log(call.tensor_key)
       << " transport_request_id=" << transport_id_for_log(call.plan)
       << " local_registration_mode=" << prepared.local_registration_mode
       << " fallback_reason=" << prepared.fallback_reason
       << " local_regions=" << prepared.regions.size()
       << " local_regions_reused=" << prepared.local_regions_reused
       << " local_regions_registered=" << prepared.local_regions_registered
       << ChunkUseForLog{prepared} << " rail_resolve_ms=" << call.rail_resolve_ms
       << " local_region_prepare_ms=" << call.region_prepare_ms
       << " local_region_reg_ms=" << call.region_reg_ms << " total_prepare_ms=" << total_prepare_ms;
  log_prepare_line(call.plan, line.str());
}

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
  MG_ASSIGN_OR_RETURN(const uint64_t total, place_read_slices(plan, *prepared));
  MG_RETURN_IF_ERROR(check_placement_coverage(plan, *prepared));

  ReadPlanPrepareCall call{plan, request_id, tensor_key, prepared};
  const Clock::time_point resolve_start = Clock::now();
  MG_RETURN_IF_ERROR(bind_plan_device_(call));
  call.device_resolve_ms = ms_since(resolve_start);

  // Stable backing reuse; any problem other than a missing device only selects the
  // request-scoped path.
  call.reuse_enabled = !config_.rdma().has_enable_stable_local_mr_reuse() ||
                       config_.rdma().enable_stable_local_mr_reuse();
  const Clock::time_point stable_start = Clock::now();
  reuse_stable_backing_(call);
  call.stable_ms = ms_since(stable_start);
  log_read_plan_prepare_(call);

  // Request-scoped registration: each region registered for this request on the plan's device.
  if (prepared->local_registration_mode != "stable_backing_reuse") {
    const Clock::time_point prepare_start = Clock::now();
    MG_RETURN_IF_ERROR(register_plan_regions_(call));
    call.region_prepare_ms = ms_since(prepare_start);
  }
  log_read_plan_prepared_(call, ms_since(start));
  prepared->total_bytes = total;
  return prepared;
}

std::future<transport::ReadResult> Communicator::read_plan(const routing::ReadPlan& plan,
                                                           const std::string& host, uint16_t port) {
  const std::string tensor_key =
      plan.source_slices.empty() ? std::string("read_plan") : plan.source_slices.front().tensor_key;
  if (!initialized_.load()) {
    return failed_plan_future(
        absl::FailedPreconditionError("failed to read plan through un-initiated engine"),
        tensor_key);
  }
  if (!rdma_enabled()) {
    return failed_plan_future(
        absl::UnimplementedError(absl::StrCat(
            "communicator read_plan requires RDMA transport for peer ", host, ":", port)),
        tensor_key);
  }
  if (plan.source_slices.empty() || plan.slices.empty() || plan.local_regions.empty()) {
    return failed_plan_future(
        absl::InvalidArgumentError("read_plan requires non-empty sources, slices, and regions"),
        tensor_key);
  }
  if (plan.source_slices.front().protocol != kRoutedRdma) {
    return failed_plan_future(
        absl::UnimplementedError(absl::StrCat(
            "communicator read_plan only supports routed RDMA today for peer ", host, ":", port)),
        tensor_key);
  }
  const uint64_t id = next_request_id_.fetch_add(1);
  absl::StatusOr<std::shared_ptr<transport::PreparedReadPlan>> prepared =
      prepare_read_plan(plan, id, tensor_key);
  if (!prepared.ok()) return failed_plan_future(prepared.status(), tensor_key);
  const transport::PreparedReadPlan& p = **prepared;
  if (!plan.transport_request_id.empty()) {
    LOG(INFO) << "communicator.read_plan_issue request_id=" << id
              << " transport_request_id=" << escape_for_log(plan.transport_request_id)
              << " tensor_key=" << key_for_log(tensor_key) << " peer=" << host << ":" << port
              << " source_slices=" << plan.source_slices.size()
              << " read_slices=" << plan.slices.size()
              << " local_regions=" << plan.local_regions.size() << " total_bytes=" << p.total_bytes
              << " local_registration_mode=" << p.local_registration_mode << ChunkUseForLog{p}
              << " rail_id=" << p.rail_id << " local_nic=" << p.device_name;
  }
  auto request =
      std::make_shared<transport::ReadRequest>(tensor_key, host, port, *prepared, id, p.rail_id);
  const std::string peer = absl::StrCat(host, ":", port);
  const std::string pending = plan_pending_key(id);
  std::shared_ptr<TransferProgressState> progress = start_transfer_progress(
      make_transfer_key(pending, peer), pending, peer, "target", "rdma", request->total_bytes);
  track_live_read_(request, pending, std::move(progress));
  std::future<transport::ReadResult> future = request->get_future();
  if (read_requests_.push(request, true, 1000000) != 0) {
    request->complete(absl::CancelledError("communicator shutting down"));
    return future;
  }
  read_requests_.notify_all();
  return future;
}

int Communicator::on_read_plan_response_(const std::shared_ptr<Channel>& channel,
                                         const std::shared_ptr<transport::TcpTransport>& transport,
                                         const std::shared_ptr<EngineMessage>& message) {
  const auto* head = message->get_payload<ReadPlanResponseExHead>();
  const PlanSegment* segments = message->records<ReadPlanResponseExHead, PlanSegment>();
  const std::string pending = plan_pending_key(head->request_id);
  std::shared_ptr<transport::ReadRequest> request = pending_.find(pending);
  if (request == nullptr) {
    LOG(ERROR) << "[on_receive_response] READ_PLAN_RESPONSE_EX: pending request not found for "
               << pending;
    return 0;
  }
  request->set_response_facts({head->transport == 1, read_nic_name(head->nic_name), head->rail_id,
                               head->ack_required != 0, head->direct != 0});
  request->mark_response();
  auto fail = [&](const absl::Status& status) {
    pending_.erase_if_value(pending, request.get());
    request->fail_reads(status);
    return 0;
  };
  if (channel == nullptr)
    return fail(absl::InternalError("answer on a connection without channel"));
  if (head->transport != 1 || !rdma_enabled()) {
    return fail(absl::InternalError("READ_PLAN_RESPONSE_EX unsupported transport type"));
  }
  if (request->profile) request->note_response_units(head->segment_count);
  std::shared_ptr<transport::PreparedReadPlan> plan = request->plan();
  if (plan == nullptr) {
    return fail(absl::FailedPreconditionError("read_plan response missing prepared plan"));
  }
  ReadPlanWindowSpan span;
  absl::StatusOr<std::vector<transport::RdmaReadSegment>> reads =
      map_read_plan_window(*plan, *head, segments, span);
  if (!reads.ok()) {
    LOG(WARNING) << "[on_receive_response] READ_PLAN_RESPONSE_EX refused: request_id="
                 << head->request_id << " window_seq=" << head->window_seq
                 << " status=" << reads.status();
    return fail(reads.status());
  }
  if (!reads->empty() && VLOG_IS_ON(2)) {
    std::sort(span.lkeys.begin(), span.lkeys.end());
    span.lkeys.erase(std::unique(span.lkeys.begin(), span.lkeys.end()), span.lkeys.end());
    std::sort(span.mr_bases.begin(), span.mr_bases.end());
    span.mr_bases.erase(std::unique(span.mr_bases.begin(), span.mr_bases.end()),
                        span.mr_bases.end());
    VLOG(2) << "communicator.read_plan_segments request_id=" << head->request_id
            << " window_seq=" << head->window_seq
            << " local_registration_mode=" << plan->local_registration_mode
            << " stable_backing_id=" << escape_for_log(plan->stable_backing_id)
            << " response_segments=" << head->segment_count << " rdma_segments=" << span.pieces
            << " total_bytes=" << span.bytes
            << " local_span_bytes=" << span.local_hi - span.local_lo
            << " remote_span_bytes=" << span.remote_hi - span.remote_lo
            << " unique_lkeys=" << span.lkeys.size() << " unique_mr_bases=" << span.mr_bases.size()
            << " mr_length_min=" << span.mr_length_min << " mr_length_max=" << span.mr_length_max
            << " mr_relative_min=" << span.mr_relative_min
            << " mr_relative_max_end=" << span.mr_relative_max_end
            << " mr_relative_span_bytes=" << span.mr_relative_max_end - span.mr_relative_min
            << " rail_id=" << plan->rail_id << " local_nic=" << plan->device_name;
  }
  const int produced = static_cast<int>(reads->size());
  request->add_posted_units(produced);
  if (head->more == 0) request->set_posting_done();
  if (head->ack_required != 0) {
    std::weak_ptr<transport::ReadRequest> weak = request;
    request->set_window_done_callback([control = channel->tcp_transport(),
                                       request_id = head->request_id,
                                       weak](const transport::ReadWindowRecord& record) {
      if (std::shared_ptr<transport::ReadRequest> alive = weak.lock();
          alive != nullptr && alive->profile) {
        alive->note_chunk(record.response_segments);
      }
      auto done = make_message<RdmaReadPlanDoneExPayload>(RDMA_READ_PLAN_DONE_EX);
      auto* p = done->get_payload<RdmaReadPlanDoneExPayload>();
      p->request_id = request_id;
      p->segment_count = record.response_segments;
      p->window_seq = record.window_seq;
      p->final = record.more ? 0 : 1;
      const int rc = control != nullptr ? control->send_message(done) : -2;
      if (rc != 0) {
        LOG(WARNING) << "core/communicator/engine/communicator_read_plan_requester:" << __LINE__
                     << " res=" << rc << " read_plan ack send failed";
      }
    });
    transport::ReadWindowRecord record;
    record.window_id = static_cast<int>(head->window_seq);
    record.window_seq = head->window_seq;
    record.response_segments = head->segment_count;
    record.pending_units = produced;
    record.more = head->more != 0;
    request->add_window(std::move(record));
    for (int i = 0; i < produced; ++i) {
      request->note_posted_window(static_cast<int>(head->window_seq));
    }
  }
  post_rdma_reads_(channel, transport, pending, request, read_nic_name(head->nic_name),
                   *std::move(reads));
  return 0;
}

}  // namespace marrowgate::communicator::engine
