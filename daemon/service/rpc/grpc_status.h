#pragma once

#include <memory>

#include "absl/status/status.h"
#include "grpcpp/support/status.h"

namespace marrowgate::daemon {

class StartupCoordinator;

// The one conversion of a daemon status into the status of an API reply. Meant for failed
// statuses (callers return grpc::Status::OK themselves). The message is copied unchanged; error
// details stay empty and status payloads are not carried. UNKNOWN, OUT_OF_RANGE and DATA_LOSS
// become INTERNAL, a raw code outside 0..16 counts as UNKNOWN (so INTERNAL); every other code
// keeps its number.
grpc::Status to_grpc_status(const absl::Status& status);

// A reply's status as a daemon status with the same code number and message, for log lines
// (which then name the code).
absl::Status from_grpc_status(const grpc::Status& status);

// The start-up gate of the API calls that need the deferred start-up work: OK without a
// coordinator or when start-up has finished; otherwise the coordinator's refusal mapped by
// to_grpc_status (UNAVAILABLE with the phase text while it runs, the recorded failure after it
// failed).
grpc::Status check_startup_gate(const std::shared_ptr<StartupCoordinator>& coordinator);

}  // namespace marrowgate::daemon
