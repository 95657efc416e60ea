/*
 * Turns an artifact's bytes, or those of one of its views, into seekable sources that read from
 * bound GPU spans, from a replica loaded on this node, or from another node's memory keys. For an
 * assembly piece, control first asks whether its memory is on this node, then tries the replica
 * registry, and goes to the remote reader when the local lookup reports not found. Registry
 * lookups pass over replicas with verification pending and check that the bytes are loaded before
 * a source is built. Sources over local memory carry shared ownership of what they read, so they
 * can outlive the call that made them. The status code of a failure matters, because not-found
 * alone lets a piece move on from local to remote.
 */
#include "core/store/runtime/ingestion/facade/byte_sources.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/components/communication_manager.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/sources/remote_key_source.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/replica/local_replica_loader.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using replica::MemoryState;

// Both values are in milliseconds and are copied into the options of each remote source built at
// the end of this file.
constexpr int64_t kRemoteWaitSliceMs = 5000;
constexpr int64_t kRemotePendingLogIntervalMs = 30000;

// Compares against the room left above a, so the test itself cannot wrap. With a at the maximum
// minus 4, b = 4 still fits and b = 5 is reported as overflow.
bool add_overflows(uint64_t a, uint64_t b) { return b > std::numeric_limits<uint64_t>::max() - a; }

// Device address of a span's first byte; nullopt when the sum passes 64 bits.
std::optional<uint64_t> span_address(const BoundCanonicalSpan& span) {
  // The two sums are tested one after the other, since the first can fit while adding
  // storage_offset to it does not.
  if (add_overflows(span.base_ptr, span.mapping_base_offset)) return std::nullopt;
  const uint64_t a = span.base_ptr + span.mapping_base_offset;
  if (add_overflows(a, span.storage_offset)) return std::nullopt;
  return a + span.storage_offset;
}

// Presents spans that may sit on different devices and at unrelated addresses as one logical byte
// range, copying to host memory on demand. The spans are fixed at construction; the sequential
// cursor is the only state that changes.
class BoundCanonicalSource final : public loader::SeekableSource {
 public:
  BoundCanonicalSource(std::vector<BoundCanonicalSpan> spans, uint64_t total_size,
                       std::shared_ptr<const void> keepalive)
      : spans_(std::move(spans)), total_size_(total_size), keepalive_(std::move(keepalive)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    // The cursor moves only after read_at succeeds, so a failed read can be repeated from the same
    // position. read_at never touches the cursor, so positional reads do not disturb sequential
    // ones. The cursor has no lock, so concurrent calls to read need outside ordering.
    MG_ASSIGN_OR_RETURN(const uint64_t n, read_at(cursor_, dst, len));
    cursor_ += n;
    return n;
  }
  uint64_t total_bytes() override { return total_size_; }

  // Copies span by span until the clamped length is done, so a success is short only at the end of
  // the source. With spans covering 0-59 and 60-99, a read of 30 bytes at offset 50 takes 10 from
  // the first and 20 from the second. On an error, dst may already hold the bytes of earlier
  // steps.
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (offset >= total_size_ || len == 0) return 0;
    // The offset is known to be below total_size_ here, so the subtraction cannot wrap. With a
    // total of 100, asking for 20 bytes at offset 90 gives 10.
    const uint64_t clamped = std::min(len, total_size_ - offset);
    uint64_t remaining = clamped;
    uint64_t cursor = offset;
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (remaining > 0) {
      const BoundCanonicalSpan* span = nullptr;
      for (const BoundCanonicalSpan& s : spans_) {
        // Subtracting after the lower-bound test avoids computing the span's end. A zero-length
        // span never matches, and if spans overlap the first one listed wins. The search restarts
        // for each step, so spans need not be sorted by logical offset.
        if (s.logical_offset <= cursor && cursor - s.logical_offset < s.logical_length) {
          span = &s;
          break;
        }
      }
      // Gaps between spans are not rejected when the source is made; they surface here, once a
      // read reaches an uncovered byte.
      if (span == nullptr) {
        return absl::FailedPreconditionError("bound canonical source is missing byte coverage");
      }
      const uint64_t local_offset = cursor - span->logical_offset;
      // Limits the copy to one span, because the next logical byte may be at another address or on
      // another device. The span match guarantees at least one byte, so the loop always advances.
      const uint64_t take = std::min(span->logical_length - local_offset, remaining);
      // Checked at creation: the span's whole device range has a 64-bit address.
      const uint64_t src = *span_address(*span) + local_offset;
      // The guard is scoped to one step, as the next span may name another device. It stays in
      // force through the synchronize call below, so that call applies to the device just copied
      // from.
      cuda::DeviceGuard guard(span->device);
      MG_RETURN_IF_ERROR(guard.status());
      absl::Status copied =
          cuda::memcpy(out, reinterpret_cast<const void*>(src), take, cuda::cudaMemcpyDeviceToHost);
      if (!copied.ok()) {
        LOG(ERROR) << "bound canonical source memcpy failed cursor=" << cursor
                   << " local_offset=" << local_offset << " take=" << take
                   << " span.logical_offset=" << span->logical_offset
                   << " span.logical_length=" << span->logical_length
                   << absl::StrFormat(
                          " span.base_ptr=0x%x span.mapping_base_offset=0x%x"
                          " span.storage_offset=0x%x src_addr=0x%x",
                          span->base_ptr, span->mapping_base_offset, span->storage_offset, src);
        return copied;
      }
      // Waits for the device before the bytes are counted as delivered; a failure here fails the
      // whole read.
      MG_RETURN_IF_ERROR(cuda::device_synchronize());
      out += take;
      cursor += take;
      remaining -= take;
    }
    return clamped;
  }

 private:
  const std::vector<BoundCanonicalSpan> spans_;
  const uint64_t total_size_;
  const std::shared_ptr<const void> keepalive_;  // the binding allocation, when the caller gave it
  uint64_t cursor_ = 0;
};

// Requires both the loaded state and a usable first pointer, as either alone does not show that
// there are bytes to read. The empty test must come before front(), which is undefined on an empty
// vector.
bool location_loaded(const replica::Replica& r, MemoryLocation location) {
  if (r.get_memory_state(location) != MemoryState::kLoaded) return false;
  const std::vector<void*> pointers = r.get_pointer(location);
  return !pointers.empty() && pointers.front() != nullptr;
}

// Replicas whose bytes have not passed their verification are not served.
bool servable(const replica::Replica& r) { return !r.verification_pending(); }

}  // namespace

// The order of the tests matters: the null test guards the two calls after it. Callers rely on a
// true result before they use the communicator.
bool communication_enabled(const std::shared_ptr<components::CommunicationManager>& manager) {
  return manager != nullptr && manager->initialized() && manager->communicator() != nullptr;
}

// The wrapped source must not be null, since the forwarding methods dereference it without a test.
ForwardingSource::ForwardingSource(std::shared_ptr<loader::SeekableSource> inner)
    : inner_(std::move(inner)) {}

absl::StatusOr<uint64_t> ForwardingSource::read(void* dst, uint64_t len) {
  return inner_->read(dst, len);
}
uint64_t ForwardingSource::total_bytes() { return inner_->total_bytes(); }
absl::StatusOr<uint64_t> ForwardingSource::read_at(uint64_t offset, void* dst, uint64_t len) {
  return inner_->read_at(offset, dst, len);
}
// The optional capabilities are forwarded as well as the plain reads, so a wrapped source keeps
// its host pointer and direct-write path instead of showing the base class's answers.
const uint8_t* ForwardingSource::host_data() { return inner_->host_data(); }
bool ForwardingSource::supports_direct_write() const { return inner_->supports_direct_write(); }
absl::StatusOr<uint64_t> ForwardingSource::direct_write(uint64_t src_offset, uint64_t dst_offset,
                                                        uint64_t length,
                                                        const loader::DirectWriteGrant& grant) {
  return inner_->direct_write(src_offset, dst_offset, length, grant);
}

LocalReplicaSource::LocalReplicaSource(std::shared_ptr<replica::Replica> replica,
                                       std::shared_ptr<const void> hold,
                                       std::shared_ptr<loader::SeekableSource> inner)
    : ForwardingSource(std::move(inner)), replica_(std::move(replica)), hold_(std::move(hold)) {}

// The memory source goes before the memory it reads, and the memory before the replica.
LocalReplicaSource::~LocalReplicaSource() {
  // Explicit release is needed because C++ destroys a derived class's members before its base.
  // Left to the default order, the hold and the replica would go while the base still owned the
  // source reading from them.
  release_inner_();
  hold_.reset();
  replica_.reset();
}

// Lets an already built source be used where a loader is expected. A null source is accepted here
// and reported as a failed precondition by each method, so none of them depends on initialize
// having run first.
SharedSourceLoader::SharedSourceLoader(std::shared_ptr<loader::SeekableSource> source)
    : source_(std::move(source)) {}

absl::Status SharedSourceLoader::initialize() {
  if (source_ == nullptr) return absl::FailedPreconditionError("shared source is unavailable");
  return absl::OkStatus();
}
absl::StatusOr<uint64_t> SharedSourceLoader::size_bytes() {
  if (source_ == nullptr) return absl::FailedPreconditionError("shared source is unavailable");
  return source_->total_bytes();
}
absl::StatusOr<std::unique_ptr<loader::SeekableSource>> SharedSourceLoader::open_source() {
  if (source_ == nullptr) return absl::FailedPreconditionError("shared source is unavailable");
  // Each call returns a new wrapper around the same shared source, so the caller gets the unique
  // ownership it asks for while the underlying source stays shared.
  return std::make_unique<SharedSeekableSource>(source_);
}

// Builds a source over a replica's memory and ties three lifetimes together: the reader, the hold
// on the memory and the replica. The loaded state is not tested here; the callers in this file do
// that with location_loaded first.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> make_local_replica_source(
    std::shared_ptr<replica::Replica> replica, MemoryLocation location, int32_t device_ordinal,
    uint64_t size) {
  if (replica == nullptr) {
    return absl::InvalidArgumentError("local replica source requires replica");
  }
  if (size == 0) return absl::InvalidArgumentError("local replica source requires non-zero size");
  const bool gpu = location == MemoryLocation::kGpu;
  // A source holds the memory it reads, so a release during a read frees nothing under it; and
  // it never reads past that memory.
  absl::StatusOr<HeldReplicaMemory> held =
      hold_replica_memory(*replica, gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu);
  // A failed hold and a hold that is too small both become a failed precondition, so the status of
  // the hold call is not passed on. Holding 4096 bytes is enough for a size of 4096 but not for
  // 4097.
  if (!held.ok() || held->bytes < size) {
    return absl::FailedPreconditionError(gpu ? "local replica GPU pointer unavailable"
                                             : "local replica CPU pointer unavailable");
  }
  std::shared_ptr<loader::SeekableSource> inner;
  if (gpu) {
    // The memory source gets only the raw base pointer, which is why the hold has to travel with
    // it in the LocalReplicaSource below.
    inner = std::make_shared<loader::GpuMemorySource>(held->base, device_ordinal, size);
  } else {
    inner = std::make_shared<loader::CpuMemorySource>(held->base, size);
  }
  return std::make_shared<LocalReplicaSource>(std::move(replica), std::move(held->hold),
                                              std::move(inner));
}

// Validates the spans once, so that read_at can do its address arithmetic without further tests.
// The keepalive may be null, in which case the caller must keep the device memory alive for as
// long as the source is used.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> make_bound_canonical_source(
    const std::vector<BoundCanonicalSpan>& spans, uint64_t total_size,
    std::shared_ptr<const void> keepalive) {
  if (spans.empty())
    return absl::FailedPreconditionError("bound canonical source spans are missing");
  for (const BoundCanonicalSpan& span : spans) {
    const std::optional<uint64_t> address = span_address(span);
    // Tests the end of the range as well as its start, on both the device and the logical side.
    // read_at dereferences the result of span_address without looking, and that is valid only
    // because of this test.
    if (!address.has_value() || add_overflows(*address, span.logical_length) ||
        add_overflows(span.logical_offset, span.logical_length)) {
      return absl::InvalidArgumentError("bound canonical source span overflows 64 bits");
    }
  }
  return std::make_shared<BoundCanonicalSource>(spans, total_size, std::move(keepalive));
}

// Tells whether the spans form one unbroken run on a single device, so they can be treated as one
// start address and size. An empty optional means they do not, which is an ordinary answer; an
// error status means they do but their total disagrees with total_size.
absl::StatusOr<std::optional<BoundGpuRange>> contiguous_bound_gpu_range(
    const std::vector<BoundCanonicalSpan>& spans, uint64_t total_size) {
  if (spans.empty()) return std::optional<BoundGpuRange>();
  const int32_t device = spans.front().device;
  const std::optional<uint64_t> start = span_address(spans.front());
  if (!start.has_value()) return std::optional<BoundGpuRange>();
  uint64_t logical = 0;
  uint64_t address = *start;
  // Each span must begin exactly where the previous one ended, logically and in device memory, so
  // the order of the list counts. Spans of 0x100 bytes at 0x1000 and 0x1100, with logical offsets
  // 0 and 0x100, give a range at 0x1000 of size 0x200. Swapped in the list, the same spans give no
  // range.
  for (const BoundCanonicalSpan& span : spans) {
    const std::optional<uint64_t> at = span_address(span);
    if (span.device != device || span.logical_offset != logical || at != address ||
        add_overflows(logical, span.logical_length) ||
        add_overflows(address, span.logical_length)) {
      return std::optional<BoundGpuRange>();
    }
    logical += span.logical_length;
    address += span.logical_length;
  }
  if (logical != total_size) {
    return absl::FailedPreconditionError(
        "bound canonical gpu range size does not match canonical total size");
  }
  return std::optional<BoundGpuRange>(BoundGpuRange{device, *start, total_size});
}

// Picks the best loaded replica of the whole artifact, scoring 3 for a GPU with the wanted device
// id, 2 for the CPU and 1 for another GPU. If GPU 1 is wanted and the registry lists GPU 0, CPU
// and GPU 1, the choice moves through 1, 2 and 3. Equal scores keep the first one found.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_local_canonical_source(
    ReplicaInstanceRegistry& registry, std::string_view artifact_id,
    const DeviceKey& wanted_location, uint64_t required_size) {
  if (artifact_id.empty()) {
    return absl::InvalidArgumentError("local canonical source requires artifact_id");
  }
  if (required_size == 0) {
    return absl::InvalidArgumentError("local canonical source requires non-zero source_size");
  }
  int score = -1;
  std::shared_ptr<replica::Replica> chosen;
  loading::ReplicaKey chosen_key;
  for (const loading::ReplicaKey& key : registry.find_by_artifact(artifact_id)) {
    // A key with a view id names the bytes of a view, not the canonical bytes, so it cannot serve
    // here.
    if (key.view_id.has_value()) continue;
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    // A replica that cannot be looked up, verified or measured is skipped, so one unusable entry
    // does not hide a good one later in the list.
    if (!found.ok() || !servable(**found)) continue;
    absl::StatusOr<uint64_t> size = (*found)->artifact_size();
    if (!size.ok() || *size < required_size) continue;
    if (key.device.kind == DeviceKey::Kind::kGpu) {
      if (!location_loaded(**found, MemoryLocation::kGpu)) continue;
      const int candidate = key.device.device_id == wanted_location.device_id ? 3 : 1;
      if (candidate > score) {
        score = candidate;
        chosen = *std::move(found);
        chosen_key = key;
      }
    } else if (key.device.kind == DeviceKey::Kind::kCpu) {
      if (!location_loaded(**found, MemoryLocation::kCpu)) continue;
      // The CPU replaces nothing at all (-1) or a GPU with another id (1), but not an earlier CPU
      // (2) or the wanted GPU (3).
      if (score <= 1) {
        score = 2;
        chosen = *std::move(found);
        chosen_key = key;
      }
    }
  }
  if (chosen == nullptr) {
    return absl::NotFoundError(
        absl::StrCat("local canonical replica missing for artifact_id=", common::av(artifact_id)));
  }
  const bool gpu = chosen_key.device.kind == DeviceKey::Kind::kGpu;
  return make_local_replica_source(std::move(chosen),
                                   gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu,
                                   gpu ? chosen_key.device.device_id : -1, required_size);
}

// Waits for the handle, then prefers the exact replica it names. If that one is gone, pending
// verification, too small or not loaded, the search widens to the artifact's canonical replicas,
// where wanted_location takes part in the choice.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_ready_replica_source(
    ReplicaInstanceRegistry& registry, const loading::ReplicaHandle& handle,
    const DeviceKey& wanted_location, uint64_t required_size) {
  // Zero does not mean a quick poll: wait_replica_ready treats it as no time limit, so this blocks
  // until the replica is ready or has failed.
  MG_RETURN_IF_ERROR(wait_replica_ready(handle, absl::ZeroDuration()));
  const loading::ReplicaKey& key = handle.key;
  absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
  if (found.ok() && servable(**found)) {
    absl::StatusOr<uint64_t> size = (*found)->artifact_size();
    if (size.ok() && *size >= required_size) {
      if (key.device.kind == DeviceKey::Kind::kGpu &&
          location_loaded(**found, MemoryLocation::kGpu)) {
        return make_local_replica_source(*std::move(found), MemoryLocation::kGpu,
                                         key.device.device_id, required_size);
      }
      if (key.device.kind == DeviceKey::Kind::kCpu &&
          location_loaded(**found, MemoryLocation::kCpu)) {
        return make_local_replica_source(*std::move(found), MemoryLocation::kCpu, -1,
                                         required_size);
      }
    }
  }
  return open_local_canonical_source(registry, key.artifact_id, wanted_location, required_size);
}

// A handle without a ready signal counts as ready. A zero or negative timeout waits without limit;
// a positive one gives a deadline error if it runs out first.
absl::Status wait_replica_ready(const loading::ReplicaHandle& handle, absl::Duration timeout) {
  if (handle.ready == nullptr) return absl::OkStatus();
  if (timeout <= absl::ZeroDuration()) return handle.ready->wait();
  std::optional<absl::Status> status = handle.ready->wait_for(timeout);
  // An empty result means the time ran out. A present one is the replica's own outcome and may
  // itself be an error, so it is returned as it is.
  if (!status.has_value()) {
    return absl::DeadlineExceededError("replica did not reach ready state before timeout");
  }
  return *status;
}

// Decides whether the described memory belongs to this node. Node ids settle it when both sides
// have one, even if the addresses say otherwise; only when an id is missing do address and port
// decide. Without a local id or address the answer is no.
bool is_local_memory_info(const components::RemoteMemoryInfo& memory,
                          const TransportEndpoint& local) {
  if (local.source_node_id.empty() && local.source_address.empty()) return false;
  if (!local.source_node_id.empty() && !memory.node_id.empty()) {
    return local.source_node_id == memory.node_id;
  }
  if (local.source_address.empty() || memory.node_address.empty() ||
      local.source_address != memory.node_address) {
    return false;
  }
  // Port 0 on either side means unknown and matches any port. With equal addresses, 7000 and 0
  // match, while 7000 and 7001 do not.
  return local.source_port == 0 || memory.node_port == 0 || local.source_port == memory.node_port;
}

// Opens one piece of an assembly, preferring memory on this node to a transfer. Local memory needs
// no communicator, so a disabled one matters only when the piece has to come from elsewhere.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_piece_source(
    ReplicaInstanceRegistry& registry, std::string_view artifact_id,
    const AssemblyPieceSource& piece, const TransportEndpoint& endpoint,
    const std::shared_ptr<components::CommunicationManager>& communication,
    absl::Duration transport_wait, std::string_view requester_key) {
  const bool enabled = communication_enabled(communication);
  const components::RemoteMemoryInfo& memory = piece.transport.source;
  if (is_local_memory_info(memory, endpoint)) {
    const bool host = memory.memory_location == MemoryLocation::kCpu;
    // A CPU key carries no ordinal, hence -1 and an empty string, while a GPU key comes from the
    // registry's entry for the ordinal. It has to equal the key the replica was registered under
    // for the direct lookup to hit.
    const DeviceKey device =
        host ? DeviceKey{DeviceKey::Kind::kCpu, -1, ""}
             : replica::GpuUuidRegistry::instance().gpu_location(memory.device_id);
    absl::StatusOr<std::shared_ptr<loader::SeekableSource>> local =
        open_local_view_source(registry, artifact_id, piece.view_id, device, memory.memory_location,
                               memory.device_id, piece.view_size);
    // Only not-found leads on to the remote path. Other errors, such as a replica without loaded
    // bytes, go back to the caller, and so does not-found itself when communication is disabled.
    if (local.ok() || !absl::IsNotFound(local.status()) || !enabled) return local;
  }
  if (!enabled) return absl::FailedPreconditionError("Communication not enabled");
  return open_remote_view_source(communication, memory, piece.view_id, transport_wait,
                                 requester_key, artifact_id);
}

// Tries the exact key for the view first, then any other replica of the same view. Not-found is
// kept for the case where no servable replica exists, because open_piece_source reads it as leave
// to go remote.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_local_view_source(
    ReplicaInstanceRegistry& registry, std::string_view artifact_id, std::string_view view_id,
    const DeviceKey& device, MemoryLocation location, int32_t device_ordinal, uint64_t view_size) {
  // A view replica whose bytes have not passed their verification counts as absent: served, it
  // would hand out bytes nobody checked. One found whose location holds no loaded bytes is
  // refused as having no pointer: its host memory may exist but holds no view bytes yet, and
  // read it would give wrong bytes.
  const MemoryLocation at =
      location == MemoryLocation::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
  auto source_of = [&](std::shared_ptr<replica::Replica> replica)
      -> absl::StatusOr<std::shared_ptr<loader::SeekableSource>> {
    if (!location_loaded(*replica, at)) {
      return absl::FailedPreconditionError(at == MemoryLocation::kGpu
                                               ? "local replica GPU pointer unavailable"
                                               : "local replica CPU pointer unavailable");
    }
    return make_local_replica_source(std::move(replica), location, device_ordinal, view_size);
  };
  const loading::ReplicaKey key{std::string(artifact_id), std::string(view_id), device, 0};
  absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
  if (found.ok() && servable(**found)) return source_of(*std::move(found));
  // A lookup that failed for another reason ends the search. A missing replica, or one found with
  // verification pending, continues to the scan below.
  if (!found.ok() && !absl::IsNotFound(found.status())) return found.status();
  for (const loading::ReplicaKey& other : registry.find_by_artifact(artifact_id)) {
    // Comparing as optionals keeps canonical keys out: a key without a view id never equals one
    // that has a value, even an empty string.
    if (other.view_id != std::optional<std::string>(std::string(view_id))) continue;
    absl::StatusOr<std::shared_ptr<replica::Replica>> replica = registry.find(other);
    if (!replica.ok() || !servable(**replica)) continue;
    // The first servable match settles the result. If its bytes are not loaded, that error is
    // returned and later matches are not tried.
    return source_of(*std::move(replica));
  }
  return absl::NotFoundError(
      absl::StrCat("local replica missing for view_id=", common::av(view_id)));
}

// Checks the remote description before building a reader from it, so incomplete metadata fails
// here with the view id in the message.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_remote_view_source(
    const std::shared_ptr<components::CommunicationManager>& communication,
    const components::RemoteMemoryInfo& memory, std::string_view view_id,
    absl::Duration transport_wait, std::string_view requester_key, std::string_view artifact_id) {
  if (memory.remote_memory_keys.empty()) {
    return absl::FailedPreconditionError(
        absl::StrCat("remote memory keys missing for view_id=", common::av(view_id)));
  }
  // Keys and sizes are parallel lists in which entry i of one belongs to entry i of the other, so
  // differing lengths leave no valid pairing.
  if (memory.buffer_sizes.size() != memory.remote_memory_keys.size()) {
    return absl::FailedPreconditionError(
        absl::StrCat("buffer size mismatch for view_id=", common::av(view_id)));
  }
  if (!communication_enabled(communication)) {
    return absl::FailedPreconditionError("Communication not enabled");
  }
  // Must come before the cast to 16 bits below, which would silently wrap: 65536 would become port
  // 0.
  if (memory.node_port > std::numeric_limits<uint16_t>::max()) {
    return absl::InvalidArgumentError(
        absl::StrCat("remote node port out of range for view_id=", common::av(view_id)));
  }
  loader::RemoteKeySource::Options options;
  options.communicator =
      std::make_shared<loader::CommunicatorRemoteReader>(communication->communicator());
  options.memory_keys = memory.remote_memory_keys;
  options.buffer_sizes = memory.buffer_sizes;
  options.producer_host = memory.node_address;
  options.producer_port = static_cast<uint16_t>(memory.node_port);
  options.remote_endpoint_id = memory.location_key;
  options.total_size = memory.memory_size;
  // The conversion drops fractions of a millisecond, so 1.5 ms becomes 1 and a wait below one
  // millisecond becomes a budget of 0.
  options.request_budget_ms = absl::ToInt64Milliseconds(transport_wait);
  options.wait_slice_ms = kRemoteWaitSliceMs;
  options.pending_log_interval_ms = kRemotePendingLogIntervalMs;
  options.artifact_id = std::string(artifact_id);
  options.authority_id = std::string(requester_key);
  return std::make_shared<loader::RemoteKeySource>(std::move(options));
}

}  // namespace marrowgate::store::runtime::ingestion
