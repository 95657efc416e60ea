#pragma once

#include <cstdint>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// One reader thread that reads the next chunk of a source while its caller works on the current
// one: a single job slot (one job in flight, one result waiting at most). Calling order: submit,
// wait, submit, ... The buffer of a submitted job belongs to the reader until the matching wait
// returns. Destruction stops the reader (a job not yet started is dropped, a running read is
// waited for) and joins it. Thread-safe for one caller thread beside the reader.
namespace marrowgate::store::replica {

class ChunkPrefetcher {
 public:
  // `source` is not owned and must outlive the prefetcher.
  explicit ChunkPrefetcher(loader::SeekableSource* source);
  ~ChunkPrefetcher();
  ChunkPrefetcher(const ChunkPrefetcher&) = delete;
  ChunkPrefetcher& operator=(const ChunkPrefetcher&) = delete;

  // Hands over the next job, waiting while one is pending or its result unclaimed.
  // FailedPrecondition "chunk prefetcher has been stopped" once destruction began.
  absl::Status submit(uint64_t offset, uint64_t length, void* buffer);
  // The submitted job's status (an exact read: read_exact_at's) and its read time in seconds.
  // Cancelled "chunk prefetcher stopped before job completion" when stopped first.
  absl::Status wait(double* seconds);

 private:
  void run_();

  loader::SeekableSource* const source_;
  absl::Mutex mu_;
  absl::CondVar cv_;  // both directions; always signalled to all
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool pending_ ABSL_GUARDED_BY(mu_) = false;
  bool completed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t job_offset_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t job_length_ ABSL_GUARDED_BY(mu_) = 0;
  void* job_buffer_ ABSL_GUARDED_BY(mu_) = nullptr;
  absl::Status job_status_ ABSL_GUARDED_BY(mu_);
  double read_seconds_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread worker_;  // last: started once the fields above are set
};

}  // namespace marrowgate::store::replica
