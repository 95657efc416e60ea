/*
 * Clock, lap timer and text helpers of the communicator; Stopwatch takes its readings from now_us
 * and uses a mark of 0 to mean not started.
 */
#include "core/communicator/misc/utils.h"

#include <chrono>

#include "core/common/hex.h"
#include "core/common/host_address.h"

namespace marrowgate::communicator::misc {

uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
         1000;
}

Stopwatch::Stopwatch(bool start) {
  if (start) mark = last = now_us();
}

uint64_t Stopwatch::lap() {
  last = now_us();
  const uint64_t elapsed = mark == 0 ? 0 : last - mark;
  mark = last;
  return elapsed;
}

std::string gid_to_string(const uint8_t (&gid)[16]) {
  std::string out;
  // Eight groups of four digits and seven colons make 39 characters, so the string grows without
  // another allocation.
  out.reserve(39);
  for (int i = 0; i < 16; i += 2) {
    if (i > 0) out.push_back(':');
    out += common::to_lower_hex(gid + i, 2);
  }
  return out;
}

std::string local_ipv4_address() { return common::first_up_ipv4_address(); }

}  // namespace marrowgate::communicator::misc
