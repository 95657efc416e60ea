/*
 * Moves planned pieces of a source through pinned host chunks into one GPU's memory, with executor
 * threads reading and the calling thread copying. The three run functions differ in how they get
 * their plan: the tensor and concat runs build it from jobs, while the source-ordered run takes
 * two finished plans and merges them by source offset. Each flattens its tasks into a list of
 * offset and length pairs and passes it to one shared streaming routine, with a callback that
 * turns an item's index back into its task. That index also travels with the chunk, so nothing
 * relies on chunks arriving in order. The first error wins, stops further reads and becomes the
 * result of the run.
 */
#include "core/store/replica/collective/local_mapped_streaming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/collective/local_batched_load.h"
#include "core/store/replica/collective/mapped_segments.h"
#include "glog/logging.h"

// A run: the buffer (one chunk per producer) and the consumer's stream are made first; then the
// producers are submitted, the calling thread consumes until the buffer reports the end, and
// waits for every producer to exit; the stream is synchronised and destroyed, and the buffer
// (which the producers stopped referencing before they counted themselves out) is released on
// the calling thread, giving every chunk back to the pool before the call returns.

namespace marrowgate::store::replica {
namespace {

using common::memory::StreamingPinnedBuffer;
using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned keeps its value.
uint64_t nanos_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}
// Nanoseconds are summed as integers and turned into seconds only for reports: 1500000000 becomes
// 1.5.
double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }
double seconds_since(Clock::time_point start) { return seconds(nanos_since(start)); }

// What the protocol needs of a task.
struct WorkItem {
  // Passed as it is to the source's read_at, so it counts bytes in the source's own space, not in
  // the target.
  uint64_t source_offset = 0;
  // The exact length the read must deliver. The producer stamps it on the chunk and the consumer
  // compares it again before copying.
  uint64_t read_bytes = 0;
};

// The texts of one kind of run.
struct StreamTexts {
  // These point at string literals, which live as long as the program, so a producer task can
  // carry a plain copy of the struct.
  const char* null_chunk;
  const char* short_read;  // followed by "got=<n> want=<n>"
  const char* id_out_of_range;
  const char* size_mismatch;
};

constexpr StreamTexts kTensorTexts{"local mapped tensor streaming got a null pinned chunk",
                                   "short read in local mapped tensor streaming: ",
                                   "local mapped tensor streaming chunk id out of range",
                                   "local mapped tensor streaming chunk size mismatch"};
constexpr StreamTexts kConcatTexts{"local mapped concat streaming got a null pinned chunk",
                                   "short read in local mapped concat streaming: ",
                                   "local mapped concat streaming chunk id out of range",
                                   "local mapped concat streaming chunk size mismatch"};
constexpr StreamTexts kSourceOrderedTexts{
    "local mapped source-ordered streaming got a null pinned chunk",
    "short read in local mapped source-ordered streaming: ",
    "local mapped source-ordered chunk id out of range",
    "local mapped source-ordered chunk size mismatch"};

// The first error of a run and the abort flag every failure sets.
class StreamingErrorState {
 public:
  // Later errors are dropped, since they are often mere consequences of the first. Callers pass
  // failures only: an OK status would raise the abort flag and leave the run without an error to
  // report.
  void record(absl::Status status) {
    {
      absl::MutexLock lock(&mu_);
      if (first_.ok()) first_ = std::move(status);
    }
    // Set after the status is stored, so a thread that sees the flag also finds the error in
    // first().
    abort_.store(true);
  }
  // Takes no lock, as the producers ask this several times for each item.
  bool aborted() const { return abort_.load(); }
  absl::Status first() const {
    absl::MutexLock lock(&mu_);
    return first_;
  }

 private:
  mutable absl::Mutex mu_;
  absl::Status first_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> abort_{false};
};

// State shared by the producers and the consumer of one run.
struct RunState {
  // Both counters start at the number of producers but answer different questions: remaining finds
  // the last producer, which must end production, while exited lets the consumer wait until all of
  // them are done with the run's data.
  explicit RunState(uint64_t producers)
      : remaining(producers), exited(static_cast<int>(producers)) {}

  StreamingErrorState errors;
  // The index of the next item to claim. Each producer that finds no work left still adds one, so
  // at the end it can stand above the number of items.
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> producer_tasks{0}, producer_bytes{0};
  // Sums over all producers, so they can exceed the run's wall time: four producers that each read
  // for 2 s at once give 8 s.
  std::atomic<uint64_t> get_free_ns{0}, read_ns{0}, mark_ready_ns{0};
  std::atomic<uint64_t> remaining;
  absl::BlockingCounter exited;
};

// One producer's exit: the last one ends production; each counts itself out once, whether it
// ran or its executor dropped it unrun. It lets go of the buffer before counting out, so that the
// consumer's thread is the one that releases the buffer.
class ProducerTicket {
 public:
  ProducerTicket(std::shared_ptr<RunState> state, std::shared_ptr<StreamingPinnedBuffer> buffer)
      : state_(std::move(state)), buffer_(std::move(buffer)) {}
  // Moving a shared_ptr leaves the old one null, so the ticket moved from does nothing in its
  // destructor. This keeps the count right however often the executor moves the task around.
  ProducerTicket(ProducerTicket&& other) noexcept
      : state_(std::move(other.state_)), buffer_(std::move(other.buffer_)) {}
  // Assigning over a live ticket would drop its state without counting it out, and the consumer
  // would then wait for it without end.
  ProducerTicket& operator=(ProducerTicket&&) = delete;
  // Covers a task destroyed without having run. After an explicit finish() the state is null and
  // this does nothing.
  ~ProducerTicket() { finish(); }

  void finish() {
    if (state_ == nullptr) return;
    // fetch_sub returns the value before the subtraction, so with three producers the calls see 3,
    // 2 and 1, and the one that sees 1 is the last. By then the other producers have handed over
    // their chunks, so no chunk can become ready after production is declared complete.
    if (state_->remaining.fetch_sub(1) == 1) buffer_->mark_production_complete();
    buffer_.reset();
    // The local pointer empties the member, which makes a second call a no-op, and keeps the run's
    // state alive until DecrementCount has returned, even if the consumer wakes and leaves at
    // once.
    std::shared_ptr<RunState> state = std::move(state_);
    state->exited.DecrementCount();
  }

 private:
  std::shared_ptr<RunState> state_;
  std::shared_ptr<StreamingPinnedBuffer> buffer_;
};

// The loop of one producer: claim an item, wait for a free chunk, fill it, hand it over. A slot it
// has obtained leaves its hands exactly once, through mark_chunk_ready on success or
// abort_producer_slot on failure; keeping one would take a chunk out of circulation for the other
// producers.
void produce(const std::vector<WorkItem>& items, loader::SeekableSource& source,
             StreamingPinnedBuffer& buffer, RunState& st, const StreamTexts& texts) {
  while (!st.errors.aborted()) {
    // The atomic increment gives each index to one producer alone. With three items and two
    // producers, the claims 0, 1 and 2 are work, and the claims 3 and 4 end the two loops.
    const uint64_t i = st.next.fetch_add(1);
    if (i >= items.size()) return;
    Clock::time_point t = Clock::now();
    absl::StatusOr<int> slot = buffer.get_free_chunk();
    st.get_free_ns += nanos_since(t);
    if (!slot.ok()) {
      // Once the run is aborted its cause is already recorded, so a failed wait for a chunk adds
      // nothing.
      if (!st.errors.aborted()) st.errors.record(slot.status());
      return;
    }
    // The wait for a chunk can be long, and another thread may have failed meanwhile. The consumer
    // records a failed copy before it returns that copy's chunk, so a producer that receives such
    // a chunk stops here and does not overwrite bytes the GPU may still be reading.
    if (st.errors.aborted()) {
      (void)buffer.abort_producer_slot(*slot);
      return;
    }
    void* data = buffer.chunk_data(*slot);
    if (data == nullptr) {
      (void)buffer.abort_producer_slot(*slot);
      st.errors.record(absl::InternalError(texts.null_chunk));
      return;
    }
    const WorkItem& item = items[i];
    t = Clock::now();
    absl::StatusOr<uint64_t> got = source.read_at(item.source_offset, data, item.read_bytes);
    st.read_ns += nanos_since(t);
    // A short read is an error even when read_at itself succeeds: 700 bytes for an item of 1000
    // gives OutOfRange with "got=700 want=1000". It reaches the caller through the error state,
    // not through the buffer, so the consumer does not mistake it for the end of the stream.
    if (!got.ok() || *got < item.read_bytes) {
      (void)buffer.abort_producer_slot(*slot);
      st.errors.record(got.ok() ? absl::OutOfRangeError(absl::StrCat(texts.short_read, "got=", *got,
                                                                     " want=", item.read_bytes))
                                : got.status());
      return;
    }
    t = Clock::now();
    // Sends the item's index along as the chunk id, which is how the consumer finds the task.
    // After a success the chunk belongs to the consumer and must not be touched here.
    absl::Status ready = buffer.mark_chunk_ready(*slot, i, item.read_bytes);
    st.mark_ready_ns += nanos_since(t);
    if (!ready.ok()) {
      (void)buffer.abort_producer_slot(*slot);
      st.errors.record(std::move(ready));
      return;
    }
    // Counted only after the handover, so on a failed run these totals leave out items that were
    // claimed but not delivered.
    st.producer_tasks++;
    st.producer_bytes += item.read_bytes;
  }
}

// Plain integers are enough, because only the calling thread updates them.
struct ConsumerCounters {
  uint64_t tasks = 0, bytes = 0, get_ready_ns = 0, copy_ns = 0, return_ns = 0;
};

struct RunCounters {
  ConsumerCounters consumer;
  uint64_t producers = 0;
  uint64_t producer_tasks = 0, producer_bytes = 0, get_free_ns = 0, read_ns = 0, mark_ready_ns = 0;
};

using CopyChunk =
    absl::FunctionRef<absl::Status(uint64_t index, const void* data, cuda::cudaStream_t stream)>;

// One streaming run over `items`; `copy` moves item i's staged chunk into GPU memory.
absl::Status stream(const std::vector<WorkItem>& items, const LocalMappedStreaming& s,
                    int32_t device, const std::string& context, const StreamTexts& texts,
                    CopyChunk copy, RunCounters* counters) {
  // A setting of 0 still gives one producer and one chunk. With as many chunks as producers, each
  // producer can hold one, but a chunk waiting for its copy keeps some producer waiting too.
  const uint64_t producers = std::max<uint32_t>(1, s.streaming_buffer_chunks);
  counters->producers = producers;
  common::Executor::KeepAlive executor =
      s.executor ? s.executor : whole_source_runtime().blocking_executor();
  if (!executor) {
    return absl::FailedPreconditionError("local mapped streaming has no executor to read with");
  }
  // Every step that can return early comes before the producers are submitted, and the GPU stream
  // is created last of these, so an early return leaves neither a stream to destroy nor a task
  // that refers to this frame.
  auto buffer = std::make_shared<StreamingPinnedBuffer>(producers, s.chunk_bytes, s.pool);
  MG_RETURN_IF_ERROR(buffer->initialize(s.pool_wait, context));
  MG_RETURN_IF_ERROR(cuda::set_device(device));
  cuda::cudaStream_t cuda_stream = nullptr;
  MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&cuda_stream, cuda::cudaStreamNonBlocking));

  // From here on the function must not return before the wait on exited: the tasks hold a
  // reference to items and a raw pointer to the buffer. That is why later failures are recorded
  // and not returned.
  auto st = std::make_shared<RunState>(producers);
  for (uint64_t p = 0; p < producers; ++p) {
    // The raw buffer is alive while the producer runs: this call holds it until every producer
    // has counted itself out.
    executor->add([&items, source = s.source, raw = buffer.get(), st, texts,
                   ticket = ProducerTicket(st, buffer)]() mutable {
      produce(items, *source, *raw, *st, texts);
      // Done explicitly, so the count drops when the work ends and not whenever the executor gets
      // round to destroying the task.
      ticket.finish();
    });
  }

  ConsumerCounters& c = counters->consumer;
  // Runs on until the buffer stops giving chunks, even after an error: chunks already filled are
  // taken and returned without a copy, so producers waiting for a free chunk wake up and see the
  // abort.
  while (true) {
    Clock::time_point t = Clock::now();
    absl::StatusOr<StreamingPinnedBuffer::ReadyChunk> chunk = buffer->get_ready_chunk();
    c.get_ready_ns += nanos_since(t);
    if (!chunk.ok()) {
      // OutOfRange and Unavailable are taken as the end of the chunks and are not recorded. Any
      // other status is a failure of the run.
      if (!absl::IsOutOfRange(chunk.status()) && !absl::IsUnavailable(chunk.status())) {
        st->errors.record(chunk.status());
        buffer->mark_production_complete();
      }
      break;
    }
    // Returns the slot at the end of each pass, whichever branch was taken. The copy callback must
    // therefore not report success while the GPU still reads the chunk, because a producer may
    // refill it right after.
    struct ChunkReturnGuard {
      StreamingPinnedBuffer& buffer;
      int slot;
      RunState& st;
      ConsumerCounters& c;
      ~ChunkReturnGuard() {
        const Clock::time_point t = Clock::now();
        if (absl::Status s = buffer.return_chunk(slot); !s.ok()) st.errors.record(std::move(s));
        c.return_ns += nanos_since(t);
      }
    } guard{*buffer, chunk->slot_id, *st, c};
    // Checked first, since the next condition uses the id as an index into items.
    if (chunk->chunk_id >= items.size()) {
      st->errors.record(absl::InternalError(texts.id_out_of_range));
    } else if (chunk->bytes != items[chunk->chunk_id].read_bytes) {
      st->errors.record(absl::InternalError(texts.size_mismatch));
    } else if (!st->errors.aborted()) {
      t = Clock::now();
      absl::Status copied = copy(chunk->chunk_id, chunk->data, cuda_stream);
      c.copy_ns += nanos_since(t);
      // Counts copies that were attempted, so one that fails is included.
      c.bytes += chunk->bytes;
      c.tasks++;
      if (!copied.ok()) st->errors.record(std::move(copied));
    }
  }
  st->exited.Wait();
  // A failed copy may have left work on the stream that reads a chunk: wait for it before the
  // chunks go back to the pool.
  (void)cuda::stream_synchronize(cuda_stream);
  (void)cuda::stream_destroy(cuda_stream);
  // Read after the wait, when no producer can change them any more.
  counters->producer_tasks = st->producer_tasks;
  counters->producer_bytes = st->producer_bytes;
  counters->get_free_ns = st->get_free_ns;
  counters->read_ns = st->read_ns;
  counters->mark_ready_ns = st->mark_ready_ns;
  return st->errors.first();
}

std::string producer_and_consumer_fields(const RunCounters& r) {
  const ConsumerCounters& c = r.consumer;
  return absl::StrCat(
      " producer_tasks=", r.producer_tasks, " producer_bytes=", r.producer_bytes,
      " producer_get_free_sec=", seconds(r.get_free_ns), " producer_read_sec=", seconds(r.read_ns),
      " producer_mark_ready_sec=", seconds(r.mark_ready_ns), " consumer_tasks=", c.tasks,
      " consumer_bytes=", c.bytes, " consumer_get_ready_sec=", seconds(c.get_ready_ns),
      " consumer_copy_sec=", seconds(c.copy_ns), " consumer_return_sec=", seconds(c.return_ns));
}

// Writes [offset, offset + len) of the participant's mapped space from `host` through the sink,
// one write per target storage, each write's handle appended.
absl::Status write_concat_range(const MappedTargetParticipant& participant,
                                loader::TargetLayoutGpuSink& sink, uint64_t offset,
                                const uint8_t* host, uint64_t len,
                                std::vector<common::CopyHandle>& handles) {
  // An empty range needs no write, so the mapping is not asked about it.
  if (len == 0) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(std::vector<TargetPiece> pieces,
                      map_target_logical_range(participant, offset, len));
  for (const TargetPiece& p : pieces) {
    // range_offset counts from the start of the range and so shifts both sides alike. If 300 bytes
    // at offset 1000 cross into another storage at 1100, the pieces (0, 100) and (100, 200) go to
    // 1000 from host and to 1100 from host + 100. If a later piece fails, the handles of the
    // earlier ones are already in the vector for the caller to wait on.
    MG_ASSIGN_OR_RETURN(
        common::CopyHandle handle,
        sink.write_at_async(offset + p.range_offset, host + p.range_offset, p.length, {}));
    handles.push_back(std::move(handle));
  }
  return absl::OkStatus();
}

// Waits for every handle (none is left reading the chunk); the first failure in order.
absl::Status wait_copy_handles(std::vector<common::CopyHandle>& handles) {
  absl::Status first;
  // Does not stop at a failure: the remaining writes may still be reading the same chunk.
  for (const common::CopyHandle& h : handles) {
    absl::Status s = h.wait();
    if (first.ok() && !s.ok()) first = std::move(s);
  }
  handles.clear();
  return first;
}

}  // namespace

// Copies one staged tensor task and waits for the stream, so after a success the host bytes can be
// reused. The task's destination is a raw device address, and the caller must have made that
// device current.
absl::Status copy_local_mapped_tensor_task(const LocalMappedTensorTask& task, const void* host,
                                           cuda::cudaStream_t stream) {
  if (host == nullptr) {
    return absl::InvalidArgumentError("local mapped tensor task copy got a null host buffer");
  }
  auto* dst = reinterpret_cast<void*>(task.dst_ptr);
  switch (task.kind) {
    case LocalMappedTensorTask::Kind::kContiguous:
      MG_RETURN_IF_ERROR(cuda::memcpy_async(dst, host, task.destination_bytes,
                                            cuda::cudaMemcpyHostToDevice, stream));
      return cuda::stream_synchronize(stream);
    case LocalMappedTensorTask::Kind::kRect2d: {
      // The zero test comes first because the remainder would otherwise divide by zero. The second
      // test makes sure that the rows are of equal, whole width.
      if (task.rows == 0 || task.destination_bytes % task.rows != 0) {
        return absl::InvalidArgumentError(
            "local mapped rect2d tensor task has invalid row geometry");
      }
      // With 1024 destination bytes in 4 rows the width is 256. Given a source column offset of
      // 128 and a source pitch of 1000, row 2 is read from host + 2128 and written at twice the
      // destination pitch, so the bytes between the columns are staged but not copied.
      const uint64_t width = task.destination_bytes / task.rows;
      absl::Status copied = cuda::memcpy_2d_async(
          dst, task.dst_pitch_bytes, static_cast<const uint8_t*>(host) + task.src_col_offset_bytes,
          task.src_pitch_bytes, width, task.rows, cuda::cudaMemcpyHostToDevice, stream,
          "cudaMemcpy2DAsync( task.dst_ptr, static_cast<size_t>(task.dst_pitch_bytes), host_bytes "
          "+ task.src_col_offset_bytes, static_cast<size_t>(task.src_pitch_bytes), "
          "static_cast<size_t>(width_bytes), static_cast<size_t>(task.rows), "
          "cudaMemcpyHostToDevice, stream)");
      if (!copied.ok()) {
        LOG(ERROR) << "local mapped rect2d tensor task copy failed: " << copied;
        return copied;
      }
      return cuda::stream_synchronize(stream);
    }
  }
  // Reached only if kind holds a value that the switch does not name.
  return absl::InternalError("unknown local mapped tensor task kind");
}

// Spreads the blocks, which lie packed one after another in the chunk, over the target. A task
// with a direct address is copied on the given stream; otherwise the sink writes by offset in the
// participant's mapped space, and the stream is not used.
absl::Status copy_local_mapped_concat_task(const MappedTargetParticipant& participant,
                                           const LocalMappedConcatTask& task, const void* host,
                                           loader::TargetLayoutGpuSink& sink,
                                           cuda::cudaStream_t stream) {
  uint64_t total = 0;
  // The product sizes the contiguous copies below, so a wrapped value would copy too little and
  // still report success.
  if (__builtin_mul_overflow(task.block_bytes, task.block_count, &total)) {
    return absl::OutOfRangeError("local mapped concat task byte count overflow");
  }
  if (total == 0) return absl::OkStatus();
  const auto* data = static_cast<const uint8_t*>(host);
  // A single block has no gap to skip, whatever its stride, and blocks whose stride equals their
  // length touch each other. Four blocks of 256 bytes at stride 256 are thus one copy of 1024
  // bytes, while at stride 1024 they land at 0, 1024, 2048 and 3072.
  const bool contiguous = task.block_count == 1 || task.block_bytes == task.dst_block_stride_bytes;
  if (task.direct_dst_ptr != 0) {
    // Makes the direct copy independent of which device the calling thread last had current.
    MG_RETURN_IF_ERROR(cuda::set_device(participant.device_id));
    auto* dst = reinterpret_cast<void*>(task.direct_dst_ptr);
    if (contiguous) {
      MG_RETURN_IF_ERROR(
          cuda::memcpy_async(dst, data, total, cuda::cudaMemcpyHostToDevice, stream));
    } else {
      // The source pitch equals the block length because the staged blocks are packed; only the
      // destination has gaps.
      absl::Status copied = cuda::memcpy_2d_async(
          dst, task.dst_block_stride_bytes, data, task.block_bytes, task.block_bytes,
          task.block_count, cuda::cudaMemcpyHostToDevice, stream,
          "cudaMemcpy2DAsync( task.direct_dst_ptr, "
          "static_cast<size_t>(task.dst_block_stride_bytes), "
          "host_data, static_cast<size_t>(task.block_bytes), "
          "static_cast<size_t>(task.block_bytes), "
          "static_cast<size_t>(task.block_count), cudaMemcpyHostToDevice, stream)");
      if (!copied.ok()) {
        LOG(ERROR) << "local mapped concat task copy failed: " << copied;
        return copied;
      }
    }
    return cuda::stream_synchronize(stream);
  }
  std::vector<common::CopyHandle> handles;
  absl::Status issued;
  if (contiguous) {
    issued = write_concat_range(participant, sink, task.destination_offset, data, total, handles);
  } else {
    // Stops issuing at the first failure but keeps the handles gathered so far.
    for (uint64_t i = 0; i < task.block_count && issued.ok(); ++i) {
      issued = write_concat_range(participant, sink,
                                  task.destination_offset + i * task.dst_block_stride_bytes,
                                  data + i * task.block_bytes, task.block_bytes, handles);
    }
  }
  // The chunk goes back once this returns: every issued write is waited for, failure or not.
  absl::Status waited = wait_copy_handles(handles);
  // A failure to issue came before the waits and is the one reported; errors from the waits count
  // only when every write was issued.
  return issued.ok() ? waited : issued;
}

absl::StatusOr<LocalMappedTensorStreamingSummary> run_local_mapped_tensor_streaming(
    const std::vector<MappedTensorJob>& jobs, int32_t device, const std::string& artifact_id,
    const LocalMappedStreaming& streaming) {
  const Clock::time_point start = Clock::now();
  LocalMappedTensorStreamingSummary summary;
  // No jobs means success even without a pool, since the pool is checked only afterwards.
  if (jobs.empty()) return summary;
  if (streaming.pool == nullptr) {
    return absl::InvalidArgumentError("local mapped tensor streaming requires a pinned pool");
  }
  Clock::time_point t = Clock::now();
  MG_ASSIGN_OR_RETURN(const LocalMappedTensorTaskPlan plan,
                      build_local_mapped_tensor_tasks(jobs, device, streaming.chunk_bytes));
  const double build_sec = seconds_since(t);
  // Filled in before the check for an empty plan, so a plan without tasks still reports its job
  // counts.
  summary.replicated_jobs = plan.replicated_jobs;
  summary.dim0_jobs = plan.dim0_jobs;
  summary.dim1_jobs = plan.dim1_jobs;
  summary.rect2d_jobs = plan.rect2d_jobs;
  summary.tasks = plan.task_count;
  summary.read_bytes = plan.read_bytes;
  summary.dst_bytes = plan.dst_bytes;
  if (plan.tasks.empty()) return summary;
  std::vector<WorkItem> items;
  items.reserve(plan.tasks.size());
  // Keeps the order of plan.tasks, because the callback uses the item's index to look up the task.
  for (const LocalMappedTensorTask& task : plan.tasks) {
    items.push_back({task.source_offset, task.read_bytes});
  }
  RunCounters counters;
  MG_RETURN_IF_ERROR(stream(
      items, streaming, device, absl::StrCat("local_mapped_tensor artifact_id=", artifact_id),
      kTensorTexts,
      [&](uint64_t i, const void* data, cuda::cudaStream_t s) {
        return copy_local_mapped_tensor_task(plan.tasks[i], data, s);
      },
      &counters));
  // Measured from the entry of the function, so it includes the time spent building the tasks.
  summary.exec_sec = seconds_since(start);
  LOG(INFO) << "local_mapped_tensor_streaming_summary artifact_id=" << artifact_id
            << " jobs=" << jobs.size() << " tasks=" << plan.task_count
            << " replicated_jobs=" << plan.replicated_jobs << " dim0_jobs=" << plan.dim0_jobs
            << " dim1_jobs=" << plan.dim1_jobs << " rect2d_jobs=" << plan.rect2d_jobs
            << " read_bytes=" << plan.read_bytes << " dst_bytes=" << plan.dst_bytes
            << " chunk_bytes=" << streaming.chunk_bytes
            << " streaming_buffer_chunks=" << counters.producers << " task_build_sec=" << build_sec
            << producer_and_consumer_fields(counters) << " exec=" << summary.exec_sec << "s";
  return summary;
}

absl::StatusOr<LocalMappedConcatStreamingSummary> run_local_mapped_concat_streaming(
    const MappedTargetParticipant& participant, const std::vector<MappedConcatJob>& jobs,
    loader::TargetLayoutGpuSink& sink, const LocalMappedStreaming& streaming) {
  const Clock::time_point start = Clock::now();
  LocalMappedConcatStreamingSummary summary;
  if (jobs.empty()) return summary;
  if (streaming.pool == nullptr) {
    return absl::InvalidArgumentError("local mapped concat streaming requires a pinned pool");
  }
  Clock::time_point t = Clock::now();
  MG_ASSIGN_OR_RETURN(const LocalMappedConcatTaskPlan plan,
                      build_local_mapped_concat_tasks(jobs, streaming.chunk_bytes));
  const double build_sec = seconds_since(t);
  if (plan.tasks.empty()) return summary;
  std::vector<WorkItem> items;
  items.reserve(plan.tasks.size());
  for (const LocalMappedConcatTask& task : plan.tasks) {
    // The blocks are read as one contiguous stretch of the source; their stride matters only at
    // the destination.
    items.push_back({task.source_offset, task.block_bytes * task.block_count});
  }
  RunCounters counters;
  MG_RETURN_IF_ERROR(stream(
      items, streaming, participant.device_id,
      absl::StrCat("local_mapped_concat artifact_id=", participant.artifact_id), kConcatTexts,
      [&](uint64_t i, const void* data, cuda::cudaStream_t s) {
        return copy_local_mapped_concat_task(participant, plan.tasks[i], data, sink, s);
      },
      &counters));
  summary.tasks = plan.tasks.size();
  summary.direct_tasks = plan.direct_tasks;
  summary.layout_tasks = plan.layout_tasks;
  summary.strided_tasks = plan.strided_tasks;
  summary.read_bytes = plan.read_bytes;
  summary.direct_bytes = plan.direct_bytes;
  summary.layout_bytes = plan.layout_bytes;
  summary.strided_bytes = plan.strided_bytes;
  summary.exec_sec = seconds_since(start);
  LOG(INFO) << "local_mapped_concat_streaming_summary artifact_id=" << participant.artifact_id
            << " jobs=" << jobs.size() << " tasks=" << summary.tasks
            << " direct_tasks=" << plan.direct_tasks << " layout_tasks=" << plan.layout_tasks
            << " strided_tasks=" << plan.strided_tasks << " read_bytes=" << plan.read_bytes
            << " direct_bytes=" << plan.direct_bytes << " layout_bytes=" << plan.layout_bytes
            << " strided_bytes=" << plan.strided_bytes << " chunk_bytes=" << streaming.chunk_bytes
            << " streaming_buffer_chunks=" << counters.producers << " task_build_sec=" << build_sec
            << producer_and_consumer_fields(counters) << " exec=" << summary.exec_sec << "s";
  return summary;
}

// Runs tensor and concat tasks in one stream, so the source is claimed in ascending offset and not
// in two passes. The caller must have built both plans with chunks no larger than
// streaming.chunk_bytes, since each task is staged whole in one chunk.
absl::StatusOr<LocalMappedSourceOrderedStreamingSummary> run_local_mapped_source_ordered_streaming(
    const MappedTargetParticipant& participant, const LocalMappedTensorTaskPlan& tensor,
    const LocalMappedConcatTaskPlan& concat, loader::TargetLayoutGpuSink& sink,
    const LocalMappedStreaming& streaming) {
  const Clock::time_point start = Clock::now();
  LocalMappedSourceOrderedStreamingSummary summary;
  summary.tensor.replicated_jobs = tensor.replicated_jobs;
  summary.tensor.dim0_jobs = tensor.dim0_jobs;
  summary.tensor.dim1_jobs = tensor.dim1_jobs;
  summary.tensor.rect2d_jobs = tensor.rect2d_jobs;
  summary.tensor.tasks = tensor.task_count;
  summary.tensor.read_bytes = tensor.read_bytes;
  summary.tensor.dst_bytes = tensor.dst_bytes;
  summary.concat.direct_tasks = concat.direct_tasks;
  summary.concat.layout_tasks = concat.layout_tasks;
  summary.concat.strided_tasks = concat.strided_tasks;
  summary.concat.read_bytes = concat.read_bytes;
  summary.concat.direct_bytes = concat.direct_bytes;
  summary.concat.layout_bytes = concat.layout_bytes;
  summary.concat.strided_bytes = concat.strided_bytes;
  if (tensor.tasks.empty() && concat.tasks.empty()) return summary;
  if (streaming.pool == nullptr) {
    return absl::InvalidArgumentError(
        "local mapped source-ordered streaming requires a pinned pool");
  }
  struct Item {
    uint8_t kind;  // 0 tensor, 1 concat
    // The position in the task list of its own kind, which is still needed after sorting has mixed
    // the two lists.
    uint64_t index;
    uint64_t source_offset;
    uint64_t read_bytes;
  };
  std::vector<Item> order;
  order.reserve(tensor.tasks.size() + concat.tasks.size());
  for (uint64_t i = 0; i < tensor.tasks.size(); ++i) {
    order.push_back({0, i, tensor.tasks[i].source_offset, tensor.tasks[i].read_bytes});
  }
  for (uint64_t i = 0; i < concat.tasks.size(); ++i) {
    const LocalMappedConcatTask& t = concat.tasks[i];
    order.push_back({1, i, t.source_offset, t.block_bytes * t.block_count});
  }
  // Kind and index break ties, which makes the order the same on every run although std::sort is
  // not stable. A tensor and a concat task that both start at offset 4096 go tensor first.
  std::sort(order.begin(), order.end(), [](const Item& a, const Item& b) {
    return std::tie(a.source_offset, a.kind, a.index) < std::tie(b.source_offset, b.kind, b.index);
  });
  std::vector<WorkItem> items;
  items.reserve(order.size());
  for (const Item& item : order) items.push_back({item.source_offset, item.read_bytes});
  // No atomics are needed: the callback that updates these runs only on the calling thread.
  uint64_t tensor_tasks = 0, concat_tasks = 0, tensor_ns = 0, concat_ns = 0;
  RunCounters counters;
  MG_RETURN_IF_ERROR(stream(
      items, streaming, participant.device_id,
      absl::StrCat("local_mapped_source_ordered artifact_id=", participant.artifact_id),
      kSourceOrderedTexts,
      [&](uint64_t i, const void* data, cuda::cudaStream_t s) -> absl::Status {
        // Items were built from order one by one, so the same index is valid in both.
        const Item& item = order[i];
        const Clock::time_point t = Clock::now();
        absl::Status copied;
        if (item.kind == 1) {
          copied = item.index >= concat.tasks.size()
                       ? absl::InternalError(
                             "local mapped source-ordered concat task index out of range")
                       : copy_local_mapped_concat_task(participant, concat.tasks[item.index], data,
                                                       sink, s);
          concat_ns += nanos_since(t);
          concat_tasks++;
        } else {
          copied = item.index >= tensor.tasks.size()
                       ? absl::InternalError(
                             "local mapped source-ordered tensor task index out of range")
                       : copy_local_mapped_tensor_task(tensor.tasks[item.index], data, s);
          tensor_ns += nanos_since(t);
          tensor_tasks++;
        }
        return copied;
      },
      &counters));
  summary.concat.tasks = concat.tasks.size();
  summary.tasks = order.size();
  // Both kinds share one stream and have no wall time of their own, so their exec_sec is the time
  // spent in their copies. The summary's own exec_sec covers the whole call, but not the building
  // of the plans, which came in finished.
  summary.tensor_copy_sec = summary.tensor.exec_sec = seconds(tensor_ns);
  summary.concat_copy_sec = summary.concat.exec_sec = seconds(concat_ns);
  summary.exec_sec = seconds_since(start);
  const ConsumerCounters& c = counters.consumer;
  LOG(INFO) << "local_mapped_source_ordered_streaming_summary artifact_id="
            << participant.artifact_id << " tasks=" << order.size()
            << " tensor_tasks=" << tensor.tasks.size() << " concat_tasks=" << concat.tasks.size()
            << " tensor_read_bytes=" << tensor.read_bytes
            << " tensor_dst_bytes=" << tensor.dst_bytes
            << " concat_read_bytes=" << concat.read_bytes
            << " concat_direct_bytes=" << concat.direct_bytes
            << " concat_strided_bytes=" << concat.strided_bytes
            << " chunk_bytes=" << streaming.chunk_bytes
            << " streaming_buffer_chunks=" << counters.producers
            << " producer_tasks=" << counters.producer_tasks
            << " producer_bytes=" << counters.producer_bytes
            << " producer_get_free_sec=" << seconds(counters.get_free_ns)
            << " producer_read_sec=" << seconds(counters.read_ns)
            << " producer_mark_ready_sec=" << seconds(counters.mark_ready_ns)
            << " consumer_tasks=" << c.tasks << " consumer_tensor_tasks=" << tensor_tasks
            << " consumer_concat_tasks=" << concat_tasks << " consumer_bytes=" << c.bytes
            << " consumer_get_ready_sec=" << seconds(c.get_ready_ns)
            << " consumer_copy_sec=" << seconds(c.copy_ns)
            << " tensor_copy_sec=" << summary.tensor_copy_sec
            << " concat_copy_sec=" << summary.concat_copy_sec
            << " consumer_return_sec=" << seconds(c.return_ns) << " exec=" << summary.exec_sec
            << "s";
  return summary;
}

}  // namespace marrowgate::store::replica
