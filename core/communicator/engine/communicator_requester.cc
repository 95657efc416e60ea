// The requester side: read_tensor, the request send loop and the response dispatcher of opened
// connections.
//
// No read is left hanging: every request the engine takes is completed, on every failure path
// (a channel that cannot be opened, a send that fails, an answer that cannot be served, lanes
// that never connect, shutdown). Lane counts and addresses from the peer are checked: the lanes
// connect to the control connection's peer address, with a lane count the transport bounds.

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/host_pinned_gpu_stager.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/read_plan.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
// Turns each tensor read into a ReadRequest with a future and queues it; a loop takes requests off
// the queue, finds or opens the channel named "host:port", and sends them. A request is entered in
// pending_ just before its message leaves, and answers find it again by a key rebuilt from their
// own fields. Single reads are then handed to MTCP lanes or RDMA windows. live_reads_ is a second
// table, by request pointer, through which a cancel finds reads by the memory they write into.
// Completion callbacks take a finished read out of both tables.
std::future<transport::ReadResult> Communicator::read_tensor(const std::string& key,
                                                             uint64_t address, uint64_t bytes,
                                                             int mem_type, int dev_id,
                                                             const std::string& host, uint16_t port,
                                                             uint64_t offset) {
  // A refusal is also delivered through the future, so the caller has one place to look for
  // errors.
  if (!initialized_.load()) {
    LOG(ERROR) << "failed to read a tensor with a un-inited engine";
    return transport::failed_read_future("failed to read tensor through un-initiated engine");
  }
  std::shared_ptr<transport::NetDev> dev;
  if (settings_.enable_rdma) {
    dev = select_rdma_device(mem_type, dev_id, key, -1);
    if (dev == nullptr) {
      return transport::failed_read_future("failed to get net dev for the rdma connection");
    }
  } else if (mem_type == kGpuMemory && gpu_stager_ == nullptr) {
    // No read gets here: the constructor always makes the GPU stager, and nothing clears it.
    return transport::failed_read_future(
        "failed to read GPU tensor with tcp: GPU stager not initialized");
  }
  LOG(INFO) << "read tensor:"
            << " dst=" << host << ":" << port << ", key=" << key_for_log(key)
            << " ,offset=" << offset << ", net_dev=" << (dev ? dev->name() : std::string("none"));
  auto local = std::make_shared<transport::PartitionTensor>(
      key, reinterpret_cast<void*>(address), bytes, mem_type == kGpuMemory ? kGpuMemory : 0, dev);
  // The flag is down while device_id is filled in and the registration is handed to the device,
  // and goes up after both, so whoever goes by it does not see a half-prepared tensor.
  local->clear_ready();
  if (mem_type == kGpuMemory) local->device_id = dev_id;
  // Without RDMA there is no device and nothing to register; memory already registered with this
  // device is not queued again.
  if (dev != nullptr && !local->is_mr_done(*dev)) dev->enqueue_registration(local);
  local->set_ready();

  // The atomic counter gives each read its own id, so two reads of the same key and offset still
  // get different pending keys. Key "held" at offset 0 with id 5 becomes "held:0#5".
  const uint64_t id = next_request_id_.fetch_add(1);
  // 0xFFFF marks a read without a device. Where the rail is cast to int16_t, for the log and for
  // the wire, it becomes -1.
  const uint16_t rail = dev != nullptr ? dev->rail_id() : static_cast<uint16_t>(0xFFFF);
  auto request = std::make_shared<transport::ReadRequest>(key, host, port, local, offset, id, rail);
  const std::string peer = absl::StrCat(host, ":", port);
  const std::string pending = pending_key(key, offset, id);
  std::shared_ptr<TransferProgressState> progress =
      start_transfer_progress(make_transfer_key(pending, peer), pending, peer, "target",
                              settings_.enable_rdma ? "rdma" : "mtcp", bytes);
  // Tracking must come before the push: once queued, the request may be completed by another
  // thread at once, and its callbacks have to be in place by then.
  track_live_read_(request, pending, std::move(progress));
  LOG(INFO) << "[read_tensor] Creating request: key=" << key_for_log(key) << " dst=" << host << ":"
            << port << " req_key=" << key_for_log(pending)
            << " req_rail=" << static_cast<int16_t>(rail);
  std::future<transport::ReadResult> future = request->get_future();
  // A request that was not queued will never reach the loop, so it is completed here. The future
  // returned is valid on both paths.
  if (read_requests_.push(request, true, 1000000) != 0) {
    request->complete(absl::CancelledError("communicator shutting down"));
    return future;
  }
  read_requests_.notify_all();
  LOG(INFO) << "[read_tensor] Request pushed to queue successfully for key=" << key_for_log(key);
  return future;
}

// Installs the callbacks that clean up after a read, then lists it for cancel_reads_into. With or
// without progress reporting, completion removes the read from pending_ and live_reads_. The
// callbacks capture a raw pointer that serves only as a map key; capturing the shared_ptr would
// make the request own itself through its own callback and never be freed.
void Communicator::track_live_read_(const std::shared_ptr<transport::ReadRequest>& request,
                                    const std::string& pending,
                                    std::shared_ptr<TransferProgressState> progress) {
  if (progress != nullptr) {
    auto reported = std::make_shared<std::atomic<uint64_t>>(0);
    request->set_callbacks(
        [progress, reported](uint64_t done, uint64_t) {
          // The callback gets a running total, while the progress state is advanced by increments.
          // Totals of 100 and then 250 advance it by 100 and then 150; a total that is not above
          // the previous one advances nothing.
          const uint64_t before = reported->exchange(done);
          if (done > before) advance_transfer_progress(progress, done - before);
        },
        [this, pending, progress, raw = request.get()](const absl::Status& status) {
          pending_.erase_if_present(pending);
          forget_live_read_(raw);
          finish_transfer_progress(progress, status);
        });
  } else {
    request->set_callbacks(nullptr, [this, pending, raw = request.get()](const absl::Status&) {
      pending_.erase_if_present(pending);
      forget_live_read_(raw);
    });
  }
  // The read is listed after its callbacks are set, so a cancel that finds it here can complete it
  // and have it removed again.
  absl::MutexLock lock(&live_mu_);
  live_reads_[request.get()] = request;
}

// The pointer is not dereferenced, and forgetting a read that is not listed does nothing. This
// runs from completion callbacks and takes live_mu_, which is not reentrant, so no tracked request
// may be completed by a thread holding live_mu_.
void Communicator::forget_live_read_(const transport::ReadRequest* request) {
  absl::MutexLock lock(&live_mu_);
  live_reads_.erase(request);
}

// Cancels the reads that write into the range and waits until their receives have ended. OK means
// that none of them writes there any more, or that no read overlapped the range. DeadlineExceeded
// means that a receive outlasted the timeout, although the futures of the matched reads have
// already ended Cancelled.
absl::Status Communicator::cancel_reads_into(uint64_t address, uint64_t bytes,
                                             absl::Duration timeout) {
  // The end saturates instead of wrapping. With address UINT64_MAX - 10 and 20 bytes, only 10
  // bytes are left, so the end is UINT64_MAX; the plain sum would wrap to 9 and the range would
  // match the wrong reads.
  const uint64_t end = bytes > UINT64_MAX - address ? UINT64_MAX : address + bytes;
  auto overlaps = [&](const transport::ReadRequest& request) {
    return request.writes_into(address, end);
  };
  std::vector<std::shared_ptr<transport::ReadRequest>> matched;
  // Reads an earlier cancel gave up waiting for: their receives may still be running.
  std::vector<std::shared_ptr<transport::ReadRequest>> still_running;
  {
    absl::MutexLock lock(&live_mu_);
    for (const auto& [raw, weak] : live_reads_) {
      // The table holds weak references, so an entry whose request is already gone is skipped. The
      // shared_ptr kept in matched holds the request alive after the lock is released.
      std::shared_ptr<transport::ReadRequest> request = weak.lock();
      if (request != nullptr && overlaps(*request)) matched.push_back(std::move(request));
    }
    // A zero wait makes close_writes a poll. Reads whose receives have ended since leave the list
    // whatever their range, so every cancel also trims it; those still running stay and are waited
    // for below if they overlap.
    std::erase_if(undrained_reads_, [&](const std::shared_ptr<transport::ReadRequest>& request) {
      if (request->close_writes(absl::ZeroDuration())) return true;
      if (overlaps(*request)) still_running.push_back(request);
      return false;
    });
  }
  if (matched.empty() && still_running.empty()) return absl::OkStatus();
  // First no new receive may start into the memory, then the lanes of every channel such a read
  // may be on are stopped, so that a receive already running ends soon, then the receives still
  // running are waited for.
  // The futures end Cancelled at once; the memory is the caller's again only when this returns.
  for (const auto& request : matched) {
    // Every matched read is closed to new receives before any wait begins, so one slow read does
    // not leave the others open in the meantime.
    request->close_writes(absl::ZeroDuration());
    request->complete(absl::CancelledError("read cancelled"));
  }
  // Several reads to one host and port share a channel, so each channel is stopped once: three
  // reads to two peers stop two channels. Stopping affects the whole channel, including reads on
  // it outside the range.
  std::vector<std::string> peers;
  for (const auto& request : matched) {
    const std::string peer = absl::StrCat(request->host, ":", request->port);
    if (std::find(peers.begin(), peers.end(), peer) != peers.end()) continue;
    peers.push_back(peer);
    if (std::shared_ptr<Channel> channel = find_channel_(peer)) {
      if (auto mtcp = channel->mtcp_transport()) mtcp->fail("a read on the channel was cancelled");
      drop_channel_(peer, channel, "a read on it was cancelled");
    }
  }
  // One deadline covers all the reads together, not each in turn.
  const absl::Time deadline = absl::Now() + timeout;
  std::vector<std::shared_ptr<transport::ReadRequest>> undrained;
  for (auto* reads : {&matched, &still_running}) {
    for (const auto& request : *reads) {
      // Once the deadline has passed the remainder is negative and is clamped to zero, so each
      // later read is still polled once. If the first read uses up the whole timeout, a second one
      // whose receive has already ended still counts as drained.
      if (!request->close_writes(std::max(deadline - absl::Now(), absl::ZeroDuration()))) {
        undrained.push_back(request);
      }
    }
  }
  const bool drained = undrained.empty();
  if (!drained) {
    // Kept, so that a later cancel of the range waits for them too instead of finding nothing.
    absl::MutexLock lock(&live_mu_);
    // Reads that came from still_running are in undrained_reads_ already; the search keeps them
    // from being listed twice.
    for (auto& request : undrained) {
      if (std::find(undrained_reads_.begin(), undrained_reads_.end(), request) ==
          undrained_reads_.end()) {
        undrained_reads_.push_back(std::move(request));
      }
    }
  }
  if (!drained) {
    return absl::DeadlineExceededError("a receive into the cancelled range was still running");
  }
  return absl::OkStatus();
}

// Ends every pending read of one peer with the same status. It walks a snapshot, because
// completing a read erases from pending_. All the reads share one deadline, so ten slow ones
// together wait at most about kLaneWritesBound, not ten times that.
void Communicator::fail_pending_for_peer_(const std::string& peer, const absl::Status& status) {
  const absl::Time deadline = absl::Now() + kLaneWritesBound;
  for (auto& [key, request] : pending_.snapshot()) {
    if (request->peer_address() != peer) continue;
    // The entry goes only if the key still leads to this request; a newer read that took the key
    // since the snapshot stays.
    pending_.erase_if_value(key, request.get());
    complete_after_lane_writes_(*request, status, deadline);
  }
}

void Communicator::complete_after_lane_writes_(transport::ReadRequest& request,
                                               const absl::Status& status, absl::Time deadline) {
  // The channel's lanes were failed: a receive still running ends soon. The caller gets its
  // memory back only once none does.
  if (!request.close_writes(std::max(deadline - absl::Now(), absl::ZeroDuration()))) {
    LOG(ERROR) << "[Communicator] a receive of " << request.request_name()
               << " was still running when its read was failed: " << status;
  }
  request.complete(status);
}

// Ends the reads that were handed to a channel's MTCP transport before its lanes connected. These
// have left pending_, so this list is how a refusal of the lanes reaches them. The list is moved
// out under the lock and completed without it, since completion runs callbacks. The channel
// pointer is used only as a key.
void Communicator::fail_awaiting_lanes_(const Channel* channel, const absl::Status& status) {
  std::vector<std::weak_ptr<transport::ReadRequest>> waiting;
  {
    absl::MutexLock lock(&awaiting_mu_);
    auto it = awaiting_lanes_.find(channel);
    if (it == awaiting_lanes_.end()) return;
    waiting = std::move(it->second);
    awaiting_lanes_.erase(it);
  }
  for (auto& weak : waiting) {
    if (std::shared_ptr<transport::ReadRequest> request = weak.lock()) request->complete(status);
  }
}

void Communicator::do_read_request_loop_() {
  while (!stopping_.load()) {
    std::optional<std::shared_ptr<transport::ReadRequest>> taken =
        read_requests_.pop(true, 1000000000);
    read_requests_.notify_all();
    // The stop may have come during the wait in pop. A request taken at that moment is no longer
    // in the queue for anyone else to finish, so it is cancelled here.
    if (stopping_.load()) {
      if (taken.has_value()) (*taken)->complete(absl::CancelledError("communicator shutting down"));
      break;
    }
    if (!taken.has_value() || (*taken)->is_completed()) continue;  // cancelled while queued
    std::shared_ptr<transport::ReadRequest> request = std::move(*taken);
    // The same "host:port" form names the peer in the channel table, in connecting_ and in
    // cancel_reads_into; they must stay alike for lookups to match.
    const std::string key = absl::StrCat(request->host, ":", request->port);

    std::shared_ptr<Channel> channel = find_channel_(key);
    if (channel != nullptr) {
      std::shared_ptr<transport::MTcpTransport> mtcp = channel->mtcp_transport();
      // A missing MTCP transport is no failure: it is made when the first MTCP answer arrives, so
      // early reads on a healthy channel see none. A missing control connection is one, as nothing
      // can be sent without it.
      if ((mtcp != nullptr && mtcp->closed()) || channel->tcp_transport() == nullptr) {
        // Its lanes are out of step (or its connection went): start over with a new channel.
        drop_channel_(key, channel, "channel failed");
        fail_awaiting_lanes_(channel.get(), absl::UnavailableError("MTCP transport failed"));
        channel = nullptr;
      } else {
        VLOG(1) << "[do_read_request_loop] Using existing channel for " << key;
      }
    }
    if (channel == nullptr) {
      VLOG(1) << "[do_read_request_loop] No existing channel for " << key
              << ", creating new channel";
      connect_then_send_(std::move(request), key);
      continue;
    }
    send_read_request_(request, channel, key);
  }
}

// Queues the read behind a connect to its peer, starting one if none is running. A key stays in
// connecting_ from the first such read until run_connect_ takes the list. Reads A, B and C that
// arrive during one connect share one thread and are sent in that order.
void Communicator::connect_then_send_(std::shared_ptr<transport::ReadRequest> request,
                                      const std::string& key) {
  // The connect runs on a thread of its own for the peer, never on this loop: a peer that does
  // not answer its connect (up to the connect timeout) would otherwise stall every read to every
  // other peer. Reads for a peer whose connect is running wait for it in arrival order.
  std::vector<std::thread> finished;
  {
    absl::MutexLock lock(&connect_mu_);
    if (auto it = connecting_.find(key); it != connecting_.end()) {
      it->second.push_back(std::move(request));
      return;
    }
    // Host and port are copied first, because the move into the list leaves request empty.
    const std::string host = request->host;
    const uint16_t port = request->port;
    connecting_[key].push_back(std::move(request));
    // Threads that have finished are collected here so the list does not grow with each reconnect.
    // They must be joined rather than just erased, since destroying a joinable std::thread ends
    // the process; the joins happen after the lock is released.
    for (auto it = connectors_.begin(); it != connectors_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = connectors_.erase(it);
      } else {
        ++it;
      }
    }
    // The flag is shared by the thread and its list entry, so it outlives whichever goes first. It
    // is set as the thread's last step, so joining a thread marked done hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connectors_.push_back({std::thread([this, host, port, key, done] {
                             run_connect_(host, port, key);
                             done->store(true);
                           }),
                           done});
  }
  for (std::thread& t : finished) t.join();
}

// Body of a connector thread: opens the channel without holding connect_mu_, so other peers' reads
// can queue meanwhile, then sends or fails every read that waited for it.
void Communicator::run_connect_(const std::string& host, uint16_t port, const std::string& key) {
  absl::StatusOr<std::shared_ptr<Channel>> created = do_create_channel_(host, port);
  std::vector<std::shared_ptr<transport::ReadRequest>> waiting;
  {
    // The list and its entry are taken in one locked step. A read arriving later finds no entry
    // and starts over, so none can be added to a list that nobody will go through.
    absl::MutexLock lock(&connect_mu_);
    auto it = connecting_.find(key);
    if (it != connecting_.end()) {
      waiting = std::move(it->second);
      connecting_.erase(it);
    }
  }
  for (std::shared_ptr<transport::ReadRequest>& request : waiting) {
    // The stop flag is read for each request, so a shutdown halfway through the list cancels the
    // rest instead of sending them.
    if (stopping_.load()) {
      request->complete(absl::CancelledError("communicator shutting down"));
    } else if (!created.ok()) {
      LOG(WARNING) << "failed to create channel " << host << ":" << port;
      // The connect's message is kept, but its code is replaced: waiting reads end with Internal
      // whatever the connect failed with.
      request->complete(absl::InternalError(created.status().message()));
    } else {
      send_read_request_(request, *created, key);
    }
  }
}

// Waits for all connector threads. They are moved out first and joined without connect_mu_,
// because run_connect_ needs that lock to finish and would deadlock with a join under it. A
// connector started after the move is not joined here, so the request loop must be over before
// this is called.
void Communicator::join_connectors_() {
  std::vector<Connector> connectors;
  {
    absl::MutexLock lock(&connect_mu_);
    connectors = std::move(connectors_);
    connectors_.clear();
  }
  for (Connector& c : connectors) c.thread.join();
}

// Builds the message for a single read or a plan, enters the request in pending_, then sends it.
// It runs on the request loop and on connector threads. Each early return completes the request
// first, so its future does not stay open.
void Communicator::send_read_request_(const std::shared_ptr<transport::ReadRequest>& request,
                                      const std::shared_ptr<Channel>& channel,
                                      const std::string& key) {
  std::shared_ptr<transport::TcpTransport> control = channel->tcp_transport();
  if (control == nullptr) {
    request->complete(absl::InternalError("failed to get transport control"));
    LOG(WARNING) << "failed to get control transport " << key;
    return;
  }
  std::shared_ptr<EngineMessage> message;
  std::string pending;
  if (request->kind == transport::ReadRequest::kPlanRead) {
    std::shared_ptr<transport::PreparedReadPlan> plan = request->plan();
    if (plan == nullptr) {
      request->complete(absl::InternalError("read_plan request missing prepared plan"));
      return;
    }
    const std::vector<routing::ReadPlan::SourceSlice>& sources = plan->plan.source_slices;
    const uint64_t n = sources.size();
    // A source refuses a plan of more slices than it bounds by closing the control connection
    // (the payload would size its allocation): sent, such a plan would fail every other read on
    // the channel with it, so it fails here, alone.
    if (n > kMaxPlanSlices) {
      request->complete(absl::InvalidArgumentError(
          absl::StrCat("read_plan source slice count exceeds wire limit: ", n, " slices, at most ",
                       kMaxPlanSlices)));
      return;
    }
    // The bound above also keeps the casts to uint32_t exact: 16384 slices go out, 16385 are
    // refused. A plan of no slices is allowed and is sent as the bare head.
    message = std::make_shared<EngineMessage>(READ_PLAN_REQUEST,
                                              static_cast<uint32_t>(read_plan_request_size(n)));
    auto* head = message->get_payload<ReadPlanRequestHead>();
    // This is the value a single read sends for RDMA; plans do not follow enable_rdma and never
    // ask for MTCP.
    head->transport = 1;
    head->req_rail = static_cast<int16_t>(request->rail);
    head->request_id = request->seq;
    head->slice_count = static_cast<uint32_t>(n);
    auto* entries = message->records<ReadPlanRequestHead, PlanSliceEntry>();
    for (uint64_t i = 0; i < n; ++i) {
      write_key(entries[i].key, sources[i].tensor_key);
      entries[i].slice_index = static_cast<uint32_t>(i);
      entries[i].offset = sources[i].remote_offset;
      entries[i].bytes = sources[i].bytes;
    }
    // A plan is filed under its request id alone, since the plan failure message is looked up by
    // nothing else.
    pending = plan_pending_key(request->seq);
    VLOG(1) << "[do_read_request_loop] Sending READ_PLAN_REQUEST: key=" << pending << " to " << key
            << " source_slices=" << n;
  } else {
    message = make_message<ReadRequestPayload>(READ_REQUEST);
    auto* p = message->get_payload<ReadRequestPayload>();
    write_key(p->key, request->key);
    p->transport = settings_.enable_rdma ? 1 : 0;
    p->req_rail = static_cast<int16_t>(request->rail);
    // Offset and request id must come back unchanged in the answer: together with the key they
    // rebuild the pending key there.
    p->offset = request->request_base_offset;
    p->size = request->local_tensor()->bytes();
    p->request_id = request->seq;
    VLOG(1) << "[do_read_request_loop] Sending READ_REQUEST: key=" << key_for_log(request->key)
            << " to " << key << " transport_type=" << (settings_.enable_rdma ? "RDMA" : "MTCP");
    // This must be the same string that read_tensor built, because the callbacks set there erase
    // by it.
    pending = pending_key(request->key, request->request_base_offset, request->seq);
  }
  // An unfinished read keeps its key and the newcomer is refused, as one answer could not be told
  // apart for two reads. A completed read that still holds the key only left its entry behind and
  // is replaced.
  if (std::shared_ptr<transport::ReadRequest> held = pending_.find(pending)) {
    if (!held->is_completed()) {
      LOG(ERROR) << "[do_read_request_loop] duplicate in-flight READ_REQUEST key="
                 << key_for_log(pending);
      request->complete(absl::AlreadyExistsError("duplicate in-flight read request key"));
      return;
    }
    LOG(WARNING) << "[do_read_request_loop] replacing stale completed pending request key="
                 << key_for_log(pending);
    pending_.erase_if_value(pending, held.get());
  }
  // The callback holds a weak reference, since a strong one stored in the request would keep it
  // alive forever. Erasing by value means an old read that ends late cannot remove a newer one
  // under the same key.
  std::weak_ptr<transport::ReadRequest> weak = request;
  request->set_on_done([this, weak, pending] {
    if (std::shared_ptr<transport::ReadRequest> r = weak.lock()) {
      pending_.erase_if_value(pending, r.get());
    }
  });
  // The entry must exist before the message leaves: the answer may be handled on another thread
  // before send_message returns, and would otherwise find no request.
  pending_.insert(pending, request);
  if (control->send_message(message) != 0) {
    pending_.erase_if_value(pending, request.get());
    LOG(ERROR) << "[do_read_request_loop] Failed to send READ_REQUEST for key="
               << key_for_log(request->key) << " to " << key;
    request->complete(absl::InternalError("failed to send request"));
    return;
  }
  LOG(INFO) << "[do_read_request_loop] READ_REQUEST sent successfully, pending: "
            << key_for_log(pending);
  // Sending counts as use and moves the channel's expiry on. With a time to live of 0 channels do
  // not expire, so there is nothing to move.
  if (channel_ttl_seconds_ != 0) channel->touch(static_cast<int64_t>(channel_ttl_seconds_));
}

// ---- responses ----

int Communicator::on_receive_response_(const std::shared_ptr<Channel>& channel,
                                       const std::shared_ptr<transport::TcpTransport>& transport,
                                       const std::shared_ptr<EngineMessage>& message) {
  LOG(INFO) << "[on_receive_response] Received response op=" << message->type() << " from "
            << transport->peer_endpoint();
  // The check comes before any handler, because the handlers cast the payload and use its counts
  // directly. A verdict to close shuts the connection and returns -2; other rejected messages are
  // dropped with 0 and the connection goes on.
  const PayloadCheck check = check_payload(*message);
  if (check.verdict == PayloadVerdict::kCloseConnection) {
    LOG(WARNING) << check.reason << " from " << transport->peer_endpoint();
    transport->shutdown();
    return -2;
  }
  // kConnectFailed passes too: an RDMA_CONNECT_RESPONSE can itself carry a failure, which the
  // switch routes to the failure handler.
  if (check.verdict != PayloadVerdict::kAccept && check.verdict != PayloadVerdict::kConnectFailed) {
    LOG(WARNING) << check.reason;
    return 0;
  }
  switch (message->type()) {
    case READ_RESPONSE_EX:
      return on_read_response_(channel, transport, message);
    case READ_FAILED:
      return on_read_failed_(message);
    case READ_PLAN_FAILED:
      return on_read_plan_failed_(message);
    case MTCP_CONNECT_RESPONSE:
      return on_mtcp_connect_response_(channel, transport, message);
    case MTCP_CONNECT_FAILED:
      // The source will not open lanes: reads waiting for them end now. Left alone, the channel
      // would keep a transport whose lanes never connect, and every MTCP read on it would wait
      // out its caller's time limit, for as long as reads keep the channel from going idle.
      LOG(WARNING) << "[on_receive_response] MTCP_CONNECT_FAILED from "
                   << transport->peer_endpoint();
      if (channel != nullptr) {
        if (auto mtcp = channel->mtcp_transport()) mtcp->fail("peer refused MTCP lanes");
        fail_awaiting_lanes_(channel.get(), absl::UnavailableError("peer refused MTCP lanes"));
        drop_channel_(absl::StrCat(transport->peer_endpoint()), channel, "MTCP lanes refused");
      }
      return 0;
    case RDMA_CONNECT_RESPONSE:
      // Both ways a peer reports a failed RDMA connect share one handler; the last argument tells
      // it which of the two messages it was given.
      if (check.verdict == PayloadVerdict::kConnectFailed) {
        return on_rdma_connect_failed_(channel, transport, message, true);
      }
      return on_rdma_connect_response_(channel, transport, message);
    case RDMA_CONNECT_FAILED:
      return on_rdma_connect_failed_(channel, transport, message, false);
    case READ_PLAN_RESPONSE_EX:
      return on_read_plan_response_(channel, transport, message);
    default:
      LOG(WARNING) << "failed to process response: " << message->type();
      return 0;
  }
}

// Matches a source's answer to its pending read and starts the transfer. Form 1 with RDMA on goes
// to the window handler, form 0 to the MTCP lanes, and anything else fails the read. The first
// MTCP answer on a channel creates the transport and asks for lanes; later answers use the same
// transport.
int Communicator::on_read_response_(const std::shared_ptr<Channel>& channel,
                                    const std::shared_ptr<transport::TcpTransport>& transport,
                                    const std::shared_ptr<EngineMessage>& message) {
  const auto* head = message->get_payload<ReadResponseExHead>();
  const WindowSegment* segments = message->records<ReadResponseExHead, WindowSegment>();
  const std::string key = read_key(head->key);
  LOG(INFO) << "[on_receive_response] READ_RESPONSE_EX: key=" << key_for_log(key)
            << " segs=" << head->segment_count
            << " transport=" << (head->transport != 0 ? "RDMA" : "MTCP")
            << " offset=" << (head->segment_count > 0 ? segments[0].offset : 0)
            << " bytes=" << (head->segment_count > 0 ? segments[0].length : 0)
            << " stage_hint=" << head->stage_hint;
  const std::string pending = pending_key(key, head->offset, head->request_id);
  std::shared_ptr<transport::ReadRequest> request = pending_.find(pending);
  // An answer can arrive after its read was cancelled or failed. That is no fault of the
  // connection, so it is logged and ignored.
  if (request == nullptr) {
    LOG(ERROR) << "[on_receive_response] READ_RESPONSE_EX: pending request not found for "
               << key_for_log(pending);
    return 0;
  }
  request->set_response_facts({head->transport == 1, read_nic_name(head->nic_name), head->rail_id,
                               head->ack_required != 0, head->direct != 0});
  request->mark_response();
  // Ends this read only and returns 0, so the control connection keeps serving the others.
  auto fail = [&](absl::Status status) {
    pending_.erase_if_value(pending, request.get());
    request->complete(status);
    return 0;
  };
  if (channel == nullptr)
    return fail(absl::InternalError("answer on a connection without channel"));
  if (head->transport == 1 && rdma_enabled()) {
    return on_rdma_window_(channel, transport, pending, request, message);
  }
  // Two cases end here: form 1 while RDMA is off on this side, and any value other than 0 and 1.
  if (head->transport != 0) {
    LOG(ERROR) << "[on_receive_response] READ_RESPONSE_EX unsupported transport type";
    return fail(absl::InternalError("READ_RESPONSE_EX unsupported transport type"));
  }
  if (channel->type() != base::CHANNEL_MTCP) {
    return fail(absl::InternalError("MTCP answer on an RDMA channel"));
  }

  std::shared_ptr<transport::MTcpTransport> mtcp = channel->mtcp_transport();
  bool awaiting = false;  // the lanes of this channel are not connected yet
  if (mtcp == nullptr) {
    awaiting = true;
    // At least two lanes are asked for: a configured count of 1 becomes 2, while 8 stays 8. The
    // handler of the response applies the same floor.
    const int32_t lanes = std::max(tcp_conn_count_.load(), 2);
    mtcp = std::make_shared<transport::MTcpTransport>(lanes, cpu_stager_, gpu_stager_, gpu_pool_,
                                                      settings_.buffers_per_flow);
    mtcp->set_lane_bounds(lane_bounds_);
    LOG(INFO) << "[on_receive_response] Sending MTCP_CONNECT_REQUEST for " << key_for_log(key);
    auto connect = make_message<MtcpConnectRequestPayload>(MTCP_CONNECT_REQUEST);
    connect->get_payload<MtcpConnectRequestPayload>()->lanes = lanes;
    // The request is sent before the transport is stored on the channel. If the send fails, the
    // channel is left without a transport, so it does not keep one whose lanes nobody was asked
    // for.
    if (const int rc = transport->send_message(connect); rc != 0) {
      LOG(WARNING) << "core/communicator/engine/communicator_requester:" << __LINE__
                   << " res=" << rc;
      fail(absl::UnavailableError("failed to send MTCP_CONNECT_REQUEST"));
      return rc;
    }
    if (absl::Status set = channel->set_mtcp_transport(mtcp); !set.ok()) return fail(set);
  } else if (mtcp->closed()) {
    return fail(absl::UnavailableError("MTCP transport of the channel has failed"));
  }
  mtcp->set_tos(config_.transport().tcp_tos());
  // A hint of 0 means the source gave none, and the value already on the request stays.
  if (head->stage_hint != 0) request->stage_hint.store(head->stage_hint);
  {
    absl::MutexLock lock(&awaiting_mu_);
    // A read is listed if this call made the transport, or if earlier reads still wait for the
    // same lanes. With two answers before the lanes connect, the first creates the entry and the
    // second finds it; a third, after the connect, finds no entry and is not listed.
    if (awaiting || awaiting_lanes_.contains(channel.get())) {
      awaiting_lanes_[channel.get()].push_back(request);
    }
  }
  // The transport takes the read even while its lanes are not connected. The read is listed as
  // waiting before this call, so a refusal of the lanes can already find it.
  if (const int rc = mtcp->recv(request); rc != 0) {
    LOG(WARNING) << "core/communicator/engine/communicator_requester:" << __LINE__ << " res=" << rc
                 << " failed to recv via mtcp";
    return fail(absl::UnavailableError("failed to recv via mtcp"));
  }
  // The transport now has the read, so the source's later messages no longer need to find it here.
  pending_.erase_if_value(pending, request.get());
  return 0;
}

// Ends the read that the source could not serve, with a status made from its reason: not found for
// key "again" gives NotFound "tensor not found: again". A failure for a read no longer pending is
// ignored, and either way the connection stays up.
int Communicator::on_read_failed_(const std::shared_ptr<EngineMessage>& message) {
  const auto* p = message->get_payload<ReadFailedPayload>();
  const std::string key = read_key(p->key);
  LOG(ERROR) << "[on_receive_response] READ_FAILED: key=" << key_for_log(key)
             << " offset=" << p->offset << " reason=" << p->reason;
  const std::string pending = pending_key(key, p->offset, p->request_id);
  std::shared_ptr<transport::ReadRequest> request = pending_.find(pending);
  if (request == nullptr) {
    LOG(WARNING) << "failed to get read response: key=" << key_for_log(key);
    return 0;
  }
  pending_.erase_if_value(pending, request.get());
  // Windows granted before the failure may still have READs in flight: the caller gets its
  // memory back only once none of them can land (and none is posted after).
  request->fail_reads(read_failed_status(p->reason, key, p->offset));
  return 0;
}

// Fails a plan as a whole. The message is matched by request id only, because the plan is one
// request with one future however many slices it has.
int Communicator::on_read_plan_failed_(const std::shared_ptr<EngineMessage>& message) {
  const auto* p = message->get_payload<ReadPlanFailedPayload>();
  const std::string pending = plan_pending_key(p->request_id);
  std::shared_ptr<transport::ReadRequest> request = pending_.find(pending);
  if (request == nullptr) {
    LOG(WARNING) << "failed to get read_plan response for request_id=" << p->request_id;
    return 0;
  }
  pending_.erase_if_value(pending, request.get());
  // Windows of the plan may still have READs in flight: the caller gets its memory back only
  // once none of them can land.
  request->fail_reads(read_plan_failed_status(p->status));
  return 0;
}

// Connects the lanes that on_read_response_ asked for. Reads handed to the transport in the
// meantime are listed in awaiting_lanes_; they are failed if the answer is refused, and merely
// taken off that list once the lanes are up.
int Communicator::on_mtcp_connect_response_(
    const std::shared_ptr<Channel>& channel,
    const std::shared_ptr<transport::TcpTransport>& transport,
    const std::shared_ptr<EngineMessage>& message) {
  const std::string peer = transport->peer_endpoint();
  LOG(INFO) << "get mtcp response from " << peer;
  const auto* p = message->get_payload<MtcpConnectResponsePayload>();
  std::shared_ptr<transport::MTcpTransport> mtcp =
      channel != nullptr ? channel->mtcp_transport() : nullptr;
  // Lanes go to the control connection's peer, never to an address the answer names: a peer
  // could otherwise make this daemon connect out to any host and take that host's bytes into
  // the read's destination. The granted count is bounded by set_conn_count.
  const std::string host = host_of(peer);
  const uint16_t port = p->port;
  LOG(INFO) << "[on_receive_response] MTCP_CONNECT_RESPONSE: connecting to " << host << ":" << port
            << " with conn_count=" << p->lanes;
  // Ends the waiting reads and drops the channel, so the next read to this peer opens a new one.
  // Without a channel there are no waiters to end. It returns 0 because the refusal is dealt with
  // here in full.
  auto refuse = [&](const std::string& why) {
    LOG(WARNING) << "[on_receive_response] refusing MTCP_CONNECT_RESPONSE from " << peer << ": "
                 << why;
    if (channel == nullptr) return 0;
    if (mtcp != nullptr && !mtcp->ready()) mtcp->fail(why);
    fail_awaiting_lanes_(channel.get(), absl::UnavailableError(why));
    drop_channel_(peer, channel, "bad MTCP_CONNECT_RESPONSE");
    return 0;
  };
  if (mtcp == nullptr) return refuse("no MTCP transport is waiting for lanes");
  // The peer may grant another count than the one asked for. Grants below 2, negative ones
  // included, are raised to 2; too large ones are left for set_conn_count to reject.
  const int lanes = std::max(p->lanes, 2);
  if (absl::Status status = mtcp->set_conn_count(lanes); !status.ok()) {
    return refuse(std::string(status.message()));
  }
  if (const int rc = mtcp->connect(host, port, 10); rc != 0) {
    LOG(WARNING) << "core/communicator/engine/communicator_requester:" << __LINE__
                 << " res=" << rc;
    return rc;
  }
  {
    // The listed reads are not completed here, as the transport already has them. With the entry
    // gone, later answers on this channel are no longer listed as waiting.
    absl::MutexLock lock(&awaiting_mu_);
    awaiting_lanes_.erase(channel.get());
  }
  LOG(INFO) << "mtcp connect done " << host << ":" << port << " " << lanes;
  return 0;
}

}  // namespace marrowgate::communicator::engine
