/*
 * Runs both disk path resolvers against real directories and symbolic links, comparing the exact
 * path or refusal they give. The fixture builds a storage root with sibling directories outside
 * it, and each test adds the links it needs. Where the resolvers must agree, one loop calls both
 * through function pointers; where they differ, an absolute path outside the storage root is
 * refused for a plain disk path and accepted for an import.
 */
#include "daemon/service/materialization/disk_import/materialization_disk_path_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using store::loader::testing::make_test_dir;

class DiskPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because the resolvers return canonical paths: with a link in the temporary
    // directory's own path, the comparisons below would fail.
    base_ = fs::canonical(make_test_dir("disk_path"));
    data_ = base_ / "data";
    fs::create_directories(data_ / "models");
    // Its name begins with "data", so a check by string prefix would wrongly place it inside the
    // storage root.
    fs::create_directories(base_ / "data2");
    fs::create_directories(base_ / "other");
  }
  fs::path base_, data_;
};

TEST_F(DiskPathTest, ConfinesToTheStoragePathByComponents) {
  struct Case {
    std::string disk_path;
    bool disk_ok;    // resolve_disk_path
    bool import_ok;  // resolve_import_disk_path
    // For a path resolve_disk_path refuses, this is the place its error message must name.
    fs::path expected;
  };
  // Of models/a only models exists, so the last part is appended as written. ../other is relative,
  // hence confined for an import as well. The two absolute paths outside data_ are where the
  // resolvers part: relative to data_, the second is ../data2/f, which begins with ".." and so
  // lies outside.
  const Case cases[] = {
      {"models/a", true, true, data_ / "models/a"},
      {"../other", false, false, base_ / "other"},
      {(base_ / "other/x").string(), false, true, base_ / "other/x"},
      {(base_ / "data2/f").string(), false, true, base_ / "data2/f"},
      {data_.string(), true, true, data_},
      {(data_ / "models/../models/b").string(), true, true, data_ / "models/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk_path);
    absl::StatusOr<fs::path> disk = resolve_disk_path(c.disk_path, data_);
    absl::StatusOr<fs::path> import = resolve_import_disk_path(c.disk_path, data_);
    // A wrong outcome ends the test here, before the results are compared.
    ASSERT_EQ(disk.ok(), c.disk_ok) << disk.status();
    ASSERT_EQ(import.ok(), c.import_ok) << import.status();
    if (disk.ok()) {
      EXPECT_EQ(*disk, c.expected);
    }
    if (import.ok()) {
      EXPECT_EQ(*import, c.expected);
    }
    if (!disk.ok()) {
      EXPECT_EQ(disk.status().code(), absl::StatusCode::kInvalidArgument);
      // The message shows where the path leads, not its spelling: ../other is reported as the full
      // path of the sibling directory.
      EXPECT_EQ(disk.status().message(),
                "disk_path must resolve under storage_path: " + c.expected.string() +
                    " (root=" + data_.string() + ")");
    }
  }
}

TEST_F(DiskPathTest, EmptyStoragePathNeedsAbsolutePaths) {
  // The two functions share a signature, so one pointer type serves both.
  for (auto* resolve : {&resolve_disk_path, &resolve_import_disk_path}) {
    absl::StatusOr<fs::path> relative = (*resolve)("x", fs::path());
    EXPECT_EQ(relative.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(relative.status().message(), "storage_path is empty; disk_path must be absolute");
    // Neither x nor y exists: the existing part is made canonical and the rest normalized by text,
    // which cancels x against the ".." after it.
    absl::StatusOr<fs::path> absolute = (*resolve)((base_ / "x/../y").string(), fs::path());
    ASSERT_TRUE(absolute.ok()) << absolute.status();
    EXPECT_EQ(*absolute, base_ / "y");
  }
}

TEST_F(DiskPathTest, ALinkOutOfTheStoragePathIsRefused) {
  // By its text escape/m lies inside the storage root; only following the link shows that it
  // leaves.
  fs::create_directory_symlink(base_ / "other", data_ / "escape");
  absl::StatusOr<fs::path> disk = resolve_disk_path("escape/m", data_);
  EXPECT_EQ(disk.status().code(), absl::StatusCode::kInvalidArgument);
  // Searched for within the message, which also names the root; m need not exist for its
  // destination to be shown.
  EXPECT_NE(disk.status().message().find((base_ / "other/m").string()), std::string::npos);
  // An import may name the target directly by its absolute path, but not reach it through a link
  // beneath the storage root.
  absl::StatusOr<fs::path> import = resolve_import_disk_path("escape/m", data_);
  EXPECT_EQ(import.status().code(), absl::StatusCode::kInvalidArgument);
}

// A link written with an absolute target that stays beneath the storage path (`current ->
// <storage>/models/v3`, as a model's versions are often kept) resolves to that target.
TEST_F(DiskPathTest, AnAbsoluteLinkToAPlaceInsideTheStoragePathIsFollowed) {
  fs::create_directories(data_ / "models/v3");
  fs::create_directory_symlink(data_ / "models/v3", data_ / "current");
  for (auto* resolve : {&resolve_disk_path, &resolve_import_disk_path}) {
    // The absolute spelling is first made relative to the storage root, so both spellings are
    // resolved beneath it in the same way.
    for (const std::string& path : {std::string("current"), (data_ / "current").string()}) {
      SCOPED_TRACE(path);
      absl::StatusOr<fs::path> r = (*resolve)(path, data_);
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(*r, data_ / "models/v3");
    }
  }
}

TEST_F(DiskPathTest, APathWithoutACanonicalFormIsRefusedNotJudgedByItsText) {
  // A loop of links: its canonical form cannot be computed, although its text lies under the
  // storage path.
  fs::create_symlink("loop_b", data_ / "loop_a");
  // Each link names the other, so following either never ends.
  fs::create_symlink("loop_a", data_ / "loop_b");
  for (auto* resolve : {&resolve_disk_path, &resolve_import_disk_path}) {
    absl::StatusOr<fs::path> r = (*resolve)("loop_a/model", data_);
    ASSERT_FALSE(r.ok());
    // The prefix tells this from a missing part: had the loop counted as missing, the search would
    // have fallen back to the storage root and returned loop_a/model beneath it as a success.
    EXPECT_TRUE(absl::StartsWith(r.status().message(), "Failed to canonicalize disk_path: "))
        << r.status();
  }
}

// Where nothing confines the path (an absolute one outside the storage path on import, or no
// storage path at all), one without a canonical form is taken in its lexical form.
TEST_F(DiskPathTest, AnUnconfinedPathWithoutACanonicalFormIsTakenAsWritten) {
  // The loop lies outside data_, so an import given data_ as its storage path has no root to
  // confine it to.
  fs::create_symlink("loop_b", base_ / "other/loop_a");
  fs::create_symlink("loop_a", base_ / "other/loop_b");
  // The extra "." makes the input differ from the expected path, so a match proves that the text
  // was normalized and not just handed back.
  const std::string looped = (base_ / "other/./loop_a/model").string();
  const fs::path lexical = base_ / "other/loop_a/model";
  struct Case {
    const char* name;
    absl::StatusOr<fs::path> (*resolve)(std::string_view, const fs::path&);
    fs::path storage;
  };
  // resolve_disk_path appears only without a storage path, since with one it confines absolute
  // paths too; the last check of this test covers that.
  const Case cases[] = {
      {"import_outside_the_storage_path", &resolve_import_disk_path, data_},
      {"import_without_a_storage_path", &resolve_import_disk_path, fs::path()},
      {"disk_without_a_storage_path", &resolve_disk_path, fs::path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<fs::path> r = c.resolve(looped, c.storage);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(*r, lexical);
  }
  // Confined, it is still refused rather than judged by its text.
  EXPECT_FALSE(resolve_disk_path(looped, data_).ok());
}

}  // namespace
}  // namespace marrowgate::daemon
