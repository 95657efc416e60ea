#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/records/device_key.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/context/resolved_disk_record.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/targets/target_materialization_write_progressive.h"
#include "marrowgate/common/v1/common.pb.h"

// The rules the two caller-target calls (MaterializeIntoTarget, MaterializeIntoMappedTarget)
// share before they bind anything: what the admission stage hands the write, the outcome counter
// with its reasons, the write's time budget from the call deadline, and whether the written bytes
// get verified. Stateless; runs on the calling handler thread.
namespace marrowgate::daemon::target_realization {

// What admission settled for one call; the write reads it and drops it with the call.
struct PreparedTargetRealization {
  common::v1::ArtifactSelection selection;  // the working selection (a group part's, if joined)
  controller_realization::ResolvedSourcePolicy policy;
  controller_realization::GroupRealizationPlan group_plan;
  std::optional<controller_realization::GroupRealizationBeginContext> begin_context;
  std::string artifact_id;  // after disk resolution (a binding's target when one applied)
  std::optional<std::string> disk_path;
  RequestDiskResolution resolution;
  materialization_index_source::CanonicalIndexAuthority index_authority =
      materialization_index_source::kIndexFromStoreEngine;
  controller_realization::ControllerRealizationPlan plan;
};

// What the daemon knows of the artifact's directory: read at the realization's disk path, or kept
// by its local import or mounted-source entry.
struct TargetDiskSource {
  std::string disk_path;  // empty when only the entry is known
  std::optional<store::loading::ResolvedDiskRecord> record;  // descriptor and probe fields
  bool safetensors = false;
  std::optional<bool> tensor_aware;  // the metadata capability; absent: not known
};

// One write into a caller's target, as the call prepared it.
struct TargetWrite {
  std::string artifact_id;
  store::DeviceKey device;  // the target's GPU
  store::runtime::ingestion::TargetStorageSet storages;  // bindings in storage order, plan size
  std::string_view canonical_index_json;
  uint64_t generation = 0;
  store::loading::MaterializeHints hints;
  std::optional<store::loading::DiskSource> disk_source;  // the realization's disk path
  progressive_target::ProgressiveFacts progressive;  // what the byte-prefix mode reads
};

// Adds 1 to "mw_store_materialize_into_target_total" with the attributes "result" ("ok" or
// "error"), "reason" and "source" (0 on errors, the reply's source on success).
void record_materialize_into_target_result(std::string_view result, std::string_view reason,
                                           int64_t source);
// record_materialize_into_target_result("error", reason, 0).
void record_target_error(std::string_view reason);

// The write's time budget from the call deadline as it stands `now`: 600000 ms without one, 0
// once it passed, 1 under a millisecond, else the whole milliseconds left capped at 1800000.
// Downstream 0 means "no limit", so callers refuse a passed deadline (DeadlineExceeded) before
// they bind anything rather than hand this 0 to a write.
uint64_t remaining_call_budget_ms(std::chrono::system_clock::time_point deadline, absl::Time now);

// True when the selection asks for a part of the artifact: a view spec, a view id, tensor names
// or a view subset hash.
bool selection_requests_subset(const common::v1::ArtifactSelection& selection);

// What the verification decision reads of the call and of its target plan.
struct VerificationInputs {
  std::string artifact_id;
  uint32_t index_kind = 0;  // TargetLayout.index_kind
  bool selection_names_tensors = false;
  bool needs_view_transform = false;
  std::string view_id;         // the plan's view id, may be empty
  std::string view_data_hash;  // the plan's view data hash, may be empty
};

// The view data hash of (artifact id, view id), asked only when the plan has a view without one.
using ViewDataHashLookup =
    std::function<absl::StatusOr<std::string>(std::string_view artifact_id,
                                              std::string_view view_id)>;

// The hash the written bytes must have whatever the verification switch says, or none: a
// canonical target of the whole artifact expects the data multihash of its "mi2:" id (none for
// other ids); otherwise a view expects its data hash (the plan's, else the lookup's; a failed
// lookup is logged and leaves none). Counts nothing.
std::optional<std::string> expected_target_hash(const VerificationInputs& inputs,
                                                const ViewDataHashLookup& view_lookup);

// The hash the written bytes must have, or none (then nothing is verified). With the switch off:
// none. On: a canonical target of the whole artifact expects the data multihash of its "mi2:" id
// (none for other ids); otherwise a view expects its data hash (the plan's, else the lookup's; a
// failed lookup is logged and leaves none). Counts
// "mw_store_materialize_into_target_verification_enabled_total" when a hash results, else
// "mw_store_materialize_into_target_verification_skipped_total".
std::optional<std::string> decide_target_verification(bool verification_enabled,
                                                      const VerificationInputs& inputs,
                                                      const ViewDataHashLookup& view_lookup);

}  // namespace marrowgate::daemon::target_realization
