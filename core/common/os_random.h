#pragma once

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"

namespace marrowgate::common {

// Fills `size` bytes from the operating system's random source (getrandom, blocking only until
// the pool is first initialised; EINTR retried). For tokens, keys and ids that must not be
// guessed. Errno status "getrandom failed" otherwise.
absl::Status fill_os_random(void* data, size_t size);

// Two 64-bit draws, for ids formatted as 32 hexadecimal digits.
absl::Status os_random_words(uint64_t* first, uint64_t* second);

}  // namespace marrowgate::common
