#include "daemon/service/owned_bindings/owned_binding_values.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/byte_artifact_identity.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/worker_identity.h"
#include "grpcpp/server_context.h"

namespace marrowgate::daemon::owned_binding {
namespace {

using Record = BindingRegistry::Record;

// Everything a value change drops with the value.
void drop_value_fields(Record& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu) {
  record.source_artifact_id.clear();
  record.value_index_bytes.clear();
  record.selection.Clear();
  record.publication_token.clear();
  record.update_epoch.clear();
  record.commit_lease_result.reset();
  record.verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_UNSPECIFIED;
  record.verification_job_id.clear();
  record.source_artifact_ref.clear();
  record.local_serving_ref.clear();
  record.serving_artifact_id.clear();
  record.verification_failure_reason.clear();
  record.value_claimed = false;
}

absl::StatusOr<uint64_t> add_length(uint64_t total, uint64_t length) {
  if (length > std::numeric_limits<uint64_t>::max() - total) {
    return absl::InvalidArgumentError("storage_length sum overflow");
  }
  return total + length;
}

absl::Status check_storage_common(const v2::StorageEntry& storage, int32_t device_index) {
  if (storage.storage_id().empty()) return absl::InvalidArgumentError("storage_id is required");
  if (storage.storage_length() == 0) {
    return absl::InvalidArgumentError("storage_length must be non-zero");
  }
  if (storage.device_id() != device_index) {
    return absl::InvalidArgumentError("storage.device_id does not match device_uuid");
  }
  return absl::OkStatus();
}

bool same_selection(const common::v1::ArtifactSelection& a,
                    const common::v1::ArtifactSelection& b) {
  if (a.artifact_id() != b.artifact_id() || a.view_id() != b.view_id() ||
      a.logical_layout_hash() != b.logical_layout_hash() ||
      a.selection_hash() != b.selection_hash() || a.view_subset_hash() != b.view_subset_hash() ||
      a.tensor_names_size() != b.tensor_names_size()) {
    return false;
  }
  for (int i = 0; i < a.tensor_names_size(); ++i) {
    if (a.tensor_names(i) != b.tensor_names(i)) return false;
  }
  return true;
}

}  // namespace

std::string target_layout_key_text(const v2::TargetLayout& layout) {
  std::string text = absl::StrCat("lk:", static_cast<int>(layout.layout_kind()),
                                  "|ik:", static_cast<int>(layout.index_kind()),
                                  "|tk:", static_cast<int>(layout.tensor_spec_kind()),
                                  "|vid:", layout.view_id(), "|", layout.logical_layout_hash());
  for (const v2::StorageEntry& s : layout.storages()) {
    absl::StrAppend(&text, "|s:", s.storage_id(), ":", s.device_id(), ":", s.storage_length(), ":",
                    s.mapping_base_offset(), ":");
    if (s.storage_source_case() == v2::StorageEntry::kCudaIpcHandle) {
      absl::StrAppend(&text, "h:", s.cuda_ipc_handle());
    } else if (s.storage_source_case() == v2::StorageEntry::kVramRegionId) {
      absl::StrAppend(&text, "r:", s.vram_region_id());
    }
  }
  for (const v2::TargetTensorOffset& o : layout.offsets()) {
    absl::StrAppend(&text, "|o:", o.name(), ":", o.storage_id(), ":", o.storage_offset(), ":",
                    o.logical_length());
  }
  return text;
}

std::string compute_target_layout_hash(const v2::TargetLayout& layout) {
  const std::string text = target_layout_key_text(layout);
  const std::vector<uint8_t> digest = common::sha256(text.data(), text.size());
  return std::string(digest.begin(), digest.end());
}

absl::StatusOr<BindingStoragePlan> bind_binding_target_storage(
    const v2::TargetLayout& layout, int32_t device_index, uint64_t base, uint64_t allocation_size,
    const std::array<uint8_t, 64>& ipc_handle) {
  if (layout.storages().empty()) {
    return absl::InvalidArgumentError("target_layout storages must be non-empty");
  }
  BindingStoragePlan plan;
  const std::string handle(reinterpret_cast<const char*>(ipc_handle.data()), ipc_handle.size());
  for (const v2::StorageEntry& storage : layout.storages()) {
    MG_RETURN_IF_ERROR(check_storage_common(storage, device_index));
    if (storage.storage_source_case() != v2::StorageEntry::STORAGE_SOURCE_NOT_SET) {
      return absl::InvalidArgumentError(
          "owner binding target_layout storages must not include storage sources");
    }
    const uint64_t offset = plan.total_length;
    MG_ASSIGN_OR_RETURN(plan.total_length, add_length(plan.total_length, storage.storage_length()));
    store::TargetStorageBinding binding;
    binding.base_ptr = base + offset;
    binding.length = storage.storage_length();
    plan.storages.push_back(std::move(binding));
    plan.segments.push_back(
        LeaseSegMeta{storage.storage_id(), 0, offset, storage.storage_length()});
    plan.registrations.push_back(RegisterStorageMeta{storage.storage_id(), storage.device_id(),
                                                     handle, storage.storage_length(), "", offset});
  }
  if (plan.total_length == 0) {
    return absl::InvalidArgumentError("target_layout storages must be non-empty");
  }
  if (plan.total_length > allocation_size) {
    return absl::InvalidArgumentError(
        absl::StrCat("target_layout storages need ", plan.total_length,
                     " bytes but the binding allocation holds ", allocation_size));
  }
  return plan;
}

absl::StatusOr<BindingStoragePlan> bind_client_publication_storage(const v2::TargetLayout& layout,
                                                                   int32_t device_index) {
  if (layout.storages().empty()) {
    return absl::InvalidArgumentError("target_layout storages must be non-empty");
  }
  BindingStoragePlan plan;
  for (const v2::StorageEntry& storage : layout.storages()) {
    MG_RETURN_IF_ERROR(check_storage_common(storage, device_index));
    std::string handle;
    std::string region;
    switch (storage.storage_source_case()) {
      case v2::StorageEntry::kCudaIpcHandle:
        handle = storage.cuda_ipc_handle();
        break;
      case v2::StorageEntry::kVramRegionId:
        region = storage.vram_region_id();
        break;
      case v2::StorageEntry::kRegionRef:
        if (storage.region_ref().memory_kind() != v2::REGION_MEMORY_KIND_VRAM) {
          return absl::InvalidArgumentError(
              "client binding publication only supports VRAM target regions");
        }
        region = storage.region_ref().region_id();
        break;
      case v2::StorageEntry::STORAGE_SOURCE_NOT_SET:
        return absl::InvalidArgumentError(
            "client binding target storage must reference a publishable source");
    }
    if (handle.empty() == region.empty()) {
      return absl::InvalidArgumentError(
          "client binding storage must specify exactly one publishable source");
    }
    const uint64_t offset = plan.total_length;
    MG_ASSIGN_OR_RETURN(plan.total_length, add_length(plan.total_length, storage.storage_length()));
    plan.segments.push_back(
        LeaseSegMeta{storage.storage_id(), 0, offset, storage.storage_length()});
    plan.registrations.push_back(RegisterStorageMeta{
        storage.storage_id(), storage.device_id(), std::move(handle), storage.storage_length(),
        std::move(region), storage.mapping_base_offset()});
  }
  if (plan.total_length == 0) {
    return absl::InvalidArgumentError("target_layout storages must be non-empty");
  }
  return plan;
}

absl::StatusOr<uint64_t> binding_allocation_size(const v2::TargetLayout& layout) {
  MG_ASSIGN_OR_RETURN(std::vector<TargetTensorSpec> tensors,
                      normalize_target_layout_tensors(layout));
  uint64_t tensor_end = 0;
  for (const TargetTensorSpec& t : tensors) {
    if (t.logical_length > std::numeric_limits<uint64_t>::max() - t.storage_offset) {
      return absl::InvalidArgumentError(absl::StrCat("tensor range overflows for tensor=", t.name));
    }
    tensor_end = std::max(tensor_end, t.storage_offset + t.logical_length);
  }
  if (tensors.empty() || tensor_end == 0) {
    return absl::InvalidArgumentError("target_layout logical size must be non-zero");
  }
  uint64_t storages_total = 0;
  for (const v2::StorageEntry& s : layout.storages()) {
    MG_ASSIGN_OR_RETURN(storages_total, add_length(storages_total, s.storage_length()));
  }
  return std::max(tensor_end, storages_total);
}

std::string make_binding_update_epoch(Record& record) {
  ++record.update_epoch_counter;
  return absl::StrCat("bue:", record.binding_id, ":", record.update_epoch_counter);
}

absl::Status replace_current_value(Record& record, std::string_view source_artifact_id,
                                   const common::v1::ArtifactSelection& selection,
                                   std::string_view canonical_index) {
  MG_ASSIGN_OR_RETURN(std::string value_id, common::random_hex(16));
  drop_value_fields(record);
  record.state = v2::BINDING_STATE_READY_ARTIFACT;
  record.source_artifact_id = std::string(source_artifact_id);
  record.value_index_bytes = std::string(canonical_index);
  record.selection = selection;
  record.binding_value_id = std::move(value_id);
  ++record.seal_generation;
  record.current_value_set_at = absl::Now();
  if (!source_artifact_id.empty()) {
    record.serving_artifact_id = std::string(source_artifact_id);
    record.verification_state = source_artifact_id.starts_with("mi2:")
                                    ? v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED
                                    : v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY;
  }
  return absl::OkStatus();
}

void clear_current_value(Record& record) {
  drop_value_fields(record);
  record.binding_value_id.clear();
  record.state = v2::BINDING_STATE_ALLOCATED;
}

void enter_mutable(Record& record, std::string_view update_epoch) {
  clear_current_value(record);
  record.state = v2::BINDING_STATE_MUTABLE;
  record.update_epoch = std::string(update_epoch);
}

void mark_dirty(Record& record) {
  clear_current_value(record);
  record.state = v2::BINDING_STATE_DIRTY;
}

absl::Status install_local_value(Record& record) {
  MG_ASSIGN_OR_RETURN(std::string value_id, common::random_hex(16));
  drop_value_fields(record);
  record.state = v2::BINDING_STATE_READY_LOCAL;
  record.binding_value_id = std::move(value_id);
  ++record.seal_generation;
  record.current_value_set_at = absl::Now();
  return absl::OkStatus();
}

void set_local_value_provenance(Record& record, int32_t verification_state,
                                std::string_view source_artifact_ref,
                                std::string_view serving_artifact_id) {
  record.verification_state = verification_state;
  record.source_artifact_ref = std::string(source_artifact_ref);
  record.local_serving_ref =
      absl::StrCat("binding-local:", record.binding_id, ":", record.binding_value_id);
  record.serving_artifact_id = std::string(serving_artifact_id);
  record.verification_failure_reason.clear();
  if (verification_state == v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED) {
    record.verification_job_id.clear();
  }
}

bool has_current_value(const Record& record) { return !record.binding_value_id.empty(); }

void to_binding_value(const Record& record, v2::BindingValue& out) {
  out.set_binding_id(record.binding_id);
  out.set_binding_layout_id(record.binding_layout_id);
  out.set_binding_value_id(record.binding_value_id);
  out.set_seal_generation(record.seal_generation);
  if (!record.source_artifact_id.empty()) out.set_source_artifact_id(record.source_artifact_id);
  if (!record.selection.artifact_id().empty()) *out.mutable_selection() = record.selection;
  out.set_is_artifact_backed(!record.source_artifact_id.empty());
  out.set_verification_state(
      static_cast<v2::BindingValueVerificationState>(record.verification_state));
  out.set_verification_job_id(record.verification_job_id);
  out.set_source_artifact_ref(record.source_artifact_ref);
  out.set_local_serving_ref(record.local_serving_ref);
  if (!record.serving_artifact_id.empty()) out.set_serving_artifact_id(record.serving_artifact_id);
  if (!record.verification_failure_reason.empty()) {
    out.set_verification_failure_reason(record.verification_failure_reason);
  }
}

absl::Status check_current_value_not_published(const Record& record) {
  const std::optional<BindingPublicationMarker>& marker = record.publication_marker;
  if (marker.has_value() && marker->binding_id == record.binding_id &&
      marker->binding_value_id == record.binding_value_id &&
      marker->seal_generation == record.seal_generation) {
    return absl::FailedPreconditionError(
        "binding current value is already published; call retire() first");
  }
  return absl::OkStatus();
}

absl::Status check_value_state(const Record& record, bool begin) {
  if (record.closed) return absl::FailedPreconditionError("binding is closed");
  if (begin && record.state == v2::BINDING_STATE_MUTABLE) {
    return absl::FailedPreconditionError("binding is already mutable");
  }
  // A refill checks for live contributions once and then rewrites the memory while the value
  // still reads current: a value replaced or promoted meanwhile would name bytes being
  // overwritten.
  if (record.refill_in_progress) {
    return absl::FailedPreconditionError("binding refill in progress");
  }
  if (record.state == v2::BINDING_STATE_DIRTY) {
    return absl::FailedPreconditionError("binding is dirty");
  }
  if (record.state == v2::BINDING_STATE_MUTABLE) {
    return absl::FailedPreconditionError("binding is mutable");
  }
  return absl::OkStatus();
}

absl::Status recheck_value_replaceable(const Record& record, bool begin,
                                       std::string_view remembered_value_id,
                                       std::string_view changed_message) {
  MG_RETURN_IF_ERROR(check_value_state(record, begin));
  if (!remembered_value_id.empty() && remembered_value_id != record.binding_value_id) {
    return absl::FailedPreconditionError(std::string(changed_message));
  }
  return check_current_value_not_published(record);
}

absl::Status check_value_replaceable(const Record& record, bool begin) {
  return recheck_value_replaceable(record, begin, "", "");
}

absl::Status check_publishable_value_identity(const Record& record,
                                              const PublishableValueSnapshot& snapshot) {
  if (record.closed) return absl::FailedPreconditionError("binding is closed");
  if (record.retired) return absl::FailedPreconditionError("binding is retired");
  if (record.state != v2::BINDING_STATE_READY_ARTIFACT) {
    return absl::FailedPreconditionError("binding current value is not artifact-backed");
  }
  if (record.binding_value_id != snapshot.binding_value_id ||
      record.seal_generation != snapshot.seal_generation ||
      record.source_artifact_id != snapshot.source_artifact_id ||
      !same_selection(record.selection, snapshot.selection)) {
    return absl::FailedPreconditionError(
        "binding current value changed while minting publication token");
  }
  return check_current_value_not_published(record);
}

std::string resolve_binding_daemon_id(WorkerIdentity* identity, std::string_view configured,
                                      const Record& record) {
  if (!record.daemon_id.empty()) return record.daemon_id;
  if (identity != nullptr) {
    std::string kernel = identity->kernel_identity();
    if (!kernel.empty()) return kernel;
  }
  return std::string(configured);
}

common::v1::ArtifactSelection make_mapped_binding_selection(std::string_view artifact_id,
                                                            const v2::TargetLayout& layout,
                                                            std::string_view target_index_bytes) {
  common::v1::ArtifactSelection selection;
  selection.set_artifact_id(std::string(artifact_id));
  if (!layout.view_id().empty()) selection.set_view_id(layout.view_id());
  if (!layout.logical_layout_hash().empty()) {
    selection.set_logical_layout_hash(layout.logical_layout_hash());
  } else {
    selection.set_logical_layout_hash(store::byte_artifact_identity::compute_logical_layout_hash(
        target_index_bytes, layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW));
  }
  selection.set_selection_hash(
      store::byte_artifact_identity::compute_selection_hash(selection.view_id(), std::nullopt));
  return selection;
}

absl::StatusOr<std::vector<RegisterTensorAliasMeta>> build_binding_tensor_alias_metas(
    const v2::TargetLayout& layout, std::string_view target_index_bytes) {
  MG_ASSIGN_OR_RETURN(std::vector<TargetTensorSpec> tensors,
                      normalize_target_layout_tensors(layout));
  MG_ASSIGN_OR_RETURN(
      materialization_request_common::ParsedCanonicalIndex index,
      materialization_request_common::parse_canonical_index_json(target_index_bytes));
  std::vector<RegisterTensorAliasMeta> metas;
  metas.reserve(tensors.size());
  for (const TargetTensorSpec& t : tensors) {
    auto it = index.entries.find(t.name);
    if (it == index.entries.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("binding target_index_json missing entry for tensor=", t.name));
    }
    if (it->second.size != t.logical_length) {
      return absl::InvalidArgumentError(
          absl::StrCat("binding logical_length mismatch for tensor=", t.name));
    }
    metas.push_back(RegisterTensorAliasMeta{t.name, t.storage_id, t.storage_offset,
                                            t.logical_length, it->second.shape, it->second.stride,
                                            it->second.dtype});
  }
  return metas;
}

std::string format_reason_buckets(const std::map<std::string, uint64_t>& buckets) {
  // std::map keeps byte-wise key order; a key that prefixes another sorts first.
  std::string out = "{";
  for (const auto& [key, count] : buckets) {
    if (out.size() > 1) out += ",";
    absl::StrAppend(&out, key, "=", count);
  }
  out += "}";
  return out;
}

grpc::Status collective_failure_status(RpcContext* context, std::string_view message,
                                       int32_t failure_class) {
  if (context != nullptr && context->server_context() != nullptr) {
    context->server_context()->AddTrailingMetadata(
        "mw.collective_failure_class",
        failure_class == v2::COLLECTIVE_FAILURE_CLASS_NOT_ELIGIBLE ? "not_eligible"
                                                                   : "execution_failed");
  }
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(message));
}

bool is_collective_execution_failure(const absl::Status& status) {
  return absl::StrContains(status.message(), "collective execution failed:");
}

grpc::Status check_collective_admission(
    RpcContext* context, const store::materialization::SourceBoundPlanDiagnosticsRecord* summary,
    int32_t collective_policy) {
  if (collective_policy != v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE || summary == nullptr ||
      summary->pure_collective) {
    return grpc::Status::OK;
  }
  std::map<std::string, uint64_t> blockers;
  if (summary->planned_non_admitted_typed_bytes != 0) {
    blockers["typed_work_not_collective_admitted"] = summary->planned_non_admitted_typed_bytes;
  }
  if (summary->planned_local_typed_bytes != 0) {
    blockers["local_typed_work_present"] = summary->planned_local_typed_bytes;
  }
  if (summary->planned_generic_residual_bytes != 0) {
    blockers["true_generic_residual_present"] = summary->planned_generic_residual_bytes;
  }
  const std::string message = absl::StrCat(
      "collective requested but the source-bound plan is not pure-collective eligible",
      " (planned_local_typed_bytes=", summary->planned_local_typed_bytes,
      ", planned_non_admitted_typed_bytes=", summary->planned_non_admitted_typed_bytes,
      ", planned_generic_residual_bytes=", summary->planned_generic_residual_bytes,
      ", pure_collective_blockers=", format_reason_buckets(blockers),
      ", planner_reject_reason_buckets=",
      format_reason_buckets(summary->planner_reject_reason_buckets), ")");
  return collective_failure_status(context, message, v2::COLLECTIVE_FAILURE_CLASS_NOT_ELIGIBLE);
}

void append_framed_field(std::string& text, std::string_view value) {
  absl::StrAppend(&text, value.size(), ":", common::av(value), "|");
}

namespace {

// A 32-bit signed field widened to 64 bits and written unsigned: -1 is 2^64 - 1.
uint64_t widened(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

std::string multihash_of(std::string_view text) {
  return common::encode_multihash(common::sha256(text.data(), text.size()));
}

}  // namespace

std::string binding_realization_layout_text(const v2::TargetLayout& layout) {
  std::string text = absl::StrCat(
      "layout_kind=", static_cast<int32_t>(layout.layout_kind()),
      "|index_kind=", static_cast<int32_t>(layout.index_kind()),
      "|tensor_spec_kind=", static_cast<int32_t>(layout.tensor_spec_kind()), "|view_id=");
  append_framed_field(text, layout.view_id());
  append_framed_field(text, layout.logical_layout_hash());
  absl::flat_hash_map<std::string, uint64_t> index_of;
  for (int i = 0; i < layout.storages_size(); ++i) {
    const v2::StorageEntry& s = layout.storages(i);
    if (!s.storage_id().empty()) index_of.emplace(s.storage_id(), static_cast<uint64_t>(i));
    absl::StrAppend(&text, static_cast<uint64_t>(i), "|", widened(s.device_id()), "|",
                    s.storage_length(), "|", s.mapping_base_offset(), "|");
  }
  for (const v2::TargetTensorOffset& o : layout.offsets()) {
    append_framed_field(text, o.name());
    auto it = index_of.find(o.storage_id());
    if (it != index_of.end()) {
      absl::StrAppend(&text, it->second, "|");
    } else {
      append_framed_field(text, "unknown-storage");
      append_framed_field(text, o.storage_id());
    }
    absl::StrAppend(&text, o.storage_offset(), "|", o.logical_length(), "|");
  }
  return text;
}

std::string compute_binding_realization_plan_identity(
    std::string_view source_artifact_id, const common::v1::ArtifactSelection& source_selection,
    const v2::BindingRealizationPlan& realization_plan, const v2::TargetLayout& target_layout,
    std::string_view target_index_bytes, std::string_view canonical_index_bytes,
    int32_t placement) {
  std::string text;
  append_framed_field(text, "binding-realization-plan-v2");
  append_framed_field(text, source_artifact_id);
  append_framed_field(text, source_selection.SerializeAsString());
  append_framed_field(text, realization_plan.SerializeAsString());
  append_framed_field(text, multihash_of(binding_realization_layout_text(target_layout)));
  append_framed_field(text, target_index_bytes);
  append_framed_field(text, canonical_index_bytes);
  absl::StrAppend(&text, widened(placement), "|");
  return multihash_of(text);
}

void fill_group_acquire_ref(const StagedBindingValue& staged,
                            const v2::GroupRealizationOptions& options, absl::Time now,
                            v2::GroupRealizationAcquireRef& out) {
  out.set_transaction_id(staged.transaction_id);
  out.set_version_set_id(staged.version_set_id);
  out.set_part_id(staged.part_id);
  out.set_staging_token(staged.staging_token);
  out.set_wait_for_publish(options.require_staged_publish());
  if (!options.require_staged_publish()) return;
  if (options.deadline_unix_nanos() == 0) {
    out.set_wait_timeout_ms(30000);
    return;
  }
  const uint64_t nanos = std::min<uint64_t>(options.deadline_unix_nanos(),
                                            std::numeric_limits<int64_t>::max());
  const int64_t left =
      absl::ToInt64Milliseconds(absl::FromUnixNanos(static_cast<int64_t>(nanos)) - now);
  out.set_wait_timeout_ms(static_cast<uint32_t>(
      std::clamp<int64_t>(left, 1, std::numeric_limits<uint32_t>::max())));
}

void staged_to_binding_value(std::string_view binding_id, std::string_view binding_layout_id,
                             const StagedBindingValue& staged, v2::BindingValue& out) {
  out.set_binding_id(std::string(binding_id));
  out.set_binding_layout_id(std::string(binding_layout_id));
  out.set_binding_value_id(staged.binding_value_id);
  out.set_seal_generation(staged.expected_seal_generation);
  out.set_is_artifact_backed(!staged.source_artifact_id.empty());
  if (!staged.source_artifact_id.empty()) out.set_source_artifact_id(staged.source_artifact_id);
  if (!staged.selection.artifact_id().empty()) *out.mutable_selection() = staged.selection;
  out.set_verification_state(
      static_cast<v2::BindingValueVerificationState>(staged.verification_state));
  if (!staged.verification_failure_reason.empty()) {
    out.set_verification_failure_reason(staged.verification_failure_reason);
  }
}

uint64_t target_layout_reservation_bytes(const v2::TargetLayout& layout) {
  uint64_t most = 0;
  for (const v2::TargetTensorOffset& o : layout.offsets()) {
    const uint64_t end = o.logical_length() > UINT64_MAX - o.storage_offset()
                             ? UINT64_MAX
                             : o.storage_offset() + o.logical_length();
    most = std::max(most, end);
  }
  return most;
}

std::array<uint8_t, 64> ipc_handle_array(const cuda::cudaIpcMemHandle_t& handle) {
  std::array<uint8_t, 64> out{};
  static_assert(sizeof(handle.reserved) == 64);
  std::memcpy(out.data(), handle.reserved, out.size());
  return out;
}

namespace {

bool names_disk_format(int kind) {
  return kind == v2::DISK_SOURCE_FORMAT_KIND_PARTITIONED ||
         kind == v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS;
}

bool claims_capability(const v2::PublicDiskSourceHandle& handle) {
  return handle.metadata_capability() == v2::DISK_METADATA_CAPABILITY_TENSOR_AWARE ||
         handle.metadata_capability() == v2::DISK_METADATA_CAPABILITY_BYTE_ONLY;
}

// The handle's claims against a mounted-source entry of the daemon's own.
absl::Status check_handle_against_entry(const v2::PublicDiskSourceHandle& handle,
                                        const SourceRegistryEntry& entry) {
  auto refused = [](const char* message) { return absl::FailedPreconditionError(message); };
  if (entry.canonical_index_bytes.empty()) {
    return refused("public_disk_source requires daemon-resolved canonical index");
  }
  if (handle.canonical_index_bytes() != entry.canonical_index_bytes) {
    return refused(
        "public_disk_source.canonical_index_bytes does not match daemon-resolved canonical index");
  }
  if (!handle.source_index_bytes().empty() &&
      (!entry.source_index_bytes.has_value() ||
       *entry.source_index_bytes != handle.source_index_bytes())) {
    return refused(
        "public_disk_source.source_index_bytes does not match daemon-resolved source index");
  }
  if (names_disk_format(handle.format_kind()) && names_disk_format(entry.format_kind) &&
      static_cast<uint8_t>(handle.format_kind()) != entry.format_kind) {
    return refused(
        "public_disk_source.format_kind does not match daemon-resolved mounted-source format");
  }
  if (claims_capability(handle) &&
      (handle.metadata_capability() == v2::DISK_METADATA_CAPABILITY_TENSOR_AWARE) !=
          entry.tensor_aware) {
    return refused(
        "public_disk_source.metadata_capability does not match daemon-resolved mounted-source "
        "metadata");
  }
  return absl::OkStatus();
}

// Taken from the handle (whose claims were checked equal to the entry's) and the entry: nothing
// of the directory is read.
absl::StatusOr<SourceDiskMetadata> metadata_from_handle(const v2::PublicDiskSourceHandle& handle,
                                                        const SourceRegistryEntry& entry) {
  MG_RETURN_IF_ERROR(check_handle_against_entry(handle, entry));
  SourceDiskMetadata m;
  store::loading::ResolvedDiskRecord& r = m.record;
  r.has_descriptor = entry.descriptor_present;
  r.canonical_index_json = handle.canonical_index_bytes();
  r.source_index_json = !handle.source_index_bytes().empty()
                            ? std::optional<std::string>(handle.source_index_bytes())
                            : entry.source_index_bytes;
  r.index_multihash = entry.index_multihash;
  r.data_multihash = entry.data_multihash;
  if (handle.exact_size_bytes() != 0) r.total_size_bytes = r.source_bytes = handle.exact_size_bytes();
  if (names_disk_format(handle.format_kind())) {
    r.has_safetensors = handle.format_kind() == v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS;
  } else if (names_disk_format(entry.format_kind)) {
    r.has_safetensors = entry.format_kind == v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS;
  }
  m.tensor_aware = claims_capability(handle)
                       ? handle.metadata_capability() == v2::DISK_METADATA_CAPABILITY_TENSOR_AWARE
                       : entry.tensor_aware;
  // Tensor-aware reads go through the source's own file layout, which needs its format.
  if (*m.tensor_aware && !r.has_safetensors.has_value()) {
    return absl::FailedPreconditionError(
        "public_disk_source tensor-aware mounted-source metadata requires a daemon-resolved "
        "source format");
  }
  return m;
}

}  // namespace

absl::Status validate_public_disk_source(const v2::PublicDiskSourceHandle& handle,
                                         std::string_view resolved_artifact_id,
                                         const std::optional<std::string>& resolved_disk_path,
                                         const std::optional<SourceRegistryEntry>& entry) {
  auto refused = [](const char* message) { return absl::FailedPreconditionError(message); };
  if (handle.canonical_index_bytes().empty()) {
    return absl::InvalidArgumentError("public_disk_source.canonical_index_bytes is required");
  }
  if (!handle.artifact_id().empty() && handle.artifact_id() != resolved_artifact_id) {
    return refused("public_disk_source.artifact_id does not match daemon-resolved artifact");
  }
  if (!handle.path().empty() && resolved_disk_path.has_value() &&
      handle.path() != *resolved_disk_path) {
    return refused("public_disk_source.path does not match daemon-resolved disk path");
  }
  if (!entry.has_value() || entry->kind != kSourceMountedSource) {
    return refused("public_disk_source requires daemon-resolved mounted-source metadata");
  }
  return check_handle_against_entry(handle, *entry);
}

absl::StatusOr<std::optional<SourceDiskMetadata>> resolve_source_disk_metadata(
    const v2::PublicDiskSourceHandle* handle, const std::optional<SourceRegistryEntry>& entry,
    const std::optional<std::string>& disk_path,
    absl::FunctionRef<absl::StatusOr<SourceDiskMetadata>(const std::string&)> describe) {
  std::optional<SourceDiskMetadata> metadata;
  if (handle != nullptr && !handle->canonical_index_bytes().empty() && entry.has_value() &&
      entry->kind == kSourceMountedSource) {
    MG_ASSIGN_OR_RETURN(metadata, metadata_from_handle(*handle, *entry));
  }
  if (!metadata.has_value() && disk_path.has_value()) {
    MG_ASSIGN_OR_RETURN(metadata, describe(*disk_path));
  }
  if (!entry.has_value()) return metadata;
  if (!metadata.has_value()) {
    metadata.emplace();
    metadata->record.has_descriptor = entry->descriptor_present;
  }
  store::loading::ResolvedDiskRecord& r = metadata->record;
  if (!r.canonical_index_json.has_value() && !entry->canonical_index_bytes.empty()) {
    r.canonical_index_json = entry->canonical_index_bytes;
  }
  if (!r.source_index_json.has_value()) r.source_index_json = entry->source_index_bytes;
  if (!r.index_multihash.has_value()) r.index_multihash = entry->index_multihash;
  if (!r.data_multihash.has_value()) r.data_multihash = entry->data_multihash;
  if (!metadata->tensor_aware.has_value()) metadata->tensor_aware = entry->tensor_aware;
  return metadata;
}

}  // namespace marrowgate::daemon::owned_binding
