#include "core/store/records/source_preference.h"

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loading {
namespace {

// A preference is refused only when it names the one source its own flags forbid; the refusal
// names the field it was given.
TEST(SourcePreferenceTest, RefusesOnlyAPreferredSourceTheFlagsForbid) {
  struct Case {
    const char* name;
    SourcePreference preference;
    bool allow_p2p, allow_disk;
    absl::Status want;
  };
  const Case cases[] = {
      {"auto, nothing allowed", SourcePreference::kAuto, false, false, absl::OkStatus()},
      {"peers allowed", SourcePreference::kPreferP2P, true, false, absl::OkStatus()},
      {"peers forbidden", SourcePreference::kPreferP2P, false, true,
       absl::InvalidArgumentError("policy disallows P2P but preference=PREFER_P2P was requested")},
      {"disk allowed", SourcePreference::kPreferDisk, false, true, absl::OkStatus()},
      {"disk forbidden", SourcePreference::kPreferDisk, true, false,
       absl::InvalidArgumentError(
           "policy disallows disk but preference=PREFER_DISK was requested")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_source_preference(c.preference, c.allow_p2p, c.allow_disk, "policy"), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store::loading
