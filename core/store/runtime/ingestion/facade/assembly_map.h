#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/transport_lease_scope.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/transform_plan.h"
#include "core/store/records/device_key.h"
#include "core/store/runtime/ingestion/facade/transport_endpoint.h"

namespace marrowgate::store::materialization::view {
struct CompactViewPlan;
struct ViewPlan;
}  // namespace marrowgate::store::materialization::view

// Canonical index sizes and assembly maps. An assembly's bytes live only in views of it (its
// pieces), each held by replicas somewhere in the cluster; an assembly map says, for every byte of
// a requested byte space (the whole canonical layout or one view of it), which piece replica to
// read it from and at which offset, and which canonical bytes no piece holds.
//
// Pure functions apart from the global store calls of the builders, which block on the calling
// thread, one view at a time. Nothing is shared between calls.
namespace marrowgate::store::runtime::ingestion {

// Total canonical byte size of a canonical tensor index: the largest offset + size over the
// members whose value is an array of at least two items (other members are skipped). The index
// numbers are read as the index reader reads them: offset and size must be non-negative integers
// (non-numbers, negatives and fractions are InvalidArgument); an offset + size past 64 bits is
// OutOfRange. InvalidArgument for empty text ("canonical index JSON must not be empty"), a syntax
// error ("Failed to parse canonical index JSON: ..."), a non-object ("canonical index JSON must be
// an object") and a largest end of 0 ("canonical index total_size is zero"). Never throws.
absl::StatusOr<uint64_t> canonical_index_total_size(std::string_view canonical_index_json);

// One segment of the byte space to assemble: `length` bytes at `dst_offset` come from canonical
// bytes at `canonical_offset`, or from no piece at all (`fill`, zeros; canonical_offset 0).
struct AssemblyTargetSegment {
  bool fill = false;
  uint64_t canonical_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;

  friend bool operator==(const AssemblyTargetSegment&, const AssemblyTargetSegment&) = default;
};

// The whole canonical layout as target segments (the canonical index's tensors, fills between
// them); the errors of the canonical byte-range map pass through unchanged.
absl::StatusOr<std::vector<AssemblyTargetSegment>> canonical_target_segments(
    std::string_view canonical_index_json, uint64_t total_size);

// One view's byte space as target segments: the view plan's selection of canonical bytes.
std::vector<AssemblyTargetSegment> target_segments_from_view_plan(
    const materialization::view::ViewPlan& plan);
std::vector<AssemblyTargetSegment> target_segments_from_view_plan(
    const materialization::view::CompactViewPlan& plan);

// A range of canonical bytes.
struct CanonicalRange {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const CanonicalRange&, const CanonicalRange&) = default;
};

// Sorts by offset, merges ranges that overlap or touch, drops empty ones.
void normalize_canonical_ranges(std::vector<CanonicalRange>& ranges);
// "[offset+length)" per range, joined by ", ", at most `max_items` of them (the first always),
// then ", ..." when some were left out.
std::string format_canonical_ranges(std::span<const CanonicalRange> ranges, size_t max_items);

// One piece view that obtained a transport. Move-only: destroying it completes the transport as
// cancelled ("lease_scope_exit"); it holds the client the transport came from until then.
struct AssemblyPieceSource {
  std::string view_id;
  components::ReplicaTransportAssignment transport;
  uint64_t view_size = 0;
  std::shared_ptr<components::IGlobalStoreClient> client;  // outlives `lease`
  components::TransportLeaseScope lease;
  // What turns the piece's transposed tensors back into canonical order: the view plan's inverse
  // transforms, at the tensors' view offsets. A piece whose plan is enabled and not empty holds
  // its bytes transposed.
  materialization::view::TransformPlan transforms;
};

// The canonical bytes [canonical_offset, canonical_offset + length) held by piece source
// `source_index`, starting at `view_offset` of its view.
struct AssemblyPiece {
  uint64_t canonical_offset = 0;
  uint64_t length = 0;
  uint32_t source_index = 0;
  uint64_t view_offset = 0;

  friend bool operator==(const AssemblyPiece&, const AssemblyPiece&) = default;
};

struct AssemblyMap {
  // Source index i is sources[i]. Not validated, and not to be loaded, while missing_ranges is
  // non-empty.
  loader::ByteRangeMap map;
  std::vector<AssemblyPieceSource> sources;    // in ascending view id order
  std::vector<CanonicalRange> missing_ranges;  // normalised
};

// Sorts the pieces by (canonical_offset, source_index) and makes them disjoint: for bytes held by
// several pieces the piece that starts lower wins, at equal starts the lower source index. A later
// piece of the same source that overlaps and continues the earlier one's view offsets extends it;
// any other overlapping piece keeps only its tail past the kept bytes (or is dropped), so no byte
// is ever read from an offset its piece does not hold it at. Empty pieces are dropped.
void normalize_assembly_pieces(std::vector<AssemblyPiece>& pieces);

// Maps the target segments onto normalised pieces. Canonical bytes that no piece holds are
// collected in `missing` (normalised); then the draft is stored in `out` unvalidated and OK is
// returned. Otherwise the map is validated and finished by make_byte_range_map (its errors
// unchanged). InvalidArgument "assembly map output must not be null"; a target segment whose
// canonical end passes 64 bits is OutOfRange.
absl::Status build_assembly_byte_range_map(std::span<const AssemblyTargetSegment> targets,
                                           std::span<const AssemblyPiece> pieces,
                                           uint32_t num_sources, uint64_t target_size,
                                           loader::ByteRangeMap* out,
                                           std::vector<CanonicalRange>* missing);

struct AssemblyMapRequest {
  std::shared_ptr<components::IGlobalStoreClient> client;  // connected
  std::string assembly_id;
  std::string canonical_index_json;
  uint64_t expected_canonical_size = 0;  // canonical_index_total_size of the index; 0: unchecked
  std::span<const AssemblyTargetSegment> targets;
  uint64_t target_size = 0;
  DeviceKey target_device;  // the memory that will receive the bytes
  TransportEndpoint endpoint;
};

// Lists the assembly's views (list_views; its error unchanged), keeps those with a view id that
// are in `view_filter` when one is given, and builds the map from them.
absl::StatusOr<AssemblyMap> build_assembly_map(
    const AssemblyMapRequest& request,
    const std::optional<absl::flat_hash_set<std::string>>& view_filter);

// Builds the map from the given views, in view id order: each view's plan is compiled over the
// canonical index and one view transport is requested for it (30 s wait); a view without a
// replica (NotFound) is left out. A transposed piece claims no canonical bytes that its view's
// rewrite wrote over and canonicalizing cannot give back (row gaps of a strided tensor, bytes
// before a tensor's storage offset). NotFound when there are no views or no view got a transport;
// FailedPrecondition for a view without coverage ranges, a coverage total or view size that
// disagrees; the view-spec, plan and transport errors unchanged. A failed build completes every
// transport it obtained.
absl::StatusOr<AssemblyMap> build_assembly_map_from_views(
    const AssemblyMapRequest& request, std::vector<components::ArtifactViewRecord> views);

}  // namespace marrowgate::store::runtime::ingestion
