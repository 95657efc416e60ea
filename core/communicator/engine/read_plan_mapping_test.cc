#include "core/communicator/engine/read_plan_mapping.h"

#include <infiniband/verbs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

// A prepared plan built by hand (the peer's windows are what is under test): two source slices
// placed over two regions, one slice with a gap in its placements, regions whose memory region
// is shorter than the region, starts after it or is missing, a region whose tensor has no RDMA
// device, one whose registration on its device failed, and a placement naming a region the plan
// does not have.
class ReadPlanMappingTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kA0 = 0x10000, kA1 = 0x20000, kA2 = 0x30000, kA3 = 0x40000,
                            kA4 = 0x50000, kA5 = 0x60000;

  ReadPlanMappingTest() : fake_(misc::testing::FakeVerbs::install()) {
    for (uint64_t bytes : {1000, 500, 100, 100, 100, 100, 100}) {
      routing::ReadPlan::SourceSlice source;
      source.bytes = bytes;
      plan_.plan.source_slices.push_back(source);
    }
    mr0_.addr = reinterpret_cast<void*>(kA0);
    mr0_.length = 2000;
    mr0_.lkey = 11;
    mr1_.addr = reinterpret_cast<void*>(kA1);
    mr1_.length = 700;  // shorter than region 1
    mr1_.lkey = 22;
    mr2_.addr = reinterpret_cast<void*>(kA2 + 1);  // one byte after region 2's base
    mr2_.length = 100;
    mr2_.lkey = 33;
    add_region(kA0, 2000, &mr0_);
    add_region(kA1, 1000, &mr1_);
    add_region(kA2, 100, &mr2_);
    add_region(kA3, 100, nullptr);  // neither a chunk region nor a record of its own
    add_region(kA4, 100, nullptr);
    plan_.regions.back().tensor = std::make_shared<transport::PartitionTensor>(
        "r4", reinterpret_cast<void*>(kA4), 100, 0, nullptr);
    add_region(kA5, 100, nullptr);
    struct ibv_device device = fake_.device("mlx5_0");
    struct ibv_port_attr attr = {};
    attr.link_layer = IBV_LINK_LAYER_ETHERNET;
    dev_ = std::make_shared<transport::NetDev>(fake_.open_context(), 0, &device, 1, attr);
    auto failed = std::make_shared<transport::PartitionTensor>("r5", reinterpret_cast<void*>(kA5),
                                                               100, 0, nullptr);
    failed->add_net_dev(dev_);
    fake_.fail_reg_mr_at(reinterpret_cast<void*>(kA5));
    failed->register_mr(*dev_);  // done, without an MR
    plan_.regions.back().tensor = std::move(failed);
    plan_.placements = {
        {{0, 100, 0, 600}, {1, 0, 600, 400}},
        {{0, 1000, 0, 200}, {1, 600, 300, 200}},  // [200, 300) of slice 1 is placed nowhere
        {{2, 0, 0, 100}},
        {{3, 0, 0, 100}},
        {{4, 0, 0, 100}},
        {{9, 0, 0, 100}},  // no region 9
        {{5, 0, 0, 100}},
    };
  }

  void add_region(uint64_t address, uint64_t bytes, ibv_mr* mr) {
    transport::PreparedLocalRegion region;
    region.region.address = address;
    region.region.bytes = bytes;
    region.mr = mr;
    plan_.regions.push_back(region);
  }

  absl::StatusOr<std::vector<transport::RdmaReadSegment>> map(std::vector<PlanSegment> segments) {
    ReadPlanResponseExHead head{};
    head.transport = 1;
    head.segment_count = static_cast<uint32_t>(segments.size());
    head.window_seq = 7;
    ReadPlanWindowSpan span;
    return map_read_plan_window(plan_, head, segments.data(), span);
  }

  static PlanSegment segment(uint32_t slice, uint64_t offset, uint32_t length,
                             uint64_t addr = 0x900000) {
    PlanSegment s{};
    s.slice_index = slice;
    s.offset = offset;
    s.addr = addr;
    s.length = length;
    s.rkey = 99;
    return s;
  }

  misc::testing::FakeVerbs& fake_;
  std::shared_ptr<transport::NetDev> dev_;
  transport::PreparedReadPlan plan_;
  ibv_mr mr0_{}, mr1_{}, mr2_{};
};

TEST_F(ReadPlanMappingTest, SegmentsAreCutAtPlacementBoundaries) {
  auto reads = map({segment(0, 10, 100), segment(0, 500, 200, 0xA00000)});
  ASSERT_TRUE(reads.ok()) << reads.status();
  ASSERT_EQ(reads->size(), 3u);
  const transport::RdmaReadSegment& inside = (*reads)[0];
  EXPECT_EQ(inside.local_addr, kA0 + 100 + 10);
  EXPECT_EQ(inside.lkey, 11u);
  EXPECT_EQ(inside.length, 100u);
  EXPECT_EQ(inside.remote_addr, 0x900000u);
  EXPECT_EQ(inside.rkey, 99u);
  EXPECT_EQ(inside.window_seq, 7u);
  EXPECT_EQ(inside.segment_index, 0u);
  // The second segment spans both regions: its second piece starts at the boundary.
  EXPECT_EQ((*reads)[1].local_addr, kA0 + 100 + 500);
  EXPECT_EQ((*reads)[1].length, 100u);
  EXPECT_EQ((*reads)[1].remote_addr, 0xA00000u);
  EXPECT_EQ((*reads)[1].segment_index, 1u);
  EXPECT_EQ((*reads)[2].local_addr, kA1);
  EXPECT_EQ((*reads)[2].lkey, 22u);
  EXPECT_EQ((*reads)[2].length, 100u);
  EXPECT_EQ((*reads)[2].remote_addr, 0xA00000u + 100);
  EXPECT_EQ((*reads)[2].segment_index, 1u);  // both pieces read the second granted segment
  // An empty segment at the slice's end reads nothing.
  reads = map({segment(0, 1000, 0)});
  ASSERT_TRUE(reads.ok()) << reads.status();
  EXPECT_TRUE(reads->empty());
}

TEST_F(ReadPlanMappingTest, BadWindowsAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    PlanSegment segment;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"slice_index_past_the_plan", segment(7, 0, 1), absl::StatusCode::kInvalidArgument,
       "read_plan response references invalid source slice index"},
      {"past_the_slice", segment(0, 900, 101), absl::StatusCode::kOutOfRange,
       "read_plan response segment exceeds source slice bounds"},
      {"offset_wraps", segment(0, UINT64_MAX, 2), absl::StatusCode::kOutOfRange,
       "read_plan response segment exceeds source slice bounds"},
      {"starts_in_a_gap", segment(1, 250, 100), absl::StatusCode::kFailedPrecondition,
       "read_plan response segment is not fully covered by prepared placements"},
      {"runs_into_a_gap", segment(1, 100, 150), absl::StatusCode::kFailedPrecondition,
       "read_plan response segment exceeds prepared placement coverage"},
      {"ends_past_its_memory_region", segment(1, 300, 200), absl::StatusCode::kFailedPrecondition,
       "prepared read_plan segment exceeds MR bounds"},
      {"before_its_memory_region", segment(2, 0, 10), absl::StatusCode::kFailedPrecondition,
       "prepared read_plan local addr precedes MR base"},
      {"region_without_registration", segment(3, 0, 10), absl::StatusCode::kFailedPrecondition,
       "prepared read_plan local region missing registered tensor"},
      {"region_tensor_without_device", segment(4, 0, 10), absl::StatusCode::kFailedPrecondition,
       "prepared read_plan local region missing RDMA device"},
      {"region_whose_registration_failed", segment(6, 0, 10), absl::StatusCode::kFailedPrecondition,
       "prepared read_plan local region MR not ready"},
      {"placement_past_the_regions", segment(5, 0, 10), absl::StatusCode::kInvalidArgument,
       "prepared read_plan placement references invalid local region"},
      {"remote_end_wraps", segment(0, 0, 100, UINT64_MAX - 10),
       absl::StatusCode::kFailedPrecondition, "prepared read_plan segment end address overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good segment first: the whole window is refused, not only the bad segment.
    auto reads = map({segment(0, 0, 10), c.segment});
    EXPECT_EQ(reads.status().code(), c.code);
    EXPECT_EQ(std::string(reads.status().message()), c.message);
  }
}

}  // namespace
}  // namespace marrowgate::communicator::engine
