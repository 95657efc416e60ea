/*
 * Drives one ingestion, from disk or from a peer, through a fixed sequence of stages that share a
 * single IngestionContext. Each entry point settles the request id, opens the call's trace scopes,
 * builds the context and runs source preparation and metadata; both then meet in the same path of
 * allocation, verification and handle building. A failing stage ends the sequence. The replica
 * operations that the stages need come from the config or are bound to the replica runtime at
 * construction.
 */
#include "core/store/materialization/runtime/pipeline/ingestion_pipeline.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/otel/trace.h"
#include "core/common/request_context.h"
#include "core/common/status_macros.h"
#include "core/common/trace/trace_ids.h"
#include "core/common/trace/trace_manager.h"
#include "core/common/trace/trace_scopes.h"
#include "core/store/components/device_manager.h"
#include "core/store/materialization/runtime/pipeline/handle_stage.h"
#include "core/store/materialization/runtime/pipeline/metadata_stage.h"
#include "core/store/materialization/runtime/pipeline/source_adapter.h"
#include "core/store/materialization/runtime/pipeline/verification_stage.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/replica/replica_eviction.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

// Every stage runs in its stage scope: the call's trace request id and artifact id become the
// thread's again, and a trace span and an OpenTelemetry span carry the stage's name. The call's
// own scopes (request context with the trace ids, trace ids, replica trace, call spans) are
// opened before the context is built and closed on every way out, in reverse order.
namespace marrowgate::store::materialization::runtime::pipeline {
namespace {

using IngestionResultEvent = ::marrowgate::store::runtime::IngestionResultEvent;

// Moves the caller's id out, which leaves the caller's string empty. For a null or empty string it
// joins the prefix and the current time in nanoseconds, for example disk_1700000000000000000; that
// id is not written back to the caller's string, but the context carries it into the result event.
std::string settle_request_id(std::string* caller, const char* prefix) {
  if (caller != nullptr && !caller->empty()) return std::exchange(*caller, std::string());
  return absl::StrCat(prefix, absl::ToUnixNanos(absl::Now()));
}

// The per-call scopes, the same on both paths.
class CallScope {
 public:
  CallScope(const std::string& request_id, const std::string& artifact_id, const char* name)
      : trace_ids_(std::make_shared<common::trace::TraceIds>(request_id, artifact_id)),
        context_(common::trace::make_trace_request_context(name, trace_ids_)),
        request_id_(request_id),
        artifact_id_(artifact_id),
        replica_trace_(artifact_id, request_id),
        trace_span_(artifact_id, name),
        otel_span_(artifact_id, name) {}

 private:
  // Members are built in this order, and context_ is made from trace_ids_, so trace_ids_ has to
  // stay declared before it.
  std::shared_ptr<common::trace::TraceIds> trace_ids_;
  common::RequestContextScopeGuard context_;
  common::trace::ScopedTraceRequestId request_id_;
  common::trace::ScopedTraceArtifactId artifact_id_;
  common::trace::ScopedReplicaTrace replica_trace_;
  common::trace::ScopedTraceSpan trace_span_;
  common::trace::ScopedOtelSpan otel_span_;
};

// Returns what the callable returns, a Status or a StatusOr. The scopes close only once that
// result exists, so the spans cover the whole stage.
template <typename Stage>
auto run_stage(const IngestionContext& ctx, const char* name, Stage&& stage) {
  const std::string request_id = common::trace::current_trace_request_id();
  common::trace::ScopedTraceRequestId request_scope(request_id);
  common::trace::ScopedTraceArtifactId artifact_scope(ctx.artifact_id);
  common::trace::ScopedTraceSpan trace_span(ctx.artifact_id, name);
  common::trace::ScopedOtelSpan otel_span(ctx.artifact_id, name);
  return stage();
}

}  // namespace

// The hinted stream count can lower the thread count but not raise it, and 0 means no cap. With 8
// I/O threads, a cap of 3 gives 3, while 0 or 16 gives 8. An io_threads of 0 or less counts as 1,
// so the result is at least 1.
uint32_t load_parallelism(int32_t io_threads, uint32_t load_streams) {
  const uint32_t threads = static_cast<uint32_t>(std::max<int32_t>(1, io_threads));
  if (load_streams != 0 && load_streams < threads) return load_streams;
  return threads;
}

namespace {

// A config that already has create_replica is returned wholly as given, even if its other services
// are empty, so whoever supplies that one must supply the others they rely on. The lambdas hold
// the raw runtime pointer, so the runtime has to outlive their use.
IngestionPipeline::Config with_runtime_services(IngestionPipeline::Config config) {
  ::marrowgate::store::runtime::ReplicaRuntime* runtime = config.replica_runtime;
  AllocationServices& services = config.replica_services;
  if (runtime == nullptr || services.create_replica) return config;
  services.create_replica =
      [runtime](const std::string& artifact_id,
                replica::ReplicaConfig c) -> absl::StatusOr<std::shared_ptr<replica::Replica>> {
    absl::Status failure;
    // A null replica with a failure status becomes that error. A null replica with an OK status
    // travels on inside an OK result, so the user of this service has to test the pointer as well
    // as the status.
    std::shared_ptr<replica::Replica> made = runtime->create_replica(artifact_id, c, &failure);
    if (made == nullptr && !failure.ok()) return failure;
    return made;  // null: "Failed to create replica"
  };
  services.free_pinned_pool_by_eviction = [runtime](uint64_t bytes) {
    return runtime->free_pinned_pool_by_eviction(bytes);
  };
  services.keep_host_within_tier = [runtime](uint64_t bytes, const replica::Replica* incoming) {
    return runtime->keep_host_memory_within_stable_tier(bytes, incoming);
  };
  services.keep_host_descriptors_within_budget = [runtime](const replica::Replica& incoming) {
    return runtime->keep_host_descriptors_within_budget(incoming);
  };
  services.free_gpu_memory_by_eviction = [runtime](int32_t device, uint64_t bytes) {
    return ::marrowgate::store::runtime::free_gpu_memory_by_eviction(
        runtime->replica_registry(), runtime->device_manager(), runtime->metrics(), device, bytes);
  };
  services.retire_replica = [runtime](const std::shared_ptr<replica::Replica>& r) {
    // Only this replica: one retired meanwhile may have left its key to a new one.
    absl::Status s = runtime->retire_replica(r->key(), r.get());
    // NotFound is expected when the replica's verification was cancelled, because it had then
    // already been taken out of service; only other failures are logged.
    if (!s.ok() && !(absl::IsNotFound(s) && r->verification_cancelled())) {
      LOG(WARNING) << "retiring replica " << r->key() << " after failed verification: " << s;
    }
  };
  return config;
}

}  // namespace

IngestionPipeline::IngestionPipeline(Config config)
    : config_(with_runtime_services(std::move(config))) {}
IngestionPipeline::~IngestionPipeline() = default;

// Fills the context in place, since it cannot be copied, and leaves the source fields to the
// preparation stages. On failure the context stays partly filled, and both callers return without
// running a stage.
absl::Status IngestionPipeline::build_ingestion_context(
    IngestionContext& ctx, int32_t source_kind, std::string request_id,
    const std::string& artifact_id, const loading::MemoryTarget& target,
    const loading::MaterializeHints& hints, bool publish,
    const std::string& publish_context_key) const {
  ctx.source_kind = source_kind;
  ctx.request_id = std::move(request_id);
  ctx.publish_context_key = publish_context_key;
  ctx.artifact_id = artifact_id;
  ctx.target = target;
  ctx.hints = hints;
  ctx.storage_path = config_.storage_path;
  ctx.artifact_chunk_bytes = config_.load.artifact_chunk_bytes;
  ctx.pinned_allocation_timeout_ms = config_.load.pinned_wait_ms();
  ctx.options = config_.options;
  ctx.replica_runtime = config_.replica_runtime;
  ctx.runtime_context = config_.runtime_context;
  ctx.plan_disk_strategy = config_.plan_disk_strategy;
  ctx.load_threads = load_parallelism(config_.load.io_threads, loading::load_stream_cap(hints));
  ctx.host_load_readers = loading::host_load_readers(config_.load.io_threads, hints);
  const bool gpu = target.location == common::memory::MemoryLocation::kGpu;
  if (gpu) {
    ctx.target_gpu = target.device_id;
    ctx.target_gpu_uuid = target.uuid;
  }
  ctx.is_gpu_target = ctx.target_gpu.has_value();
  ctx.location_kind = gpu ? 2 : 3;
  ctx.device_ordinal = ctx.target_gpu.value_or(-1);
  ctx.publish_flag = publish;
  // A host target ends here, so it needs neither a runtime context nor a device manager.
  if (!gpu) return absl::OkStatus();
  const components::DeviceManager* devices =
      config_.runtime_context == nullptr ? nullptr : config_.runtime_context->device_manager();
  if (devices == nullptr) return absl::FailedPreconditionError("device manager not available");
  // A uuid outranks the ordinal: the one looked up replaces device_ordinal, while target_gpu keeps
  // what the caller passed. A failed lookup ends the build instead of falling back to the ordinal.
  if (!target.uuid.empty()) {
    absl::StatusOr<int32_t> ordinal = devices->find_device_by_uuid(target.uuid);
    if (!ordinal.ok()) return ordinal.status();
    ctx.device_ordinal = *ordinal;
  }
  const int32_t count = devices->device_count();
  // This comes after the uuid lookup so that the ordinal finally chosen is the one tested. With 4
  // devices, 0 to 3 pass, and -1 or 4 is refused.
  if (ctx.device_ordinal < 0 || ctx.device_ordinal >= count) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid GPU device ordinal: ", ctx.device_ordinal, " (", count, " devices available)"));
  }
  return absl::OkStatus();
}

// The path shared by disk and peer ingestions. Order matters: allocation sets ctx.replica,
// verification checks its bytes, the pass releases it for use, and only then is a handle built. An
// allocation failure other than a cancelled load retires nothing here, whereas a failed check or
// pass retires the replica if that service is set.
absl::StatusOr<loading::ReplicaHandle> IngestionPipeline::run_load_stages_(
    IngestionContext& ctx) const {
  const AllocationServices& services = config_.replica_services;
  if (absl::Status allocated =
          run_stage(ctx, "AllocationStage", [&] { return run_allocation_stage(ctx, services); });
      !allocated.ok()) {
    // Nothing of this ingestion verifies the replica any more: a request waiting to reuse it
    // takes it over.
    if (ctx.replica != nullptr) ctx.replica->end_verification_attempt();
    // A load the shutdown cancelled leaves nothing half-loaded behind: registered, its partial
    // bytes would be found by the next lookup of the key.
    if (replica::is_load_cancelled(allocated) && ctx.replica != nullptr &&
        services.retire_replica) {
      services.retire_replica(ctx.replica);
    }
    return allocated;
  }
  if (config_.before_verification) config_.before_verification(ctx);
  absl::Status verified =
      run_stage(ctx, "VerificationStage", [&] { return run_verification_stage(ctx); });
  if (verified.ok() && config_.before_pass) config_.before_pass(ctx);
  // Marked before the pass so that no reuse sees passed bytes without their mark; a replica that
  // does not pass is retired, which clears it.
  using common::memory::MemoryLocation;
  // The verified mark is kept per memory location, so only the one this ingestion loaded into is
  // marked or cleared.
  const MemoryLocation location = ctx.is_gpu_target ? MemoryLocation::kGpu : MemoryLocation::kCpu;
  // Verification can succeed with bytes_verified still false, when nothing trusted was there to
  // match; the replica may then pass, but without the mark.
  if (verified.ok() && ctx.bytes_verified) ctx.replica->mark_bytes_verified(location);
  // A replica retired while its bytes were checked is not handed out, whatever the check said
  // (Aborted: it was taken out of service, not found wrong).
  if (verified.ok() || ctx.replica->verification_cancelled()) {
    // A refused pass replaces the earlier status, even that of a failed check. If the check failed
    // and the pass returns OK, the check's error stands.
    if (absl::Status passed = ctx.replica->pass_verification(); !passed.ok()) verified = passed;
  }
  if (!verified.ok()) {
    if (ctx.replica != nullptr) ctx.replica->clear_bytes_verified(location);
    // Bytes that failed their check (or could not be checked) are never served: the replica
    // leaves the registry before the caller hears of the failure. Left registered, the next
    // request for the key would be handed the wrong bytes.
    if (ctx.replica != nullptr && services.retire_replica) services.retire_replica(ctx.replica);
    return verified;
  }
  return run_stage(ctx, "HandleStage", [&] { return run_handle_stage(ctx); });
}

// A context that cannot be built returns at once, before the clock starts and with result left as
// it was. From there on, success and failure alike are recorded in it.
absl::StatusOr<loading::ReplicaHandle> IngestionPipeline::ingest_from_disk_internal(
    const std::string& artifact_id, const loading::DiskSource& source,
    const loading::MemoryTarget& target, const loading::MaterializeHints& hints, bool publish,
    IngestionResultEvent* result, std::string* request_id, const std::string& publish_context_key) {
  const std::string id = settle_request_id(request_id, "disk_");
  CallScope scope(id, artifact_id, "ingest_from_disk_internal");
  IngestionContext ctx;
  MG_RETURN_IF_ERROR(build_ingestion_context(ctx, 0, id, artifact_id, target, hints, publish,
                                             publish_context_key));
  ctx.started_at = std::chrono::steady_clock::now();
  // The lambda gives MG_RETURN_IF_ERROR something to return from: an error ends the stages but not
  // this method, so the outcome is still recorded below.
  absl::StatusOr<loading::ReplicaHandle> handle = [&]() -> absl::StatusOr<loading::ReplicaHandle> {
    MG_RETURN_IF_ERROR(
        run_stage(ctx, "DiskSourcePrepare", [&] { return prepare_disk_source(source, ctx); }));
    MG_RETURN_IF_ERROR(run_stage(ctx, "MetadataStage", [&] { return run_metadata_stage(ctx); }));
    return run_load_stages_(ctx);
  }();
  ctx.record_result(handle.status(), handle.ok() ? &*handle : nullptr, result);
  return handle;
}

// Follows the disk path's sequence with one more span around it. That span is ended by hand, by
// fail on an error and after the completion event on success, so a new early return has to end it
// too.
absl::StatusOr<loading::ReplicaHandle> IngestionPipeline::ingest_from_p2p_internal(
    const std::string& artifact_id, const loading::P2PLoadOptions& source,
    const loading::MemoryTarget& target, const loading::MaterializeHints& hints, bool publish,
    IngestionResultEvent* result, std::string* request_id, const std::string& publish_context_key) {
  const std::string id = settle_request_id(request_id, "p2p_");
  CallScope scope(id, artifact_id, "ingest_from_p2p_internal");
  std::shared_ptr<common::otel::ISpan> span = common::otel::get_tracer_provider()
                                                  ->get_tracer("marrowgate.store", "")
                                                  ->start_span("StoreEngine/P2PIngest");
  common::otel::Scope active(span);
  span->set_attribute("component", std::string("StoreEngine"));
  auto fail = [&span](const absl::Status& status) {
    span->set_attribute("error", true);
    span->add_event("p2p_ingest_error", {{"message", std::string(status.message())},
                                         {"time_unix_nanos", absl::ToUnixNanos(absl::Now())}});
    span->end();
  };

  IngestionContext ctx;
  if (absl::Status s = build_ingestion_context(ctx, 1, id, artifact_id, target, hints, publish,
                                               publish_context_key);
      !s.ok()) {
    fail(s);
    return s;
  }
  ctx.started_at = std::chrono::steady_clock::now();
  absl::StatusOr<loading::ReplicaHandle> handle = [&]() -> absl::StatusOr<loading::ReplicaHandle> {
    MG_RETURN_IF_ERROR(
        run_stage(ctx, "P2PSourcePrepare", [&] { return prepare_p2p_source(source, ctx); }));
    if (ctx.hints.variant.has_value() && ctx.hints.variant->view_id.has_value()) {
      span->set_attribute("mw.view.id", *ctx.hints.variant->view_id);
    }
    // These attributes wait for preparation, because the context builder leaves p2p_source at its
    // defaults.
    span->set_attribute("mw.source.address", ctx.p2p_source.source_address);
    span->set_attribute("mw.p2p.port", static_cast<int64_t>(ctx.p2p_source.source_port));
    span->set_attribute("mw.size.bytes", static_cast<int64_t>(ctx.p2p_source.size_bytes));
    span->set_attribute("mw.location", std::string(ctx.is_gpu_target ? "gpu" : "cpu"));
    MG_RETURN_IF_ERROR(run_stage(ctx, "MetadataStage", [&] { return run_metadata_stage(ctx); }));
    return run_load_stages_(ctx);
  }();
  if (!handle.ok()) {
    fail(handle.status());
    ctx.record_result(handle.status(), nullptr, result);
    return handle;
  }
  ctx.record_result(absl::OkStatus(), &*handle, result);
  // The byte count here is the size held in p2p_source, while record_result prefers the replica's
  // own size, so the two can differ.
  span->add_event("p2p_ingest_complete",
                  {{"bytes", static_cast<int64_t>(ctx.p2p_source.size_bytes)}});
  span->end();
  return handle;
}

}  // namespace marrowgate::store::materialization::runtime::pipeline
