#include "core/store/replica/collective/owner_file_plan.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

// A replicated job of `bytes` at `offset` for `members` participants.
CollectiveTensorJob job_at(const std::string& name, uint64_t offset, uint64_t bytes,
                           int members = 2, TensorJobKind kind = TensorJobKind::kReplicated) {
  CollectiveTensorJob j;
  j.name = name;
  j.source_offset = offset;
  j.bytes = bytes;
  j.element_size = 1;
  j.kind = kind;
  j.slices.resize(members);
  for (ParticipantSlice& s : j.slices) s.dst_bytes = bytes;
  return j;
}

std::vector<loader::SafetensorsFileEntry> files(std::vector<std::pair<uint64_t, uint64_t>> spans) {
  std::vector<loader::SafetensorsFileEntry> out;
  for (auto [start, length] : spans) {
    loader::SafetensorsFileEntry e;
    e.base_offset = start;
    e.data_bytes = length;
    out.push_back(e);
  }
  return out;
}

MaterializationStrategySettings settings(double skew = 0, uint64_t batch = 0) {
  MaterializationStrategySettings s;
  s.owner_file_collective_max_owner_skew_ratio = skew;
  s.owner_file_collective_batch_bytes = batch;
  s.owner_file_collective_dim1_staging_bytes = 0;
  return s;
}

std::vector<int32_t> owners(const OwnerFilePlan& plan) {
  std::vector<int32_t> out;
  for (const OwnerFilePlacement& p : plan.placements) out.push_back(p.owner_rank);
  return out;
}

TEST(OwnerFilePlanTest, FilesGoLongestFirstToTheLeastLoadedOwner) {
  // Two files of 300 and 100 bytes: the larger to rank 0; equal files go by start offset.
  absl::StatusOr<OwnerFilePlan> plan = plan_owner_file_batches(
      {job_at("small", 300, 100), job_at("big", 0, 300)}, files({{300, 100}, {0, 300}}), 2,
      settings(), 1 << 20);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(owners(*plan), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(plan->placements[0].file_index, 1u);  // index in the files sorted by start
  EXPECT_EQ(plan->peer_transfer_bytes, 400u);
  EXPECT_EQ(plan->dedup_saving_bytes, 400u);  // each tensor would be read twice

  // Three equal files: ranks 0, 1, 0; skew 2x / 1.5x.
  const auto three = files({{0, 100}, {100, 100}, {200, 100}});
  const std::vector<CollectiveTensorJob> jobs = {job_at("a", 0, 100), job_at("b", 100, 100),
                                                 job_at("c", 200, 100)};
  plan = plan_owner_file_batches(jobs, three, 2, settings(), 1 << 20);
  EXPECT_EQ(owners(*plan), (std::vector<int32_t>{0, 1, 0}));
  EXPECT_NEAR(plan->owner_skew_ratio, 4.0 / 3.0, 1e-9);
  EXPECT_FALSE(plan->segment_split);
  // Above a threshold of 1.2 the tensors are rebalanced one by one.
  plan = plan_owner_file_batches(jobs, three, 2, settings(1.2), 1 << 20);
  EXPECT_TRUE(plan->segment_split);
  EXPECT_EQ(plan->owner_bytes, (std::vector<uint64_t>{200, 100}));
  // One file and four owners: one holds everything.
  plan = plan_owner_file_batches({job_at("a", 0, 100, 4)}, files({{0, 100}}), 4, settings(), 64);
  EXPECT_DOUBLE_EQ(plan->owner_skew_ratio, 4.0);
  EXPECT_EQ(plan->dedup_saving_bytes, 300u);
}

TEST(OwnerFilePlanTest, BatchesStayUnderTheLimitWithoutSplittingATensor) {
  // The limit of 100 bytes set, or left unset in the settings and given as the default.
  struct Case {
    const char* name;
    MaterializationStrategySettings settings;
    uint64_t default_batch_bytes;
  };
  const Case cases[] = {
      {"limit_set", settings(0, 100), 1 << 20},
      {"limit_unset_takes_the_default", settings(), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<OwnerFilePlan> plan = plan_owner_file_batches(
        {job_at("a", 0, 60), job_at("b", 60, 60), job_at("c", 120, 30), job_at("d", 150, 500)},
        files({{0, 650}}), 2, c.settings, c.default_batch_bytes);
    ASSERT_TRUE(plan.ok()) << plan.status();
    ASSERT_EQ(plan->batches.size(), 3u);
    EXPECT_EQ(plan->batches[0].tensor_indices, (std::vector<uint64_t>{0}));
    EXPECT_EQ(plan->batches[1].tensor_indices, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(plan->batches[2].tensor_indices, (std::vector<uint64_t>{3}));
    EXPECT_EQ(plan->batches[2].staging_bytes, 100u);  // a tensor never stages more than the limit
  }
}

TEST(OwnerFilePlanTest, RefusesTensorsOutsideOrAcrossFiles) {
  struct Case {
    const char* name;
    CollectiveTensorJob job;
    int32_t world;
    absl::StatusCode code;
    const char* needle;
  };
  const Case cases[] = {
      {"ends_at_file_end", job_at("t", 50, 50), 2, absl::StatusCode::kOk, ""},
      {"one_byte_past", job_at("t", 50, 51), 2, absl::StatusCode::kUnimplemented,
       "multi-file tensor source spans: t"},
      {"in_the_gap", job_at("t", 120, 4), 2, absl::StatusCode::kOutOfRange,
       "offset not mapped to a safetensors file"},
      // An empty tensor belongs to the file it starts in, and none ends a file's bytes.
      {"empty_at_a_file_start", job_at("t", 200, 0), 2, absl::StatusCode::kOk, ""},
      {"empty_at_a_file_end", job_at("t", 100, 0), 2, absl::StatusCode::kOutOfRange,
       "offset not mapped to a safetensors file"},
      {"empty_at_the_last_file_end", job_at("t", 300, 0), 2, absl::StatusCode::kOutOfRange,
       "offset not mapped to a safetensors file"},
      {"one_member", job_at("t", 0, 4), 1, absl::StatusCode::kInvalidArgument, "world_size > 1"},
      {"interval_overflows", job_at("t", 50, UINT64_MAX - 10), 2, absl::StatusCode::kOutOfRange,
       "owner collective source interval overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<OwnerFilePlan> plan =
        plan_owner_file_batches({c.job}, files({{0, 100}, {200, 100}}), c.world, settings(), 64);
    EXPECT_EQ(plan.status().code(), c.code) << plan.status();
    EXPECT_TRUE(absl::StrContains(plan.status().message(), c.needle)) << plan.status();
  }
  // Jobs without the files they come from.
  EXPECT_EQ(plan_owner_file_batches({job_at("t", 0, 4)}, {}, 2, settings(), 64).status(),
            absl::InvalidArgumentError("owner collective planning requires safetensors segments"));
  // No jobs: an empty plan, whatever the files and the world size.
  absl::StatusOr<OwnerFilePlan> empty = plan_owner_file_batches({}, {}, 1, settings(), 64);
  ASSERT_TRUE(empty.ok());
  EXPECT_DOUBLE_EQ(empty->owner_skew_ratio, 1.0);
  EXPECT_TRUE(empty->batches.empty());
}

TEST(OwnerFilePlanTest, DedupSavingOfAColumnBandCountsItsNonEmptySlices) {
  CollectiveTensorJob band = job_at("c", 0, 1000, 4, TensorJobKind::kDim1);
  band.slices[2].dst_bytes = 0;
  absl::StatusOr<OwnerFilePlan> plan =
      plan_owner_file_batches({band}, files({{0, 1000}}), 4, settings(), 1 << 20);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->dedup_saving_bytes, 2000u);
}

}  // namespace
}  // namespace marrowgate::store::replica
