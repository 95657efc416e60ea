// The request services read a view's canonical index as the view plan compiler writes it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/index_backed_representation_work.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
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

}  // namespace
}  // namespace marrowgate::daemon
