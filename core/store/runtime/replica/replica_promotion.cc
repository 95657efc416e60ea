/*
 * Turns successful ingestions and direct calls into export records for replicas, and takes those
 * records back on demotion. An ingestion event becomes a task that calls `promote`, which checks
 * the policy and verification, opens remote access and then writes the record. Each operation that
 * changes a record reads it, edits it and writes it back under a busy mark for its key, then calls
 * the listener once the mark is gone. A guard shared with the subscription and the tasks lets the
 * manager be destroyed while some are still queued.
 */
#include "core/store/runtime/replica/replica_promotion.h"

#include <limits>
#include <utility>

#include "core/common/memory/memory_location.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/communication_manager.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;

// The configured policy and the request's export policy are numbered separately: 3 is on-hotness
// in one and force in the other, so the constants must not be swapped.
constexpr uint8_t kPolicyNever = 1;
constexpr uint8_t kPolicyOnHotness = 3;
constexpr uint8_t kExportNever = 1;
constexpr uint8_t kExportForce = 3;
// Promotion and remote registration set exported from any state, draining included. Draining is
// entered only from a state other than none, and finishing the demotion returns to none.
constexpr uint8_t kStateNone = 0;
constexpr uint8_t kStateExported = 1;
constexpr uint8_t kStateDraining = 2;

MemoryLocation location_of(const ReplicaKey& key) {
  return key.device.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
}

// A registered record never carries generation 0: after the largest value comes 1.
uint64_t next_generation(uint64_t generation) {
  // For example 0 gives 1 and 4 gives 5, while the largest value gives 1.
  return generation == std::numeric_limits<uint64_t>::max() ? 1 : generation + 1;
}

}  // namespace

// What the ingestion subscription and the promotion tasks reach the manager through: the
// destructor clears `manager` (waiting for a delivery in progress, which holds the mutex) and
// then waits until no task is running.
struct ReplicaPromotionManager::TaskGuard {
  absl::Mutex mutex;
  ReplicaPromotionManager* manager ABSL_GUARDED_BY(mutex) = nullptr;
  // Counts the tasks that have taken the manager pointer and not yet finished with it.
  int running ABSL_GUARDED_BY(mutex) = 0;
};

// Holds the busy mark of one key for a scope, waiting while another operation holds it.
class ReplicaPromotionManager::KeyMark {
 public:
  // The key is made canonical first, so CPU keys that differ only in device id or UUID share one
  // mark. A thread must not mark a key it already holds, or it would wait for itself forever.
  KeyMark(ReplicaPromotionManager* manager, const ReplicaKey& key)
      : manager_(manager), key_(canonical_replica_key(key)) {
    absl::MutexLock lock(&manager_->busy_mu_);
    // `Await` gives up the mutex while waiting and returns with it held, so no other thread can
    // take the key between this check and the insert.
    manager_->busy_mu_.Await(absl::Condition(
        +[](KeyMark* mark) ABSL_NO_THREAD_SAFETY_ANALYSIS {
          return !mark->manager_->busy_.contains(mark->key_);
        },
        this));
    manager_->busy_.insert(key_);
  }
  // A second object for the same mark would erase it while the first still relies on it.
  KeyMark(const KeyMark&) = delete;
  KeyMark& operator=(const KeyMark&) = delete;
  // Unlocking the mutex makes waiting marks test their condition again, so no explicit signal is
  // needed.
  ~KeyMark() {
    absl::MutexLock lock(&manager_->busy_mu_);
    manager_->busy_.erase(key_);
  }

 private:
  ReplicaPromotionManager* const manager_;
  const ReplicaKey key_;
};

ReplicaPromotionManager::ReplicaPromotionManager(RuntimeContext* runtime_context,
                                                 ReplicaRuntime* replica_runtime)
    : runtime_context_(runtime_context),
      replica_runtime_(replica_runtime),
      tasks_(std::make_shared<TaskGuard>()) {
  CHECK(runtime_context_ != nullptr) << "ReplicaPromotionManager requires a runtime context";
  CHECK(replica_runtime_ != nullptr) << "ReplicaPromotionManager requires a replica runtime";
  {
    // The pointer is published before subscribing, because a delivery that finds it null is
    // dropped.
    absl::MutexLock lock(&tasks_->mutex);
    tasks_->manager = this;
  }
  // Without an event hub nothing is promoted automatically, but direct calls still work.
  if (runtime_context_->ingestion_event_hub() != nullptr) {
    ingestion_subscription_ = runtime_context_->event_publisher().subscribe_ingestion_results(
        [guard = tasks_](const IngestionResultEvent& event) {
          // Held for the whole delivery, so the manager cannot go away in the middle of it.
          absl::MutexLock lock(&guard->mutex);
          if (guard->manager != nullptr) guard->manager->on_ingestion_result(event);
        });
  }
}

ReplicaPromotionManager::~ReplicaPromotionManager() {
  // Dropped before the mutex is taken, since a delivery in progress needs that mutex to finish.
  ingestion_subscription_.reset();
  absl::MutexLock lock(&tasks_->mutex);
  tasks_->manager = nullptr;
  // Waiting releases the mutex, which running tasks need in order to lower the count. The guard
  // itself outlives the manager, because queued tasks share its ownership.
  tasks_->mutex.Await(absl::Condition(
      +[](TaskGuard* guard) ABSL_NO_THREAD_SAFETY_ANALYSIS { return guard->running == 0; },
      tasks_.get()));
}

void ReplicaPromotionManager::set_listener(Listener listener) {
  absl::MutexLock lock(&listener_mu_);
  listener_ = std::move(listener);
}

void ReplicaPromotionManager::notify_() {
  Listener listener;
  {
    absl::MutexLock lock(&listener_mu_);
    // Calling a copy outside the lock lets a listener replace itself without deadlock. A listener
    // that was just replaced may therefore still run once more.
    listener = listener_;
  }
  if (listener) listener();
}

void ReplicaPromotionManager::on_ingestion_result(const IngestionResultEvent& event) {
  if (!event.status.ok() || !event.replica_key.has_value() ||
      event.export_policy == kExportNever) {
    return;
  }
  ReplicaKey key = *event.replica_key;
  const uint8_t export_policy = event.export_policy;
  // Key and policy are captured by value because the task may run after the event is gone. A
  // failure is only logged, as no caller is waiting for it.
  auto run = [key, export_policy](ReplicaPromotionManager* manager) {
    const absl::Status promoted = manager->promote(key, export_policy);
    if (!promoted.ok()) {
      LOG(WARNING) << "ReplicaPromotionManager promote failed for " << key.to_string() << ": "
                   << promoted;
    }
  };
  const std::shared_ptr<common::AsyncRuntime> async = runtime_context_->async_runtime();
  if (async == nullptr || async->is_shutting_down()) {
    run(this);
    return;
  }
  async->cpu_executor()->add([guard = tasks_, run]() mutable {
    ReplicaPromotionManager* manager = nullptr;
    {
      absl::MutexLock lock(&guard->mutex);
      // The null check and the increment below share one lock, so the destructor either sees this
      // task counted or has already stopped it here.
      if (guard->manager == nullptr) return;
      manager = guard->manager;
      ++guard->running;
    }
    run(manager);
    // Once the count drops the destructor may finish, so the manager must not be touched after
    // this point.
    absl::MutexLock lock(&guard->mutex);
    --guard->running;
  });
}

absl::Status ReplicaPromotionManager::promote(const ReplicaKey& key, uint8_t export_policy) {
  bool changed = false;
  absl::Status status;
  {
    // The inner scope ends the mark before the listener runs, so a listener may start another
    // operation on the same key without blocking itself.
    const KeyMark mark(this, key);
    status = promote_marked_(key, export_policy, &changed);
  }
  if (changed) notify_();
  return status;
}

// The caller must hold the key's mark. `changed` is set only after the record is written, so
// skipped and failed promotions do not call the listener.
absl::Status ReplicaPromotionManager::promote_marked_(const ReplicaKey& key,
                                                      uint8_t export_policy, bool* changed) {
  const std::shared_ptr<components::CommunicationManager> comm =
      runtime_context_->communication_manager();
  if (comm == nullptr || !comm->initialized() || comm->communicator() == nullptr) {
    return absl::FailedPreconditionError("communication disabled");
  }
  // Only the status matters here: an unknown replica is reported even when the policy would have
  // skipped it.
  const absl::StatusOr<uint64_t> size = replica_runtime_->get_replica_size(key);
  if (!size.ok()) return size.status();

  const StoreEngineOptions::PromotionConfig& config = runtime_context_->options().promotion;
  const char* skip = nullptr;
  // The first matching reason wins, so a configured policy of never skips even a forced request.
  // Under on-hotness, request policy 2 is skipped and 3 goes on.
  if (config.policy == kPolicyNever) {
    skip = "policy=never";
  } else if (export_policy == kExportNever) {
    skip = "request=never";
  } else if (export_policy != kExportForce && config.policy == kPolicyOnHotness) {
    skip = "policy=on_hotness requires force";
  }
  if (skip != nullptr) {
    VLOG(1) << "Promotion skipped for " << key.to_string() << ": " << skip;
    return absl::OkStatus();
  }

  // Bytes that have not passed their verification are never exported: a peer would read bytes
  // that may yet fail their check, and keep them.
  if (absl::StatusOr<std::shared_ptr<replica::Replica>> found =
          runtime_context_->replica_registry()->find(canonical_replica_key(key));
      found.ok() && (*found)->verification_pending()) {
    return absl::FailedPreconditionError("replica verification pending");
  }

  const MemoryLocation location = location_of(key);
  std::string verification_text;
  // Text already recorded is reused and otherwise generated from the replica. Both happen before
  // the export, so a failure here leaves no remote access open.
  if (config.require_verified) {
    verification_text = replica_runtime_->get_export_registration(key).text;
    if (verification_text.empty()) {
      absl::StatusOr<std::shared_ptr<replica::Replica>> replica =
          runtime_context_->replica_registry()->find(canonical_replica_key(key));
      if (!replica.ok()) return replica.status();
      absl::StatusOr<loader::verification::VerificationInfo> info =
          (*replica)->generate_verification_info(location);
      if (!info.ok()) return info.status();
      verification_text = loader::verification::serialize_verification_metadata(*info);
    }
  }

  // This is the last step that can fail; after it the record is always written.
  absl::StatusOr<replica::ChunkExportRecord> exported =
      replica_runtime_->enable_remote_replica_access(key, location);
  if (!exported.ok()) return exported.status();

  // Starting from the existing record carries its generation forward, so 4 becomes 5, and keeps
  // its text when no new one was prepared.
  ExportRegistration registration = replica_runtime_->get_export_registration(key);
  registration.generation = next_generation(registration.generation);
  registration.state = kStateExported;
  registration.remote_memory_keys = exported->tensor_keys;
  registration.buffer_sizes = exported->sizes;
  if (!verification_text.empty()) registration.text = std::move(verification_text);
  replica_runtime_->record_export_registration(key, registration);
  *changed = true;
  return absl::OkStatus();
}

absl::Status ReplicaPromotionManager::record_remote_registration(
    const ReplicaKey& key, const RemoteRegistration& registration,
    const std::optional<std::string>& text) {
  // Both checks come before the mark, so a malformed registration neither waits for the key nor
  // changes its record.
  if (registration.remote_memory_keys.empty()) {
    return absl::InvalidArgumentError("registration missing remote_memory_keys");
  }
  if (registration.remote_memory_keys.size() != registration.buffer_sizes.size()) {
    return absl::InvalidArgumentError("registration buffer_sizes mismatch");
  }
  {
    const KeyMark mark(this, key);
    ExportRegistration record = replica_runtime_->get_export_registration(key);
    record.state = kStateExported;
    record.generation = next_generation(record.generation);
    record.remote_memory_keys = registration.remote_memory_keys;
    record.buffer_sizes = registration.buffer_sizes;
    // Absent and empty text both leave the recorded text as it is.
    if (text.has_value() && !text->empty()) record.text = *text;
    replica_runtime_->record_export_registration(key, record);
  }
  notify_();
  return absl::OkStatus();
}

absl::Status ReplicaPromotionManager::mark_replica_draining(const ReplicaKey& key) {
  {
    const KeyMark mark(this, key);
    ExportRegistration record = replica_runtime_->get_export_registration(key);
    if (record.state == kStateNone) return absl::OkStatus();
    // A record that is already draining is not written again, though the listener is still called.
    // The generation stays the same either way.
    if (record.state != kStateDraining) {
      record.state = kStateDraining;
      replica_runtime_->record_export_registration(key, record);
    }
  }
  notify_();
  return absl::OkStatus();
}

absl::Status ReplicaPromotionManager::finalize_replica_demotion(const ReplicaKey& key) {
  absl::Status withdrawn;
  {
    const KeyMark mark(this, key);
    ExportRegistration record = replica_runtime_->get_export_registration(key);
    // Leftover memory keys alone are enough to go on, even in state none, so that they get
    // withdrawn and cleared.
    if (record.state == kStateNone && record.remote_memory_keys.empty()) return absl::OkStatus();
    // Access is withdrawn before the record is cleared. A failure is logged and kept for the
    // return value but does not stop the clearing.
    withdrawn = replica_runtime_->disable_remote_replica_access(key, location_of(key));
    if (!withdrawn.ok()) {
      LOG(WARNING) << "disable_remote_replica_access failed for " << key.to_string() << ": "
                   << withdrawn;
    }
    // The generation is left alone, so a replica demoted at 5 comes back as 6 and not as 1.
    record.state = kStateNone;
    record.remote_memory_keys.clear();
    record.buffer_sizes.clear();
    record.text.clear();
    replica_runtime_->record_export_registration(key, record);
  }
  notify_();
  return withdrawn;
}

}  // namespace marrowgate::store::runtime
