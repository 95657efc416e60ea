/*
 * Runs export_replica_handle and replica_chunk_ids with a fake kernel store and fake use leases,
 * but with a real session table, RefTracker and HandleLeaseRegistry. A test builds a replica with
 * loaded(), exports it with run(), then reads the tables to see what the export left behind. Those
 * tables belong to the fixture and outlive a single export, so a test can run a second export
 * against the sessions and holders of the first. The chunk arithmetic is tested on a separate
 * store.
 */
#include "daemon/service/materialization/materialization_replica_handle_utils.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/store/runtime/ingestion/materialize_request.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/sessions_service.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using materialization_replica_handle::ExportRequest;
using materialization_replica_handle::export_replica_handle;
using materialization_replica_handle::replica_chunk_ids;
using store::DeviceKey;
using store::loading::ReplicaHandle;
using store::loading::ReplicaKey;

// Only the artifact and the device vary here, so two replicas are distinct exactly when one of
// these differs.
ReplicaKey handle_key_of(const std::string& artifact, DeviceKey device) {
  return ReplicaKey{artifact, std::nullopt, std::move(device), 0};
}
const DeviceKey kCpu{DeviceKey::Kind::kCpu, -1, ""};
const DeviceKey kGpu0{DeviceKey::Kind::kGpu, 0, ""};

class ExportTest : public ::testing::Test {
 protected:
  // A new memfd is empty; ftruncate gives it the 4096 bytes that loaded() describes by default.
  ExportTest() : memfd_(memfd_create("export_test", MFD_CLOEXEC)) {
    EXPECT_EQ(ftruncate(memfd_, 4096), 0);
  }
  ~ExportTest() override { close(memfd_); }

  // A loaded replica of `artifact` the store knows, with its handle.
  ReplicaHandle loaded(const std::string& artifact, DeviceKey device, uint64_t size = 4096) {
    ReplicaHandle handle;
    handle.key = handle_key_of(artifact, std::move(device));
    // The store has to know the replica, or a later has_replica check could not tell an unload
    // from a replica that was never there.
    store_.add_replica(handle.key, {});
    store_.exports().set_size(handle.key, size);
    if (handle.key.device.kind == DeviceKey::Kind::kCpu) {
      // All CPU replicas of a test share the fixture's one descriptor, so a size passed to
      // loaded() changes the description and not the file.
      handle.cpu_memfd_region = store::replica::CpuMemfdRegion{memfd_, size, 0};
    } else {
      // An all-zero IPC handle counts as unavailable (the no_ipc_handle case), so one byte is set.
      // Its position and value also let a test recognise the handle in the reply.
      handle.cuda_ipc_handle.reserved[3] = 7;
    }
    return handle;
  }
  absl::Status run(const ReplicaHandle& handle, ExportRequest request, v2::MemCopyHandle& out,
                   HandleLeaseRegistry* leases) {
    // The lifecycle manager is null throughout. The registry is a parameter so that a case can
    // pass null and run without a handle plane.
    return export_replica_handle(store_, sessions_, refs_, nullptr, leases, handle, request, out);
  }

  int memfd_;
  testing::FakeKernelStore store_;
  testing::FakeUseLeases use_leases_;
  LifecycleKernel kernel_{"daemon-a", [] { return absl::Now(); }};
  // Keeps pointers to store_, use_leases_ and kernel_, so it must be declared after them: members
  // are destroyed in reverse order. The same holds for sessions_ with table_ and tracker_.
  HandleLeaseRegistry leases_{&store_.exports(), &use_leases_, &kernel_, {}};
  RefTracker refs_;
  ReplicaSessionTable table_{absl::Seconds(60)};
  VerificationTracker tracker_;
  SessionsService sessions_{&table_, &tracker_, nullptr, nullptr, absl::Seconds(60)};
};

TEST_F(ExportTest, ExportKindsAndTheirFailures) {
  struct Case {
    const char* name;
    bool gpu;
    const char* kind;
    // Empties both the IPC handle and the memfd region, so one flag serves the GPU and the CPU
    // case.
    bool clear_handle;
    bool with_leases;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"none", true, "none", false, true, absl::StatusCode::kOk, ""},
      {"ipc", true, "cuda_ipc_lease", false, true, absl::StatusCode::kOk, ""},
      {"memfd", false, "cpu_memfd_lease", false, true, absl::StatusCode::kOk, ""},
      {"upper_case", true, "CUDA_IPC_LEASE", false, true, absl::StatusCode::kInvalidArgument,
       "unsupported replica handle export kind"},
      {"no_ipc_handle", true, "cuda_ipc_lease", true, true, absl::StatusCode::kFailedPrecondition,
       "CUDA IPC handle unavailable for replica"},
      {"no_region", false, "cpu_memfd_lease", true, true, absl::StatusCode::kFailedPrecondition,
       "CPU memfd handle unavailable for replica"},
      {"no_handle_plane", false, "cpu_memfd_lease", false, false,
       absl::StatusCode::kFailedPrecondition, "local handle plane is disabled (no handle leases)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is both artifact and replica_uuid, which keeps a case from meeting the session
    // or holder of an earlier one.
    ReplicaHandle handle = loaded(c.name, c.gpu ? kGpu0 : kCpu);
    if (c.clear_handle) {
      handle.cuda_ipc_handle = {};
      handle.cpu_memfd_region.reset();
    }
    v2::MemCopyHandle out;
    absl::Status status = run(handle, {c.name, 42, true, c.kind, "test", {}}, out,
                              c.with_leases ? &leases_ : nullptr);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    if (status.ok()) {
      EXPECT_TRUE(table_.find(c.name).has_value());
      // Holds for kind "none" too: the binding comes before the export and does not depend on its
      // kind.
      EXPECT_TRUE(refs_.has_holders(handle.key));
      EXPECT_TRUE(store_.has_replica(handle.key));
    } else {
      // The failed export leaves neither the session, nor the holder, nor the replica.
      EXPECT_FALSE(table_.find(c.name).has_value());
      EXPECT_FALSE(refs_.has_holders(handle.key));
      // Pid 42 was the sole holder and no earlier session existed, so the rollback goes as far as
      // unloading.
      EXPECT_FALSE(store_.has_replica(handle.key));
    }
  }
  // What the successful kinds wrote.
  v2::MemCopyHandle none;
  ASSERT_TRUE(run(loaded("none2", kGpu0), {"none2", 42, true, "none", "t", {}}, none, &leases_).ok());
  EXPECT_EQ(none.ByteSizeLong(), 0u);
  v2::MemCopyHandle ipc;
  // With an empty replica_uuid no session is registered, yet the handle and its token are still
  // written.
  ASSERT_TRUE(run(loaded("ipc2", kGpu0), {"", 42, true, "cuda_ipc_lease", "t", {}}, ipc, &leases_).ok());
  ASSERT_EQ(ipc.cuda_ipc_handle().size(), 64u);
  EXPECT_EQ(ipc.cuda_ipc_handle()[3], 7);
  EXPECT_EQ(ipc.lease_token().size(), 32u);
  v2::MemCopyHandle memfd;
  ASSERT_TRUE(
      run(loaded("memfd2", kCpu, 1000), {"m", 42, true, "cpu_memfd_lease", "t", {}}, memfd, &leases_)
          .ok());
  // The replica's 1000 bytes are reported, not the 4096 of the file behind the descriptor.
  EXPECT_EQ(memfd.cpu_memfd().size_bytes(), 1000u);
  EXPECT_FALSE(memfd.lease_token().empty());
  EXPECT_TRUE(leases_.lookup_cpu_memfd(memfd.lease_token()).ok());
}

TEST_F(ExportTest, RollbackUndoesOnlyItsOwnWork) {
  // An earlier export of the same replica_uuid and replica succeeded; a failing second export
  // keeps its session and its replica.
  ReplicaHandle handle = loaded("a", kGpu0);
  v2::MemCopyHandle out;
  // Pid 0 without tracking enters no holder, so only the session "u" can keep the replica when the
  // next export fails.
  ASSERT_TRUE(run(handle, {"u", 0, false, "none", "t", {}}, out, &leases_).ok());
  // An unknown kind is refused after the binding, which makes "bogus" a way to reach the rollback.
  EXPECT_FALSE(run(handle, {"u", 0, false, "bogus", "t", {}}, out, &leases_).ok());
  EXPECT_TRUE(table_.find("u").has_value());
  EXPECT_TRUE(store_.has_replica(handle.key));

  // Another process holds the replica: a failed export by pid 7 drops only pid 7.
  ReplicaHandle shared = loaded("b", kGpu0);
  // Entered directly, without a session, so the holder entry alone must keep the replica loaded.
  refs_.add_ref(shared.key, 43);
  EXPECT_FALSE(run(shared, {"v", 7, true, "bogus", "t", {}}, out, &leases_).ok());
  EXPECT_FALSE(table_.find("v").has_value());
  EXPECT_EQ(refs_.holders(shared.key), std::vector<int32_t>{43});
  EXPECT_TRUE(store_.has_replica(shared.key));

  // A pid that already held the replica stays a holder after a failed export.
  EXPECT_FALSE(run(shared, {"w", 43, true, "bogus", "t", {}}, out, &leases_).ok());
  // The binding found 43 already entered and added nothing, so the rollback has no holder to
  // remove.
  EXPECT_EQ(refs_.holders(shared.key), std::vector<int32_t>{43});

  // A session bound to another replica: the export fails before doing anything.
  ReplicaHandle other = loaded("c", kGpu0);
  // "u" is still bound to replica "a". Kind "none" has nothing to export, so the error can only
  // come from the binding.
  absl::Status clash = run(other, {"u", 0, false, "none", "t", {}}, out, &leases_);
  EXPECT_EQ(clash.code(), absl::StatusCode::kFailedPrecondition);
  // Replica "c" has no holder, yet it stays: a failed binding does not lead to an unload.
  EXPECT_TRUE(store_.has_replica(other.key));
}

TEST_F(ExportTest, IpcExportForPidZeroMintsNothing) {
  v2::MemCopyHandle out;
  int failures = 0;
  ASSERT_TRUE(run(loaded("a", kGpu0), {"", 0, true, "cuda_ipc_lease", "t", [&] { ++failures; }},
                  out, &leases_)
                  .ok());
  EXPECT_TRUE(out.lease_token().empty());
  EXPECT_EQ(leases_.lease_count(HandleLeaseRegistry::Kind::kCudaIpc), 0u);
  // A pid of 0 is no lease failure, so the callback stays silent and the client gets the handle
  // without a token.
  EXPECT_EQ(failures, 0);
}

TEST_F(ExportTest, VerificationPassesOnlyForVerifiedLoads) {
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified);
    const std::string uuid = verified ? "verified" : "unverified";
    ReplicaHandle handle = loaded(uuid, kGpu0);
    // The signal is still pending during the export and is set to OK afterwards, so both loads
    // succeed and only `verified` can change the result.
    handle.ready = std::make_shared<ReplicaReadySignal>();
    handle.verified = verified;
    v2::MemCopyHandle out;
    ASSERT_TRUE(run(handle, {uuid, 0, false, "none", "t", {}}, out, &leases_).ok());
    handle.ready->set(absl::OkStatus());
    auto result = tracker_.terminal_result(uuid);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, verified ? VerificationTracker::kPassed
                                      : VerificationTracker::kNotVerified);
  }
}

TEST_F(ExportTest, ChunkIds) {
  testing::FakeKernelStore store;  // 256 MiB chunks
  const ReplicaKey key = handle_key_of("a", kCpu);
  // With size_known true the given size is used; this store has no size for the key yet.
  auto ids = [&](uint64_t size) { return replica_chunk_ids(store, key, size, true); };
  EXPECT_EQ(*ids(1), std::vector<uint32_t>{0});
  // 512 MiB fill two chunks and the extra byte needs a third, hence ids 0, 1 and 2.
  EXPECT_EQ(*ids((512ull << 20) + 1), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(ids(0).status().message(), "replica size is zero");
  // 2^60 bytes in chunks of 2^28 bytes make 2^32 chunks, a count that no longer fits in uint32_t.
  EXPECT_EQ(ids(256ull << 52).status().message(), "replica has too many chunks");
  // With size_known false the 0 is ignored and the store is asked, so the answer is NotFound and
  // not "replica size is zero".
  EXPECT_TRUE(absl::IsNotFound(replica_chunk_ids(store, key, 0, false).status()));
  store.exports().set_size(key, 300ull << 20);
  // 300 MiB is one full chunk and 44 MiB of a second.
  EXPECT_EQ(replica_chunk_ids(store, key, 0, false)->size(), 2u);

  // A memfd export whose store no longer knows the size uses the region's.
  ReplicaHandle handle = loaded("gone", kCpu, 4096);
  store_.exports().set_size(handle.key, 0);
  v2::MemCopyHandle out;
  EXPECT_TRUE(run(handle, {"", 9, false, "cpu_memfd_lease", "t", {}}, out, &leases_).ok());
  ReplicaHandle empty = loaded("empty", kCpu, 0);
  empty.cpu_memfd_region->size_bytes = 0;
  EXPECT_EQ(run(empty, {"", 9, false, "cpu_memfd_lease", "t", {}}, out, &leases_).message(),
            "replica size is zero");
}

}  // namespace
}  // namespace marrowgate::daemon
