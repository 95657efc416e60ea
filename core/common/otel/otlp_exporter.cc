/*
 * Sends batches of finished spans to an OTLP collector over HTTP or gRPC. Both exporters first
 * call build_export_request to turn the resource and spans into the same protobuf message, then
 * make one blocking call bounded by the configured timeout. Neither retries: each failure comes
 * back as an Unavailable status whose text carries the details. The HTTP exporter opens a new curl
 * handle per export, while the gRPC one keeps a single stub for its lifetime.
 */
#include "core/common/otel/otlp_exporter.h"

#include <curl/curl.h>

#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/grpcpp.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace marrowgate::common::otel {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;

// OTLP carries times as unsigned nanoseconds since the Unix epoch; 1.5 seconds after it becomes
// 1500000000.
uint64_t unix_nanos(absl::Time t) { return static_cast<uint64_t>(absl::ToUnixNanos(t)); }

// Appends to `out` without clearing it. The visitor picks the protobuf field by the exact type
// held in the variant; whatever is not bool, int64_t or double goes to the string branch, so a new
// alternative that cannot convert to a string fails to compile there.
void fill_attributes(const Attributes& attributes,
                     google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out) {
  for (const auto& [key, value] : attributes) {
    pb_common::KeyValue* kv = out->Add();
    kv->set_key(key);
    pb_common::AnyValue* v = kv->mutable_value();
    std::visit(
        [v](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, bool>) {
            v->set_bool_value(x);
          } else if constexpr (std::is_same_v<X, int64_t>) {
            v->set_int_value(x);
          } else if constexpr (std::is_same_v<X, double>) {
            v->set_double_value(x);
          } else {
            v->set_string_value(x);
          }
        },
        value);
  }
}

// OTLP wants ids as raw bytes, not hex text: a trace id becomes a 16-byte string. Passing the size
// explicitly keeps zero bytes inside an id from ending the string early.
template <size_t N>
std::string id_bytes(const std::array<uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

pb_trace::Span::SpanKind to_proto(SpanKind kind) {
  switch (kind) {
    case SpanKind::kInternal:
      return pb_trace::Span::SPAN_KIND_INTERNAL;
    case SpanKind::kServer:
      return pb_trace::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient:
      return pb_trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::kProducer:
      return pb_trace::Span::SPAN_KIND_PRODUCER;
    case SpanKind::kConsumer:
      return pb_trace::Span::SPAN_KIND_CONSUMER;
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new kind is left unmapped.
  return pb_trace::Span::SPAN_KIND_UNSPECIFIED;
}

pb_trace::Status::StatusCode to_proto(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return pb_trace::Status::STATUS_CODE_OK;
    case StatusCode::kError:
      return pb_trace::Status::STATUS_CODE_ERROR;
    case StatusCode::kUnset:
      break;
  }
  return pb_trace::Status::STATUS_CODE_UNSET;
}

// curl's global set-up has to happen before other curl use and is not thread-safe in every build,
// so call_once guards it however many exporters are constructed.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Without a write callback curl would print the collector's reply to standard output. Returning
// the full byte count marks it as consumed; a smaller number would make curl abort the transfer
// with a write error.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// Puts all spans under one ResourceSpans and groups them by scope name and version. Spans from
// scopes A, B, A give two ScopeSpans, the first holding spans one and three; groups appear in
// order of first use. The spans are only read, so the caller keeps ownership.
void build_export_request(const Resource& resource,
                          const std::vector<std::unique_ptr<SpanData>>& spans,
                          collector::ExportTraceServiceRequest* out) {
  pb_trace::ResourceSpans* resource_spans = out->add_resource_spans();
  fill_attributes(resource.attributes, resource_spans->mutable_resource()->mutable_attributes());
  resource_spans->set_schema_url(resource.schema_url);
  std::map<std::pair<std::string, std::string>, pb_trace::ScopeSpans*> scopes;
  for (const auto& span : spans) {
    // operator[] inserts a null pointer for a new scope, which the check below fills in through
    // the reference. The stored pointers stay valid as more scopes are added, because a repeated
    // message field allocates its elements separately.
    auto& scope = scopes[{span->scope_name, span->scope_version}];
    if (scope == nullptr) {
      scope = resource_spans->add_scope_spans();
      scope->mutable_scope()->set_name(span->scope_name);
      scope->mutable_scope()->set_version(span->scope_version);
    }
    pb_trace::Span* s = scope->add_spans();
    s->set_trace_id(id_bytes(span->context.trace_id.bytes));
    s->set_span_id(id_bytes(span->context.span_id.bytes));
    s->set_trace_state(span->context.trace_state);
    // OTLP marks a root span by an empty parent id, so an invalid parent is left unset instead of
    // being sent as zero bytes.
    if (span->parent_span_id.is_valid())
      s->set_parent_span_id(id_bytes(span->parent_span_id.bytes));
    s->set_flags(span->context.trace_flags);
    s->set_name(span->name);
    s->set_kind(to_proto(span->kind));
    s->set_start_time_unix_nano(unix_nanos(span->start));
    s->set_end_time_unix_nano(unix_nanos(span->end));
    fill_attributes(span->attributes, s->mutable_attributes());
    for (const auto& event : span->events) {
      pb_trace::Span::Event* e = s->add_events();
      e->set_time_unix_nano(unix_nanos(event.time));
      e->set_name(event.name);
      fill_attributes(event.attributes, e->mutable_attributes());
    }
    s->mutable_status()->set_code(to_proto(span->status));
    s->mutable_status()->set_message(span->status_description);
  }
}

OtlpHttpExporter::OtlpHttpExporter(Options options) : options_(std::move(options)) {
  ensure_curl_initialised();
}

absl::Status OtlpHttpExporter::export_spans(const Resource& resource,
                                            const std::vector<std::unique_ptr<SpanData>>& spans) {
  collector::ExportTraceServiceRequest request;
  build_export_request(resource, spans, &request);
  const std::string body = request.SerializeAsString();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return absl::UnavailableError("OTLP/HTTP export: curl_easy_init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl does not copy this buffer, so `body` must stay alive and unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // The size is given explicitly because serialized protobuf may contain zero bytes, and curl
  // would otherwise measure the body with strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Covers the whole transfer, connecting included, in whole milliseconds; curl reads 0 as no
  // limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(absl::ToInt64Milliseconds(options_.timeout)));
  // Keeps curl from using signals for timeouts, which is unsuitable in a multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
  const CURLcode code = curl_easy_perform(curl);
  // Must be read before the handle is cleaned up; it stays 0 when no response arrived.
  long http_status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    return absl::UnavailableError(
        absl::StrCat("OTLP/HTTP export to ", options_.url, " failed: ", curl_easy_strerror(code)));
  }
  // curl reports CURLE_OK for any completed exchange, even a 404 or 503, so the status needs its
  // own check. Redirects are not followed, so a 302 also counts as a failure.
  if (http_status < 200 || http_status >= 300) {
    return absl::UnavailableError(
        absl::StrCat("OTLP/HTTP export to ", options_.url, " answered HTTP ", http_status));
  }
  return absl::OkStatus();
}

struct OtlpGrpcExporter::Channel {
  std::unique_ptr<collector::TraceService::Stub> stub;
};

OtlpGrpcExporter::OtlpGrpcExporter(Options options)
    : options_(std::move(options)), channel_(std::make_unique<Channel>()) {
  // The choice is fixed for the exporter's lifetime. Creating the channel does not wait for a
  // connection, so an unreachable collector shows up as a failed export, not here.
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      options_.use_ssl_credentials ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                   : grpc::InsecureChannelCredentials();
  channel_->stub =
      collector::TraceService::NewStub(grpc::CreateChannel(options_.endpoint, credentials));
}

// Defined here because destroying the channel needs the full definition of Channel above.
OtlpGrpcExporter::~OtlpGrpcExporter() = default;

absl::Status OtlpGrpcExporter::export_spans(const Resource& resource,
                                            const std::vector<std::unique_ptr<SpanData>>& spans) {
  collector::ExportTraceServiceRequest request;
  build_export_request(resource, spans, &request);
  // A ClientContext serves a single call, so each export makes its own; deadline and metadata must
  // be set before the call starts.
  grpc::ClientContext context;
  // gRPC takes an absolute point in time, so the timeout is added to the present moment for every
  // export.
  context.set_deadline(absl::ToChronoTime(absl::Now() + options_.timeout));
  // gRPC metadata keys are lower case on the wire.
  for (const auto& [key, value] : options_.metadata) {
    context.AddMetadata(absl::AsciiStrToLower(key), value);
  }
  collector::ExportTraceServiceResponse response;
  grpc::Status status = channel_->stub->Export(&context, request, &response);
  if (!status.ok()) {
    // The original gRPC code is not kept: a PERMISSION_DENIED also becomes Unavailable, with only
    // its message passed on.
    return absl::UnavailableError(absl::StrCat("OTLP/gRPC export to ", options_.endpoint,
                                               " failed: ", status.error_message()));
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::common::otel
