// The mapped collective load over two simulated GPUs and the simulated NCCL, members joining
// their group from threads of their own: every byte of every member's target against the naive
// reference of its lane map, whatever runs as jobs and whatever goes through the chunk pipeline
// (switches off), members reading other rows, and the failures that end a load with everything
// released, a job the executor refuses among them.
#include "core/store/replica/collective/mapped_collective_load.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/replica/collective/chunk_prefetcher.h"
#include "core/store/replica/collective/collective_groups.h"
#include "core/store/replica/collective/concat_collective.h"
#include "core/store/replica/collective/segment_sources.h"
#include "core/store/replica/collective/testing/mapped_fixtures.h"
#include "core/store/replica/collective/testing/mapped_scenarios.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using testing::GpuTarget;
using testing::Scenario;
using testing::ScenarioFile;

class MappedCollectiveLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    pool_ = common::memory::testing::make_test_pool(8);
    file_ = testing::write_scenario_file(absl::StrCat(
        "mapped_collective_", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    options_.settings.owner_file_collective_group_assemble_timeout_ms = 10000;
    options_.disk_source_merge_max_gap_bytes = 64;
    options_.disk_source_merge_max_amplification = 2;
    cuda::fake_backend::allow_all_peer_access();
    reset_peer_access_cache();
  }
  void TearDown() override {
    cuda::fake_backend::allow_all_peer_access();
    reset_peer_access_cache();
  }

  struct Member {
    Scenario scenario;
    GpuTarget target;
    std::vector<uint64_t> mapping;
    CollectiveGroupLoadResult result;
  };

  // Every scenario joins group `group` as rank i on device i, from a thread of its own.
  std::vector<Member> run(const std::string& group, const std::vector<Scenario>& scenarios,
                          const std::vector<std::vector<uint64_t>>& cuts = {}) {
    std::vector<Member> members(scenarios.size());
    std::vector<MappedCollectiveTargetRequest> requests;
    for (size_t i = 0; i < scenarios.size(); ++i) {
      Member& m = members[i];
      m.scenario = scenarios[i];
      m.mapping = testing::naive_mapping(m.scenario.total, m.scenario.dsts);
      m.target = testing::make_target(m.scenario.total,
                                      i < cuts.size() ? cuts[i] : std::vector<uint64_t>{},
                                      static_cast<int32_t>(i));
      MappedCollectiveTargetRequest r;
      r.artifact_id = "art";
      r.group_id = group;
      r.world_size = static_cast<uint32_t>(scenarios.size());
      r.rank = static_cast<uint32_t>(i);
      r.disk_context = file_.context;
      r.work =
          m.scenario.work.has_value() ? *m.scenario.work : testing::compile_work(m.scenario.dsts);
      r.byte_range_map = testing::map_of(m.mapping);
      r.target = m.target.layout;
      r.device_id = static_cast<int32_t>(i);
      requests.push_back(std::move(r));
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        members[i].result =
            join_collective_mapped_target_group(requests[i], pool_, pinned_wait_, options_);
      });
    }
    for (std::thread& t : threads) t.join();
    return members;
  }

  void expect_loaded(const std::vector<Member>& members) {
    for (size_t i = 0; i < members.size(); ++i) {
      SCOPED_TRACE(absl::StrCat("rank ", i));
      const Member& m = members[i];
      ASSERT_TRUE(m.result.handled) << m.result.reason;
      ASSERT_TRUE(m.result.status.ok()) << m.result.status;
      EXPECT_EQ(testing::first_difference(testing::read_target(m.target),
                                          testing::expected_target(m.mapping, file_.source)),
                "none");
    }
    EXPECT_EQ(pool_->free_slices(), pool_->total_slices());
  }

  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::chrono::milliseconds pinned_wait_{1000};
  ScenarioFile file_;
  MappedLoadOptions options_;
};

// Every target shape, the same on both members: tensor jobs, concat jobs and the chunk pipeline
// together, with switches that send jobs' bytes through the pipeline instead.
TEST_F(MappedCollectiveLoadTest, EveryMembersTargetHoldsTheBytesItsMapNames) {
  struct Case {
    const char* name;
    std::function<Scenario(const ScenarioFile&)> scenario;
    std::function<void(MaterializationStrategySettings&)> settings;
    std::vector<uint64_t> cuts;
  };
  auto none = [](MaterializationStrategySettings&) {};
  const Case cases[] = {
      {"concat_along_dim1", testing::dim1_concat, none, {}},
      {"row_periods_of_3_and_1",
       [](const ScenarioFile& f) { return testing::row_periods(f, 3); },
       none,
       {}},
      {"row_blocks_split_between_storages",
       [](const ScenarioFile& f) { return testing::row_periods(f, 2); },
       none,
       {20, 70}},
      {"expert_rows_out_of_order", testing::expert_rows, none, {}},
      {"dim0_parts_and_a_band_and_a_block",
       [](const ScenarioFile& f) {
         Scenario a = testing::dim0_parts(f);
         Scenario b = testing::band_and_block(f);
         std::vector<testing::Destination> dsts = a.dsts;
         dsts.insert(dsts.end(), b.dsts.begin(), b.dsts.end());
         return testing::lay_out(dsts);
       },
       none,
       {}},
      {"whole_tensors_through_the_pipeline", testing::whole_tensors, none, {4000}},
      // A target the compiler gave no typed work: its map alone, every byte through the pipeline.
      {"map_without_typed_work",
       [](const ScenarioFile& f) {
         Scenario s = testing::row_periods(f, 3);
         s.work = materialization::view::TypedRepresentationWork{};
         return s;
       },
       none,
       {}},
      {"work_whose_rows_disagree_with_the_map", testing::shifted_rows, none, {}},
      {"tensor_aware_execution_off",
       testing::dim0_parts,
       [](auto& s) { s.enable_tensor_aware_mapped_executor = false; },
       {}},
      {"dim0_jobs_off",
       testing::dim0_parts,
       [](auto& s) { s.enable_mapped_dim0_tensor_jobs = false; },
       {}},
      {"dim1_jobs_off",
       testing::band_and_block,
       [](auto& s) { s.enable_mapped_dim1_tensor_jobs = false; },
       {}},
      {"concat_execution_off",
       [](const ScenarioFile& f) { return testing::row_periods(f, 3); },
       [](auto& s) { s.enable_mapped_concat_execution = false; },
       {}},
      {"stacked_blocks", testing::stacked_rows, none, {}},
      {"stacked_blocks_on_a_dedicated_stream",
       testing::stacked_rows,
       [](auto& s) {
         s.use_dedicated_single_range_concat_stream = true;
         s.sync_after_single_range_concat_job = true;
       },
       {}},
  };
  int group = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.settings = MaterializationStrategySettings{};
    options_.settings.owner_file_collective_group_assemble_timeout_ms = 10000;
    c.settings(options_.settings);
    const Scenario s = c.scenario(file_);
    expect_loaded(run(absl::StrCat("g", group++), {s, s}, {c.cuts, c.cuts}));
  }
}

// Rank 1 reads rows of "p" one block (two rows) further than rank 0: rows stay rows, so each
// member gets its own rows, not rows a block count too far.
TEST_F(MappedCollectiveLoadTest, MembersReadingOtherRowsGetTheirOwnRows) {
  const materialization::view::TensorSpec& p = file_.spec.at("p");
  const materialization::view::TensorSpec& q = file_.spec.at("q");
  auto rows = [&](int64_t first) {
    return testing::lay_out({{testing::dst_tensor("rows", {6, 16}, 1),
                              testing::BindingOpKind::kConcat,
                              {testing::place(p, {{0, first, first + 2}}, {{0, 0, 2}}),
                               testing::place(q, {{0, 0, 1}}, {{0, 2, 3}}),
                               testing::place(p, {{0, first + 2, first + 4}}, {{0, 3, 5}}),
                               testing::place(q, {{0, 1, 2}}, {{0, 5, 6}})}}});
  };
  common::memory::testing::LogCapture log;
  const std::vector<Member> members = run("other_rows", {rows(0), rows(2)});
  expect_loaded(members);
  // The load counts the job's source bytes as its plan does, not the rows the root reads for both.
  EXPECT_EQ(log.count("mapped_concat_job_summary requested=1 accepted=1 handled_source_bytes=96 "),
            1)
      << log.text();
  EXPECT_EQ(log.count(" concat_jobs=1 concat_job_source_bytes=96 concat_job_root_dst_bytes=96 "
                      "concat_job_build_sec="),
            1)
      << log.text();
  for (const Member& m : members) {
    EXPECT_EQ(m.result.stats.unique_source_bytes, 96u);  // no byte left for the chunks
    EXPECT_EQ(m.result.stats.peak_temporary_bytes, common::memory::testing::kTestSlice);
  }
}

// Rank 1 wants each of 8200 source bytes at every other byte of its target (no two pieces
// continue each other), rank 0 the same bytes back to back: one window read as one chunk, rank 0's
// pieces merged into one device copy, rank 1's 8200 pairs sent in two NCCL groups, the first of
// 8192. The statistics and the three lines say so.
TEST_F(MappedCollectiveLoadTest, AChunkOfMorePeerPiecesThanAGroupHoldsTakesTwoGroups) {
  constexpr uint64_t kPieces = 8200;
  constexpr uint64_t kChunk = 16384;
  absl::StatusOr<std::shared_ptr<common::memory::PinnedBufferPool>> pool =
      common::memory::PinnedBufferPool::create(4 * kChunk, kChunk);
  ASSERT_TRUE(pool.ok()) << pool.status();
  loader::ByteRangeMap whole{
      kPieces, 1, {{loader::ByteRangeSegmentKind::kSource, 0, kPieces, 0, 0}}};
  loader::ByteRangeMap spread{2 * kPieces, 1, {}};
  for (uint64_t k = 0; k < kPieces; ++k) {
    spread.segments.push_back({loader::ByteRangeSegmentKind::kSource, 2 * k, 1, k, 0});
  }
  GpuTarget targets[2] = {testing::make_target(kPieces, {}, 0),
                          testing::make_target(2 * kPieces, {}, 1)};
  const std::vector<MappedTargetParticipant> participants = {
      testing::participant_of("art", 0, file_.context, {}, whole, targets[0]),
      testing::participant_of("art", 1, file_.context, {}, spread, targets[1])};
  common::memory::testing::LogCapture log;
  absl::StatusOr<CollectiveDiskLoadStats> stats =
      execute_mapped_collective_load(participants, *pool, pinned_wait_, options_);
  ASSERT_TRUE(stats.ok()) << stats.status();

  EXPECT_EQ(testing::read_target(targets[0]), file_.source.substr(0, kPieces));
  std::string spread_bytes(2 * kPieces, '\xEE');
  for (uint64_t k = 0; k < kPieces; ++k) spread_bytes[2 * k] = file_.source[k];
  EXPECT_EQ(testing::first_difference(testing::read_target(targets[1]), spread_bytes), "none");

  EXPECT_EQ(stats->unique_source_bytes, kPieces);
  EXPECT_EQ(stats->peer_transfer_bytes, kPieces);
  EXPECT_EQ(stats->peak_temporary_bytes, kChunk);
  EXPECT_EQ(stats->batch_count, 1u);
  EXPECT_EQ(stats->dedup_saving_bytes, 0u);
  EXPECT_EQ(log.count("collective_mapped_target prepared artifact_id=art segments=8201 windows=1 "
                      "chunk_bytes=16384 tensor_jobs=0 tensor_job_source_bytes=0 "
                      "tensor_job_root_dst_bytes=0 tensor_job_build_sec="),
            1)
      << log.text();
  EXPECT_EQ(log.count("collective_mapped_target first_chunk_stats artifact_id=art raw_pieces=8201 "
                      "merged_local_pieces=1 merged_remote_pieces=8200 remote_groups=2 "
                      "max_peer_pieces=8200\n"),
            1)
      << log.text();
  EXPECT_EQ(log.count("s build_segments="), 1) << log.text();
  EXPECT_EQ(log.count("s windows=1 segments=8201 chunk_bytes=16384 chunks=1 bytes_read=8200 "
                      "peer_transfer_bytes=8200 raw_pieces=8201 merged_pieces=8201 "
                      "remote_groups=2 max_peer_pieces=8200 max_group_pairs=8192 read="),
            1)
      << log.text();
  EXPECT_EQ((*pool)->free_slices(), (*pool)->total_slices());
}

// Every mapped byte is a column band that a dim1 tensor job delivers: no byte-range pass, the
// timings line of the empty case, and statistics of the job alone.
TEST_F(MappedCollectiveLoadTest, WorkThatJobsCoverWhollyRunsNoChunk) {
  const Scenario s =
      testing::lay_out({{testing::dst_tensor("band", {16, 16}, 4),
                         testing::BindingOpKind::kSliceCopy,
                         {testing::place(file_.spec.at("w"), {{1, 8, 24}}, {{1, 0, 16}})}}});
  common::memory::testing::LogCapture log;
  const std::vector<Member> members = run("band", {s, s});
  expect_loaded(members);
  EXPECT_EQ(log.count("collective_mapped_target prepared artifact_id=art segments=0 windows=0 "
                      "chunk_bytes=4096 tensor_jobs=1 tensor_job_source_bytes=4096 "
                      "tensor_job_root_dst_bytes=1024 "),
            1)
      << log.text();
  EXPECT_EQ(log.count("collective_mapped_target timings: clique_init="), 1) << log.text();
  EXPECT_EQ(log.count("s build_segments="), 1) << log.text();
  EXPECT_EQ(log.count("s windows=0 segments=0 total="), 1) << log.text();
  EXPECT_EQ(log.count("first_chunk_stats"), 0) << log.text();
  const CollectiveGroupLoadResult& r = members[1].result;
  EXPECT_EQ(r.stats.unique_source_bytes, 4096u);
  EXPECT_EQ(r.stats.peer_transfer_bytes, 0u);
  EXPECT_EQ(r.stats.peak_temporary_bytes, common::memory::testing::kTestSlice);
  EXPECT_EQ(r.stats.batch_count, 1u);
  EXPECT_EQ(r.stats.dedup_saving_bytes, 0u);
}

// The same band beside a whole tensor split between two storages, which takes the chunks: both
// members' bands come from one read of the tensor, and that saving is reported.
TEST_F(MappedCollectiveLoadTest, AJobBesideChunksReportsItsSaving) {
  const Scenario s = testing::with_whole_a(
      file_,
      testing::lay_out({{testing::dst_tensor("band", {16, 16}, 4),
                         testing::BindingOpKind::kSliceCopy,
                         {testing::place(file_.spec.at("w"), {{1, 8, 24}}, {{1, 0, 16}})}}}));
  const std::vector<Member> members = run("band_and_chunks", {s, s}, {{1200}, {1200}});
  expect_loaded(members);
  const CollectiveGroupLoadResult& r = members[1].result;
  EXPECT_EQ(r.stats.unique_source_bytes, 4096u + 512u);
  EXPECT_EQ(r.stats.batch_count, 2u);
  EXPECT_EQ(r.stats.dedup_saving_bytes, 4096u);
}

// A job the executor refuses fails the load of every member, after the jobs before it ran: a
// concat block larger than a chunk, a concat rank without peer access, a single-range concat
// fragment split between storages (each beside a band, whose tensor job runs before the concat
// jobs and has written its bytes into every member's target), a dim1 row larger than a chunk.
TEST_F(MappedCollectiveLoadTest, AJobTheExecutorRefusesFailsTheLoad) {
  // A column band of "w" beside the scenario's destinations: a tensor job.
  const auto with_band = [](const ScenarioFile& f, Scenario s) {
    std::vector<testing::Destination> dsts = s.dsts;
    dsts.push_back({testing::dst_tensor("band", {16, 16}, 4),
                    testing::BindingOpKind::kSliceCopy,
                    {testing::place(f.spec.at("w"), {{1, 8, 24}}, {{1, 0, 16}})}});
    return testing::lay_out(std::move(dsts));
  };
  struct Case {
    const char* name;
    std::function<Scenario(const ScenarioFile&)> scenario;
    std::vector<uint64_t> cuts;
    bool peer_access;
    absl::StatusCode code;
    const char* message;
    const char* ran;  // the destination whose job ran before the refused one; null: none
  };
  const Case cases[] = {
      {"concat_block_larger_than_a_chunk",
       [&](const ScenarioFile& f) { return with_band(f, testing::wide_blocks(f)); },
       {},
       true,
       absl::StatusCode::kFailedPrecondition,
       "concat block exceeds the staging chunk",
       "band"},
      {"concat_rank_without_peer_access",
       [&](const ScenarioFile& f) { return with_band(f, testing::row_periods(f, 3)); },
       {},
       false,
       absl::StatusCode::kUnimplemented,
       "concat strided fallback without peer-copy is unsupported",
       "band"},
      {"single_range_concat_split_between_storages",
       [&](const ScenarioFile& f) { return with_band(f, testing::stacked_rows(f)); },
       {50},
       true,
       absl::StatusCode::kFailedPrecondition,
       "concat lowered tensor job requires direct destination pointers",
       "band"},
      {"dim1_row_larger_than_a_chunk",
       [](const ScenarioFile& f) {
         return testing::lay_out(
             {{testing::dst_tensor("long_band", {2, 3000}, 1),
               testing::BindingOpKind::kSliceCopy,
               {testing::place(f.spec.at("long"), {{1, 1000, 4000}}, {{1, 0, 3000}})}}});
       },
       {},
       true,
       absl::StatusCode::kFailedPrecondition,
       "dim1 collective tensor row of 5000 bytes exceeds the staging of 4096 bytes",
       nullptr},
  };
  int group = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cuda::fake_backend::allow_all_peer_access();
    reset_peer_access_cache();
    if (!c.peer_access) cuda::fake_backend::set_peer_access(1, 0, false);
    const Scenario s = c.scenario(file_);
    const std::vector<Member> members =
        run(absl::StrCat("refused", group++), {s, s}, {c.cuts, c.cuts});
    for (const Member& m : members) {
      EXPECT_TRUE(m.result.handled);
      EXPECT_EQ(m.result.status.code(), c.code) << m.result.status;
      EXPECT_TRUE(absl::StartsWith(m.result.status.message(), c.message)) << m.result.status;
      if (c.ran == nullptr) continue;
      const auto ran = std::find_if(s.dsts.begin(), s.dsts.end(), [&](const auto& d) {
        return d.dst.name == c.ran;
      });
      ASSERT_NE(ran, s.dsts.end());
      const uint64_t at = ran->dst.logical_offset;
      const uint64_t length = ran->dst.logical_length;
      EXPECT_EQ(testing::first_difference(
                    testing::read_target(m.target).substr(at, length),
                    testing::expected_target(m.mapping, file_.source).substr(at, length)),
                "none")
          << "the job before the refused one left its bytes unwritten";
    }
    EXPECT_EQ(pool_->free_slices(), pool_->total_slices());
  }
}

TEST_F(MappedCollectiveLoadTest, AFailedSecondPinnedBufferReleasesEverythingForEveryMember) {
  // Seven of the eight slices are held elsewhere: the first buffer is the last free slice.
  std::vector<void*> held;
  ASSERT_EQ(
      pool_->allocate(7 * common::memory::testing::kTestSlice, &held, std::chrono::milliseconds(0)),
      0);
  pinned_wait_ = std::chrono::milliseconds(0);
  const Scenario s = testing::whole_tensors(file_);
  std::vector<Member> members = run("short_pool", {s, s});
  for (const Member& m : members) {
    EXPECT_TRUE(m.result.handled);
    EXPECT_EQ(m.result.status,
              absl::ResourceExhaustedError(
                  "failed to allocate second pinned buffer for mapped collective load"));
  }
  EXPECT_EQ(pool_->free_slices(), 1u);
  pool_->deallocate(held);
}

TEST_F(MappedCollectiveLoadTest, AGroupOfOneFailsAtTheClique) {
  const Scenario s = testing::whole_tensors(file_);
  GpuTarget target = testing::make_target(s.total, {}, 0);
  const MappedTargetParticipant p =
      testing::participant_of("art", 0, file_.context, testing::compile_work(s.dsts),
                              testing::map_of(testing::naive_mapping(s.total, s.dsts)), target);
  absl::StatusOr<CollectiveDiskLoadStats> stats =
      execute_mapped_collective_load({p}, pool_, std::chrono::milliseconds(1000), options_);
  EXPECT_TRUE(absl::IsInvalidArgument(stats.status())) << stats.status();
  EXPECT_EQ(pool_->free_slices(), pool_->total_slices());
  EXPECT_EQ(
      execute_mapped_collective_load({}, pool_, std::chrono::milliseconds(1000), options_).status(),
      absl::InvalidArgumentError("mapped collective load participants are empty"));
}

// What the load checks before anything is allocated, and a first pinned buffer the pool cannot
// give.
TEST_F(MappedCollectiveLoadTest, RefusesWhatItCannotStartWith) {
  const Scenario s = testing::whole_tensors(file_);
  std::vector<GpuTarget> targets;
  std::vector<MappedTargetParticipant> members;
  for (int32_t i = 0; i < 2; ++i) {
    targets.push_back(testing::make_target(s.total, {}, i));
    members.push_back(testing::participant_of(
        "art", i, file_.context, testing::compile_work(s.dsts),
        testing::map_of(testing::naive_mapping(s.total, s.dsts)), targets.back()));
  }
  const std::chrono::milliseconds wait(0);
  EXPECT_EQ(execute_mapped_collective_load(members, nullptr, wait, options_).status(),
            absl::InvalidArgumentError("mapped collective load requires a pinned pool"));
  std::vector<MappedTargetParticipant> no_segments = members;
  no_segments[0].disk_context = std::make_shared<loader::DiskArtifactContext>();  // no files
  EXPECT_EQ(execute_mapped_collective_load(no_segments, pool_, wait, options_).status(),
            absl::InvalidArgumentError("mapped collective load requires safetensors segments"));
  std::vector<void*> held;
  ASSERT_EQ(pool_->allocate(pool_->total_slices() * common::memory::testing::kTestSlice, &held,
                            std::chrono::milliseconds(0)),
            0);
  EXPECT_EQ(
      execute_mapped_collective_load(members, pool_, wait, options_).status(),
      absl::ResourceExhaustedError("failed to allocate pinned buffer for mapped collective load"));
  pool_->deallocate(held);
  EXPECT_EQ(pool_->free_slices(), pool_->total_slices());
}

// A concat block copy that the GPU runtime refuses fails the group, worded with the copy site's
// text.
TEST_F(MappedCollectiveLoadTest, ARefusedConcatBlockCopyNamesItsCallSite) {
  const Scenario s = testing::row_periods(file_, 3);
  common::memory::testing::LogCapture log;
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy2DAsync, 1,
                                      absl::InternalError("cudaErrorInvalidPitchValue: pitch"));
  std::vector<Member> members = run("refused_block", {s, s});
  cuda::fake_backend::clear_call_failures();
  for (const Member& m : members) {
    EXPECT_TRUE(m.result.handled);
    EXPECT_EQ(m.result.status.code(), absl::StatusCode::kInternal) << m.result.status;
    EXPECT_TRUE(absl::StartsWith(
        m.result.status.message(),
        "cudaMemcpy2DAsync( dst_ptr, static_cast<size_t>(fragment.dst_block_stride_bytes), "))
        << m.result.status;
  }
  EXPECT_EQ(log.count("concat block copy failed: INTERNAL: cudaMemcpy2DAsync( dst_ptr"), 1)
      << log.text();
  EXPECT_EQ(pool_->free_slices(), pool_->total_slices());
}

// The root's resources go at the end of a load that succeeded, the dim1 pack stream among them:
// a failure there is the load's result, for every member.
TEST_F(MappedCollectiveLoadTest, APackStreamThatCannotBeDestroyedFailsTheLoad) {
  const Scenario s =
      testing::lay_out({{testing::dst_tensor("band", {16, 16}, 4),
                         testing::BindingOpKind::kSliceCopy,
                         {testing::place(file_.spec.at("w"), {{1, 8, 24}}, {{1, 0, 16}})}}});
  const absl::Status refused = absl::InternalError("cudaErrorIllegalAddress: stream");
  // The root's H2D stream goes first, then the pack stream.
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kStreamDestroy, 1, refused,
                                      /*after=*/1);
  common::memory::testing::LogCapture log;
  const std::vector<Member> members = run("pack_stream", {s, s});
  cuda::fake_backend::clear_call_failures();
  EXPECT_EQ(log.count("collective_dim1_job name="), 1) << log.text();
  for (const Member& m : members) {
    EXPECT_TRUE(m.result.handled);
    EXPECT_EQ(m.result.status, refused);
  }
  EXPECT_EQ(log.count("failed to destroy owner dim1 pack stream"), 0) << log.text();
  EXPECT_EQ(pool_->free_slices(), pool_->total_slices());
}

// A rank's receive buffer only grows: the root and a request of 0 bytes get none, a request the
// buffer holds keeps it, a larger one replaces it, and peak_buffer_bytes follows the largest size
// allocated. A refused allocation leaves an empty buffer that the next request replaces. A buffer
// whose rank has copies recorded is replaced only once they have finished: a failed wait for them
// keeps it. A done event needed on another device is made anew there.
TEST(ConcatWorkspaceTest, ReceiveBuffersGrowOnlyAndWaitForTheirCopies) {
  setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
  using cuda::fake_backend::FakeCall;
  MappedConcatJob job;
  job.ranks.resize(3);
  for (int32_t r = 0; r < 3; ++r) job.ranks[r].device_id = r;
  ConcatRemoteWorkspace w;
  w.buffers.resize(3);
  w.done_events.resize(3, nullptr);
  w.event_devices.resize(3, -1);
  w.event_recorded.resize(3, false);
  auto size_of = [&](size_t rank) { return w.buffers[rank] ? w.buffers[rank]->size : 0; };
  const absl::Status no_memory = absl::ResourceExhaustedError("cudaErrorMemoryAllocation: out");
  struct Step {
    const char* name;
    size_t rank;
    uint64_t bytes;
    bool refuse_allocation;
    absl::StatusCode want;
    uint64_t size;  // the rank's buffer afterwards (0: none, or empty)
    bool kept;      // the same buffer as before
    uint64_t peak;
  };
  using absl::StatusCode;
  const Step steps[] = {
      {"root", 0, 4096, false, StatusCode::kOk, 0, true, 0},
      {"no_bytes", 1, 0, false, StatusCode::kOk, 0, true, 0},
      {"first", 1, 100, false, StatusCode::kOk, 100, false, 100},
      {"smaller", 1, 50, false, StatusCode::kOk, 100, true, 100},
      {"equal", 1, 100, false, StatusCode::kOk, 100, true, 100},
      {"other_rank", 2, 300, false, StatusCode::kOk, 300, false, 300},
      {"larger_below_the_peak", 1, 200, false, StatusCode::kOk, 200, false, 300},
      {"refused", 1, 1000, true, StatusCode::kResourceExhausted, 0, false, 300},
      {"after_the_refusal", 1, 150, false, StatusCode::kOk, 150, false, 300},
  };
  for (const Step& c : steps) {
    SCOPED_TRACE(c.name);
    const common::memory::GpuDeviceMemory* before = w.buffers[c.rank].get();
    if (c.refuse_allocation) cuda::fake_backend::fail_next_calls(FakeCall::kMalloc, 1, no_memory);
    EXPECT_EQ(ensure_remote_workspace_buffer(w, job, c.rank, c.bytes).code(), c.want);
    cuda::fake_backend::clear_call_failures();
    EXPECT_EQ(size_of(c.rank), c.size);
    EXPECT_EQ(w.buffers[c.rank].get() == before, c.kept);
    EXPECT_EQ(w.peak_buffer_bytes, c.peak);
  }
  EXPECT_EQ(w.buffers[0], nullptr);
  if (w.buffers[1] != nullptr) {
    EXPECT_EQ(w.buffers[1]->device_id, 1);
  }

  // Rank 1's copies recorded on a stream of its device.
  ASSERT_TRUE(prepare_done_event(w, 1, 1).ok());
  ASSERT_TRUE(cuda::set_device(1).ok());
  cuda::cudaStream_t stream = nullptr;
  ASSERT_TRUE(cuda::stream_create_with_flags(&stream, cuda::cudaStreamNonBlocking).ok());
  ASSERT_TRUE(cuda::event_record(w.done_events[1], stream).ok());
  w.event_recorded[1] = true;
  const absl::Status failed_wait = absl::InternalError("cudaErrorLaunchFailure: copy");
  cuda::fake_backend::fail_next_calls(FakeCall::kEventSynchronize, 1, failed_wait);
  const common::memory::GpuDeviceMemory* kept = w.buffers[1].get();
  EXPECT_EQ(ensure_remote_workspace_buffer(w, job, 1, 400), failed_wait);
  cuda::fake_backend::clear_call_failures();
  EXPECT_EQ(w.buffers[1].get(), kept);
  EXPECT_EQ(size_of(1), 150u);
  EXPECT_TRUE(ensure_remote_workspace_buffer(w, job, 1, 400).ok());
  EXPECT_EQ(size_of(1), 400u);
  EXPECT_EQ(w.peak_buffer_bytes, 400u);

  const cuda::cudaEvent_t on_device_1 = w.done_events[1];
  ASSERT_TRUE(prepare_done_event(w, 1, 1).ok());
  EXPECT_EQ(w.done_events[1], on_device_1);
  ASSERT_TRUE(prepare_done_event(w, 1, 2).ok());
  EXPECT_EQ(w.event_devices[1], 2);
  EXPECT_FALSE(w.event_recorded[1]);
  ASSERT_TRUE(cuda::set_device(1).ok());
  EXPECT_TRUE(cuda::stream_destroy(stream).ok());
}

TEST(PeerAccessTest, AnswersAreComputedOncePerOrderedPair) {
  setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
  reset_peer_access_cache();
  EXPECT_TRUE(ensure_peer_access(2, 2));
  cuda::fake_backend::set_peer_access(3, 2, false);
  EXPECT_FALSE(ensure_peer_access(2, 3));  // can 3 access 2: no
  EXPECT_TRUE(ensure_peer_access(3, 2));   // the other order is its own pair
  cuda::fake_backend::allow_all_peer_access();
  EXPECT_FALSE(ensure_peer_access(2, 3));  // cached for the life of the process
  reset_peer_access_cache();
  EXPECT_TRUE(ensure_peer_access(2, 3));
}

TEST(ChunkPrefetcherTest, ReadsOneJobAtATimeAndStopsPromptly) {
  const std::string bytes = loader::testing::pattern_bytes(4096, 3);
  class Bytes final : public loader::SeekableSource {
   public:
    explicit Bytes(const std::string& b) : b_(b) {}
    absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
    uint64_t total_bytes() override { return b_.size(); }
    absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
      const uint64_t n = offset >= b_.size() ? 0 : std::min<uint64_t>(len, b_.size() - offset);
      std::memcpy(dst, b_.data() + offset, n);
      return n;
    }

   private:
    const std::string& b_;
  } source(bytes);
  std::string out(100, '\0');
  {
    ChunkPrefetcher prefetcher(&source);
    double seconds = -1;
    ASSERT_TRUE(prefetcher.submit(10, 100, out.data()).ok());
    ASSERT_TRUE(prefetcher.wait(&seconds).ok());
    EXPECT_EQ(out, bytes.substr(10, 100));
    EXPECT_GE(seconds, 0);
    ASSERT_TRUE(prefetcher.submit(4050, 100, out.data()).ok());
    EXPECT_TRUE(absl::IsOutOfRange(prefetcher.wait(&seconds)));  // short: past the end
    ASSERT_TRUE(prefetcher.submit(0, 100, out.data()).ok());
    // Destroyed with a job submitted and not waited for: it stops and joins.
  }
}

}  // namespace
}  // namespace marrowgate::store::replica
