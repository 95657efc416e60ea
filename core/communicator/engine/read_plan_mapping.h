#pragma once

#include <cstdint>
#include <vector>

#include "absl/status/statusor.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/transport/rdma_transport.h"
#include "core/communicator/transport/read_request.h"

namespace marrowgate::communicator::engine {

// What the READs of one read-plan window reach, for the window's statistics line.
struct ReadPlanWindowSpan {
  uint64_t pieces = 0;
  uint64_t bytes = 0;
  uint64_t local_lo = UINT64_MAX;
  uint64_t local_hi = 0;
  uint64_t remote_lo = UINT64_MAX;
  uint64_t remote_hi = 0;
  uint64_t mr_length_min = UINT64_MAX;
  uint64_t mr_length_max = 0;
  uint64_t mr_relative_min = UINT64_MAX;
  uint64_t mr_relative_max_end = 0;
  std::vector<uint32_t> lkeys;     // one per piece
  std::vector<uint64_t> mr_bases;  // one per piece
};

// The READs of one READ_PLAN_RESPONSE_EX window (`segments` holds head.segment_count records):
// each segment, given in source-slice coordinates by the peer, cut at the placement boundaries of
// its slice, in segment order and then placement order. Every piece must lie inside its slice,
// be covered by placements without gap, and land inside the memory region it is read into;
// the first violation is the result (InvalidArgument, OutOfRange or FailedPrecondition with the
// message naming it). Waits for a request-scoped region's registration to finish.
absl::StatusOr<std::vector<transport::RdmaReadSegment>> map_read_plan_window(
    const transport::PreparedReadPlan& plan, const ReadPlanResponseExHead& head,
    const PlanSegment* segments, ReadPlanWindowSpan& span);

}  // namespace marrowgate::communicator::engine
