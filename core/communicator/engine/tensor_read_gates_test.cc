/*
 * Checks the life of a gate entry through leases, drains and the end of a retirement, using the
 * captured log both to count the progress lines and to time a release against a sleeping drain.
 */
#include "core/communicator/engine/tensor_read_gates.h"

#include <thread>

#include "absl/strings/match.h"
#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;

TEST(TensorReadGatesTest, LeasesCountAndDisappearWithTheLastHolder) {
  TensorReadGates gates;
  EXPECT_EQ(gates.acquire("").status().code(), absl::StatusCode::kInvalidArgument);
  auto a = gates.acquire("k");
  auto b = gates.acquire("k");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(gates.inflight("k"), 2);
  std::shared_ptr<TensorReadLease> copy = *a;
  // Empties the pointer inside the StatusOr, which itself stays ok; copy still owns the lease.
  a->reset();
  EXPECT_EQ(gates.inflight("k"), 2);  // a second holder of the same lease
  copy.reset();
  EXPECT_EQ(gates.inflight("k"), 1);
  b->reset();
  EXPECT_FALSE(gates.has_entry("k"));
}

TEST(TensorReadGatesTest, DrainRetiresAndTimesOut) {
  TensorReadGates gates;
  EXPECT_TRUE(gates.drain("never", absl::Seconds(1)).ok());  // nothing in flight
  EXPECT_TRUE(gates.retiring("never"));
  gates.end_retirement("never");
  EXPECT_FALSE(gates.has_entry("never"));

  auto lease = gates.acquire("k");
  ASSERT_TRUE(lease.ok());
  LogCapture log;
  absl::Status drained = gates.drain("k", absl::Milliseconds(50));
  EXPECT_EQ(drained.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(drained.message(), "tensor k still has 1 in-flight source reads after 50 ms");
  // The first pass logs at once, and the drain gives up at 50 ms, long before the five-second
  // repeat.
  EXPECT_EQ(log.count("[unregister_tensor] waiting for in-flight source reads key=k inflight=1"),
            1);
  auto refused = gates.acquire("k");
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(refused.status().message(), "tensor k is retiring");
  lease->reset();
  EXPECT_TRUE(gates.has_entry("k"));  // retiring until the retirement ends
  gates.end_retirement("k");
  // The temporary lease dies at the end of this statement, before gates does.
  EXPECT_TRUE(gates.acquire("k").ok());
}

TEST(TensorReadGatesTest, DrainReturnsWhenTheLastLeaseGoes) {
  TensorReadGates gates;
  auto lease = gates.acquire("k");
  ASSERT_TRUE(lease.ok());
  LogCapture log;
  std::thread releaser([&] {
    // drain writes this line while it holds the mutex, so the release that follows can get in only
    // once the drain sleeps. The wake-up path is therefore really taken.
    log.wait_for("[unregister_tensor] waiting for in-flight source reads key=k");
    lease->reset();
  });
  EXPECT_TRUE(gates.drain("k", absl::Seconds(600)).ok());
  releaser.join();
  // A second line would mean that the drain was still waiting five seconds later, so the release
  // did wake it.
  EXPECT_EQ(log.count("[unregister_tensor] waiting"), 1);
  // A registration ending the retirement while the drain waits leaves no stale entry behind.
  gates.end_retirement("k");
  EXPECT_FALSE(gates.has_entry("k"));
}

}  // namespace
}  // namespace marrowgate::communicator::engine
