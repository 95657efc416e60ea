#pragma once

// The steps the four requester calls share: grouping by shard, routing, the parallel fan-out of
// home calls, the redirect check and the merge of a home's outcomes.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/future.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/records/device_key.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "daemon/service/payload_transport/byte_artifact_loaders.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"
#include "daemon/service/payload_transport/byte_artifact_loaders.h"
#include "grpcpp/support/status.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::requester {

// The items of one call that fall into one shard, in request order.
struct ShardItemGroup {
  std::vector<std::string> artifact_ids;
  std::vector<int32_t> item_indices;  // the index of each id's item (and outcome) in the request
};
using ShardGroups = absl::flat_hash_map<uint64_t, ShardItemGroup>;

// One home call to make.
struct HomeDispatch {
  uint64_t shard_id = 0;
  const ShardItemGroup* group = nullptr;  // owned by the call's group map
  std::string holder_daemon_id;
  uint64_t lease_generation = 0;
  bool remote_home = false;
  int32_t attempt = 0;
};

template <typename Response>
struct HomeCallResult {
  HomeDispatch dispatch;
  grpc::Status status;
  Response response;  // empty unless the call ran
  absl::Duration queue;
  absl::Duration rpc;
  absl::Duration task;
};

// Per call: one connection per remote home, shared by that home's shards.
using ConnectionCache = absl::flat_hash_map<std::string, std::shared_ptr<HomeConnection>>;

struct FanOutTimings {
  absl::Duration channel_resolve;
  absl::Duration channel_resolve_max;
  uint64_t channel_resolve_count = 0;
};

inline constexpr char kAddressUnavailable[] = "home daemon address unavailable";

inline v2::BatchItemOutcome make_outcome(absl::string_view artifact_id, v2::BatchItemStatus status,
                                         absl::string_view message) {
  v2::BatchItemOutcome outcome;
  outcome.set_artifact_id(std::string(artifact_id));
  outcome.set_status(status);
  if (!message.empty()) outcome.set_message(std::string(message));
  return outcome;
}

// Strings from requests and peers in log lines, hex-escaped: a newline, quote or control byte in
// an operation id or a peer's message would otherwise end the line and forge the next one.
inline std::string esc(absl::string_view text) { return absl::CHexEscape(text); }
inline double ms(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

// Every item of the group gets `status` with `message`.
template <typename Outcomes>
void fail_group(const ShardItemGroup& group, v2::BatchItemStatus status, absl::string_view message,
                Outcomes& outcomes) {
  for (size_t n = 0; n < group.artifact_ids.size(); ++n) {
    *outcomes.Mutable(group.item_indices[n]) = make_outcome(group.artifact_ids[n], status, message);
  }
}

// A home's outcomes written back to the group's items: each id takes the first unused outcome
// for it (an id the home did not answer INTERNAL_ERROR "missing home outcome"), and the home's
// FAILED_PRECONDITION (a refused fence) becomes UNAVAILABLE.
void merge_home_outcomes(const ShardItemGroup& group,
                         const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& answered,
                         google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes);

// BatchExists' merge: every outcome the home sent for an id of the group is copied into every
// item naming that id (of several outcomes for one id the last stands), FAILED_PRECONDITION as
// UNAVAILABLE; an item the home did not answer keeps its id with no status and no message.
void copy_home_outcomes_by_id(
    const ShardItemGroup& group,
    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& answered,
    google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes);

// The routes of the groups' shards, then one worker-directory refresh for their remote holders.
absl::flat_hash_map<uint64_t, RequesterShardRoute> route_and_warm(
    ByteArtifactHomes& homes, const ShardGroups& groups, absl::Time now, const std::string& own_id,
    absl::Duration* route_resolve, absl::Duration* worker_directory_warm);

// A routing pass's dispatches; the items of unroutable shards are failed with
// `unroutable_text` (or the route's error) as they are met.
struct RoutedDispatches {
  std::vector<HomeDispatch> dispatches;
  absl::Duration route_resolve;
  absl::Duration worker_directory_warm;
  uint64_t local_batches = 0;
  uint64_t remote_batches = 0;
  uint64_t local_items = 0;
  uint64_t remote_items = 0;
};
RoutedDispatches route_groups(ByteArtifactHomes& homes, const ShardGroups& groups, absl::Time now,
                              const std::string& own_id, absl::string_view unroutable_text,
                              google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes);

// Whether a successful home answer is to be followed to another home (the redirect check): the
// retry dispatch when it is, an error for a redirect whose epoch check refused it, nothing when
// the answer stands.
struct RedirectDecision {
  bool follow = false;
  bool refused = false;
  std::string refusal;
  HomeDispatch retry;
};
RedirectDecision decide_redirect(ByteArtifactHomes& homes, const HomeDispatch& dispatch,
                                 const v2::RouteFence* redirect, bool any_failed_precondition,
                                 bool redirects_allowed, uint64_t routing_epoch,
                                 const std::string& own_id, absl::Time now);

template <typename Outcomes>
bool any_failed_precondition(const Outcomes& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.status() == v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION) return true;
  }
  return false;
}

// The slot tokens a region layout gives its artifacts: the first offsets entry of a name that
// carries either token wins.
struct SlotToken {
  std::optional<uint64_t> slot_index;
  std::optional<uint64_t> slot_generation;
};
using SlotTokens = absl::flat_hash_map<std::string, SlotToken>;
SlotTokens collect_target_slot_tokens(const v2::TargetLayout& layout);
// Every outcome of an artifact with tokens carries them, whatever its status.
void stamp_outcome_slot_tokens(const SlotTokens& tokens,
                               google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes);

// A batch call's outcomes at a glance, for the one INFO line the call writes: the items by status
// (OK ones also by the "created" or "joined" of a put) and the bytes of the OK items, item i
// being `length_of(i)` bytes long.
struct BatchOutcomeTally {
  uint64_t ok = 0;
  uint64_t created = 0;
  uint64_t joined = 0;
  uint64_t miss = 0;
  uint64_t failed = 0;  // neither OK nor MISS
  uint64_t ok_bytes = 0;
};
BatchOutcomeTally tally_outcomes(
    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes,
    absl::FunctionRef<uint64_t(int)> length_of);

// The home call's fence.
v2::RouteFence make_fence(const HomeDispatch& dispatch, uint64_t routing_epoch);

// The runs a requester call hands to other threads: `run` on `executor`, its value (or its
// failure, a thrown exception's text, a dropped task's broken promise) through the future.
template <typename T, typename Fn>
common::Future<T> schedule(common::Executor* executor, absl::string_view failure_text, Fn run) {
  common::Promise<T> promise;
  common::Future<T> future = promise.get_future();
  auto body = [promise = std::move(promise), run = std::move(run),
               failure = std::string(failure_text)]() mutable {
    try {
      promise.set_value(run());
    } catch (const std::exception& e) {
      promise.set_error(absl::InternalError(e.what()));
    } catch (...) {
      promise.set_error(absl::InternalError(failure));
    }
  };
  if (executor == nullptr) {
    body();
  } else {
    executor->add(std::move(body));
  }
  return future;
}

// The fan-out: for each dispatch in order its connection (a remote home's resolved once per call
// and home; an unresolvable one fails its dispatch UNAVAILABLE "home daemon address unavailable"
// without a task), then its task on the CPU executor; then every future in order. `call` builds
// the home request and makes the home call: (dispatch, connection or null for this daemon,
// response, rpc start) -> status, setting the rpc start just before the call itself, so that a
// result's rpc time is the call's alone and the request's building counts as task time. Results (a
// HomeCallResult, or a type of the call's own name derived from one): the address failures
// first, then the tasks'.
template <typename Result, typename Call>
std::vector<Result> fan_out_home_calls(ByteArtifactHomes& homes, common::AsyncRuntime* runtime,
                                       ConnectionCache& cache,
                                       const std::vector<HomeDispatch>& dispatches,
                                       absl::string_view task_failure_text, Call call,
                                       FanOutTimings* timings) {
  std::vector<Result> results;
  results.reserve(dispatches.size());
  std::vector<std::pair<HomeDispatch, common::Future<Result>>> pending;
  pending.reserve(dispatches.size());
  common::Executor::KeepAlive executor;
  if (runtime != nullptr) executor = runtime->cpu_executor();
  for (const HomeDispatch& dispatch : dispatches) {
    std::shared_ptr<HomeConnection> connection;
    if (dispatch.remote_home) {
      auto found = cache.find(dispatch.holder_daemon_id);
      if (found != cache.end()) {
        connection = found->second;
      } else {
        const absl::Time start = absl::Now();
        auto connected = homes.connect(dispatch.holder_daemon_id, start);
        const absl::Duration spent = absl::Now() - start;
        if (timings != nullptr) {
          timings->channel_resolve += spent;
          timings->channel_resolve_max = std::max(timings->channel_resolve_max, spent);
          ++timings->channel_resolve_count;
        }
        if (!connected.ok()) {
          Result failed;
          failed.dispatch = dispatch;
          failed.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, kAddressUnavailable);
          results.push_back(std::move(failed));
          continue;
        }
        connection = *connected;
        cache.emplace(dispatch.holder_daemon_id, connection);
      }
    }
    const absl::Time scheduled_at = absl::Now();
    pending.emplace_back(dispatch,
                         schedule<Result>(executor.get(), task_failure_text,
                                          [dispatch, connection, scheduled_at, call]() mutable {
                                            Result result;
                                            result.dispatch = dispatch;
                                            absl::Time start = absl::Now();
                                            result.queue = start - scheduled_at;
                                            result.status = call(dispatch, connection.get(),
                                                                 &result.response, start);
                                            const absl::Time end = absl::Now();
                                            result.rpc = end - start;
                                            result.task = end - scheduled_at;
                                            return result;
                                          }));
  }
  for (auto& [dispatch, future] : pending) {
    common::Try<Result> done = std::move(future).get();
    if (done.ok()) {
      results.push_back(std::move(*done));
      continue;
    }
    Result failed;
    failed.dispatch = dispatch;
    failed.status = grpc::Status(grpc::StatusCode::INTERNAL, std::string(done.status().message()));
    results.push_back(std::move(failed));
  }
  return results;
}

// The apply of BatchGetIntoRegion: the homes' answers cut into work units (one per batch
// transport of a shard's answer, one residual unit for the shard's other items), each written
// into the caller's region and yielding one outcome per item.
namespace get {

// What applying units adds to the call's counters.
struct ApplyCounters {
  uint64_t local_source_items = 0, remote_source_items = 0, local_batch_transport_items = 0,
           remote_batch_transport_items = 0, local_batch_transport_per_item_materialize_calls = 0,
           remote_batch_transport_per_item_materialize_calls = 0,
           local_batch_transport_composite_materialize_calls = 0,
           remote_batch_transport_composite_materialize_calls = 0, remote_batch_transports = 0,
           remote_batch_transport_communicator = 0, remote_batch_transport_grpc = 0,
           remote_payload_ref_items = 0, local_source_bytes = 0, remote_source_bytes = 0,
           remote_batch_transport_bytes = 0;
  absl::Duration local_source_apply, remote_source_apply;
};

// The result of one HomeBatchGet task; a type of its own, so that a task dropped unrun names it
// ("Broken promise for type name `HomeBatchGetRpcResult`").
struct HomeBatchGetRpcResult : HomeCallResult<v2::HomeBatchGetResponse> {};

struct ApplyWorkItem {
  uint32_t index = 0;  // of the item's outcome in the response
  std::string artifact_id;
  const v2::HomeBatchGetItem* home_item = nullptr;  // null: the home sent none for the id
};

struct ApplyWorkUnit {
  uint64_t shard_id = 0;
  std::string transport_id;                                    // empty for a residual unit
  const v2::BatchPayloadTransport* transport = nullptr;        // null for a residual unit
  std::shared_ptr<const wire::IndexedBatchTransport> indexed;  // the same, its manifest indexed
  std::vector<ApplyWorkItem> items;
};

// What every unit of a call reads; shared read-only by units applied in parallel.
struct ApplyWorkContext {
  bool host_target = true;
  const ByteArtifactRequester::Deps* deps = nullptr;
  const ByteArtifactRequester::Options* options = nullptr;
  absl::Time now;
  std::string own_id;
  std::string operation_id;
  const materialization_target_storage::ByteArtifactRegionLayout* target = nullptr;
  store::DeviceKey device;
  // Opens a communicator-source transport; empty: the broker's open (tests put a fake source
  // in its place).
  std::function<absl::StatusOr<OpenedBatchTransport>(const v2::BatchPayloadTransport&)>
      open_communicator_source;
};

// What one batch transport did within one unit.
struct TransportApplySummary {
  uint64_t shard_id = 0;
  std::string transport_id;
  std::string kind;
  std::string read_mode;
  std::string materialize_mode = "per_item";
  bool remote = false;
  bool batched_direct_write = false;
  uint64_t payload_bytes = 0;
  uint64_t staged_bytes = 0;     // by the writes' pump, else their payload
  uint64_t gpu_write_bytes = 0;  // the pump's written bytes
  uint32_t source_count = 0;     // 1 once the transport is used
  uint64_t mapping_segments = 0;
  uint64_t items_applied = 0;
  uint64_t materialize_calls = 0;
  uint64_t per_item_materialize_calls = 0;
  uint64_t composite_materialize_calls = 0;
  // Opening the transport, mirroring its pack, the writes' source reads and GPU copies (from the
  // store engine's pump), the writes themselves, and the whole apply of its items.
  absl::Duration resolve, mirror, source_to_pinned, pinned_to_gpu, lowering, apply;
  uint64_t manifest_items = 0;
  uint64_t manifest_bytes = 0;
};

struct ApplyWorkUnitResult {
  std::vector<std::pair<uint32_t, v2::BatchItemOutcome>> outcomes;  // (outcome index, outcome)
  ApplyCounters counters;
  std::vector<TransportApplySummary> summaries;
};

// What one write of `payload` bytes into the target adds to its transport's summary: the pump's
// staged and GPU bytes and its two timings. A host write whose pump counted no staged bytes (or
// kept no counters) stages its payload; a GPU lowering adds only what its pump counted.
void add_write_stats(TransportApplySummary& summary,
                     const store::runtime::ingestion::TargetMaterializationResult& written,
                     uint64_t payload, bool host_target);

// Whether units may be applied in parallel: not when two offsets entries of the layout overlap
// in one storage (ranges that only touch do not); the first overlap found is logged.
bool check_target_overlap(const v2::TargetLayout& layout, absl::string_view operation_id);

// A shard's answer cut into units, in the order each was first needed: a unit per batch
// transport the OK slice items name (a transport the answer lacks sends its items to the
// residual unit), one residual unit for every other item of the group.
std::vector<ApplyWorkUnit> build_apply_work_units(uint64_t shard_id, const ShardItemGroup& group,
                                                  const v2::HomeBatchGetResponse& response);

// Writes one unit's items into the target; never fails as a whole. The items of a remote
// communicator-source transport whose source writes batches directly go into a host target in
// one composite write (every strict item then hashed in the region; a mismatch zeroes its
// range); every other unit, and a unit the composite cannot take, is applied item by item.
ApplyWorkUnitResult apply_work_unit(const ApplyWorkContext& ctx, const ApplyWorkUnit& unit);

// The apply plan: `apply` of every unit, on the calling thread in unit order when `pool` is null,
// else each on `pool`, every unit scheduled before any is awaited; `merge` takes the results in
// unit order on the calling thread. A unit whose task fails (throws, or is dropped unrun) merges
// nothing: each of its items gets INTERNAL_ERROR with the failure's text in `outcomes` (the
// exception's what(), "BatchGetIntoRegion apply task failed", or the broken promise's). Each
// unit is moved into its task and released there before its result is handed over.
void run_apply_plan(std::vector<ApplyWorkUnit> units, common::Executor* pool,
                    absl::FunctionRef<ApplyWorkUnitResult(const ApplyWorkUnit&)> apply,
                    absl::FunctionRef<void(ApplyWorkUnitResult)> merge,
                    google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes);

}  // namespace get

}  // namespace marrowgate::daemon::requester
