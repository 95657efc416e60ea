#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {

// Fills the built-in defaults into a parsed configuration in place and makes the main sections
// (engine, promotion, public_disk_source, lifecycle, observability.logging, retention_handles,
// byte_artifact_routing, communicator) present. Unset means absent for message and optional
// fields, zero for plain scalars. Adds the storage path as the only trusted root when none is
// configured. Never fails.
void apply_config_defaults(marrowgate::config::v1::DaemonConfig& config);

// Identifier of a trusted root policy derived from its root path text:
// "trusted_absolute_local_path" for an empty text, else "trusted_storage_root_" and the first 16
// hexadecimal digits of the text's SHA-256.
std::string trusted_root_policy_id(std::string_view root_path);

// Checks the trusted root policies: each has a root path, identifiers are unique, no UNSPECIFIED
// format or metadata capability, and no root lies inside another (compared lexically, element by
// element). Errors: InvalidArgument naming the first failing rule.
absl::Status validate_public_disk_source(const marrowgate::config::v1::DaemonConfig& config);

// Lanes of one multi-connection TCP transport the communicator can run.
inline constexpr int32_t kMinTcpConnCount = 2;
inline constexpr int32_t kMaxTcpConnCount = 64;

// Refuses values the daemon cannot run with: a period, interval or lifetime written negative (or
// zero, or below the unit the daemon reads it in, where zero has no meaning; the two high
// availability periods also above 2^31-1 ms, the most their 32-bit option holds), a port above
// 65535, and a `communicator.transport.tcp_conn_count` outside 2..64 after the defaults (zero or
// less means the default 8). Errors: InvalidArgument naming the field.
absl::Status validate_config_values(const marrowgate::config::v1::DaemonConfig& config);

}  // namespace marrowgate::daemon
