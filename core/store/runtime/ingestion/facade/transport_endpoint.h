#pragma once

#include <cstdint>
#include <string>

namespace marrowgate::store::runtime::ingestion {

// How this daemon names itself to the global store's transport calls: its worker id and the node
// id, advertised address and peer-transfer port of its node. Empty and 0 until registration.
struct TransportEndpoint {
  std::string worker_id;
  std::string source_node_id;
  std::string source_address;
  uint32_t source_port = 0;
};

}  // namespace marrowgate::store::runtime::ingestion
