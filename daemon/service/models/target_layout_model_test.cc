/*
 * Builds one layout that carries both tensor lists and changes only its kind between calls, so a
 * result read from the wrong list would differ in count and names. The generation test pins one
 * known digest prefix, then compares equal and different texts.
 */
#include "daemon/service/models/target_layout_model.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

v2::TargetLayout layout_with_two_offsets_and_three_aliases() {
  v2::TargetLayout layout;
  for (int i = 0; i < 2; ++i) {
    v2::TargetTensorOffset* o = layout.add_offsets();
    o->set_name("off" + std::to_string(i));
    o->set_storage_id("s0");
    o->set_storage_offset(100u * i);
    o->set_logical_length(10);
    // TargetTensorSpec has no field for the slot index, nor for the aliases' shape and dtype, so
    // the expected values below hold whatever these are set to.
    o->set_slot_index(9);
  }
  for (int i = 0; i < 3; ++i) {
    v2::TensorAlias* a = layout.add_aliases();
    a->set_name("alias" + std::to_string(i));
    a->set_storage_id("s" + std::to_string(i));
    a->set_storage_offset(8u * i);
    a->set_logical_length(8);
    a->add_shape(2);
    a->set_dtype("torch.float32");
  }
  return layout;
}

TEST(NormalizeTargetLayoutTest, TheKindChoosesTheList) {
  v2::TargetLayout layout = layout_with_two_offsets_and_three_aliases();

  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  absl::StatusOr<std::vector<TargetTensorSpec>> specs = normalize_target_layout_tensors(layout);
  ASSERT_TRUE(specs.ok()) << specs.status();
  EXPECT_EQ(*specs,
            (std::vector<TargetTensorSpec>{{"off0", "s0", 0, 10}, {"off1", "s0", 100, 10}}));

  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_ALIAS_UNSPECIFIED);
  specs = normalize_target_layout_tensors(layout);
  ASSERT_TRUE(specs.ok()) << specs.status();
  EXPECT_EQ(*specs, (std::vector<TargetTensorSpec>{
                        {"alias0", "s0", 0, 8}, {"alias1", "s1", 8, 8}, {"alias2", "s2", 16, 8}}));

  // Neither case of the switch matches 7. Both lists are still filled, so the error comes from the
  // kind alone.
  layout.set_tensor_spec_kind(static_cast<v2::TargetLayout::TensorSpecKind>(7));
  specs = normalize_target_layout_tensors(layout);
  EXPECT_EQ(specs.status(),
            absl::InvalidArgumentError("Unsupported tensor_spec_kind for target layout"));
}

TEST(CanonicalIndexGenerationTest, FirstEightDigestBytesBigEndian) {
  EXPECT_EQ(canonical_index_generation(""), 0u);
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(canonical_index_generation("abc"), 0xBA7816BF8F01CFEAull);
  // The two arguments live in separate buffers, so equality here rests on the bytes and not on the
  // address.
  EXPECT_EQ(canonical_index_generation(std::string("{\"a\":1}")),
            canonical_index_generation("{\"a\":1}"));
  EXPECT_NE(canonical_index_generation("{\"a\":1}"), canonical_index_generation("{\"a\":2}"));
}

}  // namespace
}  // namespace marrowgate::daemon
