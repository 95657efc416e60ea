#include "core/store/replica/collective/collective_tensor_transfer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/collective/device_steps.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

// Ordering of one chunk of every job: the read into the pinned buffer, the host-to-device copy
// into the owner's staging buffer and the ready event on the H2D stream; the owner's clique stream
// (or, for dim1, the pack stream) waits for the event; the NCCL group (and the owner's own device
// copies) follow on the clique streams; every clique stream is synchronised before the pinned and
// staging buffers take the next chunk. So at most one chunk of a job is in flight, and a job that
// returns OK has written everything.

namespace marrowgate::store::replica {
namespace {

using cuda::cudaStream_t;

void* at(uint64_t base, uint64_t offset) { return reinterpret_cast<void*>(base + offset); }

// An NCCL group that is closed when it goes out of scope still open, so a job that fails between
// start and end never leaves its thread inside a group.
class NcclGroup {
 public:
  explicit NcclGroup(const cuda::NcclApi& api) : api_(api) {}
  NcclGroup(const NcclGroup&) = delete;
  NcclGroup& operator=(const NcclGroup&) = delete;
  ~NcclGroup() {
    if (open_) (void)api_.group_end();
  }
  absl::Status start() {
    MG_RETURN_IF_ERROR(nccl_status(api_, api_.group_start(), "ncclGroupStart"));
    open_ = true;
    return absl::OkStatus();
  }
  absl::Status end() {
    open_ = false;
    return nccl_status(api_, api_.group_end(), "ncclGroupEnd");
  }

 private:
  const cuda::NcclApi& api_;
  bool open_ = false;
};

// A job indexes the clique by participant and stages each chunk in the pinned and device staging
// buffers: a participant list longer than the clique, or an owner outside it, would read past the
// clique's members (a crash), a chunk larger than either buffer would write past it (memory
// corruption), and a chunk of 0 would never end the loop. The clique and owner check is a guard
// no caller reaches: every caller passes one destination per participant of the load whose
// clique was made from those participants, and an owner the plan chose among them (or 0); it
// stays as the jobs' own guard.
absl::Status check_staging(const OwnerStaging& s, const NcclClique& clique, size_t participants) {
  if (clique.members().size() != participants || s.owner < 0 ||
      static_cast<size_t>(s.owner) >= participants) {
    return absl::InvalidArgumentError("collective tensor job participants do not match its clique");
  }
  if (s.chunk_limit == 0 || s.chunk_limit > s.pinned_bytes || s.chunk_limit > s.device_staging_bytes) {
    return absl::InvalidArgumentError(absl::StrCat(
        "collective tensor job chunk limit exceeds its staging: chunk=", s.chunk_limit,
        " pinned=", s.pinned_bytes, " staging=", s.device_staging_bytes));
  }
  return absl::OkStatus();
}

// A job that fails may leave copies queued that read its pinned or staging buffer or write a
// destination, and its caller reuses or frees those once it returns: before returning the failure
// the job waits for the H2D stream, `extra` (the dim1 pack stream) and every clique stream. Their
// own errors add nothing to the job's.
void drain_after_failure(const OwnerStaging& s, int32_t owner_device, const NcclClique& clique,
                         cudaStream_t extra = nullptr) {
  if (cuda::set_device(owner_device).ok()) {
    (void)cuda::stream_synchronize(s.h2d_stream);
    if (extra != nullptr) (void)cuda::stream_synchronize(extra);
  }
  (void)synchronize_clique_streams(clique);
}

struct ChunkTimes {
  absl::Duration read, h2d, wait;
};

// Reads n bytes at `offset` into the pinned buffer, copies them to the owner's staging buffer and
// makes `stream` wait for that copy.
absl::Status stage_chunk(loader::SeekableSource& source, uint64_t offset, uint64_t n,
                         const OwnerStaging& s, int32_t owner_device, cudaStream_t stream,
                         ChunkTimes& t) {
  absl::Time mark = absl::Now();
  MG_RETURN_IF_ERROR(read_exact_at(source, offset, s.pinned, n));
  t.read += absl::Now() - mark;
  mark = absl::Now();
  MG_RETURN_IF_ERROR(cuda::set_device(owner_device));
  MG_RETURN_IF_ERROR(cuda::memcpy_async(at(s.device_staging, 0), s.pinned, n,
                                        cuda::cudaMemcpyHostToDevice, s.h2d_stream));
  MG_RETURN_IF_ERROR(cuda::event_record(s.ready_event, s.h2d_stream));
  t.h2d += absl::Now() - mark;
  mark = absl::Now();
  MG_RETURN_IF_ERROR(cuda::stream_wait_event(stream, s.ready_event));
  t.wait += absl::Now() - mark;
  return absl::OkStatus();
}

uint64_t destination(const CollectiveParticipant& p, const ParticipantSlice& s) {
  return p.device_ptr + s.dst_offset;
}

absl::Status send_bytes(const NcclClique& c, size_t member, const void* buffer, uint64_t n,
                        size_t peer) {
  const NcclClique::Member& m = c.members()[member];
  return nccl_status(c.api(),
                     c.api().send(buffer, n, cuda::kNcclUint8, static_cast<int>(peer), m.comm,
                                  m.stream),
                     "ncclSend");
}

absl::Status recv_bytes(const NcclClique& c, size_t member, void* buffer, uint64_t n, size_t peer) {
  const NcclClique::Member& m = c.members()[member];
  return nccl_status(c.api(),
                     c.api().recv(buffer, n, cuda::kNcclUint8, static_cast<int>(peer), m.comm,
                                  m.stream),
                     "ncclRecv");
}

// The owner's n bytes at `src` to member `to`'s `dst`: one send and its receive, in an open group.
absl::Status owner_to_member(const NcclClique& c, size_t owner, size_t to, const void* src,
                             void* dst, uint64_t n) {
  MG_RETURN_IF_ERROR(send_bytes(c, owner, src, n, to));
  return recv_bytes(c, to, dst, n, owner);
}

// Ends the chunk's group and waits for every clique stream, timing both.
absl::Status finish_chunk(NcclGroup& group, const NcclClique& clique, absl::Time issued,
                          absl::Duration& issue, absl::Duration& sync) {
  MG_RETURN_IF_ERROR(group.end());
  const absl::Time ended = absl::Now();
  issue += ended - issued;
  MG_RETURN_IF_ERROR(synchronize_clique_streams(clique));
  sync += absl::Now() - ended;
  return absl::OkStatus();
}

}  // namespace

absl::Status nccl_status(const cuda::NcclApi& api, cuda::ncclResult_t result,
                         const char* operation) {
  if (result == cuda::kNcclSuccess) return absl::OkStatus();
  return absl::InternalError(absl::StrCat(operation, ": ", cuda::nccl_error_text(api, result)));
}

absl::Status read_exact_at(loader::SeekableSource& source, uint64_t offset, void* buffer,
                           uint64_t n) {
  MG_ASSIGN_OR_RETURN(const uint64_t got, source.read_at(offset, buffer, n));
  if (got < n) {
    return absl::OutOfRangeError(
        absl::StrCat("short read: got=", got, " want=", n, " offset=", offset));
  }
  return absl::OkStatus();
}

absl::Status synchronize_clique_streams(const NcclClique& clique) {
  for (const NcclClique::Member& m : clique.members()) {
    MG_RETURN_IF_ERROR(cuda::set_device(m.device));
    MG_RETURN_IF_ERROR(cuda::stream_synchronize(m.stream));
  }
  return absl::OkStatus();
}

absl::Status execute_replicated_collective_tensor(
    const CollectiveTensorJob& job, const std::vector<CollectiveParticipant>& participants,
    loader::SeekableSource& source, NcclClique& clique, const OwnerStaging& staging) {
  MG_ASSIGN_OR_RETURN(const uint64_t base, tensor_source_offset(job));
  if (job.bytes == 0) return absl::OkStatus();
  MG_RETURN_IF_ERROR(check_staging(staging, clique, participants.size()));
  const cuda::NcclApi& api = clique.api();
  const size_t owner = static_cast<size_t>(staging.owner);
  const NcclClique::Member& root = clique.members()[owner];
  ChunkTimes t;
  absl::Duration issue, sync;
  const absl::Status loop = [&]() -> absl::Status {
    for (uint64_t off = 0; off < job.bytes; off += staging.chunk_limit) {
      const uint64_t n = std::min(staging.chunk_limit, job.bytes - off);
      MG_RETURN_IF_ERROR(stage_chunk(source, base + off, n, staging, root.device, root.stream, t));
      const absl::Time issued = absl::Now();
      NcclGroup group(api);
      MG_RETURN_IF_ERROR(group.start());
      for (size_t i = 0; i < participants.size(); ++i) {
        const NcclClique::Member& m = clique.members()[i];
        void* recv = at(destination(participants[i], job.slices[i]), off);
        const void* send = i == owner ? at(staging.device_staging, 0) : recv;
        MG_RETURN_IF_ERROR(nccl_status(api,
                                       api.broadcast(send, recv, n, cuda::kNcclUint8,
                                                     static_cast<int>(owner), m.comm, m.stream),
                                       "ncclBroadcast"));
      }
      MG_RETURN_IF_ERROR(finish_chunk(group, clique, issued, issue, sync));
    }
    return absl::OkStatus();
  }();
  if (!loop.ok()) drain_after_failure(staging, root.device, clique);
  return loop;
}

absl::Status execute_dim0_collective_tensor(
    const CollectiveTensorJob& job, const std::vector<CollectiveParticipant>& participants,
    loader::SeekableSource& source, NcclClique& clique, const OwnerStaging& staging,
    uint64_t* peer_bytes) {
  const absl::Time start = absl::Now();
  MG_ASSIGN_OR_RETURN(const uint64_t base, tensor_source_offset(job));
  if (job.bytes != 0) MG_RETURN_IF_ERROR(check_staging(staging, clique, participants.size()));
  const uint64_t row = dim0_row_bytes(job);
  const size_t owner = static_cast<size_t>(staging.owner);
  const NcclClique::Member& root = clique.members()[owner];
  ChunkTimes t;
  absl::Duration issue, sync, root_d2d;
  uint64_t chunks = 0, peer = 0;
  const absl::Status loop = [&]() -> absl::Status {
    for (uint64_t w = 0; w < job.bytes; w += staging.chunk_limit, ++chunks) {
      const uint64_t n = std::min(staging.chunk_limit, job.bytes - w);
      MG_RETURN_IF_ERROR(stage_chunk(source, base + w, n, staging, root.device, root.stream, t));
      const absl::Time issued = absl::Now();
      NcclGroup group(clique.api());
      MG_RETURN_IF_ERROR(group.start());
      for (size_t i = 0; i < participants.size(); ++i) {
        const ParticipantSlice& s = job.slices[i];
        const uint64_t first = s.axis_start * row;  // the job checks keep this inside the tensor
        const uint64_t lo = std::max(w, first);
        const uint64_t hi = std::min(w + n, first + s.dst_bytes);
        if (lo >= hi) continue;
        void* dst = at(destination(participants[i], s), lo - first);
        const void* src = at(staging.device_staging, lo - w);
        if (i == owner) {
          const absl::Time d = absl::Now();
          MG_RETURN_IF_ERROR(cuda::set_device(root.device));
          MG_RETURN_IF_ERROR(
              cuda::memcpy_async(dst, src, hi - lo, cuda::cudaMemcpyDeviceToDevice, root.stream));
          root_d2d += absl::Now() - d;
        } else {
          MG_RETURN_IF_ERROR(owner_to_member(clique, owner, i, src, dst, hi - lo));
          peer += hi - lo;
        }
      }
      MG_RETURN_IF_ERROR(finish_chunk(group, clique, issued, issue, sync));
    }
    return absl::OkStatus();
  }();
  if (!loop.ok()) {
    drain_after_failure(staging, root.device, clique);
    return loop;
  }
  if (peer_bytes != nullptr) *peer_bytes += peer;
  LOG(INFO) << "collective_dim0_job name=" << job.name << " bytes=" << job.bytes
            << " chunks=" << chunks << " read=" << seconds_text(t.read)
            << "s h2d=" << seconds_text(t.h2d) << "s wait_ready=" << seconds_text(t.wait)
            << "s issue=" << seconds_text(issue) << "s sync=" << seconds_text(sync)
            << "s root_d2d=" << seconds_text(root_d2d) << "s peer_transfer_bytes=" << peer
            << " total=" << seconds_text(absl::Now() - start) << "s";
  return absl::OkStatus();
}

absl::Status check_collective_dim1_job(const CollectiveTensorJob& job, uint64_t chunk_limit) {
  if (job.shape.size() != 2) return absl::UnimplementedError("dim1 collective tensor must be 2D");
  uint64_t row_bytes = 0;
  if (__builtin_mul_overflow(job.element_size, job.shape[1], &row_bytes) || row_bytes == 0) {
    return absl::InvalidArgumentError("dim1 collective tensor has zero row_bytes");
  }
  // One row is the smallest chunk: it must fit the pinned and staging buffers.
  if (row_bytes > chunk_limit) {
    return absl::FailedPreconditionError(absl::StrCat("dim1 collective tensor row of ", row_bytes,
                                                      " bytes exceeds the staging of ", chunk_limit,
                                                      " bytes: ", job.name));
  }
  // A slice's column width is dst_bytes / rows: where that is not its band of axis_count columns,
  // the packing copy would read other participants' columns or past the staged row (wrong data).
  const uint64_t rows = job.shape[0];
  for (const ParticipantSlice& s : job.slices) {
    if (s.dst_bytes == 0) continue;
    uint64_t band = 0, whole = 0;
    if (rows == 0 || __builtin_mul_overflow(s.axis_count, job.element_size, &band) ||
        __builtin_mul_overflow(band, rows, &whole) || whole != s.dst_bytes) {
      return absl::FailedPreconditionError(absl::StrCat(
          "dim1 collective slice bytes are not whole rows of its band: ", job.name));
    }
  }
  return absl::OkStatus();
}

void release_dim1_pack_state(Dim1PackState& pack) {
  if (pack.pack_stream != nullptr) {
    if (absl::Status s = cuda::set_device(pack.device); !s.ok()) {
      LOG(WARNING) << "failed to set device before destroying owner dim1 pack stream: " << s;
    } else if (absl::Status d = cuda::stream_destroy(pack.pack_stream); !d.ok()) {
      LOG(WARNING) << "failed to destroy owner dim1 pack stream: " << d;
    }
    pack.pack_stream = nullptr;
  }
  pack.pack_buffers.clear();
  pack.pack_capacity = 0;
}

absl::Status execute_dim1_collective_tensor(
    const CollectiveTensorJob& job, const std::vector<CollectiveParticipant>& participants,
    loader::SeekableSource& source, NcclClique& clique, const OwnerStaging& staging,
    Dim1PackState* given, uint64_t* peer_bytes) {
  const absl::Time start = absl::Now();
  MG_ASSIGN_OR_RETURN(const uint64_t base, tensor_source_offset(job));
  MG_RETURN_IF_ERROR(check_collective_dim1_job(job, staging.chunk_limit));
  MG_RETURN_IF_ERROR(check_staging(staging, clique, participants.size()));
  const size_t owner = static_cast<size_t>(staging.owner);
  const NcclClique::Member& root = clique.members()[owner];
  const uint64_t rows = job.shape[0];
  const uint64_t row_bytes = job.element_size * job.shape[1];
  const uint64_t rows_per_chunk = std::max<uint64_t>(1, staging.chunk_limit / row_bytes);
  std::vector<uint64_t> col_bytes(participants.size());
  for (size_t i = 0; i < participants.size(); ++i) {
    col_bytes[i] = job.slices[i].dst_bytes / std::max<uint64_t>(rows, 1);
  }

  Dim1PackState own;
  Dim1PackState& pack = given != nullptr ? *given : own;
  struct Release {
    Dim1PackState* state;
    ~Release() {
      if (state != nullptr) release_dim1_pack_state(*state);
    }
  } release{given != nullptr ? nullptr : &own};
  if (pack.pack_buffers.size() < participants.size()) pack.pack_buffers.resize(participants.size());
  uint64_t need = 0;
  for (size_t i = 0; i < participants.size(); ++i) {
    if (i != owner && col_bytes[i] != 0) need = std::max(need, rows_per_chunk * col_bytes[i]);
  }
  const absl::Time alloc_start = absl::Now();
  // Each member's buffer by its own size, not by one capacity for all: a member whose band was
  // empty in an earlier job has no buffer yet, or one sized for less, and the packing copy would
  // write through a null or too small buffer (a crash or memory corruption).
  for (size_t i = 0; i < participants.size(); ++i) {
    if (i == owner || col_bytes[i] == 0) continue;
    std::unique_ptr<common::memory::GpuDeviceMemory>& buffer = pack.pack_buffers[i];
    if (buffer != nullptr && buffer->size >= need) continue;
    MG_RETURN_IF_ERROR(cuda::set_device(root.device));
    auto grown = std::make_unique<common::memory::GpuDeviceMemory>();
    MG_RETURN_IF_ERROR(grown->allocate(need, root.device));
    buffer = std::move(grown);
    pack.pack_capacity = std::max(pack.pack_capacity, need);
  }
  if (pack.pack_stream == nullptr) {
    MG_RETURN_IF_ERROR(cuda::set_device(root.device));
    MG_RETURN_IF_ERROR(
        cuda::stream_create_with_flags(&pack.pack_stream, cuda::cudaStreamNonBlocking));
    pack.device = root.device;
  }
  const absl::Duration pack_alloc = absl::Now() - alloc_start;

  ChunkTimes t;
  absl::Duration packing, issue, sync;
  uint64_t chunks = 0, peer = 0;
  const absl::Status loop = [&]() -> absl::Status {
    for (uint64_t first_row = 0; first_row < rows; first_row += rows_per_chunk) {
      const uint64_t chunk_rows = std::min(rows - first_row, rows_per_chunk);
      MG_RETURN_IF_ERROR(stage_chunk(source, base + first_row * row_bytes, chunk_rows * row_bytes,
                                     staging, root.device, pack.pack_stream, t));
      absl::Time mark = absl::Now();
      for (size_t i = 0; i < participants.size(); ++i) {
        const ParticipantSlice& s = job.slices[i];
        if (col_bytes[i] == 0) continue;
        const void* src = at(staging.device_staging, job.element_size * s.axis_start);
        void* dst = nullptr;
        uint64_t pitch = col_bytes[i];
        if (i == owner) {
          pitch = s.dst_pitch != 0 ? s.dst_pitch : col_bytes[i];
          dst = at(destination(participants[i], s), pitch * first_row);
        } else {
          dst = pack.pack_buffers[i]->device_ptr;
        }
        absl::Status copied = cuda::memcpy_2d_async(
            dst, pitch, src, row_bytes, col_bytes[i], chunk_rows, cuda::cudaMemcpyDeviceToDevice,
            pack.pack_stream,
            i == owner
                ? "cudaMemcpy2DAsync( dst_ptr, static_cast<size_t>(dst_pitch_bytes), src_ptr, "
                  "static_cast<size_t>(row_bytes), static_cast<size_t>(col_bytes), "
                  "static_cast<size_t>(chunk_rows), cudaMemcpyDeviceToDevice, pack_stream)"
                : "cudaMemcpy2DAsync( pack_ptr, static_cast<size_t>(col_bytes), src_ptr, "
                  "static_cast<size_t>(row_bytes), static_cast<size_t>(col_bytes), "
                  "static_cast<size_t>(chunk_rows), cudaMemcpyDeviceToDevice, pack_stream)");
        if (!copied.ok()) {
          LOG(ERROR) << "collective_dim1_job pack copy failed name=" << job.name << " member=" << i
                     << ": " << copied;
          return copied;
        }
      }
      MG_RETURN_IF_ERROR(cuda::stream_synchronize(pack.pack_stream));
      packing += absl::Now() - mark;
      mark = absl::Now();
      NcclGroup group(clique.api());
      MG_RETURN_IF_ERROR(group.start());
      for (size_t j = 0; j < participants.size(); ++j) {
        const ParticipantSlice& s = job.slices[j];
        if (j == owner || col_bytes[j] == 0) continue;
        if (s.dst_pitch != 0 && s.dst_pitch != col_bytes[j] && chunk_rows != 1) {
          return absl::UnimplementedError(
              "collective dim1 peer receive does not support strided destinations");
        }
        const uint64_t pitch = s.dst_pitch != 0 ? s.dst_pitch : col_bytes[j];
        const uint64_t x = chunk_rows * col_bytes[j];
        MG_RETURN_IF_ERROR(owner_to_member(clique, owner, j, pack.pack_buffers[j]->device_ptr,
                                           at(destination(participants[j], s), pitch * first_row),
                                           x));
        peer += x;
      }
      MG_RETURN_IF_ERROR(finish_chunk(group, clique, mark, issue, sync));
      ++chunks;
    }
    return absl::OkStatus();
  }();
  if (!loop.ok()) {
    drain_after_failure(staging, root.device, clique, pack.pack_stream);
    return loop;
  }
  if (peer_bytes != nullptr) *peer_bytes += peer;
  LOG(INFO) << "collective_dim1_job name=" << job.name << " bytes=" << job.bytes << " rows=" << rows
            << " rows_per_chunk=" << rows_per_chunk << " chunks=" << chunks
            << " pack_alloc=" << seconds_text(pack_alloc) << "s read=" << seconds_text(t.read)
            << "s h2d=" << seconds_text(t.h2d + t.wait) << "s pack=" << seconds_text(packing)
            << "s issue=" << seconds_text(issue) << "s sync=" << seconds_text(sync)
            << "s peer_transfer_bytes=" << peer << " total=" << seconds_text(absl::Now() - start)
            << "s";
  return absl::OkStatus();
}

std::vector<OwnerRankWorkspace> make_owner_rank_workspaces(size_t count) {
  std::vector<OwnerRankWorkspace> w(count);
  return w;
}

void destroy_owner_rank_workspaces(std::vector<OwnerRankWorkspace>& workspaces) {
  for (OwnerRankWorkspace& w : workspaces) {
    if (w.device >= 0) {
      auto destroy = [&](const char* what, auto handle, auto destroy_fn) {
        if (handle == nullptr) return;
        if (absl::Status s = cuda::set_device(w.device); !s.ok()) {
          LOG(WARNING) << "failed to set device before destroying owner " << what << ": " << s;
        } else if (absl::Status d = destroy_fn(handle); !d.ok()) {
          LOG(WARNING) << "failed to destroy owner " << what << ": " << d;
        }
      };
      destroy("ready event", w.ready_event, cuda::event_destroy);
      destroy("H2D stream", w.h2d_stream, cuda::stream_destroy);
      destroy("dim1 pack stream", w.pack.pack_stream, cuda::stream_destroy);
    }
    w.ready_event = nullptr;
    w.h2d_stream = nullptr;
    w.pack.pack_stream = nullptr;
    w.pack.pack_buffers.clear();
    w.pack.pack_capacity = 0;
    w.staging.reset();
    w.staging_bytes = 0;
  }
}

}  // namespace marrowgate::store::replica
