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
// nanoseconds per byte for each road (the median of its last few), sends by the cheaper one, and
// tries the other again now and then so that a change of conditions is seen.
//
// Not thread-safe: one lane's send thread owns it.
namespace marrowgate::communicator::transport {

enum class SendRoad : uint8_t { kSplice = 0, kCopy = 1 };

class SendRoadChooser {
 public:
  // Sends shorter than this are not timed: too short to tell the roads apart.
  static constexpr uint64_t kMinTimedBytes = uint64_t{1} << 20;
  // Timed sends each road gets before the cheaper one is chosen; they alternate.
  static constexpr uint32_t kTrialsPerRoad = 3;
  // After the trials, one timed send in this many takes the road not chosen.
  static constexpr uint32_t kProbeEvery = 16;
  // A road's cost is the median of its last this many timed sends: a send slowed by something
  // else (a preempted thread, the first sends of a connection growing its buffers) or one
  // lucky one moves it not at all, and three probes of a road that became cheaper show it.
  static constexpr uint32_t kWindow = 5;

  // The road for the next send of `bytes`.
  SendRoad next(uint64_t bytes);
  // What a send of `bytes` by `road` took. Sends below kMinTimedBytes and times <= 0 are ignored.
  void record(SendRoad road, uint64_t bytes, int64_t nanos);

  // The road the costs favour (kSplice while neither road has been timed).
  SendRoad preferred() const;
  // `road`'s cost, ns a byte (the median of its recent timed sends); 0 before its first one.
  double ns_per_byte(SendRoad road) const;
  // Timed sends of `road` so far.
  uint64_t timed_sends(SendRoad road) const { return roads_[static_cast<int>(road)].timed; }

 private:
  struct Costs {
    std::array<double, kWindow> recent{};  // ring, the oldest replaced first
    uint64_t timed = 0;
  };
  std::array<Costs, 2> roads_{};
  uint32_t timed_since_probe_ = 0;
};

}  // namespace marrowgate::communicator::transport
