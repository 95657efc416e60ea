#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/sources/remote_tensor_reader.h"

namespace marrowgate::communicator::engine {
class Communicator;
}

namespace marrowgate::store::loader {

// The daemon's communicator as the reader of remote key sources. Reads, read plans and channel
// closes go straight to the communicator (which refuses plans without RDMA, so batches of direct
// writes then take the per-range path).
//
// Cancelling goes to the communicator, which drops the overlapping reads and read plans, fails
// the channels they went out on and waits (bounded) until no receive or posted RDMA READ can
// write into the range; its status is returned. Thread-safe.
class CommunicatorRemoteReader final : public IRemoteTensorReader {
 public:
  explicit CommunicatorRemoteReader(
      std::shared_ptr<communicator::engine::Communicator> communicator);
  ~CommunicatorRemoteReader() override;

  std::shared_future<communicator::transport::ReadResult> read_tensor(
      const std::string& key, uint64_t destination, uint64_t bytes, int32_t mem_type,
      int32_t device_id, const std::string& host, uint16_t port, uint64_t remote_offset) override;
  std::shared_future<communicator::transport::ReadResult> read_plan(
      const communicator::routing::ReadPlan& plan, const std::string& host, uint16_t port) override;
  absl::Status close_connection(const std::string& host, uint16_t port) override;
  absl::Status cancel_reads_into(uint64_t destination, uint64_t bytes) override;
  bool rdma_enabled() const override;
  int32_t tcp_lanes() const override;

 private:
  const std::shared_ptr<communicator::engine::Communicator> communicator_;
};

}  // namespace marrowgate::store::loader
