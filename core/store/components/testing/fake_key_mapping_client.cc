/*
 * Keeps key mappings in a map and answers lookups, writes and conditional swaps from it.
 * Operations log their name and take set failures through enter_, without the connection check, so
 * they also work while disconnected. The setters and getters for tests bypass enter_ and therefore
 * neither appear in calls() nor use up a failure. Everything shares the mutex mu_ of the core.
 */
#include "core/store/components/testing/fake_key_mapping_client.h"

#include <utility>

#include "core/common/status_macros.h"
#include "core/common/testing/eventually.h"

namespace marrowgate::store::components::testing {

FakeKeyMappingClient::FakeKeyMappingClient() {}
FakeKeyMappingClient::~FakeKeyMappingClient() = default;

// ---------------------------------------------------------------------------------------------
// Key mappings.

void FakeKeyMappingClient::put_key_mapping(std::string key, std::string artifact_id,
                                           uint64_t generation, uint32_t cache_ttl_seconds) {
  absl::MutexLock lock(&mu_);
  // Replaces the whole record and stores the generation as given, without raising it.
  key_mappings_[std::move(key)] =
      KeyMappingRecord{std::move(artifact_id), "", "", generation, cache_ttl_seconds};
}

std::map<std::string, KeyMappingRecord> FakeKeyMappingClient::key_mappings() const {
  absl::MutexLock lock(&mu_);
  return key_mappings_;
}

absl::StatusOr<KeyMappingRecord> FakeKeyMappingClient::resolve_key_mapping(std::string_view key) {
  // The overload takes mu_ itself, so it must not be locked here.
  return resolve_key_mapping(key, GlobalStoreRpcOptions{});
}

std::vector<FakeKeyMappingClient::SwapRequest> FakeKeyMappingClient::swap_requests() const {
  absl::MutexLock lock(&mu_);
  return swap_requests_;
}

void FakeKeyMappingClient::hold_resolves_until_cancelled(bool hold) {
  absl::MutexLock lock(&mu_);
  hold_resolves_ = hold;
}

absl::StatusOr<KeyMappingRecord> FakeKeyMappingClient::resolve_key_mapping(
    std::string_view key, const GlobalStoreRpcOptions& options) {
  // The flag is read once, so clearing hold_resolves_ does not free a call that is already
  // waiting.
  bool hold = false;
  {
    absl::MutexLock lock(&mu_);
    MG_RETURN_IF_ERROR(enter_("resolve_key_mapping"));
    hold = hold_resolves_ && options.is_cancelled;
  }
  // mu_ is free during this wait, so other calls can go on. The lookup comes afterwards and sees
  // their changes, and the mapping is returned even though the caller has cancelled.
  if (hold) common::testing::eventually([&] { return options.is_cancelled(); });
  absl::MutexLock lock(&mu_);
  auto it = key_mappings_.find(std::string(key));
  if (it == key_mappings_.end()) return absl::NotFoundError("key not found");
  return it->second;
}

absl::Status FakeKeyMappingClient::upsert_key_mapping(std::string_view key,
                                                      std::string_view artifact_id,
                                                      absl::Duration) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("upsert_key_mapping"));
  // Creates the record when the key is new. The ttl is ignored, and an existing record keeps its
  // other fields: generation 7 becomes 8.
  KeyMappingRecord& mapping = key_mappings_[std::string(key)];
  mapping.artifact_id = std::string(artifact_id);
  ++mapping.generation;
  return absl::OkStatus();
}

absl::StatusOr<KeyMappingSwapResult> FakeKeyMappingClient::swap_key_mapping(
    std::string_view key, std::string_view new_artifact_id,
    std::optional<std::string_view> expected_artifact_id,
    std::optional<uint64_t> expected_generation) {
  absl::MutexLock lock(&mu_);
  std::optional<std::string> asked_artifact_id;
  if (expected_artifact_id.has_value()) asked_artifact_id = std::string(*expected_artifact_id);
  // Logged before enter_, so a swap that ends in a set failure is listed too.
  swap_requests_.push_back({std::string(key), std::string(new_artifact_id),
                            std::move(asked_artifact_id), expected_generation});
  MG_RETURN_IF_ERROR(enter_("swap_key_mapping"));
  const bool expects_artifact = expected_artifact_id.has_value() && !expected_artifact_id->empty();
  auto it = key_mappings_.find(std::string(key));
  if (it == key_mappings_.end()) {
    // A missing key counts as generation 0, so expecting 0 means "only if absent". Expecting 5 or
    // a non-empty artifact is refused.
    if (expects_artifact || expected_generation.value_or(0) != 0) {
      return KeyMappingSwapResult{false, "", 0};
    }
    it = key_mappings_.emplace(std::string(key), KeyMappingRecord{}).first;
  } else if ((expects_artifact && *expected_artifact_id != it->second.artifact_id) ||
             (expected_generation.has_value() && *expected_generation != it->second.generation)) {
    // A refusal is an OK result that reports the current mapping. With "a" at generation 3,
    // expecting 2 returns false, "a", 3, while expecting 3 goes on and returns true with
    // generation 4.
    return KeyMappingSwapResult{false, it->second.artifact_id, it->second.generation};
  }
  it->second.artifact_id = std::string(new_artifact_id);
  ++it->second.generation;
  return KeyMappingSwapResult{true, it->second.artifact_id, it->second.generation};
}

absl::Status FakeKeyMappingClient::revoke_key_mapping(std::string_view key) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("revoke_key_mapping"));
  // The generation goes with the record, so a later swap that expects the old one is refused.
  if (key_mappings_.erase(std::string(key)) == 0) return absl::NotFoundError("key not found");
  return absl::OkStatus();
}

}  // namespace marrowgate::store::components::testing
