#include "core/store/replica/collective/local_batched_load.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/replica/collective/device_steps.h"
#include "core/store/replica/collective/local_batched_plan.h"
#include "core/store/replica/collective/remapped_source.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

// Order of one load: the declines of the switch, the prerequisites, job building and the plan come
// before the first write; then the destination bytes no job covers are zeroed, the direct pass
// pumps the merged segments and replays the repeats on the device, and the dim1 passes run one
// after the other (pump into the pack buffer, close, 2-D copy, synchronise). A dim1 job the pack
// loader cannot take declines the load after the direct pass has written.

namespace marrowgate::store::replica {
namespace {

using common::memory::GpuDeviceMemory;
using common::memory::PinnedBufferPool;
using common::memory::StreamingPinnedBuffer;

constexpr int32_t kPumpConcurrency = 4;

// The runtime's CPU executor for one pump.
common::Executor::KeepAlive pump_executor() { return whole_source_runtime().cpu_executor(); }

absl::StatusOr<std::shared_ptr<StreamingPinnedBuffer>> streaming_buffer(
    const std::shared_ptr<PinnedBufferPool>& pool, std::chrono::milliseconds wait,
    const std::string& context) {
  auto buffer = std::make_shared<StreamingPinnedBuffer>(kLocalBatchedStreamingChunks,
                                                        pool->chunk_size(), pool);
  MG_RETURN_IF_ERROR(buffer->initialize(wait, context));
  return buffer;
}

// A sink into [base, base + size) of one device: a write outside it is refused, never made (work
// items name offsets from the base, and one past the buffer would write into other device memory).
// No write of this file reaches the bound: the direct pass writes the plan's segments, each a
// job's slice that building the jobs already kept inside the allocation, and a dim1 pass writes
// at most chunk_rows whole rows of at most pack_bytes. It stays as the guard of the device writes.
loader::GpuMemorySink::Config sink_config(uint64_t base, uint64_t size, int32_t device,
                                          std::shared_ptr<GpuDeviceMemory> keepalive) {
  loader::GpuMemorySink::Config c;
  c.device_ptr = reinterpret_cast<void*>(base);
  c.size = size;
  c.require_full_write = false;
  c.device_id = device;
  c.keepalive = std::move(keepalive);
  c.inflight_limit_enabled = true;
  c.max_inflight_bytes = 536870912;
  c.max_inflight_copies = 2;
  return c;
}

// The direct pass: the plan's segments pumped from the remapped source into the destination,
// then the repeats copied on the device. `elapsed` is the time from the pump's ranges to the end
// of the copies.
absl::Status run_direct_phase(const LocalBatchedPlan& plan, loader::SeekableSource& source,
                              const LocalBatchedLoadRequest& request, uint64_t limit,
                              const std::shared_ptr<PinnedBufferPool>& pool,
                              std::chrono::milliseconds wait, absl::Duration& elapsed) {
  std::vector<RemappedSource::Segment> table;
  table.reserve(plan.segments.size());
  for (const DirectSegment& s : plan.segments) {
    table.push_back({s.dst_offset, s.src_offset, s.dst_offset + s.length});
  }
  RemappedSource remapped(&source, std::move(table));
  MG_ASSIGN_OR_RETURN(
      std::shared_ptr<StreamingPinnedBuffer> buffer,
      streaming_buffer(pool, wait,
                       absl::StrCat("local_batched_direct artifact_id=", request.key.artifact_id)));
  loader::StreamingBufferAdapter adapter(buffer);
  loader::GpuMemorySink sink(
      sink_config(request.device_ptr, limit, request.device_id, request.gpu_allocation));
  const absl::Time start = absl::Now();
  const std::vector<loader::ByteRange> ranges = build_direct_pump_ranges(plan.segments);
  common::Executor::KeepAlive executor = pump_executor();
  // The pump closes the sink (which waits for its copies) and reports the close.
  MG_RETURN_IF_ERROR(loader::pump_ranges(remapped, sink, adapter, ranges.data(), ranges.size(),
                                         kPumpConcurrency, executor));
  MG_RETURN_IF_ERROR(
      run_direct_dedup_copies(plan.dedup_copies, request.device_ptr, request.device_id, limit));
  elapsed = absl::Now() - start;
  return absl::OkStatus();
}

}  // namespace

common::AsyncRuntime& whole_source_runtime() {
  // Destroyed at process exit, which drains it: work still queued runs before the threads go.
  static common::AsyncRuntime runtime(common::AsyncRuntime::Options{1, 8, "mw-whole-src"});
  return runtime;
}

LocalBatchedLoadResult local_batched_fallback(const std::string& artifact_id,
                                              const std::string& reason,
                                              const std::optional<absl::Status>& status) {
  std::string line = absl::StrCat("LOCAL_BATCHED_DISK_LOAD_FALLBACK artifact_id=", artifact_id,
                                  " reason=", reason);
  if (status.has_value()) absl::StrAppend(&line, " status=", status->ToString());
  LOG(WARNING) << line;
  return LocalBatchedLoadResult{false, absl::OkStatus(), reason};
}

absl::Status run_direct_dedup_copies(const std::vector<DedupCopy>& copies, uint64_t device_ptr,
                                     int32_t device_id, uint64_t limit) {
  if (copies.empty()) return absl::OkStatus();
  // Bounded by the allocation before any copy is queued: a copy past it would write into other
  // device memory. Unreachable from the direct load: both ends of a copy are slices of the same
  // length that building the jobs already kept inside the allocation (`limit` bytes from
  // device_ptr); it stays as the guard of the device copy.
  for (const DedupCopy& c : copies) {
    if (c.length > limit || c.from_dst_offset > limit - c.length ||
        c.to_dst_offset > limit - c.length) {
      return absl::InvalidArgumentError(absl::StrCat(
          "local batched device copy outside its destination: from=", c.from_dst_offset,
          " to=", c.to_dst_offset, " length=", c.length, " destination=", limit));
    }
  }
  return on_own_stream(device_id, [&](cuda::cudaStream_t stream) -> absl::Status {
    for (const DedupCopy& c : copies) {
      MG_RETURN_IF_ERROR(
          cuda::memcpy_async(reinterpret_cast<void*>(device_ptr + c.to_dst_offset),
                             reinterpret_cast<const void*>(device_ptr + c.from_dst_offset),
                             c.length, cuda::cudaMemcpyDeviceToDevice, stream));
    }
    return absl::OkStatus();
  });
}

absl::Status load_local_batched_dim1(const std::vector<CollectiveTensorJob>& jobs,
                                     loader::SeekableSource& source,
                                     std::shared_ptr<PinnedBufferPool> pool,
                                     std::chrono::milliseconds pinned_wait, uint64_t device_ptr,
                                     int32_t device_id, uint64_t pack_bytes) {
  if (jobs.empty()) return absl::OkStatus();
  // The streaming buffer is sized by the pool: without one it would be read through null. No
  // caller passes none: the direct load declines a null pool before its dim1 pass.
  if (pool == nullptr) return absl::InvalidArgumentError("local batched dim1 load needs a pool");
  MG_RETURN_IF_ERROR(cuda::set_device(device_id));
  auto pack = std::make_shared<GpuDeviceMemory>();
  MG_RETURN_IF_ERROR(pack->allocate(pack_bytes, device_id));
  const auto pack_base = reinterpret_cast<uint64_t>(pack->device_ptr);
  // The stream is synchronised on every path, so a failed pass's copy ends before the pack
  // buffer goes.
  return on_own_stream(device_id, [&](cuda::cudaStream_t pack_stream) -> absl::Status {
    MG_ASSIGN_OR_RETURN(
        std::shared_ptr<StreamingPinnedBuffer> buffer,
        streaming_buffer(pool, pinned_wait, absl::StrCat("local_batched_dim1 device=", device_id)));
    loader::StreamingBufferAdapter adapter(buffer);
    for (const CollectiveTensorJob& job : jobs) {
      if (job.kind != TensorJobKind::kDim1) continue;
      MG_RETURN_IF_ERROR(check_local_dim1_job(job));
      const ParticipantSlice& slice = job.slices[0];
      const uint64_t rows = job.shape[0];
      const uint64_t row_bytes = job.shape[1] * job.element_size;
      // Rows are packed whole: one larger than the pack buffer would be written past its end.
      if (row_bytes > pack_bytes) {
        return absl::UnimplementedError(
            absl::StrCat("local batched dim1 row exceeds the pack buffer: ", job.name));
      }
      const uint64_t col_bytes = slice.dst_bytes / rows;
      const uint64_t col_offset = job.element_size * slice.axis_start;
      const uint64_t chunk_rows = std::max<uint64_t>(1, pack_bytes / row_bytes);
      for (uint64_t r = 0; r < rows; r += chunk_rows) {
        const uint64_t n = std::min(chunk_rows, rows - r);
        RemappedSource rows_source(&source,
                                   {{0, job.source_offset + r * row_bytes, n * row_bytes}});
        loader::GpuMemorySink sink(sink_config(pack_base, pack_bytes, device_id, pack));
        MG_RETURN_IF_ERROR(buffer->reset_for_new_production());
        const std::vector<loader::ByteRange> ranges = split_range_four_ways(0, n * row_bytes);
        common::Executor::KeepAlive executor = pump_executor();
        MG_RETURN_IF_ERROR(loader::pump_ranges(rows_source, sink, adapter, ranges.data(),
                                               ranges.size(), kPumpConcurrency, executor));
        absl::Status copied = cuda::memcpy_2d_async(
            reinterpret_cast<void*>(device_ptr + slice.dst_offset + r * col_bytes), col_bytes,
            reinterpret_cast<const void*>(pack_base + col_offset), row_bytes, col_bytes, n,
            cuda::cudaMemcpyDeviceToDevice, pack_stream,
            "cudaMemcpy2DAsync( dst_ptr, static_cast<size_t>(col_bytes), src_ptr, "
            "static_cast<size_t>(row_bytes), static_cast<size_t>(col_bytes), "
            "static_cast<size_t>(chunk_rows), cudaMemcpyDeviceToDevice, pack_stream)");
        if (!copied.ok()) {
          LOG(ERROR) << "local_batched_dim1 2-D copy failed name=" << job.name << " rows=" << r
                     << "+" << n << ": " << copied;
          return copied;
        }
        // The next pass overwrites the pack buffer.
        MG_RETURN_IF_ERROR(cuda::stream_synchronize(pack_stream));
      }
    }
    return absl::OkStatus();
  });
}

LocalBatchedLoadResult load_local_batched_direct(const LocalBatchedLoadRequest& request,
                                                 std::shared_ptr<PinnedBufferPool> pool,
                                                 std::chrono::milliseconds pinned_wait) {
  const std::string& id = request.key.artifact_id;
  if (!request.settings.enable_local_batched_disk_load) {
    return LocalBatchedLoadResult{false, absl::OkStatus(), "strategy_disabled"};
  }
  // The destination's bytes from device_ptr to the end of its allocation: the bound of every write.
  // Without an allocation nothing bounds the writes: work items name offsets from device_ptr, and
  // an offset past the buffer would be a device write into other memory. Without a pool nothing
  // can stage them. The null pool and the null disk context are guards no caller reaches: the
  // replica's load controller runs this only for a plan the allocation stage made, whose replica
  // holds the runtime context's pool (the facade ends the process without one), and only with the
  // disk context the replica's loader found (none found, no batched load is asked for).
  const uint64_t limit = destination_limit(request.gpu_allocation.get(), request.device_ptr);
  if (request.disk_context == nullptr || request.work.items.empty() || request.device_ptr == 0 ||
      request.device_id < 0 || pool == nullptr || limit == 0) {
    return local_batched_fallback(id, "missing_prerequisites", std::nullopt);
  }
  CollectiveParticipant participant;
  participant.key = request.key;
  participant.rank = 0;
  participant.device_id = request.device_id;
  participant.device_ptr = request.device_ptr;
  participant.gpu_allocation = request.gpu_allocation;
  participant.disk_context = request.disk_context;
  participant.work = request.work;
  absl::StatusOr<std::vector<CollectiveTensorJob>> jobs =
      build_collective_tensor_jobs({participant});
  if (!jobs.ok()) {
    if (absl::IsUnimplemented(jobs.status())) {
      return local_batched_fallback(id, "unsupported_tensor_jobs", jobs.status());
    }
    return LocalBatchedLoadResult{true, jobs.status(), ""};
  }
  if (absl::Status s = check_local_batched_jobs(*jobs); !s.ok()) {
    return local_batched_fallback(id, "unsupported_tensor_jobs", s);
  }
  const LocalBatchedPlan plan = plan_local_batched_load(*jobs);
  if (!plan.eligible) return local_batched_fallback(id, plan.reason, std::nullopt);

  std::unique_ptr<loader::SeekableSource> files =
      std::make_unique<loader::MultiSafetensorsSource>(request.disk_context->safetensors_files);
  if (request.cancel_check) {
    files = std::make_unique<loader::CancellableSource>(std::move(files), request.cancel_check);
  }
  loader::SeekableSource& source = *files;
  const absl::Time start = absl::Now();
  auto failed = [](absl::Status s) { return LocalBatchedLoadResult{true, std::move(s), ""}; };
  // The alignment gaps between tensors are zeroed as the generic load writes them: left alone they
  // keep what the device memory held before (an earlier user's bytes), and the replica's bytes
  // differ from the artifact's.
  if (absl::Status s = zero_destination_bytes(uncovered_destination_bytes(plan.jobs, 0, limit),
                                              request.device_ptr, request.device_id);
      !s.ok()) {
    return failed(std::move(s));
  }
  absl::Duration direct = absl::ZeroDuration();
  if (!plan.segments.empty()) {
    if (absl::Status s = run_direct_phase(plan, source, request, limit, pool, pinned_wait, direct);
        !s.ok()) {
      return failed(std::move(s));
    }
  }
  const absl::Time t = absl::Now();
  absl::Status dim1 = load_local_batched_dim1(plan.dim1_jobs, source, pool, pinned_wait,
                                              request.device_ptr, request.device_id);
  if (absl::IsUnimplemented(dim1)) {
    return local_batched_fallback(id, "unsupported_dim1_executor", dim1);
  }
  if (!dim1.ok()) return failed(std::move(dim1));
  const absl::Duration dim1_time = absl::Now() - t;
  const LocalBatchedCounters& c = plan.counters;
  LOG(INFO) << "local_batched_disk_load timings: artifact_id=" << id
            << " direct_segments=" << plan.segments.size()
            << " direct_dedup_copies=" << plan.dedup_copies.size()
            << " replicated_jobs=" << c.replicated_jobs << " dim0_jobs=" << c.dim0_jobs
            << " dim1_jobs=" << c.dim1_jobs
            << " requested_source_bytes=" << c.requested_source_bytes
            << " unique_source_bytes=" << c.unique_source_bytes
            << " dedup_saving_bytes=" << c.dedup_saving_bytes
            << " direct_dedup_copy_bytes=" << c.dedup_copy_bytes
            << " direct_sec=" << seconds_text(direct) << " dim1_sec=" << seconds_text(dim1_time)
            << " total=" << seconds_text(absl::Now() - start);
  return LocalBatchedLoadResult{true, absl::OkStatus(), ""};
}

}  // namespace marrowgate::store::replica
