#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/replica_key.h"
#include "core/store/runtime/context/runtime_events.h"

namespace marrowgate::store::runtime {

class ReplicaRuntime;
class RuntimeContext;

// Decides when a loaded replica becomes readable by peer daemons (promotion) and withdraws that
// again (demotion, in two steps: draining, then withdrawal), recording what was exported in the
// replica runtime's export registration of the key. Successful ingestions whose export policy is
// not NEVER are promoted on the asynchronous runtime's "cpu" executor (inline once the runtime
// shuts down); the metadata gateway records registrations it made itself through
// `record_remote_registration`.
//
// Thread-safety: any thread. Operations on one key run one at a time (a per-key busy mark, waited
// for), so two promotions never both raise the generation from the same value and a withdrawal
// never runs between a promotion's export and its record. No lock is held while calling the
// replica runtime or the listener; the listener runs on whichever thread made the change, after
// the key's mark is dropped.
//
// Lifetime: the context and the replica runtime must outlive the manager. Destroying it cancels
// the ingestion subscription and waits for promotion tasks that already started; tasks that start
// later do nothing.
class ReplicaPromotionManager {
 public:
  using Listener = std::function<void()>;

  // What a registration made elsewhere exported: one buffer size per remote memory key.
  struct RemoteRegistration {
    std::vector<std::string> remote_memory_keys;
    std::vector<uint64_t> buffer_sizes;
  };

  // Terminates the process when either is null.
  ReplicaPromotionManager(RuntimeContext* runtime_context, ReplicaRuntime* replica_runtime);
  ReplicaPromotionManager(const ReplicaPromotionManager&) = delete;
  ReplicaPromotionManager& operator=(const ReplicaPromotionManager&) = delete;
  ~ReplicaPromotionManager();

  // Called after every change of an export registration made here; may be empty.
  void set_listener(Listener listener);

  // Exports the key's memory at its location (GPU for a GPU key, CPU otherwise) for remote reads
  // and records the next generation. `export_policy` is the daemon API's ExportPolicy (1 NEVER,
  // 2 AUTO, 3 FORCE). A skipped promotion is OK. FailedPrecondition "communication disabled"
  // before anything else without a usable communicator; lookup, verification and export failures
  // are returned with nothing recorded.
  absl::Status promote(const loading::ReplicaKey& key, uint8_t export_policy);
  // InvalidArgument without keys or with a size per key missing.
  absl::Status record_remote_registration(const loading::ReplicaKey& key,
                                          const RemoteRegistration& registration,
                                          const std::optional<std::string>& text);
  // Always OK; a key without registration is left alone (and the listener not called).
  absl::Status mark_replica_draining(const loading::ReplicaKey& key);
  // Withdraws remote access and clears the registration (keeping its generation) whatever the
  // withdrawal's outcome, which is returned.
  absl::Status finalize_replica_demotion(const loading::ReplicaKey& key);

  void on_ingestion_result(const IngestionResultEvent& event);

 private:
  class KeyMark;
  struct TaskGuard;

  absl::Status promote_marked_(const loading::ReplicaKey& key, uint8_t export_policy,
                               bool* changed);
  void notify_();

  RuntimeContext* const runtime_context_;
  ReplicaRuntime* const replica_runtime_;
  const std::shared_ptr<TaskGuard> tasks_;

  absl::Mutex listener_mu_;
  Listener listener_ ABSL_GUARDED_BY(listener_mu_);

  absl::Mutex busy_mu_;
  absl::flat_hash_set<loading::ReplicaKey> busy_ ABSL_GUARDED_BY(busy_mu_);  // canonical keys

  std::unique_ptr<RuntimeContextEvents::Subscription> ingestion_subscription_;
};

}  // namespace marrowgate::store::runtime
