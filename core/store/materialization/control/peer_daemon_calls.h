#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/materialization/dataplane/view/view_op.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

// The calls that source selection makes on a peer daemon's StoreDaemonService. Each opens a new
// channel to `address` (null credentials: insecure), makes one unary call whose deadline is the
// system clock now plus `timeout`, and drops the channel. A failed call returns the gRPC status
// as an absl::Status of the same code and message. Any thread.
namespace marrowgate::store::materialization::control::peer_calls {

struct PeerDaemon {
  std::string address;  // host:port of the daemon's API
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

// MaterializeReplica of a CPU view export, allowed to come only from the source's own memory or
// peers, without a lease, exported whatever the source's policy, answered without waiting for
// the load.
struct DerivedViewExportRequest {
  std::string artifact_id;
  std::string view_id;
  std::optional<view::ViewOpsByTensor> view_ops;  // copied into the view spec in order
  std::string replica_uuid;
  int64_t size_bytes = 0;
  bool need_view_data_hash = true;
};
struct MaterializeAnswer {
  int32_t status = 0;        // MaterializeReplicaStatus
  bool has_ticket = false;   // the response carried a ticket
  std::string ticket_uuid;   // its replica_uuid
};
absl::StatusOr<MaterializeAnswer> materialize_derived_view(const PeerDaemon& peer,
                                                           const DerivedViewExportRequest& request,
                                                           absl::Duration timeout);

struct ReplicaStatusAnswer {
  int32_t state = 0;  // ReplicaOperationState of the response's status
  std::string message;
};
absl::StatusOr<ReplicaStatusAnswer> wait_replica_status(const PeerDaemon& peer,
                                                        const std::string& replica_uuid,
                                                        uint32_t timeout_ms,
                                                        absl::Duration timeout);

absl::Status release_replica(const PeerDaemon& peer, const std::string& replica_uuid,
                             absl::Duration timeout);

// BeginReplicaFetch; the response's `managed`. `device_type` is the daemon API's DeviceType.
absl::StatusOr<bool> begin_replica_fetch(const PeerDaemon& peer, const std::string& transport_id,
                                         const std::string& artifact_id,
                                         const std::string& view_id, int32_t device_type,
                                         std::optional<int32_t> device_id, absl::Duration timeout);

absl::Status end_replica_fetch(const PeerDaemon& peer, const std::string& transport_id,
                               const std::string& reason, absl::Duration timeout);

// MaterializeReplicaStatus, ReplicaOperationState and DeviceType numbers of the daemon API.
inline constexpr int32_t kMaterializeStatusAllocated = 1;
inline constexpr int32_t kOperationStateSuccess = 3;
inline constexpr int32_t kOperationStateDegraded = 6;
inline constexpr int32_t kDeviceTypeUnspecified = 0;
inline constexpr int32_t kDeviceTypeCpu = 1;
inline constexpr int32_t kDeviceTypeGpu = 2;

}  // namespace marrowgate::store::materialization::control::peer_calls
