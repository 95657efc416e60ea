#pragma once

// The part of a global store that assembles artifacts from pieces, as a scripted store serves it
// from tables, and the client's side of registering a piece of an assembly.
//
//   auto store = ScriptedServer::start_global_store();
//   AssemblyStoreTables tables(**store);
//   auto view_id = register_piece(*stub, "cgid:team.model-1", index, size, piece, bytes);

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::testing {

class ScriptedServer;

// Answers of `store` kept as written: the workspaces' layout bindings, the assembly slot
// occupancies (read and written by slot, listed by attempt and state, their state updated where
// the current state is one the update names), the views pieces register and transports to the replicas registered for an
// artifact (or one of its views; transport ids "transport-1", ...), seal bindings (the first
// written stays), published metadata and indexes (an artifact's index is else the one a replica
// of it registered with). Readiness cuts are echoed; layout attachments, transport completions
// and proof commitments are acknowledged. The tables must outlive the store's serving.
class AssemblyStoreTables {
 public:
  explicit AssemblyStoreTables(ScriptedServer& store);
  AssemblyStoreTables(const AssemblyStoreTables&) = delete;
  AssemblyStoreTables& operator=(const AssemblyStoreTables&) = delete;

  // As a contributor writes it.
  void put_occupancy(const global_store::v1::AssemblySlotOccupancy& occupancy);
  // An artifact's index as if it were published.
  void put_index(const std::string& artifact_id, const std::string& canonical_index);
  // The state of each occupancy of the attempt, by slot id.
  std::map<std::string, std::string> occupancy_states(const std::string& attempt_id) const;

 private:
  ScriptedServer& store_;
  mutable absl::Mutex mu_;
  std::map<std::string, global_store::v1::AssemblyLayoutBinding> layout_bindings_
      ABSL_GUARDED_BY(mu_);
  // By {attempt id, slot id}.
  std::map<std::pair<std::string, std::string>, global_store::v1::AssemblySlotOccupancy>
      occupancies_ ABSL_GUARDED_BY(mu_);
  // By artifact id, then view id.
  std::map<std::string, std::map<std::string, global_store::v1::ViewInfo>> views_
      ABSL_GUARDED_BY(mu_);
  std::map<std::string, global_store::v1::ArtifactBinding> seal_bindings_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> indexes_ ABSL_GUARDED_BY(mu_);
  uint64_t transports_ ABSL_GUARDED_BY(mu_) = 0;
};

// One piece of an assembly of uint8 tensors: the structural view holding tensor `tensor`
// (`size` bytes at canonical `offset`) whole.
struct AssemblyPiece {
  std::string tensor;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The canonical index of the pieces' tensors, each of shape [size].
std::string uint8_canonical_index(const std::vector<AssemblyPiece>& pieces);

// The view id a daemon gives the piece of the artifact with `canonical_index`.
std::string piece_view_id(const AssemblyPiece& piece, const std::string& canonical_index);

// Registers `piece` into `assembly_id` as a client does over gRPC: begun on GPU 0, its bytes
// (`bytes(view_offset, length)`) streamed in chunks of `feed_bytes`, committed. The view id the
// commit answered, or the failing call's status.
absl::StatusOr<std::string> register_piece(
    daemon::v2::StoreDaemonService::Stub& stub, const std::string& assembly_id,
    const std::string& canonical_index, uint64_t canonical_size, const AssemblyPiece& piece,
    const std::function<std::string(uint64_t view_offset, uint64_t length)>& bytes,
    uint64_t feed_bytes = 1u << 20);

}  // namespace marrowgate::testing
