#include "core/common/parallel_leaf_hasher.h"

#include <algorithm>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/thread_pool_executor.h"

// Leaves move through these steps under State::mu: open; queued (their bytes are final), taken
// (one thread hashes them outside the lock), done (digest stored). A leaf that a copy holds before
// its write can take a side road: offered (a task may hash it from the copy), copy-hashing,
// copy-hashed (digest held); the write's hash_ready makes it done, or takes an offered leaf back
// and hashes it itself; a withdrawn copy or finish() puts it back to open. Tasks and finish() take
// from the same queues, so no leaf is hashed twice and finish() never waits for a task that has
// not started. The state is shared with the tasks: a task that starts after finish() returned or
// the hasher died finds the queues empty (or the hasher stopped) and ends without touching memory.
namespace marrowgate::common {

struct ParallelLeafHasher::State {
  enum class Leaf : uint8_t { kOpen, kOffered, kCopyHashing, kCopyHashed, kTaken };
  // Below this many sets of lanes left to hash, leaves are taken one at a time.
  static constexpr uint64_t kSetsLeftToBatch = 4;

  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t leaf = 0;
  uint64_t leaf_count = 0;
  uint32_t max_tasks = 1;
  Executor::KeepAlive executor;

  absl::Mutex mu;
  absl::CondVar changed;
  std::map<uint64_t, uint64_t> ready ABSL_GUARDED_BY(mu);  // merged [start, end) of final bytes
  uint64_t ready_bytes ABSL_GUARDED_BY(mu) = 0;            // their sum
  std::vector<Leaf> leaves ABSL_GUARDED_BY(mu);
  std::deque<uint64_t> queue ABSL_GUARDED_BY(mu);           // final in the range, to hash from it
  std::deque<uint64_t> copy_queue ABSL_GUARDED_BY(mu);      // offered; stale entries are skipped
  std::vector<const uint8_t*> copy_at ABSL_GUARDED_BY(mu);  // an offered leaf's first byte
  std::vector<std::vector<uint8_t>> digests ABSL_GUARDED_BY(mu);
  uint64_t done ABSL_GUARDED_BY(mu) = 0;
  uint64_t done_bytes ABSL_GUARDED_BY(mu) = 0;
  uint64_t hashing ABSL_GUARDED_BY(mu) = 0;       // leaves taken and not yet stored
  uint64_t copy_hashing ABSL_GUARDED_BY(mu) = 0;  // of those, hashed from an offered copy
  uint32_t tasks ABSL_GUARDED_BY(mu) = 0;         // tasks submitted and not yet ended
  bool finishing ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  uint64_t early ABSL_GUARDED_BY(mu) = 0;
  absl::Status error ABSL_GUARDED_BY(mu);

  uint64_t leaf_begin(uint64_t i) const { return i * leaf; }
  uint64_t leaf_end(uint64_t i) const { return std::min(size, (i + 1) * leaf); }
  // Leaves [first, last) lying wholly inside [offset, end).
  std::pair<uint64_t, uint64_t> leaves_inside(uint64_t offset, uint64_t end) const {
    const uint64_t first = (offset + leaf - 1) / leaf;
    const uint64_t last = end == size ? leaf_count : end / leaf;
    return {first, std::max(first, last)};
  }

  void record_locked(uint64_t i, absl::StatusOr<std::vector<uint8_t>> digest)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!digest.ok()) {
      if (error.ok()) error = digest.status();
      return;
    }
    digests[i] = *std::move(digest);
    count_done_locked(i);
  }
  void count_done_locked(uint64_t i) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    leaves[i] = Leaf::kTaken;
    ++done;
    done_bytes += leaf_end(i) - leaf_begin(i);
    if (!finishing) ++early;
  }
  // Puts an offered leaf back to open, its digest (if any) dropped; a task still hashing it must
  // have ended.
  void reopen_locked(uint64_t i) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    leaves[i] = Leaf::kOpen;
    copy_at[i] = nullptr;
    digests[i].clear();
  }
  void await_copies_locked(const std::vector<uint64_t>& waits) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (uint64_t i : waits) {
      while (leaves[i] == Leaf::kCopyHashing) changed.Wait(&mu);
    }
  }

  // Takes one offered or queued leaf (offered first: a writer waits for those) and hashes it
  // outside the lock; false when there is nothing to take (queues empty, hasher stopped or a
  // leaf failed).
  bool hash_one() ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    if (stopped || !error.ok()) return false;
    while (!copy_queue.empty()) {
      const uint64_t i = copy_queue.front();
      copy_queue.pop_front();
      if (leaves[i] != Leaf::kOffered) continue;
      leaves[i] = Leaf::kCopyHashing;
      ++hashing;
      ++copy_hashing;
      const uint8_t* from = copy_at[i];
      mu.Unlock();
      absl::StatusOr<std::vector<uint8_t>> digest =
          compute_sha256(from, leaf_end(i) - leaf_begin(i));
      mu.Lock();
      --hashing;
      --copy_hashing;
      leaves[i] = Leaf::kCopyHashed;  // counts once the write says the bytes are in the range
      if (digest.ok()) {
        digests[i] = *std::move(digest);
      } else if (error.ok()) {
        error = digest.status();
      }
      changed.SignalAll();
      return true;
    }
    if (queue.empty()) return false;
    const size_t batch = batch_to_take_locked();
    if (batch == 0) return false;
    uint64_t taken[kSha256Lanes];
    const uint8_t* from[kSha256Lanes];
    for (size_t k = 0; k < batch; ++k) {
      taken[k] = queue.front();
      queue.pop_front();
      from[k] = data + leaf_begin(taken[k]);
    }
    hashing += batch;
    mu.Unlock();
    std::vector<uint8_t> digests_out[kSha256Lanes];
    const absl::Status hashed =
        compute_sha256_lanes(from, batch, leaf_end(taken[0]) - leaf_begin(taken[0]), digests_out);
    mu.Lock();
    hashing -= batch;
    for (size_t k = 0; k < batch; ++k) {
      if (hashed.ok()) {
        record_locked(taken[k], std::move(digests_out[k]));
      } else {
        record_locked(taken[k], hashed);
      }
    }
    changed.SignalAll();
    return true;
  }

  // How many queued leaves the next take hashes together: a whole set of lanes while much is left
  // to hash (hashing sixteen at once costs a core about 0.6 of hashing them one by one), one at a
  // time for the last leaves, so that the end of the range is spread over the threads rather than
  // waiting for one thread's set; 0: wait until a set has gathered. Sets hold full leaves only.
  // While the writes go on, the last leaves are those of the last bytes to come: a set takes a
  // core about as long as four sets' bytes take to arrive from the fastest writers, so a set
  // begun before then ends about when the writes do, and the leaves after it are spread.
  size_t batch_to_take_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!sha256_lanes_supported()) return 1;
    const uint64_t last = kSetsLeftToBatch * kSha256Lanes;
    const uint64_t started = done + hashing;
    const uint64_t left = started < leaf_count ? leaf_count - started : 0;  // not yet taken
    if (left < last) return 1;
    if (!finishing && size - ready_bytes < last * leaf) return 1;
    if (queue.size() < kSha256Lanes) return finishing ? 1 : 0;
    for (size_t k = 0; k < kSha256Lanes; ++k) {
      const uint64_t i = queue[k];
      if (leaf_end(i) - leaf_begin(i) != leaf) return 1;
    }
    return kSha256Lanes;
  }

  // Starts tasks for offered and queued leaves, up to max_tasks at a time.
  static void spawn_tasks(const std::shared_ptr<State>& self) {
    uint32_t start = 0;
    {
      absl::MutexLock lock(&self->mu);
      if (!self->executor || self->stopped) return;
      // A task per take there is to make: sets gather from single leaves.
      const size_t batch = self->queue.empty() ? 1 : self->batch_to_take_locked();
      const uint64_t work =
          (batch == 0 ? 0 : self->queue.size() / batch) + self->copy_queue.size();
      while (self->tasks + start < self->max_tasks && start < work) ++start;
      self->tasks += start;
    }
    for (uint32_t t = 0; t < start; ++t) {
      // A dropped task (stopped executor) is destroyed unrun: its guard gives the slot back.
      struct Slot {
        std::shared_ptr<State> state;
        ~Slot() {
          if (state == nullptr) return;
          absl::MutexLock lock(&state->mu);
          --state->tasks;
          state->changed.SignalAll();
        }
      };
      auto slot = std::make_shared<Slot>();
      slot->state = self;
      self->executor->add([slot]() mutable {
        while (slot->state->hash_one()) {
        }
        slot.reset();
      });
    }
  }
};

ParallelLeafHasher::ParallelLeafHasher(const void* data, uint64_t size,
                                       Executor::KeepAlive executor, Options options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.data = static_cast<const uint8_t*>(data);
  s.size = size;
  s.leaf = options.leaf_size;
  s.leaf_count = (s.leaf == 0 || data == nullptr) ? 0 : size / s.leaf + (size % s.leaf != 0);
  uint32_t tasks = options.max_tasks;
  if (tasks == 0) tasks = std::max(1u, std::thread::hardware_concurrency());
  s.max_tasks = tasks;
  s.executor = std::move(executor);
  absl::MutexLock lock(&s.mu);
  s.leaves.assign(s.leaf_count, State::Leaf::kOpen);
  s.copy_at.assign(s.leaf_count, nullptr);
  s.digests.resize(s.leaf_count);
}

ParallelLeafHasher::~ParallelLeafHasher() {
  absl::MutexLock lock(&state_->mu);
  state_->stopped = true;
  state_->queue.clear();
  state_->copy_queue.clear();
  // Bounded by one leaf's hashing per task.
  state_->mu.Await(absl::Condition(
      +[](uint64_t* hashing) { return *hashing == 0; }, &state_->hashing));
}

void ParallelLeafHasher::mark_ready(uint64_t offset, uint64_t length) {
  hash_ready(offset, length, nullptr);
}

void ParallelLeafHasher::offer_copy(uint64_t offset, uint64_t length, const void* copy) {
  State& s = *state_;
  if (s.leaf_count == 0 || copy == nullptr || offset >= s.size || length == 0) return;
  const uint64_t end = offset + std::min(length, s.size - offset);
  const uint8_t* bytes = static_cast<const uint8_t*>(copy);
  bool offered = false;
  {
    absl::MutexLock lock(&s.mu);
    if (!s.executor || s.finishing || s.stopped || !s.error.ok()) return;
    const auto [first, last] = s.leaves_inside(offset, end);
    for (uint64_t i = first; i < last; ++i) {
      if (s.leaves[i] != State::Leaf::kOpen) continue;
      s.leaves[i] = State::Leaf::kOffered;
      s.copy_at[i] = bytes + (s.leaf_begin(i) - offset);
      s.copy_queue.push_back(i);
      offered = true;
    }
  }
  if (offered) State::spawn_tasks(state_);
}

void ParallelLeafHasher::withdraw_copy(uint64_t offset, uint64_t length) {
  State& s = *state_;
  if (s.leaf_count == 0 || offset >= s.size || length == 0) return;
  const uint64_t end = offset + std::min(length, s.size - offset);
  absl::MutexLock lock(&s.mu);
  const auto [first, last] = s.leaves_inside(offset, end);
  // The leaves no task has started go back first: while this call waits for the others, a task
  // could otherwise start one of them and read the copy after the call returned.
  std::vector<uint64_t> waits;
  for (uint64_t i = first; i < last; ++i) {
    if (s.leaves[i] == State::Leaf::kOffered || s.leaves[i] == State::Leaf::kCopyHashed) {
      s.reopen_locked(i);
    } else if (s.leaves[i] == State::Leaf::kCopyHashing) {
      waits.push_back(i);
    }
  }
  s.await_copies_locked(waits);
  for (uint64_t i : waits) {
    if (s.leaves[i] == State::Leaf::kCopyHashed) s.reopen_locked(i);
  }
}

void ParallelLeafHasher::hash_ready(uint64_t offset, uint64_t length, const void* copy) {
  using Leaf = State::Leaf;
  State& s = *state_;
  if (s.leaf_count == 0 || offset >= s.size || length == 0) return;
  const uint64_t end = offset + std::min(length, s.size - offset);
  bool queued_any = false;
  std::vector<uint64_t> own;    // leaves wholly inside the copy, hashed here
  std::vector<uint64_t> waits;  // leaves a task hashes from the offered copy right now
  {
    absl::MutexLock lock(&s.mu);
    if (s.finishing || s.stopped) return;
    // Merge [offset, end) into the ready intervals.
    uint64_t start = offset;
    uint64_t stop = end;
    auto it = s.ready.upper_bound(start);
    if (it != s.ready.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) it = prev;
    }
    uint64_t known = 0;  // of the merged interval, bytes ready before
    while (it != s.ready.end() && it->first <= stop) {
      start = std::min(start, it->first);
      stop = std::max(stop, it->second);
      known += it->second - it->first;
      it = s.ready.erase(it);
    }
    s.ready.emplace(start, stop);
    s.ready_bytes += (stop - start) - known;
    // Only leaves that touch the new bytes can have become complete.
    for (uint64_t i = offset / s.leaf; i <= (end - 1) / s.leaf; ++i) {
      if (s.leaf_begin(i) < start || s.leaf_end(i) > stop) continue;
      const bool inside = copy != nullptr && s.leaf_begin(i) >= offset && s.leaf_end(i) <= end;
      switch (s.leaves[i]) {
        case Leaf::kOpen:
        case Leaf::kOffered:  // not started: its entry in the copy queue goes stale
          s.leaves[i] = Leaf::kTaken;
          s.copy_at[i] = nullptr;
          if (inside) {
            own.push_back(i);
          } else {
            s.queue.push_back(i);
            queued_any = true;
          }
          break;
        case Leaf::kCopyHashing:
          waits.push_back(i);
          break;
        case Leaf::kCopyHashed:
          if (!s.digests[i].empty()) s.count_done_locked(i);
          break;
        case Leaf::kTaken:
          break;
      }
    }
    s.hashing += own.size();
  }
  if (queued_any) State::spawn_tasks(state_);
  const uint8_t* bytes = static_cast<const uint8_t*>(copy);
  for (uint64_t i : own) {
    const uint64_t begin = s.leaf_begin(i);
    absl::StatusOr<std::vector<uint8_t>> digest =
        compute_sha256(bytes + (begin - offset), s.leaf_end(i) - begin);
    absl::MutexLock lock(&s.mu);
    --s.hashing;
    s.record_locked(i, std::move(digest));
    s.changed.SignalAll();
  }
  if (waits.empty()) return;
  absl::MutexLock lock(&s.mu);
  s.await_copies_locked(waits);
  for (uint64_t i : waits) {
    if (s.leaves[i] == Leaf::kCopyHashed && !s.digests[i].empty()) s.count_done_locked(i);
  }
}

absl::StatusOr<std::string> ParallelLeafHasher::finish(const Progress& progress) {
  using Leaf = State::Leaf;
  State& s = *state_;
  if (s.data == nullptr) return absl::InvalidArgumentError("data pointer is null");
  if (s.leaf == 0) return absl::InvalidArgumentError("leaf size must be > 0");
  if (s.size == 0) return absl::InvalidArgumentError("size must be > 0");
  {
    absl::MutexLock lock(&s.mu);
    if (s.finishing) return absl::FailedPreconditionError("finish called twice");
    s.finishing = true;
    // A copy that no write confirmed says nothing of the range: those leaves are hashed from it.
    s.mu.Await(absl::Condition(
        +[](uint64_t* copy_hashing) { return *copy_hashing == 0; }, &s.copy_hashing));
    s.copy_queue.clear();
    for (uint64_t i = 0; i < s.leaf_count; ++i) {
      if (s.leaves[i] == Leaf::kOffered || s.leaves[i] == Leaf::kCopyHashed) s.reopen_locked(i);
      if (s.leaves[i] != Leaf::kOpen) continue;
      s.leaves[i] = Leaf::kTaken;
      s.queue.push_back(i);
    }
  }
  State::spawn_tasks(state_);

  uint64_t reported = UINT64_MAX;
  for (;;) {
    const bool hashed = s.hash_one();
    uint64_t bytes = 0;
    bool complete = false;
    bool failed = false;
    {
      absl::MutexLock lock(&s.mu);
      auto settled = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
        return s.done == s.leaf_count || (!s.error.ok() && s.hashing == 0);
      };
      // Nothing to take: wait for a task to store a leaf (or to fail).
      while (!hashed && !settled() && (s.queue.empty() || !s.error.ok())) s.changed.Wait(&s.mu);
      bytes = s.done_bytes;
      complete = s.done == s.leaf_count;
      failed = !s.error.ok() && s.hashing == 0;
    }
    if (progress && bytes != reported) {
      reported = bytes;
      progress(bytes, s.size);
    }
    if (complete || failed) break;
  }
  std::vector<std::vector<uint8_t>> digests;
  {
    absl::MutexLock lock(&s.mu);
    if (!s.error.ok()) {
      return absl::InternalError(absl::StrCat("leaf hashing failed: ", s.error.message()));
    }
    digests = std::move(s.digests);
  }
  absl::StatusOr<std::vector<uint8_t>> root = compute_tree_hash(digests);
  if (!root.ok()) return root.status();
  std::string text = encode_multihash(*root);
  if (text.empty()) return absl::InternalError("Failed to generate multihash");
  return text;
}

uint64_t ParallelLeafHasher::leaves_hashed_before_finish() const {
  absl::MutexLock lock(&state_->mu);
  return state_->early;
}

Executor::KeepAlive hashing_executor() {
  static CpuThreadPoolExecutor* const pool = new CpuThreadPoolExecutor(
      std::max(1u, std::thread::hardware_concurrency()),
      std::make_shared<NamedThreadFactory>("marrowgate-hash"));
  return Executor::get_keep_alive_token(pool);
}

absl::StatusOr<std::string> compute_data_multihash_parallel(
    const void* data, uint64_t size, Executor::KeepAlive executor,
    ParallelLeafHasher::Options options, const ParallelLeafHasher::Progress& progress) {
  ParallelLeafHasher hasher(data, size, std::move(executor), options);
  return hasher.finish(progress);
}

}  // namespace marrowgate::common
