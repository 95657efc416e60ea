#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Validity of copy plans, binding realization plans and mapped destination tensors, the checks of
// the two calls that write into client-owned memory, and the index fingerprint. All functions are
// pure and thread-safe; validity failures are InvalidArgument.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

// Size in bytes of one element of a dtype named as in the canonical tensor index
// ("torch.float16"), or nullopt for an unknown name.
std::optional<uint64_t> dtype_element_size(absl::string_view dtype);

// One tensor that a plan names, as the planner knows it.
struct PlanTensor {
  std::vector<int64_t> shape;
  std::string dtype;
  bool contiguous = true;  // row-major contiguous
  // Destinations: whether the target layout gives the tensor a base offset (its target-layout
  // metadata).
  bool has_base_offset = true;
  // Sources: when the selected view narrows the tensor, the dimension and [start, end) bounds.
  struct Narrowing {
    int32_t dim = 0;
    int64_t start = 0;
    int64_t end = 0;
  };
  std::optional<Narrowing> narrowing;
};
using PlanTensors = absl::flat_hash_map<std::string, PlanTensor>;

// A copy plan is valid when every entry maps an existing source slice onto an existing destination
// slice of the same element type and shape along dimension 0 or 1, and the entries of each
// destination tile it completely, without overlap or gap; every destination is written.
absl::Status validate_copy_plan(const v2::CopyPlan& plan, const PlanTensors& sources,
                                const PlanTensors& destinations);

// A realization plan is valid when every entry has a known kind and destination, COPY entries have
// a matching contiguous source, SCALAR_FILL entries one source range per source dimension,
// CONST_FILL entries a fill value, and each destination's slices lower to contiguous spans that
// cover it exactly.
absl::Status validate_binding_realization_plan(const v2::BindingRealizationPlan& plan,
                                               const PlanTensors& sources,
                                               const PlanTensors& destinations);

// Destination tensors of a mapped target: non-empty unique names, positive extents, row-major
// strides, a known dtype, storage_offset 0 and logical_length equal to the byte size.
absl::Status validate_mapped_tensor_specs(
    const google::protobuf::RepeatedPtrField<v2::MappedTensorSpec>& specs);

// The request-wide checks of MaterializeIntoMappedTarget (before any plan is resolved): selection,
// target layout (coalesced, offsets, at least one storage and offset), pid, device_uuid, copy plan
// version 1 with entries, and destination tensors named exactly by the layout's offsets.
absl::Status validate_mapped_target_request(const v2::MaterializeIntoMappedTargetRequest& request);

// The generation of a reply: 0 for an empty index, else the first 8 bytes of the SHA-256 of the
// index text read as a big-endian integer.
uint64_t index_fingerprint(absl::string_view canonical_index_bytes);

}  // namespace marrowgate::daemon::wire
