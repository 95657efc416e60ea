// Publications and serving acquisitions of one daemon process with the scripted global store: a
// client's owned binding is published as a replica with the token its create handed out and
// retired again, after which the token publishes nothing; a peer walks the publication's routed
// gate path; a published replica's deregistration waits for a peer's transport-chunk lock on it
// to end; a runtime process that acquired a prefetched serving binding and mapped it is killed,
// and its acquisition ends with it while the binding stays for the next runtime.
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/testing/eventually.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;
namespace gs = marrowgate::global_store::v1;
namespace op = marrowgate::operation::v1;
namespace rc = marrowgate::daemon::materialization_request_common;
using common::testing::eventually;
using daemon::testing::ClientProcess;

class PublicationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    // The runtime processes open IPC handles of the daemon's simulated GPU.
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    serve_peer_road(*store_);
    acknowledge_replica_withdrawals(*store_);
    gs::ReportProgressiveCoverageResponse covered;
    covered.set_status(gs::STATUS_OK);
    store_->answer_always("ReportProgressiveCoverage", ScriptedAnswer::ok(covered));

    TestDaemon::Setup setup;
    setup.name = absl::StrCat("publication-",
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setup.global_store_address = store_->address();
    setup.capability_secret = "publication-process-test-key";  // publication tokens are signed
    setup.section_lines["serving_prefetch"] =
        "  enabled: true\n  same_daemon_acquire_enabled: true\n";
    setup.section_lines["lifecycle"] = "  proc_check_interval: 200ms\n";
    auto daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    uuid_ = gpu_uuids_from_log(daemon_->process().all()).at(0);

    model_ = write_safetensors_model(daemon_->storage_root() / "model", 5000, 7);
    v2::ImportArtifactFromPathRequest request;
    request.set_path(model_.dir.string());
    v2::ImportArtifactFromPathResponse imported;
    grpc::Status status = call(&v2::StoreDaemonService::Stub::ImportArtifactFromPath, request,
                               imported);
    ASSERT_TRUE(status.ok()) << status.error_message();
    artifact_id_ = imported.artifact_id();
    index_text_ = imported.canonical_index_bytes();
    absl::StatusOr<rc::ParsedCanonicalIndex> index = rc::parse_canonical_index_json(index_text_);
    ASSERT_TRUE(index.ok()) << index.status();
    index_ = *std::move(index);
  }
  void TearDown() override {
    stub_.reset();
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
    daemon_.reset();  // before the store it talks to
  }

  template <typename Req, typename Resp>
  grpc::Status call(grpc::Status (v2::StoreDaemonService::Stub::*method)(grpc::ClientContext*,
                                                                          const Req&, Resp*),
                    const Req& request, Resp& response) {
    return call_with_deadline(*stub_, method, request, response, absl::Seconds(60));
  }

  // The model's canonical layout on the first GPU: one storage, each tensor at its offset.
  v2::TargetLayout canonical_layout() const {
    v2::TargetLayout layout;
    layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    v2::StorageEntry* s = layout.add_storages();
    s->set_storage_id("s0");
    s->set_device_id(0);
    s->set_storage_length(index_.total_bytes);
    for (const auto& [name, entry] : index_.entries) {
      v2::TargetTensorOffset* o = layout.add_offsets();
      o->set_name(name);
      o->set_storage_id("s0");
      o->set_storage_offset(entry.offset);
      o->set_logical_length(entry.size);
    }
    return layout;
  }

  // "OFFSET+LENGTH,..." of the model's tensors in the canonical layout and the SHA-256 digests of
  // their bytes, in the same order (what serving_client reports of a mapping).
  std::pair<std::string, std::string> ranges_and_digests() const {
    std::vector<std::string> ranges, digests;
    for (const auto& [name, entry] : index_.entries) {
      ranges.push_back(absl::StrCat(entry.offset, "+", entry.size));
      const std::string& bytes = model_.tensors.at(name).bytes;
      const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
      digests.push_back(common::to_lower_hex(digest.data(), digest.size()));
    }
    return {absl::StrJoin(ranges, ","), absl::StrJoin(digests, ",")};
  }

  // An owned binding of the model for this process and the request that publishes its value with
  // the token its create handed out; a test failure when the create fails.
  void owned_binding_publish_request(v2::PublishTargetReplicaRequest* publish) {
    v2::CreateOwnedBindingRequest create;
    create.mutable_source_selection()->set_artifact_id(artifact_id_);
    *create.mutable_target_layout() = canonical_layout();
    create.set_target_index_bytes(index_text_);
    create.set_pid(getpid());
    create.set_device_uuid(uuid_);
    create.set_binding_layout_id("layout-model");
    v2::CreateOwnedBindingResponse created;
    grpc::Status status = call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, create, created);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    ASSERT_FALSE(created.binding_current_value_publication_token().empty());

    publish->set_binding_current_value_publication_token(
        created.binding_current_value_publication_token());
    publish->mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
    publish->set_owner_pid(getpid());
  }

  // The same binding's value published as a replica: the request and its answer, a test failure
  // when either call fails.
  void publish_owned_binding(v2::PublishTargetReplicaRequest* publish,
                             v2::PublishTargetReplicaResponse* published) {
    owned_binding_publish_request(publish);
    if (::testing::Test::HasFatalFailure()) return;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::PublishTargetReplica, *publish, *published);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    ASSERT_FALSE(published->lease_id().empty());
    ASSERT_FALSE(published->replica_id().empty());
  }

  // The reply byte of a release of `token` on the local handle socket.
  int release_reply(const std::string& token) {
    daemon::testing::LocalHandleRequest request;
    request.opcode = 2;  // release
    request.token = token;
    daemon::testing::LocalHandleReply reply =
        daemon::testing::local_handle_request(daemon_->local_handle_socket(), request);
    if (reply.fd >= 0) close(reply.fd);
    return reply.status;
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::string uuid_;
  SafetensorsModel model_;
  std::string artifact_id_;
  std::string index_text_;
  rc::ParsedCanonicalIndex index_;
};

// PublishTargetReplica of an owned binding's value registers the client's memory as a replica;
// RetirePublishedReplica of its lease takes it out of the store and the daemon; the token then
// publishes nothing more.
TEST_F(PublicationProcessTest, ARetiredPublicationsTokenIsRefused) {
  v2::PublishTargetReplicaRequest publish;
  v2::PublishTargetReplicaResponse published;
  publish_owned_binding(&publish, &published);
  if (HasFatalFailure()) return;
  const std::vector<RecordedCall> registered = store_->calls("RegisterReplica");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].request_as<gs::RegisterReplicaRequest>().artifact_id(), artifact_id_);

  // Another owner is refused before anything is retired.
  v2::RetirePublishedReplicaRequest retire;
  retire.set_artifact_id(artifact_id_);
  retire.set_lease_id(published.lease_id());
  retire.set_owner_pid(getpid() + 1);
  v2::RetirePublishedReplicaResponse retired;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::RetirePublishedReplica, retire, retired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << status.error_message();
  EXPECT_TRUE(store_->calls("MarkReplicaUnavailable").empty());

  retire.set_owner_pid(getpid());
  status = call(&v2::StoreDaemonService::Stub::RetirePublishedReplica, retire, retired);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(retired.removed());
  const std::vector<RecordedCall> marked = store_->calls("MarkReplicaUnavailable");
  // By the retirement and again as the publication record ends: the published replica only.
  ASSERT_FALSE(marked.empty());
  for (const RecordedCall& c : marked) {
    EXPECT_EQ(c.request_as<gs::MarkReplicaUnavailableRequest>().replica_id(),
              published.replica_id());
  }
  // The lease is gone: a second retirement finds nothing.
  status = call(&v2::StoreDaemonService::Stub::RetirePublishedReplica, retire, retired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();

  // The token is spent: it publishes nothing again, and nothing more is registered.
  v2::PublishTargetReplicaResponse again;
  status = call(&v2::StoreDaemonService::Stub::PublishTargetReplica, publish, again);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_EQ(status.error_message(), "binding_current_value_publication_token is no longer valid");
  EXPECT_TRUE(again.replica_id().empty());
  EXPECT_EQ(store_->calls("RegisterReplica").size(), 1u);
  EXPECT_TRUE(daemon_->serving());
}

// StartPublishTargetReplica answers at once with the publish's operation; the daemon publishes in
// the background, writes RUNNING and then SUCCESS with the replica it registered, and gives the
// operation lease back.
TEST_F(PublicationProcessTest, AStartedPublishEndsInSuccessWithItsReplica) {
  store_->set_handler("AcquireOperationLease", [](const RecordedCall& call) {
    const auto& request = call.request_as<op::AcquireOperationLeaseRequest>();
    op::AcquireOperationLeaseResponse response;
    response.set_acquired(true);
    response.mutable_lease()->set_operation_id(request.operation_id());
    response.mutable_lease()->set_lease_token("scripted-publish-lease");
    response.mutable_lease()->set_owner_id(request.owner_id());
    response.mutable_lease()->set_lease_generation(4);
    return ScriptedAnswer::ok(response);
  });
  store_->answer_always("UpdateOperation", ScriptedAnswer::ok(op::UpdateOperationResponse()));
  op::ReleaseOperationLeaseResponse released;
  released.set_released(true);
  store_->answer_always("ReleaseOperationLease", ScriptedAnswer::ok(released));

  v2::PublishTargetReplicaRequest publish;
  owned_binding_publish_request(&publish);
  if (HasFatalFailure()) return;
  v2::StartPublishTargetReplicaResponse started;
  const grpc::Status status =
      call(&v2::StoreDaemonService::Stub::StartPublishTargetReplica, publish, started);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  const op::OperationRef& ref = started.operation();
  EXPECT_TRUE(absl::StartsWith(ref.operation_id(), "publish-target:")) << ref.operation_id();
  EXPECT_EQ(ref.kind(), "publish_target_replica");
  EXPECT_EQ(ref.target_artifact_id(), artifact_id_);

  ASSERT_TRUE(eventually([&] { return !store_->calls("ReleaseOperationLease").empty(); }))
      << daemon_->process().all();
  const std::vector<RecordedCall> acquired = store_->calls("AcquireOperationLease");
  ASSERT_EQ(acquired.size(), 1u);
  EXPECT_EQ(acquired[0].request_as<op::AcquireOperationLeaseRequest>().ttl_ms(), 300000u);
  const std::vector<RecordedCall> updates = store_->calls("UpdateOperation");
  ASSERT_EQ(updates.size(), 2u);
  const auto& running = updates[0].request_as<op::UpdateOperationRequest>();
  EXPECT_EQ(running.operation_id(), ref.operation_id());
  EXPECT_EQ(running.lease_generation(), 4u);
  EXPECT_EQ(running.status().state(), op::OPERATION_STATE_RUNNING);
  EXPECT_EQ(running.status().message(), "publish_target_replica running");
  op::OperationContinuationMetadata snapshot;
  ASSERT_TRUE(running.snapshot().UnpackTo(&snapshot));
  EXPECT_EQ(snapshot.ref().operation_id(), ref.operation_id());
  const auto& done = updates[1].request_as<op::UpdateOperationRequest>();
  ASSERT_EQ(done.status().state(), op::OPERATION_STATE_SUCCESS)
      << done.status().message() << daemon_->process().all();
  EXPECT_EQ(done.status().message(), "publish_target_replica completed");
  v2::PublishTargetReplicaResponse result;
  ASSERT_TRUE(done.status().result().UnpackTo(&result));
  EXPECT_EQ(absl::StrCat("publish-target:", result.lease_id()), ref.operation_id());
  const std::vector<RecordedCall> registered = store_->calls("RegisterReplica");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].request_as<gs::RegisterReplicaRequest>().artifact_id(), artifact_id_);
  EXPECT_FALSE(result.replica_id().empty());
  EXPECT_EQ(store_->calls("ReleaseOperationLease")[0]
                .request_as<op::ReleaseOperationLeaseRequest>()
                .lease_token(),
            "scripted-publish-lease");
}

// A runtime process acquires a prefetched serving binding and reads it through the IPC handle;
// the binding is closed (twice), and the runtime killed: its acquisition's cleanup lease ends (a
// release of its token is answered not found), and the retained binding is acquired by the next
// runtime.
TEST_F(PublicationProcessTest, AKilledRuntimesAcquisitionEnds) {
  v2::PrefetchServingBindingRequest request;
  request.mutable_source_selection()->set_artifact_id(artifact_id_);
  op::ServingBindingTarget* target = request.mutable_serving_binding_target();
  target->set_runtime("runtime-1");
  target->set_device_uuid(uuid_);
  target->set_serving_build_digest("build-1");
  target->mutable_member()->set_member_id("m0");
  op::ServingBindingResolvedLayout* resolved = target->mutable_resolved_layout();
  resolved->set_binding_layout_id("layout-model");
  resolved->set_target_layout(canonical_layout().SerializeAsString());
  resolved->set_target_index_bytes(index_text_);
  resolved->set_target_layout_hash("layout-hash");
  resolved->set_tensor_schema_hash("schema-1");
  *resolved->mutable_member() = target->member();
  resolved->mutable_source_reuse()->set_mode(
      op::SERVING_BINDING_SOURCE_REUSE_MODE_CHECKPOINT_TO_SERVING);
  v2::PrefetchServingBindingResponse prefetched;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::PrefetchServingBinding, request, prefetched);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  ASSERT_EQ(prefetched.status().state(), op::OPERATION_STATE_SUCCESS)
      << prefetched.status().message();
  op::PrefetchServingBindingResult result;
  ASSERT_TRUE(prefetched.status().result().UnpackTo(&result));

  // The daemon knows the runtime by the processes that hold its call's connection: the runtime's
  // calls go over one it shares with this process.
  std::unique_ptr<ClientProcess> runtime;
  auto runtime_stub = stub_shared_with_child(daemon_->port(), [&] {
    runtime = std::make_unique<ClientProcess>(
        std::string(MG_SERVING_CLIENT), std::vector<std::string>{daemon_->local_handle_socket()});
  });
  ASSERT_NE(runtime_stub, nullptr);
  auto acquire = [&](v2::StoreDaemonService::Stub& stub, int pid,
                     v2::AcquireBindingValueResponse* acquired) {
    v2::AcquireBindingValueRequest a;
    a.set_local_serving_ref(result.local_serving_ref());
    a.set_caller_pid(pid);
    a.set_expected_device_uuid(uuid_);
    *a.mutable_expected_member() = target->member();
    a.set_expected_tensor_schema_hash("schema-1");
    a.set_expected_serving_build_digest("build-1");
    return call_with_deadline(stub, &v2::StoreDaemonService::Stub::AcquireBindingValue, a,
                              *acquired, absl::Seconds(60));
  };
  v2::AcquireBindingValueResponse first, held;
  // Another process cannot acquire in the runtime's name.
  status = acquire(*stub_, runtime->pid(), &first);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(),
            absl::StrCat("caller_pid=", runtime->pid(), " is not the calling process"));
  ASSERT_TRUE(acquire(*runtime_stub, runtime->pid(), &first).ok());
  status = acquire(*runtime_stub, runtime->pid(), &held);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  ASSERT_NE(first.lease_token(), held.lease_token());
  // A live acquisition's lease is released by its token.
  EXPECT_EQ(release_reply(first.lease_token()), 0);
  EXPECT_EQ(release_reply(first.lease_token()), 1);

  const auto [ranges, digests] = ranges_and_digests();
  runtime->send_line(absl::StrCat("ipc 0 ",
                                  common::to_lower_hex(held.mem_handle().cuda_ipc_handle()), " ",
                                  index_.total_bytes, " ", ranges));
  std::map<std::string, std::string> report = runtime->read_report();
  ASSERT_EQ(report["error"], "");
  EXPECT_EQ(report["digests"], digests);

  // Closing the prefetched binding leaves it retained, and registered: a second close finds it.
  EXPECT_TRUE(close_owned_binding(*stub_, result.binding_value_ref().binding_id()));
  EXPECT_TRUE(close_owned_binding(*stub_, result.binding_value_ref().binding_id()));

  // The runtime also owns a binding of its own: the daemon forgets it once it has ended every
  // lease of the dead process, its acquisitions' among them.
  v2::CreateBindingRequest own;
  own.set_ownership(v2::BINDING_OWNERSHIP_DAEMON);
  own.set_binding_layout_id("layout-own");
  *own.mutable_target_layout() = canonical_layout();
  own.set_target_index_bytes(index_text_);
  own.set_pid(runtime->pid());
  own.set_device_uuid(uuid_);
  v2::CreateBindingResponse owned;
  status = call_with_deadline(*runtime_stub, &v2::StoreDaemonService::Stub::CreateBinding, own,
                              owned, absl::Seconds(60));
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  v2::BeginBindingUpdateRequest begin;
  begin.set_binding_id(owned.binding_id());
  v2::BeginBindingUpdateResponse begun;

  runtime->kill_and_reap();
  ASSERT_TRUE(eventually(
      [&] {
        return call(&v2::StoreDaemonService::Stub::BeginBindingUpdate, begin, begun).error_code() ==
               grpc::StatusCode::NOT_FOUND;
      },
      absl::Seconds(20)))
      << daemon_->process().all();
  EXPECT_EQ(release_reply(held.lease_token()), 1) << "a dead runtime's acquisition was still held";

  // The retained binding outlives its close and its runtime: the next one acquires it and reads
  // the same bytes.
  std::unique_ptr<ClientProcess> next;
  auto next_stub = stub_shared_with_child(daemon_->port(), [&] {
    next = std::make_unique<ClientProcess>(
        std::string(MG_SERVING_CLIENT), std::vector<std::string>{daemon_->local_handle_socket()});
  });
  ASSERT_NE(next_stub, nullptr);
  v2::AcquireBindingValueResponse again;
  status = acquire(*next_stub, next->pid(), &again);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  next->send_line(absl::StrCat("ipc 0 ", common::to_lower_hex(again.mem_handle().cuda_ipc_handle()),
                               " ", index_.total_bytes, " ", ranges));
  report = next->read_report();
  EXPECT_EQ(report["error"], "");
  EXPECT_EQ(report["digests"], digests);
}

// A peer's transport-chunk lock on a published replica is a staged export of its lease in the
// client's memory. DeregisterArtifact waiting for the drain gives up at its timeout while the
// lock is held, leaving the lease quiesced (no new lock is staged) and active; once the lock
// ends, the same call removes the lease.
TEST_F(PublicationProcessTest, ADrainWaitOutlastedByAPeersChunkLockLeavesTheLeaseQuiesced) {
  gs::WaitReplicaDrainResponse drained;
  drained.set_status(gs::STATUS_OK);
  drained.set_drained(true);
  store_->answer_always("WaitReplicaDrain", ScriptedAnswer::ok(drained));
  v2::PublishTargetReplicaRequest publish;
  v2::PublishTargetReplicaResponse published;
  publish_owned_binding(&publish, &published);
  if (HasFatalFailure()) return;

  // The peer's lock, as a daemon fetching the replica over the lanes takes it.
  v2::LockTransportChunksRequest lock;
  lock.set_artifact_id(artifact_id_);
  lock.add_chunk_indices(0);
  v2::LockTransportChunksResponse locked;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::LockTransportChunks, lock, locked);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  ASSERT_FALSE(locked.lock_token().empty());

  v2::DeregisterArtifactRequest deregister;
  deregister.set_artifact_id(artifact_id_);
  deregister.set_owner_pid(getpid());
  deregister.set_wait_for_drain(true);
  deregister.set_drain_timeout_ms(300);
  v2::DeregisterArtifactResponse response;
  status = call(&v2::StoreDaemonService::Stub::DeregisterArtifact, deregister, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  EXPECT_EQ(status.error_message(), "drain timed out; artifact remains quiesced");
  // The store was told the replica is going and had drained it: the wait was the lock's.
  ASSERT_EQ(store_->calls("MarkReplicaUnavailable").size(), 1u);
  const std::vector<RecordedCall> waits = store_->calls("WaitReplicaDrain");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].request_as<gs::WaitReplicaDrainRequest>().replica_id(),
            published.replica_id());

  // Quiesced and still active: another lock finds the lease and is refused.
  v2::LockTransportChunksResponse refused;
  status = call(&v2::StoreDaemonService::Stub::LockTransportChunks, lock, refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
  EXPECT_EQ(status.error_message(), "artifact is quiesced; staging new exports is blocked");

  v2::UnlockTransportChunksRequest unlock;
  unlock.set_lock_token(locked.lock_token());
  v2::UnlockTransportChunksResponse unlocked;
  status = call(&v2::StoreDaemonService::Stub::UnlockTransportChunks, unlock, unlocked);
  ASSERT_TRUE(status.ok()) << status.error_message();
  response.Clear();
  status = call(&v2::StoreDaemonService::Stub::DeregisterArtifact, deregister, response);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(response.drained());
  EXPECT_TRUE(response.removed());
  EXPECT_FALSE(absl::StrContains(response.message(), "no active lease found")) << response.message();

  // The lease is gone: its retirement finds nothing.
  v2::RetirePublishedReplicaRequest retire;
  retire.set_artifact_id(artifact_id_);
  retire.set_lease_id(published.lease_id());
  v2::RetirePublishedReplicaResponse retired;
  status = call(&v2::StoreDaemonService::Stub::RetirePublishedReplica, retire, retired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_TRUE(daemon_->serving());
}


// The gate path of a live publication as a peer walks it: the assembled daemon hosts no owner of
// the target publication stages (only the payload transport broker answers routed stages), so
// both stages are admitted and answered as undeclared, and the publication serves on.
TEST_F(PublicationProcessTest, TheGatePathOfALivePublicationIsAnsweredAsUndeclared) {
  store_->answer_always("WorkflowOrchestrationService/GetOperation",
                        ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND, "no such operation"));
  v2::PublishTargetReplicaRequest publish;
  v2::PublishTargetReplicaResponse published;
  publish_owned_binding(&publish, &published);
  if (HasFatalFailure()) return;
  const std::string& token = publish.binding_current_value_publication_token();
  common::v1::CapabilityTokenEnvelope envelope;
  ASSERT_TRUE(envelope.ParseFromString(token));
  common::v1::BindingCurrentValuePublicationScope scope;
  ASSERT_TRUE(scope.ParseFromString(envelope.scope()));
  const std::string& issuer = envelope.issuer_daemon_id();
  // The stages carry the token's credential as the daemon reads it.
  auto stage = [&](const std::string& name, bool claims) {
    v2::RoutedAuthorityRequest request = publication_route_stage(
        name, issuer, scope.publication_id(), token,
        static_cast<int64_t>(envelope.expires_at_ms() / 1000), claims);
    v2::PortableParsedCredential* credential = request.mutable_portable_credential();
    credential->mutable_credential_expires_at()->set_nanos(
        static_cast<int32_t>(envelope.expires_at_ms() % 1000) * 1000000);
    credential->mutable_portable_constraint_claims()->set_artifact_id(
        scope.selection().artifact_id());
    credential->mutable_portable_constraint_claims()->set_operation_id(scope.operation_id());
    return request;
  };
  auto route = [&](const v2::RoutedAuthorityRequest& routed) {
    v2::RouteAuthorityStageRequest request;
    *request.mutable_routed_request() = routed;
    v2::RouteAuthorityStageResponse response;
    const grpc::Status status =
        call(&v2::StoreDaemonService::Stub::RouteAuthorityStage, request, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  };

  for (const char* name : {"workflow_gate", "issuer_validate"}) {
    SCOPED_TRACE(name);
    const v2::RouteAuthorityStageResponse answered = route(stage(name, false));
    EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION)
        << answered.DebugString();
    EXPECT_EQ(answered.message(), absl::StrCat("undeclared routed authority path/stage: "
                                               "gate_continue_then_adopt/",
                                               name));
    EXPECT_FALSE(answered.has_owner_stage_reply());
  }

  // The publication itself is untouched: it is retired as usual.
  v2::RetirePublishedReplicaRequest retire;
  retire.set_artifact_id(artifact_id_);
  retire.set_lease_id(published.lease_id());
  retire.set_owner_pid(getpid());
  v2::RetirePublishedReplicaResponse retired;
  const grpc::Status status =
      call(&v2::StoreDaemonService::Stub::RetirePublishedReplica, retire, retired);
  EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace
}  // namespace marrowgate::testing
