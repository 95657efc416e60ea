/*
 * Tracks one remote read, into either a single tensor or the regions of a prepared plan, from
 * creation to a result delivered once. Transport code counts reads in and out, reports finished
 * units and marks timings; these feed atomics and small queues, with separate mutexes for reads,
 * writes, pending units, callbacks and the result. Whichever path ends the request goes through
 * `complete`, where the first caller wins, snapshots the counters, fulfils the promise and then
 * runs the callbacks. User callables are invoked with none of these mutexes held, so they may call
 * back into the request.
 */
#include "core/communicator/transport/read_request.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"

namespace marrowgate::communicator::transport {
namespace {

std::once_flag g_profile_once;
std::atomic<bool> g_profile{false};

void read_profile_env() {
  // The environment is consulted once per process, so changing the variable after the first query
  // has no effect.
  std::call_once(g_profile_once, [] {
    g_profile.store(parse_rdma_read_profile(std::getenv("MARROWGATE_COMM_RDMA_READ_PROFILE")));
  });
}

}  // namespace

bool parse_rdma_read_profile(const char* value) {
  if (value == nullptr) return false;
  // Matching is exact: "On" and "yes" leave profiling off.
  for (const char* on : {"1", "true", "TRUE", "True", "ON", "on"}) {
    if (std::strcmp(value, on) == 0) return true;
  }
  return false;
}

bool rdma_read_profile_enabled() {
  read_profile_env();
  return g_profile.load();
}

void set_rdma_read_profile_enabled(bool enabled) {
  // The environment is read first so that a later first query cannot overwrite the value set here.
  read_profile_env();
  g_profile.store(enabled);
}

// Members are initialized in declaration order, so total_bytes has to come before local_tensor_,
// which moves the parameter away. `profile` is fixed here; toggling the global switch later does
// not affect this request.
ReadRequest::ReadRequest(std::string key, std::string host, uint16_t port,
                         std::shared_ptr<PartitionTensor> local_tensor,
                         uint64_t request_base_offset, uint64_t seq, uint16_t rail)
    : key(std::move(key)),
      host(std::move(host)),
      port(port),
      request_base_offset(request_base_offset),
      seq(seq),
      rail(rail),
      total_bytes(local_tensor != nullptr ? local_tensor->bytes() : 0),
      kind(kTensorRead),
      profile(rdma_read_profile_enabled()),
      local_tensor_(std::move(local_tensor)) {
  std::string device;
  if (local_tensor_ != nullptr) {
    if (auto dev = local_tensor_->first_net_dev()) device = dev->name();
  }
  init_result_(std::move(device));
}

// plan_id serves both as seq and in the name, which is not empty and is therefore what
// request_name returns.
ReadRequest::ReadRequest(std::string key, std::string host, uint16_t port,
                         std::shared_ptr<PreparedReadPlan> plan, uint64_t plan_id, uint16_t rail)
    : key(std::move(key)),
      name(absl::StrCat("read_plan#", plan_id)),
      host(std::move(host)),
      port(port),
      request_base_offset(0),
      seq(plan_id),
      rail(rail),
      total_bytes(plan != nullptr ? plan->total_bytes : 0),
      kind(kPlanRead),
      profile(rdma_read_profile_enabled()),
      plan_(std::move(plan)) {
  init_result_(plan_ != nullptr ? plan_->device_name : "");
}

// Kept out of the constructor bodies, where `key` would mean the parameter already moved from;
// here it is the member.
void ReadRequest::init_result_(std::string device_name) {
  absl::MutexLock lock(&result_mu_);
  result_.key = key;
  result_.rail = rail;
  result_.device_name = std::move(device_name);
}

// Returns true if the request had already been completed, and false to the one caller that
// completes it. Later statuses are dropped.
bool ReadRequest::complete(const absl::Status& status) {
  bool expected = false;
  if (!completed_.compare_exchange_strong(expected, true)) return true;
  ReadResult copy;
  {
    absl::MutexLock lock(&result_mu_);
    if (profile) {
      result_.first_response_us = first_response_us_.load();
      result_.first_post_us = first_post_us_.load();
      result_.first_completion_us = first_completion_us_.load();
      result_.last_completion_us = last_completion_us_.load();
      const uint64_t first = result_.first_post_us;
      const uint64_t last = result_.last_completion_us;
      // Posting first at 120 and completing last at 900 gives 780. Without a recorded post, or
      // with the stamps out of order, it is 0 and not a wrapped difference.
      result_.post_to_last_completion_us = first != 0 && first <= last ? last - first : 0;
      result_.response_events = response_events_.load();
      result_.response_units = response_units_.load();
      result_.posted_wrs = posted_wrs_.load();
      result_.completions = completions_.load();
      result_.chunk_events = chunk_events_.load();
      result_.chunk_units = chunk_units_.load();
      result_.reported_us = reported_us_.load();
    }
    // These laps are recorded whether or not profiling is on, so they are copied outside the
    // profile branch.
    result_.request_cost_us = request_cost_us_.load();
    result_.read_cost_us = read_cost_us_.load();
    result_.rdma_queue_cost_us = queue_cost_us_.load();
    result_.rdma_regmr_cost_us = regmr_cost_us_.load();
    result_.status = status;
    copy = result_;
  }
  // The future becomes ready before either callback runs, so a waiter may proceed while they are
  // still executing.
  promise_.set_value(std::move(copy));
  std::function<void()> done;
  {
    absl::MutexLock lock(&done_mu_);
    // Moved out under done_mu_ and run after release, so a hook that calls set_on_done does not
    // deadlock.
    done = std::move(on_done_);
    on_done_ = nullptr;
  }
  if (done) done();
  CompleteCallback on_complete;
  {
    absl::MutexLock lock(&callback_mu_);
    on_complete = on_complete_;
  }
  if (on_complete) on_complete(status);
  return false;
}

void ReadRequest::set_on_done(std::function<void()> fn) {
  {
    absl::MutexLock lock(&done_mu_);
    // `complete` sets the flag before taking done_mu_. Seeing it clear under the mutex means the
    // stored callable will still be picked up. Another call before then replaces it.
    if (!completed_.load()) {
      on_done_ = std::move(fn);
      return;
    }
  }
  // Completed: `complete` has taken (or is about to take) the stored callable out under this
  // mutex after setting the flag, so running this one here runs it exactly once.
  if (fn) fn();
}

// Replaces both callbacks together. Installing them after completion does not replay on_complete.
void ReadRequest::set_callbacks(ProgressCallback on_progress, CompleteCallback on_complete) {
  absl::MutexLock lock(&callback_mu_);
  on_progress_ = std::move(on_progress);
  on_complete_ = std::move(on_complete);
}

std::string ReadRequest::peer_address() const { return absl::StrCat(host, ":", port); }

std::string ReadRequest::request_name() const {
  if (!name.empty()) return name;
  // For key "w", base offset 4096 and seq 7 this gives "w:4096#7".
  return absl::StrCat(key, ":", request_base_offset, "#", seq);
}

void ReadRequest::add_window(ReadWindowRecord record) {
  absl::MutexLock lock(&pending_mu_);
  window_entries_.push_back(std::move(record));
}

// Queued in posting order; complete_unit takes one id from the front per finished unit, so units
// are matched to windows first in, first out.
void ReadRequest::note_posted_window(int window_id) {
  absl::MutexLock lock(&pending_mu_);
  posted_window_ids_.push_back(window_id);
}

void ReadRequest::record_posted_length(int length) {
  absl::MutexLock lock(&pending_mu_);
  posted_lengths_.push_back(length);
}

void ReadRequest::set_window_done_callback(WindowCallback callback) {
  absl::MutexLock lock(&pending_mu_);
  window_done_callback_ = std::move(callback);
}

// Accounts for one finished unit and returns true once posting has ended and the finished count
// has reached the posted count.
bool ReadRequest::complete_unit(uint64_t bytes) {
  const int before = completed_units_.fetch_add(1);
  std::vector<ReadWindowRecord> finished;
  WindowCallback callback;
  {
    absl::MutexLock lock(&pending_mu_);
    // Zero asks for the length recorded at posting time. A nonzero argument is used as given and
    // leaves the length queue untouched.
    if (bytes == 0 && !posted_lengths_.empty()) {
      bytes = static_cast<uint64_t>(posted_lengths_.front());
      posted_lengths_.pop_front();
    }
    if (!posted_window_ids_.empty()) {
      const int id = posted_window_ids_.front();
      posted_window_ids_.pop_front();
      for (auto it = window_entries_.begin(); it != window_entries_.end(); ++it) {
        if (it->window_id != id) continue;
        // A window with 2 pending units drops to 1, then to 0, and is then moved out for the
        // callback. The break right after the erase keeps the dead iterator from being used.
        if (--it->pending_units == 0) {
          finished.push_back(std::move(*it));
          window_entries_.erase(it);
        }
        break;
      }
    }
    callback = window_done_callback_;
  }
  if (bytes != 0) add_progress(bytes);
  if (callback) {
    for (const ReadWindowRecord& record : finished) callback(record);
  }
  // With 3 units posted, the third completion sees before = 2 and 3 >= 3. posting_done_ is needed
  // because finished units can catch up with posted ones while more are still to come.
  return posting_done_.load() && before + 1 >= posted_units_.load();
}

// Adds n reads to the outstanding count, to be given back through finish_read or
// cancel_expected_reads. Refused once the request has failed for good.
bool ReadRequest::expect_reads(int n) {
  absl::MutexLock lock(&reads_mu_);
  if (failed_) return false;
  expected_reads_ += n;
  return true;
}

// Gives back n reads and keeps the first failure, but acts on it only when none are outstanding.
// With 3 expected, a failure on the second returns kPending; the third, even if OK, returns
// kFailed with the second's status. kDrained leaves completing the request to the caller.
ReadRequest::ReadsState ReadRequest::settle_reads_(int n, const absl::Status& failure) {
  absl::Status terminal;
  {
    absl::MutexLock lock(&reads_mu_);
    expected_reads_ = std::max(expected_reads_ - n, 0);
    if (!failure.ok() && read_failure_.ok()) read_failure_ = failure;
    if (expected_reads_ > 0) return ReadsState::kPending;
    if (read_failure_.ok()) return ReadsState::kDrained;
    terminal = read_failure_;
    // Set in the same critical section that saw zero, so expect_reads cannot admit a read between
    // the drain and the completion.
    failed_ = true;
  }
  complete(terminal);
  return ReadsState::kFailed;
}

bool ReadRequest::cancel_expected_reads(int n, const absl::Status& failure) {
  return settle_reads_(n, failure) == ReadsState::kFailed;
}

ReadRequest::ReadsState ReadRequest::finish_read(const absl::Status& status) {
  return settle_reads_(1, status);
}

// A true result is a hold that must be paired with end_writes; after false there is nothing to
// release.
bool ReadRequest::begin_writes() {
  absl::MutexLock lock(&writes_mu_);
  if (writes_closed_) return false;
  ++writers_;
  return true;
}

void ReadRequest::end_writes() {
  absl::MutexLock lock(&writes_mu_);
  writers_ = std::max(writers_ - 1, 0);
}

// Stops new holds, then waits for existing holds and after that for outstanding reads, with one
// deadline for both waits. False means time ran out, and writes stay closed even then.
bool ReadRequest::close_writes(absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  {
    absl::MutexLock lock(&writes_mu_);
    writes_closed_ = true;
    auto drained = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writes_mu_) { return writers_ == 0; };
    // Waiting releases the mutex, and absl re-evaluates the condition when others unlock it, so
    // end_writes needs no explicit signal.
    if (!writes_mu_.AwaitWithDeadline(absl::Condition(&drained), deadline)) return false;
  }
  // No hold is left, so no read is posted any more: the posted ones end by completing, or by
  // being flushed when their queue pair goes.
  absl::MutexLock lock(&reads_mu_);
  auto settled = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(reads_mu_) { return expected_reads_ == 0; };
  return reads_mu_.AwaitWithDeadline(absl::Condition(&settled), deadline);
}

// Tells whether [address, end) shares a byte with this request's local memory. Ranges are
// half-open: for memory [4096, 4196), a query from 4190 to 4200 matches and one starting at 4196
// does not.
bool ReadRequest::writes_into(uint64_t address, uint64_t end) const {
  auto overlaps = [&](uint64_t begin, uint64_t bytes) {
    return bytes != 0 && begin < end && address < begin + bytes;
  };
  if (local_tensor_ != nullptr) {
    return overlaps(reinterpret_cast<uint64_t>(local_tensor_->addr()), local_tensor_->bytes());
  }
  if (plan_ != nullptr) {
    for (const routing::ReadPlan::LocalRegion& region : plan_->plan.local_regions) {
      if (overlaps(region.address, region.bytes)) return true;
    }
  }
  return false;
}

void ReadRequest::add_progress(uint64_t bytes) {
  if (bytes == 0) return;
  // Each call reports the total including its own bytes. Concurrent calls get distinct totals but
  // may deliver them out of order.
  const uint64_t done = progress_bytes_.fetch_add(bytes) + bytes;
  ProgressCallback on_progress;
  {
    absl::MutexLock lock(&callback_mu_);
    on_progress = on_progress_;
  }
  if (on_progress) on_progress(done, total_bytes);
}

uint64_t ReadRequest::elapsed_us_() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - created_at_)
                                   .count()) /
         1000;
}

// Zero means "not stamped yet", so the exchange lets the first nonzero value in and ignores later
// ones.
void ReadRequest::stamp_once_(std::atomic<uint64_t>& stamp, uint64_t value) {
  uint64_t expected = 0;
  stamp.compare_exchange_strong(expected, value);
}

// Restarts the shared stopwatch and returns the time since the previous lap, whichever hook took
// it. A mark of 1000 and a reading of 1450 give 450; the first lap has no start and gives 0.
uint64_t ReadRequest::lap_() {
  const uint64_t now = misc::now_us();
  std::atomic_ref<uint64_t>(stopwatch_.last).store(now);
  const uint64_t previous = std::atomic_ref<uint64_t>(stopwatch_.mark).exchange(now);
  // Two hooks racing may swap their readings: the later swap then measures no interval.
  return previous == 0 || now < previous ? 0 : now - previous;
}

void ReadRequest::mark_response() {
  request_cost_us_.store(lap_());
  if (profile) stamp_once_(first_response_us_, elapsed_us_());
}

void ReadRequest::set_response_facts(ReadResponseFacts facts) {
  absl::MutexLock lock(&result_mu_);
  response_facts_ = std::move(facts);
}

ReadResponseFacts ReadRequest::response_facts() const {
  absl::MutexLock lock(&result_mu_);
  return response_facts_;
}

void ReadRequest::mark_read_cost() { read_cost_us_.store(lap_()); }

void ReadRequest::mark_queue_cost() { queue_cost_us_.store(lap_()); }

void ReadRequest::mark_regmr_cost() { regmr_cost_us_.store(lap_()); }

void ReadRequest::note_response_units(uint32_t n) {
  if (!profile) return;
  response_events_.fetch_add(1);
  response_units_.fetch_add(n);
}

void ReadRequest::note_posted(uint32_t n) {
  // An empty post must not set the first-post stamp, which would lengthen the measured span.
  if (!profile || n == 0) return;
  posted_wrs_.fetch_add(n);
  stamp_once_(first_post_us_, elapsed_us_());
}

void ReadRequest::note_completion() {
  if (!profile) return;
  completions_.fetch_add(1);
  const uint64_t now = elapsed_us_();
  stamp_once_(first_completion_us_, now);
  // Overwritten on each completion, unlike the first-completion stamp, so it ends up holding the
  // latest write.
  last_completion_us_.store(now);
}

void ReadRequest::note_chunk(uint32_t n) {
  if (!profile) return;
  chunk_events_.fetch_add(1);
  chunk_units_.fetch_add(n);
}

void ReadRequest::note_time_us(uint64_t us) {
  if (profile && us > 0) reported_us_.fetch_add(us);
}

// The future is ready on return, so waiting on it does not block. The shared state outlives the
// local promise because the value is already set.
std::future<ReadResult> failed_read_future(absl::string_view message) {
  std::promise<ReadResult> promise;
  ReadResult result;
  result.status = absl::InternalError(message);
  promise.set_value(std::move(result));
  return promise.get_future();
}

}  // namespace marrowgate::communicator::transport
