/*
 * Drives source selection end to end against a fake global store and a backend that answers from
 * queues, then checks the returned status, the recorded requests and loads, the log lines and the
 * counters. The fixture wires both fakes and a hand-fed clock into one context, and run() passes
 * it to the function under test. Queued answers are consumed in order, so a test scripts a run by
 * pushing them beforehand. Counters belong to the whole process and keep growing from test to
 * test, which is why tests compare them with a value read earlier.
 */
#include "core/store/materialization/control/orchestrator.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/components/global_store_support.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::control {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using common::memory::testing::LogCapture;
using common::otel::testing::process_recording_meter_provider;
using components::ReplicaTransportAssignment;
using components::TransportCompletionOutcome;
using components::testing::FakeGlobalStoreClient;
using loading::DiskSource;
using loading::MaterializeHints;
using loading::ReplicaHandle;
using loading::SourcePreference;

constexpr char kId[] = "mi2:index:data";
const DeviceKey kGpu1{DeviceKey::Kind::kGpu, 1, ""};

// The source value is the marker by which tests tell who served a request: the backend's default
// answers use 1 for a disk load and 2 for a peer load.
ReplicaHandle handle_of(uint8_t source) {
  ReplicaHandle handle;
  handle.key.artifact_id = kId;
  handle.key.device = kGpu1;
  handle.source = source;
  return handle;
}

// Answers ingestions from queues (an empty queue answers success) and records every call.
class ScriptedBackend final : public MaterializationBackend {
 public:
  absl::StatusOr<ReplicaHandle> ingest_from_disk(const std::string& artifact_id,
                                                 const DiskSource& source,
                                                 const loading::MemoryTarget& target,
                                                 const MaterializeHints&) override {
    // The lock covers the recording and the queue access during a call. Tests read these members
    // directly, which works because orchestration runs on the calling thread and has finished when
    // run() returns.
    absl::MutexLock lock(&mu_);
    disk_calls.push_back({artifact_id, source.path.string(), target});
    return next_(disk_answers, 1);
  }
  absl::StatusOr<ReplicaHandle> ingest_from_p2p(const std::string&,
                                                const loading::P2PLoadOptions& options,
                                                const loading::MemoryTarget&,
                                                const MaterializeHints&) override {
    absl::MutexLock lock(&mu_);
    p2p_calls.push_back(options);
    return next_(p2p_answers, 2);
  }
  void populate_transfer_context(loading::P2PLoadOptions& options) override {
    absl::MutexLock lock(&mu_);
    // Saved before it is overwritten, so a test can check both the endpoint id chosen by the route
    // stage and that the populated value is the one that reaches the load.
    endpoints_before_populate.push_back(options.local_endpoint_id);
    options.local_endpoint_id = "populated";
  }
  absl::Status record_view_residency(const ReplicaHandle& handle, std::optional<std::string>,
                                     const std::string&) override {
    absl::MutexLock lock(&mu_);
    // Recorded even when publish_status is an error, so published counts the attempts to publish
    // and not the successes.
    published.push_back(handle);
    return publish_status;
  }

  struct DiskCall {
    std::string artifact_id;
    std::string path;
    loading::MemoryTarget target;
  };
  std::deque<absl::StatusOr<ReplicaHandle>> disk_answers;
  std::deque<absl::StatusOr<ReplicaHandle>> p2p_answers;
  std::vector<DiskCall> disk_calls;
  std::vector<loading::P2PLoadOptions> p2p_calls;
  std::vector<std::string> endpoints_before_populate;  // the route's local endpoint ids
  std::vector<ReplicaHandle> published;
  absl::Status publish_status;

 private:
  // Callers hold mu_. A queued answer may be a failure, which is how tests script a stale peer or
  // a missing directory; once the queue runs dry, each further load succeeds with the given source
  // marker.
  static absl::StatusOr<ReplicaHandle> next_(std::deque<absl::StatusOr<ReplicaHandle>>& queue,
                                             uint8_t source) {
    if (queue.empty()) return handle_of(source);
    absl::StatusOr<ReplicaHandle> answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }
  absl::Mutex mu_;
};

// A canonical grant from another daemon.
ReplicaTransportAssignment grant(std::string transport_id, int32_t route_kind = 1) {
  ReplicaTransportAssignment g;
  g.transport_id = std::move(transport_id);
  g.source.node_id = "node-a";
  g.source.node_address = "10.0.0.7";
  g.source.node_port = 7100;
  g.source.grpc_port = 0;
  g.source.memory_size = 4096;
  g.source.memory_location = common::memory::MemoryLocation::kGpu;
  g.source.device_id = 3;
  g.source.location_key = "node-a:gpu:3";
  g.source.remote_memory_keys = {"k0", "k1"};
  g.source.buffer_sizes = {2048, 2048};
  g.source.verification_json = "{}";
  g.route_kind = static_cast<gs::TransportRouteKind>(route_kind);
  return g;
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters bind to the meter provider that is current at their first use and stay bound
    // for the process, so the tests share one provider that is fetched before any of them runs a
    // selection.
    metrics_ = process_recording_meter_provider();
    context_.backend = &backend_;
    context_.global_store = store_;
    // The values differ from those in grant(), so a request or load that mixed up this daemon and
    // the peer would show. The last one, 7002, is the p2p port that transport requests must carry.
    context_.identity = {"worker-b", "node-b", "10.0.0.8", 7001, 7002};
    // With no scripted times the clock stands still at now_, so a remaining budget in a log line
    // equals the full budget and can be compared exactly.
    context_.clock = [this] {
      absl::MutexLock lock(&clock_mu_);
      // Each reading uses up one entry until a single one is left, which then repeats. A script of
      // two times therefore gives the first to the deadline computation and the second to every
      // check after it.
      if (times_.size() > 1) {
        now_ = times_.front();
        times_.pop_front();
      } else if (!times_.empty()) {
        now_ = times_.front();
      }
      return now_;
    };
  }

  absl::StatusOr<ReplicaHandle> run(const MaterializeHints& hints,
                                    std::optional<DiskSource> disk = std::nullopt) {
    return orchestrate_materialization(context_, kId, kGpu1, hints, disk);
  }
  // Hints of a canonical request with both sources allowed.
  static MaterializeHints hints(int64_t budget_ms = 0) {
    // The default budget of 0 means no deadline and 64 retries, so tests that do not care about
    // time end through their scripted answers.
    MaterializeHints h;
    h.artifact_id = kId;
    h.request_budget_ms = budget_ms;
    return h;
  }
  static MaterializeHints view_hints(SourcePreference preference) {
    MaterializeHints h = hints();
    h.source_preference = preference;
    // The variant has to exist before its members are assigned; the canonical id is the same kId
    // as in the plain hints, so a canonical fallback asks for the same artifact.
    h.variant = loading::VariantIdentity{};
    h.variant->canonical_artifact_id = kId;
    h.variant->view_id = "v1";
    return h;
  }
  std::vector<std::string> transport_operations() const {
    std::vector<std::string> out;
    for (const auto& r : store_->transport_requests()) out.push_back(r.operation);
    return out;
  }
  double counter(const std::string& name) { return metrics_->counter_sum(name); }

  std::shared_ptr<common::otel::testing::RecordingMeterProvider> metrics_;
  ScriptedBackend backend_;
  // Tests that loop over cases replace this with a new fake to drop old requests and answers. They
  // must assign context_.global_store as well, because the context holds its own shared pointer to
  // the previous one.
  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  MaterializationOrchestrationContext context_;
  absl::Mutex clock_mu_;
  SteadyTime now_ = std::chrono::steady_clock::now();
  std::deque<SteadyTime> times_;  // the clock's next readings; the last one stays
};

TEST(SchedulingGroupTest, IsSentOnlyWithAKindAnIdAndAPart) {
  struct Case {
    const char* name;
    std::optional<loading::GroupMembership> membership;
    bool sent;
  };
  const Case cases[] = {
      {"no group", std::nullopt, false},
      {"key without a kind separator", loading::GroupMembership{"g-1", "", 4, "part-2", 7}, false},
      {"empty kind", loading::GroupMembership{":g-1", "", 4, "part-2", 7}, false},
      {"empty id", loading::GroupMembership{"shard:", "", 4, "part-2", 7}, false},
      {"empty part", loading::GroupMembership{"shard:g-1", "", 4, "", 7}, false},
      {"complete", loading::GroupMembership{"shard:g-1", "", 4, "part-2", 7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializeHints hints;
    hints.group_membership = c.membership;
    const std::optional<components::TransportSchedulingGroup> group = scheduling_group_of(hints);
    ASSERT_EQ(group.has_value(), c.sent);
    // The refused cases have no group to look at, so reading the fields below would dereference an
    // empty optional.
    if (!c.sent) continue;
    EXPECT_EQ(group->group_kind, "shard");
    EXPECT_EQ(group->group_id, "g-1");
    EXPECT_EQ(group->part_id, "part-2");
    EXPECT_EQ(group->total_parts, 4u);
    EXPECT_EQ(group->epoch, 7u);
  }
}

TEST_F(OrchestratorTest, EntryChecksRefuseBeforeAnySource) {
  struct Case {
    const char* name;
    SourcePreference preference;
    // The rows below fill these flags by position: peers allowed, disk allowed, canonical id
    // given, store connected, disk source given.
    bool allow_p2p, allow_disk, artifact_id, connected, disk;
    absl::Status expected;
  };
  const Case cases[] = {
      {"nothing allowed", SourcePreference::kAuto, false, false, true, true, true,
       absl::FailedPreconditionError("source_policy disallows both P2P and disk materialization")},
      {"peers preferred but disallowed", SourcePreference::kPreferP2P, false, true, true, true,
       true,
       absl::InvalidArgumentError(
           "source_policy disallows P2P but preference=PREFER_P2P was requested")},
      {"peers preferred without canonical id", SourcePreference::kPreferP2P, true, true, false,
       true, true,
       absl::InvalidArgumentError("preference=PREFER_P2P requires a canonical artifact_id")},
      {"no disk and no store", SourcePreference::kAuto, true, true, true, false, false,
       absl::FailedPreconditionError("GlobalStoreClient not connected")},
      {"peers only, disk allowed but absent", SourcePreference::kAuto, true, false, true, true,
       false,
       absl::NotFoundError(absl::StrCat("source reselection budget exhausted for artifact_id=", kId,
                                        " attempts=1"))},
      {"no peers and no disk source", SourcePreference::kAuto, false, true, true, true, false,
       absl::FailedPreconditionError("source_policy disallows P2P")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->set_connected(c.connected);
    // A 1 ms budget gives one retry. The row that gets as far as asking the store receives the
    // fake's NotFound twice and ends with attempts=1, instead of running through 64 retries.
    MaterializeHints h = hints(1);  // one attempt, then the budget is spent
    h.source_preference = c.preference;
    h.allow_p2p = c.allow_p2p;
    h.allow_disk = c.allow_disk;
    if (!c.artifact_id) h.artifact_id.clear();
    std::optional<DiskSource> disk;
    if (c.disk) disk = DiskSource{"/models/a"};
    // Status equality compares the code and the whole message, so this also pins which check
    // answers when a request breaks several rules.
    EXPECT_EQ(run(h, disk).status(), c.expected);
    // Some rows do pass a disk source, so this shows that they were refused before it was touched.
    // The backend is shared by all rows, and a disk call in one of them would fail every row after
    // it.
    EXPECT_TRUE(backend_.disk_calls.empty());
  }
}

TEST_F(OrchestratorTest, AttemptBudgetsFollowTheRequestBudget) {
  struct Case {
    // The expected limits fit one retry per 50 ms, with at least one and at most the largest
    // int32: 49 and 50 give 1, 100 gives 2, and 107374182400 / 50 = 2147483648 is cut to
    // 2147483647. A budget of 0 gives 64.
    int64_t budget_ms;
    std::vector<absl::Status> answers;  // queued transport answers; then the fake's NotFound
    // One more than the number of retries when the budget runs out, since the first request is not
    // a retry: 64 retries make 65 requests.
    size_t requests;
    absl::Status expected;
    std::string retry_line;  // a line that must be logged, when not empty
  };
  // The exhaustion status keeps the code of the last failure. With one queued Unavailable the
  // later answers are NotFound and so is the result; with three queued, the result is Unavailable.
  const std::string exhausted = absl::StrCat("source reselection budget exhausted for artifact_id=",
                                             kId, " attempts=");
  const Case cases[] = {
      {0, {}, 65, absl::NotFoundError(exhausted + "64"), "attempt=1/64 remaining_budget_ms=unbounded"},
      {49, {}, 2, absl::NotFoundError(exhausted + "1"), "attempt=1/1 remaining_budget_ms=49"},
      {50, {}, 2, absl::NotFoundError(exhausted + "1"), "attempt=1/1 remaining_budget_ms=50"},
      {100, {absl::UnavailableError("busy")}, 3, absl::NotFoundError(exhausted + "2"), ""},
      {100,
       {absl::UnavailableError("busy"), absl::UnavailableError("busy"),
        absl::UnavailableError("busy")},
       3, absl::UnavailableError(exhausted + "2"), ""},
      {107374182400,
       {absl::UnavailableError("busy"), absl::DeadlineExceededError("slow"),
        absl::PermissionDeniedError("no")},
       3, absl::PermissionDeniedError("no"), "attempt=2/2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget_ms);
    store_ = std::make_shared<FakeGlobalStoreClient>();
    context_.global_store = store_;
    for (const absl::Status& s : c.answers) store_->push_transport_answer(s);
    LogCapture log;
    EXPECT_EQ(run(hints(c.budget_ms)).status(), c.expected);
    EXPECT_EQ(store_->transport_requests().size(), c.requests);
    if (!c.retry_line.empty()) {
      // The capture is new for each row, so a matching line from an earlier row cannot satisfy
      // this check.
      EXPECT_GT(log.count(c.retry_line), 0) << log.text();
    }
  }
}

TEST_F(OrchestratorTest, ADeadlineSpentBeforeTheFirstAttemptMakesNoRequest) {
  const SteadyTime start = now_;
  // The first reading fixes the deadline at start + 9 ms. The second, taken when the peer loop
  // starts, leaves 0.5 ms, which is not enough to begin an attempt, so the status reports
  // attempts=0.
  times_ = {start, start + std::chrono::microseconds(8500)};  // 9 ms budget, 0.5 ms left
  absl::StatusOr<ReplicaHandle> result = run(hints(9));
  EXPECT_EQ(result.status(),
            absl::DeadlineExceededError(absl::StrCat(
                "source reselection deadline exhausted for artifact_id=", kId, " attempts=0")));
  // The empty request list shows that the deadline is checked before the store is asked and not
  // just after a failure.
  EXPECT_TRUE(store_->transport_requests().empty());

  // With a disk source the disk serves it.
  times_ = {start, start + std::chrono::microseconds(8500)};
  LogCapture log;
  EXPECT_TRUE(run(hints(9), DiskSource{"/models/a"}).ok());
  EXPECT_EQ(backend_.disk_calls.size(), 1u);
  EXPECT_EQ(log.count("request_replica_transport failed: DEADLINE_EXCEEDED: source reselection "
                      "deadline exhausted"),
            1);
}

TEST_F(OrchestratorTest, OnlyReselectableTransportFailuresSelectAgain) {
  struct Case {
    absl::Status error;
    bool reselect;
  };
  // The first four codes describe a source or store that may answer differently next time. The
  // others end the peer attempts at once, and Aborted has to be among them because selection
  // itself returns it to leave the peer route for the disk.
  const Case cases[] = {
      {absl::UnavailableError("x"), true},       {absl::NotFoundError("x"), true},
      {absl::FailedPreconditionError("x"), true}, {absl::DeadlineExceededError("x"), true},
      {absl::PermissionDeniedError("x"), false}, {absl::InvalidArgumentError("x"), false},
      {absl::InternalError("x"), false},         {absl::CancelledError("x"), false},
      {absl::AbortedError("x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.ToString());
    store_ = std::make_shared<FakeGlobalStoreClient>();
    context_.global_store = store_;
    store_->push_transport_answer(c.error);
    // The second answer is a good grant in every row, so a code that wrongly selected again would
    // show up as a success with two requests.
    store_->push_transport_answer(grant("transport-2"));
    const double attempts = counter("mw_p2p_source_reselection_attempt_total");
    absl::StatusOr<ReplicaHandle> result = run(hints());
    if (c.reselect) {
      ASSERT_TRUE(result.ok()) << result.status();
      EXPECT_EQ(store_->transport_requests().size(), 2u);
      EXPECT_EQ(counter("mw_p2p_source_reselection_attempt_total"), attempts + 1);
    } else {
      // The status must come back unchanged, with no exhaustion text wrapped around it.
      EXPECT_EQ(result.status(), c.error);
      EXPECT_EQ(store_->transport_requests().size(), 1u);
    }
  }
}

TEST_F(OrchestratorTest, RetryLinesAreThrottledButEveryAttemptCounts) {
  // 25 reselectable failures stay below the default limit of 64 retries, so PermissionDenied ends
  // the run and not an exhausted budget, which would change the expected status.
  for (int i = 0; i < 25; ++i) store_->push_transport_answer(absl::UnavailableError("busy"));
  store_->push_transport_answer(absl::PermissionDeniedError("stop"));
  LogCapture log;
  EXPECT_EQ(run(hints()).status(), absl::PermissionDeniedError("stop"));
  EXPECT_EQ(store_->transport_requests().size(), 26u);
  // Retries 1 to 5, 10 and 20 make 7 lines; the other 18 are counted but not logged.
  EXPECT_EQ(log.count("Retrying source selection after transport request failure"), 7);
  // The text searched for has a space before and "/64" after the number, so looking for attempt 1
  // does not also match attempt 10.
  for (int attempt : {1, 2, 3, 4, 5, 10, 20}) {
    EXPECT_EQ(log.count(absl::StrCat(" attempt=", attempt, "/64 ")), 1) << attempt;
  }
  EXPECT_EQ(log.count(" attempt=6/64 "), 0);
}

TEST_F(OrchestratorTest, PeerLoadRetriesAreThrottledAndCountedWithTheirAttempt) {
  // There are 13 grants but 12 scripted load failures. The 13th load finds an empty queue and
  // succeeds, so the run makes 12 retries.
  for (int i = 0; i < 13; ++i) store_->push_transport_answer(grant(absl::StrCat("t-", i)));
  for (int i = 0; i < 12; ++i) backend_.p2p_answers.push_back(absl::UnavailableError("stale"));
  // These sizes are used below as offsets as well: the measurements of this run start at the index
  // where the earlier ones ended.
  const size_t successes = metrics_->measurements("mw_p2p_source_reselection_success_total").size();
  const size_t routes = metrics_->measurements("mw_view_transport_route_selected_total").size();
  const size_t attempts = metrics_->measurements("mw_p2p_source_reselection_attempt_total").size();
  const size_t stale = metrics_->measurements("mw_p2p_stale_source_detected_total").size();
  LogCapture log;
  ASSERT_TRUE(run(hints()).ok());
  EXPECT_EQ(log.count("Retrying source selection after P2P load failure"), 6);  // 1-5 and 10
  EXPECT_EQ(log.count(" attempt=10/64 "), 1);
  EXPECT_EQ(log.count(" attempt=6/64 "), 0);
  // Each failed load ends its transport as failed, with the load's error; the last one succeeds.
  const auto completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 13u);
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(completed[i].transport_id, absl::StrCat("t-", i));
    if (i < 12) {
      EXPECT_EQ(completed[i].outcome, TransportCompletionOutcome::kFailed);
      EXPECT_EQ(completed[i].detail, "UNAVAILABLE: stale");
    } else {
      EXPECT_EQ(completed[i].outcome, TransportCompletionOutcome::kSuccess);
    }
  }
  // Every retry counts once, with the attempt it starts; the stale source with the one it ended.
  const auto attempted = metrics_->measurements("mw_p2p_source_reselection_attempt_total");
  const auto stale_found = metrics_->measurements("mw_p2p_stale_source_detected_total");
  ASSERT_EQ(attempted.size(), attempts + 12);
  ASSERT_EQ(stale_found.size(), stale + 12);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto& attempt = attempted[attempts + i];
    EXPECT_EQ(attempt.value, 1.0);
    EXPECT_EQ(common::otel::testing::attribute_string(attempt.attributes, "reason"),
              "p2p_load_failure");
    // Load i runs at attempt i, counting from 0. Its failure marks the source stale with i and
    // starts retry i + 1, so the two counters carry labels one apart for the same event.
    EXPECT_EQ(common::otel::testing::attribute_string(attempt.attributes, "attempt"),
              absl::StrCat(i + 1));
    EXPECT_EQ(common::otel::testing::attribute_string(stale_found[stale + i].attributes, "attempt"),
              absl::StrCat(i));
  }
  const auto success = metrics_->measurements("mw_p2p_source_reselection_success_total");
  ASSERT_EQ(success.size(), successes + 1);
  // The label is the number of retries made before the load that succeeded, so 13 loads give 12.
  EXPECT_EQ(common::otel::testing::attribute_string(success.back().attributes, "attempt"), "12");
  EXPECT_EQ(common::otel::testing::attribute_string(success.back().attributes, "reason"),
            "p2p_load");
  const auto selected = metrics_->measurements("mw_view_transport_route_selected_total");
  // A route is counted when its grant is taken up, before the outcome of the load is known, so the
  // 12 failed loads count as well.
  ASSERT_EQ(selected.size(), routes + 13);
  EXPECT_EQ(common::otel::testing::attribute_string(selected.back().attributes, "route_kind"),
            "canonical");
  EXPECT_EQ(common::otel::testing::attribute_string(selected.back().attributes, "scope"),
            "canonical");
  EXPECT_EQ(
      common::otel::testing::attribute_string(selected.back().attributes, "canonical_fallback"),
      "false");
}

TEST_F(OrchestratorTest, AGrantIsLoadedCompletedAndPublished) {
  MaterializeHints h = hints(60000);
  // A zero wait hint stands for the default wait, which the request below shows as 30000 ms.
  h.transport_wait_timeout_ms = 0;
  // With an empty requester in the hints the daemon's own worker id is sent, here "worker-b".
  h.requester_worker_id = "";
  h.transport_request_id = "req-9";
  h.group_membership = loading::GroupMembership{"shard:g-1", "group_realization_transport", 4,
                                                "part-2", 7};
  store_->push_transport_answer(grant("transport-1"));
  LogCapture log;
  // A disk source is given although the peer serves the request. That lets the test check that its
  // path travels with the peer load while the disk itself stays unused.
  absl::StatusOr<ReplicaHandle> result = run(h, DiskSource{"/models/a"});
  ASSERT_TRUE(result.ok()) << result.status();
  // The marker 2 shows that the handle comes from the peer load.
  EXPECT_EQ(result->source, 2);

  const auto requests = store_->transport_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, "request_replica_transport");
  EXPECT_EQ(requests[0].source_node_id, "node-b");
  EXPECT_EQ(requests[0].source_address, "10.0.0.8");
  // The identity holds 7001 and 7002; this pins that the second, the p2p port, is the one
  // advertised.
  EXPECT_EQ(requests[0].source_port, 7002u);
  EXPECT_EQ(requests[0].device, kGpu1);
  EXPECT_EQ(requests[0].timeout_ms, 30000u);  // the default wait, inside the 60 s budget
  EXPECT_EQ(requests[0].requester_worker_id, "worker-b");
  EXPECT_EQ(requests[0].request_id, "req-9");
  ASSERT_TRUE(requests[0].scheduling_group.has_value());
  EXPECT_EQ(requests[0].scheduling_group->group_kind, "shard");
  EXPECT_EQ(requests[0].scheduling_group->group_id, "g-1");
  EXPECT_EQ(requests[0].scheduling_group->part_id, "part-2");
  EXPECT_EQ(requests[0].scheduling_group->total_parts, 4u);
  EXPECT_EQ(requests[0].scheduling_group->epoch, 7u);

  ASSERT_EQ(backend_.p2p_calls.size(), 1u);
  const loading::P2PLoadOptions& o = backend_.p2p_calls[0];
  EXPECT_EQ(o.size_bytes, 4096u);
  EXPECT_EQ(o.source_address, "10.0.0.7");
  EXPECT_EQ(o.source_port, 7100);
  EXPECT_EQ(o.receiver_key, components::device_scoped_key_for_location("worker-b", kGpu1));
  EXPECT_TRUE(o.routed);
  EXPECT_FALSE(o.resident_view);
  EXPECT_EQ(o.source_location, common::memory::MemoryLocation::kGpu);
  EXPECT_EQ(o.source_device, 3);
  EXPECT_EQ(o.remote_endpoint_id, "node-a:gpu:3");
  EXPECT_EQ(o.memory_keys, (std::vector<std::string>{"k0", "k1"}));
  EXPECT_EQ(o.buffer_sizes, (std::vector<uint64_t>{2048, 2048}));
  EXPECT_EQ(o.verification_json, "{}");
  // The backend's value wins, which shows that the transfer context is populated after the route
  // stage has filled in the options and before the load starts.
  EXPECT_EQ(o.local_endpoint_id, "populated");
  // The route names the receiver as the loader's own endpoint: without it a batched direct
  // write over RDMA cannot become a read plan.
  EXPECT_EQ(backend_.endpoints_before_populate,
            std::vector<std::string>{components::device_scoped_key_for_location("worker-b", kGpu1)});
  EXPECT_EQ(o.disk_path, "/models/a");  // disk fallback allowed
  EXPECT_EQ(o.request_budget_ms, 60000);
  EXPECT_EQ(o.artifact_id, kId);

  const auto completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].transport_id, "transport-1");
  // A successful load must end its transport with success and an empty detail; the detail is where
  // a failure's status text goes.
  EXPECT_EQ(completed[0].outcome, TransportCompletionOutcome::kSuccess);
  EXPECT_EQ(completed[0].detail, "");
  // A peer-loaded replica is published once, just as a disk-loaded one is.
  ASSERT_EQ(backend_.published.size(), 1u);
  EXPECT_EQ(log.count(absl::StrCat("event=route_selected artifact_id=", kId,
                                   " view_id= target_device=1 route_kind=canonical "
                                   "transport_id=transport-1 remote_node=10.0.0.7 "
                                   "remote_port=7100 remote_grpc_port=0 canonical_fallback=false")),
            1);
  EXPECT_TRUE(backend_.disk_calls.empty());
}

TEST_F(OrchestratorTest, APeerLoadFailureReselectsOrFallsBackToDisk) {
  // A stale source: the second grant serves it.
  store_->push_transport_answer(grant("transport-1"));
  // The first load takes the one scripted failure and the second finds the queue empty, so
  // transport-2 serves the request and the two completions differ in outcome.
  store_->push_transport_answer(grant("transport-2"));
  backend_.p2p_answers.push_back(absl::UnavailableError("peer went away"));
  const double success = counter("mw_p2p_source_reselection_success_total");
  const double stale = counter("mw_p2p_stale_source_detected_total");
  ASSERT_TRUE(run(hints()).ok());
  auto completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].outcome, TransportCompletionOutcome::kFailed);
  EXPECT_EQ(completed[0].detail, "UNAVAILABLE: peer went away");
  EXPECT_EQ(completed[1].outcome, TransportCompletionOutcome::kSuccess);
  EXPECT_EQ(counter("mw_p2p_source_reselection_success_total"), success + 1);
  EXPECT_EQ(counter("mw_p2p_stale_source_detected_total"), stale + 1);

  // A final failure stops after one grant: to disk when there is one, else it is the result.
  for (bool with_disk : {true, false}) {
    // DataLoss is not reselectable, so one request is made either way. The grant itself was fine,
    // which means the error has to come from the selection state's last_error when no disk is
    // there to take over.
    SCOPED_TRACE(with_disk);
    store_ = std::make_shared<FakeGlobalStoreClient>();
    context_.global_store = store_;
    // The fixture's backend lives through both rounds, so its records need clearing by hand,
    // unlike the store, which is replaced.
    backend_.disk_calls.clear();
    store_->push_transport_answer(grant("transport-9"));
    backend_.p2p_answers.push_back(absl::DataLossError("bytes differ"));
    std::optional<DiskSource> disk;
    if (with_disk) disk = DiskSource{"/models/a"};
    absl::StatusOr<ReplicaHandle> result = run(hints(), disk);
    EXPECT_EQ(store_->transport_requests().size(), 1u);
    if (with_disk) {
      ASSERT_TRUE(result.ok()) << result.status();
      EXPECT_EQ(result->source, 1);
      EXPECT_EQ(backend_.disk_calls.size(), 1u);
    } else {
      EXPECT_EQ(result.status(), absl::DataLossError("bytes differ"));
    }
  }

  // A reselectable load failure on the last attempt ends with the exhaustion status.
  store_ = std::make_shared<FakeGlobalStoreClient>();
  context_.global_store = store_;
  // A 10 ms budget allows one retry. The busy answer uses it up, so the failing load of
  // transport-1 happens at attempt 1 with nothing left, and the result keeps that load's NotFound
  // code with the exhaustion text.
  store_->push_transport_answer(absl::UnavailableError("busy"));
  store_->push_transport_answer(grant("transport-1"));
  backend_.p2p_answers.push_back(absl::NotFoundError("gone"));
  const double exhausted = counter("mw_p2p_source_reselection_exhausted_total");
  EXPECT_EQ(run(hints(10)).status(),
            absl::NotFoundError(absl::StrCat("source reselection budget exhausted for artifact_id=",
                                             kId, " attempts=1")));
  EXPECT_EQ(counter("mw_p2p_source_reselection_exhausted_total"), exhausted + 1);
}

// A grant without memory keys is no different to the route stage: it is selected, loaded from,
// and its load's failure is a peer load failure like any other (the transport fails with it and
// selection goes on to the next source the store names).
TEST_F(OrchestratorTest, AGrantWithoutMemoryKeysIsLoadedLikeAnyOther) {
  ReplicaTransportAssignment keyless = grant("transport-1");
  keyless.source.remote_memory_keys.clear();
  // Sizes are cleared together with the keys because the two lists describe the same buffers.
  keyless.source.buffer_sizes.clear();
  store_->push_transport_answer(keyless);
  ReplicaTransportAssignment other = grant("transport-2");
  other.source.node_id = "node-c";
  // Queued but not used in the first run; a second load would mean that Internal had been treated
  // as reselectable.
  store_->push_transport_answer(other);
  backend_.p2p_answers.push_back(absl::InternalError("Failed to create replica"));
  // Read before the first run. The check for exactly one more attempt at the end of the test
  // therefore also shows that the Internal failure did not count as a retry.
  const size_t attempts = metrics_->measurements("mw_p2p_source_reselection_attempt_total").size();
  const size_t routes = metrics_->measurements("mw_view_transport_route_selected_total").size();
  absl::StatusOr<ReplicaHandle> result = run(hints());
  // INTERNAL is no reselectable failure: the first load's failure is the answer.
  EXPECT_EQ(result.status(), absl::InternalError("Failed to create replica"));
  EXPECT_EQ(backend_.p2p_calls.size(), 1u);
  EXPECT_EQ(metrics_->measurements("mw_view_transport_route_selected_total").size(), routes + 1);
  auto completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].outcome, TransportCompletionOutcome::kFailed);
  EXPECT_EQ(completed[0].detail, "INTERNAL: Failed to create replica");

  // A reselectable failure of that load goes on to the next source, counted as a load failure.
  store_ = std::make_shared<FakeGlobalStoreClient>();
  context_.global_store = store_;
  backend_.p2p_calls.clear();
  store_->push_transport_answer(keyless);
  store_->push_transport_answer(other);
  backend_.p2p_answers.push_back(absl::UnavailableError("nothing to read"));
  result = run(hints());
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(backend_.p2p_calls.size(), 2u);
  const auto attempted = metrics_->measurements("mw_p2p_source_reselection_attempt_total");
  ASSERT_EQ(attempted.size(), attempts + 1);
  EXPECT_EQ(common::otel::testing::attribute_string(attempted.back().attributes, "reason"),
            "p2p_load_failure");
}

TEST_F(OrchestratorTest, AnUnavailableViewProbe) {
  // Peers preferred: the canonical route serves the view.
  {
    // The view probe and the canonical request draw from the same answer queue, so the NotFound
    // goes to the probe and the grant to the canonical request that follows it.
    store_->push_transport_answer(absl::NotFoundError("no view replica"));
    store_->push_transport_answer(grant("transport-c"));
    LogCapture log;
    const double fallbacks = counter("mw_view_transport_fallback_total");
    ASSERT_TRUE(run(view_hints(SourcePreference::kPreferP2P), DiskSource{"/models/a"}).ok());
    const auto requests = store_->transport_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].operation, "request_view_transport");
    EXPECT_EQ(requests[0].view_id, std::optional<std::string>("v1"));
    // The probe waits 1 second and the canonical request 30, so a store without the view costs
    // little before the fallback starts.
    EXPECT_EQ(requests[0].timeout_ms, 1000u);
    EXPECT_EQ(requests[1].operation, "request_replica_transport");
    EXPECT_EQ(requests[1].timeout_ms, 30000u);
    EXPECT_EQ(counter("mw_view_transport_fallback_total"), fallbacks + 1);
    EXPECT_EQ(log.count(absl::StrCat(
                  "route_kind=canonical_fallback fallback_reason=view_transport_probe_unavailable "
                  "artifact_id=",
                  kId,
                  " probe_status=NOT_FOUND: no view replica probe_timeout_ms=1000 "
                  "canonical_wait_timeout_ms=30000")),
              1);
    EXPECT_EQ(log.count("canonical_fallback=true"), 1);
    EXPECT_EQ(log.count(absl::StrCat("event=view_materialized_via_fallback "
                                     "route_kind=canonical_fallback artifact_id=",
                                     kId, " transport_id=transport-c")),
              1);
    // A disk source was given, so the empty path is due to the preference and not to a missing
    // source.
    EXPECT_TRUE(backend_.p2p_calls.back().disk_path.empty());  // PREFER_P2P: no disk fallback
    EXPECT_TRUE(backend_.disk_calls.empty());
  }
  // AUTO with a disk source: straight to the disk.
  {
    store_ = std::make_shared<FakeGlobalStoreClient>();
    context_.global_store = store_;
    // Unimplemented from the store is handled like a missing view. AUTO with a disk does not
    // require a peer, so the canonical request is skipped and the request count below stays at 1.
    store_->push_transport_answer(absl::UnimplementedError("old store"));
    LogCapture log;
    absl::StatusOr<ReplicaHandle> result =
        run(view_hints(SourcePreference::kAuto), DiskSource{"/models/a"});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->source, 1);
    EXPECT_EQ(store_->transport_requests().size(), 1u);
    EXPECT_EQ(log.count(absl::StrCat(
                  "route_kind=disk_fallback fallback_reason=view_transport_probe_unavailable "
                  "artifact_id=",
                  kId,
                  " probe_status=UNIMPLEMENTED: old store probe_timeout_ms=1000; bypassing "
                  "canonical transport route and falling back to disk")),
              1);
    // Here the operation is still named request_view_transport, because no canonical request was
    // made and the fallback flag stayed false.
    EXPECT_EQ(log.count(absl::StrCat(
                  "request_view_transport failed: ABORTED: view transport unavailable for "
                  "artifact_id=",
                  kId, "; disk fallback available; falling back to disk (view_id=v1)")),
              1);
    ASSERT_EQ(backend_.disk_calls.size(), 1u);
    EXPECT_EQ(backend_.disk_calls[0].target.location, common::memory::MemoryLocation::kGpu);
    EXPECT_EQ(backend_.disk_calls[0].target.device_id, 1);
  }
}

TEST_F(OrchestratorTest, DiskFirstAndDiskOnlyPaths) {
  // P2P disallowed: the disk, without a single global store call.
  MaterializeHints no_peers = hints();
  no_peers.allow_p2p = false;
  ASSERT_TRUE(run(no_peers, DiskSource{"/models/a"}).ok());
  // The store is asked whether it is connected even on this path, so the fake's call list does not
  // include that question; what must be absent is a transport request or a completion.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(backend_.published.size(), 1u);

  // Disk preferred and failing without a canonical id: its error, no global store call.
  MaterializeHints disk_first = hints();
  disk_first.source_preference = SourcePreference::kPreferDisk;
  // The canonical id is what lets a failed preferred disk move on to the peers. Without it the
  // disk's own error must be returned, even though the store is connected and peers are allowed.
  disk_first.artifact_id.clear();
  backend_.disk_answers.push_back(absl::NotFoundError("no such directory"));
  EXPECT_EQ(run(disk_first, DiskSource{"/models/a"}).status(),
            absl::NotFoundError("no such directory"));
  EXPECT_TRUE(store_->calls().empty());

  // Disk preferred, failing, then the peers fail too: the peer failure, and no second disk load.
  disk_first.artifact_id = kId;
  backend_.disk_calls.clear();
  backend_.disk_answers.push_back(absl::NotFoundError("no such directory"));
  // PermissionDenied ends the peer loop after one request. It is then reported in place of the
  // disk's NotFound, which survives just in the log line checked below.
  store_->push_transport_answer(absl::PermissionDeniedError("denied"));
  LogCapture log;
  EXPECT_EQ(run(disk_first, DiskSource{"/models/a"}).status(),
            absl::PermissionDeniedError("denied"));
  EXPECT_EQ(backend_.disk_calls.size(), 1u);
  EXPECT_EQ(log.count("Disk-preferred load failed, retrying via P2P: NOT_FOUND: no such directory"),
            1);

  // A failed publication is only logged.
  backend_.publish_status = absl::UnavailableError("store away");
  LogCapture log2;
  EXPECT_TRUE(run(no_peers, DiskSource{"/models/a"}).ok());
  EXPECT_EQ(log2.count("register_replica_with_global_store returned error: UNAVAILABLE: store away"),
            1);
}

}  // namespace
}  // namespace marrowgate::store::materialization::control
