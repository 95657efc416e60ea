/*
 * Turns a binding's target layout into a registration request with storage and segment tables, and
 * moves the bytes such tables describe. lower_contribution_storages fills the common part of a
 * ContributionLowering; lower_canonical_full or lower_piece then completes it with index data,
 * view and slot, the latter from a PieceView made by plan_piece_view. build_contribution_copy_plan
 * resolves segments to device pointers sorted by destination, which either one bulk device copy or
 * a windowed feed through host memory consumes. After the commit, take_committed_view_id uses
 * structural_view_id to tell a piece from a full contribution.
 */
#include "daemon/service/owned_bindings/owned_binding_contribution.h"

// A contribution's bytes move on the calling thread, synchronously: each device-to-host run of a
// piece window is followed by a synchronize before the window is fed; a canonical-full copy ends
// with one synchronize after all device-to-device runs. The plan owns every mapping it opened.

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/materialization/dataplane/view/view_op.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/registration/registration_controller.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"

namespace marrowgate::daemon::binding_contribution {
namespace {

namespace view = store::materialization::view;

bool has_view(const common::v1::ArtifactSelection& s) { return s.has_view_spec(); }

}  // namespace

// Packs the storages end to end in layout order: lengths 100 and 50 give segments at artifact
// offsets 0 and 100 and total_bytes 150. The request that comes back still lacks its index data
// and slot, which one of the two lower_ functions below must add.
absl::StatusOr<ContributionLowering> lower_contribution_storages(
    const v2::TargetLayout& layout, int32_t device_index,
    const std::array<uint8_t, 64>& binding_ipc_handle, int32_t owner_pid,
    std::string_view workspace_assembly_id) {
  ContributionLowering out;
  uint64_t offset = 0;
  const std::string own_handle(reinterpret_cast<const char*>(binding_ipc_handle.data()),
                               binding_ipc_handle.size());
  for (const v2::StorageEntry& entry : layout.storages()) {
    if (entry.storage_id().empty()) return absl::InvalidArgumentError("storage_id is required");
    if (entry.storage_length() == 0) {
      return absl::InvalidArgumentError("storage_length must be non-zero");
    }
    if (entry.device_id() != device_index) {
      return absl::InvalidArgumentError("storage.device_id does not match binding device");
    }
    // Tested by subtraction so that the running sum cannot wrap; the addition at the end of the
    // loop relies on this.
    if (entry.storage_length() > UINT64_MAX - offset) {
      return absl::InvalidArgumentError("storage_length sum overflow");
    }
    RegisterStorageMeta& storage = out.storages.emplace_back();
    storage.storage_id = entry.storage_id();
    storage.device_id = entry.device_id();
    storage.storage_length = entry.storage_length();
    switch (entry.storage_source_case()) {
      case v2::StorageEntry::kCudaIpcHandle:
        storage.cuda_ipc_handle = entry.cuda_ipc_handle();
        storage.mapping_base_offset = entry.mapping_base_offset();
        break;
      case v2::StorageEntry::kVramRegionId:
        storage.region_id = entry.vram_region_id();
        storage.mapping_base_offset = entry.mapping_base_offset();
        break;
      default:
        // A storage that names neither a handle nor a region lies in the binding's own allocation
        // at the running offset. That offset also counts storages with a source of their own, so
        // after a 100-byte imported storage the next own one starts at base 100, not 0.
        storage.cuda_ipc_handle = own_handle;
        storage.mapping_base_offset = offset;
        break;
    }
    // The segment covers its whole storage from byte 0. The mapping base is left out here because
    // the copy plan adds it when it resolves the address.
    out.segments.push_back(LeaseSegMeta{entry.storage_id(), 0, offset, entry.storage_length()});
    offset += entry.storage_length();
  }
  // Every accepted entry has a non-zero length, so past this check the total is non-zero too.
  if (out.storages.empty()) {
    return absl::InvalidArgumentError("binding target_layout storages must be non-empty");
  }
  out.total_bytes = offset;
  v2::BeginRegisterArtifactRequest& r = out.begin_request;
  r.set_device_id(device_index);
  r.set_total_size(offset);
  r.set_owner_pid(owner_pid);
  r.set_client_artifact_id(std::string(workspace_assembly_id));
  r.mutable_tensor_index_data()->set_schema_version("v3");
  r.mutable_tensor_index_data()->set_encoding("json");
  // Calling the mutable accessor is enough to mark the coalesced message as present, with no field
  // set in it.
  r.mutable_coalesced();
  return out;
}

// Needs a lowering from lower_contribution_storages. With structural_view_id reset,
// take_committed_view_id will not ask the commit for a view id.
void lower_canonical_full(std::string_view target_index_bytes, ContributionLowering& lowering) {
  lowering.begin_request.mutable_tensor_index_data()->set_data(std::string(target_index_bytes));
  lowering.begin_request.clear_view();
  lowering.slot_id = kCanonicalFullSlot;
  lowering.structural_view_id.reset();
}

// Takes the view from the first source present: an inline view_spec, then a view_id resolved
// through view_spec_of, then plain tensor names. Whatever the source, the resulting view_id is
// computed from the spec and the canonical index text, never copied from the request.
absl::StatusOr<PieceView> plan_piece_view(const common::v1::ArtifactSelection& selection,
                                          std::string_view request_view_id,
                                          std::string_view canonical_index_text,
                                          const ViewSpecLookup& view_spec_of) {
  MG_ASSIGN_OR_RETURN(materialization_request_common::ParsedCanonicalIndex index,
                      materialization_request_common::parse_canonical_index_json(
                          canonical_index_text));
  PieceView out;
  out.canonical_size_bytes = index.total_bytes;
  std::vector<std::string> selected(selection.tensor_names().begin(),
                                    selection.tensor_names().end());
  // With blank names dropped, a list holding nothing else counts as no names at all and can end in
  // the error branch below.
  selected.erase(std::remove(selected.begin(), selected.end(), std::string()), selected.end());
  bool compare = true;
  if (has_view(selection)) {
    out.spec = selection.view_spec();
    out.tensor_names = selected;
  } else if (!selection.view_id().empty()) {
    MG_ASSIGN_OR_RETURN(std::string json, view_spec_of(selection.view_id()));
    MG_ASSIGN_OR_RETURN(view::ParsedViewSpec parsed, view::parse_view_spec_json(json));
    out.spec = view_ops_to_view_spec(parsed.tensors);
    // Names in the selection take precedence over those of the looked-up spec, which serve only
    // when the selection lists none.
    out.tensor_names = selected.empty() ? parsed.tensor_names : selected;
  } else if (!selected.empty()) {
    view::ViewOpsByTensor ops;
    for (const std::string& name : selected) {
      auto it = index.entries.find(name);
      if (it == index.entries.end()) {
        return absl::InvalidArgumentError(
            absl::StrCat("binding contribution references unknown tensor=", name));
      }
      // The op below needs the extent of dimension 0, which a tensor with an empty shape does not
      // have.
      if (it->second.shape.empty()) {
        return absl::InvalidArgumentError(
            absl::StrCat("binding subset contribution requires shape metadata for tensor=", name));
      }
      // Selects the tensor whole, as a narrow over the full first dimension: shape [4, 8] gives
      // make_narrow_op(0, 0, 4).
      ops[name] = {view::make_narrow_op(0, 0, static_cast<uint64_t>(it->second.shape[0]))};
    }
    out.spec = view_ops_to_view_spec(ops);
    out.tensor_names = selected;
    // The spec was derived here from names, so the computed id is used without comparing it with
    // request_view_id.
    compare = false;
  } else {
    return absl::InvalidArgumentError(
        "piece contribution requires binding selection metadata with view_spec, view_id, or "
        "tensor_names");
  }
  MG_ASSIGN_OR_RETURN(out.view_id, compute_view_id(out.spec, canonical_index_text));
  if (compare) {
    // The request's id comes before the selection's. When both are empty there is nothing to
    // compare and the computed id stands.
    const std::string_view expected =
        !request_view_id.empty() ? request_view_id : std::string_view(selection.view_id());
    if (!expected.empty() && expected != out.view_id) {
      return absl::InvalidArgumentError(
          "binding contribution view_id does not match binding selection");
    }
  }
  return out;
}

// Registers the canonical index text and describes the piece as a view over it. The view id
// doubles as the slot, and setting structural_view_id makes take_committed_view_id insist on an id
// in the commit response.
void lower_piece(std::string_view canonical_index_text, const PieceView& piece,
                 ContributionLowering& lowering) {
  lowering.begin_request.mutable_tensor_index_data()->set_data(std::string(canonical_index_text));
  v2::ViewRegistrationOptions* v = lowering.begin_request.mutable_view();
  v->set_view_id(piece.view_id);
  *v->mutable_spec() = piece.spec;
  v->set_placement(v2::TRANSFORM_PLACEMENT_SERVER);
  v->set_canonical_size_bytes(piece.canonical_size_bytes);
  v->set_registration_kind(v2::VIEW_REGISTRATION_KIND_PIECE);
  for (const std::string& name : piece.tensor_names) v->add_tensor_names(name);
  lowering.slot_id = piece.view_id;
  lowering.structural_view_id = piece.view_id;
}

// Resolves each segment to a device pointer plus offset. The entries hold raw pointers backed by
// the plan's mappings and region references, so they must not be used once the plan is destroyed.
absl::StatusOr<ContributionCopyPlan> build_contribution_copy_plan(
    const std::vector<RegisterStorageMeta>& storages, const std::vector<LeaseSegMeta>& segments,
    const OwnAllocation& own, RegionRegistry* regions, const common::ProcessOwner& owner) {
  ContributionCopyPlan plan;
  plan.regions = std::make_unique<RegionRefGuard>(regions);
  plan.mappings = std::make_unique<lip::MappingCache>();
  absl::flat_hash_map<std::string, const RegisterStorageMeta*> by_id;
  // emplace keeps the first storage when an id repeats. The map points into the caller's vector,
  // which must not change while the segments are resolved.
  for (const RegisterStorageMeta& s : storages) by_id.emplace(s.storage_id, &s);
  const std::string own_handle(reinterpret_cast<const char*>(own.ipc_handle.data()),
                               own.ipc_handle.size());
  for (const LeaseSegMeta& seg : segments) {
    auto it = by_id.find(seg.storage_id);
    if (it == by_id.end()) {
      return absl::InvalidArgumentError(
          "binding contribution segment references unknown storage_id");
    }
    const RegisterStorageMeta& storage = *it->second;
    ContributionCopyEntry entry{storage.device_id, nullptr, 0, seg.artifact_offset, seg.length};
    // A matching handle means the memory is already addressable through device_ptr, so no mapping
    // is opened for it. When device_ptr is null, even the binding's own storage goes through
    // map_segment.
    if (own.device_ptr != nullptr && storage.cuda_ipc_handle == own_handle) {
      // Both sums stay inside the binding's allocation: the segment in its storage, the storage
      // in the allocation.
      if (seg.storage_offset > storage.storage_length ||
          seg.length > storage.storage_length - seg.storage_offset) {
        return absl::InvalidArgumentError(absl::StrCat(
            "LIP segment exceeds storage_length for storage_id=", storage.storage_id));
      }
      // The first test keeps the subtraction in the second from wrapping. With an allocation of
      // 100, base 60 and length 50, the storage is refused because 50 exceeds the 40 bytes left.
      if (storage.mapping_base_offset > own.size ||
          storage.storage_length > own.size - storage.mapping_base_offset) {
        return absl::InvalidArgumentError(absl::StrCat(
            "storage_id=", storage.storage_id, " exceeds its GPU allocation: mapping_base_offset=",
            storage.mapping_base_offset, " storage_length=", storage.storage_length,
            " allocation_bytes=", own.size));
      }
      entry.source = own.device_ptr;
      entry.source_offset = storage.mapping_base_offset + seg.storage_offset;
    } else {
      MG_ASSIGN_OR_RETURN(
          lip::MappedSegment mapped,
          lip::map_segment(seg, storage, *plan.mappings, *plan.regions, regions, owner));
      entry.source = static_cast<const uint8_t*>(mapped.mapping->get());
      entry.source_offset = mapped.mapping_offset;
    }
    plan.entries.push_back(entry);
  }
  // feed_piece_windows takes the first covering entry it meets as the one with the lowest offset,
  // which holds only in this order. Entries with equal offsets may come out in either order.
  std::sort(plan.entries.begin(), plan.entries.end(),
            [](const ContributionCopyEntry& a, const ContributionCopyEntry& b) {
              return a.destination_offset < b.destination_offset;
            });
  return plan;
}

// The destination must reach at least to the largest destination_offset plus length among the
// entries. Entries with no source or no length are skipped without an error, so bytes they would
// have covered keep their former content.
absl::Status copy_segments_to_registration_buffer(const std::vector<ContributionCopyEntry>& entries,
                                                  void* destination, int32_t device) {
  if (destination == nullptr) {
    return absl::InvalidArgumentError("destination registration buffer is null");
  }
  cuda::DeviceGuard guard(device);
  MG_RETURN_IF_ERROR(guard.status());
  auto* dst = static_cast<uint8_t*>(destination);
  for (const ContributionCopyEntry& e : entries) {
    if (e.source == nullptr || e.length == 0) continue;
    MG_RETURN_IF_ERROR(cuda::memcpy(dst + e.destination_offset, e.source + e.source_offset,
                                    e.length, cuda::cudaMemcpyDeviceToDevice));
  }
  // A device-to-device copy can return before the bytes have landed; waiting here lets an OK
  // result mean that the buffer is complete.
  return cuda::device_synchronize();
}

// Hands the range [0, total) to feed in ascending, adjoining windows: total 10 with window 4 feeds
// 4 bytes at 0, 4 at 4 and 2 at 8. A zero window selects the default size, and a zero total
// succeeds without calling feed. Entries must be sorted by destination offset.
grpc::Status feed_piece_windows(const std::vector<ContributionCopyEntry>& entries, uint64_t total,
                                uint64_t window, const FeedWindow& feed) {
  if (total == 0) return grpc::Status::OK;
  if (window == 0) window = kPieceWindowBytes;
  // The buffer's size is also the loop's stride, and it is non-zero because both window and total
  // are by now.
  std::string staging(std::min(window, total), '\0');
  for (uint64_t start = 0; start < total; start += staging.size()) {
    const uint64_t n = std::min<uint64_t>(staging.size(), total - start);
    uint64_t position = start;
    uint64_t filled = 0;
    while (filled < n) {
      // The covering entry with the lowest destination offset gives the byte.
      const ContributionCopyEntry* cover = nullptr;
      for (const ContributionCopyEntry& e : entries) {
        // The first test keeps the subtraction from wrapping. An entry of length 0 never covers a
        // position.
        if (e.destination_offset <= position && position - e.destination_offset < e.length) {
          cover = &e;
          break;
        }
      }
      // A gap shows up only when its window is reached, so earlier windows have already been fed
      // by then and the caller has a partly fed registration to deal with.
      if (cover == nullptr || cover->source == nullptr) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "binding contribution storage layout is missing byte coverage");
      }
      const uint64_t into = position - cover->destination_offset;
      // A run stops at the end of the entry or of the window, whichever is nearer. With window 4
      // and an entry of length 6 at offset 0, the second window takes 2 bytes from it (6 - 4) and
      // then looks for the entry covering position 6. A run is at least one byte, so the loop
      // advances.
      const uint64_t run = std::min(cover->length - into, n - filled);
      // Neighbouring entries may sit on different devices, so the device is chosen for each run.
      cuda::DeviceGuard guard(cover->device_id);
      if (!guard.status().ok()) return to_grpc_status(guard.status());
      absl::Status copied = cuda::memcpy(staging.data() + filled,
                                         cover->source + cover->source_offset + into, run,
                                         cuda::cudaMemcpyDeviceToHost);
      if (copied.ok()) copied = cuda::device_synchronize();
      if (!copied.ok()) return to_grpc_status(copied);
      position += run;
      filled += run;
    }
    // feed gets its own string, trimmed to n because the last window can be shorter than the
    // buffer, which the next round overwrites.
    grpc::Status fed = feed(start, staging.substr(0, n));
    if (!fed.ok()) return fed;
  }
  return grpc::Status::OK;
}

// Sends the abort through the registration controller under an RpcContext of its own. An empty id
// means nothing was registered and counts as success, so cleanup can call this without checking
// first.
grpc::Status abort_internal_registration(const RegistrationController& registration,
                                         grpc::ServerContext* server_context,
                                         const std::string& registration_id) {
  if (registration_id.empty()) return grpc::Status::OK;
  v2::AbortRegisteredArtifactRequest request;
  request.set_registration_id(registration_id);
  v2::AbortRegisteredArtifactResponse response;
  RpcContext context("AbortRegisterArtifact.InternalBindingContribution", server_context,
                     /*enabled=*/true);
  return registration.abort(context, request, response);
}

grpc::Status take_committed_view_id(const ContributionLowering& lowering,
                                    const v2::CommitRegisteredArtifactResponse& committed,
                                    std::optional<std::string>* registered_view_id) {
  if (!lowering.structural_view_id.has_value()) {
    registered_view_id->reset();
    return grpc::Status::OK;
  }
  // A piece has to be known by its view id afterwards, so a commit without one is an error;
  // registered_view_id then keeps its previous value.
  if (committed.view_id().empty()) {
    return grpc::Status(grpc::StatusCode::DATA_LOSS,
                        "piece contribution registration returned empty view_id");
  }
  *registered_view_id = committed.view_id();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon::binding_contribution
