/*
 * Turns replica requests into loads from disk or peers and reports the loads that pass through
 * ingest_ on the ingestion event hub. materialize_replica resolves a request and hands it to the
 * materialization service, which can call back into the facade for AUTO requests and disk loads;
 * direct disk and peer ingestions enter ingest_ too, which runs the pipeline. Publish context
 * keys, kept in a map under a mutex, tie an ingestion to later registrations of its replica. The
 * service and the pipeline hold callbacks into the facade, so the facade owns both and its
 * destructor takes them down in a set order.
 */
#include "core/store/runtime/ingestion/materialization_facade.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/store/components/communication_manager.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/facade/strategy_planner.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

// Construction, the replica request entry, publication and the disk and peer ingestions. The
// AUTO callback and the local view path are in materialization_facade_views.cc.
//
// An ingestion announces itself (started event) before the pipeline or the override runs and
// reports exactly one result event after it, whatever the outcome; hooks observe on the
// ingesting thread, subscribers of the hub later on the dispatcher's.
namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using loading::MaterializeMode;
using loading::ReplicaHandle;

// The process ends: a component the facade cannot run without is missing.
template <typename T>
T* required(T* pointer) {
  // Unlike the CHECK macros used in the constructor, this ends the process without naming what is
  // missing.
  if (pointer == nullptr) std::terminate();
  return pointer;
}

// The callback keeps a raw facade pointer, which stays valid because the facade owns the pipeline
// and destroys it in its own destructor.
MaterializationFacade::IngestionPipeline::Config pipeline_config(
    const MaterializationFacade::Config& config, const MaterializationFacade* facade) {
  return MaterializationFacade::IngestionPipeline::Config{
      .storage_path = config.storage_path,
      .load = config.load,
      .options = config.options,
      .replica_runtime = config.replica_runtime,
      .runtime_context = config.runtime_context,
      .plan_disk_strategy =
          [facade](const MaterializationFacade::IngestionContext& context) {
            return facade->plan_replica_strategy(context);
          },
  };
}

// Fields of the default result event that always win over what the pipeline filled.
void fill_ingestion_result_defaults(IngestionResultEvent& event,
                                    const IngestionResultEvent& defaults) {
  // The fields tested here keep what the pipeline filled and take the default only when empty;
  // from source_kind on, the default replaces the pipeline's value. For example, if the pipeline
  // sets an artifact_id and publish 0 on an ingestion started with publish on, the event keeps
  // that artifact_id but goes out with publish 1.
  if (event.request_id.empty()) event.request_id = defaults.request_id;
  if (event.artifact_id.empty()) event.artifact_id = defaults.artifact_id;
  if (event.publish_context_key.empty()) event.publish_context_key = defaults.publish_context_key;
  if (!event.view_id.has_value()) event.view_id = defaults.view_id;
  event.source_kind = defaults.source_kind;
  event.materialize_mode = defaults.materialize_mode;
  event.publication_suppressed = defaults.publication_suppressed;
  event.export_policy = defaults.export_policy;
  event.target_gpu = defaults.target_gpu;
  event.target_gpu_uuid = defaults.target_gpu_uuid;
  event.location = defaults.location;
  event.publish = defaults.publish;
}

// Gives no value when the hints carry no variant or a variant without a view id. A view id that is
// present but empty is passed on as it is.
std::optional<std::string> requested_view_of(const loading::MaterializeHints& hints) {
  if (hints.variant.has_value() && hints.variant->view_id.has_value()) {
    return hints.variant->view_id;
  }
  return std::nullopt;
}

}  // namespace

// The later members are initialised from config_, since the parameter has been moved from, so
// config_ must stay declared ahead of them. The runtime context is tested here already because the
// hub is read from it before the body runs.
MaterializationFacade::MaterializationFacade(Config config)
    : config_(std::move(config)),
      hooks_(config_.hooks),
      ingestion_event_hub_(required(config_.runtime_context)->ingestion_event_hub()) {
  required(config_.replica_runtime);
  required(config_.metadata_gateway);
  CHECK(config_.options != nullptr) << "StoreEngineOptions must not be null";
  CHECK(ingestion_event_hub_ != nullptr) << "RuntimeContext missing ingestion event hub";

  IngestionPipeline::Config pipeline = pipeline_config(config_, this);
  if (hooks_ != nullptr && hooks_->make_pipeline) {
    pipeline_ = hooks_->make_pipeline(std::move(pipeline));
  } else {
    pipeline_ = std::make_unique<IngestionPipeline>(std::move(pipeline));
  }
  CHECK(pipeline_ != nullptr) << "Ingestion pipeline factory returned null";

  RuntimeContext& context = *config_.runtime_context;
  const StoreEngineOptions& options = *config_.options;
  MaterializationDeps deps;
  deps.replica_registry = required(context.replica_registry());
  deps.pinned_pool = context.memory_pool();
  if (deps.pinned_pool == nullptr) std::terminate();
  deps.async_runtime = context.async_runtime();
  deps.load = config_.load;
  // At least one chunk: a configured 0 becomes 1, while 8 stays 8.
  deps.streaming_buffer_chunks = std::max<uint64_t>(1, context.options().streaming_buffer_chunks);
  deps.load_options.byte_mapping = options.byte_mapping;
  deps.load_options.strategy = options.materialization_strategy;
  deps.callback_owns_disk_fallback = 1;
  deps.auto_callback = [this](const ResolvedMaterializeRequest& request) {
    return materialize_auto_(request);
  };
  deps.disk_ingest = [this](const std::string& artifact_id, const loading::DiskSource& source,
                            const loading::MemoryTarget& target,
                            const loading::MaterializeHints& hints) {
    // Loads the service asks for go through ingest_ with publish off, whatever the hints say, so
    // no publish context key is made for them and their result event carries publish 0.
    return ingest_(IngestionKind::kDisk, artifact_id, &source, nullptr, target, hints,
                   /*publish=*/false);
  };
  deps.storage_path = config_.storage_path;
  deps.view_hash_computer = context.view_hash_computer();
  ReplicaRuntime* replicas = config_.replica_runtime;
  deps.retire_replica = [replicas](const loading::ReplicaKey& key) {
    return replicas->retire_replica(key);
  };
  if (hooks_ != nullptr && hooks_->make_materialization_service) {
    materialization_service_ = hooks_->make_materialization_service(std::move(deps));
  } else {
    materialization_service_ = std::make_unique<MaterializationService>(std::move(deps));
  }
  CHECK(materialization_service_ != nullptr) << "Materialization service factory returned null";
}

// The service goes before the pipeline because its disk_ingest callback reaches pipeline_ through
// ingest_; in the other order that callback could meet a null pipeline.
MaterializationFacade::~MaterializationFacade() {
  {
    absl::MutexLock lock(&publish_contexts_mutex_);
    publish_contexts_.clear();
  }
  {
    absl::MutexLock lock(&source_layout_maps_mutex_);
    source_layout_maps_.clear();
  }
  materialization_service_.reset();
  pipeline_.reset();
}

absl::StatusOr<ReplicaHandle> MaterializationFacade::materialize_replica(
    const DeviceKey& target, MaterializeMode mode, const loading::MaterializeHints& hints,
    std::optional<loading::DiskSource> disk_source) {
  // A request that cannot be resolved returns its error here, before the service sees it and
  // before an ingestion is announced.
  absl::StatusOr<ResolvedMaterializeRequest> request = resolve_materialize_request(
      target, mode, hints, required(config_.replica_runtime)->device_manager(),
      std::move(disk_source));
  if (!request.ok()) return request.status();
  const bool has_variant = request->hints.variant.has_value();
  const bool has_cached_plan = has_variant && request->hints.variant->cached_plan.has_value();
  LOG(INFO) << "materialize_replica.request artifact_id=" << request->canonical_artifact_id
            << " target_device=" << request->target_device.device_id
            << " mode=" << static_cast<int>(request->mode)
            << " requested_view_id=" << request->requested_view_id.value_or("")
            << " has_variant=" << (has_variant ? 1 : 0)
            << " has_cached_plan=" << (has_cached_plan ? 1 : 0)
            << " has_disk_source=" << (request->disk_source.has_value() ? 1 : 0);
  return materialization_service_->materialize_replica(*request);
}

// Leaves options as they were when there is no communication manager, when it is not initialised
// or when it has no engine. No status is returned, so a caller can tell only by looking at
// options.
void MaterializationFacade::populate_transfer_context(loading::P2PLoadOptions& options) {
  std::shared_ptr<components::CommunicationManager> manager =
      required(config_.runtime_context)->communication_manager();
  if (manager == nullptr || !manager->initialized() || manager->engine() == nullptr) return;
  options.engine = manager->engine();
  options.communicator = manager->communicator();
}

// Settles on one publish context key, then registers with it. A key given by the caller wins and
// replaces the remembered one; otherwise the remembered key is reused, so that a registration
// after a published ingestion joins that ingestion's context; with neither, a new key is made. The
// mutex is released before the hook or the gateway is called.
absl::Status MaterializationFacade::register_replica(const loading::ReplicaKey& key,
                                                     const std::string& artifact_id_override,
                                                     const std::string& publish_context_id) {
  std::string context_key = publish_context_id;
  {
    absl::MutexLock lock(&publish_contexts_mutex_);
    if (!context_key.empty()) {
      publish_contexts_[key] = context_key;
    } else if (auto found = publish_contexts_.find(key); found != publish_contexts_.end()) {
      context_key = found->second;
    }
  }
  if (context_key.empty()) {
    // Made outside the lock; a registration racing for the same key keeps the first one made.
    std::string fresh = required(config_.runtime_context)->make_publish_context_key();
    absl::MutexLock lock(&publish_contexts_mutex_);
    // try_emplace leaves an existing entry alone and returns it. If threads A and B both found
    // nothing and made k1 and k2, and A inserts first, B gets k1 back, drops k2, and both register
    // with k1.
    context_key = publish_contexts_.try_emplace(key, std::move(fresh)).first->second;
  }
  if (hooks_ != nullptr && hooks_->register_replica) {
    return hooks_->register_replica(key, artifact_id_override, context_key);
  }
  return required(config_.metadata_gateway)
      ->register_replica(key, artifact_id_override, context_key);
}

absl::Status MaterializationFacade::record_view_residency(const ReplicaHandle& handle,
                                                          std::optional<std::string> view_id,
                                                          const std::string& detail) {
  // Works on a copy of the handle's key; without a view_id argument the handle's own view stays in
  // it. The empty strings passed below give no artifact id override and leave register_replica to
  // find or make the publish context.
  loading::ReplicaKey key = handle.key;
  if (view_id.has_value()) key.view_id = std::move(view_id);
  VLOG(1) << "record_view_residency key=" << key << " detail=" << detail;
  return register_replica(key, "", "");
}

absl::StatusOr<replica::ExecutionStrategyPlan> MaterializationFacade::plan_replica_strategy(
    const IngestionContext& context) const {
  // The qualifier picks the free function; unqualified, the name would find this member itself.
  return ingestion::plan_replica_strategy(strategy_inputs_from_context(context),
                                          config_.options->materialization_strategy,
                                          config_.load.artifact_chunk_bytes);
}

absl::StatusOr<ReplicaHandle> MaterializationFacade::ingest_from_disk(
    const std::string& artifact_id, const loading::DiskSource& source,
    const loading::MemoryTarget& target, const loading::MaterializeHints& hints) {
  // With publication suppressed, the ingestion still runs and still sends its started and result
  // events; only publish is off in them.
  return ingest_(IngestionKind::kDisk, artifact_id, &source, nullptr, target, hints,
                 !hints.publication_suppressed);
}

absl::StatusOr<ReplicaHandle> MaterializationFacade::ingest_from_p2p(
    const std::string& artifact_id, const loading::P2PLoadOptions& source,
    const loading::MemoryTarget& target, const loading::MaterializeHints& hints) {
  return ingest_(IngestionKind::kPeers, artifact_id, nullptr, &source, target, hints,
                 !hints.publication_suppressed);
}

void MaterializationFacade::remember_publish_context_(const loading::ReplicaKey& key,
                                                      const std::string& context_key) {
  // Overwrites an older key, unlike the try_emplace in register_replica: a new published ingestion
  // of the same replica moves later registrations to its own context.
  absl::MutexLock lock(&publish_contexts_mutex_);
  publish_contexts_[key] = context_key;
}

// Runs one ingestion on the calling thread, from started event to result event. The pointer that
// matches kind, disk or peers, must not be null; the other is not read. A failure is both written
// into the result event and returned to the caller.
absl::StatusOr<ReplicaHandle> MaterializationFacade::ingest_(
    IngestionKind kind, const std::string& artifact_id, const loading::DiskSource* disk,
    const loading::P2PLoadOptions* peers, const loading::MemoryTarget& target,
    const loading::MaterializeHints& hints, bool publish) {
  const bool from_peers = kind == IngestionKind::kPeers;
  // A peer ingestion at nanosecond 1000 with sequence 5 is named p2p_1000_5; the sequence part is
  // there to tell apart ingestions that read the same clock value.
  const std::string ingestion_id = absl::StrCat(
      from_peers ? "p2p" : "disk", "_", absl::ToUnixNanos(absl::Now()), "_", next_sequence_());
  const std::string context_key =
      publish ? required(config_.runtime_context)->make_publish_context_key() : std::string();
  // The mode reported in the events follows from the source kind alone; the mode of the replica
  // request is not passed in here.
  const MaterializeMode mode = from_peers ? MaterializeMode::kCopyOnly : MaterializeMode::kLoadOnly;
  const std::optional<std::string> requested_view = requested_view_of(hints);

  if (hooks_ != nullptr && hooks_->on_ingestion_request) {
    hooks_->on_ingestion_request(IngestionRequestRecord{ingestion_id, artifact_id, from_peers,
                                                        target, context_key, publish, mode, hints});
  }
  IngestionStartedEvent started;
  started.ingestion_id = ingestion_id;
  started.artifact_id = artifact_id;
  started.copied_from_replica = from_peers;
  started.target = target;
  started.materialize_mode = static_cast<uint8_t>(mode);
  started.publication_suppressed = hints.publication_suppressed;
  started.publish = publish;
  started.publish_context_key = context_key;
  started.requested_view_id = requested_view;
  ingestion_event_hub_->publish_record(std::move(started));

  // Holds what is known before the load begins. It is the whole event for an override or an early
  // pipeline failure, and otherwise completes what the pipeline filled.
  IngestionResultEvent defaults;
  defaults.request_id = ingestion_id;
  defaults.source_kind = from_peers ? IngestionResultEvent::kSourcePeers : 0;
  defaults.materialize_mode = static_cast<uint8_t>(mode);
  defaults.publication_suppressed = hints.publication_suppressed;
  // The request's export policy rides on its result, so that the promotion manager exports the
  // new replica (a host replica's only way to become readable by peers) when the request asked.
  defaults.export_policy = hints.export_policy;
  defaults.artifact_id = artifact_id;
  // A host target leaves both GPU fields at the event's initial values, and those still replace
  // whatever the pipeline put there.
  if (target.location == MemoryLocation::kGpu) {
    defaults.target_gpu = target.device_id;
    defaults.target_gpu_uuid = target.uuid;
  }
  defaults.location = target.location;
  defaults.view_id = requested_view;
  defaults.publish = publish ? 1 : 0;
  defaults.publish_context_key = context_key;

  // The outcome, reported once.
  auto finish = [&](IngestionResultEvent event,
                    absl::StatusOr<ReplicaHandle> outcome) -> absl::StatusOr<ReplicaHandle> {
    if (outcome.ok()) {
      if (!event.replica_key.has_value()) event.replica_key = outcome->key;
    } else {
      event.status = outcome.status();
    }
    if (hooks_ != nullptr && hooks_->on_ingestion_result) hooks_->on_ingestion_result(event);
    // Remembered before the event goes out, so that a subscriber that registers the replica on
    // receiving it finds this key instead of making a second one. The key is taken from the event
    // because the pipeline may have filled in its own.
    if (outcome.ok() && publish && !event.publish_context_key.empty()) {
      remember_publish_context_(outcome->key, event.publish_context_key);
    }
    ingestion_event_hub_->publish_ingestion_result(event);
    return outcome;
  };

  if (hooks_ != nullptr && hooks_->override_ingestion) {
    // An empty optional lets the pipeline run as usual. A value, whether a handle or an error,
    // takes the pipeline's place and still goes through finish, so the started event gets its
    // result.
    if (std::optional<absl::StatusOr<ReplicaHandle>> overridden = hooks_->override_ingestion()) {
      // The override's own key names the replica; the default carries none.
      return finish(defaults, *std::move(overridden));
    }
  }

  IngestionResultEvent filled;
  std::string request_id = ingestion_id;
  absl::StatusOr<ReplicaHandle> outcome;
  if (from_peers) {
    outcome = pipeline_->ingest_from_p2p_internal(artifact_id, *peers, target, hints, publish,
                                                  &filled, &request_id, context_key);
  } else {
    // Only a content-addressed id needs the directory's descriptor to prove its bytes: a caller's
    // false for an "mi2:" id would load bytes checked against nothing, its true for another id
    // would refuse a directory that needs no descriptor.
    loading::DiskSource source = *disk;
    source.content_addressed = artifact_id::is_mi2(artifact_id);
    outcome = pipeline_->ingest_from_disk_internal(artifact_id, source, target, hints, publish,
                                                   &filled, &request_id, context_key);
  }
  // A pipeline that failed before setting a request id has its event replaced whole by the
  // defaults. After a later failure or a success the filled event is kept, and the next call
  // completes it.
  IngestionResultEvent event = (!outcome.ok() && filled.request_id.empty()) ? defaults : filled;
  fill_ingestion_result_defaults(event, defaults);
  return finish(std::move(event), std::move(outcome));
}

}  // namespace marrowgate::store::runtime::ingestion
