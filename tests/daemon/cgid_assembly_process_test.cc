// An assembly built from the pieces of two client processes: each holds one tensor of a
// client-named ("cgid:") artifact in its own memory on the simulated GPU and registers it with the
// daemon over gRPC as a piece of the assembly; the scripted global store keeps the views and
// replicas. MaterializeReplica of the assembly's id then loads a GPU replica from the pieces, and
// a child process reads through the replica's IPC handle exactly the artifact's bytes.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "core/common/hex.h"
#include "daemon/state/testing/client_process.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;
using daemon::testing::ClientProcess;

constexpr char kAssembly[] = "cgid:team.assembled-1";

// One tensor of the artifact, held by a client process of its own.
struct Piece {
  std::string tensor;
  uint64_t offset = 0;  // in the canonical layout
  uint64_t size = 0;
  int seed = 0;  // lip_client's pattern: byte i = (i * 131 + seed) >> 3
  std::string bytes() const {
    std::string out(size, '\0');
    for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) >> 3);
    return out;
  }
};

class CgidAssemblyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon reads its own pieces over its lanes, at the address it registers them with.
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    host_ = marrowgate::testing::routable_host_address();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    serve_peer_road(*store_);
    serve_assembly_views(*store_);
    TestDaemon::Setup setup;
    setup.name = "assembly-pieces";
    setup.global_store_address = store_->address();
    const std::string host = host_;
    setup.edit = [host](std::string config) {
      return absl::StrReplaceAll(
          config,
          {{"  p2p_listen: {host: 127.0.0.1,",
            absl::StrCat("  advertise: {host: ", host, "}\n  p2p_listen: {host: ", host, ",")}});
    };
    auto daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    owner_stubs_ = std::make_unique<ClientStubs>(daemon_->port());
    // Pieces are routable only once the daemon's worker is registered.
    ASSERT_TRUE(store_->wait_for_calls("RegisterWorker", 1, absl::Seconds(30)));
    const std::map<int, std::string> uuids = gpu_uuids_from_log(daemon_->process().all());
    ASSERT_TRUE(uuids.contains(0)) << daemon_->process().all();
    uuid_ = uuids.at(0);
  }
  void TearDown() override {
    stub_.reset();
    if (owner_stubs_ != nullptr) owner_stubs_->clear();
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }

  // Registers `piece` of `assembly` over the memory `owner` holds (its IPC handle `handle`):
  // begin with the view of the one tensor (the whole tensor, or the tensor transposed by the
  // swaps `transposes` in order, which the owner's memory then holds in view order), the lease of
  // the whole storage, commit.
  grpc::Status register_piece(const Piece& piece, const std::string& index, uint64_t canonical,
                              const ClientProcess& owner, const std::string& handle,
                              v2::CommitRegisteredArtifactResponse* committed,
                              const std::string& assembly = kAssembly,
                              const std::vector<std::pair<uint32_t, uint32_t>>& transposes = {}) {
    v2::BeginRegisterArtifactRequest begin;
    begin.set_owner_pid(owner.pid());
    begin.set_device_id(0);
    begin.set_total_size(piece.size);
    begin.mutable_tensor_index_data()->set_data(index);
    begin.mutable_tensor_index_data()->set_schema_version("v3");
    begin.mutable_tensor_index_data()->set_encoding("json");
    begin.set_client_artifact_id(assembly);
    begin.mutable_lease()->set_in_place(true);
    v2::ViewRegistrationOptions* view = begin.mutable_view();
    view->add_tensor_names(piece.tensor);
    common::v1::TensorViewOps& ops = (*view->mutable_spec()->mutable_tensors())[piece.tensor];
    if (transposes.empty()) {
      common::v1::NarrowOp* whole = ops.add_ops()->mutable_narrow();
      whole->set_dim(0);
      whole->set_length(static_cast<int64_t>(piece.size));
    }
    for (const auto& [dim0, dim1] : transposes) {
      common::v1::TransposeOp* swap = ops.add_ops()->mutable_transpose();
      swap->set_dim0(dim0);
      swap->set_dim1(dim1);
    }
    view->set_placement(v2::TRANSFORM_PLACEMENT_SERVER);
    view->set_registration_kind(v2::VIEW_REGISTRATION_KIND_PIECE);
    view->set_canonical_size_bytes(canonical);
    v2::BeginRegisterArtifactResponse begun;
    {
      grpc::ClientContext context;
      set_deadline_after(context, absl::Minutes(1));
      // On a connection the owner holds: the registration is its own.
      grpc::Status status =
          owner_stubs_->of(owner.pid(), *stub_).BeginRegisterArtifact(&context, begin, &begun);
      if (!status.ok()) return status;
    }
    {
      v2::FeedRegisterArtifactStreamRequest feed;
      feed.set_registration_id(begun.registration_id());
      v2::LeasedSegment* segment = feed.mutable_lease_segments()->add_segments();
      segment->set_storage_id("s0");
      segment->set_length(piece.size);
      v2::StorageEntry* storage = feed.add_storage_entries();
      storage->set_storage_id("s0");
      storage->set_device_id(0);
      storage->set_storage_length(piece.size);
      storage->set_cuda_ipc_handle(handle);
      grpc::ClientContext context;
      set_deadline_after(context, absl::Minutes(1));
      v2::FeedRegisterArtifactStreamResponse fed;
      auto writer = stub_->FeedRegisterArtifactStream(&context, &fed);
      writer->Write(feed);
      writer->WritesDone();
      grpc::Status status = writer->Finish();
      if (!status.ok()) return status;
    }
    v2::CommitRegisteredArtifactRequest commit;
    commit.set_registration_id(begun.registration_id());
    grpc::ClientContext context;
    set_deadline_after(context, absl::Minutes(1));
    return stub_->CommitRegisteredArtifact(&context, commit, committed);
  }

  // MaterializeReplica of `artifact_id` on GPU 0 for this process, as replica `replica_uuid`.
  grpc::Status materialize_on_gpu(const std::string& artifact_id, const std::string& replica_uuid,
                                  v2::MaterializeReplicaResponse* response) {
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(artifact_id);
    request.set_target_device_type(v2::DEVICE_TYPE_GPU);
    request.set_device_uuid(uuid_);
    request.set_replica_uuid(replica_uuid);
    request.set_pid(getpid());
    grpc::ClientContext context;
    set_deadline_after(context, absl::Minutes(1));
    return stub_->MaterializeReplica(&context, request, response);
  }

  std::string host_;
  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::unique_ptr<ClientStubs> owner_stubs_;  // the pieces' owners' own connections
  std::string uuid_;
};

TEST_F(CgidAssemblyProcessTest, AReplicaOfTwoClientsPiecesHoldsTheArtifactsBytes) {
  // Two tensors, the second larger than an artifact chunk of the daemon.
  const std::vector<Piece> pieces = {{"a", 0, 100000, 3}, {"b", 100000, 300000, 9}};
  const uint64_t canonical = 400000;
  std::string index = "{";
  std::string artifact;
  for (const Piece& p : pieces) {
    absl::StrAppend(&index, index.size() > 1 ? "," : "", "\"", p.tensor, "\":[", p.offset, ",",
                    p.size, ",[", p.size, "],[1],\"torch.uint8\",0]");
    artifact += p.bytes();
  }
  index += "}";

  std::vector<std::unique_ptr<ClientProcess>> owners;
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.tensor);
    owners.push_back(owner_stubs_->spawn(MG_LIP_CLIENT, {absl::StrCat(p.size, ":", p.seed, ":0")}));
    std::map<std::string, std::string> report = owners.back()->read_report();
    ASSERT_EQ(report.count("handle0"), 1u);
    v2::CommitRegisteredArtifactResponse committed;
    const grpc::Status status = register_piece(p, index, canonical, *owners.back(),
                                               absl::HexStringToBytes(report["handle0"]),
                                               &committed);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    EXPECT_EQ(committed.artifact_descriptor().artifact_id(), kAssembly);
    EXPECT_EQ(committed.registration_kind(), v2::VIEW_REGISTRATION_KIND_PIECE);
    ASSERT_EQ(committed.canonical_ranges_size(), 1);
    EXPECT_EQ(committed.canonical_ranges(0).offset(), p.offset);
    EXPECT_EQ(committed.canonical_ranges(0).length(), p.size);
  }

  v2::MaterializeReplicaResponse response;
  {
    const grpc::Status status = materialize_on_gpu(kAssembly, "assembled", &response);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  }
  EXPECT_EQ(response.artifact_id(), kAssembly);
  // A replica newly built from pieces reports them as a peer source.
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_P2P);
  ASSERT_EQ(response.mem_handle().cuda_ipc_handle().size(), 64u);
  for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
    SCOPED_TRACE(p.name());
    EXPECT_EQ(p.buffer_offset(), p.name() == "a" ? 0u : 100000u);
  }
  // The assembly's pieces were read through transports the store granted for their views.
  EXPECT_GE(store_->calls("RequestReplicaTransport").size(), pieces.size());

  ClientProcess reader(std::string(MG_IPC_READER),
                       {"0", std::to_string(canonical),
                        common::to_lower_hex(response.mem_handle().cuda_ipc_handle())});
  std::map<std::string, std::string> report = reader.read_report();
  EXPECT_EQ(report["error"], "");
  EXPECT_TRUE(absl::HexStringToBytes(report["bytes"]) == artifact);
  reader.reap();
  for (auto& owner : owners) {
    owner->close_stdin();
    owner->reap();
  }
}

// One client process holds a float32 tensor t of three equal dimensions transposed, as a piece
// of an assembly, another one the uint8 tensor u after it; MaterializeReplica of the assembly
// turns t back into canonical order. The canonical bytes are worked out here by index from the
// bytes the client holds: element (i0, i1, i2) of the view is the canonical element whose
// dimension perm[k] has index i_k.
TEST_F(CgidAssemblyProcessTest, AReplicaOfATransposedPieceHoldsTheCanonicalBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> transposes;
    std::array<int, 3> perm;
  };
  const Case cases[] = {{"one_swap", {{0, 2}}, {2, 1, 0}},
                        {"cycle_120", {{0, 1}, {1, 2}}, {1, 2, 0}}};
  constexpr int kDim = 3;
  constexpr uint64_t kWidth = 4;
  const Piece t{"t", 0, kDim * kDim * kDim * kWidth, 5};
  const Piece u{"u", t.size, 64, 7};
  const uint64_t total = t.size + u.size;
  const std::string index =
      absl::StrCat(R"({"t":[0,)", t.size, R"(,[3,3,3],[9,3,1],"torch.float32",0],"u":[)", u.offset,
                   ",", u.size, ",[", u.size, R"(],[1],"torch.uint8",0]})");
  const std::string held = t.bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string assembly = absl::StrCat("cgid:team.transposed-", c.name);
    std::string canonical(t.size, '\0');
    for (int i0 = 0; i0 < kDim; ++i0) {
      for (int i1 = 0; i1 < kDim; ++i1) {
        for (int i2 = 0; i2 < kDim; ++i2) {
          const int view_index[3] = {i0, i1, i2};
          int at[3] = {0, 0, 0};
          for (int k = 0; k < 3; ++k) at[c.perm[k]] = view_index[k];
          canonical.replace((at[0] * 9 + at[1] * 3 + at[2]) * kWidth, kWidth,
                            held.substr((i0 * 9 + i1 * 3 + i2) * kWidth, kWidth));
        }
      }
    }
    canonical += u.bytes();

    std::vector<std::unique_ptr<ClientProcess>> owners;
    for (const Piece* p : {&t, &u}) {
      owners.push_back(
          owner_stubs_->spawn(MG_LIP_CLIENT, {absl::StrCat(p->size, ":", p->seed, ":0")}));
      std::map<std::string, std::string> held_report = owners.back()->read_report();
      ASSERT_EQ(held_report.count("handle0"), 1u);
      v2::CommitRegisteredArtifactResponse committed;
      const grpc::Status registered =
          register_piece(*p, index, total, *owners.back(),
                         absl::HexStringToBytes(held_report["handle0"]), &committed, assembly,
                         p == &t ? c.transposes : std::vector<std::pair<uint32_t, uint32_t>>{});
      ASSERT_TRUE(registered.ok()) << registered.error_message() << daemon_->process().all();
    }

    v2::MaterializeReplicaResponse response;
    const grpc::Status status =
        materialize_on_gpu(assembly, absl::StrCat("assembled-", c.name), &response);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    ClientProcess reader(std::string(MG_IPC_READER),
                         {"0", std::to_string(total),
                          common::to_lower_hex(response.mem_handle().cuda_ipc_handle())});
    std::map<std::string, std::string> report = reader.read_report();
    EXPECT_EQ(report["error"], "");
    EXPECT_EQ(report["bytes"], common::to_lower_hex(canonical));
    reader.reap();
    for (auto& owner : owners) {
      owner->close_stdin();
      owner->reap();
    }
  }
}

}  // namespace
}  // namespace marrowgate::testing
