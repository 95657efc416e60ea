/*
 * Turns byte counts reported from several threads into rate-limited log lines, and lets the source
 * side find its running transfers by key. A state is created by the start function, fed by advance
 * and closed by finish; the last two accept a null state, so callers with a small transfer need no
 * branch. Each logged line leaves its byte count and time in the state, and the next line measures
 * its current rate from there. The table builds on the same functions and does its logging and
 * releasing outside its mutex.
 */
#include "core/communicator/engine/transfer_progress.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/communicator/engine/engine_message.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr double kGiB = 1.0 / (uint64_t{1} << 30);

// The result has at most n characters, ellipsis included: with n = 80, a text of 81 keeps 77
// characters plus "...". n must be at least 3, as n - 3 is unsigned.
std::string shorten(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  return absl::StrCat(text.substr(0, n - 3), "...");
}

// The request text names the tensor key (and an error may quote it): logged as key_for_log
// writes keys, before it is shortened.
std::string request_for_log(const std::string& request) {
  return shorten(key_for_log(request), 80);
}

// Truncates to whole cells out of 18: 32 of 64 MiB fills 9, 63 of 64 fills 17. The clamp keeps 18
// - k from going negative when done exceeds the total.
std::string bar(uint64_t done, uint64_t total) {
  if (total == 0) return std::string(18, '#');
  const double f = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  const int k = static_cast<int>(f * 18);
  return std::string(k, '#') + std::string(18 - k, '-');
}

struct Rates {
  double done_gib, total_gib, rate_inst, rate_avg, pct;
};

// Makes this line's byte count and time the baseline of the next, so it must run once per logged
// line. With 1 GiB at the previous line and 3 GiB two seconds later, rate_inst is 1 GiB/s, while
// rate_avg spans the whole time since the start.
Rates rates(TransferProgressState& s, uint64_t done, int64_t now_ms) {
  const uint64_t prev_done = s.last_logged_done.exchange(done);
  const int64_t prev_ms = s.last_log_ms.exchange(now_ms);
  const double elapsed_s = absl::ToDoubleSeconds(absl::Now() - s.start);
  Rates r;
  r.done_gib = static_cast<double>(done) * kGiB;
  r.total_gib = static_cast<double>(s.total_bytes) * kGiB;
  r.rate_avg = r.done_gib / std::max(elapsed_s, 1e-6);
  r.rate_inst = r.rate_avg;
  // Keeps the average when the clock stood still or went back, or when another thread already
  // logged a larger count, where the unsigned difference would wrap.
  if (prev_ms > 0 && prev_ms < now_ms && done >= prev_done) {
    const double dt = static_cast<double>(now_ms - prev_ms) / 1000.0;
    if (dt > 0) r.rate_inst = static_cast<double>(done - prev_done) * kGiB / dt;
  }
  r.pct = s.total_bytes == 0
              ? 100.0
              : static_cast<double>(done) * 100.0 / static_cast<double>(s.total_bytes);
  return r;
}

}  // namespace

std::string make_transfer_key(const std::string& a, const std::string& b) {
  return absl::StrCat(a, "@", b);
}

std::shared_ptr<TransferProgressState> start_transfer_progress(std::string transfer_key,
                                                               std::string request,
                                                               std::string peer, std::string side,
                                                               std::string transport,
                                                               uint64_t total_bytes) {
  if (total_bytes < kProgressMinBytes) return nullptr;
  auto state = std::make_shared<TransferProgressState>();
  state->transfer_key = std::move(transfer_key);
  state->request = std::move(request);
  state->peer = std::move(peer);
  state->side = std::move(side);
  state->transport = std::move(transport);
  state->total_bytes = total_bytes;
  state->start = absl::Now();
  const int64_t start_ms = absl::ToUnixMillis(state->start);
  // With last_logged_done still 0, the first line's current rate is measured from the start of the
  // transfer.
  state->last_log_ms.store(start_ms);
  state->next_log_ms.store(start_ms + 1000);
  LOG(INFO) << absl::StrFormat(
      "[xfer_progress] side=%s transport=%s state=start peer=%s request=%s total_gib=%.3f",
      state->side, state->transport, shorten(state->peer, 64), request_for_log(state->request),
      static_cast<double>(total_bytes) * kGiB);
  return state;
}

uint64_t advance_transfer_progress(const std::shared_ptr<TransferProgressState>& state,
                                   uint64_t bytes) {
  if (state == nullptr) return 0;
  if (bytes == 0 || state->finished.load()) {
    return std::min(state->done_bytes.load(), state->total_bytes);
  }
  const uint64_t done = state->done_bytes.fetch_add(bytes) + bytes;
  // The report that reaches the total writes no progress line; the closing line is left to
  // finish_transfer_progress.
  if (done >= state->total_bytes) return state->total_bytes;
  const int64_t now_ms = absl::ToUnixMillis(absl::Now());
  int64_t next = state->next_log_ms.load();
  bool claimed = false;
  // A failed exchange reloads next: if another thread took this line, next now lies in the future
  // and the loop ends unclaimed; after a spurious failure it tries again. The new due time counts
  // from now, so a five-second stall is followed by one line, not five.
  while (next <= now_ms) {
    if (state->next_log_ms.compare_exchange_weak(next, now_ms + 1000)) {
      claimed = true;
      break;
    }
  }
  if (!claimed) return done;
  const Rates r = rates(*state, done, now_ms);
  LOG(INFO) << absl::StrFormat(
      "[xfer_progress] side=%s transport=%s state=progress peer=%s request=%s bar=[%s] %5.1f%% "
      "done_gib=%.3f/%.3f rate_inst_gibps=%.3f rate_avg_gibps=%.3f",
      state->side, state->transport, shorten(state->peer, 64), request_for_log(state->request),
      bar(done, state->total_bytes), r.pct, r.done_gib, r.total_gib, r.rate_inst, r.rate_avg);
  return done;
}

void finish_transfer_progress(const std::shared_ptr<TransferProgressState>& state,
                              const absl::Status& status) {
  // The exchange lets only the first caller through; a later call writes nothing, even with a
  // different status.
  if (state == nullptr || state->finished.exchange(true)) return;
  const uint64_t done = std::min(state->done_bytes.load(), state->total_bytes);
  const Rates r = rates(*state, done, absl::ToUnixMillis(absl::Now()));
  const std::string suffix =
      status.ok() ? std::string()
                  : absl::StrCat(" error=", shorten(key_for_log(status.message()), 120));
  const std::string line = absl::StrFormat(
      "[xfer_progress] side=%s transport=%s state=%s peer=%s request=%s bar=[%s] %5.1f%% "
      "done_gib=%.3f/%.3f rate_inst_gibps=%.3f rate_avg_gibps=%.3f%s",
      state->side, state->transport, status.ok() ? "done" : "failed", shorten(state->peer, 64),
      request_for_log(state->request), bar(done, state->total_bytes), r.pct, r.done_gib,
      r.total_gib, r.rate_inst, r.rate_avg, suffix);
  if (status.ok()) {
    LOG(INFO) << line;
  } else {
    LOG(WARNING) << line;
  }
}

std::shared_ptr<TransferProgressState> SourceTransferTable::begin(const std::string& request,
                                                                  const std::string& peer,
                                                                  const std::string& transport,
                                                                  uint64_t total_bytes,
                                                                  std::shared_ptr<void> keepalive) {
  const std::string key = make_transfer_key(request, peer);
  // Logs the start line before the lock is taken. Null for a small transfer, which then gets no
  // entry in progress_.
  std::shared_ptr<TransferProgressState> state =
      start_transfer_progress(key, request, peer, "source", transport, total_bytes);
  std::shared_ptr<TransferProgressState> old_state;
  std::shared_ptr<void> old_keepalive;
  {
    absl::MutexLock lock(&mu_);
    if (keepalive != nullptr) {
      // The old value is swapped out, not overwritten, so that its destructor runs after the mutex
      // is released.
      auto [it, inserted] = keepalives_.try_emplace(key, nullptr);
      old_keepalive = std::exchange(it->second, std::move(keepalive));
    }
    if (state != nullptr) {
      auto [it, inserted] = progress_.try_emplace(key, nullptr);
      old_state = std::exchange(it->second, state);
    }
  }
  if (old_state != nullptr) {
    // Also marks the old state finished, so later reports from threads still holding it add
    // nothing.
    finish_transfer_progress(old_state, absl::AbortedError("replaced by newer source transfer"));
  }
  return state;
}

std::shared_ptr<TransferProgressState> SourceTransferTable::find(
    const std::string& transfer_key) const {
  // The returned pointer stays usable after the entry is removed, and a null result can go
  // straight to advance_transfer_progress.
  absl::MutexLock lock(&mu_);
  auto it = progress_.find(transfer_key);
  return it == progress_.end() ? nullptr : it->second;
}

void SourceTransferTable::end(const std::string& transfer_key, const absl::Status& status) {
  std::shared_ptr<TransferProgressState> state;
  std::shared_ptr<void> keepalive;
  {
    absl::MutexLock lock(&mu_);
    if (auto it = progress_.find(transfer_key); it != progress_.end()) {
      state = std::move(it->second);
      progress_.erase(it);
    }
    if (auto it = keepalives_.find(transfer_key); it != keepalives_.end()) {
      keepalive = std::move(it->second);
      keepalives_.erase(it);
    }
  }
  finish_transfer_progress(state, status);
  keepalive.reset();  // after the line: it may release a tensor read lease
}

void SourceTransferTable::clear() {
  // Declared outside the locked block so that the entries are destroyed after the unlock: a
  // keep-alive's destructor that called back into this table would otherwise deadlock on mu_. The
  // states are not marked finished.
  absl::flat_hash_map<std::string, std::shared_ptr<TransferProgressState>> progress;
  absl::flat_hash_map<std::string, std::shared_ptr<void>> keepalives;
  {
    absl::MutexLock lock(&mu_);
    progress.swap(progress_);
    keepalives.swap(keepalives_);
  }
}

}  // namespace marrowgate::communicator::engine
