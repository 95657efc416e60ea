/*
 * Checks the file helpers against the real filesystem and the kernel's own mappings. The tests
 * that write files or sync directories work in separate directories emptied by fresh_dir, and
 * counting entries afterwards reveals a temporary file left behind. The mapping test lays out
 * pages of two in-memory files in a known order and asks about ranges within them.
 */
#include "core/common/file_util.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  // TEST_TMPDIR must be set in the environment. Leftovers of an earlier run are removed because
  // they would upset the entry counts.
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
  // The zero byte in the middle, with the explicit length of 6, shows that the content is written
  // by length and not cut off as a C string would be.
  ASSERT_TRUE(write_file_atomically(target, std::string("sec\0nd", 6), {.mode = 0640}).ok());
  EXPECT_EQ(read_file(target), std::string("sec\0nd", 6));
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 077 the expected mode would be 0640 & ~077 = 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640 & ~mask);
  // Empty content skips the write loop, yet the old content must still be replaced.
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
    // The counter is shared by the whole process. If the test above ran first, its three writes
    // used 0 to 2 and this write meets the links 3 to 7; run alone, it meets all eight. Both stay
    // well below the 64 names tried.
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
  // The first case fails before a temporary exists. The second gets through open, write, fsync and
  // close, and fails only because a file cannot be renamed over a directory, so it is the one that
  // exercises the cleanup.
  const Case cases[] = {
      {"missing_dir", dir / "no" / "such", absl::StrCat("open failed for ", (dir / "no").string())},
      {"onto_a_directory", dir / "is_dir", absl::StrCat("rename failed for ", dir.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = write_file_atomically(c.target, "x");
    EXPECT_FALSE(status.ok());
    // Only a prefix is compared, because the temporary name in an open error ends in the pid and a
    // changing counter.
    EXPECT_TRUE(absl::StartsWith(status.message(), c.want_prefix)) << status;
  }
  // The temporary for "is_dir" would have been its sibling in `dir`, and so a second entry here.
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

TEST(IsSharedMappingOfTest, OnlyTheFilesOwnSharedPagesAtTheirOffset) {
  const long page = ::sysconf(_SC_PAGESIZE);  // NOLINT(runtime/int)
  // A memfd has an inode and a device like other files, which is what the check compares, so no
  // file on disk is needed.
  const int fd = ::memfd_create("shared-mapping-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8 * page), 0);
  const int other = ::memfd_create("shared-mapping-other", MFD_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::ftruncate(other, 8 * page), 0);
  // Pages 2..5 of the file, then pages 6..7 mapped right behind them (two mappings, one run), then
  // a private mapping of the same file.
  auto* shared = static_cast<char*>(
      ::mmap(nullptr, 7 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2 * page));
  ASSERT_NE(shared, MAP_FAILED);
  // MAP_FIXED replaces pages 4 and 5 of the seven just mapped, so the addresses stay contiguous.
  // The file offsets continue too, but the differing protection keeps this a separate entry in the
  // maps, and the check has to join the two.
  ASSERT_NE(::mmap(shared + 4 * page, 2 * page, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 6 * page),
            MAP_FAILED);
  // The last page of the run now belongs to the other file, so the run of `fd` is six pages long.
  ASSERT_NE(::mmap(shared + 6 * page, page, PROT_READ, MAP_SHARED | MAP_FIXED, other, 0),
            MAP_FAILED);
  auto* copy = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(copy, MAP_FAILED);
  std::vector<char> heap(2 * page);
  struct Case {
    const char* name;
    const void* data;
    uint64_t length, offset;
    int fd;
    bool want;
  };
  const uint64_t p = static_cast<uint64_t>(page);
  // Page k of the run holds file page k + 2. "across two mappings" thus starts at run page 1, file
  // page 3, and its four pages cross the seam at run page 4. "into the other file's mapping"
  // starts correctly at file page 7, but its second page is no longer `fd`'s.
  const Case cases[] = {
      {"inside one mapping", shared + 5, p, 2 * p + 5, fd, true},
      {"across two mappings of one run", shared + p, 4 * p, 3 * p, fd, true},
      {"the whole run", shared, 6 * p, 2 * p, fd, true},
      {"at another offset of the file", shared + 5, p, 5, fd, false},
      {"of another file", shared, p, 2 * p, other, false},
      {"into the other file's mapping", shared + 5 * p, 2 * p, 7 * p, fd, false},
      {"a private mapping", copy, p, 0, fd, false},
      {"heap memory", heap.data(), p, 0, fd, false},
      {"an empty range", shared, 0, 2 * p, fd, false},
      {"a descriptor not open", shared, p, 2 * p, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_shared_mapping_of(c.data, c.length, c.fd, c.offset), c.want) << c.name;
  }
  ::munmap(shared, 7 * page);
  ::munmap(copy, 2 * page);
  ::close(fd);
  ::close(other);
}

}  // namespace
}  // namespace marrowgate::common
