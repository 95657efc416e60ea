#pragma once

// The daemon's private runtime tree under the per-user runtime root:
//
//   <root>/hosts/<host id>/runtime/daemon_id              identity file (0600)
//   <root>/hosts/<host id>/runtime/daemon.lock            held (flock) by the daemon using it
//   <root>/hosts/<host id>/runtime/daemons/<daemon id>/   one directory per daemon
//   <root>/hosts/<host id>/sessions/<instance>/session/   session socket directories
//   <root>/uds/                                           short socket paths
//
// The root is $MARROWGATE_HOME, else $HOME/.marrowgate. Every directory the daemon relies on must
// belong to its effective user and must not be writable by others unless the sticky bit is set.
// Later runs and local clients rely on these paths, so the layout is fixed.
//
// Free functions without state; each call reads the environment and the file system afresh.
// One daemon at a time uses a runtime directory: it holds RuntimeDirectoryLock for its life.

#include <filesystem>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace marrowgate::daemon {

// $MARROWGATE_HOME when set and not empty (unchanged, even when relative), else $HOME/.marrowgate.
// InvalidArgument "HOME is not set; cannot resolve MarrowGate runtime root" otherwise.
absl::StatusOr<std::filesystem::path> resolve_runtime_root();

// Host name, "-" and the trimmed first line of /etc/machine-id (the host name alone when that is
// missing or empty; "unknown" alone when gethostname fails; an empty name becomes "unknown"), with
// every '/' and '\' replaced by '_'. Never empty.
std::string compute_host_id();
// The same rule over given inputs; `host_name` empty with `host_name_ok` false means the call
// failed. Exposed for tests.
std::string compose_host_id(bool host_name_ok, std::string host_name, std::string machine_id);

// <root>/hosts/<host id>, made private.
absl::StatusOr<std::filesystem::path> resolve_host_dir();
// <host dir>/runtime, made private.
absl::StatusOr<std::filesystem::path> resolve_runtime_dir();
// <runtime dir>/daemons/<daemon_id>; makes the runtime directory private but does not create the
// daemon's own directory. InvalidArgument for an empty id or one that is not a path component.
absl::StatusOr<std::filesystem::path> resolve_daemon_runtime_dir(absl::string_view daemon_id);

// Creates `dir` with its missing parents and mode 0700 when it does not exist (an existing one is
// never re-moded), then checks it is a directory owned by the effective user and not
// world-writable without the sticky bit. `dir` itself is opened without following a symbolic
// link and checked through that descriptor: a link there is refused (PermissionDenied "local
// handle parent is a symbolic link: "), whatever it points at. The messages name the local handle
// parent whatever the directory is.
absl::Status ensure_private_directory(const std::filesystem::path& dir);

// The same checks for a directory in a shared place such as /tmp, where only the last component is
// created (mkdir, mode 0700).
absl::Status ensure_private_directory_no_follow(const std::filesystem::path& dir);

// `name` may become one path component: non-empty, neither "." nor "..", without '/' and without
// control characters. InvalidArgument "<what> is not a valid path component: "<name>"".
absl::Status validate_path_component(absl::string_view what, absl::string_view name);

// Writes `id` (its bytes exactly, no newline) to `file`, mode 0600, through
// common::write_file_atomically, so a crash leaves either the old or the new id. Every signal is
// blocked in the calling thread meanwhile: one that would end the process waits until the
// temporary file is renamed or removed. Errno statuses "open failed for ", "write failed for ",
// "fsync failed for ", "close failed for " (the temporary path) or "rename failed for " (the
// file).
absl::Status write_daemon_id_file(const std::filesystem::path& file, absl::string_view id);

// Removes from `runtime_dir` the temporary files of id writes that never finished
// ("daemon_id.tmp.<pid>.<n>", left by a process killed meanwhile) whose writer is gone: this
// process, or no process of that pid. A file of a live process is kept (another daemon sharing the
// directory may be writing it now), so is every other name. One INFO line names each file removed;
// what cannot be listed or removed is a WARNING, never a failure.
void remove_stale_daemon_id_temporaries(const std::filesystem::path& runtime_dir);

// The trimmed contents of the id file, opened without following a symbolic link. NotFound "daemon_id file not found: <path>" or
// "daemon_id file empty: <path>"; other failures carry their errno.
absl::StatusOr<std::string> read_daemon_id_file(const std::filesystem::path& file);

// "daemon-" followed by 32 lower-case hex digits from the operating system's random source.
absl::StatusOr<std::string> generate_daemon_id();

// Resolves the daemon's identity: a configured id (already trimmed) is validated and written to
// the id file; without one the file is read, and a missing or empty file gets a new generated id.
// Stale temporary files of the id file are removed first (remove_stale_daemon_id_temporaries).
absl::StatusOr<std::string> resolve_daemon_id(absl::string_view configured_id);

// The canonical (absolute, link-free) form of an existing directory. Errors: "storage root does
// not exist: ", "storage root must be a directory: " (InvalidArgument), or the errno of "Failed
// to stat storage root: " / "Failed to canonicalize storage root: ", each with the path.
absl::StatusOr<std::filesystem::path> validate_storage_root(const std::filesystem::path& root);

// The exclusive lock of one daemon on its own directory: an flock on "daemon.lock" in it,
// whose text is the holder's pid. The kernel drops it when the holder exits, however it exits,
// so a daemon killed with SIGKILL leaves nothing that blocks the next start. Move-only; the
// lock is released when the object goes.
class RuntimeDirectoryLock {
 public:
  // Takes the lock without waiting. FailedPrecondition "another marrowgate-daemon (pid N) holds
  // <dir>" when a live process holds it ("pid unknown" when its file names none); errno
  // statuses naming the lock file otherwise. A link at the lock file's place is refused.
  static absl::StatusOr<RuntimeDirectoryLock> acquire(const std::filesystem::path& dir);

  RuntimeDirectoryLock(RuntimeDirectoryLock&& other) noexcept;
  RuntimeDirectoryLock& operator=(RuntimeDirectoryLock&& other) noexcept;
  RuntimeDirectoryLock(const RuntimeDirectoryLock&) = delete;
  RuntimeDirectoryLock& operator=(const RuntimeDirectoryLock&) = delete;
  ~RuntimeDirectoryLock();

 private:
  explicit RuntimeDirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// `text` without leading and trailing white space (isspace).
std::string trim_space(absl::string_view text);

}  // namespace marrowgate::daemon
