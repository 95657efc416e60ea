/*
 * Translates the segments a peer granted for one window into local RDMA READs. Each segment is
 * checked against its source slice, then walked along that slice's placements; each overlap
 * becomes one READ once its local and remote addresses have been checked. region_mr supplies the
 * memory region that gives the local key and the bounds. The first error drops the whole list, so
 * the caller gets either every READ of the window or none.
 */
#include "core/communicator/engine/read_plan_mapping.h"

#include <algorithm>

#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"

namespace marrowgate::communicator::engine {
namespace {

// The region's memory region for `prepared`: the chunk's (stable backing reuse) or its own
// record's on the plan's rail, waiting for that registration to finish.
absl::StatusOr<ibv_mr*> region_mr(const transport::PreparedLocalRegion& prepared) {
  // A region that already carries its handle needs no record; otherwise the lookup goes through
  // the tensor and a device.
  if (prepared.mr != nullptr) return prepared.mr;
  if (prepared.tensor == nullptr) {
    return absl::FailedPreconditionError(
        "prepared read_plan local region missing registered tensor");
  }
  std::shared_ptr<transport::NetDev> dev = prepared.tensor->net_dev_by_rail(prepared.rail_id);
  // When the lookup by rail finds nothing, the first device's registration is used instead.
  if (dev == nullptr) dev = prepared.tensor->first_net_dev();
  if (dev == nullptr) {
    return absl::FailedPreconditionError("prepared read_plan local region missing RDMA device");
  }
  ibv_mr* mr = prepared.tensor->get_mr(*dev);
  // A registration that has finished but failed also ends here, since it left no handle.
  if (mr == nullptr)
    return absl::FailedPreconditionError("prepared read_plan local region MR not ready");
  return mr;
}

}  // namespace

absl::StatusOr<std::vector<transport::RdmaReadSegment>> map_read_plan_window(
    const transport::PreparedReadPlan& plan, const ReadPlanResponseExHead& head,
    const PlanSegment* segments, ReadPlanWindowSpan& span) {
  std::vector<transport::RdmaReadSegment> reads;
  for (uint32_t i = 0; i < head.segment_count; ++i) {
    const PlanSegment& seg = segments[i];
    // The index comes from the peer and is checked before it is used. Slices and placements are
    // separate vectors, so each needs its own bound.
    if (seg.slice_index >= plan.plan.source_slices.size()) {
      return absl::InvalidArgumentError("read_plan response references invalid source slice index");
    }
    if (seg.slice_index >= plan.placements.size()) {
      return absl::InvalidArgumentError("prepared read_plan missing source slice placement");
    }
    const std::vector<transport::SlicePlacement>& list = plan.placements[seg.slice_index];
    if (list.empty()) {
      return absl::FailedPreconditionError("prepared read_plan source slice has no placements");
    }
    const uint64_t slice_len = plan.plan.source_slices[seg.slice_index].bytes;
    // Written as a subtraction because offset + length could wrap: offset UINT64_MAX with length 2
    // would add up to 1 and pass. It also keeps `end` below from wrapping.
    if (seg.offset > slice_len || seg.length > slice_len - seg.offset) {
      return absl::OutOfRangeError("read_plan response segment exceeds source slice bounds");
    }
    const uint64_t end = seg.offset + seg.length;
    // First byte of the segment not mapped yet. Placements must be in ascending source order for
    // this walk. With placements [0, 600) and [600, 1000), a segment at 500 of length 200 gives
    // pieces [500, 600) and [600, 700), the second reading from seg.addr + 100.
    uint64_t cur = seg.offset;
    for (const transport::SlicePlacement& p : list) {
      if (p.local_region_index >= plan.regions.size()) {
        return absl::InvalidArgumentError(
            "prepared read_plan placement references invalid local region");
      }
      if (p.source_offset + p.bytes < p.source_offset) {
        return absl::FailedPreconditionError("prepared read_plan placement source range overflows");
      }
      const uint64_t p_end = p.source_offset + p.bytes;
      if (cur >= p_end) continue;
      if (p.source_offset >= end) break;
      const uint64_t piece_start = std::max(p.source_offset, cur);
      const uint64_t piece_end = std::min(p_end, end);
      // Reached by an empty segment inside a placement, which produces no READ.
      if (piece_start >= piece_end) continue;
      // The placement starts after the first unmapped byte: with [0, 200) and [300, 500), a
      // segment starting at 250 would begin at 300 and leave 50 bytes unread.
      if (piece_start != cur) {
        return absl::FailedPreconditionError(
            "read_plan response segment is not fully covered by prepared placements");
      }
      const transport::PreparedLocalRegion& region = plan.regions[p.local_region_index];
      absl::StatusOr<ibv_mr*> mr = region_mr(region);
      if (!mr.ok()) return mr.status();
      const uint64_t base = region.region.address;
      const uint64_t into = cur - p.source_offset;
      const uint64_t n = piece_end - piece_start;
      // Unsigned sums wrap silently, so each one is tested by whether it came out smaller than its
      // operand.
      if (base + p.local_offset < base || base + p.local_offset + into < base + p.local_offset ||
          seg.addr + (cur - seg.offset) < seg.addr) {
        return absl::FailedPreconditionError(
            "prepared read_plan segment address computation overflow");
      }
      const uint64_t local = base + p.local_offset + into;
      const uint64_t remote = seg.addr + (cur - seg.offset);
      if (local + n < local || remote + n < remote) {
        return absl::FailedPreconditionError("prepared read_plan segment end address overflow");
      }
      const uint64_t mr_base = reinterpret_cast<uint64_t>((*mr)->addr);
      // Must precede the bounds test, whose subtraction of mr_base would wrap for a lower address.
      if (local < mr_base) {
        return absl::FailedPreconditionError("prepared read_plan local addr precedes MR base");
      }
      // A piece must end inside the memory region it is read into (and so inside the memory
      // the plan names): a READ past it would write memory nobody gave the peer.
      if (local + n - mr_base > (*mr)->length) {
        return absl::FailedPreconditionError("prepared read_plan segment exceeds MR bounds");
      }
      // Updated only for pieces that passed every check. If a later piece fails, the span keeps
      // what was added before it.
      span.pieces += 1;
      span.bytes += n;
      span.local_lo = std::min(span.local_lo, local);
      span.local_hi = std::max(span.local_hi, local + n);
      span.remote_lo = std::min(span.remote_lo, remote);
      span.remote_hi = std::max(span.remote_hi, remote + n);
      span.mr_length_min = std::min<uint64_t>(span.mr_length_min, (*mr)->length);
      span.mr_length_max = std::max<uint64_t>(span.mr_length_max, (*mr)->length);
      span.mr_relative_min = std::min(span.mr_relative_min, local - mr_base);
      span.mr_relative_max_end = std::max(span.mr_relative_max_end, local + n - mr_base);
      span.lkeys.push_back((*mr)->lkey);
      span.mr_bases.push_back(mr_base);
      transport::RdmaReadSegment read;
      read.local_addr = local;
      read.lkey = (*mr)->lkey;
      read.length = static_cast<uint32_t>(n);
      read.remote_addr = remote;
      read.rkey = seg.rkey;
      read.window_seq = head.window_seq;
      // Pieces cut from one segment share its index, so several READs can carry the same value.
      read.segment_index = i;
      reads.push_back(read);
      cur = piece_end;
    }
    // Catches a segment whose tail has no placement: [100, 250) over [0, 200) and [300, 500) stops
    // with cur at 200.
    if (cur != end) {
      return absl::FailedPreconditionError(
          "read_plan response segment exceeds prepared placement coverage");
    }
  }
  return reads;
}

}  // namespace marrowgate::communicator::engine
