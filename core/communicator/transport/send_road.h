#pragma once

#include <array>
#include <cstdint>

// Which of two roads a lane sends a memory file's mapped pages by. Both put the same bytes on the
// socket; what each costs depends on the machine, not on the bytes. Handing the pages over
// (vmsplice, then splice) copies nothing on the sending side but costs the kernel work for every
// 4 KiB page (finding it, taking and dropping a reference, one socket fragment each), which the
// page-table and cache misses of a virtual machine make dear; copying them into socket buffers
// (send from the mapping) costs one copy a byte and next to nothing a page. On one 15-core host
// copying sent 1.4-1.7 times as fast over 2 and 8 lanes; on hosts with cheaper page work handing
// over wins. So each lane measures both: it takes its send thread's CPU time for each chunk (the
// work the lane itself does for it, waiting for the peer left out; over loopback that includes
// the receive processing the kernel runs on the sending thread), keeps a running mean of
// nanoseconds per byte for each road, sends by the cheaper one, and tries the other again now and
// then so that a change of conditions is seen.
//
// Not thread-safe: one lane's send thread owns it.
namespace marrowgate::communicator::transport {

enum class SendRoad : uint8_t { kSplice = 0, kCopy = 1 };

class SendRoadChooser {
 public:
  // Sends shorter than this are not timed: too short to tell the roads apart.
  static constexpr uint64_t kMinTimedBytes = uint64_t{1} << 20;
  // Timed sends each road gets before the cheaper one is chosen; they alternate.
  static constexpr uint32_t kTrialsPerRoad = 2;
  // After the trials, one timed send in this many takes the road not chosen.
  static constexpr uint32_t kProbeEvery = 32;

  // The road for the next send of `bytes`.
  SendRoad next(uint64_t bytes);
  // What a send of `bytes` by `road` took. Sends below kMinTimedBytes and times <= 0 are ignored.
  void record(SendRoad road, uint64_t bytes, int64_t nanos);

  // The road the means favour (kSplice while neither road has been timed).
  SendRoad preferred() const;
  // Nanoseconds per byte of `road`'s running mean; 0 before its first timed send.
  double mean_ns_per_byte(SendRoad road) const;

 private:
  struct Mean {
    double ns_per_byte = 0;
    uint32_t samples = 0;
  };
  std::array<Mean, 2> means_{};
  uint32_t timed_since_probe_ = 0;
};

}  // namespace marrowgate::communicator::transport
