/*
 * Turns publish, resolve and swap requests for key mappings into store calls and keeps recent
 * results in a cache on this node. Each handler validates its request and the shutdown flag before
 * it touches the store, then maps the store's status to a gRPC status or to a response with ok
 * false. Publish and swap write through the store engine and cache what they wrote; resolve looks
 * in the cache first and asks the global store client on a miss. The cache helpers share one map
 * under one mutex, and a cached generation decides whether a later result may replace it.
 */
#include "daemon/service/api/key_mapping_controller.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/store/store_engine.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/source_registry.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::components::KeyMappingRecord;

// Bounds how long this node may go on answering its own write after another writer has changed the
// key.
constexpr uint32_t kOwnWriteTtlSeconds = 30;
constexpr absl::Duration kPublishBudget = absl::Seconds(2);
constexpr absl::Duration kPublishPause = absl::Milliseconds(50);
constexpr absl::Duration kDefaultResolveTimeout = absl::Seconds(5);
// Matched as a substring of the store's error message, so a change of the store's wording would
// end the retries in PublishReplicaKey.
constexpr char kNotReady[] = "artifact/index not ready for key mapping upsert";

grpc::Status fail(grpc::StatusCode code, const char* message) {
  return grpc::Status(code, message);
}

bool is_msa1(const std::string& id) { return absl::StartsWith(id, "msa1:"); }

// A call without a server context, such as one made in process, counts as not cancelled.
bool cancelled(const RpcContext& context) {
  return context.server_context() != nullptr && context.server_context()->IsCancelled();
}

// Steady time does not jump when the wall clock is set, so TTLs and the publish budget stay
// correct. Its epoch is arbitrary: only differences between readings mean anything.
int64_t default_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

absl::StatusOr<absl::Duration> resolve_key_mapping_timeout(
    std::chrono::system_clock::time_point deadline, std::chrono::system_clock::time_point now) {
  if (deadline == std::chrono::system_clock::time_point::max()) return kDefaultResolveTimeout;
  const auto left = deadline - now;
  if (left <= std::chrono::system_clock::duration::zero()) {
    return absl::DeadlineExceededError("ResolveKeyMapping request deadline already exceeded");
  }
  // The cast truncates, so 400 microseconds left would become 0 ms; the lower bound turns that
  // into 1 ms.
  return absl::Milliseconds(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// dep_ is const, so the defaults must be filled in before it is initialised. The lambda holds dep
// by reference, hence the explicit move: a plain return would copy it.
KeyMappingController::KeyMappingController(Dep dep) : dep_([&] {
  if (!dep.steady_now_ns) dep.steady_now_ns = &default_now;
  if (!dep.pause) dep.pause = [](absl::Duration d) { absl::SleepFor(d); };
  return std::move(dep);
}()) {}

grpc::Status KeyMappingController::PublishReplicaKey(RpcContext& context,
                                                     const v2::PublishReplicaKeyRequest& request,
                                                     v2::PublishReplicaKeyResponse& response) {
  context.span().set_attribute("mw.key", request.key());
  const std::string& artifact_id = request.artifact_descriptor().artifact_id();
  // Reading artifact_id before this check is fine: protobuf returns a default instance for an
  // unset message field, whose id is empty.
  if (request.key().empty() || !request.has_artifact_descriptor() || artifact_id.empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "key and artifact_descriptor.artifact_id are required");
  }
  if (is_msa1(artifact_id)) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "msa1 artifact_id cannot be published into durable key mapping");
  }
  if (shutting_down_()) return fail(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  if (dep_.store_engine == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected");
  }

  // With fail_if_exists the write is create-only: a compare-and-swap that expects generation 0
  // (no mapping yet), so two publishes racing for one key cannot both win. A key already mapped
  // to this same artifact is not a conflict. The store's upsert replaces any mapping, so ignoring
  // the flag would overwrite another artifact's mapping (lost) and answer ok to a caller that
  // asked to fail on exactly that. The cached entry then carries the generation the swap made:
  // a 0 there would name a mapping that does not exist at that generation.
  const bool create_only = request.fail_if_exists();
  std::optional<store::components::KeyMappingSwapResult> created;
  const int64_t deadline_ns = dep_.steady_now_ns() + absl::ToInt64Nanoseconds(kPublishBudget);
  const int64_t pause_ns = absl::ToInt64Nanoseconds(kPublishPause);
  absl::Status status;
  // Every pass makes one write attempt. Only a not-ready refusal leads to another pass; success, a
  // conflict or any other error leaves the loop with its status.
  while (true) {
    if (create_only) {
      absl::StatusOr<store::components::KeyMappingSwapResult> swapped =
          dep_.store_engine->swap_key_mapping(request.key(), artifact_id, std::nullopt,
                                              /*expected_generation=*/uint64_t{0});
      status = swapped.status();
      if (swapped.ok()) created = *swapped;
    } else {
      status =
          dep_.store_engine->upsert_key_mapping(request.key(), artifact_id, absl::ZeroDuration());
    }
    // The code alone is not enough, since other failed preconditions share it and waiting would
    // not be known to cure them; the message tells them apart.
    if (!(status.code() == absl::StatusCode::kFailedPrecondition &&
          absl::StrContains(status.message(), kNotReady))) {
      break;
    }
    // A successful repair goes straight to the next attempt without a pause, because the metadata
    // has just been sent.
    absl::Status repaired = repair_local_import_metadata(request.artifact_descriptor());
    if (!repaired.ok()) {
      // Once per attempt, and for every artifact that is simply not a local import: detail.
      VLOG(1) << "PublishReplicaKey local import metadata repair skipped/failed for artifact_id="
              << artifact_id << ": " << repaired;
      // Stops when the pause would reach the deadline, so no time is spent sleeping towards an
      // attempt that could not be made. With instant attempts, pauses start at 0, 50, ... 1900 ms,
      // 39 in all; at 1950 ms the sum is 2000 and the 40th attempt's status is returned.
      if (cancelled(context) || shutting_down_() ||
          dep_.steady_now_ns() + pause_ns >= deadline_ns) {
        break;
      }
      dep_.pause(kPublishPause);
    }
    // After a successful repair this is the check that bounds the loop, as that path skips the one
    // above.
    if (dep_.steady_now_ns() >= deadline_ns) break;
  }
  // A refused swap that names the requested artifact is no conflict and falls through to the
  // success branch, so repeating a create-only publish answers ok again.
  if (created.has_value() && !created->ok && created->artifact_id != artifact_id) {
    response.set_ok(false);
    response.set_conflict_reason(absl::StrCat("key ", request.key(),
                                              " is already mapped to artifact ",
                                              created->artifact_id));
    context.mark_ok();
    return grpc::Status::OK;
  }
  if (status.ok()) {
    KeyMappingRecord own;
    own.artifact_id = artifact_id;
    // Upsert returns only a status, so a publish without the flag has no generation to record and
    // leaves the record's default.
    if (created.has_value()) own.generation = created->generation;
    own.cache_ttl_seconds = kOwnWriteTtlSeconds;
    cache_store(request.key(), own, kOwnWriteTtlSeconds);
    response.set_ok(true);
    context.mark_ok();
    return grpc::Status::OK;
  }
  // A conflict the store reports as an error is still a completed call: the caller reads it from
  // ok and conflict_reason, not from the gRPC status.
  if (status.code() == absl::StatusCode::kAlreadyExists) {
    response.set_ok(false);
    response.set_conflict_reason(std::string(status.message()));
    context.mark_ok();
    return grpc::Status::OK;
  }
  return to_grpc_status(status);
}

grpc::Status KeyMappingController::ResolveKeyMapping(RpcContext& context,
                                                     const v2::ResolveKeyMappingRequest& request,
                                                     v2::ResolveKeyMappingResponse& response) {
  context.span().set_attribute("mw.key", request.key());
  if (cancelled(context)) return fail(grpc::StatusCode::CANCELLED, "request cancelled");
  if (request.key().empty()) return fail(grpc::StatusCode::INVALID_ARGUMENT, "key is required");
  if (shutting_down_()) return fail(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  // Shared by cache hits and store answers. On a hit the TTL is the full one stored with the
  // entry, not what remains: 20 s into a 30 s entry it still says 30.
  auto answer = [&](const KeyMappingRecord& r) {
    response.set_artifact_id(r.artifact_id);
    response.set_generation(r.generation);
    response.set_cache_ttl_seconds(r.cache_ttl_seconds);
    context.mark_ok();
    return grpc::Status::OK;
  };
  // The lookup comes before the connection check, so a live entry is answered even while the
  // global store is disconnected.
  if (std::optional<KeyMappingRecord> hit = cache_lookup(request.key())) return answer(*hit);

  store::components::GlobalStoreRpcOptions options;
  options.max_retries = 0;
  // Stands only for a call without a server context; otherwise the caller's deadline replaces it
  // below.
  options.timeout = kDefaultResolveTimeout;
  if (grpc::ServerContext* server = context.server_context(); server != nullptr) {
    absl::StatusOr<absl::Duration> timeout =
        resolve_key_mapping_timeout(server->deadline(), std::chrono::system_clock::now());
    if (!timeout.ok()) return to_grpc_status(timeout.status());
    options.timeout = *timeout;
    // Captures a raw pointer that gRPC keeps valid only while the handler runs, so these options
    // must not outlive this call.
    options.is_cancelled = [server] { return server->IsCancelled(); };
  }
  const std::shared_ptr<store::components::IGlobalStoreClient>& client = dep_.global_store_client;
  if (client == nullptr || !client->is_connected()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected");
  }
  absl::StatusOr<KeyMappingRecord> resolved = client->resolve_key_mapping(request.key(), options);
  if (!resolved.ok()) return to_grpc_status(resolved.status());
  // The caller may have cancelled while the store was answering. Checking before cache_store keeps
  // a cancelled call from leaving an entry behind.
  if (cancelled(context)) return fail(grpc::StatusCode::CANCELLED, "request cancelled");
  // Without an override the record's own TTL applies, and a TTL of 0 means the record is answered
  // but not kept. The answer below uses the store's record even if the cache held on to a newer
  // generation.
  cache_store(request.key(), *resolved, std::nullopt);
  return answer(*resolved);
}

grpc::Status KeyMappingController::SwapKeyMapping(RpcContext& context,
                                                  const v2::SwapKeyMappingRequest& request,
                                                  v2::SwapKeyMappingResponse& response) {
  context.span().set_attribute("mw.key", request.key());
  if (request.key().empty()) return fail(grpc::StatusCode::INVALID_ARGUMENT, "key is required");
  if (request.new_artifact_id().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "new_artifact_id is required");
  }
  if (is_msa1(request.new_artifact_id())) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "msa1 artifact_id cannot be stored in durable key mapping");
  }
  if (shutting_down_()) return fail(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  if (dep_.store_engine == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected");
  }
  std::optional<std::string_view> expected_id;
  // A plain string field cannot tell unset from empty, so empty means no expectation. The view
  // points into the request, which outlives the store call.
  if (!request.expected_artifact_id().empty()) expected_id = request.expected_artifact_id();
  std::optional<uint64_t> expected_generation;
  // Presence is tested rather than the value, because 0 is a real expectation: that the key has no
  // mapping yet.
  if (request.has_expected_generation()) expected_generation = request.expected_generation();
  absl::StatusOr<store::components::KeyMappingSwapResult> swapped =
      dep_.store_engine->swap_key_mapping(request.key(), request.new_artifact_id(), expected_id,
                                          expected_generation);
  if (!swapped.ok()) return to_grpc_status(swapped.status());
  if (swapped->ok) {
    KeyMappingRecord own;
    own.artifact_id = swapped->artifact_id;
    own.generation = swapped->generation;
    own.cache_ttl_seconds = kOwnWriteTtlSeconds;
    cache_store(request.key(), own, kOwnWriteTtlSeconds);
  } else {
    // Losing shows that the mapping was not what the caller expected, perhaps because of a stale
    // entry here. Dropping it sends the next resolve to the store.
    cache_erase(request.key());
  }
  // On a lost swap the id and generation are those the store reports: expecting generation 3 on a
  // key holding mi2:a at 4 returns ok false, mi2:a and 4.
  response.set_ok(swapped->ok);
  response.set_artifact_id(swapped->artifact_id);
  response.set_generation(swapped->generation);
  context.mark_ok();
  return grpc::Status::OK;
}

// Rebuilds an artifact's metadata from the caller's descriptor, the source registry and the index
// JSON, then upserts it to the global store. PublishReplicaKey calls it after a not-ready refusal;
// any error returned here makes it pause before trying again, and does not become the publish's
// result.
absl::Status KeyMappingController::repair_local_import_metadata(
    const common::v1::ArtifactDescriptor& descriptor) {
  if (descriptor.artifact_id().empty()) {
    return absl::InvalidArgumentError("artifact_id is required for local import metadata repair");
  }
  if (dep_.source_registry == nullptr) {
    return absl::FailedPreconditionError(
        "source registry unavailable for local import metadata repair");
  }
  const std::shared_ptr<store::components::IGlobalStoreClient>& client = dep_.global_store_client;
  if (client == nullptr || !client->is_connected()) {
    return absl::UnavailableError("global store client unavailable for local import metadata repair");
  }
  const std::optional<SourceRegistryEntry> entry =
      dep_.source_registry->find(descriptor.artifact_id());
  if (!entry.has_value() || entry->kind != kSourceLocalImport) {
    return absl::NotFoundError("artifact is not a local import");
  }
  std::string index_json;
  absl::StatusOr<std::string> fetched =
      dep_.store_engine != nullptr
          ? dep_.store_engine->get_canonical_index_json(descriptor.artifact_id())
          : absl::StatusOr<std::string>(absl::FailedPreconditionError("no store engine"));
  // The engine's index is preferred and the bytes kept in the registry are the fallback. If
  // neither exists, the engine's error is returned.
  if (fetched.ok()) {
    index_json = *std::move(fetched);
  } else if (!entry->canonical_index_bytes.empty()) {
    index_json = entry->canonical_index_bytes;
  } else {
    return fetched.status();
  }
  // Works on a copy and fills only fields the caller left empty, so values given in the request
  // win over the registry and the defaults.
  common::v1::ArtifactDescriptor repaired = descriptor;
  if (repaired.index_multihash().empty() && entry->index_multihash.has_value()) {
    repaired.set_index_multihash(*entry->index_multihash);
  }
  if (repaired.data_multihash().empty() && entry->data_multihash.has_value()) {
    repaired.set_data_multihash(*entry->data_multihash);
  }
  if (repaired.schema_version().empty()) repaired.set_schema_version("v3");
  if (repaired.encoding().empty()) repaired.set_encoding("json");
  if (repaired.id_kind() == common::v1::ARTIFACT_ID_KIND_UNSPECIFIED) {
    repaired.set_id_kind(common::v1::ARTIFACT_ID_KIND_MI2);
  }
  // Checked after the registry had its chance to supply the hash. A missing data_multihash is let
  // through.
  if (repaired.index_multihash().empty()) {
    return absl::FailedPreconditionError("local import metadata repair requires index_multihash");
  }
  return client->upsert_artifact_metadata(repaired, index_json);
}

// Returns a copy, so the caller can use the record after the lock is released. Expired entries are
// removed when a lookup finds them.
std::optional<KeyMappingRecord> KeyMappingController::cache_lookup(const std::string& key) {
  if (key.empty()) return std::nullopt;
  const int64_t now = dep_.steady_now_ns();
  absl::MutexLock lock(&mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  // An entry is dead at the very instant it expires: stored at 1 s with a TTL of 30 s, it misses
  // from 31 s on.
  if (it->second.expires_at <= now) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.resolution;
}

void KeyMappingController::cache_store(const std::string& key, KeyMappingRecord resolution,
                                       std::optional<uint32_t> ttl_override) {
  if (key.empty()) return;
  const uint32_t ttl = ttl_override.value_or(resolution.cache_ttl_seconds);
  // A zero TTL also removes any older entry, whatever its generation. This must happen before the
  // lock is taken below, because cache_erase locks the same non-reentrant mutex.
  if (ttl == 0) {
    cache_erase(key);
    return;
  }
  const int64_t now = dep_.steady_now_ns();
  absl::MutexLock lock(&mu_);
  auto it = cache_.find(key);
  // Keeps a slow, older answer from undoing a newer one: with generation 9 cached and live, a late
  // 5 is dropped. An equal generation replaces the entry and renews its lifetime, and an expired
  // entry blocks nothing.
  if (it != cache_.end() && it->second.expires_at > now && it->second.resolution.generation != 0 &&
      it->second.resolution.generation > resolution.generation) {
    return;
  }
  resolution.cache_ttl_seconds = ttl;
  // The cast widens before multiplying: 30 * 1000000000 already exceeds 32 bits, while the largest
  // uint32_t TTL gives about 4.3e18 ns, which fits in int64_t.
  cache_[key] = Cached{std::move(resolution), now + static_cast<int64_t>(ttl) * 1000000000};
}

// Removes the entry whatever its generation or age; an absent key is no error.
void KeyMappingController::cache_erase(const std::string& key) {
  if (key.empty()) return;
  absl::MutexLock lock(&mu_);
  cache_.erase(key);
}

}  // namespace marrowgate::daemon
