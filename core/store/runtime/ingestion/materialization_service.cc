#include "core/store/runtime/ingestion/materialization_service.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/json_error.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/path_beneath.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_view_memory.h"
#include "core/store/replica/transfer_service.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/view_hash_computer.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

// Stages of one request, in order: reuse of the destination key, the local CPU copy (AUTO into a
// GPU), the mode path. Only NotFound hands a request on to the next stage.
namespace marrowgate::store::runtime::ingestion {
namespace {

namespace fs = std::filesystem;
using common::memory::MemoryLocation;
using loading::MaterializeMode;
using loading::ReplicaHandle;
using replica::MemoryState;

constexpr uint8_t kSourceDisk = 1;
constexpr uint8_t kSourceLocalReplica = 3;
constexpr char kDescriptorFile[] = "artifact_descriptor.json";

bool is_gpu(const ResolvedMaterializeRequest& request) {
  return request.target_device.kind == DeviceKey::Kind::kGpu;
}

std::optional<int> gpu_index(const ResolvedMaterializeRequest& request) {
  if (is_gpu(request)) return request.target_device.device_id;
  return std::nullopt;
}

// An "mi2:" load needs the directory's descriptor to name the same id.
absl::Status check_content_addressed_descriptor(const fs::path& dir,
                                                const std::string& canonical_id) {
  const fs::path file = dir / kDescriptorFile;
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) {
    return absl::FailedPreconditionError(absl::StrCat(
        "artifact_descriptor.json required for content-addressed load: ", file.string()));
  }
  absl::StatusOr<common::PathBeneath> opened = common::open_as_named(file, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) {
    return absl::FailedPreconditionError(
        absl::StrCat("Cannot open artifact_descriptor.json at ", file.string()));
  }
  // A file that cannot be read whole (one past the descriptor bound among them) does not parse.
  absl::StatusOr<std::string> text =
      common::read_opened_file(opened->fd.get(), file, loader::kMaxArtifactDescriptorFileBytes);
  if (!text.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("Failed to parse artifact_descriptor.json at ",
                                                   file.string(), ": ", text.status().message()));
  }
  // The directory's file, parsed once within the document bounds and the budget all parses
  // share.
  absl::StatusOr<common::ParsedDocument> parsed = common::parse_json_document(
      *text, absl::StrCat("artifact_descriptor.json at ", file.string()));
  if (!parsed.ok()) {
    return common::document_parse_failure(
        parsed.status(),
        absl::StrCat("Failed to parse artifact_descriptor.json at ", file.string(), ": "),
        /*without_input=*/true);
  }
  const nlohmann::json& doc = parsed->value();
  auto member = doc.is_object() ? doc.find("artifact_id") : doc.end();
  if (!doc.is_object() || member == doc.end() || !member->is_string()) {
    return absl::FailedPreconditionError(
        absl::StrCat("artifact_descriptor.json missing artifact_id at ", file.string()));
  }
  const std::string named = member->get<std::string>();
  if (named != canonical_id) {
    return absl::FailedPreconditionError(
        absl::StrCat("Descriptor artifact_id mismatch: expected ", canonical_id, " got ", named));
  }
  return absl::OkStatus();
}

// A location in this state holds no bytes a reader could be given.
bool holds_no_memory(MemoryState state) {
  return state == MemoryState::kUninitialized || state == MemoryState::kUnallocated ||
         state == MemoryState::kFailed;
}

// A location of a registered replica that its own source must fill again while the artifact has
// a digest to check the bytes against (they passed such a check before): the refill goes through
// the verifying load, not the replica's plain reload. So do bytes that another road loaded there
// again without a check (a memory-tier lease binding refills the host copy). A GPU location that
// a verified host copy of the same replica fills needs no new check. A plain reload would serve
// whatever the files hold now as the bytes that once passed.
bool refill_needs_check(const replica::Replica& replica, MemoryLocation target) {
  if (!replica.reloadable() || !replica.bytes_ever_verified()) return false;
  if (replica.get_memory_state(target) == MemoryState::kLoaded) {
    return !replica.bytes_verified(target);
  }
  return !(target == MemoryLocation::kGpu &&
           replica.get_memory_state(MemoryLocation::kCpu) == MemoryState::kLoaded &&
           replica.bytes_verified(MemoryLocation::kCpu));
}

}  // namespace

absl::Status check_view_transform_placement(const replica::Replica& replica,
                                            bool skip_view_transform) {
  if (!replica.view_plan_transforms() || replica.skip_view_transform() == skip_view_transform) {
    return absl::OkStatus();
  }
  auto placement = [](bool client) { return client ? "client" : "server"; };
  return absl::FailedPreconditionError(
      absl::StrCat("view ", replica.key().view_id.value_or(""), " is held here with ",
                   placement(replica.skip_view_transform()),
                   " transform placement; a request with ", placement(skip_view_transform),
                   " transform placement cannot be served from it until it is unloaded"));
}

MaterializationService::MaterializationService(MaterializationDeps deps) : deps_(std::move(deps)) {
  CHECK(deps_.replica_registry != nullptr) << "MaterializationDeps.replica_registry is required";
  CHECK(deps_.pinned_pool != nullptr) << "MaterializationDeps.pinned_pool is required";
  CHECK(deps_.async_runtime != nullptr) << "MaterializationDeps.async_runtime is required";
}

MaterializationService::~MaterializationService() = default;

absl::StatusOr<ReplicaHandle> MaterializationService::materialize_replica(
    const ResolvedMaterializeRequest& request) {
  absl::StatusOr<ReplicaHandle> served = serve_(request);
  if (!served.ok() || !request.hints.variant.has_value()) return served;
  // A request that lost the key to another one (a load that found it registered meanwhile) is
  // handed the winner's replica: it must hold the layout this request asked for.
  absl::StatusOr<ReplicaPtr> held = deps_.replica_registry->find(served->key);
  if (held.ok()) {
    if (absl::Status s =
            check_view_transform_placement(**held, request.hints.skips_view_transform());
        !s.ok()) {
      return s;
    }
  }
  return served;
}

absl::StatusOr<ReplicaHandle> MaterializationService::serve_(
    const ResolvedMaterializeRequest& request) {
  absl::StatusOr<ReplicaHandle> reused = reuse_(request);
  if (!absl::IsNotFound(reused.status())) return reused;
  absl::StatusOr<ReplicaHandle> copied = local_cpu_copy_(request);
  if (!absl::IsNotFound(copied.status())) return copied;
  switch (request.mode) {
    case MaterializeMode::kAuto:
      return auto_(request);
    case MaterializeMode::kCopyOnly:
      return copy_only_(request);
    case MaterializeMode::kLoadOnly:
      return load_from_disk(request);
  }
  return absl::InternalError("Invalid MaterializeMode");
}

absl::StatusOr<ReplicaHandle> MaterializationService::reuse_(
    const ResolvedMaterializeRequest& request) {
  absl::StatusOr<ReplicaPtr> found = deps_.replica_registry->find(request.dst_key);
  if (!found.ok()) return found.status();
  replica::Replica& replica = **found;
  if (absl::Status s =
          check_view_transform_placement(replica, request.hints.skips_view_transform());
      !s.ok()) {
    return s;
  }
  // Bytes that have not passed their check yet are served to nobody (they may still fail it): the
  // request goes on (a disk ingestion joins the pending one and verifies for itself).
  if (replica.verification_pending()) {
    return absl::NotFoundError("reuse replica awaits verification; falling back");
  }
  // A replica that only explicit loads fill (views built from local replicas, copy targets)
  // cannot refill a location that lost its memory: that is rebuilt, not handed out (handed out,
  // the key would never hold bytes again until the daemon restarts).
  if (!replica.reloadable()) {
    if (holds_no_memory(replica.get_memory_state(request.target_location))) {
      return absl::NotFoundError("reuse replica holds no memory; rebuilding");
    }
  }
  // A GPU replica that lost its memory (unloaded) is refilled from a loaded host replica of the
  // artifact when there is one, as a GPU replica never made is: its own refill would read the
  // disk again for bytes the host already holds checked. Only bytes as checked as the refill
  // needs: a replica whose bytes once passed their check takes host bytes that passed theirs;
  // copied from host bytes loaded without one, it came back unchecked (or with the changed bytes
  // its checked reload would have refused).
  const bool needs_check = refill_needs_check(replica, request.target_location);
  if (request.mode == MaterializeMode::kAuto && is_gpu(request) &&
      holds_no_memory(replica.get_memory_state(MemoryLocation::kGpu))) {
    ReplicaPtr host = find_loaded_source_(request, DeviceKey::Kind::kCpu);
    if (host != nullptr && (!needs_check || host->bytes_verified(MemoryLocation::kCpu))) {
      return absl::NotFoundError("reuse replica holds no memory; copying the loaded host replica");
    }
  }
  if (needs_check) {
    return refill_checked_(request, replica);
  }
  uint32_t streams = static_cast<uint32_t>(std::max(1, deps_.load.io_threads));
  if (const uint32_t cap = loading::load_stream_cap(request.hints); cap != 0 && cap < streams) {
    streams = cap;
  }
  // The load goes on by itself; reuse never waits for it.
  (void)replica.ensure_loaded_async(
      request.target_location, static_cast<int>(streams), gpu_index(request),
      loading::host_load_readers(deps_.load.io_threads, request.hints));
  if (is_gpu(request) &&
      replica.get_memory_state(MemoryLocation::kGpu) == MemoryState::kAllocated &&
      replica.get_memory_state(MemoryLocation::kCpu) != MemoryState::kLoaded) {
    return absl::NotFoundError("reuse replica has no loaded CPU source; falling back");
  }
  std::shared_ptr<replica::Replica::StatusSignal> ready =
      replica.ready_signal(request.target_location);
  if (ready != nullptr && ready->ready()) {
    const absl::Status outcome = *ready->wait_for(absl::ZeroDuration());
    if (absl::IsFailedPrecondition(outcome) || absl::IsNotFound(outcome)) {
      return absl::NotFoundError(outcome.message());
    }
    if (!outcome.ok()) return outcome;
  }
  // A checked refill that began after the first look may have loaded bytes it has not checked yet.
  if (replica.verification_pending()) {
    return absl::NotFoundError("reuse replica awaits verification; falling back");
  }
  return make_handle_(request, replica, std::move(ready), kSourceLocalReplica);
}

absl::StatusOr<ReplicaHandle> MaterializationService::refill_checked_(
    const ResolvedMaterializeRequest& request, const replica::Replica& replica) {
  // Without a directory of its own (a peer's replica) the request goes on to a load that finds
  // its source again and checks what it brings.
  if (replica.disk_artifact_dir().empty()) {
    return absl::NotFoundError("reuse replica must be refilled through a checked load");
  }
  // The replica's own directory: its loader reads that one, whatever the request names.
  loading::DiskSource source;
  source.path = replica.disk_artifact_dir();
  ResolvedMaterializeRequest refill = request;
  if (refill.hints.resolved_disk.has_value()) {
    // Facts learned about another directory are not this one's.
    std::optional<fs::path> named;
    if (request.disk_source.has_value()) {
      absl::StatusOr<fs::path> dir =
          loading::resolve_artifact_directory(request.disk_source->path, deps_.storage_path);
      if (dir.ok()) named = *std::move(dir);
    }
    if (named != fs::path(source.path).lexically_normal()) refill.hints.resolved_disk.reset();
  }
  VLOG(1) << "reuse of " << request.dst_key << " refills its memory through a checked load from "
          << source.path.string();
  return ingest_from_disk_(refill, std::move(source));
}

MaterializationService::ReplicaPtr MaterializationService::find_loaded_source_(
    const ResolvedMaterializeRequest& request, DeviceKey::Kind kind) {
  const MemoryLocation location =
      kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
  for (const loading::ReplicaKey& key :
       deps_.replica_registry->find_by_artifact(request.canonical_artifact_id)) {
    if (key.device.kind != kind || key.view_id != request.requested_view_id) continue;
    absl::StatusOr<ReplicaPtr> candidate = deps_.replica_registry->find(key);
    // A copy of bytes still being verified would carry them on unchecked.
    if (!candidate.ok() || (*candidate)->verification_pending()) continue;
    // A view held in the other transform layout would be copied on as this request's bytes.
    if (!check_view_transform_placement(**candidate, request.hints.skips_view_transform()).ok()) {
      continue;
    }
    if ((*candidate)->get_memory_state(location) != MemoryState::kLoaded) continue;
    if (kind == DeviceKey::Kind::kCpu) {
      std::vector<void*> pointers = (*candidate)->get_pointer(MemoryLocation::kCpu);
      if (pointers.empty() || pointers[0] == nullptr) continue;
    }
    return *std::move(candidate);
  }
  return nullptr;
}

absl::StatusOr<MaterializationService::ReplicaPtr> MaterializationService::create_copy_target_(
    const ResolvedMaterializeRequest& request, const replica::Replica& source, uint64_t size) {
  replica::ReplicaConfig config;
  // No source of its own: its bytes come only from the copy.
  config.source = InlineBufferSource{nullptr, size};
  config.replica_id = request.canonical_artifact_id;
  config.device_type = DeviceKey::Kind::kGpu;
  config.local_device_id = request.target_device.device_id;
  config.pinned_pool = deps_.pinned_pool;
  config.async_runtime = deps_.async_runtime;
  config.uma_chunk_bytes = deps_.load.artifact_chunk_bytes;
  config.expected_size_bytes = size;
  config.transfer_options.pinned_wait_ms = static_cast<uint64_t>(deps_.load.pinned_wait_ms());
  config.staging_chunk_count = std::max<uint64_t>(1, deps_.streaming_buffer_chunks);
  config.view_id = request.requested_view_id;
  config.view_plan = source.view_plan();
  config.skip_view_transform = source.skip_view_transform();  // it holds the source's layout
  config.byte_mapping = deps_.load_options.byte_mapping;
  config.strategy = deps_.load_options.strategy;
  absl::StatusOr<std::unique_ptr<replica::Replica>> made = replica::Replica::create(config);
  if (!made.ok()) return made.status();
  return ReplicaPtr(std::move(*made));
}

absl::Status MaterializationService::copy_cpu_into_gpu_(const ResolvedMaterializeRequest& request,
                                                        replica::Replica& source,
                                                        replica::Replica& destination) {
  std::vector<void*> host = source.get_pointer(MemoryLocation::kCpu);
  if (host.empty() || host[0] == nullptr) {
    return absl::FailedPreconditionError("CPU source pointer unavailable for local CPU copy");
  }
  if (destination.get_memory_state(MemoryLocation::kGpu) == MemoryState::kLoaded) {
    return absl::OkStatus();
  }
  if (absl::Status s = destination.release_memory(MemoryLocation::kGpu);
      !s.ok() && !absl::IsNotFound(s)) {
    return s;
  }
  replica::ReplicaLoadController& controller = *destination.load_controller();
  if (absl::Status s = controller.allocate_memory(MemoryLocation::kGpu); !s.ok()) return s;
  std::vector<void*> device = controller.get_pointer(MemoryLocation::kGpu);
  if (device.empty() || device[0] == nullptr) {
    return absl::FailedPreconditionError("GPU pointer unavailable for local CPU copy");
  }
  const uint64_t size = controller.artifact_size();
  // Bytes copied from memory that passed its check, through a copy that completed, are as checked
  // as their source; a source whose mark changed meanwhile (refilled, retired) vouches for nothing.
  const bool source_verified = source.bytes_verified(MemoryLocation::kCpu);
  if (size != 0) {
    const uint64_t slice = deps_.pinned_pool->chunk_size();
    if (slice == 0) return absl::FailedPreconditionError("Pinned buffer pool slice size is zero");
    uint64_t chunks = (size + slice - 1) / slice;
    chunks = std::min(chunks, std::max<uint64_t>(1, deps_.streaming_buffer_chunks));
    chunks = std::max<uint64_t>(1, std::min(chunks, deps_.pinned_pool->total_slices()));
    auto buffer =
        std::make_shared<common::memory::StreamingPinnedBuffer>(chunks, slice, deps_.pinned_pool);
    if (absl::Status s = buffer->initialize(std::chrono::milliseconds(deps_.load.pinned_wait_ms()),
                                            source.key().artifact_id);
        !s.ok()) {
      return s;
    }
    if (absl::Status s = replica::perform_copy_cpu_to_gpu_streaming(
            request.target_device.device_id, buffer, device[0], size, host[0],
            source.load_controller()->memory_authority(), source.key());
        !s.ok()) {
      return s;
    }
  }
  if (absl::Status s = destination.mark_loaded(MemoryLocation::kGpu); !s.ok()) return s;
  if (source_verified && source.bytes_verified(MemoryLocation::kCpu)) {
    destination.mark_bytes_verified(MemoryLocation::kGpu);
  }
  destination.signal_ready(MemoryLocation::kGpu, absl::OkStatus());
  return absl::OkStatus();
}

absl::StatusOr<ReplicaHandle> MaterializationService::local_cpu_copy_(
    const ResolvedMaterializeRequest& request) {
  if (request.mode != MaterializeMode::kAuto) {
    return absl::NotFoundError("Local CPU copy only applies to AUTO materialization");
  }
  if (!is_gpu(request)) return absl::NotFoundError("Local CPU copy requires a GPU target");
  if (request.canonical_artifact_id.empty()) {
    return absl::NotFoundError("Local CPU copy requires a canonical artifact id");
  }
  ReplicaPtr source = find_loaded_source_(request, DeviceKey::Kind::kCpu);
  if (source == nullptr) return absl::NotFoundError("No suitable CPU replica for local copy");
  absl::StatusOr<uint64_t> size = source->artifact_size();
  if (!size.ok()) return size.status();

  absl::StatusOr<ReplicaPtr> existing = deps_.replica_registry->find(request.dst_key);
  if (existing.ok()) {
    // A destination still being verified is not written under its ingestion: the digest would
    // cover bytes that change under it.
    if ((*existing)->verification_pending()) {
      return absl::NotFoundError("Local CPU copy destination awaits verification");
    }
    // A registered replica whose copy failed holds no bytes anyone may read: its waiters learn
    // the failure and it goes, as a failed copy target does. Kept registered, it would answer
    // every later request for the key with that old failure (nothing can refill it) while its
    // GPU memory stays taken.
    if (absl::Status s = copy_cpu_into_gpu_(request, *source, **existing); !s.ok()) {
      LOG(WARNING) << "Local CPU copy into " << request.dst_key << " failed; retiring it: " << s;
      (*existing)->signal_ready(MemoryLocation::kGpu, s);
      retire_(request.dst_key, **existing);
      return s;
    }
    return make_handle_(request, **existing, (*existing)->ready_signal(request.target_location),
                        kSourceLocalReplica);
  }
  if (!absl::IsNotFound(existing.status())) return existing.status();

  absl::StatusOr<ReplicaPtr> created = create_copy_target_(request, *source, *size);
  if (!created.ok()) return created.status();
  // Not registered until its bytes are there; a failed copy drops it with the last reference.
  if (absl::Status s = copy_cpu_into_gpu_(request, *source, **created); !s.ok()) return s;
  absl::Status registered = deps_.replica_registry->register_instance(request.dst_key, *created);
  if (absl::IsAlreadyExists(registered)) return reuse_(request);
  if (!registered.ok()) return registered;
  return make_handle_(request, **created, (*created)->ready_signal(request.target_location),
                      kSourceLocalReplica);
}

absl::StatusOr<ReplicaHandle> MaterializationService::copy_only_(
    const ResolvedMaterializeRequest& request) {
  if (!is_gpu(request)) {
    return absl::InvalidArgumentError("COPY_ONLY mode requires a GPU target device");
  }
  if (request.canonical_artifact_id.empty()) {
    return absl::InvalidArgumentError(
        "COPY_ONLY requires hints.artifact_id (canonical artifact identifier)");
  }
  ReplicaPtr source = find_loaded_source_(request, DeviceKey::Kind::kGpu);
  if (source == nullptr) {
    return absl::FailedPreconditionError(
        absl::StrCat("No suitable source instance for COPY_ONLY mode (artifact_id=",
                     request.canonical_artifact_id,
                     ", view_id=", request.requested_view_id.value_or("<none>"), ")"));
  }
  absl::StatusOr<uint64_t> size = source->artifact_size();
  if (!size.ok()) return size.status();
  absl::StatusOr<ReplicaPtr> created = create_copy_target_(request, *source, *size);
  if (!created.ok()) return created.status();
  replica::Replica& target = **created;

  absl::Status registered = deps_.replica_registry->register_instance(request.dst_key, *created);
  if (absl::IsAlreadyExists(registered)) {
    VLOG(1) << "Replica already present for COPY_ONLY dst_key (will reuse existing instance): "
            << request.dst_key;
    return reuse_(request);
  }
  if (!registered.ok()) return registered;

  // The copy's outcome is the new replica's own GPU ready signal, so that a later reuse of the
  // key sees it too: with a fresh signal the registered replica's own would stay pending for
  // ever, and every later reuse would hand out a handle whose wait never ends. A replica whose
  // copy failed does not stay registered: nothing can refill it, so every later request for the
  // key would get the old failure while its GPU memory stays taken.
  const absl::Status copied = target.copy_from(*source);
  target.signal_ready(MemoryLocation::kGpu, copied);
  if (!copied.ok()) {
    LOG(WARNING) << "COPY_ONLY copy into " << request.dst_key << " failed; retiring it: " << copied;
    retire_(request.dst_key, target);
  }
  return make_handle_(request, target, target.ready_signal(MemoryLocation::kGpu),
                      kSourceLocalReplica);
}

void MaterializationService::retire_(const loading::ReplicaKey& key, replica::Replica& replica) {
  if (deps_.retire_replica) {
    if (absl::Status s = deps_.retire_replica(key); !s.ok()) {
      LOG(WARNING) << "Retiring " << key << " failed: " << s;
    }
    return;
  }
  absl::StatusOr<ReplicaPtr> registered = deps_.replica_registry->find(key);
  if (registered.ok() && registered->get() == &replica) deps_.replica_registry->remove(key);
  if (absl::Status s = replica.release_memory(MemoryLocation::kGpu); !s.ok()) {
    LOG(WARNING) << "Releasing the GPU memory of " << key << " failed: " << s;
  }
}

absl::StatusOr<ReplicaHandle> MaterializationService::auto_(
    const ResolvedMaterializeRequest& request) {
  const std::string& id = request.canonical_artifact_id;
  if (artifact_id::classify(id) != artifact_id::ArtifactIdKind::kUnknown) {
    if (auto valid = artifact_id::validate_artifact_id(id); !valid.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "AUTO materialize_replica requires a canonical artifact_id starting with mi2:, cgid:, "
          "or msa1:. ",
          "Provide MaterializeHints.artifact_id or VariantIdentity.canonical_artifact_id. "
          "Details: ",
          valid.status().message()));
    }
  }
  const bool disk_possible = request.hints.allow_disk && request.disk_source.has_value();
  if (deps_.auto_callback) {
    absl::StatusOr<ReplicaHandle> routed = deps_.auto_callback(request);
    if (routed.ok() || !disk_possible) return routed;
    if (deps_.callback_owns_disk_fallback == 1) {
      // Verbose, not WARNING: the failure goes back as the request's answer, whose refusal line
      // names it with the code the caller gets; a WARNING here made one refusal two lines.
      VLOG(1) << "Materialize AUTO callback failed (callback owns disk fallback): "
              << routed.status();
      return routed;
    }
    LOG(WARNING) << "Materialize AUTO callback failed: " << routed.status()
                 << "; falling back to disk load";
    return load_from_disk(request);
  }
  if (disk_possible) return load_from_disk(request);
  if (request.disk_source.has_value()) {
    return absl::FailedPreconditionError("source_policy disallows disk fallback");
  }
  return absl::FailedPreconditionError(
      "AUTO materialize_replica requires a canonical artifact identifier (mi2: or cgid:) with "
      "Global Store routing or an explicit disk source");
}

absl::StatusOr<ReplicaHandle> MaterializationService::load_from_disk(
    const ResolvedMaterializeRequest& request) {
  if (!request.hints.allow_disk) {
    return absl::InvalidArgumentError("source_policy disallows disk ingestion");
  }
  if (!request.disk_source.has_value()) {
    return absl::InvalidArgumentError(
        "LOAD_ONLY materialize paths require a disk source for disk ingestion");
  }
  return ingest_from_disk_(request, *request.disk_source);
}

absl::StatusOr<ReplicaHandle> MaterializationService::ingest_from_disk_(
    const ResolvedMaterializeRequest& request, loading::DiskSource source) {
  const bool content_addressed = artifact_id::is_mi2(request.canonical_artifact_id);
  if (content_addressed) {
    // The descriptor of the directory the ingestion will read, opened beneath the storage path
    // as the ingestion opens it: not one the working directory happens to hold, nor one a link
    // swapped in leads to.
    absl::StatusOr<common::PathBeneath> dir =
        loading::open_artifact_directory(source.path, deps_.storage_path);
    if (absl::IsNotFound(dir.status()) || absl::IsFailedPrecondition(dir.status())) {
      // No directory there (or a file where it should be): no descriptor either.
      absl::StatusOr<fs::path> named =
          loading::resolve_artifact_directory(source.path, deps_.storage_path);
      return absl::FailedPreconditionError(
          absl::StrCat("artifact_descriptor.json required for content-addressed load: ",
                       ((named.ok() ? *named : source.path) / kDescriptorFile).string()));
    }
    if (!dir.ok()) return dir.status();
    if (absl::Status s = check_content_addressed_descriptor(fs::path(dir->fd_path()),
                                                            request.canonical_artifact_id);
        !s.ok()) {
      return dir->named(s);
    }
  }
  source.content_addressed = content_addressed;
  loading::MemoryTarget target;
  target.location = is_gpu(request) ? MemoryLocation::kGpu : MemoryLocation::kCpu;
  target.device_id = request.target_device.device_id;
  if (!deps_.disk_ingest) {
    return absl::FailedPreconditionError("MaterializationDeps.disk_ingest is not set");
  }
  absl::StatusOr<ReplicaHandle> handle =
      deps_.disk_ingest(request.canonical_artifact_id, source, target, request.hints);
  if (handle.ok() && handle->source == 0) handle->source = kSourceDisk;
  return handle;
}

ReplicaHandle make_replica_handle(const loading::ReplicaKey& key, replica::Replica& replica,
                                  MemoryLocation location) {
  ReplicaHandle handle;
  handle.key = key;
  handle.ready = replica.ready_signal(location);
  handle.cpu_state = replica.get_memory_state(MemoryLocation::kCpu);
  handle.gpu_state = replica.get_memory_state(MemoryLocation::kGpu);
  handle.source = kSourceLocalReplica;
  replica::ReplicaLoadController& controller = *replica.load_controller();
  if (location == MemoryLocation::kGpu) {
    std::vector<void*> pointers = controller.get_pointer(MemoryLocation::kGpu);
    if (!pointers.empty()) handle.gpu_ptr = reinterpret_cast<uint64_t>(pointers[0]);
    if (absl::StatusOr<cuda::cudaIpcMemHandle_t> ipc = controller.gpu_memory(); ipc.ok()) {
      handle.cuda_ipc_handle = cuda::copy_ipc_handle(*ipc);
    }
  } else if (controller.memory_authority() != nullptr) {
    absl::StatusOr<replica::CpuMemfdRegion> region =
        controller.memory_authority()->get_cpu_memfd_region(replica.key());
    if (region.ok()) handle.cpu_memfd_region = *region;
  }
  return handle;
}

ReplicaHandle MaterializationService::make_handle_(
    const ResolvedMaterializeRequest& request, replica::Replica& replica,
    std::shared_ptr<common::ReadySignal<absl::Status>> ready, uint8_t source) const {
  ReplicaHandle handle = make_replica_handle(request.dst_key, replica, request.target_location);
  handle.ready = std::move(ready);
  handle.source = source;
  // A replica served again keeps what its load's check said of the bytes it still holds.
  handle.verified = replica.bytes_verified(request.target_location);
  replica::ReplicaLoadController& controller = *replica.load_controller();
  const std::optional<materialization::view::CompactViewPlan>& plan = replica.view_plan();
  if (plan.has_value() && !plan->is_identity) {
    handle.view_index_text = plan->index_json;
    if (plan->total_bytes != 0 && request.hints.need_view_data_hash &&
        deps_.view_hash_computer != nullptr &&
        replica.get_memory_state(request.target_location) == MemoryState::kLoaded) {
      replica::ReplicaViewMemory memory(controller);
      handle.view_data_hash =
          hash_replica_view(*deps_.view_hash_computer, memory, request.target_location,
                            plan->total_bytes, gpu_index(request));
    }
  }
  return handle;
}

}  // namespace marrowgate::store::runtime::ingestion
