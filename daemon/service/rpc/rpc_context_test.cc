// The per-call context, the status mapping and the start-up gate. The span test serves one real
// call over loopback so that the caller's trace context arrives in genuine call metadata.
#include "daemon/service/rpc/rpc_context.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "core/common/call_bound.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/otel/propagation.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/otel/testing/recording_span_processor.h"
#include "core/common/request_context.h"
#include "core/common/testing/eventually.h"
#include "core/common/trace/trace_manager.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/state/core/startup_coordinator.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

namespace otel = common::otel;
using otel::testing::attribute_string;
using otel::testing::RecordingMeterProvider;

// Feeds raw integers through to_grpc_status so that a value with no enumerator can be tried too.
// absl::Status::code() folds such a value to kUnknown, so 42 is expected to answer as 2 does.
TEST(ToGrpcStatusTest, MapsEveryCodeAndKeepsTheMessage) {
  struct Case {
    int absl_code;
    grpc::StatusCode want;
    const char* message;
  };
  // Codes 2, 11, 13, 15 and 42 share INTERNAL, so a client can tell them apart only by the
  // message. The other rows keep the gRPC code of the same name.
  const Case cases[] = {
      {1, grpc::StatusCode::CANCELLED, "c"},
      {2, grpc::StatusCode::INTERNAL, "unknown"},
      {3, grpc::StatusCode::INVALID_ARGUMENT, "bad"},
      {4, grpc::StatusCode::DEADLINE_EXCEEDED, "late"},
      {5, grpc::StatusCode::NOT_FOUND, "gone"},
      {6, grpc::StatusCode::ALREADY_EXISTS, "dup"},
      {7, grpc::StatusCode::PERMISSION_DENIED, "no"},
      {8, grpc::StatusCode::RESOURCE_EXHAUSTED, "full"},
      {9, grpc::StatusCode::FAILED_PRECONDITION, "state"},
      {10, grpc::StatusCode::ABORTED, "race"},
      {11, grpc::StatusCode::INTERNAL, ""},  // OUT_OF_RANGE with an empty message
      {12, grpc::StatusCode::UNIMPLEMENTED, "later"},
      {13, grpc::StatusCode::INTERNAL, "bug"},
      {14, grpc::StatusCode::UNAVAILABLE, "retry"},
      {15, grpc::StatusCode::INTERNAL, "lost"},
      {16, grpc::StatusCode::UNAUTHENTICATED, "who"},
      {42, grpc::StatusCode::INTERNAL, "raw code outside the canonical range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absl_code);
    // absl::StatusCode is a scoped enum over int, which keeps the cast of 42 well defined.
    grpc::Status got =
        to_grpc_status(absl::Status(static_cast<absl::StatusCode>(c.absl_code), c.message));
    EXPECT_EQ(got.error_code(), c.want);
    // Row 11 has an empty message, so this also shows that no filler text is put in its place.
    EXPECT_EQ(got.error_message(), c.message);
    EXPECT_TRUE(got.error_details().empty());
  }
}

// The gate has nothing to hold back when there is no coordinator, or when a fresh one has been
// told nothing yet. Both answer OK.
TEST(StartupGateTest, AnswersFromTheCoordinatorState) {
  EXPECT_TRUE(check_startup_gate(nullptr).ok());
  // This coordinator is used again after the table, where it goes from in progress to ready.
  auto coordinator = std::make_shared<StartupCoordinator>();
  EXPECT_TRUE(check_startup_gate(coordinator).ok());

  struct Case {
    const char* name;
    // The arranging lambdas capture nothing, which is what lets them convert to plain function
    // pointers in a constant table.
    void (*arrange)(StartupCoordinator&);
    grpc::StatusCode want;
    const char* message;
  };
  // An empty progress text is replaced by a default sentence, while a given one is passed on. A
  // failure recorded with an OK status must still refuse calls, hence INTERNAL with its own text.
  // Other failures follow the mapping tested above: data loss, code 15, becomes INTERNAL and keeps
  // "torn".
  const Case cases[] = {
      {"starting_without_text", [](StartupCoordinator& c) { c.set_in_progress(""); },
       grpc::StatusCode::UNAVAILABLE, "daemon startup still in progress"},
      {"starting_with_text", [](StartupCoordinator& c) { c.set_in_progress("warming GPU caches"); },
       grpc::StatusCode::UNAVAILABLE, "warming GPU caches"},
      {"failed_with_ok_status", [](StartupCoordinator& c) { c.mark_failed(absl::OkStatus()); },
       grpc::StatusCode::INTERNAL, "daemon startup failed"},
      {"failed_precondition_kept",
       [](StartupCoordinator& c) { c.mark_failed(absl::FailedPreconditionError("no pools")); },
       grpc::StatusCode::FAILED_PRECONDITION, "no pools"},
      {"data_loss_becomes_internal",
       [](StartupCoordinator& c) { c.mark_failed(absl::DataLossError("torn")); },
       grpc::StatusCode::INTERNAL, "torn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh coordinator, so the state set by one row cannot decide the answer of
    // the next.
    auto coord = std::make_shared<StartupCoordinator>();
    c.arrange(*coord);
    grpc::Status got = check_startup_gate(coord);
    EXPECT_EQ(got.error_code(), c.want);
    EXPECT_EQ(got.error_message(), c.message);
  }
  // Readiness must override an earlier progress report: the gate would answer UNAVAILABLE after
  // the first line and OK after the second.
  coordinator->set_in_progress("x");
  coordinator->mark_ready();
  EXPECT_TRUE(check_startup_gate(coordinator).ok());
}

// The instruments are created once per process from the provider current at the first call, so
// one recording provider serves every test of this binary.
RecordingMeterProvider& rpc_meters() { return *otel::testing::process_recording_meter_provider(); }

// One list for each of the three RPC instruments, holding the measurements made since a
// MetricWindow was opened, oldest first.
struct Tail {
  std::vector<RecordingMeterProvider::Measurement> requests, durations, errors;
};

// What the instruments recorded since `before`.
class MetricWindow {
 public:
  // Remembers how long each list is now, since other tests of the process add to the same
  // recorder. Open the window before the RpcContext under test, or its request count falls
  // outside.
  MetricWindow()
      : requests_(rpc_meters().measurements("mw_rpc_requests_total").size()),
        durations_(rpc_meters().measurements("mw_rpc_duration_seconds").size()),
        errors_(rpc_meters().measurements("mw_rpc_errors_total").size()) {}
  // Skips the first n measurements of each list. With 3 requests recorded before the window and 2
  // since, requests_ is 3 and the tail holds the entries at indexes 3 and 4. This needs a recorder
  // that only appends: a list shorter than n would put the start iterator past the end.
  Tail tail() const {
    auto from = [](const std::string& name, size_t n) {
      auto all = rpc_meters().measurements(name);
      return std::vector<RecordingMeterProvider::Measurement>(all.begin() + n, all.end());
    };
    return {from("mw_rpc_requests_total", requests_), from("mw_rpc_duration_seconds", durations_),
            from("mw_rpc_errors_total", errors_)};
  }

 private:
  size_t requests_, durations_, errors_;
};

// Tests for the key itself, so that a missing attribute is told apart from one whose value is
// empty.
bool has_key(const otel::Attributes& attributes, const std::string& key) {
  for (const auto& [k, v] : attributes) {
    if (k == key) return true;
  }
  return false;
}

// The context replaces the thread's request id and RequestContext while it lives and puts the
// former ones back when destroyed. The test plants known outer values first, so restoring can be
// told from mere clearing.
TEST(RpcContextTest, RequestIdAndRequestContextForTheCallOnly) {
  // Called for its effect: the recording provider has to be in place before the process opens its
  // first RpcContext, whichever test happens to run first.
  rpc_meters();
  common::trace::set_current_trace_request_id("before");
  grpc::ServerContext server_context;
  auto outer = std::make_shared<common::RequestContext>();
  common::RequestContext::set_context(outer);
  // Declared outside the block because the id is examined after the context that made it is gone.
  std::string request_id;
  {
    RpcContext context("ClearMem", &server_context, false);
    request_id = context.trace_ids()->request_id();
    EXPECT_EQ(common::trace::current_trace_request_id(), request_id);
    EXPECT_EQ(common::trace::current_trace_ids(), context.trace_ids());
    // The context installs a RequestContext of its own instead of sharing the outer one.
    EXPECT_NE(common::RequestContext::get(), outer.get());
  }
  EXPECT_EQ(common::RequestContext::get(), outer.get());
  EXPECT_EQ(common::trace::current_trace_request_id(), "before");
  // The RequestContext belongs to the thread, and later tests run on this same thread, so it is
  // taken off again.
  common::RequestContext::set_context(nullptr);

  // A fatal check, because the substr below relies on it: the prefix "rpc_ClearMem_" is 4 + 8 + 1
  // = 13 characters long, and substr(13) throws on a shorter string.
  ASSERT_TRUE(absl::StartsWith(request_id, "rpc_ClearMem_"));
  const std::string digits = request_id.substr(13);
  EXPECT_EQ(digits.size(), 19u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

// Failure is the default outcome: a context destroyed without mark_ok() adds one error, so a
// handler that leaves early is counted without doing anything. Two contexts with one marked give 2
// requests, 2 durations and 1 error.
TEST(RpcContextTest, ErrorsCountUnlessMarkedOk) {
  rpc_meters();
  grpc::ServerContext server_context;
  MetricWindow window;
  { RpcContext failed("GetServerConfig", &server_context, false); }
  {
    RpcContext ok("GetServerConfig", &server_context, false);
    ok.mark_ok();
  }
  Tail tail = window.tail();
  EXPECT_EQ(tail.requests.size(), 2u);
  EXPECT_EQ(tail.durations.size(), 2u);
  ASSERT_EQ(tail.errors.size(), 1u);
  EXPECT_EQ(tail.errors[0].value, 1.0);
  // A context this short may measure as zero, so only a negative duration is ruled out.
  for (const auto& m : tail.durations) EXPECT_GE(m.value, 0.0);
}

// The constructor's last argument decides whether ids join the metric attributes. Each id is read
// from the thread at the moment of recording, so what a measurement carries depends on when it was
// made.
TEST(RpcContextTest, MetricAttributesFollowTheSwitchAndTheThreadIds) {
  rpc_meters();
  grpc::ServerContext server_context;
  {
    SCOPED_TRACE("disabled: only the method");
    MetricWindow window;
    {
      RpcContext context("ClearMem", &server_context, false);
      // Set while the context is open, so it is available at closing and has to be left out
      // because of the switch alone.
      common::trace::set_current_trace_artifact_id("art-1");
    }
    Tail tail = window.tail();
    ASSERT_EQ(tail.requests.size(), 1u);
    ASSERT_EQ(tail.durations.size(), 1u);
    // This context is never marked ok, so there is an error measurement to check beside the
    // request and the duration.
    for (const auto* m : {&tail.requests[0], &tail.durations[0], &tail.errors[0]}) {
      EXPECT_EQ(m->attributes.size(), 1u);
      EXPECT_EQ(attribute_string(m->attributes, "rpc.method"), "ClearMem");
    }
  }
  {
    SCOPED_TRACE("enabled: request id at opening, artifact id at closing");
    MetricWindow window;
    std::string request_id;
    {
      RpcContext context("ClearMem", &server_context, true);
      request_id = context.trace_ids()->request_id();
      // The request was already counted when the context opened. The artifact id can therefore
      // reach only the duration, which is recorded at closing, and the request must lack the key.
      common::trace::set_current_trace_artifact_id("art-2");
      context.mark_ok();
    }
    Tail tail = window.tail();
    ASSERT_EQ(tail.requests.size(), 1u);
    ASSERT_EQ(tail.durations.size(), 1u);
    EXPECT_TRUE(tail.errors.empty());
    EXPECT_EQ(attribute_string(tail.requests[0].attributes, "mw.request.id"), request_id);
    EXPECT_FALSE(has_key(tail.requests[0].attributes, "mw.artifact.id"));
    EXPECT_EQ(attribute_string(tail.durations[0].attributes, "mw.request.id"), request_id);
    EXPECT_EQ(attribute_string(tail.durations[0].attributes, "mw.artifact.id"), "art-2");
  }
  // Clears the thread's artifact id so that it does not leak into the measurements of later tests.
  common::trace::set_current_trace_artifact_id("");
}

// The smallest handler that opens a context on a genuine server context. Everything the span tests
// look at comes from the context's own construction and destruction.
class ContextServicer final : public v2::StoreDaemonService::Service {
 public:
  grpc::Status GetServerConfig(grpc::ServerContext* server_context,
                               const v2::GetServerConfigRequest*,
                               v2::GetServerConfigResponse*) override {
    RpcContext context("GetServerConfig", server_context, false);
    context.mark_ok();
    return grpc::Status::OK;
  }
};

// Installs a recording tracer provider and a W3C propagator for the whole process, then starts a
// server and a client stub on loopback. Both globals are set before the server starts, so the
// first call already finds them.
class RpcContextSpanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto processor = std::make_unique<otel::testing::RecordingSpanProcessor>();
    // The provider takes ownership of the processor, so this borrowed pointer is valid only until
    // TearDown replaces the provider.
    processor_ = processor.get();
    otel::set_tracer_provider(std::make_shared<otel::SdkTracerProvider>(
        std::move(processor), std::make_unique<otel::AlwaysOnSampler>()));
    otel::set_text_map_propagator(std::make_shared<otel::W3CTraceContextPropagator>());
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. BuildAndStart writes the choice to port_, so the
    // channel can be created only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&servicer_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // Shutdown waits for running handlers, so no context is still using the provider or the
    // propagator when they are removed.
    server_->Shutdown();
    otel::set_tracer_provider(nullptr);
    otel::set_text_map_propagator(nullptr);
  }

  // Makes one call and returns the span recorded last. An empty traceparent sends no trace
  // metadata at all, rather than an empty header.
  otel::SpanData call(const std::string& traceparent) {
    grpc::ClientContext client;
    if (!traceparent.empty()) client.AddMetadata("traceparent", traceparent);
    v2::GetServerConfigRequest request;
    v2::GetServerConfigResponse response;
    grpc::Status status = stub_->GetServerConfig(&client, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // The handler's context is destroyed before the server sends the call's status, so the span
    // has ended by the time the client returns and no polling is needed.
    std::vector<otel::SpanData> spans = processor_->spans();
    EXPECT_FALSE(spans.empty());
    // The expectation above does not stop the function, so an empty list is answered with a
    // default span instead of calling back() on it.
    return spans.empty() ? otel::SpanData() : spans.back();
  }

  // Declared before server_, so it is destroyed after it: the server holds a plain pointer to the
  // service.
  ContextServicer servicer_;
  otel::testing::RecordingSpanProcessor* processor_ = nullptr;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

// The header is version 00, a trace id of 32 hex digits, the caller's span id of 16 and flags 01
// for sampled. The server span must keep the trace id and name the caller's span as its parent.
TEST_F(RpcContextSpanTest, ServerSpanIsAChildOfTheCallersSpan) {
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent_id = "00f067aa0ba902b7";
  otel::SpanData span = call("00-" + trace_id + "-" + parent_id + "-01");
  EXPECT_EQ(span.name, "GetServerConfig");
  EXPECT_EQ(span.kind, otel::SpanKind::kServer);
  EXPECT_EQ(span.context.trace_id.to_hex(), trace_id);
  EXPECT_EQ(span.parent_span_id.to_hex(), parent_id);
  EXPECT_EQ(attribute_string(span.attributes, "rpc.system"), "grpc");
  EXPECT_EQ(attribute_string(span.attributes, "rpc.service"),
            "marrowgate.daemon.v2.StoreDaemonService");
  EXPECT_EQ(attribute_string(span.attributes, "rpc.method"), "GetServerConfig");
  // A successful call leaves the span status unset instead of setting it to OK.
  EXPECT_EQ(span.status, otel::StatusCode::kUnset);
}

// Without a caller's context the span gets a trace id of its own, and its parent id stays invalid.
TEST_F(RpcContextSpanTest, CallWithoutTraceMetadataStartsARootSpan) {
  otel::SpanData span = call("");
  EXPECT_TRUE(span.context.trace_id.is_valid());
  EXPECT_FALSE(span.parent_span_id.is_valid());
}

// A handler whose work waits for a document budget that the test holds whole: the call's own
// deadline and cancellation end the wait, through the bound the call's context carries.
class WaitingServicer final : public v2::StoreDaemonService::Service {
 public:
  explicit WaitingServicer(common::DocumentBudget& budget) : budget_(budget) {}

  grpc::Status GetServerConfig(grpc::ServerContext* server_context,
                               const v2::GetServerConfigRequest*,
                               v2::GetServerConfigResponse*) override {
    // Has to precede the reservation: opening the context is what gives this thread the call bound
    // that ends the wait.
    RpcContext context("GetServerConfig", server_context, false);
    absl::StatusOr<common::DocumentBudget::Reservation> reserved = budget_.reserve(10, "document");
    // Taken only after the wait is over, so the test can poll waited() while the handler is
    // blocked. Both results are stored under one lock, so a reader that sees waited_ also finds
    // bound_ set.
    absl::MutexLock lock(&mu_);
    bound_ = common::current_call_bound();
    waited_ = reserved.status();
    return grpc::Status::OK;
  }

  // Empty until the handler's wait has ended, which is how the test tells "still waiting" from
  // "ended with a status".
  std::optional<absl::Status> waited() const {
    absl::MutexLock lock(&mu_);
    return waited_;
  }
  std::shared_ptr<const common::CallBound> bound() const {
    absl::MutexLock lock(&mu_);
    return bound_;
  }

 private:
  common::DocumentBudget& budget_;
  mutable absl::Mutex mu_;
  std::optional<absl::Status> waited_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const common::CallBound> bound_ ABSL_GUARDED_BY(mu_);
};

TEST(RpcContextBoundTest, TheCallsDeadlineAndCancellationEndItsWaits) {
  common::DocumentBudget budget(100);
  // Takes all 100 units with a null bound, as no call is open here. The handler's request for 10
  // then cannot fit, and only its bound can end the wait.
  absl::StatusOr<common::DocumentBudget::Reservation> all = budget.reserve(100, "all", nullptr);
  ASSERT_TRUE(all.ok());
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    absl::StatusCode code;
  };
  const Case cases[] = {
      {"deadline", false, absl::StatusCode::kDeadlineExceeded},
      {"cancelled", true, absl::StatusCode::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new servicer for each row starts with an empty waited_, so the second row cannot pass on
    // the first row's result.
    WaitingServicer servicer(budget);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&servicer);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    std::unique_ptr<v2::StoreDaemonService::Stub> stub =
        v2::StoreDaemonService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()));
    grpc::ClientContext client;
    if (!c.cancel)
      client.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    // The stub call blocks, so it runs on its own thread. Its status is discarded because the test
    // judges the wait inside the handler.
    std::thread caller([&] {
      v2::GetServerConfigRequest request;
      v2::GetServerConfigResponse response;
      static_cast<void>(stub->GetServerConfig(&client, request, &response));
    });
    // Cancelling earlier could end the call before the handler ran, and then no wait would be
    // tested.
    ASSERT_TRUE(common::testing::eventually([&] { return budget.waiting() == 1; }));
    if (c.cancel) client.TryCancel();
    caller.join();
    // The client may give up as soon as its deadline passes or it is cancelled, while the handler
    // is still waking. Joining the caller therefore does not prove that the handler has stored its
    // result.
    ASSERT_TRUE(common::testing::eventually([&] { return servicer.waited().has_value(); }));
    EXPECT_EQ(servicer.waited()->code(), c.code) << *servicer.waited();
    EXPECT_EQ(budget.waiting(), 0u);
    // Needed before the checks on the bound: waited_ is set while the handler's context is still
    // open, and Shutdown returns only once the handler has left and closed it.
    server->Shutdown();
    // Closed with its call, the bound no longer ends anything.
    ASSERT_NE(servicer.bound(), nullptr);
    EXPECT_EQ(servicer.bound()->deadline(), absl::InfiniteFuture());
    EXPECT_FALSE(servicer.bound()->cancelled());
  }
}

}  // namespace
}  // namespace marrowgate::daemon
