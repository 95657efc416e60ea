#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/communicator/routing/routing_context.h"
#include "core/communicator/transport/read_request.h"
#include "core/store/materialization/dataplane/sources/remote_key_direct_write.h"
#include "core/store/materialization/dataplane/sources/remote_tensor_reader.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

namespace marrowgate::store::loader {

// Time of a remote key source's waits: the monotonic clock and std::future's timed wait, or a
// simulated clock in tests. Thread-safe.
class RemoteReadClock {
 public:
  virtual ~RemoteReadClock() = default;
  virtual absl::Time now() const = 0;
  // Waits at most `timeout` for `future`.
  virtual std::future_status wait_for(
      const std::shared_future<communicator::transport::ReadResult>& future,
      absl::Duration timeout) const = 0;
  static const RemoteReadClock& real();
};

// The artifact held in another daemon's memory, registered there as memory keys whose regions,
// in order, are the byte space. Every read asks the communicator for one key segment at a time
// and waits for it under a budget that runs from the source's creation: routed through the
// routing context's communicator of the endpoint pair when one is configured, else (and for good
// after the first routed failure) directly to the producer's host and port. A read whose budget
// runs out closes the producer's channel (routed or direct) and is cancelled in the communicator
// before DeadlineExceeded is returned, so no late byte lands in memory the caller has taken back;
// a read issued once the budget is spent finds it so before it waits and ends the same way.
// When the communicator cannot confirm the cancel, the failure is marked
// destination_still_written (the caller must not reuse the memory, nor read another source into
// it) and a direct write's grant keep-alive is held for good.
//
// Destinations are host memory. read_at may run on several threads at once; read and its cursor
// belong to one reader at a time. Direct writes put the bytes straight into a sink's grant
// windows, one request per piece, or a batch as one read plan.
class RemoteKeySource final : public SeekableSource {
 public:
  struct Options {
    std::shared_ptr<IRemoteTensorReader> communicator;  // required
    std::vector<std::string> memory_keys;
    std::vector<uint64_t> buffer_sizes;  // parallel to memory_keys
    std::string producer_host;
    uint16_t producer_port = 0;
    std::string local_endpoint_id;   // for routed reads; may be empty
    std::string remote_endpoint_id;  // for routed reads; may be empty
    std::shared_ptr<communicator::routing::RoutingContext> routing_context;  // may be null
    uint64_t total_size = 0;
    int64_t request_budget_ms = 0;           // all reads, from creation; <= 0: none
    int64_t wait_slice_ms = 0;               // <= 0: 5000
    int64_t pending_log_interval_ms = 0;     // <= 0: 30000
    std::string artifact_id;                 // for log lines
    std::string authority_id;                // log lines and read-plan labels; may be empty
    const RemoteReadClock* clock = nullptr;  // null: RemoteReadClock::real()
  };

  explicit RemoteKeySource(Options options);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return options_.total_size; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;

  bool supports_direct_write() const override;
  bool supports_batched_direct_write() const override;
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override;
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override;

  // Reads [src_offset, src_offset + length) (clipped at the end of the byte space) with read_at
  // into the grant's windows from destination `dst_offset`: straight into the sink's memory,
  // whatever the communicator's transport, one read per run of windows that continue each other.
  // Windows that are also a file (a memfd) and not warm (DirectWriteWindow::warm) are filled from
  // a staging buffer of the calling thread in pieces of up to 32 MiB instead, each one read, put
  // into the file as put_staged_run puts it (pwrite, or with several writers process_vm_writev)
  // and reported to the grant's staged observer. Returns the bytes read (0 at or past the end);
  // InvalidArgument "No direct-write window covers requested range" where no window holds a
  // byte; read_at's failures as they are, the grant's memory kept for good when the failure is
  // marked destination_still_written.
  absl::StatusOr<uint64_t> read_into_grant(uint64_t src_offset, uint64_t dst_offset,
                                           uint64_t length, const DirectWriteGrant& grant);

  bool routed_reads_enabled() const { return routed_reads_enabled_.load(); }
  // The TCP lanes of the options' communicator (IRemoteTensorReader::tcp_lanes).
  int32_t tcp_lanes() const { return options_.communicator->tcp_lanes(); }

 private:
  using Future = std::shared_future<communicator::transport::ReadResult>;
  struct Segment {
    const std::string* key;
    uint64_t key_offset;
    uint8_t* dst;
    uint64_t bytes;
  };

  // Destination bytes [d, d + length) that lie in windows continuing each other, in memory and
  // (for windows that are also a file) in their file: one read can fill them.
  struct WindowRun {
    uint8_t* data;
    int file_fd;
    uint64_t file_offset;
    uint64_t length;
    bool warm;
  };
  // The longest such run from destination byte `d`, at most `n` bytes; none when no window
  // holds `d`.
  static std::optional<WindowRun> window_run_(const DirectWriteGrant& grant, uint64_t d,
                                              uint64_t n);
  // read_at of exactly `n` bytes into `at` (DataLoss when it comes short).
  absl::Status read_fully_(uint64_t src_offset, uint8_t* at, uint64_t n);
  // The destination bytes of `run` (windows of one file, from destination `dst_offset`) from
  // source `src_offset` on, each staged piece told to the grant's `prestaged` before its write and
  // to its `staged` (or, when the write fails, `unstaged`) after.
  absl::Status read_through_staging_(uint64_t src_offset, uint64_t dst_offset,
                                     const WindowRun& run, const DirectWriteGrant& grant);
  // One key segment into host memory: routed when enabled, else (or after a routed failure)
  // direct. The wait's failure, or the ReadResult whatever its own status.
  absl::StatusOr<communicator::transport::ReadResult> fetch_(const Segment& segment);
  // Waits for `future` in slices under the source's budget; on time-out (also when the budget was
  // spent before the first slice) the producer's channel is closed, `cancel` ends the read in the
  // communicator, and DeadlineExceeded is returned.
  absl::StatusOr<communicator::transport::ReadResult> budgeted_wait_(
      Future future, const std::string& key, uint64_t remote_offset, uint64_t bytes,
      const std::function<absl::Status()>& cancel);
  // `failure` as it is when `cancelled` is OK, else marked: the destination may still be written.
  absl::Status unless_cancelled_(absl::Status failure, const absl::Status& cancelled) const;
  // A direct write whose destination may still be written keeps the grant's memory for good.
  void keep_alive_if_still_written_(const absl::Status& failure, const DirectWriteGrant& grant);
  void close_channel_after_timeout_(const std::string& key, uint64_t remote_offset, uint64_t bytes);
  absl::Status timed_out_(const std::string& key, uint64_t remote_offset, uint64_t bytes,
                          absl::Time started) const;

  DirectWriteEndpoints endpoints_() const;
  absl::StatusOr<uint64_t> write_range_(const DirectWriteRoute& route, uint64_t src_offset,
                                        uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant);
  absl::StatusOr<uint64_t> write_per_op_(const DirectWriteRoute& route, const DirectWriteOp* ops,
                                         size_t count, const DirectWriteGrant& grant);
  std::string label_() const;

  const Options options_;
  const RemoteKeySpace keys_;
  const RemoteReadClock& clock_;
  const absl::Time created_;
  // Diagnostics stamps, rate-limiting the two warning kinds (approximate under concurrency).
  std::atomic<int64_t> last_pending_log_ns_;
  std::atomic<int64_t> last_slow_log_ns_;
  std::atomic<bool> routed_reads_enabled_{true};
  // The cursor of read.
  size_t cursor_key_ = 0;
  uint64_t cursor_key_offset_ = 0;
  uint64_t cursor_bytes_ = 0;
};

}  // namespace marrowgate::store::loader
