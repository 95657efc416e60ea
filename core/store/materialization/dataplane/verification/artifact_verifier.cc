#include "core/store/materialization/dataplane/verification/artifact_verifier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

namespace marrowgate::store::loader::verification {
namespace {

constexpr uint64_t kBlockBytes = kChainBlockBytes;

struct Buffers {
  const std::vector<const void*>& ptrs;
  const std::vector<uint64_t>& sizes;
  int32_t device;
};

uint64_t total_of(const std::vector<uint64_t>& sizes) {
  uint64_t t = 0;
  for (uint64_t s : sizes) t += s;
  return t;
}

absl::StatusOr<uint64_t> read_word(const Buffers& b, uint64_t total, uint64_t offset) {
  uint8_t bytes[8] = {0};
  const uint64_t n = std::min<uint64_t>(8, total - offset);
  MG_RETURN_IF_ERROR(read_from_data_ptrs(bytes, b.ptrs, b.sizes, offset, n, b.device));
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
  return word;
}

absl::StatusOr<std::array<uint64_t, 3>> read_key_points(const Buffers& b, uint64_t total) {
  std::array<uint64_t, 3> keys{};
  const uint64_t offsets[3] = {0, total / 2, total < 8 ? 0 : total - 8};
  for (int i = 0; i < 3; ++i) {
    MG_ASSIGN_OR_RETURN(keys[i], read_word(b, total, offsets[i]));
  }
  return keys;
}

uint64_t sample_offset(uint64_t size, int i) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(size) * i) >> 4);
}

// Chained XXH64 of [start, end) in 256 KiB blocks; `full` (when set) is chained over the same
// blocks.
absl::StatusOr<uint64_t> hash_segment(const Buffers& b, SegmentBounds seg,
                                      std::vector<uint8_t>& block, uint64_t* full) {
  uint64_t h = 0;
  // Host bytes are hashed where they lie when they can be, else read back a block at a time.
  const uint8_t* in_place =
      b.device < 0 && seg.end > seg.start
          ? host_bytes_in_place(b.ptrs, b.sizes, seg.start, seg.end - seg.start)
          : nullptr;
  for (uint64_t at = seg.start; at < seg.end;) {
    const uint64_t n = std::min(kBlockBytes, seg.end - at);
    const uint8_t* bytes = in_place != nullptr ? in_place + (at - seg.start) : block.data();
    if (in_place == nullptr) {
      MG_RETURN_IF_ERROR(read_from_data_ptrs(block.data(), b.ptrs, b.sizes, at, n, b.device));
    }
    h = xxhash64(bytes, n, h);
    if (full != nullptr) *full = xxhash64(bytes, n, *full);
    at += n;
  }
  return h;
}

constexpr int kSegments = kChainSegments;
using SegmentHashes = std::array<absl::StatusOr<uint64_t>, kSegments>;

// The segment hashes of host bytes, shared by the calling thread and the tasks that help it.
// Segments are claimed in order from one counter and each is hashed whole by its claimer, so
// every chain runs in block order on one thread. The calling thread claims until none is left
// and then waits only for segments already claimed: a task that starts later claims nothing and
// touches no byte, and the state outlives it.
class ParallelSegmentHashing {
 public:
  ParallelSegmentHashing(const std::vector<const void*>& ptrs, const std::vector<uint64_t>& sizes,
                         uint64_t artifact_size)
      : ptrs_(ptrs), sizes_(sizes), artifact_size_(artifact_size) {}

  static SegmentHashes run(const std::vector<const void*>& ptrs, const std::vector<uint64_t>& sizes,
                           uint64_t artifact_size, const common::Executor::KeepAlive& executor) {
    auto state = std::make_shared<ParallelSegmentHashing>(ptrs, sizes, artifact_size);
    for (int i = 0; i < kSegments - 1; ++i) {
      executor->add([state] { state->claim_and_hash(); });
    }
    state->claim_and_hash();
    absl::MutexLock lock(&state->mu_);
    state->mu_.Await(absl::Condition(
        +[](int* done) { return *done == kSegments; }, &state->done_));
    return state->hashes_;
  }

 private:
  void claim_and_hash() {
    std::vector<uint8_t> block;
    for (int s = next_.fetch_add(1); s < kSegments; s = next_.fetch_add(1)) {
      if (block.empty()) block.resize(kBlockBytes);
      absl::StatusOr<uint64_t> h = hash_segment(Buffers{ptrs_, sizes_, -1},
                                                segment_bounds(artifact_size_, s), block, nullptr);
      absl::MutexLock lock(&mu_);
      hashes_[s] = std::move(h);
      ++done_;
    }
  }

  const std::vector<const void*> ptrs_;
  const std::vector<uint64_t> sizes_;
  const uint64_t artifact_size_;
  std::atomic<int> next_{0};
  absl::Mutex mu_;
  SegmentHashes hashes_ ABSL_GUARDED_BY(mu_);
  int done_ ABSL_GUARDED_BY(mu_) = 0;
};

// Blocks of host bytes, or of GPU memory on `device` (>= 0), handed to the calling thread in
// order, copied ahead of it by tasks on an executor into a ring of block buffers, so that an in-order pass (the full hash chain) hashes
// bytes that are already copied. Tasks claim blocks in order, each only once its slot is free; a
// block that no task has claimed when the caller reaches it is copied by the caller, so the
// caller never waits for a task that has not started. stop() (also run by the destructor) ends
// the read-ahead and waits until no task is copying; tasks that start later find it stopped, and
// the shared state outlives them.
class BlockReadAhead {
 public:
  BlockReadAhead(const std::vector<const void*>& ptrs, const std::vector<uint64_t>& sizes,
                 int32_t device, std::vector<SegmentBounds> blocks,
                 const common::Executor::KeepAlive& executor)
      : state_(std::make_shared<State>(ptrs, sizes, device, std::move(blocks))) {
    const size_t tasks = std::min<size_t>(kTasks, state_->blocks.size());
    for (size_t i = 0; i < tasks; ++i) {
      executor->add([state = state_] { state->copy_ahead(); });
    }
  }
  BlockReadAhead(const BlockReadAhead&) = delete;
  BlockReadAhead& operator=(const BlockReadAhead&) = delete;
  ~BlockReadAhead() { stop(); }

  // The bytes of block `i`, valid until release(i). Blocks are taken in order, each released
  // before the next is taken.
  absl::StatusOr<const uint8_t*> acquire(size_t i) { return state_->acquire(i); }
  void release(size_t i) { state_->release(i); }
  void stop() { state_->stop(); }

 private:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kTasks = 7;

  struct State {
    State(const std::vector<const void*>& p, const std::vector<uint64_t>& s, int32_t d,
          std::vector<SegmentBounds> b)
        : ptrs(p),
          sizes(s),
          device(d),
          blocks(std::move(b)),
          slots(std::min(kSlots, blocks.size())) {
      for (std::unique_ptr<uint8_t[]>& slot : slots) {
        slot = std::make_unique_for_overwrite<uint8_t[]>(kBlockBytes);
      }
      filled.assign(slots.size(), kEmpty);
      status.resize(slots.size());
    }

    absl::Status copy(size_t i) {
      const SegmentBounds& block = blocks[i];
      return read_from_data_ptrs(slots[i % slots.size()].get(), ptrs, sizes, block.start,
                                 block.end - block.start, device);
    }

    void copy_ahead() {
      absl::MutexLock lock(&mu);
      for (;;) {
        mu.Await(absl::Condition(this, &State::claimable_or_done));
        if (stopped || next >= blocks.size()) return;
        const size_t i = next++;
        ++copying;
        mu.Unlock();
        absl::Status s = copy(i);
        mu.Lock();
        --copying;
        filled[i % slots.size()] = i;
        status[i % slots.size()] = std::move(s);
      }
    }

    absl::StatusOr<const uint8_t*> acquire(size_t i) {
      const size_t slot = i % slots.size();
      absl::MutexLock lock(&mu);
      if (next == i) {
        // Not claimed yet: its slot is free (every block before it was released).
        ++next;
        mu.Unlock();
        absl::Status s = copy(i);
        mu.Lock();
        filled[slot] = i;
        status[slot] = std::move(s);
      }
      auto ready = [this, slot, i]()
                       ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return filled[slot] == i; };
      mu.Await(absl::Condition(&ready));
      if (!status[slot].ok()) return status[slot];
      return slots[slot].get();
    }

    void release(size_t i) {
      absl::MutexLock lock(&mu);
      filled[i % slots.size()] = kEmpty;
      released = i + 1;
    }

    void stop() {
      absl::MutexLock lock(&mu);
      stopped = true;
      mu.Await(absl::Condition(
          +[](int* n) { return *n == 0; }, &copying));
    }

    bool claimable_or_done() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      return stopped || next >= blocks.size() || next < released + slots.size();
    }

    static constexpr size_t kEmpty = SIZE_MAX;
    const std::vector<const void*> ptrs;
    const std::vector<uint64_t> sizes;
    const int32_t device;
    const std::vector<SegmentBounds> blocks;
    // Slot i % size holds block i from its claim to its release; only its claimer writes it, and
    // only the caller reads it (after `filled` says it holds the block).
    std::vector<std::unique_ptr<uint8_t[]>> slots;
    absl::Mutex mu;
    size_t next ABSL_GUARDED_BY(mu) = 0;             // the next block to claim
    size_t released ABSL_GUARDED_BY(mu) = 0;         // blocks the caller is done with
    std::vector<size_t> filled ABSL_GUARDED_BY(mu);  // per slot: the block it holds, or kEmpty
    std::vector<absl::Status> status ABSL_GUARDED_BY(mu);
    int copying ABSL_GUARDED_BY(mu) = 0;
    bool stopped ABSL_GUARDED_BY(mu) = false;
  };

  std::shared_ptr<State> state_;
};

// The 256 KiB blocks of the eight segments, in order.
std::vector<SegmentBounds> segment_blocks(uint64_t total) {
  std::vector<SegmentBounds> blocks;
  blocks.reserve(total / kBlockBytes + kSegments);
  for (int s = 0; s < kSegments; ++s) {
    const SegmentBounds seg = segment_bounds(total, s);
    for (uint64_t at = seg.start; at < seg.end; at += std::min(kBlockBytes, seg.end - at)) {
      blocks.push_back({at, at + std::min(kBlockBytes, seg.end - at)});
    }
  }
  return blocks;
}

// Level 2 values of host bytes or GPU memory with blocks read ahead by tasks on `executor`: one
// in-order pass over the blocks feeds each segment's chain and the full chain.
absl::Status hash_segments_and_full(const std::vector<const void*>& ptrs,
                                    const std::vector<uint64_t>& sizes, int32_t device,
                                    uint64_t total, const common::Executor::KeepAlive& executor,
                                    VerificationInfo& info) {
  std::vector<SegmentBounds> blocks = segment_blocks(total);
  BlockReadAhead ahead(ptrs, sizes, device, blocks, executor);
  uint64_t full = 0;
  std::array<uint64_t, kSegments> segments{};
  for (size_t i = 0, s = 0; i < blocks.size(); ++i) {
    while (blocks[i].start >= segment_bounds(total, static_cast<int>(s)).end) ++s;
    MG_ASSIGN_OR_RETURN(const uint8_t* bytes, ahead.acquire(i));
    const uint64_t n = blocks[i].end - blocks[i].start;
    uint64_t& segment = segments[s];
    segment = xxhash64(bytes, n, segment);
    full = xxhash64(bytes, n, full);
    ahead.release(i);
  }
  std::copy(segments.begin(), segments.end(), info.segment_hashes.begin());
  info.full_hash = full;
  return absl::OkStatus();
}

std::string hex16(uint64_t v) { return absl::StrFormat("0x%016x", v); }

std::string keys_text(const std::array<uint64_t, 3>& k) {
  return absl::StrCat("[", hex16(k[0]), ", ", hex16(k[1]), ", ", hex16(k[2]), "]");
}

const char* where(int32_t device) { return device >= 0 ? " (GPU)" : " (CPU)"; }

void log_bytes(const Buffers& b, uint64_t offset, uint64_t n, const std::string& ok_prefix,
               const std::string& fail_prefix) {
  std::vector<uint8_t> bytes(n);
  absl::Status s = read_from_data_ptrs(bytes.data(), b.ptrs, b.sizes, offset, n, b.device);
  if (s.ok()) {
    LOG(ERROR) << ok_prefix << common::to_spaced_lower_hex(bytes.data(), n) << "]";
  } else {
    LOG(ERROR) << fail_prefix << s;
  }
}

}  // namespace

absl::StatusOr<VerificationInfo> ArtifactVerifier::generate_verification_info(
    const std::vector<const void*>& data_ptrs, const std::vector<uint64_t>& data_sizes,
    int32_t device, int level, const common::Executor::KeepAlive& executor,
    const ChainHashes* hashed) {
  const absl::Time start = absl::Now();
  VerificationInfo info;
  const uint64_t total = total_of(data_sizes);
  if (total == 0) return absl::InvalidArgumentError("Artifact size is 0");
  info.artifact_size = total;
  std::optional<cuda::DeviceGuard> guard;
  if (device >= 0) {
    guard.emplace(device);
    if (!guard->status().ok()) return guard->status();
  }
  const Buffers b{data_ptrs, data_sizes, device};
  MG_ASSIGN_OR_RETURN(info.key_values, read_key_points(b, total));
  LOG(INFO) << "ArtifactVerifier::generate_verification_info device_id=" << device
            << " size=" << total << " key_values=" << keys_text(info.key_values);
  for (int i = 0; i < 16; ++i) {
    MG_ASSIGN_OR_RETURN(info.sample_values[i], read_word(b, total, sample_offset(total, i)));
  }
  if (level >= 2 && hashed != nullptr && hashed->full_hash.has_value()) {
    info.segment_hashes = hashed->segment_hashes;
    info.full_hash = *hashed->full_hash;
  } else if (level >= 2 && executor) {
    // GPU memory too: read back one block at a time by the calling thread, its copies and its
    // hashing took turns, and a 1 GiB replica's chains cost a third of a second after the load.
    MG_RETURN_IF_ERROR(
        hash_segments_and_full(data_ptrs, data_sizes, device, total, executor, info));
  } else if (level >= 2) {
    std::vector<uint8_t> block(kBlockBytes, 0);
    uint64_t full = 0;
    for (int s = 0; s < 8; ++s) {
      MG_ASSIGN_OR_RETURN(info.segment_hashes[s],
                          hash_segment(b, segment_bounds(total, s), block, &full));
    }
    info.full_hash = full;
  }
  LOG(INFO) << "Generated verification info for " << total << " bytes in "
            << absl::ToInt64Milliseconds(absl::Now() - start) << " ms" << where(device);
  return info;
}

absl::Status ArtifactVerifier::verify_key_points(const std::vector<const void*>& data_ptrs,
                                                 const std::vector<uint64_t>& data_sizes,
                                                 const VerificationInfo& expected, int32_t device) {
  const uint64_t total = total_of(data_sizes);
  if (total != expected.artifact_size) {
    return absl::FailedPreconditionError(
        absl::StrCat("Size mismatch: got ", total, ", expected ", expected.artifact_size));
  }
  std::optional<cuda::DeviceGuard> guard;
  if (device >= 0) {
    guard.emplace(device);
    if (!guard->status().ok()) return guard->status();
  }
  const Buffers b{data_ptrs, data_sizes, device};
  MG_ASSIGN_OR_RETURN(auto keys, read_key_points(b, total));
  static constexpr const char* kLabels[3] = {"start", "middle", "end"};
  static constexpr const char* kMessages[3] = {"Key point mismatch at start of replica: got 0x",
                                               "Key point mismatch at middle: got 0x",
                                               "Key point mismatch at end: got 0x"};
  for (int i = 0; i < 3; ++i) {
    if (keys[i] == expected.key_values[i]) continue;
    LOG(ERROR) << "verify_key_points mismatch (" << kLabels[i] << ") total_size=" << total
               << " device_id=" << device << " actual=" << hex16(keys[i])
               << " expected=" << hex16(expected.key_values[i])
               << " actual[keys]=" << keys_text(keys)
               << " expected[keys]=" << keys_text(expected.key_values);
    const uint64_t tail = std::min<uint64_t>(total, 16);
    log_bytes(b, total - tail, tail,
              absl::StrCat("verify_key_points tail@", total - tail, " len=", tail, " bytes ["),
              "verify_key_points unable to capture tail bytes: ");
    return absl::DataLossError(absl::StrCat(kMessages[i], absl::Hex(keys[i]), ", expected 0x",
                                            absl::Hex(expected.key_values[i])));
  }
  VLOG(1) << "Key-point verification passed for " << total << " bytes" << where(device)
          << " - only copied 24 bytes for verification";
  return absl::OkStatus();
}

absl::Status ArtifactVerifier::verify(const std::vector<const void*>& data_ptrs,
                                      const std::vector<uint64_t>& data_sizes,
                                      const VerificationInfo& expected, int level, int32_t device,
                                      const common::Executor::KeepAlive& executor,
                                      const ChainHashes* hashed) {
  const absl::Time start = absl::Now();
  MG_RETURN_IF_ERROR(verify_key_points(data_ptrs, data_sizes, expected, device));
  if (level == 0) return absl::OkStatus();
  if (level > 0) {
    std::optional<cuda::DeviceGuard> guard;
    if (device >= 0) {
      guard.emplace(device);
      if (!guard->status().ok()) return guard->status();
    }
    const Buffers b{data_ptrs, data_sizes, device};
    const uint64_t total = total_of(data_sizes);
    for (int i = 0; i < 16; ++i) {
      const uint64_t offset = sample_offset(expected.artifact_size, i);
      uint64_t word = 0;
      if (offset < total) {
        MG_ASSIGN_OR_RETURN(word, read_word(b, total, offset));
      }
      if (word != expected.sample_values[i]) {
        LOG(ERROR) << "ArtifactVerifier sample mismatch offset=" << offset
                   << absl::StrCat(" actual=0x", absl::Hex(word), " expected=0x",
                                   absl::Hex(expected.sample_values[i]));
        return absl::DataLossError(absl::StrCat("Sample value mismatch at offset ", offset,
                                                ": actual=0x", absl::Hex(word), " expected=0x",
                                                absl::Hex(expected.sample_values[i])));
      }
    }
    if (level >= 2) {
      std::optional<SegmentHashes> segments;
      if (hashed != nullptr) {
        segments.emplace();
        for (int s = 0; s < kSegments; ++s) (*segments)[s] = hashed->segment_hashes[s];
      } else if (device < 0 && executor) {
        segments =
            ParallelSegmentHashing::run(data_ptrs, data_sizes, expected.artifact_size, executor);
      }
      std::vector<uint8_t> block;
      for (int s = 0; s < kSegments; ++s) {
        const SegmentBounds seg = segment_bounds(expected.artifact_size, s);
        if (!segments.has_value() && block.empty()) block.resize(kBlockBytes);
        absl::StatusOr<uint64_t> segment_hash =
            segments.has_value() ? (*segments)[s] : hash_segment(b, seg, block, nullptr);
        MG_ASSIGN_OR_RETURN(uint64_t h, std::move(segment_hash));
        if (h == expected.segment_hashes[s]) continue;
        const uint64_t len = seg.end - seg.start;
        LOG(ERROR) << "ArtifactVerifier: Segment hash mismatch (segment=" << s
                   << ", device=" << device << ", offset=" << seg.start << ", length=" << len
                   << ") actual_hash=" << h << " expected_hash=" << expected.segment_hashes[s];
        log_bytes(b, seg.start, std::min<uint64_t>(64, len),
                  "ArtifactVerifier: segment head bytes [",
                  absl::StrCat("ArtifactVerifier: failed to sample segment head (segment=", s,
                               ") status="));
        if (len > 64) {
          log_bytes(b, seg.end - 64, 64, "ArtifactVerifier: segment tail bytes [",
                    absl::StrCat("ArtifactVerifier: failed to sample segment tail (segment=", s,
                                 ") status="));
        }
        return absl::DataLossError(absl::StrCat("Segment ", s, " hash mismatch"));
      }
    }
    if (level >= 3) {
      MG_ASSIGN_OR_RETURN(
          VerificationInfo fresh,
          generate_verification_info(data_ptrs, data_sizes, device, 3, executor, hashed));
      if (fresh.full_hash != expected.full_hash) {
        return absl::DataLossError("Full artifact hash mismatch");
      }
    }
  }
  VLOG(1) << "Artifact verification passed at level " << level << " in "
          << absl::ToInt64Milliseconds(absl::Now() - start) << " ms";
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loader::verification
