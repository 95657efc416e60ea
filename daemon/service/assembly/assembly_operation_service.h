#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcpp/support/status.h"

namespace marrowgate::common {
class AsyncRuntime;
class Executor;
class Timekeeper;
}  // namespace marrowgate::common

namespace marrowgate::store {
class StoreEngine;
namespace replica {
class GpuUuidRegistry;
}  // namespace replica
namespace components {
class IGlobalStoreClient;
}  // namespace components
}  // namespace marrowgate::store

namespace marrowgate::daemon {

class BindingRegistry;
class IReplicaRequestStore;
class LipManager;
class RpcContext;
class SessionLifecycleManager;
class WorkerIdentity;

namespace assembly_operation {
class IAssemblySealStore;
}  // namespace assembly_operation

namespace v2 {
class SealAssemblyAttemptRequest;
class SealAssemblyAttemptResponse;
class SealAssemblyRequest;
class SealAssemblyResponse;
class StartAssemblyAttemptRequest;
class StartAssemblyAttemptResponse;
class StartSealAssemblyRequest;
class StartSealAssemblyResponse;
}  // namespace v2

// What to do with a workspace assembly's views and pieces after StartSealAssembly sealed it (the
// configuration's post_seal section).
struct PostSealPolicy {
  bool migrate_views = false;
  bool migrate_transpose_only = false;
  bool reuse_views_if_safe = false;
  bool retire_pieces = false;
};

// Serves StartAssemblyAttempt, SealAssemblyAttempt, SealAssembly and StartSealAssembly. An attempt
// keeps a coordinator operation open in the global store under an operation lease that this
// daemon renews every 5 s until a seal takes it over; the two asynchronous seals run a worker on
// the runtime's CPU executor that reports only through the operation record. The workers'
// failures never reach the RPC that launched them.
//
// Thread-safe: handlers run concurrently on the server's threads. All shared state lives in the
// two trackers, each guarded by its own mutex and never held together; workers and keepalive
// loops hold the trackers and the client by shared pointer and may outlive the service. No thread
// of its own.
class AssemblyOperationService {
 public:
  struct Dep {
    store::StoreEngine* store_engine = nullptr;  // null: SealAssembly is refused
    store::replica::GpuUuidRegistry* const* gpu_registry = nullptr;  // may be null
    const std::atomic<bool>* shutting_down = nullptr;  // the kernel's flag; null reads false
    common::AsyncRuntime* runtime = nullptr;
    WorkerIdentity* identity = nullptr;
    BindingRegistry* binding_registry = nullptr;
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;  // may be empty
    LipManager* lip_manager = nullptr;
    SessionLifecycleManager* session_lifecycle = nullptr;
    PostSealPolicy post_seal;
    std::function<absl::Status()> state_sync_barrier;  // empty without a worker lifecycle
    // Reads serving manifests for the closeouts' preflight; null: that preflight is refused.
    IReplicaRequestStore* replica_store = nullptr;
    // The engine calls of the seals; empty: the store engine's own (tests give a fake).
    std::shared_ptr<assembly_operation::IAssemblySealStore> seal_store;
    // Test seams: where workers and keepalive cycles run, what paces them and the wall clock.
    // Unset: the runtime's CPU executor and timekeeper, and absl::Now.
    common::Executor* executor = nullptr;
    common::Timekeeper* timekeeper = nullptr;
    std::function<absl::Time()> clock;
  };

  // Operation ids whose seal worker runs on this daemon; inserting is the admission of a seal.
  struct SealOperationTracker {
    absl::Mutex mu;
    absl::flat_hash_set<std::string> operation_ids ABSL_GUARDED_BY(mu);
  };
  // The stop flags of the coordinator keepalive loops, by operation id.
  struct CoordinatorKeepaliveTracker {
    absl::Mutex mu;
    absl::flat_hash_map<std::string, std::shared_ptr<std::atomic<bool>>> stop_flags
        ABSL_GUARDED_BY(mu);
  };

  explicit AssemblyOperationService(Dep dep);
  ~AssemblyOperationService();
  AssemblyOperationService(const AssemblyOperationService&) = delete;
  AssemblyOperationService& operator=(const AssemblyOperationService&) = delete;

  grpc::Status start_assembly_attempt(RpcContext& context,
                                      const v2::StartAssemblyAttemptRequest& request,
                                      v2::StartAssemblyAttemptResponse& response) const;
  grpc::Status seal_assembly_attempt(RpcContext& context,
                                     const v2::SealAssemblyAttemptRequest& request,
                                     v2::SealAssemblyAttemptResponse& response) const;
  grpc::Status seal_assembly(RpcContext& context, const v2::SealAssemblyRequest& request,
                             v2::SealAssemblyResponse& response) const;
  grpc::Status start_seal_assembly(RpcContext& context, const v2::StartSealAssemblyRequest& request,
                                   v2::StartSealAssemblyResponse& response) const;

  // The shared state the service, its workers and its loops use (assembly_operation_internal.h).
  struct Shared;

 private:
  const std::shared_ptr<Shared> shared_;
};

}  // namespace marrowgate::daemon
