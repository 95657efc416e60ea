// Connection and the retry procedure of the global store client, against the scripted store on
// 127.0.0.1. GetServerInfo and ListActiveWorkers serve as carriers: one takes the client's own
// settings, the other per-call options.

#include <link.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/common/otel/propagation.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/trace.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_support.h"
#include "core/store/components/testing/dead_address.h"
#include "core/store/components/testing/manual_retry_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/deadline_check.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using ::marrowgate::common::memory::testing::LogCapture;
using ::marrowgate::testing::deadline_within;
using ::marrowgate::testing::RecordedCall;
using ::marrowgate::testing::ScriptedAnswer;
using ::marrowgate::testing::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The connection test asserts that the captured log does not contain this text, so it must be a
// string that no ordinary log line would hold by chance.
constexpr char kToken[] = "tok-3f9a";

// `token` becomes the scripted server's own cluster token; the empty default starts a store
// without one. A start failure is recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::unique_ptr<ScriptedServer> start_store(std::string token = "") {
  ScriptedServer::Options options;
  options.cluster_token = std::move(token);
  auto server = ScriptedServer::start_global_store(options);
  EXPECT_TRUE(server.ok()) << server.status();
  return std::move(*server);
}

// In the retry tests this is the success that ends a run of scripted failures.
ScriptedAnswer server_info(std::string cluster_id = "c-1") {
  gs::GetServerInfoResponse response;
  response.set_status(gs::STATUS_OK);
  response.set_cluster_id(std::move(cluster_id));
  return ScriptedAnswer::ok(response);
}

// The cases cross the client's configured token with the store's answer. Without a configured
// token any answer is accepted, even a foreign one; with one, only an equal answer connects, and a
// missing or different answer gives FailedPrecondition.
TEST(GlobalStoreConnectTest, AppliesTheClusterTokenRule) {
  struct Case {
    const char* name;
    std::string configured, answered;
    absl::StatusCode want;
  };
  const Case cases[] = {
      {"no_token_any_answer", "", "other-cluster", absl::StatusCode::kOk},
      {"no_token_no_answer", "", "", absl::StatusCode::kOk},
      {"match", kToken, kToken, absl::StatusCode::kOk},
      {"mismatch", kToken, "tok-other", absl::StatusCode::kFailedPrecondition},
      {"missing", kToken, "", absl::StatusCode::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture and the server are made anew for each case, so the counts of log lines and calls
    // below belong to that case alone.
    LogCapture log;
    auto server = start_store(c.answered);
    GlobalStoreClient client(
        {.global_store_addr = server->address(), .cluster_token = c.configured});
    const absl::Status status = client.connect();
    EXPECT_EQ(status.code(), c.want) << status;
    const std::vector<RecordedCall> calls = server->calls("HealthCheck");
    ASSERT_EQ(calls.size(), 1u);
    // The header goes out with the health check only when a token is configured. An exact count
    // also catches a header added twice.
    EXPECT_EQ(calls[0].metadata.count("x-marrowgate-cluster-token"), c.configured.empty() ? 0 : 1);
    if (!c.configured.empty()) {
      EXPECT_EQ(calls[0].header("x-marrowgate-cluster-token"), c.configured);
    }
    if (std::string_view(c.name) == "missing") {
      EXPECT_EQ(status.message(),
                "Global Store health check did not return a cluster_token; refusing to continue "
                "with configured token.");
    }
    // The message may say that the tokens differ but must show neither the configured nor the
    // answered one.
    if (std::string_view(c.name) == "mismatch") {
      EXPECT_THAT(std::string(status.message()), HasSubstr("does not match"));
      EXPECT_THAT(std::string(status.message()), Not(HasSubstr(c.configured)));
      EXPECT_THAT(std::string(status.message()), Not(HasSubstr(c.answered)));
    }
    if (status.ok()) {
      EXPECT_EQ(
          log.count(absl::StrCat("Successfully connected to Global Store at ", server->address())),
          1);
    }
    // The plaintext warning names the address, never the token.
    EXPECT_THAT(log.text(), Not(HasSubstr(kToken)));
  }
}

TEST(GlobalStoreConnectTest, UnreachableStoreGivesUnavailableAndTheClientStaysUsable) {
  const testing::DeadAddress dead;
  const std::string& address = dead.address();
  GlobalStoreClient client({.global_store_addr = address, .connect_timeout = absl::Seconds(5)});
  const absl::Status status = client.connect();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr(absl::StrCat("Failed to connect to Global Store at ", address, ": ")));
  EXPECT_FALSE(client.is_connected());

  // The timeout counts whole seconds: under one second the deadline is now and connect fails at
  // once without reaching the store; 1.9 s gives a deadline one second away.
  auto server = start_store();
  for (const absl::Duration hasty : {absl::Milliseconds(900), absl::ZeroDuration(),
                                     absl::Milliseconds(-1500)}) {
    SCOPED_TRACE(absl::FormatDuration(hasty));
    GlobalStoreClient client({.global_store_addr = server->address(), .connect_timeout = hasty});
    // Comparing the whole status pins both the address and the "Deadline Exceeded" tail, which
    // separates a spent deadline from a refused connection.
    EXPECT_EQ(client.connect(),
              absl::UnavailableError(absl::StrCat("Failed to connect to Global Store at ",
                                                  server->address(), ": Deadline Exceeded")));
    EXPECT_FALSE(client.is_connected());
  }
  // Covers all three hasty clients at once: they shared this server, and none of their health
  // checks arrived.
  EXPECT_TRUE(server->calls("HealthCheck").empty());
  GlobalStoreClient patient(
      {.global_store_addr = server->address(), .connect_timeout = absl::Milliseconds(1900)});
  // The two readings bracket the moment at which the client turned its timeout into an absolute
  // deadline, so the deadline the store recorded can be checked without knowing that moment
  // exactly.
  const absl::Time before = absl::Now();
  const absl::Status connected = patient.connect();
  const absl::Time after = absl::Now();
  EXPECT_TRUE(connected.ok()) << connected;
  const std::vector<RecordedCall> calls = server->calls("HealthCheck");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(deadline_within(calls[0].deadline, absl::Seconds(1), before, after));
}

// Constructing a client does not count as being connected; the state changes only through
// connect().
TEST(GlobalStoreConnectTest, IsConnectedOnlyAfterAConnection) {
  auto server = start_store();
  GlobalStoreClient client({.global_store_addr = server->address()});
  EXPECT_FALSE(client.is_connected());
  ASSERT_TRUE(client.connect().ok());
  EXPECT_TRUE(client.is_connected());
}

TEST(GlobalStoreConnectTest, TheConnectionCheckWakesAnIdleChannel) {
  auto server = start_store();
  GlobalStoreClient client(
      {.global_store_addr = server->address(), .channel_idle_timeout = absl::Seconds(1)});
  ASSERT_TRUE(client.connect().ok());
  // After a quiet second gRPC lets the connection go idle; wait for that (bounded).
  ASSERT_TRUE(common::testing::eventually([&] { return !client.is_connected(); },
                                          absl::Seconds(30)))
      << "the channel never went idle";

  // The status and the `updated` flag are both set because the client's result is read from them:
  // the call must succeed and then yield true.
  gs::MarkReplicaUnavailableResponse marked;
  marked.set_status(gs::STATUS_OK);
  marked.set_updated(true);
  server->script("MarkReplicaUnavailable", ScriptedAnswer::ok(marked));
  // The channel is idle here and is_connected() has just returned false, so the operation can
  // succeed only if its own check brings the connection back instead of trusting that state.
  const auto updated = client.mark_replica_unavailable("a1", "r1", std::nullopt, std::nullopt);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(server->calls("MarkReplicaUnavailable").size(), 1u);

  // A store that refuses connections is reported at once, before any argument is looked at.
  const testing::DeadAddress dead;
  // connect() is not called on this client, so the error below comes from the check that the
  // operation itself makes.
  GlobalStoreClient unreachable({.global_store_addr = dead.address()});
  EXPECT_EQ(unreachable.mark_replica_unavailable("", "", std::nullopt, std::nullopt).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
}

// One retry scenario: the answers the store gives in turn (the last one repeats), the client's
// retry limit, and what the caller sees.
struct RetryCase {
  const char* name;
  std::vector<ScriptedAnswer> answers;
  // Counts the attempts after the first, so a call makes at most max_retries + 1 attempts: 3
  // allows four, 0 allows one.
  int32_t max_retries;
  // The code after mapping, which can differ from the gRPC code the store sent: UNAVAILABLE with a
  // serialization failure in its message is expected as kAborted.
  absl::StatusCode want;
  // Compared only when the call fails.
  std::string want_message;
  size_t want_attempts;
  // Each failure that is followed by a pause logs one warning, so the length of this list is also
  // the expected number of warnings, one less than want_attempts.
  std::vector<std::string> warnings;  // expected in the log, in order
};

// The message matters as well as the code: it reaches the caller unchanged, and the retry
// procedure looks for a transaction conflict in it.
ScriptedAnswer fail(grpc::StatusCode code, std::string message) {
  return ScriptedAnswer::error(code, std::move(message));
}

// The code alone decides whether to retry. A conflict message changes just the mapped status and
// the tx_conflict flag in the log: ABORTED with a write-write conflict gets one attempt, while
// UNAVAILABLE with a serialization failure gets all three and then ends as kAborted. Code 17 is
// retried because every value above 16 is.
TEST(GlobalStoreRetryTest, RetriesOnlyTransientCodesWithBoundedJitteredBackoff) {
  const RetryCase cases[] = {
      {"unavailable_every_time",
       {fail(grpc::StatusCode::UNAVAILABLE, "store down")},
       3,
       absl::StatusCode::kUnavailable,
       "store down",
       4,
       {"RPC GetServerInfo failed (attempt 1/4, tx_conflict=false): store down. Retrying in ",
        "(attempt 2/4", "(attempt 3/4"}},
      {"recovers_on_fourth",
       {fail(grpc::StatusCode::UNAVAILABLE, "a"), fail(grpc::StatusCode::INTERNAL, "b"),
        fail(grpc::StatusCode::DEADLINE_EXCEEDED, "c"), server_info()},
       3,
       absl::StatusCode::kOk,
       "",
       4,
       {"(attempt 1/4", "(attempt 2/4", "(attempt 3/4"}},
      {"no_retries",
       {fail(grpc::StatusCode::UNAVAILABLE, "x")},
       0,
       absl::StatusCode::kUnavailable,
       "x",
       1,
       {}},
      {"not_found_once",
       {fail(grpc::StatusCode::NOT_FOUND, "nf")},
       3,
       absl::StatusCode::kNotFound,
       "nf",
       1,
       {}},
      {"failed_precondition_once",
       {fail(grpc::StatusCode::FAILED_PRECONDITION, "fp")},
       3,
       absl::StatusCode::kFailedPrecondition,
       "fp",
       1,
       {}},
      {"aborted_conflict_once",
       {fail(grpc::StatusCode::ABORTED, "write-write conflict")},
       3,
       absl::StatusCode::kAborted,
       "write-write conflict",
       1,
       {}},
      {"conflict_retried_then_aborted",
       {fail(grpc::StatusCode::UNAVAILABLE, "could not serialize: SERIALIZATION failure")},
       2,
       absl::StatusCode::kAborted,
       "could not serialize: SERIALIZATION failure",
       3,
       {"(attempt 1/3, tx_conflict=true)", "(attempt 2/3, tx_conflict=true)"}},
      {"unknown_code_retried",
       {fail(static_cast<grpc::StatusCode>(17), "odd")},
       1,
       absl::StatusCode::kUnknown,
       "odd",
       2,
       {"(attempt 1/2"}},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Back-off pauses go through this clock, so the test does not wait for them in real time. The
    // deadline handed to gRPC for each attempt is still a real one.
    auto clock = std::make_shared<testing::ManualRetryClock>();
    // Guards `arrivals` and `next`, which the handler changes while serving a call and the test
    // reads afterwards.
    absl::Mutex mu;
    std::vector<absl::Time> arrivals;  // on the manual clock
    size_t next = 0;
    // Declared after the state that its handler captures by reference, so the server is destroyed
    // before that state.
    auto server = start_store();
    server->set_handler("GetServerInfo", [&](const RecordedCall&) {
      absl::MutexLock lock(&mu);
      arrivals.push_back(clock->now());
      // Holds the index at the last answer: with one answer each attempt gets index 0; with four,
      // attempts get 0, 1, 2 and 3.
      const ScriptedAnswer answer = c.answers[std::min(next, c.answers.size() - 1)];
      ++next;
      return answer;
    });
    GlobalStoreClient client({.global_store_addr = server->address(), .max_retries = c.max_retries},
                             clock);
    const absl::StatusOr<std::string> result = client.get_server_info();
    EXPECT_EQ(result.status().code(), c.want) << result.status();
    if (!result.ok()) {
      EXPECT_EQ(result.status().message(), c.want_message);
    }
    absl::MutexLock lock(&mu);
    // An ASSERT, because the pause checks below are only meaningful when the number of attempts is
    // right.
    ASSERT_EQ(arrivals.size(), c.want_attempts);
    // Pause n lies in [0.5, 1.5) times 100 ms * 2^n.
    for (size_t n = 0; n + 1 < arrivals.size(); ++n) {
      // The clock stands still during an attempt and moves during the pause, so the gap between
      // two arrivals is the pause itself.
      const absl::Duration pause = arrivals[n + 1] - arrivals[n];
      // Doubles with each retry: 100, 200 and 400 ms, which puts the pauses in [50, 150), [100,
      // 300) and [200, 600) ms.
      const absl::Duration nominal = absl::Milliseconds(100) * (1 << n);
      EXPECT_GE(pause, nominal / 2) << "pause " << n;
      EXPECT_LT(pause, nominal * 3 / 2) << "pause " << n;
    }
    // The warning is written after the decision to retry, so the last allowed attempt and a
    // failure that is not retried log none.
    EXPECT_EQ(log.count("RPC GetServerInfo failed (attempt"), c.warnings.size());
    for (const std::string& warning : c.warnings) EXPECT_THAT(log.text(), HasSubstr(warning));
  }
}

TEST(GlobalStoreRetryTest, BudgetLimitsTheCallBeforeAndBetweenAttempts) {
  auto server = start_store();
  server->answer_always("GetServerInfo", fail(grpc::StatusCode::UNAVAILABLE, "down"));
  server->answer_always("ListActiveWorkers", fail(grpc::StatusCode::UNAVAILABLE, "down"));
  // Both clients below share this clock, so its elapsed time adds up over the whole test.
  auto clock = std::make_shared<testing::ManualRetryClock>();

  // A budget of zero sends nothing.
  GlobalStoreClient spent(
      {.global_store_addr = server->address(), .rpc_timeout = absl::ZeroDuration()}, clock);
  // The budget is tested before the attempt loop starts, so the call ends without creating a
  // client context or a span.
  const absl::Status none = spent.get_server_info().status();
  EXPECT_EQ(none.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(none.message(), "RPC GetServerInfo timeout budget exhausted");
  EXPECT_TRUE(server->calls("GetServerInfo").empty());

  // A pause is cut to what is left of the budget, and the call then ends on the budget.
  GlobalStoreClient client({.global_store_addr = server->address(),
                            .rpc_timeout = absl::Milliseconds(250),
                            .retry_backoff = absl::Seconds(2)},
                           clock);
  // With a 2 s base the first pause would be at least 1 s, so it is cut to the 250 ms that remain
  // and slept as five slices of 50 ms. The next round then finds nothing left and reports the
  // exhausted budget in place of the store's UNAVAILABLE.
  const absl::Status status = client.get_server_info().status();
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(status.message(), "RPC GetServerInfo timeout budget exhausted");
  // The one attempt has 250 ms of real time: on a loaded machine it can end before it reaches
  // the store, which the client retries the same way.
  EXPECT_LE(server->calls("GetServerInfo").size(), 1u);
  // Exact, because the zero-budget call did not sleep and attempts do not move the manual clock.
  EXPECT_EQ(clock->elapsed(), absl::Milliseconds(250));

  // Per-call options replace the client's settings. A negative retry limit counts unsigned: the
  // call retries until its budget (1 s on the manual clock) ends; pauses of at most 150 ms and
  // 300 ms leave room for a third attempt.
  LogCapture log;
  // The previous call has already moved the shared clock, so the time of this one is measured as a
  // difference.
  const absl::Duration before = clock->elapsed();
  GlobalStoreRpcOptions negative;
  // As an unsigned 32-bit value this is 4294967295. The procedure counts attempts in 64 bits, so
  // the total of 4294967296 in the warning checked below does not wrap to 0.
  negative.max_retries = -1;
  negative.timeout = absl::Seconds(1);
  negative.retry_backoff = absl::Milliseconds(100);
  const absl::Status unbounded = client.list_active_workers(false, 0, negative).status();
  EXPECT_EQ(unbounded.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(unbounded.message(), "RPC ListActiveWorkers timeout budget exhausted");
  const std::vector<RecordedCall> retried = server->calls("ListActiveWorkers");
  EXPECT_GE(retried.size(), 3u);
  // A client without a cluster token sends no token header on any attempt.
  for (const RecordedCall& call : retried) {
    EXPECT_EQ(call.metadata.count("x-marrowgate-cluster-token"), 0u);
  }
  // The last pause is cut to the rest of the budget, so the pauses add up to exactly 1 s whatever
  // jitter was drawn.
  EXPECT_EQ(clock->elapsed() - before, absl::Seconds(1));
  EXPECT_THAT(log.text(), HasSubstr("RPC ListActiveWorkers failed (attempt 2/4294967296"));
}

TEST(GlobalStoreRetryTest, CancellationIsSeenBeforeAttemptsAndWithinOneSliceOfAPause) {
  auto server = start_store();
  server->answer_always("ListActiveWorkers", fail(grpc::StatusCode::UNAVAILABLE, "down"));
  auto clock = std::make_shared<testing::ManualRetryClock>();
  GlobalStoreClient client({.global_store_addr = server->address()}, clock);

  GlobalStoreRpcOptions at_once;
  // True from the start: the predicate is asked at the top of each round, before the remaining
  // budget is computed and before anything is sent.
  at_once.is_cancelled = [] { return true; };
  const absl::Status before = client.list_active_workers(false, 0, at_once).status();
  EXPECT_EQ(before.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(before.message(), "RPC ListActiveWorkers cancelled before attempt 1");
  EXPECT_TRUE(server->calls("ListActiveWorkers").empty());

  // Cancelled 100 ms into a pause of at least 500 ms.
  const absl::Time start = clock->now();
  GlobalStoreRpcOptions later;
  // The first pause is at least half the base, 500 ms, so the cancellation at 100 ms falls well
  // inside it.
  later.retry_backoff = absl::Seconds(1);
  // Reads the manual clock, which an attempt does not move, so it cannot turn true while the call
  // is in flight. In the pause it is asked before each 50 ms slice: false at 0 and 50 ms, true at
  // 100 ms.
  later.is_cancelled = [&] { return clock->now() - start >= absl::Milliseconds(100); };
  // Real time, unlike `start`: the deadline recorded by the store comes from the system clock.
  const absl::Time sent = absl::Now();
  const absl::Status during = client.list_active_workers(false, 0, later).status();
  const absl::Time after = absl::Now();
  EXPECT_EQ(during.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(during.message(), "RPC ListActiveWorkers cancelled during retry backoff");
  // The limit is the 100 ms at which the predicate turns true plus one slice, the longest that a
  // cancellation during a pause can go unseen.
  EXPECT_LE(clock->elapsed(), absl::Milliseconds(150));
  const std::vector<RecordedCall> calls = server->calls("ListActiveWorkers");
  ASSERT_EQ(calls.size(), 1u);
  // A cancellation check leaves the attempt its whole budget (the client's 60 s).
  EXPECT_TRUE(deadline_within(calls[0].deadline, absl::Seconds(60), sent, after));
}

TEST(GlobalStoreRetryTest, ACancellableCallWaitsForASlowStoreAndIsCancelledInFlight) {
  auto server = start_store();
  gs::ListActiveWorkersResponse listed;
  auto clock = std::make_shared<testing::ManualRetryClock>();
  GlobalStoreClient client({.global_store_addr = server->address()}, clock);

  // A store slower than a second still answers within the call's own 5 s budget, with no retry.
  server->answer_always("ListActiveWorkers", ScriptedAnswer::ok(listed, absl::Milliseconds(1500)));
  // Atomic because the test thread sets it while the thread making the call polls it.
  std::atomic<bool> cancel{false};
  GlobalStoreRpcOptions slow;
  slow.timeout = absl::Seconds(5);
  // Setting a predicate is enough to move the stub call to a thread of its own, even if the answer
  // stays false.
  slow.is_cancelled = [&cancel] { return cancel.load(); };
  // The answer takes 1.5 s, so the calling thread polls about thirty times; a false answer must
  // leave the attempt running.
  EXPECT_TRUE(client.list_active_workers(false, 0, slow).ok());
  ASSERT_EQ(server->calls("ListActiveWorkers").size(), 1u);

  // An answer that would come only after the budget: the cancellation ends the call in flight.
  server->script("ListActiveWorkers", ScriptedAnswer::ok(listed, absl::Minutes(10)));
  GlobalStoreRpcOptions stuck;
  // Shorter than the scripted 10 minutes but far longer than the 30 s waits below, so neither the
  // answer nor the deadline can end the call in time; only the cancellation can.
  stuck.timeout = absl::Minutes(5);
  stuck.is_cancelled = [&cancel] { return cancel.load(); };
  absl::Status status;
  // The call blocks until it is cancelled, so it runs on a second thread while this one waits for
  // its arrival and sets the flag.
  std::thread caller([&] { status = client.list_active_workers(false, 0, stuck).status(); });
  // Two, because the slow call above is counted too. Waiting for the arrival puts the request in
  // flight; a flag set earlier could end the call with "cancelled before attempt 1" instead.
  ASSERT_TRUE(server->wait_for_calls("ListActiveWorkers", 2, absl::Seconds(30)));
  cancel = true;
  // Checks the store's side: the cancellation must reach the server, not merely release the
  // caller.
  EXPECT_TRUE(server->wait_for_cancelled("ListActiveWorkers", 1, absl::Seconds(30)));
  // `status` is a plain variable written by the other thread, so it may be read only after the
  // join.
  caller.join();
  EXPECT_EQ(status.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(status.message(), "RPC ListActiveWorkers cancelled during attempt 1");
  // Still two: a call cut by its own predicate returns at once and is not retried.
  EXPECT_EQ(server->calls("ListActiveWorkers").size(), 2u);
}

TEST(GlobalStoreRetryTest, EveryAttemptCarriesOneTokenHeaderAndItsOwnClientSpan) {
  using namespace ::marrowgate::common::otel;  // NOLINT
  // Keeps a copy of each ended span in the order in which the spans end. The test relies on that
  // order to match spans with the calls recorded by the store.
  struct Recorder final : ISpanProcessor {
    void on_end(std::unique_ptr<SpanData> span) override {
      absl::MutexLock lock(&mu);
      spans.push_back(*span);
    }
    // Nothing is buffered, so there is nothing to flush.
    bool force_flush(absl::Duration) override { return true; }
    void shutdown() override {}
    absl::Mutex mu;
    std::vector<SpanData> spans;
  };
  auto recorder = std::make_unique<Recorder>();
  // Ownership moves to the provider on the next statement, so this plain pointer is the way back
  // to the recorded spans. It stays valid because the local `provider` lives to the end of the
  // test, even after the global one is reset.
  Recorder* spans = recorder.get();
  const auto provider =
      std::make_shared<SdkTracerProvider>(std::move(recorder), std::make_unique<AlwaysOnSampler>());
  // The retry procedure asks for the global provider on each attempt, so installing it here is
  // enough; the client needs no setting for it.
  set_tracer_provider(provider);
  set_text_map_propagator(std::make_shared<W3CTraceContextPropagator>());

  auto server = start_store();
  // Queued to be given twice and followed by one success, which makes three attempts in a single
  // call.
  server->script("GetServerInfo", fail(grpc::StatusCode::UNAVAILABLE, "blip"), 2);
  server->script("GetServerInfo", server_info());
  auto clock = std::make_shared<testing::ManualRetryClock>();
  GlobalStoreClient client({.global_store_addr = server->address(), .cluster_token = kToken},
                           clock);
  SpanId parent_id;
  {
    const std::shared_ptr<ISpan> parent =
        get_tracer_provider()->get_tracer("test", "")->start_span("caller");
    // Copied out because the parent span is local to this block and the comparison comes later.
    parent_id = parent->context().span_id;
    // Makes the parent current on this thread. The attempts also start their spans here, since
    // get_server_info is called without a cancellation predicate, and they take the current span
    // as parent.
    const Scope scope(parent);
    EXPECT_TRUE(client.get_server_info().ok());
    parent->end();
  }
  // The globals are reset before the first ASSERT, so a failing check cannot leave the recorder
  // installed for later tests.
  set_tracer_provider(nullptr);
  set_text_map_propagator(nullptr);

  const std::vector<RecordedCall> calls = server->calls("GetServerInfo");
  ASSERT_EQ(calls.size(), 3u);
  absl::MutexLock lock(&spans->mu);
  std::vector<SpanData> attempts;
  // The parent span named "caller" was recorded as well, so the attempts are picked out by name.
  for (const SpanData& span : spans->spans) {
    if (span.name == "GlobalStore/GetServerInfo") attempts.push_back(span);
  }
  ASSERT_EQ(attempts.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].metadata.count("x-marrowgate-cluster-token"), 1u);
    EXPECT_EQ(calls[i].header("x-marrowgate-cluster-token"), kToken);
    const SpanData& span = attempts[i];  // spans end in attempt order
    EXPECT_EQ(span.kind, SpanKind::kClient);
    // Each attempt is a direct child of the caller's span, not of the attempt before it, because
    // an attempt's scope is closed before the next one starts.
    EXPECT_EQ(span.parent_span_id.to_hex(), parent_id.to_hex());
    // The W3C form: version, trace id, span id, flags. The span id must be that of the attempt
    // itself, which holds because the context is injected after the attempt's scope is opened; the
    // final 01 marks the span as sampled.
    EXPECT_EQ(calls[i].header("traceparent"),
              absl::StrCat("00-", span.context.trace_id.to_hex(), "-",
                           span.context.span_id.to_hex(), "-01"));
    std::map<std::string, AttributeValue> attributes(span.attributes.begin(),
                                                     span.attributes.end());
    EXPECT_EQ(std::get<std::string>(attributes["rpc.system"]), "grpc");
    EXPECT_EQ(std::get<std::string>(attributes["rpc.service"]),
              "marrowgate.global_store.v1.ClusterAdminService");
    EXPECT_EQ(std::get<std::string>(attributes["rpc.method"]), "GetServerInfo");
    // The status attributes are set only after the check for success, so the third attempt carries
    // neither of them.
    const bool failed = i < 2;
    EXPECT_EQ(attributes.count("rpc.grpc.status_code"), failed ? 1u : 0u);
    EXPECT_EQ(attributes.count("rpc.grpc.message"), failed ? 1u : 0u);
    if (failed) {
      // 14 is the gRPC code UNAVAILABLE, stored as a 64-bit integer.
      EXPECT_EQ(std::get<int64_t>(attributes["rpc.grpc.status_code"]), 14);
      EXPECT_EQ(std::get<std::string>(attributes["rpc.grpc.message"]), "blip");
    }
  }
}

// The pause is base * 2^attempt * (0.5 + unit), in whole milliseconds and at most the remaining
// budget. For third_high that is 100 ms * 4 * 1.4999 = 599.96 ms, so 599 ms; for capped_by_budget
// it is 3200 ms, cut to 70 ms. The large attempts and the infinite base must also end at the
// budget, and a zero base must stay zero however large the factor grows.
TEST(GlobalStoreRetryTest, BackoffPauseStaysBoundedForAnyAttemptAndBase) {
  struct Case {
    const char* name;
    absl::Duration base;
    // Counted from zero, as in the retry loop: 0 is the pause after the first attempt.
    int64_t attempt;
    // The jitter draw, in [0, 1). Passing it in makes the result exact, so the test can compare
    // for equality.
    double unit;
    absl::Duration remaining, want;
  };
  const Case cases[] = {
      {"first_low", absl::Milliseconds(100), 0, 0.0, absl::Seconds(60), absl::Milliseconds(50)},
      {"third_high", absl::Milliseconds(100), 2, 0.9999, absl::Seconds(60),
       absl::Milliseconds(599)},
      {"capped_by_budget", absl::Milliseconds(100), 5, 0.5, absl::Milliseconds(70),
       absl::Milliseconds(70)},
      {"attempt_31", absl::Milliseconds(100), 31, 0.5, absl::Seconds(5), absl::Seconds(5)},
      {"attempt_200", absl::Hours(1), 200, 0.5, absl::Seconds(5), absl::Seconds(5)},
      {"infinite_base", absl::InfiniteDuration(), 3, 0.5, absl::Seconds(5), absl::Seconds(5)},
      {"zero_base", absl::ZeroDuration(), 40, 0.5, absl::Seconds(5), absl::ZeroDuration()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_backoff_pause(c.base, c.attempt, c.unit, c.remaining), c.want);
  }
}


// Every thread of the process zeroes its static thread-local block when it starts (the lanes of
// a peer fetch start theirs on the fetch's path). The retry procedure's jitter generator is one
// per thread, not one per instantiation of the procedure: eighty of those made this program's
// block about 200 KB.
TEST(GlobalStoreRetryTest, TheRetriesAddLittleToEveryThreadsStaticTls) {
  // Starts at the largest value so that the final check fails if the callback never runs.
  uint64_t tls = UINT64_MAX;
  dl_iterate_phdr(
      +[](dl_phdr_info* info, size_t, void* out) {
        uint64_t& size = *static_cast<uint64_t*>(out);
        // A program without a thread-local segment has no PT_TLS header and so counts as zero.
        size = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          // The size in memory also includes the zero-initialised part of the block, which the
          // size in the file leaves out.
          if (info->dlpi_phdr[i].p_type == PT_TLS) size = info->dlpi_phdr[i].p_memsz;
        }
        // A non-zero result stops the iteration, so shared libraries do not overwrite the size.
        return 1;  // the first object is the program itself
      },
      &tls);
  // Leaves ample room for one generator of about 2.5 KB beside the program's other thread-locals,
  // but not for one per instantiation: seven generators would already exceed it.
  EXPECT_LT(tls, 16u * 1024);
}

}  // namespace
}  // namespace marrowgate::store::components
