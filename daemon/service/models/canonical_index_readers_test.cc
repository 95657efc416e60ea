// The request services read a view's canonical index as the view plan compiler writes it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/testing/document_bounds_fixtures.h"
#include "core/common/testing/document_budget_use.h"
#include "core/store/materialization/dataplane/view/index_backed_representation_work.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/models/payload_descriptors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using ::testing::HasSubstr;
namespace view = store::materialization::view;

struct Dims {
  std::vector<int64_t> shape, stride;
  bool operator==(const Dims&) const = default;
};

TEST(CanonicalIndexReadersTest, AReversedViewsIndexReadsBackWithItsNegativeStride) {
  // Rows in reverse order: the compiler writes the view's index with every number unsigned.
  absl::StatusOr<view::ViewPlan> plan = view::compile_view_plan_for_subset(
      R"({"m":[0,24,[2,3],[-3,1],"torch.float32",12]})", {}, {"m"});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_THAT(plan->index_json, HasSubstr("[18446744073709551613,1]"));

  struct Reader {
    const char* name;
    std::function<absl::StatusOr<Dims>(const std::string&)> read;
  };
  const Reader readers[] = {
      {"request_index_parser",
       [](const std::string& index) -> absl::StatusOr<Dims> {
         absl::StatusOr<materialization_request_common::ParsedCanonicalIndex> parsed =
             materialization_request_common::parse_canonical_index_json(index);
         if (!parsed.ok()) return parsed.status();
         const auto& e = parsed->entries.at("m");
         return Dims{e.shape, e.stride};
       }},
      {"payload_descriptors",
       [](const std::string& index) -> absl::StatusOr<Dims> {
         absl::StatusOr<PayloadDescriptorSet> set =
             build_payload_descriptors_from_canonical_index(index, {}, "");
         if (!set.ok()) return set.status();
         const v2::TensorPayloadDescriptor& d = set->descriptors.at(0);
         return Dims{{d.shape().begin(), d.shape().end()}, {d.stride().begin(), d.stride().end()}};
       }},
      {"index_backed_work",
       [](const std::string& index) -> absl::StatusOr<Dims> {
         absl::StatusOr<view::IndexJsonTable> table = view::parse_index_json(index);
         if (!table.ok()) return table.status();
         const view::IndexJsonEntry& e = table->at("m");
         return Dims{e.shape, e.stride};
       }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    absl::StatusOr<Dims> dims = r.read(plan->index_json);
    EXPECT_TRUE(dims.ok()) << dims.status();
    if (dims.ok()) {
      EXPECT_EQ(*dims, (Dims{{2, 3}, {-3, 1}}));
    }
  }
}

// Each reader of a canonical index parses its text once, within the document budget all parses
// share: the most tree held at once is the tree of one parse of it, nothing is held after, and
// what it reads is what it read before. Before, each walked the text to bound it and then parsed
// it outside the budget, so that concurrent readers of large indexes held trees beyond it.
TEST(CanonicalIndexReadersTest, EachReaderParsesTheIndexOnceWithinTheBudget) {
  constexpr int kTensors = 300;
  constexpr uint64_t kTotal = uint64_t{33554432} * kTensors;  // the last tensor's end
  const std::string index = common::testing::real_index_json(kTensors);
  struct Reader {
    const char* name;
    std::function<absl::StatusOr<uint64_t>()> read;  // what it read: a size or a count
    uint64_t want;
  };
  const Reader readers[] = {
      {"request_index_parser",
       [&]() -> absl::StatusOr<uint64_t> {
         absl::StatusOr<materialization_request_common::ParsedCanonicalIndex> parsed =
             materialization_request_common::parse_canonical_index_json(index);
         if (!parsed.ok()) return parsed.status();
         return parsed->entries.size() == kTensors ? parsed->total_bytes : 0;
       },
       kTotal},
      {"request_index_check",
       [&] { return materialization_request_common::check_canonical_index_json(index); }, kTotal},
      {"payload_descriptors",
       [&]() -> absl::StatusOr<uint64_t> {
         absl::StatusOr<PayloadDescriptorSet> set =
             build_payload_descriptors_from_canonical_index(index, {}, "");
         if (!set.ok()) return set.status();
         return set->descriptors.size();
       },
       kTensors},
      {"index_backed_work",
       [&]() -> absl::StatusOr<uint64_t> {
         absl::StatusOr<view::IndexJsonTable> table = view::parse_index_json(index);
         if (!table.ok()) return table.status();
         return table->size();
       },
       kTensors},
      {"view_plan_compiler",
       [&]() -> absl::StatusOr<uint64_t> {
         absl::StatusOr<view::ViewPlan> plan = view::compile_view_plan(index, {});
         if (!plan.ok()) return plan.status();
         return plan->total_bytes;
       },
       kTotal},
      {"tensor_extents",
       [&]() -> absl::StatusOr<uint64_t> {
         auto extents = store::loader::tensor_extents_from_index_json(index);
         if (!extents.ok()) return extents.status();
         return extents->size();
       },
       kTensors},
  };
  const uint64_t tree = common::testing::json_tree_bytes(index);
  common::DocumentBudget& budget = common::DocumentBudget::process();
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    absl::StatusOr<uint64_t> read;
    const common::testing::DocumentBudgetUse use =
        common::testing::document_budget_use([&] { read = r.read(); });
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, r.want);
    EXPECT_EQ(use.parses, 1u);
    EXPECT_EQ(use.peak_tree_bytes, tree);
    EXPECT_EQ(budget.available(), budget.total());
  }
}

}  // namespace
}  // namespace marrowgate::daemon
