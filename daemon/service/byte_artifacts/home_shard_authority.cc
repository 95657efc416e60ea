/*
 * Answers batched existence, TTL, get and put requests for byte artifacts on a shard's home
 * daemon, one answer per item in request order, so a refused id does not fail its batch. Each item
 * must pass the shard check before the body store is asked, under the scope and time of the
 * caller's context. A put has two stages: the precheck settles items from what is stored or asks
 * for their bytes, and the put proper checks and installs the staged bodies. No lock spans two
 * store calls, so an entry found by one may be gone at the next, and later steps check again.
 */
#include "daemon/service/byte_artifacts/home_shard_authority.h"

#include <utility>

#include "core/store/byte_artifact_identity.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "daemon/service/payload_transport/mint_serving_capability.h"

namespace marrowgate::daemon {
namespace {

constexpr int kByteArtifactProfile = static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT);
// Shared by the precheck and the put, so a contradicted invariant reads the same at whichever
// stage it is found.
constexpr char kInvariantMismatch[] = "put_if_absent invariant mismatch";

const ArtifactProfileRuntime& byte_profile() {
  return artifact_profile_runtime_for(kByteArtifactProfile);
}

v2::BatchItemOutcome outcome(std::string_view artifact_id, v2::BatchItemStatus status,
                             std::string_view message = {}) {
  return make_batch_item_outcome(artifact_id, status, message);
}

// A failed check as the item's answer.
v2::BatchItemOutcome refused(std::string_view artifact_id, const absl::Status& status) {
  // Only an invalid argument is blamed on the request; any other failure code is answered as an
  // internal error.
  return outcome(artifact_id,
                 absl::IsInvalidArgument(status) ? v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT
                                                 : v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                 std::string(status.message()));
}

}  // namespace

v2::BatchItemOutcome make_batch_item_outcome(std::string_view artifact_id,
                                             v2::BatchItemStatus status, std::string_view message) {
  v2::BatchItemOutcome out;
  out.set_artifact_id(std::string(artifact_id));
  out.set_status(status);
  if (!message.empty()) out.set_message(std::string(message));
  return out;
}

// The id is validated before its shard is derived from it. The shard must equal the context's
// because the store's scope includes it: an id that resolves to shard 7, accepted under a fence
// for shard 5, would be filed where requests for shard 7 never look.
absl::Status HomeShardAuthority::check_shard_ownership(std::string_view artifact_id,
                                                       const HomeAuthorityContext& context) const {
  const ArtifactProfileRuntime& profile = byte_profile();
  if (absl::Status valid = profile.validate_artifact_id(artifact_id, "artifact_id"); !valid.ok()) {
    return valid;
  }
  absl::StatusOr<uint64_t> shard = profile.resolve_home_shard(artifact_id, context.shard_count);
  if (!shard.ok()) return shard.status();
  if (*shard != context.shard_id) {
    return absl::InvalidArgumentError("artifact_id does not belong to fence.shard_id");
  }
  return absl::OkStatus();
}

std::vector<v2::BatchItemOutcome> HomeShardAuthority::batch_exists(
    const std::vector<std::string>& artifact_ids, const HomeAuthorityContext& context) const {
  return answer_owned_(artifact_ids, context, [&](const std::string& id) {
    return store_->contains_visible(id, context.scope(), context.now);
  });
}

std::vector<v2::BatchItemOutcome> HomeShardAuthority::batch_touch_ttl(
    const std::vector<std::string>& artifact_ids, const HomeAuthorityContext& context,
    uint64_t ttl_ms) const {
  // The store only lengthens an expiry: an entry with 10 s left, touched with 5000 ms, keeps its
  // 10 s and still answers OK. MISS means that no live entry of this scope exists. Visibility is
  // not asked for here, unlike in batch_exists.
  return answer_owned_(artifact_ids, context, [&](const std::string& id) {
    return store_->touch_ttl(id, context.scope(), context.now, ttl_ms);
  });
}

// Runs the question only for ids that pass the shard check. The callback can say only yes or no,
// so false always becomes MISS. FunctionRef does not own the callable, which therefore has to
// outlive this call and must not be kept.
std::vector<v2::BatchItemOutcome> HomeShardAuthority::answer_owned_(
    const std::vector<std::string>& artifact_ids, const HomeAuthorityContext& context,
    absl::FunctionRef<bool(const std::string&)> ask) const {
  std::vector<v2::BatchItemOutcome> out;
  out.reserve(artifact_ids.size());
  for (const std::string& id : artifact_ids) {
    if (absl::Status owned = check_shard_ownership(id, context); !owned.ok()) {
      out.push_back(refused(id, owned));
      continue;
    }
    out.push_back(outcome(id, ask(id) ? v2::BATCH_ITEM_STATUS_OK : v2::BATCH_ITEM_STATUS_MISS));
  }
  return out;
}

// An item gets its source only together with OK, after both the minted capability and the
// assembled source have passed; all other answers leave the source unset.
std::vector<HomeGetItem> HomeShardAuthority::batch_get(const std::vector<std::string>& artifact_ids,
                                                       const HomeAuthorityContext& context) const {
  std::vector<HomeGetItem> out;
  out.reserve(artifact_ids.size());
  for (const std::string& id : artifact_ids) {
    HomeGetItem& item = out.emplace_back();
    item.artifact_id = id;
    auto answer = [&](v2::BatchItemStatus status, std::string_view message = {}) {
      item.status = status;
      item.message = std::string(message);
    };
    if (absl::Status owned = check_shard_ownership(id, context); !owned.ok()) {
      const v2::BatchItemOutcome refusal = refused(id, owned);
      answer(refusal.status(), refusal.message());
      continue;
    }
    std::optional<BodySnapshot> snapshot = store_->lookup(id, context.scope(), context.now);
    if (!snapshot.has_value() || !snapshot->visible) {
      answer(v2::BATCH_ITEM_STATUS_MISS);
      continue;
    }
    std::optional<ResolvedBacking> live;
    const bool local = snapshot->visibility == BodyVisibility::kBacking;
    if (local) {
      // The snapshot is a copy and keeps no hold on the bytes. This second call obtains a share of
      // the backing's handle, and an entry that expired since the lookup becomes a MISS.
      live = store_->resolve_backing(id, context.scope(), context.now);
      if (!live.has_value()) {
        answer(v2::BATCH_ITEM_STATUS_MISS);
        continue;
      }
    } else if (!snapshot->policy_visibility.has_value()) {
      // An entry visible by policy but without a policy reference gives a reader nothing to
      // follow, so it counts as absent.
      answer(v2::BATCH_ITEM_STATUS_MISS);
      continue;
    }

    ServingCapability candidate;
    candidate.capability_id = id;
    // The capability takes the entry's expiry as the lookup saw it; an entry without TTL passes on
    // the infinite future.
    candidate.expires_at = snapshot->expires_at;
    candidate.local = true;
    if (local) {
      candidate.mode = 0;
      candidate.subject_kind = kSubjectBacking;
      candidate.lifecycle_owner_ref = {kOwnerInlineCopyWindow, id};
      candidate.backing_identity = live->backing_identity;
      candidate.backing_instance_generation = live->backing_instance_generation;
    } else {
      candidate.mode = 1;
      candidate.subject_kind = kSubjectPolicyBackedPath;
      candidate.lifecycle_owner_ref = {kOwnerPersistenceTask,
                                       snapshot->policy_visibility->control_ref};
      candidate.policy_visibility_ref = snapshot->policy_visibility;
    }
    absl::StatusOr<ServingCapability> minted = mint_serving_capability(std::move(candidate));
    if (!minted.ok()) {
      answer(v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, std::string(minted.status().message()));
      continue;
    }

    ResolvedSourceCapability source;
    source.selection_identity = {id, store::byte_artifact_identity::byte_artifact_layout_domain(),
                                 store::byte_artifact_identity::byte_artifact_selection_domain()};
    source.content = snapshot->content;
    source.serving_capability = *std::move(minted);
    if (local) {
      source.backing_identity = live->backing_identity;
      source.source_kind = kSourceLocalBody;
      // The handle's share travels with the source, so the body stays held after this method
      // returns.
      source.local_body = LocalBodySource{0, true, live->handle, live->descriptor};
    } else {
      source.backing_identity = snapshot->backing_identity;
      // Any path kind other than shared disk falls into the general policy path.
      source.source_kind = snapshot->policy_visibility->path_kind == kPolicyPathSharedDisk
                               ? kSourcePolicySharedDisk
                               : kSourcePolicyPath;
      source.policy_source_ref = snapshot->policy_visibility;
    }
    if (absl::Status valid = source.validate(); !valid.ok()) {
      answer(v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, std::string(valid.message()));
      continue;
    }
    answer(v2::BATCH_ITEM_STATUS_OK);
    item.source = std::move(source);
  }
  return out;
}

// Expired entries stay in the table until some call meets them, so their backings can still take
// up the limit. With 60 available and 100 needed the sweep runs; with 100 available it does not.
// Nothing is returned, and the sweep may free too little, so the caller has to read the limit
// again.
void HomeShardAuthority::make_room(const BodyBackingLimit& limit, uint64_t needed,
                                   absl::Time now) const {
  if (limit.available() < needed) store_->remove_expired(now);
}

// Each result carries either a final outcome or needs_put, which asks the caller to stage the
// bytes and call batch_put_if_absent. Nothing is reserved in between, so that call repeats the
// checks.
std::vector<PutPrecheckResult> HomeShardAuthority::precheck_put_if_absent(
    const std::vector<PutPrecheckItem>& items, const HomeAuthorityContext& context,
    std::optional<uint64_t> ttl_ms) const {
  std::vector<PutPrecheckResult> out;
  out.reserve(items.size());
  for (const PutPrecheckItem& item : items) {
    PutPrecheckResult& result = out.emplace_back();
    result.artifact_id = item.artifact_id;
    auto needs_put = [&] { result.needs_put = true; };
    if (absl::Status owned = check_shard_ownership(item.artifact_id, context); !owned.ok()) {
      result.outcome = refused(item.artifact_id, owned);
      continue;
    }
    std::optional<BodySnapshot> snapshot =
        store_->lookup(item.artifact_id, context.scope(), context.now);
    if (!snapshot.has_value()) {
      needs_put();
      continue;
    }
    // Compared before visibility, so a put that contradicts an entry is refused without staging
    // its bytes, even when that entry is not readable yet.
    if (!byte_profile().validate_body_invariants(item.invariant, snapshot->descriptor).ok()) {
      result.outcome =
          outcome(item.artifact_id, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, kInvariantMismatch);
      continue;
    }
    // A matching entry without a live backing still asks for the bytes, even if it is readable by
    // policy.
    if (!snapshot->visible || snapshot->visibility != BodyVisibility::kBacking ||
        !store_->resolve_backing(item.artifact_id, context.scope(), context.now).has_value()) {
      needs_put();
      continue;
    }
    // A missing or zero TTL leaves the expiry alone. A false return means that the entry went away
    // after the calls above found it.
    if (ttl_ms.has_value() && *ttl_ms != 0 &&
        !store_->touch_ttl(item.artifact_id, context.scope(), context.now, *ttl_ms)) {
      result.outcome = outcome(item.artifact_id, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                               "failed to extend existing artifact ttl");
      continue;
    }
    result.outcome = outcome(item.artifact_id, v2::BATCH_ITEM_STATUS_OK, "joined");
  }
  return out;
}

std::vector<v2::BatchItemOutcome> HomeShardAuthority::batch_put_if_absent(
    std::vector<StagedPut>& items, const HomeAuthorityContext& context,
    std::optional<uint64_t> ttl_ms) const {
  std::vector<v2::BatchItemOutcome> out;
  out.reserve(items.size());
  for (StagedPut& item : items) {
    // Retirement is safe to repeat: the store may have retired the body already. A body that
    // something else still holds is not this put's to retire: a reused body shares the handle of
    // the stored body it reuses, and retired on this put's refusal it would take that entry's
    // bytes away from the artifact that owns them (lost data).
    auto retire = [&] {
      // The result is dropped because a failed retirement does not change the item's answer.
      if (item.body.handle.is_sole_holder()) (void)item.body.handle.retire_backing();
    };
    if (absl::Status owned = check_shard_ownership(item.artifact_id, context); !owned.ok()) {
      retire();
      out.push_back(refused(item.artifact_id, owned));
      continue;
    }
    // Every staging road ends here: a body whose bytes do not match what the put declared (one
    // flipped byte changes its digest) is never installed.
    if (absl::Status valid =
            byte_profile().validate_body_invariants(item.invariant, item.body.descriptor);
        !valid.ok()) {
      retire();
      out.push_back(outcome(item.artifact_id, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
                            std::string(valid.message())));
      continue;
    }
    // The store decides in one critical section, so of two equal puts for a new id, even in one
    // batch, the first is answered "created" and the second "joined", both OK.
    switch (store_->put_if_absent(item.artifact_id, item.invariant, item.body, context.scope(),
                                  context.now, ttl_ms)) {
      case PutIfAbsentResult::kCreated:
        out.push_back(outcome(item.artifact_id, v2::BATCH_ITEM_STATUS_OK, "created"));
        break;
      case PutIfAbsentResult::kJoined:
        // No retirement here: the store itself retires a staged body it does not keep.
        out.push_back(outcome(item.artifact_id, v2::BATCH_ITEM_STATUS_OK, "joined"));
        break;
      case PutIfAbsentResult::kConflict:
        retire();
        // The put contradicts the stored entry, hence a failed precondition; a body that
        // contradicts its own declaration was answered above as an invalid argument.
        out.push_back(outcome(item.artifact_id, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
                              kInvariantMismatch));
        break;
    }
  }
  return out;
}

}  // namespace marrowgate::daemon
