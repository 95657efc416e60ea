// Two daemon processes on this host and a scripted global store: daemon A imports a model and
// loads it onto its simulated GPU, which publishes the replica with its remote keys, or into its
// host memory exported on request, which its worker state reports with the keys; daemon B, which
// holds no copy on disk, asks for the same artifact, is granted A's replica by the store and
// reads it over the communicator's TCP lanes. The bytes B serves are compared with the files
// (on its GPU through the IPC handle, in host memory through the memfd), checked against the
// artifact id, counted in B's transfer status, and every transport is completed with SUCCESS.
// A view that no replica holds is derived and exported by A for B (DerivedViewProcessTest).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "core/common/hex.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {
namespace {

namespace gs = marrowgate::global_store::v1;
namespace v2 = marrowgate::daemon::v2;
using common::testing::eventually;
using daemon::testing::ClientProcess;
using daemon::testing::local_handle_request;

class PeerFetchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { start_road(); }
  // The scripted store serving the peer road (`derive_views_at_source` as serve_peer_road takes
  // it) and daemons A and B; `more_for_a` adds to A's set-up.
  void start_road(bool derive_views_at_source = false,
                  const std::function<void(TestDaemon::Setup&)>& more_for_a = {}) {
    // A registered worker advertises a routable address, and peers reach its lanes there.
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    host_ = marrowgate::testing::routable_host_address();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    serve_peer_road(*store_, derive_views_at_source);
    // Each daemon listens where the system puts it and registers its worker there.
    a_ = start_daemon("peer-a", more_for_a);
    ASSERT_NE(a_, nullptr);
    b_ = start_daemon("peer-b");
    ASSERT_NE(b_, nullptr);
    a_stub_ = v2::StoreDaemonService::NewStub(a_->channel());
    b_stub_ = v2::StoreDaemonService::NewStub(b_->channel());
  }
  void TearDown() override {
    for (TestDaemon* d : {b_.get(), a_.get()}) {
      if (d != nullptr) {
        EXPECT_EQ(d->stop(), 0) << d->process().all();
      }
    }
  }

  std::unique_ptr<TestDaemon> start_daemon(
      const std::string& name, const std::function<void(TestDaemon::Setup&)>& more = {}) {
    TestDaemon::Setup setup;
    setup.name = name;
    setup.section_lines["high_availability"] = absl::StrCat(
        "  enabled: true\n  heartbeat_interval: 1s\n  global_store_endpoints: [{host: 127.0.0.1, "
        "port: ",
        store_->address().substr(store_->address().rfind(':') + 1), "}]\n");
    // Replicas whose request asks for it are exported for remote reads as they are loaded.
    setup.section_lines["promotion"] = "  policy: on_materialize\n";
    const std::string host = host_;
    setup.edit = [host](std::string config) {
      return absl::StrReplaceAll(
          config,
          {{"  p2p_listen: {host: 127.0.0.1,",
            absl::StrCat("  advertise: {host: ", host, "}\n  p2p_listen: {host: ", host, ",")}});
    };
    if (more) more(setup);
    auto started = TestDaemon::start(std::move(setup));
    EXPECT_TRUE(started.ok()) << started.status();
    return started.ok() ? *std::move(started) : nullptr;
  }

  v2::MaterializeReplicaResponse materialize(
      v2::StoreDaemonService::Stub& stub, const std::string& id, v2::DeviceType type,
      const std::string& uuid, int pid, grpc::Status* status,
      v2::SourcePreference preference = v2::SOURCE_PREFERENCE_UNSPECIFIED,
      v2::ExportPolicy export_policy = v2::EXPORT_POLICY_UNSPECIFIED,
      v2::LeaseMode lease_mode = v2::LEASE_MODE_UNSPECIFIED) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(id);
    request.set_target_device_type(type);
    request.set_replica_uuid(uuid);
    request.set_pid(pid);
    request.mutable_source_policy()->set_preference(preference);
    request.set_export_policy(export_policy);
    request.set_lease_mode(lease_mode);
    v2::MaterializeReplicaResponse response;
    *status = stub.MaterializeReplica(&context, request, &response);
    return response;
  }
  v2::VerificationStatus verification(const std::string& uuid) {
    return verification_on(*b_stub_, uuid);
  }
  v2::VerificationStatus verification_on(v2::StoreDaemonService::Stub& stub,
                                         const std::string& uuid) {
    return wait_verification(stub, uuid, absl::Seconds(10)).status();
  }
  v2::CommunicationInfo transfers_of(v2::StoreDaemonService::Stub& stub) {
    grpc::ClientContext context;
    v2::GetDetailedStatusResponse status;
    EXPECT_TRUE(stub.GetDetailedStatus(&context, v2::GetDetailedStatusRequest(), &status).ok());
    return status.communication_info();
  }
  // Each tensor of the reply where its descriptor places it in `replica`, against the files.
  void expect_model_bytes(const v2::MaterializeReplicaResponse& response,
                          const std::string& replica) {
    ASSERT_EQ(static_cast<size_t>(response.payloads_size()), model_.tensors.size());
    for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
      SCOPED_TRACE(p.name());
      ASSERT_EQ(model_.tensors.count(p.name()), 1u);
      ASSERT_LE(p.buffer_offset() + p.byte_length(), replica.size());
      EXPECT_TRUE(replica.substr(p.buffer_offset(), p.byte_length()) ==
                  model_.tensors.at(p.name()).bytes);
    }
  }

  // Imports the model written into A's storage root; its "mi2:" id, or empty with a failure.
  std::string import_model(uint64_t large_tensor_bytes = 3 * TestDaemon::kChunkBytes + 1000) {
    model_ = write_safetensors_model(a_->storage_root() / "model", large_tensor_bytes);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::ImportArtifactFromPathRequest request;
    request.set_path(model_.dir.string());
    v2::ImportArtifactFromPathResponse response;
    const grpc::Status status = a_stub_->ImportArtifactFromPath(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(absl::StartsWith(response.artifact_id(), "mi2:")) << response.artifact_id();
    return status.ok() ? response.artifact_id() : "";
  }
  // The host replica of `response` as the client maps it from `daemon`'s memfd; empty with a
  // failure when the handle cannot be traded or mapped.
  std::string mapped_host_replica(TestDaemon& daemon,
                                  const v2::MaterializeReplicaResponse& response) {
    EXPECT_TRUE(response.mem_handle().has_cpu_memfd());
    const v2::CpuMemfdHandle& memfd = response.mem_handle().cpu_memfd();
    const auto reply = local_handle_request(daemon.local_handle_socket(),
                                            {1, response.mem_handle().lease_token()});
    EXPECT_EQ(reply.status, 0);
    if (reply.fd < 0) return "";
    void* mapped = mmap(nullptr, memfd.size_bytes(), PROT_READ, MAP_SHARED, reply.fd,
                        static_cast<off_t>(memfd.offset_bytes()));
    close(reply.fd);
    EXPECT_NE(mapped, MAP_FAILED);
    if (mapped == MAP_FAILED) return "";
    std::string bytes(static_cast<const char*>(mapped), memfd.size_bytes());
    munmap(mapped, memfd.size_bytes());
    return bytes;
  }
  // The memory of `id` that a worker's state reports with remote keys, waiting up to 30 s for it.
  std::optional<common::v1::MemoryInfo> reported_export(const std::string& id) {
    for (const absl::Time deadline = absl::Now() + absl::Seconds(30); absl::Now() < deadline;) {
      const std::vector<RecordedCall> calls = store_->calls("ReconcileWorkerState");
      for (const RecordedCall& c : calls) {
        for (const auto& held : c.request_as<gs::ReconcileWorkerStateRequest>().inventory()) {
          if (held.ref().artifact_id() == id &&
              !held.memory_info().transport().remote_memory_keys().empty()) {
            return held.memory_info();
          }
        }
      }
      store_->wait_for_calls("ReconcileWorkerState", calls.size() + 1, absl::Seconds(1));
    }
    return std::nullopt;
  }

  std::string host_;
  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> a_, b_;
  std::unique_ptr<v2::StoreDaemonService::Stub> a_stub_, b_stub_;
  SafetensorsModel model_;
};

TEST_F(PeerFetchProcessTest, TheSecondDaemonReadsTheFirstsReplicaOverTheLanes) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());

  // Nobody holds it yet: B, without a copy on disk, gets a clear refusal and loads nothing.
  grpc::Status status;
  materialize(*b_stub_, id, v2::DEVICE_TYPE_GPU, "b-early", getpid(), &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_TRUE(absl::StrContains(status.error_message(),
                                "source reselection budget exhausted for artifact_id=" + id))
      << status.error_message();
  EXPECT_EQ(transfers_of(*b_stub_).total_transfers(), 0);
  // (NotFound selects again at once until the request's attempt budget is spent.)
  const size_t early_requests = store_->calls("RequestReplicaTransport").size();

  // A loads it from its disk onto its GPU, which publishes the replica with its remote keys.
  v2::MaterializeReplicaResponse on_a =
      materialize(*a_stub_, id, v2::DEVICE_TYPE_GPU, "a-gpu", getpid(), &status,
                  v2::SOURCE_PREFERENCE_PREFER_DISK);
  ASSERT_TRUE(status.ok()) << status.error_message() << a_->process().all();
  EXPECT_EQ(on_a.source(), v2::MATERIALIZATION_SOURCE_DISK);
  ASSERT_TRUE(store_->wait_for_calls("RegisterReplica", 1, absl::Seconds(30)));
  const auto published =
      store_->calls("RegisterReplica")[0].request_as<gs::RegisterReplicaRequest>();
  ASSERT_EQ(published.mem_info().memory_type(), common::v1::MEMORY_TYPE_GPU);
  ASSERT_FALSE(published.mem_info().transport().remote_memory_keys().empty());
  EXPECT_EQ(published.mem_info().node_address(), host_);
  EXPECT_EQ(published.mem_info().node_port(), a_->p2p_port());
  const uint64_t replica_bytes = published.mem_info().memory_size();

  // B's GPU replica comes from A's memory over the lanes: byte-exact and checked against the id.
  v2::MaterializeReplicaResponse on_b =
      materialize(*b_stub_, id, v2::DEVICE_TYPE_GPU, "b-gpu", getpid(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << b_->process().all();
  EXPECT_EQ(on_b.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  EXPECT_EQ(on_b.source(), v2::MATERIALIZATION_SOURCE_P2P);
  EXPECT_TRUE(on_b.disk_path().empty());
  EXPECT_TRUE(std::filesystem::is_empty(b_->storage_root()));  // B has no copy of its own
  ASSERT_EQ(on_b.mem_handle().cuda_ipc_handle().size(), 64u);
  ClientProcess gpu_reader(std::string(MG_IPC_READER),
                           {"0", std::to_string(replica_bytes),
                            common::to_lower_hex(on_b.mem_handle().cuda_ipc_handle())});
  std::map<std::string, std::string> read = gpu_reader.read_report();
  EXPECT_EQ(read["error"], "");
  expect_model_bytes(on_b, absl::HexStringToBytes(read["bytes"]));
  EXPECT_EQ(verification("b-gpu"), v2::VERIFICATION_STATUS_PASSED);
  // The counters follow the load's outcome event, which is delivered after the reply: awaited.
  v2::CommunicationInfo transfers;
  EXPECT_TRUE(eventually([&] {
    transfers = transfers_of(*b_stub_);
    return transfers.total_transfer_errors() != 0 ||
           (transfers.total_transfers() == 1 &&
            transfers.total_bytes_transferred() == static_cast<int64_t>(replica_bytes));
  }));
  EXPECT_EQ(transfers.total_transfers(), 1);
  EXPECT_EQ(transfers.total_bytes_transferred(), static_cast<int64_t>(replica_bytes));
  EXPECT_EQ(transfers.total_transfer_errors(), 0);
  EXPECT_TRUE(a_->process().read_until("MTCP ready with _conn_count=2", absl::Seconds(10)))
      << a_->process().all();

  // A host replica on B is read from A once more and mapped from B's memfd.
  v2::MaterializeReplicaResponse on_b_host =
      materialize(*b_stub_, id, v2::DEVICE_TYPE_CPU, "b-host", getpid(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << b_->process().all();
  EXPECT_EQ(on_b_host.source(), v2::MATERIALIZATION_SOURCE_P2P);
  expect_model_bytes(on_b_host, mapped_host_replica(*b_, on_b_host));
  EXPECT_EQ(verification("b-host"), v2::VERIFICATION_STATUS_PASSED);
  EXPECT_TRUE(eventually([&] {
    transfers = transfers_of(*b_stub_);
    return transfers.total_transfer_errors() != 0 ||
           transfers.total_bytes_transferred() == static_cast<int64_t>(2 * replica_bytes);
  }));
  EXPECT_EQ(transfers.total_bytes_transferred(), static_cast<int64_t>(2 * replica_bytes));
  EXPECT_EQ(transfers.total_transfer_errors(), 0);

  // The store saw B ask as its own worker, both grants completed, and B publish its replicas.
  const auto asked = store_->calls("RequestReplicaTransport");
  ASSERT_EQ(asked.size(), early_requests + 2);
  const std::string b_worker =
      asked.back().request_as<gs::RequestReplicaTransportRequest>().requester_worker_id();
  EXPECT_FALSE(b_worker.empty());
  EXPECT_NE(b_worker, published.worker_id());
  for (const RecordedCall& c : asked) {
    const auto& r = c.request_as<gs::RequestReplicaTransportRequest>();
    EXPECT_EQ(r.artifact_id(), id);
    EXPECT_EQ(r.requester_worker_id(), b_worker);
  }
  const auto completions = store_->calls("CompleteReplicaTransport");
  ASSERT_EQ(completions.size(), 2u);
  for (size_t i = 0; i < completions.size(); ++i) {
    const auto& done = completions[i].request_as<gs::CompleteReplicaTransportRequest>();
    EXPECT_EQ(done.transport_id(), absl::StrCat("transport-", i + 1));
    EXPECT_EQ(done.outcome(), gs::TRANSPORT_COMPLETION_OUTCOME_SUCCESS);
  }
  ASSERT_TRUE(store_->wait_for_calls("RegisterReplica", 3, absl::Seconds(30)));
  std::vector<common::v1::MemoryType> b_published;
  for (const RecordedCall& c : store_->calls("RegisterReplica")) {
    const auto& r = c.request_as<gs::RegisterReplicaRequest>();
    EXPECT_EQ(r.artifact_id(), id);
    if (r.worker_id() == b_worker) b_published.push_back(r.mem_info().memory_type());
  }
  EXPECT_EQ(b_published, (std::vector<common::v1::MemoryType>{common::v1::MEMORY_TYPE_GPU,
                                                              common::v1::MEMORY_TYPE_RAM}));
  EXPECT_TRUE(b_->process().errors().empty()) << b_->process().all();
}

TEST_F(PeerFetchProcessTest, AHostReplicaExportedOnRequestIsReadByTheSecondDaemon) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());

  // A loads it into host memory and, as the request asks, exports it for remote reads: the
  // registration is for presence only, and A's worker state reports the export with its keys.
  grpc::Status status;
  v2::MaterializeReplicaResponse on_a =
      materialize(*a_stub_, id, v2::DEVICE_TYPE_CPU, "a-host", getpid(), &status,
                  v2::SOURCE_PREFERENCE_PREFER_DISK, v2::EXPORT_POLICY_AUTO);
  ASSERT_TRUE(status.ok()) << status.error_message() << a_->process().all();
  EXPECT_EQ(on_a.source(), v2::MATERIALIZATION_SOURCE_DISK);
  const std::optional<common::v1::MemoryInfo> exported = reported_export(id);
  ASSERT_TRUE(exported.has_value()) << a_->process().all();
  EXPECT_EQ(exported->memory_type(), common::v1::MEMORY_TYPE_RAM);
  EXPECT_EQ(exported->node_address(), host_);
  EXPECT_EQ(exported->node_port(), a_->p2p_port());
  const auto& transport = exported->transport();
  EXPECT_EQ(transport.export_state(),
            common::v1::ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE);
  ASSERT_EQ(transport.buffer_sizes_size(), transport.remote_memory_keys_size());
  uint64_t exported_bytes = 0;
  for (const uint64_t size : transport.buffer_sizes()) exported_bytes += size;
  EXPECT_EQ(exported_bytes, exported->memory_size());
  ASSERT_TRUE(store_->wait_for_calls("RegisterReplica", 1, absl::Seconds(30)));
  const auto registered =
      store_->calls("RegisterReplica")[0].request_as<gs::RegisterReplicaRequest>();
  EXPECT_EQ(registered.mem_info().memory_type(), common::v1::MEMORY_TYPE_RAM);
  EXPECT_TRUE(registered.mem_info().transport().remote_memory_keys().empty());

  // B, without a copy on disk, reads A's host memory over the lanes into its own host replica.
  v2::MaterializeReplicaResponse on_b =
      materialize(*b_stub_, id, v2::DEVICE_TYPE_CPU, "b-host", getpid(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << b_->process().all();
  EXPECT_EQ(on_b.source(), v2::MATERIALIZATION_SOURCE_P2P);
  EXPECT_TRUE(std::filesystem::is_empty(b_->storage_root()));
  expect_model_bytes(on_b, mapped_host_replica(*b_, on_b));
  EXPECT_EQ(verification("b-host"), v2::VERIFICATION_STATUS_PASSED);
  ASSERT_TRUE(store_->wait_for_calls("CompleteReplicaTransport", 1, absl::Seconds(30)));
  const auto done = store_->calls("CompleteReplicaTransport")[0]
                        .request_as<gs::CompleteReplicaTransportRequest>();
  EXPECT_EQ(done.transport_id(), "transport-1");
  EXPECT_EQ(done.outcome(), gs::TRANSPORT_COMPLETION_OUTCOME_SUCCESS);
  EXPECT_TRUE(b_->process().errors().empty()) << b_->process().all();
}

// A host replica larger than half the stable tier (41.7 MB in the default 64 MiB tier) is held
// there once, whatever holds it: A's client lease, A's export to peers and the promotion that
// exported it share one reservation, so A serves it and B fetches it.
TEST_F(PeerFetchProcessTest, AReplicaOfMoreThanHalfTheStableTierIsExportedAndFetched) {
  const std::string id = import_model(41 * 1000 * 1000);
  ASSERT_FALSE(id.empty());
  ASSERT_GT(model_.total_bytes, 32u << 20);

  grpc::Status status;
  v2::MaterializeReplicaResponse on_a =
      materialize(*a_stub_, id, v2::DEVICE_TYPE_CPU, "a-host", getpid(), &status,
                  v2::SOURCE_PREFERENCE_PREFER_DISK, v2::EXPORT_POLICY_AUTO);
  ASSERT_TRUE(status.ok()) << status.error_message() << a_->process().all();
  EXPECT_EQ(verification_on(*a_stub_, "a-host"), v2::VERIFICATION_STATUS_PASSED);
  ASSERT_TRUE(reported_export(id).has_value()) << a_->process().all();

  v2::MaterializeReplicaResponse on_b =
      materialize(*b_stub_, id, v2::DEVICE_TYPE_CPU, "b-host", getpid(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << b_->process().all();
  EXPECT_EQ(on_b.source(), v2::MATERIALIZATION_SOURCE_P2P);
  expect_model_bytes(on_b, mapped_host_replica(*b_, on_b));
  EXPECT_EQ(verification("b-host"), v2::VERIFICATION_STATUS_PASSED);
  // A's replica is still exported and held once: a second client of A is served from it.
  v2::MaterializeReplicaResponse again =
      materialize(*a_stub_, id, v2::DEVICE_TYPE_CPU, "a-host-2", getpid(), &status,
                  v2::SOURCE_PREFERENCE_PREFER_DISK, v2::EXPORT_POLICY_AUTO);
  ASSERT_TRUE(status.ok()) << status.error_message() << a_->process().all();
  EXPECT_EQ(again.source(), v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA);
  expect_model_bytes(again, mapped_host_replica(*a_, again));
  EXPECT_TRUE(a_->process().errors().empty()) << a_->process().all();
}

// A store that names a source replica without memory keys (registered for presence only, not
// exported): B's peer load of it fails (its loader needs memory keys), the transport is reported
// failed with that failure, which is B's answer; B goes on to its own disk copy where it has one.
TEST_F(PeerFetchProcessTest, ASourceWithoutMemoryKeysFailsItsLoadAndDiskServesWherePossible) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());
  grpc::Status status;
  materialize(*a_stub_, id, v2::DEVICE_TYPE_CPU, "a-host", getpid(), &status,
              v2::SOURCE_PREFERENCE_PREFER_DISK);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(store_->wait_for_calls("RegisterReplica", 1, absl::Seconds(30)));
  const auto registered =
      store_->calls("RegisterReplica")[0].request_as<gs::RegisterReplicaRequest>();
  ASSERT_TRUE(registered.mem_info().transport().remote_memory_keys().empty());
  // Every request is granted A's replica as registered: without keys.
  auto grants = std::make_shared<int>(0);
  store_->set_handler("RequestReplicaTransport", [&, grants](const RecordedCall&) {
    gs::RequestReplicaTransportResponse response;
    response.set_status(gs::STATUS_OK);
    *response.mutable_remote_memory_info() = registered.mem_info();
    response.set_transport_id(absl::StrCat("transport-", ++*grants));
    response.set_route_kind(gs::TRANSPORT_ROUTE_KIND_CANONICAL);
    response.set_source_grpc_port(a_->port());
    return ScriptedAnswer::ok(response);
  });

  // Without a copy of its own, B answers with the load's failure, which is not one to reselect on:
  // the peer loader's own refusal of a source without keys, passed through replica creation.
  v2::MaterializeReplicaResponse on_b =
      materialize(*b_stub_, id, v2::DEVICE_TYPE_CPU, "b-host", getpid(), &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
  EXPECT_TRUE(absl::StrContains(status.error_message(), "Memory keys are required"))
      << status.error_message();
  const auto completions = store_->calls("CompleteReplicaTransport");
  ASSERT_EQ(completions.size(), 1u);
  const auto& done = completions[0].request_as<gs::CompleteReplicaTransportRequest>();
  EXPECT_EQ(done.outcome(), gs::TRANSPORT_COMPLETION_OUTCOME_FAILED);
  EXPECT_EQ(done.outcome_detail(), "INVALID_ARGUMENT: Memory keys are required")
      << done.DebugString();
  EXPECT_EQ(store_->calls("RequestReplicaTransport").size(), 1u);

  // With a copy on its disk, B goes on to it.
  const SafetensorsModel copy = write_safetensors_model(b_->storage_root() / "model");
  grpc::ClientContext context;
  v2::ImportArtifactFromPathRequest request;
  request.set_path(copy.dir.string());
  v2::ImportArtifactFromPathResponse imported;
  ASSERT_TRUE(b_stub_->ImportArtifactFromPath(&context, request, &imported).ok());
  ASSERT_EQ(imported.artifact_id(), id);
  on_b = materialize(*b_stub_, id, v2::DEVICE_TYPE_CPU, "b-host-2", getpid(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message() << b_->process().all();
  EXPECT_EQ(on_b.source(), v2::MATERIALIZATION_SOURCE_DISK);
  expect_model_bytes(on_b, mapped_host_replica(*b_, on_b));
  // The only errors B logged are the replica's refusal of a source without keys.
  for (const std::string& line : b_->process().errors()) {
    EXPECT_TRUE(absl::StrContains(line, "Memory keys are required")) << line;
  }
}

// A view B asks for and no replica holds is derived where the canonical bytes are: the store
// routes it as a view to derive at A, A derives it from its host replica into an export of its
// own (within the budget its stable tier leaves for derived views), registers it, and B reads
// the view from that export over the lanes, a fetch A counts on it. Once B's fetch has ended and
// the export's TTL passes, A withdraws its route, unregisters and retires it.
//
// A's stable tier is 72 GiB: the derived-view budget is what is left of it above a 64 GiB
// headroom. A runs in a host memory view that reports a terabyte, so its start-up checks take a
// tier this host could not hold; nothing near it is ever used.
class DerivedViewProcessTest : public PeerFetchProcessTest {
 protected:
  static constexpr uint64_t kTrim = 1000;  // bytes cut from each end of "embed.weight"
  void SetUp() override {
    if (!host_memory_view_supported()) {
      GTEST_SKIP() << "user and mount namespaces are not available here";
    }
    start_road(/*derive_views_at_source=*/true, [](TestDaemon::Setup& setup) {
      setup.host_memory_bytes = uint64_t{1} << 40;
      setup.section_lines["engine"] = "  memory_tiers: {stable_bytes: 77309411328}\n";
      setup.section_lines["lifecycle"] = "  derived_view_exports: {ttl: 10s}\n";
      setup.env.emplace_back("GLOG_vmodule", "derived_view_export_manager=2");
      // B calls A's gRPC service where A's worker is registered, on the host's address; the
      // test keeps calling it on loopback.
      setup.edit = [edit = setup.edit](std::string config) {
        return absl::StrReplaceAll(edit(std::move(config)),
                                   {{"  listen: {host: 127.0.0.1,", "  listen: {host: 0.0.0.0,"}});
      };
    });
    if (store_ != nullptr) {
      acknowledge_replica_withdrawals(*store_);
      gs::WaitReplicaDrainResponse drained;  // no transport of the export is left open
      drained.set_status(gs::STATUS_OK);
      drained.set_drained(true);
      store_->answer_always("WaitReplicaDrain", ScriptedAnswer::ok(drained));
    }
  }
};

TEST_F(DerivedViewProcessTest, AViewNoReplicaHoldsIsDerivedAndExportedByTheSourceUntilItsTtl) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());
  grpc::Status status;
  // A runs in user and mount namespaces of its own, from where this process's descriptors cannot
  // be read to check it as a lease's caller: the load binds no lease.
  materialize(*a_stub_, id, v2::DEVICE_TYPE_CPU, "a-host", getpid(), &status,
              v2::SOURCE_PREFERENCE_PREFER_DISK, v2::EXPORT_POLICY_AUTO, v2::LEASE_MODE_NO_LEASE);
  ASSERT_TRUE(status.ok()) << status.error_message() << a_->process().all();
  ASSERT_TRUE(reported_export(id).has_value()) << a_->process().all();

  const SafetensorsModel::Tensor& embed = model_.tensors.at("embed.weight");
  v2::MaterializeReplicaRequest request;
  request.mutable_selection()->set_artifact_id(id);
  common::v1::NarrowOp* narrow =
      (*request.mutable_selection()->mutable_view_spec()->mutable_tensors())["embed.weight"]
          .add_ops()
          ->mutable_narrow();
  narrow->set_dim(0);
  narrow->set_start(kTrim);
  narrow->set_length(embed.shape[0] - 2 * kTrim);
  request.set_target_device_type(v2::DEVICE_TYPE_CPU);
  request.set_replica_uuid("b-view");
  request.set_pid(getpid());
  v2::MaterializeReplicaResponse on_b;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    status = b_stub_->MaterializeReplica(&context, request, &on_b);
  }
  ASSERT_TRUE(status.ok()) << status.error_message() << b_->process().all() << a_->process().all();
  EXPECT_EQ(on_b.source(), v2::MATERIALIZATION_SOURCE_P2P);
  EXPECT_TRUE(std::filesystem::is_empty(b_->storage_root()));
  const std::string replica = mapped_host_replica(*b_, on_b);
  ASSERT_EQ(static_cast<size_t>(on_b.payloads_size()), model_.tensors.size());
  for (const v2::TensorPayloadDescriptor& p : on_b.payloads()) {
    SCOPED_TRACE(p.name());
    ASSERT_EQ(model_.tensors.count(p.name()), 1u);
    const std::string& bytes = model_.tensors.at(p.name()).bytes;
    const std::string expected =
        p.name() == "embed.weight" ? bytes.substr(kTrim, bytes.size() - 2 * kTrim) : bytes;
    ASSERT_LE(p.buffer_offset() + p.byte_length(), replica.size());
    EXPECT_TRUE(replica.substr(p.buffer_offset(), p.byte_length()) == expected);
  }

  // A registered the view it derived (its keys travel with A's worker state, as a host
  // replica's do) and counted B's fetch on the export.
  std::optional<gs::RegisterReplicaRequest> view_registration;
  for (const RecordedCall& c : store_->calls("RegisterReplica")) {
    const auto& r = c.request_as<gs::RegisterReplicaRequest>();
    if (r.mem_info().byte_space().kind() == common::v1::BYTE_SPACE_KIND_VIEW) {
      view_registration = r;
    }
  }
  ASSERT_TRUE(view_registration.has_value()) << a_->process().all();
  EXPECT_EQ(view_registration->artifact_id(), id);
  // The view B asked the store for, its id computed by B from the view's ops.
  std::string asked_for;
  for (const RecordedCall& c : store_->calls("RequestReplicaTransport")) {
    const auto& r = c.request_as<gs::RequestReplicaTransportRequest>();
    if (r.requested_byte_space().kind() == common::v1::BYTE_SPACE_KIND_VIEW) {
      asked_for = r.requested_byte_space().id();
    }
  }
  EXPECT_FALSE(asked_for.empty());
  EXPECT_EQ(view_registration->mem_info().byte_space().id(), asked_for);
  EXPECT_TRUE(a_->process().read_until("event=fetch_begin")) << a_->process().all();
  EXPECT_TRUE(a_->process().read_until("event=fetch_end")) << a_->process().all();

  // The TTL passes with no fetch open: the route is withdrawn, the registration ended and the
  // export retired.
  EXPECT_TRUE(a_->process().read_until("event=retire_complete", absl::Seconds(90)))
      << a_->process().all();
  ASSERT_TRUE(store_->wait_for_calls("UnregisterReplica", 1, absl::Seconds(30)));
  ASSERT_EQ(store_->calls("MarkReplicaUnavailable").size(), 1u);
  const auto marked =
      store_->calls("MarkReplicaUnavailable")[0].request_as<gs::MarkReplicaUnavailableRequest>();
  const auto unregistered =
      store_->calls("UnregisterReplica")[0].request_as<gs::UnregisterReplicaRequest>();
  EXPECT_EQ(unregistered.artifact_id(), id);
  EXPECT_EQ(unregistered.replica_id(), marked.replica_id());
  EXPECT_NE(unregistered.replica_id(), "replica-1");  // the canonical replica, registered first
  EXPECT_TRUE(a_->process().errors().empty()) << a_->process().all();
  EXPECT_TRUE(b_->process().errors().empty()) << b_->process().all();
}

}  // namespace
}  // namespace marrowgate::testing
