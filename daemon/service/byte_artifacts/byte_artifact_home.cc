#include "daemon/service/byte_artifacts/byte_artifact_home.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/hex.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/byte_artifact_persistence_bridge.h"

namespace marrowgate::daemon {

ByteArtifactHome::ByteArtifactHome(
    std::shared_ptr<store::components::IGlobalStoreClient> global_store, std::string daemon_id,
    const ByteArtifactRoutingOptions& routing)
    : body_store_(&state_),
      resolver_(&state_, &body_store_, std::move(global_store), std::move(daemon_id), routing) {}

ByteArtifactHome::~ByteArtifactHome() { replica_removals_.reset(); }

void ByteArtifactHome::subscribe_replica_removals(store::StoreEngine* engine) {
  if (engine == nullptr) return;
  std::unique_ptr<store::runtime::RuntimeContextEvents::Subscription> subscription =
      engine->subscribe_runtime_events(
          [store = &body_store_](const store::runtime::RuntimeEvent& event) {
            if (event.kind != store::runtime::RuntimeEventKind::kReplicaRemoved) return;
            const auto* replica = std::get_if<store::runtime::ReplicaEvent>(&event.payload);
            if (replica == nullptr) return;
            // A cleared replica is gone for good. Its entries, kept unavailable, would answer a
            // put of the same bytes "joined" while a get misses, and refuse a put of other bytes
            // "put_if_absent invariant mismatch" for as long as they live, for ever without a
            // TTL: a failure no retry mends. So they go, as a restart forgets them.
            if (replica->cleared) {
              store->forget_replica(replica->key, "clear_mem");
            } else {
              store->invalidate_replica(replica->key, absl::Now(), "runtime_evicted");
            }
          });
  replica_removals_ = std::shared_ptr<void>(std::move(subscription));
}

void ByteArtifactHome::serve_persistence_sources(PersistenceManager* persistence) {
  if (persistence == nullptr) return;
  serve_byte_artifact_bodies(
      *persistence,
      [store = &body_store_](const std::string& id) -> std::optional<PersistableBody> {
        std::optional<BodyPersistenceSource> source = store->persistence_source(id);
        if (!source.has_value()) return std::nullopt;
        // The persistence records keep the digest as text.
        const VerifiedContentDescriptor& c = source->content;
        return PersistableBody{source->artifact_id, source->size_bytes,
                               PersistedContent{c.layout_kind, c.layout_value, c.logical_size_bytes,
                                                c.digest_alg, common::to_lower_hex(c.digest_hex)}};
      });
}

absl::Status check_host_tier_holds(const store::StoreEngine* engine, uint64_t size_bytes) {
  store::runtime::RuntimeContext* runtime = engine != nullptr ? engine->runtime_context() : nullptr;
  const std::shared_ptr<store::components::StableDramCacheManager> cache =
      runtime != nullptr ? runtime->stable_cache() : nullptr;
  const uint64_t capacity = cache != nullptr ? cache->capacity_bytes() : 0;
  if (capacity == 0 || size_bytes <= capacity) return absl::OkStatus();
  return absl::ResourceExhaustedError(absl::StrCat(
      "body of ", size_bytes, " bytes exceeds the host tier's capacity of ", capacity, " bytes"));
}

}  // namespace marrowgate::daemon
