/*
 * Exercises plan validation, the SHA-256 helpers, the opening of the one source behind a
 * byte-range map, and the verification that ends a replica lowering. Tables of named cases drive
 * most of it, building fresh input per case so that one case can't leak into the next. The fake
 * loaders and sources make order visible: one reports a failure as soon as it is called, one
 * counts its calls and fails a chosen step, one ends before its stated size. Expected errors are
 * mostly compared as whole statuses, so the message texts are part of what callers may rely on.
 * The replica tests run against the registry and replicas of the shared fixture.
 */
#include "core/store/runtime/ingestion/facade/lowering_plan.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/runtime/ingestion/facade/testing/replica_fixture.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using testing::gpu_device;
using testing::host_device;

// An empty loader: validation must refuse plans before it is touched.
class UntouchedLoader final : public IArtifactLoader {
 public:
  // ADD_FAILURE is not fatal: the test is marked failed but goes on, and the SCOPED_TRACE of the
  // running case names the plan that reached the loader.
  absl::Status initialize() override {
    ADD_FAILURE() << "loader touched";
    return absl::OkStatus();
  }
  absl::StatusOr<uint64_t> size_bytes() override {
    ADD_FAILURE() << "loader touched";
    return 0;
  }
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override {
    ADD_FAILURE() << "loader touched";
    return absl::UnimplementedError("untouched");
  }
};

// The baseline that satisfies every validation rule, so that a case which edits one field breaks
// one rule. It is rebuilt for each use because the plan owns its loader through a unique_ptr and
// cannot be copied.
ArtifactLoweringPlan valid_replica_plan() {
  ArtifactLoweringPlan plan;
  plan.logical_artifact_id = "cgid:logical";
  plan.physical_artifact_id = "cgid:physical";
  plan.target_device = host_device();
  plan.source_loader = std::make_unique<UntouchedLoader>();
  plan.byte_range_map.num_sources = 1;
  // The fields are set by position: source id, 8 bytes, authoritative size, both flags, the
  // reserved byte, then source kind 1. Reordering the struct would silently change what these
  // values mean.
  plan.resolved_source_descriptor = ResolvedSourceDescriptor{"src", 8, true, 0, 0, 0, 1};
  // The location has to agree with the host device set above; changing one without the other makes
  // the device rule fire instead of the rule a case is after.
  plan.replica_target = ReplicaLoweringTarget{loading::MemoryTarget{MemoryLocation::kCpu, -1, ""}};
  return plan;
}

TEST(LoweringPlanTest, ValidationRefusesBrokenPlansInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*edit)(ArtifactLoweringPlan&);
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"valid replica plan", [](ArtifactLoweringPlan&) {}, ""},
      {"no logical id, no loader: the id first",
       [](ArtifactLoweringPlan& p) {
         // Two rules are broken at once on purpose: only the earlier one may be reported, which
         // pins the order of the checks.
         p.logical_artifact_id.clear();
         p.source_loader.reset();
       },
       "ArtifactLoweringPlan requires logical_artifact_id"},
      {"no loader", [](ArtifactLoweringPlan& p) { p.source_loader.reset(); },
       "ArtifactLoweringPlan requires source_loader"},
      {"two sources", [](ArtifactLoweringPlan& p) { p.byte_range_map.num_sources = 2; },
       "ArtifactLoweringPlan requires byte_range_map.num_sources == 1"},
      {"no descriptor", [](ArtifactLoweringPlan& p) { p.resolved_source_descriptor.reset(); },
       "ArtifactLoweringPlan requires resolved_source_descriptor"},
      {"size not authoritative",
       [](ArtifactLoweringPlan& p) { p.resolved_source_descriptor->authoritative_size = false; },
       "ArtifactLoweringPlan requires authoritative resolved source size"},
      {"both targets", [](ArtifactLoweringPlan& p) { p.into_target = TargetStorageSet{}; },
       "ArtifactLoweringPlan must specify exactly one target: into_target or replica_target"},
      {"no target", [](ArtifactLoweringPlan& p) { p.replica_target.reset(); },
       "ArtifactLoweringPlan must specify exactly one target: into_target or replica_target"},
      {"caller storages on the host",
       [](ArtifactLoweringPlan& p) {
         // The replica target has to go first; with both targets set, the exactly-one-target rule
         // would answer before the device rule is reached.
         p.replica_target.reset();
         p.into_target = TargetStorageSet{};
       },
       "ArtifactLoweringPlan into_target execution requires a GPU target_device"},
      {"caller storages on a GPU",
       [](ArtifactLoweringPlan& p) {
         p.replica_target.reset();
         p.into_target = TargetStorageSet{};
         // The only difference from the case before, where the device was still the host, so the
         // device kind alone decides between refusal and success.
         p.target_device = gpu_device(0);
       },
       ""},
      {"host replica with device {CPU, 0}",
       [](ArtifactLoweringPlan& p) {
         // Same kind as the host device but another index: the match is on the whole key, not just
         // on CPU or GPU.
         p.target_device = DeviceKey{DeviceKey::Kind::kCpu, 0, ""};
       },
       "ArtifactLoweringPlan target_device must match replica_target.location"},
      {"GPU replica with another uuid",
       [](ArtifactLoweringPlan& p) {
         // Kind and index 1 agree here and only the uuid differs, so this case fails if the uuid
         // is left out of the comparison.
         p.replica_target->location = loading::MemoryTarget{MemoryLocation::kGpu, 1, "GPU-a"};
         p.target_device = DeviceKey{DeviceKey::Kind::kGpu, 1, "GPU-b"};
       },
       "ArtifactLoweringPlan target_device must match replica_target.location"},
      {"GPU replica on its device",
       [](ArtifactLoweringPlan& p) {
         p.replica_target->location = loading::MemoryTarget{MemoryLocation::kGpu, 1, "GPU-a"};
         p.target_device = DeviceKey{DeviceKey::Kind::kGpu, 1, "GPU-a"};
       },
       ""},
      // A location that is neither GPU nor CPU counts as the host and passes.
      {"other location kind",
       [](ArtifactLoweringPlan& p) { p.replica_target->location.location = MemoryLocation::kDisk; },
       ""},
      {"replica without physical id",
       [](ArtifactLoweringPlan& p) { p.physical_artifact_id.clear(); },
       "ArtifactLoweringPlan replica execution requires physical_artifact_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plan per case keeps the edits from piling up.
    ArtifactLoweringPlan plan = valid_replica_plan();
    c.edit(plan);
    const absl::Status status = validate_artifact_lowering_plan(plan);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status, absl::InvalidArgumentError(c.want));
    }
  }
}

TEST(LoweringPlanTest, DigestsAreStandardSha256OfAllBytes) {
  // The published SHA-256 test values for "abc" and for the empty input, so the helper is checked
  // against the standard and not just against itself.
  EXPECT_EQ(sha256_lower_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_lower_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(index_digest_layout("abc"), (DeclaredLayout{2, sha256_lower_hex("abc")}));

  const std::string bytes = loader::testing::pattern_bytes(100000, 3);
  loader::CpuMemorySource source(bytes.data(), bytes.size());
  // The first chunk size exceeds the whole source, so one read can cover it. With 4096 there are
  // 24 full chunks and a rest of 1696 bytes; with 7 there are 14285 and a rest of 5. Neither 7 nor
  // the rests are multiples of SHA-256's 64-byte block, so partial blocks must carry over between
  // reads. The same source serves every pass, so each has to start again at byte 0.
  for (uint64_t chunk : {uint64_t{1} << 20, uint64_t{4096}, uint64_t{7}}) {
    SCOPED_TRACE(chunk);
    absl::StatusOr<std::string> streamed = sha256_whole_source(source, chunk);
    ASSERT_TRUE(streamed.ok()) << streamed.status();
    EXPECT_EQ(*streamed, sha256_lower_hex(bytes));
  }
  EXPECT_EQ(*read_whole_source(source), bytes);
}

// Reports `size` bytes but delivers none past `ends_at`.
class ShortSource final : public loader::SeekableSource {
 public:
  ShortSource(uint64_t size, uint64_t ends_at) : size_(size), ends_at_(ends_at) {}
  // Sequential reads give nothing at all; bytes are available through read_at alone.
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // Has to come before the subtraction below, which would wrap for an offset past ends_at_.
    if (offset >= ends_at_) return 0;
    const uint64_t n = std::min(len, ends_at_ - offset);
    std::memset(dst, 'x', n);
    return n;
  }

 private:
  const uint64_t size_, ends_at_;
};

// The source claims 100 bytes and holds 60. Read in chunks of 16 it yields 16, 16, 16 and 12, then
// 0 at offset 60, and that 0 must become an error rather than a digest of the 60 bytes or an
// endless loop. The whole-buffer reader has to report the same status.
TEST(LoweringPlanTest, ASourceThatEndsEarlyIsDataLoss) {
  ShortSource source(100, 60);
  const absl::Status want =
      absl::DataLossError("artifact verification source terminated before expected size");
  EXPECT_EQ(sha256_whole_source(source, 16).status(), want);
  EXPECT_EQ(read_whole_source(source).status(), want);
}

// A loader over `size` bytes that counts its calls and fails the step it is told to.
class SizedLoader final : public IArtifactLoader {
 public:
  // Each failing step returns its own code and message, so a test can tell which step stopped the
  // call and that its error came through unchanged.
  enum class Fails { kNothing, kInitialize, kSize, kOpen };
  // The counter belongs to the caller because the loader is handed over to the function under test
  // and may be gone by the time the count is read.
  SizedLoader(uint64_t size, Fails fails, int* calls)
      : bytes_(size, 'b'), fails_(fails), calls_(calls) {}
  absl::Status initialize() override {
    ++*calls_;
    return fails_ == Fails::kInitialize ? absl::UnavailableError("init down") : absl::OkStatus();
  }
  absl::StatusOr<uint64_t> size_bytes() override {
    ++*calls_;
    if (fails_ == Fails::kSize) return absl::NotFoundError("no size");
    return bytes_.size();
  }
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override {
    ++*calls_;
    if (fails_ == Fails::kOpen) return absl::AbortedError("open down");
    // The source gets a pointer into this loader's bytes_, which is why the loader must be kept
    // alive for as long as the source is used.
    return std::make_unique<loader::CpuMemorySource>(bytes_.data(), bytes_.size());
  }

 private:
  const std::string bytes_;
  const Fails fails_;
  int* const calls_;
};

// The destination offset stays 0 for every segment, since the checks under test look at the source
// side only. Such maps would overlap in the destination if used elsewhere.
loader::ByteRangeSegment data(uint64_t src_offset, uint64_t length, uint32_t source_index = 0) {
  return {loader::ByteRangeSegmentKind::kSource, 0, length, src_offset, source_index};
}

loader::ByteRangeSegment pad(uint64_t length) {
  return {loader::ByteRangeSegmentKind::kPad, 0, length, 0, 0};
}

TEST(ByteRangeMapSourcesTest, TheMapIsCheckedInOrderBeforeTheLoaderAndItsSizeAfter) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  using Fails = SizedLoader::Fails;
  struct Case {
    const char* name;
    uint32_t num_sources;
    std::vector<loader::ByteRangeSegment> segments;
    uint64_t source_size;
    Fails fails;
    absl::Status want;  // OK: one source of `source_size` bytes
    // False for the map errors: no loader call may happen before the map has passed.
    bool loader_touched;
  };
  // The pair data(10, 6), data(0, 4) ends at 16 and at 4, so 16 bytes are needed although the last
  // segment needs only 4; a source of 16 passes and one of 15 does not. data(kMax, 1) would end
  // one past the largest uint64_t and overflows, while data(kMax - 1, 1) ends exactly there and
  // fails later, on size.
  const std::vector<Case> cases = {
      {"no source read: an empty source opens", 1, {pad(8), data(99, 0, 1)}, 0, Fails::kNothing,
       absl::OkStatus(), true},
      {"a zero-length segment of source 1 is skipped", 1, {data(0, 4), data(0, 0, 1)}, 4,
       Fails::kNothing, absl::OkStatus(), true},
      {"exactly the largest end", 1, {data(10, 6), data(0, 4)}, 16, Fails::kNothing,
       absl::OkStatus(), true},
      {"a larger source", 1, {data(0, 4)}, 100, Fails::kNothing, absl::OkStatus(), true},
      {"one byte short", 1, {data(10, 6), data(0, 4)}, 15, Fails::kNothing,
       absl::FailedPreconditionError("L source is smaller than required byte-range map"), true},
      {"no source", 0, {}, 8, Fails::kNothing,
       absl::InvalidArgumentError("L requires byte_range_map.num_sources == 1"), false},
      {"two sources", 2, {data(0, 4)}, 8, Fails::kNothing,
       absl::InvalidArgumentError("L requires byte_range_map.num_sources == 1"), false},
      {"a data segment of source 1", 1, {data(0, 4), data(0, 4, 1)}, 8, Fails::kNothing,
       absl::InvalidArgumentError("L requires all data segments to use source_index=0"), false},
      {"an overflow before a bad source index: map order", 1, {data(kMax, 1), data(0, 4, 1)}, 8,
       Fails::kNothing, absl::OutOfRangeError("L source range overflows uint64_t"), false},
      {"a bad source index before an overflow: map order", 1, {data(0, 4, 1), data(kMax, 1)}, 8,
       Fails::kNothing,
       absl::InvalidArgumentError("L requires all data segments to use source_index=0"), false},
      {"an end of exactly 2^64 - 1 does not overflow", 1, {data(kMax - 1, 1)}, 8, Fails::kNothing,
       absl::FailedPreconditionError("L source is smaller than required byte-range map"), true},
      {"initialize fails", 1, {data(0, 4)}, 8, Fails::kInitialize,
       absl::UnavailableError("init down"), true},
      {"size fails", 1, {data(0, 4)}, 8, Fails::kSize, absl::NotFoundError("no size"), true},
      {"open fails", 1, {data(0, 4)}, 8, Fails::kOpen, absl::AbortedError("open down"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loader::ByteRangeMap map;
    map.num_sources = c.num_sources;
    map.segments = c.segments;
    int calls = 0;
    absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> sources =
        open_byte_range_map_sources(std::make_unique<SizedLoader>(c.source_size, c.fails, &calls),
                                    map, "L");
    EXPECT_EQ(calls > 0, c.loader_touched);
    if (!c.want.ok()) {
      EXPECT_EQ(sources.status(), c.want);
      // When the map itself is refused, the standalone check must give the very same status, so
      // both entry points share one order and one wording.
      if (!c.loader_touched) {
        EXPECT_EQ(required_byte_range_map_source_bytes(map, "L").status(), c.want);
      }
      continue;
    }
    ASSERT_TRUE(sources.ok()) << sources.status();
    ASSERT_EQ(sources->size(), 1u);
    // The source keeps its full size: in the case with 100 bytes, of which the map needs 4, this
    // is 100.
    EXPECT_EQ(sources->front()->total_bytes(), c.source_size);
  }

  loader::ByteRangeMap map;
  map.num_sources = 1;
  // The pad is longer than any source end, yet it reads nothing and the answer stays 16.
  map.segments = {data(10, 6), pad(100), data(0, 4)};
  EXPECT_EQ(*required_byte_range_map_source_bytes(map, "L"), 16u);
  map.segments = {pad(100)};
  EXPECT_EQ(*required_byte_range_map_source_bytes(map, "L"), 0u);
  // The map is valid here, so the missing loader alone decides the error.
  EXPECT_EQ(open_byte_range_map_sources(nullptr, map, "L").status(),
            absl::InvalidArgumentError("L requires source_loader"));
}

class ReplicaVerificationTest : public testing::ReplicaFixture {
 protected:
  // "abc" is the content of the loaded replicas, which is where the 3 bytes and the digest
  // expected below come from.
  ReplicaVerificationTest() : ReplicaFixture("abc", "cgid:lowering") {}
};

TEST_F(ReplicaVerificationTest, DescribesTheReplicaBytesAndLayout) {
  // Only the host case depends on this text, through its hash; the GPU case declares a layout,
  // which takes the place of the computed one.
  const std::string index = R"({"t":[0,3,[3],[1],"torch.uint8",0]})";
  struct Case {
    const char* name;
    DeviceKey device;
    MemoryLocation location;
    std::optional<DeclaredLayout> declared;
    DeclaredLayout want_layout;
    int32_t want_flags;
  };
  const Case cases[] = {
      {"host, computed layout", host_device(), MemoryLocation::kCpu, std::nullopt,
       DeclaredLayout{2, sha256_lower_hex(index)}, 1},
      {"gpu, declared layout", gpu_device(1), MemoryLocation::kGpu, DeclaredLayout{7, "L"},
       DeclaredLayout{7, "L"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call as a lower bound for recorded_at, which cannot be predicted exactly.
    const absl::Time before = absl::Now();
    auto verified =
        verify_replica_content(add(c.device, /*load=*/true), c.location, index, c.declared);
    ASSERT_TRUE(verified.ok()) << verified.status();
    EXPECT_EQ(verified->descriptor.logical_size_bytes, 3u);
    EXPECT_EQ(verified->descriptor.digest_alg, "sha256");
    EXPECT_EQ(verified->descriptor.digest_hex,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(verified->descriptor.layout_kind, c.want_layout.layout_kind);
    EXPECT_EQ(verified->descriptor.layout_value, c.want_layout.layout_value);
    EXPECT_EQ(verified->provenance.kind, 1);
    EXPECT_EQ(verified->provenance.flags, c.want_flags);
    EXPECT_EQ(verified->provenance.layout_value, c.want_layout.layout_value);
    EXPECT_GE(verified->provenance.recorded_at, before);
  }
}

TEST_F(ReplicaVerificationTest, AReplicaThatFailsVerificationStaysRegistered) {
  ArtifactLoweringPlan plan = valid_replica_plan();
  plan.target_device = gpu_device(0);
  // Device and location move to GPU 0 together, so the plan stays consistent with itself.
  plan.replica_target->location = loading::MemoryTarget{MemoryLocation::kGpu, 0, ""};
  EXPECT_EQ(finish_replica_lowering(registry_, plan, {}).status().code(),
            absl::StatusCode::kInternal);

  // Registered but holding no GPU memory: its bytes cannot be read back.
  std::shared_ptr<replica::Replica> empty = add(gpu_device(0), /*load=*/false);
  loading::ReplicaHandle handle;
  handle.key = empty->key();
  EXPECT_EQ(finish_replica_lowering(registry_, plan, {handle}).status(),
            absl::FailedPreconditionError("local replica GPU pointer unavailable"));
  absl::StatusOr<std::shared_ptr<replica::Replica>> kept = registry_.find(handle.key);
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_EQ(*kept, empty);

  // Another replica of the same artifact, loaded.
  loading::ReplicaKey second = empty->key();
  second.replica = 1;
  std::shared_ptr<replica::Replica> loaded = add(gpu_device(0), /*load=*/true, second);
  handle.key = second;
  // The baseline has no selection identity; it is set here so that the comparison below shows it
  // being carried into the result.
  plan.selection_identity = rules::SelectionIdentityKey{"a", "L", "S"};
  auto result = finish_replica_lowering(registry_, plan, {handle});
  ASSERT_TRUE(result.ok()) << result.status();
  // The backing id is the plan's physical_artifact_id, while the replica key is the one in the
  // handle.
  EXPECT_EQ(result->backing->backing_id, "cgid:physical");
  EXPECT_EQ(result->backing->replica_key, second);
  EXPECT_EQ(result->selection_identity, plan.selection_identity);
  // The size comes from the replica's own 3 bytes and not from the plan's source descriptor, which
  // says 8.
  EXPECT_EQ(result->verified_content->logical_size_bytes, 3u);
  EXPECT_TRUE(result->resolved_source_descriptor.has_value());
  EXPECT_TRUE(registry_.find(handle.key).ok());
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion
