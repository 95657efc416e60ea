#include "tests/support/daemon_calls.h"

#include <unistd.h>

#include <chrono>

#include "grpcpp/client_context.h"
#include "gtest/gtest.h"

namespace marrowgate::testing {

namespace v2 = marrowgate::daemon::v2;

namespace {

void set_deadline(grpc::ClientContext& context, absl::Duration deadline) {
  context.set_deadline(std::chrono::system_clock::now() + absl::ToChronoMilliseconds(deadline));
}

}  // namespace

std::string import_artifact(v2::StoreDaemonService::Stub& stub, const std::string& path,
                            absl::Duration deadline) {
  grpc::ClientContext context;
  set_deadline(context, deadline);
  v2::ImportArtifactFromPathRequest request;
  request.set_path(path);
  v2::ImportArtifactFromPathResponse response;
  const grpc::Status status = stub.ImportArtifactFromPath(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return status.ok() ? response.artifact_id() : "";
}

v2::MaterializeReplicaRequest whole_artifact_request(const std::string& id, v2::DeviceType type,
                                                     const std::string& uuid) {
  v2::MaterializeReplicaRequest request;
  request.mutable_selection()->set_artifact_id(id);
  request.set_target_device_type(type);
  request.set_replica_uuid(uuid);
  request.set_pid(getpid());
  return request;
}

grpc::Status materialize(v2::StoreDaemonService::Stub& stub,
                         const v2::MaterializeReplicaRequest& request,
                         v2::MaterializeReplicaResponse* response, absl::Duration deadline) {
  grpc::ClientContext context;
  set_deadline(context, deadline);
  return stub.MaterializeReplica(&context, request, response);
}

v2::WaitReplicaVerificationResponse wait_verification(v2::StoreDaemonService::Stub& stub,
                                                      const std::string& uuid,
                                                      absl::Duration timeout) {
  grpc::ClientContext context;
  v2::WaitReplicaVerificationRequest request;
  request.set_replica_uuid(uuid);
  request.set_timeout_ms(static_cast<uint32_t>(absl::ToInt64Milliseconds(timeout)));
  v2::WaitReplicaVerificationResponse response;
  const grpc::Status status = stub.WaitReplicaVerification(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

}  // namespace marrowgate::testing
