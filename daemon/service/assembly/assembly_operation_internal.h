#pragma once

// What the sources of the assembly operation service share: the service's state, the two
// keepalive loops, the seal workers and the pieces both workers use. For those sources and their
// tests only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/executor.h"
#include "core/common/trace/trace_manager.h"
#include "core/common/trace/trace_scopes.h"
#include "daemon/service/assembly/assembly_operation_service.h"
#include "google/protobuf/any.pb.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::store::loader {
class SeekableSource;
}  // namespace marrowgate::store::loader
namespace marrowgate::store::runtime::ingestion {
struct AssemblySealCut;
}  // namespace marrowgate::store::runtime::ingestion

namespace marrowgate::daemon {

class IReplicaRequestStore;
struct ServingArtifactPreflightOutcome;
struct ServingArtifactPreflightRequest;

namespace assembly_operation {

inline constexpr absl::Duration kKeepaliveInterval = absl::Seconds(5);
inline constexpr std::string_view kAttemptKind = "assembly_attempt";
inline constexpr std::string_view kSealAssemblyKind = "seal_assembly";

// One named step of background work ("<family>.<phase>"), timed in the request trace and in
// OpenTelemetry with the work's artifact id; the thread's trace ids are restored when it ends.
class PhaseScope {
 public:
  PhaseScope(std::string_view family, std::string_view phase, const std::string& artifact_id);
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  const std::string name_;
  const common::trace::ScopedTraceStage stage_;
};

// Where background work runs and what paces it; copied into every loop and worker, so it must
// stay valid as long as the runtime does.
struct Scheduling {
  common::AsyncRuntime* runtime = nullptr;
  common::Executor* executor = nullptr;      // overrides the runtime's CPU executor
  common::Timekeeper* timekeeper = nullptr;  // overrides the runtime's timekeeper
  std::function<absl::Time()> clock;         // empty: absl::Now

  // Empty once the runtime has drained (or when there is none).
  common::Executor::KeepAlive cpu_executor() const;
  common::Timekeeper* timer() const;
  absl::Time now() const;
};

// The coordinator keepalive of an attempt: every 5 s until its stop flag is set. A keepalive
// answered NotFound (the lease is lost or another owner took it) ends the loop as well and frees
// its tracker entry; other failures are logged and retried. The first cycle runs in the caller.
void start_coordinator_keepalive(
    Scheduling scheduling,
    std::shared_ptr<AssemblyOperationService::CoordinatorKeepaliveTracker> tracker,
    std::shared_ptr<store::components::IGlobalStoreClient> client,
    std::shared_ptr<std::atomic<bool>> stop, std::string operation_id, std::string lease_token);

// The lease keepalive of a seal worker. It lives while the worker holds the returned handle and
// its stop flag is unset; its first keepalive goes out 5 s after the start.
class SealLeaseKeepalive {
 public:
  SealLeaseKeepalive(Scheduling scheduling,
                     std::shared_ptr<store::components::IGlobalStoreClient> client,
                     std::string operation_id, std::string lease_token);
  ~SealLeaseKeepalive();  // stops the loop
  SealLeaseKeepalive(const SealLeaseKeepalive&) = delete;
  SealLeaseKeepalive& operator=(const SealLeaseKeepalive&) = delete;
  void stop();

  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
};

// What a seal made, as the RPCs and the operation results report it.
struct SealedAssembly {
  std::string sealed_artifact_id;
  std::string index_multihash;
  std::string data_multihash;
  std::string schema_version;
  std::string encoding;
  uint64_t total_size = 0;
  bool already_sealed = false;
};
// artifact id, id kind MI2, both multihashes, and the schema version, encoding and size when set.
common::v1::ArtifactDescriptor sealed_descriptor(const SealedAssembly& sealed);

// A loaded replica's bytes as a positioned source, with the hold that keeps them for the reader.
struct HeldReplicaSource {
  std::shared_ptr<store::loader::SeekableSource> source;
  uint64_t size = 0;
  std::shared_ptr<const void> hold;
};

// The store engine as the seals use it; a seam so that the workers' protocol can be tested over
// a fake engine. Thread-safe.
class IAssemblySealStore {
 public:
  virtual ~IAssemblySealStore() = default;
  virtual absl::StatusOr<SealedAssembly> seal_assembly(
      std::string_view assembly_id, bool publish_canonical,
      std::function<void(uint64_t, uint64_t)> progress) = 0;
  // The seal of an attempt from its frozen cut (no other source is tried).
  virtual absl::StatusOr<SealedAssembly> seal_assembly_from_cut(
      std::string_view assembly_id, const store::runtime::ingestion::AssemblySealCut& cut,
      bool publish_canonical, std::function<void(uint64_t, uint64_t)> progress) = 0;
  // The closeouts' engine calls: durable keys (resolve answers the mapped artifact id, NotFound
  // for none), an artifact's descriptor and canonical index, and the serving preflight.
  virtual absl::StatusOr<std::string> resolve_key_mapping(std::string_view key) = 0;
  virtual absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id) = 0;
  virtual absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id) = 0;
  virtual absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) = 0;
  virtual absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_artifact(
      const ServingArtifactPreflightRequest& request) = 0;
  // Whether a replica of the artifact (no view) is resident on a GPU, resp. in host memory.
  virtual bool resident_on_gpu(std::string_view artifact_id) = 0;
  virtual bool resident_on_host(std::string_view artifact_id) = 0;
  // The loaded bytes of the artifact's replica on the first GPU it is resident on, held while the
  // result lives; FailedPrecondition when it is resident on none.
  virtual absl::StatusOr<HeldReplicaSource> hold_gpu_replica(std::string_view artifact_id) = 0;
  // A host replica of the artifact, materialized and let go.
  virtual absl::Status materialize_on_host(std::string_view artifact_id) = 0;
  // Post-seal: whether the engine knows any GPU; view `view_id` of the sealed artifact built on
  // GPU 0 from the assembly's pieces and recorded as resident; every local replica of an artifact
  // unloaded, the failures by the replica key's text.
  virtual bool has_gpu_devices() = 0;
  struct ViewMigration {
    absl::Status built;     // the view replica's build
    absl::Status recorded;  // its residency record, when built
    // The view replica's handle: the caller lets it go only once the view's state is sent, so
    // the replica is still held while the store is told it exists.
    std::shared_ptr<void> handle;
  };
  virtual ViewMigration migrate_view(std::string_view assembly_id, std::string_view sealed_id,
                                     std::string_view view_id, std::string_view view_spec_json) = 0;
  virtual std::vector<std::pair<std::string, absl::Status>> unload_replicas(
      std::string_view artifact_id) = 0;
};
// `replica_store` (may be null: the serving preflight is refused) reads serving manifests.
std::shared_ptr<IAssemblySealStore> make_engine_seal_store(store::StoreEngine* engine,
                                                           IReplicaRequestStore* replica_store);

// Releases an operation lease once (here or in the destructor); a failure is logged.
class OperationLeaseReleaser {
 public:
  OperationLeaseReleaser(std::shared_ptr<store::components::IGlobalStoreClient> client,
                         std::string lease_token, std::string operation_id);
  ~OperationLeaseReleaser() { release(); }
  OperationLeaseReleaser(const OperationLeaseReleaser&) = delete;
  OperationLeaseReleaser& operator=(const OperationLeaseReleaser&) = delete;
  void release();

 private:
  const std::shared_ptr<store::components::IGlobalStoreClient> client_;
  const std::string lease_token_;
  const std::string operation_id_;
  bool released_ = false;
};

// Frees the tracker entry of a seal worker when destroyed, so that a later seal of the same
// operation can launch again.
class SealOperationRegistration {
 public:
  SealOperationRegistration(std::shared_ptr<AssemblyOperationService::SealOperationTracker> tracker,
                            std::string operation_id)
      : tracker_(std::move(tracker)), operation_id_(std::move(operation_id)) {}
  ~SealOperationRegistration();
  SealOperationRegistration(const SealOperationRegistration&) = delete;
  SealOperationRegistration& operator=(const SealOperationRegistration&) = delete;

 private:
  const std::shared_ptr<AssemblyOperationService::SealOperationTracker> tracker_;
  const std::string operation_id_;
};

// The engine seal's progress callback: throttled "hashing <done>/<total>" RUNNING updates. Copies
// share their state, so every copy throttles together; the first failed update ends reporting.
class SealProgressReporter {
 public:
  SealProgressReporter(std::shared_ptr<store::components::IGlobalStoreClient> client,
                       std::string operation_id, uint64_t lease_generation,
                       std::function<absl::Time()> clock);
  void operator()(uint64_t done, uint64_t total) const;

 private:
  struct State {
    std::atomic<int64_t> last_report_ms{0};
    std::atomic<uint64_t> max_reported_done{0};
    std::atomic<bool> reporting_enabled{true};
  };
  std::shared_ptr<store::components::IGlobalStoreClient> client_;
  std::string operation_id_;
  uint64_t lease_generation_ = 0;
  std::function<absl::Time()> clock_;
  std::shared_ptr<State> state_;
};

// The update of a seal operation at its start, at its end with success, or with a failure.
operation::v1::UpdateOperationRequest running_update(std::string_view operation_id,
                                                     uint64_t lease_generation, absl::Time now,
                                                     const google::protobuf::Any& snapshot);
operation::v1::UpdateOperationRequest success_update(std::string_view operation_id,
                                                     uint64_t lease_generation, absl::Time now,
                                                     const v2::SealAssemblyResult& result);
operation::v1::UpdateOperationRequest failure_update(std::string_view operation_id,
                                                     uint64_t lease_generation, absl::Time now,
                                                     const absl::Status& status);

// Moves every occupancy of the attempt in one of `current_states` to `target_state`. Nothing
// without a connected client; NotFound of one occupancy is skipped, any other failure returned.
absl::Status finalize_assembly_slot_occupancies(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    std::string_view attempt_id, std::string_view target_state,
    const std::vector<std::string>& current_states);

// The readiness cut of an attempt: its live contributors and the metadata of its required views,
// frozen before the seal, and the store's copy of it. The time that decides which occupancies are
// live is read from `clock` once, after the store has answered for the layout binding, the
// occupancies and the active workers: a lease that runs out while it answers counts as run out.
absl::StatusOr<v2::AssemblyReadinessCut> capture_readiness_cut(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    const v2::AssemblyAttemptRecord& record, uint64_t lease_generation,
    absl::FunctionRef<absl::Time()> clock);
absl::Status store_readiness_cut(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    std::string_view attempt_id, const v2::AssemblyReadinessCut& cut);

// One tensor of a canonical index: its name, offset and size.
struct CanonicalIndexEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const CanonicalIndexEntry&) const = default;
};
// The entries of a canonical index JSON object ordered by offset. Members whose value is not an
// array of at least two elements are skipped; a member whose offset or size is not a number (or
// a negative one) is InvalidArgument.
absl::StatusOr<std::vector<CanonicalIndexEntry>> parse_canonical_index_entries(
    std::string_view canonical_index_json);

inline constexpr uint64_t kProofChunkBytes = 4ull << 20;
inline constexpr size_t kProofCommitmentBatch = 1024;
// The SHA-256 commitments of every 4 MiB chunk of the layout's replicated tensors, read from the
// sealed artifact's replica while it is held, written in batches of 1024.
absl::Status write_mi2_proof_commitments(store::components::IGlobalStoreClient& client,
                                         IAssemblySealStore& engine, std::string_view sealed_id,
                                         const layout::v1::LayoutSpec& layout);

// The configured post-seal steps after a StartSealAssembly seal: view migration onto the sealed
// artifact and retirement of the assembly's pieces. Problems are logged, never returned.
void run_post_seal(const PostSealPolicy& policy, store::components::IGlobalStoreClient& client,
                   IAssemblySealStore& engine, std::string_view worker_id,
                   std::string_view assembly_id, std::string_view sealed_id,
                   const layout::v1::LayoutSpec* layout);

// What a seal entry point hands its worker besides the service's shared state.
struct AttemptSealTask {
  std::string operation_id;
  v2::AssemblyAttemptRecord record;
  uint64_t lease_generation = 0;
  std::string lease_token;
  google::protobuf::Any snapshot;
};
struct SealAssemblyTask {
  std::string operation_id;
  std::string assembly_id;
  std::string layout_id;
  uint64_t lease_generation = 0;
  std::string lease_token;
  google::protobuf::Any snapshot;
};

// Hand the worker to the CPU executor. Without an executor left (shutting down) the worker never
// runs: its tracker entry is freed and its lease released at once, and the answer is false.
bool launch_attempt_seal_worker(std::shared_ptr<const AssemblyOperationService::Shared> shared,
                                AttemptSealTask task);
bool launch_seal_assembly_worker(std::shared_ptr<const AssemblyOperationService::Shared> shared,
                                 SealAssemblyTask task);
// The workers themselves, run on the calling thread (the executor's, or a test's).
void run_attempt_seal_worker(const AssemblyOperationService::Shared& shared, AttemptSealTask task);
void run_seal_assembly_worker(const AssemblyOperationService::Shared& shared,
                              SealAssemblyTask task);

}  // namespace assembly_operation

struct AssemblyOperationService::Shared {
  Dep dep;
  std::shared_ptr<SealOperationTracker> seal_tracker;
  std::shared_ptr<CoordinatorKeepaliveTracker> coordinator_tracker;
  std::shared_ptr<assembly_operation::IAssemblySealStore> seal_store;  // null: no store engine

  assembly_operation::Scheduling scheduling() const;
  absl::Time now() const;
  bool shutting_down() const;
  bool store_connected() const;
  std::string lease_owner_id() const;
};

}  // namespace marrowgate::daemon
