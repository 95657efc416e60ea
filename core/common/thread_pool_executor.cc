/*
 * Worker threads share one set of priority queues: addWithPriority() files a function, and
 * run_thread_() takes the front of the first non-empty queue and runs it unlocked. mu_ guards the
 * queues, their count and the shutdown flags, while join_mu_ guards the thread list. finish_()
 * takes join_mu_ before mu_, and workers take only mu_, so they can drain and exit while finish_()
 * waits for them.
 */
#include "core/common/thread_pool_executor.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace marrowgate::common {
namespace {

std::string& thread_name_slot() {
  thread_local std::string name;
  return name;
}

}  // namespace

const std::string& current_thread_name() { return thread_name_slot(); }

std::thread NamedThreadFactory::new_thread(Func func) {
  std::string name = absl::StrCat(prefix_, next_.fetch_add(1));
  return std::thread([name = std::move(name), func = std::move(func)]() mutable {
    thread_name_slot() = name;
    // Cut to 15 characters because pthread_setname_np rejects a longer name instead of shortening
    // it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    func();
  });
}

// Zero threads or priorities count as one, so there is always a queue to file into.
CpuThreadPoolExecutor::CpuThreadPoolExecutor(size_t num_threads,
                                             std::shared_ptr<NamedThreadFactory> factory,
                                             uint8_t num_priorities)
    : num_threads_(std::max<size_t>(1, num_threads)),
      num_priorities_(std::max<uint8_t>(1, num_priorities)) {
  {
    absl::MutexLock lock(&mu_);
    // Sized before the first thread starts, since workers scan the queues.
    queues_.resize(num_priorities_);
  }
  absl::MutexLock lock(&join_mu_);
  for (size_t i = 0; i < num_threads_; ++i) {
    threads_.push_back(factory->new_thread([this] { run_thread_(); }));
  }
}

// Drops what is still queued; call join() first to have it run.
CpuThreadPoolExecutor::~CpuThreadPoolExecutor() { stop(); }

void CpuThreadPoolExecutor::add(Func func) { addWithPriority(std::move(func), kMidPri); }

// Priorities map onto queues as a window centred on 0: with n queues the highest priority that
// has a queue of its own is (n + 1) / 2 - 1; values outside the window take the nearest queue.
size_t CpuThreadPoolExecutor::queue_index_(int8_t priority) const {
  // With 3 queues hi is 1 and lo is -1, so priorities 1, 0 and -1 take queues 0, 1 and 2, and 5 is
  // clamped to queue 0.
  const int hi = (num_priorities_ + 1) / 2 - 1;
  const int lo = hi - (num_priorities_ - 1);
  return static_cast<size_t>(hi - std::clamp<int>(priority, lo, hi));
}

void CpuThreadPoolExecutor::addWithPriority(Func func, int8_t priority) {
  if (!func) return;
  absl::MutexLock lock(&mu_);
  if (!accepting_) return;  // dropped; `func` is destroyed after the lock is released
  queues_[queue_index_(priority)].push_back(std::move(func));
  ++queued_;
}

bool CpuThreadPoolExecutor::has_work_or_stopping_() const {
  return queued_ > 0 || exit_now_ || exit_when_empty_;
}

void CpuThreadPoolExecutor::run_thread_() {
  while (true) {
    // Declared outside the lock's scope so that the function runs, and is destroyed, without mu_
    // held.
    Func func;
    {
      absl::MutexLock lock(&mu_);
      // Needs no explicit signal: absl::Mutex re-evaluates the condition when another thread
      // releases mu_.
      mu_.Await(absl::Condition(this, &CpuThreadPoolExecutor::has_work_or_stopping_));
      // An empty queue here means join() was called, so the thread leaves only after draining.
      if (exit_now_ || queued_ == 0) return;
      for (auto& queue : queues_) {
        if (queue.empty()) continue;
        func = std::move(queue.front());
        queue.pop_front();
        --queued_;
        break;
      }
    }
    // An exception escaping a thread's function would terminate the process.
    try {
      func();
    } catch (const std::exception& e) {
      LOG(ERROR) << "thread pool " << current_thread_name()
                 << ": task threw an exception: " << e.what();
    } catch (...) {
      LOG(ERROR) << "thread pool " << current_thread_name() << ": task threw a non-exception";
    }
  }
}

void CpuThreadPoolExecutor::finish_(bool run_pending) {
  // Held until the threads are joined, so a stop() made during join() waits for the queues to
  // drain.
  absl::MutexLock join_lock(&join_mu_);
  std::vector<std::deque<Func>> dropped;
  {
    absl::MutexLock lock(&mu_);
    accepting_ = false;
    if (run_pending) {
      exit_when_empty_ = true;
    } else {
      exit_now_ = true;
      dropped.swap(queues_);
      queues_.resize(num_priorities_);
      queued_ = 0;
    }
  }
  dropped.clear();  // destroyed outside the lock: their destructors may submit work
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void CpuThreadPoolExecutor::stop() { finish_(/*run_pending=*/false); }

void CpuThreadPoolExecutor::join() { finish_(/*run_pending=*/true); }

}  // namespace marrowgate::common
