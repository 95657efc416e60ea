#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/executor.h"

namespace marrowgate::common {

// The data multihash of one host memory range, its leaves hashed in parallel: by tasks on an
// executor and by the thread that calls finish(). Leaves can be handed over as soon as their bytes
// hold their final value (mark_ready), so that hashing runs alongside the writes that fill the
// range; finish() hands over the rest, hashes beside the tasks, folds the leaf digests and encodes
// the root. The text equals compute_data_multihash's over the same bytes and leaf size.
//
// Thread-safety: mark_ready, hash_ready, offer_copy and withdraw_copy from any thread, also
// concurrently (one writer per range); finish from one thread, once, after every write into the
// range has ended. The range must stay mapped until finish returns or
// the hasher is destroyed, and a byte reported ready must not change again. Tasks never hold the
// caller up: when the executor runs none (stopped, saturated, absent), finish hashes every leaf
// itself. Destroying the hasher without finish() stops its tasks and waits for the leaves they are
// hashing at that moment; afterwards no task touches the range.
class ParallelLeafHasher {
 public:
  struct Options {
    uint64_t leaf_size = kDefaultLeafSize;
    uint32_t max_tasks = 0;  // executor tasks at a time; 0: the hardware concurrency
  };
  // Called on finish()'s thread with the bytes hashed so far and the range's size.
  using Progress = std::function<void(uint64_t bytes_done, uint64_t total)>;

  ParallelLeafHasher(const void* data, uint64_t size, Executor::KeepAlive executor,
                     Options options);
  ParallelLeafHasher(const ParallelLeafHasher&) = delete;
  ParallelLeafHasher& operator=(const ParallelLeafHasher&) = delete;
  ~ParallelLeafHasher();

  // Bytes [offset, offset + length) hold their final value. Leaves that this completes are
  // queued for hashing; ranges past the end are clipped. Ignored after finish() has begun.
  void mark_ready(uint64_t offset, uint64_t length);

  // As mark_ready, where `copy` holds the same bytes as [offset, offset + length) at this moment
  // (a buffer they were just written from): leaves lying wholly inside are hashed from it on the
  // calling thread before it returns, the others wait for their remaining bytes as with
  // mark_ready. Saves reading the range itself while its bytes are still in cache.
  //
  // A leaf that offer_copy handed to the tasks is taken back here when no task has started it
  // (hashed on the calling thread), waited for when one has, and only then counts as hashed.
  void hash_ready(uint64_t offset, uint64_t length, const void* copy);

  // `copy` holds the bytes that [offset, offset + length) is about to be written with: tasks may
  // hash the leaves lying wholly inside it from now on, beside the write. The copy must stay
  // valid and unchanged until hash_ready of the same range (the write ended) or withdraw_copy
  // (it failed) returns; a digest taken from it counts only once hash_ready says the bytes are in
  // the range. Ignored without an executor and after finish() has begun.
  void offer_copy(uint64_t offset, uint64_t length, const void* copy);

  // The copy offered for [offset, offset + length) did not reach the range: its digests are
  // dropped (those leaves are hashed later from the range) and the call returns once no task
  // reads it.
  void withdraw_copy(uint64_t offset, uint64_t length);

  // Treats the whole range as final, hashes what is left and returns the multihash text.
  // Errors: InvalidArgument for a null range, a size of 0 or a leaf size of 0; Internal when a
  // leaf's digest or the fold fails (the first failure wins). A second call answers
  // FailedPrecondition.
  absl::StatusOr<std::string> finish(const Progress& progress = {});

  // Leaves hashed before finish() began: how much hashing the writes overlapped.
  uint64_t leaves_hashed_before_finish() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An executor of the process for hashing bytes already in memory: one thread per hardware thread,
// made on first use and kept for the process's life (its idle threads only wait). The loads'
// digests hash here: their readers hold the CPU executor's threads while they wait for the disk
// or the wire, which would leave hashing beside them one thread or none.
Executor::KeepAlive hashing_executor();

// One-shot form: hashes [data, data + size) with tasks on `executor` and the calling thread.
absl::StatusOr<std::string> compute_data_multihash_parallel(
    const void* data, uint64_t size, Executor::KeepAlive executor,
    ParallelLeafHasher::Options options = {}, const ParallelLeafHasher::Progress& progress = {});

}  // namespace marrowgate::common
