// Replica registration (simple and memory forms), view residency, replica removal and drain.

#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/trace/trace_manager.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_support.h"
#include "core/store/components/testing/dead_address.h"
#include "core/store/components/testing/fake_cluster_runtime_client.h"
#include "core/store/components/testing/scripted_store_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/deadline_check.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace gs = ::marrowgate::global_store::v1;
namespace cv1 = ::marrowgate::common::v1;
using common::memory::MemoryLocation;
using ::marrowgate::testing::deadline_within;
using ::marrowgate::testing::RecordedCall;
using ::marrowgate::testing::ScriptedAnswer;
using ::marrowgate::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using DeviceKind = DeviceKey::Kind;

// In the derived request ids this device appears as "1|0", the number of its kind followed by its
// index.
const DeviceKey kGpu0{DeviceKind::kGpu, 0, ""};

// Tests queue answers per method, call the client, and then inspect what the server recorded. The
// helpers vary only what the tests are about and hold everything else constant, so that derived
// request ids can be predicted.
class ReplicaCallsTest : public testing::ScriptedStoreTest {
 protected:
  // Needs at least one recorded RegisterReplica call, since back() on an empty vector is
  // undefined. The calls are stored in registrations_ so that the reference stays usable after the
  // return; the next use of this helper replaces them, so a test that compares two requests must
  // copy the first.
  const gs::RegisterReplicaRequest& last_registration() {
    registrations_ = server_->calls("RegisterReplica");
    return registrations_.back().request_as<gs::RegisterReplicaRequest>();
  }

  // Queues one answer whose RPC succeeds and whose message carries the given store status. A
  // failure of the RPC itself is scripted with ScriptedAnswer::error instead, and the client maps
  // the two differently.
  template <typename Response>
  void answer(std::string_view method, int status) {
    Response response;
    response.set_status(static_cast<gs::Status>(status));
    server_->script(method, ScriptedAnswer::ok(response));
  }

  // Omitting request_id passes nullopt on to the client, while "" passes an id that is present but
  // empty. Worker, artifact, size, index key, schema, concurrency and view are constant, so two
  // calls differ only by these arguments.
  absl::StatusOr<std::string> register_memory(
      const DeviceKey& device, std::vector<std::string> keys, std::vector<uint64_t> sizes,
      std::optional<std::string> index, std::string_view encoding, uint64_t generation,
      std::optional<std::string_view> request_id = std::nullopt) {
    return client_->register_memory_replica({.artifact_id = "a1",
                                             .worker_id = "w1",
                                             .device = device,
                                             .memory_size = 4096,
                                             .tensor_index_key = "idx-key",
                                             .remote_memory_keys = keys,
                                             .buffer_sizes = sizes,
                                             .tensor_index_data = index,
                                             .encoding = encoding,
                                             .schema_version = "v2",
                                             .max_concurrency = 4,
                                             .view_id = "view-1",
                                             .export_generation = generation},
                                            request_id);
  }

  std::vector<RecordedCall> registrations_;
};

// The memory type follows the location, the device id follows the kind of device, and the request
// id is derived from the arguments so that an equal registration gets an equal id.
TEST_F(ReplicaCallsTest, RegisterReplicaDescribesTheMemoryAndDerivesAStableRequestId) {
  struct Case {
    const char* name;
    DeviceKey device;
    MemoryLocation location;
    std::optional<std::string_view> view_id;
    cv1::MemoryType want_type;
    bool want_device_id;
  };
  // Each row uses index 3, but only GPU devices send it; the others send 0. The "none" row keeps
  // the two rules apart: its location makes it DISK while its GPU device still sends the id. A
  // missing view and an empty one both mean the canonical byte space.
  const Case cases[] = {
      {"cpu",
       {DeviceKind::kCpu, 3, ""},
       MemoryLocation::kCpu,
       std::nullopt,
       cv1::MEMORY_TYPE_RAM,
       false},
      {"gpu", {DeviceKind::kGpu, 3, ""}, MemoryLocation::kGpu, "v9", cv1::MEMORY_TYPE_GPU, true},
      {"none", {DeviceKind::kGpu, 3, ""}, MemoryLocation::kNone, "", cv1::MEMORY_TYPE_DISK, true},
      {"remote",
       {DeviceKind::kRemote, 3, ""},
       MemoryLocation::kRemote,
       std::nullopt,
       cv1::MEMORY_TYPE_DISK,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is scripted for this loop, so it relies on RegisterReplica succeeding without a
    // script.
    ASSERT_TRUE(
        client_->register_replica("a7", "w1", c.device, c.location, 512, 4, c.view_id).ok());
    const auto& request = last_registration();
    const cv1::MemoryInfo& info = request.mem_info();
    EXPECT_EQ(info.memory_type(), c.want_type);
    EXPECT_EQ(info.device_id(), c.want_device_id ? 3u : 0u);
    // The port is no argument of the call; it comes from the client's registration identity.
    EXPECT_EQ(info.node_port(), 7001u);
    EXPECT_EQ(info.memory_size(), 512u);
    const bool view = c.view_id.has_value() && !c.view_id->empty();
    EXPECT_EQ(info.byte_space().kind(),
              view ? cv1::BYTE_SPACE_KIND_VIEW : cv1::BYTE_SPACE_KIND_CANONICAL);
    EXPECT_EQ(info.transport().export_state(),
              cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY);
    // The key uses the raw arguments, not the message: the CPU row has 3 in it although the
    // request sends device id 0. For the GPU row it is "w1|a7|1|3|2|512|4|v9". Without a view the
    // last separator stays and nothing follows it.
    const std::string key =
        absl::StrCat("w1|a7|", static_cast<int>(c.device.kind), "|3|", static_cast<int>(c.location),
                     "|512|4|", view ? std::string(*c.view_id) : std::string());
    EXPECT_EQ(request.client_request_id(), make_client_request_id("register_replica", key));
  }
  // The documented example key, and an empty given id replaced by the derived one; the replica
  // id comes back as the store gave it, and is logged.
  gs::RegisterReplicaResponse granted;
  granted.set_status(gs::STATUS_OK);
  granted.set_replica_id("r-9");
  server_->script("RegisterReplica", ScriptedAnswer::ok(granted));
  common::memory::testing::LogCapture log;
  EXPECT_EQ(
      *client_->register_replica("a7", "w1", kGpu0, MemoryLocation::kGpu, 512, 4, std::nullopt, ""),
      "r-9");
  EXPECT_EQ(log.count("Registered replica: a7 with ID: r-9"), 1);
  // The numbers are written out here instead of being cast from the enums, so renumbering
  // DeviceKey::Kind or MemoryLocation, which would change the ids of equal registrations, fails
  // this check.
  EXPECT_EQ(last_registration().client_request_id(),
            make_client_request_id("register_replica", "w1|a7|1|0|2|512|4|"));
  ASSERT_TRUE(
      client_
          ->register_replica("a7", "w1", kGpu0, MemoryLocation::kGpu, 512, 4, std::nullopt, "mine")
          .ok());
  EXPECT_EQ(last_registration().client_request_id(), "mine");
}

// Two identity problems are caught before anything is sent, and a refusal by the store is reported
// with its status name and number.
TEST_F(ReplicaCallsTest, RegisterReplicaNeedsAnIdentityAndMapsRefusals) {
  // A separate client is needed because client_ can already register, as the test above shows, and
  // so has a complete identity.
  GlobalStoreClient bare({.global_store_addr = server_->address()});
  // The address is routable and only the P2P port can cause the reported error; the empty node id
  // is not what the message complains about.
  bare.set_registration_identity("", "10.0.0.5", 0, 0);
  EXPECT_EQ(
      bare.register_replica("a1", "w1", kGpu0, MemoryLocation::kGpu, 1, 1, std::nullopt).status(),
      absl::FailedPreconditionError(
          "GlobalStoreClient requires a non-zero P2P port before exporting memory info; "
          "configure --p2p_listen or pass a valid p2p_port to register_worker()."));
  EXPECT_TRUE(server_->calls("RegisterReplica").empty());

  // A loopback identity is replaced by the host's address for the message only, or refused
  // when the host has none.
  bare.set_registration_identity("n1", "127.0.0.1", 0, 9);
  const auto loopback =
      bare.register_replica("a1", "w1", kGpu0, MemoryLocation::kGpu, 1, 1, std::nullopt);
  // Which branch runs depends on the network of the machine running the test, so both outcomes are
  // accepted, each with its own check.
  if (loopback.ok()) {
    // Only this branch may look at the last registration: after a refusal nothing has been
    // recorded, and the helper needs at least one call.
    EXPECT_NE(last_registration().mem_info().node_address(), "127.0.0.1");
  } else {
    EXPECT_EQ(loopback.status(),
              absl::FailedPreconditionError("GlobalStoreClient requires a routable advertised "
                                            "address before exporting memory info."));
  }

  answer<gs::RegisterReplicaResponse>("RegisterReplica", gs::STATUS_TOO_MANY_REQUESTS);
  // The count is taken here because the loopback step has sent either one request or none.
  const size_t before = server_->calls("RegisterReplica").size();
  EXPECT_EQ(client_->register_replica("a1", "w1", kGpu0, MemoryLocation::kGpu, 1, 1, std::nullopt)
                .status(),
            absl::InternalError("RegisterReplica failed: STATUS_TOO_MANY_REQUESTS (3)"));
  // Exactly one more call: a refusal inside a successful answer is final and is not retried.
  EXPECT_EQ(server_->calls("RegisterReplica").size(), before + 1);
}

// An empty id or address and a zero port leave the identity's value as it was: a later call
// that names only the P2P port changes only that port.
TEST_F(ReplicaCallsTest, TheRegistrationIdentityKeepsWhatACallLeavesOut) {
  GlobalStoreClient bare({.global_store_addr = server_->address()});
  gs::RegisterReplicaResponse granted;
  granted.set_status(gs::STATUS_OK);
  granted.set_replica_id("r-1");
  struct Step {
    const char* node_id;
    const char* address;
    uint32_t grpc_port;
    uint32_t p2p_port;
    // The port sent with the memory is the P2P port; the gRPC port 7 of the first step does not
    // appear in it.
    uint32_t want_node_port;
  };
  // The steps build on each other and their order matters. The first sets everything, the second
  // is all empty and must leave 9 in place, the third changes only the port to 11. Node id and
  // address are expected from the first step throughout.
  const Step steps[] = {
      {"n1", "10.0.0.5", 7, 9, 9},
      {"", "", 0, 0, 9},
      {"", "", 0, 11, 11},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.want_node_port);
    bare.set_registration_identity(step.node_id, step.address, step.grpc_port, step.p2p_port);
    server_->script("RegisterReplica", ScriptedAnswer::ok(granted));
    ASSERT_TRUE(
        bare.register_replica("a1", "w1", kGpu0, MemoryLocation::kGpu, 1, 1, std::nullopt).ok());
    const cv1::MemoryInfo& info = last_registration().mem_info();
    EXPECT_EQ(info.node_id(), "n1");
    EXPECT_EQ(info.node_address(), "10.0.0.5");
    EXPECT_EQ(info.node_port(), step.want_node_port);
  }
}

// Transport data, encoding and the request id each depend on which arguments are given, and the
// pieces below change a few of them at a time.
TEST_F(ReplicaCallsTest, MemoryReplicaRequestFollowsItsArguments) {
  // The trace id is set around this one call and cleared right after it, so that the later
  // registrations do not add to the trace that is rendered below.
  common::trace::set_current_trace_artifact_id("trace-a1");
  ASSERT_TRUE(register_memory(kGpu0, {}, {}, std::nullopt, "json", 0).ok());
  common::trace::set_current_trace_artifact_id("");
  std::ostringstream summary;
  common::trace::TraceManager::instance().render_summary("trace-a1", "", summary);
  EXPECT_THAT(summary.str(), HasSubstr("registration_commit.gs.register_memory_replica.rpc"));

  // This is a copy because the next use of last_registration() replaces the stored calls.
  const gs::RegisterReplicaRequest plain = last_registration();
  // Without memory keys there is no transport at all, whereas the simple registration sends one
  // marked as presence only.
  EXPECT_FALSE(plain.mem_info().has_transport());
  EXPECT_TRUE(plain.mem_info().is_memory_replica());
  EXPECT_EQ(plain.mem_info().tensor_index_key(), "idx-key");
  EXPECT_EQ(plain.mem_info().byte_space().id(), "view-1");
  EXPECT_FALSE(plain.has_encoding());  // no index data, so no encoding
  EXPECT_FALSE(plain.has_tensor_index_data());
  // The exact text is pinned because a changed key gives equal registrations new ids. The encoding
  // json is part of it although the message leaves the encoding out. The creation time cannot be,
  // since a literal has to match in each run.
  const std::string canonical =
      "w1|a1|1|0|4096|idx-key|json|v2|4|view-1|cbf29ce484222325|cbf29ce484222325|0|0|0|";
  EXPECT_EQ(plain.client_request_id(),
            make_client_request_id("register_memory_replica", canonical));

  // One key with two buffer sizes is accepted; the client does not require the two lists to be
  // equally long.
  ASSERT_TRUE(register_memory(kGpu0, {"k1"}, {8, 16}, std::string("IDX"), "json", 0).ok());
  const gs::RegisterReplicaRequest exported = last_registration();
  EXPECT_EQ(exported.mem_info().transport().export_state(),
            cv1::ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE);
  // The generation was given as 0 and is sent as 1.
  EXPECT_EQ(exported.mem_info().transport().export_generation(), 1u);
  EXPECT_THAT(exported.mem_info().transport().buffer_sizes(), ElementsAre(8, 16));
  EXPECT_EQ(exported.encoding(), "json");
  EXPECT_EQ(exported.tensor_index_data(), "IDX");

  // Equal content gives the same id; one buffer size more changes it; a given id wins.
  ASSERT_TRUE(register_memory(kGpu0, {"k1"}, {8, 16}, std::string("IDX"), "json", 5).ok());
  // The generation went from 0 to 5 between these two requests and the id stayed the same, so the
  // generation is not part of the derived id.
  EXPECT_EQ(last_registration().client_request_id(), exported.client_request_id());
  // The number of sizes is unchanged and only 16 became 17, so the id depends on the values and
  // not just on how many there are.
  ASSERT_TRUE(register_memory(kGpu0, {"k1"}, {8, 17}, std::string("IDX"), "json", 5).ok());
  EXPECT_NE(last_registration().client_request_id(), exported.client_request_id());
  ASSERT_TRUE(register_memory(kGpu0, {}, {}, std::nullopt, "", 0, "given").ok());
  EXPECT_EQ(last_registration().client_request_id(), "given");

  // A remote device is described as GPU memory without a device id, and logged as one.
  {
    common::memory::testing::LogCapture log;
    const absl::Time before = absl::Now();
    ASSERT_TRUE(register_memory({DeviceKind::kRemote, 2, ""}, {}, {}, std::nullopt, "", 0).ok());
    const absl::Time after = absl::Now();
    const cv1::MemoryInfo& info = last_registration().mem_info();
    EXPECT_EQ(info.memory_type(), cv1::MEMORY_TYPE_GPU);
    EXPECT_EQ(info.device_id(), 0u);
    // The comparison is in whole seconds because the message drops the fraction. A call started at
    // 10.7 s and stamped at 10.9 s sends 10, which would look earlier than its own start if full
    // times were compared.
    EXPECT_GE(info.creation_ts().seconds(), absl::ToUnixSeconds(before));
    EXPECT_LE(info.creation_ts().seconds(), absl::ToUnixSeconds(after));
    EXPECT_EQ(info.creation_ts().nanos(), 0);
    EXPECT_EQ(info.source_process_id(), absl::StrCat(getpid()));
    // The log names the index the caller gave, 2, although the request above sends 0.
    EXPECT_THAT(log.text(),
                HasSubstr("Registered memory replica: a1 plan=vram_coalesced device=gpu:2"));
    EXPECT_THAT(log.text(), HasSubstr("RegisterReplica(memory) request mem_info: \n"));
    // A CPU device with index -1 is accepted, and the log shows the index as given. The plan name
    // in the log changes with the kind of device.
    ASSERT_TRUE(register_memory({DeviceKind::kCpu, -1, ""}, {}, {}, std::nullopt, "", 0).ok());
    EXPECT_THAT(log.text(),
                HasSubstr("Registered memory replica: a1 plan=uma_single_ledger device=cpu:-1"));
  }

  answer<gs::RegisterReplicaResponse>("RegisterReplica", gs::STATUS_ERROR);
  // The error says RegisterMemoryReplica, the client's operation, although the RPC is
  // RegisterReplica; that tells it apart from a refusal of the simple form.
  EXPECT_EQ(register_memory(kGpu0, {}, {}, std::nullopt, "", 0).status(),
            absl::InternalError("RegisterMemoryReplica failed: STATUS_ERROR (5)"));
}

// A registration without a client request id and one with an empty id are the same request (its
// id derived from the content) and get the same answer, a replica id or a refusal.
TEST_F(ReplicaCallsTest, AMemoryReplicaWithoutOrWithAnEmptyRequestIdIsTheSameRequest) {
  // Both lambdas end in the same client method; they differ only in nullopt against "" for the
  // request id.
  auto short_form = [&] { return register_memory(kGpu0, {"k1"}, {4096}, "IDX", "json", 3); };
  auto full_form = [&] { return register_memory(kGpu0, {"k1"}, {4096}, "IDX", "json", 3, ""); };
  gs::RegisterReplicaResponse granted;
  granted.set_status(gs::STATUS_OK);
  granted.set_replica_id("r-7");
  // Each form uses up one answer, so each outcome is scripted twice: calls 0 and 1 are granted,
  // calls 2 and 3 refused.
  server_->script("RegisterReplica", ScriptedAnswer::ok(granted));
  server_->script("RegisterReplica", ScriptedAnswer::ok(granted));
  EXPECT_EQ(*short_form(), "r-7");
  EXPECT_EQ(*full_form(), "r-7");
  answer<gs::RegisterReplicaResponse>("RegisterReplica", gs::STATUS_ERROR);
  answer<gs::RegisterReplicaResponse>("RegisterReplica", gs::STATUS_ERROR);
  const absl::Status refused = short_form().status();
  EXPECT_EQ(refused, absl::InternalError("RegisterMemoryReplica failed: STATUS_ERROR (5)"));
  EXPECT_EQ(full_form().status(), refused);
  const auto calls = server_->calls("RegisterReplica");
  ASSERT_EQ(calls.size(), 4u);
  // Index 0 compares the granted pair, calls 0 and 1, and index 2 the refused pair, calls 2 and 3.
  for (size_t i : {0, 2}) {
    gs::RegisterReplicaRequest by_short = calls[i].request_as<gs::RegisterReplicaRequest>();
    gs::RegisterReplicaRequest by_full = calls[i + 1].request_as<gs::RegisterReplicaRequest>();
    by_short.mutable_mem_info()->clear_creation_ts();  // the clock's second may differ
    by_full.mutable_mem_info()->clear_creation_ts();
    // Comparing the serialised messages covers all fields at once, including the derived request
    // id; the creation time cleared above is the one difference allowed.
    EXPECT_EQ(by_short.SerializeAsString(), by_full.SerializeAsString()) << i;
    EXPECT_TRUE(absl::StartsWith(by_short.client_request_id(), "register_memory_replica:"));
  }
}

// The registration without a request id is the full form called with none: an implementation
// that provides only the full form answers it, and its answer comes back unchanged.
TEST(MemoryReplicaFormsTest, TheFormWithoutARequestIdCallsTheFullFormWithNone) {
  class OneAnswer final : public testing::FakeClusterRuntimeClient {
   public:
    using FakeClusterRuntimeClient::register_memory_replica;
    // The answer depends on whether an id arrived: r-9 without one, an error with one. The result
    // alone therefore shows what the shorter form passed on.
    absl::StatusOr<std::string> register_memory_replica(
        const MemoryReplicaRegistration& replica,
        std::optional<std::string_view> client_request_id) override {
      // The pair stores its own strings, because the string_view given as the id need not outlive
      // the call.
      seen.emplace_back(replica.artifact_id, client_request_id);
      if (client_request_id.has_value()) return absl::UnavailableError("store busy");
      return std::string("r-9");
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  };
  OneAnswer runtime;
  // The calls go through the interface, so the one-argument form is looked up there and must reach
  // the override by virtual dispatch.
  IClusterRuntimeClient& client = runtime;
  EXPECT_EQ(*client.register_memory_replica({.artifact_id = "a1"}), "r-9");
  EXPECT_EQ(client.register_memory_replica({.artifact_id = "a2"}, "req-1").status(),
            absl::UnavailableError("store busy"));
  using Seen = std::pair<std::string, std::optional<std::string>>;
  EXPECT_THAT(runtime.seen, ElementsAre(Seen{"a1", std::nullopt}, Seen{"a2", "req-1"}));
}

// The connection is checked first and the arguments second, and a call with a bad argument sends
// nothing.
TEST_F(ReplicaCallsTest, ViewResidencyChecksConnectionThenArguments) {
  // Not connected wins over invalid arguments.
  const testing::DeadAddress dead;
  GlobalStoreClient unreachable({.global_store_addr = dead.address()});
  // All three arguments are invalid here, yet the error is about the connection, which proves the
  // order of the checks.
  EXPECT_EQ(unreachable.record_view_residency("", "", 0, std::nullopt),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  // With the connection made, the errors below can come only from the arguments. Each of the three
  // calls has a single bad one: the artifact id, then the size, then the view id.
  ASSERT_TRUE(client_->connect().ok());
  EXPECT_EQ(client_->record_view_residency("", "v1", 64, std::nullopt),
            absl::InvalidArgumentError("record_view_residency requires canonical_artifact_id"));
  EXPECT_EQ(client_->record_view_residency("a1", "v1", 0, std::nullopt),
            absl::InvalidArgumentError("record_view_residency requires view_size_bytes > 0"));
  EXPECT_EQ(client_->record_view_residency("a1", "", 5, std::nullopt),
            absl::InvalidArgumentError("record_view_residency requires view_id"));
  EXPECT_TRUE(server_->calls("UpdateArtifactViewState").empty());

  answer<gs::UpdateArtifactViewStateResponse>("UpdateArtifactViewState", gs::STATUS_OK);
  // An empty hash is not an argument error; the request simply carries an empty one.
  EXPECT_TRUE(client_->record_view_residency("a1", "v1", 64, "").ok());
  answer<gs::UpdateArtifactViewStateResponse>("UpdateArtifactViewState", gs::STATUS_NOT_FOUND);
  // NOT_FOUND from the store becomes an internal error here, unlike in unregister_replica, where
  // it becomes a not-found error.
  EXPECT_EQ(client_->record_view_residency("a1", "v1", 64, "h1"),
            absl::InternalError("UpdateArtifactViewState failed: status=STATUS_NOT_FOUND"));
  const auto calls = server_->calls("UpdateArtifactViewState");
  // Only the two calls with valid arguments reached the server.
  ASSERT_EQ(calls.size(), 2u);
  const auto& first = calls[0].request_as<gs::UpdateArtifactViewStateRequest>().view();
  EXPECT_EQ(first.view_id(), "v1");
  EXPECT_EQ(first.view_size(), 64u);
  EXPECT_EQ(first.view_data_hash(), "");
  // The client makes no statement about verification or coverage: the fields are absent, not sent
  // with default values.
  EXPECT_FALSE(first.has_verified_at());
  EXPECT_FALSE(first.has_canonical_coverage());
  EXPECT_EQ(calls[1].request_as<gs::UpdateArtifactViewStateRequest>().view().view_data_hash(),
            "h1");
}

// The same store status can mean different things to different calls, so each mapping is checked
// on its own.
TEST_F(ReplicaCallsTest, RemovalAndDrainMapTheirAnswers) {
  answer<gs::UnregisterReplicaResponse>("UnregisterReplica", gs::STATUS_NOT_FOUND);
  EXPECT_EQ(
      client_->unregister_replica("a1", "r1"),
      absl::NotFoundError("UnregisterReplica target not found: artifact_id=a1 replica_id=r1"));
  answer<gs::UnregisterReplicaResponse>("UnregisterReplica", gs::STATUS_ERROR);
  // Empty ids are not refused by the client; the request goes out and the status in the answer
  // decides the error.
  EXPECT_EQ(client_->unregister_replica("", ""),
            absl::InternalError("UnregisterReplica failed with status: 5"));

  answer<gs::UnregisterReplicaByWorkerResponse>("UnregisterReplicaByWorker", gs::STATUS_NOT_FOUND);
  // For removal by worker, a NOT_FOUND status in the answer counts as success: nothing is left to
  // remove.
  EXPECT_TRUE(client_->unregister_replica_by_worker("a1", "w1", MemoryLocation::kCpu, 0).ok());
  server_->script("UnregisterReplicaByWorker",
                  ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND, "no such worker"));
  // NOT_FOUND as the result of the RPC itself stays an error, although the same word inside a
  // successful answer was accepted just above.
  EXPECT_EQ(client_->unregister_replica_by_worker("a1", "w1", std::nullopt, std::nullopt).code(),
            absl::StatusCode::kNotFound);
  const auto by_worker = server_->calls("UnregisterReplicaByWorker");
  const auto& narrowed = by_worker[0].request_as<gs::UnregisterReplicaByWorkerRequest>();
  EXPECT_EQ(narrowed.memory_type(), cv1::MEMORY_TYPE_RAM);
  // Device 0 was asked for explicitly, so presence is what matters: the value 0 alone would look
  // the same as no device given.
  EXPECT_TRUE(narrowed.has_device_id());
  EXPECT_FALSE(by_worker[1].request_as<gs::UnregisterReplicaByWorkerRequest>().has_memory_type());

  // Mark and drain need a store that answers, then a replica id.
  const testing::DeadAddress dead;
  GlobalStoreClient unreachable({.global_store_addr = dead.address()});
  // The replica id is empty as well, so this also shows that the connection is checked before the
  // argument.
  EXPECT_EQ(unreachable.mark_replica_unavailable("a1", "", std::nullopt, std::nullopt).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  EXPECT_EQ(unreachable.wait_replica_drain("r1", 0, std::nullopt).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  // With a store that answers, the same empty replica id is now the reported problem, and no
  // request is sent.
  EXPECT_EQ(client_->mark_replica_unavailable("a1", "", std::nullopt, std::nullopt).status(),
            absl::InvalidArgumentError("replica_id is required"));
  EXPECT_TRUE(server_->calls("MarkReplicaUnavailable").empty());
  answer<gs::MarkReplicaUnavailableResponse>("MarkReplicaUnavailable", gs::STATUS_OK);
  const auto marked = client_->mark_replica_unavailable("a1", "r1", "", std::nullopt);
  ASSERT_TRUE(marked.ok()) << marked.status();
  // STATUS_OK makes the call succeed but does not make its result true; the answer scripted here
  // sets nothing besides the status.
  EXPECT_FALSE(*marked);
  const auto& mark =
      server_->calls("MarkReplicaUnavailable")[0].request_as<gs::MarkReplicaUnavailableRequest>();
  EXPECT_TRUE(mark.has_reason());  // given, although empty
  EXPECT_FALSE(mark.has_operation_id());

  // Running out of time is a normal outcome of a drain, not an error: the call succeeds with
  // drained false and reports the 3 requests still in progress.
  gs::WaitReplicaDrainResponse timed_out;
  timed_out.set_status(gs::STATUS_TIMED_OUT);
  timed_out.set_current_requests(3);
  server_->script("WaitReplicaDrain", ScriptedAnswer::ok(timed_out));
  // A deadline is a point in time, so it is checked against clock readings taken on both sides of
  // the call. For a drain of 2500 ms it lies 3500 ms after the call; the extra second leaves room
  // for the store's own timeout answer to arrive.
  const absl::Time before = absl::Now();
  const auto drain = client_->wait_replica_drain("r1", 2500, "op-1");
  const absl::Time after = absl::Now();
  ASSERT_TRUE(drain.ok()) << drain.status();
  EXPECT_FALSE(drain->drained);
  EXPECT_EQ(drain->current_requests, 3u);
  // The scripted answer sets no age, and that must read back as absent and not as an age of 0 ms.
  EXPECT_FALSE(drain->oldest_transport_age_ms.has_value());
  const RecordedCall wait = server_->calls("WaitReplicaDrain")[0];
  EXPECT_EQ(wait.request_as<gs::WaitReplicaDrainRequest>().timeout_ms(), 2500u);
  // The budget is the drain timeout plus one second.
  EXPECT_TRUE(deadline_within(wait.deadline, absl::Milliseconds(3500), before, after));
  // Other than a timeout, a status like this one is an error.
  answer<gs::WaitReplicaDrainResponse>("WaitReplicaDrain", gs::STATUS_TOO_MANY_REQUESTS);
  EXPECT_EQ(client_->wait_replica_drain("r1", 0, std::nullopt).status(),
            absl::InternalError("WaitReplicaDrain failed: STATUS_TOO_MANY_REQUESTS (3)"));
}

// The answers of the removal and drain calls that refuse, as the table maps them.
TEST_F(ReplicaCallsTest, RemovalAndDrainRefusalsKeepTheirCodesAndTexts) {
  ASSERT_TRUE(client_->connect().ok());
  // Answers are queued per method, so the two for MarkReplicaUnavailable must stand in the order
  // in which the cases below call it: NOT_FOUND first, then ERROR.
  answer<gs::MarkReplicaUnavailableResponse>("MarkReplicaUnavailable", gs::STATUS_NOT_FOUND);
  answer<gs::MarkReplicaUnavailableResponse>("MarkReplicaUnavailable", gs::STATUS_ERROR);
  answer<gs::WaitReplicaDrainResponse>("WaitReplicaDrain", gs::STATUS_NOT_FOUND);
  answer<gs::UnregisterReplicaByWorkerResponse>("UnregisterReplicaByWorker",
                                                gs::STATUS_TOO_MANY_REQUESTS);
  // The calls run while this list is being built. The language evaluates the elements of a braced
  // list from left to right, which pairs the first mark call with NOT_FOUND and the second with
  // ERROR.
  const std::vector<std::pair<const char*, absl::Status>> cases = {
      {"mark_not_found",
       client_->mark_replica_unavailable("a1", "r1", std::nullopt, std::nullopt).status()},
      {"mark_other",
       client_->mark_replica_unavailable("a1", "r1", std::nullopt, std::nullopt).status()},
      {"drain_not_found", client_->wait_replica_drain("r1", 0, std::nullopt).status()},
      {"by_worker_other",
       client_->unregister_replica_by_worker("a1", "w1", std::nullopt, std::nullopt)},
  };
  // Matched to the cases by index, so a new case needs its expected status at the same position.
  // The loop runs to the number of cases, and a missing entry here would be read past the end.
  const absl::Status want[] = {
      absl::NotFoundError("replica not found"),
      absl::InternalError("MarkReplicaUnavailable failed: STATUS_ERROR (5)"),
      absl::NotFoundError("replica not found"),
      absl::InternalError("UnregisterReplicaByWorker failed with status: 3"),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(cases[i].second, want[i]);
  }
}

}  // namespace
}  // namespace marrowgate::store::components
