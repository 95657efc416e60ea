#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/common/executor.h"
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"

namespace marrowgate::store::loader::verification {

// The hash chains (see ArtifactVerifier) of one host memory range, computed while a load writes
// it. Each chain (the eight segments and, when asked for, the full chain) is hashed in order from a
// frontier: a written range that starts at or spans a chain's frontier is hashed from the copy it
// was written from, while that copy is still in cache; written bytes that lie beyond a frontier are
// read back from the range (as the verifier reads host bytes) by tasks on the executor, once the
// frontier reaches them. finish() hashes what the writes left behind and hands the chains over, or
// nothing when some byte of the range was never reported written (the caller then hashes the range
// itself). Bytes reported written must hold their final value: a load that writes the range again
// or fails makes the owner drop the hasher.
//
// Thread-safety: written() from any thread, also concurrently; finish() from one thread, once,
// after every write into the range has ended. The range must stay mapped until finish() returns or
// the hasher is destroyed. Destroying the hasher stops its tasks and waits for the chains being
// hashed at that moment; afterwards no task touches the range. Tasks never hold the caller up: a
// task the executor never runs leaves its chain to finish(). Without an executor every read-back
// waits for finish().
class SegmentChainHasher {
 public:
  // Chain bytes (each byte counts once per chain it belongs to: twice with the full chain) by how
  // they were hashed.
  struct Stats {
    uint64_t from_copy = 0;         // from the copy a write came from
    uint64_t read_during_load = 0;  // read back from the range by tasks while the load ran
    uint64_t read_at_finish = 0;    // read back by finish() and the tasks that help it
  };

  // Checking recorded metadata needs the segments only; recording new metadata needs the full
  // chain too.
  enum class Chains { kSegmentsAndFull, kSegments };

  SegmentChainHasher(const void* data, uint64_t size, common::Executor::KeepAlive executor,
                     Chains chains = Chains::kSegmentsAndFull);
  SegmentChainHasher(const SegmentChainHasher&) = delete;
  SegmentChainHasher& operator=(const SegmentChainHasher&) = delete;
  ~SegmentChainHasher();

  // Bytes [offset, offset + length) of the range hold their final value; `copy`, when not null,
  // holds the same bytes during the call. Ranges past the end are clipped; a range reported again
  // is hashed once. Ignored after finish() has begun.
  void written(uint64_t offset, uint64_t length, const uint8_t* copy);

  // The chains of the range once every byte of it was reported written; nullopt when some byte
  // was not, or a read of the range failed. A second call answers nullopt.
  std::optional<ChainHashes> finish();

  const void* data() const { return data_; }
  uint64_t size() const { return size_; }
  Stats stats() const;

 private:
  struct State;
  const void* const data_;
  const uint64_t size_;
  std::shared_ptr<State> state_;
};

}  // namespace marrowgate::store::loader::verification
