#include "core/common/os_random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/common/errno_status.h"

namespace marrowgate::common {

absl::Status fill_os_random(void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  size_t have = 0;
  while (have < size) {
    const ssize_t n = getrandom(bytes + have, size - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status(errno, "getrandom failed");
    }
    have += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

absl::Status os_random_words(uint64_t* first, uint64_t* second) {
  uint64_t words[2];
  absl::Status status = fill_os_random(words, sizeof(words));
  if (!status.ok()) return status;
  *first = words[0];
  *second = words[1];
  return absl::OkStatus();
}

}  // namespace marrowgate::common
