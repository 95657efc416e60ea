#include "core/store/materialization/dataplane/metadata/safetensors_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "absl/strings/match.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using testing::FixtureTensor;
using testing::length_prefix;
using testing::make_test_dir;
using testing::write_file;
using testing::write_safetensors;

std::string with_header(const std::string& header, const std::string& data = "") {
  return length_prefix(header.size()) + header + data;
}

// Every hostile file is refused by the layout builder with the named message, and nothing is
// read beyond the file (the sanitizer builds run this table too).
TEST(SafetensorsHeaderTest, RefusesHostileFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::string tensor = R"("t":{"dtype":"U8","shape":[4],"data_offsets":[0,4]})";
  const Case cases[] = {
      {"shorter_than_8", "abc", "Invalid safetensors file: cannot read header length"},
      {"length_past_file", length_prefix(100) + std::string(50, '{'),
       "Invalid safetensors file: data starts beyond EOF"},
      {"length_at_cap_past_file", length_prefix(kMaxSafetensorsHeaderBytes) + "{}",
       "Invalid safetensors file: data starts beyond EOF"},
      {"length_above_cap", length_prefix(kMaxSafetensorsHeaderBytes + 1) + "{}",
       "Safetensors header too large"},
      // A text file: its name and that it is no safetensors file.
      {"git_lfs_pointer",
       "version https://git-lfs.github.com/spec/v1\noid sha256:"
       "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 12345\n",
       "git_lfs_pointer.safetensors': its first 8 bytes give 2336927755350992246 bytes, more than "
       "104857600; it is not a safetensors file"},
      {"empty_header", with_header(""), "Invalid safetensors header JSON"},
      {"not_json", with_header("{\"t\":"), "Invalid safetensors header JSON"},
      {"not_object", with_header("[1,2]"), "must be a JSON object"},
      {"invalid_utf8", with_header("{\"\xc3(\":{}}"), "Invalid safetensors header JSON"},
      {"empty_name", with_header(R"({"":{}})"), "Invalid tensor name in safetensors header"},
      {"dot_name", with_header(R"({".t":{}})"), "Invalid tensor name in safetensors header"},
      {"slash_name", with_header(R"({"a/b":{}})"), "Invalid tensor name in safetensors header"},
      {"backslash_name", with_header(R"({"a\\b":{}})"),
       "Invalid tensor name in safetensors header"},
      {"entry_not_object", with_header(R"({"t":[1]})"), "Malformed safetensors tensor entry"},
      {"missing_offsets", with_header(R"({"t":{"dtype":"U8","shape":[4]}})"),
       "Missing required fields in safetensors tensor meta"},
      {"unsupported_dtype",
       with_header(R"({"t":{"dtype":"f16","shape":[4],"data_offsets":[0,4]}})"),
       "Unsupported safetensors dtype 'f16' for tensor 't' in file '"},
      {"offsets_reversed",
       with_header(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[8,4]}})", std::string(8, 'x')),
       "Invalid data_offsets in safetensors header"},
      {"offsets_three",
       with_header(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[0,4,8]}})",
                   std::string(8, 'x')),
       "Invalid data_offsets in safetensors header"},
      // A shard cut short: the message says which file, which tensor and by how much.
      {"end_past_data_section", with_header("{" + tensor + "}", "xyz"),
       "Invalid data_offsets in safetensors header: tensor 't' in file '"},
      {"end_past_data_section_sizes", with_header("{" + tensor + "}", "xyz"),
       "': ends at 4 but the data section holds 3 bytes (truncated file?)"},
      // Both offsets are valid 64-bit unsigned integers (2^64 itself would parse as a float and
      // fail the type check): only the bound on the data section refuses the end.
      {"end_overflows",
       with_header(
           R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[18446744073709551612,18446744073709551615]}})",
           "abcd"),
       "Invalid data_offsets in safetensors header"},
      {"negative_offset", with_header(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[-4,0]}})"),
       "Invalid data_offsets in safetensors header"},
      {"negative_shape",
       with_header(R"({"t":{"dtype":"U8","shape":[-4],"data_offsets":[0,4]}})", "abcd"),
       "Invalid shape in safetensors header"},
      {"fractional_shape",
       with_header(R"({"t":{"dtype":"U8","shape":[1.5],"data_offsets":[0,4]}})", "abcd"),
       "Invalid shape in safetensors header"},
      {"shape_product_overflows",
       with_header(R"({"t":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,4]}})",
                   "abcd"),
       "Invalid shape in safetensors header: tensor 't' in file '"},
      // Elements fit in 64 bits, their bytes do not.
      {"shape_bytes_overflow",
       with_header(R"({"t":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,4]}})",
                   "abcd"),
       "shape [4611686018427387904] of F64 needs more than 2^64 bytes"},
      // A tensor is exactly its elements: a reader sizing [10, 10] F32 from its shape would read
      // 100 bytes past these 300.
      {"shorter_than_its_shape",
       with_header(R"({"t":{"dtype":"F32","shape":[10,10],"data_offsets":[0,300]}})",
                   std::string(400, 'x')),
       "Safetensors tensor size does not match its shape and dtype: tensor 't' in file '"},
  };
  const auto dir = make_test_dir("hostile");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".safetensors");
    write_file(path, c.bytes);
    auto got = build_source_index_from_safetensors({path});
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument) << got.status();
    EXPECT_NE(got.status().message().find(c.want), std::string::npos) << got.status();
  }
}

// Where and to what size the build hook cuts the file it is called for.
SafetensorsBuildStep build_cut_step;
off_t build_cut_to;

// A file cut while the builder reads it: between the length and the header, inside the header
// once it is read, or in its data once the header is read. The builder sizes the file again after
// the header, so a file that shrank is refused instead of laid out past its end.
TEST(SafetensorsHeaderTest, RefusesAFileCutWhileItIsRead) {
  const std::string header = R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})";
  const off_t data_start = static_cast<off_t>(8 + header.size());
  struct Case {
    const char* name;
    SafetensorsBuildStep step;
    off_t cut_to;
    std::string want;
  };
  const Case cases[] = {
      {"header_cut_before_read", SafetensorsBuildStep::kHeaderInfoRead, data_start - 10,
       "Truncated safetensors header in file '"},
      {"header_cut_after_read", SafetensorsBuildStep::kHeaderRead, data_start - 1,
       "Invalid safetensors layout: data_start > file_size in file '"},
      {"data_cut_after_read", SafetensorsBuildStep::kHeaderRead, data_start + 2,
       "Invalid data_offsets in safetensors header: tensor 't' in file '"},
  };
  const auto dir = make_test_dir("cut");
  set_safetensors_build_hook_for_testing(
      [](SafetensorsBuildStep step, const std::filesystem::path& path) {
        if (step == build_cut_step) {
          ASSERT_EQ(::truncate(path.c_str(), build_cut_to), 0);
        }
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".safetensors");
    write_file(path, with_header(header, "abcd"));
    build_cut_step = c.step;
    build_cut_to = c.cut_to;
    auto got = build_source_index_from_safetensors({path});
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument) << got.status();
    EXPECT_TRUE(absl::StartsWith(got.status().message(), c.want)) << got.status();
  }
  set_safetensors_build_hook_for_testing(nullptr);
  // Uncut, the same file is laid out.
  const auto whole = dir / "whole.safetensors";
  write_file(whole, with_header(header, "abcd"));
  EXPECT_TRUE(build_source_index_from_safetensors({whole}).ok());
}

TEST(SafetensorsHeaderTest, HeaderInfoAcceptsExactBoundaries) {
  const auto dir = make_test_dir("boundaries");
  write_file(dir / "empty.st", length_prefix(0));
  write_file(dir / "two.st", with_header("{}", "ab"));
  for (const auto& [name, want_len, want_bytes] :
       {std::tuple{"empty.st", 0u, 0u}, std::tuple{"two.st", 2u, 2u}}) {
    int fd = ::open((dir / name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto info = read_safetensors_header_info(fd, name);
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ(info->header_len, want_len);
    EXPECT_EQ(info->data_start, want_len + 8);
    EXPECT_EQ(info->data_bytes, want_bytes);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
  }
}

// The length comes first: a descriptor that cannot be read at all fails as a file whose header
// length cannot be read, before its status is asked for.
TEST(SafetensorsHeaderTest, HeaderInfoReadsTheLengthBeforeTheStatus) {
  auto info = read_safetensors_header_info(-1, "gone.safetensors");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(info.status().message(),
            "Invalid safetensors file: cannot read header length in file 'gone.safetensors'");
}

// How much the peak resident set of the process grows while `call` runs, in bytes.
uint64_t peak_growth_of(const std::function<void()>& call) {
  auto status_kib = [](const std::string& key) -> uint64_t {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    }
    return 0;
  };
  std::ofstream("/proc/self/clear_refs") << "5\n";  // the peak starts again from here
  const uint64_t before = status_kib("VmRSS:");
  call();
  const uint64_t peak = status_kib("VmHWM:");
  return peak > before ? (peak - before) << 10 : 0;
}

// The check reads the header's first byte and the file's size, never the header: one at its
// bound (a sparse file, which whoever can write a model directory can make) was read whole, 100
// MiB held for each file a scan opened only to look at that byte.
TEST(SafetensorsHeaderTest, TheHeaderCheckReadsOnlyItsFirstByte) {
  constexpr uint64_t kBound = kMaxSafetensorsHeaderBytes;
  struct Case {
    const char* name;
    std::string first;  // of the header
    uint64_t header_len;
    uint64_t file_bytes;
    std::string want;  // the refusal's start; empty: passes
  };
  const Case cases[] = {
      {"object_at_its_bound", "{", kBound, 8 + kBound, ""},
      {"array_at_its_bound", "[", kBound, 8 + kBound,
       "Malformed safetensors header: must start with '{' in file '"},
      {"empty", "", 0, 8, "Malformed safetensors header: must start with '{' in file '"},
      {"cut_short", "{", kBound, 8 + kBound - 1, "Truncated safetensors header in file '"},
  };
  const auto dir = make_test_dir("check");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".safetensors");
    write_file(path, length_prefix(c.header_len) + c.first);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.file_bytes)), 0);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    absl::Status checked;
    const uint64_t growth = peak_growth_of(
        [&] { checked = check_safetensors_header(fd, c.header_len, path.string()); });
    ::close(fd);
    EXPECT_LT(growth, uint64_t{16} << 20);
    if (c.want.empty()) {
      EXPECT_TRUE(checked.ok()) << checked;
    } else {
      EXPECT_EQ(checked.code(), absl::StatusCode::kInvalidArgument) << checked;
      EXPECT_TRUE(absl::StartsWith(checked.message(), c.want)) << checked;
    }
  }
}

TEST(SafetensorsHeaderTest, LaysFilesOutInNameOrder) {
  const auto dir = make_test_dir("order");
  write_safetensors(dir / "model-00002.safetensors", {{"w2", "F16", {2, 3}, 12}});
  // A tensor-free header still advances the base by its data section.
  write_file(dir / "model-00001.safetensors",
             with_header(R"({"__metadata__":{"format":"pt"},"w1":{"dtype":"BOOL","shape":[3],)"
                         R"("data_offsets":[1,4]}})",
                         "0123456789"));
  auto source = build_source_index_from_safetensors(
      {dir / "model-00002.safetensors", dir / "model-00001.safetensors"});
  ASSERT_TRUE(source.ok()) << source.status();
  EXPECT_EQ(*source,
            R"({"w1":[1,3,[3],[1],"torch.uint8",0],"w2":[10,12,[2,3],[3,1],"torch.float16",0]})");
  EXPECT_EQ(*build_canonical_index_from_safetensors(
                {dir / "model-00001.safetensors", dir / "model-00002.safetensors"}),
            R"({"w1":[0,3,[3],[1],"torch.uint8",0],"w2":[8,12,[2,3],[3,1],"torch.float16",0]})");

  write_safetensors(dir / "dup.safetensors", {{"w2", "U8", {1}, 1}});
  EXPECT_EQ(build_source_index_from_safetensors(
                {dir / "dup.safetensors", dir / "model-00002.safetensors"})
                .status()
                .message(),
            "Duplicate tensor key across safetensors files: tensor 'w2' in file '" +
                (dir / "model-00002.safetensors").string() + "'");

  write_file(dir / "meta.safetensors", with_header(R"({"__metadata__":{}})", "xy"));
  EXPECT_EQ(*build_source_index_from_safetensors({dir / "meta.safetensors"}), "null");
  EXPECT_EQ(build_canonical_index_from_safetensors({dir / "meta.safetensors"}).status().message(),
            "source index JSON must be an object");
  EXPECT_EQ(build_source_index_from_safetensors({}).status().message(),
            "No safetensors files provided");
  EXPECT_EQ(build_source_index_from_safetensors({dir / "missing.safetensors"}).status().code(),
            absl::StatusCode::kNotFound);
}

// Tensors may leave gaps between them, share bytes (tied weights) and hold more bytes than their
// elements: every read stays inside the span the header gives.
TEST(SafetensorsHeaderTest, AcceptsGapsOverlapsAndSpansLongerThanTheShape) {
  const auto dir = make_test_dir("gaps");
  write_file(dir / "m.safetensors",
             with_header(R"({"a":{"dtype":"F16","shape":[2],"data_offsets":[2,6]},)"
                         R"("b":{"dtype":"U8","shape":[4],"data_offsets":[2,6]},)"
                         R"("c":{"dtype":"I64","shape":[0],"data_offsets":[9,9]},)"
                         R"("d":{"dtype":"F16","shape":[3],"data_offsets":[0,8]},)"
                         R"("e":{"dtype":"I32","shape":[],"data_offsets":[0,8]},)"
                         R"("f":{"dtype":"BF16","shape":[0,7],"data_offsets":[8,10]}})",
                         "0123456789"));
  auto source = build_source_index_from_safetensors({dir / "m.safetensors"});
  ASSERT_TRUE(source.ok()) << source.status();
  EXPECT_EQ(*source,
            R"({"a":[2,4,[2],[1],"torch.float16",0],"b":[2,4,[4],[1],"torch.uint8",0],)"
            R"("c":[9,0,[0],[1],"torch.int64",0],"d":[0,8,[3],[1],"torch.float16",0],)"
            R"("e":[0,8,[],[],"torch.int32",0],"f":[8,2,[0,7],[7,1],"torch.bfloat16",0]})");
}

TEST(ContiguousStridesTest, RowMajorWithZeroDims) {
  EXPECT_EQ(contiguous_strides({3, 0, 2}), (std::vector<int64_t>{0, 2, 1}));
  EXPECT_EQ(contiguous_strides({2, 3, 4}), (std::vector<int64_t>{12, 4, 1}));
  EXPECT_TRUE(contiguous_strides({}).empty());
}

}  // namespace
}  // namespace marrowgate::store::loader
