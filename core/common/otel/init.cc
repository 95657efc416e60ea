/*
 * Turns telemetry options into a working trace pipeline. init_telemetry derives the service name,
 * resource and exporter settings, then builds from the inside out: the exporter moves into the
 * batch processor, the processor into the tracer provider, and that provider becomes the
 * process-wide one, followed by the propagator. Disabled options end the call before anything is
 * built. Exceptions thrown on the way are logged and turned into false, so they do not reach the
 * caller.
 */
#include "core/common/otel/init.h"

#include <exception>
#include <memory>
#include <utility>

#include "absl/strings/match.h"
#include "core/common/otel/otlp_exporter.h"
#include "core/common/otel/propagation.h"
#include "core/common/otel/trace.h"
#include "glog/logging.h"

namespace marrowgate::common::otel {
namespace {

// The defaults differ in form because the HTTP exporter posts to a full URL, path included, while
// a gRPC channel takes host:port.
constexpr char kDefaultHttpEndpoint[] = "http://127.0.0.1:4318/v1/traces";
constexpr char kDefaultGrpcEndpoint[] = "127.0.0.1:4317";

std::string service_name_of(const TelemetryOptions& options) {
  return options.service_name.empty() ? "marrowgate" : options.service_name;
}

}  // namespace

ExporterSettings exporter_settings(const TelemetryOptions& options) {
  ExporterSettings settings;
  if (options.exporter_protocol == OtlpProtocol::kHttpProtobuf) {
    settings.http = true;
    settings.endpoint = options.exporter_otlp_endpoint.empty() ? kDefaultHttpEndpoint
                                                               : options.exporter_otlp_endpoint;
    // TLS credentials and headers keep their defaults here; over HTTP the URL's own scheme decides
    // whether TLS is used.
    return settings;
  }
  std::string endpoint = options.exporter_otlp_endpoint.empty() ? kDefaultGrpcEndpoint
                                                                : options.exporter_otlp_endpoint;
  for (const char* scheme : {"http://", "https://"}) {
    if (absl::StartsWith(endpoint, scheme)) {
      endpoint.erase(0, std::string_view(scheme).size());
      break;
    }
  }
  settings.endpoint = std::move(endpoint);
  settings.use_ssl_credentials = !options.exporter_insecure;
  settings.headers = options.exporter_headers;
  return settings;
}

Resource telemetry_resource(const std::string& service_name, const std::string& node_role) {
  return Resource{{{"service.name", service_name},
                   {"service.namespace", std::string("marrowgate")},
                   {"mw.node.role", node_role}},
                  ""};
}

bool init_telemetry(const TelemetryOptions& options, const std::string& node_role) {
  if (!options.enabled) {
    LOG(INFO) << "OpenTelemetry disabled via config";
    return false;
  }
  try {
    const std::string service_name = service_name_of(options);
    Resource resource = telemetry_resource(service_name, node_role);
    const ExporterSettings settings = exporter_settings(options);
    std::unique_ptr<ISpanExporter> exporter;
    if (settings.http) {
      exporter = std::make_unique<OtlpHttpExporter>(OtlpHttpExporter::Options{settings.endpoint});
    } else {
      OtlpGrpcExporter::Options grpc_options;
      grpc_options.endpoint = settings.endpoint;
      grpc_options.use_ssl_credentials = settings.use_ssl_credentials;
      grpc_options.metadata = settings.headers;
      exporter = std::make_unique<OtlpGrpcExporter>(std::move(grpc_options));
    }
    // The processor takes over both exporter and resource, so neither local may be used after this
    // statement.
    auto processor = std::make_unique<BatchSpanProcessor>(std::move(exporter), std::move(resource),
                                                          BatchSpanProcessor::Options{});
    set_tracer_provider(std::make_shared<SdkTracerProvider>(std::move(processor),
                                                            std::make_unique<AlwaysOnSampler>()));
    set_text_map_propagator(std::make_shared<W3CTraceContextPropagator>());
    LOG(INFO) << "OpenTelemetry SDK initialized from config for service: " << service_name;
    return true;
  } catch (const std::exception& e) {
    LOG(WARNING) << "OpenTelemetry SDK setup from config failed: " << e.what();
  } catch (...) {
    LOG(WARNING) << "OpenTelemetry SDK setup from config failed: unknown error";
  }
  return false;
}

}  // namespace marrowgate::common::otel
