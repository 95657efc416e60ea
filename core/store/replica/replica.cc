#include "core/store/replica/replica.h"

// Protocol of ensure_loaded_async: under mutex_ a failed location is reset, then the state and
// the location's signal slot decide: join, answer, or start a load with a new signal (allocation
// and source choice still under mutex_). The byte stream is prepared and the load started with
// mutex_ released; its outcome completes the signal on the runtime's serial executor, and a
// completion that its executor drops completes the signal with Cancelled, so no waiter hangs.

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"
#include "core/store/materialization/dataplane/view/view_plan_source.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/transfer_service.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::replica {

using common::Future;
using common::Try;
using common::Unit;
using common::memory::MemoryLocation;

namespace {

std::string loc(MemoryLocation location) { return common::memory::to_string(location); }

// A pin of the loaded host region at `base`, which keeps its pages while they are read outside
// the replica's mutex: a retire or release meanwhile frees nothing under the reader.
absl::StatusOr<std::shared_ptr<const void>> hold_loaded_host(
    const ReplicaLoadController& controller, const void* base) {
  absl::StatusOr<ReplicaLoadController::HeldHostBytes> held =
      controller.hold_host_bytes(/*loaded_only=*/true);
  if (!held.ok() || held->base != base) {
    return absl::InternalError("No data pointers available for loaded replica.");
  }
  return std::move(held->pin);
}

Future<Unit> status_future(absl::Status status) {
  if (status.ok()) return common::make_future(Unit{});
  return Future<Unit>::make_error_future<Unit>(std::move(status));
}

// Completes a signal once; a completion that never ran (its executor dropped it) completes the
// signal with Cancelled when it is destroyed.
struct SignalCompletion {
  std::shared_ptr<common::ReadySignal<absl::Status>> signal;
  std::string replica_id;
  bool done = false;

  void complete(absl::Status status) {
    done = true;
    const std::string text = status.ToString();
    if (!signal->set(std::move(status))) {
      LOG(WARNING) << "Replica(" << replica_id
                   << "): ready signal already completed; later outcome dropped: " << text;
    }
  }
  ~SignalCompletion() {
    if (!done && signal != nullptr) {
      complete(absl::CancelledError("load completion was dropped before it ran"));
    }
  }
};

// OK until the daemon has cancelled its loads, load_cancelled() from then on.
loader::CancellableSource::Check cancel_check(std::shared_ptr<LoadCancellation> cancellation) {
  return [cancellation = std::move(cancellation)] { return cancellation->check(); };
}

// Forwards to the source that loads the host region and reports every destination range that a
// direct write has filled; bytes read into staging buffers reach the region later and are not
// reported.
class WriteReportingSource final : public loader::ForwardingSeekableSource {
 public:
  WriteReportingSource(std::unique_ptr<loader::SeekableSource> inner,
                       Replica::HostWriteObserver observer, Replica::HostPrewriteObserver prewrite)
      : ForwardingSeekableSource(std::move(inner)),
        observer_(std::move(observer)),
        prewrite_(std::move(prewrite)) {}

  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const loader::DirectWriteGrant& grant) override {
    absl::StatusOr<uint64_t> n =
        ForwardingSeekableSource::direct_write(src_offset, dst_offset, length, observed(grant));
    if (n.ok() && *n > 0) observer_(dst_offset, *n, nullptr);
    return n;
  }
  absl::StatusOr<uint64_t> batched_direct_write(const loader::DirectWriteOp* ops, size_t count,
                                                const loader::DirectWriteGrant& grant) override {
    absl::StatusOr<uint64_t> n =
        ForwardingSeekableSource::batched_direct_write(ops, count, observed(grant));
    if (!n.ok()) return n;
    uint64_t planned = 0;
    for (size_t i = 0; i < count; ++i) planned += ops[i].length;
    // Only a batch that wrote everything says which bytes are final.
    if (*n == planned) {
      for (size_t i = 0; i < count; ++i) {
        if (ops[i].length > 0) observer_(ops[i].dst_offset, ops[i].length, nullptr);
      }
    }
    return n;
  }

 private:
  // The grant with its staged runs also reported, with their bytes, as they reach the region.
  loader::DirectWriteGrant observed(const loader::DirectWriteGrant& grant) const {
    loader::DirectWriteGrant copy = grant;
    copy.staged = [observer = &observer_, before = grant.staged](
                      uint64_t offset, const uint8_t* bytes, uint64_t length) {
      if (before) before(offset, bytes, length);
      (*observer)(offset, length, bytes);
    };
    // The observer reads the bytes it is told of and keeps nothing: the window's own will do,
    // unless it also wants them before they are written.
    copy.observed_in_place = !prewrite_.prestaged && (!grant.staged || grant.observed_in_place);
    if (prewrite_.prestaged) {
      copy.prestaged = [prewrite = &prewrite_, before = grant.prestaged](
                           uint64_t offset, const uint8_t* bytes, uint64_t length) {
        if (before) before(offset, bytes, length);
        prewrite->prestaged(offset, length, bytes);
      };
      copy.unstaged = [prewrite = &prewrite_, before = grant.unstaged](uint64_t offset,
                                                                       uint64_t length) {
        if (before) before(offset, length);
        if (prewrite->unstaged) prewrite->unstaged(offset, length);
      };
    }
    return copy;
  }

  const Replica::HostWriteObserver observer_;
  const Replica::HostPrewriteObserver prewrite_;
};

}  // namespace

std::optional<uint64_t> canonical_extent(const std::string& canonical_index_json) {
  if (canonical_index_json.empty()) return std::nullopt;
  // Parsed once, within the document bounds and the budget all parses share: an index past the
  // bounds, or one the budget cannot take now, has no extent (its tree is never built).
  absl::StatusOr<common::ParsedDocument> document =
      common::parse_json_document(canonical_index_json, "canonical index JSON");
  if (!document.ok()) return std::nullopt;
  const nlohmann::json& doc = document->value();
  if (!doc.is_object()) return std::nullopt;
  uint64_t extent = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (!v.is_array() || v.size() < 2) continue;
    // Index numbers are non-negative integers; anything else names no extent.
    if (!v[0].is_number_unsigned() || !v[1].is_number_unsigned()) return std::nullopt;
    const uint64_t offset = v[0].get<uint64_t>();
    const uint64_t size = v[1].get<uint64_t>();
    if (size > std::numeric_limits<uint64_t>::max() - offset) return std::nullopt;
    extent = std::max(extent, offset + size);
  }
  if (extent == 0) return std::nullopt;
  return extent;
}

// ---------------------------------------------------------------------------------------------
// Creation and accessors.

absl::StatusOr<std::unique_ptr<Replica>> Replica::create(ReplicaConfig config) {
  const std::string id = config.replica_id;
  VLOG(1) << "Replica::create(" << id << "): Starting creation process.";
  if (id.empty()) return absl::InvalidArgumentError("Replica identifier cannot be empty.");
  if (config.async_runtime == nullptr) {
    return absl::InvalidArgumentError("Replica requires an asynchronous runtime");
  }
  std::unique_ptr<IArtifactLoader> loader;
  MemoryLocation source_kind = MemoryLocation::kNone;
  bool peer_final_layout = false;
  try {
    if (auto* disk = std::get_if<DiskLoader::Options>(&config.source)) {
      VLOG(1) << "Replica(" << id << "): Configuring DiskLoader from path \"" << disk->artifact_dir
              << "\"";
      loader = std::make_unique<DiskLoader>(*disk);
      source_kind = MemoryLocation::kDisk;
    } else if (auto* peer = std::get_if<PeerSource>(&config.source)) {
      VLOG(1) << "Replica(" << id << "): Configuring P2PLoader from " << peer->address << ":"
              << peer->port;
      if (peer->make_loader) {
        absl::StatusOr<std::unique_ptr<IArtifactLoader>> made = peer->make_loader();
        if (!made.ok()) return made.status();
        loader = std::move(*made);
      }
      source_kind = MemoryLocation::kRemote;
      peer_final_layout = peer->bytes_in_final_layout;
    } else if (auto* inline_source = std::get_if<InlineBufferSource>(&config.source)) {
      VLOG(1) << "Replica(" << id << "): Configuring InlineBufferLoader";
      loader = std::make_unique<InlineBufferLoader>(inline_source->data, inline_source->size_bytes);
      source_kind = MemoryLocation::kCpu;
    }
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat("Failed to create loader for ", id, ": ", e.what()));
  }
  if (loader == nullptr) {
    return absl::InternalError(
        "Loader was not created due to an unexpected error or missing visitor.");
  }
  if (absl::Status s = loader->initialize(); !s.ok()) {
    LOG(ERROR) << "Replica(" << id << "): Failed to initialize loader: " << s;
    return s;
  }
  absl::StatusOr<uint64_t> loader_size = loader->size_bytes();
  if (!loader_size.ok()) {
    LOG(ERROR) << "Replica(" << id
               << "): Failed to get artifact size from loader: " << loader_size.status();
    return loader_size.status();
  }
  if (*loader_size == 0) {
    return absl::FailedPreconditionError(absl::StrCat("Replica ", id, " resolved size is 0."));
  }
  uint64_t size = *loader_size;
  if (config.view_plan.has_value()) {
    size = config.view_plan->total_bytes;
    if (size == 0) {
      return absl::FailedPreconditionError(
          absl::StrCat("Replica ", id, " view plan resolved size is 0."));
    }
  } else if (config.canonical_index_json.has_value() && config.source_index_json.has_value()) {
    if (std::optional<uint64_t> extent = canonical_extent(*config.canonical_index_json)) {
      size = *extent;
    }
  }
  if (config.expected_size_bytes.has_value() && *config.expected_size_bytes != size) {
    LOG(ERROR) << "Replica(" << id << "): Expected size " << *config.expected_size_bytes
               << " mismatches effective size " << size;
    return absl::FailedPreconditionError(
        "Artifact size mismatch between loader and config expectation.");
  }
  MG_ASSIGN_OR_RETURN(DeviceKey device,
                      replica_device_from_config(config.device_type, config.local_device_id));

  ReplicaLoadController::Options options;
  options.artifact_id = id;
  options.device = device;
  options.pinned_pool = config.pinned_pool;
  options.runtime = config.async_runtime;
  options.uma_chunk_bytes = config.uma_chunk_bytes;
  options.transfer = config.transfer_options;
  options.staging_chunk_count = config.staging_chunk_count;
  options.artifact_size = size;
  options.view_id = config.view_id;
  options.memory_tiers = config.memory_tiers;
  options.cpu_shared_memory = config.cpu_shared_memory;
  options.host_reserve = config.host_reserve;
  options.packed_host_arena = config.packed_host_arena;
  // A failed host reservation is returned here, never a process abort.
  MG_ASSIGN_OR_RETURN(std::shared_ptr<ReplicaLoadController> controller,
                      ReplicaLoadController::create(std::move(options)));

  std::unique_ptr<Replica> replica(new Replica());
  replica->key_ = loading::ReplicaKey{id, config.view_id, device, 0};
  replica->loader_ = std::move(loader);
  replica->load_controller_ = std::move(controller);
  replica->runtime_ = std::move(config.async_runtime);
  replica->source_kind_ = source_kind;
  if (const auto* disk = std::get_if<DiskLoader::Options>(&config.source)) {
    replica->disk_artifact_dir_ = disk->artifact_dir;
  }
  if (const auto* inline_source = std::get_if<InlineBufferSource>(&config.source)) {
    replica->reloadable_ = inline_source->data != nullptr;
  }
  replica->remote_bytes_in_final_layout_ = peer_final_layout || config.remote_bytes_in_final_layout;
  replica->view_plan_ = std::move(config.view_plan);
  replica->canonical_index_json_ = std::move(config.canonical_index_json);
  replica->source_index_json_ = std::move(config.source_index_json);
  replica->collective_group_ = std::move(config.collective_group);
  replica->variant_ = std::move(config.variant);
  replica->skip_view_transform_ = config.skip_view_transform;
  replica->verification_pending_.store(config.verification_pending);
  {
    absl::MutexLock lock(&replica->verification_mu_);
    replica->verifying_ = config.verification_pending;
  }
  replica->byte_mapping_ = config.byte_mapping;
  replica->strategy_ = config.strategy;
  replica->execution_strategy_plan_ = std::move(config.execution_strategy_plan);
  // The plan's files are opened again for each load that reads them (batched_inputs_): kept with
  // the plan, a GPU replica's model files stayed open for the replica's whole life, outside every
  // descriptor bound, after the load that read them had ended.
  if (replica->execution_strategy_plan_.has_value()) {
    replica->execution_strategy_plan_->disk_context.reset();
  }
  return replica;
}

std::string Replica::prefix_() const { return absl::StrCat("Replica(", key_.artifact_id, "): "); }

absl::StatusOr<uint64_t> Replica::artifact_size() const {
  const uint64_t size = load_controller_->artifact_size();
  if (size == 0) return absl::FailedPreconditionError("Artifact size not set or is zero.");
  return size;
}

MemoryState Replica::get_memory_state(MemoryLocation location) const {
  absl::MutexLock lock(&mutex_);
  return load_controller_->get_state(location);
}

std::vector<void*> Replica::get_pointer(MemoryLocation location) const {
  return load_controller_->get_pointer(location);
}

std::shared_ptr<Replica::StatusSignal>* Replica::slot_locked_(MemoryLocation location) {
  if (location == MemoryLocation::kGpu) return &gpu_ready_;
  if (location == MemoryLocation::kCpu) return &cpu_ready_;
  return nullptr;
}

std::shared_ptr<Replica::StatusSignal> Replica::ready_signal(MemoryLocation location) const {
  absl::MutexLock lock(&mutex_);
  if (location == MemoryLocation::kGpu) return gpu_ready_;
  if (location == MemoryLocation::kCpu) return cpu_ready_;
  return nullptr;
}

absl::Status Replica::mark_loaded(MemoryLocation location) {
  // Bytes published by hand (a copy, a registration) were checked by nobody here.
  clear_bytes_verified(location);
  return load_controller_->set_state(location, MemoryState::kLoaded);
}

void Replica::mark_bytes_verified(MemoryLocation location) {
  if (location == MemoryLocation::kCpu) cpu_bytes_verified_.store(true);
  if (location == MemoryLocation::kGpu) gpu_bytes_verified_.store(true);
  bytes_ever_verified_.store(true);
}

void Replica::clear_bytes_verified(MemoryLocation location) {
  if (location == MemoryLocation::kCpu) cpu_bytes_verified_.store(false);
  if (location == MemoryLocation::kGpu) gpu_bytes_verified_.store(false);
}

bool Replica::bytes_verified(MemoryLocation location) const {
  bool marked = false;
  if (location == MemoryLocation::kCpu) marked = cpu_bytes_verified_.load();
  if (location == MemoryLocation::kGpu) marked = gpu_bytes_verified_.load();
  // Memory the controller released by itself (eviction) and refilled is not what was checked.
  return marked && load_controller_->get_state(location) == MemoryState::kLoaded;
}

void Replica::complete_(const std::shared_ptr<StatusSignal>& signal, absl::Status status) const {
  const std::string text = status.ToString();
  if (!signal->set(std::move(status))) {
    LOG(WARNING) << prefix_() << "ready signal already completed; later outcome dropped: " << text;
  }
}

void Replica::signal_ready(MemoryLocation location, absl::Status status) {
  std::shared_ptr<StatusSignal> signal;
  {
    absl::MutexLock lock(&mutex_);
    std::shared_ptr<StatusSignal>* slot = slot_locked_(location);
    if (slot == nullptr) {
      LOG(WARNING) << prefix_() << "Invalid location for ready signal";
      return;
    }
    if (*slot == nullptr) *slot = StatusSignal::create();
    signal = *slot;
  }
  // Completed outside mutex_: a waiter's continuation may run inline and call back in.
  complete_(signal, std::move(status));
}

// ---------------------------------------------------------------------------------------------
// Loading.

absl::StatusOr<MemoryLocation> Replica::find_best_source_locked_(MemoryLocation target) const {
  const MemoryLocation other =
      target == MemoryLocation::kGpu ? MemoryLocation::kCpu : MemoryLocation::kGpu;
  if (target != MemoryLocation::kGpu && target != MemoryLocation::kCpu) {
    return absl::InvalidArgumentError("Invalid target location.");
  }
  if (load_controller_->get_state(other) == MemoryState::kLoaded) return other;
  return own_source_(target);
}

absl::StatusOr<MemoryLocation> Replica::own_source_(MemoryLocation target) const {
  switch (source_kind_) {
    case MemoryLocation::kDisk:
      return MemoryLocation::kDisk;
    case MemoryLocation::kRemote:
      return MemoryLocation::kRemote;
    case MemoryLocation::kCpu:
      // An inline buffer fills the host through its loader and the GPU from the host.
      return target == MemoryLocation::kGpu ? MemoryLocation::kCpu : MemoryLocation::kDisk;
    default:
      return absl::InternalError("Invalid original source type.");
  }
}

Future<Unit> Replica::ensure_loaded_async(MemoryLocation target, int concurrency,
                                          std::optional<int> /*unused*/, uint32_t host_readers) {
  if (target != MemoryLocation::kGpu && target != MemoryLocation::kCpu) {
    return status_future(
        absl::InvalidArgumentError("Invalid target location for ensure_loaded_async."));
  }
  std::shared_ptr<StatusSignal> signal;
  MemoryLocation source = MemoryLocation::kNone;
  std::function<void()> copy_start_hook;
  {
    absl::MutexLock lock(&mutex_);
    std::shared_ptr<StatusSignal>* slot = slot_locked_(target);
    // The reset after a failure, re-checked under mutex_ so that two callers reset once.
    if (load_controller_->get_state(target) == MemoryState::kFailed) {
      if (absl::Status s = load_controller_->release_memory(target); !s.ok()) {
        return status_future(std::move(s));
      }
      if (absl::Status s = load_controller_->set_state(target, MemoryState::kUnallocated);
          !s.ok()) {
        return status_future(std::move(s));
      }
      slot->reset();
      VLOG(1) << prefix_() << "Reset memory state from FAILED to UNALLOCATED for " << loc(target)
              << ".";
    }
    switch (load_controller_->get_state(target)) {
      case MemoryState::kLoaded:
        if (*slot != nullptr) return (*slot)->get_future();
        return status_future(absl::OkStatus());
      case MemoryState::kAllocated:
      case MemoryState::kLoading:
        if (*slot != nullptr) return (*slot)->get_future();
        return status_future(absl::InternalError("Load in progress but ready signal missing"));
      case MemoryState::kFailed:
        return status_future(absl::FailedPreconditionError("Previous operation failed."));
      case MemoryState::kUninitialized:
      case MemoryState::kUnallocated:
        break;
    }
    // The bytes about to arrive are checked by nobody unless an ingestion marks them again.
    clear_bytes_verified(target);
    signal = StatusSignal::create();
    *slot = signal;
    if (absl::Status s = load_controller_->allocate_memory(target); !s.ok()) {
      slot->reset();
      complete_(signal, std::move(s));
      return signal->get_future();
    }
    absl::StatusOr<MemoryLocation> best = find_best_source_locked_(target);
    if (!best.ok()) {
      LOG(ERROR) << prefix_() << "Failed to find best source for target " << loc(target) << ": "
                 << best.status();
      slot->reset();
      complete_(signal, best.status());
      return signal->get_future();
    }
    source = *best;
    copy_start_hook = copy_start_hook_;
  }

  Future<Unit> load;
  const bool from_other_location =
      (target == MemoryLocation::kGpu && source == MemoryLocation::kCpu) ||
      (target == MemoryLocation::kCpu && source == MemoryLocation::kGpu);
  if (from_other_location) {
    // The other location was LOADED when it was chosen; the controller checks it again, under
    // its own lock, in the step that starts the copy. A refused copy ends the load with its
    // failure and fails the location, so that nobody waits on an ALLOCATED location that no load
    // will ever finish; the next call resets it and chooses its source again.
    if (copy_start_hook) copy_start_hook();
    absl::StatusOr<Future<Unit>> copy = load_controller_->try_copy_async(source, target);
    if (copy.ok()) {
      load = *std::move(copy);
    } else {
      LOG(WARNING) << prefix_() << "copy from " << loc(source) << " to " << loc(target)
                   << " refused: " << copy.status();
      load_controller_->fail_unstarted_load(target, std::string(copy.status().message()));
      load = status_future(copy.status());
    }
  }
  if (!load.valid()) {
    if (source == MemoryLocation::kDisk || source == MemoryLocation::kRemote) {
      load = load_from_loader_(target, source, concurrency, host_readers, signal);
      if (!load.valid()) return signal->get_future();  // the signal already holds the failure
    } else {
      load = status_future(absl::InternalError("Invalid source/target combination."));
    }
  }

  auto completion = std::make_shared<SignalCompletion>();
  completion->signal = signal;
  completion->replica_id = key_.artifact_id;
  Future<Unit> done =
      std::move(load).via(runtime_->serial_executor()).then([completion](Try<Unit> result) {
        completion->complete(result.status());
      });
  (void)done;
  return signal->get_future();
}

absl::StatusOr<std::unique_ptr<loader::SeekableSource>> Replica::open_loader_source_(
    MemoryLocation target, const std::shared_ptr<StatusSignal>& signal,
    const std::shared_ptr<LoadCancellation>& cancellation) {
  const absl::Status cancelled = cancellation != nullptr ? cancellation->check() : absl::OkStatus();
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> opened =
      cancelled.ok() ? loader_->open_source()
                     : absl::StatusOr<std::unique_ptr<loader::SeekableSource>>(cancelled);
  if (!opened.ok()) {
    (void)load_controller_->release_memory(target);
    absl::MutexLock lock(&mutex_);
    std::shared_ptr<StatusSignal>* slot = slot_locked_(target);
    if (*slot == signal) slot->reset();
  }
  return opened;
}

Replica::BatchedExecutorInputs Replica::batched_inputs_(MemoryLocation target,
                                                        MemoryLocation source_kind) const {
  BatchedExecutorInputs inputs;
  if (target != MemoryLocation::kGpu || source_kind != MemoryLocation::kDisk ||
      !execution_strategy_plan_.has_value()) {
    return inputs;
  }
  const ExecutionStrategyPlan& plan = *execution_strategy_plan_;
  const bool local_batched = plan.executor == ExecutorKind::kTensorBatchedLocal;
  const bool collective =
      plan.executor == ExecutorKind::kOwnerFileCollective && plan.collective_group.has_value();
  std::shared_ptr<loader::DiskArtifactContext> files;
  if ((local_batched || collective) && plan.typed_work.has_value()) files = loader_disk_context_();
  if (local_batched && files != nullptr) {
    inputs.local_batched = LocalBatchedLoadInputs{files, *plan.typed_work, strategy_};
  } else if (collective && files != nullptr) {
    inputs.collective =
        CollectiveLoadInputs{*plan.collective_group, files, *plan.typed_work, strategy_};
  }
  inputs.plan_line = absl::StrCat(
      prefix_(), "using execution_strategy_plan executor=", executor_name(plan.executor),
      " selection_reason=", plan.selection_reason,
      " collective_selected=", inputs.collective.has_value() ? 1 : 0,
      " local_batched_selected=", inputs.local_batched.has_value() ? 1 : 0);
  return inputs;
}

std::shared_ptr<loader::DiskArtifactContext> Replica::loader_disk_context_() const {
  auto* disk = dynamic_cast<DiskLoader*>(loader_.get());
  if (disk == nullptr) return nullptr;
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context = disk->shared_context();
  if (!context.ok()) {
    // The loader's source is refused for the same reason: the load fails with it there.
    VLOG(1) << prefix_() << "no disk context for the batched executor: " << context.status();
    return nullptr;
  }
  return *std::move(context);
}

StoreEngineOptions::ByteMappingConfig Replica::load_byte_mapping_(bool host_resident) const {
  StoreEngineOptions::ByteMappingConfig config = byte_mapping_;
  if (!host_resident) return config;
  const uint32_t min_ranges = std::min<uint32_t>(config.strided_run_min_ranges, 8);
  const uint64_t min_row = std::min<uint64_t>(config.strided_min_row_len_bytes, 512);
  if (min_ranges != config.strided_run_min_ranges || min_row != config.strided_min_row_len_bytes) {
    config.strided_run_min_ranges = min_ranges;
    config.strided_min_row_len_bytes = min_row;
    VLOG(1) << prefix_()
            << "relaxing strided thresholds for mmap-capable disk source min_ranges=" << min_ranges
            << " min_row_len_bytes=" << min_row;
  }
  return config;
}

absl::Status Replica::canonicalize_source_(std::unique_ptr<loader::SeekableSource>& source,
                                           const StoreEngineOptions::ByteMappingConfig& config,
                                           bool host_resident, bool& view_folded) const {
  std::optional<uint64_t> extent = canonical_extent(*canonical_index_json_);
  if (!extent.has_value()) {
    return absl::FailedPreconditionError("canonical index total_size is unavailable");
  }
  absl::StatusOr<loader::ByteRangeMap> map = loader::byte_range_map_from_canonical_and_source_index(
      *canonical_index_json_, *source_index_json_, *extent);
  if (!map.ok()) return map.status();
  if (view_plan_.has_value() && !view_plan_->is_identity) {
    map = loader::compose_byte_range_maps(view_plan_->selection.map, *map);
    if (!map.ok()) return map.status();
    view_folded = true;
  }
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> program =
      loader::ByteRangeProgram::get_or_compile(
          loader::ByteRangeProgramKey(config, "replica_disk_canonicalize"), *map);
  if (!program.ok()) return program.status();
  loader::ByteRangeMappedSource::Options options;
  options.path = "replica_disk_canonicalize";
  options.enable_direct_write = config.enable_direct_write_at;
  if (host_resident) {
    options.direct_gather_min_row_len_bytes = 512;
    options.direct_gather_min_bytes = 256 << 10;
    options.direct_gather_max_rows = std::numeric_limits<int64_t>::max();
    VLOG(1) << prefix_()
            << "relaxing direct_gather thresholds for mmap-capable disk source "
               "min_row_len_bytes=512 min_total_bytes=262144 max_rows_touched="
            << std::numeric_limits<int64_t>::max();
  }
  std::vector<std::shared_ptr<loader::SeekableSource>> sources;
  sources.push_back(std::shared_ptr<loader::SeekableSource>(std::move(source)));
  absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> mapped =
      loader::ByteRangeMappedSource::Create(std::move(*map), std::move(*program),
                                            std::move(sources), std::move(options));
  if (!mapped.ok()) return mapped.status();
  source = std::move(*mapped);
  return absl::OkStatus();
}

bool Replica::view_plan_transforms() const {
  return view_plan_.has_value() && !view_plan_->is_identity && view_plan_->transform.enabled &&
         !view_plan_->transform.tensors.empty();
}

std::function<absl::Status()> Replica::view_transform_(MemoryLocation target) const {
  if (!view_plan_transforms() || skip_view_transform_) return {};
  std::shared_ptr<ReplicaLoadController> controller = load_controller_;
  const int32_t device = target == MemoryLocation::kGpu ? key_.device.device_id : -1;
  return [controller, plan = view_plan_->transform, target, device]() {
    // The transform runs while the location is LOADING, when get_pointer hides the host
    // region: take the region's base from the authority.
    void* base = nullptr;
    if (target == MemoryLocation::kCpu) {
      base = controller->memory_authority()->cpu_base(controller->replica_key());
    } else if (std::vector<void*> p = controller->get_pointer(target); !p.empty()) {
      base = p[0];
    }
    if (base == nullptr) {
      return absl::FailedPreconditionError(
          "View transform requires loaded memory, but no pointer is available");
    }
    return loader::execute_transform(plan, target, base, controller->artifact_size(), device);
  };
}

void Replica::observe_host_writes_(std::unique_ptr<loader::SeekableSource>& source) {
  HostWriteObserver observer;
  HostPrewriteObserver prewrite;
  {
    absl::MutexLock lock(&mutex_);
    observer = host_write_observer_;
    prewrite = host_prewrite_observer_;
  }
  if (observer) {
    source = std::make_unique<WriteReportingSource>(std::move(source), std::move(observer),
                                                    std::move(prewrite));
  }
}

Future<Unit> Replica::load_from_loader_(MemoryLocation target, MemoryLocation source_kind,
                                        int concurrency, uint32_t host_readers,
                                        const std::shared_ptr<StatusSignal>& signal) {
  auto fail_keep_slot = [&](absl::Status s) {
    complete_(signal, std::move(s));
    return Future<Unit>();
  };
  std::shared_ptr<LoadCancellation> cancellation;
  {
    absl::MutexLock lock(&mutex_);
    cancellation = load_cancellation_;
  }
  // Before the source: the batched executor's files are the ones the source then reads (the
  // loader's context while the inputs hold it), not a second opening of them. The plan's line
  // waits for the source: a load whose source does not open followed no plan.
  BatchedExecutorInputs batched = batched_inputs_(target, source_kind);
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> opened =
      open_loader_source_(target, signal, cancellation);
  if (!opened.ok()) return fail_keep_slot(opened.status());
  if (!batched.plan_line.empty()) LOG(INFO) << batched.plan_line;
  std::unique_ptr<loader::SeekableSource> source = std::move(*opened);
  const bool host_resident = source_kind == MemoryLocation::kDisk && source->host_data() != nullptr;
  const StoreEngineOptions::ByteMappingConfig config = load_byte_mapping_(host_resident);

  const bool non_identity_view = view_plan_.has_value() && !view_plan_->is_identity;
  std::function<absl::Status()> transform;
  const bool unchanged_peer_bytes =
      source_kind == MemoryLocation::kRemote && remote_bytes_in_final_layout_;
  // A collective load reads the files itself, but a group that does not form falls back to the
  // generic executor on this source: it gets the canonical layout and the view's transform as any
  // generic load does. Handed the file as it lies, the fallback would write the file's order
  // where the canonical (or view) layout belongs: wrong bytes.
  if (!unchanged_peer_bytes) {
    const bool local_batched = batched.local_batched.has_value();
    bool view_folded = false;
    if (!local_batched && canonical_index_json_.has_value() && source_index_json_.has_value()) {
      absl::Status canonical = canonicalize_source_(source, config, host_resident, view_folded);
      if (!canonical.ok()) return fail_keep_slot(std::move(canonical));
    }
    if (!local_batched && non_identity_view && !view_folded) {
      absl::StatusOr<std::unique_ptr<loader::SeekableSource>> view =
          loader::make_view_plan_source(std::move(source), view_plan_->selection, config);
      if (!view.ok()) return fail_keep_slot(view.status());
      source = std::move(*view);
    }
    transform = view_transform_(target);
  }
  if (target == MemoryLocation::kCpu && !transform) observe_host_writes_(source);
  if (cancellation != nullptr) {
    // The local batched executor reads the files itself: it is given the same check.
    if (batched.local_batched.has_value())
      batched.local_batched->cancel_check = cancel_check(cancellation);
    source = std::make_unique<loader::CancellableSource>(std::move(source),
                                                         cancel_check(std::move(cancellation)));
  }
  // One read in flight per stream left a host load from disk far below the disk and the cores.
  if (target == MemoryLocation::kCpu && source_kind == MemoryLocation::kDisk &&
      source->supports_direct_write() && host_readers > static_cast<uint32_t>(concurrency)) {
    concurrency =
        static_cast<int>(std::min<uint32_t>(host_readers, std::numeric_limits<int>::max()));
  }
  return load_controller_->ensure_loaded_async(
      std::move(source), target, concurrency, std::move(transform), std::nullopt,
      execution_strategy_plan_, std::move(batched.collective), std::move(batched.local_batched));
}

void Replica::set_load_cancellation(std::shared_ptr<LoadCancellation> cancellation) {
  absl::MutexLock lock(&mutex_);
  load_cancellation_ = std::move(cancellation);
}

void Replica::set_copy_start_hook_for_testing(std::function<void()> hook) {
  absl::MutexLock lock(&mutex_);
  copy_start_hook_ = std::move(hook);
}

void Replica::set_host_write_observer(HostWriteObserver observer, HostPrewriteObserver prewrite) {
  absl::MutexLock lock(&mutex_);
  host_write_observer_ = std::move(observer);
  host_prewrite_observer_ = std::move(prewrite);
}

absl::Status Replica::release_memory(MemoryLocation location) {
  absl::MutexLock lock(&mutex_);
  VLOG(2) << prefix_() << "Releasing memory for " << loc(location);
  clear_bytes_verified(location);
  MG_RETURN_IF_ERROR(load_controller_->release_memory(location));
  const MemoryState state = load_controller_->get_state(location);
  std::shared_ptr<StatusSignal>* slot = slot_locked_(location);
  if ((state == MemoryState::kUninitialized || state == MemoryState::kUnallocated) &&
      slot != nullptr && *slot != nullptr) {
    VLOG(2) << prefix_() << "Resetting ready signal for released location " << loc(location);
    slot->reset();
  }
  return absl::OkStatus();
}

void Replica::set_verification_pending(bool pending) {
  absl::MutexLock lock(&verification_mu_);
  verification_pending_.store(pending);
  if (!pending) verifying_ = false;
}

absl::Status Replica::pass_verification() {
  absl::MutexLock lock(&verification_mu_);
  if (verification_cancelled_) {
    return absl::AbortedError(absl::StrCat("replica ", key_.to_string(),
                                           " was retired while its bytes were being verified"));
  }
  verification_pending_.store(false);
  verifying_ = false;
  return absl::OkStatus();
}

void Replica::cancel_verification() {
  absl::MutexLock lock(&verification_mu_);
  if (!verification_pending_.load()) return;
  verification_cancelled_ = true;
  verifying_ = false;
}

bool Replica::verification_cancelled() const {
  absl::MutexLock lock(&verification_mu_);
  return verification_cancelled_;
}

bool Replica::begin_reverification() {
  absl::MutexLock lock(&verification_mu_);
  if (verification_pending_.load() || verification_cancelled_) return false;
  verification_pending_.store(true);
  verifying_ = true;
  return true;
}

void Replica::begin_verification_attempt() {
  absl::MutexLock lock(&verification_mu_);
  if (verification_pending_.load() && !verification_cancelled_) verifying_ = true;
}

void Replica::end_verification_attempt() {
  absl::MutexLock lock(&verification_mu_);
  verifying_ = false;
}

absl::Status Replica::wait_verification(absl::Duration timeout) const {
  if (!verification_pending_.load()) return absl::OkStatus();
  absl::MutexLock lock(&verification_mu_);
  ++verification_waiters_;
  const bool settled = verification_mu_.AwaitWithTimeout(
      absl::Condition(
          +[](const bool* verifying) { return !*verifying; }, &verifying_),
      timeout);
  --verification_waiters_;
  if (!verification_pending_.load()) return absl::OkStatus();
  if (settled) return absl::FailedPreconditionError("replica verification ended without passing");
  return absl::DeadlineExceededError("replica verification still pending");
}

bool Replica::await_verification_waiter_for_testing(absl::Duration timeout) const {
  absl::MutexLock lock(&verification_mu_);
  return verification_mu_.AwaitWithTimeout(
      absl::Condition(
          +[](int* waiters) { return *waiters > 0; }, &verification_waiters_),
      timeout);
}

absl::Status Replica::wait_until_loaded(MemoryLocation location, absl::Duration timeout) {
  VLOG(1) << prefix_() << "Waiting until loaded for " << loc(location)
          << ", timeout=" << absl::FormatDuration(timeout);
  return load_controller_->wait_for_state(location, MemoryState::kLoaded, timeout);
}

// ---------------------------------------------------------------------------------------------
// Copies, verification and remote access.

absl::Status Replica::copy_from(Replica& source) {
  if (&source == this) return absl::InvalidArgumentError("Cannot copy_from self");
  if (source.key_.device.kind != DeviceKey::Kind::kGpu ||
      key_.device.kind != DeviceKey::Kind::kGpu) {
    return absl::UnimplementedError("Replica::copy_from supports only GPU→GPU copies at present");
  }
  if (source.get_memory_state(MemoryLocation::kGpu) != MemoryState::kLoaded) {
    return absl::FailedPreconditionError("Source replica GPU memory not in LOADED state");
  }
  // A copy of bytes still awaiting their check would be LOADED, and served, unchecked.
  if (source.verification_pending()) {
    return absl::FailedPreconditionError("Source replica bytes are not verified yet");
  }
  MemoryState state = load_controller_->get_state(MemoryLocation::kGpu);
  if (state == MemoryState::kUnallocated) {
    MG_RETURN_IF_ERROR(load_controller_->allocate_memory(MemoryLocation::kGpu));
    state = load_controller_->get_state(MemoryLocation::kGpu);
  }
  if (state == MemoryState::kAllocated)
    return load_controller_->copy_from(*source.load_controller_);
  return absl::FailedPreconditionError(
      absl::StrCat("Destination GPU memory must be ALLOCATED, but is ", to_string(state)));
}

absl::StatusOr<loader::verification::VerificationInfo> Replica::generate_verification_info(
    MemoryLocation location) {
  std::vector<void*> pointers;
  std::shared_ptr<common::memory::GpuDeviceMemory> held;
  std::shared_ptr<const void> host_pin;
  {
    absl::MutexLock lock(&mutex_);
    const MemoryState state = load_controller_->get_state(location);
    if (state != MemoryState::kLoaded) {
      return absl::FailedPreconditionError(
          absl::StrCat("Replica data must be loaded at ", loc(location),
                       " before generating verification info. Current state: ", to_string(state)));
    }
    pointers = load_controller_->get_pointer(location);
    if (pointers.empty())
      return absl::InternalError("No data pointers available for loaded replica.");
    if (location == MemoryLocation::kGpu) held = load_controller_->gpu_device_memory();
    if (location == MemoryLocation::kCpu) {
      MG_ASSIGN_OR_RETURN(host_pin, hold_loaded_host(*load_controller_, pointers[0]));
    }
  }
  // Hashed outside mutex_: `host_pin` keeps the host region's pages, `held` the GPU allocation.
  // Under mutex_, a whole-replica hash would hold every caller of this replica (each
  // materialization asking for its ready signal, a release, a load's decision) for its whole
  // length, past their own deadlines.
  const uint64_t size = load_controller_->artifact_size();
  const int32_t device = location == MemoryLocation::kGpu ? key_.device.device_id : -1;
  LOG(INFO) << prefix_() << "Generating verification info for " << loc(location) << " ("
            << pointers.size() << " chunks, " << size << " bytes total)";
  return loader::verification::ArtifactVerifier::generate_verification_info({pointers[0]}, {size},
                                                                            device, 3);
}

absl::Status Replica::verify(MemoryLocation location,
                             const loader::verification::VerificationInfo& expected) {
  std::vector<void*> pointers;
  std::shared_ptr<common::memory::GpuDeviceMemory> held;
  std::shared_ptr<const void> host_pin;  // keeps the host region's pages while they are read
  {
    absl::MutexLock lock(&mutex_);
    const MemoryState state = load_controller_->get_state(location);
    if (state != MemoryState::kLoaded) {
      return absl::FailedPreconditionError(
          absl::StrCat("Replica data must be loaded at ", loc(location),
                       " before verification. Current state: ", to_string(state)));
    }
    pointers = load_controller_->get_pointer(location);
    if (pointers.empty())
      return absl::InternalError("No data pointers available for loaded replica.");
    if (location == MemoryLocation::kGpu) {
      held = load_controller_->gpu_device_memory();
      if (held == nullptr) {
        return absl::FailedPreconditionError("GPU allocation not available for verification");
      }
    } else {
      MG_ASSIGN_OR_RETURN(host_pin, hold_loaded_host(*load_controller_, pointers[0]));
    }
  }
  LOG(INFO) << prefix_() << "Fast key-point verification for " << loc(location);
  const int32_t device = location == MemoryLocation::kGpu ? key_.device.device_id : -1;
  // A mismatch changes nothing here: the caller retires what failed its check.
  return loader::verification::ArtifactVerifier::verify_key_points(
      {pointers[0]}, {load_controller_->artifact_size()}, expected, device);
}

absl::StatusOr<ChunkExportRecord> Replica::enable_remote_memory_access(MemoryLocation location,
                                                                       ITensorRegistrar& registrar,
                                                                       ExportGate gate) {
  const size_t count = load_controller_->chunk_states(MemoryLocation::kCpu).size();
  std::vector<uint32_t> chunks(count);
  for (size_t i = 0; i < count; ++i) chunks[i] = static_cast<uint32_t>(i);
  // The controller serialises exports itself; mutex_ is not held while the communicator works:
  // withdrawing an export waits for the peers' reads in flight, and a slow or stalled peer would
  // hold every caller of this replica meanwhile.
  return load_controller_->enable_remote_memory_access(location, chunks, registrar, gate);
}

absl::Status Replica::disable_remote_memory_access(MemoryLocation location,
                                                   ITensorRegistrar& registrar) {
  return load_controller_->disable_remote_memory_access(location, registrar);
}

}  // namespace marrowgate::store::replica
