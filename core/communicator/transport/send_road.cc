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
  const Mean& splice = means_[static_cast<int>(SendRoad::kSplice)];
  const Mean& copy = means_[static_cast<int>(SendRoad::kCopy)];
  if (splice.samples < kTrialsPerRoad || copy.samples < kTrialsPerRoad) {
    return copy.samples < splice.samples ? SendRoad::kCopy : SendRoad::kSplice;
  }
  if (++timed_since_probe_ >= kProbeEvery) {
    timed_since_probe_ = 0;
    return other(preferred());
  }
  return preferred();
}

void SendRoadChooser::record(SendRoad road, uint64_t bytes, int64_t nanos) {
  if (bytes < kMinTimedBytes || nanos <= 0) return;
  Mean& mean = means_[static_cast<int>(road)];
  double sample = static_cast<double>(nanos) / static_cast<double>(bytes);
  // One slow send (the thread preempted, the receiver descheduled) counts as at most three times
  // the mean: unbounded, it would cost the cheaper road its lead for many probe intervals, since
  // only a probe's sends can lower the mean of a road not chosen. A real rise of the cost still
  // lifts the mean by half with each send.
  if (mean.samples > 0) sample = std::min(sample, 3 * mean.ns_per_byte);
  // The plain mean of the first few samples, then a running mean that follows the last dozen or
  // so sends.
  const double weight = std::max(1.0 / (mean.samples + 1.0), 0.25);
  mean.ns_per_byte += (sample - mean.ns_per_byte) * weight;
  if (mean.samples < UINT32_MAX) ++mean.samples;
}

SendRoad SendRoadChooser::preferred() const {
  const Mean& splice = means_[static_cast<int>(SendRoad::kSplice)];
  const Mean& copy = means_[static_cast<int>(SendRoad::kCopy)];
  if (copy.samples == 0) return SendRoad::kSplice;
  if (splice.samples == 0) return SendRoad::kCopy;
  return copy.ns_per_byte < splice.ns_per_byte ? SendRoad::kCopy : SendRoad::kSplice;
}

double SendRoadChooser::mean_ns_per_byte(SendRoad road) const {
  return means_[static_cast<int>(road)].ns_per_byte;
}

}  // namespace marrowgate::communicator::transport
