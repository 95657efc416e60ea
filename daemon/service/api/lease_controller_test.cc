#include "daemon/service/api/lease_controller.h"

#include <atomic>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/placement_lease_token_table.h"
#include "daemon/state/sessions/retention_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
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
  // Again: a capability token releases again; a local token is gone.
  grpc::Status again = c.release_placement_lease(context_, release, released);
  EXPECT_EQ(again.ok(), GetParam());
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
// the next create purges them and succeeds.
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
  grpc::ServerContext server_context;
  RpcContext context("CreatePlacementLease", &server_context, false);
  auto create = [&](const std::string& artifact) {
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id(artifact);
    request.set_device_id(0);
    request.set_ttl_ms(1000);
    v2::CreatePlacementLeaseResponse response;
    return c.create_placement_lease(context, request, response);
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
