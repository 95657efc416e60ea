#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The in-memory form of a view's per-tensor operations, shared by the view spec parsers, the view
// identifier and the view plan compiler. Plain values.
namespace marrowgate::store::materialization::view {

enum class ViewOpKind : uint8_t { kNarrow = 0, kTranspose = 1 };

// One operation of a tensor's view, applied in list order. A narrow keeps `length` indices of
// dimension `dim` from `start` (negative counts from the end) and carries dim0 0 and dim1 1; a
// transpose swaps `dim0` and `dim1` and carries dim, start and length 0. Dimensions are unsigned
// 32-bit as on the wire; the compiler checks them against the tensor's rank.
struct ViewOp {
  ViewOpKind kind = ViewOpKind::kNarrow;
  uint32_t dim = 0;
  int64_t start = 0;
  uint64_t length = 0;
  uint32_t dim0 = 0;
  uint32_t dim1 = 0;

  friend bool operator==(const ViewOp&, const ViewOp&) = default;
};

inline ViewOp make_narrow_op(uint32_t dim, int64_t start, uint64_t length) {
  return ViewOp{ViewOpKind::kNarrow, dim, start, length, 0, 1};
}

inline ViewOp make_transpose_op(uint32_t dim0, uint32_t dim1) {
  return ViewOp{ViewOpKind::kTranspose, 0, 0, 0, dim0, dim1};
}

// Tensor name -> its operations in spec order; names ordered byte-wise (std::string compares as
// unsigned bytes). A tensor may have an empty list.
using ViewOpsByTensor = std::map<std::string, std::vector<ViewOp>>;

}  // namespace marrowgate::store::materialization::view
