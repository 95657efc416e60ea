/*
 * Checks a request to fill caller-owned GPU storages, picks a source for the bytes and runs one
 * write attempt per source tried. The request is reduced to a TargetWrite that no attempt changes,
 * and write_from_chosen_source_ hands a loader to a callback, which leads into
 * execute_into_target_. Each attempt builds its own TargetWriteCall, so maps, sizes and timings
 * from a failed source do not leak into the next one. Inside an attempt the steps depend on each
 * other: open, lay out the map, choose the execution, check sizes, then move bytes and transform
 * them.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/status_macros.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/global_store_support.h"
#include "core/store/materialization/control/orchestrator.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"
#include "core/store/materialization/dataplane/loaders/p2p_loader.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/source_window_scheduler.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "core/store/materialization/dataplane/view/index_backed_representation_work.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/materialization/dataplane/view/view_plan_source.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/facade/fill_work.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/target_source_loaders.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

// Writes of an artifact, or a view of it, into GPU storages the caller owns: the checks, the
// choice of where the bytes come from (a local replica, the disk source, a peer the global store
// grants) and the execution that moves them (collective, source-ordered or streaming).
namespace marrowgate::store::runtime::ingestion {

using components::TransportCompletionOutcome;
using loading::SourcePreference;
using materialization::view::CompactViewPlan;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkKind;

// What execute_into_target_ reads of a checked request.
struct MaterializationFacade::TargetWrite {
  // The pointers and string views borrow the arguments of materialize_into_target, so a
  // TargetWrite must not outlive that call.
  const DeviceKey* target_device = nullptr;
  const TargetStorageSet* storages = nullptr;
  std::string_view canonical_index_json;
  uint64_t index_generation = 0;
  const loading::MaterializeHints* hints = nullptr;
  // Summed from the storage lengths, not copied from storages.total_size, which may be 0.
  uint64_t target_size = 0;     // T
  // Read from the canonical index. It differs from target_size when a view selects part of the
  // artifact.
  uint64_t canonical_size = 0;  // K
  const CompactViewPlan* view = nullptr;  // null: no view plan
  // Empty when the view needs a server transform or the lowering failed. That closes the
  // collective path and leaves the other two open.
  std::optional<TypedRepresentationWork> work;
  // Lifts the single-storage rule and leaves out the transform that would follow the write.
  bool skip_view_transform = false;
};

namespace {

namespace gs = ::marrowgate::global_store::v1;

constexpr char kOp[] = "materialize_into_target";

// InvalidArgument marks a request or layout that does not fit. Failures of the steps that move or
// transform bytes are reported as DataLoss instead.
absl::Status refused(const std::string& what) {
  return absl::InvalidArgumentError(absl::StrCat(kOp, " ", what));
}

// Measured on the wall clock, which can be stepped, so the value suits log lines and the summary's
// log threshold but not control of the write.
double millis_since(absl::Time start) { return absl::ToDoubleMilliseconds(absl::Now() - start); }

// Borrowed pointers plus the few policy flags the transport request depends on; it lives for one
// request. The disk flags are kept apart from prefer_p2p because all three together decide whether
// a missing view transport ends in Aborted.
struct TransportAsk {
  const loading::MaterializeHints* hints = nullptr;
  std::optional<std::string> view_id;
  components::IGlobalStoreClient* client = nullptr;
  const TransportEndpoint* endpoint = nullptr;
  const DeviceKey* device = nullptr;
  std::optional<components::TransportSchedulingGroup> group;
  std::string requester;
  bool disk_present = false;
  bool disk_allowed = false;
  bool prefer_p2p = false;
};

// A view transport is probed briefly; when none answers, the disk is read if it may be (Aborted
// tells the caller so), else the canonical route is asked with the full wait (`retried`).
absl::StatusOr<components::ReplicaTransportAssignment> request_view_or_canonical_transport(
    const TransportAsk& ask, bool& retried) {
  const uint32_t wait = transport_wait_ms(*ask.hints);
  // With a wait of 30000 ms the view is probed for 1000 ms and the canonical retry still gets the
  // full 30000. With a wait of 400 both requests use 400.
  const uint32_t probe = std::min<uint32_t>(wait, 1000);
  retried = false;
  const loading::MaterializeHints& h = *ask.hints;
  const TransportEndpoint& e = *ask.endpoint;
  // The probe and the canonical retry differ in their timeout alone, so both carry the same
  // request id, scheduling group and requester.
  auto transport = [&](uint32_t timeout) {
    return components::ReplicaTransportRequest{.artifact_id = h.artifact_id,
                                               .source_node_id = e.source_node_id,
                                               .source_address = e.source_address,
                                               .source_port = e.source_port,
                                               .device = *ask.device,
                                               .timeout_ms = timeout,
                                               .scheduling_group = ask.group,
                                               .requester_worker_id = ask.requester,
                                               .request_id = h.transport_request_id};
  };
  auto canonical = [&](uint32_t timeout) {
    return ask.client->request_replica_transport(transport(timeout));
  };
  // Without a view there is nothing to probe, so the canonical route gets the full wait and
  // `retried` stays false.
  if (!ask.view_id.has_value()) return canonical(wait);
  absl::StatusOr<components::ReplicaTransportAssignment> grant =
      ask.client->request_view_transport(*ask.view_id, transport(probe));
  if (grant.ok()) return grant;
  // These three codes count as "no view transport here". Another error goes back unchanged without
  // a canonical retry, though write_from_granted_peer_ still turns it into a disk read when the
  // disk is usable.
  if (!absl::IsNotFound(grant.status()) && !absl::IsUnimplemented(grant.status()) &&
      !absl::IsDeadlineExceeded(grant.status())) {
    return grant.status();
  }
  const std::string head =
      absl::StrCat("request_view_transport unavailable for artifact_id=", h.artifact_id,
                   " view_id=", *ask.view_id, " within probe_timeout_ms=", probe);
  // Present and allowed is the same test as disk_ok in write_from_chosen_source_, so the Aborted
  // status is turned into the disk fallback there and does not reach the user of the facade.
  if (ask.disk_present && ask.disk_allowed && !ask.prefer_p2p) {
    LOG(INFO) << head << "; bypassing canonical transport route and falling back to disk";
    return absl::AbortedError(absl::StrCat(
        "view transport unavailable for artifact_id=", h.artifact_id, "; disk fallback available"));
  }
  LOG(INFO) << head << "; retrying canonical transport route with wait_timeout_ms=" << wait;
  // The caller needs this to know that the grant is for canonical bytes although a view was asked
  // for.
  retried = true;
  return canonical(wait);
}

// The index-backed typed work of the target, for the collective path and the logs; none when it
// cannot be lowered.
std::optional<TypedRepresentationWork> lower_target_work(std::string_view source_index,
                                                         std::string_view target_index,
                                                         const loading::MaterializeHints& hints) {
  common::v1::ByteSpaceRef canonical;
  canonical.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  // Lowering has two stages, the contract and then the typed work compiled from it. A failure in
  // either is logged at verbose level and gives nullopt, so it costs the request its collective
  // path and does not fail it.
  absl::StatusOr<materialization::view::RepresentationContract> lowered =
      materialization::view::lower_index_backed_representation_contract(
          source_index, target_index, &hints.variant, canonical, "ephemeral_into_target");
  if (!lowered.ok()) {
    VLOG(1) << "materialize_into_target shared work-plan lowering unavailable: "
            << lowered.status();
    return std::nullopt;
  }
  auto log_work = [&lowered](size_t items, uint64_t committed) {
    VLOG(1) << "materialize_into_target representation_work items=" << items
            << " committed_bytes=" << committed
            << " representation_contract_hash=" << lowered->representation_contract_hash;
  };
  absl::StatusOr<TypedRepresentationWork> work =
      materialization::view::compile_typed_representation_work(*lowered);
  if (!work.ok()) {
    VLOG(1) << "materialize_into_target shared work-plan lowering unavailable: " << work.status();
    // The contract exists by now, so its hash is still logged, with zeros for the work that was
    // not compiled.
    log_work(0, 0);
    return std::nullopt;
  }
  log_work(work->items.size(), work->typed_bytes);
  return *std::move(work);
}

}  // namespace

// Argument and size checks come first, so a bad request is turned down before a source is opened
// or a transport is asked for. After them the function only fills TargetWrite and
// TargetSourceChoice; the choice of source and the write happen behind the callback.
absl::StatusOr<TargetMaterializationResult> MaterializationFacade::materialize_into_target(
    const DeviceKey& target_device, const TargetStorageSet& storages,
    std::string_view canonical_index_json, uint64_t index_generation,
    const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source) {
  if (target_device.kind != DeviceKey::Kind::kGpu) return refused("requires GPU target device");
  if (canonical_index_json.empty()) return refused("requires canonical index bytes");
  if (hints.artifact_id.empty()) return refused("requires hints.artifact_id");
  absl::StatusOr<uint64_t> summed = sum_target_storage_lengths(storages.storages, kOp);
  if (!summed.ok()) return summed.status();
  const uint64_t sum = *summed;
  // A total_size of 0 means the caller did not state one. For storages of 4096 and 8192 bytes the
  // sum is 12288, so 0 and 12288 pass and 12000 is refused.
  if (storages.total_size != 0 && storages.total_size != sum) {
    return refused("total_size does not match storage lengths");
  }
  absl::StatusOr<uint64_t> canonical_size = canonical_index_total_size(canonical_index_json);
  if (!canonical_size.ok()) return canonical_size.status();

  TargetWrite write;
  write.target_device = &target_device;
  write.storages = &storages;
  write.canonical_index_json = canonical_index_json;
  write.index_generation = index_generation;
  write.hints = &hints;
  write.target_size = sum;
  write.canonical_size = *canonical_size;
  // A variant without a cached plan leaves `view` null, and the write then treats the target as
  // canonical.
  if (hints.variant.has_value() && hints.variant->cached_plan.has_value()) {
    write.view = &*hints.variant->cached_plan;
  }
  write.skip_view_transform = hints.skips_view_transform();
  if (write.view != nullptr) {
    // apply_view_transform works on the first storage alone, so a target split over two storages
    // could not be transformed as a whole.
    if (!write.skip_view_transform && needs_server_transform(*write.view) &&
        storages.storages.size() > 1) {
      return refused("requires single storage for server-side view transforms");
    }
    // A plan with total_bytes of 0 passes here; build_byte_space compares the real size with the
    // target later, before bytes move.
    if (write.view->total_bytes != 0 && write.view->total_bytes != sum) {
      return refused("view size does not match target layout size");
    }
  }
  // Typed work describes bytes that land in their final form, so it is lowered only when no server
  // transform is needed. This holds even if the caller asked to skip the transform.
  if (write.view == nullptr || !needs_server_transform(*write.view)) {
    // The source side follows the caller's source index when there is one. The target side follows
    // the view's own index unless the view is absent or the identity, in which case both describe
    // the canonical layout.
    const std::string_view source_index = hints.source_index_json.has_value()
                                              ? std::string_view(*hints.source_index_json)
                                              : canonical_index_json;
    const std::string_view target_index = write.view != nullptr && !write.view->is_identity
                                              ? std::string_view(write.view->index_json)
                                              : canonical_index_json;
    write.work = lower_target_work(source_index, target_index, hints);
  }

  TargetSourceChoice choice;
  choice.op = kOp;
  choice.hints = &hints;
  choice.target_device = &target_device;
  // Points at this function's own by-value parameter, so the choice must be used up before the
  // function returns.
  choice.disk_source = &disk_source;
  // A loaded local canonical replica first, unless the bytes are asked for in a source layout.
  choice.try_local = !hints.source_index_json.has_value();
  choice.canonical_size = *canonical_size;
  // A grant that points back at this node's own memory is completed as failed instead of being
  // read through the peer path.
  choice.refuse_stale_local_route = true;
  // Whether a peer serves the view's own bytes is taken from the route kind in the grant, not from
  // what was asked.
  choice.source_byte_space_by_route = true;
  // The callback can run more than once, for example for a peer that fails and then for the disk.
  // It captures `write` by reference, and execute_into_target_ takes it as const, so each attempt
  // sees the same request.
  return write_from_chosen_source_(
      choice, [&](IArtifactLoader& loader, uint8_t source_kind, bool resident_view) {
        return execute_into_target_(write, loader, source_kind, resident_view);
      });
}

// Tries sources in a fixed order: a local replica, the disk if it is preferred or the sole choice,
// a granted peer, and then the disk. The first successful run ends the search. A failed run ends
// it too unless the policy leaves another source to try.
absl::StatusOr<TargetMaterializationResult> MaterializationFacade::write_from_chosen_source_(
    const TargetSourceChoice& choice, WriteFromSource run) {
  const loading::MaterializeHints& hints = *choice.hints;
  const std::optional<loading::DiskSource>& disk_source = *choice.disk_source;
  if (choice.try_local) {
    absl::StatusOr<std::shared_ptr<loader::SeekableSource>> local =
        open_local_canonical_source(config_.replica_runtime->replica_registry(), hints.artifact_id,
                                    *choice.target_device, choice.canonical_size);
    // Once a local source has opened, the result of its run is final, good or bad; the disk and
    // peers are not tried after it.
    if (local.ok()) {
      if (choice.on_local_selected) choice.on_local_selected();
      SharedSourceLoader loader(*std::move(local));
      return run(loader, kFromLocal, false);
    }
    // NotFound is the normal "no usable replica" answer and moves on. Another error is returned,
    // since it says more than that the replica is absent.
    if (!absl::IsNotFound(local.status())) return local.status();
  }

  absl::StatusOr<TargetReach> reach = target_reach(*config_.runtime_context, hints);
  if (!reach.ok()) return reach.status();
  const SourcePreference preference = hints.source_preference;
  // Both parts are needed: a disk source the hints do not allow counts as no disk.
  const bool disk_ok = disk_source.has_value() && hints.allow_disk;
  // `without_disk` lets the operation name the error it wants when the disk is unusable. An OK
  // status there means the search goes on to the peers.
  if (!disk_ok && !choice.without_disk.ok()) return choice.without_disk;
  const TransportEndpoint endpoint = transport_endpoint_();

  // Opens a new loader on each call, so a disk read after an earlier failure does not reuse a
  // half-used one. The loader is owned here and stays alive until `run` returns.
  auto run_disk = [&]() -> absl::StatusOr<TargetMaterializationResult> {
    absl::StatusOr<std::unique_ptr<DiskLoader>> loader =
        open_target_disk_loader(*disk_source, config_.storage_path, hints.artifact_id);
    if (!loader.ok()) return loader.status();
    return run(**loader, kFromDisk, false);
  };

  if ((preference == SourcePreference::kPreferDisk || choice.disk_only) && disk_ok) {
    absl::StatusOr<TargetMaterializationResult> loaded = run_disk();
    // A failed preferred disk moves on to a peer only when the global store is connected and P2P
    // is allowed. Otherwise the disk's own error is the most useful one to return.
    if (loaded.ok() || choice.disk_only || !(reach->gs_connected && hints.allow_p2p)) {
      return loaded;
    }
  }
  if (!reach->gs_connected && !disk_ok) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  // With communication off, a usable disk lets the request continue, unless the caller prefers
  // P2P. So a disk source together with kPreferP2P still ends in this error and not in a silent
  // disk read.
  if (!reach->comm_enabled && hints.allow_p2p &&
      (!disk_ok || preference == SourcePreference::kPreferP2P)) {
    return absl::FailedPreconditionError("Communication not enabled");
  }
  // Where the write needs communication for a peer and has none, the peer is skipped and the disk
  // runs.
  if (reach->gs_connected && hints.allow_p2p && choice.peers_allowed &&
      (reach->comm_enabled || !choice.peers_need_communication)) {
    std::optional<absl::StatusOr<TargetMaterializationResult>> from_peer =
        write_from_granted_peer_(choice, *reach, endpoint, disk_ok, run);
    // A value is the final answer, error or not; nullopt means the search continues with the disk.
    if (from_peer.has_value()) return *std::move(from_peer);
  }
  if (disk_ok) return run_disk();
  // No usable disk is left here. The two messages separate a source that is permitted but not
  // available from a policy that forbids both kinds.
  if (hints.allow_disk || hints.allow_p2p) {
    return absl::FailedPreconditionError(
        absl::StrCat(choice.op, " requires disk source or Global Store connectivity"));
  }
  return absl::FailedPreconditionError(
      absl::StrCat("source_policy disallows P2P and disk for ", choice.op));
}

// Returns a value when the peer path settles the request, with success or with an error the caller
// must see. Returns nullopt when the caller should go on to the disk. A grant obtained here is
// completed on each path out, including the stale one.
std::optional<absl::StatusOr<TargetMaterializationResult>>
MaterializationFacade::write_from_granted_peer_(const TargetSourceChoice& choice,
                                                const TargetReach& reach,
                                                const TransportEndpoint& endpoint, bool disk_ok,
                                                WriteFromSource run) {
  const loading::MaterializeHints& hints = *choice.hints;
  const std::optional<loading::DiskSource>& disk_source = *choice.disk_source;
  const SourcePreference preference = hints.source_preference;
  components::IGlobalStoreClient& client = *reach.client;
  TransportAsk ask;
  ask.hints = &hints;
  ask.view_id = choice.view_id;
  ask.client = &client;
  ask.endpoint = &endpoint;
  ask.device = choice.target_device;
  ask.group = materialization::control::scheduling_group_of(hints);
  // A request that names no requester is made in the name of this node's own worker.
  ask.requester =
      hints.requester_worker_id.empty() ? endpoint.worker_id : hints.requester_worker_id;
  ask.disk_present = disk_source.has_value();
  ask.disk_allowed = hints.allow_disk;
  ask.prefer_p2p = preference == SourcePreference::kPreferP2P;
  bool retried = false;
  absl::StatusOr<components::ReplicaTransportAssignment> grant =
      request_view_or_canonical_transport(ask, retried);
  if (!grant.ok()) {
    // Covers each way of getting no grant, including the Aborted status from a failed view probe.
    if (disk_ok) return std::nullopt;
    return grant.status();
  }
  // The test compares the granted source with this node's endpoint. Reading from oneself as a peer
  // is turned down because the global store's record is taken to be out of date.
  if (choice.refuse_stale_local_route && is_local_memory_info(grant->source, endpoint)) {
    LOG(WARNING) << "Global Store returned local replica for artifact_id=" << hints.artifact_id
                 << "; treating route as stale";
    // The grant has been issued even though it will not be used, so it is completed as failed. An
    // error from that completion is logged and does not stop the fallback.
    if (absl::Status done = client.complete_replica_transport(
            grant->transport_id, TransportCompletionOutcome::kFailed, "stale_local_route");
        !done.ok()) {
      LOG(WARNING) << "complete_replica_transport after stale-local route returned error: " << done;
    }
    if (!disk_source.has_value()) {
      return absl::UnavailableError(
          absl::StrCat("Global Store route stale for artifact_id=", hints.artifact_id,
                       "; retry or provide disk source"));
    }
    return std::nullopt;
  }
  // A kPreferP2P request keeps the disk out of the peer loader, matching the rule further down
  // that returns the peer's error instead of falling back.
  const bool with_fallback = disk_ok && preference != SourcePreference::kPreferP2P;
  absl::StatusOr<TargetPeerLoader> peer = make_target_peer_loader(
      *grant, endpoint, *choice.target_device, hints, reach.communication,
      with_fallback ? &*disk_source : nullptr, config_.storage_path, choice.op);
  // This becomes resident_view in the run, where it selects an identity map. If a view was asked
  // for but the canonical route answered, `retried` is true and the value is false; otherwise
  // canonical bytes would be read at view offsets.
  const bool source_byte_space = choice.source_byte_space_by_route
                                     ? grant->route_kind == gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW
                                     : choice.view_id.has_value() && !retried;
  // A loader that could not be built becomes the result instead of an early return, so the
  // completion below still runs and reports the failure.
  absl::StatusOr<TargetMaterializationResult> result =
      peer.ok() ? run(*peer->loader, kFromPeer, source_byte_space)
                : absl::StatusOr<TargetMaterializationResult>(peer.status());
  // A grant is always completed, whatever the peer path did.
  complete_target_grant(client, grant->transport_id, result.status());
  // Only the peer path fills these ids, so they tell the caller which replica and transport
  // delivered the bytes.
  if (result.ok()) {
    result->selected_source_replica_id = grant->source.replica_id;
    result->selected_source_transport_id = grant->transport_id;
    return result;
  }
  // Returns the peer's error when P2P is preferred or no disk can take over. Otherwise the error
  // is dropped and the disk attempt starts from the beginning.
  if (preference == SourcePreference::kPreferP2P || !disk_ok) return result;
  return std::nullopt;
}

// A hook, when set, takes the place of the real group join and receives the same arguments. Its
// result must fill handled, status, reason and stats in the same sense, because try_collective
// branches on them.
replica::CollectiveGroupLoadResult MaterializationFacade::join_collective_group_(
    const replica::MappedCollectiveTargetRequest& request, std::chrono::milliseconds pinned_wait,
    const replica::MappedLoadOptions& options) const {
  std::shared_ptr<common::memory::PinnedBufferPool> pool = config_.runtime_context->memory_pool();
  return hooks_ != nullptr && hooks_->collective_executor_hook
             ? hooks_->collective_executor_hook(request, pool, pinned_wait, options)
             : replica::join_collective_mapped_target_group(request, pool, pinned_wait, options);
}

replica::MappedLoadOptions MaterializationFacade::mapped_load_options_(uint64_t total_size,
                                                                       uint64_t slice) const {
  const StoreEngineOptions::ByteMappingConfig& byte_mapping = config_.options->byte_mapping;
  replica::MappedLoadOptions options;
  // A target smaller than one slice reserves just its own size: 3 MiB with a 16 MiB slice reserves
  // 3 MiB, while a 1 GiB target reserves 16 MiB.
  options.reserved_bytes = std::min(total_size, slice);
  options.streaming_buffer_chunks = config_.runtime_context->options().streaming_buffer_chunks;
  options.disk_source_merge_max_gap_bytes = byte_mapping.disk_source_merge_max_gap_bytes;
  options.disk_source_merge_max_amplification = byte_mapping.disk_source_merge_max_amplification;
  options.settings = config_.options->materialization_strategy;
  return options;
}

// One run of execute_into_target_ over one source: the working map laid onto the target, the
// choice of execution and the write. Nothing before write_bytes moves a byte.
struct MaterializationFacade::TargetWriteCall {
  // Keeps references to the facade, the write and the objects the write points at, so it must stay
  // within execute_into_target_.
  TargetWriteCall(MaterializationFacade& facade, const TargetWrite& write, uint8_t source_kind,
                  bool resident_view)
      : facade(facade),
        write(write),
        hints(*write.hints),
        storages(*write.storages),
        target_size(write.target_size),
        strategy(facade.config_.options->materialization_strategy),
        byte_mapping(facade.config_.options->byte_mapping),
        source_kind(source_kind),
        resident_view(resident_view) {}

  // The steps are to be called in the order declared. choose_execution reads the map and
  // use_source_index from lay_out_map, build_byte_space needs source_ordered, and the writes need
  // the slice, spans and ranges from check_slices.
  absl::Status open_source(IArtifactLoader& loader);
  absl::Status lay_out_map();
  void choose_execution();
  absl::Status build_byte_space();
  absl::Status check_slices();
  // The collective load; nullopt when it did not write (`skip_reason` says why).
  std::optional<absl::StatusOr<TargetMaterializationResult>> try_collective(
      IArtifactLoader& loader);
  absl::Status write_bytes();
  absl::Status write_source_ordered(loader::TargetLayoutGpuSink& sink);
  absl::Status pump(loader::TargetLayoutGpuSink& sink, int32_t concurrency);
  absl::Status apply_view_transform() const;

  MaterializationFacade& facade;
  const TargetWrite& write;
  const loading::MaterializeHints& hints;
  const TargetStorageSet& storages;
  const uint64_t target_size;
  const MaterializationStrategySettings& strategy;
  const StoreEngineOptions::ByteMappingConfig& byte_mapping;
  const uint8_t source_kind;
  const bool resident_view;
  // Taken at construction, so the total time in the summary includes opening the source and
  // building the map.
  const absl::Time start = absl::Now();

  std::vector<std::shared_ptr<loader::SeekableSource>> sources;  // the opened source alone
  loader::ByteRangeMap map;  // the working map: target bytes -> source bytes
  // True for a disk read whose hints carry a source index. It selects the map's source side and is
  // a condition for source-ordered reading.
  bool use_source_index = false;
  bool view_applied = false;  // the view's selection is composed into `map`
  bool source_ordered = false;
  bool collective_eligible = false;
  std::unique_ptr<loader::SeekableSource> mapped;  // the streamed bytes; null when source-ordered
  bool direct_write_supported = false;
  // Kept apart from map.total_bytes because a view source can expose fewer bytes than the map it
  // reads through.
  uint64_t byte_space = 0;
  uint64_t slice = 0;
  int64_t pinned_wait_ms = 0;
  std::vector<loader::ByteRange> ranges;      // one per storage, in target order
  std::vector<loader::GpuStorageSpan> spans;  // the storages as device memory
  // Why the collective path did not write; it ends up in the result or, if collective loading was
  // demanded, in the error.
  std::string skip_reason;
  TargetMaterializationResult result;

  // The streaming write's profile.
  uint64_t num_chunks = 1;
  double buffer_init_ms = 0;
  double pump_ms = 0;
};

// Runs one attempt from start to finish. An error from a step ends this attempt only;
// write_from_chosen_source_ decides whether another source gets a turn.
absl::StatusOr<TargetMaterializationResult> MaterializationFacade::execute_into_target_(
    const TargetWrite& write, IArtifactLoader& loader, uint8_t source_kind, bool resident_view) {
  TargetWriteCall call(*this, write, source_kind, resident_view);
  MG_RETURN_IF_ERROR(call.open_source(loader));
  MG_RETURN_IF_ERROR(call.lay_out_map());
  call.choose_execution();
  MG_RETURN_IF_ERROR(call.build_byte_space());
  MG_RETURN_IF_ERROR(call.check_slices());

  // Filled in before the collective attempt because try_collective returns a copy of this result
  // with its own fields added.
  TargetMaterializationResult& result = call.result;
  result.source_kind = source_kind;
  // M: the total of the map in use, which is the canonical size even when a view source reads
  // the target's bytes through it.
  result.total_bytes = call.map.total_bytes;
  result.committed_bytes = call.map.total_bytes;
  if (call.collective_eligible) {
    std::optional<absl::StatusOr<TargetMaterializationResult>> collective =
        call.try_collective(loader);
    if (collective.has_value()) return *std::move(collective);
  } else if (write.hints->collective_load_group.has_value()) {
    call.skip_reason = "collective_not_eligible";
  }
  // A caller that demands collective loading gets an error instead of the generic path. The check
  // stands before write_bytes, so the generic path has written nothing when it fires.
  if (write.hints->collective_requested) {
    std::string message =
        "collective requested but the selected source could not be handled without generic "
        "fallback";
    if (!call.skip_reason.empty()) absl::StrAppend(&message, ": ", call.skip_reason);
    return absl::FailedPreconditionError(message);
  }
  MG_RETURN_IF_ERROR(call.write_bytes());
  // Runs after write_bytes has closed the sink, because it changes the bytes in place and needs
  // the copies to have finished.
  MG_RETURN_IF_ERROR(call.apply_view_transform());

  // The whole map counts as fallback because the collective path returns earlier and nothing here
  // is shared with it.
  result.fallback_bytes = call.map.total_bytes;
  result.collective_skip_reason = std::move(call.skip_reason);
  result.source_ordered = call.source_ordered;
  result.direct_write_supported = false;
  result.dominant_executor =
      call.source_ordered ? "SourceOrderedDirectTargetExecutor" : "DirectTargetStreamingExecutor";
  result.execution_plan_kind =
      call.source_ordered ? "source_ordered_direct_target" : "direct_target_streaming";
  // `result` is a reference into `call`, so without the move the return would copy it just before
  // `call` is destroyed.
  return std::move(result);
}

absl::Status MaterializationFacade::TargetWriteCall::open_source(IArtifactLoader& loader) {
  if (absl::Status s = loader.initialize(); !s.ok()) return s;
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> opened = loader.open_source();
  if (!opened.ok()) return opened.status();
  // Held as shared pointers in a vector because both the mapped source and the source-window
  // scheduler take a list of sources, here with one entry.
  sources.push_back(std::shared_ptr<loader::SeekableSource>(*std::move(opened)));
  return absl::OkStatus();
}

// The working map: the identity over a resident view's bytes, else the canonical layout (by the
// source index for a disk that has one, a view's selection composed into it there).
absl::Status MaterializationFacade::TargetWriteCall::lay_out_map() {
  if (resident_view) {
    map.total_bytes = target_size;
    map.num_sources = 1;
    // An empty target keeps an empty segment list instead of one segment of length zero.
    if (target_size != 0) {
      map.segments.push_back({loader::ByteRangeSegmentKind::kSource, 0, target_size, 0, 0});
    }
    return absl::OkStatus();
  }
  // A source index describes the layout on disk, so for a local replica or a peer it is ignored
  // and the canonical layout is used.
  use_source_index = source_kind == kFromDisk && hints.source_index_json.has_value();
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeMap>> cached =
      facade.canonical_byte_range_map(write.canonical_index_json, hints.source_index_json,
                                      write.index_generation, write.canonical_size,
                                      use_source_index);
  if (!cached.ok()) return cached.status();
  // Copies the shared const map, so the composition below changes this call's map and not the
  // cached one.
  map = **cached;
  if (use_source_index && write.view != nullptr && !write.view->is_identity) {
    // Chains the two maps, from target to canonical and from canonical to disk. If the view takes
    // target byte 0 from canonical 4096 and the index places that at disk offset 8192, the
    // composed map reads target byte 0 from 8192.
    absl::StatusOr<loader::ByteRangeMap> composed =
        loader::compose_byte_range_maps(write.view->selection.map, map);
    if (!composed.ok()) return composed.status();
    map = *std::move(composed);
    // Stops build_byte_space from putting a view source on top, which would apply the selection
    // twice.
    view_applied = true;
  }
  return absl::OkStatus();
}

// Source-ordered when the disk is read by its source index and no segment crosses a storage;
// collective when the work is pure copies from a disk and the settings allow it.
void MaterializationFacade::TargetWriteCall::choose_execution() {
  // With two storages of 100 bytes each, a segment covering target bytes 90 to 110 crosses, since
  // its bytes belong to both. One such segment is enough to turn the source-ordered path off for
  // the whole write.
  const bool crosses = segments_cross_storage_boundaries(map, storages);
  source_ordered = use_source_index && byte_mapping.disk_source_ordered_read && !crosses &&
                   strategy.allow_source_ordered_for_mapped;
  if (use_source_index && byte_mapping.disk_source_ordered_read && crosses) {
    LOG(INFO) << "materialize_into_target disabling source-ordered fast path because byte-range "
                 "segments cross target storage boundaries map_segments="
              << map.segments.size() << " target_storages=" << storages.storages.size();
  }
  collective_eligible =
      source_kind == kFromDisk && hints.collective_load_group.has_value() &&
      write.work.has_value() && strategy.enable_tensor_aware_mapped_executor &&
      strategy.executor_preference !=
          MaterializationStrategySettings::ExecutorPreference::kGenericByteRange &&
      strategy.executor_preference !=
          MaterializationStrategySettings::ExecutorPreference::kTensorAwareLocal;
  // The work is looked at only after has_value has held above. A non-empty residual map means some
  // bytes are not covered by typed items, and a fill item is not a copy; either one sends the
  // request to the generic paths.
  if (collective_eligible) {
    collective_eligible =
        write.work->residual_fallback_map.total_bytes == 0 &&
        std::none_of(write.work->items.begin(), write.work->items.end(),
                     [](const auto& item) { return fill_work::is_fill(item.kind); });
  }
}

// The byte space the target is written from: the map's, or the view's when a view source reads
// through the map. It must be the target: a longer one would be cut short and a shorter one
// leave target bytes unwritten, both reported as a success otherwise.
absl::Status MaterializationFacade::TargetWriteCall::build_byte_space() {
  byte_space = map.total_bytes;
  // The source-ordered path reads the raw source through the map itself, so it needs no mapped
  // source, and its byte space stays the map's total.
  if (!source_ordered) {
    absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> created =
        make_mapped_source(map, sources, byte_mapping, kOp);
    if (!created.ok()) return created.status();
    // Asked before the next statement moves the source away and a view source may be wrapped
    // around it.
    direct_write_supported = (*created)->supports_direct_write();
    mapped = *std::move(created);
    // A view source is needed only when the selection is still to be applied. A resident view
    // already serves selected bytes, an identity view selects everything, and a composed map has
    // the selection built in.
    if (!resident_view && write.view != nullptr && !write.view->is_identity && !view_applied) {
      absl::StatusOr<std::unique_ptr<loader::SeekableSource>> viewed =
          loader::make_view_plan_source(std::move(mapped), write.view->selection, byte_mapping);
      if (!viewed.ok()) return viewed.status();
      // An OK status with a null source is possible in the type, and the size query below would
      // dereference it.
      if (*viewed == nullptr) {
        return absl::InternalError("materialize_into_target failed to build view plan source");
      }
      mapped = *std::move(viewed);
      // For an artifact of 1000 bytes and a view that picks 400, the map's total stays 1000 and
      // the byte space becomes 400. A target of 400 then passes the size check below.
      byte_space = mapped->total_bytes();
    }
  }
  if (byte_space != target_size) {
    return refused(absl::StrCat("byte space does not match target size: byte_space=", byte_space,
                                " total_size=", target_size));
  }
  return absl::OkStatus();
}

// The slices and pinned wait the write moves bytes with, and the storages laid end to end.
absl::Status MaterializationFacade::TargetWriteCall::check_slices() {
  slice = facade.config_.runtime_context->options().tx_slice_bytes;
  // A zero slice would be a divisor in pump, so it is turned down before any buffer is sized.
  if (slice == 0 || facade.config_.load.artifact_chunk_bytes == 0) {
    return absl::FailedPreconditionError("tx_slice_bytes or artifact_chunk_bytes is zero");
  }
  pinned_wait_ms = facade.pinned_wait_ms_(hints);
  spans = gpu_storage_spans(storages.storages);
  // Storages of 100 and 50 bytes give the ranges {0, 100} and {100, 50}. The order follows the
  // storage list, which is how target offsets are assigned to storages.
  uint64_t at = 0;
  for (const TargetStorageBinding& storage : storages.storages) {
    ranges.push_back({at, storage.length});
    at += storage.length;
  }
  return absl::OkStatus();
}

// Has three outcomes. Handled and OK returns the finished result; handled but failed returns
// DataLoss with no generic write after it in this attempt. Unhandled returns nullopt with a
// reason, and the caller goes on generically unless collective loading was demanded.
std::optional<absl::StatusOr<TargetMaterializationResult>>
MaterializationFacade::TargetWriteCall::try_collective(IArtifactLoader& loader) {
  // The cast gives null for a loader of another type. Without a context no group is joined, and
  // the caller continues with the reason in skip_reason.
  std::optional<std::shared_ptr<loader::DiskArtifactContext>> context =
      collective_disk_context(dynamic_cast<DiskLoader*>(&loader), kOp, skip_reason);
  if (!context.has_value()) return std::nullopt;
  // The working map: a request without one would plan nothing and answer success.
  const replica::MappedCollectiveTargetRequest request =
      collective_target_request(hints, *context, *write.work, map, storages.storages, target_size,
                                write.target_device->device_id);
  const replica::CollectiveGroupLoadResult collective =
      facade.join_collective_group_(request, std::chrono::milliseconds(pinned_wait_ms),
                                    facade.mapped_load_options_(target_size, slice));
  if (collective.handled && collective.status.ok()) {
    result.actual_collective_committed_bytes = map.total_bytes;
    record_collective_stats(collective.stats, result);
    result.collective_handled = true;
    result.dominant_executor = "OwnerFileCollectiveExecutor";
    result.execution_plan_kind = "collective_mapped_target";
    return result;
  }
  if (collective.handled) {
    return absl::DataLossError(absl::StrCat("materialize_into_target collective execution failed: ",
                                            collective.status.message()));
  }
  // Makes sure the result or the error carries some reason even when the executor gave none.
  skip_reason = collective.reason.empty() ? "collective_executor_unhandled" : collective.reason;
  return std::nullopt;
}

// Writes the target's bytes source-ordered or streamed, and closes what took them.
absl::Status MaterializationFacade::TargetWriteCall::write_bytes() {
  loader::TargetLayoutGpuSink sink(target_sink_config(spans, write.target_device->device_id));
  // Every copy the sink submitted is waited for before the call returns, on failure too: close
  // waits for them first.
  bool closed = false;
  // Declared after the sink, so it runs before the sink is destroyed. It covers the early returns
  // below; the close status is dropped there because the first error is already on its way out.
  absl::Cleanup wait_for_copies = [&] {
    if (!closed) (void)sink.close();
  };
  if (source_ordered) {
    MG_RETURN_IF_ERROR(write_source_ordered(sink));
  } else {
    MG_RETURN_IF_ERROR(pump(sink, load_concurrency(facade.config_.load.io_threads, hints)));
  }
  const absl::Time close_start = absl::Now();
  // Set before the close, so that if the close fails the cleanup does not close the sink a second
  // time.
  closed = true;
  // A copy can fail after it was submitted, so the write counts as done only when the close
  // succeeds.
  if (absl::Status s = sink.close(); !s.ok()) {
    return absl::DataLossError(absl::StrCat("materialize_into_target sink close failed: ",
                                            s.message()));
  }
  const double close_ms = millis_since(close_start);
  // The summary reports chunks, buffer setup and pump time, which the source-ordered path does not
  // have.
  if (source_ordered) return absl::OkStatus();
  const double total_ms = millis_since(start);
  const bool with_id = !hints.transport_request_id.empty();
  // A request with an id is logged at info level however short it was. One without an id needs 25
  // ms and verbose logging, so a 24 ms write without an id logs nothing.
  if (with_id || (total_ms >= 25 && VLOG_IS_ON(1))) {
    const std::string line = absl::StrCat(
        "materialize_into_target.summary request_id=",
        with_id ? hints.transport_request_id : std::string("<unset>"),
        " artifact_id=", hints.artifact_id,
        " source_ordered=false direct_write_supported=", direct_write_supported ? 1 : 0,
        " storage_count=", storages.storages.size(), " mapping_segments=", map.segments.size(),
        " total_bytes=", map.total_bytes, " num_chunks=", num_chunks, " slice_bytes=", slice,
        " streaming_buffer_init_ms=", buffer_init_ms, " pump_ms=", pump_ms,
        " sink_close_ms=", close_ms, " total_ms=", total_ms);
    if (with_id) {
      LOG(INFO) << line;
    } else {
      VLOG(1) << line;
    }
  }
  return absl::OkStatus();
}

// Checks the end of each segment before the scheduler runs, then lets it write windows straight
// from the source into the sink. The earlier size check compared totals only, and a map with the
// right total could still hold a segment that ends past the target.
absl::Status MaterializationFacade::TargetWriteCall::write_source_ordered(
    loader::TargetLayoutGpuSink& sink) {
  uint64_t max_dst_end = 0;
  uint64_t max_src_end = 0;
  size_t segment_index = 0;
  for (size_t i = 0; i < map.segments.size(); ++i) {
    const loader::ByteRangeSegment& s = map.segments[i];
    // The index of the segment reaching furthest is kept for the error message, and a tie goes to
    // the later one. Ends of 100, 300 and 300 give max_dst_end 300 and segment_index 2.
    if (s.dst_offset + s.length >= max_dst_end) {
      max_dst_end = s.dst_offset + s.length;
      segment_index = i;
    }
    max_src_end = std::max(max_src_end, s.src_offset + s.length);
  }
  if (max_dst_end > target_size) {
    return refused(absl::StrCat("source-ordered map exceeds target size: total_size=", target_size,
                                " max_dst_end=", max_dst_end, " max_src_end=", max_src_end,
                                " segment_index=", segment_index,
                                " segment_count=", map.segments.size()));
  }
  RuntimeContext& runtime = *facade.config_.runtime_context;
  // The window is the smallest of the caller's chunk size, the slice and the cap, so none of the
  // three is exceeded. With a chunk of 8 MiB, a slice of 16 MiB and a larger cap, it is 8 MiB.
  const loader::SourceWindowScheduler::Options window = loader::SourceWindowScheduler::make_options(
      byte_mapping, std::min({hints.chunk_bytes, slice, kWindowCapBytes}), kOp);
  absl::Status ran = loader::SourceWindowScheduler::run(
      window, map, sources.data(), sources.size(), sink, runtime.memory_pool(),
      std::chrono::milliseconds(pinned_wait_ms), /*use_pinned_staging=*/true);
  if (!ran.ok()) {
    return absl::DataLossError(
        absl::StrCat("materialize_into_target source-ordered execution failed: ", ran.message()));
  }
  return absl::OkStatus();
}

// Streams the mapped bytes through a ring of pinned chunks into the sink. Needs `mapped`, `ranges`
// and a non-zero slice, so it runs only after check_slices and when the write is not
// source-ordered.
absl::Status MaterializationFacade::TargetWriteCall::pump(loader::TargetLayoutGpuSink& sink,
                                                          int32_t concurrency) {
  RuntimeContext& runtime = *facade.config_.runtime_context;
  absl::Time step = absl::Now();
  const uint64_t m = map.total_bytes;
  if (m != 0) {
    // Rounds up without adding to m, so a huge total cannot overflow. With 40 MiB and 16 MiB
    // slices that is 2 full slices and a remainder, so 3 chunks, unless the configured count is
    // lower. A configured count of 0 is taken as 1, and an empty map keeps the default of 1.
    num_chunks = std::min<uint64_t>(m / slice + (m % slice != 0 ? 1 : 0),
                                    std::max<uint64_t>(1, runtime.options().streaming_buffer_chunks));
  }
  auto buffer = std::make_shared<common::memory::StreamingPinnedBuffer>(num_chunks, slice,
                                                                        runtime.memory_pool());
  if (absl::Status ready = buffer->initialize(
          std::chrono::milliseconds(pinned_wait_ms),
          streaming_request_context(hints, write.target_device->device_id, num_chunks, slice));
      !ready.ok()) {
    // Returned as it came and not as DataLoss, because no byte has been written and the cause is
    // the buffer, such as a wait for pinned memory that ran out.
    return ready;
  }
  buffer_init_ms = millis_since(step);
  step = absl::Now();
  loader::StreamingBufferAdapter adapter(buffer);
  // The copies hand their chunks back from their own completions, not through an executor, so
  // the producers may take every CPU thread while they wait for one.
  common::Executor::KeepAlive executor = runtime.async_runtime()->cpu_executor();
  // The ranges are target offsets and serve as source offsets too, since build_byte_space has made
  // sure both spaces have the same length.
  absl::Status pumped = loader::pump_ranges(
      *mapped, sink, adapter, ranges.data(), ranges.size(), concurrency, executor,
      /*stats=*/nullptr, strategy.direct_write_batch_bytes, strategy.direct_write_batch_ops);
  if (!pumped.ok()) {
    return absl::DataLossError(
        absl::StrCat("materialize_into_target pump failed: ", pumped.message()));
  }
  pump_ms = millis_since(step);
  return absl::OkStatus();
}

// Does nothing without a view, for a view whose bytes need no server-side change, or when the
// caller asked to skip the transform.
absl::Status MaterializationFacade::TargetWriteCall::apply_view_transform() const {
  if (write.view == nullptr || !needs_server_transform(*write.view) || write.skip_view_transform) {
    return absl::OkStatus();
  }
  // Taking the first storage is enough: whenever this point is reached, materialize_into_target
  // has refused a target with more than one.
  const TargetStorageBinding& first = storages.storages.front();
  // base_ptr is a device address held as an integer, so the cast only gives it the pointer type
  // the call expects; host code must not dereference it.
  if (absl::Status s =
          loader::execute_transform(write.view->transform, common::memory::MemoryLocation::kGpu,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(first.base_ptr)),
                                    first.length, write.target_device->device_id);
      !s.ok()) {
    // The target already holds the untransformed bytes by now, so the failure is reported as lost
    // data and not as a bad request.
    return absl::DataLossError(
        absl::StrCat("materialize_into_target view transform failed: ", s.message()));
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::runtime::ingestion
