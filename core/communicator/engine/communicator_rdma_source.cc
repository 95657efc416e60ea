// The source's RDMA side: a READ_REQUEST served as RDMA windows (zero-copy from the tensor's own
// registration, or staged through a stager into registered staging units), the resume pass that
// grants windows as staging credit allows, the lazy registration of source tensors, and the end
// of each served read's source transfer.
//
// A served read keeps its tensor registered (the read lease in its source transfer) until the
// transfer ends: once its last window is out and every staged segment was acknowledged, reaped
// or given back; reads the peer never acknowledges (every segment read in place) end one
// acknowledgement time-to-live after their last window, which covers the peer's READs. A GPU
// tensor's registration is waited for only when one was started: without one the read is staged.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_metrics.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/host_pinned_gpu_stager.h"
#include "core/communicator/engine/mr_cache.h"
#include "core/communicator/engine/rdma_read_session.h"
#include "core/communicator/engine/stage_function.h"
#include "core/communicator/engine/staging_flow.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Fallback reasons, as the fallback counter numbers them.
struct Fallback {
  // The number is what record_direct_fallback counts by; the text goes only into the warning and
  // the error status, so the two must stay paired.
  int code;
  const char* text;
};
constexpr Fallback kNonGpu{1, "non_gpu"};
constexpr Fallback kRequiresStaging{2, "requires_staging"};
constexpr Fallback kMrUnavailable{3, "mr_unavailable"};
constexpr Fallback kOutOfRange{4, "out_of_range"};

// Both flags are process-wide: exchange(true) returns the old value, so only the first caller logs
// its warning, whichever communicator or tensor it serves.
std::atomic<bool> g_vram_fallback_warned{false};
std::atomic<bool> g_zero_copy_fallback_warned{false};

// Rounds up without forming a + b - 1, which could overflow. ceil_div(10, 4) is 2 + 1 = 3 and
// ceil_div(8, 4) is 2. b must not be zero; a of zero gives zero, so callers that need at least one
// clamp the result.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Microseconds to milliseconds, keeping the fraction: 1500 gives 1.5.
double ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

// True only when the device is attached to the tensor under its name, its registration has
// finished, and that registration left a region. The order matters: the tests short-circuit, so
// get_mr is reached only once the done flag is known to be set. A registration that finished
// without a region gives false.
bool has_ready_mr(const transport::PartitionTensor& tensor, const transport::NetDev& dev) {
  bool attached = false;
  for (const auto& d : tensor.net_devs()) attached = attached || d->name() == dev.name();
  // The done flag is set, so get_mr does not wait.
  return attached && tensor.is_mr_done(dev) && tensor.get_mr(dev) != nullptr;
}

// ---- lazy source registration ----

struct Communicator::LazySourceMrInflightState {
  // The registrar and its waiters share this state through a shared_ptr, so it outlives its entry
  // in lazy_mr_inflight_. mu guards one registration only; lazy_mr_mu_ guards the map.
  absl::Mutex mu;
  bool pending ABSL_GUARDED_BY(mu) = true;
  // A placeholder until the registrar writes the outcome. Waiters read it only after pending has
  // turned false, and both are written under the same lock, so they do not see this text.
  absl::Status status ABSL_GUARDED_BY(mu) =
      absl::UnknownError("lazy source MR registration still pending");
};

// Blocks until the tensor has a usable region on dev or the attempt failed. The first caller for a
// tensor inserts an in-flight state and registers; later callers wait on that state and then check
// their own device. Callers must not hold lazy_mr_mu_, which is taken here.
absl::Status Communicator::ensure_lazy_source_mr(
    const std::shared_ptr<transport::PartitionTensor>& tensor,
    const std::shared_ptr<transport::NetDev>& dev) {
  if (tensor == nullptr || dev == nullptr) {
    return absl::InvalidArgumentError("tensor and dev are required for lazy MR registration");
  }
  const std::string key = tensor->key();
  const uint16_t rail = dev->rail_id();
  // The common case leaves here without taking lazy_mr_mu_ or creating an in-flight entry.
  if (has_ready_mr(*tensor, *dev)) {
    notify_lazy_mr_registration(kLazyMrAlreadyRegistered, key, rail);
    return absl::OkStatus();
  }
  // One registration in flight per tensor: a call for the tensor on another device waits for it
  // too, and then finds no region of its own device.
  const transport::PartitionTensor* const inflight_key = tensor.get();
  std::shared_ptr<LazySourceMrInflightState> state;
  bool registrar = false;
  {
    // Held only to find or insert the entry. Registering and waiting both happen outside it, so a
    // slow registration does not hold up calls for other tensors.
    absl::MutexLock lock(&lazy_mr_mu_);
    // operator[] creates a null slot for an absent key; finding it null is what makes this caller
    // the registrar.
    std::shared_ptr<LazySourceMrInflightState>& slot = lazy_mr_inflight_[inflight_key];
    if (slot == nullptr) {
      slot = std::make_shared<LazySourceMrInflightState>();
      registrar = true;
    }
    // Copied while the lock is held: the slot reference must not be used after it, since the
    // registrar erases the entry, while this copy keeps the state alive.
    state = slot;
  }
  if (!registrar) {
    notify_lazy_mr_registration(kLazyMrWaiting, key, rail);
    absl::Status status;
    {
      absl::MutexLock lock(&state->mu);
      // Await gives up the mutex while it blocks and tests the condition again when another thread
      // unlocks it, so the registrar needs no explicit signal.
      state->mu.Await(absl::Condition(
          +[](bool* pending) { return !*pending; }, &state->pending));
      status = state->status;
    }
    notify_lazy_mr_registration(kLazyMrWaitEnded, key, rail);
    // The registrar's failure is handed on as it is, even to a waiter that asked for another
    // device.
    if (!status.ok()) return status;
    if (has_ready_mr(*tensor, *dev)) return absl::OkStatus();
    return absl::InternalError(absl::StrCat("lazy source tensor MR unavailable on ", dev->name(),
                                            " after waiter release"));
  }
  notify_lazy_mr_registration(kLazyMrRegistering, key, rail);
  // The lambda turns each outcome into a status, so the publishing and erasing below run on
  // success and failure alike. Returning from the function itself here would leave the waiters
  // blocked and the entry in the map.
  absl::Status status = [&]() -> absl::Status {
    // A device is added only when its rail has none yet. Attachment comes before registration
    // because has_ready_mr later looks for the device by name among the attached ones.
    if (tensor->net_dev_by_rail(rail) == nullptr) tensor->add_net_dev(dev);
    // A registration that is already done is not queued again; if it left no region, the
    // has_ready_mr test below reports the error.
    if (!tensor->is_mr_done(*dev) && dev->enqueue_registration(tensor) != 0) {
      return absl::InternalError(
          absl::StrCat("failed to lazily register source tensor MR on ", dev->name()));
    }
    tensor->wait_mr_done(*dev);
    if (has_ready_mr(*tensor, *dev)) return absl::OkStatus();
    return absl::InternalError(
        absl::StrCat("lazy source tensor MR unavailable on ", dev->name(), " after registration"));
  }();
  {
    // The result is published before the entry is erased. A caller arriving between the two finds
    // the finished state and returns at once; one arriving after the erase takes the early exit,
    // or starts a fresh attempt if this one failed.
    absl::MutexLock lock(&state->mu);
    state->status = status;
    state->pending = false;
  }
  {
    absl::MutexLock lock(&lazy_mr_mu_);
    auto it = lazy_mr_inflight_.find(inflight_key);
    // Compares the state as well as the key, so that this call removes only the entry it inserted.
    if (it != lazy_mr_inflight_.end() && it->second == state) lazy_mr_inflight_.erase(it);
  }
  notify_lazy_mr_registration(kLazyMrRegistered, key, rail);
  return status;
}

// Counts tensors with a registration in flight, not the callers waiting on them.
size_t Communicator::lazy_mr_inflight() const {
  absl::MutexLock lock(&lazy_mr_mu_);
  return lazy_mr_inflight_.size();
}

// ---- served reads ----

std::shared_ptr<MemoryStager> Communicator::rdma_stager_for_(
    const transport::PartitionTensor& tensor, const transport::NetDev& dev,
    int32_t* backend) const {
  *backend = kStagedBackendHostPinned;
  // For GPU memory the choice runs from the device's VRAM stager, if enabled, to the device's host
  // stager, to the shared gpu_stager_. Only the first changes *backend. The result may be null,
  // which rdma_session_ checks before it stages.
  if (tensor.mem_type() == kGpuMemory) {
    if (settings_.use_gpu_vram_staging) {
      if (auto it = vram_stagers_.find(tensor.device_id); it != vram_stagers_.end()) {
        *backend = kStagedBackendGpuVram;
        return it->second;
      }
      if (!g_vram_fallback_warned.exchange(true)) {
        LOG(WARNING) << "GPU VRAM staging enabled but no VRAM stager for device_id="
                     << tensor.device_id << "; falling back to host-pinned staging";
      }
    }
    if (auto it = gpu_host_stagers_.find(tensor.device_id); it != gpu_host_stagers_.end()) {
      return it->second;
    }
    return gpu_stager_;
  }
  // Host memory is matched by the name of the network device, not by device_id as GPU memory is.
  if (auto it = nic_cpu_stagers_.find(dev.name()); it != nic_cpu_stagers_.end()) return it->second;
  return cpu_stager_;
}

// Builds the completion from two callbacks: one ends the transfer at once with a status, the other
// puts its end off by the linger time. Both capture this, so the communicator must outlive any
// callback still to run; the key is copied. It must be the key of a transfer already begun.
std::shared_ptr<ServedReadCompletion> Communicator::served_read_completion_(
    const std::string& transfer_key) {
  // A setting of zero selects 30000 ms rather than no wait, since ending at once could release the
  // tensor while the peer is still reading it.
  const absl::Duration linger =
      absl::Milliseconds(settings_.ack_ttl_ms == 0 ? 30000 : settings_.ack_ttl_ms);
  return std::make_shared<ServedReadCompletion>(
      [this, transfer_key](const absl::Status& status) {
        end_source_transfer(transfer_key, status);
      },
      [this, transfer_key, linger] { end_source_transfer_after_(transfer_key, linger); });
}

// Only records the due time. The transfer ends when end_due_source_transfers_ is next called at or
// after it, so the delay is a minimum.
void Communicator::end_source_transfer_after_(const std::string& transfer_key,
                                              absl::Duration delay) {
  absl::MutexLock lock(&deferred_ends_mu_);
  deferred_ends_.push_back({absl::Now() + delay, transfer_key});
}

// Ends the transfers whose due time has been reached. With now at 100 and entries due at 90, 100
// and 130, the first two end and the third stays, because only a due time later than now is kept.
void Communicator::end_due_source_transfers_(absl::Time now) {
  std::vector<std::string> due;
  {
    absl::MutexLock lock(&deferred_ends_mu_);
    // partition moves the entries to keep to the front and returns where the due ones start. It
    // does not preserve order, which is fine since each entry carries its own due time.
    auto keep = std::partition(deferred_ends_.begin(), deferred_ends_.end(),
                               [now](const DeferredEnd& end) { return end.due > now; });
    for (auto it = keep; it != deferred_ends_.end(); ++it)
      due.push_back(std::move(it->transfer_key));
    deferred_ends_.erase(keep, deferred_ends_.end());
  }
  // Done after the lock is released, so ending a transfer does not run under deferred_ends_mu_ and
  // new ends can be queued meanwhile.
  for (const std::string& key : due) end_source_transfer(key, absl::OkStatus());
}

// Builds the session, settles zero copy or staging, queues it on the channel and runs a resume
// pass. An OK result means the read was accepted, not that its windows are out: the rest go in
// later passes. *answered is true only when the pass has already handled the failure reply to the
// peer; errors before queueing leave it false, so the caller has to reply.
absl::Status Communicator::rdma_session_(const std::shared_ptr<Channel>& channel,
                                         const std::shared_ptr<transport::TcpTransport>& transport,
                                         const std::shared_ptr<EngineMessage>& request,
                                         std::shared_ptr<transport::PartitionTensor> tensor,
                                         std::shared_ptr<TensorReadLease> lease, bool* answered) {
  *answered = false;
  if (!rdma_enabled()) return absl::FailedPreconditionError("RDMA transport disabled");
  const std::shared_ptr<Channel::FlowState> flow = channel->flow_state();
  if (flow == nullptr) return absl::InternalError("channel missing flow state");
  const auto* req = request->get_payload<ReadRequestPayload>();
  // Blocks the calling thread until the tensor is ready; its device, size and registration are
  // read only after this.
  tensor->wait_ready();
  std::shared_ptr<transport::NetDev> dev = tensor->first_net_dev();
  if (dev == nullptr) return absl::InternalError("tensor missing RDMA device");

  auto session = std::make_shared<RdmaReadSession>();
  session->kind = RdmaReadSession::kTensorRead;
  session->legacy_request = *req;
  // The session's copy of the request takes the rail of the device that will serve it; the
  // received message is left as it was.
  session->legacy_request.req_rail = static_cast<int16_t>(dev->rail_id());
  int32_t backend = kStagedBackendHostPinned;
  std::shared_ptr<MemoryStager> stager = rdma_stager_for_(*tensor, *dev, &backend);

  const std::string key = read_key(req->key);
  session->tensor_key = key;
  // request_name separates reads of one tensor by offset and request id; progress_key adds the
  // peer's endpoint. It has to name the transfer begun below, because the completion ends the
  // transfer by this key.
  session->request_name = pending_key(key, req->offset, req->request_id);
  const std::string peer = transport != nullptr ? transport->peer_endpoint() : std::string();
  session->progress_key = make_transfer_key(session->request_name, peer);
  // The tensor lease moves into the transfer here. From this point each failure return must finish
  // the completion first, or the tensor would stay leased; the earlier returns need not, as
  // nothing has begun.
  begin_source_transfer(session->request_name, peer, "rdma", req->size, std::move(lease));
  session->completion = served_read_completion_(session->progress_key);
  auto end_with = [completion = session->completion](const absl::Status& status) {
    completion->finish(status);
  };

  // Zero copy, first match wins.
  const Fallback* reason = nullptr;
  bool zero_copy = false;
  ibv_mr* mr = nullptr;
  // A tensor without direct RDMA enabled is staged with reason left null, so it is not counted as
  // a fallback. Host memory with the flag set is counted, as non_gpu.
  if (tensor->mem_type() != kGpuMemory || !tensor->direct_rdma_enabled) {
    if (tensor->direct_rdma_enabled) reason = &kNonGpu;
  } else if (tensor->gpu_staging) {
    reason = &kRequiresStaging;
  } else if (req->offset > tensor->bytes() || req->size > tensor->bytes() - req->offset) {
    // The test subtracts instead of adding offset and size, so a huge size cannot wrap around. For
    // a tensor of 100 bytes, offset 90 and size 20 fail because 20 > 10. The read is not refused
    // here; it goes on to the staged path.
    reason = &kOutOfRange;
  } else if (!tensor->is_mr_done(*dev) && !tensor->mr_registration_requested) {
    reason = &kMrUnavailable;  // no registration was ever started: nothing to wait for
  } else {
    mr = tensor->get_mr(*dev);  // waits for the registration started at registration time
    // A region alone is not enough: has_ready_mr also wants the device attached by name. On
    // failure mr goes back to null so the staged path is not given a region.
    if (mr == nullptr || !has_ready_mr(*tensor, *dev)) {
      reason = &kMrUnavailable;
      mr = nullptr;
    } else {
      zero_copy = true;
    }
  }

  const uint64_t size = req->size;
  // Both factors are kept at one or more, so their product below can be neither zero nor negative.
  const int32_t channel_segments = std::max(flow->window_segments, 1);
  const int32_t qps = config_.rdma().qp_count() >= 2 ? config_.rdma().qp_count() : 1;
  // Zero means there is no GPU pool and so no slice limit on the segment size.
  const uint64_t slice_bytes = gpu_pool_ != nullptr ? gpu_pool_->chunk_size() : 0;
  uint64_t segment = 0;
  int32_t window_segments = channel_segments;
  if (zero_copy) {
    if (size == 0) {
      // A read of no bytes still needs a valid segment size. The clamps below make it at least 1
      // and the window one segment; the staging window then reports the end of the read.
      segment = slice_bytes;
    } else {
      // Cuts the read so that its segments can fill every queue pair. For 64 MiB with 8 channel
      // segments and 4 queue pairs, spread is max(16, 32) = 32, so a segment is 2 MiB and one
      // window of 32 covers the read.
      const uint64_t spread = std::max<uint64_t>(16, static_cast<uint64_t>(channel_segments) * qps);
      // The second term keeps small reads from being cut too fine. With spread 32, a 4 MiB read
      // would get 128 KiB segments; the floor raises them to 1 MiB, which makes four. A 300 KiB
      // read stays one segment.
      const uint64_t cap = std::max(ceil_div(size, spread), std::min(size, kMiB));
      segment = std::min(size, cap);
      // The pool's slice size is an upper limit. In the 64 MiB example, 1 MiB slices give 64
      // segments, while the window below stays at 32.
      if (slice_bytes != 0 && slice_bytes < segment) segment = slice_bytes;
    }
    segment = std::max<uint64_t>(segment, 1);
    // The minimum is taken in 64 bits before the cast, so a very large segment count is cut to the
    // channel's limit instead of being truncated.
    window_segments =
        static_cast<int32_t>(std::min<uint64_t>(std::max<uint64_t>(ceil_div(size, segment), 1),
                                                static_cast<uint64_t>(channel_segments) * qps));
    // A zero-copy read uses no staging memory, so it gets a ledger of its own and takes no credit
    // from the staged reads on the channel. session->ledger is a plain pointer into own_ledger, so
    // the session must keep it while windows are built.
    session->own_ledger = std::make_unique<FlowCreditLedger>(window_segments);
    session->ledger = session->own_ledger.get();
  } else {
    if (stager == nullptr) {
      end_with(absl::FailedPreconditionError("no staging backend available"));
      return absl::FailedPreconditionError("no staging backend available for tensor");
    }
    if (reason != nullptr) {
      if (!g_zero_copy_fallback_warned.exchange(true)) {
        LOG(WARNING) << "RDMA zero-copy fallback for tensor=" << key_for_log(key)
                     << " reason=" << reason->text;
      }
      // Counted for each fallback, while the warning above appears once per process.
      record_direct_fallback(reason->code);
      // A tensor that demands direct RDMA fails here instead of being staged. This is reached only
      // with a reason set, so the flag has no effect when direct RDMA is not enabled on the
      // tensor.
      if (tensor->direct_rdma_required) {
        const absl::Status status = absl::FailedPreconditionError(
            absl::StrCat("direct RDMA required for tensor=", key_for_log(key),
                         " but unavailable: reason=", reason->text));
        end_with(status);
        return status;
      }
    }
    const uint64_t unit = stager->staging_unit_bytes();
    // One segment fills one staging unit. A stager that reports zero gets the whole read as a
    // single segment, and the outer max keeps the size above zero for an empty read.
    segment = std::max<uint64_t>(unit != 0 ? unit : size, 1);
    // Staged reads share the channel's ledger, so one read's outstanding segments can make the
    // next one wait.
    session->ledger = &flow->ledger;
  }

  session->legacy_tensor = tensor;
  session->stager = zero_copy ? nullptr : stager;
  session->net_dev = dev;
  session->reply_transport = transport;
  session->zero_copy = zero_copy;
  session->window_segments = window_segments;
  // Shared with the stage function through args.profile, so both add to the same counters, which
  // log_source_stage_summary_ prints at the end.
  session->stage_profile = std::make_shared<RdmaSourceStageProfile>();
  StageFunctionArgs args;
  args.tensor = tensor;
  args.ledger = session->ledger;
  args.stager = stager;
  args.device = dev;
  args.mr_cache = mr_cache_.get();
  args.tensor_key = key;
  args.request_name = session->request_name;
  args.backend = backend;
  args.zero_copy = zero_copy;
  args.mr = mr;
  args.profile = session->stage_profile;
  // Built through the completion so that staged segments are tied to the end of the transfer. args
  // is moved from here and must not be read afterwards.
  StageFunction stage =
      ServedReadCompletion::tracked_stage_function(std::move(args), session->completion);
  session->staging_window = std::make_unique<StagingWindow>(session->ledger, std::move(stage), size,
                                                            segment, req->offset, window_segments);

  size_t pending_reads = 0;
  {
    absl::MutexLock lock(&flow->pending_mu);
    // The session must be complete before this push: once it is queued, a pass running on another
    // thread may drive it at once.
    flow->pending_reads.push_back(session);
    pending_reads = flow->pending_reads.size();
  }
  LOG(INFO) << "[rdma_session] queued request=" << key_for_log(session->request_name)
            << " zero_copy=" << (zero_copy ? 1 : 0) << " pending_reads=" << pending_reads
            << " outstanding_credit=" << session->ledger->outstanding()
            << " window_segments=" << window_segments;
  absl::Status own_failure;
  // If another thread is already running a pass, this returns immediately and that thread drives
  // the read. own_failure then stays OK, and a later failure is answered by that pass. resumed may
  // carry another read's failure, so it is only logged.
  const absl::Status resumed = rdma_resume_(channel, session.get(), &own_failure);
  {
    absl::MutexLock lock(&flow->pending_mu);
    pending_reads = flow->pending_reads.size();
  }
  LOG(INFO) << "[rdma_session] resume status request=" << key_for_log(session->request_name)
            << " status=" << resumed << " pending_reads=" << pending_reads
            << " outstanding_credit=" << flow->ledger.outstanding();
  // A failure of another read in the pass is that read's, answered by the pass; this read's own
  // failure is this request's (answered by the pass as well). A read still queued is driven on:
  // ending it with another read's failure would answer it READ_FAILED and give its tensor lease
  // back while it stays queued, so the peer would get its windows after the failure, from memory
  // an unregistration may already have freed.
  if (!own_failure.ok()) {
    *answered = true;
    return own_failure;
  }
  return absl::OkStatus();
}

// Logs one line of timings for a finished or failed read. Plan reads are logged at INFO; tensor
// reads only at verbosity 2, and the level is tested first to avoid building the line for nothing.
void Communicator::log_source_stage_summary_(const RdmaReadSession& session,
                                             const absl::Status& status) const {
  const RdmaSourceStageProfile* p = session.stage_profile.get();
  // A read that neither staged nor sent anything has no timings worth a line.
  if (p == nullptr || (p->stage_calls.load() == 0 && p->windows.load() == 0)) return;
  const bool plan = session.kind == RdmaReadSession::kPlanRead;
  if (!plan && !VLOG_IS_ON(2)) return;
  const double stage_ms = ms(p->stage_total_us.load());
  const double mr_ms = ms(p->mr_us.load());
  const double memcpy_ms = ms(p->cpu_memcpy_us.load());
  const double prep_ms = stage_ms + mr_ms;
  const RdmaSourceStageSnapshot& first = session.first_window_stats;
  const double first_stage_ms = ms(session.first_stage_start_us);
  const double first_send_ms = ms(session.first_window_send_us);
  // Time before the first send that neither the wait for staging, nor staging, nor registration
  // explains. With the send at 10 ms, staging begun at 2 ms, 5 ms of staging and 1 ms of
  // registration, 2 ms remain. Overlapping work can make it negative, which is printed as 0.
  const double first_other_ms =
      first_send_ms - first_stage_ms - ms(first.stage_total_us) - ms(first.mr_us);
  std::ostringstream line;
  line << "rdma_source_stage_summary"
       << " mode=" << (plan ? "read_plan" : "legacy_tensor")
       << " request=" << key_for_log(session.request_name);
  if (plan) {
    line << " request_id=" << session.plan_head.request_id
         << " direct_source_response=" << (session.direct_source_response ? "yes" : "no")
         << " read_plan_window_segment_limit=" << session.read_plan_window_segment_limit;
  }
  line << " tensor_key="
       << (session.tensor_key.empty() ? std::string("<read_plan>")
                                      : key_for_log(session.tensor_key))
       << " status=" << key_for_log(status.ToString()) << " windows=" << p->windows.load()
       << " segments=" << p->segments.load() << " source_slices=" << session.slices.size()
       << " stage_calls=" << p->stage_calls.load() << " staged_bytes=" << p->staged_bytes.load()
       << " cpu_stage_calls=" << p->cpu_stage_calls.load()
       << " cpu_stage_bytes=" << p->cpu_stage_bytes.load() << " stage_total_ms=" << stage_ms
       << " cpu_pool_allocate_ms=" << ms(p->cpu_pool_allocate_us.load())
       << " cpu_lease_acquire_ms=" << ms(p->cpu_lease_acquire_us.load())
       << " cpu_memcpy_ms=" << memcpy_ms << " mr_ms=" << mr_ms << " source_prep_ms=" << prep_ms
       << " copy_share_of_stage_pct="
       << (p->stage_total_us.load() == 0 ? 0.0
                                         : 100.0 * static_cast<double>(p->cpu_memcpy_us.load()) /
                                               static_cast<double>(p->stage_total_us.load()))
       << " copy_share_of_source_prep_pct=" << (prep_ms > 0 ? 100.0 * memcpy_ms / prep_ms : 0.0)
       << " mr_cache_hits=" << p->mr_cache_hits.load()
       << " mr_cache_misses=" << p->mr_cache_misses.load()
       << " max_cpu_memcpy_ms=" << ms(p->max_cpu_memcpy_us.load())
       << " max_mr_ms=" << ms(p->max_mr_us.load()) << " first_stage_start_ms=" << first_stage_ms
       << " first_window_send_ms=" << first_send_ms
       << " first_window_segments=" << session.first_window_segments
       << " first_window_stage_calls=" << first.stage_calls
       << " first_window_staged_bytes=" << first.staged_bytes
       << " first_window_cpu_stage_bytes=" << first.cpu_stage_bytes
       << " first_window_stage_total_ms=" << ms(first.stage_total_us)
       << " first_window_cpu_memcpy_ms=" << ms(first.cpu_memcpy_us)
       << " first_window_mr_ms=" << ms(first.mr_us)
       << " first_window_other_before_send_ms=" << (first_other_ms > 0 ? first_other_ms : 0.0)
       << " first_window_mr_cache_hits=" << first.mr_cache_hits
       << " first_window_mr_cache_misses=" << first.mr_cache_misses;
  if (plan) {
    LOG(INFO) << line.str();
  } else {
    VLOG(2) << line.str();
  }
}

// One tensor read driven as far as credit allows: windows staged, announced and, when the peer
// must acknowledge them, registered until it does.
Communicator::ReadPlanPumpResult Communicator::drive_tensor_read_(const std::shared_ptr<Channel>& channel,
                                                        RdmaReadSession& session) {
  const std::shared_ptr<Channel::FlowState>& flow = channel->flow_state();
  ReadPlanPumpResult pump;
  while (true) {
    // OutOfRange marks the normal end of the read. Other errors go back to rdma_resume_, which
    // keeps the read queued on ResourceExhausted or Unavailable and fails it on the rest.
    absl::StatusOr<StagedWindow> next = session.staging_window->next_window();
    if (!next.ok()) {
      if (absl::IsOutOfRange(next.status())) {
        // Nothing left to stage (a read of no bytes gets here before any window): the read is
        // over, and its transfer ends as after a last window.
        pump.completed = true;
        session.completion->seal(session.sent_unacknowledged);
      } else {
        pump.status = next.status();
      }
      return pump;
    }
    StagedWindow& window = *next;
    const uint32_t n = static_cast<uint32_t>(window.segments.size());
    if (n == 0) {
      // Unavailable and not Internal, so that rdma_resume_ keeps the read for another try.
      pump.status = absl::UnavailableError("staging produced no segments");
      return pump;
    }
    uint64_t direct_segments = 0;
    uint64_t direct_bytes = 0;
    for (const StagedSegment& segment : window.segments) {
      if (segment.lease.info().direct) {
        ++direct_segments;
        direct_bytes += segment.length;
      }
    }
    if (direct_segments > 0) {
      record_direct_service(
          session.legacy_tensor != nullptr ? session.legacy_tensor->device_id : -1, direct_segments,
          direct_bytes);
    }
    if (session.stage_profile != nullptr) {
      session.stage_profile->windows.fetch_add(1);
      session.stage_profile->segments.fetch_add(n);
    }
    // Tells rdma_resume_ that a window was staged in this call, so a read that runs out of credit
    // afterwards keeps its place at the head.
    pump.made_progress = true;
    LOG(INFO) << "[staging_credit] request=" << key_for_log(session.request_name)
              << " transport=rdma window=" << window.window_seq << " granted=" << n
              << " more=" << (window.more ? "yes" : "no")
              << " outstanding=" << session.ledger->outstanding();

    // One staged segment is enough to require an acknowledgement for the whole window. With 3 of 4
    // segments read in place, all four leases are registered; with 4 of 4, none is.
    const bool ack = direct_segments != n;
    auto message = std::make_shared<EngineMessage>(READ_RESPONSE_EX,
                                                   static_cast<uint32_t>(read_response_ex_size(n)));
    auto* head = message->get_payload<ReadResponseExHead>();
    std::memcpy(head->key, session.legacy_request.key, kKeyFieldSize);
    // The key was copied as raw bytes from the request, so the last byte is forced to zero to keep
    // it a terminated string.
    head->key[kKeyFieldSize - 1] = '\0';
    head->transport = 1;
    head->ack_required = ack ? 1 : 0;
    if (session.net_dev != nullptr) write_nic_name(head->nic_name, session.net_dev->name());
    // Repeats the request's offset in each window so the peer can match the reply to its read;
    // where the data belongs is in each segment record's own offset.
    head->offset = session.legacy_request.offset;
    head->request_id = session.legacy_request.request_id;
    head->segment_count = n;
    head->window_seq = static_cast<uint32_t>(window.window_seq);
    head->stage_hint = static_cast<uint32_t>(window.granted);  // credit granted, used or not
    head->more = window.more ? 1 : 0;
    head->direct = session.zero_copy ? 1 : 0;
    head->rail_id =
        session.net_dev != nullptr ? static_cast<int16_t>(session.net_dev->rail_id()) : 0;
    WindowSegment* out = message->records<ReadResponseExHead, WindowSegment>();
    std::vector<StageLeaseKey> registered;
    for (uint32_t i = 0; i < n; ++i) {
      StagedSegment& segment = window.segments[i];
      out[i].addr = reinterpret_cast<uint64_t>(segment.lease.exposed_ptr());
      out[i].offset = segment.offset;
      out[i].length = segment.length;
      out[i].rkey = segment.lease.mr() != nullptr ? segment.lease.mr()->rkey : 0;
      // The lease is stamped with its window and index before it goes into stage_leases, so the
      // stored lease agrees with the key it is filed under.
      StageLeaseInfo info = segment.lease.info();
      info.window_seq = window.window_seq;
      info.segment_index = static_cast<int32_t>(i);
      info.offset = segment.offset;
      info.length = segment.length;
      segment.lease.set_info(info);
      if (ack) {
        StageLeaseKey lease_key{info.key, window.window_seq, static_cast<int32_t>(i)};
        // Registered before the message is sent, because the acknowledgement may arrive on another
        // thread right after the send and has to find the lease. lease_key is moved only after put
        // has used it.
        flow->stage_leases.put(lease_key, segment.lease, absl::Now());
        registered.push_back(std::move(lease_key));
      }
    }
    const std::shared_ptr<transport::TcpTransport>& reply = session.reply_transport;
    // -2 stands for a session without a reply transport and takes the same failure path as a
    // failed send.
    const int rc = reply != nullptr ? reply->send_message(message) : -2;
    if (rc != 0) {
      LOG(ERROR) << "Failed to send RDMA READ_RESPONSE_EX window: res=" << rc;
      if (registered.empty()) {
        for (const StagedSegment& segment : window.segments) segment.lease.release();
      } else {
        for (const StageLeaseKey& lease_key : registered) {
          // A lease is released only if it can still be taken from the table. One already removed
          // by an acknowledgement or by the reaper is skipped, so it is not released twice.
          if (absl::StatusOr<StageLease> taken = flow->stage_leases.take(lease_key); taken.ok()) {
            taken->release();
          }
        }
      }
      pump.status = absl::InternalError("failed to send RDMA window");
      return pump;
    }
    if (!ack) {
      // Kept in the session because it must last across windows and passes: seal needs to know
      // whether any window went out without an acknowledgement. The segment leases can go right
      // after the send, since the tensor itself stays leased by the source transfer.
      session.sent_unacknowledged = true;
      for (const StagedSegment& segment : window.segments) segment.lease.release();
    }
    if (!window.more) {
      pump.completed = true;
      session.completion->seal(session.sent_unacknowledged);
      return pump;
    }
  }
}

// Drives the channel's queued reads from the head, one pass at a time per channel. Returns the
// first failure of any read in the pass, while watched_failure receives only the watched read's
// own. The caller must not hold pending_mu, which is taken repeatedly here.
absl::Status Communicator::rdma_resume_(const std::shared_ptr<Channel>& channel,
                                        const RdmaReadSession* watched,
                                        absl::Status* watched_failure) {
  const std::shared_ptr<Channel::FlowState> flow = channel->flow_state();
  if (flow == nullptr) return absl::OkStatus();
  auto pending_count = [&flow] {
    absl::MutexLock lock(&flow->pending_mu);
    return flow->pending_reads.size();
  };
  bool expected = false;
  // Only the thread that flips the flag drives reads, so no session is driven by two at once. The
  // strong form matters: a spurious failure would make the caller leave although no pass was
  // running.
  if (!flow->resume_running.compare_exchange_strong(expected, true)) {
    flow->resume_requested.store(true);
    LOG(INFO) << "[rdma_resume] refill already in progress; request another pass pending_reads="
              << pending_count() << " outstanding_credit=" << flow->ledger.outstanding();
    return absl::OkStatus();
  }
  absl::Status result;
  while (true) {
    LOG(INFO) << "[rdma_resume] pass begin pending_reads=" << pending_count()
              << " outstanding_credit=" << flow->ledger.outstanding();
    // Cleared before the queue is looked at, so a request made during this pass is still set at
    // its end and leads to another one.
    flow->resume_requested.store(false);
    while (true) {
      std::shared_ptr<RdmaReadSession> session;
      size_t queued = 0;
      {
        absl::MutexLock lock(&flow->pending_mu);
        if (flow->pending_reads.empty()) break;
        // The copied pointer keeps the session alive while it is driven without the lock, so new
        // reads can be queued during staging and sending.
        session = flow->pending_reads.front();
        queued = flow->pending_reads.size();
      }
      ReadPlanPumpResult pump;
      if (session->kind == RdmaReadSession::kPlanRead) {
        pump = send_read_plan_windows_(channel, *session);
      } else if (session->staging_window != nullptr) {
        pump = drive_tensor_read_(channel, *session);
      } else {
        // An Internal status makes the pass drop and answer this read; a retryable one would leave
        // it in the queue.
        pump.status = absl::InternalError("tensor read without staging window");
      }
      LOG(INFO) << "[rdma_resume] drove request=" << key_for_log(session->request_name)
                << " status=" << pump.status << " completed=" << (pump.completed ? 1 : 0)
                << " made_progress=" << (pump.made_progress ? 1 : 0) << " pending_reads=" << queued
                << " outstanding_credit=" << flow->ledger.outstanding();
      auto remove_front = [&] {
        absl::MutexLock lock(&flow->pending_mu);
        // The lock was released while the read was driven, so the head is compared again before it
        // is popped.
        if (!flow->pending_reads.empty() && flow->pending_reads.front() == session) {
          flow->pending_reads.pop_front();
        }
      };
      if (pump.status.ok() && pump.completed) {
        remove_front();
        log_source_stage_summary_(*session, absl::OkStatus());
        continue;
      }
      if (pump.status.ok()) break;  // waits at the head for credit
      if (absl::IsResourceExhausted(pump.status) || absl::IsUnavailable(pump.status)) {
        // A read that got nothing moves to the tail so the next pass starts with another: A, B, C
        // becomes B, C, A. One that made progress stays at the head, and a lone read has nothing
        // to give way to. The pass ends in either case.
        if (!pump.made_progress) {
          absl::MutexLock lock(&flow->pending_mu);
          if (flow->pending_reads.size() > 1 && flow->pending_reads.front() == session) {
            flow->pending_reads.pop_front();
            flow->pending_reads.push_back(session);
          }
        }
        break;
      }
      LOG(ERROR) << "Failed to service RDMA read request=" << key_for_log(session->request_name)
                 << " status=" << pump.status;
      // The two kinds of read have different failure messages. A failed send is only logged, as
      // the read is dropped either way.
      const int rc =
          session->kind == RdmaReadSession::kPlanRead
              ? send_read_plan_failed_(session->reply_transport, session->plan_head.request_id,
                                       kFailureRequestFailed)
              : send_read_failed_(session->reply_transport, session->legacy_request.key,
                                  session->legacy_request.offset,
                                  session->legacy_request.request_id, kFailureRequestFailed);
      if (rc != 0) LOG(WARNING) << "Failed to send READ_FAILED after staging failure: " << rc;
      // Removed from the queue before the completion is finished, because finishing ends the
      // transfer and with it the tensor lease; a read still queued then could be driven without
      // one.
      remove_front();
      log_source_stage_summary_(*session, pump.status);
      // Sessions without a completion have their transfer ended directly by key, if they have one.
      if (session->completion != nullptr) {
        session->completion->finish(pump.status);
      } else if (!session->progress_key.empty()) {
        end_source_transfer(session->progress_key, pump.status);
      }
      // The first failure is kept and the loop goes on, so one bad read does not stop those behind
      // it.
      if (result.ok()) result = pump.status;
      if (session.get() == watched && watched_failure != nullptr) *watched_failure = pump.status;
    }
    // The running flag is cleared before the request flag is read. In the opposite order, a call
    // refused between the two steps would leave its request after the last look at it.
    flow->resume_running.store(false);
    const bool again = flow->resume_requested.load();
    const size_t left = pending_count();
    LOG(INFO) << "[rdma_resume] pass end pending_reads=" << left
              << " requested_again=" << (again ? 1 : 0)
              << " outstanding_credit=" << flow->ledger.outstanding();
    expected = false;
    // Another pass runs only if reads remain, one was requested and nothing failed. Losing the
    // exchange means another thread has started a pass and takes over the queue.
    if (left == 0 || !again || !result.ok() ||
        !flow->resume_running.compare_exchange_strong(expected, true)) {
      return result;
    }
  }
}

}  // namespace marrowgate::communicator::engine
