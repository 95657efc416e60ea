/*
 * Copies an artifact's bytes to a shared disk and to the memory of other nodes, as tasks cut into
 * shards that each have one or more targets. A start resolves a source for the bytes, plans shards
 * and targets, writes the task's first log line and asks for a tick; ticks then carry the task to
 * success, degraded or failed, and queries read the result. Tasks and their indexes are shared
 * under one mutex, while a second mutex keeps ticks from overlapping. Calls that can block run
 * between locked sections on copied data, so code that takes the mutex again must look its task up
 * afresh. Construction replays the log, so tasks of an earlier process go on where their last
 * lines left them.
 */
#include "daemon/state/persistence/persistence_manager.h"

// A tick, in order: (1) under the mutex, the remote steps due this tick (memory-tier lease
// requests, remote replica registrations) are copied out; (2) they are made without the mutex;
// (3) under the mutex every unfinished task advances one step, using those results by task,
// shard and target, and queues its log line, its report, the part writes and the directory finish
// it starts; (4) the jobs are handed to the runtime; (5) the log is synced; (6) only then are the
// tasks' durability claims recorded and their reports sent. A job's result is read by a later
// tick from the state it shares with its target or task.
//
// No global store call and no file-system work runs under the mutex: every query, task creation
// and the DRAM cache's durability check before it drops an artifact take it, and a store that does
// not answer or a shared disk that stalls would hold them all for as long as it lasts.

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/executor.h"
#include "core/common/otel/metrics.h"
#include "core/common/path_beneath.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/records/device_key.h"
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/persistence/persistence_disk_jobs.h"
#include "daemon/state/persistence/persistence_paths.h"
#include "daemon/state/persistence/persistence_store.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

namespace components = store::components;
namespace paths = persistence_paths;
namespace ps = persistence_state;
namespace ts = target_state;

namespace {

// Used when the constructor is given a chunk size of 0. The chunk size decides where shards may be
// cut and how chunk ids are numbered.
constexpr uint64_t kDefaultChunkBytes = 4ull * 1024 * 1024;
// From this size on, an artifact whose policy names neither layout is cut into shards and placed
// as sharded; below it, it stays one shard and is placed as replicated.
constexpr uint64_t kAutoShardThreshold = 128ull * 1024 * 1024;
constexpr uint64_t kShardMinBytes = 64ull * 1024 * 1024;
// A shard is closed before the chunk that would take it past this size. A single chunk larger than
// this still gets a shard, alone.
constexpr uint64_t kShardMaxBytes = 256ull * 1024 * 1024;
// Shared by two separate retry rules: the lease and registration tries of a remote target, and the
// tries to finish a task's shared-disk directory.
constexpr uint32_t kMaxAttempts = 3;
constexpr int kMemoryStateLoaded = 4;

bool finished_shard(int32_t state) { return ps::is_terminal(state); }

// A skipped target counts as done wherever a copy is judged: in the shard tally, in the durability
// index and in the copy lookup.
bool disk_target_done(int32_t state) { return state == ts::kComplete || state == ts::kSkipped; }

// Doubles with the attempt: 1 gives 2 ticks, 2 gives 4, 3 and above give 8. The cap also bounds
// the shift, whatever count a replayed task carries.
uint32_t retry_cooldown(uint32_t attempts) { return 1u << std::min<uint32_t>(attempts, 3); }

// Cuts progress to whole thousandths, so 0.4567 becomes 456. The fingerprint built from it then
// stays the same while a write moves by less than a thousandth.
int64_t permille(double progress) {
  if (progress <= 0) return 0;
  if (progress >= 1) return 1000;
  return static_cast<int64_t>(progress * 1000);
}

// Spreads a reason both ways: a task without one takes the first found among its shards, then the
// shards without one take the task's. Existing reasons are not overwritten. A failed task is left
// alone, so a caller that is about to fail a task and wants its reasons spread must call this
// before it sets the state.
void sync_degraded_reasons(PersistenceTaskState& task) {
  if (task.state == ps::kFailed) return;
  if (task.degraded_reason.empty()) {
    for (const PersistenceShardState& shard : task.shards) {
      if (!shard.degraded_reason.empty()) {
        task.degraded_reason = shard.degraded_reason;
        break;
      }
    }
    if (task.degraded_reason.empty()) return;
  }
  for (PersistenceShardState& shard : task.shards) {
    if (shard.degraded_reason.empty()) shard.degraded_reason = task.degraded_reason;
  }
}

double mean_progress(const PersistenceTaskState& task) {
  if (task.shards.empty()) return task.state == ps::kSuccess ? 1.0 : 0.0;
  double sum = 0;
  for (const PersistenceShardState& shard : task.shards) sum += shard.progress;
  return sum / static_cast<double>(task.shards.size());
}

PersistenceTargetState local_target(const std::string& label, bool shared_disk) {
  PersistenceTargetState target;
  target.node_id = label.empty() ? "local" : label;
  target.state = ts::kPending;
  target.is_shared_disk = shared_disk;
  return target;
}

// Joins the parts of a task whose change is worth a report before the interval is over. The text
// is hashed and compared with the hash of the last queued report, so a field left out here can
// change without causing an early report.
std::string report_fingerprint(const PersistenceTaskState& task) {
  std::string text =
      absl::StrCat(task.state, "|", permille(task.progress), "|", task.degraded_reason, "|",
                   task.last_error, "|", task.disk_location_registered ? "1" : "0", "|");
  for (const PersistenceShardState& shard : task.shards) {
    absl::StrAppend(&text, shard.shard_idx, ":", shard.state, ":", permille(shard.progress), ":",
                    shard.degraded_reason, ":", shard.last_error, "|");
    for (const PersistenceTargetState& t : shard.targets) {
      absl::StrAppend(&text, t.node_id, ":", t.lease_id, ":", t.state, ":", t.degraded_reason, "|");
    }
  }
  return text;
}

// A number outside 1 to 5 becomes 0, so a state of 7 is sent as 0 and not as a value the enum does
// not have.
template <typename Enum>
Enum state_enum(int32_t state) {
  return static_cast<Enum>(state >= 1 && state <= 5 ? state : 0);
}

// Builds a complete copy of the task's status while the mutex is held, so that the report can be
// sent after it is released. A target's state is passed on by a plain cast, as apply_placement_
// took it in.
components::PersistenceStatusReport make_report(const PersistenceTaskState& task) {
  components::PersistenceStatusReport r;
  r.task_id = task.task_id;
  r.artifact_id = task.artifact_id;
  r.plan_id = task.plan_id;
  r.state = state_enum<global_store::v1::PersistenceState>(task.state);
  r.progress = task.progress;
  r.last_error = task.last_error;
  r.degraded_reason = task.degraded_reason;
  for (const PersistenceShardState& shard : task.shards) {
    components::PersistenceShardStatusRecord s;
    s.shard_id = shard.shard_id;
    s.shard_idx = shard.shard_idx;
    s.state = state_enum<global_store::v1::PersistenceState>(shard.state);
    s.progress = shard.progress;
    s.degraded_reason = shard.degraded_reason;
    s.last_error = shard.last_error;
    for (const PersistenceTargetState& t : shard.targets) {
      components::PlacementTargetRecord target;
      target.node_id = t.node_id;
      target.lease_id = t.lease_id;
      target.target_state = static_cast<global_store::v1::PlacementTargetState>(t.state);
      target.degraded_reason = t.degraded_reason;
      s.targets.push_back(std::move(target));
    }
    r.shard_statuses.push_back(std::move(s));
  }
  return r;
}

// Ties the result of a call made without the mutex back to its target, as in
// "persist-0000000000000001/0/1" for the second target of the first shard. The numbers are
// positions in the vectors, so the shards and targets of a stored task must not be reordered or
// removed between collecting and advancing.
std::string step_key(const std::string& task_id, size_t shard, size_t target) {
  return absl::StrCat(task_id, "/", shard, "/", target);
}

}  // namespace

// Turns a status into one of a few fixed codes for the task record. A message that begins with one
// of the three configuration codes keeps that code; any other is named by the stage that failed, 2
// being the registration. A status "store_engine_unavailable" at stage 0 is thus recorded as
// "shared_disk_write_failed", and its text survives only where it is logged.
std::string persistence_error_code(const absl::Status& status, int stage) {
  for (const char* code :
       {"storage_path_missing", "cluster_id_missing", "disk_relative_path_missing"}) {
    if (absl::StartsWith(status.message(), code)) return code;
  }
  return stage == 2 ? "disk_location_upsert_failed" : "shared_disk_write_failed";
}

// One remote call a target makes this tick: a memory-tier lease request, or the acknowledgement
// and registration of a granted lease's replica.
struct PersistenceManager::RemoteStep {
  enum class Kind { kLease, kRegister };
  Kind kind = Kind::kLease;
  std::string key;  // step_key of the target
  components::MemoryTierLease lease_request;
  components::MemoryTierLeaseAck ack;
  std::string artifact_id;
  std::string node_id;
  uint64_t size_bytes = 0;
  uint32_t max_concurrency = 1;
  // Results.
  absl::StatusOr<components::MemoryTierLease> lease = absl::UnknownError("not run");
  absl::Status ack_status = absl::UnknownError("not run");
  // Stays at "not run" when the acknowledgement failed, as the registration is then not tried. It
  // must be read only after ack_status was found ok.
  absl::Status register_status = absl::UnknownError("not run");
};

// The source of a shared-disk part write the tick is to start: the loaded replica found for it
// (held, and handed to the write job) or else whether a lease in place holds the source.
struct PersistenceManager::SourceLookup {
  std::string key;  // step_key of the target
  std::string source_id;
  absl::StatusOr<IPersistenceStore::HeldReplica> replica = absl::UnknownError("not run");
  // Looked up only when no loaded replica could be held, so false beside a held replica does not
  // mean that there is no lease.
  bool lease = false;
};

// Carries one tick's inputs and outputs across its locked and unlocked parts. The two maps point
// into vectors owned by run_tick, so they must be filled after those vectors have stopped growing,
// and this object must not be used once the vectors are gone.
struct PersistenceManager::TickWork {
  // Read once at the start of the tick. The remote steps and the reports of the tick all go to
  // this client, even if set_global_store puts another in place meanwhile.
  std::shared_ptr<components::IGlobalStoreClient> client;
  absl::flat_hash_map<std::string, const RemoteStep*> results;
  // Destroyed after the mutex is let go: a hold that no job took is released outside it.
  absl::flat_hash_map<std::string, SourceLookup*> sources;
  std::vector<PartWriteJob> part_jobs;
  std::vector<DirectoryFinishJob> finish_jobs;
  std::vector<components::PersistenceStatusReport> reports;
  std::vector<std::string> durability_tasks;
  std::vector<std::string> finished;  // the tasks this tick finished
  // The sequence of the last line queued in this tick. One sync up to it covers the lines queued
  // before it, so a tick needs one sync and not one for each task.
  uint64_t log_sequence = 0;
  int64_t now_ns = 0;
};

// ---------------------------------------------------------------------------------------------
// Construction and wiring.

PersistenceManager::PersistenceManager(BackgroundScheduler* scheduler, LipManager* lip,
                                       std::shared_ptr<IPersistenceStore> store,
                                       std::shared_ptr<common::AsyncRuntime> runtime,
                                       uint64_t chunk_bytes,
                                       std::chrono::milliseconds tick_interval,
                                       std::filesystem::path task_log_path, Clocks clocks)
    : lip_(lip),
      store_(std::move(store)),
      runtime_(runtime != nullptr ? std::move(runtime) : std::make_shared<common::AsyncRuntime>()),
      chunk_bytes_(chunk_bytes == 0 ? kDefaultChunkBytes : chunk_bytes),
      tick_interval_(tick_interval),
      scheduler_(scheduler),
      clocks_{clocks.steady_ns ? std::move(clocks.steady_ns)
                               : [] {
                                   return static_cast<int64_t>(
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
                                 },
              clocks.wall ? std::move(clocks.wall) : [] { return absl::Now(); }},
      log_(std::move(task_log_path)),
      gate_(std::make_shared<TickGate>()) {
  std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
      common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
  errors_counter_ = meter->create_double_counter("mw_persist_errors_total", "", "");
  retries_counter_ = meter->create_double_counter("mw_persist_retries_total", "", "");
  // Goes up for a task created or replayed unfinished and down once when it ends. The task's
  // active_counted and finished_counted flags keep the two steps paired; without them a task
  // failed at its creation would pull the gauge below its true value.
  active_gauge_ = meter->create_int64_up_down_counter("mw_persist_tasks_active", "", "");
  progress_histogram_ = meter->create_double_histogram("mw_persist_progress_ratio", "", "");
  {
    // The manager is entered in the gate before the tick is scheduled, since a tick that fired
    // earlier would find a null pointer and do nothing.
    absl::MutexLock lock(&gate_->mu);
    gate_->manager = this;
  }
  if (scheduler_ != nullptr) {
    // The callback holds the gate and not the manager, because the scheduler may keep and call it
    // after the manager is destroyed. It then finds a null manager and returns. The gate's mutex
    // is held for the whole tick, which is what lets the destructor wait for it.
    std::shared_ptr<TickGate> gate = gate_;
    scheduler_->schedule(task_kind::kPersistence, tick_interval_.count(), [gate] {
      absl::MutexLock lock(&gate->mu);
      if (gate->manager != nullptr) gate->manager->run_tick();
    });
  }
  // Comes after the tick is scheduled, as the replay of an unfinished task asks the scheduler for
  // an immediate run of that tick.
  replay_task_log_();
}

// Two steps whose order matters. The gate is cleared first, so no scheduled tick can start further
// jobs; then new jobs are refused and the running ones waited for. Each job holds a raw pointer to
// the manager and calls end_job_ through it, so leaving before the count is 0 would let a job
// touch a destroyed object.
PersistenceManager::~PersistenceManager() {
  {
    absl::MutexLock lock(&gate_->mu);  // waits for a tick that runs
    gate_->manager = nullptr;
  }
  absl::MutexLock lock(&jobs_mu_);
  accepting_jobs_ = false;
  jobs_mu_.Await(absl::Condition(
      +[](int* running) { return *running == 0; }, &jobs_running_));
}

// Whether a task's copy can be offered depends on the storage path, so the index is built anew. A
// task judged while the path was empty is in no index, and a lookup by artifact would not find it
// until it is judged again.
void PersistenceManager::set_storage_path(std::filesystem::path path) {
  absl::MutexLock lock(&mu_);
  storage_path_ = std::move(path);
  rebuild_shared_disk_index_();
}

// Zero is taken as 1. The value is read when a registration is collected, so a change applies to
// replicas registered from then on and not to those already registered.
void PersistenceManager::set_max_concurrency(uint32_t n) { max_concurrency_.store(n == 0 ? 1 : n); }

void PersistenceManager::set_retry_limit(uint32_t n) { retry_limit_.store(n == 0 ? 1 : n); }

void PersistenceManager::set_source_resolver(SourceResolver resolver) {
  // Holds the replaced resolver until the mutex is released. Destroying it runs the destructors of
  // whatever it captured, which may be slow or may call back into the manager.
  SourceResolver old;
  {
    absl::MutexLock lock(&mu_);
    old = std::exchange(source_resolver_, std::move(resolver));
  }
}

// The cluster id is fetched before the mutex is taken, as the call may block. If it fails or gives
// an empty id, the client is still put in place and an id known from before is kept;
// refresh_cluster_id_ asks again only while none is known.
void PersistenceManager::set_global_store(std::shared_ptr<components::IGlobalStoreClient> client) {
  std::string cluster_id;
  if (client != nullptr) {
    absl::StatusOr<std::string> info = client->get_server_info();
    if (info.ok()) {
      cluster_id = *std::move(info);
    } else {
      LOG(WARNING) << "persistence.cluster_id_unavailable: " << info.status().message();
    }
  }
  absl::MutexLock lock(&mu_);
  global_store_ = std::move(client);
  if (!cluster_id.empty()) cluster_id_ = std::move(cluster_id);
  rebuild_shared_disk_index_();
}

// Fetches the cluster id if none is known yet, asking at most once per report interval. Both start
// and the tick call it, so it checks under the mutex, makes the call without it, and checks again
// before it stores the answer.
void PersistenceManager::refresh_cluster_id_() {
  std::shared_ptr<components::IGlobalStoreClient> client;
  {
    absl::MutexLock lock(&mu_);
    if (!cluster_id_.empty() || global_store_ == nullptr) return;
    const int64_t now = clocks_.steady_ns();
    // Zero means that the store was not asked yet, so the first call does not wait for an interval
    // to pass.
    if (last_cluster_fetch_ns_ != 0 && now - last_cluster_fetch_ns_ < report_interval_ns_()) {
      return;
    }
    // Set before the call and not after it, so a second caller that arrives while the first still
    // waits for an answer sees a recent try and returns.
    last_cluster_fetch_ns_ = now;
    client = global_store_;
  }
  absl::StatusOr<std::string> info = client->get_server_info();
  if (!info.ok() || info->empty()) {
    LOG(WARNING) << "persistence.cluster_id_unavailable: "
                 << (info.ok() ? "empty cluster id" : std::string(info.status().message()));
    return;
  }
  absl::MutexLock lock(&mu_);
  // set_global_store or another refresh may have stored an id while the call ran. The one already
  // there stays, since paths may have been built from it.
  if (!cluster_id_.empty()) return;
  cluster_id_ = *std::move(info);
  rebuild_shared_disk_index_();
}

void PersistenceManager::set_node_label(std::string node_id) {
  absl::MutexLock lock(&mu_);
  node_label_ = std::move(node_id);
}

void PersistenceManager::record_error_(const std::string& stage) {
  common::otel::Attributes attributes;
  if (!stage.empty()) attributes.push_back({"stage", stage});
  errors_counter_->add(1.0, attributes);
}

void PersistenceManager::record_retry_(const std::string& stage) {
  common::otel::Attributes attributes;
  if (!stage.empty()) attributes.push_back({"stage", stage});
  retries_counter_->add(1.0, attributes);
}

// Asks for a tick before the interval is over. Without a scheduler this does nothing, and tasks
// move only when run_tick is called directly.
void PersistenceManager::run_now_() {
  if (scheduler_ != nullptr) scheduler_->request_run_now(task_kind::kPersistence);
}

// ---------------------------------------------------------------------------------------------
// Sources, tasks, shards, placement.

absl::StatusOr<PersistenceSource> PersistenceManager::resolve_stable_dram_source_(
    const std::string& artifact_id) {
  if (store_ == nullptr) {
    return absl::FailedPreconditionError("store engine unavailable for persistence");
  }
  std::optional<store::DeviceKey> cpu;
  // Only a replica in CPU memory can be the stable source, so locations of other kinds are passed
  // over.
  for (const store::DeviceKey& device : store_->find_resident_locations(artifact_id)) {
    if (device.kind == store::DeviceKey::Kind::kCpu) {
      cpu = device;
      break;
    }
  }
  if (!cpu.has_value()) {
    return absl::FailedPreconditionError("stable DRAM replica not found for artifact");
  }
  // The canonical key, never a view's: a view replica is registered under the artifact's id
  // too, but its bytes are another layout, and a task sized and written from it would put the
  // view on the shared disk as the artifact (the part writer holds canonical replicas only).
  store::loading::ReplicaKey key{artifact_id, std::nullopt, *cpu, 0};
  if (store_->get_replica_memory_state(key, /*gpu=*/false) != kMemoryStateLoaded) {
    return absl::FailedPreconditionError("stable DRAM replica is not loaded");
  }
  absl::StatusOr<uint64_t> size = store_->get_replica_size(key);
  if (!size.ok()) return size.status();
  // Refused here so that the search goes on to the resolver and the leases. A source of size 0
  // could not be cut into shards.
  if (*size == 0) return absl::FailedPreconditionError("stable DRAM replica size is 0");
  return PersistenceSource{artifact_id, artifact_id, *size, std::nullopt};
}

absl::StatusOr<PersistenceSource> PersistenceManager::resolve_source_(
    const std::string& artifact_id) {
  // Tries three sources in order: a loaded canonical replica in DRAM, the resolver if one is set,
  // and a lease in place. A failure of the first two only moves the search on, and the final error
  // carries the message of the DRAM lookup alone.
  absl::StatusOr<PersistenceSource> stable = resolve_stable_dram_source_(artifact_id);
  if (stable.ok()) return stable;
  SourceResolver resolver;
  {
    absl::MutexLock lock(&mu_);
    // Copied out and called without the mutex, since the resolver is outside code that may block
    // or call the manager.
    resolver = source_resolver_;
  }
  if (resolver) {
    absl::StatusOr<PersistenceSource> resolved = resolver(artifact_id);
    if (resolved.ok()) {
      // An empty source id means that the artifact is its own source. It is filled in here so that
      // later steps have an id to look a replica up by.
      if (resolved->source_artifact_id.empty())
        resolved->source_artifact_id = resolved->artifact_id;
      return resolved;
    }
  }
  if (lip_ != nullptr) {
    std::optional<LipLease> lease = lip_->find_active_lease_for_artifact(artifact_id);
    if (lease.has_value()) {
      // The lease's own artifact id names the task, and its total size is what gets cut into
      // shards.
      return PersistenceSource{lease->artifact_id, lease->artifact_id, lease->total_size,
                               std::nullopt};
    }
  }
  return absl::FailedPreconditionError(absl::StrCat(
      "no stable DRAM replica or active lease for artifact: ", stable.status().message()));
}

absl::StatusOr<PersistenceTaskState> PersistenceManager::start(
    const std::string& artifact_id, const store::ResolvedStorePolicy& policy,
    const std::string& key_hint, const ShareOwner& caller) {
  {
    // The caller's share and the overall count are taken under one lock and before the slow search
    // for a source, so two starts at the same time cannot both take the last place. Every way out
    // must then give the place back: a failed search does it here, create_task_ for a task failed
    // at once, and end_unfinished_ for one that ran.
    absl::MutexLock lock(&mu_);
    MG_RETURN_IF_ERROR(unfinished_shares_.admit(caller, unfinished_tasks_));
    ++unfinished_tasks_;
  }
  absl::StatusOr<PersistenceSource> source = resolve_source_(artifact_id);
  if (!source.ok()) {
    absl::MutexLock lock(&mu_);
    give_back_unfinished_(caller);
    return source.status();
  }
  // Done before the task is created, because create_task_ fails a task that must reach the shared
  // disk when no cluster id is known.
  refresh_cluster_id_();
  return create_task_(*source, policy, key_hint, caller);
}

// Undoes what start took: the caller's share and one of the overall count. The mutex must be held.
// The check for zero keeps the unsigned count from wrapping to a huge number, which could make
// admission refuse new tasks.
void PersistenceManager::give_back_unfinished_(const ShareOwner& caller) {
  unfinished_shares_.release(caller);
  if (unfinished_tasks_ > 0) --unfinished_tasks_;
}

// Gives back the place of a task that a tick finished, finding its caller by task id. The entry is
// erased, so a second call for the same task would take the branch for replayed tasks and lower
// the count once more; advance_task_ calls it once, guarded by finished_counted.
void PersistenceManager::end_unfinished_(const std::string& task_id) {
  auto it = unfinished_callers_.find(task_id);
  if (it == unfinished_callers_.end()) {  // replayed unfinished: counted in all only
    if (unfinished_tasks_ > 0) --unfinished_tasks_;
    return;
  }
  give_back_unfinished_(it->second);
  unfinished_callers_.erase(it);
}

absl::StatusOr<std::vector<PersistenceShardState>> PersistenceManager::plan_shards_(
    const PersistenceSource& source, int32_t layout) const {
  const uint64_t c = chunk_bytes_;
  const uint64_t size = source.size_bytes;
  if (size == 0) return absl::FailedPreconditionError("artifact total_size is 0");
  // Rounds up without adding to the size first, which could overflow: 10 MiB in chunks of 4 MiB
  // gives 2 whole chunks and a rest, so 3.
  const uint64_t chunks = size / c + (size % c != 0 ? 1 : 0);
  std::vector<PersistenceShardState> shards;
  // Appends the next shard. Its index is its position in the vector, and its id is the artifact's
  // id with that index. The digest is computed from the id, the index and the byte range, so it
  // identifies the slice without reading its bytes.
  auto emit = [&](uint64_t start, uint64_t bytes, std::vector<uint32_t> ids) {
    PersistenceShardState shard;
    shard.shard_idx = static_cast<uint32_t>(shards.size());
    shard.shard_id = absl::StrCat(source.artifact_id, ":", shard.shard_idx);
    shard.byte_range_start = start;
    shard.byte_range_length = shard.size_bytes = bytes;
    shard.content_digest =
        paths::shard_content_digest(source.artifact_id, shard.shard_idx, start, bytes);
    shard.chunk_ids = std::move(ids);
    shard.state = ps::kPending;
    shards.push_back(std::move(shard));
  };
  // An explicit layout wins over size. With neither named, 127 MiB stays one shard and 128 MiB
  // goes to the cutting loop, which still gives a single shard at that size with 4 MiB chunks.
  const bool one_shard = layout == policy_layout::kUnsharded ||
                         (layout != policy_layout::kSharded && size < kAutoShardThreshold);
  if (one_shard) {
    std::vector<uint32_t> ids(chunks);
    for (uint64_t i = 0; i < chunks; ++i) ids[i] = static_cast<uint32_t>(i);
    emit(0, size, std::move(ids));
    return shards;
  }
  uint64_t start = 0;
  uint64_t bytes = 0;
  std::vector<uint32_t> ids;
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t offset = i * c;
    // The last chunk may be short: for 10 MiB in chunks of 4 MiB, the third starts at 8 MiB and
    // has min(10, 12) - 8 = 2 MiB.
    const uint64_t length = std::min(size, offset + c) - offset;
    // Fills a shard until the next chunk would pass the maximum. With 4 MiB chunks, 600 MiB is cut
    // into 256, 256 and 88 MiB. The check for an empty list lets an oversized chunk in, where it
    // would otherwise emit a shard without chunks.
    if (!ids.empty() && bytes >= kShardMinBytes && bytes + length > kShardMaxBytes) {
      emit(start, bytes, std::move(ids));
      // The list was moved into the shard, which leaves it in an unspecified state; clearing makes
      // it usable for the next one.
      ids.clear();
      start = offset;
      bytes = 0;
    }
    ids.push_back(static_cast<uint32_t>(i));
    bytes += length;
  }
  // The rest, which holds at least one chunk as the size is not 0. It can be small: 260 MiB with 4
  // MiB chunks ends in a shard of 4 MiB.
  emit(start, bytes, std::move(ids));
  return shards;
}

// Asks the global store which nodes should hold each shard and writes the answer into the task and
// its shards. These are still private to create_task_, so the mutex is taken only to read the
// label and the client. What a failed or degraded plan means depends on the remote requirement.
// Afterwards each shard has at least one target.
void PersistenceManager::apply_placement_(PersistenceTaskState& task,
                                          std::vector<PersistenceShardState>& shards) {
  if (shards.empty()) return;
  std::string label;
  std::shared_ptr<components::IGlobalStoreClient> client;
  {
    absl::MutexLock lock(&mu_);
    label = node_label_;
    client = global_store_;
  }
  absl::StatusOr<components::PlacementPlanRecord> plan;
  if (client == nullptr) {
    // A missing client or label is turned into a failed plan, so that it goes through the same
    // fallback as a call that failed.
    plan = absl::FailedPreconditionError("global store unavailable");
  } else if (label.empty()) {
    plan = absl::FailedPreconditionError("local node id unavailable for placement");
  } else {
    std::vector<components::PlacementShardRecord> specs;
    for (const PersistenceShardState& shard : shards) {
      components::PlacementShardRecord spec;
      spec.shard_id = shard.shard_id;
      spec.shard_idx = shard.shard_idx;
      spec.size_bytes = shard.size_bytes;
      spec.content_digest = shard.content_digest;
      spec.byte_range_start = shard.byte_range_start;
      spec.byte_range_length = shard.byte_range_length;
      spec.chunk_ids.assign(shard.chunk_ids.begin(), shard.chunk_ids.end());
      specs.push_back(std::move(spec));
    }
    const int32_t policy = task.placement_policy >= 1 && task.placement_policy <= 3
                               ? task.placement_policy
                               : placement_policy::kUnspecified;
    plan = client->plan_placement(
        task.artifact_id, static_cast<global_store::v1::PlacementPolicy>(policy), specs, label);
  }
  if (plan.ok()) {
    // An empty id from the store leaves the one that create_task_ made from the task number.
    if (!plan->plan_id.empty()) task.plan_id = plan->plan_id;
    // A plan can succeed and still fall short of what was asked. Under SHOULD the task goes on
    // with the plan's reason, under MUST it fails, and under a weaker requirement the shortfall is
    // ignored.
    if (plan->degraded && task.degraded_reason.empty()) {
      if (task.remote_requirement == requirement::kShould) {
        task.degraded_reason = plan->degraded_reason;
      } else if (task.remote_requirement == requirement::kMust) {
        task.state = ps::kFailed;
        task.last_error =
            plan->degraded_reason.empty() ? "placement_plan_degraded" : plan->degraded_reason;
      }
    }
    for (const components::ShardPlacementRecord& placement : plan->placements) {
      // Placements are matched by shard index and not by their order in the answer. An index
      // beyond the shards sent is skipped, as it would reach outside the vector.
      if (placement.shard.shard_idx >= shards.size()) continue;
      PersistenceShardState& shard = shards[placement.shard.shard_idx];
      if (!placement.shard.shard_id.empty()) shard.shard_id = placement.shard.shard_id;
      if (!placement.degraded_reason.empty()) shard.degraded_reason = placement.degraded_reason;
      // The answer replaces the targets and does not add to them. This is why the shared-disk
      // target is appended by the caller only after this function returns.
      shard.targets.clear();
      for (const components::PlacementTargetRecord& t : placement.targets) {
        PersistenceTargetState target;
        target.node_id = t.node_id;
        target.lease_id = t.lease_id;
        target.state = static_cast<int32_t>(t.target_state);
        target.degraded_reason = t.degraded_reason;
        shard.targets.push_back(std::move(target));
      }
    }
  } else {
    const std::string message(plan.status().message());
    // Without a plan the task still runs on local targets unless remote copies are a must. SHOULD
    // marks it degraded and NONE notes the message as last_error without failing it; under another
    // requirement only the warning tells of it.
    if (task.remote_requirement == requirement::kShould) {
      task.degraded_reason = message;
    } else if (task.remote_requirement == requirement::kMust) {
      task.state = ps::kFailed;
      task.last_error = message;
    } else if (task.remote_requirement == requirement::kNone && task.last_error.empty()) {
      task.last_error = message;
    }
    LOG(WARNING) << "persistence.plan.fallback: artifact_id=" << task.artifact_id
                 << " status=" << plan.status();
  }
  {
    // Read again, since set_node_label may have run while the plan call was under way. A stale
    // label in a local target would make later ticks take that target for a remote node.
    absl::MutexLock lock(&mu_);
    label = node_label_;
  }
  for (PersistenceShardState& shard : shards) {
    // Covers a failed plan, a shard the plan did not mention and a placement without targets. This
    // target stands for the bytes this node holds and completes without a remote call.
    if (shard.targets.empty()) shard.targets.push_back(local_target(label, false));
  }
}

PersistenceTaskState PersistenceManager::create_task_(const PersistenceSource& source,
                                                      const store::ResolvedStorePolicy& policy,
                                                      const std::string& key_hint,
                                                      const ShareOwner& caller) {
  // The number is written as 16 hex digits with leading zeros, so 26 gives
  // "persist-000000000000001a". Comparing ids as strings thus gives the order of creation, which
  // the latest-task index and the copy lookup rely on. A change to the width or the padding would
  // break both.
  const uint64_t n = next_task_seq_.fetch_add(1) + 1;
  PersistenceTaskState task;
  task.task_id = absl::StrFormat("persist-%016x", n);
  task.plan_id = absl::StrFormat("plan-%016x", n);
  std::filesystem::path storage_path;
  std::string cluster_id;
  {
    absl::MutexLock lock(&mu_);
    storage_path = storage_path_;
    cluster_id = cluster_id_;
  }
  const auto remote = static_cast<uint8_t>(policy.remote_stable_dram);
  const auto disk = static_cast<uint8_t>(policy.shared_disk);
  // Without remote copies the placement is local whatever the layout. Otherwise an explicit layout
  // decides, and with none the same threshold as in plan_shards_ does, so that the placement asked
  // for fits the way the artifact is cut.
  if (remote == requirement::kNone) {
    task.placement_policy = placement_policy::kLocalOnly;
  } else if (policy.layout == policy_layout::kUnsharded) {
    task.placement_policy = placement_policy::kReplicated;
  } else if (policy.layout == policy_layout::kSharded) {
    task.placement_policy = placement_policy::kSharded;
  } else {
    task.placement_policy = source.size_bytes >= kAutoShardThreshold
                                ? placement_policy::kSharded
                                : placement_policy::kReplicated;
  }
  task.artifact_id = source.artifact_id;
  task.source_artifact_id =
      source.source_artifact_id.empty() ? source.artifact_id : source.source_artifact_id;
  task.verified_content = source.verified_content;
  task.key_hint = key_hint;
  task.persist_to_shared_disk = disk != requirement::kNone;
  task.remote_requirement = remote;
  task.shared_disk_requirement = disk;
  task.layout = policy.layout;
  task.state = ps::kPending;
  task.total_size_bytes = source.size_bytes;

  std::vector<PersistenceShardState> shards;
  // Only a task that must reach the shared disk fails at once for lack of a path or a cluster id.
  // With a weaker requirement it goes on, and start_disk_write_ meets the same lack later and
  // fails the disk target alone.
  if (disk == requirement::kMust && storage_path.empty()) {
    task.state = ps::kFailed;
    task.last_error = "storage_path_missing";
  } else if (disk == requirement::kMust && cluster_id.empty()) {
    task.state = ps::kFailed;
    task.last_error = "cluster_id_missing";
  } else {
    absl::StatusOr<std::vector<PersistenceShardState>> planned = plan_shards_(source, task.layout);
    if (!planned.ok()) {
      task.state = ps::kFailed;
      task.last_error = std::string(planned.status().message());
    } else {
      shards = *std::move(planned);
      apply_placement_(task, shards);
      // One shared-disk target per shard, after those the placement gave. It carries this node's
      // label, since this node does the writing.
      if (task.persist_to_shared_disk) {
        absl::MutexLock lock(&mu_);
        for (PersistenceShardState& shard : shards) {
          shard.targets.push_back(local_target(node_label_, true));
        }
      }
      task.shards = std::move(shards);
    }
  }
  // The reasons are spread before the task is stored, logged and returned, so the three agree. For
  // a task that has already failed this does nothing.
  sync_degraded_reasons(task);
  task.progress = mean_progress(task);
  if (task.state == ps::kFailed) {
    record_error_("plan");
  } else {
    active_gauge_->add(1, {});
    task.active_counted = true;
  }
  uint64_t sequence = 0;
  {
    absl::MutexLock lock(&mu_);
    // A task failed at its creation never runs: its place goes back at once. Charged under the
    // lock that inserts it, so that a tick that finishes it finds whom to give its place back to.
    if (task.active_counted) {
      unfinished_callers_.insert_or_assign(task.task_id, caller);
    } else {
      give_back_unfinished_(caller);
    }
    insert_task_(task);
    PersistenceTaskState& stored = tasks_[task.task_id];
    // Judged on the stored task. A new task has no registered location yet, so this normally
    // leaves it out of the index, but it keeps the rule that each stored task has been judged.
    refresh_shared_disk_copy_(stored);
    std::string line = task_log_line(stored);
    const size_t hash = std::hash<std::string>{}(line);
    sequence = log_.enqueue(std::move(line));
    // Remembers the line as the last one written, so that a tick which changes nothing recorded
    // writes no second copy, and a query knows which sequence to wait for.
    last_logged_[stored.task_id] = LoggedLine{hash, sequence};
    if (!task.active_counted) {  // finished at its creation: no tick ends it
      keep_finished_(stored);
      forget_finished_past_bound_();
    }
  }
  // The task exists once its line is on disk.
  log_.sync(sequence).IgnoreError();  // logged by the log
  run_now_();
  // Returns the state at creation. A tick may already have moved the stored task on, so callers
  // that want the current state have to query.
  return task;
}

// Stores a task together with its place in the artifact indexes. The indexes and the key are taken
// from it first, because the move leaves the argument's strings without a known value. The mutex
// must be held.
void PersistenceManager::insert_task_(PersistenceTaskState task) {
  index_task_(task);
  const std::string id = task.task_id;
  tasks_.insert_or_assign(id, std::move(task));
}

void PersistenceManager::index_task_(const PersistenceTaskState& task) {
  tasks_by_artifact_[task.artifact_id].insert(task.task_id);
  auto [it, inserted] = latest_task_by_artifact_.try_emplace(task.artifact_id, task.task_id);
  // Keeps the greatest id and not the last one inserted: replay inserts tasks in the order of
  // their last lines, so an older task that was logged later comes after a newer one.
  if (!inserted && it->second < task.task_id) it->second = task.task_id;
}

// ---------------------------------------------------------------------------------------------
// Queries.

std::optional<PersistenceTaskState> PersistenceManager::query_task(const std::string& task_id) {
  // The lookup is passed as a function so that it runs inside the lock taken by answer_durable_.
  // The pointer it returns is good only while that lock is held.
  return answer_durable_([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) -> const PersistenceTaskState* {
    auto it = tasks_.find(task_id);
    return it == tasks_.end() ? nullptr : &it->second;
  });
}

std::optional<PersistenceTaskState> PersistenceManager::query_latest_for_artifact(
    const std::string& artifact_id) {
  return answer_durable_([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) -> const PersistenceTaskState* {
    auto latest = latest_task_by_artifact_.find(artifact_id);
    if (latest == latest_task_by_artifact_.end()) return nullptr;
    auto it = tasks_.find(latest->second);
    return it == tasks_.end() ? nullptr : &it->second;
  });
}

std::optional<PersistenceTaskState> PersistenceManager::answer_durable_(
    absl::FunctionRef<const PersistenceTaskState*()> find) {
  std::optional<PersistenceTaskState> answer;
  uint64_t sequence = 0;
  {
    absl::MutexLock lock(&mu_);
    const PersistenceTaskState* task = find();
    if (task == nullptr) return std::nullopt;
    // Copied while the mutex is held, as the task may change or be forgotten as soon as it is
    // released.
    answer = *task;
    if (auto it = last_logged_.find(task->task_id); it != last_logged_.end()) {
      // A replayed task has sequence 0, since its line was written by the rewrite of the file;
      // such an answer waits for no sync.
      sequence = it->second.sequence;
    }
  }
  // The tick syncs its lines after it lets go of the mutex: a state read in between is answered
  // only once its line is on disk, or a crash could replay it as an earlier one.
  if (sequence != 0) log_.sync(sequence).IgnoreError();  // logged by the log
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Durability index.

void PersistenceManager::record_durability_(const PersistenceTaskState& task) {
  // Flags are only raised here, and they are joined across the tasks of one artifact: a task that
  // reached the disk and another that reached a remote node together make it durable in both ways.
  // A later task that fails does not take a flag back.
  const ArtifactDurability durability = durability_of_(task);
  if (!durability.shared_disk_durable && !durability.remote_durable) return;
  ArtifactDurability& entry = durable_artifacts_[task.artifact_id];
  if (durability.shared_disk_durable) entry.shared_disk_durable = true;
  if (durability.remote_durable) entry.remote_durable = true;
}

// Demands a copy of every shard. With two shards of which one has a completed remote target, the
// remote flag stays false, since half an artifact cannot replace it. The disk flag also needs the
// registered location. A task without shards proves nothing, and a target on this node does not
// count as remote.
ArtifactDurability PersistenceManager::durability_of_(const PersistenceTaskState& task) const {
  bool disk = task.persist_to_shared_disk && task.disk_location_registered && !task.shards.empty();
  bool remote = task.remote_requirement != requirement::kNone && !task.shards.empty();
  for (const PersistenceShardState& shard : task.shards) {
    bool shard_disk = false;
    bool shard_remote = false;
    for (const PersistenceTargetState& t : shard.targets) {
      if (!disk_target_done(t.state)) continue;
      if (t.is_shared_disk) {
        shard_disk = true;
      } else if (!t.node_id.empty() && t.node_id != node_label_) {
        shard_remote = true;
      }
    }
    disk = disk && shard_disk;
    remote = remote && shard_remote;
  }
  return ArtifactDurability{disk, remote};
}

// Decides whether a finished task may be forgotten later. One that holds any copy is left out of
// the queue and so stays known; one that leaves only its outcome is queued in the order of
// finishing, and the oldest go first once the bound is passed.
void PersistenceManager::keep_finished_(const PersistenceTaskState& task) {
  // Judged from what the task's line records, so that its replay judges it alike: a copy is a
  // shared-disk part or location, or a replica registered on another node, whole or in part.
  bool holds_copy = task.disk_location_registered;
  for (const PersistenceShardState& shard : task.shards) {
    for (const PersistenceTargetState& t : shard.targets) {
      // A disk target that has not failed counts even if it never completed: a task may fail for a
      // remote reason while its part is being written, and files may then be on the disk.
      holds_copy =
          holds_copy || t.replica_registered || (t.is_shared_disk && t.state != ts::kFailed);
    }
  }
  const ArtifactDurability durability = durability_of_(task);
  if (holds_copy || durability.shared_disk_durable || durability.remote_durable) return;
  outcome_only_.push_back(task.task_id);
}

void PersistenceManager::forget_finished_past_bound_() {
  // Drops the oldest outcomes until the bound is kept. An outcome still owed at the front stops
  // the loop, so the ones behind it wait as well and the queue can pass the bound until a later
  // tick delivers the report.
  while (outcome_only_.size() > kMaxFinishedTasks) {
    auto it = tasks_.find(outcome_only_.front());
    // Its outcome is still owed to the store: forgotten, the store would hold it RUNNING.
    if (it != tasks_.end() && it->second.terminal_report_pending) return;
    forget_task_(outcome_only_.front());
    outcome_only_.pop_front();
  }
}

// Removes a task from the task map, the logged lines and the artifact indexes, but not from the
// queue of outcomes; the caller pops that. The durability entry of the artifact is left as it is.
// The mutex must be held.
void PersistenceManager::forget_task_(const std::string& task_id) {
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  // Copied before the erase, which destroys the task that owns the string.
  const std::string artifact = it->second.artifact_id;
  tasks_.erase(it);
  last_logged_.erase(task_id);
  auto by_artifact = tasks_by_artifact_.find(artifact);
  if (by_artifact != tasks_by_artifact_.end()) {
    by_artifact->second.erase(task_id);
    if (by_artifact->second.empty()) {
      tasks_by_artifact_.erase(by_artifact);
      by_artifact = tasks_by_artifact_.end();
    }
  }
  auto latest = latest_task_by_artifact_.find(artifact);
  if (latest == latest_task_by_artifact_.end() || latest->second != task_id) return;
  if (by_artifact == tasks_by_artifact_.end()) {
    latest_task_by_artifact_.erase(latest);
    return;
  }
  // Ids are numbered in creation order: the newest left is the greatest.
  latest->second = *std::max_element(by_artifact->second.begin(), by_artifact->second.end());
}

bool PersistenceManager::is_artifact_durable(const std::string& artifact_id,
                                             bool shared_disk_required,
                                             bool remote_required) const {
  absl::MutexLock lock(&mu_);
  auto it = durable_artifacts_.find(artifact_id);
  if (it == durable_artifacts_.end()) return false;
  const ArtifactDurability& d = it->second;
  // With neither kind required, either copy is enough. With the disk required, a remote copy
  // cannot stand in for it, and the reverse holds too: an artifact on the disk alone is not
  // durable when remote_required is set.
  return (d.shared_disk_durable || (!shared_disk_required && d.remote_durable)) &&
         (d.remote_durable || !remote_required);
}

// ---------------------------------------------------------------------------------------------
// Shared-disk directory and copy lookup.

absl::StatusOr<std::string> PersistenceManager::resolve_disk_relative_path_(
    const PersistenceTaskState& task) const {
  if (storage_path_.empty()) return absl::FailedPreconditionError("storage_path_missing");
  // Also for a task's own path: without the cluster id it cannot be confined (below).
  if (cluster_id_.empty()) return absl::FailedPreconditionError("cluster_id_missing");
  std::string rel = task.disk_relative_path;
  if (rel.empty()) rel = paths::default_relative_path(cluster_id_, task.artifact_id);
  // A task's own path comes back from the task log: it is held to this cluster's tree as a
  // computed one is, or a replayed line could name any directory of the storage path as the copy.
  MG_RETURN_IF_ERROR(confine_to_cluster_(rel));
  return rel;
}

absl::StatusOr<std::string> PersistenceManager::fix_disk_relative_path_(
    PersistenceTaskState& task) {
  // Writes the computed path into the task before the first part is written. The path then goes
  // into the log line, and later parts, the finish and a restart all use the same directory and do
  // not compute another.
  if (storage_path_.empty()) return absl::FailedPreconditionError("storage_path_missing");
  if (cluster_id_.empty()) return absl::FailedPreconditionError("cluster_id_missing");
  if (task.disk_relative_path.empty()) {
    task.disk_relative_path = paths::default_relative_path(cluster_id_, task.artifact_id);
  }
  return resolve_disk_relative_path_(task);
}

absl::Status PersistenceManager::confine_to_cluster_(const std::string& rel) const {
  // Checks the text of the path alone and touches no file. It must be a well-formed relative path
  // and lie under this cluster's directory: with cluster id "a", "clusters/b/x" is refused. The
  // three checks share one error code.
  if (!paths::is_safe_relative_path(rel) || !paths::relative_components(rel).ok() ||
      !common::path_is_within_root(rel, std::filesystem::path("clusters") / cluster_id_)) {
    return absl::FailedPreconditionError("disk_relative_path_missing");
  }
  return absl::OkStatus();
}

// Judges by the record alone, without looking at the disk, so it is fit to run under the mutex.
// Each shard needs a done disk target, as a directory with one part absent is no copy. The path
// must also still resolve under the current storage path and cluster id.
bool PersistenceManager::copy_candidate_(const PersistenceTaskState& task) const {
  if (!task.persist_to_shared_disk || !task.disk_location_registered ||
      task.disk_relative_path.empty() || storage_path_.empty() || task.shards.empty()) {
    return false;
  }
  for (const PersistenceShardState& shard : task.shards) {
    const bool done = std::any_of(shard.targets.begin(), shard.targets.end(), [](const auto& t) {
      return t.is_shared_disk && disk_target_done(t.state);
    });
    if (!done) return false;
  }
  return resolve_disk_relative_path_(task).ok();
}

// Removes the task from the index and adds it back only if it qualifies now, so it can be called
// after any change and a task that stopped qualifying drops out. Empty sets are erased so that the
// index does not keep artifacts without copies.
void PersistenceManager::refresh_shared_disk_copy_(const PersistenceTaskState& task) {
  if (task.task_id.empty() || task.artifact_id.empty()) return;
  auto it = shared_disk_tasks_by_artifact_.find(task.artifact_id);
  if (it != shared_disk_tasks_by_artifact_.end()) {
    it->second.erase(task.task_id);
    if (it->second.empty()) shared_disk_tasks_by_artifact_.erase(it);
  }
  if (copy_candidate_(task)) shared_disk_tasks_by_artifact_[task.artifact_id].insert(task.task_id);
}

void PersistenceManager::rebuild_shared_disk_index_() {
  shared_disk_tasks_by_artifact_.clear();
  for (const auto& [id, task] : tasks_) refresh_shared_disk_copy_(task);
}

std::optional<SharedDiskCopy> PersistenceManager::find_shared_disk_copy(
    const std::string& artifact_id, const std::optional<std::string>& task_id) const {
  // Holds all that the file checks need by value, because they run after the mutex is released and
  // the task may have changed by then.
  struct Candidate {
    SharedDiskCopy copy;
    std::filesystem::path storage_path;
    std::string relative_path;
    std::vector<FinishShard> shards;
  };
  std::vector<Candidate> candidates;
  {
    absl::MutexLock lock(&mu_);
    auto consider = [&](const PersistenceTaskState& task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      if (!copy_candidate_(task)) return;
      absl::StatusOr<std::string> rel = resolve_disk_relative_path_(task);
      if (!rel.ok()) return;
      Candidate c;
      c.copy = SharedDiskCopy{
          task.artifact_id,     "shared_disk:" + task.task_id, true, task.task_id, task.task_id,
          storage_path_ / *rel, task.verified_content};
      c.storage_path = storage_path_;
      c.relative_path = *rel;
      for (const PersistenceShardState& shard : task.shards) {
        c.shards.push_back({shard.shard_idx, shard.size_bytes});
      }
      candidates.push_back(std::move(c));
    };
    if (task_id.has_value()) {
      auto it = tasks_.find(*task_id);
      // A task id given with another artifact's id finds nothing, so a caller cannot be handed the
      // bytes of a different artifact.
      if (it == tasks_.end() || it->second.artifact_id != artifact_id) return std::nullopt;
      consider(it->second);
    } else if (auto set = shared_disk_tasks_by_artifact_.find(artifact_id);
               set != shared_disk_tasks_by_artifact_.end()) {
      for (const std::string& id : set->second) {
        if (auto it = tasks_.find(id); it != tasks_.end()) consider(it->second);
      }
    }
  }
  // The file checks run after the mutex is released, on every lookup: a stat on a shared disk
  // that stalls (a hung network mount) would otherwise hold the manager's mutex, and with it
  // every persistence call and the tick, for as long as the mount does not answer.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.copy.task_id > b.copy.task_id; });
  // Newest first, as ids sort by creation. The first directory that passes is returned, so older
  // ones are looked at only when newer ones lack files.
  for (Candidate& c : candidates) {
    if (directory_holds_copy(c.storage_path, c.relative_path, c.shards)) return std::move(c.copy);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Task log.

void PersistenceManager::replay_task_log_() {
  // Rebuilds the tasks and the indexes from the log, then writes the log anew from what was kept.
  // The read and the rewrite stay outside the mutex, and the state in memory is replaced under it.
  std::vector<PersistenceTaskState> records = log_.replay();
  bool unfinished = false;
  std::vector<std::string> lines;
  std::vector<std::string> order;  // the task ids in the order of their last lines
  {
    absl::MutexLock lock(&mu_);
    tasks_.clear();
    outcome_only_.clear();
    unfinished_tasks_ = 0;
    unfinished_callers_.clear();
    latest_task_by_artifact_.clear();
    tasks_by_artifact_.clear();
    durable_artifacts_.clear();
    last_logged_.clear();
    for (PersistenceTaskState& task : records) {
      // Raises the task counter to the highest number found, so that a new task cannot take a
      // replayed id. The 8 skipped characters are "persist-": "persist-000000000000001f" gives 31,
      // and the next task becomes number 32.
      if (task.task_id.size() > 8 && absl::StartsWith(task.task_id, "persist-")) {
        uint64_t number = 0;
        size_t digits = 0;
        for (char c : std::string_view(task.task_id).substr(8)) {
          int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          // Stops at the first character that is no hex digit, keeping what was read so far. It
          // also stops after 16 digits, which fill 64 bits; another would push the top digit out.
          if (v < 0 || digits == 16) break;
          number = number * 16 + static_cast<uint64_t>(v);
          ++digits;
        }
        if (digits > 0 && number > next_task_seq_.load()) next_task_seq_.store(number);
      }
      if (ps::is_terminal(task.state)) {
        // Marks the end as already counted. The gauge was not raised for this task in this
        // process, so it must not be lowered for it either.
        task.finished_counted = true;
        keep_finished_(task);
      } else {
        active_gauge_->add(1, {});
        task.active_counted = true;
        // Counted without an entry in unfinished_callers_, since the caller's share is not
        // restored. end_unfinished_ takes the absence of that entry as the sign to lower only the
        // overall count.
        ++unfinished_tasks_;
        unfinished = true;
        // A shared-disk part write does not outlive the process: a target it left COPYING
        // starts its write again; a complete part is kept once verified.
        for (PersistenceShardState& shard : task.shards) {
          for (PersistenceTargetState& t : shard.targets) {
            if (t.is_shared_disk && t.state == ts::kCopying) {
              t.state = ts::kPending;
            }
          }
        }
      }
      // Claims of earlier runs hold at once, with no sync to wait for, as the record was just read
      // from the log.
      record_durability_(task);
      // The id is saved before the task is moved away. Writing the lines back in this order keeps
      // the order of finished outcomes for the next replay, so it forgets the same tasks first.
      order.push_back(task.task_id);
      insert_task_(std::move(task));
    }
    // The same tasks as the run before kept: those it forgot are still lines of the file.
    forget_finished_past_bound_();
    for (const std::string& id : order) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      std::string line = task_log_line(it->second);
      // Sequence 0 marks a line that the rewrite below puts in the file. The hash keeps the first
      // tick from appending the same line again when nothing has changed.
      last_logged_[id] = LoggedLine{std::hash<std::string>{}(line), 0};
      lines.push_back(std::move(line));
    }
    // Done once all tasks are in place. The tasks inserted above were not judged one by one.
    rebuild_shared_disk_index_();
  }
  // One line per task: otherwise the file grows with every step of every task ever run, without
  // bound across restarts, and a torn last line stays, so the next line would start inside it and
  // be skipped by the next replay (that task's state lost). The replacement is atomic.
  log_.rewrite(lines);
  if (unfinished) run_now_();
}

void PersistenceManager::forget_lost_log_lines_() {
  // A task whose last line no write put on disk is written again at its next step, changed or
  // not: kept as logged, an unchanged task would never write that state, and a restart would
  // replay an earlier one.
  log_.take_lost_lines([&](uint64_t first, uint64_t last) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Without its entry a task looks as if it had never been logged, so the next append_task_log_
    // for it writes a line even if its hash is unchanged.
    absl::erase_if(last_logged_, [&](const auto& entry) {
      return entry.second.sequence >= first && entry.second.sequence <= last;
    });
  });
}

void PersistenceManager::append_task_log_(PersistenceTaskState& task, TickWork* work) {
  std::string line = task_log_line(task);
  const size_t hash = std::hash<std::string>{}(line);
  // A task without an entry is logged whatever its state. One with an entry is logged only when
  // the hash of its line differs. The sequence 0 put in here is only a placeholder that the real
  // one replaces below.
  auto [it, inserted] = last_logged_.try_emplace(task.task_id, LoggedLine{hash, 0});
  // An unchanged task writes no line: a task stalled in RUNNING would otherwise append the same
  // line at every tick for as long as it stalls, and as nothing compacts the log while the daemon
  // runs, the file would grow without bound.
  if (!inserted && it->second.hash == hash) return;
  const uint64_t sequence = log_.enqueue(std::move(line));
  it->second = LoggedLine{hash, sequence};
  if (work != nullptr && sequence != 0) work->log_sequence = sequence;
}

// ---------------------------------------------------------------------------------------------
// The tick.

void PersistenceManager::run_tick() {
  // Keeps ticks from overlapping, whether the scheduler or a direct caller starts them. The
  // results gathered without the task mutex fit the targets only if no other tick has advanced
  // these in between; two ticks at once could ask for the same lease twice.
  absl::MutexLock tick(&tick_mu_);
  // A cluster id the store could not give at wiring is asked for again (at most once per report
  // interval): kept unknown, every shared-disk task would fail "cluster_id_missing" until restart.
  refresh_cluster_id_();
  std::vector<RemoteStep> steps;
  std::vector<SourceLookup> sources;
  TickWork work;
  {
    absl::MutexLock lock(&mu_);
    work.client = global_store_;
    collect_remote_steps_(steps);
    collect_source_lookups_(sources);
  }
  // The sources of the part writes this tick starts are looked up here, without the mutex: the
  // replica hold takes the store engine's registry and replica locks, and the engine's DRAM cache
  // eviction calls is_artifact_durable (which takes the mutex) from inside its own work. Taken
  // under the mutex, the two would take those locks in opposite orders (a deadlock). A hold no
  // job takes is released with `sources`, after the mutex too.
  for (SourceLookup& lookup : sources) {
    // The store is not null here, because collect_source_lookups_ gives no lookups without one.
    lookup.replica = store_->hold_loaded_replica(lookup.source_id);
    lookup.lease = !lookup.replica.ok() && lip_ != nullptr &&
                   lip_->find_active_lease_for_artifact(lookup.source_id).has_value();
  }
  // Filled only now that the vectors have their final size. A pointer taken while one was still
  // growing would dangle after it reallocates.
  for (SourceLookup& lookup : sources) work.sources[lookup.key] = &lookup;
  for (RemoteStep& step : steps) {
    if (step.kind == RemoteStep::Kind::kLease) {
      // The client was copied under the same lock that collected the steps, and none are collected
      // without a client, so it is not null here.
      step.lease = work.client->request_memory_tier_lease(step.lease_request);
      continue;
    }
    absl::StatusOr<components::MemoryTierLease> acked =
        work.client->acknowledge_memory_tier_lease(step.ack);
    step.ack_status = acked.status();
    // A replica is registered only after its lease was acknowledged. On a refused acknowledgement
    // the registration is left undone, and step_remote_target_ reads ack_status as the reason.
    if (!acked.ok()) continue;
    absl::StatusOr<std::string> registered = work.client->register_replica(
        step.artifact_id, step.node_id, store::DeviceKey{store::DeviceKey::Kind::kRemote, 0, ""},
        common::memory::MemoryLocation::kCpu, step.size_bytes, step.max_concurrency, std::nullopt);
    step.register_status = registered.status();
  }
  for (const RemoteStep& step : steps) work.results[step.key] = &step;
  {
    absl::MutexLock lock(&mu_);
    // One time for the whole tick, so that all tasks are held to their report intervals by the
    // same clock reading.
    work.now_ns = clocks_.steady_ns();
    advance_tasks_(work);
  }
  if (before_tick_sync_) before_tick_sync_();
  // What the lines record counts only once they are on disk: a durability claim made before its
  // line is synced lets the DRAM cache drop its copy on the word of a state a crash then loses.
  log_.sync(work.log_sequence).IgnoreError();  // logged by the log
  if (!work.durability_tasks.empty()) {
    absl::MutexLock lock(&mu_);
    for (const std::string& id : work.durability_tasks) {
      // Looked up again by id, since the mutex was released for the sync and a create_task_ on
      // another thread may have forgotten finished tasks meanwhile.
      if (auto it = tasks_.find(id); it != tasks_.end()) record_durability_(it->second);
    }
  }
  send_status_reports_(work);
  {
    absl::MutexLock lock(&mu_);
    forget_finished_past_bound_();  // once the reports say which outcomes the store still lacks
  }
  // Last, so that the tick's own calls come before those of the jobs it starts.
  launch_jobs_(work);
}

// Sends the tick's reports without the mutex, then notes under it which final ones arrived. A lost
// report of an unfinished task needs no note, as later ticks report the task again. A final one
// that was not taken is marked, which makes advance_tasks_ queue it again and keeps the outcome
// from being forgotten.
void PersistenceManager::send_status_reports_(TickWork& work) {
  if (work.client == nullptr || work.reports.empty()) return;
  std::vector<std::pair<std::string, bool>> sent;
  for (const components::PersistenceStatusReport& report : work.reports) {
    absl::Status s = work.client->report_persistence_status(report);
    if (!s.ok()) LOG(WARNING) << "persistence.report_status_failed: " << s.message();
    sent.emplace_back(report.task_id, s.ok());
  }
  absl::MutexLock lock(&mu_);
  for (const auto& [id, ok] : sent) {
    auto it = tasks_.find(id);
    if (it != tasks_.end() && ps::is_terminal(it->second.state)) {
      it->second.terminal_report_pending = !ok;
    }
  }
}

// Copies out the calls that step_remote_target_ will want results for, so its conditions must
// mirror that function's. A call collected but not expected would be made for nothing, and one
// expected but not collected makes the target wait another tick.
void PersistenceManager::collect_remote_steps_(std::vector<RemoteStep>& steps) {
  if (global_store_ == nullptr) return;
  for (const auto& [id, task] : tasks_) {
    // PENDING tasks are left out, because advance_task_ only turns them to RUNNING in this tick
    // and would not read a result.
    if (task.state != ps::kRunning && task.state != ps::kUnspecified) continue;
    for (size_t s = 0; s < task.shards.size(); ++s) {
      const PersistenceShardState& shard = task.shards[s];
      if (finished_shard(shard.state)) continue;
      for (size_t t = 0; t < shard.targets.size(); ++t) {
        const PersistenceTargetState& target = shard.targets[t];
        if (target.is_shared_disk || target.cooldown_ticks > 0) continue;
        int32_t state = target.state;
        // A failed target with tries left and no cooldown is treated as PENDING here already, as
        // step_remote_target_ will do, so its lease is requested in the same tick in which it is
        // revived.
        if (state == ts::kFailed) {
          if (target.attempts >= kMaxAttempts) continue;
          state = ts::kPending;
        }
        const bool remote = !target.node_id.empty() && target.node_id != node_label_;
        if (!remote) continue;
        RemoteStep step;
        step.key = step_key(id, s, t);
        if (state == ts::kUnspecified || state == ts::kPending) {
          step.kind = RemoteStep::Kind::kLease;
          components::MemoryTierLease& r = step.lease_request;
          r.node_id = target.node_id;
          r.artifact_id = task.artifact_id;
          // First chunk id and number of chunks. A shard planned here holds consecutive ids, so
          // chunks 64 to 127 become {64, 64}.
          r.chunk_range = {shard.chunk_ids.empty() ? 0u : shard.chunk_ids.front(),
                           static_cast<uint32_t>(shard.chunk_ids.size())};
          r.chunk_ids = shard.chunk_ids;
          r.bytes = shard.size_bytes;
          r.workload_id = task.task_id;
        } else if (state == ts::kCopying) {
          step.kind = RemoteStep::Kind::kRegister;
          components::MemoryTierLeaseAck& a = step.ack;
          a.lease_id = target.lease_id;
          a.node_id = target.node_id;
          a.artifact_id = task.artifact_id;
          a.chunk_ids = shard.chunk_ids;
          a.chunk_range = {shard.chunk_ids.empty() ? 0u : shard.chunk_ids.front(),
                           static_cast<uint32_t>(shard.chunk_ids.size())};
          a.bytes = shard.size_bytes;
          a.request_id = task.task_id;
          step.artifact_id = task.artifact_id;
          step.node_id = target.node_id;
          step.size_bytes = shard.size_bytes;
          step.max_concurrency = max_concurrency_.load();
        } else {
          continue;
        }
        steps.push_back(std::move(step));
      }
    }
  }
}

void PersistenceManager::collect_source_lookups_(std::vector<SourceLookup>& lookups) {
  if (store_ == nullptr) return;  // the write fails "store_engine_unavailable" first
  for (const auto& [id, task] : tasks_) {
    if (task.state != ps::kRunning) continue;  // a PENDING task starts no write this tick
    for (size_t s = 0; s < task.shards.size(); ++s) {
      const PersistenceShardState& shard = task.shards[s];
      if (finished_shard(shard.state)) continue;
      for (size_t t = 0; t < shard.targets.size(); ++t) {
        const PersistenceTargetState& target = shard.targets[t];
        // Matches the condition under which step_disk_target_ starts a write: still PENDING and
        // with no job. A wider one would take holds on replicas that no job uses.
        if (!target.is_shared_disk || target.state != ts::kPending || target.disk_write) continue;
        SourceLookup lookup;
        lookup.key = step_key(id, s, t);
        lookup.source_id =
            task.source_artifact_id.empty() ? task.artifact_id : task.source_artifact_id;
        lookups.push_back(std::move(lookup));
      }
    }
  }
}

void PersistenceManager::advance_tasks_(TickWork& work) {
  // First, so that a task whose line was lost writes it again in this same tick and not a tick
  // later.
  forget_lost_log_lines_();
  const int64_t min_interval_ns = report_interval_ns_();
  for (auto& [id, task] : tasks_) {
    if (ps::is_terminal(task.state)) {
      // A terminal report the store did not take goes again, at most once per interval: terminal
      // tasks are never stepped again, so one lost send would leave the store holding the task
      // RUNNING for ever (its outcome lost).
      if (task.terminal_report_pending && work.client != nullptr &&
          work.now_ns - task.last_report_at >= min_interval_ns) {
        work.reports.push_back(make_report(task));
        task.last_report_at = work.now_ns;
      }
      continue;
    }
    advance_task_(task, work);
  }
  // Those that finished in one tick, in the order they were started.
  std::sort(work.finished.begin(), work.finished.end());
  // Only after the loop, when the finished ids are sorted. The lookup cannot miss, as the mutex
  // has been held since the ids were noted and nothing here forgets a task.
  for (const std::string& id : work.finished) keep_finished_(tasks_.at(id));
}

void PersistenceManager::advance_task_(PersistenceTaskState& task, TickWork& work) {
  // The first tick of a task only marks it RUNNING. No remote call or source was collected for it
  // while it was PENDING, so its targets are stepped from the next tick on.
  if (task.state == ps::kPending) {
    task.state = ps::kRunning;
    for (PersistenceShardState& shard : task.shards) {
      shard.state = ps::kRunning;
      shard.progress = 0;
    }
    sync_degraded_reasons(task);
    task.progress = mean_progress(task);
    progress_histogram_->record(task.progress, {});
    // Not logged: a restart replays the task as PENDING, and this step runs again.
    queue_status_report_(task, work);
    return;
  }
  bool degraded = !task.degraded_reason.empty();
  bool all_done = true;
  bool any_failed = false;
  // Before the shards, for two reasons. A location registered by the finished job lets their disk
  // targets turn COMPLETE in this same tick, and a failure under MUST marks the shards FAILED so
  // that execute_shard_ leaves them alone.
  if (task.persist_to_shared_disk) apply_finish_result_(task, any_failed);
  for (size_t s = 0; s < task.shards.size(); ++s) {
    execute_shard_(task, s, work);
    const PersistenceShardState& shard = task.shards[s];
    degraded = degraded || shard.state == ps::kDegraded || !shard.degraded_reason.empty();
    // A failed shard keeps this false, but any_failed is looked at first below, so the task then
    // ends FAILED and does not stay RUNNING.
    all_done = all_done && (shard.state == ps::kDegraded || shard.state == ps::kSuccess);
    any_failed = any_failed || shard.state == ps::kFailed;
  }
  // After the shards, because it reads what their disk targets have just become. When the last
  // part is found written, the directory's finish can start in the same tick.
  if (task.persist_to_shared_disk) complete_shared_disk_(task, work, any_failed);
  // Queued whatever the verdict: a failed task may still have completed a copy of one kind.
  // record_durability_ raises only the flags that the task's targets support.
  work.durability_tasks.push_back(task.task_id);
  if (any_failed) {
    if (task.last_error.empty()) {
      for (const PersistenceShardState& shard : task.shards) {
        if (!shard.last_error.empty()) {
          task.last_error = shard.last_error;
          break;
        }
      }
      if (task.last_error.empty()) task.last_error = "one or more persistence shards failed";
    }
    // Must come before the state is set, since sync_degraded_reasons does nothing for a task
    // already FAILED.
    sync_degraded_reasons(task);
    task.state = ps::kFailed;
  } else {
    sync_degraded_reasons(task);
    // Degraded is a final state, so it is given only once all shards are done. A task with one
    // finished shard and one running stays RUNNING even if a reason is already known.
    task.state = !all_done ? ps::kRunning : degraded ? ps::kDegraded : ps::kSuccess;
  }
  task.progress = mean_progress(task);
  if (ps::is_terminal(task.state) && task.active_counted && !task.finished_counted) {
    active_gauge_->add(-1, {});
    task.finished_counted = true;
    end_unfinished_(task.task_id);
    work.finished.push_back(task.task_id);
    if (task.state == ps::kFailed) record_error_("task");
  }
  progress_histogram_->record(task.progress, {});
  refresh_shared_disk_copy_(task);
  queue_status_report_(task, work);
  // Last, so that the line holds the state, errors and progress this tick arrived at. A line built
  // earlier would make a replay repeat work or show a stale state.
  append_task_log_(task, &work);
}

// What the targets of one shard came to in one tick; the fold reads it.
struct PersistenceManager::ShardTally {
  std::string first_remote_error;
  std::string first_disk_error;
  size_t finished = 0;
  double progress_sum = 0;
  bool remote_seen = false;
  bool disk_seen = false;
  bool remote_success = false;
  bool remote_terminal_failure = false;
  bool disk_success = false;
  bool disk_failure = false;
  // A target without a node id. The fold fails the shard for it whatever the requirements are.
  bool missing_target = false;

  // Called for each target that is settled, failed ones included, and each adds a full 1 to the
  // progress. A shard's progress of 1.0 thus means that nothing is left to wait for, not that
  // every copy was made.
  void finish() {
    ++finished;
    progress_sum += 1;
  }
  // Keeps the earliest reason. The targets are stepped in order, so the recorded one is that of
  // the first target that gave one.
  static void first(std::string& slot, const std::string& reason) {
    if (slot.empty()) slot = reason;
  }
};

void PersistenceManager::execute_shard_(PersistenceTaskState& task, size_t shard_pos,
                                        TickWork& work) {
  PersistenceShardState& shard = task.shards[shard_pos];
  // A finished shard is not stepped again, so its state, errors and progress stay as they were
  // when it ended.
  if (finished_shard(shard.state)) return;
  ShardTally tally;
  for (size_t index = 0; index < shard.targets.size(); ++index) {
    PersistenceTargetState& t = shard.targets[index];
    if (t.is_shared_disk) {
      step_disk_target_(task, shard, t, step_key(task.task_id, shard_pos, index), work);
      // Tallied after its step, so the tally sees the state reached in this tick. Remote targets
      // are tallied within their own step.
      tally_disk_target_(t, tally);
    } else {
      step_remote_target_(task, shard_pos, index, tally, work);
    }
  }
  fold_shard_(task, shard, tally);
}

void PersistenceManager::tally_disk_target_(const PersistenceTargetState& t, ShardTally& tally) {
  tally.disk_seen = true;
  if (disk_target_done(t.state)) {
    tally.finish();
    tally.disk_success = true;
  } else if (t.state == ts::kFailed) {
    tally.finish();
    tally.disk_failure = true;
    ShardTally::first(tally.first_disk_error, t.degraded_reason);
  } else if (t.disk_write != nullptr) {
    const uint64_t total = t.disk_write->total_bytes;
    // The share written so far: 64 of 256 MiB adds 0.25, and beside one settled target the shard
    // then stands at (0.25 + 1) / 2 = 0.625. The target is not counted as finished, so a part
    // fully written but not yet registered keeps the shard RUNNING.
    tally.progress_sum +=
        total == 0 ? 0.0
                   : std::min(1.0, static_cast<double>(t.disk_write->bytes_written.load()) /
                                       static_cast<double>(total));
  }
}

// Moves one memory target by at most one call per tick. It is granted a lease and turns COPYING,
// and a later tick acknowledges the lease and registers the replica. A failure on the way cools
// down and starts again from the lease. Targets on this node complete without a call.
void PersistenceManager::step_remote_target_(PersistenceTaskState& task, size_t shard_pos,
                                             size_t index, ShardTally& tally, TickWork& work) {
  PersistenceTargetState& t = task.shards[shard_pos].targets[index];
  const bool remote = !t.node_id.empty() && t.node_id != node_label_;
  if (remote) tally.remote_seen = true;
  auto fail_for_good = [&] {
    tally.finish();
    tally.remote_terminal_failure = true;
    ShardTally::first(tally.first_remote_error, t.degraded_reason);
  };
  // The retry step after a failed lease request or registration: 2, then 4 ticks of cooling
  // down; the third failure is final.
  auto retry = [&] {
    t.attempts += 1;
    t.cooldown_ticks = retry_cooldown(t.attempts);
    if (t.attempts >= kMaxAttempts) fail_for_good();
  };
  // This tick's remote call for the target, made before the tick took the mutex.
  auto result = [&](RemoteStep::Kind kind) -> const RemoteStep* {
    auto it = work.results.find(step_key(task.task_id, shard_pos, index));
    // Null when the target had no call this tick, or one of another kind. The callers then leave
    // the target as it is, since acting on the wrong kind would read a result that was never
    // filled in.
    return it == work.results.end() || it->second->kind != kind ? nullptr : it->second;
  };

  int32_t state = t.state;
  if (state == ts::kComplete || state == ts::kSkipped) {
    tally.finish();
    if (remote) tally.remote_success = true;
    return;
  }
  if (state == ts::kFailed) {
    // Repeated each tick while the shard runs, because the tally starts empty every time and must
    // hear of the final failure again.
    if (t.attempts >= kMaxAttempts) return fail_for_good();
    if (t.cooldown_ticks > 0) {
      t.cooldown_ticks -= 1;
      return;
    }
    // Falls through to the lease request below. With a cooldown of 2, the two next ticks count it
    // down, and the third asks again.
    t.state = state = ts::kPending;
  } else if (t.cooldown_ticks > 0) {
    t.cooldown_ticks -= 1;
    return;
  }
  if (state == ts::kCopying) {
    if (!remote) {
      t.state = ts::kComplete;
      return tally.finish();
    }
    absl::Status registered =
        absl::FailedPreconditionError("global store unavailable for remote registration");
    if (work.client != nullptr) {
      const RemoteStep* step = result(RemoteStep::Kind::kRegister);
      if (step == nullptr) return;  // not due this tick
      registered = step->ack_status;
      if (step->ack_status.ok()) {
        t.lease_acked = true;
        registered = step->register_status;
      }
    }
    if (registered.ok()) {
      t.replica_registered = true;
      t.state = ts::kComplete;
      tally.finish();
      tally.remote_success = true;
      return;
    }
    // A failed registration does not repeat the registration alone: the target goes through FAILED
    // to PENDING, so the next try asks for a new lease, whose id replaces the old one.
    t.state = ts::kFailed;
    t.degraded_reason = std::string(registered.message());
    record_retry_("register");
    return retry();
  }
  // UNSPECIFIED or PENDING.
  if (t.node_id.empty()) {
    t.state = ts::kFailed;
    t.degraded_reason = "missing_target";
    ShardTally::first(tally.first_remote_error, t.degraded_reason);
    tally.finish();
    tally.missing_target = true;
    return;
  }
  if (!remote) {  // this daemon already holds the bytes
    t.state = ts::kComplete;
    return tally.finish();
  }
  if (work.client == nullptr) {
    // Counted as final in this tick's tally, but attempts is not raised. If the shard stays
    // unfinished for another target's sake, a later tick turns this one PENDING and tries again.
    t.state = ts::kFailed;
    t.degraded_reason = "global_store_unavailable";
    return fail_for_good();
  }
  const RemoteStep* step = result(RemoteStep::Kind::kLease);
  if (step == nullptr) return;
  if (step->lease.ok()) {
    t.lease_id = step->lease->lease_id;
    // Only the lease is in hand. The registration is collected by the next tick, since this tick's
    // calls are already made.
    t.state = ts::kCopying;
    t.cooldown_ticks = 0;
    return;
  }
  t.state = ts::kFailed;
  t.degraded_reason = "lease_denied";
  ShardTally::first(tally.first_remote_error, t.degraded_reason);
  record_retry_("lease");
  retry();
}

// Turns the tally into the shard's state. A requirement of MUST can fail the shard and one of
// SHOULD can degrade it. A failure is declared as soon as it is certain, without waiting for the
// other targets, whereas success or degraded needs all of them settled.
void PersistenceManager::fold_shard_(const PersistenceTaskState& task, PersistenceShardState& shard,
                                     ShardTally& tally) {
  const uint8_t r = task.remote_requirement;
  const uint8_t d = task.shared_disk_requirement;
  const size_t n = shard.targets.size();
  // The mean over the targets. A shard without targets counts as complete, which also avoids a
  // division by zero.
  shard.progress = n == 0 ? 1.0 : tally.progress_sum / static_cast<double>(n);
  // One success outweighs any number of final failures of the same kind: of two remote targets,
  // one complete and one failed for good is enough. While nothing has finally failed this is true
  // as well, so a shard still at work is not condemned early.
  const bool remote_ok = !tally.remote_terminal_failure || tally.remote_success;
  const bool disk_ok = !tally.disk_failure || tally.disk_success;
  // A required kind with no target at all would otherwise end with the bare "target_failed", so
  // the reason is supplied here.
  if (r >= requirement::kShould && !tally.remote_seen) {
    ShardTally::first(tally.first_remote_error, "remote_target_missing");
  }
  if (d >= requirement::kShould && !tally.disk_seen) {
    ShardTally::first(tally.first_disk_error, "shared_disk_target_missing");
  }
  const bool failed = tally.missing_target ||
                      (r == requirement::kMust && (!tally.remote_seen || !remote_ok)) ||
                      (d == requirement::kMust && (!tally.disk_seen || !disk_ok));
  const bool degraded = !shard.degraded_reason.empty() ||
                        (r == requirement::kShould && (!tally.remote_seen || !remote_ok)) ||
                        (d == requirement::kShould && (!tally.disk_seen || !disk_ok));
  // A remote reason is preferred to a disk one, whichever kind caused the verdict.
  const std::string chosen = !tally.first_remote_error.empty() ? tally.first_remote_error
                             : !tally.first_disk_error.empty() ? tally.first_disk_error
                                                               : std::string("target_failed");
  if (failed && shard.last_error.empty()) shard.last_error = chosen;
  if (degraded && shard.degraded_reason.empty()) shard.degraded_reason = chosen;
  if (failed) {
    shard.state = ps::kFailed;
  } else if (tally.finished == n) {
    // A reason on the task, such as a degraded plan, marks the shard degraded even when all its
    // own targets succeeded.
    shard.state = degraded || !task.degraded_reason.empty() ? ps::kDegraded : ps::kSuccess;
  } else {
    shard.state = ps::kRunning;
  }
}

void PersistenceManager::step_disk_target_(PersistenceTaskState& task,
                                           const PersistenceShardState& shard,
                                           PersistenceTargetState& t, const std::string& key,
                                           TickWork& work) {
  if (disk_target_done(t.state) || t.state == ts::kFailed) return;
  if (t.disk_write != nullptr) {
    DiskWriteState& w = *t.disk_write;
    // The flag is checked before the outcome is read under its lock: until the job sets it, the
    // outcome is not final, and only the byte count says how far the write is.
    if (!w.done.load()) {
      t.state = ts::kCopying;
      return;
    }
    absl::Status outcome;
    {
      absl::MutexLock lock(&w.mu);
      outcome = w.outcome;
      // Both flags are taken over even if the write failed: the directory or the link may have
      // been made before the error, and a later part need not make the link again.
      if (w.directory_ready) task.disk_directory_ready = true;
      if (w.linked) task.by_key_linked = true;
    }
    // This branch runs on every tick until the location is registered. The flag lets it clear
    // link_job_running once only; cleared again, it could deny a link job that another shard's
    // write has started since.
    if (w.makes_link && !w.link_released) {
      w.link_released = true;
      task.link_job_running = false;
    }
    if (!outcome.ok()) {
      // Final for this target: a FAILED disk target is not stepped again, so a part write is not
      // repeated within the task.
      t.state = ts::kFailed;
      t.degraded_reason = persistence_error_code(outcome, 0);
      t.disk_write.reset();
      return;
    }
    // A written part is not yet a copy others can find, so the target waits in COPYING until the
    // location is registered. Its write state is kept, as complete_shared_disk_ reads the outcome
    // from it.
    t.state = task.disk_location_registered ? ts::kComplete : ts::kCopying;
    return;
  }
  if (t.state != ts::kPending) return;  // UNSPECIFIED or COPYING without a write: nothing
  absl::Status started = start_disk_write_(task, shard, t, key, work);
  if (!started.ok()) {
    t.state = ts::kFailed;
    t.degraded_reason = persistence_error_code(started, 0);
  }
}

// Prepares the write of one part and queues it in the tick's work; nothing touches the disk here,
// as the mutex is held. An error makes the caller fail the target, whereas OK without a job leaves
// it PENDING for the next tick.
absl::Status PersistenceManager::start_disk_write_(PersistenceTaskState& task,
                                                   const PersistenceShardState& shard,
                                                   PersistenceTargetState& target,
                                                   const std::string& key, TickWork& work) {
  if (store_ == nullptr) return absl::FailedPreconditionError("store_engine_unavailable");
  MG_ASSIGN_OR_RETURN(const std::string rel, fix_disk_relative_path_(task));
  MG_ASSIGN_OR_RETURN(std::vector<std::string> directory, paths::relative_components(rel));
  // A guard nothing reaches: the constructor puts a runtime of its own in place of a null one.
  if (runtime_ == nullptr) return absl::FailedPreconditionError("async_runtime_unavailable");
  const std::string source_id =
      task.source_artifact_id.empty() ? task.artifact_id : task.source_artifact_id;
  auto found = work.sources.find(key);
  // A target that turned PENDING after the lookups were made waits for the next tick's.
  if (found == work.sources.end()) return absl::OkStatus();
  SourceLookup& source = *found->second;
  if (!source.replica.ok() && !source.lease) {
    LOG(WARNING) << "persistence.shared_disk_source_unavailable artifact_id=" << task.artifact_id
                 << " source_artifact_id=" << source_id << " status=" << source.replica.status();
    return source.replica.status();
  }
  // Shared by the job and the target. The target may drop its reference while the job still runs,
  // and the job must then have a live object to report to.
  auto state = std::make_shared<DiskWriteState>();
  state->total_bytes = shard.size_bytes;
  const std::string part = paths::part_file_name(shard.shard_idx);
  state->part_path = (storage_path_ / rel / part).string();

  PartWriteJob job;
  job.store = store_;
  job.lip = lip_;
  job.storage_path = storage_path_;
  job.directory = std::move(directory);
  job.part_name = part;
  job.artifact_id = task.artifact_id;
  job.source_id = source_id;
  if (source.replica.ok()) {
    job.replica = *std::move(source.replica);  // moved, not copied: no hold is taken here
    // Marks the hold as gone, so that a second use of the same lookup could not take a moved-from
    // replica for a valid one.
    source.replica = absl::FailedPreconditionError("taken by a part write");
    source.lease = false;
  } else {
    job.from_lease = true;
  }
  job.offset = shard.byte_range_start;
  job.length = shard.size_bytes;
  // The parts of a task are written by separate jobs, but one link is enough. The first part
  // started takes it on, the others see link_job_running, and if that job ends without a link, a
  // part started later may try again.
  if (!task.key_hint.empty() && !task.by_key_linked && !task.link_job_running) {
    const std::string link_rel = paths::by_key_relative_path(cluster_id_, task.key_hint);
    absl::StatusOr<std::vector<std::string>> link_dir = paths::relative_components(link_rel);
    // A key that gives no usable path costs only the link; the part is written all the same.
    if (link_dir.ok()) {
      job.link_directory = *std::move(link_dir);
      job.link_first_name = absl::StrCat(paths::format_utc_millis_timestamp(clocks_.wall()), "_",
                                         paths::by_key_name_tag(task.artifact_id));
      // A relative target keeps the link valid when the storage path is mounted elsewhere: for a
      // directory "a/b/x" linked from "a/k" it is "../b/x". If no relative form exists the result
      // is empty, and the full path is used.
      job.link_target = std::filesystem::path(rel).lexically_relative(link_rel);
      if (job.link_target.empty()) job.link_target = storage_path_ / rel;
      state->makes_link = true;
      task.link_job_running = true;
    }
  }
  job.state = state;
  // The job's state is attached to the target before the job is launched, so the next tick finds
  // it there and neither looks up a source nor starts a second write for the same part.
  target.disk_write = std::move(state);
  target.state = ts::kCopying;
  work.part_jobs.push_back(std::move(job));
  return absl::OkStatus();
}

void PersistenceManager::apply_finish_result_(PersistenceTaskState& task, bool& any_failed) {
  // Without a finish job, or while one runs, there is nothing to take over, and
  // complete_shared_disk_ starts no other in the meantime.
  if (task.disk_finish == nullptr || !task.disk_finish->done.load()) return;
  DiskFinishState& f = *task.disk_finish;
  absl::Status outcome;
  int stage = 0;
  {
    absl::MutexLock lock(&f.mu);
    // Progress is kept even when the job failed. If the files were written and only the
    // registration was refused, the next finish begins at stage 2 and does not write them again.
    if (f.metadata_written) task.disk_metadata_written = true;
    if (f.location_registered) task.disk_location_registered = true;
    outcome = f.outcome;
    stage = f.stage;
  }
  // Dropped whatever the outcome was, which is what allows complete_shared_disk_ to start another
  // finish, possibly in this same tick.
  task.disk_finish.reset();
  if (!outcome.ok()) {
    LOG(WARNING) << "persistence.shared_disk_finish_failed task_id=" << task.task_id
                 << " stage=" << stage << " status=" << outcome;
    record_disk_completion_failure_(task, outcome, persistence_error_code(outcome, stage),
                                    any_failed);
  }
}

void PersistenceManager::record_disk_completion_failure_(PersistenceTaskState& task,
                                                         const absl::Status& failure,
                                                         const std::string& code,
                                                         bool& any_failed) {
  if (task.shared_disk_requirement == requirement::kMust) {
    if (task.last_error.empty()) task.last_error = code;
    for (PersistenceShardState& shard : task.shards) {
      // Fails all shards at once, also those already successful, because parts without a
      // registered location do not make the copy that was required.
      shard.state = ps::kFailed;
      if (shard.last_error.empty()) shard.last_error = code;
    }
    any_failed = true;
    return;
  }
  if (task.shared_disk_requirement == requirement::kShould) {
    if (task.degraded_reason.empty()) task.degraded_reason = code;
    for (PersistenceShardState& shard : task.shards) {
      if (shard.degraded_reason.empty()) shard.degraded_reason = code;
    }
  }
  // May or should: the completion is tried again on the next tick, for as long as the task is
  // unfinished, while the failure is one a later try can mend (the global store away or slow).
  // A failure no retry mends (a refused descriptor, a path the store will never take) fails the
  // shared-disk targets after the third try and the fold decides what that means: retried on
  // every tick it would keep the task RUNNING for ever, with its record and the DRAM copy the
  // eviction filter holds for it, writing a WARNING twice a second.
  // Not counted as a retry: that counter is the lease and registration calls' alone.
  if (absl::IsUnavailable(failure) || absl::IsDeadlineExceeded(failure)) return;
  for (PersistenceShardState& shard : task.shards) {
    for (PersistenceTargetState& t : shard.targets) {
      // The tries are counted on each disk target, though it is the whole directory that failed.
      // The targets are written to the log with the task, and the fold judges shards by their
      // targets.
      if (!t.is_shared_disk || t.state == ts::kFailed) continue;
      t.attempts += 1;
      if (t.attempts >= kMaxAttempts) {
        t.state = ts::kFailed;
        t.degraded_reason = code;
        // The write state goes too, and with the target FAILED complete_shared_disk_ finds the
        // shard not ready, so no further finish is started.
        t.disk_write.reset();
      }
    }
  }
}

// Starts the finish of the directory once every part is on disk. It runs each tick and returns
// early while a finish is running, while a part is unwritten or failed, and once the location is
// registered.
void PersistenceManager::complete_shared_disk_(PersistenceTaskState& task, TickWork& work,
                                               bool& any_failed) {
  if (task.disk_finish != nullptr) return;  // its result comes on a later tick
  for (PersistenceShardState& shard : task.shards) {
    std::optional<bool> ready;
    for (PersistenceTargetState& t : shard.targets) {
      if (!t.is_shared_disk) continue;
      // The first disk target with a verdict speaks for the shard; one still being written gives
      // none.
      if (ready.has_value()) continue;
      if (t.state == ts::kFailed) {
        ready = false;
      } else if (t.disk_write != nullptr && t.disk_write->done.load()) {
        // The outcome is asked of the write itself, since the target stays COPYING until the
        // registration and its state alone would not show that the part is written.
        absl::MutexLock lock(&t.disk_write->mu);
        ready = t.disk_write->outcome.ok();
      } else if (disk_target_done(t.state)) {
        // Reached by a target without a write state, as after a replay, where only the logged
        // state tells that the part is complete.
        ready = true;
      }
    }
    // No verdict counts as not ready, so a shard without a disk target holds the finish back as a
    // failed one does.
    if (!ready.value_or(false)) return;
  }
  if (task.disk_location_registered) return;
  // Names the step that comes next, 1 for the JSON files and 2 for the registration, so that a
  // path error is recorded under the step it stopped.
  const int stage = task.disk_metadata_written ? 2 : 1;
  absl::StatusOr<std::string> rel = resolve_disk_relative_path_(task);
  if (!rel.ok()) {
    record_disk_completion_failure_(task, rel.status(), persistence_error_code(rel.status(), stage),
                                    any_failed);
    return;
  }
  absl::StatusOr<std::vector<std::string>> parts = paths::relative_components(*rel);
  if (!parts.ok()) return;  // resolve checked it
  DirectoryFinishJob job;
  job.state = std::make_shared<DiskFinishState>();
  job.store = store_;
  job.client = global_store_;
  job.storage_path = storage_path_;
  job.directory = *std::move(parts);
  job.relative_path = *rel;
  job.cluster_id = cluster_id_;
  job.artifact_id = task.artifact_id;
  job.source_id = task.source_artifact_id;
  job.total_size = task.total_size_bytes;
  for (const PersistenceShardState& shard : task.shards) {
    job.shards.push_back({shard.shard_idx, shard.size_bytes});
  }
  job.metadata_written = task.disk_metadata_written;
  // Holds the place of the running finish. Until apply_finish_result_ clears it, later ticks start
  // no second job on the same directory.
  task.disk_finish = job.state;
  work.finish_jobs.push_back(std::move(job));
}

// Queues a report if anything in the fingerprint changed, if the task has ended, if none was sent
// before, or if the interval has passed. A stalled task is thus still reported once per interval,
// while a changing one may be reported at every tick.
void PersistenceManager::queue_status_report_(PersistenceTaskState& task, TickWork& work) {
  if (work.client == nullptr) return;
  const int64_t min_interval_ns = report_interval_ns_();
  const uint64_t hash = std::hash<std::string>{}(report_fingerprint(task));
  if (task.last_report_at != 0 && hash == task.last_report_hash && !ps::is_terminal(task.state) &&
      work.now_ns - task.last_report_at < min_interval_ns) {
    return;
  }
  work.reports.push_back(make_report(task));
  // Noted when the report is queued and not when it is delivered, so a lost report of an unchanged
  // running task is made up for only after the interval.
  task.last_report_hash = hash;
  task.last_report_at = work.now_ns;
}

// ---------------------------------------------------------------------------------------------
// Jobs.

bool PersistenceManager::begin_job_() {
  absl::MutexLock lock(&jobs_mu_);
  if (!accepting_jobs_) return false;
  ++jobs_running_;
  return true;
}

// Must be the job's last use of the manager: once the count reaches 0 the destructor may go on and
// free it.
void PersistenceManager::end_job_() {
  absl::MutexLock lock(&jobs_mu_);
  --jobs_running_;
}

// Waits until no job is counted, but does not stop new ones from being started. Their results show
// in the tasks only after a further tick.
void PersistenceManager::wait_for_jobs() {
  absl::MutexLock lock(&jobs_mu_);
  jobs_mu_.Await(absl::Condition(
      +[](int* running) { return *running == 0; }, &jobs_running_));
}

// Hands the queued jobs to the executor without holding the task mutex. A job that cannot start is
// finished here with an error, for otherwise its done flag would never be set and its target or
// task would wait for it without end.
void PersistenceManager::launch_jobs_(TickWork& work) {
  common::Executor::KeepAlive executor = runtime_->cpu_executor();
  auto unavailable = absl::UnavailableError("async_runtime_unavailable");
  for (PartWriteJob& job : work.part_jobs) {
    if (!executor || !begin_job_()) {
      {
        absl::MutexLock lock(&job.state->mu);
        job.state->outcome = unavailable;
      }
      // Set after the outcome is stored, as the tick reads the outcome once it sees this flag. A
      // part write refused this way fails its target on the next tick.
      job.state->done.store(true);
      continue;
    }
    // The raw pointer stays valid because the job was counted by begin_job_ and the destructor
    // waits for that count. The job is moved in, so the replica hold it may carry lives as long as
    // the write needs it.
    executor->add([this, job = std::move(job)]() mutable {
      run_part_write(std::move(job));
      end_job_();
    });
  }
  for (DirectoryFinishJob& job : work.finish_jobs) {
    if (!executor || !begin_job_()) {
      {
        absl::MutexLock lock(&job.state->mu);
        job.state->outcome = unavailable;
        // Recorded so that the failure is named after the step that was due. As the status is
        // Unavailable, a finish that is not a must is tried again on later ticks without using up
        // its attempts.
        job.state->stage = job.metadata_written ? 2 : 1;
      }
      job.state->done.store(true);
      continue;
    }
    executor->add([this, job = std::move(job)]() mutable {
      run_directory_finish(std::move(job));
      end_job_();
    });
  }
}

}  // namespace marrowgate::daemon
