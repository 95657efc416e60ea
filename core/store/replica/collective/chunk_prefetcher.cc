/*
 * Passes one read at a time between a caller and a reader thread through flags guarded by one
 * mutex. submit() fills the job fields and sets pending_; run_() clears it, does the read, then
 * stores the result and sets completed_. wait() takes the result and clears completed_, which lets
 * the next submit() in.
 */
#include "core/store/replica/collective/chunk_prefetcher.h"

#include <chrono>

#include "core/store/replica/collective/collective_tensor_transfer.h"

namespace marrowgate::store::replica {

ChunkPrefetcher::ChunkPrefetcher(loader::SeekableSource* source)
    : source_(source), worker_([this] { run_(); }) {}

ChunkPrefetcher::~ChunkPrefetcher() {
  bool stopping = false;
  {
    absl::MutexLock lock(&mu_);
    if (!stopped_) {
      stopped_ = true;
      stopping = true;
      cv_.SignalAll();
    }
  }
  // Joins with mu_ released: the reader needs it to see stopped_ or to store a running read's
  // result, so joining under the lock would deadlock.
  if (stopping && worker_.joinable()) worker_.join();
}

absl::Status ChunkPrefetcher::submit(uint64_t offset, uint64_t length, void* buffer) {
  absl::MutexLock lock(&mu_);
  while (pending_ || completed_) cv_.Wait(&mu_);
  if (stopped_) return absl::FailedPreconditionError("chunk prefetcher has been stopped");
  job_offset_ = offset;
  job_length_ = length;
  job_buffer_ = buffer;
  job_status_ = absl::UnknownError("chunk prefetch not completed");
  read_seconds_ = 0;
  pending_ = true;
  cv_.SignalAll();
  return absl::OkStatus();
}

absl::Status ChunkPrefetcher::wait(double* seconds) {
  absl::MutexLock lock(&mu_);
  while (!completed_ && !stopped_) cv_.Wait(&mu_);
  // Tests completed_ rather than stopped_, so a result stored before the stop is still handed out.
  if (!completed_) return absl::CancelledError("chunk prefetcher stopped before job completion");
  if (seconds != nullptr) *seconds = read_seconds_;
  absl::Status status = job_status_;
  completed_ = false;
  cv_.SignalAll();
  return status;
}

void ChunkPrefetcher::run_() {
  while (true) {
    uint64_t offset = 0, length = 0;
    void* buffer = nullptr;
    {
      absl::MutexLock lock(&mu_);
      while (!stopped_ && !pending_) cv_.Wait(&mu_);
      if (stopped_) return;  // a pending job is dropped
      // Copied to locals under the lock because the slow read below runs without it.
      offset = job_offset_;
      length = job_length_;
      buffer = job_buffer_;
      pending_ = false;
    }
    const auto start = std::chrono::steady_clock::now();
    absl::Status status = read_exact_at(*source_, offset, buffer, length);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    absl::MutexLock lock(&mu_);
    job_status_ = std::move(status);
    read_seconds_ = seconds;
    completed_ = true;
    cv_.SignalAll();
  }
}

}  // namespace marrowgate::store::replica
