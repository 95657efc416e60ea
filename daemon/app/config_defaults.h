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

// Most lanes of one multi-connection TCP transport; the communicator runs 1 as 2.
inline constexpr int32_t kMaxTcpConnCount = 64;

// Refuses values the daemon cannot run with, at load, with the field in the message, where they
// would otherwise do harm later: a period, interval or lifetime written negative (or zero, or
// below the unit the daemon reads it in, where zero has no meaning) would make its background
// task run without a pause or expire every session or lock at once; the two high availability
// periods above 2^31-1 ms would wrap in their 32-bit option; a port the daemon listens on or
// dials above 65535 would be cut to its low 16 bits, so that the daemon listened and registered on
// a port nobody configured (server.advertise's port is not read, and not checked); and a
// `communicator.transport.tcp_conn_count` above 64 (after the defaults) is more lanes than a
// transport carries. Errors: InvalidArgument naming the field.
absl::Status validate_config_values(const marrowgate::config::v1::DaemonConfig& config);

}  // namespace marrowgate::daemon
