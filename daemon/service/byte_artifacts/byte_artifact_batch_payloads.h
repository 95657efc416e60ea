#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_records.h"
#include "daemon/service/models/body_descriptor.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Batch payloads: the bytes of several byte artifacts back to back in one range, so that one batch
// transport carries them. An entry offers one artifact's bytes (held in memory, or in a body
// backing reached through its handle); the planner groups entries, in order, into packs under a
// byte and an item limit; realizing a pack copies its bytes into one buffer. Stateless functions;
// planning copies no payload bytes, realizing copies each entry's bytes once.
namespace marrowgate::daemon {

// One artifact's bytes offered to a batch payload: exactly one of `inline_payload` and
// `body_handle` is present.
struct BatchPayloadSourceEntry {
  std::string artifact_id;
  uint64_t payload_size_bytes = 0;
  std::shared_ptr<const std::string> inline_payload;
  std::optional<BodyHandle> body_handle;
  std::optional<BodyDescriptor> body_descriptor;
  std::optional<BackingIdentity> backing_identity;
  uint64_t backing_instance_generation = 0;  // 0: the handle's own
  std::string digest_alg;                    // empty, or set with digest_hex
  std::string digest_hex;
  absl::Time expires_at = absl::InfiniteFuture();
};

// One pack: a manifest entry and a slice (transport id left empty) per member, in list order, and
// the earliest expiry of its members. Members are indexes into the entry list it was planned
// from, which must stay unchanged while the pack is used.
struct PlannedBatchPayload {
  v2::BatchPayloadManifest manifest;
  std::vector<uint64_t> entry_indices;
  std::vector<v2::BatchPayloadSlice> slices;
  absl::Time expires_at = absl::InfiniteFuture();
};

// InvalidArgument with the first broken rule: "batch payload entry requires exactly one source",
// "batch payload entry payload_size_bytes must be > 0", "batch payload entry inline payload size
// mismatch", "batch payload entry body descriptor is required", "batch payload entry body
// descriptor size mismatch", "batch payload entry digest_alg and digest_hex must both be set".
absl::Status validate_batch_payload_entry(const BatchPayloadSourceEntry& entry);

// Consecutive entries in packs of at most `max_items` entries and `max_payload_bytes` bytes (0:
// no limit; a pack holds at least one entry). Fails whole, with no packs, on an invalid entry or
// one larger than max_payload_bytes (InvalidArgument "batch payload entry exceeds
// max_payload_bytes"). The manifests are not checked here (a repeated artifact id is the
// transport's concern).
absl::StatusOr<std::vector<PlannedBatchPayload>> plan_batch_payloads(
    const std::vector<BatchPayloadSourceEntry>& entries, uint64_t max_payload_bytes,
    uint32_t max_items);

// The pack of `indices` (in order) with expiry `expires_at`; an invalid member fails it.
absl::StatusOr<PlannedBatchPayload> build_planned_batch_payload(
    const std::vector<BatchPayloadSourceEntry>& entries, const std::vector<uint64_t>& indices,
    absl::Time expires_at);

// The pack's bytes in one buffer: InvalidArgument "planned batch payload must be non-empty";
// ResourceExhausted when the buffer cannot be had; a member's validation or body read error
// unchanged; FailedPrecondition "planned batch payload realization size mismatch". `buffer`, when
// given, is the buffer to fill (total_size bytes, from the caller's own accounting).
absl::StatusOr<std::shared_ptr<const std::string>> realize_planned_batch_payload(
    const std::vector<BatchPayloadSourceEntry>& entries, const PlannedBatchPayload& pack,
    std::shared_ptr<std::string> buffer = nullptr);

// Bounds the staged pack copies that batch transports keep (a transport's record holds its copy
// until it expires, minutes after the call): at most `per_consumer_bytes` for one consumer (the
// daemon that will read them; "" for none named) and `total_bytes` for all, 0 meaning no bound. A
// buffer counts from its acquisition until its last holder lets it go, so the bound follows the
// memory itself. Consumers with nothing held have no entry, so ids from requests cannot grow it.
//
// Thread-safety: every member may be called from any thread; buffers may outlive the budget's
// owner (their release only touches the shared state they hold).
class StagedPackBudget {
 public:
  StagedPackBudget(uint64_t per_consumer_bytes, uint64_t total_bytes);

  // A zero-filled buffer of `size` bytes counted against `consumer`, or ResourceExhausted when it
  // would pass a bound ("staged batch payload budget exhausted for consumer") or the memory cannot
  // be had.
  absl::StatusOr<std::shared_ptr<std::string>> acquire(const std::string& consumer, uint64_t size);

  // Bytes `consumer` may still stage now (UINT64_MAX without bounds).
  uint64_t available(const std::string& consumer) const;
  uint64_t held(const std::string& consumer) const;
  uint64_t total_held() const;
  size_t consumer_count() const;

 private:
  struct State {
    State(uint64_t per_consumer, uint64_t total)
        : per_consumer_bytes(per_consumer), total_bytes(total) {}
    const uint64_t per_consumer_bytes;
    const uint64_t total_bytes;
    mutable absl::Mutex mu;
    absl::flat_hash_map<std::string, uint64_t> held ABSL_GUARDED_BY(mu);
    uint64_t total_held ABSL_GUARDED_BY(mu) = 0;
  };

  std::shared_ptr<State> state_;
};

}  // namespace marrowgate::daemon
