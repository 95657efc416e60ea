#pragma once

#include <cstdint>

namespace marrowgate::communicator::transport {

#pragma pack(push, 1)
// Queue-pair data that the two ends of an RDMA connection exchange, 108 bytes on the wire.
struct RdmaConnectInfo {
  static constexpr uint32_t kMaxQps = 16;
  uint32_t version;       // always 5
  uint32_t port_num;      // port of the sender's NIC
  uint32_t link_layer;    // 1 InfiniBand, 2 Ethernet
  uint32_t first_qp_num;  // number of the sender's first queue pair
  uint32_t reserved[2];   // 0
  uint8_t gid[16];        // GID of the sender's port
  uint32_t qp_count;      // queue pairs in qp_nums
  uint32_t qp_nums[kMaxQps];
};
#pragma pack(pop)
static_assert(sizeof(RdmaConnectInfo) == 108);

}  // namespace marrowgate::communicator::transport
