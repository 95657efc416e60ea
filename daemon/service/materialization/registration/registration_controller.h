#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/common/process_owner.h"
#include "grpcpp/support/status.h"

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

namespace v2 {
class BeginRegisterArtifactRequest;
class BeginRegisterArtifactResponse;
class FeedRegisterArtifactStreamRequest;
class KeepAliveRegisterArtifactRequest;
class KeepAliveRegisterArtifactResponse;
class CommitRegisteredArtifactRequest;
class CommitRegisteredArtifactResponse;
class AbortRegisteredArtifactRequest;
class AbortRegisteredArtifactResponse;
class RevokeRegisteredArtifactRequest;
class RevokeRegisteredArtifactResponse;
}  // namespace v2

class HandleLeaseRegistry;
class LipManager;
class RefTracker;
class RegionRegistry;
class RegistrationLimits;
class RegistrationManager;
class RpcContext;
class SessionLifecycleManager;
class WorkerIdentity;

// The streaming registration of client memory as artifacts: begin, feed, keep-alive, commit,
// abort and revoke. Every registration lives in the registration manager and, for the coalesced
// and stable-DRAM plans, as a pending registration in the store engine; the lease plan leases
// the client's own GPU memory in place at commit. The API handlers admit local callers only;
// the owned-binding service calls begin, the vector feed, commit and abort in-process.
//
// With registration limits, every registration holds its part of them from begin to commit or
// end (RegistrationLimits): a begin past them is refused before anything is allocated, one begun
// without a time to live lasts the idle bound from its last feed or keep-alive, and sweep() ends
// the registrations nobody continues once their owner has exited. The ids and keys a begin
// carries are bounded in length (kMaxIdBytes), as those of placement leases are.
//
// Holds no state and no lock of its own; any number of threads call it.
class RegistrationController {
 public:
  struct Dep {
    store::StoreEngine* store_engine = nullptr;
    RegistrationManager* registration_manager = nullptr;
    LipManager* lip_manager = nullptr;
    RefTracker* ref_tracker = nullptr;
    WorkerIdentity* worker_identity = nullptr;
    store::components::IGlobalStoreClient* global_store_client = nullptr;  // may be null
    SessionLifecycleManager* session_lifecycle_manager = nullptr;
    HandleLeaseRegistry* handle_lease_registry = nullptr;  // null: handle leases disabled
    RegionRegistry* region_registry = nullptr;
    int32_t replica_count = 1;
    std::function<absl::Status()> piece_state_sync_barrier;  // may be empty
    // Reads a pid's start time, which with the pid names the process that owns a registration;
    // empty: /proc (as the process monitor reads it; tests script a pid another process takes).
    std::function<std::optional<uint64_t>(int pid)> process_start_time;
    RegistrationLimits* limits = nullptr;  // null: unbounded (no idle bound, no shares)
  };

  // The longest tensor_index_key, view id and tensor name a begin takes.
  static constexpr size_t kMaxIdBytes = 1024;

  // Reads the next message of a feed stream; false at its end.
  using FeedReader = std::function<bool(v2::FeedRegisterArtifactStreamRequest&)>;

  explicit RegistrationController(Dep dep) : dep_(std::move(dep)) {}
  RegistrationController(const RegistrationController&) = delete;
  RegistrationController& operator=(const RegistrationController&) = delete;

  grpc::Status begin(RpcContext& context, const v2::BeginRegisterArtifactRequest& request,
                     v2::BeginRegisterArtifactResponse& response) const;
  // The in-process form for a registration made for a process the caller recorded before (a
  // binding's owner, whose pid is the request's owner_pid): the registration is that process's,
  // not whichever process the pid names by the time of the begin.
  grpc::Status begin(RpcContext& context, const v2::BeginRegisterArtifactRequest& request,
                     const common::ProcessOwner& owner,
                     v2::BeginRegisterArtifactResponse& response) const;
  // The RPC form: the messages of one call, read in order.
  grpc::Status feed_stream(RpcContext& context, const FeedReader& read) const;
  // The in-process form over a vector (left unchanged).
  grpc::Status feed_stream(const std::vector<v2::FeedRegisterArtifactStreamRequest>& requests) const;
  grpc::Status keep_alive(RpcContext& context, const v2::KeepAliveRegisterArtifactRequest& request,
                          v2::KeepAliveRegisterArtifactResponse& response) const;
  // A stable-DRAM registration's memfd (the publish handle of begin) is sealed against writes
  // once the commit finds its bytes complete: a publisher must not write after commit. Its
  // descriptors can no longer write or map it writable; a mapping it made before still could, and
  // what it then changes is its own fault (peers check fetched bytes against the id).
  grpc::Status commit(RpcContext& context, const v2::CommitRegisteredArtifactRequest& request,
                      v2::CommitRegisteredArtifactResponse& response) const;
  grpc::Status abort(RpcContext& context, const v2::AbortRegisteredArtifactRequest& request,
                     v2::AbortRegisteredArtifactResponse& response) const;
  grpc::Status revoke(RpcContext& context, const v2::RevokeRegisteredArtifactRequest& request,
                      v2::RevokeRegisteredArtifactResponse& response) const;

  // Ends what has run out: expired registrations (the controller's records and the store
  // engine's pending registrations, with their memory), and once its owner has exited, a lease
  // registration at once and any other one the orphan grace after its last feed or keep-alive.
  // Gives back the charges of registrations that ended or were committed meanwhile. For a
  // periodic caller; without limits only the expired are ended.
  void sweep() const;

  const Dep& dep() const { return dep_; }

 private:
  // `owner` null: the process that the request's owner_pid names when the begin meets it.
  grpc::Status begin_(RpcContext& context, const v2::BeginRegisterArtifactRequest& request,
                      const common::ProcessOwner* owner,
                      v2::BeginRegisterArtifactResponse& response) const;
  grpc::Status feed_(const char* source, const FeedReader& read) const;
  // Removes every registration whose TTL has passed and gives back its region references and
  // memfd publish lease (the store engine reclaims its own pending registrations the same way).
  void reclaim_expired_() const;

  const Dep dep_;
};

// Runs a controller's sweep for a periodic caller that may outlive the controller (the kernel's
// scheduler keeps its tasks for its own life): task() sweeps while this object lives and does
// nothing once it is gone; the destructor waits for a sweep in progress. Thread-safe.
class RegistrationSweeper {
 public:
  explicit RegistrationSweeper(const RegistrationController* controller);
  ~RegistrationSweeper();
  RegistrationSweeper(const RegistrationSweeper&) = delete;
  RegistrationSweeper& operator=(const RegistrationSweeper&) = delete;

  std::function<void()> task() const;

 private:
  struct State {
    absl::Mutex mu;
    const RegistrationController* controller ABSL_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace marrowgate::daemon
