#include "core/store/materialization/dataplane/runtime/pump.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "core/common/thread_diagnostics.h"
#include "glog/logging.h"

// Protocol: producers claim whole ranges and fill chunks in range order; a chunk's destination
// offset is recorded before the chunk becomes visible to the consumer. Every slot a producer or
// the consumer takes goes back exactly once (after a synchronous write, when an asynchronous copy
// completes, or in the cleanup drain). Lock order: offsets_mu before status_mu; the pool's lock
// nests inside status_mu; no pump lock is held while an AsyncSlot's mutex is taken.
namespace marrowgate::store::loader {
namespace {

// The direct path's default batch: this many windows.
constexpr uint64_t kDirectBatchWindows = 8;
// With several writers, batches are cut so that each writer gets at least this many.
constexpr uint32_t kDirectBatchesPerWriter = 4;

uint64_t us_between(absl::Time a, absl::Time b) {
  return static_cast<uint64_t>(std::max<int64_t>(0, absl::ToInt64Microseconds(b - a)));
}

using common::numa_node_of;

long tid() { return common::thread_id(); }

struct Instruments {
  std::shared_ptr<common::otel::ICounter> bytes_total;
  std::shared_ptr<common::otel::ICounter> window_failures;
  std::shared_ptr<common::otel::ICounter> window_fallbacks;
  std::shared_ptr<common::otel::ICounter> window_retries;
  std::shared_ptr<common::otel::IHistogram> window_duration;
  std::shared_ptr<common::otel::ICounter> copy_failures;
};

const Instruments& instruments() {
  static const Instruments* inst = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return new Instruments{
        meter->create_double_counter("mw_tx_bytes_total", "", ""),
        meter->create_double_counter("mw_tx_direct_window_failures_total", "", ""),
        meter->create_double_counter("mw_tx_direct_window_fallback_total", "", ""),
        meter->create_double_counter("mw_tx_direct_window_retry_total", "", ""),
        meter->create_double_histogram("mw_tx_direct_window_duration_ms", "", ""),
        meter->create_double_counter("mw_tx_copy_failures_total", "", "")};
  }();
  return *inst;
}

void count(const std::shared_ptr<common::otel::ICounter>& c, double v, const char* key,
           const char* value) {
  if (v != 0) c->add(v, {{key, std::string(value)}});
}

// Through its Sink side when it has one. A sink that is only a PositionedSink is closed too:
// close() is where a sink reports its failures and a shortfall of bytes, and left unclosed it
// would have an incomplete transfer pass as a success. No such sink exists today (every sink of
// the daemon and of its tests is also a Sink), so that second road is a guard no caller reaches.
absl::Status close_sink(PositionedSink& sink) {
  if (auto* s = dynamic_cast<Sink*>(&sink)) return s->close();
  return sink.close();
}

struct PumpState {
  std::atomic<bool> abort{false};
  std::atomic<bool> drain{false};
  std::atomic<uint64_t> next_chunk_id{0};
  std::atomic<uint64_t> produced_chunks{0}, produced_bytes{0}, read_at_us{0};
  std::atomic<uint64_t> write_us{0}, written_bytes{0};
  absl::Mutex status_mu;
  absl::Status producer_status ABSL_GUARDED_BY(status_mu);
  absl::Status consumer_status ABSL_GUARDED_BY(status_mu);
  absl::Mutex offsets_mu;
  absl::flat_hash_map<uint64_t, uint64_t> chunk_offsets ABSL_GUARDED_BY(offsets_mu);
};

struct Job {
  SeekableSource& source;
  BufferPool& pool;
  const ByteRange* ranges;
  size_t range_count;
  std::atomic<uint64_t> cursor{0};
  PumpState state;
};

void producer_failure(Job& job, absl::Status status) {
  absl::MutexLock lock(&job.state.status_mu);
  if (job.state.producer_status.ok()) job.state.producer_status = std::move(status);
  job.state.abort = true;
  job.state.drain = true;
  job.pool.abort_production();
}

void consumer_failure(PumpState& state, BufferPool& pool, absl::Status status)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.status_mu) {
  if (state.consumer_status.ok()) state.consumer_status = std::move(status);
  state.abort = true;
  pool.abort_production();
}

// One copy in flight: the chunk goes back exactly once, through whoever claims `released`.
struct AsyncSlot {
  BufferPool* pool;
  int32_t slot;
  uint64_t chunk_id, dest_offset, bytes;
  absl::Time started_at;
  std::atomic<bool> released{false};
  absl::Mutex mu;
  absl::CondVar cv;
  absl::Status status ABSL_GUARDED_BY(mu);
  absl::Time completed_at ABSL_GUARDED_BY(mu);
  bool completed ABSL_GUARDED_BY(mu) = false;

  void release() {
    bool expected = false;
    if (released.compare_exchange_strong(expected, true)) pool->abort_producer_slot(slot);
  }
  ~AsyncSlot() { release(); }
};

struct CompletionGuard {
  CompletionGuard(std::shared_ptr<AsyncSlot> s, BufferPool* p) : slot(std::move(s)), pool(p) {}
  ~CompletionGuard() {
    if (!ran) complete(absl::CancelledError("copy completion dropped before it ran"), false);
  }
  void run(const absl::Status& c) {
    ran = true;
    complete(c, true);
  }
  void complete(const absl::Status& c, bool ran_callback) {
    slot->release();
    if (!c.ok() && ran_callback) {
      count(instruments().copy_failures, 1, "device", "gpu");
      pool->abort_production();
    }
    VLOG(2) << "pump_async_callback slot=" << slot->slot << " chunk_id=" << slot->chunk_id
            << " dest_offset=" << slot->dest_offset << " bytes=" << slot->bytes << " status=" << c;
    absl::MutexLock lock(&slot->mu);
    slot->status = c;
    slot->completed_at = absl::Now();
    slot->completed = true;
    slot->cv.SignalAll();
  }
  std::shared_ptr<AsyncSlot> slot;
  BufferPool* pool;
  bool ran = false;
};

struct InflightWrite {
  common::CopyHandle handle;
  std::shared_ptr<AsyncSlot> async_slot;
};

class Consumer {
 public:
  Consumer(PositionedSink& sink, BufferPool& pool, PumpState& state)
      : sink_(sink),
        pool_(pool),
        state_(state),
        async_(dynamic_cast<AsyncPositionedSink*>(&sink)) {}

  // One iteration of the consumer loop; false when the loop should end.
  bool step() {
    if (state_.drain) draining_ = true;
    if (state_.abort && !draining_) return false;
    auto chunk = pool_.get_ready_chunk();
    if (!chunk.ok()) {
      if (absl::IsUnavailable(chunk.status())) {
        LOG(INFO) << "Consumer: No more chunks (Unavailable status)";
      } else if (absl::IsOutOfRange(chunk.status())) {
        LOG(INFO) << "Consumer: No more chunks (OutOfRange status)";
      } else {
        LOG(ERROR) << "Consumer failed to get ready chunk: " << chunk.status();
        absl::MutexLock lock(&state_.status_mu);
        consumer_failure(state_, pool_, chunk.status());
      }
      return false;
    }
    uint64_t dest_offset = 0;
    {
      absl::MutexLock offsets(&state_.offsets_mu);
      auto it = state_.chunk_offsets.find(chunk->chunk_id);
      if (it == state_.chunk_offsets.end()) {
        absl::MutexLock lock(&state_.status_mu);
        state_.consumer_status = absl::InternalError("Missing destination offset for ready chunk");
        state_.abort = true;
        pool_.abort_producer_slot(chunk->slot);
        pool_.abort_production();
        return false;
      }
      dest_offset = it->second;
      state_.chunk_offsets.erase(it);
    }
    if (async_ == nullptr) {
      write_sync_(*chunk, dest_offset);
    } else {
      write_async_(*chunk, dest_offset);
    }
    poll_();
    return true;
  }

  void finish() {
    for (InflightWrite& w : inflight_) finish_entry_(w, w.handle.wait());
    inflight_.clear();
  }

 private:
  void write_sync_(const ReadyChunk& chunk, uint64_t dest_offset) {
    const absl::Time t0 = absl::Now();
    absl::Status s = sink_.write_at(dest_offset, chunk.data, chunk.bytes);
    state_.write_us += us_between(t0, absl::Now());
    state_.written_bytes += chunk.bytes;
    pool_.abort_producer_slot(chunk.slot);
    if (!s.ok()) {
      absl::MutexLock lock(&state_.status_mu);
      consumer_failure(state_, pool_, std::move(s));
      draining_ = true;
    }
  }

  void write_async_(const ReadyChunk& chunk, uint64_t dest_offset) {
    auto slot = std::make_shared<AsyncSlot>();
    slot->pool = &pool_;
    slot->slot = chunk.slot;
    slot->chunk_id = chunk.chunk_id;
    slot->dest_offset = dest_offset;
    slot->bytes = chunk.bytes;
    slot->started_at = absl::Now();
    AsyncPositionedSink::AsyncWriteOptions options;
    options.copy_options.emplace();
    options.copy_options->span_name = "Pump/H2D";
    // The chunk goes back and the pool is told of a failure before the slot is marked complete,
    // and a callback dropped without running completes the slot as cancelled when its last copy
    // is destroyed. Both are guards no call reaches today: the consumer finishes an entry only
    // once its handle is done, and the copy service runs on_complete to its end before it marks
    // a handle done (for a completion its executor dropped as well), so the pump cannot return,
    // and its pool go away, while this callback still uses them; and the service never drops
    // on_complete of a copy it accepted.
    // It runs on the thread that completes the copy, never on an executor: the producers may hold
    // every thread of the one they run on while they wait for the chunks it hands back.
    auto guard = std::make_shared<CompletionGuard>(slot, &pool_);
    options.copy_options->on_complete = [guard](absl::Status c) { guard->run(c); };
    auto handle = async_->write_at_async(dest_offset, chunk.data, chunk.bytes, options);
    if (handle.ok()) {
      inflight_.push_back({*handle, std::move(slot)});
      return;
    }
    count(instruments().copy_failures, 1, "device", "gpu");
    {
      absl::MutexLock lock(&state_.status_mu);
      if (state_.consumer_status.ok()) state_.consumer_status = handle.status();
      slot->release();
      state_.abort = true;
      pool_.abort_production();
    }
    // No copy started, so no callback will run: mark the slot complete for the accounting.
    absl::MutexLock lock(&slot->mu);
    slot->completed = true;
    draining_ = true;
  }

  void poll_() {
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      absl::Status w = it->handle.wait(absl::ZeroDuration());
      if (absl::IsDeadlineExceeded(w)) {
        ++it;
        continue;
      }
      finish_entry_(*it, w);
      it = inflight_.erase(it);
    }
  }

  void finish_entry_(InflightWrite& w, absl::Status s) {
    AsyncSlot& slot = *w.async_slot;
    {
      absl::MutexLock lock(&slot.mu);
      while (!slot.completed) slot.cv.Wait(&slot.mu);
      if (!slot.status.ok()) s = slot.status;
      state_.write_us += us_between(slot.started_at, slot.completed_at);
      state_.written_bytes += slot.bytes;
    }
    if (!s.ok()) {
      absl::MutexLock lock(&state_.status_mu);
      if (state_.consumer_status.ok()) state_.consumer_status = s;
      state_.abort = true;
      state_.drain = true;
      pool_.abort_production();
      draining_ = true;
    }
    slot.release();
    VLOG(2) << "pump_async_completion slot=" << slot.slot << " chunk_id=" << slot.chunk_id
            << " dest_offset=" << slot.dest_offset << " bytes=" << slot.bytes << " status=" << s;
  }

  PositionedSink& sink_;
  BufferPool& pool_;
  PumpState& state_;
  AsyncPositionedSink* const async_;
  bool draining_ = false;
  std::vector<InflightWrite> inflight_;
};

// Produces every chunk of the ranges it claims. With a consumer (cooperative mode, for an inline
// executor) each chunk marked ready is consumed at once.
void run_producer(Job& job, Consumer* cooperative) {
  PumpState& st = job.state;
  const absl::Time start = absl::Now();
  VLOG(2) << "pump_producer_start tid=" << tid() << " cpu=" << sched_getcpu();
  uint64_t chunks = 0, bytes = 0, wait_us = 0, read_us = 0, mark_us = 0;
  while (!st.abort) {
    const uint64_t index = job.cursor.fetch_add(1);
    if (index >= job.range_count) break;
    uint64_t offset = job.ranges[index].offset;
    uint64_t remaining = job.ranges[index].length;
    bool failed = false;
    while (remaining > 0 && !st.abort) {
      absl::Time t = absl::Now();
      auto slot = job.pool.get_free_chunk();
      const uint64_t w = us_between(t, absl::Now());
      wait_us += w;
      if (!slot.ok()) {
        producer_failure(job, slot.status());
        failed = true;
        break;
      }
      auto fail = [&](absl::Status s) {
        job.pool.abort_producer_slot(*slot);
        producer_failure(job, std::move(s));
        failed = true;
      };
      if (st.abort) {
        job.pool.abort_producer_slot(*slot);
        break;
      }
      const uint64_t n = std::min(job.pool.chunk_bytes(), remaining);
      uint8_t* data = job.pool.chunk_data(*slot);
      if (data == nullptr) {
        fail(absl::InternalError("Failed to get chunk buffer pointer"));
        break;
      }
      t = absl::Now();
      auto got = guarded_read([&] { return job.source.read_at(offset, data, n); });
      const uint64_t r = us_between(t, absl::Now());
      read_us += r;
      if (!got.ok()) {
        fail(got.status());
        break;
      }
      if (*got == 0) {
        LOG(WARNING) << "Unexpected EOF at offset " << offset;
        fail(absl::OutOfRangeError("Unexpected EOF while reading source"));
        break;
      }
      if (*got > n) {
        fail(absl::InvalidArgumentError("Source returned more bytes than requested"));
        break;
      }
      const uint64_t chunk_id = st.next_chunk_id.fetch_add(1);
      if (chunk_id == UINT64_MAX) {
        fail(absl::ResourceExhaustedError("Chunk ID overflow"));
        break;
      }
      {
        absl::MutexLock lock(&st.offsets_mu);
        st.chunk_offsets[chunk_id] = offset;
      }
      t = absl::Now();
      absl::Status marked = job.pool.mark_chunk_ready(*slot, chunk_id, *got);
      const uint64_t m = us_between(t, absl::Now());
      mark_us += m;
      if (!marked.ok()) {
        count(instruments().copy_failures, 1, "device", "cpu");
        fail(marked);
        break;
      }
      VLOG(2) << "pump_producer_chunk range_index=" << index << " chunk_id=" << chunk_id
              << " slot=" << *slot << " src_offset=" << offset << " bytes=" << *got
              << " wait_free_chunk_us=" << w << " read_at_us=" << r << " mark_chunk_ready_us=" << m
              << " remaining_in_range=" << remaining - *got << " tid=" << tid()
              << " cpu=" << sched_getcpu()
              << " buffer_numa=" << (VLOG_IS_ON(2) ? numa_node_of(data) : -1);
      offset += *got;
      remaining -= *got;
      ++chunks;
      bytes += *got;
      if (cooperative != nullptr) cooperative->step();
    }
    if (failed) break;
  }
  VLOG(2) << "pump_producer_summary ranges=" << job.range_count << " produced_chunks=" << chunks
          << " produced_bytes=" << bytes << " wait_free_chunk_us_total=" << wait_us
          << " read_at_us_total=" << read_us << " mark_chunk_ready_us_total=" << mark_us
          << " duration_us=" << us_between(start, absl::Now()) << " tid=" << tid()
          << " cpu=" << sched_getcpu();
  st.produced_chunks += chunks;
  st.produced_bytes += bytes;
  st.read_at_us += read_us;
}

struct ProducerSync {
  explicit ProducerSync(int32_t n) : counter(n), remaining(n) {}
  absl::BlockingCounter counter;
  std::atomic<int32_t> remaining;
};

void end_producer(Job& job, ProducerSync& sync) {
  if (sync.remaining.fetch_sub(1) == 1) job.pool.mark_production_complete();
  sync.counter.DecrementCount();
}

// One producer handed to the executor. A task that runs on the calling thread (an inline
// executor) only records that: the consumer does not run yet, so its share is produced
// cooperatively by the caller. A task the executor drops without running ends as a failed
// producer, so the call never waits for it forever.
struct ProducerTask {
  std::shared_ptr<Job> job;
  std::shared_ptr<ProducerSync> sync;
  std::shared_ptr<std::atomic<int32_t>> inline_tasks;
  std::thread::id caller;
  bool done = false;

  ProducerTask(std::shared_ptr<Job> j, std::shared_ptr<ProducerSync> s,
               std::shared_ptr<std::atomic<int32_t>> t, std::thread::id c)
      : job(std::move(j)), sync(std::move(s)), inline_tasks(std::move(t)), caller(c) {}
  ProducerTask(ProducerTask&& other) noexcept
      : job(std::move(other.job)),
        sync(std::move(other.sync)),
        inline_tasks(std::move(other.inline_tasks)),
        caller(other.caller),
        done(std::exchange(other.done, true)) {}
  ProducerTask& operator=(ProducerTask&&) = delete;

  void operator()() {
    done = true;
    if (std::this_thread::get_id() == caller) {
      ++*inline_tasks;
      return;
    }
    run_producer(*job, nullptr);
    end_producer(*job, *sync);
  }
  ~ProducerTask() {
    if (done || job == nullptr) return;
    producer_failure(*job, absl::CancelledError("pump producer dropped by its executor"));
    end_producer(*job, *sync);
  }
};

}  // namespace

absl::Status pump_ranges(SeekableSource& source, PositionedSink& sink, BufferPool& pool,
                         const ByteRange* ranges, size_t range_count, int32_t concurrency,
                         common::Executor::KeepAlive& executor, PumpStats* stats,
                         uint64_t batch_bytes_limit, uint64_t batch_ops_limit) {
  // A call refused here touched nothing: the sink is left as the caller gave it.
  if (concurrency < 1) return absl::InvalidArgumentError("Concurrency must be positive");
  if (range_count == 0) return absl::InvalidArgumentError("Ranges cannot be empty");
  if (!executor) return absl::InvalidArgumentError("pump_ranges requires a non-null executor");
  if (source.supports_direct_write()) {
    if (dynamic_cast<DirectWriteCapable*>(&sink) != nullptr) {
      absl::Status s =
          pump_ranges_direct_write(source, sink, ranges, range_count, pool.chunk_bytes(),
                                   concurrency, stats, batch_bytes_limit, batch_ops_limit);
      if (!s.ok()) return s;  // its error, without closing the sink
      return close_sink(sink);
    }
    LOG(INFO) << "pump_ranges direct-write unavailable: destination is not DirectWriteCapable "
                 "ranges="
              << range_count << " concurrency=" << concurrency;
  } else {
    LOG(INFO) << "pump_ranges staged path: source does not support direct-write ranges="
              << range_count << " concurrency=" << concurrency
              << " chunk_bytes=" << pool.chunk_bytes();
  }

  std::shared_ptr<Job> job(new Job{source, pool, ranges, range_count});
  auto sync = std::make_shared<ProducerSync>(concurrency);
  auto inline_tasks = std::make_shared<std::atomic<int32_t>>(0);
  const std::thread::id caller = std::this_thread::get_id();
  for (int32_t i = 0; i < concurrency; ++i) {
    executor->add(ProducerTask{job, sync, inline_tasks, caller});
  }
  VLOG(1) << "Consumer thread started tid=" << tid() << " cpu=" << sched_getcpu();
  Consumer consumer(sink, pool, job->state);
  const int32_t deferred = inline_tasks->load();
  if (deferred > 0) {
    run_producer(*job, &consumer);
    for (int32_t i = 0; i < deferred; ++i) end_producer(*job, *sync);
  }
  while (consumer.step()) {
  }
  consumer.finish();
  sync->counter.Wait();

  PumpState& st = job->state;
  if (st.abort || st.drain) {
    for (;;) {
      auto chunk = pool.get_ready_chunk();
      if (!chunk.ok()) {
        if (!absl::IsOutOfRange(chunk.status()) && !absl::IsUnavailable(chunk.status())) {
          LOG(WARNING) << "pump_ranges cleanup drain failed to fetch ready chunk: "
                       << chunk.status();
        }
        break;
      }
      pool.abort_producer_slot(chunk->slot);
    }
  }
  absl::Status closed = close_sink(sink);
  absl::MutexLock lock(&st.status_mu);
  if (!st.consumer_status.ok()) {
    LOG(ERROR) << "pump_ranges returning consumer error: " << st.consumer_status;
    return st.consumer_status;
  }
  if (!st.producer_status.ok()) {
    // A read the daemon's stop cancelled is no failure: logged at ERROR, every orderly shutdown
    // that meets a running load would report an error to the operator (the stop itself says once
    // that it cancels the running loads).
    if (is_cancelled_read(st.producer_status)) {
      VLOG(1) << "pump_ranges ended by a cancelled read: " << st.producer_status;
    } else {
      LOG(ERROR) << "pump_ranges returning producer error: " << st.producer_status;
    }
    return st.producer_status;
  }
  if (stats != nullptr) {
    stats->chunks = st.produced_chunks;
    stats->bytes = st.produced_bytes;
    stats->read_at_us = st.read_at_us;
    stats->write_us = st.write_us;
    stats->written_bytes = st.written_bytes;
  }
  return closed;
}

namespace {

// Batches in flight a source may ask for, whatever it asks.
constexpr int kMaxDirectStreams = 16;

// One batch of the direct path: the windows planned together and the operations written into
// them in one batched call.
struct DirectBatch {
  std::vector<ByteRange> plan_ranges;
  std::vector<DirectWriteOp> ops;
  uint64_t bytes = 0;
};

// One writer of the direct path: plans and writes whole batches, each on its own, and keeps its
// own staging buffer and counts.
class DirectPump {
 public:
  DirectPump(SeekableSource& source, PositionedSink& sink, DirectWriteCapable& direct,
             uint64_t window_bytes, uint32_t writers)
      : source_(source),
        sink_(sink),
        direct_(direct),
        window_bytes_(window_bytes),
        writers_(writers) {}

  absl::Status flush(const DirectBatch& batch) {
    if (batch.ops.empty()) return absl::OkStatus();
    return flush_(batch);
  }

  void add_to(DirectPump& total) const {
    total.direct_batches += direct_batches;
    total.fallback_batches += fallback_batches;
    total.total_chunks += total_chunks;
    total.total_bytes += total_bytes;
    total.plan_ns += plan_ns;
    total.write_ns += write_ns;
    total.fallback_ns += fallback_ns;
  }
  absl::Status write(const DirectBatch& batch) {
    if (batch.ops.empty()) return absl::OkStatus();
    return flush_(batch);
  }

  uint64_t direct_batches = 0, fallback_batches = 0, total_chunks = 0, total_bytes = 0;
  int64_t plan_ns = 0, write_ns = 0, fallback_ns = 0;

 private:
  static int64_t ns_since(absl::Time t) { return absl::ToInt64Nanoseconds(absl::Now() - t); }

  absl::Status flush_(const DirectBatch& batch) {
    const Instruments& inst = instruments();
    absl::Time t = absl::Now();
    auto grant = direct_.plan_direct_write(batch.plan_ranges.data(), batch.plan_ranges.size());
    plan_ns += ns_since(t);
    if (!grant.ok()) {
      // The destination could not plan the batch: copy it through the staging buffer instead.
      count(inst.window_failures, 1, "reason", "pre_issue_plan");
      count(inst.window_fallbacks, 1, "reason", "pre_issue_plan");
      ++fallback_batches;
      t = absl::Now();
      absl::Status s = copy_staged_(batch);
      fallback_ns += ns_since(t);
      if (!s.ok()) return s;
    } else {
      ++direct_batches;
      // The writers of this call write the grant's file windows side by side.
      grant->writers = std::max(grant->writers, writers_);
      t = absl::Now();
      auto written = guarded_read(
          [&] { return source_.batched_direct_write(batch.ops.data(), batch.ops.size(), *grant); });
      write_ns += ns_since(t);
      if (!written.ok()) {
        count(inst.window_failures, 1, "reason", "post_issue_readv");
        return written.status();
      }
      if (*written != batch.bytes) {
        count(inst.window_failures, 1, "reason", "post_issue_short_write");
        return absl::DataLossError("Short direct write batch");
      }
      count(inst.bytes_total, static_cast<double>(batch.bytes), "mode", "direct");
      inst.window_duration->record(absl::ToDoubleMilliseconds(absl::Now() - t),
                                   {{"mode", std::string("direct")}});
    }
    total_bytes += batch.bytes;
    total_chunks += batch.ops.size();
    return absl::OkStatus();
  }

  absl::Status copy_staged_(const DirectBatch& batch) {
    // The staging buffer is made on the first fallback and kept for the rest of the call.
    if (staging_.size() < window_bytes_) staging_.resize(window_bytes_);
    const Instruments& inst = instruments();
    for (const DirectWriteOp& op : batch.ops) {
      uint64_t src = op.src_offset, dst = op.dst_offset, left = op.length;
      while (left > 0) {
        const uint64_t n = std::min<uint64_t>(left, staging_.size());
        auto got = guarded_read([&] { return source_.read_at(src, staging_.data(), n); });
        if (!got.ok()) return got.status();
        if (*got == 0) return absl::OutOfRangeError("EOF during staged direct-write fallback");
        MG_RETURN_IF_ERROR(sink_.write_at(dst, staging_.data(), *got));
        count(inst.bytes_total, static_cast<double>(*got), "mode", "staged");
        src += *got;
        dst += *got;
        left -= *got;
      }
    }
    return absl::OkStatus();
  }

  SeekableSource& source_;
  PositionedSink& sink_;
  DirectWriteCapable& direct_;
  const uint64_t window_bytes_;
  const uint32_t writers_;
  std::vector<uint8_t> staging_;
};

// The batches of a direct-path call, claimed in order by its writers. The first failure (of the
// earliest batch among those that failed) ends the call; no batch is claimed after it.
class DirectJob {
 public:
  explicit DirectJob(std::vector<DirectBatch> batches) : batches_(std::move(batches)) {}

  void run(DirectPump& pump) {
    while (!failed_.load(std::memory_order_acquire)) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= batches_.size()) return;
      absl::Status s = pump.flush(batches_[i]);
      if (s.ok()) continue;
      absl::MutexLock lock(&mu_);
      if (i < failed_batch_) {
        failed_batch_ = i;
        status_ = std::move(s);
      }
      failed_.store(true, std::memory_order_release);
      return;
    }
  }

  absl::Status status() {
    absl::MutexLock lock(&mu_);
    return status_;
  }

 private:
  const std::vector<DirectBatch> batches_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  absl::Mutex mu_;
  size_t failed_batch_ ABSL_GUARDED_BY(mu_) = SIZE_MAX;
  absl::Status status_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

absl::Status pump_ranges_direct_write(SeekableSource& source, PositionedSink& sink,
                                      const ByteRange* ranges, size_t range_count,
                                      uint64_t window_bytes, int32_t concurrency, PumpStats* stats,
                                      uint64_t batch_bytes_limit, uint64_t batch_ops_limit) {
  if (concurrency < 1) return absl::InvalidArgumentError("Concurrency must be positive");
  if (range_count == 0) return absl::InvalidArgumentError("Ranges cannot be empty");
  if (!source.supports_direct_write()) {
    return absl::FailedPreconditionError(
        "pump_ranges_direct_write requires a direct-write-capable source");
  }
  auto* direct = dynamic_cast<DirectWriteCapable*>(&sink);
  if (direct == nullptr) {
    return absl::FailedPreconditionError(
        "pump_ranges_direct_write requires a DirectWriteCapable destination");
  }
  if (window_bytes == 0) {
    return absl::InvalidArgumentError("pump_ranges_direct_write requires window_bytes > 0");
  }
  // One writer alone kept one read in flight whatever the concurrency, and a host load from disk
  // ran at a fraction of the disk: a sink that takes them gets `concurrency` writers. A source
  // whose reads each wait a round trip (a peer) asks for its own number of batches in flight, and
  // gets that many writers of disjoint batches whatever the sink: with one, a fetch kept every lane
  // idle between two reads.
  const uint32_t writers_asked = std::max(
      direct->takes_concurrent_direct_writes() ? static_cast<uint32_t>(concurrency) : 1u,
      static_cast<uint32_t>(std::clamp(source.direct_write_streams(), 1, kMaxDirectStreams)));
  uint64_t total = 0;
  for (size_t i = 0; i < range_count; ++i) {
    total += std::min(ranges[i].length, UINT64_MAX - total);
  }
  const uint64_t source_windows = source.direct_write_batch_windows();
  const uint64_t batch_windows = source_windows > 0 ? source_windows : kDirectBatchWindows;
  uint64_t default_bytes =
      window_bytes > UINT64_MAX / batch_windows ? UINT64_MAX : batch_windows * window_bytes;
  if (writers_asked > 1 && default_bytes != UINT64_MAX && source_windows == 0) {
    // Batches small enough that every writer gets several: the last ones to finish then keep the
    // others idle for one small batch at most.
    const uint64_t share = total / (uint64_t{kDirectBatchesPerWriter} * writers_asked);
    default_bytes = std::clamp(share / window_bytes * window_bytes, window_bytes, default_bytes);
  }
  const uint64_t bytes_limit =
      batch_bytes_limit == 0 ? default_bytes : std::max(batch_bytes_limit, window_bytes);
  const uint64_t ops_limit = batch_ops_limit == 0 ? batch_windows : batch_ops_limit;
  instruments();

  std::vector<DirectBatch> batches(1);
  for (size_t i = 0; i < range_count; ++i) {
    uint64_t off = ranges[i].offset;
    const uint64_t len = ranges[i].length;
    const uint64_t end = len > UINT64_MAX - off ? UINT64_MAX : off + len;
    while (off < end) {
      const uint64_t w = std::min(end - off, window_bytes);
      DirectBatch* batch = &batches.back();
      if (!batch->ops.empty() &&
          (batch->ops.size() >= ops_limit || batch->bytes + w > bytes_limit)) {
        batch = &batches.emplace_back();
      }
      batch->plan_ranges.push_back({off, w});
      batch->ops.push_back({off, off, w});
      batch->bytes += w;
      off += w;
    }
  }
  const uint32_t writers = static_cast<uint32_t>(std::min<uint64_t>(writers_asked, batches.size()));
  // Verbose: a put of byte artifacts makes one per body, so at INFO a client could flood the log.
  VLOG(1) << "pump_ranges using direct-write path ranges=" << range_count
          << " concurrency=" << concurrency << " window_bytes=" << window_bytes
          << " batch_bytes_limit=" << bytes_limit << " batch_ops_limit=" << ops_limit
          << " writers=" << writers << " batches=" << batches.size();

  DirectJob job(std::move(batches));
  std::vector<std::unique_ptr<DirectPump>> pumps;
  for (uint32_t i = 0; i < writers; ++i) {
    pumps.push_back(std::make_unique<DirectPump>(source, sink, *direct, window_bytes, writers));
  }
  {
    // The calling thread is the first writer; the others run for this call alone, so that a
    // load's reads never wait for an executor's threads that other work holds.
    std::vector<std::thread> others;
    others.reserve(writers - 1);
    for (uint32_t i = 1; i < writers; ++i) {
      others.emplace_back([&job, pump = pumps[i].get()] {
        pthread_setname_np(pthread_self(), "marrowgate-read");
        job.run(*pump);
      });
    }
    job.run(*pumps[0]);
    for (std::thread& t : others) t.join();
  }
  MG_RETURN_IF_ERROR(job.status());
  DirectPump all(source, sink, *direct, window_bytes, writers);
  for (const std::unique_ptr<DirectPump>& p : pumps) p->add_to(all);
  if (stats != nullptr) {
    stats->chunks = all.total_chunks;
    stats->bytes = all.total_bytes;
  }
  VLOG(2) << "pump_ranges.direct_write_summary ranges=" << range_count
          << " concurrency=" << concurrency << " window_bytes=" << window_bytes
          << " batch_bytes_limit=" << bytes_limit << " batch_ops_limit=" << ops_limit
          << " direct_batches=" << all.direct_batches
          << " fallback_batches=" << all.fallback_batches << " total_chunks=" << all.total_chunks
          << " total_bytes=" << all.total_bytes << " plan_direct_write_ms=" << all.plan_ns / 1e6
          << " source_readv_ms=" << all.write_ns / 1e6
          << " staged_fallback_ms=" << all.fallback_ns / 1e6 << " writers=" << writers;
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loader
