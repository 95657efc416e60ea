#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/memory/memory_location.h"

namespace marrowgate::communicator::engine {
class Communicator;
}  // namespace marrowgate::communicator::engine

namespace marrowgate::store::loading {

// What a load from a peer daemon needs: where the bytes are, what the transport grant said about
// the producer's memory, and the communicator to read them with. Filled by the code that accepts
// a route, completed by the ingestion's source preparation, consumed by the peer loader. A plain
// copyable value.
struct P2PLoadOptions {
  uint64_t size_bytes = 0;
  std::string source_address;
  uint16_t source_port = 0;
  std::string receiver_key;
  // From the transport grant's memory information.
  std::string remote_endpoint_id;
  std::vector<std::string> memory_keys;
  std::vector<uint64_t> buffer_sizes;
  std::string local_endpoint_id;
  bool routed = false;
  bool resident_view = false;  // the producer holds the view itself, in its final layout
  common::memory::MemoryLocation source_location = common::memory::MemoryLocation::kNone;
  int32_t source_device = -1;
  std::string disk_path;  // a local fallback directory, when disk fallback is allowed
  int64_t request_budget_ms = 0;
  std::string artifact_id;
  std::string verification_json;  // the peer's verification metadata; empty when it sent none
  // The view data hash that the grant names for a view, when it names one. The loaded view is
  // checked against it: it comes from the global store, not from the peer.
  std::optional<std::string> expected_view_data_hash;
  std::shared_ptr<communicator::engine::Communicator> communicator;  // the published handle
  std::shared_ptr<communicator::engine::Communicator> engine;
};

}  // namespace marrowgate::store::loading
