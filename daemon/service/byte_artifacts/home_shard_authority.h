#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/body_backing_limit.h"
#include "daemon/service/byte_artifacts/home_body_store.h"
#include "daemon/service/payload_transport/resolved_source_capability.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The per-item rules by which a shard's home daemon answers exists, get, put-if-absent and
// touch for the byte artifacts of its shard, once the byte-artifact controller accepted the
// call's route fence. Every item is answered on its own (a problem becomes that item's outcome,
// never the call's), from the body store's answers at the moment it is processed.
namespace marrowgate::daemon {

// One item's answer; the message is set only when it is not empty.
v2::BatchItemOutcome make_batch_item_outcome(std::string_view artifact_id,
                                             v2::BatchItemStatus status,
                                             std::string_view message = {});

// Built by the controller for each call after it accepted the fence.
struct HomeAuthorityContext {
  uint64_t shard_id = 0;
  uint64_t lease_generation = 0;  // of the shard-home lease the fence was accepted under
  uint64_t routing_epoch = 0;
  uint64_t shard_count = 0;
  absl::Time now;  // taken once when the call began

  BodyScope scope() const { return BodyScope{shard_id, lease_generation, routing_epoch}; }
};

struct HomeGetItem {
  std::string artifact_id;
  int32_t status = v2::BATCH_ITEM_STATUS_UNSPECIFIED;  // a BatchItemStatus value
  std::string message;
  std::optional<ResolvedSourceCapability> source;  // with status OK only
};

struct PutPrecheckItem {
  std::string artifact_id;
  v2::PutIfAbsentInvariant invariant;
};

struct PutPrecheckResult {
  std::string artifact_id;
  bool needs_put = false;
  v2::BatchItemOutcome outcome;  // the item's final answer when needs_put is false
};

// One staged item handed to batch_put_if_absent: it is installed or retired there.
struct StagedPut {
  std::string artifact_id;
  v2::PutIfAbsentInvariant invariant;
  StagedBody body;
};

// Holds only the body store, which must outlive it; no lock of its own. Every operation returns
// one result per input, in input order (a repeated id is answered each time from scratch).
class HomeShardAuthority {
 public:
  explicit HomeShardAuthority(IHomeBodyStore* store) : store_(store) {}

  // The id must be a byte-artifact id (the byte profile's message) whose home shard is the
  // fence's: InvalidArgument "artifact_id does not belong to fence.shard_id".
  absl::Status check_shard_ownership(std::string_view artifact_id,
                                     const HomeAuthorityContext& context) const;

  // OK for a visible body, MISS otherwise.
  std::vector<v2::BatchItemOutcome> batch_exists(const std::vector<std::string>& artifact_ids,
                                                 const HomeAuthorityContext& context) const;
  // Each visible body as a resolved source: a body held here (with its handle) or its
  // policy-backed path, with a minted serving capability; MISS for the rest.
  std::vector<HomeGetItem> batch_get(const std::vector<std::string>& artifact_ids,
                                     const HomeAuthorityContext& context) const;
  // Which items still need a body: none for a live body with an equal invariant (OK "joined",
  // its TTL extended when one is given), FAILED_PRECONDITION "put_if_absent invariant mismatch"
  // for a stored body that contradicts the put.
  std::vector<PutPrecheckResult> precheck_put_if_absent(const std::vector<PutPrecheckItem>& items,
                                                        const HomeAuthorityContext& context,
                                                        std::optional<uint64_t> ttl_ms) const;
  // Installs each staged body: OK "created" or "joined"; a body that does not satisfy its own
  // put (its digest, length, layout or mode) is INVALID_ARGUMENT and never installed; a conflict
  // FAILED_PRECONDITION "put_if_absent invariant mismatch". Every body not installed is retired
  // before the call returns.
  std::vector<v2::BatchItemOutcome> batch_put_if_absent(std::vector<StagedPut>& items,
                                                        const HomeAuthorityContext& context,
                                                        std::optional<uint64_t> ttl_ms) const;
  // Before a put of `needed` new bodies that finds fewer places free under `limit`: the entries
  // whose TTL passed are removed first, so that what they held goes back and a put is refused
  // only for bodies that are live.
  void make_room(const BodyBackingLimit& limit, uint64_t needed, absl::Time now) const;
  // OK when the live body's TTL was touched, MISS otherwise. The callers refuse a TTL of 0.
  std::vector<v2::BatchItemOutcome> batch_touch_ttl(const std::vector<std::string>& artifact_ids,
                                                    const HomeAuthorityContext& context,
                                                    uint64_t ttl_ms) const;

 private:
  // OK where `ask` says yes, MISS where it says no, for each owned id.
  std::vector<v2::BatchItemOutcome> answer_owned_(
      const std::vector<std::string>& artifact_ids, const HomeAuthorityContext& context,
      absl::FunctionRef<bool(const std::string&)> ask) const;

  IHomeBodyStore* const store_;
};

}  // namespace marrowgate::daemon
