#include "core/store/materialization/dataplane/verification/segment_chain_hasher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "xxhash.h"

// A chain is hashed by one thread at a time, its owner, which takes the chain's cursor out under
// the mutex (marking it busy), hashes without the mutex and puts the cursor back under it. Only an
// owner touches the cursor's stream state. Threads claim a chain only when they start working on
// it, so whoever waits for busy chains waits only for threads that are hashing.
namespace marrowgate::store::loader::verification {
namespace {

constexpr int kChains = kChainSegments + 1;  // the segments, then the full chain
constexpr int kFullChain = kChainSegments;

// End of the block that byte `at` of a byte space of `total` bytes lies in.
uint64_t block_end_at(uint64_t total, uint64_t at) {
  const uint64_t width = total / kChainSegments;
  const int s = width == 0 ? kChainSegments - 1
                           : static_cast<int>(std::min<uint64_t>(at / width, kChainSegments - 1));
  const SegmentBounds seg = segment_bounds(total, s);
  return std::min(seg.end,
                  seg.start + ((at - seg.start) / kChainBlockBytes + 1) * kChainBlockBytes);
}

}  // namespace

struct SegmentChainHasher::State : std::enable_shared_from_this<State> {
  // Where a chain stands: bytes before `pos` are hashed; `seed` is the hash of the blocks before
  // the one `pos` lies in, whose bytes so far are in `stream` (seeded with `seed`).
  struct Cursor {
    uint64_t pos = 0;
    uint64_t block_end = 0;
    uint64_t seed = 0;
    XXH64_state_t* stream = nullptr;
  };

  static void feed(uint64_t total, Cursor& c, const uint8_t* bytes, uint64_t n) {
    while (n > 0) {
      const uint64_t m = std::min(n, c.block_end - c.pos);
      XXH64_update(c.stream, bytes, m);
      c.pos += m;
      bytes += m;
      n -= m;
      if (c.pos == c.block_end) {
        c.seed = XXH64_digest(c.stream);
        XXH64_reset(c.stream, c.seed);
        c.block_end = block_end_at(total, c.pos);
      }
    }
  }

  State(const void* d, uint64_t n, common::Executor::KeepAlive e, bool full)
      : ptrs{d}, sizes{n}, total(n), executor(std::move(e)), with_full_chain(full) {
    for (int i = 0; i < kChains; ++i) {
      bounds[i] = i == kFullChain ? SegmentBounds{0, full ? total : 0} : segment_bounds(total, i);
    }
    absl::MutexLock lock(&mu);
    for (int i = 0; i < kChains; ++i) {
      Cursor& c = chains[i].cursor;
      c.pos = bounds[i].start;
      c.block_end =
          bounds[i].start < bounds[i].end ? block_end_at(total, bounds[i].start) : bounds[i].end;
      c.stream = XXH64_createState();
      XXH64_reset(c.stream, 0);
    }
  }
  ~State() {
    absl::MutexLock lock(&mu);
    for (Chain& c : chains) XXH64_freeState(c.cursor.stream);
  }

  struct Chain {
    Cursor cursor;
    bool busy = false;    // an owner holds the cursor
    bool queued = false;  // a task to advance it is queued and has not started
  };
  struct Claim {
    int chain = -1;
    Cursor cursor;
  };

  void written(uint64_t offset, uint64_t length, const uint8_t* copy) {
    if (offset >= total || length == 0) return;
    const uint64_t end = offset + std::min(length, total - offset);
    std::array<Claim, kChains> claims;
    int claimed = 0;
    std::vector<int> tasks;
    {
      absl::MutexLock lock(&mu);
      if (finishing || stopped) return;
      cover(offset, end);
      for (int i = 0; i < kChains; ++i) {
        Chain& c = chains[i];
        if (copy != nullptr && !c.busy && c.cursor.pos >= offset && c.cursor.pos < end &&
            c.cursor.pos < bounds[i].end) {
          c.busy = true;
          claims[claimed++] = {i, c.cursor};
        } else {
          queue_if_behind(i, tasks);
        }
      }
    }
    add_tasks(tasks);
    for (int k = 0; k < claimed; ++k) {
      Claim& claim = claims[k];
      const uint64_t from = claim.cursor.pos;
      const uint64_t stop = std::min(end, bounds[claim.chain].end);
      feed(total, claim.cursor, copy + (from - offset), stop - from);
      tasks.clear();
      {
        absl::MutexLock lock(&mu);
        stats.from_copy += stop - from;
        put_back(claim);
        queue_if_behind(claim.chain, tasks);
      }
      add_tasks(tasks);
    }
  }

  // A task: reads back what was written beyond the chain's frontier.
  void advance(int i) {
    Claim claim;
    {
      absl::MutexLock lock(&mu);
      Chain& c = chains[i];
      c.queued = false;
      if (stopped || finishing || !behind(i)) return;
      c.busy = true;
      claim = {i, c.cursor};
    }
    read_back(claim, /*at_finish=*/false);
  }

  // Takes the chains that are not done, one after the other, and hashes each to its end.
  void help_finish() {
    for (;;) {
      Claim claim;
      {
        absl::MutexLock lock(&mu);
        if (stopped || failed) return;
        for (int i = 0; i < kChains && claim.chain < 0; ++i) {
          Chain& c = chains[i];
          if (c.busy || c.cursor.pos >= bounds[i].end) continue;
          c.busy = true;
          claim = {i, c.cursor};
        }
        if (claim.chain < 0) return;
      }
      read_back(claim, /*at_finish=*/true);
    }
  }

  std::optional<ChainHashes> finish() {
    int lagging = 0;
    {
      absl::MutexLock lock(&mu);
      if (finishing) return std::nullopt;
      finishing = true;
      const bool whole =
          covered.size() == 1 && covered.begin()->first == 0 && covered.begin()->second == total;
      if (!whole || failed) {
        stop_locked();
        return std::nullopt;
      }
      for (int i = 0; i < kChains; ++i) {
        if (!chains[i].busy && chains[i].cursor.pos < bounds[i].end) ++lagging;
      }
    }
    if (executor) {
      for (int k = 1; k < lagging; ++k) {
        executor->add([state = shared_from_this()] { state->help_finish(); });
      }
    }
    help_finish();
    absl::MutexLock lock(&mu);
    // A thread that stops early (stopped or failed) may leave a chain unfinished: take it up.
    for (;;) {
      mu.Await(absl::Condition(this, &State::settled_or_claimable));
      if (settled()) break;
      mu.Unlock();
      help_finish();
      mu.Lock();
    }
    stop_locked();
    if (failed) return std::nullopt;
    ChainHashes out;
    for (int s = 0; s < kChainSegments; ++s) out.segment_hashes[s] = chains[s].cursor.seed;
    if (with_full_chain) out.full_hash = chains[kFullChain].cursor.seed;
    return out;
  }

  void stop() {
    absl::MutexLock lock(&mu);
    stop_locked();
  }

  Stats stats_now() const {
    absl::MutexLock lock(&mu);
    return stats;
  }

 private:
  // Hashes written bytes from the chain's frontier on, read back from the range, until it meets
  // bytes not written yet (or the chain's end), then puts the cursor back. Another chain standing
  // at the same place (the full chain and the segment it is in) rides along on the same reads.
  void read_back(Claim& claim, bool at_finish) {
    SegmentBounds chain = bounds[claim.chain];
    std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(kChainBlockBytes);
    std::optional<Claim> rider;  // stands where `claim` stands and moves with it
    for (;;) {
      uint64_t until;
      {
        absl::MutexLock lock(&mu);
        if (rider.has_value() && rider->cursor.pos >= bounds[rider->chain].end) {
          put_back(*rider);
          rider.reset();
        }
        if (rider.has_value() && claim.cursor.pos >= chain.end) {
          // Done with this chain: go on with the one that rode along.
          put_back(claim);
          claim = *rider;
          rider.reset();
          chain = bounds[claim.chain];
        }
        until = std::min(covered_end(claim.cursor.pos), chain.end);
        if (until <= claim.cursor.pos || stopped || failed) {
          // Under the same lock: a writer that finds them busy left them to us.
          if (rider.has_value()) put_back(*rider);
          put_back(claim);
          return;
        }
        if (!rider.has_value()) rider = take_rider(claim);
        if (rider.has_value()) until = std::min(until, bounds[rider->chain].end);
      }
      const uint64_t from = claim.cursor.pos;
      // Hashed where they lie when they can be, else read back a block at a time.
      const uint8_t* in_place = host_bytes_in_place(ptrs, sizes, from, until - from);
      absl::Status read;
      while (read.ok() && claim.cursor.pos < until &&
             !stop_requested.load(std::memory_order_relaxed)) {
        const uint64_t n = std::min(kChainBlockBytes, until - claim.cursor.pos);
        const uint8_t* bytes = in_place != nullptr ? in_place + (claim.cursor.pos - from) : block.get();
        if (in_place == nullptr) {
          read = read_from_data_ptrs(block.get(), ptrs, sizes, claim.cursor.pos, n, -1);
          if (!read.ok()) break;
        }
        feed(total, claim.cursor, bytes, n);
        if (rider.has_value()) feed(total, rider->cursor, bytes, n);
      }
      absl::MutexLock lock(&mu);
      (at_finish ? stats.read_at_finish : stats.read_during_load) +=
          (claim.cursor.pos - from) * (rider.has_value() ? 2 : 1);
      if (!read.ok()) failed = true;
      if (failed || claim.cursor.pos < until) {  // failed or stopped
        if (rider.has_value()) put_back(*rider);
        put_back(claim);
        return;
      }
    }
  }

  // A chain nobody holds whose frontier is where `claim`'s is.
  std::optional<Claim> take_rider(const Claim& claim) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (int i = 0; i < kChains; ++i) {
      Chain& c = chains[i];
      if (i == claim.chain || c.busy || c.cursor.pos != claim.cursor.pos ||
          c.cursor.pos >= bounds[i].end) {
        continue;
      }
      c.busy = true;
      return Claim{i, c.cursor};
    }
    return std::nullopt;
  }

  void put_back(const Claim& claim) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Chain& c = chains[claim.chain];
    c.cursor = claim.cursor;
    c.busy = false;
  }

  // Written bytes wait at the frontier of a chain that nobody is hashing.
  bool behind(int i) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const Chain& c = chains[i];
    return !c.busy && c.cursor.pos < bounds[i].end && covered_end(c.cursor.pos) > c.cursor.pos;
  }

  void queue_if_behind(int i, std::vector<int>& tasks) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!executor || chains[i].queued || !behind(i)) return;
    chains[i].queued = true;
    tasks.push_back(i);
  }

  // Outside the mutex: an executor may run a task at once on this thread.
  void add_tasks(const std::vector<int>& tasks) {
    for (int i : tasks) {
      executor->add([state = shared_from_this(), i] { state->advance(i); });
    }
  }

  void cover(uint64_t begin, uint64_t end) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = covered.upper_bound(begin);
    if (it != covered.begin()) {
      auto before = std::prev(it);
      if (before->second >= begin) {
        begin = before->first;
        end = std::max(end, before->second);
        it = covered.erase(before);
      }
    }
    while (it != covered.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = covered.erase(it);
    }
    covered.emplace(begin, end);
  }

  // The end of the written run that holds byte `at`; `at` when it is not written.
  uint64_t covered_end(uint64_t at) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = covered.upper_bound(at);
    if (it == covered.begin()) return at;
    --it;
    return it->second > at ? it->second : at;
  }

  bool none_busy() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const Chain& c : chains) {
      if (c.busy) return false;
    }
    return true;
  }

  // Nothing is hashing and every chain is done, or a read failed.
  bool settled() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!none_busy()) return false;
    if (failed) return true;
    for (int i = 0; i < kChains; ++i) {
      if (chains[i].cursor.pos < bounds[i].end) return false;
    }
    return true;
  }

  // Settled, or a chain that is not done waits for someone to take it.
  bool settled_or_claimable() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (settled()) return true;
    if (failed) return false;
    for (int i = 0; i < kChains; ++i) {
      if (!chains[i].busy && chains[i].cursor.pos < bounds[i].end) return true;
    }
    return false;
  }

  void stop_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    stopped = true;
    stop_requested.store(true);
    mu.Await(absl::Condition(this, &State::none_busy));
  }

  const std::vector<const void*> ptrs;
  const std::vector<uint64_t> sizes;
  const uint64_t total;
  const common::Executor::KeepAlive executor;
  const bool with_full_chain;
  std::array<SegmentBounds, kChains> bounds{};  // constant after construction
  std::atomic<bool> stop_requested{false};      // read by owners between blocks

  mutable absl::Mutex mu;
  std::array<Chain, kChains> chains ABSL_GUARDED_BY(mu);
  std::map<uint64_t, uint64_t> covered ABSL_GUARDED_BY(mu);  // written runs: start -> end
  bool finishing ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  bool failed ABSL_GUARDED_BY(mu) = false;
  Stats stats ABSL_GUARDED_BY(mu);
};

SegmentChainHasher::SegmentChainHasher(const void* data, uint64_t size,
                                       common::Executor::KeepAlive executor, Chains chains)
    : data_(data),
      size_(size),
      state_(std::make_shared<State>(data, size, std::move(executor),
                                     chains == Chains::kSegmentsAndFull)) {}

SegmentChainHasher::~SegmentChainHasher() { state_->stop(); }

void SegmentChainHasher::written(uint64_t offset, uint64_t length, const uint8_t* copy) {
  state_->written(offset, length, copy);
}

std::optional<ChainHashes> SegmentChainHasher::finish() { return state_->finish(); }

SegmentChainHasher::Stats SegmentChainHasher::stats() const { return state_->stats_now(); }

}  // namespace marrowgate::store::loader::verification
