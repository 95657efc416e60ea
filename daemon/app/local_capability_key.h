#pragma once

// The capability token key of a daemon that runs without a global store. Such a daemon is the
// home of every byte-artifact shard and the only reader of every token it signs (placement
// leases, payload references of bodies past the inline threshold, retention handles), so a key
// that no other daemon shares serves it as a deployment's key serves a group. A key in the
// configuration (capability_tokens) always wins; without one the daemon uses this key, made on
// its first run and kept for later runs in its runtime directory:
//
//   <runtime dir>/keys/                      mode 0700, the daemon's effective user's
//   <runtime dir>/keys/capability_token_key  mode 0600: 64 lower-case hex digits (32 bytes from
//                                            the operating system's random source) and "\n"
//
// The file is written through common::write_file_atomically, so a crash leaves no partial key.
// The directory and the file are opened without following links and must belong to the daemon's
// effective user with no access for anyone else; anything else there (a link, a wider mode,
// another owner, a malformed file) is refused and left as it is, so that a key someone else could
// read or plant is never used. The key itself is never logged.
//
// The caller holds the runtime directory's lock (RuntimeDirectoryLock), so no second daemon makes
// a key at the same time.

#include <filesystem>

#include "absl/status/statusor.h"
#include "daemon/state/daemon_options.h"

namespace marrowgate::daemon {

// The version the local key signs under.
inline constexpr uint32_t kLocalCapabilityKeyVersion = 1;

// <runtime_dir>/keys/capability_token_key.
std::filesystem::path local_capability_key_path(const std::filesystem::path& runtime_dir);

// The key kept under `runtime_dir`, made first when the file does not exist. Errors:
// PermissionDenied for a directory or file that is a link, not the effective user's or open to
// others (the text names it and the mode it must have); InvalidArgument "capability token key
// file is malformed: <path>" for a file that does not hold 64 hex digits; errno statuses naming
// the path otherwise.
absl::StatusOr<CapabilityKey> load_or_create_local_capability_key(
    const std::filesystem::path& runtime_dir);

}  // namespace marrowgate::daemon
