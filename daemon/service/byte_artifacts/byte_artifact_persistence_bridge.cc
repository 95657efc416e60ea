/*
 * Translates between the persistence manager's records and the plain ones of the header, in both
 * directions. One function copies out what the manager knows of a shared-disk copy, and the other
 * wraps a lookup of bodies as the manager's source resolver.
 */
#include "daemon/service/byte_artifacts/byte_artifact_persistence_bridge.h"

#include <utility>

#include "daemon/state/persistence/persistence_manager.h"

namespace marrowgate::daemon {

std::optional<PersistedCopy> find_persisted_copy(const PersistenceManager& persistence,
                                                 const std::string& artifact_id) {
  std::optional<SharedDiskCopy> copy = persistence.find_shared_disk_copy(artifact_id);
  if (!copy.has_value()) return std::nullopt;
  PersistedCopy out;
  out.location_id = copy->location_id;
  out.is_shared_disk = copy->is_shared_disk;
  out.task_id = copy->task_id;
  out.directory = copy->directory.string();
  // A copy without verified content is still returned, with `content` unset, so callers must test
  // the two separately.
  if (copy->verified_content.has_value()) {
    const auto& c = *copy->verified_content;
    // Filled by position: the algorithm and the hex digest are both strings, so swapping them
    // would still compile.
    out.content = PersistedContent{c.layout_kind, c.layout_value, c.logical_size_bytes,
                                   c.digest_alg, c.digest_hex};
  }
  return out;
}

void serve_byte_artifact_bodies(
    PersistenceManager& persistence,
    std::function<std::optional<PersistableBody>(const std::string&)> lookup) {
  // The resolver owns `lookup`, so whatever `lookup` refers to must live as long as the resolver
  // can be called.
  persistence.set_source_resolver(
      [lookup = std::move(lookup)](const std::string& id) -> absl::StatusOr<PersistenceSource> {
        std::optional<PersistableBody> body = lookup(id);
        if (!body.has_value()) {
          return absl::NotFoundError("byte_artifact_persistence_source_not_found");
        }
        store::runtime::ingestion::VerifiedContentDescriptor content;
        content.layout_kind = body->content.layout_kind;
        content.layout_value = body->content.layout_value;
        content.logical_size_bytes = body->content.logical_size_bytes;
        content.digest_alg = body->content.digest_alg;
        content.digest_hex = body->content.digest_hex;
        // The requested id comes first and the replica's id second; both are strings, so the order
        // matters.
        return PersistenceSource{id, body->source_artifact_id, body->size_bytes,
                                 std::move(content)};
      });
}

}  // namespace marrowgate::daemon
