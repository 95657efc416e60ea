#include "core/store/replica/collective/concat_collective.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/collective/device_steps.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

// Ordering of a multi-block fragment's chunk: the host waits for the previous chunk's
// host-to-device copy (the pinned buffer is refilled only then); the read; the root stream waits
// for every rank's done event (the staging buffer is overwritten only after every copy that reads
// it); the host-to-device copy and the root event; each receiving stream waits for the root
// event, copies its blocks and records its done event.

namespace marrowgate::store::replica {
namespace {

void* at(uint64_t base, uint64_t offset) { return reinterpret_cast<void*>(base + offset); }

struct PeerAccessCache {
  absl::Mutex mu;
  absl::flat_hash_map<std::pair<int32_t, int32_t>, bool> answers ABSL_GUARDED_BY(mu);
};

PeerAccessCache& peer_access_cache() {
  static PeerAccessCache* const cache = new PeerAccessCache();
  return *cache;
}

struct JobCounters {
  uint64_t chunks = 0, peer_bytes = 0;
  absl::Duration read, h2d, issue, sync, root_d2d;
};

// The copies of `rows` staged blocks (block_bytes each, back to back at `src`) to a rank's
// destination: one pitched copy to dst (blocks `stride` apart), or, where the rank's blocks are
// scattered over storages, one copy per piece of each block (`first` the rank's first block).
// `context` names the copy site in a refusal of the pitched copy.
absl::Status copy_blocks(uint64_t src, uint64_t dst, uint64_t block_bytes, uint64_t stride,
                         uint64_t rows, const std::vector<std::vector<ConcatBlockSpan>>& spans,
                         uint64_t first, cuda::cudaStream_t stream, std::string_view context) {
  if (spans.empty()) {
    absl::Status copied =
        cuda::memcpy_2d_async(at(dst, 0), stride, at(src, 0), block_bytes, block_bytes, rows,
                              cuda::cudaMemcpyDeviceToDevice, stream, context);
    if (!copied.ok()) LOG(ERROR) << "concat block copy failed: " << copied;
    return copied;
  }
  for (uint64_t k = 0; k < rows; ++k) {
    for (const ConcatBlockSpan& p : spans[first + k]) {
      MG_RETURN_IF_ERROR(cuda::memcpy_async(reinterpret_cast<void*>(p.device_ptr),
                                            at(src, k * block_bytes + p.block_offset), p.length,
                                            cuda::cudaMemcpyDeviceToDevice, stream));
    }
  }
  return absl::OkStatus();
}

class ConcatJobRun {
 public:
  ConcatJobRun(const MappedConcatJob& job, loader::SeekableSource& source, NcclClique& clique,
               const OwnerStaging& staging, const MaterializationStrategySettings& settings,
               ConcatRemoteWorkspace& workspace)
      : job_(job),
        source_(source),
        clique_(clique),
        staging_(staging),
        settings_(settings),
        workspace_(workspace),
        root_device_(job.ranks.empty() ? -1 : job.ranks[0].device_id) {}

  ~ConcatJobRun() {
    // A dedicated stream and event may still have work queued after a failure.
    if (dedicated_stream_ != nullptr || dedicated_event_ != nullptr) {
      if (cuda::set_device(root_device_).ok()) {
        if (dedicated_stream_ != nullptr) {
          (void)cuda::stream_synchronize(dedicated_stream_);
          (void)cuda::stream_destroy(dedicated_stream_);
        }
        if (dedicated_event_ != nullptr) (void)cuda::event_destroy(dedicated_event_);
      }
    }
  }

  absl::Status run() {
    const absl::Time start = absl::Now();
    workspace_.root_device = root_device_;
    const size_t n = job_.ranks.size();
    if (workspace_.buffers.size() < n) workspace_.buffers.resize(n);
    if (workspace_.done_events.size() < n) workspace_.done_events.resize(n, nullptr);
    if (workspace_.event_devices.size() < n) workspace_.event_devices.resize(n, -1);
    if (workspace_.event_recorded.size() < n) workspace_.event_recorded.resize(n, false);
    for (const ConcatFragment& f : job_.fragments) {
      MG_RETURN_IF_ERROR(f.prefix_count == 1 ? single_range(f) : multi_range(f));
    }
    const absl::Time mark = absl::Now();
    MG_RETURN_IF_ERROR(cuda::set_device(root_device_));
    MG_RETURN_IF_ERROR(cuda::stream_synchronize(staging_.h2d_stream));
    MG_RETURN_IF_ERROR(synchronize_clique_streams(clique_));
    c_.sync += absl::Now() - mark;
    if (dedicated_event_ != nullptr) {
      MG_RETURN_IF_ERROR(cuda::set_device(root_device_));
      MG_RETURN_IF_ERROR(cuda::event_destroy(std::exchange(dedicated_event_, nullptr)));
    }
    if (dedicated_stream_ != nullptr) {
      MG_RETURN_IF_ERROR(cuda::set_device(root_device_));
      MG_RETURN_IF_ERROR(cuda::stream_destroy(std::exchange(dedicated_stream_, nullptr)));
    }
    LOG(INFO) << "collective_concat_dim0_job name=" << job_.name
              << " fragments=" << job_.fragments.size() << " prefix_count=" << job_.prefix_count
              << " chunk_count=" << c_.chunks << " read=" << seconds_text(c_.read)
              << "s h2d=" << seconds_text(c_.h2d) << "s issue=" << seconds_text(c_.issue)
              << "s sync=" << seconds_text(c_.sync) << "s root_d2d=" << seconds_text(c_.root_d2d)
              << "s peer_transfer_bytes=" << c_.peer_bytes
              << " total=" << seconds_text(absl::Now() - start) << "s";
    return absl::OkStatus();
  }

  uint64_t peer_bytes() const { return c_.peer_bytes; }

 private:
  cuda::cudaStream_t stream(size_t r) const { return clique_.members()[r].stream; }

  // Reads `count` blocks at source offset `offset` and stages them on the root's device.
  absl::Status chunk_head(uint64_t offset, uint64_t bytes) {
    if (h2d_pending_) {
      // The previous host-to-device copy reads the pinned buffer until its event completes.
      MG_RETURN_IF_ERROR(cuda::set_device(root_device_));
      MG_RETURN_IF_ERROR(cuda::event_synchronize(staging_.ready_event));
      h2d_pending_ = false;
    }
    absl::Time mark = absl::Now();
    MG_RETURN_IF_ERROR(read_exact_at(source_, offset, staging_.pinned, bytes));
    c_.chunks++;
    c_.read += absl::Now() - mark;
    mark = absl::Now();
    MG_RETURN_IF_ERROR(cuda::set_device(root_device_));
    if (done_pending_) {
      for (size_t r = 0; r < job_.ranks.size(); ++r) {
        if (workspace_.done_events[r] != nullptr && workspace_.event_recorded[r]) {
          MG_RETURN_IF_ERROR(
              cuda::stream_wait_event(staging_.h2d_stream, workspace_.done_events[r]));
        }
      }
    }
    MG_RETURN_IF_ERROR(cuda::memcpy_async(at(staging_.device_staging, 0), staging_.pinned, bytes,
                                          cuda::cudaMemcpyHostToDevice, staging_.h2d_stream));
    MG_RETURN_IF_ERROR(cuda::event_record(staging_.ready_event, staging_.h2d_stream));
    h2d_pending_ = true;
    c_.h2d += absl::Now() - mark;
    return absl::OkStatus();
  }

  absl::Status multi_range(const ConcatFragment& f) {
    MG_ASSIGN_OR_RETURN(const uint64_t base, tensor_source_offset(f.source));
    if (f.src_block_bytes == 0) return absl::OkStatus();
    const size_t n = job_.ranks.size();
    if (n == 0 || f.rank_src_start.size() < n || f.rank_src_end.size() < n) {
      return absl::InvalidArgumentError("concat fragment has empty global source range");
    }
    const int64_t first = *std::min_element(f.rank_src_start.begin(), f.rank_src_start.begin() + n);
    const int64_t last = *std::max_element(f.rank_src_end.begin(), f.rank_src_end.begin() + n);
    // A negative first row would read before the tensor (wrong data).
    if (first >= last || first < 0) {
      return absl::InvalidArgumentError("concat fragment has empty global source range");
    }
    // Rows stay rows: each rank's P blocks of K rows, its first row a whole number of blocks
    // past the smallest one; block g of the fragment starts at row first + g * K. Rows that are
    // not whole blocks would be cut across blocks and land in the wrong places (wrong data).
    // A guard no planned job reaches: the concat planner keeps a fragment only when every
    // participant has P blocks of the first's K rows and its first row on a block boundary, and
    // the expert planner's blocks are one row each, P rows per participant.
    const uint64_t p = f.prefix_count;
    const int64_t k =
        p == 0 ? 0 : (f.rank_src_end[0] - f.rank_src_start[0]) / static_cast<int64_t>(p);
    bool whole = k > 0 && f.src_block_bytes % static_cast<uint64_t>(k) == 0;
    for (size_t r = 0; whole && r < n; ++r) {
      whole = f.rank_src_end[r] - f.rank_src_start[r] == k * static_cast<int64_t>(p) &&
              (f.rank_src_start[r] - first) % k == 0;
    }
    if (!whole) return absl::InvalidArgumentError("concat fragment rows are not whole blocks");
    // The pinned and staging buffers hold one chunk: a block larger than that cannot be staged
    // whole, and staging it would write past both buffers (memory corruption).
    if (f.src_block_bytes > staging_.chunk_limit) {
      return absl::FailedPreconditionError("concat block exceeds the staging chunk");
    }
    const uint64_t row_bytes = f.src_block_bytes / static_cast<uint64_t>(k);
    const uint64_t blocks = static_cast<uint64_t>((last - first) / k);
    // A wrapped source offset would read the wrong bytes (wrong data).
    uint64_t start = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(first), row_bytes, &start) ||
        __builtin_add_overflow(start, base, &start)) {
      return absl::OutOfRangeError("concat fragment source offset overflows");
    }
    bool peer_copy = true;
    for (size_t r = 1; r < n && peer_copy; ++r) {
      peer_copy = ensure_peer_access(root_device_, job_.ranks[r].device_id);
    }
    const uint64_t per_chunk = std::max<uint64_t>(1, staging_.chunk_limit / f.src_block_bytes);
    for (uint64_t c = 0; c < blocks; c += per_chunk) {
      const uint64_t count = std::min(per_chunk, blocks - c);
      MG_RETURN_IF_ERROR(chunk_head(start + c * f.src_block_bytes, count * f.src_block_bytes));
      done_pending_ = false;
      for (size_t r = 0; r < n; ++r) {
        const uint64_t own = static_cast<uint64_t>((f.rank_src_start[r] - first) / k);
        const uint64_t lo = std::max(own, c), hi = std::min(own + p, c + count);
        if (lo >= hi) continue;
        MG_RETURN_IF_ERROR(rank_copies(f, r, staging_.device_staging + (lo - c) * f.src_block_bytes,
                                       lo - own, hi - lo, peer_copy));
      }
    }
    return absl::OkStatus();
  }

  // Blocks [local, local + rows) of rank r's run from the staged `src`.
  absl::Status rank_copies(const ConcatFragment& f, size_t r, uint64_t src, uint64_t local,
                           uint64_t rows, bool peer_copy) {
    const int32_t device = job_.ranks[r].device_id;
    const uint64_t dst = f.rank_dst_ptr[r] + f.dst_block_stride_bytes * local;
    const auto& spans = f.rank_block_spans[r];
    MG_RETURN_IF_ERROR(cuda::stream_wait_event(stream(r), staging_.ready_event));
    if (r == 0) {
      const absl::Time mark = absl::Now();
      MG_RETURN_IF_ERROR(cuda::set_device(device));
      MG_RETURN_IF_ERROR(copy_blocks(
          src, dst, f.src_block_bytes, f.dst_block_stride_bytes, rows, spans, local, stream(0),
          "cudaMemcpy2DAsync( dst_ptr, static_cast<size_t>(fragment.dst_block_stride_bytes), "
          "src_ptr, static_cast<size_t>(block_bytes), static_cast<size_t>(block_bytes), rows, "
          "cudaMemcpyDeviceToDevice, clique.stream(root_rank))"));
      MG_RETURN_IF_ERROR(prepare_done_event(workspace_, 0, device));
      MG_RETURN_IF_ERROR(cuda::event_record(workspace_.done_events[0], stream(0)));
      workspace_.event_recorded[0] = true;
      done_pending_ = true;
      c_.root_d2d += absl::Now() - mark;
      return absl::OkStatus();
    }
    if (!peer_copy) {
      return absl::UnimplementedError("concat strided fallback without peer-copy is unsupported");
    }
    const absl::Time mark = absl::Now();
    const uint64_t bytes = rows * f.src_block_bytes;
    MG_RETURN_IF_ERROR(prepare_done_event(workspace_, r, device));
    MG_RETURN_IF_ERROR(ensure_remote_workspace_buffer(workspace_, job_, r, bytes));
    const uint64_t recv = reinterpret_cast<uint64_t>(workspace_.buffers[r]->device_ptr);
    MG_RETURN_IF_ERROR(cuda::set_device(device));
    MG_RETURN_IF_ERROR(
        cuda::memcpy_peer_async(at(recv, 0), device, at(src, 0), root_device_, bytes, stream(r)));
    c_.peer_bytes += bytes;
    MG_RETURN_IF_ERROR(copy_blocks(
        recv, dst, f.src_block_bytes, f.dst_block_stride_bytes, rows, spans, local, stream(r),
        "cudaMemcpy2DAsync( dst_ptr, static_cast<size_t>(fragment.dst_block_stride_bytes), "
        "recv_ptr, static_cast<size_t>(block_bytes), static_cast<size_t>(block_bytes), rows, "
        "cudaMemcpyDeviceToDevice, clique.stream(static_cast<int>(rank)))"));
    MG_RETURN_IF_ERROR(cuda::event_record(workspace_.done_events[r], stream(r)));
    workspace_.event_recorded[r] = true;
    done_pending_ = true;
    c_.issue += absl::Now() - mark;
    return absl::OkStatus();
  }

  absl::Status single_range(const ConcatFragment& f) {
    if (settings_.use_dedicated_single_range_concat_stream && dedicated_stream_ == nullptr) {
      MG_RETURN_IF_ERROR(cuda::set_device(root_device_));
      MG_RETURN_IF_ERROR(
          cuda::stream_create_with_flags(&dedicated_stream_, cuda::cudaStreamNonBlocking));
      MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&dedicated_event_, 2));
    }
    CollectiveTensorJob t = f.source;
    t.name = absl::StrCat(job_.name, "::", f.source.dtype, "::concat_dim0");
    t.kind = TensorJobKind::kDim0;
    t.slices.clear();
    std::vector<CollectiveParticipant> destinations = job_.ranks;
    for (size_t r = 0; r < destinations.size(); ++r) {
      if (r >= f.rank_dst_ptr.size() || f.rank_dst_ptr[r] == 0) {
        return absl::FailedPreconditionError(
            "concat lowered tensor job requires direct destination pointers");
      }
      if (r >= f.rank_src_end.size() || f.rank_src_end[r] - f.rank_src_start[r] <= 0) {
        return absl::InvalidArgumentError("concat lowered tensor job has empty rank slice");
      }
      destinations[r].device_ptr = f.rank_dst_ptr[r];
      ParticipantSlice s;
      s.dst_bytes = f.dst_block_bytes;
      s.kind = TensorJobKind::kDim0;
      s.axis_start = static_cast<uint64_t>(f.rank_src_start[r]);
      s.axis_count = static_cast<uint64_t>(f.rank_src_end[r] - f.rank_src_start[r]);
      t.slices.push_back(s);
    }
    OwnerStaging s = staging_;
    if (dedicated_stream_ != nullptr) {
      s.h2d_stream = dedicated_stream_;
      s.ready_event = dedicated_event_;
    }
    uint64_t peer = 0;
    MG_RETURN_IF_ERROR(execute_dim0_collective_tensor(t, destinations, source_, clique_, s, &peer));
    c_.peer_bytes += peer;
    if (settings_.sync_after_single_range_concat_job) {
      MG_RETURN_IF_ERROR(cuda::set_device(root_device_));
      MG_RETURN_IF_ERROR(cuda::stream_synchronize(s.h2d_stream));
      MG_RETURN_IF_ERROR(synchronize_clique_streams(clique_));
    }
    return absl::OkStatus();
  }

  const MappedConcatJob& job_;
  loader::SeekableSource& source_;
  NcclClique& clique_;
  const OwnerStaging& staging_;
  const MaterializationStrategySettings& settings_;
  ConcatRemoteWorkspace& workspace_;
  const int32_t root_device_;
  JobCounters c_;
  bool h2d_pending_ = false;   // the last host-to-device copy may still read the pinned buffer
  bool done_pending_ = false;  // copies of the last chunk recorded done events
  cuda::cudaStream_t dedicated_stream_ = nullptr;
  cuda::cudaEvent_t dedicated_event_ = nullptr;
};

}  // namespace

ConcatRemoteWorkspace::~ConcatRemoteWorkspace() {
  for (size_t r = 0; r < done_events.size(); ++r) {
    if (done_events[r] == nullptr) continue;
    if (event_devices[r] >= 0) {
      if (absl::Status s = cuda::set_device(event_devices[r]); !s.ok()) {
        LOG(WARNING) << "failed to set device before destroying concat done event: " << s;
      }
    }
    // Copies recorded before the event may still write the rank's receive buffer.
    if (event_recorded[r]) (void)cuda::event_synchronize(done_events[r]);
    if (absl::Status s = cuda::event_destroy(done_events[r]); !s.ok()) {
      LOG(WARNING) << "failed to destroy concat done event: " << s;
    }
  }
  buffers.clear();
}

bool ensure_peer_access(int32_t source_device, int32_t peer_device) {
  if (source_device == peer_device) return true;
  PeerAccessCache& cache = peer_access_cache();
  const std::pair<int32_t, int32_t> key{source_device, peer_device};
  {
    absl::MutexLock lock(&cache.mu);
    auto it = cache.answers.find(key);
    if (it != cache.answers.end()) return it->second;
  }
  int can = 0;
  const bool answer =
      cuda::device_can_access_peer(&can, peer_device, source_device).ok() && can != 0;
  if (answer) {
    if (absl::Status s = cuda::enable_peer_access(peer_device, source_device); !s.ok()) {
      VLOG(1) << "enable_peer_access(dst,src) failed: " << s;
    }
    if (absl::Status s = cuda::enable_peer_access(source_device, peer_device); !s.ok()) {
      VLOG(1) << "enable_peer_access(src,dst) failed: " << s;
    }
  }
  absl::MutexLock lock(&cache.mu);
  cache.answers[key] = answer;
  return answer;
}

void reset_peer_access_cache() {
  PeerAccessCache& cache = peer_access_cache();
  absl::MutexLock lock(&cache.mu);
  cache.answers.clear();
}

absl::Status ensure_remote_workspace_buffer(ConcatRemoteWorkspace& w, const MappedConcatJob& job,
                                            size_t rank, uint64_t bytes) {
  if (bytes == 0 || rank == 0) return absl::OkStatus();
  std::unique_ptr<common::memory::GpuDeviceMemory>& buffer = w.buffers[rank];
  if (buffer != nullptr && buffer->size >= bytes) return absl::OkStatus();
  // Nothing may still write the buffer that is freed (a peer copy still queued on the rank's
  // stream would write freed device memory): the rank's copies end with its done event.
  if (w.done_events[rank] != nullptr && w.event_recorded[rank]) {
    MG_RETURN_IF_ERROR(cuda::set_device(w.event_devices[rank]));
    MG_RETURN_IF_ERROR(cuda::event_synchronize(w.done_events[rank]));
  }
  buffer = std::make_unique<common::memory::GpuDeviceMemory>();
  const int32_t device = job.ranks[rank].device_id;
  MG_RETURN_IF_ERROR(cuda::set_device(device));
  MG_RETURN_IF_ERROR(buffer->allocate(bytes, device));
  w.peak_buffer_bytes = std::max(w.peak_buffer_bytes, bytes);
  return absl::OkStatus();
}

absl::Status prepare_done_event(ConcatRemoteWorkspace& w, size_t rank, int32_t device) {
  if (w.done_events[rank] != nullptr && w.event_devices[rank] == device) return absl::OkStatus();
  if (w.done_events[rank] != nullptr) {
    // The root's next host-to-device copy waits on this event: destroyed while its copies are
    // still queued, the staging buffer could be overwritten under them (wrong data).
    MG_RETURN_IF_ERROR(cuda::set_device(w.event_devices[rank]));
    if (w.event_recorded[rank]) MG_RETURN_IF_ERROR(cuda::event_synchronize(w.done_events[rank]));
    MG_RETURN_IF_ERROR(cuda::event_destroy(w.done_events[rank]));
    w.done_events[rank] = nullptr;
    w.event_devices[rank] = -1;
  }
  MG_RETURN_IF_ERROR(cuda::set_device(device));
  MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&w.done_events[rank], 2));
  w.event_devices[rank] = device;
  w.event_recorded[rank] = false;
  return absl::OkStatus();
}

absl::Status execute_concat_dim0_job(const MappedConcatJob& job, loader::SeekableSource& source,
                                     NcclClique& clique, const OwnerStaging& staging,
                                     const MaterializationStrategySettings& settings,
                                     ConcatRemoteWorkspace& workspace, uint64_t* peer_bytes) {
  ConcatJobRun run(job, source, clique, staging, settings, workspace);
  absl::Status status = run.run();
  if (peer_bytes != nullptr) *peer_bytes += run.peer_bytes();
  return status;
}

}  // namespace marrowgate::store::replica
