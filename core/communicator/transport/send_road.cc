/*
 * Feeds measured send times back into the choice of road: next() names a road, the caller passes
 * its time to record(), and preferred() compares the medians of those samples for later calls.
 */
#include "core/communicator/transport/send_road.h"

#include <algorithm>

namespace marrowgate::communicator::transport {
namespace {

constexpr SendRoad other(SendRoad road) {
  return road == SendRoad::kSplice ? SendRoad::kCopy : SendRoad::kSplice;
}

}  // namespace

SendRoad SendRoadChooser::next(uint64_t bytes) {
  if (bytes < kMinTimedBytes) return preferred();
  const uint64_t splice = timed_sends(SendRoad::kSplice);
  const uint64_t copy = timed_sends(SendRoad::kCopy);
  if (splice < kTrialsPerRoad || copy < kTrialsPerRoad) {
    // A tie goes to splice, so splice/copy counts of 0/0, 1/0 and 1/1 give splice, copy, splice.
    return copy < splice ? SendRoad::kCopy : SendRoad::kSplice;
  }
  // Counted here, not in record(): 15 sends take the preferred road and the 16th probes, even if
  // its time is then ignored.
  if (++timed_since_probe_ >= kProbeEvery) {
    timed_since_probe_ = 0;
    return other(preferred());
  }
  return preferred();
}

void SendRoadChooser::record(SendRoad road, uint64_t bytes, int64_t nanos) {
  if (bytes < kMinTimedBytes || nanos <= 0) return;
  Costs& costs = roads_[static_cast<int>(road)];
  costs.recent[costs.timed % kWindow] = static_cast<double>(nanos) / static_cast<double>(bytes);
  ++costs.timed;
}

double SendRoadChooser::ns_per_byte(SendRoad road) const {
  const Costs& costs = roads_[static_cast<int>(road)];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(costs.timed, kWindow));
  if (n == 0) return 0;
  // Sorts a copy, because slot order in the ring decides which sample is replaced next.
  std::array<double, kWindow> sorted = costs.recent;
  std::sort(sorted.begin(), sorted.begin() + n);
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

SendRoad SendRoadChooser::preferred() const {
  // An untimed road reports cost 0 and would win the comparison below, so it is ruled out first.
  if (timed_sends(SendRoad::kCopy) == 0) return SendRoad::kSplice;
  if (timed_sends(SendRoad::kSplice) == 0) return SendRoad::kCopy;
  return ns_per_byte(SendRoad::kCopy) < ns_per_byte(SendRoad::kSplice) ? SendRoad::kCopy
                                                                       : SendRoad::kSplice;
}

}  // namespace marrowgate::communicator::transport
