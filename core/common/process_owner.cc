#include "core/common/process_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "absl/strings/str_cat.h"

namespace marrowgate::common {

std::string owner_text(const ProcessOwner& owner) {
  return owner.start_time.has_value() ? absl::StrCat(owner.pid, "@", *owner.start_time)
                                      : absl::StrCat(owner.pid, "@?");
}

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

ProcessOwner current_owner(int32_t pid) { return ProcessOwner{pid, process_start_time(pid)}; }

}  // namespace marrowgate::common
