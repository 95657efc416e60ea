#include "core/store/disk_artifact_source.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

namespace fs = std::filesystem;
using testing::make_test_dir;
using testing::pattern_bytes;
using testing::write_file;

constexpr uint64_t kLeaf = 4194304;

std::string multihash_of(const std::string& bytes) {
  auto hash = verification::compute_data_multihash_from_cpu_memory(bytes.data(), bytes.size(), kLeaf);
  EXPECT_TRUE(hash.ok()) << hash.status();
  return hash.ok() ? *hash : "";
}

// A canonical index of one uint8 tensor of `size` bytes at offset 0.
std::string index_of(uint64_t size) {
  return absl::StrCat(R"({"a":[0,)", size, ",[", size, R"(],[1],"torch.uint8",0]})");
}

TEST(OpenDiskArtifactSourceTest, HashesTheBytesTheDirectoryHolds) {
  struct Case {
    const char* name;
    // Files to write: name and content; "<st>" writes a one-tensor safetensors file of `data`.
    std::vector<std::pair<std::string, std::string>> files;
    std::string want_hashed;  // the bytes whose multihash is expected
  };
  const std::string data = pattern_bytes(10000);
  const std::string other = pattern_bytes(3000, 11);
  const Case cases[] = {
      // The index total equals the payload: exactly the payload is hashed.
      {"safetensors_without_index", {{"m.safetensors", "<st>"}}, data},
      // An index that covers less than the payload bounds the hash.
      {"safetensors_index_shorter", {{"m.safetensors", "<st>"}, {"tensor_index.json", index_of(4096)}},
       data.substr(0, 4096)},
      // Partitions are one byte space; padding past the logical size is not hashed.
      {"partitions_with_index",
       {{"tensor.data_0", data.substr(0, 6000)},
        {"tensor.data_1", data.substr(6000) + "padding"},
        {"tensor_index.json", index_of(data.size())}},
       data},
      // Without an index the physical bytes of the partitions are hashed.
      {"partitions_without_index",
       {{"tensor.data_0", data.substr(0, 6000)}, {"tensor.data_1", other}},
       data.substr(0, 6000) + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_test_dir(absl::StrCat("hash_", c.name));
    for (const auto& [name, content] : c.files) {
      write_file(dir / name, content == "<st>" ? testing::safetensors_bytes(data) : content);
    }
    const auto hash = open_disk_artifact_source(dir.string());
    ASSERT_TRUE(hash.ok()) << hash.status();
    EXPECT_EQ(*hash, multihash_of(c.want_hashed));
  }
}

TEST(OpenDiskArtifactSourceTest, HashesSeveralSafetensorsFilesAsOneByteSpace) {
  const fs::path dir = make_test_dir("hash_two_files");
  const std::string first =
      testing::write_safetensors(dir / "model-00001.safetensors", {{"a", "U8", {5000}, 5000}}, 3);
  const std::string second =
      testing::write_safetensors(dir / "model-00002.safetensors", {{"b", "U8", {700}, 700}}, 9);
  const auto hash = open_disk_artifact_source(dir.string());
  ASSERT_TRUE(hash.ok()) << hash.status();
  EXPECT_EQ(*hash, multihash_of(first + second));
}

TEST(OpenDiskArtifactSourceTest, HashesTheCanonicalLayoutWithZerosInItsAlignmentGaps) {
  // The payload alone (31 bytes) is shorter than the canonical layout (38 bytes): gaps after
  // F32[3] and U8[5], and the tensors of two files.
  const fs::path padded = make_test_dir("hash_padded");
  const std::string canonical = testing::write_padded_safetensors_dir(padded);
  const auto hash = open_disk_artifact_source(padded.string());
  ASSERT_TRUE(hash.ok()) << hash.status();
  EXPECT_EQ(*hash, multihash_of(canonical));

  // The canonical order is the names' order, not the files': "a" comes first although the file
  // holds it last.
  const fs::path reordered = make_test_dir("hash_reordered");
  const std::string data = testing::write_safetensors(
      reordered / "m.safetensors", {{"z", "U8", {8}, 8}, {"a", "U8", {8}, 8}});
  const auto reordered_hash = open_disk_artifact_source(reordered.string());
  ASSERT_TRUE(reordered_hash.ok()) << reordered_hash.status();
  EXPECT_EQ(*reordered_hash, multihash_of(data.substr(8) + data.substr(0, 8)));
}

TEST(OpenDiskArtifactSourceTest, RefusesAnIndexLargerThanTheSafetensorsPayload) {
  const fs::path dir = make_test_dir("hash_index_too_large");
  write_file(dir / "m.safetensors", testing::safetensors_bytes(pattern_bytes(100)));
  write_file(dir / "tensor_index.json", index_of(200));
  int calls = 0;
  const auto hash = open_disk_artifact_source(dir.string(), [&](uint64_t, uint64_t) { ++calls; });
  EXPECT_EQ(hash.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(hash.status().message(),
            "tensor_index.json total size exceeds safetensors payload bytes");
  EXPECT_EQ(calls, 0);
}

TEST(OpenDiskArtifactSourceTest, ReportsProgressFromZeroToTheTotal) {
  // Two whole leaves and a partial one.
  const std::string data = pattern_bytes(2 * kLeaf + 123);
  const fs::path dir = make_test_dir("hash_progress");
  write_file(dir / "tensor.data_0", data);
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  const auto hash = open_disk_artifact_source(
      dir.string(), [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(hash.ok()) << hash.status();
  EXPECT_EQ(*hash, multihash_of(data));
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, data.size()}, {kLeaf, data.size()}, {2 * kLeaf, data.size()}, {data.size(), data.size()}};
  EXPECT_EQ(reports, want);
}

TEST(OpenDiskArtifactSourceTest, PassesDirectoryFailuresThrough) {
  const fs::path missing = make_test_dir("hash_missing") / "absent";
  const auto hash = open_disk_artifact_source(missing.string());
  ASSERT_FALSE(hash.ok());
  EXPECT_NE(hash.status().message().find(missing.string()), std::string::npos) << hash.status();
}

}  // namespace
}  // namespace marrowgate::store::loader
