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
#include "daemon/service/controllers/assembly_contract.h"
#include "daemon/service/controllers/assembly_operation_internal.h"
#include "daemon/state/worker_identity.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon::assembly_operation {

namespace op = ::marrowgate::operation::v1;
using Shared = AssemblyOperationService::Shared;

namespace {

// One named step of a worker, traced under "<family>.<phase>".
class PhaseScope {
 public:
  PhaseScope(std::string_view family, std::string_view phase, const std::string& artifact_id)
      : name_(absl::StrCat(common::av(family), ".", common::av(phase))),
        stage_(name_),
        span_(artifact_id, name_) {}

 private:
  const std::string name_;
  common::trace::ScopedTraceSpan stage_;
  common::trace::ScopedOtelSpan span_;
};

// What every worker holds while it runs, released in reverse order when it ends.
struct WorkerLease {
  WorkerLease(const Shared& shared, const std::string& operation_id, const std::string& lease_token)
      : registration(shared.seal_tracker, operation_id),
        releaser(shared.dep.global_store, lease_token, operation_id),
        keepalive(shared.scheduling(), shared.dep.global_store, operation_id, lease_token) {}

  void end() {
    keepalive.stop();
    releaser.release();
  }

  SealOperationRegistration registration;
  OperationLeaseReleaser releaser;
  SealLeaseKeepalive keepalive;
};

bool binding_subject_closeout(const v2::AssemblyCloseoutContract& closeout) {
  return closeout.kind() == v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH &&
         closeout.has_representation_publish_contract() &&
         closeout.representation_publish_contract().has_subject() &&
         closeout.representation_publish_contract().subject().ref_case() ==
             publication::v1::ServingPublicationSubject::kBindingValue;
}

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
  lease.end();
  return false;
}

// A worker that will never run gives back what its launch took.
void abandon_launch(const Shared& s, const std::string& operation_id,
                    const std::string& lease_token) {
  OperationLeaseReleaser(s.dep.global_store, lease_token, operation_id).release();
  { const SealOperationRegistration freed(s.seal_tracker, operation_id); }
}

}  // namespace

// ---- Attempt seal.

void run_attempt_seal_worker(const Shared& s, AttemptSealTask task) {
  if (s.dep.global_store == nullptr) return;
  const std::string& workspace_id = task.record.workspace_assembly_id();
  const std::string& attempt_id = task.record.attempt_id();
  common::trace::ScopedReplicaTrace trace(workspace_id, task.operation_id);
  const PhaseScope worker_scope("assembly_attempt", "seal_worker", workspace_id);
  WorkerLease lease(s, task.operation_id, task.lease_token);

  {
    const PhaseScope phase("assembly_attempt", "update_operation_running", workspace_id);
    if (!mark_running(s, task.operation_id, task.lease_generation, task.snapshot, lease)) return;
  }

  absl::Status status = absl::OkStatus();
  const v2::AssemblyCloseoutContract closeout =
      assembly_contract::normalize_closeout_contract(task.record.intent().closeout_contract());
  if (binding_subject_closeout(closeout)) {
    const PhaseScope phase("assembly_attempt", "prevalidate_binding_subject_closeout",
                           workspace_id);
    status = absl::UnimplementedError(
        "binding-value representation_publish closeouts are not available on this daemon");
  }
  std::optional<v2::AssemblyReadinessCut> cut;
  if (status.ok()) {
    const PhaseScope phase("assembly_attempt", "capture_readiness_snapshot", workspace_id);
    absl::StatusOr<v2::AssemblyReadinessCut> captured =
        capture_readiness_cut(s.dep.global_store, task.record, task.lease_generation, s.now());
    if (captured.ok()) {
      cut = std::move(*captured);
    } else {
      status = captured.status();
    }
  }
  if (status.ok()) {
    const PhaseScope phase("assembly_attempt", "upsert_readiness_cut", workspace_id);
    status = store_readiness_cut(s.dep.global_store, attempt_id, *cut);
  }
  if (status.ok()) {
    // The seal from a frozen cut needs the engine's cut-driven assembly seal, which this daemon
    // does not have yet: the operation fails with a clear code rather than sealing bytes the cut
    // did not freeze.
    const PhaseScope phase("assembly_attempt", "build_seal_cut_input", workspace_id);
    status = absl::UnimplementedError(
        "sealing an assembly attempt from its readiness cut is not available on this daemon");
  }

  if (status.ok()) {
    {
      const PhaseScope phase("assembly_attempt", "finalize_slot_occupancies_released",
                             workspace_id);
      const absl::Status released = finalize_assembly_slot_occupancies(
          s.dep.global_store, attempt_id, "released", {"accepted"});
      if (!released.ok()) {
        LOG(WARNING) << "finalize assembly slot occupancies (released) failed for attempt="
                     << attempt_id << ": " << released;
      }
    }
    const PhaseScope phase("assembly_attempt", "update_operation_success", workspace_id);
    status = s.dep.global_store->update_operation(success_update(
        task.operation_id, task.lease_generation, s.now(), v2::SealAssemblyResult()));
  }
  if (!status.ok()) {
    {
      const PhaseScope phase("assembly_attempt", "finalize_slot_occupancies_aborted", workspace_id);
      const absl::Status aborted = finalize_assembly_slot_occupancies(
          s.dep.global_store, attempt_id, "aborted", {"accepted", "stale"});
      if (!aborted.ok()) {
        LOG(WARNING) << "finalize assembly slot occupancies (aborted) failed for attempt="
                     << attempt_id << ": " << aborted;
      }
    }
    const PhaseScope phase("assembly_attempt", "update_operation_failed", workspace_id);
    send_failure(s, task.operation_id, task.lease_generation, status);
  }
  lease.end();
}

// ---- Seal of a workspace assembly.

void run_seal_assembly_worker(const Shared& s, SealAssemblyTask task) {
  if (s.dep.global_store == nullptr) return;
  store::components::IGlobalStoreClient& store = *s.dep.global_store;
  WorkerLease lease(s, task.operation_id, task.lease_token);
  if (!mark_running(s, task.operation_id, task.lease_generation, task.snapshot, lease)) return;
  absl::Status status = absl::OkStatus();
  if (task.layout_id.empty()) {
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
  if (sealed.has_value()) {
    std::optional<layout::v1::LayoutSpec> layout;
    if (!task.layout_id.empty()) {
      status = store.attach_layout_to_artifact(sealed->sealed_artifact_id, task.layout_id);
      if (status.ok()) {
        absl::StatusOr<layout::v1::LayoutSpecRecord> record = store.get_layout_spec(task.layout_id);
        if (record.ok()) {
          layout = record->layout();
        } else {
          status = record.status();
        }
      }
      if (status.ok()) {
        status =
            write_mi2_proof_commitments(store, *s.seal_store, sealed->sealed_artifact_id, *layout);
      }
    }
    if (status.ok()) {
      const std::string worker_id = s.dep.identity != nullptr ? s.dep.identity->worker_id() : "";
      run_post_seal(s.dep.post_seal, store, *s.seal_store, worker_id, task.assembly_id,
                    sealed->sealed_artifact_id, layout.has_value() ? &*layout : nullptr);
    }
    v2::SealAssemblyResult result;
    *result.mutable_artifact() = sealed_descriptor(*sealed);
    if (status.ok()) {
      status = store.update_operation(
          success_update(task.operation_id, task.lease_generation, s.now(), result));
    }
  }
  if (!status.ok()) send_failure(s, task.operation_id, task.lease_generation, status);
  lease.end();
}

// ---- Launch.

namespace {

template <typename Task, typename Run>
bool launch(std::shared_ptr<const Shared> shared, Task task, Run run) {
  common::Executor::KeepAlive executor = shared->scheduling().cpu_executor();
  if (!executor) {
    // Nothing will ever run the worker: give back its lease and its tracker entry now, or the
    // operation would stay leased here until the lease expires and no later seal could launch.
    abandon_launch(*shared, task.operation_id, task.lease_token);
    return false;
  }
  executor->add([shared = std::move(shared), task = std::move(task), run]() mutable {
    run(*shared, std::move(task));
  });
  return true;
}

}  // namespace

bool launch_attempt_seal_worker(std::shared_ptr<const Shared> shared, AttemptSealTask task) {
  return launch(std::move(shared), std::move(task), run_attempt_seal_worker);
}

bool launch_seal_assembly_worker(std::shared_ptr<const Shared> shared, SealAssemblyTask task) {
  return launch(std::move(shared), std::move(task), run_seal_assembly_worker);
}

}  // namespace marrowgate::daemon::assembly_operation
