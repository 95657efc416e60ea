#include "core/cuda/device_guard.h"

#include "absl/status/status.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

int current_device() {
  int device = -1;
  EXPECT_TRUE(get_device(&device).ok());
  return device;
}

TEST(DeviceGuardTest, SwitchesForItsScopeOnly) {
  ASSERT_TRUE(is_fake_backend());
  ASSERT_TRUE(set_device(1).ok());
  struct Case {
    int device;
    absl::StatusCode code;
    int inside;
  };
  const Case cases[] = {
      {2, absl::StatusCode::kOk, 2},
      {1, absl::StatusCode::kOk, 1},               // already current: no switch
      {9, absl::StatusCode::kInvalidArgument, 1},  // refused: the thread stays where it was
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    {
      DeviceGuard guard(c.device);
      EXPECT_EQ(guard.status().code(), c.code);
      EXPECT_EQ(current_device(), c.inside);
    }
    EXPECT_EQ(current_device(), 1);
  }
}

// A thread that cannot get its device back must not go on with another one's: the guard ends the
// process, naming the failed call.
TEST(DeviceGuardDeathTest, AFailedSwitchBackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(is_fake_backend());
  EXPECT_DEATH(
      {
        ASSERT_TRUE(set_device(0).ok());
        // The guard's own switch succeeds; the switch back is refused.
        fake_backend::fail_next_calls(fake_backend::FakeCall::kSetDevice, 1,
                                      absl::InternalError("device lost"), /*after=*/1);
        DeviceGuard guard(2);
      },
      "device_guard:45\\] Check failed: ::marrowgate::cuda::set_device\\(original_device_\\) "
      "is OK \\(INTERNAL: device lost\\)");
}

}  // namespace
}  // namespace marrowgate::cuda
