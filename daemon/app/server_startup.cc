/*
 * Turns the parsed configuration into the option values for the gRPC server, TLS, logging and
 * tracing, and builds the task that finishes startup later. TLS files are read once into a
 * TlsMaterial, and both the server credentials and the client options are derived from that one
 * value, so the two agree on certificates and on whether a client CA is in use. The other
 * converters depend only on their arguments and can be called in any order. The deferred task does
 * nothing until its caller invokes it.
 */
#include "daemon/app/server_startup.h"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/path_beneath.h"
#include "core/common/unique_fd.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using config::v1::DaemonConfig;
using config::v1::Observability;

// Each failure comes back as InvalidArgument with the configuration key in front, so the operator
// sees which setting to correct; the status code of the underlying read is dropped. An empty file
// counts as a failure too, because an empty client_ca_pem later means that no client CA was
// configured: an empty CA file let through here would turn off client certificate checks.
absl::StatusOr<std::string> read_whole_file(const std::string& key, const std::string& path) {
  // O_NONBLOCK keeps startup from hanging when the path names a FIFO with no writer, and O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return absl::InvalidArgumentError(
        absl::StrCat(key, " cannot be read: ", path, ": ", std::strerror(errno)));
  }
  absl::StatusOr<std::string> read = common::read_opened_file(fd.get(), path, kMaxTlsFileBytes);
  if (!read.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(key, " cannot be read: ", read.status().message()));
  }
  std::string text = *std::move(read);
  if (text.empty()) return absl::InvalidArgumentError(absl::StrCat(key, " is empty: ", path));
  return text;
}

}  // namespace

// An OK result holding nullopt means TLS is off, while an error means TLS is on but a file is
// unusable. Callers must keep the two apart, since nullopt leads to plaintext credentials.
absl::StatusOr<std::optional<TlsMaterial>> read_tls_material(
    const config::v1::GrpcServer::Tls& tls) {
  if (!tls.enabled()) return std::optional<TlsMaterial>();
  TlsMaterial material;
  auto cert = read_whole_file("server.grpc.tls.cert_file", tls.cert_file());
  if (!cert.ok()) return cert.status();
  material.cert_chain_pem = *std::move(cert);
  auto key = read_whole_file("server.grpc.tls.key_file", tls.key_file());
  if (!key.ok()) return key.status();
  material.private_key_pem = *std::move(key);
  // The client CA is optional. Without it client_ca_pem stays empty, which the functions below
  // take as the sign not to ask for client certificates.
  if (!tls.client_ca_file().empty()) {
    auto ca = read_whole_file("server.grpc.tls.client_ca_file", tls.client_ca_file());
    if (!ca.ok()) return ca.status();
    material.client_ca_pem = *std::move(ca);
  }
  return std::optional<TlsMaterial>(std::move(material));
}

std::shared_ptr<grpc::ServerCredentials> server_credentials(const std::optional<TlsMaterial>& tls) {
  if (!tls.has_value()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options(
      tls->client_ca_pem.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                 : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // The private key comes first in this pair. Both members are strings, so swapping them would
  // still compile.
  options.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->cert_chain_pem});
  options.pem_root_certs = tls->client_ca_pem;
  return grpc::SslServerCredentials(options);
}

// With TLS off the defaults are returned untouched. Otherwise the client is given the same
// certificate and key as the server.
ClientTlsOptions client_tls_options(const std::optional<TlsMaterial>& tls) {
  ClientTlsOptions client;
  if (!tls.has_value()) return client;
  client.enabled = true;
  client.client_ca_present = !tls->client_ca_pem.empty();
  client.cert_chain_pem = tls->cert_chain_pem;
  client.private_key_pem = tls->private_key_pem;
  client.client_ca_pem = tls->client_ca_pem;
  return client;
}

// In 64 bits and held to the 32-bit range: worked out in 32 bits, a duration past 2^31 ms wraps
// to a negative value (the option silently unset) or a small one (pings far too often).
std::optional<int32_t> grpc_duration_ms(bool present, const google::protobuf::Duration& duration) {
  if (!present) return std::nullopt;
  const int64_t ms = duration_ms(duration);
  // Zero and negative durations are treated like an absent one, so the option is left unset.
  if (ms <= 0) return std::nullopt;
  // Clamping comes before the cast: 30 days is 2,592,000,000 ms, above the limit of 2,147,483,647,
  // and so becomes about 24.8 days.
  return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

DaemonApp::GrpcServerOptions grpc_server_options(const DaemonConfig& config) {
  const auto& server = config.server();
  const auto& g = server.grpc();
  DaemonApp::GrpcServerOptions o;
  // An IPv6 literal goes in brackets: gRPC takes an unbracketed "::1:7" as a host without a port
  // and the server does not start. (The configuration check lets no other host with a colon in.)
  const std::string& host = server.listen().host();
  // front() is reached only once a colon has been found, so the host cannot be empty there. Host
  // "::1" with port 7 gives "[::1]:7", while "[::1]" keeps its own brackets.
  const bool bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  o.listen_addr =
      absl::StrCat(bare_ipv6 ? "[" : "", host, bare_ipv6 ? "]" : "", ":", server.listen().port());
  // An unset or zero thread count becomes one thread.
  o.num_threads = static_cast<int32_t>(std::max<uint32_t>(1, server.num_threads()));
  o.max_concurrent_streams = g.max_concurrent_streams();
  o.keepalive_time_ms = grpc_duration_ms(g.has_keepalive_time(), g.keepalive_time());
  o.keepalive_timeout_ms = grpc_duration_ms(g.has_keepalive_timeout(), g.keepalive_timeout());
  o.max_connection_idle_ms = grpc_duration_ms(g.has_max_connection_idle(), g.max_connection_idle());
  o.max_connection_age_ms = grpc_duration_ms(g.has_max_connection_age(), g.max_connection_age());
  o.tcp_nodelay = g.tcp_nodelay();
  o.so_reuseport = g.so_reuseport();
  return o;
}

common::LoggingOptions logging_options(const Observability& observability) {
  const auto& l = observability.logging();
  common::LoggingOptions o;
  switch (l.level()) {
    case Observability::LOG_LEVEL_DEBUG:
      o.level = common::LogLevel::kDebug;
      break;
    case Observability::LOG_LEVEL_INFO:
      o.level = common::LogLevel::kInfo;
      break;
    case Observability::LOG_LEVEL_WARN:
      o.level = common::LogLevel::kWarn;
      break;
    case Observability::LOG_LEVEL_ERROR:
      o.level = common::LogLevel::kError;
      break;
    // Takes the unspecified level and any enum number without a case above.
    default:
      o.level = common::LogLevel::kUnspecified;
  }
  o.file = l.file();
  o.otel_context_enabled = l.otel_context_enabled();
  o.sink_file = l.sink_file();
  o.vlog_level = l.vlog_level();
  return o;
}

common::otel::TelemetryOptions telemetry_options(const Observability& observability) {
  common::otel::TelemetryOptions o;
  // otel_cxx.sdk_disabled and console_exporter are not read: otel.enabled alone switches tracing.
  o.enabled = observability.otel().enabled();
  o.service_name = observability.otel().service_name();
  switch (observability.otel().exporter_protocol()) {
    case Observability::O_TEL_PROTOCOL_GRPC:
      o.exporter_protocol = common::otel::OtlpProtocol::kGrpc;
      break;
    case Observability::O_TEL_PROTOCOL_HTTP_PROTOBUF:
      o.exporter_protocol = common::otel::OtlpProtocol::kHttpProtobuf;
      break;
    default:
      o.exporter_protocol = common::otel::OtlpProtocol::kUnspecified;
  }
  o.exporter_otlp_endpoint = observability.otel().exporter_otlp_endpoint();
  // The insecure flag and the headers come from the otel_cxx block, unlike the endpoint and
  // protocol, which come from otel.
  o.exporter_insecure = observability.otel_cxx().exporter_insecure();
  o.exporter_headers.insert(observability.otel_cxx().exporter_headers().begin(),
                            observability.otel_cxx().exporter_headers().end());
  return o;
}

// The steps are moved into the returned closure, so whatever their callables refer to must still
// be alive when the task runs. They run in a fixed order, and the first failure ends the task.
std::function<absl::Status()> deferred_startup_task(DeferredStartupSteps steps, int gpu_count,
                                                    bool fake_backend) {
  return [steps = std::move(steps), gpu_count, fake_backend]() -> absl::Status {
    // Keeps the status code, so callers can still branch on it, and puts the failed stage in front
    // of the message.
    auto prefixed = [](const absl::Status& s, const char* prefix) {
      return absl::Status(s.code(), absl::StrCat(prefix, s.message()));
    };
    if (absl::Status s = steps.register_pinned_pools(); !s.ok()) {
      return prefixed(s, "deferred pinned pool host registration failed: ");
    }
    LOG(INFO) << "Deferred pinned pool host registration complete";
    // Pool registration above runs even with a fake backend or no GPU; only the GPU prewarming is
    // skipped.
    if (fake_backend || gpu_count < 1) return absl::OkStatus();
    if (absl::Status s = steps.prewarm_hash_kernels(); !s.ok()) {
      return prefixed(s, "GPU hash NVRTC prewarm failed during deferred startup: ");
    }
    LOG(INFO) << "GPU hash NVRTC prewarm complete for detected_gpu_count=" << gpu_count;
    // A single device has no peers to form a clique with.
    if (gpu_count == 1) return absl::OkStatus();
    // At least two devices remain here, so the cast never sees a negative count. A gpu_count of 4
    // yields device ids 0, 1, 2, 3.
    std::vector<int32_t> devices(static_cast<size_t>(gpu_count));
    std::iota(devices.begin(), devices.end(), 0);
    if (absl::Status s = steps.prewarm_clique(devices); !s.ok()) {
      return prefixed(s, "collective clique prewarm failed during deferred startup: ");
    }
    return absl::OkStatus();
  };
}

}  // namespace marrowgate::daemon
