/*
 * Turns plain C++ arguments into protobuf requests for a peer daemon, sends them over gRPC and
 * unpacks the replies into small structs, a bool or a bare status. The public functions share one
 * path: fill a wire message, pass it with a stub method pointer to the call template, and return
 * early on a non-OK status before reading the response. No state is kept between calls, so what
 * links them is the ids the caller passes: a replica uuid for materialize, wait and release, a
 * transport id for begin and end of a fetch. An OK status means only that the RPC succeeded; the
 * outcome the peer reports is in the returned value.
 */
#include "core/store/materialization/control/peer_daemon_calls.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "absl/time/clock.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::store::materialization::control::peer_calls {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using Stub = v2::StoreDaemonService::Stub;

// Request and Response are deduced from the stub method pointer, so a mismatched message type
// fails to compile. The call blocks the calling thread until the reply, an error or the deadline.
template <typename Request, typename Response>
absl::Status call(const PeerDaemon& peer, absl::Duration timeout,
                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                  const Request& request, Response* response) {
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      peer.credentials != nullptr ? peer.credentials : grpc::InsecureChannelCredentials();
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(peer.address, credentials);
  std::unique_ptr<Stub> stub = v2::StoreDaemonService::NewStub(channel);
  grpc::ClientContext context;
  // The deadline is an absolute time and the new channel connects lazily, so connection setup uses
  // up part of `timeout` too. A zero or negative timeout gives a deadline already reached, and the
  // call fails with kDeadlineExceeded.
  context.set_deadline(absl::ToChronoTime(absl::Now() + timeout));
  const grpc::Status status = ((*stub).*method)(&context, request, response);
  if (status.ok()) return absl::OkStatus();
  // The cast works because gRPC and absl number their canonical codes alike: UNAVAILABLE is 14 in
  // both.
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
}

void copy_view_ops(const view::ViewOpsByTensor& ops, common::v1::ViewSpec* spec) {
  for (const auto& [tensor, list] : ops) {
    // operator[] on the map inserts the entry, so a tensor with an empty op list is still sent,
    // with no ops.
    common::v1::TensorViewOps& out = (*spec->mutable_tensors())[tensor];
    for (const view::ViewOp& op : list) {
      common::v1::Op* wire = out.add_ops();
      // Any kind other than kNarrow is written as a transpose, so a new ViewOpKind needs its own
      // branch here.
      if (op.kind == view::ViewOpKind::kNarrow) {
        wire->mutable_narrow()->set_dim(op.dim);
        wire->mutable_narrow()->set_start(op.start);
        wire->mutable_narrow()->set_length(op.length);
      } else {
        wire->mutable_transpose()->set_dim0(op.dim0);
        wire->mutable_transpose()->set_dim1(op.dim1);
      }
    }
  }
}

}  // namespace

absl::StatusOr<MaterializeAnswer> materialize_derived_view(const PeerDaemon& peer,
                                                           const DerivedViewExportRequest& request,
                                                           absl::Duration timeout) {
  v2::MaterializeReplicaRequest wire;
  wire.mutable_selection()->set_artifact_id(request.artifact_id);
  wire.mutable_selection()->set_view_id(request.view_id);
  // mutable_view_spec() creates the submessage, so a request without view_ops still carries a spec
  // that is present but empty.
  common::v1::ViewSpec* spec = wire.mutable_selection()->mutable_view_spec();
  if (request.view_ops.has_value()) copy_view_ops(*request.view_ops, spec);
  wire.set_replica_uuid(request.replica_uuid);
  wire.set_target_device_type(v2::DEVICE_TYPE_CPU);
  wire.set_size_bytes(request.size_bytes);
  wire.mutable_source_policy()->set_preference(v2::SOURCE_PREFERENCE_AUTO);
  wire.mutable_source_policy()->set_allow_p2p(true);
  wire.mutable_source_policy()->set_allow_disk(false);
  wire.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
  wire.set_export_policy(v2::EXPORT_POLICY_FORCE);
  wire.set_need_view_data_hash(request.need_view_data_hash);
  wire.set_wait_for_completion(false);
  v2::MaterializeReplicaResponse response;
  if (absl::Status s = call(peer, timeout, &Stub::MaterializeReplica, wire, &response); !s.ok()) {
    return s;
  }
  MaterializeAnswer answer;
  answer.status = response.status();
  answer.has_ticket = response.has_ticket();
  // With no ticket in the response, ticket() yields the default message and this becomes an empty
  // string; check has_ticket before using it.
  answer.ticket_uuid = response.ticket().replica_uuid();
  return answer;
}

absl::StatusOr<ReplicaStatusAnswer> wait_replica_status(const PeerDaemon& peer,
                                                        const std::string& replica_uuid,
                                                        uint32_t timeout_ms,
                                                        absl::Duration timeout) {
  v2::WaitReplicaStatusRequest wire;
  wire.mutable_ticket()->set_replica_uuid(replica_uuid);
  // timeout_ms travels to the peer in the message, while `timeout` bounds the RPC on this side.
  // With timeout_ms 5000 and a `timeout` of 3 s, the call fails after 3 s if no answer has come by
  // then.
  wire.set_timeout_ms(timeout_ms);
  v2::WaitReplicaStatusResponse response;
  if (absl::Status s = call(peer, timeout, &Stub::WaitReplicaStatus, wire, &response); !s.ok()) {
    return s;
  }
  return ReplicaStatusAnswer{response.status().state(), response.status().message()};
}

absl::Status release_replica(const PeerDaemon& peer, const std::string& replica_uuid,
                             absl::Duration timeout) {
  v2::ReleaseReplicaRequest wire;
  wire.mutable_ticket()->set_replica_uuid(replica_uuid);
  v2::ReleaseReplicaResponse response;
  return call(peer, timeout, &Stub::ReleaseReplica, wire, &response);
}

absl::StatusOr<bool> begin_replica_fetch(const PeerDaemon& peer, const std::string& transport_id,
                                         const std::string& artifact_id,
                                         const std::string& view_id, int32_t device_type,
                                         std::optional<int32_t> device_id,
                                         absl::Duration timeout) {
  v2::BeginReplicaFetchRequest wire;
  wire.set_transport_id(transport_id);
  wire.set_artifact_id(artifact_id);
  wire.set_view_id(view_id);
  wire.set_device_type(static_cast<v2::DeviceType>(device_type));
  // The test is for presence, not value, so device id 0 is still set.
  if (device_id.has_value()) wire.set_device_id(*device_id);
  v2::BeginReplicaFetchResponse response;
  if (absl::Status s = call(peer, timeout, &Stub::BeginReplicaFetch, wire, &response); !s.ok()) {
    return s;
  }
  // A false here is a successful answer, so callers must check ok() first and then the value.
  return response.managed();
}

absl::Status end_replica_fetch(const PeerDaemon& peer, const std::string& transport_id,
                               const std::string& reason, absl::Duration timeout) {
  v2::EndReplicaFetchRequest wire;
  wire.set_transport_id(transport_id);
  wire.set_reason(reason);
  v2::EndReplicaFetchResponse response;
  return call(peer, timeout, &Stub::EndReplicaFetch, wire, &response);
}

}  // namespace marrowgate::store::materialization::control::peer_calls
