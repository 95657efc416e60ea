// Stable local backings: activation (and the merge of a repeated activation), deactivation and
// the registration of stable-backed source views. Table lookups copy a shared reference and let
// the table mutex go before the state is touched; no two of these mutexes are ever held at once.

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

// Keeps the table of stable local backings and of the source views that read from them. Activation
// stores or merges a state and queues one prewarm job per visible RDMA rail; each job registers
// the backing's chunks on that rail ahead of time. Registering a source view checks it against an
// active backing and publishes a tensor for it, while the chunk registration it needs is obtained
// later, when the view is prepared for a device. Prewarm jobs and prepared views each hold a use
// of the state, taken before they touch chunks. Deactivation first removes the table entry, then
// retires the state and waits for its uses.
std::string hex(uint64_t value) { return absl::StrCat("0x", absl::Hex(value)); }

}  // namespace

absl::Status Communicator::activate_stable_local_backing(
    const StableLocalBackingDescriptor& descriptor, std::shared_ptr<void> keepalive) {
  // Without RDMA, activation succeeds and stores nothing, even for a descriptor that the checks
  // below would refuse.
  if (!rdma_enabled()) return absl::OkStatus();
  if (descriptor.region_kind != StableLocalBackingDescriptor::kHostShared) {
    return absl::InvalidArgumentError(
        "stable local backing activation only supports HOST_SHARED regions");
  }
  if (descriptor.backing_id.empty() || descriptor.backing_base_addr == 0 ||
      descriptor.backing_bytes == 0) {
    return absl::InvalidArgumentError(
        "stable local backing activation requires id, base address, and bytes");
  }
  if (descriptor.device_kind != StableLocalBackingDescriptor::kCpuMemory) {
    return absl::InvalidArgumentError(
        "stable local backing activation only supports CPU backing in the first cut");
  }
  std::shared_ptr<StableLocalBackingState> state;
  bool created = false;
  {
    // Lookup and insert share one critical section, so two concurrent activations of the same id
    // end up with one state, and just one of them sees created as true. That flag later decides
    // who may undo the insertion.
    absl::MutexLock lock(&backings_mu_);
    auto it = backings_.find(descriptor.backing_id);
    if (it != backings_.end()) {
      if (it->second == nullptr) {
        return absl::FailedPreconditionError("stable local backing exists with null state");
      }
      state = it->second;
    } else {
      // The descriptor's own keep-alive field is not read: the separate one is the caller's.
      state = std::make_shared<StableLocalBackingState>(descriptor, keepalive);
      backings_.emplace(descriptor.backing_id, state);
      created = true;
    }
  }
  if (!created) {
    // The merge runs on the copied reference, after the table mutex is released. A refused merge
    // returns before any prewarm is started and leaves the table entry in place.
    if (absl::Status merged = state->merge(descriptor, std::move(keepalive)); !merged.ok()) {
      return merged;
    }
    VLOG(2) << "stable_local_backing.activate_merge backing_id=" << descriptor.backing_id
            << " backing_bytes=" << descriptor.backing_bytes
            << " slot_bytes=" << descriptor.slot_bytes;
  } else {
    VLOG(2) << "stable_local_backing.activate backing_id=" << descriptor.backing_id
            << " backing_base_addr=" << hex(descriptor.backing_base_addr)
            << " backing_bytes=" << descriptor.backing_bytes
            << " slot_bytes=" << descriptor.slot_bytes;
  }
  // This runs after a merge as well as after a first activation. The only error it can return
  // comes from computing the chunk size, which happens before any job is queued, so no job refers
  // to a state that is removed below.
  absl::Status prewarm = start_stable_local_backing_prewarm_(state);
  if (prewarm.ok()) return absl::OkStatus();
  // Only the call that inserted the state takes it out again; a failed repeat must leave the
  // earlier activation standing.
  if (created) {
    absl::MutexLock lock(&backings_mu_);
    auto it = backings_.find(descriptor.backing_id);
    // The mutex was free in between, so a deactivation and a new activation may have put another
    // state under this id. Comparing pointers keeps this call from erasing that newer entry.
    if (it != backings_.end() && it->second == state) backings_.erase(it);
  }
  return prewarm;
}

std::vector<std::pair<uint16_t, std::shared_ptr<transport::NetDev>>>
Communicator::visible_rdma_rails_() const {
  // Yields one device for each rail, in the order the rails are first met. With devices on rails
  // 0, 0 and 1, the second device is skipped and the result holds the primary devices of rails 0
  // and 1.
  std::vector<std::pair<uint16_t, std::shared_ptr<transport::NetDev>>> rails;
  if (!settings_.enable_rdma || rdma_context_ == nullptr) return rails;
  std::vector<uint16_t> seen;
  for (const std::shared_ptr<transport::NetDev>& dev : rdma_context_->devices()) {
    const uint16_t rail = dev->rail_id();
    if (std::find(seen.begin(), seen.end(), rail) != seen.end()) continue;
    // The rail is marked before its primary device is looked up, so a rail without one is left out
    // after a single lookup, however many devices it has.
    seen.push_back(rail);
    if (std::shared_ptr<transport::NetDev> primary = rdma_context_->get_rail_dev(rail)) {
      rails.emplace_back(rail, std::move(primary));
    }
  }
  return rails;
}

// Prewarming is an optimisation: when it is disabled, lacks a slot size or finds no rail, the
// activation still succeeds, and chunks are registered on demand by prepare_stable_source_view.
absl::Status Communicator::start_stable_local_backing_prewarm_(
    const std::shared_ptr<StableLocalBackingState>& state) {
  if (!settings_.prewarm_enabled || settings_.prewarm_workers <= 0) return absl::OkStatus();
  const uint64_t slot_bytes = state->slot_bytes();
  if (slot_bytes == 0) {
    LOG(WARNING) << "stable_local_backing.activate_prewarm_skipped backing_id="
                 << state->backing_id() << " reason=missing_slot_bytes";
    return absl::OkStatus();
  }
  const std::vector<std::pair<uint16_t, std::shared_ptr<transport::NetDev>>> rails =
      visible_rdma_rails_();
  if (rails.empty()) {
    VLOG(2) << "stable_local_backing.activate_prewarm_skipped backing_id=" << state->backing_id()
            << " reason=no_visible_rdma_rails";
    return absl::OkStatus();
  }
  const uint32_t chunk_slots = settings_.chunk_slots;
  absl::StatusOr<uint64_t> chunk_bytes = stable_local_backing_chunk_bytes(slot_bytes, chunk_slots);
  if (!chunk_bytes.ok()) return chunk_bytes.status();
  const uint64_t bytes = state->backing_bytes();
  // Rounds up without adding to bytes first, which could overflow. With 10 bytes and chunks of 4,
  // 10 / 4 gives 2 and the remainder adds 1, so 3 chunks; with 8 bytes the remainder is 0 and the
  // count stays 2.
  const uint64_t chunk_count = bytes / *chunk_bytes + (bytes % *chunk_bytes != 0);
  // The state is told how many jobs and chunks to expect before the first push, because a worker
  // may finish and report while later rails are still being queued. A false answer queues nothing
  // and still counts as success.
  if (!state->begin_prewarm(rails.size(), chunk_count)) return absl::OkStatus();
  LOG(INFO) << "stable_local_backing.activate_prewarm_enqueued backing_id=" << state->backing_id()
            << " backing_bytes=" << bytes << " slot_bytes=" << slot_bytes
            << " chunk_slots=" << chunk_slots << " chunk_bytes=" << *chunk_bytes
            << " chunk_count_per_rail=" << chunk_count << " visible_rail_count=" << rails.size()
            << " prewarm_workers=" << settings_.prewarm_workers;
  for (const auto& [rail_id, dev] : rails) {
    auto job = std::make_shared<PrewarmJob>();
    job->state = state;
    job->backing_id = state->backing_id();
    job->net_dev = dev;
    job->rail_id = rail_id;
    // The job carries the slot size, chunk slots and chunk count that were computed together, so
    // its chunk indexes keep their meaning while it waits in the queue.
    job->slot_bytes = slot_bytes;
    job->chunk_slots = chunk_slots;
    job->chunk_count = chunk_count;
    if (prewarm_queue_->push(std::move(job), true, 1000000) != 0) {
      // The expected job count was already given to begin_prewarm, so a rail whose job never
      // reaches a worker is reported here as failed. The other rails are still tried, and the
      // activation itself does not fail.
      state->report_prewarm_job(false);
      LOG(WARNING) << "stable_local_backing.activate_prewarm_enqueue_failed backing_id="
                   << state->backing_id() << " rail_id=" << rail_id;
      continue;
    }
    prewarm_queue_->notify_all();
  }
  return absl::OkStatus();
}

void Communicator::run_stable_local_backing_prewarm_job_(const PrewarmJob& job) {
  // The job does not keep the state alive while queued. If the state is gone by now, there is
  // nothing left to register or to report to.
  std::shared_ptr<StableLocalBackingState> state = job.state.lock();
  if (state == nullptr) return;
  // The use is held until this function returns, so it covers each chunk registration as well as
  // the final report. When none is granted, the job still reports, as a failure, so that it is
  // accounted for.
  std::shared_ptr<StableLocalBackingState::Use> use = state->acquire_use();
  if (use == nullptr) {
    state->report_prewarm_job(false);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  bool success = true;
  uint64_t cache_hits = 0;
  uint64_t lazy_regs = 0;
  for (uint64_t i = 0; i < job.chunk_count && success; ++i) {
    // Checked before each chunk, so a shutdown waits for at most the registration in progress
    // instead of the whole backing.
    if (stopping_.load()) {
      success = false;
      break;
    }
    absl::StatusOr<StableLocalBackingChunkGeometry> geometry =
        state->chunk_geometry(job.slot_bytes, job.chunk_slots, i);
    if (!geometry.ok()) {
      LOG(WARNING) << "stable_local_backing.prewarm_chunk_resolve_failed backing_id="
                   << job.backing_id << " rail_id=" << job.rail_id << " chunk_index=" << i
                   << " status=" << geometry.status();
      success = false;
      break;
    }
    absl::StatusOr<StableLocalBackingChunkRegistration> chunk = register_stable_local_backing_chunk(
        *state, job.net_dev, job.rail_id, job.slot_bytes, job.chunk_slots, *geometry);
    if (!chunk.ok()) {
      LOG(WARNING) << "stable_local_backing.prewarm_chunk_register_failed backing_id="
                   << job.backing_id << " rail_id=" << job.rail_id << " chunk_index=" << i
                   << " status=" << chunk.status();
      // The first failing chunk ends the job for this rail. Chunks registered before it are not
      // undone here.
      success = false;
      break;
    }
    cache_hits += chunk->cache_hit ? 1 : 0;
    lazy_regs += chunk->registered_now ? 1 : 0;
  }
  state->report_prewarm_job(success);
  VLOG(2) << "stable_local_backing.prewarm_job_done backing_id=" << job.backing_id
          << " rail_id=" << job.rail_id << " chunk_count=" << job.chunk_count
          << " ready_chunks=" << state->ready_chunk_count(job.rail_id)
          << " cache_hits=" << cache_hits << " lazy_regs=" << lazy_regs
          << " success=" << (success ? 1 : 0) << " prewarm_ms="
          << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
}

// Turns a registered view into something a read on the given device can use: the memory region of
// the chunk that holds the view, together with a use of the backing. The caller must keep the
// returned use for as long as it works with the region, since deactivation waits on uses.
absl::StatusOr<PreparedStableSource> Communicator::prepare_stable_source_view(
    const std::string& tensor_key, const std::shared_ptr<StableLocalBackingSourceViewState>& view,
    const std::shared_ptr<transport::NetDev>& dev) {
  if (view == nullptr) return absl::InvalidArgumentError("stable-backed source view is required");
  if (dev == nullptr) {
    return absl::InvalidArgumentError("stable-backed source view requires an RDMA device");
  }
  std::shared_ptr<StableLocalBackingState> state =
      find_stable_local_backing(view->backing.backing_id);
  if (state == nullptr) {
    return absl::FailedPreconditionError("stable-backed source view backing is not active");
  }
  PreparedStableSource prepared;
  // Finding the state is not enough, since it may be retired right after the lookup; a null use
  // reports that case. On the error returns below, prepared is destroyed and gives up its
  // reference to the use.
  prepared.use = state->acquire_use();
  if (prepared.use == nullptr) {
    return absl::FailedPreconditionError("stable-backed source view backing is retiring");
  }
  // Both flags are read before the chunk is registered, so they describe the prewarm as this call
  // found it, not the effect of its own registration.
  prepared.prewarm_requested = state->prewarm_requested();
  prepared.prewarm_complete = state->prewarm_complete();
  // A setting of 0 is raised to 1, so a chunk spans at least one slot.
  const uint32_t chunk_slots = std::max<uint32_t>(settings_.chunk_slots, 1);
  const uint16_t rail_id = dev->rail_id();
  const uint64_t slot_bytes = view->backing.slot_bytes;
  absl::StatusOr<StableLocalBackingChunkGeometry> geometry =
      state->resolve_local_region(slot_bytes, chunk_slots, view->addr, view->bytes);
  if (!geometry.ok()) return geometry.status();
  absl::StatusOr<StableLocalBackingChunkRegistration> chunk =
      register_stable_local_backing_chunk(*state, dev, rail_id, slot_bytes, chunk_slots, *geometry);
  if (!chunk.ok()) return chunk.status();
  // An OK result therefore comes with a non-null region, and callers need not test for it.
  if (chunk->mr == nullptr) {
    return absl::InternalError("stable-backed source view chunk MR is null");
  }
  VLOG(2) << "communicator.read_plan_stable_source_prepare tensor_key=" << key_for_log(tensor_key)
          << " backing_id=" << escape_for_log(view->backing.backing_id) << " rail_id=" << rail_id
          << " nic=" << dev->name() << " chunk_index=" << chunk->chunk_index
          << " cache_hit=" << (chunk->cache_hit ? "true" : "false")
          << " waited_on_inflight=" << (chunk->waited_on_inflight ? "true" : "false")
          << " registered_now=" << (chunk->registered_now ? "true" : "false")
          << " prewarm_requested=" << (prepared.prewarm_requested ? "true" : "false")
          << " prewarm_complete=" << (prepared.prewarm_complete ? "true" : "false");
  prepared.mr = chunk->mr;
  prepared.backing_id = view->backing.backing_id;
  prepared.chunk_index = chunk->chunk_index;
  prepared.cache_hit = chunk->cache_hit;
  prepared.waited_on_inflight = chunk->waited_on_inflight;
  prepared.registered_now = chunk->registered_now;
  return prepared;
}

// Deactivating an id that is not in the table succeeds, so the call can be repeated. It blocks
// until the uses of the state are released, so a thread that holds one must not call it.
absl::Status Communicator::deactivate_stable_local_backing(absl::string_view backing_id) {
  std::shared_ptr<StableLocalBackingState> state;
  {
    absl::MutexLock lock(&backings_mu_);
    auto it = backings_.find(backing_id);
    if (it == backings_.end()) return absl::OkStatus();
    state = std::move(it->second);
    // Erasing comes before retiring: new lookups stop finding the backing, and threads that
    // already hold the state are turned away by acquire_use.
    backings_.erase(it);
  }
  VLOG(2) << "stable_local_backing.deactivate_begin backing_id=" << backing_id;
  // Waits with the table mutex released; holding it here would stall lookups and activations of
  // other backings until the last use ends.
  if (state != nullptr) state->retire_and_wait_for_uses();
  VLOG(2) << "stable_local_backing.deactivate_done backing_id=" << backing_id;
  return absl::OkStatus();
}

// The backing must have been activated before. All checks come before the tensor and view are
// stored, so a refused request leaves both tables as they were.
absl::Status Communicator::register_stable_source_view(
    const StableLocalBackingSourceViewRequest& request) {
  if (!rdma_enabled()) {
    return absl::FailedPreconditionError("stable-backed source views require RDMA");
  }
  if (request.tensor_key.empty()) {
    return absl::InvalidArgumentError("stable-backed source view requires tensor_key");
  }
  if (request.addr == 0 || request.bytes == 0) {
    return absl::InvalidArgumentError("stable-backed source view requires non-empty address range");
  }
  const StableLocalBackingDescriptor& backing = request.backing;
  if (backing.region_kind != StableLocalBackingDescriptor::kHostShared ||
      backing.backing_id.empty() || backing.backing_base_addr == 0 || backing.backing_bytes == 0 ||
      backing.device_kind != StableLocalBackingDescriptor::kCpuMemory || backing.slot_bytes == 0) {
    return absl::InvalidArgumentError(
        "stable-backed source view requires CPU HOST_SHARED backing with slot geometry");
  }
  if (backing.keepalive == nullptr) {
    return absl::InvalidArgumentError("stable-backed source view requires keepalive");
  }
  std::shared_ptr<StableLocalBackingState> state = find_stable_local_backing(backing.backing_id);
  if (state == nullptr) {
    return absl::FailedPreconditionError("stable-backed source view backing is not active");
  }
  // The request's descriptor has to agree with the active state. A null keep-alive is passed
  // because the one in the descriptor stays with the view, which stores its own copy of the
  // descriptor.
  if (absl::Status merged = state->merge(backing, nullptr); !merged.ok()) return merged;
  // Resolved here to refuse a bad range early and to log the chunk; no memory is registered yet.
  // The geometry is not stored, and prepare_stable_source_view resolves it again.
  absl::StatusOr<StableLocalBackingChunkGeometry> geometry = state->resolve_local_region(
      backing.slot_bytes, settings_.chunk_slots, request.addr, request.bytes);
  if (!geometry.ok()) return geometry.status();

  // The tensor wraps the caller's address, with no copy of the bytes, so the memory must stay
  // valid while the tensor can be read.
  auto tensor = std::make_shared<transport::PartitionTensor>(
      request.tensor_key, reinterpret_cast<void*>(request.addr), request.bytes, 0, nullptr);
  // Both settings are made before the tensor enters the table, so a reader that finds it there
  // does not see it half set up.
  tensor->set_ready();
  tensor->direct_rdma_enabled = true;
  auto view = std::make_shared<StableLocalBackingSourceViewState>();
  view->addr = request.addr;
  view->bytes = request.bytes;
  view->backing = backing;
  {
    // The tensor and its view are stored in one step under the source-view mutex, which an
    // unregistration holds while it removes both: stored one after the other, an unregistration
    // in between removed the tensor and left the view (and its backing's keep-alive) for good.
    absl::MutexLock lock(&source_views_mu_);
    tensors_.put_tensor(tensor);
    // Registering a key again replaces its view. Threads that already looked up the old view keep
    // it alive through their own reference.
    source_views_[request.tensor_key] = std::move(view);
  }
  VLOG(2) << "stable_local_backing.source_view_register key=" << key_for_log(request.tensor_key)
          << " backing_id=" << backing.backing_id << " addr=" << hex(request.addr)
          << " bytes=" << request.bytes << " slot_bytes=" << backing.slot_bytes
          << " chunk_index=" << geometry->chunk_index << " chunk_bytes=" << geometry->chunk_bytes;
  return absl::OkStatus();
}

// Returns null for an unknown id. A state that is returned may be retired at any moment, so code
// that touches its chunks must take a use first and handle a null one.
std::shared_ptr<StableLocalBackingState> Communicator::find_stable_local_backing(
    absl::string_view backing_id) const {
  absl::MutexLock lock(&backings_mu_);
  auto it = backings_.find(backing_id);
  return it == backings_.end() ? nullptr : it->second;
}

// Returns null when no view is registered under the key. Finding a view says nothing about its
// backing, which may have been deactivated since; prepare_stable_source_view checks that
// separately.
std::shared_ptr<StableLocalBackingSourceViewState> Communicator::find_stable_source_view(
    absl::string_view tensor_key) const {
  absl::MutexLock lock(&source_views_mu_);
  auto it = source_views_.find(tensor_key);
  return it == source_views_.end() ? nullptr : it->second;
}

}  // namespace marrowgate::communicator::engine
