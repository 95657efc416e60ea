#include "core/store/materialization/dataplane/verification/verify_metadata.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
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

// A failure that names an offset has the bytes of "tensor.data_0" there logged first, as many as
// the file holds up to 16; a file without bytes there, or no such file, logs no dump.
TEST(VerifyMetadataTest, LogsTheFileBytesAtTheOffsetAFailureNames) {
  const auto root = make_test_dir("host_bytes");
  const std::string bytes = pattern_bytes(4096);
  std::string corrupted = bytes;
  corrupted[4096 * 3 / 16] ^= 0x40;  // the fourth sample word, at 768, no key point
  std::string sixteen;
  for (int i = 0; i < 20; ++i) sixteen.push_back(static_cast<char>(i * 0x11));
  struct Case {
    const char* name;
    std::optional<std::string> tail;  // "tensor.data_0" is 768 bytes and then these; none: absent
    std::string dump;                 // the dump line expected, empty for none
  };
  const Case cases[] = {
      {"sixteen_of_twenty", sixteen,
       "Host bytes at offset=768 (16 bytes): [00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff]"},
      {"three_left", std::string("\xde\xad\x0b", 3),
       "Host bytes at offset=768 (3 bytes): [de ad 0b]"},
      {"ends_at_the_offset", std::string(), ""},
      {"no_file", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    ASSERT_TRUE(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).ok());
    if (c.tail.has_value()) write_file(dir / "tensor.data_0", std::string(768, 'x') + *c.tail);
    common::memory::testing::LogCapture log;
    absl::Status s = verify_or_generate_verification_metadata(dir, "", cpu_view(corrupted));
    EXPECT_EQ(s.code(), absl::StatusCode::kDataLoss);
    EXPECT_TRUE(absl::StartsWith(
        s.message(),
        "ARTIFACT_ID_MISMATCH: verification failed: Sample value mismatch at offset 768:"))
        << s;
    EXPECT_EQ(log.count("verification failed for artifact='"), 1) << log.text();
    if (c.dump.empty()) {
      EXPECT_EQ(log.count("Host bytes at offset="), 0) << log.text();
    } else {
      EXPECT_EQ(log.count(c.dump + "\n"), 1) << log.text();
    }
  }
}

// A GPU view is read on its own device, which stays selected; a device that cannot be selected or
// synchronised fails the call with that status before anything is read or written.
TEST(VerifyMetadataTest, ChecksAGpuViewOnItsDevice) {
  namespace fake = cuda::fake_backend;
  const std::string bytes = pattern_bytes(1 << 20);
  void* dev = nullptr;
  ASSERT_TRUE(cuda::set_device(2).ok());
  ASSERT_TRUE(cuda::malloc(&dev, bytes.size()).ok());
  ASSERT_TRUE(cuda::memcpy(dev, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
  const MemoryView gpu{kMemoryLocationGpu, dev, bytes.size(), 2};

  const auto dir = make_test_dir("gpu");
  ASSERT_TRUE(cuda::set_device(0).ok());
  ASSERT_TRUE(verify_or_generate_verification_metadata(dir, "", gpu).ok());
  int current = -1;
  ASSERT_TRUE(cuda::get_device(&current).ok());
  EXPECT_EQ(current, 2);
  // The metadata derived from device memory is that of the same bytes on the host.
  EXPECT_TRUE(verify_or_generate_verification_metadata(dir, "", cpu_view(bytes)).ok());
  static_cast<char*>(dev)[bytes.size() * 13 / 32] ^= 0x40;
  EXPECT_EQ(verify_or_generate_verification_metadata(dir, "", gpu).code(),
            absl::StatusCode::kDataLoss);

  const absl::Status injected = absl::UnavailableError("device lost");
  struct Case {
    const char* name;
    fake::FakeCall call;
    std::string line;
  };
  const Case cases[] = {
      {"select", fake::FakeCall::kSetDevice, "Failed to set CUDA device before verification: "},
      {"synchronize", fake::FakeCall::kDeviceSynchronize,
       "device_synchronize failed before verification: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fresh = make_test_dir(absl::StrCat("gpu_", c.name));
    common::memory::testing::LogCapture log;
    fake::fail_next_calls(c.call, 1, injected);
    EXPECT_EQ(verify_or_generate_verification_metadata(fresh, "", gpu), injected);
    fake::clear_call_failures();
    EXPECT_EQ(log.count(absl::StrCat(c.line, injected.ToString(), "\n")), 1) << log.text();
    EXPECT_FALSE(fs::exists(fresh / "verification.json"));
  }
  EXPECT_TRUE(cuda::free(dev).ok());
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
