#pragma once

namespace marrowgate::common::testing {

// Whether this program runs under AddressSanitizer. Its allocator aborts on an impossible size
// instead of failing it, and its quarantine keeps freed memory resident for a while, so a bound on
// a process's resident set does not hold under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace marrowgate::common::testing
