#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/process_owner.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "grpcpp/support/status.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace marrowgate::daemon {
class RegionRegistry;
class RegistrationController;
}  // namespace marrowgate::daemon

// A binding value described as an artifact registration and its bytes copied into it: the
// lowering of a contribution (which bytes of the binding's memory, in which order, under which
// index and, for a piece, which structural view), the copy plan over those bytes, and the two
// ways the bytes move (device to device into the registration's buffer; windows staged through
// host memory into the feed). Pure apart from the GPU copies; one call's thread uses a plan.
namespace marrowgate::daemon::binding_contribution {

inline constexpr char kCanonicalFullSlot[] = "__canonical_full__";
inline constexpr uint64_t kPieceWindowBytes = 4ull << 20;

struct ContributionLowering {
  v2::BeginRegisterArtifactRequest begin_request;
  std::vector<LeaseSegMeta> segments;          // one per storage, in storage order
  std::vector<RegisterStorageMeta> storages;   // one per storage, in storage order
  uint64_t total_bytes = 0;                    // sum of the storage lengths
  std::string slot_id;                         // kCanonicalFullSlot or the piece's view id
  std::optional<std::string> structural_view_id;  // pieces only
};

// The storages, segments and total of a binding's layout, and the request fields both kinds
// share. A storage without its own source is the binding's memory at the running offset (its
// storages lie end to end in one allocation). InvalidArgument "storage_id is required",
// "storage_length must be non-zero", "storage.device_id does not match binding device", "binding
// target_layout storages must be non-empty", "storage_length sum overflow".
absl::StatusOr<ContributionLowering> lower_contribution_storages(
    const v2::TargetLayout& layout, int32_t device_index,
    const std::array<uint8_t, 64>& binding_ipc_handle, int32_t owner_pid,
    std::string_view workspace_assembly_id);

// The canonical-full form: the binding's own index, no view.
void lower_canonical_full(std::string_view target_index_bytes, ContributionLowering& lowering);

// The structural view a piece forms, from its selection and the canonical index text.
struct PieceView {
  common::v1::ViewSpec spec;
  std::string view_id;
  std::vector<std::string> tensor_names;
  uint64_t canonical_size_bytes = 0;
};
// The view spec JSON the store keeps for a view id of the artifact.
using ViewSpecLookup = std::function<absl::StatusOr<std::string>(std::string_view view_id)>;

// A view spec in the selection wins, then its view id (looked up), then its tensor names (one
// whole-tensor narrow each). A non-empty expected id (the request's, else the selection's) must
// be the computed one, except for tensor names. Errors (InvalidArgument): "binding contribution
// references unknown tensor=<name>", "binding subset contribution requires shape metadata for
// tensor=<name>", "piece contribution requires binding selection metadata with view_spec,
// view_id, or tensor_names", "binding contribution view_id does not match binding selection";
// the index parser's, the lookup's and the view id's own.
absl::StatusOr<PieceView> plan_piece_view(const common::v1::ArtifactSelection& selection,
                                          std::string_view request_view_id,
                                          std::string_view canonical_index_text,
                                          const ViewSpecLookup& view_spec_of);

// The piece form of the request over a planned view.
void lower_piece(std::string_view canonical_index_text, const PieceView& view,
                 ContributionLowering& lowering);

// One contiguous run: `length` bytes at `source` + `source_offset` on `device_id` are the bytes
// at `destination_offset` of the registered artifact. A null source is skipped by the copies.
struct ContributionCopyEntry {
  int32_t device_id = 0;
  const uint8_t* source = nullptr;  // borrowed from the plan (a mapping) or the binding
  uint64_t source_offset = 0;
  uint64_t destination_offset = 0;
  uint64_t length = 0;
};

// The entries by destination offset, and what keeps their memory open. Members go in reverse:
// entries, then the mappings close, then the region references are given back, so no region
// can go while a mapping of it is still open.
struct ContributionCopyPlan {
  std::unique_ptr<RegionRefGuard> regions;
  std::unique_ptr<lip::MappingCache> mappings;
  std::vector<ContributionCopyEntry> entries;
};

// The binding's own allocation as the daemon addresses it: its storages are read through this
// pointer, never by opening the binding's IPC handle (which the exporting process cannot open
// on a real GPU).
struct OwnAllocation {
  std::array<uint8_t, 64> ipc_handle{};
  const uint8_t* device_ptr = nullptr;  // null: none (a client-owned binding)
  uint64_t size = 0;
};

// Opens each segment's storage once (the first storage of an id wins) and sorts the entries by
// destination offset. InvalidArgument "binding contribution segment references unknown
// storage_id"; InvalidArgument "storage_id=<id> exceeds its GPU allocation" for a storage past
// the binding's own allocation; the mapping's own errors otherwise.
absl::StatusOr<ContributionCopyPlan> build_contribution_copy_plan(
    const std::vector<RegisterStorageMeta>& storages, const std::vector<LeaseSegMeta>& segments,
    const OwnAllocation& own, RegionRegistry* regions, const common::ProcessOwner& owner);

// Device-to-device copies of every entry into `destination` + its destination offset on
// `device`, then one synchronize. InvalidArgument "destination registration buffer is null";
// the device switch's, a copy's (the first failure; earlier runs stay) or the synchronize's.
absl::Status copy_segments_to_registration_buffer(const std::vector<ContributionCopyEntry>& entries,
                                                  void* destination, int32_t device);

// Sends `total` bytes in windows of `window` bytes (the last may be shorter), each staged through
// one host buffer of min(window, total) bytes and handed to `feed` with its view offset. A byte no
// entry with a source covers: FailedPrecondition "binding contribution storage layout is missing
// byte coverage" (windows before it stay fed). Copy failures come back converted; a refused feed
// comes back unchanged.
using FeedWindow = std::function<grpc::Status(uint64_t view_offset, std::string data)>;
grpc::Status feed_piece_windows(const std::vector<ContributionCopyEntry>& entries, uint64_t total,
                                uint64_t window, const FeedWindow& feed);

// Aborts the registration in-process under its own context on the outer call's server context.
// OK without a call for an empty id.
grpc::Status abort_internal_registration(const RegistrationController& registration,
                                         grpc::ServerContext* server_context,
                                         const std::string& registration_id);

// What a committed registration of `lowering` leaves in `registered_view_id`: the committed view
// id for a piece, nothing for canonical full. A piece committed without a view id is DATA_LOSS
// "piece contribution registration returned empty view_id", a reply status (its registration is
// committed and stays so), and `registered_view_id` is left as it was.
grpc::Status take_committed_view_id(const ContributionLowering& lowering,
                                    const v2::CommitRegisteredArtifactResponse& committed,
                                    std::optional<std::string>* registered_view_id);

}  // namespace marrowgate::daemon::binding_contribution
