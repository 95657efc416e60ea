/*
 * Reads the bytes of one artifact that a producer holds as a list of keyed memory segments, into a
 * caller's buffer or into granted destination windows. Plain reads and read_into_grant go through
 * fetch_, which prefers a routed read and falls back to the producer's host and port; direct_write
 * and batched_direct_write resolve a route first and keep to it. Waiting is done in
 * budgeted_wait_, except for a plan that is ready at its first poll. The budget runs from
 * construction, so the reads of one source share it. An unconfirmed cancel marks the failure
 * status, and that mark stops the fallback and keeps the memory from being reused.
 */
#include "core/store/materialization/dataplane/sources/remote_key_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/os_random.h"
#include "core/common/otel/trace.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

// A read is one request per key segment, each issued after the previous one completed. Waits are
// sliced so that the budget is re-evaluated and pending reads are reported while waiting. When
// the budget runs out the producer's channel is closed and the read is cancelled in the
// communicator (which returns only once nothing more of it can land in the destination), for a
// routed read as for a direct one. A read issued after the budget is spent finds it so before it
// waits at all, and ends the same way.
namespace marrowgate::store::loader {
namespace {

namespace otel = common::otel;
namespace routing = communicator::routing;
using communicator::transport::ReadResult;

constexpr int64_t kDefaultWaitSliceMs = 5000;
constexpr int64_t kDefaultPendingLogIntervalMs = 30000;
constexpr int32_t kHostMemory = 0;

class RealRemoteReadClock final : public RemoteReadClock {
 public:
  absl::Time now() const override { return absl::Now(); }
  std::future_status wait_for(const std::shared_future<ReadResult>& future,
                              absl::Duration timeout) const override {
    // The conversion drops fractions of a millisecond, so a timeout below 1 ms would become a
    // plain poll. The waits in budgeted_wait_ are whole milliseconds and lose nothing.
    return future.wait_for(absl::ToChronoMilliseconds(timeout));
  }
};

std::string cost_summary(const ReadResult& r) {
  return absl::StrCat("request_cost_us=", r.request_cost_us, " read_cost_us=", r.read_cost_us,
                      " rdma_queue_cost_us=", r.rdma_queue_cost_us,
                      " rdma_regmr_cost_us=", r.rdma_regmr_cost_us);
}

// The span is only started here. Each caller ends it itself on its success path and on its failure
// paths, so a new early return needs its own end().
std::shared_ptr<otel::ISpan> start_segment_span(const char* name, otel::Attributes attributes) {
  return otel::get_tracer_provider()
      ->get_tracer("marrowgate.store", "")
      ->start_span(name, attributes, {});
}

// Records the failure on the span but does not end it; callers call end() right after.
void mark_span_error(otel::ISpan& span, const absl::Status& status) {
  span.set_attribute("error", true);
  span.add_event("recv_error", {{"message", std::string(status.message())}});
}

// Truncates towards zero: with a budget of 1000 ms and 999.9 ms elapsed this gives 999, so one
// more wait of 1 ms is still made.
int64_t ms_between(absl::Time from, absl::Time to) { return absl::ToInt64Milliseconds(to - from); }

double ms_double(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

std::string or_unset(const std::string& s) { return s.empty() ? "<unset>" : s; }

// Turns an exception stored in the future into a status, so that callers handle one kind of
// failure. A status inside the ReadResult is left there, and callers must check it separately.
absl::StatusOr<ReadResult> take_result(const std::shared_future<ReadResult>& future) {
  try {
    return future.get();
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat("remote read future failed: ", e.what()));
  }
}

// Staging of reads into a window that is also a file (a host replica's memfd): the bytes are
// received into a buffer of the reading thread whose pages are already mapped and then put into
// the file by the kernel (put_staged_run: pwrite for one writer; with several, process_vm_writev,
// since pwrites into one file queue on its inode lock). The first access to each page of a fresh
// mapping costs far more, on some hosts, than a second copy. One run is one
// read, and a read spreads over the lanes only when it spans many stage units: hence runs of
// 32 MiB, where the pump's windows are smaller.
constexpr uint64_t kPeerStagingBytes = uint64_t{32} << 20;

// Owns one thread's staging memory and frees it when the thread exits. free accepts null, so a
// thread that never staged, or that gave its buffer up, needs no special case.
struct PeerStagingBuffer {
  uint8_t* data = nullptr;
  ~PeerStagingBuffer() { std::free(data); }
};
// One buffer per thread: pieces staged by different threads need no lock, at the cost of 32 MiB
// held by each staging thread until it exits.
thread_local PeerStagingBuffer t_peer_staging;

// Allocates on the thread's first use and returns the same page-aligned memory afterwards. Null
// means the allocation failed; nothing is stored then, so a later call tries again.
uint8_t* peer_staging_buffer() {
  if (t_peer_staging.data == nullptr) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, kPeerStagingBytes) != 0) return nullptr;
    t_peer_staging.data = static_cast<uint8_t*>(p);
  }
  return t_peer_staging.data;
}

// After a read whose cancel was not confirmed: the buffer may still be written, so it is never
// used or freed again.
void abandon_peer_staging_buffer() {
  // Ownership passes to the shared_ptr before the slot is cleared. With the slot null, the
  // thread's exit frees nothing and the next peer_staging_buffer() call allocates a new buffer.
  keep_for_good(std::shared_ptr<uint8_t>(t_peer_staging.data, [](uint8_t* p) { std::free(p); }));
  t_peer_staging.data = nullptr;
}

}  // namespace

const RemoteReadClock& RemoteReadClock::real() {
  // Allocated once and never deleted, so the reference stays valid even for sources that are still
  // in use while static objects are destroyed.
  static const RealRemoteReadClock* clock = new RealRemoteReadClock();
  return *clock;
}

// The later initializers read options_ and not the parameter, which has been moved from by then;
// options_ therefore has to be initialized first. created_ is the start of the request budget, and
// both log timestamps start there too, so no pending or slow-read warning appears until one log
// interval after construction.
RemoteKeySource::RemoteKeySource(Options options)
    : options_(std::move(options)),
      keys_(options_.memory_keys, options_.buffer_sizes, options_.total_size),
      clock_(options_.clock != nullptr ? *options_.clock : RemoteReadClock::real()),
      created_(clock_.now()),
      last_pending_log_ns_(absl::ToUnixNanos(created_)),
      last_slow_log_ns_(absl::ToUnixNanos(created_)) {
  CHECK(options_.communicator != nullptr) << "RemoteKeySource needs a communicator";
  // A mismatch is only logged here, since a constructor has no status to return. The reads refuse
  // it later through keys_.check().
  if (options_.memory_keys.size() != options_.buffer_sizes.size()) {
    LOG(ERROR) << "Memory keys and buffer sizes mismatch";
  }
}

// Reads at a given offset without touching the cursor of read(). The offset is mapped once to a
// key and a position in it, then the loop walks the keys in order. With sizes {100, 50} and a
// total of 150, read_at(90, dst, 30) takes 10 bytes from the first key at 90 and 20 from the
// second at 0. On failure no count is returned, though dst may already hold earlier segments.
absl::StatusOr<uint64_t> RemoteKeySource::read_at(uint64_t offset, void* dst, uint64_t len) {
  const uint64_t total = options_.total_size;
  // An offset at or past the end is end of data and not an error. It also keeps the subtraction
  // total - offset below from wrapping.
  if (offset >= total) return 0;
  MG_RETURN_IF_ERROR(keys_.check());
  const uint64_t want = std::min(len, total - offset);
  MG_ASSIGN_OR_RETURN(RemoteKeySpace::Segment at, keys_.map(offset));
  size_t i = at.key_index;
  uint64_t k = at.key_offset;
  uint64_t done = 0;
  uint8_t* out = static_cast<uint8_t*>(dst);
  while (done < want && i < keys_.keys().size()) {
    const uint64_t n = std::min(keys_.sizes()[i] - k, want - done);
    std::shared_ptr<otel::ISpan> span =
        start_segment_span("P2P/ChunkRecv", {{"event", std::string("p2p_chunk_recv")},
                                             {"mw.conn.index", static_cast<int64_t>(i)},
                                             {"mw.offset", static_cast<int64_t>(k)},
                                             {"mw.size.bytes", static_cast<int64_t>(n)},
                                             {"mw.remote.key", keys_.keys()[i]}});
    absl::StatusOr<ReadResult> result;
    {
      // The scope covers the fetch alone and closes before the span is ended below.
      otel::Scope scope(span);
      result = fetch_({&keys_.keys()[i], k, out + done, n});
    }
    // Failure comes in two layers. The outer status means no result was obtained, as on a time-out
    // or an exception; the status inside the result means the read completed and reported an
    // error. Both must be checked before the bytes count as received.
    if (!result.ok()) {
      mark_span_error(*span, result.status());
      span->end();
      return result.status();
    }
    if (!result->status.ok()) {
      mark_span_error(*span, result->status);
      span->end();
      LOG(ERROR) << "read_at failed for key=" << common::key_for_log(keys_.keys()[i])
                 << " key_offset=" << k << " key_size=" << keys_.sizes()[i]
                 << " total_size=" << total << " bytes=" << n << " " << cost_summary(*result)
                 << " status=" << common::key_for_log(result->status.ToString());
      return result->status;
    }
    done += n;
    k += n;
    // Only the first key can start in its middle; once a key is used up, the next one is read from
    // its start.
    if (k == keys_.sizes()[i]) {
      ++i;
      k = 0;
    }
    span->end();
  }
  if (done == want) return want;
  // Reached when the keys run out before total_size is covered: sizes {100} with a total of 150
  // give 100 bytes for a request of 150, which is reported as loss and not as a short count.
  return absl::DataLossError("RemoteKeySource short read before expected EOF");
}

// Sequential counterpart of read_at: the position lives in the cursor as key index, offset in that
// key and total bytes. These are read, used and advanced in separate steps around a blocking
// fetch, so two threads must not call this at the same time.
absl::StatusOr<uint64_t> RemoteKeySource::read(void* dst, uint64_t len) {
  const uint64_t total = options_.total_size;
  if (cursor_bytes_ >= total) return 0;
  // Mismatched lists are refused as read_at refuses them, so the cursor never indexes past them.
  MG_RETURN_IF_ERROR(keys_.check());
  if (cursor_key_ >= keys_.keys().size()) return 0;
  const uint64_t want = std::min(len, total - cursor_bytes_);
  uint64_t done = 0;
  uint8_t* out = static_cast<uint8_t*>(dst);
  while (done < want && cursor_key_ < keys_.keys().size()) {
    const size_t i = cursor_key_;
    const uint64_t k = cursor_key_offset_;
    const std::string& key = keys_.keys()[i];
    const uint64_t n = std::min(keys_.sizes()[i] - k, want - done);
    std::shared_ptr<otel::ISpan> span =
        start_segment_span("P2P/ChunkRecv", {{"event", std::string("p2p_chunk_recv")},
                                             {"mw.conn.index", static_cast<int64_t>(i)},
                                             {"mw.offset", static_cast<int64_t>(k)},
                                             {"mw.size.bytes", static_cast<int64_t>(n)},
                                             {"mw.remote.key", key}});
    absl::StatusOr<ReadResult> result;
    {
      otel::Scope scope(span);
      result = fetch_({&key, k, out + done, n});
    }
    if (!result.ok()) {
      mark_span_error(*span, result.status());
      span->end();
      LOG(ERROR) << "Failed to read from remote key " << common::key_for_log(key) << " at offset "
                 << k << " : " << common::key_for_log(result.status().ToString());
      return result.status();
    }
    if (!result->status.ok()) {
      mark_span_error(*span, result->status);
      span->end();
      LOG(ERROR) << "Failed to read from remote key " << common::key_for_log(key) << " at offset "
                 << k << " : " << common::key_for_log(result->status.message()) << " "
                 << cost_summary(*result);
      return result->status;
    }
    // The cursor moves only after a segment has arrived in full, so a call made after a failure
    // starts again at the failed segment. Segments completed earlier in the failed call stay
    // consumed, although that call returned no count.
    cursor_key_offset_ += n;
    cursor_bytes_ += n;
    done += n;
    if (cursor_key_offset_ == keys_.sizes()[i]) {
      ++cursor_key_;
      cursor_key_offset_ = 0;
    }
    span->end();
  }
  VLOG(3) << "Read " << done << " bytes from remote. "
          << "Total read: " << cursor_bytes_ << "/" << total;
  if (done == want) return want;
  return absl::DataLossError("RemoteKeySource short read before expected EOF");
}

// Issues one segment's read and waits for it. The routed path is tried first when a routing
// context and both endpoint ids are set; if it fails, the same bytes are read again directly into
// the same destination.
absl::StatusOr<ReadResult> RemoteKeySource::fetch_(const Segment& segment) {
  const uint64_t destination = reinterpret_cast<uint64_t>(segment.dst);
  // The cancel names the destination range and not a request, so one closure serves both the
  // routed and the direct read of this segment.
  auto cancel = [this, destination, bytes = segment.bytes] {
    return options_.communicator->cancel_reads_into(destination, bytes);
  };
  if (routed_reads_enabled_.load() && options_.routing_context != nullptr &&
      !options_.local_endpoint_id.empty() && !options_.remote_endpoint_id.empty()) {
    absl::Status failure;
    auto communicator = options_.routing_context->communicator(options_.local_endpoint_id,
                                                               options_.remote_endpoint_id);
    absl::StatusOr<Future> routed = absl::UnknownError("unset");
    if (!communicator.ok()) {
      routed = communicator.status();
    } else {
      // An exception while issuing becomes a status here, so that it leads to the direct fallback
      // instead of leaving the function.
      try {
        routed = (*communicator)
                     ->read(routing::TensorReadRequest{*segment.key, destination, segment.bytes,
                                                       kHostMemory, -1, segment.key_offset})
                     .share();
      } catch (const std::exception& e) {
        routed = absl::InternalError(absl::StrCat("routed read future failed: ", e.what()));
      }
    }
    if (!routed.ok()) {
      failure = routed.status();
    } else {
      absl::StatusOr<ReadResult> result =
          budgeted_wait_(*std::move(routed), *segment.key, segment.key_offset, segment.bytes,
                         cancel);
      // Both layers must be good. A routed read that completed with an error in its result falls
      // back just like one that could not be issued.
      if (result.ok() && result->status.ok()) return result;
      failure = result.ok() ? result->status : result.status();
    }
    // One failure turns routed reads off for the rest of this source's reads; nothing here turns
    // them on again. The store comes before the early return below, so it holds for that case as
    // well.
    routed_reads_enabled_.store(false);
    // No direct read may go into memory the routed one may still write.
    if (destination_still_written(failure)) return failure;
    LOG(WARNING) << "Routed read failed for src_endpoint=" << options_.local_endpoint_id
                 << " dst_endpoint=" << options_.remote_endpoint_id
                 << ", fallback to direct ip/port " << options_.producer_host << ":"
                 << options_.producer_port << " reason=" << common::key_for_log(failure.ToString());
  }
  Future direct = options_.communicator->read_tensor(*segment.key, destination, segment.bytes,
                                                     kHostMemory, -1, options_.producer_host,
                                                     options_.producer_port, segment.key_offset);
  return budgeted_wait_(std::move(direct), *segment.key, segment.key_offset, segment.bytes, cancel);
}

// Waits for one read within what is left of the source's budget. The budget counts from created_
// and not from this call: with a budget of 60000 ms and a source 58000 ms old, a slice of 5000 ms
// is cut to 2000 ms. A budget of zero or less sets no limit, and the loop then runs until the
// future completes. On time-out the result is DeadlineExceeded, marked if the cancel was not
// confirmed.
absl::StatusOr<ReadResult> RemoteKeySource::budgeted_wait_(Future future, const std::string& key,
                                                           uint64_t remote_offset, uint64_t bytes,
                                                           const std::function<absl::Status()>& cancel) {
  // Waiting on a future without shared state is undefined, so it is caught first. The cancel still
  // runs, because a missing future does not show that no read was started.
  if (!future.valid()) {
    return unless_cancelled_(
        absl::InternalError(absl::StrCat("remote read of key=", key, " has no future")), cancel());
  }
  // A slice or log interval of zero or less selects the default: 5000 ms for a slice, 30000 ms
  // between log lines.
  const int64_t slice_ms =
      options_.wait_slice_ms > 0 ? options_.wait_slice_ms : kDefaultWaitSliceMs;
  const int64_t interval_ms = options_.pending_log_interval_ms > 0
                                  ? options_.pending_log_interval_ms
                                  : kDefaultPendingLogIntervalMs;
  const int64_t interval_ns = interval_ms * 1000000;
  const int64_t budget_ms = options_.request_budget_ms;
  const absl::Time started = clock_.now();
  // Waits below are bounded by the budget; what is left of it is checked before each slice.
  for (;;) {
    int64_t wait_ms = slice_ms;
    // Stays 0 when no budget is set, so remaining_budget_ms=0 in a log line then means no limit.
    // With a budget, the logged value is what was left before the latest slice.
    int64_t remaining_ms = 0;
    if (budget_ms > 0) {
      remaining_ms = budget_ms - ms_between(created_, clock_.now());
      if (remaining_ms <= 0) break;
      wait_ms = std::min(wait_ms, remaining_ms);
    }
    // The result is looked at before the budget is checked again, so a read that completes within
    // the last slice is returned even if the budget has just run out.
    const std::future_status ready = clock_.wait_for(future, absl::Milliseconds(wait_ms));
    // A deferred future never becomes ready by waiting; its work runs inside get(), on this
    // thread. Without this return the loop would go on until the budget ended, or forever without
    // one.
    if (ready == std::future_status::deferred) return take_result(future);
    const absl::Time now = clock_.now();
    if (ready == std::future_status::ready) {
      absl::StatusOr<ReadResult> result = take_result(future);
      if (!result.ok()) return result;
      // A stage counts as slow from one second for the request and the RDMA queue, and from five
      // seconds for the read: request_cost_us=1000000 is slow, 999999 is not. A failed result is
      // reported under the same rule.
      const bool slow = result->request_cost_us > 999999 || result->rdma_queue_cost_us > 999999 ||
                        result->read_cost_us > 4999999 || !result->status.ok();
      int64_t last = last_slow_log_ns_.load();
      // The exchange succeeds for one thread only when several find the interval over at once, so
      // they produce one line together. A slow read inside the interval goes unlogged but is
      // returned all the same.
      if (slow && absl::ToUnixNanos(now) - last >= interval_ns &&
          last_slow_log_ns_.compare_exchange_strong(last, absl::ToUnixNanos(now))) {
        LOG(WARNING) << "RemoteKeySource read completed with slow stage or error"
                     << " artifact_id=" << options_.artifact_id
                     << " key=" << common::key_for_log(key) << " remote_offset=" << remote_offset
                     << " bytes=" << bytes << " waited_ms=" << ms_between(started, now)
                     << " remaining_budget_ms=" << remaining_ms << " " << cost_summary(*result)
                     << " status=" << common::key_for_log(result->status.ToString());
      }
      return result;
    }
    int64_t last = last_pending_log_ns_.load();
    if (absl::ToUnixNanos(now) - last >= interval_ns &&
        last_pending_log_ns_.compare_exchange_strong(last, absl::ToUnixNanos(now))) {
      LOG(WARNING) << "RemoteKeySource read still pending"
                   << " artifact_id=" << options_.artifact_id << " key=" << common::key_for_log(key)
                   << " remote_offset=" << remote_offset << " bytes=" << bytes
                   << " waited_ms=" << ms_between(started, now)
                   << " remaining_budget_ms=" << remaining_ms;
    }
  }
  // Nothing may land in the destination once the caller gets the time-out.
  close_channel_after_timeout_(key, remote_offset, bytes);
  // The cancel's own outcome does not replace the time-out: it only decides whether the returned
  // status is marked.
  const absl::Status cancelled = cancel();
  return unless_cancelled_(timed_out_(key, remote_offset, bytes, started), cancelled);
}

// Returns the failure unchanged after a confirmed cancel. Otherwise it adds the cancel's message
// and the mark that destination_still_written looks for.
absl::Status RemoteKeySource::unless_cancelled_(absl::Status failure,
                                                const absl::Status& cancelled) const {
  if (cancelled.ok()) return failure;
  LOG(ERROR) << "RemoteKeySource could not confirm the cancel of a read"
             << " artifact_id=" << options_.artifact_id << ": the destination may still be"
             << " written; failure=" << failure << " cancel=" << cancelled;
  // The code is kept, so a time-out stays DeadlineExceeded for callers that branch on it. The new
  // status takes over only code and message, so the mark is put on after it is built.
  return mark_destination_still_written(absl::Status(
      failure.code(), absl::StrCat(failure.message(), "; cancel not confirmed (", cancelled.message(),
                                   "): the destination may still be written")));
}

// Applies only to marked failures, and only if the grant names an owner of its memory; other
// failures leave the grant's lifetime as it was.
void RemoteKeySource::keep_alive_if_still_written_(const absl::Status& failure,
                                                   const DirectWriteGrant& grant) {
  if (!destination_still_written(failure) || grant.keepalive == nullptr) return;
  // Nothing can tell when the late bytes stop: the memory is never given back.
  keep_for_good(grant.keepalive);
  LOG(ERROR) << "RemoteKeySource keeps a direct-write destination alive for good"
             << " artifact_id=" << options_.artifact_id;
}

absl::Status RemoteKeySource::timed_out_(const std::string& key, uint64_t remote_offset,
                                         uint64_t bytes, absl::Time started) const {
  return absl::DeadlineExceededError(absl::StrCat(
      // The status travels up and is logged by callers that cannot tell a key in it.
      "RemoteKeySource read timed out: artifact_id=", options_.artifact_id,
      " key=", common::key_for_log(key), " remote_offset=", remote_offset, " bytes=", bytes,
      " waited_ms=", ms_between(started, clock_.now()),
      " request_budget_ms=", options_.request_budget_ms));
}

void RemoteKeySource::close_channel_after_timeout_(const std::string& key, uint64_t remote_offset,
                                                   uint64_t bytes) {
  // The channel is identified by the producer's host and port alone, not by the read that timed
  // out. A failed close is only logged, and the caller goes on to cancel the read either way.
  const absl::Status closed =
      options_.communicator->close_connection(options_.producer_host, options_.producer_port);
  if (closed.ok()) {
    LOG(WARNING) << "RemoteKeySource closed channel after request budget timeout"
                 << " artifact_id=" << options_.artifact_id << " key=" << common::key_for_log(key)
                 << " peer=" << options_.producer_host << ":" << options_.producer_port
                 << " remote_offset=" << remote_offset << " bytes=" << bytes;
  } else {
    VLOG(1) << "RemoteKeySource timeout cleanup could not close channel"
            << " artifact_id=" << options_.artifact_id << " key=" << common::key_for_log(key)
            << " peer=" << options_.producer_host << ":" << options_.producer_port
            << " remote_offset=" << remote_offset << " bytes=" << bytes << " status=" << closed;
  }
}

// Collected anew on each call, so the RDMA state is the communicator's current one.
DirectWriteEndpoints RemoteKeySource::endpoints_() const {
  return DirectWriteEndpoints{options_.routing_context, options_.local_endpoint_id,
                              options_.remote_endpoint_id, options_.communicator->rdma_enabled()};
}

std::string RemoteKeySource::label_() const {
  return direct_write_source_label(options_.authority_id, options_.artifact_id,
                                   options_.remote_endpoint_id);
}

bool RemoteKeySource::supports_direct_write() const { return direct_write_supported(endpoints_()); }

bool RemoteKeySource::supports_batched_direct_write() const {
  return batched_direct_write_supported(keys_, endpoints_());
}

// The route is resolved once and used for the whole range; a failure on it is returned and not
// retried another way, unlike in fetch_.
absl::StatusOr<uint64_t> RemoteKeySource::direct_write(uint64_t src_offset, uint64_t dst_offset,
                                                       uint64_t length,
                                                       const DirectWriteGrant& grant) {
  MG_ASSIGN_OR_RETURN(DirectWriteRoute route, resolve_direct_write_route(keys_, endpoints_()));
  return write_range_(route, src_offset, dst_offset, length, grant);
}

// Reads a source range into the grant's windows, cutting a piece wherever a window, a key or the
// request ends. With 50 bytes wanted, 10 left in the key and 30 in the window, the first piece is
// 10; with a next key of 100, the second is the window's remaining 20. The count is below length
// only when the range passes the end of the source.
absl::StatusOr<uint64_t> RemoteKeySource::write_range_(const DirectWriteRoute& route,
                                                       uint64_t src_offset, uint64_t dst_offset,
                                                       uint64_t length,
                                                       const DirectWriteGrant& grant) {
  const uint64_t total = options_.total_size;
  if (src_offset >= total || length == 0) return 0;
  const uint64_t want = std::min(length, total - src_offset);
  if (want > UINT64_MAX - dst_offset) {  // no destination address wraps around
    return absl::InvalidArgumentError("DirectWriteGrant lacks window for requested VA range");
  }
  uint64_t done = 0;
  while (done < want) {
    const DirectWriteWindow* w = window_at(grant, dst_offset + done);
    // Windows are looked up as the loop goes, so a gap in the middle is found only after the
    // pieces before it have been written.
    if (w == nullptr || w->data == nullptr) {
      return absl::InvalidArgumentError("DirectWriteGrant lacks window for requested VA range");
    }
    const uint64_t in_window = dst_offset + done - w->offset;
    uint8_t* target = w->data + in_window;
    MG_ASSIGN_OR_RETURN(RemoteKeySpace::Segment seg, keys_.map(src_offset + done));
    const std::string& key = keys_.keys()[seg.key_index];
    const uint64_t n = std::min(
        {w->length - in_window, keys_.sizes()[seg.key_index] - seg.key_offset, want - done});
    std::shared_ptr<otel::ISpan> span = start_segment_span(
        "P2P/DirectWrite", {{"event", std::string("p2p_chunk_recv")},
                            {"mw.offset", static_cast<int64_t>(src_offset + done)},
                            {"mw.size.bytes", static_cast<int64_t>(n)},
                            {"mw.remote.key", key}});
    const uint64_t address = reinterpret_cast<uint64_t>(target);
    auto cancel = [this, address, n] { return options_.communicator->cancel_reads_into(address, n); };
    absl::StatusOr<ReadResult> result;
    {
      otel::Scope scope(span);
      absl::StatusOr<Future> issued = absl::UnknownError("unset");
      if (route.routed) {
        if (route.routed_communicator == nullptr) {
          issued = absl::FailedPreconditionError("routed direct-write communicator is null");
        } else {
          try {
            issued = route.routed_communicator
                         ->read(routing::TensorReadRequest{key, address, n, kHostMemory, -1,
                                                           seg.key_offset})
                         .share();
          } catch (const std::exception& e) {
            issued =
                absl::InternalError(absl::StrCat("routed direct-write future failed: ", e.what()));
          }
        }
      } else {
        issued = options_.communicator->read_tensor(key, address, n, kHostMemory, -1,
                                                    options_.producer_host, options_.producer_port,
                                                    seg.key_offset);
      }
      // A read that could not be issued has nothing to wait for; its status is passed on as the
      // result.
      result = issued.ok() ? budgeted_wait_(*std::move(issued), key, seg.key_offset, n, cancel)
                           : absl::StatusOr<ReadResult>(issued.status());
    }
    if (!result.ok()) {
      mark_span_error(*span, result.status());
      span->end();
      keep_alive_if_still_written_(result.status(), grant);
      return result.status();
    }
    // Here the read ended with an answer of its own, so nothing is outstanding and the grant's
    // memory is not kept alive as it may be above.
    if (!result->status.ok()) {
      mark_span_error(*span, result->status);
      span->end();
      LOG(ERROR) << "read_into_at failed for key=" << common::key_for_log(key)
                 << " key_offset=" << seg.key_offset << " bytes=" << n << " "
                 << cost_summary(*result)
                 << " status=" << common::key_for_log(result->status.ToString());
      return result->status;
    }
    done += n;
    span->end();
  }
  return done;
}

// Fills the range through read_at, and so with the routed-to-direct fallback of fetch_. Each run
// of adjoining windows is either received in place or staged. It returns the full clipped length
// or an error, never a partial count.
absl::StatusOr<uint64_t> RemoteKeySource::read_into_grant(uint64_t src_offset,
                                                          uint64_t dst_offset, uint64_t length,
                                                          const DirectWriteGrant& grant) {
  if (src_offset >= options_.total_size || length == 0) return 0;
  const uint64_t want = std::min(length, options_.total_size - src_offset);
  // Failures are gathered here instead of returned from the loop, so that the keep-alive check
  // after it covers each way a run can fail.
  absl::Status walked = absl::OkStatus();
  for (uint64_t done = 0; done < want && walked.ok();) {
    const std::optional<WindowRun> run = window_run_(grant, dst_offset + done, want - done);
    if (!run.has_value()) {
      walked = absl::InvalidArgumentError("No direct-write window covers requested range");
      break;
    }
    // A fresh run of a region whose writers fault in its pages is faulted in (within the file's
    // turns) and received in place, as a warm one: its bytes move once.
    const bool in_place =
        run->file_fd < 0 || run->warm ||
        (grant.fault_in && [&] {
          // The turn ends with this lambda, before the network read starts, so other writers of
          // the file do not wait for the peer.
          FirstTouchGate::Turn turn(grant.first_touch.get());
          return populate_pages(run->data, run->length, /*for_write=*/true);
        }());
    walked = in_place ? read_fully_(src_offset + done, run->data, run->length)
                      : read_through_staging_(src_offset + done, dst_offset + done, *run, grant);
    done += run->length;
  }
  if (!walked.ok()) {
    keep_alive_if_still_written_(walked, grant);
    return walked;
  }
  return want;
}

// Finds the window at d and joins it with the windows that follow, so that several small windows
// cost one read. With adjoining windows [0,16) and [16,32), d=8 and n=20 start with 8 bytes and
// add 12 from the second window. Returns nothing if d has no window with memory.
std::optional<RemoteKeySource::WindowRun> RemoteKeySource::window_run_(const DirectWriteGrant& grant,
                                                                    uint64_t d, uint64_t n) {
  const DirectWriteWindow* w = window_at(grant, d);
  if (w == nullptr || w->data == nullptr) return std::nullopt;
  const uint64_t in_window = d - w->offset;
  WindowRun run{w->data + in_window, w->file_fd, w->file_offset + in_window,
                std::min(w->length - in_window, n), w->warm};
  while (run.length < n) {
    const DirectWriteWindow* next = window_at(grant, d + run.length);
    // A window joins only if it starts exactly where the run ends, in the destination and in
    // memory, and has the same file and warmth. For a file the file offsets must continue as well,
    // since the run is later written using a single starting offset.
    if (next == nullptr || next->offset != d + run.length || next->data != run.data + run.length ||
        next->file_fd != run.file_fd || next->warm != run.warm ||
        (run.file_fd >= 0 && next->file_offset != run.file_offset + run.length)) {
      break;
    }
    run.length += std::min(next->length, n - run.length);
  }
  return run;
}

absl::Status RemoteKeySource::read_fully_(uint64_t src_offset, uint8_t* at, uint64_t n) {
  MG_ASSIGN_OR_RETURN(uint64_t got, read_at(src_offset, at, n));
  // read_at clips at the end of the source and reports the smaller count as success; a window that
  // was to be filled completely must treat that as an error.
  if (got != n) {
    return absl::DataLossError("RemoteKeySource read into a direct-write window came short");
  }
  return absl::OkStatus();
}

// Moves a cold file run in pieces: receive into the thread's buffer, announce, write to the file,
// confirm. A failure stops at the current piece, and those before it stay written.
absl::Status RemoteKeySource::read_through_staging_(uint64_t src_offset, uint64_t dst_offset,
                                                    const WindowRun& run,
                                                    const DirectWriteGrant& grant) {
  uint8_t* buffer = peer_staging_buffer();
  if (buffer == nullptr) {
    return absl::ResourceExhaustedError("no memory for a peer read staging buffer");
  }
  for (uint64_t k = 0; k < run.length;) {
    const uint64_t dst = dst_offset + k;
    // Pieces end at multiples of the buffer's size in the destination, so whole hash leaves lie
    // in one piece.
    const uint64_t m = std::min(run.length - k, kPeerStagingBytes - dst % kPeerStagingBytes);
    // The piece has not been announced yet at this point, so a failed read owes no unstaged call.
    if (absl::Status s = read_fully_(src_offset + k, buffer, m); !s.ok()) {
      // Bytes of that read may still arrive: the buffer is left to them, never reused.
      if (destination_still_written(s)) abandon_peer_staging_buffer();
      return s;
    }
    // The run is announced before its write, so that work on its bytes (hashing) runs beside it;
    // the buffer stays unchanged until the staged or unstaged call returns.
    if (grant.prestaged) grant.prestaged(dst, buffer, m);
    absl::Status put;
    {
      // The put faults the run's fresh pages into the file: within the file's turns.
      FirstTouchGate::Turn turn(grant.first_touch.get());
      put = put_staged_run(grant.writers, run.file_fd, run.data + k, buffer, m,
                           run.file_offset + k, "peer bytes");
    }
    if (absl::Status s = std::move(put); !s.ok()) {
      // Takes back the announcement made above, and so is called only when there was one.
      if (grant.prestaged && grant.unstaged) grant.unstaged(dst, m);
      return s;
    }
    // Called once the bytes are in the file. The next piece is received into the same buffer, so
    // work begun in prestaged must be finished with it when this returns.
    if (grant.staged) grant.staged(dst, buffer, m);
    k += m;
  }
  return absl::OkStatus();
}

// Runs the operations one after another on a route already resolved and stops at the first
// failure, leaving earlier operations written. Empty operations are skipped.
absl::StatusOr<uint64_t> RemoteKeySource::write_per_op_(const DirectWriteRoute& route,
                                                        const DirectWriteOp* ops, size_t count,
                                                        const DirectWriteGrant& grant) {
  uint64_t total = 0;
  for (size_t o = 0; o < count; ++o) {
    if (ops[o].length == 0) continue;
    MG_ASSIGN_OR_RETURN(uint64_t n, write_range_(route, ops[o].src_offset, ops[o].dst_offset,
                                                 ops[o].length, grant));
    // A single direct_write may stop at the end of the source, but here it is an error: with a
    // total of 150, an operation of 20 bytes at 140 yields 10 and fails the batch.
    if (n < ops[o].length) {
      return absl::DataLossError("RemoteKeySource direct-write batch short write");
    }
    total += n;
  }
  return total;
}

// Turns the operations into one read plan when the route is RDMA with both endpoints named, and
// otherwise issues them one by one. A plan that is refused, at submission or in its result, also
// ends in the one-by-one path. Other failures are returned.
absl::StatusOr<uint64_t> RemoteKeySource::batched_direct_write(const DirectWriteOp* ops,
                                                               size_t count,
                                                               const DirectWriteGrant& grant) {
  if (count == 0) return 0;
  const absl::Time began = clock_.now();
  MG_ASSIGN_OR_RETURN(DirectWriteRoute route, resolve_direct_write_route(keys_, endpoints_()));
  const absl::Time frozen = clock_.now();
  const std::string route_text =
      absl::StrCat(route.local_endpoint_id, "->", route.remote_endpoint_id);
  const char* mode = route.routed ? "routed" : "direct";
  const char* protocol = routing::protocol_name(route.protocol);
  if (route.protocol != routing::kProtocolRdma || route.local_endpoint_id.empty() ||
      route.remote_endpoint_id.empty()) {
    LOG(INFO) << "RemoteKeySource batched direct-write falling back to per-op scalar direct-write"
              << " authority=" << or_unset(options_.authority_id)
              << " artifact=" << or_unset(options_.artifact_id) << " route=" << route_text
              << " mode=" << mode << " protocol=" << protocol
              << " routed_communicator=" << (route.routed_communicator != nullptr ? 1 : 0)
              << " op_count=" << count;
    return write_per_op_(route, ops, count, grant);
  }
  MG_ASSIGN_OR_RETURN(routing::ReadPlan plan,
                      lower_direct_write_batch(keys_, route, label_(), ops, count, grant));
  const absl::Time built = clock_.now();
  if (plan.slices.empty()) return 0;
  uint64_t bytes = 0;
  // On the plan path this sum is the return value; the ReadResult itself is used only for its
  // status.
  for (const routing::ReadPlan::Slice& slice : plan.slices) bytes += slice.bytes;
  VLOG(2) << "RemoteKeySource direct-write ReadPlan issue"
          << " authority=" << or_unset(options_.authority_id)
          << " artifact=" << or_unset(options_.artifact_id) << " route=" << route_text
          << " mode=" << mode << " protocol=" << protocol << " op_count=" << count
          << " source_slices=" << plan.source_slices.size() << " read_slices=" << plan.slices.size()
          << " local_regions=" << plan.local_regions.size() << " bytes=" << bytes;

  // Writes the whole batch again from its first operation, on the same route, and returns the
  // count of that pass rather than the plan's bytes.
  auto fallback = [&](const absl::Status& status) -> absl::StatusOr<uint64_t> {
    LOG(INFO) << "RemoteKeySource routed ReadPlan direct-write fallback to per-op read_tensor"
              << " authority=" << or_unset(options_.authority_id)
              << " artifact=" << or_unset(options_.artifact_id) << " route=" << route_text
              << " protocol=" << protocol << " status=" << status;
    return write_per_op_(route, ops, count, grant);
  };
  // These two codes are taken to mean that the plan form is not accepted, so separate reads may
  // still work. Anything else is treated as a real failure of the transfer.
  auto refused = [](const absl::Status& s) {
    return s.code() == absl::StatusCode::kUnimplemented ||
           s.code() == absl::StatusCode::kFailedPrecondition;
  };
  absl::StatusOr<Future> submitted = absl::UnknownError("unset");
  if (route.routed) {
    if (route.routed_communicator == nullptr) {
      // FailedPrecondition counts as a refusal below, so this case goes on to the per-op path.
      submitted = absl::FailedPreconditionError("routed read-plan communicator is null");
    } else {
      try {
        submitted = route.routed_communicator->read_plan(plan).share();
      } catch (const std::exception& e) {
        // Internal is not a refusal: an exception while submitting fails the batch, where in
        // fetch_ an exception while issuing leads to the direct read.
        submitted = absl::InternalError(absl::StrCat("routed read-plan future failed: ", e.what()));
      }
    }
  } else {
    submitted =
        options_.communicator->read_plan(plan, options_.producer_host, options_.producer_port);
  }
  const absl::Time submit_done = clock_.now();
  if (!submitted.ok()) {
    if (refused(submitted.status())) return fallback(submitted.status());
    return submitted.status();
  }
  Future future = *std::move(submitted);
  // A poll without waiting, made on the future itself and not through the clock. An invalid future
  // may not be polled, so it counts as not ready and is reported by budgeted_wait_; a deferred one
  // goes there too.
  const bool ready_now =
      future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const absl::Time polled = clock_.now();
  auto summary = [&](bool immediately, absl::Duration await) {
    VLOG(2) << "remote_key_source.readv_direct_write_summary"
            << " authority=" << or_unset(options_.authority_id)
            << " artifact=" << or_unset(options_.artifact_id) << " op_count=" << count
            << " source_slices=" << plan.source_slices.size()
            << " read_slices=" << plan.slices.size()
            << " local_regions=" << plan.local_regions.size() << " bytes=" << bytes
            << " protocol=" << protocol
            << (immediately ? " ready_immediately=true" : " ready_immediately=false")
            << " freeze_ms=" << ms_double(frozen - began)
            << " build_plan_ms=" << ms_double(built - frozen)
            << " submit_ms=" << ms_double(submit_done - built)
            << " initial_poll_ms=" << ms_double(polled - submit_done)
            << " await_ms=" << ms_double(await) << " total_ms=" << ms_double(clock_.now() - began);
  };
  if (ready_now) {
    MG_ASSIGN_OR_RETURN(ReadResult result, take_result(future));
    if (refused(result.status)) return fallback(result.status);
    if (!result.status.ok()) return result.status;
    summary(true, absl::ZeroDuration());
    return bytes;
  }
  auto cancel = [this, &plan] {
    absl::Status first;
    for (const routing::ReadPlan::LocalRegion& region : plan.local_regions) {
      // Update keeps the first error but the loop goes on, so the remaining regions are still
      // cancelled after one fails. A single failure is enough to leave the whole plan's cancel
      // unconfirmed.
      first.Update(options_.communicator->cancel_reads_into(region.address, region.bytes));
    }
    return first;
  };
  absl::StatusOr<ReadResult> waited =
      budgeted_wait_(std::move(future), plan.source_slices.front().tensor_key,
                     plan.source_slices.front().remote_offset, bytes, cancel);
  if (!waited.ok()) {
    // After a time-out with an unconfirmed cancel the plan may still write into the grant's
    // windows, so their owner is held.
    keep_alive_if_still_written_(waited.status(), grant);
    return waited.status();
  }
  const ReadResult& result = *waited;
  // A refusal that arrives after the first poll falls back per op as one that arrived before it
  // does. Returned instead, the same refusal failed the write or let it succeed depending only on
  // how fast the peer answered. The plan has ended when its answer came, so no read of it still
  // writes into the destination that the per-op reads write again.
  if (refused(result.status)) return fallback(result.status);
  if (!result.status.ok()) return result.status;
  summary(false, clock_.now() - polled);
  return bytes;
}

}  // namespace marrowgate::store::loader
