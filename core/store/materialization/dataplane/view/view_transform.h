#pragma once

#include <cstdint>

#include "absl/status/status.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/view/transform_plan.h"

namespace marrowgate::store::loader {

// Rewrites the tensors of a loaded buffer in place from their stored layout into a view's layout:
// for each transform with a non-empty permutation, the tensor stored at
// base + dst_offset + storage_offset * element_size (src_shape, src_stride) is permuted and
// written at base + dst_offset with dst_shape and dst_stride. Transforms with an empty
// permutation are skipped. A plan without transforms, or not enabled, touches nothing (base may
// then be null).
//
// `buffer_bytes` is the length of the buffer at `base`. Every transform is checked before any
// byte moves, and a plan with a bad transform is refused with InvalidArgument, leaving the buffer
// unchanged: an unknown dtype ("Unsupported dtype for view transform: <dtype>"), an element size
// other than the dtype's width, negative sizes or strides, shape and stride lists of different
// ranks, a permutation that is not an ordering of exactly the tensor's dimensions, destination
// sizes other than the permuted source sizes, or a source or destination extent that leaves the
// buffer (64-bit arithmetic, overflow counts as leaving). Source and destination may overlap.
//
// GPU buffers (location kGpu) need a device id >= 0, except on the simulated backend, whose
// device memory is host memory and is rewritten directly. On a real GPU each tensor is rewritten
// on its device: device-to-device copies on the device's default stream, straight into place when
// its stored and view extents are apart, else through one temporary of the tensor's size
// allocated on that device (ResourceExhausted when it cannot be); the copies are complete when
// the call returns. A failed copy is returned and leaves the earlier tensors rewritten. Runs on
// the caller's thread; nobody else may touch the buffer meanwhile.
absl::Status execute_transform(const materialization::view::TransformPlan& plan,
                               common::memory::MemoryLocation location, void* base,
                               uint64_t buffer_bytes, int32_t device_id);

// The inverse rewrite, for an ingestion plan (the view plan's inverse transforms, whose
// permutation turns the view order back into the stored order): for each transform with a
// non-empty permutation, the view tensor at base + dst_offset (dst_shape, dst_stride) is permuted
// by `permutation` and written as the stored tensor at base + dst_offset +
// storage_offset * element_size (src_shape, src_stride). The checks, the overlap handling and the
// GPU path are those of execute_transform; an unknown dtype is "Unsupported dtype for view
// ingestion: <dtype>". Bytes of the stored span that the tensor's elements do not occupy keep
// what they held.
absl::Status execute_inverse_transform(const materialization::view::TransformPlan& plan,
                                       common::memory::MemoryLocation location, void* base,
                                       uint64_t buffer_bytes, int32_t device_id);

// Tests: run the real GPU's device copies on the simulated backend too (its device memory must
// then be simulated allocations). Process-wide.
void use_device_copies_on_simulated_gpu_for_testing(bool on);

}  // namespace marrowgate::store::loader
