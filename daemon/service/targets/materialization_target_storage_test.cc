// Target layouts over registered regions: both front doors' checks, the preparation's references
// and mappings, the byte-artifact layouts and lookups, and stable local backings.

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/rpc/testing/fake_service_store.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/testing/device_buffer.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_target_storage {
namespace {

using daemon::testing::DeviceBuffer;
using daemon::testing::FakeServiceStore;

// A local caller the kernel vouches for as this process (its pid is the caller's).
constexpr char kLocal[] = "inproc:target-storage";
// The front door puts this name into its messages, so the expected texts below contain it.
constexpr char kMethod[] = "MaterializeIntoTarget";

// Names its region through region_ref with an explicit memory kind. The default storage id is
// shared by all callers, so a layout whose offsets refer to storages by id needs distinct ids
// passed in.
v2::StorageEntry vram_entry(const std::string& region, int32_t device, uint64_t offset,
                            uint64_t length, const std::string& storage_id = "s") {
  v2::StorageEntry e;
  e.set_storage_id(storage_id);
  e.set_device_id(device);
  // Counted from the start of the region, not from the start of the layout's joined byte space.
  e.set_mapping_base_offset(offset);
  e.set_storage_length(length);
  e.mutable_region_ref()->set_region_id(region);
  e.mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
  return e;
}

v2::StorageEntry host_entry(const std::string& region, uint64_t offset, uint64_t length,
                            const std::string& storage_id = "s") {
  v2::StorageEntry e;
  e.set_storage_id(storage_id);
  // Host memory has no GPU, and the checks require exactly -1 here; some cases overwrite it with 0
  // to be refused.
  e.set_device_id(-1);
  e.set_mapping_base_offset(offset);
  e.set_storage_length(length);
  e.mutable_region_ref()->set_region_id(region);
  e.mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
  return e;
}

// The order of the entries is kept. It decides the order of the bindings and, for byte artifacts,
// where each storage begins in the logical space.
v2::TargetLayout layout_of(std::vector<v2::StorageEntry> entries) {
  v2::TargetLayout layout;
  for (v2::StorageEntry& e : entries) *layout.add_storages() = std::move(e);
  return layout;
}

// Gives each test its own region registry, a GPU table with two devices and a dependency set
// pointing at both. No communication manager is set, so stable backings are not activated unless a
// test adds one.
class TargetStorageTest : public ::testing::Test {
 protected:
  TargetStorageTest() : registry_(RegionRegistry::Options{}) {
    // Ties each device index to a uuid, which the front doors use to check that a layout's
    // device_id and the request's device_uuid name the same GPU.
    gpus_.register_device(0, "GPU-0");
    gpus_.register_device(1, "GPU-1");
    // These are plain pointers to members of this fixture, so the dependency set must not be used
    // after the fixture is gone.
    deps_.gpu_uuid_registry = &gpus_;
    deps_.region_registry = &registry_;
  }

  // A VRAM region over `buffer` that claims `size` bytes (its real size when 0).
  std::string vram_region(const DeviceBuffer& buffer, int32_t device, uint64_t size = 0) {
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionKind::kVram;
    spec.device_id = device;
    // Regions are registered for this process, which is also the pid the accepted requests name.
    spec.owner_pid = pid_;
    // A test can claim more than the buffer holds. Registration accepts that, and the mismatch is
    // found later, when the allocation is opened.
    spec.size_bytes = size != 0 ? size : buffer.bytes.size();
    spec.attachment = buffer.handle;
    absl::StatusOr<RegionInfo> region = registry_.register_region(spec);
    // A non-fatal check is needed because GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns a string.
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }
  std::string host_region(uint64_t size, int32_t region_class = 0) {
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionKind::kHostShared;
    spec.owner_pid = pid_;
    spec.size_bytes = size;
    // No attachment is handed over for these regions; the daemon provides the shared memory
    // itself.
    spec.daemon_managed = true;
    // The class separates ordinary shared memory from allocator and scratch regions, which some
    // layouts refuse or may not mix.
    spec.region_class = region_class;
    absl::StatusOr<RegionInfo> region = registry_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }
  uint64_t refs(const std::string& region) const {
    absl::StatusOr<uint64_t> count = registry_.reference_count(region);
    EXPECT_TRUE(count.ok()) << count.status();
    // A failed count becomes the largest 64-bit value, so it cannot pass for one of the small
    // counts the tests expect.
    return count.value_or(~uint64_t{0});
  }
  // Goes straight to the preparation step, without the front door's checks of peer, pid, uuid and
  // layout, so tests can reach conditions that the front door would refuse earlier.
  absl::StatusOr<PreparedTargetStorage> prepare(const v2::TargetLayout& layout) {
    return prepare_target_storage(registry_, layout.storages(), pid_);
  }

  const int32_t pid_ = getpid();
  const int32_t other_pid_ = getppid();  // a live process that is not the caller
  store::replica::GpuUuidRegistry gpus_;
  RegionRegistry registry_;
  TargetStorageDeps deps_;
};

TEST_F(TargetStorageTest, GenericFrontDoorRefusesLayoutsInCheckOrder) {
  DeviceBuffer gpu0(4096, 1, 0);
  DeviceBuffer gpu1(4096, 2, 1);
  const std::string r0 = vram_region(gpu0, 0);
  const std::string r1 = vram_region(gpu1, 1);
  const std::string shared = host_region(4096);
  const std::string allocator = host_region(4096, v2::HOST_SHARED_REGION_CLASS_ALLOCATOR);
  // Carries a CUDA IPC handle in place of a region reference, which the front door does not take
  // as target storage.
  v2::StorageEntry raw;
  raw.set_cuda_ipc_handle(gpu0.handle);
  // Names its region through vram_region_id and not region_ref. Both forms are accepted, and this
  // one is used for the successful VRAM request further down.
  v2::StorageEntry vram_by_id;
  vram_by_id.set_device_id(0);
  vram_by_id.set_vram_region_id(r0);
  v2::StorageEntry unnamed_vram;
  unnamed_vram.set_device_id(0);
  unnamed_vram.set_vram_region_id("");
  v2::StorageEntry no_kind = vram_entry(r0, 0, 0, 16);
  v2::StorageEntry host_on_gpu = host_entry(shared, 0, 16);
  // Differs from a valid shared entry only in its device, so the device rule is the one that must
  // answer.
  host_on_gpu.set_device_id(0);
  no_kind.mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_UNSPECIFIED);

  struct Case {
    const char* name;
    const char* peer;
    int32_t pid;
    v2::TargetLayout layout;
    const char* uuid;
    absl::StatusCode code;
    std::string message;
  };
  // The expected messages also fix the order of the checks. The first case has a remote peer, pid
  // 0 and no storage at once, and must be answered for the peer. The pid_zero case has a good
  // layout, so there the pid is what is refused.
  const Case cases[] = {
      {"remote_peer_first",
       "ipv4:10.0.0.1:5000",
       0,
       {},
       "",
       absl::StatusCode::kPermissionDenied,
       "MaterializeIntoTarget is local-only (loopback/UDS)"},
      {"pid_zero", kLocal, 0, layout_of({vram_entry(r0, 0, 0, 16)}), "GPU-0",
       absl::StatusCode::kInvalidArgument, "pid is required"},
      {"no_storage",
       kLocal,
       pid_,
       {},
       "GPU-0",
       absl::StatusCode::kInvalidArgument,
       "target_layout must include at least one storage entry"},
      {"two_vram_devices", kLocal, pid_,
       layout_of({vram_entry(r0, 0, 0, 16), vram_entry(r1, 1, 0, 16)}), "GPU-0",
       absl::StatusCode::kInvalidArgument, "target_layout must use one VRAM device_id"},
      {"host_then_vram", kLocal, pid_, layout_of({host_entry(shared, 0, 16), vram_by_id}), "",
       absl::StatusCode::kInvalidArgument,
       "mixed VRAM and HOST_SHARED target layouts are not supported"},
      {"raw_ipc_handle", kLocal, pid_, layout_of({raw}), "GPU-0",
       absl::StatusCode::kInvalidArgument, "target storage must reference a region"},
      {"unspecified_kind", kLocal, pid_, layout_of({no_kind}), "GPU-0",
       absl::StatusCode::kInvalidArgument, "region_ref.memory_kind must be specified"},
      {"unnamed_region_ref", kLocal, pid_, layout_of({vram_entry("", 0, 0, 16)}), "GPU-0",
       absl::StatusCode::kInvalidArgument, "region_ref.region_id must not be empty"},
      {"unnamed_vram_region", kLocal, pid_, layout_of({unnamed_vram}), "GPU-0",
       absl::StatusCode::kInvalidArgument, "vram_region_id must not be empty"},
      {"host_with_uuid", kLocal, pid_, layout_of({host_entry(shared, 0, 16)}), "GPU-0",
       absl::StatusCode::kInvalidArgument,
       "device_uuid must be empty for pure HOST_SHARED target layouts"},
      {"host_with_device", kLocal, pid_, layout_of({host_on_gpu}), "",
       absl::StatusCode::kInvalidArgument, "HOST_SHARED storage.device_id must be -1"},
      {"vram_negative_device", kLocal, pid_, layout_of({vram_entry(r0, -1, 0, 16)}), "GPU-0",
       absl::StatusCode::kInvalidArgument, "storage.device_id must be >= 0"},
      {"vram_without_uuid", kLocal, pid_, layout_of({vram_entry(r0, 0, 0, 16)}), "",
       absl::StatusCode::kInvalidArgument, "device_uuid is required for VRAM target layouts"},
      {"uuid_of_other_gpu", kLocal, pid_, layout_of({vram_entry(r0, 0, 0, 16)}), "GPU-1",
       absl::StatusCode::kInvalidArgument, "storage.device_id does not match device_uuid"},
      {"allocator_class", kLocal, pid_, layout_of({host_entry(allocator, 0, 16)}), "",
       absl::StatusCode::kInvalidArgument,
       "MaterializeIntoTarget does not support generic target validation for allocator-backed "
       "HOST_SHARED regions"},
      // A valid layout, named for a process that is not the caller: refused before any region
      // is taken.
      {"another_process", kLocal, other_pid_, layout_of({vram_by_id}), "GPU-0",
       absl::StatusCode::kPermissionDenied,
       absl::StrCat("pid=", other_pid_, " is not the calling process")},
      {"pid_1", kLocal, 1, layout_of({host_entry(shared, 0, 16)}), "",
       absl::StatusCode::kPermissionDenied, "pid=1 is not the calling process"},
      {"loopback_no_connection", "ipv4:127.0.0.1:5000", pid_, layout_of({vram_by_id}), "GPU-0",
       absl::StatusCode::kPermissionDenied,
       absl::StrCat("pid=", pid_, " is not the calling process")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<RequestTargetStorage> out =
        prepare_request_target_storage(deps_, c.peer, kMethod, c.layout, c.pid, c.uuid);
    // The code and the text are both compared, because several rules share one code and the code
    // alone would not show which of them answered.
    EXPECT_EQ(out.status().code(), c.code);
    EXPECT_EQ(out.status().message(), c.message);
  }
  // Nothing was referenced on the way: the allocator region was refused before preparation.
  for (const std::string& r : {r0, r1, shared, allocator}) EXPECT_EQ(refs(r), 0u) << r;

  // The entry refused above for a wrong pid or peer passes once both are right, so those refusals
  // were not caused by the layout.
  absl::StatusOr<RequestTargetStorage> vram =
      prepare_request_target_storage(deps_, kLocal, kMethod, layout_of({vram_by_id}), pid_, "GPU-0");
  ASSERT_TRUE(vram.ok()) << vram.status();
  // The resulting device combines the layout's index with the request's uuid.
  EXPECT_EQ(vram->device, (store::DeviceKey{store::DeviceKey::Kind::kGpu, 0, "GPU-0"}));
  absl::StatusOr<RequestTargetStorage> host = prepare_request_target_storage(
      deps_, kLocal, kMethod, layout_of({host_entry(shared, 0, 16)}), pid_, "");
  ASSERT_TRUE(host.ok()) << host.status();
  // A layout made of shared host regions resolves to the CPU device with index -1, matching the
  // entries' own device_id.
  EXPECT_EQ(host->device, (store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""}));
}

// Preparation works per region and not per entry: the first entry that names a region takes the
// reference and the mapping, and later entries reuse them.
TEST_F(TargetStorageTest, OneRegionNamedTwiceIsReferencedAndMappedOnce) {
  DeviceBuffer buffer(8192, 3);
  const std::string region = vram_region(buffer, 0);
  {
    absl::StatusOr<PreparedTargetStorage> prepared = prepare(
        layout_of({vram_entry(region, 0, 100, 200, "a"), vram_entry(region, 0, 1000, 300, "b")}));
    ASSERT_TRUE(prepared.ok()) << prepared.status();
    // Two entries, one reference. Counting per entry would give 2 here.
    EXPECT_EQ(refs(region), 1u);
    EXPECT_EQ(prepared->regions().size(), 1u);
    EXPECT_EQ(prepared->lease().region_ids(), std::vector<std::string>{region});
    const std::vector<TargetStorageBinding>& b = prepared->bindings();
    ASSERT_EQ(b.size(), 2u);
    // Both pointers come from one mapping, so their distance is the difference of the offsets,
    // 1000 - 100 = 900. Two separate mappings would not guarantee that.
    EXPECT_EQ(b[1].base_ptr - b[0].base_ptr, 900u);
    EXPECT_EQ(b[0].length, 200u);
    // GPU bindings carry no stable local backing and no region keepalive. Their lease is what
    // holds the region, in contrast to shared host bindings.
    EXPECT_FALSE(b[0].stable_local_backing.has_value());
    EXPECT_EQ(b[0].region_keepalive, nullptr);
    EXPECT_NE(b[0].lease, nullptr);
  }
  // Leaving the block destroys the preparation, which gives the reference back.
  EXPECT_EQ(refs(region), 0u);
}

TEST_F(TargetStorageTest, FailedPreparationsLeaveNothingReferenced) {
  DeviceBuffer on1(4096, 4, 1);
  DeviceBuffer on0(4096, 5, 0);
  const std::string region_on1 = vram_region(on1, 1);
  const std::string region_on0 = vram_region(on0, 0);
  // Registered with 8192 bytes over a 4096-byte allocation. Preparation has to compare the claim
  // with the real allocation, even though the entry asks for just 16 bytes.
  const std::string claims_more = vram_region(on0, 0, 8192);
  const std::string shared = host_region(4096);
  // Calls a shared region VRAM. The region exists, so a reference is taken before the VRAM lookup
  // refuses it, and that reference has to be released again.
  v2::StorageEntry shared_as_vram = vram_entry(shared, 0, 0, 16);
  // Used as the second entry after a good first one, so that work already done for the first entry
  // must be undone.
  v2::StorageEntry shared_on_device0 = host_entry(shared, 0, 16);
  shared_on_device0.set_device_id(0);

  struct Case {
    const char* name;
    v2::TargetLayout layout;
    absl::StatusCode code;
    std::string message;
  };
  // The bounds cases sit one byte outside a 4096-byte region: offset 4097 with length 0, and
  // offset 4000 with length 97, which ends at 4097.
  const Case cases[] = {
      {"region_on_other_device", layout_of({vram_entry(region_on1, 0, 0, 16)}),
       absl::StatusCode::kFailedPrecondition, "region device does not match storage device"},
      {"one_byte_past_the_end", layout_of({vram_entry(region_on0, 0, 4097, 0)}),
       absl::StatusCode::kFailedPrecondition, "region-backed storage exceeds region bounds"},
      {"length_past_the_end", layout_of({vram_entry(region_on0, 0, 4000, 97)}),
       absl::StatusCode::kFailedPrecondition, "region-backed storage exceeds region bounds"},
      {"region_larger_than_its_allocation", layout_of({vram_entry(claims_more, 0, 0, 16)}),
       absl::StatusCode::kFailedPrecondition,
       "VRAM region exceeds its GPU allocation: region_id=" + claims_more +
           " size_bytes=8192 allocation_bytes=4096"},
      {"unregistered_region", layout_of({vram_entry("region:nope", 0, 0, 16)}),
       absl::StatusCode::kNotFound, "region_id not found"},
      {"lookup_vram_fails_after_reference", layout_of({shared_as_vram}),
       absl::StatusCode::kFailedPrecondition, "region is not VRAM-backed"},
      {"second_entry_fails", layout_of({vram_entry(region_on0, 0, 0, 16), shared_on_device0}),
       absl::StatusCode::kFailedPrecondition, "HOST_SHARED storage.device_id must be -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening a GPU region selects the entry's device for the calling thread. The current device
    // is read first so that the test can tell whether a failed preparation restored it.
    const int before = [] {
      int device = -1;
      EXPECT_TRUE(cuda::get_device(&device).ok());
      return device;
    }();
    absl::StatusOr<PreparedTargetStorage> prepared = prepare(c.layout);
    EXPECT_EQ(prepared.status().code(), c.code);
    EXPECT_EQ(prepared.status().message(), c.message);
    int after = -1;
    ASSERT_TRUE(cuda::get_device(&after).ok());
    EXPECT_EQ(after, before);  // the entry's device was selected only for the open
    // All four regions are checked after each case, so a reference leaked on any path shows up at
    // the case that caused it.
    for (const std::string& r : {region_on1, region_on0, claims_more, shared}) {
      EXPECT_EQ(refs(r), 0u) << r;
    }
  }

  // At the region's end an empty storage is accepted.
  absl::StatusOr<PreparedTargetStorage> at_end = prepare(layout_of({vram_entry(region_on0, 0, 4096, 0)}));
  // The end of a storage may equal the end of its region: 4096 + 0 = 4096 is within bounds, while
  // the case with 4097 was not.
  ASSERT_TRUE(at_end.ok()) << at_end.status();
  EXPECT_EQ(at_end->bindings()[0].length, 0u);
}

// A binding shares ownership of its lease, so copying one is enough to keep the region mapped
// after the preparation object is destroyed.
TEST_F(TargetStorageTest, ABindingCopyOutlivesItsPreparationAndStillReadsTheCallersBytes) {
  DeviceBuffer buffer(4096, 6);
  const std::string region = vram_region(buffer, 0);
  // Declared outside the block so that the copy survives it, and optional so that the test can end
  // the copy's life at a chosen point.
  std::optional<TargetStorageBinding> kept;
  {
    absl::StatusOr<PreparedTargetStorage> prepared =
        prepare(layout_of({vram_entry(region, 0, 1024, 2048)}));
    ASSERT_TRUE(prepared.ok()) << prepared.status();
    kept = prepared->bindings()[0];
  }
  // The preparation is gone; the copy's keepalive holds the mapping and the reference.
  EXPECT_EQ(refs(region), 1u);
  // Sized before the read because the copy writes straight into the string's storage.
  std::string read(2048, '\0');
  {
    // Makes device 0 current for the copy and restores the previous device when the block ends.
    cuda::DeviceGuard device(0);
    // The base pointer is a device address, so the bytes must be fetched through CUDA and cannot
    // be read directly by the host.
    ASSERT_TRUE(cuda::memcpy(read.data(), reinterpret_cast<const void*>(kept->base_ptr), 2048,
                             cuda::cudaMemcpyDeviceToHost)
                    .ok());
  }
  // The entry began at region offset 1024 and the base pointer already includes that offset, so
  // the 2048 bytes match the buffer from 1024 onwards.
  EXPECT_EQ(read, buffer.text().substr(1024, 2048));
  kept.reset();
  // Dropping the last copy releases both the mapping and the reference; nothing else was holding
  // the region.
  EXPECT_EQ(refs(region), 0u);
}

TEST_F(TargetStorageTest, SharedRegionEntriesHoldAKeepaliveReferenceUntilTheLastHolderLetsGo) {
  const std::string a = host_region(4096);
  const std::string b = host_region(8192);
  // Without a communication manager: lease and keepalive, two references, none after.
  {
    absl::StatusOr<RequestTargetStorage> out = prepare_request_target_storage(
        deps_, kLocal, kMethod, layout_of({host_entry(a, 0, 4096)}), pid_, "");
    ASSERT_TRUE(out.ok()) << out.status();
    // Shared host regions are counted twice while prepared: once for the lease and once for the
    // keepalive that a longer-lived holder can take over.
    EXPECT_EQ(refs(a), 2u);
    const TargetStorageBinding& binding = out->storage.bindings()[0];
    ASSERT_TRUE(binding.stable_local_backing.has_value());
    // The backing is identified by its region id, so entries over the same region lead to the same
    // backing.
    EXPECT_EQ(binding.stable_local_backing->backing_id, a);
    // In this layout the storage covers the whole region from offset 0, so its length equals the
    // backing size and its pointer equals the backing's base address.
    EXPECT_EQ(binding.stable_local_backing->backing_bytes, 4096u);
    EXPECT_EQ(binding.stable_local_backing->backing_base_addr, binding.base_ptr);
  }
  EXPECT_EQ(refs(a), 0u);

  // With one: three entries over two regions activate two backings, in binding order, and the
  // communicator keeps one keepalive reference per backing until it drops them.
  FakeServiceStore comm;
  comm.set_engine_running(true);
  // Points at a local of this test, so the dependency set must not be used once the test body
  // ends.
  deps_.communication_manager = &comm;
  {
    absl::StatusOr<RequestTargetStorage> out = prepare_request_target_storage(
        deps_, kLocal, kMethod,
        layout_of({host_entry(b, 0, 100), host_entry(a, 0, 100), host_entry(b, 100, 100)}), pid_,
        "");
    ASSERT_TRUE(out.ok()) << out.status();
    // The entries name b, a and b again. The second mention of b adds no further backing, and the
    // order follows the first mention of each region.
    ASSERT_EQ(comm.backings().size(), 2u);
    EXPECT_EQ(comm.backings()[0].backing_id, b);
    EXPECT_EQ(comm.backings()[1].backing_id, a);
    EXPECT_EQ(refs(b), 3u);  // the lease's and two keepalives
  }
  // The request's storage is gone, so its lease and its own keepalive are released and the
  // communicator's single keepalive is what remains for each region.
  EXPECT_EQ(refs(a), 1u);
  EXPECT_EQ(refs(b), 1u);
  // Gives up the communicator's keepalives, after which no holder is left and both counts fall to
  // zero.
  comm.drop_backings();
  EXPECT_EQ(refs(a), 0u);
  EXPECT_EQ(refs(b), 0u);

  // No engine: nothing activated. A refusal ends the call and destroys the preparation.
  comm.set_engine_running(false);
  ASSERT_TRUE(prepare_request_target_storage(deps_, kLocal, kMethod,
                                             layout_of({host_entry(a, 0, 100)}), pid_, "")
                  .ok());
  // Still the two backings recorded earlier. An activation would have raised the count to three.
  EXPECT_EQ(comm.backings().size(), 2u);
  comm.set_engine_running(true);
  comm.refuse_backings(absl::InvalidArgumentError("stable local backing activation refused"));
  // The communicator's message comes back unchanged as the status of the whole request.
  EXPECT_EQ(prepare_request_target_storage(deps_, kLocal, kMethod,
                                           layout_of({host_entry(a, 0, 100)}), pid_, "")
                .status()
                .message(),
            "stable local backing activation refused");
  // The preparation had already referenced the region when activation was refused, so a zero here
  // shows that the refusal path released it.
  EXPECT_EQ(refs(a), 0u);
}

v2::TargetLayout byte_layout(std::vector<v2::StorageEntry> entries) {
  v2::TargetLayout layout = layout_of(std::move(entries));
  // Byte artifacts are placed by offsets; a layout left at the alias kind is refused before its
  // storages are considered.
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  return layout;
}

// The position counts in the joined byte space of all storages, not from the start of the named
// storage. If the storages before it hold 100 bytes, position 150 is byte 50 of that storage.
v2::TargetTensorOffset offset_of(const std::string& name, const std::string& storage,
                                 uint64_t at, uint64_t length) {
  v2::TargetTensorOffset o;
  o.set_name(name);
  o.set_storage_id(storage);
  o.set_storage_offset(at);
  o.set_logical_length(length);
  return o;
}

TEST_F(TargetStorageTest, ByteArtifactLayoutsPlaceEachArtifactInsideTheStorageItNames) {
  const std::string a = host_region(4096);
  const std::string b = host_region(4096);
  const std::string alloc = host_region(4096, v2::HOST_SHARED_REGION_CLASS_ALLOCATOR);

  {  // Without offsets: the one artifact over the one storage.
    // A single artifact over a single storage needs no offsets: it takes the whole storage, so its
    // logical length is the storage's 4096 bytes.
    absl::StatusOr<ByteArtifactRegionLayout> single =
        build_byte_artifact_region_layout(registry_, byte_layout({host_entry(a, 0, 4096)}), pid_,
                                          "", {{"cgid:x", 0}}, gpus_);
    ASSERT_TRUE(single.ok()) << single.status();
    ASSERT_EQ(single->items.size(), 1u);
    EXPECT_EQ(single->items.at("cgid:x").logical_length, 4096u);
    // Layouts over shared host regions report device -1, the value their entries carry.
    EXPECT_EQ(single->device_id, -1);
    // The requested number is the expected byte length. Zero leaves the length unchecked, as in
    // the call above, while 100 contradicts the 4096-byte storage.
    EXPECT_EQ(build_byte_artifact_region_layout(registry_, byte_layout({host_entry(a, 0, 4096)}),
                                                pid_, "", {{"cgid:x", 100}}, gpus_)
                  .status()
                  .message(),
              "target_layout total size does not match expected byte length");
  }

  // s0 covers logical bytes 0 to 100 and s1 covers 100 to 300. The offsets in the cases below are
  // measured against these ranges.
  const v2::TargetLayout two = byte_layout({host_entry(a, 0, 100, "s0"), host_entry(b, 0, 200, "s1")});
  struct Case {
    const char* name;
    std::vector<v2::TargetTensorOffset> offsets;
    RequestedByteArtifacts requested;
    std::string error;  // empty: accepted
    // The expected offset inside the storage; it is read only for the accepted case, so the other
    // cases leave it at zero.
    uint64_t relative = 0;
  };
  // Sets slot_index without slot_generation. The two form one token, so either both or neither
  // must be present.
  v2::TargetTensorOffset only_index = offset_of("p", "s0", 0, 10);
  only_index.set_slot_index(1);
  // Positions trace against s1, which starts at 100 and ends at 300. Position 150 gives relative
  // offset 50 and is accepted, 50 lies before the start, and 260 + 50 = 310 runs past the end. The
  // duplicate case requests p and q, so the number of offsets is right and the repeated name has
  // to be noticed.
  const Case cases[] = {
      {"inside_second_storage", {offset_of("p", "s1", 150, 50)}, {{"p", 0}}, "", 50},
      {"before_its_storage",
       {offset_of("p", "s1", 50, 50)},
       {{"p", 0}},
       "target_layout.offset.storage_offset is out of bounds"},
      {"past_its_storage",
       {offset_of("p", "s1", 260, 50)},
       {{"p", 0}},
       "target_layout.offset exceeds storage bounds"},
      {"duplicate",
       {offset_of("p", "s0", 0, 10), offset_of("p", "s1", 100, 10)},
       {{"p", 0}, {"q", 0}},
       "target_layout.offsets include duplicate artifact_id"},
      {"unknown_artifact",
       {offset_of("z", "s0", 0, 10)},
       {{"p", 0}},
       "target_layout.offsets include unknown artifact_id"},
      {"unnamed",
       {offset_of("", "s0", 0, 10)},
       {{"p", 0}},
       "target_layout.offsets include empty name"},
      {"empty",
       {offset_of("p", "s0", 0, 0)},
       {{"p", 0}},
       "target_layout.offset.logical_length must be > 0"},
      {"unknown_storage",
       {offset_of("p", "s9", 0, 10)},
       {{"p", 0}},
       "target_layout.offsets reference unknown storage_id"},
      {"wrong_length",
       {offset_of("p", "s0", 0, 10)},
       {{"p", 11}},
       "target_layout.offset.logical_length does not match expected byte length"},
      {"half_a_slot_token",
       {only_index},
       {{"p", 0}},
       "target_layout.offset slot_index and slot_generation must be specified together"},
      {"offsets_not_covering",
       {offset_of("p", "s0", 0, 10)},
       {{"p", 0}, {"q", 0}},
       "target_layout.offsets must cover every requested byte artifact"},
      {"no_offsets_two_storages",
       {},
       {{"p", 0}},
       "target_layout.offsets are required when multiple storages are used"},
      {"no_offsets_two_artifacts",
       {},
       {{"p", 0}, {"q", 0}},
       "target_layout.offsets are required for multi-item byte artifact region access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offsets are added to a copy, so the shared two-storage layout stays free of them for the
    // next case.
    v2::TargetLayout layout = two;
    for (const v2::TargetTensorOffset& o : c.offsets) *layout.add_offsets() = o;
    {
      absl::StatusOr<ByteArtifactRegionLayout> out =
          build_byte_artifact_region_layout(registry_, layout, pid_, "", c.requested, gpus_);
      if (c.error.empty()) {
        ASSERT_TRUE(out.ok()) << out.status();
        EXPECT_EQ(out->items.at("p").storage_relative_offset, c.relative);
        // Storages are numbered in layout order from zero, so s1 is index 1.
        EXPECT_EQ(out->items.at("p").storage_index, 1u);
      } else {
        EXPECT_EQ(out.status().message(), c.error);
      }
    }
    // The result went out of scope with the inner block, so this covers the accepted case as well
    // as the refused ones.
    EXPECT_EQ(refs(a), 0u);
    EXPECT_EQ(refs(b), 0u);
  }

  // Allocator-class layouts need a slot token on every offset; the pairing rule comes first.
  v2::TargetLayout allocator = byte_layout({host_entry(alloc, 0, 4096, "s0")});
  // A single storage would do without offsets if its region were ordinary. For an allocator region
  // that shortcut is closed, since there would be no slot token to go with the artifact.
  EXPECT_EQ(build_byte_artifact_region_layout(registry_, allocator, pid_, "", {{"p", 0}}, gpus_)
                .status()
                .message(),
            "allocator-backed HOST_SHARED byte artifact layouts require explicit offsets with slot "
            "tokens");
  *allocator.add_offsets() = only_index;
  // This offset has half a token, which breaks the pairing rule and the allocator rule alike; the
  // message shows that pairing is judged first.
  EXPECT_EQ(build_byte_artifact_region_layout(registry_, allocator, pid_, "", {{"p", 0}}, gpus_)
                .status()
                .message(),
            "target_layout.offset slot_index and slot_generation must be specified together");
  // With neither half present the pairing rule is satisfied, so the allocator's own demand for a
  // token is what answers now.
  allocator.mutable_offsets(0)->clear_slot_index();
  EXPECT_EQ(build_byte_artifact_region_layout(registry_, allocator, pid_, "", {{"p", 0}}, gpus_)
                .status()
                .message(),
            "allocator-backed HOST_SHARED byte artifact layouts require slot_index and "
            "slot_generation on every offset");
}

// The storages follow each other in one logical byte space: lengths that sum past 2^64 - 1 (one
// sparse region named again and again, each entry as long as the region) are refused rather than
// wrapped, and nothing stays referenced.
TEST_F(TargetStorageTest, ByteArtifactStorageLengthsMayNotWrapTheLogicalSpace) {
  // 2^46 bytes is 64 TiB. A region this large keeps the number of entries needed to reach 2^64
  // manageable.
  constexpr uint64_t kRegionBytes = uint64_t{1} << 46;
  // 64 TiB of address space, never touched: a host that limits address space (a ulimit -v, a
  // sanitizer's shadow) cannot map it, which says nothing of the code under test.
  RegionRegistry::RegionSpec spec;
  spec.kind = RegionKind::kHostShared;
  spec.owner_pid = pid_;
  spec.size_bytes = kRegionBytes;
  spec.daemon_managed = true;
  absl::StatusOr<RegionInfo> region = registry_.register_region(spec);
  // Only the status for exhausted resources skips the test; another registration error still fails
  // it.
  if (absl::IsResourceExhausted(region.status())) {
    GTEST_SKIP() << "cannot map a sparse 64 TiB region here: " << region.status();
  }
  ASSERT_TRUE(region.ok()) << region.status();
  const std::string sparse = region->region_id;
  // The last entry would end exactly at 2^64.
  v2::TargetLayout layout = byte_layout({});
  const v2::StorageEntry whole = host_entry(sparse, 0, kRegionBytes);
  // The division gives 2^18 - 1 = 262143, and counting from 0 through that value adds 262144
  // entries. Together they hold 2^18 * 2^46 = 2^64 bytes, one more than 64 bits can express, so an
  // unchecked sum would wrap to zero.
  for (uint64_t n = 0; n <= (~uint64_t{0}) / kRegionBytes; ++n) *layout.add_storages() = whole;
  *layout.add_offsets() = offset_of("p", "s", 0, 1);
  absl::StatusOr<ByteArtifactRegionLayout> wraps =
      build_byte_artifact_region_layout(registry_, layout, pid_, "", {{"p", 0}}, gpus_);
  // Compares code and message together by comparing whole statuses.
  EXPECT_EQ(wraps.status(),
            absl::InvalidArgumentError("target_layout storage lengths overflow logical layout"));
  EXPECT_EQ(refs(sparse), 0u);
}

// A byte-artifact layout's own form and its regions' kinds and devices, in check order; nothing
// is referenced on the way.
TEST_F(TargetStorageTest, ByteArtifactLayoutsRefuseTheirFormAndRegionKindsInCheckOrder) {
  DeviceBuffer gpu0(4096, 1, 0);
  DeviceBuffer gpu1(4096, 2, 1);
  const std::string r0 = vram_region(gpu0, 0);
  const std::string r1 = vram_region(gpu1, 1);
  const std::string shared = host_region(4096);
  // Same kind of memory as the ordinary shared region but of another class, which is needed for
  // the case that mixes classes.
  const std::string scratch = host_region(4096, v2::HOST_SHARED_REGION_CLASS_SCRATCH);
  v2::StorageEntry host_on_device0 = host_entry(shared, 0, 16);
  host_on_device0.set_device_id(0);
  v2::StorageEntry raw;
  raw.set_cuda_ipc_handle(gpu0.handle);
  struct Case {
    const char* name;
    // Applied after the storages are in place, so a case can overwrite fields that the layout
    // helper has already set.
    std::function<void(v2::TargetLayout&)> change;
    std::vector<v2::StorageEntry> storages;
    const char* uuid;
    std::string message;
  };
  // For cases where the storages or the uuid are the point and the form of the layout stays valid.
  const auto keep = [](v2::TargetLayout&) {};
  // The first five cases keep a valid shared storage and alter one field of the layout's form. The
  // rest keep the form and vary storages or uuid. In two_devices, the first entry agrees with the
  // uuid, so the second device is what breaks the rule.
  const std::vector<Case> cases = {
      {"tensor_table",
       [](auto& l) { l.set_layout_kind(v2::TargetLayout::LAYOUT_KIND_TENSOR_TABLE); },
       {host_entry(shared, 0, 16)},
       "",
       "target_layout.layout_kind must be coalesced"},
      {"view_index",
       [](auto& l) { l.set_index_kind(v2::TargetLayout::INDEX_KIND_VIEW); },
       {host_entry(shared, 0, 16)},
       "",
       "target_layout.index_kind must be canonical"},
      {"aliases_kind",
       [](auto& l) {
         // Undoes the offsets kind that the layout helper sets.
         l.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_ALIAS_UNSPECIFIED);
       },
       {host_entry(shared, 0, 16)},
       "",
       "target_layout.tensor_spec_kind must be offsets"},
      {"view_id",
       [](auto& l) { l.set_view_id("view:v"); },
       {host_entry(shared, 0, 16)},
       "",
       "target_layout.view_id is not supported for byte artifacts"},
      {"aliases",
       [](auto& l) { l.add_aliases()->set_name("p"); },
       {host_entry(shared, 0, 16)},
       "",
       "target_layout.aliases are not supported for byte artifacts"},
      {"no_storage", keep, {}, "", "target_layout must include at least one storage"},
      {"raw_ipc_handle", keep, {raw}, "GPU-0", "target_layout storages must reference a region"},
      {"mixed_kinds",
       keep,
       {host_entry(shared, 0, 16), vram_entry(r0, 0, 0, 16)},
       "",
       "byte artifact region layout must use one memory kind"},
      {"host_on_a_device", keep, {host_on_device0}, "", "HOST_SHARED storage.device_id must be -1"},
      {"host_with_uuid",
       keep,
       {host_entry(shared, 0, 16)},
       "GPU-0",
       "device_uuid must be empty for HOST_SHARED byte artifact layouts"},
      {"vram_without_device",
       keep,
       {vram_entry(r0, -1, 0, 16)},
       "GPU-0",
       "storage.device_id must be >= 0"},
      {"vram_without_uuid",
       keep,
       {vram_entry(r0, 0, 0, 16)},
       "",
       "device_uuid is required for VRAM byte artifact layouts"},
      {"two_devices",
       keep,
       {vram_entry(r0, 0, 0, 16, "s0"), vram_entry(r1, 1, 0, 16, "s1")},
       "GPU-0",
       "byte artifact region layout must use one device_id"},
      {"uuid_of_other_gpu",
       keep,
       {vram_entry(r0, 0, 0, 16)},
       "GPU-1",
       "storage.device_id does not match device_uuid"},
      {"two_host_classes",
       keep,
       {host_entry(shared, 0, 16, "s0"), host_entry(scratch, 0, 16, "s1")},
       "",
       "byte artifact HOST_SHARED region layout must use one host_region_class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TargetLayout layout = byte_layout(c.storages);
    c.change(layout);
    absl::StatusOr<ByteArtifactRegionLayout> out =
        build_byte_artifact_region_layout(registry_, layout, pid_, c.uuid, {{"p", 0}}, gpus_);
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(out.status().message(), c.message);
    // The result is still in scope here, so the counts would also reveal a reference held by a
    // layout returned where a refusal was expected.
    for (const std::string& r : {r0, r1, shared, scratch}) EXPECT_EQ(refs(r), 0u) << r;
  }
}

TEST_F(TargetStorageTest, ByteArtifactLookupsReadTheRegionsBytes) {
  DeviceBuffer buffer(4096, 7);
  const std::string vram = vram_region(buffer, 0);
  const std::string shared = host_region(4096);

  // The storage covers the whole region from its start, so the artifact's logical position 1000 is
  // also byte 1000 of the buffer.
  v2::TargetLayout gpu_layout = byte_layout({vram_entry(vram, 0, 0, 4096, "g")});
  *gpu_layout.add_offsets() = offset_of("p", "g", 1000, 64);
  absl::StatusOr<ByteArtifactRegionLayout> gpu =
      prepare_byte_artifact_region_layout(deps_, kLocal, "BatchGetIntoRegion", gpu_layout, pid_,
                                          "GPU-0", {{"p", 64}});
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  EXPECT_EQ(gpu->device_id, 0);
  // The source covers the artifact and not the storage: reading at 0 returns the byte at position
  // 1000 of the region.
  absl::StatusOr<std::shared_ptr<store::loader::SeekableSource>> source =
      open_byte_artifact_source(*gpu, "p");
  ASSERT_TRUE(source.ok()) << source.status();
  std::string read(64, '\0');
  // A failed read turns into a count of 0, so the comparison with 64 catches an error and a short
  // read alike.
  ASSERT_EQ((*source)->read_at(0, read.data(), 64).value_or(0), 64u);
  EXPECT_EQ(read, buffer.text().substr(1000, 64));
  // GPU memory has no host address to hand out as a span, so readers of such a layout have to go
  // through a source.
  EXPECT_EQ(host_shared_source_span(*gpu, "p").status().message(),
            "source layout item is not HOST_SHARED");
  EXPECT_EQ(open_byte_artifact_source(*gpu, "q").status().message(),
            "artifact_id is not mapped in region layout");
  // The source keeps the memory mapped after the layout is gone.
  *gpu = ByteArtifactRegionLayout();
  std::string again(64, '\0');
  // Repeats the read after the layout has been replaced by an empty one. The source must own a
  // share of the mapping, or this address would no longer be mapped.
  ASSERT_EQ((*source)->read_at(0, again.data(), 64).value_or(0), 64u);
  EXPECT_EQ(again, read);
  // Resets the shared pointer inside the status wrapper. It was the last holder, so the region's
  // reference goes with it.
  source->reset();
  EXPECT_EQ(refs(vram), 0u);

  v2::TargetLayout host_layout = byte_layout({host_entry(shared, 0, 4096, "h")});
  v2::TargetTensorOffset slot = offset_of("p", "h", 512, 128);
  // Index and generation are set together, as the pairing rule asks. An ordinary shared region
  // accepts the token although it does not require one.
  slot.set_slot_index(3);
  slot.set_slot_generation(9);
  *host_layout.add_offsets() = slot;
  absl::StatusOr<ByteArtifactRegionLayout> host = prepare_byte_artifact_region_layout(
      deps_, kLocal, "BatchPutIfAbsentFromRegion", host_layout, pid_, "", {{"p", 0}});
  ASSERT_TRUE(host.ok()) << host.status();
  absl::StatusOr<HostSharedSourceSpan> span = host_shared_source_span(*host, "p");
  ASSERT_TRUE(span.ok()) << span.status();
  // The span has the artifact's 128 bytes, not the storage's 4096.
  EXPECT_EQ(span->size_bytes, 128u);
  ASSERT_TRUE(span->stable_local_backing.has_value());
  // The backing is narrowed to the artifact's slot, so its slot size follows the offset's length
  // and not the size of the region.
  EXPECT_EQ(span->stable_local_backing->slot_bytes, 128u);
  // The artifact starts 512 bytes into the storage, so its address is the first binding's base
  // plus 512.
  EXPECT_EQ(reinterpret_cast<uint64_t>(span->data),
            host->bindings()[0].base_ptr + 512);
  // Returns the bindings together with the artifact's byte count, for callers that write into the
  // target and do not need a host pointer.
  absl::StatusOr<std::pair<std::vector<TargetStorageBinding>, uint64_t>> bound =
      bind_byte_artifact(*host, "p");
  ASSERT_TRUE(bound.ok()) << bound.status();
  EXPECT_EQ(bound->second, 128u);
  EXPECT_EQ(bound->first[0].stable_local_backing->slot_bytes, 128u);
  // The layout, the span and the bound copies are all alive, yet the count is the usual lease and
  // keepalive. Copies share those two and add no references of their own.
  EXPECT_EQ(refs(shared), 2u);
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_storage
