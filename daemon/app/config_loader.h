#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {

// The largest configuration file read: a full configuration with every section is a few KiB.
inline constexpr uint64_t kMaxConfigFileBytes = uint64_t{16} << 20;

// Reads the configuration file at `path` (taken exactly as given) into a DaemonConfig with every
// built-in default filled in. The format follows the name: a path ending in ".yaml" or ".yml"
// (case-sensitive) is YAML, every other path is JSON. Byte sizes, durations and a few enum values
// may be written in short forms; field names the schema does not define are refused.
// Errors: NotFound "Config file not found: <path>"; InvalidArgument "Parse error: ..." (syntax,
// invalid YAML node or key, invalid UTF-8; a file that is not a regular one or holds more than
// kMaxConfigFileBytes), "JSON->Proto parse error: ..." (the document does not map onto the
// schema), or the message of a refused trusted root, duration or port.
absl::StatusOr<marrowgate::config::v1::DaemonConfig> load_daemon_config(const std::string& path);

}  // namespace marrowgate::daemon
