#include "daemon/service/materialization/replica_lifecycle_service.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/common/testing/eventually.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;

ReplicaKey key_for(const std::string& artifact, DeviceKey device = {DeviceKey::Kind::kGpu, 0, ""}) {
  return ReplicaKey{artifact, std::nullopt, std::move(device), 0};
}

class LifecycleTest : public ::testing::Test {
 protected:
  void add(const std::string& uuid, const ReplicaKey& key,
           std::shared_ptr<ReplicaReadySignal> signal, bool verified = true) {
    store_.add_replica(key, {});
    ASSERT_TRUE(sessions_.register_replica_session(uuid, key, std::move(signal), verified).ok());
  }
  v2::ConfirmReplicaResponse confirm(const std::string& uuid, grpc::Status* status) {
    v2::ConfirmReplicaRequest request;
    request.set_replica_uuid(uuid);
    request.set_disk_path("/d");
    v2::ConfirmReplicaResponse response;
    *status = service_.confirm_replica(context_, request, response);
    return response;
  }
  grpc::Status unload(v2::UnloadReplicaRequest request) {
    v2::UnloadReplicaResponse response;
    grpc::Status status = service_.unload_replica(context_, request, response);
    EXPECT_EQ(response.disk_path(), request.disk_path());
    if (status.ok()) {
      EXPECT_EQ(response.code(), 0);
    }
    return status;
  }
  v2::WaitReplicaVerificationResponse verification(const std::string& uuid, grpc::Status* status,
                                                   uint32_t timeout_ms = 0,
                                                   const std::string& artifact_id = "") {
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid(uuid);
    request.set_timeout_ms(timeout_ms);
    request.set_artifact_id(artifact_id);
    v2::WaitReplicaVerificationResponse response;
    *status = service_.wait_replica_verification(context_, request, response);
    return response;
  }

  testing::FakeKernelStore store_;
  RefTracker refs_;
  ReplicaSessionTable table_{absl::Seconds(60)};
  VerificationTracker tracker_;
  SessionLifecycleManager lifecycle_{&table_, &refs_, nullptr, &store_};
  SessionsService sessions_{&table_, &tracker_, nullptr, &lifecycle_, absl::Seconds(60)};
  ReplicaLifecycleService service_{{&store_, &refs_, &sessions_, &lifecycle_}};
  grpc::ServerContext server_context_;
  RpcContext context_{"ReplicaLifecycle", &server_context_, true};
};

TEST_F(LifecycleTest, ConfirmOverReadyAndFailedSignals) {
  auto ready = std::make_shared<ReplicaReadySignal>();
  ready->set(absl::OkStatus());
  auto failed = std::make_shared<ReplicaReadySignal>();
  failed->set(absl::ResourceExhaustedError("no room"));
  add("ready", key_for("a"), ready);
  add("failed", key_for("b"), failed);
  add("nosignal", key_for("c"), nullptr);
  grpc::Status status;
  for (const char* uuid : {"ready", "nosignal", "unknown", ""}) {
    SCOPED_TRACE(uuid);
    v2::ConfirmReplicaResponse response = confirm(uuid, &status);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(response.code(), 0);
    EXPECT_EQ(response.disk_path(), "/d");
  }
  v2::ConfirmReplicaResponse response = confirm("failed", &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "no room");
  EXPECT_EQ(response.code(), 1);

  // A load that finishes while the call waits.
  auto pending = std::make_shared<ReplicaReadySignal>();
  add("pending", key_for("d"), pending);
  std::thread setter([&] {
    common::testing::eventually([&] { return pending->waiters() > 0; });
    pending->set(absl::OkStatus());
  });
  EXPECT_EQ(confirm("pending", &status).code(), 0);
  setter.join();
  EXPECT_TRUE(status.ok());
}

TEST_F(LifecycleTest, WaitBudgets) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::now();
  const auto never = std::chrono::system_clock::time_point::max();
  EXPECT_EQ(lifecycle_wait_budget_ms(never, now, 30000), 30000);
  EXPECT_EQ(lifecycle_wait_budget_ms(now + milliseconds(1200), now, 30000), 1200);
  EXPECT_EQ(lifecycle_wait_budget_ms(now + milliseconds(90000), now, 30000), 30000);
  EXPECT_EQ(lifecycle_wait_budget_ms(now - milliseconds(5), now, 30000), 0);
  // Less than a millisecond left is no whole millisecond: the wait only looks, as once it passed
  // (a zero timeout of wait_for_replica_ready would wait until the signal is set).
  EXPECT_EQ(lifecycle_wait_budget_ms(now + std::chrono::microseconds(400), now, 30000), 0);
  // An expired budget only looks.
  auto pending = std::make_shared<ReplicaReadySignal>();
  EXPECT_FALSE(wait_for_replica_ready({key_for("a"), pending, {}}, 1).has_value());
  pending->set(absl::DeadlineExceededError("x"));
  // The load's own DEADLINE_EXCEEDED is its outcome, not a wait that ran out.
  EXPECT_EQ(wait_for_replica_ready({key_for("a"), pending, {}}, 0)->message(), "x");
  EXPECT_TRUE(wait_for_replica_ready({key_for("a"), nullptr, {}}, 0)->ok());
}

// The wait's own end answers "confirm timeout" with the call failed; a load that failed, with
// DEADLINE_EXCEEDED too, answers code 1 and the load's status.
TEST_F(LifecycleTest, ConfirmTellsItsOwnTimeoutFromALoadThatTimedOut) {
  ReplicaLifecycleService service({&store_, &refs_, &sessions_, &lifecycle_, nullptr,
                                   /*max_wait_ms=*/5});
  auto never = std::make_shared<ReplicaReadySignal>();
  auto timed_out = std::make_shared<ReplicaReadySignal>();
  timed_out->set(absl::DeadlineExceededError("peer fetch deadline exceeded"));
  add("never", key_for("a"), never);
  add("timed_out", key_for("b"), timed_out);
  struct Case {
    const char* uuid;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"never", 0, "confirm timeout"},
      {"timed_out", 1, "peer fetch deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    v2::ConfirmReplicaRequest request;
    request.set_replica_uuid(c.uuid);
    v2::ConfirmReplicaResponse response;
    grpc::Status status = service.confirm_replica(context_, request, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(response.code(), c.code);
  }
}

TEST_F(LifecycleTest, UnloadLeavesReplicasOthersHold) {
  const ReplicaKey key = key_for("mi2:a:b");
  add("u", key, nullptr);
  refs_.add_ref(key, 42);
  refs_.add_ref(key, 43);

  v2::UnloadReplicaRequest disk;
  disk.set_replica_uuid("u");
  disk.set_target_device_type(v2::DEVICE_TYPE_DISK);
  EXPECT_TRUE(unload(disk).ok());
  EXPECT_EQ(store_.unload_calls(), 0);

  // pid 42 leaves; 43 still holds the replica.
  v2::UnloadReplicaRequest with_pid;
  with_pid.set_replica_uuid("u");
  with_pid.set_pid(42);
  EXPECT_TRUE(unload(with_pid).ok());
  EXPECT_EQ(refs_.holders(key), std::vector<int32_t>{43});
  EXPECT_TRUE(store_.has_replica(key));

  // Without a pid nothing is unloaded under another holder.
  v2::UnloadReplicaRequest without_pid;
  without_pid.set_replica_uuid("u");
  EXPECT_TRUE(unload(without_pid).ok());
  EXPECT_TRUE(store_.has_replica(key));
  EXPECT_TRUE(table_.find("u").has_value());

  // Once the last holder is gone it is unloaded and the session ends.
  refs_.remove_ref(key, 43);
  EXPECT_TRUE(unload(without_pid).ok());
  EXPECT_FALSE(store_.has_replica(key));
  EXPECT_FALSE(table_.find("u").has_value());
}

TEST_F(LifecycleTest, UnloadByDiskPathAndFailures) {
  // An unknown uuid with an artifact id as disk path and a CPU target: the host replica 0.
  const ReplicaKey host = key_for("mi2:x:y", {DeviceKey::Kind::kCpu, -1, ""});
  store_.add_replica(host, {});
  v2::UnloadReplicaRequest by_path;
  by_path.set_replica_uuid("gone");
  by_path.set_disk_path("mi2:x:y");
  by_path.set_target_device_type(v2::DEVICE_TYPE_CPU);
  EXPECT_TRUE(unload(by_path).ok());
  EXPECT_FALSE(store_.has_replica(host));

  // A GPU target names GPU 0 by its registered UUID, as its replicas are keyed.
  store::replica::GpuUuidRegistry gpu_uuids;
  gpu_uuids.register_device(0, "GPU-0a");
  ReplicaLifecycleService service({&store_, &refs_, &sessions_, &lifecycle_, &gpu_uuids});
  const ReplicaKey gpu{"mi2:x:y", std::nullopt, {DeviceKey::Kind::kGpu, 0, "GPU-0a"}, 0};
  store_.add_replica(gpu, {});
  by_path.set_target_device_type(v2::DEVICE_TYPE_GPU);
  v2::UnloadReplicaResponse by_path_response;
  EXPECT_TRUE(service.unload_replica(context_, by_path, by_path_response).ok());
  EXPECT_EQ(by_path_response.code(), 0);
  EXPECT_FALSE(store_.has_replica(gpu));

  // Nothing named: OK, nothing happens.
  EXPECT_TRUE(unload({}).ok());

  // A failed unload keeps the session so that the client can retry.
  add("keep", key_for("k"), nullptr);
  store_.fail_next_unload(absl::InternalError("busy"));
  v2::UnloadReplicaRequest request;
  request.set_replica_uuid("keep");
  v2::UnloadReplicaResponse response;
  grpc::Status status = service_.unload_replica(context_, request, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(response.code(), 1);
  EXPECT_TRUE(table_.find("keep").has_value());
}

TEST_F(LifecycleTest, VerificationIsPassedOnlyWhenTheBytesWereChecked) {
  auto verified = std::make_shared<ReplicaReadySignal>();
  auto unverified = std::make_shared<ReplicaReadySignal>();
  auto failed = std::make_shared<ReplicaReadySignal>();
  add("verified", key_for("a"), verified, true);
  add("unverified", key_for("b"), unverified, false);
  add("nosignal", key_for("c"), nullptr, true);
  add("failed", key_for("d"), failed, true);
  verified->set(absl::OkStatus());
  unverified->set(absl::OkStatus());
  failed->set(absl::DataLossError("ARTIFACT_ID_MISMATCH: data_multihash does not match"));

  grpc::Status status;
  v2::WaitReplicaVerificationResponse response = verification("verified", &status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(response.status(), v2::VERIFICATION_STATUS_PASSED);
  EXPECT_TRUE(response.err_msg().empty());
  for (const char* uuid : {"unverified", "nosignal"}) {
    SCOPED_TRACE(uuid);
    response = verification(uuid, &status);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(response.status(), v2::VERIFICATION_STATUS_UNSPECIFIED);
    EXPECT_EQ(response.err_msg(), VerificationTracker::kNotVerifiedMessage);
  }
  response = verification("failed", &status);
  EXPECT_TRUE(status.ok());  // the tracker's record answers
  EXPECT_EQ(response.status(), v2::VERIFICATION_STATUS_FAILED);
  EXPECT_EQ(response.err_msg(), "ARTIFACT_ID_MISMATCH: data_multihash does not match");
}

// An answer names a replica the daemon knows and the artifact it holds, or none is given: a
// uuid with neither a pending replica nor a recorded outcome, and an artifact_id the replica
// does not hold, are NOT_FOUND, never an OK that reads as news about them (PASSED for an id no
// artifact has, before).
TEST_F(LifecycleTest, VerificationAnswersOnlyForAReplicaAndArtifactItKnows) {
  auto loaded = std::make_shared<ReplicaReadySignal>();
  loaded->set(absl::OkStatus());
  add("verified", key_for("mi2:a"), loaded, true);
  struct Case {
    const char* name;
    std::string uuid;
    std::string artifact_id;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"its artifact", "verified", "mi2:a", grpc::StatusCode::OK, ""},
      {"no artifact named", "verified", "", grpc::StatusCode::OK, ""},
      {"an artifact no replica holds", "verified", "mi2:x", grpc::StatusCode::NOT_FOUND,
       "artifact_id is not the artifact of the replica under replica_uuid"},
      {"an unknown uuid", "unknown", "", grpc::StatusCode::NOT_FOUND,
       "no replica is known under replica_uuid: none is pending and no outcome is recorded"},
      {"an unknown uuid with an artifact", "unknown", "mi2:a", grpc::StatusCode::NOT_FOUND,
       "no replica is known under replica_uuid: none is pending and no outcome is recorded"},
      {"no uuid", "", "mi2:a", grpc::StatusCode::INVALID_ARGUMENT, "replica_uuid is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status status;
    v2::WaitReplicaVerificationResponse response =
        verification(c.uuid, &status, /*timeout_ms=*/0, c.artifact_id);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(response.status(),
              status.ok() ? v2::VERIFICATION_STATUS_PASSED : v2::VERIFICATION_STATUS_UNSPECIFIED);
  }
}

// Only a terminal outcome answers at once. A load still in progress is waited on, and one that
// finished before its outcome reached the tracker is settled by the call.
TEST_F(LifecycleTest, ATerminalOutcomeAnswersAtOnceAndALoadInProgressIsWaitedOn) {
  // No executor runs the tracker's continuations: only the call settles.
  VerificationTracker tracker;
  SessionsService sessions(&table_, &tracker, nullptr, nullptr, absl::Seconds(60));
  ReplicaLifecycleService service({&store_, &refs_, &sessions, nullptr});
  auto loading = std::make_shared<ReplicaReadySignal>();
  auto finished = std::make_shared<ReplicaReadySignal>();
  ASSERT_TRUE(sessions.register_replica_session("loading", key_for("a"), loading, true).ok());
  ASSERT_TRUE(sessions.register_replica_session("finished", key_for("b"), finished, true).ok());
  finished->set(absl::OkStatus());
  // The load ends only once the call waits on it: an answer given without waiting is IN_PROGRESS.
  std::thread setter([&] {
    common::testing::eventually([&] { return loading->waiters() > 0; });
    loading->set(absl::OkStatus());
  });
  struct Case {
    const char* uuid;
    v2::VerificationStatus want;
  };
  const Case cases[] = {
      {"finished", v2::VERIFICATION_STATUS_PASSED},
      {"loading", v2::VERIFICATION_STATUS_PASSED},
      {"finished", v2::VERIFICATION_STATUS_PASSED},  // now from the tracker
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid(c.uuid);
    request.set_timeout_ms(60000);
    v2::WaitReplicaVerificationResponse response;
    grpc::Status status = service.wait_replica_verification(context_, request, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.status(), c.want);
  }
  setter.join();
  EXPECT_EQ(tracker.terminal_result("finished")->first, VerificationTracker::kPassed);
  EXPECT_EQ(tracker.terminal_result("loading")->first, VerificationTracker::kPassed);
}

// With nothing recorded the call waits for the pending load and records what it saw: later calls
// answer that at once. Its own time-out is "verification wait timeout"; a load that failed with
// DEADLINE_EXCEEDED is a failed outcome.
TEST_F(LifecycleTest, VerificationWaitsForAnUnrecordedPendingLoad) {
  VerificationTracker tracker;
  SessionsService sessions(&table_, &tracker, nullptr, nullptr, absl::Seconds(60));
  ReplicaLifecycleService service({&store_, &refs_, &sessions, nullptr, nullptr,
                                   /*max_wait_ms=*/200});
  auto call = [&](const std::string& uuid, uint32_t timeout_ms, grpc::Status* status) {
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid(uuid);
    request.set_timeout_ms(timeout_ms);
    v2::WaitReplicaVerificationResponse response;
    *status = service.wait_replica_verification(context_, request, response);
    return response;
  };
  // Sessions of the table alone: no outcome is recorded for them.
  auto pending = std::make_shared<ReplicaReadySignal>();
  ASSERT_TRUE(table_.upsert("pending", key_for("p"), pending).ok());
  std::thread setter([&] {
    common::testing::eventually([&] { return pending->waiters() > 0; });
    pending->set(absl::OkStatus());
  });
  grpc::Status status;
  v2::WaitReplicaVerificationResponse response = call("pending", 0, &status);
  setter.join();
  EXPECT_TRUE(status.ok()) << status.error_message();
  // Nothing recorded whether the load checked its bytes: not verified.
  EXPECT_EQ(response.status(), v2::VERIFICATION_STATUS_UNSPECIFIED);
  EXPECT_EQ(response.err_msg(), VerificationTracker::kNotVerifiedMessage);
  EXPECT_TRUE(tracker.terminal_result("pending").has_value());

  auto never = std::make_shared<ReplicaReadySignal>();
  ASSERT_TRUE(table_.upsert("never", key_for("n"), never).ok());
  response = call("never", 5, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "verification wait timeout");
  EXPECT_FALSE(tracker.recorded_result("never").has_value());
  // A time-out from the cap up is cut to the cap (200 ms here), not waited out.
  response = call("never", 45000, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "verification wait timeout");

  auto timed_out = std::make_shared<ReplicaReadySignal>();
  timed_out->set(absl::DeadlineExceededError("peer fetch deadline exceeded"));
  ASSERT_TRUE(table_.upsert("timed_out", key_for("t"), timed_out).ok());
  response = call("timed_out", 5, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "peer fetch deadline exceeded");
  EXPECT_EQ(response.status(), v2::VERIFICATION_STATUS_FAILED);
  // Recorded: the second call answers FAILED with an OK status.
  response = call("timed_out", 5, &status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(response.status(), v2::VERIFICATION_STATUS_FAILED);
  EXPECT_EQ(response.err_msg(), "peer fetch deadline exceeded");
}

}  // namespace
}  // namespace marrowgate::daemon
