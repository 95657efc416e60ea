/*
 * Holds resolved binding plans and execution templates for the whole process, derives the key a
 * template is stored under, and turns a mapped binding into a planner request. Nothing here builds
 * a plan on a miss: the lookup answers nullopt, and the caller builds the value outside the lock
 * and inserts it. Two threads that miss the same key can therefore both build, and the later
 * insert replaces the earlier value. One mutex serves both maps, so a lookup of a plan also waits
 * for an insert of a template.
 */
#include "daemon/service/owned_bindings/owned_binding_plan_cache.h"

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "daemon/service/owned_bindings/owned_binding_values.h"

namespace marrowgate::daemon::owned_binding {

namespace tp = materialization_target_plan;

// The local static is initialised once even when several threads make the first call together. The
// object is never deleted, so a thread still running at process exit cannot meet a destroyed mutex
// or map.
BindingRealizationPlanCache& BindingRealizationPlanCache::instance() {
  static BindingRealizationPlanCache* const cache = new BindingRealizationPlanCache();
  return *cache;
}

std::optional<tp::ResolvedMappedTargetPlan> BindingRealizationPlanCache::find(
    std::string_view identity) const {
  absl::MutexLock lock(&mu_);
  // The pointer leads into the map and holds only while mu_ is held, since a later insert may
  // evict or move the entry; hence the copy on return.
  const tp::ResolvedMappedTargetPlan* found = plans_.find(identity);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void BindingRealizationPlanCache::insert(std::string_view identity,
                                         const tp::ResolvedMappedTargetPlan& plan) {
  absl::MutexLock lock(&mu_);
  plans_.insert(identity, plan);
}

std::optional<ExecutionTemplate> BindingRealizationPlanCache::find_template(
    std::string_view key) const {
  absl::MutexLock lock(&mu_);
  const ExecutionTemplate* found = templates_.find(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void BindingRealizationPlanCache::insert_template(std::string_view key,
                                                  const ExecutionTemplate& plan) {
  absl::MutexLock lock(&mu_);
  // The templates have their own eight places: a ninth template key pushes out the oldest template
  // and leaves plans_ as it was.
  templates_.insert(key, plan);
}

std::string execution_template_key(const ExecutionTemplateInputs& in) {
  const store::MaterializationStrategySettings& s = in.settings;
  std::string text;
  append_framed_field(text, "mapped-execution-template-v2");
  append_framed_field(text, in.realization_plan_identity);
  append_framed_field(text, in.source_index_bytes);
  // The bars keep neighbouring numbers apart. Policy 1, disk 1, format 10 and policy 11, disk 1,
  // format 0 would both read 1110 without them.
  absl::StrAppend(&text, in.collective_policy, "|", in.disk_source ? 1 : 0, "|",
                  in.source_format, "|");
  // Every strategy option, in the settings' order: switches and enumerations first, then the
  // budgets, counts and the remaining switches.
  for (bool flag : {s.enable_tensor_aware_mapped_executor, s.enable_local_batched_disk_load,
                    s.enable_owner_file_collective, s.allow_mixed_execution,
                    s.prefer_local_canonical_for_mapped, s.allow_source_ordered_for_mapped,
                    s.enable_mapped_dim0_tensor_jobs, s.enable_mapped_dim1_tensor_jobs,
                    s.enable_mapped_concat_jobs, s.enable_mapped_concat_execution,
                    s.enable_mapped_single_range_concat_jobs,
                    s.enable_mapped_multirange_concat_jobs, s.sync_after_single_range_concat_job,
                    s.use_dedicated_single_range_concat_stream}) {
    // A flag is known in the text only by its position, so two flags with different values cannot
    // trade places without changing the key.
    absl::StrAppend(&text, flag ? 1 : 0, "|");
  }
  absl::StrAppend(&text, static_cast<int>(s.executor_preference), "|",
                  static_cast<int>(s.diagnostics_verbosity), "|",
                  s.owner_file_collective_peak_bytes_budget, "|",
                  s.owner_file_collective_batch_bytes, "|",
                  s.owner_file_collective_dim1_staging_bytes, "|",
                  s.owner_file_collective_max_inflight_batches, "|",
                  s.owner_file_collective_shared_fs_only ? 1 : 0, "|");
  append_framed_field(text, absl::StrCat(s.owner_file_collective_max_owner_skew_ratio));
  absl::StrAppend(&text, s.owner_file_collective_min_dedup_saving_bytes, "|",
                  s.owner_file_collective_group_assemble_timeout_ms, "|",
                  s.owner_file_collective_allow_mixed_residual ? 1 : 0, "|",
                  s.owner_file_collective_planner_cache_entries, "|", s.direct_write_batch_bytes,
                  "|", s.direct_write_batch_ops, "|",
                  s.owner_file_collective_clique_cache_entries, "|",
                  s.local_mapped_buffered_io_only ? 1 : 0, "|");
  absl::StrAppend(&text, in.topology.source_locality, "|");
  append_framed_field(text, in.topology.source_sharing_domain.value_or(""));
  if (in.topology.collective_load_group.has_value()) {
    // The leading 1 or 0 tells whether group fields follow. Rank is part of the key, so two ranks
    // of one group do not share a template.
    text.append("1|");
    append_framed_field(text, in.topology.collective_load_group->group_id);
    absl::StrAppend(&text, in.topology.collective_load_group->world_size, "|",
                    in.topology.collective_load_group->rank, "|");
  } else {
    text.append("0|");
  }
  return common::encode_multihash(common::sha256(text.data(), text.size()));
}

v2::MaterializeIntoMappedTargetRequest make_mapped_target_request_for_binding(
    const MappedBindingTarget& binding, std::string_view artifact_id,
    const v2::SourcePolicy* source_policy, int32_t placement, std::string_view operation_id,
    bool use_operation_id) {
  v2::MaterializeIntoMappedTargetRequest request;
  *request.mutable_selection() = binding.selection;
  // Must follow the copy of the selection, which would otherwise overwrite the requested artifact
  // with the binding's own.
  request.mutable_selection()->set_artifact_id(std::string(artifact_id));
  *request.mutable_target_layout() = binding.target_layout;
  request.set_pid(binding.pid);
  request.set_device_uuid(binding.device_uuid);
  if (source_policy != nullptr) *request.mutable_source_policy() = *source_policy;
  if (use_operation_id && !operation_id.empty()) {
    request.set_operation_id(std::string(operation_id));
  }
  request.set_placement(static_cast<v2::TransformPlacement>(placement));
  *request.mutable_copy_plan() = binding.copy_plan;
  // The tensors are appended in the binding's order, so an index into dst_tensors means the same
  // in the request.
  for (const v2::MappedTensorSpec& dst : binding.dst_tensors) *request.add_dst_tensors() = dst;
  return request;
}

}  // namespace marrowgate::daemon::owned_binding
