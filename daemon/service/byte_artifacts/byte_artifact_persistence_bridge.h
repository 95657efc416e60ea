#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The byte-artifact home side's two questions to the persistence manager, in plain records: the
// persistence records name their own content descriptor type under the same name as the body
// records, so the two are never included together.
namespace marrowgate::daemon {

class PersistenceManager;

// Content as text: the digest in lower-case hexadecimal.
struct PersistedContent {
  uint8_t layout_kind = 0;
  std::string layout_value;
  uint64_t logical_size_bytes = 0;
  std::string digest_alg;
  std::string digest_hex;
};

// A complete copy of an artifact on the shared disk.
struct PersistedCopy {
  std::string location_id;  // "shared_disk:" + task id
  bool is_shared_disk = false;
  std::string task_id;
  std::string directory;
  std::optional<PersistedContent> content;
};
std::optional<PersistedCopy> find_persisted_copy(const PersistenceManager& persistence,
                                                 const std::string& artifact_id);

// A body the persistence manager may copy: its replica's artifact id and size.
struct PersistableBody {
  std::string source_artifact_id;
  uint64_t size_bytes = 0;
  PersistedContent content;
};
// Installs the manager's resolver of byte-artifact bodies; `lookup` answers nothing for an id that
// is not a body of this home (NOT_FOUND "byte_artifact_persistence_source_not_found").
void serve_byte_artifact_bodies(
    PersistenceManager& persistence,
    std::function<std::optional<PersistableBody>(const std::string&)> lookup);

}  // namespace marrowgate::daemon
