#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace marrowgate::common::testing {

// While alive, this process has no descriptor left: the soft RLIMIT_NOFILE is lowered to just
// above its highest open descriptor and every free number below is taken, so that any call
// that opens one fails with EMFILE. The destructor closes what it took and restores the limit.
// For a test's own thread: other threads that open descriptors meanwhile fail too.
class FilledDescriptorTable {
 public:
  FilledDescriptorTable() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 2;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
      }
      closedir(dir);  // its own descriptor was among them: one more free number, taken below
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 1);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~FilledDescriptorTable() {
    for (int fd : taken_) close(fd);
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FilledDescriptorTable(const FilledDescriptorTable&) = delete;
  FilledDescriptorTable& operator=(const FilledDescriptorTable&) = delete;

  // Whether the table is full: a new descriptor cannot be had.
  bool full() const {
    if (!lowered_) return false;
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    close(fd);
    return false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> taken_;
};

}  // namespace marrowgate::common::testing
