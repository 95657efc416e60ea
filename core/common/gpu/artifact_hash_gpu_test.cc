/*
 * Checks GPU artifact hashing against the host SHA-256 tree hash at three levels: the leaf kernel
 * run as plain C++, the simulated CUDA backend, and the full kernel path on a scripted GPU.
 * ScriptedGpu installs itself as the hashing platform, answers driver and NVRTC calls from its
 * script and records them, so a test sets the script, makes the call, then compares result, call
 * order and leftover resources. Its launches run the host-compiled kernel, which means digests on
 * that path are really computed and can be compared with host_multihash. Device selection is per
 * thread and kernels are cached per context, so each ScriptedGpu starts with a context handle not
 * used before.
 */
#include "core/common/gpu/artifact_hash_gpu.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/gpu/artifact_hash_gpu_internal.h"
#include "core/common/gpu/gpu_hash_platform.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_driver_api.h"
#include "core/cuda/nvrtc_library.h"
#include "gtest/gtest.h"

// The leaf kernel compiled for the host, with the device qualifiers reduced to plain C++ and one
// block of one thread, so the very code that NVRTC compiles can be checked against the host
// digest here.
namespace host_kernel {
// Has x alone, so the kernel text compiles here only as long as it reads no other dimension of the
// CUDA index variables.
struct Dim3 {
  unsigned x;
};
// The one thread of the one block has to produce all the leaves by itself; the digest comparison
// in Sha256LeafKernelTest depends on a single kernel call filling the whole digest array.
static const Dim3 blockIdx{0}, threadIdx{0}, blockDim{1}, gridDim{1};
// The kernel's tables become file-local constants, and these macros are undefined again after the
// include so that they cannot alter later code.
#define __constant__ static const
#define __device__
#define __forceinline__ inline
#define __global__
// Variadic because commas in the kernel text would otherwise split it into several macro
// arguments; the expansion puts the text back as ordinary code.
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

// A 4 MiB request is treated as the default and adapts to the total size. The other requests in
// the table are rounded down to a multiple of 64 and held between 64 bytes and 64 MiB, and a
// request of 0 gives 4 MiB.
TEST(EffectiveLeafChunkBytesTest, AdaptsTheDefaultAndClampsOtherRequests) {
  struct Case {
    uint64_t total, requested, want;
  };
  // The switch points lie at 4,095 leaves of the next larger size: 4,095 x 1 MiB = 4293918720
  // still gets 512 KiB leaves and one byte more gets 1 MiB. The same holds at 4,095 x 2 MiB =
  // 8587837440 and 4,095 x 4 MiB = 17175674880. For the clamped requests, 1000 becomes 15 x 64 =
  // 960, and 64 MiB + 100 is cut to the 64 MiB maximum.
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

// The entry is stricter than effective_leaf_chunk_bytes: a leaf size of 0 or one above 64 MiB is
// refused here, while that function would turn it into a usable size. The sizes given do not
// describe dummy, so these checks have to come before any read through the pointer.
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
  // Code and full text are both compared, since the messages carry the offending number, such as
  // 2^40 + 1 = 1099511627777.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    absl::StatusOr<std::string> result = compute_gpu_buffer_multihash(c.ptr, c.size, 0, c.leaf);
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(result.status().message(), c.message);
  }
}

// Builds the expected multihash from the host functions: one SHA-256 per leaf, the digests folded
// by tree_hash, the root encoded. With 129 bytes and a leaf of 64 the leaves are 64, 64 and 1
// bytes at offsets 0, 64 and 128. The leaf size is used as given, without adaptation or rounding,
// so the caller must pass the size the GPU side will settle on.
std::string host_multihash(const std::vector<uint8_t>& bytes, uint64_t leaf) {
  std::vector<std::vector<uint8_t>> digests;
  uint64_t offset = 0;
  for (uint64_t n : leaf_sizes(bytes.size(), leaf)) {
    digests.push_back(sha256(bytes.data() + offset, n));
    offset += n;
  }
  return encode_multihash(tree_hash(digests));
}

// Runs the public entry over memory from the simulated CUDA backend, with no ScriptedGpu
// installed, and compares with host_multihash.
TEST(GpuBufferMultihashTest, SimulatedBackendMatchesTheHostAtTheChosenLeafSize) {
  struct Case {
    const char* name;
    size_t size;
    size_t requested;
    uint64_t host_leaf;
  };
  // The 100-byte case may name 4 MiB as its host leaf although the entry adapts to 512 KiB,
  // because data shorter than either size is one and the same leaf. The 3 MiB case does depend on
  // the choice: it is cut into six leaves of 512 KiB.
  const Case cases[] = {
      {"shorter_than_a_leaf", 100, 4 * kMiB, 4 * kMiB},
      {"last_leaf_one_byte", 129, 64, 64},
      {"default_request_adapts", 3 * kMiB, 4 * kMiB, 512 * 1024},
  };
  // A fixed seed gives the same bytes on each run, so a failure can be reproduced.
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
    // Moves the thread off the buffer's device, so the check for device 0 below passes only if the
    // entry selects that device itself.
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
  // Six leaves of 512 KiB against a single leaf of 3 MiB: the tree shape enters the hash, so equal
  // bytes give different results.
  EXPECT_NE(host_multihash(zeros, 512 * 1024), host_multihash(zeros, 4 * kMiB));
}

// On the simulated backend the kernel path answers Unimplemented and prewarming succeeds with
// nothing to compile, yet a negative ordinal is still refused.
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

// Fails for two devices with different codes, so the test can tell which of them was reported.
absl::Status fail_one_and_three(int device) {
  if (device == 1) return absl::ResourceExhaustedError("out of memory");
  if (device == 3) return absl::InternalError("bad");
  return absl::OkStatus();
}
absl::Status throws_standard(int device) {
  if (device == 2) throw std::runtime_error("boom");
  return absl::OkStatus();
}
// Throws an int, which is not a std::exception and so carries no message to pass on.
absl::Status throws_other(int device) {
  if (device == 0) throw 42;
  return absl::OkStatus();
}

// Device 1 is expected to win over device 3 even though the calls run in parallel, so the report
// follows device order and not finishing order. The failing status keeps its code under a prefix
// naming the device, while an exception becomes Internal.
TEST(PrewarmTest, TheFirstFailingDeviceDecides) {
  struct Case {
    absl::Status (*prewarm)(int);
    absl::StatusCode code;
    const char* message;
  };
  // A std::exception shows two prefixes, one from where it was caught and one from the collecting
  // loop, and keeps its what() text. The thrown int leaves just the device number to report.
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
    // Four devices, so that ordinals 0 to 3 are tried and each failing one lies within the range.
    absl::Status status = gpu_hash_internal::prewarm_devices_in_parallel(4, c.prewarm);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

// A version that is not known at all leaves out its sentence, and the advice needs both. A driver
// value of 0 counts as given: it prints as unknown and the advice still follows.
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
  // The driver number packs major x 1000 + minor x 10 + patch, and a patch of 0 is not printed:
  // 12081 is 12.8.1, while 13000 is 13.0.
  EXPECT_EQ(gpu_hash_internal::driver_version_text(13000), "13.0");
  EXPECT_EQ(gpu_hash_internal::driver_version_text(12081), "12.8.1");
  EXPECT_EQ(gpu_hash_internal::driver_version_text(-1), "unknown");
}

// Calls the host-compiled kernel directly, so a wrong digest here points at the kernel code and
// not at the launch or copy code around it. SHA-256 padding adds at least 9 bytes, so 55 bytes
// still fit one 64-byte block and 56 need two; 119 and 120 are the same boundary one block later.
TEST(Sha256LeafKernelTest, EveryLeafDigestEqualsTheHostDigest) {
  std::mt19937 rng(11);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Sizes around the padding boundaries (55/56/64 bytes) and leaves that do not divide the data.
  for (uint64_t total : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    // The leaf sizes are multiples of 64, like those effective_leaf_chunk_bytes gives. A total of
    // 1000 makes 16 leaves at 64, the last of 40 bytes, and two at 960, again ending with 40.
    for (uint64_t leaf : {64u, 128u, 960u}) {
      SCOPED_TRACE(::testing::Message() << total << " bytes in leaves of " << leaf);
      const std::vector<uint64_t> lengths = leaf_sizes(total, leaf);
      // Digests are packed at 32 bytes each in leaf order, so leaf i occupies bytes 32i to 32i +
      // 31.
      std::vector<uint8_t> digests(32 * lengths.size(), 0);
      host_kernel::marrowgate_sha256_leaf_kernel(data.data(), leaf, total, digests.data(),
                                                 static_cast<uint32_t>(lengths.size()));
      for (size_t i = 0; i < lengths.size(); ++i) {
        // Just the last leaf can be short, so leaf i starts at i * leaf whatever its own length.
        std::vector<uint8_t> want = sha256(data.data() + i * leaf, lengths[i]);
        EXPECT_EQ(std::vector<uint8_t>(digests.begin() + 32 * i, digests.begin() + 32 * (i + 1)),
                  want)
            << "leaf " << i;
      }
    }
  }
}

// Uses the real NVRTC when the machine has it and skips otherwise. The kernel name must appear
// unmangled in the PTX, because the module lookup asks for it by that plain name.
TEST(Sha256LeafKernelTest, CompilesToPtxWithNvrtc) {
  absl::Status loaded = cuda::nvrtc_library().load_status();
  if (!loaded.ok()) GTEST_SKIP() << "no NVRTC on this machine (CUDA toolkit absent): " << loaded;
  absl::StatusOr<std::string> ptx = gpu_hash_internal::compile_sha256_ptx(9, 0);
  ASSERT_TRUE(ptx.ok()) << ptx.status();
  EXPECT_NE(ptx->find(".entry marrowgate_sha256_leaf_kernel"), std::string::npos);
}

// The kernel path, on a GPU that answers as scripted.

using cuda::CUcontext;
using cuda::CUfunction;
using cuda::CUmodule;
using cuda::CUresult;
using cuda::nvrtcProgram;
using cuda::nvrtcResult;

// Driver result codes as plain numbers; the scripted driver returns 0 for success.
constexpr CUresult kNotInitialized = 3;
// This code and kInvalidHandle are the launch results that the retry test expects to lead to a
// fresh compile; kIllegalAddress is expected to be reported at once.
constexpr CUresult kInvalidContext = 201;
constexpr CUresult kUnsupportedPtx = 222;
constexpr CUresult kInvalidHandle = 400;
constexpr CUresult kNotFound = 500;
constexpr CUresult kIllegalAddress = 700;
constexpr nvrtcResult kNvrtcCompilation = 6;
// The PTX text handed from the scripted compiler to the scripted driver, which checks that it
// arrives unchanged. Sizes are taken with sizeof, which counts the terminating NUL that the string
// comparison needs.
constexpr char kFakePtx[] = "// ptx of the leaf kernel";

// The arguments of one launch as the driver received them. The handles are kept for comparison and
// are never dereferenced here.
struct Launch {
  unsigned grid_x, grid_y, grid_z, block_x, block_y, block_z, shared_bytes;
  cuda::cudaStream_t stream;
  CUfunction function;
};

// A GPU and compiler answering as scripted: device memory is host memory, a launch runs the leaf
// kernel compiled for the host over its parameters, and NVRTC "compiles" to a fixed text. Set the
// script before the call under test; every call is recorded. Installed for its lifetime. The
// device selection is per thread, as the runtime's is; the script and records take a lock, since
// the all-device prewarm calls from pool threads.
class ScriptedGpu final : public gpu_hash_internal::GpuHashPlatform {
 public:
  // Starts from a compute 9.0 device with two multiprocessors and a new context, and fills the
  // driver table before installing itself. Resetting the device affects just the constructing
  // thread, so a test that wants another caller device has to set it afterwards.
  ScriptedGpu() {
    instance_ = this;
    current_device_ = 0;
    prop.major = 9;
    prop.minor = 0;
    prop.multiProcessorCount = 2;
    new_context();
    table_.cuCtxGetCurrent = &ctx_get_current;
    table_.cuModuleLoadData = &module_load_data;
    table_.cuModuleGetFunction = &module_get_function;
    table_.cuLaunchKernel = &launch_kernel;
    table_.cuModuleUnload = &module_unload;
    table_.cuGetErrorName = &error_name;
    table_.cuGetErrorString = &error_string;
    gpu_hash_internal::install_platform_for_testing(this);
  }
  // Withdraws the platform before clearing instance_, because the static entry points dereference
  // that pointer.
  ~ScriptedGpu() override {
    gpu_hash_internal::install_platform_for_testing(nullptr);
    instance_ = nullptr;
  }

  // A context never seen before, so that the next hash compiles afresh.
  void new_context() {
    // Static, so the count runs on across instances: a handle reused by a later test could find a
    // kernel cached by an earlier one and skip the compile that test counts. The first handle is
    // 0x10000 + 16 = 0x10010.
    static uintptr_t contexts = 0;
    context_ = reinterpret_cast<CUcontext>(uintptr_t{0x10000} + 16 * ++contexts);
  }
  // Returned by reference so that a test can set the caller's device without leaving a set_device
  // entry in the records. It reaches the calling thread's value alone.
  static int& current_device() { return current_device_; }

  // Script. `failures` by call: "set_device(N)", "get_device", "get_device_count",
  // "get_device_properties", "malloc", "free", "memcpy", "memcpy_async", "stream_create",
  // "stream_destroy", "stream_synchronize", "device_synchronize", "driver", or an NVRTC entry
  // name for its resolution.
  int device_count = 4;
  cuda::cudaDeviceProp prop{};
  // A scripted failure applies to each call of that name for as long as it stays in the map,
  // unlike the queues below, which are used up one answer at a time. A name not in the map
  // succeeds.
  absl::flat_hash_map<std::string, absl::Status> failures;
  bool null_context = false;
  CUresult ctx_result = 0, module_load_result = 0, get_function_result = 0;
  std::deque<CUresult> launch_results;  // the next launches' answers; none left: run the kernel
  nvrtcResult create_result = 0;
  std::deque<nvrtcResult> compile_results;  // none left: success
  std::string compile_log;

  // Records.
  std::vector<std::string> calls;
  std::vector<Launch> launches;
  std::vector<std::vector<std::string>> compile_options;
  // The thread of each compile, which shows whether prewarming ran on the caller or on another
  // thread.
  std::vector<std::thread::id> compile_threads;
  std::string program_name;
  // Created and loaded count successes only, so a refused creation or load does not upset the
  // balance with the destroyed and unloaded counts.
  int programs_created = 0, programs_destroyed = 0, modules_loaded = 0, modules_unloaded = 0;
  // Raised by a successful creation and lowered by each release, so 0 after a call means that
  // everything made was given back.
  int live_allocations = 0, live_streams = 0;
  unsigned stream_flags = 0;

  // Lists the ordinals asked for, in call order and including calls that were scripted to fail. It
  // reads the records without the lock, so use it after the call under test has returned.
  std::vector<int> set_device_calls() const {
    std::vector<int> devices;
    for (const std::string& call : calls) {
      int device = 0;
      // sscanf yields 1 only when the text before the number matches, so entries such as
      // "get_device" are passed over.
      if (std::sscanf(call.c_str(), "set_device(%d)", &device) == 1) devices.push_back(device);
    }
    return devices;
  }
  // Matches the whole entry, so "memcpy" is not satisfied by "memcpy_async". Names with arguments
  // must include them, as in "cuModuleGetFunction(...)".
  bool called(std::string_view name) const {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }
  // Whether `first` was called, and before any `second`.
  bool called_before(std::string_view first, std::string_view second) const {
    auto a = std::find(calls.begin(), calls.end(), first);
    // The second search stops at the first `first`, and reaching that point means no `second` came
    // earlier. The result is also true when `second` was never called, and false when `first` was
    // not.
    return a != calls.end() && std::find(calls.begin(), a, second) == a;
  }

  // Answering false sends the hash down the kernel path, which the simulated backend skips.
  bool is_fake_backend() override { return false; }
  // A failed selection leaves the thread on its earlier device. The ordinal is not checked against
  // device_count, so range checks seen in tests come from the code under test.
  absl::Status set_device(int device) override {
    absl::Status s = call_(absl::StrCat("set_device(", device, ")"));
    if (s.ok()) current_device_ = device;
    return s;
  }
  absl::Status get_device(int* device) override {
    MG_RETURN_IF_ERROR(call_("get_device"));
    *device = current_device_;
    return absl::OkStatus();
  }
  absl::Status get_device_count(int* count) override {
    MG_RETURN_IF_ERROR(call_("get_device_count"));
    *count = device_count;
    return absl::OkStatus();
  }
  absl::Status get_device_properties(int, cuda::cudaDeviceProp* out) override {
    MG_RETURN_IF_ERROR(call_("get_device_properties"));
    *out = prop;
    return absl::OkStatus();
  }
  // The scripted failure is consulted before allocating, so a refused call leaves nothing to
  // release. The lock is taken afterwards because call_ takes and drops it itself and absl::Mutex
  // is not reentrant.
  absl::Status malloc(void** ptr, size_t bytes) override {
    MG_RETURN_IF_ERROR(call_("malloc"));
    *ptr = new uint8_t[bytes];
    absl::MutexLock lock(&mu_);
    ++live_allocations;
    return absl::OkStatus();
  }
  absl::Status free(void* ptr) override {
    delete[] static_cast<uint8_t*>(ptr);  // released even when the free is said to fail
    absl::MutexLock lock(&mu_);
    --live_allocations;
    return call_locked_("free");
  }
  // Device memory is host memory here, so both directions are a plain copy and the kind is
  // ignored. The std:: qualifier below is needed, since the bare name would find this member.
  absl::Status memcpy(void* dst, const void* src, size_t bytes, cuda::cudaMemcpyKind) override {
    MG_RETURN_IF_ERROR(call_("memcpy"));
    std::memcpy(dst, src, bytes);
    return absl::OkStatus();
  }
  // Copies at once, so a caller that forgot to wait would still see correct bytes; that is why the
  // tests check the recorded order of copy and wait.
  absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cuda::cudaMemcpyKind,
                            cuda::cudaStream_t) override {
    MG_RETURN_IF_ERROR(call_("memcpy_async"));
    std::memcpy(dst, src, bytes);
    return absl::OkStatus();
  }
  // Handles are non-null, the first being 0x5001, which lets a test tell an own stream from the
  // default one, passed as null.
  absl::Status stream_create_with_flags(cuda::cudaStream_t* stream, unsigned flags) override {
    MG_RETURN_IF_ERROR(call_("stream_create"));
    absl::MutexLock lock(&mu_);
    stream_flags = flags;
    ++live_streams;
    *stream = reinterpret_cast<cuda::cudaStream_t>(uintptr_t{0x5000} + live_streams);
    return absl::OkStatus();
  }
  // The stream counts as gone even when the destroy is scripted to fail, as with free, so the live
  // count shows whether the release was attempted.
  absl::Status stream_destroy(cuda::cudaStream_t) override {
    absl::MutexLock lock(&mu_);
    --live_streams;
    return call_locked_("stream_destroy");
  }
  absl::Status stream_synchronize(cuda::cudaStream_t) override {
    return call_("stream_synchronize");
  }
  absl::Status device_synchronize() override { return call_("device_synchronize"); }
  absl::StatusOr<int> runtime_driver_version() override { return 12080; }

  // Looks up the failure without recording a call, so asking for the driver does not show in
  // calls; the NVRTC resolutions behave the same way.
  absl::Status driver_loaded() override {
    absl::MutexLock lock(&mu_);
    return failure_("driver");
  }
  const cuda::DriverApi& driver() override { return table_; }

  absl::StatusOr<cuda::NvrtcVersionFn> nvrtc_version() override {
    return resolve_("nvrtcVersion", &nvrtc_version_entry);
  }
  absl::StatusOr<cuda::NvrtcCreateProgramFn> nvrtc_create_program() override {
    return resolve_("nvrtcCreateProgram", &create_program);
  }
  absl::StatusOr<cuda::NvrtcDestroyProgramFn> nvrtc_destroy_program() override {
    return resolve_("nvrtcDestroyProgram", &destroy_program);
  }
  absl::StatusOr<cuda::NvrtcCompileProgramFn> nvrtc_compile_program() override {
    return resolve_("nvrtcCompileProgram", &compile_program);
  }
  absl::StatusOr<cuda::NvrtcGetPtxSizeFn> nvrtc_get_ptx_size() override {
    return resolve_("nvrtcGetPTXSize", &get_ptx_size);
  }
  absl::StatusOr<cuda::NvrtcGetPtxFn> nvrtc_get_ptx() override {
    return resolve_("nvrtcGetPTX", &get_ptx);
  }
  absl::StatusOr<cuda::NvrtcGetProgramLogSizeFn> nvrtc_get_program_log_size() override {
    return resolve_("nvrtcGetProgramLogSize", &get_program_log_size);
  }
  absl::StatusOr<cuda::NvrtcGetProgramLogFn> nvrtc_get_program_log() override {
    return resolve_("nvrtcGetProgramLog", &get_program_log);
  }
  absl::StatusOr<cuda::NvrtcGetErrorStringFn> nvrtc_get_error_string() override {
    return resolve_("nvrtcGetErrorString", &nvrtc_error_string);
  }

 private:
  // Hands back a copy of the scripted status, or OK when the name has none.
  absl::Status failure_(const std::string& call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = failures.find(call);
    return it == failures.end() ? absl::OkStatus() : it->second;
  }
  // Records the call whether or not it fails. The failure is looked up first because the string is
  // moved into the records afterwards.
  absl::Status call_locked_(std::string call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    absl::Status s = failure_(call);
    calls.push_back(std::move(call));
    return s;
  }
  absl::Status call_(std::string call) {
    absl::MutexLock lock(&mu_);
    return call_locked_(std::move(call));
  }
  // Gives out the address of a static entry point, or the failure scripted under its NVRTC name.
  // This fails the lookup of the entry, not a call through it.
  template <typename Fn>
  absl::StatusOr<Fn> resolve_(const std::string& name, Fn fn) {
    absl::MutexLock lock(&mu_);
    MG_RETURN_IF_ERROR(failure_(name));
    return fn;
  }

  // The driver's and NVRTC's entry points, answering for the installed instance.
  static ScriptedGpu& self() { return *instance_; }
  // null_context reports success with a null handle, which is a different case from ctx_result
  // failing the query. The same handle is given whichever device is selected, and the all-device
  // prewarm is still expected to compile once per device.
  static CUresult ctx_get_current(CUcontext* context) {
    absl::MutexLock lock(&self().mu_);
    self().calls.push_back("cuCtxGetCurrent");
    if (self().ctx_result != 0) return self().ctx_result;
    *context = self().null_context ? nullptr : self().context_;
    return 0;
  }
  // Each successful load gets a new handle, 0x90001 for the first of an instance, so a recompiled
  // kernel can be told from the stale one.
  static CUresult module_load_data(CUmodule* module, const void* image) {
    absl::MutexLock lock(&self().mu_);
    self().calls.push_back("cuModuleLoadData");
    EXPECT_STREQ(static_cast<const char*>(image), kFakePtx);
    if (self().module_load_result != 0) return self().module_load_result;
    *module = reinterpret_cast<CUmodule>(uintptr_t{0x90000} + ++self().modules_loaded);
    return 0;
  }
  // The function handle is the module's own value, so comparing two launches' functions compares
  // the modules they came from.
  static CUresult module_get_function(CUfunction* function, CUmodule module, const char* name) {
    absl::MutexLock lock(&self().mu_);
    self().calls.push_back(absl::StrCat("cuModuleGetFunction(", name, ")"));
    if (self().get_function_result != 0) return self().get_function_result;
    *function = reinterpret_cast<CUfunction>(module);  // one function per module
    return 0;
  }
  static CUresult module_unload(CUmodule) {
    absl::MutexLock lock(&self().mu_);
    ++self().modules_unloaded;
    return 0;
  }
  // Records the launch before deciding its result, so refused launches are counted too. An
  // accepted launch finishes all its work before returning, and the recorded grid and block sizes
  // have no influence on the digests.
  static CUresult launch_kernel(CUfunction function, unsigned gx, unsigned gy, unsigned gz,
                                unsigned bx, unsigned by, unsigned bz, unsigned shared,
                                cuda::cudaStream_t stream, void** params, void** extra) {
    absl::MutexLock lock(&self().mu_);
    self().calls.push_back("cuLaunchKernel");
    self().launches.push_back(Launch{gx, gy, gz, bx, by, bz, shared, stream, function});
    EXPECT_EQ(extra, nullptr);
    // A queued 0 is used up like any other answer but lets the kernel run; an error returns with
    // the digest array untouched.
    if (!self().launch_results.empty()) {
      const CUresult result = self().launch_results.front();
      self().launch_results.pop_front();
      if (result != 0) return result;
    }
    // As in cuLaunchKernel, each params entry points to an argument's value, so the two buffers
    // need one more dereference than the numbers. The order and widths must match the kernel's
    // signature: data, 64-bit leaf size, 64-bit total, digests, 32-bit leaf count.
    host_kernel::marrowgate_sha256_leaf_kernel(
        static_cast<const uint8_t*>(*static_cast<const void* const*>(params[0])),
        *static_cast<uint64_t*>(params[1]), *static_cast<uint64_t*>(params[2]),
        static_cast<uint8_t*>(*static_cast<void**>(params[3])), *static_cast<uint32_t*>(params[4]));
    return 0;
  }
  // Reports success for any code; one missing from kCuErrors leaves *text as the caller set it.
  static CUresult error_name(CUresult error, const char** text) {
    for (const auto& [code, name, description] : kCuErrors) {
      if (code == error) *text = name;
    }
    return 0;
  }
  static CUresult error_string(CUresult error, const char** text) {
    for (const auto& [code, name, description] : kCuErrors) {
      if (code == error) *text = description;
    }
    return 0;
  }
  // Reports NVRTC 13.0, which is newer than the 12.8 that runtime_driver_version gives as 12080.
  static nvrtcResult nvrtc_version_entry(int* major, int* minor) {
    *major = 13;
    *minor = 0;
    return 0;
  }
  // A refused creation still records the program name but is not counted as created. The programs
  // share one handle, so they can be counted but not told apart.
  static nvrtcResult create_program(nvrtcProgram* program, const char* source, const char* name,
                                    int headers, const char* const*, const char* const*) {
    absl::MutexLock lock(&self().mu_);
    EXPECT_EQ(source, sha256_leaf_kernel_source());
    EXPECT_EQ(headers, 0);
    self().program_name = name;
    if (self().create_result != 0) return self().create_result;
    ++self().programs_created;
    *program = reinterpret_cast<nvrtcProgram>(uintptr_t{0x70000});
    return 0;
  }
  static nvrtcResult destroy_program(nvrtcProgram* program) {
    absl::MutexLock lock(&self().mu_);
    ++self().programs_destroyed;
    *program = nullptr;
    return 0;
  }
  // Copies the option strings, because the caller's array need not outlive the call. A queued 0
  // means success for that compile, so {0, kNvrtcCompilation} lets the first pass and fails the
  // second.
  static nvrtcResult compile_program(nvrtcProgram, int count, const char* const* options) {
    absl::MutexLock lock(&self().mu_);
    self().compile_options.emplace_back(options, options + count);
    self().compile_threads.push_back(std::this_thread::get_id());
    if (self().compile_results.empty()) return 0;
    const nvrtcResult result = self().compile_results.front();
    self().compile_results.pop_front();
    return result;
  }
  // Includes the terminating NUL, as NVRTC's own size does; get_ptx then writes exactly this many
  // bytes into the caller's buffer.
  static nvrtcResult get_ptx_size(nvrtcProgram, size_t* size) {
    *size = sizeof(kFakePtx);
    return 0;
  }
  static nvrtcResult get_ptx(nvrtcProgram, char* ptx) {
    std::memcpy(ptx, kFakePtx, sizeof(kFakePtx));
    return 0;
  }
  // The log as NVRTC gives it: NUL-terminated, a size of 1 when empty.
  static nvrtcResult get_program_log_size(nvrtcProgram, size_t* size) {
    absl::MutexLock lock(&self().mu_);
    *size = self().compile_log.size() + 1;
    return 0;
  }
  static nvrtcResult get_program_log(nvrtcProgram, char* log) {
    absl::MutexLock lock(&self().mu_);
    // Copies one byte past the text to bring the NUL along, matching the size reported above.
    std::memcpy(log, self().compile_log.c_str(), self().compile_log.size() + 1);
    return 0;
  }
  static const char* nvrtc_error_string(nvrtcResult result) {
    return result == kNvrtcCompilation ? "NVRTC_ERROR_COMPILATION" : nullptr;
  }

  struct CuError {
    CUresult code;
    const char* name;
    const char* description;
  };
  // Supplies the two halves of the driver error text, which the tests expect in the form
  // "cuCtxGetCurrent - CUDA_ERROR_NOT_INITIALIZED: initialization error".
  static constexpr CuError kCuErrors[] = {
      {kNotInitialized, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
      {kInvalidContext, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
      {kUnsupportedPtx, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION",
       "the provided PTX was compiled with an unsupported toolchain."},
      {kInvalidHandle, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
      {kNotFound, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
      {kIllegalAddress, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
  };

  // The driver and NVRTC entry points are plain function pointers with no room for an object, so
  // they find the script through this pointer. It allows one instance at a time.
  static inline ScriptedGpu* instance_ = nullptr;
  // Each thread begins at device 0 and changes just its own selection, so pool threads do not
  // disturb the caller's device.
  static inline thread_local int current_device_ = 0;
  // Held by the callbacks while they use the script queues, counters and records. Tests touch
  // those members directly, before the call and after it has returned.
  absl::Mutex mu_;
  CUcontext context_ = nullptr;
  cuda::DriverApi table_;
};

// The public entry puts this before a kernel path failure and keeps the status code; direct calls
// to compute_gpu_tree_hash do not show it.
constexpr char kNoFallback[] = "GPU hashing unavailable; CPU fallback disabled: ";

// The same size and seed give the same bytes each time, so expected hashes are stable between
// runs.
std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Follows a successful hash from leaf size through compile options and launch shape to the release
// of its resources, then repeats it to check the kernel cache.
TEST(GpuKernelPathTest, HashesEveryLeafOnTheDeviceAndFoldsTheDigestsOnTheHost) {
  struct Case {
    const char* name;
    size_t size;
    size_t requested;
    int multiprocessors;
    int major, minor;
    uint64_t want_leaf;
    unsigned want_grid;
  };
  // The grid is the leaf count divided by 512 threads per block, rounded up, with at most 8 blocks
  // per multiprocessor and at least 1. So 1,025 leaves need 3 blocks, and 4,097 would need 9 but
  // one multiprocessor allows 8. A count of 0 gives a single block. The 2,500 bytes at 960 make
  // leaves of 960, 960 and 580.
  const Case cases[] = {
      {"one_short_leaf", 100, 4 * kMiB, 2, 9, 0, 512 * 1024, 1},
      {"last_leaf_one_byte", 129, 64, 2, 8, 6, 64, 1},
      {"leaf_rounded_down", 2500, 1000, 2, 9, 0, 960, 1},
      {"leaves_past_one_block", 1025 * 64, 64, 80, 9, 0, 64, 3},
      {"grid_capped_at_eight_per_multiprocessor", 4097 * 64, 64, 1, 9, 0, 64, 8},
      {"no_multiprocessor_count", 1025 * 64, 64, 0, 9, 0, 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu;
    gpu.prop.multiProcessorCount = c.multiprocessors;
    gpu.prop.major = c.major;
    gpu.prop.minor = c.minor;
    const std::vector<uint8_t> bytes = random_bytes(c.size, 3);

    // The host vector can be passed as a device pointer because the scripted GPU's kernel reads
    // ordinary memory.
    absl::StatusOr<std::string> hash =
        compute_gpu_buffer_multihash(bytes.data(), c.size, 2, c.requested);
    ASSERT_TRUE(hash.ok()) << hash.status();
    EXPECT_EQ(*hash, host_multihash(bytes, c.want_leaf));
    EXPECT_EQ(ScriptedGpu::current_device(), 2);  // the entry leaves the hashed device selected

    EXPECT_EQ(gpu.program_name, "marrowgate_sha256.cu");
    // Asserted, not merely expected, since the next check indexes the first entry.
    ASSERT_EQ(gpu.compile_options.size(), 1u);
    EXPECT_EQ(gpu.compile_options[0],
              (std::vector<std::string>{
                  "--std=c++17", absl::StrCat("--gpu-architecture=compute_", c.major, c.minor)}));
    EXPECT_EQ(gpu.programs_destroyed, 1);
    EXPECT_TRUE(gpu.called("cuModuleGetFunction(marrowgate_sha256_leaf_kernel)"));
    ASSERT_EQ(gpu.launches.size(), 1u);
    const Launch& launch = gpu.launches[0];
    EXPECT_EQ(launch.grid_x, c.want_grid);
    // Compared as one list, so a mismatch prints all the remaining launch dimensions together: one
    // row, one layer, blocks of 512 threads and no shared memory.
    EXPECT_EQ(std::vector<unsigned>({launch.grid_y, launch.grid_z, launch.block_x, launch.block_y,
                                     launch.block_z, launch.shared_bytes}),
              std::vector<unsigned>({1, 1, 512, 1, 1, 0}));
    EXPECT_NE(launch.stream, nullptr);
    EXPECT_EQ(gpu.stream_flags, 1u);  // non-blocking
    // Digests come back on the hashing stream and are awaited there; the stream goes before the
    // digest array.
    EXPECT_TRUE(gpu.called_before("memcpy_async", "stream_synchronize"));
    EXPECT_TRUE(gpu.called_before("stream_synchronize", "stream_destroy"));
    EXPECT_TRUE(gpu.called_before("stream_destroy", "free"));
    // Waiting for the whole device would also wait for other streams' work, so it is left to the
    // case where no own stream exists.
    EXPECT_FALSE(gpu.called("device_synchronize"));
    EXPECT_EQ(gpu.live_allocations, 0);
    EXPECT_EQ(gpu.live_streams, 0);

    // The kernel is cached for the context: a second hash launches without compiling.
    ASSERT_TRUE(compute_gpu_buffer_multihash(bytes.data(), c.size, 2, c.requested).ok());
    EXPECT_EQ(gpu.compile_options.size(), 1u);
    EXPECT_EQ(gpu.launches.size(), 2u);
  }
}

// An invalid handle or context at launch means that the cached kernel no longer fits, so it is
// dropped, compiled anew and launched once more. A second refusal, or any other launch error in
// the table, is returned to the caller.
TEST(GpuKernelPathTest, AStaleKernelIsCompiledAgainOnceAndThenReported) {
  struct Case {
    const char* name;
    std::deque<CUresult> launches;
    std::deque<nvrtcResult> compiles;
    absl::StatusCode code;
    std::string message;  // after the entry's prefix; empty when the hash succeeds
    size_t want_launches;
    size_t want_compiles;
  };
  // The queues hold just the scripted answers; once they run out, launches run the kernel and
  // compiles succeed. In refresh_fails_to_compile the leading 0 lets the first compile pass, so
  // the failure hits the second one and no second launch takes place.
  const Case cases[] = {
      {"invalid_handle_once", {kInvalidHandle}, {}, absl::StatusCode::kOk, "", 2, 2},
      {"invalid_context_once", {kInvalidContext}, {}, absl::StatusCode::kOk, "", 2, 2},
      {"invalid_handle_twice",
       {kInvalidHandle, kInvalidHandle},
       {},
       absl::StatusCode::kInternal,
       "cuLaunchKernel(marrowgate_sha256_leaf_kernel) - CUDA_ERROR_INVALID_HANDLE: invalid "
       "resource handle",
       2,
       2},
      {"other_launch_failure_not_retried",
       {kIllegalAddress},
       {},
       absl::StatusCode::kInternal,
       "cuLaunchKernel(marrowgate_sha256_leaf_kernel) - CUDA_ERROR_ILLEGAL_ADDRESS: an illegal "
       "memory access was encountered",
       1,
       1},
      {"refresh_fails_to_compile",
       {kInvalidHandle},
       {0, kNvrtcCompilation},
       absl::StatusCode::kInternal,
       "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION (options: '--std=c++17', "
       "'--gpu-architecture=compute_90'); NVRTC log empty or unavailable",
       1,
       2},
  };
  const std::vector<uint8_t> bytes = random_bytes(1000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu;
    gpu.launch_results = c.launches;
    gpu.compile_results = c.compiles;
    absl::StatusOr<std::string> hash = compute_gpu_buffer_multihash(bytes.data(), 1000, 0, 64);
    if (c.code == absl::StatusCode::kOk) {
      ASSERT_TRUE(hash.ok()) << hash.status();
      EXPECT_EQ(*hash, host_multihash(bytes, 64));
      // The second launch used the new module, and the stale one was unloaded.
      ASSERT_EQ(gpu.launches.size(), 2u);
      // Handles differ per loaded module, so unequal functions prove that the retry did not reuse
      // the cached kernel.
      EXPECT_NE(gpu.launches[1].function, gpu.launches[0].function);
      EXPECT_EQ(gpu.modules_unloaded, 1);
    } else {
      EXPECT_EQ(hash.status().code(), c.code);
      EXPECT_EQ(hash.status().message(), kNoFallback + c.message);
    }
    // These counts bound the retry in the failing cases too: no case goes beyond two launches or
    // two compiles.
    EXPECT_EQ(gpu.launches.size(), c.want_launches);
    EXPECT_EQ(gpu.compile_options.size(), c.want_compiles);
    EXPECT_EQ(gpu.live_allocations, 0);
    EXPECT_EQ(gpu.live_streams, 0);
  }
}

// Breaks one step of the hash after another and checks the status code, the exact message and what
// stays allocated at that point.
TEST(GpuKernelPathTest, FailuresKeepTheirCodeUnderTheEntrysPrefix) {
  // How far the hash got: a kernel once made stays cached for its context.
  enum class Reached { kNoKernel, kKernelCached, kLaunched };
  using enum Reached;
  struct Case {
    const char* name;
    // A std::function and not a function pointer, because one of the scripts captures no_driver.
    std::function<void(ScriptedGpu&)> script;
    absl::StatusCode code;
    std::string message;  // after the entry's prefix
    // Decides two expectations below: whether a launch was recorded and whether one module may
    // remain loaded.
    Reached reached;
  };
  const absl::Status no_driver = absl::UnavailableError("no CUDA driver");
  const Case cases[] = {
      {"driver_unavailable", [&](ScriptedGpu& g) { g.failures["driver"] = no_driver; },
       absl::StatusCode::kUnavailable, "no CUDA driver", kNoKernel},
      {"device_properties_fail",
       [](ScriptedGpu& g) {
         g.failures["get_device_properties"] = absl::InvalidArgumentError("bad ordinal");
       },
       absl::StatusCode::kInvalidArgument, "bad ordinal", kNoKernel},
      {"context_query_fails", [](ScriptedGpu& g) { g.ctx_result = kNotInitialized; },
       absl::StatusCode::kInternal,
       "cuCtxGetCurrent - CUDA_ERROR_NOT_INITIALIZED: initialization error", kNoKernel},
      {"null_context", [](ScriptedGpu& g) { g.null_context = true; },
       absl::StatusCode::kFailedPrecondition, "CUDA context is null after set_device", kNoKernel},
      {"nvrtc_missing",
       [](ScriptedGpu& g) {
         g.failures["nvrtcCreateProgram"] = absl::UnavailableError("Failed to load libnvrtc.so");
       },
       absl::StatusCode::kUnavailable, "Failed to load libnvrtc.so", kNoKernel},
      {"program_not_created_error_text_unresolved",
       [](ScriptedGpu& g) {
         // With the error text function unresolved as well, the message has to fall back on the
         // bare number.
         g.create_result = 2;
         g.failures["nvrtcGetErrorString"] = absl::UnavailableError("missing");
       },
       absl::StatusCode::kInternal, "nvrtcCreateProgram failed: NVRTC error 2", kNoKernel},
      {"compile_fails_with_its_log",
       [](ScriptedGpu& g) {
         g.compile_results = {kNvrtcCompilation};
         // The trailing newline is absent from the expected message, so the log must be trimmed at
         // its end.
         g.compile_log = "line 3: error: expected a \";\"\n";
       },
       absl::StatusCode::kInternal,
       "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION (options: '--std=c++17', "
       "'--gpu-architecture=compute_90'); NVRTC log:\nline 3: error: expected a \";\"",
       kNoKernel},
      {"module_refused", [](ScriptedGpu& g) { g.module_load_result = kUnsupportedPtx; },
       absl::StatusCode::kInternal,
       "cuModuleLoadData - CUDA_ERROR_UNSUPPORTED_PTX_VERSION: the provided PTX was compiled "
       "with an unsupported toolchain.",
       kNoKernel},
      {"function_missing", [](ScriptedGpu& g) { g.get_function_result = kNotFound; },
       absl::StatusCode::kInternal,
       "cuModuleGetFunction - CUDA_ERROR_NOT_FOUND: named symbol not found", kNoKernel},
      {"digest_array_not_allocated",
       [](ScriptedGpu& g) { g.failures["malloc"] = absl::ResourceExhaustedError("out of memory"); },
       absl::StatusCode::kResourceExhausted, "out of memory", kKernelCached},
      {"copy_back_fails",
       [](ScriptedGpu& g) { g.failures["memcpy_async"] = absl::InternalError("copy refused"); },
       absl::StatusCode::kInternal, "copy refused", kLaunched},
      {"stream_wait_fails",
       [](ScriptedGpu& g) {
         g.failures["stream_synchronize"] = absl::InternalError("illegal address");
       },
       absl::StatusCode::kInternal, "illegal address", kLaunched},
      {"default_stream_copy_fails",
       [](ScriptedGpu& g) {
         // Without a stream of its own the hash turns to the default stream and plain memcpy, so
         // the stream failure is needed to reach the copy that is meant to fail.
         g.failures["stream_create"] = absl::ResourceExhaustedError("no streams");
         g.failures["memcpy"] = absl::InternalError("copy refused");
       },
       absl::StatusCode::kInternal, "copy refused", kLaunched},
      {"default_stream_wait_fails",
       [](ScriptedGpu& g) {
         // The same detour, this time to reach device_synchronize, which replaces the stream wait
         // on the default stream.
         g.failures["stream_create"] = absl::ResourceExhaustedError("no streams");
         g.failures["device_synchronize"] = absl::InternalError("illegal address");
       },
       absl::StatusCode::kInternal, "illegal address", kLaunched},
  };
  const std::vector<uint8_t> bytes = random_bytes(300, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu;
    c.script(gpu);
    absl::StatusOr<std::string> hash = compute_gpu_buffer_multihash(bytes.data(), 300, 0, 64);
    EXPECT_EQ(hash.status().code(), c.code);
    EXPECT_EQ(hash.status().message(), kNoFallback + c.message);
    // True for an empty launch list exactly when the case was not meant to reach a launch.
    EXPECT_EQ(gpu.launches.empty(), c.reached != kLaunched);
    // Nothing else is left behind: program, digest array and stream are all released, and so is
    // a module that gave no kernel.
    EXPECT_EQ(gpu.programs_destroyed, gpu.programs_created);
    // A module that loaded but gave no function must be unloaded again, 1 - 1 = 0. Once a kernel
    // exists its module stays for later hashes, even if the current hash fails, 1 - 0 = 1.
    EXPECT_EQ(gpu.modules_loaded - gpu.modules_unloaded, c.reached == kNoKernel ? 0 : 1);
    EXPECT_EQ(gpu.live_allocations, 0);
    EXPECT_EQ(gpu.live_streams, 0);
  }

  // Refusals of the kernel path itself, before it asks the GPU anything.
  ScriptedGpu gpu;
  // Called beneath the public entry, which is why these messages come without the prefix.
  EXPECT_EQ(gpu_hash_internal::compute_gpu_tree_hash(bytes.data(), 300, 0, 0).status().message(),
            "chunk_size_bytes must be > 0");
  EXPECT_EQ(gpu_hash_internal::compute_gpu_tree_hash(bytes.data(), 300, 64, -1).status().message(),
            "device_id must be >= 0");
  EXPECT_TRUE(gpu.calls.empty());
}

// None of these three failures may spoil the hash: a stream that cannot be made is replaced by the
// default one, and a failed release comes after the digests are already on the host.
TEST(GpuKernelPathTest, TheDefaultStreamServesWhenNoStreamIsMadeAndCleanupFailuresStayQuiet) {
  struct Case {
    const char* name;
    const char* failing;
    bool own_stream;
  };
  const Case cases[] = {
      {"no_own_stream", "stream_create", false},
      {"stream_destroy_fails", "stream_destroy", true},
      {"digest_array_free_fails", "free", true},
  };
  const std::vector<uint8_t> bytes = random_bytes(700, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu;
    gpu.failures[c.failing] = absl::InternalError("refused");
    absl::StatusOr<std::string> hash = compute_gpu_buffer_multihash(bytes.data(), 700, 0, 64);
    ASSERT_TRUE(hash.ok()) << hash.status();
    EXPECT_EQ(*hash, host_multihash(bytes, 64));
    ASSERT_EQ(gpu.launches.size(), 1u);
    // A null stream in the launch stands for the default stream.
    EXPECT_EQ(gpu.launches[0].stream != nullptr, c.own_stream);
    EXPECT_EQ(gpu.called("memcpy_async"), c.own_stream);
    // On the default stream both the plain copy and the device-wide wait must have happened; with
    // an own stream neither should.
    EXPECT_EQ(gpu.called("memcpy") && gpu.called("device_synchronize"), !c.own_stream);
    EXPECT_EQ(gpu.called("stream_destroy"), c.own_stream);
    EXPECT_TRUE(gpu.called("free"));
  }
}

// Prewarming has to select the target device to compile for it, so it notes the caller's device
// first and selects it again afterwards, on failure as well as on success.
TEST(GpuKernelPathTest, PrewarmCompilesForTheDeviceAndGivesTheCallerItsDeviceBack) {
  struct Case {
    const char* name;
    int prewarmed;
    int caller;
    std::function<void(ScriptedGpu&)> script;
    absl::StatusCode code;
    std::string message;
    // The selections attempted, in order, including those scripted to fail.
    std::vector<int> want_selected;
    int want_current;
    size_t want_compiles;
  };
  // Bad ordinals and an unknown device count are refused before any selection, hence the empty
  // lists. A failed selection of device 2 is still followed by a return to 0. When the return
  // itself fails, or the caller's device could not be read, the result stays OK and the thread is
  // left on device 2.
  const Case cases[] = {
      {"restores_the_callers_device",
       2,
       0,
       [](ScriptedGpu&) {},
       absl::StatusCode::kOk,
       "",
       {2, 0},
       0,
       1},
      {"same_device_selected_once",
       2,
       2,
       [](ScriptedGpu&) {},
       absl::StatusCode::kOk,
       "",
       {2},
       2,
       1},
      {"out_of_range",
       4,
       0,
       [](ScriptedGpu&) {},
       absl::StatusCode::kInvalidArgument,
       "device_id 4 out of range for visible GPU count 4",
       {},
       0,
       0},
      {"negative",
       -1,
       0,
       [](ScriptedGpu&) {},
       absl::StatusCode::kInvalidArgument,
       "device_id must be >= 0",
       {},
       0,
       0},
      {"count_unknown",
       2,
       0,
       [](ScriptedGpu& g) { g.failures["get_device_count"] = absl::UnavailableError("no driver"); },
       absl::StatusCode::kUnavailable,
       "no driver",
       {},
       0,
       0},
      {"selection_fails_caller_restored",
       2,
       0,
       [](ScriptedGpu& g) { g.failures["set_device(2)"] = absl::InternalError("device busy"); },
       absl::StatusCode::kInternal,
       "device busy",
       {2, 0},
       0,
       0},
      {"null_context_caller_restored",
       2,
       0,
       [](ScriptedGpu& g) { g.null_context = true; },
       absl::StatusCode::kFailedPrecondition,
       "CUDA context is null after set_device",
       {2, 0},
       0,
       0},
      {"compile_fails_caller_restored",
       2,
       0,
       [](ScriptedGpu& g) { g.compile_results = {kNvrtcCompilation}; },
       absl::StatusCode::kInternal,
       "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION (options: '--std=c++17', "
       "'--gpu-architecture=compute_90'); NVRTC log empty or unavailable",
       {2, 0},
       0,
       1},
      {"failed_restore_not_reported",
       2,
       0,
       [](ScriptedGpu& g) { g.failures["set_device(0)"] = absl::InternalError("device lost"); },
       absl::StatusCode::kOk,
       "",
       {2, 0},
       2,
       1},
      {"callers_device_unknown",
       2,
       0,
       [](ScriptedGpu& g) { g.failures["get_device"] = absl::InternalError("no device"); },
       absl::StatusCode::kOk,
       "",
       {2},
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu;
    c.script(gpu);
    // Set after construction, which resets it to 0, and directly, so that it does not appear among
    // the recorded selections.
    ScriptedGpu::current_device() = c.caller;
    absl::Status status = prewarm_gpu_hash_kernel(c.prewarmed);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(gpu.set_device_calls(), c.want_selected);
    EXPECT_EQ(ScriptedGpu::current_device(), c.want_current);
    EXPECT_EQ(gpu.compile_options.size(), c.want_compiles);
    // Prewarming compiles and loads the kernel but hashes nothing.
    EXPECT_TRUE(gpu.launches.empty());
  }
}

// Every visible device gets its own attempt, and a failure on one does not stop the others.
TEST(GpuKernelPathTest, PrewarmOfAllDevicesCompilesForEachAndNamesTheFirstFailure) {
  struct Case {
    const char* name;
    int count;
    absl::flat_hash_map<std::string, absl::Status> failures;
    absl::StatusCode code;
    std::string message;
    size_t want_compiles;
  };
  // In the last case devices 1 and 3 fail at selection while 0 and 2 still compile, hence two
  // compiles, and the lower failing ordinal is the one reported. Having no device at all counts as
  // success.
  const Case cases[] = {
      {"no_gpu", 0, {}, absl::StatusCode::kOk, "", 0},
      {"every_gpu", 3, {}, absl::StatusCode::kOk, "", 3},
      {"devices_one_and_three_fail",
       4,
       {{"set_device(1)", absl::ResourceExhaustedError("out of memory")},
        {"set_device(3)", absl::InternalError("device lost")}},
       absl::StatusCode::kResourceExhausted,
       "GPU hash NVRTC prewarm failed for device 1: out of memory",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu;
    gpu.device_count = c.count;
    gpu.failures = c.failures;
    absl::Status status = prewarm_gpu_hash_kernels();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    // Read without the lock, which relies on the prewarm having finished its work on all threads
    // before it returns.
    EXPECT_EQ(gpu.compile_options.size(), c.want_compiles);
  }
  // One device is prewarmed on the calling thread, which keeps its device.
  ScriptedGpu gpu;
  gpu.device_count = 1;
  // Device 3 lies outside the one visible device, which the scripted selection does not mind; it
  // just has to differ from 0 so that the restore can be seen.
  ScriptedGpu::current_device() = 3;
  ASSERT_TRUE(prewarm_gpu_hash_kernels().ok());
  EXPECT_EQ(gpu.compile_threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  // Select device 0, compile, then return to the caller's device 3.
  EXPECT_EQ(gpu.set_device_calls(), (std::vector<int>{0, 3}));
  EXPECT_EQ(ScriptedGpu::current_device(), 3);
}

}  // namespace
}  // namespace marrowgate::common
