#include "core/communicator/engine/stage_function.h"

#include <memory>
#include <string>
#include <vector>

#include "core/communicator/engine/memory_stager.h"
#include "core/communicator/transport/partition_tensor.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

class StageFunctionTest : public ::testing::Test {
 protected:
  StageFunctionArgs args(bool zero_copy, std::shared_ptr<MemoryStager> stager = nullptr) {
    StageFunctionArgs a;
    a.tensor = tensor_;
    a.ledger = &ledger_;
    a.stager = std::move(stager);
    a.tensor_key = "layer.0";
    a.request_name = "read_plan#7";
    a.zero_copy = zero_copy;
    a.mr = fake_mr_;
    return a;
  }

  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(4096, 0x5a);
  std::shared_ptr<transport::PartitionTensor> tensor_ =
      std::make_shared<transport::PartitionTensor>("layer.0", bytes_.data(), bytes_.size(), 0,
                                                   nullptr);
  FlowCreditLedger ledger_{4};
  ibv_mr* fake_mr_ = reinterpret_cast<ibv_mr*>(0x1000);  // never dereferenced
};

TEST_F(StageFunctionTest, InPlaceLeasesPointIntoTheTensorWithinItsBounds) {
  // An empty stager does not matter when the read is zero copy.
  StageFunction stage = MakeStageFunction(args(/*zero_copy=*/true));
  auto credit = ledger_.try_acquire(1);
  ASSERT_TRUE(credit.ok());
  credit->consume(1);
  absl::StatusOr<StageLease> lease = stage(1024, 2048, 3);
  ASSERT_TRUE(lease.ok()) << lease.status();
  EXPECT_EQ(lease->exposed_ptr(), bytes_.data() + 1024);
  EXPECT_EQ(lease->bytes(), 2048u);
  EXPECT_EQ(lease->mr(), fake_mr_);
  const StageLeaseInfo info = lease->info();
  EXPECT_EQ(info.tag, 1);
  EXPECT_EQ(info.key, "read_plan#7");
  EXPECT_EQ(info.window_seq, 0);
  EXPECT_EQ(info.segment_index, 0);
  EXPECT_EQ(info.offset, 1024u);
  EXPECT_EQ(info.length, 2048u);
  EXPECT_TRUE(info.direct);
  lease->release();  // the credit goes back to the plan's ledger; nothing is deregistered
  EXPECT_EQ(ledger_.outstanding(), 0);

  struct Case {
    uint64_t offset;
    uint32_t length;
    bool ok;
  };
  for (const Case& c : {Case{0, 4096, true}, Case{4095, 1, true}, Case{4095, 2, false},
                        Case{4097, 0, false}, Case{UINT64_MAX, 2, false}}) {
    SCOPED_TRACE(c.offset);
    absl::StatusOr<StageLease> result = stage(c.offset, c.length, 0);
    EXPECT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.status().code(), absl::StatusCode::kOutOfRange);
      EXPECT_EQ(result.status().message(), "direct RDMA stage exceeded tensor bounds");
    }
  }
  EXPECT_EQ(bytes_, std::vector<uint8_t>(4096, 0x5a));
}

TEST_F(StageFunctionTest, WithoutAStagerStagedReadsFailNamingTheTensor) {
  StageFunction stage = MakeStageFunction(args(/*zero_copy=*/false));
  absl::StatusOr<StageLease> lease = stage(0, 16, 0);
  EXPECT_EQ(lease.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(lease.status().message(), "no staging backend available for tensor=layer.0");
}

TEST(LazyMrRegistrationObserverTest, DeliversEventsOnlyWhileInstalled) {
  notify_lazy_mr_registration(kLazyMrRegistering, "w", 3);  // nothing installed: nothing happens
  std::vector<std::string> seen;
  set_lazy_mr_registration_observer([&](int event, std::string_view key, uint16_t rail) {
    seen.push_back(std::to_string(event) + ":" + std::string(key) + ":" + std::to_string(rail));
  });
  notify_lazy_mr_registration(kLazyMrRegistering, "w", 3);
  notify_lazy_mr_registration(kLazyMrRegistered, "w", 3);
  set_lazy_mr_registration_observer(nullptr);
  notify_lazy_mr_registration(kLazyMrWaiting, "w", 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:w:3", "2:w:3"}));
}

}  // namespace
}  // namespace marrowgate::communicator::engine
