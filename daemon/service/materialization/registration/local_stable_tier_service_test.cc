#include "daemon/service/materialization/registration/local_stable_tier_service.h"

#include <cstdint>
#include <string>

#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using store::loader::ByteRangeMap;
using store::loader::ByteRangeSegment;
using store::loader::ByteRangeSegmentKind;

// A lease of 64 bytes on GPU 0 in two whole storages, listed out of artifact order: "hi" holds
// artifact bytes 32..64, "lo" bytes 0..32.
LipLease two_storage_lease() {
  LipLease lease;
  lease.device_id = 0;
  lease.total_size = 64;
  lease.storages = {RegisterStorageMeta{"hi", 0, "h", 32, "", 0},
                    RegisterStorageMeta{"lo", 0, "l", 32, "", 0}};
  lease.segments = {LeaseSegMeta{"hi", 0, 32, 32}, LeaseSegMeta{"lo", 0, 0, 32}};
  return lease;
}

ByteRangeMap copy_all(uint64_t size) {
  return ByteRangeMap{size, 1, {ByteRangeSegment{ByteRangeSegmentKind::kSource, 0, size, 0, 0}}};
}

TEST(LipStableCopyPlanTest, RefusesWhatTheLeaseCannotSupply) {
  struct Case {
    const char* name;
    void (*change)(LipLease&, ByteRangeMap&);
    absl::Status want;
  };
  const Case cases[] = {
      {"whole lease, out of order", [](LipLease&, ByteRangeMap&) {}, absl::OkStatus()},
      {"unknown storage", [](LipLease& l, ByteRangeMap&) { l.segments[0].storage_id = "x"; },
       absl::InvalidArgumentError("segment references unknown storage_id")},
      {"part of a storage", [](LipLease& l, ByteRangeMap&) { l.storages[0].storage_length = 40; },
       absl::InvalidArgumentError(
           "segment length does not match storage_length for storage_id=hi")},
      {"inside a storage", [](LipLease& l, ByteRangeMap&) { l.segments[1].storage_offset = 4; },
       absl::InvalidArgumentError(
           "segment storage_offset must be 0 for full-storage registrations")},
      {"two GPUs", [](LipLease& l, ByteRangeMap&) { l.storages[0].device_id = 1; },
       absl::UnimplementedError(
           "multi-device lease sources are not supported for local stable materialization")},
      {"another source", [](LipLease&, ByteRangeMap& m) { m.segments[0].source_index = 1; },
       absl::UnimplementedError(
           "local stable materialization supports only source_index=0 for LIP sources")},
      {"past the end",
       [](LipLease&, ByteRangeMap& m) {
         m.segments.push_back(ByteRangeSegment{ByteRangeSegmentKind::kPad, 60, 8, 0, 0});
       },
       absl::OutOfRangeError("segment plan dst range out of bounds")},
      {"reading past the end", [](LipLease&, ByteRangeMap& m) { m.segments[0].src_offset = 8; },
       absl::OutOfRangeError("segment plan src range out of bounds")},
      {"a hole in the lease", [](LipLease& l, ByteRangeMap&) { l.segments.pop_back(); },
       absl::FailedPreconditionError(
           "segment plan references source offsets not covered by lease segments")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LipLease lease = two_storage_lease();
    ByteRangeMap map = copy_all(64);
    c.change(lease, map);
    EXPECT_EQ(check_lip_stable_copy_plan(lease, map, 64), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
