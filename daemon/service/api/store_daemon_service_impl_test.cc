// The daemon API as the application serves it: the kernel, the controllers and the servicer
// built by make_serving_parts, served on loopback and called through the generated stub.
#include "daemon/service/api/store_daemon_service_impl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/os_random.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/otel/testing/recording_span_processor.h"
#include "core/common/ready_signal.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/non_loopback_address.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/api/service_wiring.h"
#include "daemon/service/api/transport_calls.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/testing/fake_service_store.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/derived_views/derived_view_export_manager.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/sessions_service.h"
#include "daemon/state/core/startup_coordinator.h"
#include "daemon/state/sweep_tasks.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_derived_view_store.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "daemon/state/peers/transport_lock_table.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/create_channel_posix.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/server_context.h"
#include "grpcpp/server_posix.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::daemon {
namespace {

namespace otel = common::otel;
using store::components::testing::FakeGlobalStoreClient;
using testing::FakeServiceStore;
namespace op = operation::v1;

otel::testing::RecordingMeterProvider& meters() {
  return *otel::testing::process_recording_meter_provider();
}

// How many times `counter` was added to for `method`.
int count_for(const std::string& counter, const std::string& method) {
  int n = 0;
  for (const auto& m : meters().measurements(counter)) {
    if (otel::testing::attribute_string(m.attributes, "rpc.method") == method) ++n;
  }
  return n;
}

using common::testing::non_loopback_address;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meters();  // the process-wide recording provider, before the first instrument is made
    coordinator_ = std::make_shared<StartupCoordinator>();
    DaemonOptions options;
    options.daemon_id = "d1";
    options.locks_ttl_seconds = 120;
    options.cpu_shared_memory_enabled = false;
    configure(&options);
    absl::StatusOr<KernelParts> parts =
        make_serving_parts(kernel_store(), &store_, options, nullptr, global_store(),
                           coordinator_, EngineSizes{1 << 20, 4096, 512});
    ASSERT_TRUE(parts.ok()) << parts.status();
    parts_ = *std::move(parts);
    kernel_ = static_cast<DaemonKernel*>(parts_.kernel.get());
    kernel_->start();

    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    remote_address_ = non_loopback_address();
    if (remote_address_) {
      builder.AddListeningPort(*remote_address_ + ":0", grpc::InsecureServerCredentials(),
                               &remote_port_);
    }
    builder.RegisterService(parts_.service.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    if (remote_address_ && remote_port_ > 0) {
      remote_stub_ = v2::StoreDaemonService::NewStub(
          grpc::CreateChannel(*remote_address_ + ":" + std::to_string(remote_port_),
                              grpc::InsecureChannelCredentials()));
    }
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (kernel_ != nullptr) {
      kernel_->begin_shutdown();
      kernel_->stop();
    }
    // The store's backings hold references into the kernel's region registry: they go before
    // the kernel does (the store, which the kernel uses, outlives it).
    store_.drop_backings();
  }

  virtual std::shared_ptr<store::components::IGlobalStoreClient> global_store() { return nullptr; }
  virtual std::shared_ptr<IKernelStore> kernel_store() { return nullptr; }  // none: no engine
  virtual void configure(DaemonOptions* /*options*/) {}

  v2::RegisterRegionResponse register_shared(grpc::Status* status, uint32_t ttl_ms = 0,
                                             uint64_t size = 8192) {
    v2::RegisterRegionRequest request;
    request.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
    request.set_owner_pid(getpid());
    request.set_size_bytes(size);
    request.set_ttl_ms(ttl_ms);
    request.mutable_host_shared()->set_daemon_managed(true);
    v2::RegisterRegionResponse response;
    grpc::ClientContext client;
    *status = stub_->RegisterRegion(&client, request, &response);
    return response;
  }

  grpc::Status unregister(const std::string& region_id, bool force = false,
                          v2::StoreDaemonService::Stub* stub = nullptr) {
    v2::UnregisterRegionRequest request;
    request.set_region_id(region_id);
    request.set_owner_pid(getpid());
    if (force) request.set_force(true);
    v2::UnregisterRegionResponse response;
    grpc::ClientContext client;
    return (stub != nullptr ? stub : stub_.get())->UnregisterRegion(&client, request, &response);
  }

  // A call the start-up gates, for a replica nobody holds.
  grpc::Status query_replica_status() {
    grpc::ClientContext client;
    v2::QueryReplicaStatusRequest request;
    request.mutable_ticket()->set_replica_uuid("u");
    v2::QueryReplicaStatusResponse response;
    return stub_->QueryReplicaStatus(&client, request, &response);
  }

  grpc::Status activate(const std::string& region_id, uint64_t slot_bytes,
                        int32_t owner_pid = getpid()) {
    v2::ActivateStableLocalBackingRequest request;
    request.set_region_id(region_id);
    request.set_owner_pid(owner_pid);
    request.set_slot_bytes(slot_bytes);
    v2::ActivateStableLocalBackingResponse response;
    grpc::ClientContext client;
    return stub_->ActivateStableLocalBacking(&client, request, &response);
  }

  // A session of a host replica whose request has not finished; null (a test failure) when the
  // table refuses it.
  std::shared_ptr<ReplicaReadySignal> pending_session(const std::string& uuid) {
    auto pending = std::make_shared<ReplicaReadySignal>();
    absl::StatusOr<bool> added = kernel_->sessions_service()->sessions()->upsert(
        uuid, {"a", std::nullopt, {store::DeviceKey::Kind::kCpu, -1, ""}, 0}, pending);
    EXPECT_TRUE(added.ok()) << added.status();
    return added.ok() ? pending : nullptr;
  }

  FakeServiceStore store_;
  std::shared_ptr<StartupCoordinator> coordinator_;
  KernelParts parts_;
  DaemonKernel* kernel_ = nullptr;
  int port_ = 0;
  int remote_port_ = 0;
  std::optional<std::string> remote_address_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::unique_ptr<v2::StoreDaemonService::Stub> remote_stub_;
};

TEST_F(ServiceTest, StartupGateRefusesGatedCallsUncountedAndServesTheRest) {
  coordinator_->set_in_progress("warming up");
  const int gated_before = count_for("mw_rpc_requests_total", "QueryReplicaStatus");
  const int config_before = count_for("mw_rpc_requests_total", "GetServerConfig");
  const int region_before = count_for("mw_rpc_requests_total", "RegisterRegion");
  const int region_errors_before = count_for("mw_rpc_errors_total", "RegisterRegion");

  {
    const grpc::Status status = query_replica_status();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "warming up");
  }
  {
    grpc::ClientContext client;
    v2::GetServerConfigResponse response;
    ASSERT_TRUE(stub_->GetServerConfig(&client, {}, &response).ok());
    EXPECT_EQ(response.startup_phase(), v2::DAEMON_STARTUP_PHASE_LISTENING);
  }
  grpc::Status region_status;
  register_shared(&region_status);
  EXPECT_EQ(region_status.error_code(), grpc::StatusCode::UNAVAILABLE);

  EXPECT_EQ(count_for("mw_rpc_requests_total", "QueryReplicaStatus"), gated_before);
  EXPECT_EQ(count_for("mw_rpc_requests_total", "GetServerConfig"), config_before + 1);
  EXPECT_EQ(count_for("mw_rpc_requests_total", "RegisterRegion"), region_before + 1);
  EXPECT_EQ(count_for("mw_rpc_errors_total", "RegisterRegion"), region_errors_before + 1);

  // The call the daemon does not serve says so, and what answers instead, whatever the start-up
  // state.
  {
    grpc::ClientContext client;
    v2::WaitPersistenceStatusResponse response;
    const grpc::Status status = stub_->WaitPersistenceStatus(&client, {}, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(),
              "WaitPersistenceStatus is not served: the daemon has no wait form of the persistence "
              "status; call QueryPersistenceStatus with the task_id until its state is SUCCESS, "
              "DEGRADED or FAILED");
  }

  coordinator_->mark_ready();
  grpc::ClientContext client;
  v2::GetServerConfigResponse response;
  ASSERT_TRUE(stub_->GetServerConfig(&client, {}, &response).ok());
  EXPECT_EQ(response.startup_phase(), v2::DAEMON_STARTUP_PHASE_READY);
  EXPECT_EQ(response.source_bound_capability_flags(), 7u);
  EXPECT_EQ(response.source_bound_contract_version(), 4u);
  EXPECT_EQ(response.mem_pool_size(), 1 << 20);
  EXPECT_EQ(response.artifact_chunk_bytes(), 4096u);
  EXPECT_EQ(response.batch_transport_protocol_version(), 2u);
  EXPECT_TRUE(response.batch_payload_grpc_chunk_ref_enabled());
  // The kernel has a payload transport broker: the switch is the configured one.
  EXPECT_TRUE(response.batch_payload_segmented_communicator_export_enabled());
}

// A start-up whose deferred work failed is what GetServerConfig reports, while the calls the
// start-up gates are refused with the failure.
TEST_F(ServiceTest, GetServerConfigReportsAFailedStartUp) {
  coordinator_->set_in_progress("warming up");
  coordinator_->mark_failed(absl::InternalError("deferred pinned pool host registration failed"));
  {
    grpc::ClientContext client;
    v2::GetServerConfigResponse response;
    ASSERT_TRUE(stub_->GetServerConfig(&client, {}, &response).ok());
    EXPECT_EQ(response.startup_phase(), v2::DAEMON_STARTUP_PHASE_FAILED);
    EXPECT_EQ(response.source_bound_capability_flags(), 7u);
    EXPECT_EQ(response.source_bound_contract_version(), 4u);
  }
  const grpc::Status gated = query_replica_status();
  EXPECT_EQ(gated.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(gated.error_message(), "deferred pinned pool host registration failed");
}

// The request id of every GetServerConfig count after the first `from` (empty for a count
// without one).
std::vector<std::string> config_call_request_ids(size_t from) {
  std::vector<std::string> ids;
  const auto counted = meters().measurements("mw_rpc_requests_total");
  for (size_t i = from; i < counted.size(); ++i) {
    if (otel::testing::attribute_string(counted[i].attributes, "rpc.method") != "GetServerConfig") {
      continue;
    }
    ids.push_back(otel::testing::attribute_string(counted[i].attributes, "mw.request.id"));
  }
  return ids;
}

// The per-call metrics carry the call's request id only when the daemon options ask for it.
class RequestIdMetricsTest : public ServiceTest {
 protected:
  void configure(DaemonOptions* options) override {
    options->rpc_metrics_include_request_ids = include_ids_;
  }
  void expect_config_call_ids(bool carried) {
    const size_t from = meters().measurements("mw_rpc_requests_total").size();
    grpc::ClientContext client;
    v2::GetServerConfigResponse response;
    ASSERT_TRUE(stub_->GetServerConfig(&client, {}, &response).ok());
    const std::vector<std::string> ids = config_call_request_ids(from);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(absl::StartsWith(ids[0], "rpc_GetServerConfig_"), carried) << ids[0];
  }
  bool include_ids_ = true;
};

class NoRequestIdMetricsTest : public RequestIdMetricsTest {
 protected:
  NoRequestIdMetricsTest() { include_ids_ = false; }
};

TEST_F(RequestIdMetricsTest, CallsCountWithTheirRequestId) { expect_config_call_ids(true); }
TEST_F(NoRequestIdMetricsTest, CallsCountWithoutARequestId) { expect_config_call_ids(false); }

// The four requester calls answer through the assembled daemon API, with the call's own peer:
// this daemon without a global store is every shard's home (local-only).
TEST_F(ServiceTest, ByteArtifactRequesterCallsAreServedWithTheCallersPeer) {
  const std::string id = "cgid:byte_artifact~ns~eng~model~layout~key";
  v2::BatchExistsRequest exists;
  exists.add_selections()->set_artifact_id(id);
  exists.add_selections()->set_artifact_id("mi2:ordinary");
  v2::BatchExistsResponse answered;
  grpc::ClientContext exists_context;
  ASSERT_TRUE(stub_->BatchExists(&exists_context, exists, &answered).ok());
  ASSERT_EQ(answered.outcomes_size(), 2);
  EXPECT_EQ(answered.outcomes(0).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(answered.outcomes(1).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);

  v2::BatchTouchTtlRequest touch;
  touch.add_artifact_ids(id);
  v2::BatchTouchTtlResponse touched;
  grpc::ClientContext touch_context;
  grpc::Status no_ttl = stub_->BatchTouchTtl(&touch_context, touch, &touched);
  EXPECT_EQ(no_ttl.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_ttl.error_message(), "ttl_ms must be > 0");

  v2::BatchGetIntoRegionRequest get;
  get.add_selections()->set_artifact_id(id);
  v2::BatchGetIntoRegionResponse got;
  grpc::ClientContext get_context;
  grpc::Status no_pid = stub_->BatchGetIntoRegion(&get_context, get, &got);
  EXPECT_EQ(no_pid.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_pid.error_message(), "pid is required");

  if (remote_stub_ == nullptr) GTEST_SKIP() << "no non-loopback address on this host";
  grpc::ClientContext remote_exists;
  v2::BatchExistsResponse refused;
  grpc::Status denied = remote_stub_->BatchExists(&remote_exists, exists, &refused);
  EXPECT_EQ(denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error_message(), "BatchExists requires gateway ingress on non-local peers");
  v2::BatchPutIfAbsentFromRegionRequest put;
  put.add_items()->mutable_selection()->set_artifact_id(id);
  v2::BatchPutIfAbsentFromRegionResponse put_answer;
  grpc::ClientContext remote_put;
  grpc::Status put_denied = remote_stub_->BatchPutIfAbsentFromRegion(&remote_put, put, &put_answer);
  EXPECT_EQ(put_denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(put_denied.error_message(), "BatchPutIfAbsentFromRegion is local-only (loopback/UDS)");
  EXPECT_TRUE(put_answer.outcomes().empty());
}

TEST_F(ServiceTest, FeatureSwitchesAnswerBeforeAnyContext) {
  const int before = count_for("mw_rpc_requests_total", "AcquireBindingValue");
  grpc::ClientContext client;
  v2::AcquireBindingValueResponse response;
  grpc::Status status = stub_->AcquireBindingValue(&client, {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "serving binding acquire feature is disabled");
  EXPECT_EQ(count_for("mw_rpc_requests_total", "AcquireBindingValue"), before);

  const int prefetch_before = count_for("mw_rpc_requests_total", "PrefetchServingBinding");
  grpc::ClientContext prefetch;
  v2::PrefetchServingBindingResponse prefetched;
  const grpc::Status off = stub_->PrefetchServingBinding(&prefetch, {}, &prefetched);
  EXPECT_EQ(off.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(off.error_message(), "serving binding prefetch feature is disabled");
  EXPECT_EQ(count_for("mw_rpc_requests_total", "PrefetchServingBinding"), prefetch_before);

  coordinator_->set_in_progress("");  // not gated: its own checks answer while start-up runs
  grpc::ClientContext seal;
  v2::SealAssemblyAttemptResponse sealed;
  const grpc::Status refused = stub_->SealAssemblyAttempt(&seal, {}, &sealed);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "attempt_id is required");
}

// Serving prefetch on, same-daemon acquire off: acquire is refused by its second switch, still
// before any context, while prefetch reaches the controller.
class SameDaemonAcquireOffTest : public ServiceTest {
 protected:
  void configure(DaemonOptions* options) override {
    options->serving_prefetch.enabled = true;
    options->serving_prefetch.same_daemon_acquire_enabled = false;
  }
};

TEST_F(SameDaemonAcquireOffTest, AcquireIsRefusedBeforeAnyContext) {
  const int before = count_for("mw_rpc_requests_total", "AcquireBindingValue");
  grpc::ClientContext client;
  v2::AcquireBindingValueResponse response;
  const grpc::Status status = stub_->AcquireBindingValue(&client, {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "same-daemon serving binding acquire is disabled");
  EXPECT_EQ(count_for("mw_rpc_requests_total", "AcquireBindingValue"), before);

  const int prefetch_before = count_for("mw_rpc_requests_total", "PrefetchServingBinding");
  grpc::ClientContext prefetch;
  v2::PrefetchServingBindingResponse prefetched;
  const grpc::Status served = stub_->PrefetchServingBinding(&prefetch, {}, &prefetched);
  EXPECT_NE(served.error_message(), "serving binding prefetch feature is disabled");
  EXPECT_EQ(count_for("mw_rpc_requests_total", "PrefetchServingBinding"), prefetch_before + 1);
}

// A wait without a time limit ends when its caller cancels: the daemon stops waiting and counts
// the call as an error (CANCELLED "request cancelled"; the caller sees its own cancellation).
TEST_F(ServiceTest, AReplicaWaitEndsWhenItsCallerCancels) {
  coordinator_->mark_ready();
  std::shared_ptr<ReplicaReadySignal> pending = pending_session("waited");
  ASSERT_NE(pending, nullptr);
  const int errors_before = count_for("mw_rpc_errors_total", "WaitReplicaStatus");
  grpc::ClientContext client;
  grpc::Status status;
  std::thread caller([&] {
    v2::WaitReplicaStatusRequest request;
    request.mutable_ticket()->set_replica_uuid("waited");
    v2::WaitReplicaStatusResponse response;
    status = stub_->WaitReplicaStatus(&client, request, &response);
  });
  ASSERT_TRUE(common::testing::eventually([&] { return pending->waiters() > 0; }));
  client.TryCancel();
  caller.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(common::testing::eventually([&] {
    return pending->waiters() == 0 &&
           count_for("mw_rpc_errors_total", "WaitReplicaStatus") == errors_before + 1;
  }));
}

// A wait ends at the call's deadline when that comes first, whether it sets no time of its own or
// a longer one: the daemon answers it DEGRADED (an OK call, not counted as an error) instead of
// waiting on until gRPC cancels the call.
TEST_F(ServiceTest, AReplicaWaitEndsAtTheCallsDeadlineWhenThatComesFirst) {
  coordinator_->mark_ready();
  const struct {
    const char* uuid;
    uint32_t timeout_ms;
  } cases[] = {{"no_time_of_its_own", 0}, {"longer_time_of_its_own", 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    std::shared_ptr<ReplicaReadySignal> pending = pending_session(c.uuid);
    ASSERT_NE(pending, nullptr);
    const int closed_before = count_for("mw_rpc_duration_seconds", "WaitReplicaStatus");
    const int errors_before = count_for("mw_rpc_errors_total", "WaitReplicaStatus");
    grpc::ClientContext client;
    client.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    v2::WaitReplicaStatusRequest request;
    request.mutable_ticket()->set_replica_uuid(c.uuid);
    request.set_timeout_ms(c.timeout_ms);
    v2::WaitReplicaStatusResponse response;
    // The daemon answers as the deadline comes; the caller may see that answer or its own
    // deadline.
    const grpc::Status status = stub_->WaitReplicaStatus(&client, request, &response);
    if (status.ok()) {
      EXPECT_EQ(response.status().state(), v2::REPLICA_OPERATION_STATE_DEGRADED);
      EXPECT_EQ(response.status().message(), "replica wait budget exhausted");
      EXPECT_EQ(response.status().error().status_code(), "DEADLINE_EXCEEDED");
      EXPECT_TRUE(response.status().error().retryable());
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    ASSERT_TRUE(common::testing::eventually([&] {
      return pending->waiters() == 0 &&
             count_for("mw_rpc_duration_seconds", "WaitReplicaStatus") == closed_before + 1;
    }));
    EXPECT_EQ(count_for("mw_rpc_errors_total", "WaitReplicaStatus"), errors_before);
  }
}

TEST_F(ServiceTest, RegisterGroupVersionSetWithoutGlobalStoreIsRefusedFirst) {
  grpc::ClientContext client;
  v2::RegisterGroupVersionSetResponse response;
  grpc::Status status = stub_->RegisterGroupVersionSet(&client, {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Global Store client is not configured");
}

TEST_F(ServiceTest, ClearMemIsServedToLocalCallersOnly) {
  {
    grpc::ClientContext client;
    v2::ClearMemResponse response;
    EXPECT_TRUE(stub_->ClearMem(&client, {}, &response).ok());
    EXPECT_EQ(store_.clear_mem_calls(), 1);
  }
  store_.set_clear_mem_result(3);
  {
    grpc::ClientContext client;
    v2::ClearMemResponse response;
    grpc::Status status = stub_->ClearMem(&client, {}, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "clear_mem() returned 3");
  }
  if (remote_stub_ == nullptr) GTEST_SKIP() << "no non-loopback address on this host";
  grpc::ClientContext client;
  v2::ClearMemResponse response;
  grpc::Status status = remote_stub_->ClearMem(&client, {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(store_.clear_mem_calls(), 2);
}

TEST_F(ServiceTest, ReplicaLifecycleCallsAreServedAndUnloadIsLocalOnly) {
  coordinator_->mark_ready();
  {
    grpc::ClientContext client;
    v2::ConfirmReplicaRequest request;
    request.set_replica_uuid("unknown");
    v2::ConfirmReplicaResponse response;
    ASSERT_TRUE(stub_->ConfirmReplica(&client, request, &response).ok());
    EXPECT_EQ(response.code(), 0);
  }
  {
    grpc::ClientContext client;
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid("unknown");
    v2::WaitReplicaVerificationResponse response;
    EXPECT_EQ(stub_->WaitReplicaVerification(&client, request, &response).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  v2::UnloadReplicaRequest unload;
  unload.set_replica_uuid("unknown");
  {
    grpc::ClientContext client;
    v2::UnloadReplicaResponse response;
    ASSERT_TRUE(stub_->UnloadReplica(&client, unload, &response).ok());
    EXPECT_EQ(response.code(), 0);
  }
  if (remote_stub_ == nullptr) GTEST_SKIP() << "no non-loopback address on this host";
  grpc::ClientContext client;
  v2::UnloadReplicaResponse response;
  grpc::Status status = remote_stub_->UnloadReplica(&client, unload, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "UnloadReplica is local-only (loopback/UDS)");
}

// Binding ids are public, the memory behind them is handed out as IPC handles that open only on
// this host: every binding call refuses a remote peer before it looks at the request.
TEST_F(ServiceTest, BindingCallsAreLocalOnly) {
  coordinator_->mark_ready();
  if (remote_stub_ == nullptr) GTEST_SKIP() << "no non-loopback address on this host";
#define MG_REMOTE_BINDING_CALL(Method)                                             \
  {                                                                              \
    grpc::ClientContext client;                                                  \
    v2::Method##Response response;                                               \
    grpc::Status status = remote_stub_->Method(&client, {}, &response);          \
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << #Method; \
    EXPECT_EQ(status.error_message(), #Method " is local-only (loopback/UDS)");  \
  }
  MG_REMOTE_BINDING_CALL(CreateBinding)
  MG_REMOTE_BINDING_CALL(CreateOwnedBinding)
  MG_REMOTE_BINDING_CALL(CommitBindingArtifact)
  MG_REMOTE_BINDING_CALL(BeginBindingUpdate)
  MG_REMOTE_BINDING_CALL(FreezeBindingCurrentValue)
  MG_REMOTE_BINDING_CALL(SealBinding)
  MG_REMOTE_BINDING_CALL(PromoteBindingCurrentValue)
  MG_REMOTE_BINDING_CALL(StartPromoteBindingCurrentValue)
  MG_REMOTE_BINDING_CALL(GetBindingPromotionStatus)
  MG_REMOTE_BINDING_CALL(SubmitBindingContribution)
  MG_REMOTE_BINDING_CALL(RefillOwnedBinding)
  MG_REMOTE_BINDING_CALL(CloseOwnedBinding)
#undef MG_REMOTE_BINDING_CALL
}

// The caller target calls make their refusals before any write, over a region this daemon manages.
// Both calls require a device_uuid, which a pure HOST_SHARED layout must not carry, so the binding
// refuses such a target for both; neither keeps a reference on the region afterwards.
TEST_F(ServiceTest, CallerTargetCallsRefuseBeforeTheWrite) {
  v2::MaterializeIntoTargetRequest target;
  target.mutable_selection()->set_artifact_id("cgid:model");
  target.set_device_uuid("GPU-00000000-0000-0000-0000-000000000000");
  target.set_pid(getpid());
  coordinator_->mark_ready();
  grpc::Status status;
  const v2::RegisterRegionResponse region = register_shared(&status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  v2::TargetLayout layout;
  v2::StorageEntry* storage = layout.add_storages();
  storage->set_storage_id("s0");
  storage->set_storage_length(4096);
  storage->set_device_id(-1);
  *storage->mutable_region_ref() = region.region();
  v2::TargetTensorOffset* tensor = layout.add_offsets();
  tensor->set_name("w");
  tensor->set_storage_id("s0");
  tensor->set_logical_length(4096);
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);

  struct Case {
    const char* name;
    std::function<void(v2::MaterializeIntoTargetRequest&)> mutate;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no_layout", [](auto&) {}, grpc::StatusCode::INVALID_ARGUMENT, "target_layout is required"},
      {"tensor_table",
       [&](auto& r) {
         *r.mutable_target_layout() = layout;
         r.mutable_target_layout()->set_layout_kind(v2::TargetLayout::LAYOUT_KIND_TENSOR_TABLE);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported"},
      {"no_pid",
       [&](auto& r) {
         *r.mutable_target_layout() = layout;
         r.set_pid(0);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "pid is required"},
      {"host_shared", [&](auto& r) { *r.mutable_target_layout() = layout; },
       grpc::StatusCode::INVALID_ARGUMENT,
       "device_uuid must be empty for pure HOST_SHARED target layouts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeIntoTargetRequest request = target;
    c.mutate(request);
    grpc::ClientContext client;
    v2::MaterializeIntoTargetResponse response;
    status = stub_->MaterializeIntoTarget(&client, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }

  v2::MaterializeIntoMappedTargetRequest mapped;
  *mapped.mutable_selection() = target.selection();
  *mapped.mutable_target_layout() = layout;
  mapped.set_device_uuid(target.device_uuid());
  mapped.set_pid(getpid());
  {
    grpc::ClientContext client;
    v2::MaterializeIntoTargetResponse response;
    status = stub_->MaterializeIntoMappedTarget(&client, mapped, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "copy_plan is required for mapped binding");
  }
  mapped.mutable_copy_plan()->set_version(1);
  mapped.mutable_copy_plan()->add_entries()->set_ckpt_name("w");
  {
    grpc::ClientContext client;
    v2::MaterializeIntoTargetResponse response;
    status = stub_->MaterializeIntoMappedTarget(&client, mapped, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "device_uuid must be empty for pure HOST_SHARED target layouts");
  }
  // Nothing the calls bound is still held: the region unregisters without force.
  EXPECT_TRUE(unregister(region.region().region_id()).ok());

  if (remote_stub_ == nullptr) GTEST_SKIP() << "no non-loopback address on this host";
  grpc::ClientContext client;
  v2::MaterializeIntoTargetResponse response;
  *target.mutable_target_layout() = layout;
  status = remote_stub_->MaterializeIntoTarget(&client, target, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "MaterializeIntoTarget is local-only (loopback/UDS)");
}

TEST_F(ServiceTest, RegisterRegionChecksInOrder) {
  struct Case {
    const char* name;
    v2::RegionMemoryKind kind;
    int32_t owner_pid;
    bool shared_oneof;  // a daemon-managed HOST_SHARED spec
    const char* message;
    const char* attach_token = "";
    uint64_t size_bytes = 4096;
    int32_t device_id = 0;
  };
  const Case cases[] = {
      {"no owner before kind", v2::REGION_MEMORY_KIND_UNSPECIFIED, 0, false,
       "owner_pid must be > 0"},
      {"no size before kind", v2::REGION_MEMORY_KIND_UNSPECIFIED, 1, false,
       "size_bytes must be > 0", "", 0},
      {"vram on a negative device", v2::REGION_MEMORY_KIND_VRAM, 1, false,
       "device_id must be >= 0", "", 4096, -1},
      {"no kind", v2::REGION_MEMORY_KIND_UNSPECIFIED, 1, false, "memory_kind is required"},
      {"vram with shared oneof", v2::REGION_MEMORY_KIND_VRAM, 1, true,
       "cuda_ipc_handle must not be empty"},
      {"shared without spec", v2::REGION_MEMORY_KIND_HOST_SHARED, 1, false,
       "host_shared must be set for HOST_SHARED regions"},
      // The attach token of daemon memory is the daemon's own mint, never the client's.
      {"daemon-managed with a client token", v2::REGION_MEMORY_KIND_HOST_SHARED, 1, true,
       "daemon-managed HOST_SHARED regions must not provide attach_token", "region-attach:mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::RegisterRegionRequest request;
    request.set_memory_kind(c.kind);
    request.set_owner_pid(c.owner_pid);
    request.set_size_bytes(c.size_bytes);
    request.set_device_id(c.device_id);
    if (c.shared_oneof) {
      request.mutable_host_shared()->set_daemon_managed(true);
      request.mutable_host_shared()->set_attach_token(c.attach_token);
    }
    v2::RegisterRegionResponse response;
    grpc::ClientContext client;
    grpc::Status status = stub_->RegisterRegion(&client, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.message);
  }

  // A daemon-managed shared region is registered on device -1 whatever device_id says, with the
  // attach token the registry made; without a TTL it has no expiry.
  v2::RegisterRegionRequest request;
  request.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
  request.set_owner_pid(getpid());
  request.set_size_bytes(4096);
  request.set_device_id(3);
  request.mutable_host_shared()->set_daemon_managed(true);
  v2::RegisterRegionResponse response;
  grpc::ClientContext client;
  ASSERT_TRUE(stub_->RegisterRegion(&client, request, &response).ok());
  EXPECT_EQ(response.region().device_id(), -1);
  EXPECT_EQ(response.region().memory_kind(), v2::REGION_MEMORY_KIND_HOST_SHARED);
  EXPECT_TRUE(absl::StartsWith(response.host_shared().attach_token(), "region-attach:"));
  EXPECT_TRUE(response.host_shared().daemon_managed());
  EXPECT_EQ(response.ttl_ms(), 0u);
  EXPECT_FALSE(response.has_expires_at());

  grpc::Status with_ttl;
  v2::RegisterRegionResponse timed = register_shared(&with_ttl, 5000);
  ASSERT_TRUE(with_ttl.ok());
  EXPECT_EQ(timed.ttl_ms(), 5000u);
  EXPECT_TRUE(timed.has_expires_at());
  EXPECT_EQ(timed.expires_at().nanos() % 1000, 0);  // microsecond precision
}

// A region nothing here could back is refused INVALID_ARGUMENT naming the field and its value,
// before the caller check and with nothing registered or watched: a GPU the daemon does not
// have, more than that GPU's memory or the host's, an end past a 64-bit offset. A figure that
// cannot be read bounds nothing; a GPU query that fails otherwise answers its own status.
TEST_F(ServiceTest, RegisterRegionRefusesWhatNothingHereCanBack) {
  constexpr uint64_t kGpu = uint64_t{16} << 30;
  constexpr uint64_t kHost = uint64_t{24} << 30;
  store_.set_gpu_memory(0, kGpu, kGpu);
  store_.set_gpu_memory(1, absl::UnavailableError("device 1 query failed"), 0);
  store_.set_gpu_memory(2, uint64_t{0}, uint64_t{0});  // total unknown
  store_.set_host_memory_capacity(kHost);
  coordinator_->mark_ready();
  auto vram = [](int32_t device, uint64_t size) {
    v2::RegisterRegionRequest r;
    r.set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    r.set_owner_pid(getpid());
    r.set_device_id(device);
    r.set_size_bytes(size);
    r.set_cuda_ipc_handle(std::string(64, '\x01'));
    return r;
  };
  auto host = [](uint64_t size, bool daemon_managed) {
    v2::RegisterRegionRequest r;
    r.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
    r.set_owner_pid(getpid());
    r.set_size_bytes(size);
    r.mutable_host_shared()->set_daemon_managed(daemon_managed);
    if (!daemon_managed) r.mutable_host_shared()->set_attach_token("client-shm");
    return r;
  };
  auto of_pid_1 = [](v2::RegisterRegionRequest r) {
    r.set_owner_pid(1);
    return r;
  };
  struct Case {
    const char* name;
    v2::RegisterRegionRequest request;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"host_1tib", host(uint64_t{1} << 40, true), grpc::StatusCode::INVALID_ARGUMENT,
       "size_bytes=1099511627776 exceeds this host's memory (25769803776 bytes)"},
      {"host_64gib", host(uint64_t{64} << 30, true), grpc::StatusCode::INVALID_ARGUMENT,
       "size_bytes=68719476736 exceeds this host's memory (25769803776 bytes)"},
      {"client_host_past_memory", host(kHost + 1, false), grpc::StatusCode::INVALID_ARGUMENT,
       "size_bytes=25769803777 exceeds this host's memory (25769803776 bytes)"},
      {"client_host_all_memory", host(kHost, false), grpc::StatusCode::OK, ""},
      {"gpu_99", vram(99, 4096), grpc::StatusCode::INVALID_ARGUMENT,
       "device_id=99: no such GPU on this host"},
      {"gpu_int_max", vram(2147483647, 4096), grpc::StatusCode::INVALID_ARGUMENT,
       "device_id=2147483647: no such GPU on this host"},
      {"gpu_past_memory", vram(0, kGpu + 1), grpc::StatusCode::INVALID_ARGUMENT,
       "size_bytes=17179869185 exceeds the memory of GPU 0 (17179869184 bytes)"},
      {"gpu_all_memory", vram(0, kGpu), grpc::StatusCode::OK, ""},
      {"gpu_end_overflows", vram(0, UINT64_MAX), grpc::StatusCode::INVALID_ARGUMENT,
       "size_bytes=18446744073709551615: the region's end overflows a 64-bit offset"},
      {"unknown_total_end_overflows", vram(2, uint64_t{1} << 63),
       grpc::StatusCode::INVALID_ARGUMENT,
       "size_bytes=9223372036854775808: the region's end overflows a 64-bit offset"},
      {"unknown_total_bounds_nothing_else", vram(2, uint64_t{1} << 62), grpc::StatusCode::OK, ""},
      {"gpu_query_fails", vram(1, 4096), grpc::StatusCode::UNAVAILABLE, "device 1 query failed"},
      {"before_the_caller_check", of_pid_1(vram(99, 4096)), grpc::StatusCode::INVALID_ARGUMENT,
       "device_id=99: no such GPU on this host"},
  };
  RegionRegistry* registry = kernel_->region_registry();
  PidMonitor* monitor = kernel_->pid_monitor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = registry->region_count();
    v2::RegisterRegionResponse response;
    grpc::ClientContext client;
    const grpc::Status status = stub_->RegisterRegion(&client, c.request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(registry->region_count(), before + 1);
      EXPECT_TRUE(unregister(response.region().region_id()).ok());
      continue;
    }
    EXPECT_EQ(registry->region_count(), before);
    EXPECT_FALSE(monitor->watching(getpid()));
  }

  // A host whose memory cannot be read bounds nothing but the end.
  store_.set_host_memory_capacity(absl::UnavailableError("Unable to determine host memory capacity"));
  v2::RegisterRegionResponse response;
  grpc::ClientContext client;
  EXPECT_TRUE(stub_->RegisterRegion(&client, host(uint64_t{1} << 40, false), &response).ok());
}

TEST_F(ServiceTest, RegisterRegionBoundsWhatItKeepsAndServesLocalCallersOnly) {
  auto request = [](auto edit) {
    v2::RegisterRegionRequest r;
    r.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
    r.set_owner_pid(getpid());
    r.set_size_bytes(4096);
    r.mutable_host_shared()->set_attach_token("client-shm");
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    v2::RegisterRegionRequest request;
    const char* message;  // empty: registered
  };
  const Case cases[] = {
      {"largest name and session", request([](auto& r) {
         r.set_region_name(std::string(256, 'n'));
         r.set_session_id(std::string(256, 's'));
       }),
       ""},
      {"largest attach token",
       request([](auto& r) { r.mutable_host_shared()->set_attach_token(std::string(1024, 't')); }),
       ""},
      {"name", request([](auto& r) { r.set_region_name(std::string(257, 'n')); }),
       "region_name must be at most 256 bytes, got 257"},
      {"session", request([](auto& r) { r.set_session_id(std::string(300, 's')); }),
       "session_id must be at most 256 bytes, got 300"},
      {"attach token",
       request([](auto& r) { r.mutable_host_shared()->set_attach_token(std::string(1025, 't')); }),
       "host_shared.attach_token must be at most 1024 bytes, got 1025"},
      {"ipc handle", request([](auto& r) {
         r.set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
         r.set_cuda_ipc_handle(std::string(65, 'h'));
       }),
       "cuda_ipc_handle must be at most 64 bytes, got 65"},
      {"unknown fields", request([](auto& r) {
         r.GetReflection()->MutableUnknownFields(&r)->AddLengthDelimited(99, std::string(1 << 20, 'u'));
       }),
       "RegisterRegion request is too large: "},
  };
  RegionRegistry* registry = kernel_->region_registry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = registry->region_count();
    v2::RegisterRegionResponse response;
    grpc::ClientContext client;
    grpc::Status status = stub_->RegisterRegion(&client, c.request, &response);
    if (*c.message == '\0') {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(registry->region_count(), before + 1);
      continue;
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(absl::StartsWith(status.error_message(), c.message)) << status.error_message();
    EXPECT_EQ(registry->region_count(), before);
  }

  // A caller the server cannot place on this host: a connection handed over as a descriptor has
  // the peer "fd:<n>", like any peer that is neither loopback nor a Unix socket.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  grpc::AddInsecureChannelFromFd(server_.get(), pair[0]);
  auto unplaced = v2::StoreDaemonService::NewStub(grpc::CreateInsecureChannelFromFd("", pair[1]));
  const size_t before = registry->region_count();
  for (v2::StoreDaemonService::Stub* stub : {unplaced.get(), remote_stub_.get()}) {
    if (stub == nullptr) continue;  // no non-loopback address on this host
    v2::RegisterRegionResponse response;
    grpc::ClientContext client;
    client.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Status status = stub->RegisterRegion(&client, request([](auto&) {}), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "RegisterRegion is local-only (loopback/UDS)");
  }
  EXPECT_EQ(registry->region_count(), before);
}

TEST_F(ServiceTest, UnregisterRegionChecksAndForceIsLocalOnly) {
  coordinator_->set_in_progress("");
  EXPECT_EQ(unregister("").error_code(), grpc::StatusCode::INVALID_ARGUMENT);  // before the gate
  EXPECT_EQ(unregister("region:x").error_code(), grpc::StatusCode::UNAVAILABLE);
  coordinator_->mark_ready();

  grpc::Status status;
  v2::RegisterRegionResponse region = register_shared(&status);
  ASSERT_TRUE(status.ok());
  const std::string id = region.region().region_id();
  if (remote_stub_ != nullptr) {
    grpc::Status remote = unregister(id, /*force=*/true, remote_stub_.get());
    EXPECT_EQ(remote.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    // Without force a remote owner may still end its region.
  }
  EXPECT_TRUE(unregister(id, /*force=*/true).ok());
  grpc::Status again = unregister(id);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.error_message(), "region_id not found");
}

TEST_F(ServiceTest, EndingOneRegionLeavesTheOwnersWatchAnotherHolds) {
  PidMonitor* monitor = kernel_->pid_monitor();
  ASSERT_FALSE(monitor->watching(getpid()));
  grpc::Status status;
  const std::string lasting = register_shared(&status, /*ttl_ms=*/0).region().region_id();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(monitor->watching(getpid()));
  const std::string timed = register_shared(&status, /*ttl_ms=*/60000).region().region_id();
  ASSERT_TRUE(status.ok());

  // Ending the region with a TTL leaves the watch the other region took.
  ASSERT_TRUE(unregister(timed).ok());
  EXPECT_TRUE(monitor->watching(getpid()));
  ASSERT_TRUE(unregister(lasting).ok());
  EXPECT_FALSE(monitor->watching(getpid()));
}

// A region with a time to live holds a watch on its owner as well, so that it ends with its
// owner rather than when its time runs out; a registration the registry refuses holds none.
class OneRegionServiceTest : public ServiceTest {
  void configure(DaemonOptions* options) override { options->region_capacity = 1; }
};

TEST_F(OneRegionServiceTest, ARegionWithATtlHoldsItsOwnersWatchTooAndARefusalNone) {
  PidMonitor* monitor = kernel_->pid_monitor();
  ASSERT_FALSE(monitor->watching(getpid()));
  grpc::Status status;
  const std::string timed = register_shared(&status, /*ttl_ms=*/60000).region().region_id();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(monitor->watching(getpid()));
  register_shared(&status, /*ttl_ms=*/60000);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  ASSERT_TRUE(unregister(timed).ok());
  EXPECT_FALSE(monitor->watching(getpid()));
}

TEST_F(ServiceTest, RegisterRegionDuringShutdownAnswersUnavailableBeforeTheGate) {
  coordinator_->set_in_progress("still starting");
  kernel_->begin_shutdown();
  grpc::Status status;
  register_shared(&status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "daemon is shutting down");
}

TEST_F(ServiceTest, StableLocalBackingHoldsOneReferenceUntilTheCommunicatorDropsIt) {
  grpc::Status status;
  const std::string id = register_shared(&status, 0, 8192).region().region_id();
  ASSERT_TRUE(status.ok());

  // Without a running communication engine nothing is activated or referenced.
  EXPECT_TRUE(activate(id, 4096).ok());
  EXPECT_TRUE(store_.backings().empty());

  store_.set_engine_running(true);
  grpc::Status too_big = activate(id, 8193);
  EXPECT_EQ(too_big.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(too_big.error_message(), "slot_bytes must not exceed region size");
  grpc::Status wrong_owner = activate(id, 4096, getpid() + 100000);
  EXPECT_EQ(wrong_owner.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(activate("", 1).error_message(), "region_id is required");
  EXPECT_EQ(activate(id, 0).error_message(), "slot_bytes must be > 0");
  // The only check of the owner: the registry itself would take owner 0 as any other.
  for (const int32_t pid : {0, -1}) {
    EXPECT_EQ(activate(id, 4096, pid).error_message(), "owner_pid must be > 0") << pid;
  }
  EXPECT_TRUE(store_.backings().empty());

  ASSERT_TRUE(activate(id, 8192).ok());  // equal to the size is accepted
  ASSERT_EQ(store_.backings().size(), 1u);
  EXPECT_EQ(store_.backings()[0].backing_id, id);
  EXPECT_EQ(store_.backings()[0].bytes, 8192u);
  grpc::Status held = unregister(id);
  EXPECT_EQ(held.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(held.error_message(), "region has active references");

  store_.drop_backings();
  EXPECT_TRUE(unregister(id).ok());

  // A refused backing returns its reference at once.
  const std::string second = register_shared(&status, 0, 8192).region().region_id();
  store_.refuse_backings(absl::InvalidArgumentError("refused"));
  EXPECT_EQ(activate(second, 4096).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(unregister(second).ok());

  // The call is not behind the start-up gate: a daemon still starting activates a backing.
  store_.refuse_backings(absl::OkStatus());
  const std::string third = register_shared(&status, 0, 8192).region().region_id();
  ASSERT_TRUE(status.ok());
  coordinator_->set_in_progress("still starting");
  EXPECT_TRUE(activate(third, 4096).ok());
  coordinator_->mark_ready();
  ASSERT_FALSE(store_.backings().empty());
  EXPECT_EQ(store_.backings().back().backing_id, third);
}

TEST_F(ServiceTest, TransportLocksCheckTheByteSpaceFirstAndTokensAreUnguessable) {
  auto lock = [&](v2::LockTransportChunksRequest request, std::string* token) {
    v2::LockTransportChunksResponse response;
    grpc::ClientContext client;
    grpc::Status status = stub_->LockTransportChunks(&client, request, &response);
    if (token != nullptr) *token = response.lock_token();
    return status;
  };
  v2::LockTransportChunksRequest view_without_id;
  view_without_id.set_artifact_id("a");
  view_without_id.set_device_id(0);
  view_without_id.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(lock(view_without_id, nullptr).error_message(), "byte_space VIEW requires id");
  v2::LockTransportChunksRequest odd_kind;
  odd_kind.mutable_byte_space()->set_kind(static_cast<common::v1::ByteSpaceKind>(9));
  EXPECT_EQ(lock(odd_kind, nullptr).error_message(), "unsupported byte_space kind");

  v2::LockTransportChunksRequest anywhere;
  anywhere.set_artifact_id("a");
  grpc::Status none = lock(anywhere, nullptr);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(none.error_message(), "artifact not resident on any GPU; specify device_id or load");
  store_.set_resident_gpu(absl::InvalidArgumentError(
      "ambiguous artifact residency across multiple GPUs; device_id required"));
  EXPECT_EQ(lock(anywhere, nullptr).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // With a device a lock is made even where nothing is resident; two locks, two tokens.
  v2::LockTransportChunksRequest on_gpu = anywhere;
  on_gpu.set_device_id(1);
  on_gpu.add_chunk_indices(3);
  on_gpu.add_chunk_indices(0);
  std::string first, second;
  ASSERT_TRUE(lock(on_gpu, &first).ok());
  ASSERT_TRUE(lock(on_gpu, &second).ok());
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  std::optional<TransportLockTable::FindResult> held = kernel_->transport_locks()->find_live(first);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(kernel_->transport_locks()->is_locked(held->lock.key));
  EXPECT_EQ(held->lock.chunk_indices, (std::vector<uint32_t>{3, 0}));  // recorded as asked

  auto unlock = [&](const std::string& token) {
    v2::UnlockTransportChunksRequest request;
    request.set_lock_token(token);
    v2::UnlockTransportChunksResponse response;
    grpc::ClientContext client;
    return stub_->UnlockTransportChunks(&client, request, &response);
  };
  EXPECT_TRUE(unlock(first).ok());
  EXPECT_TRUE(kernel_->transport_locks()->is_locked(held->lock.key));
  EXPECT_TRUE(unlock(first).ok());  // twice
  EXPECT_TRUE(unlock("").ok());
  EXPECT_TRUE(unlock("never-issued").ok());
  EXPECT_TRUE(unlock(second).ok());
  EXPECT_FALSE(kernel_->transport_locks()->is_locked(held->lock.key));
}

// Without a store engine the staged export of a leased artifact cannot be made: UNAVAILABLE,
// after the lease's TTL was extended, and no table lock is made in its place.
TEST_F(ServiceTest, WithoutAnEngineALeasedArtifactCannotBeLocked) {
  LipManager* lip = kernel_->lip_manager();
  const LipLeaseKey key{"leased", "", 0};
  LipLease lease;
  lease.artifact_id = "leased";
  lease.owner_pid = getpid();
  lease.ttl_ms = 10000;
  ASSERT_TRUE(lip->register_lease("reg-1", key, lease).ok());
  ASSERT_TRUE(lip->extend_lease_ttl(key, lease.ttl_ms).ok());  // its own TTL runs from here
  const int64_t expiry_before = lip->find_lease(key)->expires_at_ns;
  v2::LockTransportChunksRequest request;
  request.set_artifact_id("leased");
  request.set_device_id(3);
  request.set_extend_ttl_ms(60000);
  request.add_chunk_indices(0);
  v2::LockTransportChunksResponse response;
  grpc::ClientContext client;
  EXPECT_EQ(stub_->LockTransportChunks(&client, request, &response).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_GE(lip->find_lease(key)->expires_at_ns,
            expiry_before + absl::ToInt64Nanoseconds(absl::Seconds(49)))
      << "the lease was not extended by the time the call asked";
  EXPECT_TRUE(kernel_->transport_locks()->list_tokens().empty());
}

// A daemon whose engine serves leases in place from the client's memory.
class LeaseInPlaceServiceTest : public ServiceTest {
 protected:
  static constexpr uint64_t kChunk = 64 * 1024;
  std::shared_ptr<IKernelStore> kernel_store() override {
    auto engine = std::make_shared<testing::FakeKernelStore>();
    engine->set_lease_in_place_store(lip_store_);
    return engine;
  }
  std::shared_ptr<testing::FakeLipStore> lip_store_ =
      std::make_shared<testing::FakeLipStore>(kChunk);
};

// Through the service: the lock of a leased artifact is a staged export of the asked chunks of
// the client's memory, made after the lease's TTL was extended by what the call asks (its own
// key named), and a table lock of the lease's device whatever device_id says; the unlock
// withdraws the chunks and the lock.
TEST_F(LeaseInPlaceServiceTest, ALeasedArtifactIsLockedThroughItsStagedExport) {
  ASSERT_TRUE(cuda::is_fake_backend());
  LipManager* lip = kernel_->lip_manager();
  const testing::DeviceBuffer memory(2 * kChunk, 7);
  const LipLeaseKey key{"leased", "", 0};
  LipLease lease;
  lease.registration_id = "reg-1";
  lease.artifact_id = "leased";
  lease.owner_pid = getpid();
  lease.ttl_ms = 10000;
  lease.total_size = 2 * kChunk;
  lease.segments = {{"s", 0, 0, 2 * kChunk}};
  lease.storages = {{"s", 0, memory.handle, 2 * kChunk, "", 0}};
  lease.verification_json = "{}";
  ASSERT_TRUE(lip->register_lease("reg-1", key, lease).ok());
  ASSERT_TRUE(lip->extend_lease_ttl(key, lease.ttl_ms).ok());  // its own TTL runs from here
  const int64_t expiry_before = lip->find_lease(key)->expires_at_ns;

  auto lock = [&](const v2::LockTransportChunksRequest& request,
                  v2::LockTransportChunksResponse* response) {
    grpc::ClientContext client;
    return stub_->LockTransportChunks(&client, request, response);
  };
  v2::LockTransportChunksRequest request;
  request.set_artifact_id("leased");
  request.set_device_id(3);
  request.set_extend_ttl_ms(60000);
  request.add_chunk_indices(1);
  v2::LockTransportChunksResponse locked;
  const grpc::Status status = lock(request, &locked);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(absl::StartsWith(locked.lock_token(), "lipx_")) << locked.lock_token();
  EXPECT_EQ(locked.verification_json(), "{}");
  EXPECT_EQ(kernel_->transport_locks()->list_tokens(),
            std::vector<std::string>{locked.lock_token()});
  store::loading::ReplicaKey on_gpu{"leased", std::nullopt,
                                    store::replica::GpuUuidRegistry::instance().gpu_location(0), 0};
  EXPECT_TRUE(kernel_->transport_locks()->is_locked(on_gpu));
  on_gpu.device = store::replica::GpuUuidRegistry::instance().gpu_location(3);
  EXPECT_FALSE(kernel_->transport_locks()->is_locked(on_gpu));
  const std::string chunk = "leased_GPU_chunk_1";
  EXPECT_EQ(lip_store_->comm().read(chunk), memory.text().substr(kChunk));
  // Extended by the 60 s asked from the call on, not by the lease's own 10 s.
  EXPECT_GE(lip->find_lease(key)->expires_at_ns,
            expiry_before + absl::ToInt64Nanoseconds(absl::Seconds(49)))
      << "the lease was not extended by the time the call asked";

  v2::UnlockTransportChunksRequest unlock;
  unlock.set_lock_token(locked.lock_token());
  v2::UnlockTransportChunksResponse unlocked;
  grpc::ClientContext unlock_client;
  EXPECT_TRUE(stub_->UnlockTransportChunks(&unlock_client, unlock, &unlocked).ok());
  EXPECT_FALSE(lip_store_->comm().has(chunk));
  EXPECT_TRUE(kernel_->transport_locks()->list_tokens().empty());

  // A view lock never takes the lease-in-place path.
  v2::LockTransportChunksRequest view = request;
  view.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  view.mutable_byte_space()->set_id("v1");
  v2::LockTransportChunksResponse view_locked;
  EXPECT_TRUE(lock(view, &view_locked).ok());
  EXPECT_EQ(kernel_->transport_locks()->list_tokens().size(), 1u);
  ASSERT_TRUE(lip->revoke("reg-1").ok());
}

TEST_F(ServiceTest, ReplicaFetchAndPayloadChunksWithoutTheirManagers) {
  {
    v2::BeginReplicaFetchRequest request;  // empty view and transport: the view is named first
    v2::BeginReplicaFetchResponse response;
    grpc::ClientContext client;
    EXPECT_EQ(stub_->BeginReplicaFetch(&client, request, &response).error_message(),
              "view_id is required");
  }
  {
    v2::BeginReplicaFetchRequest request;
    request.set_view_id("v");
    request.set_transport_id("t");
    request.set_device_type(v2::DEVICE_TYPE_DISK);
    v2::BeginReplicaFetchResponse response;
    grpc::ClientContext client;
    ASSERT_TRUE(stub_->BeginReplicaFetch(&client, request, &response).ok());
    EXPECT_FALSE(response.managed());
  }
  {
    // The kernel's broker answers; without capability keys it serves no reference.
    v2::FetchPayloadRefChunkResponse response;
    grpc::ClientContext client;
    grpc::Status status = stub_->FetchPayloadRefChunk(&client, {}, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "payload_ref is required");
    v2::FetchPayloadRefChunkRequest request;
    request.set_payload_ref("token");
    request.set_artifact_id("a");
    grpc::ClientContext again;
    ASSERT_TRUE(stub_->FetchPayloadRefChunk(&again, request, &response).ok());
    EXPECT_EQ(response.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
    EXPECT_EQ(response.message(), "capability tokens are required for payload_ref transport");
  }
}

TEST(ServingPartsTest, PeerTlsThatMakesNoCredentialsStopsTheStart) {
  FakeServiceStore store;
  DaemonOptions options;
  options.daemon_id = "d1";
  options.cpu_shared_memory_enabled = false;
  options.client_tls.enabled = true;
  options.client_tls.cert_chain_pem = "-----BEGIN CERTIFICATE-----";  // a chain without its key
  absl::StatusOr<KernelParts> parts =
      make_serving_parts(nullptr, &store, options, nullptr, nullptr, nullptr,
                         EngineSizes{1 << 20, 4096, 512});
  EXPECT_EQ(parts.status().code(), absl::StatusCode::kInvalidArgument) << parts.status();
}

TEST(ServingPartsTest, PeerHopsAreMutualOnlyWhereTheDaemonsCheckClientCertificates) {
  for (const bool client_ca : {false, true}) {
    SCOPED_TRACE(client_ca);
    FakeServiceStore store;
    DaemonOptions options;
    options.daemon_id = "d1";
    options.cpu_shared_memory_enabled = false;
    options.client_tls.enabled = true;
    options.client_tls.cert_chain_pem = "-----BEGIN CERTIFICATE-----";
    options.client_tls.private_key_pem = "-----BEGIN PRIVATE KEY-----";
    options.client_tls.client_ca_present = client_ca;
    if (client_ca) options.client_tls.client_ca_pem = "-----BEGIN CERTIFICATE-----";
    absl::StatusOr<KernelParts> parts = make_serving_parts(
        nullptr, &store, options, nullptr, nullptr, nullptr, EngineSizes{1 << 20, 4096, 512});
    ASSERT_TRUE(parts.ok()) << parts.status();
    PayloadTransportBroker* broker = static_cast<DaemonKernel&>(*parts->kernel).payload_broker();
    ASSERT_NE(broker, nullptr);
    EXPECT_NE(broker->options().peer_channel_credentials, nullptr);
    EXPECT_EQ(broker->options().peer_mutual_tls, client_ca);
  }
}

TEST(TransportCallsTest, PayloadChunksWithoutABrokerAreRefused) {
  TransportDeps deps;
  grpc::ServerContext server_context;
  RpcContext context("FetchPayloadRefChunk", &server_context, false);
  v2::FetchPayloadRefChunkRequest request;
  request.set_payload_ref("token");
  request.set_artifact_id("a");
  v2::FetchPayloadRefChunkResponse response;
  const grpc::Status single = fetch_payload_ref_chunk(deps, context, request, response);
  v2::FetchBatchPayloadRefChunkRequest batch_request;
  batch_request.set_batch_payload_ref("token");
  v2::FetchBatchPayloadRefChunkResponse batch_response;
  const grpc::Status batch =
      fetch_batch_payload_ref_chunk(deps, context, batch_request, batch_response);
  for (const grpc::Status& status : {single, batch}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "payload transport broker unavailable");
  }
}

// LockTransportChunks of artifact "a" on GPU 0: the lock token, or empty when refused.
std::string lock_a_on_gpu_0(const TransportDeps& deps, RpcContext& context) {
  v2::LockTransportChunksRequest request;
  request.set_artifact_id("a");
  request.set_device_id(0);
  v2::LockTransportChunksResponse response;
  if (!lock_transport_chunks(deps, context, request, response).ok()) return "";
  return response.lock_token();
}

// What a lock would keep is bounded before anything is looked up or locked: its ids, its chunk
// indices, its device and the extension it asks of a leased artifact, each refused
// INVALID_ARGUMENT naming the bound; then the table's own bounds, RESOURCE_EXHAUSTED.
TEST(TransportCallsTest, ALockPastItsBoundsIsRefusedAndLocksNothing) {
  grpc::ServerContext server_context;
  RpcContext context("LockTransportChunks", &server_context, false);
  TransportLockTable table(120);
  TransportDeps deps{nullptr, &table, nullptr, nullptr};
  struct Case {
    const char* name;
    std::function<void(v2::LockTransportChunksRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"artifact id", [](auto& r) { r.set_artifact_id(std::string(1025, 'a')); },
       grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is longer than 1024 bytes"},
      {"view id",
       [](auto& r) {
         r.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
         r.mutable_byte_space()->set_id(std::string(1025, 'v'));
       },
       grpc::StatusCode::INVALID_ARGUMENT, "byte_space.id is longer than 1024 bytes"},
      {"chunk indices",
       [](auto& r) {
         for (int i = 0; i <= 65536; ++i) r.add_chunk_indices(i);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "chunk_indices holds 65537 indices; at most 65536 a lock"},
      {"negative device", [](auto& r) { r.set_device_id(-1); }, grpc::StatusCode::INVALID_ARGUMENT,
       "device_id must be >= 0"},
      {"an extension past the longest lock life", [](auto& r) { r.set_extend_ttl_ms(600001); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "extend_ttl_ms is longer than the longest lock life of 600000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::LockTransportChunksRequest request;
    request.set_artifact_id("a");
    request.set_device_id(0);
    c.change(request);
    v2::LockTransportChunksResponse response;
    const grpc::Status s = lock_transport_chunks(deps, context, request, response);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_TRUE(response.lock_token().empty());
    EXPECT_TRUE(table.list_tokens().empty());
  }
  // At the bounds themselves a lock is made; past the caller's share of the table, none.
  v2::LockTransportChunksRequest widest;
  widest.set_artifact_id(std::string(1024, 'a'));
  widest.set_device_id(0);
  widest.set_extend_ttl_ms(600000);
  for (int i = 0; i < 65536; ++i) widest.add_chunk_indices(i);
  v2::LockTransportChunksResponse response;
  ASSERT_TRUE(lock_transport_chunks(deps, context, widest, response).ok());
  for (uint64_t held = 1; held < TransportLockTable::kCapacity / 4; ++held) {
    ASSERT_FALSE(lock_a_on_gpu_0(deps, context).empty()) << held;
  }
  widest.clear_chunk_indices();
  const grpc::Status full = lock_transport_chunks(deps, context, widest, response);
  EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(),
            "transport lock capacity exceeded for callers that cannot be identified: 1024 "
            "entries, a quarter of the 4096");
}

// A lock of a TTL of 0 holds its replica not even at the instant it is made (one of a TTL does),
// yet stays in the table until the unlock takes it.
TEST(TransportCallsTest, AZeroTtlLockIsExpiredAtOnceAndTheUnlockClearsIt) {
  store::loading::ReplicaKey a_on_gpu_0;
  a_on_gpu_0.artifact_id = "a";
  a_on_gpu_0.device = store::replica::GpuUuidRegistry::instance().gpu_location(0);
  const auto at_once = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
  grpc::ServerContext server_context;
  RpcContext context("LockTransportChunks", &server_context, false);
  TransportLockTable lasting(120, at_once);
  TransportDeps lasting_deps{nullptr, &lasting, nullptr, nullptr};
  ASSERT_FALSE(lock_a_on_gpu_0(lasting_deps, context).empty());
  EXPECT_TRUE(lasting.is_locked(a_on_gpu_0));

  TransportLockTable table(0, at_once);
  TransportDeps deps{nullptr, &table, nullptr, nullptr};
  const std::string token = lock_a_on_gpu_0(deps, context);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(table.list_tokens().size(), 1u);
  EXPECT_FALSE(table.is_locked(a_on_gpu_0)) << "a lock of no time to live held its replica";
  v2::UnlockTransportChunksRequest unlock;
  unlock.set_lock_token(token);
  v2::UnlockTransportChunksResponse unlocked;
  EXPECT_TRUE(unlock_transport_chunks(deps, context, unlock, unlocked).ok());
  EXPECT_TRUE(table.list_tokens().empty());
}

// The unlock names its token on its span, as logs name keys: what a trace reader sees cannot
// unlock anything.
TEST(TransportCallsTest, TheUnlockSpanNamesTheTokenWithoutItsRandomPart) {
  auto processor = std::make_unique<common::otel::testing::RecordingSpanProcessor>();
  common::otel::testing::RecordingSpanProcessor* spans = processor.get();
  common::otel::set_tracer_provider(std::make_shared<common::otel::SdkTracerProvider>(
      std::move(processor), std::make_unique<common::otel::AlwaysOnSampler>()));
  TransportLockTable table(120);
  TransportDeps deps{nullptr, &table, nullptr, nullptr};
  grpc::ServerContext server_context;
  std::string token;
  {
    RpcContext context("LockTransportChunks", &server_context, false);
    token = lock_a_on_gpu_0(deps, context);
  }
  ASSERT_FALSE(token.empty());
  {
    RpcContext context("UnlockTransportChunks", &server_context, false);
    v2::UnlockTransportChunksRequest unlock;
    unlock.set_lock_token(token);
    v2::UnlockTransportChunksResponse unlocked;
    EXPECT_TRUE(unlock_transport_chunks(deps, context, unlock, unlocked).ok());
  }
  const std::vector<common::otel::SpanData> ended = spans->spans_named("UnlockTransportChunks");
  common::otel::set_tracer_provider(nullptr);  // owns `spans`
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(common::otel::testing::attribute_string(ended[0].attributes, "mw.lock.token"),
            common::key_for_log(token));
  EXPECT_EQ(common::key_for_log(token), "<random>");
  EXPECT_TRUE(table.list_tokens().empty());
}

// Artifact "cgid:leased" of two chunks, leased in place on GPU 0 from the client's memory, and a
// lock table of `lock_ttl_seconds` beside it.
struct LeasedArtifact {
  static constexpr uint64_t kChunk = 64 * 1024;
  static constexpr int64_t kNow = 1'000'000'000;

  explicit LeasedArtifact(int64_t lock_ttl_seconds = 120) : table(lock_ttl_seconds) {
    lease.registration_id = "reg-l";
    lease.artifact_id = "cgid:leased";
    lease.owner_pid = getpid();
    lease.ttl_ms = 1000;
    lease.expires_at_ns = kNow + 1000 * 1000000;
    lease.total_size = 2 * kChunk;
    lease.segments = {{"s", 0, 0, 2 * kChunk}};
    lease.storages = {{"s", 0, memory.handle, 2 * kChunk, "", 0}};
    lease.verification_json = R"({"key_points":[1]})";
    EXPECT_TRUE(lip.register_lease("reg-l", key, lease).ok());
  }
  ~LeasedArtifact() { EXPECT_TRUE(lip.revoke("reg-l").ok()); }

  // LockTransportChunks of the artifact's chunk 1 (device 3: ignored, the lease names its own).
  grpc::Status lock(RpcContext& context, std::optional<uint32_t> extend_ttl_ms,
                    v2::LockTransportChunksResponse& response) {
    v2::LockTransportChunksRequest request;
    request.set_artifact_id("cgid:leased");
    request.set_device_id(3);
    if (extend_ttl_ms.has_value()) request.set_extend_ttl_ms(*extend_ttl_ms);
    request.add_chunk_indices(1);
    return lock_transport_chunks(deps, context, request, response);
  }

  std::shared_ptr<testing::FakeLipStore> lip_store =
      std::make_shared<testing::FakeLipStore>(kChunk);
  RegionRegistry regions{RegionRegistry::Options{}};
  LipManager lip{lip_store, &regions, [] { return kNow; }};
  const testing::DeviceBuffer memory{2 * kChunk, 7};
  LipLease lease;
  const LipLeaseKey key{"cgid:leased", "", 0};
  TransportLockTable table;
  TransportDeps deps{nullptr, &table, &lip, lip_store.get()};
  const std::string chunk = "cgid:leased_GPU_chunk_1";
};

// An artifact leased in place is locked by a staged export of the asked chunks of the client's
// memory: the answer carries the export's token and the lease's verification text, the table
// holds the lock under that token, a TTL of 0 leaves the lease's expiry alone, and the unlock
// withdraws the chunks and the lock.
TEST(TransportCallsTest, ALeasedArtifactIsLockedByAStagedExportOfItsChunks) {
  ASSERT_TRUE(cuda::is_fake_backend());
  LeasedArtifact leased;
  grpc::ServerContext server_context;
  RpcContext context("LockTransportChunks", &server_context, false);
  constexpr int64_t kNow = LeasedArtifact::kNow;

  struct Case {
    const char* name;
    std::optional<uint32_t> extend_ttl_ms;
    int64_t want_expires_at_ns;
  };
  const Case cases[] = {
      {"no_extension", std::nullopt, kNow + 1000 * 1000000},
      {"zero_leaves_the_lease", 0, kNow + 1000 * 1000000},
      {"extended", 60000, kNow + int64_t{60000} * 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::LockTransportChunksResponse response;
    const grpc::Status status = leased.lock(context, c.extend_ttl_ms, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(absl::StartsWith(response.lock_token(), "lipx_")) << response.lock_token();
    EXPECT_EQ(response.verification_json(), leased.lease.verification_json);
    EXPECT_EQ(leased.table.list_tokens(), std::vector<std::string>{response.lock_token()});
    EXPECT_EQ(leased.lip.find_lease(leased.key)->expires_at_ns, c.want_expires_at_ns);
    EXPECT_EQ(leased.lip_store->comm().read(leased.chunk),
              leased.memory.text().substr(LeasedArtifact::kChunk));

    v2::UnlockTransportChunksRequest unlock;
    unlock.set_lock_token(response.lock_token());
    v2::UnlockTransportChunksResponse unlocked;
    EXPECT_TRUE(unlock_transport_chunks(leased.deps, context, unlock, unlocked).ok());
    EXPECT_FALSE(leased.lip_store->comm().has(leased.chunk));
    EXPECT_TRUE(leased.table.list_tokens().empty());
  }
}

// A staged export is a lock of the table: past the caller's share or the table's chunk indices
// it is refused before anything of the client's memory is registered or its lease extended, and
// one that nobody unlocks ends with the lock's life.
TEST(TransportCallsTest, AStagedExportCountsInTheLockTableAndEndsWithItsLife) {
  ASSERT_TRUE(cuda::is_fake_backend());
  grpc::ServerContext server_context;
  RpcContext context("LockTransportChunks", &server_context, false);
  struct Case {
    const char* name;
    std::function<void(TransportDeps&, RpcContext&)> fill;  // the caller's locks already held
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"within_the_bounds", [](TransportDeps&, RpcContext&) {}, grpc::StatusCode::OK, ""},
      {"past_the_callers_share",
       [](TransportDeps& deps, RpcContext& context) {
         for (uint64_t held = 0; held < TransportLockTable::kCapacity / 4; ++held) {
           ASSERT_FALSE(lock_a_on_gpu_0(deps, context).empty()) << held;
         }
       },
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "transport lock capacity exceeded for callers that cannot be identified: 1024 entries, a "
       "quarter of the 4096"},
      {"past_the_chunk_indices_in_all",
       [](TransportDeps& deps, RpcContext& context) {
         v2::LockTransportChunksRequest widest;
         widest.set_artifact_id("a");
         widest.set_device_id(0);
         for (uint32_t i = 0; i < TransportDeps::kMaxLockChunkIndices; ++i) {
           widest.add_chunk_indices(i);
         }
         for (uint64_t n = 0;
              n < TransportLockTable::kMaxChunkIndices / widest.chunk_indices_size(); ++n) {
           v2::LockTransportChunksResponse response;
           ASSERT_TRUE(lock_transport_chunks(deps, context, widest, response).ok()) << n;
         }
       },
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "transport lock chunk indices exceeded: 1048576 held, at most 1048576 in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeasedArtifact leased;
    c.fill(leased.deps, context);
    const size_t held = leased.table.list_tokens().size();
    v2::LockTransportChunksResponse response;
    const grpc::Status status = leased.lock(context, 60000, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    if (!status.ok()) {
      EXPECT_TRUE(response.lock_token().empty());
      EXPECT_EQ(leased.table.list_tokens().size(), held);
      EXPECT_EQ(leased.lip.census().staged_exports, 0u);
      EXPECT_FALSE(leased.lip_store->comm().has(leased.chunk));
      EXPECT_EQ(leased.lip.find_lease(leased.key)->expires_at_ns, leased.lease.expires_at_ns);
      continue;
    }
    EXPECT_EQ(leased.table.list_tokens().size(), held + 1);
    EXPECT_EQ(leased.lip.census().staged_exports, 1u);
    ASSERT_TRUE(leased.lip_store->comm().has(leased.chunk));
  }

  // A lock of no life is expired at once: the sweep that clears it withdraws its export.
  LeasedArtifact leased(/*lock_ttl_seconds=*/0);
  v2::LockTransportChunksResponse response;
  ASSERT_TRUE(leased.lock(context, std::nullopt, response).ok());
  ASSERT_TRUE(leased.lip_store->comm().has(leased.chunk));
  LockTtlTask(&leased.table, {}, [&](const std::string& token) {
    leased.lip.release_staged_export(token, leased.lip_store.get()).IgnoreError();
  }).run();
  EXPECT_TRUE(leased.table.list_tokens().empty());
  EXPECT_EQ(leased.lip.census().staged_exports, 0u);
  EXPECT_FALSE(leased.lip_store->comm().has(leased.chunk));
}

// FetchPayloadRefChunk and FetchBatchPayloadRefChunk refuse a request without its references
// before the broker is asked anything.
TEST(TransportCallsTest, PayloadChunkRequestsWithoutTheirNamesAreRefused) {
  PayloadTransportBroker broker("d", nullptr, nullptr, nullptr, {});
  TransportDeps deps;
  deps.payload_broker = &broker;
  grpc::ServerContext server_context;
  RpcContext context("FetchPayloadRefChunk", &server_context, false);
  struct Case {
    const char* name;
    std::string payload_ref, artifact_id;
    const char* message;
  };
  const Case cases[] = {
      {"no_payload_ref", "", "a", "payload_ref is required"},
      {"no_artifact_id", "token", "", "artifact_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::FetchPayloadRefChunkRequest request;
    request.set_payload_ref(c.payload_ref);
    request.set_artifact_id(c.artifact_id);
    v2::FetchPayloadRefChunkResponse response;
    const grpc::Status status = fetch_payload_ref_chunk(deps, context, request, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.message);
  }
  v2::FetchBatchPayloadRefChunkRequest batch_request;
  v2::FetchBatchPayloadRefChunkResponse batch_response;
  const grpc::Status batch =
      fetch_batch_payload_ref_chunk(deps, context, batch_request, batch_response);
  EXPECT_EQ(batch.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(batch.error_message(), "batch_payload_ref is required");
}

// The transport calls over a derived-view export manager: view locks and replica fetches are
// counted on their export; a refused fetch undoes its lock; expired view locks end their fetch.
TEST(TransportCallsTest, ViewFetchesAreCountedOnTheirExports) {
  auto views_store = std::make_shared<testing::FakeDerivedViewStore>();
  SessionLifecycleManager leases(nullptr, nullptr, nullptr, nullptr);
  DerivedViewExportManager views(views_store, &leases, nullptr, {});
  TransportLockTable table(120);
  TransportDeps deps{nullptr, &table, nullptr, nullptr, nullptr, &views};
  grpc::ServerContext server_context;
  RpcContext context("LockTransportChunks", &server_context, false);

  store::loading::ReplicaKey gpu_view{
      "a", "v", store::replica::GpuUuidRegistry::instance().gpu_location(0), 0};
  store::loading::ReplicaKey cpu_view{"a", "v", {store::DeviceKey::Kind::kCpu, -1, ""}, 0};
  ASSERT_TRUE(views.retain_or_refresh(gpu_view).ok());
  ASSERT_TRUE(views.retain_or_refresh(cpu_view).ok());
  auto fetches = [&](const store::loading::ReplicaKey& key) {
    return views.entry(key)->active_fetches;
  };
  auto lock_view = [&](const std::string& view, std::string* token) {
    v2::LockTransportChunksRequest request;
    request.set_artifact_id("a");
    request.set_device_id(0);
    request.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
    request.mutable_byte_space()->set_id(view);
    v2::LockTransportChunksResponse response;
    grpc::Status status = lock_transport_chunks(deps, context, request, response);
    *token = response.lock_token();
    return status;
  };
  auto unlock = [&](const std::string& token) {
    v2::UnlockTransportChunksRequest request;
    request.set_lock_token(token);
    v2::UnlockTransportChunksResponse response;
    EXPECT_TRUE(unlock_transport_chunks(deps, context, request, response).ok());
  };

  std::string token;
  ASSERT_TRUE(lock_view("v", &token).ok());
  EXPECT_EQ(fetches(gpu_view), 1u);
  unlock(token);
  EXPECT_EQ(fetches(gpu_view), 0u);
  ASSERT_TRUE(lock_view("not-exported", &token).ok());  // no managed export: still a lock
  EXPECT_EQ(table.list_tokens().size(), 1u);
  unlock(token);
  store::loading::ReplicaKey pending = gpu_view;
  pending.view_id = "preparing";
  ASSERT_TRUE(views.reserve(pending, 10).ok());
  grpc::Status refused = lock_view("preparing", &token);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(table.list_tokens().empty());  // the lock was undone

  struct Case {
    const char* name;
    v2::DeviceType type;
    std::optional<int32_t> device;
    std::string view;
    grpc::StatusCode code;
    bool managed;
  };
  const Case cases[] = {
      {"cpu_export", v2::DEVICE_TYPE_CPU, std::nullopt, "v", grpc::StatusCode::OK, true},
      {"gpu_export", v2::DEVICE_TYPE_GPU, 0, "v", grpc::StatusCode::OK, true},
      {"unmanaged", v2::DEVICE_TYPE_CPU, std::nullopt, "other", grpc::StatusCode::OK, false},
      {"gpu_without_device", v2::DEVICE_TYPE_GPU, std::nullopt, "v",
       grpc::StatusCode::INVALID_ARGUMENT, false},
      {"disk", v2::DEVICE_TYPE_DISK, std::nullopt, "v", grpc::StatusCode::INVALID_ARGUMENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::BeginReplicaFetchRequest request;
    request.set_transport_id(std::string("t-") + c.name);
    request.set_artifact_id("a");
    request.set_view_id(c.view);
    request.set_device_type(c.type);
    if (c.device.has_value()) request.set_device_id(*c.device);
    v2::BeginReplicaFetchResponse response;
    grpc::Status status = begin_replica_fetch(deps, context, request, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(response.managed(), c.managed);
  }
  EXPECT_EQ(fetches(cpu_view), 1u);
  EXPECT_EQ(fetches(gpu_view), 1u);
  {
    // A view, then a transport id within the bound of ids (the fetch keeps it for its life), are
    // asked for before anything else; the end of a fetch asks the same of its transport id.
    struct Case {
      const char* name;
      std::string view;
      std::string transport;
      std::string message;  // empty: served
    };
    const Case cases[] = {
        {"no_view", "", "t", "view_id is required"},
        {"no_transport_id", "v", "", "transport_id is required"},
        {"longest_transport_id", "v", std::string(1024, 't'), ""},
        {"transport_id_past_the_bound", "v", std::string(1025, 't'),
         "transport_id is longer than 1024 bytes"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      v2::BeginReplicaFetchRequest request;
      request.set_artifact_id("a");
      request.set_view_id(c.view);
      request.set_transport_id(c.transport);
      request.set_device_type(v2::DEVICE_TYPE_CPU);
      v2::BeginReplicaFetchResponse response;
      grpc::Status status = begin_replica_fetch(deps, context, request, response);
      EXPECT_EQ(status.error_message(), c.message);
      EXPECT_EQ(status.error_code(),
                c.message.empty() ? grpc::StatusCode::OK : grpc::StatusCode::INVALID_ARGUMENT);
      if (c.view.empty()) continue;
      v2::EndReplicaFetchRequest end;
      end.set_transport_id(c.transport);
      v2::EndReplicaFetchResponse ended;
      status = end_replica_fetch(deps, context, end, ended);
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(fetches(cpu_view), 1u);  // the one fetch made was ended
  }
  {  // the end's reason reaches the manager as given, "rpc_end_fetch" when absent
    common::memory::testing::LogCapture log(/*verbosity=*/2);
    v2::EndReplicaFetchRequest end;
    end.set_transport_id("t-no-reason");
    v2::EndReplicaFetchResponse ended;
    ASSERT_TRUE(end_replica_fetch(deps, context, end, ended).ok());
    EXPECT_TRUE(ended.managed());  // the manager exists, whether or not it knew the fetch
    end.set_transport_id("t-empty-reason");
    end.set_reason("");
    ASSERT_TRUE(end_replica_fetch(deps, context, end, ended).ok());
    EXPECT_EQ(log.count("fetch_id=t-no-reason reason=rpc_end_fetch"), 1) << log.text();
    EXPECT_EQ(log.count("fetch_id=t-empty-reason reason=\n"), 1) << log.text();
  }
  v2::EndReplicaFetchRequest end;
  end.set_transport_id("t-cpu_export");
  v2::EndReplicaFetchResponse ended;
  ASSERT_TRUE(end_replica_fetch(deps, context, end, ended).ok());
  EXPECT_TRUE(ended.managed());
  EXPECT_EQ(fetches(cpu_view), 0u);

  // Expired view locks end their fetch, whether the sweep or an unlock meets them first.
  TransportLockTable expired(0);
  TransportDeps expired_deps{nullptr, &expired, nullptr, nullptr, nullptr, &views};
  deps = expired_deps;
  std::string swept, unlocked;
  ASSERT_TRUE(lock_view("v", &swept).ok());
  ASSERT_TRUE(lock_view("v", &unlocked).ok());
  EXPECT_EQ(fetches(gpu_view), 3u);
  unlock(unlocked);
  LockTtlTask(&expired, [&](const std::string& t, const std::string& reason) {
    views.end_fetch(t, reason);
  }).run();
  EXPECT_EQ(fetches(gpu_view), 1u);  // the replica fetch still runs
}

// The same daemon with a client of a scripted global store.
class GlobalStoreServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    auto server = marrowgate::testing::ScriptedServer::start_global_store();
    ASSERT_TRUE(server.ok()) << server.status();
    global_store_server_ = std::move(*server);
    client_ = std::make_shared<store::components::GlobalStoreClient>(
        store::components::GlobalStoreClient::Options{.global_store_addr =
                                                          global_store_server_->address()});
    ASSERT_TRUE(client_->connect().ok());
    ServiceTest::SetUp();
  }
  std::shared_ptr<store::components::IGlobalStoreClient> global_store() override { return client_; }

  std::unique_ptr<marrowgate::testing::ScriptedServer> global_store_server_;
  std::shared_ptr<store::components::GlobalStoreClient> client_;
};

TEST_F(GlobalStoreServiceTest, RegisterGroupVersionSetAnswersFromTheGlobalStoreReply) {
  namespace gs = global_store::v1;
  auto call = [&](const v2::RegisterGroupVersionSetRequest& request,
                  v2::RegisterGroupVersionSetResponse* response) {
    grpc::ClientContext client;
    return stub_->RegisterGroupVersionSet(&client, request, response);
  };
  v2::RegisterGroupVersionSetRequest request;
  v2::RegisterGroupVersionSetResponse response;
  EXPECT_EQ(call(request, &response).error_message(), "realization_kind is required");
  request.set_realization_kind(v2::GROUP_REALIZATION_KIND_PER_PART_SELECTION);
  EXPECT_EQ(call(request, &response).error_message(), "parts must not be empty");
  v2::GroupVersionSetPart* part = request.add_parts();
  part->set_part_id("p0");
  part->mutable_selection()->set_artifact_id("cgid:a");
  part->set_selection_hash("h");
  request.set_namespace_("ns");
  request.set_key("k");

  struct Case {
    const char* name;
    int status;
    grpc::StatusCode code;
    const char* message;
  };
  const Case failures[] = {
      {"unspecified", gs::STATUS_UNSPECIFIED, grpc::StatusCode::UNKNOWN, "STATUS_UNSPECIFIED"},
      {"error", gs::STATUS_ERROR, grpc::StatusCode::UNKNOWN, "STATUS_ERROR"},
      {"unnamed", 99, grpc::StatusCode::UNKNOWN, "RegisterGroupVersionSet failed"},
      {"not found", gs::STATUS_NOT_FOUND, grpc::StatusCode::NOT_FOUND, "STATUS_NOT_FOUND"},
      {"timed out", gs::STATUS_TIMED_OUT, grpc::StatusCode::DEADLINE_EXCEEDED, "STATUS_TIMED_OUT"},
      {"busy", gs::STATUS_TOO_MANY_REQUESTS, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "STATUS_TOO_MANY_REQUESTS"},
      {"sync", gs::STATUS_STATE_SYNC_REQUIRED, grpc::StatusCode::FAILED_PRECONDITION,
       "STATUS_STATE_SYNC_REQUIRED"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    gs::RegisterGroupVersionSetResponse reply;
    reply.set_status(static_cast<gs::Status>(c.status));
    reply.mutable_version_set()->set_version_set_id("ignored");
    global_store_server_->script("RegisterGroupVersionSet",
                                 marrowgate::testing::ScriptedAnswer::ok(reply));
    v2::RegisterGroupVersionSetResponse out;
    grpc::Status status = call(request, &out);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_FALSE(out.has_version_set());
  }

  gs::RegisterGroupVersionSetResponse ok;
  ok.set_status(gs::STATUS_OK);
  ok.mutable_version_set()->set_version_set_id("vs-1");
  ok.mutable_version_set()->set_manifest_generation(3);
  ok.set_realization_kind(gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION);
  ok.add_parts()->set_part_id("p0");
  global_store_server_->script("RegisterGroupVersionSet",
                               marrowgate::testing::ScriptedAnswer::ok(ok));
  ASSERT_TRUE(call(request, &response).ok());
  EXPECT_EQ(response.version_set().version_set_id(), "vs-1");
  EXPECT_EQ(response.version_set().manifest_generation(), 3u);
  EXPECT_EQ(response.realization_kind(), v2::GROUP_REALIZATION_KIND_PER_PART_SELECTION);
  ASSERT_EQ(response.parts_size(), 1);

  std::vector<marrowgate::testing::RecordedCall> sent =
      global_store_server_->calls("RegisterGroupVersionSet");
  ASSERT_FALSE(sent.empty());
  const auto& forwarded = sent.back().request_as<gs::RegisterGroupVersionSetRequest>();
  EXPECT_FALSE(forwarded.has_key_generation());  // absent, not a zero generation
  EXPECT_EQ(forwarded.realization_kind(), gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION);
  EXPECT_EQ(forwarded.parts(0).selection().artifact_id(), "cgid:a");
  EXPECT_EQ(forwarded.namespace_(), "ns");

  request.set_key_generation(0);
  global_store_server_->script("RegisterGroupVersionSet",
                               marrowgate::testing::ScriptedAnswer::ok(ok));
  ASSERT_TRUE(call(request, &response).ok());
  EXPECT_TRUE(global_store_server_->calls("RegisterGroupVersionSet")
                  .back()
                  .request_as<gs::RegisterGroupVersionSetRequest>()
                  .has_key_generation());
}

// The kernel's worker directory answers from the global store's list of active workers.
TEST_F(GlobalStoreServiceTest, ListDirectoryWorkersAnswersFromTheGlobalStore) {
  auto registered = client_->register_worker({.node_id = "node-b",
                                              .node_address = "10.0.0.9",
                                              .grpc_port = 50051,
                                              .p2p_port = 7000,
                                              .daemon_id = "daemon-b",
                                              .capability_flags = 0x08});
  ASSERT_TRUE(registered.ok()) << registered.status();
  grpc::ClientContext client;
  v2::ListDirectoryWorkersResponse response;
  ASSERT_TRUE(stub_->ListDirectoryWorkers(&client, {}, &response).ok());
  ASSERT_EQ(response.workers_size(), 1);
  EXPECT_EQ(response.workers(0).daemon_id(), "daemon-b");
  EXPECT_EQ(response.workers(0).worker_id(), registered->worker_id);
  EXPECT_EQ(response.workers(0).daemon_address(), "10.0.0.9:50051");
  EXPECT_EQ(response.workers(0).capability_flags(), 0x08u);
  EXPECT_EQ(response.authority_mode(), "GLOBAL_STORE_BACKED");
  EXPECT_EQ(response.cache_epoch(), 1u);
}

// The serving binding calls through the servicer, on the kernel's binding and handle-lease
// tables, with serving prefetch on and an in-memory global store. No store engine: a prefetch
// that passes every check is refused by the binding's create.
class ServingBindingCallsTest : public ServiceTest {
 protected:
  // Spans are recorded from before the daemon starts until it has stopped.
  void SetUp() override {
    // The members name their GPU by this UUID: one the daemon manages, as GPU 0.
    gpu0_uuid_ = store::replica::GpuUuidRegistry::instance().gpu_location(0).uuid;
    store::replica::GpuUuidRegistry::instance().register_device(0, "GPU-serving-0");
    auto processor = std::make_unique<common::otel::testing::RecordingSpanProcessor>();
    spans_ = processor.get();
    common::otel::set_tracer_provider(std::make_shared<common::otel::SdkTracerProvider>(
        std::move(processor), std::make_unique<common::otel::AlwaysOnSampler>()));
    ServiceTest::SetUp();
  }
  void TearDown() override {
    ServiceTest::TearDown();
    server_.reset();
    common::otel::set_tracer_provider(nullptr);
    store::replica::GpuUuidRegistry::instance().register_device(0, gpu0_uuid_);
  }
  std::string gpu0_uuid_;
  void configure(DaemonOptions* options) override {
    options->serving_prefetch.enabled = true;
    // The handle-lease plane exists with a socket path; nothing here listens on it.
    const char* tmp = std::getenv("TEST_TMPDIR");
    options->local_handle_socket_path =
        absl::StrCat(tmp != nullptr ? tmp : "/tmp", "/handles.sock");
  }
  std::shared_ptr<store::components::IGlobalStoreClient> global_store() override { return store_; }

  static v2::TargetLayout layout() {
    v2::TargetLayout out;
    out.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    v2::StorageEntry* storage = out.add_storages();
    storage->set_storage_id("s0");
    storage->set_storage_length(4096);
    v2::TargetTensorOffset* offset = out.add_offsets();
    offset->set_name("w");
    offset->set_storage_id("s0");
    offset->set_logical_length(4096);
    return out;
  }
  static op::ServingBindingTarget member(const std::string& id) {
    op::ServingBindingTarget target;
    target.set_runtime("runtime-1");
    target.set_device_uuid("GPU-serving-0");
    target.set_serving_build_digest("build-1");
    target.mutable_member()->set_member_id(id);
    op::ServingBindingResolvedLayout* resolved = target.mutable_resolved_layout();
    resolved->set_binding_layout_id("layout-1");
    resolved->set_target_layout(layout().SerializeAsString());
    resolved->set_target_index_bytes(R"({"w":[0,4096,[4096],[1],"torch.uint8",0]})");
    resolved->set_target_layout_hash("layout-hash");
    resolved->set_tensor_schema_hash("schema-1");
    *resolved->mutable_member() = target.member();
    resolved->mutable_source_reuse()->set_mode(
        op::SERVING_BINDING_SOURCE_REUSE_MODE_CHECKPOINT_TO_SERVING);
    return target;
  }
  static v2::PrefetchServingBindingRequest prefetch_of(const std::string& member_id) {
    v2::PrefetchServingBindingRequest request;
    request.mutable_source_selection()->set_artifact_id("mi2:a");
    *request.mutable_serving_binding_target() = member(member_id);
    return request;
  }
  grpc::Status prefetch(const v2::PrefetchServingBindingRequest& request,
                        v2::PrefetchServingBindingResponse* response) {
    grpc::ClientContext client;
    return stub_->PrefetchServingBinding(&client, request, response);
  }
  grpc::Status acquire(const v2::AcquireBindingValueRequest& request,
                       v2::AcquireBindingValueResponse* response) {
    grpc::ClientContext client;
    return stub_->AcquireBindingValue(&client, request, response);
  }

  // A retained serving binding `id` with current value "v1", as a prefetch leaves it.
  BindingRegistry::RecordHandle serving_record(const std::string& id) {
    auto record = std::make_shared<BindingRegistry::Record>();
    record->binding_id = id;
    {
      absl::MutexLock lock(&record->mu);
      record->binding_layout_id = "layout-1";
      record->retained = true;
      record->state = v2::BINDING_STATE_READY_LOCAL;
      record->binding_value_id = "v1";
      record->seal_generation = 1;
      record->daemon_id = "d1";
      record->daemon_session_id = "session-1";
      record->device_uuid = "GPU-serving-0";
      record->member.set_member_id("m0");
      record->target_layout_hash = "layout-hash";
      record->tensor_schema_hash = "schema-1";
      record->serving_build_digest = "build-1";
      record->reservation_capability_id = "capability:" + id + ":v1";
      record->local_serving_ref = "binding-local:" + id + ":v1";
    }
    EXPECT_TRUE(bindings().insert(record).ok());
    return record;
  }
  // What a runtime presents to acquire `id` by its local serving ref.
  static v2::AcquireBindingValueRequest by_serving_ref(const std::string& id) {
    v2::AcquireBindingValueRequest request;
    request.set_local_serving_ref("binding-local:" + id + ":v1");
    request.set_caller_pid(getpid());
    request.set_expected_device_uuid("GPU-serving-0");
    request.mutable_expected_member()->set_member_id("m0");
    request.set_expected_tensor_schema_hash("schema-1");
    request.set_expected_serving_build_digest("build-1");
    return request;
  }
  // ... and by its binding value ref with the reservation capability.
  static v2::AcquireBindingValueRequest by_value_ref(const std::string& id) {
    v2::AcquireBindingValueRequest request = by_serving_ref(id);
    request.clear_local_serving_ref();
    request.set_expected_daemon_id("d1");
    request.set_expected_daemon_session_id("session-1");
    request.set_expected_target_layout_hash("layout-hash");
    publication::v1::BindingValueRef* ref = request.mutable_binding_value_ref();
    ref->set_binding_id(id);
    ref->set_binding_layout_id("layout-1");
    ref->set_binding_value_id("v1");
    ref->set_seal_generation(1);
    op::BindingReservationCapability* capability = request.mutable_reservation_capability();
    capability->set_capability_id("capability:" + id + ":v1");
    *capability->mutable_binding_value_ref() = *ref;
    capability->set_daemon_id("d1");
    capability->set_daemon_session_id("session-1");
    capability->set_device_uuid("GPU-serving-0");
    *capability->mutable_member() = request.expected_member();
    return request;
  }
  static int32_t attachments(const BindingRegistry::RecordHandle& record) {
    absl::MutexLock lock(&record->mu);
    return record->attachment_refs;
  }
  BindingRegistry& bindings() { return *kernel_->binding_registry(); }
  size_t leases() {
    return kernel_->handle_lease_registry()->lease_count(HandleLeaseRegistry::Kind::kExternalCuda);
  }

  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  common::otel::testing::RecordingSpanProcessor* spans_ = nullptr;
};

TEST_F(ServingBindingCallsTest, APrefetchIsRefusedInCheckOrderBeforeAnythingIsMade) {
  using Change = std::function<void(v2::PrefetchServingBindingRequest&)>;
  auto target = [](v2::PrefetchServingBindingRequest& r) {
    return r.mutable_serving_binding_target();
  };
  auto resolved = [](v2::PrefetchServingBindingRequest& r) {
    return r.mutable_serving_binding_target()->mutable_resolved_layout();
  };
  struct Case {
    const char* name;
    Change change;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no target", [](auto& r) { r.clear_serving_binding_target(); },
       grpc::StatusCode::INVALID_ARGUMENT, "serving prefetch target is required"},
      {"set without members", [](auto& r) { r.mutable_serving_binding_set_target(); },
       grpc::StatusCode::INVALID_ARGUMENT, "serving binding set target requires members"},
      {"set with one bad member",
       [](auto& r) {
         auto* set = r.mutable_serving_binding_set_target();
         *set->add_members() = member("m0");
         *set->add_members() = member("m1");
         set->mutable_members(1)->clear_runtime();
       },
       grpc::StatusCode::INVALID_ARGUMENT, "serving target runtime is required"},
      {"runtime", [&](auto& r) { target(r)->clear_runtime(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "serving target runtime is required"},
      {"device", [&](auto& r) { target(r)->clear_device_uuid(); },
       grpc::StatusCode::INVALID_ARGUMENT, "serving target device_uuid is required"},
      {"build", [&](auto& r) { target(r)->clear_serving_build_digest(); },
       grpc::StatusCode::INVALID_ARGUMENT, "serving target serving_build_digest is required"},
      {"member", [&](auto& r) { target(r)->mutable_member()->clear_member_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "serving target member is required"},
      {"no resolved layout", [&](auto& r) { target(r)->clear_resolved_layout(); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "serving target resolved_layout is required before allocation"},
      {"incomplete", [&](auto& r) { resolved(r)->clear_tensor_schema_hash(); },
       grpc::StatusCode::FAILED_PRECONDITION, "serving target resolved_layout is incomplete"},
      {"no index", [&](auto& r) { resolved(r)->clear_target_index_bytes(); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "serving target layout/index bytes are required before allocation"},
      {"not a layout", [&](auto& r) { resolved(r)->set_target_layout("\xff\xff"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "serving target resolved_layout.target_layout must be a TargetLayout proto"},
      {"layout without offsets",
       [&](auto& r) {
         v2::TargetLayout bare = layout();
         bare.clear_offsets();
         resolved(r)->set_target_layout(bare.SerializeAsString());
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "serving target TargetLayout requires storages and offsets"},
      {"member group differs",
       [&](auto& r) { resolved(r)->mutable_member()->set_group_id("other"); },
       grpc::StatusCode::FAILED_PRECONDITION, "serving target resolved_layout member mismatch"},
      {"topology differs",
       [&](auto& r) { resolved(r)->mutable_topology()->set_schema_topology_digest("t2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "serving target resolved_layout topology mismatch"},
      {"no source artifact", [](auto& r) { r.mutable_source_selection()->clear_artifact_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "source_selection.artifact_id is required"},
      {"published ready",
       [](auto& r) { r.set_requested_readiness(op::SERVING_BINDING_READINESS_PUBLISHED_READY); },
       grpc::StatusCode::UNIMPLEMENTED, "serving_published_ready promotion is not implemented"},
      {"transform required",
       [&](auto& r) {
         resolved(r)->mutable_source_reuse()->set_mode(
             op::SERVING_BINDING_SOURCE_REUSE_MODE_SERVING_TRANSFORM_REQUIRED);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "serving transform required before allocation"},
      {"no reuse mode", [&](auto& r) { resolved(r)->clear_source_reuse(); },
       grpc::StatusCode::FAILED_PRECONDITION, "serving source reuse mode is unsupported"},
      {"unsupported reuse mode",
       [&](auto& r) {
         resolved(r)->mutable_source_reuse()->set_mode(
             op::SERVING_BINDING_SOURCE_REUSE_MODE_UNSUPPORTED);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "serving source reuse mode is unsupported"},
      {"copy plan", [&](auto& r) { resolved(r)->set_copy_plan_bytes("plan"); },
       grpc::StatusCode::UNIMPLEMENTED, "serving binding mapped copy plans are not implemented"},
      // The request's source is looked at before the member's reuse mode.
      {"no source artifact, unsupported reuse mode",
       [&](auto& r) {
         r.mutable_source_selection()->clear_artifact_id();
         resolved(r)->mutable_source_reuse()->set_mode(
             op::SERVING_BINDING_SOURCE_REUSE_MODE_UNSUPPORTED);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "source_selection.artifact_id is required"},
      {"every check passed", [](auto&) {}, grpc::StatusCode::FAILED_PRECONDITION,
       "store engine is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PrefetchServingBindingRequest request = prefetch_of("m0");
    c.change(request);
    v2::PrefetchServingBindingResponse response;
    const grpc::Status status = prefetch(request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_FALSE(response.has_operation_ref());
  }
  EXPECT_EQ(bindings().size(), 0u);
  EXPECT_EQ(leases(), 0u);
}

// Each member of a set runs as a whole call of its own (its own plan on the call's span) and
// fails on its own; with no member served, nothing is retired and the set is not partial.
TEST_F(ServingBindingCallsTest, ASetRunsEveryMemberAsItsOwnCall) {
  v2::PrefetchServingBindingRequest request;
  request.mutable_source_selection()->set_artifact_id("mi2:a");
  request.set_operation_id("");
  op::ServingBindingSetTarget* set = request.mutable_serving_binding_set_target();
  set->set_group_id("g1");
  *set->add_members() = member("m0");
  *set->add_members() = member("m1");
  v2::PrefetchServingBindingResponse response;
  const grpc::Status status = prefetch(request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.operation_ref().operation_id(), "prefetch-serving-binding-set");
  EXPECT_EQ(response.operation_ref().authority_scope_id(), "g1");
  EXPECT_EQ(response.status().state(), op::OPERATION_STATE_FAILED);
  EXPECT_EQ(response.status().message(), "serving binding set materialization failed");
  op::PrefetchServingBindingSetResult result;
  ASSERT_TRUE(response.status().result().UnpackTo(&result));
  EXPECT_TRUE(result.members().empty());
  EXPECT_FALSE(result.partial());
  ASSERT_EQ(result.member_failures_size(), 2);
  EXPECT_EQ(result.member_failures(0).member().member_id(), "m0");
  EXPECT_EQ(result.member_failures(0).code(), "FAILED_PRECONDITION");
  EXPECT_EQ(result.member_failures(0).message(), "store engine is not available");
  EXPECT_EQ(result.member_failures(1).member().member_id(), "m1");
  EXPECT_EQ(result.member_failures(1).message(), "store engine is not available");
  EXPECT_EQ(result.member_failures(1).phase(), "member_materialization");
  // The last plan written onto the span is the last member's own: a single retained binding.
  std::vector<common::otel::SpanData> ended = spans_->spans_named("PrefetchServingBinding");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(
      common::otel::testing::attribute_string(ended[0].attributes, "mw.realization.target_kind"),
      "retained_binding");
  EXPECT_EQ(common::otel::testing::attribute_string(ended[0].attributes,
                                                    "mw.realization.resource_export"),
            "binding_reservation");
  EXPECT_EQ(bindings().size(), 0u);
}

// A member that this daemon cannot serve as asked (its reuse mode, its copy plan, or the request's
// source and readiness, which every member shares) fails as a member of its own: the call answers
// OK with a failed operation and every other member is still tried.
TEST_F(ServingBindingCallsTest, ASetMemberThatCannotBeServedFailsAloneAndTheRestAreTried) {
  using Change = std::function<void(v2::PrefetchServingBindingRequest&)>;
  auto second = [](v2::PrefetchServingBindingRequest& r) {
    return r.mutable_serving_binding_set_target()->mutable_members(1)->mutable_resolved_layout();
  };
  struct Failure {
    const char* code;
    const char* message;
  };
  const Failure unmade = {"FAILED_PRECONDITION", "store engine is not available"};
  struct Case {
    const char* name;
    Change change;
    std::vector<Failure> failures;  // of m0, m1, m2 in order
  };
  const std::vector<Case> cases = {
      {"second member reuse mode unsupported",
       [&](auto& r) {
         second(r)->mutable_source_reuse()->set_mode(
             op::SERVING_BINDING_SOURCE_REUSE_MODE_UNSUPPORTED);
       },
       {unmade, {"FAILED_PRECONDITION", "serving source reuse mode is unsupported"}, unmade}},
      {"second member needs a transform",
       [&](auto& r) {
         second(r)->mutable_source_reuse()->set_mode(
             op::SERVING_BINDING_SOURCE_REUSE_MODE_SERVING_TRANSFORM_REQUIRED);
       },
       {unmade, {"FAILED_PRECONDITION", "serving transform required before allocation"}, unmade}},
      {"second member copy plan", [&](auto& r) { second(r)->set_copy_plan_bytes("plan"); },
       {unmade,
        {"UNIMPLEMENTED", "serving binding mapped copy plans are not implemented"},
        unmade}},
      {"no source artifact", [](auto& r) { r.mutable_source_selection()->clear_artifact_id(); },
       std::vector<Failure>(3, {"INVALID_ARGUMENT", "source_selection.artifact_id is required"})},
      {"published ready",
       [](auto& r) { r.set_requested_readiness(op::SERVING_BINDING_READINESS_PUBLISHED_READY); },
       std::vector<Failure>(
           3, {"UNIMPLEMENTED", "serving_published_ready promotion is not implemented"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PrefetchServingBindingRequest request;
    request.mutable_source_selection()->set_artifact_id("mi2:a");
    op::ServingBindingSetTarget* set = request.mutable_serving_binding_set_target();
    set->set_group_id("g1");
    for (const char* id : {"m0", "m1", "m2"}) *set->add_members() = member(id);
    c.change(request);
    v2::PrefetchServingBindingResponse response;
    const grpc::Status status = prefetch(request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.status().state(), op::OPERATION_STATE_FAILED);
    op::PrefetchServingBindingSetResult result;
    ASSERT_TRUE(response.status().result().UnpackTo(&result));
    ASSERT_EQ(result.member_failures_size(), 3);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(result.member_failures(i).member().member_id(), absl::StrCat("m", i));
      EXPECT_EQ(result.member_failures(i).code(), c.failures[i].code);
      EXPECT_EQ(result.member_failures(i).message(), c.failures[i].message);
      EXPECT_EQ(result.member_failures(i).phase(), "member_materialization");
    }
    EXPECT_FALSE(result.partial());
  }
  EXPECT_EQ(bindings().size(), 0u);
  EXPECT_EQ(leases(), 0u);
}

// Both serving calls answer local callers only, and an acquire names a real process: a caller on
// another host is refused before its request is looked at, a pid of 0 or less before anything.
TEST_F(ServingBindingCallsTest, ServingCallsRefuseRemoteCallersAndPidsThatNameNoProcess) {
  serving_record("b0");
  for (int32_t pid : {0, -1}) {
    SCOPED_TRACE(pid);
    v2::AcquireBindingValueRequest request = by_serving_ref("b0");
    request.set_caller_pid(pid);
    v2::AcquireBindingValueResponse response;
    const grpc::Status status = acquire(request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "caller_pid is required");
  }
  if (remote_stub_ == nullptr) GTEST_SKIP() << "no non-loopback address on this host";
  {
    grpc::ClientContext client;
    v2::AcquireBindingValueResponse response;
    const grpc::Status status =
        remote_stub_->AcquireBindingValue(&client, by_serving_ref("b0"), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "AcquireBindingValue is local-only (loopback/UDS)");
  }
  {
    grpc::ClientContext client;
    v2::PrefetchServingBindingResponse response;
    const grpc::Status status =
        remote_stub_->PrefetchServingBinding(&client, prefetch_of("m0"), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "PrefetchServingBinding is local-only (loopback/UDS)");
  }
  EXPECT_EQ(attachments(kernel_->binding_registry()->find("b0").value()), 0);
  EXPECT_EQ(leases(), 0u);
}

// A retained binding by its local serving ref: the runtime's expectations in order, each refusal
// leaving no lease and no acquisition; the owner of a binding that is not retained is served
// without one.
TEST_F(ServingBindingCallsTest, ALocalServingRefAcquireChecksEveryExpectationInOrder) {
  enum class Change { kNone, kRetired, kOtherOwner, kNoValue, kBeingWritten };
  struct Case {
    const char* name;
    Change record;
    std::function<void(v2::AcquireBindingValueRequest&)> request;
    grpc::StatusCode code;
    std::string message;
  };
  const auto same = [](auto&) {};
  const Change none = Change::kNone;
  const std::vector<Case> cases = {
      {"no device", none, [](auto& q) { q.clear_expected_device_uuid(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_device_uuid is required"},
      {"no member", none, [](auto& q) { q.clear_expected_member(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_member is required"},
      {"no schema", none, [](auto& q) { q.clear_expected_tensor_schema_hash(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_tensor_schema_hash is required"},
      {"no build", none, [](auto& q) { q.clear_expected_serving_build_digest(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_serving_build_digest is required"},
      {"unknown ref", none, [](auto& q) { q.set_local_serving_ref("binding-local:x:y"); },
       grpc::StatusCode::NOT_FOUND, ""},
      {"retired", Change::kRetired, same, grpc::StatusCode::FAILED_PRECONDITION,
       "binding is retired"},
      {"not retained, another owner", Change::kOtherOwner, same,
       grpc::StatusCode::FAILED_PRECONDITION, "binding is not retained"},
      {"no current value", Change::kNoValue, same, grpc::StatusCode::FAILED_PRECONDITION,
       "binding has no current value"},
      {"daemon", none, [](auto& q) { q.set_expected_daemon_id("d2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "daemon_id mismatch"},
      {"session", none, [](auto& q) { q.set_expected_daemon_session_id("session-2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "daemon_session_id mismatch"},
      {"device", none, [](auto& q) { q.set_expected_device_uuid("GPU-other"); },
       grpc::StatusCode::FAILED_PRECONDITION, "device_uuid mismatch"},
      {"member group", none, [](auto& q) { q.mutable_expected_member()->set_group_id("g2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "member mismatch"},
      {"layout", none, [](auto& q) { q.set_expected_target_layout_hash("layout-2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "target_layout_hash mismatch"},
      {"schema", none, [](auto& q) { q.set_expected_tensor_schema_hash("schema-2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "tensor_schema_hash mismatch"},
      {"build", none, [](auto& q) { q.set_expected_serving_build_digest("build-2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "serving_build_digest mismatch"},
      // Past every expectation: its memory is not handed out while its bytes change.
      {"being written", Change::kBeingWritten, same, grpc::StatusCode::FAILED_PRECONDITION,
       "binding is not ready"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = absl::StrCat("b", n++);
    BindingRegistry::RecordHandle record = serving_record(id);
    {
      absl::MutexLock lock(&record->mu);
      record->retired = c.record == Change::kRetired;
      if (c.record == Change::kOtherOwner) {
        record->retained = false;
        record->owner_pid = getpid() + 1;
      }
      if (c.record == Change::kNoValue) record->binding_value_id.clear();
      if (c.record == Change::kBeingWritten) record->state = v2::BINDING_STATE_MUTABLE;
    }
    v2::AcquireBindingValueRequest request = by_serving_ref(id);
    c.request(request);
    v2::AcquireBindingValueResponse response;
    const grpc::Status status = acquire(request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_TRUE(response.lease_token().empty());
    EXPECT_EQ(attachments(record), 0);
  }
  EXPECT_EQ(leases(), 0u);

  // The owner of a binding that is not retained: served, nothing recorded.
  BindingRegistry::RecordHandle owned = serving_record("owned");
  {
    absl::MutexLock lock(&owned->mu);
    owned->retained = false;
    owned->owner_pid = getpid();
  }
  v2::AcquireBindingValueResponse response;
  const grpc::Status served = acquire(by_serving_ref("owned"), &response);
  ASSERT_TRUE(served.ok()) << served.error_message();
  EXPECT_FALSE(response.lease_token().empty());
  EXPECT_EQ(response.current_value().binding_value_id(), "v1");
  EXPECT_EQ(attachments(owned), 0);
  EXPECT_EQ(leases(), 1u);
}

// A retained binding acquired twice counts two acquisitions from the first one's time; when the
// lease registry refuses the caller's lease, by either road, the count is back where it was.
TEST_F(ServingBindingCallsTest, ARefusedLeaseGivesTheAcquisitionBack) {
  BindingRegistry::RecordHandle record = serving_record("kept");
  v2::AcquireBindingValueResponse response;
  ASSERT_TRUE(acquire(by_serving_ref("kept"), &response).ok());
  absl::Time first;
  {
    absl::MutexLock lock(&record->mu);
    first = record->first_attached_at;
  }
  EXPECT_NE(first, absl::InfinitePast());
  const grpc::Status by_ref = acquire(by_value_ref("kept"), &response);
  ASSERT_TRUE(by_ref.ok()) << by_ref.error_message();
  EXPECT_EQ(attachments(record), 2);
  {
    absl::MutexLock lock(&record->mu);
    EXPECT_EQ(record->first_attached_at, first);
  }

  // Fill this process's share of the lease registry (a quarter of it).
  HandleLeaseRegistry& registry = *kernel_->handle_lease_registry();
  std::vector<std::string> fillers;
  while (true) {
    absl::StatusOr<std::string> token = registry.register_cleanup_lease(getpid(), [] {});
    if (!token.ok()) {
      EXPECT_TRUE(absl::IsResourceExhausted(token.status())) << token.status();
      break;
    }
    fillers.push_back(*std::move(token));
  }
  for (const v2::AcquireBindingValueRequest& request :
       {by_serving_ref("kept"), by_value_ref("kept")}) {
    const grpc::Status refused = acquire(request, &response);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(),
              absl::StrCat("handle lease registry capacity exceeded for owner_pid=", getpid(),
                           ": 1024 entries per process, a quarter of the 4096"));
    EXPECT_EQ(attachments(record), 2);
  }
  for (const std::string& token : fillers) EXPECT_TRUE(registry.release(token).ok());
}

// A staged value of a group realization is handed out only once its transaction is published;
// every other answer of the global store refuses the acquire, and an aborted transaction drops
// the staged value the caller proved it holds.
TEST_F(ServingBindingCallsTest, AGroupAcquireWaitsForThePublishedTransaction) {
  namespace gs = global_store::v1;
  auto record = std::make_shared<BindingRegistry::Record>();
  record->binding_id = "g";
  {
    absl::MutexLock lock(&record->mu);
    record->binding_layout_id = "layout-1";
    record->owner_pid = getpid();
  }
  ASSERT_TRUE(bindings().insert(record).ok());
  StagedBindingValue staged;
  staged.transaction_id = "txn-1";
  staged.version_set_id = "vs-1";
  staged.part_id = "p1";
  staged.binding_value_id = "s1";
  staged.staging_token = "stage:token";
  staged.staging_epoch = 1;
  ASSERT_TRUE(bindings().stage_value("g", staged, absl::Now()).ok());
  v2::AcquireBindingValueRequest request;
  request.set_caller_pid(getpid());
  request.mutable_binding_value_ref()->set_binding_id("g");
  request.mutable_binding_value_ref()->set_binding_layout_id("layout-1");
  request.mutable_binding_value_ref()->set_binding_value_id("s1");
  v2::GroupRealizationAcquireRef* group = request.mutable_group_realization_acquire();
  group->set_part_id("p1");
  group->set_staging_token("stage:token");

  v2::AcquireBindingValueResponse response;
  // The request's transaction id is looked at before the global store is.
  store_->set_connected(false);
  grpc::Status status = acquire(request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "group_realization_acquire.transaction_id is required");
  group->set_transaction_id("txn-1");
  status = acquire(request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "GlobalStoreClient is required for group-aware acquire");
  store_->set_connected(true);

  struct Case {
    const char* name;
    gs::Status status;
    gs::GroupRealizationState state;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"timed out", gs::STATUS_TIMED_OUT, gs::GROUP_REALIZATION_STATE_PREPARING,
       grpc::StatusCode::DEADLINE_EXCEEDED,
       "group realization transaction is not published before deadline"},
      {"not found", gs::STATUS_NOT_FOUND, gs::GROUP_REALIZATION_STATE_UNSPECIFIED,
       grpc::StatusCode::NOT_FOUND, "group realization transaction not found"},
      {"preparing", gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_PREPARING,
       grpc::StatusCode::FAILED_PRECONDITION, "group realization transaction is not published"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::WaitGroupRealizationPublishedResponse reply;
    reply.set_status(c.status);
    reply.set_state(c.state);
    store_->set_reply("wait_group_realization_published", reply);
    status = acquire(request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(bindings().get_staged_value("g", "s1").ok());
  }
  // Asked without waiting, the store gets deadline 0; a wait of 0 ms waits 1 ms.
  group->set_wait_for_publish(true);
  group->set_wait_timeout_ms(0);
  const int64_t before = absl::ToUnixNanos(absl::Now());
  acquire(request, &response);
  const int64_t after = absl::ToUnixNanos(absl::Now());
  std::vector<gs::WaitGroupRealizationPublishedRequest> asked =
      store_->requests<gs::WaitGroupRealizationPublishedRequest>(
          "wait_group_realization_published");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].deadline_unix_nanos(), 0);
  EXPECT_EQ(asked[0].transaction_id(), "txn-1");
  EXPECT_GE(asked[3].deadline_unix_nanos(), before + 1000000);
  EXPECT_LE(asked[3].deadline_unix_nanos(), after + 1000000);
  // The wait runs within the client's own budget whatever wait the request asks for: a request
  // cannot hold the call past it.
  group->set_wait_timeout_ms(600000);
  acquire(request, &response);
  EXPECT_EQ(store_->timeouts("wait_group_realization_published"),
            (std::vector<std::optional<absl::Duration>>(5, std::nullopt)));

  // Aborted: terminal; the staged value goes, and a second acquire is refused the same way.
  gs::WaitGroupRealizationPublishedResponse aborted;
  aborted.set_status(gs::STATUS_OK);
  aborted.set_state(gs::GROUP_REALIZATION_STATE_ABORTED);
  store_->set_reply("wait_group_realization_published", aborted);
  // A request that cannot show the staging token (ids chosen by any caller) drops nothing.
  group->set_staging_token("stage:guessed");
  status = acquire(request, &response);
  EXPECT_EQ(status.error_message(), "group realization transaction is terminal but not published");
  EXPECT_TRUE(bindings().get_staged_value("g", "s1").ok());
  group->set_staging_token("stage:token");
  for (int i = 0; i < 2; ++i) {
    status = acquire(request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "group realization transaction is terminal but not published");
    EXPECT_TRUE(absl::IsNotFound(bindings().get_staged_value("g", "s1").status()));
  }
  {
    absl::MutexLock lock(&record->mu);
    EXPECT_EQ(record->last_staged_drop_reason, "group_realization_terminal_not_published");
  }
  EXPECT_EQ(leases(), 0u);
}

}  // namespace
}  // namespace marrowgate::daemon
