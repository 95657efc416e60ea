// A daemon whose local handle socket is flooded, at a descriptor limit of 1024, below what the
// flood's connections would take if the daemon kept them all: by one process or by many with
// requests begun and never finished (local_handle_client --flood: connections that send the
// opcode byte and nothing more, each reopened as soon as the daemon refuses or drops it), or by a
// crowd of processes with one or two connections each, begun or sending nothing (--greedy), more
// processes than the socket has places. While the flood goes on, another process's memfd fetches
// are each answered with the host replica's memfd within a bounded wait, and the daemon holds no
// more of the flood's connections than its slots and waiting places, which keep within half of
// the 256 descriptors it keeps in reserve.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fd_census.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::handle_flood {
namespace {

namespace v2 = marrowgate::daemon::v2;
using daemon::testing::ClientProcess;
using daemon::testing::open_fds_linking_to;

// A fetch waits for a slot at most one request deadline (200 ms) while every slot holds a begun
// request within its process's share. 5 s leaves room for a loaded host and stays far below the
// 12.8 s that 4,096 requests queued ahead of it would take to expire, 64 every 200 ms.
constexpr int kFetchBoundMs = 5000;
// The socket's slots and waiting places at RLIMIT_NOFILE 1024 (the server's default slots, and
// waiting places lowered from 256 to fit half of the reserve), and some room for the connections
// of the daemon's own that come and go.
constexpr int kSocketConnectionsHeld = 64 + 64;
constexpr int kOtherSockets = 16;
constexpr int kFetches = 20;

TEST(LocalHandleFloodProcessTest, AFloodOfBegunRequestsLeavesAnotherProcessEveryFetch) {
  TestDaemon::Setup setup{.name = "handle-flood"};
  setup.descriptor_limit = 1024;
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  EXPECT_EQ((*daemon)->process().count("Local handle server listening on " +
                                       (*daemon)->local_handle_socket() +
                                       ": 64 slots, 64 waiting places (16 per process)"),
            1);
  auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
  const SafetensorsModel model = write_safetensors_model((*daemon)->storage_root() / "model");
  const std::string id = import_artifact(*stub, model.dir.string());
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse loaded;
  const grpc::Status status =
      materialize(*stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "host"), &loaded);
  ASSERT_TRUE(status.ok()) << status.error_message();
  {
    grpc::ClientContext context;
    set_deadline_after(context, absl::Seconds(60));
    v2::ConfirmReplicaRequest confirm;
    confirm.set_replica_uuid("host");
    v2::ConfirmReplicaResponse confirmed;
    ASSERT_TRUE(stub->ConfirmReplica(&context, confirm, &confirmed).ok());
    ASSERT_EQ(confirmed.code(), 0);
  }
  ASSERT_GT(loaded.payloads_size(), 0);
  const v2::TensorPayloadDescriptor& tensor = loaded.payloads(0);
  const std::string& tensor_bytes = model.tensors.at(tensor.name()).bytes;
  const uint64_t tensor_at =
      loaded.mem_handle().cpu_memfd().offset_bytes() + tensor.buffer_offset();
  const std::string daemon_pid = std::to_string((*daemon)->process().pid());
  const int sockets_before = open_fds_linking_to("socket:", daemon_pid);

  struct Case {
    const char* name;
    int processes;
    int connections;   // each
    const char* mode;  // --flood: each sends its opcode byte; --greedy: nothing
  };
  // 400 processes of one connection each, or 70 of two, outnumber or fill the 128 places, each
  // reconnecting as soon as it is let go: while a waiting place went only to a process waiting
  // with fewer than another, a fetch waiting alone was refused for the next of them to reconnect.
  const Case cases[] = {
      {"one process, 4096 begun requests", 1, 4096, "--flood"},
      {"64 processes, 64 begun requests each", 64, 64, "--flood"},
      {"400 processes, one begun request each", 400, 1, "--flood"},
      {"400 processes, one connection each that sends nothing", 400, 1, "--greedy"},
      {"70 processes, two begun requests each", 70, 2, "--flood"},
      {"70 processes, two connections each that send nothing", 70, 2, "--greedy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each flood process is two pipes of the test's.
    ASSERT_TRUE(descriptors_for(static_cast<uint64_t>(c.processes) * 2 + 256))
        << "RLIMIT_NOFILE too low for " << c.processes << " client processes";
    std::vector<std::unique_ptr<ClientProcess>> flood;
    for (int i = 0; i < c.processes; ++i) {
      flood.push_back(std::make_unique<ClientProcess>(std::vector<std::string>{
          (*daemon)->local_handle_socket(), "1", "00", c.mode, std::to_string(c.connections)}));
    }
    // Each has made its connections and seen one of them let go: the flood is on.
    for (auto& process : flood) ASSERT_EQ(process->read_report()["dropped"], "yes");
    int answered = 0;
    for (int i = 0; i < kFetches; ++i) {
      SCOPED_TRACE(i);
      daemon::testing::LocalHandleRequest fetch{1, loaded.mem_handle().lease_token()};
      fetch.timeout_ms = kFetchBoundMs;
      const daemon::testing::LocalHandleReply reply =
          daemon::testing::local_handle_request((*daemon)->local_handle_socket(), fetch);
      EXPECT_EQ(reply.status, 0);
      if (reply.fd < 0) continue;
      std::string bytes(tensor_bytes.size(), '\0');
      EXPECT_EQ(pread(reply.fd, bytes.data(), bytes.size(), static_cast<off_t>(tensor_at)),
                static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(bytes, tensor_bytes);
      close(reply.fd);
      ++answered;
    }
    EXPECT_EQ(answered, kFetches);
    EXPECT_LE(open_fds_linking_to("socket:", daemon_pid),
              sockets_before + kSocketConnectionsHeld + kOtherSockets);
  }
  EXPECT_TRUE((*daemon)->serving());
  stub.reset();
  EXPECT_EQ((*daemon)->stop(), 0) << (*daemon)->process().all();
}

}  // namespace
}  // namespace marrowgate::testing::handle_flood
