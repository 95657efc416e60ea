#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/common/otel/metrics.h"

namespace marrowgate::common::memory {
class PinnedBufferPool;
class PinnedMemoryAuthority;
}  // namespace marrowgate::common::memory

namespace marrowgate::store::runtime {

struct IngestionResultEvent;

// One pinned-memory class as last seen by `StoreMetrics::update_pinned_classes`.
struct PinnedClassSnapshot {
  std::string class_name;
  double capacity_slices = 0;
  double in_use_slices = 0;
  double free_slices = 0;
  double waiters = 0;
  double acquire_timeouts = 0;
};

struct P2pTransferStats {
  uint64_t attempts = 0;
  uint64_t bytes = 0;
  uint64_t failures = 0;
};

// The store's metric instruments on the meter "marrowgate.daemon", created once from the given
// meter provider (by default the process-wide one), and the values its observable gauges report
// (mw_memory_pool_bytes for the CPU side, registrations in flight, the pinned classes and totals).
// With no meter provider installed every operation still updates the values that
// `p2p_transfer_stats` and the gauges read. Thread-safe: counters are atomics, and the pinned
// snapshot is replaced whole under one mutex, so a gauge callback never sees half an update.
class StoreMetrics {
 public:
  StoreMetrics();
  explicit StoreMetrics(const std::shared_ptr<common::otel::IMeterProvider>& provider);
  StoreMetrics(const StoreMetrics&) = delete;
  StoreMetrics& operator=(const StoreMetrics&) = delete;
  ~StoreMetrics();  // detaches the gauge callbacks

  // One finished peer-to-peer load; a failed one passes 0 bytes and adds nothing to the counter.
  void record_p2p_transfer(uint64_t bytes, bool success);
  // The three counters, read without a common lock.
  P2pTransferStats p2p_transfer_stats() const;

  // mw_artifact_load_seconds with source, device and phase, view_scope "view" when `view_id` is
  // present (else "canonical") and view_id_prefix, its first 24 bytes, when it is not empty.
  void record_artifact_load(std::string_view source, std::string_view device,
                            std::string_view phase, double seconds,
                            const std::optional<std::string>& view_id);
  // The same for one finished ingestion: source "remote" from peers, "memory" from host memory,
  // else "disk"; device "gpu" for a GPU target, else "cpu"; phase "finalize" on success, else
  // "error"; the result's elapsed seconds and view id.
  void record_ingestion(const IngestionResultEvent& result);

  // mw_register_commit_seconds with result (an empty one reads "unknown"); negative durations
  // are recorded as 0.
  void record_register_commit(std::string_view result, double seconds);
  void set_pending_registrations(uint64_t count);

  // Takes the engine pool's free bytes for mw_memory_pool_bytes (location "cpu").
  void update_memory_pool(const common::memory::PinnedBufferPool& pool);
  // Takes a snapshot of every class of `authority`, in its order, and of its totals. A class
  // whose pool cannot be found is skipped.
  void update_pinned_classes(const common::memory::PinnedMemoryAuthority& authority);

  // Hooks kept for their callers; they record nothing.
  void record_load_operation(std::string_view operation) {}
  void record_gpu_eviction() {}

  // The last snapshot, for the status report and tests.
  std::vector<PinnedClassSnapshot> pinned_classes() const;

 private:
  using Gauge = std::shared_ptr<common::otel::IObservableGauge>;
  struct PinnedTotals {
    double total_bytes, committed_bytes, budget_exhausted;
  };

  Gauge gauge_(const char* name, common::otel::ObservableCallback callback);

  static void observe_memory_pool_(common::otel::IObserverResult& result, void* state);
  static void observe_pending_(common::otel::IObserverResult& result, void* state);
  static void observe_class_capacity_(common::otel::IObserverResult& result, void* state);
  static void observe_class_in_use_(common::otel::IObserverResult& result, void* state);
  static void observe_class_free_(common::otel::IObserverResult& result, void* state);
  static void observe_class_waiters_(common::otel::IObserverResult& result, void* state);
  static void observe_class_timeouts_(common::otel::IObserverResult& result, void* state);
  static void observe_total_(common::otel::IObserverResult& result, void* state);
  static void observe_committed_(common::otel::IObserverResult& result, void* state);
  static void observe_exhausted_(common::otel::IObserverResult& result, void* state);
  void observe_classes_(common::otel::IObserverResult& result,
                        double PinnedClassSnapshot::*field) const;
  PinnedTotals pinned_totals_() const;

  std::shared_ptr<common::otel::IMeter> meter_;
  std::shared_ptr<common::otel::ICounter> p2p_bytes_counter_;
  std::shared_ptr<common::otel::IHistogram> artifact_load_histogram_;
  std::shared_ptr<common::otel::IHistogram> register_commit_histogram_;
  std::atomic<uint64_t> p2p_attempts_{0};
  std::atomic<uint64_t> p2p_bytes_{0};
  std::atomic<uint64_t> p2p_failures_{0};
  std::atomic<double> memory_pool_free_bytes_{0};
  std::atomic<double> pending_registrations_{0};

  mutable absl::Mutex snapshot_mu_;
  std::vector<PinnedClassSnapshot> pinned_classes_ ABSL_GUARDED_BY(snapshot_mu_);
  double pinned_total_bytes_ ABSL_GUARDED_BY(snapshot_mu_) = 0;
  double pinned_committed_bytes_ ABSL_GUARDED_BY(snapshot_mu_) = 0;
  double pinned_budget_exhausted_ ABSL_GUARDED_BY(snapshot_mu_) = 0;

  // Every gauge with its callback, in creation order, for the detach at destruction.
  std::vector<std::pair<Gauge, common::otel::ObservableCallback>> gauges_;
};

}  // namespace marrowgate::store::runtime
