#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace marrowgate::daemon::v2 {
class ExecutePlanRequest;
class ExecutePlanResponse;
}  // namespace marrowgate::daemon::v2

namespace marrowgate::store::components {

// Forwards one daemon API plan to the node agent at `endpoint` (host:port) and turns the agent's
// reply into the daemon API reply: `request_id` and `ok` copied, `terminal_result` the
// deterministic serialisation of the whole agent reply.
//
// Each call opens its own plaintext channel and stub and sends no metadata. The agent receives the
// request's `plan` whole and its `dry_run`. The call's deadline is `call_start` plus the plan
// context's `deadline_ms` when that is present, else `incoming_deadline` when finite, else none.
//
// Errors, without any call: INVALID_ARGUMENT for an empty endpoint, DEADLINE_EXCEEDED when the
// `deadline_ms` budget is already spent. A failed agent call comes back with the agent's code and
// message unchanged.
absl::StatusOr<daemon::v2::ExecutePlanResponse> forward_plan_to_node_agent(
    std::string_view endpoint, const daemon::v2::ExecutePlanRequest& request, absl::Time call_start,
    absl::Time incoming_deadline = absl::InfiniteFuture());

}  // namespace marrowgate::store::components
