/*
 * Refuses a source preference that contradicts the permission flags given with it, testing each
 * explicit preference against its own flag alone.
 */
#include "core/store/records/source_preference.h"

#include "absl/strings/str_cat.h"

namespace marrowgate::store::loading {

absl::Status check_source_preference(SourcePreference preference, bool allow_p2p, bool allow_disk,
                                     absl::string_view field_name) {
  if (preference == SourcePreference::kPreferP2P && !allow_p2p) {
    return absl::InvalidArgumentError(
        absl::StrCat(field_name, " disallows P2P but preference=PREFER_P2P was requested"));
  }
  if (preference == SourcePreference::kPreferDisk && !allow_disk) {
    return absl::InvalidArgumentError(
        absl::StrCat(field_name, " disallows disk but preference=PREFER_DISK was requested"));
  }
  // kAuto gets here even with both flags false: it names no source that they could forbid.
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loading
