// BatchPutIfAbsentFromRegion: intake, routing, the put-shard tasks on the byte-apply pool and the
// merge of their outcomes.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/ascii.h"
#include "core/common/status_macros.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/components/global_store_support.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/byte_artifacts/byte_artifact_home.h"
#include "daemon/service/byte_artifacts/byte_artifact_home_get.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester_internal.h"
#include "daemon/service/byte_artifacts/home_shard_authority.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace requester::put {
namespace {

namespace mts = materialization_target_storage;

const ArtifactProfileRuntime& put_profile() {
  return artifact_profile_runtime_for(static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT));
}

struct PutShardItem {
  std::string artifact_id;
  v2::PutIfAbsentInvariant invariant;
  std::shared_ptr<const std::string> inline_payload;
  std::string payload_ref;
  bool from_region = false;
  int32_t request_index = 0;
  std::optional<StagedBody> staged;
};

struct PutShardBatch {
  uint64_t shard_id = 0;
  RequesterShardRoute route;
  std::vector<PutShardItem> items;
};

struct PutBatchProfile {
  uint64_t local_home_batches = 0, remote_home_batches = 0, local_home_items = 0,
           remote_home_items = 0, local_stage_items = 0, remote_stage_items = 0,
           remote_payload_refs = 0, remote_batch_transports = 0,
           remote_batch_transport_communicator = 0, remote_batch_transport_grpc = 0,
           remote_batch_transport_items = 0, remote_batch_transport_bytes = 0,
           remote_batch_pack_count = 0, remote_batch_pack_items = 0, remote_batch_pack_bytes = 0,
           remote_batch_segmented_region_export_count = 0,
           remote_batch_segmented_region_export_items = 0,
           remote_batch_segmented_region_export_bytes = 0;
  absl::Duration local_stage, remote_stage, remote_batch_pack, remote_batch_segmented_region_export,
      local_home_apply, remote_home_rpc;

  void add(const PutBatchProfile& o) {
    local_home_batches += o.local_home_batches;
    remote_home_batches += o.remote_home_batches;
    local_home_items += o.local_home_items;
    remote_home_items += o.remote_home_items;
    local_stage_items += o.local_stage_items;
    remote_stage_items += o.remote_stage_items;
    remote_payload_refs += o.remote_payload_refs;
    remote_batch_transports += o.remote_batch_transports;
    remote_batch_transport_communicator += o.remote_batch_transport_communicator;
    remote_batch_transport_grpc += o.remote_batch_transport_grpc;
    remote_batch_transport_items += o.remote_batch_transport_items;
    remote_batch_transport_bytes += o.remote_batch_transport_bytes;
    remote_batch_pack_count += o.remote_batch_pack_count;
    remote_batch_pack_items += o.remote_batch_pack_items;
    remote_batch_pack_bytes += o.remote_batch_pack_bytes;
    remote_batch_segmented_region_export_count += o.remote_batch_segmented_region_export_count;
    remote_batch_segmented_region_export_items += o.remote_batch_segmented_region_export_items;
    remote_batch_segmented_region_export_bytes += o.remote_batch_segmented_region_export_bytes;
    local_stage += o.local_stage;
    remote_stage += o.remote_stage;
    remote_batch_pack += o.remote_batch_pack;
    remote_batch_segmented_region_export += o.remote_batch_segmented_region_export;
    local_home_apply += o.local_home_apply;
    remote_home_rpc += o.remote_home_rpc;
  }
};

struct PutShardTaskResult {
  PutBatchProfile profile;
  std::vector<std::pair<int32_t, v2::BatchItemOutcome>> outcomes;
  absl::Duration total;  // from the task's start to the building of this result
};

// Shared read-only by every task of one call; built before the first task starts.
struct PutBatchContext {
  const v2::BatchPutIfAbsentFromRegionRequest* request = nullptr;
  const ByteArtifactRequester::Deps* deps = nullptr;
  const ByteArtifactRequester::Options* options = nullptr;
  absl::Time start;
  std::string own_id;
  std::optional<uint64_t> ttl_ms;
  std::string operation_id;
  const mts::ByteArtifactRegionLayout* source = nullptr;  // null: no prepared source region
  absl::flat_hash_map<std::string, PeerBatchCapabilities> peer_capabilities;
  ConnectionCache connections;
  bool telemetry = false;
  // This daemon's communicator endpoint, from its own directory entry: present when that entry
  // names a P2P port.
  struct ProducerEntry {
    bool present = false;
    std::string node_address;
    uint32_t p2p_port = 0;
    std::string node_id;
  };
  ProducerEntry producer;
  // The communicator endpoint of each remote home ("<node id>/dev/cpu/0") whose directory entry
  // names a node, the hint of the home's own end of a pull.
  absl::flat_hash_map<std::string, std::string> endpoint_hints;
};

enum class Purpose { kLocal, kRemote };

// What a put-shard task that threw something other than a standard exception failed with.
constexpr char kUnknownTaskFailure[] = "PutShardTask failed with unknown exception";

// The outcomes of one task, by request index, in the order first recorded. Sized by what the
// task records, not by the request: a call has a task per shard it names.
class OutcomeTable {
 public:
  void record(int32_t index, v2::BatchItemOutcome outcome) {
    auto [it, inserted] = outcomes_.try_emplace(index);
    if (inserted) order_.push_back(index);
    it->second = std::move(outcome);
  }
  void end(const PutShardItem& item, v2::BatchItemStatus status, absl::string_view message) {
    record(item.request_index, make_outcome(item.artifact_id, status, message));
  }
  void end(const PutShardItem& item, const absl::Status& status) {
    end(item, wire::batch_item_status_for(status), status.message());
  }
  bool done(const PutShardItem& item) const { return outcomes_.contains(item.request_index); }
  std::vector<std::pair<int32_t, v2::BatchItemOutcome>> take() {
    std::vector<std::pair<int32_t, v2::BatchItemOutcome>> out;
    out.reserve(order_.size());
    for (int32_t index : order_) out.emplace_back(index, std::move(outcomes_[index]));
    return out;
  }

 private:
  absl::flat_hash_map<int32_t, v2::BatchItemOutcome> outcomes_;
  std::vector<int32_t> order_;
};

// Turns the item's bytes into a body staged here. Does nothing for an item done or staged.
void stage_put_item(const PutBatchContext& ctx, PutShardItem& item, Purpose purpose,
                    OutcomeTable& table, PutBatchProfile& profile) {
  if (item.staged.has_value() || table.done(item)) return;
  const absl::Time started = absl::Now();
  const ByteArtifactRequester::Deps& deps = *ctx.deps;
  if (deps.body_backing == nullptr) {
    table.end(item, v2::BATCH_ITEM_STATUS_UNAVAILABLE, "byte artifact body staging is unavailable");
    return;
  }
  const BodyAccessClass access_class = purpose == Purpose::kLocal
                                           ? BodyAccessClass::kHomeDefault
                                           : BodyAccessClass::kTransientForward;
  const uint8_t transient = purpose == Purpose::kRemote ? 1 : 0;
  // Bytes inline or in the region always make a new body: past the body limit it is refused
  // before anything of it is opened (a payload ref may name a body held here, which a reuse
  // shares without a place of its own).
  if (item.payload_ref.empty()) {
    if (absl::Status room = deps.body_backing->limit().check_room(); !room.ok()) {
      table.end(item, room);
      return;
    }
  }
  std::unique_ptr<store::IArtifactLoader> loader;
  uint8_t mode = 3;
  std::optional<StagedBody> staged;
  if (item.inline_payload != nullptr) {
    std::shared_ptr<const uint8_t> bytes(
        item.inline_payload, reinterpret_cast<const uint8_t*>(item.inline_payload->data()));
    loader =
        std::make_unique<store::InlineBufferLoader>(std::move(bytes), item.inline_payload->size());
  } else if (!item.payload_ref.empty()) {
    if (deps.broker == nullptr) {
      table.end(item, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
                "payload_ref transport is unavailable");
      return;
    }
    PayloadTransportBroker::ResolveRequest resolve;
    resolve.expected_artifact_id = item.artifact_id;
    resolve.now = ctx.start;
    resolve.deadline =
        ctx.start + absl::Milliseconds(ctx.options->worker_directory_staleness_budget_ms);
    resolve.own_daemon_id = ctx.own_id;
    resolve.operation_id = ctx.operation_id;
    if (purpose == Purpose::kLocal) {
      absl::StatusOr<ResolvedSourceCapability> resolved = deps.broker->resolve_payload_ref(
          deps.worker_directory, item.payload_ref, common::v1::PAYLOAD_REF_DIRECTION_PUT, resolve);
      if (!resolved.ok()) {
        table.end(item, resolved.status());
        return;
      }
      if (resolved->local_body.has_value() && !resolved->local_body->body_handle.empty()) {
        BodyReuseRequest reuse;
        reuse.artifact_id = item.artifact_id;
        reuse.invariant = item.invariant;
        reuse.descriptor = resolved->local_body->descriptor;
        reuse.handle = resolved->local_body->body_handle;
        reuse.access_class = access_class;
        absl::StatusOr<std::optional<StagedBody>> reused = deps.body_backing->try_reuse_body(reuse);
        if (!reused.ok()) {
          table.end(item, reused.status());
          return;
        }
        if (reused->has_value()) staged = std::move(**reused);
      }
    }
    if (!staged.has_value()) {
      absl::StatusOr<PayloadTransportBroker::OpenedPayloadRefLoader> opened =
          deps.broker->open_payload_ref_loader(deps.worker_directory,
                                               common::v1::PAYLOAD_REF_DIRECTION_PUT,
                                               item.payload_ref, resolve);
      if (!opened.ok()) {
        table.end(item, opened.status());
        return;
      }
      loader = std::move(opened->loader);
      mode = opened->remote ? 2 : 3;
    }
  } else if (item.from_region) {
    if (ctx.source == nullptr) {
      table.end(item, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
                "source_layout validation did not produce a readable layout");
      return;
    }
    absl::StatusOr<std::shared_ptr<store::loader::SeekableSource>> source =
        mts::open_byte_artifact_source(*ctx.source, item.artifact_id);
    if (!source.ok()) {
      table.end(item, source.status());
      return;
    }
    loader = std::make_unique<store::runtime::ingestion::SharedSourceLoader>(std::move(*source));
  } else {
    table.end(item, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
              "inline_payload, payload_ref, or source_layout entry is required");
    return;
  }
  if (!staged.has_value()) {
    BodyStagingRequest request;
    request.artifact_id = item.artifact_id;
    request.invariant = item.invariant;
    request.loader = std::move(loader);
    request.mode = mode;
    request.transport_request_id = ctx.operation_id;
    request.access_class = access_class;
    request.transient = transient;
    absl::StatusOr<StagedBody> body = deps.body_backing->stage_body(request);
    if (!body.ok()) {
      table.end(item, body.status());
      return;
    }
    staged = std::move(*body);
  }
  // The staged body's own digest, length and layout against the put's: a wrong body is never
  // sent or installed.
  if (absl::Status valid =
          put_profile().validate_body_invariants(item.invariant, staged->descriptor);
      !valid.ok()) {
    absl::Status retired = staged->handle.retire_backing();
    if (retired.ok()) {
      table.end(item, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, valid.message());
    } else {
      table.end(item, retired);
    }
    return;
  }
  item.staged = std::move(staged);
  item.from_region = false;
  if (purpose == Purpose::kLocal) {
    ++profile.local_stage_items;
    profile.local_stage += absl::Now() - started;
  } else {
    ++profile.remote_stage_items;
    profile.remote_stage += absl::Now() - started;
  }
}

HomeAuthorityContext authority_scope(const PutBatchContext& ctx, uint64_t shard_id,
                                     uint64_t lease_generation) {
  HomeAuthorityContext scope;
  scope.shard_id = shard_id;
  scope.lease_generation = lease_generation;
  scope.routing_epoch = ctx.options->routing_epoch;
  scope.shard_count = ctx.options->shard_count;
  scope.now = ctx.start;
  return scope;
}

// Publish pre-registration of a body this daemon's home answered OK for (never an outcome).
void publish_put_body(const PutBatchContext& ctx, absl::string_view artifact_id,
                      const HomeAuthorityContext& scope) {
  if (ctx.deps->publish_put_body) ctx.deps->publish_put_body(artifact_id, scope);
}

// This daemon is the shard's home: fence, precheck, staging, fence again, install.
void run_local_road(const PutBatchContext& ctx, PutShardBatch& batch, OutcomeTable& table,
                    PutBatchProfile& profile) {
  profile.local_home_batches = 1;
  profile.local_home_items = batch.items.size();
  v2::RouteFence fence;
  fence.set_shard_id(batch.shard_id);
  fence.set_lease_generation(batch.route.lease_generation == 0 ? 1 : batch.route.lease_generation);
  fence.set_holder_daemon_id(ctx.own_id);
  fence.set_routing_epoch(ctx.options->routing_epoch);
  ByteArtifactHomes& homes = *ctx.deps->homes;
  auto check = [&](bool staged_only) -> std::optional<uint64_t> {
    absl::StatusOr<RequesterLocalFence> decided = homes.check_local_fence(fence, ctx.start);
    for (const PutShardItem& item : batch.items) {
      if (table.done(item) || (staged_only && !item.staged.has_value())) continue;
      if (!decided.ok()) {
        table.end(item, decided.status());
      } else if (!decided->accepted) {
        table.end(item, v2::BATCH_ITEM_STATUS_UNAVAILABLE, decided->message);
      }
    }
    if (!decided.ok() || !decided->accepted) return std::nullopt;
    return decided->lease_generation;
  };
  std::optional<uint64_t> generation = check(false);
  if (!generation.has_value()) return;
  if (ctx.deps->authority == nullptr) {
    for (const PutShardItem& item : batch.items) {
      if (!table.done(item)) {
        table.end(item, v2::BATCH_ITEM_STATUS_UNAVAILABLE,
                  "byte artifact home side is unavailable");
      }
    }
    return;
  }
  std::vector<PutPrecheckItem> precheck;
  std::vector<PutShardItem*> listed;
  for (PutShardItem& item : batch.items) {
    if (table.done(item)) continue;
    precheck.push_back({item.artifact_id, item.invariant});
    listed.push_back(&item);
  }
  if (!precheck.empty()) {
    std::vector<PutPrecheckResult> checked = ctx.deps->authority->precheck_put_if_absent(
        precheck, authority_scope(ctx, batch.shard_id, *generation), ctx.ttl_ms);
    if (checked.size() != listed.size()) {
      for (PutShardItem* item : listed) {
        table.end(*item, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                  "put preflight returned an unexpected outcome count");
      }
      return;
    }
    const HomeAuthorityContext scope = authority_scope(ctx, batch.shard_id, *generation);
    for (size_t n = 0; n < checked.size(); ++n) {
      if (checked[n].needs_put) continue;
      const bool ok = checked[n].outcome.status() == v2::BATCH_ITEM_STATUS_OK;
      table.record(listed[n]->request_index, checked[n].outcome);
      if (ok) publish_put_body(ctx, listed[n]->artifact_id, scope);
    }
  }
  // A body the host tier cannot hold is refused before anything of it is read or staged, as the
  // home side refuses it.
  const store::StoreEngine* engine =
      ctx.deps->body_backing != nullptr ? ctx.deps->body_backing->store() : nullptr;
  if (ctx.deps->body_backing != nullptr) {
    ctx.deps->authority->make_room(ctx.deps->body_backing->limit(), batch.items.size(), ctx.start);
  }
  for (PutShardItem& item : batch.items) {
    if (table.done(item)) continue;
    if (absl::Status held = check_host_tier_holds(engine, item.invariant.byte_length());
        !held.ok()) {
      table.end(item, held);
      continue;
    }
    stage_put_item(ctx, item, Purpose::kLocal, table, profile);
  }

  const absl::Time apply_start = absl::Now();
  generation = check(true);
  if (!generation.has_value()) {
    // Nothing installs the staged bodies: retire them.
    for (PutShardItem& item : batch.items) {
      if (item.staged.has_value()) (void)item.staged->handle.retire_backing();
    }
    return;
  }
  std::vector<StagedPut> puts;
  std::vector<int32_t> indices;
  for (PutShardItem& item : batch.items) {
    if (!item.staged.has_value() || table.done(item)) continue;
    puts.push_back(StagedPut{item.artifact_id, item.invariant, std::move(*item.staged)});
    item.staged.reset();
    indices.push_back(item.request_index);
  }
  if (!puts.empty()) {
    const HomeAuthorityContext scope = authority_scope(ctx, batch.shard_id, *generation);
    std::vector<std::string> ids;
    ids.reserve(puts.size());
    for (const StagedPut& put : puts) ids.push_back(put.artifact_id);
    std::vector<v2::BatchItemOutcome> installed =
        ctx.deps->authority->batch_put_if_absent(puts, scope, ctx.ttl_ms);
    for (size_t n = 0; n < indices.size() && n < installed.size(); ++n) {
      const bool ok = installed[n].status() == v2::BATCH_ITEM_STATUS_OK;
      table.record(indices[n], std::move(installed[n]));
      if (ok) publish_put_body(ctx, ids[n], scope);
    }
  }
  profile.local_home_apply += absl::Now() - apply_start;
}

// What a remote road issued for its home call: released as soon as the call is over.
struct Issued {
  std::vector<std::string> payload_refs;
  std::vector<std::string> batch_refs;
};

void release_issued(PayloadTransportBroker* broker, const Issued& issued) {
  if (broker == nullptr) return;
  for (const std::string& token : issued.payload_refs) {
    if (absl::Status s = broker->release_payload_ref(token); !s.ok()) {
      VLOG(1) << "byte_artifact.batch_put_if_absent_from_region_release_failed kind=payload_ref"
              << " status=" << esc(s.ToString());
    }
  }
  for (const std::string& token : issued.batch_refs) {
    if (absl::Status s = broker->release_batch_payload_ref(token); !s.ok()) {
      VLOG(1)
          << "byte_artifact.batch_put_if_absent_from_region_release_failed kind=batch_payload_ref"
          << " status=" << esc(s.ToString());
    }
  }
}

// Why source-layout items of a remote road cannot travel straight from the caller's region (a
// segmented export of its slices), or nullopt when they can.
std::optional<absl::string_view> segmented_export_refusal(const PutBatchContext& ctx,
                                                          const PeerBatchCapabilities& caps) {
  if (caps.protocol_version < 2 || !caps.communicator_source_enabled ||
      !caps.host_memory_export_enabled || !caps.segmented_communicator_export_enabled) {
    return "peer_lacks_segmented_export";
  }
  const PayloadTransportBroker* broker = ctx.deps->broker;
  if (broker == nullptr || !broker->export_enabled(/*segmented=*/true)) {
    return "local_segmented_export_disabled";
  }
  if (!ctx.producer.present) return "producer_endpoint_unavailable";
  return std::nullopt;
}

// The communicator source of an export the shard's holder pulls: this daemon's endpoint as its
// directory entry names it, and the holder's own endpoint as the hint of its end.
v2::BatchPayloadCommunicatorSource communicator_source_for(
    const PutBatchContext& ctx, const PayloadTransportBroker& broker,
    const PayloadTransportBroker::CommunicatorExport& exported, const std::string& holder,
    uint64_t total_payload_bytes) {
  v2::BatchPayloadCommunicatorSource source =
      broker.communicator_source_of(exported, ctx.producer.node_address);
  source.set_producer_port(ctx.producer.p2p_port);
  source.clear_remote_endpoint_id();
  if (!ctx.producer.node_id.empty()) {
    source.set_remote_endpoint_id(store::components::device_scoped_key(
        ctx.producer.node_id, common::memory::MemoryLocation::kCpu, 0));
  }
  if (auto hint = ctx.endpoint_hints.find(holder); hint != ctx.endpoint_hints.end()) {
    source.set_local_endpoint_id_hint(hint->second);
  }
  source.set_memory_location(v2::BATCH_PAYLOAD_MEMORY_LOCATION_HOST);
  source.set_total_payload_bytes(total_payload_bytes);
  return source;
}

void log_segmented_fallback(const PutBatchContext& ctx, const PutShardBatch& batch,
                            const PutShardItem& item, absl::string_view reason,
                            absl::string_view message) {
  VLOG(2) << "byte_artifact.batch_put_if_absent_from_region_segmented_export_fallback"
          << " operation_id=" << esc(ctx.operation_id) << " shard_id=" << batch.shard_id
          << " holder_daemon_id=" << esc(batch.route.holder_daemon_id)
          << " artifact_id=" << esc(item.artifact_id) << " reason=" << reason
          << " message=" << esc(message);
}

struct SegmentCandidate {
  PutShardItem* item = nullptr;
  mts::HostSharedSourceSpan span;
};

// A candidate as a segmented export carries it: its span of the caller's region and the digest
// its put names (lower case; none for a layout-and-size put that names none).
struct SourceLayoutEntry {
  std::string artifact_id;
  uint64_t payload_size_bytes = 0;
  const void* span_data = nullptr;
  uint64_t span_size = 0;
  int32_t host_region_class = 0;
  const mts::HostSharedSourceSpan* span = nullptr;  // the candidate's
  std::string digest_alg;
  std::string digest_hex;
};

SourceLayoutEntry source_layout_entry(const SegmentCandidate& c) {
  SourceLayoutEntry e;
  e.artifact_id = c.item->artifact_id;
  e.payload_size_bytes = c.span.size_bytes;
  e.span_data = c.span.data;
  e.span_size = c.span.size_bytes;
  e.host_region_class = c.span.host_region_class;
  e.span = &c.span;
  e.digest_alg = absl::AsciiStrToLower(c.item->invariant.payload_digest_alg());
  e.digest_hex = absl::AsciiStrToLower(c.item->invariant.payload_digest_hex());
  return e;
}

absl::Status validate_source_layout_entry(const SourceLayoutEntry& e) {
  if (e.artifact_id.empty()) {
    return absl::InvalidArgumentError("source-layout batch payload entry requires artifact_id");
  }
  if (e.payload_size_bytes == 0) {
    return absl::InvalidArgumentError(
        "source-layout batch payload entry payload_size_bytes must be > 0");
  }
  if (e.span_data == nullptr) {
    return absl::InvalidArgumentError(
        "source-layout batch payload entry requires source span data");
  }
  if (e.span_size != e.payload_size_bytes) {
    return absl::InvalidArgumentError(
        "source-layout batch payload entry source span size mismatch");
  }
  if (e.span == nullptr || e.span->keepalive == nullptr) {
    return absl::InvalidArgumentError(
        "source-layout batch payload entry requires source span keepalive");
  }
  if (e.digest_alg.empty() != e.digest_hex.empty()) {
    return absl::InvalidArgumentError(
        "source-layout batch payload entry digest_alg and digest_hex must both be set");
  }
  return absl::OkStatus();
}

// One planned segmented export: its manifest (offsets from 0 without gaps) and its entries.
struct SegmentedPack {
  v2::BatchPayloadManifest manifest;
  std::vector<size_t> entries;  // indices into the candidates, in manifest order
};

absl::StatusOr<SegmentedPack> build_segmented_pack(const std::vector<SourceLayoutEntry>& entries,
                                                   std::vector<size_t> indices) {
  std::vector<wire::PackedBody> bodies;
  bodies.reserve(indices.size());
  for (size_t n : indices) {
    MG_RETURN_IF_ERROR(validate_source_layout_entry(entries[n]));
    bodies.push_back({entries[n].artifact_id, entries[n].payload_size_bytes, entries[n].digest_alg,
                      entries[n].digest_hex});
  }
  MG_ASSIGN_OR_RETURN(v2::BatchPayloadManifest manifest,
                      wire::build_batch_payload_manifest(bodies));
  return SegmentedPack{std::move(manifest), std::move(indices)};
}

// The candidates in packs of at most max_batch_items entries and max_batch_payload_bytes bytes
// (0: no limit), in candidate order. Any invalid entry, or one larger than a whole pack, fails
// the plan: then no candidate is exported.
absl::StatusOr<std::vector<SegmentedPack>> plan_segmented_packs(
    const std::vector<SourceLayoutEntry>& entries, const PayloadTransportBroker::Options& limits) {
  const uint64_t max_bytes = limits.max_batch_payload_bytes;
  const uint64_t max_items = limits.max_batch_items;
  std::vector<SegmentedPack> packs;
  std::vector<size_t> pack;
  uint64_t pack_bytes = 0;
  auto close_pack = [&]() -> absl::Status {
    MG_ASSIGN_OR_RETURN(SegmentedPack built, build_segmented_pack(entries, std::move(pack)));
    packs.push_back(std::move(built));
    pack.clear();
    pack_bytes = 0;
    return absl::OkStatus();
  };
  for (size_t n = 0; n < entries.size(); ++n) {
    MG_RETURN_IF_ERROR(validate_source_layout_entry(entries[n]));
    const uint64_t size = entries[n].payload_size_bytes;
    if (max_bytes != 0 && size > max_bytes) {
      return absl::InvalidArgumentError(
          "source-layout batch payload entry exceeds max_payload_bytes");
    }
    if (!pack.empty() && ((max_items != 0 && pack.size() >= max_items) ||
                          (max_bytes != 0 && size > max_bytes - pack_bytes))) {
      MG_RETURN_IF_ERROR(close_pack());
    }
    pack.push_back(n);
    pack_bytes += size;
  }
  if (!pack.empty()) MG_RETURN_IF_ERROR(close_pack());
  return packs;
}

// The host region class of a pack's entries: "scratch" or "allocator" when all are of it,
// "none" when none is of either, "mixed" otherwise.
std::string host_region_class_of(const std::vector<SourceLayoutEntry>& entries,
                                 const std::vector<size_t>& pack) {
  auto name = [](int32_t region_class) {
    if (region_class == v2::HOST_SHARED_REGION_CLASS_SCRATCH) return "scratch";
    if (region_class == v2::HOST_SHARED_REGION_CLASS_ALLOCATOR) return "allocator";
    return "none";
  };
  std::string out;
  for (size_t n : pack) {
    const std::string each = name(entries[n].host_region_class);
    if (out.empty()) {
      out = each;
    } else if (out != each) {
      return "mixed";
    }
  }
  return out;
}

// The slices of a transport's manifest entries, each under the request index of its item.
void record_transport_slices(const v2::BatchPayloadTransport& transport,
                             absl::FunctionRef<int32_t(int)> request_index_of,
                             absl::flat_hash_map<int32_t, v2::BatchPayloadSlice>& slices) {
  const v2::BatchPayloadManifest& manifest = transport.manifest();
  for (int e = 0; e < manifest.entries_size(); ++e) {
    v2::BatchPayloadSlice slice;
    slice.set_transport_id(transport.transport_id());
    slice.set_offset(manifest.entries(e).offset());
    slice.set_length(manifest.entries(e).length());
    slices[request_index_of(e)] = std::move(slice);
  }
}

// Layout-and-size items in the caller's host region go to the home as slices of segmented
// exports of the region itself (nothing copied). A plan that fails sends every candidate to be
// staged instead; a pack whose segments or export fail, that pack's candidates.
void run_segmented_export_phase(const PutBatchContext& ctx, PutShardBatch& batch,
                                std::vector<SegmentCandidate>& candidates, OutcomeTable& table,
                                PutBatchProfile& profile,
                                absl::flat_hash_map<int32_t, v2::BatchPayloadSlice>& slices,
                                std::vector<v2::BatchPayloadTransport>& transports,
                                Issued& issued) {
  if (candidates.empty()) return;
  const absl::Time started = absl::Now();
  PayloadTransportBroker* broker = ctx.deps->broker;
  std::vector<SourceLayoutEntry> entries;
  entries.reserve(candidates.size());
  for (const SegmentCandidate& c : candidates) entries.push_back(source_layout_entry(c));
  auto fall_back = [&](const std::vector<size_t>& which, absl::string_view reason,
                       absl::string_view message) {
    for (size_t n : which) {
      PutShardItem& item = *candidates[n].item;
      if (table.done(item) || item.staged.has_value()) continue;
      log_segmented_fallback(ctx, batch, item, reason, message);
      stage_put_item(ctx, item, Purpose::kRemote, table, profile);
    }
  };
  absl::StatusOr<std::vector<SegmentedPack>> packs =
      plan_segmented_packs(entries, broker->options());
  if (!packs.ok()) {
    std::vector<size_t> all(candidates.size());
    for (size_t n = 0; n < all.size(); ++n) all[n] = n;
    fall_back(all, "segment_budget_exceeded", packs.status().message());
    profile.remote_batch_segmented_region_export += absl::Now() - started;
    return;
  }
  for (const SegmentedPack& pack : *packs) {
    const v2::BatchPayloadManifest& manifest = pack.manifest;
    const std::string region_class = host_region_class_of(entries, pack.entries);
    std::vector<PayloadTransportBroker::SegmentedRegionSource> segments;
    segments.reserve(pack.entries.size());
    absl::Status built;
    for (size_t e = 0; e < pack.entries.size() && built.ok(); ++e) {
      const SourceLayoutEntry& entry = entries[pack.entries[e]];
      built = validate_source_layout_entry(entry);
      if (built.ok() &&
          entry.payload_size_bytes != manifest.entries(static_cast<int>(e)).length()) {
        built = absl::FailedPreconditionError("segmented region source size mismatch");
      }
      if (!built.ok()) break;
      PayloadTransportBroker::SegmentedRegionSource segment;
      segment.data_address = reinterpret_cast<uint64_t>(entry.span_data);
      segment.length = entry.payload_size_bytes;
      if (entry.span->stable_local_backing.has_value()) {
        segment.host_region = *entry.span->stable_local_backing;
        segment.has_stable_backing = true;
      }
      segment.stable_backing_holder = entry.span->region_keepalive;
      segment.keep_alive = entry.span->keepalive;
      segments.push_back(std::move(segment));
    }
    absl::StatusOr<PayloadTransportBroker::CommunicatorExport> exported =
        built.ok()
            ? broker->export_segmented_region_source_for_pull(
                  manifest, segments.data(), segments.size(), common::v1::PAYLOAD_REF_DIRECTION_PUT,
                  ctx.operation_id, absl::InfiniteFuture(), batch.route.holder_daemon_id)
            : absl::StatusOr<PayloadTransportBroker::CommunicatorExport>(built);
    if (!exported.ok()) {
      fall_back(pack.entries, "export_registration_failed", exported.status().message());
      continue;
    }
    issued.batch_refs.push_back(exported->batch_payload_ref);
    v2::BatchPayloadTransport transport;
    transport.set_transport_id(wire::batch_transport_id(transports.size() + 1));
    *transport.mutable_manifest() = manifest;
    *transport.mutable_communicator_source() = communicator_source_for(
        ctx, *broker, *exported, batch.route.holder_daemon_id, manifest.total_size());
    const size_t items = pack.entries.size();
    ++profile.remote_batch_transports;
    ++profile.remote_batch_transport_communicator;
    profile.remote_batch_transport_items += items;
    profile.remote_batch_transport_bytes += manifest.total_size();
    ++profile.remote_batch_segmented_region_export_count;
    profile.remote_batch_segmented_region_export_items += items;
    profile.remote_batch_segmented_region_export_bytes += manifest.total_size();
    VLOG(2) << "byte_artifact.batch_put_if_absent_from_region_pack_realization operation_id="
            << esc(ctx.operation_id) << " shard_id=" << batch.shard_id
            << " holder_daemon_id=" << esc(batch.route.holder_daemon_id)
            << " remote=true mode=segmented_region_export staged_slab=false"
            << " source_realization_mode="
            << (exported->broker_owned_register ? "source_layout_host_shared"
                                                : "source_layout_host_shared_stable_backing")
            << " host_region_class=" << region_class << " pack_count=1 item_count=" << items
            << " payload_bytes=" << manifest.total_size() << " source_segments=" << segments.size()
            << " remote_keys=" << exported->registration.keys.size()
            << " registration_ownership=" << exported->registration_ownership
            << " mr_ownership=" << exported->mr_ownership
            << " broker_owned_register=" << (exported->broker_owned_register ? "true" : "false");
    VLOG(2) << "byte_artifact.batch_put_if_absent_from_region_transport_emit operation_id="
            << esc(ctx.operation_id) << " shard_id=" << batch.shard_id
            << " holder_daemon_id=" << esc(batch.route.holder_daemon_id)
            << " transport_id=" << transport.transport_id()
            << " kind=communicator_source source_realization_mode=segmented_region_export"
            << " item_count=" << items << " payload_bytes=" << manifest.total_size();
    record_transport_slices(
        transport, [&](int e) { return candidates[pack.entries[e]].item->request_index; }, slices);
    transports.push_back(std::move(transport));
  }
  profile.remote_batch_segmented_region_export += absl::Now() - started;
}

// A pack of staged bodies, copied into one buffer, with its manifest.
struct RealizedPack {
  v2::BatchPayloadManifest manifest;
  std::shared_ptr<const std::string> bytes;
  std::vector<PutShardItem*> items;
};

// The entries planned into packs under the broker's limits and each pack copied out of its
// bodies; the time it took goes to the profile. Nothing when a body is larger than a whole pack
// or a pack cannot be built or read: every body then travels by payload ref.
std::optional<std::vector<RealizedPack>> realize_staged_packs(
    const PayloadTransportBroker::Options& options, uint32_t holder_protocol_version,
    const std::vector<PutShardItem*>& entries, const std::vector<uint64_t>& sizes,
    PutBatchProfile& profile) {
  const absl::Time started = absl::Now();
  wire::BatchPackingLimits limits;
  limits.protocol_version = holder_protocol_version;
  limits.max_batch_payload_bytes = options.max_batch_payload_bytes;
  limits.max_batch_items = options.max_batch_items;
  for (uint64_t size : sizes) {
    if (limits.max_batch_payload_bytes != 0 && size > limits.max_batch_payload_bytes) {
      LOG(WARNING) << "batch_put_if_absent_from_region batch transport fallback to payload_ref: "
                   << absl::InvalidArgumentError("batch payload entry exceeds max_payload_bytes");
      profile.remote_batch_pack += absl::Now() - started;
      return std::nullopt;
    }
  }
  std::vector<std::vector<size_t>> packs = wire::plan_batch_packs(sizes, limits);
  std::vector<RealizedPack> realized;
  for (const std::vector<size_t>& pack : packs) {
    if (pack.empty()) continue;
    std::vector<wire::PackedBody> bodies;
    uint64_t total = 0;
    RealizedPack r;
    for (size_t n : pack) {
      const BodyDescriptor& d = entries[n]->staged->descriptor;
      bodies.push_back({entries[n]->artifact_id, d.byte_length, d.digest_alg, d.digest_hex});
      total += d.byte_length;
      r.items.push_back(entries[n]);
    }
    absl::StatusOr<v2::BatchPayloadManifest> manifest = wire::build_batch_payload_manifest(bodies);
    absl::Status status = manifest.status();
    auto buffer = std::make_shared<std::string>();
    if (status.ok()) {
      buffer->resize(total);
      uint64_t offset = 0;
      for (PutShardItem* item : r.items) {
        const uint64_t length = item->staged->descriptor.byte_length;
        status = item->staged->handle.read_into(0, buffer->data() + offset, length);
        if (!status.ok()) break;
        offset += length;
      }
    }
    if (!status.ok()) {
      LOG(WARNING) << "batch_put_if_absent_from_region batch transport fallback to payload_ref: "
                   << esc(status.ToString());
      profile.remote_batch_pack += absl::Now() - started;
      return std::nullopt;
    }
    r.manifest = std::move(*manifest);
    r.bytes = std::move(buffer);
    realized.push_back(std::move(r));
  }
  profile.remote_batch_pack += absl::Now() - started;
  return realized;
}

// One realized pack published for the home: pulled over the communicator where both sides can
// (the export itself refuses when this daemon cannot), else fetched in gRPC chunks. A pack that
// can be neither leaves its bodies to payload refs.
void publish_staged_pack(const PutBatchContext& ctx, const PutShardBatch& batch,
                         bool peer_takes_communicator, const RealizedPack& r,
                         PutBatchProfile& profile,
                         absl::flat_hash_map<int32_t, v2::BatchPayloadSlice>& slices,
                         std::vector<v2::BatchPayloadTransport>& transports, Issued& issued) {
  PayloadTransportBroker* broker = ctx.deps->broker;
  std::optional<v2::BatchPayloadCommunicatorSource> communicator;
  std::string token;
  bool exported_ref = false;  // the token is a communicator export's
  absl::Status failure;
  if (peer_takes_communicator) {
    absl::StatusOr<PayloadTransportBroker::CommunicatorExport> exported =
        broker->export_staged_slab_for_pull(r.manifest, r.bytes,
                                            common::v1::PAYLOAD_REF_DIRECTION_PUT, ctx.operation_id,
                                            absl::InfiniteFuture(), batch.route.holder_daemon_id);
    if (exported.ok()) {
      token = exported->batch_payload_ref;
      exported_ref = true;
      // Without an endpoint of this daemon the holder cannot pull: the export's reference goes
      // as a gRPC chunk reference instead.
      if (ctx.producer.present) {
        communicator = communicator_source_for(
            ctx, *broker, *exported, batch.route.holder_daemon_id, r.manifest.total_size());
      }
    } else {
      failure = exported.status();
    }
  }
  if (token.empty()) {
    absl::StatusOr<std::string> issued_token = broker->issue_batch_payload_ref(
        r.manifest, r.bytes, common::v1::PAYLOAD_REF_DIRECTION_PUT, ctx.operation_id,
        absl::InfiniteFuture(), batch.route.holder_daemon_id);
    if (issued_token.ok()) {
      token = *std::move(issued_token);
    } else {
      failure = issued_token.status();
    }
  }
  if (token.empty()) {
    LOG(WARNING) << "batch_put_if_absent_from_region pack fallback to payload_ref: "
                 << esc(failure.ToString());
    return;
  }
  issued.batch_refs.push_back(token);
  v2::BatchPayloadTransport transport;
  transport.set_transport_id(wire::batch_transport_id(transports.size() + 1));
  *transport.mutable_manifest() = r.manifest;
  if (communicator.has_value()) {
    *transport.mutable_communicator_source() = *std::move(communicator);
    ++profile.remote_batch_transport_communicator;
  } else {
    auto* chunk = transport.mutable_grpc_chunk_ref();
    chunk->set_batch_payload_ref(token);
    chunk->set_protocol_version(
        exported_ref || broker->options().batch_transport_protocol_version != 0 ? 1 : 0);
    ++profile.remote_batch_transport_grpc;
  }
  ++profile.remote_batch_transports;
  profile.remote_batch_transport_items += r.items.size();
  profile.remote_batch_transport_bytes += r.manifest.total_size();
  VLOG(2) << "byte_artifact.batch_put_if_absent_from_region_transport_emit operation_id="
          << esc(ctx.operation_id) << " shard_id=" << batch.shard_id
          << " holder_daemon_id=" << esc(batch.route.holder_daemon_id)
          << " transport_id=" << transport.transport_id() << " kind="
          << (transport.has_communicator_source() ? "communicator_source" : "grpc_chunk_ref")
          << " source_realization_mode=staged_slab item_count=" << r.items.size()
          << " payload_bytes=" << r.manifest.total_size();
  record_transport_slices(
      transport, [&](int e) { return r.items[e]->request_index; }, slices);
  transports.push_back(std::move(transport));
}

// Packs staged bodies into gRPC chunk-ref transports (the home fetches each pack with
// FetchBatchPayloadRefChunk), or communicator sources the home pulls; slices of the packed
// items go to `slices`.
void run_staged_pack_phase(const PutBatchContext& ctx, PutShardBatch& batch,
                           const PeerBatchCapabilities& caps, OutcomeTable& table,
                           PutBatchProfile& profile,
                           absl::flat_hash_map<int32_t, v2::BatchPayloadSlice>& slices,
                           std::vector<v2::BatchPayloadTransport>& transports, Issued& issued) {
  PayloadTransportBroker* broker = ctx.deps->broker;
  if (broker == nullptr || caps.protocol_version == 0 || !caps.grpc_chunk_ref_enabled) return;
  std::vector<PutShardItem*> entries;
  std::vector<uint64_t> sizes;
  for (PutShardItem& item : batch.items) {
    if (table.done(item) || !item.staged.has_value() || slices.contains(item.request_index)) {
      continue;
    }
    entries.push_back(&item);
    sizes.push_back(item.staged->descriptor.byte_length);
  }
  if (entries.empty()) return;
  std::optional<std::vector<RealizedPack>> realized =
      realize_staged_packs(broker->options(), caps.protocol_version, entries, sizes, profile);
  if (!realized.has_value()) return;
  for (const RealizedPack& r : *realized) {
    ++profile.remote_batch_pack_count;
    profile.remote_batch_pack_items += r.items.size();
    profile.remote_batch_pack_bytes += r.manifest.total_size();
  }
  VLOG(2) << "byte_artifact.batch_put_if_absent_from_region_pack_realization operation_id="
          << esc(ctx.operation_id) << " shard_id=" << batch.shard_id
          << " holder_daemon_id=" << esc(batch.route.holder_daemon_id)
          << " remote=true mode=staged_slab pack_count=" << realized->size()
          << " item_count=" << entries.size()
          << " payload_bytes=" << profile.remote_batch_pack_bytes
          << " pack_ms=" << ms(profile.remote_batch_pack);
  const bool peer_takes_communicator = caps.protocol_version >= 2 &&
                                       caps.communicator_source_enabled &&
                                       caps.host_memory_export_enabled;
  for (const RealizedPack& r : *realized) {
    publish_staged_pack(ctx, batch, peer_takes_communicator, r, profile, slices, transports,
                        issued);
  }
}

// Sorting of a remote road's items: layout-and-size items in the caller's host region become
// candidates for a segmented export of the region; every other item is staged here.
std::vector<SegmentCandidate> sort_remote_items(const PutBatchContext& ctx, PutShardBatch& batch,
                                                const PeerBatchCapabilities& caps,
                                                OutcomeTable& table, PutBatchProfile& profile) {
  const std::optional<absl::string_view> refusal = segmented_export_refusal(ctx, caps);
  std::vector<SegmentCandidate> candidates;
  for (PutShardItem& item : batch.items) {
    if (table.done(item)) continue;
    if (item.from_region) {
      std::optional<std::string> reason;
      std::string message;
      absl::StatusOr<mts::HostSharedSourceSpan> span =
          absl::FailedPreconditionError("no source region");
      if (refusal.has_value()) {
        reason = std::string(*refusal);
      } else if (ctx.source == nullptr) {
        reason = "source_layout_missing";
      } else if (item.invariant.verification_mode() <=
                 v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256) {
        reason = "strict_digest";
      } else if (span = mts::host_shared_source_span(*ctx.source, item.artifact_id); !span.ok()) {
        reason = "not_host_shared";
        message = std::string(span.status().message());
      } else if (span->size_bytes != item.invariant.byte_length()) {
        reason = "source_span_length_mismatch";
      }
      if (!reason.has_value()) {
        candidates.push_back({&item, *std::move(span)});
        continue;
      }
      log_segmented_fallback(ctx, batch, item, *reason, message);
    }
    stage_put_item(ctx, item, Purpose::kRemote, table, profile);
  }
  return candidates;
}

// Payload refs for the staged items no transport carries, by artifact id. The first ref that
// cannot be issued fails its item, and every staged item still open UNAVAILABLE with its reason.
absl::flat_hash_map<std::string, std::string> issue_item_payload_refs(
    const PutBatchContext& ctx, PutShardBatch& batch,
    const absl::flat_hash_map<int32_t, v2::BatchPayloadSlice>& slices, OutcomeTable& table,
    PutBatchProfile& profile, Issued& issued) {
  absl::flat_hash_map<std::string, std::string> refs;
  std::string ref_failure;
  for (PutShardItem& item : batch.items) {
    if (!item.staged.has_value() || table.done(item) || slices.contains(item.request_index)) {
      continue;
    }
    if (!ref_failure.empty()) break;
    if (ctx.deps->broker == nullptr) {
      ref_failure = "payload_ref transport is unavailable";
      table.end(item, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, ref_failure);
      break;
    }
    const StagedBody& body = *item.staged;
    // A layout-and-size body has no digest, which a live ref must name: it is hashed through its
    // handle and still sent live. Reading it whole into a copy-form ref instead held a second
    // copy of every such body, of any size, for as long as the ref lived.
    BodyDescriptor descriptor = body.descriptor;
    absl::StatusOr<std::string> token;
    if (descriptor.digest_hex.empty()) {
      absl::StatusOr<std::string> digest = hash_body_sha256_hex(body.handle);
      if (digest.ok()) {
        descriptor.digest_alg = "sha256";
        descriptor.digest_hex = *std::move(digest);
      } else {
        token = digest.status();
      }
    }
    if (!descriptor.digest_hex.empty()) {
      token = ctx.deps->broker->issue_payload_ref(item.artifact_id, body.handle, descriptor,
                                                  body.backing, body.handle.instance_generation(),
                                                  common::v1::PAYLOAD_REF_DIRECTION_PUT,
                                                  ctx.operation_id, absl::InfiniteFuture());
    }
    if (!token.ok()) {
      ref_failure = std::string(token.status().message());
      table.end(item, token.status());
      break;
    }
    issued.payload_refs.push_back(*token);
    refs[item.artifact_id] = *token;
    ++profile.remote_payload_refs;
  }
  if (!ref_failure.empty()) {
    for (PutShardItem& item : batch.items) {
      if (item.staged.has_value() && !table.done(item)) {
        table.end(item, v2::BATCH_ITEM_STATUS_UNAVAILABLE, ref_failure);
      }
    }
  }
  return refs;
}

// The home's request: every item a slice or a payload ref carries (those go to `sent`, in
// order), with the call's transports.
v2::HomeBatchPutIfAbsentRequest build_remote_home_request(
    const PutBatchContext& ctx, const PutShardBatch& batch,
    const absl::flat_hash_map<int32_t, v2::BatchPayloadSlice>& slices,
    const absl::flat_hash_map<std::string, std::string>& refs,
    std::vector<v2::BatchPayloadTransport>& transports, std::vector<const PutShardItem*>& sent) {
  v2::HomeBatchPutIfAbsentRequest request;
  for (const PutShardItem& item : batch.items) {
    auto slice = slices.find(item.request_index);
    auto ref = refs.find(item.artifact_id);
    if (slice == slices.end() && ref == refs.end()) continue;
    if (!item.staged.has_value() && slice == slices.end()) continue;
    auto* home_item = request.add_items();
    home_item->set_artifact_id(item.artifact_id);
    *home_item->mutable_invariant() = item.invariant;
    if (slice != slices.end()) {
      *home_item->mutable_batch_payload_slice() = slice->second;
    } else {
      home_item->set_payload_ref(ref->second);
    }
    sent.push_back(&item);
  }
  if (ctx.ttl_ms.has_value()) request.set_ttl_ms(*ctx.ttl_ms);
  if (ctx.request->has_operation_id()) request.set_operation_id(ctx.request->operation_id());
  for (auto& transport : transports) *request.add_batch_transports() = std::move(transport);
  request.set_requester_daemon_id(ctx.own_id);
  return request;
}

// One home call of the remote road, through the call's connection to the home (or one made now).
grpc::Status call_remote_home(const PutBatchContext& ctx, const HomeDispatch& dispatch,
                              const v2::HomeBatchPutIfAbsentRequest& request,
                              v2::HomeBatchPutIfAbsentResponse* response, absl::Duration* spent) {
  ByteArtifactHomes& homes = *ctx.deps->homes;
  std::shared_ptr<HomeConnection> connection;
  if (dispatch.remote_home) {
    if (auto it = ctx.connections.find(dispatch.holder_daemon_id); it != ctx.connections.end()) {
      connection = it->second;
    } else if (auto made = homes.connect(dispatch.holder_daemon_id, absl::Now()); made.ok()) {
      connection = *made;
    }
  }
  if (dispatch.remote_home && connection == nullptr) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, kAddressUnavailable);
  }
  const absl::Time call_start = absl::Now();
  grpc::Status status =
      homes.home_batch_put_if_absent(connection.get(), ctx.telemetry, request, response);
  *spent = absl::Now() - call_start;
  return status;
}

// Asks the shard's home for the sent items, following one redirect; each sent item ends with the
// home's outcome for it (a refused fence UNAVAILABLE), or UNAVAILABLE with the call's failure.
void ask_remote_home(const PutBatchContext& ctx, const PutShardBatch& batch,
                     v2::HomeBatchPutIfAbsentRequest& request,
                     const std::vector<const PutShardItem*>& sent, OutcomeTable& table,
                     PutBatchProfile& profile) {
  HomeDispatch dispatch;
  dispatch.shard_id = batch.shard_id;
  dispatch.holder_daemon_id = batch.route.holder_daemon_id;
  dispatch.lease_generation = batch.route.lease_generation;
  dispatch.remote_home = true;
  while (true) {
    *request.mutable_fence() = make_fence(dispatch, ctx.options->routing_epoch);
    v2::HomeBatchPutIfAbsentResponse response;
    absl::Duration spent;
    const grpc::Status status = call_remote_home(ctx, dispatch, request, &response, &spent);
    profile.remote_home_rpc += spent;
    VLOG(2) << "byte_artifact.batch_put_if_absent_from_region_home_rpc_result operation_id="
            << esc(ctx.operation_id) << " shard_id=" << batch.shard_id
            << " holder_daemon_id=" << esc(dispatch.holder_daemon_id)
            << " requested_items=" << request.items_size() << " attempt=" << dispatch.attempt
            << " rpc_ms=" << ms(spent) << " status_ok=" << (status.ok() ? "true" : "false")
            << " status_code=" << static_cast<int>(status.error_code())
            << " status_message=" << esc(status.error_message());
    if (!status.ok()) {
      for (const PutShardItem* item : sent) {
        table.end(*item, v2::BATCH_ITEM_STATUS_UNAVAILABLE, status.error_message());
      }
      return;
    }
    RedirectDecision redirect = decide_redirect(
        *ctx.deps->homes, dispatch, response.has_redirect() ? &response.redirect() : nullptr,
        any_failed_precondition(response.outcomes()), true, ctx.options->routing_epoch, ctx.own_id,
        absl::Now());
    if (redirect.refused) {
      for (const PutShardItem* item : sent) {
        table.end(*item, v2::BATCH_ITEM_STATUS_UNAVAILABLE, redirect.refusal);
      }
      return;
    }
    if (redirect.follow) {
      dispatch = std::move(redirect.retry);
      continue;
    }
    std::vector<std::string> ids;
    ids.reserve(sent.size());
    for (const PutShardItem* item : sent) ids.push_back(item->artifact_id);
    std::vector<v2::BatchItemOutcome> matched = wire::match_home_outcomes(ids, response.outcomes());
    for (size_t n = 0; n < sent.size(); ++n) {
      v2::BatchItemStatus item_status = matched[n].status();
      if (item_status == v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION) {
        item_status = v2::BATCH_ITEM_STATUS_UNAVAILABLE;
      }
      table.end(*sent[n], item_status, matched[n].message());
    }
    return;
  }
}

// Another daemon is the shard's home: stage every item here, publish the bytes by batch
// transports or payload refs, ask the home once (and once more on a redirect), then release what
// was issued and retire the staged bodies.
void run_remote_road(const PutBatchContext& ctx, PutShardBatch& batch, OutcomeTable& table,
                     PutBatchProfile& profile) {
  profile.remote_home_batches = 1;
  profile.remote_home_items = batch.items.size();
  const std::string& holder = batch.route.holder_daemon_id;
  PeerBatchCapabilities caps;
  if (auto it = ctx.peer_capabilities.find(holder); it != ctx.peer_capabilities.end()) {
    caps = it->second;
  } else {
    caps = ctx.deps->homes->peer_capabilities(holder, absl::Now());
  }
  // The home stages what it reads before it answers, so nothing issued for the call is read once
  // it returned (whatever its status, or a throw): end the refs and packs now rather than at
  // their expiry, with the staged bodies they name. Left to their expiry (up to the broker's
  // reference lifetime), every put's pack copies and body holds would pile up in memory at the
  // rate puts arrive, with nothing to bound them.
  Issued issued;
  absl::Cleanup release = [&] {
    release_issued(ctx.deps->broker, issued);
    for (PutShardItem& item : batch.items) {
      if (item.staged.has_value()) (void)item.staged->handle.retire_backing();
    }
  };
  std::vector<SegmentCandidate> candidates = sort_remote_items(ctx, batch, caps, table, profile);

  absl::flat_hash_map<int32_t, v2::BatchPayloadSlice> slices;
  std::vector<v2::BatchPayloadTransport> transports;
  run_segmented_export_phase(ctx, batch, candidates, table, profile, slices, transports, issued);
  run_staged_pack_phase(ctx, batch, caps, table, profile, slices, transports, issued);
  const absl::flat_hash_map<std::string, std::string> refs =
      issue_item_payload_refs(ctx, batch, slices, table, profile, issued);

  std::vector<const PutShardItem*> sent;
  v2::HomeBatchPutIfAbsentRequest request =
      build_remote_home_request(ctx, batch, slices, refs, transports, sent);
  if (!sent.empty()) ask_remote_home(ctx, batch, request, sent, table, profile);
}

PutShardTaskResult run_put_shard_task(const PutBatchContext& ctx, PutShardBatch batch) {
  const absl::Time started = absl::Now();
  PutShardTaskResult result;
  OutcomeTable table;
  if (!batch.route.usable) {
    const std::string message =
        batch.route.error.empty() ? "routing lease unavailable" : batch.route.error;
    for (const PutShardItem& item : batch.items) {
      table.end(item, v2::BATCH_ITEM_STATUS_UNAVAILABLE, message);
    }
  } else if (batch.route.holder_daemon_id == ctx.own_id) {
    run_local_road(ctx, batch, table, result.profile);
  } else {
    run_remote_road(ctx, batch, table, result.profile);
  }
  for (const PutShardItem& item : batch.items) {
    if (!table.done(item)) {
      table.end(item, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                "PutShardTask completed without producing an outcome");
    }
  }
  result.outcomes = table.take();
  result.total = absl::Now() - started;
  const PutBatchProfile& p = result.profile;
  VLOG(2) << "byte_artifact.put_shard_task_summary operation_id=" << esc(ctx.operation_id)
          << " shard_id=" << batch.shard_id
          << " holder_daemon_id=" << esc(batch.route.holder_daemon_id)
          << " remote=" << (batch.route.holder_daemon_id != ctx.own_id ? "true" : "false")
          << " requested_items=" << batch.items.size() << " local_stage_ms=" << ms(p.local_stage)
          << " remote_stage_ms=" << ms(p.remote_stage)
          << " remote_batch_pack_count=" << p.remote_batch_pack_count
          << " remote_batch_pack_items=" << p.remote_batch_pack_items
          << " remote_batch_pack_bytes=" << p.remote_batch_pack_bytes
          << " remote_batch_pack_ms=" << ms(p.remote_batch_pack)
          << " remote_batch_segmented_region_export_count="
          << p.remote_batch_segmented_region_export_count
          << " remote_batch_segmented_region_export_items="
          << p.remote_batch_segmented_region_export_items
          << " remote_batch_segmented_region_export_bytes="
          << p.remote_batch_segmented_region_export_bytes
          << " remote_batch_segmented_region_export_ms="
          << ms(p.remote_batch_segmented_region_export)
          << " local_home_apply_ms=" << ms(p.local_home_apply)
          << " remote_home_rpc_ms=" << ms(p.remote_home_rpc)
          << " total_ms=" << ms(result.total);
  return result;
}

// The call's items by shard: each checked and read into a put-shard item, in request order (a
// refused one gets its outcome now); the lengths the source region must hold of the items put
// from it go to `region_lengths`.
using PutShardGroups = absl::flat_hash_map<uint64_t, std::vector<PutShardItem>>;
PutShardGroups group_put_items(const PutBatchContext& ctx,
                               google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes,
                               mts::RequestedByteArtifacts& region_lengths) {
  const v2::BatchPutIfAbsentFromRegionRequest& request = *ctx.request;
  PutShardGroups groups;
  groups.reserve(request.items_size());
  for (int i = 0; i < request.items_size(); ++i) {
    const v2::BatchPutIfAbsentFromRegionItem& item = request.items(i);
    const std::string& id = item.selection().artifact_id();
    outcomes.Add()->set_artifact_id(id);
    if (absl::Status valid = put_profile().validate_selection(item.selection()); !valid.ok()) {
      *outcomes.Mutable(i) =
          make_outcome(id, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, valid.message());
      continue;
    }
    absl::StatusOr<uint64_t> shard = put_profile().resolve_home_shard(id, ctx.options->shard_count);
    if (!shard.ok()) {
      *outcomes.Mutable(i) =
          make_outcome(id, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, shard.status().message());
      continue;
    }
    std::vector<PutShardItem>& group = groups[*shard];
    absl::StatusOr<wire::PutPayloadSource> form =
        wire::put_payload_source(item, /*source_layout_names_item=*/true);
    if (!form.ok()) {
      *outcomes.Mutable(i) =
          make_outcome(id, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, form.status().message());
      continue;
    }
    PutShardItem put;
    put.artifact_id = id;
    put.invariant = item.invariant();
    put.request_index = i;
    switch (*form) {
      case wire::PutPayloadSource::kInline:
        put.inline_payload = std::make_shared<const std::string>(item.inline_payload());
        break;
      case wire::PutPayloadSource::kPayloadRef:
        put.payload_ref = item.payload_ref();
        break;
      case wire::PutPayloadSource::kSourceLayout:
        put.from_region = true;
        region_lengths[id] = item.invariant().byte_length();
        break;
    }
    group.push_back(std::move(put));
  }
  return groups;
}

// The caller's source region prepared for the items put from it; when it cannot be, each of
// those items fails with the reason.
std::optional<mts::ByteArtifactRegionLayout> prepare_source_region(
    const PutBatchContext& ctx, absl::string_view peer, const PutShardGroups& groups,
    const mts::RequestedByteArtifacts& region_lengths,
    google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  const v2::BatchPutIfAbsentFromRegionRequest& request = *ctx.request;
  absl::StatusOr<mts::ByteArtifactRegionLayout> prepared = mts::prepare_byte_artifact_region_layout(
      ctx.deps->target_storage, peer, "BatchPutIfAbsentFromRegion", request.source_layout(),
      request.pid(), request.device_uuid(), region_lengths);
  if (prepared.ok()) return std::move(*prepared);
  for (const auto& [shard, items] : groups) {
    for (const PutShardItem& item : items) {
      if (!item.from_region) continue;
      *outcomes.Mutable(item.request_index) =
          wire::batch_item_outcome(item.artifact_id, prepared.status());
    }
  }
  return std::nullopt;
}

// The items to be read from a source region that cannot be the caller's (its pid names another
// process, or the caller cannot be checked): each ends with the refusal and leaves its group, so
// that no put-shard task replaces the refusal with its own text for an item without a region.
void refuse_region_items(PutShardGroups& groups, const absl::Status& refusal,
                         google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  for (auto& [shard, items] : groups) {
    std::erase_if(items, [&](const PutShardItem& item) {
      if (!item.from_region) return false;
      *outcomes.Mutable(item.request_index) = wire::batch_item_outcome(item.artifact_id, refusal);
      return true;
    });
  }
}

// The routes of the groups' shards; for the remote homes among them one directory warm-up, this
// daemon's node address as their producer host, a connection and what each accepts.
absl::flat_hash_map<uint64_t, RequesterShardRoute> route_put_shards(PutBatchContext& ctx,
                                                                    const PutShardGroups& groups) {
  ByteArtifactHomes& homes = *ctx.deps->homes;
  absl::flat_hash_map<uint64_t, RequesterShardRoute> routes;
  if (homes.routed()) {
    std::vector<uint64_t> shards;
    shards.reserve(groups.size());
    for (const auto& [shard, items] : groups) shards.push_back(shard);
    routes = homes.refresh_routing(shards, ctx.start);
  } else {
    for (const auto& [shard, items] : groups) {
      routes[shard] = RequesterShardRoute{true, 1, ctx.own_id, ""};
    }
  }
  std::vector<std::string> remote_homes;
  absl::flat_hash_set<std::string> seen;
  for (const auto& [shard, route] : routes) {
    if (route.usable && !route.holder_daemon_id.empty() && route.holder_daemon_id != ctx.own_id &&
        seen.insert(route.holder_daemon_id).second) {
      remote_homes.push_back(route.holder_daemon_id);
    }
  }
  if (!remote_homes.empty()) homes.warm_directory(remote_homes, ctx.start);
  WorkerDirectoryCache* directory = ctx.deps->worker_directory;
  const absl::Duration budget =
      absl::Milliseconds(ctx.options->worker_directory_staleness_budget_ms);
  for (const std::string& home : remote_homes) {
    if (auto connection = homes.connect(home, ctx.start); connection.ok()) {
      ctx.connections.emplace(home, std::move(*connection));
    }
    ctx.peer_capabilities.emplace(home, homes.peer_capabilities(home, ctx.start));
    if (directory == nullptr) continue;
    absl::StatusOr<WorkerDirectoryCache::DaemonEntrySummary> entry =
        directory->resolve_daemon_entry_summary(home, ctx.start, budget);
    if (entry.ok() && !entry->node_id.empty()) {
      ctx.endpoint_hints.emplace(
          home, store::components::device_scoped_key(entry->node_id,
                                                     common::memory::MemoryLocation::kCpu, 0));
    }
  }
  if (directory != nullptr) {
    absl::StatusOr<WorkerDirectoryCache::DaemonEntrySummary> own =
        directory->resolve_daemon_entry_summary(ctx.own_id, ctx.start, budget);
    if (own.ok()) {
      ctx.producer = {own->p2p_port != 0, own->node_address, own->p2p_port, own->node_id};
    }
  }
  return routes;
}

// One batch per shard that has items, with its route (or "routing lease unavailable").
std::vector<PutShardBatch> make_shard_batches(
    PutShardGroups& groups, const absl::flat_hash_map<uint64_t, RequesterShardRoute>& routes) {
  std::vector<PutShardBatch> batches;
  batches.reserve(groups.size());
  for (auto& [shard, items] : groups) {
    if (items.empty()) continue;
    PutShardBatch batch;
    batch.shard_id = shard;
    if (auto it = routes.find(shard); it != routes.end()) {
      batch.route = it->second;
    } else {
      batch.route.error = "routing lease unavailable";
    }
    batch.items = std::move(items);
    batches.push_back(std::move(batch));
  }
  return batches;
}

// The put-shard tasks in waves of at most `max_parallel` on the byte-apply pool; their outcomes
// go into the response, their profiles into the sum returned.
PutBatchProfile run_put_shard_waves(
    const PutBatchContext& ctx, std::vector<PutShardBatch>& batches, size_t max_parallel,
    google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  PutBatchProfile totals;
  for (size_t begin = 0; begin < batches.size(); begin += max_parallel) {
    const size_t end = std::min(batches.size(), begin + max_parallel);
    std::vector<common::Future<PutShardTaskResult>> wave;
    wave.reserve(end - begin);
    for (size_t b = begin; b < end; ++b) {
      wave.push_back(schedule<PutShardTaskResult>(ctx.deps->byte_apply_pool, kUnknownTaskFailure,
                                                  [&ctx, batch = std::move(batches[b])]() mutable {
                                                    return run_put_shard_task(ctx,
                                                                              std::move(batch));
                                                  }));
    }
    for (auto& future : wave) {
      common::Try<PutShardTaskResult> done = std::move(future).get();
      if (!done.ok()) {
        // Its items keep what they held; those without an outcome are failed by the caller.
        if (done.status().message() == kUnknownTaskFailure) {
          LOG(ERROR) << kUnknownTaskFailure;
        } else {
          LOG(ERROR) << "PutShardTask failed: " << esc(done.status().message());
        }
        continue;
      }
      totals.add(done->profile);
      for (auto& [index, outcome] : done->outcomes) *outcomes.Mutable(index) = std::move(outcome);
    }
  }
  return totals;
}

// One line a call at INFO with its outcomes: the call's profile is verbose, so without it a put
// left nothing at the default level, its refused items included, once the per-item lines that
// had flooded INFO (one a body, tens of thousands for a bulk put) moved to verbose. What each
// item and shard did is verbose.
void log_put_result(const PutBatchContext& ctx,
                    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  const v2::BatchPutIfAbsentFromRegionRequest& request = *ctx.request;
  const BatchOutcomeTally tally =
      tally_outcomes(outcomes, [&](int i) { return request.items(i).invariant().byte_length(); });
  LOG(INFO) << "byte_artifact.batch_put_if_absent_from_region_result operation_id="
            << esc(ctx.operation_id) << " items=" << request.items_size()
            << " created=" << tally.created << " joined=" << tally.joined
            << " failed=" << tally.failed + tally.miss << " bytes=" << tally.ok_bytes
            << " total_ms=" << ms(absl::Now() - ctx.start);
}

// The developer's profile of a call: written at verbose level 2 only (the call's INFO line is
// log_put_result's).
void log_put_summary(const PutBatchContext& ctx, size_t shard_count, size_t max_parallel,
                     const PutBatchProfile& p) {
  if (!VLOG_IS_ON(2)) return;
  LOG(INFO) << "byte_artifact.batch_put_if_absent_from_region_summary operation_id="
            << esc(ctx.operation_id) << " items=" << ctx.request->items_size()
            << " shard_count=" << shard_count << " max_parallel_put_shards=" << max_parallel
            << " local_home_batches=" << p.local_home_batches
            << " remote_home_batches=" << p.remote_home_batches
            << " local_home_items=" << p.local_home_items
            << " remote_home_items=" << p.remote_home_items
            << " local_stage_items=" << p.local_stage_items
            << " remote_stage_items=" << p.remote_stage_items
            << " remote_payload_refs=" << p.remote_payload_refs
            << " remote_batch_transports=" << p.remote_batch_transports
            << " remote_batch_transport_communicator=" << p.remote_batch_transport_communicator
            << " remote_batch_transport_grpc=" << p.remote_batch_transport_grpc
            << " remote_batch_transport_items=" << p.remote_batch_transport_items
            << " remote_batch_transport_bytes=" << p.remote_batch_transport_bytes
            << " remote_batch_pack_count=" << p.remote_batch_pack_count
            << " remote_batch_pack_items=" << p.remote_batch_pack_items
            << " remote_batch_pack_bytes=" << p.remote_batch_pack_bytes
            << " remote_batch_segmented_region_export_count="
            << p.remote_batch_segmented_region_export_count
            << " remote_batch_segmented_region_export_items="
            << p.remote_batch_segmented_region_export_items
            << " remote_batch_segmented_region_export_bytes="
            << p.remote_batch_segmented_region_export_bytes
            << " local_stage_ms=" << ms(p.local_stage) << " remote_stage_ms=" << ms(p.remote_stage)
            << " remote_batch_pack_ms=" << ms(p.remote_batch_pack)
            << " remote_batch_segmented_region_export_ms="
            << ms(p.remote_batch_segmented_region_export)
            << " local_home_apply_ms=" << ms(p.local_home_apply)
            << " remote_home_rpc_ms=" << ms(p.remote_home_rpc);
}

}  // namespace
}  // namespace requester::put

grpc::Status ByteArtifactRequester::batch_put_if_absent_from_region(
    RpcContext& context, absl::string_view peer,
    const v2::BatchPutIfAbsentFromRegionRequest& request,
    v2::BatchPutIfAbsentFromRegionResponse* response) const {
  using namespace requester::put;  // NOLINT
  namespace mts = materialization_target_storage;
  if (absl::Status local = mts::require_local_peer(peer, "BatchPutIfAbsentFromRegion");
      !local.ok()) {
    return to_grpc_status(local);
  }
  PutBatchContext ctx;
  ctx.request = &request;
  ctx.deps = &deps_;
  ctx.options = &options_;
  ctx.start = absl::Now();
  ctx.own_id = deps_.homes->daemon_id();
  if (request.has_ttl_ms()) ctx.ttl_ms = request.ttl_ms();
  if (request.has_operation_id()) ctx.operation_id = request.operation_id();
  ctx.telemetry = context.enabled();
  const requester::SlotTokens slot_tokens =
      requester::collect_target_slot_tokens(request.source_layout());
  auto& outcomes = *response->mutable_outcomes();

  mts::RequestedByteArtifacts region_lengths;
  PutShardGroups groups = group_put_items(ctx, outcomes, region_lengths);
  std::optional<mts::ByteArtifactRegionLayout> source;
  if (!region_lengths.empty()) {
    // The source region is taken as the pid's. One that is not the caller's is refused on the
    // items that would read it, with the pid's text (the caller learns that it named another
    // process); the request's inline and payload_ref items are put all the same.
    if (absl::Status caller = mts::verify_declared_pid(peer, request.pid(), "pid"); !caller.ok()) {
      refuse_region_items(groups, caller, outcomes);
    } else {
      source = prepare_source_region(ctx, peer, groups, region_lengths, outcomes);
      if (source.has_value()) ctx.source = &*source;
    }
  }
  const absl::flat_hash_map<uint64_t, RequesterShardRoute> routes = route_put_shards(ctx, groups);
  std::vector<PutShardBatch> batches = make_shard_batches(groups, routes);

  const size_t pool_threads = deps_.byte_apply_pool == nullptr
                                  ? 1
                                  : std::max<size_t>(1, deps_.byte_apply_pool->num_threads());
  const size_t max_parallel = std::max<size_t>(1, std::min(batches.size(), pool_threads));
  const PutBatchProfile totals = run_put_shard_waves(ctx, batches, max_parallel, outcomes);
  for (auto& outcome : outcomes) {
    if (outcome.status() == v2::BATCH_ITEM_STATUS_UNSPECIFIED) {
      outcome.set_status(v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
      outcome.set_message("PutShardTask failed before producing an outcome");
    }
  }
  requester::stamp_outcome_slot_tokens(slot_tokens, outcomes);
  log_put_result(ctx, outcomes);
  log_put_summary(ctx, batches.size(), max_parallel, totals);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
