#include "core/common/os_random.h"

#include <sys/random.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/hex.h"

namespace marrowgate::common {
namespace {

// errno of the failed getrandom call, 0 when all `size` bytes were filled.
int draw(void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  size_t have = 0;
  while (have < size) {
    const ssize_t n = getrandom(bytes + have, size - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    have += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

absl::Status fill_os_random(void* data, size_t size) {
  if (const int error = draw(data, size); error != 0) {
    return errno_status(error, "getrandom failed");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> random_hex(size_t bytes, absl::string_view purpose) {
  std::string raw(bytes, '\0');
  if (const int error = draw(raw.data(), raw.size()); error != 0) {
    return errno_status(error, purpose.empty() ? std::string("getrandom failed")
                                               : absl::StrCat("getrandom failed for ", purpose));
  }
  return to_lower_hex(raw);
}

}  // namespace marrowgate::common
