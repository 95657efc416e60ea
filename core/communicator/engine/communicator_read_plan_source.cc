// The source's read-plan admission: each slice of a READ_PLAN_REQUEST resolved to a registered
// tensor, its range checked, a read lease taken, one RDMA device settled for the whole plan, a
// stager chosen and the zero-copy decision made; and the admission workers that answer a failed
// admission with READ_PLAN_FAILED.
//
// A plan of no slices is refused. Every peer-supplied range is checked without wrap-around before
// it is used; a requested rail only chooses among the devices this daemon attached to the tensor.

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/status_macros.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_metrics.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/mr_cache.h"
#include "core/communicator/engine/rdma_read_session.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/engine/stage_function.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr uint64_t kMaxSegmentBytes = 4294967295u;
constexpr uint64_t kMaxWindowSegmentLimit = 134217725u;  // 2^27 - 3

bool same_device(const transport::NetDev* a, const transport::NetDev* b) {
  return a != nullptr && b != nullptr && a->name() == b->name() && a->rail_id() == b->rail_id();
}

}  // namespace

std::string read_plan_request_name(uint64_t request_id) { return plan_pending_key(request_id); }

// One slice of a plan being admitted: its tensor, the lease that keeps it registered, how it is
// read (in place through `mr`, or through `stager`).
struct Communicator::AdmittedPlanSlice {
  const PlanSliceEntry* entry;
  std::string key;
  std::shared_ptr<transport::PartitionTensor> tensor;
  std::shared_ptr<MemoryStager> stager;
  int32_t backend = kStagedBackendHostPinned;
  bool zero_copy = false;
  ibv_mr* mr = nullptr;
  std::shared_ptr<void> keep_alive;  // a stable-backed view's use of its backing
};

namespace {

// The largest segment of a slice read in place from GPU memory: the slice spread over the window
// segments of every queue pair (16 at least), no piece below 1 MiB (or the whole slice), none
// above a staging slice; a slice of no bytes takes a staging slice's size.
uint64_t gpu_zero_copy_segment_bytes(uint64_t bytes, uint64_t slice_bytes, uint64_t window_segments,
                                     uint64_t qps) {
  if (bytes == 0) return std::max<uint64_t>(slice_bytes, 1);
  const uint64_t spread = std::max<uint64_t>(16, window_segments * qps);
  const uint64_t x = std::max((bytes + spread - 1) / spread, std::min<uint64_t>(bytes, 1 << 20));
  return std::max<uint64_t>(
      slice_bytes == 0 ? std::min(bytes, x) : std::min({bytes, slice_bytes, x}), 1);
}

}  // namespace

absl::StatusOr<std::shared_ptr<transport::NetDev>> Communicator::select_plan_source_device_(
    AdmittedPlanSlice& slice, const std::shared_ptr<StableLocalBackingSourceViewState>& view,
    const RdmaReadSession& session) {
  const transport::PartitionTensor& tensor = *slice.tensor;
  const int16_t requested_rail = session.plan_head.req_rail;
  std::shared_ptr<transport::NetDev> dev;
  if (requested_rail >= 0) dev = tensor.net_dev_by_rail(static_cast<uint16_t>(requested_rail));
  if (dev == nullptr) {
    dev = tensor.first_net_dev();
    if (requested_rail >= 0 && dev != nullptr) {
      VLOG(2) << "READ_PLAN_REQUEST rail fallback tensor=" << key_for_log(slice.key)
              << " requested_rail=" << requested_rail << " selected_rail=" << dev->rail_id()
              << " nic=" << dev->name();
    }
  }
  const bool host = tensor.mem_type() != kGpuMemory;
  if (host && dev == nullptr && view != nullptr) {
    const int rail = requested_rail >= 0          ? requested_rail
                     : session.net_dev != nullptr ? session.net_dev->rail_id()
                                                  : -1;
    dev = select_rdma_device(0, 0, slice.key, rail);
    if (dev != nullptr) slice.tensor->add_net_dev(dev);
  }
  if (host && session.net_dev != nullptr && !same_device(dev.get(), session.net_dev.get())) {
    VLOG(2) << "READ_PLAN_REQUEST cpu source rebinding tensor=" << key_for_log(slice.key)
            << " selected_rail=" << (dev != nullptr ? static_cast<int>(dev->rail_id()) : -1)
            << " selected_nic=" << (dev != nullptr ? dev->name() : std::string("<none>"))
            << " session_rail=" << session.net_dev->rail_id()
            << " session_nic=" << session.net_dev->name();
    dev = session.net_dev;
    if (view != nullptr && tensor.net_dev_by_rail(dev->rail_id()) == nullptr) {
      slice.tensor->add_net_dev(dev);
    }
  }
  if (dev == nullptr) {
    return absl::FailedPreconditionError(
        absl::StrCat("read_plan tensor missing RDMA device: ", slice.key));
  }
  return dev;
}

absl::Status Communicator::choose_plan_source_read_(
    AdmittedPlanSlice& slice, const std::shared_ptr<StableLocalBackingSourceViewState>& view,
    const std::shared_ptr<transport::NetDev>& dev, std::vector<std::shared_ptr<void>>& leases) {
  const transport::PartitionTensor& tensor = *slice.tensor;
  const bool host = tensor.mem_type() != kGpuMemory;
  slice.stager = rdma_stager_for_(tensor, *dev, &slice.backend);
  if (!tensor.direct_rdma_enabled) return absl::OkStatus();
  const char* reason = nullptr;
  int reason_code = 0;
  if (tensor.gpu_staging) {
    reason = "requires_staging";
    reason_code = 2;
  } else if (!host) {
    if (!tensor.is_mr_done(*dev) && !tensor.mr_registration_requested) {
      reason = "mr_unavailable";  // never started: nothing to wait for
      reason_code = 3;
    } else {
      slice.mr = tensor.get_mr(*dev);
      slice.zero_copy = slice.mr != nullptr && has_ready_mr(tensor, *dev);
    }
  } else if (view != nullptr) {
    // Served from the chunk region that holds the view. The read keeps the backing in use until
    // its transfer ends, staged or not: a staged slice is still copied out of the backing's
    // memory, and a deactivation meanwhile would free memory the stager reads from (or, zero
    // copy, that the peer reads through the region).
    absl::StatusOr<PreparedStableSource> prepared =
        prepare_stable_source_view(slice.key, view, dev);
    if (!prepared.ok()) return prepared.status();
    slice.mr = prepared->mr;
    slice.zero_copy = slice.mr != nullptr;
    slice.keep_alive = prepared->use;
    leases.push_back(prepared->use);
  } else if (ensure_lazy_source_mr(slice.tensor, dev).ok()) {
    slice.mr = tensor.get_mr(*dev);
    slice.zero_copy = slice.mr != nullptr && has_ready_mr(tensor, *dev);
  }
  if (!slice.zero_copy && reason == nullptr) {
    reason = "mr_unavailable";
    reason_code = 3;
  }
  if (!slice.zero_copy) {
    slice.mr = nullptr;
    if (tensor.direct_rdma_required) {
      return absl::FailedPreconditionError(
          absl::StrCat("read_plan direct RDMA required but unavailable: ", slice.key));
    }
    record_direct_fallback(reason_code);
  }
  return absl::OkStatus();
}

absl::StatusOr<Communicator::AdmittedPlanSlice> Communicator::admit_plan_slice_(
    const PlanSliceEntry& entry, RdmaReadSession& session,
    std::vector<std::shared_ptr<void>>& leases) {
  AdmittedPlanSlice slice;
  slice.entry = &entry;
  slice.key = read_key(entry.key);
  slice.tensor = tensors_.get(slice.key);
  if (slice.tensor == nullptr) {
    return absl::NotFoundError(absl::StrCat("read_plan tensor not found: ", slice.key));
  }
  const transport::PartitionTensor& tensor = *slice.tensor;
  if (entry.offset > tensor.bytes() || entry.bytes > tensor.bytes() - entry.offset) {
    return absl::OutOfRangeError(absl::StrCat("read_plan slice out of range: ", slice.key));
  }
  absl::StatusOr<std::shared_ptr<TensorReadLease>> lease =
      lease_served_tensor_(slice.key, slice.tensor.get());
  if (!lease.ok()) return lease.status();
  leases.push_back(*std::move(lease));
  tensor.wait_ready();
  const std::shared_ptr<StableLocalBackingSourceViewState> view =
      find_stable_source_view(slice.key);

  // One device for the whole plan: a requested rail picks among the tensor's own devices.
  MG_ASSIGN_OR_RETURN(std::shared_ptr<transport::NetDev> dev,
                      select_plan_source_device_(slice, view, session));
  if (session.net_dev == nullptr) {
    session.net_dev = dev;
  } else if (!same_device(dev.get(), session.net_dev.get())) {
    return absl::FailedPreconditionError(
        "read_plan source slices must resolve to one RDMA device/rail");
  }
  MG_RETURN_IF_ERROR(choose_plan_source_read_(slice, view, dev, leases));
  if (!slice.zero_copy && slice.stager == nullptr) {
    return absl::FailedPreconditionError("no staging backend available for read_plan source slice");
  }
  return slice;
}

absl::Status Communicator::choose_plan_response_ledger_(
    const std::vector<AdmittedPlanSlice>& slices, FlowCreditLedger* channel_ledger,
    RdmaReadSession& session) {
  // Direct-source response: every slice read in place from host memory.
  bool direct = !slices.empty();
  uint64_t segments = 0;
  for (const AdmittedPlanSlice& slice : slices) {
    direct = direct && slice.zero_copy && slice.tensor->mem_type() != kGpuMemory;
    const uint64_t b = slice.entry->bytes;
    const uint64_t n = b == 0 ? 0 : (b + kMaxSegmentBytes - 1) / kMaxSegmentBytes;
    if (segments + n < segments) {
      return absl::InvalidArgumentError("read_plan direct source segment count overflow");
    }
    segments += n;
  }
  FlowCreditLedger* ledger = channel_ledger;
  if (direct) {
    session.direct_source_response = true;
    session.read_plan_window_segment_limit =
        static_cast<uint32_t>(std::clamp<uint64_t>(segments, 1, kMaxWindowSegmentLimit));
    session.own_ledger = std::make_unique<FlowCreditLedger>(
        static_cast<int32_t>(session.read_plan_window_segment_limit));
    ledger = session.own_ledger.get();
  }
  session.ledger = ledger;
  return absl::OkStatus();
}

void Communicator::add_plan_read_slices_(const std::vector<AdmittedPlanSlice>& slices,
                                         int32_t flow_window_segments, RdmaReadSession& session) {
  const bool direct = session.direct_source_response;
  const uint64_t window_segments = static_cast<uint64_t>(std::max(flow_window_segments, 1));
  const uint64_t qps = static_cast<uint64_t>(std::max(config_.rdma().qp_count(), 1));
  const uint64_t slice_bytes = gpu_pool_ != nullptr ? gpu_pool_->chunk_size() : 0;
  for (const AdmittedPlanSlice& slice : slices) {
    ReadPlanSlice out;
    out.source_slice_index = slice.entry->slice_index;
    out.tensor_key = slice.key;
    out.offset = slice.entry->offset;
    out.bytes = slice.entry->bytes;
    out.tensor = slice.tensor;
    out.stager = slice.stager;
    out.net_dev = session.net_dev;
    const uint64_t b = out.bytes;
    if (direct) {
      out.zero_copy = true;
      out.segment_bytes = b == 0 ? 1 : std::min(b, kMaxSegmentBytes);
    } else if (slice.zero_copy && slice.tensor->mem_type() == kGpuMemory) {
      out.zero_copy = true;
      out.segment_bytes = gpu_zero_copy_segment_bytes(b, slice_bytes, window_segments, qps);
    } else {
      out.zero_copy = false;
      const uint64_t unit = slice.stager != nullptr ? slice.stager->staging_unit_bytes() : 0;
      out.segment_bytes = std::max<uint64_t>(unit != 0 ? unit : b, 1);
    }
    StageFunctionArgs args;
    args.tensor = slice.tensor;
    args.ledger = session.ledger;
    args.stager = slice.stager;
    args.device = session.net_dev;
    args.mr_cache = mr_cache_.get();
    args.tensor_key = slice.key;
    args.request_name = session.request_name;
    args.backend = slice.backend;
    args.zero_copy = out.zero_copy;
    args.mr = out.zero_copy ? slice.mr : nullptr;
    args.keep_alive = slice.keep_alive;
    args.profile = session.stage_profile;
    out.stage = ServedReadCompletion::tracked_stage_function(std::move(args), session.completion);
    session.slices.push_back(std::move(out));
  }
}

absl::StatusOr<std::shared_ptr<RdmaReadSession>> Communicator::admit_read_plan_request(
    const ReadPlanAdmissionTask& task) {
  if (!rdma_enabled()) return absl::FailedPreconditionError("RDMA transport disabled");
  if (task.channel == nullptr || task.channel->flow_state() == nullptr) {
    return absl::InternalError("channel missing flow state");
  }
  // Refused, not admitted: a plan of no slices has no window to send, so the window sender
  // would complete it without a message and the peer would wait on an answer that never comes
  // (until its own deadline, if it set one). Refused, it is answered READ_PLAN_FAILED at once.
  if (task.entries.empty()) return absl::InvalidArgumentError("read_plan has no slices");
  const std::shared_ptr<Channel::FlowState>& flow = task.channel->flow_state();
  auto leases = std::make_shared<std::vector<std::shared_ptr<void>>>();
  auto session = std::make_shared<RdmaReadSession>();
  session->kind = RdmaReadSession::kPlanRead;
  session->plan_head = task.head;
  session->source_slice_count = task.slice_count;
  session->request_name = read_plan_request_name(task.head.request_id);
  session->reply_transport = task.control;
  session->stage_profile = std::make_shared<RdmaSourceStageProfile>();
  session->started_at = task.queued_at;

  std::vector<AdmittedPlanSlice> slices;
  slices.reserve(task.entries.size());
  uint64_t total = 0;
  for (const PlanSliceEntry& entry : task.entries) {
    MG_ASSIGN_OR_RETURN(AdmittedPlanSlice slice, admit_plan_slice_(entry, *session, *leases));
    if (total + entry.bytes < total) {
      return absl::InvalidArgumentError("read_plan source byte count overflow");
    }
    total += entry.bytes;
    slices.push_back(std::move(slice));
  }
  MG_RETURN_IF_ERROR(choose_plan_response_ledger_(slices, &flow->ledger, *session));

  const std::string peer = task.control != nullptr ? task.control->peer_endpoint() : std::string();
  session->progress_key = make_transfer_key(session->request_name, peer);
  session->completion = served_read_completion_(session->progress_key);
  add_plan_read_slices_(slices, flow->window_segments, *session);

  session->read_leases = leases;
  begin_source_transfer(session->request_name, peer, "rdma", total, leases);
  return session;
}

int Communicator::send_read_plan_failed_(const std::shared_ptr<transport::TcpTransport>& transport,
                                         uint64_t request_id, int32_t status) {
  if (transport == nullptr) return -1;
  auto message = make_message<ReadPlanFailedPayload>(READ_PLAN_FAILED);
  auto* p = message->get_payload<ReadPlanFailedPayload>();
  p->request_id = request_id;
  p->status = status;
  return transport->send_message(message);
}

void Communicator::admission_worker_() {
  while (true) {
    std::optional<std::shared_ptr<ReadPlanAdmissionTask>> task =
        admission_queue_->pop(true, 1000000000);
    admission_queue_->notify_all();
    if (!task.has_value()) {
      if (stopping_.load()) return;
      continue;
    }
    const uint64_t request_id = (*task)->head.request_id;
    absl::StatusOr<std::shared_ptr<RdmaReadSession>> session = admit_read_plan_request(**task);
    if (!session.ok()) {
      if (send_read_plan_failed_((*task)->control, request_id,
                                 failure_code_for_status(session.status())) != 0) {
        LOG(WARNING) << "Failed to send READ_PLAN_FAILED after async admission failure request_id="
                     << request_id;
      }
      continue;
    }
    const absl::Status status =
        (*session)->direct_source_response
            ? schedule_direct_source_execution_((*task)->channel, *session)
            : schedule_staged_read_plan_resume_((*task)->channel, *session);
    if (status.ok()) continue;
    if (!(*session)->progress_key.empty()) end_source_transfer((*session)->progress_key, status);
    if (send_read_plan_failed_((*task)->control, request_id, failure_code_for_status(status)) !=
        0) {
      LOG(WARNING) << "Failed to send READ_PLAN_FAILED after scheduling failure request_id="
                   << request_id;
    }
  }
}

}  // namespace marrowgate::communicator::engine
