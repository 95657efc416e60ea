#pragma once

#include <string>

#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {

// Marker that replaces a secret value in a configuration meant for the log.
inline constexpr char kRedacted[] = "<redacted>";

// A copy of `config` fit for the log: capability token key secrets, meta.cluster_token, the
// values of observability.otel_cxx.exporter_headers and of envs are replaced by kRedacted (empty
// values stay empty, map keys stay). The configuration holds TLS key file paths only, never key
// material.
marrowgate::config::v1::DaemonConfig redact_config_for_log(
    const marrowgate::config::v1::DaemonConfig& config);

// The text form of redact_config_for_log(config), for the start-up "Config: " line.
std::string config_text_for_log(const marrowgate::config::v1::DaemonConfig& config);

}  // namespace marrowgate::daemon
