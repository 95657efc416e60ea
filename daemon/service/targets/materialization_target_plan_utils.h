#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/view_op.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "grpcpp/support/status.h"
#include "marrowgate/common/v1/common.pb.h"

namespace marrowgate::store::components {
struct ViewMetadataRecord;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon::v2 {
class MaterializeIntoTargetRequest;
class TargetLayout;
}  // namespace marrowgate::daemon::v2

// How the bytes of an artifact selection land in a caller's target layout: the layout's storages
// as one byte space in storage order, the checks that every tensor sits at its logical place in
// it, and the plan of a MaterializeIntoTarget write (tensor list, view, selected index, resolved
// selection). Plans touch no memory; their one remote call is a view-metadata lookup the caller
// supplies. Failures are INVALID_ARGUMENT with fixed texts unless stated, and each failure that
// has a reason code reports it once through the optional recorder as ("error", reason, 0) before
// returning. Reentrant; safe from any request thread.
namespace marrowgate::daemon::materialization_target_plan {

// Observer of a failure's reason code (result, reason, source).
using OutcomeRecorder =
    std::function<void(std::string_view result, std::string_view reason, int64_t source)>;

// Reports `reason` (when the recorder is set and the reason non-empty) and answers `status` in
// the daemon API's status form.
grpc::Status record_plan_failure(const OutcomeRecorder& recorder, std::string_view reason,
                                 const absl::Status& status);

// One storage entry's place in the target byte space.
struct StorageExtent {
  std::string storage_id;
  uint64_t base_offset = 0;  // the sum of the lengths of the entries before it
  uint64_t length = 0;
};

struct TargetStorageTable {
  std::vector<RegisterStorageMeta> storages;  // one per storage entry, in layout order
  std::vector<LeaseSegMeta> storage_spans;    // {id, 0, base, length} per entry
  absl::flat_hash_map<std::string, StorageExtent> by_id;
  uint64_t total_length = 0;  // stays 0 when the build fails
};

// Refuses, in entry order: an empty storage_id, a zero storage_length, a repeated storage_id
// and a length sum past 64 bits.
grpc::Status build_target_storage_table(const v2::TargetLayout& layout,
                                        const OutcomeRecorder& recorder, TargetStorageTable& table);

// The storages must span exactly the expected byte count ("storage_length must span logical
// byte space"); a larger target is refused too.
grpc::Status check_storage_span(uint64_t total_length, uint64_t expected_bytes,
                                const OutcomeRecorder& recorder);

// Each tensor, in list order, must be named once, be an entry of `index`, name a storage of
// `by_id`, have the entry's size and sit in its storage at exactly its logical offset minus the
// storage's base, wholly inside the storage.
grpc::Status check_target_tensor_placement(
    const std::vector<TargetTensorSpec>& tensors,
    const materialization_request_common::ParsedCanonicalIndex& index,
    const absl::flat_hash_map<std::string, StorageExtent>& by_id, const OutcomeRecorder& recorder);

struct ResolvedTargetPlan {
  std::vector<std::string> target_tensor_names;  // layout order
  std::optional<store::materialization::view::ViewOpsByTensor> view_ops;
  std::optional<std::string> view_data_hash;  // from the view metadata, when fetched there
  std::optional<store::materialization::view::CompactViewPlan> view_plan;
  std::optional<std::string> view_id;  // computed from the view spec when a transform is needed
  common::v1::ArtifactSelection resolved_selection;
  std::string canonical_index_json;
  std::string selected_index_json;  // the view index for INDEX_KIND_VIEW, else the canonical one
  std::vector<RegisterStorageMeta> storages;
  std::vector<LeaseSegMeta> storage_spans;
  std::string view_subset_hash;
  bool is_subset = false;
  bool needs_view_transform = false;
  uint64_t total_bytes = 0;  // the selected index's extent: the target's byte count
};

// The global store's view metadata of (artifact id, view id), through the store engine.
using ViewMetadataLookup = std::function<absl::StatusOr<store::components::ViewMetadataRecord>(
    std::string_view artifact_id, std::string_view view_id)>;

// Checks that `layout` (with `target_tensors`, its normalized tensors) describes exactly the byte
// image of the request's selection over `canonical_index_json`, and fills `plan`. A request
// without a selection leaves the plan untouched; a later failure leaves it partly written.
grpc::Status resolve_target_plan(const ViewMetadataLookup& view_metadata,
                                 std::string_view artifact_id,
                                 const v2::MaterializeIntoTargetRequest& request,
                                 const v2::TargetLayout& layout,
                                 const std::vector<TargetTensorSpec>& target_tensors,
                                 std::string canonical_index_json, const OutcomeRecorder& recorder,
                                 ResolvedTargetPlan& plan);

}  // namespace marrowgate::daemon::materialization_target_plan
