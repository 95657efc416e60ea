// The derived view upgrade and the fetch lifecycle against a scripted StoreDaemonService on
// 127.0.0.1, with the fake global store answering the settle loop's requests.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/control/orchestrator.h"
#include "core/store/materialization/control/route_stage.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::materialization::control {
namespace {

namespace gs = ::marrowgate::global_store::v1;
namespace v2 = ::marrowgate::daemon::v2;
using common::memory::testing::LogCapture;
using components::ReplicaTransportAssignment;
using components::TransportCompletionOutcome;
using components::testing::FakeGlobalStoreClient;
using loading::ReplicaHandle;
using ::marrowgate::testing::ScriptedAnswer;
using ::marrowgate::testing::ScriptedServer;

// The log checks further down spell this value out as artifact_id=mi2:index:data, so a change here
// has to be made there too.
constexpr char kViewArtifactId[] = "mi2:index:data";
// The target is GPU 0 while grant() places the source on device 2, so a check on the device id can
// tell whose device was sent.
const DeviceKey kViewGpu{DeviceKey::Kind::kGpu, 0, ""};

// Passing an empty string still creates the ticket submessage, because mutable_ticket() sets it.
// The response then has a ticket with an empty replica_uuid, which differs from having no ticket
// at all.
ScriptedAnswer allocated(const std::string& ticket) {
  v2::MaterializeReplicaResponse response;
  response.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  response.mutable_ticket()->set_replica_uuid(ticket);
  return ScriptedAnswer::ok(response);
}

// The RPC itself succeeds here and the outcome of the operation travels in the body. A failing RPC
// is scripted with ScriptedAnswer::error instead, and the upgrade treats the two differently.
ScriptedAnswer wait_state(v2::ReplicaOperationState state, const std::string& message = "") {
  v2::WaitReplicaStatusResponse response;
  response.mutable_status()->set_state(state);
  response.mutable_status()->set_message(message);
  return ScriptedAnswer::ok(response);
}

// A fetch answered with managed set to true is expected to be closed by an EndReplicaFetch call,
// as the route tests check.
ScriptedAnswer fetch_managed(bool managed) {
  v2::BeginReplicaFetchResponse response;
  response.set_managed(managed);
  return ScriptedAnswer::ok(response);
}

// Loads nothing: every peer load succeeds and is recorded.
class RecordingBackend final : public MaterializationBackend {
 public:
  // The handle's source is 1 for a disk load and 2 for a peer load, so the two paths give
  // distinguishable results. The count lets a test prove that the disk was not used even when a
  // disk source was offered.
  absl::StatusOr<ReplicaHandle> ingest_from_disk(const std::string&, const loading::DiskSource&,
                                                 const loading::MemoryTarget&,
                                                 const loading::MaterializeHints&) override {
    ++disk_loads;
    ReplicaHandle handle;
    handle.source = 1;
    return handle;
  }
  absl::StatusOr<ReplicaHandle> ingest_from_p2p(const std::string&,
                                                const loading::P2PLoadOptions& options,
                                                const loading::MemoryTarget&,
                                                const loading::MaterializeHints&) override {
    // The options are copied, so a test can inspect them after the load has returned.
    loads.push_back(options);
    ReplicaHandle handle;
    handle.source = 2;
    return handle;
  }
  void populate_transfer_context(loading::P2PLoadOptions&) override {}
  absl::Status record_view_residency(const ReplicaHandle&, std::optional<std::string>,
                                     const std::string&) override {
    return absl::OkStatus();
  }
  std::vector<loading::P2PLoadOptions> loads;
  int disk_loads = 0;
};

// Fixture that wires one scripted daemon, one fake store and one hand-driven clock into a ready
// call. call_ points into context_ and hints_, and context_ points at backend_, so changing
// context_ or hints_ in a test affects later upgrades through call_, while a copied call still
// shares both unless it is repointed. The daemon's record of calls and the store's record of
// requests grow over the whole test, so later sections compare against earlier sizes or indexes.
class DerivedViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::otel::testing::process_recording_meter_provider();
    absl::StatusOr<std::unique_ptr<ScriptedServer>> daemon = ScriptedServer::start_store_daemon();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use daemon_
    // without a null check.
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = std::move(*daemon);
    const std::string address = daemon_->address();
    ASSERT_TRUE(absl::SimpleAtoi(address.substr(address.rfind(':') + 1), &daemon_port_));
    context_.backend = &backend_;
    context_.global_store = store_;
    context_.identity = {"worker-b", "node-b", "10.0.0.8", 7001, 7002};
    // Each reading takes the next entry of times_, but the last entry stays and is repeated. With
    // entries A, B the readings are A, B, B, B. With times_ empty the clock stands still at now_,
    // so no deadline passes unless a test scripts it.
    context_.clock = [this] {
      absl::MutexLock lock(&clock_mu_);
      if (!times_.empty()) {
        now_ = times_.front();
        if (times_.size() > 1) times_.pop_front();
      }
      return now_;
    };
    hints_.artifact_id = kViewArtifactId;
    hints_.variant = loading::VariantIdentity{};
    hints_.variant->canonical_artifact_id = kViewArtifactId;
    hints_.variant->view_id = "v1";
    // One tensor with two ops in a fixed order: narrow dimension 0 from index 2 for 3 elements,
    // then swap dimensions 0 and 1. The distinct numbers let the request check notice swapped
    // arguments or reordered ops.
    hints_.variant->view_ops = view::ViewOpsByTensor{
        {"w", {view::make_narrow_op(0, 2, 3), view::make_transpose_op(0, 1)}}};
    call_.context = &context_;
    call_.artifact_id = kViewArtifactId;
    call_.view_id = "v1";
    call_.target = kViewGpu;
    call_.target_location = loading::MemoryTarget::for_device(kViewGpu);
    call_.hints = &hints_;
    call_.requester = "worker-b";
    call_.attempt_budget = 64;
  }

  // A grant from the scripted daemon ("node-a" at 127.0.0.1).
  ReplicaTransportAssignment grant(const std::string& id, gs::TransportRouteKind kind) const {
    // The source's grpc_port is the scripted daemon's real port, while node_port is a plain number
    // that is only compared. The tests of a source on the same node set their own p2p_port to this
    // 7100.
    ReplicaTransportAssignment g;
    g.transport_id = id;
    g.source.node_id = "node-a";
    g.source.node_address = "127.0.0.1";
    g.source.node_port = 7100;
    g.source.grpc_port = daemon_port_;
    g.source.memory_size = 1 << 20;
    g.source.memory_location = common::memory::MemoryLocation::kGpu;
    g.source.device_id = 2;
    g.source.remote_memory_keys = {"k0"};
    g.source.buffer_sizes = {1 << 20};
    g.route_kind = kind;
    // Only a resident view grant carries view details and a data hash from here. A canonical grant
    // has no view.
    if (kind == gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW) {
      g.view = components::ViewTransportInfo{"v1", 4096, std::string("view-hash")};
    }
    return g;
  }
  ReplicaTransportAssignment derived(const std::string& id = "transport-c") const {
    ReplicaTransportAssignment g = grant(id, gs::TRANSPORT_ROUTE_KIND_DERIVED_VIEW_FROM_CANONICAL);
    // The view's hash is absent, unlike in a resident view grant, so a hash seen later in a load
    // must have come from the replacing grant.
    g.view = components::ViewTransportInfo{"v1", 4096, std::nullopt};
    return g;
  }
  std::string source_address() const { return absl::StrCat("127.0.0.1:", daemon_port_); }
  std::vector<std::string> daemon_methods() const {
    // Keeps the part after the last slash, so a full gRPC path is reduced to a bare name such as
    // WaitReplicaStatus. The list follows the daemon's call record, so comparing it checks order
    // and also that nothing else was called.
    std::vector<std::string> out;
    for (const auto& c : daemon_->calls()) out.push_back(c.method.substr(c.method.rfind('/') + 1));
    return out;
  }

  std::unique_ptr<ScriptedServer> daemon_;
  uint32_t daemon_port_ = 0;
  RecordingBackend backend_;
  // Held by shared pointer because context_ takes a share of it, while the tests go on scripting
  // answers and reading the records through this one.
  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  MaterializationOrchestrationContext context_;
  loading::MaterializeHints hints_;
  SourceSelectionCall call_;
  absl::Mutex clock_mu_;
  SteadyTime now_ = std::chrono::steady_clock::now();
  std::deque<SteadyTime> times_;
};

TEST_F(DerivedViewTest, MaterializeIsRetriedOnceAfterARetryableAnswer) {
  // Scripted answers for one method are used up in order: the first call gets the error, the
  // second the allocation.
  daemon_->script("MaterializeReplica", ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "x"));
  daemon_->script("MaterializeReplica", allocated("ticket-1"));
  daemon_->script("WaitReplicaStatus", wait_state(v2::REPLICA_OPERATION_STATE_SUCCESS));
  store_->push_transport_answer(grant("transport-r", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  LogCapture log;
  absl::StatusOr<std::optional<ResidentViewUpgrade>> upgrade =
      upgrade_to_resident_view(call_, derived());
  ASSERT_TRUE(upgrade.ok()) << upgrade.status();
  ASSERT_TRUE(upgrade->has_value());
  EXPECT_EQ((*upgrade)->grant.transport_id, "transport-r");
  EXPECT_EQ((*upgrade)->source_export.source_address, source_address());
  EXPECT_EQ((*upgrade)->source_export.replica_uuid, "ticket-1");
  // The export has to outlive a successful upgrade, since the caller still has to fetch from it.
  // Releasing it is then the caller's job, using the source_export that comes back with the grant.
  EXPECT_EQ(daemon_methods(),
            (std::vector<std::string>{"MaterializeReplica", "MaterializeReplica",
                                      "WaitReplicaStatus"}));  // no release on success
  EXPECT_EQ(log.count(absl::StrCat("Retrying source daemon MaterializeReplica for derived view "
                                   "export after retryable gRPC error: address=",
                                   source_address(), " attempt=1 status=x")),
            1);
  // The settle budget is 10 s when the wait gave a definite success. It is longer when the outcome
  // of the wait is unknown.
  EXPECT_EQ(log.count("settle_budget_ms=10000 wait_status_retryable_unknown=false"), 1);

  // What the source is asked for.
  const auto calls = daemon_->calls("MaterializeReplica");
  // The second call is inspected, so these checks also cover what the retry sends.
  const auto& request = calls[1].request_as<v2::MaterializeReplicaRequest>();
  EXPECT_EQ(request.selection().artifact_id(), kViewArtifactId);
  EXPECT_EQ(request.selection().view_id(), "v1");
  ASSERT_EQ(request.selection().view_spec().tensors().count("w"), 1u);
  const auto& ops = request.selection().view_spec().tensors().at("w").ops();
  ASSERT_EQ(ops.size(), 2);
  EXPECT_EQ(ops[0].narrow().start(), 2);
  EXPECT_EQ(ops[0].narrow().length(), 3u);
  EXPECT_EQ(ops[1].transpose().dim1(), 1u);
  // The ticket names the transport and 16 random bytes; a retry asks for the same export.
  const std::string prefix = "derived-view-export:transport-c:";
  ASSERT_TRUE(absl::StartsWith(request.replica_uuid(), prefix)) << request.replica_uuid();
  const std::string random = request.replica_uuid().substr(prefix.size());
  EXPECT_EQ(random.size(), 32u);
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(calls[0].request_as<v2::MaterializeReplicaRequest>().replica_uuid(),
            request.replica_uuid());
  EXPECT_EQ(request.target_device_type(), v2::DEVICE_TYPE_CPU);
  // The 4096 comes from the view in derived(), not from the source's memory_size of 1 << 20, which
  // describes the whole canonical replica.
  EXPECT_EQ(request.size_bytes(), 4096);  // the view's size
  EXPECT_EQ(request.source_policy().preference(), v2::SOURCE_PREFERENCE_AUTO);
  EXPECT_TRUE(request.source_policy().allow_p2p());
  // Disk is ruled out for the source even though the preference is automatic.
  EXPECT_FALSE(request.source_policy().allow_disk());
  EXPECT_EQ(request.lease_mode(), v2::LEASE_MODE_NO_LEASE);
  EXPECT_EQ(request.export_policy(), v2::EXPORT_POLICY_FORCE);
  EXPECT_TRUE(request.has_need_view_data_hash() && request.need_view_data_hash());
  // The daemon is told not to block on the derive. Completion is learned through
  // WaitReplicaStatus, which has its own timeout.
  EXPECT_FALSE(request.wait_for_completion());
  const auto& wait = daemon_->calls("WaitReplicaStatus")[0].request_as<v2::WaitReplicaStatusRequest>();
  EXPECT_EQ(wait.ticket().replica_uuid(), "ticket-1");
  // The fixture sets no deadline, so the full 30 s is asked for. A nearer deadline shortens the
  // wait budget.
  EXPECT_EQ(wait.timeout_ms(), 30000u);

  // Two unreachable answers: Unavailable, and nothing to release.
  daemon_->script("MaterializeReplica", ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "y"),
                  2);
  // Both scripted errors are consumed, one by the first try and one by the single retry, and the
  // second is what the caller sees.
  EXPECT_EQ(upgrade_to_resident_view(call_, derived()).status(),
            absl::UnavailableError(absl::StrCat(
                "source daemon MaterializeReplica failed for derived view export: address=",
                source_address(), " status=y")));
  // No allocation was answered, so there is no ticket to release. This upgrade's two requests sit
  // at indexes 2 and 3 of the record, after the two of the first upgrade.
  EXPECT_TRUE(daemon_->calls("ReleaseReplica").empty());
  // Another upgrade of the same transport names another export.
  EXPECT_NE(daemon_->calls("MaterializeReplica")[2].request_as<v2::MaterializeReplicaRequest>()
                .replica_uuid(),
            request.replica_uuid());
}

// Two retryable errors leave it unknown whether the export is ready, since the source may still
// finish it. The upgrade therefore asks the store for the route instead of failing, and the
// route's appearance counts as proof of readiness.
TEST_F(DerivedViewTest, TwoRetryableWaitsProbeTheRouteWithTheLongerSettle) {
  daemon_->script("MaterializeReplica", allocated("ticket-1"));
  daemon_->script("WaitReplicaStatus",
                  ScriptedAnswer::error(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), 2);
  store_->push_transport_answer(grant("transport-r", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  LogCapture log;
  absl::StatusOr<std::optional<ResidentViewUpgrade>> upgrade =
      upgrade_to_resident_view(call_, derived());
  ASSERT_TRUE(upgrade.ok() && upgrade->has_value()) << upgrade.status();
  EXPECT_EQ(log.count("probing resident view route directly: address="), 1);
  // The unknown outcome raises the settle budget from 10000 to 30000 ms, because the derive may
  // still be running while the store is polled.
  EXPECT_EQ(log.count("settle_budget_ms=30000 wait_status_retryable_unknown=true"), 1);
}

// While settling, the store may keep handing out routes of the wrong kind. Each such grant is
// completed as cancelled before the next request, so none is left open.
TEST_F(DerivedViewTest, CanonicalRoutesSeenWhileSettlingAreCancelled) {
  daemon_->script("MaterializeReplica", allocated("ticket-1"));
  daemon_->script("WaitReplicaStatus", wait_state(v2::REPLICA_OPERATION_STATE_SUCCESS));
  for (int i = 1; i <= 3; ++i) {
    store_->push_transport_answer(grant(absl::StrCat("transport-s", i),
                                        gs::TRANSPORT_ROUTE_KIND_CANONICAL));
  }
  store_->push_transport_answer(grant("transport-r", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  absl::StatusOr<std::optional<ResidentViewUpgrade>> upgrade =
      upgrade_to_resident_view(call_, derived());
  ASSERT_TRUE(upgrade.ok() && upgrade->has_value()) << upgrade.status();
  const auto completed = store_->completed_transports();
  // Four requests but three completions: the resident view grant is returned open, to be completed
  // by whoever loads from it.
  ASSERT_EQ(completed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(completed[i].transport_id, absl::StrCat("transport-s", i + 1));
    EXPECT_EQ(completed[i].outcome, TransportCompletionOutcome::kCancelled);
    EXPECT_EQ(completed[i].detail, "waiting_for_resident_view_after_source_prepare");
  }
  const auto requests = store_->transport_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].view_id, std::optional<std::string>("v1"));
  // The value is the node from context_.identity, not node-a of the granted source.
  EXPECT_EQ(requests[0].source_node_id, "node-b");

  // A refusal that is not reselectable ends the settle, and the export is released.
  daemon_->script("MaterializeReplica", allocated("ticket-2"));
  daemon_->script("WaitReplicaStatus", wait_state(v2::REPLICA_OPERATION_STATE_SUCCESS));
  // The store's status comes back unchanged, without a prefix, so the caller can still act on its
  // code.
  store_->push_transport_answer(absl::PermissionDeniedError("no"));
  EXPECT_EQ(upgrade_to_resident_view(call_, derived()).status(),
            absl::PermissionDeniedError("no"));
  // The first upgrade in this test succeeded and released nothing, so the single call belongs to
  // the refused one.
  ASSERT_EQ(daemon_->calls("ReleaseReplica").size(), 1u);
}

TEST_F(DerivedViewTest, AFailureAfterAllocationReleasesTheExportOnce) {
  struct Case {
    const char* name;
    ScriptedAnswer wait;
    absl::Status expected;
  };
  // The expected code matters to the caller: an exhausted budget ends the request, while a failed
  // precondition lets the route stage fall back to the canonical route. The state in the first
  // message is the enum's number, 4 for FAILED.
  const Case cases[] = {
      {"failed", wait_state(v2::REPLICA_OPERATION_STATE_FAILED, "boom"),
       absl::FailedPreconditionError(
           "source daemon derived view export did not become ready: state=4 message=boom")},
      {"budget exhausted",
       wait_state(v2::REPLICA_OPERATION_STATE_DEGRADED, "wait budget exhausted"),
       absl::DeadlineExceededError(absl::StrCat(
           "source daemon derived view export wait budget exhausted: address=", source_address(),
           " message=wait budget exhausted"))},
      // Not retryable: one call, then the refusal.
      {"wait refused", ScriptedAnswer::error(grpc::StatusCode::PERMISSION_DENIED, "denied"),
       absl::UnavailableError(absl::StrCat(
           "source daemon WaitReplicaStatus failed for derived view export: address=",
           source_address(), " status=denied"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon keeps its record across cases, so each case checks how far the counts moved
    // rather than their totals.
    const size_t releases = daemon_->calls("ReleaseReplica").size();
    const size_t waits = daemon_->calls("WaitReplicaStatus").size();
    daemon_->script("MaterializeReplica", allocated("ticket-1"));
    daemon_->script("WaitReplicaStatus", c.wait);
    daemon_->script("ReleaseReplica", ScriptedAnswer::ok(v2::ReleaseReplicaResponse()));
    EXPECT_EQ(upgrade_to_resident_view(call_, derived()).status(), c.expected);
    // One wait only: none of these three outcomes is retried.
    EXPECT_EQ(daemon_->calls("WaitReplicaStatus").size(), waits + 1);
    const auto released = daemon_->calls("ReleaseReplica");
    // Fatal, because the next check calls back() on the list.
    ASSERT_EQ(released.size(), releases + 1);
    EXPECT_EQ(released.back().request_as<v2::ReleaseReplicaRequest>().ticket().replica_uuid(),
              "ticket-1");
  }

  // A release that fails is logged; the upgrade's own error stands.
  daemon_->script("MaterializeReplica", allocated("ticket-2"));
  // RUNNING in answer to the wait means the export is still not ready, which is reported as a
  // failed precondition just like FAILED. No ReleaseReplica answer is left in the script, so the
  // release fails as well.
  daemon_->script("WaitReplicaStatus", wait_state(v2::REPLICA_OPERATION_STATE_RUNNING));
  LogCapture log;
  EXPECT_EQ(upgrade_to_resident_view(call_, derived()).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(log.count(absl::StrCat(
                "best-effort release of derived view export failed during upgrade: UNAVAILABLE: "
                "source daemon ReleaseReplica failed for derived view export: address=",
                source_address(), " replica_uuid=ticket-2 status=")),
            1);
}

// An allocation without a ticket names no export: nothing is waited for or released.
TEST_F(DerivedViewTest, AnAllocationWithoutATicketIsRefused) {
  v2::MaterializeReplicaResponse no_ticket;
  no_ticket.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  // Covers both shapes of a missing ticket: the submessage absent, and present with an empty
  // replica_uuid.
  for (const ScriptedAnswer& answer : {ScriptedAnswer::ok(no_ticket), allocated("")}) {
    daemon_->script("MaterializeReplica", answer);
    EXPECT_EQ(upgrade_to_resident_view(call_, derived()).status(),
              absl::FailedPreconditionError(
                  "source daemon derived view export did not return a ticket"));
  }
  // One call per upgrade, so the refusal is not retried either.
  EXPECT_EQ(daemon_methods(),
            (std::vector<std::string>{"MaterializeReplica", "MaterializeReplica"}));
}

TEST_F(DerivedViewTest, NothingToUpgradeAndUnroutableSources) {
  SourceSelectionCall no_view = call_;
  no_view.view_id.reset();
  // An OK status holding nullopt means there is nothing to upgrade and the grant can be used as it
  // is. The arrow would abort the test on an error status, so this line checks for success too.
  EXPECT_FALSE(upgrade_to_resident_view(no_view, derived())->has_value());
  EXPECT_FALSE(
      upgrade_to_resident_view(call_, grant("t", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW))
          ->has_value());
  // A copy is changed so that the fixture's own identity stays node-b for the checks that follow.
  // Node and port now match the source in grant(), which makes the source this very daemon.
  MaterializationOrchestrationContext self = context_;
  self.identity.node_id = "node-a";
  self.identity.p2p_port = 7100;
  SourceSelectionCall from_self = call_;
  from_self.context = &self;
  EXPECT_FALSE(upgrade_to_resident_view(from_self, derived())->has_value());
  // All three cases are decided locally, before any call to the source.
  EXPECT_TRUE(daemon_->calls().empty());

  ReplicaTransportAssignment unroutable = derived();
  unroutable.source.grpc_port = 0;
  // The same missing port gives different codes: Unavailable from the upgrade, Unimplemented from
  // the fetch lifecycle.
  EXPECT_EQ(upgrade_to_resident_view(call_, unroutable).status(),
            absl::UnavailableError(
                "source-side derived view transport requires a routable source daemon gRPC port"));
  EXPECT_EQ(begin_source_fetch(call_, unroutable).status(),
            absl::UnimplementedError(
                "source daemon fetch lifecycle requires routable daemon gRPC address"));
}

TEST_F(DerivedViewTest, TheSettleBudgetFollowsTheDeadline) {
  // now_ has not moved since construction, so the deadline is 20 s after it. Only the distances
  // between the scripted times and this point matter.
  const SteadyTime deadline = now_ + std::chrono::seconds(20);
  call_.deadline = deadline;
  // The budget and its log line see 10 s left; the settle sees 1.5 ms.
  times_ = {deadline - std::chrono::seconds(10), deadline - std::chrono::seconds(10),
            deadline - std::chrono::microseconds(1500)};
  // With 10 s left, the wait budget is 10000 ms instead of the usual 30000.
  daemon_->script("MaterializeReplica", allocated("ticket-1"));
  daemon_->script("WaitReplicaStatus", wait_state(v2::REPLICA_OPERATION_STATE_SUCCESS));
  store_->push_transport_answer(grant("transport-r", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  LogCapture log;
  ASSERT_TRUE(upgrade_to_resident_view(call_, derived()).ok());
  EXPECT_EQ(log.count("source_prepare_wait_budget_ms=10000"), 1) << log.text();
  // 1.5 ms is cut down to 1 ms. The trailing space in the pattern is needed, since
  // settle_budget_ms=10000 would match without it.
  EXPECT_EQ(log.count("settle_budget_ms=1 "), 1) << log.text();
  ASSERT_EQ(store_->transport_requests().size(), 1u);
  // The store is given the same shortened time, so its own waiting cannot outlast the deadline.
  EXPECT_EQ(store_->transport_requests()[0].timeout_ms, 1u);

  // The settle's time passes while the store still routes elsewhere: the grant is cancelled and
  // the upgrade ends with the last route kind it saw.
  const SteadyTime late = deadline - std::chrono::microseconds(1500);
  // The sequence is tied to how often the upgrade reads the clock: two readings for the budget and
  // its log line, four while settling, then one past the deadline. Adding or removing a reading in
  // the upgrade shifts this script and changes where the time runs out.
  times_ = {deadline - std::chrono::seconds(10), deadline - std::chrono::seconds(10), late, late,
            late, late, deadline + std::chrono::seconds(1)};
  daemon_->script("MaterializeReplica", allocated("ticket-2"));
  daemon_->script("WaitReplicaStatus", wait_state(v2::REPLICA_OPERATION_STATE_SUCCESS));
  store_->push_transport_answer(grant("transport-c", gs::TRANSPORT_ROUTE_KIND_CANONICAL));
  absl::StatusOr<std::optional<ResidentViewUpgrade>> unsettled =
      upgrade_to_resident_view(call_, derived());
  // The message gives the route kind by its enum number, which is 1 for a canonical route.
  EXPECT_EQ(unsettled.status(),
            absl::DeadlineExceededError(
                "source-side derived view export completed but resident view route did not "
                "appear within settle_timeout_ms=1 last_route_kind=1"));
  // One request from each upgrade, so the second did not ask again once its time had passed.
  ASSERT_EQ(store_->transport_requests().size(), 2u);
  ASSERT_EQ(store_->completed_transports().size(), 1u);
  EXPECT_EQ(store_->completed_transports()[0].transport_id, "transport-c");
  EXPECT_EQ(store_->completed_transports()[0].outcome, TransportCompletionOutcome::kCancelled);

  // No time left before the derive: refused without a call.
  const size_t before = daemon_->calls().size();
  // 900 microseconds is less than one whole millisecond and so counts as no budget. The single
  // entry repeats for every reading.
  times_ = {deadline - std::chrono::microseconds(900)};
  EXPECT_EQ(upgrade_to_resident_view(call_, derived()).status(),
            absl::DeadlineExceededError(absl::StrCat(
                "transport wait budget exhausted before source-side derive: artifact_id=",
                kViewArtifactId)));
  EXPECT_EQ(daemon_->calls().size(), before);
}

// The route stage through source selection: a view request without a disk source whose first
// grant is a derived view route.
class DerivedRouteTest : public DerivedViewTest {
 protected:
  // Without a disk source, a successful result can only come from a peer load.
  absl::StatusOr<ReplicaHandle> run() {
    return orchestrate_materialization(context_, kViewArtifactId, kViewGpu, hints_, std::nullopt);
  }
};

TEST_F(DerivedRouteTest, AnUpgradedRouteIsFetchedUnderALifecycleAndReleasedAfterwards) {
  // The first answer serves source selection, the second the settle loop inside the upgrade.
  // Swapping them would hand out the resident view at once and skip the upgrade.
  store_->push_transport_answer(derived("transport-c"));
  store_->push_transport_answer(grant("transport-r", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  daemon_->script("MaterializeReplica", allocated("ticket-1"));
  daemon_->script("WaitReplicaStatus", wait_state(v2::REPLICA_OPERATION_STATE_SUCCESS));
  daemon_->script("BeginReplicaFetch", fetch_managed(true));
  daemon_->script("EndReplicaFetch", ScriptedAnswer::ok(v2::EndReplicaFetchResponse()));
  daemon_->script("ReleaseReplica", ScriptedAnswer::ok(v2::ReleaseReplicaResponse()));
  LogCapture log;
  absl::StatusOr<ReplicaHandle> result = run();
  ASSERT_TRUE(result.ok()) << result.status();
  // The order is the point: the fetch is ended before the export is released, so the source keeps
  // the memory until the load is over.
  EXPECT_EQ(daemon_methods(),
            (std::vector<std::string>{"MaterializeReplica", "WaitReplicaStatus",
                                      "BeginReplicaFetch", "EndReplicaFetch", "ReleaseReplica"}));
  const auto& begin =
      daemon_->calls("BeginReplicaFetch")[0].request_as<v2::BeginReplicaFetchRequest>();
  EXPECT_EQ(begin.transport_id(), "transport-r");
  EXPECT_EQ(begin.artifact_id(), kViewArtifactId);
  EXPECT_EQ(begin.view_id(), "v1");
  EXPECT_EQ(begin.device_type(), v2::DEVICE_TYPE_GPU);
  EXPECT_TRUE(begin.has_device_id());
  // Device 2 is where the source holds the replica, not the target GPU 0.
  EXPECT_EQ(begin.device_id(), 2);
  const auto& end = daemon_->calls("EndReplicaFetch")[0].request_as<v2::EndReplicaFetchRequest>();
  EXPECT_EQ(end.transport_id(), "transport-r");
  EXPECT_EQ(end.reason(), "ingest_success");

  const auto completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 2u);
  // The derived view grant is closed by the route stage, not by the upgrade itself, and before the
  // replacing grant completes.
  EXPECT_EQ(completed[0].transport_id, "transport-c");
  EXPECT_EQ(completed[0].outcome, TransportCompletionOutcome::kCancelled);
  EXPECT_EQ(completed[0].detail, "replaced_by_resident_view_transport");
  EXPECT_EQ(completed[1].transport_id, "transport-r");
  EXPECT_EQ(completed[1].outcome, TransportCompletionOutcome::kSuccess);
  ASSERT_EQ(backend_.loads.size(), 1u);
  EXPECT_TRUE(backend_.loads[0].resident_view);
  // Only the resident view grant had a hash, so this shows that the load was built from the
  // replacing grant.
  EXPECT_EQ(backend_.loads[0].expected_view_data_hash, std::optional<std::string>("view-hash"));
  EXPECT_EQ(log.count("route_kind=resident_view transport_id=transport-r"), 1);
  EXPECT_EQ(log.count("WARNING"), 0);
  // This also catches a failed best-effort release, which is logged without changing the result.
  EXPECT_EQ(log.count("failed"), 0) << log.text();
}

TEST_F(DerivedRouteTest, SourcesWithoutTheFetchLifecycleAndSelfSources) {
  // UNIMPLEMENTED: an unmanaged fetch, no end call, no warning.
  store_->push_transport_answer(grant("transport-r", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  LogCapture log;
  // The grant is already a resident view, so no export is made. BeginReplicaFetch has no scripted
  // answer here, and the load goes ahead regardless.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(daemon_methods(), (std::vector<std::string>{"BeginReplicaFetch"}));
  // The log spans the whole test and its counts add up, so this check has to stand before the
  // third run, which does log the warning.
  EXPECT_EQ(log.count("fetch lifecycle unavailable"), 0);

  // Managed, with an end answered UNIMPLEMENTED: no warning either.
  store_->push_transport_answer(grant("transport-r2", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  daemon_->script("BeginReplicaFetch", fetch_managed(true));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(daemon_->calls("EndReplicaFetch").size(), 1u);
  EXPECT_EQ(log.count("EndReplicaFetch"), 0) << log.text();

  // Any other failure only loses the lifecycle.
  store_->push_transport_answer(grant("transport-r3", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  daemon_->script("BeginReplicaFetch", ScriptedAnswer::error(grpc::StatusCode::INTERNAL, "bad"));
  ASSERT_TRUE(run().ok());
  // The daemon's INTERNAL appears as UNAVAILABLE in the log, with the original message kept after
  // status=.
  EXPECT_EQ(log.count("source-side fetch lifecycle unavailable for artifact_id=mi2:index:data "
                      "view_id=v1 transport_id=transport-r3: UNAVAILABLE: source daemon "
                      "BeginReplicaFetch failed: transport_id=transport-r3 status=bad"),
            1);

  // The same node (equal p2p ports) is this daemon: no lifecycle call at all.
  const size_t calls = daemon_->calls().size();
  // This changes the fixture's own identity for the rest of the test, so the case belongs last.
  context_.identity.node_id = "node-a";
  context_.identity.p2p_port = 7100;
  store_->push_transport_answer(grant("transport-r4", gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(daemon_->calls().size(), calls);
}

TEST_F(DerivedRouteTest, UpgradeFailuresEndTheRequestOrFallBackToTheCanonicalRoute) {
  // The source's budget is spent: terminal, the canonical grant is left open, no disk.
  store_->push_transport_answer(derived("transport-c"));
  daemon_->script("MaterializeReplica", allocated("ticket-1"));
  daemon_->script("WaitReplicaStatus",
                  wait_state(v2::REPLICA_OPERATION_STATE_DEGRADED, "budget exhausted"));
  LogCapture log;
  // The disk source is passed on purpose: with an alternative available, the zero disk loads below
  // show that the spent budget ended the request.
  absl::StatusOr<ReplicaHandle> result = orchestrate_materialization(
      context_, kViewArtifactId, kViewGpu, hints_, loading::DiskSource{"/m"});
  EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(store_->completed_transports().empty());
  EXPECT_EQ(backend_.disk_loads, 0);
  EXPECT_EQ(log.count("event=source_side_upgrade_deadline_exhausted"), 1);
  // The export had been allocated, so it is still released although the request fails.
  EXPECT_EQ(daemon_->calls("ReleaseReplica").size(), 1u);

  // The source cannot derive: the canonical route serves the view.
  store_->push_transport_answer(derived("transport-c2"));
  v2::MaterializeReplicaResponse refused;
  refused.set_status(v2::MATERIALIZE_REPLICA_STATUS_FAILED);
  daemon_->script("MaterializeReplica", ScriptedAnswer::ok(refused));
  // The counter is compared with its value before the run, so increments made earlier do not
  // disturb the check.
  const double fallbacks =
      common::otel::testing::process_recording_meter_provider()->counter_sum(
          "mw_view_transport_fallback_total");
  // Nothing was allocated, which gives a failed precondition. Unlike the spent budget above, this
  // lets the load continue on the grant already held.
  result = run();
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(common::otel::testing::process_recording_meter_provider()->counter_sum(
                "mw_view_transport_fallback_total"),
            fallbacks + 1);
  EXPECT_EQ(log.count("route_kind=canonical_fallback fallback_reason=FAILED_PRECONDITION: source "
                      "daemon MaterializeReplica did not allocate derived view export"),
            1);
  EXPECT_EQ(log.count("event=view_materialized_via_fallback route_kind=canonical_fallback "
                      "artifact_id=mi2:index:data transport_id=transport-c2"),
            1);
  const auto completed = store_->completed_transports();
  // Only transport-c2 is in the list, because transport-c from the first part was never completed.
  // The fallback loads under the derived view grant itself, so that grant ends in success and not
  // as cancelled.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].outcome, TransportCompletionOutcome::kSuccess);
}

}  // namespace
}  // namespace marrowgate::store::materialization::control
