// Two daemons started from examples/peers.yaml with only what its comments tell an operator to
// set per daemon (this host's address, the global store's, a listen port and storage path of its
// own; the tests also name each local handle socket), and a scripted global store: the first
// imports a model and loads it into host memory with the export the file asks for, the second
// fetches that host replica over the peer lanes (it has no copy on disk) and maps the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {
namespace {

namespace fs = std::filesystem;
namespace gs = marrowgate::global_store::v1;
namespace v2 = marrowgate::daemon::v2;
using daemon::testing::local_handle_request;

std::string read_example(const std::string& name) {
  std::ifstream in(fs::path(MG_SOURCE_DIR) / "examples" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The example with one daemon's own values in place of the file's placeholders.
std::string configure(std::string example, const std::string& host, const std::string& store,
                      const fs::path& storage_root, const std::string& socket_path) {
  const std::string out = absl::StrReplaceAll(
      example, {{"192.0.2.10", host},
                {"{host: 192.0.2.1, port: 50070}",
                 absl::StrCat("{host: 127.0.0.1, port: ", store.substr(store.rfind(':') + 1), "}")},
                // The tests' daemons listen where the system puts them.
                {"    port: 50061", "    port: 0"},
                {"storage_path: build/run-peers/storage",
                 absl::StrCat("storage_path: ", storage_root.string())}});
  return absl::StrCat(out, "lifecycle:\n  handle_leases:\n    local_handle_socket_path: ",
                      socket_path, "\n");
}

TEST(ExamplePeersTest, TheSecondDaemonFetchesTheFirstsHostReplica) {
  MG_SKIP_WITHOUT_ROUTABLE_HOST();
  const std::string host = marrowgate::testing::routable_host_address();
  const std::string example = read_example("peers.yaml");
  ASSERT_TRUE(absl::StrContains(example, "port: 50061")) << "the example's listen port moved";
  auto started_store = ScriptedServer::start_global_store();
  ASSERT_TRUE(started_store.ok()) << started_store.status();
  std::unique_ptr<ScriptedServer> store = *std::move(started_store);
  serve_peer_road(*store);
  const auto start = [&](const std::string& name) -> std::unique_ptr<TestDaemon> {
    TestDaemon::Setup setup;
    setup.name = name;
    setup.base = [&](const fs::path& storage_root, const std::string& socket_path) {
      return configure(example, host, store->address(), storage_root, socket_path);
    };
    auto started = TestDaemon::start(std::move(setup));
    EXPECT_TRUE(started.ok()) << started.status();
    return started.ok() ? *std::move(started) : nullptr;
  };
  std::unique_ptr<TestDaemon> a = start("example-peer-a");
  ASSERT_NE(a, nullptr);
  std::unique_ptr<TestDaemon> b = start("example-peer-b");
  ASSERT_NE(b, nullptr);
  auto a_stub = v2::StoreDaemonService::NewStub(a->channel());
  auto b_stub = v2::StoreDaemonService::NewStub(b->channel());

  const SafetensorsModel model = write_safetensors_model(a->storage_root() / "model");
  const std::string id = import_artifact(*a_stub, model.dir.string());
  ASSERT_TRUE(absl::StartsWith(id, "mi2:")) << id;
  v2::MaterializeReplicaRequest on_a = whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "a-host");
  on_a.set_export_policy(v2::EXPORT_POLICY_AUTO);  // what the example asks of the request
  v2::MaterializeReplicaResponse served;
  grpc::Status status = materialize(*a_stub, on_a, &served);
  ASSERT_TRUE(status.ok()) << status.error_message() << a->process().all();
  EXPECT_EQ(wait_verification(*a_stub, "a-host").status(), v2::VERIFICATION_STATUS_PASSED);

  // B is granted A's replica once A reports it exported: it asks until then.
  v2::MaterializeReplicaResponse fetched;
  for (const absl::Time deadline = absl::Now() + absl::Seconds(30); absl::Now() < deadline;) {
    fetched.Clear();
    status = materialize(*b_stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "b-host"),
                         &fetched);
    if (status.ok()) break;
    store->wait_for_calls("ReconcileWorkerState",
                          store->calls("ReconcileWorkerState").size() + 1, absl::Seconds(1));
  }
  ASSERT_TRUE(status.ok()) << status.error_message() << b->process().all();
  EXPECT_EQ(fetched.source(), v2::MATERIALIZATION_SOURCE_P2P);
  EXPECT_TRUE(fs::is_empty(b->storage_root()));
  EXPECT_EQ(wait_verification(*b_stub, "b-host").status(), v2::VERIFICATION_STATUS_PASSED);

  // The bytes B maps from its memfd are the files'.
  ASSERT_TRUE(fetched.mem_handle().has_cpu_memfd());
  const v2::CpuMemfdHandle& memfd = fetched.mem_handle().cpu_memfd();
  const auto reply =
      local_handle_request(b->local_handle_socket(), {1, fetched.mem_handle().lease_token()});
  ASSERT_EQ(reply.status, 0);
  ASSERT_GE(reply.fd, 0);
  void* mapped = mmap(nullptr, memfd.size_bytes(), PROT_READ, MAP_SHARED, reply.fd,
                      static_cast<off_t>(memfd.offset_bytes()));
  close(reply.fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::string bytes(static_cast<const char*>(mapped), memfd.size_bytes());
  munmap(mapped, memfd.size_bytes());
  ASSERT_EQ(static_cast<size_t>(fetched.payloads_size()), model.tensors.size());
  for (const v2::TensorPayloadDescriptor& p : fetched.payloads()) {
    SCOPED_TRACE(p.name());
    ASSERT_LE(p.buffer_offset() + p.byte_length(), bytes.size());
    EXPECT_TRUE(bytes.substr(p.buffer_offset(), p.byte_length()) == model.tensors.at(p.name()).bytes);
  }
  const auto completed = store->calls("CompleteReplicaTransport");
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(completed.back().request_as<gs::CompleteReplicaTransportRequest>().outcome(),
            gs::TRANSPORT_COMPLETION_OUTCOME_SUCCESS);
  EXPECT_TRUE(a->process().errors().empty()) << a->process().all();
  EXPECT_TRUE(b->process().errors().empty()) << b->process().all();
  EXPECT_EQ(b->stop(), 0) << b->process().all();
  EXPECT_EQ(a->stop(), 0) << a->process().all();
}

}  // namespace
}  // namespace marrowgate::testing
