#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/device_key.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/facade/transport_endpoint.h"

namespace marrowgate::store::replica {
class Replica;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::components {
class CommunicationManager;
}  // namespace marrowgate::store::components

namespace marrowgate::store::runtime {
class ReplicaInstanceRegistry;
}  // namespace marrowgate::store::runtime

// The byte sources the materialization facade reads already-resident bytes through: replicas of
// this daemon (canonical or view, GPU or host), a canonical byte space inside a client binding's
// GPU allocation, and the pieces of an assembly, local or on the peer that holds them.
//
// NotFound from an opener means no local bytes were found: callers fall back to the next way.
// Sources are used by one thread at a time (the sequential cursor is unsynchronised); the
// openers may be called from any thread (the registry is thread-safe).
namespace marrowgate::store::runtime::ingestion {

struct AssemblyPieceSource;

// Passes every read, and direct writes, to another source, whose cursor it shares.
class ForwardingSource : public loader::SeekableSource {
 public:
  explicit ForwardingSource(std::shared_ptr<loader::SeekableSource> inner);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override;
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;
  const uint8_t* host_data() override;
  bool supports_direct_write() const override;
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const loader::DirectWriteGrant& grant) override;

 protected:
  // Drops the inner source ahead of what a subclass keeps alive for it.
  void release_inner_() { inner_.reset(); }

 private:
  std::shared_ptr<loader::SeekableSource> inner_;
};

// A replica's memory at one location, read in place. The source holds the replica and the memory
// it reads (the GPU allocation, or a read pin of the host chunks), so a release or reload while it
// reads frees nothing under it. Reads are those of the memory sources: positioned, clamped at the
// end; host sources expose host_data.
class LocalReplicaSource final : public ForwardingSource {
 public:
  LocalReplicaSource(std::shared_ptr<replica::Replica> replica, std::shared_ptr<const void> hold,
                     std::shared_ptr<loader::SeekableSource> inner);
  ~LocalReplicaSource() override;

 private:
  std::shared_ptr<replica::Replica> replica_;
  std::shared_ptr<const void> hold_;  // the memory the inner source reads
};

// Another handle on a shared source; all handles on one source share its cursor.
class SharedSeekableSource final : public ForwardingSource {
 public:
  explicit SharedSeekableSource(std::shared_ptr<loader::SeekableSource> source)
      : ForwardingSource(std::move(source)) {}
};

// A loader whose sources are SharedSeekableSource handles on one source. Every call fails
// FailedPrecondition "shared source is unavailable" when the source is null.
class SharedSourceLoader final : public IArtifactLoader {
 public:
  explicit SharedSourceLoader(std::shared_ptr<loader::SeekableSource> source);

  absl::Status initialize() override;
  absl::StatusOr<uint64_t> size_bytes() override;
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override;

 private:
  std::shared_ptr<loader::SeekableSource> source_;
};

// Reads `replica` at `location` (kGpu: its device allocation on `device_ordinal`; any other
// location: its host memory). InvalidArgument for a null replica or a size of 0; FailedPrecondition
// "local replica GPU pointer unavailable" / "local replica CPU pointer unavailable" when the
// location holds no memory, or less than `size` bytes of it.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> make_local_replica_source(
    std::shared_ptr<replica::Replica> replica, common::memory::MemoryLocation location,
    int32_t device_ordinal, uint64_t size);

// One contiguous run of a canonical byte space inside a client binding's GPU allocation: canonical
// byte logical_offset + k is at device address base_ptr + mapping_base_offset + storage_offset + k.
struct BoundCanonicalSpan {
  int32_t device = 0;
  uint64_t base_ptr = 0;
  uint64_t mapping_base_offset = 0;
  uint64_t storage_offset = 0;
  uint64_t logical_offset = 0;
  uint64_t logical_length = 0;
};

struct BoundGpuRange {
  int32_t device = 0;
  uint64_t address = 0;
  uint64_t size = 0;

  friend bool operator==(const BoundGpuRange&, const BoundGpuRange&) = default;
};

// A source over bound spans (copied). FailedPrecondition "bound canonical source spans are
// missing" for none; InvalidArgument when a span's address or logical end passes 64 bits. Reads
// copy device to host span by span; a byte no span covers fails "bound canonical source is
// missing byte coverage". `keepalive`, when given, is held for the source's life: the binding
// allocation must outlive the source, and this is how a caller says so.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> make_bound_canonical_source(
    const std::vector<BoundCanonicalSpan>& spans, uint64_t total_size,
    std::shared_ptr<const void> keepalive = nullptr);

// The spans as one device range when they are contiguous in logical and device address order from
// logical offset 0 on one device; nullopt otherwise (and for no spans). FailedPrecondition "bound
// canonical gpu range size does not match canonical total size" when such spans cover a different
// size.
absl::StatusOr<std::optional<BoundGpuRange>> contiguous_bound_gpu_range(
    const std::vector<BoundCanonicalSpan>& spans, uint64_t total_size);

// The best loaded canonical replica of the artifact holding at least `required_size` bytes: a GPU
// replica on the wanted ordinal, else host memory, else a GPU on another ordinal. InvalidArgument
// for an empty id or a size of 0; NotFound "local canonical replica missing for artifact_id=<id>".
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_local_canonical_source(
    ReplicaInstanceRegistry& registry, std::string_view artifact_id,
    const DeviceKey& wanted_location, uint64_t required_size);

// Waits (without limit) for the handle's load, then reads its replica when it is loaded and big
// enough, else any local canonical replica of its artifact.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_ready_replica_source(
    ReplicaInstanceRegistry& registry, const loading::ReplicaHandle& handle,
    const DeviceKey& wanted_location, uint64_t required_size);

// OK without a ready signal; the signal's status; DeadlineExceeded "replica did not reach ready
// state before timeout" when `timeout` (> 0) passes first. A timeout <= 0 waits without limit.
absl::Status wait_replica_ready(const loading::ReplicaHandle& handle, absl::Duration timeout);

// Whether the manager is there, initialized and has a communicator.
bool communication_enabled(const std::shared_ptr<components::CommunicationManager>& manager);

// Whether a peer's memory lies on this node: equal node ids when both have one, else equal
// addresses with equal ports (a port of 0 on either side matches any).
bool is_local_memory_info(const components::RemoteMemoryInfo& memory,
                          const TransportEndpoint& local);

// A piece of an assembly: its local view replica when the transport names this node (falling back
// to the peer when that replica is gone and communication is enabled), else a remote-key source on
// the peer. FailedPrecondition "Communication not enabled" when the peer is needed and there is no
// communicator.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_piece_source(
    ReplicaInstanceRegistry& registry, std::string_view artifact_id,
    const AssemblyPieceSource& piece, const TransportEndpoint& endpoint,
    const std::shared_ptr<components::CommunicationManager>& communication,
    absl::Duration transport_wait, std::string_view requester_key);

// The view replica {artifact, view, device} (replica 0), else the first registered replica of that
// view on any device, read at the given location. NotFound "local replica missing for view_id=".
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_local_view_source(
    ReplicaInstanceRegistry& registry, std::string_view artifact_id, std::string_view view_id,
    const DeviceKey& device, common::memory::MemoryLocation location, int32_t device_ordinal,
    uint64_t view_size);

// A remote-key source over the memory keys of a granted replica. FailedPrecondition "remote memory
// keys missing for view_id=" / "buffer size mismatch for view_id=" / "Communication not enabled".
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_remote_view_source(
    const std::shared_ptr<components::CommunicationManager>& communication,
    const components::RemoteMemoryInfo& memory, std::string_view view_id,
    absl::Duration transport_wait, std::string_view requester_key, std::string_view artifact_id);

}  // namespace marrowgate::store::runtime::ingestion
