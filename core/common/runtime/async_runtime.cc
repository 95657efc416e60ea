#include "core/common/runtime/async_runtime.h"

// Counting protocol: a tracking executor counts a task before handing it to its pool, and the
// wrapper around the task uncounts it after it ran (also when it threw). The serial executor
// reaches the CPU pool through the CPU tracking executor, so queued or running serial work keeps
// the CPU count above zero and drain() waits for it. drain() releases nothing until the count is
// zero; only then does it detach the tracking executors and stop the pools.

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/otel/metrics.h"
#include "core/common/request_context.h"
#include "core/common/serial_executor.h"
#include "core/common/thread_pool_executor.h"
#include "glog/logging.h"

namespace marrowgate::common {
namespace {

using otel::Attributes;

struct TaskCounters {
  absl::Mutex mu;
  int64_t inflight ABSL_GUARDED_BY(mu) = 0;
  int64_t cpu_inflight ABSL_GUARDED_BY(mu) = 0;
  int64_t blocking_inflight ABSL_GUARDED_BY(mu) = 0;
  std::atomic<bool> shutting_down{false};

  void started(bool blocking) {
    absl::MutexLock lock(&mu);
    ++inflight;
    ++(blocking ? blocking_inflight : cpu_inflight);
  }
  void finished(bool blocking) {
    absl::MutexLock lock(&mu);
    CHECK(inflight > 0);
    if (blocking) {
      CHECK(blocking_inflight > 0);
      --blocking_inflight;
    } else {
      CHECK(cpu_inflight > 0);
      --cpu_inflight;
    }
    --inflight;
  }
  bool idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return inflight == 0; }
};

int64_t monotonic_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The runtime's instruments. Holds the counters it observes, so the gauge callback can never
// outlive them; the callback is removed when the metrics go.
class AsyncRuntimeMetrics {
 public:
  AsyncRuntimeMetrics(const std::string& name, std::shared_ptr<TaskCounters> counters)
      : cpu_set_{{"executor", std::string("cpu")}, {"runtime", name}},
        blocking_set_{{"executor", std::string("blocking")}, {"runtime", name}},
        runtime_set_{{"runtime", name}},
        counters_(std::move(counters)) {
    meter_ = otel::get_meter_provider()->get_meter(otel::kInstrumentationName,
                                                   otel::kInstrumentationVersion, "");
    if (meter_ == nullptr) return;
    tasks_total_ = meter_->create_double_counter("mw_async_runtime_tasks_total", "", "");
    queue_latency_ = meter_->create_double_histogram("mw_async_runtime_queue_latency_ms", "", "");
    task_runtime_ = meter_->create_double_histogram("mw_async_runtime_task_runtime_ms", "", "");
    drain_duration_ = meter_->create_double_histogram("mw_async_runtime_drain_duration_ms", "", "");
    drain_timeouts_ =
        meter_->create_double_counter("mw_async_runtime_drain_timeouts_total", "", "");
    inflight_gauge_ =
        meter_->create_double_observable_gauge("mw_async_runtime_inflight_tasks_gauge", "", "");
    if (inflight_gauge_ != nullptr) inflight_gauge_->add_callback(&observe_, counters_.get());
  }
  ~AsyncRuntimeMetrics() {
    if (inflight_gauge_ != nullptr) inflight_gauge_->remove_callback(&observe_, counters_.get());
  }

  const Attributes& set(bool blocking) const { return blocking ? blocking_set_ : cpu_set_; }
  void task_accepted(bool blocking) {
    if (tasks_total_) tasks_total_->add(1, set(blocking));
  }
  void queue_latency(bool blocking, int64_t nanos) {
    if (queue_latency_) queue_latency_->record(static_cast<double>(nanos) / 1e6, set(blocking));
  }
  void task_runtime(bool blocking, int64_t nanos) {
    if (task_runtime_) task_runtime_->record(static_cast<double>(nanos) / 1e6, set(blocking));
  }
  void drain(absl::Duration elapsed, bool ok) {
    if (drain_duration_) drain_duration_->record(absl::ToDoubleMilliseconds(elapsed), runtime_set_);
    if (!ok && drain_timeouts_) drain_timeouts_->add(1, runtime_set_);
  }

 private:
  static void observe_(otel::IObserverResult& result, void* state) {
    if (state == nullptr) return;
    auto* counters = static_cast<TaskCounters*>(state);
    int64_t total, cpu, blocking;
    {
      absl::MutexLock lock(&counters->mu);
      total = counters->inflight;
      cpu = counters->cpu_inflight;
      blocking = counters->blocking_inflight;
    }
    result.observe(static_cast<double>(cpu), {{"executor", std::string("cpu")}});
    result.observe(static_cast<double>(blocking), {{"executor", std::string("blocking")}});
    result.observe(static_cast<double>(total), {{"executor", std::string("total")}});
  }

  const Attributes cpu_set_, blocking_set_, runtime_set_;
  const std::shared_ptr<TaskCounters> counters_;
  std::shared_ptr<otel::IMeter> meter_;
  std::shared_ptr<otel::ICounter> tasks_total_, drain_timeouts_;
  std::shared_ptr<otel::IHistogram> queue_latency_, task_runtime_, drain_duration_;
  std::shared_ptr<otel::IObservableGauge> inflight_gauge_;
};

// A submitted function with what it needs to be counted, timed and run under its request
// context.
class TrackedTask {
 public:
  TrackedTask(Func func, std::shared_ptr<TaskCounters> counters,
              std::shared_ptr<AsyncRuntimeMetrics> metrics, bool blocking)
      : func_(std::move(func)),
        counters_(std::move(counters)),
        metrics_(std::move(metrics)),
        blocking_(blocking),
        submitted_ns_(monotonic_nanos()),
        context_(RequestContext::save_context()) {}
  TrackedTask(TrackedTask&&) = default;
  TrackedTask& operator=(TrackedTask&&) = delete;
  ~TrackedTask() {
    // Metrics go before the counters, whichever path ends the task.
    metrics_.reset();
    counters_.reset();
  }

  void operator()() {
    const int64_t start_ns = monotonic_nanos();
    RequestContextScopeGuard context_guard(std::move(context_));
    metrics_->queue_latency(blocking_, start_ns - submitted_ns_);
    absl::Cleanup complete = [this, start_ns] {
      metrics_->task_runtime(blocking_, monotonic_nanos() - start_ns);
      counters_->finished(blocking_);
    };
    func_();
  }

 private:
  Func func_;
  std::shared_ptr<TaskCounters> counters_;
  std::shared_ptr<AsyncRuntimeMetrics> metrics_;
  const bool blocking_;
  const int64_t submitted_ns_;
  std::shared_ptr<RequestContext> context_;
};

// Counts and forwards work to one pool until detached by a drain; after that it drops work.
// Deletes itself when its last keep-alive handle goes.
class TrackingExecutor final : public Executor {
 public:
  TrackingExecutor(std::shared_ptr<CpuThreadPoolExecutor> pool,
                   std::shared_ptr<TaskCounters> counters,
                   std::shared_ptr<AsyncRuntimeMetrics> metrics, bool blocking)
      : target_(std::move(pool)),
        counters_(std::move(counters)),
        metrics_(std::move(metrics)),
        blocking_(blocking) {}

  void add(Func func) override { submit_(std::move(func), std::nullopt); }
  void addWithPriority(Func func, int8_t priority) override { submit_(std::move(func), priority); }
  uint8_t getNumPriorities() const override {
    const std::shared_ptr<CpuThreadPoolExecutor> target = target_handle_();
    return target != nullptr ? target->getNumPriorities() : 1;
  }

  void detach() {
    std::shared_ptr<CpuThreadPoolExecutor> released;
    absl::MutexLock lock(&mu_);
    released = std::move(target_);
  }

 protected:
  bool keepAliveAcquire() noexcept override {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void keepAliveRelease() noexcept override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~TrackingExecutor() override {
    metrics_.reset();
    counters_.reset();
  }

  // The mutex is held only to copy the target handle, so submissions to one executor do not
  // queue behind each other and never hold it together with the counters' mutex. The copied
  // handle keeps the pool alive; a drain that detaches and stops the pool meanwhile makes the
  // pool drop the task (it stays counted, as any task a pool destroys unrun).
  void submit_(Func func, std::optional<int8_t> priority) {
    if (!func) return;
    const std::shared_ptr<CpuThreadPoolExecutor> target = target_handle_();
    if (target == nullptr) return;  // drained: dropped unrun and uncounted
    TrackedTask task(std::move(func), counters_, metrics_, blocking_);
    counters_->started(blocking_);
    metrics_->task_accepted(blocking_);
    if (priority.has_value()) {
      target->addWithPriority(std::move(task), *priority);
    } else {
      target->add(std::move(task));
    }
  }

  std::shared_ptr<CpuThreadPoolExecutor> target_handle_() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return target_;
  }

  mutable absl::Mutex mu_;
  std::shared_ptr<CpuThreadPoolExecutor> target_ ABSL_GUARDED_BY(mu_);  // empty once detached
  std::shared_ptr<TaskCounters> counters_;
  std::shared_ptr<AsyncRuntimeMetrics> metrics_;
  const bool blocking_;
  std::atomic<int64_t> refs_{0};  // keep-alive handles; the runtime's own is the first
};

}  // namespace

struct AsyncRuntime::Impl {
  std::shared_ptr<TaskCounters> counters;
  std::shared_ptr<AsyncRuntimeMetrics> metrics;
  // Shared with the tracking executors' target handles; a submitter that copied a handle before
  // a drain keeps the pool alive until its submission returns.
  std::shared_ptr<CpuThreadPoolExecutor> cpu_pool;
  std::shared_ptr<CpuThreadPoolExecutor> blocking_pool;
  // Kept alive by cpu_handle and blocking_handle until the drain detaches them.
  TrackingExecutor* cpu_tracking = nullptr;
  TrackingExecutor* blocking_tracking = nullptr;
  mutable absl::Mutex handles_mu;
  Executor::KeepAlive cpu_handle ABSL_GUARDED_BY(handles_mu);
  Executor::KeepAlive blocking_handle ABSL_GUARDED_BY(handles_mu);
  Executor::KeepAlive serial_handle ABSL_GUARDED_BY(handles_mu);
  std::unique_ptr<ThreadWheelTimekeeper> timekeeper;
  bool drained = false;
};

uint64_t AsyncRuntime::cpu_thread_count(uint64_t requested, unsigned hardware_concurrency) {
  if (requested != 0) return requested;
  return hardware_concurrency == 0 ? 1 : hardware_concurrency;
}

uint64_t AsyncRuntime::blocking_thread_count(uint64_t requested) {
  return requested < 2 ? 2 : requested;
}

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.counters = std::make_shared<TaskCounters>();
  impl.metrics = std::make_shared<AsyncRuntimeMetrics>(options.name, impl.counters);
  impl.cpu_pool = std::make_shared<CpuThreadPoolExecutor>(
      cpu_thread_count(options.cpu_threads, std::thread::hardware_concurrency()),
      std::make_shared<NamedThreadFactory>(options.name + "-cpu"));
  impl.blocking_pool = std::make_shared<CpuThreadPoolExecutor>(
      blocking_thread_count(options.blocking_threads),
      std::make_shared<NamedThreadFactory>(options.name + "-blocking"));
  impl.timekeeper = std::make_unique<ThreadWheelTimekeeper>(options.name + "-timer");
  impl.cpu_tracking = new TrackingExecutor(impl.cpu_pool, impl.counters, impl.metrics,
                                           /*blocking=*/false);
  impl.blocking_tracking =
      new TrackingExecutor(impl.blocking_pool, impl.counters, impl.metrics, /*blocking=*/true);
  absl::MutexLock lock(&impl.handles_mu);
  impl.cpu_handle = Executor::get_keep_alive_token(impl.cpu_tracking);
  impl.blocking_handle = Executor::get_keep_alive_token(impl.blocking_tracking);
  impl.serial_handle = SerialExecutor::create(impl.cpu_handle);
}

AsyncRuntime::~AsyncRuntime() {
  begin_shutdown();
  absl::Status status = drain(absl::Now() + absl::Seconds(30));
  if (!status.ok()) LOG(FATAL) << "AsyncRuntime drain failed during destruction: " << status;
  impl_->timekeeper.reset();
  impl_->blocking_pool.reset();
  impl_->cpu_pool.reset();
  impl_->metrics.reset();
  impl_->counters.reset();
}

void AsyncRuntime::begin_shutdown() { impl_->counters->shutting_down.store(true); }

bool AsyncRuntime::is_shutting_down() const { return impl_->counters->shutting_down.load(); }

absl::Status AsyncRuntime::drain(absl::Time deadline) {
  Impl& impl = *impl_;
  if (impl.drained) return absl::OkStatus();
  const absl::Time start = absl::Now();
  bool ok;
  {
    TaskCounters& counters = *impl.counters;
    absl::MutexLock lock(&counters.mu);
    ok = counters.mu.AwaitWithDeadline(absl::Condition(&counters, &TaskCounters::idle), deadline);
  }
  if (!ok) {
    impl.metrics->drain(absl::Now() - start, /*ok=*/false);
    return absl::DeadlineExceededError("AsyncRuntime drain deadline exceeded");
  }
  impl.cpu_tracking->detach();
  impl.blocking_tracking->detach();
  {
    absl::MutexLock lock(&impl.handles_mu);
    impl.serial_handle.reset();
    impl.cpu_handle.reset();
    impl.blocking_handle.reset();
  }
  // Handles held elsewhere keep the (detached) tracking executors alive.
  impl.cpu_tracking = nullptr;
  impl.blocking_tracking = nullptr;
  impl.cpu_pool->stop();
  impl.blocking_pool->stop();
  impl.cpu_pool->join();
  impl.blocking_pool->join();
  impl.drained = true;
  impl.metrics->drain(absl::Now() - start, /*ok=*/true);
  return absl::OkStatus();
}

uint64_t AsyncRuntime::cpu_threads() const { return impl_->cpu_pool->num_threads(); }

Executor::KeepAlive AsyncRuntime::cpu_executor() const {
  absl::MutexLock lock(&impl_->handles_mu);
  return impl_->cpu_handle;
}

Executor::KeepAlive AsyncRuntime::blocking_executor() const {
  absl::MutexLock lock(&impl_->handles_mu);
  return impl_->blocking_handle;
}

Executor::KeepAlive AsyncRuntime::serial_executor() const {
  absl::MutexLock lock(&impl_->handles_mu);
  return impl_->serial_handle;
}

Timekeeper* AsyncRuntime::timekeeper() const { return impl_->timekeeper.get(); }

}  // namespace marrowgate::common
