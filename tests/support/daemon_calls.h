#pragma once

// Calls of the daemon API that process tests make again and again, as a user's process makes
// them: each with a deadline of its own, failures reported to gtest (and in the answer).

#include <string>

#include "absl/time/time.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::testing {

// ImportArtifactFromPath of `path`; the artifact id, or empty with a test failure.
std::string import_artifact(daemon::v2::StoreDaemonService::Stub& stub, const std::string& path,
                            absl::Duration deadline = absl::Seconds(60));

// A MaterializeReplica request for the whole artifact `id` on `type`, named `uuid`, for this
// process.
daemon::v2::MaterializeReplicaRequest whole_artifact_request(const std::string& id,
                                                             daemon::v2::DeviceType type,
                                                             const std::string& uuid);
grpc::Status materialize(daemon::v2::StoreDaemonService::Stub& stub,
                         const daemon::v2::MaterializeReplicaRequest& request,
                         daemon::v2::MaterializeReplicaResponse* response,
                         absl::Duration deadline = absl::Seconds(60));

// WaitReplicaVerification of `uuid`, waiting up to `timeout` for its outcome.
daemon::v2::WaitReplicaVerificationResponse wait_verification(
    daemon::v2::StoreDaemonService::Stub& stub, const std::string& uuid,
    absl::Duration timeout = absl::Seconds(20));

}  // namespace marrowgate::testing
