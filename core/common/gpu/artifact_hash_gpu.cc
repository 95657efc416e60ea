/*
 * Turns a buffer in GPU memory into multihash text and compiles the hashing kernels ahead of use.
 * A hash request is validated, its device selected and its leaf size settled; the leaves are then
 * hashed through host copies under the simulated backend or by the kernel path otherwise, and the
 * root is encoded. Prewarming one device selects it, compiles and puts the caller's device back;
 * prewarming several runs that same step as one pool task per device.
 */
#include "core/common/gpu/artifact_hash_gpu.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/future.h"
#include "core/common/gpu/artifact_hash_gpu_internal.h"
#include "core/common/gpu/gpu_hash_platform.h"
#include "core/common/status_macros.h"
#include "core/common/thread_pool_executor.h"
#include "core/cuda/cuda_types.h"
#include "glog/logging.h"

namespace marrowgate::common {
namespace {

constexpr uint64_t kDefaultLeafBytes = 4194304;
constexpr uint64_t kMaxLeafBytes = 67108864;
constexpr uint64_t kMinLeafBytes = 64;
constexpr uint64_t kMaxBufferBytes = uint64_t{1} << 40;
constexpr uint64_t kTargetLeaves = 4096;
constexpr uint64_t kSmallestAdaptiveLeaf = 524288;

// Copies the leaves to the host one at a time and hashes them there (simulated backend only).
absl::StatusOr<std::vector<uint8_t>> compute_host_copy_tree_hash(const void* device_ptr,
                                                                 size_t size, uint64_t leaf) {
  const std::vector<uint64_t> lengths = leaf_sizes(size, leaf);
  if (lengths.empty()) return absl::InvalidArgumentError("No data available for hashing");
  // One buffer serves every leaf, so no length from leaf_sizes may exceed leaf.
  std::vector<uint8_t> staging(leaf, 0);
  std::vector<std::vector<uint8_t>> digests;
  digests.reserve(lengths.size());
  uint64_t offset = 0;
  for (uint64_t n : lengths) {
    if (n == 0) return absl::InvalidArgumentError("Encountered zero-length hash chunk");
    absl::Status copied = gpu_hash_internal::platform().memcpy(
        staging.data(), static_cast<const uint8_t*>(device_ptr) + offset, n,
        cuda::cudaMemcpyDeviceToHost);
    if (!copied.ok()) {
      return absl::InternalError(
          absl::StrCat("CUDA memcpy failed at offset ", offset, ": ", copied.ToString()));
    }
    // The copy must be complete before compute_sha256 reads staging, or the digest could cover
    // bytes left from the previous leaf.
    absl::Status synced = gpu_hash_internal::platform().device_synchronize();
    if (!synced.ok()) {
      return absl::InternalError(
          absl::StrCat("CUDA synchronize failed after memcpy: ", synced.ToString()));
    }
    absl::StatusOr<std::vector<uint8_t>> digest = compute_sha256(staging.data(), n);
    if (!digest.ok()) {
      return absl::InternalError(absl::StrCat("Failed to hash chunk at offset ", offset, ": ",
                                              digest.status().ToString()));
    }
    digests.push_back(*std::move(digest));
    offset += n;
  }
  return compute_tree_hash(digests);
}

}  // namespace

// A request of 0 gives 4 MiB without adapting. For the default request the first candidate that
// yields 4,096 leaves, rounded up, wins: 10 GiB makes 2,560 leaves at 4 MiB but 5,120 at 2 MiB, so
// 2 MiB is used; 1 GiB makes only 1,024 at 1 MiB and falls through to 512 KiB.
uint64_t effective_leaf_chunk_bytes(uint64_t total_bytes, uint64_t requested) {
  if (requested == 0) return kDefaultLeafBytes;
  if (requested == kDefaultLeafBytes) {
    for (uint64_t candidate : {uint64_t{4194304}, uint64_t{2097152}, uint64_t{1048576}}) {
      if ((total_bytes + candidate - 1) / candidate >= kTargetLeaves) return candidate;
    }
    return kSmallestAdaptiveLeaf;
  }
  // Both limits are multiples of 64, so rounding down after the clamp stays in range: 100,000
  // becomes 99,968, and 10 becomes 64.
  const uint64_t clamped = std::clamp(requested, kMinLeafBytes, kMaxLeafBytes);
  return clamped / 64 * 64;
}

absl::StatusOr<std::string> compute_gpu_buffer_multihash(const void* device_ptr, size_t size,
                                                         int device, size_t leaf_chunk_bytes) {
  if (device_ptr == nullptr) return absl::InvalidArgumentError("GPU pointer is null");
  if (size == 0) return absl::InvalidArgumentError("Cannot hash empty GPU buffer");
  if (size > kMaxBufferBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("GPU buffer too large for hashing: ", size, " bytes"));
  }
  if (leaf_chunk_bytes == 0) return absl::InvalidArgumentError("leaf_chunk_bytes must be > 0");
  // Oversized requests fail here, before effective_leaf_chunk_bytes could clamp them; undersized
  // ones are raised by it.
  if (leaf_chunk_bytes > kMaxLeafBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("Chunk size too large: ", leaf_chunk_bytes, " (max: ", kMaxLeafBytes, ")"));
  }
  absl::Status selected = gpu_hash_internal::platform().set_device(device);
  if (!selected.ok()) {
    return absl::InternalError(
        absl::StrCat("Failed to set CUDA device ", device, ": ", selected.ToString()));
  }
  // Settled before the backend is chosen, so both paths cut the buffer with the same leaf size.
  const uint64_t leaf = effective_leaf_chunk_bytes(size, leaf_chunk_bytes);
  absl::StatusOr<std::vector<uint8_t>> root;
  if (gpu_hash_internal::platform().is_fake_backend()) {
    root = compute_host_copy_tree_hash(device_ptr, size, leaf);
    if (!root.ok()) return root.status();
  } else {
    root = gpu_hash_internal::compute_gpu_tree_hash(device_ptr, size, leaf, device);
    if (!root.ok()) {
      // Keeps the status code of the kernel path and only prefixes the message.
      return absl::Status(root.status().code(),
                          absl::StrCat("GPU hashing unavailable; CPU fallback disabled: ",
                                       root.status().message()));
    }
  }
  std::string text = encode_multihash(*root);
  if (text.empty()) return absl::InternalError("Failed to generate multihash");
  return text;
}

absl::Status prewarm_gpu_hash_kernel(int device) {
  if (device < 0) return absl::InvalidArgumentError("device_id must be >= 0");
  if (gpu_hash_internal::platform().is_fake_backend()) return absl::OkStatus();
  int count = 0;
  MG_RETURN_IF_ERROR(gpu_hash_internal::platform().get_device_count(&count));
  if (device >= count) {
    return absl::InvalidArgumentError(
        absl::StrCat("device_id ", device, " out of range for visible GPU count ", count));
  }
  int previous = -1;
  const bool remembered = gpu_hash_internal::platform().get_device(&previous).ok();
  // The lambda confines the early returns of the macro, so the restore below also runs when
  // selecting or compiling fails.
  absl::Status result = [&]() -> absl::Status {
    MG_RETURN_IF_ERROR(gpu_hash_internal::platform().set_device(device));
    return gpu_hash_internal::compile_kernel_for_current_device(device);
  }();
  // Skipped when the previous device could not be read or is the one just prewarmed. A failed
  // restore is only logged and does not change the result.
  if (remembered && previous != device) {
    absl::Status restored = gpu_hash_internal::platform().set_device(previous);
    if (!restored.ok()) {
      LOG(WARNING) << "Failed to restore CUDA device " << previous
                   << " after GPU hash NVRTC prewarm: " << restored.ToString();
    }
  }
  return result;
}

absl::Status prewarm_gpu_hash_kernels() {
  if (gpu_hash_internal::platform().is_fake_backend()) return absl::OkStatus();
  int count = 0;
  MG_RETURN_IF_ERROR(gpu_hash_internal::platform().get_device_count(&count));
  if (count < 1) return absl::OkStatus();
  if (count == 1) return prewarm_gpu_hash_kernel(0);
  return gpu_hash_internal::prewarm_devices_in_parallel(count, &prewarm_gpu_hash_kernel);
}

namespace gpu_hash_internal {

absl::Status prewarm_devices_in_parallel(int count, absl::Status (*prewarm)(int device)) {
  // Wraps the status so that then() treats it as an ordinary value. A bare absl::Status would
  // become the future's own error, and a failed prewarm could not be told from a task that
  // produced no result.
  struct Outcome {
    absl::Status status;
  };
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when unknown; then each device gets a thread. With 4
  // hardware threads and 8 devices the pool has 4.
  const size_t threads =
      hardware == 0 ? static_cast<size_t>(count) : std::min<size_t>(hardware, count);
  CpuThreadPoolExecutor pool(threads, std::make_shared<NamedThreadFactory>("mw-hash-prewarm"));
  std::vector<Future<Outcome>> futures;
  // The starting future is already complete, so then() hands the task to the pool at once. via()
  // has to come first, because then() reads the executor when it adds the callback.
  for (int device = 0; device < count; ++device) {
    // A thrown exception other than a standard one leaves the task without a result: then()
    // turns it into a failed future.
    futures.push_back(
        make_future(Unit{})
            .via(Executor::get_keep_alive_token(&pool))
            .then([prewarm, device](Try<Unit>) -> Outcome {
              try {
                return Outcome{prewarm(device)};
              } catch (const std::exception& e) {
                return Outcome{absl::InternalError(absl::StrCat(
                    "GPU hash NVRTC prewarm threw for device ", device, ": ", e.what()))};
              }
            }));
  }
  // Blocks until every task has finished. collect_all keeps input order, so the index into the
  // results is the device number.
  Try<std::vector<Try<Outcome>>> results = collect_all(std::move(futures)).get();
  pool.join();
  for (int device = 0; device < count; ++device) {
    const Try<Outcome>& result = (*results)[device];
    if (!result.ok()) {
      return absl::InternalError(
          absl::StrCat("GPU hash NVRTC prewarm future failed for device ", device));
    }
    if (!result->status.ok()) {
      return absl::Status(result->status.code(),
                          absl::StrCat("GPU hash NVRTC prewarm failed for device ", device, ": ",
                                       result->status.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace gpu_hash_internal
}  // namespace marrowgate::common
