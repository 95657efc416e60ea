/*
 * Runs the forward and inverse view rewrites on small patterned buffers and compares the resulting
 * bytes with an independent, element-by-element model. Most tests build a TensorTransform with
 * make_transform, adjust a field where a case needs it, and compute the expected bytes before the
 * call, since the rewrite happens in place. The forward checks compare the complete buffer, so a
 * stray write before, between or after the tensor's elements shows up too. The round-trip check
 * compares just the stored elements, because the forward rewrite may overwrite padding. The GPU
 * tests run on the simulated backend, whose device memory is host memory; one of them sets a
 * process-wide switch and arms call failures, and must undo both before other tests run.
 */
#include "core/store/materialization/dataplane/view/view_transform.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/cleanup/cleanup.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using common::memory::MemoryLocation;
using materialization::view::TensorTransform;
using materialization::view::TransformPlan;

// A dtype name as a transform spells it, with its width in bytes. make_transform takes both from
// here, so element_size agrees with the dtype unless a test changes it.
struct Dtype {
  const char* name;
  uint64_t width;
};

// This is a separate copy of the table in view_transform.cc. A dtype added there is not exercised
// until it is added here as well.
constexpr Dtype kDtypes[] = {
    {"torch.uint8", 1},   {"torch.int8", 1},        {"torch.int16", 2},
    {"torch.int32", 4},   {"torch.int64", 8},       {"torch.long", 8},
    {"torch.float16", 2}, {"torch.bfloat16", 2},    {"torch.float32", 4},
    {"torch.float", 4},   {"torch.float64", 8},     {"torch.double", 8},
    {"torch.bool", 1},    {"torch.float8_e5m2", 1}, {"torch.float8_e4m3fn", 1},
};

// Row-major strides, in elements: each stride is the product of the extents to its right, so {3,
// 4, 2} gives {8, 2, 1}. A zero extent is accepted and zeroes the strides to its left: {3, 0, 2}
// gives {0, 2, 1}.
std::vector<int64_t> contiguous(const std::vector<int64_t>& shape) {
  std::vector<int64_t> s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

// Row-major with two elements of padding after every innermost row.
std::vector<int64_t> padded(const std::vector<int64_t>& shape) {
  // {3, 4} gives {6, 1}: four elements and two of padding per row. With a single dimension the
  // padding reaches no stride, so the result equals contiguous().
  std::vector<int64_t> s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
    if (i + 1 == shape.size()) acc += 2;
  }
  return s;
}

// 131 is odd, so the values of any 256 consecutive bytes all differ (they start 7, 138, 13) and
// the sequence then repeats. A byte moved to a wrong place therefore nearly always changes the
// comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Element by element: every destination element takes the original source element at the same
// permuted index; every other byte keeps its value.
std::vector<uint8_t> reference(const std::vector<uint8_t>& original, const TensorTransform& t) {
  // Reads come from `original` and writes go to `out`, so overlapping source and destination
  // cannot disturb each other here. That makes this a model for the in-place rewrite.
  std::vector<uint8_t> out = original;
  const size_t rank = t.dst_shape.size();
  // A zero extent makes the count 0, and the copy loop then leaves `out` equal to the input.
  uint64_t count = 1;
  for (int64_t s : t.dst_shape) count *= s;
  std::vector<int64_t> index(rank, 0);
  for (uint64_t n = 0; n < count; ++n) {
    uint64_t src = 0, dst = 0;
    for (size_t i = 0; i < rank; ++i) {
      dst += index[i] * t.dst_stride[i];
      // Destination dimension i walks source dimension permutation[i]. For a 2x3 source with
      // strides {3, 1} and permutation {1, 0}, index (0, 1) writes element 0*2 + 1*1 = 1 and reads
      // element 0*1 + 1*3 = 3.
      src += index[i] * t.src_stride[t.permutation[i]];
    }
    // dst_offset is in bytes and applies to both sides; storage_offset is in elements and moves
    // the source alone.
    std::memcpy(out.data() + t.dst_offset + dst * t.element_size,
                original.data() + t.dst_offset + (t.storage_offset + src) * t.element_size,
                t.element_size);
    // Advances the index like an odometer, last dimension fastest. A dimension that reaches its
    // extent goes back to 0 and carries into the one to its left.
    for (size_t k = rank; k-- > 0;) {
      if (++index[k] < t.dst_shape[k]) break;
      index[k] = 0;
    }
  }
  return out;
}

// Length in elements from the first to the last one touched, counting the gaps between rows but no
// padding after the last row: {3, 4} with strides {6, 1} gives 2*6 + 3*1 + 1 = 16. Sizes must be
// at least 1, since each contributes size - 1.
uint64_t extent(const std::vector<int64_t>& shape, const std::vector<int64_t>& stride) {
  uint64_t last = 0;
  for (size_t i = 0; i < shape.size(); ++i) last += (shape[i] - 1) * stride[i];
  return last + 1;
}

// The one transform of a plan over `shape` permuted by `perm`.
TensorTransform make_transform(const Dtype& dtype, std::vector<int64_t> shape,
                               std::vector<int64_t> src_stride, std::vector<int64_t> perm,
                               uint64_t dst_offset, uint64_t storage_offset) {
  TensorTransform t;
  // The refusal tests match this name in the message prefix "view transform of tensor w: ".
  t.name = "w";
  t.dtype = dtype.name;
  t.element_size = dtype.width;
  t.src_shape = shape;
  t.src_stride = std::move(src_stride);
  t.permutation = perm;
  // `perm` indexes `shape` without a check, so callers pass a valid permutation and break it
  // afterwards if they test a bad one. {3, 4, 2} with {2, 0, 1} gives the destination shape {2, 3,
  // 4}.
  for (int64_t p : perm) t.dst_shape.push_back(shape[p]);
  // The view comes out contiguous; a test that wants a padded destination replaces dst_stride
  // after this call.
  t.dst_stride = contiguous(t.dst_shape);
  t.dst_offset = dst_offset;
  t.storage_offset = storage_offset;
  return t;
}

// Runs one transform and compares the complete buffer with reference(). Device id -1 is enough for
// host memory. The ASSERT returns from this helper only, so a caller's loop goes on with its next
// case.
void expect_matches_reference(const TensorTransform& t, uint64_t buffer_bytes,
                              MemoryLocation location = MemoryLocation::kCpu) {
  std::vector<uint8_t> buffer = pattern(buffer_bytes);
  // Computed before the call, which overwrites the source bytes in `buffer`.
  const std::vector<uint8_t> want = reference(buffer, t);
  ASSERT_TRUE(execute_transform({{t}, true}, location, buffer.data(), buffer.size(), -1).ok());
  EXPECT_EQ(buffer, want);
}

TEST(ExecuteTransformTest, TransposesTheExampleInPlace) {
  // [[0 1 2] [3 4 5]] stored row-major becomes [[0 3] [1 4] [2 5]].
  std::vector<float> values = {0, 1, 2, 3, 4, 5};
  // With storage offset 0 both extents are bytes 0 to 24 but the element orders differ, so this
  // goes through the temporary.
  TensorTransform t = make_transform({"torch.float32", 4}, {2, 3}, {3, 1}, {1, 0}, 0, 0);
  ASSERT_EQ(t.dst_stride, (std::vector<int64_t>{2, 1}));
  ASSERT_TRUE(execute_transform({{t}, true}, MemoryLocation::kCpu, values.data(), 24, -1).ok());
  EXPECT_EQ(values, (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

// Calls `fn` with shapes of every rank from 1 to 4 and every permutation of their dimensions.
template <typename Fn>
void for_each_shape_and_permutation(Fn fn) {
  // The extents differ from one another, so mixing up two dimensions changes the shape or the
  // strides instead of passing unnoticed.
  const std::vector<int64_t> dims = {3, 2, 4, 5};
  for (size_t rank = 1; rank <= 4; ++rank) {
    const std::vector<int64_t> shape(dims.begin(), dims.begin() + rank);
    std::vector<int64_t> perm(rank);
    // next_permutation visits all orderings only when it starts from the sorted one. Ranks 1 to 4
    // give 1 + 2 + 6 + 24 = 33 calls of `fn`.
    std::iota(perm.begin(), perm.end(), 0);
    do {
      fn(shape, perm);
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

// Every rank from 1 to 4, every permutation, source layouts that are contiguous, padded or
// themselves transposed, storage offsets that make source and destination overlap or lie apart,
// contiguous and padded destinations, and the dtypes in turn.
TEST(ExecuteTransformTest, MatchesTheElementwiseReference) {
  // Counts on across shapes and permutations, so each case takes the next dtype instead of
  // multiplying the cases by the table's size.
  size_t n = 0;
  for_each_shape_and_permutation(
      [&](const std::vector<int64_t>& shape, const std::vector<int64_t>& perm) {
        const size_t rank = shape.size();
        for (int layout = 0; layout < 3; ++layout) {
          std::vector<int64_t> stride = layout == 1 ? padded(shape) : contiguous(shape);
          // {3, 2} gets strides {1, 3}. Under permutation {1, 0} they become {3, 1}, the same as a
          // contiguous 2x3 destination, so both sides are one run. With a small storage offset
          // that run overlaps itself, which is the case handled by a memmove without a temporary.
          if (layout == 2) {  // stored transposed (column-major)
            int64_t acc = 1;
            for (size_t i = 0; i < rank; ++i) {
              stride[i] = acc;
              acc *= shape[i];
            }
          }
          const uint64_t src_elems = extent(shape, stride);
          // Offset src_elems + 5 puts the stored tensor beyond a contiguous view, which needs at
          // most src_elems elements. A padded view can still reach it: 60 rows of 2 elements span
          // 59*4 + 2 = 238 elements, past offset 125. For shape {3}, offset 3 makes the two
          // extents touch without overlapping.
          for (uint64_t storage_offset : {uint64_t{0}, uint64_t{3}, src_elems + 5}) {
            for (bool padded_dst : {false, true}) {
              const Dtype& dtype = kDtypes[n++ % std::size(kDtypes)];
              TensorTransform t = make_transform(dtype, shape, stride, perm, 8, storage_offset);
              if (padded_dst) t.dst_stride = padded(t.dst_shape);
              SCOPED_TRACE(absl::StrCat(dtype.name, " shape [", absl::StrJoin(shape, ","),
                                        "] perm [", absl::StrJoin(perm, ","), "] layout ", layout,
                                        " storage_offset ", storage_offset, " padded_dst ",
                                        padded_dst));
              // The buffer has to hold whichever ends later: the stored tensor, or the view, which
              // can be the longer one when padded.
              const uint64_t elems =
                  std::max(storage_offset + src_elems, extent(t.dst_shape, t.dst_stride));
              // The 8 bytes in front and the 16 behind belong to neither tensor and must keep
              // their pattern.
              expect_matches_reference(t, 8 + elems * dtype.width + 16);
            }
          }
        }
      });
}

// The shape stays fixed while the dtype varies, so a failure here points at the element width. The
// tensor has 35 elements, with 16 bytes in front and 8 behind.
TEST(ExecuteTransformTest, EveryDtypeIsTransposed) {
  for (const Dtype& dtype : kDtypes) {
    SCOPED_TRACE(dtype.name);
    expect_matches_reference(make_transform(dtype, {5, 7}, {7, 1}, {1, 0}, 16, 0),
                             16 + 35 * dtype.width + 8);
  }
}

TEST(ExecuteTransformTest, StepsApplyInOrderAndZeroExtentsAreNoOps) {
  const Dtype f16 = {"torch.float16", 2};
  // The zero extent gives an element count of 0, so the step is accepted without checking its
  // extents and moves nothing.
  TensorTransform empty = make_transform(f16, {3, 0, 2}, contiguous({3, 0, 2}), {2, 0, 1}, 0, 0);
  TensorTransform a = make_transform(f16, {2, 3}, {3, 1}, {1, 0}, 0, 0);
  TensorTransform b = make_transform(f16, {4, 2, 3}, {6, 3, 1}, {2, 0, 1}, 16, 0);
  // A second pass over the tensor `a` has just rewritten.
  TensorTransform a_again = make_transform(f16, {3, 2}, {2, 1}, {1, 0}, 0, 0);
  // `a` covers bytes 0 to 12, `b` has 24 elements of 2 bytes from byte 16, and 8 bytes follow. The
  // gap at bytes 12 to 16 and the tail must not change.
  std::vector<uint8_t> buffer = pattern(16 + 48 + 8);
  // Each step works on the result of the one before. `a_again` reads the 3x2 tensor that `a` wrote
  // and turns it back into the 2x3 one, so bytes 0 to 12 end as they began. `empty` is left out
  // because it changes nothing.
  std::vector<uint8_t> want = reference(reference(reference(buffer, a), b), a_again);
  ASSERT_TRUE(execute_transform({{empty, a, b, a_again}, true}, MemoryLocation::kCpu, buffer.data(),
                                buffer.size(), -1)
                  .ok());
  EXPECT_EQ(buffer, want);
}

TEST(ExecuteTransformTest, NothingToDoTouchesNothing) {
  TensorTransform t = make_transform({"torch.int32", 4}, {2, 3}, {3, 1}, {1, 0}, 0, 0);
  TensorTransform skipped = t;
  skipped.permutation.clear();
  // These sizes would be refused as not matching the permuted source, so success shows that the
  // skip comes before the checks.
  skipped.dst_shape = {7, 7};  // ignored: the step is skipped
  const std::vector<uint8_t> original = pattern(24);
  struct Case {
    const char* name;
    TransformPlan plan;
    // The first two plans return before the base pointer is looked at. A plan whose transforms are
    // merely skipped gets past that point and needs a real base.
    bool null_base;
  };
  const Case cases[] = {
      {"no_steps", {{}, true}, true},
      {"not_enabled", {{t}, false}, true},
      {"empty_permutation", {{skipped}, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer = original;
    EXPECT_TRUE(execute_transform(c.plan, MemoryLocation::kCpu,
                                  c.null_base ? nullptr : buffer.data(), buffer.size(), -1)
                    .ok());
    EXPECT_EQ(buffer, original);
  }
  // The same transform in an enabled plan does need the buffer, so null is refused.
  EXPECT_EQ(execute_transform({{t}, true}, MemoryLocation::kCpu, nullptr, 24, -1).message(),
            "execute_transform requires non-null base pointer");
}

TEST(ExecuteTransformTest, RefusesBadStepsBeforeTouchingTheBuffer) {
  // The tensor fills the 24-byte buffer exactly on both sides, so a shift or a wider stride in
  // either layout leaves it.
  const TensorTransform good = make_transform({"torch.float32", 4}, {2, 3}, {3, 1}, {1, 0}, 0, 0);
  struct Case {
    const char* name;
    // The lambdas below capture nothing and so convert to this plain function pointer.
    void (*mutate)(TensorTransform&);
    const char* message;  // the whole message, or null for the tensor-named form
  };
  // A dtype refusal names the dtype but not the tensor, so those two cases give the whole message.
  // In the last case the 20 bytes up to the final element no longer fit above a dst_offset of
  // UINT64_MAX - 4, so the sum overflows and counts as leaving the buffer.
  const Case cases[] = {
      {"complex_dtype", [](TensorTransform& t) { t.dtype = "torch.complex64"; },
       "Unsupported dtype for view transform: torch.complex64"},
      {"dtype_case", [](TensorTransform& t) { t.dtype = "torch.Float32"; },
       "Unsupported dtype for view transform: torch.Float32"},
      {"element_size", [](TensorTransform& t) { t.element_size = 2; }, nullptr},
      {"negative_size",
       [](TensorTransform& t) {
         t.src_shape = {-2, 3};
       },
       nullptr},
      {"negative_stride",
       [](TensorTransform& t) {
         t.src_stride = {-3, 1};
       },
       nullptr},
      {"negative_dst_stride",
       [](TensorTransform& t) {
         t.dst_stride = {2, -1};
       },
       nullptr},
      {"stride_rank", [](TensorTransform& t) { t.src_stride = {1}; }, nullptr},
      {"dst_rank",
       [](TensorTransform& t) {
         t.dst_shape = {3, 2, 1};
       },
       nullptr},
      {"permutation_short", [](TensorTransform& t) { t.permutation = {0}; }, nullptr},
      {"permutation_repeats",
       [](TensorTransform& t) {
         // Right length and in range; only the record of dimensions already seen catches the
         // repeat.
         t.permutation = {1, 1};
       },
       nullptr},
      {"permutation_out_of_range",
       [](TensorTransform& t) {
         t.permutation = {2, 0};
       },
       nullptr},
      {"permutation_negative",
       [](TensorTransform& t) {
         t.permutation = {-1, 0};
       },
       nullptr},
      {"dst_shape_not_permuted",
       [](TensorTransform& t) {
         // The permuted source shape is {3, 2}. The element count is the same, so the sizes have
         // to be compared one by one.
         t.dst_shape = {2, 3};
       },
       nullptr},
      {"source_leaves_buffer", [](TensorTransform& t) { t.storage_offset = 1; }, nullptr},
      {"destination_leaves_buffer", [](TensorTransform& t) { t.dst_offset = 4; }, nullptr},
      {"destination_stride_leaves",
       [](TensorTransform& t) {
         // The last element moves to 2*3 + 1*1 = 7, so the extent ends at byte 32 of 24.
         t.dst_stride = {3, 1};
       },
       nullptr},
      {"storage_offset_overflows", [](TensorTransform& t) { t.storage_offset = UINT64_MAX / 2; },
       nullptr},
      {"stride_overflows",
       [](TensorTransform& t) {
         // The last element lies at INT64_MAX + 2, which still fits in 64 unsigned bits;
         // multiplying by the 4-byte width is what overflows.
         t.src_stride = {INT64_MAX, 1};
       },
       nullptr},
      {"offset_overflows", [](TensorTransform& t) { t.dst_offset = UINT64_MAX - 4; }, nullptr},
  };
  const std::vector<uint8_t> original = pattern(24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorTransform bad = good;
    c.mutate(bad);
    std::vector<uint8_t> buffer = original;
    // The good step comes first; it must not run either.
    absl::Status s = execute_transform({{good, bad}, true}, MemoryLocation::kCpu, buffer.data(),
                                       buffer.size(), -1);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << s;
    if (c.message != nullptr) {
      EXPECT_EQ(s.message(), c.message);
    } else {
      EXPECT_TRUE(absl::StartsWith(s.message(), "view transform of tensor w: ")) << s;
    }
    EXPECT_EQ(buffer, original);
  }
}

// The ingestion plan's entry of a forward transform: the same tensor, the inverse permutation.
TensorTransform inverse_of(const TensorTransform& t) {
  // Shapes, strides and offsets keep their meaning in both directions; only the permutation is
  // inverted. {2, 0, 1} becomes {1, 2, 0}: entry 2 gets 0, entry 0 gets 1, entry 1 gets 2.
  TensorTransform inv = t;
  for (size_t i = 0; i < t.permutation.size(); ++i) inv.permutation[t.permutation[i]] = i;
  return inv;
}

// The stored tensor's elements, in row-major order of its shape.
std::vector<uint8_t> stored_elements(const std::vector<uint8_t>& buffer, const TensorTransform& t) {
  // Gathers the elements alone and leaves out padding. The forward rewrite may write the view over
  // padding inside the stored span, and the inverse does not restore those bytes.
  std::vector<uint8_t> out;
  uint64_t count = 1;
  for (int64_t s : t.src_shape) count *= s;
  std::vector<int64_t> index(t.src_shape.size(), 0);
  for (uint64_t n = 0; n < count; ++n) {
    uint64_t at = t.storage_offset;
    for (size_t i = 0; i < index.size(); ++i) at += index[i] * t.src_stride[i];
    const uint8_t* p = buffer.data() + t.dst_offset + at * t.element_size;
    out.insert(out.end(), p, p + t.element_size);
    for (size_t k = index.size(); k-- > 0;) {
      if (++index[k] < t.src_shape[k]) break;
      index[k] = 0;
    }
  }
  return out;
}

// The forward rewrite followed by the inverse one gives every stored element back, for every
// rank, permutation and stored layout, with storage offsets that make the two regions overlap or
// lie apart.
TEST(ExecuteInverseTransformTest, UndoesTheForwardRewrite) {
  size_t n = 0;
  for_each_shape_and_permutation([&](const std::vector<int64_t>& shape,
                                     const std::vector<int64_t>& perm) {
    for (bool padded_src : {false, true}) {
      const std::vector<int64_t> stride = padded_src ? padded(shape) : contiguous(shape);
      const uint64_t src_elems = extent(shape, stride);
      for (uint64_t storage_offset : {uint64_t{0}, uint64_t{3}, src_elems + 5}) {
        const Dtype& dtype = kDtypes[n++ % std::size(kDtypes)];
        const TensorTransform t = make_transform(dtype, shape, stride, perm, 8, storage_offset);
        SCOPED_TRACE(absl::StrCat(dtype.name, " shape [", absl::StrJoin(shape, ","), "] perm [",
                                  absl::StrJoin(perm, ","), "] padded ", padded_src,
                                  " storage_offset ", storage_offset));
        // Sized by the stored tensor alone. The view starts at the same dst_offset and is
        // contiguous, so it needs no more than src_elems elements.
        const uint64_t bytes = 8 + (storage_offset + src_elems) * dtype.width + 16;
        std::vector<uint8_t> buffer = pattern(bytes);
        // Taken before the forward rewrite, which can overwrite stored elements when the regions
        // overlap.
        const std::vector<uint8_t> want = stored_elements(buffer, t);
        ASSERT_TRUE(
            execute_transform({{t}, true}, MemoryLocation::kCpu, buffer.data(), bytes, -1).ok());
        ASSERT_TRUE(execute_inverse_transform({{inverse_of(t)}, true}, MemoryLocation::kCpu,
                                              buffer.data(), bytes, -1)
                        .ok());
        EXPECT_EQ(stored_elements(buffer, t), want);
      }
    }
  });
}

TEST(ExecuteInverseTransformTest, RefusesBadStepsBeforeTouchingTheBuffer) {
  const TensorTransform good =
      inverse_of(make_transform({"torch.float32", 4}, {2, 3}, {3, 1}, {1, 0}, 0, 0));
  TensorTransform half = good;
  // This name is not in the dtype table, and the inverse direction reports it with the "view
  // ingestion" wording.
  half.dtype = "torch.half";
  TensorTransform wide = good;
  // The last stored element lies at 1*4 + 2*1 = 6, so the extent ends at byte 28 of 24. In the
  // inverse direction the stored tensor is the one written, hence "destination extent" in the
  // message below.
  wide.src_stride = {4, 1};  // the stored tensor would end past the buffer
  const std::vector<uint8_t> original = pattern(24);
  std::vector<uint8_t> buffer = original;
  EXPECT_EQ(execute_inverse_transform({{good, half}, true}, MemoryLocation::kCpu, buffer.data(),
                                      buffer.size(), -1)
                .message(),
            "Unsupported dtype for view ingestion: torch.half");
  EXPECT_TRUE(absl::StartsWith(execute_inverse_transform({{good, wide}, true}, MemoryLocation::kCpu,
                                                         buffer.data(), buffer.size(), -1)
                                   .message(),
                               "view transform of tensor w: destination extent"));
  // Covers both calls: `good` came first in each plan and must not have run.
  EXPECT_EQ(buffer, original);
}

TEST(ExecuteTransformTest, SimulatedGpuMemoryIsRewrittenWithAnyDeviceId) {
  ASSERT_TRUE(cuda::is_fake_backend());
  const TensorTransform t =
      make_transform({"torch.bfloat16", 2}, {3, 4, 2}, {8, 2, 1}, {2, 0, 1}, 0, 0);
  // The simulated backend accepts -1 too. The device-copy switch is off here, so the bytes are
  // moved by the host path.
  for (int32_t device : {-1, 0}) {
    SCOPED_TRACE(device);
    void* dev = nullptr;
    ASSERT_TRUE(cuda::set_device(0).ok());
    ASSERT_TRUE(cuda::malloc(&dev, 48).ok());
    std::vector<uint8_t> host = pattern(48);
    // A plain memcpy can fill the allocation because simulated device memory is host memory.
    std::memcpy(dev, host.data(), host.size());
    ASSERT_TRUE(execute_transform({{t}, true}, MemoryLocation::kGpu, dev, 48, device).ok());
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(dev), static_cast<uint8_t*>(dev) + 48),
              reference(host, t));
    ASSERT_TRUE(cuda::free(dev).ok());
  }
}

// GPU memory is rewritten on its device (the real GPU's path, run on the simulated one): no
// byte goes through a synchronous copy to or from the host, the tensor moves straight into place
// when its two extents are apart, and through one temporary allocated on the device otherwise
// (a device that cannot give it fails the step).
TEST(ExecuteTransformTest, GpuMemoryIsRewrittenOnItsDevice) {
  ASSERT_TRUE(cuda::is_fake_backend());
  use_device_copies_on_simulated_gpu_for_testing(true);
  // Also runs when an ASSERT leaves the test early. The switch is process-wide and would otherwise
  // change the path taken by later tests.
  absl::Cleanup restore = [] {
    use_device_copies_on_simulated_gpu_for_testing(false);
    cuda::fake_backend::clear_call_failures();
  };
  const Dtype f32{"torch.float32", 4};
  struct Case {
    const char* name;
    TensorTransform t;
    uint64_t buffer_bytes;
    bool needs_temporary;  // the stored and view extents overlap
  };
  // In padded_rows the stored extent is 16 elements, bytes 8 to 72, and the view's 12 elements
  // take bytes 8 to 56, so they overlap. In apart, storage offset 12 puts the stored tensor at
  // bytes 48 to 72, clear of the view at 0 to 24.
  const Case cases[] = {
      {"in_place_transpose", make_transform(f32, {2, 3}, {3, 1}, {1, 0}, 0, 0), 24, true},
      {"padded_rows", make_transform(f32, {3, 4}, padded({3, 4}), {1, 0}, 8, 0), 8 + 4 * 17, true},
      {"three_dims", make_transform({"torch.bfloat16", 2}, {3, 4, 2}, {8, 2, 1}, {2, 0, 1}, 0, 0),
       48, true},
      // Stored 48 bytes after the view's place: the extents are apart.
      {"apart", make_transform(f32, {2, 3}, {3, 1}, {1, 0}, 0, 12), 72, false},
  };
  ASSERT_TRUE(cuda::set_device(0).ok());
  for (const Case& c : cases) {
    for (const bool malloc_fails : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.name, malloc_fails ? " malloc_fails" : ""));
      void* dev = nullptr;
      // Must come before the failures are armed, or this allocation would use up the one meant for
      // the temporary.
      ASSERT_TRUE(cuda::malloc(&dev, c.buffer_bytes).ok());
      const std::vector<uint8_t> host = pattern(c.buffer_bytes);
      std::memcpy(dev, host.data(), host.size());
      // A synchronous copy (to the host and back) fails; so may the next allocation.
      cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1000,
                                          absl::InternalError("no host copies"));
      if (malloc_fails) {
        cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMalloc, 1,
                                            absl::ResourceExhaustedError("device full"));
      }
      const absl::Status s =
          execute_transform({{c.t}, true}, MemoryLocation::kGpu, dev, c.buffer_bytes, 0);
      // Disarms what is left before the next allocation. The apart case asks for no temporary, so
      // its malloc failure is still pending here.
      cuda::fake_backend::clear_call_failures();
      const std::vector<uint8_t> now(static_cast<uint8_t*>(dev),
                                     static_cast<uint8_t*>(dev) + c.buffer_bytes);
      if (malloc_fails && c.needs_temporary) {
        EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted) << s;
        // The temporary holds the elements without padding: padded_rows needs 3*4*4 = 48 bytes
        // although its stored extent is 64.
        uint64_t tensor_bytes = c.t.element_size;
        for (int64_t d : c.t.dst_shape) tensor_bytes *= static_cast<uint64_t>(d);
        EXPECT_TRUE(absl::StrContains(s.message(),
                                      absl::StrCat("view transform of tensor w: cannot allocate ",
                                                   tensor_bytes, " bytes on the GPU")))
            << s;
        // The temporary is requested before the first copy is queued, so a failed allocation
        // leaves the buffer as it was.
        EXPECT_EQ(now, host);
      } else {
        // Also reached when malloc was set to fail but the extents are apart: the step must
        // succeed without allocating.
        ASSERT_TRUE(s.ok()) << s;
        EXPECT_EQ(now, reference(host, c.t));
      }
      ASSERT_TRUE(cuda::free(dev).ok());
    }
  }
}

}  // namespace
}  // namespace marrowgate::store::loader
