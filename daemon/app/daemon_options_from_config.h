#pragma once

// The daemon options as the start-up sequence fills them from the configuration. The record
// itself is in daemon/state, beside the kernel that keeps it.

#include <cstdint>

#include "absl/status/status.h"
#include "daemon/state/daemon_options.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {

// Fills every field that the configuration alone decides (all but storage_path, import_root,
// daemon_id, persistence_log_path, client_tls and use_cursor_pagination, which the start-up
// sequence sets from what it resolves). Each trusted root is validated and canonicalised; the
// first refusal is returned as InvalidArgument
// "public_disk_source.trusted_root_policies.root_path invalid (<path>): <status>" and the
// record is then partly filled.
absl::Status fill_daemon_options(const marrowgate::config::v1::DaemonConfig& config,
                                 DaemonOptions* options);

// A configuration duration in milliseconds: seconds x 1000 + nanos / 10^6, truncating.
int64_t duration_ms(const google::protobuf::Duration& duration);

}  // namespace marrowgate::daemon
