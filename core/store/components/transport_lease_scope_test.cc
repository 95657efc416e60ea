/*
 * Drives the guard against a fake store client that records calls and completions. Each test lets
 * guards die in an inner block and then reads the record, since the destructor is where the guard
 * acts.
 */
#include "core/store/components/transport_lease_scope.h"

#include <optional>
#include <utility>

#include "core/common/memory/testing/log_capture.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gtest/gtest.h"

namespace marrowgate::store::components {
namespace {

using ::marrowgate::common::memory::testing::LogCapture;
using testing::FakeGlobalStoreClient;

TEST(TransportLeaseScopeTest, AnArmedGuardEndsItsTransportOnceAsCancelled) {
  FakeGlobalStoreClient client;
  {
    TransportLeaseScope first(&client, "t-1");
    TransportLeaseScope moved(std::move(first));
    // Three guards die at the end of this block, in the order outer, moved, first. Only outer
    // still holds "t-1", so a single completion is expected.
    std::optional<TransportLeaseScope> outer;
    outer.emplace(std::move(moved));
    EXPECT_TRUE(client.completed_transports().empty());  // moves end nothing
  }
  const auto completed = client.completed_transports();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].transport_id, "t-1");
  EXPECT_EQ(completed[0].outcome, TransportCompletionOutcome::kCancelled);
  EXPECT_EQ(completed[0].detail, "lease_scope_exit");
}

TEST(TransportLeaseScopeTest, AnUnarmedGuardCallsNothing) {
  FakeGlobalStoreClient client;
  { const TransportLeaseScope no_id(&client, ""); }
  { const TransportLeaseScope no_client(nullptr, "t-1"); }
  // The check is on all calls, not just on completions, so an attempt that failed would show up
  // too.
  EXPECT_TRUE(client.calls().empty());
}

TEST(TransportLeaseScopeTest, AFailedCompletionIsLoggedOnceAndDropped) {
  LogCapture log;
  FakeGlobalStoreClient client;
  client.fail_next(absl::UnavailableError("store down"));
  { const TransportLeaseScope guard(&client, "t-9"); }
  EXPECT_EQ(log.count("complete_replica_transport failed for t-9: UNAVAILABLE: store down"), 1);
  EXPECT_EQ(client.calls().size(), 1u);  // not tried again
  EXPECT_TRUE(client.completed_transports().empty());
}

}  // namespace
}  // namespace marrowgate::store::components
