/*
 * Checks the daemon's own reads of leased memory on the fake CUDA backend: the copy to another
 * device, the range streamed to the host, and the dense view reader. Fixture tests go through a
 * LipManager built over a fake store and a region registry; the copy takes its segments and
 * storages as arguments, while range reads need a lease registered through add_lease first. The
 * view tests use LipDenseViewSource directly over opened IPC mappings. Expected bytes come from
 * the client buffers, and refusals are matched by code or message, so rewording an error breaks
 * tests here.
 */
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "core/common/process_owner.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/cuda_ipc.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using testing::DeviceBuffer;
using testing::FakeLipStore;

// Also the fake store's artifact_chunk_bytes, so it is the grid that copy_lease_to_device checks
// segments against.
constexpr uint64_t kBlock = 64 * 1024;
constexpr uint64_t kCopyMiB = 1024 * 1024;

class LipCopyTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so these tests do not touch a real
  // GPU.
  void SetUp() override { ASSERT_TRUE(cuda::is_fake_backend()); }

  // Registers a lease owned by this process under the key {artifact, "", 0}, the one that read()
  // finds by artifact name. Segments and storages go in unchecked on purpose of the refusal tests:
  // the faults they carry surface when the range is read.
  void add_lease(const std::string& artifact, std::vector<LeaseSegMeta> segments,
                 std::vector<RegisterStorageMeta> storages, uint64_t total) {
    LipLease lease;
    lease.registration_id = "reg-" + artifact;
    lease.artifact_id = artifact;
    lease.owner_pid = self_;
    lease.owner_start_time = common::process_start_time(lease.owner_pid);
    lease.owner_pidfs_inode = common::pidfs_inode(lease.owner_pid);
    lease.total_size = total;
    lease.segments = std::move(segments);
    lease.storages = std::move(storages);
    ASSERT_TRUE(lip_.register_lease(lease.registration_id, {artifact, "", 0}, lease).ok());
  }
  struct Pieces {
    std::vector<uint64_t> sizes;
    std::string bytes;
  };
  // Appends to out instead of replacing it, so a Pieces reused over several reads accumulates. The
  // bytes are copied inside the callback because the buffer behind data is overwritten by the next
  // piece.
  absl::Status read(const std::string& artifact, uint64_t offset, uint64_t length, uint64_t chunk,
                    Pieces& out) {
    return lip_.copy_range_to_host(artifact, offset, length, chunk,
                                   [&out](const uint8_t* data, uint64_t size) {
                                     out.sizes.push_back(size);
                                     out.bytes.append(reinterpret_cast<const char*>(data), size);
                                     return absl::OkStatus();
                                   });
  }
  static std::string device_bytes(const void* ptr, uint64_t size) {
    std::string out(size, '\0');
    EXPECT_TRUE(cuda::memcpy(out.data(), ptr, size, cuda::cudaMemcpyDeviceToHost).ok());
    return out;
  }

  // The manager is built from the store and the registry, so both are declared before it and are
  // destroyed after it.
  std::shared_ptr<FakeLipStore> store_ = std::make_shared<FakeLipStore>(kBlock);
  RegionRegistry regions_{RegionRegistry::Options{}};
  LipManager lip_{store_, &regions_};
  const int32_t self_ = getpid();
};

// Two aligned segments with a hole between them and a short tail: the copy on another device
// holds the client's bytes where segments lie and zeros everywhere else (not whatever the fresh
// allocation held), and becomes a committed registration.
TEST_F(LipCopyTest, DeviceCopyIsTheLeasedBytesWithZerosElsewhere) {
  DeviceBuffer a(kBlock, 1);
  DeviceBuffer b(1000, 2);
  // A real device hands out memory as it was left; the copy's own allocation starts dirty here.
  cuda::fake_backend::fill_new_allocations_with(0xA5);
  // The fill outlives this test unless reset; the cleanup also runs when an ASSERT returns early.
  absl::Cleanup clean_fill = [] { cuda::fake_backend::fill_new_allocations_with(0); };
  const uint64_t total = 2 * kBlock + 1000;
  // Listed out of artifact order. The 1000-byte segment is off the 65536 grid but accepted,
  // because 131072 + 1000 is the total.
  const std::vector<LeaseSegMeta> segments = {{"b", 0, 2 * kBlock, 1000}, {"a", 0, 0, kBlock}};
  const std::vector<RegisterStorageMeta> storages = {{"a", 0, a.handle, kBlock, "", 0},
                                                     {"b", 0, b.handle, 1000, "", 0}};
  const std::string index = "{\"w\":[0," + std::to_string(total) + "]}";
  int before = -1;
  ASSERT_TRUE(cuda::get_device(&before).ok());

  absl::StatusOr<std::string> handle =
      lip_.copy_lease_to_device(1, index, total, common::current_owner(self_), segments, storages);
  ASSERT_TRUE(handle.ok()) << handle.status();
  EXPECT_EQ(handle->size(), 64u);
  int after = -1;
  ASSERT_TRUE(cuda::get_device(&after).ok());
  EXPECT_EQ(after, before);

  const std::vector<FakeLipStore::Registration> committed = store_->committed();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].request.device_id, 1);
  EXPECT_EQ(committed[0].request.total_size, total);
  EXPECT_EQ(committed[0].request.tensor_index_data, index);
  EXPECT_EQ(committed[0].request.schema_version, "v3");
  // rfind with position 0 is a prefix test; the rest of the id is a clock reading and differs from
  // run to run.
  EXPECT_EQ(committed[0].request.registration_id.rfind("mem_reg:", 0), 0u);
  EXPECT_EQ(store_->open_registrations(), 0u);
  // The middle block lies in no segment, so its zeros come from the memset and not from a client
  // buffer.
  const std::string expected = a.text() + std::string(kBlock, '\0') + b.text();
  EXPECT_EQ(device_bytes(committed[0].ptr, total), expected);
}

TEST_F(LipCopyTest, DeviceCopyFailuresAbortTheRegistration) {
  DeviceBuffer a(kBlock + 10, 3);
  DeviceBuffer b(kBlock, 4);
  // The inner segment's short length is not aligned; the last one's would be.
  absl::StatusOr<std::string> misaligned = lip_.copy_lease_to_device(
      1, "{}", 2 * kBlock + 10, common::current_owner(self_),
      {{"a", 0, 0, kBlock + 10}, {"b", 0, kBlock + 10, kBlock}},
      {{"a", 0, a.handle, kBlock + 10, "", 0}, {"b", 0, b.handle, kBlock, "", 0}});
  EXPECT_EQ(misaligned.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(misaligned.status().message(),
            "LIP segment not aligned to artifact_chunk_bytes: artifact_offset=0, length=65546, "
            "chunk=65536");
  EXPECT_EQ(store_->open_registrations(), 0u);
  EXPECT_TRUE(store_->committed().empty());

  // The segment itself is valid here, so the copy gets as far as the commit. The open count below
  // then shows that a refused commit leaves the abort guard armed.
  store_->fail_commit(absl::InternalError("commit refused"));
  absl::StatusOr<std::string> refused =
      lip_.copy_lease_to_device(1, "{}", kBlock, common::current_owner(self_),
                                {{"b", 0, 0, kBlock}}, {{"b", 0, b.handle, kBlock, "", 0}});
  EXPECT_EQ(refused.status().message(), "commit refused");
  EXPECT_EQ(store_->open_registrations(), 0u);

  EXPECT_EQ(lip_.copy_lease_to_device(1, "{}", kBlock, common::current_owner(self_),
                                      {{"b", 0, 0, kBlock}}, {})
                .status()
                .message(),
            "lip copy requires storage metadata");
  EXPECT_EQ(
      lip_.copy_lease_to_device(1, "{}", kBlock, common::current_owner(self_),
                                {{"b", 4, 0, kBlock - 4}}, {{"b", 0, b.handle, kBlock - 4, "", 0}})
          .status()
          .message(),
      "segment storage_offset must be 0 for full-storage registrations");

  // A segment that names no storage, and an aligned one that lies past the total (a commit
  // bounds neither): refused, and no registration is left open.
  struct Refusal {
    const char* name;
    LeaseSegMeta segment;
    absl::StatusCode code;
    const char* message;
  };
  const Refusal refusals[] = {
      {"unknown_storage", {"z", 0, 0, kBlock}, absl::StatusCode::kInvalidArgument,
       "segment references unknown storage_id"},
      {"past_the_total", {"b", 0, kBlock, kBlock}, absl::StatusCode::kOutOfRange,
       "LIP segment dst range out of bounds"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Taken before the call, so the comparison below shows that this case committed nothing.
    const size_t committed = store_->committed().size();
    absl::Status status =
        lip_.copy_lease_to_device(1, "{}", kBlock, common::current_owner(self_), {r.segment},
                                  {{"b", 0, b.handle, kBlock, "", 0}})
            .status();
    EXPECT_EQ(status.code(), r.code);
    EXPECT_EQ(status.message(), r.message);
    EXPECT_EQ(store_->open_registrations(), 0u);
    EXPECT_EQ(store_->committed().size(), committed);
  }
}

// [0, 10 MiB) over two segments [0, 6) and [6, 10) MiB, the second on another device, read with
// a 4 MiB chunk: pieces of 4, 2 and 4 MiB, the client's bytes, and the caller's device kept.
TEST_F(LipCopyTest, RangeCopyWalksSegmentsInArtifactOrder) {
  DeviceBuffer a(6 * kCopyMiB, 5, 0);
  DeviceBuffer b(4 * kCopyMiB, 6, 1);
  add_lease("mi2:r", {{"b", 0, 6 * kCopyMiB, 4 * kCopyMiB}, {"a", 0, 0, 6 * kCopyMiB}},
            {{"a", 0, a.handle, 6 * kCopyMiB, "", 0}, {"b", 1, b.handle, 4 * kCopyMiB, "", 0}},
            10 * kCopyMiB);
  // Device 2 holds neither segment, so a thread left on device 0 or 1 by the copy would be noticed
  // below.
  ASSERT_TRUE(cuda::set_device(2).ok());
  Pieces pieces;
  ASSERT_TRUE(read("mi2:r", 0, 10 * kCopyMiB, 4 * kCopyMiB, pieces).ok());
  EXPECT_EQ(pieces.sizes, (std::vector<uint64_t>{4 * kCopyMiB, 2 * kCopyMiB, 4 * kCopyMiB}));
  EXPECT_EQ(pieces.bytes, a.text() + b.text());
  int device = -1;
  ASSERT_TRUE(cuda::get_device(&device).ok());
  EXPECT_EQ(device, 2);
  // The current device is thread state that outlasts the test, so it is put back for the tests
  // that follow.
  ASSERT_TRUE(cuda::set_device(0).ok());

  Pieces tail;
  ASSERT_TRUE(read("mi2:r", 10 * kCopyMiB - 5, 5, 1 * kCopyMiB, tail).ok());
  EXPECT_EQ(tail.sizes, (std::vector<uint64_t>{5}));  // buffer of exactly the range length
  EXPECT_EQ(tail.bytes, b.text().substr(4 * kCopyMiB - 5));
  Pieces past;
  // Five bytes remain from this offset, so asking for six is one too many.
  EXPECT_EQ(read("mi2:r", 10 * kCopyMiB - 5, 6, kCopyMiB, past).message(),
            "requested LIP range exceeds artifact size");
}

TEST_F(LipCopyTest, RangeCopyRefusals) {
  DeviceBuffer a(4096, 7);
  // Both segments are parts of one 4096-byte storage. A range read accepts that, while
  // copy_lease_to_device would refuse them through check_full_storage_segment. Bytes [1000, 2000)
  // of the artifact belong to no segment.
  add_lease("mi2:h", {{"a", 0, 0, 1000}, {"a", 2000, 2000, 1000}},
            {{"a", 0, a.handle, 4096, "", 0}}, 3000);
  Pieces pieces;
  absl::Status hole = read("mi2:h", 0, 3000, 512, pieces);
  EXPECT_EQ(hole.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(hole.message(), "LIP range is not covered by lease segments");
  // Pieces of 512 and 488 bytes reach the consumer before the cursor stops at 1000.
  EXPECT_EQ(pieces.bytes, a.text().substr(0, 1000));  // delivered before the hole

  Pieces none;
  // Zero length wins over both the zero chunk size and the absent artifact.
  EXPECT_TRUE(lip_.copy_range_to_host("absent", 0, 0, 0, [](const uint8_t*, uint64_t) {
                    return absl::OkStatus();
                  }).ok());
  // The consumer is checked before the length, so a null one is refused even for an empty range.
  EXPECT_EQ(lip_.copy_range_to_host("absent", 0, 0, 0, nullptr).message(),
            "host chunk consumer is required");
  EXPECT_EQ(read("mi2:h", 0, 1, 0, none).message(), "chunk_bytes must be non-zero");
  EXPECT_EQ(read("absent", 0, 1, 1, none).message(), "active LIP lease not found");
  // 4000 + 100 runs 4 bytes past the 4096-byte storage; mapping the segment fails before a piece
  // is delivered.
  add_lease("mi2:s", {{"a", 4000, 0, 100}}, {{"a", 0, a.handle, 4096, "", 0}}, 100);
  EXPECT_EQ(read("mi2:s", 0, 100, 64, none).message(),
            "LIP segment exceeds storage_length for storage_id=a");
  add_lease("mi2:bare", {{"a", 0, 0, 100}}, {}, 100);
  absl::Status bare = read("mi2:bare", 0, 100, 64, none);
  EXPECT_EQ(bare.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(bare.message(), "LIP range copy requires storage metadata");
  add_lease("mi2:z", {{"z", 0, 0, 100}}, {{"a", 0, a.handle, 4096, "", 0}}, 100);
  absl::Status unknown = read("mi2:z", 0, 100, 64, none);
  EXPECT_EQ(unknown.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(unknown.message(), "LIP segment references unknown storage_id");
  // The same Pieces served every refusal since the hole, so this shows that none of them called
  // the consumer.
  EXPECT_TRUE(none.bytes.empty());
}

// A region storage must lie inside its region: a base offset plus length past the region's size
// is refused before the memory is touched.
TEST_F(LipCopyTest, RegionStorageBeyondItsRegionIsRefused) {
  DeviceBuffer a(4096, 8);
  RegionRegistry::RegionSpec spec;
  spec.device_id = 0;
  spec.owner_pid = self_;
  spec.size_bytes = 4096;
  spec.attachment = a.handle;
  absl::StatusOr<RegionRegistry::RegionDescription> region = regions_.register_region(spec);
  ASSERT_TRUE(region.ok());
  // A storage backed by a region has an empty handle and names the region with a base offset
  // instead. 3097 + 1000 = 4097 is one byte past the region's 4096.
  add_lease("mi2:g", {{"s", 0, 0, 1000}}, {{"s", 0, "", 1000, region->region_id, 3097}}, 1000);
  Pieces pieces;
  const absl::Status status = read("mi2:g", 0, 1000, 512, pieces);
  EXPECT_EQ(status.code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(status.message(),
            "storage range exceeds region size for region_id=" + region->region_id);
  EXPECT_TRUE(pieces.bytes.empty());
  // One byte lower, 3096 + 1000 = 4096 ends exactly at the region's end and is accepted.
  add_lease("mi2:k", {{"s", 0, 0, 1000}}, {{"s", 0, "", 1000, region->region_id, 3096}}, 1000);
  ASSERT_TRUE(read("mi2:k", 0, 1000, 512, pieces).ok());
  EXPECT_EQ(pieces.bytes, a.text().substr(3096));
  EXPECT_TRUE(regions_.unregister_region(region->region_id, self_, false).ok());
}

// A view held by two leased segments on two devices, given out of order: a read across their
// seam gets each segment's bytes from its own device; a read past the view's end is cut there; a
// read that meets a gap between segments fails, and the cursor of a failed read stays.
TEST(LipDenseViewSourceTest, ReadsAcrossSegmentsAndRefusesGaps) {
  ASSERT_TRUE(cuda::is_fake_backend());
  DeviceBuffer first(3000, 1, /*device=*/1);
  DeviceBuffer second(2000, 2, /*device=*/2);
  // Opens the handle with the buffer's own device current and restores the previous device on
  // return.
  auto open = [](const DeviceBuffer& buffer, int device) {
    cuda::DeviceGuard guard(device);
    EXPECT_TRUE(guard.status().ok());
    absl::StatusOr<cuda::IpcMapping> mapping = cuda::IpcMapping::open(buffer.handle, 1);
    EXPECT_TRUE(mapping.ok()) << mapping.status();
    return std::move(mapping).value();
  };
  const cuda::IpcMapping a = open(first, 1);
  const cuda::IpcMapping b = open(second, 2);
  // View [0, 2500) is first[500, 3000); view [2500, 4500) is second[0, 2000).
  const std::string view = first.text().substr(500) + second.text();
  // Fields run device, mapping, offset in the mapping, length, offset in the view. The later
  // segment is listed first, so the reads depend on the constructor's sort.
  lip::LipDenseViewSource source({{2, &b, 0, 2000, 2500}, {1, &a, 500, 2500, 0}}, 4500);
  EXPECT_EQ(source.total_bytes(), 4500u);
  std::string got(4600, '\0');
  // Takes 500 bytes from the first buffer starting at 2500, then 500 from the start of the second.
  absl::StatusOr<uint64_t> n = source.read_at(2000, got.data(), 1000);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 1000u);
  EXPECT_TRUE(got.substr(0, 1000) == view.substr(2000, 1000));
  // 4500 - 4000 leaves 500 of the 600 bytes asked for; the short count is a success, not an error.
  n = source.read_at(4000, got.data(), 600);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 500u);
  EXPECT_TRUE(got.substr(0, 500) == view.substr(4000));
  EXPECT_EQ(*source.read_at(4500, got.data(), 10), 0u);
  // Starts at 0 although read_at was called three times before: those calls do not move the
  // cursor.
  n = source.read(got.data(), 4600);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 4500u);
  EXPECT_TRUE(got.substr(0, 4500) == view);

  // Bytes [2500, 2600) belong to no segment.
  lip::LipDenseViewSource gapped({{1, &a, 500, 2500, 0}, {2, &b, 100, 1900, 2600}}, 4500);
  // Bytes [2400, 2500) are copied before the gap is met, yet the call reports an error and no
  // partial count.
  EXPECT_EQ(gapped.read_at(2400, got.data(), 300).status(),
            absl::FailedPreconditionError("missing LIP segment coverage while reading view bytes"));
  EXPECT_FALSE(gapped.read(got.data(), 4500).ok());
  n = gapped.read(got.data(), 100);  // the failed read moved nothing
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_TRUE(got.substr(0, 100) == view.substr(0, 100));
  // A segment without its mapping holds nothing either.
  lip::LipDenseViewSource unmapped({{1, nullptr, 0, 4500, 0}}, 4500);
  EXPECT_FALSE(unmapped.read_at(0, got.data(), 1).ok());
}

}  // namespace
}  // namespace marrowgate::daemon
