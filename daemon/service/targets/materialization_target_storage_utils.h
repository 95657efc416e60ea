#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "core/store/records/device_key.h"
#include "core/store/records/target_storage_binding.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/records/target_storage_binding.h"
#include "daemon/state/handles/region_registry.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace marrowgate::store::loader {
class SeekableSource;
}  // namespace marrowgate::store::loader

namespace marrowgate::daemon {
class IServiceStore;
namespace v2 {
class StorageEntry;
class TargetLayout;
class TargetTensorOffset;
}  // namespace v2
}  // namespace marrowgate::daemon

// Memory that local clients registered as regions, prepared for the daemon to write into or read
// out of: the two front doors that check a caller's target layout (the generic region target of
// MaterializeIntoTarget and MaterializeIntoMappedTarget, the byte-artifact layouts of
// BatchGetIntoRegion and BatchPutIfAbsentFromRegion), the preparation that references and maps
// every distinct region once, the per-artifact lookups over byte-artifact layouts and the
// activation of stable local backings (peers read a daemon-managed shared region in place). And
// the channels from this daemon to peer daemons.
//
// Ownership. A preparation takes one registry reference per distinct region, held by its shared
// lease state, and one more per storage entry over a HOST_SHARED region, held by that entry's
// region keepalive (the reference a stable local backing keeps while the communicator holds it).
// Each binding's `keepalive` holds the lease state, the region's CUDA IPC mapping (VRAM) and the
// region keepalive: whoever keeps a binding (or a copy of it, a layout storage, a source span,
// a source opened over a layout) keeps its bytes mapped and referenced, whatever became of the
// preparation. The last holder releases the references, on whatever thread it drops them (a
// communicator thread included); a failed release is ignored (lease state) or logged as
// "stable_local_backing.keepalive_release_failed region_id=<id> status=<status>" (keepalive).
//
// Errors are InvalidArgument unless stated; those of the region registry, CUDA and the
// communication manager pass through unchanged. Nothing stays referenced after a failure.
// Preparations and layouts are not thread-safe; readers on several threads must not change them.
namespace marrowgate::daemon::materialization_target_storage {

using TargetStorageBinding = store::TargetStorageBinding;
using RegionKind = RegionRegistry::RegionKind;
using RegionInfo = RegionRegistry::RegionDescription;

// One per daemon, built once with the application; the pointers are not owned.
struct TargetStorageDeps {
  const store::replica::GpuUuidRegistry* gpu_uuid_registry = nullptr;
  RegionRegistry* region_registry = nullptr;
  // The store engine's communication manager; null: no stable local backing is ever activated.
  IServiceStore* communication_manager = nullptr;
};

// The regions one preparation references, released once by its last holder.
class TargetStorageLease {
 public:
  struct SharedState {
    RegionRegistry* registry = nullptr;
    std::vector<std::string> region_ids;  // in the order first met, one reference each
    SharedState() = default;
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;
    ~SharedState();
  };

  TargetStorageLease() = default;
  explicit TargetStorageLease(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

  // The referenced regions (empty for an empty lease); the target service poisons them after a
  // write that lost data.
  const std::vector<std::string>& region_ids() const;
  const std::shared_ptr<SharedState>& state() const { return state_; }

 private:
  std::shared_ptr<SharedState> state_;
};

// One distinct region of a preparation.
struct PreparedRegion {
  RegionInfo info;
  void* base = nullptr;  // VRAM: the mapping's device pointer; HOST_SHARED: the daemon's mapping
  // VRAM only: the daemon's mapping of the caller's memory, shared with the bindings' keepalives.
  std::shared_ptr<const void> ipc_mapping;
};

// The prepared storage entries of one target layout. Movable, not copyable; destroying it (or
// assigning over it) drops the bindings, then the regions' mappings, then the lease, each closing
// or releasing only when no copy of a binding still holds it.
class PreparedTargetStorage {
 public:
  PreparedTargetStorage() = default;
  PreparedTargetStorage(PreparedTargetStorage&& other) noexcept;
  PreparedTargetStorage& operator=(PreparedTargetStorage&& other) noexcept;
  PreparedTargetStorage(const PreparedTargetStorage&) = delete;
  PreparedTargetStorage& operator=(const PreparedTargetStorage&) = delete;
  ~PreparedTargetStorage() { clear_(); }

  // One per storage entry, in the order of the layout's storages.
  const std::vector<TargetStorageBinding>& bindings() const { return bindings_; }
  const TargetStorageLease& lease() const { return lease_; }
  const absl::flat_hash_map<std::string, PreparedRegion>& regions() const { return regions_; }

 private:
  friend absl::StatusOr<PreparedTargetStorage> prepare_target_storage(
      RegionRegistry& registry, const google::protobuf::RepeatedPtrField<v2::StorageEntry>&,
      int32_t pid);
  void clear_();

  TargetStorageLease lease_;
  absl::flat_hash_map<std::string, PreparedRegion> regions_;
  std::vector<TargetStorageBinding> bindings_;
};

// What the generic front door returns: the target device ({CPU, -1, ""} for HOST_SHARED layouts,
// the GPU `device_uuid` resolves to for VRAM layouts) and the prepared storage.
struct RequestTargetStorage {
  store::DeviceKey device;
  PreparedTargetStorage storage;
};

struct SlotToken {
  uint64_t slot_index = 0;
  uint64_t slot_generation = 0;
};

// One storage entry of a byte-artifact layout, at `logical_offset` of the layout's coalesced
// byte space (the storages follow each other in list order).
struct ByteArtifactRegionStorage {
  std::string storage_id;
  std::string region_id;
  uint64_t logical_offset = 0;
  uint64_t size_bytes = 0;
  RegionKind kind = RegionKind::kVram;
  int32_t host_region_class = 0;  // HostSharedRegionClass for HOST_SHARED, 0 for VRAM
  bool daemon_managed = false;
  void* data = nullptr;
  int32_t device_id = -1;
  // The binding's descriptor, region keepalive, lease and keepalive.
  std::optional<communicator::engine::StableLocalBackingDescriptor> stable_local_backing;
  std::shared_ptr<const void> region_keepalive;
  std::shared_ptr<const void> lease;
  std::shared_ptr<const void> keepalive;
};

// Where one requested byte artifact lies.
struct ByteArtifactRegionItem {
  uint64_t storage_index = 0;
  uint64_t storage_offset = 0;  // as the caller sent it: a coordinate of the coalesced space
  uint64_t logical_length = 0;
  uint64_t storage_relative_offset = 0;  // storage_offset minus the storage's logical_offset
  std::optional<SlotToken> slot_token;
};

struct ByteArtifactRegionLayout {
  PreparedTargetStorage storage;
  std::vector<ByteArtifactRegionStorage> storages;
  absl::flat_hash_map<std::string, ByteArtifactRegionItem> items;  // by artifact id
  int32_t device_id = -1;  // -1 for HOST_SHARED, else the first storage's device

  const std::vector<TargetStorageBinding>& bindings() const { return storage.bindings(); }
  const std::vector<std::string>& region_ids() const { return storage.lease().region_ids(); }
};

// A readable span of one byte artifact inside a HOST_SHARED source region.
struct HostSharedSourceSpan {
  const void* data = nullptr;
  uint64_t size_bytes = 0;
  std::string region_id;
  int32_t host_region_class = 0;
  bool daemon_managed = false;
  std::optional<SlotToken> slot_token;
  std::optional<communicator::engine::StableLocalBackingDescriptor> stable_local_backing;
  std::shared_ptr<const void> region_keepalive;
  std::shared_ptr<const void> lease;
  std::shared_ptr<const void> keepalive;
};

// Artifact id -> expected byte length (0: not known).
using RequestedByteArtifacts = absl::flat_hash_map<std::string, uint64_t>;

// The generic front door (MaterializeIntoTarget, MaterializeIntoMappedTarget), in order: the
// caller is local (PermissionDenied "<method> is local-only (loopback/UDS)"); pid >= 1 ("pid is
// required"); at least one storage entry; validate_region_target_layout;
// reject_allocator_backed_host_shared; `pid` is the caller (verify_caller_pid: PermissionDenied
// "pid=<pid> is not the calling process"); prepare_target_storage; then, with a communication
// manager, activate_stable_local_backings (a failure destroys the preparation). `method` is the
// RPC name used in messages.
absl::StatusOr<RequestTargetStorage> prepare_request_target_storage(
    const TargetStorageDeps& deps, absl::string_view peer, absl::string_view method,
    const v2::TargetLayout& layout, int32_t pid, absl::string_view device_uuid);

// The byte-artifact front door (BatchGetIntoRegion, BatchPutIfAbsentFromRegion): local caller,
// pid, build_byte_artifact_region_layout, then activate_region_layout_backings with a
// communication manager. The calls check the pid as the caller's before (verify_caller_pid).
absl::StatusOr<ByteArtifactRegionLayout> prepare_byte_artifact_region_layout(
    const TargetStorageDeps& deps, absl::string_view peer, absl::string_view method,
    const v2::TargetLayout& layout, int32_t pid, absl::string_view device_uuid,
    const RequestedByteArtifacts& requested);

// All entries VRAM regions of one GPU (the one device_uuid resolves to) or all HOST_SHARED
// regions with device_id -1 and no device_uuid. Returns the target device.
absl::StatusOr<store::DeviceKey> validate_region_target_layout(const TargetStorageDeps& deps,
                                                               const v2::TargetLayout& layout,
                                                               absl::string_view device_uuid);

// Allocator-class HOST_SHARED regions are usable only through byte-artifact layouts with slot
// tokens: "<method> does not support generic target validation for allocator-backed HOST_SHARED
// regions". Lookup failures pass through.
absl::Status reject_allocator_backed_host_shared(const RegionRegistry& registry,
                                                 const v2::TargetLayout& layout,
                                                 absl::string_view method);

// The byte-artifact layout rules, then prepare_target_storage, then the storages and the items
// (one per requested artifact: without offsets, the single artifact over the whole single
// storage; with offsets, each at its coordinate of the coalesced byte space, inside the storage it
// names). `gpu_uuid_registry` checks VRAM device ids against `device_uuid`.
absl::StatusOr<ByteArtifactRegionLayout> build_byte_artifact_region_layout(
    RegionRegistry& registry, const v2::TargetLayout& layout, int32_t pid,
    absl::string_view device_uuid, const RequestedByteArtifacts& requested,
    const store::replica::GpuUuidRegistry& gpu_uuid_registry =
        store::replica::GpuUuidRegistry::instance());
absl::StatusOr<RegionKind> validate_byte_artifact_region_kind(
    const v2::TargetLayout& layout, absl::string_view device_uuid,
    const store::replica::GpuUuidRegistry& gpu_uuid_registry =
        store::replica::GpuUuidRegistry::instance());

absl::StatusOr<RegionKind> storage_region_kind(const v2::StorageEntry& entry);
absl::StatusOr<std::string> storage_region_id(const v2::StorageEntry& entry);
absl::StatusOr<std::optional<SlotToken>> offset_slot_token(const v2::TargetTensorOffset& offset);

// References and maps every distinct region of `storages` once (VRAM: acquire_ref, the IPC
// handle opened on the entry's device with lazy peer access, the calling thread's device
// restored after; HOST_SHARED: the daemon's own mapping), checks each entry against its region
// (FailedPrecondition: "HOST_SHARED storage.device_id must be -1", "region device does not match
// storage device", "VRAM region exceeds its GPU allocation" when the region claims more than the
// memory its handle opens, "region-backed storage exceeds region bounds", "region base pointer is
// unavailable", "region-backed storage offset exceeds pointer arithmetic limits") and makes one
// binding per entry. Called by both front doors after validation, and by the owned-binding and
// assembly services over layouts they hold.
absl::StatusOr<PreparedTargetStorage> prepare_target_storage(
    RegionRegistry& registry, const google::protobuf::RepeatedPtrField<v2::StorageEntry>& storages,
    int32_t pid);

// Activates each distinct backing of the bindings once, in binding order, handing the
// communication manager the binding's region keepalive; the first failure ends the walk (backings
// activated before stay active). OK without doing anything when the manager runs no engine.
absl::Status activate_stable_local_backings(IServiceStore& manager,
                                            const std::vector<TargetStorageBinding>& bindings);
// The same over a layout's items; an item with a slot token and a length gives its backing that
// length as slot_bytes.
absl::Status activate_region_layout_backings(IServiceStore& manager,
                                             const ByteArtifactRegionLayout& layout);

// NotFound "artifact_id is not mapped in region layout" for an artifact without an item.
absl::StatusOr<std::pair<std::vector<TargetStorageBinding>, uint64_t>> bind_byte_artifact(
    const ByteArtifactRegionLayout& layout, absl::string_view artifact_id);
// A CPU memory source (HOST_SHARED) or a GPU memory source on the layout's device (VRAM) over the
// item's bytes; the source holds the storage's keepalive, so it reads valid memory for its life.
absl::StatusOr<std::shared_ptr<store::loader::SeekableSource>> open_byte_artifact_source(
    const ByteArtifactRegionLayout& layout, absl::string_view artifact_id);
absl::StatusOr<HostSharedSourceSpan> host_shared_source_span(const ByteArtifactRegionLayout& layout,
                                                             absl::string_view artifact_id);

// Largest message a peer channel sends or receives, both ways: 64 MiB.
inline constexpr int kPeerChannelMaxMessageBytes = 64 * 1024 * 1024;

// TLS material for outgoing peer channels. The texts are PEM contents, not paths: the daemon
// reads the configured server.grpc.tls files once at start and hands their contents here.
struct PeerTlsOptions {
  bool enabled = false;
  std::string cert_chain_pem;   // our certificate chain (contents of cert_file)
  std::string private_key_pem;  // its private key (contents of key_file)
  std::string root_certs_pem;   // CAs that sign peers' certificates (contents of client_ca_file);
                                // empty: gRPC's default roots
};

// Credentials for peer channels: insecure when TLS is off; otherwise SSL credentials with the
// given roots, and the certificate chain and key as our client certificate when both are set.
// Never falls back to insecure credentials while TLS is enabled. Errors: InvalidArgument when
// only one of the certificate chain and the private key is given; Internal when gRPC cannot
// build the credentials.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> make_peer_channel_credentials(
    const PeerTlsOptions& tls);

// A new channel to a peer daemon's API at `target` (a gRPC target, host:port) with send and
// receive limits of kPeerChannelMaxMessageBytes. Uses `credentials` when set and insecure
// credentials otherwise. Does not connect: connection errors show on the first call, whose
// deadline the caller sets on its own ClientContext. Channels are not cached.
std::shared_ptr<grpc::Channel> make_peer_daemon_channel(
    const std::string& target, std::shared_ptr<grpc::ChannelCredentials> credentials);

}  // namespace marrowgate::daemon::materialization_target_storage
