#pragma once

#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

// The source a materialization prefers: the engine's own form of the preference of a request's
// source policy, into which the daemon converts the API's enum where it reads the request. The
// numbers are the API's, so that logs print the same values. Pure and thread-safe.
namespace marrowgate::store::loading {

enum class SourcePreference : uint8_t {
  kAuto = 1,
  kPreferP2P = 2,
  kPreferDisk = 3,
};

// InvalidArgument "<field_name> disallows P2P but preference=PREFER_P2P was requested" (or the
// disk form) when the preference names a source that the flags forbid.
absl::Status check_source_preference(SourcePreference preference, bool allow_p2p, bool allow_disk,
                                     absl::string_view field_name);

}  // namespace marrowgate::store::loading
