#include "core/common/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(std::getenv("TEST_TMPDIR")) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int entries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomicallyTest, ReplacesTheTargetWithTheFinalMode) {
  const fs::path dir = fresh_dir("replace");
  const fs::path target = dir / "id";
  ASSERT_TRUE(write_file_atomically(target, "first").ok());
  ASSERT_TRUE(write_file_atomically(target, std::string("sec\0nd", 6), {.mode = 0640}).ok());
  EXPECT_EQ(read_file(target), std::string("sec\0nd", 6));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640 & ~mask);
  ASSERT_TRUE(write_file_atomically(target, "").ok());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(entries(dir), 1) << "no temporary file is left behind";
}

TEST(WriteFileAtomicallyTest, NeverWritesThroughALink) {
  const fs::path dir = fresh_dir("links");
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  // A link at the target is replaced by the new file, not followed.
  fs::create_symlink(victim, dir / "target");
  // Links planted at the first temporary names are skipped, never opened.
  for (int n = 0; n < 8; ++n) {
    fs::create_symlink(victim, dir / absl::StrCat("target.tmp.", ::getpid(), ".", n));
  }
  ASSERT_TRUE(write_file_atomically(dir / "target", "new").ok());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(read_file(dir / "target"), "new");
}

TEST(WriteFileAtomicallyTest, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  const fs::path dir = fresh_dir("failures");
  struct Case {
    const char* name;
    fs::path target;
    std::string want_prefix;
  };
  fs::create_directories(dir / "is_dir" / "child");
  const Case cases[] = {
      {"missing_dir", dir / "no" / "such", absl::StrCat("open failed for ", (dir / "no").string())},
      {"onto_a_directory", dir / "is_dir", absl::StrCat("rename failed for ", dir.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = write_file_atomically(c.target, "x");
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(absl::StartsWith(status.message(), c.want_prefix)) << status;
  }
  EXPECT_EQ(entries(dir), 1) << "only is_dir";

  AtomicWriteOptions named;
  named.messages.open = "Failed to open temporary file for the record: ";
  const absl::Status status = write_file_atomically(dir / "no" / "such", "x", named);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(absl::StartsWith(status.message(), "Failed to open temporary file for the record: "))
      << status;
}

TEST(FsyncDirectoryTest, SyncsADirectoryAndNamesAMissingOne) {
  const fs::path dir = fresh_dir("sync");
  EXPECT_TRUE(fsync_directory(dir).ok());
  const absl::Status missing = fsync_directory(dir / "missing");
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.message(), absl::StrCat("open failed for ", (dir / "missing").string(),
                                            ": No such file or directory"));
}

}  // namespace
}  // namespace marrowgate::common
