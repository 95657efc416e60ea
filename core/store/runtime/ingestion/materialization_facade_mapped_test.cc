/*
 * Runs caller-supplied byte sources through a live StoreEngine and compares the bytes that land in
 * host or simulated GPU memory with bytes computed in the test. Each fixture test gets its own
 * async runtime, fake global store client and engine; the client is shared with the engine, so a
 * test can both feed it records and read back which calls were made. The first group writes
 * through byte range maps into storages and replicas. The assembly group uses those same ingestion
 * calls to plant view replicas as pieces, then asks for whole layouts, views or seals built from
 * them. Refusals are mostly compared as full status values, text included, so rewording an engine
 * message breaks tests here.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/trace/testing/ended_spans.h"
#include "core/common/trace/trace_manager.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/misc/communicator_config_defaults.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/materialization/runtime/pipeline/verification_stage.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/ingestion_runtime.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/materialization_service.h"
#include "core/store/runtime/ingestion/testing/live_engine.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

// Writes of caller-opened sources through byte range maps, on a live engine over the simulated
// GPUs: into caller storages, into new replicas, and the artifact lowering plans built on both.
namespace marrowgate::store::runtime::ingestion {
namespace {

using materialization::view::CompactViewPlan;

using common::memory::MemoryLocation;
using loader::ByteRangeMap;
using loader::ByteRangeSegmentKind;
using loader::testing::pattern_bytes;
using loading::MaterializeHints;
using loading::ReplicaHandle;
using testing::kCpu;
using SourceList = std::vector<std::shared_ptr<loader::SeekableSource>>;
using materialization::runtime::pipeline::kDigestLeafBytes;

// Buffer sizes below are built from this unit plus or minus a few bytes, so that storage and
// target ends often fall inside a slice instead of on its edge.
constexpr uint64_t kSlice = common::memory::testing::kTestSlice;
// This key carries an empty third field. Sealed GPU replicas are looked up under GpuUuidRegistry's
// gpu_location(0) instead, so the seal tests build their keys from that and not from this
// constant.
const DeviceKey kGpu0{DeviceKey::Kind::kGpu, 0, ""};

// Argument order is destination, length, source offset, source index, which is easy to mix up at
// call sites. For example copy(1500, n - 1500, 7, 0) fills destination [1500, n) from source 0,
// starting at its byte 7.
loader::ByteRangeSegment copy(uint64_t dst, uint64_t length, uint64_t src, uint32_t source) {
  return {ByteRangeSegmentKind::kSource, dst, length, src, source};
}
// A pad names no source, so its last two fields are plain zeros. The destination range still gets
// written: the gather test expects 500 zero bytes where pad(1000, 500) stands, over a buffer that
// was filled with ones.
loader::ByteRangeSegment pad(uint64_t dst, uint64_t length) {
  return {ByteRangeSegmentKind::kPad, dst, length, 0, 0};
}

// The identity map of one source of `n` bytes.
ByteRangeMap whole(uint64_t n) { return ByteRangeMap{n, 1, {copy(0, n, 0, 0)}}; }

// The source is given the string's address and length. The callers here keep the string alive
// until the write has returned, and a new caller should do the same rather than pass a temporary
// that dies earlier.
std::shared_ptr<loader::SeekableSource> over(const std::string& bytes) {
  return std::make_shared<loader::CpuMemorySource>(bytes.data(), bytes.size());
}

// Serves its bytes until `fail_at`, then fails every read.
class FailingSource final : public loader::SeekableSource {
 public:
  // total_bytes reports `size` whatever `fail_at` is, so a request over this source looks complete
  // while it is being checked and breaks only when bytes are read.
  FailingSource(uint64_t size, uint64_t fail_at) : size_(size), fail_at_(fail_at) {}
  // Sequential reads fail from the first byte on; `fail_at` matters to positioned reads only.
  absl::StatusOr<uint64_t> read(void*, uint64_t) override {
    return absl::UnavailableError("source broke");
  }
  uint64_t total_bytes() override { return size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // The end of the read decides, not its start. With fail_at = 100, a read of 10 bytes at 90
    // succeeds and one of 11 bytes at 90 fails whole, without touching `dst`. With fail_at = 0 any
    // read of at least one byte fails.
    if (offset + len > fail_at_) return absl::UnavailableError("source broke");
    std::memset(dst, 0x5a, len);
    return len;
  }

 private:
  // Both limits are const and read_at changes no member, so several readers can use one source at
  // a time without a lock.
  const uint64_t size_;
  const uint64_t fail_at_;
};

// A host-memory source that writes directly and notes, for each destination window it is granted,
// the stable backing the window names ("" for none).
class GrantRecordingSource final : public loader::SeekableSource {
 public:
  explicit GrantRecordingSource(const std::string& bytes) : inner_(bytes.data(), bytes.size()) {}
  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override { return inner_.read(dst, len); }
  uint64_t total_bytes() override { return inner_.total_bytes(); }
  // Positioned reads are forwarded without being noted. If the engine staged the bytes through
  // this call instead of writing directly, the record would stay empty, and the test rejects an
  // empty record.
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return inner_.read_at(offset, dst, len);
  }
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const loader::DirectWriteGrant& grant) override {
    {
      // The lock covers only the note-taking and is released before the copy below, so direct
      // writes granted to different threads can still copy at the same time.
      absl::MutexLock lock(&mu_);
      for (const loader::DirectWriteWindow& w : grant.windows) {
        // Entries are keyed by window start, so a window granted twice at the same offset keeps
        // only the last backing it named.
        backings_[w.offset] = w.stable_backing.has_value() ? w.stable_backing->backing_id : "";
      }
    }
    return inner_.direct_write(src_offset, dst_offset, length, grant);
  }
  // Window start offset -> the backing id it named.
  std::map<uint64_t, std::string> backings() {
    // Returns a copy made under the lock; the caller can walk it without holding the mutex.
    absl::MutexLock lock(&mu_);
    return backings_;
  }

 private:
  loader::CpuMemorySource inner_;
  absl::Mutex mu_;
  std::map<uint64_t, std::string> backings_ ABSL_GUARDED_BY(mu_);
};

using testing::DeviceBuffer;

// Shared base of the engine tests. client_ is made by its member initializer and therefore exists
// before SetUp runs, runtime_ is made before the engine that takes it, and TearDown goes the other
// way round.
class MappedSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { start({4, 4, "mapped-test"}); }
  // Kept apart from SetUp so that a derived fixture can choose other thread counts and a smaller
  // staging ring while everything else stays equal. The engine receives the fixture's own client_,
  // which is why a record put there by a test is visible to the engine and the engine's calls are
  // visible to the test.
  void start(common::AsyncRuntime::Options runtime, uint32_t streaming_buffer_chunks = 16) {
    runtime_ = std::make_shared<common::AsyncRuntime>(std::move(runtime));
    StoreEngineOptions options = testing::live_engine_options(runtime_);
    options.global_store_client = client_;
    options.streaming_buffer_chunks = streaming_buffer_chunks;
    engine_ = std::make_shared<StoreEngine>(options);
  }
  void TearDown() override {
    // The fixture lets go of its engine before it drains the runtime, so the wait does not start
    // while the fixture still owns an engine. Work that has not finished within 30 seconds fails
    // the test instead of hanging the run.
    engine_.reset();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // The default id matters: a write into caller storages without an artifact id is refused, so
  // plain hints() must already carry one.
  static MaterializeHints hints(const std::string& id = "cgid:mapped") {
    MaterializeHints out;
    out.artifact_id = id;
    return out;
  }
  ReplicaInstanceRegistry& registry() { return engine_->replica_runtime().replica_registry(); }
  // Only handle.key is used, so a test may pass a handle it made itself with nothing but the key
  // set, as the seal tests do. A key that is not registered gives an empty string, which then
  // fails the caller's comparison with the expected bytes rather than stopping here.
  std::string replica_bytes(const ReplicaHandle& handle, MemoryLocation where) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry().find(handle.key);
    if (!found.ok()) return "";
    // The whole replica is read back from the memory kind asked for. Device index 0 goes with GPU
    // memory and -1 with host memory, and the length comes from the replica itself, so a replica
    // of the wrong size shows up as unequal bytes.
    absl::StatusOr<std::string> bytes = read_whole_source(
        **make_local_replica_source(*found, where, where == MemoryLocation::kGpu ? 0 : -1,
                                    *(*found)->artifact_size()));
    EXPECT_TRUE(bytes.ok()) << bytes.status();
    return bytes.value_or("");
  }
  static MappedReplicaTarget host_target(std::string id, uint64_t size) {
    // The logical id is the same for every host target; the `id` argument becomes the physical id,
    // which is the one the registry key carries. The location's index is -1 to agree with kCpu,
    // since a CPU target whose two indexes differ is refused as a device mismatch.
    return {"cgid:logical", std::move(id), kCpu, loading::MemoryTarget{MemoryLocation::kCpu, -1, ""},
            size};
  }

  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<components::testing::FakeGlobalStoreClient> client_ =
      std::make_shared<components::testing::FakeGlobalStoreClient>();
  std::shared_ptr<StoreEngine> engine_;
};

// Each row breaks one condition and leaves the others satisfied, so the expected message
// identifies the check that answered. All sources fail on any read, which means a request that got
// as far as reading would come back with a status other than the one listed.
TEST_F(MappedSourcesTest, IntoTargetRefusesBrokenRequestsBeforeReadingAnything) {
  std::string a(8192, 'a');
  struct Case {
    const char* name;
    DeviceKey device;
    std::vector<uint64_t> lengths;
    uint64_t total_size;
    ByteRangeMap map;
    size_t sources;
    bool view;
    const char* id;
    absl::Status want;
  };
  // The second half comes from source 1, so a list holding a single source cannot serve this map.
  const ByteRangeMap two{8192, 2, {copy(0, 4096, 0, 0), copy(4096, 4096, 0, 1)}};
  // This is 2^64 - 11. Adding the second storage's 4096 wraps the 64-bit sum to 4085, a
  // harmless-looking total, so the overflow has to be noticed while the lengths are being added.
  const uint64_t huge = ~uint64_t{0} - 10;
  const Case cases[] = {
      {"unknown device kind", DeviceKey{static_cast<DeviceKey::Kind>(7), 0, ""}, {8192}, 0,
       whole(8192), 1, false, "cgid:x",
       absl::InvalidArgumentError("materialize_mapped_sources_into_target requires GPU or CPU "
                                  "target device")},
      {"no artifact id", kCpu, {8192}, 0, whole(8192), 1, false, "",
       absl::InvalidArgumentError(
           "materialize_mapped_sources_into_target requires hints.artifact_id")},
      {"no storage", kCpu, {}, 0, whole(8192), 1, false, "cgid:x",
       absl::InvalidArgumentError(
           "materialize_mapped_sources_into_target requires at least one target storage")},
      {"two-source map, one source", kCpu, {8192}, 0, two, 1, false, "cgid:x",
       absl::InvalidArgumentError(
           "materialize_mapped_sources_into_target sources do not satisfy map.num_sources")},
      {"a view that is not the canonical layout", kCpu, {8192}, 0, whole(8192), 1, true, "cgid:x",
       absl::InvalidArgumentError(
           "materialize_mapped_sources_into_target does not support view transforms")},
      {"zero-length storage", kCpu, {4096, 0}, 0, whole(4096), 1, false, "cgid:x",
       absl::InvalidArgumentError(
           "materialize_mapped_sources_into_target requires non-empty storage length")},
      {"lengths overflow", kCpu, {huge, 4096}, 0, whole(8192), 1, false, "cgid:x",
       absl::OutOfRangeError("materialize_mapped_sources_into_target storage length overflow")},
      {"total_size one short", kCpu, {4096, 4096}, 8191, whole(8192), 1, false, "cgid:x",
       absl::InvalidArgumentError(
           "materialize_mapped_sources_into_target total_size does not match storage lengths")},
      {"map one byte short", kCpu, {4096, 4096}, 8192, whole(8191), 1, false, "cgid:x",
       absl::InvalidArgumentError(
           "materialize_mapped_sources_into_target mapping total_bytes mismatch")},
  };
  std::string out(8192, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetStorageSet storages;
    uint64_t at = 0;
    for (uint64_t length : c.lengths) {
      // The modulo only keeps the start address inside `out`. In the overflow row the second
      // storage starts at offset 8181 and both storages claim far more than the buffer has, which
      // is acceptable only because that request is refused before any write.
      storages.storages.push_back({reinterpret_cast<uint64_t>(out.data()) + (at % 8192), length});
      at += length;
    }
    // A total of 0 means the caller states none and the sum of the lengths stands; the lowering
    // test below writes successfully that way. A nonzero total must match exactly, so 8191 against
    // 4096 + 4096 is refused.
    storages.total_size = c.total_size;
    SourceList sources;
    for (size_t i = 0; i < c.sources; ++i) {
      sources.push_back(std::make_shared<FailingSource>(8192, 0));  // any read would fail
    }
    MaterializeHints h = hints(c.id);
    if (c.view) {
      // Builds a variant whose cached plan is marked as not being the identity. That flag is the
      // thing refused here; the plan has no real content.
      h.variant.emplace();
      h.variant->cached_plan.emplace();
      h.variant->cached_plan->is_identity = false;
    }
    EXPECT_EQ(engine_
                  ->materialize_mapped_sources_into_target(c.device, storages, std::move(sources),
                                                           c.map, h, 2)
                  .status(),
              c.want);
  }
}

// The sources handed over are let go when the call returns: written, refused or broken.
TEST_F(MappedSourcesTest, IntoTargetDropsItsSourcesWhenItReturns) {
  const std::string bytes = pattern_bytes(kSlice, 6);
  const uint64_t n = bytes.size();
  std::string host(n, '\0');
  DeviceBuffer device(n);
  const TargetStorageSet host_storage{{{reinterpret_cast<uint64_t>(host.data()), n}}, n};
  const TargetStorageSet device_storage{{{device.address(), n}}, n};
  struct Case {
    const char* name;
    DeviceKey target;
    const TargetStorageSet* storages;
    std::shared_ptr<loader::SeekableSource> source;
    const char* id;
    absl::StatusCode want;
  };
  // One row for each way the call can end. The broken row writes to the GPU from a source that
  // serves its first half and then fails, so the references are also checked after a pump has been
  // started and given up.
  const Case cases[] = {
      {"written", kCpu, &host_storage, over(bytes), "cgid:mapped", absl::StatusCode::kOk},
      {"refused", kCpu, &host_storage, over(bytes), "", absl::StatusCode::kInvalidArgument},
      {"broken", kGpu0, &device_storage, std::make_shared<FailingSource>(n, n / 2), "cgid:mapped",
       absl::StatusCode::kDataLoss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The weak pointer counts owners without being one. The table holds one reference, and the
    // list built next holds a second that is moved into the call, so the count has to fall back
    // from 2 to 1. A background task still holding the source after the return would leave it
    // higher.
    const std::weak_ptr<loader::SeekableSource> watched = c.source;
    SourceList sources{c.source};
    // The case table keeps one reference of its own; the call must hold none past its return.
    absl::StatusOr<TargetMaterializationResult> result =
        engine_->ingestion_runtime().materialize_mapped_sources_into_target(
            c.target, *c.storages, std::move(sources), whole(n), hints(c.id), 2);
    EXPECT_EQ(result.status().code(), c.want) << result.status();
    EXPECT_EQ(watched.use_count(), 1);
  }
}

TEST_F(MappedSourcesTest, IntoHostStoragesByteEqualOnBothPaths) {
  const std::string first = pattern_bytes(3 * kSlice + 100, 1);
  const std::string second = pattern_bytes(kSlice, 2);
  struct Case {
    const char* name;
    ByteRangeMap map;
    SourceList sources;
    std::string want;
  };
  const uint64_t n = first.size();
  // Expected bytes of the two-source map, built by hand: 1000 bytes of `second`, 500 zeros, then
  // `first` from byte 7. substr stops at the end of `first`, so the string comes to n + 1493
  // bytes, and resize cuts it to n, leaving first[7, n - 1493), which is the range the third
  // segment copies.
  std::string gathered = second.substr(0, 1000) + std::string(500, '\0') + first.substr(7, n);
  gathered.resize(n);
  const Case cases[] = {
      // One source that writes directly: straight into the storages, no staging ring.
      {"one source", whole(n), {over(first)}, first},
      {"two sources and a pad",
       ByteRangeMap{n, 2, {copy(0, 1000, 0, 1), pad(1000, 500), copy(1500, n - 1500, 7, 0)}},
       {over(first), over(second), over(second)},  // one more source than the map names
       gathered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts as ones, so bytes the write skipped differ from the zeros that the pad
    // must leave.
    std::string out(n, '\x01');
    const uint64_t cut = kSlice + 17;  // the storages split a slice
    TargetStorageSet storages;
    storages.storages.push_back({reinterpret_cast<uint64_t>(out.data()), cut});
    storages.storages.push_back({reinterpret_cast<uint64_t>(out.data()) + cut, n - cut});
    // c.sources is copied and not moved, because the table row is const. The last argument is the
    // source kind, and the result is expected to hand back the same 2.
    absl::StatusOr<TargetMaterializationResult> result =
        engine_->materialize_mapped_sources_into_target(kCpu, storages, c.sources, c.map,
                                                        hints(), 2);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_TRUE(out == c.want);
    EXPECT_EQ(result->source_kind, 2);
    EXPECT_EQ(result->total_bytes, n);
    // Committed and fallback bytes both equal the full n in both rows. The pad's 500 bytes are
    // counted as well, although no source supplied them.
    EXPECT_EQ(result->committed_bytes, n);
    EXPECT_EQ(result->fallback_bytes, n);
    EXPECT_EQ(result->dominant_executor, "MappedSourcesTargetExecutor");
    EXPECT_EQ(result->execution_plan_kind, "mapped_sources_target");
    ASSERT_TRUE(result->pump_stats.has_value());
  }
}

// The direct writer of a host storage over a region with a stable local backing is told of that
// backing in every window it fills there, so a peer read plan can read into it in place.
TEST_F(MappedSourcesTest, DirectWritesIntoAStableBackedStorageNameItsBacking) {
  const std::string bytes = pattern_bytes(2 * kSlice, 3);
  std::string out(bytes.size(), '\x01');
  // The boundary between the unbacked and the backed storage lies in the middle of a slice, so a
  // window that ran on across it would name the wrong backing for part of its bytes.
  const uint64_t cut = kSlice / 2;
  TargetStorageSet storages;
  storages.storages.push_back({reinterpret_cast<uint64_t>(out.data()), cut});
  TargetStorageBinding backed{reinterpret_cast<uint64_t>(out.data()) + cut, bytes.size() - cut};
  communicator::engine::StableLocalBackingDescriptor backing;
  backing.region_kind = communicator::engine::StableLocalBackingDescriptor::kHostShared;
  backing.backing_id = "region-9";
  // The backing describes the whole of `out` from its first byte, while the storage it is attached
  // to begins `cut` bytes later. A backing may therefore be larger than the storage, and an
  // address inside it is found relative to this base and not to the storage's start.
  backing.backing_base_addr = reinterpret_cast<uint64_t>(out.data());
  backing.backing_bytes = out.size();
  backed.stable_local_backing = backing;
  storages.storages.push_back(backed);
  auto source = std::make_shared<GrantRecordingSource>(bytes);

  absl::StatusOr<TargetMaterializationResult> result =
      engine_->materialize_mapped_sources_into_target(kCpu, storages, {source}, whole(bytes.size()),
                                                      hints(), 2);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_TRUE(out == bytes);
  const std::map<uint64_t, std::string> seen = source->backings();
  ASSERT_FALSE(seen.empty());
  // Without this flag the loop would also pass if every recorded window lay in the first storage,
  // which would say nothing about the backing.
  bool backed_seen = false;
  for (const auto& [offset, id] : seen) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(id, offset < cut ? "" : "region-9");
    backed_seen |= offset >= cut;
  }
  EXPECT_TRUE(backed_seen);
}

TEST_F(MappedSourcesTest, IntoGpuStoragesThroughTheStagingRing) {
  const std::string bytes = pattern_bytes(2 * kSlice + 333, 4);
  const uint64_t n = bytes.size();
  // Two separate allocations, of kSlice and kSlice + 333 bytes. Destination offset kSlice thus
  // continues at an unrelated device address, and the joined contents are right only if each write
  // is split or placed by storage.
  DeviceBuffer low(kSlice);
  DeviceBuffer high(n - kSlice);
  TargetStorageSet storages{{{low.address(), kSlice}, {high.address(), n - kSlice}}, n};
  absl::StatusOr<TargetMaterializationResult> result =
      engine_->materialize_mapped_sources_into_target(kGpu0, storages, {over(bytes)}, whole(n),
                                                      hints(), 1);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_TRUE(low.bytes() + high.bytes() == bytes);
  EXPECT_EQ(result->committed_bytes, n);

  // A source that breaks mid-way is DataLoss naming the pump.
  absl::StatusOr<TargetMaterializationResult> broken =
      engine_->materialize_mapped_sources_into_target(
          kGpu0, storages, {std::make_shared<FailingSource>(n, kSlice)}, whole(n), hints(), 1);
  // The source's own error was Unavailable; the caller sees DataLoss with the operation's name in
  // front, because part of the target may already have been overwritten.
  EXPECT_EQ(broken.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_TRUE(absl::StartsWith(broken.status().message(),
                               "materialize_mapped_sources_into_target pump failed: "))
      << broken.status();
}

// As many CPU threads as the engine runs readers (its two I/O threads, as a daemon sizes both
// from one setting) and a staging ring of two chunks.
class MappedSourcesOnBusyCpuThreadsTest : public MappedSourcesTest {
 protected:
  // With two threads of each kind and only two chunks in the ring, two readers are enough to
  // occupy both CPU threads while no chunk is free.
  void SetUp() override { start({2, 2, "mapped-busy"}, /*streaming_buffer_chunks=*/2); }
};

TEST_F(MappedSourcesOnBusyCpuThreadsTest, AGpuWriteOfMoreChunksThanTheRingCompletes) {
  // Two sources, so one range per storage: each reader has a storage of its own and waits for a
  // free chunk while the first copies are in flight, holding every CPU thread. The copies'
  // completions hand the chunks back from their own threads, so no reader waits forever.
  const std::string first = pattern_bytes(6 * kSlice, 7);
  const std::string second = pattern_bytes(6 * kSlice, 8);
  const uint64_t n = first.size() + second.size();
  const ByteRangeMap map{
      n, 2, {copy(0, first.size(), 0, 0), copy(first.size(), second.size(), 0, 1)}};
  // Twelve slices are spread over three storages of four. The sources meet at slice 6, in the
  // middle of `b`, so that storage takes its first two slices from `first` and its last two from
  // `second`. Twelve slices through a ring of two chunks forces the chunks to be reused many
  // times.
  DeviceBuffer a(4 * kSlice), b(4 * kSlice), c(4 * kSlice);
  const TargetStorageSet storages{
      {{a.address(), 4 * kSlice}, {b.address(), 4 * kSlice}, {c.address(), 4 * kSlice}}, n};
  // The writer thread assigns this through a reference, and the main thread reads it only after
  // the join below. It has to be declared before the thread so that it outlives it.
  absl::StatusOr<TargetMaterializationResult> result;
  absl::Notification written;
  std::thread writer([&] {
    result = engine_->materialize_mapped_sources_into_target(
        kGpu0, storages, {over(first), over(second)}, map, hints(), 1);
    written.Notify();
  });
  // A hung pump cannot be unwound: past the bound the test ends the process rather than wait.
  if (!written.WaitForNotificationWithTimeout(absl::Seconds(60))) {
    LOG(FATAL) << "the GPU write did not finish within 60 s: its readers starve its copies";
  }
  writer.join();
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_TRUE(a.bytes() + b.bytes() + c.bytes() == first + second);
  EXPECT_EQ(result->committed_bytes, n);
}

TEST_F(MappedSourcesTest, IngestedReplicasAreRegisteredOnlyOnceWritten) {
  const std::string bytes = pattern_bytes(3 * kSlice, 5);
  // The targets are laid end to end in the map's destination space: kSlice + 1, then kSlice - 1,
  // then kSlice bytes, together the 3 * kSlice the map covers. The first boundary is one byte past
  // a slice edge and the second is exactly on one.
  std::vector<MappedReplicaTarget> targets = {host_target("cgid:p0", kSlice + 1),
                                              host_target("cgid:p1", kSlice - 1),
                                              host_target("cgid:p2", kSlice)};
  absl::StatusOr<MappedReplicaIngestResult> ingested = engine_->ingest_mapped_sources_into_replicas(
      targets, {over(bytes)}, whole(bytes.size()), hints(), 1);
  ASSERT_TRUE(ingested.ok()) << ingested.status();
  ASSERT_EQ(ingested->handles.size(), 3u);
  uint64_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ReplicaHandle& handle = ingested->handles[i];
    // The registry key takes the physical id of the target, in the order the targets were given.
    // The logical id is the same for all three and could not tell them apart.
    EXPECT_EQ(handle.key.artifact_id, targets[i].physical_artifact_id);
    EXPECT_EQ(handle.source, 1);
    EXPECT_EQ(handle.cpu_state, replica::MemoryState::kLoaded);
    ASSERT_NE(handle.ready, nullptr);
    EXPECT_TRUE(handle.ready->ready());
    EXPECT_TRUE(replica_bytes(handle, MemoryLocation::kCpu) == bytes.substr(at, targets[i].size));
    at += targets[i].size;
  }
  EXPECT_EQ(ingested->target_result.committed_bytes, bytes.size());

  // The same key again is refused and leaves the first replica as it was.
  absl::StatusOr<MappedReplicaIngestResult> again = engine_->ingest_mapped_sources_into_replicas(
      {host_target("cgid:p1", kSlice - 1)}, {over(bytes)}, whole(kSlice - 1), hints(), 1);
  EXPECT_EQ(again.status(), absl::AlreadyExistsError(
                                "ingest_mapped_sources_into_replicas target replica already exists"));
  EXPECT_TRUE(replica_bytes(ingested->handles[1], MemoryLocation::kCpu) ==
              bytes.substr(kSlice + 1, kSlice - 1));
}

TEST_F(MappedSourcesTest, AFailedIngestionLeavesNoReplica) {
  const MappedReplicaTarget gpu_target{"cgid:l", "cgid:g", kGpu0,
                                       loading::MemoryTarget{MemoryLocation::kGpu, 0, ""}, 10};
  struct Case {
    const char* name;
    std::vector<MappedReplicaTarget> targets;
    uint64_t map_bytes;
    absl::Status want;
  };
  // The next five targets each differ from an accepted one in a single field. The first says
  // device 1 while its location still says 0, and the second gives a CPU device index 0 where the
  // location says -1.
  MappedReplicaTarget wrong_index = gpu_target;
  wrong_index.device.device_id = 1;
  MappedReplicaTarget cpu_index0 = host_target("cgid:c", 10);
  cpu_index0.device.device_id = 0;
  MappedReplicaTarget disk = host_target("cgid:d", 10);
  disk.location.location = MemoryLocation::kDisk;
  MappedReplicaTarget no_logical = host_target("cgid:n", 10);
  no_logical.logical_artifact_id.clear();
  MappedReplicaTarget no_physical = host_target("cgid:n", 10);
  no_physical.physical_artifact_id.clear();
  // In the rows with two targets and mixed locations the map has 20 bytes, the correct sum, so
  // that only the locations can be the reason. Both orders are listed because a check against the
  // first target must work whichever kind comes first.
  const Case cases[] = {
      {"no target", {}, 10,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas requires at least one "
                                  "target")},
      {"neither GPU nor CPU", {disk}, 10,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas requires CPU or GPU "
                                  "targets")},
      {"GPU then CPU", {gpu_target, host_target("cgid:c", 10)}, 20,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas target locations must "
                                  "match")},
      {"device index differs from the location's", {wrong_index}, 10,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas target device mismatch")},
      {"CPU device with index 0", {cpu_index0}, 10,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas target device mismatch")},
      {"CPU then GPU", {host_target("cgid:c", 10), gpu_target}, 20,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas target locations must "
                                  "match")},
      {"no logical id", {no_logical}, 10,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas requires "
                                  "logical_artifact_id")},
      {"no physical id", {no_physical}, 10,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas requires "
                                  "physical_artifact_id")},
      {"empty size", {host_target("cgid:c", 0)}, 0,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas requires non-empty target "
                                  "size")},
      {"map one byte long", {host_target("cgid:a", 10), host_target("cgid:b", 10)}, 21,
       absl::InvalidArgumentError("ingest_mapped_sources_into_replicas mapping total_bytes "
                                  "mismatch")},
  };
  // Longer than any map in the table, so a source that is too short is never the reason for a
  // refusal.
  const std::string bytes(32, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_
                  ->ingest_mapped_sources_into_replicas(c.targets, {over(bytes)},
                                                        whole(c.map_bytes), hints(), 1)
                  .status(),
              c.want);
  }
  // Stands outside the table because the loop supplies one source to every row.
  EXPECT_EQ(engine_
                ->ingest_mapped_sources_into_replicas({host_target("cgid:s", 10)}, {}, whole(10),
                                                      hints(), 1)
                .status(),
            absl::InvalidArgumentError(
                "ingest_mapped_sources_into_replicas requires at least one source"));

  // A pump failure while writing three targets registers none of them.
  std::vector<MappedReplicaTarget> three = {host_target("cgid:f0", kSlice),
                                            host_target("cgid:f1", kSlice),
                                            host_target("cgid:f2", kSlice)};
  // The source serves the first two targets in full and fails in the third. Two complete targets
  // are still not registered: registration waits for the whole map, not for each target.
  absl::StatusOr<MappedReplicaIngestResult> broken = engine_->ingest_mapped_sources_into_replicas(
      three, {std::make_shared<FailingSource>(3 * kSlice, 2 * kSlice)}, whole(3 * kSlice), hints(),
      1);
  EXPECT_EQ(broken.status().code(), absl::StatusCode::kDataLoss) << broken.status();
  // The list also includes ids from the refused rows above, so a refusal that left a half-made
  // registration behind is caught too.
  for (const char* id : {"cgid:f0", "cgid:f1", "cgid:f2", "cgid:a", "cgid:c", "cgid:g", "cgid:s"}) {
    EXPECT_TRUE(registry().find_by_artifact(id).empty()) << id;
  }
}

TEST_F(MappedSourcesTest, IngestsIntoAGpuReplica) {
  const std::string bytes = pattern_bytes(kSlice + 5, 6);
  const MappedReplicaTarget target{"cgid:l", "cgid:gpu", kGpu0,
                                   loading::MemoryTarget{MemoryLocation::kGpu, 0, ""},
                                   bytes.size()};
  absl::StatusOr<MappedReplicaIngestResult> ingested = engine_->ingest_mapped_sources_into_replicas(
      {target}, {over(bytes)}, whole(bytes.size()), hints(), 3);
  ASSERT_TRUE(ingested.ok()) << ingested.status();
  ASSERT_EQ(ingested->handles.size(), 1u);
  // The GPU address must be set and the GPU state loaded by the time the call returns; the bytes
  // are then read back from device memory rather than taken from the handle.
  EXPECT_NE(ingested->handles[0].gpu_ptr, 0u);
  EXPECT_EQ(ingested->handles[0].gpu_state, replica::MemoryState::kLoaded);
  EXPECT_TRUE(replica_bytes(ingested->handles[0], MemoryLocation::kGpu) == bytes);
}

// A plan whose one source is an inline buffer of `bytes`.
ArtifactLoweringPlan lowering_plan(const std::string& bytes) {
  // The string is owned by a shared pointer, and the loader gets an aliasing pointer to its bytes.
  // That pointer shares ownership of the whole string, so the bytes stay valid after this function
  // returns and after the plan has been moved into the engine.
  auto data = std::make_shared<std::string>(bytes);
  ArtifactLoweringPlan plan;
  plan.logical_artifact_id = "cgid:body";
  plan.physical_artifact_id = "cgid:body-physical";
  plan.source_loader = std::make_unique<InlineBufferLoader>(
      std::shared_ptr<const uint8_t>(data, reinterpret_cast<const uint8_t*>(data->data())),
      data->size());
  plan.byte_range_map = whole(bytes.size());
  plan.resolved_source_descriptor = ResolvedSourceDescriptor{"src", bytes.size(), true, 0, 0, 0, 1};
  // The index describes one three-byte tensor whatever `bytes` holds. That agrees with "abc",
  // whose verified content is examined below; the longer GPU body goes through the path that
  // verifies nothing.
  plan.canonical_index_json = R"({"t":["U8",[3],0,3]})";
  plan.source_kind = 1;
  return plan;
}

TEST_F(MappedSourcesTest, LoweringPlansWriteAndVerify) {
  // Into one new host replica: verified as SHA-256 of its bytes, under the index's digest layout.
  ArtifactLoweringPlan plan = lowering_plan("abc");
  plan.target_device = kCpu;
  plan.replica_target = ReplicaLoweringTarget{loading::MemoryTarget{MemoryLocation::kCpu, -1, ""}};
  plan.selection_identity = rules::SelectionIdentityKey{"cgid:body", "l", "s"};
  // Copied before the plan is moved away, since the layout value checked below is the hash of
  // exactly this text.
  const std::string index = plan.canonical_index_json;
  absl::StatusOr<ArtifactLoweringResult> lowered =
      engine_->execute_artifact_lowering_plan(std::move(plan));
  ASSERT_TRUE(lowered.ok()) << lowered.status();
  ASSERT_TRUE(lowered->verified_content.has_value());
  EXPECT_EQ(lowered->verified_content->logical_size_bytes, 3u);
  EXPECT_EQ(lowered->verified_content->digest_hex,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(lowered->verified_content->layout_kind, 2);
  EXPECT_EQ(lowered->verified_content->layout_value, sha256_lower_hex(index));
  ASSERT_TRUE(lowered->provenance.has_value());
  EXPECT_EQ(lowered->provenance->flags, 1);
  ASSERT_TRUE(lowered->backing.has_value());
  EXPECT_EQ(lowered->backing->backing_id, "cgid:body-physical");
  ASSERT_TRUE(lowered->replica_handle.has_value());
  EXPECT_EQ(lowered->replica_handle->key.artifact_id, "cgid:body-physical");
  EXPECT_TRUE(lowered->selection_identity.has_value());
  // A plan with a replica target answers with a handle and no target result. The plan with
  // into_target below answers the other way round, so callers should look at the optional that
  // belongs to the target they chose.
  EXPECT_FALSE(lowered->target_result.has_value());
  EXPECT_TRUE(replica_bytes(*lowered->replica_handle, MemoryLocation::kCpu) == "abc");

  // Into caller GPU storages: written once, nothing verified.
  const std::string body = pattern_bytes(kSlice + 9, 8);
  DeviceBuffer target(body.size());
  ArtifactLoweringPlan into = lowering_plan(body);
  into.target_device = kGpu0;
  into.into_target = TargetStorageSet{{{target.address(), body.size()}}, 0};
  absl::StatusOr<ArtifactLoweringResult> written =
      engine_->execute_artifact_lowering_plan(std::move(into));
  ASSERT_TRUE(written.ok()) << written.status();
  ASSERT_TRUE(written->target_result.has_value());
  EXPECT_EQ(written->target_result->source_kind, 1);
  EXPECT_FALSE(written->verified_content.has_value());
  EXPECT_TRUE(target.bytes() == body);

  // A map reading past the loader's bytes is refused before anything is written.
  ArtifactLoweringPlan past = lowering_plan("abc");
  past.target_device = kCpu;
  past.physical_artifact_id = "cgid:past";
  // Reads source bytes [1, 4) from a loader that has only three. The map's own total, 3, matches
  // the loader's size, so comparing totals would not catch this; the furthest source byte has to
  // be looked at.
  past.byte_range_map = ByteRangeMap{3, 1, {copy(0, 3, 1, 0)}};
  past.replica_target = ReplicaLoweringTarget{loading::MemoryTarget{MemoryLocation::kCpu, -1, ""}};
  EXPECT_EQ(engine_->execute_artifact_lowering_plan(std::move(past)).status(),
            absl::FailedPreconditionError(
                "ArtifactLoweringPlan source is smaller than required byte-range map"));
  EXPECT_TRUE(registry().find_by_artifact("cgid:past").empty());
}

TEST_F(MappedSourcesTest, SourceLayoutMapsAreCachedPerGenerationAndIndexes) {
  MaterializationFacade& facade = engine_->ingestion_runtime().facade();
  // Two 8-byte entries that the source stores in the opposite order. Without regard to the source
  // the map is one straight copy of 16 bytes. By source, `a` goes to 0 from source offset 8 and
  // `b` goes to 8 from source offset 0.
  const std::string canonical = R"({"a":[0,8],"b":[8,8]})";
  const std::optional<std::string> source = R"({"b":[0,8],"a":[8,8]})";
  auto get = [&](uint64_t generation, bool by_source) {
    absl::StatusOr<std::shared_ptr<const ByteRangeMap>> map =
        facade.canonical_byte_range_map(canonical, source, generation, 16, by_source);
    EXPECT_TRUE(map.ok()) << map.status();
    return map.value_or(nullptr);
  };
  const std::shared_ptr<const ByteRangeMap> plain = get(1, false);
  ASSERT_NE(plain, nullptr);
  // Comparing shared pointers compares addresses, so equality here shows that the cached map
  // itself came back and not an equal one built again. `plain` is still held, so a different map
  // cannot happen to reuse its address.
  EXPECT_EQ(get(1, false), plain);
  EXPECT_EQ(plain->segments, (std::vector<loader::ByteRangeSegment>{copy(0, 16, 0, 0)}));
  const std::shared_ptr<const ByteRangeMap> by_source = get(1, true);
  ASSERT_NE(by_source, nullptr);
  EXPECT_NE(by_source, plain);
  EXPECT_EQ(get(1, true), by_source);
  EXPECT_EQ(by_source->segments,
            (std::vector<loader::ByteRangeSegment>{copy(0, 8, 8, 0), copy(8, 8, 0, 0)}));
  // A new generation must not be served the old map even though both index texts are unchanged,
  // because the generation is part of the cache key.
  EXPECT_NE(get(2, false), plain);
  EXPECT_EQ(facade.canonical_byte_range_map(R"({"a":[-1,4]})", std::nullopt, 1, 16, false).status().code(),
            absl::StatusCode::kInvalidArgument);

  EXPECT_TRUE(absl::StartsWith(index_cache_key(canonical), "b"));
  EXPECT_NE(index_cache_key(canonical), index_cache_key(*source));
  EXPECT_TRUE(absl::StartsWith(index_cache_key(""), "raw:"));
}

TEST(SegmentsCrossStorageBoundariesTest, EverySegmentMustFitOneStorage) {
  // The addresses are never read; the function under test looks only at lengths and segments. In
  // the second set the storages are far apart in memory but adjoin at offset 100 in the
  // destination space.
  const TargetStorageSet one{{{0x1000, 100}}, 0};
  const TargetStorageSet two{{{0x1000, 100}, {0x9000, 100}}, 0};
  struct Case {
    const char* name;
    const TargetStorageSet& storages;
    ByteRangeMap map;
    bool crosses;
  };
  // Used to reach the 64-bit limit: a segment of 5 bytes at top - 1 ends at 3 after wrapping,
  // which would look as if it fitted the first storage. Such a segment has to count as crossing.
  const uint64_t top = ~uint64_t{0};
  // A segment from 90 to 110 straddles offset 100, and so does the 2-byte pad at 99. A zero-length
  // segment at 95 touches nothing and is ignored. With a single storage there is no boundary to
  // cross, so a segment longer than it still gives false; fitting the size is left to other
  // checks.
  const Case cases[] = {
      {"one storage, even past its end", one, ByteRangeMap{300, 1, {copy(0, 300, 0, 0)}}, false},
      {"straddles the boundary", two, ByteRangeMap{200, 1, {copy(90, 20, 0, 0)}}, true},
      {"the second storage whole", two, ByteRangeMap{200, 1, {copy(100, 100, 0, 0)}}, false},
      {"pads count too", two, ByteRangeMap{200, 1, {pad(0, 100), pad(99, 2)}}, true},
      {"empty segments are ignored", two, ByteRangeMap{200, 1, {copy(95, 0, 0, 0)}}, false},
      {"past the last storage", two, ByteRangeMap{300, 1, {copy(150, 60, 0, 0)}}, true},
      {"end past 64 bits", two, ByteRangeMap{0, 1, {copy(top - 1, 5, 0, 0)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments_cross_storage_boundaries(c.map, c.storages), c.crosses);
  }
  // The lengths add up to 2^64 + 1 and wrap to 1. The answer is true even for a map without
  // segments, so the storages' sum is checked before any segment is looked at.
  const TargetStorageSet wrapping{{{0x1000, top}, {0x9000, 2}}, 0};
  EXPECT_TRUE(segments_cross_storage_boundaries(ByteRangeMap{}, wrapping));
}

// Two float32 tensors of 64 bytes: a at [0, 64), b at [64, 128).
constexpr char kIndex[] =
    R"({"a":[0,64,[16],[1],"torch.float32",0],"b":[64,64,[16],[1],"torch.float32",0]})";
// The prefix matters: materializing in auto mode turns to pieces for ids that start with "cgid:",
// and sealing such an id writes a binding for it.
constexpr char kAssembly[] = "cgid:assembly";
// A view spec with no operations, only a tensor name: it selects that tensor's bytes as they are
// stored. Bytes [0, 64) belong to this one and [64, 128) to the next.
constexpr char kOnlyA[] = R"({"tensors":{},"tensor_names":["a"]})";
constexpr char kOnlyB[] = R"({"tensors":{},"tensor_names":["b"]})";

// An assembly whose bytes live only in host view replicas of this daemon, one per tensor.
class AssemblyTest : public MappedSourcesTest {
 protected:
  // The base SetUp must run first, as it creates the engine used here. The worker registered with
  // the store and the identity given to the engine have to agree, because pieces are later
  // registered under worker_id_ and count as held by this daemon only through that match. The
  // index put last makes the assembly 128 canonical bytes long.
  void SetUp() override {
    MappedSourcesTest::SetUp();
    absl::StatusOr<components::WorkerRegistration> worker =
        client_->register_worker({.node_id = "node-a",
                                  .node_address = "127.0.0.1",
                                  .grpc_port = 1,
                                  .p2p_port = 2,
                                  .daemon_id = "d"});
    ASSERT_TRUE(worker.ok()) << worker.status();
    worker_id_ = worker->worker_id;
    engine_->set_registration_identity(worker_id_, "node-a", "127.0.0.1", 1, 2);
    common::v1::ArtifactDescriptor descriptor;
    descriptor.set_artifact_id(kAssembly);
    client_->put_artifact_metadata(descriptor, kIndex);
  }

  // Another node holding view `view_id` of `artifact_id` in host memory, `size` bytes as its
  // replica says.
  void hold_view_on_another_node(const std::string& artifact_id, const std::string& view_id,
                                 uint64_t size) {
    // A second worker with its own node, address and daemon id makes the holder somebody other
    // than this engine. Nothing listens there and no bytes stand behind the key, so tests using
    // this helper expect the piece to be refused before it is read.
    absl::StatusOr<components::WorkerRegistration> other =
        client_->register_worker({.node_id = "node-b",
                                  .node_address = "127.0.0.2",
                                  .grpc_port = 1,
                                  .p2p_port = 3,
                                  .daemon_id = "e"});
    ASSERT_TRUE(other.ok()) << other.status();
    const std::vector<std::string> keys = {"key-1"};
    const std::vector<uint64_t> sizes = {size};
    ASSERT_TRUE(client_
                    ->register_memory_replica({.artifact_id = artifact_id,
                                               .worker_id = other->worker_id,
                                               .device = kCpu,
                                               .memory_size = size,
                                               .remote_memory_keys = keys,
                                               .buffer_sizes = sizes,
                                               .encoding = "json",
                                               .schema_version = "v3",
                                               .max_concurrency = 1,
                                               .view_id = view_id})
                    .ok());
  }

  // View `view_id` of the assembly holding canonical bytes [offset, offset + 64).
  void add_piece(const std::string& view_id, const char* spec, uint64_t offset) {
    // Passes on the fixture's canonical bytes for the range, so the piece is a truthful one. Tests
    // that need a piece to hold something else, such as transposed bytes, call add_piece_of
    // directly.
    add_piece_of(kAssembly, view_id, spec, offset, canonical_.substr(offset, 64));
  }
  // View `view_id` (unique across assemblies) of `assembly` covering canonical bytes
  // [offset, offset + 64), held by this daemon as the 64 bytes `held`.
  void add_piece_of(const std::string& assembly, const std::string& view_id, const char* spec,
                    uint64_t offset, const std::string& held) {
    add_piece_of(assembly, view_id, spec, offset, held, /*canonical_size=*/128);
  }
  // The same for a view of held.size() bytes of an assembly of `canonical_size` bytes.
  void add_piece_of(const std::string& assembly, const std::string& view_id,
                    const std::string& spec, uint64_t offset, const std::string& held,
                    uint64_t canonical_size) {
    // Three things must agree for a piece to be usable: the store lists the view, the engine's
    // registry holds a replica under the view's key, and the store lists that replica. The
    // ingested replica's id is made from view_id alone, so repeating a view id, even for another
    // assembly, would be refused because the replica already exists.
    client_->put_view(assembly, piece_view(view_id, spec, offset, held.size(), canonical_size));
    absl::StatusOr<MappedReplicaIngestResult> made = engine_->ingest_mapped_sources_into_replicas(
        {host_target("cgid:piece-" + view_id, held.size())}, {over(held)}, whole(held.size()),
        hints(), 1);
    ASSERT_TRUE(made.ok()) << made.status();
    // Ingestion registers the replica under its physical id with no view. This second key adds the
    // assembly and view under which the piece is looked up; both keys name the same replica
    // object, and no bytes are copied.
    const loading::ReplicaKey as{assembly, view_id, kCpu, 0};
    ASSERT_TRUE(registry().register_instance(as, *registry().find(made->handles[0].key)).ok());
    ASSERT_TRUE(client_
                    ->register_replica(assembly, worker_id_, kCpu, MemoryLocation::kCpu,
                                       held.size(), 1, view_id)
                    .ok());
  }
  static components::ArtifactViewRecord piece_view(const std::string& view_id,
                                                   const std::string& spec, uint64_t offset,
                                                   uint64_t size = 64,
                                                   uint64_t canonical_size = 128) {
    components::ArtifactViewRecord view;
    view.view_id = view_id;
    view.view_spec_json = spec;
    view.view_size_bytes = size;
    view.canonical_total_bytes = canonical_size;
    // One run of canonical bytes. For a transposing view this still states the range in canonical
    // terms, not the order of the elements inside the held bytes.
    view.canonical_ranges = {{offset, size}};
    return view;
  }

  // A request for the whole canonical layout of `assembly` on GPU 0.
  static ResolvedMaterializeRequest whole_request(const std::string& assembly = kAssembly) {
    ResolvedMaterializeRequest request;
    request.mode = loading::MaterializeMode::kAuto;
    request.target_device = kGpu0;
    request.target_location = MemoryLocation::kGpu;
    request.canonical_artifact_id = assembly;
    // No view id in the destination key means the whole canonical layout. Tests that change the
    // assembly must change the canonical id, this key and the hints together, since each carries
    // the id.
    request.dst_key = loading::ReplicaKey{assembly, std::nullopt, kGpu0, 0};
    request.hints = hints(assembly);
    return request;
  }
  // A request for view `view_id` of `assembly` on GPU 0 whose variant carries `plan`.
  ResolvedMaterializeRequest view_request(const std::string& assembly, const std::string& view_id,
                                          const CompactViewPlan& plan) const {
    // Starts from the whole-layout request and then replaces every field that carries an id. The
    // view id ends up in the request, the destination key and the variant, and the three have to
    // agree for the result to be registered as the view that was asked for.
    ResolvedMaterializeRequest request = whole_request();
    request.canonical_artifact_id = assembly;
    request.requested_view_id = view_id;
    request.dst_key = loading::ReplicaKey{assembly, view_id, kGpu0, 0};
    request.hints = hints(assembly);
    loading::VariantIdentity variant;
    variant.canonical_artifact_id = assembly;
    variant.view_id = view_id;
    variant.cached_plan = plan;
    request.hints.variant = std::move(variant);
    return request;
  }
  void put_index(const std::string& assembly, const char* index) {
    common::v1::ArtifactDescriptor descriptor;
    descriptor.set_artifact_id(assembly);
    client_->put_artifact_metadata(descriptor, index);
  }
  MaterializationFacade& facade() { return engine_->ingestion_runtime().facade(); }
  // The compiled plan of the view holding tensor "b" alone.
  static std::optional<CompactViewPlan> plan_of_b() {
    absl::StatusOr<CompactViewPlan> plan =
        materialization::view::compile_view_plan_compact_for_subset(kIndex, {}, {"b"});
    // EXPECT is used because ASSERT macros return void and cannot stand in a function with a
    // result. The empty optional lets the calling test stop with its own ASSERT.
    EXPECT_TRUE(plan.ok()) << plan.status();
    return plan.ok() ? std::optional<CompactViewPlan>(*std::move(plan)) : std::nullopt;
  }
  // A second facade over the engine's components, with `hooks`.
  std::unique_ptr<MaterializationFacade> facade_with(
      std::shared_ptr<MaterializationFacade::Hooks> hooks) {
    // The new facade is configured from engine_, so replicas it registers show up in registry()
    // and its store calls in client_. Only the hooks differ, which lets a test replace one step
    // and leave the rest as it is.
    return std::make_unique<MaterializationFacade>(
        testing::facade_config(*engine_, std::move(hooks)));
  }
  // Registers a loaded host replica of `id` holding the fixture's canonical bytes.
  absl::StatusOr<ReplicaHandle> hold_canonical_on_the_host(const std::string& id) {
    // Returns a status instead of asserting, because one test calls it from inside a
    // materialization callback that must itself return a handle or an error.
    absl::StatusOr<MappedReplicaIngestResult> made = engine_->ingest_mapped_sources_into_replicas(
        {host_target(id, canonical_.size())}, {over(canonical_)}, whole(canonical_.size()),
        hints(id), 1);
    if (!made.ok()) return made.status();
    return made->handles.at(0);
  }
  size_t count_calls(const std::string& name) const {
    // The client's log grows for the whole test, so tests take the count before and after a step
    // and compare the two rather than expect an absolute number.
    const std::vector<std::string> calls = client_->calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
  }
  // Every transport the pieces obtained was completed as cancelled when the call returned.
  void expect_transports_closed(size_t count) {
    // `count` is a running total for the test, not for the last call: two pieces give 2 after the
    // first assembly and 4 after the second. Cancelled is the expected outcome of a successful
    // assembly as well, since the leases end by leaving scope.
    std::vector<components::testing::FakeGlobalStoreClient::CompletedTransport> done =
        client_->completed_transports();
    EXPECT_EQ(done.size(), count);
    for (const auto& t : done) {
      EXPECT_EQ(t.outcome, components::TransportCompletionOutcome::kCancelled);
      EXPECT_EQ(t.detail, "lease_scope_exit");
    }
  }

  // 128 bytes, the size kIndex describes; the first half is tensor a and the second is b.
  const std::string canonical_ = pattern_bytes(128, 9);
  std::string worker_id_;
};

TEST_F(AssemblyTest, TheWholeLayoutIsAssembledFromLocalPiecesThenReused) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  absl::StatusOr<ReplicaHandle> built = facade().assemble_from_pieces(whole_request());
  ASSERT_TRUE(built.ok()) << built.status();
  // The handle's source tells how the bytes came about: 2 for a replica newly built from pieces, 3
  // when a replica was already registered under the key. The second call still resolves its
  // pieces, which is why the number of closed transports doubles.
  EXPECT_EQ(built->source, 2);
  EXPECT_FALSE(built->key.view_id.has_value());
  EXPECT_TRUE(replica_bytes(*built, MemoryLocation::kGpu) == canonical_);
  expect_transports_closed(2);

  absl::StatusOr<ReplicaHandle> reused = facade().assemble_from_pieces(whole_request());
  ASSERT_TRUE(reused.ok()) << reused.status();
  EXPECT_EQ(reused->source, 3);
  expect_transports_closed(4);
}

TEST_F(AssemblyTest, RefusesWhatThePiecesCannotServe) {
  add_piece("v-a", kOnlyA, 0);
  // Ranges in these messages read as offset+length, so [64+64) is the 64 bytes starting at 64,
  // tensor b's. The transport obtained for v-a has to be closed on this path too, and no empty
  // destination replica may stay registered.
  EXPECT_EQ(facade().assemble_from_pieces(whole_request()).status(),
            absl::UnavailableError("assembly missing canonical ranges: [64+64)"));
  expect_transports_closed(1);
  EXPECT_TRUE(registry().find(whole_request().dst_key).status().code() ==
              absl::StatusCode::kNotFound);

  ResolvedMaterializeRequest host = whole_request();
  host.target_device = kCpu;
  EXPECT_EQ(facade().assemble_from_pieces(host).status(),
            absl::FailedPreconditionError("assemble_from_pieces requires GPU target device"));
  ResolvedMaterializeRequest empty_view = whole_request();
  empty_view.requested_view_id = "";
  EXPECT_EQ(facade().assemble_from_pieces(empty_view).status(),
            absl::InvalidArgumentError("requested view_id must be non-empty for assembly"));
  // Done last, because the client stays disconnected and every later request would get this
  // answer.
  client_->set_connected(false);
  EXPECT_EQ(facade().assemble_from_pieces(whole_request()).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
}

TEST_F(AssemblyTest, AutoTurnsToThePiecesOnlyForClientGeneratedIds) {
  // A view the global store lists but nobody holds: source selection finds nothing, and the
  // assembly step is what answers.
  components::ArtifactViewRecord view;
  view.view_id = "v-a";
  view.view_spec_json = kOnlyA;
  view.view_size_bytes = 64;
  view.canonical_total_bytes = 128;
  view.canonical_ranges = {{0, 64}};
  client_->put_view(kAssembly, view);
  MaterializeHints auto_hints = hints(kAssembly);
  // With disk ruled out, source selection can only look for replicas, and nobody holds one.
  auto_hints.allow_disk = false;
  absl::StatusOr<ReplicaHandle> assembled =
      engine_->materialize_replica(kGpu0, loading::MaterializeMode::kAuto, auto_hints, std::nullopt);
  EXPECT_EQ(assembled.status(),
            absl::NotFoundError("no available piece replicas for assembly_id=cgid:assembly"));

  // A content-addressed id is never an assembly: nobody holding it is source selection's answer,
  // and no piece view is looked for.
  const std::string mi2 = "mi2:" + *common::compute_index_multihash(std::string_view(kIndex), "") +
                          ":" +
                          *verification::compute_data_multihash_from_cpu_memory(
                              canonical_.data(), canonical_.size(), 4 * kSlice);
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(mi2);
  client_->put_artifact_metadata(descriptor, kIndex);
  client_->put_view(mi2, view);
  // The view is listed for the sealed id as well, so an assembly attempt would have had something
  // to find. The unchanged count shows that the list was not even requested.
  const size_t listed_before = count_calls("list_views");
  MaterializeHints mi2_hints = hints(mi2);
  mi2_hints.allow_disk = false;
  absl::StatusOr<ReplicaHandle> selected =
      engine_->materialize_replica(kGpu0, loading::MaterializeMode::kAuto, mi2_hints, std::nullopt);
  EXPECT_FALSE(selected.ok());
  EXPECT_FALSE(absl::StrContains(selected.status().message(), "piece replicas"))
      << selected.status();
  EXPECT_EQ(count_calls("list_views"), listed_before);
}

TEST_F(AssemblyTest, AViewOfASealedTargetComesFromTheAssemblysPieces) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  // The pieces come from kAssembly, but the result is registered under the sealed target's id with
  // the view id. Sealing itself is not needed for this: "cgid:sealed" has no record in the store.
  absl::StatusOr<ReplicaHandle> view = engine_->materialize_view_from_assembly(
      kAssembly, "cgid:sealed", "b-only", kOnlyB, kGpu0, false);
  ASSERT_TRUE(view.ok()) << view.status();
  EXPECT_EQ(view->key, (loading::ReplicaKey{"cgid:sealed", "b-only", kGpu0, 0}));
  EXPECT_EQ(view->source, 2);
  EXPECT_TRUE(view->view_index_text.has_value());
  EXPECT_TRUE(replica_bytes(*view, MemoryLocation::kGpu) == canonical_.substr(64));

  // Only the listed pieces are used: without the one holding b, its bytes are missing.
  const std::vector<std::string> only_a = {"v-a", ""};
  EXPECT_EQ(engine_
                ->materialize_view_from_assembly(kAssembly, "cgid:other", "b-only", kOnlyB, kGpu0,
                                                 false, &only_a)
                .status()
                .code(),
            absl::StatusCode::kUnavailable);
  // An "mi2:" target must be sealed from this very index.
  EXPECT_EQ(engine_
                ->materialize_view_from_assembly(kAssembly, "mi2:bnotthisindex:bdata", "b-only",
                                                 kOnlyB, kGpu0, false)
                .status(),
            absl::FailedPreconditionError("index multihash does not match target mi2 id"));
  EXPECT_EQ(engine_->materialize_view_from_assembly(kAssembly, "cgid:sealed", "", kOnlyB, kGpu0,
                                                    false)
                .status(),
            absl::InvalidArgumentError("materialize_view_from_assembly requires view_id"));
}

// A requested view is assembled from the variant's cached plan, from its view operations, or from
// the global store's record of the view, the first that is there; only the last asks the store.
TEST_F(AssemblyTest, AViewIsAssembledFromTheFirstPlanThereIs) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  const std::optional<CompactViewPlan> only_b = plan_of_b();
  ASSERT_TRUE(only_b.has_value());
  client_->put_view(kAssembly, piece_view("b-only", kOnlyB, 64));
  struct Case {
    const char* name;
    std::function<void(loading::VariantIdentity&)> variant;  // null: no variant
    std::string want;
    size_t metadata_calls;
  };
  // The second row sets view operations that are present but empty, which makes the view the whole
  // layout, so all 128 bytes are expected instead of the 64 of b. In the third row no variant is
  // given and the view has to be read from the store, which costs one metadata call.
  const Case cases[] = {
      {"cached_plan", [&](loading::VariantIdentity& v) { v.cached_plan = *only_b; },
       canonical_.substr(64), 0},
      {"view_ops", [](loading::VariantIdentity& v) { v.view_ops.emplace(); }, canonical_, 0},
      {"view_record", nullptr, canonical_.substr(64), 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh view id for each row gives each a destination key of its own. With a shared id the
    // later rows would find the first row's replica and never use their own plan.
    const std::string view_id = absl::StrCat("view-", round++);
    if (c.variant == nullptr) client_->put_view(kAssembly, piece_view(view_id, kOnlyB, 64));
    ResolvedMaterializeRequest request = whole_request();
    request.requested_view_id = view_id;
    request.dst_key.view_id = view_id;
    if (c.variant != nullptr) {
      loading::VariantIdentity variant;
      variant.canonical_artifact_id = kAssembly;
      variant.view_id = view_id;
      c.variant(variant);
      request.hints.variant = std::move(variant);
    }
    const size_t asked = count_calls("get_view_metadata");
    absl::StatusOr<ReplicaHandle> view = facade().assemble_from_pieces(request);
    ASSERT_TRUE(view.ok()) << view.status();
    EXPECT_EQ(view->key.view_id, view_id);
    EXPECT_TRUE(replica_bytes(*view, MemoryLocation::kGpu) == c.want);
    EXPECT_EQ(count_calls("get_view_metadata") - asked, c.metadata_calls);
  }
}

// A view built from the pieces names its bytes' data hash when the hints ask for it; one built
// for a sealed target always does. The whole layout is no view and has none.
TEST_F(AssemblyTest, AnAssembledViewCarriesItsDataHashWhenAsked) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  const std::optional<CompactViewPlan> only_b = plan_of_b();
  ASSERT_TRUE(only_b.has_value());
  const std::string b = canonical_.substr(64);
  // Hashed with the pipeline's leaf size. The hash depends on how the bytes are cut into leaves,
  // so the expected value and the engine must use the same size.
  const std::string b_hash =
      *verification::compute_data_multihash_from_cpu_memory(b.data(), b.size(), kDigestLeafBytes);
  struct Case {
    const char* name;
    std::function<absl::StatusOr<ReplicaHandle>()> build;
    std::optional<std::string> want;
  };
  auto pieces = [&](const std::string& view_id, bool asked) {
    // view_id and asked are captured by value because they are parameters of the outer lambda and
    // are gone by the time the row is built. The rest is captured by reference to locals that last
    // as long as the test.
    return [&, view_id, asked] {
      ResolvedMaterializeRequest request = view_request(kAssembly, view_id, *only_b);
      request.hints.need_view_data_hash = asked;
      return facade().assemble_from_pieces(request);
    };
  };
  const Case cases[] = {
      {"view, hash asked", pieces("b-asked", true), b_hash},
      {"view, hash not asked", pieces("b-quiet", false), std::nullopt},
      {"whole layout, hash asked",
       [&] {
         ResolvedMaterializeRequest request = whole_request();
         request.hints.need_view_data_hash = true;
         return facade().assemble_from_pieces(request);
       },
       std::nullopt},
      {"view of a sealed target",
       [&] {
         return engine_->materialize_view_from_assembly(kAssembly, "cgid:hashed", "b-only", kOnlyB,
                                                        kGpu0, false);
       },
       b_hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ReplicaHandle> built = c.build();
    ASSERT_TRUE(built.ok()) << built.status();
    EXPECT_EQ(built->source, 2);
    EXPECT_EQ(built->view_data_hash, c.want);
  }
}

TEST_F(AssemblyTest, AReplicaThatLostItsBytesIsRebuiltInPlace) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  absl::StatusOr<ReplicaHandle> built = facade().assemble_from_pieces(whole_request());
  ASSERT_TRUE(built.ok()) << built.status();
  std::shared_ptr<replica::Replica> held = *registry().find(built->key);
  // Drops the GPU bytes but keeps the registration, so the key still resolves to a replica that
  // has nothing in it. Reporting that replica as reusable without filling it again would hand out
  // a handle without data.
  ASSERT_TRUE(held->release_memory(MemoryLocation::kGpu).ok());
  absl::StatusOr<ReplicaHandle> rebuilt = facade().assemble_from_pieces(whole_request());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.status();
  EXPECT_EQ(rebuilt->source, 3);
  EXPECT_EQ(*registry().find(built->key), held);  // the same replica, filled again
  EXPECT_TRUE(replica_bytes(*rebuilt, MemoryLocation::kGpu) == canonical_);
}

TEST_F(AssemblyTest, RefusesEmptyIdsAndEmptyByteSpaces) {
  // An assembly whose tensor "z" holds no bytes.
  constexpr char kWithEmpty[] = "cgid:with-empty";
  // Tensor z begins at 64 and has length 0, so the artifact has 64 bytes in all while a view of z
  // has none.
  constexpr char kEmptyIndex[] =
      R"({"a":[0,64,[16],[1],"torch.float32",0],"z":[64,0,[0],[1],"torch.float32",0]})";
  put_index(kWithEmpty, kEmptyIndex);
  constexpr char kOnlyZ[] = R"({"tensors":{},"tensor_names":["z"]})";
  // A plan made by hand skips the compiler, which would have refused a view without bytes. This is
  // how the check on the assembly's target size is reached.
  CompactViewPlan empty;  // a cached plan of no bytes
  empty.is_identity = false;
  empty.total_bytes = 0;
  EXPECT_EQ(facade().assemble_from_pieces(view_request(kWithEmpty, "z-only", empty)).status(),
            absl::InvalidArgumentError("assembly target size must be > 0"));
  // A view selecting no bytes does not compile, so the view-size refusal behind it is never
  // met.
  EXPECT_EQ(
      engine_
          ->materialize_view_from_assembly(kWithEmpty, "cgid:sealed", "z-only", kOnlyZ, kGpu0,
                                           false)
          .status(),
      absl::InvalidArgumentError("byte range map total_bytes is zero with non-empty segments"));
  const absl::Status no_ids = absl::InvalidArgumentError(
      "materialize_view_from_assembly requires assembly_id and target_artifact_id");
  EXPECT_EQ(
      engine_->materialize_view_from_assembly("", "cgid:sealed", "b-only", kOnlyB, kGpu0, false)
          .status(),
      no_ids);
  EXPECT_EQ(engine_->materialize_view_from_assembly(kAssembly, "", "b-only", kOnlyB, kGpu0, false)
                .status(),
            no_ids);
  ResolvedMaterializeRequest unnamed = whole_request();
  unnamed.canonical_artifact_id = "";
  EXPECT_EQ(facade().assemble_from_pieces(unnamed).status(),
            absl::InvalidArgumentError("assemble_from_pieces requires artifact_id"));
  EXPECT_TRUE(registry().find_by_artifact(kWithEmpty).empty());
}

// A view built with the transform left out is a replica whose own loads leave it out too.
TEST_F(AssemblyTest, AViewBuiltWithoutItsTransformKeepsThatSetting) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    // Different target ids keep the second round from finding the replica of the first, whose
    // setting would be the opposite one.
    const std::string target = skip ? "cgid:skipped" : "cgid:transformed";
    absl::StatusOr<ReplicaHandle> view =
        engine_->materialize_view_from_assembly(kAssembly, target, "b-only", kOnlyB, kGpu0, skip);
    ASSERT_TRUE(view.ok()) << view.status();
    EXPECT_EQ((*registry().find(view->key))->skip_view_transform(), skip);
  }
}

TEST(SealedArtifactIdTest, SplitsAtTheFirstColonAfterThePrefix) {
  struct Case {
    const char* id;
    const char* index;  // null: refused with `message`
    const char* data;
    const char* message;
  };
  // Only the first colon after the prefix separates the parts, so "mi2:bi:bd:more" gives "bi" and
  // "bd:more". Plain "mi2" lacks the prefix's colon and gets the prefix message, while "mi2:" has
  // the prefix but no second colon and gets the form message.
  const Case cases[] = {
      {"mi2:bi:bd", "bi", "bd", ""},
      {"mi2:bi:bd:more", "bi", "bd:more", ""},
      {"mi2", nullptr, nullptr, "sealed_artifact_id must start with \"mi2:\""},
      {"cgid:x:y", nullptr, nullptr, "sealed_artifact_id must start with \"mi2:\""},
      {"mi2:", nullptr, nullptr,
       "sealed_artifact_id must be of form mi2:<index_multihash>:<data_multihash>"},
      {"mi2:bi", nullptr, nullptr,
       "sealed_artifact_id must be of form mi2:<index_multihash>:<data_multihash>"},
      {"mi2::bd", nullptr, nullptr,
       "sealed_artifact_id must include index and data multihash components"},
      {"mi2:bi:", nullptr, nullptr,
       "sealed_artifact_id must include index and data multihash components"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    absl::StatusOr<SealedArtifactIdParts> parts = parse_sealed_artifact_id(c.id);
    // A null index marks a refused row; `message` is the full text expected, and `data` is not
    // looked at.
    if (c.index == nullptr) {
      EXPECT_EQ(parts.status(), absl::InvalidArgumentError(c.message));
      continue;
    }
    ASSERT_TRUE(parts.ok()) << parts.status();
    EXPECT_EQ(parts->index_multihash, c.index);
    EXPECT_EQ(parts->data_multihash, c.data);
  }
}

TEST_F(AssemblyTest, SealingNamesTheBytesOnceAndLoadsTheSealedReplicas) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  uint64_t progress_calls = 0;
  absl::StatusOr<SealAssemblyOutcome> sealed = engine_->seal_assembly(
      kAssembly, /*publish_canonical=*/true, [&](uint64_t, uint64_t) { ++progress_calls; });
  ASSERT_TRUE(sealed.ok()) << sealed.status();
  // The expected id is computed here from the index text and the canonical bytes, independently of
  // the pieces. Two seals of equal bytes under the same index therefore get the same id, however
  // the bytes were divided into views.
  const std::string index_multihash = *common::compute_index_multihash(std::string_view(kIndex), "");
  const std::string data_multihash = *verification::compute_data_multihash_from_cpu_memory(
      canonical_.data(), canonical_.size(), kDigestLeafBytes);
  EXPECT_EQ(sealed->sealed_artifact_id, "mi2:" + index_multihash + ":" + data_multihash);
  EXPECT_FALSE(sealed->already_sealed);
  EXPECT_EQ(sealed->total_size, 128u);
  EXPECT_GT(progress_calls, 0u);
  ASSERT_TRUE(sealed->verified_content.has_value());
  EXPECT_EQ(sealed->verified_content->digest_alg, "multihash");
  EXPECT_EQ(sealed->verified_content->digest_hex, data_multihash);
  ASSERT_TRUE(sealed->provenance.has_value());
  EXPECT_EQ(sealed->provenance->kind, 4);
  // Sealing leaves two records: a binding from the assembly to the sealed id, and the index stored
  // again under the sealed id, text unchanged.
  EXPECT_EQ(client_->get_artifact_binding(kAssembly)->to_artifact_id, sealed->sealed_artifact_id);
  EXPECT_EQ(*client_->get_artifact_index_by_id(sealed->sealed_artifact_id), kIndex);
  const DeviceKey seal_gpu = replica::GpuUuidRegistry::instance().gpu_location(0);
  // A seal leaves a replica in GPU and one in host memory, both without a view id. The handle is
  // filled by hand since the outcome carries the id only, and replica_bytes needs no more than the
  // key.
  for (const auto& [device, where] :
       {std::pair{seal_gpu, MemoryLocation::kGpu}, std::pair{kCpu, MemoryLocation::kCpu}}) {
    SCOPED_TRACE(static_cast<int>(where));
    ReplicaHandle handle;
    handle.key = {sealed->sealed_artifact_id, std::nullopt, device, 0};
    EXPECT_TRUE(replica_bytes(handle, where) == canonical_);
  }
  // The GPU replica is published.
  const std::vector<components::testing::FakeGlobalStoreClient::Replica> published =
      client_->replicas();
  EXPECT_TRUE(std::any_of(published.begin(), published.end(), [&](const auto& r) {
    return r.artifact_id == sealed->sealed_artifact_id && r.location == MemoryLocation::kGpu;
  }));

  // Sealed already: the binding is adopted, nothing is hashed again.
  progress_calls = 0;
  absl::StatusOr<SealAssemblyOutcome> again = engine_->seal_assembly(
      kAssembly, false, [&](uint64_t, uint64_t) { ++progress_calls; });
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(again->already_sealed);
  EXPECT_EQ(again->sealed_artifact_id, sealed->sealed_artifact_id);
  EXPECT_EQ(progress_calls, 0u);
}

// The leaves of a data multihash are 4 MiB on every path; a seal hashed in the facade's chunks
// named bytes above 4 MiB by an id no import of them gives, and their verification failed.
TEST_F(AssemblyTest, ASealOfMoreThanALeafNamesTheBytesAsAnImportDoes) {
  // 5 MiB + 3 bytes: one full 4 MiB leaf and a shorter second one that is not aligned. Anything up
  // to 4 MiB would fit in a single leaf and would not show a wrong leaf size so plainly.
  const uint64_t n = (uint64_t{5} << 20) + 3;
  const std::string bytes = pattern_bytes(n, 4);
  const std::string index =
      absl::StrCat(R"({"t":[0,)", n, ",[", n, R"(],[1],"torch.uint8",0]})");
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id("cgid:large");
  client_->put_artifact_metadata(descriptor, index);
  // No pieces: the seal reads the local canonical replica.
  ASSERT_TRUE(engine_
                  ->ingest_mapped_sources_into_replicas({host_target("cgid:large", n)},
                                                        {over(bytes)}, whole(n),
                                                        hints("cgid:large"), 1)
                  .ok());
  absl::StatusOr<SealAssemblyOutcome> sealed = engine_->seal_assembly("cgid:large", false);
  ASSERT_TRUE(sealed.ok()) << sealed.status();
  EXPECT_EQ(sealed->data_multihash,
            *verification::compute_data_multihash_from_cpu_memory(bytes.data(), n,
                                                                  kDigestLeafBytes));
  // Guards the test itself: if both chunk sizes gave the same hash, the comparison above could not
  // tell which had been used.
  EXPECT_NE(sealed->data_multihash,
            *verification::compute_data_multihash_from_cpu_memory(bytes.data(), n,
                                                                  testing::kLiveEngineChunk));
}

// Without views the seal reads the assembly's canonical bytes from a host replica it has
// materialized for them; when none can be made, the answer is the assembly map's error, not the
// materialization's. An "mi2:" id is sealed already: nothing is hashed and no binding written.
TEST_F(AssemblyTest, AnAssemblyWithoutViewsIsSealedFromAHostReplicaMaterializedForIt) {
  // Shared pointers, captured by value in the hook, let the test flip the switch and read the log
  // while the facade owns the hook. The same facade is used before and after the flip.
  auto materializable = std::make_shared<bool>(false);
  auto asked = std::make_shared<std::vector<std::string>>();
  auto hooks = std::make_shared<MaterializationFacade::Hooks>();
  // The hook changes one dependency, the callback that carries out an auto materialization, and
  // then builds the ordinary service with it. The seal's own code runs unaltered; only the answer
  // to its request for a host copy is under the test's control.
  hooks->make_materialization_service = [this, materializable, asked](MaterializationDeps deps) {
    deps.auto_callback = [this, materializable,
                          asked](const ResolvedMaterializeRequest& request)
        -> absl::StatusOr<ReplicaHandle> {
      asked->push_back(request.canonical_artifact_id);
      EXPECT_EQ(request.target_device.kind, DeviceKey::Kind::kCpu);
      EXPECT_EQ(request.mode, loading::MaterializeMode::kAuto);
      if (!*materializable) return absl::UnavailableError("no source holds the assembly");
      return hold_canonical_on_the_host(request.canonical_artifact_id);
    };
    return std::make_unique<MaterializationService>(std::move(deps));
  };
  std::unique_ptr<MaterializationFacade> sealing = facade_with(hooks);
  constexpr char kSolo[] = "cgid:solo";
  put_index(kSolo, kIndex);
  // The callback fails with Unavailable, yet the caller is told that no views were found. The log
  // beneath shows that the materialization had been tried, exactly once and for this id.
  EXPECT_EQ(sealing->seal_assembly(kSolo, false, {}, nullptr).status(),
            absl::NotFoundError("no views found for assembly_id=cgid:solo"));
  EXPECT_EQ(*asked, std::vector<std::string>{kSolo});

  *materializable = true;
  const std::string data = *verification::compute_data_multihash_from_cpu_memory(
      canonical_.data(), canonical_.size(), kDigestLeafBytes);
  absl::StatusOr<SealAssemblyOutcome> sealed = sealing->seal_assembly(kSolo, false, {}, nullptr);
  ASSERT_TRUE(sealed.ok()) << sealed.status();
  EXPECT_EQ(sealed->data_multihash, data);
  EXPECT_FALSE(sealed->already_sealed);
  EXPECT_EQ(client_->get_artifact_binding(kSolo)->to_artifact_id, sealed->sealed_artifact_id);

  const std::string mi2 = "mi2:" + sealed->index_multihash + ":" + data;
  // The sealed id needs its own index record, because the seal checks the id's index part against
  // that text. Its bytes come from the same callback, which plants a canonical replica under
  // whatever id it is asked for.
  put_index(mi2, kIndex);
  const size_t bindings = count_calls("upsert_artifact_binding");
  uint64_t progress_calls = 0;
  absl::StatusOr<SealAssemblyOutcome> named =
      sealing->seal_assembly(
      mi2, false, [&](uint64_t, uint64_t) { ++progress_calls; }, nullptr);
  ASSERT_TRUE(named.ok()) << named.status();
  EXPECT_EQ(named->sealed_artifact_id, mi2);
  EXPECT_TRUE(named->already_sealed);
  EXPECT_EQ(progress_calls, 0u);
  EXPECT_EQ(count_calls("upsert_artifact_binding"), bindings);
}

// A seal whose publication fails rolls nothing back: the sealed replicas it loaded stay
// registered, unpublished, and the next seal only publishes them.
TEST_F(AssemblyTest, ASealWhosePublicationFailsKeepsItsReplicas) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  // The hook reads this status each time it is called, so assigning to it later changes the
  // outcome of the next seal without building another facade.
  auto publish = std::make_shared<absl::Status>(absl::UnavailableError("store is away"));
  auto hooks = std::make_shared<MaterializationFacade::Hooks>();
  hooks->register_replica = [publish](const loading::ReplicaKey&, const std::string&,
                                      const std::string&) { return *publish; };
  std::unique_ptr<MaterializationFacade> sealing = facade_with(hooks);
  // The hook's error is returned as it is. The binding can be read right afterwards, which shows
  // that it is written before publication and stays when publication fails; the second seal finds
  // it and does not need to name the bytes again.
  EXPECT_EQ(sealing->seal_assembly(kAssembly, true, {}, nullptr).status(), *publish);
  const absl::StatusOr<components::ArtifactBindingRecord> binding =
      client_->get_artifact_binding(kAssembly);
  ASSERT_TRUE(binding.ok()) << binding.status();
  const std::string sealed_id = binding->to_artifact_id;
  const DeviceKey seal_gpu = replica::GpuUuidRegistry::instance().gpu_location(0);
  std::vector<std::shared_ptr<replica::Replica>> kept;
  for (const auto& [device, where] :
       {std::pair{seal_gpu, MemoryLocation::kGpu}, std::pair{kCpu, MemoryLocation::kCpu}}) {
    SCOPED_TRACE(static_cast<int>(where));
    ReplicaHandle handle;
    handle.key = {sealed_id, std::nullopt, device, 0};
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry().find(handle.key);
    ASSERT_TRUE(found.ok()) << found.status();
    kept.push_back(*found);
    EXPECT_TRUE(replica_bytes(handle, where) == canonical_);
  }

  *publish = absl::OkStatus();
  absl::StatusOr<SealAssemblyOutcome> again = sealing->seal_assembly(kAssembly, true, {}, nullptr);
  ASSERT_TRUE(again.ok()) << again.status();
  // `kept` was filled GPU first and host second, in the order of the loop above. Equal pointers
  // show that the second seal took over the very replicas of the failed one and did not load new
  // ones with equal bytes.
  EXPECT_EQ(*registry().find(loading::ReplicaKey{sealed_id, std::nullopt, seal_gpu, 0}), kept[0]);
  EXPECT_EQ(*registry().find(loading::ReplicaKey{sealed_id, std::nullopt, kCpu, 0}), kept[1]);
}

// An adopted seal names bytes this call did not hash: replicas loaded under it are checked
// first, and a seal that fails keeps none.
TEST_F(AssemblyTest, AnAdoptedIdWhosePiecesHoldOtherBytesKeepsNoReplica) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  // Another seed gives other bytes of the same length. The id made from them has the correct index
  // part, so the seal passes the index check, and only hashing the assembled data can reveal the
  // difference.
  const std::string other = pattern_bytes(128, 10);
  const std::string sealed_id =
      "mi2:" + *common::compute_index_multihash(std::string_view(kIndex), "") + ":" +
      *verification::compute_data_multihash_from_cpu_memory(other.data(), other.size(),
                                                            kDigestLeafBytes);
  ASSERT_TRUE(client_
                  ->upsert_artifact_binding({kAssembly, sealed_id,
                                             global_store::v1::ARTIFACT_BINDING_KIND_SEAL,
                                             std::nullopt})
                  .ok());
  absl::StatusOr<SealAssemblyOutcome> sealed = engine_->seal_assembly(kAssembly, true);
  EXPECT_EQ(sealed.status().code(), absl::StatusCode::kDataLoss) << sealed.status();
  const DeviceKey seal_gpu = replica::GpuUuidRegistry::instance().gpu_location(0);
  // Both places are checked because the sealed replicas are loaded on the GPU and on the host. If
  // either stayed, later lookups of this id would be served bytes that do not belong to it.
  for (const DeviceKey& device : {seal_gpu, kCpu}) {
    EXPECT_TRUE(absl::IsNotFound(
        registry().find(loading::ReplicaKey{sealed_id, std::nullopt, device, 0}).status()));
  }
}

// Two seals of one assembly: the one that writes the binding first wins; the other, which hashed
// the same bytes meanwhile, finds the binding written when it tries to write its own and adopts
// the winner's id and its replicas.
TEST_F(AssemblyTest, TheLoserOfTwoSealsAdoptsTheWinner) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  std::optional<absl::StatusOr<SealAssemblyOutcome>> winner;
  bool raced = false;
  // The winner runs whole while the loser is hashing, after it found no binding.
  absl::StatusOr<SealAssemblyOutcome> loser =
      engine_->seal_assembly(kAssembly, /*publish_canonical=*/true, [&](uint64_t, uint64_t) {
        // Progress is reported while the loser is hashing, and only the first report starts the
        // winner. The nested seal runs in a thread of its own and is joined inside the callback,
        // which holds the loser in its hashing step until the binding has been written. The race
        // is thus decided the same way on every run.
        if (raced) return;
        raced = true;
        std::thread other([&] { winner = engine_->seal_assembly(kAssembly, false); });
        other.join();
      });
  ASSERT_TRUE(raced);
  ASSERT_TRUE(winner.has_value());
  ASSERT_TRUE(winner->ok()) << winner->status();
  ASSERT_TRUE(loser.ok()) << loser.status();
  EXPECT_FALSE((*winner)->already_sealed);
  EXPECT_TRUE(loser->already_sealed);
  EXPECT_EQ(loser->sealed_artifact_id, (*winner)->sealed_artifact_id);
  EXPECT_EQ(client_->get_artifact_binding(kAssembly)->to_artifact_id, loser->sealed_artifact_id);
  // One write by the winner and one attempt by the loser: the second call is where the loser
  // learns of the other binding.
  EXPECT_EQ(count_calls("upsert_artifact_binding"), 2u);
  // The loser still loads the sealed replicas, checked against the adopted id.
  const DeviceKey seal_gpu = replica::GpuUuidRegistry::instance().gpu_location(0);
  ReplicaHandle handle;
  handle.key = {loser->sealed_artifact_id, std::nullopt, seal_gpu, 0};
  EXPECT_TRUE(replica_bytes(handle, MemoryLocation::kGpu) == canonical_);
}

// A transposed piece is read whole into host buffers of the size it states: one held by another
// node that claims more bytes than the canonical artifact is refused before anything is
// allocated or read.
TEST_F(AssemblyTest, ATransposedPieceClaimingAHugeSizeIsRefused) {
  constexpr char kSquare[] = "cgid:square";
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(kSquare);
  client_->put_artifact_metadata(descriptor, R"({"w":[0,64,[4,4],[4,1],"torch.float32",0]})");
  // 2^50 bytes for a tensor of 64. Both the view record and the remote replica state this size, so
  // neither contradicts the other, and the canonical size is the only bound that can expose it.
  const uint64_t huge = uint64_t{1} << 50;
  components::ArtifactViewRecord view;
  view.view_id = "v-t";
  view.view_spec_json = R"({"tensors":{"w":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]}}})";
  view.view_size_bytes = huge;
  view.canonical_total_bytes = 64;
  view.canonical_ranges = {{0, 64}};
  client_->put_view(kSquare, view);
  hold_view_on_another_node(kSquare, "v-t", huge);
  ResolvedMaterializeRequest request = whole_request();
  request.canonical_artifact_id = kSquare;
  request.dst_key = loading::ReplicaKey{kSquare, std::nullopt, kGpu0, 0};
  request.hints = hints(kSquare);
  absl::StatusOr<ReplicaHandle> assembled = facade().assemble_from_pieces(request);
  EXPECT_EQ(assembled.status(),
            absl::FailedPreconditionError(absl::StrCat(
                "transposed piece view_id=v-t claims ", huge,
                " bytes, more than the canonical size 64")));
  EXPECT_TRUE(registry().find_by_artifact(kSquare).empty());
}

// A transposed piece held by another node whose view record and transport give no size is
// refused before anything is read.
TEST_F(AssemblyTest, ATransposedPieceWithoutAnySizeIsRefused) {
  constexpr char kSquare[] = "cgid:square-nosize";
  constexpr char kSquareIndex[] =
      R"({"w":[0,64,[4,4],[4,1],"torch.float32",0],"p":[64,64,[16],[1],"torch.float32",0]})";
  put_index(kSquare, kSquareIndex);
  // Size 0 here and in the replica registered below means that neither place knows the piece's
  // length.
  components::ArtifactViewRecord view;
  view.view_id = "v-t";
  view.view_spec_json =
      R"({"tensors":{"w":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]}},"tensor_names":["w"]})";
  view.view_size_bytes = 0;
  view.canonical_total_bytes = 128;
  view.canonical_ranges = {{0, 64}};
  client_->put_view(kSquare, view);
  hold_view_on_another_node(kSquare, "v-t", 0);
  // The request asks for w alone, so the bytes of p, which no piece covers, cannot be the reason
  // for the refusal.
  absl::StatusOr<CompactViewPlan> only_w =
      materialization::view::compile_view_plan_compact_for_subset(kSquareIndex, {}, {"w"});
  ASSERT_TRUE(only_w.ok()) << only_w.status();
  const ResolvedMaterializeRequest request = view_request(kSquare, "w-only", *only_w);
  EXPECT_EQ(facade().assemble_from_pieces(request).status(),
            absl::FailedPreconditionError("view size missing for view_id=v-t"));
  EXPECT_TRUE(registry().find_by_artifact(kSquare).empty());
}

// The views of the fixture's assembly, as a cut names them.
std::vector<components::ArtifactViewRecord> cut_views(bool both) {
  std::vector<components::ArtifactViewRecord> views;
  for (const auto& [id, spec, offset] :
       {std::tuple{"v-a", kOnlyA, 0}, std::tuple{"v-b", kOnlyB, 64}}) {
    // Offset 0 is the view of a, so `both` = false leaves a cut that covers [0, 64) and nothing
    // else.
    if (!both && offset != 0) continue;
    components::ArtifactViewRecord view;
    view.view_id = id;
    view.view_spec_json = spec;
    view.view_size_bytes = 64;
    view.canonical_total_bytes = 128;
    view.canonical_ranges = {{static_cast<uint64_t>(offset), 64}};
    views.push_back(view);
  }
  return views;
}

TEST_F(AssemblyTest, ACutSealNamesTheBytesOfItsViewsOnly) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  const std::string expected =
      "mi2:" + *common::compute_index_multihash(std::string_view(kIndex), "") + ":" +
      *verification::compute_data_multihash_from_cpu_memory(canonical_.data(), canonical_.size(),
                                                            kDigestLeafBytes);
  // A cut that names only one view has a hole: no other source fills it.
  AssemblySealCut half;
  half.structural_views = cut_views(false);
  // v-b is held locally and listed in the store, and still its range is reported missing: a cut is
  // sealed from the views it names, not from what happens to be available.
  EXPECT_EQ(engine_->seal_assembly_from_cut(kAssembly, half, false).status(),
            absl::UnavailableError("seal_assembly_from_cut missing canonical ranges: [64+64)"));

  AssemblySealCut cut;
  cut.structural_views = cut_views(true);
  absl::StatusOr<SealAssemblyOutcome> sealed = engine_->seal_assembly_from_cut(kAssembly, cut, true);
  ASSERT_TRUE(sealed.ok()) << sealed.status();
  EXPECT_EQ(sealed->sealed_artifact_id, expected);
  EXPECT_FALSE(sealed->already_sealed);
  EXPECT_EQ(client_->get_artifact_binding(kAssembly)->to_artifact_id, expected);
  ReplicaHandle gpu;
  gpu.key = {expected, std::nullopt, replica::GpuUuidRegistry::instance().gpu_location(0), 0};
  EXPECT_TRUE(replica_bytes(gpu, MemoryLocation::kGpu) == canonical_);

  // The same cut again hashes nothing: the binding is adopted.
  absl::StatusOr<SealAssemblyOutcome> again = engine_->seal_assembly_from_cut(kAssembly, cut, false);
  // Neither the views nor the index changed, so this seal ends at the binding that the first one
  // wrote for kAssembly.
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(again->already_sealed);
  EXPECT_EQ(again->sealed_artifact_id, expected);

  // An "mi2:" canonical id is sealed already: no binding is written.
  const size_t bindings = count_calls("upsert_artifact_binding");
  AssemblySealCut named = cut;
  // The cut now names its canonical artifact by the sealed id, so there is nothing left to bind,
  // and the store must see no further write.
  named.canonical_artifact_id = expected;
  absl::StatusOr<SealAssemblyOutcome> by_id =
      engine_->seal_assembly_from_cut(kAssembly, named, false);
  ASSERT_TRUE(by_id.ok()) << by_id.status();
  EXPECT_TRUE(by_id->already_sealed);
  EXPECT_EQ(count_calls("upsert_artifact_binding"), bindings);
}

// A cut naming a "cgid:" canonical id seals under that id's binding and index, but writes its
// binding from the assembly id: the same cut again finds no binding of its own, hashes again and
// adopts the one it wrote.
TEST_F(AssemblyTest, ACutForAnotherCanonicalIdBindsTheAssembly) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  constexpr char kCanonical[] = "cgid:canonical";
  put_index(kCanonical, kIndex);
  AssemblySealCut cut;
  cut.structural_views = cut_views(true);
  // From here two ids are in play: the binding is looked up under cgid:canonical and written under
  // the assembly. The check further down that cgid:canonical has no binding is what makes the
  // second seal hash again.
  cut.canonical_artifact_id = kCanonical;
  uint64_t progress_calls = 0;
  auto progress = [&](uint64_t, uint64_t) { ++progress_calls; };
  absl::StatusOr<SealAssemblyOutcome> first =
      engine_->seal_assembly_from_cut(kAssembly, cut, false, progress);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_FALSE(first->already_sealed);
  EXPECT_GT(progress_calls, 0u);
  EXPECT_EQ(client_->get_artifact_binding(kAssembly)->to_artifact_id, first->sealed_artifact_id);
  EXPECT_TRUE(absl::IsNotFound(client_->get_artifact_binding(kCanonical).status()));

  progress_calls = 0;
  absl::StatusOr<SealAssemblyOutcome> again =
      engine_->seal_assembly_from_cut(kAssembly, cut, false, progress);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(again->already_sealed);
  // Hashing took place although the result is reported as already sealed: adoption happened at the
  // write, not at the lookup, so already_sealed alone does not say that the call was cheap.
  EXPECT_GT(progress_calls, 0u);
  EXPECT_EQ(again->sealed_artifact_id, first->sealed_artifact_id);
}

// Each piece of a cut is opened in a stage of its own and a transposed piece is turned back into
// canonical order in another, all in the caller's request trace.
TEST_F(AssemblyTest, ACutSealTracesEveryPieceInItsOwnStages) {
  constexpr char kSquare[] = "cgid:square-cut";
  constexpr char kTransposeW[] =
      R"({"tensors":{"w":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]}},"tensor_names":["w"]})";
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(kSquare);
  client_->put_artifact_metadata(
      descriptor,
      R"({"a":[0,64,[16],[1],"torch.float32",0],"w":[64,64,[4,4],[4,1],"torch.float32",0]})");
  // The piece of w holds it transposed: element (i, j) of the view is element (j, i) of w.
  std::string transposed(64, '\0');
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The 4-byte elements are copied with rows and columns exchanged. View element (0, 1), at
      // byte 4, comes from w's element (1, 0), which lies at canonical byte 64 + 16 = 80.
      std::memcpy(&transposed[(i * 4 + j) * 4], &canonical_[64 + (j * 4 + i) * 4], 4);
    }
  }
  add_piece_of(kSquare, "sq-a", kOnlyA, 0, canonical_.substr(0, 64));
  add_piece_of(kSquare, "sq-w", kTransposeW, 64, transposed);
  AssemblySealCut cut;
  cut.structural_views = {piece_view("sq-a", kOnlyA, 0), piece_view("sq-w", kTransposeW, 64)};
  absl::StatusOr<SealAssemblyOutcome> sealed;
  {
    // The ids hold for this block only, and the seal runs on the thread that set them. The check
    // inside the block shows that the call left the thread's trace id in place.
    const common::trace::ScopedTraceArtifactId artifact("cut-trace");
    const common::trace::ScopedTraceRequestId request("cut-request");
    sealed = engine_->seal_assembly_from_cut(kSquare, cut, false);
    EXPECT_EQ(common::trace::current_trace_artifact_id(), "cut-trace");
  }
  ASSERT_TRUE(sealed.ok()) << sealed.status();
  EXPECT_EQ(sealed->data_multihash, *verification::compute_data_multihash_from_cpu_memory(
                                        canonical_.data(), canonical_.size(), kDigestLeafBytes));
  using common::trace::testing::ended_spans;
  // The cut has two pieces, so two are resolved, but only sq-w is transposed, which makes one
  // canonicalizing stage. Spans are looked up by the two ids, so work that lost the request's
  // trace on another thread would be missing from these counts.
  EXPECT_EQ(ended_spans("cut-trace", "cut-request", "seal_from_cut.total"), 1);
  EXPECT_EQ(ended_spans("cut-trace", "cut-request", "seal_from_cut.resolve_piece_source"), 2);
  EXPECT_EQ(ended_spans("cut-trace", "cut-request", "seal_from_cut.canonicalize_piece"), 1);
  // The trace manager is one instance for the whole process; removing the trace keeps its spans
  // from being counted by a later use of the same ids.
  common::trace::TraceManager::instance().remove_trace("cut-trace", "cut-request");
}

// Two tensors sharing one storage: h is its first 16 bytes, w (3 x 4) the rest, from a storage
// offset of 16. The piece holding w transposed holds its elements permuted from the entry's first
// byte on, over h's bytes: it gives back w's canonical bytes and leaves h's to the piece of h.
// Without that piece the assembly names h's bytes missing instead of assembling other bytes there.
TEST_F(AssemblyTest, ATransposedPieceWithAStorageOffsetGivesBackItsCanonicalBytesOnly) {
  constexpr char kSharedIndex[] =
      R"({"a":[0,64,[16],[1],"torch.float32",0],"h":[64,64,[4],[1],"torch.float32",0],)"
      R"("w":[64,64,[3,4],[4,1],"torch.float32",16]})";
  constexpr char kOnlyH[] = R"({"tensors":{},"tensor_names":["h"]})";
  constexpr char kTransposeW[] =
      R"({"tensors":{"w":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]}},"tensor_names":["w"]})";
  // What the node holding the view of w has: w's entry as the view's plan turns it.
  absl::StatusOr<CompactViewPlan> plan =
      materialization::view::compile_view_plan_compact_for_subset(
          kSharedIndex, {{"w", {materialization::view::make_transpose_op(0, 1)}}}, {"w"});
  ASSERT_TRUE(plan.ok()) << plan.status();
  // Starts from the complete 64-byte entry, h's bytes included, because the transform works in
  // place on the entry as it is stored and not on w's elements alone.
  std::string transposed = canonical_.substr(64, 64);
  ASSERT_TRUE(loader::execute_transform(plan->transform, MemoryLocation::kCpu, transposed.data(),
                                        transposed.size(), -1)
                  .ok());
  // Confirms that the transform did run over h's 16 bytes. Were they unchanged, taking them from
  // the piece of w would do no harm and the test could not fail.
  ASSERT_NE(transposed.substr(0, 16), canonical_.substr(64, 16));
  struct Case {
    const char* assembly;
    bool with_h;
  };
  // The piece of w sorts before the piece of h: it is the first one offered h's bytes.
  const Case cases[] = {{"cgid:shared-storage", true}, {"cgid:shared-storage-no-h", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assembly);
    const std::string assembly = c.assembly;
    put_index(assembly, kSharedIndex);
    // The digits in the view ids fix the order in which pieces are offered: a, then w, then h.
    add_piece_of(assembly, assembly + "-0a", kOnlyA, 0, canonical_.substr(0, 64));
    add_piece_of(assembly, assembly + "-1w", kTransposeW, 64, transposed);
    if (c.with_h) {
      // Only the first 16 of the 64 bytes are real. Zeros stand where w lies, so if the assembly
      // took any of w from this piece the comparison would show it.
      add_piece_of(assembly, assembly + "-2h", kOnlyH, 64,
                   canonical_.substr(64, 16) + std::string(48, '\0'));
    }
    const ResolvedMaterializeRequest request = whole_request(assembly);
    absl::StatusOr<ReplicaHandle> built = facade().assemble_from_pieces(request);
    if (!c.with_h) {
      EXPECT_EQ(built.status(),
                absl::UnavailableError("assembly missing canonical ranges: [64+16)"));
      EXPECT_TRUE(absl::IsNotFound(registry().find(request.dst_key).status()));
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.status();
    EXPECT_EQ(built->source, 2);
    EXPECT_EQ(common::to_lower_hex(replica_bytes(*built, MemoryLocation::kGpu)),
              common::to_lower_hex(canonical_));
  }
}

// A tensor of three equal dimensions held by a piece whose view transposes it. The piece's bytes
// and the expected canonical bytes are computed here by index: element (i0, i1, i2) of the view is
// the canonical element whose dimension perm[k] has index i_k. Equal dimensions let every
// permutation pass a shape check, so only the bytes show which permutation was undone: a 3-cycle
// undone by applying it once more lands every element but the diagonal ones elsewhere.
TEST_F(AssemblyTest, ATransposedPieceComesBackCanonicalWhateverItsPermutation) {
  struct Permutation {
    const char* name;
    const char* ops;  // the view's operations on t
    std::array<int, 3> perm;
  };
  // Each `perm` is the swaps applied in turn to (0, 1, 2). For cycle_120, exchanging 0 and 1 gives
  // (1, 0, 2), and then exchanging 1 and 2 gives (1, 2, 0). The two cycles are each other's
  // inverse, and the identity row undoes its own swap.
  const Permutation permutations[] = {
      {"identity",
       R"([{"type":"transpose","dim0":0,"dim1":1},{"type":"transpose","dim0":0,"dim1":1}])",
       {0, 1, 2}},
      {"one_swap", R"([{"type":"transpose","dim0":0,"dim1":2}])", {2, 1, 0}},
      {"cycle_120",
       R"([{"type":"transpose","dim0":0,"dim1":1},{"type":"transpose","dim0":1,"dim1":2}])",
       {1, 2, 0}},
      {"cycle_201",
       R"([{"type":"transpose","dim0":0,"dim1":2},{"type":"transpose","dim0":1,"dim1":2}])",
       {2, 0, 1}},
  };
  struct Dtype {
    const char* name;
    uint64_t width;
  };
  const Dtype dtypes[] = {{"torch.uint8", 1}, {"torch.int16", 2}, {"torch.float32", 4}};
  constexpr int kDim = 3;
  for (const Dtype& d : dtypes) {
    const uint64_t size = kDim * kDim * kDim * d.width;
    std::string canonical(size, '\0');
    // Values run from 1 to at most 108, for 27 elements of 4 bytes, so every byte of the tensor is
    // different and none is zero. A misplaced element, or one never written, always shows.
    for (uint64_t i = 0; i < size; ++i) canonical[i] = static_cast<char>(i + 1);
    const std::string index =
        absl::StrCat(R"({"t":[0,)", size, R"(,[3,3,3],[9,3,1],")", d.name, R"(",0]})");
    for (const Permutation& p : permutations) {
      SCOPED_TRACE(absl::StrCat(d.name, " ", p.name));
      std::string held(size, '\0');
      for (int i0 = 0; i0 < kDim; ++i0) {
        for (int i1 = 0; i1 < kDim; ++i1) {
          for (int i2 = 0; i2 < kDim; ++i2) {
            const int view_index[3] = {i0, i1, i2};
            int c[3] = {0, 0, 0};
            // For cycle_120 the view index (0, 1, 2) sets c[1] = 0, c[2] = 1 and c[0] = 2.
            // Canonical element (2, 0, 1), number 18 + 0 + 1 = 19, therefore goes to view position
            // 0 + 3 + 2 = 5.
            for (int k = 0; k < 3; ++k) c[p.perm[k]] = view_index[k];
            const uint64_t from = (c[0] * 9 + c[1] * 3 + c[2]) * d.width;
            const uint64_t to = (i0 * 9 + i1 * 3 + i2) * d.width;
            std::memcpy(&held[to], &canonical[from], d.width);
          }
        }
      }
      // Width and permutation name together make each id unique, which the pieces need because
      // their replicas are named after the view id.
      const std::string assembly = absl::StrCat("cgid:cube-", d.width, "-", p.name);
      put_index(assembly, index.c_str());
      add_piece_of(assembly, assembly + "-t",
                   absl::StrCat(R"({"tensors":{"t":{"ops":)", p.ops, "}}}"), 0, held, size);
      absl::StatusOr<ReplicaHandle> built = facade().assemble_from_pieces(whole_request(assembly));
      ASSERT_TRUE(built.ok()) << built.status();
      EXPECT_EQ(common::to_lower_hex(replica_bytes(*built, MemoryLocation::kGpu)),
                common::to_lower_hex(canonical));
    }
  }
}

// Canonical bytes that a transposed piece no longer holds. The forward rewrite wrote the view
// tensor contiguously from its entry's first byte: over the gaps between the rows of a strided
// tensor, and over the bytes before a tensor stored at a storage offset. Canonicalizing puts the
// elements back but cannot give back what those bytes held, so the piece must not claim them:
// another piece gives them back, or the assembly names them missing.
TEST_F(AssemblyTest, ATransposedPieceClaimsNoCanonicalBytesItOverwrote) {
  // w: 2 x 2 uint8 rows 4 bytes apart in an entry of 8: elements at 0, 1, 4, 5. The view
  // (0, 1)-transposed holds w's elements at 0..3 in view order; 4..7 stay as stored.
  constexpr char kStrided[] = R"({"w":[0,8,[2,2],[4,1],"torch.uint8",0]})";
  constexpr char kTransposeW[] =
      R"({"tensors":{"w":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]}}})";
  constexpr char kOnlyW[] = R"({"tensors":{},"tensor_names":["w"]})";  // w's element span, 0..5
  // Eight different bytes, of which 0x13 and 0x14 at 2 and 3, and 0x17 and 0x18 at 6 and 7, are
  // not elements of w.
  const std::string strided = "\x11\x12\x13\x14\x15\x16\x17\x18";
  std::string strided_view = strided;
  // The loop leaves 11 15 12 16 15 16 17 18. Bytes 2 and 3 have been overwritten with elements, so
  // 13 and 14 are lost and [2+2) must be reported. Bytes 6 and 7 lie beyond the four written ones
  // and are still held correctly.
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) strided_view[a * 2 + b] = strided[b * 4 + a];
  }
  // a: 16 uint8 bytes; w: 2 x 4 float32 at a storage offset of 16 in an entry of 48 right after
  // a's. A view of both that transposes w is one run of canonical bytes, w's view bytes
  // continuing a's; w's view tensor starts at its entry's first byte, 16 bytes before its stored
  // elements.
  constexpr char kOffset[] =
      R"({"a":[0,16,[16],[1],"torch.uint8",0],"w":[16,48,[2,4],[4,1],"torch.float32",16]})";
  const std::string offset_canonical = pattern_bytes(64, 5);
  std::string offset_view = offset_canonical;
  // w's elements are stored at [32, 64) and its view tensor is written at [16, 48). Element (0,
  // 1), for instance, moves from byte 36 to byte 24. The elements can be put back, but what [16,
  // 32) held before is gone, and that is the range expected as missing.
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 2; ++b) {
      std::memcpy(&offset_view[16 + (a * 2 + b) * 4], &offset_canonical[32 + (b * 4 + a) * 4], 4);
    }
  }
  struct Piece {
    const char* suffix;  // view ids sort by it: the transposed piece is offered every byte first
    const char* spec;
    uint64_t offset;
    std::string held;
  };
  struct Case {
    const char* assembly;
    const char* index;
    std::string canonical;
    std::vector<Piece> pieces;
    std::string missing;  // the refusal's ranges; empty: assembled byte for byte
  };
  // In the covered case neither piece is enough alone. The plain one is 6 bytes long and returns
  // bytes 2 and 3, while 6 and 7 come from the transposed piece. The last row has one unbroken
  // canonical run in its record, so the lost range has to be found inside the run.
  const Case cases[] = {
      {"cgid:gaps-alone", kStrided, strided, {{"-0w", kTransposeW, 0, strided_view}}, "[2+2)"},
      {"cgid:gaps-covered",
       kStrided,
       strided,
       {{"-0w", kTransposeW, 0, strided_view}, {"-1w", kOnlyW, 0, strided.substr(0, 6)}},
       ""},
      {"cgid:offset-in-a-run",
       kOffset,
       offset_canonical,
       {{"-0aw", kTransposeW, 0, offset_view}},
       "[16+16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assembly);
    const std::string assembly = c.assembly;
    put_index(assembly, c.index);
    for (const Piece& p : c.pieces) {
      add_piece_of(assembly, assembly + p.suffix, p.spec, p.offset, p.held, c.canonical.size());
    }
    const ResolvedMaterializeRequest request = whole_request(assembly);
    absl::StatusOr<ReplicaHandle> built = facade().assemble_from_pieces(request);
    if (!c.missing.empty()) {
      EXPECT_EQ(built.status(),
                absl::UnavailableError("assembly missing canonical ranges: " + c.missing));
      EXPECT_TRUE(absl::IsNotFound(registry().find(request.dst_key).status()));
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.status();
    EXPECT_EQ(common::to_lower_hex(replica_bytes(*built, MemoryLocation::kGpu)),
              common::to_lower_hex(c.canonical));
  }
}

TEST_F(AssemblyTest, AWholeCanonicalCutIsHashedWhereItLies) {
  const std::string expected_data = *verification::compute_data_multihash_from_cpu_memory(
      canonical_.data(), canonical_.size(), kDigestLeafBytes);
  // `one` holds the canonical bytes in one piece; `gapped` holds its two halves 64 bytes apart,
  // with other bytes between them, so that hashing the device range from the first span on
  // names other bytes.
  DeviceBuffer one(128);
  DeviceBuffer gapped(192);
  const std::string between = pattern_bytes(64, 77);
  // Lays out `gapped` as first half, 64 foreign bytes, second half. A hash of 128 bytes from its
  // start would take in the foreign bytes and give another digest.
  for (const auto& [address, from] :
       {std::pair{one.address(), canonical_}, std::pair{gapped.address(), canonical_.substr(0, 64)},
        std::pair{gapped.address() + 64, between},
        std::pair{gapped.address() + 128, canonical_.substr(64)}}) {
    ASSERT_TRUE(cuda::memcpy(reinterpret_cast<void*>(address), from.data(), from.size(),
                             cuda::cudaMemcpyHostToDevice)
                    .ok());
  }
  // The arguments are the storage's base address, the offset within that storage, the offset in
  // the canonical layout, and the length. span(gapped.address(), 128, 64, 64) says that canonical
  // bytes [64, 128) lie 128 bytes into the allocation.
  auto span = [](uint64_t base, uint64_t storage, uint64_t logical, uint64_t length) {
    return BoundCanonicalSpan{0, base, 0, storage, logical, length};
  };
  struct Case {
    const char* name;
    std::vector<BoundCanonicalSpan> spans;
    bool local_replica;  // the target id's canonical bytes are held by a local host replica
    absl::Status want;
    bool reads_through_spans;  // the source hash reports progress; the device hash does not
  };
  const Case cases[] = {
      {"contiguous spans, hashed on the device",
       {span(one.address(), 0, 0, 64), span(one.address(), 64, 64, 64)},
       false,
       absl::OkStatus(),
       false},
      {"a gap in device addresses, hashed through the spans",
       {span(gapped.address(), 0, 0, 64), span(gapped.address(), 128, 64, 64)},
       false,
       absl::OkStatus(),
       true},
      {"contiguous spans of another total",
       {span(one.address(), 0, 0, 100)},
       false,
       absl::FailedPreconditionError(
           "bound canonical gpu range size does not match canonical total size"),
       false},
      {"no spans and no local replica",
       {},
       false,
       absl::FailedPreconditionError("canonical_full seal invariant violated: local canonical "
                                     "source not found for cgid:whole-3"),
       false},
      {"no spans, a local replica read", {}, true, absl::OkStatus(), true},
  };
  // The counter makes the artifact ids, and the refusal expected in the fourth row spells out
  // cgid:whole-3. Inserting or moving a row changes that number, so the text has to follow.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = absl::StrCat("cgid:whole-", n++);
    if (c.local_replica) {
      ASSERT_TRUE(hold_canonical_on_the_host(id).ok());
    }
    AssemblySealCut cut;
    cut.canonical_full = true;
    // The index travels in the cut, as these ids have no index record in the store.
    cut.canonical_index_json = kIndex;
    cut.bound_canonical_spans = c.spans;
    uint64_t progress_calls = 0;
    absl::StatusOr<SealAssemblyOutcome> sealed = engine_->seal_assembly_from_cut(
        id, cut, false, [&](uint64_t, uint64_t) { ++progress_calls; });
    if (!c.want.ok()) {
      EXPECT_EQ(sealed.status(), c.want);
      continue;
    }
    ASSERT_TRUE(sealed.ok()) << sealed.status();
    EXPECT_EQ(sealed->data_multihash, expected_data);
    // The digest is the same by either route, so the progress callback is what tells them apart:
    // it is called when the bytes are read through a source and not when the device hashes its own
    // range.
    EXPECT_EQ(progress_calls > 0, c.reads_through_spans);
    EXPECT_EQ(client_->get_artifact_binding(id)->to_artifact_id, sealed->sealed_artifact_id);
  }
}

// A cut is named in 4 MiB leaves too, on the device and through the spans: hashed in the
// facade's chunks, bytes above a leaf would get an id no import of them gives.
TEST_F(AssemblyTest, ACutSealOfMoreThanALeafNamesTheBytesAsAnImportDoes) {
  const uint64_t n = (uint64_t{5} << 20) + 3;
  // Half is 2621441 bytes, less than a leaf, so the first 4 MiB leaf begins in the first span and
  // ends in the second. A hash that started a new leaf at each span would not match.
  const uint64_t half = n / 2;
  const std::string bytes = pattern_bytes(n, 6);
  const std::string index =
      absl::StrCat(R"({"t":[0,)", n, ",[", n, R"(],[1],"torch.uint8",0]})");
  DeviceBuffer one(n);
  DeviceBuffer gapped(n + 64);
  for (const auto& [address, from] :
       {std::pair{one.address(), std::string_view(bytes)},
        std::pair{gapped.address(), std::string_view(bytes).substr(0, half)},
        std::pair{gapped.address() + half + 64, std::string_view(bytes).substr(half)}}) {
    ASSERT_TRUE(cuda::memcpy(reinterpret_cast<void*>(address), from.data(), from.size(),
                             cuda::cudaMemcpyHostToDevice)
                    .ok());
  }
  const std::string want =
      *verification::compute_data_multihash_from_cpu_memory(bytes.data(), n, kDigestLeafBytes);
  // If the facade's chunk size happened to give the same digest, neither row could detect its use,
  // so the test stops here.
  ASSERT_NE(want, *verification::compute_data_multihash_from_cpu_memory(
                      bytes.data(), n, testing::kLiveEngineChunk));
  struct Case {
    const char* name;
    std::vector<BoundCanonicalSpan> spans;
  };
  // The second span of the split row skips 64 bytes in storage but none in the canonical layout:
  // storage offset half + 64 goes with logical offset half.
  const Case cases[] = {
      {"hashed on the device", {BoundCanonicalSpan{0, one.address(), 0, 0, 0, n}}},
      {"hashed through the spans",
       {BoundCanonicalSpan{0, gapped.address(), 0, 0, 0, half},
        BoundCanonicalSpan{0, gapped.address(), 0, half + 64, half, n - half}}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblySealCut cut;
    cut.canonical_full = true;
    cut.canonical_index_json = index;
    cut.bound_canonical_spans = c.spans;
    absl::StatusOr<SealAssemblyOutcome> sealed =
        engine_->seal_assembly_from_cut(absl::StrCat("cgid:large-cut-", k++), cut, false);
    ASSERT_TRUE(sealed.ok()) << sealed.status();
    EXPECT_EQ(sealed->data_multihash, want);
  }
}

TEST_F(AssemblyTest, ACutThatCannotBeSealedIsRefusedBeforeTheGlobalStoreIsAsked) {
  // Taken before any refusal so that the comparison further down covers the first three together.
  // The last refusal, for an id prefix, comes after that comparison and is checked by its status
  // only.
  const size_t calls = client_->calls().size();
  AssemblySealCut both;
  both.canonical_full = true;
  both.structural_views = cut_views(true);
  EXPECT_EQ(engine_->seal_assembly_from_cut(kAssembly, both, false).status(),
            absl::InvalidArgumentError(
                "cut-driven seal does not allow structural_views with canonical_full"));
  EXPECT_EQ(engine_->seal_assembly_from_cut(kAssembly, AssemblySealCut{}, false).status(),
            absl::InvalidArgumentError(
                "cut-driven seal requires structural_views or canonical_full"));
  // `both` is already an invalid cut, yet the answer concerns the id, so the assembly id is
  // checked before the cut's contents.
  EXPECT_EQ(engine_->seal_assembly_from_cut("", both, false).status(),
            absl::InvalidArgumentError("seal_assembly_from_cut requires non-empty assembly_id"));
  EXPECT_EQ(client_->calls().size(), calls);
  AssemblySealCut full;
  full.canonical_full = true;
  EXPECT_EQ(engine_->seal_assembly_from_cut("msa1:x", full, false).status(),
            absl::InvalidArgumentError(
                "seal_assembly_from_cut requires \"cgid:\" or \"mi2:\" artifact id"));
}

// A seal needs the communication manager's communicator wherever the bytes lie: on a context
// whose manager lost it (a failed re-initialisation) a seal from local pieces and one from a
// local host replica are refused, plainly and from a cut, before anything is hashed or bound.
TEST_F(AssemblyTest, ASealWithoutCommunicationIsRefusedWhereverTheBytesLie) {
  add_piece("v-a", kOnlyA, 0);
  add_piece("v-b", kOnlyB, 64);
  constexpr char kSolo[] = "cgid:solo-without-communication";
  put_index(kSolo, kIndex);
  // This assembly has no views, but its canonical bytes are on the host, so a seal of it would
  // need no transfer at all. It is refused all the same.
  ASSERT_TRUE(hold_canonical_on_the_host(kSolo).ok());

  namespace fixtures = communicator::engine::testing;
  communicator::v1::CommunicatorConfig config = fixtures::loopback_config(2, 4);
  communicator::fill_communicator_defaults(&config);
  auto manager = std::make_shared<components::CommunicationManager>();
  // The first initialisation must succeed so that the context below can start with a working
  // manager. The failing one comes only after the start and leaves the manager without a
  // communicator.
  ASSERT_TRUE(
      manager
          ->initialize_with_pools("127.0.0.1", 0, config, fixtures::loopback_pools(2, 4, 64 << 10))
          .ok());
  StoreEngineOptions options = testing::live_engine_options(runtime_);
  options.global_store_client = client_;
  options.communication_manager = manager;
  RuntimeContext context(options);
  ASSERT_TRUE(context.start().ok());
  // The second context takes over the engine's identity, so the pieces registered for this daemon
  // still count as local when sealing through it.
  context.set_registration_identity(engine_->runtime_context()->registration_identity());
  // No host here has this address (TEST-NET-1): the listener cannot open.
  EXPECT_FALSE(
      manager
          ->initialize_with_pools("192.0.2.1", 0, config, fixtures::loopback_pools(2, 4, 64 << 10))
          .ok());
  ASSERT_EQ(manager->communicator(), nullptr);
  MaterializationFacade::Config facade_config = testing::facade_config(*engine_, nullptr);
  // Only the context is replaced; the rest of the configuration is still the engine's, so the
  // planted replicas can be found. `context` is declared before `sealing` and so is destroyed
  // after it, as the facade keeps this pointer.
  facade_config.runtime_context = &context;
  MaterializationFacade sealing(std::move(facade_config));

  AssemblySealCut pieces;
  pieces.structural_views = cut_views(true);
  AssemblySealCut whole;
  whole.canonical_full = true;
  whole.canonical_index_json = kIndex;
  struct Case {
    const char* name;
    std::function<absl::StatusOr<SealAssemblyOutcome>()> seal;
  };
  // Both sources of bytes, pieces and a whole host replica, are tried through both entry points,
  // because each could reach its bytes locally without noticing that the communicator is gone.
  const Case cases[] = {
      {"local pieces", [&] { return sealing.seal_assembly(kAssembly, false, {}, nullptr); }},
      {"a local host replica", [&] { return sealing.seal_assembly(kSolo, false, {}, nullptr); }},
      {"a cut of local pieces",
       [&] { return sealing.seal_assembly_from_cut(kAssembly, pieces, false, {}); }},
      {"a whole canonical cut held locally",
       [&] { return sealing.seal_assembly_from_cut(kSolo, whole, false, {}); }},
  };
  const size_t bindings = count_calls("upsert_artifact_binding");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.seal().status(), absl::FailedPreconditionError("Communication not enabled"));
  }
  EXPECT_EQ(count_calls("upsert_artifact_binding"), bindings);
}

TEST_F(AssemblyTest, SealingRefusesWhatItCannotName) {
  add_piece("v-a", kOnlyA, 0);
  EXPECT_EQ(engine_->seal_assembly(kAssembly, false).status(),
            absl::UnavailableError("seal_assembly missing canonical ranges: [64+64)"));
  // The missing range was found before anything was recorded, so a later attempt with all pieces
  // present is not bound to an id from this one.
  EXPECT_EQ(client_->get_artifact_binding(kAssembly).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(engine_->seal_assembly("", false).status(),
            absl::InvalidArgumentError("seal_assembly requires non-empty assembly_id"));
  EXPECT_EQ(engine_->seal_assembly("msa1:x", false).status(),
            absl::InvalidArgumentError("seal_assembly requires \"cgid:\" or \"mi2:\" artifact id"));

  // An "mi2:" id whose index part names another index.
  common::v1::ArtifactDescriptor other;
  // The id has the right form and an index record, but its index part is not the hash of that
  // index. The seal must compare the two itself rather than trust the id it was given.
  other.set_artifact_id("mi2:bother:bdata");
  client_->put_artifact_metadata(other, kIndex);
  EXPECT_EQ(engine_->seal_assembly("mi2:bother:bdata", false).status(),
            absl::FailedPreconditionError("index multihash does not match sealed artifact id"));
  client_->set_connected(false);
  EXPECT_EQ(engine_->seal_assembly(kAssembly, false).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
}

// The refusals a seal's own steps keep for inputs seal_assembly never builds: a host without GPUs,
// a sealed id or index that is empty.
TEST(SealStepsTest, RefuseWhatTheyCannotSealOrPublish) {
  components::DeviceManager devices;  // not initialised: it counts no GPU
  ASSERT_EQ(devices.device_count(), 0);
  EXPECT_EQ(seal_gpu_device(devices).status(),
            absl::FailedPreconditionError("seal_assembly requires at least one GPU device"));

  components::testing::FakeGlobalStoreClient client;
  // Called with an otherwise complete set of arguments, so that the empty id is the only thing
  // wrong; the next call does the same for the index text.
  EXPECT_EQ(
      publish_sealed_artifact_metadata(client, "", "v3", "json", 128, kIndex),
      absl::InvalidArgumentError("publish_sealed_artifact_metadata requires sealed_artifact_id"));
  EXPECT_EQ(
      publish_sealed_artifact_metadata(client, "mi2:bindex:bdata", "v3", "json", 128, ""),
      absl::InvalidArgumentError("publish_sealed_artifact_metadata requires canonical_index_json"));
  EXPECT_EQ(client.get_artifact_binding("mi2:bindex:bdata").status().code(),
            absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion
