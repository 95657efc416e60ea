/*
 * Tests tracing end to end: exporter settings, spans sent to live local receivers, and
 * trace-context headers. The two export tests start a receiver on a free loopback port, install
 * telemetry pointed at it, emit the same parent and child span, flush, and compare the protobuf
 * request that arrived. HttpSink is a small hand-written HTTP server and Collector a gRPC service;
 * both record requests on server threads under a mutex. Since telemetry lives in process-wide
 * slots, the fixture clears them after each of its tests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "core/common/otel/init.h"
#include "core/common/otel/propagation.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/trace.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace marrowgate::common::otel {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;

// Flattens values to text so that tests compare plain strings: int 42 becomes "42" and true
// becomes "true". Whatever is neither string, int nor bool is read as a double, and a repeated key
// keeps its last value.
std::map<std::string, std::string> attributes_of(
    const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) {
    const auto& v = kv.value();
    out[kv.key()] = v.has_string_value() ? v.string_value()
                    : v.has_int_value()  ? absl::StrCat(v.int_value())
                    : v.has_bool_value() ? (v.bool_value() ? "true" : "false")
                                         : absl::StrCat(v.double_value());
  }
  return out;
}

// Ends one span of every kind of content through the global tracer and flushes the provider.
void emit_span_and_flush() {
  auto tracer = daemon_tracer();
  auto parent = tracer->start_span("parent");
  {
    // Makes the parent current, which is how the child finds it: start_span gets no explicit
    // parent (std::nullopt) and falls back to RuntimeContext.
    Scope scope(parent);
    auto span = tracer->start_span("mw.copy", {{"mw.bytes", int64_t{42}}},
                                   StartSpanOptions{SpanKind::kClient, std::nullopt});
    span->set_attribute("rpc.method", std::string("Export"));
    span->add_event("started", {{"mw.flag", true}});
    span->set_status(StatusCode::kError, "broken");
    span->end();  // far shorter than the clock's resolution may allow: it still ends
    // Must have no effect; a second export would break the span count in check_exported.
    span->end();
  }
  parent->end();
  auto provider = std::dynamic_pointer_cast<SdkTracerProvider>(get_tracer_provider());
  ASSERT_NE(provider, nullptr);
  ASSERT_TRUE(provider->force_flush(absl::Seconds(30)));
}

// Expects the whole output of emit_span_and_flush in one request. Both spans come from the same
// tracer, so they share one resource and one scope entry. The ASSERT lines return from this helper
// alone; the calling test carries on.
void check_exported(const collector::ExportTraceServiceRequest& request,
                    const std::string& service_name) {
  ASSERT_EQ(request.resource_spans_size(), 1);
  const auto& rs = request.resource_spans(0);
  const auto resource = attributes_of(rs.resource().attributes());
  EXPECT_EQ(resource.at("service.name"), service_name);
  EXPECT_EQ(resource.at("service.namespace"), "marrowgate");
  EXPECT_EQ(resource.at("mw.node.role"), "store-daemon");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "marrowgate.daemon");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "1.0.0");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
  // Spans arrive in the order they ended: the child at 0, the parent at 1.
  const pb_trace::Span& child = rs.scope_spans(0).spans(0);
  const pb_trace::Span& parent = rs.scope_spans(0).spans(1);
  EXPECT_EQ(child.name(), "mw.copy");
  EXPECT_EQ(child.kind(), pb_trace::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(child.trace_id().size(), 16u);
  EXPECT_EQ(child.trace_id(), parent.trace_id());
  EXPECT_EQ(child.parent_span_id(), parent.span_id());
  EXPECT_TRUE(parent.parent_span_id().empty());
  // Equal times are allowed, as the clock may not advance during so short a span.
  EXPECT_GE(child.end_time_unix_nano(), child.start_time_unix_nano());
  const auto attrs = attributes_of(child.attributes());
  EXPECT_EQ(attrs.at("mw.bytes"), "42");
  EXPECT_EQ(attrs.at("rpc.method"), "Export");
  ASSERT_EQ(child.events_size(), 1);
  EXPECT_EQ(child.events(0).name(), "started");
  EXPECT_EQ(child.status().code(), pb_trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(child.status().message(), "broken");
}

class TelemetryTest : public ::testing::Test {
 protected:
  // Drops the global references, so that a later test does not inherit this one's exporter.
  void TearDown() override {
    set_tracer_provider(nullptr);
    set_text_map_propagator(nullptr);
  }
};

TEST(ExporterSettingsTest, ChoosesProtocolEndpointAndCredentials) {
  struct Case {
    const char* name;
    OtlpProtocol protocol;
    std::string endpoint;
    bool insecure;
    bool want_http;
    std::string want_endpoint;
    bool want_ssl;
  };
  const Case cases[] = {
      {"unspecified_is_grpc", OtlpProtocol::kUnspecified, "", false, false, "127.0.0.1:4317", true},
      {"grpc_insecure", OtlpProtocol::kGrpc, "collector:4317", true, false, "collector:4317",
       false},
      {"grpc_strips_http", OtlpProtocol::kGrpc, "http://c:1", false, false, "c:1", true},
      {"grpc_strips_https", OtlpProtocol::kGrpc, "https://c:1", false, false, "c:1", true},
      {"grpc_keeps_upper_scheme", OtlpProtocol::kGrpc, "HTTP://c:1", false, false, "HTTP://c:1",
       true},
      {"grpc_bare_scheme_empties", OtlpProtocol::kGrpc, "http://", false, false, "", true},
      {"http_default", OtlpProtocol::kHttpProtobuf, "", true, true,
       "http://127.0.0.1:4318/v1/traces", false},
      {"http_unchanged", OtlpProtocol::kHttpProtobuf, "https://x/v1/traces", false, true,
       "https://x/v1/traces", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryOptions options;
    options.exporter_protocol = c.protocol;
    options.exporter_otlp_endpoint = c.endpoint;
    options.exporter_insecure = c.insecure;
    options.exporter_headers = {{"x-key", "v"}};
    const ExporterSettings settings = exporter_settings(options);
    EXPECT_EQ(settings.http, c.want_http);
    EXPECT_EQ(settings.endpoint, c.want_endpoint);
    EXPECT_EQ(settings.use_ssl_credentials, c.want_ssl);
    EXPECT_EQ(settings.headers.size(), c.want_http ? 0u : 1u);  // HTTP ignores the headers
  }
}

TEST_F(TelemetryTest, DisabledInstallsNothingAndSpansAreNotRecorded) {
  // The default options leave tracing off, yet daemon_tracer() must still return a usable tracer
  // whose spans record nothing.
  EXPECT_FALSE(init_telemetry(TelemetryOptions{}, "store-daemon"));
  EXPECT_FALSE(daemon_tracer()->start_span("x")->is_recording());
}

// Answers every request with 200 after reading it whole; keeps what it read.
class HttpSink {
 public:
  struct Request {
    std::string request_line;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  HttpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, read back below with getsockname, so parallel
    // test runs do not collide.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: serve_ uses fd_ at once, and the members declared after thread_ already exist
    // when the constructor body runs.
    thread_ = std::thread([this] { serve_(); });
  }
  ~HttpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the socket down makes the blocked accept fail, which ends serve_; without that this
    // join would keep waiting.
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<Request> requests() {
    absl::MutexLock lock(&mu_);
    return requests_;
  }

 private:
  void serve_() {
    while (true) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string data;
      char buf[4096];
      size_t header_end = std::string::npos;
      size_t want = 0;
      Request request;
      while (true) {
        ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
          header_end = data.find("\r\n\r\n");
          // Until the blank line arrives the body length is unknown, and going on would compute
          // with npos below.
          if (header_end == std::string::npos) continue;
          std::vector<std::string> lines = absl::StrSplit(data.substr(0, header_end), "\r\n");
          request.request_line = lines[0];
          for (size_t i = 1; i < lines.size(); ++i) {
            std::pair<std::string, std::string> kv =
                absl::StrSplit(lines[i], absl::MaxSplits(':', 1));
            request.headers[absl::AsciiStrToLower(kv.first)] =
                std::string(absl::StripAsciiWhitespace(kv.second));
          }
          absl::SimpleAtoi(request.headers["content-length"], &want);
        }
        // The 4 is the length of the blank-line marker: with headers ending at offset 100 and a
        // content length of 20, reading stops once 124 bytes are in.
        if (data.size() >= header_end + 4 + want) break;
      }
      // A peer that closes before completing its headers is neither recorded nor answered.
      if (header_end != std::string::npos) {
        request.body = data.substr(header_end + 4, want);
        {
          absl::MutexLock lock(&mu_);
          requests_.push_back(request);  // before the reply, which ends the export
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(conn, reply.data(), reply.size());
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  absl::Mutex mu_;
  std::vector<Request> requests_ ABSL_GUARDED_BY(mu_);
};

TEST_F(TelemetryTest, ExportsOverHttpToALocalSinkWithoutTheConfiguredHeaders) {
  // Destroyed before TearDown releases the provider; the flush has emptied the queue by then, so
  // the final drain has nothing to send.
  HttpSink sink;
  TelemetryOptions options;
  options.enabled = true;
  options.exporter_protocol = OtlpProtocol::kHttpProtobuf;
  options.exporter_otlp_endpoint = absl::StrCat("http://127.0.0.1:", sink.port(), "/v1/traces");
  options.exporter_headers = {{"x-secret-header", "value"}};
  ASSERT_TRUE(init_telemetry(options, "store-daemon"));
  emit_span_and_flush();

  std::vector<HttpSink::Request> requests = sink.requests();
  // Both spans must travel in one POST, which holds because they end in quick succession, before a
  // schedule delay would send the first alone.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /v1/traces HTTP/1.1");
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-protobuf");
  // The setting is accepted but must not reach the wire over HTTP.
  EXPECT_EQ(requests[0].headers.count("x-secret-header"), 0u);
  collector::ExportTraceServiceRequest request;
  ASSERT_TRUE(request.ParseFromString(requests[0].body));
  // "marrowgate" is the service name expected when the options leave it unset.
  check_exported(request, "marrowgate");
}

class Collector final : public collector::TraceService::Service {
 public:
  // Runs on gRPC's server threads, hence the lock. Metadata is merged across calls, later values
  // replacing earlier ones.
  grpc::Status Export(grpc::ServerContext* context,
                      const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse*) override {
    absl::MutexLock lock(&mu);
    requests.push_back(*request);
    for (const auto& [key, value] : context->client_metadata()) {
      // grpc::string_ref is not null-terminated, so the copies need explicit sizes.
      metadata[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
    }
    return grpc::Status::OK;
  }
  absl::Mutex mu;
  std::vector<collector::ExportTraceServiceRequest> requests ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> metadata ABSL_GUARDED_BY(mu);
};

TEST_F(TelemetryTest, ExportsOverGrpcToAnInProcessCollectorWithTheConfiguredHeaders) {
  // Declared before the server, so that it outlives the server that holds a pointer to it.
  Collector collector;
  int port = 0;
  grpc::ServerBuilder builder;
  // BuildAndStart fills in `port`, so the number is valid only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&collector);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  TelemetryOptions options;
  options.enabled = true;
  options.service_name = "svc";
  options.exporter_protocol = OtlpProtocol::kGrpc;
  // The gRPC settings strip the scheme, so this also covers an endpoint written like a URL.
  options.exporter_otlp_endpoint = absl::StrCat("http://127.0.0.1:", port);
  options.exporter_insecure = true;
  options.exporter_headers = {{"x-api-key", "secret"}, {"X-Tenant", "t1"}};
  ASSERT_TRUE(init_telemetry(options, "store-daemon"));
  emit_span_and_flush();

  absl::MutexLock lock(&collector.mu);
  ASSERT_EQ(collector.requests.size(), 1u);
  check_exported(collector.requests[0], "svc");
  EXPECT_EQ(collector.metadata["x-api-key"], "secret");
  // gRPC metadata keys are lower case, so the configured "X-Tenant" must arrive as "x-tenant".
  EXPECT_EQ(collector.metadata["x-tenant"], "t1");
  server->Shutdown();
}

class MapCarrier final : public ITextMapCarrier {
 public:
  // The view points into the stored string and lasts until that entry is changed or removed. Keys
  // match exactly, case included.
  std::string_view get(std::string_view key) const override {
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string_view() : std::string_view(it->second);
  }
  void set(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
  }
  std::map<std::string, std::string> values;
};

TEST(W3CTraceContextPropagatorTest, InjectsAndExtractsOnlyWellFormedTraceParents) {
  W3CTraceContextPropagator propagator;
  SpanContext context;
  context.trace_id.bytes[15] = 1;
  context.span_id.bytes[7] = 2;
  context.trace_flags = 1;
  context.trace_state = "k=v";
  MapCarrier carrier;
  propagator.inject(carrier, Context(std::make_shared<NonRecordingSpan>(context)));
  EXPECT_EQ(carrier.values["traceparent"],
            "00-00000000000000000000000000000001-0000000000000002-01");
  EXPECT_EQ(carrier.values["tracestate"], "k=v");
  MapCarrier empty;
  propagator.inject(empty, Context());  // no span: nothing written
  EXPECT_TRUE(empty.values.empty());

  struct Case {
    const char* name;
    std::string traceparent;
    bool valid;
  };
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  // A full version 00 value has 55 characters. "short" lacks the flags and has 52; the "-extra"
  // suffix is valid under version 01 but not under 00, which fixes the length.
  const Case cases[] = {
      {"good", "00-" + trace + "-" + span + "-01", true},
      {"future_version_with_more", "01-" + trace + "-" + span + "-01-extra", true},
      {"version_00_with_more", "00-" + trace + "-" + span + "-01-extra", false},
      {"version_ff", "ff-" + trace + "-" + span + "-01", false},
      {"upper_case", "00-" + absl::AsciiStrToUpper(trace) + "-" + span + "-01", false},
      {"zero_trace", "00-" + std::string(32, '0') + "-" + span + "-01", false},
      {"zero_span", "00-" + trace + "-" + std::string(16, '0') + "-01", false},
      {"short", "00-" + trace + "-" + span, false},
      {"missing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapCarrier in;
    if (!c.traceparent.empty()) in.values["traceparent"] = c.traceparent;
    // On rejection extract returns the given empty Context, whose span context is invalid.
    const SpanContext got = propagator.extract(in, Context()).span()->context();
    EXPECT_EQ(got.is_valid(), c.valid);
    if (c.valid) {
      EXPECT_EQ(got.trace_id.to_hex(), trace);
      EXPECT_EQ(got.span_id.to_hex(), span);
      EXPECT_TRUE(got.remote);
      EXPECT_TRUE(got.is_sampled());
    }
  }
}

}  // namespace
}  // namespace marrowgate::common::otel
