// The source side: registered tensors, the request dispatcher of accepted connections, serving a
// read over MTCP and the MTCP read-task worker that stages and sends it.
//
// Sizes and counts from a peer are checked before they are used: a read range must lie inside
// the tensor (checked without overflow), lane counts are capped at what this daemon is
// configured for. A read that fails after its READ_RESPONSE_EX went out would leave the reader's
// lanes waiting for bytes that never come (and the next transfer would land in the old
// destination), so such a failure also fails the channel's MTCP transport and drops the channel;
// the reader's lanes end with it.

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/host_pinned_gpu_stager.h"
#include "core/communicator/engine/mtcp_completion_tracker.h"
#include "core/communicator/engine/staging_flow.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr int32_t kMtcpStagingTag = 2;
std::atomic<uint64_t> g_read_requests{0};

}  // namespace

// ---- registration ----

absl::Status Communicator::register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                                           int mem_type, int dev_id,
                                           RegisterTensorOptions options) {
  const absl::Time start = absl::Now();
  if (bytes == 0) return absl::InvalidArgumentError("Cannot register zero-size tensor");
  if (options.direct_rdma_required && !options.direct_rdma_enabled) {
    return absl::InvalidArgumentError("direct_rdma_required requires direct_rdma_enabled=true");
  }
  // Step timings of the level-2 registration line; a step that does not run stays 0.
  struct {
    double net_dev_select = 0, visible_dev_attach = 0, reg_async = 0, wait_mr = 0, store = 0;
    size_t visible_devs = 0;
  } timing;
  auto since = [](absl::Time from) { return absl::ToDoubleMilliseconds(absl::Now() - from); };
  std::shared_ptr<transport::NetDev> dev;
  if (settings_.enable_rdma) {
    const absl::Time select_start = absl::Now();
    dev = select_rdma_device(mem_type, dev_id, key, -1);
    timing.net_dev_select = since(select_start);
    if (dev == nullptr) return absl::InternalError("failed to get net dev");
  }
  if (mem_type == kGpuMemory && static_cast<unsigned>(dev_id) >= 16) {
    return absl::InternalError("failed to register tensor on a invalid gpu");
  }
  VLOG(1) << "register tensor:"
          << " key=" << key_for_log(key) << ", addr=" << address << ", bytes=" << bytes
          << ", gpu=" << dev_id << ", net_dev=" << (dev ? dev->name() : std::string("none"));
  auto tensor = std::make_shared<transport::PartitionTensor>(
      key, reinterpret_cast<void*>(address), bytes, mem_type == kGpuMemory ? kGpuMemory : 0, dev);
  tensor->set_ready();
  tensor->keepalive = std::move(options.keepalive);
  if (options.file_fd >= 0 && mem_type != kGpuMemory) {
    // The lanes send this tensor's MTCP reads from its file (see send_mtcp_window_). Without a
    // descriptor of its own it is sent from its mapping: the same bytes, so not a failure.
    if (absl::Status backed = tensor->set_file_backing(options.file_fd, options.file_offset);
        !backed.ok()) {
      LOG(WARNING) << "register tensor " << key_for_log(key)
                   << ": MTCP reads are sent from its mapping, not its file: " << backed;
    }
  }
  if (settings_.enable_rdma && rdma_context_ != nullptr && mem_type != kGpuMemory &&
      options.direct_rdma_enabled) {
    const absl::Time attach_start = absl::Now();
    for (const auto& d : rdma_context_->devices()) tensor->add_net_dev(d);
    timing.visible_devs = rdma_context_->devices().size();
    timing.visible_dev_attach = since(attach_start);
  }
  if (mem_type == kGpuMemory) tensor->device_id = dev_id;
  tensor->gpu_staging = options.gpu_tcp_staging;
  tensor->direct_rdma_enabled = options.direct_rdma_enabled;
  tensor->direct_rdma_required = options.direct_rdma_required;
  if (settings_.enable_rdma && options.register_mr && dev != nullptr) {
    tensor->mr_registration_requested = true;
    const absl::Time queue_start = absl::Now();
    // A device that is closing takes no registration: the tensor is not stored without its MR.
    if (dev->enqueue_registration(tensor) != 0) {
      return absl::InternalError("failed to queue mr registration");
    }
    timing.reg_async = since(queue_start);
    if (!options.skip_mr_wait) {
      const absl::Time wait_start = absl::Now();
      struct ibv_mr* mr = tensor->get_mr(*dev);
      timing.wait_mr = since(wait_start);
      if (mr == nullptr) return absl::InternalError("failed to register mr");
    }
  }
  const absl::Time store_start = absl::Now();
  // One step: a lookup meanwhile finds the old tensor or this one, and of two registrations of
  // one key at once the later store wins (an erase then an insert let the later one return OK
  // without being stored, and a read find no tensor between them).
  tensors_.put_tensor(tensor);
  timing.store = since(store_start);
  read_gates_.end_retirement(key);
  if (options.direct_rdma_enabled || options.register_mr) {
    VLOG(2) << "communicator.register_tensor_ex key=" << key_for_log(key)
            << " mem_type=" << mem_type << " dev_id=" << dev_id << " bytes=" << bytes
            << " selected_net_dev=" << (dev ? dev->name() : std::string("none"))
            << " net_dev_select_ms=" << timing.net_dev_select
            << " visible_dev_count=" << timing.visible_devs
            << " visible_dev_attach_ms=" << timing.visible_dev_attach
            << " register_mr=" << (options.register_mr ? 1 : 0)
            << " direct_rdma_enabled=" << (options.direct_rdma_enabled ? 1 : 0)
            << " direct_rdma_required=" << (options.direct_rdma_required ? 1 : 0)
            << " reg_async_ms=" << timing.reg_async << " wait_mr_ms=" << timing.wait_mr
            << " store_register_ms=" << timing.store << " total_ms=" << since(start);
  }
  return absl::OkStatus();
}

absl::Status Communicator::unregister_tensor(const std::string& key) {
  if (absl::Status drained = read_gates_.drain(key, unregister_drain_timeout_); !drained.ok()) {
    LOG(ERROR) << "[unregister_tensor] timed out draining in-flight source reads for key="
               << key_for_log(key) << " status=" << key_for_log(drained.ToString());
    // Kept registered, a tensor whose reads never end kept its memory (and its owner waiting)
    // for good. One with a keep-alive needs neither: every send still in flight holds it, and
    // the memory goes when the last lane lets go.
    std::shared_ptr<transport::PartitionTensor> tensor = tensors_.get(key);
    if (tensor == nullptr || tensor->keepalive == nullptr) return drained;
  }
  bool found = false;
  {
    // The tensor and its source view go in one step under the source-view mutex (the tensor
    // table's own mutex taken inside it, never the other way round), as a source-view
    // registration stores them: removed one after the other, a registration in between left a
    // view without its tensor, holding its backing's keep-alive (and the mapping) for good.
    absl::MutexLock lock(&source_views_mu_);
    found = tensors_.erase_if_present(key);
    source_views_.erase(key);
  }
  if (!found) {
    VLOG(1) << "[unregister_tensor] key not found, treating as idempotent OK: " << key_for_log(key);
  }
  read_gates_.end_retirement(key);
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<TensorReadLease>> Communicator::lease_served_tensor_(
    const std::string& key, const transport::PartitionTensor* tensor) {
  {
    absl::MutexLock lock(&lookup_hook_mu_);
    if (after_tensor_lookup_) after_tensor_lookup_(key);
  }
  absl::StatusOr<std::shared_ptr<TensorReadLease>> lease = read_gates_.acquire(key);
  if (!lease.ok()) return lease.status();
  // An unregistration that ran whole since the lookup found no read to wait for and let the
  // owner free the memory: serving the record now would send freed memory.
  if (tensors_.get(key).get() != tensor) {
    return absl::NotFoundError(absl::StrCat("tensor ", key, " was unregistered"));
  }
  return lease;
}

// ---- answers ----

int Communicator::send_read_failed_(const std::shared_ptr<transport::TcpTransport>& transport,
                                    const char (&key_field)[kKeyFieldSize], uint64_t offset,
                                    uint64_t request_id, int32_t reason) {
  if (transport == nullptr) return -2;
  auto message = make_message<ReadFailedPayload>(READ_FAILED);
  auto* p = message->get_payload<ReadFailedPayload>();
  std::memcpy(p->key, key_field, kKeyFieldSize);
  p->key[kKeyFieldSize - 1] = '\0';
  p->offset = offset;
  p->request_id = request_id;
  p->reason = static_cast<uint32_t>(reason);
  return transport->send_message(message);
}

// ---- dispatcher ----

int Communicator::on_receive_request_(const std::shared_ptr<Channel>& channel,
                                      const std::shared_ptr<transport::TcpTransport>& transport,
                                      const std::shared_ptr<EngineMessage>& message) {
  const PayloadCheck check = check_payload(*message);
  switch (check.verdict) {
    case PayloadVerdict::kAccept:
      break;
    case PayloadVerdict::kAnswerPlanFailed:
      LOG(WARNING) << check.reason;
      send_read_plan_failed_(transport, message->get_payload<ReadPlanRequestHead>()->request_id,
                             kFailureRequestFailed);
      return 0;
    case PayloadVerdict::kCloseConnection:
      LOG(WARNING) << check.reason << " from " << transport->peer_endpoint();
      transport->shutdown();
      return -2;
    default:
      LOG(WARNING) << check.reason;
      return 0;
  }
  switch (message->type()) {
    case READ_REQUEST:
      return on_read_request_(channel, transport, message);
    case READ_PLAN_REQUEST:
      return on_read_plan_request_(channel, transport, message);
    case RDMA_READ_DONE_EX:
    case RDMA_READ_PLAN_DONE_EX:
      return on_read_done_(channel, transport, message);
    case RDMA_CONNECT_REQUEST:
      return on_rdma_connect_request_(channel, transport, message);
    case MTCP_CONNECT_REQUEST:
      return on_mtcp_connect_request_(channel, transport, message);
    default:
      LOG(WARNING) << "failed to process request: " << message->type();
      return -1;
  }
}

int Communicator::on_read_request_(const std::shared_ptr<Channel>& channel,
                                   const std::shared_ptr<transport::TcpTransport>& transport,
                                   const std::shared_ptr<EngineMessage>& message) {
  const auto* req = message->get_payload<ReadRequestPayload>();
  const std::string key = read_key(req->key);
  const std::string peer = transport->peer_endpoint();
  const std::string summary = absl::StrCat(": key=", key_for_log(key),
                                           ", transport=", req->transport != 0 ? "rdma" : "mtcp",
                                           ", offset=", req->offset, ", size=", req->size);
  const uint64_t n = g_read_requests.fetch_add(1) + 1;
  LOG(INFO) << "[on_receive_request] Server received READ_REQUEST #" << n << " from " << peer
            << summary;
  LOG(INFO) << "read request from " << peer << summary;

  auto answer_failed = [&](int32_t reason) {
    const int rc = send_read_failed_(transport, req->key, req->offset, req->request_id, reason);
    if (rc != 0) {
      LOG(WARNING) << "core/communicator/engine/communicator_source:" << __LINE__ << " res=" << rc;
    }
    return rc;
  };

  std::shared_ptr<transport::PartitionTensor> tensor = tensors_.get(key);
  if (tensor == nullptr) return answer_failed(kFailureNotFound);
  // offset + size may wrap: compare against what is left after offset.
  if (req->offset > tensor->bytes() || req->size > tensor->bytes() - req->offset) {
    LOG(ERROR) << "[on_receive_request] READ_REQUEST overflow: key=" << key_for_log(key)
               << " tensor_bytes=" << tensor->bytes() << " offset=" << req->offset
               << " size=" << req->size;
    return answer_failed(kFailureOutOfRange);
  }
  absl::StatusOr<std::shared_ptr<TensorReadLease>> lease = lease_served_tensor_(key, tensor.get());
  if (!lease.ok()) {
    const int rc = answer_failed(kFailureNotFound);
    if (rc == 0) {
      LOG(WARNING) << "Read request rejected for retiring tensor key=" << key_for_log(key)
                   << " peer=" << peer << " status=" << key_for_log(lease.status().ToString());
    }
    return rc;
  }
  const bool rdma = settings_.enable_rdma && req->transport == 1;
  bool answered = false;
  absl::Status status = rdma ? rdma_session_(channel, transport, message, tensor, *lease, &answered)
                             : serve_mtcp_read_(channel, transport, message, tensor, *lease);
  if (status.ok()) return 0;
  const int rc = answered ? 0 : answer_failed(failure_code_for_status(status));
  if (rc == 0) {
    LOG(WARNING) << (rdma ? "RDMA read request failed: " : "MTCP read request failed: ") << status;
  }
  // A channel whose MTCP transport failed cannot carry reads any more.
  if (std::shared_ptr<transport::MTcpTransport> mtcp = channel->mtcp_transport();
      mtcp != nullptr && mtcp->closed()) {
    drop_channel_(peer, channel, "MTCP transport failed");
  }
  return rc;
}

int Communicator::on_read_plan_request_(const std::shared_ptr<Channel>& channel,
                                        const std::shared_ptr<transport::TcpTransport>& transport,
                                        const std::shared_ptr<EngineMessage>& message) {
  const auto* head = message->get_payload<ReadPlanRequestHead>();
  if (!settings_.enable_rdma || head->transport != 1 || channel->flow_state() == nullptr) {
    send_read_plan_failed_(transport, head->request_id, kFailureRequestFailed);
    return 0;
  }
  auto task = std::make_shared<ReadPlanAdmissionTask>();
  task->channel = channel;
  task->control = transport;
  task->head = *head;
  task->slice_count = head->slice_count;
  const auto* entries = message->records<ReadPlanRequestHead, PlanSliceEntry>();
  task->entries.assign(entries, entries + head->slice_count);
  task->queued_at = std::chrono::steady_clock::now();
  if (admission_queue_->push(task) != 0) {
    send_read_plan_failed_(transport, head->request_id, kFailureRequestFailed);
    LOG(WARNING) << "READ_PLAN_REQUEST failed to enqueue admission request_id=" << head->request_id;
  }
  return 0;
}

int Communicator::on_read_done_(const std::shared_ptr<Channel>& channel,
                                const std::shared_ptr<transport::TcpTransport>& transport,
                                const std::shared_ptr<EngineMessage>& message) {
  const bool plan = message->type() == RDMA_READ_PLAN_DONE_EX;
  std::string request_key;
  uint32_t n = 0;
  uint32_t window_seq = 0;
  if (plan) {
    const auto* p = message->get_payload<RdmaReadPlanDoneExPayload>();
    request_key = plan_pending_key(p->request_id);
    n = p->segment_count;
    window_seq = p->window_seq;
  } else {
    const auto* p = message->get_payload<RdmaReadDoneExHead>();
    request_key = pending_key(read_key(p->key), p->offset, p->request_id);
    n = p->segment_count;
    window_seq = p->window_seq;
  }
  const char* const name = plan ? "RDMA_READ_PLAN_DONE_EX" : "RDMA_READ_DONE_EX";
  const std::shared_ptr<Channel::FlowState>& flow = channel->flow_state();
  if (flow == nullptr) {
    LOG(WARNING) << name << " without channel flow state";
    return 0;
  }
  const std::string transfer_key = make_transfer_key(request_key, transport->peer_endpoint());
  n = std::min<uint32_t>(n, static_cast<uint32_t>(kMaxWindowSegments));
  for (uint32_t i = 0; i < n; ++i) {
    // An MTCP segment's unit is released by its send completion only: a lane may still be
    // sending from it, and a unit freed on a peer's word would be staged again and put another
    // read's bytes on the wire.
    absl::StatusOr<StageLease> lease = flow->stage_leases.take_unless_tagged(
        StageLeaseKey{request_key, static_cast<int32_t>(window_seq), static_cast<int32_t>(i)},
        kMtcpStagingTag);
    if (absl::IsFailedPrecondition(lease.status())) {
      LOG(WARNING) << name << " for an MTCP lease ignored: key=" << key_for_log(request_key)
                   << " window=" << window_seq << " segment=" << i;
      continue;
    }
    if (!lease.ok()) {
      LOG(WARNING) << name << " for unknown lease: key=" << key_for_log(request_key)
                   << " window=" << window_seq << " segment=" << i;
      continue;
    }
    std::shared_ptr<TransferProgressState> progress = find_source_transfer(transfer_key);
    if (progress != nullptr && lease->bytes() > 0 &&
        advance_transfer_progress(progress, lease->bytes()) >= progress->total_bytes) {
      end_source_transfer(transfer_key, absl::OkStatus());
    }
    lease->release();
  }
  if (absl::Status status = rdma_resume_(channel); !status.ok()) {
    LOG(WARNING) << (plan ? "Failed to resume RDMA read_plan staging after ACK: "
                          : "Failed to resume RDMA staging after ACK: ")
                 << status;
  }
  return 0;
}

int Communicator::on_rdma_connect_request_(
    const std::shared_ptr<Channel>& channel,
    const std::shared_ptr<transport::TcpTransport>& transport,
    const std::shared_ptr<EngineMessage>& message) {
  const auto* p = message->get_payload<RdmaConnectPayload>();
  const std::string local_nic = read_nic_name(p->source_nic);
  const std::string peer_nic = read_nic_name(p->requester_nic);
  const std::string peer = transport->peer_endpoint();
  LOG(INFO) << "recv rdma connect from " << peer << ": net_dev=" << escape_for_log(local_nic);
  auto refuse = [&](const char* what, const char* why) {
    LOG(WARNING) << what << peer << ": net_dev=" << escape_for_log(local_nic) << why;
    auto failed = make_message<RdmaConnectFailedPayload>(RDMA_CONNECT_FAILED);
    auto* f = failed->get_payload<RdmaConnectFailedPayload>();
    std::memcpy(f->source_nic, p->source_nic, kNicNameFieldSize);
    std::memcpy(f->requester_nic, p->requester_nic, kNicNameFieldSize);
    return transport->send_message(failed);
  };
  // Without RDMA here the requester's endpoint fails as if the transport could not be made.
  if (!rdma_enabled()) return refuse("failed to create rdma transport from ", " (RDMA disabled)");
  std::shared_ptr<transport::RdmaTransport> rdma = rdma_context_->create_transport(local_nic);
  if (rdma == nullptr) return refuse("failed to create rdma transport from ", "");
  if (rdma->connect(p->info) != 0) return refuse("failed to rdma connect from ", "");
  // The endpoint keeps the connected transport, which the requester's READs go through, for as
  // long as the channel lives.
  if (absl::Status status = channel->set_rdma_transport(local_nic, peer_nic, rdma, CONNECTED);
      !status.ok()) {
    LOG(WARNING) << status;
    return refuse("failed to rdma connect from ", "");
  }
  auto response = make_message<RdmaConnectPayload>(RDMA_CONNECT_RESPONSE);
  auto* r = response->get_payload<RdmaConnectPayload>();
  if (const int rc = rdma->get_local_info(&r->info); rc != 0) {
    LOG(WARNING) << "core/communicator/engine/communicator_source:" << __LINE__ << " res=" << rc;
    return rc;
  }
  std::memcpy(r->source_nic, p->source_nic, kNicNameFieldSize);
  std::memcpy(r->requester_nic, p->requester_nic, kNicNameFieldSize);
  return transport->send_message(response);
}

int Communicator::on_mtcp_connect_request_(
    const std::shared_ptr<Channel>& channel,
    const std::shared_ptr<transport::TcpTransport>& transport,
    const std::shared_ptr<EngineMessage>& message) {
  const std::string peer = transport->peer_endpoint();
  LOG(INFO) << "recv mtcp connect from " << peer;
  in_addr listen_addr{};
  if (::inet_pton(AF_INET, listen_host_.c_str(), &listen_addr) != 1) listen_addr.s_addr = 0;
  auto refuse = [&](const std::string& why) {
    LOG(WARNING) << "failed to create mtcp transport: source=" << peer << " (" << why << ")";
    auto failed = make_message<MtcpConnectFailedPayload>(MTCP_CONNECT_FAILED);
    failed->get_payload<MtcpConnectFailedPayload>()->address_network_order = listen_addr.s_addr;
    return transport->send_message(failed);
  };
  std::shared_ptr<transport::MTcpTransport> mtcp = channel->mtcp_transport();
  if (mtcp == nullptr) return refuse("no MTCP read was served on this channel");
  const int32_t configured = tcp_conn_count_.load();
  const int32_t asked = message->get_payload<MtcpConnectRequestPayload>()->lanes;
  // A count the lanes cannot run with (below 2) is refused by set_conn_count below.
  const int32_t lanes = std::min(asked, configured);
  if (absl::Status status = mtcp->set_conn_count(lanes); !status.ok()) {
    return refuse(std::string(status.message()));
  }
  mtcp->set_allowed_peer(host_of(peer));
  uint16_t port = 0;
  if (mtcp->listen(listen_host_, &port) != 0) return refuse("listen failed");
  auto response = make_message<MtcpConnectResponsePayload>(MTCP_CONNECT_RESPONSE);
  auto* r = response->get_payload<MtcpConnectResponsePayload>();
  r->lanes = lanes;
  r->address = ntohl(listen_addr.s_addr);
  r->port = port;
  return transport->send_message(response);
}

// ---- MTCP serving ----

std::shared_ptr<MemoryStager> Communicator::stager_for_(
    const transport::PartitionTensor& tensor) const {
  if (tensor.mem_type() == kGpuMemory || tensor.gpu_staging) {
    if (auto it = gpu_host_stagers_.find(tensor.device_id); it != gpu_host_stagers_.end()) {
      return it->second;
    }
    return gpu_stager_;
  }
  return cpu_stager_;
}

absl::Status Communicator::serve_mtcp_read_(
    const std::shared_ptr<Channel>& channel,
    const std::shared_ptr<transport::TcpTransport>& transport,
    const std::shared_ptr<EngineMessage>& request,
    std::shared_ptr<transport::PartitionTensor> tensor, std::shared_ptr<TensorReadLease> lease) {
  const auto* req = request->get_payload<ReadRequestPayload>();
  MtcpReadTask task;
  task.channel = channel;
  task.control = transport;
  std::memcpy(task.key, req->key, kKeyFieldSize);
  task.key[kKeyFieldSize - 1] = '\0';
  task.offset = req->offset;
  task.length = req->size;
  task.request_seq = req->request_id;
  task.tensor = std::move(tensor);

  if (channel->flow_state() == nullptr) {
    const absl::Status status = absl::InternalError("channel missing flow state");
    fail_mtcp_read_task_(task, status);
    return status;
  }
  // An RDMA channel cannot take an MTCP transport: a requester with RDMA off reading from this
  // daemon with RDMA on.
  if (channel->type() != base::CHANNEL_MTCP) {
    return absl::InternalError("MTCP read requested on an RDMA channel");
  }
  std::shared_ptr<transport::MTcpTransport> mtcp = channel->mtcp_transport();
  if (mtcp == nullptr) {
    absl::StatusOr<std::shared_ptr<GpuChannelLease>> slot = acquire_gpu_channel_lease();
    if (!slot.ok()) {
      const int32_t reason = slot.status().code() == absl::StatusCode::kResourceExhausted
                                 ? kFailureStagingExhausted
                                 : kFailureRequestFailed;
      const int rc = send_read_failed_(transport, req->key, req->offset, req->request_id, reason);
      if (rc != 0) {
        LOG(WARNING) << "Failed to send READ_FAILED after GPU channel limit hit: key="
                     << key_for_log(read_key(req->key)) << " res=" << rc;
      }
      return slot.status();
    }
    mtcp = std::make_shared<transport::MTcpTransport>(
        tcp_conn_count_.load(), cpu_stager_, gpu_stager_, gpu_pool_, settings_.buffers_per_flow);
    mtcp->set_lane_bounds(lane_bounds_);
    if (absl::Status set = channel->set_mtcp_transport(mtcp); !set.ok()) return set;
    channel->set_gpu_channel_lease(std::move(*slot));
  } else if (mtcp->closed()) {
    return absl::InternalError("MTCP transport of the channel has failed");
  }
  mtcp->set_tos(config_.transport().tcp_tos());

  task.stager = stager_for_(*task.tensor);
  if (task.stager == nullptr) {
    const absl::Status status =
        absl::FailedPreconditionError("no staging backend available for MTCP tensor");
    fail_mtcp_read_task_(task, status);
    return status;
  }
  const uint64_t unit = task.stager->staging_unit_bytes();
  task.segment_bytes = unit != 0 ? unit : task.length;

  channel->mtcp_request_started();
  auto counted_off = [&] { channel->mtcp_request_finished(); };
  auto response = std::make_shared<EngineMessage>(READ_RESPONSE_EX,
                                                  static_cast<uint32_t>(read_response_ex_size(1)));
  auto* head = response->get_payload<ReadResponseExHead>();
  std::memcpy(head->key, req->key, kKeyFieldSize);
  head->key[kKeyFieldSize - 1] = '\0';
  head->transport = 0;
  head->offset = req->offset;
  head->request_id = req->request_id;
  head->segment_count = 1;
  head->stage_hint = static_cast<uint32_t>(std::min<uint64_t>(task.segment_bytes, 0xFFFFFFFFu));
  // The reader takes the read's length from its own request; the segment carries only the low
  // 32 bits of it (the transfer record below keeps the whole size).
  *response->records<ReadResponseExHead, WindowSegment>() =
      WindowSegment{0, req->offset, static_cast<uint32_t>(req->size), 0};
  if (stopping_.load()) {
    const absl::Status status = absl::CancelledError("communicator shutting down");
    counted_off();
    fail_mtcp_read_task_(task, status);
    return status;
  }
  if (transport->send_message(response) != 0) {
    counted_off();
    return absl::InternalError("failed to send READ_RESPONSE_EX for MTCP");
  }
  task.announced = true;
  {
    absl::MutexLock lock(&lookup_hook_mu_);
    if (after_mtcp_answer_) after_mtcp_answer_();
  }
  if (stopping_.load()) {
    const absl::Status status = absl::CancelledError("communicator shutting down");
    counted_off();
    fail_mtcp_read_task_(task, status);
    return status;
  }
  const std::string request_text = task.request_text();
  task.read_lease = lease;
  begin_source_transfer(request_text, transport->peer_endpoint(), "mtcp", task.length,
                        std::move(lease));
  if (mtcp_tasks_->push(task, true, 1000000) != 0) {
    const absl::Status status = absl::InternalError("failed to enqueue MTCP staging task");
    counted_off();
    end_source_transfer(make_transfer_key(request_text, transport->peer_endpoint()), status);
    fail_mtcp_read_task_(task, status);
    return status;
  }
  mtcp_tasks_->notify_all();
  return absl::OkStatus();
}

void Communicator::fail_mtcp_read_task_(const MtcpReadTask& task, const absl::Status& status) {
  if (status.ok()) return;
  const std::string request_text = task.request_text();
  const std::string peer = task.control != nullptr ? task.control->peer_endpoint() : std::string();
  end_source_transfer(make_transfer_key(request_text, peer), status);
  if (task.control != nullptr) {
    const int rc = send_read_failed_(task.control, task.key, task.offset, task.request_seq,
                                     kFailureRequestFailed);
    if (rc != 0) {
      LOG(WARNING) << "Failed to send READ_FAILED after staging failure: key="
                   << key_for_log(read_key(task.key)) << " res=" << rc;
    }
  }
  LOG(WARNING) << "MTCP staging task failed for key=" << key_for_log(read_key(task.key)) << ": "
               << status;
  // The reader has posted its lanes for the whole announced read, and lanes carry no framing:
  // left open, they would wait for bytes that never come, and the next transfer's bytes would
  // land in this read's destination (wrong bytes in both reads). So the transport and channel
  // fail with it; windows already enqueued end through their callbacks.
  if (task.announced && task.channel != nullptr) {
    if (std::shared_ptr<transport::MTcpTransport> mtcp = task.channel->mtcp_transport()) {
      mtcp->fail(absl::StrCat("announced transfer ", key_for_log(request_text), " failed"));
    }
    drop_channel_(peer, task.channel, "announced MTCP transfer failed");
  }
}

void Communicator::mtcp_read_task_worker_() {
  while (!stopping_.load()) {
    std::optional<MtcpReadTask> task = mtcp_tasks_->pop(true, 1000);
    mtcp_tasks_->notify_all();
    if (task.has_value() && task->channel != nullptr) process_mtcp_read_task_(std::move(*task));
  }
  const absl::Status cancelled = absl::CancelledError("communicator shutting down");
  for (MtcpReadTask& task : mtcp_tasks_->drain()) {
    if (task.channel != nullptr) task.channel->mtcp_request_finished();
    fail_mtcp_read_task_(task, cancelled);
  }
}

// The state of one MTCP read being staged and sent: the task, its transfer's completion and the
// channel's flow, transport and stager it runs on.
struct Communicator::MtcpStagingCall {
  const MtcpReadTask& task;
  const std::string& request_text;
  const std::string& transfer_key;
  std::shared_ptr<MtcpTransferCompletionTracker> tracker;
  std::shared_ptr<Channel::FlowState> flow;
  std::shared_ptr<transport::MTcpTransport> mtcp;
  std::shared_ptr<MemoryStager> stager;
  uint64_t segment = 0;  // largest segment of the read
  FlowCreditLedger* ledger = nullptr;  // the flow's, or the read's own (host tensors)
  bool in_place = false;               // sent from the tensor's own memory (or file)
};

namespace {

// Whether an MTCP read of `tensor` is sent from the tensor's own memory.
bool sent_from_memory(const transport::PartitionTensor& tensor, bool stage_host) {
  return !stage_host && tensor.mem_type() != transport::PartitionTensor::kGpuMemory &&
         tensor.addr() != nullptr;
}

// Segments of a read sent from memory that each lane may hold at once: a lane whose next
// segment is already queued never waits for the credit of the one it sends.
constexpr uint32_t kMemorySegmentsPerLane = 4;

// The stage function of an MTCP read. With `in_place` (a host tensor) the segment is sent from
// the tensor's own memory, not copied into a staging unit first: its lease holds only the credit
// and `held` (the read's ledger and its hold on the tensor, which keeps the tensor from retiring)
// until the lane is done with it. Staged, every byte of every channel's host read went through
// one memcpy on this one worker thread before any lane could send it: that copy, not the lanes,
// bounded the transfer, and more lanes moved no more bytes. The bytes sent are the same. A GPU
// segment is staged through the read's stager (failing fast when no unit is free, which the
// caller treats as missing credit) and leased with that stager, so its unit returns when its
// send has ended.
StageFunction mtcp_stage_function(std::shared_ptr<MemoryStager> stager,
                                  std::shared_ptr<transport::PartitionTensor> tensor,
                                  FlowCreditLedger* ledger, const std::string& request_text,
                                  std::shared_ptr<const void> held, bool in_place) {
  return [stager, tensor, ledger, request_text, held = std::move(held), in_place](
             uint64_t offset, uint32_t length, uint32_t index) -> absl::StatusOr<StageLease> {
    StageLeaseInfo info;
    info.tag = kMtcpStagingTag;
    info.key = request_text;
    info.segment_index = static_cast<int32_t>(index);
    info.offset = offset;
    info.length = length;
    info.direct = in_place;
    if (in_place) {
      if (offset > tensor->bytes() || length > tensor->bytes() - offset) {
        return absl::OutOfRangeError("MTCP segment exceeds the tensor's bounds");
      }
      // The tensor too: its keep-alive holds the memory the lane sends from until it is done.
      return StageLease::create(nullptr, ledger, static_cast<uint8_t*>(tensor->addr()) + offset,
                                length, nullptr, false, std::move(info), [held, tensor] {});
    }
    absl::StatusOr<void*> staged = stager->stage(tensor, offset, length, kStageModeFailFast);
    if (!staged.ok()) return staged.status();
    return StageLease::create(stager, ledger, *staged, length, nullptr, false, std::move(info));
  };
}

}  // namespace

void Communicator::fail_mtcp_staging_(const MtcpStagingCall& call, const absl::Status& status) {
  call.tracker->fail_fast(status);
  fail_mtcp_read_task_(call.task, status);
}

absl::Status Communicator::bind_mtcp_staging_(MtcpStagingCall& call) {
  const MtcpReadTask& task = call.task;
  call.flow = task.channel->flow_state();
  if (call.flow == nullptr) return absl::InternalError("channel missing flow state");
  call.mtcp = task.channel->mtcp_transport();
  if (call.mtcp == nullptr) return absl::InternalError("missing MTCP transport");
  call.stager = task.stager ? task.stager : stager_for_(*task.tensor);
  if (call.stager == nullptr) {
    return absl::FailedPreconditionError("no staging backend available for MTCP tensor");
  }
  call.segment = task.segment_bytes;
  if (call.segment == 0) call.segment = call.stager->staging_unit_bytes();
  if (call.segment == 0) call.segment = task.length;
  return absl::OkStatus();
}

void Communicator::release_sent_mtcp_segment_(StageLeaseRegistry& registry, const StageLease& lease,
                                              const StageLeaseKey& lease_key,
                                              MtcpTransferCompletionTracker& tracker,
                                              const std::string& transfer_key, uint32_t length,
                                              int32_t status) {
  absl::StatusOr<StageLease> registered = registry.take(lease_key);
  if (registered.ok()) {
    registered->release();
  } else {
    VLOG(1) << "[MTCP] StageLease missing during release: key=" << key_for_log(lease_key.key)
            << " window=" << lease_key.window_seq << " segment=" << lease_key.segment_index;
  }
  lease.release();
  {
    absl::MutexLock lock(&credit_mu_);
    ++credit_epoch_;
  }
  credit_returned_.SignalAll();
  if (status != 0) {
    LOG(WARNING) << "[MTCP] StageLease send failure request=" << key_for_log(lease_key.key)
                 << " window=" << lease_key.window_seq << " segment=" << lease_key.segment_index
                 << " status=" << status;
  } else if (std::shared_ptr<TransferProgressState> progress = find_source_transfer(transfer_key)) {
    advance_transfer_progress(progress, length);
  }
  if (status == transport::kMtcpTimedOut) {
    tracker.segment_done(false, absl::StrCat("a lane's peer took too few bytes within the lane "
                                             "send bound of ",
                                             absl::FormatDuration(lane_bounds_.send)));
  } else {
    tracker.segment_done(status == 0);
  }
}

void Communicator::send_mtcp_window_(const MtcpStagingCall& call, StagedWindow& staged) {
  const std::string& request_text = call.request_text;
  const std::shared_ptr<Channel::FlowState>& flow = call.flow;
  const std::shared_ptr<MtcpTransferCompletionTracker>& tracker = call.tracker;
  transport::MTcpTransport::StageSendWindow send;
  send.request_id = request_text;
  send.window_index = static_cast<uint32_t>(staged.window_seq);
  send.last = staged.more ? 0 : 1;
  send.total_bytes = call.task.length;
  send.stage_unit = call.segment;
  send.segments.reserve(staged.segments.size());
  tracker->add_pending(static_cast<int32_t>(staged.segments.size()));
  VLOG(1) << "[staging_credit] request=" << key_for_log(request_text)
          << " transport=mtcp window=" << staged.window_seq << " granted=" << staged.segments.size()
          << " more=" << (staged.more ? "yes" : "no")
          << " outstanding=" << call.ledger->outstanding();
  for (StagedSegment& seg : staged.segments) {
    StageLeaseInfo info = seg.lease.info();
    info.window_seq = staged.window_seq;
    info.segment_index = static_cast<int32_t>(seg.segment_index);
    info.offset = seg.offset;
    info.length = seg.length;
    seg.lease.set_info(info);
    const StageLeaseKey lease_key{request_text, staged.window_seq,
                                  static_cast<int32_t>(seg.segment_index)};
    flow->stage_leases.put(lease_key, seg.lease, absl::Now());
    transport::MTcpTransport::StageSendSegment out;
    out.data = seg.lease.exposed_ptr();
    out.bytes = seg.length;
    out.window_index = static_cast<uint32_t>(staged.window_seq);
    out.segment_index = seg.segment_index;
    out.offset = seg.offset;
    out.credit_bytes = seg.length;
    // A host tensor mapped from a file (a memfd) is sent as the file's pages: sent by copy from
    // the mapping, each byte was copied into socket pages the kernel allocates and zeroes for the
    // copy. With few lanes that copy, not the loopback, bounded each lane; the lane hands the
    // file's pages to the socket (through the tensor's own mapping when it is the file's, else
    // from the file). The bytes, lanes and order are the same. The pages stay right while a
    // socket holds them: a replica's bytes are never rewritten in place, and a released range
    // leaves its file (punched out, or the file closed), which leaves such pages as they were.
    std::shared_ptr<transport::PartitionTensor> file_tensor;
    if (call.in_place && call.task.tensor->file_fd() >= 0) {
      file_tensor = call.task.tensor;  // keeps the descriptor open until the lane is done
      out.file_fd = file_tensor->file_fd();
      out.file_offset = file_tensor->file_offset() + seg.offset;  // the stage checked the range
      out.file_mapped = file_tensor->mapped_from_file();
    }
    out.on_done = [this, flow, lease = seg.lease, lease_key, tracker,
                   transfer_key = call.transfer_key, length = seg.length,
                   file_tensor = std::move(file_tensor)](int32_t status) {
      release_sent_mtcp_segment_(flow->stage_leases, lease, lease_key, *tracker, transfer_key,
                                 length, status);
    };
    send.segments.push_back(std::move(out));
  }
  call.mtcp->enqueue_stage_window(std::move(send));
}

void Communicator::wait_for_staging_credit_(uint64_t epoch, absl::Duration backoff) {
  // Sleeps the backoff, or less when a sent segment gives credit back meanwhile.
  absl::MutexLock lock(&credit_mu_);
  if (credit_epoch_ == epoch) credit_returned_.WaitWithTimeout(&credit_mu_, backoff);
}

void Communicator::send_mtcp_windows_(const MtcpStagingCall& call, StagingWindow& window) {
  const FlowCreditLedger& ledger = *call.ledger;
  // The credit deadline runs from the last granted window: a long transfer that keeps moving
  // never times out, one whose reader stopped taking bytes does. One deadline for the whole task
  // would fail every healthy transfer that lasts longer than the staging wait (30 s by default,
  // less than one large tensor takes), reporting a good read as failed.
  // A stopping communicator lets a waiting task wait out its deadline: only tasks still queued
  // are cancelled.
  absl::Time deadline = absl::Now() + settings_.staging_wait_timeout;
  absl::Duration backoff = absl::Milliseconds(1);
  absl::Time last_wait_line = absl::InfinitePast();
  bool sealed = false;
  while (true) {
    if (call.mtcp->closed()) {
      // Its lanes are gone (a lane whose peer took no bytes, a peer that reset one): what is
      // left of the read can never be sent, and waiting out the credit of windows already ended
      // would hold this worker, and every read queued behind it, for nothing.
      const std::string why = call.mtcp->failure_reason();
      fail_mtcp_staging_(
          call, absl::UnavailableError(absl::StrCat("MTCP transport of the channel has failed",
                                                    why.empty() ? "" : ": ", why)));
      return;
    }
    uint64_t epoch = 0;
    {
      absl::MutexLock lock(&credit_mu_);
      epoch = credit_epoch_;
    }
    absl::StatusOr<StagedWindow> next = window.next_window();
    if (!next.ok()) {
      const absl::StatusCode code = next.status().code();
      if (code == absl::StatusCode::kOutOfRange) {
        if (!sealed) call.tracker->seal();
        return;
      }
      if (code == absl::StatusCode::kResourceExhausted || code == absl::StatusCode::kUnavailable) {
        const absl::Time now = absl::Now();
        if (now - last_wait_line >= absl::Seconds(1)) {
          last_wait_line = now;
          LOG(WARNING) << "[staging_credit] request=" << key_for_log(call.request_text)
                       << " transport=mtcp waiting for staging credit outstanding="
                       << ledger.outstanding() << "/" << ledger.capacity();
        }
        if (now >= deadline) break;
        wait_for_staging_credit_(epoch, backoff);
        backoff = std::min(backoff * 2, absl::Milliseconds(50));
        continue;
      }
      LOG(ERROR) << "Failed to stage MTCP window: " << next.status();
      fail_mtcp_staging_(call, next.status());
      return;
    }
    send_mtcp_window_(call, *next);
    if (!next->more) {
      call.tracker->seal();
      sealed = true;
    }
    deadline = absl::Now() + settings_.staging_wait_timeout;
    backoff = absl::Milliseconds(1);
  }
  LOG(ERROR) << "MTCP staging credit wait exceeded deadline for request="
             << key_for_log(call.request_text);
  fail_mtcp_staging_(call, absl::ResourceExhaustedError("MTCP staging credit wait timed out"));
}

void Communicator::process_mtcp_read_task_(MtcpReadTask task) {
  const std::string request_text = task.request_text();
  const std::string peer = task.control != nullptr ? task.control->peer_endpoint() : std::string();
  const std::string transfer_key = make_transfer_key(request_text, peer);
  if (task.channel == nullptr || task.tensor == nullptr) {
    const absl::Status status = absl::FailedPreconditionError("invalid MTCP staging task");
    end_source_transfer(transfer_key, status);
    if (task.channel != nullptr) task.channel->mtcp_request_finished();
    fail_mtcp_read_task_(task, status);
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Channel> channel = task.channel;
  MtcpStagingCall call{task, request_text, transfer_key,
                       std::make_shared<MtcpTransferCompletionTracker>(
                           [this, done, channel, transfer_key](absl::Status status) {
                             if (!done->exchange(true)) channel->mtcp_request_finished();
                             end_source_transfer(transfer_key, status);
                           })};
  if (absl::Status status = bind_mtcp_staging_(call); !status.ok()) {
    fail_mtcp_staging_(call, status);
    return;
  }
  // A read sent from memory takes no staging unit: its credit only keeps every lane a few
  // segments ahead, so it has a ledger of its own sized to its lanes (the flow's, sized to the
  // staging units, would leave lanes idle). Every lease holds the ledger and the read's hold on
  // the tensor until its lane is done with it.
  std::shared_ptr<FlowCreditLedger> own_ledger;
  std::shared_ptr<const void> held;
  call.ledger = &call.flow->ledger;
  const bool in_place = sent_from_memory(*task.tensor, stage_host_mtcp_sends_.load());
  call.in_place = in_place;
  if (in_place) {
    const uint32_t lanes = transport::MTcpTransport::lanes_to_use(
        task.length, std::max<uint64_t>(call.segment, 1), call.mtcp->conn_count(),
        settings_.buffers_per_flow);
    own_ledger = std::make_shared<FlowCreditLedger>(
        static_cast<int32_t>(std::max<uint32_t>(lanes, 1) * kMemorySegmentsPerLane));
    call.ledger = own_ledger.get();
    held = std::make_shared<std::pair<std::shared_ptr<FlowCreditLedger>,
                                      std::shared_ptr<TensorReadLease>>>(own_ledger,
                                                                         task.read_lease);
  }
  FlowCreditLedger* ledger = call.ledger;
  StagingWindow window(ledger,
                       mtcp_stage_function(call.stager, task.tensor, ledger, request_text,
                                           std::move(held), in_place),
                       task.length, std::max<uint64_t>(call.segment, 1), task.offset,
                       call.flow->window_segments);
  send_mtcp_windows_(call, window);
}

}  // namespace marrowgate::communicator::engine
