/*
 * Runs the layout and handle validators on messages written as protobuf text and compares the
 * exact error text. Matching the message shows which rule refused a layout, so changing a message
 * or the order of checks can break these tests. In the tables an empty error string marks a case
 * that must be accepted.
 */
#include "marrowgate/daemon/v2/rules/layout_rules.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

// Each refused layout breaks one rule and keeps to those checked before it, so the expected
// message is the first one reached.
TEST(TargetLayoutTest, ValidityRules) {
  struct Case {
    const char* name;
    const char* layout;
    const char* error;  // "" when valid
  };
  // Omitted numbers read as 0, so a storage without device_id is on device 0, and without
  // tensor_spec_kind the aliases are checked. In aliases_ok 8 + 8 ends exactly at 16, while
  // past_end reaches 17. In offset_sum_overflows the 64-bit sum of offset and length would wrap to
  // 7 and look as if it fit in 16, so it proves that the check does not add them.
  const Case cases[] = {
      {"aliases_ok",
       R"(storages { storage_id: "s" device_id: 0 storage_length: 16 cuda_ipc_handle: "h" }
          aliases { name: "a" storage_id: "s" storage_offset: 8 logical_length: 8 })",
       ""},
      {"no_storage", "", "target_layout requires at least one storage"},
      {"duplicate_storage", R"(storages { storage_id: "s" } storages { storage_id: "s" })",
       "storage_id must be unique in target_layout"},
      {"two_devices",
       R"(storages { storage_id: "a" device_id: 0 } storages { storage_id: "b" device_id: 1 })",
       "target_layout must use one VRAM device_id"},
      {"host_shared_beside_gpu",
       R"(storages { storage_id: "a" device_id: 0 }
          storages { storage_id: "b" device_id: -1 region_ref { memory_kind: REGION_MEMORY_KIND_HOST_SHARED } })",
       ""},
      {"unknown_storage",
       R"(storages { storage_id: "s" storage_length: 4 }
          aliases { name: "a" storage_id: "t" logical_length: 4 })",
       "target_layout references unknown storage_id"},
      {"empty_name",
       R"(storages { storage_id: "s" storage_length: 4 } aliases { storage_id: "s" })",
       "target_layout includes empty tensor name"},
      {"duplicate_name",
       R"(storages { storage_id: "s" storage_length: 4 }
          aliases { name: "a" storage_id: "s" } aliases { name: "a" storage_id: "s" })",
       "target_layout includes duplicate tensor name"},
      {"past_end",
       R"(storages { storage_id: "s" storage_length: 16 }
          aliases { name: "a" storage_id: "s" storage_offset: 9 logical_length: 8 })",
       "target_layout exceeds storage bounds"},
      {"offset_sum_overflows",
       R"(storages { storage_id: "s" storage_length: 16 }
          tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS
          offsets { name: "a" storage_id: "s" storage_offset: 8 logical_length: 18446744073709551615 })",
       "target_layout exceeds storage bounds"},
      {"offset_zero_length",
       R"(storages { storage_id: "s" storage_length: 16 }
          tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS offsets { name: "a" storage_id: "s" })",
       "target_layout.offset.logical_length must be > 0"},
      {"slot_index_alone",
       R"(storages { storage_id: "s" storage_length: 16 } tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS
          offsets { name: "a" storage_id: "s" logical_length: 1 slot_index: 0 })",
       "target_layout.offset slot_index and slot_generation must be specified together"},
      {"slot_pair_at_zero",
       R"(storages { storage_id: "s" storage_length: 16 } tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS
          offsets { name: "a" storage_id: "s" logical_length: 1 slot_index: 0 slot_generation: 0 })",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed layout is a temporary that lives until the call returns; the status has its own
    // copy of the message.
    const absl::Status s = validate_target_layout(parse_text<v2::TargetLayout>(c.layout));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      // Code and text are both checked, because a caller sees the code as well as the message.
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(s.message(), c.error);
    }
  }
}

// Pairs a layout's index_kind and view_id with what the selection resolved to.
TEST(TargetLayoutTest, IndexKindAgainstSelection) {
  struct Case {
    const char* name;
    const char* layout;
    ResolvedSelectionShape selection;
    const char* error;
  };
  // The braces fill has_view, has_subset and resolved_view_id in that order, and {} means neither
  // view nor subset. An empty layout text has the canonical index kind. In subset_with_view_id the
  // subset satisfies the need for a view or subset, so the check gets as far as the view_id, which
  // a subset alone may not have.
  const Case cases[] = {
      {"canonical_plain", "", {}, ""},
      {"canonical_with_view",
       "",
       {true, false, "v"},
       "index_kind CANONICAL cannot be used with view/subset selection"},
      {"canonical_view_id",
       R"(view_id: "v")",
       {},
       "target_layout.view_id not allowed for canonical layout"},
      {"view_without_either",
       "index_kind: INDEX_KIND_VIEW",
       {},
       "index_kind VIEW requires view or selection order"},
      {"subset_with_view_id",
       R"(index_kind: INDEX_KIND_VIEW view_id: "v")",
       {false, true, ""},
       "target_layout.view_id must be empty for subset-only layouts"},
      {"view_id_mismatch",
       R"(index_kind: INDEX_KIND_VIEW view_id: "v")",
       {true, false, "w"},
       "target_layout.view_id must match resolved view_id"},
      {"view_id_match", R"(index_kind: INDEX_KIND_VIEW view_id: "v")", {true, false, "v"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s =
        check_target_layout_index(parse_text<v2::TargetLayout>(c.layout), c.selection);
    // An OK status has an empty message, so one comparison covers accepted and refused cases
    // alike.
    EXPECT_EQ(std::string(s.message()), c.error);
  }
  // Another layout kind is refused by this separate call, which needs no selection.
  EXPECT_EQ(require_coalesced_layout(
                parse_text<v2::TargetLayout>("layout_kind: LAYOUT_KIND_TENSOR_TABLE"))
                .message(),
            "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported");
}

// Covers the three ways through the switch on the handle case: nothing set, a CUDA handle and a
// memfd.
TEST(MemCopyHandleTest, NeedsExactlyOneMemory) {
  EXPECT_FALSE(validate_mem_copy_handle(v2::MemCopyHandle()).ok());
  // The field is set but empty, so this takes the CUDA branch and fails there, not in the default
  // branch that the line above reaches.
  EXPECT_FALSE(
      validate_mem_copy_handle(parse_text<v2::MemCopyHandle>(R"(cuda_ipc_handle: "")")).ok());
  // Presence of the memfd message is enough; its contents are not examined.
  EXPECT_TRUE(
      validate_mem_copy_handle(parse_text<v2::MemCopyHandle>("cpu_memfd { size_bytes: 4 }")).ok());
}

}  // namespace
}  // namespace marrowgate::daemon::wire
