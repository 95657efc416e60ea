#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/core/owner_shares.h"
#include "daemon/state/persistence/persistence_records.h"
#include "daemon/state/persistence/persistence_task_log.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::common::otel {
class ICounter;
class IHistogram;
class IInt64UpDownCounter;
}  // namespace marrowgate::common::otel

namespace marrowgate::store::components {
class IGlobalStoreClient;
struct PersistenceStatusReport;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class BackgroundScheduler;
class IPersistenceStore;
class LipManager;

// The part write of one shard to the shared disk, as the tick hands it to a job.
struct PartWriteJob;
// The finish of a task's shared-disk directory (JSON files, then registration).
struct DirectoryFinishJob;

// Makes artifacts resident on this daemon durable: a task copies the artifact, cut into shards,
// to placement targets the global store chooses (other nodes' memory tiers, under memory-tier
// leases) and, when its policy asks, to an artifact directory on the cluster's shared disk. Tasks
// advance on the background scheduler's persistence tick, report to the global store, survive
// restarts through the task log, and answer queries by task id or artifact id. The stable DRAM
// cache asks is_artifact_durable before it drops an artifact; byte-artifact homes ask
// find_shared_disk_copy.
//
// Threads and locks: one mutex guards every task and setting. No global store call, file-system
// work, index fetch or hash runs under it: the tick collects the remote steps under the mutex,
// makes them without it and applies their results by task id; part writes and the finish of a
// directory run as jobs on the runtime's blocking executor and meet the tick only in their shared
// states (DiskWriteState, DiskFinishState). A line of the task log is synced before what it
// records counts: a task's creation before start() answers, a state before it is reported or
// claimed durable. The destructor waits for the jobs it started.
class PersistenceManager {
 public:
  using SourceResolver = std::function<absl::StatusOr<PersistenceSource>(const std::string&)>;
  // The steady clock of report throttling (nanoseconds) and the wall clock of by-key link names.
  struct Clocks {
    std::function<int64_t()> steady_ns;
    std::function<absl::Time()> wall;
  };

  // `scheduler` (may be null) gets the persistence tick (kind 5, every `tick_interval`); `lip` and
  // `store` may be null; `runtime` null gets one of the manager's own. `chunk_bytes` 0 plans
  // with 4 MiB chunks. Replays `task_log_path` (empty: no log) before returning.
  PersistenceManager(BackgroundScheduler* scheduler, LipManager* lip,
                     std::shared_ptr<IPersistenceStore> store,
                     std::shared_ptr<common::AsyncRuntime> runtime, uint64_t chunk_bytes,
                     std::chrono::milliseconds tick_interval, std::filesystem::path task_log_path,
                     Clocks clocks = {});
  ~PersistenceManager();
  PersistenceManager(const PersistenceManager&) = delete;
  PersistenceManager& operator=(const PersistenceManager&) = delete;

  // Wiring, once while the kernel builds (set_node_label also at every worker registration).
  void set_storage_path(std::filesystem::path path);
  void set_max_concurrency(uint32_t n);  // 0 counts as 1
  // The daemon's persistence retry limit, 0 counting as 1. A target's own remote attempts stay
  // at their fixed three; this only records the configured limit.
  void set_retry_limit(uint32_t n);
  void set_source_resolver(SourceResolver resolver);
  // Asks the client for its cluster id (without the mutex) and keeps both; null clears the client
  // and keeps the cluster id.
  void set_global_store(std::shared_ptr<store::components::IGlobalStoreClient> client);
  void set_node_label(std::string node_id);

  // The most tasks not yet finished at once, shared out by caller as the other client tables are
  // (OwnerShares: a quarter each, and the reserve for other users): each is kept, planned and
  // stepped by every tick until it ends, and a caller could otherwise start them without end.
  // Tasks replayed unfinished from the log count in all, charged to no caller.
  static constexpr uint64_t kMaxUnfinishedTasks = 1024;
  // The most finished tasks kept that hold nothing but their outcome: no copy on the shared disk
  // or on another node (whole or in part), no durability an artifact relies on. Past it the one
  // that finished first is forgotten, at once in memory and in the log at the next start (whose
  // replay keeps the same tasks), and a query for it answers as for an unknown task. A task that
  // holds a copy is kept: it is where that copy is found.
  static constexpr uint64_t kMaxFinishedTasks = 4096;

  // A new task for the artifact's resident copy, charged to `caller` until it finishes.
  // ResourceExhausted "unfinished persistence task capacity exceeded ..." (OwnerShares' words) at
  // the bound, before the source is looked up; FailedPrecondition "no stable DRAM replica or
  // active lease for artifact: ..." when no source is found (no task then); every later problem
  // is the returned task's state and texts.
  absl::StatusOr<PersistenceTaskState> start(const std::string& artifact_id,
                                             const store::ResolvedStorePolicy& policy,
                                             const std::string& key_hint,
                                             const ShareOwner& caller = ShareOwner::daemon());
  // A task as its last log line records it: the answer waits until that line is on disk, so a
  // state a caller was told is never replayed as an earlier one after a crash.
  std::optional<PersistenceTaskState> query_task(const std::string& task_id);
  std::optional<PersistenceTaskState> query_latest_for_artifact(const std::string& artifact_id);
  // Tests: called by each tick once its steps are applied, before their lines are synced. Set
  // before the first tick.
  void set_before_tick_sync_for_testing(std::function<void()> hook) {
    before_tick_sync_ = std::move(hook);
  }

  // A task's complete copy of the artifact on the shared disk (the given task's, else the newest
  // task's), its files checked now.
  std::optional<SharedDiskCopy> find_shared_disk_copy(
      const std::string& artifact_id, const std::optional<std::string>& task_id = {}) const;
  // Whether some task has made the artifact durable as the two flags ask.
  bool is_artifact_durable(const std::string& artifact_id, bool shared_disk_required,
                           bool remote_required) const;

  // One persistence tick (the scheduler's task body).
  void run_tick();

  // For tests: waits until no job the manager started is running.
  void wait_for_jobs();
  uint32_t max_concurrency() const { return max_concurrency_.load(); }
  uint32_t retry_limit() const { return retry_limit_.load(); }

 private:
  struct RemoteStep;
  struct SourceLookup;
  struct TickWork;
  struct ShardTally;

  absl::StatusOr<PersistenceSource> resolve_source_(const std::string& artifact_id);
  absl::StatusOr<PersistenceSource> resolve_stable_dram_source_(const std::string& artifact_id);
  PersistenceTaskState create_task_(const PersistenceSource& source,
                                    const store::ResolvedStorePolicy& policy,
                                    const std::string& key_hint, const ShareOwner& caller);
  // Gives back an unfinished task's place: `caller`'s (a start that made no unfinished task), or
  // that of the task that has finished.
  void give_back_unfinished_(const ShareOwner& caller) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void end_unfinished_(const std::string& task_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A finished task joins those kept for their outcome only, if it holds no copy. Past the bound
  // those that finished first are forgotten, up to the first whose terminal report is still owed
  // to the store (not while the tick walks the tasks).
  void keep_finished_(const PersistenceTaskState& task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void forget_finished_past_bound_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void forget_task_(const std::string& task_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  ArtifactDurability durability_of_(const PersistenceTaskState& task) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::vector<PersistenceShardState>> plan_shards_(const PersistenceSource& source,
                                                                  int32_t layout) const;
  void apply_placement_(PersistenceTaskState& task, std::vector<PersistenceShardState>& shards);

  // Replay and log.
  void replay_task_log_();
  void forget_lost_log_lines_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void append_task_log_(PersistenceTaskState& task, TickWork* work)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void insert_task_(PersistenceTaskState task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The task `find` names (called under mu_), copied, answered once its last line is synced.
  std::optional<PersistenceTaskState> answer_durable_(
      absl::FunctionRef<const PersistenceTaskState*()> find) ABSL_LOCKS_EXCLUDED(mu_);

  // The tick's phases.
  void collect_remote_steps_(std::vector<RemoteStep>& steps) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void collect_source_lookups_(std::vector<SourceLookup>& lookups)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void advance_tasks_(TickWork& work) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void advance_task_(PersistenceTaskState& task, TickWork& work) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One step of every target of the shard, then the fold of what they came to.
  void execute_shard_(PersistenceTaskState& task, size_t shard_pos, TickWork& work)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void step_remote_target_(PersistenceTaskState& task, size_t shard_pos, size_t index,
                           ShardTally& tally, TickWork& work) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static void tally_disk_target_(const PersistenceTargetState& target, ShardTally& tally);
  static void fold_shard_(const PersistenceTaskState& task, PersistenceShardState& shard,
                          ShardTally& tally);
  void step_disk_target_(PersistenceTaskState& task, const PersistenceShardState& shard,
                         PersistenceTargetState& target, const std::string& key, TickWork& work)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status start_disk_write_(PersistenceTaskState& task, const PersistenceShardState& shard,
                                 PersistenceTargetState& target, const std::string& key,
                                 TickWork& work) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The shared-disk completion of a task whose shards are all on disk (step B.3).
  void complete_shared_disk_(PersistenceTaskState& task, TickWork& work, bool& any_failed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void apply_finish_result_(PersistenceTaskState& task, bool& any_failed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void record_disk_completion_failure_(PersistenceTaskState& task, const absl::Status& failure,
                                       const std::string& code,
                                       bool& any_failed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void queue_status_report_(PersistenceTaskState& task, TickWork& work)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void send_status_reports_(TickWork& work);
  void launch_jobs_(TickWork& work);

  // Relative path of the task's directory (computed and kept when empty), checked.
  absl::StatusOr<std::string> fix_disk_relative_path_(PersistenceTaskState& task)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The task's directory relative to the storage path, without making anything or keeping a
  // computed path.
  absl::StatusOr<std::string> resolve_disk_relative_path_(const PersistenceTaskState& task) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // OK when `rel` is a plain relative path inside "clusters/<cluster id>"; FailedPrecondition
  // "disk_relative_path_missing" otherwise.
  absl::Status confine_to_cluster_(const std::string& rel) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // What the copy lookup needs to know without touching the disk.
  bool copy_candidate_(const PersistenceTaskState& task) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void refresh_shared_disk_copy_(const PersistenceTaskState& task)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void rebuild_shared_disk_index_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void record_durability_(const PersistenceTaskState& task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void index_task_(const PersistenceTaskState& task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void run_now_();
  // The least time between two equal reports of a task: the tick interval, at least 1 s.
  int64_t report_interval_ns_() const {
    return std::max<int64_t>(1000, tick_interval_.count()) * int64_t{1000000};
  }
  // Asks the global store for its cluster id again while it is unknown (at most once per report
  // interval): a store that was down when the manager was wired would otherwise fail every
  // shared-disk task with "cluster_id_missing" for the daemon's life.
  void refresh_cluster_id_();

  void record_error_(const std::string& stage);
  void record_retry_(const std::string& stage);

  // Jobs.
  bool begin_job_();
  void end_job_();

  LipManager* const lip_;
  const std::shared_ptr<IPersistenceStore> store_;
  const std::shared_ptr<common::AsyncRuntime> runtime_;
  const uint64_t chunk_bytes_;
  const std::chrono::milliseconds tick_interval_;
  BackgroundScheduler* const scheduler_;
  const Clocks clocks_;
  std::atomic<uint32_t> max_concurrency_{4};
  std::atomic<uint32_t> retry_limit_{4};
  std::atomic<uint64_t> next_task_seq_{0};
  PersistenceTaskLog log_;
  std::function<void()> before_tick_sync_;

  std::shared_ptr<common::otel::ICounter> errors_counter_;
  std::shared_ptr<common::otel::ICounter> retries_counter_;
  std::shared_ptr<common::otel::IInt64UpDownCounter> active_gauge_;
  std::shared_ptr<common::otel::IHistogram> progress_histogram_;

  // The scheduler's task reaches the manager through this gate; the destructor closes it (and
  // waits for a tick that runs).
  struct TickGate {
    absl::Mutex mu;
    PersistenceManager* manager ABSL_GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<TickGate> gate_;
  absl::Mutex tick_mu_;  // one tick at a time, also when tests call run_tick beside the scheduler

  mutable absl::Mutex mu_;
  std::shared_ptr<store::components::IGlobalStoreClient> global_store_ ABSL_GUARDED_BY(mu_);
  std::string node_label_ ABSL_GUARDED_BY(mu_) = "local";
  std::filesystem::path storage_path_ ABSL_GUARDED_BY(mu_);
  std::string cluster_id_ ABSL_GUARDED_BY(mu_);
  int64_t last_cluster_fetch_ns_ ABSL_GUARDED_BY(mu_) = 0;
  SourceResolver source_resolver_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, PersistenceTaskState> tasks_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::string> latest_task_by_artifact_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> tasks_by_artifact_
      ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> shared_disk_tasks_by_artifact_
      ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, ArtifactDurability> durable_artifacts_ ABSL_GUARDED_BY(mu_);
  // Tasks not yet finished (with those replayed so), and the caller each started one is charged to.
  OwnerShares unfinished_shares_ ABSL_GUARDED_BY(mu_){"unfinished persistence task",
                                                      kMaxUnfinishedTasks};
  uint64_t unfinished_tasks_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, ShareOwner> unfinished_callers_ ABSL_GUARDED_BY(mu_);
  // Finished tasks that hold only their outcome, in the order they finished (or were replayed).
  std::deque<std::string> outcome_only_ ABSL_GUARDED_BY(mu_);
  // Each task's last logged line: its hash (a line goes out only when it differs) and the log
  // sequence to sync before the state it records is answered (0: already on disk).
  struct LoggedLine {
    size_t hash = 0;
    uint64_t sequence = 0;
  };
  absl::flat_hash_map<std::string, LoggedLine> last_logged_ ABSL_GUARDED_BY(mu_);

  absl::Mutex jobs_mu_;
  int jobs_running_ ABSL_GUARDED_BY(jobs_mu_) = 0;
  bool accepting_jobs_ ABSL_GUARDED_BY(jobs_mu_) = true;
};

// The stable error code of a failed persistence step: the status message when it begins with
// "storage_path_missing", "cluster_id_missing" or "disk_relative_path_missing", else
// "disk_location_upsert_failed" for stage 2 (registration), else "shared_disk_write_failed".
std::string persistence_error_code(const absl::Status& status, int stage);

}  // namespace marrowgate::daemon
