#include "core/common/process_owner.h"

// current_owner opens a process descriptor first and reads the start time by pid after it: the
// descriptor fixes the process, and the pid names that same process for as long as the process
// has not been reaped (a pid is handed out again only after that), which a null signal through
// the descriptor asks once the start time is read. A start time that may be a newcomer's is not
// kept.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ostream>

#include "absl/strings/str_cat.h"

namespace marrowgate::common {
namespace {

// The magic number of the file system that holds process descriptors on kernels with pidfs.
constexpr int64_t kPidfsMagic = 0x50494446;

int open_pidfd(int32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The process behind `fd` has been reaped (its pid may be another process's by now).
bool reaped(int fd) {
  return syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string owner_text(const ProcessOwner& owner) {
  std::string text = owner.start_time.has_value() ? absl::StrCat(owner.pid, "@", *owner.start_time)
                                                  : absl::StrCat(owner.pid, "@?");
  if (owner.pidfs_inode.has_value()) absl::StrAppend(&text, "#", *owner.pidfs_inode);
  return text;
}

void PrintTo(const ProcessOwner& owner, std::ostream* out) { *out << owner_text(owner); }

std::optional<uint64_t> start_time_in_stat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the fields are
  // counted from the last ')'; the state is field 3, the start time field 22.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  constexpr int kStartTimeField = 22, kFirstFieldAfterName = 3;
  for (int field = kFirstFieldAfterName; !rest.empty(); ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::string_view value = rest.substr(0, rest.find(' '));
    rest.remove_prefix(value.size());
    if (field < kStartTimeField) continue;
    uint64_t start = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
      return std::nullopt;
    }
    return start;
  }
  return std::nullopt;
}

std::optional<uint64_t> process_start_time(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = absl::StrCat("/proc/", pid, "/stat");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The name is at most 16 bytes, so the first 22 fields fit well within this.
  char text[1024];
  ssize_t n = 0;
  do {
    n = read(fd, text, sizeof(text));
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::nullopt;
  return start_time_in_stat(std::string_view(text, static_cast<size_t>(n)));
}

bool is_pidfs_descriptor(int fd) {
  // A 32-bit kernel numbers pidfs inodes in 32 bits (with a generation beside), which wrap.
  if constexpr (sizeof(void*) < sizeof(uint64_t)) {
    return false;
  } else {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && static_cast<int64_t>(fs.f_type) == kPidfsMagic;
  }
}

bool pidfs_inodes_available() {
  static const bool available = [] {
    const int fd = open_pidfd(getpid());
    if (fd < 0) return false;
    const bool pidfs = is_pidfs_descriptor(fd);
    close(fd);
    return pidfs;
  }();
  return available;
}

std::optional<uint64_t> pidfd_inode(int fd) {
  struct stat st {};
  if (fd < 0 || !pidfs_inodes_available() || fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_ino);
}

std::optional<uint64_t> pidfs_inode(int32_t pid) {
  if (pid <= 0 || !pidfs_inodes_available()) return std::nullopt;
  const int fd = open_pidfd(pid);
  if (fd < 0) return std::nullopt;
  const std::optional<uint64_t> inode = pidfd_inode(fd);
  close(fd);
  return inode;
}

ProcessOwner current_owner(int32_t pid) {
  if (pid <= 0) return ProcessOwner{pid, std::nullopt, std::nullopt};
  const int fd = pidfs_inodes_available() ? open_pidfd(pid) : -1;
  if (fd < 0) return ProcessOwner{pid, process_start_time(pid), std::nullopt};
  ProcessOwner owner{pid, process_start_time(pid), pidfd_inode(fd)};
  if (owner.start_time.has_value() && reaped(fd)) owner.start_time.reset();
  close(fd);
  return owner;
}

std::optional<bool> same_process(const ProcessOwner& a, const ProcessOwner& b) {
  if (a.pid != b.pid) return false;
  bool compared = false;
  for (const auto& [x, y] :
       {std::pair(a.pidfs_inode, b.pidfs_inode), std::pair(a.start_time, b.start_time)}) {
    if (!x.has_value() || !y.has_value()) continue;
    if (*x != *y) return false;
    compared = true;
  }
  if (!compared) return std::nullopt;
  return true;
}

}  // namespace marrowgate::common
