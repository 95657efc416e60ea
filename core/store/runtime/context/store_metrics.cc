/*
 * Turns store events into metrics along two paths. Calls such as record_p2p_transfer and
 * record_artifact_load push a measurement straight into a counter or histogram, while the update
 * and set calls only store values that gauge callbacks read when the provider collects. The
 * constructor registers the callbacks with `this` as their state and the destructor removes them.
 * Single figures pass between threads through atomics, the pinned snapshot through one mutex. A
 * gauge therefore shows the last update call, not the live state of a pool.
 */
#include "core/store/runtime/context/store_metrics.h"

#include <algorithm>

#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/pinned_memory_authority.h"
#include "core/store/runtime/context/runtime_events.h"

namespace marrowgate::store::runtime {
namespace {

namespace otel = common::otel;

// Counted in bytes, not characters: a 28-byte view id is cut to 24, a 5-byte one is kept whole.
constexpr size_t kViewIdPrefixBytes = 24;

// Reverses the conversion to void* made when gauge_ registered `this`; callers test the state for
// null first.
const StoreMetrics* metrics_of(void* state) { return static_cast<const StoreMetrics*>(state); }

}  // namespace

StoreMetrics::StoreMetrics() : StoreMetrics(otel::get_meter_provider()) {}

// `provider` must not be null. If it hands out no meter, every instrument stays null, which is why
// the record methods test theirs before use.
StoreMetrics::StoreMetrics(const std::shared_ptr<otel::IMeterProvider>& provider) {
  meter_ = provider->get_meter(otel::kInstrumentationName, otel::kInstrumentationVersion, "");
  if (meter_ == nullptr) return;
  p2p_bytes_counter_ = meter_->create_double_counter("mw_p2p_bytes_total", "", "");
  artifact_load_histogram_ = meter_->create_double_histogram("mw_artifact_load_seconds", "", "");
  register_commit_histogram_ =
      meter_->create_double_histogram("mw_register_commit_seconds", "", "");
  // Members already hold their defaults here, so a collection before the first update reads 0 from
  // the single-value gauges and gets no measurement from the per-class ones.
  gauge_("mw_memory_pool_bytes", &observe_memory_pool_);
  gauge_("mw_register_pending_gauge", &observe_pending_);
  gauge_("mw_pinned_class_capacity_slices", &observe_class_capacity_);
  gauge_("mw_pinned_class_in_use_slices", &observe_class_in_use_);
  gauge_("mw_pinned_class_free_slices", &observe_class_free_);
  gauge_("mw_pinned_class_waiters", &observe_class_waiters_);
  gauge_("mw_pinned_class_acquire_timeouts_total", &observe_class_timeouts_);
  gauge_("mw_pinned_total_bytes", &observe_total_);
  gauge_("mw_pinned_committed_bytes", &observe_committed_);
  gauge_("mw_pinned_budget_exhausted_total", &observe_exhausted_);
}

StoreMetrics::~StoreMetrics() {
  // The callbacks hold a raw pointer to this object, so they are removed before its members are
  // destroyed. Each removal passes the same callback and state that gauge_ registered.
  for (auto& [gauge, callback] : gauges_) gauge->remove_callback(callback, this);
}

StoreMetrics::Gauge StoreMetrics::gauge_(const char* name, otel::ObservableCallback callback) {
  Gauge gauge = meter_->create_double_observable_gauge(name, "", "");
  // A null gauge is never added to gauges_, so the destructor can call through every entry without
  // a check.
  if (gauge == nullptr) return nullptr;
  gauge->add_callback(callback, this);
  gauges_.emplace_back(gauge, callback);
  return gauge;
}

void StoreMetrics::record_p2p_transfer(uint64_t bytes, bool success) {
  // Counted whatever the outcome, so successes are attempts minus failures.
  p2p_attempts_.fetch_add(1);
  if (!success) {
    p2p_failures_.fetch_add(1);
    return;
  }
  // This total moves even when there is no counter instrument. A failure has returned above, so
  // its `bytes` argument is ignored.
  p2p_bytes_.fetch_add(bytes);
  if (p2p_bytes_counter_ != nullptr) p2p_bytes_counter_->add(static_cast<double>(bytes), {});
}

P2pTransferStats StoreMetrics::p2p_transfer_stats() const {
  // The loads run left to right, so a failure recorded between the first and the last can read as
  // 0 attempts and 1 failure.
  return P2pTransferStats{p2p_attempts_.load(), p2p_bytes_.load(), p2p_failures_.load()};
}

void StoreMetrics::record_artifact_load(std::string_view source, std::string_view device,
                                        std::string_view phase, double seconds,
                                        const std::optional<std::string>& view_id) {
  if (artifact_load_histogram_ == nullptr) return;
  otel::Attributes attributes = {
      {"source", std::string(source)},
      {"device", std::string(device)},
      {"phase", std::string(phase)},
      {"view_scope", std::string(view_id.has_value() ? "view" : "canonical")},
  };
  // A present but empty id still counts as view scope above, yet gets no prefix attribute: four
  // attributes instead of five.
  if (view_id.has_value() && !view_id->empty()) {
    attributes.emplace_back("view_id_prefix", view_id->substr(0, kViewIdPrefixBytes));
  }
  artifact_load_histogram_->record(seconds, attributes);
}

void StoreMetrics::record_ingestion(const IngestionResultEvent& result) {
  // Disk is the fallback for every source kind other than the two tested below.
  const char* source = "disk";
  if (result.source_kind == IngestionResultEvent::kSourcePeers) source = "remote";
  if (result.source_kind == IngestionResultEvent::kSourceHostMemory) source = "memory";
  // Either sign is enough. The test is for presence, not for the number, so GPU ordinal 0 counts
  // as a GPU target.
  const bool gpu =
      result.target_gpu.has_value() || result.location == common::memory::MemoryLocation::kGpu;
  record_artifact_load(source, gpu ? "gpu" : "cpu", result.status.ok() ? "finalize" : "error",
                       result.elapsed_seconds, result.view_id);
}

void StoreMetrics::record_register_commit(std::string_view result, double seconds) {
  if (register_commit_histogram_ == nullptr) return;
  register_commit_histogram_->record(
      std::max(seconds, 0.0), {{"result", std::string(result.empty() ? "unknown" : result)}});
}

void StoreMetrics::set_pending_registrations(uint64_t count) {
  // Replaces the previous count, so callers pass the current total and not a change.
  pending_registrations_.store(static_cast<double>(count));
}

void StoreMetrics::update_memory_pool(const common::memory::PinnedBufferPool& pool) {
  memory_pool_free_bytes_.store(static_cast<double>(pool.free_bytes()));
}

// Reads everything from the authority into locals and takes the lock only to store the result, so
// no pool is called while snapshot_mu_ is held.
void StoreMetrics::update_pinned_classes(const common::memory::PinnedMemoryAuthority& authority) {
  std::vector<PinnedClassSnapshot> classes;
  double exhausted = 0;
  for (const std::string& name : authority.class_names()) {
    absl::StatusOr<std::shared_ptr<common::memory::PinnedBufferPool>> pool =
        authority.pool_for_class(name);
    // A skipped class also adds nothing to the exhausted sum, while the authority's two totals are
    // still taken as they stand.
    if (!pool.ok() || *pool == nullptr) continue;
    const common::memory::PinnedBufferPool& p = **pool;
    classes.push_back(PinnedClassSnapshot{
        name, static_cast<double>(p.total_slices()), static_cast<double>(p.in_use_slices()),
        static_cast<double>(p.free_slices()), static_cast<double>(p.waiters()),
        static_cast<double>(p.acquire_timeouts())});
    // Summed over the classes because the gauge for it carries no class attribute.
    exhausted += static_cast<double>(p.budget_exhausted());
  }
  const double total = static_cast<double>(authority.total_bytes());
  const double committed = static_cast<double>(authority.committed_bytes());
  absl::MutexLock lock(&snapshot_mu_);
  pinned_classes_ = std::move(classes);
  pinned_total_bytes_ = total;
  pinned_committed_bytes_ = committed;
  pinned_budget_exhausted_ = exhausted;
}

std::vector<PinnedClassSnapshot> StoreMetrics::pinned_classes() const {
  absl::MutexLock lock(&snapshot_mu_);
  return pinned_classes_;
}

void StoreMetrics::observe_memory_pool_(otel::IObserverResult& result, void* state) {
  if (state == nullptr) return;
  result.observe(metrics_of(state)->memory_pool_free_bytes_.load(),
                 {{"location", std::string("cpu")}, {"memory_type", std::string("available")}});
}

void StoreMetrics::observe_pending_(otel::IObserverResult& result, void* state) {
  if (state == nullptr) return;
  result.observe(metrics_of(state)->pending_registrations_.load(),
                 {{"state", std::string("inflight")}, {"scope", std::string("registration")}});
}

void StoreMetrics::observe_classes_(otel::IObserverResult& result,
                                    double PinnedClassSnapshot::*field) const {
  // Works on a copy so that the observer is called without the mutex. Each per-class gauge takes
  // its own copy, so two gauges in one collection can show different updates.
  std::vector<PinnedClassSnapshot> classes = pinned_classes();
  for (const PinnedClassSnapshot& c : classes) {
    // `field` picks the reported figure, which lets the five per-class callbacks share this loop.
    result.observe(c.*field, {{"class", c.class_name}});
  }
}

void StoreMetrics::observe_class_capacity_(otel::IObserverResult& result, void* state) {
  if (state != nullptr)
    metrics_of(state)->observe_classes_(result, &PinnedClassSnapshot::capacity_slices);
}
void StoreMetrics::observe_class_in_use_(otel::IObserverResult& result, void* state) {
  if (state != nullptr)
    metrics_of(state)->observe_classes_(result, &PinnedClassSnapshot::in_use_slices);
}
void StoreMetrics::observe_class_free_(otel::IObserverResult& result, void* state) {
  if (state != nullptr)
    metrics_of(state)->observe_classes_(result, &PinnedClassSnapshot::free_slices);
}
void StoreMetrics::observe_class_waiters_(otel::IObserverResult& result, void* state) {
  if (state != nullptr) metrics_of(state)->observe_classes_(result, &PinnedClassSnapshot::waiters);
}
void StoreMetrics::observe_class_timeouts_(otel::IObserverResult& result, void* state) {
  if (state != nullptr) {
    metrics_of(state)->observe_classes_(result, &PinnedClassSnapshot::acquire_timeouts);
  }
}

StoreMetrics::PinnedTotals StoreMetrics::pinned_totals_() const {
  absl::MutexLock lock(&snapshot_mu_);
  // Each totals gauge calls this separately and uses one field, so the lock makes one read
  // consistent but not three gauges together.
  return PinnedTotals{pinned_total_bytes_, pinned_committed_bytes_, pinned_budget_exhausted_};
}

void StoreMetrics::observe_total_(otel::IObserverResult& result, void* state) {
  if (state != nullptr) result.observe(metrics_of(state)->pinned_totals_().total_bytes, {});
}
void StoreMetrics::observe_committed_(otel::IObserverResult& result, void* state) {
  if (state != nullptr) result.observe(metrics_of(state)->pinned_totals_().committed_bytes, {});
}
void StoreMetrics::observe_exhausted_(otel::IObserverResult& result, void* state) {
  if (state != nullptr) result.observe(metrics_of(state)->pinned_totals_().budget_exhausted, {});
}

}  // namespace marrowgate::store::runtime
