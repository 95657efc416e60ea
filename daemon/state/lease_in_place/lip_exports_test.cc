/*
 * Exercises LipManager's three ways of exposing leased device memory: routable view leases,
 * exports of committed leases and staged chunk exports. A test describes its buffers by handle or
 * by region id, passes them in as storages and segments, then reads the resulting tensor keys back
 * through the fake store's communicator and compares bytes. The fixture shares one store, one
 * region registry and one hand-driven clock between the steps of a test. Ending a lease, by
 * revoke, sweep or replacement, must take its tensors and region references with it, so many tests
 * finish by checking that the communicator is empty and the region can be unregistered.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/process_owner.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/thread_state.h"
#include "core/common/thread_diagnostics.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using testing::DeviceBuffer;
using testing::FakeLipStore;

// StagedExportRefusalsAndDrainWait spells out 65536 and 32768 in an expected message, so that text
// has to change together with this value.
constexpr uint64_t kChunk = 64 * 1024;  // the store's artifact chunk size in these tests

// The manager holds a raw pointer to regions_ and a clock that reads now_, so both members are
// declared before lip_: members are destroyed in reverse order, and lip_ must go first.
class LipExportsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no body runs against a real
  // device.
  void SetUp() override { ASSERT_TRUE(cuda::is_fake_backend()); }

  // Registers the buffer's handle as a region on device 0; a negative pid means this process. A
  // failure is reported with EXPECT, because ASSERT cannot be used in a function that returns a
  // value, and the caller then gets an empty id.
  std::string add_region(const DeviceBuffer& buffer, int32_t pid = -1) {
    RegionRegistry::RegionSpec spec;
    spec.device_id = 0;
    spec.owner_pid = pid < 0 ? self_ : pid;
    spec.size_bytes = buffer.bytes.size();
    spec.attachment = buffer.handle;
    absl::StatusOr<RegionRegistry::RegionDescription> region = regions_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }
  // True when the region holds no reference (unregistering it without force succeeds).
  bool region_free(const std::string& region_id) {
    // The question has a side effect: a true answer has just unregistered the region, so a test
    // can get it only once per region. A false answer leaves the region in place, and the test may
    // ask again after ending the lease.
    return regions_.unregister_region(region_id, self_, false).ok();
  }
  // A committed lease of one artifact over `storages` and `segments`.
  void commit(const std::string& registration_id, const std::string& artifact_id,
              std::vector<LeaseSegMeta> segments, std::vector<RegisterStorageMeta> storages,
              uint64_t total, int32_t pid = -1, uint32_t ttl_ms = 0) {
    // Only stores the lease under {artifact_id, "", 0}; nothing is registered for peers until
    // export_committed_lease is called. The ASSERT at the end leaves this helper, not the calling
    // test, though the test is still marked failed.
    LipLease lease;
    lease.registration_id = registration_id;
    lease.artifact_id = artifact_id;
    lease.owner_pid = pid < 0 ? self_ : pid;
    // A pid can be reused after a process exits, so the owner is recorded with its start time and
    // pidfs inode as well.
    lease.owner_start_time = common::process_start_time(lease.owner_pid);
    lease.owner_pidfs_inode = common::pidfs_inode(lease.owner_pid);
    lease.ttl_ms = ttl_ms;
    // Zero means the lease does not expire. Otherwise milliseconds become nanoseconds on the fake
    // clock: a ttl_ms of 5 gives now_ + 5,000,000. Widening to int64_t comes before the
    // multiplication because a 32-bit product would wrap from 4295 ms upwards.
    lease.expires_at_ns = ttl_ms == 0 ? 0 : now_ + int64_t{ttl_ms} * 1000000;
    lease.total_size = total;
    lease.segments = std::move(segments);
    lease.storages = std::move(storages);
    ASSERT_TRUE(lip_.register_lease(registration_id, {artifact_id, "", 0}, lease).ok());
  }

  // Fake time in nanoseconds. Tests add to it to make a lease expire without sleeping; the drain
  // waits are the exception, as their deadlines come from absl::Now().
  int64_t now_ = 1'000'000'000;
  std::shared_ptr<FakeLipStore> store_ = std::make_shared<FakeLipStore>(kChunk);
  RegionRegistry regions_{RegionRegistry::Options{}};
  // The lambda reads now_ at each call, so advancing the field takes effect at once in the
  // manager.
  LipManager lip_{store_, &regions_, [this] { return now_; }};
  const int32_t self_ = getpid();
};

TEST(LeaseTensorKey, WithAndWithoutView) {
  // A non-empty view is inserted as "_view_main_" between artifact and suffix.
  EXPECT_EQ(make_lease_tensor_key("cgid:a", "main", "GPU_view_seg_2"),
            "cgid:a_view_main_GPU_view_seg_2");
  // An empty view drops that whole part, leaving a single underscore, so the key holds no "_view_"
  // marker of its own.
  EXPECT_EQ(make_lease_tensor_key("cgid:a", "", "GPU_view_seg_2"), "cgid:a_GPU_view_seg_2");
  EXPECT_EQ(make_lease_tensor_key("cgid:a", "", "GPU_chunk_7"), "cgid:a_GPU_chunk_7");
}

// Segments given out of order over a handle storage and a region storage: keys are numbered in
// artifact order, peers read the client's bytes, and revoking gives back every tensor, mapping
// and region reference.
TEST_F(LipExportsTest, RoutableLeaseServesClientBytesUntilRevoked) {
  DeviceBuffer a(3000, 1);
  DeviceBuffer b(5000, 2);
  const std::string region = add_region(b);
  // Each storage names its memory either by handle or by region id and leaves the other empty. The
  // second "sa" is one byte long: if it replaced the first, the 3000-byte segment would no longer
  // match its storage's length and the request would be refused.
  std::vector<RegisterStorageMeta> storages = {{"sb", 0, "", 5000, region, 0},
                                               {"sa", 0, a.handle, 3000, "", 0},
                                               {"sa", 0, b.handle, 1, "", 0}};  // first "sa" wins
  // Fields are storage id, offset in the storage, offset in the artifact and length. Here "sb"
  // covers artifact bytes 3000 to 8000 and "sa" covers 0 to 3000, so sorting by artifact offset
  // gives "sa" the key ending in seg_0 although it is listed second.
  const std::vector<LeaseSegMeta> segments = {{"sb", 0, 3000, 5000}, {"sa", 0, 0, 3000}};
  LipManager::RoutableViewLeaseRequest request{.registration_id = "reg-v",
                                               .artifact_id = "cgid:a",
                                               .view_id = "main",
                                               .owner = common::current_owner(self_),
                                               .epoch = 9,
                                               .total_size = 8000,
                                               .segments = segments,
                                               .storages = std::move(storages)};
  absl::StatusOr<RoutableLeaseExport> out = lip_.create_routable_view_lease(request);
  ASSERT_TRUE(out.ok()) << out.status();
  // Success takes the storages out of the request. The stored lease then lists three of them, so
  // the ignored duplicate "sa" is kept in the record.
  EXPECT_TRUE(request.storages.empty());
  EXPECT_EQ(out->tensor_keys, (std::vector<std::string>{"cgid:a_view_main_GPU0_view_seg_0",
                                                        "cgid:a_view_main_GPU0_view_seg_1"}));
  EXPECT_EQ(out->tensor_sizes, (std::vector<uint64_t>{3000, 5000}));
  // Reading through the communicator by key is what a peer would do, so this checks the address
  // and length that were registered and not just the key names.
  EXPECT_EQ(store_->comm().read(out->tensor_keys[0]), a.text());
  EXPECT_EQ(store_->comm().read(out->tensor_keys[1]), b.text());
  const FakeLipStore::Tensor t = store_->comm().tensor(out->tensor_keys[0]);
  // Staged reads must be on and both other options off; the negated OR fails if either one is set.
  EXPECT_TRUE(t.options.staged_reads);
  EXPECT_FALSE(t.options.register_mr || t.options.direct_rdma_enabled);

  // Lookup goes by artifact, view and device, while revoke goes by registration id; the manager
  // has to keep both ways in agreement.
  std::optional<LipLease> lease = lip_.find_lease({"cgid:a", "main", 0});
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->id_kind, 2);
  EXPECT_EQ(lease->epoch, 9u);
  EXPECT_EQ(lease->storages.size(), 3u);
  const std::vector<LipExportEntry> listed = lip_.list_routable_exports();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].view_id, "main");
  EXPECT_EQ(listed[0].total_size, 8000u);
  EXPECT_EQ(listed[0].tensor_keys, out->tensor_keys);

  EXPECT_FALSE(region_free(region));  // the export holds its reference
  ASSERT_TRUE(lip_.revoke("reg-v").ok());
  EXPECT_EQ(store_->comm().size(), 0u);
  EXPECT_TRUE(lip_.list_routable_exports().empty());
  EXPECT_TRUE(region_free(region));
}

// Routable leases of one view on two devices register keys of their own, as their replicas
// name them: revoking either leaves the other's keys over its own memory (one key shared by both
// went with the first revoked).
TEST_F(LipExportsTest, RoutableLeasesOfOneViewOnTwoDevicesKeepTheirOwnKeys) {
  const std::vector<LeaseSegMeta> whole = {{"s", 0, 0, 4096}};
  // The buffers have to outlive the loop, since their bytes are compared after both leases exist.
  // Holding them by pointer keeps each one at a fixed address while the vector grows.
  std::vector<std::unique_ptr<DeviceBuffer>> buffers;
  std::vector<RoutableLeaseExport> exports;
  for (int device : {0, 1}) {
    buffers.push_back(std::make_unique<DeviceBuffer>(4096, 12, device));
    const std::string registration_id = absl::StrCat("rv", device);
    LipManager::RoutableViewLeaseRequest request{
        .registration_id = registration_id,
        .artifact_id = "cgid:w",
        .device_id = device,
        .view_id = "main",
        .owner = common::current_owner(self_),
        .total_size = 4096,
        .segments = whole,
        .storages = {{"s", device, buffers.back()->handle, 4096, "", 0}}};
    absl::StatusOr<RoutableLeaseExport> out = lip_.create_routable_view_lease(request);
    ASSERT_TRUE(out.ok()) << out.status();
    exports.push_back(*out);
  }
  // Segment numbering starts again at 0 for each lease, so the device number is what separates
  // this key from the one on device 0.
  EXPECT_EQ(exports[1].tensor_keys, std::vector<std::string>{"cgid:w_view_main_GPU1_view_seg_0"});
  ASSERT_NE(exports[0].tensor_keys, exports[1].tensor_keys);

  // The lease made second is revoked first. Checking the device and the bytes of the remaining
  // key, and not only its presence, shows that it still stands over the first buffer.
  ASSERT_TRUE(lip_.revoke("rv1").ok());
  EXPECT_FALSE(store_->comm().has(exports[1].tensor_keys[0]));
  ASSERT_TRUE(store_->comm().has(exports[0].tensor_keys[0])) << "the device 0 replica's key";
  EXPECT_EQ(store_->comm().tensor(exports[0].tensor_keys[0]).device, 0);
  EXPECT_EQ(store_->comm().read(exports[0].tensor_keys[0]), buffers[0]->text());
  ASSERT_TRUE(lip_.revoke("rv0").ok());
  EXPECT_EQ(store_->comm().size(), 0u);
}

// With the Global Store client disconnected, the sweep of a lease whose owner is gone still
// ends everything it built here; its replica id is dropped without an unregister call.
TEST_F(LipExportsTest, SweepWithTheGlobalStoreDisconnectedStillEndsTheLease) {
  auto global_store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  lip_.set_global_store_client(global_store);
  DeviceBuffer b(4096, 2);
  const std::string region = add_region(b);
  const std::vector<LeaseSegMeta> segments = {{"sb", 0, 0, 4096}};  // the request's span views it
  LipManager::RoutableViewLeaseRequest request{
      .registration_id = "reg-gone",
      .artifact_id = "cgid:a",
      .view_id = "main",
      .owner = common::current_owner(0),  // no /proc/0: gone
      .epoch = 1,
      .total_size = 4096,
      .segments = segments,
      .storages = {{"sb", 0, "", 4096, region, 0}}};
  // Creation does not ask whether the owner is alive, so a lease for a process that is already
  // gone can be set up directly and left for the sweep.
  ASSERT_TRUE(lip_.create_routable_view_lease(request).ok());
  const LipLeaseKey key{"cgid:a", "main", 0};
  // The replica id is stored against the registration id but looked up by lease key, so it has to
  // disappear together with the lease.
  lip_.remember_registration_id("reg-gone", "replica-1");
  ASSERT_EQ(lip_.find_registration_id(key).value(), "replica-1");
  ASSERT_EQ(store_->comm().size(), 1u);
  // Disconnecting comes after the setup, and the call count is taken after that, so any call
  // counted later must come from the sweep.
  global_store->set_connected(false);
  const size_t calls_before = global_store->calls().size();

  lip_.sweep_dead_owners();
  // The lease can be reached by its key, by its registration id and through the remembered replica
  // id; the sweep has to clear all three.
  EXPECT_FALSE(lip_.find_lease(key).has_value());
  EXPECT_FALSE(lip_.find_lease_key_for_registration("reg-gone").has_value());
  EXPECT_FALSE(lip_.find_registration_id(key).has_value());
  EXPECT_EQ(store_->comm().size(), 0u);
  EXPECT_TRUE(region_free(region));
  EXPECT_EQ(global_store->calls().size(), calls_before);  // no unregister_replica
}

// Covers requests that are malformed in themselves, then requests refused because of the manager's
// state: a key already taken, a quiesced artifact and a store without a communicator.
TEST_F(LipExportsTest, RoutableLeaseRefusals) {
  DeviceBuffer a(4096, 3);
  const std::string handle = a.handle;
  struct Case {
    const char* name;
    std::string artifact;
    std::vector<LeaseSegMeta> segments;
    std::vector<RegisterStorageMeta> storages;
    uint64_t total;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<RegisterStorageMeta> one = {{"s", 0, handle, 4096, "", 0}};
  // Rows differ from a valid request in one respect. "out of bounds" ends at 1 + 4096 = 4097, past
  // a total of 4096. "overlap" puts both segments at 0 with a total of 8192, so the lengths add up
  // correctly and only a check of positions notices. "tail gap" covers 4096 of 5000 bytes, leaving
  // 904 without a segment.
  const std::vector<Case> cases = {
      {"no artifact", "", {{"s", 0, 0, 4096}}, one, 4096, absl::StatusCode::kInvalidArgument,
       "artifact_id is required for routable LIP lease"},
      {"no storages", "x", {{"s", 0, 0, 4096}}, {}, 4096, absl::StatusCode::kInvalidArgument,
       "routable LIP lease requires storage metadata"},
      {"no segments", "x", {}, one, 4096, absl::StatusCode::kInvalidArgument,
       "routable LIP lease requires lease segments"},
      {"unknown storage", "x", {{"t", 0, 0, 4096}}, one, 4096,
       absl::StatusCode::kInvalidArgument, "segment references unknown storage_id"},
      {"length", "x", {{"s", 0, 0, 100}}, one, 4096, absl::StatusCode::kInvalidArgument,
       "segment length (100) does not match storage_length (4096) for storage_id=s"},
      {"storage offset", "x", {{"s", 8, 0, 4096}}, one, 4096, absl::StatusCode::kInvalidArgument,
       "segment storage_offset must be 0 for full-storage registrations"},
      {"out of bounds", "x", {{"s", 0, 1, 4096}}, one, 4096, absl::StatusCode::kOutOfRange,
       "segment dst range out of bounds"},
      {"device", "x", {{"s", 0, 0, 4096}}, {{"s", 1, handle, 4096, "", 0}}, 4096,
       absl::StatusCode::kFailedPrecondition,
       "storage device_id mismatch for routable view lease"},
      {"overlap", "x", {{"s", 0, 0, 4096}, {"s", 0, 0, 4096}}, one, 8192,
       absl::StatusCode::kFailedPrecondition,
       "routable view lease requires dense segments (gap or overlap)"},
      {"tail gap", "x", {{"s", 0, 0, 4096}}, one, 5000, absl::StatusCode::kFailedPrecondition,
       "routable view lease requires dense segments (tail gap)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's storages are copied into the request, so the original list is still there to
    // compare sizes with after the call.
    LipManager::RoutableViewLeaseRequest lease{.registration_id = "r",
                                               .artifact_id = c.artifact,
                                               .owner = common::current_owner(self_),
                                               .total_size = c.total,
                                               .segments = c.segments,
                                               .storages = c.storages};
    absl::StatusOr<RoutableLeaseExport> out = lip_.create_routable_view_lease(lease);
    EXPECT_EQ(out.status().code(), c.code);
    EXPECT_EQ(out.status().message(), c.message);
    EXPECT_EQ(lease.storages.size(), c.storages.size());  // a refused call leaves the list
    // A refusal must leave no tensor and no registration id behind; the next row uses the id "r"
    // again.
    EXPECT_EQ(store_->comm().size(), 0u);
    EXPECT_FALSE(lip_.find_lease_key_for_registration("r").has_value());
  }

  const std::vector<LeaseSegMeta> whole = {{"s", 0, 0, 4096}};
  // A lease of all of `one` under {artifact, "", 0}.
  auto whole_lease = [&](std::string_view registration_id, std::string_view artifact, int32_t pid) {
    return LipManager::RoutableViewLeaseRequest{.registration_id = registration_id,
                                                .artifact_id = artifact,
                                                .owner = common::current_owner(pid),
                                                .total_size = 4096,
                                                .segments = whole,
                                                .storages = one};
  };
  // Pid 4242 is there to be recognised in the message below, which names the owner of the existing
  // lease and not the process asking for a new one.
  LipManager::RoutableViewLeaseRequest first = whole_lease("r1", "x", 4242);
  ASSERT_TRUE(lip_.create_routable_view_lease(first).ok());
  LipManager::RoutableViewLeaseRequest second = whole_lease("r2", "x", self_);
  absl::StatusOr<RoutableLeaseExport> again = lip_.create_routable_view_lease(second);
  EXPECT_EQ(again.status().code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(again.status().message(), "lease already exists for view on device (pid=4242)");

  // No lease exists for "y" yet: quiescing works on the key itself and blocks leases that would be
  // created under it later.
  lip_.quiesce({"y", "", 0});
  LipManager::RoutableViewLeaseRequest of_quiesced = whole_lease("r3", "y", self_);
  absl::StatusOr<RoutableLeaseExport> quiesced = lip_.create_routable_view_lease(of_quiesced);
  EXPECT_EQ(quiesced.status().message(), "artifact is quiesced; new routable leases are blocked");

  // The false argument builds a store with no communication engine. The manager receives its store
  // when constructed, so this case needs a second manager; it shares regions_ with lip_.
  LipManager no_comm(std::make_shared<FakeLipStore>(kChunk, false), &regions_);
  LipManager::RoutableViewLeaseRequest without_comm = whole_lease("r4", "z", self_);
  absl::StatusOr<RoutableLeaseExport> unavailable =
      no_comm.create_routable_view_lease(without_comm);
  EXPECT_EQ(unavailable.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(unavailable.status().message(), "communication engine not enabled");
}

// A registration failing part-way withdraws the tensors registered before it and gives back the
// region references; no lease is stored.
TEST_F(LipExportsTest, FailedRegistrationLeavesNothing) {
  DeviceBuffer a(4096, 4);
  DeviceBuffer b(4096, 5);
  // The second storage goes through a region, so the failing attempt has a region reference to
  // give back besides the tensor already registered for the first storage.
  const std::string region = add_region(b);
  std::vector<RegisterStorageMeta> storages = {{"a", 0, a.handle, 4096, "", 0},
                                               {"b", 0, "", 4096, region, 0}};
  // The index counts from 0: the tensor over "a" is registered, then the one over "b" is refused,
  // which leaves exactly one tensor to withdraw.
  store_->comm().fail_register_at(1);
  const std::vector<LeaseSegMeta> segments = {{"a", 0, 0, 4096}, {"b", 0, 4096, 4096}};
  LipManager::RoutableViewLeaseRequest lease{.registration_id = "r",
                                             .artifact_id = "x",
                                             .owner = common::current_owner(self_),
                                             .total_size = 8192,
                                             .segments = segments,
                                             .storages = std::move(storages)};
  absl::StatusOr<RoutableLeaseExport> out = lip_.create_routable_view_lease(lease);
  EXPECT_EQ(out.status().message(), "register refused");
  // The error of the failed registration reaches the caller unchanged, and the tensor for "a" is
  // gone as well.
  EXPECT_EQ(store_->comm().size(), 0u);
  EXPECT_FALSE(lip_.find_lease({"x", "", 0}).has_value());
  EXPECT_TRUE(region_free(region));
}

// A new lease over an expired one first withdraws what the old one exported: its tensors (the
// same keys) then serve the new memory, and the old region reference is given back.
TEST_F(LipExportsTest, ExpiredLeaseIsUndoneBeforeItsKeyIsReused) {
  DeviceBuffer old_bytes(4096, 6);
  DeviceBuffer new_bytes(4096, 7);
  const std::string region = add_region(old_bytes);
  const std::vector<LeaseSegMeta> whole = {{"s", 0, 0, 4096}};
  // The old lease takes its memory from a region and the new one from a handle, so the region can
  // be freed at the end only if the old lease's reference was returned.
  LipManager::RoutableViewLeaseRequest old_lease{.registration_id = "old",
                                                 .artifact_id = "x",
                                                 .owner = common::current_owner(self_),
                                                 .ttl_ms = 10,
                                                 .total_size = 4096,
                                                 .segments = whole,
                                                 .storages = {{"s", 0, "", 4096, region, 0}}};
  ASSERT_TRUE(lip_.create_routable_view_lease(old_lease).ok());
  // 11 ms on a 10 ms lease puts the clock 1 ms past expiry. No sweep is run, so the create call
  // below has to deal with the expired lease itself.
  now_ += int64_t{11} * 1000000;
  LipManager::RoutableViewLeaseRequest new_lease{
      .registration_id = "new",
      .artifact_id = "x",
      .owner = common::current_owner(self_),
      .total_size = 4096,
      .segments = whole,
      .storages = {{"s", 0, new_bytes.handle, 4096, "", 0}}};
  absl::StatusOr<RoutableLeaseExport> out = lip_.create_routable_view_lease(new_lease);
  ASSERT_TRUE(out.ok()) << out.status();
  // Both leases produce this same key. If the old export were withdrawn after the new one was
  // registered, the key would be missing here.
  EXPECT_EQ(store_->comm().read("x_GPU0_view_seg_0"), new_bytes.text());
  EXPECT_TRUE(region_free(region));
  // The old registration id must not lead to the lease that now holds the key; otherwise a late
  // revoke by the old client would end the new client's lease.
  EXPECT_EQ(lip_.revoke("old").code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(lip_.find_lease({"x", "", 0}).has_value());
}

// Exporting a committed lease is a separate step after the commit, and repeating it must return
// the first result. The rest of the test covers ids that cannot be exported and the sweep of an
// exported lease.
TEST_F(LipExportsTest, CommittedLeaseExportsOnceAndSkipsEmptySegments) {
  DeviceBuffer a(4096, 8);
  DeviceBuffer b(2048, 9);
  // Sorted by artifact offset, the segments are "a" at 0, "z" at 100 and "b" at 4096. "z" has
  // length 0 and is dropped before numbering, so "b" becomes seg_1 instead of seg_2, and "z" does
  // not count as an overlap with "a".
  commit("reg-c", "mi2:c",
         {{"b", 0, 4096, 2048}, {"z", 0, 100, 0}, {"a", 0, 0, 4096}},
         {{"a", 0, a.handle, 4096, "", 0}, {"b", 0, b.handle, 2048, "", 0},
          {"z", 0, a.handle, 4096, "", 0}},
         6144);
  absl::StatusOr<RoutableLeaseExport> first = lip_.export_committed_lease("reg-c");
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->tensor_keys, (std::vector<std::string>{"mi2:c_GPU0_seg_0", "mi2:c_GPU0_seg_1"}));
  EXPECT_EQ(first->tensor_sizes, (std::vector<uint64_t>{4096, 2048}));
  EXPECT_EQ(store_->comm().read("mi2:c_GPU0_seg_1"), b.text());
  // Equal keys alone would not show that the second call did no work, so the number of
  // registrations is compared too.
  const int64_t registrations = store_->comm().registrations();
  absl::StatusOr<RoutableLeaseExport> second = lip_.export_committed_lease("reg-c");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->tensor_keys, first->tensor_keys);
  EXPECT_EQ(store_->comm().registrations(), registrations);

  EXPECT_EQ(lip_.export_committed_lease("nope").status().message(),
            "registration_id does not reference an active committed lease");
  // A 5 ms lease with the clock moved by 6 ms is expired but not yet swept, so export has to check
  // the time itself. "reg-c" has no expiry and is not affected by the move.
  commit("reg-t", "mi2:t", {{"a", 0, 0, 4096}}, {{"a", 0, a.handle, 4096, "", 0}}, 4096, -1, 5);
  now_ += int64_t{6} * 1000000;
  EXPECT_EQ(lip_.export_committed_lease("reg-t").status().message(),
            "committed lease is no longer active");
  // The segment ends at 4096 while the total is 5000, so the last 904 bytes have no source.
  commit("reg-g", "mi2:g", {{"a", 0, 0, 4096}}, {{"a", 0, a.handle, 4096, "", 0}}, 5000);
  EXPECT_EQ(lip_.export_committed_lease("reg-g").status().message(),
            "committed lease has tail gap for routable export");

  // The sweep of a lease whose owner is gone withdraws its export.
  ASSERT_TRUE(lip_.revoke("reg-g").ok());
  // Just the export of "reg-c" is listed: the refused attempts added nothing.
  EXPECT_EQ(lip_.list_routable_exports().size(), 1u);
  // Gives a pid that really belonged to a process and is now gone. The child leaves with _exit so
  // that it runs none of the test program's exit handlers, and waitpid reaps it, because an
  // unreaped zombie would still have its /proc entry.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  commit("reg-d", "mi2:d", {{"a", 0, 0, 4096}}, {{"a", 0, a.handle, 4096, "", 0}}, 4096, child);
  // A dead owner does not stop the export; the lease stands until a sweep finds it.
  ASSERT_TRUE(lip_.export_committed_lease("reg-d").ok());
  EXPECT_TRUE(store_->comm().has("mi2:d_GPU0_seg_0"));
  lip_.sweep_dead_owners();
  EXPECT_FALSE(store_->comm().has("mi2:d_GPU0_seg_0"));
  // The sweep goes by owner: "reg-c" belongs to this running process and keeps its tensors.
  EXPECT_TRUE(store_->comm().has("mi2:c_GPU0_seg_0"));
}

// A commit bounds neither its segments by the total nor their devices by the lease's, nor asks
// them to be dense: the export refuses what a peer could not read as one artifact, and
// registers nothing.
TEST_F(LipExportsTest, CommittedLeaseExportRefusals) {
  DeviceBuffer a(4096, 8);
  DeviceBuffer b(2048, 9);
  const RegisterStorageMeta sa{"a", 0, a.handle, 4096, "", 0};
  const RegisterStorageMeta sb{"b", 0, b.handle, 2048, "", 0};
  struct Case {
    const char* name;
    std::vector<LeaseSegMeta> segments;
    std::vector<RegisterStorageMeta> storages;
    uint64_t total;
    absl::StatusCode code;
    const char* message;
  };
  // "past_the_total" ends at 2048 + 4096 = 6144 with a total of 4096. In "gap", "a" covers 0 to
  // 4096 and "b" 6144 to 8192: the last segment ends exactly at the total, so only comparing
  // neighbours finds the missing 2048 bytes.
  const std::vector<Case> cases = {
      {"no_segments", {}, {sa}, 4096, absl::StatusCode::kInvalidArgument,
       "committed lease has no segments"},
      {"no_storages", {{"a", 0, 0, 4096}}, {}, 4096, absl::StatusCode::kInvalidArgument,
       "committed lease has no storage metadata"},
      {"past_the_total", {{"a", 0, 2048, 4096}}, {sa}, 4096, absl::StatusCode::kOutOfRange,
       "committed lease segment range is out of bounds"},
      {"other_device", {{"a", 0, 0, 4096}}, {{"a", 1, a.handle, 4096, "", 0}}, 4096,
       absl::StatusCode::kFailedPrecondition, "committed lease storage device_id mismatch"},
      {"gap", {{"b", 0, 6144, 2048}, {"a", 0, 0, 4096}}, {sa, sb}, 8192,
       absl::StatusCode::kFailedPrecondition,
       "committed lease requires dense segment coverage for routable export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The committed leases stay in place after a refused export, so each row needs a registration
    // id and an artifact id of its own.
    const std::string id = absl::StrCat("reg-", c.name);
    commit(id, absl::StrCat("mi2:", c.name), c.segments, c.storages, c.total);
    absl::Status status = lip_.export_committed_lease(id).status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(store_->comm().size(), 0u);
    EXPECT_TRUE(lip_.list_routable_exports().empty());
  }
}

// Forwards to another communicator, and holds the first registration made through it inside the
// call until released; counts the registrations begun and those inside at once.
class HoldingCommunicator final : public ILipStore::Communicator {
 public:
  // The inner communicator is borrowed and has to outlive this object.
  explicit HoldingCommunicator(ILipStore::Communicator* inner) : inner_(inner) {}

  bool rdma_enabled() const override { return inner_->rdma_enabled(); }
  // The held call waits without mu_, so a second registration can still enter and be counted. The
  // inner call is also made outside the lock; holding mu_ there would serialise the calls and hide
  // the overlap this class is meant to measure.
  absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                               int32_t device, const ILipStore::TensorOptions& options) override {
    bool hold = false;
    {
      absl::MutexLock lock(&mu_);
      // The post-increment under the lock makes this true for exactly one call, which matters
      // because an absl::Notification may be notified only once.
      hold = begun_++ == 0;
      most_inside_ = std::max(most_inside_, ++inside_);
    }
    if (hold) {
      held_.Notify();
      released_.WaitForNotification();
    }
    absl::Status status = inner_->register_tensor(key, address, bytes, device, options);
    absl::MutexLock lock(&mu_);
    // A call counts as inside from before the hold until the inner call has returned, so the peak
    // covers the whole registration.
    --inside_;
    return status;
  }
  // Withdrawals pass straight through, neither held nor counted.
  absl::Status unregister_tensor(const std::string& key) override {
    return inner_->unregister_tensor(key);
  }

  // Blocks until some registration has begun, so the work started before it must register at least
  // one tensor.
  void await_held() { held_.WaitForNotification(); }
  // Has to be called once: without it the held thread never finishes, and a second call would
  // break the rule of a single Notify.
  void release() { released_.Notify(); }
  int begun() const {
    absl::MutexLock lock(&mu_);
    return begun_;
  }
  int most_inside() const {
    absl::MutexLock lock(&mu_);
    return most_inside_;
  }

 private:
  ILipStore::Communicator* const inner_;
  absl::Notification held_;
  absl::Notification released_;
  mutable absl::Mutex mu_;
  int begun_ ABSL_GUARDED_BY(mu_) = 0;
  int inside_ ABSL_GUARDED_BY(mu_) = 0;
  // Highest value inside_ has reached; 1 means no two registrations overlapped.
  int most_inside_ ABSL_GUARDED_BY(mu_) = 0;
};

// Runs `first` until it is held inside its first registration, then `second` until it sleeps
// (waiting for `first`), registers or returns, then lets `first` go on. A second call that waits
// for the first never reaches the communicator while the first is inside it.
void run_overlapped(FakeLipStore& store, const std::function<void()>& first,
                    const std::function<void()>& second) {
  HoldingCommunicator holding(&store.comm());
  store.use_communicator(&holding);
  std::thread t1(first);
  holding.await_held();
  // Both are atomic because the polling below reads them from this thread while the second thread
  // writes them. A tid of 0 means the second thread has not started yet.
  std::atomic<long> second_tid{0};
  std::atomic<bool> second_returned{false};
  std::thread t2([&] {
    // Published before second() runs, since the poll needs the tid to see the thread asleep while
    // that call is still blocked.
    second_tid = common::thread_id();
    second();
    second_returned = true;
  });
  // Stops at any of the three outcomes so that a wrong one is reported promptly instead of by
  // timeout. The two checks below accept only the case where the second thread is asleep and has
  // registered nothing.
  EXPECT_TRUE(common::testing::eventually([&] {
    return second_returned || holding.begun() > 1 ||
           (second_tid != 0 && common::testing::thread_is_sleeping(second_tid));
  }));
  // These are EXPECTs on purpose: leaving here would skip the release and the joins, and
  // destroying a std::thread that is still joinable ends the process.
  EXPECT_FALSE(second_returned);
  EXPECT_EQ(holding.begun(), 1);
  holding.release();
  // Both threads must be finished before the peak is read and before the results they wrote are
  // used by the caller.
  t1.join();
  t2.join();
  EXPECT_EQ(holding.most_inside(), 1);
  // Takes the store off `holding` before that local object is destroyed.
  store.use_communicator(nullptr);
}

// Calls for one key run one after the other: the second of two exports of a committed lease,
// begun while the first registers its tensors, waits for it and returns the same keys without
// registering them again; of two creates of one view, the one begun second waits, then loses,
// and its cleanup does not withdraw the winner's tensors (they share key names).
TEST_F(LipExportsTest, ConcurrentExportsOfOneKeyDoNotTrampleEachOther) {
  DeviceBuffer a(4096, 10);
  DeviceBuffer b(4096, 11);
  // Two segments mean the first export still has a tensor to register after the held one, so the
  // second caller must wait for the whole export and not for a single registration.
  commit("reg-c", "mi2:c", {{"a", 0, 0, 4096}, {"b", 0, 4096, 4096}},
         {{"a", 0, a.handle, 4096, "", 0}, {"b", 0, b.handle, 4096, "", 0}}, 8192);
  absl::StatusOr<RoutableLeaseExport> first, second;
  run_overlapped(
      *store_, [&] { first = lip_.export_committed_lease("reg-c"); },
      [&] { second = lip_.export_committed_lease("reg-c"); });
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->tensor_keys, second->tensor_keys);
  // Two tensors registered once each; a second export doing its own work would have made this 4.
  EXPECT_EQ(store_->comm().registrations(), 2);
  EXPECT_EQ(store_->comm().read(first->tensor_keys[1]), b.text());

  absl::StatusOr<RoutableLeaseExport> created[2];
  const std::vector<LeaseSegMeta> whole = {{"s", 0, 0, 4096}};
  // v0 and v1 have the same artifact, view and device, so they compete for one lease key and one
  // tensor key, but over different buffers. run_overlapped fixes the order: v0 is already
  // registering when v1 starts.
  LipManager::RoutableViewLeaseRequest v0{.registration_id = "v0",
                                          .artifact_id = "cgid:v",
                                          .owner = common::current_owner(self_),
                                          .total_size = 4096,
                                          .segments = whole,
                                          .storages = {{"s", 0, a.handle, 4096, "", 0}}};
  LipManager::RoutableViewLeaseRequest v1{.registration_id = "v1",
                                          .artifact_id = "cgid:v",
                                          .owner = common::current_owner(4242),
                                          .total_size = 4096,
                                          .segments = whole,
                                          .storages = {{"s", 0, b.handle, 4096, "", 0}}};
  run_overlapped(
      *store_, [&] { created[0] = lip_.create_routable_view_lease(v0); },
      [&] { created[1] = lip_.create_routable_view_lease(v1); });
  ASSERT_TRUE(created[0].ok()) << created[0].status();
  EXPECT_EQ(created[1].status().code(), absl::StatusCode::kAlreadyExists);
  // Reading a's bytes shows that the key still exists and stands over the winner's memory, not
  // over the buffer v1 brought.
  EXPECT_EQ(store_->comm().read("cgid:v_GPU0_view_seg_0"), a.text());
}

// Chunk geometry, scaled: S = 64 KiB instead of 256 MiB.
TEST_F(LipExportsTest, StagedChunkGeometry) {
  const uint64_t S = kChunk;
  struct Case {
    const char* name;
    std::vector<uint64_t> segment_lengths;  // laid end to end from 0
    std::vector<uint32_t> chunks;
    absl::StatusCode code;
    std::vector<uint64_t> chunk_bytes;  // bytes of each staged chunk, on success
  };
  // With S = 65536, 600 * S / 256 is 153600 bytes. Chunk 2 starts at 131072 and gets the remaining
  // 22528, which is 88 * S / 256; chunk 3 would start at 196608, past the end. Two segments of
  // 76800 bytes are refused even for chunk 0, which lies wholly in the first, because the second
  // segment would not start on a chunk boundary.
  const std::vector<Case> cases = {
      {"600 in one segment, chunk 2", {600 * S / 256}, {2}, absl::StatusCode::kOk, {88 * S / 256}},
      {"600 in one segment, chunk 3", {600 * S / 256}, {3}, absl::StatusCode::kOutOfRange, {}},
      {"two whole chunks", {S, S}, {1, 0}, absl::StatusCode::kOk, {S, S}},
      {"300 + 300 not aligned", {300 * S / 256, 300 * S / 256}, {0},
       absl::StatusCode::kFailedPrecondition, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<DeviceBuffer>> buffers;
    LipLease lease;
    lease.artifact_id = "cgid:g";
    lease.registration_id = "reg-g";
    lease.owner_pid = self_;
    lease.owner_start_time = common::process_start_time(lease.owner_pid);
    lease.owner_pidfs_inode = common::pidfs_inode(lease.owner_pid);
    for (size_t i = 0; i < c.segment_lengths.size(); ++i) {
      buffers.push_back(std::make_unique<DeviceBuffer>(c.segment_lengths[i], i + 1));
      const std::string id = "s" + std::to_string(i);
      // total_size serves as the running artifact offset, so it is read here before the length is
      // added. For {S, S} the segments start at 0 and 65536, and the total ends at 131072.
      lease.segments.push_back({id, 0, lease.total_size, c.segment_lengths[i]});
      lease.storages.push_back({id, 0, buffers.back()->handle, c.segment_lengths[i], "", 0});
      lease.total_size += c.segment_lengths[i];
    }
    // Staging works only for a lease that stands in the manager, so the lease is registered first
    // even though a copy is passed to the call.
    ASSERT_TRUE(lip_.register_lease("reg-g", {"cgid:g", "", 0}, lease).ok());
    absl::StatusOr<std::string> token = lip_.create_staged_export(lease, c.chunks, store_.get());
    EXPECT_EQ(token.status().code(), c.code) << token.status();
    if (token.ok()) {
      for (size_t k = 0; k < c.chunks.size(); ++k) {
        // A chunk's key carries its index in the artifact, not its position in the request, so
        // asking for {1, 0} still gives chunk_1 and chunk_0.
        const std::string key = "cgid:g_GPU_chunk_" + std::to_string(c.chunks[k]);
        EXPECT_EQ(store_->comm().tensor(key).bytes, c.chunk_bytes[k]);
      }
      // Chunk 1 of two whole chunks is the second buffer's bytes.
      if (c.chunks.size() == 2) {
        EXPECT_EQ(store_->comm().read("cgid:g_GPU_chunk_1"), buffers[1]->text());
      }
      EXPECT_TRUE(lip_.release_staged_export(*token, store_.get()).ok());
    }
    // Holds for both kinds of row: a refused export registered nothing that stayed, and a
    // successful one was released above.
    EXPECT_EQ(store_->comm().size(), 0u);
    // The next row registers another lease under the same id and key, so this one has to be gone.
    ASSERT_TRUE(lip_.revoke("reg-g").ok());
  }
}

// Two exports of one lease can need the same chunk, which is then registered under one key and
// withdrawn when its last holder ends. The lease uses a region so that the references taken along
// the way can be checked at the end.
TEST_F(LipExportsTest, StagedExportsShareChunksAndEndWithTheirLease) {
  DeviceBuffer a(2 * kChunk, 1);
  const std::string region = add_region(a);
  LipLease lease;
  lease.registration_id = "reg-s";
  lease.artifact_id = "cgid:s";
  lease.owner_pid = self_;
  lease.owner_start_time = common::process_start_time(lease.owner_pid);
  lease.owner_pidfs_inode = common::pidfs_inode(lease.owner_pid);
  lease.total_size = 2 * kChunk;
  lease.segments = {{"s", 0, 0, 2 * kChunk}};
  lease.storages = {{"s", 0, "", 2 * kChunk, region, 0}};
  ASSERT_TRUE(lip_.register_lease("reg-s", {"cgid:s", "", 0}, lease).ok());

  // The first export holds chunks 1 and 0, the second only chunk 1, so chunk 1 has two holders.
  absl::StatusOr<std::string> first = lip_.create_staged_export(lease, {1, 0}, store_.get());
  absl::StatusOr<std::string> second = lip_.create_staged_export(lease, {1}, store_.get());
  ASSERT_TRUE(first.ok() && second.ok()) << first.status() << second.status();
  for (const std::string& token : {*first, *second}) {
    // A token is the 5-character prefix followed by 32 lowercase hex digits, 37 characters in all;
    // the search for other characters starts behind the prefix.
    EXPECT_TRUE(absl::StartsWith(token, "lipx_"));
    EXPECT_EQ(token.size(), 5u + 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  }
  EXPECT_NE(*first, *second);
  // The single segment spans both chunks, so chunk 1 must be registered at an offset of kChunk
  // into the mapping.
  EXPECT_EQ(store_->comm().read("cgid:s_GPU_chunk_1"), a.text().substr(kChunk));

  // Chunk 1 stays registered while the second export holds it.
  ASSERT_TRUE(lip_.release_staged_export(*first, store_.get()).ok());
  // Only the first export held chunk 0, so it goes at once.
  EXPECT_FALSE(store_->comm().has("cgid:s_GPU_chunk_0"));
  EXPECT_TRUE(store_->comm().has("cgid:s_GPU_chunk_1"));
  // A token works for one release. A repeated release must not take away the second export's hold
  // on chunk 1.
  EXPECT_EQ(lip_.release_staged_export(*first, store_.get()).message(), "unknown lock token");

  // An empty chunk list still holds the region until released; revoking the lease ends both.
  absl::StatusOr<std::string> empty = lip_.create_staged_export(lease, {}, store_.get());
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(lip_.revoke("reg-s").ok());
  EXPECT_EQ(store_->comm().size(), 0u);
  // The revoke already ended this export, so its holder learns from kNotFound that nothing is left
  // to release.
  EXPECT_EQ(lip_.release_staged_export(*second, store_.get()).code(),
            absl::StatusCode::kNotFound);

  // A lease that no longer stands cannot be staged from a stale copy.
  absl::StatusOr<std::string> stale = lip_.create_staged_export(lease, {0}, store_.get());
  // The local `lease` still looks valid after the revoke; the refusal comes from checking it
  // against what the manager holds now.
  EXPECT_EQ(stale.status().message(), "lease ended while its export was being registered");
  EXPECT_EQ(store_->comm().size(), 0u);
  // The lease and its exports used this region, so it can be freed only after each has returned
  // its reference.
  EXPECT_TRUE(region_free(region));
}

// Chunk keys name no device: leases of one artifact on two devices stage one key. Whichever
// export goes first, by release or with its lease, the key then reads the other's memory (it
// used to stay over the closed mapping of the later one); it goes with the last.
TEST_F(LipExportsTest, AChunkKeyOfLeasesOnTwoDevicesReadsALiveExport) {
  struct Case {
    const char* name;
    int first;  // device whose export goes first
    bool by_revoke;
  };
  const std::vector<Case> cases = {
      {"the later export released first", 1, false},
      {"the earlier export released first", 0, false},
      {"the later export's lease revoked first", 1, true},
  };
  const std::string chunk = "cgid:d_GPU_chunk_0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<DeviceBuffer>> buffers;
    std::vector<std::string> tokens;
    // Device 0 is staged first and device 1 second, which is what "earlier" and "later" mean in
    // the case names. The device is part of the lease key, so both leases can stand although they
    // share the chunk key.
    for (int device : {0, 1}) {
      buffers.push_back(std::make_unique<DeviceBuffer>(kChunk, 4, device));
      LipLease lease;
      lease.registration_id = absl::StrCat("reg-d", device);
      lease.artifact_id = "cgid:d";
      lease.device_id = device;
      lease.owner_pid = self_;
      lease.owner_start_time = common::process_start_time(lease.owner_pid);
      lease.owner_pidfs_inode = common::pidfs_inode(lease.owner_pid);
      lease.total_size = kChunk;
      lease.segments = {{"s", 0, 0, kChunk}};
      lease.storages = {{"s", device, buffers.back()->handle, kChunk, "", 0}};
      ASSERT_TRUE(lip_.register_lease(lease.registration_id, {"cgid:d", "", device}, lease).ok());
      absl::StatusOr<std::string> token = lip_.create_staged_export(lease, {0}, store_.get());
      ASSERT_TRUE(token.ok()) << token.status();
      tokens.push_back(*token);
    }
    const int first = c.first;
    // Maps 0 to 1 and 1 to 0: the device whose export remains.
    const int second = 1 - first;
    if (c.by_revoke) {
      ASSERT_TRUE(lip_.revoke(absl::StrCat("reg-d", first)).ok());
    } else {
      ASSERT_TRUE(lip_.release_staged_export(tokens[first], store_.get()).ok());
    }
    ASSERT_TRUE(store_->comm().has(chunk)) << "the other export's peer finds no chunk";
    // The device tells which export's memory the key stands over, independently of the bytes
    // compared next.
    ASSERT_EQ(store_->comm().tensor(chunk).device, second) << "over a closed mapping";
    EXPECT_EQ(store_->comm().read(chunk), buffers[second]->text());

    ASSERT_TRUE(lip_.release_staged_export(tokens[second], store_.get()).ok());
    EXPECT_FALSE(store_->comm().has(chunk));
    // Clears the leases so the next row can use the same ids. In the revoke row one of them is
    // already gone, so the status is ignored.
    for (const char* id : {"reg-d0", "reg-d1"}) (void)lip_.revoke(id);
    EXPECT_EQ(store_->comm().size(), 0u);
  }
}

TEST_F(LipExportsTest, StagedExportRefusalsAndDrainWait) {
  DeviceBuffer a(kChunk, 2);
  LipLease lease;
  lease.registration_id = "reg-q";
  lease.artifact_id = "cgid:q";
  lease.owner_pid = self_;
  lease.owner_start_time = common::process_start_time(lease.owner_pid);
  lease.owner_pidfs_inode = common::pidfs_inode(lease.owner_pid);
  // The total is two chunks but the only segment covers the first, so chunk 1 lies inside the
  // artifact and has no memory behind it. Registering such a lease is allowed; the refusal comes
  // when that chunk is staged.
  lease.total_size = 2 * kChunk;
  lease.segments = {{"s", 0, 0, kChunk}};
  lease.storages = {{"s", 0, a.handle, kChunk, "", 0}};
  const LipLeaseKey key{"cgid:q", "", 0};
  ASSERT_TRUE(lip_.register_lease("reg-q", key, lease).ok());

  EXPECT_EQ(lip_.create_staged_export(lease, {1}, store_.get()).status().message(),
            "LIP chunk crosses segment boundary (unsupported)");
  // A peer's chunk index at the total size, and a lease whose segment leaves the chunk grid.
  absl::Status past = lip_.create_staged_export(lease, {0, 2}, store_.get()).status();
  // Chunk 2 would start at 2 * 65536 = 131072, which equals the total size. It is listed after the
  // valid chunk 0, so the empty communicator checked further down also shows that a list is
  // refused as a whole.
  EXPECT_EQ(past.code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(past.message(), "chunk offset exceeds artifact size");
  // The variants below change one thing in a copy and keep the key and registration id of the
  // standing lease, so the refusals depend on the copy that is passed in.
  LipLease ragged = lease;
  ragged.segments = {{"h", 0, 0, kChunk / 2}};
  ragged.storages = {{"h", 0, a.handle, kChunk / 2, "", 0}};
  absl::Status misaligned = lip_.create_staged_export(ragged, {0}, store_.get()).status();
  EXPECT_EQ(misaligned.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(misaligned.message(),
            "LIP segment not aligned to artifact_chunk_bytes: artifact_offset=0, length=32768, "
            "chunk=65536");
  FakeLipStore no_comm(kChunk, false);
  // The communicator comes from the store given to the call, not from the one the manager was
  // built with.
  EXPECT_EQ(lip_.create_staged_export(lease, {0}, &no_comm).status().code(),
            absl::StatusCode::kUnavailable);
  LipLease expired = lease;
  // One nanosecond in the past is enough to count as expired.
  expired.expires_at_ns = now_ - 1;
  EXPECT_EQ(lip_.create_staged_export(expired, {0}, store_.get()).status().message(),
            "lease expired (TTL)");
  LipLease bare = lease;
  bare.storages.clear();
  EXPECT_EQ(lip_.create_staged_export(bare, {0}, store_.get()).status().message(),
            "staged export requires storage metadata");
  EXPECT_EQ(store_->comm().size(), 0u);

  // With no staged export under the key the wait succeeds.
  EXPECT_TRUE(lip_.wait_for_staged_exports_drained(key, absl::Now() + absl::Seconds(5)));
  // A deadline already in the past gives false even though nothing is outstanding, so a false
  // result does not prove that an export is still held.
  EXPECT_FALSE(lip_.wait_for_staged_exports_drained(key, absl::Now() - absl::Seconds(1)));
  absl::StatusOr<std::string> token = lip_.create_staged_export(lease, {0}, store_.get());
  ASSERT_TRUE(token.ok());
  // Quiescing blocks new exports but leaves the existing one in place, which is why the wait below
  // runs out after its 20 ms.
  lip_.quiesce(key);
  EXPECT_EQ(lip_.create_staged_export(lease, {0}, store_.get()).status().message(),
            "artifact is quiesced; staging new exports is blocked");
  EXPECT_FALSE(lip_.wait_for_staged_exports_drained(key, absl::Now() + absl::Milliseconds(20)));
  // Release still works on a quiesced artifact; otherwise a drain could never finish. The full
  // order is quiesce, release the outstanding tokens, then wait.
  ASSERT_TRUE(lip_.release_staged_export(*token, store_.get()).ok());
  EXPECT_TRUE(lip_.wait_for_staged_exports_drained(key, absl::Now() + absl::Seconds(5)));
  EXPECT_EQ(store_->comm().size(), 0u);
}

}  // namespace
}  // namespace marrowgate::daemon
