/*
 * Exercises the plan validator by starting from one valid plan, breaking it in a single named way
 * and comparing both status code and exact message. The table follows the order in which the
 * validator applies its rules, and several edits break more than one rule to pin down which is
 * reported first. A separate test covers the one situation where the message may legitimately take
 * two forms.
 */
#include "core/communicator/transport/read_plan.h"

#include <cstdint>
#include <functional>
#include <limits>

#include "gtest/gtest.h"

namespace marrowgate::communicator::routing {
namespace {

// Sets concrete route values, protocol 1 and rail 3, so a case can switch either to its "any"
// value and produce a route mismatch. remote_offset stays 0.
ReadPlan::SourceSlice source(uint64_t bytes, std::string authority = "a") {
  ReadPlan::SourceSlice s;
  s.authority_id = std::move(authority);
  s.src_endpoint_id = "node1/dev/cpu/0";
  s.dst_endpoint_id = "node2/dev/cpu/0";
  s.protocol = 1;
  s.rail_id = 3;
  s.tensor_key = "w";
  s.bytes = bytes;
  return s;
}

// kind and dev_id keep their default 0, so the region counts as CPU memory on device index 0 until
// a case changes them.
ReadPlan::LocalRegion region(uint64_t address, uint64_t bytes) {
  ReadPlan::LocalRegion r;
  r.address = address;
  r.bytes = bytes;
  return r;
}

// Aggregate initialization is positional, so the order here has to match the field order of
// ReadPlan::Slice.
ReadPlan::Slice slice(uint32_t src, uint32_t dst, uint64_t source_offset, uint64_t local_offset,
                      uint64_t bytes) {
  return {src, dst, source_offset, local_offset, bytes};
}

// One source slice of 100 bytes read whole into one region [4096, 4196).
ReadPlan valid_plan() {
  ReadPlan plan;
  plan.local_regions = {region(4096, 100)};
  plan.source_slices = {source(100)};
  plan.slices = {slice(0, 0, 0, 0, 100)};
  return plan;
}

TEST(ValidateReadPlanTest, RulesInOrder) {
  // Being constexpr lets the captureless lambdas below use it without a capture.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  using Edit = std::function<void(ReadPlan&)>;
  // `edit` changes a fresh valid plan in place. `message` is compared whole, and is empty for the
  // OK cases because an OK status carries no message.
  struct Case {
    const char* name;
    Edit edit;
    absl::StatusCode code;
    const char* message;
  };
  const auto invalid = absl::StatusCode::kInvalidArgument;
  const Case cases[] = {
      {"valid", [](ReadPlan&) {}, absl::StatusCode::kOk, ""},
      {"all_empty", [](ReadPlan& p) { p = ReadPlan(); }, absl::StatusCode::kOk, ""},
      {"no_slices_but_a_region",
       [](ReadPlan& p) {
         p.slices.clear();
         p.source_slices.clear();
       },
       invalid, "read plan with no slices must not declare local regions or source slices"},
      {"no_slices_but_a_source",
       [](ReadPlan& p) {
         p.slices.clear();
         p.local_regions.clear();
       },
       invalid, "read plan with no slices must not declare local regions or source slices"},
      {"no_regions",
       [](ReadPlan& p) {
         // Both lists are emptied while the slice stays, which shows that missing regions are
         // reported ahead of missing source slices.
         p.local_regions.clear();
         p.source_slices.clear();
       },
       invalid, "read plan requires at least one local region"},
      {"no_sources", [](ReadPlan& p) { p.source_slices.clear(); }, invalid,
       "read plan requires at least one source slice"},
      {"first_without_authority", [](ReadPlan& p) { p.source_slices[0].authority_id = ""; },
       invalid, "read plan source_slices[0] missing authority_id"},
      {"first_without_endpoint", [](ReadPlan& p) { p.source_slices[0].dst_endpoint_id = ""; },
       invalid, "read plan source_slices[0] missing route endpoint ids"},
      {"third_without_authority",
       [](ReadPlan& p) {
         p.source_slices.push_back(source(10));
         // The empty authority also differs from "a" in entry 0, yet "missing" is expected because
         // that check precedes the comparison with the first entry.
         p.source_slices.push_back(source(10, ""));
       },
       invalid, "read plan source_slices[2] missing authority_id"},
      {"first_without_key", [](ReadPlan& p) { p.source_slices[0].tensor_key = ""; }, invalid,
       "read plan source_slices[0] missing tensor_key"},
      {"rail_any", [](ReadPlan& p) { p.source_slices[0].rail_id = -1; }, absl::StatusCode::kOk, ""},
      {"rail_below_any", [](ReadPlan& p) { p.source_slices[0].rail_id = -2; }, invalid,
       "read plan source_slices[0] has invalid rail_id -2"},
      {"zero_byte_source", [](ReadPlan& p) { p.source_slices[0].bytes = 0; }, invalid,
       "read plan source_slices[0] has zero bytes"},
      {"remote_range_wraps",
       [](ReadPlan& p) {
         // The largest offset that 20 bytes can follow is kMax - 20, so kMax - 9 wraps. The slice
         // no longer fits the 20-byte source either, but slices are checked later.
         p.source_slices[0].remote_offset = kMax - 9;
         p.source_slices[0].bytes = 20;
       },
       invalid, "read plan source_slices[0] remote range overflows"},
      {"mixed_authority", [](ReadPlan& p) { p.source_slices.push_back(source(10, "b")); }, invalid,
       "read plan mixes authority ids: source_slices[0]=a source_slices[1]=b"},
      {"mixed_protocol",
       [](ReadPlan& p) {
         p.source_slices.push_back(source(10));
         // Protocol 0 means "any", but it still conflicts with the concrete protocol 1 of entry 0.
         p.source_slices[1].protocol = 0;
       },
       invalid, "read plan mixes route context between source_slices[0] and source_slices[1]"},
      {"mixed_rail",
       [](ReadPlan& p) {
         p.source_slices.push_back(source(10));
         p.source_slices[1].rail_id = -1;
       },
       invalid, "read plan mixes route context between source_slices[0] and source_slices[1]"},
      {"device_region_first", [](ReadPlan& p) { p.local_regions[0].kind = 1; },
       absl::StatusCode::kFailedPrecondition,
       "read plan currently supports CPU local regions only"},
      {"device_region_later",
       [](ReadPlan& p) {
         p.local_regions.push_back(region(8192, 10));
         // Region 0 is CPU memory, so this reaches the kind check inside the loop and not the
         // early one.
         p.local_regions[1].kind = 2;
       },
       absl::StatusCode::kFailedPrecondition,
       "read plan currently supports CPU local regions only"},
      {"zero_byte_region", [](ReadPlan& p) { p.local_regions.push_back(region(8192, 0)); }, invalid,
       "read plan local_regions[1] has zero bytes"},
      {"region_wraps", [](ReadPlan& p) { p.local_regions.push_back(region(kMax - 5, 10)); },
       invalid, "read plan local_regions[1] address range overflows"},
      {"mixed_dev_ids",
       [](ReadPlan& p) {
         p.local_regions.push_back(region(8192, 10));
         p.local_regions[1].dev_id = 3;
       },
       invalid, "read plan mixes local dev_id values: local_regions[0]=0 local_regions[1]=3"},
      {"zero_byte_slice", [](ReadPlan& p) { p.slices.push_back(slice(0, 0, 0, 0, 0)); }, invalid,
       "read plan slices[1] has zero bytes"},
      {"source_index_at_count", [](ReadPlan& p) { p.slices.push_back(slice(1, 0, 0, 0, 1)); },
       invalid, "read plan slices[1] has invalid source_slice_index"},
      {"region_index_at_count", [](ReadPlan& p) { p.slices[0].local_region_index = 1; }, invalid,
       "read plan slices[0] has invalid local_region_index"},
      {"past_the_source_slice", [](ReadPlan& p) { p.slices[0].source_offset = 1; }, invalid,
       "read plan slices[0] exceeds source slice bounds"},
      {"source_offset_wraps", [](ReadPlan& p) { p.slices[0].source_offset = kMax; }, invalid,
       "read plan slices[0] exceeds source slice bounds"},
      {"past_the_region", [](ReadPlan& p) { p.slices[0].local_offset = 1; }, invalid,
       "read plan slices[0] exceeds local region bounds"},
      {"destination_overlap_reported_in_address_order",
       [](ReadPlan& p) {
         // Slice 0 lands on [4146, 4196) and slice 1 on [4096, 4156). Sorting puts slice 1 first,
         // hence the reversed indexes in the message.
         p.slices = {slice(0, 0, 50, 50, 50), slice(0, 0, 0, 0, 60)};
       },
       invalid, "read plan destination overlap between slices[1] and slices[0]"},
      {"two_sources_into_one_region",
       [](ReadPlan& p) {
         p.source_slices = {source(40), source(60)};
         // The copies fill [4136, 4196) and [4096, 4136). They touch at 4136 without overlapping,
         // and their listing order does not matter.
         p.slices = {slice(1, 0, 0, 40, 60), slice(0, 0, 0, 0, 40)};
       },
       absl::StatusCode::kOk, ""},
      {"one_source_over_two_regions",
       [](ReadPlan& p) {
         p.local_regions.push_back(region(1 << 20, 50));
         // The source is covered by [0, 50) and [50, 100). The first region is left half
         // unwritten, which is allowed: coverage is required of source slices, not of regions.
         p.slices = {slice(0, 0, 0, 0, 50), slice(0, 1, 50, 0, 50)};
       },
       absl::StatusCode::kOk, ""},
      {"coverage_gap",
       [](ReadPlan& p) {
         // Destinations [4096, 4136) and [4146, 4196) are disjoint, so only the coverage walk can
         // object, at source byte 40.
         p.slices = {slice(0, 0, 0, 0, 40), slice(0, 0, 50, 50, 50)};
       },
       invalid, "read plan source_slices[0] coverage gap or overlap at offset 40"},
      {"coverage_short",
       [](ReadPlan& p) {
         // The copies join up at 40, but the second ends at 40 + 50 = 90, ten bytes short of the
         // source slice.
         p.slices = {slice(0, 0, 0, 0, 40), slice(0, 0, 40, 40, 50)};
       },
       invalid, "read plan source_slices[0] coverage ends at 90 but expected 100"},
      {"source_overlap",
       [](ReadPlan& p) {
         // The second region keeps the destinations apart. Within one region the destination check
         // could answer first and hide the source overlap.
         p.local_regions.push_back(region(1 << 20, 100));
         p.slices = {slice(0, 0, 0, 0, 60), slice(0, 1, 50, 0, 50)};
       },
       invalid, "read plan source_slices[0] coverage gap or overlap at offset 60"},
      {"uncovered_source", [](ReadPlan& p) { p.source_slices.push_back(source(10)); }, invalid,
       "read plan source_slices[1] has no covering slices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own plan, so edits cannot leak from one row to the next.
    ReadPlan plan = valid_plan();
    c.edit(plan);
    const absl::Status status = validate_read_plan(plan);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(status.message(), c.message);
    // A second run on the same plan must give an equal status, which would catch state carried
    // between calls.
    EXPECT_EQ(validate_read_plan(plan), status) << "same answer twice";
  }
}

// Two copies with equal begin and end compare as equivalent, and std::sort does not fix the order
// of such elements.
TEST(ValidateReadPlanTest, IdenticalDestinationsAreAnOverlap) {
  ReadPlan plan = valid_plan();
  plan.source_slices = {source(50), source(50)};
  // Each 50-byte source is fully covered, and both copies land on [4096, 4146), so the destination
  // overlap is the only rule broken.
  plan.slices = {slice(0, 0, 0, 0, 50), slice(1, 0, 0, 0, 50)};
  const absl::Status status = validate_read_plan(plan);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  // Either order of the two indexes is accepted, so the test does not depend on how the library
  // sorts ties.
  EXPECT_TRUE(status.message() == "read plan destination overlap between slices[0] and slices[1]" ||
              status.message() == "read plan destination overlap between slices[1] and slices[0]")
      << status;
}

}  // namespace
}  // namespace marrowgate::communicator::routing
