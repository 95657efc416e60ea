/*
 * Checks target layouts, their index kind and memory handles, returning at the first broken rule
 * with a message that names it. For a layout, the storages are read first into a map from id to
 * size, and the tensors are then checked against that map. The coalesced-layout and index-kind
 * checks are separate calls, because they depend on the request that carries the layout. Nothing
 * is stored between calls.
 */
#include "marrowgate/daemon/v2/rules/layout_rules.h"

#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"

namespace marrowgate::daemon::wire {
namespace {

// Storages whose memory is host-shared carry device_id -1; everything else is GPU memory.
bool is_host_shared_storage(const v2::StorageEntry& storage) {
  // A region_ref decides by its memory kind alone; device_id counts only when there is no
  // region_ref.
  if (storage.has_region_ref()) {
    return storage.region_ref().memory_kind() == v2::REGION_MEMORY_KIND_HOST_SHARED;
  }
  return storage.device_id() < 0;
}

// Serves both offsets and aliases, which share the name, storage and range fields. What applies to
// offsets alone is checked by the caller afterwards.
template <typename Tensor>
absl::Status validate_tensors(
    const google::protobuf::RepeatedPtrField<Tensor>& tensors,
    const absl::flat_hash_map<absl::string_view, uint64_t>& storage_sizes) {
  // Holds views of the names inside the message, which stays unchanged while the set is in use.
  absl::flat_hash_set<absl::string_view> names;
  for (const Tensor& tensor : tensors) {
    if (tensor.name().empty()) return invalid("target_layout includes empty tensor name");
    if (!names.insert(tensor.name()).second) {
      return invalid("target_layout includes duplicate tensor name");
    }
    auto it = storage_sizes.find(tensor.storage_id());
    if (it == storage_sizes.end()) {
      return invalid("target_layout references unknown storage_id");
    }
    // With size 16, offset 9 and length 8 fail because 8 > 16 - 9 = 7. An empty range passes, even
    // at the very end of the storage.
    if (!range_within(tensor.storage_offset(), tensor.logical_length(), it->second)) {
      return invalid("target_layout exceeds storage bounds");
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status validate_mem_copy_handle(const v2::MemCopyHandle& handle) {
  switch (handle.handle_case()) {
    case v2::MemCopyHandle::kCudaIpcHandle:
      // Setting the field to an empty string still selects this case, so presence alone does not
      // prove that there is a handle.
      if (handle.cuda_ipc_handle().empty()) return invalid("mem_handle.cuda_ipc_handle is empty");
      return absl::OkStatus();
    case v2::MemCopyHandle::kCpuMemfd:
      return absl::OkStatus();
    default:
      return invalid("mem_handle requires cuda_ipc_handle or cpu_memfd");
  }
}

absl::Status validate_target_layout(const v2::TargetLayout& layout) {
  if (layout.storages().empty()) return invalid("target_layout requires at least one storage");
  absl::flat_hash_map<absl::string_view, uint64_t> storage_sizes;
  std::optional<int32_t> vram_device;
  for (const v2::StorageEntry& storage : layout.storages()) {
    // Comes before the host-shared skip, so those storages need unique ids too and tensors can
    // refer to them.
    if (!storage_sizes.emplace(storage.storage_id(), storage.storage_length()).second) {
      return invalid("storage_id must be unique in target_layout");
    }
    // Host-shared memory belongs to no GPU and may stand beside storages of any one device.
    if (is_host_shared_storage(storage)) continue;
    // The first GPU storage sets the device and later ones must equal it: 0, 0 passes, 0, 1 fails
    // at the second.
    if (vram_device.has_value() && *vram_device != storage.device_id()) {
      return invalid("target_layout must use one VRAM device_id");
    }
    vram_device = storage.device_id();
  }
  // Only the list that the kind selects is checked; entries in the other list are not looked at.
  if (layout.tensor_spec_kind() == v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    if (absl::Status s = validate_tensors(layout.offsets(), storage_sizes); !s.ok()) return s;
    for (const v2::TargetTensorOffset& offset : layout.offsets()) {
      // The shared bounds check lets a length of 0 through, which aliases may have but offsets may
      // not.
      if (offset.logical_length() == 0) {
        return invalid("target_layout.offset.logical_length must be > 0");
      }
      // Compares presence, not value, so a pair that is explicitly 0 and 0 is complete.
      if (offset.has_slot_index() != offset.has_slot_generation()) {
        return invalid(
            "target_layout.offset slot_index and slot_generation must be specified together");
      }
    }
    return absl::OkStatus();
  }
  return validate_tensors(layout.aliases(), storage_sizes);
}

// validate_target_layout does not look at layout_kind, so a call that needs a coalesced layout has
// to make this check as well.
absl::Status require_coalesced_layout(const v2::TargetLayout& layout) {
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED) {
    return invalid("Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported");
  }
  return absl::OkStatus();
}

// Needs the selection already resolved, since view_id is compared with the resolved id and not
// with the request's own text.
absl::Status check_target_layout_index(const v2::TargetLayout& layout,
                                       const ResolvedSelectionShape& selection) {
  switch (layout.index_kind()) {
    case v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED:
      if (selection.has_view || selection.has_subset) {
        return invalid("index_kind CANONICAL cannot be used with view/subset selection");
      }
      if (!layout.view_id().empty()) {
        return invalid("target_layout.view_id not allowed for canonical layout");
      }
      return absl::OkStatus();
    case v2::TargetLayout::INDEX_KIND_VIEW:
      if (!selection.has_view && !selection.has_subset) {
        return invalid("index_kind VIEW requires view or selection order");
      }
      // The view_id is optional for a view layout; when given, it must pass the two checks below.
      if (layout.view_id().empty()) return absl::OkStatus();
      if (!selection.has_view) {
        return invalid("target_layout.view_id must be empty for subset-only layouts");
      }
      if (layout.view_id() != selection.resolved_view_id) {
        return invalid("target_layout.view_id must match resolved view_id");
      }
      return absl::OkStatus();
    // Proto3 enums keep unknown numbers, so a value from a newer client can arrive here and is
    // reported as its number.
    default:
      return invalid(absl::StrCat("target_layout.index_kind is not supported: ",
                                  static_cast<int>(layout.index_kind())));
  }
}

}  // namespace marrowgate::daemon::wire
