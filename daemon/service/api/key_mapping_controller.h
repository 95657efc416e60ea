#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_client_interface.h"
#include "grpcpp/support/status.h"

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::common::v1 {
class ArtifactDescriptor;
}  // namespace marrowgate::common::v1

namespace marrowgate::daemon {

namespace v2 {
class PublishReplicaKeyRequest;
class PublishReplicaKeyResponse;
class ResolveKeyMappingRequest;
class ResolveKeyMappingResponse;
class SwapKeyMappingRequest;
class SwapKeyMappingResponse;
}  // namespace v2

class RpcContext;
class SourceRegistry;

// How long a ResolveKeyMapping call gives the global store: 5 s for a call without a deadline
// (`deadline` the time point's maximum), else the whole milliseconds left, at least 1 ms;
// DeadlineExceeded "ResolveKeyMapping request deadline already exceeded" once it has passed.
absl::StatusOr<absl::Duration> resolve_key_mapping_timeout(
    std::chrono::system_clock::time_point deadline, std::chrono::system_clock::time_point now);

// Durable key mappings in the global store: publish, resolve and compare-and-swap, with a
// short-lived node-local cache of resolutions. When the global store refuses a mapping because
// the artifact or its index is not there yet, the metadata of a local import is republished and
// the publish tried again for up to two seconds. Mounted-source ids never enter a mapping.
//
// Thread-safe: the cache is the only mutable state, under one mutex never held across a call.
class KeyMappingController {
 public:
  using Clock = std::function<int64_t()>;  // steady nanoseconds

  struct Dep {
    store::StoreEngine* store_engine = nullptr;
    const std::atomic<bool>* shutting_down = nullptr;  // may be null
    SourceRegistry* source_registry = nullptr;          // may be null
    std::shared_ptr<store::components::IGlobalStoreClient> global_store_client;  // may be empty
    Clock steady_now_ns;  // empty: the steady clock
    // The pause between two publish attempts; empty: absl::SleepFor.
    std::function<void(absl::Duration)> pause;
  };

  explicit KeyMappingController(Dep dep);

  grpc::Status PublishReplicaKey(RpcContext& context, const v2::PublishReplicaKeyRequest& request,
                                 v2::PublishReplicaKeyResponse& response);
  grpc::Status ResolveKeyMapping(RpcContext& context, const v2::ResolveKeyMappingRequest& request,
                                 v2::ResolveKeyMappingResponse& response);
  grpc::Status SwapKeyMapping(RpcContext& context, const v2::SwapKeyMappingRequest& request,
                              v2::SwapKeyMappingResponse& response);

 private:
  struct Cached {
    store::components::KeyMappingRecord resolution;
    int64_t expires_at = 0;
  };

  bool shutting_down_() const {
    return dep_.shutting_down != nullptr && dep_.shutting_down->load();
  }
  absl::Status repair_local_import_metadata(const common::v1::ArtifactDescriptor& descriptor);
  std::optional<store::components::KeyMappingRecord> cache_lookup(const std::string& key);
  // An unexpired entry of a higher non-zero generation stays, also against this daemon's own
  // publish (generation 0) or swap.
  void cache_store(const std::string& key, store::components::KeyMappingRecord resolution,
                   std::optional<uint32_t> ttl_override);
  void cache_erase(const std::string& key);

  const Dep dep_;
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, Cached> cache_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
