#pragma once

#include <cstdint>

namespace marrowgate::communicator::transport {

#pragma pack(push, 1)
// Queue-pair data that the two ends of an RDMA connection exchange, 108 bytes on the wire
// (little-endian), at the start of the connect request and response payloads.
struct RdmaConnectInfo {
  static constexpr uint32_t kMaxQps = 16;
  uint32_t mtu;            // always 5 (4096 bytes); kept by the receiver, not used
  uint32_t port;           // port of the sender's NIC
  uint32_t link_layer;     // 1 InfiniBand, 2 Ethernet
  uint32_t qpn;            // number of the sender's first queue pair
  uint32_t reserved;       // 0
  uint32_t psn;            // sender's starting send PSN (0); the receiver's receive PSN
  uint8_t gid[16];         // GID of the sender's port
  uint32_t qp_count;       // queue pairs in qpns
  uint32_t qpns[kMaxQps];  // in index order; entries from qp_count on are 0
};
#pragma pack(pop)
static_assert(sizeof(RdmaConnectInfo) == 108);

}  // namespace marrowgate::communicator::transport
