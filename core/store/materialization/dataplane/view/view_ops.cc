/*
 * Turns the wire view spec into the name-ordered map the plan compiler takes, checking only that
 * each op has a kind; dimensions, ranges and op mixes are checked later, against the index, by the
 * compiler.
 */
#include "core/store/materialization/dataplane/view/view_ops.h"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"

namespace marrowgate::store::materialization::view {

absl::StatusOr<ViewOpsByTensor> parse_view_ops(const common::v1::ViewSpec& spec) {
  ViewOpsByTensor out;
  for (const auto& [name, tensor_ops] : spec.tensors()) {
    std::vector<ViewOp> ops;
    ops.reserve(tensor_ops.ops_size());
    for (const common::v1::Op& op : tensor_ops.ops()) {
      if (op.has_narrow()) {
        ops.push_back(make_narrow_op(op.narrow().dim(), op.narrow().start(), op.narrow().length()));
      } else if (op.has_transpose()) {
        ops.push_back(make_transpose_op(op.transpose().dim0(), op.transpose().dim1()));
      } else {
        return absl::InvalidArgumentError("view op kind not set");
      }
    }
    // A tensor with no ops still gets an entry, so the compiler's check_ops also refuses an
    // unknown name that carries an empty list.
    out[name] = std::move(ops);
  }
  return out;
}

uint64_t view_dtype_element_size(const std::string& dtype) {
  // Built on the first call and never freed, so lookups stay valid during static destruction.
  static const auto* table = new absl::flat_hash_map<std::string, uint64_t>{
      {"torch.float16", 2}, {"torch.bfloat16", 2},     {"torch.float8_e4m3fn", 1},
      {"torch.float8_e5m2", 1}, {"torch.float32", 4},  {"torch.float64", 8},
      {"torch.int8", 1},    {"torch.uint8", 1},        {"torch.int16", 2},
      {"torch.int32", 4},   {"torch.int64", 8},        {"torch.bool", 1},
      {"torch.float", 4},   {"torch.double", 8},
  };
  auto it = table->find(dtype);
  // The compiler's add_tensor refuses a 0 before transpose_path takes storage_offset modulo this
  // size.
  return it == table->end() ? 0 : it->second;
}

}  // namespace marrowgate::store::materialization::view
