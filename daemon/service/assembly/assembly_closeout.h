#pragma once

// What an attempt seal does around the engine's seal: the seal input from the readiness cut, the
// closeout its contract names (durable keys, the serving representation, a binding's value
// published in place) and the workspace seal binding. For the assembly service's sources and
// their tests only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "daemon/service/assembly/assembly_bound_source.h"
#include "daemon/service/assembly/assembly_operation_internal.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/lease_in_place/lip_commit_result.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class LipManager;
class SessionLifecycleManager;
class WorkerIdentity;

namespace assembly_operation {

using SealCutInput = store::runtime::ingestion::AssemblySealCut;

// ---- Seal cut input.

// The seal's input from the stored cut: the cut's views and, for a "__canonical_full__" slot,
// the binding whose current value must still be the cut's. A daemon-owned binding contributes
// its bound spans, proven to carry the identity the sealed bytes must have; the input then holds
// the binding's record, so the memory under the spans outlives the seal's reads. A cut without
// a live canonical slot gives its views only, whatever the attempt required (under a
// durable-occupancy mode the slot may have no live entry): the seal then assembles the canonical
// bytes from those views and refuses any range they leave uncovered.
absl::StatusOr<SealCutInput> build_seal_cut_input(
    const v2::AssemblyReadinessCut& cut, BindingRegistry* bindings,
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    bool holds_closeout_result);

// The canonical index of a daemon-owned binding's memory with its storages laid end to end in
// declared order (the layout it is published under).
absl::StatusOr<std::string> build_bound_publication_index(const BindingRegistry::Record& record)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);

// ---- Workspace seal binding.

// The SEAL binding from the workspace assembly to the sealed artifact, written only after a
// binding-subject closeout of an assembly found already sealed; OK without a call otherwise.
absl::Status publish_workspace_seal_binding(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    std::string_view workspace_assembly_id, std::string_view sealed_artifact_id,
    bool binding_subject_closeout, bool already_sealed);

// ---- Closeouts.

// What a representation-publish closeout validated and, for a binding subject, published.
struct RepresentationCloseoutResult {
  common::v1::ArtifactDescriptor serving_artifact;
  std::string serving_manifest_ref;
  std::string representation_contract_hash;
  std::string serving_build_digest;
  std::optional<v2::ExecutionDiagnostics> serving_execution_diagnostics;
};

// What the closeouts act through; every member but the engine may be absent.
struct CloseoutDeps {
  std::function<absl::Status()> state_sync_barrier;
  IAssemblySealStore* engine = nullptr;
  BindingRegistry* bindings = nullptr;
  LipManager* lip_manager = nullptr;
  SessionLifecycleManager* sessions = nullptr;
  std::shared_ptr<store::components::IGlobalStoreClient> client;
  WorkerIdentity* identity = nullptr;
  std::function<absl::Time()> clock;  // empty: absl::Now
};

// The write-once publication of `key` -> `artifact_id`. A key naming another artifact is
// AlreadyExists; an absent one is written and resolved again, so that a racing writer who
// re-pointed the key is reported rather than taken for ours.
absl::Status publish_immutable_key(IAssemblySealStore& engine, std::string_view key,
                                   std::string_view artifact_id);

// Checks the contract's serving representation before anything is published: an existing
// artifact's manifest through the serving preflight, or a binding value's manifest read from the
// binding's memory.
absl::StatusOr<RepresentationCloseoutResult> run_representation_publish_closeout(
    IAssemblySealStore& engine, BindingRegistry* bindings,
    const v2::AssemblyCloseoutContract& contract);

// Publishes a binding subject's current value in place as an "mi2:" artifact: its lease-in-place
// lease (reused when the binding's seal made it), a routable replica in the global store, the
// layout attachment and the binding's new current value. A failure after it committed a lease
// revokes the lease, which also withdraws the replica it registered.
absl::StatusOr<RepresentationCloseoutResult> finalize_binding_publication_closeout(
    const CloseoutDeps& deps, std::string_view layout_id,
    const v2::AssemblyCloseoutContract& contract, const RepresentationCloseoutResult& validated);

// Carries out the attempt's closeout contract after its seal and fills `result`; fields of the
// steps that ran stay set when a later step fails.
absl::Status finalize_dependency_ready_closeout(
    const CloseoutDeps& deps, std::string_view layout_id,
    const v2::AssemblyCloseoutContract& contract, const SealedAssembly& sealed,
    const std::optional<RepresentationCloseoutResult>& precomputed, v2::SealAssemblyResult& result);

// ---- Identity checks of a commit result (pure).

absl::Status check_commit_result_identity(const CommitLeaseResult& commit);
absl::Status check_registration_canonical_index(std::string_view canonical_index_json,
                                                const CommitLeaseResult& commit);
absl::StatusOr<std::string> select_registration_canonical_index(
    const std::optional<CommitLeaseResult>& committed, const CommitLeaseResult& commit);
absl::Status check_same_binding_identity_reuse(const CommitLeaseResult& committed,
                                               const CommitLeaseResult& commit);
// Whether the lease a binding's seal promoted can be reused by its publication closeout: the
// committed full-artifact mi2 lease of the subject's device and owner, over the closeout's layout
// and index. FailedPrecondition naming the first field that differs, else the registration
// index check's error.
absl::Status check_promoted_binding_lease(const LipLease& lease, const CommitLeaseResult& committed,
                                          const BindingPublicationSubject& subject,
                                          uint64_t total_size,
                                          std::string_view canonical_index_json);

}  // namespace assembly_operation
}  // namespace marrowgate::daemon
