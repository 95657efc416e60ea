// The collective disk load over simulated GPUs and the simulated NCCL: groups that meet from
// separate threads, the bytes every member's buffer ends with (against naive slices of the
// files), the groups that decline before any byte moves, and the ways a member leaves a group.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/nccl_api.h"
#include "core/cuda/nccl_fake.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/collective/collective_disk_load.h"
#include "core/store/replica/collective/collective_groups.h"
#include "core/store/replica/collective/collective_tensor_transfer.h"
#include "core/store/replica/collective/concat_collective.h"
#include "core/store/replica/collective/device_steps.h"
#include "core/store/replica/collective/nccl_clique.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::GpuDeviceMemory;
using common::memory::testing::LogCapture;
using common::testing::eventually;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using testing::part;
using testing::whole;
using testing::work_of;

// Destination layout of every member: "a" at 0, "b" at kB, its rows of "w" at kW, its band of
// "c" at kC; the bytes in between are gaps.
constexpr uint64_t kB = 12032, kW = 12096, kC = 20096, kSize = kC + 12800;

struct Split {
  int64_t begin, end;
};

// One owner's staging of a chunk, as a load sets it up: a pinned slice, a device buffer, an H2D
// stream and its event on the owner's device.
struct OwnerRig {
  explicit OwnerRig(std::shared_ptr<common::memory::PinnedBufferPool> pool, int32_t owner)
      : pinned(pool) {
    const uint64_t chunk = pool->chunk_size();
    EXPECT_TRUE(pinned.take(chunk, std::chrono::milliseconds(0), "test"));
    EXPECT_TRUE(device.allocate(chunk, owner).ok());
    staging.pinned = pinned.data();
    staging.pinned_bytes = chunk;
    staging.device_staging = reinterpret_cast<uint64_t>(device.device_ptr);
    staging.device_staging_bytes = chunk;
    staging.owner = owner;
    staging.chunk_limit = chunk;
    EXPECT_TRUE(cuda::set_device(owner).ok());
    EXPECT_TRUE(
        cuda::stream_create_with_flags(&staging.h2d_stream, cuda::cudaStreamNonBlocking).ok());
    EXPECT_TRUE(cuda::event_create_with_flags(&staging.ready_event, 2).ok());
  }
  ~OwnerRig() {
    EXPECT_TRUE(cuda::stream_destroy(staging.h2d_stream).ok());
    EXPECT_TRUE(cuda::event_destroy(staging.ready_event).ok());
  }
  PinnedSlice pinned;
  GpuDeviceMemory device;
  OwnerStaging staging;
};

class CollectiveLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    pool_ = common::memory::testing::make_test_pool(64);
    const auto dir = loader::testing::make_test_dir(
        absl::StrCat("collective_", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Tensors larger than the 4 KiB chunk; rows of "w" (130 bytes) end inside a chunk.
    const std::string first = loader::testing::write_safetensors(
        dir / "model-00001.safetensors", {{"a", "F32", {3000}, 12000}, {"b", "U8", {5}, 5}}, 3);
    const std::string second = loader::testing::write_safetensors(
        dir / "model-00002.safetensors",
        {{"w", "U8", {100, 130}, 13000}, {"c", "BF16", {64, 100}, 12800},
         {"wide", "U8", {2, 5000}, 10000}},
        9);
    absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
        loader::DiskArtifactContext::load_uncached(dir);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
    const uint64_t second_base = context_->safetensors_files[1].base_offset;
    source_ = first + std::string(second_base - first.size(), '\0') + second;
    w_ = second_base;
    c_ = second_base + 13000;
    wide_ = c_ + 12800;
    settings_.enable_owner_file_collective = true;
    settings_.owner_file_collective_group_assemble_timeout_ms = 10000;
  }

  std::string src(uint64_t offset, uint64_t n) const { return source_.substr(offset, n); }

  // Rank r of `splits.size()` members: the whole "a" and "b", rows `rows[r]` of "w" and columns
  // `cols[r]` of "c".
  TypedRepresentationWork work(const Split& rows, const Split& cols) const {
    TypedWorkItem w = part("w", w_, {100, 130}, 1, 0, rows.begin, rows.end, kW);
    TypedWorkItem c = part("c", c_, {64, 100}, 2, 1, cols.begin, cols.end, kC);
    // An empty band: nothing of "c" for this member (its destination tensor has no elements).
    if (cols.begin == cols.end) c.fragments[0].destination_range.axes.clear();
    return work_of({whole("a", 0, {3000}, 4, 0), whole("b", 12000, {5}, 1, kB), w, c});
  }
  // What that member's buffer must hold afterwards.
  std::string expected(const Split& rows, const Split& cols) const {
    std::string out(kSize, '\0');
    out.replace(0, 12000, src(0, 12000));
    out.replace(kB, 5, src(12000, 5));
    const uint64_t w_bytes = (rows.end - rows.begin) * 130;
    out.replace(kW, w_bytes, src(w_ + rows.begin * 130, w_bytes));
    std::string band;
    for (int r = 0; r < 64; ++r) band += src(c_ + r * 200 + 2 * cols.begin, 2 * (cols.end - cols.begin));
    out.replace(kC, band.size(), band);
    return out;
  }

  CollectiveGroupLoadRequest member(const std::string& group, uint32_t world, uint32_t rank,
                                    int32_t device, TypedRepresentationWork w) {
    auto memory = std::make_shared<GpuDeviceMemory>();
    EXPECT_TRUE(memory->allocate(kSize, device).ok());
    EXPECT_TRUE(cuda::memset(memory->device_ptr, 0xAA, kSize).ok());
    CollectiveGroupLoadRequest r;
    r.key.artifact_id = "art";
    r.key.device = DeviceKey{DeviceKey::Kind::kGpu, device, ""};
    r.group_id = group;
    r.world_size = world;
    r.rank = rank;
    r.disk_context = context_;
    r.work = std::move(w);
    r.settings = settings_;
    r.device_ptr = reinterpret_cast<uint64_t>(memory->device_ptr);
    r.device_id = device;
    r.gpu_allocation = std::move(memory);
    return r;
  }

  // Every request joins from a thread of its own.
  std::vector<CollectiveGroupLoadResult> join_all(const std::vector<CollectiveGroupLoadRequest>& rs) {
    std::vector<CollectiveGroupLoadResult> results(rs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rs.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = join_collective_disk_load_group(rs[i], pool_, std::chrono::milliseconds(1000));
      });
    }
    for (std::thread& t : threads) t.join();
    return results;
  }

  static std::string buffer(const CollectiveGroupLoadRequest& r) {
    std::string out(kSize, '\0');
    EXPECT_TRUE(cuda::memcpy(out.data(), reinterpret_cast<const void*>(r.device_ptr), kSize,
                             cuda::cudaMemcpyDeviceToHost)
                    .ok());
    return out;
  }

  static CollectiveParticipant participant(const CollectiveGroupLoadRequest& r) {
    return collective_participant(r);
  }

  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::shared_ptr<loader::DiskArtifactContext> context_;
  std::string source_;
  uint64_t w_ = 0, c_ = 0, wide_ = 0;
  MaterializationStrategySettings settings_;
};

TEST_F(CollectiveLoadTest, GroupsOfTwoAndFourLoadEveryBufferByteExact) {
  struct Case {
    const char* name;
    std::vector<Split> rows, cols;
  };
  const Case cases[] = {
      // Rank 0's 60 rows span two chunks, and a chunk ends inside row 31.
      {"two", {{0, 60}, {60, 100}}, {{0, 37}, {37, 100}}},
      // Rank 1's band is empty.
      {"four", {{0, 30}, {30, 55}, {55, 90}, {90, 100}}, {{0, 30}, {30, 30}, {30, 75}, {75, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t world = static_cast<uint32_t>(c.rows.size());
    std::vector<CollectiveGroupLoadRequest> requests;
    for (uint32_t r = 0; r < world; ++r) {
      requests.push_back(member(c.name, world, r, static_cast<int32_t>(r), work(c.rows[r], c.cols[r])));
    }
    LogCapture log;
    const std::vector<CollectiveGroupLoadResult> results = join_all(requests);
    for (uint32_t r = 0; r < world; ++r) {
      SCOPED_TRACE(r);
      EXPECT_TRUE(results[r].handled);
      EXPECT_TRUE(results[r].status.ok()) << results[r].status;
      EXPECT_EQ(results[r].stats.unique_source_bytes, results[0].stats.unique_source_bytes);
      EXPECT_TRUE(buffer(requests[r]) == expected(c.rows[r], c.cols[r]));
    }
    EXPECT_EQ(results[0].stats.unique_source_bytes, 12000u + 5 + 13000 + 12800);
    EXPECT_EQ(log.count("collective_owner_file_batched plan artifact_id=art"), 1) << log.text();
    EXPECT_EQ(collective_disk_load_group_count(), 0u);
  }
}

// Without the owner-file plan every tensor is read by participant 0.
TEST_F(CollectiveLoadTest, TheRootPassAloneLoadsEveryBufferByteExact) {
  const std::vector<Split> rows = {{0, 41}, {41, 100}}, cols = {{0, 99}, {99, 100}};
  std::vector<CollectiveGroupLoadRequest> requests;
  std::vector<CollectiveParticipant> participants;
  for (uint32_t r = 0; r < 2; ++r) {
    requests.push_back(member("root", 2, r, static_cast<int32_t>(3 - r), work(rows[r], cols[r])));
    participants.push_back(participant(requests.back()));
  }
  MaterializationStrategySettings off = settings_;
  off.enable_owner_file_collective = false;
  LogCapture log;
  absl::StatusOr<CollectiveDiskLoadStats> stats =
      execute_collective_disk_load(participants, pool_, std::chrono::milliseconds(1000), off);
  ASSERT_TRUE(stats.ok()) << stats.status();
  for (uint32_t r = 0; r < 2; ++r) EXPECT_TRUE(buffer(requests[r]) == expected(rows[r], cols[r]));
  EXPECT_EQ(stats->batch_count, 4u);
  EXPECT_TRUE(std::regex_search(
      log.text(), std::regex("collective_disk_load timings: clique_init=[0-9.]+s "
                             "clique_cache_hit=[01] pinned_alloc=[0-9.]+s root_alloc=[0-9.]+s "
                             "owner_file_enabled=0 owner_plan=[0-9.]+s owner_batches=0 ")))
      << log.text();
  EXPECT_EQ(log.count("owner_file_enabled=0 "), 1) << log.text();
  EXPECT_EQ(log.count(" owner_batches=0 "), 1) << log.text();
  EXPECT_EQ(log.count(" replicated_jobs=2 "), 1) << log.text();
  // Rank 1's 59 rows went over NCCL, rank 0's 41 stayed on the root.
  EXPECT_EQ(log.count("collective_dim0_job name=w bytes=13000 chunks=4 "), 1) << log.text();
  EXPECT_EQ(log.count(absl::StrCat("peer_transfer_bytes=", 59 * 130, " ")), 1) << log.text();
  // The jobs' lines carry their keys in order; rank 1's band of "c" is one column of 64 rows.
  const std::string s = "=[0-9]+\\.[0-9]+s";
  EXPECT_TRUE(std::regex_search(
      log.text(), std::regex("collective_dim0_job name=w bytes=13000 chunks=4 read" + s + " h2d" +
                             s + " wait_ready" + s + " issue" + s + " sync" + s + " root_d2d" + s +
                             " peer_transfer_bytes=7670 total" + s + "\n")))
      << log.text();
  EXPECT_TRUE(std::regex_search(
      log.text(), std::regex("collective_dim1_job name=c bytes=12800 rows=64 rows_per_chunk=[0-9]+ "
                             "chunks=[0-9]+ pack_alloc" +
                             s + " read" + s + " h2d" + s + " pack" + s + " issue" + s + " sync" +
                             s + " peer_transfer_bytes=128 total" + s)))
      << log.text();
}

// The leader checks the group before any byte moves: members of different artifacts or on one
// device all fall back. Work no job expresses is the load's own error, handled for every member.
TEST_F(CollectiveLoadTest, GroupsTheLeaderRefusesLeaveEveryBufferUntouched) {
  const Split half_rows[] = {{0, 50}, {50, 100}};
  const Split half_cols[] = {{0, 50}, {50, 100}};
  struct Case {
    const char* name;
    void (*edit)(std::vector<CollectiveGroupLoadRequest>&);
    bool handled;
    const char* reason;
  };
  const Case cases[] = {
      {"concat_item",
       [](auto& rs) {
         TypedWorkItem concat = whole("k", 12000, {5}, 1, kB);
         concat.kind = materialization::view::TypedWorkKind::kConcat;
         rs[0].work.items.push_back(concat);
       },
       true, ""},
      {"second_members_extra_tensor",
       [](auto& rs) { rs[1].work.items.push_back(whole("extra", 12000, {5}, 1, kB + 16)); }, true,
       ""},
      {"member_of_another_artifact", [](auto& rs) { rs[1].key.artifact_id = "other"; }, false,
       "collective_group_mismatch"},
      {"member_of_another_view", [](auto& rs) { rs[0].key.view_id = "v"; }, false,
       "collective_group_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CollectiveGroupLoadRequest> requests;
    for (uint32_t r = 0; r < 2; ++r) {
      requests.push_back(member(c.name, 2, r, static_cast<int32_t>(r), work(half_rows[r], half_cols[r])));
    }
    c.edit(requests);
    const absl::Status jobs =
        build_collective_tensor_jobs({participant(requests[0]), participant(requests[1])}).status();
    LogCapture log;
    for (const CollectiveGroupLoadResult& result : join_all(requests)) {
      EXPECT_EQ(result.handled, c.handled);
      EXPECT_EQ(result.reason, c.reason);
      if (c.handled) {
        EXPECT_EQ(result.status.code(), absl::StatusCode::kUnimplemented) << result.status;
        EXPECT_EQ(result.status, jobs);
      }
    }
    EXPECT_EQ(log.count(absl::StrCat("collective_disk_load finished group_id=", c.name,
                                     " status=", jobs.ToString())),
              c.handled ? 1 : 0);
    for (const CollectiveGroupLoadRequest& r : requests) {
      EXPECT_EQ(buffer(r), std::string(kSize, '\xAA'));
    }
  }
  // Two members on one device.
  std::vector<CollectiveGroupLoadRequest> same = {
      member("same", 2, 0, 2, work(half_rows[0], half_cols[0])),
      member("same", 2, 1, 2, work(half_rows[1], half_cols[1]))};
  for (const CollectiveGroupLoadResult& result : join_all(same)) {
    EXPECT_FALSE(result.handled);
    EXPECT_EQ(result.reason, "collective_duplicate_device");
  }
}

TEST_F(CollectiveLoadTest, RequestsThatCannotJoinAreDeclinedAtOnce) {
  struct Case {
    const char* name;
    void (*edit)(CollectiveGroupLoadRequest&);
    const char* reason;
    absl::Status status;
  };
  const Case cases[] = {
      {"switch_off", [](auto& r) { r.settings.enable_owner_file_collective = false; },
       "strategy_disabled", absl::OkStatus()},
      {"world_of_one", [](auto& r) { r.world_size = 1; }, "request_incomplete", absl::OkStatus()},
      {"more_members_than_gpus", [](auto& r) { r.world_size = 5; }, "request_incomplete",
       absl::OkStatus()},
      {"no_allocation", [](auto& r) { r.gpu_allocation.reset(); }, "request_incomplete",
       absl::OkStatus()},
      {"no_address", [](auto& r) { r.device_ptr = 0; }, "request_incomplete", absl::OkStatus()},
      {"not_safetensors",
       [](auto& r) {
         auto other = std::make_shared<loader::DiskArtifactContext>();
         other->safetensors_files = r.disk_context->safetensors_files;  // the files, not the kind
         r.disk_context = std::move(other);
       },
       "non_safetensors_source", absl::OkStatus()},
      // The disk kind names no reason here: its caller writes its own default.
      {"rank_out_of_range", [](auto& r) { r.rank = 2; }, "",
       absl::InvalidArgumentError("collective rank out of range")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CollectiveGroupLoadRequest original = member(c.name, 2, 0, 0, work({0, 50}, {0, 50}));
    CollectiveGroupLoadRequest r = original;
    c.edit(r);
    const CollectiveGroupLoadResult result =
        join_collective_disk_load_group(r, pool_, std::chrono::milliseconds(1000));
    EXPECT_FALSE(result.handled);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(collective_disk_load_group_count(), 0u);  // no record is left behind
    EXPECT_EQ(buffer(original), std::string(kSize, '\xAA'));
  }
  // The refused rank's group id serves the real members afterwards.
  const std::vector<CollectiveGroupLoadRequest> pair = {
      member("rank_out_of_range", 2, 0, 0, work({0, 50}, {0, 50})),
      member("rank_out_of_range", 2, 1, 1, work({50, 100}, {50, 100}))};
  for (const CollectiveGroupLoadResult& r : join_all(pair)) EXPECT_TRUE(r.handled && r.status.ok());
  EXPECT_TRUE(buffer(pair[0]) == expected({0, 50}, {0, 50}));
}

// A second request for a rank already joined is not handled (it would get the leader's OK while
// its own buffer stays unloaded); a member alone until its timeout leaves, the group record goes,
// and a later pair with the same id meets in a new one.
TEST_F(CollectiveLoadTest, ATakenRankAndALoneMemberFallBack) {
  settings_.owner_file_collective_group_assemble_timeout_ms = 200;
  CollectiveGroupLoadRequest first = member("lone", 2, 0, 0, work({0, 50}, {0, 50}));
  LogCapture log;
  CollectiveGroupLoadResult lone;
  std::thread waiting([&] {
    lone = join_collective_disk_load_group(first, pool_, std::chrono::milliseconds(1000));
  });
  log.wait_for("collective_disk_load join group_id=lone rank=0 joined=1/2");
  const CollectiveGroupLoadResult taken = join_collective_disk_load_group(
      member("lone", 2, 0, 1, work({0, 50}, {0, 50})), pool_, std::chrono::milliseconds(1000));
  EXPECT_FALSE(taken.handled);
  EXPECT_EQ(taken.reason, "collective_rank_taken");
  waiting.join();
  EXPECT_FALSE(lone.handled);
  EXPECT_TRUE(lone.status.ok());
  EXPECT_EQ(lone.reason, "");
  EXPECT_EQ(log.count("collective_disk_load timeout group_id=lone rank=0 remaining=0"), 1);
  EXPECT_EQ(collective_disk_load_group_count(), 0u);
  EXPECT_EQ(buffer(first), std::string(kSize, '\xAA'));

  // Timeout 0 waits the default: rank 0 is still there when rank 1 comes, after a second
  // request for rank 0 was turned away without counting.
  settings_.owner_file_collective_group_assemble_timeout_ms = 0;
  const std::vector<CollectiveGroupLoadRequest> pair = {
      member("lone", 2, 0, 0, work({0, 50}, {0, 50})),
      member("lone", 2, 1, 1, work({50, 100}, {50, 100}))};
  LogCapture later;
  CollectiveGroupLoadResult rank0;
  std::thread waiting0([&] {
    rank0 = join_collective_disk_load_group(pair[0], pool_, std::chrono::milliseconds(1000));
  });
  later.wait_for("collective_disk_load join group_id=lone rank=0 joined=1/2");
  EXPECT_EQ(join_collective_disk_load_group(member("lone", 2, 0, 1, work({0, 50}, {0, 50})), pool_,
                                            std::chrono::milliseconds(1000))
                .reason,
            "collective_rank_taken");
  const CollectiveGroupLoadResult rank1 =
      join_collective_disk_load_group(pair[1], pool_, std::chrono::milliseconds(1000));
  waiting0.join();
  EXPECT_TRUE(rank0.handled && rank0.status.ok()) << rank0.status;
  EXPECT_TRUE(rank1.handled && rank1.status.ok()) << rank1.status;
  EXPECT_EQ(later.count("collective_disk_load join group_id=lone rank=1 joined=2/2"), 1);
  EXPECT_TRUE(buffer(pair[0]) == expected({0, 50}, {0, 50}));
  EXPECT_TRUE(buffer(pair[1]) == expected({50, 100}, {50, 100}));
}

TEST(CollectiveGroupAssembleTimeoutTest, ZeroOrNegativeMeansFifteenSeconds) {
  struct Case {
    int64_t ms;
    absl::Duration want;
  };
  const Case cases[] = {{0, absl::Seconds(15)},
                        {-1, absl::Seconds(15)},
                        {1, absl::Milliseconds(1)},
                        {100, absl::Milliseconds(100)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(collective_group_assemble_timeout(c.ms), c.want);
  }
}

// Two groups over the same GPUs in crossed orders: two cliques, both loads finish.
TEST_F(CollectiveLoadTest, TwoGroupsCrosswiseOverTheSameGpusBothFinish) {
  const std::vector<CollectiveGroupLoadRequest> requests = {
      member("x", 2, 0, 0, work({0, 50}, {0, 50})), member("x", 2, 1, 1, work({50, 100}, {50, 100})),
      member("y", 2, 0, 1, work({0, 20}, {0, 10})), member("y", 2, 1, 0, work({20, 100}, {10, 100}))};
  const std::vector<CollectiveGroupLoadResult> results = join_all(requests);
  for (const CollectiveGroupLoadResult& r : results) EXPECT_TRUE(r.handled && r.status.ok()) << r.status;
  EXPECT_TRUE(buffer(requests[1]) == expected({50, 100}, {50, 100}));
  EXPECT_TRUE(buffer(requests[2]) == expected({0, 20}, {0, 10}));
}

// A job that fails inside its NCCL group closes the group: the thread's next load finds none
// open and runs whole.
TEST_F(CollectiveLoadTest, AFailingJobClosesItsGroupAndFailsTheLoad) {
  std::vector<CollectiveGroupLoadRequest> requests = {member("f", 2, 0, 0, work({0, 50}, {0, 50})),
                                                      member("f", 2, 1, 1, work({50, 100}, {50, 100}))};
  const std::vector<CollectiveParticipant> participants = {participant(requests[0]),
                                                           participant(requests[1])};
  cuda::fake_nccl::fail_next("ncclRecv", cuda::kNcclInternalError);
  absl::StatusOr<CollectiveDiskLoadStats> failed =
      execute_collective_disk_load(participants, pool_, std::chrono::milliseconds(1000), settings_);
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(failed.status().message().rfind("ncclRecv: internal error", 0), 0u) << failed.status();
  EXPECT_EQ((*cuda::nccl_api())->group_end(), cuda::kNcclInvalidUsage);  // nothing left open
  ASSERT_TRUE(
      execute_collective_disk_load(participants, pool_, std::chrono::milliseconds(1000), settings_)
          .ok());
  EXPECT_TRUE(buffer(requests[1]) == expected({50, 100}, {50, 100}));
}

// What the load refuses before a byte moves, and a pool with one free slice: the broadcast then
// runs on the one buffer, and the load still lands every byte.
TEST_F(CollectiveLoadTest, RefusalsBeforeTheLoadAndAPoolOfOneFreeSlice) {
  std::vector<CollectiveGroupLoadRequest> requests = {
      member("r", 2, 0, 0, work({0, 50}, {0, 50})),
      member("r", 2, 1, 1, work({50, 100}, {50, 100}))};
  const std::vector<CollectiveParticipant> participants = {participant(requests[0]),
                                                           participant(requests[1])};
  const std::chrono::milliseconds wait(0);
  EXPECT_EQ(execute_collective_disk_load({}, pool_, wait, settings_).status(),
            absl::InvalidArgumentError("collective disk load participants are empty"));
  // A root without files: the owner-file planner says so first when it runs.
  std::vector<CollectiveParticipant> bare = participants;
  bare[0].disk_context = std::make_shared<loader::DiskArtifactContext>();
  EXPECT_EQ(execute_collective_disk_load(bare, pool_, wait, settings_).status(),
            absl::InvalidArgumentError("owner collective planning requires safetensors segments"));
  MaterializationStrategySettings root_only = settings_;
  root_only.enable_owner_file_collective = false;
  EXPECT_EQ(execute_collective_disk_load(bare, pool_, wait, root_only).status(),
            absl::FailedPreconditionError(
                "collective disk load requires non-empty safetensors segments"));
  // Every slice but one held elsewhere; then that one too.
  const uint64_t slice = pool_->chunk_size();
  std::vector<void*> others, last;
  ASSERT_EQ(pool_->allocate((pool_->free_slices() - 1) * slice, &others, wait), 0);
  ASSERT_EQ(pool_->allocate(slice, &last, wait), 0);
  // Two chunks are asked for, then one: both refused.
  uint64_t refused = pool_->budget_exhausted();
  EXPECT_EQ(
      execute_collective_disk_load(participants, pool_, wait, settings_).status(),
      absl::ResourceExhaustedError("failed to allocate pinned buffer for collective disk load"));
  EXPECT_EQ(pool_->budget_exhausted(), refused + 2);
  pool_->deallocate(last);
  ASSERT_EQ(pool_->free_slices(), 1u);
  refused = pool_->budget_exhausted();
  absl::StatusOr<CollectiveDiskLoadStats> one =
      execute_collective_disk_load(participants, pool_, wait, settings_);
  EXPECT_TRUE(one.ok()) << one.status();
  EXPECT_EQ(pool_->budget_exhausted(), refused + 1);  // the two-chunk request only
  EXPECT_TRUE(buffer(requests[1]) == expected({50, 100}, {50, 100}));
  EXPECT_EQ(pool_->free_slices(), 1u);
  pool_->deallocate(others);
}

TEST(OwnerPassLimitsTest, BatchAndDim1StagingAreClampedToTheChunkAndTheWorkspace) {
  struct Case {
    const char* name;
    uint64_t batch, dim1, want_workspace, want_dim1;
  };
  const Case cases[] = {
      {"defaults", 0, 0, 4096, 4096},
      {"batch_above_the_chunk", 1 << 20, 0, 4096, 4096},
      {"batch_below_the_chunk", 1000, 0, 1000, 1000},
      {"dim1_above_the_workspace", 1000, 5000, 1000, 1000},
      {"dim1_below_the_workspace", 1000, 300, 1000, 300},
      {"dim1_above_the_chunk_by_default_workspace", 0, 1 << 20, 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializationStrategySettings s;
    s.owner_file_collective_batch_bytes = c.batch;
    s.owner_file_collective_dim1_staging_bytes = c.dim1;
    const OwnerPassLimits limits = owner_pass_limits(s, 4096);
    EXPECT_EQ(limits.workspace_bytes, c.want_workspace);
    EXPECT_EQ(limits.dim1_bytes, c.want_dim1);
  }
}

// Staging settings far above the chunk are clamped: the load stages in chunks and lands every byte.
TEST_F(CollectiveLoadTest, OversizedOwnerStagingSettingsStillLoadByteExact) {
  settings_.owner_file_collective_batch_bytes = uint64_t{1} << 40;
  settings_.owner_file_collective_dim1_staging_bytes = uint64_t{1} << 41;
  const std::vector<CollectiveGroupLoadRequest> requests = {
      member("oversized", 2, 0, 0, work({0, 50}, {0, 50})),
      member("oversized", 2, 1, 1, work({50, 100}, {50, 100}))};
  absl::StatusOr<CollectiveDiskLoadStats> stats =
      execute_collective_disk_load({participant(requests[0]), participant(requests[1])}, pool_,
                                   std::chrono::milliseconds(1000), settings_);
  ASSERT_TRUE(stats.ok()) << stats.status();
  EXPECT_TRUE(buffer(requests[0]) == expected({0, 50}, {0, 50}));
  EXPECT_TRUE(buffer(requests[1]) == expected({50, 100}, {50, 100}));
}

// A dim1 band's pack copy that the GPU runtime refuses ends the load, worded with the copy site's
// text (the owner's destination or another member's pack buffer) and logged with the member.
TEST_F(CollectiveLoadTest, ARefusedPackCopyNamesItsCallSite) {
  std::vector<CollectiveGroupLoadRequest> requests = {
      member("p", 2, 0, 0, work({0, 50}, {0, 50})),
      member("p", 2, 1, 1, work({50, 100}, {50, 100}))};
  const std::vector<CollectiveParticipant> participants = {participant(requests[0]),
                                                           participant(requests[1])};
  LogCapture log;
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy2DAsync, 1,
                                      absl::InternalError("cudaErrorInvalidPitchValue: pitch"));
  absl::StatusOr<CollectiveDiskLoadStats> failed =
      execute_collective_disk_load(participants, pool_, std::chrono::milliseconds(1000), settings_);
  cuda::fake_backend::clear_call_failures();
  const std::string tail =
      ", static_cast<size_t>(col_bytes), src_ptr, static_cast<size_t>(row_bytes), "
      "static_cast<size_t>(col_bytes), static_cast<size_t>(chunk_rows), cudaMemcpyDeviceToDevice, "
      "pack_stream) - cudaErrorInvalidPitchValue: pitch";
  const std::string owner =
      "cudaMemcpy2DAsync( dst_ptr, static_cast<size_t>(dst_pitch_bytes), src_ptr, "
      "static_cast<size_t>(row_bytes), static_cast<size_t>(col_bytes), "
      "static_cast<size_t>(chunk_rows), cudaMemcpyDeviceToDevice, pack_stream) - "
      "cudaErrorInvalidPitchValue: pitch";
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(failed.status().message() == owner ||
              failed.status().message() == "cudaMemcpy2DAsync( pack_ptr" + tail)
      << failed.status();
  EXPECT_EQ(log.count("collective_dim1_job pack copy failed name=c member="), 1) << log.text();
}

// The dim1 job's shape checks, and a member's strided destination: refused for chunks of several
// rows (the peer receive writes one dense run), taken for chunks of one row.
TEST_F(CollectiveLoadTest, Dim1JobsRefuseWhatTheirPackAndReceiveCannotDo) {
  CollectiveTensorJob flat;
  flat.shape = {64};
  flat.element_size = 1;
  EXPECT_EQ(check_collective_dim1_job(flat, 1024),
            absl::UnimplementedError("dim1 collective tensor must be 2D"));
  CollectiveTensorJob empty_rows = flat;
  empty_rows.shape = {4, 0};
  EXPECT_EQ(check_collective_dim1_job(empty_rows, 1024),
            absl::InvalidArgumentError("dim1 collective tensor has zero row_bytes"));

  // A 4 x 16 byte tensor: member 0 (the owner) takes columns 0..7, member 1 columns 8..15 into
  // rows 32 bytes apart.
  constexpr uint64_t kRows = 4, kCols = 16, kHalf = 8, kPitch = 32;
  std::string data(kRows * kCols, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  bool hit = false;
  absl::StatusOr<std::shared_ptr<NcclClique>> clique = nccl_clique_of({0, 1}, 0, &hit);
  ASSERT_TRUE(clique.ok()) << clique.status();
  absl::MutexLock lock(&(*clique)->mutex());
  CollectiveTensorJob job;
  job.name = "band";
  job.bytes = data.size();
  job.shape = {kRows, kCols};
  job.element_size = 1;
  job.kind = TensorJobKind::kDim1;
  std::vector<CollectiveParticipant> participants(2);
  std::vector<std::shared_ptr<GpuDeviceMemory>> memories;
  for (int32_t r = 0; r < 2; ++r) {
    auto memory = std::make_shared<GpuDeviceMemory>();
    ASSERT_TRUE(memory->allocate(kRows * kPitch, r).ok());
    ASSERT_TRUE(cuda::memset(memory->device_ptr, '.', kRows * kPitch).ok());
    participants[r].rank = r;
    participants[r].device_id = r;
    participants[r].device_ptr = reinterpret_cast<uint64_t>(memory->device_ptr);
    participants[r].gpu_allocation = memory;
    memories.push_back(memory);
    ParticipantSlice& slice = job.slices.emplace_back();
    slice.kind = TensorJobKind::kDim1;
    slice.axis_start = r * kHalf;
    slice.axis_count = kHalf;
    slice.dst_bytes = kRows * kHalf;
    slice.dst_pitch = r == 1 ? kPitch : 0;
  }
  OwnerRig rig(pool_, 0);
  OwnerStaging& staging = rig.staging;
  for (const uint64_t limit : {kRows * kCols, kCols}) {
    SCOPED_TRACE(limit);
    staging.chunk_limit = limit;  // four rows a chunk, then one
    loader::testing::BytesSource source(data);
    const absl::Status status =
        execute_dim1_collective_tensor(job, participants, source, **clique, staging, nullptr);
    if (limit != kCols) {
      EXPECT_EQ(status, absl::UnimplementedError(
                            "collective dim1 peer receive does not support strided destinations"));
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    std::string got(kRows * kPitch, '\0');
    ASSERT_TRUE(
        cuda::memcpy(got.data(), memories[1]->device_ptr, got.size(), cuda::cudaMemcpyDeviceToHost)
            .ok());
    for (uint64_t r = 0; r < kRows; ++r) {
      EXPECT_EQ(got.substr(r * kPitch, kHalf), data.substr(r * kCols + kHalf, kHalf)) << r;
    }
  }

  // Before any byte moves: a slice that is not whole rows of its band, a chunk larger than the
  // staging, an owner outside the clique.
  CollectiveTensorJob ragged = job;
  ragged.slices[1].dst_bytes -= 1;
  struct Refusal {
    const char* name;
    const CollectiveTensorJob* job;
    uint64_t chunk_limit;
    int32_t owner;
    absl::StatusCode code;
    const char* message;
  };
  const uint64_t staged = staging.pinned_bytes;
  const Refusal refusals[] = {
      {"ragged_slice", &ragged, kCols, 0, absl::StatusCode::kFailedPrecondition,
       "dim1 collective slice bytes are not whole rows of its band"},
      {"chunk_past_staging", &job, staged + 1, 0, absl::StatusCode::kInvalidArgument,
       "collective tensor job chunk limit exceeds its staging"},
      {"owner_outside_clique", &job, kCols, 2, absl::StatusCode::kInvalidArgument,
       "collective tensor job participants do not match its clique"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    staging.chunk_limit = r.chunk_limit;
    staging.owner = r.owner;
    loader::testing::BytesSource source(data);
    const absl::Status status =
        execute_dim1_collective_tensor(*r.job, participants, source, **clique, staging, nullptr);
    EXPECT_EQ(status.code(), r.code) << status;
    EXPECT_TRUE(absl::StartsWith(status.message(), r.message)) << status;
  }
  staging.owner = 0;
}

// One pack state carried across dim1 jobs: member 2's band is empty in the first job, so it gets
// no pack buffer there, and the second job's smaller need still gives it one of its own.
TEST_F(CollectiveLoadTest, APackStateSharedByDim1JobsGivesEachMemberItsOwnBuffer) {
  constexpr uint64_t kRows = 4, kLimit = 64;
  bool hit = false;
  absl::StatusOr<std::shared_ptr<NcclClique>> clique = nccl_clique_of({0, 1, 2}, 0, &hit);
  ASSERT_TRUE(clique.ok()) << clique.status();
  absl::MutexLock lock(&(*clique)->mutex());
  std::vector<CollectiveParticipant> participants(3);
  std::vector<std::shared_ptr<GpuDeviceMemory>> memories;
  for (int32_t r = 0; r < 3; ++r) {
    auto memory = std::make_shared<GpuDeviceMemory>();
    ASSERT_TRUE(memory->allocate(kLimit, r).ok());
    participants[r].rank = r;
    participants[r].device_id = r;
    participants[r].device_ptr = reinterpret_cast<uint64_t>(memory->device_ptr);
    participants[r].gpu_allocation = memory;
    memories.push_back(memory);
  }
  // Columns [cols[r], cols[r + 1]) of a kRows-row tensor go to member r.
  auto band_job = [&](const std::vector<uint64_t>& cols) {
    CollectiveTensorJob job;
    job.name = "band";
    job.shape = {kRows, cols.back()};
    job.bytes = kRows * cols.back();
    job.element_size = 1;
    job.kind = TensorJobKind::kDim1;
    for (size_t r = 0; r < 3; ++r) {
      ParticipantSlice& slice = job.slices.emplace_back();
      slice.kind = TensorJobKind::kDim1;
      slice.axis_start = cols[r];
      slice.axis_count = cols[r + 1] - cols[r];
      slice.dst_bytes = kRows * slice.axis_count;
    }
    return job;
  };
  OwnerRig rig(pool_, 0);
  rig.staging.chunk_limit = kLimit;
  Dim1PackState pack;
  // Member 1 needs 4 rows x 8 bytes; member 2 nothing.
  const CollectiveTensorJob first = band_job({0, 8, 16, 16});
  // Every member 4 bytes a row: less than member 1's buffer, and member 2 has none yet.
  const CollectiveTensorJob second = band_job({0, 4, 8, 12});
  for (const CollectiveTensorJob* job : {&first, &second}) {
    const std::string data = loader::testing::pattern_bytes(job->bytes, 7);
    loader::testing::BytesSource source(data);
    ASSERT_TRUE(
        execute_dim1_collective_tensor(*job, participants, source, **clique, rig.staging, &pack)
            .ok());
    for (size_t r = 1; r < 3; ++r) {
      SCOPED_TRACE(r);
      const uint64_t begin = job->slices[r].axis_start, width = job->slices[r].axis_count;
      std::string got(kRows * width, '\0');
      ASSERT_TRUE(cuda::memcpy(got.data(), memories[r]->device_ptr, got.size(),
                               cuda::cudaMemcpyDeviceToHost)
                      .ok());
      for (uint64_t row = 0; row < kRows; ++row) {
        EXPECT_EQ(got.substr(row * width, width), data.substr(row * job->shape[1] + begin, width));
      }
    }
  }
  EXPECT_NE(pack.pack_buffers[2], nullptr);
  release_dim1_pack_state(pack);
}

// A concat job refuses fragments it cannot place, before any byte moves: no global source range,
// a lowered tensor job without direct destinations or with an empty slice, and strided blocks
// for a rank the root cannot copy to.
TEST_F(CollectiveLoadTest, ConcatJobsRefuseFragmentsTheyCannotPlace) {
  // Eight rows of four bytes; blocks of two rows; rank 0 rows 0..3, rank 1 rows 4..7.
  const std::string data = loader::testing::pattern_bytes(32, 4);
  bool hit = false;
  absl::StatusOr<std::shared_ptr<NcclClique>> clique = nccl_clique_of({0, 1}, 0, &hit);
  ASSERT_TRUE(clique.ok()) << clique.status();
  absl::MutexLock lock(&(*clique)->mutex());
  OwnerRig rig(pool_, 0);
  std::vector<std::unique_ptr<GpuDeviceMemory>> targets;
  MappedConcatJob base;
  base.name = "cat";
  base.ranks.resize(2);
  ConcatFragment f;
  f.source.name = "src";
  f.source.bytes = data.size();
  f.source.shape = {8, 4};
  f.source.element_size = 1;
  f.rank_src_start = {0, 4};
  f.rank_src_end = {4, 8};
  f.prefix_count = 2;
  f.src_block_bytes = f.dst_block_bytes = 8;
  f.dst_block_stride_bytes = 16;
  f.rank_dst_offset = {0, 0};
  f.rank_block_spans.resize(2);  // each rank's blocks lie in one storage
  for (int32_t r = 0; r < 2; ++r) {
    base.ranks[r].rank = r;
    base.ranks[r].device_id = r;
    targets.push_back(std::make_unique<GpuDeviceMemory>());
    ASSERT_TRUE(targets.back()->allocate(64, r).ok());
    f.rank_dst_ptr.push_back(reinterpret_cast<uint64_t>(targets.back()->device_ptr));
  }
  struct Case {
    const char* name;
    std::function<void(ConcatFragment&)> edit;
    bool peer_access;
    absl::Status want;
  };
  const Case cases[] = {
      {"no_rank_rows", [](ConcatFragment& g) { g.rank_src_start.resize(1); }, true,
       absl::InvalidArgumentError("concat fragment has empty global source range")},
      {"rows_end_where_they_start",
       [](ConcatFragment& g) {
         g.rank_src_start = g.rank_src_end = {0, 0};
       },
       true, absl::InvalidArgumentError("concat fragment has empty global source range")},
      {"lowered_without_a_destination",
       [](ConcatFragment& g) {
         g.prefix_count = 1;
         g.rank_dst_ptr[1] = 0;
       },
       true,
       absl::FailedPreconditionError(
           "concat lowered tensor job requires direct destination pointers")},
      {"lowered_with_an_empty_slice",
       [](ConcatFragment& g) {
         g.prefix_count = 1;
         g.rank_src_end[1] = g.rank_src_start[1];
       },
       true, absl::InvalidArgumentError("concat lowered tensor job has empty rank slice")},
      {"strided_without_peer_copy", [](ConcatFragment&) {}, false,
       absl::UnimplementedError("concat strided fallback without peer-copy is unsupported")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cuda::fake_backend::set_peer_access(0, 1, c.peer_access);
    cuda::fake_backend::set_peer_access(1, 0, c.peer_access);
    reset_peer_access_cache();
    MappedConcatJob job = base;
    ConcatFragment g = f;
    c.edit(g);
    job.fragments = {g};
    loader::testing::BytesSource source(data);
    ConcatRemoteWorkspace workspace;
    uint64_t peer = 0;
    EXPECT_EQ(
        execute_concat_dim0_job(job, source, **clique, rig.staging, settings_, workspace, &peer),
        c.want);
    ASSERT_TRUE(synchronize_clique_streams(**clique).ok());
  }
  cuda::fake_backend::allow_all_peer_access();
  reset_peer_access_cache();
}

// A workspace whose teardown steps fail is torn down all the same, each failure a warning.
TEST_F(CollectiveLoadTest, AFailingWorkspaceTeardownWarnsAndGoesOn) {
  std::vector<OwnerRankWorkspace> workspaces = make_owner_rank_workspaces(2);
  workspaces[0].device = 99;  // no such device
  workspaces[0].ready_event = reinterpret_cast<cuda::cudaEvent_t>(0x10);
  workspaces[1].device = 0;
  workspaces[1].h2d_stream = reinterpret_cast<cuda::cudaStream_t>(0x20);  // never made
  workspaces[1].staging = std::make_unique<GpuDeviceMemory>();
  ASSERT_TRUE(workspaces[1].staging->allocate(64, 0).ok());
  LogCapture log;
  destroy_owner_rank_workspaces(workspaces);
  EXPECT_EQ(log.count("failed to set device before destroying owner ready event: "), 1)
      << log.text();
  EXPECT_EQ(log.count("failed to destroy owner H2D stream: "), 1) << log.text();
  for (const OwnerRankWorkspace& w : workspaces) {
    EXPECT_EQ(w.ready_event, nullptr);
    EXPECT_EQ(w.h2d_stream, nullptr);
    EXPECT_EQ(w.staging, nullptr);
  }
}

// The broadcast and dim0 jobs alone over the clique of GPUs 0 and 1 (dim0: member 0 the first
// 9000 one-byte rows, member 1 the rest): a tensor of five whole chunks and an odd tail lands
// byte-exact in both members whichever owns it, every chunk through the owner's one staging
// buffer (which holds the last chunk afterwards). A chunk is delivered before the next is read: a
// short read of the third chunk, or a failed wait for the first chunk's streams, fails the job,
// which returns only once nothing it queued is still running, with the bytes of the chunks before
// it delivered, nothing after, nothing more read and no peer bytes counted.
TEST_F(CollectiveLoadTest, ChunkJobsDeliverChunkByChunkAndStopAtAFailedStep) {
  constexpr uint64_t kChunk = common::memory::testing::kTestSlice;
  constexpr uint64_t kBytes = 5 * kChunk + 1237, kAt = 700, kDst = 48, kSplit = 9000;
  std::string data(kAt + kBytes + 64, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string tensor = data.substr(kAt, kBytes);
  bool hit = false;
  absl::StatusOr<std::shared_ptr<NcclClique>> clique = nccl_clique_of({0, 1}, 0, &hit);
  ASSERT_TRUE(clique.ok()) << clique.status();
  absl::MutexLock lock(&(*clique)->mutex());
  enum class Fault { kNone, kShortThirdRead, kFirstSync };
  struct Case {
    const char* name;
    TensorJobKind kind;
    int32_t owner;
    Fault fault;
  };
  const Case cases[] = {
      {"broadcast_owner_0", TensorJobKind::kReplicated, 0, Fault::kNone},
      {"broadcast_owner_1", TensorJobKind::kReplicated, 1, Fault::kNone},
      {"broadcast_short_read", TensorJobKind::kReplicated, 1, Fault::kShortThirdRead},
      {"broadcast_failed_sync", TensorJobKind::kReplicated, 0, Fault::kFirstSync},
      {"rows_owner_0", TensorJobKind::kDim0, 0, Fault::kNone},
      {"rows_owner_1", TensorJobKind::kDim0, 1, Fault::kNone},
      {"rows_short_read", TensorJobKind::kDim0, 1, Fault::kShortThirdRead},
      {"rows_failed_sync", TensorJobKind::kDim0, 0, Fault::kFirstSync},
  };
  const absl::Status sync_failure = absl::InternalError("stream synchronize refused");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rows = c.kind == TensorJobKind::kDim0;
    loader::testing::BytesSource source(data);
    if (c.fault == Fault::kShortThirdRead) {
      source.short_at = kAt + 2 * kChunk;
      source.short_by = 1;
    }
    std::vector<CollectiveParticipant> participants(2);
    CollectiveTensorJob job;
    job.name = "t";
    job.source_offset = kAt;
    job.bytes = kBytes;
    job.shape = {kBytes};
    job.element_size = 1;
    job.dtype = "U8";
    job.kind = c.kind;
    for (int32_t r = 0; r < 2; ++r) {
      auto memory = std::make_shared<GpuDeviceMemory>();
      ASSERT_TRUE(memory->allocate(kDst + kBytes, r).ok());
      ASSERT_TRUE(cuda::memset(memory->device_ptr, 0xAA, kDst + kBytes).ok());
      participants[r].rank = r;
      participants[r].device_id = r;
      participants[r].device_ptr = reinterpret_cast<uint64_t>(memory->device_ptr);
      participants[r].gpu_allocation = std::move(memory);
      ParticipantSlice& slice = job.slices.emplace_back();
      slice.dst_offset = kDst;
      slice.kind = c.kind;
      slice.axis_start = rows && r == 1 ? kSplit : 0;
      slice.axis_count = rows ? (r == 0 ? kSplit : kBytes - kSplit) : 0;
      slice.dst_bytes = rows ? slice.axis_count : kBytes;
    }
    OwnerRig rig(pool_, c.owner);
    if (c.fault == Fault::kFirstSync) {
      cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kStreamSynchronize, 1,
                                          sync_failure);
    }

    uint64_t peer = 0;
    const absl::Status status = rows ? execute_dim0_collective_tensor(job, participants, source,
                                                                      **clique, rig.staging, &peer)
                                     : execute_replicated_collective_tensor(
                                           job, participants, source, **clique, rig.staging);
    cuda::fake_backend::clear_call_failures();
    // Chunks read, and bytes in place: all of them; the two before the short read; the first.
    const uint64_t chunks_read = c.fault == Fault::kNone ? 6 : c.fault == Fault::kFirstSync ? 1 : 3;
    const uint64_t delivered = c.fault == Fault::kNone        ? kBytes
                               : c.fault == Fault::kFirstSync ? kChunk
                                                              : 2 * kChunk;
    EXPECT_EQ(source.reads.load(), static_cast<int>(chunks_read));
    // Read at once: every byte the job wrote has landed by its return.
    for (const CollectiveParticipant& p : participants) {
      SCOPED_TRACE(p.rank);
      const ParticipantSlice& slice = job.slices[p.rank];
      const uint64_t first = slice.axis_start;
      const uint64_t got = std::min(slice.dst_bytes, delivered - std::min(delivered, first));
      std::string out(kDst + kBytes, '\0');
      ASSERT_TRUE(cuda::memcpy(out.data(), reinterpret_cast<const void*>(p.device_ptr), out.size(),
                               cuda::cudaMemcpyDeviceToHost)
                      .ok());
      EXPECT_EQ(out.substr(0, kDst), std::string(kDst, '\xAA'));
      EXPECT_TRUE(out.substr(kDst, got) == tensor.substr(first, got));
      EXPECT_EQ(out.substr(kDst + got), std::string(kBytes - got, '\xAA'));
    }
    // The last chunk staged went through the owner's staging buffer.
    if (c.fault != Fault::kShortThirdRead) {
      const uint64_t last = chunks_read - 1;
      const uint64_t n = std::min(kChunk, kBytes - last * kChunk);
      std::string staged(n, '\0');
      ASSERT_TRUE(
          cuda::memcpy(staged.data(), rig.device.device_ptr, n, cuda::cudaMemcpyDeviceToHost).ok());
      EXPECT_TRUE(staged == tensor.substr(last * kChunk, n));
    }
    if (c.fault == Fault::kNone) {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(peer, rows ? job.slices[1 - c.owner].dst_bytes : 0);
    } else if (c.fault == Fault::kShortThirdRead) {
      EXPECT_EQ(status.code(), absl::StatusCode::kOutOfRange) << status;
      EXPECT_EQ(status.message(), absl::StrCat("short read: got=", kChunk - 1, " want=", kChunk,
                                               " offset=", kAt + 2 * kChunk));
      EXPECT_EQ(peer, 0u);
    } else {
      EXPECT_EQ(status, sync_failure);
      EXPECT_EQ(peer, 0u);
    }
    EXPECT_EQ((*cuda::nccl_api())->group_end(), cuda::kNcclInvalidUsage);  // no group left open
  }
}

// A band whose rows cannot be staged is refused before the first job.
// The dim1 job refuses the band (its row does not fit the staging) and ends the load.
TEST_F(CollectiveLoadTest, ABandOfRowsLargerThanTheStagingFailsTheLoad) {
  std::vector<CollectiveParticipant> participants;
  std::vector<CollectiveGroupLoadRequest> requests;
  for (uint32_t r = 0; r < 2; ++r) {
    TypedRepresentationWork w = work({0, 50}, {0, 50});
    w.items.push_back(part("wide", wide_, {2, 5000}, 1, 1, 2500 * r, 2500 * (r + 1), kC + 6400));
    requests.push_back(member("wide", 2, r, static_cast<int32_t>(r), std::move(w)));
    participants.push_back(participant(requests.back()));
  }
  absl::StatusOr<CollectiveDiskLoadStats> refused =
      execute_collective_disk_load(participants, pool_, std::chrono::milliseconds(1000), settings_);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition) << refused.status();
  EXPECT_TRUE(absl::StrContains(refused.status().message(), "exceeds the staging")) << refused.status();
}

// A mapped member that cannot take part falls back with the mapped kind's own reasons, and its
// group id still serves the real members afterwards.
TEST_F(CollectiveLoadTest, MappedMembersThatCannotMeetFallBackWithTheirReasons) {
  auto request = [&](const std::string& group, uint32_t rank) {
    MappedCollectiveTargetRequest r;
    r.artifact_id = "art";
    r.group_id = group;
    r.world_size = 2;
    r.rank = rank;
    r.disk_context = context_;
    r.work = work({0, 50}, {0, 50});
    r.target.storages = {TargetStorageBinding{0x10000 + rank, 64}};
    r.device_id = static_cast<int32_t>(rank % 2);
    return r;
  };
  int runs = 0;
  auto executor = [&](const std::vector<MappedTargetParticipant>&,
                      std::shared_ptr<common::memory::PinnedBufferPool>, std::chrono::milliseconds,
                      const MappedLoadOptions&) -> absl::StatusOr<CollectiveDiskLoadStats> {
    ++runs;
    return CollectiveDiskLoadStats{};
  };
  MappedLoadOptions options;
  options.settings.owner_file_collective_group_assemble_timeout_ms = 100;
  MappedCollectiveTargetRequest not_safetensors = request("m", 0);
  not_safetensors.disk_context = std::make_shared<loader::DiskArtifactContext>();
  not_safetensors.disk_context->safetensors_files = context_->safetensors_files;
  struct Case {
    const char* name;
    MappedCollectiveTargetRequest request;
    const char* reason;
    absl::Status status;
  };
  const Case cases[] = {
      {"not_safetensors", not_safetensors, "non_safetensors_source", absl::OkStatus()},
      {"rank_out_of_range", request("m", 2), "collective_rank_out_of_range",
       absl::InvalidArgumentError("mapped collective rank out of range")},
      {"alone_until_the_timeout", request("m", 0), "group_assemble_timeout", absl::OkStatus()},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CollectiveGroupLoadResult result = join_collective_mapped_target_group(
        c.request, pool_, std::chrono::milliseconds(0), options, executor);
    EXPECT_FALSE(result.handled);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(collective_mapped_target_group_count(), 0u);
  }
  EXPECT_EQ(log.count("collective_mapped_target skipped group_id=m reason=non_safetensors_source"),
            1);
  EXPECT_EQ(log.count("collective_mapped_target timeout group_id=m rank=0 remaining=0"), 1);
  EXPECT_EQ(runs, 0);

  options.settings.owner_file_collective_group_assemble_timeout_ms = 10000;
  CollectiveGroupLoadResult results[2];
  std::thread second([&] {
    results[1] = join_collective_mapped_target_group(request("m", 1), pool_,
                                                     std::chrono::milliseconds(0), options, executor);
  });
  results[0] = join_collective_mapped_target_group(request("m", 0), pool_,
                                                   std::chrono::milliseconds(0), options, executor);
  second.join();
  for (const CollectiveGroupLoadResult& r : results) EXPECT_TRUE(r.handled && r.status.ok());
  EXPECT_EQ(runs, 1);
}

// The mapped-target group meets like the disk group; its leader's executor sees every member.
TEST_F(CollectiveLoadTest, MappedGroupsMeetAndTheirLeaderRunsTheExecutor) {
  auto request = [&](uint32_t rank) {
    MappedCollectiveTargetRequest r;
    r.artifact_id = "art";
    r.group_id = "mapped";
    r.world_size = 2;
    r.rank = rank;
    r.disk_context = context_;
    r.work = work({0, 50}, {0, 50});
    r.target.storages = {TargetStorageBinding{0x10000 + rank, 64}};
    r.device_id = static_cast<int32_t>(rank);
    return r;
  };
  MappedLoadOptions options;
  MappedCollectiveTargetRequest bad = request(0);
  bad.target.storages[0].length = 0;
  const CollectiveGroupLoadResult invalid =
      join_collective_mapped_target_group(bad, pool_, std::chrono::milliseconds(0), options);
  EXPECT_EQ(invalid.reason, "invalid_target_storage_layout");
  EXPECT_EQ(invalid.status.message(), "mapped collective target storage length must be non-zero");
  // More members than the host's four GPUs: declined before a group record (a slot per member)
  // is made.
  for (const uint32_t world : {5u, 4294967295u}) {
    MappedCollectiveTargetRequest huge = request(0);
    huge.world_size = world;
    huge.rank = world - 1;
    const CollectiveGroupLoadResult declined =
        join_collective_mapped_target_group(huge, pool_, std::chrono::milliseconds(0), options);
    EXPECT_FALSE(declined.handled);
    EXPECT_EQ(declined.reason, "request_incomplete");
    EXPECT_EQ(collective_mapped_target_group_count(), 0u);
  }

  std::vector<int32_t> seen;
  auto executor = [&](const std::vector<MappedTargetParticipant>& members,
                      std::shared_ptr<common::memory::PinnedBufferPool>, std::chrono::milliseconds,
                      const MappedLoadOptions&) -> absl::StatusOr<CollectiveDiskLoadStats> {
    for (const MappedTargetParticipant& m : members) seen.push_back(m.rank);
    CollectiveDiskLoadStats s;
    s.batch_count = 7;
    return s;
  };
  CollectiveGroupLoadResult results[2];
  std::thread second([&] {
    results[1] = join_collective_mapped_target_group(request(1), pool_,
                                                     std::chrono::milliseconds(0), options, executor);
  });
  results[0] = join_collective_mapped_target_group(request(0), pool_, std::chrono::milliseconds(0),
                                                   options, executor);
  second.join();
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1}));
  for (const CollectiveGroupLoadResult& r : results) {
    EXPECT_TRUE(r.handled && r.status.ok());
    EXPECT_EQ(r.stats.batch_count, 7u);
  }
  EXPECT_EQ(collective_mapped_target_group_count(), 0u);
}

}  // namespace
}  // namespace marrowgate::store::replica
