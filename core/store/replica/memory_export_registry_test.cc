/*
 * Checks that exporting chunks and withdrawing them leaves the right traces in the authority's
 * marks and lease counts, the registrar's tensors and the registry's own entries. The fixture
 * gives each test a new authority and fills host replicas with a known byte pattern; tests then
 * export chunks by index and compare the returned record with what the fake registrar holds.
 * Failure tests make the registrar refuse and look at what is left behind. A registrar has to
 * outlive any export still held by a registry, because destroying the registry withdraws those
 * exports through it.
 */
#include "core/store/replica/memory_export_registry.h"

#include <string>
#include <vector>

#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/replica/testing/fake_tensor_registrar.h"
#include "core/store/replica/testing/replica_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using testing::cpu_key;
using testing::FakeTensorRegistrar;

// Chunk indexes turn into byte offsets by multiplying with this, so chunk 3 starts at byte
// 3145728.
constexpr uint64_t kExportChunk = 1 << 20;

class ExportRegistryTest : public ::testing::Test {
 protected:
  // A new authority per test means marks and leases do not carry over, which lets the tests reuse
  // the artifact id "art". The meter provider belongs to the process, so its measurements do carry
  // over.
  void SetUp() override {
    common::otel::testing::process_recording_meter_provider();
    uma_ = UnifiedMemoryAuthority::create(kExportChunk, /*memfd_backed=*/true);
  }
  // Being a void helper, a failed ASSERT here ends only the helper; the calling test goes on and
  // fails at its later checks.
  void allocate(const ReplicaKey& key, uint64_t bytes) {
    ASSERT_TRUE(uma_->allocate_replica(key, bytes).ok());
    std::string data(bytes, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk size, so neighbouring
    // chunks start at different points of it: chunk 0 begins with 0, chunk 1 with 39. A range read
    // from the wrong chunk therefore shows up as a mismatch, which constant bytes would hide.
    for (uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(uma_->write_cpu_span(key, 0, data.data(), data.size()).ok());
    data_ = data;
  }
  // The index is used as given, so the chunk must exist in the replica.
  int32_t lease_count(const ReplicaKey& key, uint32_t chunk) {
    return uma_->chunk_snapshot(key)[chunk].stable_lease_count;
  }

  std::shared_ptr<UnifiedMemoryAuthority> uma_;
  // Holds the bytes of the latest allocate call only; a second call replaces them.
  std::string data_;
};

TEST_F(ExportRegistryTest, ExportsRunsOfChunksWithTheirBytesAndUnexportsThem) {
  const ReplicaKey key = cpu_key("art");
  allocate(key, 9 * kExportChunk + kExportChunk / 2);
  MemoryExportRegistry registry(uma_);
  FakeTensorRegistrar comm;
  // Unsorted and with 4 twice on purpose. The export has to come out as the runs 3-5 and 9, in
  // chunk order. The replica is nine and a half chunks long, so chunk 9 is the short last one and
  // its range covers half a chunk.
  const std::vector<uint32_t> chunks = {5, 3, 4, 4, 9};
  auto record =
      registry.export_chunks(key, MemoryLocation::kCpu, chunks.data(), chunks.size(), comm);
  ASSERT_TRUE(record.ok()) << record.status();
  // Fatal, because the loop and the reads below index both keys.
  ASSERT_EQ(record->tensor_keys.size(), 2u);
  EXPECT_EQ(record->sizes, (std::vector<uint64_t>{3 * kExportChunk, kExportChunk / 2}));
  EXPECT_EQ(record->mem_type, 0);
  EXPECT_EQ(record->device_id, -1);
  EXPECT_EQ(record->artifact_size, 9 * kExportChunk + kExportChunk / 2);
  for (size_t k = 0; k < 2; ++k) {
    const std::string& tk = record->tensor_keys[k];
    SCOPED_TRACE(tk);
    // The number in the key is the position of the range in the record, not a chunk index: the run
    // starting at chunk 3 is 0 and the one at chunk 9 is 1.
    const std::string head = absl::StrCat("art_CPU_chunk_", k, "_");
    ASSERT_EQ(tk.substr(0, head.size()), head);
    EXPECT_EQ(tk.size(), head.size() + 32);  // the random suffix
  }
  // A peer reads exactly the bytes of each range, through the mapping and from the memfd that
  // the lanes send from.
  EXPECT_EQ(comm.read_host(record->tensor_keys[0]),
            data_.substr(3 * kExportChunk, 3 * kExportChunk));
  EXPECT_EQ(comm.read_host(record->tensor_keys[1]), data_.substr(9 * kExportChunk));
  EXPECT_EQ(comm.read_file(record->tensor_keys[0]),
            data_.substr(3 * kExportChunk, 3 * kExportChunk));
  EXPECT_EQ(comm.read_file(record->tensor_keys[1]), data_.substr(9 * kExportChunk));
  // Chunks 3, 4, 5 and 9; the repeated 4 counts once.
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 4u);
  // No lease existed before, so this one was taken by the export itself and has to be gone after
  // the unexport below.
  EXPECT_EQ(lease_count(key, 3), 1);

  ASSERT_TRUE(registry.unexport_chunks(key, *record, comm).ok());
  EXPECT_EQ(comm.size(), 0u);
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 0u);
  EXPECT_EQ(lease_count(key, 3), 0);
  EXPECT_EQ(registry.entry_count(), 0u);
}

TEST_F(ExportRegistryTest, FailedRegistrationUndoesEverything) {
  const ReplicaKey key = cpu_key("art");
  allocate(key, 4 * kExportChunk);
  MemoryExportRegistry registry(uma_);
  FakeTensorRegistrar comm;
  // Positions count from zero, so the first range registers and the second is refused. That makes
  // the undo withdraw a registration that had succeeded, not just stop early.
  comm.fail_register_at(1);  // the second range
  // The gap at chunk 1 is what yields two ranges; adjacent chunks would form one, and the refusal
  // at position 1 would not be reached.
  const std::vector<uint32_t> chunks = {0, 2};
  auto record =
      registry.export_chunks(key, MemoryLocation::kCpu, chunks.data(), chunks.size(), comm);
  EXPECT_EQ(record.status(), absl::InternalError("Failed to register CPU chunk-range tensor"));
  EXPECT_EQ(comm.size(), 0u);
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 0u);
  EXPECT_EQ(lease_count(key, 0), 0);
  EXPECT_EQ(registry.entry_count(), 0u);
  // Released chunks can be evicted again: nothing is left pinned.
  EXPECT_TRUE(uma_->post_gpu_load_policy(key, 4 * kExportChunk, PostGpuLoadPolicy::kEvictCpu).ok());
  // The state is checked besides the status, so the test passes only if the eviction really
  // reached chunk 0.
  EXPECT_EQ(*uma_->cpu_chunk_state(key, 0), ChunkState::kInvalidated);
}

TEST_F(ExportRegistryTest, RefusalsLeaveNoMarks) {
  const ReplicaKey key = cpu_key("art");
  allocate(key, 2 * kExportChunk);
  MemoryExportRegistry registry(uma_);
  FakeTensorRegistrar comm;
  // Chunk 0 is valid and 7 lies past the two-chunk replica, so a mark set on chunk 0 before the
  // refusal would show in the count below.
  const uint32_t beyond[] = {0, 7};
  EXPECT_EQ(registry.export_chunks(key, MemoryLocation::kCpu, beyond, 2, comm).status().code(),
            absl::StatusCode::kOutOfRange);
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 0u);
  // A zero count is an error even though the pointer is valid; an empty export is not treated as a
  // success.
  EXPECT_EQ(registry.export_chunks(key, MemoryLocation::kCpu, beyond, 0, comm).status(),
            absl::InvalidArgumentError("No chunks specified for export"));
  EXPECT_EQ(registry.export_chunks(key, MemoryLocation::kDisk, beyond, 1, comm).status(),
            absl::InvalidArgumentError("Invalid location for export"));
  // Only chunk 0 is passed, so the index is fine and the missing GPU memory is what refuses the
  // call.
  EXPECT_EQ(registry.export_chunks(key, MemoryLocation::kGpu, beyond, 1, comm).status(),
            absl::FailedPreconditionError("GPU base not available"));
  // An empty record means nothing was exported, so withdrawing it succeeds even though the
  // registry has no entry for the key.
  EXPECT_TRUE(registry.unexport_chunks(key, ChunkExportRecord{}, comm).ok());
}

TEST_F(ExportRegistryTest, FailedUnexportKeepsTheExportForARetry) {
  const ReplicaKey key = cpu_key("art");
  allocate(key, kExportChunk);
  // Declared before the registry so that it is destroyed after it; an early return from a failed
  // ASSERT could leave an export for the destructor to withdraw.
  FakeTensorRegistrar comm;
  MemoryExportRegistry registry(uma_);
  const uint32_t all[] = {0};
  auto record = registry.export_chunks(key, MemoryLocation::kCpu, all, 1, comm);
  ASSERT_TRUE(record.ok());
  comm.fail_unregister(absl::DeadlineExceededError("reads in flight"));
  EXPECT_EQ(registry.unexport_chunks(key, *record, comm).code(),
            absl::StatusCode::kDeadlineExceeded);
  // The entry and the mark both have to survive the failure, since the retry below passes the same
  // record and relies on them.
  EXPECT_EQ(registry.entry_count(), 1u);
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 1u);
  comm.fail_unregister(absl::OkStatus());
  EXPECT_TRUE(registry.unexport_chunks(key, *record, comm).ok());
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 0u);
}

TEST_F(ExportRegistryTest, ReusesExistingLeasesAndDestructionWithdrawsExports) {
  const ReplicaKey key = cpu_key("art");
  allocate(key, 2 * kExportChunk);
  FakeTensorRegistrar comm;
  const uint32_t all[] = {0, 1};
  // Taken before the export so that the registry finds both chunks already leased.
  auto lease = uma_->acquire_stable_lease(key, all, 2);
  ASSERT_TRUE(lease.ok());
  {
    MemoryExportRegistry registry(uma_);
    ASSERT_TRUE(registry.export_chunks(key, MemoryLocation::kCpu, all, 2, comm).ok());
    EXPECT_EQ(lease_count(key, 0), 1);  // reused, not a second lease
    EXPECT_EQ(comm.size(), 1u);
  }
  EXPECT_EQ(comm.size(), 0u);
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 0u);
  EXPECT_EQ(lease_count(key, 0), 1);  // the caller's own lease stays
  // Released here so that the second export finds no lease and has to take its own.
  EXPECT_TRUE(uma_->release_stable_lease(*lease).ok());

  // An export that took a lease of its own ends it when the registry goes: left behind, it would
  // keep the bytes reserved in the stable tier for good.
  {
    MemoryExportRegistry registry(uma_);
    ASSERT_TRUE(registry.export_chunks(key, MemoryLocation::kCpu, all, 2, comm).ok());
    EXPECT_EQ(lease_count(key, 1), 1);
  }
  EXPECT_EQ(comm.size(), 0u);
  EXPECT_EQ(uma_->exported_chunk_count(key, MemoryLocation::kCpu), 0u);
  EXPECT_EQ(lease_count(key, 0), 0);
  EXPECT_EQ(lease_count(key, 1), 0);
}

// Each export counts once under its location; the gauge reports the entries that hold host pins.
TEST_F(ExportRegistryTest, ExportsAreCountedAndPinnedEntriesObserved) {
  auto metrics = common::otel::testing::process_recording_meter_provider();
  const ReplicaKey gpu{"art", std::nullopt, {DeviceKey::Kind::kGpu, 0, ""}, 0};
  ASSERT_TRUE(uma_->allocate_replica(gpu, 2 * kExportChunk).ok());
  ASSERT_TRUE(uma_->allocate_gpu(gpu, 0).ok());
  const ReplicaKey cpu = cpu_key("art");
  allocate(cpu, 2 * kExportChunk);
  FakeTensorRegistrar comm;
  MemoryExportRegistry registry(uma_);
  // Adds up the counter's measurements for one location, over everything the process has recorded
  // so far.
  const auto counted = [&](const char* location) {
    double sum = 0;
    for (const auto& m : metrics->measurements("mw_ex_registrations_total")) {
      if (common::otel::testing::attribute_string(m.attributes, "location") == location) {
        sum += m.value;
      }
    }
    return sum;
  };
  // Earlier tests in the same process may have counted exports too, so the checks below compare
  // against these starting values instead of zero.
  const double gpu_before = counted("gpu"), cpu_before = counted("cpu");
  const uint32_t chunks[] = {0, 1};
  ASSERT_TRUE(registry.export_chunks(gpu, MemoryLocation::kGpu, chunks, 2, comm).ok());
  ASSERT_TRUE(registry.export_chunks(cpu, MemoryLocation::kCpu, chunks, 2, comm).ok());
  // One call with two chunks adds one, not two.
  EXPECT_EQ(counted("gpu"), gpu_before + 1);
  EXPECT_EQ(counted("cpu"), cpu_before + 1);
  const auto observed = metrics->collect("mw_ex_keepalive_gauge");
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed.back().value, 1);  // the host export's pin; the GPU one holds none
  EXPECT_EQ(common::otel::testing::attribute_string(observed.back().attributes, "location"), "cpu");
}

// The road peers read an export through: with RDMA every range is registered with the adapter and
// read directly; without it a GPU range goes through the GPU's staging channel (its memory cannot
// be sent from) and a host range is sent from its own memory, never through a GPU's stager.
TEST_F(ExportRegistryTest, EachLocationIsRegisteredForTheRoadItsPeersReadThrough) {
  // The last three flags are the options expected at registration; rdma is the input given to the
  // fake registrar.
  struct Case {
    const char* name;
    MemoryLocation location;
    bool rdma;
    bool register_mr, gpu_staging_route, direct_rdma_enabled;
  };
  // Registration with the adapter and direct reads follow rdma for both locations. The staging
  // route is set in just one row, GPU memory without RDMA.
  const Case cases[] = {
      {"host_over_tcp", MemoryLocation::kCpu, false, false, false, false},
      {"host_over_rdma", MemoryLocation::kCpu, true, true, false, true},
      {"gpu_over_tcp", MemoryLocation::kGpu, false, false, true, false},
      {"gpu_over_rdma", MemoryLocation::kGpu, true, true, false, true},
  };
  const ReplicaKey gpu{"art", std::nullopt, {DeviceKey::Kind::kGpu, 0, ""}, 0};
  ASSERT_TRUE(uma_->allocate_replica(gpu, 2 * kExportChunk).ok());
  ASSERT_TRUE(uma_->allocate_gpu(gpu, 0).ok());
  const ReplicaKey cpu = cpu_key("art");
  allocate(cpu, 2 * kExportChunk);
  const uint32_t chunks[] = {0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplicaKey& key = c.location == MemoryLocation::kGpu ? gpu : cpu;
    // Each case gets its own registrar and registry, but the authority is shared. The unexport at
    // the end of the loop body clears the marks before the next case exports the same chunks.
    FakeTensorRegistrar comm(c.rdma);
    MemoryExportRegistry registry(uma_);
    auto record = registry.export_chunks(key, c.location, chunks, 2, comm);
    ASSERT_TRUE(record.ok()) << record.status();
    // Chunks 0 and 1 are adjacent, so they register as a single range.
    ASSERT_EQ(record->tensor_keys.size(), 1u);
    const TensorRegistrationOptions options = comm.tensor(record->tensor_keys[0]).options;
    EXPECT_EQ(options.register_mr, c.register_mr);
    EXPECT_EQ(options.gpu_staging_route, c.gpu_staging_route);
    EXPECT_EQ(options.direct_rdma_enabled, c.direct_rdma_enabled);
    ASSERT_TRUE(registry.unexport_chunks(key, *record, comm).ok());
  }
}

// Refusals in call order, with their exact texts; none leaves a mark, a registration or an entry.
TEST_F(ExportRegistryTest, RefusalsNameWhatIsMissing) {
  const ReplicaKey cpu = cpu_key("art");
  allocate(cpu, 2 * kExportChunk);
  const ReplicaKey regionless = cpu_key("empty");
  // A replica of zero bytes exists in the authority but has no host region, which is what the
  // second case needs.
  ASSERT_TRUE(uma_->allocate_replica(regionless, 0).ok());
  const ReplicaKey gpu{"art", std::nullopt, {DeviceKey::Kind::kGpu, 0, ""}, 0};
  ASSERT_TRUE(uma_->allocate_replica(gpu, 2 * kExportChunk).ok());
  ASSERT_TRUE(uma_->allocate_gpu(gpu, 0).ok());
  MemoryExportRegistry registry(uma_);
  FakeTensorRegistrar comm;
  // Aimed at the GPU case: the two host cases are refused with their own errors, so the
  // registrar's refusal decides only the last one.
  comm.fail_register_at(0);
  struct Case {
    const char* name;
    ReplicaKey key;
    MemoryLocation location;
    std::vector<uint32_t> chunks;
    absl::Status want;
  };
  // In the first case chunk 1 is the last valid index and 2 the first one past the end, so the
  // limit is tested exactly at its edge.
  const Case cases[] = {
      // The host pin refuses it before the lease check looks at the snapshot.
      {"cpu_chunk_beyond_the_replica", cpu, MemoryLocation::kCpu, {1, 2},
       absl::OutOfRangeError("Chunk index out of range")},
      {"no_host_region", regionless, MemoryLocation::kCpu, {0},
       absl::FailedPreconditionError("CPU base not available")},
      {"gpu_registration_refused", gpu, MemoryLocation::kGpu, {0},
       absl::InternalError("Failed to register GPU chunk-range tensor")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry
                  .export_chunks(c.key, c.location, c.chunks.data(), c.chunks.size(), comm)
                  .status(),
              c.want);
    EXPECT_EQ(uma_->exported_chunk_count(c.key, c.location), 0u);
  }
  // The registrar and registry are shared by the cases, so these two checks cover leftovers from
  // each of them.
  EXPECT_EQ(comm.size(), 0u);
  EXPECT_EQ(registry.entry_count(), 0u);
}

// A tensor key is what a peer presents to read the memory: its random part never reaches the log,
// at INFO (each GPU range) or at the verbose detail (each CPU range).
TEST_F(ExportRegistryTest, LogsNoKeyItHandsOut) {
  const ReplicaKey gpu{"art", std::nullopt, {DeviceKey::Kind::kGpu, 0, ""}, 0};
  ASSERT_TRUE(uma_->allocate_replica(gpu, 2 * kExportChunk).ok());
  ASSERT_TRUE(uma_->allocate_gpu(gpu, 0).ok());
  auto plan = uma_->plan_load(gpu, MemoryLocation::kGpu, 0, std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.status();
  // The commit takes its session id from the plan, hence the fatal check on the plan just before.
  ASSERT_TRUE(uma_->commit(plan->session_id, MemoryLocation::kGpu, nullptr, 0, 0).ok());
  const ReplicaKey cpu = cpu_key("art");
  allocate(cpu, 2 * kExportChunk);

  // Starts after the replicas are set up, so their log lines stay out of the counts. The raised
  // verbosity is needed for the CPU range line to appear at all.
  common::memory::testing::LogCapture log(/*verbosity=*/2);
  FakeTensorRegistrar comm;  // outlives the registry, which withdraws its exports from it
  MemoryExportRegistry registry(uma_);
  const uint32_t chunks[] = {0};
  auto on_gpu = registry.export_chunks(gpu, MemoryLocation::kGpu, chunks, 1, comm);
  ASSERT_TRUE(on_gpu.ok()) << on_gpu.status();
  auto on_cpu = registry.export_chunks(cpu, MemoryLocation::kCpu, chunks, 1, comm);
  ASSERT_TRUE(on_cpu.ok()) << on_cpu.status();
  // The log shows a literal placeholder where the random digits would be. Finding this line once
  // also proves that the capture works, so the zero counts below are not just the result of an
  // empty log.
  EXPECT_EQ(
      log.count(
          "export_chunks(gpu): artifact_id=art view_id= tensor_key=art_GPU_chunk_0_<random> "),
      1);
  EXPECT_EQ(log.count("location=cpu range_index=0"), 1);
  for (const std::string& key : {on_gpu->tensor_keys.at(0), on_cpu->tensor_keys.at(0)}) {
    // The suffix is hex digits without an underscore, so the last underscore marks where it
    // starts. The length check below makes sure that the whole random part is searched for.
    const std::string random = key.substr(key.rfind('_') + 1);
    ASSERT_EQ(random.size(), 32u);
    EXPECT_EQ(log.count(random), 0) << log.text();
  }
}

}  // namespace
}  // namespace marrowgate::store::replica
