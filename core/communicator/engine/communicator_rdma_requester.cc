// The requester's RDMA side: granted windows turned into READs, the connect handshake of each
// endpoint (a pair of local and peer device names on one channel), its timed retry after a
// failure, and the acknowledgement of staged windows.
//
// A window's segments come from the peer: each must land inside the read's destination (checked
// without wrap-around) before anything is posted, so a peer can never make a READ write outside
// the memory the reader gave. Failures of a read on this path fail it through its READ
// accounting: the caller gets its memory back only once no READ of the read can still land.
//
// Endpoint mutexes are never held across a send, a transport creation, a connect or a post; every
// pass re-reads the state after such an unlocked step. A failed attempt takes out its waiters
// and marks the endpoint failed in one step, before the waiters are failed: a reader that retries
// at once then finds the endpoint failed (and queues a timed retry), never an attempt that has
// already ended and would leave it waiting with no timer.

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/rdma_transport.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

using Endpoint = Channel::RdmaEndpoint;

// Device names can come from a peer's message, so they are escaped before they reach the log. In
// the paths that log a failed attempt, pending is read after the waiters were taken out and counts
// those left behind; on a move to CONNECTING it includes the reads about to wait.
void log_transition(const std::string& local_nic, const std::string& peer_nic, uint8_t from,
                    uint8_t to, uint64_t generation, size_t pending) {
  LOG(INFO) << "[rdma_handshake] dev=" << escape_for_log(local_nic)
            << " peer=" << escape_for_log(peer_nic) << " state=" << rdma_endpoint_state_name(from)
            << " -> " << rdma_endpoint_state_name(to) << " gen=" << generation
            << " pending=" << pending;
}

// Takes out, in queue order, the waiters of `generation` (every waiter for 0).
std::vector<PendingRdmaRead> take_waiters(Endpoint& endpoint, uint64_t generation)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint.mu) {
  std::vector<PendingRdmaRead> taken;
  std::deque<PendingRdmaRead> kept;
  // With queued generations 3, 4, 3 and an argument of 3, the first and third are taken and the 4
  // stays queued. The relative order is kept in both lists.
  for (PendingRdmaRead& waiter : endpoint.pending) {
    if (generation == 0 || waiter.generation == generation) {
      taken.push_back(std::move(waiter));
    } else {
      kept.push_back(std::move(waiter));
    }
  }
  endpoint.pending.swap(kept);
  return taken;
}

// The endpoint after a failed attempt: failed, without transport, retried after the back-off.
void mark_failed(Endpoint& endpoint, absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoint.mu) {
  endpoint.state = FAILED;
  // Drops only the endpoint's reference; a thread that copied the pointer under the mutex can
  // finish its call on the transport.
  endpoint.transport.reset();
  // Raised before the back-off is computed, so a first failure asks for the back-off of 1, not of
  // 0.
  endpoint.failure_count += 1;
  endpoint.retry_after = now + rdma_endpoint_backoff(endpoint.failure_count);
  // Lets the next read that waits on this endpoint queue a timer. Left true, that read would
  // assume a timer exists and wait with nothing to wake it.
  endpoint.retry_scheduled = false;
}

// RDMA_CONNECT_REQUEST with the new transport's queue pairs and both device names; null when
// the transport cannot describe its queue pairs.
std::shared_ptr<EngineMessage> make_connect_request(const transport::RdmaTransport& rdma,
                                                    const std::string& local_nic,
                                                    const std::string& peer_nic) {
  auto message = make_message<RdmaConnectPayload>(RDMA_CONNECT_REQUEST);
  auto* p = message->get_payload<RdmaConnectPayload>();
  if (rdma.get_local_info(&p->info) != 0) return nullptr;
  // The names are written from the answering side's point of view: source_nic is the peer's device
  // and requester_nic is ours. The response handlers read them back the same way, which is how
  // they find this endpoint again.
  write_nic_name(p->source_nic, peer_nic);
  write_nic_name(p->requester_nic, local_nic);
  return message;
}

}  // namespace

// Called after the endpoint mutex is released. The request's pointer goes along with its name so
// that the pending entry is matched on this very request, not on the name alone.
void Communicator::fail_rdma_waiters_(std::vector<PendingRdmaRead> waiters,
                                      const absl::Status& status) {
  for (PendingRdmaRead& waiter : waiters) {
    if (waiter.request == nullptr) continue;
    pending_.erase_if_value(waiter.request->request_name(), waiter.request.get());
    waiter.request->fail_reads(status);
  }
}

// Validates one granted window, turns its segments into READ descriptions, does the accounting and
// hands them to post_rdma_reads_. It returns 0 on failure too: a bad window fails the read it
// belongs to, and the caller of this handler sees no error.
int Communicator::on_rdma_window_(const std::shared_ptr<Channel>& channel,
                                  const std::shared_ptr<transport::TcpTransport>& transport,
                                  const std::string& pending,
                                  const std::shared_ptr<transport::ReadRequest>& request,
                                  const std::shared_ptr<EngineMessage>& message) {
  const auto* head = message->get_payload<ReadResponseExHead>();
  const WindowSegment* segments = message->records<ReadResponseExHead, WindowSegment>();
  auto fail = [&](const absl::Status& status) {
    pending_.erase_if_value(pending, request.get());
    request->fail_reads(status);
    return 0;
  };
  const uint32_t n = head->segment_count;
  if (request->profile) request->note_response_units(n);
  std::shared_ptr<transport::PartitionTensor> destination = request->local_tensor();
  if (destination == nullptr) {
    return fail(absl::FailedPreconditionError("local tensor missing device metadata"));
  }
  // An empty window would post no READ, so no completion could ever finish it.
  if (n == 0) return fail(absl::InternalError("RDMA window without segments"));

  // Segment offsets are in the source's coordinates. Subtracting this base gives the position
  // inside the destination, which starts at local.
  const uint64_t base = request->request_base_offset;
  const uint64_t bytes = destination->bytes();
  const uint64_t local = reinterpret_cast<uint64_t>(destination->addr());
  std::vector<transport::RdmaReadSegment> reads;
  std::vector<uint64_t> offsets;
  reads.reserve(n);
  offsets.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // With base 4096 and a destination of 1024 bytes, a segment at offset 4608 of length 512
    // starts at 512 and has exactly 512 bytes left, so it passes and lands at local + 512. Length
    // 513 is refused, and so is offset 4095, which lies below the base.
    const WindowSegment& s = segments[i];
    // [s.offset, s.offset + length) of the source must map inside [0, bytes) of the
    // destination; no sum here can wrap.
    if (s.offset < base || s.offset - base > bytes || s.length > bytes - (s.offset - base)) {
      LOG(ERROR) << "[on_receive_response] READ_RESPONSE_EX segment outside the destination: key="
                 << key_for_log(request->key) << " segment=" << i << " offset=" << s.offset
                 << " length=" << s.length << " request_offset=" << base
                 << " destination_bytes=" << bytes;
      // One bad segment refuses the whole window. Nothing of it has been posted at this point, as
      // the READs are only collected in this loop.
      return fail(absl::OutOfRangeError("RDMA window segment outside the read's destination"));
    }
    transport::RdmaReadSegment read;
    read.local_addr = local + (s.offset - base);
    read.lkey = 0;
    read.length = s.length;
    read.remote_addr = s.addr;
    read.rkey = s.rkey;
    read.window_seq = head->window_seq;
    read.segment_index = i;
    reads.push_back(read);
    offsets.push_back(s.offset);
  }

  // Units are counted before anything is posted, so that a READ which completes at once finds its
  // unit already in the count. The posting is declared done only by the window that announces no
  // successor.
  request->add_posted_units(static_cast<int>(n));
  if (head->more == 0) request->set_posting_done();
  if (head->ack_required != 0) {
    // The request stores the callback, so capturing it strongly would form a reference cycle and
    // keep it alive for good. What the acknowledgement needs is copied instead, and the weak
    // pointer serves only the profiling note.
    std::weak_ptr<transport::ReadRequest> weak = request;
    request->set_window_done_callback([control = channel->tcp_transport(), key = request->key,
                                       offset = base, request_id = request->seq,
                                       weak](const transport::ReadWindowRecord& record) {
      if (std::shared_ptr<transport::ReadRequest> alive = weak.lock();
          alive != nullptr && alive->profile) {
        alive->note_chunk(static_cast<uint32_t>(record.source_offsets.size()));
      }
      // The message is the fixed head followed by one 64-bit source offset per segment, so three
      // segments add 24 bytes. The size given at construction must use the same count as the copy
      // below.
      const uint64_t count = record.source_offsets.size();
      auto done = std::make_shared<EngineMessage>(
          RDMA_READ_DONE_EX, static_cast<uint32_t>(rdma_read_done_ex_size(count)));
      auto* p = done->get_payload<RdmaReadDoneExHead>();
      write_key(p->key, key);
      p->offset = offset;
      p->request_id = request_id;
      p->segment_count = static_cast<uint32_t>(count);
      p->window_seq = record.window_seq;
      // The peer learns from this flag that no window follows: a record with more set sends 0, the
      // last one sends 1.
      p->final = record.more ? 0 : 1;
      if (count > 0) {
        std::memcpy(done->payload() + sizeof(RdmaReadDoneExHead), record.source_offsets.data(),
                    count * sizeof(uint64_t));
      }
      // The value -2 stands in for a result when the channel had no control transport at the time
      // the window arrived. A failed send is only logged, since the READs themselves have already
      // landed.
      const int rc = control != nullptr ? control->send_message(done) : -2;
      if (rc != 0) {
        LOG(WARNING) << "core/communicator/engine/communicator_rdma_requester:" << __LINE__
                     << " res=" << rc << " ack send failed";
      }
    });
    // Added before the READs are posted, because a completion has to find the record of its
    // window. The unit count equals the number of segments, and the window's callback gets the
    // offsets through this record.
    transport::ReadWindowRecord record;
    record.window_id = static_cast<int>(head->window_seq);
    record.window_seq = head->window_seq;
    record.source_offsets = std::move(offsets);
    record.pending_units = static_cast<int>(n);
    record.more = head->more != 0;
    request->add_window(std::move(record));
    // One note per segment, under the same converted window number as the record's window_id, so
    // that the notes and the record refer to the same window.
    for (uint32_t i = 0; i < n; ++i)
      request->note_posted_window(static_cast<int>(head->window_seq));
  }
  if (destination->first_net_dev() == nullptr) {
    return fail(absl::FailedPreconditionError("local tensor missing device metadata"));
  }
  post_rdma_reads_(channel, transport, pending, request, read_nic_name(head->nic_name),
                   std::move(reads));
  return 0;
}

// Posts the segments now, or parks them until the endpoint is connected. Each pass chooses an
// action under the endpoint mutex and carries it out after unlocking. A first read typically finds
// IDLE, prepares a transport, loops, moves the endpoint to CONNECTING with itself as a waiter, and
// sends the connect request. Segments are moved out only on branches that then return, so a
// repeated pass still has them.
void Communicator::post_rdma_reads_(const std::shared_ptr<Channel>& channel,
                                    const std::shared_ptr<transport::TcpTransport>& transport,
                                    const std::string& pending,
                                    const std::shared_ptr<transport::ReadRequest>& request,
                                    const std::string& peer_nic,
                                    std::vector<transport::RdmaReadSegment> segments) {
  auto fail = [&](const absl::Status& status) {
    pending_.erase_if_value(pending, request.get());
    request->fail_reads(status);
  };
  std::string local_nic;
  // A planned read names its local device in the plan; other reads use the first device of the
  // destination tensor. The name is half of the endpoint's key, so it also decides which
  // connection is shared.
  if (request->kind == transport::ReadRequest::kPlanRead) {
    std::shared_ptr<transport::PreparedReadPlan> plan = request->plan();
    if (plan == nullptr || plan->device_name.empty()) {
      fail(absl::FailedPreconditionError("read_plan request missing prepared local nic"));
      return;
    }
    local_nic = plan->device_name;
  } else {
    std::shared_ptr<transport::PartitionTensor> destination = request->local_tensor();
    std::shared_ptr<transport::NetDev> dev =
        destination != nullptr ? destination->first_net_dev() : nullptr;
    if (dev == nullptr) {
      fail(absl::FailedPreconditionError("read request missing local tensor device metadata"));
      return;
    }
    local_nic = dev->name();
  }
  if (rdma_context_ == nullptr) {
    fail(absl::FailedPreconditionError("RDMA transport disabled"));
    return;
  }

  std::shared_ptr<Endpoint> endpoint = channel->get_or_create_rdma_endpoint(local_nic, peer_nic);
  const absl::Time now = absl::Now();
  absl::Status status;
  std::shared_ptr<transport::RdmaTransport> prepared;
  std::shared_ptr<EngineMessage> connect;
  while (true) {
    enum class Then { kDone, kPost, kPrepare, kAgain, kSchedule, kSend, kError } then;
    std::shared_ptr<transport::RdmaTransport> ready;
    absl::Duration remaining;
    uint64_t generation = 0;
    {
      absl::MutexLock lock(&endpoint->mu);
      const uint8_t state = endpoint->state;
      switch (state) {
        case CONNECTING:
          // An attempt is already under way, so this read joins it under the attempt's generation.
          // Whoever ends the attempt takes the read out by that number.
          endpoint->pending.push_back({request, std::move(segments), now, endpoint->generation});
          then = Then::kDone;
          break;
        case CONNECTED:
          if (endpoint->transport != nullptr && endpoint->transport->is_ready()) {
            // The copy keeps the transport alive after the mutex is released, even if another
            // thread resets the endpoint's pointer meanwhile.
            ready = endpoint->transport;
            then = Then::kPost;
          } else {
            log_transition(local_nic, peer_nic, CONNECTED, IDLE, endpoint->generation,
                           endpoint->pending.size());
            // A transport that is no longer ready cannot carry the read. The endpoint goes back to
            // IDLE and the next pass prepares a new transport.
            endpoint->state = IDLE;
            endpoint->transport.reset();
            then = Then::kAgain;
          }
          break;
        case FAILED:
        case IDLE:
          if (state == FAILED && now < endpoint->retry_after) {
            endpoint->pending.push_back({request, std::move(segments), now, endpoint->generation});
            remaining = endpoint->retry_after - now;
            // Reads the flag before the next line sets it. The first read to wait during a
            // back-off finds false and queues the timer; a second finds true and just waits, so
            // the readers share one timer.
            then = endpoint->retry_scheduled ? Then::kDone : Then::kSchedule;
            endpoint->retry_scheduled = true;
          } else if (prepared != nullptr) {
            // Reached on a later pass, with a transport made while the mutex was free. The new
            // generation separates this attempt's waiters from those of earlier ones, and the
            // local copy lets a failed send take out the right ones.
            endpoint->transport = prepared;
            endpoint->generation += 1;
            endpoint->state = CONNECTING;
            endpoint->retry_after = absl::InfinitePast();
            endpoint->failure_count = 0;
            endpoint->retry_scheduled = false;
            generation = endpoint->generation;
            endpoint->pending.push_back({request, std::move(segments), now, generation});
            log_transition(local_nic, peer_nic, state, CONNECTING, generation,
                           endpoint->pending.size());
            then = Then::kSend;
          } else {
            then = Then::kPrepare;
          }
          break;
        default:
          status = absl::InternalError("unexpected RDMA handshake state");
          then = Then::kError;
          break;
      }
    }
    switch (then) {
      case Then::kDone:
        return;
      case Then::kAgain:
        // Inside the switch, continue applies to the enclosing while loop, so the endpoint's state
        // is read again.
        continue;
      case Then::kError:
        fail(status);
        return;
      case Then::kPost:
        if (ready->read_multi(request, segments) != 0) {
          fail(absl::UnavailableError("rdma read_multi failed before completion"));
        }
        return;
      case Then::kSchedule:
        schedule_handshake_retry_(
            channel, local_nic, peer_nic,
            remaining > absl::ZeroDuration() ? remaining : absl::Milliseconds(1));
        return;
      case Then::kPrepare:
        // If another thread starts its own attempt during this unlocked step, the next pass queues
        // behind that one, and the transport made here is released with the local pointer on
        // return.
        prepared = rdma_context_->create_transport(local_nic);
        if (prepared == nullptr) {
          fail(absl::InternalError("failed to allocate RDMA transport"));
          return;
        }
        connect = make_connect_request(*prepared, local_nic, peer_nic);
        if (connect == nullptr) {
          fail(absl::InternalError("failed to prepare RDMA connect info"));
          return;
        }
        continue;  // another thread may have moved the endpoint meanwhile
      case Then::kSend: {
        // After a successful send this thread is done; the connect response or the connect failure
        // message takes the waiters from there.
        if (const int rc = transport->send_message(connect); rc == 0) return;
        const absl::Status unsent =
            absl::UnavailableError("failed to send RDMA connect request to peer");
        std::vector<PendingRdmaRead> waiters;
        {
          absl::MutexLock lock(&endpoint->mu);
          // This also takes reads that other threads queued under the same generation while the
          // send was running, since they depended on the same request.
          waiters = take_waiters(*endpoint, generation);
          log_transition(local_nic, peer_nic, CONNECTING, FAILED, endpoint->generation,
                         endpoint->pending.size());
          mark_failed(*endpoint, absl::Now());
        }
        fail_rdma_waiters_(std::move(waiters), unsent);
        return;
      }
    }
  }
}

// Finishes an attempt begun by post_rdma_reads_ or run_rdma_handshake_. In CONNECTING it connects
// the transport and then posts the waiters; in CONNECTED with reads still queued it only posts; in
// other cases the response is late and ignored. It returns 0 in each case, as failures are
// delivered to the waiting reads.
int Communicator::on_rdma_connect_response_(
    const std::shared_ptr<Channel>& channel,
    const std::shared_ptr<transport::TcpTransport>& transport,
    const std::shared_ptr<EngineMessage>& message) {
  LOG(INFO) << "get rdma response from " << transport->peer_endpoint();
  const auto* p = message->get_payload<RdmaConnectPayload>();
  const std::string local_nic = read_nic_name(p->requester_nic);
  const std::string peer_nic = read_nic_name(p->source_nic);
  std::shared_ptr<Endpoint> endpoint =
      channel != nullptr ? channel->find_rdma_endpoint(local_nic, peer_nic) : nullptr;
  if (endpoint == nullptr) {
    LOG(WARNING) << "[rdma_handshake] received connect response for unknown endpoint: local_dev="
                 << escape_for_log(local_nic) << " peer_dev=" << escape_for_log(peer_nic);
    return 0;
  }
  std::shared_ptr<transport::RdmaTransport> rdma;
  uint64_t generation = 0;
  bool connect_needed = false;
  uint8_t from = IDLE;
  {
    absl::MutexLock lock(&endpoint->mu);
    from = endpoint->state;
    if (from == CONNECTING) {
      connect_needed = true;
    } else if (from != CONNECTED || endpoint->pending.empty()) {
      LOG(INFO) << "[rdma_handshake] ignoring late connect response: local_dev="
                << escape_for_log(local_nic) << " peer_dev=" << escape_for_log(peer_nic);
      return 0;
    }
    // Both are copied under the mutex because the connect and the posts below run without it. The
    // generation limits success and failure alike to the reads of this attempt.
    rdma = endpoint->transport;
    generation = endpoint->generation;
  }
  auto fail_attempt = [&](const absl::Status& status) {
    std::vector<PendingRdmaRead> waiters;
    {
      absl::MutexLock lock(&endpoint->mu);
      waiters = take_waiters(*endpoint, generation);
      log_transition(local_nic, peer_nic, from, FAILED, endpoint->generation,
                     endpoint->pending.size());
      mark_failed(*endpoint, absl::Now());
    }
    fail_rdma_waiters_(std::move(waiters), status);
    return 0;
  };
  if (rdma == nullptr) {
    LOG(WARNING) << "[rdma_handshake] connect response missing transport: local_dev="
                 << escape_for_log(local_nic) << " peer_dev=" << escape_for_log(peer_nic);
    return fail_attempt(
        absl::UnavailableError("rdma transport missing while processing connect response"));
  }
  if (connect_needed) {
    if (const int rc = rdma->connect(p->info); rc != 0) {
      LOG(WARNING) << "[rdma_handshake] transport connect failed: local_dev="
                   << escape_for_log(local_nic) << " peer_dev=" << escape_for_log(peer_nic)
                   << " res=" << rc;
      return fail_attempt(absl::UnavailableError("remote RDMA connect failed"));
    }
  }
  std::vector<PendingRdmaRead> waiters;
  {
    absl::MutexLock lock(&endpoint->mu);
    log_transition(local_nic, peer_nic, from, CONNECTED, endpoint->generation,
                   endpoint->pending.size());
    // The state change and the removal of the waiters share one critical section. A read that
    // arrives later sees CONNECTED and posts itself; split in two, a read could join the queue
    // just after it had been emptied.
    endpoint->state = CONNECTED;
    endpoint->retry_after = absl::InfinitePast();
    endpoint->failure_count = 0;
    endpoint->retry_scheduled = false;
    waiters = take_waiters(*endpoint, generation);
  }
  const absl::Time now = absl::Now();
  for (PendingRdmaRead& waiter : waiters) {
    // The time noted runs from when the read was queued until now, so it covers the wait for the
    // handshake but not the transfer.
    if (waiter.request->profile) {
      waiter.request->note_time_us(
          static_cast<uint64_t>(absl::ToInt64Microseconds(now - waiter.queued_at)));
    }
    // A post that fails ends only its own read; the loop goes on with the remaining waiters.
    if (rdma->read_multi(waiter.request, waiter.segments) != 0) {
      pending_.erase_if_value(waiter.request->request_name(), waiter.request.get());
      waiter.request->fail_reads(absl::UnavailableError("rdma read_multi failed after handshake"));
    }
  }
  return 0;
}

// Handles both the explicit failure message and a connect response whose payload says it failed;
// response_form only adds a log line. The waiters taken are those of the endpoint's generation at
// the moment the message is handled, and the endpoint then starts its back-off.
int Communicator::on_rdma_connect_failed_(const std::shared_ptr<Channel>& channel,
                                          const std::shared_ptr<transport::TcpTransport>&,
                                          const std::shared_ptr<EngineMessage>& message,
                                          bool response_form) {
  if (response_form) {
    LOG(WARNING) << "[on_receive_response] Received RDMA_CONNECT_RESPONSE with failed payload; "
                    "treating as connect failure";
  }
  const auto* p = message->get_payload<RdmaConnectFailedPayload>();
  const std::string local_nic = read_nic_name(p->requester_nic);
  const std::string peer_nic = read_nic_name(p->source_nic);
  LOG(ERROR) << "[on_receive_response] RDMA_CONNECT_FAILED: local=" << escape_for_log(local_nic)
             << " peer=" << escape_for_log(peer_nic) << " reason=remote RDMA connect failed";
  std::shared_ptr<Endpoint> endpoint =
      channel != nullptr ? channel->find_rdma_endpoint(local_nic, peer_nic) : nullptr;
  if (endpoint == nullptr) return 0;
  uint8_t from = IDLE;
  std::vector<PendingRdmaRead> waiters;
  {
    absl::MutexLock lock(&endpoint->mu);
    from = endpoint->state;
    waiters = take_waiters(*endpoint, endpoint->generation);
    log_transition(local_nic, peer_nic, from, FAILED, endpoint->generation,
                   endpoint->pending.size());
    mark_failed(*endpoint, absl::Now());
  }
  fail_rdma_waiters_(std::move(waiters), absl::UnavailableError("remote RDMA connect failed"));
  return 0;
}

// Queues a wake-up for deadline_loop_, which calls run_rdma_handshake_ once the delay has passed.
// No signal is sent: the loop waits on absl conditions over the heap, and these are evaluated
// again when deadline_mu_ is released.
void Communicator::schedule_handshake_retry_(const std::shared_ptr<Channel>& channel,
                                             const std::string& local_nic,
                                             const std::string& peer_nic, absl::Duration delay) {
  if (!rdma_enabled() || !deadline_started_.load()) return;
  if (delay <= absl::ZeroDuration()) delay = absl::Milliseconds(1);
  auto entry = std::make_shared<DeadlineEntry>();
  entry->deadline = absl::Now() + delay;
  // The entry holds the channel weakly, as the loop locks it before use, so a pending timer does
  // not keep a dropped channel alive.
  entry->channel = channel;
  entry->local_nic = local_nic;
  entry->peer_nic = peer_nic;
  absl::MutexLock lock(&deadline_mu_);
  // Checked under the mutex that guards the heap: once this is set the loop returns, and nothing
  // would take the entry out.
  if (deadline_stop_) return;
  deadline_heap_.push_back(std::move(entry));
  // The inverted comparison makes a min-heap: with deadlines 5 s and 2 s away, the 2 s one is at
  // the front. The pop in deadline_loop_ must use the same comparison or the heap order breaks.
  std::push_heap(deadline_heap_.begin(), deadline_heap_.end(),
                 [](const auto& a, const auto& b) { return a->deadline > b->deadline; });
}

// The timed retry, run on the deadline loop's thread, so a slow transport creation or send here
// delays the deadlines behind it. It normally takes two passes: the first prepares a transport
// unlocked, the second installs it and sends the request.
void Communicator::run_rdma_handshake_(const std::shared_ptr<Channel>& channel,
                                       const std::string& local_nic, const std::string& peer_nic) {
  if (!rdma_enabled() || stopping_.load() || channel->tcp_transport() == nullptr) return;
  std::shared_ptr<Endpoint> endpoint = channel->find_rdma_endpoint(local_nic, peer_nic);
  if (endpoint == nullptr) return;
  std::shared_ptr<transport::RdmaTransport> prepared;
  std::shared_ptr<EngineMessage> connect;
  // An attempt that could not even be prepared fails every waiter; no timer is queued, the next
  // read that waits on the endpoint queues one.
  auto fail_unprepared = [&](const absl::Status& status) {
    std::vector<PendingRdmaRead> waiters;
    {
      absl::MutexLock lock(&endpoint->mu);
      // Zero takes reads of every generation, because those that queued during the back-off still
      // carry the number of the previous attempt.
      waiters = take_waiters(*endpoint, 0);
      mark_failed(*endpoint, absl::Now());
    }
    fail_rdma_waiters_(std::move(waiters), status);
  };
  while (!stopping_.load()) {
    uint8_t from = IDLE;
    uint64_t generation = 0;
    size_t waiting = 0;
    absl::Duration remaining;
    bool schedule = false;
    {
      absl::MutexLock lock(&endpoint->mu);
      // The timer that led here has left the heap, so the flag no longer holds. It is set again
      // below if another timer is needed.
      endpoint->retry_scheduled = false;
      from = endpoint->state;
      const absl::Time now = absl::Now();
      // Without waiters there is no reason to connect, and in CONNECTING or CONNECTED another
      // thread has already moved the endpoint on.
      if (endpoint->pending.empty() || from == CONNECTING || from == CONNECTED) return;
      // A newer failure may have pushed the back-off past the time this timer was set for. With
      // 800 ms still to go, a new timer is queued for those 800 ms instead of connecting early.
      if (from == FAILED && now < endpoint->retry_after) {
        endpoint->retry_scheduled = true;
        remaining = endpoint->retry_after - now;
        schedule = true;
      } else if (prepared != nullptr) {
        endpoint->transport = prepared;
        endpoint->generation += 1;
        endpoint->state = CONNECTING;
        endpoint->retry_after = absl::InfinitePast();
        endpoint->failure_count = 0;
        generation = endpoint->generation;
        // Reads that queued during the back-off carry the old generation. Restamping ties them to
        // this attempt; otherwise the response handler, which takes waiters by the new number,
        // would leave them queued.
        for (PendingRdmaRead& waiter : endpoint->pending) waiter.generation = generation;
        waiting = endpoint->pending.size();
      }
    }
    if (schedule) {
      // Called after the endpoint mutex is released, so it is never held while deadline_mu_ is
      // taken.
      schedule_handshake_retry_(channel, local_nic, peer_nic, remaining);
      return;
    }
    if (prepared == nullptr) {
      prepared = rdma_context_->create_transport(local_nic);
      if (prepared == nullptr) {
        fail_unprepared(absl::InternalError("failed to allocate RDMA transport"));
        return;
      }
      connect = make_connect_request(*prepared, local_nic, peer_nic);
      if (connect == nullptr) {
        fail_unprepared(absl::InternalError("failed to prepare RDMA connect info"));
        return;
      }
      continue;  // the endpoint is read again: another thread may have moved it meanwhile
    }
    // Uses values copied under the mutex, since the endpoint may change again once it is released.
    log_transition(local_nic, peer_nic, from, CONNECTING, generation, waiting);
    std::shared_ptr<transport::TcpTransport> control = channel->tcp_transport();
    const int rc = control != nullptr ? control->send_message(connect) : -2;
    if (rc == 0) return;
    LOG(WARNING) << "[rdma_handshake] failed to send connect request: local_dev="
                 << escape_for_log(local_nic) << " peer_dev=" << escape_for_log(peer_nic)
                 << " res=" << rc;
    std::vector<PendingRdmaRead> waiters;
    {
      absl::MutexLock lock(&endpoint->mu);
      // Collects the restamped reads and also those that joined this attempt during the send. No
      // timer is queued here; a read that waits on the failed endpoint later queues one.
      waiters = take_waiters(*endpoint, generation);
      log_transition(local_nic, peer_nic, CONNECTING, FAILED, endpoint->generation,
                     endpoint->pending.size());
      mark_failed(*endpoint, absl::Now());
    }
    fail_rdma_waiters_(std::move(waiters),
                       absl::UnavailableError("failed to send RDMA connect request to peer"));
    return;
  }
}

}  // namespace marrowgate::communicator::engine
