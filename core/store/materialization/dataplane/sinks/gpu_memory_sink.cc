/*
 * Copies host bytes to a device address through the shared AsyncCopyManager and records which byte
 * ranges were written. A synchronous write submits its copy and waits for it; an asynchronous one
 * first takes room in a per-device window shared by the whole process, then wraps the caller's
 * completion callback so that the room is given back. Coverage and the submitted handles build up
 * across writes, and close() reads them to decide its result. The window state has one
 * process-wide mutex, while the sink's cursor, sticky status and byte count have none.
 */
#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "core/common/hex.h"
#include "core/common/otel/metrics.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {

// Covered byte ranges of the destination (merged).
struct GpuMemorySink::Coverage {
  absl::Mutex mu;
  // Ranges are half-open and kept disjoint with a gap between neighbours, since add() merges those
  // that overlap or touch.
  std::map<uint64_t, uint64_t> ranges ABSL_GUARDED_BY(mu);  // start -> end

  void add(uint64_t start, uint64_t end) {
    absl::MutexLock lock(&mu);
    // upper_bound gives the first range starting after `start`, so only its predecessor can reach
    // back over `start`. With {0->50}, add(50, 100) finds 50 >= 50 and merges into {0->100}.
    auto it = ranges.upper_bound(start);
    if (it != ranges.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      end = std::max(end, it->second);
      it = ranges.erase(it);
    }
    // The grown range may now reach several later ones; each is absorbed, and may push `end`
    // further, before the single merged entry is stored.
    while (it != ranges.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges.erase(it);
    }
    ranges[start] = end;
  }
  uint64_t covered_below(uint64_t limit) {
    absl::MutexLock lock(&mu);
    uint64_t n = 0;
    for (const auto& [s, e] : ranges) {
      // Clips a range that crosses the limit: 60->120 under a limit of 100 adds 40. As ranges are
      // disjoint, no byte is counted twice.
      if (s < limit) n += std::min(e, limit) - s;
    }
    return n;
  }
};

namespace {

// Copies in flight on one device and the limits they are held to. It has no lock of its own: every
// access is made under Windows::mu, which `cv` also waits on.
struct InflightWindow {
  uint64_t inflight_bytes = 0;
  uint64_t inflight_copies = 0;
  uint64_t max_bytes = 536870912;
  uint64_t max_copies = 2;
  bool enabled = true;
  absl::CondVar cv;
};

struct Windows {
  absl::Mutex mu;
  // The windows sit behind unique_ptr because a waiting writer keeps a reference to its window
  // while Wait releases the mutex; another device's insertion may then rehash the map and move its
  // entries.
  absl::flat_hash_map<int32_t, std::unique_ptr<InflightWindow>> map ABSL_GUARDED_BY(mu);
  std::shared_ptr<common::otel::IObservableGauge> gauge ABSL_GUARDED_BY(mu);
};

Windows& windows() {
  // Allocated once and never destroyed, so completion callbacks on other threads can still use it
  // while the process exits.
  static auto* w = new Windows();
  return *w;
}

// Gauge callback: reports one value for each device that has a window, including zero once its
// copies are done.
void observe_inflight_bytes(common::otel::IObserverResult& result, void*) {
  Windows& w = windows();
  absl::MutexLock lock(&w.mu);
  for (const auto& [device, window] : w.map) {
    result.observe(static_cast<double>(window->inflight_bytes), {{"gpu", std::to_string(device)}});
  }
}

void release_inflight(int32_t device, uint64_t len) {
  Windows& w = windows();
  absl::MutexLock lock(&w.mu);
  auto it = w.map.find(device);
  if (it == w.map.end()) return;
  InflightWindow& win = *it->second;
  // Both counters stop at zero, as an unsigned subtraction below it would wrap to a huge count and
  // block later writes.
  win.inflight_bytes = len > win.inflight_bytes ? 0 : win.inflight_bytes - len;
  win.inflight_copies = win.inflight_copies == 0 ? 0 : win.inflight_copies - 1;
  win.cv.Signal();
}

bool debug_copies() {
  // Read once, so later changes to the environment have no effect. Unset, empty or starting with
  // '0' means off; any other value means on.
  static const bool on = [] {
    const char* v = std::getenv("MARROWGATE_DEBUG_GPU_COPY");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

struct DebugCopyPayload {
  int32_t device_id;
  uint64_t offset, bytes;
  const uint8_t* dst;
  std::vector<uint8_t> host_head, host_tail;
};

// Reads back the sampled ends of a finished copy and logs differences. Its findings are only
// logged and never change the status of the write or of close().
void debug_check(const DebugCopyPayload& p, const absl::Status& s) {
  if (!s.ok()) {
    LOG(ERROR) << "GpuMemorySink async copy failed before debug verify device=" << p.device_id
               << " offset=" << p.offset << " bytes=" << p.bytes << " status=" << s;
    return;
  }
  // The current CUDA device is per thread, and this runs from a completion callback rather than in
  // the writer's call.
  absl::Status set = cuda::set_device(p.device_id);
  if (!set.ok()) {
    LOG(ERROR) << "GpuMemorySink debug: cudaSetDevice failed device=" << p.device_id
               << " status=" << set;
    return;
  }
  auto compare = [&](const std::vector<uint8_t>& host, const uint8_t* src, uint64_t at,
                     const char* what) {
    if (host.empty()) return;
    std::vector<uint8_t> gpu(host.size(), 0);
    absl::Status r = cuda::memcpy(gpu.data(), src, gpu.size(), cuda::cudaMemcpyDeviceToHost);
    if (!r.ok()) {
      LOG(ERROR) << "GpuMemorySink debug: " << what << " sampling failed device=" << p.device_id
                 << " offset=" << at << " len=" << host.size() << " status=" << r;
    } else if (gpu != host) {
      LOG(ERROR) << "GpuMemorySink debug: " << what << " mismatch device=" << p.device_id
                 << " offset=" << at << " bytes=" << p.bytes << " host_" << what << "=["
                 << common::to_spaced_lower_hex(host.data(), host.size()) << "] gpu_" << what
                 << "=[" << common::to_spaced_lower_hex(gpu.data(), gpu.size()) << "]";
    }
  };
  compare(p.host_head, p.dst, p.offset, "head");
  // The tail sample ends at the copy's last byte: 200 bytes at offset 4096 with a 64-byte sample
  // are compared from offset 4232.
  compare(p.host_tail, p.dst + p.bytes - p.host_tail.size(),
          p.offset + p.bytes - p.host_tail.size(), "tail");
}

}  // namespace

GpuMemorySink::GpuMemorySink(Config config)
    : config_(std::move(config)), coverage_(std::make_shared<Coverage>()) {}

GpuMemorySink::~GpuMemorySink() = default;

absl::Status GpuMemorySink::check_bounds_(uint64_t offset, uint64_t len) const {
  if (config_.device_ptr == nullptr) {
    return absl::FailedPreconditionError("GpuMemorySink has no destination memory");
  }
  // The first test keeps offset + len from wrapping: offset UINT64_MAX with len 2 is refused
  // because 2 > 0. Size 0 skips both tests.
  if (config_.size != 0 && (len > UINT64_MAX - offset || offset + len > config_.size)) {
    return absl::InvalidArgumentError("Write would exceed total GPU memory size");
  }
  return absl::OkStatus();
}

absl::Status GpuMemorySink::write(const void* src, uint64_t len) {
  if (!sticky_status_.ok()) return sticky_status_;
  absl::Status s = write_at(cursor_, src, len);
  // The cursor moves only on success and only here; positioned writes leave it where it was.
  if (s.ok()) cursor_ += len;
  return s;
}

absl::Status GpuMemorySink::write_at(uint64_t offset, const void* src, uint64_t len) {
  if (!sticky_status_.ok()) return sticky_status_;
  absl::Status bounds = check_bounds_(offset, len);
  if (!bounds.ok()) return bounds;
  cuda::DeviceGuard guard(config_.device_id);
  // Stores the failure and returns it in one step, so each later write, and close(), reports this
  // same status.
  if (!guard.status().ok()) return sticky_status_ = guard.status();
  common::CopyOptions options;
  options.span_name = "H2D/Copy";
  auto handle = common::AsyncCopyManager::instance().submit_h2d(
      {const_cast<void*>(src), len, true},
      {config_.device_id, static_cast<uint8_t*>(config_.device_ptr) + offset, len}, options);
  if (!handle.ok()) {
    LOG(ERROR) << "Failed to schedule H2D copy: " << handle.status();
    return sticky_status_ = handle.status();
  }
  absl::Status copied = handle->wait();
  if (!copied.ok()) {
    LOG(ERROR) << "H2D copy failed: " << copied;
    return sticky_status_ = copied;
  }
  VLOG(3) << "Copied " << len << " bytes to GPU at offset " << offset;
  // Counts overlapping bytes each time they are written, unlike the coverage, which is what
  // close() compares with the size.
  bytes_written_ += len;
  coverage_->add(offset, offset + len);
  return absl::OkStatus();
}

absl::StatusOr<common::CopyHandle> GpuMemorySink::write_at_async(uint64_t offset, const void* src,
                                                                 uint64_t len,
                                                                 const AsyncWriteOptions& options) {
  if (!sticky_status_.ok()) return sticky_status_;
  absl::Status bounds = check_bounds_(offset, len);
  if (!bounds.ok()) return bounds;
  cuda::DeviceGuard guard(config_.device_id);
  if (!guard.status().ok()) return sticky_status_ = guard.status();
  const int32_t device = config_.device_id;
  {
    // This block ends before the copy is submitted, because the completion callback takes the same
    // non-reentrant mutex in release_inflight.
    Windows& w = windows();
    absl::MutexLock lock(&w.mu);
    if (w.gauge == nullptr) {
      w.gauge = common::otel::get_meter_provider()
                    ->get_meter(common::otel::kInstrumentationName,
                                common::otel::kInstrumentationVersion, "")
                    ->create_double_observable_gauge("mw_tx_inflight_bytes_gauge", "", "");
      w.gauge->add_callback(&observe_inflight_bytes, nullptr);
    }
    auto& slot = w.map[device];
    if (slot == nullptr) slot = std::make_unique<InflightWindow>();
    InflightWindow& win = *slot;
    const uint64_t max_bytes =
        config_.max_inflight_bytes == 0 ? UINT64_MAX : config_.max_inflight_bytes;
    const uint64_t max_copies =
        config_.max_inflight_copies == 0 ? UINT64_MAX : config_.max_inflight_copies;
    // The window is shared by all sinks on the device, so the latest writer's limits replace the
    // earlier ones. Waiters are woken because their loop reads the limits from the window again.
    if (win.enabled != config_.inflight_limit_enabled || win.max_bytes != max_bytes) {
      win.enabled = config_.inflight_limit_enabled;
      win.max_bytes = max_bytes;
      win.max_copies = max_copies;
      win.cv.SignalAll();
    } else if (win.max_copies != max_copies) {
      win.max_copies = max_copies;
      win.cv.SignalAll();
    }
    if (win.enabled) {
      // Taking the larger of limit and len lets an oversized write through once no bytes are in
      // flight. With a limit of 4096 and len 8192, 0 + 8192 <= 8192 passes, but 1024 + 8192 does
      // not.
      while (!(win.inflight_bytes + len <= std::max(win.max_bytes, len) &&
               win.inflight_copies < win.max_copies)) {
        win.cv.Wait(&w.mu);
      }
      win.inflight_bytes += len;
      win.inflight_copies += 1;
    }
  }
  common::CopyOptions copy = options.copy_options.value_or(common::CopyOptions{});
  if (copy.span_name == nullptr) copy.span_name = "H2D/Copy";
  std::shared_ptr<DebugCopyPayload> payload;
  uint8_t* dst = static_cast<uint8_t*>(config_.device_ptr) + offset;
  if (debug_copies() && len > 0) {
    payload = std::make_shared<DebugCopyPayload>();
    payload->device_id = device;
    payload->offset = offset;
    payload->bytes = len;
    payload->dst = dst;
    const auto* s = static_cast<const uint8_t*>(src);
    // Sampled before submission, since the caller's buffer may change before the read-back. Up to
    // 64 bytes the head holds the whole write and the tail stays empty.
    payload->host_head.assign(s, s + std::min<uint64_t>(len, 64));
    if (len > 64) payload->host_tail.assign(s + len - 64, s + len);
  }
  // Only a copy this sink admitted to its device's window is released from it: releasing the
  // copies of a sink that never acquired would take bytes off the count of other sinks on the
  // device, and the window would admit more copies than its bound. No caller reaches the
  // difference: every sink this daemon builds (replica transfer, local batched and mapped loads,
  // target-source loaders) enables the window, so a disabled sink exists only in tests.
  const bool counted = config_.inflight_limit_enabled;
  std::function<void(absl::Status)> first = copy.on_complete;
  // Room is given back before the caller's callback runs, so a callback that blocks doesn't keep
  // its own copy counted in the window.
  copy.on_complete = [device, len, counted, first](absl::Status s) {
    if (counted) release_inflight(device, len);
    if (first) first(s);
  };
  if (payload != nullptr) {
    std::function<void(absl::Status)> done = copy.on_complete_async;
    // The payload is captured by shared pointer, which keeps the samples alive until the check has
    // run, after this call may have returned.
    copy.on_complete_async = [payload, done](absl::Status s) {
      debug_check(*payload, s);
      if (done) done(s);
    };
  }
  const uint64_t threshold = config_.keepalive != nullptr ? config_.keepalive->size : config_.size;
  // True when the write reaches the threshold: for 8192, a write ending at 8191 is not a tail and
  // one ending at 8192 is. Testing for zero first keeps threshold - 1 from wrapping.
  const bool tail = threshold != 0 && offset + len > threshold - 1;
  std::vector<uint8_t> tail_bytes;
  if (tail && VLOG_IS_ON(1)) {
    const uint64_t n = std::min<uint64_t>(len, 16);
    const auto* s = static_cast<const uint8_t*>(src);
    tail_bytes.assign(s + len - n, s + len);
  }
  auto handle = common::AsyncCopyManager::instance().submit_h2d({const_cast<void*>(src), len, true},
                                                                {device, dst, len}, copy);
  if (!handle.ok()) {
    // The admission was taken before submission, so a refused copy must return it here or the
    // window would stay smaller for every sink on the device.
    if (counted) release_inflight(device, len);
    LOG(ERROR) << "Failed to schedule H2D async copy: " << handle.status();
    return sticky_status_ = handle.status();
  }
  bytes_written_ += len;
  coverage_->add(offset, offset + len);
  // Tracked before the tail wait below, so that a tail copy that fails is also reported by
  // close().
  submitted_.add(*handle);
  if (tail) {
    absl::Status waited = handle->wait();
    if (!waited.ok()) {
      LOG(WARNING) << "GpuMemorySink tail wait failed offset=" << offset << " bytes=" << len << ": "
                   << waited;
      // Not made sticky: the caller may write the range again, though close() still returns this
      // failure from the tracked copy unless a sticky status or an earlier failed copy comes
      // first.
      return waited;
    }
    if (!tail_bytes.empty()) {
      std::vector<uint8_t> gpu(tail_bytes.size());
      // A logging aid only: a failed probe is logged and the write still succeeds.
      absl::Status r = cuda::memcpy(gpu.data(), dst + len - gpu.size(), gpu.size(),
                                    cuda::cudaMemcpyDeviceToHost);
      if (!r.ok()) {
        LOG(WARNING) << "GpuMemorySink tail probe memcpy failed offset=" << offset
                     << " bytes=" << len << ": " << r;
      } else {
        VLOG(1) << "GpuMemorySink tail probe offset=" << offset << " bytes=" << len
                << " global_tail_off=" << offset + len - gpu.size() << " host_tail=["
                << common::to_spaced_lower_hex(tail_bytes.data(), tail_bytes.size())
                << "] gpu_tail=[" << common::to_spaced_lower_hex(gpu.data(), gpu.size()) << "]";
      }
    }
  }
  return *handle;
}

absl::Status GpuMemorySink::close() {
  // A copy still in flight, or one that failed after its submission, must not pass as written,
  // and overlapping writes must not count twice: otherwise close says OK over bytes that never
  // reached the GPU.
  const absl::Status copies = submitted_.wait_all();
  // Checked after the wait, so even a sink that has already failed leaves no tracked copy running
  // when close() returns.
  if (!sticky_status_.ok()) return sticky_status_;
  if (!copies.ok()) return copies;
  if (config_.require_full_write && config_.size != 0) {
    // Writes of 0-60 and 20-60 into 100 bytes add up to 100 written but cover only 60, so the
    // transfer is reported as incomplete.
    const uint64_t covered = coverage_->covered_below(config_.size);
    if (covered != config_.size) {
      LOG(ERROR) << "GPU memory sink closed with incomplete transfer. Expected " << config_.size
                 << " bytes, but only " << covered << " bytes were written.";
      return absl::OutOfRangeError(
          "incomplete GPU transfer: bytes written do not match expected total");
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loader
