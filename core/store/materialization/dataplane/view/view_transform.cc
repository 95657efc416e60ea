#include "core/store/materialization/dataplane/view/view_transform.h"

// Every transform of a plan is checked and turned into a copy description (dimensions with byte
// strides, extents in the buffer) before the first byte moves. The forward and the inverse rewrite
// differ only in which side of the copy is the stored tensor and which the view tensor. A copy
// whose source and destination extents overlap goes through a temporary unless both sides are one
// contiguous run (then it is a memmove); disjoint extents are copied directly. GPU memory is
// rewritten on its device with device-to-device copies on the default stream, the temporary (when
// one is needed) allocated on that device.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"

namespace marrowgate::store::loader {
namespace {

using materialization::view::TensorTransform;
using materialization::view::TransformPlan;

struct DtypeWidth {
  const char* name;
  uint64_t bytes;
};

constexpr DtypeWidth kDtypes[] = {
    {"torch.uint8", 1},   {"torch.int8", 1},        {"torch.int16", 2},
    {"torch.int32", 4},   {"torch.int64", 8},       {"torch.long", 8},
    {"torch.float16", 2}, {"torch.bfloat16", 2},    {"torch.float32", 4},
    {"torch.float", 4},   {"torch.float64", 8},     {"torch.double", 8},
    {"torch.bool", 1},    {"torch.float8_e5m2", 1}, {"torch.float8_e4m3fn", 1},
};

uint64_t dtype_width(const std::string& name) {
  for (const DtypeWidth& d : kDtypes) {
    if (name == d.name) return d.bytes;
  }
  return 0;
}

// One dimension of a copy: its extent and the byte strides on both sides.
struct Dim {
  uint64_t size;
  uint64_t src_stride;
  uint64_t dst_stride;
};

// A checked transform: element `i` (row-major over the destination shape) moves from
// src_start + sum(i_k * dims[k].src_stride) to dst_start + sum(i_k * dims[k].dst_stride).
// Dimensions of extent 1 are left out; `count` 0 means the tensor has no elements.
struct CopyStep {
  std::string name;
  uint64_t elem = 0;
  uint64_t count = 0;
  std::vector<Dim> dims;
  uint64_t src_start = 0, src_end = 0;  // byte extents, [start, end)
  uint64_t dst_start = 0, dst_end = 0;
};

absl::Status refuse(const TensorTransform& t, const std::string& why) {
  return absl::InvalidArgumentError(absl::StrCat("view transform of tensor ", t.name, ": ", why));
}

bool non_negative(const std::vector<int64_t>& v) {
  for (int64_t x : v) {
    if (x < 0) return false;
  }
  return true;
}

// End (exclusive) of the bytes that elements with these sizes and element strides touch from
// `start`; false on overflow. Only called when no size is 0.
bool extent_end(uint64_t start, const std::vector<int64_t>& sizes,
                const std::vector<int64_t>& strides, uint64_t elem, uint64_t* end) {
  uint64_t span = 0;  // in elements, offset of the last element
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint64_t term = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(sizes[i]) - 1,
                               static_cast<uint64_t>(strides[i]), &term) ||
        __builtin_add_overflow(span, term, &span)) {
      return false;
    }
  }
  uint64_t bytes = 0;
  return !__builtin_mul_overflow(span, elem, &bytes) &&
         !__builtin_add_overflow(start, bytes, end) && !__builtin_add_overflow(*end, elem, end);
}

// kForward reads the stored tensor (src_shape, src_stride at dst_offset + storage offset) and
// writes the view tensor (dst_shape, dst_stride at dst_offset); kInverse the other way round.
enum class Direction { kForward, kInverse };

absl::StatusOr<CopyStep> check_transform(const TensorTransform& t, uint64_t buffer_bytes,
                                         Direction direction) {
  const bool inverse = direction == Direction::kInverse;
  const uint64_t width = dtype_width(t.dtype);
  if (width == 0) {
    return absl::InvalidArgumentError(absl::StrCat(inverse
                                                       ? "Unsupported dtype for view ingestion: "
                                                       : "Unsupported dtype for view transform: ",
                                                   t.dtype));
  }
  if (t.element_size != width) {
    return refuse(t, absl::StrCat("element_size ", t.element_size, " does not match ", t.dtype,
                                  " (", width, " bytes)"));
  }
  const size_t rank = t.src_shape.size();
  if (t.src_stride.size() != rank || t.dst_shape.size() != rank || t.dst_stride.size() != rank) {
    return refuse(t, absl::StrCat("shape and stride ranks differ (src_shape ", rank,
                                  ", src_stride ", t.src_stride.size(), ", dst_shape ",
                                  t.dst_shape.size(), ", dst_stride ", t.dst_stride.size(), ")"));
  }
  if (!non_negative(t.src_shape) || !non_negative(t.src_stride) || !non_negative(t.dst_shape) ||
      !non_negative(t.dst_stride)) {
    return refuse(t, "negative size or stride");
  }
  std::vector<bool> seen(rank, false);
  bool is_permutation = t.permutation.size() == rank;
  for (size_t i = 0; is_permutation && i < rank; ++i) {
    const int64_t p = t.permutation[i];
    is_permutation = p >= 0 && static_cast<uint64_t>(p) < rank && !seen[p];
    if (is_permutation) seen[p] = true;
  }
  if (!is_permutation) {
    return refuse(t, absl::StrCat("permutation [", absl::StrJoin(t.permutation, ","),
                                  "] is not an ordering of the tensor's ", rank, " dimensions"));
  }
  const std::vector<int64_t>& from_shape = inverse ? t.dst_shape : t.src_shape;
  const std::vector<int64_t>& from_stride = inverse ? t.dst_stride : t.src_stride;
  const std::vector<int64_t>& to_shape = inverse ? t.src_shape : t.dst_shape;
  const std::vector<int64_t>& to_stride = inverse ? t.src_stride : t.dst_stride;
  std::vector<int64_t> src_sizes(rank), src_strides(rank);  // in destination order
  for (size_t i = 0; i < rank; ++i) {
    src_sizes[i] = from_shape[t.permutation[i]];
    src_strides[i] = from_stride[t.permutation[i]];
  }
  if (src_sizes != to_shape) {
    return refuse(
        t, absl::StrCat(inverse ? "src_shape [" : "dst_shape [", absl::StrJoin(to_shape, ","),
                        "] is not the permuted ", inverse ? "view" : "source", " shape [",
                        absl::StrJoin(src_sizes, ","), "]"));
  }

  CopyStep step;
  step.name = t.name;
  step.elem = width;
  uint64_t storage_bytes = 0;
  uint64_t stored_start = 0;  // first element of the stored tensor
  if (__builtin_mul_overflow(t.storage_offset, width, &storage_bytes) ||
      __builtin_add_overflow(t.dst_offset, storage_bytes, &stored_start)) {
    return refuse(t, "source offset overflows");
  }
  step.src_start = inverse ? t.dst_offset : stored_start;
  step.dst_start = inverse ? stored_start : t.dst_offset;
  step.count = 1;
  for (int64_t s : to_shape) {
    if (__builtin_mul_overflow(step.count, static_cast<uint64_t>(s), &step.count)) {
      return refuse(t, "element count overflows");
    }
  }
  if (step.count == 0) return step;  // touches no byte
  if (!extent_end(step.src_start, src_sizes, src_strides, width, &step.src_end) ||
      step.src_end > buffer_bytes) {
    return refuse(t, absl::StrCat("source extent from byte ", step.src_start,
                                  " leaves the buffer of ", buffer_bytes, " bytes"));
  }
  if (!extent_end(step.dst_start, to_shape, to_stride, width, &step.dst_end) ||
      step.dst_end > buffer_bytes) {
    return refuse(t, absl::StrCat("destination extent from byte ", step.dst_start,
                                  " leaves the buffer of ", buffer_bytes, " bytes"));
  }
  // Within the extents checked above, size * stride * width of every dimension of extent 2 or
  // more fits in 64 bits.
  for (size_t i = 0; i < rank; ++i) {
    if (to_shape[i] == 1) continue;
    step.dims.push_back({static_cast<uint64_t>(to_shape[i]),
                         static_cast<uint64_t>(src_strides[i]) * width,
                         static_cast<uint64_t>(to_stride[i]) * width});
  }
  return step;
}

template <size_t kBytes>
void copy_elements(uint8_t* dst, const uint8_t* src, const Dim& inner) {
  for (uint64_t i = 0; i < inner.size; ++i) {
    std::memcpy(dst, src, kBytes);
    dst += inner.dst_stride;
    src += inner.src_stride;
  }
}

void copy_row(uint8_t* dst, const uint8_t* src, const Dim& inner, uint64_t run) {
  switch (run) {
    case 1:
      return copy_elements<1>(dst, src, inner);
    case 2:
      return copy_elements<2>(dst, src, inner);
    case 4:
      return copy_elements<4>(dst, src, inner);
    case 8:
      return copy_elements<8>(dst, src, inner);
    default:
      for (uint64_t i = 0; i < inner.size; ++i) {
        std::memcpy(dst + i * inner.dst_stride, src + i * inner.src_stride, run);
      }
  }
}

// Walks the elements described by `dims` (outermost first, no extent below 2) as rows: dimensions
// that continue each other on both sides are merged, the innermost run contiguous on both sides
// (`run` bytes) is moved whole, and `row(dst, src, inner, run)` moves the `inner.size` runs of
// one index of the outer dimensions (`inner` is null when the whole copy is one run).
template <typename Row>
void walk_rows(uint8_t* dst, const uint8_t* src, const std::vector<Dim>& dims, uint64_t elem,
               Row row) {
  std::vector<Dim> merged;
  for (const Dim& d : dims) {
    if (!merged.empty() && merged.back().src_stride == d.src_stride * d.size &&
        merged.back().dst_stride == d.dst_stride * d.size) {
      merged.back() = {merged.back().size * d.size, d.src_stride, d.dst_stride};
    } else {
      merged.push_back(d);
    }
  }
  uint64_t run = elem;  // bytes moved per innermost step
  if (!merged.empty() && merged.back().src_stride == elem && merged.back().dst_stride == elem) {
    run = merged.back().size * elem;
    merged.pop_back();
  }
  if (merged.empty()) {
    row(dst, src, nullptr, run);
    return;
  }
  const Dim inner = merged.back();
  merged.pop_back();
  std::vector<uint64_t> index(merged.size(), 0);
  for (;;) {
    row(dst, src, &inner, run);
    size_t k = merged.size();
    for (;;) {
      if (k == 0) return;
      --k;
      if (++index[k] < merged[k].size) {
        dst += merged[k].dst_stride;
        src += merged[k].src_stride;
        break;
      }
      dst -= (merged[k].size - 1) * merged[k].dst_stride;
      src -= (merged[k].size - 1) * merged[k].src_stride;
      index[k] = 0;
    }
  }
}

// Copies the elements described by `dims` in host memory. The two sides must not overlap unless
// they form one contiguous run.
void copy_strided(uint8_t* dst, const uint8_t* src, const std::vector<Dim>& dims, uint64_t elem) {
  walk_rows(dst, src, dims, elem,
            [](uint8_t* to, const uint8_t* from, const Dim* inner, uint64_t run) {
              if (inner == nullptr) {
                std::memmove(to, from, run);
              } else {
                copy_row(to, from, *inner, run);
              }
            });
}

std::unique_ptr<uint8_t[]> allocate(uint64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}

bool extents_overlap(const CopyStep& step) {
  return step.src_start < step.dst_end && step.dst_start < step.src_end;
}

// Both sides are one contiguous run in the same element order.
bool one_run(const CopyStep& step) {
  uint64_t expect = step.elem;
  for (size_t k = step.dims.size(); k-- > 0;) {
    if (step.dims[k].src_stride != expect || step.dims[k].dst_stride != expect) return false;
    expect *= step.dims[k].size;
  }
  return true;
}

// The step as two copies through a contiguous temporary in destination order: a gather into it
// and a scatter out of it.
void split_through_temporary(const CopyStep& step, std::vector<Dim>& gather,
                             std::vector<Dim>& scatter) {
  gather = step.dims;
  scatter = step.dims;
  uint64_t stride = step.elem;
  for (size_t k = step.dims.size(); k-- > 0;) {
    gather[k].dst_stride = stride;
    scatter[k].src_stride = stride;
    stride *= step.dims[k].size;
  }
}

// Runs one checked step on a host buffer.
absl::Status apply_step(const CopyStep& step, uint8_t* buffer) {
  if (step.count == 0) return absl::OkStatus();
  uint8_t* dst = buffer + step.dst_start;
  const uint8_t* src = buffer + step.src_start;
  if (!extents_overlap(step) || one_run(step)) {
    copy_strided(dst, src, step.dims, step.elem);
    return absl::OkStatus();
  }
  const uint64_t bytes = step.count * step.elem;
  std::unique_ptr<uint8_t[]> temp = allocate(bytes);
  if (temp == nullptr) {
    return absl::ResourceExhaustedError(absl::StrCat("view transform of tensor ", step.name,
                                                     ": cannot allocate ", bytes, " bytes"));
  }
  std::vector<Dim> gather, scatter;
  split_through_temporary(step, gather, scatter);
  copy_strided(temp.get(), src, gather, step.elem);
  copy_strided(dst, temp.get(), scatter, step.elem);
  return absl::OkStatus();
}

// Queues the device-to-device copies of the elements described by `dims` on the device's
// default stream: one two-dimensional copy per row of runs, or one copy per run where a pitch is
// below the run (a side that reads a run more than once).
absl::Status copy_strided_on_device(uint8_t* dst, const uint8_t* src, const std::vector<Dim>& dims,
                                    uint64_t elem) {
  absl::Status status;
  walk_rows(dst, src, dims, elem,
            [&status](uint8_t* to, const uint8_t* from, const Dim* inner, uint64_t run) {
              if (!status.ok()) return;
              if (inner == nullptr) {
                status = cuda::memcpy_async(to, from, run, cuda::cudaMemcpyDeviceToDevice, nullptr);
              } else if (inner->src_stride >= run && inner->dst_stride >= run) {
                status = cuda::memcpy_2d_async(to, inner->dst_stride, from, inner->src_stride, run,
                                               inner->size, cuda::cudaMemcpyDeviceToDevice,
                                               nullptr, "view transform");
              } else {
                for (uint64_t i = 0; i < inner->size && status.ok(); ++i) {
                  status = cuda::memcpy_async(to + i * inner->dst_stride,
                                              from + i * inner->src_stride, run,
                                              cuda::cudaMemcpyDeviceToDevice, nullptr);
                }
              }
            });
  return status;
}

// Runs one checked step on GPU memory, on the device itself: copied straight into place when the
// two extents are apart, else through one temporary of the tensor's size on the same device. The
// copies are complete when it returns.
absl::Status apply_step_on_device(const CopyStep& step, uint8_t* base, int32_t device_id) {
  if (step.count == 0) return absl::OkStatus();
  uint8_t* dst = base + step.dst_start;
  const uint8_t* src = base + step.src_start;
  const bool overlap = extents_overlap(step);
  if (overlap && one_run(step) && src == dst) return absl::OkStatus();  // already in place
  // A simulated device with no ordinal (its memory is host memory) keeps the current device.
  std::optional<cuda::DeviceGuard> guard;
  if (device_id >= 0) {
    guard.emplace(device_id);
    MG_RETURN_IF_ERROR(guard->status());
  }
  if (!overlap) {
    MG_RETURN_IF_ERROR(copy_strided_on_device(dst, src, step.dims, step.elem));
    return cuda::stream_synchronize(nullptr);
  }
  const uint64_t bytes = step.count * step.elem;
  void* temp = nullptr;
  if (absl::Status s = cuda::malloc(&temp, bytes); !s.ok()) {
    return absl::ResourceExhaustedError(absl::StrCat("view transform of tensor ", step.name,
                                                     ": cannot allocate ", bytes,
                                                     " bytes on the GPU: ", s.message()));
  }
  std::vector<Dim> gather, scatter;
  split_through_temporary(step, gather, scatter);
  absl::Status copied = copy_strided_on_device(static_cast<uint8_t*>(temp), src, gather, step.elem);
  if (copied.ok()) {
    copied = copy_strided_on_device(dst, static_cast<const uint8_t*>(temp), scatter, step.elem);
  }
  // Whatever was queued must be done before the temporary goes.
  const absl::Status synced = cuda::stream_synchronize(nullptr);
  const absl::Status freed = cuda::free(temp);
  MG_RETURN_IF_ERROR(copied);
  MG_RETURN_IF_ERROR(synced);
  return freed;
}

std::atomic<bool> g_device_copies_on_simulated_gpu{false};

absl::Status run_transforms(const TransformPlan& plan, common::memory::MemoryLocation location,
                            void* base, uint64_t buffer_bytes, int32_t device_id,
                            Direction direction) {
  if (plan.tensors.empty() || !plan.enabled) return absl::OkStatus();
  if (base == nullptr) {
    return absl::InvalidArgumentError("execute_transform requires non-null base pointer");
  }
  const bool gpu = location == common::memory::MemoryLocation::kGpu;
  if (gpu && !cuda::is_fake_backend() && device_id < 0) {
    return absl::InvalidArgumentError("execute_transform (GPU) requires a valid CUDA device id");
  }
  const bool device_copies =
      gpu && (!cuda::is_fake_backend() || g_device_copies_on_simulated_gpu.load());
  std::vector<CopyStep> steps;
  steps.reserve(plan.tensors.size());
  for (const TensorTransform& t : plan.tensors) {
    if (t.permutation.empty()) continue;
    MG_ASSIGN_OR_RETURN(CopyStep step, check_transform(t, buffer_bytes, direction));
    steps.push_back(std::move(step));
  }
  auto* bytes = static_cast<uint8_t*>(base);
  for (const CopyStep& step : steps) {
    MG_RETURN_IF_ERROR(device_copies ? apply_step_on_device(step, bytes, device_id)
                                     : apply_step(step, bytes));
  }
  return absl::OkStatus();
}

}  // namespace

void use_device_copies_on_simulated_gpu_for_testing(bool on) {
  g_device_copies_on_simulated_gpu = on;
}

absl::Status execute_transform(const TransformPlan& plan, common::memory::MemoryLocation location,
                               void* base, uint64_t buffer_bytes, int32_t device_id) {
  return run_transforms(plan, location, base, buffer_bytes, device_id, Direction::kForward);
}

absl::Status execute_inverse_transform(const TransformPlan& plan,
                                       common::memory::MemoryLocation location, void* base,
                                       uint64_t buffer_bytes, int32_t device_id) {
  return run_transforms(plan, location, base, buffer_bytes, device_id, Direction::kInverse);
}

}  // namespace marrowgate::store::loader
