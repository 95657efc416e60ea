#pragma once

// What the process entry derives from the configuration for the application: the gRPC server
// options, the TLS material read from the configured files, and the logging and telemetry
// options. Kept apart from main so that the mappings can be tested.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/logging_options.h"
#include "core/common/otel/init.h"
#include "daemon/app/daemon_app.h"
#include "daemon/app/daemon_options_from_config.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {

// The whole contents of the configured TLS files.
struct TlsMaterial {
  std::string cert_chain_pem;
  std::string private_key_pem;  // never logged
  std::string client_ca_pem;    // empty: no client certificates requested
};

// The largest TLS file read: a certificate chain or a CA bundle of a few thousand certificates
// is a few MiB, a private key a few KiB.
inline constexpr uint64_t kMaxTlsFileBytes = uint64_t{16} << 20;

// Nothing when server.grpc.tls.enabled is false. A configured file that cannot be read (one that
// is not a regular file or holds more than kMaxTlsFileBytes among them) or reads empty is
// InvalidArgument naming the key and the path, e.g.
// "server.grpc.tls.key_file cannot be read: /p: No such file or directory".
absl::StatusOr<std::optional<TlsMaterial>> read_tls_material(
    const marrowgate::config::v1::GrpcServer::Tls& tls);

// TLS server credentials (client certificates requested, required and verified when a client CA
// is given), or insecure credentials without TLS material.
std::shared_ptr<grpc::ServerCredentials> server_credentials(const std::optional<TlsMaterial>& tls);

// The outgoing-channel record filled from the same material; disabled without it.
ClientTlsOptions client_tls_options(const std::optional<TlsMaterial>& tls);

// Listen address ("<host>:<port>", an IPv6 host in brackets), thread count, stream limit, the four
// keepalive and connection durations (only when present and longer than 0 ms), tcp_nodelay and
// so_reuseport; credentials are left empty.
DaemonApp::GrpcServerOptions grpc_server_options(
    const marrowgate::config::v1::DaemonConfig& config);

// A configuration duration in milliseconds as the gRPC options hold it, or nothing when absent or
// not longer than 0 ms; values past the 32-bit range are held at its maximum.
std::optional<int32_t> grpc_duration_ms(bool present, const google::protobuf::Duration& duration);

// The steps of the deferred start-up task, each a seam so that the task's branches can be run
// without page-locking memory or a GPU.
struct DeferredStartupSteps {
  std::function<absl::Status()> register_pinned_pools;  // page-locks every pinned pool
  std::function<absl::Status()> prewarm_hash_kernels;   // compiles the GPU hashing kernels
  std::function<absl::Status(const std::vector<int32_t>& devices)> prewarm_clique;
};

// The slow start-up work the application runs on its deferred thread: the pinned pools'
// registration, then on a real GPU the hashing kernels and, with more than one GPU, the
// collective clique over devices 0..gpu_count-1. The first failure ends the task with its own
// code and the step's prefix ("deferred pinned pool host registration failed: ", "GPU hash
// NVRTC prewarm failed during deferred startup: ", "collective clique prewarm failed during
// deferred startup: "). A clique prewarm answered UNAVAILABLE (no NCCL library on the host) is
// a WARNING and no failure.
std::function<absl::Status()> deferred_startup_task(DeferredStartupSteps steps, int gpu_count,
                                                    bool fake_backend);

common::LoggingOptions logging_options(const marrowgate::config::v1::Observability& observability);
common::otel::TelemetryOptions telemetry_options(
    const marrowgate::config::v1::Observability& observability);

}  // namespace marrowgate::daemon
