#include "core/store/materialization/dataplane/loaders/p2p_loader.h"

#include <algorithm>
#include <utility>

#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/loaders/peer_fallback_source.h"
#include "glog/logging.h"

namespace marrowgate::store {
namespace {

// Peer reads in flight at once for one load (batches of the direct pump, 32 MiB each with the
// default slices; the pump's most). Each read waits for a round trip through both daemons'
// control threads and the peer's staging thread before its bytes flow; with this many (512 MiB
// in flight, written straight into the replica) the lanes still have bytes to move while the
// next reads make that trip, also on a busy host.
constexpr int kPeerReadStreams = 16;
// The fewest windows of a peer read over the TCP lanes: the direct pump's default batch.
constexpr int32_t kPeerBatchWindows = 8;

// The remote source as the loader hands it out: everything forwards, except that batched direct
// writes are never offered (single-range ones are) and no host bytes are exposed. Without a
// direct-write route (no RDMA) a direct write is the remote source's read_at straight into the
// sink's windows: a pump into host memory then needs no staging chunk and no second copy.
class RemoteSourceWrapper final : public loader::SeekableSource {
 public:
  explicit RemoteSourceWrapper(std::shared_ptr<loader::RemoteKeySource> remote)
      : remote_(std::move(remote)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    return remote_->read(dst, len);
  }
  uint64_t total_bytes() override { return remote_->total_bytes(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return remote_->read_at(offset, dst, len);
  }
  bool supports_direct_write() const override { return true; }
  // Each batch is one read that waits for its round trip and the peer's first segment: alone,
  // it leaves every lane idle between two batches, so several go out at once.
  int direct_write_streams() const override { return kPeerReadStreams; }
  // Over the TCP lanes the lane of a read's stage unit is its index modulo the lanes the read's
  // own size covers (one per unit, up to the lane count), so a read of one unit always goes on
  // the first lane. The smaller batches the pump cuts to share a smaller artifact among the
  // streams (one 4 MiB window each for 256 MiB) sent every read of it on that one lane, and an
  // artifact below 2 GiB over fewer lanes than there are; its 8-window batches never reached a
  // ninth lane. So each batch is a window (a stage unit with the default slices) per lane, and
  // at least the pump's own 8. Over RDMA (the remote source's own direct writes) no lane rule
  // applies.
  uint64_t direct_write_batch_windows() const override {
    if (remote_->supports_direct_write()) return 0;
    return static_cast<uint64_t>(std::max(remote_->tcp_lanes(), kPeerBatchWindows));
  }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const loader::DirectWriteGrant& grant) override {
    if (!remote_->supports_direct_write()) {
      return remote_->read_into_grant(src_offset, dst_offset, length, grant);
    }
    return remote_->direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const loader::DirectWriteOp* ops, size_t count,
                                                const loader::DirectWriteGrant& grant) override {
    if (!remote_->supports_direct_write()) return read_runs_into_grant_(ops, count, grant);
    return remote_->batched_direct_write(ops, count, grant);
  }

 private:
  // Ops that continue each other in source and destination are read as one range: a read
  // spreads over the lanes only when it spans many stage units, and the pump's windows are
  // small.
  absl::StatusOr<uint64_t> read_runs_into_grant_(const loader::DirectWriteOp* ops, size_t count,
                                                 const loader::DirectWriteGrant& grant) {
    uint64_t total = 0;
    for (size_t i = 0; i < count;) {
      const uint64_t src = ops[i].src_offset, dst = ops[i].dst_offset;
      uint64_t length = 0;
      for (; i < count && ops[i].src_offset == src + length && ops[i].dst_offset == dst + length;
           ++i) {
        length += ops[i].length;
      }
      if (length == 0) continue;  // empty ops only
      MG_ASSIGN_OR_RETURN(uint64_t n, remote_->read_into_grant(src, dst, length, grant));
      total += n;
      if (n < length) break;  // the end of the byte space
    }
    return total;
  }

  const std::shared_ptr<loader::RemoteKeySource> remote_;
};

constexpr int64_t kWaitSliceMs = 5000;
constexpr int64_t kPendingLogIntervalMs = 30000;

}  // namespace

absl::Status P2PLoader::initialize() {
  absl::MutexLock lock(&mu_);
  if (initialized_) return absl::OkStatus();
  if (options_.communicator == nullptr) {
    return absl::InvalidArgumentError("Communicator is required");
  }
  if (options_.total_size == 0) {
    return absl::InvalidArgumentError("Artifact size must be greater than 0");
  }
  if (options_.memory_keys.empty()) return absl::InvalidArgumentError("Memory keys are required");
  LOG(INFO) << "P2PLoader initialized: size=" << options_.total_size
            << " bytes, keys=" << options_.memory_keys.size();
  initialized_ = true;
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> P2PLoader::size_bytes() {
  absl::MutexLock lock(&mu_);
  if (!initialized_) return absl::FailedPreconditionError("P2PLoader not initialized");
  return options_.total_size;
}

absl::StatusOr<std::unique_ptr<loader::SeekableSource>> P2PLoader::open_source() {
  bool initialized;
  {
    absl::MutexLock lock(&mu_);
    initialized = initialized_;
  }
  if (!initialized) {
    absl::Status status = initialize();
    if (!status.ok()) return status;
  }
  loader::RemoteKeySource::Options remote;
  remote.communicator = options_.communicator;
  remote.memory_keys = options_.memory_keys;
  remote.buffer_sizes = options_.buffer_sizes;
  remote.producer_host = options_.producer_host;
  remote.producer_port = options_.producer_port;
  remote.local_endpoint_id = options_.local_endpoint_id;
  remote.remote_endpoint_id = options_.remote_endpoint_id;
  remote.routing_context = options_.routing_context;
  remote.total_size = options_.total_size;
  remote.request_budget_ms = options_.request_budget_ms;
  remote.wait_slice_ms = kWaitSliceMs;
  remote.pending_log_interval_ms = kPendingLogIntervalMs;
  remote.artifact_id = options_.artifact_id;
  remote.clock = options_.clock;
  auto source = std::make_shared<loader::RemoteKeySource>(std::move(remote));
  if (!options_.fallback_replica_dir.empty()) {
    std::unique_ptr<loader::SeekableSource> mux =
        loader::mux_with_fallback_dir(source, options_.fallback_replica_dir, options_.total_size);
    if (mux != nullptr) return mux;
  }
  return std::make_unique<RemoteSourceWrapper>(std::move(source));
}

}  // namespace marrowgate::store
