#include "core/store/runtime/metadata/artifact_id.h"

#include "gtest/gtest.h"

namespace marrowgate::store::artifact_id {
namespace {

// The store's names reach the one set of rules; the rules themselves are tested beside them.
TEST(StoreArtifactIdTest, ClassifiesTheThreeKinds) {
  EXPECT_EQ(classify("mi2:"), ArtifactIdKind::kMi2);
  EXPECT_EQ(classify("cgid:x"), ArtifactIdKind::kCgid);
  EXPECT_EQ(classify("msa1:"), ArtifactIdKind::kMsa1);
  EXPECT_EQ(classify("msa1"), ArtifactIdKind::kUnknown);
  EXPECT_EQ(static_cast<int>(ArtifactIdKind::kMsa1), 3);
  EXPECT_TRUE(is_byte_artifact_cgid("cgid:byte_artifact~"));
  EXPECT_FALSE(validate_byte_artifact_cgid("cgid:byte_artifact~").ok());
}

}  // namespace
}  // namespace marrowgate::store::artifact_id
