// Composite staging: several layout-and-size bodies that one batched direct-write source holds
// back to back become one host replica each in a single mapped ingestion, then each goes through
// the common tail. All or nothing: once the ingestion made the replicas, a failure retires every
// one of them (the bodies already staged through their handles, the rest by key).
#include <limits>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;

struct CompositeItemContext {
  const CompositeBodyItem* item = nullptr;
  store::ResolvedStorePolicy policy;
  BodyBackingProfile profile;
  std::string body_key;
  int32_t verification_mode = 0;
};

}  // namespace

absl::StatusOr<CompositeStagingResult> BodyBackingManager::stage_composite(
    CompositeBodyStagingRequest& request) const {
  if (request.source == nullptr) {
    return absl::InvalidArgumentError("composite body staging requires source");
  }
  if (request.items.empty()) {
    return absl::InvalidArgumentError("composite body staging requires at least one item");
  }
  if (!request.source->supports_direct_write() ||
      !request.source->supports_batched_direct_write()) {
    return absl::FailedPreconditionError(
        "composite body staging requires batched direct-write source");
  }
  const uint64_t source_size = request.source->total_bytes();  // 0: no bound to check
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const store::DeviceKey cpu{store::DeviceKey::Kind::kCpu, -1, ""};
  std::vector<store::runtime::ingestion::MappedReplicaTarget> targets;
  store::loader::ByteRangeMap map;
  map.num_sources = 1;
  std::vector<CompositeItemContext> contexts;
  targets.reserve(request.items.size());
  contexts.reserve(request.items.size());
  uint64_t target_offset = 0;
  for (const CompositeBodyItem& item : request.items) {
    if (item.artifact_id.empty()) {
      return absl::InvalidArgumentError("composite body staging requires artifact_id");
    }
    if (item.invariant.layout_id().empty()) {
      return absl::InvalidArgumentError("composite body staging requires invariant.layout_id");
    }
    if (item.length == 0 || item.length != item.invariant.byte_length()) {
      return absl::InvalidArgumentError(
          "composite body staging length must match invariant.byte_length");
    }
    if (item.source_offset > kMax - item.length) {
      return absl::OutOfRangeError("composite body staging source range overflow");
    }
    if (source_size != 0 && item.source_offset + item.length > source_size) {
      return absl::OutOfRangeError("composite body staging source range exceeds source size");
    }
    if (target_offset > kMax - item.length) {
      return absl::OutOfRangeError("composite body staging target range overflow");
    }
    if (item.invariant.verification_mode() < 2) {
      return absl::FailedPreconditionError(
          "composite body staging supports layout-and-size verification only");
    }
    CompositeItemContext context;
    context.item = &item;
    MG_ASSIGN_OR_RETURN(context.policy,
                        resolve_body_policy(item.access_class, item.transient, item.policy));
    context.profile = body_backing_profile_for(item.transient, item.access_class, context.policy);
    if (context.profile.preferred_residency == 1) {
      record_body_backing_outcome("stage_composite", item.access_class, context.profile,
                                  "target_not_cpu");
      return absl::FailedPreconditionError("composite body staging requires CPU final backings");
    }
    context.body_key = make_body_key(item.artifact_id, item.invariant);
    context.verification_mode = item.invariant.verification_mode();
    targets.push_back({item.artifact_id, context.body_key, cpu,
                       store::loading::MemoryTarget{MemoryLocation::kCpu, -1, ""},
                       item.invariant.byte_length()});
    map.segments.push_back({store::loader::ByteRangeSegmentKind::kSource, target_offset,
                            item.length, item.source_offset, 0});
    contexts.push_back(std::move(context));
    target_offset += item.length;
  }
  map.total_bytes = target_offset;
  absl::StatusOr<std::vector<BodyPlace>> places = limit_.reserve(contexts.size());
  if (!places.ok()) {
    for (const CompositeItemContext& context : contexts) {
      record_body_backing_outcome("stage_composite", context.item->access_class, context.profile,
                                  "body_limit");
    }
    return places.status();
  }

  const store::loading::MaterializeHints hints = make_body_staging_hints(
      request.hints_label.empty() ? std::string(kCompositeHintsLabel) : request.hints_label,
      request.transport_request_id);
  std::vector<std::shared_ptr<store::loader::SeekableSource>> sources;
  sources.push_back(std::move(request.source));
  MG_ASSIGN_OR_RETURN(store::runtime::ingestion::MappedReplicaIngestResult ingested,
                      store_->ingest_mapped_sources_into_replicas(
                          std::move(targets), std::move(sources), map, hints, request.mode));
  if (ingested_handles_hook_) ingested_handles_hook_(ingested.handles);
  if (ingested.handles.size() != contexts.size()) {
    for (const store::loading::ReplicaHandle& handle : ingested.handles) {
      (void)store_->retire_replica(handle.key);
    }
    return absl::InternalError("composite body staging returned unexpected replica handle count");
  }

  CompositeStagingResult result;
  result.bodies.reserve(contexts.size());
  for (size_t k = 0; k < contexts.size(); ++k) {
    const CompositeItemContext& context = contexts[k];
    const CompositeBodyItem& item = *context.item;
    absl::StatusOr<StagedBody> staged = finish_body_backing({
        .mode = "stage_composite",
        .access_class = item.access_class,
        .profile = context.profile,
        .policy = context.policy,
        .layout_id = item.invariant.layout_id(),
        .verification_mode = static_cast<uint32_t>(context.verification_mode),
        .replica = std::move(ingested.handles[k]),
        .identity = BackingIdentity{context.body_key, {}},
        .content = make_verified_content_descriptor(item.invariant.layout_id(),
                                                    item.invariant.byte_length(), "", ""),
        .stamp = make_stamp(kStampStaged, item.invariant.layout_id(), absl::Now()),
        .place = std::move((*places)[k]),
    });
    if (!staged.ok()) {
      // Item k's own replica went with its tail.
      for (const StagedBody& body : result.bodies) (void)body.handle.retire_backing();
      for (size_t later = k + 1; later < ingested.handles.size(); ++later) {
        (void)store_->retire_replica(ingested.handles[later].key);
      }
      return staged.status();
    }
    result.bodies.push_back(*std::move(staged));
  }
  result.summary = std::move(ingested.target_result);
  return result;
}

}  // namespace marrowgate::daemon
