#include "core/common/gpu/artifact_hash_gpu.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/gpu/artifact_hash_gpu_internal.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/nvrtc_library.h"
#include "gtest/gtest.h"

// The leaf kernel compiled for the host, with the device qualifiers reduced to plain C++ and one
// block of one thread, so the very code that NVRTC compiles can be checked against the host
// digest here.
namespace host_kernel {
struct Dim3 {
  unsigned x;
};
static const Dim3 blockIdx{0}, threadIdx{0}, blockDim{1}, gridDim{1};
#define __constant__ static const
#define __device__
#define __forceinline__ inline
#define __global__
#define MG_SHA256_KERNEL(...) __VA_ARGS__
#include "core/common/gpu/sha256_leaf_kernel.inc"
#undef MG_SHA256_KERNEL
#undef __global__
#undef __forceinline__
#undef __device__
#undef __constant__
}  // namespace host_kernel

namespace marrowgate::common {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(EffectiveLeafChunkBytesTest, AdaptsTheDefaultAndClampsOtherRequests) {
  struct Case {
    uint64_t total, requested, want;
  };
  const Case cases[] = {
      {1ull << 30, 4 * kMiB, 512 * 1024},     // 1 GiB: 2,048 leaves of 512 KiB
      {4293918720ull, 4 * kMiB, 512 * 1024},  // not above the 1 MiB threshold
      {4293918721ull, 4 * kMiB, kMiB},        // 4,096 leaves of 1 MiB
      {8587837440ull, 4 * kMiB, kMiB},
      {8587837441ull, 4 * kMiB, 2 * kMiB},
      {17175674880ull, 4 * kMiB, 2 * kMiB},
      {17175674881ull, 4 * kMiB, 4 * kMiB},
      {20ull << 30, 4 * kMiB, 4 * kMiB},  // 5,120 leaves of 4 MiB
      {100, 4 * kMiB, 512 * 1024},
      {1ull << 30, 1000, 960},
      {1ull << 30, 1, 64},
      {1ull << 30, 64, 64},
      {1ull << 30, 64 * kMiB, 64 * kMiB},
      {1ull << 30, 64 * kMiB + 100, 64 * kMiB},
      {1ull << 30, 0, 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " / " << c.requested);
    EXPECT_EQ(effective_leaf_chunk_bytes(c.total, c.requested), c.want);
  }
}

TEST(GpuBufferMultihashTest, RefusesBadArguments) {
  int dummy = 0;
  struct Case {
    const void* ptr;
    size_t size;
    size_t leaf;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, 8, 64, "GPU pointer is null"},
      {&dummy, 0, 64, "Cannot hash empty GPU buffer"},
      {&dummy, (size_t{1} << 40) + 1, 64, "GPU buffer too large for hashing: 1099511627777 bytes"},
      // Exactly 2^40 bytes passes the size check and meets the next one.
      {&dummy, size_t{1} << 40, 0, "leaf_chunk_bytes must be > 0"},
      {&dummy, 8, 0, "leaf_chunk_bytes must be > 0"},
      {&dummy, 8, 67108865, "Chunk size too large: 67108865 (max: 67108864)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    absl::StatusOr<std::string> result = compute_gpu_buffer_multihash(c.ptr, c.size, 0, c.leaf);
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(result.status().message(), c.message);
  }
}

std::string host_multihash(const std::vector<uint8_t>& bytes, uint64_t leaf) {
  std::vector<std::vector<uint8_t>> digests;
  uint64_t offset = 0;
  for (uint64_t n : leaf_sizes(bytes.size(), leaf)) {
    digests.push_back(sha256(bytes.data() + offset, n));
    offset += n;
  }
  return encode_multihash(tree_hash(digests));
}

TEST(GpuBufferMultihashTest, SimulatedBackendMatchesTheHostAtTheChosenLeafSize) {
  struct Case {
    const char* name;
    size_t size;
    size_t requested;
    uint64_t host_leaf;
  };
  const Case cases[] = {
      {"shorter_than_a_leaf", 100, 4 * kMiB, 4 * kMiB},
      {"last_leaf_one_byte", 129, 64, 64},
      {"default_request_adapts", 3 * kMiB, 4 * kMiB, 512 * 1024},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(cuda::set_device(0).ok());
    void* device = nullptr;
    ASSERT_TRUE(cuda::malloc(&device, bytes.size()).ok());
    ASSERT_TRUE(
        cuda::memcpy(device, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
    ASSERT_TRUE(cuda::set_device(1).ok());
    absl::StatusOr<std::string> gpu = compute_gpu_buffer_multihash(device, c.size, 0, c.requested);
    ASSERT_TRUE(gpu.ok()) << gpu.status();
    EXPECT_EQ(*gpu, host_multihash(bytes, c.host_leaf));
    int current = -1;
    ASSERT_TRUE(cuda::get_device(&current).ok());
    EXPECT_EQ(current, 0);  // the entry leaves the hashed device selected
    ASSERT_TRUE(cuda::free(device).ok());
  }
  // The adaptive choice is why the default request differs from the host's 4 MiB leaves here.
  std::vector<uint8_t> zeros(3 * kMiB, 0);
  EXPECT_NE(host_multihash(zeros, 512 * 1024), host_multihash(zeros, 4 * kMiB));
}

TEST(GpuBufferMultihashTest, SimulatedBackendSkipsTheKernelPath) {
  int dummy = 0;
  EXPECT_EQ(gpu_hash_internal::compute_gpu_tree_hash(&dummy, 8, 64, 0).status().code(),
            absl::StatusCode::kUnimplemented);
  EXPECT_TRUE(prewarm_gpu_hash_kernel(0).ok());
  EXPECT_TRUE(prewarm_gpu_hash_kernels().ok());
  EXPECT_EQ(prewarm_gpu_hash_kernel(-1).code(), absl::StatusCode::kInvalidArgument);
  // A device the backend does not have: the selection's failure, naming the ordinal.
  absl::StatusOr<std::string> unknown = compute_gpu_buffer_multihash(&dummy, 8, 1000, 64);
  EXPECT_EQ(unknown.status().code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(absl::StartsWith(unknown.status().message(), "Failed to set CUDA device 1000: "))
      << unknown.status();
}

absl::Status fail_one_and_three(int device) {
  if (device == 1) return absl::ResourceExhaustedError("out of memory");
  if (device == 3) return absl::InternalError("bad");
  return absl::OkStatus();
}
absl::Status throws_standard(int device) {
  if (device == 2) throw std::runtime_error("boom");
  return absl::OkStatus();
}
absl::Status throws_other(int device) {
  if (device == 0) throw 42;
  return absl::OkStatus();
}

TEST(PrewarmTest, TheFirstFailingDeviceDecides) {
  struct Case {
    absl::Status (*prewarm)(int);
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {&fail_one_and_three, absl::StatusCode::kResourceExhausted,
       "GPU hash NVRTC prewarm failed for device 1: out of memory"},
      {&throws_standard, absl::StatusCode::kInternal,
       "GPU hash NVRTC prewarm failed for device 2: GPU hash NVRTC prewarm threw for device 2: "
       "boom"},
      {&throws_other, absl::StatusCode::kInternal,
       "GPU hash NVRTC prewarm future failed for device 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    absl::Status status = gpu_hash_internal::prewarm_devices_in_parallel(4, c.prewarm);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(UnsupportedPtxHintTest, NamesBothVersionsAndAdvisesWhenBothAreKnown) {
  using gpu_hash_internal::NvrtcVersion;
  const std::string fixed =
      "NVRTC generated PTX that the loaded NVIDIA driver rejected (unsupported PTX version). This "
      "usually means the NVRTC toolkit is newer than the installed driver.";
  struct Case {
    const char* name;
    std::optional<NvrtcVersion> nvrtc;
    std::optional<int> driver;
    std::string tail;
  };
  const Case cases[] = {
      {"neither_known", std::nullopt, std::nullopt, ""},
      {"nvrtc_only", NvrtcVersion{13, 0}, std::nullopt, " NVRTC version 13.0."},
      {"driver_only", std::nullopt, 12081, " Driver reports version 12.8.1."},
      {"both", NvrtcVersion{13, 0}, 12080,
       " NVRTC version 13.0. Driver reports version 12.8. Update the driver to a release that "
       "supports CUDA 13.0 or align NVRTC with the installed driver."},
      {"no_driver_installed", NvrtcVersion{12, 9}, 0,
       " NVRTC version 12.9. Driver reports version unknown. Update the driver to a release that "
       "supports CUDA 12.9 or align NVRTC with the installed driver."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_hash_internal::unsupported_ptx_hint(c.nvrtc, c.driver), fixed + c.tail);
  }
  EXPECT_EQ(gpu_hash_internal::driver_version_text(13000), "13.0");
  EXPECT_EQ(gpu_hash_internal::driver_version_text(12081), "12.8.1");
  EXPECT_EQ(gpu_hash_internal::driver_version_text(-1), "unknown");
}

TEST(Sha256LeafKernelTest, EveryLeafDigestEqualsTheHostDigest) {
  std::mt19937 rng(11);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Sizes around the padding boundaries (55/56/64 bytes) and leaves that do not divide the data.
  for (uint64_t total : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    for (uint64_t leaf : {64u, 128u, 960u}) {
      SCOPED_TRACE(::testing::Message() << total << " bytes in leaves of " << leaf);
      const std::vector<uint64_t> lengths = leaf_sizes(total, leaf);
      std::vector<uint8_t> digests(32 * lengths.size(), 0);
      host_kernel::marrowgate_sha256_leaf_kernel(data.data(), leaf, total, digests.data(),
                                                 static_cast<uint32_t>(lengths.size()));
      for (size_t i = 0; i < lengths.size(); ++i) {
        std::vector<uint8_t> want = sha256(data.data() + i * leaf, lengths[i]);
        EXPECT_EQ(std::vector<uint8_t>(digests.begin() + 32 * i, digests.begin() + 32 * (i + 1)),
                  want)
            << "leaf " << i;
      }
    }
  }
}

TEST(Sha256LeafKernelTest, CompilesToPtxWithNvrtc) {
  absl::Status loaded = cuda::nvrtc_library().load_status();
  if (!loaded.ok()) GTEST_SKIP() << "no NVRTC on this machine (CUDA toolkit absent): " << loaded;
  absl::StatusOr<std::string> ptx = gpu_hash_internal::compile_sha256_ptx(9, 0);
  ASSERT_TRUE(ptx.ok()) << ptx.status();
  EXPECT_NE(ptx->find(".entry marrowgate_sha256_leaf_kernel"), std::string::npos);
}

}  // namespace
}  // namespace marrowgate::common
