/*
 * Checks how typed work from several participants becomes per-tensor jobs, how job sizes and
 * source offsets are computed, and how target storages are laid out. The job tests start from one
 * pair of agreeing participants; the refusal table edits a fresh copy of that pair for each case,
 * so a refusal comes from that edit alone. Accepted work is checked by field values and refused
 * work by status code plus a piece of the message. Nothing is read or copied, so addresses and
 * offsets are plain numbers.
 */
#include "core/store/replica/collective/tensor_jobs.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using testing::part;
using testing::whole;
using testing::work_of;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;

// Leaves gpu_allocation unset, so destinations are not checked against an allocation unless a test
// adds one.
CollectiveParticipant participant(int32_t rank, std::vector<TypedWorkItem> items) {
  CollectiveParticipant p;
  p.key.artifact_id = "art";
  p.rank = rank;
  p.device_id = rank;
  p.work = work_of(std::move(items));
  return p;
}

// Two participants sharing a whole tensor, rows of a 20x4 tensor and columns of an 8x6 one.
std::vector<CollectiveParticipant> two_members() {
  // The two item orders differ and participant 0 lists c first, so keeping list order cannot pass
  // for source order (100, 300, 500). The refusal cases edit by position: a is item 1 of
  // participant 0 but item 0 of participant 1, so reordering items here changes what those cases
  // test.
  return {participant(0, {part("c", 500, {8, 6}, 1, 1, 0, 3, 200), whole("a", 100, {16}, 4, 0),
                          part("b", 300, {20, 4}, 1, 0, 0, 10, 64)}),
          participant(1, {whole("a", 100, {16}, 4, 0), part("b", 300, {20, 4}, 1, 0, 10, 20, 64),
                          part("c", 500, {8, 6}, 1, 1, 3, 6, 200)})};
}

TEST(CollectiveTensorJobsTest, OneJobPerTensorInSourceOrderWithEverySlice) {
  absl::StatusOr<std::vector<CollectiveTensorJob>> jobs = build_collective_tensor_jobs(two_members());
  ASSERT_TRUE(jobs.ok()) << jobs.status();
  ASSERT_EQ(jobs->size(), 3u);
  const CollectiveTensorJob& a = (*jobs)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.kind, TensorJobKind::kReplicated);
  EXPECT_EQ(a.bytes, 64u);
  const CollectiveTensorJob& b = (*jobs)[1];
  EXPECT_EQ(b.kind, TensorJobKind::kDim0);
  ASSERT_EQ(b.slices.size(), 2u);
  // Participant 1 holds rows [10, 20): the slice stores a start and a count, not an end. Its
  // destination offset is 64, the same as participant 0's, because each participant writes into
  // its own destination space.
  EXPECT_EQ(b.slices[1].axis_start, 10u);
  EXPECT_EQ(b.slices[1].axis_count, 10u);
  EXPECT_EQ(b.slices[1].dst_offset, 64u);
  EXPECT_EQ(b.slices[1].dst_bytes, 40u);
  const CollectiveTensorJob& c = (*jobs)[2];
  EXPECT_EQ(c.kind, TensorJobKind::kDim1);
  EXPECT_EQ(c.slices[0].axis_count, 3u);
  EXPECT_EQ(c.slices[1].axis_start, 3u);
  // 8 rows of 3 one-byte columns make 24 bytes.
  EXPECT_EQ(c.slices[1].dst_bytes, 24u);
  EXPECT_EQ(dim0_row_bytes(b), 4u);
  // Replicated and dim1 tensors count in full for each of the two participants (2 x 64 and 2 x
  // 48), while dim0 rows count once per slice (40 + 40).
  EXPECT_EQ(tensor_independent_read_bytes(a), 128u);
  EXPECT_EQ(tensor_independent_read_bytes(b), 80u);
  EXPECT_EQ(tensor_independent_read_bytes(c), 96u);
}

// Every refusal happens before any byte could move: the whole list or nothing.
TEST(CollectiveTensorJobsTest, WorkThatNoJobExpressesIsRefused) {
  // The edit is a plain function pointer, so its lambdas cannot capture; all they may change is
  // the participant list passed in.
  struct Case {
    const char* name;
    void (*edit)(std::vector<CollectiveParticipant>&);
    absl::StatusCode code;
    const char* needle;
  };
  const Case cases[] = {
      {"concat_item",
       [](auto& p) {
         // The item covers 4 bytes, so it cannot be skipped as one that writes nothing.
         TypedWorkItem concat = whole("d", 900, {4}, 1, 300);
         concat.kind = TypedWorkKind::kConcat;
         p[0].work.items.push_back(concat);
       },
       absl::StatusCode::kUnimplemented, "makes no tensor job: d"},
      {"two_fragments",
       [](auto& p) {
         // Participant 0 has no d either, yet the expected message gives the fragment count rather
         // than the tensor participant 0 lacks.
         TypedWorkItem two = whole("d", 900, {4}, 1, 300);
         two.fragments.push_back(two.fragments[0]);
         p[1].work.items.push_back(two);
       },
       absl::StatusCode::kUnimplemented, "2 fragments"},
      {"second_members_extra_tensor",
       [](auto& p) { p[1].work.items.push_back(whole("extra", 900, {4}, 1, 300)); },
       absl::StatusCode::kUnimplemented, "lacks: extra"},
      {"name_twice",
       [](auto& p) { p[0].work.items.push_back(whole("a", 100, {16}, 4, 300)); },
       absl::StatusCode::kUnimplemented, "twice: a"},
      {"replicated_slice_short_of_its_tensor",
       [](auto& p) {
         // Both participants get the same cut, from 64 bytes to 32 (8 elements of 4), so they
         // still agree and the destination stays one span; only the coverage of the tensor is
         // wrong.
         for (auto& member : p) {
           member.work.items[member.rank == 0 ? 1 : 0].covered_bytes = 32;
           member.work.items[member.rank == 0 ? 1 : 0].dst_spec.logical_length = 32;
           member.work.items[member.rank == 0 ? 1 : 0].dst_spec.shape = {8};
         }
       },
       absl::StatusCode::kUnimplemented, "does not cover its tensor: a"},
      {"destination_of_several_spans",
       [](auto& p) {
         // Columns of a 2-D tensor into the same columns of a wider destination.
         TypedWorkItem band = part("c", 500, {8, 6}, 1, 1, 0, 3, 200);
         // With a destination 6 columns wide, columns [0, 3) are 8 runs of 3 bytes, each starting
         // 6 bytes after the last, so no single offset and length describes them.
         band.dst_spec = testing::tensor("c", {8, 6}, 1, 200);
         band.fragments[0].destination_range.axes = {{1, 0, 3}};
         p[0].work.items[0] = band;
       },
       absl::StatusCode::kUnimplemented, "not one byte span: c"},
      {"mixed_partitions",
       [](auto& p) { p[1].work.items[0] = part("a", 100, {16}, 4, 0, 0, 16, 0); },
       absl::StatusCode::kUnimplemented, "mixed tensor work partitions"},
      {"mixed_sources",
       [](auto& p) { p[1].work.items[0] = whole("a", 104, {16}, 4, 0); },
       absl::StatusCode::kUnimplemented, "mixed tensor work sources"},
      {"unclassified_copy",
       [](auto& p) {
         // Changed in both participants, so the refusal comes from the missing classification and
         // not from partitions that differ.
         for (auto& member : p) {
           for (auto& item : member.work.items) {
             if (item.dst_name == "a") item.copy_shape = materialization::view::CopyShape::kUnclassified;
           }
         }
       },
       absl::StatusCode::kUnimplemented, "unknown tensor work partition for a"},
      {"missing_tensor",
       [](auto& p) { p[1].work.items.erase(p[1].work.items.begin()); },
       absl::StatusCode::kFailedPrecondition, "same tensor work set: a"},
      {"rows_outside_the_tensor",
       [](auto& p) { p[1].work.items[1].fragments[0].source_range.axes[0].end = 21; },
       absl::StatusCode::kInvalidArgument, "rows lie outside tensor b"},
      {"band_outside_the_tensor",
       [](auto& p) { p[1].work.items[2].fragments[0].source_range.axes[0] = {1, 4, 7}; },
       absl::StatusCode::kInvalidArgument, "band lies outside tensor c"},
      {"dim0_without_its_axis",
       [](auto& p) { p[1].work.items[1].fragments[0].source_range.axes[0].dim = 1; },
       absl::StatusCode::kInvalidArgument, "dim0 work item missing source axis"},
      {"destination_outside_the_allocation",
       [](auto& p) {
         // Tensors a and b end at bytes 64 and 104 and fit in the 220 bytes, so c is the one the
         // message must name.
         auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
         memory->device_ptr = reinterpret_cast<void*>(0x10000);
         memory->size = 220;  // ends inside tensor c's destination [200, 224)
         p[1].gpu_allocation = memory;
         p[1].device_ptr = 0x10000;
       },
       absl::StatusCode::kInvalidArgument, "tensor c destination lies outside the allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits change the participants in place, so each case needs its own copy.
    std::vector<CollectiveParticipant> members = two_members();
    c.edit(members);
    absl::StatusOr<std::vector<CollectiveTensorJob>> jobs = build_collective_tensor_jobs(members);
    // An accepted list reports an OK status here, so a case that is wrongly accepted fails this
    // comparison.
    EXPECT_EQ(jobs.status().code(), c.code) << jobs.status();
    EXPECT_TRUE(absl::StrContains(jobs.status().message(), c.needle)) << jobs.status();
  }
}

TEST(CollectiveTensorJobsTest, ItemsThatWriteNothingAreNoObstacle) {
  std::vector<CollectiveParticipant> members = two_members();
  // Like the concat item above, a constant fill makes no job, but it is accepted because it covers
  // no bytes.
  TypedWorkItem empty_fill;
  empty_fill.kind = TypedWorkKind::kConstFill;
  empty_fill.dst_name = "nothing";
  members[0].work.items.push_back(empty_fill);
  ASSERT_TRUE(build_collective_tensor_jobs(members).ok());
  EXPECT_TRUE(build_collective_tensor_jobs({})->empty());
}

TEST(CollectiveTensorJobsTest, SourceOffsetsCountTheStorageOffsetWithoutOverflow) {
  CollectiveTensorJob job;
  job.source_offset = 100;
  job.storage_offset = 3;
  job.element_size = 4;
  EXPECT_EQ(*tensor_source_offset(job), 112u);
  // The product with element_size 4 already exceeds 64 bits, before source_offset is added.
  job.storage_offset = UINT64_MAX / 2;
  EXPECT_EQ(tensor_source_offset(job).status().message(),
            "source storage_offset byte conversion overflows");
  // Now the product is only 4, and it is the addition to UINT64_MAX - 1 that overflows.
  job.storage_offset = 1;
  job.source_offset = UINT64_MAX - 1;
  EXPECT_EQ(tensor_source_offset(job).status().message(), "source base offset overflows");
}

TEST(MappedTargetLayoutTest, StoragesLieBackToBack) {
  TargetStorageLayout target;
  // The base addresses are far apart, but layout offsets follow the lengths alone: [0, 10), then
  // [10, 30). total_size is not set, and a zero total is not compared with the sum.
  target.storages = {TargetStorageBinding{0x1000, 10}, TargetStorageBinding{0x9000, 20}};
  absl::StatusOr<std::vector<TargetLayoutEntry>> layout = build_mapped_target_layout(target);
  ASSERT_TRUE(layout.ok()) << layout.status();
  ASSERT_EQ(layout->size(), 2u);
  EXPECT_EQ((*layout)[1].offset, 10u);
  EXPECT_EQ((*layout)[1].length, 20u);
  EXPECT_EQ((*layout)[1].device_address, 0x9000u);

  struct Case {
    const char* name;
    std::vector<TargetStorageBinding> storages;
    uint64_t total_size;
    const char* message;
  };
  // An empty message stands for success, since an OK status has none. The last three cases keep
  // total_size at 0 so that the mismatch check cannot answer first.
  const Case cases[] = {
      {"total_matches", {{0x1000, 10}, {0x9000, 20}}, 30, ""},
      {"total_mismatch", {{0x1000, 10}, {0x9000, 20}}, 40, "mapped collective target total_size mismatch"},
      {"empty_storage", {{0x1000, 0}}, 0, "mapped collective target storage length must be non-zero"},
      {"null_base", {{0, 8}}, 0, "mapped collective target storage base address must be non-null"},
      {"overflow", {{0x1000, UINT64_MAX}, {0x2000, 1}}, 0, "mapped collective target layout length overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetStorageLayout t;
    t.storages = c.storages;
    t.total_size = c.total_size;
    EXPECT_EQ(build_mapped_target_layout(t).status().message(), c.message);
  }
}

}  // namespace
}  // namespace marrowgate::store::replica
