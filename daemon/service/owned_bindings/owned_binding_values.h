#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/materialization/source_bound_strategy_plan.h"
#include "core/store/records/target_storage_binding.h"
#include "core/store/runtime/context/resolved_disk_record.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "grpcpp/support/status.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {

class RpcContext;
class WorkerIdentity;

// The value model every binding call shares: ids, the target layout hash, where a layout's
// storages lie in the bound memory, and the operations that install, clear and describe a
// binding's current value. Pure functions over their arguments; the record operations run with
// the record's mutex held by the caller and touch nothing else.
namespace owned_binding {

// SHA-256 (32 raw bytes) of the layout's key text: kinds, view id, logical layout hash, then the
// storages and offsets in order. Aliases and slots do not enter it.
std::string compute_target_layout_hash(const v2::TargetLayout& layout);
// The key text hashed above (exposed for tests of its form).
std::string target_layout_key_text(const v2::TargetLayout& layout);

// The storages of a layout placed in one bound block of memory.
struct BindingStoragePlan {
  std::vector<store::TargetStorageBinding> storages;  // daemon-owned memory only
  uint64_t total_length = 0;
  std::vector<LeaseSegMeta> segments;
  std::vector<RegisterStorageMeta> registrations;
};

// Places the storages end to end, in request order, in daemon-allocated memory of
// `allocation_size` bytes at `base`. InvalidArgument for no storages, an empty id, a zero length,
// a device other than `device_index`, a storage source, a length sum past 2^64, and storages that
// do not fit the allocation ("target_layout storages need N bytes but the binding allocation
// holds M"): a placement past the allocation would hand out memory the binding does not own.
absl::StatusOr<BindingStoragePlan> bind_binding_target_storage(
    const v2::TargetLayout& layout, int32_t device_index, uint64_t base, uint64_t allocation_size,
    const std::array<uint8_t, 64>& ipc_handle);

// The storages of a client-owned binding as publishable references (an IPC handle or a VRAM
// region each), at the running sum of the preceding lengths.
absl::StatusOr<BindingStoragePlan> bind_client_publication_storage(const v2::TargetLayout& layout,
                                                                   int32_t device_index);

// The allocation size of a daemon-owned binding: the larger of the largest tensor end and the sum
// of the storage lengths, so that every placed storage lies inside it. InvalidArgument
// "target_layout logical size must be non-zero" for no tensors or a size of 0.
absl::StatusOr<uint64_t> binding_allocation_size(const v2::TargetLayout& layout);

// "bue:" + binding id + ":" + the incremented counter.
std::string make_binding_update_epoch(BindingRegistry::Record& record)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);

// The record value operations. Those that mint a value id fail (and change nothing) only when the
// OS random source does.
absl::Status replace_current_value(BindingRegistry::Record& record,
                                   std::string_view source_artifact_id,
                                   const common::v1::ArtifactSelection& selection,
                                   std::string_view canonical_index)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);
void clear_current_value(BindingRegistry::Record& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);
void enter_mutable(BindingRegistry::Record& record, std::string_view update_epoch)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);
void mark_dirty(BindingRegistry::Record& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);
absl::Status install_local_value(BindingRegistry::Record& record)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);
void set_local_value_provenance(BindingRegistry::Record& record, int32_t verification_state,
                                std::string_view source_artifact_ref,
                                std::string_view serving_artifact_id)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);
void to_binding_value(const BindingRegistry::Record& record, v2::BindingValue& out)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);
bool has_current_value(const BindingRegistry::Record& record) ABSL_SHARED_LOCKS_REQUIRED(record.mu);

// FailedPrecondition "binding current value is already published; call retire() first" while the
// publication marker names the current value.
absl::Status check_current_value_not_published(const BindingRegistry::Record& record)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);

// The state refusals every value change and promotion starts with: closed, already mutable (when
// `begin`), refilling, dirty, mutable.
absl::Status check_value_state(const BindingRegistry::Record& record, bool begin)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);
// The refusals of commit (`begin` false) and begin update (`begin` true) before their slow work:
// closed, (already) mutable, refilling, dirty, then a published current value.
absl::Status check_value_replaceable(const BindingRegistry::Record& record, bool begin)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);
// The same after the slow work, with the value remembered before it: a current value other than
// that one fails with `changed_message` before the publication check, so a value replaced and
// published meanwhile is reported as the change it is.
absl::Status recheck_value_replaceable(const BindingRegistry::Record& record, bool begin,
                                       std::string_view remembered_value_id,
                                       std::string_view changed_message)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);

// The value a publication token is minted for, as taken before the slow work.
struct PublishableValueSnapshot {
  std::string binding_value_id;
  uint64_t seal_generation = 0;
  common::v1::ArtifactSelection selection;
  std::string source_artifact_id;
};
absl::Status check_publishable_value_identity(const BindingRegistry::Record& record,
                                              const PublishableValueSnapshot& snapshot)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);

// The record's daemon id, else the kernel identity, else the configured id.
std::string resolve_binding_daemon_id(WorkerIdentity* identity, std::string_view configured,
                                      const BindingRegistry::Record& record)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);

// The selection of a binding value the artifact backs, over the binding's layout.
common::v1::ArtifactSelection make_mapped_binding_selection(std::string_view artifact_id,
                                                            const v2::TargetLayout& layout,
                                                            std::string_view target_index_bytes);

// The tensor alias metadata of the bound memory: layout ranges with the index entry's shape,
// stride and dtype. InvalidArgument for a tensor the index lacks or whose size differs.
absl::StatusOr<std::vector<RegisterTensorAliasMeta>> build_binding_tensor_alias_metas(
    const v2::TargetLayout& layout, std::string_view target_index_bytes);

// A local caller's public disk source handle against what the daemon resolved for the same
// source: every claim must match (byte-exact), an unspecified format or capability claims
// nothing. InvalidArgument "public_disk_source.canonical_index_bytes is required"; otherwise
// FailedPrecondition naming the claim that differs, or the mounted-source metadata the daemon
// lacks.
absl::Status validate_public_disk_source(const v2::PublicDiskSourceHandle& handle,
                                         std::string_view resolved_artifact_id,
                                         const std::optional<std::string>& resolved_disk_path,
                                         const std::optional<SourceRegistryEntry>& entry);

// What a source-bound fill knows of its source's bytes on disk: the record the loader reads the
// directory through (the descriptor's presence, both indexes, the two multihashes, the declared
// sizes and whether the data is safetensors files) and whether its metadata is tensor-aware.
struct SourceDiskMetadata {
  store::loading::ResolvedDiskRecord record;
  std::optional<bool> tensor_aware;  // absent: not known
};

// The source's disk metadata. A handle with an index over a mounted-source entry is taken with
// the entry as it stands, its claims checked again (a tensor-aware source whose format neither
// the handle nor the entry knows is FailedPrecondition); else a source with a disk path is
// `describe`d; then every field still unknown comes from `entry`. Nothing without an entry or a
// disk path; `describe`'s failure is returned.
absl::StatusOr<std::optional<SourceDiskMetadata>> resolve_source_disk_metadata(
    const v2::PublicDiskSourceHandle* handle, const std::optional<SourceRegistryEntry>& entry,
    const std::optional<std::string>& disk_path,
    absl::FunctionRef<absl::StatusOr<SourceDiskMetadata>(const std::string&)> describe);

// The 64 bytes of a CUDA IPC handle.
std::array<uint8_t, 64> ipc_handle_array(const cuda::cudaIpcMemHandle_t& handle);

// A staged value as the binding value it would become.
void staged_to_binding_value(std::string_view binding_id, std::string_view binding_layout_id,
                             const StagedBindingValue& staged, v2::BindingValue& out);
// What an acquirer of a staged value presents: the group's transaction, version set and part,
// the value's staging token and, when the group waits for its publish, how long: 30 s without a
// deadline, else the milliseconds left to it (at least 1, at most 2^32 - 1).
void fill_group_acquire_ref(const StagedBindingValue& staged,
                            const v2::GroupRealizationOptions& options, absl::Time now,
                            v2::GroupRealizationAcquireRef& out);
// The largest storage_offset + logical_length over the layout's offsets (saturating); 0 without.
uint64_t target_layout_reservation_bytes(const v2::TargetLayout& layout);

// The identity of a binding realization: the multihash of framed fields (decimal length, ":", the
// bytes, "|") over every input that can change the resolved plan. Never fails.
void append_framed_field(std::string& text, std::string_view value);
// The layout part (exposed for tests of its form): kinds, view id, layout hash, then storages by
// index and offsets by the index of their storage; storage ids, sources, aliases and slots do not
// enter it.
std::string binding_realization_layout_text(const v2::TargetLayout& layout);
std::string compute_binding_realization_plan_identity(
    std::string_view source_artifact_id, const common::v1::ArtifactSelection& source_selection,
    const v2::BindingRealizationPlan& realization_plan, const v2::TargetLayout& target_layout,
    std::string_view target_index_bytes, std::string_view canonical_index_bytes,
    int32_t placement);

// Collective refusals of a refill. "{}" for no buckets, else "{k=v,...}" in byte-wise key order.
std::string format_reason_buckets(const std::map<std::string, uint64_t>& buckets);
// FAILED_PRECONDITION with `message`, tagged on the call (when given) with the trailing metadata
// "mw.collective_failure_class": "not_eligible" for class 1, "execution_failed" otherwise.
grpc::Status collective_failure_status(RpcContext* context, std::string_view message,
                                       int32_t failure_class);
// Whether a materialization failed inside its collective execution (the engine says
// "collective execution failed:"), not before it.
bool is_collective_execution_failure(const absl::Status& status);
// OK unless the policy requires the collective and the plan (when given) is not purely
// collective; then the not-eligible refusal naming the planned bytes and the blockers.
grpc::Status check_collective_admission(
    RpcContext* context, const store::materialization::SourceBoundPlanDiagnosticsRecord* summary,
    int32_t collective_policy);

}  // namespace owned_binding
}  // namespace marrowgate::daemon
