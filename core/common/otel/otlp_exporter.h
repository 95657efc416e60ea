#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/otel/sdk.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace marrowgate::common::otel {

// OTLP trace exporters. Each sends one ExportTraceServiceRequest per batch and reports a failed
// send as an error status (Unavailable: the collector may be back later).

// POSTs the protobuf body to `url` (".../v1/traces") with libcurl.
class OtlpHttpExporter final : public ISpanExporter {
 public:
  struct Options {
    std::string url;
    absl::Duration timeout = absl::Seconds(10);
  };
  explicit OtlpHttpExporter(Options options);
  absl::Status export_spans(const Resource& resource,
                            const std::vector<std::unique_ptr<SpanData>>& spans) override;

 private:
  const Options options_;
};

// Calls TraceService/Export over gRPC.
class OtlpGrpcExporter final : public ISpanExporter {
 public:
  struct Options {
    std::string endpoint;  // host:port, no scheme
    bool use_ssl_credentials = true;
    std::map<std::string, std::string> metadata;  // sent with every export
    absl::Duration timeout = absl::Seconds(10);
  };
  explicit OtlpGrpcExporter(Options options);
  ~OtlpGrpcExporter() override;
  absl::Status export_spans(const Resource& resource,
                            const std::vector<std::unique_ptr<SpanData>>& spans) override;

 private:
  struct Channel;
  const Options options_;
  std::unique_ptr<Channel> channel_;
};

// The request body both exporters send: one resource, spans grouped by instrumentation scope.
void build_export_request(
    const Resource& resource, const std::vector<std::unique_ptr<SpanData>>& spans,
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* out);

}  // namespace marrowgate::common::otel
