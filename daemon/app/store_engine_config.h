#pragma once

// The store engine options as the configuration gives them. The process entry fills the rest
// (storage root, pinned pools and their sizes, the peer address, the communication manager, the
// global store and the asynchronous runtime) from what it builds.

#include "core/store/records/store_engine_options.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {

// Default-constructed options with every field that mirrors a configuration key filled:
// `io_threads` (server.num_threads; 0 stays 0), the pinned allocation timeout (when set), RDMA,
// streaming buffer chunks (0 becomes 16), the artifact chunk size, the memory tiers (when the
// section is present), the CPU shared-memory switch, and the byte-mapping, materialization
// strategy, promotion and progressive replication groups (each when its section is present).
// Inside a group a number replaces its default only when it is not 0, an optional boolean only
// when it is set, a duration only when it is present (in milliseconds, negative read as 0).
store::StoreEngineOptions store_engine_options_from_config(
    const marrowgate::config::v1::DaemonConfig& config);

}  // namespace marrowgate::daemon
