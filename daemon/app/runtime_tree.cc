#include "daemon/app/runtime_tree.h"

// The daemon directory lock is taken before anything in the daemon's own directory is written: the
// import metadata and the local handle socket of a running daemon are never touched by a second
// daemon of the same id. The lock file's text (the holder's pid) only names the holder in the
// refusal; the flock alone decides.
//
// The daemon id file is replaced atomically (common::write_file_atomically: a fresh temporary file
// beside it, fsynced, renamed over the file, the directory fsynced), so a crash leaves the old or
// the new id, never an empty or partial one. Rewritten in place, a crash between the truncation
// and the fsync leaves an empty or torn file: the next start takes a new id, or a prefix of the
// old one, and loses the daemon's directory (its imports and persistence log) with its identity.
// No signal ends the process while that temporary file exists (signals wait until it is renamed
// or removed); one left by what cannot be blocked (SIGKILL, a crash) is removed by the next start.
// Its name ("daemon_id.tmp.<pid>.<n>") names its writer, and only a file whose writer is gone is
// removed, so the write of another daemon sharing the runtime directory is never cut short.
//
// Runtime directories and the id file are opened without following links: followed, a link
// planted there (in a runtime root under a shared place such as /tmp) points the daemon's id file,
// sockets and imports at any directory of its user, which the owner check passes.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/common/host_address.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace fs = std::filesystem;

namespace {

using common::errno_status;

// Owner and mode rules shared by both forms of the private-directory check.
absl::Status check_owner_and_mode(const fs::path& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat("local handle parent is not a directory: ", dir.string()));
  }
  if (st.st_uid != geteuid()) {
    return absl::PermissionDeniedError(
        absl::StrCat("local handle parent dir not owned by daemon uid: ", dir.string()));
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return absl::PermissionDeniedError(absl::StrCat(
        "local handle parent dir is world-writable without sticky bit: ", dir.string()));
  }
  return absl::OkStatus();
}

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

constexpr char kDaemonIdFileName[] = "daemon_id";

// The writer's pid of a temporary file that common::write_file_atomically makes beside the file
// `target_name` ("<target_name>.tmp.<pid>.<n>"); nothing for any other name.
std::optional<pid_t> temporary_file_writer(absl::string_view name, absl::string_view target_name) {
  const std::string prefix = absl::StrCat(target_name, ".tmp.");
  if (!absl::StartsWith(name, prefix)) return std::nullopt;
  const absl::string_view rest = name.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == absl::string_view::npos) return std::nullopt;
  const absl::string_view pid_text = rest.substr(0, dot);
  const absl::string_view counter = rest.substr(dot + 1);
  auto all_digits = [](absl::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
      if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  int32_t pid = 0;
  if (!all_digits(pid_text) || !all_digits(counter) || !absl::SimpleAtoi(pid_text, &pid) ||
      pid <= 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Whether the writer of a temporary file is gone: this process (a file of its pid is a leftover
// of an earlier process that had it, such as a daemon restarted as the same pid in a container:
// this one writes its own only later), or no process of that pid at all. A live process of
// another pid keeps its file, whatever it is: it may be another daemon writing its id now.
bool writer_is_gone(pid_t pid) {
  if (pid == getpid()) return true;
  return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string trim_space(absl::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

absl::StatusOr<fs::path> resolve_runtime_root() {
  const std::string home_override = env_value("MARROWGATE_HOME");
  if (!home_override.empty()) return fs::path(home_override);
  const std::string home = env_value("HOME");
  if (!home.empty()) return fs::path(home) / ".marrowgate";
  return absl::InvalidArgumentError("HOME is not set; cannot resolve MarrowGate runtime root");
}

std::string compose_host_id(bool host_name_ok, std::string host_name, std::string machine_id) {
  std::string id;
  if (!host_name_ok) {
    id = "unknown";
  } else {
    id = host_name.empty() ? "unknown" : std::move(host_name);
    machine_id = trim_space(machine_id);
    if (!machine_id.empty()) absl::StrAppend(&id, "-", machine_id);
  }
  for (char& c : id) {
    if (c == '/' || c == '\\') c = '_';
  }
  return id;
}

std::string compute_host_id() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return compose_host_id(false, "", "");
  buf[sizeof(buf) - 1] = '\0';
  std::string machine_id;
  std::ifstream in("/etc/machine-id");
  if (in) std::getline(in, machine_id);
  return compose_host_id(true, buf, machine_id);
}

// Opens `dir` itself without following a symbolic link there: -1 with errno otherwise.
int open_directory_no_follow(const fs::path& dir) {
  int fd = -1;
  do {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The checks of both forms on the directory itself, through a descriptor opened without
// following a link: what is checked is what was opened, so a link planted at `dir` (or swapped in
// after a check) is refused rather than followed. A directory this call created is made 0700.
absl::Status check_private_directory(const fs::path& dir, bool created) {
  const int fd = open_directory_no_follow(dir);
  if (fd < 0) {
    const int error_number = errno;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return absl::PermissionDeniedError(
            absl::StrCat("local handle parent is a symbolic link: ", dir.string()));
      }
      if (!S_ISDIR(st.st_mode)) {
        return absl::InvalidArgumentError(
            absl::StrCat("local handle parent is not a directory: ", dir.string()));
      }
    }
    return errno_status(error_number, absl::StrCat("stat failed for ", dir.string()));
  }
  const absl::Cleanup close_fd = [fd] { close(fd); };
  // Through the descriptor: a link swapped in after the creation cannot redirect the mode change.
  if (created && fchmod(fd, 0700) != 0) {
    return errno_status(errno, absl::StrCat("chmod(0700) failed for ", dir.string()));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return errno_status(errno, absl::StrCat("stat failed for ", dir.string()));
  }
  return check_owner_and_mode(dir, st);
}

absl::Status ensure_private_directory(const fs::path& dir) {
  struct stat st;
  bool created = false;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return errno_status(errno, absl::StrCat("stat failed for ", dir.string()));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errno_status(ec, absl::StrCat("create_directories failed for ", dir.string()));
    created = true;
  }
  return check_private_directory(dir, created);
}

absl::Status ensure_private_directory_no_follow(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_status(errno, absl::StrCat("mkdir failed for ", dir.string()));
  }
  // mkdir already gave a new directory its mode.
  return check_private_directory(dir, /*created=*/false);
}

absl::Status validate_path_component(absl::string_view what, absl::string_view name) {
  // A separator or a dot name walks out of the directory the name is joined to; a control
  // character breaks the one-line log records that carry the name.
  bool ok = !name.empty() && name != "." && name != "..";
  for (char c : name) {
    if (!ok) break;
    const auto byte = static_cast<unsigned char>(c);
    ok = c != '/' && byte >= 0x20 && byte != 0x7f;
  }
  if (ok) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat(what, " is not a valid path component: \"", name, "\""));
}

absl::StatusOr<fs::path> resolve_host_dir() {
  MG_ASSIGN_OR_RETURN(fs::path root, resolve_runtime_root());
  fs::path dir = root / "hosts" / compute_host_id();
  MG_RETURN_IF_ERROR(ensure_private_directory(dir));
  return dir;
}

absl::StatusOr<fs::path> resolve_runtime_dir() {
  MG_ASSIGN_OR_RETURN(fs::path host_dir, resolve_host_dir());
  fs::path dir = host_dir / "runtime";
  MG_RETURN_IF_ERROR(ensure_private_directory(dir));
  return dir;
}

absl::StatusOr<fs::path> resolve_daemon_runtime_dir(absl::string_view daemon_id) {
  if (daemon_id.empty()) {
    return absl::InvalidArgumentError(
        "daemon_id is empty; cannot resolve daemon runtime directory");
  }
  MG_RETURN_IF_ERROR(validate_path_component("daemon_id", daemon_id));
  MG_ASSIGN_OR_RETURN(fs::path runtime_dir, resolve_runtime_dir());
  return runtime_dir / "daemons" / std::string(daemon_id);
}

absl::Status write_daemon_id_file(const fs::path& file, absl::string_view id) {
  if (!file.has_parent_path()) {
    return absl::InvalidArgumentError("daemon_id file path missing parent directory");
  }
  MG_RETURN_IF_ERROR(ensure_private_directory(file.parent_path()));
  // A SIGTERM during start-up (the shutdown signals are blocked for the signal thread only later)
  // ended the process by its default action between the temporary file's creation and its rename,
  // and left the file in the runtime directory for ever. Blocked here, a signal is taken once the
  // write has ended, with the temporary file renamed or removed. This thread's mask only: at
  // start-up it is the process's one thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  absl::Status written = common::write_file_atomically(file, id, {.mode = 0600});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

void remove_stale_daemon_id_temporaries(const fs::path& runtime_dir) {
  const int fd = open_directory_no_follow(runtime_dir);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int error_number = errno;
    if (fd >= 0) close(fd);
    LOG(WARNING) << "Cannot list " << runtime_dir.string()
                 << " for stale daemon id temporary files: " << std::strerror(error_number);
    return;
  }
  const absl::Cleanup close_dir = [dir] { closedir(dir); };
  while (const dirent* entry = readdir(dir)) {
    const std::optional<pid_t> writer = temporary_file_writer(entry->d_name, kDaemonIdFileName);
    if (!writer.has_value() || !writer_is_gone(*writer)) continue;
    const fs::path path = runtime_dir / entry->d_name;
    if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
      LOG(INFO) << "Removed stale daemon id temporary file " << path.string();
    } else if (errno != ENOENT) {
      LOG(WARNING) << "Cannot remove stale daemon id temporary file " << path.string() << ": "
                   << std::strerror(errno);
    }
  }
}

absl::StatusOr<std::string> read_daemon_id_file(const fs::path& file) {
  // A link planted where the id file should be is refused, never followed.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return absl::NotFoundError(absl::StrCat("daemon_id file not found: ", file.string()));
    }
    return errno_status(errno, absl::StrCat("open failed for ", file.string()));
  }
  std::string content;
  char buf[256];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return errno_status(e, absl::StrCat("read failed for ", file.string()));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  if (close(fd) != 0) return errno_status(errno, absl::StrCat("close failed for ", file.string()));
  std::string id = trim_space(content);
  if (id.empty()) return absl::NotFoundError(absl::StrCat("daemon_id file empty: ", file.string()));
  return id;
}

absl::StatusOr<std::string> generate_daemon_id() {
  MG_ASSIGN_OR_RETURN(const std::string random, common::random_hex(16, "daemon_id"));
  return absl::StrCat("daemon-", random);
}

absl::StatusOr<std::string> resolve_daemon_id(absl::string_view configured_id) {
  MG_ASSIGN_OR_RETURN(fs::path runtime_dir, resolve_runtime_dir());
  remove_stale_daemon_id_temporaries(runtime_dir);
  const fs::path file = runtime_dir / kDaemonIdFileName;
  if (!configured_id.empty()) {
    MG_RETURN_IF_ERROR(validate_path_component("daemon_id", configured_id));
    MG_RETURN_IF_ERROR(write_daemon_id_file(file, configured_id));
    return std::string(configured_id);
  }
  absl::StatusOr<std::string> stored = read_daemon_id_file(file);
  if (stored.ok()) {
    MG_RETURN_IF_ERROR(
        validate_path_component(absl::StrCat("daemon_id in ", file.string()), *stored));
    return stored;
  }
  if (stored.status().code() != absl::StatusCode::kNotFound) return stored.status();
  MG_ASSIGN_OR_RETURN(std::string id, generate_daemon_id());
  MG_RETURN_IF_ERROR(write_daemon_id_file(file, id));
  return id;
}

absl::StatusOr<RuntimeDirectoryLock> RuntimeDirectoryLock::acquire(const fs::path& dir) {
  const fs::path file = dir / "daemon.lock";
  int fd = -1;
  do {
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_status(errno, absl::StrCat("open failed for ", file.string()));
  RuntimeDirectoryLock lock(fd);
  int rc = 0;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) {
      return errno_status(errno, absl::StrCat("flock failed for ", file.string()));
    }
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    const std::string pid = n > 0 ? trim_space(absl::string_view(buf, static_cast<size_t>(n))) : "";
    return absl::FailedPreconditionError(
        absl::StrCat("another marrowgate-daemon (pid ", pid.empty() ? "unknown" : pid, ") holds ",
                     dir.string()));
  }
  const std::string text = absl::StrCat(getpid(), "\n");
  if (ftruncate(fd, 0) != 0) {
    return errno_status(errno, absl::StrCat("ftruncate failed for ", file.string()));
  }
  const ssize_t written = pwrite(fd, text.data(), text.size(), 0);
  if (written < 0) return errno_status(errno, absl::StrCat("write failed for ", file.string()));
  if (static_cast<size_t>(written) != text.size()) {
    return absl::InternalError(absl::StrCat("short write to ", file.string()));
  }
  return lock;
}

RuntimeDirectoryLock::RuntimeDirectoryLock(RuntimeDirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

RuntimeDirectoryLock& RuntimeDirectoryLock::operator=(RuntimeDirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RuntimeDirectoryLock::~RuntimeDirectoryLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor drops the flock
}

absl::StatusOr<fs::path> validate_storage_root(const fs::path& root) {
  std::error_code ec;
  const bool exists = fs::exists(root, ec);
  if (ec) return errno_status(ec, absl::StrCat("Failed to stat storage root: ", root.string()));
  if (!exists) {
    return absl::InvalidArgumentError(absl::StrCat("storage root does not exist: ", root.string()));
  }
  const bool is_dir = fs::is_directory(root, ec);
  if (ec) return errno_status(ec, absl::StrCat("Failed to stat storage root: ", root.string()));
  if (!is_dir) {
    return absl::InvalidArgumentError(
        absl::StrCat("storage root must be a directory: ", root.string()));
  }
  fs::path canonical = fs::weakly_canonical(root, ec);
  if (ec)
    return errno_status(ec, absl::StrCat("Failed to canonicalize storage root: ", root.string()));
  return canonical;
}

}  // namespace marrowgate::daemon
