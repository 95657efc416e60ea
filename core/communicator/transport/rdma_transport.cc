#include "core/communicator/transport/rdma_transport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/misc/utils.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_thread.h"
#include "core/communicator/transport/read_request.h"
#include "glog/logging.h"

// Posting protocol per queue pair: under the queue pair's post mutex, the READs are posted as
// one chain, then one in-flight entry per posted READ is appended in chain order. The poller may
// see a completion before its entry is appended; it then waits for the entry. A request counts
// the READs it expects before they are posted, so a completion can never find it at zero.
#define MG_RDMA_WARNING(code, text)                                                          \
  LOG(WARNING) << "core/communicator/transport/rdma_transport:" << __LINE__ << " " << (code) \
               << " " << text

namespace marrowgate::communicator::transport {
namespace {

constexpr int kMaxRecvWr = 16;
constexpr int kMaxInlineData = 256;
constexpr uint32_t kMtu4096 = 5;
constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;
constexpr uint32_t kInflightWaitMs = 60000;  // a completion's entry is appended microseconds later
constexpr int kPostFailed = -4;              // the result a refused post reports in its texts

std::string device_name_or_null(const std::shared_ptr<NetDev>& device) {
  return device != nullptr ? device->name() : "<null>";
}

// Destination queue pair of local queue pair i.
uint32_t dest_qpn(const RdmaConnectInfo& peer, int i) {
  const uint32_t n = std::min(peer.qp_count, RdmaConnectInfo::kMaxQps);
  uint32_t entry = 0;
  if (n >= 2 && static_cast<uint32_t>(i) < n) {
    entry = peer.qpns[i];
  } else if (n == 1) {
    entry = peer.qpns[0];
  }
  return entry != 0 ? entry : peer.qpn;
}

}  // namespace

std::shared_ptr<RdmaTransport> RdmaTransport::create(const RdmaSettings& settings,
                                                     std::shared_ptr<NetDev> device,
                                                     std::shared_ptr<RdmaThread> thread) {
  if (device == nullptr || thread == nullptr) {
    LOG(WARNING) << "refusing RDMA transport without a device or poller";
    return nullptr;
  }
  auto transport =
      std::make_shared<RdmaTransport>(Passkey{}, settings, std::move(device), std::move(thread));
  if (transport->cq_reserved_ == 0) {
    LOG(WARNING) << "refusing RDMA transport on dev=" << transport->device_->name()
                 << ": its completion queue has " << transport->device_->free_cq_entries() << " of "
                 << transport->device_->cq_entries() << " entries free, "
                 << transport->target_qps_ * transport->max_send_wr_ << " needed";
    return nullptr;
  }
  if (transport->qp_count() != transport->target_qps_) {
    LOG(WARNING) << "refusing RDMA transport on dev=" << transport->device_->name() << ": "
                 << transport->qp_count() << " of " << transport->target_qps_
                 << " queue pairs created";
    return nullptr;
  }
  if (transport->slot_ < 0) {
    LOG(WARNING) << "refusing RDMA transport on dev=" << transport->device_->name()
                 << ": the poller has no free slot";
    return nullptr;
  }
  return transport;
}

RdmaTransport::RdmaTransport(Passkey, const RdmaSettings& settings, std::shared_ptr<NetDev> device,
                             std::shared_ptr<RdmaThread> thread)
    : settings_(settings), device_(std::move(device)), thread_(std::move(thread)) {
  target_qps_ = settings_.qp_count;
  if (target_qps_ <= 0) {
    LOG(WARNING) << "Invalid qp_count: " << target_qps_ << ", using default 1";
    target_qps_ = 1;
  } else if (target_qps_ > kMaxQps) {
    LOG(WARNING) << "qp_count too large: " << target_qps_ << ", limiting to " << kMaxQps;
    target_qps_ = kMaxQps;
  }
  max_send_wr_ = std::max(settings_.outstanding_wr, 1);
  const int needed = target_qps_ * max_send_wr_;
  if (!device_->reserve_cq_entries(needed)) return;
  cq_reserved_ = needed;
  if (const int rc = init_qps_(); rc != misc::SUCCESS) {
    MG_RDMA_WARNING(rc, "failed to init qp");
    return;
  }
  // Handed to the poller only now: a completion that the slot's earlier owner left in the
  // device's queue can reach this transport at once, and must find its queue pairs complete.
  slot_ = thread_->add_transport(this);
}

RdmaTransport::~RdmaTransport() {
  ready_.store(false);
  thread_->remove_transport(this, slot_);  // the poller no longer touches this transport
  for (struct ibv_qp* qp : qps_) {
    if (const int rc = misc::wrap_ibv_destroy_qp(qp); rc != misc::SUCCESS) {
      MG_RDMA_WARNING(rc, "failed to destroy qp");
    }
  }
  // Finished, not just released: a read whose completion never comes would leave its waiter
  // blocked for ever and its memory pinned until restart.
  const absl::Status closed = absl::InternalError("failed to read due to closed transport");
  for (auto& queue : inflight_) {
    for (const std::shared_ptr<ReadRequest>& request : queue.drain()) {
      if (request != nullptr) request->finish_read(closed);
    }
  }
  if (cq_reserved_ > 0) device_->release_cq_entries(cq_reserved_);
}

int RdmaTransport::init_qps_() {
  LOG(INFO) << "Initializing " << target_qps_ << " QPs for device " << device_->name()
            << " (bonding_balance=" << (settings_.bonding_balance ? "true" : "false")
            << " max_send_wr=" << max_send_wr_ << ")";
  for (int i = 0; i < target_qps_; ++i) {
    struct ibv_qp_init_attr init = {};
    init.send_cq = device_->cq();
    init.recv_cq = device_->cq();
    init.qp_type = IBV_QPT_RC;
    init.cap.max_send_wr = static_cast<uint32_t>(max_send_wr_);
    init.cap.max_recv_wr = kMaxRecvWr;
    init.cap.max_send_sge = 1;
    init.cap.max_recv_sge = 1;
    init.cap.max_inline_data = kMaxInlineData;
    init.sq_sig_all = 0;
    struct ibv_qp* qp = nullptr;
    if (const int rc = device_->create_qp(&qp, &init); rc != misc::SUCCESS || qp == nullptr) {
      LOG(WARNING) << "core/communicator/transport/rdma_transport:" << __LINE__ << " res=" << rc;
      return rc != misc::SUCCESS ? rc : -2;
    }
    qps_.push_back(qp);
    struct ibv_qp_attr attr = {};
    attr.qp_state = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num = device_->port_num();
    attr.qp_access_flags = kAccess;
    const int mask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
    if (const int rc = misc::wrap_ibv_modify_qp(qp, &attr, mask); rc != misc::SUCCESS) {
      LOG(WARNING) << "core/communicator/transport/rdma_transport:" << __LINE__ << " res=" << rc;
      return rc;
    }
  }
  gid_index_ = -1;
  if (const int rc = device_->query_gid(&gid_, &gid_index_); rc != misc::SUCCESS) {
    LOG(WARNING) << "core/communicator/transport/rdma_transport:" << __LINE__ << " res=" << rc;
    return rc;
  }
  LOG(INFO) << "init " << qps_.size() << " qps done:"
            << " dev=" << device_->name() << ", first_qpn=" << qps_.front()->qp_num
            << ", gid-idx=" << gid_index_ << ", gid=" << misc::gid_to_string(gid_.raw);
  return misc::SUCCESS;
}

int RdmaTransport::get_local_info(RdmaConnectInfo* info) const {
  if (qps_.empty()) return -1;
  std::memset(info, 0, sizeof(*info));
  info->mtu = kMtu4096;
  info->port = device_->port_num();
  info->link_layer = device_->link_layer();
  info->qpn = qps_.front()->qp_num;
  info->reserved = 0;
  info->psn = 0;
  std::memcpy(info->gid, gid_.raw, sizeof(info->gid));
  info->qp_count = static_cast<uint32_t>(qps_.size());
  for (size_t i = 0; i < qps_.size(); ++i) info->qpns[i] = qps_[i]->qp_num;
  return 0;
}

RdmaConnectInfo RdmaTransport::remote_info() const {
  absl::MutexLock lock(&remote_mu_);
  return remote_;
}

int RdmaTransport::connect(const RdmaConnectInfo& peer) {
  {
    absl::MutexLock lock(&remote_mu_);
    remote_ = peer;
  }
  int rc = misc::SUCCESS;
  for (size_t i = 0; i < qps_.size() && rc == misc::SUCCESS; ++i) {
    struct ibv_qp_attr attr = {};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_4096;
    attr.dest_qp_num = dest_qpn(peer, static_cast<int>(i));
    attr.rq_psn = peer.psn;
    attr.max_dest_rd_atomic = 1;
    attr.min_rnr_timer = 12;
    attr.ah_attr.is_global = 1;
    std::memcpy(attr.ah_attr.grh.dgid.raw, peer.gid, sizeof(peer.gid));
    attr.ah_attr.grh.sgid_index = static_cast<uint8_t>(gid_index_);
    attr.ah_attr.grh.hop_limit = 255;
    attr.ah_attr.grh.traffic_class = static_cast<uint8_t>(settings_.traffic_class);
    attr.ah_attr.grh.flow_label = 0;
    attr.ah_attr.sl = 0;
    attr.ah_attr.src_path_bits = 0;
    attr.ah_attr.static_rate = 0;
    attr.ah_attr.port_num = device_->port_num();
    const int mask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                     IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
    rc = misc::wrap_ibv_modify_qp(qps_[i], &attr, mask);
    if (rc != misc::SUCCESS) {
      LOG(WARNING) << "core/communicator/transport/rdma_transport:" << __LINE__ << " res=" << rc;
      break;
    }
    LOG(INFO) << "QP[" << i << "] (local_qpn=" << qps_[i]->qp_num
              << ") configured to connect to remote_qpn=" << attr.dest_qp_num;
  }
  for (size_t i = 0; i < qps_.size() && rc == misc::SUCCESS; ++i) {
    struct ibv_qp_attr attr = {};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = static_cast<uint8_t>(settings_.qp_timeout);
    attr.retry_cnt = static_cast<uint8_t>(settings_.qp_retry);
    attr.rnr_retry = 7;
    attr.sq_psn = 0;
    attr.max_rd_atomic = 1;
    const int mask = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                     IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;
    rc = misc::wrap_ibv_modify_qp(qps_[i], &attr, mask);
    if (rc != misc::SUCCESS) {
      LOG(WARNING) << "core/communicator/transport/rdma_transport:" << __LINE__ << " res=" << rc;
    }
  }
  if (qps_.empty()) rc = -1;
  if (rc != misc::SUCCESS) {
    ready_.store(false);
    absl::MutexLock lock(&remote_mu_);
    remote_ = {};
    return rc;
  }
  if (settings_.bonding_balance && qps_.size() > 1) {
    LOG(INFO) << "Applying LAG port balancing for " << qps_.size() << " QPs";
    for (size_t i = 0; i < qps_.size(); ++i) set_qp_lag_port_(qps_[i], i % 2 == 0 ? 1 : 2);
  }
  ready_.store(true);
  return misc::SUCCESS;
}

int RdmaTransport::set_qp_lag_port_(struct ibv_qp* qp, uint8_t port) {
  if (misc::wrap_mlx5dv_modify_qp_lag_port(qp, port) != 1) {
    LOG(WARNING) << "Failed to mlx5dv_modify_qp_lag_port qp [" << qp->qp_num
                 << "] to port: " << static_cast<int>(port) << ", qp type: " << qp->qp_type;
    return -1;
  }
  uint8_t lag_port = 255;
  uint8_t active_port = 255;
  misc::wrap_mlx5dv_query_qp_lag_port(qp, &lag_port, &active_port);
  LOG(INFO) << "QP LAG Port: QP: " << qp->qp_num << ", Modify Port: " << static_cast<int>(port)
            << ", Set to Port: " << static_cast<int>(lag_port)
            << ", Active Port: " << static_cast<int>(active_port);
  return 0;
}

int RdmaTransport::read_multi(const std::shared_ptr<ReadRequest>& request,
                              const std::vector<RdmaReadSegment>& segments) {
  if (segments.empty()) return -1;
  const std::string name = request->request_name();
  const bool ready = ready_.load();
  LOG(INFO) << "[rdma_transport] read_multi request=" << name << " segs=" << segments.size()
            << " ready=" << (ready ? 1 : 0) << " rail_id=" << request->rail
            << " dev=" << device_name_or_null(device_);
  if (!ready) {
    LOG(ERROR) << "[rdma_transport] read_multi invoked before handshake ready: request=" << name;
    return -5;
  }
  // The fallback key for segments without their own: the tensor's region on the request's
  // rail, which waits until its registration on that device has finished. A read that had to
  // wait for it counts that wait as its memory-registration cost; the start stamp follows.
  uint32_t fallback_lkey = 0;
  if (std::shared_ptr<PartitionTensor> tensor = request->local_tensor()) {
    const std::shared_ptr<NetDev> rail_dev = tensor->net_dev_by_rail(request->rail);
    const bool registering = rail_dev != nullptr && !tensor->is_mr_done(*rail_dev);
    if (struct ibv_mr* mr = tensor->get_mr_by_rail(request->rail)) fallback_lkey = mr->lkey;
    if (registering) request->mark_regmr_cost();
  }
  request->mark_queue_cost();

  uint64_t total_bytes = 0;
  uint64_t local_lo = std::numeric_limits<uint64_t>::max(), local_hi = 0;
  uint64_t remote_lo = std::numeric_limits<uint64_t>::max(), remote_hi = 0;
  std::vector<uint32_t> lkeys;
  for (const RdmaReadSegment& s : segments) {
    total_bytes += s.length;
    local_lo = std::min(local_lo, s.local_addr);
    local_hi = std::max(local_hi, s.local_addr + s.length);
    remote_lo = std::min(remote_lo, s.remote_addr);
    remote_hi = std::max(remote_hi, s.remote_addr + s.length);
    if (s.lkey != 0 && std::find(lkeys.begin(), lkeys.end(), s.lkey) == lkeys.end()) {
      lkeys.push_back(s.lkey);
    }
  }

  const misc::Stopwatch post_watch(true);
  const int n_qps = static_cast<int>(qps_.size());
  const uint32_t base = round_robin_.fetch_add(static_cast<uint32_t>(segments.size()));
  std::vector<std::vector<size_t>> shares(n_qps);
  for (size_t j = 0; j < segments.size(); ++j) {
    shares[(base + j) % static_cast<uint32_t>(n_qps)].push_back(j);
  }
  // Every segment's local key is checked before anything is posted. Checked queue pair by queue
  // pair instead, a list mixing keyed and keyless segments would post the earlier queue pairs'
  // reads before failing; the failure would then wait for them (fail_reads settles only once
  // they are done), so no read lands after it either way. No caller builds such a list: window
  // reads carry no keys of their own and read plans carry every key.
  for (int k = 0; k < n_qps; ++k) {
    for (size_t j : shares[k]) {
      if (segments[j].lkey != 0 || fallback_lkey != 0) continue;
      LOG(WARNING) << "[rdma_transport] request=" << name
                   << " missing local lkey for segment on qp=" << k;
      request->fail_reads(absl::FailedPreconditionError("rdma read_multi missing local lkey"));
      return -1;
    }
  }

  // Nothing is posted into memory whose read was cancelled: the cancel waits for this hold, and
  // for the reads posted under it to settle.
  if (!request->begin_writes()) {
    request->fail_reads(absl::CancelledError("read cancelled"));
    return -1;
  }
  struct WritesHold {
    ReadRequest& request;
    ~WritesHold() { request.end_writes(); }
  } hold{*request};

  int posted_total = 0;
  int qps_used = 0;
  size_t min_share = 0, max_share = 0;
  uint64_t post_end_us = 0;
  for (int k = 0; k < n_qps; ++k) {
    const std::vector<size_t>& share = shares[k];
    if (share.empty()) continue;
    ++qps_used;
    min_share = min_share == 0 ? share.size() : std::min(min_share, share.size());
    max_share = std::max(max_share, share.size());
    // In pieces that fit the send queue's free places.
    for (size_t at = 0; at < share.size();) {
      const int room = take_room_(k, static_cast<int>(share.size() - at));
      if (room == 0) {
        LOG(WARNING) << "[rdma_transport] request=" << name << " qp=" << k
                     << " send queue stayed full for " << kInflightWaitMs << " ms";
        request->fail_reads(absl::ResourceExhaustedError("rdma send queue stayed full"));
        return -1;
      }
      const size_t piece = static_cast<size_t>(room);
      std::vector<struct ibv_sge> sges(piece);
      std::vector<struct ibv_send_wr> wrs(piece);
      for (size_t m = 0; m < piece; ++m) {
        const RdmaReadSegment& s = segments[share[at + m]];
        sges[m] = {s.local_addr, s.length, s.lkey != 0 ? s.lkey : fallback_lkey};
        struct ibv_send_wr& wr = wrs[m];
        wr = {};
        wr.wr_id = RdmaThread::make_wr_id(slot_, k);
        wr.next = m + 1 < piece ? &wrs[m + 1] : nullptr;
        wr.sg_list = &sges[m];
        wr.num_sge = 1;
        wr.opcode = IBV_WR_RDMA_READ;
        wr.send_flags = IBV_SEND_SIGNALED;
        wr.wr.rdma.remote_addr = s.remote_addr;
        wr.wr.rdma.rkey = s.rkey;
      }
      at += piece;
      const int chain = static_cast<int>(wrs.size());
      if (!request->expect_reads(chain)) {
        give_back_room_(k, chain);
        // A failure ended the read before anything was posted (a READ_FAILED while it waited
        // for the handshake): its memory may already be its caller's again.
        LOG(WARNING) << "[rdma_transport] request=" << name
                     << " ended before its READs were posted";
        return -1;
      }
      int posted = chain;
      int library_code = 0;
      int rc = misc::SUCCESS;
      {
        absl::MutexLock lock(&post_mu_[k]);
        struct ibv_send_wr* bad = nullptr;
        rc = misc::wrap_ibv_post_send(qps_[k], wrs.data(), &bad, &library_code);
        if (rc != misc::SUCCESS) {
          posted = bad != nullptr ? static_cast<int>(bad - wrs.data()) : 0;
          posted = std::clamp(posted, 0, chain);
        }
        if (request->profile) request->note_posted(static_cast<uint32_t>(posted));
        for (int m = 0; m < posted; ++m) {
          request->record_posted_length(static_cast<int>(sges[m].length));
          inflight_[k].push(request);
        }
      }
      post_end_us = misc::now_us();
      posted_total += posted;
      if (rc != misc::SUCCESS) {
        give_back_room_(k, chain - posted);
        if (posted > 0) {
          LOG(WARNING) << "[rdma_transport] partial post on QP " << k << ": " << posted << "/"
                       << chain << " WRs posted before failure";
        }
        // The status code is the library's own error (what it reports the post failed with),
        // not whatever the thread's errno holds by now.
        const int code = library_code != 0 ? library_code : EIO;
        LOG(WARNING) << "[rdma_transport] ibv_post_send failed for request=" << name
                     << " qp=" << k << " res=" << kPostFailed << " errno=" << code;
        request->cancel_expected_reads(
            chain - posted,
            common::errno_status(
                code, absl::StrCat("rdma post_send (multi) failed: return=", kPostFailed)));
        return -1;
      }
    }
  }
  LOG(INFO) << "[rdma_transport] Posted " << posted_total << " RDMA READ WRs across " << qps_used
            << " QPs for request=" << name;
  VLOG(2) << "rdma_transport.read_multi_summary"
          << " request=" << name << " request_id=" << request->seq
          << " is_read_plan=" << (request->kind == ReadRequest::kPlanRead ? 1 : 0)
          << " window_seq=" << segments.front().window_seq << " segs=" << segments.size()
          << " total_bytes=" << total_bytes << " local_span_bytes=" << local_hi - local_lo
          << " remote_span_bytes=" << remote_hi - remote_lo << " unique_lkeys=" << lkeys.size()
          << " qp_used=" << qps_used << " qp_segments_min=" << min_share
          << " qp_segments_max=" << max_share << " posted_wr=" << posted_total
          << " post_send_us=" << post_end_us - post_watch.mark;
  return 0;
}

int RdmaTransport::take_room_(int k, int wanted) {
  absl::MutexLock lock(&room_mu_);
  if (!thread_->on_poller_thread()) {
    const absl::Time deadline = absl::Now() + absl::Milliseconds(kInflightWaitMs);
    while (room_taken_[k] >= max_send_wr_) {
      if (room_freed_.WaitWithDeadline(&room_mu_, deadline) && room_taken_[k] >= max_send_wr_) {
        return 0;
      }
    }
    wanted = std::min(wanted, max_send_wr_ - room_taken_[k]);
  }
  room_taken_[k] += wanted;
  return wanted;
}

void RdmaTransport::give_back_room_(int k, int count) {
  if (count <= 0) return;
  absl::MutexLock lock(&room_mu_);
  room_taken_[k] -= count;
  room_freed_.SignalAll();
}

std::optional<RdmaCompletion> RdmaTransport::process_wc(const struct ibv_wc& wc) {
  const int k = RdmaThread::qp_index_of(wc.wr_id);
  // Dropped with a warning, not a fatal error: a slot is reused once its transport is gone, and
  // the device's shared queue can still hold completions of the old transport's queue pairs
  // (an index this transport may not have, or another queue pair's number). Stopping the
  // process on them would end every transfer of the daemon over a stale completion.
  if (k >= static_cast<int>(qps_.size()) || qps_[k]->qp_num != wc.qp_num) {
    LOG(WARNING) << "[rdma_transport] dropping a completion of another queue pair: wr_id="
                 << wc.wr_id << " qp_num=" << wc.qp_num << " transport_index=" << slot_;
    return std::nullopt;
  }
  if (wc.status == IBV_WC_SUCCESS && wc.opcode != IBV_WC_RDMA_READ) return std::nullopt;
  std::optional<std::shared_ptr<ReadRequest>> request = inflight_[k].pop(true, kInflightWaitMs);
  CHECK(request.has_value() && *request != nullptr) << "abnormal queue state for qp_index=" << k;
  give_back_room_(k, 1);
  if (wc.status != IBV_WC_SUCCESS) {
    LOG(WARNING) << "process err wc: status=" << wc.status;
    ready_.store(false);  // the queue pair is in the error state now
  }
  return RdmaCompletion{std::move(*request), wc.status};
}

void RdmaTransport::finish_completion(const RdmaCompletion& completion) {
  ReadRequest& request = *completion.request;
  if (request.profile) request.note_completion();
  request.mark_read_cost();
  if (completion.status != IBV_WC_SUCCESS) {
    LOG(WARNING) << "[rdma_transport] Work completion error for request=" << request.request_name()
                 << " status=" << completion.status;
    request.finish_read(absl::InternalError(
        absl::StrCat("failed to process work completion: wc_status=", completion.status)));
    return;
  }
  const bool all_done = request.complete_unit(0);
  // Success only once every unit is done and no READ of the request is left or failed.
  if (request.finish_read(absl::OkStatus()) == ReadRequest::ReadsState::kDrained && all_done) {
    LOG(INFO) << "[rdma_transport] RDMA READ completion success for request="
              << request.request_name();
    request.complete(absl::OkStatus());
  }
}

}  // namespace marrowgate::communicator::transport
