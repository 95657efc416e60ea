#include "daemon/app/local_capability_key.h"

// Both the directory and the file are opened without following a link and checked through the
// descriptor that was opened, so what is checked is what is read. The key is made only when the
// file does not exist at all; a file that exists and fails a check is never replaced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/common/hex.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/common/unique_fd.h"
#include "daemon/app/runtime_tree.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using common::errno_status;
using common::UniqueFd;

constexpr char kKeysDirectory[] = "keys";
constexpr char kKeyFile[] = "capability_token_key";
constexpr size_t kKeyBytes = 32;
// A well-formed file holds 65 bytes; one past this is malformed without being read whole.
constexpr off_t kLongestKeyFile = 256;

// The effective user's, and nothing for group and others.
absl::Status check_private(const fs::path& path, const struct stat& st, const char* what,
                           mode_t wanted_mode) {
  if (st.st_uid == geteuid() && (st.st_mode & 077) == 0) return absl::OkStatus();
  return absl::PermissionDeniedError(absl::StrFormat(
      "capability token key %s must belong to uid %d with mode %04o: %s has uid %d and mode %04o",
      what, geteuid(), wanted_mode, path.string(), st.st_uid, st.st_mode & 07777));
}

absl::StatusOr<UniqueFd> open_keys_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_status(errno, absl::StrCat("mkdir failed for ", dir.string()));
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return absl::PermissionDeniedError(absl::StrCat(
          "capability token key directory is a link or not a directory: ", dir.string()));
    }
    return errno_status(errno, absl::StrCat("open failed for ", dir.string()));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return errno_status(errno, absl::StrCat("stat failed for ", dir.string()));
  }
  MG_RETURN_IF_ERROR(check_private(dir, st, "directory", 0700));
  return fd;
}

// The secret in the key file; nullopt when there is no file.
absl::StatusOr<std::optional<std::string>> read_key_file(int dir_fd, const fs::path& path) {
  UniqueFd fd(::openat(dir_fd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      return absl::PermissionDeniedError(
          absl::StrCat("capability token key file is a symbolic link: ", path.string()));
    }
    return errno_status(errno, absl::StrCat("open failed for ", path.string()));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return errno_status(errno, absl::StrCat("stat failed for ", path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return absl::PermissionDeniedError(
        absl::StrCat("capability token key file is not a regular file: ", path.string()));
  }
  MG_RETURN_IF_ERROR(check_private(path, st, "file", 0600));
  const absl::Status malformed = absl::InvalidArgumentError(
      absl::StrCat("capability token key file is malformed: ", path.string()));
  if (st.st_size > kLongestKeyFile) return malformed;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  MG_RETURN_IF_ERROR(common::pread_full(fd.get(), text.data(), text.size(), 0));
  std::optional<std::string> secret = common::from_hex(trim_space(text));
  if (!secret.has_value() || secret->size() != kKeyBytes) return malformed;
  return secret;
}

}  // namespace

fs::path local_capability_key_path(const fs::path& runtime_dir) {
  return runtime_dir / kKeysDirectory / kKeyFile;
}

absl::StatusOr<CapabilityKey> load_or_create_local_capability_key(const fs::path& runtime_dir) {
  const fs::path path = local_capability_key_path(runtime_dir);
  MG_ASSIGN_OR_RETURN(UniqueFd dir, open_keys_directory(path.parent_path()));
  MG_ASSIGN_OR_RETURN(std::optional<std::string> kept, read_key_file(dir.get(), path));
  if (kept.has_value()) return CapabilityKey{kLocalCapabilityKeyVersion, *std::move(kept)};
  std::string secret(kKeyBytes, '\0');
  MG_RETURN_IF_ERROR(common::fill_os_random(secret.data(), secret.size()));
  MG_RETURN_IF_ERROR(common::write_file_atomically(
      path, absl::StrCat(common::to_lower_hex(secret), "\n"), {.mode = 0600}));
  return CapabilityKey{kLocalCapabilityKeyVersion, std::move(secret)};
}

}  // namespace marrowgate::daemon
