/*
 * Picks a Unix socket path short enough for a socket address and makes its directory private.
 * Discovery builds a preferred path from the instance variable or the daemon's runtime directory
 * and hands it to the selector, which offers the runtime root's uds directory to the chooser. A
 * preferred path that fits is either validated and returned or refused; only one that does not fit
 * reaches the fallbacks. No state is kept between calls.
 */
#include "daemon/app/local_handle_socket_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/status_macros.h"
#include "daemon/app/runtime_tree.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace fs = std::filesystem;

namespace {

bool is_bounded(absl::string_view path) {
  return !path.empty() && path.size() <= max_unix_socket_path_length();
}

absl::Status too_long(absl::string_view prefix, absl::string_view path) {
  return absl::InvalidArgumentError(
      absl::StrCat(prefix, " is too long for AF_UNIX (len=", path.size(),
                   ", max=", max_unix_socket_path_length(), "): ", path));
}

}  // namespace

uint64_t socket_path_hash(absl::string_view key) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : key) {
    // Without the cast a byte of 0x80 or above would sign-extend where char is signed and flip the
    // upper bits, giving other names there.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string bounded_socket_file_name(absl::string_view key) {
  // Zero padding keeps the name at 24 bytes (3 + 16 + 5) for every key, so a directory of up to 82
  // bytes plus the separator still fits in 107.
  return absl::StrFormat("lh-%016x.sock", socket_path_hash(key));
}

std::string bounded_socket_tmp_dir() {
  return (fs::path("/tmp") / absl::StrCat("marrowgate_lh_", geteuid())).string();
}

absl::Status validate_local_handle_socket_path(absl::string_view path) {
  if (path.empty()) return absl::InvalidArgumentError("local_handle_socket_path is empty");
  if (path.size() > max_unix_socket_path_length())
    return too_long("local_handle_socket_path", path);
  const fs::path p{std::string(path)};
  if (!p.has_parent_path()) {
    return absl::InvalidArgumentError(
        absl::StrCat("local_handle_socket_path must include a parent directory: ", path));
  }
  // Comes last so that a path refused for its form leaves no new directory behind.
  return ensure_private_directory(p.parent_path());
}

absl::StatusOr<std::string> choose_bounded_socket_path(const std::string& preferred,
                                                       absl::string_view key,
                                                       std::vector<std::string>& fallbacks) {
  if (is_bounded(preferred)) {
    // An unusable directory here is the caller's error; no fallback is tried and `fallbacks` stays
    // as it was.
    MG_RETURN_IF_ERROR(validate_local_handle_socket_path(preferred));
    return preferred;
  }
  // Hashing the whole key, not cutting it, keeps long paths with a common beginning apart, and the
  // same key gives the same name on a later run.
  const std::string name = bounded_socket_file_name(key.empty() ? preferred : key);
  const std::string tmp_dir = bounded_socket_tmp_dir();
  fallbacks.push_back(tmp_dir);
  absl::Status last_error = too_long("preferred local_handle_socket_path", preferred);
  for (const std::string& dir : fallbacks) {
    if (dir.empty()) continue;
    const std::string candidate = (fs::path(dir) / name).string();
    if (!is_bounded(candidate)) {
      last_error = too_long("local_handle_socket_path", candidate);
      continue;
    }
    // The shared /tmp directory is never followed through a symbolic link: another user can
    // plant one there pointing at any directory of ours, which the owner check then passes, and
    // the socket would be made in it.
    absl::Status usable =
        dir == tmp_dir ? ensure_private_directory_no_follow(dir) : ensure_private_directory(dir);
    if (usable.ok()) return candidate;
    last_error = usable;
  }
  return absl::InvalidArgumentError(
      absl::StrCat("local_handle_socket_path too long or unavailable after bounded fallback "
                   "selection: ",
                   last_error.message()));
}

absl::StatusOr<std::string> select_bounded_local_handle_socket_path(const std::string& preferred) {
  std::vector<std::string> fallbacks;
  absl::StatusOr<fs::path> root = resolve_runtime_root();
  // A runtime root that cannot be resolved is no error here: the /tmp directory is still tried.
  if (root.ok()) fallbacks.push_back((*root / "uds").string());
  MG_ASSIGN_OR_RETURN(std::string chosen,
                      choose_bounded_socket_path(preferred, preferred, fallbacks));
  if (chosen != preferred) {
    LOG(INFO) << "Auto-selected bounded lifecycle.handle_leases.local_handle_socket_path=" << chosen
              << " preferred_len=" << preferred.size()
              << " max_len=" << max_unix_socket_path_length();
  }
  return chosen;
}

absl::StatusOr<std::string> auto_discover_local_handle_socket_path(absl::string_view daemon_id) {
  const char* raw_instance = std::getenv("MARROWGATE_INSTANCE");
  const std::string instance = raw_instance == nullptr ? "" : raw_instance;
  fs::path dir;
  if (!instance.empty()) {
    // Checked before the join, since the value becomes a directory name under sessions.
    MG_RETURN_IF_ERROR(validate_path_component("MARROWGATE_INSTANCE", instance));
    MG_ASSIGN_OR_RETURN(fs::path host_dir, resolve_host_dir());
    dir = host_dir / "sessions" / instance / "session";
  } else {
    MG_ASSIGN_OR_RETURN(dir, resolve_daemon_runtime_dir(daemon_id));
  }
  // Made private even when the socket then lands in a fallback directory because the full path is
  // too long.
  MG_RETURN_IF_ERROR(ensure_private_directory(dir));
  return select_bounded_local_handle_socket_path((dir / "local_handle.sock").string());
}

}  // namespace marrowgate::daemon
