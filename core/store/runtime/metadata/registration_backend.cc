// Order kept per registration (see the class comment): op_mu (commit, abort, expiry) before
// view_mu (view chunks) before ingest_mu (progress fields and the feed gate); the backend mutex is
// a leaf taken only for table lookups, inserts and erases.
//
// Commit: completeness, artifact id, registry step, then under the rollback guard the view
// publication, stable cache admission, remote export, promotion record, publication and mark
// loaded; the guard undoes the registry insert, the export and the admission and releases the
// memory when a later step fails. The export takes the allocation the caller filled (its bytes
// are checked and hashed by then), so no reader finds the replica loaded before it is exported
// and published; readiness is signalled last.
#include "core/store/runtime/metadata/registration_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/file_util.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/os_random.h"
#include "core/common/parallel_leaf_hasher.h"
#include "core/common/request_context.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/common/trace/trace_ids.h"
#include "core/common/trace/trace_manager.h"
#include "core/common/trace/trace_scopes.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "core/store/materialization/dataplane/view/view_plan_source.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/metadata/registration_publisher.h"
#include "core/store/runtime/metadata/view_ingestion.h"
#include "core/store/runtime/metadata/view_proofs.h"
#include "core/store/runtime/replica/replica_eviction.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime::metadata {

using common::memory::MemoryLocation;
using loading::ReplicaKey;

namespace {

// The leaf size, 4 MiB, that the memfd, host memory and GPU paths of derive_artifact_id_ pass to
// their hashers, so that the mi2 id does not come to depend on where the bytes lie. It is also the
// size of the per-thread read buffer and the fallback of chunk_bytes_, so a change here moves
// those together.
constexpr uint64_t kDataLeafBytes = 4ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
// Tells an id derived from the registered bytes (kIdKindMi2) from one the client supplied
// (kIdKindCgid). insert_into_registry_ settles a duplicate key differently for the two: equal mi2
// keys stand for equal content, equal cgids do not prove it.
constexpr int32_t kIdKindMi2 = 1;
constexpr int32_t kIdKindCgid = 2;
// The first accepted feed sets the mode and the other kind of feed is refused from then on.
// check_complete_ needs that, because the modes have different completeness tests: a CPU stream
// also counts the bytes the daemon copied, while a memfd publish has no daemon copy to count.
constexpr uint8_t kModeNone = 0;
constexpr uint8_t kModeCpuStream = 1;
constexpr uint8_t kModeMemfdPublish = 2;

// Answers an unknown id and also a registration that was found but finished before the caller got
// op_mu, so a lost race looks to the client like an id that was already gone.
absl::Status not_found() { return absl::NotFoundError("registration_id not found"); }

// The bytes a registration's inline index describes: the registered ones, but for a piece view,
// whose index describes the whole canonical space (of its declared size; when none is declared
// the view's checks refuse the begin, and the entries are bounded by nothing here).
uint64_t described_bytes(const ArtifactRegistration& request) {
  if (!request.view.has_value() ||
      request.view->registration_kind != ViewRegistrationKind::kPiece) {
    return request.total_size_bytes;
  }
  return request.view->canonical_size_bytes != 0 ? request.view->canonical_size_bytes : UINT64_MAX;
}

// Commit and abort close a registration's feeds and wait for the copies in flight. A feed let in
// while a commit hashes would change bytes after the id was derived from them (the id would name
// other bytes than readers get), and one after abort or a rolled-back commit would write into
// memory already released to other users.
absl::Status feeds_closed() {
  return absl::FailedPreconditionError(
      "registration no longer accepts bytes: it is being committed or aborted, or a failed "
      "commit released its memory");
}

// The options of the mapped sources a commit hashes through: the loader settings' direct-write
// switch, the direct-gather limits at their defaults.
loader::ByteRangeMappedSource::Options mapped_source_options(
    const StoreEngineOptions::ByteMappingConfig& byte_mapping, std::string path) {
  loader::ByteRangeMappedSource::Options options;
  options.path = std::move(path);
  options.enable_direct_write = byte_mapping.enable_direct_write_at;
  return options;
}

// Wall-clock time, used for the time proof of make_result_. TTLs and durations go through
// steady_now_ns_ instead, which a change of the system clock does not move.
int64_t real_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The trace scope of one begin or commit: the call's trace ids (request id, and the label as
// artifact id) carried by the thread's request context, the request id as the thread's current
// trace request id, and a request-trace span and an OpenTelemetry span of the call's name
// carrying the request id. Everything is restored when the scope ends.
class RegistrationTraceScope {
 public:
  RegistrationTraceScope(const std::string& label, const std::string& request_id,
                         const char* name)
      : context_(common::trace::make_trace_request_context(
            name, std::make_shared<common::trace::TraceIds>(request_id, label))),
        request_id_(request_id),
        trace_span_(common::trace::current_trace_artifact_id(), name),
        otel_span_(request_id, name) {}

 private:
  // The declaration order matters: members are constructed in this order, and trace_span_ reads
  // the current trace artifact id, which context_ has to have installed first. Destruction runs in
  // reverse, so the spans end while the ids are still in place.
  const common::RequestContextScopeGuard context_;
  const common::trace::ScopedTraceRequestId request_id_;
  const common::trace::ScopedTraceSpan trace_span_;
  const common::trace::ScopedOtelSpan otel_span_;
};

// The span pair of one commit stage, "registration_commit." + the stage name, inside the commit's
// trace scope.
class CommitStageSpans {
 public:
  explicit CommitStageSpans(std::string_view stage)
      : name_(absl::StrCat("registration_commit.", common::av(stage))),
        trace_span_(common::trace::current_trace_artifact_id(), name_),
        otel_span_(common::trace::current_trace_request_id(), name_) {}

 private:
  // Declared first because both spans are constructed from it and members are initialised in
  // declaration order.
  const std::string name_;
  const common::trace::ScopedTraceSpan trace_span_;
  const common::trace::ScopedOtelSpan otel_span_;
};

// Hashing threads of one region (executor tasks besides the caller).
constexpr uint32_t kRegionHashTasks = 8;

// The reused leaf buffer of a hashing thread: allocated on first use and kept for the thread's
// life, so that its pages fault in once.
uint8_t* leaf_buffer() {
  // Returns null when the allocation fails instead of throwing; hash_memfd_region turns that into
  // ResourceExhausted. The pointer stays null then, so the next call on this thread tries again.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (buffer == nullptr) buffer.reset(new (std::nothrow) uint8_t[kDataLeafBytes]);
  return buffer.get();
}

// The data multihash of a region of `size` bytes at `offset` of memfd `fd`, mapped at `mapping`:
// each leaf is read with pread into the buffer of the thread that hashes it, in parallel on
// `executor` and the calling thread. Reading the region through its mapping instead would fault
// on every page that was filled through the file, which on these hosts costs more than the copy.
absl::StatusOr<std::string> hash_memfd_region(int fd, uint64_t offset, uint64_t size,
                                              const void* mapping,
                                              common::Executor::KeepAlive executor) {
  // Shared by the calling thread and the executor tasks, each of which holds a shared_ptr to it,
  // because a queued task may start only after hash_memfd_region has returned. The fd and the
  // mapping are merely borrowed; `closed` and `active` keep late tasks away from them.
  struct State {
    State(const void* mapping, uint64_t size)
        : digests(mapping, size, {},
                  common::ParallelLeafHasher::Options{.leaf_size = kDataLeafBytes}) {}
    common::ParallelLeafHasher digests;  // only collects: every leaf comes with its bytes
    int fd = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t leaves = 0;
    // Hands out leaf indexes. A value at or past `leaves` tells a thread to stop, and a failing
    // thread pushes the counter there to stop the others.
    std::atomic<uint64_t> next{0};
    absl::Mutex mu;
    // Threads that are between their entry check and their exit. The caller waits for zero before
    // it reads the result, so no leaf is still being hashed when finish() runs.
    uint32_t active ABSL_GUARDED_BY(mu) = 0;
    bool closed ABSL_GUARDED_BY(mu) = false;
    absl::Status error ABSL_GUARDED_BY(mu);
  };
  auto state = std::make_shared<State>(mapping, size);
  state->fd = fd;
  state->offset = offset;
  state->size = size;
  // Rounded up so that a short tail gets its own leaf. A region of 10 MiB gives 10 / 4 = 2 full
  // leaves plus one for the remainder, so 3.
  state->leaves = size / kDataLeafBytes + (size % kDataLeafBytes != 0);
  // A task that starts once the caller is done touches nothing.
  auto work = [](State& s) {
    {
      // Checking `closed` and counting the thread in happen under one lock. Split in two, the
      // caller could see active == 0 and finish between them while this thread goes on to read the
      // file.
      absl::MutexLock lock(&s.mu);
      if (s.closed) return;
      ++s.active;
    }
    absl::Status status;
    uint8_t* buffer = leaf_buffer();
    if (buffer == nullptr) status = absl::ResourceExhaustedError("no memory for a leaf buffer");
    while (status.ok()) {
      // The atomic increment gives each index to a single thread, so no leaf is hashed twice and
      // the threads need no further agreement on the work.
      const uint64_t i = s.next.fetch_add(1);
      if (i >= s.leaves) break;
      const uint64_t begin = i * kDataLeafBytes;
      // The last leaf may be short. For a 10 MiB region, leaf 2 begins at 8 MiB and its length is
      // min(4, 10 - 8) = 2 MiB.
      const uint64_t length = std::min(kDataLeafBytes, s.size - begin);
      status = common::pread_full(s.fd, buffer, length, s.offset + begin);
      // The digest is taken from the buffer at once, because the next turn of the loop overwrites
      // it with another leaf.
      if (status.ok()) s.digests.hash_ready(begin, length, buffer);
    }
    absl::MutexLock lock(&s.mu);
    if (!status.ok()) {
      // Moves the counter to the end so that the other threads stop after the leaf they are on.
      // The first error recorded is the one reported.
      s.next.store(s.leaves);
      if (s.error.ok()) s.error = status;
    }
    // Dropped under the mutex, whose release makes the caller's Await look at its condition again.
    --s.active;
  };
  // The calling thread hashes too, so at most leaves - 1 helpers are useful: 3 leaves start 2
  // tasks, 100 leaves start 8, and a single leaf starts none.
  const uint32_t tasks =
      std::min<uint64_t>(kRegionHashTasks, state->leaves > 0 ? state->leaves - 1 : 0);
  // Without an executor the call below hashes the whole region on this thread.
  if (executor) {
    for (uint32_t t = 0; t < tasks; ++t) executor->add([state, work] { work(*state); });
  }
  work(*state);
  {
    // By now the caller has run out of leaves, but helpers may still be on theirs. Setting
    // `closed` turns away tasks that have not started, so the wait covers just those already
    // counted in and does not depend on the executor getting round to the rest.
    absl::MutexLock lock(&state->mu);
    state->closed = true;
    state->mu.Await(absl::Condition(
        +[](State* s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) { return s->active == 0; },
        state.get()));
    if (!state->error.ok()) return state->error;
  }
  // Reached with no error and no active thread, so the digests of all leaves are in.
  return state->digests.finish();
}

}  // namespace

// The view part of a pending registration, made by plan_begin_view_. The validated view is read
// without a lock once the context is in the table; the ingestion is driven under view_mu.
struct RegistrationBackend::ViewState {
  ValidatedViewRegistration view;
  uint64_t expected_view_bytes = 0;  // bytes the client sends: the sum of the plan's ranges
  uint64_t received_view_bytes = 0;
  bool finalized = false;
  // Null for CLIENT placement, where no view chunk passes through the daemon; view_bytes_received
  // and ingest_view_chunk branch on that.
  std::unique_ptr<loader::ViewIngestion> ingestion;  // SERVER placement only
};

// State of one registration from begin to commit, abort or expiry. The table and each running call
// share ownership, so a context erased from the table lives on until the last call lets go of it.
// That is why erasing alone does not end a registration: calls that already hold the context look
// at `done` and `closed`.
struct RegistrationBackend::PendingRegistrationContext {
  // Commit, abort and expiry of this registration run one at a time under op_mu.
  absl::Mutex op_mu ABSL_ACQUIRED_BEFORE(view_mu);
  // Set once and not cleared. Whoever takes op_mu second sees it and leaves the context alone, so
  // the alias is not removed twice and the metrics are not recorded twice.
  bool done ABSL_GUARDED_BY(op_mu) = false;             // committed, aborted or expired
  // After this is set the context stays in the table but can only be aborted or expire: commit
  // refuses it, the feeds stay closed and get_gpu_pointer hides the pointer. discard_ reads it so
  // as not to release the memory a second time.
  bool memory_released ABSL_GUARDED_BY(op_mu) = false;  // by a rolled-back commit

  // Serialises the view chunks and guards the view state's mutable fields.
  absl::Mutex view_mu ABSL_ACQUIRED_BEFORE(ingest_mu);

  // Set by begin before the context is published, then read-only (commit writes the artifact id
  // and id kind under op_mu; nothing else reads them).
  std::string registration_id;
  // Starts as the caller's registration key and is replaced by the final id in
  // derive_artifact_id_. Commit uses it as its trace label.
  std::string artifact_id;
  std::string client_artifact_id;
  std::optional<std::string> artifact_id_override;
  int32_t device_id = 0;
  uint64_t total_size_bytes = 0;
  std::string tensor_index_key;
  std::optional<std::string> tensor_index_data;
  std::string schema_version;
  std::string encoding;
  bool enable_remote_access = true;
  int32_t id_kind = kIdKindMi2;
  bool is_local_peer = true;
  std::shared_ptr<replica::Replica> replica;
  // The provisional registry key, built from the registration key and the location. The final key
  // is unknown until commit has derived the id, so the replica and its memfd region are addressed
  // by this one until then.
  ReplicaKey pending_key;
  DeviceKey location;
  void* cpu_ptr = nullptr;
  // The memfd of a stable-DRAM region (-1: anonymous memory) and the region's first byte in it.
  // Chunks go in through the file: the first store to each page of a fresh shared mapping faults,
  // and on these hosts that costs far more than the kernel's copy.
  int memfd = -1;
  uint64_t memfd_offset = 0;
  std::array<uint8_t, 64> cuda_ipc_handle{};
  bool stage_on_gpu = false;
  bool release_gpu_on_commit = true;
  std::optional<StableRequirement> stable_tier_spec;
  int64_t created_ns = 0;
  bool stable_dram = false;
  std::unique_ptr<ViewState> view_state;  // null without a view

  // Cached by begin and by the first view chunk.
  std::atomic<void*> gpu_ptr{nullptr};
  // Moved by keep-alive; 0 means no TTL.
  std::atomic<int64_t> deadline_ns{0};

  // Progress of the feeds and the gate that closes them.
  absl::Mutex ingest_mu;
  // Bytes accepted into written_ranges, counted before a streamed copy starts. copied_bytes
  // follows after the copy succeeded, so a gap between the two at commit means that a copy failed.
  uint64_t acked_bytes ABSL_GUARDED_BY(ingest_mu) = 0;
  uint64_t copied_bytes ABSL_GUARDED_BY(ingest_mu) = 0;
  uint64_t chunk_count ABSL_GUARDED_BY(ingest_mu) = 0;
  uint64_t stream_inflight_chunks ABSL_GUARDED_BY(ingest_mu) = 0;
  uint64_t memcpy_ns ABSL_GUARDED_BY(ingest_mu) = 0;
  // Maps the start of each written range to its end (exclusive). The ranges are disjoint, and
  // neighbours that touch are merged, so a fully written region is the single entry 0 -> total.
  std::map<uint64_t, uint64_t> written_ranges ABSL_GUARDED_BY(ingest_mu);
  uint8_t ingest_mode ABSL_GUARDED_BY(ingest_mu) = kModeNone;
  // The gate of all three feeds. It is read and set under the same mutex as the in-flight counts,
  // so a chunk is either refused or already counted when close_feeds_ starts to wait.
  bool closed ABSL_GUARDED_BY(ingest_mu) = false;
  uint64_t view_chunks_in_flight ABSL_GUARDED_BY(ingest_mu) = 0;

  // The tier that holds the registered bytes. Allocation, export, mark-loaded, release and
  // rollback must agree on it, so they use this or the same stable_dram flag.
  MemoryLocation memory_location() const {
    return stable_dram ? MemoryLocation::kCpu : MemoryLocation::kGpu;
  }
};

// What one commit works out before and during its publication steps.
struct RegistrationBackend::CommitWork {
  std::string artifact_id;
  int32_t id_kind = kIdKindMi2;
  std::string index_multihash;
  std::string data_multihash;
  ReplicaKey final_key;
  // True only when this commit put its own replica under final_key. Rollback does nothing without
  // it, and a view commit that finds it false ends as "existed".
  bool registered = false;
  // The replica that a cgid view commit pushed out of the registry, kept alive here so that a
  // rollback can put it back.
  std::optional<std::pair<ReplicaKey, std::shared_ptr<replica::Replica>>> displaced;
  std::optional<replica::ChunkExportRecord> export_record;
  // Set only for an actual admission, not for a skipped one, so that rollback does not evict an
  // entry this commit did not add.
  bool stable_admitted = false;
  std::optional<std::string> verification_json;
  std::optional<std::string> view_data_hash;
  std::optional<std::vector<CanonicalSpan>> piece_ranges;
  // The canonical byte map of the inline index, rebuilt at most once per commit.
  bool canonical_map_tried = false;
  std::optional<loader::ByteRangeMap> canonical_map;
};

// Undoes a commit that failed after its registry step: the remote export, the stable cache
// admission, the registry entry (restoring one it displaced) and the memory. Each step logs its
// own failure and the next runs. The context stays pending, its memory released.
class RegistrationBackend::RegistrationRollback {
 public:
  RegistrationRollback(RegistrationBackend& backend, PendingRegistrationContext& context,
                       CommitWork& work)
      : backend_(backend), context_(context), work_(work) {}
  RegistrationRollback(const RegistrationRollback&) = delete;
  RegistrationRollback& operator=(const RegistrationRollback&) = delete;
  // Runs on each return from commit_locked_ that did not disarm it, which covers the early returns
  // inside the status macros. It runs before commit_registration looks at memory_released, and
  // that is how the feeds stay closed after a rollback.
  ~RegistrationRollback() {
    if (armed_) run_();
  }
  void disarm() { armed_ = false; }

 private:
  void run_() ABSL_NO_THREAD_SAFETY_ANALYSIS {  // the commit holds context_.op_mu
    armed_ = false;
    // A view commit can fail before it has registered anything, when its mi2 key was already
    // taken. The registry entry then belongs to someone else and must stay, and the memory is kept
    // so that the client can try again.
    if (!work_.registered) return;
    const RegistrationResources& r = backend_.resources_;
    const std::string key = work_.final_key.to_string();
    const MemoryLocation location = context_.memory_location();
    // An export is undone through the promotion manager when there is one, else directly at the
    // replica runtime. It comes before the registry removal, as both calls name the replica by its
    // final key.
    if (work_.export_record.has_value()) {
      if (r.promotion_manager != nullptr) {
        if (absl::Status s = r.promotion_manager->finalize_replica_demotion(work_.final_key);
            !s.ok()) {
          LOG(WARNING) << "registration rollback demotion failed for " << key << ": " << s;
        }
      } else if (r.replica_runtime != nullptr) {
        if (absl::Status s =
                r.replica_runtime->disable_remote_replica_access(work_.final_key, location);
            !s.ok()) {
          LOG(WARNING) << "registration rollback disable_remote_memory_access failed for " << key
                       << ": " << s;
        }
      }
    }
    // Evicted while context_.replica still has its memory; the release follows as the last step.
    if (work_.stable_admitted && r.stable_cache != nullptr) {
      r.stable_cache->evict_entry(work_.final_key, context_.replica, "registration_commit_failed");
    }
    // Must come before the displaced replica is restored: both use the same key, and
    // register_instance answers AlreadyExists while the key is taken.
    if (!r.replica_registry->remove(work_.final_key).has_value()) {
      VLOG(1) << "registration rollback: committed key already absent " << key;
    }
    if (work_.displaced.has_value() && work_.displaced->second != nullptr) {
      if (absl::Status s = r.replica_registry->register_instance(work_.displaced->first,
                                                                 work_.displaced->second);
          !s.ok()) {
        LOG(WARNING) << "registration rollback restore failed for " << key << ": " << s;
      }
    }
    // Last, after the export, the cache entry and the registry entry that led to this memory are
    // gone. Released earlier, a reader could still find the replica through one of them.
    backend_.release_memory_(context_);
    context_.memory_released = true;
  }

  RegistrationBackend& backend_;
  PendingRegistrationContext& context_;
  CommitWork& work_;
  bool armed_ = true;
};

// ---------------------------------------------------------------------------------------------
// Construction and small helpers.

RegistrationBackend::RegistrationBackend(RegistrationResources resources, ReplicaFactory factory,
                                         ReplicaDefaults defaults, RegistrationPublisher* publisher)
    : resources_(std::move(resources)),
      factory_(std::move(factory)),
      defaults_(defaults),
      publisher_(publisher) {
  // These three have no fallback below and are used without a null check, so a missing one stops
  // the process at construction. The publisher, metrics, device manager, caches and budget are
  // optional, and the code tests them before use.
  CHECK(factory_) << "ReplicaFactory must be provided";
  CHECK(resources_.async_runtime != nullptr) << "RegistrationResources.async_runtime is required";
  CHECK(resources_.replica_registry != nullptr)
      << "RegistrationResources.replica_registry is required";
}

RegistrationBackend::~RegistrationBackend() = default;

// An injected clock takes precedence, and deadlines and durations are both read from here, so they
// stay comparable with each other.
int64_t RegistrationBackend::steady_now_ns_() const {
  if (resources_.steady_now_ns) return resources_.steady_now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A configured size of 0 falls back to 4 MiB. The leaves of the view tree and the canonical chunk
// indexes are both cut with this value, so a leaf index has a meaning only together with it.
uint64_t RegistrationBackend::chunk_bytes_() const {
  return defaults_.chunk_size_bytes == 0 ? kDataLeafBytes : defaults_.chunk_size_bytes;
}

// 16 random bytes, no time or pid: the id (beside a pid the caller only declares) admits the
// feed, commit and abort of a registration, so an id made of the begin's time and the daemon's
// pid would let any local process that guessed it write into or end another client's
// registration.
absl::StatusOr<std::string> RegistrationBackend::make_registration_id_() const {
  MG_ASSIGN_OR_RETURN(const std::string random, common::random_hex(16));
  return absl::StrCat("reg_", random);
}

size_t RegistrationBackend::pending_count() const {
  absl::MutexLock lock(&mu_);
  return pending_.size();
}

// Called after mu_ has been released, with the size read under it. Two calls that race may
// therefore report in either order, and the gauge is right again with the next report.
void RegistrationBackend::report_pending_count_(size_t size) {
  if (resources_.metrics != nullptr) resources_.metrics->set_pending_registrations(size);
}

// Measures from begin, not from the start of the commit, so the time the client took to feed its
// bytes is included. The label tells how the registration ended: ok, existed, aborted or expired.
// A failed commit that stays pending records nothing.
void RegistrationBackend::record_commit_seconds_(const PendingRegistrationContext& context,
                                                 std::string_view result) {
  if (resources_.metrics == nullptr || context.created_ns == 0) return;
  const double seconds = static_cast<double>(steady_now_ns_() - context.created_ns) / 1e9;
  resources_.metrics->record_register_commit(result, std::max(seconds, 0.0));
}

// Takes the provisional registry entry out once the registration ends. Called with the final key
// after a commit, and with none when the registration is discarded.
void RegistrationBackend::remove_pending_alias_(const PendingRegistrationContext& context,
                                                const std::optional<ReplicaKey>& final_key) {
  // An empty id means that no alias was set up for this context.
  if (context.pending_key.artifact_id.empty()) return;
  // When the final key equals the alias, the entry under it is the committed one and removing it
  // would unregister the artifact.
  if (final_key.has_value() && *final_key == context.pending_key) return;
  const std::string key = context.pending_key.to_string();
  auto removed = resources_.replica_registry->remove(context.pending_key);
  if (!removed.has_value()) {
    VLOG(2) << "RegistrationBackend: pending alias already absent registration_id="
            << common::key_for_log(context.registration_id) << " key=" << key;
  } else if (removed->second != context.replica) {
    LOG(WARNING) << "RegistrationBackend: pending alias key mapped to unexpected replica "
                    "registration_id="
                 << common::key_for_log(context.registration_id) << " key=" << key;
  } else {
    VLOG(1) << "RegistrationBackend: removed pending alias registration_id="
            << common::key_for_log(context.registration_id) << " key=" << key;
  }
}

// A failed release is only logged: the callers are ending or undoing a registration and have
// nothing else to try.
void RegistrationBackend::release_memory_(const PendingRegistrationContext& context) {
  if (context.replica == nullptr) return;
  const MemoryLocation location = context.memory_location();
  if (absl::Status s = context.replica->release_memory(location); !s.ok()) {
    VLOG(1) << "release_memory(" << static_cast<int>(location) << ") failed: " << s;
  }
}

// After this returns no chunk is being written and none can start, so the caller may hash or
// release the memory. It must not be called with view_mu held: a view chunk lowers its count while
// it still holds view_mu, but another may be waiting for that mutex. The caller holds op_mu.
void RegistrationBackend::close_feeds_(PendingRegistrationContext& context) {
  absl::MutexLock lock(&context.ingest_mu);
  context.closed = true;
  context.ingest_mu.Await(absl::Condition(
      +[](PendingRegistrationContext* c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(c->ingest_mu) {
        return c->stream_inflight_chunks == 0 && c->view_chunks_in_flight == 0;
      },
      &context));
}

// Used when a commit failed but kept the memory. A client that committed after 3 of 4 chunks gets
// the error, can send the fourth and commit again.
void RegistrationBackend::reopen_feeds_(PendingRegistrationContext& context) {
  absl::MutexLock lock(&context.ingest_mu);
  context.closed = false;
}

// Ends a registration without publishing it. The feeds are closed first, because releasing the
// memory with a copy in flight would let the copy write into memory that has gone to someone else.
// The caller has already taken the context out of the table and checked `done`.
void RegistrationBackend::discard_(const ContextPtr& context, std::string_view label)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {  // the caller holds context->op_mu
  close_feeds_(*context);
  record_commit_seconds_(*context, label);
  remove_pending_alias_(*context, std::nullopt);
  if (!context->memory_released) release_memory_(*context);
  context->done = true;
}

// Returns null and leaves *size_after untouched when the id is absent, so callers look at the
// pointer before they use the size. The context itself is not ended here; that needs op_mu, which
// must not be taken under mu_.
RegistrationBackend::ContextPtr RegistrationBackend::erase_pending_(
    std::string_view registration_id, size_t* size_after) {
  absl::MutexLock lock(&mu_);
  auto it = pending_.find(common::av(registration_id));
  if (it == pending_.end()) return nullptr;
  ContextPtr context = std::move(it->second);
  pending_.erase(it);
  *size_after = pending_.size();
  return context;
}

// Discards every registration whose TTL has passed, on each table lookup. Waiting for a commit
// to notice would hold the memory of a registration whose client went away (and never commits)
// until the daemon restarts; with no bound on begins, that exhausts the GPU or the host arena.
// The call's own id is spared: a late keep-alive of it still extends it, and its commit still
// answers DeadlineExceeded.
void RegistrationBackend::reclaim_expired_(std::string_view spared) {
  // Expired contexts are only moved out of the table under mu_ and are discarded after it is
  // released. discard_ takes op_mu and waits for copies in flight; under mu_ that would break the
  // lock order and hold up every other registration.
  std::vector<ContextPtr> expired;
  size_t size_after = 0;
  const int64_t now = steady_now_ns_();
  {
    absl::MutexLock lock(&mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // A deadline of 0 means no TTL and is skipped. The comparison is strict, so a registration
      // whose deadline is exactly now still lives.
      const int64_t deadline = it->second->deadline_ns.load();
      if (deadline > 0 && deadline < now && it->first != spared) {
        expired.push_back(std::move(it->second));
        // The iterator is advanced before the erase, which invalidates the one passed to it.
        pending_.erase(it++);
      } else {
        ++it;
      }
    }
    size_after = pending_.size();
  }
  // The usual case: nothing has expired and the gauge needs no update.
  if (expired.empty()) return;
  report_pending_count_(size_after);
  for (const ContextPtr& context : expired) {
    absl::MutexLock op(&context->op_mu);
    if (context->done) continue;  // a commit that held it first finished it
    LOG(INFO) << "registration expired (TTL) registration_id="
              << common::key_for_log(context->registration_id);
    discard_(context, "expired");
  }
}

// The lookup used by the feeds and the getters. The id asked for is spared by the reclaim, so a
// late chunk is still accepted while the registration is in the table. The returned pointer keeps
// the context alive but does not stop a commit or an abort, so the callers check `closed` or take
// op_mu afterwards.
RegistrationBackend::ContextPtr RegistrationBackend::find_pending_(
    std::string_view registration_id) {
  reclaim_expired_(registration_id);
  absl::MutexLock lock(&mu_);
  auto it = pending_.find(common::av(registration_id));
  return it == pending_.end() ? nullptr : it->second;
}

// Splits an id into its index and data parts, checking the form and not the bytes. "mi2:abc:def"
// gives {"abc", "def"}, and "mi2:abc" is refused for want of a second colon. Begin uses it to fail
// early; commit compares the whole id with the derived one.
absl::StatusOr<std::pair<std::string, std::string>>
RegistrationBackend::validate_artifact_id_override(std::string_view text) {
  constexpr std::string_view kPrefix = "mi2:";
  if (!absl::StartsWith(common::av(text), common::av(kPrefix))) {
    return absl::InvalidArgumentError("artifact_id_override must start with \"mi2:\"");
  }
  const std::string_view rest = text.substr(kPrefix.size());
  const size_t colon = rest.find(':');
  if (rest.empty() || colon == std::string_view::npos) {
    return absl::InvalidArgumentError(
        "artifact_id_override must be of form mi2:<index_multihash>:<data_multihash>");
  }
  // Catches an empty part on either side: "mi2::def" has its colon at 0, and "mi2:abc:" has it as
  // the last character.
  if (colon == 0 || colon + 1 == rest.size()) {
    return absl::InvalidArgumentError(
        "artifact_id_override must include index and data multihash components");
  }
  return std::make_pair(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)));
}

// ---------------------------------------------------------------------------------------------
// Begin.

absl::Status RegistrationBackend::check_host_memory_(uint64_t total_size_bytes) const {
  // If the host's memory figures cannot be read, the check is skipped and the allocation itself
  // has to decide.
  absl::StatusOr<uint64_t> available = host_memory_available(resources_.host_memory_files);
  if (!available.ok()) {
    VLOG(1) << "stable begin runtime memory guard skipped: " << available.status();
    return absl::OkStatus();
  }
  // A tenth of the artifact but at least 2 GiB is left to the rest of the host: 100 GiB asks for
  // 10 GiB of headroom, 10 GiB asks for 2 and not 1.
  const uint64_t headroom = std::max(total_size_bytes / 10, 2 * kGiB);
  uint64_t reusable = 0;
  if (resources_.memory_tier_budget != nullptr) {
    // The free part of the stable tier is counted as memory the registration can take without a
    // new allocation. The comparison keeps the unsigned subtraction from wrapping when more is
    // used than the total.
    const MemoryTierBudgetSnapshot snap = resources_.memory_tier_budget->snapshot();
    reusable = snap.stable_total_bytes > snap.stable_used_bytes
                   ? snap.stable_total_bytes - snap.stable_used_bytes
                   : 0;
  }
  // With 100 GiB to register and 30 GiB reusable, 70 GiB are new; with the 10 GiB of headroom,
  // begin requires 80 GiB to be available.
  const uint64_t allocation = total_size_bytes > reusable ? total_size_bytes - reusable : 0;
  uint64_t required = 0;
  // A sum past 64 bits is held at the maximum, so an absurd size is refused instead of wrapping to
  // a small requirement that passes.
  if (__builtin_add_overflow(allocation, headroom, &required)) required = UINT64_MAX;
  if (*available < required) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "insufficient available host memory for stable registration begin: available_bytes=",
        *available, ", required_bytes=", required, " (artifact_bytes=", total_size_bytes,
        ", reusable_stable_bytes=", reusable, ", allocation_bytes=", allocation,
        ", headroom_bytes=", headroom, "). rejecting begin to avoid daemon OOM"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<replica::Replica>> RegistrationBackend::create_replica_(
    const ArtifactRegistration& request, bool with_view) {
  // Describes the replica to the injected factory. No memory is allocated here; begin does that
  // afterwards through the load controller.
  replica::ReplicaConfig config;
  // The client fills the memory; the loader only states the size.
  config.source = InlineBufferSource{nullptr, request.total_size_bytes};
  config.replica_id = request.registration_key;
  config.device_type = request.stable_dram ? DeviceKey::Kind::kCpu : DeviceKey::Kind::kGpu;
  // Host memory belongs to no device, so the stable DRAM case uses -1, as its DeviceKey in
  // allocate_begin_memory_ does.
  config.local_device_id = request.stable_dram ? -1 : request.device_id;
  config.expected_size_bytes = request.total_size_bytes;
  config.pinned_pool = resources_.pinned_pool;
  config.async_runtime = resources_.async_runtime;
  config.uma_chunk_bytes = defaults_.chunk_size_bytes;
  // The pinned wait of the replica's staged copies; the replica record has no concurrency field,
  // so the concurrency default travels with the publication only.
  config.transfer_options.pinned_wait_ms = defaults_.pinned_allocation_timeout_ms;
  config.memory_tiers = resources_.memory_tiers;
  config.cpu_shared_memory = resources_.cpu_shared_memory;
  config.byte_mapping = resources_.byte_mapping;
  // With a view the index is left out of the replica's configuration. It stays in the pending
  // context, where the view hashing and the publication take it from.
  if (!with_view && request.tensor_index_data.has_value() && !request.tensor_index_data->empty()) {
    config.canonical_index_json = *request.tensor_index_data;
  }
  return factory_(config);
}

// Runs before a replica is created or GPU replicas are evicted, so a request refused here has no
// side effects to undo. The checks on the view itself follow in plan_begin_view_.
absl::Status RegistrationBackend::check_begin_request_(const ArtifactRegistration& request) const {
  if (request.total_size_bytes == 0) {
    return absl::InvalidArgumentError("total_size_bytes must be > 0");
  }
  if (request.device_id < 0) return absl::InvalidArgumentError("device_id must be >= 0");
  // With this refused here, the stage_on_gpu tests in the feeds and in get_stable_dram_cpu_memory
  // hold for contexts made by begin.
  if (request.stable_dram && request.stage_on_gpu) {
    return absl::InvalidArgumentError(
        "stable_dram.stage_on_gpu is disabled: whole-replica GPU staging must not be used; use "
        "stage_on_gpu=false");
  }
  if (request.stable_dram) MG_RETURN_IF_ERROR(check_host_memory_(request.total_size_bytes));
  // An empty schema version is accepted and stored as it came.
  if (!request.schema_version.empty() && request.schema_version != "v3") {
    return absl::InvalidArgumentError(absl::StrCat(
        "Unsupported ArtifactRegistration.schema_version='", request.schema_version,
        "'; expected 'v3'"));
  }
  // Either one will do: a key names an index held elsewhere, while inline data can also be checked
  // below. A view needs the inline data, which plan_begin_view_ enforces.
  if (request.tensor_index_key.empty() && !request.tensor_index_data.has_value()) {
    return absl::InvalidArgumentError("tensor index key or data must be provided");
  }
  // The client's index is the registration's header: a tensor whose shape reaches past its bytes,
  // or that lies past the registered bytes, is refused before any memory is set up for it.
  // Published as received, every reader sizing the tensor from its shape, or reading it at its
  // offset, would read bytes that are not its own.
  if (request.tensor_index_data.has_value() && !request.tensor_index_data->empty() &&
      (request.encoding.empty() || request.encoding == "json")) {
    MG_RETURN_IF_ERROR(
        loader::rebuild_registration_index(*request.tensor_index_data, described_bytes(request))
            .status());
  }
  // A client supplies either its own id or the content id it expects, not both. With its own id no
  // data hash is computed at commit, so there would be nothing to hold the override against.
  if (request.artifact_id_override.has_value()) {
    if (request.client_artifact_id.has_value()) {
      return absl::InvalidArgumentError(
          "artifact_id_override cannot be set when client_artifact_id is provided");
    }
    if (request.artifact_id_override->empty()) {
      return absl::InvalidArgumentError("artifact_id_override must be non-empty when provided");
    }
    MG_RETURN_IF_ERROR(validate_artifact_id_override(*request.artifact_id_override).status());
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<RegistrationBackend::ViewState>>
RegistrationBackend::plan_begin_view_(const ArtifactRegistration& request) const {
  // A null state is how the rest of the class recognises a registration without a view.
  if (!request.view.has_value()) return nullptr;
  if (!request.tensor_index_data.has_value() || request.tensor_index_data->empty()) {
    return absl::InvalidArgumentError("view registration requires inline canonical index data");
  }
  MG_ASSIGN_OR_RETURN(ValidatedViewRegistration validated,
                      validate_view_registration(*request.view, *request.tensor_index_data,
                                                 request.total_size_bytes));
  if (validated.registration_kind == ViewRegistrationKind::kPiece) {
    // A piece holds only part of an artifact, so the data hash of its buffer cannot serve as the
    // id of the whole artifact; the client has to name that artifact.
    if (!request.client_artifact_id.has_value() || request.client_artifact_id->empty()) {
      return absl::InvalidArgumentError("piece registration requires client_artifact_id (cgid)");
    }
    // The buffer holds the plan's whole view, alignment pads included, so the view size that
    // must match is the plan's own, not the sum of the range lengths: sized by that sum, the
    // buffer would end before the last tensor's padded offset and its chunks would be written
    // past the allocation.
    if (request.total_size_bytes != validated.plan_view_size_bytes) {
      return absl::InvalidArgumentError(
          "piece registration total_size_bytes must equal view_size_bytes");
    }
  } else if (validated.placement == TransformPlacement::kServer &&
             validated.plan.inverse_transform.enabled) {
    // Asked at begin so that the client can choose CLIENT placement before it sends any bytes;
    // otherwise the lack of a usable device would show up only once chunks arrive. A missing
    // device manager counts as a missing device.
    absl::Status device =
        resources_.device_manager == nullptr
            ? absl::NotFoundError(absl::StrCat("GPU device ", request.device_id, " not found"))
            : resources_.device_manager->get_device_info(request.device_id).status();
    if (!device.ok()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "SERVER placement for view registration requires GPU transpose support on device ",
          request.device_id, "; retry with placement=CLIENT (", device.message(), ")"));
    }
  }
  auto view_state = std::make_unique<ViewState>();
  // Read before the next line moves `validated` away.
  view_state->expected_view_bytes = validated.view_size_bytes;
  view_state->view = std::move(validated);
  // SERVER placement sends chunks through the daemon, so the writer is prepared here. A piece
  // keeps the view's own layout in its buffer; the other kind has its bytes placed through the
  // plan's ranges into a buffer of total_size_bytes.
  if (view_state->view.placement == TransformPlacement::kServer) {
    const ViewRegistrationKind kind = view_state->view.registration_kind;
    MG_ASSIGN_OR_RETURN(
        view_state->ingestion,
        loader::ViewIngestion::create(
            ingestion_ranges(view_state->view.plan), view_state->view.plan.inverse_transform,
            /*keep_view_layout=*/kind == ViewRegistrationKind::kPiece, request.total_size_bytes));
  }
  return view_state;
}

absl::Status RegistrationBackend::make_gpu_room_(const ArtifactRegistration& request) const {
  // A null device manager or metrics sink skips the room-making; no caller reaches that: the
  // only backend outside tests is the gateway's, and its runtime context always makes both.
  if (request.stable_dram || resources_.device_manager == nullptr) return absl::OkStatus();
  absl::StatusOr<uint64_t> free = resources_.device_manager->query_free_memory(request.device_id);
  // When the free memory cannot be read, begin goes on and lets the allocation decide.
  if (!free.ok() || *free >= request.total_size_bytes || resources_.metrics == nullptr) {
    return absl::OkStatus();
  }
  // Only the shortfall is evicted: 10 GiB wanted with 4 GiB free asks for 6 GiB.
  absl::Status evicted = free_gpu_memory_by_eviction(
      *resources_.replica_registry, *resources_.device_manager, *resources_.metrics,
      request.device_id, request.total_size_bytes - *free);
  if (!evicted.ok()) {
    return absl::ResourceExhaustedError(
        absl::StrCat("Insufficient GPU memory available. Requested: ", request.total_size_bytes,
                     " bytes, Free: ", *free, ". ", evicted.message()));
  }
  return absl::OkStatus();
}

absl::Status RegistrationBackend::allocate_begin_memory_(const ArtifactRegistration& request,
                                                         replica::ReplicaLoadController& controller,
                                                         PendingRegistrationContext& context) {
  // Stable DRAM needs the address at once, because ingest_chunk and the hashing use cpu_ptr
  // directly, so a missing pointer fails the begin.
  if (request.stable_dram) {
    MG_RETURN_IF_ERROR(controller.allocate_memory(MemoryLocation::kCpu));
    const std::vector<void*> pointers = controller.get_pointer(MemoryLocation::kCpu);
    if (pointers.empty() || pointers.front() == nullptr) {
      return absl::FailedPreconditionError("CPU pointer unavailable after stable_dram allocation");
    }
    context.cpu_ptr = pointers.front();
    context.location = DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
    return absl::OkStatus();
  }
  MG_RETURN_IF_ERROR(controller.allocate_memory(MemoryLocation::kGpu));
  MG_ASSIGN_OR_RETURN(cuda::cudaIpcMemHandle_t handle, controller.gpu_memory());
  // The result carries the IPC handle as 64 raw bytes; a handle type of another size would make
  // the copy below read or write out of bounds.
  static_assert(sizeof(handle) == 64);
  std::memcpy(context.cuda_ipc_handle.data(), &handle, sizeof(handle));
  const std::vector<void*> pointers = controller.get_pointer(MemoryLocation::kGpu);
  // A null pointer is tolerated here: the first view chunk and the commit's hashing ask the
  // replica again.
  context.gpu_ptr.store(pointers.empty() ? nullptr : pointers.front());
  context.location = replica::GpuUuidRegistry::instance().gpu_location(request.device_id);
  return absl::OkStatus();
}

absl::Status RegistrationBackend::register_pending_alias_(
    const ArtifactRegistration& request, const std::shared_ptr<replica::Replica>& replica,
    replica::ReplicaLoadController& controller, PendingRegistrationContext& context) {
  // The location must be set by now, so this has to follow allocate_begin_memory_. The last field
  // is the same 0 that the final key uses.
  context.pending_key = ReplicaKey{request.registration_key, std::nullopt, context.location, 0};
  // A region backed by a memfd is recorded with its descriptor and offset, so that the feeds write
  // and the commit hashes through the file. If there is none, memfd stays -1 and both work on
  // cpu_ptr.
  if (request.stable_dram && controller.memory_authority() != nullptr) {
    absl::StatusOr<replica::CpuMemfdRegion> region =
        controller.memory_authority()->get_cpu_memfd_region(context.pending_key);
    if (region.ok() && region->memfd >= 0) {
      context.memfd = region->memfd;
      context.memfd_offset = region->offset_bytes;
    }
  }
  if (absl::Status s = resources_.replica_registry->register_instance(context.pending_key, replica);
      !s.ok()) {
    if (!absl::IsAlreadyExists(s)) return s;
    VLOG(1) << "Pending registry already had instance for key=" << request.registration_key;
  }
  return absl::OkStatus();
}

void RegistrationBackend::fill_pending_context_(const ArtifactRegistration& request,
                                                std::shared_ptr<replica::Replica> replica,
                                                std::unique_ptr<ViewState> view_state,
                                                PendingRegistrationContext& context) const {
  context.artifact_id = request.registration_key;
  // The cgid kind is set even for an empty client id; derive_artifact_id_ looks at the text as
  // well, and an empty one falls back to the content hash.
  if (request.client_artifact_id.has_value()) {
    context.client_artifact_id = *request.client_artifact_id;
    context.id_kind = kIdKindCgid;
  }
  context.artifact_id_override = request.artifact_id_override;
  context.device_id = request.device_id;
  context.total_size_bytes = request.total_size_bytes;
  context.tensor_index_key = request.tensor_index_key;
  context.tensor_index_data = request.tensor_index_data;
  context.schema_version = request.schema_version;
  context.encoding = request.encoding;
  context.enable_remote_access = request.enable_remote_access;
  context.is_local_peer = request.is_local_peer;
  context.replica = std::move(replica);
  context.stage_on_gpu = request.stage_on_gpu;
  context.release_gpu_on_commit = request.release_gpu_on_commit;
  context.stable_tier_spec = request.stable_tier_spec;
  context.stable_dram = request.stable_dram;
  // The view state moves into the context. Begin has used it for its null test before this call,
  // and the caller's pointer is empty afterwards.
  context.view_state = std::move(view_state);
  const int64_t now = steady_now_ns_();
  // Without a TTL the deadline stays 0 and the registration is held until it is committed or
  // aborted, or until a keep-alive gives it a deadline. The widening comes before the
  // multiplication, as a 32-bit count of milliseconds times a million would overflow.
  if (request.ttl_ms > 0) {
    context.deadline_ns.store(now + static_cast<int64_t>(request.ttl_ms) * 1'000'000);
  }
  context.created_ns = now;
}

RegistrationBeginResult RegistrationBackend::insert_pending_(const ContextPtr& context) {
  // The result is copied out before the context enters the table, while no other call can reach
  // it.
  RegistrationBeginResult result;
  result.registration_id = context->registration_id;
  result.cuda_ipc_handle = context->cuda_ipc_handle;
  result.device_id = context->device_id;
  result.total_size_bytes = context->total_size_bytes;
  size_t size = 0;
  {
    // From this point other calls can find the context, and most of its fields are read without a
    // lock from then on. They must therefore be complete before this step.
    absl::MutexLock lock(&mu_);
    pending_.try_emplace(context->registration_id, context);
    size = pending_.size();
  }
  report_pending_count_(size);
  return result;
}

absl::StatusOr<RegistrationBeginResult> RegistrationBackend::begin_registration(
    const ArtifactRegistration& request) {
  const std::string label = !request.tensor_index_key.empty()   ? request.tensor_index_key
                            : !request.registration_key.empty() ? request.registration_key
                                                                : "registration";
  const RegistrationTraceScope trace(
      label, request.registration_key.empty() ? label : request.registration_key,
      "registration_begin");
  // Expired registrations are discarded first, so the memory they held is back before this begin
  // measures and allocates its own.
  reclaim_expired_();

  // The order runs from cheap to costly: validation, the view plan, eviction of other replicas,
  // then the allocation. A bad request is refused before anything of another client is evicted for
  // it.
  MG_RETURN_IF_ERROR(check_begin_request_(request));
  MG_ASSIGN_OR_RETURN(std::unique_ptr<ViewState> view_state, plan_begin_view_(request));
  MG_RETURN_IF_ERROR(make_gpu_room_(request));
  MG_ASSIGN_OR_RETURN(std::shared_ptr<replica::Replica> replica,
                      create_replica_(request, view_state != nullptr));
  if (replica == nullptr) return absl::InternalError("ReplicaFactory returned no replica");
  replica::ReplicaLoadController* controller = replica->load_controller();
  // Attached before allocate_begin_memory_, so that the controller has the budget when it is asked
  // to allocate.
  if (resources_.memory_tier_budget != nullptr) {
    controller->attach_memory_tier_budget(resources_.memory_tier_budget);
  }
  auto context = std::make_shared<PendingRegistrationContext>();
  MG_RETURN_IF_ERROR(allocate_begin_memory_(request, *controller, *context));
  // The registry entry comes after this step that can fail: nothing that follows the alias
  // insertion returns an error, so a failed begin leaves no alias behind.
  MG_ASSIGN_OR_RETURN(context->registration_id, make_registration_id_());
  MG_RETURN_IF_ERROR(register_pending_alias_(request, replica, *controller, *context));
  fill_pending_context_(request, std::move(replica), std::move(view_state), *context);
  // Making the context findable is the last act of begin.
  return insert_pending_(context);
}

// ---------------------------------------------------------------------------------------------
// Keep-alive and abort.

absl::Status RegistrationBackend::keep_alive_registration(std::string_view registration_id,
                                                          uint32_t ttl_ms) {
  // A TTL of 0 is a no-op and answers OK without looking the id up, so it says nothing about
  // whether the registration still exists.
  if (ttl_ms == 0) return absl::OkStatus();
  reclaim_expired_(registration_id);
  absl::MutexLock lock(&mu_);
  auto it = pending_.find(common::av(registration_id));
  if (it == pending_.end()) return not_found();
  // Sets the deadline from now rather than adding to the old one, so a short TTL can also bring it
  // forward, and a registration that had none gets one. The store is made under mu_, the mutex the
  // reclaim holds while it reads deadlines, so an extended entry is not swept on its old value.
  it->second->deadline_ns.store(steady_now_ns_() + static_cast<int64_t>(ttl_ms) * 1'000'000);
  return absl::OkStatus();
}

absl::Status RegistrationBackend::abort_registration(std::string_view registration_id) {
  reclaim_expired_(registration_id);
  size_t size_after = 0;
  // Taken out of the table before op_mu is acquired, so new calls stop finding the id at once,
  // even while a running commit is being waited for.
  ContextPtr context = erase_pending_(registration_id, &size_after);
  if (context == nullptr) return not_found();
  report_pending_count_(size_after);
  absl::MutexLock op(&context->op_mu);
  // If that commit succeeded the artifact is published and there is nothing left to abort. If it
  // failed, `done` is still false and the registration is discarded here.
  if (context->done) return not_found();  // a commit that held it first finished it
  discard_(context, "aborted");
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Feeds.

absl::Status insert_written_range(std::map<uint64_t, uint64_t>& ranges, uint64_t offset,
                                  uint64_t length, uint64_t* counter) {
  // Adds [offset, offset + length) to the map, refusing overlap and merging with touching
  // neighbours. The map and the counter are changed only after both overlap checks have passed, so
  // a refused range leaves no trace.
  if (length == 0) return absl::OkStatus();
  const uint64_t start = offset;
  const uint64_t end = offset + length;  // callers check the range against the total first
  auto overlap = [&](uint64_t s, uint64_t e) {
    return absl::FailedPreconditionError(
        absl::StrCat("registration chunk overlaps previously ingested range: existing=[", s, ",",
                     e, "), incoming=[", start, ",", end, ")"));
  };
  // lower_bound finds the first range that starts at or after the new one, so only it and its
  // predecessor can overlap: the stored ranges are disjoint and sorted. With [0,4) and [8,12)
  // stored and 5 as the start, right is [8,12) and left is [0,4).
  auto right = ranges.lower_bound(start);
  std::map<uint64_t, uint64_t>::iterator left = ranges.end();
  if (right != ranges.begin()) left = std::prev(right);
  // The new range begins inside its left neighbour: [2,6) against a stored [0,4), since 4 > 2.
  // Equality is no overlap but a touch, which is merged below. A chunk sent twice also ends here
  // or in the next test, as a resend is not treated as harmless.
  if (left != ranges.end() && left->second > start) return overlap(left->first, left->second);
  if (right != ranges.end() && right->first < end) return overlap(right->first, right->second);
  uint64_t merged_start = start;
  uint64_t merged_end = end;
  // Merging keeps the map small for chunks sent in order and lets check_complete_ recognise full
  // coverage by a single entry. With [0,4) and [8,12) stored, adding [4,8) erases both and leaves
  // [0,12).
  if (left != ranges.end() && left->second == start) {
    merged_start = left->first;
    ranges.erase(left);
  }
  if (right != ranges.end() && right->first == end) {
    merged_end = right->second;
    ranges.erase(right);
  }
  ranges.emplace(merged_start, merged_end);
  *counter += length;
  return absl::OkStatus();
}

absl::Status RegistrationBackend::ingest_chunk(std::string_view registration_id, uint64_t offset,
                                               const void* data, uint64_t length) {
  // Answers OK before the lookup, so an empty chunk succeeds even for an unknown id.
  if (length == 0) return absl::OkStatus();
  ContextPtr context = find_pending_(registration_id);
  if (context == nullptr) return not_found();
  if (!context->stable_dram || context->stage_on_gpu) {
    return absl::FailedPreconditionError(
        "registration chunk ingestion requires stable_dram stage_on_gpu=false");
  }
  if (context->view_state != nullptr) {
    return absl::FailedPreconditionError(
        "registration chunk ingestion is unavailable for view-enabled registrations");
  }
  // Written as a subtraction because offset + length could wrap round. With a total of 100, offset
  // 90 and length 20 are refused since 20 > 10. insert_written_range adds the two without a check
  // of its own and relies on this.
  if (offset > context->total_size_bytes || length > context->total_size_bytes - offset) {
    return absl::OutOfRangeError(absl::StrCat("registration chunk out of range: offset=", offset,
                                              " bytes=", length,
                                              " total=", context->total_size_bytes));
  }
  if (context->cpu_ptr == nullptr) {
    return absl::FailedPreconditionError("CPU pointer unavailable for registration chunk ingestion");
  }
  {
    // The gate, the mode, the range and the in-flight count are settled in one critical section.
    // The copy then runs without the lock, so chunks for different ranges can be copied in
    // parallel.
    absl::MutexLock lock(&context->ingest_mu);
    if (context->closed) return feeds_closed();
    if (context->ingest_mode == kModeMemfdPublish) {
      return absl::FailedPreconditionError(
          "registration chunk ingestion cannot mix with stable_dram written-range mode");
    }
    context->ingest_mode = kModeCpuStream;
    MG_RETURN_IF_ERROR(
        insert_written_range(context->written_ranges, offset, length, &context->acked_bytes));
    ++context->chunk_count;
    ++context->stream_inflight_chunks;
  }
  // The range is recorded before the copy, so accepted copies never overlap; commit and abort
  // wait for the in-flight count to drop before they touch or release the region.
  const int64_t started = steady_now_ns_();
  // Either way the bytes land in the same region: memfd_offset is where the region starts in the
  // file and cpu_ptr is where it starts in the address space.
  absl::Status copied = absl::OkStatus();
  if (context->memfd >= 0) {
    copied = common::pwrite_full(context->memfd, data, length, context->memfd_offset + offset);
  } else {
    std::memcpy(static_cast<uint8_t*>(context->cpu_ptr) + offset, data, length);
  }
  const int64_t elapsed = std::max<int64_t>(steady_now_ns_() - started, 0);
  absl::MutexLock lock(&context->ingest_mu);
  CHECK(context->stream_inflight_chunks > 0) << "entry->stream_inflight_chunks > 0";
  // Lowered before the copy's status is looked at. Left raised after a failure, it would keep
  // close_feeds_ waiting for ever, and with it both commit and abort.
  --context->stream_inflight_chunks;
  if (!copied.ok()) {
    // The range stays recorded but its bytes never arrive: commit reports the copy missing, and
    // the client aborts or registers again.
    return copied;
  }
  // Counted after the copy succeeded, unlike acked_bytes. If the last 4 of 12 bytes fail to
  // arrive, commit sees 12 acknowledged and 8 copied and refuses.
  context->copied_bytes += length;
  context->memcpy_ns += static_cast<uint64_t>(elapsed);
  return absl::OkStatus();
}

// Records a range that the client says it has written itself through the shared memory. The daemon
// copies nothing, so there is no in-flight count and the whole call stays under ingest_mu. The
// same overlap rule as for streamed chunks applies.
absl::Status RegistrationBackend::ingest_written_range(std::string_view registration_id,
                                                       uint64_t offset, uint64_t length) {
  if (length == 0) return absl::OkStatus();
  ContextPtr context = find_pending_(registration_id);
  if (context == nullptr) return not_found();
  if (!context->stable_dram || context->stage_on_gpu) {
    return absl::FailedPreconditionError(
        "registration written-range ingestion requires stable_dram stage_on_gpu=false");
  }
  if (context->view_state != nullptr) {
    return absl::FailedPreconditionError(
        "registration written-range ingestion is unavailable for view-enabled registrations");
  }
  if (offset > context->total_size_bytes || length > context->total_size_bytes - offset) {
    return absl::OutOfRangeError(absl::StrCat(
        "registration written-range out of range: offset=", offset, " length=", length,
        " total=", context->total_size_bytes));
  }
  absl::MutexLock lock(&context->ingest_mu);
  if (context->closed) return feeds_closed();
  if (context->ingest_mode == kModeCpuStream) {
    return absl::FailedPreconditionError(
        "registration written-range ingestion cannot mix with stable_dram cpu_stream mode");
  }
  context->ingest_mode = kModeMemfdPublish;
  MG_RETURN_IF_ERROR(
      insert_written_range(context->written_ranges, offset, length, &context->acked_bytes));
  ++context->chunk_count;
  return absl::OkStatus();
}

// Passes one chunk of the view to the ingestion, which puts it in place in GPU memory. The chunks
// of a registration run one after another under view_mu, unlike the parallel copies of
// ingest_chunk, because the ingestion keeps progress state of its own.
absl::Status RegistrationBackend::ingest_view_chunk(std::string_view registration_id,
                                                    uint64_t view_offset, const void* data,
                                                    uint64_t length) {
  if (length == 0) return absl::OkStatus();
  ContextPtr context = find_pending_(registration_id);
  if (context == nullptr) return not_found();
  ViewState* view = context->view_state.get();
  if (view == nullptr) return absl::FailedPreconditionError("registration is not view-enabled");
  if (view->view.placement != TransformPlacement::kServer) {
    return absl::FailedPreconditionError(
        "view chunk ingestion is only valid for SERVER placement");
  }
  if (view->ingestion == nullptr) {
    return absl::FailedPreconditionError("view executor missing for SERVER placement ingestion");
  }
  absl::MutexLock view_lock(&context->view_mu);
  {
    // Checked after view_mu has been acquired: a commit may have closed the feeds while this chunk
    // waited its turn.
    absl::MutexLock lock(&context->ingest_mu);
    if (context->closed) return feeds_closed();
    ++context->view_chunks_in_flight;
  }
  // Lowers the count on every way out, including the error returns below. As it is declared after
  // view_lock it runs first, so view_mu is still held when ingest_mu is taken, which is the
  // required order.
  absl::Cleanup done = [&context] {
    absl::MutexLock lock(&context->ingest_mu);
    --context->view_chunks_in_flight;
  };
  // The address is cached in the context by the first chunk that needs it. It is atomic because
  // get_gpu_pointer reads it without view_mu.
  void* base = context->gpu_ptr.load();
  if (base == nullptr) {
    const std::vector<void*> pointers = context->replica->get_pointer(MemoryLocation::kGpu);
    if (pointers.empty() || pointers.front() == nullptr) {
      return absl::FailedPreconditionError("GPU pointer unavailable for view ingestion");
    }
    base = pointers.front();
    context->gpu_ptr.store(base);
  }
  MG_RETURN_IF_ERROR(view->ingestion->write_chunk(view_offset, data, length, MemoryLocation::kGpu,
                                                  base, context->device_id));
  view->received_view_bytes = view->ingestion->ingested_bytes();
  return absl::OkStatus();
}

// Reports progress as the ingestion counts it. Without an ingestion the client writes the view
// itself and the daemon cannot see how far it is, so the expected size is returned as it stands.
absl::StatusOr<uint64_t> RegistrationBackend::view_bytes_received(
    std::string_view registration_id) {
  ContextPtr context = find_pending_(registration_id);
  if (context == nullptr) return not_found();
  ViewState* view = context->view_state.get();
  if (view == nullptr) return absl::FailedPreconditionError("registration has no view state");
  absl::MutexLock view_lock(&context->view_mu);
  if (view->ingestion != nullptr) return view->ingestion->ingested_bytes();
  return view->expected_view_bytes;
}

absl::StatusOr<void*> RegistrationBackend::get_gpu_pointer(std::string_view registration_id) {
  ContextPtr context = find_pending_(registration_id);
  if (context == nullptr) return not_found();
  void* pointer = context->gpu_ptr.load();
  {
    // Taking op_mu makes the call wait for a running commit, so the answer reflects whether that
    // commit rolled back and released the memory. A pointer read earlier is dropped in that case.
    absl::MutexLock op(&context->op_mu);
    if (context->memory_released) pointer = nullptr;
  }
  if (pointer == nullptr) return absl::FailedPreconditionError("registration has no GPU pointer");
  return pointer;
}

// Gives a client the region it may write itself before it calls ingest_written_range. It is looked
// up under the pending alias, since the final key does not exist before commit.
absl::StatusOr<StableDramCpuMemory> RegistrationBackend::get_stable_dram_cpu_memory(
    std::string_view registration_id) {
  ContextPtr context = find_pending_(registration_id);
  if (context == nullptr) return not_found();
  if (!context->stable_dram || context->stage_on_gpu) {
    return absl::FailedPreconditionError("registration has no stable_dram cpu memory");
  }
  const std::shared_ptr<replica::UnifiedMemoryAuthority>& authority =
      context->replica->load_controller()->memory_authority();
  if (authority == nullptr) {
    return absl::FailedPreconditionError("unified memory authority is unavailable");
  }
  MG_ASSIGN_OR_RETURN(replica::CpuMemfdRegion region,
                      authority->get_cpu_memfd_region(context->pending_key));
  return StableDramCpuMemory{context->pending_key, region};
}

// ---------------------------------------------------------------------------------------------
// Commit.

absl::Status zero_view_padding(const std::vector<materialization::view::SourceRange>& ranges,
                               uint64_t view_size_bytes, MemoryLocation location, void* base,
                               int32_t device_id) {
  // Zeroes the bytes of the view buffer that no range covers, by sorting the ranges and clearing
  // the gaps. With ranges [0,100) and [128,228) in a buffer of 256 it clears [100,128) and
  // [228,256). The base must point to at least view_size_bytes bytes.
  if (view_size_bytes == 0) return absl::InvalidArgumentError("view_size_bytes must be > 0");
  std::vector<std::pair<uint64_t, uint64_t>> sorted;  // (view offset, end)
  sorted.reserve(ranges.size());
  for (const materialization::view::SourceRange& range : ranges) {
    uint64_t end = 0;
    // The end is computed with an overflow check, so a huge offset cannot wrap to a small end that
    // passes the bound. All ranges are checked before the first byte is cleared.
    if (__builtin_add_overflow(range.dst_offset, range.length, &end) || end > view_size_bytes) {
      return absl::OutOfRangeError(
          absl::StrCat("view range past the view buffer: offset=", range.dst_offset,
                       " length=", range.length, " view_size_bytes=", view_size_bytes));
    }
    // A range past the buffer would make the gap before it reach past the allocation, and the
    // memset below would write beyond it.
    sorted.emplace_back(range.dst_offset, end);
  }
  std::sort(sorted.begin(), sorted.end());
  const bool gpu = location == MemoryLocation::kGpu;
  const bool fake = cuda::is_fake_backend();
  // The zeroing acts on this thread's current device, which another task may have left set to a
  // different GPU.
  if (gpu && !fake) MG_RETURN_IF_ERROR(cuda::set_device(device_id));
  auto zero = [&](uint64_t from, uint64_t to) -> absl::Status {
    // Nothing to do when ranges touch or overlap, as covered_end is then at or past the next
    // start. The test also guards the unsigned subtraction below.
    if (to <= from) return absl::OkStatus();
    uint8_t* p = static_cast<uint8_t*>(base) + from;
    if (gpu) return cuda::memset(p, 0, to - from);
    std::memset(p, 0, to - from);
    return absl::OkStatus();
  };
  uint64_t covered_end = 0;
  for (const auto& [start, end] : sorted) {
    MG_RETURN_IF_ERROR(zero(covered_end, start));
    // The maximum, and not simply `end`, because a range can lie inside an earlier one: after
    // [0,100), a range [20,40) must not pull the mark back to 40 and have [40,100) cleared.
    covered_end = std::max(covered_end, end);
  }
  MG_RETURN_IF_ERROR(zero(covered_end, view_size_bytes));
  // Waits for the zeroing on the device to finish, because the commit hashes this buffer next and
  // must not read the old bytes.
  if (gpu && !fake) MG_RETURN_IF_ERROR(cuda::device_synchronize());
  return absl::OkStatus();
}

// Runs one commit: find the context, settle expiry, close the feeds, then leave the steps to
// commit_locked_. A failure leaves the registration pending, with the feeds open again if the
// memory is still there, or fit only for an abort if a rollback released it.
absl::StatusOr<RegistrationCommitResult> RegistrationBackend::commit_registration(
    std::string_view registration_id) {
  ContextPtr context;
  bool expired = false;
  size_t size_after = 0;
  {
    // The lookup is done here and not through find_pending_, because the expiry of this id has to
    // be told apart from an unknown id. An expired entry is taken out of the table before the
    // general reclaim below could discard it and turn the answer into NotFound.
    absl::MutexLock lock(&mu_);
    auto it = pending_.find(common::av(registration_id));
    if (it != pending_.end()) {
      context = it->second;
      const int64_t deadline = context->deadline_ns.load();
      if (deadline > 0 && deadline < steady_now_ns_()) {
        expired = true;
        pending_.erase(it);
        size_after = pending_.size();
      }
    }
  }
  reclaim_expired_();
  if (context == nullptr) return not_found();
  if (context->registration_id.empty()) {
    return absl::InternalError("pending registration entry missing after TTL check");
  }
  const RegistrationTraceScope trace(
      context->registration_id,
      context->artifact_id.empty() ? context->registration_id : context->artifact_id,
      "registration_commit");
  // Waits for another commit, an abort or an expiry of the same registration. `done` is read only
  // after that, so the second of two concurrent commits gets NotFound if the first one succeeded.
  absl::MutexLock op(&context->op_mu);
  if (context->done) return not_found();
  // The context has left the table already, so this call is the one that has to release its
  // memory.
  if (expired) {
    report_pending_count_(size_after);
    discard_(context, "expired");
    return absl::DeadlineExceededError("registration expired (TTL)");
  }
  if (context->memory_released) {
    return absl::FailedPreconditionError(
        "registration memory was released by a failed commit; abort the registration");
  }
  // From here on the bytes stand still, so the hash, the checks and the published content describe
  // the same data.
  close_feeds_(*context);
  absl::StatusOr<RegistrationCommitResult> result = commit_locked_(context);
  // Reopened only while the memory is still there. After a rollback the gate stays shut, since a
  // chunk would be written into released memory.
  if (!result.ok() && !context->done && !context->memory_released) reopen_feeds_(*context);
  return result;
}

// Checks that the registered bytes are all there and completes a view buffer (finalize, padding)
// before anything is hashed. The feeds are closed by now, so the counts no longer move.
absl::Status RegistrationBackend::check_complete_(PendingRegistrationContext& context) {
  if (ViewState* view = context.view_state.get()) {
    absl::MutexLock view_lock(&context.view_mu);
    if (view->view.placement == TransformPlacement::kServer) {
      const CommitStageSpans stage("view_finalize_server");
      if (view->ingestion == nullptr) {
        return absl::FailedPreconditionError(
            "view executor missing for server placement registration");
      }
      const uint64_t received = view->ingestion->ingested_bytes();
      // Compared with the bytes the ingestion plans for, so that finalize does not work on a view
      // with holes.
      if (received != view->ingestion->planned_bytes()) {
        return absl::FailedPreconditionError(absl::StrCat("view bytes incomplete; expected ",
                                                          view->expected_view_bytes,
                                                          " received ", received));
      }
      // Has to come before the data hash, as the id must name the bytes in the form in which
      // readers get them.
      MG_RETURN_IF_ERROR(view->ingestion->finalize(MemoryLocation::kGpu, context.gpu_ptr.load(),
                                                   context.device_id));
      view->finalized = true;
    }
    if (view->view.registration_kind == ViewRegistrationKind::kPiece) {
      const CommitStageSpans stage("view_zero_padding");
      void* base = nullptr;
      MemoryLocation location = context.memory_location();
      // The base address is found as the hashing finds it: the CPU pointer from begin, or the
      // cached GPU pointer with the replica as fallback.
      if (context.stable_dram) {
        base = context.cpu_ptr;
      } else {
        base = context.gpu_ptr.load();
        if (base == nullptr) {
          const std::vector<void*> pointers = context.replica->get_pointer(MemoryLocation::kGpu);
          if (!pointers.empty()) base = pointers.front();
        }
      }
      if (base == nullptr) {
        return absl::FailedPreconditionError("view buffer base pointer unavailable for padding");
      }
      // The whole buffer, pads included (begin sized it so): zeroing only up to the sum of the
      // range lengths would leave the pads past it holding stale device bytes that are hashed
      // and served as part of the view.
      MG_RETURN_IF_ERROR(zero_view_padding(view->view.plan.source_ranges,
                                           view->view.plan_view_size_bytes, location, base,
                                           context.device_id));
    }
  }
  // A GPU buffer without SERVER placement is written by the client through its IPC handle, so the
  // daemon has no ranges to check it by. The coverage test below is for stable DRAM.
  if (!context.stable_dram) return absl::OkStatus();

  const CommitStageSpans stage("stable_dram.validate_stream_ingest");
  absl::MutexLock lock(&context.ingest_mu);
  // How far the region is filled without a gap, used for the error text. With [0,4) and [8,12) of
  // 12 written, the prefix is 4, which tells the client where its first hole begins.
  uint64_t prefix = 0;
  for (const auto& [start, end] : context.written_ranges) {
    if (start != prefix) break;
    prefix = end;
  }
  const uint64_t total = context.total_size_bytes;
  // Touching ranges are merged on insertion, so full coverage shows as exactly one entry from 0 to
  // the total, whatever order the chunks came in.
  const bool covered = total == 0 || (context.written_ranges.size() == 1 &&
                                      context.written_ranges.begin()->first == 0 &&
                                      context.written_ranges.begin()->second == total);
  const size_t range_count = context.written_ranges.size();
  switch (context.ingest_mode) {
    case kModeCpuStream:
      // The copied count is compared too, because a range is acknowledged before its copy and
      // stays acknowledged if the copy fails.
      if (context.acked_bytes == total && context.copied_bytes == context.acked_bytes &&
          context.stream_inflight_chunks == 0 && covered) {
        const double seconds = static_cast<double>(context.memcpy_ns) / 1e9;
        const double rate =
            seconds == 0 ? 0 : static_cast<double>(context.acked_bytes) / kGiB / seconds;
        LOG(INFO) << "Stable DRAM commit path=cpu_stream bytes=" << total
                  << " chunks=" << context.chunk_count << " memcpy_s=" << seconds
                  << " memcpy_gibps=" << rate;
        return absl::OkStatus();
      }
      return absl::FailedPreconditionError(absl::StrCat(
          "stable_dram stream ingestion incomplete: expected=", total,
          " got=", context.acked_bytes, " copied=", context.copied_bytes,
          " inflight=", context.stream_inflight_chunks, " prefix=", prefix,
          " ranges=", range_count));
    case kModeMemfdPublish:
      // No copied count here: the client wrote the bytes through the shared memory, and its
      // reported ranges are what there is to go by.
      if (context.acked_bytes == total && context.stream_inflight_chunks == 0 && covered) {
        LOG(INFO) << "Stable DRAM commit path=cpu_memfd_publish bytes=" << total
                  << " ranges=" << context.chunk_count;
        return absl::OkStatus();
      }
      return absl::FailedPreconditionError(absl::StrCat(
          "stable_dram cpu_memfd publish incomplete: expected=", total,
          " acked=", context.acked_bytes, " inflight=", context.stream_inflight_chunks,
          " prefix=", prefix, " ranges=", range_count));
    // Stable DRAM with no feed at all. The memory was allocated but nobody wrote it, and hashing
    // it would publish whatever it happened to hold.
    default:
      return absl::FailedPreconditionError(absl::StrCat(
          "stable_dram ingestion missing: expected=", total, " acked=", context.acked_bytes,
          " copied=", context.copied_bytes, " inflight=", context.stream_inflight_chunks,
          " prefix=", prefix, " ranges=", range_count));
  }
}

// Has the memory authority seal the region, found under the pending alias. A GPU registration, or
// one in anonymous memory, has no memfd and passes straight through.
absl::Status RegistrationBackend::seal_committed_memfd_(const PendingRegistrationContext& context) {
  if (!context.stable_dram || context.memfd < 0 || context.replica == nullptr) {
    return absl::OkStatus();
  }
  const std::shared_ptr<replica::UnifiedMemoryAuthority>& authority =
      context.replica->load_controller()->memory_authority();
  if (authority == nullptr) {
    return absl::FailedPreconditionError("unified memory authority is unavailable");
  }
  return authority->seal_cpu_region(context.pending_key);
}

// Builds the byte map from the inline index on first use and hands the cached one to later callers
// in the same commit. Null means that there is no usable map, which is not an error:
// hash_gpu_data_ then hashes the buffer as it lies, and the view hash is left out. The pointer
// belongs to `work` and is valid as long as it is.
const loader::ByteRangeMap* RegistrationBackend::canonical_byte_map_(
    const PendingRegistrationContext& context, CommitWork& work) {
  if (!work.canonical_map_tried) {
    work.canonical_map_tried = true;
    if (context.tensor_index_data.has_value() && !context.tensor_index_data->empty() &&
        context.encoding == "json") {
      absl::StatusOr<loader::ByteRangeMap> map = loader::byte_range_map_from_canonical_index(
          *context.tensor_index_data, context.total_size_bytes);
      if (map.ok()) {
        work.canonical_map = *std::move(map);
      } else {
        LOG(WARNING) << "Failed to rebuild canonical byte map: " << map.status();
      }
    }
  }
  return work.canonical_map.has_value() ? &*work.canonical_map : nullptr;
}

// Computes the data multihash of a GPU registration. With a canonical map the bytes are read
// through a mapped source in the order the map gives; without one the buffer is hashed straight
// from its start. Failures are returned, because without this hash an mi2 commit has no id.
absl::StatusOr<std::string> RegistrationBackend::hash_gpu_data_(
    const PendingRegistrationContext& context, CommitWork& work, void* base) {
  if (const loader::ByteRangeMap* map = canonical_byte_map_(context, work)) {
    const CommitStageSpans stage("hash.data.gpu_mapped");
    MG_ASSIGN_OR_RETURN(std::shared_ptr<const loader::ByteRangeProgram> program,
                        loader::ByteRangeProgram::get_or_compile(
                            loader::ByteRangeProgramKey(resources_.byte_mapping,
                                                        "registration_canonical"),
                            *map));
    // Wraps the device buffer without copying it; the source borrows `base`, so the replica's
    // memory must outlive the hashing.
    auto device_source = std::make_shared<loader::GpuMemorySource>(base, context.device_id,
                                                                   context.total_size_bytes);
    MG_ASSIGN_OR_RETURN(
        std::unique_ptr<loader::ByteRangeMappedSource> mapped,
        loader::ByteRangeMappedSource::Create(
            *map, std::move(program), {device_source},
            mapped_source_options(resources_.byte_mapping, "registration_canonical")));
    return verification::compute_data_multihash_from_source(*mapped, context.total_size_bytes,
                                                            kDataLeafBytes);
  }
  const CommitStageSpans stage("hash.data.gpu");
  return verification::compute_data_multihash_from_gpu_memory(base, context.total_size_bytes,
                                                               context.device_id, kDataLeafBytes);
}

// Works out the artifact id and the final registry key. The index is hashed in both cases; the
// data only when the client gave no id of its own, so a cgid commit leaves data_multihash empty.
// Nothing has been registered yet, so an error here needs no rollback.
absl::Status RegistrationBackend::derive_artifact_id_(PendingRegistrationContext& context,
                                                      CommitWork& work) {
  std::optional<std::pair<std::string, std::string>> override_parts;
  // Parsed before any hashing, so a malformed override fails without reading the data.
  if (context.artifact_id_override.has_value() && !context.artifact_id_override->empty()) {
    MG_ASSIGN_OR_RETURN(override_parts,
                        validate_artifact_id_override(*context.artifact_id_override));
  }
  std::optional<std::string_view> index_data;
  if (context.tensor_index_data.has_value()) index_data = *context.tensor_index_data;
  {
    const CommitStageSpans stage("hash.index");
    MG_ASSIGN_OR_RETURN(work.index_multihash,
                        common::compute_index_multihash(index_data, context.tensor_index_key));
  }
  // A client id is taken as it is, without reading the bytes. The text is tested as well as the
  // kind, so an empty client id takes the hashing branch.
  if (context.id_kind != kIdKindMi2 && !context.client_artifact_id.empty()) {
    work.artifact_id = context.client_artifact_id;
    work.id_kind = kIdKindCgid;
  } else {
    if (context.stable_dram) {
      if (context.replica == nullptr) {
        return absl::FailedPreconditionError("CPU registration missing backing replica");
      }
      if (context.cpu_ptr == nullptr) {
        return absl::FailedPreconditionError("CPU data pointer unavailable for hashing");
      }
      const CommitStageSpans stage("hash.data.cpu");
      // Leaves in parallel on the runtime's CPU executor and this thread, as a load's check does;
      // a memfd region is read through its file.
      if (context.memfd >= 0) {
        MG_ASSIGN_OR_RETURN(work.data_multihash,
                            hash_memfd_region(context.memfd, context.memfd_offset,
                                              context.total_size_bytes, context.cpu_ptr,
                                              resources_.async_runtime->cpu_executor()));
      } else {
        MG_ASSIGN_OR_RETURN(work.data_multihash,
                            common::compute_data_multihash_parallel(
                                context.cpu_ptr, context.total_size_bytes,
                                resources_.async_runtime->cpu_executor(),
                                common::ParallelLeafHasher::Options{.leaf_size = kDataLeafBytes}));
      }
    } else {
      // The pointer cached at begin or by a view chunk is preferred; the replica is asked again if
      // neither had one.
      void* base = context.gpu_ptr.load();
      if (base == nullptr) {
        const std::vector<void*> pointers = context.replica->get_pointer(MemoryLocation::kGpu);
        if (!pointers.empty()) base = pointers.front();
      }
      if (base == nullptr) {
        return absl::FailedPreconditionError("GPU pointer is null; cannot hash GPU data");
      }
      MG_ASSIGN_OR_RETURN(work.data_multihash, hash_gpu_data_(context, work, base));
    }
    work.artifact_id = absl::StrCat("mi2:", work.index_multihash, ":", work.data_multihash);
    work.id_kind = kIdKindMi2;
    // An override names the bytes the client says it wrote; it is only taken when they agree.
    // Taken unchecked, a client could publish any bytes under another artifact's content id, and
    // every peer and load that trusts the id would be served the wrong bytes as verified.
    if (override_parts.has_value() && *context.artifact_id_override != work.artifact_id) {
      return absl::InvalidArgumentError("artifact_id_override does not match registered bytes");
    }
  }
  // Written back to the context so that its id and kind match the outcome, also when the id kind
  // fell back from cgid to mi2.
  context.artifact_id = work.artifact_id;
  context.id_kind = work.id_kind;
  std::optional<std::string> view_id;
  if (context.view_state != nullptr && !context.view_state->view.view_id.empty()) {
    view_id = context.view_state->view.view_id;
  }
  // The view id is part of the key, so a view and the whole artifact can be registered side by
  // side under one artifact id, as can the same artifact in different locations.
  work.final_key = ReplicaKey{work.artifact_id, view_id, context.location, 0};
  return absl::OkStatus();
}

// Assembles the answer from what the commit has worked out so far. `published` is not set here;
// publish_registration_ does that later on the same object, so this has to run before it.
RegistrationCommitResult RegistrationBackend::make_result_(
    const PendingRegistrationContext& context, const CommitWork& work, bool existed) const {
  RegistrationCommitResult result;
  result.registration_id = context.registration_id;
  result.artifact_id = work.artifact_id;
  result.device_id = context.device_id;
  result.location = context.location;
  result.total_size_bytes = context.total_size_bytes;
  result.existed = existed;
  result.stable_cache_admitted = work.stable_admitted;
  result.index_multihash = work.index_multihash;
  result.data_multihash = work.data_multihash;
  result.schema_version = context.schema_version;
  result.encoding = context.encoding;
  result.id_kind = work.id_kind;
  result.final_key = work.final_key;
  if (const ViewState* view = context.view_state.get()) {
    result.view_id = view->view.view_id;
    result.view_data_hash = work.view_data_hash;
    if (!view->view.plan.index_json.empty()) result.view_index_json = view->view.plan.index_json;
    // For a piece, the ranges the proof computation arrived at replace those of the validated
    // request.
    result.canonical_ranges = work.piece_ranges.value_or(view->view.ranges);
    result.registration_kind = static_cast<uint8_t>(view->view.registration_kind);
  }
  // Proofs need both hashes. A cgid commit has no data hash and so returns neither of them.
  if (work.id_kind == kIdKindMi2 && !work.index_multihash.empty() &&
      !work.data_multihash.empty()) {
    result.content_proof = RegistrationProof{2, work.index_multihash, context.total_size_bytes,
                                             "multihash", work.data_multihash, 0};
    result.time_proof = RegistrationProof{3, work.index_multihash, 0, "", "", real_now_ns()};
  }
  return result;
}

// Ends a commit whose content is already registered under the final key. The earlier replica stays
// and serves readers; the memory just filled is given back, and the result carries `existed`. The
// caller holds op_mu, and this replica was not registered under the final key, so no reader of
// that key loses bytes by the release.
RegistrationCommitResult RegistrationBackend::finish_existed_(const ContextPtr& context,
                                                              const CommitWork& work)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {  // the commit holds context->op_mu
  remove_pending_alias_(*context, work.final_key);
  release_memory_(*context);
  context->done = true;
  size_t size_after = 0;
  // Null when an abort or an expiry took the entry out of the table while this commit ran. That
  // call reported the count itself and will find `done` set.
  if (erase_pending_(context->registration_id, &size_after) != nullptr) {
    report_pending_count_(size_after);
  }
  RegistrationCommitResult result = make_result_(*context, work, /*existed=*/true);
  record_commit_seconds_(*context, "existed");
  return result;
}

// Hashes a view taken from a canonical GPU buffer and returns one leaf write per chunk of the
// view, tagged with the view's byte space. Each failure is logged and gives an empty list: the
// view is then published without its hash, since the artifact itself does not depend on it.
std::vector<global_store::v1::LeafWrite> RegistrationBackend::view_tree_leaves_(
    const PendingRegistrationContext& context, CommitWork& work) {
  std::vector<global_store::v1::LeafWrite> leaves;
  const ValidatedViewRegistration& view = context.view_state->view;
  void* base = context.gpu_ptr.load();
  // The view tree hash reads the view through the canonical byte map of the GPU buffer: the view
  // plan source yields the view's selection, and transposed tensors are permuted into their view
  // layout on the way, so the hash is that of the bytes a load of the view holds.
  if (context.stable_dram || base == nullptr || view.plan.total_bytes == 0) return leaves;
  const loader::ByteRangeMap* map = canonical_byte_map_(context, work);
  if (map == nullptr) return leaves;
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> program =
      loader::ByteRangeProgram::get_or_compile(
          loader::ByteRangeProgramKey(resources_.byte_mapping, "registration_view"), *map);
  if (!program.ok()) {
    LOG(WARNING) << "Failed to compile canonical byte map for view hash: " << program.status();
    return leaves;
  }
  auto device_source =
      std::make_shared<loader::GpuMemorySource>(base, context.device_id, context.total_size_bytes);
  absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> mapped =
      loader::ByteRangeMappedSource::Create(
          *map, *std::move(program), {device_source},
          mapped_source_options(resources_.byte_mapping, "registration_view"));
  if (!mapped.ok()) {
    LOG(WARNING) << "Failed to build canonical mapped source for view hash: " << mapped.status();
    return leaves;
  }
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> view_source =
      loader::make_view_plan_source(*std::move(mapped), view.plan.selection,
                                    resources_.byte_mapping);
  // Transposed tensors are permuted into their view layout on the way: the plan source alone
  // yields them in canonical layout, so its hash would name bytes no load of the view holds and
  // a load of the view checked against it would be refused though its bytes are right.
  if (view_source.ok()) {
    view_source = make_transformed_view_source(*std::move(view_source), view.plan);
  }
  if (!view_source.ok() || *view_source == nullptr) {
    LOG(WARNING) << "Failed to build view plan source for view hash";
    return leaves;
  }
  const CommitStageSpans stage("view_tree_hash");
  // Reads plan.total_bytes bytes in leaves of chunk_bytes_(), so the leaf index set below is a
  // position in the view, not in the canonical space.
  absl::StatusOr<verification::TreeHashResult> tree =
      verification::compute_tree_hash(**view_source, view.plan.total_bytes, chunk_bytes_());
  if (!tree.ok()) {
    LOG(WARNING) << "ComputeTreeHashAndLeaves (view) failed: " << tree.status();
    return leaves;
  }
  // Set only when the whole tree has been hashed. On the early returns it stays empty and the view
  // update carries no data hash.
  work.view_data_hash = tree->multihash;
  for (size_t i = 0; i < tree->leaf_digests.size(); ++i) {
    global_store::v1::LeafWrite& leaf = leaves.emplace_back();
    common::v1::ByteSpaceRef* space = leaf.mutable_hash_space()->mutable_byte_space();
    space->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
    space->set_id(view.view_id);
    leaf.set_leaf_idx(i);
    leaf.set_digest(std::string(tree->leaf_digests[i].begin(), tree->leaf_digests[i].end()));
  }
  return leaves;
}

// Produces digests for the chunks of the canonical space that the view covers, so they can be
// recorded under the index hash and not under the view. It is called for views that are not
// pieces, whose buffer is laid out canonically. Failures are logged and give an empty list.
std::vector<global_store::v1::LeafWrite> RegistrationBackend::canonical_leaf_writes_(
    const PendingRegistrationContext& context, const CommitWork& work) {
  std::vector<global_store::v1::LeafWrite> leaves;
  const std::vector<uint64_t> chunks =
      covered_chunk_indices(context.view_state->view.canonical_spans, chunk_bytes_());
  // The leaves are filed under the index hash, so they need one, and a cgid registration has no
  // content id to file them for.
  if (work.id_kind != kIdKindMi2 || chunks.empty() || work.index_multihash.empty()) return leaves;
  const CommitStageSpans stage("view_canonical_leaf_digests");
  verification::MemoryView memory;
  memory.size = context.total_size_bytes;
  if (context.stable_dram) {
    memory.location_kind = verification::kMemoryLocationCpu;
    memory.data = context.cpu_ptr;
  } else {
    memory.location_kind = verification::kMemoryLocationGpu;
    memory.data = context.gpu_ptr.load();
    memory.device = context.device_id;
  }
  absl::StatusOr<std::vector<std::vector<uint8_t>>> digests =
      verification::compute_canonical_leaf_digests(memory, chunks, chunk_bytes_());
  if (!digests.ok()) {
    LOG(WARNING) << "Failed to compute canonical leaf digests for view registration: "
                 << digests.status();
    return leaves;
  }
  // The loop below pairs chunks[i] with digests[i]. A shorter list would be read past its end, and
  // a longer one would mean that the pairing cannot be trusted.
  if (digests->size() != chunks.size()) {
    LOG(WARNING) << "Canonical leaf digest count mismatch: expected " << chunks.size() << " got "
                 << digests->size();
    return leaves;
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    global_store::v1::LeafWrite& leaf = leaves.emplace_back();
    common::v1::HashSpaceRef* space = leaf.mutable_hash_space();
    space->mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
    space->set_canonical_index_multihash(work.index_multihash);
    // The chunk's index in the canonical space and not its place in this list: covered chunks 2
    // and 5 are written as leaves 2 and 5.
    leaf.set_leaf_idx(chunks[i]);
    leaf.set_digest(std::string((*digests)[i].begin(), (*digests)[i].end()));
  }
  return leaves;
}

// Gathers the hashes and leaves of the view and sends them to the publisher as one update. A piece
// takes them from its proofs, and an error there fails the commit; for the other kind the hashes
// are optional and a failed update is only logged.
absl::Status RegistrationBackend::publish_view_(PendingRegistrationContext& context,
                                                CommitWork& work,
                                                RegistrationCommitResult& result) {
  const ValidatedViewRegistration& view = context.view_state->view;
  components::ArtifactViewStateUpdate update;
  update.artifact_id = work.artifact_id;
  update.view_id = view.view_id;
  update.view_spec_json = view.view_spec_json;
  update.view_size_bytes = view.view_size_bytes;
  update.canonical_total_bytes = view.canonical_total_bytes;
  update.canonical_covered_bytes = view.canonical_covered_bytes;
  std::vector<CanonicalSpan> ranges = view.ranges;
  const bool piece = view.registration_kind == ViewRegistrationKind::kPiece;
  // Held in an optional so that the span can be ended before the function returns. The branch for
  // whole registrations ends it ahead of the canonical digests, which have their own stage.
  std::optional<CommitStageSpans> preparation;
  preparation.emplace("view_publish_preparation");
  if (piece) {
    if (view.view_size_bytes == 0) {
      return absl::FailedPreconditionError(
          "piece registration requires view_size_bytes for hashing");
    }
    // The source spans the whole view buffer, pads included: the buffer is that long (begin
    // checked it) and the view tree hash reads all of it.
    const uint64_t source_bytes = view.plan_view_size_bytes;
    std::unique_ptr<loader::SeekableSource> source;
    if (context.stable_dram) {
      if (context.cpu_ptr == nullptr) {
        return absl::FailedPreconditionError("view buffer base pointer unavailable for hashing");
      }
      source = std::make_unique<loader::CpuMemorySource>(context.cpu_ptr, source_bytes);
    } else {
      void* base = context.gpu_ptr.load();
      if (base == nullptr) {
        return absl::FailedPreconditionError("view buffer base pointer unavailable for hashing");
      }
      source = std::make_unique<loader::GpuMemorySource>(base, context.device_id, source_bytes);
    }
    const std::string index_json = context.tensor_index_data.value_or("");
    PieceViewProofInput input{index_json,         view.view_id, view.plan, *source,
                              chunk_bytes_(), view.canonical_size_bytes};
    std::optional<CommitStageSpans> payload;
    payload.emplace("view_piece_payload");
    MG_ASSIGN_OR_RETURN(PieceViewProofs proofs, compute_piece_view_proofs(input));
    payload.reset();
    // Kept in `work` for make_result_; the ranges are also put in the local `ranges`, which fills
    // the update below.
    work.view_data_hash = proofs.view_data_hash;
    work.piece_ranges = proofs.canonical_ranges;
    ranges = proofs.canonical_ranges;
    update.view_size_bytes = proofs.view_size_bytes;
    update.canonical_covered_bytes = proofs.canonical_bytes_covered;
    update.leaf_writes = std::move(proofs.leaf_writes);
    update.proof_digests = std::move(proofs.proof_digest_writes);
  } else {
    std::vector<global_store::v1::LeafWrite> view_leaves = view_tree_leaves_(context, work);
    preparation.reset();
    std::vector<global_store::v1::LeafWrite> canonical_leaves =
        canonical_leaf_writes_(context, work);
    update.leaf_writes = std::move(view_leaves);
    for (auto& leaf : canonical_leaves) update.leaf_writes.push_back(std::move(leaf));
  }
  preparation.reset();
  update.view_data_hash = work.view_data_hash;
  for (const CanonicalSpan& span : ranges) update.canonical_ranges.emplace_back(span.offset, span.length);
  // A view without an id cannot be addressed, so there is nothing to update. The hashes computed
  // above still reach the client through the result.
  if (!view.view_id.empty() && publisher_ != nullptr) {
    const CommitStageSpans stage("publisher.update_view_state");
    if (absl::Status s = publisher_->update_view_state(update); !s.ok()) {
      LOG(WARNING) << "UpdateArtifactViewState failed for artifact " << work.artifact_id
                   << " view_id=" << view.view_id << ": " << s;
      // A piece is of use only through its view record, so its commit fails here and is rolled
      // back. Another view registration still leaves a complete artifact and goes on.
      if (piece) return s;
    }
  }
  (void)result;
  return absl::OkStatus();
}

// Puts the replica under its final key and decides what a duplicate means. It returns true when an
// mi2 artifact without a view is already there and the commit should end as existed. A cgid view
// replaces the earlier replica; an mi2 view returns false with work.registered unset, so its view
// is published before the commit ends as existed; a cgid without a view is an error.
absl::StatusOr<bool> RegistrationBackend::insert_into_registry_(PendingRegistrationContext& context,
                                                                CommitWork& work) {
  ReplicaInstanceRegistry& registry = *resources_.replica_registry;
  const bool has_view = context.view_state != nullptr;
  // The common duplicate is caught by a lookup. The registration below can still answer
  // AlreadyExists if another commit of the same bytes got in between, and that case ends the same
  // way.
  if (!has_view && work.id_kind == kIdKindMi2 && registry.find(work.final_key).ok()) return true;
  if (absl::Status s = registry.register_instance(work.final_key, context.replica); s.ok()) {
    work.registered = true;
  } else if (!absl::IsAlreadyExists(s)) {
    return s;
  } else if (!has_view && work.id_kind == kIdKindMi2) {
    return true;
  } else if (has_view && work.id_kind == kIdKindCgid) {
    MG_RETURN_IF_ERROR(replace_cgid_view_replica_(context, work));
  } else if (has_view) {
    VLOG(1) << "mi2 mapping already present for artifact_id=" << work.artifact_id;
  } else {
    // The same cgid twice on one device without a view: the first stays; this one stays pending.
    VLOG(1) << "mi2 mapping already present for artifact_id=" << work.artifact_id;
    return absl::AlreadyExistsError(absl::StrCat("artifact ", work.artifact_id,
                                                 " is already registered on this device"));
  }
  return false;
}

absl::Status RegistrationBackend::replace_cgid_view_replica_(PendingRegistrationContext& context,
                                                             CommitWork& work) {
  ReplicaInstanceRegistry& registry = *resources_.replica_registry;
  // Replacing the view replica registered under this cgid displaces a replica another caller
  // may have registered: only a caller on this host may do it. A remote caller could otherwise
  // swap in bytes of its own choosing under a name every local reader of that view trusts.
  if (!context.is_local_peer) {
    return absl::FailedPreconditionError(
        "replacing the replica registered under this cgid view requires a local caller");
  }
  // Removal and re-registration are two registry calls, so another commit can act between them.
  // That is why a missing entry and a second AlreadyExists are both handled.
  auto removed = registry.remove(work.final_key);
  if (!removed.has_value()) {
    return absl::FailedPreconditionError(
        "existing replica disappeared during cgid view replacement");
  }
  // Stored in `work` before the next step, because a rollback later in the commit needs it as much
  // as the restore below does.
  work.displaced = std::move(removed);
  absl::Status again = registry.register_instance(work.final_key, context.replica);
  if (again.ok()) {
    work.registered = true;
    return again;
  }
  // The key was emptied above and our replica did not take its place, so the earlier one is put
  // back. The rollback guard does not exist yet at this point and could not do it.
  if (absl::Status restore =
          registry.register_instance(work.displaced->first, work.displaced->second);
      !restore.ok()) {
    LOG(WARNING) << "failed to restore prior replica after replacement emplace failure for "
                 << work.final_key.to_string() << ": " << restore;
  }
  return again;
}

// Offers a stable DRAM replica to the cache when the registration came with a stable tier
// requirement. Without that, or without a cache, it succeeds and does nothing. An error from the
// cache fails the commit.
absl::Status RegistrationBackend::admit_to_stable_cache_(const PendingRegistrationContext& context,
                                                         CommitWork& work) {
  if (!context.stable_dram || !context.stable_tier_spec.has_value() ||
      resources_.stable_cache == nullptr) {
    return absl::OkStatus();
  }
  const CommitStageSpans stage("stable_cache_admit");
  MG_ASSIGN_OR_RETURN(
      components::StableDramCacheManager::AdmissionResult admission,
      resources_.stable_cache->admit(
          {work.final_key, context.replica, context.total_size_bytes, *context.stable_tier_spec}));
  work.stable_admitted = admission.admitted && !admission.skipped;
  return absl::OkStatus();
}

// Makes the replica readable by remote peers and records the export with the promotion manager. It
// is skipped without error when remote access is off or the communication layer is not up;
// export_record then stays empty and the publication lists no remote keys.
absl::Status RegistrationBackend::export_for_remote_access_(
    const PendingRegistrationContext& context, CommitWork& work, MemoryLocation location) {
  const std::shared_ptr<components::CommunicationManager>& comm = resources_.communication_manager;
  if (!context.enable_remote_access || resources_.replica_runtime == nullptr || comm == nullptr ||
      !comm->initialized() || comm->communicator() == nullptr) {
    return absl::OkStatus();
  }
  std::optional<CommitStageSpans> export_stage;
  export_stage.emplace("enable_remote_memory_access");
  // Assigned straight into `work`, so that from here on the rollback knows it has an export to
  // undo. If the call fails nothing is recorded, and the rollback leaves the export step out.
  MG_ASSIGN_OR_RETURN(work.export_record,
                      resources_.replica_runtime->enable_remote_replica_access(
                          work.final_key, location, replica::ExportGate::kFilledByCaller));
  const std::vector<void*> pointers = context.replica->get_pointer(location);
  if (!pointers.empty() && pointers.front() != nullptr) {
    // Key points and samples only: a reader checks a remote replica by its key points, and the
    // data multihash just read every byte; segment and full hashes would read them all again.
    absl::StatusOr<loader::verification::VerificationInfo> info =
        loader::verification::ArtifactVerifier::generate_verification_info(
            {pointers.front()}, {context.total_size_bytes},
            context.stable_dram ? -1 : context.device_id, /*level=*/0);
    // Verification data is an extra: when it cannot be generated, the commit goes on and publishes
    // without it.
    if (info.ok()) {
      work.verification_json = loader::verification::serialize_verification_metadata(*info);
    }
  }
  export_stage.reset();
  if (resources_.promotion_manager != nullptr) {
    const CommitStageSpans stage("promotion_record_export");
    ReplicaPromotionManager::RemoteRegistration remote{work.export_record->tensor_keys,
                                                       work.export_record->sizes};
    // A failure here is logged and the commit goes on; the export itself stands and export_record
    // still carries its keys.
    if (absl::Status s = resources_.promotion_manager->record_remote_registration(
            work.final_key, remote, work.verification_json);
        !s.ok()) {
      LOG(WARNING) << "record_export_registration failed for " << work.final_key.to_string() << ": "
                   << s;
    }
  }
  return absl::OkStatus();
}

// Announces the artifact through the publisher. Without a publisher, or when the publisher is not
// connected, the commit succeeds as a local one with `published` left unset; other errors fail it
// and trigger the rollback.
absl::Status RegistrationBackend::publish_registration_(const PendingRegistrationContext& context,
                                                        const CommitWork& work,
                                                        RegistrationCommitResult& result) {
  if (publisher_ == nullptr) return absl::OkStatus();
  RegistrationPublication publication;
  publication.artifact_id = work.artifact_id;
  publication.device = context.location;
  publication.total_size_bytes = context.total_size_bytes;
  // Only a piece is announced under its view id, because its buffer holds the view and not the
  // artifact. The other registrations are announced as the artifact itself.
  if (context.view_state != nullptr &&
      context.view_state->view.registration_kind == ViewRegistrationKind::kPiece &&
      !context.view_state->view.view_id.empty()) {
    publication.view_id = context.view_state->view.view_id;
  }
  publication.tensor_index_key = context.tensor_index_key;
  if (work.export_record.has_value()) {
    publication.remote_memory_keys = work.export_record->tensor_keys;
    publication.buffer_sizes = work.export_record->sizes;
  }
  publication.tensor_index_data = context.tensor_index_data;
  publication.encoding = context.encoding;
  publication.schema_version = context.schema_version;
  publication.verification_json = work.verification_json;
  publication.index_multihash = work.index_multihash;
  publication.data_multihash = work.data_multihash;
  publication.id_kind = work.id_kind;
  const CommitStageSpans stage("publisher.publish_registration");
  absl::Status s = publisher_->publish_registration(publication);
  if (s.ok()) {
    result.published = true;
  } else if (absl::IsFailedPrecondition(s) && absl::StrContains(s.message(), "not connected")) {
    LOG(INFO) << "Skipping GlobalStore publication (not connected): " << s.message();
  } else {
    return s;
  }
  return absl::OkStatus();
}

absl::StatusOr<RegistrationCommitResult> RegistrationBackend::commit_locked_(
    const ContextPtr& context) ABSL_NO_THREAD_SAFETY_ANALYSIS {  // caller holds op_mu
  // The steps up to the registry insertion change nothing that other callers can see, so a failure
  // in them just returns and the client can complete its bytes and commit again.
  MG_RETURN_IF_ERROR(check_complete_(*context));
  // Follows the completeness check, so an incomplete region is not sealed while its client still
  // has to write, and comes before the hashing, so the region is sealed when its bytes are read
  // for the id.
  MG_RETURN_IF_ERROR(seal_committed_memfd_(*context));
  CommitWork work;
  MG_RETURN_IF_ERROR(derive_artifact_id_(*context, work));

  const bool has_view = context->view_state != nullptr;
  std::optional<CommitStageSpans> registry_stage;
  registry_stage.emplace("registry_insert_or_reuse");
  MG_ASSIGN_OR_RETURN(const bool existed, insert_into_registry_(*context, work));
  if (existed) return finish_existed_(context, work);
  registry_stage.reset();

  // Set up after the registry step, which cleans up after its own failures. From here on an early
  // return undoes what the commit has done so far.
  RegistrationRollback rollback(*this, *context, work);
  RegistrationCommitResult result;
  if (has_view) {
    MG_RETURN_IF_ERROR(publish_view_(*context, work, result));
    // An mi2 view whose key was already taken ends here. Its view record has just been published
    // for the existing artifact, and its own memory is no longer needed. The guard is disarmed
    // first because there is nothing of this commit to undo.
    if (!work.registered) {
      rollback.disarm();
      return finish_existed_(context, work);
    }
  }
  const MemoryLocation location = context->memory_location();
  MG_RETURN_IF_ERROR(admit_to_stable_cache_(*context, work));
  // The replica stays ALLOCATED until the export and publication below are done: a reader of the
  // registry never finds it loaded while a later step can still fail and roll it back.
  MG_RETURN_IF_ERROR(export_for_remote_access_(*context, work, location));
  // Built after the admission, whose outcome it reports, and before the publication, which sets
  // `published` on it.
  result = make_result_(*context, work, /*existed=*/false);
  MG_RETURN_IF_ERROR(publish_registration_(*context, work, result));

  {
    const CommitStageSpans stage("mark_loaded");
    MG_RETURN_IF_ERROR(context->replica->mark_loaded(location));
  }
  context->replica->signal_ready(location, absl::OkStatus());
  // The final key is in place by now, so the replica stays reachable while the alias goes.
  remove_pending_alias_(*context, work.final_key);
  context->done = true;
  size_t size_after = 0;
  // The entry may be gone already if an abort or the reclaim took it out while this commit held
  // op_mu. They then find `done` set and leave the committed replica alone.
  if (erase_pending_(context->registration_id, &size_after) != nullptr) {
    report_pending_count_(size_after);
  }
  // Past this point the commit stands. The steps since mark_loaded return no errors, so the guard
  // cannot fire on a replica that readers have been told is ready.
  rollback.disarm();
  record_commit_seconds_(*context, "ok");
  return result;
}

}  // namespace marrowgate::store::runtime::metadata
