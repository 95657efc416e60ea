#include "core/store/replica/unified_memory_authority.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/system_capabilities.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/replica/packed_host_arena.h"
#include "core/store/replica/testing/replica_fixtures.h"
#include "gtest/gtest.h"

extern char** environ;

namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;
using common::otel::testing::process_recording_meter_provider;
using loader::testing::pattern_bytes;
using loading::ReplicaKey;
using testing::cpu_key;

constexpr uint64_t kAuthorityChunk = 1 << 20;  // 1 MiB chunks keep the fixtures small

// Instruments are made once per process, on first use, from the provider installed then: the
// recording provider goes in before any test of this program makes one, so that the tests that
// read measurements see them whichever test ran first.
[[maybe_unused]] const bool kRecordingProviderInstalled = (process_recording_meter_provider(), true);

ReplicaKey gpu_key(const std::string& id, int32_t ordinal) {
  return ReplicaKey{id, std::nullopt, {DeviceKey::Kind::kGpu, ordinal, ""}, 0};
}

bool resident(const void* base, uint64_t length) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec((length + page - 1) / page);
  if (mincore(const_cast<void*>(base), length, vec.data()) != 0) return true;
  for (unsigned char v : vec) {
    if ((v & 1) == 0) return false;
  }
  return true;
}

std::string host_bytes_of(const UnifiedMemoryAuthority& uma, const ReplicaKey& key, uint64_t n) {
  const char* base = static_cast<const char*>(uma.cpu_base(key));
  return base == nullptr ? std::string() : std::string(base, n);
}

class AuthorityTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    process_recording_meter_provider();
    uma_ = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/GetParam());
  }
  // Allocates a replica of `bytes` and fills its host region with a pattern.
  void allocate_filled(const ReplicaKey& key, uint64_t bytes, uint32_t seed = 3) {
    ASSERT_TRUE(uma_->allocate_replica(key, bytes).ok());
    const std::string data = pattern_bytes(bytes, seed);
    ASSERT_TRUE(uma_->write_cpu_span(key, 0, data.data(), data.size()).ok());
  }
  std::string host_bytes(const ReplicaKey& key, uint64_t offset, uint64_t n) {
    return std::string(static_cast<const char*>(uma_->cpu_base(key)) + offset, n);
  }

  std::shared_ptr<UnifiedMemoryAuthority> uma_;
};

INSTANTIATE_TEST_SUITE_P(Arenas, AuthorityTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "memfd" : "anonymous"; });

TEST_P(AuthorityTest, RecordsCoverTheReplicaInChunks) {
  const ReplicaKey key = cpu_key("a");
  ASSERT_TRUE(uma_->allocate_replica(key, 2 * kAuthorityChunk + kAuthorityChunk / 2).ok());
  auto snapshot = uma_->chunk_snapshot(key);
  ASSERT_EQ(snapshot.size(), 3u);
  for (const ChunkSnapshot& c : snapshot) EXPECT_EQ(c.cpu_state, ChunkState::kAllocated);
  auto plan = uma_->plan_load(key, MemoryLocation::kCpu, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->ranges.size(), 1u);
  EXPECT_EQ(plan->ranges[0].length,
            2 * kAuthorityChunk + kAuthorityChunk / 2);  // the last chunk is half a chunk

  absl::Status again = uma_->allocate_replica(key, 10);
  EXPECT_EQ(again.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(*uma_->replica_bytes(key), 2 * kAuthorityChunk + kAuthorityChunk / 2);

  const ReplicaKey empty = cpu_key("empty");
  ASSERT_TRUE(uma_->allocate_replica(empty, 0).ok());
  EXPECT_TRUE(uma_->chunk_snapshot(empty).empty());
  EXPECT_EQ(uma_->cpu_base(empty), nullptr);
  EXPECT_EQ(uma_->get_cpu_memfd_region(empty).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(uma_->allocate_gpu(empty, 0).status().message(), "Size must be > 0");
  EXPECT_EQ(uma_->replica_bytes(cpu_key("none")).status().message(),
            "Replica none not found in unified memory");
}

TEST_P(AuthorityTest, MemfdRegionIsSealedAgainstResizing) {
  const ReplicaKey key = cpu_key("sealed");
  ASSERT_TRUE(uma_->allocate_replica(key, 3 * 4096).ok());
  auto region = uma_->get_cpu_memfd_region(key);
  if (!GetParam()) {
    EXPECT_EQ(region.status().message(), "CPU memfd region is not available for this replica");
    EXPECT_FALSE(uma_->open_cpu_memfd_readonly(key).ok());
    return;
  }
  ASSERT_TRUE(region.ok()) << region.status();
  EXPECT_EQ(region->size_bytes, 3u * 4096);
  EXPECT_EQ(region->offset_bytes, 0u);
  EXPECT_NE(ftruncate(region->memfd, 4 * 4096), 0);
  EXPECT_NE(ftruncate(region->memfd, 4096), 0);
  const int seals = fcntl(region->memfd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  EXPECT_EQ(seals & F_SEAL_WRITE, 0);  // the daemon still writes and punches holes
}

TEST_P(AuthorityTest, HostWritesStayInsideTheRegion) {
  const ReplicaKey key = cpu_key("w");
  ASSERT_TRUE(uma_->allocate_replica(key, 100).ok());
  const std::string data = pattern_bytes(100, 9);
  struct Case {
    const char* name;
    uint64_t offset;
    const void* src;
    size_t length;
    absl::StatusCode want;
  };
  const Case cases[] = {
      {"empty_null_source", 0, nullptr, 0, absl::StatusCode::kOk},
      {"null_source", 0, nullptr, 1, absl::StatusCode::kInvalidArgument},
      {"whole", 0, data.data(), 100, absl::StatusCode::kOk},
      {"ends_at_the_end", 90, data.data(), 10, absl::StatusCode::kOk},
      {"one_past_the_end", 90, data.data(), 11, absl::StatusCode::kInvalidArgument},
      {"offset_at_the_end", 100, data.data(), 1, absl::StatusCode::kOutOfRange},
      {"length_overflows", 1, data.data(), SIZE_MAX, absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uma_->write_cpu_span(key, c.offset, c.src, c.length).code(), c.want);
  }
  EXPECT_EQ(host_bytes(key, 0, 90), data.substr(0, 90));
  EXPECT_EQ(host_bytes(key, 90, 10), data.substr(0, 10));
  for (const ChunkSnapshot& c : uma_->chunk_snapshot(key)) {
    EXPECT_EQ(c.pin_count, 0);
    EXPECT_GT(c.last_update, 0);
    EXPECT_EQ(c.cpu_state, ChunkState::kAllocated);  // only a commit changes states
  }
}

// At verbose level 2 a write reports its steps, its thread's page faults and, for a memfd region,
// the span's resident pages; a figure not measured for this kind of region is -1.
TEST_P(AuthorityTest, AVerboseWriteReportsItsSteps) {
  const ReplicaKey key = cpu_key("verbose");
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(uma_->allocate_replica(key, 4 * page).ok());
  const std::string data = pattern_bytes(2 * page, 5);
  common::memory::testing::LogCapture log(2);
  ASSERT_TRUE(uma_->write_cpu_span(key, page, data.data(), data.size()).ok());
  const std::string text = log.text();
  const size_t at = text.find("uma.cpu_arena.write_span ");
  ASSERT_NE(at, std::string::npos) << text;
  std::map<std::string, std::string> fields;
  for (absl::string_view pair :
       absl::StrSplit(text.substr(at, text.find('\n', at) - at), ' ', absl::SkipEmpty())) {
    const size_t eq = pair.find('=');
    if (eq != absl::string_view::npos) {
      fields[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    }
  }
  auto number = [&](const std::string& name) {
    EXPECT_TRUE(fields.count(name)) << name << " in " << text;
    return fields.count(name) ? std::stoll(fields[name]) : -2;
  };
  const bool memfd = GetParam();
  EXPECT_EQ(number("total_pages"), 2);
  EXPECT_GE(number("ensure_bounds_us"), 0);
  EXPECT_GE(number("total_us"), 0);
  EXPECT_GE(number("fault_minor_delta"), 0);
  EXPECT_GE(number("fault_major_delta"), 0);
  EXPECT_EQ(number("mprotect_us") >= 0, !memfd);
  EXPECT_EQ(number("resident_pages_before") >= 0, memfd);
  EXPECT_EQ(number("resident_pages_after"), memfd ? 2 : -1);
  number("madvise_us");
}

TEST_P(AuthorityTest, ConcurrentWritersFillDisjointSpans) {
  const ReplicaKey key = cpu_key("parallel");
  constexpr uint64_t kBytes = 4 * kAuthorityChunk;
  ASSERT_TRUE(uma_->allocate_replica(key, kBytes).ok());
  const std::string data = pattern_bytes(kBytes, 5);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (uint64_t off = t * 4096; off < kBytes; off += 8 * 4096) {
        if (!uma_->write_cpu_span(key, off, data.data() + off, 4096).ok()) ++failures;
        uma_->chunk_snapshot(key);  // queries run while others copy
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(host_bytes(key, 0, kBytes), data);
}

TEST_P(AuthorityTest, LoadPlansFollowTheChunkStates) {
  const ReplicaKey key = gpu_key("plan", 0);
  ASSERT_TRUE(uma_->allocate_replica(key, 6 * kAuthorityChunk - 10).ok());
  auto gpu0 = uma_->plan_load(key, MemoryLocation::kGpu, 0, std::nullopt);
  ASSERT_TRUE(gpu0.ok());
  EXPECT_EQ(gpu0->chunks.size(), 6u);
  ASSERT_TRUE(uma_->commit(gpu0->session_id, MemoryLocation::kGpu, nullptr, 0, 0).ok());
  EXPECT_EQ(uma_->plan_load(key, MemoryLocation::kGpu, 0, std::nullopt).status().message(),
            "No chunks to load for the requested plan");
  auto gpu1 = uma_->plan_load(key, MemoryLocation::kGpu, 1, std::nullopt);
  ASSERT_TRUE(gpu1.ok());
  EXPECT_EQ(gpu1->chunks.size(), 6u);
  EXPECT_EQ(*uma_->gpu_chunk_state(key, 0, 5), ChunkState::kDeviceLoaded);
  EXPECT_EQ(uma_->gpu_chunk_state(key, 1, 5).status().message(), "GPU state not present for device");

  const uint32_t listed[] = {5, 3, 3, 4};
  auto explicit_plan =
      uma_->plan_load(key, MemoryLocation::kCpu, std::nullopt, absl::MakeConstSpan(listed));
  ASSERT_TRUE(explicit_plan.ok());
  EXPECT_EQ(explicit_plan->chunks, (std::vector<uint32_t>{3, 4, 5}));
  ASSERT_EQ(explicit_plan->ranges.size(), 1u);
  EXPECT_EQ(explicit_plan->ranges[0].offset, 3 * kAuthorityChunk);
  EXPECT_EQ(explicit_plan->ranges[0].offset + explicit_plan->ranges[0].length,
            6 * kAuthorityChunk - 10);
  EXPECT_GT(explicit_plan->session_id, gpu1->session_id);

  const uint32_t beyond[] = {6};
  EXPECT_EQ(uma_->plan_load(key, MemoryLocation::kCpu, std::nullopt, absl::MakeConstSpan(beyond))
                .status()
                .code(),
            absl::StatusCode::kOutOfRange);
}

TEST_P(AuthorityTest, CommitChangesChunksInListOrderUntilABadIndex) {
  const ReplicaKey key = cpu_key("commit");
  ASSERT_TRUE(uma_->allocate_replica(key, 3 * kAuthorityChunk).ok());
  EXPECT_TRUE(uma_->commit(9999, MemoryLocation::kCpu, nullptr, 0, std::nullopt).ok());
  EXPECT_TRUE(uma_->abort(9999).ok());

  auto plan = uma_->plan_load(key, MemoryLocation::kCpu, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan.ok());
  const uint32_t bad[] = {0, 7, 1};
  EXPECT_EQ(uma_->commit(plan->session_id, MemoryLocation::kCpu, bad, 3, std::nullopt),
            absl::OutOfRangeError("Chunk index out of range"));
  // The chunk before the bad index keeps its change, the one after it is never reached.
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 0), ChunkState::kLoaded);
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 1), ChunkState::kAllocated);
  EXPECT_EQ(*uma_->chunk_state_version(key), 1u);
  const uint32_t first_bad[] = {7, 1};
  EXPECT_EQ(uma_->commit(plan->session_id, MemoryLocation::kCpu, first_bad, 2, std::nullopt).code(),
            absl::StatusCode::kOutOfRange);
  EXPECT_EQ(*uma_->chunk_state_version(key), 1u);  // nothing changed this time
  EXPECT_EQ(uma_->commit(plan->session_id, MemoryLocation::kGpu, nullptr, 0, std::nullopt).message(),
            "UMA commit(GPU): device_id is required");
  // The session survived both failures.
  EXPECT_TRUE(uma_->commit(plan->session_id, MemoryLocation::kCpu, nullptr, 0, std::nullopt).ok());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(*uma_->cpu_chunk_state(key, i), ChunkState::kLoaded);
  EXPECT_EQ(*uma_->chunk_state_version(key), 2u);
  EXPECT_EQ(
      process_recording_meter_provider()->measurements("mw_um_commit_chunks_total").back().value,
      3);

  auto aborted = uma_->plan_load(key, MemoryLocation::kCpu, std::nullopt, std::nullopt);
  const double aborts = process_recording_meter_provider()->counter_sum("mw_um_abort_total");
  ASSERT_TRUE(uma_->abort(aborted->session_id).ok());
  EXPECT_EQ(process_recording_meter_provider()->counter_sum("mw_um_abort_total"), aborts + 1);
  EXPECT_TRUE(uma_->commit(aborted->session_id, MemoryLocation::kCpu, nullptr, 0, std::nullopt)
                  .ok());  // gone: a no-op
}

TEST_P(AuthorityTest, StableLeasesHoldChunksAgainstTheReleasePolicies) {
  const ReplicaKey key = cpu_key("lease");
  allocate_filled(key, 4 * kAuthorityChunk);
  auto plan = uma_->plan_load(key, MemoryLocation::kCpu, std::nullopt, std::nullopt);
  ASSERT_TRUE(uma_->commit(plan->session_id, MemoryLocation::kCpu, nullptr, 0, std::nullopt).ok());

  const uint32_t one[] = {1};
  auto lease = uma_->acquire_stable_lease(key, one, 1);
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->bytes, kAuthorityChunk);
  const uint32_t both[] = {0, 1};
  EXPECT_EQ(uma_->release_stable_lease(key, both, 2).message(),
            "Stable lease not held for specified chunk");
  EXPECT_EQ(uma_->chunk_snapshot(key)[1].stable_lease_count, 1);

  // EvictCPU of three chunks' bytes walks from the end and passes over the leased chunk 1.
  ASSERT_TRUE(
      uma_->post_gpu_load_policy(key, 3 * kAuthorityChunk, PostGpuLoadPolicy::kEvictCpu).ok());
  std::vector<uint8_t> states;
  for (const ChunkSnapshot& c : uma_->chunk_snapshot(key)) states.push_back(c.cpu_state);
  EXPECT_EQ(states, (std::vector<uint8_t>{ChunkState::kInvalidated, ChunkState::kStableHeld,
                                          ChunkState::kInvalidated, ChunkState::kInvalidated}));
  EXPECT_EQ(host_bytes(key, kAuthorityChunk, kAuthorityChunk),
            pattern_bytes(4 * kAuthorityChunk, 3).substr(kAuthorityChunk, kAuthorityChunk));
  if (GetParam()) {
    // Punched out of the file: the pages are gone and read as zeros.
    EXPECT_EQ(host_bytes(key, 0, 16), std::string(16, '\0'));
    EXPECT_FALSE(resident(uma_->cpu_base(key), kAuthorityChunk));
  }
  // A default CPU plan reloads exactly the evicted chunks.
  auto reload = uma_->plan_load(key, MemoryLocation::kCpu, std::nullopt, std::nullopt);
  EXPECT_EQ(reload->chunks, (std::vector<uint32_t>{0, 2, 3}));
  ASSERT_TRUE(uma_->abort(reload->session_id).ok());

  ASSERT_TRUE(uma_->post_gpu_load_policy(key, 1, PostGpuLoadPolicy::kMarkPreemptible).ok());
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 1), ChunkState::kStableHeld);
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 0), ChunkState::kPreemptible);
  ASSERT_TRUE(uma_->release_stable_lease(*lease).ok());
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 1), ChunkState::kLoaded);

  auto all = uma_->acquire_stable_lease(key, nullptr, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->chunks.size(), 4u);
  EXPECT_EQ(all->bytes, 4 * kAuthorityChunk);
  EXPECT_EQ(uma_->post_gpu_load_policy(cpu_key("none"), 1, PostGpuLoadPolicy::kKeep).message(),
            "UMA allocation not found for replica");
}

TEST_P(AuthorityTest, EvictCpuStopsOnceEnoughIsFreed) {
  const ReplicaKey key = cpu_key("evict");
  allocate_filled(key, 4 * kAuthorityChunk);
  ASSERT_TRUE(uma_->post_gpu_load_policy(key, kAuthorityChunk, PostGpuLoadPolicy::kEvictCpu).ok());
  auto snapshot = uma_->chunk_snapshot(key);
  EXPECT_EQ(snapshot[3].cpu_state, ChunkState::kInvalidated);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(snapshot[i].cpu_state, ChunkState::kAllocated);
  EXPECT_EQ(host_bytes(key, 0, kAuthorityChunk),
            pattern_bytes(4 * kAuthorityChunk, 3).substr(0, kAuthorityChunk));
}

TEST_P(AuthorityTest, BudgetRefusalUndoesTheLease) {
  const ReplicaKey key = cpu_key("budget");
  ASSERT_TRUE(uma_->allocate_replica(key, 2 * kAuthorityChunk).ok());
  auto budget = std::make_shared<MemoryTierBudget>(kAuthorityChunk, 0);
  uma_->attach_budget(budget);
  const uint64_t version = *uma_->chunk_state_version(key);
  EXPECT_EQ(uma_->acquire_stable_lease(key, nullptr, 0).status().code(),
            absl::StatusCode::kResourceExhausted);
  for (const ChunkSnapshot& c : uma_->chunk_snapshot(key)) {
    EXPECT_EQ(c.stable_lease_count, 0);
    EXPECT_EQ(c.cpu_state, ChunkState::kAllocated);
  }
  EXPECT_EQ(*uma_->chunk_state_version(key), version);
  const uint32_t first[] = {0};
  ASSERT_TRUE(uma_->acquire_stable_lease(key, first, 1).ok());
  EXPECT_EQ(budget->snapshot().stable_used_bytes, kAuthorityChunk);
  ASSERT_TRUE(uma_->release_stable_lease(key, first, 1).ok());
  EXPECT_EQ(budget->snapshot().stable_used_bytes, 0u);
}

// Holders of one replica (a client's lease, a peer export, the stable cache) reserve its bytes
// once between them: the first lease of a chunk reserves it, the last gives it back, and a record
// released with leases still on it gives back what they held.
TEST_P(AuthorityTest, LeasesOfOneChunkReserveItOnce) {
  const ReplicaKey key = cpu_key("shared");
  ASSERT_TRUE(uma_->allocate_replica(key, 2 * kAuthorityChunk + 10).ok());
  auto budget = std::make_shared<MemoryTierBudget>(3 * kAuthorityChunk, 0);
  uma_->attach_budget(budget);
  const auto used = [&] { return budget->snapshot().stable_used_bytes; };
  auto whole = uma_->acquire_stable_lease(key, nullptr, 0);
  ASSERT_TRUE(whole.ok()) << whole.status();
  EXPECT_EQ(whole->bytes, 2 * kAuthorityChunk + 10);
  EXPECT_EQ(used(), 2 * kAuthorityChunk + 10);
  // A second and a third holder of every chunk: nothing more is reserved, nothing refused.
  auto second = uma_->acquire_stable_lease(key, nullptr, 0);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->bytes, whole->bytes);
  const uint32_t tail[] = {2};
  ASSERT_TRUE(uma_->acquire_stable_lease(key, tail, 1).ok());
  EXPECT_EQ(used(), 2 * kAuthorityChunk + 10);

  ASSERT_TRUE(uma_->release_stable_lease(*whole).ok());
  EXPECT_EQ(used(), 2 * kAuthorityChunk + 10);  // still held by the others
  ASSERT_TRUE(uma_->release_stable_lease(*second).ok());
  EXPECT_EQ(used(), 10u);  // the last chunk keeps its third holder
  ASSERT_TRUE(uma_->release_replica(key).ok());
  EXPECT_EQ(used(), 0u);
}

// A lease ends with the record it was taken on: once the key's region is released and allocated
// again, the old lease is no longer current and its release touches none of the new holds.
TEST_P(AuthorityTest, ALeaseOfAReleasedRecordNeverReleasesTheNextRecordsHolds) {
  const ReplicaKey key = cpu_key("again");
  ASSERT_TRUE(uma_->allocate_replica(key, 2 * kAuthorityChunk).ok());
  const uint32_t first[] = {0};
  auto old = uma_->acquire_stable_lease(key, first, 1);
  ASSERT_TRUE(old.ok()) << old.status();
  EXPECT_TRUE(uma_->stable_lease_current(*old));
  ASSERT_TRUE(uma_->release_replica(key).ok());
  EXPECT_FALSE(uma_->stable_lease_current(*old));

  ASSERT_TRUE(uma_->allocate_replica(key, 2 * kAuthorityChunk).ok());
  auto fresh = uma_->acquire_stable_lease(key, first, 1);
  ASSERT_TRUE(fresh.ok()) << fresh.status();
  EXPECT_FALSE(uma_->stable_lease_current(*old));
  EXPECT_TRUE(uma_->stable_lease_current(*fresh));
  EXPECT_EQ(uma_->release_stable_lease(*old).code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(uma_->chunk_snapshot(key)[0].stable_lease_count, 1);
  ASSERT_TRUE(uma_->release_stable_lease(*fresh).ok());
  EXPECT_EQ(uma_->chunk_snapshot(key)[0].stable_lease_count, 0);
}

std::atomic<int64_t> ticking_seconds{0};
absl::Time ticking_now() { return absl::UnixEpoch() + absl::Seconds(++ticking_seconds); }

TEST(AuthorityRefaultTest, ReclaimedPreemptibleChunksAreCountedWhenReloaded) {
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true);
  auto budget =
      std::make_shared<MemoryTierBudget>(4 * kAuthorityChunk, 4 * kAuthorityChunk, &ticking_now);
  uma->attach_budget(budget);
  const ReplicaKey key = cpu_key("refault");
  ASSERT_TRUE(uma->allocate_replica(key, 2 * kAuthorityChunk).ok());
  const std::string data = pattern_bytes(2 * kAuthorityChunk, 1);
  ASSERT_TRUE(uma->write_cpu_span(key, 0, data.data(), data.size()).ok());
  ASSERT_TRUE(uma->post_gpu_load_policy(key, 0, PostGpuLoadPolicy::kMarkPreemptible).ok());
  EXPECT_EQ(budget->snapshot().preemptible_resident_bytes, 0u);  // punched out of the memfd

  const uint32_t chunk0[] = {0};
  auto plan = uma->plan_load(key, MemoryLocation::kCpu, std::nullopt, absl::MakeConstSpan(chunk0));
  ASSERT_TRUE(plan.ok());
  EXPECT_GT(budget->snapshot().refaults_per_second, 0);
  ASSERT_TRUE(uma->write_cpu_span(key, 0, data.data(), kAuthorityChunk).ok());
  ASSERT_TRUE(uma->commit(plan->session_id, MemoryLocation::kCpu, nullptr, 0, std::nullopt).ok());
  EXPECT_EQ(*uma->cpu_chunk_state(key, 0), ChunkState::kLoaded);
  EXPECT_EQ(*uma->cpu_chunk_state(key, 1), ChunkState::kPreemptible);
}

// Releasing one replica ends its own pending refaults only: another replica's reload still
// reports its refault latency.
TEST(AuthorityRefaultTest, ReleasingAReplicaLeavesTheRefaultsOfOthers) {
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true);
  auto budget =
      std::make_shared<MemoryTierBudget>(4 * kAuthorityChunk, 4 * kAuthorityChunk, &ticking_now);
  uma->attach_budget(budget);
  const std::string data = pattern_bytes(kAuthorityChunk, 2);
  const uint32_t chunk0[] = {0};
  std::vector<uint64_t> sessions;
  for (const char* id : {"released", "kept"}) {
    const ReplicaKey key = cpu_key(id);
    ASSERT_TRUE(uma->allocate_replica(key, kAuthorityChunk).ok());
    ASSERT_TRUE(uma->write_cpu_span(key, 0, data.data(), data.size()).ok());
    ASSERT_TRUE(uma->post_gpu_load_policy(key, 0, PostGpuLoadPolicy::kMarkPreemptible).ok());
    auto plan =
        uma->plan_load(key, MemoryLocation::kCpu, std::nullopt, absl::MakeConstSpan(chunk0));
    ASSERT_TRUE(plan.ok()) << plan.status();
    sessions.push_back(plan->session_id);
  }
  ASSERT_TRUE(uma->release_replica(cpu_key("released")).ok());
  EXPECT_EQ(budget->snapshot().refault_latency_p99_ns, 0u);
  ASSERT_TRUE(uma->write_cpu_span(cpu_key("kept"), 0, data.data(), data.size()).ok());
  ASSERT_TRUE(uma->commit(sessions[1], MemoryLocation::kCpu, nullptr, 0, std::nullopt).ok());
  EXPECT_GT(budget->snapshot().refault_latency_p99_ns, 0u);
}

TEST_P(AuthorityTest, HostExportsPinAndMarkTheirChunks) {
  const ReplicaKey key = cpu_key("export");
  ASSERT_TRUE(uma_->allocate_replica(key, 4 * kAuthorityChunk).ok());
  const double pins = process_recording_meter_provider()->counter_sum("mw_va_pin_leases_total");
  const uint32_t listed[] = {2, 0, 1, 2};
  auto exported = uma_->set_exported(key, MemoryLocation::kCpu, listed, 4, true);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->chunk_ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
  ASSERT_NE(exported->pin, nullptr);
  EXPECT_EQ(exported->pin->chunks(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(process_recording_meter_provider()->counter_sum("mw_va_pin_leases_total"), pins + 3);
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 3u);
  auto snapshot = uma_->chunk_snapshot(key);
  EXPECT_EQ(snapshot[1].pin_count, 1);
  EXPECT_TRUE(snapshot[1].cpu_exported);
  EXPECT_EQ(snapshot[3].pin_count, 0);

  // Pinned chunks survive EvictCPU.
  ASSERT_TRUE(
      uma_->post_gpu_load_policy(key, 4 * kAuthorityChunk, PostGpuLoadPolicy::kEvictCpu).ok());
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 0), ChunkState::kAllocated);
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 3), ChunkState::kInvalidated);

  ASSERT_TRUE(uma_->set_exported(key, MemoryLocation::kCpu, listed, 4, false).ok());
  EXPECT_EQ(uma_->chunk_snapshot(key)[1].pin_count, 1);  // the export's pin still holds it
  exported->pin.reset();
  for (const ChunkSnapshot& c : uma_->chunk_snapshot(key)) {
    EXPECT_EQ(c.pin_count, 0);
    EXPECT_FALSE(c.cpu_exported);
  }

  // A pin that cannot be taken leaves neither pins nor marks.
  const uint32_t beyond[] = {1, 9};
  EXPECT_EQ(uma_->set_exported(key, MemoryLocation::kCpu, beyond, 2, true).status().code(),
            absl::StatusCode::kOutOfRange);
  for (const ChunkSnapshot& c : uma_->chunk_snapshot(key)) {
    EXPECT_EQ(c.pin_count, 0);
    EXPECT_FALSE(c.cpu_exported);
  }
  EXPECT_EQ(uma_->set_exported(key, MemoryLocation::kDisk, listed, 1, true).status().message(),
            "set_exported: invalid location");
  EXPECT_EQ(uma_->set_exported(cpu_key("none"), MemoryLocation::kDisk, listed, 1, true)
                .status()
                .code(),
            absl::StatusCode::kNotFound);
}

TEST_P(AuthorityTest, GpuExportsBlockTheDeviceRelease) {
  const ReplicaKey key = gpu_key("gpu_export", 1);
  ASSERT_TRUE(uma_->allocate_replica(key, 2 * kAuthorityChunk).ok());
  auto memory = uma_->allocate_gpu(key, 1);
  ASSERT_TRUE(memory.ok()) << memory.status();
  EXPECT_EQ(*uma_->allocate_gpu(key, 1), *memory);
  EXPECT_EQ(uma_->gpu_base(key, 1), (*memory)->device_ptr);
  auto plan = uma_->plan_load(key, MemoryLocation::kGpu, 1, std::nullopt);
  ASSERT_TRUE(uma_->commit(plan->session_id, MemoryLocation::kGpu, nullptr, 0, 1).ok());

  const uint32_t first[] = {0};
  auto exported = uma_->set_exported(key, MemoryLocation::kGpu, first, 1, true);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->pin, nullptr);
  EXPECT_EQ(uma_->release_gpu_device(key, 1, true).message(),
            "Replica gpu_export GPU device 1 has 1 exported chunks; release blocked");
  EXPECT_EQ(*uma_->gpu_chunk_state(key, 1, 0), ChunkState::kDeviceLoaded);
  EXPECT_NE(uma_->gpu_base(key, 1), nullptr);

  ASSERT_TRUE(uma_->set_exported(key, MemoryLocation::kGpu, first, 1, false).ok());
  ASSERT_TRUE(uma_->release_gpu_device(key, 1, true).ok());
  EXPECT_EQ(*uma_->gpu_chunk_state(key, 1, 0), ChunkState::kInvalidated);
  EXPECT_EQ(*uma_->gpu_chunk_state(key, 1, 1), ChunkState::kInvalidated);
  EXPECT_EQ(uma_->gpu_base(key, 1), nullptr);
  EXPECT_NE((*memory)->device_ptr, nullptr);  // our reference keeps the memory
}

// The device allocation a GPU export hands out outlives the replica's record: the handle a client
// was given may still map it.
TEST_P(AuthorityTest, AGpuExportKeepsItsDeviceMemoryPastTheRecord) {
  const ReplicaKey key = gpu_key("gpu_held", 1);
  ASSERT_TRUE(uma_->allocate_replica(key, kAuthorityChunk).ok());
  std::weak_ptr<common::memory::GpuDeviceMemory> memory;
  {
    auto allocated = uma_->allocate_gpu(key, 1);
    ASSERT_TRUE(allocated.ok()) << allocated.status();
    memory = *allocated;
  }
  const uint32_t first[] = {0};
  auto exported = uma_->set_exported(key, MemoryLocation::kGpu, first, 1, true);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->device_memory, memory.lock());
  ASSERT_TRUE(uma_->release_replica(key).ok());
  EXPECT_FALSE(memory.expired());
  exported->device_memory.reset();
  EXPECT_TRUE(memory.expired());
}

// A peer export and a local client's handle of one chunk mark it each for itself: whichever ends
// first, the chunk stays exported (its GPU memory cannot be released) until the other ends too.
TEST_P(AuthorityTest, PeerAndClientExportMarksNeverClearEachOther) {
  struct Case {
    const char* name;
    MemoryLocation location;
    ExportHolder first_to_end;
  };
  const Case cases[] = {
      {"host_client_ends_first", MemoryLocation::kCpu, ExportHolder::kClient},
      {"host_peer_ends_first", MemoryLocation::kCpu, ExportHolder::kPeer},
      {"gpu_client_ends_first", MemoryLocation::kGpu, ExportHolder::kClient},
      {"gpu_peer_ends_first", MemoryLocation::kGpu, ExportHolder::kPeer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool gpu = c.location == MemoryLocation::kGpu;
    const ReplicaKey key = gpu ? gpu_key(c.name, 1) : cpu_key(c.name);
    ASSERT_TRUE(uma_->allocate_replica(key, 2 * kAuthorityChunk).ok());
    if (gpu) {
      ASSERT_TRUE(uma_->allocate_gpu(key, 1).ok());
      auto plan = uma_->plan_load(key, MemoryLocation::kGpu, 1, std::nullopt);
      ASSERT_TRUE(uma_->commit(plan->session_id, MemoryLocation::kGpu, nullptr, 0, 1).ok());
    }
    const ExportHolder other =
        c.first_to_end == ExportHolder::kPeer ? ExportHolder::kClient : ExportHolder::kPeer;
    const uint32_t chunk[] = {1};
    auto peer = uma_->set_exported(key, c.location, chunk, 1, true, ExportHolder::kPeer);
    auto client = uma_->set_exported(key, c.location, chunk, 1, true, ExportHolder::kClient);
    ASSERT_TRUE(peer.ok() && client.ok());
    EXPECT_EQ(uma_->exported_chunk_count(key, c.location), 1u);

    ASSERT_TRUE(uma_->set_exported(key, c.location, chunk, 1, false, c.first_to_end).ok());
    EXPECT_EQ(uma_->exported_chunk_count(key, c.location, c.first_to_end), 0u);
    EXPECT_EQ(uma_->exported_chunk_count(key, c.location, other), 1u);
    // Clearing an end that already happened changes nothing either.
    ASSERT_TRUE(uma_->set_exported(key, c.location, chunk, 1, false, c.first_to_end).ok());
    EXPECT_EQ(uma_->exported_chunk_count(key, c.location), 1u);
    if (gpu) {
      EXPECT_EQ(uma_->release_gpu_device(key, 1, true).code(),
                absl::StatusCode::kFailedPrecondition);
    } else {
      EXPECT_TRUE(uma_->chunk_snapshot(key)[1].cpu_exported);
    }

    ASSERT_TRUE(uma_->set_exported(key, c.location, chunk, 1, false, other).ok());
    EXPECT_EQ(uma_->exported_chunk_count(key, c.location), 0u);
    if (gpu) {
      EXPECT_TRUE(uma_->release_gpu_device(key, 1, true).ok());
    }
  }
}

TEST_P(AuthorityTest, DirectWriteWindowsOutliveTheRecord) {
  const ReplicaKey key = cpu_key("direct");
  ASSERT_TRUE(uma_->allocate_replica(key, 3 * kAuthorityChunk).ok());
  const loader::ByteRange whole{0, 3 * kAuthorityChunk};
  auto grant = uma_->prepare_direct_write(key, &whole, 1);
  ASSERT_TRUE(grant.ok());
  ASSERT_EQ(grant->windows.size(), 1u);
  EXPECT_EQ(grant->windows[0].data, uma_->cpu_base(key));
  for (const ChunkSnapshot& c : uma_->chunk_snapshot(key)) EXPECT_EQ(c.pin_count, 1);
  if (grant->fault_in) {
    // The writers of one memory file take turns at its first touch, whichever grant they hold;
    // another replica's file has turns of its own.
    const ReplicaKey other = cpu_key("direct-other");
    ASSERT_TRUE(uma_->allocate_replica(other, kAuthorityChunk).ok());
    const loader::ByteRange one{0, kAuthorityChunk};
    auto again = uma_->prepare_direct_write(key, &one, 1);
    auto others = uma_->prepare_direct_write(other, &one, 1);
    ASSERT_TRUE(again.ok() && others.ok());
    ASSERT_NE(grant->first_touch, nullptr);
    EXPECT_EQ(again->first_touch, grant->first_touch);
    EXPECT_NE(others->first_touch, grant->first_touch);
    again->keepalive.reset();
    others->keepalive.reset();
    ASSERT_TRUE(uma_->release_replica(other).ok());
  }

  const loader::ByteRange past{kAuthorityChunk, 2 * kAuthorityChunk + 1};
  EXPECT_EQ(uma_->prepare_direct_write(key, &past, 1).status().message(),
            "Direct write range exceeds replica bounds");
  const loader::ByteRange overflow{1, UINT64_MAX};
  EXPECT_EQ(uma_->prepare_direct_write(key, &overflow, 1).status().code(),
            absl::StatusCode::kOutOfRange);

  // A writer still holding its grant keeps the mapping, even after the replica is released.
  ASSERT_TRUE(uma_->release_replica(key).ok());
  std::memset(grant->windows[0].data, 0x5a, 3 * kAuthorityChunk);
  EXPECT_EQ(static_cast<uint8_t>(grant->windows[0].data[3 * kAuthorityChunk - 1]), 0x5a);
  grant->keepalive.reset();
  EXPECT_EQ(uma_->prepare_direct_write(key, &whole, 1).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST(AuthorityPinTest, PinsHoldTheAuthorityAlive) {
  const ReplicaKey key = cpu_key("alive");
  std::shared_ptr<UnifiedMemoryAuthority::PinHandle> pin;
  std::weak_ptr<UnifiedMemoryAuthority> weak;
  {
    auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, true);
    weak = uma;
    ASSERT_TRUE(uma->allocate_replica(key, kAuthorityChunk).ok());
    const uint32_t first[] = {0};
    pin = uma->set_exported(key, MemoryLocation::kCpu, first, 1, true)->pin;
  }
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(weak.lock()->chunk_snapshot(key)[0].pin_count, 1);
  pin.reset();
  EXPECT_TRUE(weak.expired());
}

// Drops CAP_IPC_LOCK from this process's effective set (each test runs in a process of its own),
// so that RLIMIT_MEMLOCK applies to it as to an unprivileged daemon.
bool drop_ipc_lock_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(AuthorityPinTest, FailedPageLockingSwitchesItOffOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer turns mlock into a no-op";
#endif
  auto& caps = common::SystemCapabilities::instance();
  const bool was_enabled = caps.mlock_enabled.load();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  if (!drop_ipc_lock_capability() || setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
    GTEST_SKIP() << "page locking cannot be made to fail here";
  }
  caps.mlock_enabled.store(true);
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/false);
  const ReplicaKey key = cpu_key("mlock");
  ASSERT_TRUE(uma->allocate_replica(key, 2 * kAuthorityChunk).ok());
  common::memory::testing::LogCapture logs;
  const uint32_t chunks[] = {0, 1};
  auto first = uma->set_exported(key, MemoryLocation::kCpu, chunks, 2, true);
  ASSERT_TRUE(first.ok());  // the pin holds even though the pages could not be locked
  EXPECT_FALSE(caps.mlock_enabled.load());
  auto second = uma->prepare_direct_write(key, nullptr, 0);
  EXPECT_TRUE(second.ok());
  EXPECT_LE(logs.count("disabling UMA page pinning"), 1);
  first->pin.reset();
  EXPECT_EQ(uma->chunk_snapshot(key)[0].pin_count, 0);
  setrlimit(RLIMIT_MEMLOCK, &old);
  caps.mlock_enabled.store(was_enabled);
}

struct stat stat_of(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st;
}

// Runs the reader child on `fd` (sent over a socket, as the handle socket sends it): its exit
// status, or -1 when it did not exit.
int run_reader_child(int fd, uint64_t size, uint32_t seed) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);  // dup2 clears close-on-exec
  const std::string size_text = std::to_string(size);
  const std::string seed_text = std::to_string(seed);
  char* argv[] = {const_cast<char*>(MG_MEMFD_READER_CHILD), const_cast<char*>("3"),
                  const_cast<char*>(size_text.c_str()), const_cast<char*>(seed_text.c_str()),
                  nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, MG_MEMFD_READER_CHILD, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(sockets[1]);
  if (spawned != 0) {
    close(sockets[0]);
    return -1;
  }
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  EXPECT_EQ(sendmsg(sockets[0], &msg, 0), 1);
  int status = 0;
  const pid_t reaped = waitpid(child, &status, 0);
  close(sockets[0]);
  return reaped == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The read-only reopen of a sealed memfd region, handed to other processes as clients get it:
// neither it nor a reopen of it for writing can change the bytes, and a second reader sees them
// as they were loaded.
TEST(AuthorityMemfdTest, ASealedRegionReachesOtherProcessesReadOnly) {
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true);
  const ReplicaKey key = cpu_key("shared");
  constexpr uint64_t kBytes = kAuthorityChunk + 12345;
  ASSERT_TRUE(uma->allocate_replica(key, kBytes).ok());
  const std::string data = pattern_bytes(kBytes, 17);
  ASSERT_TRUE(uma->write_cpu_span(key, 0, data.data(), data.size()).ok());
  ASSERT_TRUE(uma->seal_cpu_region(key).ok());
  ASSERT_TRUE(uma->seal_cpu_region(key).ok());  // once is enough; again changes nothing
  for (const char* reader : {"first", "second"}) {
    SCOPED_TRACE(reader);
    absl::StatusOr<int> fd = uma->open_cpu_memfd_readonly(key);
    ASSERT_TRUE(fd.ok()) << fd.status();
    EXPECT_LT(write(*fd, "x", 1), 0);
    EXPECT_NE(fcntl(*fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    EXPECT_EQ(run_reader_child(*fd, kBytes, 17), 0);
    close(*fd);
  }
  EXPECT_EQ(host_bytes_of(*uma, key, kBytes), data);
  // The daemon's own descriptor writes no more either.
  absl::StatusOr<CpuMemfdRegion> region = uma->get_cpu_memfd_region(key);
  ASSERT_TRUE(region.ok()) << region.status();
  EXPECT_LT(pwrite(region->memfd, "x", 1, 0), 0);
  EXPECT_EQ(uma->write_cpu_span(key, 0, "x", 1).code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(uma->seal_cpu_region(cpu_key("none")).code(), absl::StatusCode::kNotFound);
  auto anonymous = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/false);
  ASSERT_TRUE(anonymous->allocate_replica(key, 4096).ok());
  EXPECT_TRUE(anonymous->seal_cpu_region(key).ok());
}

// Pages of a sealed file cannot be punched, and its bytes must stay what its readers were given:
// a release or a new load puts a fresh file into the record instead, and a reader still holding
// the sealed one keeps reading what it held.
TEST(AuthorityMemfdTest, ASealedFileIsNeverWrittenOrPunchedAgain) {
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true);
  const ReplicaKey key = cpu_key("sealed");
  constexpr uint64_t kBytes = 3 * kAuthorityChunk;
  const std::string first = pattern_bytes(kBytes, 1);
  auto load = [&](const std::string& bytes, std::optional<std::vector<uint32_t>> chunks) {
    std::optional<absl::Span<const uint32_t>> listed;
    if (chunks.has_value()) listed = absl::MakeConstSpan(*chunks);
    absl::StatusOr<LoadPlan> plan = uma->plan_load(key, MemoryLocation::kCpu, std::nullopt, listed);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_EQ(plan->chunks, (std::vector<uint32_t>{0, 1, 2}));  // a fresh file is loaded whole
    ASSERT_TRUE(uma->write_cpu_span(key, 0, bytes.data(), bytes.size()).ok());
    ASSERT_TRUE(uma->commit(plan->session_id, MemoryLocation::kCpu, nullptr, 0, std::nullopt).ok());
    ASSERT_TRUE(uma->seal_cpu_region(key).ok());
  };
  auto inode = [&] { return stat_of(uma->get_cpu_memfd_region(key)->memfd).st_ino; };
  auto states = [&] {
    std::vector<uint8_t> out;
    for (const ChunkSnapshot& c : uma->chunk_snapshot(key)) out.push_back(c.cpu_state);
    return out;
  };
  auto read_all = [&](int fd) {
    std::string seen(kBytes, 'x');
    EXPECT_EQ(pread(fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    return seen;
  };
  const std::vector<uint8_t> loaded(3, ChunkState::kLoaded);
  const std::vector<uint8_t> invalidated(3, ChunkState::kInvalidated);

  ASSERT_TRUE(uma->allocate_replica(key, kBytes).ok());
  load(first, std::nullopt);
  absl::StatusOr<int> reader = uma->open_cpu_memfd_readonly(key);
  ASSERT_TRUE(reader.ok()) << reader.status();
  const ino_t sealed_inode = inode();

  // A chunk still in use keeps the whole sealed region: nothing is freed, nothing invalidated.
  {
    absl::StatusOr<UnifiedMemoryAuthority::ReadPin> pin = uma->pin_for_read(key);
    ASSERT_TRUE(pin.ok()) << pin.status();
    ASSERT_TRUE(uma->post_gpu_load_policy(key, kBytes, PostGpuLoadPolicy::kEvictCpu).ok());
    EXPECT_EQ(states(), loaded);
    EXPECT_EQ(inode(), sealed_inode);
    ASSERT_TRUE(uma->post_gpu_load_policy(key, kBytes, PostGpuLoadPolicy::kMarkPreemptible).ok());
    EXPECT_EQ(host_bytes_of(*uma, key, kBytes), first);  // marked, not punched
  }
  // A new load into it (even of one chunk) fills a fresh file, all of it.
  const std::string second = pattern_bytes(kBytes, 2);
  load(second, std::vector<uint32_t>{1});
  EXPECT_NE(inode(), sealed_inode);
  EXPECT_EQ(host_bytes_of(*uma, key, kBytes), second);
  EXPECT_EQ(read_all(*reader), first);

  // Released whole once nothing holds a chunk: no file at all (neither pages nor a descriptor)
  // until the next load, which fills a fresh one.
  const ino_t second_inode = inode();
  ASSERT_TRUE(uma->post_gpu_load_policy(key, kBytes, PostGpuLoadPolicy::kEvictCpu).ok());
  EXPECT_EQ(states(), invalidated);
  EXPECT_FALSE(uma->get_cpu_memfd_region(key).ok());
  EXPECT_EQ(uma->cpu_base(key), nullptr);
  EXPECT_EQ(read_all(*reader), first);
  const std::string third = pattern_bytes(kBytes, 3);
  load(third, std::vector<uint32_t>{2});
  EXPECT_NE(inode(), second_inode);
  EXPECT_EQ(static_cast<uint64_t>(stat_of(uma->get_cpu_memfd_region(key)->memfd).st_size), kBytes);
  EXPECT_EQ(host_bytes_of(*uma, key, kBytes), third);
  EXPECT_EQ(read_all(*reader), first);
  close(*reader);
}

// The first offset at which `a` and `b` differ, or their common length when one starts the other:
// a short line where comparing megabytes would print them all.
size_t first_difference(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return a.size() == b.size() ? std::string::npos : n;
}

// Once sealed, the region takes no write from anyone in the daemon either: not through the
// mapping it was filled through (read-only now), its own descriptor, a host write or a direct
// write grant. Its bytes stay as sealed, and the lanes' road still reads them: vmsplice hands the
// mapping's pages to a pipe as before.
TEST(AuthorityMemfdTest, TheDaemonsOwnMappingOfASealedRegionIsReadOnly) {
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true);
  const ReplicaKey key = cpu_key("sealed-mapping");
  constexpr uint64_t kBytes = 2 * kAuthorityChunk + 100;
  ASSERT_TRUE(uma->allocate_replica(key, kBytes).ok());
  const std::string data = pattern_bytes(kBytes, 23);
  ASSERT_TRUE(uma->write_cpu_span(key, 0, data.data(), data.size()).ok());
  ASSERT_TRUE(uma->seal_cpu_region(key).ok());
  // The mapping follows the file's seal on the authority's own thread.
  ASSERT_TRUE(uma->is_cpu_mapping_read_only(key, absl::Seconds(60)));
  uint8_t* const base = static_cast<uint8_t*>(uma->cpu_base(key));
  ASSERT_NE(base, nullptr);
  const int memfd = uma->get_cpu_memfd_region(key)->memfd;

  struct Case {
    const char* name;
    std::function<bool()> refused;  // tries to write 'Z' at byte 5; true when refused
  };
  const Case cases[] = {
      {"a store through the daemon's mapping",
       [&] {
         // The kernel stores into the buffer of a read as the process would: EFAULT when the
         // page is not writable (a store of the test's own would end the program).
         int pipe_ends[2];
         if (pipe(pipe_ends) != 0) return false;
         const bool refused = write(pipe_ends[1], "Z", 1) == 1 &&
                              read(pipe_ends[0], base + 5, 1) < 0 && errno == EFAULT;
         close(pipe_ends[0]);
         close(pipe_ends[1]);
         return refused;
       }},
      {"a write through the daemon's memfd", [&] { return pwrite(memfd, "Z", 1, 5) < 0; }},
      {"a host write",
       [&] { return absl::IsPermissionDenied(uma->write_cpu_span(key, 5, "Z", 1)); }},
      {"a direct write grant",
       [&] {
         const loader::ByteRange range{5, 1};
         return absl::IsPermissionDenied(uma->prepare_direct_write(key, &range, 1).status());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused());
    EXPECT_EQ(first_difference(host_bytes_of(*uma, key, kBytes), data), std::string::npos);
  }
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  iovec piece{base + kAuthorityChunk, 4096};
  EXPECT_EQ(vmsplice(pipe_ends[1], &piece, 1, 0), 4096);
  std::string spliced(4096, '\0');
  EXPECT_EQ(read(pipe_ends[0], spliced.data(), spliced.size()), 4096);
  EXPECT_EQ(spliced, data.substr(kAuthorityChunk, 4096));
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

// Holds every step of a turning to read-only until released, counting the steps.
struct StepGate {
  bool holding() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return steps > 0; }
  absl::Mutex mu;
  int steps ABSL_GUARDED_BY(mu) = 0;
  bool released ABSL_GUARDED_BY(mu) = false;
};

// A region larger than one protection step turns read-only on the authority's own thread, not on
// the sealing one, and not under the authority's lock: while it turns, the seal has returned and
// the authority answers other calls. One released before its turn is left alone.
TEST(AuthorityMemfdTest, ALargeSealedRegionTurnsReadOnlyBesideTheSeal) {
  StepGate gate;  // outlives the authority, whose thread runs the hook
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true);
  uma->set_read_only_step_hook_for_testing([&gate] {
    absl::MutexLock lock(&gate.mu);
    ++gate.steps;
    gate.mu.Await(absl::Condition(&gate.released));
  });
  constexpr uint64_t kBytes = (uint64_t{64} << 20) + 4096;  // two steps
  const ReplicaKey large = cpu_key("sealed-large");
  const ReplicaKey dropped = cpu_key("sealed-dropped");
  const ReplicaKey later = cpu_key("sealed-later");
  for (const ReplicaKey& key : {large, dropped, later}) {
    ASSERT_TRUE(uma->allocate_replica(key, kBytes).ok());
    ASSERT_TRUE(uma->write_cpu_span(key, kBytes - 1, "y", 1).ok());
  }
  EXPECT_FALSE(uma->is_cpu_mapping_read_only(large));  // not sealed

  absl::Notification sealed;
  std::thread sealing([&] {
    EXPECT_TRUE(uma->seal_cpu_region(large).ok());
    sealed.Notify();
  });
  {
    absl::MutexLock lock(&gate.mu);
    EXPECT_TRUE(
        gate.mu.AwaitWithTimeout(absl::Condition(&gate, &StepGate::holding), absl::Seconds(60)));
  }
  // The first step is held. The bounds below are reached only when the turning blocks the seal
  // or the authority; then the gate is opened and the test fails.
  EXPECT_TRUE(sealed.WaitForNotificationWithTimeout(absl::Seconds(10)));
  absl::Notification answered;
  std::thread other([&] {
    EXPECT_FALSE(uma->is_cpu_mapping_read_only(large));  // still turning
    EXPECT_TRUE(uma->cpu_chunk_state(large, 0).ok());
    // Queued behind the large one, and released before its turn.
    EXPECT_TRUE(uma->seal_cpu_region(dropped).ok());
    EXPECT_TRUE(uma->release_replica(dropped).ok());
    answered.Notify();
  });
  EXPECT_TRUE(answered.WaitForNotificationWithTimeout(absl::Seconds(10)));
  {
    absl::MutexLock lock(&gate.mu);
    gate.released = true;
  }
  sealing.join();
  other.join();

  ASSERT_TRUE(uma->is_cpu_mapping_read_only(large, absl::Seconds(60)));
  // Turned after the dropped one's turn: by then that one was passed over, unturned.
  ASSERT_TRUE(uma->seal_cpu_region(later).ok());
  ASSERT_TRUE(uma->is_cpu_mapping_read_only(later, absl::Seconds(60)));
  {
    absl::MutexLock lock(&gate.mu);
    EXPECT_EQ(gate.steps, 4);  // two for each region turned
  }
  uint8_t* const last = static_cast<uint8_t*>(uma->cpu_base(large)) + kBytes - 1;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], "Z", 1), 1);
  EXPECT_LT(read(pipe_ends[0], last, 1), 0);  // the kernel's store into the page is refused
  EXPECT_EQ(errno, EFAULT);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_EQ(*last, 'y');
}

// A chunk's release gives back only the pages that lie wholly inside it, for a memory file (a
// punch) as for an anonymous mapping (advice): a page it shares with a neighbour keeps every
// byte, its own part included, and is not written in place. Chunks here are a page and a half.
TEST(AuthorityReleaseTest, AReleaseNeverWritesAPageItSharesWithANeighbour) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t chunk = page + page / 2;
  const uint64_t bytes = 3 * chunk;  // chunk 1 is [1.5, 3) pages: page 2 alone lies inside it
  for (const bool memfd : {true, false}) {
    SCOPED_TRACE(memfd ? "memfd" : "anonymous");
    auto uma = UnifiedMemoryAuthority::create(chunk, memfd);
    const ReplicaKey key = cpu_key("shared-pages");
    ASSERT_TRUE(uma->allocate_replica(key, bytes).ok());
    const std::string data = pattern_bytes(bytes, 29);
    ASSERT_TRUE(uma->write_cpu_span(key, 0, data.data(), data.size()).ok());
    // Chunks 0 and 2 pinned by an export: the eviction can only take chunk 1.
    const uint32_t held[] = {0, 2};
    absl::StatusOr<UnifiedMemoryAuthority::ExportResult> exported =
        uma->set_exported(key, MemoryLocation::kCpu, held, 2, true);
    ASSERT_TRUE(exported.ok()) << exported.status();
    ASSERT_TRUE(uma->post_gpu_load_policy(key, chunk, PostGpuLoadPolicy::kEvictCpu).ok());
    ASSERT_EQ(uma->cpu_chunk_state(key, 1).value_or(0), ChunkState::kInvalidated);
    ASSERT_EQ(uma->cpu_chunk_state(key, 0).value_or(0), ChunkState::kAllocated);

    const std::string now = host_bytes_of(*uma, key, bytes);
    EXPECT_EQ(first_difference(now.substr(0, 2 * page), data.substr(0, 2 * page)),
              std::string::npos)
        << "page 0 or 1 written";
    EXPECT_EQ(first_difference(now.substr(2 * page, page), std::string(page, '\0')),
              std::string::npos)
        << "page 2 not given back";
    EXPECT_EQ(first_difference(now.substr(3 * page), data.substr(3 * page)), std::string::npos)
        << "page 3 or 4 written";
  }
}

// Every open memory file of a host region counts against the descriptor budget until it closes:
// past the budget a region is refused, naming the bound, and nothing is kept; a released region
// that a reader still maps keeps its share until the reader lets go; a sealed region renewed for
// a new load needs a share for its fresh file. Anonymous regions hold no descriptor.
TEST(AuthorityMemfdTest, EachMemoryFileCountsAgainstTheDescriptorBudgetUntilItCloses) {
  common::DescriptorBudget budget(/*limit=*/3, /*reserve=*/0);
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true,
                                            GpuUuidRegistry::instance(), nullptr, nullptr, &budget);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(uma->allocate_replica(cpu_key(id), 4096).ok());
  EXPECT_EQ(budget.held(), 3u);
  EXPECT_EQ(uma->allocate_replica(cpu_key("d"), 4096),
            absl::ResourceExhaustedError(
                "host replica memory file: descriptor reserve reached: 3 descriptors held for "
                "clients, the last 0 of RLIMIT_NOFILE 3 kept for connections, loads and files"));
  EXPECT_FALSE(uma->has_allocation(cpu_key("d")));

  absl::StatusOr<UnifiedMemoryAuthority::ReadPin> reader = uma->pin_for_read(cpu_key("a"));
  ASSERT_TRUE(reader.ok()) << reader.status();
  ASSERT_TRUE(uma->release_replica(cpu_key("a")).ok());
  EXPECT_EQ(budget.held(), 3u);  // still mapped by its reader
  reader->pin.reset();
  EXPECT_EQ(budget.held(), 2u);
  ASSERT_TRUE(uma->allocate_replica(cpu_key("d"), 4096).ok());

  // A load into a sealed region needs a fresh file beside the sealed one.
  const ReplicaKey d = cpu_key("d");
  ASSERT_TRUE(uma->seal_cpu_region(d).ok());
  EXPECT_EQ(uma->plan_load(d, MemoryLocation::kCpu, std::nullopt, std::nullopt).status().code(),
            absl::StatusCode::kResourceExhausted);
  ASSERT_TRUE(uma->release_replica(cpu_key("b")).ok());
  ASSERT_TRUE(uma->plan_load(d, MemoryLocation::kCpu, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(budget.held(), 2u);  // c, and d's fresh file; the sealed one is closed

  auto anonymous =
      UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/false,
                                     GpuUuidRegistry::instance(), nullptr, nullptr, &budget);
  ASSERT_TRUE(anonymous->allocate_replica(cpu_key("e"), 4096).ok());
  EXPECT_EQ(budget.held(), 2u);
  uma.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The prefaulted host reserve.

constexpr uint64_t kReserveBytes = 1 << 20;
constexpr absl::Duration kRefillWait = absl::Seconds(30);

TEST(HostReserveTest, RegionsOfAnySizeAreMadeFromTheReserve) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    uint64_t bytes;
    uint64_t allocated;  // bytes the file holds pages for before any write
  };
  const Case cases[] = {
      {"shorter_frees_the_tail", kReserveBytes / 2 + 100,
       (kReserveBytes / 2 + 100 + page - 1) / page * page},
      {"equal", kReserveBytes, kReserveBytes},
      {"longer_has_a_fresh_tail", 2 * kReserveBytes + 1, kReserveBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HostMemfdReserve> reserve = HostMemfdReserve::create(kReserveBytes);
    ASSERT_NE(reserve, nullptr);
    ASSERT_TRUE(reserve->ready());
    auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true,
                                              GpuUuidRegistry::instance(), reserve);
    const ReplicaKey key = cpu_key(c.name);
    ASSERT_TRUE(uma->allocate_replica(key, c.bytes).ok());
    EXPECT_EQ(reserve->taken(), 1u);
    absl::StatusOr<CpuMemfdRegion> region = uma->get_cpu_memfd_region(key);
    ASSERT_TRUE(region.ok()) << region.status();
    const struct stat st = stat_of(region->memfd);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.bytes);
    EXPECT_EQ(static_cast<uint64_t>(st.st_blocks) * 512, c.allocated);
    const int seals = fcntl(region->memfd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
    EXPECT_EQ(host_bytes_of(*uma, key, c.bytes), std::string(c.bytes, '\0'));
    const std::string data = pattern_bytes(c.bytes, 5);
    ASSERT_TRUE(uma->write_cpu_span(key, 0, data.data(), data.size()).ok());
    EXPECT_EQ(host_bytes_of(*uma, key, c.bytes), data);
    // The reserve's bytes come mapped, every page present: windows in them are warm, windows
    // reaching past them are not.
    const uint64_t inside = std::min(c.bytes, kReserveBytes);
    const loader::ByteRange ranges[] = {{0, inside}, {0, c.bytes}};
    absl::StatusOr<loader::DirectWriteGrant> grant = uma->prepare_direct_write(key, ranges, 2);
    ASSERT_TRUE(grant.ok()) << grant.status();
    const uint64_t warm_pages = (inside + page - 1) / page;
    std::vector<unsigned char> present(warm_pages);
    ASSERT_EQ(mincore(grant->windows[0].data, inside, present.data()), 0);
    EXPECT_EQ(std::count_if(present.begin(), present.end(),
                            [](unsigned char p) { return (p & 1) != 0; }),
              static_cast<long>(warm_pages));
    EXPECT_TRUE(grant->windows[0].warm);
    EXPECT_EQ(grant->windows[1].warm, c.bytes <= kReserveBytes);
    EXPECT_EQ(grant->windows[1].file_fd, region->memfd);
  }
}

TEST(HostReserveTest, ReleasedRegionsAreNeverHandedOutAgain) {
  std::shared_ptr<HostMemfdReserve> reserve = HostMemfdReserve::create(kReserveBytes);
  ASSERT_NE(reserve, nullptr);
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true,
                                            GpuUuidRegistry::instance(), reserve);
  const std::string first = pattern_bytes(kReserveBytes, 1);
  const ReplicaKey a = cpu_key("a");
  ASSERT_TRUE(uma->allocate_replica(a, kReserveBytes).ok());
  ASSERT_TRUE(uma->write_cpu_span(a, 0, first.data(), first.size()).ok());
  // A client still holds the released region's file.
  absl::StatusOr<int> held = uma->open_cpu_memfd_readonly(a);
  ASSERT_TRUE(held.ok()) << held.status();
  ASSERT_TRUE(uma->release_replica(a).ok());

  ASSERT_TRUE(reserve->wait_ready(kRefillWait));  // refilled after the take
  const ReplicaKey b = cpu_key("b");
  ASSERT_TRUE(uma->allocate_replica(b, kReserveBytes).ok());
  EXPECT_EQ(reserve->taken(), 2u);
  absl::StatusOr<CpuMemfdRegion> region = uma->get_cpu_memfd_region(b);
  ASSERT_TRUE(region.ok()) << region.status();
  EXPECT_NE(stat_of(region->memfd).st_ino, stat_of(*held).st_ino);
  EXPECT_EQ(host_bytes_of(*uma, b, kReserveBytes), std::string(kReserveBytes, '\0'));
  const std::string second = pattern_bytes(kReserveBytes, 2);
  ASSERT_TRUE(uma->write_cpu_span(b, 0, second.data(), second.size()).ok());
  std::string seen(kReserveBytes, 'x');
  ASSERT_EQ(pread(*held, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  EXPECT_EQ(seen, first);
  close(*held);
}

// The next file is made once the load into the taken one ended, not beside it.
TEST(HostReserveTest, RefillWaitsUntilTheLoadIntoTheTakenFileEnded) {
  enum class End { kCommit, kAbort, kRelease };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"commit", End::kCommit}, {"abort", End::kAbort}, {"release", End::kRelease}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HostMemfdReserve> reserve = HostMemfdReserve::create(kReserveBytes);
    ASSERT_NE(reserve, nullptr);
    auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true,
                                              GpuUuidRegistry::instance(), reserve);
    const ReplicaKey key = cpu_key(c.name);
    ASSERT_TRUE(uma->allocate_replica(key, kReserveBytes).ok());
    ASSERT_EQ(reserve->taken(), 1u);
    absl::StatusOr<LoadPlan> plan =
        uma->plan_load(key, MemoryLocation::kCpu, std::nullopt, std::nullopt);
    ASSERT_TRUE(plan.ok()) << plan.status();
    // Nothing asked for a refill yet, so none can finish meanwhile.
    EXPECT_FALSE(reserve->wait_ready(absl::Milliseconds(50)));
    switch (c.end) {
      case End::kCommit:
        ASSERT_TRUE(
            uma->commit(plan->session_id, MemoryLocation::kCpu, nullptr, 0, std::nullopt).ok());
        break;
      case End::kAbort:
        ASSERT_TRUE(uma->abort(plan->session_id).ok());
        break;
      case End::kRelease:
        ASSERT_TRUE(uma->release_replica(key).ok());
        break;
    }
    EXPECT_TRUE(reserve->wait_ready(kRefillWait));
  }
}

TEST(HostReserveTest, OnlyMemfdRegionsTakeTheReserveAndAnEmptyOneFallsBack) {
  std::shared_ptr<HostMemfdReserve> reserve = HostMemfdReserve::create(kReserveBytes);
  ASSERT_NE(reserve, nullptr);
  auto anonymous = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/false,
                                                  GpuUuidRegistry::instance(), reserve);
  ASSERT_TRUE(anonymous->allocate_replica(cpu_key("anon"), kReserveBytes).ok());
  EXPECT_EQ(reserve->taken(), 0u);
  EXPECT_TRUE(reserve->ready());

  // Regions keep being made while the reserve is empty; the reserve never fails an allocation.
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true,
                                            GpuUuidRegistry::instance(), reserve);
  int warm = 0;
  for (int i = 0; i < 4; ++i) {
    const ReplicaKey key = cpu_key(absl::StrCat("r", i));
    ASSERT_TRUE(uma->allocate_replica(key, kReserveBytes).ok());
    absl::StatusOr<CpuMemfdRegion> region = uma->get_cpu_memfd_region(key);
    ASSERT_TRUE(region.ok()) << region.status();
    EXPECT_EQ(static_cast<uint64_t>(stat_of(region->memfd).st_size), kReserveBytes);
    const loader::ByteRange all{0, kReserveBytes};
    absl::StatusOr<loader::DirectWriteGrant> grant = uma->prepare_direct_write(key, &all, 1);
    ASSERT_TRUE(grant.ok()) << grant.status();
    warm += grant->windows[0].warm ? 1 : 0;  // only a region made from the reserve
  }
  EXPECT_EQ(static_cast<uint64_t>(warm), reserve->taken());
  EXPECT_GE(reserve->taken(), 1u);
  EXPECT_LE(reserve->taken(), 4u);
  EXPECT_EQ(HostMemfdReserve::create(0), nullptr);
}

// Small regions of a memfd-backed authority with a packed arena: no file each, so nothing to hand
// a reader, and since their pages are shared, no release policy of one touches another's bytes.
TEST(AuthorityPackedTest, SmallRegionsTakeNoFileAndKeepTheirNeighboursBytes) {
  std::shared_ptr<PackedHostArena> arena = PackedHostArena::create();
  auto uma = UnifiedMemoryAuthority::create(kAuthorityChunk, /*memfd_backed=*/true,
                                            GpuUuidRegistry::instance(), nullptr, arena);
  const int files_before = testing::host_region_memfds();
  std::vector<ReplicaKey> keys;
  std::vector<std::string> bytes;
  for (int i = 0; i < 200; ++i) {
    keys.push_back(cpu_key(absl::StrCat("small", i)));
    bytes.push_back(pattern_bytes(100 + i, i));
    ASSERT_TRUE(uma->allocate_replica(keys.back(), bytes.back().size()).ok());
    ASSERT_TRUE(uma->write_cpu_span(keys.back(), 0, bytes.back().data(), bytes.back().size()).ok());
  }
  EXPECT_EQ(testing::host_region_memfds(), files_before);
  EXPECT_EQ(arena->stats().regions, 200u);
  EXPECT_TRUE(uma->cpu_region_packed(keys[0]));
  EXPECT_EQ(uma->get_cpu_memfd_region(keys[0]).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(uma->open_cpu_memfd_readonly(keys[0]).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(uma->seal_cpu_region(keys[0]).ok());

  // A region past the arena's largest is a memory file of its own.
  const ReplicaKey large = cpu_key("large");
  ASSERT_TRUE(uma->allocate_replica(large, arena->max_region_bytes() + 1).ok());
  EXPECT_FALSE(uma->cpu_region_packed(large));
  EXPECT_TRUE(uma->get_cpu_memfd_region(large).ok());
  EXPECT_EQ(testing::host_region_memfds(), files_before + 1);

  for (int i = 0; i < 200; i += 2) {
    ASSERT_TRUE(uma->post_gpu_load_policy(keys[i], bytes[i].size(), PostGpuLoadPolicy::kEvictCpu)
                    .ok());
    ASSERT_TRUE(uma->post_gpu_load_policy(keys[i + 1], bytes[i + 1].size(),
                                          PostGpuLoadPolicy::kMarkPreemptible)
                    .ok());
    const uint32_t chunk = 0;
    ASSERT_TRUE(uma->acquire_stable_lease(keys[i], &chunk, 1).ok());
    auto pinned = uma->pin_for_read(keys[i + 1]);
    ASSERT_TRUE(pinned.ok()) << pinned.status();
  }
  ASSERT_TRUE(uma->release_replica(keys[10]).ok());
  EXPECT_EQ(arena->stats().regions, 199u);
  for (int i = 0; i < 200; ++i) {
    if (i == 10) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(host_bytes_of(*uma, keys[i], bytes[i].size()), bytes[i]);
    EXPECT_EQ(uma->cpu_chunk_state(keys[i], 0).value_or(ChunkState::kInvalidated),
              i % 2 == 0 ? ChunkState::kStableHeld : ChunkState::kAllocated);
  }
}

// The reserve's own memory files: their mappings and their descriptors in this process.
struct ReserveFiles {
  int mappings = 0;
  int descriptors = 0;
  bool operator==(const ReserveFiles&) const = default;
  friend void PrintTo(const ReserveFiles& f, std::ostream* os) {
    *os << "{mappings=" << f.mappings << " descriptors=" << f.descriptors << "}";
  }
};
ReserveFiles reserve_files() {
  constexpr char kName[] = "/memfd:marrowgate_uma";
  ReserveFiles out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(kName) != std::string::npos) ++out.mappings;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().find(kName) != std::string::npos) ++out.descriptors;
  }
  return out;
}

// A reserve that goes with its file still ready gives back both the file and its mapping.
TEST(HostReserveTest, DestructionGivesBackTheReadyFile) {
  const ReserveFiles before = reserve_files();
  std::shared_ptr<HostMemfdReserve> reserve = HostMemfdReserve::create(kReserveBytes);
  ASSERT_NE(reserve, nullptr);
  ASSERT_TRUE(reserve->ready());
  EXPECT_EQ(reserve_files(), (ReserveFiles{before.mappings + 1, before.descriptors + 1}));
  reserve.reset();
  EXPECT_EQ(reserve_files(), before);
}

TEST(HostReserveTest, DestructionStopsARefillInProgress) {
  // Several fill steps, so that the destructor meets the refill between two of them.
  constexpr uint64_t kBytes = 96 * kReserveBytes;
  for (int i = 0; i < 10; ++i) {
    std::shared_ptr<HostMemfdReserve> reserve = HostMemfdReserve::create(kBytes);
    ASSERT_NE(reserve, nullptr);
    const HostMemfdReserve::File file = reserve->take();
    ASSERT_GE(file.fd, 0);
    ASSERT_NE(file.base, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(stat_of(file.fd).st_size), kBytes);
    EXPECT_EQ(fcntl(file.fd, F_GET_SEALS), 0);
    // The mapping is the file's: a store through it is in the file.
    file.base[kBytes - 1] = 0x5a;
    uint8_t last = 0;
    ASSERT_EQ(pread(file.fd, &last, 1, static_cast<off_t>(kBytes - 1)), 1);
    EXPECT_EQ(last, 0x5a);
    munmap(file.base, kBytes);
    close(file.fd);
    reserve->refill();
    reserve.reset();  // the refill just started; the destructor stops and joins it
  }
}

}  // namespace
}  // namespace marrowgate::store::replica
