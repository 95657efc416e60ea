/*
 * Checks which files of a replica directory become the fallback byte space, which directories are
 * refused and with what message, and how the fallback joins a peer source. write_dir creates the
 * files and returns their contents by name, so a test can build the expected byte space itself and
 * compare it with what read_all gets from the source. DeadPeer stands in for a peer whose reads
 * fail, which leaves the directory to supply the bytes.
 */
#include "core/store/materialization/dataplane/loaders/peer_fallback_source.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

namespace fs = std::filesystem;
using testing::make_test_dir;
using testing::pattern_bytes;
using testing::write_file;

struct File {
  std::string name;
  uint64_t size;
};

// Writes `files` into a fresh directory, each with bytes of its own; returns their bytes by name.
std::map<std::string, std::string> write_dir(const fs::path& dir, const std::vector<File>& files) {
  std::map<std::string, std::string> bytes;
  // Changes with each file, so partitions joined in the wrong order would not match the expected
  // bytes.
  uint32_t seed = 1;
  for (const File& f : files) {
    bytes[f.name] = pattern_bytes(f.size, seed++);
    write_file(dir / f.name, bytes[f.name]);
  }
  return bytes;
}

// Reads the whole byte space in one call and expects it to be filled. The checks are EXPECT
// because ASSERT needs a function returning void; after a failed read `value_or` avoids touching a
// missing value.
std::string read_all(SeekableSource& source) {
  std::string out(source.total_bytes(), '\0');
  absl::StatusOr<uint64_t> n = source.read_at(0, out.data(), out.size());
  EXPECT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(n.value_or(0), out.size());
  return out;
}

// The expected bytes are put together from `order`, independently of the code under test, so both
// the choice of files and their sequence are checked.
TEST(FallbackPartitionSourceTest, SelectsDataFilesAsTheDirectoryScanDoes) {
  std::vector<File> twelve;
  std::vector<std::string> twelve_order;
  // Created from 11 down to 0, with sizes 21 down to 10, so neither creation order nor name order
  // gives the right byte space. By name, "tensor.data_10" would come before "tensor.data_2".
  for (int i = 11; i >= 0; --i) twelve.push_back({absl::StrCat("tensor.data_", i), 10u + i});
  for (int i = 0; i <= 11; ++i) twelve_order.push_back(absl::StrCat("tensor.data_", i));
  struct Case {
    const char* name;
    std::vector<File> files;
    uint64_t total_size;
    std::vector<std::string> order;  // files whose bytes form the byte space, in order
    // 0 means the full concatenation. In total_size_wins the files hold 1100 bytes but the space
    // is 1000: the whole first file and 400 bytes of the second.
    uint64_t want_size;
  };
  const Case cases[] = {
      {"numeric_order", twelve, 0, twelve_order, 0},
      {"single_file", {{"tensor.data", 64}}, 0, {"tensor.data"}, 0},
      {"numbered_win_over_single",
       {{"tensor.data", 9}, {"tensor.data_1", 5}, {"tensor.data_0", 7}},
       0,
       {"tensor.data_0", "tensor.data_1"},
       0},
      {"strays_ignored",
       {{"tensor.data_0", 8},
        {"tensor.data_3.tmp", 99},
        {"tensor.data_x", 3},
        {"tensor.dat", 4},
        {"tensor.data_1", 8}},
       0,
       {"tensor.data_0", "tensor.data_1"},
       0},
      {"total_size_wins",
       {{"tensor.data_0", 600}, {"tensor.data_1", 500}},
       1000,
       {"tensor.data_0", "tensor.data_1"},
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_test_dir(c.name);
    auto bytes = write_dir(dir, c.files);
    std::error_code ec;  // where no file takes the name: a directory is never data
    // If directories counted as data, single_file would see a partition numbered 2 and be refused
    // for lacking 0. In numeric_order a file already has this name, and `ec` absorbs that failure
    // instead of throwing.
    fs::create_directory(dir / "tensor.data_2", ec);
    absl::StatusOr<std::shared_ptr<FilePartitionSource>> source =
        open_fallback_partition_source(dir, c.total_size);
    ASSERT_TRUE(source.ok()) << source.status();
    std::string want;
    for (const std::string& name : c.order) want += bytes[name];
    if (c.want_size != 0) want.resize(c.want_size);
    EXPECT_EQ((*source)->total_bytes(), want.size());
    EXPECT_EQ(read_all(**source), want);
  }
}

// Both the code and the exact message are compared, since the message tells which file or number
// made the directory unusable.
TEST(FallbackPartitionSourceTest, RefusesDirectoriesThatCannotServe) {
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* path;  // relative to the case directory; "" for the directory itself
    absl::StatusCode code;
    std::string message;
  };
  // In duplicate_number the tie on 1 is sorted by name, which puts "tensor.data_01" first in the
  // message. In no_first the mismatch is at index 0, where there is no earlier entry to compare
  // with, so it is reported as missing partition 0.
  const Case cases[] = {
      {"no_data",
       {{"tensor.dat", 4}, {"other.bin", 4}},
       "",
       absl::StatusCode::kNotFound,
       "No tensor.data partitions in fallback dir"},
      {"a_file",
       {{"tensor.data", 4}},
       "tensor.data",
       absl::StatusCode::kNotFound,
       "Fallback replica directory not found or not a directory"},
      {"missing",
       {},
       "nowhere",
       absl::StatusCode::kNotFound,
       "Fallback replica directory not found or not a directory"},
      {"duplicate_number",
       {{"tensor.data_0", 4}, {"tensor.data_1", 4}, {"tensor.data_01", 4}},
       "",
       absl::StatusCode::kFailedPrecondition,
       "Fallback replica directory has two partitions numbered 1: tensor.data_01 and "
       "tensor.data_1"},
      {"gap",
       {{"tensor.data_0", 4}, {"tensor.data_2", 4}},
       "",
       absl::StatusCode::kFailedPrecondition,
       "Fallback replica directory is missing partition tensor.data_1"},
      {"no_first",
       {{"tensor.data_1", 4}, {"tensor.data_2", 4}},
       "",
       absl::StatusCode::kFailedPrecondition,
       "Fallback replica directory is missing partition tensor.data_0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_test_dir(c.name);
    write_dir(dir, c.files);
    // Joining the case's path lets one table cover the directory itself, a file inside it and a
    // name that does not exist.
    absl::StatusOr<std::shared_ptr<FilePartitionSource>> source =
        open_fallback_partition_source(dir / c.path, 0);
    EXPECT_EQ(source.status().code(), c.code) << source.status();
    EXPECT_EQ(source.status().message(), c.message);
  }

  // A path the system cannot resolve (a link to itself) is refused with the system's reason.
  const fs::path looped = make_test_dir("looped") / "loop";
  // Following the link fails with ELOOP, which is neither of the two errors treated as "not
  // found". It therefore passes through the errno conversion, which has no specific code for it
  // and gives kUnknown.
  fs::create_directory_symlink(looped, looped);
  absl::StatusOr<std::shared_ptr<FilePartitionSource>> source =
      open_fallback_partition_source(looped, 0);
  EXPECT_EQ(source.status().code(), absl::StatusCode::kUnknown) << source.status();
  // Just the start is compared, because the rest of the message is the system's own error text.
  EXPECT_TRUE(absl::StartsWith(source.status().message(),
                               "Failed to stat fallback replica directory '" + looped.string() +
                                   "'"))
      << source.status();
}

// Fails every read: the peer that is gone.
class DeadPeer final : public SeekableSource {
 public:
  explicit DeadPeer(uint64_t size) : size_(size) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return absl::UnavailableError("gone"); }
  // The size stays known although reads fail, as with a peer that announced its artifact and then
  // went away.
  uint64_t total_bytes() override { return size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t, void*, uint64_t) override {
    return absl::UnavailableError("gone");
  }

 private:
  const uint64_t size_;
};

TEST(FallbackPartitionSourceTest, MuxCompletesFromTheDirectoryOrWarnsAndLeavesTheRemoteAlone) {
  const fs::path good = make_test_dir("good");
  // 300 + 200 bytes match the 500 the peer claims, so the directory can cover the whole artifact.
  auto bytes = write_dir(good, {{"tensor.data_0", 300}, {"tensor.data_1", 200}});
  std::unique_ptr<SeekableSource> mux =
      mux_with_fallback_dir(std::make_shared<DeadPeer>(500), good, 500);
  ASSERT_NE(mux, nullptr);
  // The peer delivers nothing, so these bytes can only have come from the directory, in partition
  // order.
  EXPECT_EQ(read_all(*mux), bytes["tensor.data_0"] + bytes["tensor.data_1"]);

  // A stray partition that would shift bytes refuses the fallback.
  const fs::path gap = make_test_dir("gap");
  write_dir(gap, {{"tensor.data_0", 300}, {"tensor.data_2", 200}});
  // Created before the call below so that its warning is captured.
  common::memory::testing::LogCapture log;
  EXPECT_EQ(mux_with_fallback_dir(std::make_shared<DeadPeer>(500), gap, 500), nullptr);
  // One search string spans the fixed prefix, the status code and the message, so it matches only
  // if they are logged together on one line, and that must happen exactly once.
  EXPECT_EQ(log.count("P2PLoader: fallback dir set but invalid: FAILED_PRECONDITION: Fallback "
                      "replica directory is missing partition tensor.data_1"),
            1);
}

}  // namespace
}  // namespace marrowgate::store::loader
