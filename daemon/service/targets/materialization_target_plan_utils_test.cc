/*
 * Checks how a target layout's storages become one byte space, and how a tensor selection over a
 * small canonical index is resolved into a plan for that layout. The first two tests call the
 * table, placement and span checks directly. The fixture tests send a selection, a layout and its
 * tensor specs through the full resolver, with a stubbed view lookup. Refusals are compared by
 * message and by the reasons the recorder collected, so changing either text breaks these tests.
 * Reasons, lookup count and plan outlive a single call, so tests clear or account for what earlier
 * calls left behind.
 */
#include "daemon/service/targets/materialization_target_plan_utils.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "core/store/components/assembly_view_client.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_target_plan {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace rc = materialization_request_common;

// a: 16 bytes at 0; b: 16 bytes at 16; c: 8 bytes at 32. Extent 40.
constexpr char kIndex[] = R"({"a": [0, 16, [2, 2], [2, 1], "torch.float32", 0],
                              "b": [16, 16, [4], [1], "torch.float32", 0],
                              "c": [32, 8, [2], [1], "torch.float32", 0]})";
constexpr char kArtifact[] = "cgid:model-one";

// Records every reason reported.
struct Reasons {
  // Grows with every report until a test clears it, so comparing it with a one-element vector also
  // proves that a refusal was reported once and not twice.
  std::vector<std::string> seen;
  // The returned callback holds a pointer to this object, so the object must stay alive and in
  // place while a callee may still report.
  OutcomeRecorder recorder() {
    return [this](std::string_view result, std::string_view reason, int64_t source) {
      EXPECT_EQ(result, "error");
      EXPECT_EQ(source, 0);
      seen.emplace_back(reason);
    };
  }
};

// The returned entry belongs to the layout, which lets a caller set further fields on it. The
// region id is derived from the storage id, so "s0" can later be recognised as "region-s0".
v2::StorageEntry* add_storage(v2::TargetLayout& layout, const std::string& id, uint64_t length) {
  v2::StorageEntry* entry = layout.add_storages();
  entry->set_storage_id(id);
  entry->set_storage_length(length);
  entry->set_vram_region_id("region-" + id);
  return entry;
}

TEST(TargetStorageTableTest, StoragesFormOneByteSpaceInLayoutOrder) {
  v2::TargetLayout layout;
  // The mapping base offset says where the storage starts inside its region. It is carried through
  // as 7 but does not move the next storage, whose base stays at 100.
  add_storage(layout, "s0", 100)->set_mapping_base_offset(7);
  add_storage(layout, "s1", 200);
  Reasons reasons;
  TargetStorageTable table;
  ASSERT_TRUE(build_target_storage_table(layout, reasons.recorder(), table).ok());
  EXPECT_EQ(table.total_length, 300u);
  EXPECT_EQ(table.by_id.at("s1").base_offset, 100u);
  ASSERT_EQ(table.storages.size(), 2u);
  EXPECT_EQ(table.storages[0].region_id, "region-s0");
  EXPECT_EQ(table.storages[0].mapping_base_offset, 7u);
  ASSERT_EQ(table.storage_spans.size(), 2u);
  EXPECT_EQ(table.storage_spans[1].artifact_offset, 100u);
  EXPECT_EQ(table.storage_spans[1].length, 200u);
  EXPECT_EQ(table.storage_spans[1].storage_offset, 0u);

  rc::ParsedCanonicalIndex index;
  // Canonical bytes 150 to 200. With s0 covering 0 to 100 and s1 covering 100 to 300, this tensor
  // belongs in s1 at 150 - 100 = 50.
  index.entries["t"] = rc::CanonicalIndexEntry{150, 50, 0, {50}, {1}, "torch.uint8"};
  // Canonical bytes 10 to 15 lie before s1 begins at 100, so naming s1 for this tensor gives no
  // valid offset at all.
  index.entries["early"] = rc::CanonicalIndexEntry{10, 5, 0, {5}, {1}, "torch.uint8"};
  index.total_bytes = 200;
  struct Case {
    const char* name;
    TargetTensorSpec tensor;
    std::string message;  // empty: passes
    std::string reason;
  };
  // Apart from the first, each case departs from the correct placement of a tensor. For
  // past_its_storage the offset 150 is what s0's base of 0 calls for, but the tensor would end at
  // 200 while s0 holds 100 bytes, so the bounds check is what refuses it.
  const Case cases[] = {
      {"at_its_place", {"t", "s1", 50, 50}, "", ""},
      {"misplaced", {"t", "s1", 40, 50},
       "target_layout storage_offset mismatch for tensor=t expected=50 actual=40", "offset_mismatch"},
      {"past_its_storage", {"t", "s0", 150, 50}, "target_layout exceeds storage bounds",
       "offset_mismatch"},
      {"before_its_storage", {"early", "s1", 0, 5}, "target_layout offset out of storage bounds",
       "offset_mismatch"},
      {"unknown_storage", {"t", "s9", 50, 50}, "target_layout references unknown storage_id",
       "storage_id_mismatch"},
      {"unknown_tensor", {"x", "s1", 50, 50}, "target_layout includes unknown tensor name",
       "tensor_name_mismatch"},
      {"wrong_length", {"t", "s1", 50, 49}, "target_layout logical_length mismatch",
       "layout_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by the whole test, so reasons left from the previous case would spoil
    // the exact comparison below.
    reasons.seen.clear();
    grpc::Status s =
        check_target_tensor_placement({c.tensor}, index, table.by_id, reasons.recorder());
    EXPECT_EQ(s.error_message(), c.message);
    if (c.reason.empty()) {
      EXPECT_TRUE(s.ok());
      EXPECT_TRUE(reasons.seen.empty());
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(reasons.seen, std::vector<std::string>{c.reason});
    }
  }
  reasons.seen.clear();
  // Both specs are placed correctly, so the repetition alone is left to refuse.
  EXPECT_EQ(check_target_tensor_placement({{"t", "s1", 50, 50}, {"t", "s1", 50, 50}}, index,
                                          table.by_id, reasons.recorder())
                .error_message(),
            "target_layout includes duplicate tensor name");
  EXPECT_EQ(reasons.seen, std::vector<std::string>{"tensor_name_duplicate"});
}

TEST(TargetStorageTableTest, RefusesBadEntriesAndSpans) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> storages;
    std::string message;
    std::string reason;
  };
  // Adding 2 to this value wraps to 1 in unsigned arithmetic, so a plain sum would look like a
  // tiny valid layout.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"no_id", {{"", 4}}, "storage_id is required for each storage entry", "storage_id_missing"},
      {"zero_length", {{"s0", 0}}, "storage_length must be non-zero", "storage_length_mismatch"},
      {"repeated_id", {{"s0", 4}, {"s0", 4}}, "storage_id must be unique in target_layout",
       "storage_id_mismatch"},
      {"sum_overflows", {{"s0", max}, {"s1", 2}}, "storage_length sum overflow",
       "storage_length_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TargetLayout layout;
    // Entries are added in the listed order, so in the two-entry cases the first entry is
    // acceptable and the second one triggers the refusal.
    for (const auto& [id, length] : c.storages) add_storage(layout, id, length);
    Reasons reasons;
    TargetStorageTable table;
    grpc::Status s = build_target_storage_table(layout, reasons.recorder(), table);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_EQ(reasons.seen, std::vector<std::string>{c.reason});
    // The total stays zero even where a first entry had already been accepted, so a refused layout
    // does not expose a partial sum.
    EXPECT_EQ(table.total_length, 0u);
  }
  TargetStorageTable empty;
  // An empty layout is accepted by the table builder with a total of zero. No recorder is passed,
  // which is allowed when there is nothing to report.
  ASSERT_TRUE(build_target_storage_table(v2::TargetLayout(), nullptr, empty).ok());
  EXPECT_EQ(empty.total_length, 0u);
  EXPECT_TRUE(check_storage_span(0, 0, nullptr).ok());
  Reasons reasons;
  // The two lengths have to be equal; one byte of difference, 41 against 40, is enough for a
  // refusal.
  EXPECT_EQ(check_storage_span(41, 40, reasons.recorder()).error_message(),
            "storage_length must span logical byte space");
  EXPECT_EQ(reasons.seen, std::vector<std::string>{"storage_length_mismatch"});
}

// A layout over the canonical byte space: `names` each in its own storage at its logical place.
struct LayoutFixture {
  v2::TargetLayout layout;
  // The resolver receives these specs beside the layout and does not derive them here from it, so
  // a test that edits one side must decide whether the other has to follow.
  std::vector<TargetTensorSpec> tensors;
};

// Each tensor gets a storage of exactly its own length and sits at offset 0 in it. For a, b and c
// with 16, 16 and 8 bytes the storage bases become 0, 16 and 32, which are the index offsets.
// Names must therefore be passed in index order for the layout to be canonical.
LayoutFixture offsets_layout(const std::vector<std::pair<std::string, uint64_t>>& names,
                             v2::TargetLayout::IndexKind kind) {
  LayoutFixture f;
  f.layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  f.layout.set_index_kind(kind);
  for (const auto& [name, length] : names) {
    add_storage(f.layout, "st-" + name, length);
    v2::TargetTensorOffset* offset = f.layout.add_offsets();
    offset->set_name(name);
    offset->set_storage_id("st-" + name);
    offset->set_logical_length(length);
    f.tensors.push_back({name, "st-" + name, 0, length});
  }
  return f;
}

// Holds the inputs and outputs that the resolver tests share. GoogleTest builds a new fixture for
// each test, so the plan, the stored view and the lookup count carry over between calls but not
// between tests.
class TargetPlanTest : public ::testing::Test {
 protected:
  grpc::Status plan(const common::v1::ArtifactSelection& selection, const LayoutFixture& f) {
    v2::MaterializeIntoTargetRequest request;
    *request.mutable_selection() = selection;
    // Only the reasons are reset. The plan keeps whatever the previous call wrote, which some
    // tests rely on and others must allow for.
    reasons_.seen.clear();
    return resolve_target_plan(lookup_, kArtifact, request, f.layout, f.tensors, kIndex,
                               reasons_.recorder(), plan_);
  }
  common::v1::ArtifactSelection selection() {
    common::v1::ArtifactSelection s;
    s.set_artifact_id(kArtifact);
    return s;
  }

  // Never reset, so an expected value is the total number of lookups since the test began.
  int lookups_ = 0;
  store::components::ViewMetadataRecord stored_view_;
  // Stands in for the metadata store. It reads the members at call time, so a test changes the
  // answer by editing the stored view between two calls.
  ViewMetadataLookup lookup_ = [this](std::string_view, std::string_view)
      -> absl::StatusOr<store::components::ViewMetadataRecord> {
    ++lookups_;
    // A record without a spec means that the view is not known, so a fresh fixture answers
    // NotFound until a test stores one.
    if (stored_view_.view_spec_json.empty()) return absl::NotFoundError("view not found");
    return stored_view_;
  };
  Reasons reasons_;
  ResolvedTargetPlan plan_;
};

TEST_F(TargetPlanTest, WholeCanonicalLayoutNeedsNoView) {
  const LayoutFixture f = offsets_layout({{"a", 16}, {"b", 16}, {"c", 8}},
                                         v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED);
  // All three tensors are at their canonical places and the selection names no subset or view, so
  // the index is used as it stands and 16 + 16 + 8 = 40 bytes are planned.
  ASSERT_TRUE(plan(selection(), f).ok()) << reasons_.seen.size();
  EXPECT_FALSE(plan_.view_plan.has_value());
  EXPECT_FALSE(plan_.is_subset);
  EXPECT_FALSE(plan_.needs_view_transform);
  EXPECT_EQ(plan_.selected_index_json, kIndex);
  EXPECT_EQ(plan_.canonical_index_json, kIndex);
  EXPECT_EQ(plan_.total_bytes, 40u);
  EXPECT_TRUE(plan_.view_subset_hash.empty());
  EXPECT_EQ(plan_.target_tensor_names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(plan_.storage_spans.size(), 3u);
  EXPECT_EQ(plan_.resolved_selection.artifact_id(), kArtifact);
  // The caller sent no selection hash; resolving fills one in even for a whole canonical
  // selection.
  EXPECT_FALSE(plan_.resolved_selection.selection_hash().empty());
  EXPECT_EQ(lookups_, 0);

  // Without a selection nothing is planned and the plan is left as it was.
  v2::MaterializeIntoTargetRequest bare;
  // This call goes to the resolver directly, because the helper always attaches a selection, so
  // the reasons have to be cleared by hand.
  reasons_.seen.clear();
  grpc::Status s = resolve_target_plan(lookup_, kArtifact, bare, f.layout, f.tensors, kIndex,
                                       reasons_.recorder(), plan_);
  EXPECT_EQ(s.error_message(), "selection is required");
  EXPECT_EQ(reasons_.seen, std::vector<std::string>{"selection_missing"});
  // The 40 comes from the successful call above, which shows that the early refusal did not touch
  // the plan.
  EXPECT_EQ(plan_.total_bytes, 40u);
}

TEST_F(TargetPlanTest, SubsetsAndOrdersNeedTheViewIndexKind) {
  // The layout's storages follow the view's byte order: b then a, each at view offset.
  LayoutFixture ordered;
  ordered.layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  ordered.layout.set_index_kind(v2::TargetLayout::INDEX_KIND_VIEW);
  // One storage holds both tensors: 16 bytes of b and 16 of a make the 32 bytes the view spans.
  add_storage(ordered.layout, "s0", 32);
  // In the canonical index a comes first, at 0. Here b takes 0 and a takes 16, because offsets are
  // measured in the view's order.
  ordered.tensors = {{"b", "s0", 0, 16}, {"a", "s0", 16, 16}};
  for (const TargetTensorSpec& t : ordered.tensors) {
    v2::TargetTensorOffset* o = ordered.layout.add_offsets();
    o->set_name(t.name);
    o->set_storage_id(t.storage_id);
    o->set_storage_offset(t.storage_offset);
    o->set_logical_length(t.logical_length);
  }
  common::v1::ArtifactSelection subset = selection();
  // The order of the names matters: it sets the byte order of the resulting view, so b must be
  // added first to agree with the layout.
  subset.add_tensor_names("b");
  subset.add_tensor_names("a");
  ASSERT_TRUE(plan(subset, ordered).ok()) << (reasons_.seen.empty() ? "" : reasons_.seen[0]);
  EXPECT_TRUE(plan_.is_subset);
  ASSERT_TRUE(plan_.view_plan.has_value());
  // A subset needs a view plan for its new offsets, but each tensor is still copied whole, so no
  // transform of its bytes is called for.
  EXPECT_FALSE(plan_.needs_view_transform);
  EXPECT_EQ(plan_.selected_index_json, plan_.view_plan->index_json);
  EXPECT_EQ(plan_.total_bytes, 32u);
  EXPECT_FALSE(plan_.view_subset_hash.empty());
  EXPECT_EQ(plan_.resolved_selection.tensor_names_size(), 2);

  struct Case {
    const char* name;
    // Receives copies of the accepted subset selection and layout, so a case states only how it
    // departs from a request known to pass.
    std::function<void(common::v1::ArtifactSelection&, LayoutFixture&)> mutate;
    grpc::StatusCode code;
    std::string message;
    std::string reason;
  };
  // Rebuilds the three-tensor canonical layout for cases about the whole artifact, where the
  // two-tensor baseline would be refused for other reasons.
  const auto full = [] {
    return offsets_layout({{"a", 16}, {"b", 16}, {"c", 8}},
                          v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED);
  };
  const std::vector<Case> cases = {
      {"reordered_names_canonical_kind",
       [&](auto& s, auto& f) {
         f = full();
         s.clear_tensor_names();
         // All three tensors are selected, yet the order c, a, b differs from the index, and that
         // alone makes this a view selection.
         s.add_tensor_names("c");
         s.add_tensor_names("a");
         s.add_tensor_names("b");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "index_kind CANONICAL cannot be used with view/subset selection", "index_kind_mismatch"},
      {"full_selection_view_kind",
       [&](auto& s, auto& f) {
         f = full();
         s.clear_tensor_names();
         f.layout.set_index_kind(v2::TargetLayout::INDEX_KIND_VIEW);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "index_kind VIEW requires view or selection order",
       "index_kind_mismatch"},
      {"subset_with_layout_view_id",
       [&](auto&, auto& f) { f.layout.set_view_id("view:x"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "target_layout.view_id must be empty for subset-only layouts", "view_id_mismatch"},
      {"canonical_with_layout_view_id",
       [&](auto& s, auto& f) {
         f = full();
         s.clear_tensor_names();
         f.layout.set_view_id("view:x");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "target_layout.view_id not allowed for canonical layout",
       "view_id_mismatch"},
      {"repeated_selection_name",
       [&](auto& s, auto&) {
         s.clear_tensor_names();
         s.add_tensor_names("a");
         s.add_tensor_names("a");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "selection.tensor_names must not contain duplicates",
       "tensor_name_duplicate"},
      {"names_not_the_layout",
       [&](auto& s, auto&) {
         // Two names against two layout entries, so comparing counts would not notice that c
         // replaced b.
         s.clear_tensor_names();
         s.add_tensor_names("a");
         s.add_tensor_names("c");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "selection.tensor_names do not match target_layout entries", "tensor_name_mismatch"},
      {"storage_too_long",
       [&](auto&, auto& f) { f.layout.mutable_storages(0)->set_storage_length(33); },
       grpc::StatusCode::INVALID_ARGUMENT, "storage_length must span logical byte space",
       "storage_length_mismatch"},
      {"view_order_misplaced",
       [&](auto&, auto& f) { f.tensors[0].storage_offset = 16; },
       grpc::StatusCode::INVALID_ARGUMENT,
       "target_layout storage_offset mismatch for tensor=b expected=0 actual=16",
       "offset_mismatch"},
      {"unknown_tensor",
       [&](auto& s, auto& f) {
         // With no names in the selection there is no list to compare with the layout, and the
         // unknown name itself is what gets refused.
         s.clear_tensor_names();
         f.tensors[0].name = "zz";
       },
       grpc::StatusCode::INVALID_ARGUMENT, "target_layout includes unknown tensor name",
       "tensor_name_mismatch"},
      {"empty_tensor_name",
       [&](auto&, auto& f) { f.tensors[1].name.clear(); },
       grpc::StatusCode::INVALID_ARGUMENT, "target_layout includes empty tensor name",
       "tensor_name_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one mutation from leaking into the next.
    common::v1::ArtifactSelection s = subset;
    LayoutFixture f = ordered;
    c.mutate(s, f);
    grpc::Status status = plan(s, f);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // One reason is expected per refusal, so the resolver has to stop at the first check that does
    // not hold. For storage_too_long that is 33 bytes of storage over a 32-byte view.
    EXPECT_EQ(reasons_.seen, std::vector<std::string>{c.reason});
  }
}

TEST_F(TargetPlanTest, ViewsResolveTheirIdAndIndex) {
  // A narrow of c to its first element: 4 bytes.
  common::v1::ArtifactSelection narrowed = selection();
  common::v1::NarrowOp* narrow = (*narrowed.mutable_view_spec()->mutable_tensors())["c"]
                                     .add_ops()
                                     ->mutable_narrow();
  // c has a single dimension of two float32 values, 8 bytes. Keeping one element from index 0
  // leaves 4.
  narrow->set_dim(0);
  narrow->set_start(0);
  narrow->set_length(1);
  // The storage for c has the narrowed length of 4, not the canonical 8, because a view layout is
  // measured in view bytes.
  LayoutFixture f = offsets_layout({{"a", 16}, {"b", 16}, {"c", 4}},
                                   v2::TargetLayout::INDEX_KIND_VIEW);
  // The id the view computes to is required on the layout.
  ASSERT_EQ(plan(narrowed, f).error_message(), "target_layout.view_id must match resolved view_id");
  // The call above was refused, yet the view plan is already filled in. A caller must go by the
  // status and not by what the plan contains.
  ASSERT_TRUE(plan_.view_plan.has_value());
  // The id is computed from the spec and the index together, so it is derived here and not written
  // out as a constant.
  const std::string view_id = compute_view_id(narrowed.view_spec(), kIndex).value();
  f.layout.set_view_id(view_id);
  ASSERT_TRUE(plan(narrowed, f).ok()) << (reasons_.seen.empty() ? "" : reasons_.seen[0]);
  // Unlike the subset case, narrowing changes which bytes of a tensor are delivered, so a
  // transform is needed. The total is 16 + 16 + 4 = 36.
  EXPECT_TRUE(plan_.needs_view_transform);
  EXPECT_EQ(plan_.view_id, view_id);
  EXPECT_EQ(plan_.total_bytes, 36u);
  EXPECT_EQ(plan_.resolved_selection.view_id(), view_id);

  // A view id beside a spec it does not name: refused without asking for stored metadata.
  narrowed.set_view_id("view:other");
  EXPECT_EQ(plan(narrowed, f).error_message(), "view_id does not match view spec");
  EXPECT_EQ(reasons_.seen, std::vector<std::string>{"view_id_mismatch"});
  // With the spec in the request the id can be checked locally, so the store is not asked in any
  // of the calls so far.
  EXPECT_EQ(lookups_, 0);

  // A stored view that changes nothing cannot name a transform.
  common::v1::ArtifactSelection by_id = selection();
  // With an id and no spec, the resolver has to fetch the spec through the lookup.
  by_id.set_view_id("view:identity");
  stored_view_.view_spec_json = R"({"tensors": {}})";
  const LayoutFixture whole = offsets_layout({{"a", 16}, {"b", 16}, {"c", 8}},
                                             v2::TargetLayout::INDEX_KIND_VIEW);
  EXPECT_EQ(plan(by_id, whole).error_message(), "view_id requires a non-identity view spec");
  EXPECT_EQ(reasons_.seen, std::vector<std::string>{"view_identity_mismatch"});
  EXPECT_EQ(lookups_, 1);
  // Unknown to the global store: no fallback to the canonical layout.
  stored_view_.view_spec_json.clear();
  // The lookup's own status code reaches the caller, while the recorded reason says which step it
  // came from.
  EXPECT_EQ(plan(by_id, whole).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(reasons_.seen, std::vector<std::string>{"view_meta_missing"});
  // A stored spec that does not parse, and a spec that cannot be compiled over the index.
  stored_view_.view_spec_json = "{not json";
  EXPECT_EQ(plan(by_id, whole).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reasons_.seen, std::vector<std::string>{"view_parse_failed"});
  common::v1::ArtifactSelection out_of_range = selection();
  (*out_of_range.mutable_view_spec()->mutable_tensors())["c"].add_ops()->mutable_narrow()->set_dim(
      3);
  // c has one dimension, so dimension 3 does not exist and compiling the view over the index fails
  // before the layout's view id matters.
  EXPECT_FALSE(plan(out_of_range, f).ok());
  EXPECT_EQ(reasons_.seen, std::vector<std::string>{"view_plan_failed"});
}

// The layout leaves its tensor spec kind at the default, which the resolver treats as aliases.
// Aliases repeat dtype, shape and stride, so these must agree with the index in addition to the
// placement.
TEST_F(TargetPlanTest, AliasesAreCheckedOnlyForAliasLayouts) {
  v2::TargetLayout layout;
  // One storage of 40 bytes spans the whole index, so the alias offsets equal the canonical
  // offsets.
  add_storage(layout, "s0", 40);
  std::vector<TargetTensorSpec> tensors;
  const struct {
    const char* name;
    uint64_t offset, length;
  } entries[] = {{"a", 0, 16}, {"b", 16, 16}, {"c", 32, 8}};
  for (const auto& e : entries) {
    v2::TensorAlias* alias = layout.add_aliases();
    alias->set_name(e.name);
    alias->set_storage_id("s0");
    alias->set_storage_offset(e.offset);
    alias->set_logical_length(e.length);
    alias->set_dtype("torch.float32");
    tensors.push_back({e.name, "s0", e.offset, e.length});
  }
  // The first alias is a, a 2 by 2 tensor with strides 2 and 1 as in the index; the loop below
  // describes b and c, which have one dimension.
  layout.mutable_aliases(0)->add_shape(2);
  layout.mutable_aliases(0)->add_shape(2);
  layout.mutable_aliases(0)->add_stride(2);
  layout.mutable_aliases(0)->add_stride(1);
  for (int i : {1, 2}) {
    layout.mutable_aliases(i)->add_shape(i == 1 ? 4 : 2);
    layout.mutable_aliases(i)->add_stride(1);
  }
  LayoutFixture f{layout, tensors};
  ASSERT_TRUE(plan(selection(), f).ok()) << (reasons_.seen.empty() ? "" : reasons_.seen[0]);

  struct Case {
    const char* name;
    std::function<void(v2::TensorAlias&)> mutate;
    std::string message;
  };
  // The mutations change an alias but not the tensor specs, so placement still passes and the
  // alias comparison has to find the difference. The length case claims 12 bytes where the index
  // says 16.
  const std::vector<Case> cases = {
      {"length", [](auto& a) { a.set_logical_length(12); },
       "target_layout alias logical_length mismatch"},
      {"dtype", [](auto& a) { a.set_dtype("torch.float16"); },
       "target_layout alias dtype mismatch"},
      {"rank", [](auto& a) { a.add_shape(1); }, "target_layout alias shape/stride mismatch"},
      {"shape", [](auto& a) { a.set_shape(0, 1); }, "target_layout alias shape mismatch"},
      {"stride", [](auto& a) { a.set_stride(0, 3); }, "target_layout alias stride mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutFixture changed = f;
    // Alias 0 is a, the one with two dimensions, which gives the shape and stride cases something
    // to contradict.
    c.mutate(*changed.layout.mutable_aliases(0));
    EXPECT_EQ(plan(selection(), changed).error_message(), c.message);
    EXPECT_EQ(reasons_.seen, std::vector<std::string>{"layout_mismatch"});
    // The same contradiction in an offsets layout is not looked at.
    changed.layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    // The altered alias is still in the layout; changing the kind alone makes the same request
    // pass.
    EXPECT_TRUE(plan(selection(), changed).ok());
  }
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_plan
