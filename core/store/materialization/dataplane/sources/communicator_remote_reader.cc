#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/routing/routing_context.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

using communicator::transport::ReadResult;

bool ended(const std::shared_future<ReadResult>& f) {
  return !f.valid() || f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

CommunicatorRemoteReader::CommunicatorRemoteReader(
    std::shared_ptr<communicator::engine::Communicator> communicator)
    : communicator_(std::move(communicator)) {
  CHECK(communicator_ != nullptr) << "CommunicatorRemoteReader needs a communicator";
}

CommunicatorRemoteReader::~CommunicatorRemoteReader() = default;

std::shared_future<ReadResult> CommunicatorRemoteReader::read_tensor(
    const std::string& key, uint64_t destination, uint64_t bytes, int32_t mem_type,
    int32_t device_id, const std::string& host, uint16_t port, uint64_t remote_offset) {
  std::shared_future<ReadResult> result =
      communicator_
          ->read_tensor(key, destination, bytes, mem_type, device_id, host, port, remote_offset)
          .share();
  absl::MutexLock lock(&mu_);
  std::erase_if(in_flight_, [](const InFlight& r) { return ended(r.result); });
  in_flight_.push_back({destination, bytes, host, port, result});
  return result;
}

std::shared_future<ReadResult> CommunicatorRemoteReader::read_plan(
    const communicator::routing::ReadPlan&, const std::string&, uint16_t) {
  return communicator::routing::make_ready_read_result(
             absl::UnimplementedError("the communicator does not issue read plans yet"),
             "read_plan")
      .share();
}

absl::Status CommunicatorRemoteReader::close_connection(const std::string& host, uint16_t port) {
  return communicator_->close_connection(host, port);
}

void CommunicatorRemoteReader::cancel_reads_into(uint64_t destination, uint64_t bytes) {
  const uint64_t end = bytes > UINT64_MAX - destination ? UINT64_MAX : destination + bytes;
  {
    absl::MutexLock lock(&mu_);
    std::erase_if(in_flight_, [&](const InFlight& r) {
      return ended(r.result) || (r.destination < end && destination < r.destination + r.bytes);
    });
  }
  // The engine drops the reads and returns once none of them can still write into the range.
  const absl::Status status = communicator_->cancel_reads_into(destination, bytes);
  if (!status.ok()) {
    LOG(ERROR) << "remote_reader.cancel destination=" << destination << " bytes=" << bytes
               << ": " << status;
  }
}

bool CommunicatorRemoteReader::rdma_enabled() const {
  return communicator_->settings().enable_rdma;
}

}  // namespace marrowgate::store::loader
