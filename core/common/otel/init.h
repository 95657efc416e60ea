#pragma once

#include <map>
#include <string>

#include "core/common/otel/sdk.h"

namespace marrowgate::common::otel {

enum class OtlpProtocol { kUnspecified, kGrpc, kHttpProtobuf };

// What the telemetry set-up reads of the configuration's observability section.
struct TelemetryOptions {
  bool enabled = false;
  std::string service_name;                                     // empty: "marrowgate"
  OtlpProtocol exporter_protocol = OtlpProtocol::kUnspecified;  // only HTTP/protobuf picks HTTP
  std::string exporter_otlp_endpoint;                           // empty: the protocol's default
  bool exporter_insecure = false;                       // gRPC only: plain text instead of TLS
  std::map<std::string, std::string> exporter_headers;  // gRPC only: export metadata
};

// The exporter that init_telemetry builds for `options`.
struct ExporterSettings {
  bool http = false;
  std::string endpoint;  // the HTTP URL, or the gRPC host:port
  bool use_ssl_credentials = false;
  std::map<std::string, std::string> headers;
};
ExporterSettings exporter_settings(const TelemetryOptions& options);

// The service's resource: service.name, service.namespace "marrowgate", mw.node.role.
Resource telemetry_resource(const std::string& service_name, const std::string& node_role);

// Builds the tracing pipeline (resource, OTLP exporter, batch processor, always-on sampler, SDK
// provider) and installs it and the W3C propagator as the process-wide globals. False when
// tracing is disabled or the set-up failed; the globals then stay as they were. Call once.
bool init_telemetry(const TelemetryOptions& options, const std::string& node_role);

}  // namespace marrowgate::common::otel
