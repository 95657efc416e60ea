/*
 * Builds small mapped-target and binding requests over one 48-byte canonical index of two tensors,
 * resolves them into target plans, and checks the plan's offsets and sizes or the refusal text and
 * recorded reason. The request builders give valid input, and the table-driven tests break one
 * thing in it per case. The fixtures hold a single plan that each resolve call writes into, so a
 * test can edit that plan by hand and pass it on to the execution step. That step's byte-range
 * maps are compared with a plain element-by-element copy. The filter, merge, intersection and
 * coalescing helpers are also tested directly on hand-made segments.
 */
#include "daemon/service/targets/materialization_mapped_target_plan.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/components/assembly_view_client.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_target_plan {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

// v: 4 float32 (16 bytes) at 0; w: 2x4 float32 (32 bytes) at 16.
constexpr char kMappedIndex[] = R"({"v": [0, 16, [4], [1], "torch.float32", 0],
                                    "w": [16, 32, [2, 4], [4, 1], "torch.float32", 0]})";
// The plan calls pass this id as the resolved artifact, and the builders also put it in the
// selection.
constexpr char kMappedArtifact[] = "cgid:mapped-model";

// Collects the reason strings that a resolve call reports. The callback returned by recorder()
// captures this object's address, so the object must stay in place for as long as the callback can
// run.
struct Recorded {
  std::vector<std::string> reasons;
  OutcomeRecorder recorder() {
    // The first and third arguments are ignored; the tests compare reasons only.
    return [this](std::string_view, std::string_view reason, int64_t) {
      // Stores an owned string, since the string_view need not stay valid after the callback
      // returns.
      reasons.emplace_back(reason);
    };
  }
};

// Adds one destination as three records at once: the tensor spec, a storage of exactly its size,
// and the placement that joins them. Calls append to the three lists in step, so index i names the
// same destination in dst_tensors, storages and offsets. The refusal cases rely on that when they
// edit entry 0 for v_out or entry 1 for w_out.
void add_dst(v2::MaterializeIntoMappedTargetRequest& r, const std::string& name,
             std::vector<int64_t> shape, std::vector<int64_t> stride, uint64_t bytes,
             const std::string& storage) {
  v2::MappedTensorSpec* spec = r.add_dst_tensors();
  spec->set_name(name);
  for (int64_t d : shape) spec->add_shape(d);
  for (int64_t s : stride) spec->add_stride(s);
  spec->set_dtype("torch.float32");
  // The byte length is passed in and not derived from the shape, so a caller has to keep the two
  // in agreement: shape {2, 4} of float32 needs 32.
  spec->set_logical_length(bytes);
  v2::StorageEntry* entry = r.mutable_target_layout()->add_storages();
  entry->set_storage_id(storage);
  entry->set_storage_length(bytes);
  // storage_offset is left unset and therefore reads as 0, which puts the tensor at the start of
  // its own storage.
  v2::TargetTensorOffset* offset = r.mutable_target_layout()->add_offsets();
  offset->set_name(name);
  offset->set_storage_id(storage);
  offset->set_logical_length(bytes);
}

// Adds a copy of the whole source tensor. A caller that wants only some rows sets ckpt_range on
// the entry afterwards.
void add_copy(v2::MaterializeIntoMappedTargetRequest& r, const std::string& from,
              const std::string& to) {
  v2::CopyPlanEntry* entry = r.mutable_copy_plan()->add_entries();
  entry->set_ckpt_name(from);
  entry->set_dst_name(to);
}

// The destinations in reversed order ("v" first), each in its own storage; "w" narrowed to
// its first row when `narrow` (the view the copy reads).
v2::MaterializeIntoMappedTargetRequest mapped_request(bool narrow = false) {
  v2::MaterializeIntoMappedTargetRequest r;
  r.mutable_selection()->set_artifact_id(kMappedArtifact);
  r.mutable_target_layout()->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  r.mutable_copy_plan()->set_version(1);
  // Storages are laid end to end in the order they are added, so v_out takes target bytes 0 to 16
  // and w_out starts at 16.
  add_dst(r, "v_out", {4}, {1}, 16, "sv");
  if (narrow) {
    add_dst(r, "w_out", {1, 4}, {4, 1}, 16, "sw");
    // The view keeps row 0 of w, which is 1x4 float32 or 16 bytes. That is why w_out shrinks to
    // the same size and the whole target drops from 48 bytes to 32.
    common::v1::NarrowOp* op = (*r.mutable_selection()->mutable_view_spec()->mutable_tensors())["w"]
                                   .add_ops()
                                   ->mutable_narrow();
    op->set_dim(0);
    op->set_start(0);
    op->set_length(1);
  } else {
    add_dst(r, "w_out", {2, 4}, {4, 1}, 32, "sw");
  }
  add_copy(r, "v", "v_out");
  add_copy(r, "w", "w_out");
  if (narrow) {
    // A narrowed source is addressed in its base tensor's coordinates.
    v2::CopyPlanRange* range = r.mutable_copy_plan()->mutable_entries(1)->mutable_ckpt_range();
    // Index 1 is the entry for w, so both add_copy calls have to come first. The range [0, 1)
    // along axis 0 selects the same row as the narrow above.
    range->set_dim(0);
    range->set_start(0);
    range->set_end(1);
  }
  return r;
}

// value() does not return on an error status, so a layout passed here must survive normalization
// even when a test expects the plan to refuse it.
std::vector<TargetTensorSpec> tensors_of(const v2::MaterializeIntoMappedTargetRequest& r) {
  return normalize_target_layout_tensors(r.target_layout()).value();
}

// Shared state for the plan tests: a view lookup with a switchable answer, the recorded reasons
// and the plan that is written. gtest creates a new fixture per test, but within one test plan_
// carries over from call to call.
class MappedPlanTest : public ::testing::Test {
 protected:
  grpc::Status plan(const v2::MaterializeIntoMappedTargetRequest& r) {
    // Cleared first so that the reasons seen after a call come from that call alone, which lets a
    // test resolve several times and compare exact lists.
    recorded_.reasons.clear();
    return resolve_mapped_target_plan(lookup_, r, kMappedArtifact, tensors_of(r), kMappedIndex,
                                      recorded_.recorder(), plan_);
  }
  // What the lookup returns once lookup_failure_ is OK.
  store::components::ViewMetadataRecord stored_;
  // By default each view id is unknown to the lookup. A test sets another error to simulate an
  // outage, or OK to serve stored_.
  absl::Status lookup_failure_ = absl::NotFoundError("unknown view");
  ViewMetadataLookup lookup_ =
      [this](std::string_view,
             std::string_view) -> absl::StatusOr<store::components::ViewMetadataRecord> {
    // Both members are read when the lookup runs, not when the lambda is made, so a test may
    // change them between two calls to plan().
    if (!lookup_failure_.ok()) return lookup_failure_;
    return stored_;
  };
  Recorded recorded_;
  ResolvedMappedTargetPlan plan_;
};

// Resolves the whole-copy request and then the narrowed one into the same plan_, so the second
// half also shows that view_plan and the totals are replaced.
TEST_F(MappedPlanTest, LowersTheCopyPlanIntoTheTargetByteSpace) {
  ASSERT_TRUE(plan(mapped_request()).ok());
  // 16 bytes of v_out plus 32 of w_out.
  EXPECT_EQ(plan_.target_total_size, 48u);
  EXPECT_EQ(plan_.lowering.fallback_map.total_bytes, 48u);
  EXPECT_EQ(plan_.lowering.total_bytes_copied, 48u);
  EXPECT_FALSE(plan_.view_plan.has_value());
  EXPECT_EQ(plan_.storage_spans.size(), 2u);
  // The second storage begins where the 16-byte first one ends.
  EXPECT_EQ(plan_.storage_spans[1].artifact_offset, 16u);
  // The target index lists the destinations by name, each at its storage's base.
  EXPECT_EQ(plan_.target_index_json.find("\"v_out\""), plan_.target_index_json.rfind("\"v_out\""));
  // The check before this one finds equal first and last positions, so v_out occurs at most once.
  // It would also hold if the name were absent, as both searches would return npos; this
  // comparison then fails, because npos is the largest value.
  EXPECT_LT(plan_.target_index_json.find("\"v_out\""), plan_.target_index_json.find("\"w_out\""));
  EXPECT_EQ(plan_.selection.artifact_id(), kMappedArtifact);
  // With no view the byte space is the canonical one, in contrast to the view kind expected after
  // the narrow below.
  EXPECT_EQ(plan_byte_space(std::nullopt).kind(), common::v1::BYTE_SPACE_KIND_CANONICAL);

  // A narrow of w's first row: read from the view's byte space.
  {
    const grpc::Status narrowed = plan(mapped_request(/*narrow=*/true));
    ASSERT_TRUE(narrowed.ok()) << narrowed.error_message();
  }
  ASSERT_TRUE(plan_.view_plan.has_value());
  EXPECT_FALSE(plan_.view_plan->is_identity);
  // Row 0 of w is 16 bytes, and with the 16 bytes of v that makes 32.
  EXPECT_EQ(plan_.target_total_size, 32u);
  EXPECT_EQ(plan_.lowering.total_bytes_copied, 32u);
  EXPECT_EQ(plan_.lowering.contract.source_byte_space.kind(), common::v1::BYTE_SPACE_KIND_VIEW);
}

// Each case alters one aspect of a valid narrowed request and expects a particular reason. Where
// an edit could trip an earlier check as well, the case adjusts the neighbouring fields so that
// only the intended check can fire.
TEST_F(MappedPlanTest, RefusesWithTheReasonOfTheFailingStep) {
  // An empty message means that the text is not compared, only the failure and its reason.
  struct Case {
    const char* name;
    std::function<void(v2::MaterializeIntoMappedTargetRequest&)> mutate;
    std::string message;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no_artifact", [](auto& r) { r.mutable_selection()->clear_artifact_id(); },
       "selection.artifact_id is required", "selection_missing"},
      {"repeated_names",
       [](auto& r) {
         // Both names exist in the index, so the repeated "v" is the only thing wrong with the
         // list.
         for (const char* n : {"v", "w", "v"}) r.mutable_selection()->add_tensor_names(n);
       },
       "selection.tensor_names must not contain duplicates", "tensor_name_duplicate"},
      {"layout_tensor_without_name",
       [](auto& r) { r.mutable_target_layout()->mutable_offsets(0)->clear_name(); },
       "target_layout includes empty tensor name", "tensor_name_missing"},
      {"layout_tensor_named_twice",
       [](auto& r) { r.mutable_target_layout()->mutable_offsets(1)->set_name("v_out"); },
       "target_layout includes duplicate tensor name", "tensor_name_duplicate"},
      {"dst_without_name", [](auto& r) { r.mutable_dst_tensors(0)->clear_name(); },
       "dst_tensors include empty tensor name", "tensor_name_missing"},
      {"dst_named_twice", [](auto& r) { r.mutable_dst_tensors(1)->set_name("v_out"); },
       "dst_tensors include duplicate tensor name", "tensor_name_duplicate"},
      {"dst_rank_mismatch", [](auto& r) { r.mutable_dst_tensors(0)->add_stride(1); },
       "dst_tensors shape/stride size mismatch", "layout_mismatch"},
      {"dst_not_in_layout", [](auto& r) { r.mutable_dst_tensors(1)->set_name("x_out"); },
       "dst_tensors must match target_layout offsets", "tensor_name_mismatch"},
      {"op_without_kind",
       [](auto& r) {
         (*r.mutable_selection()->mutable_view_spec()->mutable_tensors())["v"].add_ops();
       },
       "", "view_spec_invalid"},
      {"not_contiguous",
       [](auto& r) {
         // The narrowed w_out has shape {1, 4}. With strides {1, 2} its four elements sit two
         // apart and span seven element positions, so the tensor has gaps.
         r.mutable_dst_tensors(1)->set_stride(0, 1);
         r.mutable_dst_tensors(1)->set_stride(1, 2);
       },
       "dst_tensors must be contiguous", "layout_mismatch"},
      {"dst_empty_axis", [](auto& r) { r.mutable_dst_tensors(0)->set_shape(0, 0); },
       "shape dims must be positive", "layout_mismatch"},
      // 2^62 rows of 4 elements: dense, but 2^64 elements.
      {"dst_element_count_overflows",
       [](auto& r) {
         v2::MappedTensorSpec* w = r.mutable_dst_tensors(1);
         // The strides {4, 1} stay valid for a dense layout whatever the row count, so the
         // contiguity check passes and the multiplication of the dims is what fails.
         w->set_shape(0, int64_t{1} << 62);
       },
       "shape size overflow", "layout_mismatch"},
      {"dst_storage_offset", [](auto& r) { r.mutable_dst_tensors(0)->set_storage_offset(1); },
       "dst_tensors storage_offset must be 0", "layout_mismatch"},
      {"layout_offset_not_zero",
       [](auto& r) {
         // The storage grows to 20 so that offset 4 plus 16 bytes still fits. Otherwise the bounds
         // check could refuse the request before the offset itself is looked at.
         r.mutable_target_layout()->mutable_storages(0)->set_storage_length(20);
         r.mutable_target_layout()->mutable_offsets(0)->set_storage_offset(4);
       },
       "target_layout storage_offset mismatch", "layout_mismatch"},
      {"no_destinations", [](auto& r) { r.clear_dst_tensors(); }, "dst_tensors must be non-empty",
       "layout_mismatch"},
      {"copy_without_destination",
       [](auto& r) { r.mutable_copy_plan()->mutable_entries(1)->clear_dst_name(); },
       "copy_plan entry missing dst_name", "tensor_name_missing"},
      {"copy_plan_short", [](auto& r) { r.mutable_copy_plan()->mutable_entries()->RemoveLast(); },
       "copy_plan must cover every dst tensor", "tensor_name_mismatch"},
      {"storage_without_id",
       [](auto& r) { r.mutable_target_layout()->mutable_storages(1)->clear_storage_id(); },
       "storage_id is required for each storage entry", "storage_id_missing"},
      {"storage_of_no_bytes",
       [](auto& r) { r.mutable_target_layout()->mutable_storages(1)->set_storage_length(0); },
       "storage_length must be non-zero", "storage_length_mismatch"},
      {"storage_named_twice",
       [](auto& r) { r.mutable_target_layout()->mutable_storages(1)->set_storage_id("sv"); },
       "storage_id must be unique in target_layout", "storage_id_mismatch"},
      {"storages_past_64_bits",
       [](auto& r) {
         // The first storage holds 16 bytes, and 16 + (2^64 - 9) is 2^64 + 7, which would wrap to
         // a total of 7.
         r.mutable_target_layout()->mutable_storages(1)->set_storage_length(
             std::numeric_limits<uint64_t>::max() - 8);
       },
       "storage_length sum overflow", "storage_length_mismatch"},
      // The layout's placement of w_out is longer than the destination tensor it names.
      {"layout_length_of_another_tensor",
       [](auto& r) {
         // The storage is raised to 20 together with the placement so that the layout agrees with
         // itself; only the tensor's own length of 16 disagrees.
         r.mutable_target_layout()->mutable_storages(1)->set_storage_length(20);
         r.mutable_target_layout()->mutable_offsets(1)->set_logical_length(20);
       },
       "target_layout logical_length mismatch", "layout_mismatch"},
      {"two_narrows",
       [](auto& r) {
         // The narrowed base request already has a narrow of w on axis 0, so this op is the second
         // one for the same tensor.
         common::v1::NarrowOp* op =
             (*r.mutable_selection()->mutable_view_spec()->mutable_tensors())["w"]
                 .add_ops()
                 ->mutable_narrow();
         op->set_dim(1);
         op->set_length(2);
       },
       "mapped binding supports one narrow per tensor", "view_narrow"},
      {"transpose",
       [](auto& r) {
         common::v1::TransposeOp* op =
             (*r.mutable_selection()->mutable_view_spec()->mutable_tensors())["v"]
                 .add_ops()
                 ->mutable_transpose();
         // Swapping axis 0 with itself changes nothing, yet it is still refused: the presence of
         // the op decides, not its effect.
         op->set_dim0(0);
         op->set_dim1(0);
       },
       "mapped binding does not support transpose views", "view_transpose"},
      {"view_id_of_another_spec", [](auto& r) { r.mutable_selection()->set_view_id("view:other"); },
       "selection.view_id does not match selection.view_spec", "view_id_mismatch"},
      {"copy_of_unknown_tensor",
       [](auto& r) { r.mutable_copy_plan()->mutable_entries(0)->set_ckpt_name("zz"); }, "",
       "mapping_invalid"},
      // storage_offset + logical_length past 64 bits would wrap to a small end inside the storage.
      {"placement_end_wraps",
       [](auto& r) {
         // The end is 4 + (2^64 - 3) = 2^64 + 1, which wraps to 1 and would look well inside the
         // 16-byte storage.
         v2::TargetTensorOffset* offset = r.mutable_target_layout()->mutable_offsets(0);
         offset->set_storage_offset(4);
         offset->set_logical_length(std::numeric_limits<uint64_t>::max() - 2);
       },
       "target_layout exceeds storage bounds", "offset_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request per case, so that one case's edits cannot leak into the next.
    v2::MaterializeIntoMappedTargetRequest r = mapped_request(/*narrow=*/true);
    c.mutate(r);
    const grpc::Status status = plan(r);
    EXPECT_FALSE(status.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    // The comparison is with a list of one, so a failing step that recorded its reason twice, or a
    // second step that added its own, would fail here too.
    EXPECT_EQ(recorded_.reasons, std::vector<std::string>{c.reason});
  }
}

// The request stays the same for the whole test; only the lookup's answer changes between the
// calls. The outcomes are an unknown id, a stored identity view, an unreadable stored spec and a
// lookup that fails for another reason.
TEST_F(MappedPlanTest, ViewIdsResolveThroughTheStoredView) {
  v2::MaterializeIntoMappedTargetRequest r = mapped_request();
  // Unknown to the global store: the id stands without ops and names the view byte space.
  r.mutable_selection()->set_view_id("view:unknown");
  // NotFound is the one lookup error that is tolerated here; the UnavailableError at the end of
  // the test is passed on as a failure.
  ASSERT_TRUE(plan(r).ok()) << (recorded_.reasons.empty() ? "" : recorded_.reasons[0]);
  EXPECT_FALSE(plan_.view_ops.has_value());
  EXPECT_EQ(plan_.lowering.contract.source_byte_space.kind(), common::v1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(plan_.lowering.contract.source_byte_space.id(), "view:unknown");
  // A stored view that changes nothing cannot be named by id.
  lookup_failure_ = absl::OkStatus();
  stored_.view_spec_json = R"({"tensors": {}})";
  EXPECT_EQ(plan(r).error_message(), "selection.view_id requires a non-identity view spec");
  EXPECT_EQ(recorded_.reasons, std::vector<std::string>{"view_identity_mismatch"});
  // A stored spec that does not parse is the view's failure, not a missing view.
  stored_.view_spec_json = "{not json";
  EXPECT_EQ(plan(r).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(recorded_.reasons, std::vector<std::string>{"view_parse_failed"});
  // Other lookup failures are failures.
  lookup_failure_ = absl::UnavailableError("global store down");
  EXPECT_EQ(plan(r).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(recorded_.reasons, std::vector<std::string>{"view_meta_missing"});
}

// Covers a tensor of rank 0, whose empty shape still means one element, and then the error codes
// for kinds that carry no layout, view or narrow error.
TEST(MappedTargetLayoutTest, ScalarsAndTheCodeTables) {
  v2::MaterializeIntoMappedTargetRequest r;
  r.mutable_target_layout()->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  add_dst(r, "s", {}, {}, 4, "st");
  // v has four elements and s has one, but the layout is still expected to pass, so source and
  // destination sizes are not matched at this step.
  add_copy(r, "v", "s");
  // Starts from a real error kind so that the later kNone check proves that a successful call
  // resets the output.
  TargetLayoutErrorKind kind = TargetLayoutErrorKind::kStorageIdMissing;
  absl::StatusOr<MappedTargetLayout> layout =
      validate_mapped_target_layout(r, tensors_of(r), &kind);
  ASSERT_TRUE(layout.ok()) << layout.status();
  EXPECT_EQ(kind, TargetLayoutErrorKind::kNone);
  EXPECT_EQ(layout->total_bytes, 4u);
  // All three lengths are raised to 8 together, so the layout stays consistent and only the 4
  // bytes implied by the shape disagree.
  r.mutable_dst_tensors(0)->set_logical_length(8);
  r.mutable_target_layout()->mutable_storages(0)->set_storage_length(8);
  r.mutable_target_layout()->mutable_offsets(0)->set_logical_length(8);
  EXPECT_EQ(validate_mapped_target_layout(r, tensors_of(r), &kind).status().message(),
            "dst_tensors logical_length mismatch");
  EXPECT_EQ(mapped_layout_error_code(kind), "layout_mismatch");
  // kNone maps to the general transfer_error code in each of the three tables.
  EXPECT_EQ(mapped_layout_error_code(TargetLayoutErrorKind::kNone), "transfer_error");
  EXPECT_EQ(view_selection_error_code(ViewSelectionErrorKind::kNone), "transfer_error");
  EXPECT_EQ(view_narrow_error_code(ViewNarrowErrorKind::kNone), "transfer_error");

  MappedTargetLayout missing;
  // A destination tensor without a matching base offset, which the index builder has to report
  // rather than place at 0.
  missing.dst_tensors["a"] = {};
  EXPECT_EQ(build_mapped_target_index(missing).status().message(),
            "mapped target layout missing dst base offset");
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_plan

namespace marrowgate::daemon::materialization_target_plan {
namespace {

using store::loader::ByteRangeMap;
using store::loader::ByteRangeSegment;
using store::loader::ByteRangeSegmentKind;

// Canonical bytes of kMappedIndex: byte i is i.
std::string canonical_bytes() {
  std::string bytes(48, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}

// The copy plan applied element by element (ranges along one dim of 2-D or 1-D float32
// tensors), the obvious way.
std::string reference_copy(const v2::MaterializeIntoMappedTargetRequest& r,
                           const ResolvedMappedTargetPlan& plan, const std::string& src) {
  // Offsets and shapes come from the canonical index, so the expected bytes do not depend on the
  // lowering that is under test.
  const auto canonical = materialization_request_common::parse_canonical_index_json(kMappedIndex);
  // The filler 0x7f is 127, which no source byte equals because they run from 0 to 47. A target
  // byte that was never written therefore stays recognizable.
  std::string out(plan.target_total_size, '\x7f');
  absl::flat_hash_map<std::string, uint64_t> bases;
  // Only the storage positions are taken from the plan.
  for (const LeaseSegMeta& span : plan.storage_spans) bases[span.storage_id] = span.artifact_offset;
  for (const v2::CopyPlanEntry& entry : r.copy_plan().entries()) {
    const auto& ck = canonical->entries.at(entry.ckpt_name());
    // Each dst_name must occur in the layout's offsets, since the pointer is dereferenced below
    // without a test.
    const v2::TargetTensorOffset* dst = nullptr;
    for (const auto& o : r.target_layout().offsets()) {
      if (o.name() == entry.dst_name()) dst = &o;
    }
    // Used as the row width for 2-D tensors only; the 1-D branches below do not read it.
    const uint64_t row = ck.shape.size() == 2 ? ck.shape[1] : ck.shape[0];
    // Start and end count along axis 0, and the range's dim is not consulted. The requests used
    // here set dim 0.
    const int64_t first = entry.has_ckpt_range() ? entry.ckpt_range().start() : 0;
    const int64_t last = entry.has_ckpt_range() ? entry.ckpt_range().end() : ck.shape[0];
    // Writing starts at the storage's base and runs on without gaps. The placement's
    // storage_offset is not added, so this fits layouts in which it is 0.
    uint64_t d = bases.at(dst->storage_id());
    for (int64_t i = first; i < last; ++i) {
      for (uint64_t j = 0; j < (ck.shape.size() == 2 ? row : 1); ++j) {
        // For row 1 of w the elements are 4 to 7, which are source bytes 16 + 16 = 32 up to 48.
        const uint64_t element = ck.shape.size() == 2 ? i * row + j : i;
        for (int b = 0; b < 4; ++b) out[d++] = src[ck.offset + element * 4 + b];
      }
    }
  }
  return out;
}

// Runs the source segments of a map over src. It uses the same filler as reference_copy, so a byte
// that only one of the two writes makes the results differ.
std::string apply(const ByteRangeMap& map, const std::string& src, uint64_t size) {
  std::string out(size, '\x7f');
  for (const ByteRangeSegment& s : map.segments) {
    // Pad segments are skipped and leave the filler in place.
    if (s.kind == ByteRangeSegmentKind::kSource)
      out.replace(s.dst_offset, s.length, src, s.src_offset, s.length);
  }
  return out;
}

// Checks the maps by their effect instead of by their segments, so the lowering is free to split
// or join copies as long as each target byte ends up the same.
TEST_F(MappedPlanTest, ExecutionMapsEqualTheCopyPlanAppliedElementByElement) {
  v2::MaterializeIntoMappedTargetRequest r = mapped_request();
  // A third destination: the second row of w alone.
  add_dst(r, "w_row", {4}, {1}, 16, "sr");
  // Source bytes 32 to 48 now go to both w_out and w_row. The destinations stay disjoint, so this
  // is a valid plan of 16 + 32 + 16 = 64 target bytes.
  v2::CopyPlanEntry* entry = r.mutable_copy_plan()->add_entries();
  entry->set_ckpt_name("w");
  entry->mutable_ckpt_range()->set_dim(0);
  entry->mutable_ckpt_range()->set_start(1);
  entry->mutable_ckpt_range()->set_end(2);
  entry->set_dst_name("w_row");
  ASSERT_TRUE(plan(r).ok()) << (recorded_.reasons.empty() ? "" : recorded_.reasons[0]);
  store::runtime::ingestion::TargetStorageSet span;
  // Only the total is filled in; the execution step gets no storage entries from the test.
  span.total_size = plan_.target_total_size;
  absl::StatusOr<ResolvedMappedExecutionPlan> executable =
      resolve_mapped_execution_plan(kMappedArtifact, 7, span, plan_, std::nullopt, std::nullopt);
  ASSERT_TRUE(executable.ok()) << executable.status();
  ASSERT_TRUE(executable->executors.has_value());
  ASSERT_TRUE(executable->executors->generic_map.has_value());
  // The 7 passed in above comes back unchanged.
  EXPECT_EQ(executable->canonical_index_generation, 7u);
  const std::string src = canonical_bytes();
  EXPECT_EQ(apply(*executable->executors->generic_map, src, plan_.target_total_size),
            reference_copy(r, plan_, src));
  // The collective lane holds a part of the copies, with the same bytes.
  if (executable->executors->collective_map.has_value()) {
    const std::string reference = reference_copy(r, plan_, src);
    // The segments are compared one by one because this lane need not cover the whole target.
    for (const ByteRangeSegment& s : executable->executors->collective_map->segments) {
      EXPECT_EQ(src.substr(s.src_offset, s.length), reference.substr(s.dst_offset, s.length));
    }
  }
}

// The filtered maps keep copies only, so pad bytes of the collective-side map (here the fallback
// map: the collective map is empty) reach no byte-range lane: one fill item zeroes them and the
// typed bytes count them.
TEST_F(MappedPlanTest, PadBytesOfTheCollectiveSideBecomeOneFillItem) {
  ASSERT_TRUE(plan(mapped_request()).ok());
  plan_.lowering.collective_map.segments.clear();
  store::runtime::ingestion::TargetStorageSet span;
  span.total_size = plan_.target_total_size;
  // Captures by reference, so the second call sees the edits made to plan_ in between. The plain
  // result must be taken before them, as it is the baseline for the item and byte counts.
  auto executable = [&] {
    return resolve_mapped_execution_plan(kMappedArtifact, 0, span, plan_, std::nullopt,
                                         std::nullopt);
  };
  // In these plans an item of this kind can only be the fill, which the none_of check on the
  // unedited plan confirms.
  const auto is_fill = [](const store::materialization::view::TypedWorkItem& item) {
    return item.kind == store::materialization::view::TypedWorkKind::kByteRangeMap;
  };
  absl::StatusOr<ResolvedMappedExecutionPlan> plain = executable();
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_TRUE(
      std::none_of(plain->typed_work->items.begin(), plain->typed_work->items.end(), is_fill));

  // The last 8 target bytes become pad instead of copied bytes.
  ByteRangeMap& fallback = plan_.lowering.fallback_map;
  // Finds the segment that ends at byte 48, wherever it sits in the list.
  auto last = std::find_if(fallback.segments.begin(), fallback.segments.end(),
                           [&](const ByteRangeSegment& s) {
                             return s.dst_offset + s.length == plan_.target_total_size;
                           });
  ASSERT_NE(last, fallback.segments.end());
  // Shortened before the push_back, which may reallocate the vector and invalidate this iterator.
  last->length -= 8;
  // The pad covers target bytes 40 to 48, exactly the part just cut from the copy, so the map
  // still tiles the target without an overlap.
  const ByteRangeSegment pad{ByteRangeSegmentKind::kPad, plan_.target_total_size - 8, 8, 0, 0};
  fallback.segments.push_back(pad);
  absl::StatusOr<ResolvedMappedExecutionPlan> padded = executable();
  ASSERT_TRUE(padded.ok()) << padded.status();
  const std::vector<store::materialization::view::TypedWorkItem>& items = padded->typed_work->items;
  ASSERT_EQ(items.size(), plain->typed_work->items.size() + 1);
  EXPECT_EQ(std::count_if(items.begin(), items.end(), is_fill), 1);
  // The fill is expected after the copy items.
  const store::materialization::view::TypedWorkItem& fill = items.back();
  EXPECT_TRUE(is_fill(fill));
  EXPECT_EQ(fill.byte_range_map.segments, std::vector<ByteRangeSegment>{pad});
  // The fill map keeps the totals of the map it was taken from, not the 8 bytes it touches; those
  // are in covered_bytes.
  EXPECT_EQ(fill.byte_range_map.total_bytes, fallback.total_bytes);
  EXPECT_EQ(fill.byte_range_map.num_sources, fallback.num_sources);
  EXPECT_EQ(fill.covered_bytes, 8u);
  // The count rises by the full 8 even though the fallback map now copies 8 bytes fewer, so the
  // trimmed segment does not lower it.
  EXPECT_EQ(padded->typed_work->typed_bytes, plain->typed_work->typed_bytes + 8);
  ASSERT_TRUE(padded->executors->generic_map.has_value());
  // The pad must not show up in the generic map, which carries copies only.
  for (const ByteRangeSegment& s : padded->executors->generic_map->segments) {
    EXPECT_EQ(s.kind, ByteRangeSegmentKind::kSource);
  }
}

// The executable plan of the whole-copy request, its timing line captured.
class ExecutionPlanTest : public MappedPlanTest {
 protected:
  // If the plan fails here, gtest skips the test body, so the tests can use plan_ without checking
  // it.
  void SetUp() override { ASSERT_TRUE(plan(mapped_request()).ok()); }
  absl::StatusOr<ResolvedMappedExecutionPlan> executable(
      uint64_t span_total, std::optional<std::string> source_index = std::nullopt) {
    store::runtime::ingestion::TargetStorageSet span;
    span.total_size = span_total;
    // Created before the resolve call and read before the scope ends, so line_ holds only what was
    // logged during this call.
    common::memory::testing::LogCapture log;
    absl::StatusOr<ResolvedMappedExecutionPlan> out = resolve_mapped_execution_plan(
        kMappedArtifact, 0, span, plan_, std::nullopt, std::move(source_index));
    line_ = log.text();
    return out;
  }
  // Callers write the field with a space on both sides. The trailing space keeps "=1 " from
  // matching "=12 ", and the leading one rules out a longer field name with the same ending.
  bool logged(const std::string& field) const {
    return absl::StrContains(line_, "mw_profile resolved_mapped_execution_plan timings") &&
           absl::StrContains(line_, field);
  }
  std::string line_;
};

// Without a source index the fragments keep the canonical offsets; with one, each source fragment
// takes its tensor's place in the source's own index, and the line counts the index's bytes.
TEST_F(ExecutionPlanTest, SourceFragmentsAreRebasedOntoTheSourcesIndex) {
  // Gathers the source offset of each fragment of v. The single-element lists expected below
  // therefore also show that v is read as one fragment.
  const auto v_offsets = [](const ResolvedMappedExecutionPlan& p) {
    std::vector<uint64_t> out;
    for (const auto& item : p.typed_work->items) {
      for (const auto& f : item.fragments) {
        if (f.source_spec.name == "v") out.push_back(f.source_spec.logical_offset);
      }
    }
    return out;
  };
  absl::StatusOr<ResolvedMappedExecutionPlan> canonical = executable(48);
  ASSERT_TRUE(canonical.ok()) << canonical.status();
  EXPECT_TRUE(logged(" source_index_bytes=0 ")) << line_;
  EXPECT_EQ(v_offsets(*canonical), std::vector<uint64_t>{0});
  // The same tensors in the other order with a gap: w at 0 to 32 and v at 64 to 80. The offset of
  // v differs from its canonical 0, so a missed rebase would be visible.
  const std::string source = R"({"v": [64, 16, [4], [1], "torch.float32", 0],
                                 "w": [0, 32, [2, 4], [4, 1], "torch.float32", 0]})";
  absl::StatusOr<ResolvedMappedExecutionPlan> rebased = executable(48, source);
  ASSERT_TRUE(rebased.ok()) << rebased.status();
  EXPECT_TRUE(logged(absl::StrCat(" source_index_bytes=", source.size(), " "))) << line_;
  EXPECT_EQ(v_offsets(*rebased), std::vector<uint64_t>{64});
  // A source index that does not parse fails the call; it does not fall back to the canonical
  // offsets.
  EXPECT_FALSE(executable(48, "{not json").ok());
}

// The generic map reuses the collective candidates only when they cover every copied byte; a map
// draft without a total takes the target's size (the span's, else the plan's).
TEST_F(ExecutionPlanTest, TheGenericMapReusesTheCandidatesWhenTheyCoverEveryCopiedByte) {
  // With no collective segments the candidates come from the fallback map, which covers all 48
  // copied bytes.
  plan_.lowering.collective_map.segments.clear();
  absl::StatusOr<ResolvedMappedExecutionPlan> reused = executable(48);
  ASSERT_TRUE(reused.ok()) << reused.status();
  EXPECT_TRUE(logged(" generic_reused_collective_map=1 ")) << line_;
  EXPECT_TRUE(logged(" executor_merge_skipped=1 ")) << line_;
  // Now 49 bytes are claimed and the candidates cover 48, so they no longer suffice. The plan
  // still resolves, only without the reuse.
  plan_.lowering.total_bytes_copied += 1;
  ASSERT_TRUE(executable(48).ok());
  EXPECT_TRUE(logged(" generic_reused_collective_map=0 ")) << line_;
  // Restored so that the size checks below run on consistent counts.
  plan_.lowering.total_bytes_copied -= 1;

  plan_.lowering.fallback_map.total_bytes = 0;
  // The first pass has a span of 48 to take the size from; in the second the span is 0 and the
  // plan's own target size has to serve.
  for (const uint64_t span : {uint64_t{48}, uint64_t{0}}) {
    SCOPED_TRACE(span);
    absl::StatusOr<ResolvedMappedExecutionPlan> sized = executable(span);
    ASSERT_TRUE(sized.ok()) << sized.status();
    ASSERT_TRUE(sized->executors->generic_map.has_value());
    EXPECT_EQ(sized->executors->generic_map->total_bytes, 48u);  // the plan's target size is 48
  }
}

TEST(MappedExecutionMapsTest, OverlapsOfTheCollectiveAndMergedMapsAreRefused) {
  auto seg = [](uint64_t dst, uint64_t len) {
    return ByteRangeSegment{ByteRangeSegmentKind::kSource, dst, len, 0, 0};
  };
  // The intersection keeps the overlap of segments that were not filtered first.
  EXPECT_EQ(intersect_byte_range_map(ByteRangeMap{20, 1, {seg(0, 10), seg(5, 10)}}, {{0, 20}})
                .status()
                .message(),
            "collective overlap byte range map contains overlapping segments");
  const ByteRangeMap generic{20, 1, {seg(0, 10)}};
  EXPECT_EQ(merge_residual_map(generic, ByteRangeMap{20, 1, {seg(5, 10)}}).status().message(),
            "merged byte range map contains overlapping segments");
  // The second segment starts exactly where the first ends, which is not an overlap. The totals
  // become 30 and 2, not the sums 50 and 3, and the touching segments stay separate.
  absl::StatusOr<std::optional<ByteRangeMap>> merged =
      merge_residual_map(generic, ByteRangeMap{30, 2, {seg(10, 10)}});
  ASSERT_TRUE(merged.ok() && merged->has_value());
  EXPECT_EQ((*merged)->total_bytes, 30u);
  EXPECT_EQ((*merged)->num_sources, 2u);
  EXPECT_EQ((*merged)->segments, (std::vector<ByteRangeSegment>{seg(0, 10), seg(10, 10)}));
  // An empty residual returns the generic map unchanged, totals included.
  merged = merge_residual_map(generic, ByteRangeMap{});
  ASSERT_TRUE(merged.ok() && merged->has_value());
  EXPECT_EQ(**merged, generic);
  // With nothing on either side there is no map at all, as opposed to a map without segments.
  merged = merge_residual_map(ByteRangeMap{}, ByteRangeMap{});
  ASSERT_TRUE(merged.ok());
  EXPECT_FALSE(merged->has_value());
}

TEST(MappedExecutionMapsTest, FilterRangesAndIntersections) {
  auto seg = [](uint64_t dst, uint64_t len, uint64_t src,
                ByteRangeSegmentKind kind = ByteRangeSegmentKind::kSource) {
    return ByteRangeSegment{kind, dst, len, src, 0};
  };
  // The pad at 5 to 8 lies inside the copy at 0 to 10. The filter succeeds only because pads are
  // removed before overlaps are checked.
  ByteRangeMap touching{
      20, 1, {seg(10, 10, 0), seg(0, 10, 100), seg(5, 3, 0, ByteRangeSegmentKind::kPad)}};
  absl::StatusOr<ByteRangeMap> filtered = filter_byte_range_map(touching);
  ASSERT_TRUE(filtered.ok()) << filtered.status();
  ASSERT_EQ(filtered->segments.size(), 2u);  // the pad dropped, sorted
  EXPECT_EQ(filtered->segments[0].dst_offset, 0u);
  // The total is the size of the target space and survives the filter, whatever segments are
  // dropped.
  EXPECT_EQ(filtered->total_bytes, 20u);
  ByteRangeMap overlapping{20, 1, {seg(0, 10, 0), seg(5, 15, 0)}};
  EXPECT_EQ(filter_byte_range_map(overlapping).status().message(),
            "filtered byte range map contains overlapping segments");

  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  // Ranges are half-open, so 0 to 100 and 100 to 200 touch and become one even when given out of
  // order.
  EXPECT_EQ(coalesce_ranges({{100, 200}, {0, 100}}), (Ranges{{0, 200}}));
  // One uncovered unit, 100 to 101, keeps the two ranges apart, and the empty range at 7
  // disappears.
  EXPECT_EQ(coalesce_ranges({{101, 200}, {0, 100}, {7, 7}}), (Ranges{{0, 100}, {101, 200}}));

  // One segment writes target 50 to 150 from source 1000. The first range cuts it to 50 to 60, and
  // the second leaves 100 to 120, whose source moves by the same 50 to 1050.
  ByteRangeMap one{200, 1, {seg(50, 100, 1000)}};
  absl::StatusOr<ByteRangeMap> cut = intersect_byte_range_map(one, {{0, 60}, {100, 120}});
  ASSERT_TRUE(cut.ok()) << cut.status();
  ASSERT_EQ(cut->segments.size(), 2u);
  EXPECT_EQ(cut->segments[0], seg(50, 10, 1000));
  EXPECT_EQ(cut->segments[1], seg(100, 20, 1050));
}

// A segment whose end passes 64 bits overlaps whatever follows it; a wrapped end would not.
TEST(MappedExecutionMapsTest, ASegmentEndingPast64BitsOverlapsTheNext) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The end is (2^64 - 6) + 10 = 2^64 + 4, which wraps to 4. Compared with that, the next
  // segment's start would seem to lie well clear of it.
  const ByteRangeSegment wrapping{ByteRangeSegmentKind::kSource, max - 5, 10, 0, 0};
  const ByteRangeSegment next{ByteRangeSegmentKind::kSource, max - 2, 1, 0, 0};
  EXPECT_EQ(filter_byte_range_map(ByteRangeMap{max, 1, {wrapping, next}}).status().message(),
            "filtered byte range map contains overlapping segments");
}

// An owned binding's realization over its own target index: w_out fills the first storage (4096
// bytes), v_out sits at byte 128 of the second, so at 4224 of the target byte space.
constexpr char kBindingTargetIndex[] = R"({"v_out": [4224, 16, [4], [1], "torch.float32", 0],
                                           "w_out": [0, 32, [2, 4], [4, 1], "torch.float32", 0]})";

// A valid binding input whose parts must agree: the target index, the layout's storages and the
// tensor placements. Refusal cases take a new copy and change one part, or several where needed to
// reach a later check.
struct BindingFixture {
  common::v1::ArtifactSelection selection;
  v2::BindingRealizationPlan realization;
  v2::TargetLayout layout;
  std::string target_index = kBindingTargetIndex;
  // Fields are name, storage, offset within the storage and byte length. v_out ends at 128 + 16 =
  // 144, the exact length of s1.
  std::vector<TargetTensorSpec> tensors = {{"v_out", "s1", 128, 16}, {"w_out", "s0", 0, 32}};

  BindingFixture() {
    selection.set_artifact_id(kMappedArtifact);
    for (const auto& [from, to] :
         {std::pair<const char*, const char*>{"v", "v_out"}, {"w", "w_out"}}) {
      // The entries carry no range, so both tensors are copied whole.
      v2::BindingRealizationEntry* entry = realization.add_entries();
      entry->set_op_kind(v2::BINDING_REALIZATION_OP_KIND_COPY);
      entry->set_source_name(from);
      entry->set_dst_name(to);
    }
    // The order counts: s0 fills target bytes 0 to 4096 and s1 follows, which makes the total
    // 4240, the end of v_out in the index.
    for (const auto& [id, length] : {std::pair<const char*, uint64_t>{"s0", 4096}, {"s1", 144}}) {
      v2::StorageEntry* storage = layout.add_storages();
      storage->set_storage_id(id);
      storage->set_storage_length(length);
      storage->set_vram_region_id("region-binding");
    }
  }
};

// Reuses the lookup, the recorder and the plan of the base fixture. The plan() declared here hides
// the one for mapped requests.
class BindingPlanTest : public MappedPlanTest {
 protected:
  grpc::Status plan(const BindingFixture& f) {
    // Same rule as in the base fixture: the reasons belong to the latest call only.
    recorded_.reasons.clear();
    return resolve_binding_realization_plan({.view_metadata = lookup_,
                                             .selection = f.selection,
                                             .realization_plan = f.realization,
                                             .artifact_id = kMappedArtifact,
                                             .target_layout = f.layout,
                                             .target_index_json = f.target_index,
                                             .target_tensors = f.tensors,
                                             .canonical_index_json = kMappedIndex,
                                             .recorder = recorded_.recorder()},
                                            plan_);
  }
};

TEST_F(BindingPlanTest, LowersTheRealizationOverTheClientsTargetIndex) {
  const BindingFixture f;
  ASSERT_TRUE(plan(f).ok()) << (recorded_.reasons.empty() ? "" : recorded_.reasons[0]);
  EXPECT_TRUE(recorded_.reasons.empty());
  // The client's index is kept as the same text, including its spacing, and is not written anew
  // from the parsed form.
  EXPECT_EQ(plan_.target_index_json, kBindingTargetIndex);
  EXPECT_EQ(plan_.canonical_index_json, kMappedIndex);
  // 4096 bytes of s0 plus 144 of s1. Unlike the mapped requests, this target has bytes that no
  // tensor covers.
  EXPECT_EQ(plan_.target_total_size, 4240u);
  // The identity was checked, the selection is not kept.
  EXPECT_EQ(plan_.selection.ByteSizeLong(), 0u);
  EXPECT_EQ(plan_.storages.size(), 2u);
  EXPECT_EQ(plan_.storage_spans.size(), 2u);
  // v (canonical bytes 0..16) lands at 4096 + 128; w (16..48) at 0.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> segments;
  for (const ByteRangeSegment& s : plan_.lowering.fallback_map.segments) {
    segments.emplace_back(s.dst_offset, s.length, s.src_offset);
  }
  // Sorted by target offset, so the test does not depend on the order in which the lowering emits
  // the segments.
  std::sort(segments.begin(), segments.end());
  EXPECT_EQ(segments,
            (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{{0, 32, 16}, {4224, 16, 0}}));
}

// Every refusal with its recorded reason: each case breaks one thing of the valid fixture.
TEST_F(BindingPlanTest, RefusesWithTheReasonOfTheFailingStep) {
  struct Case {
    const char* name;
    std::function<void(BindingFixture&)> mutate;
    std::string message;  // empty: not compared
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no_artifact", [](auto& f) { f.selection.clear_artifact_id(); },
       "selection.artifact_id is required", "selection_missing"},
      {"no_entries", [](auto& f) { f.realization.clear_entries(); },
       "realization_plan.entries must be non-empty", "mapping_invalid"},
      {"repeated_selection_names",
       [](auto& f) {
         for (const char* n : {"v", "w", "v"}) f.selection.add_tensor_names(n);
       },
       "selection.tensor_names must not contain duplicates", "tensor_name_duplicate"},
      {"index_has_a_third_tensor",
       [](auto& f) {
         // x_out begins right after v_out at 4240 and is well formed, so the only conflict is
         // three names in the index against two placements.
         f.target_index = R"({"v_out": [4224, 16, [4], [1], "torch.float32", 0],
                              "w_out": [0, 32, [2, 4], [4, 1], "torch.float32", 0],
                              "x_out": [4240, 4, [1], [1], "torch.float32", 0]})";
       },
       "target_index must match target_layout offsets", "layout_mismatch"},
      // A repeated layout record keeps its first; the distinct names are then too few.
      {"repeated_target_tensor", [](auto& f) { f.tensors[1].name = "v_out"; },
       "target_index must match target_layout offsets", "layout_mismatch"},
      {"index_names_another_tensor", [](auto& f) { f.tensors[1].name = "x_out"; },
       "target_index includes unknown tensor name", "layout_mismatch"},
      {"unknown_storage", [](auto& f) { f.tensors[0].storage_id = "s9"; },
       "target_layout references unknown storage_id", "layout_mismatch"},
      {"dtype_outside_the_table",
       [](auto& f) {
         f.target_index = R"({"v_out": [4224, 16, [4], [1], "torch.bogus", 0],
                              "w_out": [0, 32, [2, 4], [4, 1], "torch.float32", 0]})";
       },
       "unsupported dtype: torch.bogus", "layout_mismatch"},
      {"storages_longer_than_the_index",
       [](auto& f) { f.layout.mutable_storages(1)->set_storage_length(200); },
       "storage_length must span logical byte space", "storage_length_mismatch"},
      {"tensor_misplaced", [](auto& f) { f.tensors[0].storage_offset = 120; },
       "target_layout storage_offset mismatch for tensor=v_out expected=128 actual=120",
       "offset_mismatch"},
      // The selection's view: its spec, its narrows, its id.
      {"op_without_kind",
       [](auto& f) { (*f.selection.mutable_view_spec()->mutable_tensors())["v"].add_ops(); }, "",
       "view_spec_invalid"},
      {"two_narrows",
       [](auto& f) {
         // The fixture has no view of its own, so both narrows are added here. They are on
         // different axes, yet the limit counts ops per tensor.
         for (int dim : {0, 1}) {
           common::v1::NarrowOp* op = (*f.selection.mutable_view_spec()->mutable_tensors())["w"]
                                          .add_ops()
                                          ->mutable_narrow();
           op->set_dim(dim);
           op->set_length(1);
         }
       },
       "mapped binding supports one narrow per tensor", "view_narrow"},
      {"transpose",
       [](auto& f) {
         common::v1::TransposeOp* op = (*f.selection.mutable_view_spec()->mutable_tensors())["v"]
                                           .add_ops()
                                           ->mutable_transpose();
         op->set_dim0(0);
         op->set_dim1(0);
       },
       "mapped binding does not support transpose views", "view_transpose"},
      {"view_id_of_another_spec",
       [](auto& f) {
         (*f.selection.mutable_view_spec()->mutable_tensors())["w"]
             .add_ops()
             ->mutable_narrow()
             ->set_length(1);
         // The narrow above gives the selection a spec that the id can be compared with.
         f.selection.set_view_id("view:other");
       },
       "selection.view_id does not match selection.view_spec", "view_id_mismatch"},
      // The selection's identity, once the realization is lowered.
      {"layout_hash_of_another_layout", [](auto& f) { f.selection.set_logical_layout_hash("x"); },
       "selection.logical_layout_hash does not match resolved selection",
       "logical_layout_hash_mismatch"},
      {"selection_hash_of_another_selection", [](auto& f) { f.selection.set_selection_hash("x"); },
       "selection.selection_hash does not match resolved selection", "selection_hash_mismatch"},
      // An empty index with no records is an empty layout; the entries then name no destination.
      {"empty_index_and_layout",
       [](auto& f) {
         // Index, placements and storages are emptied together so that the layout checks agree
         // with each other and the failure comes from the copy entries.
         f.target_index = "{}";
         f.tensors.clear();
         f.layout.clear_storages();
       },
       "", "mapping_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingFixture f;
    c.mutate(f);
    // A marker value that no resolved plan here would produce, set again for each case because
    // plan_ is shared by all of them.
    plan_.target_total_size = 77;
    const grpc::Status status = plan(f);
    EXPECT_FALSE(status.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(recorded_.reasons, std::vector<std::string>{c.reason});
    // Compared through string_view because == on two char pointers would compare addresses.
    if (std::string_view(c.name) == "no_entries") {
      EXPECT_EQ(plan_.target_total_size, 77u);  // refused before the plan is reset
    }
  }
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_plan
