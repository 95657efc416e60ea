/*
 * Lets a parent executor run a queue of functions one after another. An add to an idle queue
 * places a Runner on the parent, and that Runner works through the queue, including functions
 * added meanwhile. mu_ guards queue_ and scheduled_ and is released before a function runs.
 */
#include "core/common/serial_executor.h"

#include <exception>
#include <utility>

#include "glog/logging.h"

namespace marrowgate::common {

// The task the serial executor places on its parent. If the parent destroys it without running
// it, the serial queue would never move again, so the queued functions are dropped instead.
class SerialExecutor::Runner {
 public:
  explicit Runner(SerialExecutor* owner)
      : self_(Executor::get_keep_alive_token(owner)), owner_(owner) {}
  Runner(Runner&& other) noexcept
      : self_(std::move(other.self_)), owner_(std::exchange(other.owner_, nullptr)) {}
  Runner& operator=(Runner&&) = delete;
  // self_ is destroyed only after this body, so the owner is still alive while its queue is
  // dropped.
  ~Runner() {
    if (owner_ != nullptr) owner_->drop_queue_();
  }
  void operator()() {
    SerialExecutor* owner = std::exchange(owner_, nullptr);
    if (owner != nullptr) owner->run_queue_();
  }

 private:
  KeepAlive self_;
  SerialExecutor* owner_;
};

Executor::KeepAlive SerialExecutor::create(KeepAlive parent) {
  auto* executor = new SerialExecutor(std::move(parent));
  // The initial count of 1 belongs to the handle made here.
  KeepAlive handle = Executor::get_keep_alive_token(executor);
  // Released only after the handle has raised the count to 2; the other order would reach 0 and
  // delete the executor.
  executor->keepAliveRelease();
  return handle;
}

void SerialExecutor::add(Func func) { addWithPriority(std::move(func), kMidPri); }

void SerialExecutor::addWithPriority(Func func, int8_t priority) {
  if (!func) return;
  {
    absl::MutexLock lock(&mu_);
    queue_.push_back(Task{std::move(func), RequestContext::save_context()});
    // The Runner already placed will take this task too; the priority given here then goes unused.
    if (scheduled_) return;
    scheduled_ = true;
  }
  if (!parent_) {
    drop_queue_();
    return;
  }
  // Called without mu_, which the Runner takes itself if the parent runs or destroys it at once.
  parent_->addWithPriority(Runner(this), priority);
}

uint8_t SerialExecutor::getNumPriorities() const {
  return parent_ ? parent_->getNumPriorities() : 1;
}

bool SerialExecutor::keepAliveAcquire() noexcept {
  keep_alive_count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SerialExecutor::keepAliveRelease() noexcept {
  if (keep_alive_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void SerialExecutor::run_queue_() {
  while (true) {
    Task task;
    {
      absl::MutexLock lock(&mu_);
      if (queue_.empty()) {
        // Cleared under the lock that saw the queue empty, so a concurrent add is either taken by
        // this loop or schedules a new Runner.
        scheduled_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    RequestContextScopeGuard context_guard(std::move(task.context));
    try {
      task.func();
    } catch (const std::exception& e) {
      LOG(ERROR) << "SerialExecutor: task threw an exception: " << e.what();
    } catch (...) {
      LOG(ERROR) << "SerialExecutor: task threw a non-exception";
    }
  }
}

void SerialExecutor::drop_queue_() {
  // Declared outside the lock's scope, so the destructors of dropped functions may call add()
  // without deadlock.
  std::deque<Task> dropped;
  {
    absl::MutexLock lock(&mu_);
    dropped.swap(queue_);
    scheduled_ = false;
  }
}

}  // namespace marrowgate::common
