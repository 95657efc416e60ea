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

// Leaves move through three steps under State::mu: queued (their bytes are final), taken (one
// thread hashes them outside the lock), done (digest stored). Tasks and finish() take from the
// same queue, so no leaf is hashed twice and finish() never waits for a task that has not
// started. The state is shared with the tasks: a task that starts after finish() returned or the
// hasher died finds the queue empty (or the hasher stopped) and ends without touching the range.
namespace marrowgate::common {

struct ParallelLeafHasher::State {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t leaf = 0;
  uint64_t leaf_count = 0;
  uint32_t max_tasks = 1;
  Executor::KeepAlive executor;

  absl::Mutex mu;
  absl::CondVar changed;
  std::map<uint64_t, uint64_t> ready ABSL_GUARDED_BY(mu);  // merged [start, end) of final bytes
  std::vector<bool> queued ABSL_GUARDED_BY(mu);
  std::deque<uint64_t> queue ABSL_GUARDED_BY(mu);
  std::vector<std::vector<uint8_t>> digests ABSL_GUARDED_BY(mu);
  uint64_t done ABSL_GUARDED_BY(mu) = 0;
  uint64_t done_bytes ABSL_GUARDED_BY(mu) = 0;
  uint64_t hashing ABSL_GUARDED_BY(mu) = 0;  // leaves taken and not yet stored
  uint32_t tasks ABSL_GUARDED_BY(mu) = 0;    // tasks submitted and not yet ended
  bool finishing ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  uint64_t early ABSL_GUARDED_BY(mu) = 0;
  absl::Status error ABSL_GUARDED_BY(mu);

  uint64_t leaf_begin(uint64_t i) const { return i * leaf; }
  uint64_t leaf_end(uint64_t i) const { return std::min(size, (i + 1) * leaf); }

  void queue_leaf_locked(uint64_t i) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (queued[i]) return;
    queued[i] = true;
    queue.push_back(i);
  }

  // Takes one queued leaf and hashes it outside the lock; false when there is nothing to take
  // (queue empty, hasher stopped or a leaf failed).
  bool hash_one() ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    if (queue.empty() || stopped || !error.ok()) return false;
    const uint64_t i = queue.front();
    queue.pop_front();
    ++hashing;
    const bool before_finish = !finishing;
    mu.Unlock();
    const uint64_t begin = leaf_begin(i);
    absl::StatusOr<std::vector<uint8_t>> digest = compute_sha256(data + begin, leaf_end(i) - begin);
    mu.Lock();
    --hashing;
    if (!digest.ok()) {
      if (error.ok()) error = digest.status();
    } else {
      digests[i] = *std::move(digest);
      ++done;
      done_bytes += leaf_end(i) - begin;
      if (before_finish) ++early;
    }
    changed.SignalAll();
    return true;
  }

  // Starts tasks for queued leaves, up to max_tasks at a time.
  static void spawn_tasks(const std::shared_ptr<State>& self) {
    uint32_t start = 0;
    {
      absl::MutexLock lock(&self->mu);
      if (!self->executor || self->stopped) return;
      while (self->tasks + start < self->max_tasks && start < self->queue.size()) ++start;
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
  s.queued.assign(s.leaf_count, false);
  s.digests.resize(s.leaf_count);
}

ParallelLeafHasher::~ParallelLeafHasher() {
  absl::MutexLock lock(&state_->mu);
  state_->stopped = true;
  state_->queue.clear();
  // Bounded by one leaf's hashing per task.
  state_->mu.Await(absl::Condition(
      +[](uint64_t* hashing) { return *hashing == 0; }, &state_->hashing));
}

void ParallelLeafHasher::mark_ready(uint64_t offset, uint64_t length) {
  hash_ready(offset, length, nullptr);
}

void ParallelLeafHasher::hash_ready(uint64_t offset, uint64_t length, const void* copy) {
  State& s = *state_;
  if (s.leaf_count == 0 || offset >= s.size || length == 0) return;
  const uint64_t end = offset + std::min(length, s.size - offset);
  bool queued_any = false;
  std::vector<uint64_t> own;  // leaves wholly inside the copy, hashed here
  {
    absl::MutexLock lock(&s.mu);
    if (s.finishing || s.stopped) return;
    if (copy != nullptr) {
      for (uint64_t i = (offset + s.leaf - 1) / s.leaf; i < s.leaf_count && s.leaf_end(i) <= end;
           ++i) {
        if (s.queued[i]) continue;
        s.queued[i] = true;  // taken: neither queued nor hashed by anyone else
        own.push_back(i);
      }
      s.hashing += own.size();
    }
    // Merge [offset, end) into the ready intervals.
    uint64_t start = offset;
    uint64_t stop = end;
    auto it = s.ready.upper_bound(start);
    if (it != s.ready.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) it = prev;
    }
    while (it != s.ready.end() && it->first <= stop) {
      start = std::min(start, it->first);
      stop = std::max(stop, it->second);
      it = s.ready.erase(it);
    }
    s.ready.emplace(start, stop);
    // Only leaves that touch the new bytes can have become complete.
    for (uint64_t i = offset / s.leaf; i <= (end - 1) / s.leaf; ++i) {
      if (s.leaf_begin(i) >= start && s.leaf_end(i) <= stop && !s.queued[i]) {
        s.queue_leaf_locked(i);
        queued_any = true;
      }
    }
  }
  if (queued_any) State::spawn_tasks(state_);
  if (own.empty()) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(copy);
  for (uint64_t i : own) {
    const uint64_t begin = s.leaf_begin(i);
    absl::StatusOr<std::vector<uint8_t>> digest =
        compute_sha256(bytes + (begin - offset), s.leaf_end(i) - begin);
    absl::MutexLock lock(&s.mu);
    --s.hashing;
    if (!digest.ok()) {
      if (s.error.ok()) s.error = digest.status();
    } else {
      s.digests[i] = *std::move(digest);
      ++s.done;
      s.done_bytes += s.leaf_end(i) - begin;
      ++s.early;
    }
    s.changed.SignalAll();
  }
}

absl::StatusOr<std::string> ParallelLeafHasher::finish(const Progress& progress) {
  State& s = *state_;
  if (s.data == nullptr) return absl::InvalidArgumentError("data pointer is null");
  if (s.leaf == 0) return absl::InvalidArgumentError("leaf size must be > 0");
  if (s.size == 0) return absl::InvalidArgumentError("size must be > 0");
  {
    absl::MutexLock lock(&s.mu);
    if (s.finishing) return absl::FailedPreconditionError("finish called twice");
    s.finishing = true;
    for (uint64_t i = 0; i < s.leaf_count; ++i) s.queue_leaf_locked(i);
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

absl::StatusOr<std::string> compute_data_multihash_parallel(
    const void* data, uint64_t size, Executor::KeepAlive executor,
    ParallelLeafHasher::Options options, const ParallelLeafHasher::Progress& progress) {
  ParallelLeafHasher hasher(data, size, std::move(executor), options);
  return hasher.finish(progress);
}

}  // namespace marrowgate::common
