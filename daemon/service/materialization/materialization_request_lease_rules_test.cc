/*
 * Tests the lease rules as one table of requests, then the lease-in-place fast path with and
 * without a lease. The table relies on real process ids, since a pid is accepted only when it is
 * the caller's. The fast path runs a real LipManager, session table and RefTracker over a fake
 * store and the fake CUDA backend, so a served request can be followed from the copy's IPC handle
 * to the session, the holder and the verification result.
 */
#include "daemon/service/materialization/materialization_request_lease_rules.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/sessions_service.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_request_common {
namespace {

// The modes are held as int32_t, the type of LeaseRequest::lease_mode.
constexpr int32_t kPid = v2::LEASE_MODE_PID;
constexpr int32_t kNoLease = v2::LEASE_MODE_NO_LEASE;
constexpr int32_t kUnspecified = v2::LEASE_MODE_UNSPECIFIED;

// The rules in their order. A lease binds only the caller's own process: the in-process peer
// stands for a caller the kernel vouches for (this process), while a pid on a loopback or Unix
// peer that no connection backs, another live process, pid 1 or one past pid_t's range is no
// caller's.
TEST(LeaseContextTest, Grid) {
  struct Case {
    const char* name;
    std::string peer;
    int32_t mode;
    bool wait;
    int32_t pid;
    bool cpu;
    bool shared_memory;
    bool handle_plane;
    absl::StatusCode code;
    std::string message;  // or, when OK, the expected context below
    // Rows that expect an error leave out these last three fields. They are then zero or false,
    // and the loop does not read them.
    bool local;
    bool no_lease;
    int32_t lease_pid;
  };
  // Loopback counts as local, but no connection stands behind this address, so a positive pid sent
  // with it cannot be confirmed as the caller's.
  const std::string local = "ipv4:127.0.0.1:5000";
  const std::string remote = "ipv4:10.0.0.5:5000";
  const std::string caller = "inproc:lease-rules";
  // The test process is itself the in-process caller, so this is the pid that the rows expecting a
  // bound lease use.
  const int32_t self = getpid();
  // The parent is a different process from the caller, which shows that naming some other process
  // is not enough.
  const int32_t other = getppid();
  const auto not_caller = [](int32_t pid) {
    return absl::StrCat("pid=", pid, " is not the calling process");
  };
  // Several rows break more than one rule to fix the order. cpu_pid_zero has shared memory and the
  // handle plane off, yet expects the pid error. cpu_shm_off sends the unconfirmed pid 7, yet
  // expects the shared-memory error, so pid ownership is checked last. The gpu_ rows turn both
  // features off to show that a GPU target does not need them. cpu_no_lease_other_pid names pid 1
  // and passes, because a pid without a lease is not checked.
  const Case cases[] = {
      // Waiting for completion is local-only, whatever the target.
      {"wait_remote_gpu", remote, kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied,
       "wait_for_completion materialization is local-only (loopback/UDS)"},
      {"wait_empty_peer", "", kPid, true, 7, false, true, true, absl::StatusCode::kPermissionDenied,
       "wait_for_completion materialization is local-only (loopback/UDS)"},
      {"wait_unknown_peer", "unknown", kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied,
       "wait_for_completion materialization is local-only (loopback/UDS)"},
      {"wait_in_process", caller, kPid, true, self, false, true, true, absl::StatusCode::kOk, "",
       true, false, self},
      // Local, so past the wait rule, and then refused at the pid no connection of it backs.
      {"wait_loopback", local, kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied, not_caller(7)},
      {"wait_unix", "unix:/run/mg.sock", kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied, not_caller(7)},
      {"wait_ipv6", "ipv6:[::1]:5000", kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied, not_caller(7)},
      {"wait_no_lease_local", local, kNoLease, true, 7, false, true, true,
       absl::StatusCode::kInvalidArgument,
       "lease_mode=NO_LEASE requires wait_for_completion=false"},
      // GPU targets: a remote caller never binds a lease to a process.
      {"gpu_local", caller, kPid, false, self, false, false, false, absl::StatusCode::kOk, "", true,
       false, self},
      {"gpu_local_unspecified", caller, kUnspecified, false, self, false, false, false,
       absl::StatusCode::kOk, "", true, false, self},
      {"gpu_local_no_pid", local, kPid, false, 0, false, false, false, absl::StatusCode::kOk, "",
       true, false, 0},
      {"gpu_another_process", caller, kPid, false, other, false, false, false,
       absl::StatusCode::kPermissionDenied, not_caller(other)},
      {"gpu_pid_1", caller, kPid, false, 1, false, false, false,
       absl::StatusCode::kPermissionDenied, not_caller(1)},
      {"gpu_remote", remote, kPid, false, 1234, false, false, false, absl::StatusCode::kOk, "",
       false, false, 0},
      {"gpu_empty_peer", "", kPid, false, 1234, false, false, false, absl::StatusCode::kOk, "",
       false, false, 0},
      {"gpu_no_lease", local, kNoLease, false, 7, false, false, false, absl::StatusCode::kOk, "",
       true, true, 0},
      // CPU targets.
      {"cpu_no_lease_remote", remote, kNoLease, false, 7, true, false, false, absl::StatusCode::kOk,
       "", false, true, 0},
      {"cpu_no_lease_other_pid", local, kNoLease, false, 1, true, true, true, absl::StatusCode::kOk,
       "", true, true, 0},
      {"cpu_remote", remote, kPid, false, 7, true, true, true, absl::StatusCode::kPermissionDenied,
       "CPU shared-memory materialization is local-only"},
      {"cpu_unknown_peer", "unknown", kPid, false, 7, true, true, true,
       absl::StatusCode::kPermissionDenied, "CPU shared-memory materialization is local-only"},
      {"cpu_pid_zero", local, kPid, false, 0, true, false, false,
       absl::StatusCode::kInvalidArgument, "pid is required for CPU handle leases"},
      {"cpu_pid_negative", local, kPid, false, -3, true, true, true,
       absl::StatusCode::kInvalidArgument, "pid is required for CPU handle leases"},
      {"cpu_shm_off", local, kPid, false, 7, true, false, true,
       absl::StatusCode::kFailedPrecondition, "cpu_shared_memory is disabled"},
      {"cpu_no_plane", local, kPid, false, 7, true, true, false,
       absl::StatusCode::kFailedPrecondition, "local handle plane is disabled (no handle leases)"},
      {"cpu_another_process", caller, kPid, false, other, true, true, true,
       absl::StatusCode::kPermissionDenied, not_caller(other)},
      {"cpu_pid_1", caller, kPid, false, 1, true, true, true, absl::StatusCode::kPermissionDenied,
       not_caller(1)},
      {"cpu_unix", "unix:", kUnspecified, false, 7, true, true, true,
       absl::StatusCode::kPermissionDenied, not_caller(7)},
      {"cpu_ok", caller, kUnspecified, false, self, true, true, true, absl::StatusCode::kOk, "",
       true, false, self},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position, so the values must follow the field order of LeaseRequest; swapped bools
    // would still compile. The peer is a view into the row, which outlives the call.
    absl::StatusOr<LeaseContext> context = resolve_lease_context(
        {c.peer, c.mode, c.wait, c.pid, c.cpu, c.shared_memory, c.handle_plane});
    // Stops the whole grid at the first wrong code, because the lines below read the message or
    // the context on the strength of it.
    ASSERT_EQ(context.status().code(), c.code) << context.status();
    if (!context.ok()) {
      EXPECT_EQ(context.status().message(), c.message);
      continue;
    }
    EXPECT_EQ(context->requester_is_local, c.local);
    EXPECT_EQ(context->no_lease, c.no_lease);
    EXPECT_EQ(context->lease_pid, c.lease_pid);
  }
}

TEST(LipFastPathTest, WithoutLeasesNothingIsServed) {
  ReplicaSessionTable table(absl::Seconds(60));
  // No verification tracker is needed here, since no session is ever bound.
  SessionsService sessions(&table, nullptr, nullptr, nullptr, absl::Seconds(60));
  RefTracker refs;
  // A null manager acts like one without leases: the answer is "not served", not an error.
  LipBridge bridge(nullptr);
  EXPECT_FALSE(bridge.has_active_lease("mi2:a:b", 0));
  v2::MemCopyHandle out;
  // Set beforehand to show that an unserved request leaves the reply as it was.
  out.set_lease_token("kept");
  // The request carries a replica_uuid and a tracked pid, so a binding made by mistake would show
  // up in the table.
  absl::StatusOr<LipFastPathResult> result = try_satisfy_lip_fast_path(
      bridge, sessions, refs, nullptr, nullptr, {"mi2:a:b", 1, "u", 7, true, "LIP path"}, out, {});
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->served);
  EXPECT_EQ(out.lease_token(), "kept");
  EXPECT_EQ(table.size(), 0u);
  // The missing output is reported even without a manager. The call returns before it could reach
  // the empty callback.
  EXPECT_EQ(bridge.serve_from_lease("mi2:a:b", 1, {}, nullptr).status().message(),
            "out_handle is null");
}

// A tensor another process leased in place on GPU 0 is served to a consumer on GPU 1 as a copy:
// its CUDA IPC handle, a session under the caller's replica_uuid held by the caller's pid, and a
// verification that never says PASSED (nothing checked the copied bytes against a digest). A
// consumer on the lease's own device is refused and gets no session.
TEST(LipFastPathTest, ALeaseOnAnotherDeviceIsServedAsAnUnverifiedCopy) {
  // The test copies between devices 0 and 1, so it stops here unless the fake backend provides
  // them.
  ASSERT_TRUE(cuda::is_fake_backend());
  auto lip_store = std::make_shared<daemon::testing::FakeLipStore>(64 * 1024);
  // Declared before the manager, which keeps a pointer to it and so must be destroyed first.
  RegionRegistry regions{RegionRegistry::Options{}};
  LipManager lip(lip_store, &regions);
  // Backs the leased storage through its handle, so it has to live until the copy has been made.
  daemon::testing::DeviceBuffer tensor(4096, 3);
  LipLease lease;
  lease.registration_id = "reg-1";
  lease.artifact_id = "mi2:a:b";
  // The owner is the test process itself, which is sure to be alive while the lease is used.
  lease.owner_pid = getpid();
  // The sizes must agree: the index describes 4096 elements of one-byte torch.uint8, and the one
  // segment and the one storage also span 4096 bytes.
  lease.total_size = 4096;
  lease.canonical_index_json = R"({"w":[0,4096,[4096],[1],"torch.uint8",0]})";
  lease.segments = {{"w", 0, 0, 4096}};
  lease.storages = {{"w", 0, tensor.handle, 4096, "", 0}};
  ASSERT_TRUE(lip.register_lease("reg-1", {"mi2:a:b", "", 0}, lease).ok());

  ReplicaSessionTable table(absl::Seconds(60));
  // Unlike in the test above, a tracker is attached, so the verification result of the copy can be
  // read.
  VerificationTracker tracker;
  SessionsService sessions(&table, &tracker, nullptr, nullptr, absl::Seconds(60));
  RefTracker refs;
  const LipBridge bridge(&lip);
  // Confirms that the lease counts under device 0, so the request for device 1 below takes the
  // copy path and the one for device 0 is refused.
  EXPECT_TRUE(bridge.has_active_lease("mi2:a:b", 0));

  v2::MemCopyHandle out;
  // Registry and lifecycle manager are both null, which attach_cuda_ipc_lease allows: the client
  // still gets its IPC handle. Pid 7 need not be a real process, as the fast path does not check
  // it; that is the work of resolve_lease_context.
  absl::StatusOr<LipFastPathResult> served = try_satisfy_lip_fast_path(
      bridge, sessions, refs, nullptr, nullptr, {"mi2:a:b", 1, "u1", 7, true, "LIP path"}, out, {});
  ASSERT_TRUE(served.ok()) << served.status();
  EXPECT_TRUE(served->served);
  EXPECT_EQ(out.cuda_ipc_handle().size(), 64u);
  // Built for device 1 through the same GpuUuidRegistry call that serve_from_lease uses, so the
  // two keys can be compared whole.
  const store::loading::ReplicaKey key{
      "mi2:a:b", std::nullopt, store::replica::GpuUuidRegistry::instance().gpu_location(1), 0};
  ASSERT_TRUE(served->replica_key.has_value());
  EXPECT_EQ(*served->replica_key, key);
  std::optional<ReplicaSessionTable::Entry> entry = table.find("u1");
  ASSERT_TRUE(entry.has_value());
  // The session must hold the same key as the result, the consumer's copy and not the lease on
  // device 0.
  EXPECT_EQ(entry->key, key);
  EXPECT_EQ(refs.holders(key), std::vector<int32_t>{7});
  // The fast path binds with a null ready signal, so the result is already final here without any
  // signal being set.
  const std::optional<std::pair<int, std::string>> verified = tracker.terminal_result("u1");
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->first, VerificationTracker::kNotVerified);

  // A fresh reply, because `out` already holds the handle of the served copy and would hide a
  // wrong write.
  v2::MemCopyHandle same;
  absl::StatusOr<LipFastPathResult> refused =
      try_satisfy_lip_fast_path(bridge, sessions, refs, nullptr, nullptr,
                                {"mi2:a:b", 0, "u0", 7, true, "LIP path"}, same, {});
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.status().message(),
            "lease_in_place not supported for same device_id consumers");
  // The refusal comes before the copy and its callback, so neither a session nor a handle can
  // exist.
  EXPECT_FALSE(table.find("u0").has_value());
  EXPECT_TRUE(same.cuda_ipc_handle().empty());
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_request_common
