// The engine's background loops: the maintenance loop (every 2 seconds: idle channel
// collection, channels whose MTCP transport failed, and the staging-credit reaper), the RDMA
// handshake deadline loop, and the stable-backing prewarm workers.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/misc/utils.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr absl::Duration kMaintenancePeriod = absl::Seconds(2);

// The tensor key, offset and request id of a request text key ":" offset "#" id; false when the
// text has no such form.
bool parse_request_text(const std::string& text, std::string* key, uint64_t* offset,
                        uint64_t* request_id) {
  const size_t hash = text.rfind('#');
  if (hash == std::string::npos || hash + 1 >= text.size()) return false;
  if (!absl::SimpleAtoi(text.substr(hash + 1), request_id)) return false;
  if (text.find_first_not_of("0123456789", hash + 1) != std::string::npos) return false;
  const size_t colon = text.rfind(':', hash);
  if (colon == std::string::npos) return false;
  const std::string offset_text = text.substr(colon + 1, hash - colon - 1);
  if (offset_text.empty() || offset_text.find_first_not_of("0123456789") != std::string::npos ||
      !absl::SimpleAtoi(offset_text, offset)) {
    return false;
  }
  *key = text.substr(0, colon);
  return true;
}

}  // namespace

void Communicator::maintenance_loop_() {
  while (!stopping_.load()) {
    {
      // Woken at once by shutdown instead of sleeping out the period.
      absl::MutexLock lock(&stop_mu_);
      stop_mu_.AwaitWithTimeout(absl::Condition(&stop_requested_), kMaintenancePeriod);
      if (stop_requested_) break;
    }

    collect_channels_(snapshot_channels(), static_cast<int64_t>(misc::now_us() / 1000000));

    // Served reads that were never acknowledged, past their time-to-live.
    end_due_source_transfers_(absl::Now());

    // Staging-credit reaper.
    const absl::Duration ttl =
        absl::Milliseconds(settings_.ack_ttl_ms == 0 ? 30000 : settings_.ack_ttl_ms);
    for (auto& [key, channel] : snapshot_channels()) reap_stage_leases_(key, channel, ttl);
  }
}

void Communicator::reap_stage_leases_(const std::string& channel_key, const ChannelPtr& channel,
                                      absl::Duration ttl) {
  // MTCP leases end with their send completion: a lane may still be writing from their unit, so
  // freeing it here would put foreign bytes on the wire.
  const std::shared_ptr<Channel::FlowState>& flow = channel->flow_state();
  if (flow == nullptr) return;
  int reaped = 0;
  for (const StageLeaseRegistry::Entry& entry : flow->stage_leases.collect_expired(ttl)) {
    if (entry.lease.info().tag == 2) continue;
    absl::StatusOr<StageLease> lease = flow->stage_leases.take(entry.key);
    if (!lease.ok()) continue;
    const StageLeaseInfo info = lease->info();
    LOG(WARNING) << "[staging_credit] Reaping lease request=" << key_for_log(info.key)
                 << " window=" << info.window_seq << " segment=" << info.segment_index
                 << " bytes=" << info.length;
    lease->release();
    ++reaped;
    end_source_transfer(make_transfer_key(entry.key.key, channel_key),
                        absl::FailedPreconditionError("source staged lease reaped before ACK"));
    std::shared_ptr<transport::TcpTransport> control = channel->tcp_transport();
    std::string tensor_key;
    uint64_t offset = 0;
    uint64_t request_id = 0;
    if (control != nullptr &&
        parse_request_text(entry.key.key, &tensor_key, &offset, &request_id)) {
      char field[kKeyFieldSize] = {};
      write_key(field, tensor_key);
      const int rc = send_read_failed_(control, field, offset, request_id, kFailureRequestFailed);
      if (rc != 0) {
        LOG(WARNING) << "[staging_credit] failed to send READ_FAILED to target after reap: key="
                     << key_for_log(tensor_key) << " res=" << rc;
      }
    } else {
      LOG(WARNING) << "[staging_credit] reaped lease without notifying target (no control "
                      "transport or unparsable key): "
                   << key_for_log(entry.key.key);
    }
  }
  if (reaped > 0) {
    if (absl::Status status = rdma_resume_(channel); !status.ok()) {
      LOG(WARNING) << "Failed to resume RDMA staging after lease reap: " << status;
    }
  }
}

void Communicator::collect_channels_(
    const std::vector<std::pair<std::string, std::shared_ptr<Channel>>>& snapshot, int64_t now_s) {
  // Channel GC, and channels whose MTCP transport failed (their lanes are out of step).
  for (const auto& [key, channel] : snapshot) {
    std::shared_ptr<transport::MTcpTransport> mtcp = channel->mtcp_transport();
    if (channel->is_expired(now_s)) {
      LOG(INFO) << "channel gc " << key;
      if (!drop_channel_(key, channel, "idle past its time to live")) {
        VLOG(1) << "[channel gc] Channel already removed or replaced for " << key;
      }
    } else if (mtcp != nullptr && mtcp->closed()) {
      drop_channel_(key, channel, "MTCP transport failed");
    }
  }
}

void Communicator::deadline_loop_() {
  while (true) {
    std::shared_ptr<DeadlineEntry> due;
    std::function<void(const std::string&, const std::string&)> observer;
    {
      absl::MutexLock lock(&deadline_mu_);
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(deadline_mu_) {
        return deadline_stop_ || !deadline_heap_.empty();
      };
      deadline_mu_.Await(absl::Condition(&ready));
      if (deadline_stop_) return;
      const absl::Time earliest = deadline_heap_.front()->deadline;
      if (earliest > absl::Now()) {
        auto changed = [this, earliest]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(deadline_mu_) {
          return deadline_stop_ || deadline_heap_.front()->deadline < earliest;
        };
        deadline_mu_.AwaitWithDeadline(absl::Condition(&changed), earliest);
        continue;
      }
      std::pop_heap(deadline_heap_.begin(), deadline_heap_.end(),
                    [](const auto& a, const auto& b) { return a->deadline > b->deadline; });
      due = std::move(deadline_heap_.back());
      deadline_heap_.pop_back();
      observer = deadline_observer_;
    }
    if (observer) observer(due->local_nic, due->peer_nic);
    // A due entry whose channel is gone is dropped.
    if (std::shared_ptr<Channel> channel = due->channel.lock()) {
      run_rdma_handshake_(channel, due->local_nic, due->peer_nic);
    }
  }
}

void Communicator::prewarm_worker_() {
  while (!stopping_.load()) {
    std::optional<std::shared_ptr<PrewarmJob>> job = prewarm_queue_->pop(true, 1000);
    prewarm_queue_->notify_all();
    if (job.has_value()) run_stable_local_backing_prewarm_job_(**job);
  }
  // Shutting down: the queue is closed, so what is still queued is dropped.
  while (std::optional<std::shared_ptr<PrewarmJob>> job = prewarm_queue_->pop()) {
    run_stable_local_backing_prewarm_job_(**job);
  }
}

}  // namespace marrowgate::communicator::engine
