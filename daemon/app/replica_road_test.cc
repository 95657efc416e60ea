// The MaterializeReplica road in one process: a safetensors directory imported from local disk
// and recorded as the import service records it, then materialized through the daemon API on
// the host and on a simulated GPU, and read back by separate client processes (the memfd through
// the local handle socket, the GPU replica through its CUDA IPC handle), verified and unloaded.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/testing/eventually.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/store_engine.h"
#include "daemon/app/store_engine_adapter.h"
#include "daemon/service/api/service_wiring.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/handles/local_handle_server.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/testing/client_process.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"

namespace marrowgate::daemon {
namespace {

namespace disk = materialization_disk_resolve;
using common::to_lower_hex;
using store::runtime::testing::DiskReplicas;
using testing::ClientProcess;

// Fixture that runs the whole daemon inside the test process: an engine over the fixture's pool,
// the kernel, the handle socket server and a gRPC server on a loopback port. SetUp builds them
// from the bottom up around one imported artifact and TearDown takes them apart from the top down.
// Tests then act as clients through stub_, and reach into kernel_ or engine_ only to register a
// source or to look at memory state.
class ReplicaRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = store::loader::testing::make_test_dir("replica-road");
    dir_ = root_ / "model";
    std::filesystem::create_directories(dir_);
    // Two tensors stored out of name order, 48 bytes of data: small enough to compare whole.
    data_ = store::loader::testing::write_safetensors(
        dir_ / "model.safetensors", {{"w", "U8", {32}, 32}, {"b", "F32", {4}, 16}});

    // The import runs before any daemon object exists, as it needs only the files. Its result is
    // kept in imported_ because the registry entry can be written only once the kernel is up.
    absl::StatusOr<disk::ImportedDiskArtifact> imported =
        disk::import_artifact_from_path(root_.string(), dir_.string(), true, {});
    ASSERT_TRUE(imported.ok()) << imported.status();
    imported_ = *std::move(imported);

    store::StoreEngineOptions engine_options;
    engine_options.memory_pool = fixture_.pool();
    engine_options.tx_slice_bytes = common::memory::testing::kTestSlice;
    engine_options.artifact_chunk_bytes = DiskReplicas::kChunk;
    engine_options.async_runtime = fixture_.runtime();
    engine_options.storage_path = root_.string();
    // Shared memory is switched on here and again in the daemon options below; the host test
    // expects a memfd in the reply.
    engine_options.cpu_shared_memory_enabled = true;
    engine_ = std::make_shared<store::StoreEngine>(engine_options);
    seams_ = make_store_engine_seams(engine_);

    // The socket lies under the test's own directory, so runs do not collide. A Unix socket path
    // has to fit in about 108 bytes on Linux, which limits how deep that directory may be.
    socket_path_ = (root_ / "handles.sock").string();
    DaemonOptions options;
    options.daemon_id = "road";
    options.local_handle_socket_path = socket_path_;
    options.cpu_shared_memory_enabled = true;
    options.storage_path = root_;
    // The service store is passed as a raw pointer, so seams_ has to outlive parts_. The chunk
    // size is the same constant the engine was given above; change both together.
    absl::StatusOr<KernelParts> parts = make_serving_parts(
        seams_.kernel_store, seams_.service_store.get(), options, fixture_.runtime(), nullptr,
        nullptr, EngineSizes{1 << 20, DiskReplicas::kChunk, 4096});
    ASSERT_TRUE(parts.ok()) << parts.status();
    parts_ = *std::move(parts);
    // A borrowed pointer to the kernel that parts_ owns, dangling once parts_ is reset. The cast
    // is unchecked, so it relies on make_serving_parts building a DaemonKernel.
    kernel_ = static_cast<DaemonKernel*>(parts_.kernel.get());
    kernel_->start();
    ASSERT_NE(parts_.local_handle_server, nullptr);
    ASSERT_TRUE(parts_.local_handle_server->start().ok());

    // A materialize request carries just the artifact id, so the source must be in the registry
    // before the first one arrives. This has to follow the kernel's creation, since the registry
    // is reached through it.
    record_import(imported_);

    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written to port_ by BuildAndStart, so
    // the stub can be created only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(parts_.service.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, hence the null
    // checks. Shutting the gRPC server down first means no call is still running in the service
    // when the layers under it stop.
    if (server_) server_->Shutdown();
    if (parts_.local_handle_server) parts_.local_handle_server->stop();
    if (kernel_ != nullptr) {
      kernel_->begin_shutdown();
      kernel_->stop();
    }
    // Released in reverse order of construction: the parts hold pointers into the seams, and the
    // seams were made from the engine. The fixture is drained last, when the test has dropped its
    // own references to the users of its pool and runtime.
    parts_ = {};
    seams_ = {};
    engine_.reset();
    ASSERT_TRUE(fixture_.drain().ok());
  }

  // As the import service records a local import.
  void record_import(const disk::ImportedDiskArtifact& imported) {
    // The entry is filled wholly from the import result, so the index, hashes and file
    // fingerprints describe the same reading of the files. Both path fields get the same value
    // because the source is already on local disk.
    SourceRegistryEntry entry;
    entry.kind = kSourceLocalImport;
    entry.source_path = imported.source_path.string();
    entry.local_disk_path = entry.source_path;
    entry.canonical_index_bytes = imported.canonical_index_json;
    entry.source_index_bytes = imported.source_index_json;
    entry.format_kind = imported.format_kind;
    entry.descriptor_present = imported.has_descriptor;
    entry.index_multihash = imported.index_multihash;
    entry.data_multihash = imported.data_multihash;
    entry.generation = imported.generation;
    // The registry keeps a yes or no here, so any capability other than tensor-aware is recorded
    // as false.
    entry.tensor_aware = imported.metadata_capability == disk::kCapabilityTensorAware;
    entry.source_fingerprint = imported.file_fingerprints;
    kernel_->source_registry()->upsert(imported.artifact_id, std::move(entry));
  }

  // MaterializeReplica for `pid`, over `stub` when given (a connection that process holds, so
  // that the pid is the caller's).
  v2::MaterializeReplicaResponse materialize(v2::DeviceType type, const std::string& uuid, int pid,
                                             v2::StoreDaemonService::Stub* stub = nullptr) {
    // Without a stub the call goes over the fixture's own connection, where the caller is this
    // process; `pid` should then be getpid().
    if (stub == nullptr) stub = stub_.get();
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(imported_.artifact_id);
    request.set_target_device_type(type);
    request.set_replica_uuid(uuid);
    request.set_pid(pid);
    grpc::ClientContext client;
    v2::MaterializeReplicaResponse response;
    grpc::Status status = stub->MaterializeReplica(&client, request, &response);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed call therefore still returns a response, and tests check its status before using
    // the handle.
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (status.ok()) {
      // As a serving process does before it reads: ALLOCATED can name a replica still loading.
      grpc::ClientContext confirming;
      v2::ConfirmReplicaRequest confirm;
      confirm.set_replica_uuid(uuid);
      v2::ConfirmReplicaResponse confirmed;
      // Confirmation goes over the fixture's stub even when the request used another one; it names
      // the replica by uuid alone.
      const grpc::Status ready = stub_->ConfirmReplica(&confirming, confirm, &confirmed);
      EXPECT_TRUE(ready.ok()) << ready.error_message();
      EXPECT_EQ(confirmed.code(), 0);
    }
    return response;
  }
  // The replica's bytes as the reply's descriptors place them, from the file's data section.
  void expect_canonical_bytes(const v2::MaterializeReplicaResponse& response,
                              const std::string& replica_hex) {
    // The replica may place tensors in a different order from the file, so each is compared on its
    // own. For "b", the 16 bytes at its buffer offset must equal data_ from 32 to 48; for "w", the
    // 32 bytes at its offset must equal data_ from 0 to 32. Names other than "w" are taken as "b",
    // so this fits only the fixture's two-tensor artifact.
    const std::string replica = absl::HexStringToBytes(replica_hex);
    ASSERT_EQ(response.payloads_size(), 2);
    for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
      SCOPED_TRACE(p.name());
      const uint64_t file_offset = p.name() == "w" ? 0 : 32;
      // Checked before substr, which throws when the start lies past the end and shortens the
      // result when only the length does. A report without bytes gives an empty string and stops
      // here.
      ASSERT_LE(p.buffer_offset() + p.byte_length(), replica.size());
      EXPECT_EQ(replica.substr(p.buffer_offset(), p.byte_length()),
                data_.substr(file_offset, p.byte_length()));
    }
  }
  v2::VerificationStatus verification(const std::string& uuid) {
    grpc::ClientContext client;
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid(uuid);
    // Gives the check up to ten seconds to finish, as it may still be running when the replica is
    // already readable.
    request.set_timeout_ms(10000);
    v2::WaitReplicaVerificationResponse response;
    EXPECT_TRUE(stub_->WaitReplicaVerification(&client, request, &response).ok());
    return response.status();
  }
  // The unload's status (its reply code 0 on success).
  grpc::Status unload(const std::string& uuid, int pid) {
    grpc::ClientContext client;
    v2::UnloadReplicaRequest request;
    request.set_replica_uuid(uuid);
    request.set_pid(pid);
    v2::UnloadReplicaResponse response;
    grpc::Status status = stub_->UnloadReplica(&client, request, &response);
    // The reply code is checked only when the call itself succeeded. A refused call is left to the
    // caller to judge, which lets the host test retry it; a nonzero code in a successful reply
    // fails the test even inside a retry loop.
    if (status.ok()) {
      EXPECT_EQ(response.code(), 0);
    }
    return status;
  }

  // Declared first so that it is destroyed last, after the engine and parts that use its pool and
  // runtime.
  DiskReplicas fixture_{"replica-road-pool"};
  std::filesystem::path root_, dir_;
  std::string data_;
  disk::ImportedDiskArtifact imported_;
  std::shared_ptr<store::StoreEngine> engine_;
  StoreEngineSeams seams_;
  std::string socket_path_;
  KernelParts parts_;
  DaemonKernel* kernel_ = nullptr;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

TEST_F(ReplicaRoadTest, HostReplicaIsReadThroughTheHandleSocket) {
  // The reader loads its replica itself: over a connection it holds, so that its pid is the
  // caller's.
  std::unique_ptr<ClientProcess> started;
  // The order is circular unless split: the request needs the reader's pid, while the reader needs
  // the lease token from the reply. So the process starts first, inside the callback, and is sent
  // the token later.
  const auto reader_stub = marrowgate::testing::stub_shared_with_child(port_, [&] {
    started = std::make_unique<ClientProcess>(
        std::vector<std::string>{socket_path_, "1", "-", "--map", "0", "48", "--hold"});
  });
  ASSERT_NE(reader_stub, nullptr);
  ClientProcess& reader = *started;
  v2::MaterializeReplicaResponse response =
      materialize(v2::DEVICE_TYPE_CPU, "host-1", reader.pid(), reader_stub.get());
  ASSERT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  EXPECT_EQ(response.artifact_id(), imported_.artifact_id);
  ASSERT_TRUE(response.mem_handle().has_cpu_memfd());
  // The reader was told to map bytes 0 to 48 before the reply existed, so the replica must begin
  // at offset 0 of the memfd.
  ASSERT_EQ(response.mem_handle().cpu_memfd().offset_bytes(), 0u);
  reader.send_line(to_lower_hex(response.mem_handle().lease_token()));
  std::map<std::string, std::string> report = reader.read_report();
  EXPECT_EQ(report["reply"], "0");
  expect_canonical_bytes(response, report["bytes"]);
  EXPECT_EQ(verification("host-1"), v2::VERIFICATION_STATUS_PASSED);

  // With its only holder gone (its lease and reference end with its process) the replica's host
  // memory is given back to an unload, once the handle socket has seen the reader's connection
  // close (until then its chunks are still exported). An exited process cannot be the caller: the
  // unload names this one.
  reader.kill_and_reap();
  // Names the host copy by artifact and device; the uuid "host-1" is not part of the key.
  const store::loading::ReplicaKey key{imported_.artifact_id, std::nullopt,
                                       store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""}, 0};
  // Both conditions must hold in one pass. The memory state is read only after a successful
  // unload, and a pass that finds the memory still held repeats the unload next time.
  EXPECT_TRUE(common::testing::eventually([&] {
    return unload("host-1", getpid()).ok() &&
           engine_->get_replica_memory_state(key, false) <=
               static_cast<uint8_t>(store::replica::MemoryState::kUnallocated);
  }));
}

TEST_F(ReplicaRoadTest, GpuReplicaIsReadThroughItsIpcHandle) {
  v2::MaterializeReplicaResponse response = materialize(v2::DEVICE_TYPE_GPU, "gpu-1", getpid());
  ASSERT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  // A CUDA IPC handle is a fixed 64-byte block, handed to the reader as hex on its command line.
  ASSERT_EQ(response.mem_handle().cuda_ipc_handle().size(), 64u);
  EXPECT_FALSE(response.mem_handle().lease_token().empty());
  ClientProcess reader(std::string(MG_IPC_READER),
                       {"0", "48", to_lower_hex(response.mem_handle().cuda_ipc_handle())});
  std::map<std::string, std::string> report = reader.read_report();
  // A report with no error key also reads as empty here, so the byte comparison below is what
  // proves the read worked.
  EXPECT_EQ(report["error"], "");
  expect_canonical_bytes(response, report["bytes"]);
  EXPECT_EQ(verification("gpu-1"), v2::VERIFICATION_STATUS_PASSED);
  EXPECT_TRUE(unload("gpu-1", getpid()).ok());
}

// A serving artifact: its manifest, a uint8 tensor beside the weights, is read through a host view
// of that tensor by the engine and checked against the index and the request's policy before the
// GPU handle is handed out.
TEST_F(ReplicaRoadTest, AServingArtifactsManifestIsCheckedBeforeItsHandleIsGiven) {
  // The hash covers these exact bytes, including the first line, its newline and the JSON without
  // spaces, so any change in layout changes the hash. Only the weight "w" is described, matching
  // the canonical tensor count of 1 in the manifest.
  const std::string schema_text =
      "marrowgate.representation.tensor_schema.v1\n"
      R"({"tensors":[{"dtype":"torch.float16","element_size":2,"name":"w","shape":[2,3],"stride":[3,1]}]})";
  const std::string manifest = absl::StrCat(
      R"({"schema_version":1,"artifact_kind":"serving","framework_name":"f","adapter_version":"1",)",
      R"("serving_abi_version":"1","representation_contract_hash":"rch","serving_build_digest":"sbd",)",
      R"("canonical_tensor_count":1,"builder_mode":"m","build_pipeline_version":"1",)",
      R"("serving_manifest_ref":"tensor:__marrowgate_meta__.manifest_json","tensor_schema_hash":")",
      common::encode_multihash(common::sha256(schema_text.data(), schema_text.size())), R"("})");
  // The manifest's length fixes the offsets, so it is built before the header. With a manifest of
  // 400 bytes, its tensor spans 0 to 400 and "w" spans 400 to 412, as 2 x 3 float16 values take 12
  // bytes.
  const std::string n = std::to_string(manifest.size());
  const std::string header = absl::StrCat(
      R"({"__marrowgate_meta__.manifest_json":{"dtype":"U8","shape":[)", n,
      R"(],"data_offsets":[0,)", n, R"(]},"w":{"dtype":"F16","shape":[2,3],"data_offsets":[)", n,
      ",", manifest.size() + 12, "]}}");
  const std::filesystem::path dir = root_ / "serving";
  std::filesystem::create_directories(dir);
  // Safetensors layout: header length, JSON header, then data in offset order. The weight bytes
  // are filler, since this test never compares them.
  store::loader::testing::write_file(dir / "model.safetensors",
                                     store::loader::testing::length_prefix(header.size()) + header +
                                         manifest + std::string(12, '\x11'));
  absl::StatusOr<disk::ImportedDiskArtifact> imported =
      disk::import_artifact_from_path(root_.string(), dir.string(), true, {});
  ASSERT_TRUE(imported.ok()) << imported.status();
  record_import(*imported);

  // The same artifact is requested twice under separate uuids, and only the expected digest
  // differs. "sbd" is what the manifest states, so it is served; "other" must be refused. The call
  // is made directly because materialize() sets no policy and expects success.
  for (const char* digest : {"sbd", "other"}) {
    SCOPED_TRACE(digest);
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(imported->artifact_id);
    request.set_target_device_type(v2::DEVICE_TYPE_GPU);
    request.set_replica_uuid(absl::StrCat("serving-", digest));
    request.set_pid(getpid());
    request.mutable_serving_artifact_policy()->set_expected_serving_build_digest(digest);
    grpc::ClientContext client;
    v2::MaterializeReplicaResponse response;
    grpc::Status status = stub_->MaterializeReplica(&client, request, &response);
    // Converted to a string so that the text is compared and not the pointers.
    if (std::string(digest) == "sbd") {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(response.mem_handle().cuda_ipc_handle().size(), 64u);
      EXPECT_TRUE(unload(request.replica_uuid(), getpid()).ok());
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      // The full message is matched, so that another failed precondition cannot pass for the
      // digest check; rewording it in the daemon means changing it here too.
      EXPECT_EQ(status.error_message(),
                "serving artifact manifest serving_build_digest does not match the expected "
                "lineage");
    }
  }
}

}  // namespace
}  // namespace marrowgate::daemon
