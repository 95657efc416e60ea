/*
 * Runs lease commits over simulated GPU buffers and compares the identity, stored lease or refusal
 * they give with values worked out on the host. A buffer is leased either by its IPC handle or
 * through a region in the fixture's registry, which the manager under test points at. Tests of the
 * stored lease go through commit_lease_in_place and find_lease; tests that need just an identity
 * or an error call build_commit_lease_result. Expected hashes come from the CPU hash over the
 * buffers' host bytes. Refusals are matched on their message text, so rewording an error in the
 * manager breaks these tests.
 */
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/process_owner.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/testing/device_buffer.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

using testing::DeviceBuffer;

// The eight bytes from `off` must lie inside `b`; nothing here checks it. The copy matters because
// `off` need not be a multiple of 8: the middle word of the first test starts at 4196356, which
// leaves a remainder of 4.
uint64_t word_at(const std::vector<uint8_t>& b, uint64_t off) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + off, 8);  // little-endian host
  return v;
}

// Holds one registry and one manager per test, so leases and region references never carry over
// from one test to the next.
class LipCommitTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs its simulated handles and
  // pointers against a real GPU.
  void SetUp() override { ASSERT_TRUE(cuda::is_fake_backend()); }

  // A VRAM region over all of `buffer`, owned by `owner`.
  std::string region_of(const DeviceBuffer& buffer, int32_t owner) {
    RegionRegistry::RegionSpec spec;
    spec.device_id = 0;
    spec.owner_pid = owner;
    spec.size_bytes = buffer.bytes.size();
    spec.attachment = buffer.handle;
    absl::StatusOr<RegionRegistry::RegionDescription> region = regions_.register_region(spec);
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed registration
    // is recorded here and shows up to the caller as an empty id. A storage with neither handle
    // nor region would then be refused for a different reason than the one under test.
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }

  // Must stay declared before lip_, which keeps a pointer to it: members are destroyed in reverse
  // order, so the manager goes first.
  RegionRegistry regions_{RegionRegistry::Options{}};
  LipManager lip_{nullptr, &regions_};
  // Used both as the owner of regions and as the owner of commits; a region is refused when the
  // two differ.
  const int32_t self_ = getpid();
};

// Two storages with a gap between them: one by IPC handle, one by VRAM region. The MI2 id's data
// multihash is the hashing of the same bytes (gap as zeros) at 4 MiB leaves; the region reference
// taken for hashing is given back; the stored index is the one rebuilt from the aliases.
TEST_F(LipCommitTest, CommitHashesLeasedBytesAndKeepsNothingOpen) {
  // The odd sizes keep the storages off leaf and word boundaries. b starts at offset 5242883 +
  // 4096 = 5246979 and the total is 8392712, so the second 4 MiB leaf holds the tail of a, the gap
  // and the start of b, and the third leaf is only 4104 bytes long.
  DeviceBuffer a(5 * kMiB + 3, 1);
  DeviceBuffer b(3 * kMiB + 5, 7);
  const std::string region = region_of(b, self_);
  ASSERT_FALSE(region.empty());

  const uint64_t gap = 4096;
  const uint64_t total = a.bytes.size() + gap + b.bytes.size();
  // Zero-filled first, so the 4096 bytes that no segment covers are already what the hash must see
  // there.
  std::vector<uint8_t> expected(total, 0);
  std::memcpy(expected.data(), a.bytes.data(), a.bytes.size());
  std::memcpy(expected.data() + a.bytes.size() + gap, b.bytes.data(), b.bytes.size());

  // The segments are listed against their artifact order, and the storages the other way round.
  // Placement therefore has to come from the artifact offset and the matching from the storage id,
  // not from the position in either list.
  std::vector<LeaseSegMeta> segments = {{"sb", 0, a.bytes.size() + gap, b.bytes.size()},
                                        {"sa", 0, 0, a.bytes.size()}};
  std::vector<RegisterStorageMeta> storages = {{"sa", 0, a.handle, a.bytes.size(), "", 0},
                                               {"sb", 0, "", b.bytes.size(), region, 0}};
  std::vector<RegisterTensorAliasMeta> aliases = {{"w", "sa", 0, 16, {2}, {1}, "torch.float64"},
                                                  {"v", "sb", 8, 8, {1}, {1}, "torch.float64"}};
  // Rebuilt before the commit, from the test's own copies, because a successful commit empties the
  // lists of its request.
  absl::StatusOr<std::string> rebuilt =
      rebuild_canonical_index_from_aliases(segments, storages, aliases);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.status();

  // The client's index text differs from the rebuilt one on purpose: with aliases present, the
  // checks below show that the rebuilt text is what gets hashed, returned and stored. The request
  // is a named, non-const object so that its lists can be looked at after the call.
  LipManager::CommitLeaseRequest commit{.registration_id = "reg-1",
                                        .owner = common::current_owner(self_),
                                        .epoch = 7,
                                        .total_size = total,
                                        .id_kind = 1,
                                        .tensor_index_data = "{\"client\":1}",
                                        .segments = segments,
                                        .storages = storages,
                                        .aliases = aliases};
  absl::StatusOr<CommitLeaseResult> result = lip_.commit_lease_in_place(commit);
  ASSERT_TRUE(result.ok()) << result.status();

  absl::StatusOr<std::string> data = common::compute_data_multihash(expected.data(), total);
  absl::StatusOr<std::string> index = common::compute_index_multihash(*rebuilt, "");
  ASSERT_TRUE(data.ok() && index.ok());
  EXPECT_EQ(result->data_multihash, *data);
  EXPECT_EQ(result->index_multihash, *index);
  EXPECT_EQ(result->artifact_id, "mi2:" + *index + ":" + *data);
  EXPECT_EQ(result->id_kind, 1);
  EXPECT_EQ(result->canonical_index_json, *rebuilt);
  EXPECT_EQ(result->schema_version, "v3");
  EXPECT_EQ(result->encoding, "json");
  ASSERT_TRUE(result->hash_stats.has_value());
  EXPECT_EQ(result->hash_stats->hash_backend, 2);
  EXPECT_EQ(result->hash_stats->hash_bytes, total);
  // The words are read at offset 0, at total / 2 = 4196356 and at total - 8 = 8392704. The first
  // two fall in a and the last in b, so both the handle and the region storage feed the spot
  // check.
  EXPECT_EQ(result->verification_json, "{\"artifact_size\":" + std::to_string(total) +
                                           ",\"key_values\":[" +
                                           std::to_string(word_at(expected, 0)) + "," +
                                           std::to_string(word_at(expected, total / 2)) + "," +
                                           std::to_string(word_at(expected, total - 8)) + "]}");

  // The lists moved into the lease; the lease holds the rebuilt index and no region reference.
  EXPECT_TRUE(commit.segments.empty() && commit.storages.empty() && commit.aliases.empty());
  std::optional<LipLease> lease = lip_.find_lease({result->artifact_id, "", 0});
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->canonical_index_json, *rebuilt);
  EXPECT_EQ(lease->registration_id, "reg-1");
  EXPECT_EQ(lease->expires_at_ns, 0);
  EXPECT_EQ(lease->storages.size(), 2u);
  EXPECT_EQ(lease->verification_json, result->verification_json);
  EXPECT_TRUE(regions_.unregister_region(region, self_, false).ok());
}

// The lists may leave the request only once the commit is certain to succeed; a refused caller
// still holds what it sent.
TEST_F(LipCommitTest, SecondCommitOfAnUnexpiredLeaseIsRefusedAndKeepsTheLists) {
  DeviceBuffer a(64, 3);
  // A commit of the client id "cgid:x" over all of `a`.
  auto request = [&](std::string_view reg, int32_t pid) {
    return LipManager::CommitLeaseRequest{.registration_id = reg,
                                          .owner = common::current_owner(pid),
                                          .epoch = 1,
                                          .total_size = 64,
                                          .id_kind = 2,
                                          .client_artifact_id = "cgid:x",
                                          .tensor_index_data = "{}",
                                          .segments = {{"s", 0, 0, 64}},
                                          .storages = {{"s", 0, a.handle, 64, "", 0}}};
  };
  LipManager::CommitLeaseRequest first_commit = request("r1", self_);
  absl::StatusOr<CommitLeaseResult> first = lip_.commit_lease_in_place(first_commit);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->artifact_id, "cgid:x");
  EXPECT_EQ(first->id_kind, 2);
  // With a client identifier the bytes are not hashed, so there is neither a data multihash nor
  // any hash statistics.
  EXPECT_TRUE(first->data_multihash.empty());
  EXPECT_FALSE(first->hash_stats.has_value());

  // The second request comes from another pid, yet the message below names self_: the pid reported
  // is that of the lease's holder, not of the caller that was refused.
  LipManager::CommitLeaseRequest second_commit = request("r2", 4242);
  absl::StatusOr<CommitLeaseResult> second = lip_.commit_lease_in_place(second_commit);
  EXPECT_EQ(second.status().code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(second.status().message(),
            "lease already exists for artifact on device (pid=" + std::to_string(self_) + ")");
  EXPECT_EQ(second_commit.segments.size(), 1u);
  EXPECT_EQ(second_commit.storages.size(), 1u);
  // The refused commit must not have replaced the stored lease either.
  EXPECT_EQ(lip_.find_lease({"cgid:x", "", 0})->registration_id, "r1");
}

// Checks, one broken input at a time, what a build refuses, first in the segments and storages and
// then in an identity override.
TEST_F(LipCommitTest, BuildRefusals) {
  DeviceBuffer a(16, 5);
  struct Case {
    const char* name;
    std::vector<LeaseSegMeta> segs;
    std::vector<RegisterStorageMeta> sts;
    std::string index;
    absl::StatusCode code;
    std::string message;
  };
  // Buffer a is 16 bytes, which the last three cases overrun. A base offset of 8 plus a length of
  // 16 ends at 24. UINT64_MAX - 7 plus 16 wraps round to 8, so a bounds check that simply added
  // the two would let it through. In the shared-handle case s ends at 8 and fits, while t runs
  // from 12 to 20, so the check has to be made for each storage and not once per opened handle.
  const std::vector<Case> cases = {
      {"no index",
       {{"s", 0, 0, 16}},
       {{"s", 0, a.handle, 16, "", 0}},
       "",
       absl::StatusCode::kFailedPrecondition,
       "canonical index is required for LIP commit"},
      {"unknown storage",
       {{"t", 0, 0, 16}},
       {{"s", 0, a.handle, 16, "", 0}},
       "{}",
       absl::StatusCode::kInvalidArgument,
       "segment references unknown storage_id"},
      {"length",
       {{"s0", 0, 0, 10}},
       {{"s0", 0, a.handle, 12, "", 0}},
       "{}",
       absl::StatusCode::kInvalidArgument,
       "segment length (10) does not match storage_length (12) for storage_id=s0"},
      {"offset",
       {{"s", 4, 0, 16}},
       {{"s", 0, a.handle, 16, "", 0}},
       "{}",
       absl::StatusCode::kInvalidArgument,
       "segment storage_offset must be 0 for full-storage registrations"},
      {"no source",
       {{"s", 0, 0, 16}},
       {{"s", 0, "", 16, "", 0}},
       "{}",
       absl::StatusCode::kInvalidArgument,
       "storage entry missing source handle or region"},
      {"unknown region",
       {{"s", 0, 0, 16}},
       {{"s", 0, "", 16, "vr-none", 0}},
       "{}",
       absl::StatusCode::kNotFound,
       "region_id not found"},
      // The client's offsets and lengths are checked against the allocation its handle opens
      // (16 bytes), before any byte is read.
      {"storage past its allocation",
       {{"s", 0, 0, 16}},
       {{"s", 0, a.handle, 16, "", 8}},
       "{}",
       absl::StatusCode::kInvalidArgument,
       "storage_id=s exceeds its GPU allocation: mapping_base_offset=8 storage_length=16 "
       "allocation_bytes=16"},
      {"base offset wraps past the end",
       {{"s", 0, 0, 16}},
       {{"s", 0, a.handle, 16, "", UINT64_MAX - 7}},
       "{}",
       absl::StatusCode::kInvalidArgument,
       "storage_id=s exceeds its GPU allocation: mapping_base_offset=18446744073709551608 "
       "storage_length=16 allocation_bytes=16"},
      {"second storage of one handle past its allocation",
       {{"s", 0, 0, 8}, {"t", 0, 8, 8}},
       {{"s", 0, a.handle, 8, "", 0}, {"t", 0, a.handle, 8, "", 12}},
       "{}",
       absl::StatusCode::kInvalidArgument,
       "storage_id=t exceeds its GPU allocation: mapping_base_offset=12 storage_length=8 "
       "allocation_bytes=16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<CommitLeaseResult> r =
        lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                        .total_size = 16,
                                        .id_kind = 1,
                                        .tensor_index_data = c.index,
                                        .segments = c.segs,
                                        .storages = c.sts});
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
  }
  // A manager may have no registry at all; a storage that names a region then gets an error of its
  // own instead of "region_id not found".
  LipManager without_regions(nullptr, nullptr);
  const std::vector<LeaseSegMeta> segs = {{"s", 0, 0, 16}};
  const std::vector<RegisterStorageMeta> sts = {{"s", 0, "", 16, "vr-1", 0}};
  EXPECT_EQ(without_regions
                .build_commit_lease_result({.owner = common::current_owner(self_),
                                            .total_size = 16,
                                            .id_kind = 1,
                                            .tensor_index_data = "{}",
                                            .segments = segs,
                                            .storages = sts})
                .status()
                .message(),
            "region registry unavailable");

  // An override must name the index that is hashed here.
  CommitLeaseResult override_result;
  // All three fields are filled, so the override passes the checks for missing fields and fails on
  // the index comparison alone.
  override_result.artifact_id = "mi2:x:y";
  override_result.index_multihash = "not-it";
  override_result.data_multihash = "y";
  const std::vector<RegisterStorageMeta> handle_sts = {{"s", 0, a.handle, 16, "", 0}};
  EXPECT_EQ(lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                            .total_size = 16,
                                            .id_kind = 1,
                                            .tensor_index_data = "{}",
                                            .segments = segs,
                                            .storages = handle_sts,
                                            .identity_override = override_result})
                .status()
                .message(),
            "identity_override index multihash does not match canonical index");

  // An override names the whole identity it stands for: an MI2 one its data multihash too.
  const CommitLeaseResult named = override_result;
  // Takes a pointer to a string member and returns a copy of the complete override with that one
  // field emptied, so each row below lacks exactly one thing.
  auto without = [&](std::string CommitLeaseResult::*field) {
    CommitLeaseResult r = named;
    r.*field = "";
    return r;
  };
  struct Override {
    const char* name;
    CommitLeaseResult identity;
    int32_t id_kind;
    absl::StatusCode code;
    const char* message;
  };
  // The rows also fix the order of the checks. Each of the first three is refused for its missing
  // field, although in the first and third the index multihash "not-it" is wrong as well: presence
  // is tested before the comparison. For id kind 2 the data multihash is not asked for, so the
  // same override gets as far as the comparison and fails there with a different status code.
  const Override overrides[] = {
      {"no artifact id", without(&CommitLeaseResult::artifact_id), 1,
       absl::StatusCode::kInvalidArgument, "identity_override.artifact_id is required"},
      {"no index multihash", without(&CommitLeaseResult::index_multihash), 1,
       absl::StatusCode::kInvalidArgument, "identity_override.index_multihash is required"},
      {"mi2 without data multihash", without(&CommitLeaseResult::data_multihash), 1,
       absl::StatusCode::kInvalidArgument,
       "identity_override.data_multihash is required for MI2"},
      // A client id needs no data multihash: only the index it names is then wrong.
      {"cgid without data multihash", without(&CommitLeaseResult::data_multihash), 2,
       absl::StatusCode::kFailedPrecondition,
       "identity_override index multihash does not match canonical index"},
  };
  for (const Override& o : overrides) {
    SCOPED_TRACE(o.name);
    // The client id is given for all rows but matters for id kind 2: without one, that kind is
    // handled as an MI2 commit, and the last row would no longer test a client id.
    absl::Status status = lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                                          .total_size = 16,
                                                          .id_kind = o.id_kind,
                                                          .client_artifact_id = "cgid:x",
                                                          .tensor_index_data = "{}",
                                                          .segments = segs,
                                                          .storages = handle_sts,
                                                          .identity_override = o.identity})
                              .status();
    EXPECT_EQ(status.code(), o.code) << status;
    EXPECT_EQ(status.message(), o.message);
  }
}

// A client id kind without a client id is hashed like an MI2 commit; an MI2 commit of nothing
// has nothing to hash.
TEST_F(LipCommitTest, AnEmptyClientIdIsHashedAndAnEmptyArtifactIsRefused) {
  DeviceBuffer a(16, 5);
  const std::vector<LeaseSegMeta> segs = {{"s", 0, 0, 16}};
  const std::vector<RegisterStorageMeta> sts = {{"s", 0, a.handle, 16, "", 0}};
  // No client_artifact_id is set, and the result reports id kind 1 although 2 was asked for.
  // Callers must read the kind from the result, not from their request.
  absl::StatusOr<CommitLeaseResult> hashed =
      lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                      .total_size = 16,
                                      .id_kind = 2,
                                      .tensor_index_data = "{}",
                                      .segments = segs,
                                      .storages = sts});
  ASSERT_TRUE(hashed.ok()) << hashed.status();
  EXPECT_EQ(hashed->id_kind, 1);
  EXPECT_TRUE(hashed->artifact_id.starts_with("mi2:")) << hashed->artifact_id;
  EXPECT_FALSE(hashed->data_multihash.empty());

  // Zero size is an error of its own rather than the hash of no bytes. The segments are left out
  // too, so nothing is placed in the artifact.
  absl::StatusOr<CommitLeaseResult> empty =
      lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                      .total_size = 0,
                                      .id_kind = 1,
                                      .tensor_index_data = "{}",
                                      .storages = sts});
  EXPECT_EQ(empty.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(empty.status().message(), "total_size must be > 0");
}

// The hash of a direct GPU source is taken from that buffer, not read back through the
// segments; under the simulated backend its backend number is 2, and a required GPU hash with
// no direct source falls back to the segments' bytes.
TEST_F(LipCommitTest, DirectGpuHashAndItsFallbackUnderTheSimulatedBackend) {
  DeviceBuffer leased(64, 5);
  DeviceBuffer direct(64, 9);  // other bytes: shows which memory was hashed
  // With equal bytes in both buffers the two expected hashes would match, and the cases below
  // could not tell which memory was read.
  ASSERT_NE(leased.bytes, direct.bytes);
  const std::vector<LeaseSegMeta> segs = {{"s", 0, 0, 64}};
  const std::vector<RegisterStorageMeta> sts = {{"s", 0, leased.handle, 64, "", 0}};
  absl::StatusOr<std::string> leased_hash = common::compute_data_multihash(leased.bytes.data(), 64);
  absl::StatusOr<std::string> direct_hash = common::compute_data_multihash(direct.bytes.data(), 64);
  ASSERT_TRUE(leased_hash.ok() && direct_hash.ok());
  struct Case {
    const char* name;
    LipManager::BuildCommitLeaseOptions options;
    std::string want_hash;
  };
  // The first two rows give a direct pointer and must hash that buffer even though the segments
  // describe another one. The third requires a GPU hash but gives no pointer, and still succeeds
  // here with the leased bytes.
  const Case cases[] = {
      {"direct", {.direct_gpu_hash = direct.ptr}, *direct_hash},
      {"direct_required",
       {.direct_gpu_hash = direct.ptr, .require_gpu_identity_hash = true},
       *direct_hash},
      {"required_without_direct", {.require_gpu_identity_hash = true}, *leased_hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<CommitLeaseResult> result =
        lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                        .total_size = 64,
                                        .id_kind = 1,
                                        .tensor_index_data = "{}",
                                        .segments = segs,
                                        .storages = sts,
                                        .options = c.options});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->data_multihash, c.want_hash);
    ASSERT_TRUE(result->hash_stats.has_value());
    // The backend number is 2 in all three cases, so it does not show which source was used; only
    // the data multihash does.
    EXPECT_EQ(result->hash_stats->hash_backend, 2);
    EXPECT_EQ(result->hash_stats->hash_bytes, 64u);
  }
}

// A region storage takes the region as acquire_ref gives it: another owner's, a poisoned one
// and one named by no registration are refused with its status. Storages that share a region or
// a handle build over one mapping, and no region reference outlives the build.
TEST_F(LipCommitTest, RegionStoragesAndSharedMappings) {
  DeviceBuffer a(32, 9);
  DeviceBuffer b(16, 4);
  DeviceBuffer c(16, 6);
  const std::string own = region_of(a, self_);
  // Any pid other than self_ will do: builds below run as self_, and the registry compares that
  // with the region's owner.
  const std::string foreign = region_of(b, self_ + 1);
  const std::string poisoned = region_of(c, self_);
  // Poisoned after registration, so the region exists and has the right owner; its state is the
  // only ground left for refusing it.
  ASSERT_TRUE(regions_.mark_poisoned(poisoned).ok());
  auto build = [&](std::vector<LeaseSegMeta> segs, std::vector<RegisterStorageMeta> sts,
                   uint64_t total) {
    return lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                           .total_size = total,
                                           .id_kind = 1,
                                           .tensor_index_data = "{}",
                                           .segments = segs,
                                           .storages = sts});
  };
  const struct {
    const char* name;
    std::string region_id;
    absl::StatusCode code;
    const char* message;
  } refusals[] = {
      {"another_owners_region", foreign, absl::StatusCode::kPermissionDenied, "owner_pid mismatch"},
      {"poisoned_region", poisoned, absl::StatusCode::kFailedPrecondition, "region is poisoned"},
  };
  // Inside this loop `c` is a refusal row and hides the buffer of the same name.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<CommitLeaseResult> r =
        build({{"s", 0, 0, 16}}, {{"s", 0, "", 16, c.region_id, 0}}, 16);
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
  }

  // Two halves of one region, then two halves of one handle: the same bytes either way.
  absl::StatusOr<CommitLeaseResult> by_region =
      build({{"lo", 0, 0, 16}, {"hi", 0, 16, 16}},
            {{"lo", 0, "", 16, own, 0}, {"hi", 0, "", 16, own, 16}}, 32);
  ASSERT_TRUE(by_region.ok()) << by_region.status();
  // Both storages name the same region, so a reference taken per storage but returned once would
  // leave a count above zero here.
  EXPECT_EQ(regions_.reference_count(own).value(), 0u);
  // The base offset picks the half of the buffer and the artifact offset says where it goes: lo
  // covers 0 to 16 from base 0, hi covers 16 to 32 from base 16. Together they give back a's 32
  // bytes in order, hence the hash of the whole buffer.
  absl::StatusOr<CommitLeaseResult> by_handle =
      build({{"lo", 0, 0, 16}, {"hi", 0, 16, 16}},
            {{"lo", 0, a.handle, 16, "", 0}, {"hi", 0, a.handle, 16, "", 16}}, 32);
  ASSERT_TRUE(by_handle.ok()) << by_handle.status();
  absl::StatusOr<std::string> whole = common::compute_data_multihash(a.bytes.data(), 32);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(by_region->data_multihash, *whole);
  EXPECT_EQ(by_handle->data_multihash, *whole);
  // Includes the two refused regions: a build that fails must not leave a reference behind.
  for (const std::string& id : {own, foreign, poisoned}) {
    EXPECT_EQ(regions_.reference_count(id).value(), 0u) << id;
  }
}

// A lease with a time to live ends that long after its commit, on the daemon's steady clock.
TEST_F(LipCommitTest, ACommitWithATimeToLiveStoresItsEnd) {
  DeviceBuffer a(16, 2);
  // The clock is replaced by one fixed at 5,000,000,000 ns, which makes the expected end exact
  // instead of dependent on when the test runs.
  LipManager lip(nullptr, &regions_, [] { return int64_t{5'000'000'000}; });
  // The time to live is in milliseconds and the end in nanoseconds: 1500 ms is 1,500,000,000 ns,
  // and added to the clock's 5,000,000,000 that gives 6,500,000,000. A time to live of 0 is stored
  // as an end of 0, not as "now", which would expire the lease at once.
  const struct {
    const char* name;
    uint32_t ttl_ms;
    int64_t expires_at_ns;
  } cases[] = {{"no_ttl", 0, 0}, {"ttl_1500", 1500, 6'500'000'000}};
  for (const auto& c : cases) {
    // Both rows commit to the same manager, and the first lease has no end, so each row needs its
    // own client id; a shared one would be refused as already existing.
    SCOPED_TRACE(c.name);
    // The request only views its texts: this one outlives the call.
    const std::string client_artifact_id = std::string("cgid:") + c.name;
    LipManager::CommitLeaseRequest commit{.registration_id = c.name,
                                          .owner = common::current_owner(self_),
                                          .ttl_ms = c.ttl_ms,
                                          .epoch = 1,
                                          .total_size = 16,
                                          .id_kind = 2,
                                          .client_artifact_id = client_artifact_id,
                                          .tensor_index_data = "{}",
                                          .segments = {{"s", 0, 0, 16}},
                                          .storages = {{"s", 0, a.handle, 16, "", 0}}};
    absl::StatusOr<CommitLeaseResult> result = lip.commit_lease_in_place(commit);
    ASSERT_TRUE(result.ok()) << result.status();
    std::optional<LipLease> lease = lip.find_lease({result->artifact_id, "", 0});
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->ttl_ms, c.ttl_ms);
    EXPECT_EQ(lease->expires_at_ns, c.expires_at_ns);
  }
}

// Spot-check words need three whole reads: 15 bytes is the smallest size that has them.
TEST_F(LipCommitTest, VerificationWordsNeedFifteenBytes) {
  DeviceBuffer a(32, 9);
  // The middle word starts at size / 2 and needs 8 bytes. For 14 that is 7 + 8 = 15, one too many;
  // for 15 the division rounds down to 7 and the word just fits. A size of 7 has no whole word,
  // and size - 8 would wrap. Missing words do not fail the build; the text is simply empty.
  for (uint64_t size : {7u, 8u, 14u, 15u}) {
    SCOPED_TRACE(size);
    const std::vector<LeaseSegMeta> segs = {{"s", 0, 0, 16}};
    const std::vector<RegisterStorageMeta> sts = {{"s", 0, a.handle, 16, "", 0}};
    absl::StatusOr<CommitLeaseResult> r =
        lip_.build_commit_lease_result({.owner = common::current_owner(self_),
                                        .total_size = size,
                                        .id_kind = 1,
                                        .tensor_index_data = "{}",
                                        .segments = segs,
                                        .storages = sts});
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->verification_json.empty(), size < 15);
  }
}

// Needs no fixture: the function works on the lists alone and opens no memory, so the handle "h"
// can be a made-up one.
TEST(RebuildCanonicalIndexFromAliasesTest, BoundsAndConflicts) {
  const std::vector<LeaseSegMeta> segs = {{"s", 0, 0, 16}};
  const std::vector<RegisterStorageMeta> sts = {{"s", 0, "h", 16, "", 0}};
  auto alias = [](std::string name, uint64_t off, uint64_t len) {
    return RegisterTensorAliasMeta{std::move(name), "s", off, len, {1}, {1}, "torch.float64"};
  };
  // The end may touch the storage's end: 8 + 8 = 16 is accepted, while 8 + 9 = 17 below is out of
  // range.
  EXPECT_TRUE(rebuild_canonical_index_from_aliases(segs, sts, {{alias("a", 8, 8)}}).ok());
  absl::StatusOr<std::string> out =
      rebuild_canonical_index_from_aliases(segs, sts, {{alias("a", 8, 9)}});
  EXPECT_EQ(out.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(out.status().message(),
            "alias a exceeds storage bounds (offset=8, length=9, storage_length=16)");
  // The two aliases cover separate, valid ranges, so the repeated name is the only conflict.
  EXPECT_EQ(rebuild_canonical_index_from_aliases(segs, sts, {{alias("a", 0, 8), alias("a", 8, 8)}})
                .status()
                .message(),
            "duplicate tensor alias name: a");
  // One storage cannot sit at both 0 and 32 in the artifact, since its aliases would then have two
  // possible positions.
  const std::vector<LeaseSegMeta> conflicting = {{"s", 0, 0, 16}, {"s", 0, 32, 16}};
  EXPECT_EQ(rebuild_canonical_index_from_aliases(conflicting, sts, {{alias("a", 0, 8)}})
                .status()
                .message(),
            "conflicting artifact_offset for storage_id=s");
  // Having no aliases is not an error; the result is an empty string, which callers must tell
  // apart from an index.
  EXPECT_EQ(rebuild_canonical_index_from_aliases(segs, sts, {}).value(), "");
  // A client's alias may name a storage it never sent, or one no segment places.
  const std::vector<RegisterStorageMeta> two = {{"s", 0, "h", 16, "", 0}, {"u", 0, "h", 16, "", 0}};
  auto on = [](std::string storage) {
    return RegisterTensorAliasMeta{"a", std::move(storage), 0, 8, {1}, {1}, "torch.float64"};
  };
  struct Unplaced {
    const char* storage;
    const char* message;
  };
  // t is in neither list and is reported as a missing storage, so storages are looked up before
  // segments. u has a storage entry but no segment, which leaves it without an artifact offset.
  for (const Unplaced& u : {Unplaced{"t", "missing storage entry for alias storage_id=t"},
                            Unplaced{"u", "missing segment entry for storage_id=u"}}) {
    SCOPED_TRACE(u.storage);
    absl::StatusOr<std::string> r = rebuild_canonical_index_from_aliases(segs, two, {{on(u.storage)}});
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(r.status().message(), u.message);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
