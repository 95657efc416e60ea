#include "daemon/service/rpc/grpc_status.h"

#include <string>

#include "daemon/state/core/startup_coordinator.h"

namespace marrowgate::daemon {

grpc::Status to_grpc_status(const absl::Status& status) {
  const int raw = static_cast<int>(status.code());
  const absl::StatusCode code =
      raw < 0 || raw > 16 ? absl::StatusCode::kUnknown : static_cast<absl::StatusCode>(raw);
  grpc::StatusCode out;
  switch (code) {
    case absl::StatusCode::kUnknown:
    case absl::StatusCode::kOutOfRange:
    case absl::StatusCode::kDataLoss:
      out = grpc::StatusCode::INTERNAL;
      break;
    default:
      out = static_cast<grpc::StatusCode>(raw);
      break;
  }
  return grpc::Status(out, std::string(status.message()));
}

absl::Status from_grpc_status(const grpc::Status& status) {
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
}

grpc::Status check_startup_gate(const std::shared_ptr<StartupCoordinator>& coordinator) {
  if (coordinator == nullptr) return grpc::Status::OK;
  absl::Status ready = coordinator->check();
  if (ready.ok()) return grpc::Status::OK;
  return to_grpc_status(ready);
}

}  // namespace marrowgate::daemon
