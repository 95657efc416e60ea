/*
 * Ties replica registrations on this worker to the global store. Registrations are driven through
 * `backend_`, which is given `publisher_` to announce what it commits; afterwards
 * `finish_registration_` sends an event, refreshes metrics and marks replicas as published or
 * pending. Finished ingestions arrive through a subscription and end in `register_replica`, the
 * same entry point a direct caller uses. Lookups and key mapping calls are thin forwards to
 * whichever client is connected at that moment. The state guarded here is `publish_contexts_`,
 * which makes repeated publishes with one id harmless, and the guard that cuts the subscription
 * off when the gateway is destroyed.
 */
#include "core/store/runtime/metadata/metadata_gateway.h"

// Publication order for one replica: claim the publish context, take the connected client, read
// the replica's size, settle the artifact id to publish under, then (GPU) make sure an export
// record with keys and sizes exists and register the replica with its memory information, or
// register it plainly. Every way out after the claim records the outcome in the context, so a
// failed attempt is retried by the next call with the same id. The publish-context mutex is held
// only inside the table operations, never across a global store or replica runtime call.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "core/common/memory/memory_location.h"
#include "core/common/status_macros.h"
#include "core/common/trace/trace_manager.h"
#include "core/common/trace/trace_scopes.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/control/replica_registration.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"
#include "marrowgate/common/v1/common.pb.h"

namespace marrowgate::store::runtime::metadata {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;

// The publish states handed to `set_replica_publish_state`: 2 once the global store has accepted
// the replica or a commit ended with the store connected, 1 when a commit ended while it was not.
constexpr uint8_t kPublished = 2;
constexpr uint8_t kPublishPending = 1;
constexpr uint8_t kExportRecorded = 1;  // the export registration state of a made export

absl::Status backend_missing() {
  return absl::FailedPreconditionError("registration backend is not initialized");
}

absl::Status not_connected() {
  return absl::FailedPreconditionError("GlobalStoreClient not connected");
}

// The publisher and the gateway both name the worker through this function, so a replica
// registered while the identity is empty is also unregistered under "local".
std::string worker_id_or_local(const RuntimeContext& context) {
  std::string id = context.registration_identity().worker_id;
  return id.empty() ? std::string("local") : id;
}

// Used when the dependencies bring no factory. A creation error passes through unchanged; a
// created replica moves from unique to shared ownership.
MetadataGateway::ReplicaFactory default_replica_factory() {
  return [](const replica::ReplicaConfig& config)
             -> absl::StatusOr<std::shared_ptr<replica::Replica>> {
    MG_ASSIGN_OR_RETURN(std::unique_ptr<replica::Replica> created,
                        replica::Replica::create(config));
    return std::shared_ptr<replica::Replica>(std::move(created));
  };
}

// The returned view points into `s`, so the string has to outlive every use of the result.
std::optional<std::string_view> optional_view(const std::optional<std::string>& s) {
  if (!s.has_value()) return std::nullopt;
  return std::string_view(*s);
}

// Turns an empty text into "not given", so that a publish without a context id sends no request id
// instead of an empty one.
std::optional<std::string_view> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// An export record that can be published: present, with one buffer size per remote key. A record
// whose sizes do not pair with its keys would tell peers to read buffers of sizes they do not
// have: reads past a buffer's end or bytes of the wrong length.
bool usable(const ExportRegistration& record) {
  // Two keys with one size fail the last test, and a record in state 0 fails the first whatever
  // else it holds. Callers then make a new export or register without keys.
  return record.state != 0 && !record.remote_memory_keys.empty() &&
         record.remote_memory_keys.size() == record.buffer_sizes.size();
}

// The descriptor of "mi2:<index multihash>:<data multihash>"; none for any other form.
std::optional<common::v1::ArtifactDescriptor> make_canonical_descriptor(
    const std::string& canonical_id, uint64_t total_size) {
  if (canonical_id.size() < 4 || !absl::StartsWith(canonical_id, "mi2:")) return std::nullopt;
  const std::vector<std::string> parts = absl::StrSplit(canonical_id, ':');
  // "mi2:a:b" splits into three parts and yields a descriptor, while "mi2:a" gives two and
  // "mi2:a:b:c" four, and both yield none. The two multihash texts are copied as they stand.
  if (parts.size() != 3) return std::nullopt;
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(canonical_id);
  descriptor.set_index_multihash(parts[1]);
  descriptor.set_data_multihash(parts[2]);
  descriptor.set_schema_version("v3");
  descriptor.set_encoding("json");
  descriptor.set_total_size(total_size);
  descriptor.set_id_kind(common::v1::ARTIFACT_ID_KIND_MI2);
  return descriptor;
}

// The scopes of one publisher operation: the thread's trace request id and artifact id kept
// (and restored when the scope ends), a request-trace stage span and an OpenTelemetry span.
class PublisherScopes {
 public:
  explicit PublisherScopes(const std::string& name)
      : request_id_(common::trace::current_trace_request_id()),
        artifact_id_(common::trace::current_trace_artifact_id()),
        stage_(common::trace::current_trace_artifact_id(), name),
        span_(common::trace::current_trace_artifact_id(), name) {}

 private:
  // Members are destroyed in reverse order, so both spans end before the thread's artifact id and
  // request id are restored. Keep the two id scopes declared first.
  const common::trace::ScopedTraceRequestId request_id_;
  const common::trace::ScopedTraceArtifactId artifact_id_;
  const common::trace::ScopedTraceSpan stage_;
  const common::trace::ScopedOtelSpan span_;
};

// Publishes committed registrations to the global store. Stateless; the client is looked up on
// every call, so a client that connects later is used by the next call.
class GlobalStoreRegistrationPublisher final : public RegistrationPublisher {
 public:
  GlobalStoreRegistrationPublisher(RuntimeContext* context, uint32_t max_concurrency)
      : context_(context), max_concurrency_(max_concurrency) {}

  absl::Status publish_registration(const RegistrationPublication& publication) override {
    const PublisherScopes scopes("registration_commit.publisher.publish_registration");
    // The client is taken before anything is built, so without a connection the publication ends
    // here with FailedPrecondition and nothing is sent.
    MG_ASSIGN_OR_RETURN(std::shared_ptr<components::IGlobalStoreClient> client, client_());
    std::optional<common::v1::ArtifactDescriptor> descriptor;
    // One known multihash is enough for a descriptor, and an empty one is left unset in it rather
    // than sent as empty text. With neither, the request carries a null descriptor.
    if (!publication.index_multihash.empty() || !publication.data_multihash.empty()) {
      descriptor.emplace();
      descriptor->set_artifact_id(publication.artifact_id);
      if (!publication.index_multihash.empty()) {
        descriptor->set_index_multihash(publication.index_multihash);
      }
      if (!publication.data_multihash.empty()) {
        descriptor->set_data_multihash(publication.data_multihash);
      }
      descriptor->set_schema_version(publication.schema_version);
      descriptor->set_encoding(publication.encoding);
      descriptor->set_total_size(publication.total_size_bytes);
      descriptor->set_id_kind(publication.id_kind == 2 ? common::v1::ARTIFACT_ID_KIND_CGID
                                                       : common::v1::ARTIFACT_ID_KIND_MI2);
    }
    // A second, nested set of scopes, so that the trace shows the store call apart from the
    // descriptor work above it. It stays open until the function returns.
    const PublisherScopes rpc_scopes("registration_commit.publisher.register_memory_replica");
    // The worker id temporary and the pointer into the local `descriptor` stay valid until this
    // whole expression is evaluated, which covers the call. The replica id in the answer is
    // dropped, because this interface reports only success or failure.
    return client
        ->register_memory_replica({.artifact_id = publication.artifact_id,
                                   .worker_id = worker_id_or_local(*context_),
                                   .device = publication.device,
                                   .memory_size = publication.total_size_bytes,
                                   .tensor_index_key = publication.tensor_index_key,
                                   .remote_memory_keys = publication.remote_memory_keys,
                                   .buffer_sizes = publication.buffer_sizes,
                                   .tensor_index_data = publication.tensor_index_data,
                                   .encoding = publication.encoding,
                                   .schema_version = publication.schema_version,
                                   .max_concurrency = max_concurrency_,
                                   .verification_json = publication.verification_json,
                                   .view_id = publication.view_id,
                                   .descriptor = descriptor.has_value() ? &*descriptor : nullptr,
                                   .export_generation = 1})
        .status();
  }

  absl::Status update_view_state(const components::ArtifactViewStateUpdate& update) override {
    const PublisherScopes scopes("registration_commit.publisher.update_view_state");
    MG_ASSIGN_OR_RETURN(std::shared_ptr<components::IGlobalStoreClient> client, client_());
    return client->update_artifact_view_state(update);
  }

 private:
  // Returning a shared pointer keeps the client alive for the caller's whole call, even if the
  // context lets go of it meanwhile. The connection itself may still drop, and the call then
  // reports that through its own status.
  absl::StatusOr<std::shared_ptr<components::IGlobalStoreClient>> client_() const {
    std::shared_ptr<components::IGlobalStoreClient> client = context_->global_store_client();
    if (client == nullptr || !client->is_connected()) return not_connected();
    return client;
  }

  // Not owned: the context has to outlive the publisher, which reads the client and the worker
  // identity from it during calls.
  RuntimeContext* const context_;
  const uint32_t max_concurrency_;
};

}  // namespace

// Lets the ingestion subscriber reach the gateway only while it lives; destruction waits for a
// delivery in progress.
struct MetadataGateway::IngestionGuard {
  absl::Mutex mu;
  // Null until the constructor fills it in and null again after the destructor, so the subscriber
  // has to test it under `mu` before each use.
  MetadataGateway* gateway ABSL_GUARDED_BY(mu) = nullptr;
};

// The initializers run before the checks in the body, so they must tolerate a null runtime
// context: the event publisher is then left empty and the registration publisher merely stores the
// pointer. A concurrency of 0 is raised to 1 both for the publisher and for the gateway's own
// registrations. The clock dates the publish contexts and falls back to the current time.
MetadataGateway::MetadataGateway(Dep dep)
    : runtime_context_(dep.runtime_context),
      replica_runtime_(dep.replica_runtime),
      promotion_manager_(dep.promotion_manager),
      event_publisher_(runtime_context_ != nullptr ? runtime_context_->event_publisher()
                                                   : RuntimeContextEvents::Publisher()),
      publisher_(std::make_unique<GlobalStoreRegistrationPublisher>(
          runtime_context_, std::max<uint32_t>(1, dep.max_concurrency))),
      chunk_size_bytes_(dep.chunk_size_bytes),
      pinned_allocation_timeout_ms_(dep.pinned_allocation_timeout_ms),
      max_concurrency_(std::max<uint32_t>(1, dep.max_concurrency)),
      replica_factory_(dep.replica_factory ? std::move(dep.replica_factory)
                                           : default_replica_factory()),
      clock_(dep.clock ? std::move(dep.clock) : [] { return absl::Now(); }) {
  CHECK(runtime_context_ != nullptr) << "MetadataGateway needs a runtime context";
  CHECK(replica_runtime_ != nullptr) << "MetadataGateway needs a replica runtime";
  // Every registration's replica stages through the pool: without one, the first begin would
  // hand a replica a null pool.
  CHECK(runtime_context_->memory_pool() != nullptr) << "MetadataGateway needs a pinned buffer pool";
  {
    // The runtime context always holds an async runtime (its own when none was given), so every
    // gateway has a backend; the backend checks it again.
    RegistrationResources resources;
    // The resources are gathered once, at construction. The global store client is not among them,
    // since publishing goes through `publisher_`.
    resources.device_manager = runtime_context_->device_manager();
    resources.replica_registry = &replica_runtime_->replica_registry();
    resources.metrics = runtime_context_->metrics();
    resources.pinned_pool = runtime_context_->memory_pool();
    resources.communication_manager = runtime_context_->communication_manager();
    resources.stable_cache = runtime_context_->stable_cache();
    resources.async_runtime = runtime_context_->async_runtime();
    resources.memory_tier_budget = runtime_context_->memory_tier_budget();
    const StoreEngineOptions& options = runtime_context_->options();
    resources.memory_tiers = options.memory_tiers;
    resources.cpu_shared_memory = options.cpu_shared_memory_enabled;
    resources.byte_mapping = options.byte_mapping;
    resources.promotion_manager = promotion_manager_;
    resources.replica_runtime = replica_runtime_;
    resources.steady_now_ns = options.registration_steady_now_ns;
    // The backend receives raw pointers to the publisher and, in its resources, to the replica
    // runtime and its registry. These have to stay alive for as long as the backend uses them.
    backend_ = std::make_unique<RegistrationBackend>(
        std::move(resources), replica_factory_,
        RegistrationBackend::ReplicaDefaults{chunk_size_bytes_, pinned_allocation_timeout_ms_,
                                             max_concurrency_},
        publisher_.get());
  }
  // Without an event hub there is neither guard nor subscription, and replicas are published only
  // through commits and direct calls of `register_replica`.
  if (runtime_context_->ingestion_event_hub() != nullptr) {
    ingestion_guard_ = std::make_shared<IngestionGuard>();
    {
      absl::MutexLock lock(&ingestion_guard_->mu);
      // Set before subscribing: an event delivered as soon as the subscription exists would
      // otherwise find a null gateway and be dropped.
      ingestion_guard_->gateway = this;
    }
    // The callback captures the guard by shared pointer and not the gateway itself. A delivery
    // that starts after the gateway is gone therefore still locks a live mutex, finds null and
    // does nothing.
    ingestion_subscription_ = event_publisher_.subscribe_ingestion_results(
        [guard = ingestion_guard_](const IngestionResultEvent& event) {
          // The lock is held through the whole handler, global store calls included, so deliveries
          // to this gateway run one at a time. The mutex is not reentrant: a handler must not
          // destroy the gateway or cause another ingestion event to be delivered on its own
          // thread.
          absl::MutexLock lock(&guard->mu);
          if (guard->gateway != nullptr) guard->gateway->HandleIngestionResult(event);
        });
  }
}

MetadataGateway::~MetadataGateway() {
  // Unsubscribing comes first, then taking the guard's mutex waits for a handler that is already
  // inside. As this happens in the destructor's body, the backend, the publisher and the publish
  // contexts are still intact while that handler finishes.
  ingestion_subscription_.reset();
  if (ingestion_guard_ != nullptr) {
    absl::MutexLock lock(&ingestion_guard_->mu);
    ingestion_guard_->gateway = nullptr;
  }
}

// Sends no event and changes no publish state; both happen when the registration is committed or
// aborted.
absl::StatusOr<RegistrationBeginResult> MetadataGateway::begin_registration(
    const ArtifactRegistration& request) {
  if (backend_ == nullptr) return backend_missing();
  return backend_->begin_registration(request);
}

// Success and failure are both announced through `finish_registration_`, but only a success passes
// its result on, so a failed commit leaves the publish states of replicas untouched. Subscribers
// learn the registration id in either case.
absl::StatusOr<RegistrationCommitResult> MetadataGateway::commit_registration(
    std::string_view registration_id) {
  if (backend_ == nullptr) return backend_missing();
  absl::StatusOr<RegistrationCommitResult> result = backend_->commit_registration(registration_id);
  RegistrationEvent event;
  event.registration_id = std::string(registration_id);
  // A placeholder, because a failed commit has no location to report. A successful one overwrites
  // it with the device from the result.
  event.device = DeviceKey{static_cast<DeviceKey::Kind>(0), -1, ""};
  if (!result.ok()) {
    event.status = result.status();
    finish_registration_(RuntimeEventKind::kRegistrationFailed, std::move(event), nullptr);
    return result;
  }
  event.artifact_id = result->artifact_id;
  event.device = result->location;
  event.total_size_bytes = result->total_size_bytes;
  event.view_id = result->view_id;
  event.existed = result->existed;
  finish_registration_(RuntimeEventKind::kRegistrationCommitted, std::move(event), &*result);
  return result;
}

// The event is of the failed kind even when the abort itself succeeds; its status then is OK, so
// subscribers have to tell an abort from a commit by the kind and not by the status.
absl::Status MetadataGateway::abort_registration(std::string_view registration_id) {
  if (backend_ == nullptr) return backend_missing();
  RegistrationEvent event;
  event.registration_id = std::string(registration_id);
  event.device = DeviceKey{static_cast<DeviceKey::Kind>(0), -1, ""};
  event.status = backend_->abort_registration(registration_id);
  // Copied out before the event is moved away on the next line, because it is also the return
  // value.
  const absl::Status status = event.status;
  finish_registration_(RuntimeEventKind::kRegistrationFailed, std::move(event), nullptr);
  return status;
}

absl::Status MetadataGateway::keep_alive_registration(std::string_view registration_id,
                                                      uint64_t ttl_ms) {
  if (backend_ == nullptr) return backend_missing();
  // The backend takes 32 bits of milliseconds. A plain cast would turn 4294967296 ms into 0,
  // whereas the limit keeps it at 4294967295 ms, about 49.7 days.
  return backend_->keep_alive_registration(
      registration_id, static_cast<uint32_t>(std::min<uint64_t>(ttl_ms, UINT32_MAX)));
}

void MetadataGateway::reclaim_expired_registrations() {
  if (backend_ != nullptr) backend_->reclaim_expired();
}

absl::StatusOr<void*> MetadataGateway::get_registration_gpu_pointer(
    std::string_view registration_id) {
  if (backend_ == nullptr) return backend_missing();
  return backend_->get_gpu_pointer(registration_id);
}

absl::StatusOr<StableDramCpuMemory> MetadataGateway::get_stable_dram_cpu_memory(
    std::string_view registration_id) {
  if (backend_ == nullptr) return backend_missing();
  return backend_->get_stable_dram_cpu_memory(registration_id);
}

absl::Status MetadataGateway::ingest_chunk(std::string_view registration_id, uint64_t offset,
                                           const void* data, uint64_t length) {
  if (backend_ == nullptr) return backend_missing();
  return backend_->ingest_chunk(registration_id, offset, data, length);
}

// Unlike `ingest_chunk` this takes no data pointer: the caller reports only the offset and length
// of a range, and the bytes do not pass through the call.
absl::Status MetadataGateway::ingest_written_range(std::string_view registration_id,
                                                   uint64_t offset, uint64_t length) {
  if (backend_ == nullptr) return backend_missing();
  return backend_->ingest_written_range(registration_id, offset, length);
}

absl::Status MetadataGateway::ingest_view_chunk(std::string_view registration_id,
                                                uint64_t view_offset, const void* data,
                                                uint64_t length) {
  if (backend_ == nullptr) return backend_missing();
  return backend_->ingest_view_chunk(registration_id, view_offset, data, length);
}

absl::StatusOr<uint64_t> MetadataGateway::view_bytes_received(std::string_view registration_id) {
  if (backend_ == nullptr) return backend_missing();
  return backend_->view_bytes_received(registration_id);
}

// The event goes out before the publish states are set, so a subscriber must not expect the new
// state while handling it. A null `result` stands for a failed commit or an abort, for which the
// metrics are still refreshed but no state changes.
void MetadataGateway::finish_registration_(RuntimeEventKind kind, RegistrationEvent event,
                                           const RegistrationCommitResult* result) {
  publish_registration_event_(kind, std::move(event));
  replica_runtime_->refresh_memory_metrics();
  if (result == nullptr) return;
  // Every key of the artifact on the committed device (any view of it, and also when the commit
  // found the artifact already there), by whether the global store is reachable now.
  const uint8_t state = global_store_connected() ? kPublished : kPublishPending;
  // The connection is checked once, before the loop, so all the keys marked here get the same
  // state. With the artifact on GPU 0 and GPU 1 and a commit on GPU 0, the keys on GPU 1 keep the
  // state they had.
  for (const ReplicaKey& key :
       replica_runtime_->replica_registry().find_by_artifact(result->artifact_id)) {
    if (key.device == result->location) replica_runtime_->set_replica_publish_state(key, state);
  }
}

void MetadataGateway::publish_registration_event_(RuntimeEventKind kind,
                                                  RegistrationEvent event) const {
  if (!event_publisher_) return;
  // Both conditions matter: a successful abort has an OK status but the failed kind, and so is
  // reported as not committed.
  event.committed = kind == RuntimeEventKind::kRegistrationCommitted && event.status.ok();
  event_publisher_.publish(RuntimeEvent{kind, std::move(event)});
}

absl::StatusOr<std::shared_ptr<components::IGlobalStoreClient>>
MetadataGateway::connected_global_store_client() const {
  std::shared_ptr<components::IGlobalStoreClient> client = runtime_context_->global_store_client();
  if (client == nullptr || !client->is_connected()) return not_connected();
  return client;
}

// A snapshot only: the connection can change right after the answer, so code that goes on to call
// the store still has to handle its errors.
bool MetadataGateway::global_store_connected() const {
  return connected_global_store_client().ok();
}

std::string MetadataGateway::worker_id_or_local() const {
  // The qualification is needed, since the member of the same name hides the namespace function
  // and an unqualified call would find the member.
  return metadata::worker_id_or_local(*runtime_context_);
}

// Counts finished contexts, failed or succeeded, along with those in flight, because entries stay
// until they are pruned.
size_t MetadataGateway::publish_context_count() const {
  absl::MutexLock lock(&publish_mu_);
  return publish_contexts_.size();
}

// Names the GPU memory of this worker, with `device_id` as the device's number. The local publish
// state and the recorded global replica id are not changed here.
absl::Status MetadataGateway::unregister_replica_by_worker(std::string_view artifact_id,
                                                           uint32_t device_id) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->unregister_replica_by_worker(artifact_id, worker_id_or_local(),
                                              MemoryLocation::kGpu, device_id);
}

// Like the forwards after it, this fails with FailedPrecondition when no client is connected and
// otherwise returns the client's answer unchanged. Nothing is cached here.
absl::StatusOr<components::KeyMappingRecord> MetadataGateway::resolve_key_mapping(
    std::string_view key) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->resolve_key_mapping(key);
}

absl::StatusOr<std::string> MetadataGateway::get_artifact_index_by_id(
    std::string_view artifact_id) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->get_artifact_index_by_id(artifact_id);
}

absl::StatusOr<components::ViewMetadataRecord> MetadataGateway::get_view_metadata(
    std::string_view artifact_id, std::string_view view_id) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->get_view_metadata(artifact_id, view_id);
}

absl::Status MetadataGateway::upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                                 absl::Duration ttl) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->upsert_key_mapping(key, artifact_id, ttl);
}

// The expected artifact id and generation are passed on as given, and no comparison is made here.
// Either may be left out.
absl::StatusOr<components::KeyMappingSwapResult> MetadataGateway::swap_key_mapping(
    std::string_view key, std::string_view new_artifact_id,
    std::optional<std::string_view> expected_artifact_id,
    std::optional<uint64_t> expected_generation) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->swap_key_mapping(key, new_artifact_id, expected_artifact_id, expected_generation);
}

// Claims `id` for one publish attempt. An unknown id, or one whose last attempt failed, proceeds
// and is marked in flight under the same lock, so two threads with the same id cannot both start.
// An empty id proceeds without being recorded, which means that repeats are not detected.
MetadataGateway::PublishContextDecision MetadataGateway::begin_publish_context_(
    std::string_view id, const ReplicaKey& key) {
  if (id.empty()) return PublishContextDecision::kProceed;
  absl::MutexLock lock(&publish_mu_);
  const absl::Time now = clock_();
  auto it = publish_contexts_.find(std::string(id));
  if (it != publish_contexts_.end()) {
    PublishContextEntry& entry = it->second;
    // Tested before everything else, so that a different key can neither inherit this entry's
    // success nor refresh its age.
    if (!(entry.key == key)) return PublishContextDecision::kReused;
    // Each repeat with the right key renews the entry, so an id still being retried is not pruned
    // as expired.
    entry.updated_at = now;
    if (entry.in_flight) return PublishContextDecision::kInFlight;
    if (entry.status.ok()) return PublishContextDecision::kSucceeded;
    entry.in_flight = true;
    // Must not be OK while the attempt runs: together with `in_flight`, an OK status is what marks
    // a finished success.
    entry.status = absl::UnavailableError("publish in progress");
    return PublishContextDecision::kProceed;
  }
  publish_contexts_.emplace(
      std::string(id),
      PublishContextEntry{key, true, absl::UnavailableError("publish in progress"), now});
  // Runs after the insertion, so the map exceeds its limit by one at most briefly. The new entry
  // carries the current time, and pruning by age starts with the oldest.
  if (publish_contexts_.size() > kMaxPublishContexts) prune_publish_contexts_(now);
  return PublishContextDecision::kProceed;
}

void MetadataGateway::finish_publish_context_(std::string_view id, const ReplicaKey& key,
                                              const absl::Status& final_status) {
  if (id.empty()) return;
  absl::MutexLock lock(&publish_mu_);
  // Indexing rather than looking up, because the entry may have been pruned while the publish ran.
  // It is then created again, so the outcome is still remembered, and that is also why the size is
  // checked once more below.
  PublishContextEntry& entry = publish_contexts_[std::string(id)];
  entry.key = key;
  entry.in_flight = false;
  entry.status = final_status;
  entry.updated_at = clock_();
  if (publish_contexts_.size() > kMaxPublishContexts) prune_publish_contexts_(clock_());
}

// Both callers hold `publish_mu_`. Expired entries go first, and only if the map is still above
// its limit are further ones removed, oldest first; three entries too many cost the three oldest.
// An entry exactly as old as the limit is kept.
void MetadataGateway::prune_publish_contexts_(absl::Time now) {
  const absl::Time cutoff = now - kPublishContextTtl;
  absl::erase_if(publish_contexts_,
                 [cutoff](const auto& entry) { return entry.second.updated_at < cutoff; });
  if (publish_contexts_.size() <= kMaxPublishContexts) return;
  // The ids are copied, so the map can be erased from while this list is walked.
  std::vector<std::pair<absl::Time, std::string>> by_age;
  by_age.reserve(publish_contexts_.size());
  for (const auto& [id, entry] : publish_contexts_) by_age.emplace_back(entry.updated_at, id);
  std::sort(by_age.begin(), by_age.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [updated_at, id] : by_age) {
    if (publish_contexts_.size() <= kMaxPublishContexts) break;
    publish_contexts_.erase(id);
  }
}

absl::Status MetadataGateway::register_replica(const ReplicaKey& key,
                                               std::string_view artifact_id_override,
                                               std::string_view publish_context_id) {
  switch (begin_publish_context_(publish_context_id, key)) {
    case PublishContextDecision::kInFlight:
      VLOG(1) << "Publish context " << publish_context_id
              << " already in flight for artifact=" << key.artifact_id
              << " device=" << key.device.to_string();
      // OK here says only that another call is working on the same publish, not that the replica
      // is published. That call's outcome stays in the context.
      return absl::OkStatus();
    case PublishContextDecision::kSucceeded:
      VLOG(1) << "Publish context " << publish_context_id
              << " already succeeded for artifact=" << key.artifact_id
              << " device=" << key.device.to_string();
      // The store is not asked again, but the local state is written once more, since a commit
      // that ended without a connection may have set it back to pending after the first publish.
      replica_runtime_->set_replica_publish_state(key, kPublished);
      return absl::OkStatus();
    case PublishContextDecision::kReused:
      return absl::FailedPreconditionError("publish_context_id reused for a different replica key");
    case PublishContextDecision::kProceed:
      break;
  }
  // The steps live in a function of their own so that each of its early returns passes the line
  // below. An attempt that skipped it would leave the id in flight, and later calls would return
  // OK without publishing.
  const absl::Status final_status = publish_replica_(key, artifact_id_override, publish_context_id);
  finish_publish_context_(publish_context_id, key, final_status);
  return final_status;
}

absl::Status MetadataGateway::publish_replica_(const ReplicaKey& key,
                                               std::string_view artifact_id_override,
                                               std::string_view publish_context_id) {
  MG_ASSIGN_OR_RETURN(std::shared_ptr<components::IGlobalStoreClient> client,
                      connected_global_store_client());
  if (key.view_id.has_value()) {
    VLOG(1) << "MetadataGateway registering view_id=" << *key.view_id
            << " (canonical_artifact_id=" << key.artifact_id << ")";
  }
  // Read before the store is asked to register anything, so a replica whose size cannot be had
  // fails here with nothing registered.
  MG_ASSIGN_OR_RETURN(const uint64_t size, replica_runtime_->get_replica_size(key));
  std::string canonical_artifact_id = key.artifact_id;
  if (!artifact_id_override.empty()) {
    // "cgid:x" is refused, for example. The override changes only the id sent to the store; the
    // local tables keep using `key`.
    if (artifact_id_override.size() < 4 || !artifact_id_override.starts_with("mi2:")) {
      return absl::InvalidArgumentError("artifact_id_override must be a canonical mi2: identifier");
    }
    canonical_artifact_id = std::string(artifact_id_override);
  }
  if (key.device.kind == DeviceKey::Kind::kGpu) {
    // Without a usable record a GPU replica is not refused but falls through to the plain
    // registration, which sends no memory keys. Replicas on other devices go there directly.
    if (std::optional<ExportRegistration> record = usable_export_record_(key)) {
      const std::optional<common::v1::ArtifactDescriptor> descriptor =
          make_canonical_descriptor(canonical_artifact_id, size);
      absl::StatusOr<std::string> replica_id = client->register_memory_replica(
          {.artifact_id = canonical_artifact_id,
           .worker_id = worker_id_or_local(),
           .device = key.device,
           .memory_size = size,
           .remote_memory_keys = record->remote_memory_keys,
           .buffer_sizes = record->buffer_sizes,
           .encoding = "json",
           .schema_version = "v3",
           .max_concurrency = max_concurrency_,
           .verification_json =
               record->text.empty() ? std::nullopt : std::optional<std::string_view>(record->text),
           .view_id = key.view_id,
           .descriptor = descriptor.has_value() ? &*descriptor : nullptr,
           .export_generation = record->generation},
          non_empty(publish_context_id));
      // An error from the store ends the attempt. It does not fall back to the plain registration,
      // which serves only replicas without a usable record.
      if (!replica_id.ok()) return replica_id.status();
      replica_runtime_->set_global_replica_id(key, *std::move(replica_id));
      replica_runtime_->set_replica_publish_state(key, kPublished);
      return absl::OkStatus();
    }
  }
  return register_plain_(client.get(), key, canonical_artifact_id, size, publish_context_id);
}

// An existing usable record is reused, so a repeated publish makes no second export. Otherwise
// remote access is enabled, the keys and sizes are recorded, and the record is read back.
std::optional<ExportRegistration> MetadataGateway::usable_export_record_(const ReplicaKey& key) {
  ExportRegistration record = replica_runtime_->get_export_registration(key);
  if (usable(record)) return record;
  absl::StatusOr<replica::ChunkExportRecord> exported =
      replica_runtime_->enable_remote_replica_access(key, MemoryLocation::kGpu);
  // Only logged: the empty result sends the caller to the plain registration instead of failing
  // the publish.
  if (!exported.ok()) {
    LOG(WARNING) << "enable_remote_replica_access failed for " << key << ": " << exported.status();
    return std::nullopt;
  }
  absl::Status recorded;
  // With a promotion manager the record is made through it. Without one, the two branches below do
  // the checking before the runtime stores the record directly.
  if (promotion_manager_ != nullptr) {
    recorded = promotion_manager_->record_remote_registration(
        key, ReplicaPromotionManager::RemoteRegistration{exported->tensor_keys, exported->sizes},
        std::nullopt);
  } else if (exported->tensor_keys.empty()) {
    recorded = absl::InvalidArgumentError("registration missing remote_memory_keys");
  } else if (exported->tensor_keys.size() != exported->sizes.size()) {
    // The same check as the promotion path: a record whose sizes do not pair with its keys
    // would describe memory the store cannot read. Unreachable today: the export registry appends
    // a size with every key; it stays as this path's own guard.
    recorded = absl::InvalidArgumentError("registration buffer_sizes mismatch");
  } else {
    replica_runtime_->record_export_registration(
        key, ExportRegistration{kExportRecorded, 1, exported->tensor_keys, exported->sizes, ""});
  }
  if (!recorded.ok()) {
    LOG(WARNING) << "record_export_registration failed for " << key << ": " << recorded;
  }
  // Read back even after a failed recording, because the runtime's own record decides. The caller
  // needs its generation and text, which the export result alone does not supply here.
  record = replica_runtime_->get_export_registration(key);
  if (usable(record)) return record;
  return std::nullopt;
}

absl::Status MetadataGateway::register_plain_(components::IGlobalStoreClient* client,
                                              const ReplicaKey& key,
                                              const std::string& canonical_artifact_id,
                                              uint64_t size, std::string_view publish_context_id) {
  const MemoryLocation location =
      key.device.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
  // The optional fields hold views into `key` and `publish_context_id`, both of which outlive the
  // registration call below.
  materialization::control::ReplicaRegistrationDetails details;
  details.memory_size = size;
  details.max_concurrency = max_concurrency_;
  details.view_id = optional_view(key.view_id);
  details.client_request_id = non_empty(publish_context_id);
  absl::StatusOr<std::string> replica_id =
      materialization::control::register_replica_with_global_store(
          client, worker_id_or_local(), canonical_artifact_id, key.device, location, details);
  if (!replica_id.ok()) return replica_id.status();
  replica_runtime_->set_global_replica_id(key, *std::move(replica_id));
  // By now the store has accepted the replica, so trouble with the residency is only logged and
  // the publish still counts as a success. A store that does not implement the call is noted at
  // verbose level rather than as a warning.
  if (key.view_id.has_value()) {
    // Residency is recorded under the key's own artifact id, whatever id it was published under.
    const absl::Status residency =
        client->record_view_residency(key.artifact_id, *key.view_id, size, std::nullopt);
    if (absl::IsUnimplemented(residency)) {
      VLOG(1) << "Global Store does not yet accept view residency updates: " << residency.message();
    } else if (!residency.ok()) {
      LOG(WARNING) << "record_view_residency failed for view_id=" << *key.view_id << ": "
                   << residency;
    }
  }
  replica_runtime_->set_replica_publish_state(key, kPublished);
  return absl::OkStatus();
}

// Publishes a finished ingestion when the event asks for it, the ingestion succeeded and it names
// a replica. If the store is not connected the event is dropped without claiming its context, so a
// later publish with the same id is not held back.
void MetadataGateway::HandleIngestionResult(const IngestionResultEvent& event) {
  if (event.publish == 0 || !event.status.ok() || !event.replica_key.has_value() ||
      !global_store_connected()) {
    return;
  }
  // The empty override publishes under the key's own artifact id. The event's context key makes a
  // second delivery harmless: after a success it returns OK without another registration. An empty
  // key gives no such protection.
  const absl::Status status = register_replica(*event.replica_key, "", event.publish_context_key);
  if (!status.ok()) {
    LOG(WARNING) << "HandleIngestionResult: register_replica failed for artifact="
                 << event.artifact_id << ": " << status;
  }
}

}  // namespace marrowgate::store::runtime::metadata
