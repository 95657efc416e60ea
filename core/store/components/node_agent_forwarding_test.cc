#include "core/store/components/node_agent_forwarding.h"

#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/node_agent/v1/node_agent.pb.h"
#include "tests/support/deadline_check.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace na = ::marrowgate::node_agent::v1;
namespace v2 = ::marrowgate::daemon::v2;
using ::marrowgate::testing::deadline_within;
using ::marrowgate::testing::ScriptedAnswer;
using ::marrowgate::testing::ScriptedServer;

class NodeAgentForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agent = ScriptedServer::start_node_agent();
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = std::move(*agent);
  }

  static v2::ExecutePlanRequest plan_request() {
    v2::ExecutePlanRequest request;
    request.mutable_plan()->set_plan_id("p1");
    request.mutable_plan()->mutable_context()->set_request_id("r1");
    request.set_execution_class(v2::PLAN_EXECUTION_CLASS_TERMINAL_ONLY);
    request.set_dry_run(true);
    return request;
  }

  std::unique_ptr<ScriptedServer> agent_;
};

TEST_F(NodeAgentForwardingTest, RelaysTheAgentReplyWholeInTerminalResult) {
  na::ExecutePlanResponse reply;
  reply.set_request_id("agent-req");
  reply.set_ok(false);
  na::StepResult* step = reply.add_steps();
  step->set_step_id("s1");
  step->set_action("prefetch");
  step->mutable_status()->set_state(na::OPERATION_STATE_FAILED);
  step->mutable_status()->mutable_error()->set_status_code("NOT_FOUND");
  agent_->script("ExecutePlan", ScriptedAnswer::ok(reply));

  const v2::ExecutePlanRequest request = plan_request();
  auto forwarded = forward_plan_to_node_agent(agent_->address(), request, absl::Now());
  ASSERT_TRUE(forwarded.ok()) << forwarded.status();
  EXPECT_EQ(forwarded->request_id(), "agent-req");
  EXPECT_FALSE(forwarded->ok());
  na::ExecutePlanResponse relayed;
  ASSERT_TRUE(relayed.ParseFromString(forwarded->terminal_result()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(relayed, reply));

  // The agent got the plan whole and dry_run, and no metadata of ours.
  const auto calls = agent_->calls("ExecutePlan");
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0].request_as<na::ExecutePlanRequest>();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(sent.plan(), request.plan()));
  EXPECT_TRUE(sent.dry_run());
  EXPECT_FALSE(calls[0].has_header("x-marrowgate-cluster-token"));
  EXPECT_FALSE(calls[0].has_header("traceparent"));
}

TEST_F(NodeAgentForwardingTest, AgentErrorComesBackWithItsCodeAndMessage) {
  agent_->script("ExecutePlan",
                 ScriptedAnswer::error(grpc::StatusCode::FAILED_PRECONDITION, "instance draining"));
  auto forwarded = forward_plan_to_node_agent(agent_->address(), plan_request(), absl::Now());
  EXPECT_EQ(forwarded.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(forwarded.status().message(), "instance draining");
}

TEST_F(NodeAgentForwardingTest, DeadlineComesFromTheBudgetElseTheIncomingCall) {
  agent_->answer_always("ExecutePlan", ScriptedAnswer::ok(na::ExecutePlanResponse()));
  const absl::Time start = absl::Now();
  const absl::Time incoming = start + absl::Minutes(30);
  struct Case {
    const char* name;
    std::optional<uint64_t> deadline_ms;
    absl::Time incoming;
    absl::Time want;
  };
  const Case cases[] = {
      {"budget", 600000, absl::InfiniteFuture(), start + absl::Minutes(10)},
      {"budget_before_incoming", 600000, incoming, start + absl::Minutes(10)},
      {"incoming", std::nullopt, incoming, incoming},
      {"none", std::nullopt, absl::InfiniteFuture(), absl::InfiniteFuture()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    v2::ExecutePlanRequest request = plan_request();
    if (c.deadline_ms.has_value())
      request.mutable_plan()->mutable_context()->set_deadline_ms(*c.deadline_ms);
    ASSERT_TRUE(forward_plan_to_node_agent(agent_->address(), request, start, c.incoming).ok());
    const absl::Time after = absl::Now();
    const auto calls = agent_->calls("ExecutePlan");
    ASSERT_EQ(calls.size(), i + 1);
    if (c.want == absl::InfiniteFuture()) {
      EXPECT_EQ(calls[i].deadline, absl::InfiniteFuture());
    } else {
      // The client's deadline is `want` itself: `start` plus a budget.
      EXPECT_TRUE(deadline_within(calls[i].deadline, c.want - start, start, after));
    }
  }
}

TEST_F(NodeAgentForwardingTest, SpentBudgetOrNoEndpointMakesNoCall) {
  EXPECT_EQ(forward_plan_to_node_agent("", plan_request(), absl::Now()).status().code(),
            absl::StatusCode::kInvalidArgument);
  v2::ExecutePlanRequest request = plan_request();
  request.mutable_plan()->mutable_context()->set_deadline_ms(5);
  auto forwarded =
      forward_plan_to_node_agent(agent_->address(), request, absl::Now() - absl::Seconds(10));
  EXPECT_EQ(forwarded.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(agent_->calls().empty());
}

}  // namespace
}  // namespace marrowgate::store::components
