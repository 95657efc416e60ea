#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/common/executor.h"

namespace marrowgate::common {

// Starts threads named by a prefix followed by a running number from 0 ("pool-cpu0", ...). The
// kernel keeps at most 15 characters of a thread name; the full name is what
// current_thread_name() returns on that thread.
class NamedThreadFactory {
 public:
  explicit NamedThreadFactory(std::string prefix) : prefix_(std::move(prefix)) {}
  std::thread new_thread(Func func);
  const std::string& prefix() const { return prefix_; }

 private:
  const std::string prefix_;
  std::atomic<uint64_t> next_{0};
};

// Name given to the calling thread by a NamedThreadFactory; empty for other threads.
const std::string& current_thread_name();

// A fixed pool of threads running queued functions, higher priorities first and in submission
// order within a priority. Thread-safe.
//
// stop() lets running functions finish and destroys the queued ones unrun; join() runs every
// queued function first. After either, add() drops its function. A function that throws is logged
// and the thread goes on.
class CpuThreadPoolExecutor final : public Executor {
 public:
  CpuThreadPoolExecutor(size_t num_threads, std::shared_ptr<NamedThreadFactory> factory,
                        uint8_t num_priorities = 1);
  ~CpuThreadPoolExecutor() override;

  void add(Func func) override;
  void addWithPriority(Func func, int8_t priority) override;
  uint8_t getNumPriorities() const override { return num_priorities_; }

  void stop();
  void join();
  size_t num_threads() const { return num_threads_; }

 private:
  void run_thread_();
  void finish_(bool run_pending);
  bool has_work_or_stopping_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  size_t queue_index_(int8_t priority) const;

  const size_t num_threads_;
  const uint8_t num_priorities_;
  absl::Mutex mu_;
  std::vector<std::deque<Func>> queues_ ABSL_GUARDED_BY(mu_);  // index 0 runs first
  size_t queued_ ABSL_GUARDED_BY(mu_) = 0;
  bool accepting_ ABSL_GUARDED_BY(mu_) = true;
  bool exit_when_empty_ ABSL_GUARDED_BY(mu_) = false;
  bool exit_now_ ABSL_GUARDED_BY(mu_) = false;
  absl::Mutex join_mu_;  // serialises stop() and join()
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(join_mu_);
};

}  // namespace marrowgate::common
