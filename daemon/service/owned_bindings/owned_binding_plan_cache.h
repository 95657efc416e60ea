#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "core/common/string_view.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/runtime/ingestion/mapped_target_plan.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "daemon/service/targets/materialization_mapped_target_plan.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// What the source-bound road of create and refill keeps between calls: resolved binding
// realization plans by their identity, and the executable plans built from them (execution
// templates) by everything their execution depends on. Both are costly to build and the same for
// every refill of a binding from the same source and plan.
namespace marrowgate::daemon::owned_binding {

// A map of at most `capacity` values, the oldest inserted key evicted before a new key is added
// (a lookup does not refresh a key; re-inserting a present key keeps its place). Not locked.
template <typename Value>
class InsertionOrderedCache {
 public:
  explicit InsertionOrderedCache(size_t capacity) : capacity_(capacity) {}

  const Value* find(std::string_view key) const {
    auto it = values_.find(common::av(key));
    return it == values_.end() ? nullptr : &it->second;
  }
  // An empty key stores nothing.
  void insert(std::string_view key, Value value) {
    if (key.empty()) return;
    auto it = values_.find(common::av(key));
    if (it == values_.end()) {
      if (values_.size() >= capacity_ && !order_.empty()) {
        values_.erase(order_.front());
        order_.pop_front();
      }
      order_.emplace_back(key);
      values_.emplace(std::string(key), std::move(value));
      return;
    }
    it->second = std::move(value);
  }
  size_t size() const { return values_.size(); }

 private:
  const size_t capacity_;
  absl::flat_hash_map<std::string, Value> values_;
  std::deque<std::string> order_;
};

// The executable plan of a binding realization, its collective strategy planned; its storages
// are those of the binding it was first built for, which its key does not name: a hit re-binds
// them to the calling binding's.
using ExecutionTemplate = store::runtime::ingestion::ResolvedMappedExecutionPlan;

// The process-wide cache of both, eight of each. Values are copied in and out under one mutex,
// never handed out by reference; nothing is resolved under it.
class BindingRealizationPlanCache {
 public:
  static constexpr size_t kCapacity = 8;

  static BindingRealizationPlanCache& instance();

  std::optional<materialization_target_plan::ResolvedMappedTargetPlan> find(
      std::string_view identity) const;
  void insert(std::string_view identity,
              const materialization_target_plan::ResolvedMappedTargetPlan& plan);
  std::optional<ExecutionTemplate> find_template(std::string_view key) const;
  void insert_template(std::string_view key, const ExecutionTemplate& plan);

 private:
  mutable absl::Mutex mu_;
  InsertionOrderedCache<materialization_target_plan::ResolvedMappedTargetPlan> plans_
      ABSL_GUARDED_BY(mu_){kCapacity};
  InsertionOrderedCache<ExecutionTemplate> templates_ ABSL_GUARDED_BY(mu_){kCapacity};
};

// What an execution template's key covers besides the realization plan's identity.
struct ExecutionTemplateInputs {
  std::string realization_plan_identity;
  std::string source_index_bytes;  // empty without
  int32_t collective_policy = 0;
  bool disk_source = false;
  uint32_t source_format = 0;  // 1 safetensors; 0 unknown
  store::MaterializationStrategySettings settings;
  controller_realization::ExecutionTopology topology;
};
// The multihash of the framed inputs; any difference in a strategy option gives another key.
std::string execution_template_key(const ExecutionTemplateInputs& inputs);

// A mapped binding's target (its layout, copy plan and destination tensors) as the mapped target
// request the copy-plan planner takes, for `artifact_id`.
struct MappedBindingTarget {
  int32_t pid = 0;
  std::string device_uuid;
  common::v1::ArtifactSelection selection;
  v2::TargetLayout target_layout;
  v2::CopyPlan copy_plan;
  std::vector<v2::MappedTensorSpec> dst_tensors;
};
v2::MaterializeIntoMappedTargetRequest make_mapped_target_request_for_binding(
    const MappedBindingTarget& binding, std::string_view artifact_id,
    const v2::SourcePolicy* source_policy, int32_t placement, std::string_view operation_id,
    bool use_operation_id);

}  // namespace marrowgate::daemon::owned_binding
