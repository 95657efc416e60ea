#include "core/common/path_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

struct Case {
  const char* name;
  std::string path;  // relative to the root, or absolute
  int flags;
  absl::StatusCode code;
  std::string resolved;  // relative to the root, when opened
};

// A root with a directory, links that stay inside, and links and names that lead out of it to a
// secret next to it.
class PathBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TEST_TMPDIR");
    base_ = fs::path(tmp != nullptr ? tmp : "/tmp") /
            absl::StrCat("path_beneath_", ::testing::UnitTest::GetInstance()->random_seed(), "_",
                         ::getpid(), "_",
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "a" / "b" / "file") << "inside";
    std::ofstream(base_ / "outside" / "secret") << "secret";
    fs::create_directory_symlink("a", root_ / "link_in");
    fs::create_directory_symlink("../outside", root_ / "link_out");
    fs::create_directory_symlink(root_ / "a", root_ / "absolute_in");
    fs::create_directory_symlink(root_, root_ / "absolute_root");
    fs::create_directory_symlink(base_ / "outside", root_ / "absolute_out");
    fs::create_directory_symlink(root_ / "a" / ".." / ".." / "outside", root_ / "absolute_dot_dot");
    fs::create_symlink("b/file", root_ / "a" / "file_link");
    fs::create_symlink("loop", root_ / "loop");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path expected(const Case& c) const {
    return c.resolved == "." ? root_ : root_ / c.resolved;
  }

  fs::path base_;
  fs::path root_;
};

std::vector<Case> cases(const fs::path& root) {
  using absl::StatusCode;
  return {
      {"plain", "a/b/file", O_RDONLY, StatusCode::kOk, "a/b/file"},
      {"absolute_inside", (root / "a/b/file").string(), O_RDONLY, StatusCode::kOk, "a/b/file"},
      {"directory_through_a_link_inside", "link_in/b", O_PATH | O_DIRECTORY, StatusCode::kOk,
       "a/b"},
      {"file_link_inside", "a/file_link", O_RDONLY, StatusCode::kOk, "a/b/file"},
      {"dot_dot_inside", "a/../a/b/./file", O_RDONLY, StatusCode::kOk, "a/b/file"},
      {"the_root_itself", "", O_PATH | O_DIRECTORY, StatusCode::kOk, "."},
      {"link_out", "link_out/secret", O_RDONLY, StatusCode::kPermissionDenied, ""},
      {"dot_dot_out", "../outside/secret", O_RDONLY, StatusCode::kPermissionDenied, ""},
      {"dot_dot_out_deeper", "a/b/../../../outside/secret", O_RDONLY,
       StatusCode::kPermissionDenied, ""},
      // An absolute link whose text names a place beneath the root is followed there; one that
      // names a place outside is refused, also when it goes out through ".." or comes back in.
      {"absolute_link_inside", "absolute_in/b/file", O_RDONLY, StatusCode::kOk, "a/b/file"},
      {"absolute_link_to_the_root", "absolute_root/a/b/file", O_RDONLY, StatusCode::kOk,
       "a/b/file"},
      {"absolute_link_outside", "absolute_out/secret", O_RDONLY, StatusCode::kPermissionDenied,
       ""},
      {"absolute_link_out_by_dot_dot", "absolute_dot_dot/secret", O_RDONLY,
       StatusCode::kPermissionDenied, ""},
      {"absolute_outside", (root.parent_path() / "outside/secret").string(), O_RDONLY,
       StatusCode::kPermissionDenied, ""},
      {"link_loop", "loop", O_RDONLY, absl::ErrnoToStatus(ELOOP, "").code(), ""},
      {"missing", "a/missing", O_RDONLY, StatusCode::kNotFound, ""},
      {"file_as_directory", "a/b/file/x", O_RDONLY, StatusCode::kFailedPrecondition, ""},
      {"file_opened_as_directory", "a/b/file", O_PATH | O_DIRECTORY,
       StatusCode::kFailedPrecondition, ""},
  };
}

TEST_F(PathBeneathTest, OpensOnlyWhatLiesBeneathTheRoot) {
  for (const Case& c : cases(root_)) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<PathBeneath> opened = open_beneath(root_, c.path, c.flags);
    ASSERT_EQ(opened.status().code(), c.code) << opened.status();
    EXPECT_EQ(is_outside_root(opened.status()),
              c.code == absl::StatusCode::kPermissionDenied);
    if (!opened.ok()) continue;
    EXPECT_EQ(opened->path, expected(c));
    if ((c.flags & O_PATH) == 0) {
      EXPECT_EQ(read_all(opened->fd.get()), "inside");
    }
  }
}

// A whole file read beneath the root keeps open_beneath's rules, and whatever is not a regular
// file (a directory, a FIFO whose open would wait for a writer) is refused without waiting.
TEST_F(PathBeneathTest, ReadsOnlyRegularFilesBeneathTheRoot) {
  for (const Case& c : cases(root_)) {
    if ((c.flags & O_PATH) != 0) continue;
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> read = read_file_beneath(root_, c.path, /*max_bytes=*/64);
    ASSERT_EQ(read.status().code(), c.code) << read.status();
    if (read.ok()) {
      EXPECT_EQ(*read, "inside");
    }
  }
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file_beneath(root_, "fifo", 64).status(),
            absl::FailedPreconditionError("fifo is not a regular file"));
  EXPECT_EQ(read_file_beneath(root_, "a", 64).status(),
            absl::FailedPreconditionError("a is not a regular file"));
}

// A file is read whole up to its bound and refused one byte past it, by its size, before anything
// is allocated for it: a sparse file of 64 GiB (no blocks, as any user can make one) is refused
// at once, where reading it would take the host's memory.
TEST_F(PathBeneathTest, AFileLargerThanItsBoundIsRefusedBeforeItIsHeld) {
  std::ofstream(root_ / "empty");
  std::ofstream(root_ / "sparse");
  ASSERT_EQ(::truncate((root_ / "sparse").c_str(), off_t{64} << 30), 0);
  struct Case {
    const char* name;
    const char* path;
    uint64_t max_bytes;
    absl::StatusOr<std::string> want;
  };
  const Case cases[] = {
      {"empty_at_a_bound_of_zero", "empty", 0, std::string()},
      {"at_the_bound", "a/b/file", 6, std::string("inside")},
      {"one_byte_past_the_bound", "a/b/file", 5,
       absl::FailedPreconditionError("a/b/file is too large to read whole: 6 bytes, more than 5")},
      {"sparse_64_gib", "sparse", 64 << 20,
       absl::FailedPreconditionError(
           "sparse is too large to read whole: 68719476736 bytes, more than 67108864")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_beneath(root_, c.path, c.max_bytes), c.want);
  }
}

// The read itself is bounded, not only the size fstat gives: a file that holds more than it said
// (here one whose size fstat gives as 0, as a file that grows after the check would) is read to
// its end when that is within the bound, and refused once the read passes it.
TEST(ReadOpenedFileTest, TheReadStopsOneBytePastTheBound) {
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(status.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(status.get(), &st), 0);
  ASSERT_EQ(st.st_size, 0);
  absl::StatusOr<std::string> whole = read_opened_file(status.get(), "/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.status();
  EXPECT_TRUE(absl::StartsWith(*whole, "Name:")) << *whole;
  ASSERT_GT(whole->size(), 64u);
  EXPECT_EQ(read_opened_file(status.get(), "/proc/self/status", 64).status(),
            absl::FailedPreconditionError(
                "/proc/self/status is too large to read whole: grew past 64 bytes while it was "
                "read"));
}

// Without openat2 the walk by components keeps the same rules.
TEST_F(PathBeneathTest, TheComponentWalkKeepsTheSameRules) {
  const int root_fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  UniqueFd root(root_fd);
  for (const Case& c : cases(root_)) {
    SCOPED_TRACE(c.name);
    if (fs::path(c.path).is_absolute()) continue;  // open_beneath makes those relative first
    absl::StatusOr<UniqueFd> opened =
        internal::open_beneath_by_components(root.get(), root_, c.path, c.flags);
    ASSERT_EQ(opened.status().code(), c.code) << opened.status();
    EXPECT_EQ(is_outside_root(opened.status()),
              c.code == absl::StatusCode::kPermissionDenied);
    if (!opened.ok()) continue;
    std::error_code ec;
    const fs::path where = fs::read_symlink(absl::StrCat("/proc/self/fd/", opened->get()), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(where, expected(c));
    if ((c.flags & O_PATH) == 0) {
      EXPECT_EQ(read_all(opened->get()), "inside");
    }
  }
}

// What was opened stays what is read: a directory swapped for a link after the open changes
// nothing for names looked up through the descriptor, and messages name the real path.
TEST_F(PathBeneathTest, NamesThroughTheDescriptorFollowTheOpenedDirectory) {
  absl::StatusOr<PathBeneath> dir = open_beneath(root_, "a/b", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir.ok()) << dir.status();
  fs::rename(root_ / "a" / "b", root_ / "a" / "moved");
  fs::create_directory_symlink(base_ / "outside", root_ / "a" / "b");
  std::ifstream in(dir->fd_path() + "/file");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "inside");
  const absl::Status failed =
      absl::NotFoundError(absl::StrCat("Failed to open ", dir->fd_path(), "/missing"));
  EXPECT_EQ(dir->named(failed).message(),
            absl::StrCat("Failed to open ", (root_ / "a" / "b").string(), "/missing"));
  EXPECT_EQ(dir->named(failed).code(), absl::StatusCode::kNotFound);
  // Another descriptor whose number begins with this one's is left alone.
  const absl::Status other = absl::NotFoundError(absl::StrCat(dir->fd_path(), "7/x"));
  EXPECT_EQ(dir->named(other).message(), other.message());
}

// The fixture's root holds links inward and outward; removing trees beneath it never follows
// one, and what lies outside (or is only linked to) stays.
TEST_F(PathBeneathTest, RemovingATreeRemovesLinksAndNeverWhatTheyNameOrAnythingAbove) {
  fs::create_directories(root_ / "t" / "deep" / "er");
  std::ofstream(root_ / "t" / "deep" / "er" / "f") << "x";
  fs::create_directory_symlink("../../outside", root_ / "t" / "deep" / "out");
  fs::create_symlink(base_ / "outside" / "secret", root_ / "t" / "secret_link");
  fs::create_directory_symlink("../outside", root_ / "gone_link");

  struct Removal {
    const char* name;
    std::string relative;
    absl::StatusCode code;
  };
  const Removal removals[] = {
      {"dot", "t/.", absl::StatusCode::kInvalidArgument},
      {"dot_dot", "t/..", absl::StatusCode::kInvalidArgument},
      {"empty_last_component", "t/deep/", absl::StatusCode::kInvalidArgument},
      {"absolute", (root_ / "t").string(), absl::StatusCode::kInvalidArgument},
      {"link_on_the_way", "link_out/secret", absl::StatusCode::kFailedPrecondition},
      {"file_on_the_way", "a/b/file/x", absl::StatusCode::kFailedPrecondition},
      {"missing", "a/missing/x", absl::StatusCode::kOk},
      {"a_link_itself", "gone_link", absl::StatusCode::kOk},
      {"the_tree", "t", absl::StatusCode::kOk},
  };
  for (const Removal& r : removals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(remove_tree_beneath(root_, r.relative).code(), r.code);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "t")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "gone_link")));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));
  EXPECT_TRUE(fs::exists(root_ / "a" / "b" / "file"));
  EXPECT_TRUE(fs::exists(root_ / "link_out"));
}

TEST(CanonicalRootTest, CanonicalLexicalOrEmpty) {
  EXPECT_EQ(canonical_root(""), fs::path());
  EXPECT_EQ(canonical_root("/proc/self/../self"), fs::canonical("/proc/self"));
  EXPECT_EQ(canonical_root("/nonexistent-root/x/../y"), fs::path("/nonexistent-root/y"));
}

TEST(PathIsWithinRootTest, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_within_root("/data/x", "/data"));
  EXPECT_TRUE(path_is_within_root("/data", "/data"));
  EXPECT_FALSE(path_is_within_root("/data2/x", "/data"));
  EXPECT_FALSE(path_is_within_root("/da", "/data"));
  EXPECT_FALSE(path_is_within_root("/data", "/data/"));
  EXPECT_TRUE(path_is_within_root("/data/", "/data/"));
}

}  // namespace
}  // namespace marrowgate::common
