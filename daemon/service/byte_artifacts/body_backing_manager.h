#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/store_policy.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_records.h"
#include "daemon/service/byte_artifacts/body_backing_limit.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

// Byte-artifact bodies as store replicas: the key a body's replica is registered under, the
// backing profile a put's access class gives it, the store policy that goes with that, and the
// stagings that turn a put's bytes into a replica (from a loader, from bytes in memory with their
// SHA-256 computed as they are copied, several from one batched source) or reuse a body that is
// already there. Every staging path ends in finish_body_backing, which wraps the replica in a
// BodyHandle, and counts its outcome in "mw_body_backing_total".
//
// A staging compares no digest with the put's: it reports what was established, and the caller
// checks that against the put (ArtifactProfileRuntime::validate_body_invariants) before it
// installs the body. A staging that fails after its replica exists retires the replica first.
// After its input checks, every staging (not a reuse, which makes no body) reserves its bodies'
// places under the manager's BodyBackingLimit: at the bound it fails with the limit's
// ResourceExhausted and outcome "body_limit", having made nothing.
namespace marrowgate::daemon {

// The access class of a put; values above 3 are read as kHomeDefault.
enum class BodyAccessClass : uint8_t {
  kHomeDefault = 0,       // a home shard's body in host memory, kept
  kLocalGpuHot = 1,       // kept in GPU memory (device 0)
  kTransientForward = 2,  // short-lived, host
  kSmallObject = 3,       // short-lived, host
};
// "home_default", "local_gpu_hot", "transient_forward", "small_object".
std::string_view body_access_class_label(BodyAccessClass access_class);

struct BodyBackingProfile {
  uint8_t preferred_residency = 0;  // 0 host ("cpu"), 1 GPU ("gpu")
  uint8_t retention_intent = 0;     // 0 "ephemeral", 1 "retained"
  uint8_t stable_requirement = 0;   // 0 "none", 1 "prefer", 2 "require"
};

inline constexpr char kBodyKeyPrefix[] = "__mw_byte_body__:";

// The store id of a put's body: "__mw_byte_body__:<id>:<layout>:<lower-case digest hex>" for a
// strict put (mode 0 or 1; equal puts name one replica), "__mw_byte_body__:<id>:<layout>:sz<length>
// :logical:<16 hex digits of a process-wide counter from 1>" otherwise (every call a new key).
std::string make_body_key(std::string_view artifact_id, const v2::PutIfAbsentInvariant& invariant);

// The put's policy (an absent one normalised: stable DRAM "may"), with its stable-DRAM requirement
// and retention cleared for every class but kHomeDefault and for transient bodies. The
// normalisation's error unchanged.
absl::StatusOr<store::ResolvedStorePolicy> resolve_body_policy(
    BodyAccessClass access_class, uint8_t transient,
    const std::optional<store::ResolvedStorePolicy>& policy);
BodyBackingProfile body_backing_profile_for(uint8_t transient, BodyAccessClass access_class,
                                            const store::ResolvedStorePolicy& policy);
// Adds 1 to "mw_body_backing_total" with the mode, the class label, the profile's three labels
// and the outcome.
void record_body_backing_outcome(std::string_view mode, BodyAccessClass access_class,
                                 const BodyBackingProfile& profile, std::string_view outcome);

// Default hints with `name` as the artifact id and the transport request id when not empty; a
// host body they make holds no descriptor (MaterializeHints::pack_host_region).
store::loading::MaterializeHints make_body_staging_hints(std::string_view name,
                                                         std::string_view transport_request_id);

// One put's bytes through a loader.
struct BodyStagingRequest {
  std::string artifact_id;
  v2::PutIfAbsentInvariant invariant;
  std::unique_ptr<store::IArtifactLoader> loader;  // moved into the lowering
  uint8_t mode = 0;                                // the load mode (the plan's source kind)
  std::string transport_request_id;
  BodyAccessClass access_class = BodyAccessClass::kHomeDefault;
  uint8_t transient = 0;
  std::optional<store::ResolvedStorePolicy> policy;  // absent: the default policy
};

// Bytes of a put already in this daemon's memory: `bytes` keeps them alive, `data` is the first.
struct LocalBytes {
  std::shared_ptr<const void> bytes;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

struct StreamDigestResult {
  std::string digest_alg;  // "sha256"
  std::string digest_hex;  // 64 lower-case hex digits
  std::string digest;      // the 32 raw bytes
  uint64_t streamed_bytes = 0;
};

// The SHA-256 of a payload fed front to back, from whichever thread delivers the next bytes.
// Updates must come at contiguous offsets from 0; the first that does not (or a hashing failure)
// fails the state for good. Thread-safe.
class FastCpuDigestState {
 public:
  explicit FastCpuDigestState(uint64_t expected_bytes);
  ~FastCpuDigestState();
  FastCpuDigestState(const FastCpuDigestState&) = delete;
  FastCpuDigestState& operator=(const FastCpuDigestState&) = delete;

  // Hashes `length` bytes at payload `offset`. FailedPrecondition "stream digest requires
  // contiguous offsets: expected=<streamed> actual=<offset>" (sticky), "stream digest already
  // finalized"; Internal "SHA256_Update failed during fast CPU body staging" (sticky).
  absl::Status update(uint64_t offset, const void* bytes, uint64_t length);
  // The digest once every expected byte was hashed (then the same answer every call).
  // FailedPrecondition "stream digest incomplete: expected=<n> streamed=<m>" before that; the
  // sticky error of a failed update.
  absl::StatusOr<StreamDigestResult> finalize();
  uint64_t streamed_bytes() const;

 private:
  const uint64_t expected_bytes_;
  mutable absl::Mutex mu_;
  void* ctx_ ABSL_GUARDED_BY(mu_);  // EVP_MD_CTX
  uint64_t streamed_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  bool finalized_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status status_ ABSL_GUARDED_BY(mu_);
  std::string digest_hex_ ABSL_GUARDED_BY(mu_);
  std::string digest_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<FastCpuDigestState> make_fast_cpu_digest_state(uint64_t expected_bytes);

// Several bodies read from one batched direct-write source in one pass.
struct CompositeBodyItem {
  std::string artifact_id;
  v2::PutIfAbsentInvariant invariant;
  uint64_t source_offset = 0;  // where the item's bytes begin in the source
  uint64_t length = 0;
  BodyAccessClass access_class = BodyAccessClass::kHomeDefault;
  uint8_t transient = 0;
  std::optional<store::ResolvedStorePolicy> policy;
};

inline constexpr char kCompositeHintsLabel[] = "home_batch_put_if_absent_composite";

struct CompositeBodyStagingRequest {
  std::shared_ptr<store::loader::SeekableSource> source;  // moved into the ingestion
  std::vector<CompositeBodyItem> items;
  uint8_t mode = 0;
  std::string transport_request_id;
  std::string hints_label;  // the hints' artifact id; empty: kCompositeHintsLabel
};

struct CompositeStagingResult {
  std::vector<StagedBody> bodies;  // one per item, in item order
  store::runtime::ingestion::TargetMaterializationResult summary;
};

// An existing body and a new put of the same artifact.
struct BodyReuseRequest {
  std::string artifact_id;
  v2::PutIfAbsentInvariant invariant;
  BodyDescriptor descriptor;  // the existing body's; moved out
  BodyHandle handle;          // the existing body's
  BodyAccessClass access_class = BodyAccessClass::kHomeDefault;
  uint8_t transient = 0;
  std::optional<store::ResolvedStorePolicy> policy;
};

// What the common tail of a staging finishes: the replica staged for a body and what is known of
// it.
struct BodyBackingTail {
  std::string_view mode;  // the staging road, as counted ("stage", "stage_composite", ...)
  BodyAccessClass access_class = BodyAccessClass::kHomeDefault;
  BodyBackingProfile profile;
  store::ResolvedStorePolicy policy;
  std::string_view layout_id;
  uint32_t verification_mode = 0;  // 0: 1
  store::loading::ReplicaHandle replica;
  BackingIdentity identity;  // empty fields are taken from the replica's key
  VerifiedContentDescriptor content;
  BodyVerificationStamp stamp;
  BodyPlace place = nullptr;  // held by the body's handle
};

// Holds the store engine, which must outlive it, and the bound on the bodies held at once (see
// BodyBackingLimit): every staging reserves its bodies' places first and fails ResourceExhausted
// at the bound, having made nothing. No lock, so any number of threads stage through one manager
// at once.
class BodyBackingManager {
 public:
  // `max_bodies` 0: no bound.
  explicit BodyBackingManager(store::StoreEngine* store, uint64_t max_bodies = 0)
      : store_(store), limit_(max_bodies) {}

  // Lowers the loader's bytes into a replica under the body key, on GPU 0 for a kLocalGpuHot
  // profile and in host memory otherwise, and finishes the backing. InvalidArgument "artifact_id
  // is required for body staging", "invariant.layout_id is required for body staging", "loader is
  // required for body staging"; Internal "body staging did not return a replica handle", "body
  // staging did not return shared truth metadata"; lowering, engine and tail errors unchanged. An
  // equal strict put staged before fails with the engine's AlreadyExists, unless the stable tier
  // evicted that body.
  absl::StatusOr<StagedBody> stage_body(BodyStagingRequest& request) const;

  // The common tail: completes the identity (from the replica's key where it is empty) and
  // refuses an inconsistent one, names the layout in the content and the stamp, builds the
  // descriptor, admits a host replica to the stable cache as the profile asks (a failure matters
  // only under a "must" policy with a "require" profile), inspects the backing and wraps the
  // replica in a handle, which holds `place`. Every failure retires the replica.
  absl::StatusOr<StagedBody> finish_body_backing(BodyBackingTail tail) const;

  // Stages bytes held in memory into a host replica in one pass, hashing them (under a SHA-256
  // mode) as the engine copies them; a GPU profile goes through stage_body instead. The digest is
  // reported, not compared. InvalidArgument "artifact_id is required for fast CPU body staging",
  // "invariant.layout_id is required for fast CPU body staging", "fast CPU body staging requires
  // local source bytes", "fast CPU body staging source size does not match
  // invariant.byte_length"; Internal "fast CPU body staging did not return a replica handle"; the
  // digest's error (the replica retired).
  absl::StatusOr<StagedBody> stage_body_fast_cpu(
      std::string artifact_id, const v2::PutIfAbsentInvariant& invariant, LocalBytes bytes,
      uint8_t mode, std::string transport_request_id, BodyAccessClass access_class,
      uint8_t transient, std::optional<store::ResolvedStorePolicy> policy) const;

  // One host replica per item from one mapped ingestion of the source; layout-and-size puts
  // only. All or nothing: a failure after the ingestion retires every replica of the batch.
  absl::StatusOr<CompositeStagingResult> stage_composite(
      CompositeBodyStagingRequest& request) const;

  // A body for the put made from the existing one (OK with a body), none (OK, empty: stage
  // anew), or InvalidArgument "descriptor does not match requested invariant for body reuse"
  // when the existing body contradicts the put. Never modifies or retires the existing body.
  absl::StatusOr<std::optional<StagedBody>> try_reuse_body(BodyReuseRequest& request) const;

  store::StoreEngine* store() const { return store_; }
  const BodyBackingLimit& limit() const { return limit_; }

  // Runs on the replica handles of each composite ingestion before they are counted, for tests
  // that need an answer the engine never gives (another number of replicas than items). Set
  // before the first staging.
  using IngestedHandlesHook = std::function<void(std::vector<store::loading::ReplicaHandle>&)>;
  void set_ingested_handles_hook_for_testing(IngestedHandlesHook hook) {
    ingested_handles_hook_ = std::move(hook);
  }

 private:
  // A strict body's key names its bytes, and the stable tier's eviction releases a body's host
  // memory but leaves its replica registered under that key: staging the same bytes again would
  // find the key taken (AlreadyExists) for as long as the daemon runs. Such a replica holds
  // nothing any entry can read; it is retired before the staging.
  void retire_evicted_replica_(const std::string& body_key) const;

  store::StoreEngine* const store_;
  const BodyBackingLimit limit_;
  IngestedHandlesHook ingested_handles_hook_;
};

}  // namespace marrowgate::daemon
