#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/misc/utils.h"
#include "core/communicator/transport/read_plan.h"

struct ibv_mr;

namespace marrowgate::communicator::transport {

class PartitionTensor;

// Outcome of one communicator read. A read that fails before any transfer carries only its
// status (and rail 65535).
struct ReadResult {
  absl::Status status;
  uint64_t request_cost_us = 0;     // until the peer's response
  uint64_t read_cost_us = 0;        // data movement
  uint64_t rdma_queue_cost_us = 0;  // queued for the RDMA transport
  uint64_t rdma_regmr_cost_us = 0;  // memory registration
  // Profile (zero unless the request profiled): stamps in microseconds from its creation.
  uint64_t first_response_us = 0;
  uint64_t first_post_us = 0;
  uint64_t first_completion_us = 0;
  uint64_t last_completion_us = 0;
  uint64_t post_to_last_completion_us = 0;
  uint64_t response_events = 0;
  uint64_t response_units = 0;
  uint64_t posted_wrs = 0;
  uint64_t completions = 0;
  uint64_t chunk_events = 0;
  uint64_t chunk_units = 0;
  uint64_t reported_us = 0;
  uint32_t spare_number = 0;  // kept in the record's layout; no read sets it
  uint16_t rail = 65535;      // rail of the local device used; 65535 = none
  std::string device_name;    // local network device used
  std::string spare_text;     // kept in the record's layout; no read sets it
  std::string key;            // key of the tensor or plan read
};

// Where bytes [source_offset, source_offset + bytes) of one source slice land: at local_offset
// of local region local_region_index.
struct SlicePlacement {
  uint32_t local_region_index = 0;
  uint64_t local_offset = 0;
  uint64_t source_offset = 0;
  uint64_t bytes = 0;
};

// One local region of a prepared plan, made readable by RDMA: through its own registered record
// (request-scoped) or through the memory region of the stable-backing chunk holding it.
struct PreparedLocalRegion {
  routing::ReadPlan::LocalRegion region;
  uint16_t rail_id = 0;
  std::string device_name;
  std::shared_ptr<PartitionTensor> tensor;  // request-scoped: owns the region's registration
  struct ibv_mr* mr = nullptr;              // stable backing reuse: the chunk's region
  std::shared_ptr<void> backing_use;        // stable backing reuse: keeps the backing active
};

// The local side of a read plan, prepared before it is sent and immutable afterwards: the plan,
// the one local device and rail every region resolved to, per source slice the placements that
// cover it exactly (sorted by source offset, then region), and every region made readable.
// Shared by the request and the response handling; it keeps the regions' registrations (or the
// stable backing's use) alive as long as it lives.
struct PreparedReadPlan {
  routing::ReadPlan plan;
  std::string local_endpoint_id;  // of the first source slice
  int32_t protocol = 0;           // of the first source slice
  uint16_t rail_id = 0;
  std::string device_name;  // local device that will post the plan's reads
  uint64_t total_bytes = 0;
  std::vector<std::vector<SlicePlacement>> placements;     // one list per source slice
  std::string local_registration_mode = "request_scoped";  // or "stable_backing_reuse"
  std::string fallback_reason;
  std::string stable_backing_id;
  uint64_t stable_backing_chunk_bytes = 0;
  uint32_t stable_backing_chunk_count = 0;
  uint32_t stable_backing_chunk_cache_hits = 0;
  uint32_t stable_backing_chunk_cache_misses = 0;
  uint32_t stable_backing_chunk_waits = 0;
  uint32_t stable_backing_chunk_lazy_registrations = 0;
  bool stable_backing_prewarm_requested = false;
  bool stable_backing_prewarm_complete = false;
  std::shared_ptr<void> backing_use;
  std::vector<PreparedLocalRegion> regions;  // one per plan region, in plan order
  uint32_t local_regions_reused = 0;
  uint32_t local_regions_registered = 0;
};

// One granted window of a read in progress: the units (RDMA READs) it still waits for.
struct ReadWindowRecord {
  int window_id = 0;
  uint32_t window_seq = 0;
  std::vector<uint64_t> source_offsets;  // of the window's segments, in response order
  int pending_units = 0;
  bool more = false;               // further windows follow
  uint32_t response_segments = 0;  // plan windows: the segments the peer announced
};

// What the peer's latest answer said of how it serves a read.
struct ReadResponseFacts {
  bool rdma = false;  // served by one-sided RDMA reads
  std::string peer_nic;
  int16_t peer_rail = 0;
  bool ack = false;     // windows are acknowledged
  bool direct = false;  // read in place, without staging
};

// Process-wide switch for read profiling: from MARROWGATE_COMM_RDMA_READ_PROFILE ("1", "true",
// "TRUE", "True", "ON", "on"), read once; `set_rdma_read_profile_enabled` overrides it. Requests
// take the switch's value when they are created.
bool rdma_read_profile_enabled();
void set_rdma_read_profile_enabled(bool enabled);
bool parse_rdma_read_profile(const char* value);

// The reader side's record of one outstanding read: a tensor read (bytes of one remote tensor
// into a local partition tensor) or a plan read. Shared by the engine's tables, the transport
// queues and callbacks; never copied. Thread-safe: completion is a compare-and-swap (the first
// `complete` wins, fulfils the future and runs the callbacks once), counters are atomic, the
// window queues are under one mutex, callbacks are taken out under their mutex and run outside
// it (so a callback may call back into the request).
class ReadRequest {
 public:
  static constexpr int kTensorRead = 0;
  static constexpr int kPlanRead = 1;

  using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;
  using CompleteCallback = std::function<void(const absl::Status&)>;
  using WindowCallback = std::function<void(const ReadWindowRecord&)>;

  // Tensor read of `local_tensor`'s size from `request_base_offset` of the remote tensor `key`.
  ReadRequest(std::string key, std::string host, uint16_t port,
              std::shared_ptr<PartitionTensor> local_tensor, uint64_t request_base_offset,
              uint64_t seq, uint16_t rail);
  // Plan read; named "read_plan#" + plan id.
  ReadRequest(std::string key, std::string host, uint16_t port,
              std::shared_ptr<PreparedReadPlan> plan, uint64_t plan_id, uint16_t rail);
  ReadRequest(const ReadRequest&) = delete;
  ReadRequest& operator=(const ReadRequest&) = delete;

  std::shared_ptr<PartitionTensor> local_tensor() const { return local_tensor_; }
  std::shared_ptr<PreparedReadPlan> plan() const { return plan_; }

  // The future of the result; may be taken once.
  std::future<ReadResult> get_future() { return promise_.get_future(); }

  // Completes the read with `status` unless it already was; returns true when it already was
  // (nothing is done then).
  bool complete(const absl::Status& status);
  bool is_completed() const { return completed_.load(); }
  // Runs `fn` once after completion: at once when already completed, else stores it.
  void set_on_done(std::function<void()> fn);
  void set_callbacks(ProgressCallback on_progress, CompleteCallback on_complete);

  std::string peer_address() const;
  // The plan name, or key ":" base offset "#" seq.
  std::string request_name() const;

  // Window bookkeeping of the posting paths (all under the pending mutex).
  void add_window(ReadWindowRecord record);
  void note_posted_window(int window_id);
  void record_posted_length(int length);
  void set_window_done_callback(WindowCallback callback);
  void add_posted_units(int units) { posted_units_.fetch_add(units); }
  void set_posting_done() { posting_done_.store(true); }

  // Counts one completed unit; returns whether all posted work is complete (never before
  // `set_posting_done`).
  bool complete_unit(uint64_t bytes);

  // One-sided reads of this request that may still land in its memory. A failure of the request
  // (the first one wins) completes it only once none is outstanding, so its caller never gets
  // memory back that a read can still write. Each returns true when it completed the request
  // with the failure.
  // False (nothing counted) once a failure has completed the request: its caller may have the
  // memory back, so nothing may be posted into it any more.
  bool expect_reads(int n);
  // `n` expected reads were not posted because of `failure`.
  bool cancel_expected_reads(int n, const absl::Status& failure);
  bool fail_reads(const absl::Status& failure) { return cancel_expected_reads(0, failure); }
  // One expected read completed with `status`: kFailed when this completed the request with its
  // failure, kDrained when no expected read is left and none failed, else kPending.
  enum class ReadsState { kPending, kDrained, kFailed };
  ReadsState finish_read(const absl::Status& status);
  void add_progress(uint64_t bytes);

  // The receive path's hold on the local memory: `begin_writes` before anything may be written
  // into it or a one-sided read into it is posted (false once writes are closed: nothing may be
  // written or posted then), `end_writes` once nothing of that hold can write any more (posted
  // reads are counted by `expect_reads`). `close_writes` refuses later holds and waits up to
  // `timeout` for the current ones to end and for every posted read to settle; true when none
  // is left.
  bool begin_writes();
  void end_writes();
  bool close_writes(absl::Duration timeout);
  // Whether the local memory of the read (its tensor, or any region of its plan) overlaps
  // [address, end).
  bool writes_into(uint64_t address, uint64_t end) const;
  uint64_t progress_bytes() const { return progress_bytes_.load(); }

  void mark_response();
  void set_response_facts(ReadResponseFacts facts);
  ReadResponseFacts response_facts() const;
  void mark_read_cost();
  void mark_queue_cost();
  void mark_regmr_cost();
  void note_response_units(uint32_t n);
  void note_posted(uint32_t n);
  void note_completion();
  void note_chunk(uint32_t n);
  void note_time_us(uint64_t us);

  const std::string key;
  const std::string name;  // plan reads only
  const std::string host;
  const uint16_t port;
  const uint64_t request_base_offset;
  const uint64_t seq;  // request number, or plan id
  const uint16_t rail;
  const uint64_t total_bytes;
  const int kind;
  const bool profile;
  std::atomic<uint64_t> stage_hint{0};  // stage unit proposed by the peer, 0 = none

 private:
  ReadsState settle_reads_(int n, const absl::Status& failure);
  uint64_t elapsed_us_() const;
  static void stamp_once_(std::atomic<uint64_t>& stamp, uint64_t value);
  void init_result_(std::string device_name);

  const std::shared_ptr<PartitionTensor> local_tensor_;
  const std::shared_ptr<PreparedReadPlan> plan_;
  const std::chrono::steady_clock::time_point created_at_ = std::chrono::steady_clock::now();

  std::promise<ReadResult> promise_;
  std::atomic<bool> completed_{false};

  absl::Mutex done_mu_;
  std::function<void()> on_done_ ABSL_GUARDED_BY(done_mu_);

  // The clock hooks run on the pollers' and receive threads without a lock: the stopwatch's
  // words are read and written atomically (lap_), and the four costs are kept apart from the
  // result until `complete` copies them in.
  misc::Stopwatch stopwatch_{true};
  std::atomic<uint64_t> request_cost_us_{0};
  std::atomic<uint64_t> read_cost_us_{0};
  std::atomic<uint64_t> queue_cost_us_{0};
  std::atomic<uint64_t> regmr_cost_us_{0};
  uint64_t lap_();

  // Filled at construction and by `complete`.
  mutable absl::Mutex result_mu_;
  ReadResult result_ ABSL_GUARDED_BY(result_mu_);
  ReadResponseFacts response_facts_ ABSL_GUARDED_BY(result_mu_);

  std::atomic<uint64_t> first_response_us_{0};
  std::atomic<uint64_t> first_post_us_{0};
  std::atomic<uint64_t> first_completion_us_{0};
  std::atomic<uint64_t> last_completion_us_{0};
  std::atomic<uint64_t> response_events_{0};
  std::atomic<uint64_t> response_units_{0};
  std::atomic<uint64_t> posted_wrs_{0};
  std::atomic<uint64_t> completions_{0};
  std::atomic<uint64_t> chunk_events_{0};
  std::atomic<uint64_t> chunk_units_{0};
  std::atomic<uint64_t> reported_us_{0};

  std::atomic<int> posted_units_{0};
  std::atomic<int> completed_units_{0};
  std::atomic<bool> posting_done_{false};

  absl::Mutex pending_mu_;
  std::deque<ReadWindowRecord> window_entries_ ABSL_GUARDED_BY(pending_mu_);
  std::deque<int> posted_window_ids_ ABSL_GUARDED_BY(pending_mu_);
  std::deque<int> posted_lengths_ ABSL_GUARDED_BY(pending_mu_);
  WindowCallback window_done_callback_ ABSL_GUARDED_BY(pending_mu_);

  mutable absl::Mutex reads_mu_;
  int expected_reads_ ABSL_GUARDED_BY(reads_mu_) = 0;
  absl::Status read_failure_ ABSL_GUARDED_BY(reads_mu_);
  bool failed_ ABSL_GUARDED_BY(reads_mu_) = false;  // a failure completed the request

  absl::Mutex writes_mu_;
  int writers_ ABSL_GUARDED_BY(writes_mu_) = 0;
  bool writes_closed_ ABSL_GUARDED_BY(writes_mu_) = false;

  std::atomic<uint64_t> progress_bytes_{0};
  absl::Mutex callback_mu_;
  ProgressCallback on_progress_ ABSL_GUARDED_BY(callback_mu_);
  CompleteCallback on_complete_ ABSL_GUARDED_BY(callback_mu_);
};

// An already-ready future of a read that failed before any request existed: INTERNAL `message`.
std::future<ReadResult> failed_read_future(absl::string_view message);

}  // namespace marrowgate::communicator::transport
