#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/byte_artifact_batch_payloads.h"
#include "daemon/service/byte_artifacts/byte_artifact_peer_support.h"
#include "daemon/service/byte_artifacts/home_shard_authority.h"
#include "daemon/service/payload_transport/resolved_source_capability.h"
#include "daemon/state/byte_artifact_options.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The home side of HomeBatchGet: a shard's home answers every requested byte artifact with one
// item, in request order, carrying its bytes inline, as a payload reference, or as a slice of a
// batch transport of the same answer. Small bodies go inline while the answer stays well under
// the 64 MiB message limit; larger ones are packed into batch transports (a segmented export of
// the bodies, a staged slab exported through the communicator, or a gRPC chunk reference over a
// staged copy), or get one payload reference each. Every failure is the item's, except a fence
// the home refuses as malformed.
//
// Staged copies live in the payload broker's records until they expire, so they are bounded per
// reading daemon and in all (StagedPackBudget): unbounded, a reader asking again and again would
// pile up copies until the home runs out of memory. Past the bound, bodies go by payload
// reference, which holds the body's handle and copies nothing.
namespace marrowgate::daemon {

class PayloadTransportBroker;
class WorkerDirectoryCache;

// What a home decided of a request's fence.
struct HomeFenceVerdict {
  bool rejected = false;
  uint64_t lease_generation = 0;  // when accepted
  std::string message;            // when rejected
  std::optional<v2::RouteFence> redirect;
};

// A communicator export of a pack, as the payload broker returns it.
struct PackCommunicatorExport {
  std::string batch_payload_ref;
  std::vector<std::string> remote_memory_keys;
  std::vector<uint64_t> buffer_sizes;
};

// Policy-backed visibility of the ids a home call names, reconciled before they are looked up.
using ReconcilePolicyVisibility = std::function<void(const std::vector<std::string>& artifact_ids,
                                                     const HomeAuthorityContext& scope)>;

// The home read's view of the rest of the home side. Pointers are borrowed and outlive the calls;
// those marked so may be null.
struct HomeBatchGetDeps {
  // The route resolver's fence check: a failed status for a malformed fence, else the verdict.
  std::function<absl::StatusOr<HomeFenceVerdict>(const v2::RouteFence& fence, absl::Time now)>
      validate_fence;
  // Policy-backed visibility of the requested ids (may be empty: nothing to reconcile).
  ReconcilePolicyVisibility reconcile_policy_visibility;
  // The body store's: the entry of an id whose body could not be read is no longer visible.
  std::function<void(const std::string& artifact_id, absl::Time now)> invalidate_backing;
  // Exports a staged pack for communicator reads (may be empty: no staged-slab form).
  std::function<absl::StatusOr<PackCommunicatorExport>(
      const PlannedBatchPayload& pack, std::shared_ptr<const std::string> staged,
      std::string_view operation_id, std::string_view consumer_daemon_id)>
      export_staged_slab;
  // Exports the bodies of a pack, in pack order, without a copy (may be empty: no segmented form).
  std::function<absl::StatusOr<PackCommunicatorExport>(
      const PlannedBatchPayload& pack, std::vector<BodyExport> exports,
      std::string_view operation_id, std::string_view consumer_daemon_id)>
      export_segmented;
  // Whether this daemon's communicator runs and the broker exports through it.
  bool communicator_attached = false;

  // Stages a policy-backed body again and answers the capability of its restored backing (may be
  // empty: such bodies are not restored).
  std::function<absl::StatusOr<ResolvedSourceCapability>(const ResolvedSourceCapability& capability,
                                                         const HomeAuthorityContext& scope,
                                                         std::string_view operation_id)>
      restore_policy_backed_body;

  const HomeShardAuthority* authority = nullptr;
  PayloadTransportBroker* broker = nullptr;           // null: no payload references or transports
  WorkerDirectoryCache* directory = nullptr;          // may be null
  PeerTransportSupportCache* peer_support = nullptr;  // null: requesters support nothing
  StagedPackBudget* stage_budget = nullptr;           // null: staged packs are not bounded
  std::string daemon_id;
  std::function<absl::Time()> clock = &absl::Now;
};

struct HomeBatchGetOptions {
  // Its shard_count, routing_epoch, inline_payload_threshold_bytes and
  // worker_directory_staleness_budget_ms.
  ByteArtifactRoutingOptions routing;
  // Both budgets keep the answer one message under the peers' 64 MiB limit: an answer past it
  // fails as a whole in gRPC, every item of the shard lost, and fails again on every retry.
  // Inline bytes of one answer; past it, bodies under the inline threshold go as batch
  // transports or payload references, which leaves room for the references of the rest.
  uint64_t inline_budget_bytes = 32ull << 20;
  // The whole answer, as estimated while it is built (ids, messages, inline bytes, references);
  // items past it are UNAVAILABLE "HomeBatchGet answer is full; ask again for this artifact".
  uint64_t answer_budget_bytes = 56ull << 20;
};

// The counters and step times of one call, printed by its log lines.
struct HomeBatchGetCounters {
  uint64_t batch_candidates = 0;
  uint64_t batch_candidate_bytes = 0;
  uint64_t payload_read_count = 0;
  uint64_t payload_read_bytes = 0;
  uint64_t pack_count = 0;
  uint64_t pack_bytes = 0;
  uint64_t segmented_pack_count = 0;
  uint64_t segmented_pack_bytes = 0;
  uint64_t staged_pack_count = 0;
  uint64_t staged_pack_bytes = 0;
  bool requester_config_cache_hit = false;
  absl::Duration ensure_home_lease;
  absl::Duration reconcile_policy;
  absl::Duration requester_config;
  absl::Duration authority_batch_get;
  absl::Duration candidate_build;
  absl::Duration producer_entry_lookup;
  absl::Duration policy_restore;
  absl::Duration payload_read;
  absl::Duration payload_ref_issue;
  absl::Duration pack_build;
  absl::Duration staged_pack_realization;
  absl::Duration communicator_export;
  absl::Duration batch_payload_ref_issue;
  absl::Duration transport_response_emit;
  absl::Duration response_shape;
};

// The shape of one HomeBatchGetResponse (the requester counts what it receives the same way).
struct HomeBatchGetResponseShape {
  uint64_t items = 0;
  uint64_t ok_items = 0;
  uint64_t inline_items = 0;
  uint64_t payload_ref_items = 0;
  uint64_t batch_slice_items = 0;
  uint64_t transports = 0;
  uint64_t communicator_transports = 0;
  uint64_t grpc_chunk_transports = 0;
};
HomeBatchGetResponseShape summarize_home_batch_get_response(
    const v2::HomeBatchGetResponse& response);

// An item with id and status, and the message only when not empty.
v2::HomeBatchGetItem make_home_batch_get_item(absl::string_view artifact_id,
                                              v2::BatchItemStatus status,
                                              absl::string_view message);

// Serves one HomeBatchGet into `response`. Fails only when the fence check fails (the response is
// then empty); a refused fence answers every id FAILED_PRECONDITION with the verdict's message.
absl::Status home_batch_get(const HomeBatchGetDeps& deps, const HomeBatchGetOptions& options,
                            const v2::HomeBatchGetRequest& request,
                            v2::HomeBatchGetResponse* response);

// Looks `ids` up once more where their item in `items` (one per id, looked up after the ids were
// reconciled) missed, reconciling those ids again first. A body's host replica can be released
// between the reconcile and the lookup (the tier's eviction reaches the store on its own thread):
// its item then misses though a persisted copy keeps the body visible, and the caller is told a
// stored body is absent (a wrong answer). Nothing happens without a reconcile. `look_up` answers one item per id, in order.
template <typename Item, typename Missed, typename LookUp>
void look_up_misses_again(const std::vector<std::string>& ids, const HomeAuthorityContext& scope,
                          const ReconcilePolicyVisibility& reconcile, Missed missed,
                          LookUp look_up, std::vector<Item>& items) {
  if (!reconcile) return;
  std::vector<std::string> again_ids;
  for (size_t i = 0; i < items.size() && i < ids.size(); ++i) {
    if (missed(items[i])) again_ids.push_back(ids[i]);
  }
  if (again_ids.empty()) return;
  reconcile(again_ids, scope);
  std::vector<Item> again = look_up(again_ids);
  for (size_t i = 0, m = 0; i < items.size() && i < ids.size() && m < again.size(); ++i) {
    if (missed(items[i])) items[i] = std::move(again[m++]);
  }
}

// The home side of HomeBatchExists once the fence is accepted: the ids reconciled, then looked up
// (OK for a visible body, MISS otherwise), a missed one reconciled and looked up once more.
std::vector<v2::BatchItemOutcome> home_batch_exists_outcomes(
    const HomeShardAuthority& authority, const ReconcilePolicyVisibility& reconcile,
    const std::vector<std::string>& ids, const HomeAuthorityContext& scope);

// Points the communicator forms of `deps` at the broker's exports: the staged slab and the
// segmented export of a pack's bodies, on when the broker's communicator runs.
void attach_broker_exports(PayloadTransportBroker* broker, HomeBatchGetDeps& deps);

// The lower-case hexadecimal SHA-256 of a body, read through its handle (no copy kept).
absl::StatusOr<std::string> hash_body_sha256_hex(const BodyHandle& body);

}  // namespace marrowgate::daemon
