#include "core/store/runtime/metadata/view_id.h"

#include <string>

#include "absl/strings/escaping.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::view {
namespace {

constexpr char kIndex[] = R"({"w":[0,48,[4,3],[3,1],"torch.float32",0]})";

TEST(ViewIdTest, EncodesOpsByteForByte) {
  const std::string narrow = encode_view_ops({{"w", {make_narrow_op(1, 0, 4)}}});
  EXPECT_EQ(absl::BytesToHexString(narrow),
            "01000000"  // version
            "01000000"  // tensor count
            "01000000"
            "77"        // name
            "01000000"  // op count
            "00"
            "01000000"            // narrow, dim
            "0000000000000000"    // start
            "0400000000000000");  // length
  EXPECT_EQ(narrow.size(), 38u);

  const std::string transpose = encode_view_ops({{"w", {make_transpose_op(2, 0)}}});
  EXPECT_EQ(absl::BytesToHexString(transpose.substr(transpose.size() - 9)), "010200000000000000");
  EXPECT_EQ(absl::BytesToHexString(encode_view_ops({{"a", {}}})),
            "010000000100000001000000"
            "61"
            "00000000");
  EXPECT_EQ(absl::BytesToHexString(encode_view_ops({{"w", {make_narrow_op(0, -1, 1)}}}))
                .substr(2 * 22, 16),
            "ffffffffffffffff");  // two's complement start
}

TEST(ViewIdTest, EncodesTensorsInNameOrderAndEachTensorsOpsInTheirOrder) {
  // Two tensors given out of name order, one with two ops of different kinds: the encoding keeps
  // each tensor's ops in the order given (a narrow then a transpose is another view than the
  // reverse) and puts the tensors in byte-wise name order.
  const ViewOpsByTensor ops = {{"b", {make_narrow_op(0, 1, 2), make_transpose_op(1, 0)}},
                               {"a", {make_transpose_op(0, 1)}}};
  EXPECT_EQ(absl::BytesToHexString(encode_view_ops(ops)),
            "01000000"  // version
            "02000000"  // tensor count
            "01000000"
            "61"        // "a"
            "01000000"  // op count
            "01"
            "00000000"
            "01000000"  // transpose (0, 1)
            "01000000"
            "62"        // "b"
            "02000000"  // op count
            "00"
            "00000000"
            "0100000000000000"
            "0200000000000000"  // narrow (0, 1, 2)
            "01"
            "01000000"
            "00000000");  // transpose (1, 0)

  const ViewOpsByTensor swapped = {{"b", {make_transpose_op(1, 0), make_narrow_op(0, 1, 2)}},
                                   {"a", {make_transpose_op(0, 1)}}};
  absl::StatusOr<std::string> id = compute_view_id_from_ops(ops, kIndex);
  absl::StatusOr<std::string> swapped_id = compute_view_id_from_ops(swapped, kIndex);
  ASSERT_TRUE(id.ok() && swapped_id.ok());
  EXPECT_NE(*id, *swapped_id);
}

TEST(ViewIdTest, IsTheHashOfTheEncodingAndTheIndexMultihash) {
  const ViewOpsByTensor ops = {{"w", {make_transpose_op(0, 1)}}};
  absl::StatusOr<std::string> id = compute_view_id_from_ops(ops, kIndex);
  ASSERT_TRUE(id.ok()) << id.status();
  absl::StatusOr<std::string> index_multihash =
      common::compute_index_multihash(std::string_view(kIndex), "");
  ASSERT_TRUE(index_multihash.ok());
  const std::string preimage = encode_view_ops(ops) + *index_multihash;
  EXPECT_EQ(*id, common::encode_multihash(common::sha256(preimage.data(), preimage.size())));
  EXPECT_EQ(id->size(), 56u);
}

TEST(ViewIdTest, DependsOnOpsAndIndexBytesOnly) {
  auto id_of = [](const std::string& spec_json, const std::string& index) {
    absl::StatusOr<ViewOpsByTensor> ops = parse_view_spec_ops(spec_json);
    EXPECT_TRUE(ops.ok()) << ops.status();
    absl::StatusOr<std::string> id = compute_view_id_from_ops(*ops, index);
    EXPECT_TRUE(id.ok()) << id.status();
    return id.value_or("");
  };
  const std::string base =
      id_of(R"({"tensors":{"a":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]},"B":{"ops":[]}}})",
            kIndex);
  // Textual order of the tensors and the subset do not matter.
  EXPECT_EQ(base, id_of(R"({"tensor_names":["a"],"tensors":{"B":{"ops":[]},)"
                        R"("a":{"ops":[{"dim1":1,"type":"transpose","dim0":0}]}}})",
                        kIndex));
  // The index is hashed as given: white space counts.
  EXPECT_NE(base, id_of(R"({"tensors":{"a":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]},)"
                        R"("B":{"ops":[]}}})",
                        std::string(kIndex) + " "));
  // So does a tensor with no ops.
  EXPECT_NE(base,
            id_of(R"({"tensors":{"a":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]}}})", kIndex));
}

TEST(ViewIdTest, RefusesAnEmptyOpMapBeforeAnEmptyIndex) {
  EXPECT_EQ(compute_view_id_from_ops({}, "").status().message(),
            "view spec must be non-empty for view_id computation");
  EXPECT_EQ(compute_view_id_from_ops({{"w", {}}}, "").status().message(),
            "Missing tensor index data or key for multihash computation");
}

}  // namespace
}  // namespace marrowgate::store::materialization::view
