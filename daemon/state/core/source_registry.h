#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace marrowgate::daemon {

// How a data file of a disk source looked when it was read: enough to notice a replacement
// (inode), a truncation or growth (size) and a rewrite in place (modification time).
struct FileFingerprint {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // seconds * 1e9 + nanoseconds

  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// Fingerprints by the data file's path relative to the source directory (for top-level files,
// the file name). Two maps are equal when they hold the same keys with equal fingerprints.
using FileFingerprintMap = absl::flat_hash_map<std::string, FileFingerprint>;

// Where a source registry entry came from.
enum SourceBindingKind : uint8_t {
  kSourceManagedLocation = 0,  // a managed shared-disk copy found through the global store
  kSourceLocalImport = 1,      // imported from local disk (or a promoted mounted source)
  kSourceMountedSource = 2,    // a directory served in place under an "msa1:" id
};

// Who recorded a promotion of a mounted source.
enum PromotionOrigin : uint8_t {
  kPromotedByImport = 1,
  kPromotedByPromoteCall = 2,
  kPromotedByOwnedBinding = 3,
};

struct SourceRegistryEntry {
  uint8_t kind = kSourceLocalImport;  // a SourceBindingKind
  std::string source_path;
  std::string canonical_index_bytes;
  std::optional<std::string> source_index_bytes;
  std::optional<std::string> local_disk_path;
  uint8_t format_kind = 0;  // DiskSourceFormatKind: 0 unspecified, 1 partitioned, 2 safetensors
  bool descriptor_present = false;
  std::optional<std::string> index_multihash;
  std::optional<std::string> data_multihash;
  std::optional<std::string> trusted_content_artifact_id;
  std::optional<std::string> promoted_artifact_id;
  std::optional<uint8_t> promotion_origin;  // a PromotionOrigin
  std::optional<std::string> policy_id;
  std::optional<std::string> source_binding;
  std::optional<uint64_t> generation;
  bool tensor_aware = false;
  bool validate_before_read = false;
  FileFingerprintMap source_fingerprint;
  absl::Time created_at = absl::UnixEpoch();  // the epoch: not yet inserted
  absl::Time updated_at = absl::UnixEpoch();
};

// The daemon's in-memory record of where locally imported artifacts and mounted disk sources
// came from, keyed by artifact id. One per daemon, empty at start, never persisted. Thread-safe:
// every operation holds one mutex for its whole run and hands out copies only.
class SourceRegistry {
 public:
  using Clock = std::function<absl::Time()>;
  // `clock` stamps the entries; empty: absl::Now.
  explicit SourceRegistry(Clock clock = {})
      : clock_(clock ? std::move(clock) : Clock(&absl::Now)) {}

  // Inserts or replaces the entry. `updated_at` becomes now; a replaced entry's `created_at` is
  // kept; a new entry keeps the `created_at` it carries, or gets now when it carries the epoch.
  void upsert(std::string_view artifact_id, SourceRegistryEntry entry);

  // Records a managed shared-disk location of the artifact, over whatever entry the id had (an
  // existing entry keeps its creation time). A later local-import lookup of the id then finds a
  // managed location and is refused once the global store stops listing it.
  void record_managed_location(std::string_view artifact_id, std::string_view path);

  // Stamps `updated_at` of the entry of `artifact_id` when `same` holds for it, as an upsert of
  // an equal entry would, without a copy of one; false, and nothing changed, otherwise. `same`
  // runs under the registry's lock and must not call the registry.
  bool refresh_if(std::string_view artifact_id,
                  const std::function<bool(const SourceRegistryEntry&)>& same);

  std::optional<SourceRegistryEntry> find(std::string_view artifact_id) const;
  // Whether an entry was removed.
  bool erase(std::string_view artifact_id);

  // Marks the entry of `artifact_id` (of any kind) as promoted to `promoted_artifact_id`.
  // False without an entry, or when either id is empty.
  bool record_promotion_by_artifact_id(std::string_view artifact_id,
                                       std::string_view promoted_artifact_id, uint8_t origin);
  // Marks every mounted-source entry of `source_path` whose fingerprints equal `fingerprint` as
  // promoted; returns how many changed (0 when the path or the promoted id is empty).
  size_t record_promotion(std::string_view source_path, const FileFingerprintMap& fingerprint,
                          std::string_view promoted_artifact_id, uint8_t origin);

 private:
  const Clock clock_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, SourceRegistryEntry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
