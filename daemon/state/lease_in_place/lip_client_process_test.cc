// A client process leases its own GPU memory (simulated GPU) to the daemon kernel's lease-in-place
// manager; the daemon commits, reads, copies and exports it, and the client's death leaves
// nothing behind.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/process_owner.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "gtest/gtest.h"

#ifndef MG_LIP_CLIENT
#error "MG_LIP_CLIENT must name the lip_client program"
#endif

namespace marrowgate::daemon {
namespace {

using testing::ClientProcess;
using testing::FakeKernelStore;
using testing::FakeLipStore;

// Starts a daemon kernel on fake stores and a separate client process, then takes that client's
// memory through one whole lease. One storage arrives as a raw handle and the other through a
// registered region, so the commit goes through both ways of opening memory. The steps build on
// each other: the commit yields the artifact id that the host copy, the session lease and the
// staged export use, and the replica reuses the same segments and storages. Every comparison is
// made against bytes computed locally from the same sizes and seeds. Killing the client comes
// last, because the final checks count what remains.
constexpr uint64_t kClientChunk = 64 * 1024;

// The bytes lip_client writes for SIZE:SEED.
std::string pattern(uint64_t size, int seed) {
  std::string out(size, '\0');
  // The cast keeps the low 8 bits of the shifted sum. Seeds 1 and 2 first differ at i = 2, where
  // 263 >> 3 is 32 and 264 >> 3 is 33, so swapped storages show up as a mismatch.
  for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) >> 3);
  return out;
}

using common::testing::eventually;

// A killed client cannot free its simulated device memory: its shared-memory object (named in
// the handle after the 8-byte size) is removed here.
void unlink_simulated_allocation(const std::string& handle) {
  // The name ends at the first NUL or at the end of the handle. The handle must hold at least 8
  // bytes, because size() - 8 is unsigned and would wrap.
  const std::string name(handle.c_str() + 8, strnlen(handle.c_str() + 8, handle.size() - 8));
  if (cuda::is_fake_shm_name(name)) shm_unlink(name.c_str());
}

TEST(LipClientProcessTest, ClientMemoryIsCommittedReadCopiedExportedAndEndsWithTheClient) {
  ASSERT_TRUE(cuda::is_fake_backend());
  // The store's chunk size equals the length of the first storage, so staged chunk 0 holds exactly
  // that storage's bytes.
  auto lip_store = std::make_shared<FakeLipStore>(kClientChunk);
  auto store = std::make_shared<FakeKernelStore>();
  store->set_lease_in_place_store(lip_store);
  DaemonOptions options;
  // A short check interval lets the kernel notice the killed client soon enough for the polling at
  // the end of the test.
  options.proc_check_interval_ms = 20;
  DaemonKernel kernel(store, nullptr, options, nullptr);
  kernel.start();
  LipManager& lip = *kernel.lip_manager();

  ClientProcess client(MG_LIP_CLIENT, {"65536:1:0", "5000:2:0"});
  std::map<std::string, std::string> report = client.read_report();
  // Checked before the lookups below, since operator[] on a missing key would quietly give an
  // empty handle.
  ASSERT_EQ(report.count("handle1"), 1u);
  const std::string a = absl::HexStringToBytes(report["handle0"]);
  const std::string b = absl::HexStringToBytes(report["handle1"]);
  const int32_t pid = client.pid();

  // Only the second storage is registered as a region. It is later named by region_id with an
  // empty handle, while the first storage passes its handle directly.
  RegionRegistry::RegionSpec spec;
  spec.device_id = 0;
  spec.owner_pid = pid;
  spec.size_bytes = 5000;
  spec.attachment = b;
  absl::StatusOr<RegionRegistry::RegionDescription> region =
      kernel.region_registry()->register_region(spec);
  ASSERT_TRUE(region.ok()) << region.status();

  // 65536 + 5000 = 70536 bytes, with the second storage starting at artifact offset 65536 and no
  // gap between the two.
  const uint64_t total = kClientChunk + 5000;
  const std::string expected = pattern(kClientChunk, 1) + pattern(5000, 2);
  const std::string index = "{\"w\":[0," + std::to_string(total) + "]}";
  const std::vector<LeaseSegMeta> segments = {{"a", 0, 0, kClientChunk},
                                              {"b", 0, kClientChunk, 5000}};
  const std::vector<RegisterStorageMeta> storages = {{"a", 0, a, kClientChunk, "", 0},
                                                     {"b", 0, "", 5000, region->region_id, 0}};
  // The request gets its own copies of the lists: a successful commit empties them, and the
  // replica below needs the local ones again.
  LipManager::CommitLeaseRequest commit{.registration_id = "reg-1",
                                        .owner = common::current_owner(pid),
                                        .epoch = 1,
                                        .total_size = total,
                                        .id_kind = 1,
                                        .tensor_index_data = index,
                                        .segments = segments,
                                        .storages = storages};
  absl::StatusOr<CommitLeaseResult> committed = lip.commit_lease_in_place(commit);
  ASSERT_TRUE(committed.ok()) << committed.status();
  // Hashed from the locally computed bytes, so a match shows that the commit read the client's
  // memory correctly and in artifact order.
  absl::StatusOr<std::string> data = common::compute_data_multihash(expected.data(), total);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(committed->data_multihash, *data);
  // Ties the committed artifact to the client's pid, which is why lease_count() can fall to 0 once
  // that process is gone.
  ASSERT_TRUE(kernel.session_lifecycle()
                  ->create_commit_lease({committed->artifact_id, 0}, pid)
                  .ok());

  // The host copy is the client's bytes.
  std::string read;
  // The sink only appends, so the comparison also fails if pieces arrive out of order.
  ASSERT_TRUE(lip.copy_range_to_host(committed->artifact_id, 0, total, 4096,
                                     [&read](const uint8_t* bytes, uint64_t size) {
                                       read.append(reinterpret_cast<const char*>(bytes), size);
                                       return absl::OkStatus();
                                     })
                  .ok());
  EXPECT_EQ(read, expected);

  // A replica on a second device holds the same bytes.
  absl::StatusOr<std::string> replica =
      lip.copy_lease_to_device(1, index, total, common::current_owner(pid), segments, storages);
  ASSERT_TRUE(replica.ok()) << replica.status();
  ASSERT_EQ(lip_store->committed().size(), 1u);
  std::string copied(total, '\0');
  ASSERT_TRUE(cuda::memcpy(copied.data(), lip_store->committed()[0].ptr, total,
                           cuda::cudaMemcpyDeviceToHost)
                  .ok());
  EXPECT_EQ(copied, expected);

  // Peers read the client's memory through a routable export and a staged chunk export.
  absl::StatusOr<RoutableLeaseExport> routable = lip.export_committed_lease("reg-1");
  ASSERT_TRUE(routable.ok()) << routable.status();
  ASSERT_EQ(routable->tensor_keys.size(), 2u);
  EXPECT_EQ(lip_store->comm().read(routable->tensor_keys[1]), pattern(5000, 2));
  std::optional<LipLease> lease = lip.find_active_lease_for_artifact(committed->artifact_id);
  ASSERT_TRUE(lease.has_value());
  absl::StatusOr<std::string> token = lip.create_staged_export(*lease, {1, 0}, lip_store.get());
  ASSERT_TRUE(token.ok()) << token.status();
  EXPECT_EQ(lip_store->comm().read(committed->artifact_id + "_GPU_chunk_0"),
            pattern(kClientChunk, 1));
  // Two tensor keys from the routable export plus two staged chunks: 70536 bytes at 65536 per
  // chunk make one full chunk and one of 5000 bytes.
  EXPECT_EQ(lip_store->comm().size(), 4u);

  // The client dies: its lease, exports, tensors and region go; the replica stays the daemon's.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  client.reap();
  // Cleanup runs in the background and its parts may finish at different times, so the condition
  // is polled until all the counts are zero together.
  EXPECT_TRUE(eventually([&] {
    const LipManager::Census census = lip.census();
    return census.leases == 0 && census.registrations == 0 && census.resources == 0 &&
           census.staged_exports == 0 && lip_store->comm().size() == 0 &&
           kernel.region_registry()->region_count() == 0 &&
           kernel.session_lifecycle()->lease_count() == 0;
  }));
  EXPECT_TRUE(lip.wait_for_staged_exports_drained({committed->artifact_id, "", 0},
                                                  absl::Now() + absl::Seconds(1)));
  // The token went with the client's lease, so a late release by its holder gets NotFound.
  EXPECT_EQ(lip.release_staged_export(*token, lip_store.get()).code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(lip_store->committed().size(), 1u);
  // The kernel stops before the shared-memory objects behind the handles are removed.
  kernel.stop();
  unlink_simulated_allocation(a);
  unlink_simulated_allocation(b);
}

}  // namespace
}  // namespace marrowgate::daemon
