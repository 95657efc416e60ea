// The closeouts of an attempt seal: the dispatch on the contract's kind, the write-once version
// keys, the representation-publish check and the in-place publication of a binding's value.

#include "daemon/service/assembly/assembly_closeout.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/models/assembly_contract.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/service/owned_bindings/owned_binding_values.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::daemon::assembly_operation {

namespace mrc = ::marrowgate::daemon::materialization_request_common;
namespace cr = ::marrowgate::daemon::controller_realization;

namespace {

// Values of CommitLeaseResult::id_kind and LipLease::id_kind as this file uses them. They are
// plain integers and have to be mapped before they go into a protobuf descriptor, which has its
// own enum.
constexpr int32_t kIdKindMi2 = 1;
constexpr int32_t kIdKindCgid = 2;

// Turns the contract's claims into what the manifest preflight has to confirm. Both the artifact
// and the binding path go through here, so a contract is held to the same expectations whichever
// subject it names.
ServingManifestExpectations contract_expectations(const v2::RepresentationPublishContract& c) {
  ServingManifestExpectations e;
  e.serving_manifest_ref = c.serving_manifest_ref();
  e.expected_representation_contract_hash = c.representation_contract_hash();
  e.expected_serving_build_digest = c.serving_build_digest();
  // An empty version leaves the default of ServingManifestExpectations in place; copying it
  // unconditionally would replace that default with an empty string.
  if (!c.serving_build_digest_version().empty()) {
    e.expected_serving_build_digest_version = c.serving_build_digest_version();
  }
  e.require_manifest = true;
  return e;
}

// The result reports the values the preflight returned, not the ones the contract claimed. Only
// these three fields are written, so the serving artifact and the diagnostics remain the caller's
// to fill.
void take_validated(const ServingArtifactPreflightOutcome& outcome,
                    RepresentationCloseoutResult& result) {
  result.serving_manifest_ref = outcome.serving_manifest_ref;
  result.representation_contract_hash = outcome.representation_contract_hash;
  result.serving_build_digest = outcome.serving_build_digest;
}

// Maps the integer backend of the commit's hash statistics to the wire enum. A number not listed
// becomes NONE instead of being cast, so an unknown backend cannot put an undefined enum value on
// the wire. The binding closeout passes 0 when there are no statistics, which lands there too.
int32_t wire_hash_backend(int32_t backend) {
  switch (backend) {
    case 1:
      return v2::HASH_BACKEND_GPU;
    case 2:
      return v2::HASH_BACKEND_D2H_CPU;
    case 3:
      return v2::HASH_BACKEND_CPU;
    default:
      return v2::HASH_BACKEND_NONE;
  }
}

// Closeouts use no collective, so the policy is fixed to disabled and the topology stays at its
// defaults; only the hash summary differs between callers.
v2::ExecutionDiagnostics closeout_diagnostics(const cr::IdentityHashSummary& hash) {
  return cr::make_execution_diagnostics(nullptr, v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE,
                                        cr::ExecutionTopology{}, hash);
}

// Describes a committed lease for registration and for the seal's answer. Empty strings are left
// unset, so a reader that tests for presence does not take a missing hash for an empty one. An id
// kind other than CGID is reported as MI2.
common::v1::ArtifactDescriptor make_descriptor_from_commit_result(const CommitLeaseResult& commit) {
  common::v1::ArtifactDescriptor d;
  d.set_artifact_id(commit.artifact_id);
  if (!commit.index_multihash.empty()) d.set_index_multihash(commit.index_multihash);
  if (!commit.data_multihash.empty()) d.set_data_multihash(commit.data_multihash);
  if (!commit.schema_version.empty()) d.set_schema_version(commit.schema_version);
  if (!commit.encoding.empty()) d.set_encoding(commit.encoding);
  d.set_total_size(commit.total_size);
  d.set_id_kind(commit.id_kind == kIdKindCgid ? common::v1::ARTIFACT_ID_KIND_CGID
                                              : common::v1::ARTIFACT_ID_KIND_MI2);
  return d;
}

// Closeout for a subject that already exists as an artifact. Descriptor and index come from the
// engine, the manifest is checked by the engine's preflight, and the result is complete: unlike
// the binding path it needs no later publication step.
absl::StatusOr<RepresentationCloseoutResult> artifact_subject_closeout(
    IAssemblySealStore& engine, const v2::RepresentationPublishContract& contract) {
  if (contract.subject().ref_case() !=
      publication::v1::ServingPublicationSubject::kServingArtifactId) {
    return absl::InvalidArgumentError(
        "artifact-backed representation_publish closeout requires serving_artifact_id subject");
  }
  const std::string& artifact_id = contract.subject().serving_artifact_id();
  if (artifact_id.empty()) {
    return absl::InvalidArgumentError(
        "artifact-backed representation_publish subject requires serving_artifact_id");
  }
  MG_ASSIGN_OR_RETURN(common::v1::ArtifactDescriptor descriptor,
                      engine.get_artifact_descriptor(artifact_id));
  MG_ASSIGN_OR_RETURN(std::string index, engine.get_canonical_index_json(artifact_id));
  ServingArtifactPreflightRequest request;
  request.artifact_id = artifact_id;
  request.canonical_index_json = std::move(index);
  request.expectations = contract_expectations(contract);
  MG_ASSIGN_OR_RETURN(ServingArtifactPreflightOutcome outcome,
                      engine.preflight_serving_artifact(request));
  RepresentationCloseoutResult result;
  result.serving_artifact = std::move(descriptor);
  take_validated(outcome, result);
  cr::IdentityHashSummary hash;
  // The artifact came with its identity, so nothing is hashed or minted here and the diagnostics
  // say so explicitly.
  hash.hash_location = v2::HASH_LOCATION_NONE;
  hash.hash_backend = v2::HASH_BACKEND_NONE;
  hash.identity_mint_strategy = v2::IDENTITY_MINT_STRATEGY_NOT_APPLICABLE;
  result.serving_execution_diagnostics = closeout_diagnostics(hash);
  return result;
}

// Validates the manifest held inside a binding without publishing anything. It finds the manifest
// tensor in the binding's index, copies just that tensor to the host and runs the preflight on it.
// The result has no serving_artifact yet, because the binding gets its artifact id only in
// finalize_binding_publication_closeout, which must follow.
absl::StatusOr<RepresentationCloseoutResult> binding_subject_closeout(
    BindingRegistry* bindings, const v2::RepresentationPublishContract& contract) {
  // The subject holds the binding's record while the manifest is read out of its memory.
  MG_ASSIGN_OR_RETURN(
      BindingPublicationSubject subject,
      check_binding_publication_subject(bindings, contract.subject().binding_value()));
  // The carrier taken out of the manifest reference is the name of the tensor that holds the
  // manifest, and is used as a key into the binding's index.
  MG_ASSIGN_OR_RETURN(std::string carrier,
                      parse_serving_manifest_ref_carrier(contract.serving_manifest_ref()));
  MG_ASSIGN_OR_RETURN(mrc::ParsedCanonicalIndex index,
                      mrc::parse_canonical_index_json(subject.canonical_index_json));
  auto entry = index.entries.find(carrier);
  if (entry == index.entries.end()) {
    return absl::DataLossError(absl::StrCat(
        "serving artifact is missing manifest tensor referenced by serving_manifest_ref: ",
        carrier));
  }
  // The size comes from the binding's own index, a client's number: a carrier larger than any
  // manifest is refused before its buffer is allocated, so no index sizes an allocation unbounded.
  if (entry->second.size > kMaxServingManifestBytes) {
    return absl::FailedPreconditionError(
        absl::StrCat("serving manifest tensor exceeds ", kMaxServingManifestBytes, " bytes"));
  }
  MG_ASSIGN_OR_RETURN(
      std::string payload,
      read_bound_canonical_range(subject.spans, entry->second.offset, entry->second.size));
  ServingManifestPayloadPreflightRequest request;
  request.canonical_index_json = subject.canonical_index_json;
  request.manifest_payload = std::move(payload);
  request.expectations = contract_expectations(contract);
  MG_ASSIGN_OR_RETURN(ServingArtifactPreflightOutcome outcome,
                      preflight_serving_manifest_payload(request));
  RepresentationCloseoutResult result;
  take_validated(outcome, result);
  return result;
}

// Revokes the lease a closeout committed unless disarmed; a failed revoke is only logged.
class BindingCloseoutRollback {
 public:
  // Created before the lease is committed, so each early return after the commit passes through
  // the destructor. It keeps its own copy of the registration id but only borrows `lip`, which
  // must outlive it.
  BindingCloseoutRollback(LipManager* lip, std::string registration_id)
      : lip_(lip), registration_id_(std::move(registration_id)) {}
  ~BindingCloseoutRollback() {
    if (!armed_) return;
    // A destructor has no status to return, and the closeout is already returning its own error,
    // so a failed revoke cannot replace that error.
    const absl::Status revoked = lip_->revoke(registration_id_);
    if (!revoked.ok()) {
      LOG(WARNING) << "binding closeout rollback failed for registration_id="
                   << common::key_for_log(registration_id_) << ": " << revoked;
    }
  }
  BindingCloseoutRollback(const BindingCloseoutRollback&) = delete;
  BindingCloseoutRollback& operator=(const BindingCloseoutRollback&) = delete;
  void disarm() { armed_ = false; }

 private:
  LipManager* const lip_;
  const std::string registration_id_;
  bool armed_ = true;
};

// A binding's storages in the two forms the lease commit takes, built in one pass so that segment
// and storage entries agree on order, offsets and lengths.
struct ClosedLayout {
  std::vector<LeaseSegMeta> segments;
  std::vector<RegisterStorageMeta> storages;
  uint64_t total_size = 0;
};

// Lays the storages end to end, the same placement build_bound_canonical_source uses for its
// spans. The two must stay in step, otherwise the lease would describe other bytes than those the
// manifest was read from.
absl::StatusOr<ClosedLayout> build_closeout_storage_layout(const v2::TargetLayout& layout,
                                                           int32_t device_ordinal,
                                                           const std::array<uint8_t, 64>& handle) {
  if (layout.storages().empty()) {
    return absl::InvalidArgumentError("target_layout storages must be non-empty");
  }
  // The handle is raw bytes that may contain zeros, so the string is built with an explicit size;
  // treating it as a C string would cut it at the first zero.
  const std::string handle_bytes(reinterpret_cast<const char*>(handle.data()), handle.size());
  ClosedLayout out;
  for (const v2::StorageEntry& storage : layout.storages()) {
    if (storage.storage_id().empty()) return absl::InvalidArgumentError("storage_id is required");
    if (storage.storage_length() == 0) {
      return absl::InvalidArgumentError("storage_length must be non-zero");
    }
    // The whole layout is backed by one IPC handle on one device, so a storage that names another
    // device cannot be part of this lease.
    if (storage.device_id() != device_ordinal) {
      return absl::InvalidArgumentError("storage.device_id does not match device_uuid");
    }
    // total_size serves as the running offset until the loop ends: lengths 100 and 50 give offsets
    // 0 and 100 and a final total of 150. The sum cannot wrap for a closeout's layout, because
    // build_bound_canonical_source has already refused lengths that overflow.
    out.segments.push_back(
        LeaseSegMeta{storage.storage_id(), 0, out.total_size, storage.storage_length()});
    out.storages.push_back(RegisterStorageMeta{storage.storage_id(), storage.device_id(),
                                               handle_bytes, storage.storage_length(), "",
                                               out.total_size});
    out.total_size += storage.storage_length();
  }
  if (out.total_size == 0) {
    return absl::InvalidArgumentError("target_layout storages must be non-empty");
  }
  return out;
}

common::v1::ArtifactSelection make_published_binding_selection(std::string_view artifact_id,
                                                               const v2::TargetLayout& layout,
                                                               std::string_view canonical_index) {
  common::v1::ArtifactSelection selection;
  selection.set_artifact_id(std::string(artifact_id));
  if (!layout.view_id().empty()) selection.set_view_id(layout.view_id());
  // The layout's own hash wins when it has one. Otherwise it is computed from the canonical index,
  // with the flag telling whether that index describes a view.
  selection.set_logical_layout_hash(
      !layout.logical_layout_hash().empty()
          ? layout.logical_layout_hash()
          : store::byte_artifact_identity::compute_logical_layout_hash(
                canonical_index, layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW));
  // Reads view_id back from the selection, so it has to come after the view id is set above.
  selection.set_selection_hash(
      store::byte_artifact_identity::compute_selection_hash(selection.view_id(), std::nullopt));
  return selection;
}

}  // namespace

// ---- Identity checks.

absl::Status check_promoted_binding_lease(const LipLease& lease, const CommitLeaseResult& committed,
                                          const BindingPublicationSubject& subject,
                                          uint64_t total_size,
                                          std::string_view canonical_index_json) {
  // Decides whether a lease found for the sealed artifact may stand in for a new commit. The
  // lookup matched it by artifact and device, which does not prove that it describes this
  // binding's memory, so owner, size, kind and index are compared too. The first mismatch is
  // reported and nothing is changed.
  const auto refuse = [](const char* message) { return absl::FailedPreconditionError(message); };
  if (lease.registration_id.empty())
    return refuse("promoted binding lease is missing registration_id");
  if (lease.artifact_id != committed.artifact_id) {
    return refuse("promoted binding lease artifact_id does not match sealed identity");
  }
  // The closeout publishes the whole artifact, so a lease on a view of it would export too little.
  if (!lease.view_id.empty()) {
    return refuse("binding publication closeout requires a full-artifact promoted lease");
  }
  if (lease.device_id != subject.device_ordinal) {
    return refuse("promoted binding lease device_id does not match closeout subject");
  }
  // Compares the complete ProcessOwner value, although the message speaks only of owner_pid.
  if (lease.owner() != subject.owner) {
    return refuse("promoted binding lease owner_pid does not match closeout subject");
  }
  if (lease.total_size != total_size) {
    return refuse("promoted binding lease total_size does not match closeout layout");
  }
  if (lease.id_kind != kIdKindMi2)
    return refuse("promoted binding lease is not a mi2 identity lease");
  if (lease.canonical_index_json.empty()) {
    return refuse("promoted binding lease is missing canonical index data");
  }
  // Compared as text, byte for byte: an index with the same tensors but different formatting is
  // refused. The hash check below then ties that same text to the sealed identity.
  if (lease.canonical_index_json != canonical_index_json) {
    return refuse("promoted binding lease canonical index does not match closeout layout");
  }
  return check_registration_canonical_index(canonical_index_json, committed);
}


// Checks that a commit result agrees with itself. An mi2 artifact id carries the index and data
// multihashes inside it, so the separate fields must repeat them. For other id kinds only the
// presence of the artifact id and the index multihash can be checked.
absl::Status check_commit_result_identity(const CommitLeaseResult& commit) {
  if (commit.artifact_id.empty()) {
    return absl::InvalidArgumentError("commit result artifact_id is required");
  }
  if (commit.index_multihash.empty()) {
    return absl::InvalidArgumentError("commit result index_multihash is required");
  }
  if (!rules::is_mi2(commit.artifact_id)) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(rules::Mi2Components parts, rules::split_mi2_artifact_id(commit.artifact_id));
  if (parts.index_multihash != commit.index_multihash) {
    return absl::FailedPreconditionError(
        "commit result artifact_id index_multihash does not match descriptor index_multihash");
  }
  // Data is required only from here on, since an id that is not mi2 has returned above and may
  // lack a data multihash.
  if (commit.data_multihash.empty()) {
    return absl::InvalidArgumentError(
        "commit result data_multihash is required for mi2 artifact_id");
  }
  if (parts.data_multihash != commit.data_multihash) {
    return absl::FailedPreconditionError(
        "commit result artifact_id data_multihash does not match descriptor data_multihash");
  }
  return absl::OkStatus();
}

// Ties an index text to a commit by hashing the text again and comparing it with the commit's
// index multihash. The commit is first checked against itself, so a match also covers the hash
// embedded in an mi2 id.
absl::Status check_registration_canonical_index(std::string_view canonical_index_json,
                                                const CommitLeaseResult& commit) {
  if (canonical_index_json.empty()) {
    return absl::InvalidArgumentError("registration canonical_index_json must not be empty");
  }
  MG_RETURN_IF_ERROR(check_commit_result_identity(commit));
  MG_ASSIGN_OR_RETURN(std::string computed,
                      common::compute_index_multihash(canonical_index_json, ""));
  if (computed != commit.index_multihash) {
    return absl::FailedPreconditionError(
        "registration canonical_index_json does not match closeout commit_result index_multihash");
  }
  if (rules::is_mi2(commit.artifact_id)) {
    MG_ASSIGN_OR_RETURN(rules::Mi2Components parts,
                        rules::split_mi2_artifact_id(commit.artifact_id));
    if (parts.index_multihash != computed) {
      return absl::FailedPreconditionError(
          "registration canonical_index_json does not match closeout artifact_id index_multihash");
    }
  }
  return absl::OkStatus();
}

// Picks the index text that is registered with the replica. When the binding was sealed, the text
// recorded by the seal wins over the commit's, since the sealed index multihash was formed from
// it. An empty text is an error in both branches, with no falling back from one to the other.
absl::StatusOr<std::string> select_registration_canonical_index(
    const std::optional<CommitLeaseResult>& committed, const CommitLeaseResult& commit) {
  if (committed.has_value()) {
    if (committed->canonical_index_json.empty()) {
      return absl::FailedPreconditionError(
          "same-binding seal reuse requires canonical_index_json on the reused seal identity");
    }
    return committed->canonical_index_json;
  }
  if (commit.canonical_index_json.empty()) {
    return absl::FailedPreconditionError(
        "binding closeout requires canonical_index_json for GS registration");
  }
  return commit.canonical_index_json;
}

// A sealed binding must be published under the identity its seal gave it. Both results are checked
// for inner consistency first, so a difference found afterwards is a real change of identity and
// not a malformed result.
absl::Status check_same_binding_identity_reuse(const CommitLeaseResult& committed,
                                               const CommitLeaseResult& commit) {
  MG_RETURN_IF_ERROR(check_commit_result_identity(committed));
  MG_RETURN_IF_ERROR(check_commit_result_identity(commit));
  if (committed.artifact_id != commit.artifact_id) {
    return absl::FailedPreconditionError(
        "same-binding closeout mutated artifact_id instead of reusing the sealed identity");
  }
  if (committed.index_multihash != commit.index_multihash) {
    return absl::FailedPreconditionError(
        "same-binding closeout mutated index_multihash instead of reusing the sealed identity");
  }
  // A sealed identity without a data multihash has nothing to compare, so the commit may carry
  // one. Once the seal has recorded it, an empty value in the commit counts as a mismatch too.
  if (!committed.data_multihash.empty() && committed.data_multihash != commit.data_multihash) {
    return absl::FailedPreconditionError(
        "same-binding closeout mutated data_multihash instead of reusing the sealed identity");
  }
  return absl::OkStatus();
}

// ---- Keys.

absl::Status publish_immutable_key(IAssemblySealStore& engine, std::string_view key,
                                   std::string_view artifact_id) {
  if (key.empty()) return absl::InvalidArgumentError("immutable key must not be empty");
  if (artifact_id.empty()) {
    return absl::InvalidArgumentError("immutable key publication requires artifact_id");
  }
  const auto held_elsewhere = [&](std::string_view current) {
    return absl::AlreadyExistsError(
        absl::StrCat("immutable key already points to a different artifact: key=", common::av(key),
                     " current=", common::av(current), " requested=", common::av(artifact_id)));
  };
  // Looking first makes a repeated closeout harmless: a key that already names this artifact is
  // success without a write, and one that names another artifact is left untouched.
  absl::StatusOr<std::string> current = engine.resolve_key_mapping(key);
  if (current.ok()) {
    return *current == artifact_id ? absl::OkStatus() : held_elsewhere(*current);
  }
  // Only a definite NotFound permits the write. After any other lookup error the key may well be
  // taken, and the unconditional upsert below would overwrite it.
  if (!absl::IsNotFound(current.status())) return current.status();
  MG_RETURN_IF_ERROR(engine.upsert_key_mapping(key, artifact_id));
  // The write is unconditional: a closeout racing ours may have written after our lookup, and
  // the key is ours only if it still names our artifact. Without this read the loser of that race
  // would report a key that names another artifact as published.
  MG_ASSIGN_OR_RETURN(std::string written, engine.resolve_key_mapping(key));
  return written == artifact_id ? absl::OkStatus() : held_elsewhere(written);
}

// ---- Representation publish.

absl::StatusOr<RepresentationCloseoutResult> run_representation_publish_closeout(
    IAssemblySealStore& engine, BindingRegistry* bindings,
    const v2::AssemblyCloseoutContract& contract) {
  // Routes the contract by subject. An artifact subject comes back complete, while a binding
  // subject comes back validated but unpublished. finalize_dependency_ready_closeout accepts such
  // a result as `precomputed`, so this step can also run ahead of the final closeout.
  if (!contract.has_representation_publish_contract()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require representation_publish_contract");
  }
  const v2::RepresentationPublishContract& publish = contract.representation_publish_contract();
  if (!publish.has_subject()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require a serving publication subject");
  }
  switch (publish.subject().ref_case()) {
    case publication::v1::ServingPublicationSubject::kBindingValue:
      return binding_subject_closeout(bindings, publish);
    case publication::v1::ServingPublicationSubject::kServingArtifactId:
      return artifact_subject_closeout(engine, publish);
    default:
      return absl::InvalidArgumentError("representation_publish subject is not set");
  }
}

// ---- Binding publication.

namespace {

// A binding closeout's subject, with the lease layout, aliases and index its commit is made of.
struct BindingCloseoutSubject {
  // Gathered in full before anything is committed, so that errors in layout, aliases or index
  // surface while there is nothing to undo. The subject is a snapshot and `record` is the live
  // record, which adopt_published_value compares with that snapshot at the end.
  BindingPublicationSubject subject;
  BindingRegistry::RecordHandle record;
  ClosedLayout layout;
  std::vector<RegisterTensorAliasMeta> aliases;
  std::string closeout_index;
};

// Checks the collaborators first, then resolves the binding again even if an earlier step
// validated it, because its value may have changed in between.
absl::StatusOr<BindingCloseoutSubject> load_binding_closeout_subject(
    const CloseoutDeps& deps, const v2::AssemblyCloseoutContract& contract) {
  const publication::v1::ServingPublicationSubject& subject_ref =
      contract.representation_publish_contract().subject();
  if (subject_ref.ref_case() != publication::v1::ServingPublicationSubject::kBindingValue) {
    return absl::InvalidArgumentError(
        "binding subject finalization requires binding_value subject");
  }
  if (deps.lip_manager == nullptr) {
    return absl::FailedPreconditionError("binding subject finalization requires LipManager");
  }
  if (deps.client == nullptr || !deps.client->is_connected()) {
    return absl::FailedPreconditionError(
        "binding subject finalization requires Global Store client");
  }
  BindingCloseoutSubject out;
  MG_ASSIGN_OR_RETURN(
      out.subject, check_binding_publication_subject(deps.bindings, subject_ref.binding_value()));
  const BindingPublicationSubject& subject = out.subject;
  if (subject.allocation_base == 0) {
    return absl::FailedPreconditionError("binding publication subject allocation is unavailable");
  }
  MG_ASSIGN_OR_RETURN(out.record, deps.bindings->find(subject.binding_id));
  MG_ASSIGN_OR_RETURN(out.layout,
                      build_closeout_storage_layout(subject.target_layout, subject.device_ordinal,
                                                    subject.ipc_handle));
  MG_ASSIGN_OR_RETURN(out.aliases, owned_binding::build_binding_tensor_alias_metas(
                                       subject.target_layout, subject.canonical_index_json));
  // The index is derived from the segments, storages and aliases that go into the commit, so it
  // describes exactly that layout. It serves both as the commit's tensor index and as the text a
  // reused lease is compared with.
  MG_ASSIGN_OR_RETURN(
      out.closeout_index,
      rebuild_canonical_index_from_aliases(out.layout.segments, out.layout.storages, out.aliases));
  return out;
}

// The lease a closeout publishes and the registration it is known under.
struct BindingCloseoutCommit {
  // The registration id is the closeout's own for a lease made now, or that of the existing lease
  // when one is reused. Export and replica bookkeeping must use this id and not assume the
  // closeout's.
  CommitLeaseResult commit;
  std::string registration_id;
};

// The lease of the binding's seal when it is still there (the rollback is then disarmed: the
// lease is not this closeout's to revoke), else a lease committed now under
// `closeout_registration_id`, hashing the binding's memory on its GPU. A value promoted to its
// own sealed artifact whose lease is gone is refused.
absl::StatusOr<BindingCloseoutCommit> commit_binding_closeout(
    const CloseoutDeps& deps, const BindingCloseoutSubject& closeout,
    const std::string& closeout_registration_id, BindingCloseoutRollback& rollback) {
  const BindingPublicationSubject& subject = closeout.subject;
  const std::optional<CommitLeaseResult>& committed = subject.committed;
  if (committed.has_value()) {
    // The seal's identity alone is not enough to skip the commit; there must still be a lease for
    // that artifact on this device.
    std::optional<LipLease> lease = deps.lip_manager->find_lease(
        LipLeaseKey{committed->artifact_id, "", subject.device_ordinal});
    if (lease.has_value()) {
      if (absl::Status usable = check_promoted_binding_lease(
              *lease, *committed, subject, closeout.layout.total_size, closeout.closeout_index);
          !usable.ok()) {
        // An earlier closeout of this same value made the lease under this closeout's own
        // registration id: revoking that id would take down the lease already published.
        if (lease->registration_id == closeout_registration_id) rollback.disarm();
        return usable;
      }
      BindingCloseoutCommit reused{*committed, lease->registration_id};
      // The size is taken from the layout, which the lease has just been checked against, so the
      // registered memory size agrees with the exported storages.
      reused.commit.total_size = closeout.layout.total_size;
      rollback.disarm();
      return reused;
    }
    // Here the sealed identity exists but its lease does not. If the binding's source is already
    // that artifact, the closeout stops. Otherwise it goes on and commits a new lease, handing
    // over the sealed identity as identity_override.
    if (subject.source_artifact_id == committed->artifact_id) {
      return absl::FailedPreconditionError(
          "binding value is already promoted to mi2 but its committed lease is missing");
    }
  }
  // deps.clock replaces the system time when it is set. The time becomes the lease's epoch in Unix
  // milliseconds.
  const absl::Time now = deps.clock ? deps.clock() : absl::Now();
  LipManager::BuildCommitLeaseOptions options;
  // Points the hash at the start of the binding's allocation. The segments begin at offset 0 and
  // run end to end, so this address and the layout's total size describe the same bytes.
  options.direct_gpu_hash = reinterpret_cast<const void*>(subject.allocation_base);
  options.require_gpu_identity_hash = true;
  LipManager::CommitLeaseRequest request{
      .registration_id = closeout_registration_id,
      .device_id = subject.device_ordinal,
      .owner = subject.owner,
      .ttl_ms = 0,
      .epoch = static_cast<uint64_t>(absl::ToUnixMillis(now)),
      .total_size = closeout.layout.total_size,
      .id_kind = kIdKindMi2,
      .tensor_index_data = closeout.closeout_index,
      .segments = closeout.layout.segments,
      .storages = closeout.layout.storages,
      .aliases = closeout.aliases,
      .identity_override = committed,
      .options = options,
  };
  // The rollback stays armed on this path: the lease belongs to this closeout until the whole
  // publication has succeeded.
  BindingCloseoutCommit made{{}, closeout_registration_id};
  MG_ASSIGN_OR_RETURN(made.commit, deps.lip_manager->commit_lease_in_place(request));
  return made;
}

// The binding's record takes the published artifact as its current value, unless the subject
// moved on while the closeout ran.
absl::Status adopt_published_value(BindingRegistry::Record& record,
                                   const BindingPublicationSubject& subject,
                                   const CommitLeaseResult& commit,
                                   const std::string& registration_index) {
  // Built before the lock is taken, because it may have to hash the index and needs only the
  // snapshot and the commit.
  common::v1::ArtifactSelection selection = make_published_binding_selection(
      commit.artifact_id, subject.target_layout, subject.canonical_index_json);
  absl::MutexLock lock(&record.mu);
  // The record's mutex was not held during commit and registration, so the binding may have taken
  // a new value meanwhile. Value id and generation are compared under the same lock as the writes
  // below; without that, a newer value would be labelled with the older value's artifact.
  if (record.binding_value_id != subject.value_id) {
    return absl::FailedPreconditionError(
        "binding publication subject changed during closeout finalization");
  }
  if (record.seal_generation != subject.seal_generation) {
    return absl::FailedPreconditionError(
        "binding publication subject generation changed during closeout finalization");
  }
  // These fields change together under one lock, so a reader holding the mutex never sees a
  // half-published value. binding_value_id and seal_generation stay as they were, so references to
  // this value remain current.
  record.source_artifact_id = commit.artifact_id;
  record.value_index_bytes = registration_index;
  record.selection = std::move(selection);
  record.publication_token.clear();
  record.state = v2::BINDING_STATE_READY_ARTIFACT;
  record.update_epoch.clear();
  record.verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED;
  record.serving_artifact_id = commit.artifact_id;
  record.verification_failure_reason.clear();
  return absl::OkStatus();
}

// The owner's commit lease on the published artifact; a failure is only logged. No caller
// reaches the warning: create_commit_lease refuses only a counted lease (a use or placement lease
// made while an unload of its replica is in flight), and a commit lease is not counted. Were it
// ever refused, the owner's exit would not revoke the commit in place (that lease's finalizer
// does) and the published value would outlive its owner: the line names the artifact.
void create_owner_commit_lease(const CloseoutDeps& deps, const BindingPublicationSubject& subject,
                               const CommitLeaseResult& commit) {
  // Without a session manager no owner lease is made, and the publication still succeeds.
  if (deps.sessions == nullptr) return;
  absl::StatusOr<uint64_t> lease = deps.sessions->create_commit_lease(
      SessionLifecycleManager::CommitSubject{commit.artifact_id, subject.device_ordinal},
      subject.owner);
  if (!lease.ok()) {
    LOG(WARNING) << "create_commit_lease failed during representation closeout finalization: "
                 << "artifact_id=" << commit.artifact_id << " dev=" << subject.device_ordinal
                 << ": " << lease.status();
  }
}

// The validated result with the published artifact and how its identity was hashed: by the
// binding's seal when its lease was reused, else by this closeout.
RepresentationCloseoutResult binding_closeout_result(
    const RepresentationCloseoutResult& validated, const CommitLeaseResult& commit,
    const std::optional<CommitLeaseResult>& committed) {
  // Reuse is judged by the presence of a sealed identity, so it also holds when the lease had to
  // be made again under that identity. It reports zero hash rounds and takes the statistics from
  // the seal's commit.
  const bool reused = committed.has_value();
  RepresentationCloseoutResult result = validated;
  result.serving_artifact = make_descriptor_from_commit_result(commit);
  const CommitLeaseResult& hashed = reused ? *committed : commit;
  cr::IdentityHashSummary hash;
  hash.hash_rounds = reused ? 0 : 1;
  hash.hash_location = reused ? v2::HASH_LOCATION_SEAL : v2::HASH_LOCATION_BINDING_CLOSEOUT;
  hash.identity_mint_strategy =
      reused ? v2::IDENTITY_MINT_STRATEGY_SEAL_REUSE : v2::IDENTITY_MINT_STRATEGY_CLOSEOUT_MINT;
  hash.hash_backend = wire_hash_backend(hashed.hash_stats ? hashed.hash_stats->hash_backend : 0);
  // Without statistics the bytes and the time keep their defaults and the hash is not marked as
  // identity-forming.
  if (hashed.hash_stats.has_value()) {
    hash.hash_bytes = hashed.hash_stats->hash_bytes;
    hash.hash_wall_time_ms = hashed.hash_stats->hash_wall_time_ms;
    hash.hash_identity_forming = true;
  }
  result.serving_execution_diagnostics = closeout_diagnostics(hash);
  return result;
}

}  // namespace

// Publishes a validated binding in place. The order is: lease, identity checks, export, replica
// registration, state barrier, layout attachment, record update, owner lease. An error along the
// way leaves the rollback armed, so a lease made here is revoked; a reused lease is left alone.
absl::StatusOr<RepresentationCloseoutResult> finalize_binding_publication_closeout(
    const CloseoutDeps& deps, std::string_view layout_id,
    const v2::AssemblyCloseoutContract& contract, const RepresentationCloseoutResult& validated) {
  MG_ASSIGN_OR_RETURN(const BindingCloseoutSubject closeout,
                      load_binding_closeout_subject(deps, contract));
  const BindingPublicationSubject& subject = closeout.subject;
  // Built only from binding, value and generation, so a repeated closeout of the same value
  // arrives at the same id. Binding b1 with value v7 at generation 3 gives
  // "binding-publication-closeout:b1:v7:3".
  const std::string closeout_registration_id =
      absl::StrCat("binding-publication-closeout:", subject.binding_id, ":", subject.value_id, ":",
                   subject.seal_generation);
  // Declared after `closeout` and therefore destroyed before it: when the revoke runs, the subject
  // still holds the binding's record and with it the memory the lease describes.
  BindingCloseoutRollback rollback(deps.lip_manager, closeout_registration_id);
  MG_ASSIGN_OR_RETURN(BindingCloseoutCommit committed_lease,
                      commit_binding_closeout(deps, closeout, closeout_registration_id, rollback));
  const CommitLeaseResult& commit = committed_lease.commit;
  const std::string& registration_id = committed_lease.registration_id;
  const std::optional<CommitLeaseResult>& committed = subject.committed;
  const bool reused = committed.has_value();

  if (reused) MG_RETURN_IF_ERROR(check_same_binding_identity_reuse(*committed, commit));
  // The replica is registered with this text next to commit.index_multihash as its key, so the
  // text is checked against that hash before either leaves the daemon.
  MG_ASSIGN_OR_RETURN(std::string registration_index,
                      select_registration_canonical_index(committed, commit));
  MG_RETURN_IF_ERROR(check_registration_canonical_index(registration_index, commit));
  // Looked up by the id the lease really has, which differs from closeout_registration_id when the
  // lease was made by someone else.
  MG_ASSIGN_OR_RETURN(RoutableLeaseExport exported,
                      deps.lip_manager->export_committed_lease(registration_id));
  // Empty both without an identity object and while the identity has no worker id yet. Unavailable
  // marks this as a matter of timing, and a lease committed above is revoked on the way out.
  const std::string worker_id = deps.identity != nullptr ? deps.identity->worker_id() : "";
  if (worker_id.empty()) {
    return absl::UnavailableError(absl::StrCat(
        "worker identity unavailable while finalizing binding closeout for artifact_id=",
        commit.artifact_id, "; routable replicas require completed worker lifecycle registration"));
  }
  std::optional<std::string> verification;
  if (!commit.verification_json.empty()) verification = commit.verification_json;
  const common::v1::ArtifactDescriptor descriptor = make_descriptor_from_commit_result(commit);
  // Makes the lease known to the Global Store as a replica of this worker, with the exported keys
  // and sizes. `descriptor` and `verification` are locals that outlive the call. The last argument
  // is the closeout's own id even when the lease is a reused one.
  MG_ASSIGN_OR_RETURN(std::string replica_id,
                      deps.client->register_memory_replica(
                          {.artifact_id = commit.artifact_id,
                           .worker_id = worker_id,
                           .device = store::replica::GpuUuidRegistry::instance().gpu_location(
                               subject.device_ordinal),
                           .memory_size = commit.total_size,
                           .tensor_index_key = commit.index_multihash,
                           .remote_memory_keys = exported.tensor_keys,
                           .buffer_sizes = exported.tensor_sizes,
                           .tensor_index_data = registration_index,
                           .encoding = commit.encoding,
                           .schema_version = commit.schema_version,
                           .max_concurrency = 1,
                           .verification_json = verification,
                           .descriptor = &descriptor,
                           .export_generation = 1},
                          closeout_registration_id));
  // From here a rollback's revoke also withdraws this replica.
  deps.lip_manager->remember_registration_id(registration_id, replica_id);
  // The barrier is optional. When present it must succeed before the layout is attached and before
  // the binding's record names the artifact.
  if (deps.state_sync_barrier) MG_RETURN_IF_ERROR(deps.state_sync_barrier());
  // An empty layout id means there is nothing to attach. The block also limits the phase scope to
  // the attach call.
  if (!layout_id.empty()) {
    const PhaseScope phase("assembly_attempt", "attach_layout_to_serving_artifact",
                           commit.artifact_id);
    MG_RETURN_IF_ERROR(deps.client->attach_layout_to_artifact(commit.artifact_id, layout_id));
  }
  // Comes after the store's steps, so the binding is marked as a ready artifact only once the
  // replica is registered. If the binding has moved on, the error still finds the rollback armed
  // for a lease made here.
  MG_RETURN_IF_ERROR(adopt_published_value(*closeout.record, subject, commit, registration_index));
  create_owner_commit_lease(deps, subject, commit);

  RepresentationCloseoutResult result = binding_closeout_result(validated, commit, committed);
  // Only now is the lease kept for good, with no failing step left. For a reused lease the
  // rollback was disarmed earlier and this changes nothing.
  rollback.disarm();
  return result;
}

// ---- Dispatch.

absl::Status finalize_dependency_ready_closeout(
    const CloseoutDeps& deps, std::string_view layout_id,
    const v2::AssemblyCloseoutContract& contract, const SealedAssembly& sealed,
    const std::optional<RepresentationCloseoutResult>& precomputed,
    v2::SealAssemblyResult& result) {
  // A missing engine ends the process here instead of returning a status, so callers must supply
  // one for each contract kind.
  CHECK(deps.engine != nullptr) << "engine != nullptr";
  *result.mutable_artifact() = sealed_descriptor(sealed);
  const v2::AssemblyCloseoutContract normalized =
      assembly_contract::normalize_closeout_contract(contract);
  switch (normalized.kind()) {
    case v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY: {
      // Serving fields on a source-only contract are refused rather than ignored; otherwise a
      // caller would get OK for a serving publication that never took place.
      if (!normalized.serving_version_key().empty() || !normalized.serving_artifact_id().empty() ||
          !normalized.serving_manifest_ref().empty() ||
          normalized.has_representation_publish_contract()) {
        return absl::InvalidArgumentError(
            "source_publish_only closeout contracts may not set serving_version_key, "
            "serving_artifact_id, serving_manifest_ref, or representation_publish_contract");
      }
      // The source version key is optional. It is copied to the result only after it has been
      // published, so a key in the answer is one that names the sealed artifact.
      if (!normalized.source_version_key().empty()) {
        MG_RETURN_IF_ERROR(publish_immutable_key(*deps.engine, normalized.source_version_key(),
                                                 sealed.sealed_artifact_id));
        result.set_source_version_key(normalized.source_version_key());
      }
      return absl::OkStatus();
    }
    case v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH: {
      absl::StatusOr<RepresentationCloseoutResult> closeout =
          precomputed.has_value()
              ? absl::StatusOr<RepresentationCloseoutResult>(*precomputed)
              : run_representation_publish_closeout(*deps.engine, deps.bindings, normalized);
      // A precomputed result replaces only the validation. A binding subject is still published
      // here, since only finalization gives the result its serving artifact.
      if (closeout.ok() && normalized.representation_publish_contract().subject().ref_case() ==
                               publication::v1::ServingPublicationSubject::kBindingValue) {
        closeout = finalize_binding_publication_closeout(deps, layout_id, normalized, *closeout);
      }
      if (!closeout.ok()) return closeout.status();
      // Version keys are write-once, so they are written only after the closeout has succeeded. A
      // key naming an artifact whose publication then failed could not be pointed elsewhere by
      // publish_immutable_key.
      if (!normalized.source_version_key().empty()) {
        MG_RETURN_IF_ERROR(publish_immutable_key(*deps.engine, normalized.source_version_key(),
                                                 sealed.sealed_artifact_id));
        result.set_source_version_key(normalized.source_version_key());
      }
      // The source key names the sealed assembly and this one the serving artifact. If this write
      // fails, the source key stays written; a later attempt with the same sealed artifact finds
      // it matching and passes over it.
      if (!normalized.serving_version_key().empty()) {
        MG_RETURN_IF_ERROR(publish_immutable_key(*deps.engine, normalized.serving_version_key(),
                                                 closeout->serving_artifact.artifact_id()));
        result.set_serving_version_key(normalized.serving_version_key());
      }
      *result.mutable_serving_artifact() = closeout->serving_artifact;
      result.set_representation_contract_hash(closeout->representation_contract_hash);
      result.set_serving_manifest_ref(closeout->serving_manifest_ref);
      result.set_serving_build_digest(closeout->serving_build_digest);
      // Optional because a precomputed result for an artifact subject may come without
      // diagnostics; the field is then left unset.
      if (closeout->serving_execution_diagnostics.has_value()) {
        *result.mutable_serving_execution_diagnostics() = *closeout->serving_execution_diagnostics;
      }
      return absl::OkStatus();
    }
    // This kind is recognised but has no closeout here, so it gets Unimplemented, while a kind
    // outside the known set is reported as an internal error.
    case v2::ASSEMBLY_CLOSEOUT_KIND_ROLLOUT_GATED_PUBLISH:
      return absl::UnimplementedError(
          "attempt closeout beyond representation_publish requires typed child closeout "
          "contracts");
    default:
      return absl::InternalError("unexpected assembly closeout contract kind");
  }
}

}  // namespace marrowgate::daemon::assembly_operation
