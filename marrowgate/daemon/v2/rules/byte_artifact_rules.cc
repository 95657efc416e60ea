#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "marrowgate/daemon/v2/rules/layout_rules.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"
#include "marrowgate/rules/deterministic.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::daemon::wire {
namespace {

v2::ByteArtifactVerificationMode effective_mode(v2::ByteArtifactVerificationMode mode) {
  return mode == v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED
             ? v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256
             : mode;
}

bool is_sha256_name(absl::string_view alg) { return absl::EqualsIgnoreCase(alg, "sha256"); }

}  // namespace

bool is_byte_artifact_id(absl::string_view artifact_id) {
  return rules::validate_byte_artifact_cgid(
             std::string_view(artifact_id.data(), artifact_id.size()))
      .ok();
}

absl::Status validate_byte_artifact_selection(const marrowgate::common::v1::ArtifactSelection& s,
                                              const ByteArtifactProfile& profile) {
  if (s.artifact_id().empty()) return invalid("artifact_id is required");
  if (!is_byte_artifact_id(s.artifact_id())) {
    return invalid(absl::StrCat("artifact_id is not a byte artifact id: ", s.artifact_id()));
  }
  if (!s.view_id().empty() || s.has_view_spec()) {
    return invalid("byte artifact selection must not carry a view");
  }
  if (!s.view_subset_hash().empty() || !s.tensor_names().empty()) {
    return invalid("byte artifact selection must not carry view_subset_hash or tensor_names");
  }
  if (!s.logical_layout_hash().empty() && s.logical_layout_hash() != profile.logical_layout_hash) {
    return invalid(
        "byte artifact selection logical_layout_hash does not match the byte artifact "
        "profile");
  }
  if (!s.selection_hash().empty() && s.selection_hash() != profile.selection_hash) {
    return invalid(
        "byte artifact selection selection_hash does not match the byte artifact profile");
  }
  return absl::OkStatus();
}

absl::Status check_put_invariant(const v2::PutIfAbsentInvariant& invariant,
                                 const BodyDescriptor& payload) {
  if (invariant.layout_id().empty())
    return invalid("put_if_absent invariant layout_id is required");
  if (invariant.layout_id() != payload.layout_id) {
    return invalid("put_if_absent invariant layout_id does not match the payload layout");
  }
  if (invariant.byte_length() != payload.size) {
    return invalid("put_if_absent invariant byte_length does not match the payload size");
  }
  const v2::ByteArtifactVerificationMode mode = effective_mode(invariant.verification_mode());
  if (mode != effective_mode(payload.verification_mode)) {
    return invalid("put_if_absent invariant verification_mode does not match the payload");
  }
  if (invariant.payload_digest_alg().empty() != invariant.payload_digest_hex().empty()) {
    return invalid(
        "put_if_absent invariant payload_digest_alg and payload_digest_hex must be set together");
  }
  if (mode == v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY) {
    if (!invariant.payload_digest_alg().empty() &&
        !is_sha256_name(invariant.payload_digest_alg())) {
      return invalid("put_if_absent invariant payload_digest_alg must be sha256");
    }
    return absl::OkStatus();
  }
  if (mode != v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256) {
    return invalid("put_if_absent invariant verification_mode is not supported");
  }
  if (invariant.payload_digest_alg().empty()) {
    return invalid("put_if_absent strict invariant requires a sha256 digest");
  }
  if (!is_sha256_name(invariant.payload_digest_alg()) || !is_sha256_name(payload.digest_alg)) {
    return invalid("put_if_absent invariant payload_digest_alg must be sha256");
  }
  if (!absl::EqualsIgnoreCase(invariant.payload_digest_hex(), payload.digest_hex)) {
    return invalid("put_if_absent invariant payload_digest_hex does not match the payload");
  }
  return absl::OkStatus();
}

absl::Status check_join_stored_body(const v2::PutIfAbsentInvariant& invariant,
                                    const BodyDescriptor& stored) {
  if (!check_put_invariant(invariant, stored).ok()) {
    return precondition("put_if_absent invariant mismatch");
  }
  return absl::OkStatus();
}

absl::StatusOr<PutPayloadSource> put_payload_source(const v2::BatchPutIfAbsentFromRegionItem& item,
                                                    bool source_layout_names_item) {
  const bool has_inline = !item.inline_payload().empty();
  const bool has_ref = !item.payload_ref().empty();
  if (has_inline && has_ref)
    return invalid("inline_payload and payload_ref are mutually exclusive");
  if (has_inline) return PutPayloadSource::kInline;
  if (has_ref) return PutPayloadSource::kPayloadRef;
  if (source_layout_names_item) return PutPayloadSource::kSourceLayout;
  return invalid("inline_payload, payload_ref or a source_layout offset is required");
}

absl::StatusOr<HomePutPayloadSource> home_put_payload_source(
    const v2::HomeBatchPutIfAbsentItem& item) {
  const int count = (item.inline_payload().empty() ? 0 : 1) + (item.payload_ref().empty() ? 0 : 1) +
                    (item.batch_payload_slice().transport_id().empty() ? 0 : 1);
  if (count == 0) return invalid("inline_payload, payload_ref, or batch_payload_slice is required");
  if (count > 1) {
    return invalid("inline_payload, payload_ref, and batch_payload_slice are mutually exclusive");
  }
  if (!item.inline_payload().empty()) return HomePutPayloadSource::kInline;
  if (!item.payload_ref().empty()) return HomePutPayloadSource::kPayloadRef;
  return HomePutPayloadSource::kBatchSlice;
}

absl::Status validate_region_layout(const v2::TargetLayout& layout,
                                    const std::vector<RegionItem>& items,
                                    const RegionLayoutContext& context) {
  const absl::string_view f = context.field;
  // 1. Kinds.
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED ||
      layout.index_kind() != v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED ||
      layout.tensor_spec_kind() != v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return invalid(absl::StrCat(
        f, " must be a coalesced canonical layout with tensor_spec_kind TENSOR_SPEC_KIND_OFFSETS"));
  }
  if (!layout.aliases().empty() || !layout.view_id().empty()) {
    return invalid(absl::StrCat(f, " must not carry aliases or a view_id"));
  }
  // 2. Registered regions.
  if (layout.storages().empty()) return invalid(absl::StrCat(f, " requires at least one storage"));
  absl::flat_hash_map<absl::string_view, uint64_t> storage_sizes;
  uint64_t total_storage = 0;
  for (const v2::StorageEntry& storage : layout.storages()) {
    if (!storage.has_region_ref() || storage.region_ref().region_id().empty() ||
        storage.region_ref().memory_kind() == v2::REGION_MEMORY_KIND_UNSPECIFIED) {
      return invalid(absl::StrCat(f, " storage ", storage.storage_id(),
                                  " must reference a registered region"));
    }
    if (!storage_sizes.emplace(storage.storage_id(), storage.storage_length()).second) {
      return invalid(absl::StrCat(f, " storage_id must be unique"));
    }
    if (__builtin_add_overflow(total_storage, storage.storage_length(), &total_storage)) {
      return invalid(absl::StrCat(f, " storages are too large"));
    }
  }
  // 3. One memory kind, and one device or one host region class.
  const v2::RegionMemoryKind kind = layout.storages(0).region_ref().memory_kind();
  std::optional<v2::HostSharedRegionClass> region_class;
  for (const v2::StorageEntry& storage : layout.storages()) {
    if (storage.region_ref().memory_kind() != kind) {
      return invalid(absl::StrCat(f, " storages must use one memory kind"));
    }
    if (kind == v2::REGION_MEMORY_KIND_VRAM) {
      if (storage.device_id() < 0 || storage.device_id() != layout.storages(0).device_id()) {
        return invalid(absl::StrCat(f, " must use one VRAM device_id"));
      }
      continue;
    }
    if (storage.device_id() != -1) {
      return invalid(absl::StrCat(f, " host-shared storages must carry device_id -1"));
    }
    if (context.host_region_class) {
      const std::optional<v2::HostSharedRegionClass> c =
          context.host_region_class(storage.region_ref().region_id());
      if (c.has_value()) {
        if (region_class.has_value() && *region_class != *c) {
          return invalid(absl::StrCat(f, " host-shared storages must use one region class"));
        }
        region_class = c;
      }
    }
  }
  if (kind == v2::REGION_MEMORY_KIND_VRAM) {
    if (context.device_uuid.empty()) {
      return invalid(absl::StrCat("device_uuid is required for a VRAM ", f));
    }
    if (!context.device_ordinal.has_value() ||
        *context.device_ordinal != layout.storages(0).device_id()) {
      return invalid(absl::StrCat(f, " device_id does not match device_uuid"));
    }
  } else if (!context.device_uuid.empty()) {
    return invalid(absl::StrCat("device_uuid must be empty for a host-shared ", f));
  }
  // 4. Offsets named by artifact ids.
  absl::flat_hash_map<absl::string_view, const RegionItem*> requested;
  for (const RegionItem& item : items) requested.emplace(item.artifact_id, &item);
  if (layout.offsets().empty()) {
    if (items.size() > 1 || layout.storages_size() > 1) {
      return invalid(absl::StrCat(f, " offsets are required for more than one item or storage"));
    }
    if (items.size() == 1 && items[0].byte_length.has_value() &&
        *items[0].byte_length != total_storage) {
      return invalid(absl::StrCat(f, " storage size does not match the body length"));
    }
    return absl::OkStatus();
  }
  absl::flat_hash_set<absl::string_view> named;
  for (const v2::TargetTensorOffset& offset : layout.offsets()) {
    if (offset.name().empty()) return invalid(absl::StrCat(f, " offset requires an artifact id"));
    if (!named.insert(offset.name()).second) {
      return invalid(absl::StrCat(f, " offset names an artifact twice: ", offset.name()));
    }
    auto item = requested.find(offset.name());
    if (item == requested.end()) {
      return invalid(
          absl::StrCat(f, " offset names an artifact that is not requested: ", offset.name()));
    }
    auto storage = storage_sizes.find(offset.storage_id());
    if (storage == storage_sizes.end()) {
      return invalid(
          absl::StrCat(f, " offset references unknown storage_id: ", offset.storage_id()));
    }
    // 5. Length and bounds.
    if (offset.logical_length() == 0) {
      return invalid(absl::StrCat(f, " offset logical_length must be > 0"));
    }
    if (item->second->byte_length.has_value() &&
        offset.logical_length() != *item->second->byte_length) {
      return invalid(absl::StrCat(f, " offset logical_length does not match the body length of ",
                                  offset.name()));
    }
    if (!range_within(offset.storage_offset(), offset.logical_length(), storage->second)) {
      return invalid(absl::StrCat(f, " offset exceeds storage bounds: ", offset.name()));
    }
    // 6. Slots of allocator regions.
    if (region_class == v2::HOST_SHARED_REGION_CLASS_ALLOCATOR &&
        (!offset.has_slot_index() || !offset.has_slot_generation())) {
      return invalid(absl::StrCat(f,
                                  " offsets in allocator regions require slot_index and "
                                  "slot_generation"));
    }
  }
  for (const RegionItem& item : items) {
    if (!named.contains(item.artifact_id)) {
      return invalid(absl::StrCat(f, " has no offset for requested artifact ", item.artifact_id));
    }
  }
  return absl::OkStatus();
}

v2::BatchItemStatus batch_item_status_for(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kOk:
      return v2::BATCH_ITEM_STATUS_OK;
    case absl::StatusCode::kInvalidArgument:
      return v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT;
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kPermissionDenied:
      return v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION;
    case absl::StatusCode::kNotFound:
      return v2::BATCH_ITEM_STATUS_MISS;
    case absl::StatusCode::kUnavailable:
    case absl::StatusCode::kDeadlineExceeded:
      return v2::BATCH_ITEM_STATUS_UNAVAILABLE;
    default:
      return v2::BATCH_ITEM_STATUS_INTERNAL_ERROR;
  }
}

v2::BatchItemOutcome batch_item_outcome(absl::string_view artifact_id, const absl::Status& status) {
  v2::BatchItemOutcome outcome;
  outcome.set_artifact_id(std::string(artifact_id));
  outcome.set_status(batch_item_status_for(status));
  outcome.set_message(std::string(status.message()));
  return outcome;
}

absl::Status validate_touch_ttl(uint64_t ttl_ms) {
  if (ttl_ms == 0) return invalid("ttl_ms must be > 0");
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> shard_id_for_artifact(absl::string_view artifact_id,
                                               uint64_t shard_count) {
  if (shard_count == 0) {
    return precondition("byte artifact routing shard_count must be > 0");
  }
  const std::vector<uint8_t> digest = common::sha256(artifact_id.data(), artifact_id.size());
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | digest[i];
  return value % shard_count;
}

absl::Status check_home_artifact_id(absl::string_view artifact_id, uint64_t fence_shard_id,
                                    uint64_t shard_count) {
  if (artifact_id.empty()) return invalid("artifact_id is required");
  if (!is_byte_artifact_id(artifact_id)) {
    return invalid(absl::StrCat("artifact_id is not a byte artifact id: ", artifact_id));
  }
  absl::StatusOr<uint64_t> shard = shard_id_for_artifact(artifact_id, shard_count);
  if (!shard.ok()) return shard.status();
  if (*shard != fence_shard_id) return invalid("artifact_id does not belong to fence.shard_id");
  return absl::OkStatus();
}

std::vector<v2::BatchItemOutcome> match_home_outcomes(
    const std::vector<std::string>& requested,
    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes,
    absl::string_view missing_text) {
  absl::flat_hash_map<absl::string_view, const v2::BatchItemOutcome*> by_id;
  for (const v2::BatchItemOutcome& outcome : outcomes) {
    by_id.try_emplace(outcome.artifact_id(), &outcome);  // the first outcome of an id wins
  }
  std::vector<v2::BatchItemOutcome> matched;
  matched.reserve(requested.size());
  for (const std::string& id : requested) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      matched.push_back(batch_item_outcome(id, absl::InternalError(missing_text)));
      continue;
    }
    matched.push_back(*it->second);
  }
  return matched;
}

absl::Status validate_route_fence(const v2::RouteFence& fence) {
  if (fence.lease_generation() == 0) return invalid("fence.lease_generation must be > 0");
  if (fence.holder_daemon_id().empty()) return invalid("fence.holder_daemon_id is required");
  if (fence.routing_epoch() == 0) return invalid("fence.routing_epoch must be > 0");
  return absl::OkStatus();
}

std::optional<std::string> fence_refusal(const v2::RouteFence& fence, const HomeFenceState& home) {
  if (fence.routing_epoch() != home.routing_epoch) return "fence routing_epoch mismatch";
  if (fence.holder_daemon_id() != home.daemon_id) return "fence holder is not this daemon";
  if (!home.held_lease_generation.has_value() ||
      *home.held_lease_generation != fence.lease_generation()) {
    return "stale shard lease fence";
  }
  return std::nullopt;
}

std::vector<v2::BatchItemOutcome> refused_outcomes(const std::vector<std::string>& artifact_ids,
                                                   absl::string_view refusal) {
  std::vector<v2::BatchItemOutcome> outcomes;
  outcomes.reserve(artifact_ids.size());
  for (const std::string& id : artifact_ids) {
    outcomes.push_back(batch_item_outcome(id, precondition(refusal)));
  }
  return outcomes;
}

absl::StatusOr<RedirectAction> redirect_action(uint64_t asked_shard_id,
                                               const v2::RouteFence* redirect,
                                               bool any_failed_precondition, bool first_attempt,
                                               uint64_t own_routing_epoch) {
  if (redirect == nullptr || redirect->shard_id() != asked_shard_id ||
      redirect->lease_generation() == 0 || redirect->holder_daemon_id().empty() ||
      !any_failed_precondition || !first_attempt) {
    return RedirectAction::kIgnore;
  }
  if (redirect->routing_epoch() != own_routing_epoch) {
    return precondition("home routing_epoch mismatch");
  }
  return RedirectAction::kFollow;
}

absl::Status validate_batch_payload_manifest(const v2::BatchPayloadManifest& manifest) {
  if (manifest.total_size() == 0) return invalid("batch payload manifest total_size must be > 0");
  if (manifest.entries().empty()) {
    return invalid("batch payload manifest requires at least one entry");
  }
  absl::flat_hash_set<absl::string_view> ids;
  uint64_t cursor = 0;
  for (const v2::BatchPayloadEntry& entry : manifest.entries()) {
    if (entry.artifact_id().empty()) {
      return invalid("batch payload manifest entry artifact_id is required");
    }
    if (!ids.insert(entry.artifact_id()).second) {
      return invalid("batch payload manifest contains duplicate artifact_id");
    }
    if (entry.length() == 0) return invalid("batch payload manifest entry length must be > 0");
    if (entry.digest_alg().empty() != entry.digest_hex().empty()) {
      return invalid("batch payload manifest entry digest_alg and digest_hex must both be set");
    }
    if (entry.offset() != cursor) {
      return invalid("batch payload manifest entries must be densely packed and offset-ordered");
    }
    if (!range_within(entry.offset(), entry.length(), manifest.total_size())) {
      return invalid("batch payload manifest entry exceeds total_size");
    }
    cursor = entry.offset() + entry.length();
  }
  if (cursor != manifest.total_size()) {
    return invalid("batch payload manifest total_size does not match packed entry lengths");
  }
  return absl::OkStatus();
}

absl::Status check_payload_size(const v2::BatchPayloadManifest& manifest, uint64_t payload_size) {
  if (payload_size != manifest.total_size()) {
    return absl::FailedPreconditionError(
        "batch payload manifest total_size does not match payload size");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> batch_manifest_digest_hex(const v2::BatchPayloadManifest& manifest) {
  absl::StatusOr<std::string> bytes = rules::serialize_deterministically(manifest);
  if (!bytes.ok()) return bytes.status();
  const std::vector<uint8_t> digest = common::sha256(bytes->data(), bytes->size());
  return common::to_lower_hex(digest.data(), digest.size());
}

std::string batch_transport_id(size_t position) {
  return absl::StrCat("batch-transport-", position);
}

IndexedBatchTransport::IndexedBatchTransport(const v2::BatchPayloadTransport& transport)
    : transport_(&transport) {
  entries_.reserve(transport.manifest().entries_size());
  for (const v2::BatchPayloadEntry& entry : transport.manifest().entries()) {
    entries_.try_emplace(EntryKey{entry.artifact_id(), entry.offset(), entry.length()}, &entry);
  }
}

const v2::BatchPayloadEntry* IndexedBatchTransport::find_entry(
    absl::string_view artifact_id, const v2::BatchPayloadSlice& slice) const {
  auto it = entries_.find(EntryKey{artifact_id, slice.offset(), slice.length()});
  return it == entries_.end() ? nullptr : it->second;
}

BatchTransportIndex index_batch_transports(
    const google::protobuf::RepeatedPtrField<v2::BatchPayloadTransport>& transports) {
  BatchTransportIndex index;
  for (const v2::BatchPayloadTransport& transport : transports) {
    if (transport.transport_id().empty()) continue;
    auto [it, inserted] = index.try_emplace(transport.transport_id());
    if (inserted) it->second = std::make_shared<const IndexedBatchTransport>(transport);
  }
  return index;
}

absl::StatusOr<ResolvedBatchSlice> resolve_batch_slice(const BatchTransportIndex& transports,
                                                       absl::string_view artifact_id,
                                                       const v2::BatchPayloadSlice& slice,
                                                       SliceReader reader) {
  const bool home = reader == SliceReader::kHomePut;
  auto it = transports.find(slice.transport_id());
  if (it == transports.end()) {
    return precondition(home ? "batch transport is missing" : "batch transport is unavailable");
  }
  const IndexedBatchTransport& indexed = *it->second;
  const v2::BatchPayloadEntry* entry = indexed.find_entry(artifact_id, slice);
  if (entry == nullptr) {
    return precondition(home ? "batch transport manifest entry is missing"
                             : "batch transport slice does not match manifest");
  }
  if (indexed.transport().transport_kind_case() ==
      v2::BatchPayloadTransport::TRANSPORT_KIND_NOT_SET) {
    return precondition(home ? "batch transport kind is unsupported"
                             : "batch transport has no supported transport kind");
  }
  return ResolvedBatchSlice{&indexed.transport(), entry};
}

absl::Status check_slice_in_payload(const v2::BatchPayloadSlice& slice, uint64_t payload_size) {
  if (!range_within(slice.offset(), slice.length(), payload_size)) {
    return precondition("batch transport payload is truncated");
  }
  return absl::OkStatus();
}

absl::Status validate_communicator_source(const v2::BatchPayloadTransport& transport,
                                          const BatchPayloadScopeFacts& scope) {
  if (absl::Status s = validate_batch_payload_manifest(transport.manifest()); !s.ok()) return s;
  // The token binds its manifest: a scope without a digest binds none and matches no manifest.
  // The manifest travels unsigned beside the token; taken unbound, any manifest a sender pairs
  // with a valid token would be trusted, and its slices read as other items' bytes (wrong data).
  absl::StatusOr<std::string> digest = batch_manifest_digest_hex(transport.manifest());
  if (!digest.ok()) return digest.status();
  if (*digest != absl::AsciiStrToLower(scope.manifest_digest_hex)) {
    return absl::DataLossError("batch transport manifest digest mismatch");
  }
  if (!transport.has_communicator_source()) {
    return invalid("batch transport communicator_source is required");
  }
  const v2::BatchPayloadCommunicatorSource& source = transport.communicator_source();
  if (source.batch_payload_ref().empty()) {
    return invalid("communicator_source batch_payload_ref is required");
  }
  if (source.producer_daemon_id().empty()) {
    return invalid("communicator_source producer_daemon_id is required");
  }
  if (source.producer_port() == 0) return invalid("communicator_source producer_port is required");
  // Cut to its low 16 bits, 65536 became 0 (then silently the directory's port) and 70000
  // dialled 4464: another listener on the producer's host, asked for this payload's keys.
  if (source.producer_port() > 65535) {
    return invalid("communicator_source producer_port must be at most 65535");
  }
  if (source.remote_memory_keys().empty() ||
      source.remote_memory_keys_size() != source.buffer_sizes_size()) {
    return invalid("communicator_source remote_memory_keys and buffer_sizes must match");
  }
  if (source.total_payload_bytes() == 0) {
    return invalid("communicator_source total_payload_bytes must be > 0");
  }
  if (scope.payload_size != 0 && source.total_payload_bytes() != scope.payload_size) {
    return precondition("communicator_source total_payload_bytes mismatch");
  }
  if (!source.consumer_daemon_id().empty() && !scope.consumer_daemon_id.empty() &&
      source.consumer_daemon_id() != scope.consumer_daemon_id) {
    return precondition("communicator_source consumer_daemon_id mismatch");
  }
  return absl::OkStatus();
}

absl::Status check_communicator_source_buffers(const v2::BatchPayloadCommunicatorSource& source) {
  uint64_t sum = 0;
  for (uint64_t size : source.buffer_sizes()) {
    if (__builtin_add_overflow(sum, size, &sum)) {
      return precondition("communicator_source buffer_sizes do not match total_payload_bytes");
    }
  }
  if (sum != source.total_payload_bytes()) {
    return precondition("communicator_source buffer_sizes do not match total_payload_bytes");
  }
  return absl::OkStatus();
}

namespace {

// now + ttl_ms, saturating at the infinite future.
absl::Time deadline_after(absl::Time now, uint64_t ttl_ms) {
  if (ttl_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return absl::InfiniteFuture();
  }
  return now + absl::Milliseconds(static_cast<int64_t>(ttl_ms));
}

}  // namespace

std::optional<absl::Time> expiry_after_put(std::optional<absl::Time> current, bool created,
                                           std::optional<uint64_t> ttl_ms, absl::Time now) {
  const bool has_ttl = ttl_ms.has_value() && *ttl_ms > 0;
  if (created) {
    if (!has_ttl) return std::nullopt;
    return deadline_after(now, *ttl_ms);
  }
  if (!has_ttl || !current.has_value()) return current;
  return std::max(*current, deadline_after(now, *ttl_ms));
}

std::optional<absl::Time> expiry_after_touch(std::optional<absl::Time> current, uint64_t ttl_ms,
                                             absl::Time now) {
  if (!current.has_value()) return std::nullopt;
  return std::max(*current, deadline_after(now, ttl_ms));
}

std::vector<std::vector<size_t>> plan_batch_packs(const std::vector<uint64_t>& body_sizes,
                                                  const BatchPackingLimits& limits) {
  std::vector<std::vector<size_t>> packs;
  if (limits.protocol_version == 0) return packs;
  std::vector<size_t> pack;
  uint64_t pack_bytes = 0;
  for (size_t i = 0; i < body_sizes.size(); ++i) {
    const uint64_t size = body_sizes[i];
    if (limits.max_batch_payload_bytes != 0 && size > limits.max_batch_payload_bytes) continue;
    const bool items_full = limits.max_batch_items != 0 && pack.size() >= limits.max_batch_items;
    const bool bytes_full =
        limits.max_batch_payload_bytes != 0 && size > limits.max_batch_payload_bytes - pack_bytes;
    if (!pack.empty() && (items_full || bytes_full)) {
      packs.push_back(std::move(pack));
      pack.clear();
      pack_bytes = 0;
    }
    pack.push_back(i);
    pack_bytes += size;
  }
  if (!pack.empty()) packs.push_back(std::move(pack));
  return packs;
}

BatchTransportSupport requester_support(const v2::GetServerConfigResponse& config) {
  BatchTransportSupport support;
  support.protocol_version = config.batch_transport_protocol_version();
  support.communicator_source_enabled = config.batch_payload_communicator_source_enabled();
  support.host_memory_export_enabled = config.batch_payload_host_memory_export_enabled();
  support.grpc_chunk_ref_enabled = config.batch_payload_grpc_chunk_ref_enabled();
  support.segmented_communicator_export_enabled =
      config.batch_payload_segmented_communicator_export_enabled();
  return support;
}

bool use_communicator_source(const BatchTransportSupport& home, bool home_communicator_running,
                             const BatchTransportSupport& requester) {
  return home.protocol_version >= 2 && home.communicator_source_enabled &&
         home.host_memory_export_enabled && home_communicator_running &&
         requester.protocol_version > 1 && requester.communicator_source_enabled &&
         requester.host_memory_export_enabled;
}

absl::StatusOr<v2::BatchPayloadManifest> build_batch_payload_manifest(
    const std::vector<PackedBody>& bodies) {
  v2::BatchPayloadManifest manifest;
  uint64_t offset = 0;
  for (const PackedBody& body : bodies) {
    v2::BatchPayloadEntry* entry = manifest.add_entries();
    entry->set_artifact_id(body.artifact_id);
    entry->set_offset(offset);
    entry->set_length(body.length);
    if (!body.digest_alg.empty() && !body.digest_hex.empty()) {
      entry->set_digest_alg(body.digest_alg);
      entry->set_digest_hex(body.digest_hex);
    }
    if (__builtin_add_overflow(offset, body.length, &offset)) {
      return invalid("batch payload is too large");
    }
  }
  manifest.set_total_size(offset);
  if (absl::Status s = validate_batch_payload_manifest(manifest); !s.ok()) return s;
  return manifest;
}

}  // namespace marrowgate::daemon::wire
