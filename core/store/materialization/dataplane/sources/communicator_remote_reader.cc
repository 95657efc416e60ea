/*
 * Adapts the remote reader interface onto one shared communicator, whose ownership it holds a part
 * of, so the engine lives at least as long as this object. Calls are forwarded with their
 * arguments unchanged, and no state is kept between them. Reads come back as shared futures, while
 * closes and cancels return a status directly.
 */
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"

#include <utility>

#include "core/communicator/engine/communicator.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {

using communicator::transport::ReadResult;

CommunicatorRemoteReader::CommunicatorRemoteReader(
    std::shared_ptr<communicator::engine::Communicator> communicator)
    : communicator_(std::move(communicator)) {
  // Aborts on a null pointer here, which is why the methods below dereference communicator_
  // without a check.
  CHECK(communicator_ != nullptr) << "CommunicatorRemoteReader needs a communicator";
}

CommunicatorRemoteReader::~CommunicatorRemoteReader() = default;

std::shared_future<ReadResult> CommunicatorRemoteReader::read_tensor(
    const std::string& key, uint64_t destination, uint64_t bytes, int32_t mem_type,
    int32_t device_id, const std::string& host, uint16_t port, uint64_t remote_offset) {
  // share() turns the one-owner future into one that can be copied and waited on by several
  // holders.
  return communicator_
      ->read_tensor(key, destination, bytes, mem_type, device_id, host, port, remote_offset)
      .share();
}

std::shared_future<ReadResult> CommunicatorRemoteReader::read_plan(
    const communicator::routing::ReadPlan& plan, const std::string& host, uint16_t port) {
  return communicator_->read_plan(plan, host, port).share();
}

absl::Status CommunicatorRemoteReader::close_connection(const std::string& host, uint16_t port) {
  return communicator_->close_connection(host, port);
}

absl::Status CommunicatorRemoteReader::cancel_reads_into(uint64_t destination,
                                                       uint64_t bytes) {
  // The engine drops the reads and returns once none of them can still write into the range.
  const absl::Status status = communicator_->cancel_reads_into(destination, bytes);
  // After a failure the range can't be presumed quiet, so the status is returned to the caller as
  // well as logged.
  if (!status.ok()) {
    LOG(ERROR) << "remote_reader.cancel destination=" << destination << " bytes=" << bytes
               << ": " << status;
  }
  return status;
}

bool CommunicatorRemoteReader::rdma_enabled() const {
  return communicator_->settings().enable_rdma;
}

int32_t CommunicatorRemoteReader::tcp_lanes() const { return communicator_->tcp_conn_count(); }

}  // namespace marrowgate::store::loader
