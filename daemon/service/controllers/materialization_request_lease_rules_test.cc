#include "daemon/service/controllers/materialization_request_lease_rules.h"

#include <string>

#include "daemon/state/ref_tracker.h"
#include "daemon/state/sessions_service.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_request_common {
namespace {

constexpr int32_t kPid = v2::LEASE_MODE_PID;
constexpr int32_t kNoLease = v2::LEASE_MODE_NO_LEASE;
constexpr int32_t kUnspecified = v2::LEASE_MODE_UNSPECIFIED;

TEST(LeaseContextTest, Grid) {
  struct Case {
    const char* name;
    const char* peer;
    int32_t mode;
    bool wait;
    int32_t pid;
    bool cpu;
    bool shared_memory;
    bool handle_plane;
    absl::StatusCode code;
    const char* message;  // or, when OK, the expected context below
    bool local;
    bool no_lease;
    int32_t lease_pid;
  };
  const char* local = "ipv4:127.0.0.1:5000";
  const char* remote = "ipv4:10.0.0.5:5000";
  const Case cases[] = {
      // Waiting for completion is local-only, whatever the target.
      {"wait_remote_gpu", remote, kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied,
       "wait_for_completion materialization is local-only (loopback/UDS)"},
      {"wait_empty_peer", "", kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied,
       "wait_for_completion materialization is local-only (loopback/UDS)"},
      {"wait_unknown_peer", "unknown", kPid, true, 7, false, true, true,
       absl::StatusCode::kPermissionDenied,
       "wait_for_completion materialization is local-only (loopback/UDS)"},
      {"wait_loopback", local, kPid, true, 7, false, true, true, absl::StatusCode::kOk, "", true,
       false, 7},
      {"wait_unix", "unix:/run/mg.sock", kPid, true, 7, false, true, true, absl::StatusCode::kOk,
       "", true, false, 7},
      {"wait_ipv6", "ipv6:[::1]:5000", kPid, true, 7, false, true, true, absl::StatusCode::kOk,
       "", true, false, 7},
      {"wait_no_lease_local", local, kNoLease, true, 7, false, true, true,
       absl::StatusCode::kInvalidArgument,
       "lease_mode=NO_LEASE requires wait_for_completion=false"},
      // GPU targets: a remote caller never binds a lease to a process.
      {"gpu_local", local, kPid, false, 7, false, false, false, absl::StatusCode::kOk, "", true,
       false, 7},
      {"gpu_local_unspecified", local, kUnspecified, false, 7, false, false, false,
       absl::StatusCode::kOk, "", true, false, 7},
      {"gpu_local_no_pid", local, kPid, false, 0, false, false, false, absl::StatusCode::kOk, "",
       true, false, 0},
      {"gpu_remote", remote, kPid, false, 1234, false, false, false, absl::StatusCode::kOk, "",
       false, false, 0},
      {"gpu_empty_peer", "", kPid, false, 1234, false, false, false, absl::StatusCode::kOk, "",
       false, false, 0},
      {"gpu_no_lease", local, kNoLease, false, 7, false, false, false, absl::StatusCode::kOk, "",
       true, true, 0},
      // CPU targets.
      {"cpu_no_lease_remote", remote, kNoLease, false, 7, true, false, false,
       absl::StatusCode::kOk, "", false, true, 0},
      {"cpu_remote", remote, kPid, false, 7, true, true, true,
       absl::StatusCode::kPermissionDenied, "CPU shared-memory materialization is local-only"},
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
      {"cpu_ok", "unix:", kUnspecified, false, 7, true, true, true, absl::StatusCode::kOk, "",
       true, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<LeaseContext> context = resolve_lease_context(
        {c.peer, c.mode, c.wait, c.pid, c.cpu, c.shared_memory, c.handle_plane});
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
  SessionsService sessions(&table, nullptr, nullptr, nullptr, absl::Seconds(60));
  RefTracker refs;
  LipBridge bridge(nullptr);
  EXPECT_FALSE(bridge.has_active_lease("mi2:a:b", 0));
  v2::MemCopyHandle out;
  out.set_lease_token("kept");
  absl::StatusOr<LipFastPathResult> result = try_satisfy_lip_fast_path(
      bridge, sessions, refs, nullptr, nullptr, {"mi2:a:b", 1, "u", 7, true, "LIP path"}, out, {});
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->served);
  EXPECT_EQ(out.lease_token(), "kept");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(bridge.serve_from_lease("mi2:a:b", 1, {}, nullptr).status().message(),
            "out_handle is null");
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_request_common
