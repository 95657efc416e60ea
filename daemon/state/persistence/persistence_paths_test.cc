#include "daemon/state/persistence/persistence_paths.h"

#include <string>

#include "gtest/gtest.h"

namespace marrowgate::daemon::persistence_paths {
namespace {

TEST(PersistencePathsTest, Mi2IdsSplitAtTheFirstColonAfterThePrefixOrAreRefused) {
  struct Case {
    const char* id;
    const char* index;  // null: refused with `message`
    const char* data;
    const char* message;
  };
  constexpr char kStart[] = "artifact_id must start with mi2:";
  constexpr char kForm[] = "artifact_id must be of form mi2:<index_multihash>:<data_multihash>";
  constexpr char kBoth[] = "artifact_id must include index and data multihash";
  const Case cases[] = {
      {"", nullptr, nullptr, kStart},
      {"mi2", nullptr, nullptr, kStart},
      {"cgid:a:b", nullptr, nullptr, kStart},
      {"MI2:a:b", nullptr, nullptr, kStart},
      {"mi2:", nullptr, nullptr, kForm},
      {"mi2:abc", nullptr, nullptr, kForm},
      {"mi2::x", nullptr, nullptr, kBoth},
      {"mi2:x:", nullptr, nullptr, kBoth},
      {"mi2:a:b", "a", "b", ""},
      {"mi2:a:b:c", "a", "b:c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    absl::StatusOr<std::pair<std::string, std::string>> parsed = parse_mi2_artifact_id(c.id);
    if (c.index == nullptr) {
      EXPECT_TRUE(absl::IsInvalidArgument(parsed.status())) << parsed.status();
      EXPECT_EQ(parsed.status().message(), c.message);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->first, c.index);
    EXPECT_EQ(parsed->second, c.data);
  }
}

TEST(PersistencePathsTest, SegmentsAreSanitizedAndRelativePathsStayBeneathTheRoot) {
  EXPECT_EQ(sanitize_path_segment(""), "unnamed");
  EXPECT_EQ(sanitize_path_segment("a/b:c"), "a_b_c");
  EXPECT_EQ(sanitize_path_segment(".."), "..");  // and so refused as a path below
  EXPECT_EQ(by_key_name_tag("cgid:byte_artifact~x"), "cgid_byte_ar");
  EXPECT_EQ(by_key_name_tag("mi2:idx:0123456789abcdef"), "0123456789ab");
  struct Case {
    const char* path;
    bool safe;
  };
  const Case cases[] = {
      {"clusters/c1/objects/a", true}, {"", false},   {"/etc/x", false},
      {"clusters/../x", false},        {"./x", false}, {"clusters/c1/..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe);
  }
}

}  // namespace
}  // namespace marrowgate::daemon::persistence_paths
