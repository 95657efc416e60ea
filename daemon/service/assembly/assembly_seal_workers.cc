// The two seal workers. Each owns its operation's lease and tracker entry from launch to end:
// whatever way it leaves, the tracker entry is freed and the lease released (the registration
// and the releaser, in that reverse order of construction). A worker reports only through the
// operation record: RUNNING first (if that fails it ends without another write), then hashing
// progress, then SUCCESS or FAILED. Cleanup failures are logged and never change the outcome.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"
#include "core/common/trace/trace_scopes.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/assembly/assembly_closeout.h"
#include "daemon/service/assembly/assembly_operation_internal.h"
#include "daemon/service/models/assembly_contract.h"
#include "daemon/state/core/worker_identity.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon::assembly_operation {

namespace op = ::marrowgate::operation::v1;
using Shared = AssemblyOperationService::Shared;

// Joins family and phase with a dot, so "assembly_attempt" and "seal_worker" give
// "assembly_attempt.seal_worker". stage_ is built from name_, and members initialize in
// declaration order, so name_ has to stay declared ahead of stage_.
PhaseScope::PhaseScope(std::string_view family, std::string_view phase,
                       const std::string& artifact_id)
    : name_(absl::StrCat(common::av(family), ".", common::av(phase))), stage_(artifact_id, name_) {}

namespace {

// The trace context of a worker, outermost first: a request context carrying {operation id,
// assembly id} as its trace ids, the thread's request id and artifact id, and the request trace
// that logs the worker's summary when it ends.
struct WorkerTrace {
  // The two ids go in opposite order to the first and last members: TraceIds takes the operation
  // id first, the replica trace takes the assembly id first. Both are plain strings, so the
  // compiler would not notice a swap.
  WorkerTrace(const std::string& operation_id, const std::string& assembly_id)
      : context(std::make_shared<common::trace::TraceIds>(operation_id, assembly_id)),
        request_id(operation_id),
        artifact_id(assembly_id),
        trace(assembly_id, operation_id) {}

  const common::trace::TraceRequestContextScope context;
  const common::trace::ScopedTraceRequestId request_id;
  const common::trace::ScopedTraceArtifactId artifact_id;
  // Declared last so that it is destroyed first, while the context and both thread ids are still
  // in place for whatever it emits on ending.
  const common::trace::ScopedReplicaTrace trace;
};

// What every worker holds while it runs, released in reverse order when it ends.
struct WorkerLease {
  // Construction runs registration, releaser, keepalive. Destruction therefore ends the keepalive
  // before the releaser and frees the tracker entry last, so reordering the fields changes the
  // shutdown order.
  WorkerLease(const Shared& shared, const std::string& operation_id, const std::string& lease_token)
      : registration(shared.seal_tracker, operation_id),
        releaser(shared.dep.global_store, lease_token, operation_id),
        keepalive(shared.scheduling(), shared.dep.global_store, operation_id, lease_token) {}

  // Stops the keepalive before giving the lease back, so that no renewal is attempted for a lease
  // already released. The registration is left alone here: the tracker entry goes only when the
  // WorkerLease itself is destroyed.
  void end() {
    keepalive.stop();
    releaser.release();
  }

  SealOperationRegistration registration;
  OperationLeaseReleaser releaser;
  SealLeaseKeepalive keepalive;
};

// True only for a representation publish closeout whose contract is present, has a subject, and
// whose subject refers to a binding value. A different kind, a missing message or another ref case
// gives false, and the attempt worker then takes the canonical path.
bool binding_subject_closeout(const v2::AssemblyCloseoutContract& closeout) {
  return closeout.kind() == v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH &&
         closeout.has_representation_publish_contract() &&
         closeout.representation_publish_contract().has_subject() &&
         closeout.representation_publish_contract().subject().ref_case() ==
             publication::v1::ServingPublicationSubject::kBindingValue;
}

// Writes the FAILED update with the status that ended the worker. If that write fails too, it is
// only logged and not retried here, so the operation record keeps what it held before.
void send_failure(const Shared& s, const std::string& operation_id, uint64_t generation,
                  const absl::Status& status) {
  const absl::Status updated = s.dep.global_store->update_operation(
      failure_update(operation_id, generation, s.now(), status));
  if (!updated.ok()) {
    LOG(WARNING) << "update_operation(FAILED) failed for op=" << operation_id << ": " << updated;
  }
}

// The RUNNING update that starts every worker; when it fails the worker ends at once, having
// written nothing else.
bool mark_running(const Shared& s, const std::string& operation_id, uint64_t generation,
                  const google::protobuf::Any& snapshot, WorkerLease& lease) {
  const absl::Status running = s.dep.global_store->update_operation(
      running_update(operation_id, generation, s.now(), snapshot));
  if (running.ok()) return true;
  LOG(WARNING) << "update_operation(RUNNING) failed for op=" << operation_id << ": " << running;
  // Ends the lease here so that the caller only has to return on false. The caller's WorkerLease
  // then frees the tracker entry as it goes out of scope.
  lease.end();
  return false;
}

// A host replica of the sealed artifact, so that the daemon can serve it without its pieces.
absl::Status ensure_local_readable_source(const Shared& s, const std::string& artifact_id,
                                          const std::string& assembly_id) {
  const PhaseScope phase("assembly_attempt", "ensure_local_readable_source_artifact", assembly_id);
  if (artifact_id.empty()) return absl::InvalidArgumentError("artifact_id is required");
  if (s.seal_store == nullptr) return absl::FailedPreconditionError("store engine unavailable");
  // An artifact already resident on the host costs nothing more, so repeating the call for the
  // same artifact is cheap.
  if (s.seal_store->resident_on_host(artifact_id)) return absl::OkStatus();
  // A second, nested scope times the copy alone. It appears in the trace only when the artifact
  // was not already resident.
  const PhaseScope materialize(
      "assembly_attempt", "ensure_local_readable_source_artifact.materialize_cpu", assembly_id);
  return s.seal_store->materialize_on_host(artifact_id);
}

// A worker that will never run gives back what its launch took.
void abandon_launch(const Shared& s, const std::string& operation_id,
                    const std::string& lease_token) {
  // The lease goes first and the tracker entry second, the same order in which a WorkerLease is
  // torn down. The registration below is built only for the effect of its destructor.
  OperationLeaseReleaser(s.dep.global_store, lease_token, operation_id).release();
  { const SealOperationRegistration freed(s.seal_tracker, operation_id); }
}

}  // namespace

// ---- Attempt seal.

void run_attempt_seal_worker(const Shared& s, AttemptSealTask task) {
  // The steps below form a chain on status: each runs only while it is OK, the first error skips
  // the remaining ones, and that error is what the FAILED update reports.
  if (s.dep.global_store == nullptr) return;
  // These references point into task, which the worker holds by value, so they stay valid for the
  // whole run as long as task.record is not moved from or reassigned.
  const std::string& workspace_id = task.record.workspace_assembly_id();
  const std::string& attempt_id = task.record.attempt_id();
  const v2::AssemblyAttemptIntent& intent = task.record.intent();
  const WorkerTrace trace(task.operation_id, workspace_id);
  const PhaseScope worker_scope("assembly_attempt", "seal_worker", workspace_id);
  WorkerLease lease(s, task.operation_id, task.lease_token);
  // The returned pointer keeps the phase open until the enclosing block ends, which is why the
  // steps sit in their own braces or if bodies.
  const auto phase = [&](std::string_view name) {
    return std::make_unique<PhaseScope>("assembly_attempt", name, workspace_id);
  };

  {
    const auto scope = phase("update_operation_running");
    if (!mark_running(s, task.operation_id, task.lease_generation, task.snapshot, lease)) return;
  }

  CloseoutDeps closeout_deps;
  closeout_deps.state_sync_barrier = s.dep.state_sync_barrier;
  closeout_deps.engine = s.seal_store.get();
  closeout_deps.bindings = s.dep.binding_registry;
  closeout_deps.lip_manager = s.dep.lip_manager;
  closeout_deps.sessions = s.dep.session_lifecycle;
  closeout_deps.client = s.dep.global_store;
  closeout_deps.identity = s.dep.identity;
  closeout_deps.clock = s.dep.clock;

  absl::Status status = absl::OkStatus();
  // Set only when the contract names a binding subject and its validation succeeded. From then on
  // its presence selects the path: the seal does not publish canonically, no layout is attached,
  // and no host replica is made.
  std::optional<RepresentationCloseoutResult> closeout;
  const v2::AssemblyCloseoutContract normalized =
      assembly_contract::normalize_closeout_contract(intent.closeout_contract());
  // Validated before any cut is captured or data sealed, so a bad binding subject fails the
  // attempt before that work is spent.
  if (binding_subject_closeout(normalized)) {
    const auto scope = phase("prevalidate_binding_subject_closeout");
    if (s.seal_store == nullptr) {
      status = absl::FailedPreconditionError("store engine unavailable");
    } else {
      absl::StatusOr<RepresentationCloseoutResult> validated =
          run_representation_publish_closeout(*s.seal_store, s.dep.binding_registry, normalized);
      if (validated.ok()) {
        closeout = std::move(*validated);
      } else {
        status = validated.status();
      }
    }
  }
  std::optional<v2::AssemblyReadinessCut> cut;
  if (status.ok()) {
    const auto scope = phase("capture_readiness_snapshot");
    absl::StatusOr<v2::AssemblyReadinessCut> captured = capture_readiness_cut(
        s.dep.global_store, task.record, task.lease_generation, [&s] { return s.now(); });
    if (captured.ok()) {
      cut = std::move(*captured);
    } else {
      status = captured.status();
    }
  }
  // The cut is stored before the seal input is built from it, so a seal never starts from a cut
  // whose store call failed.
  if (status.ok()) {
    const auto scope = phase("upsert_readiness_cut");
    status = store_readiness_cut(s.dep.global_store, attempt_id, *cut);
  }
  std::optional<SealCutInput> input;
  if (status.ok()) {
    const auto scope = phase("build_seal_cut_input");
    absl::StatusOr<SealCutInput> built =
        build_seal_cut_input(*cut, s.dep.binding_registry, s.dep.global_store, closeout.has_value());
    if (built.ok()) {
      input = std::move(*built);
    } else {
      status = built.status();
    }
  }

  const SealProgressReporter progress(s.dep.global_store, task.operation_id, task.lease_generation,
                                      s.dep.clock);
  std::optional<SealedAssembly> sealed;
  if (status.ok()) {
    const auto scope = phase("engine.seal_assembly_from_cut");
    if (s.seal_store == nullptr) {
      status = absl::FailedPreconditionError("store engine unavailable");
    } else {
      // Dereferencing input is valid here because status can be OK only if build_seal_cut_input
      // returned a value. The same reasoning covers cut above and sealed in the later steps.
      absl::StatusOr<SealedAssembly> outcome = s.seal_store->seal_assembly_from_cut(
          workspace_id, *input, /*publish_canonical=*/!closeout.has_value(), progress);
      if (outcome.ok()) {
        sealed = std::move(*outcome);
      } else {
        status = outcome.status();
      }
    }
  }
  // The seal's reads are done: the binding the cut held for them may go.
  input.reset();
  // Skipped for a binding subject closeout and for an intent without a layout id.
  if (status.ok() && !closeout.has_value() && !intent.layout_id().empty()) {
    const auto scope = phase("attach_layout_to_artifact");
    status = s.dep.global_store->attach_layout_to_artifact(sealed->sealed_artifact_id,
                                                           intent.layout_id());
  }
  v2::SealAssemblyResult result;
  if (status.ok()) {
    const auto scope = phase("finalize_dependency_ready_closeout");
    // Receives the contract as it stands in the intent, not the normalized copy used above to pick
    // the path. It also gets result, which the SUCCESS update carries later.
    status = finalize_dependency_ready_closeout(
        closeout_deps, intent.layout_id(), intent.closeout_contract(), *sealed, closeout, result);
  }
  if (status.ok()) {
    const auto scope = phase("publish_workspace_seal_binding");
    status =
        publish_workspace_seal_binding(s.dep.global_store, workspace_id, sealed->sealed_artifact_id,
                                       closeout.has_value(), sealed->already_sealed);
  }
  // Comes before SUCCESS is written, so on the canonical path a failure to make the host replica
  // fails the operation, even though the artifact is already sealed.
  if (status.ok() && !closeout.has_value()) {
    const auto scope = phase("ensure_local_readable_source");
    status = ensure_local_readable_source(s, sealed->sealed_artifact_id, workspace_id);
  }

  if (status.ok()) {
    {
      const auto scope = phase("finalize_slot_occupancies_released");
      // Kept in a separate status so that a failure here cannot turn a finished seal into a failed
      // one. It precedes the SUCCESS update, so whoever sees SUCCESS knows this cleanup has
      // already been attempted.
      const absl::Status released = finalize_assembly_slot_occupancies(
          s.dep.global_store, attempt_id, "released", {"accepted"});
      if (!released.ok()) {
        LOG(WARNING) << "finalize assembly slot occupancies (released) failed for attempt="
                     << attempt_id << ": " << released;
      }
    }
    const auto scope = phase("update_operation_success");
    // The result is assigned to status on purpose: if the SUCCESS write fails, the block below
    // runs and tries to record FAILED with that error.
    status = s.dep.global_store->update_operation(
        success_update(task.operation_id, task.lease_generation, s.now(), result));
  }
  // Tests status afresh instead of being an else branch, because the SUCCESS write above may just
  // have changed it.
  if (!status.ok()) {
    {
      const auto scope = phase("finalize_slot_occupancies_aborted");
      const absl::Status aborted = finalize_assembly_slot_occupancies(
          s.dep.global_store, attempt_id, "aborted", {"accepted", "stale"});
      if (!aborted.ok()) {
        LOG(WARNING) << "finalize assembly slot occupancies (aborted) failed for attempt="
                     << attempt_id << ": " << aborted;
      }
    }
    const auto scope = phase("update_operation_failed");
    send_failure(s, task.operation_id, task.lease_generation, status);
  }
  // The lease is held until the final update has been sent, since that update is written under
  // this lease generation.
  lease.end();
}

// ---- Seal of a workspace assembly.

void run_seal_assembly_worker(const Shared& s, SealAssemblyTask task) {
  if (s.dep.global_store == nullptr) return;
  store::components::IGlobalStoreClient& store = *s.dep.global_store;
  const WorkerTrace trace(task.operation_id, task.assembly_id);
  const PhaseScope worker_scope("seal_assembly", "seal_worker", task.assembly_id);
  WorkerLease lease(s, task.operation_id, task.lease_token);
  const auto phase = [&](std::string_view name) {
    return std::make_unique<PhaseScope>("seal_assembly", name, task.assembly_id);
  };
  {
    const auto scope = phase("update_operation_running");
    if (!mark_running(s, task.operation_id, task.lease_generation, task.snapshot, lease)) return;
  }
  absl::Status status = absl::OkStatus();
  // A layout id given in the task is used as it is; only an empty one is looked up. Writing the
  // answer into task changes this worker's own copy. A failed lookup ends the run before anything
  // is sealed.
  if (task.layout_id.empty()) {
    const auto scope = phase("resolve_layout_binding");
    absl::StatusOr<global_store::v1::AssemblyLayoutBinding> binding =
        store.get_assembly_layout_binding(task.assembly_id);
    if (binding.ok()) {
      task.layout_id = binding->layout_id();
    } else {
      status = binding.status();
    }
  }
  const SealProgressReporter progress(s.dep.global_store, task.operation_id, task.lease_generation,
                                      s.dep.clock);
  std::optional<SealedAssembly> sealed;
  if (status.ok()) {
    const auto scope = phase("engine.seal_assembly");
    if (s.seal_store == nullptr) {
      status = absl::FailedPreconditionError("store engine unavailable");
    } else {
      absl::StatusOr<SealedAssembly> outcome =
          s.seal_store->seal_assembly(task.assembly_id, /*publish_canonical=*/true, progress);
      if (outcome.ok()) {
        sealed = std::move(*outcome);
      } else {
        status = outcome.status();
      }
    }
  }
  // sealed has a value only if the seal succeeded, so status is OK on entry and s.seal_store is
  // known to be non-null inside this block.
  if (sealed.has_value()) {
    // Filled only when a layout id is known and its spec was fetched. Otherwise the post seal step
    // gets a null pointer for it.
    std::optional<layout::v1::LayoutSpec> layout;
    if (!task.layout_id.empty()) {
      {
        const auto scope = phase("attach_layout_to_artifact");
        status = store.attach_layout_to_artifact(sealed->sealed_artifact_id, task.layout_id);
      }
      if (status.ok()) {
        const auto scope = phase("get_layout_spec");
        absl::StatusOr<layout::v1::LayoutSpecRecord> record = store.get_layout_spec(task.layout_id);
        if (record.ok()) {
          layout = record->layout();
        } else {
          status = record.status();
        }
      }
      if (status.ok()) {
        const auto scope = phase("write_mi2_proof_commitments");
        // The layout is dereferenced only after the fetch succeeded. An error from this step or
        // the two before it skips both the post seal step and the SUCCESS update.
        status =
            write_mi2_proof_commitments(store, *s.seal_store, sealed->sealed_artifact_id, *layout);
      }
    }
    if (status.ok()) {
      const auto scope = phase("post_seal");
      const std::string worker_id = s.dep.identity != nullptr ? s.dep.identity->worker_id() : "";
      // Leaves status untouched, so the SUCCESS update follows whatever happens in this step.
      run_post_seal(s.dep.post_seal, store, *s.seal_store, worker_id, task.assembly_id,
                    sealed->sealed_artifact_id, layout.has_value() ? &*layout : nullptr);
    }
    v2::SealAssemblyResult result;
    *result.mutable_artifact() = sealed_descriptor(*sealed);
    if (status.ok()) {
      const auto scope = phase("update_operation_success");
      // As in the attempt worker, a failed SUCCESS write lands in status and leads to the FAILED
      // update below.
      status = store.update_operation(
          success_update(task.operation_id, task.lease_generation, s.now(), result));
    }
  }
  if (!status.ok()) {
    const auto scope = phase("update_operation_failed");
    send_failure(s, task.operation_id, task.lease_generation, status);
  }
  lease.end();
}

// ---- Launch.

namespace {

// Shared by both launchers, which differ only in task type and worker function. Task needs
// operation_id and lease_token members, since the refusal path reads them.
template <typename Task, typename Run>
bool launch(std::shared_ptr<const Shared> shared, Task task, Run run) {
  // Taken before shared is moved into the closure below, because shared is empty after that move.
  common::Executor::KeepAlive executor = shared->scheduling().cpu_executor();
  if (!executor) {
    // Nothing will ever run the worker: answering OK would report a seal that never happens as
    // started. Give back its lease and its tracker entry now, or the operation would stay leased
    // here until the lease expires and no later seal could launch.
    abandon_launch(*shared, task.operation_id, task.lease_token);
    return false;
  }
  // The closure owns both shared and task, so the reference handed to the worker stays valid for
  // the whole run even if the service lets go of its own pointer. It is mutable because task is
  // moved out of it, which also means it can be run only once.
  executor->add([shared = std::move(shared), task = std::move(task), run]() mutable {
    run(*shared, std::move(task));
  });
  // True means the worker was handed to the executor, not that the seal has begun or succeeded.
  // The outcome is found in the operation record.
  return true;
}

}  // namespace

// On false the lease and the tracker entry have already been given back, so the caller must not
// treat the operation as started or release them again.
bool launch_attempt_seal_worker(std::shared_ptr<const Shared> shared, AttemptSealTask task) {
  return launch(std::move(shared), std::move(task), run_attempt_seal_worker);
}

bool launch_seal_assembly_worker(std::shared_ptr<const Shared> shared, SealAssemblyTask task) {
  return launch(std::move(shared), std::move(task), run_seal_assembly_worker);
}

}  // namespace marrowgate::daemon::assembly_operation
