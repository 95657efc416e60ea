#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace marrowgate::communicator::engine {

// A long-lived HOST_SHARED memory region of this process, cut into equal slots, that peers read
// with one-sided RDMA reads. Plain value; the keep-alive keeps the caller's mapping of the region
// alive while the communicator refers to it.
struct StableLocalBackingDescriptor {
  static constexpr uint32_t kHostShared = 1;  // the only region kind accepted
  static constexpr uint32_t kCpuMemory = 0;   // the only device kind accepted

  uint32_t region_kind = 0;
  std::string backing_id;  // the region id; key of the communicator's backing table
  uint64_t backing_base_addr = 0;
  uint64_t backing_bytes = 0;
  uint64_t slot_bytes = 0;  // 0: not given
  uint32_t device_kind = 0;
  uint32_t device_index = 0;  // 0 for CPU memory
  std::shared_ptr<void> keepalive;
};

// A tensor key bound to an address range inside an active backing; the backing's keep-alive
// field carries the view's own keep-alive.
struct StableLocalBackingSourceViewRequest {
  std::string tensor_key;
  uint64_t addr = 0;
  uint64_t bytes = 0;
  StableLocalBackingDescriptor backing;
};

}  // namespace marrowgate::communicator::engine
