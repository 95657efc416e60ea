/*
 * Draws bytes from the kernel's random source and turns them into a status or hexadecimal text,
 * and masks such text in log lines. Both drawing functions share one loop, which reports a bare
 * errno so that each caller can word its own error. The masking draws nothing: it recognises
 * random parts purely by their digits, length and neighbouring characters.
 */
#include "core/common/os_random.h"

#include <sys/random.h>

#include <cerrno>

#include "absl/strings/ascii.h"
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
    // getrandom may return fewer bytes than asked, so the next call continues behind those already
    // filled.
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

std::string key_for_log(absl::string_view key) {
  constexpr size_t kMinRandomDigits = 32;
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto is_word = [](char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)); };
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    // A run can start only at the beginning of a word. In "reg_" the 'e' follows 'r' and is copied
    // singly, while a digit after '_' starts a run, since '_' is not a word character here.
    if (!is_hex(key[i]) || (i > 0 && is_word(key[i - 1]))) {
      out.push_back(key[i++]);
      continue;
    }
    size_t end = i;
    while (end < key.size() && is_hex(key[end])) ++end;
    // A readable part of the key (an artifact id that is a digest) is followed by '_'.
    const bool random = end - i >= kMinRandomDigits &&
                        (end == key.size() || (!is_word(key[end]) && key[end] != '_'));
    if (random) {
      out.append("<random>");
    } else {
      out.append(key.data() + i, end - i);
    }
    // Resuming at the end of the run judges it as a whole; 31 digits before a space are copied
    // unchanged.
    i = end;
  }
  return out;
}

}  // namespace marrowgate::common
