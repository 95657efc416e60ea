#pragma once

// The persistence task log: JSON lines, one whole PersistenceTaskState per line, appended when a
// task is created and whenever a tick changes it, replayed when the manager is built (the last
// readable line of each task id wins) and then rewritten with one line per task.
//
// The file lies in the daemon's private runtime directory. It is opened without following a
// symbolic link and used only when it is a regular file of this process's user, so a planted link
// or a file of another user is neither read nor written. An exclusive flock on "<log>.lock" beside
// it (a file of its own, so the atomic rewrite, which replaces the log's inode, keeps the lock)
// keeps two daemons off one log: the second logs an error, replays read-only and appends nothing.
// Each write opens the file again (its parent directories made first, so a log directory removed
// while the daemon runs comes back with the next lines), writes each line in one write(2),
// fdatasyncs and closes it: a state the manager has answered must survive a crash, or a task told
// SUCCESS is replayed as RUNNING. What follows the last "\n" of the file (a torn line) is dropped
// by the replay's rewrite, or cut when the rewrite fails, so the next line never starts inside it.
// Lines a write could not put out are remembered as lost until the owner takes them, so that it
// writes those tasks' states again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/common/unique_fd.h"
#include "daemon/state/persistence/persistence_records.h"

namespace marrowgate::daemon {

// One task as a log line (compact JSON, keys in byte order, "\n" at the end). Strings that are not
// valid UTF-8 have their bad bytes replaced rather than failing.
std::string task_log_line(const PersistenceTaskState& task);
// A line (without its "\n") as a task; nothing for a line that is not valid JSON, holds a value of
// the wrong JSON type, or has an empty task id.
std::optional<PersistenceTaskState> parse_task_log_line(std::string_view line);

// Thread-safe: enqueue() may be called under the caller's lock (it takes only a short lock of its
// own and makes no system call); sync() writes and syncs outside it, in enqueue order.
class PersistenceTaskLog {
 public:
  // The longest line the replay reads: a task's line holds its shards with their chunk indexes,
  // a few bytes per chunk, so an artifact of two million chunks takes about 16 MB.
  static constexpr size_t kMaxLineBytes = size_t{64} << 20;

  // An empty path disables the log (no replay, no file). The replay skips a line longer than
  // `max_line_bytes` without holding it.
  explicit PersistenceTaskLog(std::filesystem::path path, size_t max_line_bytes = kMaxLineBytes);
  ~PersistenceTaskLog();
  PersistenceTaskLog(const PersistenceTaskLog&) = delete;
  PersistenceTaskLog& operator=(const PersistenceTaskLog&) = delete;

  // The folded tasks of the file, in the order their last lines appear; empty for a disabled or
  // refused log. Call once, first.
  std::vector<PersistenceTaskState> replay();
  // Replaces the file by one line per task (atomic rewrite); when that fails, cuts a torn tail.
  // Nothing without write access.
  void rewrite(const std::vector<std::string>& lines);

  // Queues one line (with its "\n"); the number to pass to sync(). 0 when nothing is written.
  uint64_t enqueue(std::string line);
  // Writes every line queued up to `sequence` (and any after it) and fdatasyncs the file. The
  // status of the first failed open, write or sync of this call; OK when there was nothing to do.
  // On failure every line of this write counts as lost (see take_lost_lines).
  absl::Status sync(uint64_t sequence);
  // Calls `lost` with each range [first, last] of sequences whose lines no write put on disk
  // since the last call, and forgets them. Takes only a short lock of its own.
  void take_lost_lines(absl::FunctionRef<void(uint64_t first, uint64_t last)> lost);

  // The log is read and written by this process (false: disabled, refused, or held by another).
  bool writable() const { return writable_; }
  const std::filesystem::path& path() const { return path_; }

  // Test hook: while set, the rewrite writes the replacement file through it in place of the
  // atomic write (a failing one stands for a directory that takes no new file). Process-wide;
  // pass null to clear.
  using AtomicWrite = absl::Status (*)(const std::filesystem::path& target, std::string_view bytes);
  static void set_atomic_write_for_testing(AtomicWrite write);

 private:
  void open_();
  void make_parent_directories_() const;
  absl::StatusOr<common::UniqueFd> open_for_append_() const;

  const std::filesystem::path path_;
  const size_t max_line_bytes_;
  common::UniqueFd lock_fd_;
  bool readable_ = false;
  bool writable_ = false;
  uint64_t tail_offset_ = 0;  // end of the last complete line the replay found

  absl::Mutex queue_mu_;
  std::vector<std::string> queued_ ABSL_GUARDED_BY(queue_mu_);
  uint64_t queued_through_ ABSL_GUARDED_BY(queue_mu_) = 0;

  absl::Mutex write_mu_;
  common::UniqueFd fd_ ABSL_GUARDED_BY(write_mu_);  // the file as the replay read it
  uint64_t synced_through_ ABSL_GUARDED_BY(write_mu_) = 0;

  absl::Mutex lost_mu_;
  // Ranges of sequences, ascending; adjacent ones are merged, so failing writes one after another
  // leave one range.
  std::vector<std::pair<uint64_t, uint64_t>> lost_ ABSL_GUARDED_BY(lost_mu_);
};

}  // namespace marrowgate::daemon
