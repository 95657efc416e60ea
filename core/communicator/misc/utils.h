#pragma once

#include <cstdint>
#include <string>

namespace marrowgate::communicator::misc {

// Result code of the transport-level operations; failures are negative.
inline constexpr int SUCCESS = 0;

// Wall clock in whole microseconds since the Unix epoch.
uint64_t now_us();

// Lap timer on `now_us`. Each `lap` returns the microseconds since the previous lap (0 when the
// watch was never started) and starts the next interval. Not thread-safe.
class Stopwatch {
 public:
  explicit Stopwatch(bool start = false);
  uint64_t lap();

  uint64_t mark = 0;  // time of the previous lap; 0 = never started
  uint64_t last = 0;  // time of the latest reading
};

// The 16 bytes of an RDMA GID as eight ":"-separated groups of four lower-case hex digits.
std::string gid_to_string(const uint8_t (&gid)[16]);

// Dotted IPv4 address of the first interface that is up and not named "lo"; "" when there is
// none or the interfaces cannot be listed.
std::string local_ipv4_address();

}  // namespace marrowgate::communicator::misc
