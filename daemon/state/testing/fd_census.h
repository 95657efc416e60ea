#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace marrowgate::daemon::testing {

// Open descriptors of this process (or of the process `proc` names, a pid in decimal) whose
// target starts with `prefix` ("/memfd:", "anon_inode:[pidfd]", "socket:"): the descriptors of
// the component under test, unlike a plain count, which libraries that open files lazily
// disturb. -1 when the table cannot be read.
inline int open_fds_linking_to(std::string_view prefix, const std::string& proc = "self") {
  int n = 0;
  const std::string fd_dir = "/proc/" + proc + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
    if (len > 0 && std::string_view(target, len).substr(0, prefix.size()) == prefix) ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace marrowgate::daemon::testing
