// A test program of its own: it replaces clock_gettime for the whole process.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/replica/unified_memory_authority.h"
#include "gtest/gtest.h"

namespace {

// While set, every reading of the wall clock is an hour later than the one before (an operator's
// or NTP's step); the steady clock goes on as it is.
std::atomic<bool> wall_clock_steps{false};
std::atomic<int64_t> wall_clock_offset_s{0};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const int rc = static_cast<int>(syscall(SYS_clock_gettime, id, ts));
  if (rc == 0 && id == CLOCK_REALTIME && wall_clock_steps.load()) {
    ts->tv_sec += wall_clock_offset_s.fetch_add(3600) + 3600;
  }
  return rc;
}

namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;

[[maybe_unused]] const bool kRecordingProviderInstalled =
    (common::otel::testing::process_recording_meter_provider(), true);

// The commit's duration is the time the commit took, whatever the wall clock did meanwhile.
TEST(UnifiedMemoryAuthorityClockTest, TheCommitDurationIsTakenOnTheSteadyClock) {
  std::shared_ptr<UnifiedMemoryAuthority> uma = UnifiedMemoryAuthority::create(1 << 20, false);
  const loading::ReplicaKey key{"clock", std::nullopt, {DeviceKey::Kind::kCpu, -1, ""}, 0};
  ASSERT_TRUE(uma->allocate_replica(key, 4 << 20).ok());
  absl::StatusOr<LoadPlan> plan =
      uma->plan_load(key, MemoryLocation::kCpu, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.status();

  wall_clock_steps = true;
  const absl::Status committed =
      uma->commit(plan->session_id, MemoryLocation::kCpu, nullptr, 0, std::nullopt);
  wall_clock_steps = false;
  ASSERT_TRUE(committed.ok()) << committed;
  const std::vector<common::otel::testing::RecordingMeterProvider::Measurement> durations =
      common::otel::testing::process_recording_meter_provider()->measurements(
          "mw_um_commit_duration_ms");
  ASSERT_EQ(durations.size(), 1u);
  EXPECT_GE(durations[0].value, 0.0);
  EXPECT_LT(durations[0].value, 60'000.0);  // the wall clock stepped an hour at every reading
}

}  // namespace
}  // namespace marrowgate::store::replica
