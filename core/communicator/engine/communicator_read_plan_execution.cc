// Serving admitted read plans: direct-source responses run on per-rail lanes of their channel
// (one lane runner at a time per channel and rail, reads in admission order), staged responses
// join the channel's pending reads and are driven by its resume pass. Both send windows with
// send_read_plan_windows_: each window takes credit from a ledger, stages up to the grant's worth
// of segments, announces them in one READ_PLAN_RESPONSE_EX and either gives the leases back at
// once (every segment read in place) or keeps them registered until the peer acknowledges.
//
// No lock is held while staging, sending or logging; a read's window state is touched only by the
// one thread serving it.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/rdma_read_session.h"
#include "core/communicator/engine/stage_function.h"
#include "core/communicator/engine/staging_flow.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr uint64_t kMaxSegmentLength = 4294967295u;

uint64_t us_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

struct StagedPlanSegment {
  StageLease lease;
  uint32_t source_slice_index = 0;
  uint64_t offset = 0;  // in the slice
  uint32_t length = 0;
};

void release_all(const std::vector<StagedPlanSegment>& segments) {
  for (const StagedPlanSegment& segment : segments) segment.lease.release();
}

// The segments staged for one window of a read plan.
struct StagedPlanWindow {
  std::vector<StagedPlanSegment> segments;
  bool all_zero_copy = true;  // every segment is read in place: the peer acknowledges nothing
  bool partial = false;       // staging ran out of units before the grant was used
};

// Credit for the session's next window: from the read's own ledger for a direct-source
// response, else from the channel's; `*ledger` is the ledger it came from.
absl::StatusOr<FlowCreditLease> acquire_plan_window_credit(RdmaReadSession& session,
                                                           Channel::FlowState& flow,
                                                           FlowCreditLedger** ledger) {
  int64_t request = 0;
  if (session.direct_source_response) {
    CHECK(session.ledger != nullptr) << "ledger != nullptr";
    *ledger = session.ledger;
    request = session.read_plan_window_segment_limit;
  } else {
    *ledger = &flow.ledger;
    request = flow.window_segments;
  }
  if (request < 2) request = 1;
  absl::StatusOr<FlowCreditLease> credit =
      (*ledger)->try_acquire(static_cast<int32_t>(std::min<int64_t>(request, INT32_MAX)));
  if (!credit.ok()) return credit.status();
  if (credit->granted() < 1) {
    return absl::UnavailableError("ledger granted no segments for read_plan");
  }
  return credit;
}

// Stages up to the grant's worth of segments from where the session stands, consuming one credit
// each. Running out of staging units after the first segment only cuts the window short; any
// other failure gives back what was staged.
absl::Status stage_plan_window(RdmaReadSession& session, FlowCreditLease& credit,
                               StagedPlanWindow& window) {
  window.segments.reserve(static_cast<size_t>(credit.granted()));
  for (int32_t i = 0; i < credit.granted(); ++i) {
    if (session.next_slice >= session.slices.size()) break;
    const ReadPlanSlice& slice = session.slices[session.next_slice];
    // A segment never passes what a window record can describe, whatever the slice's unit.
    const uint32_t length = static_cast<uint32_t>(
        std::min({slice.bytes - session.slice_bytes_done, slice.segment_bytes, kMaxSegmentLength}));
    const uint64_t tensor_offset = slice.offset + session.slice_bytes_done;
    if (session.first_stage_start_us == 0) {
      session.first_stage_start_us = std::max<uint64_t>(us_since(session.started_at), 1);
    }
    absl::StatusOr<StageLease> lease = slice.stage(tensor_offset, length, static_cast<uint32_t>(i));
    if (!lease.ok()) {
      credit.release();  // the unconsumed part goes back at once
      const bool no_unit =
          absl::IsResourceExhausted(lease.status()) || absl::IsUnavailable(lease.status());
      if (no_unit && !window.segments.empty()) {
        window.partial = true;
        break;
      }
      release_all(window.segments);
      return lease.status();
    }
    window.all_zero_copy = window.all_zero_copy && lease->info().direct;
    credit.consume(1);
    window.segments.push_back(StagedPlanSegment{*std::move(lease), slice.source_slice_index,
                                                session.slice_bytes_done, length});
    session.slice_bytes_done += length;
    if (session.slice_bytes_done >= slice.bytes) {
      ++session.next_slice;
      session.slice_bytes_done = 0;
    }
  }
  return absl::OkStatus();
}

// The READ_PLAN_RESPONSE_EX announcing a staged window. Each lease's info is stamped with its
// place in the window; with `ack` the leases are registered on the flow until the peer
// acknowledges them, under the keys added to `registered`.
std::shared_ptr<EngineMessage> plan_window_message(const RdmaReadSession& session,
                                                   const StagedPlanWindow& window,
                                                   uint32_t window_seq, bool more, bool ack,
                                                   Channel::FlowState& flow,
                                                   std::vector<StageLeaseKey>& registered) {
  const uint32_t n = static_cast<uint32_t>(window.segments.size());
  auto message = std::make_shared<EngineMessage>(
      READ_PLAN_RESPONSE_EX, static_cast<uint32_t>(read_plan_response_ex_size(n)));
  auto* head = message->get_payload<ReadPlanResponseExHead>();
  head->transport = 1;
  head->ack_required = ack ? 1 : 0;
  if (session.net_dev != nullptr) write_nic_name(head->nic_name, session.net_dev->name());
  head->request_id = session.plan_head.request_id;
  head->segment_count = n;
  head->window_seq = window_seq;
  head->segment_count_again = n;
  head->more = more ? 1 : 0;
  head->direct = window.all_zero_copy ? 1 : 0;
  head->rail_id = session.net_dev != nullptr ? static_cast<int16_t>(session.net_dev->rail_id()) : 0;
  auto* out = message->records<ReadPlanResponseExHead, PlanSegment>();
  for (uint32_t i = 0; i < n; ++i) {
    const StagedPlanSegment& segment = window.segments[i];
    out[i].slice_index = segment.source_slice_index;
    out[i].offset = segment.offset;
    out[i].addr = reinterpret_cast<uint64_t>(segment.lease.exposed_ptr());
    out[i].length = segment.length;
    out[i].rkey = segment.lease.mr() != nullptr ? segment.lease.mr()->rkey : 0;
    StageLeaseInfo info = segment.lease.info();
    info.window_seq = static_cast<int32_t>(window_seq);
    info.segment_index = static_cast<int32_t>(i);
    info.offset = segment.offset;
    info.length = segment.length;
    segment.lease.set_info(info);
    if (ack) {
      StageLeaseKey key{info.key, static_cast<int32_t>(window_seq), static_cast<int32_t>(i)};
      flow.stage_leases.put(key, segment.lease, absl::Now());
      registered.push_back(std::move(key));
    }
  }
  return message;
}

// A window that could not be sent gives its leases back (taking the registered ones off the
// flow first).
void give_back_unsent_window(const StagedPlanWindow& window, bool ack, Channel::FlowState& flow,
                             const std::vector<StageLeaseKey>& registered) {
  if (ack) {
    for (const StageLeaseKey& key : registered) {
      if (absl::StatusOr<StageLease> taken = flow.stage_leases.take(key); taken.ok()) {
        taken->release();
      }
    }
  } else {
    release_all(window.segments);
  }
}

}  // namespace

RdmaSourceStageSnapshot RdmaSourceStageSnapshot::of(const RdmaSourceStageProfile* p) {
  RdmaSourceStageSnapshot s;
  if (p == nullptr) return s;
  s.stage_calls = p->stage_calls.load();
  s.staged_bytes = p->staged_bytes.load();
  s.cpu_stage_bytes = p->cpu_stage_bytes.load();
  s.stage_total_us = p->stage_total_us.load();
  s.cpu_memcpy_us = p->cpu_memcpy_us.load();
  s.mr_us = p->mr_us.load();
  s.mr_cache_hits = p->mr_cache_hits.load();
  s.mr_cache_misses = p->mr_cache_misses.load();
  return s;
}

RdmaSourceStageSnapshot RdmaSourceStageSnapshot::minus(const RdmaSourceStageSnapshot& e) const {
  RdmaSourceStageSnapshot d;
  d.stage_calls = stage_calls - e.stage_calls;
  d.staged_bytes = staged_bytes - e.staged_bytes;
  d.cpu_stage_bytes = cpu_stage_bytes - e.cpu_stage_bytes;
  d.stage_total_us = stage_total_us - e.stage_total_us;
  d.cpu_memcpy_us = cpu_memcpy_us - e.cpu_memcpy_us;
  d.mr_us = mr_us - e.mr_us;
  d.mr_cache_hits = mr_cache_hits - e.mr_cache_hits;
  d.mr_cache_misses = mr_cache_misses - e.mr_cache_misses;
  return d;
}

absl::Status Communicator::schedule_direct_source_execution_(
    const std::shared_ptr<Channel>& channel, const std::shared_ptr<RdmaReadSession>& session) {
  if (channel == nullptr || session == nullptr) {
    return absl::InvalidArgumentError("channel and session are required");
  }
  const std::shared_ptr<Channel::FlowState>& flow = channel->flow_state();
  if (flow == nullptr) return absl::InternalError("channel missing flow state");
  if (session->net_dev == nullptr) {
    return absl::FailedPreconditionError("direct-source session missing selected rail");
  }
  const uint16_t rail = session->net_dev->rail_id();
  std::shared_ptr<DirectSourceLaneState> lane;
  {
    absl::MutexLock lock(&flow->lanes_mu);
    std::shared_ptr<DirectSourceLaneState>& slot = flow->lanes[rail];
    if (slot == nullptr) slot = std::make_shared<DirectSourceLaneState>();
    lane = slot;
  }
  {
    absl::MutexLock lock(&lane->mu);
    lane->queue.push_back(session);
    if (lane->active) return absl::OkStatus();  // the running lane runner serves it in turn
    lane->active = true;
  }
  auto task = std::make_shared<ReadPlanExecutionTask>();
  task->kind = ReadPlanExecutionTask::kDirectSourceLane;
  task->channel = channel;
  task->flow_state = flow;
  task->lane = lane;
  task->rail_id = rail;
  if (execution_queue_->push(std::move(task)) != 0) {
    absl::MutexLock lock(&lane->mu);
    lane->active = false;
    return absl::UnavailableError("failed to enqueue direct-source execution task");
  }
  execution_queue_->notify_all();
  return absl::OkStatus();
}

absl::Status Communicator::schedule_staged_read_plan_resume_(
    const std::shared_ptr<Channel>& channel, const std::shared_ptr<RdmaReadSession>& session) {
  if (channel == nullptr || session == nullptr) {
    return absl::InvalidArgumentError("channel and session are required");
  }
  const std::shared_ptr<Channel::FlowState>& flow = channel->flow_state();
  if (flow == nullptr) return absl::InternalError("channel missing flow state");
  {
    absl::MutexLock lock(&flow->pending_mu);
    flow->pending_reads.push_back(session);
  }
  auto task = std::make_shared<ReadPlanExecutionTask>();
  task->kind = ReadPlanExecutionTask::kStagedResume;
  task->channel = channel;
  task->flow_state = flow;
  if (execution_queue_->push(std::move(task)) != 0) {
    // The caller answers READ_PLAN_FAILED: the plan must not stay queued, or a later pass would
    // serve windows of a plan the peer was told had failed (and keep its leases meanwhile).
    absl::MutexLock lock(&flow->pending_mu);
    auto it = std::find(flow->pending_reads.begin(), flow->pending_reads.end(), session);
    if (it != flow->pending_reads.end()) flow->pending_reads.erase(it);
    return absl::UnavailableError("failed to enqueue staged read-plan resume");
  }
  return absl::OkStatus();
}

void Communicator::read_plan_execution_loop_() {
  while (true) {
    std::optional<std::shared_ptr<ReadPlanExecutionTask>> task =
        execution_queue_->pop(true, 1000000000);
    execution_queue_->notify_all();
    if (!task.has_value()) {
      if (stopping_.load()) return;
      continue;
    }
    if ((*task)->kind == ReadPlanExecutionTask::kStagedResume) {
      resume_read_plan_channel_((*task)->channel);
    } else {
      run_direct_source_lane_((*task)->channel, (*task)->lane);
    }
  }
}

void Communicator::resume_read_plan_channel_(const std::shared_ptr<Channel>& channel) {
  if (absl::Status status = rdma_resume_(channel); !status.ok()) {
    LOG(WARNING) << "READ_PLAN_REQUEST failed to resume session: " << status;
  }
}

void Communicator::run_direct_source_lane_(const std::shared_ptr<Channel>& channel,
                                           const std::shared_ptr<DirectSourceLaneState>& lane) {
  while (true) {
    std::shared_ptr<RdmaReadSession> session;
    {
      absl::MutexLock lock(&lane->mu);
      if (lane->queue.empty()) {
        lane->active = false;
        return;
      }
      session = std::move(lane->queue.front());
      lane->queue.pop_front();
    }
    while (true) {
      const ReadPlanPumpResult pump = send_read_plan_windows_(channel, *session);
      if (pump.status.ok() && pump.completed) {
        log_source_stage_summary_(*session, absl::OkStatus());
        break;
      }
      if (pump.status.ok()) {
        // Credit of this read's own ledger comes back as its windows are sent.
        if (!pump.made_progress) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (send_read_plan_failed_(session->reply_transport, session->plan_head.request_id,
                                 failure_code_for_status(pump.status)) != 0) {
        LOG(WARNING) << "Failed to send READ_PLAN_FAILED after direct-source execution failure "
                        "request="
                     << session->request_name;
      }
      log_source_stage_summary_(*session, pump.status);
      if (session->completion != nullptr) {
        session->completion->finish(pump.status);
      } else if (!session->progress_key.empty()) {
        end_source_transfer(session->progress_key, pump.status);
      }
      break;
    }
  }
}

Communicator::ReadPlanPumpResult Communicator::send_read_plan_windows_(
    const std::shared_ptr<Channel>& channel, RdmaReadSession& session) {
  const std::shared_ptr<Channel::FlowState>& flow = channel->flow_state();
  ReadPlanPumpResult result;
  if (flow == nullptr) {
    result.status = absl::InternalError("channel missing flow state");
    return result;
  }
  auto finish_completed = [&session, &result] {
    result.completed = true;
    if (session.completion != nullptr) session.completion->seal(session.sent_unacknowledged);
  };
  if (session.next_slice >= session.slices.size()) {
    finish_completed();
    return result;
  }
  RdmaSourceStageProfile* const profile = session.stage_profile.get();
  while (true) {
    FlowCreditLedger* ledger = nullptr;
    absl::StatusOr<FlowCreditLease> credit = acquire_plan_window_credit(session, *flow, &ledger);
    if (!credit.ok()) {
      result.status = credit.status();
      return result;
    }
    const uint32_t window_seq = session.next_window_seq++;
    if (session.first_window_send_us == 0) {
      session.first_window_snapshot = RdmaSourceStageSnapshot::of(profile);
    }

    StagedPlanWindow window;
    if (absl::Status staged = stage_plan_window(session, *credit, window); !staged.ok()) {
      result.status = staged;
      return result;
    }
    const uint32_t n = static_cast<uint32_t>(window.segments.size());
    if (n == 0) {
      result.status = absl::UnavailableError("read_plan staging produced no segments");
      return result;
    }
    const bool more = window.partial || session.next_slice < session.slices.size();
    result.made_progress = true;
    if (profile != nullptr) {
      profile->windows.fetch_add(1);
      profile->segments.fetch_add(n);
    }
    VLOG(2) << "rdma_plan_window request=" << session.request_name
            << " direct_source_response=" << (session.direct_source_response ? "yes" : "no")
            << " window_seq=" << window_seq << " granted=" << credit->granted()
            << " segments=" << n << " more=" << (more ? "yes" : "no")
            << " outstanding=" << ledger->outstanding();

    const bool ack = !window.all_zero_copy;
    std::vector<StageLeaseKey> registered;
    std::shared_ptr<EngineMessage> message =
        plan_window_message(session, window, window_seq, more, ack, *flow, registered);
    const int rc =
        session.reply_transport != nullptr ? session.reply_transport->send_message(message) : -2;
    if (rc != 0) {
      give_back_unsent_window(window, ack, *flow, registered);
      result.status = absl::InternalError("failed to send read_plan response window");
      return result;
    }
    if (session.first_window_send_us == 0) {
      session.first_window_send_us = std::max<uint64_t>(us_since(session.started_at), 1);
      session.first_window_segments = n;
      session.first_window_stats =
          RdmaSourceStageSnapshot::of(profile).minus(session.first_window_snapshot);
    }
    if (window.all_zero_copy) {
      session.sent_unacknowledged = true;
      release_all(window.segments);
    }
    credit->release();  // whatever the window did not use
    if (!more) {
      finish_completed();
      return result;
    }
  }
}

}  // namespace marrowgate::communicator::engine
