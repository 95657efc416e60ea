/*
 * Checks whether a read plan is consistent, working inward from the declarations: source slices,
 * then local regions, then the copies that index into both. A copy that passes its bounds checks
 * leaves two intervals, one in absolute local addresses and one in offsets of its source slice.
 * Sorting the first set exposes bytes written twice; sorting the second exposes source bytes read
 * twice or not at all. Later stages index and add on the strength of what earlier stages have
 * already rejected, so their order matters for correctness as well as for which error is reported.
 */
#include "core/communicator/transport/read_plan.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "absl/strings/str_cat.h"

namespace marrowgate::communicator::routing {
namespace {

// Half-open range [begin, end). `slice` is the position in plan.slices it came from, kept because
// sorting loses that order and the overlap message needs it.
struct Interval {
  uint64_t begin = 0;
  uint64_t end = 0;
  size_t slice = 0;
};

// Tests a + b without computing it, since an unsigned sum would wrap silently. A sum equal to the
// maximum still passes.
bool sum_fits(uint64_t a, uint64_t b) { return a <= std::numeric_limits<uint64_t>::max() - b; }

void sort_intervals(std::vector<Interval>& intervals) {
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
    return std::tie(a.begin, a.end) < std::tie(b.begin, b.end);
  });
}

// Fields are compared literally: protocol 0 and rail -1, the "any" values, match only themselves
// and not a concrete protocol or rail.
bool same_route(const ReadPlan::SourceSlice& a, const ReadPlan::SourceSlice& b) {
  return a.src_endpoint_id == b.src_endpoint_id && a.dst_endpoint_id == b.dst_endpoint_id &&
         a.protocol == b.protocol && a.rail_id == b.rail_id;
}

absl::Status invalid(std::string message) { return absl::InvalidArgumentError(message); }

}  // namespace

absl::Status validate_read_plan(const ReadPlan& plan) {
  if (plan.slices.empty()) {
    if (plan.local_regions.empty() && plan.source_slices.empty()) return absl::OkStatus();
    return invalid("read plan with no slices must not declare local regions or source slices");
  }
  if (plan.local_regions.empty()) return invalid("read plan requires at least one local region");
  if (plan.source_slices.empty()) return invalid("read plan requires at least one source slice");
  // Entry 0 is the reference for authority and route, so it is checked ahead of the loop. This
  // also makes its missing endpoints win over its missing tensor_key, whereas later entries report
  // the key first.
  const ReadPlan::SourceSlice& first = plan.source_slices[0];
  if (first.authority_id.empty()) return invalid("read plan source_slices[0] missing authority_id");
  if (first.src_endpoint_id.empty() || first.dst_endpoint_id.empty()) {
    return invalid("read plan source_slices[0] missing route endpoint ids");
  }

  for (size_t i = 0; i < plan.source_slices.size(); ++i) {
    const ReadPlan::SourceSlice& s = plan.source_slices[i];
    const std::string at = absl::StrCat("read plan source_slices[", i, "]");
    if (s.authority_id.empty()) return invalid(absl::StrCat(at, " missing authority_id"));
    if (s.tensor_key.empty()) return invalid(absl::StrCat(at, " missing tensor_key"));
    if (s.src_endpoint_id.empty() || s.dst_endpoint_id.empty()) {
      return invalid(absl::StrCat(at, " missing route endpoint ids"));
    }
    if (s.rail_id < -1) return invalid(absl::StrCat(at, " has invalid rail_id ", s.rail_id));
    if (s.bytes == 0) return invalid(absl::StrCat(at, " has zero bytes"));
    if (!sum_fits(s.remote_offset, s.bytes)) {
      return invalid(absl::StrCat(at, " remote range overflows"));
    }
    if (s.authority_id != first.authority_id) {
      return invalid(absl::StrCat("read plan mixes authority ids: source_slices[0]=",
                                  first.authority_id, " source_slices[", i, "]=", s.authority_id));
    }
    if (!same_route(s, first)) {
      return invalid(absl::StrCat(
          "read plan mixes route context between source_slices[0] and source_slices[", i, "]"));
    }
  }

  const ReadPlan::LocalRegion& region0 = plan.local_regions[0];
  const absl::Status cpu_only =
      absl::FailedPreconditionError("read plan currently supports CPU local regions only");
  // A device kind in region 0 is reported before its size or address is looked at; for later
  // regions those two checks come before the kind.
  if (region0.kind != 0) return cpu_only;
  for (size_t i = 0; i < plan.local_regions.size(); ++i) {
    const ReadPlan::LocalRegion& r = plan.local_regions[i];
    const std::string at = absl::StrCat("read plan local_regions[", i, "]");
    if (r.bytes == 0) return invalid(absl::StrCat(at, " has zero bytes"));
    if (!sum_fits(r.address, r.bytes)) return invalid(absl::StrCat(at, " address range overflows"));
    if (r.kind != 0) return cpu_only;
    if (r.dev_id != region0.dev_id) {
      return invalid(absl::StrCat("read plan mixes local dev_id values: local_regions[0]=",
                                  region0.dev_id, " local_regions[", i, "]=", r.dev_id));
    }
  }

  std::vector<Interval> destinations;
  destinations.reserve(plan.slices.size());
  // Destinations share one list because separate regions may overlap in memory. Coverage is kept
  // per source slice, as its offsets restart at 0 in each.
  std::vector<std::vector<Interval>> coverage(plan.source_slices.size());
  for (size_t i = 0; i < plan.slices.size(); ++i) {
    const ReadPlan::Slice& s = plan.slices[i];
    const std::string at = absl::StrCat("read plan slices[", i, "]");
    if (s.bytes == 0) return invalid(absl::StrCat(at, " has zero bytes"));
    if (s.source_slice_index >= plan.source_slices.size()) {
      return invalid(absl::StrCat(at, " has invalid source_slice_index"));
    }
    if (s.local_region_index >= plan.local_regions.size()) {
      return invalid(absl::StrCat(at, " has invalid local_region_index"));
    }
    // The short-circuit avoids using a wrapped sum, which could look small enough to pass. For a
    // 100-byte source slice, offset 1 with 100 bytes gives 101 and fails.
    if (!sum_fits(s.source_offset, s.bytes) ||
        s.source_offset + s.bytes > plan.source_slices[s.source_slice_index].bytes) {
      return invalid(absl::StrCat(at, " exceeds source slice bounds"));
    }
    const ReadPlan::LocalRegion& region = plan.local_regions[s.local_region_index];
    if (!sum_fits(s.local_offset, s.bytes) || s.local_offset + s.bytes > region.bytes) {
      return invalid(absl::StrCat(at, " exceeds local region bounds"));
    }
    if (!sum_fits(region.address, s.local_offset) ||
        !sum_fits(region.address + s.local_offset, s.bytes)) {
      return invalid(absl::StrCat(at, " destination range overflows"));
    }
    const uint64_t begin = region.address + s.local_offset;
    destinations.push_back({begin, begin + s.bytes, i});
    coverage[s.source_slice_index].push_back({s.source_offset, s.source_offset + s.bytes, i});
  }

  sort_intervals(destinations);
  // Comparing neighbours is enough: while none overlap, ends rise along with begins. Ranges [4096,
  // 4156) and [4146, 4196) fail because 4146 < 4156.
  for (size_t k = 1; k < destinations.size(); ++k) {
    if (destinations[k].begin < destinations[k - 1].end) {
      return invalid(absl::StrCat("read plan destination overlap between slices[",
                                  destinations[k - 1].slice, "] and slices[", destinations[k].slice,
                                  "]"));
    }
  }

  for (size_t i = 0; i < coverage.size(); ++i) {
    std::vector<Interval>& intervals = coverage[i];
    const std::string at = absl::StrCat("read plan source_slices[", i, "]");
    if (intervals.empty()) return invalid(absl::StrCat(at, " has no covering slices"));
    sort_intervals(intervals);
    // `expected` is the first source byte not yet covered. Copies [0, 40) and [50, 100) move it to
    // 40, then 50 != 40 reports a gap; [0, 60) and [50, 100) stop at 60 as an overlap.
    uint64_t expected = 0;
    for (const Interval& interval : intervals) {
      if (interval.begin != expected) {
        return invalid(absl::StrCat(at, " coverage gap or overlap at offset ", expected));
      }
      expected = interval.end;
    }
    // The walk can only end short here, since the bounds check kept each copy inside its source
    // slice.
    if (expected != plan.source_slices[i].bytes) {
      return invalid(absl::StrCat(at, " coverage ends at ", expected, " but expected ",
                                  plan.source_slices[i].bytes));
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::communicator::routing
