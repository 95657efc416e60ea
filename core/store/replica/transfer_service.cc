/*
 * Moves replica bytes between sources, host memory and GPUs through pinned staging slots. A load
 * goes through execute, which pumps a plan's ranges into a host or GPU sink, while the two
 * streaming copies cut one contiguous span into slot-sized pieces and hand them to the
 * asynchronous copy manager. Loads into a GPU and host-to-GPU copies hold that GPU's transfer lock
 * for the whole call; GPU-to-host copies do not take it and instead share one counted staging
 * buffer per service. The authority supplies host addresses, replica sizes and the chunk layout,
 * looked up by the service's key.
 */
#include "core/store/replica/transfer_service.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/memory/streaming_chunk_guard.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"
#include "core/store/replica/cpu_va_sink.h"
#include "glog/logging.h"

// Every pinned buffer, adapter and sink a call makes is destroyed before it returns; the device
// lock is a guard, released on every path. Copies to the host are written into the region from
// their completion callbacks; a copy returns only once none of its callbacks can still run.
namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;
using common::memory::StreamingChunkGuard;
using common::memory::StreamingPinnedBuffer;

// Step of the host-to-GPU loop when the authority is null, has no layout for the key, or reports a
// chunk size of zero. Each step is still cut into slot-sized pieces, so this does not size the
// staging memory.
constexpr uint64_t kDefaultCopyChunkBytes = 0x10000000;  // 256 MiB

std::shared_ptr<common::otel::IMeter> daemon_meter() {
  return common::otel::get_meter_provider()->get_meter(common::otel::kInstrumentationName,
                                                       common::otel::kInstrumentationVersion, "");
}

// Created on the first recorded transfer and held through a pointer that is not deleted, so a
// transfer that finishes during process exit still finds the histogram alive.
const std::shared_ptr<common::otel::IHistogram>& duration_histogram() {
  static const auto* const histogram = new std::shared_ptr<common::otel::IHistogram>(
      daemon_meter()->create_double_histogram("mw_tx_duration_ms", "", ""));
  return *histogram;
}

// Text handed to the staging buffer's initialize to tell which request is asking for pinned
// memory, for example "op=execute artifact_id=a device_id=0 chunks=3 slice_bytes=4194304
// session_id=7". The session part is left out for copies, which pass no session.
std::string request_context(absl::string_view operation, const loading::ReplicaKey& key,
                            int32_t ordinal, uint64_t chunks, uint64_t slice,
                            const std::optional<uint64_t>& session) {
  std::string text = absl::StrCat("op=", operation, " artifact_id=", key.artifact_id,
                                  " device_id=", ordinal, " chunks=", chunks,
                                  " slice_bytes=", slice);
  if (session.has_value()) absl::StrAppend(&text, " session_id=", *session);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The per-GPU transfer lock.

DeviceTransferLock& DeviceTransferLock::instance() {
  // Deliberately not destroyed: the gauge callback keeps a raw pointer to this object, and a guard
  // may still be released while static objects are being torn down.
  static DeviceTransferLock* const lock = new DeviceTransferLock();
  return *lock;
}

// Blocks until the ordinal is free, with no timeout. It is not reentrant: a thread that already
// holds an ordinal and acquires it again waits for itself. Different ordinals do not block each
// other beyond the short hold of mu_.
void DeviceTransferLock::acquire(int32_t ordinal) {
  absl::MutexLock lock(&mu_);
  // The record is made on an ordinal's first acquire and release leaves it in the map, so the
  // condition variable that waiters sleep on stays in place between holders.
  std::unique_ptr<Record>& record = records_[ordinal];
  if (record == nullptr) record = std::make_unique<Record>();
  while (record->busy) record->cv.Wait(&mu_);
  record->busy = true;
  add_inflight_(ordinal, 1);
}

// An ordinal that was not acquired before has no record and is ignored. Waking one waiter is
// enough because only one can take the device; the waiter tests busy again in its loop, since
// another thread may get in first.
void DeviceTransferLock::release(int32_t ordinal) {
  absl::MutexLock lock(&mu_);
  auto it = records_.find(ordinal);
  if (it == records_.end()) return;
  it->second->busy = false;
  it->second->cv.Signal();
  add_inflight_(ordinal, -1);
}

// Takes count_mu_ and not mu_, so a reader does not compete with threads acquiring or releasing
// devices. An ordinal not seen yet counts as 0.
int32_t DeviceTransferLock::inflight(int32_t ordinal) const {
  absl::MutexLock lock(&count_mu_);
  auto it = inflight_.find(ordinal);
  return it == inflight_.end() ? 0 : it->second;
}

// Both acquire and release call this with mu_ held, which is what serializes the check and
// creation of gauge_. The lock order is therefore mu_ first, then count_mu_; taking them the other
// way round could deadlock.
void DeviceTransferLock::add_inflight_(int32_t ordinal, int32_t delta) {
  {
    absl::MutexLock lock(&count_mu_);
    int32_t& count = inflight_[ordinal];
    // Clamped so that a release of a device that is already idle leaves 0: with count 0 and delta
    // -1 the result is max(0, -1) = 0.
    count = std::max(0, count + delta);
  }
  // Done after count_mu_ is dropped, because observe_ takes that mutex and absl::Mutex cannot be
  // locked twice by one thread: a callback run during registration would otherwise hang.
  if (gauge_ == nullptr) {
    gauge_ = daemon_meter()->create_double_observable_gauge("mw_tx_inflight_copies_gauge", "", "");
    gauge_->add_callback(&DeviceTransferLock::observe_, this);
  }
}

// The state pointer is the lock object passed to add_callback. Ordinals stay in the map after
// their first use, so an idle GPU is reported as 0 instead of disappearing from the metric.
void DeviceTransferLock::observe_(common::otel::IObserverResult& result, void* state) {
  auto* self = static_cast<DeviceTransferLock*>(state);
  absl::MutexLock lock(&self->count_mu_);
  for (const auto& [ordinal, count] : self->inflight_) {
    result.observe(count, {{"gpu", absl::StrCat(ordinal)}});
  }
}

// Blocks the calling thread until the device's queued work is done. The context and byte count
// only feed the log lines.
absl::Status synchronize_device(int32_t ordinal, absl::string_view context, uint64_t bytes) {
  if (ordinal < 0) {
    return absl::InvalidArgumentError("GPU synchronize requested with invalid device id");
  }
  // device_synchronize takes no ordinal and waits for the thread's current device, so the device
  // must be selected first or the wait would be for another GPU. The thread is left on this device
  // afterwards.
  if (absl::Status s = cuda::set_device(ordinal); !s.ok()) {
    LOG(ERROR) << context << ": cuda set_device failed for device=" << ordinal << ": " << s;
    return s;
  }
  const absl::Time start = absl::Now();
  absl::Status synced = cuda::device_synchronize();
  const int64_t ms = absl::ToInt64Milliseconds(absl::Now() - start);
  if (!synced.ok()) {
    LOG(ERROR) << context << ": device_synchronize failed for device=" << ordinal
               << " duration_ms=" << ms << " status=" << synced;
    return synced;
  }
  VLOG(1) << context << " cuda synchronize device=" << ordinal << " bytes=" << bytes
          << " duration_ms=" << ms;
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Streaming copies.

absl::Status perform_copy_cpu_to_gpu_streaming(int32_t ordinal,
                                               std::shared_ptr<StreamingPinnedBuffer> buffer,
                                               void* destination, uint64_t total,
                                               const void* host_source,
                                               std::shared_ptr<UnifiedMemoryAuthority> authority,
                                               const loading::ReplicaKey& key) {
  // These checks abort the process instead of returning an error, so callers must filter first;
  // copy_cpu_to_gpu_streaming refuses zero bytes before it gets here. The copy walks layout
  // chunks, cuts each into slots, and fills a slot with memcpy before submitting it to the device.
  CHECK(buffer != nullptr) << "StreamingPinnedBuffer must not be null";
  CHECK(total > 0) << "Total size must be positive";
  CHECK(buffer->num_chunks() > 0) << "StreamingPinnedBuffer must have positive capacity";
  uint64_t chunk = kDefaultCopyChunkBytes;
  if (authority != nullptr) {
    auto layout = authority->allocation_layout(key);
    if (layout.ok() && layout->chunk_bytes != 0) chunk = layout->chunk_bytes;
  }
  const uint64_t slot_bytes = buffer->chunk_size();
  const size_t window_limit = buffer->num_chunks();
  if (absl::Status s = cuda::set_device(ordinal); !s.ok()) return s;

  // The host side, pinned for the copy when it is the replica's region.
  absl::StatusOr<loader::DirectWriteGrant> grant = absl::UnavailableError("no authority");
  const uint8_t* base = static_cast<const uint8_t*>(host_source);
  // The grant lives outside this block so that it lasts until the function returns, through every
  // memcpy from the region. Its first window replaces host_source, and all offsets up to total are
  // taken from that one address, so the window has to be contiguous over the range. If the
  // authority gives no window, host_source is used, and the placeholder error above is not
  // returned.
  if (authority != nullptr) {
    const loader::ByteRange whole{0, total};
    grant = authority->prepare_direct_write(key, &whole, 1);
    if (grant.ok() && !grant->windows.empty()) base = grant->windows[0].data;
  }
  if (base == nullptr) return absl::FailedPreconditionError("CPU base not available via UMA");

  struct PendingCopy {
    common::CopyHandle handle;
    int32_t slot;
  };
  // Submitted copies, oldest first, each owning one slot. The loop drains one as soon as the
  // window reaches the slot count: with 4 slots the fourth submission waits for the oldest and
  // leaves 3 in flight, so the next piece has a slot to take. With 1 slot each copy is waited for
  // at once.
  std::deque<PendingCopy> window;
  absl::Status result;
  auto drain_one = [&] {
    PendingCopy oldest = std::move(window.front());
    window.pop_front();
    // The wait comes before the slot goes back: a slot reused while the device still reads it
    // would send the next piece's bytes to this piece's destination.
    absl::Status copied = oldest.handle.wait();
    if (absl::Status returned = buffer->return_chunk(oldest.slot); !returned.ok()) {
      LOG(WARNING) << "StreamingPinnedBuffer::return_chunk failed slot=" << oldest.slot << ": "
                   << returned;
      // The first error is the one reported. Later failures are logged but do not replace it, and
      // the caller goes on draining regardless.
      if (result.ok()) result = returned;
    }
    if (!copied.ok()) {
      LOG(ERROR) << "AsyncCopyManager::submit_h2d failed slot=" << oldest.slot << ": " << copied;
      if (result.ok()) result = copied;
    }
  };
  // Rounded up so that a partial last chunk is counted. With total 18 MiB, chunk 8 MiB and slots
  // of 4 MiB this gives 3 chunks of 8, 8 and 2 MiB, copied as pieces of 4, 4, 4, 4 and 2 MiB.
  const uint64_t chunks = (total + chunk - 1) / chunk;
  for (uint64_t i = 0; i < chunks && result.ok(); ++i) {
    const uint64_t d = chunk * i;
    const uint64_t c = std::min(total - d, chunk);
    for (uint64_t l = 0; l < c && result.ok();) {
      StreamingChunkGuard guard(buffer);
      absl::StatusOr<void*> data = guard.acquire();
      if (!data.ok()) {
        result = data.status();
        break;
      }
      const uint64_t len = std::min(c - l, slot_bytes);
      std::memcpy(*data, base + d + l, len);
      if (absl::Status s = guard.promote((d + l) / slot_bytes, len); !s.ok()) {
        result = s;
        break;
      }
      // From here the slot outlives the guard's scope and this function must return it: right
      // below if the submission is refused, otherwise in drain_one once the copy has finished.
      const int slot = guard.release_for_async();
      common::CopyOptions options;
      options.span_name = "H2D/Copy";
      auto handle = common::AsyncCopyManager::instance().submit_h2d(
          {*data, len, true}, {ordinal, static_cast<uint8_t*>(destination) + d + l, len}, options);
      if (!handle.ok()) {
        if (absl::Status s = buffer->return_chunk(slot); !s.ok()) {
          LOG(WARNING) << "StreamingPinnedBuffer::return_chunk failed after submit_h2d error slot="
                       << slot << ": " << s;
        }
        result = handle.status();
        break;
      }
      window.push_back({*handle, slot});
      if (window.size() >= window_limit) drain_one();
      l += len;
    }
  }
  while (!window.empty()) drain_one();
  // The drain above also runs after an error, so no submitted copy is still reading a slot or
  // writing to the destination when the caller gets the result and drops the buffer.
  return result;
}

absl::Status perform_copy_gpu_to_cpu_streaming(const std::string& artifact_id, int32_t ordinal,
                                               std::shared_ptr<StreamingPinnedBuffer> buffer,
                                               const void* source, uint64_t total,
                                               std::shared_ptr<UnifiedMemoryAuthority> authority,
                                               const loading::ReplicaKey& key) {
  // Only the submitting happens in the loop; each piece reaches host memory in its completion
  // callback. There is no window of handles as in the other direction: slots come back from the
  // callbacks, and a counter tells when all are done. With total 10 MiB and slots of 4 MiB the
  // pieces start at 0, 4 and 8 MiB, the last being 2 MiB long.
  CHECK(buffer != nullptr) << "StreamingPinnedBuffer must not be null";
  CHECK(total > 0) << "Total size must be positive";
  CHECK(buffer->chunk_size() > 0) << "StreamingPinnedBuffer chunk size must be positive";
  const uint64_t slot_bytes = buffer->chunk_size();
  if (absl::Status s = cuda::set_device(ordinal); !s.ok()) return s;

  // Shared with the completion callbacks. The loop waits for every piece it submitted before it
  // returns, also after an early error: a piece still in flight would write its bytes into the
  // host region after the caller aborted the load and maybe began the next one (stale bytes over
  // new ones), and return its slot to a buffer its owner has released by then.
  struct Shared {
    absl::Mutex mu;
    absl::Status result ABSL_GUARDED_BY(mu);
    uint64_t outstanding ABSL_GUARDED_BY(mu) = 0;
  };
  // Every callback holds its own reference, so the mutex outlives the unlock in the last callback
  // even when this function has already seen the count reach zero and returned.
  auto shared = std::make_shared<Shared>();
  // Touched by the submitting thread alone, so it needs no lock. Errors from the callbacks go to
  // the shared result instead.
  absl::Status loop_error;
  for (uint64_t f = 0; f < total;) {
    StreamingChunkGuard guard(buffer);
    absl::StatusOr<void*> data = guard.acquire();
    if (!data.ok()) {
      loop_error = data.status();
      break;
    }
    const uint64_t len = std::min(total - f, slot_bytes);
    if (absl::Status s = guard.promote(f / slot_bytes, len); !s.ok()) {
      loop_error = s;
      break;
    }
    const int slot = guard.release_for_async();
    common::CopyOptions options;
    options.span_name = "D2H/Copy";
    // The raw pointer is copied out because data belongs to this loop iteration, while the
    // callback may run long after it.
    void* chunk = *data;
    // The buffer outlives every callback: the loop below waits for all of them.
    StreamingPinnedBuffer* slots = buffer.get();
    // The order inside matters. The bytes are written to the host before the slot is returned,
    // since a returned slot may be refilled by the next piece. The count drops last, since the
    // waiting function may return at zero and its caller may then release the buffer.
    options.on_complete_async = [shared, slots, authority, key, slot, chunk, f,
                                 len](absl::Status copied) {
      absl::Status piece = copied;
      if (piece.ok()) {
        piece = authority == nullptr
                    ? absl::FailedPreconditionError("UMA unavailable for GPU→CPU copy")
                    : authority->write_cpu_span(key, f, chunk, len);
      }
      // A slot that cannot be returned is only logged: the outcome of this piece was settled by
      // the copy and the host write before it.
      if (absl::Status s = slots->return_chunk(slot); !s.ok()) {
        LOG(WARNING) << "StreamingPinnedBuffer::return_chunk failed slot=" << slot << ": " << s;
      }
      absl::MutexLock lock(&shared->mu);
      if (!piece.ok() && shared->result.ok()) shared->result = piece;
      --shared->outstanding;
    };
    {
      absl::MutexLock lock(&shared->mu);
      // Counted before the submission because the callback can run before submit_d2h returns.
      // Counting afterwards would let it decrement an unsigned zero, which wraps to a huge value.
      ++shared->outstanding;
    }
    auto handle = common::AsyncCopyManager::instance().submit_d2h(
        {ordinal, const_cast<uint8_t*>(static_cast<const uint8_t*>(source)) + f, len},
        {chunk, len, true}, options);
    if (!handle.ok()) {
      {
        absl::MutexLock lock(&shared->mu);
        --shared->outstanding;  // a refused submission never calls back
      }
      // With no callback coming, nobody else would return this slot. A failure here is only
      // logged, so that the submission error is what the caller sees.
      if (absl::Status s = buffer->return_chunk(slot); !s.ok()) {
        LOG(WARNING) << "StreamingPinnedBuffer::return_chunk failed after submit_d2h error slot="
                     << slot << ": " << s;
      }
      loop_error = handle.status();
      break;
    }
    f += len;
  }
  // Await needs the mutex held and gives it up while waiting, so callbacks can still get in to
  // lower the count. It holds the mutex again on return, which covers the reads of the shared
  // result below.
  absl::MutexLock lock(&shared->mu);
  shared->mu.Await(absl::Condition(
      +[](uint64_t* outstanding) { return *outstanding == 0; }, &shared->outstanding));
  // An error that stopped the loop wins over any callback error, because it means the remaining
  // pieces were not submitted at all.
  if (!loop_error.ok()) return loop_error;
  VLOG(1) << "copy_gpu_to_cpu_streaming artifact_id=" << artifact_id << " bytes=" << total
          << " status=" << shared->result;
  return shared->result;
}

// ---------------------------------------------------------------------------------------------
// The service.

TransferService::TransferService(std::shared_ptr<common::memory::PinnedBufferPool> pool,
                                 std::shared_ptr<UnifiedMemoryAuthority> authority,
                                 loading::ReplicaKey key, TransferSettings settings,
                                 uint64_t streaming_chunk_count)
    : pool_(std::move(pool)),
      authority_(std::move(authority)),
      key_(std::move(key)),
      settings_(settings),
      streaming_chunk_count_(streaming_chunk_count),
      own_buffer_(pool_ == nullptr ? nullptr
                                   : std::make_shared<StreamingPinnedBuffer>(
                                         std::max<uint64_t>(streaming_chunk_count_, 1),
                                         pool_->chunk_size(), pool_)) {}

// Counts the overlapping copies that share own_buffer_: the first initializes it and later ones
// only join. Two overlapping copies take the count 0, 1, 2, 1, 0, with one initialize and one
// release. Initializing under own_mu_ makes a second caller wait until the buffer is ready. If it
// fails the count stays 0, so the next call tries again.
absl::Status TransferService::begin_own_buffer_use_(int32_t ordinal) {
  absl::MutexLock lock(&own_mu_);
  if (own_users_ == 0) {
    MG_RETURN_IF_ERROR(own_buffer_->initialize(
        std::chrono::milliseconds(settings_.pinned_wait_ms),
        request_context("copy_gpu_to_cpu_streaming", key_, ordinal, own_buffer_->num_chunks(),
                        slice_bytes_(), std::nullopt)));
  }
  ++own_users_;
  return absl::OkStatus();
}

// Must be paired with a successful begin_own_buffer_use_ and run after the copy's last slot use,
// because the last user releases the buffer's memory. A failed release is logged only, leaving the
// copy's own result unchanged.
void TransferService::end_own_buffer_use_() {
  absl::MutexLock lock(&own_mu_);
  if (--own_users_ != 0) return;
  if (absl::Status s = own_buffer_->release(); !s.ok()) {
    LOG(WARNING) << "TransferService: releasing the streaming buffer of artifact_id="
                 << key_.artifact_id << " failed: " << s;
  }
}

// Zero stands for "no pool", which execute and streaming_chunk_count test for before dividing by
// it.
uint64_t TransferService::slice_bytes_() const { return pool_ == nullptr ? 0 : pool_->chunk_size(); }

// Falls back to the slice size when the authority knows no layout, which makes the divisibility
// check in execute hold trivially.
uint64_t TransferService::layout_chunk_bytes_() const {
  if (authority_ != nullptr) {
    auto layout = authority_->allocation_layout(key_);
    if (layout.ok() && layout->chunk_bytes != 0) return layout->chunk_bytes;
  }
  return slice_bytes_();
}

// Slots needed for the bytes, rounded up, capped by the configured count and at least 1. With 4
// MiB slices and 8 configured, 10 MiB needs 2 + 1 = 3 slots, while 100 MiB would need 25 and gets
// 8. Adding the remainder separately avoids the overflow that bytes + slice - 1 could have. Zero
// bytes or no slice size gives the full configured count.
uint64_t TransferService::streaming_chunk_count(uint64_t bytes) const {
  const uint64_t c = std::max<uint64_t>(1, streaming_chunk_count_);
  const uint64_t slice = slice_bytes_();
  if (bytes == 0 || slice == 0) return c;
  return std::max<uint64_t>(1, std::min(c, bytes / slice + (bytes % slice != 0 ? 1 : 0)));
}

absl::StatusOr<std::shared_ptr<StreamingPinnedBuffer>> TransferService::make_buffer_(
    uint64_t bytes, const char* operation, int32_t ordinal,
    const std::optional<uint64_t>& session) const {
  // A guard no caller reaches: every replica's controller is made with the runtime's pinned
  // pool, and without one execute has already refused a zero slice size. A buffer made here
  // would be made over a null pool.
  if (pool_ == nullptr) return absl::FailedPreconditionError("no pinned pool for the transfer");
  // Sized for this one transfer, so a small one does not ask for the full configured number of
  // slots. Unlike own_buffer_, the result belongs to the caller alone.
  const uint64_t slots = streaming_chunk_count(bytes);
  auto buffer = std::make_shared<StreamingPinnedBuffer>(slots, slice_bytes_(), pool_);
  absl::Status initialized = buffer->initialize(
      std::chrono::milliseconds(settings_.pinned_wait_ms),
      request_context(operation, key_, ordinal, slots, slice_bytes_(), session));
  if (!initialized.ok()) return initialized;
  return buffer;
}

std::unique_ptr<loader::PositionedSink> TransferService::build_sink_(
    MemoryLocation location, void* gpu_ptr,
    std::shared_ptr<common::memory::GpuDeviceMemory> memory, int32_t ordinal) {
  if (location == MemoryLocation::kGpu) {
    loader::GpuMemorySink::Config config;
    config.device_ptr = gpu_ptr;
    // Bounded by the allocation: a write beyond it is refused, never a stray device write.
    config.size = memory != nullptr ? memory->size : authority_->replica_bytes(key_).value_or(0);
    // A plan's ranges may add up to less than the allocation, so the sink must accept partial
    // coverage; execute compares the pumped bytes with the planned total itself.
    config.require_full_write = false;
    config.device_id = ordinal;
    // Moved only after config.size has read the allocation's size. The sink then keeps the device
    // memory alive for as long as it needs it.
    config.keepalive = std::move(memory);
    config.inflight_limit_enabled = true;
    // 0x20000000 bytes is 512 MiB, set together with a limit of two copies in flight.
    config.max_inflight_bytes = 0x20000000;
    config.max_inflight_copies = 2;
    return std::make_unique<loader::GpuMemorySink>(std::move(config));
  }
  CpuVaSink::Params params;
  params.authority = authority_;
  params.key = key_;
  // Captures copies of the authority pointer and the key instead of this, so the function does not
  // depend on the service object.
  params.plan_direct_write_fn = [authority = authority_, key = key_](
                                    const loader::ByteRange* ranges, size_t count) {
    return authority->prepare_direct_write(key, ranges, count);
  };
  params.total_size = authority_ == nullptr ? 0 : authority_->replica_bytes(key_).value_or(0);
  return std::make_unique<CpuVaSink>(std::move(params));
}

// Refuses bad arguments before taking any lock, then sizes and builds the staging buffer and sink,
// pumps the ranges and checks the byte count. For a GPU it also waits for the device before
// answering OK. When memory is null, the sink's bound comes from the authority's size for the
// replica.
absl::Status TransferService::execute(const LoadPlan& plan, MemoryLocation target,
                                      loader::SeekableSource* source, int32_t concurrency,
                                      common::Executor::KeepAlive executor, void* gpu_ptr,
                                      std::shared_ptr<common::memory::GpuDeviceMemory> memory,
                                      int32_t ordinal) {
  const bool gpu = target == MemoryLocation::kGpu;
  if (concurrency < 1) return absl::InvalidArgumentError("Concurrency must be positive");
  if (gpu && gpu_ptr == nullptr) {
    return absl::InvalidArgumentError("GPU pointer required for GPU target location");
  }
  // A guard no caller reaches: the controller, the only caller, refuses a load without a source
  // first ("load source is missing"). The pump would read through a null source.
  if (source == nullptr) return absl::InvalidArgumentError("execute requires a source");
  // Engaged only for GPU targets, so host loads do not queue behind each other here. Being
  // declared before the staging buffer and the sink, it is destroyed after them, and the next
  // transfer gets the device once both are gone.
  std::optional<DeviceTransferLock::Guard> device_lock;
  if (gpu) device_lock.emplace(ordinal);

  const uint64_t slice = slice_bytes_();
  const uint64_t layout_chunk = layout_chunk_bytes_();
  // Also protects the modulo below from a zero divisor.
  if (slice == 0 || layout_chunk == 0) {
    return absl::FailedPreconditionError("slice_bytes or layout_chunk_size is zero");
  }
  // A slice of 4 MiB divides a 16 MiB chunk. A slice of 6 MiB does not (16 % 6 = 4): its third
  // slice would run from 12 to 18 MiB and straddle the chunk boundary at 16.
  if (layout_chunk % slice != 0) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "transfer_slice_bytes (%zu) must divide artifact_chunk_bytes (%zu) to avoid cross-chunk "
        "slices",
        slice, layout_chunk));
  }
  uint64_t total = 0;
  // A guard no caller reaches: plans come from the authority, whose ranges lie within the
  // replica. A wrapped total would size the staging buffer and the completeness check for a few
  // bytes.
  for (const loader::ByteRange& r : plan.ranges) {
    // Compared against the room left, since adding first would already have wrapped.
    if (r.length > UINT64_MAX - total) return absl::InvalidArgumentError("plan ranges overflow");
    total += r.length;
  }
  absl::StatusOr<std::shared_ptr<StreamingPinnedBuffer>> buffer =
      make_buffer_(total, "execute", ordinal, plan.session_id);
  if (!buffer.ok()) return buffer.status();
  loader::StreamingBufferAdapter adapter(*buffer);
  std::unique_ptr<loader::PositionedSink> sink = build_sink_(target, gpu_ptr, std::move(memory), ordinal);
  if (sink == nullptr) return absl::FailedPreconditionError("Failed to construct sink for target location");

  // Started after the device lock and pinned buffer were obtained, and read before the device
  // synchronize, so the recorded duration covers the pump and neither of those waits.
  const absl::Time start = absl::Now();
  loader::PumpStats stats;
  // The pump closes the sink once it has run (not after refusing the call or a failed
  // direct-write path) and reports its close error, which fails the call: a close error is a copy
  // that did not land (a GPU sink keeps the error of its asynchronous copies), and answering OK
  // would have the load mark bytes loaded that are not there.
  absl::Status pumped = loader::pump_ranges(*source, *sink, adapter, plan.ranges.data(),
                                            plan.ranges.size(), concurrency, executor, &stats);
  if (!pumped.ok()) return pumped;
  // A guard, not a road: a source that ends early already fails inside the pump (OUT_OF_RANGE
  // "Unexpected EOF while reading source"), so no caller reaches this. It stays so that a pump
  // that one day counts a short range as done cannot commit chunks whose bytes were never written.
  if (stats.bytes != total) {
    return absl::DataLossError(absl::StrCat("short transfer: ", stats.bytes, " of ", total,
                                            " planned bytes reached the target"));
  }
  const int64_t duration_ms = absl::ToInt64Milliseconds(absl::Now() - start);
  // OK must mean that the bytes are on the device, so outstanding device work is waited for and
  // its failure fails the load. Host targets and empty plans have nothing to wait for.
  if (gpu && total > 0) {
    MG_RETURN_IF_ERROR(synchronize_device(ordinal, "TransferService::execute", total));
  }
  // Diagnostic only: a failure in here is logged and leaves the load successful. It reads back up
  // to 16 bytes ending at offset total: for 1000 bytes, 16 from offset 984; for 10 bytes, all 10
  // from offset 0.
  if (VLOG_IS_ON(1) && gpu && ordinal >= 0 && total > 0) {
    const uint64_t n = std::min<uint64_t>(16, total);
    uint8_t tail[16] = {};
    if (absl::Status s = cuda::set_device(ordinal); !s.ok()) {
      VLOG(1) << "TransferService::execute tail sample set_device failed: " << s;
    } else if (absl::Status c = cuda::memcpy(tail, static_cast<uint8_t*>(gpu_ptr) + total - n, n,
                                             cuda::cudaMemcpyDeviceToHost);
               !c.ok()) {
      VLOG(1) << "TransferService::execute tail sample memcpy failed: " << c;
    } else {
      std::vector<std::string> hex;
      for (uint64_t i = 0; i < n; ++i) hex.push_back(absl::StrFormat("%02x", tail[i]));
      VLOG(1) << "TransferService::execute tail bytes gpu_off=" << total - n << " len=" << n
              << " [" << absl::StrJoin(hex, " ") << "]";
    }
  }
  // Reached only by successful transfers, so failed ones do not show in the histogram.
  duration_histogram()->record(static_cast<double>(duration_ms),
                               {{"target", std::string(gpu ? "GPU" : "CPU")}});
  VLOG(1) << "transfer_execute session=" << plan.session_id << " artifact_id=" << key_.artifact_id
          << " target=" << static_cast<int>(target) << " bytes=" << total
          << " duration_ms=" << duration_ms;
  return absl::OkStatus();
}

absl::Status TransferService::copy_cpu_to_gpu_streaming(int32_t ordinal, void* destination,
                                                        uint64_t bytes) {
  if (bytes == 0) return absl::InvalidArgumentError("Total bytes must be greater than 0");
  void* host = authority_ == nullptr ? nullptr : authority_->cpu_base(key_);
  if (host == nullptr) return absl::FailedPreconditionError("CPU base not available via UMA");
  // Taken after the cheap checks, so a refused call does not queue for the GPU, and before the
  // staging buffer, so a call waiting for the GPU does not hold pinned memory meanwhile.
  DeviceTransferLock::Guard device_lock(ordinal);
  MG_ASSIGN_OR_RETURN(std::shared_ptr<StreamingPinnedBuffer> buffer,
                      make_buffer_(bytes, "copy_cpu_to_gpu_streaming", ordinal, std::nullopt));
  return perform_copy_cpu_to_gpu_streaming(ordinal, std::move(buffer), destination, bytes, host,
                                           authority_, key_);
}

absl::Status TransferService::copy_gpu_to_cpu_streaming(int32_t ordinal, const void* source,
                                                        uint64_t bytes) {
  if (bytes == 0) return absl::InvalidArgumentError("Total bytes must be greater than 0");
  if (own_buffer_ == nullptr) return absl::FailedPreconditionError("Streaming buffer not available");
  // The address is only tested for presence. The copy itself writes through the authority's
  // write_cpu_span, by key and offset.
  if (authority_ == nullptr || authority_->cpu_base(key_) == nullptr) {
    return absl::FailedPreconditionError("CPU base not available via UMA");
  }
  // Comes before the cleanup is set up: if it fails, no use was counted, and an extra
  // end_own_buffer_use_ would upset the count for other copies.
  MG_RETURN_IF_ERROR(begin_own_buffer_use_(ordinal));
  // The copy returns only once none of its pieces can still use a slot.
  absl::Cleanup end_use = [this] { end_own_buffer_use_(); };
  return perform_copy_gpu_to_cpu_streaming(key_.artifact_id, ordinal, own_buffer_, source, bytes,
                                           authority_, key_);
}

}  // namespace marrowgate::store::replica
