/*
 * Turns the storage entries of a target layout into addresses this process can use, and places
 * byte artifacts at offsets inside them. The two request-level functions check the peer and pid,
 * validate the layout, take registry references and mappings through prepare_target_storage, and
 * register host-shared backings when a communication manager is supplied. A byte-artifact layout
 * owns its prepared storage and keeps each storage's holds beside its address, so later lookups
 * can cut out a binding, a readable source or a span. Those results share ownership of the holds
 * and may outlive the layout, but not the registry, which leases reach through a raw pointer.
 * Credentials and channels for peer daemons are built separately at the end.
 */
#include "daemon/service/targets/materialization_target_storage_utils.h"

// Preparation order (each step undone by destruction when a later one fails): a region's
// registry reference is recorded in the lease state the moment it is taken, so any failure after
// it releases it; a VRAM mapping is opened with the entry's device current and the thread's
// device restored; a HOST_SHARED entry takes its keepalive's reference last. Destruction closes
// mappings before the lease state releases the references they were opened under.

#include <cstdint>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_ipc.h"
#include "core/cuda/cuda_types.h"
#include "core/cuda/device_guard.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/service_store.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_target_storage {
namespace {

using StableLocalBackingDescriptor = communicator::engine::StableLocalBackingDescriptor;

absl::Status invalid(absl::string_view message) {
  return absl::InvalidArgumentError(message);
}
absl::Status precondition(absl::string_view message) {
  return absl::FailedPreconditionError(message);
}

// What keeps one binding's bytes valid: declared so that destruction drops the region keepalive,
// then closes the mapping, then releases the lease state's references.
struct BindingHold {
  // C++ destroys members in reverse declaration order, so the lease has to stay first: placed
  // below ipc_mapping, it could give the registry reference back while the mapping was still open.
  std::shared_ptr<TargetStorageLease::SharedState> lease;
  // Null for a HOST_SHARED binding, since prepare_region opens a mapping only for VRAM.
  std::shared_ptr<const void> ipc_mapping;
  // Null for a VRAM binding; a HOST_SHARED one holds a registry reference of its own here, besides
  // the one in the lease.
  std::shared_ptr<const void> region_keepalive;
};

// Carries only the identity and the memory kind the entry states. Device, offset and length stay
// in the entry, because several entries may name the same region with different ranges.
struct EntryRegion {
  std::string region_id;
  RegionKind kind = RegionKind::kVram;
};

// The region an entry names. `no_region` is the message for an entry naming none.
absl::StatusOr<EntryRegion> entry_region(const v2::StorageEntry& entry,
                                         absl::string_view no_region) {
  // An entry names its region in one of two forms: region_ref states a memory kind, while
  // vram_region_id implies VRAM. A region_ref with any other kind is refused rather than
  // defaulted, because the kind decides whether an IPC handle is opened or a host address is used.
  switch (entry.storage_source_case()) {
    case v2::StorageEntry::kRegionRef: {
      const v2::RegionRef& ref = entry.region_ref();
      if (ref.region_id().empty()) return invalid("region_ref.region_id must not be empty");
      if (ref.memory_kind() == v2::REGION_MEMORY_KIND_VRAM) {
        return EntryRegion{ref.region_id(), RegionKind::kVram};
      }
      if (ref.memory_kind() == v2::REGION_MEMORY_KIND_HOST_SHARED) {
        return EntryRegion{ref.region_id(), RegionKind::kHostShared};
      }
      return invalid("region_ref.memory_kind must be specified");
    }
    case v2::StorageEntry::kVramRegionId:
      if (entry.vram_region_id().empty()) return invalid("vram_region_id must not be empty");
      return EntryRegion{entry.vram_region_id(), RegionKind::kVram};
    // Also reached when the entry sets no source at all; the caller's message then tells which
    // kind of layout was being read.
    default:
      return invalid(no_region);
  }
}

// Opens the caller's memory with the entry's device current; the thread's device is restored.
// The region must not claim more than the allocation its handle opens: a client's declared size
// never leads a write past its own memory.
absl::StatusOr<cuda::IpcMapping> open_vram_region(const RegionInfo& info,
                                                  const std::string& handle, int32_t device_id) {
  cuda::DeviceGuard device(device_id);
  // Without the device current, the handle would be opened for whichever device the thread last
  // used, so a failed switch ends here before anything is mapped.
  MG_RETURN_IF_ERROR(device.status());
  MG_ASSIGN_OR_RETURN(cuda::IpcMapping mapping,
                      cuda::IpcMapping::open(handle, cuda::cudaIpcMemLazyEnablePeerAccess));
  // The size is compared only when the entry and the region agree on the device. When they differ,
  // entry_data refuses the entry right after this with a message about the device. With 1024 bytes
  // left to the end of the allocation, a region declaring 1024 passes and one declaring 1025 is
  // refused.
  if (info.device_id == device_id) {
    MG_ASSIGN_OR_RETURN(const uint64_t allocation, mapping.bytes_to_end());
    if (allocation < info.size_bytes) {
      return precondition(absl::StrCat("VRAM region exceeds its GPU allocation: region_id=",
                                       info.region_id, " size_bytes=", info.size_bytes,
                                       " allocation_bytes=", allocation));
    }
  }
  return mapping;
}

// Takes one registry reference for the region and finds its base address. prepare_target_storage
// calls it only for the first entry that names a region; later entries reuse the result, so the
// reference and the mapping are taken once per region.
absl::StatusOr<PreparedRegion> prepare_region(RegionRegistry& registry, const EntryRegion& ref,
                                              const v2::StorageEntry& entry, int32_t pid,
                                              TargetStorageLease::SharedState& lease) {
  PreparedRegion region;
  if (ref.kind == RegionKind::kVram) {
    MG_ASSIGN_OR_RETURN(region.info, registry.acquire_ref(ref.region_id, pid));
    lease.region_ids.push_back(ref.region_id);
    // Looked up and opened only once the reference is held and recorded, so the mapping's whole
    // life lies inside that of the reference.
    MG_ASSIGN_OR_RETURN(const std::string handle, registry.lookup_vram(ref.region_id));
    MG_ASSIGN_OR_RETURN(cuda::IpcMapping mapping,
                        open_vram_region(region.info, handle, entry.device_id()));
    // The address is read before the mapping moves into shared ownership. Each binding in this
    // region then shares the one mapping, which closes when its last holder goes.
    region.base = mapping.get();
    region.ipc_mapping = std::make_shared<cuda::IpcMapping>(std::move(mapping));
    return region;
  }
  // Activation takes the place of acquire_ref for host-shared memory: it too leaves one reference
  // to give back, which is why the id goes on the lease just as in the VRAM branch. The address
  // comes from the registry, so ipc_mapping stays null.
  MG_ASSIGN_OR_RETURN(RegionRegistry::StableLocalBacking backing,
                      registry.activate_stable_local_backing(ref.region_id, pid));
  lease.region_ids.push_back(ref.region_id);
  region.info = std::move(backing.description);
  region.base = backing.addr;
  return region;
}

// The entry's start inside its region.
absl::StatusOr<uint8_t*> entry_data(const PreparedRegion& region, const v2::StorageEntry& entry) {
  // Checked for each entry, not once per region: a later entry may reuse a prepared region while
  // stating another device.
  if (region.info.kind == RegionKind::kHostShared && entry.device_id() != -1) {
    return precondition("HOST_SHARED storage.device_id must be -1");
  }
  if (region.info.kind == RegionKind::kVram && region.info.device_id != entry.device_id()) {
    return precondition("region device does not match storage device");
  }
  const uint64_t offset = entry.mapping_base_offset();
  const uint64_t size = region.info.size_bytes;
  // Written as two comparisons so that offset + length is never computed and cannot wrap. For a
  // region of 4096 bytes and an offset of 1024, a length of 3072 fits exactly and 3073 is refused;
  // an offset of 4096 passes only with length 0.
  if (size < offset || size - offset < entry.storage_length()) {
    return precondition("region-backed storage exceeds region bounds");
  }
  if (region.base == nullptr) return precondition("region base pointer is unavailable");
  // The offset is unsigned 64-bit while pointer differences are signed, so a larger value could
  // not be added to the base as a valid step.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return precondition("region-backed storage offset exceeds pointer arithmetic limits");
  }
  return static_cast<uint8_t*>(region.base) + offset;
}

// Restates the descriptor in the manager's own type, turning the integer address back into a
// pointer. The spec owns nothing, which is why both callers pass the region keepalive beside it.
IServiceStore::StableLocalBackingSpec backing_spec(const StableLocalBackingDescriptor& d) {
  IServiceStore::StableLocalBackingSpec spec;
  spec.region_kind = d.region_kind;
  spec.backing_id = d.backing_id;
  spec.base = reinterpret_cast<void*>(d.backing_base_addr);
  spec.bytes = d.backing_bytes;
  spec.slot_bytes = d.slot_bytes;
  spec.location = d.device_kind;
  return spec;
}

// An item's backing as a peer reads it: slot-sized when the item is a slot.
std::optional<StableLocalBackingDescriptor> item_backing(
    const std::optional<StableLocalBackingDescriptor>& storage_backing,
    const ByteArtifactRegionItem& item) {
  // Edits a copy, so the storage's own descriptor and the other items in that storage are
  // unaffected. An item of 4096 bytes with a slot token yields slot_bytes 4096; without a token
  // the storage's value stays.
  std::optional<StableLocalBackingDescriptor> out = storage_backing;
  if (out.has_value() && item.slot_token.has_value() && item.logical_length != 0) {
    out->slot_bytes = item.logical_length;
  }
  return out;
}

// The pointer leads into layout.items, so it is good only while the layout lives and its items are
// unchanged. The callers here copy what they need before returning.
absl::StatusOr<const ByteArtifactRegionItem*> find_item(const ByteArtifactRegionLayout& layout,
                                                        absl::string_view artifact_id) {
  auto it = layout.items.find(artifact_id);
  if (it == layout.items.end()) {
    return absl::NotFoundError("artifact_id is not mapped in region layout");
  }
  return &it->second;
}

}  // namespace

// Runs when the last sharer of the lease goes, which may be a binding copied out long after the
// prepared storage was destroyed. Each id stands for one reference, so the list must gain exactly
// one element per reference taken. The extra references behind region_keepalive are not listed
// here, or they would be released twice.
TargetStorageLease::SharedState::~SharedState() {
  if (registry == nullptr) return;
  // Nothing can be done about a reference that will not go back: the region ends with its owner.
  for (const std::string& id : region_ids) registry->release_ref(id).IgnoreError();
}

// A default, moved-from or cleared lease has no state, so it answers with one shared empty vector.
// That vector is deliberately never freed, which keeps the returned reference valid even while
// statics are being destroyed at exit.
const std::vector<std::string>& TargetStorageLease::region_ids() const {
  static const std::vector<std::string>* const kNone = new std::vector<std::string>();
  return state_ != nullptr ? state_->region_ids : *kNone;
}

// Exchanging with empty values leaves the source visibly empty, so destroying it or assigning to
// it afterwards has nothing to release.
PreparedTargetStorage::PreparedTargetStorage(PreparedTargetStorage&& other) noexcept
    : lease_(std::exchange(other.lease_, {})),
      regions_(std::exchange(other.regions_, {})),
      bindings_(std::exchange(other.bindings_, {})) {}

PreparedTargetStorage& PreparedTargetStorage::operator=(PreparedTargetStorage&& other) noexcept {
  // Without this check a self-assignment would clear the object and then move the emptiness back
  // into it.
  if (this == &other) return *this;
  // The current holds go first, in closing order. Assigning straight over lease_ could release
  // references while regions_ still had mappings open under them.
  clear_();
  lease_ = std::exchange(other.lease_, {});
  regions_ = std::exchange(other.regions_, {});
  bindings_ = std::exchange(other.bindings_, {});
  return *this;
}

// The order matters: bindings give up their shares first, then regions_ closes the mappings it
// still owns, and only then does the lease let its references go. If a binding was copied
// elsewhere, the copy keeps its mapping and lease alive and the release waits for it.
void PreparedTargetStorage::clear_() {
  bindings_.clear();
  regions_.clear();
  lease_ = TargetStorageLease();
}

// Produces one binding per entry, in entry order; add_layout_storages pairs the two by index and
// depends on that. Entries naming the same region share one mapping and lease reference, yet each
// has its own range checked. An empty list gives an empty result.
absl::StatusOr<PreparedTargetStorage> prepare_target_storage(
    RegionRegistry& registry, const google::protobuf::RepeatedPtrField<v2::StorageEntry>& storages,
    int32_t pid) {
  // Declared before `out`, so on an early return `out` is destroyed first and closes its mappings,
  // and this last share of the lease releases the references afterwards.
  auto lease = std::make_shared<TargetStorageLease::SharedState>();
  lease->registry = &registry;
  PreparedTargetStorage out;
  out.lease_ = TargetStorageLease(lease);
  const size_t n = static_cast<size_t>(storages.size());
  out.regions_.reserve(n);
  // At most one id is recorded per entry, so recording a reference that was just taken never has
  // to grow the vector.
  lease->region_ids.reserve(n);
  out.bindings_.reserve(n);
  for (const v2::StorageEntry& entry : storages) {
    MG_ASSIGN_OR_RETURN(const EntryRegion ref,
                        entry_region(entry, "storage entry must reference a region"));
    // Two entries in one region therefore give one prepared region and two bindings that differ
    // only by offset and length.
    auto it = out.regions_.find(ref.region_id);
    if (it == out.regions_.end()) {
      MG_ASSIGN_OR_RETURN(PreparedRegion region,
                          prepare_region(registry, ref, entry, pid, *lease));
      it = out.regions_.emplace(ref.region_id, std::move(region)).first;
    }
    const PreparedRegion& region = it->second;
    MG_ASSIGN_OR_RETURN(uint8_t* const data, entry_data(region, entry));

    TargetStorageBinding binding;
    binding.base_ptr = reinterpret_cast<uint64_t>(data);
    binding.length = entry.storage_length();
    if (region.info.kind == RegionKind::kHostShared) {
      // Each HOST_SHARED binding takes one more reference, which its keepalive adopts at once, so
      // the region can be held without the whole lease. Two entries in one host-shared region end
      // with three references: one from activation, on the lease, and one per binding.
      MG_RETURN_IF_ERROR(registry.acquire_ref(ref.region_id, pid).status());
      binding.region_keepalive = adopt_region_reference(&registry, ref.region_id);
      StableLocalBackingDescriptor backing;
      backing.region_kind = StableLocalBackingDescriptor::kHostShared;
      backing.backing_id = ref.region_id;
      // The backing describes the whole region, not this entry's range: base and size come from
      // the region while base_ptr above includes the offset. Entries of one region thus carry the
      // same backing, which lets activation skip repeats by backing_id.
      backing.backing_base_addr = reinterpret_cast<uint64_t>(region.base);
      backing.backing_bytes = region.info.size_bytes;
      backing.device_kind = StableLocalBackingDescriptor::kCpuMemory;
      binding.stable_local_backing = std::move(backing);
    }
    binding.lease = lease;
    // Bundles everything the address depends on into one opaque pointer, so a consumer can hold
    // the bytes without knowing whether they are VRAM or host memory.
    binding.keepalive = std::make_shared<const BindingHold>(
        BindingHold{lease, region.ipc_mapping, binding.region_keepalive});
    out.bindings_.push_back(std::move(binding));
  }
  return out;
}

// Registers each distinct host-shared backing once. With the communication engine stopped it
// succeeds without registering anything, and bindings without a backing, which is how VRAM ones
// are built, are skipped. The first failure ends the loop and is returned.
absl::Status activate_stable_local_backings(IServiceStore& manager,
                                            const std::vector<TargetStorageBinding>& bindings) {
  if (!manager.communication_engine_running()) return absl::OkStatus();
  absl::flat_hash_set<std::string> done;
  for (const TargetStorageBinding& binding : bindings) {
    if (!binding.stable_local_backing.has_value()) continue;
    // insert reports false for an id already seen, so several bindings in one region lead to one
    // activation.
    if (!done.insert(binding.stable_local_backing->backing_id).second) continue;
    // The cast only drops const to fit the parameter type; the pointer passed still shares
    // ownership of the region reference.
    MG_RETURN_IF_ERROR(manager.activate_stable_local_backing(
        backing_spec(*binding.stable_local_backing),
        std::const_pointer_cast<void>(binding.region_keepalive)));
  }
  return absl::OkStatus();
}

// Walks the items rather than the storages, because the slot size registered with a backing comes
// from an item. A storage that no item points to is therefore not activated.
absl::Status activate_region_layout_backings(IServiceStore& manager,
                                             const ByteArtifactRegionLayout& layout) {
  if (!manager.communication_engine_running()) return absl::OkStatus();
  absl::flat_hash_set<std::string> done;
  for (const auto& [artifact_id, item] : layout.items) {
    const ByteArtifactRegionStorage& storage = layout.storages[item.storage_index];
    if (!storage.stable_local_backing.has_value()) continue;
    if (!done.insert(storage.stable_local_backing->backing_id).second) continue;
    // Dereferencing is valid here: item_backing returns a value whenever the storage has one,
    // which was checked above.
    MG_RETURN_IF_ERROR(manager.activate_stable_local_backing(
        backing_spec(*item_backing(storage.stable_local_backing, item)),
        std::const_pointer_cast<void>(storage.region_keepalive)));
  }
  return absl::OkStatus();
}

// Gives one artifact's range as a one-element binding list together with its length in bytes. An
// unknown artifact_id returns NotFound.
absl::StatusOr<std::pair<std::vector<TargetStorageBinding>, uint64_t>> bind_byte_artifact(
    const ByteArtifactRegionLayout& layout, absl::string_view artifact_id) {
  MG_ASSIGN_OR_RETURN(const ByteArtifactRegionItem* item, find_item(layout, artifact_id));
  const ByteArtifactRegionStorage& storage = layout.storages[item->storage_index];
  TargetStorageBinding binding;
  // storage.data already includes the entry's offset into its region, so only the offset relative
  // to the storage is added. For a storage at logical offset 1000 and an item at 1200, that is
  // 200, not 1200.
  binding.base_ptr = reinterpret_cast<uint64_t>(storage.data) + item->storage_relative_offset;
  binding.length = item->logical_length;
  binding.stable_local_backing = item_backing(storage.stable_local_backing, *item);
  // The holds are copied along with the address, so the binding stays usable after the layout is
  // gone.
  binding.region_keepalive = storage.region_keepalive;
  binding.lease = storage.lease;
  binding.keepalive = storage.keepalive;
  std::vector<TargetStorageBinding> out;
  out.push_back(std::move(binding));
  return std::make_pair(std::move(out), item->logical_length);
}

// Opens one artifact's range for reading and ties the memory's holds to the returned source, so
// the caller has nothing else to keep.
absl::StatusOr<std::shared_ptr<store::loader::SeekableSource>> open_byte_artifact_source(
    const ByteArtifactRegionLayout& layout, absl::string_view artifact_id) {
  MG_ASSIGN_OR_RETURN(const ByteArtifactRegionItem* item, find_item(layout, artifact_id));
  const ByteArtifactRegionStorage& storage = layout.storages[item->storage_index];
  if (storage.data == nullptr) return precondition("region layout base pointer is unavailable");
  const uint8_t* address = static_cast<const uint8_t*>(storage.data) + item->storage_relative_offset;
  // The source keeps the storage's bytes mapped and referenced for as long as it lives.
  struct Held {
    // Declared before the source so that it is destroyed after it; the source never outlives the
    // mapping it reads from.
    std::shared_ptr<const void> keepalive;
    std::unique_ptr<store::loader::SeekableSource> source;
  };
  auto held = std::make_shared<Held>();
  held->keepalive = storage.keepalive;
  if (storage.kind == RegionKind::kHostShared) {
    held->source = std::make_unique<store::loader::CpuMemorySource>(address, item->logical_length);
  } else {
    // layout.device_id serves for any VRAM storage, since a layout is accepted only when its
    // entries share one device.
    held->source = std::make_unique<store::loader::GpuMemorySource>(address, layout.device_id,
                                                                   item->logical_length);
  }
  // Taken before `held` is moved from. The pointer returned below addresses the source but counts
  // ownership of the whole Held, so dropping the last copy frees both.
  store::loader::SeekableSource* source = held->source.get();
  return std::shared_ptr<store::loader::SeekableSource>(std::move(held), source);
}

// Describes one artifact as directly readable host memory, along with the region identity, slot
// token and holds that go with it. Only items in daemon-managed HOST_SHARED regions qualify.
absl::StatusOr<HostSharedSourceSpan> host_shared_source_span(const ByteArtifactRegionLayout& layout,
                                                             absl::string_view artifact_id) {
  MG_ASSIGN_OR_RETURN(const ByteArtifactRegionItem* item, find_item(layout, artifact_id));
  const ByteArtifactRegionStorage& storage = layout.storages[item->storage_index];
  if (storage.kind != RegionKind::kHostShared) {
    return precondition("source layout item is not HOST_SHARED");
  }
  if (!storage.daemon_managed) {
    return precondition("HOST_SHARED source layout item is not daemon-managed");
  }
  if (storage.data == nullptr) {
    return precondition("HOST_SHARED source layout base pointer is unavailable");
  }
  // A zero length can get this far: a layout without offsets takes its item's length from the
  // storage, and that may be 0.
  if (item->logical_length == 0) return invalid("HOST_SHARED source layout item length must be > 0");
  // In an allocator region the item is a slot, and the token's index and generation say which one.
  // The layout builder asks for the token as well; checking again keeps the rule for a layout
  // filled in some other way.
  if (storage.host_region_class == v2::HOST_SHARED_REGION_CLASS_ALLOCATOR &&
      !item->slot_token.has_value()) {
    return precondition("allocator-backed HOST_SHARED source span requires slot token");
  }
  if (storage.lease == nullptr) return precondition("HOST_SHARED source span requires region keepalive");
  HostSharedSourceSpan span;
  span.data = static_cast<const uint8_t*>(storage.data) + item->storage_relative_offset;
  span.size_bytes = item->logical_length;
  span.region_id = storage.region_id;
  span.host_region_class = storage.host_region_class;
  span.daemon_managed = storage.daemon_managed;
  span.slot_token = item->slot_token;
  span.stable_local_backing = storage.stable_local_backing;
  // Same rule as item_backing; its test for a zero length is not needed because such items were
  // refused above.
  if (span.stable_local_backing.has_value() && item->slot_token.has_value()) {
    span.stable_local_backing->slot_bytes = item->logical_length;
  }
  span.region_keepalive = storage.region_keepalive;
  span.lease = storage.lease;
  span.keepalive = storage.keepalive;
  return span;
}


// Reports the kind the entry states and does not consult the registry, so it can be used before
// any reference is taken.
absl::StatusOr<RegionKind> storage_region_kind(const v2::StorageEntry& entry) {
  MG_ASSIGN_OR_RETURN(const EntryRegion ref,
                      entry_region(entry, "target_layout storages must reference a region"));
  return ref.kind;
}

absl::StatusOr<std::string> storage_region_id(const v2::StorageEntry& entry) {
  MG_ASSIGN_OR_RETURN(EntryRegion ref,
                      entry_region(entry, "target_layout storages must reference a region"));
  // The explicit move is needed because region_id is a member of a local, not a local itself; a
  // plain return would copy the string.
  return std::move(ref.region_id);
}

// Tests field presence rather than value, so index 0 with generation 0 is a real token. Index 3
// with generation 7 gives SlotToken{3, 7}, neither field gives an empty optional, and one without
// the other is an error.
absl::StatusOr<std::optional<SlotToken>> offset_slot_token(const v2::TargetTensorOffset& offset) {
  if (offset.has_slot_index() != offset.has_slot_generation()) {
    return invalid("target_layout.offset slot_index and slot_generation must be specified together");
  }
  if (!offset.has_slot_index()) return std::optional<SlotToken>();
  return std::optional<SlotToken>(SlotToken{offset.slot_index(), offset.slot_generation()});
}

// Decides which device a layout targets without taking any region, so a refusal here has nothing
// to undo. All entries must share one memory kind; VRAM entries must also share one device that
// matches device_uuid, while host-shared entries must state device -1 and leave device_uuid empty.
absl::StatusOr<store::DeviceKey> validate_region_target_layout(const TargetStorageDeps& deps,
                                                               const v2::TargetLayout& layout,
                                                               absl::string_view device_uuid) {
  if (layout.storages().empty()) {
    return invalid("target_layout must include at least one storage entry");
  }
  RegionKind layout_kind = RegionKind::kVram;
  int32_t vram_device = -1;
  for (int i = 0; i < layout.storages_size(); ++i) {
    const v2::StorageEntry& entry = layout.storages(i);
    MG_ASSIGN_OR_RETURN(const EntryRegion ref,
                        entry_region(entry, "target storage must reference a region"));
    // The first entry sets the kind and device the rest are compared with. Devices 0, 0, 1 fail at
    // the third entry.
    if (i == 0) {
      layout_kind = ref.kind;
      vram_device = entry.device_id();
    } else if (ref.kind != layout_kind) {
      return invalid("mixed VRAM and HOST_SHARED target layouts are not supported");
    }
    if (ref.kind == RegionKind::kHostShared) {
      if (entry.device_id() != -1) return invalid("HOST_SHARED storage.device_id must be -1");
      if (!device_uuid.empty()) {
        return invalid("device_uuid must be empty for pure HOST_SHARED target layouts");
      }
      continue;
    }
    if (entry.device_id() < 0) return invalid("storage.device_id must be >= 0");
    if (device_uuid.empty()) return invalid("device_uuid is required for VRAM target layouts");
    if (entry.device_id() != vram_device) return invalid("target_layout must use one VRAM device_id");
  }
  if (layout_kind == RegionKind::kHostShared) {
    // Host memory has no ordinal or uuid, hence -1 and an empty string.
    return store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""};
  }
  const store::replica::GpuUuidRegistry& gpus = deps.gpu_uuid_registry != nullptr
                                                    ? *deps.gpu_uuid_registry
                                                    : store::replica::GpuUuidRegistry::instance();
  const std::string_view uuid(device_uuid.data(), device_uuid.size());
  MG_RETURN_IF_ERROR(store::replica::check_managed_gpu_uuid(gpus, "device_uuid", uuid));
  store::DeviceKey device =
      store::replica::memory_location_from_request(gpus, store::DeviceKey::Kind::kGpu, uuid);
  // A guard no request reaches: the uuid is non-empty (checked above) and managed, and the device
  // manager registers only the ordinals 0..count-1 it enumerated, so a managed uuid always
  // resolves to a GPU with an ordinal of 0 or more.
  if (device.kind != store::DeviceKey::Kind::kGpu || device.device_id < 0) {
    return invalid("device_uuid must resolve to a GPU device");
  }
  // One comparison covers the whole layout, because the loop has already held each entry to
  // vram_device.
  if (device.device_id != vram_device) return invalid("storage.device_id does not match device_uuid");
  return device;
}

// The allocator class is known to the registry, not stated in the entry, so each HOST_SHARED
// region is looked up; a failed lookup is returned as it is. Entries in VRAM are passed over.
// `method` serves only to name the caller in the message.
absl::Status reject_allocator_backed_host_shared(const RegionRegistry& registry,
                                                 const v2::TargetLayout& layout,
                                                 absl::string_view method) {
  for (const v2::StorageEntry& entry : layout.storages()) {
    if (entry.storage_source_case() != v2::StorageEntry::kRegionRef ||
        entry.region_ref().memory_kind() != v2::REGION_MEMORY_KIND_HOST_SHARED) {
      continue;
    }
    MG_ASSIGN_OR_RETURN(const RegionInfo info, registry.lookup(entry.region_ref().region_id()));
    if (info.region_class == v2::HOST_SHARED_REGION_CLASS_ALLOCATOR) {
      return invalid(absl::StrCat(method,
                                  " does not support generic target validation for "
                                  "allocator-backed HOST_SHARED regions"));
    }
  }
  return absl::OkStatus();
}

// The byte-artifact counterpart of the check above: it returns the single memory kind instead of a
// device, and compares the uuid registered for each entry's ordinal with device_uuid. It takes no
// region, so it can run before preparation.
absl::StatusOr<RegionKind> validate_byte_artifact_region_kind(
    const v2::TargetLayout& layout, absl::string_view device_uuid,
    const store::replica::GpuUuidRegistry& gpu_uuid_registry) {
  if (layout.storages().empty()) return invalid("target_layout must include at least one storage");
  RegionKind first = RegionKind::kVram;
  int32_t first_vram_device = -1;
  for (int i = 0; i < layout.storages_size(); ++i) {
    const v2::StorageEntry& entry = layout.storages(i);
    MG_ASSIGN_OR_RETURN(const RegionKind kind, storage_region_kind(entry));
    if (i == 0) {
      first = kind;
    } else if (kind != first) {
      return invalid("byte artifact region layout must use one memory kind");
    }
    if (kind == RegionKind::kHostShared) {
      if (entry.device_id() != -1) return invalid("HOST_SHARED storage.device_id must be -1");
      if (!device_uuid.empty()) {
        return invalid("device_uuid must be empty for HOST_SHARED byte artifact layouts");
      }
      continue;
    }
    if (entry.device_id() < 0) return invalid("storage.device_id must be >= 0");
    if (device_uuid.empty()) return invalid("device_uuid is required for VRAM byte artifact layouts");
    MG_RETURN_IF_ERROR(store::replica::check_managed_gpu_uuid(
        gpu_uuid_registry, "device_uuid",
        std::string_view(device_uuid.data(), device_uuid.size())));
    // A negative value means no device has been seen yet, which works because negative ordinals
    // were refused just above.
    if (first_vram_device < 0) {
      first_vram_device = entry.device_id();
    } else if (entry.device_id() != first_vram_device) {
      return invalid("byte artifact region layout must use one device_id");
    }
    // Goes from ordinal to uuid, the opposite way to validate_region_target_layout; the comparison
    // applies when the registry has a uuid for that ordinal.
    const std::string registered = gpu_uuid_registry.gpu_location(entry.device_id()).uuid;
    if (!registered.empty() && registered != device_uuid) {
      return invalid("storage.device_id does not match device_uuid");
    }
  }
  return first;
}

namespace {

// Steps 9 and 10 of the layout: one storage per entry at its place in the coalesced byte space,
// and the storage-id index (the first entry with an id wins).
absl::Status add_layout_storages(const RegionRegistry& registry, const v2::TargetLayout& layout,
                                 ByteArtifactRegionLayout& out,
                                 absl::flat_hash_map<std::string, size_t>& by_storage_id,
                                 std::optional<int32_t>& host_class) {
  // Filled by prepare_target_storage from the same entries, so binding n belongs to entry n.
  const std::vector<TargetStorageBinding>& bindings = out.storage.bindings();
  out.storages.reserve(bindings.size());
  by_storage_id.reserve(bindings.size());
  uint64_t total = 0;
  for (int n = 0; n < layout.storages_size(); ++n) {
    const v2::StorageEntry& entry = layout.storages(n);
    MG_ASSIGN_OR_RETURN(const RegionKind entry_kind, storage_region_kind(entry));
    MG_ASSIGN_OR_RETURN(std::string region_id, storage_region_id(entry));
    ByteArtifactRegionStorage storage;
    if (entry_kind == RegionKind::kHostShared) {
      MG_ASSIGN_OR_RETURN(const RegionInfo info, registry.lookup(region_id));
      // host_class starts empty and takes the class of the first HOST_SHARED entry. It stays empty
      // for a VRAM layout, and the item functions read it afterwards to decide whether slot tokens
      // are required.
      if (host_class.has_value() && *host_class != info.region_class) {
        return invalid("byte artifact HOST_SHARED region layout must use one host_region_class");
      }
      host_class = info.region_class;
      storage.host_region_class = info.region_class;
      storage.daemon_managed = info.daemon_managed;
    }
    const TargetStorageBinding& binding = bindings[static_cast<size_t>(n)];
    storage.storage_id = entry.storage_id();
    storage.region_id = std::move(region_id);
    // Storages lie end to end in the coalesced space in entry order: lengths 1000 and 500 give
    // logical offsets 0 and 1000. The offset into the region plays no part, having been folded
    // into `data`.
    storage.logical_offset = total;
    storage.size_bytes = entry.storage_length();
    storage.kind = entry_kind;
    storage.data = reinterpret_cast<void*>(binding.base_ptr);
    storage.device_id = entry.device_id();
    storage.stable_local_backing = binding.stable_local_backing;
    storage.region_keepalive = binding.region_keepalive;
    storage.lease = binding.lease;
    storage.keepalive = binding.keepalive;
    out.storages.push_back(std::move(storage));
    by_storage_id.try_emplace(entry.storage_id(), static_cast<size_t>(n));
    // Tested before the addition so that the sum cannot wrap; a wrapped total would give later
    // storages logical offsets below those of earlier ones.
    if (entry.storage_length() > UINT64_MAX - total) {
      return invalid("target_layout storage lengths overflow logical layout");
    }
    total += entry.storage_length();
  }
  return absl::OkStatus();
}

// Handles a layout without offsets: one artifact fills the one storage from start to end. More
// artifacts or storages would leave the placement ambiguous, and an allocator region needs a token
// that only an offset can carry.
absl::Status add_single_item(RegionKind kind, const std::optional<int32_t>& host_class,
                             const RequestedByteArtifacts& requested, ByteArtifactRegionLayout& out) {
  if (kind == RegionKind::kHostShared && host_class == v2::HOST_SHARED_REGION_CLASS_ALLOCATOR) {
    return invalid(
        "allocator-backed HOST_SHARED byte artifact layouts require explicit offsets with slot "
        "tokens");
  }
  if (requested.size() != 1) {
    return invalid("target_layout.offsets are required for multi-item byte artifact region access");
  }
  if (out.storages.size() > 1) {
    return invalid("target_layout.offsets are required when multiple storages are used");
  }
  const auto& [artifact_id, expected] = *requested.begin();
  const uint64_t total = out.storages.front().size_bytes;
  // An expected length of 0 means the caller states none; otherwise it must equal the storage's
  // length exactly.
  if (expected != 0 && expected != total) {
    return invalid("target_layout total size does not match expected byte length");
  }
  // In order: storage index, offset in the coalesced space, length, offset within the storage, and
  // no slot token.
  out.items.emplace(artifact_id, ByteArtifactRegionItem{0, 0, total, 0, std::nullopt});
  return absl::OkStatus();
}

// Places each requested artifact at the range its offset names. The counts must match, each name
// must be a requested one and duplicates are refused; together these prove that every request is
// covered exactly once.
absl::Status add_offset_items(const v2::TargetLayout& layout, RegionKind kind,
                              const std::optional<int32_t>& host_class,
                              const RequestedByteArtifacts& requested,
                              const absl::flat_hash_map<std::string, size_t>& by_storage_id,
                              ByteArtifactRegionLayout& out) {
  if (static_cast<size_t>(layout.offsets_size()) != requested.size()) {
    return invalid("target_layout.offsets must cover every requested byte artifact");
  }
  const bool tokens_required =
      kind == RegionKind::kHostShared && host_class == v2::HOST_SHARED_REGION_CLASS_ALLOCATOR;
  out.items.reserve(requested.size());
  for (const v2::TargetTensorOffset& offset : layout.offsets()) {
    if (offset.name().empty()) return invalid("target_layout.offsets include empty name");
    auto wanted = requested.find(offset.name());
    if (wanted == requested.end()) {
      return invalid("target_layout.offsets include unknown artifact_id");
    }
    auto index = by_storage_id.find(offset.storage_id());
    if (index == by_storage_id.end()) {
      return invalid("target_layout.offsets reference unknown storage_id");
    }
    const ByteArtifactRegionStorage& storage = out.storages[index->second];
    // storage_offset counts from the start of the coalesced space, not of the storage, so it must
    // reach at least the storage's logical offset or the subtraction below would wrap.
    if (offset.storage_offset() < storage.logical_offset) {
      return invalid("target_layout.offset.storage_offset is out of bounds");
    }
    if (offset.logical_length() == 0) return invalid("target_layout.offset.logical_length must be > 0");
    MG_ASSIGN_OR_RETURN(std::optional<SlotToken> token, offset_slot_token(offset));
    if (tokens_required && !token.has_value()) {
      return invalid(
          "allocator-backed HOST_SHARED byte artifact layouts require slot_index and "
          "slot_generation on every offset");
    }
    // As in the single-item case, an expected length of 0 accepts whatever length the offset
    // states.
    if (wanted->second != 0 && wanted->second != offset.logical_length()) {
      return invalid("target_layout.offset.logical_length does not match expected byte length");
    }
    // For a storage at logical offset 1000 with 500 bytes, an offset of 1200 gives rel 200. A
    // length of 300 then ends exactly at the storage's end, and 301 is refused. Subtracting
    // instead of adding keeps huge values from wrapping past the check.
    const uint64_t rel = offset.storage_offset() - storage.logical_offset;
    if (storage.size_bytes < rel || storage.size_bytes - rel < offset.logical_length()) {
      return invalid("target_layout.offset exceeds storage bounds");
    }
    // rel is later added to a byte pointer when a source or span is cut from the layout, so it has
    // to fit a signed 64-bit step.
    if (rel > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid("target_layout.offset exceeds pointer arithmetic limits");
    }
    const bool inserted =
        out.items
            .try_emplace(offset.name(), ByteArtifactRegionItem{index->second, offset.storage_offset(),
                                                               offset.logical_length(), rel, token})
            .second;
    if (!inserted) return invalid("target_layout.offsets include duplicate artifact_id");
  }
  return absl::OkStatus();
}

}  // namespace

// Checks the shape of the layout first, then its memory kind and devices, and only then takes
// regions, so most malformed requests are refused without touching a reference.
absl::StatusOr<ByteArtifactRegionLayout> build_byte_artifact_region_layout(
    RegionRegistry& registry, const v2::TargetLayout& layout, int32_t pid,
    absl::string_view device_uuid, const RequestedByteArtifacts& requested,
    const store::replica::GpuUuidRegistry& gpu_uuid_registry) {
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED) {
    return invalid("target_layout.layout_kind must be coalesced");
  }
  if (layout.index_kind() != v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED) {
    return invalid("target_layout.index_kind must be canonical");
  }
  if (layout.tensor_spec_kind() != v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return invalid("target_layout.tensor_spec_kind must be offsets");
  }
  if (!layout.view_id().empty()) {
    return invalid("target_layout.view_id is not supported for byte artifacts");
  }
  if (!layout.aliases().empty()) {
    return invalid("target_layout.aliases are not supported for byte artifacts");
  }
  if (layout.storages().empty()) return invalid("target_layout must include at least one storage");
  MG_ASSIGN_OR_RETURN(const RegionKind kind,
                      validate_byte_artifact_region_kind(layout, device_uuid, gpu_uuid_registry));
  ByteArtifactRegionLayout out;
  // From here on `out` owns the references and mappings; any later failure destroys it and so
  // gives them back.
  MG_ASSIGN_OR_RETURN(out.storage, prepare_target_storage(registry, layout.storages(), pid));
  // The first entry's device stands for the whole layout, since validation has held all VRAM
  // entries to the same one.
  out.device_id = kind == RegionKind::kHostShared ? -1 : layout.storages(0).device_id();
  absl::flat_hash_map<std::string, size_t> by_storage_id;
  std::optional<int32_t> host_class;
  // Must come before the items, which need the finished storages, the id index and the host class.
  MG_RETURN_IF_ERROR(add_layout_storages(registry, layout, out, by_storage_id, host_class));
  if (layout.offsets().empty()) {
    MG_RETURN_IF_ERROR(add_single_item(kind, host_class, requested, out));
  } else {
    MG_RETURN_IF_ERROR(add_offset_items(layout, kind, host_class, requested, by_storage_id, out));
  }
  return out;
}

// Takes a local caller's layout from raw request to usable bindings plus the device they live on.
// The checks are ordered so that no region is taken until peer, layout and pid have all been
// accepted.
absl::StatusOr<RequestTargetStorage> prepare_request_target_storage(
    const TargetStorageDeps& deps, absl::string_view peer, absl::string_view method,
    const v2::TargetLayout& layout, int32_t pid, absl::string_view device_uuid) {
  MG_RETURN_IF_ERROR(require_local_peer(peer, method));
  if (pid < 1) return invalid("pid is required");
  if (layout.storages().empty()) {
    return invalid("target_layout must include at least one storage entry");
  }
  if (deps.region_registry == nullptr) return precondition("region registry unavailable");
  RequestTargetStorage out;
  MG_ASSIGN_OR_RETURN(out.device, validate_region_target_layout(deps, layout, device_uuid));
  // This path hands out whole entries as bindings and carries no slot tokens, so allocator-backed
  // regions are turned away here; byte-artifact layouts accept them with a token on each offset.
  MG_RETURN_IF_ERROR(reject_allocator_backed_host_shared(*deps.region_registry, layout, method));
  // The regions are taken as `pid`'s: the caller's own, as the kernel says it.
  MG_RETURN_IF_ERROR(verify_caller_pid(peer, pid, "pid"));
  MG_ASSIGN_OR_RETURN(out.storage,
                      prepare_target_storage(*deps.region_registry, layout.storages(), pid));
  // Without a manager the bindings are still returned, just not registered for peers. If
  // activation fails, `out` is destroyed on return and its regions are released.
  if (deps.communication_manager != nullptr) {
    MG_RETURN_IF_ERROR(
        activate_stable_local_backings(*deps.communication_manager, out.storage.bindings()));
  }
  return out;
}

// Does for byte artifacts what prepare_request_target_storage does for whole entries, but returns
// a layout from which artifacts can be looked up by id. Backings are activated last because their
// slot sizes come from the finished items.
absl::StatusOr<ByteArtifactRegionLayout> prepare_byte_artifact_region_layout(
    const TargetStorageDeps& deps, absl::string_view peer, absl::string_view method,
    const v2::TargetLayout& layout, int32_t pid, absl::string_view device_uuid,
    const RequestedByteArtifacts& requested) {
  MG_RETURN_IF_ERROR(require_local_peer(peer, method));
  if (pid <= 0) return invalid("pid is required");
  if (deps.region_registry == nullptr) return precondition("region registry unavailable");
  const store::replica::GpuUuidRegistry& gpus = deps.gpu_uuid_registry != nullptr
                                                    ? *deps.gpu_uuid_registry
                                                    : store::replica::GpuUuidRegistry::instance();
  MG_ASSIGN_OR_RETURN(ByteArtifactRegionLayout out,
                      build_byte_artifact_region_layout(*deps.region_registry, layout, pid,
                                                        device_uuid, requested, gpus));
  if (deps.communication_manager != nullptr) {
    MG_RETURN_IF_ERROR(activate_region_layout_backings(*deps.communication_manager, out));
  }
  return out;
}

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> make_peer_channel_credentials(
    const PeerTlsOptions& tls) {
  // With TLS off the PEM fields are not read at all, so leftover values there cause no error.
  if (!tls.enabled) return grpc::InsecureChannelCredentials();
  // gRPC ignores a certificate chain without a key and fails every handshake with a key but no
  // chain; either way the configured client identity would silently not be presented.
  if (tls.cert_chain_pem.empty() != tls.private_key_pem.empty()) {
    return absl::InvalidArgumentError(
        "peer TLS needs both a certificate chain and a private key, or neither");
  }
  // At this point the chain and key are either both set, so the client presents an identity, or
  // both empty, so only the server is authenticated. Empty root certificates make gRPC fall back
  // to its default roots.
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls.root_certs_pem;
  options.pem_private_key = tls.private_key_pem;
  options.pem_cert_chain = tls.cert_chain_pem;
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(options);
  if (credentials == nullptr) {
    return absl::InternalError("failed to create TLS credentials for peer channels");
  }
  return credentials;
}

// Creating the channel does not wait for a connection; an unreachable target shows up when a call
// is made. Null credentials mean plaintext.
std::shared_ptr<grpc::Channel> make_peer_daemon_channel(
    const std::string& target, std::shared_ptr<grpc::ChannelCredentials> credentials) {
  grpc::ChannelArguments args;
  // Both directions are set because gRPC limits them separately, and its default receive limit of
  // 4 MB would reject larger replies. The limits bind only this end; the peer applies its own.
  args.SetMaxSendMessageSize(kPeerChannelMaxMessageBytes);
  args.SetMaxReceiveMessageSize(kPeerChannelMaxMessageBytes);
  if (credentials == nullptr) credentials = grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(target, std::move(credentials), args);
}

}  // namespace marrowgate::daemon::materialization_target_storage
