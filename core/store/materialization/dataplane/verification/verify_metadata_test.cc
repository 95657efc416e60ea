#include "core/store/materialization/dataplane/verification/verify_metadata.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "gtest/gtest.h"

namespace marrowgate::store::verification {
namespace {

namespace fs = std::filesystem;
using loader::testing::make_test_dir;
using loader::testing::pattern_bytes;
using loader::testing::read_file;
using loader::testing::write_file;
using loader::testing::write_sparse_file;

MemoryView cpu_view(const std::string& bytes) {
  return {kMemoryLocationCpu, bytes.data(), bytes.size(), {}};
}

TEST(VerifyMetadataTest, GeneratesThenVerifiesAndCatchesOneFlippedByte) {
  const auto dir = make_test_dir("artifact");
  const std::string bytes = pattern_bytes(4 << 20);
  write_file(dir / "tensor.data_0", bytes);
  ASSERT_TRUE(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).ok());
  const std::string written = read_file(dir / "verification.json");
  auto parsed = loader::verification::parse_verification_metadata(written);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->artifact_size, bytes.size());
  EXPECT_NE(parsed->segment_hashes[3], 0u);

  // A second load checks against the file and writes nothing.
  ASSERT_TRUE(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).ok());
  EXPECT_EQ(read_file(dir / "verification.json"), written);

  std::string corrupted = bytes;
  corrupted[bytes.size() * 13 / 32] ^= 0x40;
  absl::Status s = verify_or_generate_verification_metadata(dir, "", cpu_view(corrupted));
  EXPECT_EQ(s.code(), absl::StatusCode::kDataLoss);
  EXPECT_TRUE(absl::StartsWith(s.message(), "ARTIFACT_ID_MISMATCH: verification failed: Segment 3"))
      << s;
}

TEST(VerifyMetadataTest, RegeneratesUnusableOrMismatchedFiles) {
  const auto root = make_test_dir("regenerate");
  const std::string bytes = pattern_bytes(5000);
  struct Case {
    const char* name;
    std::string byte_space;
    std::string file_content;  // written under the byte space's file name first
    uint64_t sparse_size = 0;  // non-zero: then made this long by a hole
  };
  loader::verification::VerificationInfo other;
  other.byte_space_id = "view:b";  // sanitises to the same name as "view_b"
  other.artifact_size = 5000;
  const Case cases[] = {
      {"bad_signature", "", R"({"metadata_signature":"00","artifact_size":5000})"},
      {"empty_file", "", ""},
      {"other_byte_space", "view_b", loader::verification::serialize_verification_metadata(other)},
      // Refused by its size, unread, with a warning that says so.
      {"past_its_bound", "", "{", loader::kMaxVerificationFileBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    const auto file = dir / loader::verification::verification_metadata_file_name(c.byte_space);
    if (c.sparse_size != 0) {
      write_sparse_file(file, c.sparse_size, c.file_content);
    } else {
      write_file(file, c.file_content);
    }
    common::memory::testing::LogCapture log;
    ASSERT_TRUE(verify_or_generate_verification_metadata(dir, c.byte_space, cpu_view(bytes)).ok());
    if (c.sparse_size != 0) {
      EXPECT_EQ(log.count(absl::StrCat("Failed to load verification metadata at '", file.string(),
                                       "': INVALID_ARGUMENT: ", file.string(),
                                       " is too large to read whole: ", c.sparse_size,
                                       " bytes, more than ", loader::kMaxVerificationFileBytes)),
                1)
          << log.text();
    }
    auto parsed = loader::verification::parse_verification_metadata(read_file(file));
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->byte_space_id, c.byte_space);
    EXPECT_EQ(parsed->artifact_size, 5000u);
  }
}

TEST(VerifyMetadataTest, OkWithoutWritingWhenNothingCanBeChecked) {
  const auto dir = make_test_dir("nothing");
  EXPECT_TRUE(
      verify_or_generate_verification_metadata(dir, "", {kMemoryLocationCpu, nullptr, 0, {}}).ok());
  EXPECT_FALSE(fs::exists(dir / "verification.json"));
  // A target that cannot be written: the call still succeeds.
  fs::create_directories(dir / "verification.view_v.json" / "x");
  const std::string bytes = pattern_bytes(100);
  EXPECT_TRUE(verify_or_generate_verification_metadata(dir, "v", cpu_view(bytes)).ok());
  EXPECT_TRUE(fs::is_directory(dir / "verification.view_v.json"));
}

// The process-wide cache: a directory whose metadata file cannot be written is still checked by
// later loads from the cached metadata, and once the file is missing the cached metadata is
// written (a cached persist).
TEST(VerifyMetadataTest, CachedMetadataChecksLaterLoadsAndIsPersistedWhenTheFileIsMissing) {
  const auto dir = make_test_dir("cached");
  const std::string bytes = pattern_bytes(1 << 20);
  common::memory::testing::LogCapture logs(1);
  {
    loader::testing::FileSizeCap cap(16);  // the metadata file cannot be written
    ASSERT_TRUE(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).ok());
  }
  EXPECT_FALSE(fs::exists(dir / "verification.json"));
  EXPECT_EQ(logs.count("verification_metadata_write_failed"), 1);

  std::string corrupted = bytes;
  corrupted[bytes.size() * 13 / 32] ^= 0x40;
  {
    loader::testing::FileSizeCap cap(16);
    EXPECT_EQ(verify_or_generate_verification_metadata(dir, "", cpu_view(corrupted)).code(),
              absl::StatusCode::kDataLoss);
  }
  // The intact bytes once the file can be written: checked against the cache, which is written.
  ASSERT_TRUE(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).ok());
  EXPECT_TRUE(fs::exists(dir / "verification.json"));
  EXPECT_EQ(logs.count("reused=true regenerated=false cache_hit=true"), 1) << logs.text();
  EXPECT_EQ(logs.count("write_attempted=true"), 2);
  EXPECT_EQ(logs.count("verification_metadata_write_succeeded"), 1);
  EXPECT_EQ(logs.count("cached_persist=true\n"), 2);  // the status line and the write line

  // Removed: the next load writes it again from the cache.
  fs::remove(dir / "verification.json");
  ASSERT_TRUE(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).ok());
  EXPECT_TRUE(fs::exists(dir / "verification.json"));
  EXPECT_EQ(logs.count("reused=true regenerated=false cache_hit=true"), 2);
}

TEST(VerifyMetadataTest, RefusesAnInvalidDescriptorFirst) {
  const auto dir = make_test_dir("descriptor");
  write_file(dir / "artifact_descriptor.json", R"({"artifact_id":"cgid:abc"})");
  const std::string bytes = pattern_bytes(100);
  EXPECT_EQ(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_FALSE(fs::exists(dir / "verification.json"));
  EXPECT_EQ(verify_or_generate_verification_metadata(
                dir, "", {kMemoryLocationGpu, bytes.data(), bytes.size(), {}})
                .code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace marrowgate::store::verification
