#pragma once

// Helpers of the communicator's tests and benchmark: pools, keys and byte patterns.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/os_random.h"
#include "core/communicator/engine/communicator.h"
#include "glog/logging.h"
#include "marrowgate/communicator/v1/communicator_config.pb.h"

namespace marrowgate::communicator::engine::testing {

// A key for remote reading: 16 bytes from the OS random source, as hex text.
inline std::string random_key(const std::string& prefix = "t-") {
  absl::StatusOr<std::string> random = common::random_hex(16);
  CHECK(random.ok()) << random.status();
  return prefix + *random;
}

// The pattern `seed` is a sequence of 64-bit words, one per 8 byte positions; a byte differs from
// its neighbours and from the same position of other seeds, so a shifted or misplaced copy never
// matches.
inline uint64_t pattern_word(uint64_t word_index, uint32_t seed) {
  uint64_t x = word_index * 0x9E3779B97F4A7C15ull + (uint64_t{seed} + 1) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 29;
  return x;
}

inline uint8_t pattern_byte(uint64_t position, uint32_t seed) {
  return static_cast<uint8_t>(pattern_word(position / 8, seed) >> (8 * (position % 8)));
}

inline void fill_pattern(uint8_t* data, uint64_t bytes, uint32_t seed, uint64_t first = 0) {
  uint64_t i = 0;
  for (; i < bytes && (first + i) % 8 != 0; ++i) data[i] = pattern_byte(first + i, seed);
  for (; i + 8 <= bytes; i += 8) {  // whole words: cheap even in unoptimised builds
    const uint64_t word = pattern_word((first + i) / 8, seed);
    std::memcpy(data + i, &word, 8);
  }
  for (; i < bytes; ++i) data[i] = pattern_byte(first + i, seed);
}

// Index of the first byte of data that is not the pattern from `first`, or bytes when all match.
inline uint64_t first_mismatch(const uint8_t* data, uint64_t bytes, uint32_t seed,
                               uint64_t first = 0) {
  uint64_t i = 0;
  for (; i < bytes && (first + i) % 8 != 0; ++i) {
    if (data[i] != pattern_byte(first + i, seed)) return i;
  }
  for (; i + 8 <= bytes; i += 8) {
    const uint64_t word = pattern_word((first + i) / 8, seed);
    if (std::memcmp(data + i, &word, 8) != 0) break;  // the byte loop below finds it
  }
  for (; i < bytes; ++i) {
    if (data[i] != pattern_byte(first + i, seed)) return i;
  }
  return bytes;
}

inline std::shared_ptr<common::memory::PinnedBufferPool> make_pool(uint64_t slices,
                                                                   uint64_t slice_bytes) {
  auto pool = common::memory::PinnedBufferPool::create(slices * slice_bytes, slice_bytes);
  CHECK(pool.ok()) << pool.status();
  return *pool;
}

// A configuration for loopback tests: RDMA off, `lanes` MTCP lanes, `buffers_per_flow` credits.
inline marrowgate::communicator::v1::CommunicatorConfig loopback_config(int lanes,
                                                                        int buffers_per_flow) {
  marrowgate::communicator::v1::CommunicatorConfig config;
  config.mutable_stager()->set_buffers_per_flow(buffers_per_flow);
  config.mutable_transport()->set_tcp_conn_count(lanes);
  config.mutable_transport()->set_connect_timeout_sec(10);
  return config;
}

// Pools sized for the configuration: comm_gpu with room for `channels` MTCP transports beyond
// the GPU stager's own buffers, comm_cpu with what the CPU stager and lanes need.
inline Communicator::PinnedStagingPools loopback_pools(int lanes, int buffers_per_flow,
                                                       uint64_t slice_bytes, int channels = 4) {
  Communicator::PinnedStagingPools pools;
  const uint64_t gpu_slices =
      static_cast<uint64_t>(buffers_per_flow) * (std::max(lanes, channels) + 2);
  pools.gpu_pool = make_pool(gpu_slices, slice_bytes);
  pools.cpu_pool = make_pool(static_cast<uint64_t>(buffers_per_flow) * 4, slice_bytes);
  return pools;
}

}  // namespace marrowgate::communicator::engine::testing
