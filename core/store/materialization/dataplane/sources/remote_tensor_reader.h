#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "absl/status/status.h"
#include "core/communicator/transport/read_plan.h"
#include "core/communicator/transport/read_request.h"

namespace marrowgate::store::loader {

// What a remote key source needs of the daemon's communicator: reads of a peer's registered
// tensor bytes and read plans over the communicator's own channels, the close of a peer's
// channel, and the cancellation of reads the source has given up on. The communicator engine
// implements it; tests use testing::FakeRemoteTensorReader. Thread-safe.
class IRemoteTensorReader {
 public:
  virtual ~IRemoteTensorReader() = default;

  // Reads `bytes` of the peer's tensor `key` from `remote_offset` into `destination` (memory type
  // 1 GPU with `device_id`, else host). Never waits for the peer; the future is not deferred and
  // every failure comes back in its result. Shared, so that the reader can keep a copy to wait
  // for when it cancels the read.
  virtual std::shared_future<communicator::transport::ReadResult> read_tensor(
      const std::string& key, uint64_t destination, uint64_t bytes, int32_t mem_type,
      int32_t device_id, const std::string& host, uint16_t port, uint64_t remote_offset) = 0;
  // Issues a read plan to the peer at host:port; as read_tensor otherwise.
  virtual std::shared_future<communicator::transport::ReadResult> read_plan(
      const communicator::routing::ReadPlan& plan, const std::string& host, uint16_t port) = 0;

  // Closes the channel to host:port (NotFound when there is none).
  virtual absl::Status close_connection(const std::string& host, uint16_t port) = 0;

  // Ends every read or read plan in flight whose local destination overlaps
  // [destination, destination + bytes), routed reads carried by this communicator included: the
  // read is dropped, a late answer is discarded, and the call returns only once nothing more of
  // it can land in local memory. Closing a channel does not give that guarantee (bytes already on
  // a lane, RDMA reads already posted). Reads that have completed are untouched. OK once nothing
  // more can land; any failure means a read may still write into the range, so the memory must
  // be neither reused nor freed.
  virtual absl::Status cancel_reads_into(uint64_t destination, uint64_t bytes) = 0;

  // Whether the communicator moves bytes over RDMA (its configuration's `enable_rdma`).
  virtual bool rdma_enabled() const = 0;
  // The TCP lanes of a peer connection as configured (`tcp_conn_count`). A read over them covers
  // at most one lane per stage unit it spans.
  virtual int32_t tcp_lanes() const = 0;
};

}  // namespace marrowgate::store::loader
