#include "core/store/runtime/context/runtime_events.h"

// The dispatcher protocol:
// - `pending_` counts an event from the moment a publisher commits to it until every subscriber
//   has been called with it; `wait_until_idle` waits for it to reach 0, and the dispatcher runs on
//   after a stop until it does, so every accepted event is delivered.
// - Publishers signal `wake_cv_` under `wake_mu_` after their write, and the dispatcher checks the
//   ring under `wake_mu_` before it waits, so no wake-up is lost.
// - The side queue and the read counter belong to the dispatcher thread alone: only it reads the
//   ring, and only publishes made on it go to the side queue. A side event records the number of
//   ring reads after which every ring event accepted before it has been delivered.

#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/mpmc_queue.h"

namespace marrowgate::store::runtime {

class RuntimeContextEvents::DispatcherState {
 public:
  DispatcherState() : queue_(kCapacity) {
    thread_ = std::thread([this] { run_(); });
  }
  DispatcherState(const DispatcherState&) = delete;
  DispatcherState& operator=(const DispatcherState&) = delete;
  ~DispatcherState() { stop(); }

  void enqueue(RuntimeEvent event);
  uint64_t add_subscriber(Callback callback);
  void remove_subscriber(uint64_t id);
  void wait_until_idle();
  int64_t pending() const { return pending_.load(); }

  // Only the caller that ends the running state joins the thread.
  void stop();

 private:
  struct SideEvent {
    uint64_t after_reads;
    RuntimeEvent event;
  };
  struct Subscriber {
    uint64_t id;
    std::shared_ptr<Callback> callback;
  };

  void run_();
  void dispatch_(const RuntimeEvent& event);
  void delivered_();
  void deliver_side_(bool all);
  void notify_if_idle_();

  common::MPMCQueue<RuntimeEvent> queue_;
  std::atomic<bool> running_{true};
  std::atomic<int64_t> pending_{0};
  std::atomic<uint64_t> next_subscriber_id_{1};

  absl::Mutex subscribers_mu_;
  std::vector<Subscriber> subscribers_ ABSL_GUARDED_BY(subscribers_mu_);

  absl::Mutex wake_mu_;
  absl::CondVar wake_cv_;
  absl::Mutex idle_mu_;
  absl::CondVar idle_cv_;

  // Dispatcher thread only.
  uint64_t reads_ = 0;
  std::deque<SideEvent> side_;

  std::thread thread_;
};

namespace {

// The bus whose dispatcher runs on this thread, if any.
thread_local const RuntimeContextEvents::DispatcherState* t_dispatching = nullptr;

}  // namespace

void RuntimeContextEvents::DispatcherState::enqueue(RuntimeEvent event) {
  if (!running_.load()) return;
  pending_.fetch_add(1);
  if (t_dispatching == this) {
    if (side_.empty() && queue_.write(std::move(event))) return;
    side_.push_back(SideEvent{reads_ + queue_.size(), std::move(event)});
    return;
  }
  while (running_.load()) {
    if (queue_.write_until(std::move(event), absl::Now() + absl::Milliseconds(1))) {
      absl::MutexLock lock(&wake_mu_);
      wake_cv_.SignalAll();
      return;
    }
  }
  pending_.fetch_sub(1);
  notify_if_idle_();
}

void RuntimeContextEvents::DispatcherState::run_() {
  t_dispatching = this;
  RuntimeEvent event;
  while (running_.load() || pending_.load() > 0) {
    if (queue_.read(event)) {
      ++reads_;
      dispatch_(event);
      delivered_();
      deliver_side_(/*all=*/false);
      continue;
    }
    if (!side_.empty()) {
      deliver_side_(/*all=*/true);
      continue;
    }
    absl::MutexLock lock(&wake_mu_);
    if (!queue_.empty()) continue;
    if (running_.load()) {
      wake_cv_.Wait(&wake_mu_);
    } else {
      // Stopping, with a publisher between counting its event and giving up.
      wake_cv_.WaitWithTimeout(&wake_mu_, absl::Microseconds(50));
    }
  }
  while (queue_.read(event)) {
    ++reads_;
    dispatch_(event);
    delivered_();
  }
  deliver_side_(/*all=*/true);
  notify_if_idle_();
  t_dispatching = nullptr;
}

void RuntimeContextEvents::DispatcherState::deliver_side_(bool all) {
  while (!side_.empty() && (all || side_.front().after_reads <= reads_)) {
    // Delivering may queue further side events behind this one.
    RuntimeEvent event = std::move(side_.front().event);
    side_.pop_front();
    dispatch_(event);
    delivered_();
  }
}

void RuntimeContextEvents::DispatcherState::dispatch_(const RuntimeEvent& event) {
  std::vector<std::shared_ptr<Callback>> callbacks;
  {
    absl::MutexLock lock(&subscribers_mu_);
    callbacks.reserve(subscribers_.size());
    for (const Subscriber& s : subscribers_) callbacks.push_back(s.callback);
  }
  for (const std::shared_ptr<Callback>& callback : callbacks) (*callback)(event);
}

void RuntimeContextEvents::DispatcherState::delivered_() {
  pending_.fetch_sub(1);
  notify_if_idle_();
}

void RuntimeContextEvents::DispatcherState::notify_if_idle_() {
  if (pending_.load() != 0) return;
  absl::MutexLock lock(&idle_mu_);
  if (pending_.load() == 0) idle_cv_.SignalAll();
}

void RuntimeContextEvents::DispatcherState::wait_until_idle() {
  absl::MutexLock lock(&idle_mu_);
  while (pending_.load() != 0) idle_cv_.Wait(&idle_mu_);
}

uint64_t RuntimeContextEvents::DispatcherState::add_subscriber(Callback callback) {
  auto holder = std::make_shared<Callback>(std::move(callback));
  absl::MutexLock lock(&subscribers_mu_);
  const uint64_t id = next_subscriber_id_.fetch_add(1);
  subscribers_.push_back(Subscriber{id, std::move(holder)});
  return id;
}

void RuntimeContextEvents::DispatcherState::remove_subscriber(uint64_t id) {
  std::vector<Subscriber> removed;  // callbacks are destroyed outside the lock
  absl::MutexLock lock(&subscribers_mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->id == id) {
      removed.push_back(std::move(*it));
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
}

void RuntimeContextEvents::DispatcherState::stop() {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return;
  {
    absl::MutexLock lock(&wake_mu_);
    wake_cv_.SignalAll();
  }
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last reference went on the dispatcher thread itself; it ends on its own.
    thread_.detach();
  } else {
    thread_.join();
  }
}

RuntimeContextEvents::Subscription::Subscription(std::shared_ptr<DispatcherState> state,
                                                 uint64_t id)
    : state_(std::move(state)), id_(id) {}

RuntimeContextEvents::Subscription::~Subscription() {
  if (state_ != nullptr && id_ != 0) state_->remove_subscriber(id_);
  id_ = 0;
}

void RuntimeContextEvents::Publisher::publish(const RuntimeEvent& event) const {
  if (state_ != nullptr) state_->enqueue(event);
}

int64_t RuntimeContextEvents::Publisher::pending() const {
  return state_ != nullptr ? state_->pending() : 0;
}

std::unique_ptr<RuntimeContextEvents::Subscription> RuntimeContextEvents::Publisher::subscribe(
    Callback callback) const {
  if (state_ == nullptr || !callback) return nullptr;
  const uint64_t id = state_->add_subscriber(std::move(callback));
  return std::unique_ptr<Subscription>(new Subscription(state_, id));
}

std::unique_ptr<RuntimeContextEvents::Subscription>
RuntimeContextEvents::Publisher::subscribe_ingestion_results(
    IngestionResultCallback callback) const {
  if (!callback) return nullptr;
  return subscribe([callback = std::move(callback)](const RuntimeEvent& event) mutable {
    if (event.kind != RuntimeEventKind::kIngestionSucceeded &&
        event.kind != RuntimeEventKind::kIngestionFailed) {
      return;
    }
    if (const auto* result = std::get_if<IngestionResultEvent>(&event.payload)) callback(*result);
  });
}

RuntimeContextEvents::RuntimeContextEvents() : self_(std::make_shared<DispatcherState>()) {}

RuntimeContextEvents::~RuntimeContextEvents() { self_.state_->stop(); }

void RuntimeContextEvents::wait_until_idle() const { self_.state_->wait_until_idle(); }

int64_t RuntimeContextEvents::pending() const { return self_.state_->pending(); }

IngestionEventHub::IngestionEventHub(RuntimeContextEvents* events)
    : publisher_(events != nullptr ? events->publisher() : RuntimeContextEvents::Publisher()) {}

void IngestionEventHub::publish_record(IngestionStartedEvent record) const {
  if (!publisher_) return;
  publisher_.publish(RuntimeEvent{RuntimeEventKind::kIngestionStarted, std::move(record)});
}

void IngestionEventHub::publish_ingestion_result(const IngestionResultEvent& result) const {
  if (!publisher_) return;
  const RuntimeEventKind kind = result.status.ok() ? RuntimeEventKind::kIngestionSucceeded
                                                   : RuntimeEventKind::kIngestionFailed;
  publisher_.publish(RuntimeEvent{kind, result});
}

}  // namespace marrowgate::store::runtime
