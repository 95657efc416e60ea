#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/key_mapping_client.h"
#include "core/store/components/testing/fake_global_store_core.h"

namespace marrowgate::store::components::testing {

// In-memory durable key mappings. Thread-safe.
class FakeKeyMappingClient : public virtual IKeyMappingClient, public virtual FakeGlobalStoreCore {
 public:
  FakeKeyMappingClient();
  ~FakeKeyMappingClient() override;

  // Key mappings: every write raises the mapping's generation by one; a swap compares a given
  // non-empty expected artifact and a given expected generation, like the store.
  void put_key_mapping(std::string key, std::string artifact_id, uint64_t generation,
                       uint32_t cache_ttl_seconds = 0);
  std::map<std::string, KeyMappingRecord> key_mappings() const;
  // While set, a resolve made with a cancellation check answers only once that check says the
  // caller has cancelled (polled, for at most 10 s): the store's answer arriving as its caller
  // goes away.
  void hold_resolves_until_cancelled(bool hold);
  // A swap as its caller asked it, refused or not.
  struct SwapRequest {
    std::string key;
    std::string new_artifact_id;
    std::optional<std::string> expected_artifact_id;
    std::optional<uint64_t> expected_generation;
  };
  std::vector<SwapRequest> swap_requests() const;  // in call order

  absl::StatusOr<KeyMappingRecord> resolve_key_mapping(std::string_view key) override;
  absl::StatusOr<KeyMappingRecord> resolve_key_mapping(
      std::string_view key, const GlobalStoreRpcOptions& options) override;
  absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                  absl::Duration ttl) override;
  absl::StatusOr<KeyMappingSwapResult> swap_key_mapping(
      std::string_view key, std::string_view new_artifact_id,
      std::optional<std::string_view> expected_artifact_id,
      std::optional<uint64_t> expected_generation) override;
  absl::Status revoke_key_mapping(std::string_view key) override;

 private:
  std::map<std::string, KeyMappingRecord> key_mappings_ ABSL_GUARDED_BY(mu_);
  bool hold_resolves_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<SwapRequest> swap_requests_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::components::testing
