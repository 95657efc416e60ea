#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

// Small on-disk artifacts that tests write themselves: safetensors files and artifact
// directories of a few tensors with deterministic bytes.
namespace marrowgate::store::loader::testing {

// A fresh directory under the test's TEST_TMPDIR.
inline std::filesystem::path make_test_dir(const std::string& name) {
  const char* root = std::getenv("TEST_TMPDIR");
  std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : "/tmp") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Descriptors of this process that name `dir` or a file beneath it.
inline int descriptors_under(const std::filesystem::path& dir) {
  int n = 0;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with(dir.string())) ++n;
  }
  return n;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// `path` holding `head` and then a hole up to `size` bytes: a sparse file, which takes no disk
// blocks, so anyone who can write a directory can make one of any size.
inline void write_sparse_file(const std::filesystem::path& path, uint64_t size,
                              const std::string& head = "") {
  ASSERT_NO_FATAL_FAILURE(write_file(path, head));
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file size cap for this process while it lives: a write past it fails with EFBIG whoever
// the user is (root included), so a test can make a file that cannot be written.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    struct rlimit cap = old_;
    cap.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  struct rlimit old_ = {};
  void (*old_signal_)(int) = nullptr;
};

// What a failed check of a load from the directory `dir` says after its reason: the directory,
// to be imported again.
inline std::string import_again(const std::filesystem::path& dir) {
  return absl::StrCat("; the files of ", std::filesystem::canonical(dir).string(),
                      " changed since its import: import it again");
}
// The refusal of a load from `dir` whose bytes do not hash to the data multihash they were
// checked against (the descriptor's or the id's).
inline std::string load_mismatch_in(const std::filesystem::path& dir) {
  return "ARTIFACT_ID_MISMATCH: data_multihash does not match loaded data" + import_again(dir);
}

// The 8-byte little-endian length prefix of a safetensors file.
inline std::string length_prefix(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// Deterministic bytes: byte i is (i * 131 + seed) mod 251.
inline std::string pattern_bytes(uint64_t n, uint32_t seed = 7) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

// A whole safetensors file holding `data` as one U8 tensor "t".
inline std::string safetensors_bytes(const std::string& data) {
  const std::string header = absl::StrCat(R"({"t":{"dtype":"U8","shape":[)", data.size(),
                                          R"(],"data_offsets":[0,)", data.size(), "]}}");
  return length_prefix(header.size()) + header + data;
}

struct FixtureTensor {
  std::string name;
  std::string dtype;  // safetensors token
  std::vector<int64_t> shape;
  uint64_t bytes;
};

// A safetensors file holding `tensors` back to back (data of pattern_bytes(total, seed)); returns
// the data section.
inline std::string write_safetensors(const std::filesystem::path& path,
                                     const std::vector<FixtureTensor>& tensors, uint32_t seed = 7) {
  std::string header = "{";
  uint64_t at = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const FixtureTensor& t = tensors[i];
    std::string shape;
    for (size_t d = 0; d < t.shape.size(); ++d) {
      absl::StrAppend(&shape, d ? "," : "", t.shape[d]);
    }
    absl::StrAppend(&header, i ? "," : "", "\"", t.name, "\":{\"dtype\":\"", t.dtype,
                    "\",\"shape\":[", shape, "],\"data_offsets\":[", at, ",", at + t.bytes, "]}");
    at += t.bytes;
  }
  header += "}";
  std::string data = pattern_bytes(at, seed);
  write_file(path, length_prefix(header.size()) + header + data);
  return data;
}

// Two safetensors files whose canonical layout needs alignment gaps: "model-00001.safetensors"
// holds a F32[3] "a" and a U8[5] "b", "model-00002.safetensors" a BF16[7] "c". Returns the
// canonical byte space a load of the directory yields: a at 0, b at 16, c at 24 (8-byte
// alignment), zeros in the gaps, 38 bytes.
inline std::string write_padded_safetensors_dir(const std::filesystem::path& dir) {
  const std::string first = write_safetensors(dir / "model-00001.safetensors",
                                              {{"a", "F32", {3}, 12}, {"b", "U8", {5}, 5}}, 3);
  const std::string second =
      write_safetensors(dir / "model-00002.safetensors", {{"c", "BF16", {7}, 14}}, 9);
  return first.substr(0, 12) + std::string(4, '\0') + first.substr(12) + std::string(3, '\0') +
         second;
}

}  // namespace marrowgate::store::loader::testing
