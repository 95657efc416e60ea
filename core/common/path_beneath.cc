#include "core/common/path_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/status_macros.h"

namespace marrowgate::common {
namespace {

namespace fs = std::filesystem;

constexpr char kOutsidePayload[] = "type.marrowgate/common.OutsideRoot";
// As the kernel's own resolution: more links than this on one path is a loop.
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when a concurrent rename keeps it from a safe resolution.
constexpr int kMaxRaceRetries = 8;

absl::Status outside(const fs::path& path, const fs::path& root) {
  return outside_root(path, root);
}

std::string proc_path(int fd) { return absl::StrCat("/proc/self/fd/", fd); }

// What the descriptor names now.
absl::StatusOr<fs::path> path_of(int fd) {
  std::error_code ec;
  fs::path target = fs::read_symlink(proc_path(fd), ec);
  if (ec) return errno_status(ec, "Failed to read the path of an opened file");
  return target;
}

// The object `fd` holds (an O_PATH descriptor, say), opened again with `flags`: the same inode,
// looked up by no name.
absl::StatusOr<UniqueFd> reopen(int fd, int flags) {
  const int again = ::open(proc_path(fd).c_str(), flags | O_CLOEXEC);
  if (again < 0) return errno_status(errno, "Failed to reopen a resolved file");
  return UniqueFd(again);
}

// Lexically normal, without a trailing separator ("/data/" and "/data" name one root).
fs::path without_trailing_separator(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// `relative` to open from the root, or nullopt when `path` lies outside it as written.
std::optional<fs::path> relative_to(const fs::path& root, const fs::path& path) {
  if (!path.is_absolute()) return path.empty() ? fs::path(".") : path;
  for (const fs::path& base :
       {without_trailing_separator(root), without_trailing_separator(canonical_root(root))}) {
    if (base.empty()) continue;
    fs::path rel = path.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") return rel;
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

absl::StatusOr<UniqueFd> open_beneath_by_components(int root_fd, const fs::path& root,
                                                    const fs::path& relative, int flags) {
  std::deque<std::string> todo;
  for (const fs::path& part : relative) {
    if (!part.empty() && part != "/") todo.push_back(part.string());
  }
  // The directories walked into below the root, innermost last: ".." goes back up this list and
  // never above the root.
  std::vector<UniqueFd> walked;
  auto current = [&] { return walked.empty() ? root_fd : walked.back().get(); };
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (walked.empty()) return outside(relative, "the root");
      walked.pop_back();
      continue;
    }
    const int fd = ::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_status(errno, absl::StrCat("Failed to open ", relative.string()));
    UniqueFd opened(fd);
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) {
      return errno_status(errno, absl::StrCat("Failed to stat ", relative.string()));
    }
    if (S_ISLNK(st.st_mode)) {
      // The link's text now, taken one component at a time like the rest: whatever it says,
      // the walk stays beneath the root.
      if (++links > kMaxLinks) {
        return errno_status(ELOOP, absl::StrCat("Failed to open ", relative.string()));
      }
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(opened.get(), "", target.data(), target.size());
      if (n < 0) return errno_status(errno, absl::StrCat("Failed to read link in ", name));
      target.resize(static_cast<size_t>(n));
      const fs::path link(target);
      if (target.empty()) return errno_status(ENOENT, absl::StrCat("Failed to open ", name));
      fs::path rest = link;
      if (link.is_absolute()) {
        // An absolute link is taken only where its text names a place beneath the root (a
        // `current -> <root>/models/v3` beside the models); the walk then starts again at the
        // root with what follows it, one component at a time, so it still cannot leave.
        const std::optional<fs::path> inside = relative_to(root, link);
        if (!inside.has_value()) return outside(relative, "the root");
        walked.clear();
        rest = *inside;
      }
      std::deque<std::string> spliced;
      for (const fs::path& part : rest) {
        if (!part.empty() && part != "/") spliced.push_back(part.string());
      }
      todo.insert(todo.begin(), spliced.begin(), spliced.end());
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) {
        return errno_status(ENOTDIR, absl::StrCat("Failed to open ", relative.string()));
      }
      walked.push_back(std::move(opened));
      continue;
    }
    if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) {
      return errno_status(ENOTDIR, absl::StrCat("Failed to open ", relative.string()));
    }
    if ((flags & O_PATH) != 0) return opened;
    return reopen(opened.get(), flags & ~O_NOFOLLOW);
  }
  // The walk ended on a directory ("", ".", "a/..").
  return reopen(current(), flags & ~O_NOFOLLOW);
}

}  // namespace internal

std::string PathBeneath::fd_path() const { return proc_path(fd.get()); }

namespace {

// `status` with `message` in place of its own.
absl::Status with_message(const absl::Status& status, absl::string_view message) {
  absl::Status renamed(status.code(), message);
  status.ForEachPayload([&renamed](absl::string_view url, const absl::Cord& payload) {
    renamed.SetPayload(url, payload);
  });
  return renamed;
}

}  // namespace

std::string shown_through_descriptors(absl::string_view text) {
  constexpr absl::string_view kPrefix = "/proc/self/fd/";
  std::string out;
  size_t done = 0;
  for (size_t at = text.find(kPrefix); at != absl::string_view::npos;
       at = text.find(kPrefix, at + 1)) {
    size_t end = at + kPrefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at + kPrefix.size()) continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(std::string(text.substr(at, end - at)), ec);
    if (ec || !target.is_absolute()) continue;
    absl::StrAppend(&out, text.substr(done, at - done), target.string());
    done = end;
  }
  if (done == 0) return std::string(text);
  absl::StrAppend(&out, text.substr(done));
  return out;
}

absl::Status named_through_descriptors(const absl::Status& status) {
  if (status.ok()) return status;
  const std::string shown = shown_through_descriptors(status.message());
  return shown == status.message() ? status : with_message(status, shown);
}

absl::Status PathBeneath::named(const absl::Status& status, const fs::path& shown) const {
  if (status.ok() || !fd.valid()) return status;
  const std::string from = fd_path();
  const absl::string_view message = status.message();
  std::string text;
  size_t done = 0;
  for (size_t at = message.find(from); at != absl::string_view::npos;
       at = message.find(from, at + from.size())) {
    const size_t end = at + from.size();
    // "/proc/self/fd/12" is no mention of descriptor 1.
    if (end < message.size() && message[end] >= '0' && message[end] <= '9') continue;
    absl::StrAppend(&text, message.substr(done, at - done), shown.string());
    done = end;
  }
  if (done == 0) return status;
  absl::StrAppend(&text, message.substr(done));
  return with_message(status, text);
}

absl::StatusOr<PathBeneath> open_beneath(const fs::path& root, const fs::path& path, int flags) {
  const std::optional<fs::path> relative = relative_to(root, path);
  if (!relative.has_value()) return outside(path, root);
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    return errno_status(errno, absl::StrCat("Failed to open trusted root ", root.string()));
  }
  UniqueFd root_owner(root_fd);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  int error = 0;
  for (int attempt = 0; attempt <= kMaxRaceRetries; ++attempt) {
    fd = ::syscall(SYS_openat2, root_fd, relative->c_str(), &how, sizeof(how));
    error = errno;
    if (fd >= 0 || (error != EAGAIN && error != EINTR)) break;
  }
  PathBeneath out;
  if (fd >= 0) {
    out.fd = UniqueFd(static_cast<int>(fd));
  } else if (error == ENOSYS || error == EPERM || error == EXDEV) {
    // No openat2 in this kernel, or a seccomp filter that refuses it (some container runtimes
    // answer EPERM): the walk gives the same answer with openat alone. EXDEV is openat2's answer
    // to any absolute link on the way, also one whose text names a place beneath the root; the
    // walk takes those and refuses the rest.
    absl::StatusOr<UniqueFd> walked =
        internal::open_beneath_by_components(root_fd, root, *relative, flags);
    if (!walked.ok()) return is_outside_root(walked.status()) ? outside(path, root) : walked.status();
    out.fd = *std::move(walked);
  } else {
    return errno_status(error, absl::StrCat("Failed to open ", path.string()));
  }
  MG_ASSIGN_OR_RETURN(out.path, path_of(out.fd.get()));
  return out;
}

absl::StatusOr<std::string> read_file_beneath(const fs::path& root, const fs::path& path,
                                              uint64_t max_bytes) {
  MG_ASSIGN_OR_RETURN(const PathBeneath file, open_beneath(root, path, O_RDONLY | O_NONBLOCK));
  return read_opened_file(file.fd.get(), path, max_bytes);
}

absl::StatusOr<std::string> read_opened_file(int fd, const fs::path& shown, uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errno_status(errno, absl::StrCat("Failed to read ", shown.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(absl::StrCat(shown.string(), " is not a regular file"));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) {
    return absl::FailedPreconditionError(absl::StrCat(
        shown.string(), " is too large to read whole: ", size, " bytes, more than ", max_bytes));
  }
  // Room for one byte past the size: a read that fills it has found the file longer than fstat
  // said, and the buffer then grows, but never past the bound's one byte more.
  const uint64_t most = max_bytes < SIZE_MAX ? max_bytes + 1 : SIZE_MAX;
  std::string bytes(static_cast<size_t>(size + 1), '\0');
  uint64_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got >= most) {
        return absl::FailedPreconditionError(absl::StrCat(shown.string(),
                                                          " is too large to read whole: grew past ",
                                                          max_bytes, " bytes while it was read"));
      }
      bytes.resize(
          static_cast<size_t>(std::min<uint64_t>(most, std::max<uint64_t>(2 * got, 4096))));
    }
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_status(errno, absl::StrCat("Failed to read ", shown.string()));
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

absl::Status outside_root(const fs::path& path, const fs::path& root) {
  absl::Status status = absl::PermissionDeniedError(
      absl::StrCat(path.string(), " leads outside ", root.string()));
  status.SetPayload(kOutsidePayload, absl::Cord("1"));
  return status;
}

bool is_outside_root(const absl::Status& status) {
  return !status.ok() && status.GetPayload(kOutsidePayload).has_value();
}

absl::StatusOr<PathBeneath> open_as_named(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno_status(errno, absl::StrCat("Failed to open ", path.string()));
  PathBeneath out;
  out.fd = UniqueFd(fd);
  MG_ASSIGN_OR_RETURN(out.path, path_of(out.fd.get()));
  return out;
}

fs::path canonical_root(const fs::path& storage_path) {
  if (storage_path.empty()) return {};
  std::error_code ec;
  fs::path root = fs::weakly_canonical(storage_path, ec);
  if (ec) return storage_path.lexically_normal();
  return root;
}

bool path_is_within_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

namespace {

// Empties the directory `dir` (a descriptor this walk opened with O_NOFOLLOW) and everything in
// it; links and files are unlinked, directories entered by descriptor.
absl::Status empty_directory_at(int dir, const std::filesystem::path& shown) {
  const int listing = ::dup(dir);
  if (listing < 0) return errno_status(errno, absl::StrCat("Failed to list ", shown.string()));
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    const int error = errno;
    ::close(listing);
    return errno_status(error, absl::StrCat("Failed to list ", shown.string()));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(entries);
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno_status(errno, absl::StrCat("Failed to stat ", (shown / name).string()));
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        return errno_status(errno, absl::StrCat("Failed to open ", (shown / name).string()));
      }
      MG_RETURN_IF_ERROR(empty_directory_at(child.get(), shown / name));
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      return errno_status(errno, absl::StrCat("Failed to remove ", (shown / name).string()));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status remove_tree_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& relative) {
  std::vector<std::string> components;
  for (const std::filesystem::path& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat(relative.string(), ": component '", name,
                                                     "' is not a plain name"));
    }
    components.push_back(name);
  }
  if (components.empty() || relative.has_root_directory()) {
    return absl::InvalidArgumentError(
        absl::StrCat(relative.string(), ": component '' is not a plain name"));
  }
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno_status(errno, absl::StrCat("Failed to open ", root.string()));
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT) return absl::OkStatus();
      if (errno == ELOOP || errno == ENOTDIR) {
        return absl::FailedPreconditionError(absl::StrCat(
            relative.string(), ": '", components[i], "' is a link or not a directory"));
      }
      return errno_status(errno, absl::StrCat("Failed to open ", components[i]));
    }
    dir = std::move(next);
  }
  const std::string& last = components.back();
  struct stat info {};
  if (::fstatat(dir.get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return absl::OkStatus();
    return errno_status(errno, absl::StrCat("Failed to stat ", relative.string()));
  }
  if (S_ISDIR(info.st_mode)) {
    UniqueFd tree(::openat(dir.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree.valid()) {
      return errno_status(errno, absl::StrCat("Failed to open ", relative.string()));
    }
    MG_RETURN_IF_ERROR(empty_directory_at(tree.get(), relative));
  }
  if (::unlinkat(dir.get(), last.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return errno_status(errno, absl::StrCat("Failed to remove ", relative.string()));
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::common
