#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/stage_function.h"
#include "core/communicator/engine/staging_flow.h"

namespace marrowgate::communicator::transport {
class NetDev;
class PartitionTensor;
class TcpTransport;
}  // namespace marrowgate::communicator::transport

namespace marrowgate::communicator::engine {

class MemoryStager;

// Ends the source transfer of one served read exactly once: with OK when its last window was
// sent and every segment lease it made has been released (acknowledged by the peer, reaped or
// given back on a failure), or with the first failure. Reads the peer does not acknowledge
// (every segment read in place) end a bounded time after their last window instead, through
// `end_later`, so that the tensor stays registered while the peer may still be reading it.
// Thread-safe: lease counts are atomic and the end runs once, on whichever thread gets there.
class ServedReadCompletion {
 public:
  using End = std::function<void(const absl::Status&)>;
  using EndLater = std::function<void()>;
  ServedReadCompletion(End end, EndLater end_later)
      : end_(std::move(end)), end_later_(std::move(end_later)) {}

  void lease_made() { outstanding_.fetch_add(1); }
  void lease_released() {
    if (outstanding_.fetch_sub(1) == 1 && sealed_.load() && !unacknowledged_.load()) {
      finish(absl::OkStatus());
    }
  }
  // The last window went out. `unacknowledged`: the peer sends no acknowledgement for it.
  void seal(bool unacknowledged) {
    unacknowledged_.store(unacknowledged);
    sealed_.store(true);
    if (unacknowledged) {
      if (!ended_.load()) end_later_();
    } else if (outstanding_.load() == 0) {
      finish(absl::OkStatus());
    }
  }
  void finish(const absl::Status& status) {
    if (!ended_.exchange(true)) end_(status);
  }

  // Makes `args`' stage function count every lease it makes and releases against `completion`,
  // which the leases keep alive: the end may come with the last release, after the read is gone.
  // The read (and its tensor lease) ends only once every lease is back: ended earlier (say on a
  // failure), an unregistration could free memory that an outstanding zero-copy lease still
  // exposes to the peer's reads.
  static StageFunction tracked_stage_function(StageFunctionArgs args,
                                              std::shared_ptr<ServedReadCompletion> completion) {
    args.on_release = [completion] { completion->lease_released(); };
    return [inner = MakeStageFunction(std::move(args)), completion = std::move(completion)](
               uint64_t offset, uint32_t length, uint32_t index) -> absl::StatusOr<StageLease> {
      absl::StatusOr<StageLease> lease = inner(offset, length, index);
      if (lease.ok()) completion->lease_made();
      return lease;
    };
  }

 private:
  const End end_;
  const EndLater end_later_;
  std::atomic<int64_t> outstanding_{0};
  std::atomic<bool> sealed_{false};
  std::atomic<bool> unacknowledged_{false};
  std::atomic<bool> ended_{false};
};

// One resolved slice of a served read plan.
struct ReadPlanSlice {
  uint32_t source_slice_index = 0;
  std::string tensor_key;
  uint64_t offset = 0;  // in the tensor
  uint64_t bytes = 0;
  std::shared_ptr<transport::PartitionTensor> tensor;
  std::shared_ptr<MemoryStager> stager;
  std::shared_ptr<transport::NetDev> net_dev;
  StageFunction stage;
  uint64_t segment_bytes = 1;  // largest segment of the slice
  bool zero_copy = false;
};

// "read_plan#" and the decimal request id: a served plan's name and the key of its leases.
std::string read_plan_request_name(uint64_t request_id);

// The profile counters a read's first window is measured by (a snapshot, or a difference of two).
struct RdmaSourceStageSnapshot {
  uint64_t stage_calls = 0;
  uint64_t staged_bytes = 0;
  uint64_t cpu_stage_bytes = 0;
  uint64_t stage_total_us = 0;
  uint64_t cpu_memcpy_us = 0;
  uint64_t mr_us = 0;
  uint64_t mr_cache_hits = 0;
  uint64_t mr_cache_misses = 0;

  // All zero without a profile.
  static RdmaSourceStageSnapshot of(const RdmaSourceStageProfile* profile);
  RdmaSourceStageSnapshot minus(const RdmaSourceStageSnapshot& earlier) const;
};

// One read served to a peer over RDMA: a single tensor read (READ_REQUEST, kind 0) or a read
// plan (kind 1). Created by the request handling or the plan admission, queued on the channel's
// flow state and advanced window by window by the resume pass; always held by shared ownership.
// Touched by one thread at a time (the one serving it), except the completion.
struct RdmaReadSession {
  static constexpr int32_t kTensorRead = 0;
  static constexpr int32_t kPlanRead = 1;

  int32_t kind = kTensorRead;
  ReadRequestPayload legacy_request = {};  // tensor reads: the request, rail set to the device's
  std::string tensor_key;
  std::string request_name;  // the request text; key of the read's staged leases
  std::string progress_key;  // the source transfer's key
  std::shared_ptr<transport::PartitionTensor> legacy_tensor;
  std::shared_ptr<MemoryStager> stager;
  std::shared_ptr<transport::NetDev> net_dev;
  std::shared_ptr<transport::TcpTransport> reply_transport;
  bool zero_copy = false;
  std::unique_ptr<FlowCreditLedger> own_ledger;  // zero-copy reads: their private credit
  FlowCreditLedger* ledger = nullptr;            // own_ledger, else the channel's
  int32_t window_segments = 0;
  std::unique_ptr<StagingWindow> staging_window;
  std::shared_ptr<RdmaSourceStageProfile> stage_profile;
  std::shared_ptr<ServedReadCompletion> completion;
  // Read plans.
  ReadPlanRequestHead plan_head = {};
  uint32_t source_slice_count = 0;
  std::shared_ptr<std::vector<std::shared_ptr<void>>> read_leases;
  bool direct_source_response = false;
  uint32_t read_plan_window_segment_limit = 0;
  std::vector<ReadPlanSlice> slices;
  uint64_t next_slice = 0;
  uint64_t slice_bytes_done = 0;
  uint32_t next_window_seq = 0;
  bool sent_unacknowledged = false;  // a window the peer does not acknowledge went out
  // First-window statistics of the summary line (microseconds since `started_at`).
  uint64_t first_stage_start_us = 0;
  uint64_t first_window_send_us = 0;
  uint32_t first_window_segments = 0;
  RdmaSourceStageSnapshot first_window_snapshot;  // the profile before the first window
  RdmaSourceStageSnapshot first_window_stats;     // what the first window's staging cost
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

// The direct-source reads of one channel waiting on one rail, served in admission order by at
// most one lane runner at a time (`active`).
struct DirectSourceLaneState {
  absl::Mutex mu;
  std::deque<std::shared_ptr<RdmaReadSession>> queue ABSL_GUARDED_BY(mu);
  bool active ABSL_GUARDED_BY(mu) = false;
};

}  // namespace marrowgate::communicator::engine
