#pragma once

// Choice and checks of the local handle socket path (a Unix stream socket, so at most 107 bytes).
// When the configured path is empty the daemon places the socket in its runtime tree; a path too
// long for a socket address falls back to a short hashed name under <runtime root>/uds, then
// under /tmp/marrowgate_lh_<euid>.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace marrowgate::daemon {

// The longest path a Unix socket address holds (108 bytes less the terminating NUL).
constexpr size_t max_unix_socket_path_length() { return 107; }

// 64-bit FNV-1a of the bytes of `key`.
uint64_t socket_path_hash(absl::string_view key);
// "lh-" + the hash of `key` as 16 lower-case hex digits + ".sock".
std::string bounded_socket_file_name(absl::string_view key);
// "/tmp/marrowgate_lh_<effective uid>".
std::string bounded_socket_tmp_dir();

// Refuses an empty path, one longer than 107 bytes and one without a parent directory; then makes
// the parent a private directory (created with mode 0700 when missing).
absl::Status validate_local_handle_socket_path(absl::string_view path);

// Returns `preferred` when it fits (after validating it); otherwise the first of `fallbacks` and
// then the /tmp directory (appended to `fallbacks`) under which the bounded file name of `key`
// (of `preferred` when `key` is empty) fits and which is a usable private directory.
absl::StatusOr<std::string> choose_bounded_socket_path(const std::string& preferred,
                                                       absl::string_view key,
                                                       std::vector<std::string>& fallbacks);

// choose_bounded_socket_path with <runtime root>/uds as the only fallback before /tmp; logs when
// the result differs from `preferred`.
absl::StatusOr<std::string> select_bounded_local_handle_socket_path(const std::string& preferred);

// <host dir>/sessions/$MARROWGATE_INSTANCE/session/local_handle.sock when that variable is set,
// else <daemon runtime dir>/local_handle.sock; the directory is made private, and the path is
// bounded as above. The instance must be a valid path component.
absl::StatusOr<std::string> auto_discover_local_handle_socket_path(absl::string_view daemon_id);

}  // namespace marrowgate::daemon
