#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/runtime/metadata/view_ingestion.h"
#include "core/store/runtime/metadata/view_spec.h"

// The checks a registration of client memory runs on its view declaration before any memory is
// allocated, and the functions on canonical spans that its commit uses. Pure functions.
namespace marrowgate::store::runtime::metadata {

enum class TransformPlacement : uint8_t { kUnspecified = 0, kServer = 1, kClient = 2 };
enum class ViewRegistrationKind : uint8_t { kUnspecified = 0, kCanonical = 1, kPiece = 2 };

// A range of the canonical byte space.
struct CanonicalSpan {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const CanonicalSpan&, const CanonicalSpan&) = default;
};

// The view part of a registration request.
struct ViewRegistrationInput {
  std::string view_id;  // empty: computed
  materialization::view::ParsedViewSpec spec;
  TransformPlacement placement = TransformPlacement::kUnspecified;
  uint64_t canonical_size_bytes = 0;  // 0: not given
  std::vector<CanonicalSpan> ranges;  // replaced by the computed spans
  ViewRegistrationKind registration_kind = ViewRegistrationKind::kUnspecified;
};

struct ValidatedViewRegistration : ViewRegistrationInput {
  materialization::view::ViewPlan plan;
  std::string view_spec_json;            // the text published for the view
  uint64_t canonical_total_bytes = 0;    // the canonical size coverage is judged against
  uint64_t canonical_covered_bytes = 0;  // sum of canonical_spans' lengths
  uint64_t view_size_bytes = 0;          // sum of the plan's range lengths: bytes the client sends
  uint64_t plan_view_size_bytes = 0;     // the plan's own view size, alignment pads included
  std::vector<CanonicalSpan> canonical_spans;  // sorted, merged, none empty
};

// Checks the view declaration against the inline canonical index and the registration's total
// size: index present, a spec or a subset, explicit placement and kind, the view id (computed, or
// equal to the computed one), the compiled view plan, and the coverage rules of the kind (a
// CANONICAL view covers the whole canonical space, a PIECE a strict part of it). No destination
// byte may leave the registration's buffer of `total_size_bytes`: a canonical span past the
// canonical size, or a PIECE range whose view bytes end past the buffer, is refused as exceeding
// the canonical byte space. Failures are InvalidArgument; errors of the view id and of the plan
// compiler pass through unchanged.
absl::StatusOr<ValidatedViewRegistration> validate_view_registration(
    const ViewRegistrationInput& input, std::string_view canonical_index_json,
    uint64_t total_size_bytes);

// The canonical spans of plan byte ranges: sorted by offset, touching and overlapping spans
// merged, empty ones dropped. A range whose end would pass 2^64 ends at 2^64 - 1.
std::vector<CanonicalSpan> merge_canonical_spans(
    const std::vector<materialization::view::SourceRange>& ranges);

// The plan's byte ranges as a view ingestion walks them (canonical offset, view offset, length).
std::vector<loader::IngestionRange> ingestion_ranges(const materialization::view::ViewPlan& plan);

// Whether sorted, merged spans cover [0, size) without a gap. A size of 0 is covered.
bool spans_cover_fully(const std::vector<CanonicalSpan>& spans, uint64_t size);

// Indexes of the chunks of `chunk_bytes` that lie wholly inside one span, sorted, without
// duplicates (a chunk split over two adjacent spans does not count). Empty for a chunk size of 0.
std::vector<uint64_t> covered_chunk_indices(const std::vector<CanonicalSpan>& spans,
                                            uint64_t chunk_bytes);

}  // namespace marrowgate::store::runtime::metadata
