#pragma once

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Validity of memory handles and of the target layouts through which clients describe memory they
// own. All functions are pure and thread-safe; failures are InvalidArgument.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

// Bounds check without overflow: [offset, offset + length) lies within [0, size).
inline bool range_within(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// A handed-out handle names exactly one memory: a non-empty CUDA IPC handle or a memfd range.
absl::Status validate_mem_copy_handle(const v2::MemCopyHandle& handle);

// The rules every target layout obeys, whatever call carries it: at least one storage, unique
// storage ids, tensors (the list that tensor_spec_kind selects) with non-empty unique names that
// name a storage of the layout and lie within it, offsets with logical_length > 0 and with
// slot_index and slot_generation set together, and GPU storages on one device.
absl::Status validate_target_layout(const v2::TargetLayout& layout);

// The materialization and byte-artifact calls take only coalesced layouts.
absl::Status require_coalesced_layout(const v2::TargetLayout& layout);

// What the request's selection resolved to, for the index-kind rules.
struct ResolvedSelectionShape {
  bool has_view = false;    // the selection names a view (view id or view spec)
  bool has_subset = false;  // the selection names a tensor subset
  absl::string_view resolved_view_id;
};

// index_kind and view_id against the resolved selection: a canonical layout takes neither a view
// nor a subset nor a view_id; a view layout needs a view or a subset, a subset-only layout has no
// view_id, and a view_id equals the resolved one.
absl::Status check_target_layout_index(const v2::TargetLayout& layout,
                                       const ResolvedSelectionShape& selection);

}  // namespace marrowgate::daemon::wire
