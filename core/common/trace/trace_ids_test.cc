/*
 * Checks that a request context installs its trace ids on the thread and that the earlier ids
 * return afterwards. The tests put known ids on the thread, enter a context through
 * RequestContextScopeGuard or call on_set and on_unset directly, and compare the thread's pair
 * through thread_ids(). The last test does the same across a thread pool, with notifications to
 * order the reads.
 */
#include "core/common/trace/trace_ids.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/synchronization/notification.h"
#include "core/common/request_context.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/trace/trace_manager.h"
#include "gtest/gtest.h"

namespace marrowgate::common::trace {
namespace {

std::pair<std::string, std::string> thread_ids() {
  return {current_trace_request_id(), current_trace_artifact_id()};
}

void set_thread_ids(const std::string& request_id, const std::string& artifact_id) {
  set_current_trace_request_id(request_id);
  set_current_trace_artifact_id(artifact_id);
}

class TraceIdsTest : public ::testing::Test {
 protected:
  // The ids are thread-local and outlive a test, so each one starts from an empty pair, and
  // TearDown drops the current context.
  void SetUp() override { set_thread_ids("", ""); }
  void TearDown() override { RequestContext::set_context(nullptr); }
};

TEST_F(TraceIdsTest, ContextInstallsItsIdsAndRestoresThePreviousOnes) {
  set_thread_ids("a", "b");
  // The empty artifact id must replace "b" while the context is current, rather than let the old
  // value show through.
  auto ids = std::make_shared<TraceIds>("rpc_X_1", "");
  {
    RequestContextScopeGuard guard(make_trace_request_context("X", ids));
    EXPECT_EQ(thread_ids(), std::make_pair(std::string("rpc_X_1"), std::string()));
    // Compares pointers: the context hands back the same shared object, not a copy of the ids.
    EXPECT_EQ(current_trace_ids(), ids);
    auto* method =
        dynamic_cast<TextRequestData*>(RequestContext::get()->get_context_data(kRpcMethodKey));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->text(), "X");
  }
  EXPECT_EQ(thread_ids(), std::make_pair(std::string("a"), std::string("b")));
  EXPECT_EQ(current_trace_ids(), nullptr);
}

TEST_F(TraceIdsTest, NestedContextsRestoreInScopeOrder) {
  set_thread_ids("outer-before", "art-0");
  {
    RequestContextScopeGuard first(
        make_trace_request_context("A", std::make_shared<TraceIds>("req-1", "art-1")));
    {
      RequestContextScopeGuard second(
          make_trace_request_context("B", std::make_shared<TraceIds>("req-2", "art-2")));
      EXPECT_EQ(thread_ids(), std::make_pair(std::string("req-2"), std::string("art-2")));
    }
    // Leaving the inner scope brings back the first context's pair, not the pair from before both.
    EXPECT_EQ(thread_ids(), std::make_pair(std::string("req-1"), std::string("art-1")));
  }
  EXPECT_EQ(thread_ids(), std::make_pair(std::string("outer-before"), std::string("art-0")));
}

TEST_F(TraceIdsTest, EdgeCasesOfTheSavedStack) {
  set_thread_ids("a", "b");
  // An unset with no matching set on this thread leaves both ids empty.
  TraceRequestData orphan(std::make_shared<TraceIds>("x", "y"));
  // Called without on_set, so the saved stack is empty and "a", "b" are cleared instead of kept.
  orphan.on_unset();
  EXPECT_EQ(thread_ids(), std::make_pair(std::string(), std::string()));

  // Null ids: both ids are empty while set, and the saved ones come back.
  set_thread_ids("c", "d");
  TraceRequestData null_ids(nullptr);
  null_ids.on_set();
  EXPECT_EQ(thread_ids(), std::make_pair(std::string(), std::string()));
  null_ids.on_unset();
  EXPECT_EQ(thread_ids(), std::make_pair(std::string("c"), std::string("d")));
}

TEST_F(TraceIdsTest, CarrierOnlyDataLeavesTheThreadIdsAlone) {
  set_thread_ids("a", "b");
  auto context = std::make_shared<RequestContext>();
  auto ids = std::make_shared<TraceIds>("req", "art");
  // Only the carrier entry is added. Without a TraceRequestData nothing touches the thread's ids,
  // yet current_trace_ids() still finds the object.
  context->set_context_data(kTraceIdsKey, std::make_unique<TraceIdsRequestData>(ids));
  {
    RequestContextScopeGuard guard(context);
    EXPECT_EQ(thread_ids(), std::make_pair(std::string("a"), std::string("b")));
    EXPECT_EQ(current_trace_ids(), ids);
  }
  EXPECT_EQ(thread_ids(), std::make_pair(std::string("a"), std::string("b")));
}

TEST_F(TraceIdsTest, IdsFollowWorkToAnotherThreadAndSeeLaterChanges) {
  AsyncRuntime runtime;
  Executor::KeepAlive pool = runtime.cpu_executor();
  auto ids = std::make_shared<TraceIds>("req-7", "");
  std::pair<std::string, std::string> seen;
  std::pair<std::string, std::string> after;
  absl::Notification ran;
  {
    RequestContextScopeGuard guard(make_trace_request_context("Work", ids));
    // This thread copied an empty artifact id when the guard was set. The worker is expected to
    // see "art-7" because its own on_set reads the shared TraceIds afresh.
    ids->set_artifact_id("art-7");  // the serving code names the artifact later
    pool->add([&] {
      seen = thread_ids();
      ran.Notify();
    });
  }
  // The wait also orders the memory accesses, so `seen` can be read below without a lock.
  ASSERT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(30)));
  absl::Notification checked;
  // Added after the guard's scope has ended, so this task carries no trace ids and must find none
  // left behind by the first one.
  pool->add([&] {
    after = thread_ids();
    checked.Notify();
  });
  ASSERT_TRUE(checked.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(seen, std::make_pair(std::string("req-7"), std::string("art-7")));
  EXPECT_EQ(after, std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace marrowgate::common::trace
