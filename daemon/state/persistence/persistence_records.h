#pragma once

// The records of persistence tasks: a task copies one artifact, cut into shards, to placement
// targets (other nodes' memory tiers and this daemon's shared-disk copy). Plain values, owned by
// the persistence manager, handed out as copies. The numbers of the enumerations are those of the
// wire (PersistenceState, PlacementTargetState, PlacementPolicy, PolicyLayout) and of the task
// log, so they never change.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"

namespace marrowgate::daemon {

using VerifiedContentDescriptor = store::runtime::ingestion::VerifiedContentDescriptor;

namespace persistence_state {
inline constexpr int32_t kUnspecified = 0;
inline constexpr int32_t kPending = 1;
inline constexpr int32_t kRunning = 2;
inline constexpr int32_t kDegraded = 3;  // 3, 4 and 5 are terminal
inline constexpr int32_t kSuccess = 4;
inline constexpr int32_t kFailed = 5;
inline bool is_terminal(int32_t state) { return state >= kDegraded && state <= kFailed; }
}  // namespace persistence_state

namespace target_state {
inline constexpr int32_t kUnspecified = 0;
inline constexpr int32_t kPending = 1;
inline constexpr int32_t kCopying = 2;
inline constexpr int32_t kComplete = 3;
inline constexpr int32_t kFailed = 4;
inline constexpr int32_t kSkipped = 5;
}  // namespace target_state

namespace placement_policy {
inline constexpr int32_t kUnspecified = 0;
inline constexpr int32_t kLocalOnly = 1;
inline constexpr int32_t kReplicated = 2;
inline constexpr int32_t kSharded = 3;
}  // namespace placement_policy

namespace policy_layout {
inline constexpr int32_t kAuto = 1;
inline constexpr int32_t kUnsharded = 2;
inline constexpr int32_t kSharded = 3;
}  // namespace policy_layout

// Requirement levels of a task for its remote and shared-disk copies.
namespace requirement {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kMay = 1;
inline constexpr uint8_t kShould = 2;
inline constexpr uint8_t kMust = 3;
}  // namespace requirement

// What a part write of one shard to the shared disk has done so far; shared by the target and the
// job that writes the part, never logged. The job adds to `bytes_written` and, when it ends,
// stores its outcome (and what it made of the directory) under `mu`, then sets `done`; a reader
// that sees `done` reads the rest under `mu`.
struct DiskWriteState {
  std::atomic<uint64_t> bytes_written{0};
  uint64_t total_bytes = 0;
  std::atomic<bool> done{false};
  std::string part_path;       // for messages
  bool makes_link = false;     // this job also makes the task's by-key link
  bool link_released = false;  // the tick has taken note that it ended (the tick's own field)

  absl::Mutex mu;
  absl::Status outcome ABSL_GUARDED_BY(mu);
  bool directory_ready ABSL_GUARDED_BY(mu) = false;  // the job made or found the directory
  bool linked ABSL_GUARDED_BY(mu) = false;           // the job made the task's by-key link
};

// What the job that finishes a task's shared-disk directory (its two JSON files, then its
// registration with the global store) has done; shared with the task, never logged.
struct DiskFinishState {
  std::atomic<bool> done{false};
  absl::Mutex mu;
  bool metadata_written ABSL_GUARDED_BY(mu) = false;
  bool location_registered ABSL_GUARDED_BY(mu) = false;
  absl::Status outcome ABSL_GUARDED_BY(mu);
  int stage ABSL_GUARDED_BY(mu) = 0;  // of a failure: 1 directory metadata, 2 registration
};

struct PersistenceTargetState {
  std::string node_id;
  std::string lease_id;
  int32_t state = target_state::kPending;
  std::string degraded_reason;
  bool is_shared_disk = false;  // this daemon's shared-disk copy, not a remote node
  uint32_t attempts = 0;        // failed attempts so far
  uint32_t cooldown_ticks = 0;  // ticks still to wait before the next attempt
  bool lease_acked = false;
  bool replica_registered = false;
  std::shared_ptr<DiskWriteState> disk_write;  // not logged
};

struct PersistenceShardState {
  std::string shard_id;  // "<artifact id>:<shard index>"
  uint32_t shard_idx = 0;
  uint64_t byte_range_start = 0;
  uint64_t byte_range_length = 0;
  uint64_t size_bytes = 0;  // equal to the length
  // Lower-case hex SHA-256 of "<artifact id>:<index>:<start>:<length>": names the byte range, it
  // is not a digest of the bytes.
  std::string content_digest;
  std::vector<uint32_t> chunk_ids;
  int32_t state = persistence_state::kPending;
  double progress = 0;
  std::string degraded_reason;
  std::string last_error;
  std::vector<PersistenceTargetState> targets;
};

struct PersistenceTaskState {
  std::string task_id;  // "persist-%016x"
  std::string plan_id;  // "plan-%016x", or the global store's plan id
  std::string artifact_id;
  std::string source_artifact_id;
  std::optional<VerifiedContentDescriptor> verified_content;
  std::string key_hint;
  int32_t placement_policy = placement_policy::kUnspecified;
  bool persist_to_shared_disk = false;
  uint8_t remote_requirement = requirement::kNone;
  uint8_t shared_disk_requirement = requirement::kNone;
  int32_t layout = policy_layout::kAuto;
  int32_t state = persistence_state::kPending;
  double progress = 0;
  std::string degraded_reason;
  std::string last_error;
  std::vector<PersistenceShardState> shards;
  uint64_t total_size_bytes = 0;
  // The shared-disk directory relative to the storage path; empty until the first part write
  // fixes it.
  std::string disk_relative_path;
  bool disk_directory_ready = false;
  bool disk_metadata_written = false;
  bool disk_location_registered = false;
  bool by_key_linked = false;

  // Not logged and not reported.
  bool active_counted = false;    // counted in mw_persist_tasks_active
  bool finished_counted = false;  // its terminal state has taken it out of that count
  uint64_t last_report_hash = 0;
  int64_t last_report_at = 0;  // steady clock ns; 0: never reported
  // A terminal report the global store did not take; resent on later ticks.
  bool terminal_report_pending = false;
  std::shared_ptr<DiskFinishState> disk_finish;  // the directory finish job in flight
  bool link_job_running = false;                 // a part write is making the by-key link
};

// Where a persistence task takes its bytes from.
struct PersistenceSource {
  std::string artifact_id;
  std::string source_artifact_id;
  uint64_t size_bytes = 0;
  std::optional<VerifiedContentDescriptor> verified_content;
};

// A task's complete copy on the shared disk.
struct SharedDiskCopy {
  std::string artifact_id;
  std::string location_id;  // "shared_disk:" + task id
  bool is_shared_disk = true;
  std::string task_id;
  std::string copy_id;  // the task id
  std::filesystem::path directory;
  std::optional<VerifiedContentDescriptor> verified_content;
};

// Per artifact: whether some task has put every shard of it on the shared disk, and on other
// nodes. Flags are only ever set while the daemon runs.
struct ArtifactDurability {
  bool shared_disk_durable = false;
  bool remote_durable = false;
};

}  // namespace marrowgate::daemon
