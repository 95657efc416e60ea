#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/records/store_policy.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/metadata/view_registration.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::common::memory {
class PinnedBufferPool;
}  // namespace marrowgate::common::memory

namespace marrowgate::store::components {
class CommunicationManager;
class DeviceManager;
class StableDramCacheManager;
}  // namespace marrowgate::store::components

namespace marrowgate::store::loader {
struct ByteRangeMap;
class ViewIngestion;
}  // namespace marrowgate::store::loader

namespace marrowgate::store::replica {
class Replica;
class ReplicaLoadController;
struct ReplicaConfig;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {
class ReplicaInstanceRegistry;
class ReplicaPromotionManager;
class ReplicaRuntime;
class StoreMetrics;
}  // namespace marrowgate::store::runtime

namespace marrowgate::global_store::v1 {
class LeafWrite;
}  // namespace marrowgate::global_store::v1

namespace marrowgate::store::runtime::metadata {

class RegistrationPublisher;

// The begin request of a registration of client memory.
struct ArtifactRegistration {
  std::string registration_key;  // provisional artifact id of the pending key
  std::string tensor_index_key;  // 64 hexadecimal digits when used for hashing
  std::optional<std::string> tensor_index_data;  // inline canonical index JSON
  std::string schema_version = "v3";             // empty or "v3"
  std::string encoding = "json";
  bool stable_dram = false;  // a CPU region of the host arena instead of GPU memory
  bool stage_on_gpu = false;  // refused
  bool release_gpu_on_commit = true;
  std::optional<StableRequirement> stable_tier_spec;  // handed to stable cache admission
  int32_t device_id = 0;                              // >= 0, checked for stable DRAM too
  uint64_t total_size_bytes = 0;
  bool enable_remote_access = true;
  uint32_t ttl_ms = 0;  // 0: no expiry
  std::optional<std::string> client_artifact_id;    // "cgid:..."
  std::optional<std::string> artifact_id_override;  // "mi2:<index>:<data>", checked at commit
  std::optional<ViewRegistrationInput> view;
  // Whether the caller runs on this host (the registration controller's peer check; in-process
  // callers are local). Only a local caller may replace a replica registered under its cgid view.
  bool is_local_peer = true;
};

struct RegistrationBeginResult {
  std::string registration_id;
  std::array<uint8_t, 64> cuda_ipc_handle{};  // all zero for stable DRAM
  int32_t device_id = 0;
  uint64_t total_size_bytes = 0;
};

// The proofs a content-addressed commit carries: the content proof (kind 2) and the time proof
// (kind 3).
struct RegistrationProof {
  int32_t kind = 0;
  std::string index_multihash;
  uint64_t total_size_bytes = 0;    // kind 2
  std::string algorithm;            // kind 2: "multihash"
  std::string data_multihash;       // kind 2
  int64_t committed_unix_nanos = 0;  // kind 3
};

struct RegistrationCommitResult {
  std::string registration_id;
  std::string artifact_id;
  int32_t device_id = 0;
  DeviceKey location;
  uint64_t total_size_bytes = 0;
  bool existed = false;
  bool stable_cache_admitted = false;
  std::string index_multihash;
  std::string data_multihash;  // empty for client-generated ids
  std::string schema_version;
  std::string encoding;
  std::optional<std::string> view_id;
  std::optional<std::string> view_data_hash;
  std::optional<std::string> view_index_json;
  std::vector<CanonicalSpan> canonical_ranges;
  uint8_t registration_kind = 0;  // 1 canonical, 2 piece, 0 without a view
  int32_t id_kind = 1;            // 1 content-addressed, 2 client-generated
  std::optional<RegistrationProof> content_proof;
  std::optional<RegistrationProof> time_proof;
  // The final key the replica is registered under (for "existed": the key that already was).
  loading::ReplicaKey final_key;
  // True when the global store was told of the registration; false when no publisher exists or
  // the store was not connected.
  bool published = false;
};

// Direct access to the CPU region of a stable-DRAM registration.
struct StableDramCpuMemory {
  loading::ReplicaKey pending_key;
  replica::CpuMemfdRegion region;
};

// What the backend uses of the store; copied at construction.
struct RegistrationResources {
  components::DeviceManager* device_manager = nullptr;   // GPU lookups and free memory
  ReplicaInstanceRegistry* replica_registry = nullptr;   // required
  StoreMetrics* metrics = nullptr;                       // pending gauge, commit histogram
  std::shared_ptr<common::memory::PinnedBufferPool> pinned_pool;
  std::shared_ptr<components::CommunicationManager> communication_manager;
  std::shared_ptr<components::StableDramCacheManager> stable_cache;
  std::shared_ptr<common::AsyncRuntime> async_runtime;  // required
  std::shared_ptr<MemoryTierBudget> memory_tier_budget;
  std::optional<MemoryTiersConfig> memory_tiers;
  bool cpu_shared_memory = false;
  StoreEngineOptions::ByteMappingConfig byte_mapping;  // replica and hashing source settings
  ReplicaPromotionManager* promotion_manager = nullptr;  // may be null
  // Remote export of committed replicas goes through the replica runtime's registrar, which
  // outlives every export; null: no remote export.
  ReplicaRuntime* replica_runtime = nullptr;
  // Where the stable-DRAM begin reads the host's available memory.
  HostMemoryFiles host_memory_files;
  // Steady clock in nanoseconds; empty: std::chrono::steady_clock.
  std::function<int64_t()> steady_now_ns;
};

// Turns memory a local client fills into a registered artifact of this node. Begin validates the
// request, creates the replica, allocates its memory (GPU memory on the device, or a CPU region of
// the host arena for stable DRAM) and records a pending registration under a fresh id; the client
// then writes the bytes (through the IPC handle, chunk and written-range feeds, or view chunks);
// commit checks completeness, derives the artifact id, registers and publishes the replica, with a
// rollback of everything after the registry step when a later step fails. Abort and TTL expiry
// throw a pending registration away.
//
// Registration ids are the registration's capability: "reg_" and 32 hexadecimal digits of 16 bytes
// from the OS random source. Expired registrations are reclaimed by begin, by every call that
// names another id and by reclaim_expired (commit of an expired id answers DeadlineExceeded once;
// once reclaimed, calls answer NotFound): abandoned registrations must not hold memory without
// bound.
//
// Thread-safety: any thread. The backend mutex guards the pending table only and is never held
// across replica, registry, CUDA, hashing or publication calls. Per registration, commit, abort
// and expiry run one at a time (`op_mu`), and they close the feeds first: no feed starts once one
// of them has begun, and memory is released only after chunk copies and view chunks in flight
// have ended, so no copy ever writes into released or committed memory. A failed commit that
// leaves the registration pending reopens the feeds. View chunks of one registration are
// serialised by the backend.
class RegistrationBackend {
 public:
  using ReplicaFactory = std::function<absl::StatusOr<std::shared_ptr<replica::Replica>>(
      const replica::ReplicaConfig&)>;

  // Handed over by the gateway: the chunk size (hashing leaves of view proofs and canonical leaf
  // digests; 4 MiB when 0), the pinned allocation timeout and the replica concurrency (at least
  // 1), passed through to every replica.
  struct ReplicaDefaults {
    uint64_t chunk_size_bytes = 0;
    uint64_t pinned_allocation_timeout_ms = 0;
    uint32_t max_concurrency = 1;
  };

  // Terminates the process when the factory, the async runtime or the replica registry is
  // missing. The publisher may be null (nothing is published) and is not owned.
  RegistrationBackend(RegistrationResources resources, ReplicaFactory factory,
                      ReplicaDefaults defaults, RegistrationPublisher* publisher);
  RegistrationBackend(const RegistrationBackend&) = delete;
  RegistrationBackend& operator=(const RegistrationBackend&) = delete;
  ~RegistrationBackend();

  absl::StatusOr<RegistrationBeginResult> begin_registration(const ArtifactRegistration& request);
  // A stable-DRAM registration's memfd is sealed against writes as the commit starts on complete
  // bytes, and stays so whatever the commit's outcome: a publisher must not write after commit
  // (a mapping it made before keeps its access; peers check fetched bytes against the id).
  absl::StatusOr<RegistrationCommitResult> commit_registration(std::string_view registration_id);
  absl::Status abort_registration(std::string_view registration_id);
  absl::Status keep_alive_registration(std::string_view registration_id, uint32_t ttl_ms);
  // Takes down every registration whose time to live has passed (as each call does for the ids
  // it does not name): for a caller that sweeps while no call comes.
  void reclaim_expired() { reclaim_expired_(); }

  // Feeds of stable-DRAM registrations: chunks the daemon copies into the region (cpu_stream),
  // and ranges the client wrote into the region itself (cpu_memfd_publish); one mode per
  // registration. Zero lengths succeed without a lookup.
  absl::Status ingest_chunk(std::string_view registration_id, uint64_t offset, const void* data,
                            uint64_t length);
  absl::Status ingest_written_range(std::string_view registration_id, uint64_t offset,
                                    uint64_t length);
  // View-ordered bytes of a SERVER-placed view registration into its GPU memory.
  absl::Status ingest_view_chunk(std::string_view registration_id, uint64_t view_offset,
                                 const void* data, uint64_t length);
  absl::StatusOr<uint64_t> view_bytes_received(std::string_view registration_id);

  absl::StatusOr<void*> get_gpu_pointer(std::string_view registration_id);
  absl::StatusOr<StableDramCpuMemory> get_stable_dram_cpu_memory(std::string_view registration_id);

  size_t pending_count() const;

  // {index multihash, data multihash} of "mi2:<index>:<data>"; InvalidArgument otherwise.
  static absl::StatusOr<std::pair<std::string, std::string>> validate_artifact_id_override(
      std::string_view text);

 private:
  struct ViewState;
  struct PendingRegistrationContext;
  using ContextPtr = std::shared_ptr<PendingRegistrationContext>;
  class RegistrationRollback;
  struct CommitWork;

  int64_t steady_now_ns_() const;
  uint64_t chunk_bytes_() const;
  absl::StatusOr<std::string> make_registration_id_() const;
  absl::Status check_host_memory_(uint64_t total_size_bytes) const;
  // The steps of begin_registration, in their order: the request's checks, its view's plan (null
  // without a view), room on the GPU, then (after the replica is made) its memory, the pending
  // alias in the replica registry, the pending context and its entry in the table.
  absl::Status check_begin_request_(const ArtifactRegistration& request) const;
  absl::StatusOr<std::unique_ptr<ViewState>> plan_begin_view_(
      const ArtifactRegistration& request) const;
  absl::Status make_gpu_room_(const ArtifactRegistration& request) const;
  static absl::Status allocate_begin_memory_(const ArtifactRegistration& request,
                                             replica::ReplicaLoadController& controller,
                                             PendingRegistrationContext& context);
  absl::Status register_pending_alias_(const ArtifactRegistration& request,
                                       const std::shared_ptr<replica::Replica>& replica,
                                       replica::ReplicaLoadController& controller,
                                       PendingRegistrationContext& context);
  void fill_pending_context_(const ArtifactRegistration& request,
                             std::shared_ptr<replica::Replica> replica,
                             std::unique_ptr<ViewState> view_state,
                             PendingRegistrationContext& context) const;
  RegistrationBeginResult insert_pending_(const ContextPtr& context);
  absl::StatusOr<std::shared_ptr<replica::Replica>> create_replica_(
      const ArtifactRegistration& request, bool with_view);

  // Takes every expired registration but `spared` out of the table and releases it ("expired").
  // Only a commit reads a registration's own deadline: the id a call names is spared, so a late
  // keep-alive renews it and a late abort aborts it. The others are reclaimed here rather than
  // left to a commit that may never come, as an abandoned registration would otherwise hold its
  // GPU or host memory without bound (the daemon's sweep calls reclaim_expired besides).
  void reclaim_expired_(std::string_view spared = {});
  // The pending context, after reclaiming other expired ones; null when absent.
  ContextPtr find_pending_(std::string_view registration_id);
  ContextPtr erase_pending_(std::string_view registration_id, size_t* size_after);
  void report_pending_count_(size_t size);
  void record_commit_seconds_(const PendingRegistrationContext& context, std::string_view result);
  void remove_pending_alias_(const PendingRegistrationContext& context,
                             const std::optional<loading::ReplicaKey>& final_key);
  void release_memory_(const PendingRegistrationContext& context);
  // Removed from the table already: alias, memory, gauge and histogram.
  void discard_(const ContextPtr& context, std::string_view label);

  // Marks the feeds closed and waits for feeds in flight; reopen_feeds_ undoes it.
  static void close_feeds_(PendingRegistrationContext& context);
  static void reopen_feeds_(PendingRegistrationContext& context);

  absl::StatusOr<RegistrationCommitResult> commit_locked_(const ContextPtr& context);
  // The steps of commit_locked_ after the artifact id, in their order.
  // Puts the replica under its final key in the registry; true when the commit is to finish as
  // an existing registration of the same content.
  absl::StatusOr<bool> insert_into_registry_(PendingRegistrationContext& context, CommitWork& work);
  // A local caller's replacement of the replica registered under a cgid view; the displaced
  // replica is put back when the new one cannot go in.
  absl::Status replace_cgid_view_replica_(PendingRegistrationContext& context, CommitWork& work);
  absl::Status admit_to_stable_cache_(const PendingRegistrationContext& context, CommitWork& work);
  // With remote access on and a communicator up: the export (the replica still ALLOCATED), its
  // level-3 verification JSON, and the export recorded with the promotion manager.
  absl::Status export_for_remote_access_(const PendingRegistrationContext& context,
                                         CommitWork& work, common::memory::MemoryLocation location);
  // Publishes the registration; a publisher that is not connected is skipped.
  absl::Status publish_registration_(const PendingRegistrationContext& context,
                                     const CommitWork& work, RegistrationCommitResult& result);
  absl::Status check_complete_(PendingRegistrationContext& context);
  // Seals a stable-DRAM registration's memfd against writes once its bytes are complete and
  // before they are hashed, so that the id names what readers get: no descriptor of it, the
  // publisher's included, can write it or map it writable afterwards.
  absl::Status seal_committed_memfd_(const PendingRegistrationContext& context);
  absl::Status derive_artifact_id_(PendingRegistrationContext& context, CommitWork& work);
  // The canonical byte map of the inline JSON index, built on the first call of a commit (a
  // failure is logged once); null without one.
  static const loader::ByteRangeMap* canonical_byte_map_(const PendingRegistrationContext& context,
                                                         CommitWork& work);
  absl::StatusOr<std::string> hash_gpu_data_(const PendingRegistrationContext& context,
                                             CommitWork& work, void* base);
  absl::Status publish_view_(PendingRegistrationContext& context, CommitWork& work,
                             RegistrationCommitResult& result);
  // A canonical view's leaf writes: its view tree over the GPU buffer (sets the view data hash),
  // and the digests of the canonical chunks it covers whole (content-addressed ids only). Each
  // failure is a warning and gives no leaves.
  std::vector<global_store::v1::LeafWrite> view_tree_leaves_(
      const PendingRegistrationContext& context, CommitWork& work);
  std::vector<global_store::v1::LeafWrite> canonical_leaf_writes_(
      const PendingRegistrationContext& context, const CommitWork& work);
  RegistrationCommitResult make_result_(const PendingRegistrationContext& context,
                                        const CommitWork& work, bool existed) const;
  RegistrationCommitResult finish_existed_(const ContextPtr& context, const CommitWork& work);

  const RegistrationResources resources_;
  const ReplicaFactory factory_;
  const ReplicaDefaults defaults_;
  RegistrationPublisher* const publisher_;

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, ContextPtr> pending_ ABSL_GUARDED_BY(mu_);
};

// Zero-fills the bytes of a piece view buffer of `view_size_bytes` that none of `ranges` (view
// offset, length) covers: on the host by memset, on the GPU by device memsets and one device
// synchronize. InvalidArgument "view_size_bytes must be > 0"; OutOfRange for a range past the
// buffer; device errors unchanged.
absl::Status zero_view_padding(const std::vector<materialization::view::SourceRange>& ranges,
                               uint64_t view_size_bytes, common::memory::MemoryLocation location,
                               void* base, int32_t device_id);

// Inserts [offset, offset + length) into merged, non-touching ranges (start -> end), merging with
// neighbours it touches and adding `length` to `*counter`. FailedPrecondition naming the existing
// and incoming range when they overlap (nothing changes then); a length of 0 changes nothing.
absl::Status insert_written_range(std::map<uint64_t, uint64_t>& ranges, uint64_t offset,
                                  uint64_t length, uint64_t* counter);

}  // namespace marrowgate::store::runtime::metadata
