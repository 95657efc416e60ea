#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "daemon/service/models/body_descriptor.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
struct GlobalStoreRpcOptions;
}  // namespace marrowgate::store::components

// The rules that depend on an artifact's kind (ordinary tensor artifacts, byte artifacts,
// mounted sources) behind one interface, and the two routing rules of byte artifacts that every
// daemon of a cluster must compute identically: the home shard of an id and the home daemon of a
// shard. Profiles are stateless, created once per process and safe from any thread.
namespace marrowgate::daemon {

enum class ArtifactProfileKind : int {
  UNKNOWN = 0,
  ORDINARY = 1,        // "mi2:" ids and client-generated "cgid:" ids
  BYTE_ARTIFACT = 2,   // "cgid:byte_artifact~..."
  MOUNTED_SOURCE = 3,  // "msa1:" ids
};

// The kind told by the id's prefix; the rest of the id is not examined (the bare prefix
// "cgid:byte_artifact~" is a byte artifact, "mi2:" alone is ordinary).
ArtifactProfileKind artifact_profile_kind(std::string_view artifact_id);

class ArtifactProfileRuntime {
 public:
  virtual ~ArtifactProfileRuntime() = default;

  // `label` names the id's field in messages ("artifact_id" or "selection.artifact_id").
  virtual absl::Status validate_artifact_id(std::string_view artifact_id,
                                            std::string_view label) const = 0;
  // The selection forms the kind accepts.
  virtual absl::Status validate_selection(const common::v1::ArtifactSelection& selection) const = 0;
  // The canonical selection of an artifact of the kind.
  virtual absl::StatusOr<common::v1::ArtifactSelection> selection_for_artifact(
      std::string_view artifact_id) const = 0;
  // The home shard of an id, below `shard_count`; only byte artifacts have one.
  virtual absl::StatusOr<uint64_t> resolve_home_shard(std::string_view artifact_id,
                                                      uint64_t shard_count) const = 0;
  // Whether a stored body satisfies the invariant a writer declared; only byte artifacts have
  // bodies.
  virtual absl::Status validate_body_invariants(const v2::PutIfAbsentInvariant& invariant,
                                                const BodyDescriptor& body) const = 0;
};

// The process-wide profile of a kind: 1 ordinary, 2 byte artifact, 3 mounted source, any other
// value the unknown profile (which refuses everything). Never fails.
const ArtifactProfileRuntime& artifact_profile_runtime_for(int kind);

// The home daemon of a shard, by rendezvous hashing over the active shard-home eligible workers:
// each candidate scores the first 8 bytes (little-endian) of SHA-256("byte-artifact-home:<shard>:
// <daemon_id>"); the highest wins, a tie goes to the smaller daemon id (bytewise, a prefix first).
// The result does not depend on the listing order. The listing is made with `options` (the
// caller's time budget). FailedPrecondition without a connected client or without candidates; a
// listing error is returned unchanged.
absl::StatusOr<std::string> resolve_shard_home_owner(
    store::components::IGlobalStoreClient* client, uint64_t shard_id,
    const store::components::GlobalStoreRpcOptions& options);

}  // namespace marrowgate::daemon
