#include "daemon/service/materialization/registration/registration_controller.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/os_random.h"
#include "core/common/otel/metrics.h"
#include "core/common/process_owner.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/view/view_ops.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/records/store_policy.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/runtime/metadata/registration_backend.h"
#include "core/store/runtime/metadata/view_proofs.h"
#include "core/store/runtime/metadata/view_registration.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "core/store/store_engine.h"
#include "daemon/service/materialization/registration/local_stable_tier_service.h"
#include "daemon/service/materialization/registration/registration_limits.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "daemon/state/lease_in_place/registration_manager.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using RegMeta = RegistrationManager::RegMeta;
using store::runtime::metadata::ArtifactRegistration;
using store::runtime::metadata::RegistrationCommitResult;

void count(const std::string& name, uint64_t n = 1) {
  static absl::Mutex mu;
  static auto* counters =
      new absl::flat_hash_map<std::string, std::shared_ptr<common::otel::IUInt64Counter>>();
  std::shared_ptr<common::otel::IUInt64Counter> counter;
  {
    absl::MutexLock lock(&mu);
    auto& slot = (*counters)[name];
    if (slot == nullptr) {
      slot = common::otel::get_meter_provider()
                 ->get_meter(common::otel::kInstrumentationName,
                             common::otel::kInstrumentationVersion, "")
                 ->create_uint64_counter(name, "", "");
    }
    counter = slot;
  }
  if (counter != nullptr) counter->add(n, {});
}

grpc::Status fail(grpc::StatusCode code, const std::string& message) {
  return grpc::Status(code, message);
}

int64_t unix_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// "reg_" + 32 hexadecimal digits of 16 bytes from the OS: the id is the proof of ownership
// (the owner_pid the later calls repeat is only declared). An id of the begin's time and the
// daemon's pid could be guessed by any local process, which could then feed bytes into another
// client's registration, commit or revoke it; and two lease begins in one microsecond would
// share one id and one record.
absl::StatusOr<std::string> make_lease_registration_id() {
  absl::StatusOr<std::string> random = common::random_hex(16);
  if (!random.ok()) return random.status();
  return absl::StrCat("reg_", *random);
}

const char* plan_name(int32_t plan) {
  switch (plan) {
    case RegistrationManager::kCoalesced:
      return "coalesced";
    case RegistrationManager::kLease:
      return "lease";
    case RegistrationManager::kStableDram:
      return "stable_dram";
    default:
      return nullptr;
  }
}

bool piece_view(const RegMeta& meta) {
  return meta.has_view && meta.view_registration_kind == v2::VIEW_REGISTRATION_KIND_PIECE;
}

// Sealed assemblies take no new pieces. FailedPrecondition without a connected global store.
absl::StatusOr<bool> is_assembly_sealed(store::components::IGlobalStoreClient* client,
                                        const std::string& client_artifact_id) {
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  absl::Status binding = client->get_artifact_binding(client_artifact_id).status();
  if (binding.ok()) return true;
  if (binding.code() == absl::StatusCode::kNotFound) return false;
  return binding;
}

// OK when a piece of the record's assembly may still be registered. INVALID_ARGUMENT without a
// client artifact id, the seal check's failure, or FAILED_PRECONDITION with *sealed set.
grpc::Status check_piece_allowed(store::components::IGlobalStoreClient* client, const RegMeta& meta,
                                 bool* sealed) {
  if (meta.client_artifact_id.empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "piece registration requires client_artifact_id (cgid)");
  }
  absl::StatusOr<bool> is_sealed = is_assembly_sealed(client, meta.client_artifact_id);
  if (!is_sealed.ok()) return to_grpc_status(is_sealed.status());
  *sealed = *is_sealed;
  if (*sealed) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "assembly is already sealed; new pieces are not allowed");
  }
  return grpc::Status::OK;
}

void release_stable_dram_publish_lease(HandleLeaseRegistry* leases, RegMeta& meta,
                                       const std::string& registration_id) {
  if (meta.publish_lease_token.empty()) return;
  if (leases == nullptr) {
    LOG(WARNING) << "stable_dram publish lease exists but handle lease registry is unavailable; "
                    "registration_id="
                 << common::key_for_log(registration_id);
  } else if (absl::Status s = leases->release(meta.publish_lease_token);
             !s.ok() && s.code() != absl::StatusCode::kNotFound) {
    LOG(WARNING) << "release stable_dram publish lease failed for registration_id="
                 << common::key_for_log(registration_id) << ": " << s;
  }
  meta.publish_lease_token.clear();
}

// Takes the registration's record out of the registry and gives back its region references and
// its part of the registration bounds.
void take_record(const RegistrationController::Dep& dep, const std::string& registration_id) {
  release_region_refs(dep.region_registry, dep.registration_manager->take(registration_id));
  if (dep.limits != nullptr) dep.limits->release(registration_id);
}

// Releases what the daemon holds for a registration and takes it out of the registry.
void finish_registration(const RegistrationController::Dep& dep,
                         const std::string& registration_id) {
  if (std::optional<RegMeta> meta = dep.registration_manager->get(registration_id);
      meta.has_value() && dep.handle_lease_registry != nullptr) {
    release_stable_dram_publish_lease(dep.handle_lease_registry, *meta, registration_id);
  }
  take_record(dep, registration_id);
}

// The process that `pid` names now (pids of 0 or less name none), its start time read as the
// dependencies say.
common::ProcessOwner owner_now(const RegistrationController::Dep& dep, int32_t pid) {
  common::ProcessOwner owner = common::current_owner(pid);
  if (dep.process_start_time && pid > 0) owner.start_time = dep.process_start_time(pid);
  return owner;
}

// Whether the process that `pid` names now is the recorded owner. An owner recorded with nothing
// to tell it by (neither start time nor inode could be read) is no process found later: one
// unreadable then and one unreadable now may well be two processes, and taken for one, a dead
// owner's registration stood for whatever took its pid.
bool owner_lives(const RegistrationController::Dep& dep, const common::ProcessOwner& owner) {
  return common::same_process(owner, owner_now(dep, owner.pid)).value_or(false);
}

// A pending lease registration lives and dies with the process that began it: its bytes are that
// process's GPU memory, which the process's exit frees. Once that process has exited (its pid
// names no process now, or another process), the registration is taken down (its record and
// region references) and true returned; false while the owner lives, or once the registration is
// committed. Left standing, a process that took the dead owner's pid could keep it alive, feed it
// and commit it, and the committed lease would serve memory its owner freed on exit.
// The coalesced and stable-DRAM plans are never ended here: their bytes are the daemon's own
// buffer, which outlives the process that began them, and any process may feed and commit them by
// their id (a driver that begins and writes, a worker that commits). They end by commit, abort,
// revoke or their time to live.
bool end_if_owner_exited(const RegistrationController::Dep& dep, const std::string& id,
                         const RegMeta& meta) {
  if (meta.committed != 0 || meta.plan != RegistrationManager::kLease) return false;
  if (owner_lives(dep, meta.owner)) return false;
  VLOG(1) << "registration owner has exited: owner=" << common::owner_text(meta.owner)
          << " registration_id=" << common::key_for_log(id);
  finish_registration(dep, id);
  return true;
}

// end_if_owner_exited, answered FAILED_PRECONDITION "registration owner has exited" when it ended
// the registration; OK otherwise.
grpc::Status refuse_if_owner_exited(const RegistrationController::Dep& dep, const std::string& id,
                                    const RegMeta& meta) {
  if (!end_if_owner_exited(dep, id, meta)) return grpc::Status::OK;
  return fail(grpc::StatusCode::FAILED_PRECONDITION, "registration owner has exited");
}

// An expired registration gives back its region references and its memfd publish lease (which
// pins the registration's host memory for as long as it lasts).
void release_expired(const RegistrationController::Dep& dep,
                     RegistrationManager::Expired& expired) {
  if (!expired.publish_lease_token.empty()) {
    RegMeta holder;
    holder.publish_lease_token = std::move(expired.publish_lease_token);
    release_stable_dram_publish_lease(dep.handle_lease_registry, holder, expired.id);
  }
  release_region_refs(dep.region_registry, expired.region_refs);
  if (dep.limits != nullptr) dep.limits->release(expired.id);
}

uint32_t ttl_or_zero(const v2::BeginRegisterArtifactRequest& request) {
  return request.has_ttl_ms() ? request.ttl_ms() : 0;
}

// The idle bound of registrations begun without a time to live, in milliseconds; 0 without
// limits (they never expire by time).
uint32_t idle_bound_ms(const RegistrationController::Dep& dep) {
  if (dep.limits == nullptr || dep.limits->idle_ttl_ms() <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(dep.limits->idle_ttl_ms(), UINT32_MAX));
}

// A registration begun without a time to live (and not committed) lasts the idle bound from now
// on; returns the bound, 0 when the registration has a time to live of its own, is gone or no
// bound applies. The client's time to live is left as it was (0): it alone makes a use lease of
// the committed replica.
uint32_t renew_idle_bound(const RegistrationController::Dep& dep, const std::string& id) {
  const uint32_t bound = idle_bound_ms(dep);
  if (bound == 0) return 0;
  const int64_t now = dep.registration_manager->now_ns();
  bool renewed = false;
  dep.registration_manager->update(id, [&](RegMeta& m) {
    if (m.ttl_ms != 0 || m.committed != 0) return;
    m.expiry = now + static_cast<int64_t>(bound) * 1000000;
    renewed = true;
  });
  return renewed ? bound : 0;
}

// The ids and keys a begin carries live as long as the registration; each is bounded as the ids
// of placement leases are, so that a registration costs a small record (a client artifact id is
// bounded by its own rule).
grpc::Status check_id_lengths(const v2::BeginRegisterArtifactRequest& request) {
  auto too_long = [](const char* field) {
    return fail(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat(field, " is longer than ", RegistrationController::kMaxIdBytes, " bytes"));
  };
  if (request.tensor_index_key().size() > RegistrationController::kMaxIdBytes) {
    return too_long("tensor_index_key");
  }
  if (request.has_view()) {
    if (request.view().view_id().size() > RegistrationController::kMaxIdBytes) {
      return too_long("view.view_id");
    }
    for (const std::string& name : request.view().tensor_names()) {
      if (name.size() > RegistrationController::kMaxIdBytes) return too_long("view.tensor_names");
    }
  }
  return grpc::Status::OK;
}

// The host memory a begin makes the daemon keep until the registration ends: a stable-DRAM
// registration's buffer, and what the request carries (its index, keys, ids and view), of which
// the record here, the store engine's pending registration and the replica made for it each keep
// a copy. Saturates rather than wraps.
uint64_t host_bytes_kept_for(const v2::BeginRegisterArtifactRequest& request) {
  constexpr uint64_t kCopies = 3;
  const uint64_t carried = static_cast<uint64_t>(request.ByteSizeLong()) * kCopies;
  const uint64_t buffer = request.has_stable_dram() ? request.total_size() : 0;
  return buffer > UINT64_MAX - carried ? UINT64_MAX : buffer + carried;
}

// A begin as it is built: the store engine's begin record and the controller's own record.
struct PendingBegin {
  ArtifactRegistration registration;
  RegMeta meta;
};

// The begin record's key and sizes, and the controller's record of plan, sizes and owner, kept for
// the registration's life.
PendingBegin start_begin(const v2::BeginRegisterArtifactRequest& request,
                         const common::ProcessOwner& owner) {
  PendingBegin begin;
  ArtifactRegistration& registration = begin.registration;
  registration.registration_key = absl::StrCat("mem_reg:", unix_now_ns(), ":", getpid());
  registration.device_id = request.device_id();
  registration.total_size_bytes = request.total_size();
  registration.ttl_ms = ttl_or_zero(request);
  registration.is_local_peer = true;  // the API handlers admit local callers only
  RegMeta& meta = begin.meta;
  switch (request.plan_case()) {
    case v2::BeginRegisterArtifactRequest::kLease:
      meta.plan = RegistrationManager::kLease;
      break;
    case v2::BeginRegisterArtifactRequest::kStableDram:
      meta.plan = RegistrationManager::kStableDram;
      break;
    default:
      meta.plan = RegistrationManager::kCoalesced;
  }
  meta.total_size = request.total_size();
  meta.device_id = request.device_id();
  meta.owner = owner;
  return begin;
}

// The normalised store policy; a stable_dram plan that must stay in the local stable tier says
// so to the store engine.
grpc::Status apply_store_policy(const v2::BeginRegisterArtifactRequest& request,
                                PendingBegin& begin) {
  absl::StatusOr<store::ResolvedStorePolicy> policy =
      store::normalize_store_policy(request.has_policy() ? &request.policy() : nullptr);
  if (!policy.ok()) return to_grpc_status(policy.status());
  begin.meta.store_policy = *policy;
  if (begin.meta.plan == RegistrationManager::kStableDram &&
      policy->local_stable_dram == store::RequirementLevel::kMust) {
    begin.registration.stable_tier_spec = store::to_stable_requirement(*policy);
  }
  return grpc::Status::OK;
}

grpc::Status apply_client_artifact_id(const v2::BeginRegisterArtifactRequest& request,
                                      PendingBegin& begin) {
  if (request.client_artifact_id().empty()) {
    begin.meta.artifact_id_kind = 1;
    return grpc::Status::OK;
  }
  if (absl::Status valid = store::artifact_id::validate_cgid(request.client_artifact_id());
      !valid.ok()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, std::string(valid.message()));
  }
  begin.meta.artifact_id_kind = 2;
  begin.meta.client_artifact_id = request.client_artifact_id();
  begin.registration.client_artifact_id = request.client_artifact_id();
  return grpc::Status::OK;
}

// The plan's options, the expiry of a registration with a time to live (its own, else the idle
// bound), and the index.
void apply_plan_options_and_index(const v2::BeginRegisterArtifactRequest& request,
                                  RegistrationManager& manager, uint32_t idle_bound_ms,
                                  PendingBegin& begin) {
  ArtifactRegistration& registration = begin.registration;
  RegMeta& meta = begin.meta;
  if (request.has_lease()) meta.lease_in_place = request.lease().in_place();
  if (request.has_stable_dram()) {
    meta.stage_on_gpu = request.stable_dram().stage_on_gpu();
    meta.release_gpu_on_commit = request.stable_dram().release_gpu_on_commit();
    registration.stable_dram = true;
    registration.stage_on_gpu = meta.stage_on_gpu;
    registration.release_gpu_on_commit = meta.release_gpu_on_commit;
  }
  if (registration.ttl_ms != 0) {
    meta.ttl_ms = registration.ttl_ms;
  } else {
    // The store engine's pending registration expires with the record.
    registration.ttl_ms = idle_bound_ms;
  }
  if (registration.ttl_ms != 0) {
    meta.expiry = manager.now_ns() + static_cast<int64_t>(registration.ttl_ms) * 1000000;
  }

  if (request.index_case() == v2::BeginRegisterArtifactRequest::kTensorIndexData) {
    const v2::TensorIndexData& data = request.tensor_index_data();
    meta.tensor_index_data = data.data();
    registration.tensor_index_data = data.data();
    registration.schema_version = data.schema_version();
    registration.encoding = data.encoding();
  } else if (request.index_case() == v2::BeginRegisterArtifactRequest::kTensorIndexKey) {
    meta.tensor_index_key = request.tensor_index_key();
    registration.tensor_index_key = request.tensor_index_key();
  }
}

// A registered view: its checks in order, then its plan over the inline index, and only for a
// view known valid (a piece) the client artifact id and the seal, the one check that asks the
// global store.
grpc::Status plan_view(const v2::BeginRegisterArtifactRequest& request, PendingBegin& begin,
                       store::components::IGlobalStoreClient* global_store) {
  const v2::ViewRegistrationOptions& view = request.view();
  RegMeta& meta = begin.meta;
  if (request.index_case() != v2::BeginRegisterArtifactRequest::kTensorIndexData) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "view registration requires tensor_index_data");
  }
  if (view.spec().tensors().empty() && view.tensor_names().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "view registration requires a view spec or tensor_names");
  }
  if (view.placement() != v2::TRANSFORM_PLACEMENT_SERVER &&
      view.placement() != v2::TRANSFORM_PLACEMENT_CLIENT) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "view placement must be specified");
  }
  if (view.registration_kind() == v2::VIEW_REGISTRATION_KIND_UNSPECIFIED) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "view.registration_kind must be specified");
  }
  if (view.registration_kind() == v2::VIEW_REGISTRATION_KIND_PIECE && view.ranges_size() > 0) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "view.ranges not supported for piece registration");
  }
  absl::StatusOr<store::materialization::view::ViewOpsByTensor> ops =
      store::materialization::view::parse_view_ops(view.spec());
  if (!ops.ok()) return to_grpc_status(ops.status());
  store::runtime::metadata::ViewRegistrationInput input;
  input.view_id = view.view_id();
  input.spec.tensors = *std::move(ops);
  for (const std::string& name : view.tensor_names()) {
    if (!name.empty()) input.spec.tensor_names.push_back(name);
  }
  input.placement = static_cast<store::runtime::metadata::TransformPlacement>(view.placement());
  input.canonical_size_bytes = view.canonical_size_bytes();
  for (const v2::CanonicalRange& range : view.ranges()) {
    input.ranges.push_back({range.offset(), range.length()});
  }
  input.registration_kind =
      static_cast<store::runtime::metadata::ViewRegistrationKind>(view.registration_kind());
  absl::StatusOr<store::runtime::metadata::ValidatedViewRegistration> planned =
      store::runtime::metadata::validate_view_registration(input, meta.tensor_index_data,
                                                           request.total_size());
  if (!planned.ok()) return to_grpc_status(planned.status());
  if (view.registration_kind() == v2::VIEW_REGISTRATION_KIND_PIECE) {
    bool sealed = false;
    if (grpc::Status allowed = check_piece_allowed(global_store, meta, &sealed); !allowed.ok()) {
      return allowed;
    }
  }
  meta.has_view = true;
  meta.view_placement = static_cast<uint8_t>(planned->placement);
  meta.view_id = planned->view_id;
  meta.view_spec_json = planned->view_spec_json;
  meta.canonical_size_bytes = planned->canonical_total_bytes;
  meta.view_registration_kind = view.registration_kind();
  input.view_id = planned->view_id;
  begin.registration.view = std::move(input);
  return grpc::Status::OK;
}

// Only the lease in place of a vram_leased plan is implemented.
grpc::Status require_lease_in_place(const RegMeta& meta) {
  if (meta.lease_in_place) return grpc::Status::OK;
  return fail(grpc::StatusCode::UNIMPLEMENTED,
              "vram_leased (in_place=false) is not implemented; set lease_in_place=true");
}

// A lease plan registers nothing in the store engine: the client's memory is leased in place at
// commit.
grpc::Status begin_lease_plan(const v2::BeginRegisterArtifactRequest& request,
                              RegistrationManager& manager, const RegMeta& meta,
                              v2::BeginRegisterArtifactResponse& response) {
  if (grpc::Status s = require_lease_in_place(meta); !s.ok()) return s;
  absl::StatusOr<std::string> id = make_lease_registration_id();
  if (!id.ok()) return to_grpc_status(id.status());
  response.set_registration_id(*id);
  response.mutable_lease();
  response.set_device_id(request.device_id());
  response.set_total_size(request.total_size());
  count("mw_register_begin_lease_total");
  manager.upsert(*id, meta);
  return grpc::Status::OK;
}

// A memfd of a stable_dram registration's host memory for the client to write into directly,
// until the commit seals it. A publish that fails is logged and leaves the begin without one.
void publish_stable_dram_memfd(const RegistrationController::Dep& dep, const std::string& id,
                               RegMeta& meta, v2::StableDramHandshake& handshake) {
  if (dep.handle_lease_registry == nullptr) {
    VLOG(1) << "stable_dram cpu publish handle unavailable: handle leases disabled";
    return;
  }
  absl::StatusOr<store::runtime::metadata::StableDramCpuMemory> memory =
      dep.store_engine->get_registration_cpu_memory(id);
  if (!memory.ok()) {
    VLOG(1) << "stable_dram cpu publish handle unavailable for registration_id="
            << common::key_for_log(id) << ": " << memory.status();
    return;
  }
  if (memory->region.memfd < 0 || memory->region.size_bytes == 0) {
    VLOG(1) << "stable_dram cpu publish handle unavailable for registration_id="
            << common::key_for_log(id) << ": invalid memfd descriptor";
    return;
  }
  absl::StatusOr<std::vector<uint32_t>> chunks =
      export_chunk_ids(memory->region.size_bytes, dep.store_engine->artifact_chunk_bytes());
  if (!chunks.ok()) {
    LOG(WARNING) << "stable_dram cpu publish failed to build export chunks for registration_id="
                 << common::key_for_log(id) << ": " << chunks.status();
    return;
  }
  // Read-write for its owner: the registration's own memfd, which the client fills.
  HandleLeaseRegistry::CpuMemfdDescriptor fd{memory->region.memfd, memory->region.size_bytes,
                                             memory->region.offset_bytes, true};
  absl::StatusOr<std::string> token =
      dep.handle_lease_registry->mint_cpu_memfd_lease(memory->pending_key, meta.owner, fd, *chunks);
  if (!token.ok()) {
    LOG(WARNING) << "stable_dram cpu publish failed to mint memfd lease for registration_id="
                 << common::key_for_log(id) << ": " << token.status();
    return;
  }
  handshake.mutable_publish_cpu_memfd()->set_size_bytes(memory->region.size_bytes);
  handshake.mutable_publish_cpu_memfd()->set_offset_bytes(memory->region.offset_bytes);
  handshake.set_publish_cpu_memfd_lease_token(*token);
  meta.publish_lease_token = *token;
}

// The coalesced and stable_dram plans: a pending registration in the store engine, and the
// handshake through which the client writes its bytes.
grpc::Status begin_in_store_engine(const RegistrationController::Dep& dep,
                                   const ArtifactRegistration& registration, RegMeta& meta,
                                   v2::BeginRegisterArtifactResponse& response) {
  if (dep.store_engine == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "store engine unavailable");
  }
  absl::StatusOr<store::runtime::metadata::RegistrationBeginResult> begun =
      dep.store_engine->begin_registration(registration);
  if (!begun.ok()) return to_grpc_status(begun.status());
  const std::string& id = begun->registration_id;
  response.set_registration_id(id);
  if (meta.plan == RegistrationManager::kCoalesced) {
    response.mutable_coalesced()->set_daemon_ipc_handle(
        reinterpret_cast<const char*>(begun->cuda_ipc_handle.data()),
        begun->cuda_ipc_handle.size());
  } else {
    v2::StableDramHandshake* handshake = response.mutable_stable_dram();
    if (!meta.has_view) publish_stable_dram_memfd(dep, id, meta, *handshake);
  }
  response.set_device_id(begun->device_id);
  response.set_total_size(begun->total_size_bytes);
  count(meta.plan == RegistrationManager::kStableDram ? "mw_register_begin_stable_dram_total"
                                                      : "mw_register_begin_coalesced_total");
  dep.registration_manager->upsert(id, meta);
  return grpc::Status::OK;
}

// Releases every registration whose time to live has run out but `spared`: with no sweeper of
// their own, an abandoned registration would hold its region references and memfd lease without
// bound, so every call reclaims them; the id the call names is left for the call to decide.
void reclaim_expired(const RegistrationController::Dep& dep, std::string_view spared = {}) {
  for (RegistrationManager::Expired& expired : dep.registration_manager->take_expired(spared)) {
    release_expired(dep, expired);
  }
}

// One feed stream as it goes: the registration it feeds and what it has carried so far.
struct FeedStream {
  explicit FeedStream(const char* source) : source(source) {}

  // A progress or closing line of the stream's throughput.
  void line(const char* what) const {
    const double elapsed = std::max(
        1e-6, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    LOG(INFO) << absl::StrFormat(
        "feed_stream %s source=%s registration_id=%s chunks=%d bytes=%d elapsed_s=%.3f "
        "avg_gibps=%.3f",
        what, source, id, chunks, bytes, elapsed,
        static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30) / elapsed);
  }
  // A stable_dram registration the client writes in host memory, not a view.
  bool cpu_stream() const {
    return meta.has_value() && meta->plan == RegistrationManager::kStableDram &&
           !meta->stage_on_gpu && !meta->has_view;
  }

  const char* const source;  // "stream" or "vector"
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string id;
  std::optional<RegMeta> meta;
  uint64_t chunks = 0;
  uint64_t bytes = 0;
  uint64_t next_mark = uint64_t{8} << 30;  // a progress line every 8 GiB
  std::optional<int64_t> idle_renewed_ns;  // the last renewal of the idle bound
};

// The stream's registration, from its first message. The named registration is expired first,
// so that its stream says it expired; then the others.
grpc::Status open_feed(const RegistrationController::Dep& dep, const std::string& id,
                       FeedStream& stream) {
  RegistrationManager& manager = *dep.registration_manager;
  stream.id = id;
  RegistrationManager::Expired expired;
  const bool named_expired = manager.expire_if_due(stream.id, &expired);
  if (named_expired) release_expired(dep, expired);
  reclaim_expired(dep);
  if (named_expired) {
    count("mw_register_ttl_expired_feed_total");
    return fail(grpc::StatusCode::DEADLINE_EXCEEDED, "registration expired (TTL)");
  }
  stream.meta = manager.get(stream.id);
  if (!stream.meta.has_value()) {
    return fail(grpc::StatusCode::NOT_FOUND, "registration_id not found");
  }
  return refuse_if_owner_exited(dep, stream.id, *stream.meta);
}

// Each message renews a registration with a time to live, in the store engine too; one begun
// without lasts the idle bound from the message on (a lease has nothing in the store engine),
// renewed at most once a second: against a bound of minutes a finer renewal buys nothing, and
// each costs the store engine a walk of its pending registrations.
void keep_feed_alive(const RegistrationController::Dep& dep, FeedStream& stream) {
  uint32_t ttl = dep.registration_manager->touch(stream.id);
  if (ttl == 0) {
    const int64_t now = dep.registration_manager->now_ns();
    if (stream.idle_renewed_ns.has_value() && now - *stream.idle_renewed_ns < 1'000'000'000) {
      return;
    }
    ttl = renew_idle_bound(dep, stream.id);
    if (ttl != 0) stream.idle_renewed_ns = now;
    if (stream.meta.has_value() && stream.meta->plan == RegistrationManager::kLease) return;
  }
  if (ttl == 0 || dep.store_engine == nullptr) return;
  if (absl::Status s = dep.store_engine->keep_alive_registration(stream.id, ttl); !s.ok()) {
    LOG(WARNING) << "keep_alive_registered_artifact failed (" << stream.source
                 << "): reg_id=" << stream.id << ": " << s;
    count("mw_register_keepalive_failed_total");
  }
}

// A feed's refusal: one past the registration's bytes is the caller's range (OUT_OF_RANGE, which
// the daemon's status mapping would otherwise turn into INTERNAL, the daemon's own fault).
grpc::Status feed_refusal(const absl::Status& s) {
  if (s.code() == absl::StatusCode::kOutOfRange) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, std::string(s.message()));
  }
  return to_grpc_status(s);
}

// The ranges a client wrote straight into a host memory registration.
grpc::Status feed_write_progress(const RegistrationController::Dep& dep,
                                 const v2::FeedRegisterArtifactStreamRequest& message,
                                 FeedStream& stream) {
  if (!stream.cpu_stream()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "stable_dram write progress requires non-view stable_dram "
                "stage_on_gpu=false");
  }
  uint64_t sum = 0;
  for (const v2::StableDramWrittenRange& range : message.stable_dram_write_progress().ranges()) {
    absl::Status s = dep.store_engine->record_registration_written_range(
        stream.id, range.canonical_offset(), range.length());
    if (!s.ok()) return feed_refusal(s);
    sum += range.length();
  }
  if (sum > 0) {
    count("mw_register_view_bytes_total", sum);
    stream.bytes += sum;
    stream.chunks += message.stable_dram_write_progress().ranges_size();
  }
  return grpc::Status::OK;
}

// A chunk of bytes into the registration: host memory for a host stream, else its view.
grpc::Status feed_view_chunk(const RegistrationController::Dep& dep,
                             const v2::FeedRegisterArtifactStreamRequest& message,
                             FeedStream& stream) {
  if (dep.store_engine == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "store engine unavailable");
  }
  const std::string& id = stream.id;
  const v2::ViewUploadChunk& chunk = message.view_chunk();
  const bool host = stream.cpu_stream();
  absl::Status s = host ? dep.store_engine->ingest_registration_chunk(
                              id, chunk.view_offset(), chunk.data().data(), chunk.data().size())
                        : dep.store_engine->ingest_registration_view_chunk(
                              id, chunk.view_offset(), chunk.data().data(), chunk.data().size());
  if (!s.ok()) return feed_refusal(s);
  count("mw_register_view_bytes_total", chunk.data().size());
  if (!host) {
    if (absl::StatusOr<uint64_t> ingested = dep.store_engine->get_registration_view_bytes(id);
        ingested.ok()) {
      dep.registration_manager->update(id, [&](RegMeta& m) { m.ingested_view_bytes = *ingested; });
    }
  }
  stream.chunks += 1;
  stream.bytes += chunk.data().size();
  if (stream.bytes >= stream.next_mark) {
    stream.line("progress");
    stream.next_mark += uint64_t{8} << 30;
  }
  return grpc::Status::OK;
}

grpc::Status feed_lease_segments(RegistrationManager& manager,
                                 const v2::FeedRegisterArtifactStreamRequest& message,
                                 const std::string& id) {
  std::vector<LeaseSegMeta> segments;
  for (const v2::LeasedSegment& seg : message.lease_segments().segments()) {
    if (seg.storage_id().empty()) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT, "lease segment missing storage_id");
    }
    segments.push_back(
        {seg.storage_id(), seg.storage_offset(), seg.artifact_offset(), seg.length()});
  }
  manager.append_lease_segments(id, std::move(segments));
  return grpc::Status::OK;
}

// The message's payload by its kind; a message of none carries storage entries or aliases.
grpc::Status feed_payload(const RegistrationController::Dep& dep,
                          const v2::FeedRegisterArtifactStreamRequest& message,
                          FeedStream& stream) {
  switch (message.feed_case()) {
    case v2::FeedRegisterArtifactStreamRequest::kStableDramWriteProgress:
      return feed_write_progress(dep, message, stream);
    case v2::FeedRegisterArtifactStreamRequest::kViewChunk:
      return feed_view_chunk(dep, message, stream);
    case v2::FeedRegisterArtifactStreamRequest::kLeaseSegments:
      return feed_lease_segments(*dep.registration_manager, message, stream.id);
    default:
      if (message.storage_entries_size() == 0 && message.tensor_aliases_size() == 0) {
        return fail(grpc::StatusCode::INVALID_ARGUMENT, "missing feed payload");
      }
      return grpc::Status::OK;
  }
}

// One storage entry of the registration: exactly one source, and a region of the registration's
// owner that holds it, whose reference the guard keeps for the owner.
absl::StatusOr<RegisterStorageMeta> storage_of_entry(const RegistrationController::Dep& dep,
                                                     const v2::StorageEntry& entry,
                                                     const common::ProcessOwner& owner,
                                                     RegionRefGuard& guard) {
  RegisterStorageMeta storage;
  storage.storage_id = entry.storage_id();
  storage.device_id = entry.device_id();
  if (entry.has_cuda_ipc_handle()) storage.cuda_ipc_handle = entry.cuda_ipc_handle();
  storage.storage_length = entry.storage_length();
  if (entry.has_vram_region_id()) storage.region_id = entry.vram_region_id();
  storage.mapping_base_offset = entry.mapping_base_offset();
  if (storage.cuda_ipc_handle.empty() == storage.region_id.empty()) {
    return absl::InvalidArgumentError("storage entry must specify exactly one source");
  }
  if (storage.region_id.empty()) return storage;
  if (dep.region_registry == nullptr) {
    return absl::FailedPreconditionError("region registry unavailable");
  }
  absl::StatusOr<RegionRegistry::RegionDescription> region =
      dep.region_registry->lookup(storage.region_id);
  if (!region.ok()) return region.status();
  if (region->device_id != storage.device_id) {
    return absl::FailedPreconditionError("region device does not match storage device");
  }
  if (storage.storage_length > region->size_bytes ||
      storage.mapping_base_offset > region->size_bytes - storage.storage_length) {
    return absl::FailedPreconditionError("region-backed storage exceeds region bounds");
  }
  absl::Status acquired = dep.region_registry->acquire_ref(storage.region_id, owner).status();
  if (!acquired.ok()) return acquired;
  guard.add(storage.region_id);
  return storage;
}

grpc::Status feed_storage_entries(const RegistrationController::Dep& dep,
                                  const v2::FeedRegisterArtifactStreamRequest& message,
                                  FeedStream& stream) {
  RegistrationManager& manager = *dep.registration_manager;
  if (!stream.meta.has_value()) {
    stream.meta = manager.get(stream.id);
    if (!stream.meta.has_value()) {
      return fail(grpc::StatusCode::NOT_FOUND, "registration metadata missing");
    }
  }
  RegionRefGuard guard(dep.region_registry);
  std::vector<RegisterStorageMeta> entries;
  for (const v2::StorageEntry& entry : message.storage_entries()) {
    absl::StatusOr<RegisterStorageMeta> storage =
        storage_of_entry(dep, entry, stream.meta->owner, guard);
    if (!storage.ok()) return to_grpc_status(storage.status());
    entries.push_back(*std::move(storage));
  }
  // The entries and references move to the record in one step, and only while it exists;
  // a registration that ended meanwhile leaves them to the guard, which gives them back.
  if (!manager.append_storage_with_refs(stream.id, std::move(entries), guard.refs())) {
    return fail(grpc::StatusCode::NOT_FOUND, "registration metadata missing");
  }
  guard.dismiss();
  return grpc::Status::OK;
}

void feed_tensor_aliases(RegistrationManager& manager,
                         const v2::FeedRegisterArtifactStreamRequest& message,
                         const std::string& id) {
  std::vector<RegisterTensorAliasMeta> aliases;
  for (const v2::TensorAlias& alias : message.tensor_aliases()) {
    aliases.push_back(
        {alias.name(), alias.storage_id(), alias.storage_offset(), alias.logical_length(),
         std::vector<int64_t>(alias.shape().begin(), alias.shape().end()),
         std::vector<int64_t>(alias.stride().begin(), alias.stride().end()), alias.dtype()});
  }
  manager.append_tensor_aliases(id, std::move(aliases));
}

}  // namespace

void RegistrationController::reclaim_expired_() const { reclaim_expired(dep_); }

grpc::Status RegistrationController::begin(RpcContext& context,
                                           const v2::BeginRegisterArtifactRequest& request,
                                           v2::BeginRegisterArtifactResponse& response) const {
  return begin_(context, request, nullptr, response);
}

grpc::Status RegistrationController::begin(RpcContext& context,
                                           const v2::BeginRegisterArtifactRequest& request,
                                           const common::ProcessOwner& owner,
                                           v2::BeginRegisterArtifactResponse& response) const {
  return begin_(context, request, &owner, response);
}

grpc::Status RegistrationController::begin_(RpcContext& context,
                                            const v2::BeginRegisterArtifactRequest& request,
                                            const common::ProcessOwner* owner,
                                            v2::BeginRegisterArtifactResponse& response) const {
  context.span().set_attribute("mw.device.id", static_cast<int64_t>(request.device_id()));
  context.span().set_attribute("mw.size.bytes", static_cast<int64_t>(request.total_size()));
  if (request.owner_pid() < 1) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "owner_pid is required (>0)");
  }
  if (grpc::Status s = check_id_lengths(request); !s.ok()) return s;
  reclaim_expired_();

  // Without a recorded owner, the process the owner_pid names now (the caller's, as the API
  // handler verified it).
  PendingBegin begin =
      start_begin(request, owner != nullptr ? *owner : owner_now(dep_, request.owner_pid()));
  if (grpc::Status s = apply_store_policy(request, begin); !s.ok()) return s;
  if (grpc::Status s = apply_client_artifact_id(request, begin); !s.ok()) return s;
  apply_plan_options_and_index(request, *dep_.registration_manager, idle_bound_ms(dep_), begin);
  if (request.has_view()) {
    if (grpc::Status s = plan_view(request, begin, dep_.global_store_client); !s.ok()) return s;
  }
  // Charged before anything is allocated; given back when the begin fails.
  std::optional<RegistrationLimits::Charge> charge;
  if (dep_.limits != nullptr) {
    absl::StatusOr<RegistrationLimits::Charge> admitted =
        dep_.limits->admit(begin.meta.owner, host_bytes_kept_for(request));
    if (!admitted.ok()) return to_grpc_status(admitted.status());
    charge.emplace(*std::move(admitted));
  }
  grpc::Status begun =
      begin.meta.plan == RegistrationManager::kLease
          ? begin_lease_plan(request, *dep_.registration_manager, begin.meta, response)
          : begin_in_store_engine(dep_, begin.registration, begin.meta, response);
  if (!begun.ok()) return begun;
  if (charge.has_value()) dep_.limits->keep(std::move(*charge), response.registration_id());
  context.mark_ok();
  return begun;
}

grpc::Status RegistrationController::feed_stream(RpcContext& context,
                                                 const FeedReader& read) const {
  grpc::Status status = feed_("stream", read);
  if (status.ok()) context.mark_ok();
  return status;
}

grpc::Status RegistrationController::feed_stream(
    const std::vector<v2::FeedRegisterArtifactStreamRequest>& requests) const {
  size_t cursor = 0;
  return feed_("vector", [&](v2::FeedRegisterArtifactStreamRequest& message) {
    if (cursor >= requests.size()) return false;
    message = requests[cursor++];
    return true;
  });
}

grpc::Status RegistrationController::feed_(const char* source, const FeedReader& read) const {
  RegistrationManager& manager = *dep_.registration_manager;
  FeedStream stream(source);
  bool first = true;
  v2::FeedRegisterArtifactStreamRequest message;
  while (read(message)) {
    if (first) {
      first = false;
      if (grpc::Status s = open_feed(dep_, message.registration_id(), stream); !s.ok()) return s;
    } else if (message.registration_id() != stream.id || message.registration_id().empty()) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT, "registration_id changed in stream");
    }
    keep_feed_alive(dep_, stream);
    if (grpc::Status s = feed_payload(dep_, message, stream); !s.ok()) return s;
    if (message.storage_entries_size() > 0) {
      if (grpc::Status s = feed_storage_entries(dep_, message, stream); !s.ok()) return s;
    }
    if (message.tensor_aliases_size() > 0) feed_tensor_aliases(manager, message, stream.id);
  }
  if (stream.chunks > 0) stream.line("done");
  return grpc::Status::OK;
}

grpc::Status RegistrationController::keep_alive(RpcContext& context,
                                                const v2::KeepAliveRegisterArtifactRequest& request,
                                                v2::KeepAliveRegisterArtifactResponse&) const {
  const std::string& id = request.registration_id();
  // A keep-alive renews its registration even after the deadline, until a feed or commit met it.
  reclaim_expired(dep_, id);
  absl::Status status;
  // The process under the pid the call names now: the one that began the registration only while
  // that process lives. A process that took a dead owner's pid keeps nothing of it alive, and a
  // dead owner's lease registration ends here.
  const common::ProcessOwner caller = owner_now(dep_, request.owner_pid());
  std::optional<RegMeta> meta = dep_.registration_manager->get(id);
  if (!meta.has_value()) {
    status = absl::NotFoundError("registration_id not found");
  } else if (!common::same_process(meta->owner, caller).value_or(false)) {
    end_if_owner_exited(dep_, id, *meta);
    status = absl::PermissionDeniedError("owner_pid mismatch");
  } else {
    uint32_t ttl = request.ttl_ms();
    const int64_t now = dep_.registration_manager->now_ns();
    dep_.registration_manager->update(id, [&](RegMeta& m) {
      m.epoch = request.epoch();
      if (ttl != 0) {
        m.ttl_ms = ttl;
        m.expiry = now + static_cast<int64_t>(ttl) * 1000000;
      }
    });
    // A keep-alive without a lifetime leaves a registration's own time to live alone; one begun
    // without lasts the idle bound from it (a lease has nothing in the store engine to renew).
    if (ttl == 0) {
      ttl = renew_idle_bound(dep_, id);
      if (meta->plan == RegistrationManager::kLease) ttl = 0;
    }
    if (ttl != 0 && dep_.store_engine != nullptr) {
      if (absl::Status s = dep_.store_engine->keep_alive_registration(id, ttl); !s.ok()) {
        LOG(WARNING) << "keep_alive_registered_artifact failed in keepalive_precommit: reg_id="
                     << id << " ms=" << ttl << ": " << s;
      }
    }
  }
  if (status.code() == absl::StatusCode::kNotFound && dep_.lip_manager != nullptr) {
    status = dep_.lip_manager->keepalive_lease(id, caller, request.epoch(), request.ttl_ms());
  }
  if (!status.ok()) return to_grpc_status(status);
  count("mw_register_keepalive_total");
  context.mark_ok();
  return grpc::Status::OK;
}

namespace {

void fill_descriptor(common::v1::ArtifactDescriptor& d, const std::string& artifact_id,
                     const std::string& index_multihash, const std::string& data_multihash,
                     const std::string& schema_version, const std::string& encoding,
                     uint64_t total_size, int32_t kind) {
  d.set_artifact_id(artifact_id);
  d.set_index_multihash(index_multihash);
  d.set_data_multihash(data_multihash);
  d.set_schema_version(schema_version);
  d.set_encoding(encoding);
  d.set_total_size(total_size);
  d.set_id_kind(kind == 2   ? common::v1::ARTIFACT_ID_KIND_CGID
                : kind == 1 ? common::v1::ARTIFACT_ID_KIND_MI2
                            : common::v1::ARTIFACT_ID_KIND_UNSPECIFIED);
}

grpc::Status commit_engine_registration(const RegistrationController::Dep& dep, RpcContext& context,
                                        const std::string& id, RegMeta meta,
                                        v2::CommitRegisteredArtifactResponse& response);
grpc::Status commit_lease_registration(const RegistrationController::Dep& dep, RpcContext& context,
                                       const std::string& id, const RegMeta& meta,
                                       v2::CommitRegisteredArtifactResponse& response);

}  // namespace

grpc::Status RegistrationController::commit(RpcContext& context,
                                            const v2::CommitRegisteredArtifactRequest& request,
                                            v2::CommitRegisteredArtifactResponse& response) const {
  const std::string& id = request.registration_id();
  RegistrationManager& manager = *dep_.registration_manager;
  std::optional<RegMeta> found = manager.get(id);
  RegMeta meta;
  if (found.has_value()) {
    meta = *found;
    const char* name = plan_name(meta.plan);
    LOG(INFO) << "RegistrationController::commit: " << id << ",  plan="
              << (name != nullptr ? std::string(name) : absl::StrCat("unknown(", meta.plan, ")"))
              << ", lease_in_place=" << (meta.lease_in_place ? 1 : 0) << ", expiry=" << meta.expiry;
  } else {
    LOG(INFO) << "RegistrationController::commit: " << id << " no meta";
  }
  if (found.has_value()) {
    if (grpc::Status s = refuse_if_owner_exited(dep_, id, meta); !s.ok()) return s;
  }
  if (piece_view(meta)) {
    bool sealed = false;
    grpc::Status allowed = check_piece_allowed(dep_.global_store_client, meta, &sealed);
    if (sealed) {
      if (dep_.store_engine != nullptr) {
        if (absl::Status s = dep_.store_engine->abort_registration(id); !s.ok()) {
          LOG(WARNING) << "abort_registered_artifact failed after sealed binding: " << s;
        }
      }
      finish_registration(dep_, id);
    }
    if (!allowed.ok()) return allowed;
  }
  grpc::Status status = meta.plan == RegistrationManager::kLease
                            ? commit_lease_registration(dep_, context, id, meta, response)
                            : commit_engine_registration(dep_, context, id, meta, response);
  return status;
}

namespace {

grpc::Status commit_engine_registration(const RegistrationController::Dep& dep, RpcContext& context,
                                        const std::string& id, RegMeta meta,
                                        v2::CommitRegisteredArtifactResponse& response) {
  RegistrationManager& manager = *dep.registration_manager;
  const auto start = std::chrono::steady_clock::now();
  if (!meta.publish_lease_token.empty()) {
    release_stable_dram_publish_lease(dep.handle_lease_registry, meta, id);
    manager.update(id, [](RegMeta& m) { m.publish_lease_token.clear(); });
  }
  if (dep.store_engine == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "store engine unavailable");
  }
  absl::StatusOr<RegistrationCommitResult> result = dep.store_engine->commit_registration(id);
  const double engine_ms = ms_since(start);
  if (!result.ok()) {
    LOG(INFO) << absl::StrFormat(
        "CommitRegisteredArtifact profile registration_id=%s phase=engine_commit status=error "
        "engine_commit_ms=%.3f total_ms=%.3f error=%s",
        id, engine_ms, ms_since(start), result.status().ToString());
    return to_grpc_status(result.status());
  }
  fill_descriptor(*response.mutable_artifact_descriptor(), result->artifact_id,
                  result->index_multihash, result->data_multihash, result->schema_version,
                  result->encoding, result->total_size_bytes, result->id_kind);
  response.set_existed(result->existed);
  if (result->view_id.has_value()) response.set_view_id(*result->view_id);
  if (result->view_index_json.has_value()) response.set_view_index_json(*result->view_index_json);
  if (result->view_data_hash.has_value()) response.set_view_data_hash(*result->view_data_hash);
  uint64_t covered = 0;
  for (const auto& span : result->canonical_ranges) {
    v2::CanonicalRange* range = response.add_canonical_ranges();
    range->set_offset(span.offset);
    range->set_length(span.length);
    covered += span.length;
  }
  response.set_registration_kind(result->registration_kind == 2
                                     ? v2::VIEW_REGISTRATION_KIND_PIECE
                                     : v2::VIEW_REGISTRATION_KIND_CANONICAL);
  if (result->view_id.has_value()) {
    meta.has_view = true;
    meta.view_id = *result->view_id;
    meta.canonical_ranges.clear();
    for (const auto& span : result->canonical_ranges) {
      meta.canonical_ranges.emplace_back(span.offset, span.length);
    }
    meta.view_data_hash = result->view_data_hash;
    meta.view_registration_kind = result->registration_kind == 2 ? 2 : 1;
    const uint64_t canonical =
        meta.canonical_size_bytes != 0 ? meta.canonical_size_bytes : result->total_size_bytes;
    if (result->existed || covered >= canonical) {
      VLOG(1) << "View registration coverage: artifact_id=" << result->artifact_id
              << " view_id=" << meta.view_id << " covered_bytes=" << covered
              << " canonical_bytes=" << canonical
              << " ingested_view_bytes=" << meta.ingested_view_bytes;
    } else {
      count("mw_register_view_partials_total");
      LOG(INFO) << "View registration partial coverage: artifact_id=" << result->artifact_id
                << " view_id=" << meta.view_id << " covered_bytes=" << covered
                << " canonical_bytes=" << canonical
                << " ingested_view_bytes=" << meta.ingested_view_bytes;
    }
  }

  store::loading::ReplicaKey key{result->artifact_id, std::nullopt, result->location, 0};
  const auto stable_start = std::chrono::steady_clock::now();
  if (result->stable_cache_admitted) {
    response.mutable_local_stable_tier()->set_status(v2::LOCAL_STABLE_TIER_STATUS_READY);
    response.mutable_local_stable_tier()->set_message(
        "local stable tier admitted during stable_dram commit");
  } else {
    const bool existed = result->existed;
    auto rollback = [&] {
      if (!existed) {
        dep.store_engine->try_unload_replica(key);
        const uint32_t device = static_cast<uint32_t>(std::max(0, result->location.device_id));
        if (absl::Status s =
                dep.store_engine->unregister_replica_by_worker(result->artifact_id, device);
            !s.ok()) {
          LOG(WARNING) << "unregister_replica_from_global_store failed after must local stable "
                          "failure: artifact_id="
                       << result->artifact_id << " dev=" << result->location.device_id << ": " << s;
        }
      }
      release_stable_dram_publish_lease(dep.handle_lease_registry, meta, id);
      take_record(dep, id);
    };
    absl::Status tier = apply_local_stable_tier(
        {dep.store_engine, dep.lip_manager, dep.region_registry}, meta, result->artifact_id,
        result->id_kind, result->total_size_bytes, *response.mutable_local_stable_tier(), rollback);
    if (!tier.ok()) {
      LOG(INFO) << absl::StrFormat(
          "CommitRegisteredArtifact profile registration_id=%s phase=local_stable status=error "
          "engine_commit_ms=%.3f local_stable_ms=%.3f total_ms=%.3f error=%s",
          id, engine_ms, ms_since(stable_start), ms_since(start), tier.ToString());
      return to_grpc_status(tier);
    }
  }
  const double stable_ms = ms_since(stable_start);

  // Onto content that was already there the owner holds the replica, under a time to live through
  // a use lease when the replica is on a GPU, and the record stays until revoke gives both back.
  if (result->existed) {
    if (dep.ref_tracker != nullptr) dep.ref_tracker->add_ref(key, meta.owner);
    uint64_t ttl_lease = 0;
    if (meta.ttl_ms != 0 && key.device.kind == store::DeviceKey::Kind::kGpu &&
        dep.session_lifecycle_manager != nullptr) {
      absl::StatusOr<uint64_t> lease = dep.session_lifecycle_manager->create_ttl_use_lease(
          key, meta.owner, absl::Milliseconds(meta.ttl_ms), {});
      if (lease.ok()) {
        ttl_lease = *lease;
      } else {
        LOG(ERROR) << "failed to create ttl use lease: " << lease.status();
      }
    }
    // Only the commit's own fields are written back: a concurrent feed's lists and region
    // references stay.
    manager.update(id, [&](RegMeta& m) {
      m.device_id = key.device.device_id;
      m.committed = 1;
      m.committed_artifact_id = result->artifact_id;
      m.committed_device = key.device;
      m.ttl_use_lease_id = ttl_lease;
      m.has_view = meta.has_view;
      m.view_id = meta.view_id;
      m.canonical_ranges = meta.canonical_ranges;
      m.view_data_hash = meta.view_data_hash;
      m.view_registration_kind = meta.view_registration_kind;
      m.publish_lease_token.clear();
    });
    // Committed: what the record keeps now is a hold on a replica, bounded as the replica is.
    if (dep.limits != nullptr) dep.limits->release(id);
  } else {
    // Nothing of the registration is needed any more. Its region references go back with the
    // record: dropped unreleased, they would pin their regions until the daemon restarts.
    take_record(dep, id);
  }
  count(meta.plan == RegistrationManager::kStableDram ? "mw_register_commit_stable_dram_total"
                                                      : "mw_register_commit_coalesced_total");
  LOG(INFO) << absl::StrFormat(
      "CommitRegisteredArtifact profile registration_id=%s status=ok engine_commit_ms=%.3f "
      "local_stable_ms=%.3f total_ms=%.3f artifact_id=%s existed=%d stable_cache_admitted=%d",
      id, engine_ms, stable_ms, ms_since(start), result->artifact_id, result->existed ? 1 : 0,
      result->stable_cache_admitted ? 1 : 0);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace

namespace {

// Revokes the lease in place of a registration while armed.
struct LipRollback {
  LipManager* lip;
  std::optional<std::string> id;
  ~LipRollback() {
    if (!id.has_value() || lip == nullptr) return;
    if (absl::Status s = lip->revoke(*id); !s.ok()) {
      LOG(WARNING) << "LipRollback: revoke_by_registration_id failed for id="
                   << common::key_for_log(*id) << ": " << s;
    }
  }
};

// Unregisters a global store replica while armed.
struct ReplicaRollback {
  store::components::IGlobalStoreClient* client;
  std::string artifact_id;
  std::optional<std::string> replica_id;
  ~ReplicaRollback() {
    if (!replica_id.has_value() || replica_id->empty() || client == nullptr ||
        !client->is_connected()) {
      return;
    }
    if (absl::Status s = client->unregister_replica(artifact_id, *replica_id); !s.ok()) {
      LOG(WARNING) << "ReplicaRollback: unregister_replica failed for artifact_id=" << artifact_id
                   << " replica_id=" << *replica_id << ": " << s;
    }
  }
};

std::string sha256_of(const std::string& bytes) {
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  return std::string(digest.begin(), digest.end());
}

// What a piece registration needs before anything is compiled: a connected global store, the
// assembly's id, and the view and index its begin recorded.
grpc::Status check_piece_commit(store::components::IGlobalStoreClient* client,
                                const RegMeta& meta) {
  if (client == nullptr || !client->is_connected()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected");
  }
  if (meta.client_artifact_id.empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "piece registration requires client_artifact_id (cgid)");
  }
  if (meta.view_id.empty()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "piece registration missing view_id");
  }
  if (meta.view_spec_json.empty()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "piece registration missing view_spec_json");
  }
  if (meta.tensor_index_data.empty()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "piece registration missing tensor_index_data");
  }
  return grpc::Status::OK;
}

// The piece's view plan over its index; the view has bytes, and as many as the begin declared.
grpc::Status compile_piece_view_plan(const RegMeta& meta,
                                     store::materialization::view::ViewPlan& out) {
  absl::StatusOr<store::materialization::view::ParsedViewSpec> spec =
      store::materialization::view::parse_view_spec_json(meta.view_spec_json);
  if (!spec.ok()) return to_grpc_status(spec.status());
  absl::StatusOr<store::materialization::view::ViewPlan> plan =
      spec->tensor_names.empty()
          ? store::materialization::view::compile_view_plan(meta.tensor_index_data, spec->tensors)
          : store::materialization::view::compile_view_plan_for_subset(
                meta.tensor_index_data, spec->tensors, spec->tensor_names);
  if (!plan.ok()) return to_grpc_status(plan.status());
  const uint64_t view_size = plan->total_bytes;
  if (view_size == 0) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "piece registration requires non-empty view_size_bytes");
  }
  if (meta.total_size != 0 && meta.total_size != view_size) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                absl::StrCat("piece registration total_size mismatch: requested=", meta.total_size,
                             " computed=", view_size));
  }
  out = *std::move(plan);
  return grpc::Status::OK;
}

// The segments, in view order, tile [0, view_size) with no gap and no overlap.
grpc::Status check_dense_cover(std::vector<LeaseSegMeta> sorted, uint64_t view_size) {
  std::sort(sorted.begin(), sorted.end(), [](const LeaseSegMeta& a, const LeaseSegMeta& b) {
    return a.artifact_offset < b.artifact_offset;
  });
  uint64_t end = 0;
  bool dense = true;
  for (const LeaseSegMeta& s : sorted) {
    if (s.length == 0) continue;
    if (s.artifact_offset != end || s.length > UINT64_MAX - end) {
      dense = false;
      break;
    }
    end += s.length;
  }
  if (!dense || end != view_size) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "piece LIP segments must densely cover view bytes");
  }
  return grpc::Status::OK;
}

// The canonical index a piece registers under, its key and its multihash.
struct PieceIndex {
  std::string index;
  std::string key;
  std::string multihash;
};

grpc::Status piece_index(const RegMeta& meta, PieceIndex& out) {
  absl::StatusOr<std::string> index =
      store::loader::rebuild_canonical_index(meta.tensor_index_data);
  if (!index.ok()) return to_grpc_status(index.status());
  out.key = !meta.tensor_index_key.empty() ? meta.tensor_index_key
                                           : common::to_lower_hex(sha256_of(*index));
  absl::StatusOr<std::string> multihash = common::compute_index_multihash(*index, out.key);
  if (!multihash.ok()) return to_grpc_status(multihash.status());
  out.index = *std::move(index);
  out.multihash = *std::move(multihash);
  return grpc::Status::OK;
}

// The piece's view proofs, read through the leased GPU memory its segments name. The mappings
// and region references opened for that stay in `mappings` and `regions`.
grpc::Status prove_piece_view(const RegistrationController::Dep& dep, const RegMeta& meta,
                              const std::vector<LeaseSegMeta>& segments,
                              const std::vector<RegisterStorageMeta>& storages,
                              const PieceIndex& index,
                              const store::materialization::view::ViewPlan& plan,
                              lip::MappingCache& mappings, RegionRefGuard& regions,
                              store::runtime::metadata::PieceViewProofs& out) {
  const uint64_t view_size = plan.total_bytes;
  absl::flat_hash_map<std::string, const RegisterStorageMeta*> by_id;
  for (const RegisterStorageMeta& s : storages) by_id.emplace(s.storage_id, &s);
  std::vector<lip::MappedSegment> dense;
  for (const LeaseSegMeta& seg : segments) {
    auto it = by_id.find(seg.storage_id);
    if (it == by_id.end()) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT,
                  "lease segment references unknown storage_id");
    }
    const RegisterStorageMeta& storage = *it->second;
    if (storage.device_id != meta.device_id) {
      return fail(grpc::StatusCode::FAILED_PRECONDITION,
                  "storage device_id mismatch for piece LIP registration");
    }
    if (seg.length != storage.storage_length) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT,
                  "segment length does not match storage_length");
    }
    if (seg.storage_offset != 0) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT,
                  "segment storage_offset must be 0 for full-storage registrations");
    }
    if (seg.length > view_size || seg.artifact_offset > view_size ||
        seg.artifact_offset + seg.length > view_size) {
      return fail(grpc::StatusCode::OUT_OF_RANGE, "lease segment view range out of bounds");
    }
    absl::StatusOr<lip::MappedSegment> mapped =
        lip::map_segment(seg, storage, mappings, regions, dep.region_registry, meta.owner);
    if (!mapped.ok()) return to_grpc_status(mapped.status());
    dense.push_back({mapped->device_id, mapped->mapping, mapped->mapping_offset, seg.length,
                     seg.artifact_offset});
  }
  lip::LipDenseViewSource source(std::move(dense), view_size);
  store::runtime::metadata::PieceViewProofInput input{
      index.index, meta.view_id, plan, source, 0, meta.canonical_size_bytes};
  absl::StatusOr<store::runtime::metadata::PieceViewProofs> proofs =
      store::runtime::metadata::compute_piece_view_proofs(input);
  if (!proofs.ok()) return to_grpc_status(proofs.status());
  out = *std::move(proofs);
  return grpc::Status::OK;
}

// The view's state in the global store: its spec, size, coverage and proofs.
absl::Status publish_piece_view_state(store::components::IGlobalStoreClient& client,
                                      const RegMeta& meta, uint64_t view_size,
                                      const store::runtime::metadata::PieceViewProofs& proofs) {
  store::components::ArtifactViewStateUpdate view;
  view.artifact_id = meta.client_artifact_id;
  view.view_id = meta.view_id;
  view.view_spec_json = meta.view_spec_json;
  view.view_size_bytes = view_size;
  if (!proofs.view_data_hash.empty()) view.view_data_hash = proofs.view_data_hash;
  view.canonical_total_bytes = proofs.canonical_size_bytes;
  view.canonical_covered_bytes = proofs.canonical_bytes_covered;
  for (const auto& span : proofs.canonical_ranges) {
    view.canonical_ranges.emplace_back(span.offset, span.length);
  }
  view.leaf_writes = proofs.leaf_writes;
  view.proof_digests = proofs.proof_digest_writes;
  return client.update_artifact_view_state(view);
}

void fill_piece_commit_response(const RegMeta& meta, const PieceIndex& index, uint64_t view_size,
                                const store::materialization::view::ViewPlan& plan,
                                const store::runtime::metadata::PieceViewProofs& proofs,
                                v2::CommitRegisteredArtifactResponse& response) {
  fill_descriptor(*response.mutable_artifact_descriptor(), meta.client_artifact_id, index.multihash,
                  "", "v3", "json", view_size, 2);
  response.set_existed(false);
  response.set_view_id(meta.view_id);
  if (!plan.index_json.empty()) response.set_view_index_json(plan.index_json);
  if (!proofs.view_data_hash.empty()) response.set_view_data_hash(proofs.view_data_hash);
  for (const auto& span : proofs.canonical_ranges) {
    v2::CanonicalRange* range = response.add_canonical_ranges();
    range->set_offset(span.offset);
    range->set_length(span.length);
  }
  response.set_registration_kind(v2::VIEW_REGISTRATION_KIND_PIECE);
}

grpc::Status commit_piece_view_registration(const RegistrationController::Dep& dep,
                                            RpcContext& context, const std::string& id,
                                            const RegMeta& meta, std::vector<LeaseSegMeta> segments,
                                            std::vector<RegisterStorageMeta> storages,
                                            v2::CommitRegisteredArtifactResponse& response) {
  store::components::IGlobalStoreClient* client = dep.global_store_client;
  if (grpc::Status s = check_piece_commit(client, meta); !s.ok()) return s;
  store::materialization::view::ViewPlan plan;
  if (grpc::Status s = compile_piece_view_plan(meta, plan); !s.ok()) return s;
  const uint64_t view_size = plan.total_bytes;
  if (grpc::Status s = check_dense_cover(segments, view_size); !s.ok()) return s;
  PieceIndex index;
  if (grpc::Status s = piece_index(meta, index); !s.ok()) return s;

  // The mappings and region references opened here live until the commit returns.
  RegionRefGuard regions(dep.region_registry);
  lip::MappingCache mappings;
  store::runtime::metadata::PieceViewProofs proofs;
  if (grpc::Status s =
          prove_piece_view(dep, meta, segments, storages, index, plan, mappings, regions, proofs);
      !s.ok()) {
    return s;
  }

  LipRollback lease_rollback{dep.lip_manager, id};
  LipManager::RoutableViewLeaseRequest lease{
      .registration_id = id,
      .artifact_id = meta.client_artifact_id,
      .device_id = meta.device_id,
      .view_id = meta.view_id,
      .owner = meta.owner,
      .ttl_ms = meta.ttl_ms,
      .epoch = meta.epoch,
      .total_size = view_size,
      .segments = segments,
      .storages = std::move(storages),
  };
  absl::StatusOr<RoutableLeaseExport> exported = dep.lip_manager->create_routable_view_lease(lease);
  if (!exported.ok()) {
    lease_rollback.id.reset();
    return to_grpc_status(exported.status());
  }
  const std::string worker_id =
      dep.worker_identity != nullptr ? dep.worker_identity->worker_id() : std::string();
  if (worker_id.empty()) {
    return fail(grpc::StatusCode::UNAVAILABLE,
                absl::StrCat("worker identity unavailable while registering memory replica for "
                             "artifact_id=",
                             meta.client_artifact_id, " view_id=", meta.view_id,
                             "; routable replicas require completed worker lifecycle "
                             "registration"));
  }
  if (absl::Status s = publish_piece_view_state(*client, meta, view_size, proofs); !s.ok()) {
    return to_grpc_status(s);
  }

  const store::DeviceKey gpu =
      store::replica::GpuUuidRegistry::instance().gpu_location(meta.device_id);
  absl::StatusOr<std::string> replica_id = client->register_memory_replica(
      {.artifact_id = meta.client_artifact_id,
       .worker_id = worker_id,
       .device = gpu,
       .memory_size = view_size,
       .tensor_index_key = index.key,
       .remote_memory_keys = exported->tensor_keys,
       .buffer_sizes = exported->tensor_sizes,
       .tensor_index_data = index.index,
       .encoding = "json",
       .schema_version = "v3",
       .max_concurrency = static_cast<uint32_t>(std::max(1, dep.replica_count)),
       .view_id = meta.view_id,
       .export_generation = 0});
  if (!replica_id.ok()) return to_grpc_status(replica_id.status());
  dep.lip_manager->remember_registration_id(id, *replica_id);
  ReplicaRollback replica_rollback{client, meta.client_artifact_id, *replica_id};
  if (dep.piece_state_sync_barrier) {
    if (absl::Status s = dep.piece_state_sync_barrier(); !s.ok()) {
      LOG(WARNING) << "Piece registration state sync barrier failed: " << s;
      return to_grpc_status(s);
    }
  }
  fill_piece_commit_response(meta, index, view_size, plan, proofs, response);
  if (absl::Status tier = apply_local_stable_tier(
          {dep.store_engine, dep.lip_manager, dep.region_registry}, meta, meta.client_artifact_id,
          2, view_size, *response.mutable_local_stable_tier(), [] {});
      !tier.ok()) {
    return to_grpc_status(tier);
  }
  replica_rollback.replica_id.reset();
  lease_rollback.id.reset();
  finish_registration(dep, id);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status commit_lease_registration(const RegistrationController::Dep& dep, RpcContext& context,
                                       const std::string& id, const RegMeta& meta,
                                       v2::CommitRegisteredArtifactResponse& response) {
  RegistrationManager& manager = *dep.registration_manager;
  if (grpc::Status s = require_lease_in_place(meta); !s.ok()) return s;
  if (meta.expiry > 0 && meta.expiry <= manager.now_ns()) {
    finish_registration(dep, id);
    count("mw_register_ttl_expired_commit_total");
    return fail(grpc::StatusCode::DEADLINE_EXCEEDED, "registration expired (TTL)");
  }
  std::vector<LeaseSegMeta> segments = manager.lease_segments(id);
  std::vector<RegisterStorageMeta> storages = manager.storage_entries(id);
  if (segments.empty()) return fail(grpc::StatusCode::FAILED_PRECONDITION, "no lease segments fed");
  if (storages.empty()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "registration missing storage_entries payload");
  }
  if (piece_view(meta)) {
    return commit_piece_view_registration(dep, context, id, meta, std::move(segments),
                                          std::move(storages), response);
  }
  std::vector<RegisterTensorAliasMeta> aliases = manager.tensor_aliases(id);
  if (aliases.empty()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "registration missing tensor_aliases payload");
  }
  count("mw_register_storage_count", storages.size());
  count("mw_register_tensor_count", aliases.size());
  if (dep.lip_manager == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "lease-in-place manager unavailable");
  }
  LipManager::CommitLeaseRequest commit{
      .registration_id = id,
      .device_id = meta.device_id,
      .owner = meta.owner,
      .ttl_ms = meta.ttl_ms,
      .epoch = meta.epoch,
      .total_size = meta.total_size,
      .id_kind = meta.artifact_id_kind,
      .client_artifact_id = meta.client_artifact_id,
      .tensor_index_data = meta.tensor_index_data,
      .tensor_index_key = meta.tensor_index_key,
      .segments = std::move(segments),
      .storages = std::move(storages),
      .aliases = std::move(aliases),
  };
  absl::StatusOr<CommitLeaseResult> committed = dep.lip_manager->commit_lease_in_place(commit);
  if (!committed.ok()) {
    if (committed.status().code() == absl::StatusCode::kAlreadyExists) {
      count("mw_register_commit_denied_total");
    }
    return to_grpc_status(committed.status());
  }
  fill_descriptor(*response.mutable_artifact_descriptor(), committed->artifact_id,
                  committed->index_multihash, committed->data_multihash, committed->schema_version,
                  committed->encoding, committed->total_size, committed->id_kind);
  RegMeta stable_meta = meta;
  if (stable_meta.tensor_index_data.empty()) {
    stable_meta.tensor_index_data = committed->canonical_index_json;
  }
  absl::Status tier = apply_local_stable_tier(
      {dep.store_engine, dep.lip_manager, dep.region_registry}, stable_meta, committed->artifact_id,
      committed->id_kind, committed->total_size, *response.mutable_local_stable_tier(), [&] {
        (void)dep.lip_manager->revoke(id);
        finish_registration(dep, id);
      });
  if (!tier.ok()) return to_grpc_status(tier);
  count("mw_register_commit_lip_total");
  if (dep.session_lifecycle_manager != nullptr) {
    absl::Status lease =
        dep.session_lifecycle_manager
            ->create_commit_lease({committed->artifact_id, meta.device_id}, meta.owner)
            .status();
    // Unreachable today: a commit lease waits on no unload, the only refusal lease creation has.
    if (!lease.ok()) {
      LOG(WARNING) << "create_commit_lease failed: artifact_id=" << committed->artifact_id
                   << " dev=" << meta.device_id << ": " << lease;
      count("mw_lease_create_failed_total");
    }
  }
  LOG(INFO) << "Registered memory replica: " << committed->artifact_id
            << " plan=vram_leased(in_place) device=gpu:" << meta.device_id
            << " size=" << committed->total_size << "B";
  finish_registration(dep, id);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace

grpc::Status RegistrationController::abort(RpcContext& context,
                                           const v2::AbortRegisteredArtifactRequest& request,
                                           v2::AbortRegisteredArtifactResponse&) const {
  const std::string& id = request.registration_id();
  if (dep_.store_engine == nullptr) {
    return fail(grpc::StatusCode::NOT_FOUND, "registration_id not found");
  }
  if (absl::Status s = dep_.store_engine->abort_registration(id); !s.ok()) {
    return to_grpc_status(s);
  }
  finish_registration(dep_, id);
  count("mw_register_abort_total");
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status RegistrationController::revoke(RpcContext& context,
                                            const v2::RevokeRegisteredArtifactRequest& request,
                                            v2::RevokeRegisteredArtifactResponse&) const {
  const std::string& id = request.registration_id();
  std::optional<RegMeta> meta = dep_.registration_manager->get(id);
  absl::Status revoked = dep_.lip_manager != nullptr
                             ? dep_.lip_manager->revoke(id)
                             : absl::NotFoundError("registration_id not found");
  if (!revoked.ok() && dep_.store_engine != nullptr) {
    if (absl::Status s = dep_.store_engine->abort_registration(id); !s.ok()) {
      LOG(WARNING) << "revoke: abort_registered_artifact failed for id=" << common::key_for_log(id)
                   << ": " << s;
    }
  }
  finish_registration(dep_, id);
  if (meta.has_value() && meta->committed != 0) {
    // The key the commit recorded the reference under.
    store::loading::ReplicaKey key{meta->committed_artifact_id, std::nullopt,
                                   meta->committed_device, 0};
    if (meta->ttl_use_lease_id != 0 && dep_.session_lifecycle_manager != nullptr) {
      dep_.session_lifecycle_manager->release_lease(meta->ttl_use_lease_id);
    } else {
      absl::Status released =
          dep_.session_lifecycle_manager != nullptr
              ? dep_.session_lifecycle_manager->release_use_lease(key, meta->owner)
              : absl::NotFoundError("use lease not found");
      if (!released.ok()) {
        LOG(WARNING) << "release_use_lease failed (revoke fallback): artifact_id="
                     << meta->committed_artifact_id << " dev=" << meta->committed_device.device_id
                     << ": " << released;
        if (dep_.ref_tracker != nullptr) dep_.ref_tracker->remove_ref(key, meta->owner);
      }
    }
  }
  count("mw_register_revoke_total");
  context.mark_ok();
  return grpc::Status::OK;
}

namespace {

// A registration whose owner has exited lasts at most the orphan grace from now: a worker that
// continues it (a feed, a keep-alive) renews its lifetime, and the next sweep caps it again while
// the owner stays gone. Nothing is changed when it ends sooner already.
void cap_orphan_lifetime(const RegistrationController::Dep& dep, const std::string& id,
                         const RegMeta& meta, int64_t now) {
  const int64_t grace_ms = dep.limits->orphan_grace_ms();
  const int64_t deadline = now + grace_ms * 1000000;
  bool capped = false;
  dep.registration_manager->update(id, [&](RegMeta& m) {
    if (m.committed != 0 || (m.expiry > 0 && m.expiry <= deadline)) return;
    m.expiry = deadline;
    capped = true;
  });
  if (!capped) return;
  VLOG(1) << "registration owner has exited: owner=" << common::owner_text(meta.owner)
          << " registration_id=" << common::key_for_log(id) << " ends in " << grace_ms
          << " ms unless fed or kept alive";
  if (dep.store_engine != nullptr && meta.plan != RegistrationManager::kLease) {
    const uint32_t ms = static_cast<uint32_t>(std::clamp<int64_t>(grace_ms, 1, UINT32_MAX));
    if (absl::Status s = dep.store_engine->keep_alive_registration(id, ms); !s.ok()) {
      VLOG(1) << "orphaned registration already gone from the store engine: registration_id="
              << common::key_for_log(id) << ": " << s;
    }
  }
}

}  // namespace

void RegistrationController::sweep() const {
  reclaim_expired_();
  if (dep_.store_engine != nullptr) dep_.store_engine->reclaim_expired_registrations();
  if (dep_.limits == nullptr) return;
  RegistrationManager& manager = *dep_.registration_manager;
  const int64_t now = manager.now_ns();
  const int64_t grace_ns = dep_.limits->orphan_grace_ms() * 1000000;
  // Each owner's process is looked up once a sweep.
  absl::flat_hash_map<common::ProcessOwner, bool> lives;
  for (const RegistrationLimits::Held& held : dep_.limits->held()) {
    const std::string& id = held.registration_id;
    std::optional<RegMeta> meta = manager.get(id);
    if (!meta.has_value() || meta->committed != 0) {
      // Ended or committed by a road that kept its charge: nothing of it is pending any more.
      dep_.limits->release(id);
      continue;
    }
    if (meta->expiry > 0 && meta->expiry <= now + grace_ns) continue;  // ends within the grace
    auto [it, first] = lives.try_emplace(meta->owner, false);
    if (first) it->second = owner_lives(dep_, meta->owner);
    if (it->second) continue;
    if (end_if_owner_exited(dep_, id, *meta)) continue;  // a lease ends with its owner
    cap_orphan_lifetime(dep_, id, *meta, now);
  }
}

RegistrationSweeper::RegistrationSweeper(const RegistrationController* controller)
    : state_(std::make_shared<State>()) {
  absl::MutexLock lock(&state_->mu);
  state_->controller = controller;
}

RegistrationSweeper::~RegistrationSweeper() {
  absl::MutexLock lock(&state_->mu);
  state_->controller = nullptr;
}

std::function<void()> RegistrationSweeper::task() const {
  return [state = state_] {
    absl::MutexLock lock(&state->mu);
    if (state->controller != nullptr) state->controller->sweep();
  };
}

}  // namespace marrowgate::daemon
