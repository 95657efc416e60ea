#pragma once

#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace marrowgate::common {

// Fills `size` bytes from the operating system's random source (getrandom, blocking only until
// the pool is first initialised; EINTR retried). For tokens, keys and ids that must not be
// guessed. Errno status "getrandom failed" otherwise.
absl::Status fill_os_random(void* data, size_t size);

// `bytes` bytes from the same source as lower-case hexadecimal text (2 * `bytes` digits), for ids
// and tokens spelled as text. The errno status of a failed draw is "getrandom failed", or
// "getrandom failed for <purpose>" when `purpose` is given.
absl::StatusOr<std::string> random_hex(size_t bytes, absl::string_view purpose = {});

// `key` (or a text that holds keys) for a log line: every random part, 16 or more bytes as
// random_hex spells them standing as a word of their own, becomes "<random>"; a digest that
// names something and is followed by '_' (as an artifact id begins a tensor key) stays. Keys,
// tickets and ids whose random part is what makes them a proof of ownership keep their
// readable part in the log and nothing a reader could present.
std::string key_for_log(absl::string_view key);

}  // namespace marrowgate::common
