#pragma once

// The engine's work records and the helpers its .cc files share. Internal to the communicator.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"

namespace marrowgate::communicator::engine {

// One MTCP read served to a peer: queued by the request dispatcher, run by the MTCP read-task
// worker.
struct Communicator::MtcpReadTask {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<transport::TcpTransport> control;  // may be empty
  char key[kKeyFieldSize] = {};                      // the request's key field, verbatim
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t request_seq = 0;
  std::shared_ptr<transport::PartitionTensor> tensor;
  std::shared_ptr<MemoryStager> stager;  // empty: the worker chooses
  uint64_t segment_bytes = 0;            // 0: the worker chooses
  bool announced = false;  // READ_RESPONSE_EX went out: the reader's lanes wait for the bytes
  // The read's hold on the tensor (kept from retiring): a host tensor is sent from its own
  // memory, so every segment on a lane holds it too.
  std::shared_ptr<TensorReadLease> read_lease;

  std::string request_text() const { return pending_key(read_key(key), offset, request_seq); }
};

struct Communicator::ReadPlanAdmissionTask {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<transport::TcpTransport> control;
  ReadPlanRequestHead head = {};
  uint32_t slice_count = 0;
  std::vector<PlanSliceEntry> entries;
  std::chrono::steady_clock::time_point queued_at;
};

// One unit of read-plan execution: a direct-source lane to run (kind 0) or a staged resume of a
// channel (kind 1).
struct Communicator::ReadPlanExecutionTask {
  static constexpr int32_t kDirectSourceLane = 0;
  static constexpr int32_t kStagedResume = 1;

  int32_t kind = kDirectSourceLane;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<Channel::FlowState> flow_state;
  std::shared_ptr<DirectSourceLaneState> lane;  // kind 0
  uint16_t rail_id = 0;                         // kind 0
};

// One rail's share of a stable backing's prewarm: every chunk registered on that rail.
struct Communicator::PrewarmJob {
  std::weak_ptr<StableLocalBackingState> state;
  std::string backing_id;
  std::shared_ptr<transport::NetDev> net_dev;
  uint16_t rail_id = 0xFFFF;
  uint64_t slot_bytes = 0;
  uint32_t chunk_slots = 1;
  uint64_t chunk_count = 0;  // per rail
};

struct Communicator::DeadlineEntry {
  absl::Time deadline;
  std::weak_ptr<Channel> channel;
  std::string local_nic;
  std::string peer_nic;
};

// The host part of an endpoint text "host:port".
inline std::string host_of(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

// A message of `type` with a zero-filled payload of `T`'s size.
template <typename T>
std::shared_ptr<EngineMessage> make_message(uint32_t type) {
  return std::make_shared<EngineMessage>(type, static_cast<uint32_t>(sizeof(T)));
}

}  // namespace marrowgate::communicator::engine
