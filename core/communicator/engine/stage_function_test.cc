/*
 * Exercises the three forms of stage function and the lazy registration observer. A base fixture
 * supplies a 4096-byte tensor and a ledger, enough for in-place reads and the missing-stager
 * error. A derived one adds a device on simulated verbs and a host stager with four units, so
 * tests can exhaust the units or make registration fail. Meters are process-wide, so their
 * readings are compared with a value taken at the start of the test.
 */
#include "core/communicator/engine/stage_function.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/communicator/engine/mr_cache.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

class StageFunctionTest : public ::testing::Test {
 protected:
  // Device, cache and profile stay empty here. The fake registration is set for staged functions
  // too, but they do not read it.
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

  // Must be declared before `tensor_`, which points into this buffer: members are initialized in
  // declaration order and destroyed in reverse.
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
  // The stage function does not call try_acquire itself, so the test takes and consumes one credit
  // by hand for the release to return.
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
  // The call passed 3 as its third argument, which the stage function ignores.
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
  // The first two cases end exactly at byte 4096, the third one byte past it. Offset 4097 fails
  // even with length 0, and UINT64_MAX + 2 would wrap around to 1 if the check added the two.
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

// Making the function succeeds and only the call fails. The message carries `tensor_key`, not the
// request name.
TEST_F(StageFunctionTest, WithoutAStagerStagedReadsFailNamingTheTensor) {
  StageFunction stage = MakeStageFunction(args(/*zero_copy=*/false));
  absl::StatusOr<StageLease> lease = stage(0, 16, 0);
  EXPECT_EQ(lease.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(lease.status().message(), "no staging backend available for tensor=layer.0");
}

// A device on the simulated verbs library and a host stager over a small pinned pool.
class StagedStageFunctionTest : public StageFunctionTest {
 protected:
  // The pool is checked with EXPECT because a fatal ASSERT returns from its function and cannot be
  // used in a constructor.
  StagedStageFunctionTest() : fake_(misc::testing::FakeVerbs::install()) {
    struct ibv_context* context = fake_.open_context();
    struct ibv_device device = fake_.device("mlx5_0");
    struct ibv_port_attr attr = {};
    attr.link_layer = IBV_LINK_LAYER_ETHERNET;
    attr.gid_tbl_len = 4;
    dev_ = std::make_shared<transport::NetDev>(context, 0, &device, 1, attr);
    // 4096 bytes in units of 1024 let four segments be held at once, so the tests keep each
    // segment within 1024 bytes.
    auto pool = common::memory::PinnedBufferPool::create(4 * 1024, 1024);
    EXPECT_TRUE(pool.ok());
    stager_ = std::make_shared<HostPinnedCpuStager>(*pool, 4);
  }
  // A null `cache` selects direct registration. Functions made in one test share `profile_`, so
  // their counts add up.
  StageFunctionArgs staged(MrCache* cache) {
    StageFunctionArgs a = args(/*zero_copy=*/false, stager_);
    a.device = dev_;
    a.mr_cache = cache;
    a.profile = profile_;
    return a;
  }

  misc::testing::FakeVerbs& fake_;
  std::shared_ptr<transport::NetDev> dev_;
  std::shared_ptr<HostPinnedCpuStager> stager_;
  std::shared_ptr<RdmaSourceStageProfile> profile_ = std::make_shared<RdmaSourceStageProfile>();
};

TEST_F(StagedStageFunctionTest, ThroughTheCacheTheStagingRegionIsRegisteredOnce) {
  auto meters = common::otel::testing::process_recording_meter_provider();
  const double before = meters->counter_sum("mw_rdma_mr_register_total");
  MrCache cache;
  StageFunction stage = MakeStageFunction(staged(&cache));
  // Both leases are held together and so occupy different units. Equal registrations then show
  // that the surrounding region was registered, not each segment.
  absl::StatusOr<StageLease> first = stage(0, 1000, 0);
  absl::StatusOr<StageLease> second = stage(1000, 1000, 1);
  ASSERT_TRUE(first.ok() && second.ok()) << first.status() << second.status();
  EXPECT_EQ(std::memcmp(first->exposed_ptr(), bytes_.data(), 1000), 0);
  EXPECT_NE(first->mr(), nullptr);
  EXPECT_EQ(first->mr(), second->mr());  // one registration of the pool's slab
  EXPECT_FALSE(first->info().direct);
  // The first call registers the slab and counts as the miss; the second finds it and counts as
  // the hit. The registration metric below rises by 1 only, since hits are not recorded there.
  EXPECT_EQ(profile_->mr_cache_misses.load(), 1u);
  EXPECT_EQ(profile_->mr_cache_hits.load(), 1u);
  EXPECT_EQ(profile_->cpu_stage_calls.load(), 2u);
  EXPECT_EQ(meters->counter_sum("mw_rdma_mr_register_total") - before, 1);
  first->release();
  second->release();
}

TEST_F(StagedStageFunctionTest, WithoutACacheEachLeaseOwnsItsRegistration) {
  StageFunction stage = MakeStageFunction(staged(nullptr));
  const int live = fake_.live_mrs();
  absl::StatusOr<StageLease> lease = stage(0, 512, 0);
  ASSERT_TRUE(lease.ok()) << lease.status();
  EXPECT_EQ(fake_.live_mrs(), live + 1);
  // With no cache in play, a direct registration still counts as a miss.
  EXPECT_EQ(profile_->mr_cache_misses.load(), 1u);
  lease->release();
  EXPECT_EQ(fake_.live_mrs(), live);  // deregistered with the lease
}

TEST_F(StagedStageFunctionTest, FailuresGiveTheUnitBack) {
  StageFunction stage = MakeStageFunction(staged(nullptr));
  std::vector<StageLease> held;
  // Takes all four units and keeps their leases, so the next call finds none free.
  for (int i = 0; i < 4; ++i) {
    auto lease = stage(0, 16, 0);
    ASSERT_TRUE(lease.ok());
    held.push_back(*lease);
  }
  // No unit free: the stager's status, nothing counted.
  absl::StatusOr<StageLease> busy = stage(0, 16, 0);
  EXPECT_EQ(busy.status().code(), absl::StatusCode::kUnavailable);
  // Still 4 after five calls, because the refused one returned before the counters.
  EXPECT_EQ(profile_->stage_calls.load(), 4u);
  // Every unit's registration fails from now on: each refusal gives its unit back, so the
  // stager never runs out.
  for (auto& lease : held) {
    // The address is read while the lease still holds its unit. All four are marked, as the stager
    // may hand out any of them next.
    fake_.fail_reg_mr_at(lease.exposed_ptr());
    lease.release();
  }
  // Six calls exceed the four units. If a refusal kept its unit, the fifth call would report
  // Unavailable from the stager instead of the registration error.
  for (int i = 0; i < 6; ++i) {
    absl::StatusOr<StageLease> refused = stage(0, 16, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().message(), "failed to register staged MR");
  }
}

// A staging region the cache cannot register (no protection domain to register it in) is
// refused and counted, and its unit goes back to the stager each time.
TEST_F(StagedStageFunctionTest, ACacheRegistrationFailureGivesTheUnitBackAndIsCounted) {
  auto meters = common::otel::testing::process_recording_meter_provider();
  const size_t failures_before = meters->measurements("mw_rdma_mr_register_failures_total").size();
  MrCache cache;
  StageFunctionArgs a = staged(&cache);
  // The host stager needs no device, so staging still succeeds and the failure arises at the
  // registration step, with a unit already taken.
  a.device = nullptr;
  StageFunction stage = MakeStageFunction(std::move(a));
  for (int i = 0; i < 6; ++i) {  // more than the stager's 4 units
    absl::StatusOr<StageLease> refused = stage(0, 16, 0);
    EXPECT_EQ(refused.status(), absl::InternalError("failed to register MR via cache"));
  }
  const auto failures = meters->measurements("mw_rdma_mr_register_failures_total");
  // One failure is recorded per refused call; the last entry is then checked for its reason.
  ASSERT_EQ(failures.size() - failures_before, 6u);
  EXPECT_EQ(common::otel::testing::attribute_string(failures.back().attributes, "reason"),
            "cache_register_failed");
}

TEST(LazyMrRegistrationObserverTest, DeliversEventsOnlyWhileInstalled) {
  notify_lazy_mr_registration(kLazyMrRegistering, "w", 3);  // nothing installed: nothing happens
  std::vector<std::string> seen;
  // The observer holds `seen` by reference, so it has to be removed before the test returns.
  set_lazy_mr_registration_observer([&](int event, std::string_view key, uint16_t rail) {
    seen.push_back(std::to_string(event) + ":" + std::string(key) + ":" + std::to_string(rail));
  });
  notify_lazy_mr_registration(kLazyMrRegistering, "w", 3);
  notify_lazy_mr_registration(kLazyMrRegistered, "w", 3);
  // nullptr becomes an empty function, which notify skips.
  set_lazy_mr_registration_observer(nullptr);
  notify_lazy_mr_registration(kLazyMrWaiting, "w", 3);
  // Only the two events sent while installed appear, with 1 and 2 as the values of registering and
  // registered. The earlier notification and the later waiting event (3) are absent.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:w:3", "2:w:3"}));
}

}  // namespace
}  // namespace marrowgate::communicator::engine
