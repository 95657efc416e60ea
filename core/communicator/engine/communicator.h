#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/engine/communicator_settings.h"
#include "core/communicator/engine/stable_local_backing_descriptor.h"
#include "core/communicator/engine/tensor_read_gates.h"
#include "core/communicator/engine/transfer_progress.h"
#include "core/communicator/misc/map.h"
#include "core/communicator/misc/queue.h"
#include "core/communicator/transport/mtcp_lane_bounds.h"
#include "marrowgate/communicator/v1/communicator_config.pb.h"

namespace marrowgate::common::memory {
class PinnedBufferPool;
}

namespace marrowgate::communicator::routing {
struct ReadPlan;
}

namespace marrowgate::communicator::transport {
class MTcpTransport;
class NetDev;
class PartitionTensor;
struct PreparedReadPlan;
class RdmaContext;
class ReadRequest;
class TcpContext;
struct RdmaReadSegment;
class TcpTransport;
struct ReadResult;
}  // namespace marrowgate::communicator::transport

namespace marrowgate::communicator::engine {

class Channel;
class Communicator;
class EngineMessage;
class GpuVramRdmaStager;
class GpuVramStagingPool;
class HostPinnedCpuStager;
class HostPinnedGpuStager;
class MemoryStager;
class MrCache;
class MtcpTransferCompletionTracker;
class StageLease;
class StageLeaseRegistry;
class StagingWindow;
struct StageLeaseKey;
struct StagedWindow;
class StableLocalBackingState;
class FlowCreditLedger;
struct DirectSourceLaneState;
struct PendingRdmaRead;
struct PlanSliceEntry;
struct RdmaReadSession;
class ServedReadCompletion;
struct StableLocalBackingSourceViewState;
struct PreparedStableSource;

// The tensor has a usable memory region on the device: attached, registration done, region
// present. Never waits.
bool has_ready_mr(const transport::PartitionTensor& tensor, const transport::NetDev& dev);

// One GPU-staged MTCP channel slot; the last reference gives the slot back.
class GpuChannelLease {
 public:
  explicit GpuChannelLease(Communicator* owner) : owner_(owner) {}
  ~GpuChannelLease();
  GpuChannelLease(const GpuChannelLease&) = delete;
  GpuChannelLease& operator=(const GpuChannelLease&) = delete;

 private:
  Communicator* const owner_;
};

// The per-daemon transfer engine: registers local tensors for peers to read, serves their reads
// over multi-connection TCP (MTCP), and reads peers' tensors into local host or GPU memory.
//
// Peers talk over one TCP control connection per channel (engine messages); bulk bytes travel on
// the channel's MTCP lanes. Accepted channels (peers reading from us) are served by the request
// dispatcher on the listener context's event-loop thread, which hands the staging to the MTCP
// read-task worker; opened channels (us reading from peers) are fed by the request send loop and
// answered on the connector context's event-loop thread. With RDMA enabled, READ_PLAN_REQUESTs
// are admitted by the admission workers and served by the read-plan execution workers.
//
// Nothing is authenticated: a tensor key is all a reader needs, so keys minted for remote reading
// must be unguessable (16 or more bytes from the OS random source).
//
// Construction never fails: an invalid configuration ends the process with a fatal log line.
// Thread-safety: every public operation may be called from any thread; each table has its own
// mutex, none is held across a socket call, a transport call or a callback. The destructor must
// run on a thread that is none of the engine's; it stops the workers, closes every channel and
// fails every read still pending with Cancelled "communicator shutting down".
class Communicator {
 public:
  struct PinnedStagingPools {
    std::shared_ptr<common::memory::PinnedBufferPool> gpu_pool;  // comm_gpu; required
    std::shared_ptr<common::memory::PinnedBufferPool> cpu_pool;  // comm_cpu; empty: gpu_pool
    bool preregister_gpu_pool = false;
    bool preregister_cpu_pool = false;
    absl::Duration staging_wait_timeout = absl::ZeroDuration();  // <= 0: 30 s
  };

  struct RegisterTensorOptions {
    bool register_mr = false;
    bool gpu_tcp_staging = false;
    bool skip_mr_wait = false;
    bool direct_rdma_enabled = false;
    bool direct_rdma_required = false;
    // The file a host tensor is mapped from (a memfd mapped at `address`), from `file_offset`
    // on: MTCP lanes send the tensor's reads from the file. The communicator keeps a descriptor
    // of its own; -1: none (sent from the mapping).
    int file_fd = -1;
    uint64_t file_offset = 0;
    // Keeps the tensor's memory mapped: held by the registration and by every MTCP send from
    // the tensor's own memory until its lane is done with it. A tensor with one is withdrawn
    // even when its reads outlast the unregistration's drain (its sends hold the memory).
    std::shared_ptr<const void> keepalive;
  };

  static constexpr int kGpuMemory = 1;
  static constexpr absl::Duration kUnregisterDrainTimeout = absl::Seconds(600);

  // `sysfs_root`: where the PCI paths of RDMA devices and GPUs are looked up (tests lay out
  // their own tree).
  Communicator(const marrowgate::communicator::v1::CommunicatorConfig& config,
               PinnedStagingPools pools, unsigned int channel_ttl_seconds,
               std::string sysfs_root = "/sys");
  ~Communicator();
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  // Opens the control listener on host:port (port 0: the system picks one). A positive
  // conn_count replaces the configured lane count and must lie in [2, 64] (InvalidArgument
  // otherwise, nothing opened). Internal "failed to open server <host>:<port>" when the listener
  // cannot be opened.
  absl::Status init(const std::string& host, uint16_t port, int32_t conn_count);
  int local_port() const;

  // Makes [address, address + bytes) readable by peers under `key` (mem_type 1: GPU memory of
  // GPU dev_id, else host memory). Replaces an earlier registration of the key.
  absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                               int mem_type, int dev_id, RegisterTensorOptions options);
  // Waits (up to 600 s) for the reads served from the key, then withdraws it. Unknown keys: OK.
  // DeadlineExceeded when reads outlast the wait, the key left registered and retiring, unless
  // the tensor has a keep-alive: then it is withdrawn all the same (OK), its reads still in
  // flight holding its memory.
  absl::Status unregister_tensor(const std::string& key);

  // Reads `bytes` bytes from `offset` of the peer's tensor `key` into local memory at `address`.
  // The future completes when the bytes are in place or the read failed.
  std::future<transport::ReadResult> read_tensor(const std::string& key, uint64_t address,
                                                 uint64_t bytes, int mem_type, int dev_id,
                                                 const std::string& host, uint16_t port,
                                                 uint64_t offset);

  // Ends every read or read plan of ours still in progress whose local memory overlaps
  // [address, address + bytes): each completes with Cancelled, a late answer for it is discarded,
  // and the channel of a read that already went to its peer is failed and dropped (its lanes
  // carry no framing, so the rest of that read's bytes cannot be skipped; its RDMA queue pairs
  // go, which flushes the READs posted on them; other reads on it fail too). Returns OK once
  // nothing more of those reads can be written into the range and every READ posted for them
  // has settled;
  // DeadlineExceeded when a receive into it was still running after `timeout` (the memory must
  // then be kept).
  absl::Status cancel_reads_into(uint64_t address, uint64_t bytes,
                                 absl::Duration timeout = absl::Seconds(10));

  // Forgets the opened channel to host:port and closes it; the reads sent on it end Unavailable
  // (returns once none of them writes any more). Internal "could not find the connection" when
  // there is none.
  absl::Status close_connection(const std::string& host, uint16_t port);

  // Stable local backings: long-lived host regions peers read chunk by chunk. Without RDMA an
  // activation does nothing and returns OK. Deactivation removes the backing and waits (without
  // limit) until its readers are gone; always OK. A source view binds a tensor key to one slot of
  // an active backing; it keeps its own keep-alive and survives the backing's deactivation.
  absl::Status activate_stable_local_backing(const StableLocalBackingDescriptor& descriptor,
                                             std::shared_ptr<void> keepalive);
  absl::Status deactivate_stable_local_backing(absl::string_view backing_id);
  absl::Status register_stable_source_view(const StableLocalBackingSourceViewRequest& request);
  std::shared_ptr<StableLocalBackingState> find_stable_local_backing(
      absl::string_view backing_id) const;
  std::shared_ptr<StableLocalBackingSourceViewState> find_stable_source_view(
      absl::string_view tensor_key) const;
  // The region of the backing chunk that holds `view`, registered on `dev`'s rail, with a use
  // of the backing (InvalidArgument without a view or device; FailedPrecondition when the
  // backing is not active or retiring; the chunk registration's error otherwise).
  absl::StatusOr<PreparedStableSource> prepare_stable_source_view(
      const std::string& tensor_key, const std::shared_ptr<StableLocalBackingSourceViewState>& view,
      const std::shared_ptr<transport::NetDev>& dev);

  // The local side of a read plan, prepared before it is sent: placements covering every source
  // slice exactly (each inside its region), one device and rail for every region, and every
  // region made readable (a stable local backing's chunk regions where the regions lie in one,
  // else a registration of each region for this request). InvalidArgument, FailedPrecondition,
  // Unimplemented or Internal with the message naming the fault; blocks while registering.
  absl::StatusOr<std::shared_ptr<transport::PreparedReadPlan>> prepare_read_plan(
      const routing::ReadPlan& plan, uint64_t request_id, const std::string& tensor_key);
  // Reads a plan's source slices from the peer at host:port into its local regions. Refusals
  // (engine not initialised, RDMA off, an empty or non-RDMA plan, a failed preparation) come back
  // as an already satisfied future; a plan queued after shutdown began completes with Cancelled
  // "communicator shutting down". Waits only for the preparation, never for the peer.
  std::future<transport::ReadResult> read_plan(const routing::ReadPlan& plan,
                                               const std::string& host, uint16_t port);

  // Tensor read leases of served reads.
  absl::StatusOr<std::shared_ptr<TensorReadLease>> acquire_tensor_read_lease(
      const std::string& key) {
    return read_gates_.acquire(key);
  }

  // Registers a source tensor on `dev` once, however many callers ask at the same time for the
  // same tensor and device (they wait for the one registration); OK when the tensor then has a
  // usable region there. InvalidArgument for a missing argument; Internal when the device cannot
  // take the registration or it left no region. Blocks while the registration runs.
  absl::Status ensure_lazy_source_mr(const std::shared_ptr<transport::PartitionTensor>& tensor,
                                     const std::shared_ptr<transport::NetDev>& dev);
  size_t lazy_mr_inflight() const;  // registrations in progress (for tests)

  // GPU-staged MTCP channel slots: an empty lease when no limit applies; ResourceExhausted
  // "GPU staging pool capacity exceeded: ..." at the limit.
  absl::StatusOr<std::shared_ptr<GpuChannelLease>> acquire_gpu_channel_lease();

  // None with RDMA disabled; else the RDMA context's best device (warning when there is none).
  std::shared_ptr<transport::NetDev> select_rdma_device(int dev_type, int dev_id,
                                                        const std::string& key, int rail_id);

  // Source transfers in progress (their progress lines and keep-alives).
  std::shared_ptr<TransferProgressState> begin_source_transfer(const std::string& request,
                                                               const std::string& peer,
                                                               const std::string& transport,
                                                               uint64_t total_bytes,
                                                               std::shared_ptr<void> keepalive) {
    return source_transfers_.begin(request, peer, transport, total_bytes, std::move(keepalive));
  }
  std::shared_ptr<TransferProgressState> find_source_transfer(const std::string& transfer_key) {
    return source_transfers_.find(transfer_key);
  }
  void end_source_transfer(const std::string& transfer_key, const absl::Status& status) {
    source_transfers_.end(transfer_key, status);
  }

  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> snapshot_channels() const;

  const CommunicatorSettings& settings() const { return settings_; }
  int32_t tcp_conn_count() const { return tcp_conn_count_.load(); }
  int32_t read_plan_admission_workers() const { return worker_counts_.admission; }
  int32_t read_plan_direct_source_workers() const { return worker_counts_.direct_source; }
  bool initialized() const { return initialized_.load(); }
  bool rdma_enabled() const { return settings_.enable_rdma && rdma_context_ != nullptr; }
  // For tests: the gate table, the pending reader-side requests and the registered tensors.
  const TensorReadGates& read_gates() const { return read_gates_; }
  size_t pending_requests() const { return pending_.size(); }
  bool has_tensor(const std::string& key) const { return tensors_.get(key) != nullptr; }
  size_t tensor_count() const { return tensors_.size(); }

 private:
  friend class GpuChannelLease;
  friend class CommunicatorTestPeer;  // tests: steps no public call can put in a chosen state
  struct MtcpReadTask;
  struct ReadPlanAdmissionTask;
  struct ReadPlanExecutionTask;
  struct PrewarmJob;
  struct DeadlineEntry;
  using Message = std::shared_ptr<EngineMessage>;
  using Transport = std::shared_ptr<transport::TcpTransport>;
  using ChannelPtr = std::shared_ptr<Channel>;

  void release_gpu_channel_slot_();

  // Threads.
  void do_read_request_loop_();
  // A read for a peer without a channel: queued behind the connect to that peer, which runs on
  // a thread of its own and then sends (or fails) every read waiting for it.
  void connect_then_send_(std::shared_ptr<transport::ReadRequest> request, const std::string& key);
  void run_connect_(const std::string& host, uint16_t port, const std::string& key);
  void join_connectors_();
  // Sends one read on its peer's channel (steps after the channel is found or opened).
  void send_read_request_(const std::shared_ptr<transport::ReadRequest>& request,
                          const ChannelPtr& channel, const std::string& key);
  void maintenance_loop_();
  void deadline_loop_();
  void prewarm_worker_();
  void admission_worker_();
  void read_plan_execution_loop_();
  void mtcp_read_task_worker_();

  // Construction helpers.
  // The device count and one initialised VRAM staging pool and stager per device; an error
  // carries the fatal message.
  absl::Status prepare_vram_();
  void preregister_vram_();
  void preregister_pinned_();
  absl::Status start_stable_local_backing_prewarm_(
      const std::shared_ptr<StableLocalBackingState>& state);
  // The first device of each rail, in device order, that is its rail's primary.
  std::vector<std::pair<uint16_t, std::shared_ptr<transport::NetDev>>> visible_rdma_rails_() const;
  void run_stable_local_backing_prewarm_job_(const PrewarmJob& job);

  // Channels.
  ChannelPtr find_channel_(const std::string& key) const;
  bool store_channel_(const std::string& key, ChannelPtr channel);
  bool erase_channel_if_same_(const std::string& key, const Channel* channel);
  ChannelPtr make_channel_(Transport control) const;
  int on_new_client_(Transport transport);
  int on_accepted_receive_(const Transport& transport);
  void on_accepted_close_(const Transport& transport);
  absl::StatusOr<ChannelPtr> do_create_channel_(const std::string& host, uint16_t port);
  // Closes a channel and forgets it (when it is still the one stored under the key); the reads
  // waiting on it (for its lanes, or for an answer on an opened channel's key) fail Unavailable,
  // each once no receive writes into its memory any more.
  // True when it was still stored under the key (and is now erased).
  bool drop_channel_(const std::string& key, const ChannelPtr& channel, const char* why);
  // One pass of the channel GC over a snapshot of the table at `now_s` (seconds of the
  // communicator clock): expired channels are dropped, and so are channels whose MTCP transport
  // failed.
  void collect_channels_(const std::vector<std::pair<std::string, ChannelPtr>>& snapshot,
                         int64_t now_s);
  // The staging-credit reaper's pass over one channel: leases older than `ttl` are released,
  // their transfers ended and their requesters told where the request key names one.
  void reap_stage_leases_(const std::string& channel_key, const ChannelPtr& channel,
                          absl::Duration ttl);
  // Fails and forgets the reads pending on an opened channel's key.
  void fail_pending_for_peer_(const std::string& peer, const absl::Status& status);

  // Source side.
  // The read lease of a served read of `tensor`, looked up under `key` just before: refused
  // (NotFound) when the key no longer maps to that record.
  absl::StatusOr<std::shared_ptr<TensorReadLease>> lease_served_tensor_(
      const std::string& key, const transport::PartitionTensor* tensor);
  int on_receive_request_(const ChannelPtr& channel, const Transport& transport,
                          const Message& message);
  int on_read_request_(const ChannelPtr& channel, const Transport& transport,
                       const Message& message);
  int on_read_plan_request_(const ChannelPtr& channel, const Transport& transport,
                            const Message& message);
  int on_read_done_(const ChannelPtr& channel, const Transport& transport, const Message& message);
  int on_rdma_connect_request_(const ChannelPtr& channel, const Transport& transport,
                               const Message& message);
  int on_mtcp_connect_request_(const ChannelPtr& channel, const Transport& transport,
                               const Message& message);
  absl::Status serve_mtcp_read_(const ChannelPtr& channel, const Transport& transport,
                                const Message& request,
                                std::shared_ptr<transport::PartitionTensor> tensor,
                                std::shared_ptr<TensorReadLease> lease);
  // Serves a READ_REQUEST over RDMA. A failure is the read's own; `*answered` says whether the
  // peer was already told (by the resume pass that failed the read), else the caller answers.
  absl::Status rdma_session_(const ChannelPtr& channel, const Transport& transport,
                             const Message& request,
                             std::shared_ptr<transport::PartitionTensor> tensor,
                             std::shared_ptr<TensorReadLease> lease, bool* answered);
  // Drives the channel's pending reads as credit allows; every read it fails is answered and
  // its transfer ended. Returns the first failure of the pass (OK when another pass was running:
  // that one drives the reads). `watched`, when this pass fails it, gets its failure in
  // `*watched_failure`.
  absl::Status rdma_resume_(const ChannelPtr& channel, const RdmaReadSession* watched = nullptr,
                            absl::Status* watched_failure = nullptr);
  absl::StatusOr<std::shared_ptr<RdmaReadSession>> admit_read_plan_request(
      const ReadPlanAdmissionTask& task);
  // The steps of admit_read_plan_request, one slice at a time, then over all of them.
  struct AdmittedPlanSlice;
  // Resolves one slice: its tensor, range and read lease (added to `leases`), the session's one
  // device and how the slice is read.
  absl::StatusOr<AdmittedPlanSlice> admit_plan_slice_(const PlanSliceEntry& entry,
                                                      RdmaReadSession& session,
                                                      std::vector<std::shared_ptr<void>>& leases);
  // The device a slice is read through: the requested rail among the tensor's own devices, else
  // its first; a host tensor follows the session's device once the plan has one.
  absl::StatusOr<std::shared_ptr<transport::NetDev>> select_plan_source_device_(
      AdmittedPlanSlice& slice, const std::shared_ptr<StableLocalBackingSourceViewState>& view,
      const RdmaReadSession& session);
  // The slice's stager, and whether it is read in place (zero copy) and through which region.
  absl::Status choose_plan_source_read_(
      AdmittedPlanSlice& slice, const std::shared_ptr<StableLocalBackingSourceViewState>& view,
      const std::shared_ptr<transport::NetDev>& dev, std::vector<std::shared_ptr<void>>& leases);
  // A plan whose every slice is read in place from host memory gets a direct-source response
  // with a ledger of its own; any other plan takes credit from the channel's ledger.
  static absl::Status choose_plan_response_ledger_(const std::vector<AdmittedPlanSlice>& slices,
                                                   FlowCreditLedger* channel_ledger,
                                                   RdmaReadSession& session);
  // The session's read slices: segment size and stage function of each admitted slice.
  void add_plan_read_slices_(const std::vector<AdmittedPlanSlice>& slices,
                             int32_t flow_window_segments, RdmaReadSession& session);
  struct ReadPlanPumpResult {
    absl::Status status;
    bool made_progress = false;
    bool completed = false;
  };
  ReadPlanPumpResult drive_tensor_read_(const ChannelPtr& channel, RdmaReadSession& session);
  // Hands an admitted read plan to execution: a direct-source response to its rail's lane, a
  // staged one to the channel's pending reads and a staged resume. Unavailable once the
  // execution queue was closed at shutdown.
  absl::Status schedule_direct_source_execution_(const ChannelPtr& channel,
                                                 const std::shared_ptr<RdmaReadSession>& session);
  absl::Status schedule_staged_read_plan_resume_(const ChannelPtr& channel,
                                                 const std::shared_ptr<RdmaReadSession>& session);
  void run_direct_source_lane_(const ChannelPtr& channel,
                               const std::shared_ptr<DirectSourceLaneState>& lane);
  void resume_read_plan_channel_(const ChannelPtr& channel);
  // Sends windows of one read plan until it is complete, credit runs out or an error occurs.
  ReadPlanPumpResult send_read_plan_windows_(const ChannelPtr& channel, RdmaReadSession& session);
  void log_source_stage_summary_(const RdmaReadSession& session, const absl::Status& status) const;
  std::shared_ptr<MemoryStager> rdma_stager_for_(const transport::PartitionTensor& tensor,
                                                 const transport::NetDev& dev,
                                                 int32_t* backend) const;
  // The end of a served read's transfer: at once with a status, or one acknowledgement
  // time-to-live after its last window when the peer acknowledges none of it.
  std::shared_ptr<ServedReadCompletion> served_read_completion_(const std::string& transfer_key);
  // Ends a served read's transfer once `delay` has passed (the maintenance loop's next pass).
  void end_source_transfer_after_(const std::string& transfer_key, absl::Duration delay);
  void end_due_source_transfers_(absl::Time now);
  void process_mtcp_read_task_(MtcpReadTask task);
  // The steps of process_mtcp_read_task_, over the read's state.
  struct MtcpStagingCall;
  // The channel's flow state and MTCP transport, the stager and the segment size of the read.
  absl::Status bind_mtcp_staging_(MtcpStagingCall& call);
  // Stages and sends the read window by window as credit comes back; fails the read when
  // staging fails, at shutdown or when no credit came within the staging wait.
  void send_mtcp_windows_(const MtcpStagingCall& call, StagingWindow& window);
  // Registers one staged window's leases and hands the window to the lanes.
  void send_mtcp_window_(const MtcpStagingCall& call, StagedWindow& staged);
  // The end of one sent segment: its lease given back, its credit returned, progress advanced.
  void release_sent_mtcp_segment_(StageLeaseRegistry& registry, const StageLease& lease,
                                  const StageLeaseKey& lease_key,
                                  MtcpTransferCompletionTracker& tracker,
                                  const std::string& transfer_key, uint32_t length, int32_t status);
  // Sleeps `backoff`, or less when a sent segment gives credit back after `epoch`.
  void wait_for_staging_credit_(uint64_t epoch, absl::Duration backoff);
  void fail_mtcp_staging_(const MtcpStagingCall& call, const absl::Status& status);
  void fail_mtcp_read_task_(const MtcpReadTask& task, const absl::Status& status);
  int send_read_failed_(const Transport& transport, const char (&key_field)[512], uint64_t offset,
                        uint64_t request_id, int32_t reason);
  int send_read_plan_failed_(const Transport& transport, uint64_t request_id, int32_t status);
  std::shared_ptr<MemoryStager> stager_for_(const transport::PartitionTensor& tensor) const;

  // Requester side.
  int on_receive_response_(const ChannelPtr& channel, const Transport& transport,
                           const Message& message);
  int on_read_response_(const ChannelPtr& channel, const Transport& transport,
                        const Message& message);
  int on_read_failed_(const Message& message);
  int on_read_plan_failed_(const Message& message);
  // A READ_PLAN_RESPONSE_EX window: mapped onto the request's prepared plan and posted.
  int on_read_plan_response_(const ChannelPtr& channel, const Transport& transport,
                             const Message& message);
  int on_mtcp_connect_response_(const ChannelPtr& channel, const Transport& transport,
                                const Message& message);
  // The RDMA window form of READ_RESPONSE_EX: its READs are checked against the destination and
  // posted through the endpoint of the window's device pair.
  int on_rdma_window_(const ChannelPtr& channel, const Transport& transport,
                      const std::string& pending,
                      const std::shared_ptr<transport::ReadRequest>& request,
                      const Message& message);
  // Posts a window's READs through the endpoint (local device, peer_nic) of the channel,
  // connecting it first when it is not ready. Every failure fails the request and forgets
  // `pending`.
  void post_rdma_reads_(const ChannelPtr& channel, const Transport& transport,
                        const std::string& pending,
                        const std::shared_ptr<transport::ReadRequest>& request,
                        const std::string& peer_nic,
                        std::vector<transport::RdmaReadSegment> segments);
  int on_rdma_connect_response_(const ChannelPtr& channel, const Transport& transport,
                                const Message& message);
  int on_rdma_connect_failed_(const ChannelPtr& channel, const Transport& transport,
                              const Message& message, bool response_form);
  // The timed retry of an endpoint that failed: a new attempt for its waiting reads once its
  // back-off has passed.
  void run_rdma_handshake_(const ChannelPtr& channel, const std::string& local_nic,
                           const std::string& peer_nic);
  void schedule_handshake_retry_(const ChannelPtr& channel, const std::string& local_nic,
                                 const std::string& peer_nic, absl::Duration delay);
  // Forgets each request's pending entry and fails it (once no READ of it can still land).
  void fail_rdma_waiters_(std::vector<PendingRdmaRead> waiters, const absl::Status& status);
  // A read taken by read_tensor or read_plan: its progress (when `progress` is set) advanced
  // as bytes land, and on completion its pending entry and its live-read entry forgotten and its
  // progress finished; registered as a live read.
  void track_live_read_(const std::shared_ptr<transport::ReadRequest>& request,
                        const std::string& pending,
                        std::shared_ptr<TransferProgressState> progress);
  void forget_live_read_(const transport::ReadRequest* request);
  // The steps of prepare_read_plan, over the call's state.
  struct ReadPlanPrepareCall;
  // The RDMA device for one of the plan's regions; its time counts as rail resolution.
  std::shared_ptr<transport::NetDev> choose_plan_device_(ReadPlanPrepareCall& call,
                                                         size_t region_index);
  // One device and rail for every region of the plan.
  absl::Status bind_plan_device_(ReadPlanPrepareCall& call);
  // Makes the regions readable through the chunk regions of the stable local backing they lie
  // in; when that cannot be done, only records why (the request-scoped path follows).
  void reuse_stable_backing_(ReadPlanPrepareCall& call);
  // Registers each region for this request on the plan's device.
  absl::Status register_plan_regions_(ReadPlanPrepareCall& call);
  void log_read_plan_prepare_(const ReadPlanPrepareCall& call) const;
  void log_read_plan_prepared_(const ReadPlanPrepareCall& call, double total_prepare_ms) const;
  // Completes a read whose channel was failed or dropped once no receive can still write into
  // its memory (waiting until `deadline` at most, then with an ERROR line).
  void complete_after_lane_writes_(transport::ReadRequest& request, const absl::Status& status,
                                   absl::Time deadline);
  static constexpr absl::Duration kLaneWritesBound = absl::Seconds(10);
  // Reads handed to a channel's MTCP transport before its lanes connected; failed with
  // `status` when the lanes never come.
  void fail_awaiting_lanes_(const Channel* channel, const absl::Status& status);

  // ---- members; destroyed in reverse order ----
  std::atomic<bool> stopping_{false};
  std::atomic<bool> initialized_{false};
  absl::Mutex stop_mu_;  // wakes the maintenance loop at shutdown
  bool stop_requested_ ABSL_GUARDED_BY(stop_mu_) = false;
  std::shared_ptr<transport::TcpContext> server_tcp_context_;
  std::shared_ptr<transport::TcpContext> client_tcp_context_;
  std::shared_ptr<transport::RdmaContext> rdma_context_;
  std::string listen_host_;  // the control listener's host text, written by init
  misc::BlockingQueue<std::shared_ptr<transport::ReadRequest>> read_requests_;
  misc::ConcurrentMap<transport::ReadRequest> pending_;
  // Every read taken by read_tensor or read_plan and not completed yet, for cancel_reads_into.
  absl::Mutex live_mu_;
  absl::flat_hash_map<const transport::ReadRequest*, std::weak_ptr<transport::ReadRequest>>
      live_reads_ ABSL_GUARDED_BY(live_mu_);
  // Cancelled reads whose receive had not ended when their cancel gave up waiting.
  std::vector<std::shared_ptr<transport::ReadRequest>> undrained_reads_ ABSL_GUARDED_BY(live_mu_);
  absl::Mutex awaiting_mu_;
  absl::flat_hash_map<const Channel*, std::vector<std::weak_ptr<transport::ReadRequest>>>
      awaiting_lanes_ ABSL_GUARDED_BY(awaiting_mu_);
  mutable absl::Mutex channels_mu_;
  absl::flat_hash_map<std::string, ChannelPtr> channels_ ABSL_GUARDED_BY(channels_mu_);
  // Channels being opened, by key, with the reads waiting for them; and the thread of each
  // connect (one per peer being connected, reaped once done, joined at shutdown).
  struct Connector {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  absl::Mutex connect_mu_;
  absl::flat_hash_map<std::string, std::vector<std::shared_ptr<transport::ReadRequest>>> connecting_
      ABSL_GUARDED_BY(connect_mu_);
  std::vector<Connector> connectors_ ABSL_GUARDED_BY(connect_mu_);
  misc::KeyedMap<transport::PartitionTensor> tensors_;
  std::thread read_request_thread_;
  std::thread maintenance_thread_;
  std::atomic<int32_t> tcp_conn_count_{2};
  // MTCP reads of host tensors go through the CPU stager as GPU ones do, instead of being sent
  // from the tensor's memory (tests of the staged road set it; see mtcp_stage_function).
  std::atomic<bool> stage_host_mtcp_sends_{false};
  // How long the lanes of the MTCP transports made from now on wait on their peer (tests shorten
  // it before the first read).
  transport::MTcpLaneBounds lane_bounds_;
  std::atomic<uint64_t> next_request_id_{1};
  const marrowgate::communicator::v1::CommunicatorConfig config_;
  const uint64_t channel_ttl_seconds_;
  CommunicatorSettings settings_;
  ReadPlanWorkerCounts worker_counts_;
  std::shared_ptr<HostPinnedGpuStager> gpu_stager_;
  absl::flat_hash_map<int, std::shared_ptr<GpuVramRdmaStager>> vram_stagers_;
  absl::flat_hash_map<int, std::shared_ptr<GpuVramStagingPool>> vram_pools_;
  std::shared_ptr<common::memory::PinnedBufferPool> gpu_pool_;
  std::shared_ptr<common::memory::PinnedBufferPool> cpu_pool_;
  bool preregister_gpu_pool_ = false;
  bool preregister_cpu_pool_ = false;
  std::shared_ptr<HostPinnedCpuStager> cpu_stager_;
  std::unique_ptr<MrCache> mr_cache_;
  SourceTransferTable source_transfers_;
  TensorReadGates read_gates_;
  absl::Duration unregister_drain_timeout_ = kUnregisterDrainTimeout;  // tests shorten it first
  // For tests: runs between a served read's tensor lookup and its lease (a seam that holds that
  // moment open).
  absl::Mutex lookup_hook_mu_;
  std::function<void(const std::string& key)> after_tensor_lookup_ ABSL_GUARDED_BY(lookup_hook_mu_);
  // For tests: runs once an MTCP read's answer is sent, before the read is queued.
  std::function<void()> after_mtcp_answer_ ABSL_GUARDED_BY(lookup_hook_mu_);
  absl::flat_hash_map<std::string, std::shared_ptr<HostPinnedCpuStager>> nic_cpu_stagers_;
  absl::flat_hash_map<int, std::shared_ptr<HostPinnedGpuStager>> gpu_host_stagers_;
  // RDMA handshake scheduler (deadline loop).
  absl::Mutex deadline_mu_;
  std::vector<std::shared_ptr<DeadlineEntry>> deadline_heap_ ABSL_GUARDED_BY(deadline_mu_);
  bool deadline_stop_ ABSL_GUARDED_BY(deadline_mu_) = false;
  // Tests: told of every due entry, before it runs.
  std::function<void(const std::string& local_nic, const std::string& peer_nic)> deadline_observer_
      ABSL_GUARDED_BY(deadline_mu_);
  std::atomic<bool> deadline_started_{false};
  std::thread deadline_thread_;
  // Workers.
  std::unique_ptr<misc::BlockingQueue<MtcpReadTask>> mtcp_tasks_;
  std::thread mtcp_worker_;
  std::unique_ptr<misc::BlockingQueue<std::shared_ptr<ReadPlanAdmissionTask>>> admission_queue_;
  std::vector<std::thread> admission_workers_;
  std::unique_ptr<misc::BlockingQueue<std::shared_ptr<ReadPlanExecutionTask>>> execution_queue_;
  std::vector<std::thread> execution_workers_;
  std::unique_ptr<misc::BlockingQueue<std::shared_ptr<PrewarmJob>>> prewarm_queue_;
  std::vector<std::thread> prewarm_workers_;
  // Staging credit given back by a sent segment wakes the MTCP read-task worker early.
  absl::Mutex credit_mu_;
  absl::CondVar credit_returned_;
  uint64_t credit_epoch_ ABSL_GUARDED_BY(credit_mu_) = 0;
  // Stable local backings and their source views; cleared by the destructor after the prewarm
  // workers are joined, before the RDMA context goes.
  mutable absl::Mutex backings_mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<StableLocalBackingState>> backings_
      ABSL_GUARDED_BY(backings_mu_);
  // Also held around the tensor-table change of a source-view registration and of an
  // unregistration, so that a key's tensor and view come and go together; the table's own mutex
  // is taken inside it, never the other way round.
  mutable absl::Mutex source_views_mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<StableLocalBackingSourceViewState>> source_views_
      ABSL_GUARDED_BY(source_views_mu_);
  // Lazy source registrations in progress, by tensor object: one at a time per tensor.
  struct LazySourceMrInflightState;
  mutable absl::Mutex lazy_mr_mu_;
  absl::flat_hash_map<const transport::PartitionTensor*,
                      std::shared_ptr<LazySourceMrInflightState>>
      lazy_mr_inflight_ ABSL_GUARDED_BY(lazy_mr_mu_);
  // Served reads without acknowledgements whose transfer ends later.
  struct DeferredEnd {
    absl::Time due;
    std::string transfer_key;
  };
  absl::Mutex deferred_ends_mu_;
  std::vector<DeferredEnd> deferred_ends_ ABSL_GUARDED_BY(deferred_ends_mu_);
  std::atomic<int32_t> gpu_mtcp_channels_active_{0};
  int32_t gpu_mtcp_channel_limit_ = 0;
  bool gpu_mtcp_channel_limit_enabled_ = false;
};

}  // namespace marrowgate::communicator::engine
