#pragma once

// The file-system work of persistence, done outside the manager's mutex: a shard's part write
// (with the task's directory and by-key link), the finish of a task's directory (its two JSON
// files and its registration with the global store), and the file checks of a copy lookup. Done
// under the mutex, a mkdir on a stalled shared mount, or a global store that does not answer the
// registration, would hold it, and with it every StartPersistence and QueryPersistenceStatus call
// and the tick, without end. Their results reach the task on the tick after the job ends.
//
// Every path is opened one component at a time beneath the storage path (openat with O_NOFOLLOW
// and O_DIRECTORY, no "." or ".."), so neither a replayed relative path, a cluster id nor a
// symbolic link planted in the tree leads a write out of it; files are opened in the directory so
// opened (parts with O_NOFOLLOW, the JSON files by an atomic replace through the directory's
// descriptor), and by-key links made with symlinkat in it. Durability comes before claims: a
// part is fdatasynced and its directory fsynced before its job reports success, the JSON files
// and their directory before the location is registered. A location registered before its files
// are on disk names, after a crash, a directory with missing or torn files that every daemon of
// the cluster takes for the artifact (wrong bytes served); and a JSON file rewritten in place can
// be read half-written by another daemon, so each is replaced whole by a rename.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/unique_fd.h"
#include "daemon/state/persistence/persistence_records.h"
#include "daemon/state/persistence/persistence_store.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class LipManager;

struct PartWriteJob {
  std::shared_ptr<DiskWriteState> state;  // receives progress and the outcome
  std::shared_ptr<IPersistenceStore> store;
  LipManager* lip = nullptr;  // may be null
  std::filesystem::path storage_path;
  std::vector<std::string> directory;  // components of the relative path, checked
  std::string part_name;
  std::string artifact_id;  // for messages
  std::string source_id;    // whose bytes are written
  // The source the tick found: a loaded replica, held, or else the lease in place of source_id.
  std::optional<IPersistenceStore::HeldReplica> replica;
  bool from_lease = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  // The by-key link, made when `link_directory` is not empty.
  std::vector<std::string> link_directory;
  std::string link_first_name;        // timestamp "_" tag
  std::filesystem::path link_target;  // the artifact directory relative to the link directory
};

struct FinishShard {
  uint32_t shard_idx = 0;
  uint64_t size_bytes = 0;
};

struct DirectoryFinishJob {
  std::shared_ptr<DiskFinishState> state;
  std::shared_ptr<IPersistenceStore> store;  // may be null: "store_engine_unavailable"
  std::shared_ptr<store::components::IGlobalStoreClient> client;  // may be null
  std::filesystem::path storage_path;
  std::vector<std::string> directory;
  std::string relative_path;
  std::string cluster_id;
  std::string artifact_id;
  std::string source_id;
  uint64_t total_size = 0;
  std::vector<FinishShard> shards;
  bool metadata_written = false;  // only the registration is left
};

void run_part_write(PartWriteJob job);
void run_directory_finish(DirectoryFinishJob job);

// Whether the directory (opened one component at a time beneath the storage path, no link
// followed) holds both JSON files and every part, a regular file, at its size.
bool directory_holds_copy(const std::filesystem::path& storage_path,
                          const std::string& relative_path, const std::vector<FinishShard>& shards);

// Makes (where missing) and opens `components` one by one beneath the directory `root_fd`:
// mkdirat, then openat with O_NOFOLLOW|O_DIRECTORY at every step, a new entry's parent fsynced;
// a link on the way is refused, not followed. The descriptor of the last directory, or the errno
// status "<message>: <system text>" (ELOOP or ENOTDIR for a link or a file in the way).
absl::StatusOr<common::UniqueFd> make_directory_beneath(int root_fd,
                                                        const std::vector<std::string>& components,
                                                        const std::string& message);

}  // namespace marrowgate::daemon
