// The lowering of a contribution, its view planning, and the copies of its bytes on the simulated
// GPU: device to device into a registration buffer, and windows staged through host memory.
#include "daemon/service/owned_bindings/owned_binding_contribution.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::binding_contribution {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

// Repeats one byte over all 64 positions, so a test can compare a handle with a string such as
// std::string(64, '\x07') built from the same byte.
std::array<uint8_t, 64> handle_of(uint8_t fill) {
  std::array<uint8_t, 64> h{};
  h.fill(fill);
  return h;
}

// Builds the smallest layout that the lowering accepts: ids "s0", "s1" and so on, each with a
// length. The device id stays at its default of 0, which is the device the tests pass in. No IPC
// handle is set, and that is what makes the lowering place a storage in the binding's own memory.
v2::TargetLayout layout_of(const std::vector<uint64_t>& lengths) {
  v2::TargetLayout layout;
  for (size_t i = 0; i < lengths.size(); ++i) {
    v2::StorageEntry* s = layout.add_storages();
    s->set_storage_id(absl::StrCat("s", i));
    s->set_storage_length(lengths[i]);
  }
  return layout;
}

TEST(LowerContributionStoragesTest, StoragesLieEndToEndInTheBindingMemory) {
  v2::TargetLayout layout = layout_of({100, 50, 30});
  // Must use the same byte as the handle_of(7) passed below, because the storages without a source
  // are expected to carry that handle.
  const std::string own_handle(64, '\x07');
  // Gives the third storage a source of its own, so that its place in the artifact (150) and its
  // place in its mapping (4096) come out as different numbers.
  layout.mutable_storages(2)->set_cuda_ipc_handle(std::string(64, '\x09'));
  layout.mutable_storages(2)->set_mapping_base_offset(4096);
  absl::StatusOr<ContributionLowering> lowered =
      lower_contribution_storages(layout, 0, handle_of(7), 42, "cgid:assembly-workspace-1");
  ASSERT_TRUE(lowered.ok()) << lowered.status();
  ASSERT_EQ(lowered->storages.size(), 3u);
  EXPECT_EQ(lowered->total_bytes, 180u);
  // Artifact offsets are the running sum of the lengths: 0, then 100, then 100 + 50 = 150. The
  // third storage takes part in this sum although its bytes live elsewhere.
  EXPECT_EQ(lowered->segments[0].artifact_offset, 0u);
  EXPECT_EQ(lowered->segments[1].artifact_offset, 100u);
  EXPECT_EQ(lowered->segments[2].artifact_offset, 150u);
  // For storages in the binding's own memory the mapping offset follows the same running sum, so
  // the second one starts at 100, right behind the first.
  EXPECT_EQ(lowered->storages[0].mapping_base_offset, 0u);
  EXPECT_EQ(lowered->storages[1].mapping_base_offset, 100u);
  EXPECT_EQ(lowered->storages[0].cuda_ipc_handle, own_handle);
  EXPECT_EQ(lowered->storages[1].cuda_ipc_handle, own_handle);
  // A storage with its own source keeps its own offset, wherever it stands.
  EXPECT_EQ(lowered->storages[2].mapping_base_offset, 4096u);
  EXPECT_EQ(lowered->storages[2].cuda_ipc_handle, std::string(64, '\x09'));
  const v2::BeginRegisterArtifactRequest& r = lowered->begin_request;
  EXPECT_EQ(r.total_size(), 180u);
  EXPECT_EQ(r.owner_pid(), 42);
  EXPECT_EQ(r.client_artifact_id(), "cgid:assembly-workspace-1");
  EXPECT_EQ(r.tensor_index_data().schema_version(), "v3");
  EXPECT_TRUE(r.has_coalesced());

  // Second step of the lowering: it completes the same object in place with the slot, the absence
  // of a view and the index JSON, which is passed on verbatim.
  lower_canonical_full("{}", *lowered);
  EXPECT_EQ(lowered->slot_id, "__canonical_full__");
  EXPECT_FALSE(lowered->structural_view_id.has_value());
  EXPECT_FALSE(lowered->begin_request.has_view());
  EXPECT_EQ(lowered->begin_request.tensor_index_data().data(), "{}");
}

// Each case spoils one field of an otherwise valid layout, so the exact message shows which check
// refused it.
TEST(LowerContributionStoragesTest, RefusesBadStorages) {
  struct Case {
    const char* name;
    // A plain function pointer is enough here because none of the lambdas captures anything.
    void (*change)(v2::TargetLayout&);
    const char* message;
  };
  // In the overflow case the lengths are 8 and UINT64_MAX, whose 64-bit sum would wrap round to 7;
  // the lowering has to notice this instead of reporting a tiny total.
  const Case cases[] = {
      {"none", [](v2::TargetLayout& l) { l.clear_storages(); },
       "binding target_layout storages must be non-empty"},
      {"no id", [](v2::TargetLayout& l) { l.mutable_storages(0)->clear_storage_id(); },
       "storage_id is required"},
      {"empty", [](v2::TargetLayout& l) { l.mutable_storages(0)->set_storage_length(0); },
       "storage_length must be non-zero"},
      {"other device", [](v2::TargetLayout& l) { l.mutable_storages(0)->set_device_id(3); },
       "storage.device_id does not match binding device"},
      {"sum overflows",
       [](v2::TargetLayout& l) { l.mutable_storages(1)->set_storage_length(UINT64_MAX); },
       "storage_length sum overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage does not carry over into the next.
    v2::TargetLayout layout = layout_of({8, 8});
    c.change(layout);
    absl::StatusOr<ContributionLowering> lowered =
        lower_contribution_storages(layout, 0, handle_of(1), 1, "w");
    EXPECT_EQ(lowered.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(lowered.status().message(), c.message);
  }
}

// Each entry begins with byte offset, byte size and shape. The three tensors lie end to end: "a"
// covers 0..16, "b" 16..24 and "c" 24..28. The empty shape of "c" is deliberate, as the refusal
// test below needs a tensor without a dimension to narrow.
constexpr char kIndex[] =
    R"({"a":[0,16,[4,4],[4,1],"torch.uint8",0],"b":[16,8,[8],[1],"torch.uint8",0],)"
    R"("c":[24,4,[],[],"torch.uint8",0]})";

// Reaches one view over "a" and "b" by three roads and expects the same view id from each, then
// lowers the result as a piece.
TEST(PlanPieceViewTest, ViewsFromSpecIdOrTensorNames) {
  common::v1::ArtifactSelection by_names;
  // Added in reverse index order on purpose: the planned tensor_names keep the caller's order.
  by_names.add_tensor_names("b");
  by_names.add_tensor_names("a");
  // With tensor names the request's view id is not compared, so a string that matches nothing
  // still succeeds here.
  absl::StatusOr<PieceView> named = plan_piece_view(by_names, "ignored-for-names", kIndex, {});
  ASSERT_TRUE(named.ok()) << named.status();
  // The canonical size is that of the whole artifact, 24 + 4 = 28, although the view leaves out
  // "c".
  EXPECT_EQ(named->canonical_size_bytes, 28u);
  EXPECT_EQ(named->tensor_names, (std::vector<std::string>{"b", "a"}));
  // One whole-tensor narrow per name.
  ASSERT_EQ(named->spec.tensors().size(), 2u);
  // The narrow runs over the first dimension. For "a" with shape [4,4] that is start 0, length 4:
  // all four rows, hence all 16 bytes.
  const auto& op_a = named->spec.tensors().at("a").ops(0);
  EXPECT_EQ(op_a.narrow().dim(), 0u);
  EXPECT_EQ(op_a.narrow().start(), 0);
  EXPECT_EQ(op_a.narrow().length(), 4u);
  EXPECT_EQ(named->view_id, compute_view_id(named->spec, kIndex).value());

  // The same view named by its spec, then by its id through the store's view spec JSON.
  common::v1::ArtifactSelection by_spec;
  *by_spec.mutable_view_spec() = named->spec;
  absl::StatusOr<PieceView> specified = plan_piece_view(by_spec, "", kIndex, {});
  ASSERT_TRUE(specified.ok()) << specified.status();
  EXPECT_EQ(specified->view_id, named->view_id);
  common::v1::ArtifactSelection by_id;
  // An id alone says nothing about the tensors, so this road depends on the callback to supply the
  // spec.
  by_id.set_view_id(named->view_id);
  absl::StatusOr<PieceView> looked_up = plan_piece_view(
      by_id, "", kIndex, [](std::string_view) -> absl::StatusOr<std::string> {
        // Has to describe the same narrows as the planned spec, or the resulting id would differ.
        return std::string(
            R"({"tensors":{"a":{"ops":[{"type":"narrow","dim":0,"start":0,"length":4}]},)"
            R"("b":{"ops":[{"type":"narrow","dim":0,"start":0,"length":8}]}},)"
            R"("tensor_names":["a","b"]})");
      });
  ASSERT_TRUE(looked_up.ok()) << looked_up.status();
  EXPECT_EQ(looked_up->view_id, named->view_id);
  // The names now come from the stored JSON, in its order. The id still equals the one planned
  // from "b", "a", so name order does not enter into it.
  EXPECT_EQ(looked_up->tensor_names, (std::vector<std::string>{"a", "b"}));

  ContributionLowering lowering;
  // Works on an empty lowering, since the piece step fills in only the view part and does not need
  // storages.
  lower_piece(kIndex, *named, lowering);
  EXPECT_EQ(lowering.slot_id, named->view_id);
  EXPECT_EQ(lowering.structural_view_id, named->view_id);
  EXPECT_EQ(lowering.begin_request.view().registration_kind(), v2::VIEW_REGISTRATION_KIND_PIECE);
  EXPECT_EQ(lowering.begin_request.view().placement(), v2::TRANSFORM_PLACEMENT_SERVER);
  // Again the size of the full artifact, not the 16 + 8 = 24 bytes that the piece itself covers.
  EXPECT_EQ(lowering.begin_request.view().canonical_size_bytes(), 28u);
}

// The cases fall into two groups: selections from which no view can be planned, and selections
// whose planned view disagrees with the id that the caller expected.
TEST(PlanPieceViewTest, RefusesWhatDoesNotNameTheView) {
  common::v1::ArtifactSelection a_only;
  a_only.add_tensor_names("a");
  // Kept for the accepted case at the end, where the request id has to be the real one.
  const std::string a_view = plan_piece_view(a_only, "", kIndex, {})->view_id;
  struct Case {
    const char* name;
    common::v1::ArtifactSelection selection;
    std::string request_view_id;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // The index holds only "a", "b" and "c".
    Case c{"unknown tensor", {}, "", "binding contribution references unknown tensor=z"};
    c.selection.add_tensor_names("z");
    cases.push_back(c);
  }
  {
    // "c" is present in the index, but its shape is empty, so there is no first dimension to build
    // a whole-tensor narrow from.
    Case c{"no shape", {}, "", "binding subset contribution requires shape metadata for tensor=c"};
    c.selection.add_tensor_names("c");
    cases.push_back(c);
  }
  cases.push_back({"nothing", {}, "",
                   "piece contribution requires binding selection metadata with view_spec, "
                   "view_id, or tensor_names"});
  {
    // The spec itself is valid; only the id sent beside it is wrong. The id computed from the spec
    // is what counts.
    Case c{"request id differs", {}, "other",
           "binding contribution view_id does not match binding selection"};
    *c.selection.mutable_view_spec() = plan_piece_view(a_only, "", kIndex, {})->spec;
    cases.push_back(c);
  }
  {
    // Without a request id the selection's own id is the expectation.
    Case c{"selection id differs", {}, "",
           "binding contribution view_id does not match binding selection"};
    *c.selection.mutable_view_spec() = plan_piece_view(a_only, "", kIndex, {})->spec;
    c.selection.set_view_id("stale");
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<PieceView> planned =
        plan_piece_view(c.selection, c.request_view_id, kIndex, {});
    EXPECT_EQ(planned.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(planned.status().message(), c.message);
  }
  common::v1::ArtifactSelection matching;
  *matching.mutable_view_spec() = plan_piece_view(a_only, "", kIndex, {})->spec;
  // Counterpart to the two mismatch cases: the same spec with its true id passes, so the refusals
  // above come from the difference and not from the mere presence of an id.
  EXPECT_TRUE(plan_piece_view(matching, a_view, kIndex, {}).ok());
}

// After the commit a piece names its committed view and canonical full names none; a piece
// committed without a view id cannot fill its slot, and says so as DATA_LOSS whatever the view id
// held before.
TEST(TakeCommittedViewIdTest, APieceNeedsItsCommittedViewId) {
  struct Case {
    const char* name;
    std::optional<std::string> structural_view_id;
    std::string committed_view_id;
    grpc::StatusCode code;
    // What the output holds after the call. "before" means that it was left alone, which is
    // expected only on the error path.
    std::optional<std::string> registered;
  };
  const Case cases[] = {
      {"piece", "view-a", "view-a", grpc::StatusCode::OK, "view-a"},
      {"piece without a view id", "view-a", "", grpc::StatusCode::DATA_LOSS, "before"},
      {"canonical full", std::nullopt, "view-a", grpc::StatusCode::OK, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContributionLowering lowering;
    lowering.structural_view_id = c.structural_view_id;
    v2::CommitRegisteredArtifactResponse committed;
    committed.set_view_id(c.committed_view_id);
    // Starts with a value that no commit returns, so "left alone", "replaced" and "cleared" can be
    // told apart. For canonical full it must be cleared even though the commit response carries
    // "view-a".
    std::optional<std::string> registered = "before";
    const grpc::Status status = take_committed_view_id(lowering, committed, &registered);
    EXPECT_EQ(status.error_code(), c.code);
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), "piece contribution registration returned empty view_id");
    }
    EXPECT_EQ(registered, c.registered);
  }
}

// A binding allocation holding a known pattern, lowered as the given storages.
class ContributionCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need the simulated GPU; a failed assertion in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(cuda::is_fake_backend());
    ASSERT_TRUE(memory_.allocate(kBytes, 0).ok());
    pattern_.resize(kBytes);
    // Multiplying and shifting gives a byte that can be recomputed from its index: i = 1 gives 131
    // >> 7 = 1, i = 128 gives 131, and i = 251 gives 256, which the cast wraps to 0.
    for (size_t i = 0; i < kBytes; ++i) pattern_[i] = static_cast<uint8_t>((i * 131) >> 7);
    ASSERT_TRUE(cuda::memcpy(memory_.device_ptr, pattern_.data(), kBytes,
                             cuda::cudaMemcpyHostToDevice)
                    .ok());
    own_.ipc_handle = handle_of(5);
    // Borrowed from memory_, which remains the owner and has to outlive each plan that reads
    // through this pointer.
    own_.device_ptr = static_cast<const uint8_t*>(memory_.device_ptr);
    own_.size = kBytes;
  }
  // The status is recorded before the dereference, which requires an ok plan; call this only with
  // lowerings that should succeed.
  ContributionCopyPlan plan_of(const ContributionLowering& lowering) {
    absl::StatusOr<ContributionCopyPlan> plan = build_contribution_copy_plan(
        lowering.storages, lowering.segments, own_, nullptr, {1, std::nullopt});
    EXPECT_TRUE(plan.ok()) << plan.status();
    return *std::move(plan);
  }
  // The handle is the one in own_, so the storages refer to the fixture's allocation. Lengths may
  // add up to at most kBytes if the plan is meant to succeed.
  ContributionLowering lowered(const std::vector<uint64_t>& lengths) {
    return lower_contribution_storages(layout_of(lengths), 0, own_.ipc_handle, 1, "w").value();
  }

  // 10 MiB is two full windows of 4 MiB and a rest of 2 MiB, so the feed meets both whole and
  // short windows.
  static constexpr uint64_t kBytes = 10ull << 20;
  common::memory::GpuDeviceMemory memory_;
  std::vector<uint8_t> pattern_;
  OwnAllocation own_;
};

TEST_F(ContributionCopyTest, PieceIsFedInWindowsInArtifactOrder) {
  // Storage boundaries fall at 3 and 8 MiB, window boundaries at 4 and 8 MiB. The first window
  // therefore has to join 3 MiB of one storage with 1 MiB of the next.
  ContributionLowering lowering = lowered({3ull << 20, 5ull << 20, 2ull << 20});
  std::swap(lowering.segments[0], lowering.segments[2]);  // out of artifact order
  ContributionCopyPlan plan = plan_of(lowering);
  std::vector<std::pair<uint64_t, std::string>> fed;
  grpc::Status status = feed_piece_windows(plan.entries, lowering.total_bytes, kPieceWindowBytes,
                                           [&](uint64_t offset, std::string data) {
                                             fed.emplace_back(offset, std::move(data));
                                             return grpc::Status::OK;
                                           });
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(fed.size(), 3u);
  EXPECT_EQ(fed[0].first, 0u);
  EXPECT_EQ(fed[1].first, 4ull << 20);
  EXPECT_EQ(fed[2].first, 8ull << 20);
  EXPECT_EQ(fed[0].second.size(), 4ull << 20);
  EXPECT_EQ(fed[2].second.size(), 2ull << 20);
  std::string all;
  for (const auto& [offset, data] : fed) all += data;
  // The storages lie end to end from the start of the allocation, so the windows put together must
  // equal the whole pattern.
  EXPECT_EQ(0, std::memcmp(all.data(), pattern_.data(), kBytes));

  // A piece smaller than a window: one chunk of exactly its size.
  ContributionLowering small = lowered({1000});
  ContributionCopyPlan small_plan = plan_of(small);
  // The callbacks append, so the windows of the first feed have to go before the vector is used
  // again.
  fed.clear();
  ASSERT_TRUE(feed_piece_windows(small_plan.entries, small.total_bytes, kPieceWindowBytes,
                                 [&](uint64_t offset, std::string data) {
                                   fed.emplace_back(offset, std::move(data));
                                   return grpc::Status::OK;
                                 })
                  .ok());
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].second.size(), 1000u);
}

TEST_F(ContributionCopyTest, AHoleStopsTheFeedWhereItBegins) {
  ContributionLowering lowering = lowered({4ull << 20, 2ull << 20, 4ull << 20});
  // total_bytes was fixed by the lowering and stays at 10 MiB, so the feed still expects bytes for
  // the removed range.
  lowering.segments.erase(lowering.segments.begin() + 1);  // bytes 4 MiB..6 MiB uncovered
  ContributionCopyPlan plan = plan_of(lowering);
  std::vector<uint64_t> fed;
  grpc::Status status = feed_piece_windows(plan.entries, lowering.total_bytes, kPieceWindowBytes,
                                           [&](uint64_t offset, std::string) {
                                             fed.push_back(offset);
                                             return grpc::Status::OK;
                                           });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "binding contribution storage layout is missing byte coverage");
  // The window 0..4 MiB is fully covered and goes out. The next one, 4..8 MiB, starts in the hole
  // and is never handed over, not even its covered last 2 MiB.
  EXPECT_EQ(fed, (std::vector<uint64_t>{0}));

  // A refused feed comes back unchanged.
  ContributionLowering whole = lowered({kBytes});
  ContributionCopyPlan whole_plan = plan_of(whole);
  status = feed_piece_windows(whole_plan.entries, whole.total_bytes, kPieceWindowBytes,
                              [](uint64_t, std::string) {
                                return grpc::Status(grpc::StatusCode::DATA_LOSS, "refused");
                              });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
}

TEST_F(ContributionCopyTest, CanonicalBytesAreCopiedDeviceToDevice) {
  ContributionLowering lowering = lowered({1ull << 20, 3ull << 20});
  // As with the piece feed, the segments arrive out of order; the plan must put the entry for
  // artifact offset 0 first again.
  std::swap(lowering.segments[0], lowering.segments[1]);
  ContributionCopyPlan plan = plan_of(lowering);
  EXPECT_EQ(plan.entries[0].destination_offset, 0u);
  common::memory::GpuDeviceMemory destination;
  ASSERT_TRUE(destination.allocate(4ull << 20, 0).ok());
  ASSERT_TRUE(copy_segments_to_registration_buffer(plan.entries, destination.device_ptr, 0).ok());
  // Device memory is compared by way of a host copy.
  std::vector<uint8_t> back(4ull << 20);
  ASSERT_TRUE(cuda::memcpy(back.data(), destination.device_ptr, back.size(),
                           cuda::cudaMemcpyDeviceToHost)
                  .ok());
  EXPECT_EQ(0, std::memcmp(back.data(), pattern_.data(), back.size()));

  EXPECT_EQ(copy_segments_to_registration_buffer(plan.entries, nullptr, 0).message(),
            "destination registration buffer is null");
  // No entries: nothing is copied, the device is still synchronized.
  EXPECT_TRUE(copy_segments_to_registration_buffer({}, destination.device_ptr, 0).ok());
}

TEST_F(ContributionCopyTest, PlanRefusesStoragesItCannotPlace) {
  ContributionLowering lowering = lowered({kBytes});
  // Only the segment is renamed; its storage is still "s0", so the lookup by id finds nothing.
  lowering.segments[0].storage_id = "nope";
  absl::StatusOr<ContributionCopyPlan> plan = build_contribution_copy_plan(
      lowering.storages, lowering.segments, own_, nullptr, {1, std::nullopt});
  EXPECT_EQ(plan.status().message(), "binding contribution segment references unknown storage_id");
  // A layout placed past the binding's allocation.
  ContributionLowering past = lowered({kBytes, 1});
  plan =
      build_contribution_copy_plan(past.storages, past.segments, own_, nullptr, {1, std::nullopt});
  EXPECT_EQ(plan.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(plan.status().message(), "exceeds its GPU allocation"));
}

// A refused copy ends a contribution's copy where it happens, on both roads: the run before it
// stays copied, the error comes back, and the run after it is never tried.
TEST_F(ContributionCopyTest, AFailedCopyKeepsTheRunsBeforeItAndTriesNoneAfter) {
  constexpr uint64_t kRun = 1ull << 20;
  const absl::Status refused = absl::InternalError("simulated copy failure");
  // Also runs when an ASSERT leaves the test early, so an injected failure does not linger into
  // the next test.
  absl::Cleanup clear = [] { cuda::fake_backend::clear_call_failures(); };
  ContributionLowering lowering = lowered({kRun, kRun, kRun});
  ContributionCopyPlan plan = plan_of(lowering);
  // Neighbouring storages stay separate entries, which matters here: had they been merged, there
  // would be no second copy to fail.
  ASSERT_EQ(plan.entries.size(), 3u);

  // Device to device into the registration buffer.
  common::memory::GpuDeviceMemory destination;
  ASSERT_TRUE(destination.allocate(3 * kRun, 0).ok());
  // A filler that marks bytes no copy has reached.
  const std::vector<uint8_t> untouched(3 * kRun, 0xEE);
  ASSERT_TRUE(cuda::memcpy(destination.device_ptr, untouched.data(), untouched.size(),
                           cuda::cudaMemcpyHostToDevice)
                  .ok());
  // Lets one memcpy through and fails the one after it. It has to be armed after the filler is
  // written, since that memcpy would otherwise use up the successful call.
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1, refused,
                                      /*after=*/1);
  EXPECT_EQ(copy_segments_to_registration_buffer(plan.entries, destination.device_ptr, 0), refused);
  // Needed before the read-back, which goes through the same memcpy.
  cuda::fake_backend::clear_call_failures();
  std::vector<uint8_t> back(3 * kRun);
  ASSERT_TRUE(
      cuda::memcpy(back.data(), destination.device_ptr, back.size(), cuda::cudaMemcpyDeviceToHost)
          .ok());
  EXPECT_EQ(0, std::memcmp(back.data(), pattern_.data(), kRun));
  // Both remaining runs still hold the filler: the second copy wrote nothing, and the third, which
  // would have succeeded with just one failure armed, was not attempted.
  EXPECT_EQ(0, std::memcmp(back.data() + kRun, untouched.data(), 2 * kRun));

  // Device to host through the piece feed, one run per window.
  std::vector<std::pair<uint64_t, std::string>> fed;
  // Armed afresh, because the count of calls to let through starts over for the second road.
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1, refused,
                                      /*after=*/1);
  // With a window of kRun each window takes exactly one copy, so the second window is the one that
  // fails.
  const grpc::Status status = feed_piece_windows(plan.entries, lowering.total_bytes, kRun,
                                                 [&](uint64_t offset, std::string data) {
                                                   fed.emplace_back(offset, std::move(data));
                                                   return grpc::Status::OK;
                                                 });
  // The copy error crosses from absl to gRPC with its code and message intact.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "simulated copy failure");
  // The callback sees only the finished first window; the window whose copy failed is not
  // delivered.
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].first, 0u);
  ASSERT_EQ(fed[0].second.size(), kRun);
  EXPECT_EQ(0, std::memcmp(fed[0].second.data(), pattern_.data(), kRun));
}

}  // namespace
}  // namespace marrowgate::daemon::binding_contribution
