#include "daemon/service/api/lease_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/testing/non_loopback_address.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/placement_lease_token_table.h"
#include "daemon/state/sessions/retention_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/create_channel_posix.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = marrowgate::daemon::v2;

class LeaseControllerTest : public ::testing::TestWithParam<bool> {  // true: with keys
 protected:
  LeaseControllerTest() { store_->set_gpus({1000, 1000}, {0, 0}); }

  LeaseController controller(const capability_token::CapabilityTokenKeys* keys) {
    return LeaseController(store_.get(), &leases_, &kernel_, &tokens_, keys, nullptr, "daemon-a",
                           &shutting_down_);
  }
  const capability_token::CapabilityTokenKeys* keys() { return GetParam() ? &keys_ : nullptr; }

  v2::CreatePlacementLeaseResponse create(LeaseController& c, int device, std::optional<uint32_t> ttl,
                                          grpc::Status* status = nullptr) {
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id("art");
    request.set_device_id(device);
    if (ttl.has_value()) request.set_ttl_ms(*ttl);
    v2::CreatePlacementLeaseResponse response;
    grpc::Status got = c.create_placement_lease(context_, request, response);
    if (status != nullptr) *status = got;
    return response;
  }

  std::shared_ptr<testing::FakeKernelStore> store_ = std::make_shared<testing::FakeKernelStore>();
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, store_.get()};
  LifecycleKernel kernel_{"daemon-a"};
  PlacementLeaseTokenTable tokens_{{}};
  capability_token::CapabilityTokenKeys keys_ =
      capability_token::derive_run_keys({{1, "secret"}, {}}, "run-1");
  std::atomic<bool> shutting_down_{false};
  grpc::ServerContext server_context_;
  RpcContext context_{"CreatePlacementLease", &server_context_, false};
};

TEST_P(LeaseControllerTest, CreateRenewReleaseRoundTrip) {
  LeaseController c = controller(keys());
  grpc::Status status;
  auto created = create(c, 1, std::nullopt, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(created.has_expires_at());  // no TTL: no deadline
  EXPECT_EQ(capability_token::is_well_formed(created.lease_token()), GetParam());
  if (!GetParam()) {
    EXPECT_EQ(created.lease_token().size(), 64u);
    EXPECT_EQ(created.lease_token().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(kernel_.capability_count(), 1u);
  EXPECT_EQ(leases_.lease_count(), 1u);

  v2::RenewPlacementLeaseRequest renew;
  renew.set_lease_token(created.lease_token());
  renew.set_ttl_ms(60000);
  v2::RenewPlacementLeaseResponse renewed;
  ASSERT_TRUE(c.renew_placement_lease(context_, renew, renewed).ok());
  EXPECT_EQ(renewed.lease_id(), created.lease_id());
  EXPECT_TRUE(renewed.has_expires_at());
  EXPECT_EQ(renewed.lease_token() == created.lease_token(), !GetParam());

  v2::ReleasePlacementLeaseRequest release;
  release.set_lease_token(created.lease_token());
  v2::ReleasePlacementLeaseResponse released;
  ASSERT_TRUE(c.release_placement_lease(context_, release, released).ok());
  EXPECT_TRUE(released.released());
  EXPECT_EQ(leases_.lease_count(), 0u);
  EXPECT_EQ(kernel_.capability_count(), 0u);
  // Again: a capability token still names the lease, which this call did not release; a local
  // token is gone.
  v2::ReleasePlacementLeaseResponse released_again;
  grpc::Status again = c.release_placement_lease(context_, release, released_again);
  EXPECT_EQ(again.ok(), GetParam());
  EXPECT_FALSE(released_again.released());
  if (!GetParam()) {
    EXPECT_EQ(again.error_message(), "lease_token not found");
  }
  // Renewing an ended lease whose token still resolves.
  if (GetParam()) {
    grpc::Status ended = c.renew_placement_lease(context_, renew, renewed);
    EXPECT_EQ(ended.error_message(), "lease not found");
  }
}

TEST_P(LeaseControllerTest, RefusesBadRequests) {
  LeaseController c = controller(keys());
  for (int device : {-1, 2}) {
    grpc::Status status;
    create(c, device, 1000, &status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "invalid device_id");
  }
  EXPECT_EQ(leases_.lease_count(), 0u);
  v2::RenewPlacementLeaseRequest renew;
  v2::RenewPlacementLeaseResponse renewed;
  EXPECT_EQ(c.renew_placement_lease(context_, renew, renewed).error_message(),
            "lease_token is required");
  renew.set_lease_token(std::string(64, 'a'));
  EXPECT_EQ(c.renew_placement_lease(context_, renew, renewed).error_message(), "ttl_ms is required");
  renew.set_ttl_ms(5);
  EXPECT_EQ(c.renew_placement_lease(context_, renew, renewed).error_message(),
            "lease_token not found");

  // Ids up to the bound are taken, longer ones refused before anything is made.
  struct IdCase {
    const char* name;
    size_t artifact_bytes, view_bytes;
    std::string refusal;  // empty: made
  };
  const IdCase ids[] = {
      {"both at the bound", 1024, 1024, ""},
      {"artifact_id past it", 1025, 0, "artifact_id is longer than 1024 bytes"},
      {"view_id past it", 1, 1025, "view_id is longer than 1024 bytes"},
  };
  for (const IdCase& k : ids) {
    SCOPED_TRACE(k.name);
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id(std::string(k.artifact_bytes, 'a'));
    request.set_view_id(std::string(k.view_bytes, 'v'));
    v2::CreatePlacementLeaseResponse response;
    const size_t before = leases_.lease_count();
    const grpc::Status status = c.create_placement_lease(context_, request, response);
    if (k.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), k.refusal);
      EXPECT_EQ(leases_.lease_count(), before);
    }
  }
}

// Whatever the token's form, each caller holds at most a quarter of the placement leases and all
// of them at most the capacity: a refusal is RESOURCE_EXHAUSTED naming the bound and leaves no
// lease, capability or token; a release gives the caller its count back.
TEST_P(LeaseControllerTest, LeasesAreBoundedPerCallerAndInAllWhateverTheTokenForm) {
  SessionLifecycleManager leases(nullptr, nullptr, nullptr, store_.get(),
                                 {.placement_capacity = 8});
  LifecycleKernel kernel("daemon-a");
  PlacementLeaseTokenTable tokens({});
  LeaseController c(store_.get(), &leases, &kernel, &tokens, keys(), nullptr, "daemon-a",
                    &shutting_down_);
  const ShareOwner process = common::ProcessOwner{4242, 1};
  const ShareOwner host = ShareOwner::remote_host("10.0.0.2");
  const auto create = [&](const ShareOwner& owner, v2::CreatePlacementLeaseResponse* response) {
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id("no-such-artifact");
    return c.create_placement_lease(context_, request, *response, owner);
  };
  const std::string exceeded = "placement lease capacity exceeded";
  struct Case {
    const char* name;
    ShareOwner owner;
    std::string refusal;  // empty: made
  };
  const Case cases[] = {
      {"process", process, ""},
      {"process again", process, ""},
      {"process past its share", process,
       exceeded + " for owner_pid=4242: 2 entries per process, a quarter of the 8"},
      {"host", host, ""},
      {"host again", host, ""},
      {"host past its share", host,
       exceeded + " for host=10.0.0.2: 2 entries per host, a quarter of the 8"},
      {"daemon", ShareOwner::daemon(), ""},
      {"daemon again", ShareOwner::daemon(), ""},
      {"unidentified", ShareOwner::unidentified(), ""},
      {"unidentified again", ShareOwner::unidentified(), ""},
      {"another process once all are held", common::ProcessOwner{4243, 1},
       exceeded + ": 8 entries held by all callers"},
  };
  std::vector<std::string> process_tokens;
  size_t made = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    v2::CreatePlacementLeaseResponse response;
    const grpc::Status status = create(k.owner, &response);
    if (k.refusal.empty()) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      ++made;
      if (k.owner == process) process_tokens.push_back(response.lease_token());
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), k.refusal);
    }
    EXPECT_EQ(leases.lease_count(), made);
    EXPECT_EQ(kernel.capability_count(), made);
    EXPECT_EQ(tokens.size(), GetParam() ? 0u : made);
  }

  v2::ReleasePlacementLeaseRequest release;
  release.set_lease_token(process_tokens[0]);
  v2::ReleasePlacementLeaseResponse released;
  ASSERT_TRUE(c.release_placement_lease(context_, release, released).ok());
  v2::CreatePlacementLeaseResponse response;
  EXPECT_TRUE(create(process, &response).ok());
  EXPECT_EQ(create(process, &response).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// A lease without a TTL answers without expires_at and has no deadline, yet ends when no token
// can name it any more: 30 days on, with its token, or sooner when its only token (a local one,
// renewed in place) was renewed to end sooner; a renewed capability token leaves the first one
// valid, and the lease with it. It ends as an expired lease does: capability revoked, the
// caller's count given back.
TEST_P(LeaseControllerTest, ALeaseWithoutTtlEndsWithItsTokens) {
  absl::Time now = absl::FromUnixSeconds(1700000000);
  const absl::Time start = now;
  const auto clock = [&now] { return now; };
  SessionLifecycleManager leases(nullptr, nullptr, nullptr, store_.get(), {.clock = clock});
  LifecycleKernel kernel("daemon-a", clock);
  PlacementLeaseTokenTable tokens({}, clock);
  LeaseController c(store_.get(), &leases, &kernel, &tokens, keys(), nullptr, "daemon-a",
                    &shutting_down_, clock);
  const ShareOwner owner = ShareOwner::remote_host("10.0.0.2");
  const absl::Duration thirty_days = absl::Seconds(2592000);
  const auto create = [&] {
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id("art");
    v2::CreatePlacementLeaseResponse response;
    EXPECT_TRUE(c.create_placement_lease(context_, request, response, owner).ok());
    EXPECT_FALSE(response.has_expires_at());
    return response.lease_token();
  };
  const auto renew = [&](const std::string& token) {
    v2::RenewPlacementLeaseRequest request;
    request.set_lease_token(token);
    request.set_ttl_ms(1000);
    v2::RenewPlacementLeaseResponse response;
    return c.renew_placement_lease(context_, request, response);
  };

  const std::string kept = create();
  if (GetParam()) {
    const auto envelope = capability_token::verify(
        keys_, kept, marrowgate::common::v1::CAPABILITY_AUDIENCE_PLACEMENT_LEASE, false, "daemon-a",
        now);
    ASSERT_TRUE(envelope.ok()) << envelope.status();
    EXPECT_EQ(envelope->expires_at_ms(), absl::ToUnixMillis(start + thirty_days));
  }
  const std::string renewed = create();
  ASSERT_TRUE(renew(renewed).ok());

  struct Step {
    absl::Time at;
    size_t local_leases, signed_leases;
  };
  const Step steps[] = {
      {start + absl::Seconds(1) - absl::Milliseconds(1), 2, 2},
      {start + absl::Seconds(1), 1, 2},  // the local token renewed to a second ended its lease
      {start + thirty_days - absl::Milliseconds(1), 1, 2},
      {start + thirty_days, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(absl::FormatTime(step.at));
    now = step.at;
    leases.run_once();
    const size_t live = GetParam() ? step.signed_leases : step.local_leases;
    EXPECT_EQ(leases.lease_count(), live);
    EXPECT_EQ(kernel.capability_count(), live);
    EXPECT_EQ(leases.placement_leases_held_by(owner), live);
  }
  EXPECT_EQ(renew(kept).error_message(),
            GetParam() ? "capability token expired" : "lease_token expired");
}

INSTANTIATE_TEST_SUITE_P(TokenForms, LeaseControllerTest, ::testing::Bool());

// The retention calls answer every refusal the client must act on (a bad request, a missing
// replica or handle, a token that does not verify) as FAILED_PRECONDITION with its text.
TEST(LeaseControllerRetentionTest, RefusalsTheClientMustActOnAreFailedPrecondition) {
  auto store = std::make_shared<testing::FakeKernelStore>();
  SessionLifecycleManager leases(nullptr, nullptr, nullptr, store.get());
  LifecycleKernel kernel("daemon-a");
  PlacementLeaseTokenTable tokens({});
  const capability_token::CapabilityTokenKeys keys =
      capability_token::derive_run_keys({{1, "secret"}, {}}, "run-1");
  RetentionRegistry retention({}, make_store_engine_retention_backend(store.get()), &leases,
                              &kernel, &keys, "daemon-a");
  std::atomic<bool> shutting_down{false};
  LeaseController c(store.get(), &leases, &kernel, &tokens, &keys, &retention, "daemon-a",
                    &shutting_down);
  grpc::ServerContext server_context;
  RpcContext context("AcquireRetentionHandle", &server_context, false);
  auto acquire = [&](const std::string& artifact) {
    v2::AcquireRetentionHandleRequest request;
    request.mutable_selection()->set_artifact_id(artifact);
    request.mutable_selection()->set_logical_layout_hash("L");
    request.mutable_selection()->set_selection_hash("S");
    v2::AcquireRetentionHandleResponse response;
    return c.acquire_retention_handle(context, request, response);
  };
  auto renew = [&](const std::string& token, uint64_t extend_ms) {
    v2::RenewRetentionHandleRequest request;
    request.set_handle_token(token);
    request.set_extend_ttl_ms(extend_ms);
    v2::RenewRetentionHandleResponse response;
    return c.renew_retention_handle(context, request, response);
  };
  struct Case {
    const char* name;
    grpc::Status status;
    std::string message;
  };
  const Case cases[] = {
      {"no artifact (InvalidArgument)", acquire(""), "selection.artifact_id is required"},
      {"not loaded (NotFound)", acquire("art"), ""},
      {"no extension (InvalidArgument)", renew("token", 0), "extend_ttl_ms is required"},
      {"not a token", renew("token", 1000), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION)
        << k.status.error_message();
    if (!k.message.empty()) {
      EXPECT_EQ(k.status.error_message(), k.message);
    }
  }
  EXPECT_EQ(leases.lease_count(), 0u);
  shutting_down = true;
  const grpc::Status closing = acquire("art");
  EXPECT_EQ(closing.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(closing.error_message(), "daemon is shutting down");
}

// A create the token table cannot take leaves no lease behind; once the live tokens have expired,
// the next create purges them and succeeds. (A share is a quarter of the capacity, here 1: each
// create is charged to another caller, so that the table itself fills.)
TEST(LeaseControllerCreateTest, AFullTokenTableReleasesTheNewLeaseAgain) {
  auto store = std::make_shared<testing::FakeKernelStore>();
  store->set_gpus({1000}, {0});
  SessionLifecycleManager leases(nullptr, nullptr, nullptr, store.get());
  LifecycleKernel kernel("daemon-a");
  absl::Time now = absl::FromUnixSeconds(2000000);
  PlacementLeaseTokenTable tokens({.capacity = 2}, [&now] { return now; });
  std::atomic<bool> shutting_down{false};
  LeaseController c(store.get(), &leases, &kernel, &tokens, nullptr, nullptr, "daemon-a",
                    &shutting_down);
  int next_host = 1;  // each create's caller: another remote host
  grpc::ServerContext server_context;
  RpcContext context("CreatePlacementLease", &server_context, false);
  auto create = [&](const std::string& artifact) {
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id(artifact);
    request.set_device_id(0);
    request.set_ttl_ms(1000);
    v2::CreatePlacementLeaseResponse response;
    return c.create_placement_lease(context, request, response,
                                    ShareOwner::remote_host(absl::StrCat("10.0.0.", next_host++)));
  };
  const grpc::Status unnamed = create("");
  EXPECT_EQ(unnamed.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(unnamed.error_message(), "artifact_id is required");
  EXPECT_EQ(leases.lease_count(), 0u);
  ASSERT_TRUE(create("a").ok());
  ASSERT_TRUE(create("b").ok());
  const grpc::Status full = create("c");
  EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(), "placement lease token capacity exceeded");
  EXPECT_EQ(leases.lease_count(), 2u);
  EXPECT_EQ(kernel.capability_count(), 2u);
  now += absl::Seconds(2);
  EXPECT_TRUE(create("c").ok());
  EXPECT_EQ(tokens.size(), 1u);
}

// A caller in another process: a forked child holding the only client end of a loopback
// connection to `port`, which it relays to one end of a socket pair; this process calls over the
// other end (stub()), so the server sees the calls come from the child's connection. The child
// (async-signal-safe calls only: this process's threads are not in it) ends when either side
// closes or after a minute without traffic; the destructor shuts the pair down and reaps it.
class RelayedCaller {
 public:
  explicit RelayedCaller(int port) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    end_ = pair[0];
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (tcp >= 0 && connect(tcp, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0) {
      pid_ = fork();
      if (pid_ == 0) {
        close(pair[0]);
        relay_(pair[1], tcp);
        _exit(0);
      }
    }
    if (tcp >= 0) close(tcp);  // from here on the child's alone
    close(pair[1]);
    if (pid_ > 0) {
      stub_ = v2::StoreDaemonService::NewStub(
          grpc::CreateInsecureChannelFromFd("", fcntl(end_, F_DUPFD_CLOEXEC, 0)));
    }
  }
  ~RelayedCaller() {
    stub_.reset();
    if (end_ >= 0) {
      shutdown(end_, SHUT_RDWR);  // the channel's copy too: the child reads the end
      close(end_);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  RelayedCaller(const RelayedCaller&) = delete;
  RelayedCaller& operator=(const RelayedCaller&) = delete;

  pid_t pid() const { return pid_; }
  v2::StoreDaemonService::Stub* stub() const { return stub_.get(); }

 private:
  static void relay_(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      const int ready = poll(fds, 2, 60000);
      if (ready == 0) return;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n <= 0) return;
        for (ssize_t written = 0; written < n;) {
          const ssize_t w =
              write(fds[1 - i].fd, buffer + written, static_cast<size_t>(n - written));
          if (w <= 0) return;
          written += w;
        }
      }
    }
  }

  int end_ = -1;
  pid_t pid_ = -1;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

// CreatePlacementLease as the daemon serves it, over the given listening addresses.
class LeaseServicer final : public v2::StoreDaemonService::Service {
 public:
  explicit LeaseServicer(const LeaseController& controller) : controller_(controller) {}
  grpc::Status CreatePlacementLease(grpc::ServerContext* context,
                                    const v2::CreatePlacementLeaseRequest* request,
                                    v2::CreatePlacementLeaseResponse* response) override {
    RpcContext rpc("CreatePlacementLease", context, false);
    return controller_.create_placement_lease(rpc, *request, *response);
  }

 private:
  const LeaseController& controller_;
};

// Over real connections, each caller is charged as the kernel and its connection name it, and
// holds at most a quarter of the local token table (without keys) or of the placement leases
// (with keys, when no token takes a table entry): callers that cannot be identified (a Unix
// socket), a remote host (this host's non-loopback address, when it has one), another process on
// loopback and this process on loopback fill their shares one after another, each refused at its
// share in words naming the table and itself, and none starves the next. A refused create leaves
// no lease.
class LeaseControllerShareTest : public ::testing::TestWithParam<bool> {};  // true: with keys

TEST_P(LeaseControllerShareTest, EachCallerAsItsConnectionNamesItHoldsAQuarterOfTheTable) {
  auto store = std::make_shared<testing::FakeKernelStore>();
  store->set_gpus({1000}, {0});
  // A share of 2, with room for every row.
  SessionLifecycleManager leases(nullptr, nullptr, nullptr, store.get(),
                                 {.placement_capacity = GetParam() ? 9u : 4096u});
  LifecycleKernel kernel("daemon-a");
  PlacementLeaseTokenTable tokens({.capacity = 9});
  const capability_token::CapabilityTokenKeys keys =
      capability_token::derive_run_keys({{1, "secret"}, {}}, "run-1");
  std::atomic<bool> shutting_down{false};
  const LeaseController controller(store.get(), &leases, &kernel, &tokens,
                                   GetParam() ? &keys : nullptr, nullptr, "daemon-a",
                                   &shutting_down);
  LeaseServicer servicer(controller);

  const char* tmpdir = std::getenv("TEST_TMPDIR");
  const std::string socket_path = absl::StrCat(tmpdir != nullptr ? tmpdir : "/tmp", "/lease.sock");
  ASSERT_LT(socket_path.size(), sizeof(sockaddr_un{}.sun_path)) << socket_path;
  unlink(socket_path.c_str());
  const std::optional<std::string> remote = common::testing::non_loopback_address();
  int port = 0, remote_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
  if (remote.has_value()) {
    builder.AddListeningPort(*remote + ":0", grpc::InsecureServerCredentials(), &remote_port);
  }
  builder.RegisterService(&servicer);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(port, 0);

  // Forked before this process makes a connection of its own, which the child would hold too.
  const RelayedCaller child(port);
  ASSERT_NE(child.stub(), nullptr);
  const auto stub_to = [](const std::string& target) {
    return v2::StoreDaemonService::NewStub(
        grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  };
  const auto own = stub_to(absl::StrCat("127.0.0.1:", port));
  const auto unix_socket = stub_to("unix:" + socket_path);
  const auto remote_stub =
      remote.has_value() ? stub_to(absl::StrCat(*remote, ":", remote_port)) : nullptr;

  const std::string table = GetParam() ? "placement lease capacity exceeded for "
                                       : "placement lease token capacity exceeded for ";
  struct Case {
    std::string name;
    v2::StoreDaemonService::Stub* stub;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"unix socket", unix_socket.get(),
       table + "callers that cannot be identified: 2 entries, a quarter of the 9"},
      {"another process", child.stub(),
       absl::StrCat(table, "owner_pid=", child.pid(),
                    ": 2 entries per process, a quarter of the 9")},
      {"this process", own.get(),
       absl::StrCat(table, "owner_pid=", getpid(), ": 2 entries per process, a quarter of the 9")},
  };
  if (remote.has_value()) {
    cases.insert(cases.begin() + 1, {"remote host", remote_stub.get(),
                                     absl::StrCat(table, "host=", *remote,
                                                  ": 2 entries per host, a quarter of the 9")});
  }
  const auto create = [](v2::StoreDaemonService::Stub& stub) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id("art");
    v2::CreatePlacementLeaseResponse response;
    return stub.CreatePlacementLease(&context, request, &response);
  };
  size_t held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      const grpc::Status status = create(*c.stub);
      ASSERT_TRUE(status.ok()) << status.error_message();
    }
    held += 2;
    const grpc::Status refused = create(*c.stub);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), c.refusal);
    EXPECT_EQ(leases.lease_count(), held);
    EXPECT_EQ(tokens.size(), GetParam() ? 0 : held);
  }
  server->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(TokenForms, LeaseControllerShareTest, ::testing::Bool());

// A create that fails after its local token was minted gives back the lease only: the token
// stays in the table until it expires or is erased.
TEST(LeaseControllerCreateTest, AFailedRegistrationReleasesTheLeaseAndKeepsTheToken) {
  auto store = std::make_shared<testing::FakeKernelStore>();
  store->set_gpus({1000}, {0});
  // Two lease managers number their leases from 1 alike: the second create names a capability
  // the first one registered, and its registration fails.
  SessionLifecycleManager first_leases(nullptr, nullptr, nullptr, store.get());
  SessionLifecycleManager second_leases(nullptr, nullptr, nullptr, store.get());
  LifecycleKernel kernel("daemon-a");
  PlacementLeaseTokenTable tokens({});
  std::atomic<bool> shutting_down{false};
  LeaseController first(store.get(), &first_leases, &kernel, &tokens, nullptr, nullptr,
                        "daemon-a", &shutting_down);
  LeaseController second(store.get(), &second_leases, &kernel, &tokens, nullptr, nullptr,
                         "daemon-a", &shutting_down);
  grpc::ServerContext server_context;
  RpcContext context("CreatePlacementLease", &server_context, false);
  v2::CreatePlacementLeaseRequest request;
  request.set_artifact_id("art");
  request.set_device_id(0);
  v2::CreatePlacementLeaseResponse response;
  ASSERT_TRUE(first.create_placement_lease(context, request, response).ok());

  const grpc::Status failed = second.create_placement_lease(context, request, response);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(failed.error_message(), "capability_id already exists");
  EXPECT_EQ(second_leases.lease_count(), 0u);  // the lease went back
  EXPECT_EQ(tokens.size(), 2u);                // the minted token stayed
}

TEST(LeaseControllerRunTest, TokenOfAnEarlierRunNamesNoLease) {
  auto store = std::make_shared<testing::FakeKernelStore>();
  store->set_gpus({1000}, {0});
  SessionLifecycleManager leases{nullptr, nullptr, nullptr, store.get()};
  LifecycleKernel kernel{"daemon-a"};
  PlacementLeaseTokenTable tokens{{}};
  std::atomic<bool> off{false};
  grpc::ServerContext server_context;
  RpcContext context{"CreatePlacementLease", &server_context, false};
  const auto earlier = capability_token::derive_run_keys({{1, "secret"}, {}}, "run-1");
  const auto current = capability_token::derive_run_keys({{1, "secret"}, {}}, "run-2");
  LeaseController before(store.get(), &leases, &kernel, &tokens, &earlier, nullptr, "daemon-a", &off);
  LeaseController after(store.get(), &leases, &kernel, &tokens, &current, nullptr, "daemon-a", &off);
  v2::CreatePlacementLeaseRequest request;
  request.set_artifact_id("art");
  v2::CreatePlacementLeaseResponse old_lease;
  ASSERT_TRUE(before.create_placement_lease(context, request, old_lease).ok());
  auto resolved = after.resolve_placement_lease_token(old_lease.lease_token(), false);
  EXPECT_EQ(resolved.status().message(), "capability token auth tag mismatch");
}

// Release takes an expired capability token (its lease may have ended already; the token still
// names it) but never an expired local one, and renew takes neither. A lease whose deadline
// passes loses its capability with nobody calling release.
TEST(LeaseControllerExpiryTest, ExpiredTokensAndLeases) {
  auto store = std::make_shared<testing::FakeKernelStore>();
  store->set_gpus({1000}, {0});
  SessionLifecycleManager leases{nullptr, nullptr, nullptr, store.get()};
  LifecycleKernel kernel{"daemon-a"};
  absl::Time now = absl::Now();
  PlacementLeaseTokenTable tokens({}, [&now] { return now; });
  std::atomic<bool> off{false};
  grpc::ServerContext server_context;
  RpcContext context{"CreatePlacementLease", &server_context, false};
  const auto keys = capability_token::derive_run_keys({{1, "secret"}, {}}, "run-1");
  LeaseController signed_tokens(store.get(), &leases, &kernel, &tokens, &keys, nullptr,
                                "daemon-a", &off);
  LeaseController local_tokens(store.get(), &leases, &kernel, &tokens, nullptr, nullptr,
                               "daemon-a", &off);
  auto create = [&](LeaseController& c) {
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id("art");
    request.set_ttl_ms(1000);
    v2::CreatePlacementLeaseResponse response;
    EXPECT_TRUE(c.create_placement_lease(context, request, response).ok());
    return response;
  };
  auto renew = [&](LeaseController& c, const std::string& token) {
    v2::RenewPlacementLeaseRequest request;
    request.set_lease_token(token);
    request.set_ttl_ms(1000);
    v2::RenewPlacementLeaseResponse response;
    return c.renew_placement_lease(context, request, response);
  };
  auto release = [&](LeaseController& c, const std::string& token, bool* released) {
    v2::ReleasePlacementLeaseRequest request;
    request.set_lease_token(token);
    v2::ReleasePlacementLeaseResponse response;
    const grpc::Status status = c.release_placement_lease(context, request, response);
    *released = response.released();
    return status;
  };

  // A capability token of a live lease whose own expiry has passed (1 ms after the epoch).
  const v2::CreatePlacementLeaseResponse held = create(signed_tokens);
  marrowgate::common::v1::PlacementLeaseScope scope;
  scope.set_lease_id(held.lease_id());
  const auto expired = capability_token::issue(
      keys, "daemon-a", marrowgate::common::v1::CAPABILITY_AUDIENCE_PLACEMENT_LEASE, 1,
      capability_token::serialize_deterministic(scope).value());
  ASSERT_TRUE(expired.ok()) << expired.status();
  const grpc::Status refused = renew(signed_tokens, *expired);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "capability token expired");
  bool released = false;
  ASSERT_TRUE(release(signed_tokens, *expired, &released).ok());
  EXPECT_TRUE(released);
  EXPECT_EQ(leases.lease_count(), 0u);
  EXPECT_EQ(kernel.capability_count(), 0u);

  // A local token past its expiry resolves no lease, for renew and release alike.
  const v2::CreatePlacementLeaseResponse local = create(local_tokens);
  now += absl::Seconds(2);
  for (const grpc::Status& status :
       {renew(local_tokens, local.lease_token()), release(local_tokens, local.lease_token(), &released)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "lease_token expired");
  }
  EXPECT_EQ(leases.lease_count(), 1u);
  EXPECT_EQ(kernel.capability_count(), 1u);

  // Its deadline passes: the lease ends and its capability is revoked, released by nobody.
  leases.expire_due(absl::Now() + absl::Seconds(2));
  EXPECT_EQ(leases.lease_count(), 0u);
  EXPECT_EQ(kernel.capability_count(), 0u);
}

// A token signed with the daemon's own key still names no lease unless its scope is a placement
// lease scope with a lease id: renew and release refuse it and leave the live lease alone.
TEST(LeaseControllerScopeTest, ASignedTokenWhoseScopeNamesNoLeaseIsRefused) {
  auto store = std::make_shared<testing::FakeKernelStore>();
  store->set_gpus({1000}, {0});
  SessionLifecycleManager leases{nullptr, nullptr, nullptr, store.get()};
  LifecycleKernel kernel{"daemon-a"};
  PlacementLeaseTokenTable tokens({});
  std::atomic<bool> off{false};
  grpc::ServerContext server_context;
  RpcContext context{"RenewPlacementLease", &server_context, false};
  const auto keys = capability_token::derive_run_keys({{1, "secret"}, {}}, "run-1");
  LeaseController c(store.get(), &leases, &kernel, &tokens, &keys, nullptr, "daemon-a", &off);
  v2::CreatePlacementLeaseRequest create;
  create.set_artifact_id("art");
  v2::CreatePlacementLeaseResponse held;
  ASSERT_TRUE(c.create_placement_lease(context, create, held).ok());
  auto signed_scope = [&](const std::string& scope) {
    absl::StatusOr<std::string> token = capability_token::issue(
        keys, "daemon-a", marrowgate::common::v1::CAPABILITY_AUDIENCE_PLACEMENT_LEASE,
        absl::ToUnixMillis(absl::Now()) + 3'600'000, scope);
    EXPECT_TRUE(token.ok()) << token.status();
    return token.value_or("");
  };
  marrowgate::common::v1::RetentionHandleScope retention;
  retention.set_handle_id("handle-1");
  struct Case {
    const char* name;
    std::string scope;
    const char* message;
  };
  const Case cases[] = {
      {"not a scope", "\xff\xff", "invalid placement lease scope"},
      {"lease id 0", std::string("\x08\x00", 2), "placement lease scope missing lease_id"},
      {"a retention handle's scope", capability_token::serialize_deterministic(retention).value(),
       "placement lease scope missing lease_id"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string token = signed_scope(k.scope);
    v2::RenewPlacementLeaseRequest renew;
    renew.set_lease_token(token);
    renew.set_ttl_ms(1000);
    v2::RenewPlacementLeaseResponse renewed;
    v2::ReleasePlacementLeaseRequest release;
    release.set_lease_token(token);
    v2::ReleasePlacementLeaseResponse released;
    for (const grpc::Status& status : {c.renew_placement_lease(context, renew, renewed),
                                       c.release_placement_lease(context, release, released)}) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), k.message);
    }
    EXPECT_TRUE(renewed.lease_token().empty());
    EXPECT_FALSE(released.released());
    EXPECT_EQ(leases.lease_count(), 1u);
    EXPECT_EQ(kernel.capability_count(), 1u);
  }
  // The same key over the lease's own scope names it.
  marrowgate::common::v1::PlacementLeaseScope scope;
  scope.set_lease_id(held.lease_id());
  v2::ReleasePlacementLeaseRequest release;
  release.set_lease_token(signed_scope(capability_token::serialize_deterministic(scope).value()));
  v2::ReleasePlacementLeaseResponse released;
  ASSERT_TRUE(c.release_placement_lease(context, release, released).ok());
  EXPECT_TRUE(released.released());
  EXPECT_EQ(leases.lease_count(), 0u);
}

TEST(LeaseControllerRetentionTest, GateAnswersBeforeTheRegistry) {
  std::atomic<bool> shutting_down{true};
  grpc::ServerContext server_context;
  RpcContext context{"AcquireRetentionHandle", &server_context, false};
  LeaseController c(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "d", &shutting_down);
  v2::AcquireRetentionHandleRequest request;
  v2::AcquireRetentionHandleResponse response;
  EXPECT_EQ(c.acquire_retention_handle(context, request, response).error_message(),
            "daemon is shutting down");
  shutting_down = false;
  grpc::Status disabled = c.acquire_retention_handle(context, request, response);
  EXPECT_EQ(disabled.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(disabled.error_message(), "retention handles are disabled");
}

}  // namespace
}  // namespace marrowgate::daemon
