#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/view_op.h"
#include "marrowgate/common/v1/common.pb.h"

// Reading the wire ViewSpec into view operations, and the element sizes view plans know.
namespace marrowgate::store::materialization::view {

// One list per entry of spec.tensors, whatever the map order of the spec. An Op without a kind
// fails InvalidArgument "view op kind not set".
absl::StatusOr<ViewOpsByTensor> parse_view_ops(const common::v1::ViewSpec& spec);

// Bytes per element of the torch dtype names view plans and representation work accept (the
// index dtypes plus "torch.float", "torch.double" and "torch.bool"); 0 for any other name.
uint64_t view_dtype_element_size(const std::string& dtype);

}  // namespace marrowgate::store::materialization::view
