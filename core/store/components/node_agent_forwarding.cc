#include "core/store/components/node_agent_forwarding.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/node_agent/v1/node_agent.grpc.pb.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::store::components {

absl::StatusOr<daemon::v2::ExecutePlanResponse> forward_plan_to_node_agent(
    std::string_view endpoint, const daemon::v2::ExecutePlanRequest& request, absl::Time call_start,
    absl::Time incoming_deadline) {
  if (endpoint.empty()) {
    return absl::InvalidArgumentError("node agent execution endpoint is empty");
  }
  absl::Time deadline = absl::InfiniteFuture();
  const auto& context = request.plan().context();
  if (context.has_deadline_ms()) {
    deadline = call_start + absl::Milliseconds(context.deadline_ms());
    if (deadline <= absl::Now()) {
      return absl::DeadlineExceededError(absl::StrCat(
          "deadline_ms budget of ", context.deadline_ms(),
          " ms spent before forwarding the plan to node agent ", std::string(endpoint)));
    }
  } else if (incoming_deadline != absl::InfiniteFuture()) {
    deadline = incoming_deadline;
  }

  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(std::string(endpoint), grpc::InsecureChannelCredentials());
  std::unique_ptr<node_agent::v1::NodeAgentService::Stub> stub =
      node_agent::v1::NodeAgentService::NewStub(channel);

  grpc::ClientContext client_context;
  if (deadline != absl::InfiniteFuture()) client_context.set_deadline(absl::ToChronoTime(deadline));
  node_agent::v1::ExecutePlanRequest agent_request;
  if (request.has_plan()) *agent_request.mutable_plan() = request.plan();
  agent_request.set_dry_run(request.dry_run());
  node_agent::v1::ExecutePlanResponse agent_reply;
  grpc::Status status = stub->ExecutePlan(&client_context, agent_request, &agent_reply);
  if (!status.ok()) {
    return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
  }

  MG_ASSIGN_OR_RETURN(std::string terminal_result, rules::serialize_deterministically(agent_reply));
  daemon::v2::ExecutePlanResponse reply;
  reply.set_request_id(agent_reply.request_id());
  reply.set_ok(agent_reply.ok());
  reply.set_terminal_result(std::move(terminal_result));
  return reply;
}

}  // namespace marrowgate::store::components
