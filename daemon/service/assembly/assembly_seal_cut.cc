// The attempt seal's input from its stored readiness cut, the bound publication index a
// canonical_full binding is checked with, and the workspace seal binding.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/assembly/assembly_closeout.h"
#include "daemon/service/models/assembly_contract.h"
#include "daemon/service/owned_bindings/owned_binding_values.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon::assembly_operation {

namespace {

// Turns a stored readiness cut into the input a seal works from. build_seal_cut_input copies the
// cut's views through view_record, then looks for a canonical_full slot; if there is one, it finds
// the slot's binding, copies what it needs under the record's mutex and checks the source index
// after releasing it. While a closeout result is held, the index compared is rebuilt by
// build_bound_publication_index, which takes no lock itself. publish_workspace_seal_binding stands
// apart: it records the link from a workspace assembly to its sealed artifact.
store::components::ArtifactViewRecord view_record(const v2::AssemblyReadinessCutView& view) {
  store::components::ArtifactViewRecord record;
  record.view_id = view.structural_view_id();
  record.view_spec_json = view.view_spec_json();
  record.view_size_bytes = view.view_size_bytes();
  if (!view.view_data_hash().empty()) record.view_data_hash = view.view_data_hash();
  record.canonical_total_bytes = view.canonical_size_bytes();
  record.canonical_covered_bytes = view.canonical_bytes_covered();
  for (const v2::CanonicalRange& range : view.canonical_ranges()) {
    record.canonical_ranges.emplace_back(range.offset(), range.length());
  }
  return record;
}

}  // namespace

// Lays the target layout's storages end to end in their listed order and rebuilds the index over
// that packed layout. Storages of 100 and 50 bytes start at 0 and 100. The caller must hold
// record.mu, as build_seal_cut_input does.
absl::StatusOr<std::string> build_bound_publication_index(const BindingRegistry::Record& record) {
  if (record.ownership != v2::BINDING_OWNERSHIP_DAEMON) {
    return absl::FailedPreconditionError("bound publication index requires daemon-owned binding");
  }
  std::vector<LeaseSegMeta> segments;
  std::vector<RegisterStorageMeta> storages;
  uint64_t offset = 0;
  for (const v2::StorageEntry& storage : record.target_layout.storages()) {
    if (storage.storage_id().empty()) return absl::InvalidArgumentError("storage_id is required");
    if (storage.storage_length() == 0) {
      return absl::InvalidArgumentError("storage_length must be non-zero");
    }
    if (storage.device_id() != record.device_index) {
      return absl::InvalidArgumentError("storage.device_id does not match binding device");
    }
    storages.push_back(RegisterStorageMeta{storage.storage_id(), storage.device_id(), "",
                                           storage.storage_length(), "", offset});
    segments.push_back(LeaseSegMeta{storage.storage_id(), 0, offset, storage.storage_length()});
    // Advances after both lists have taken the old value, so the segment and the storage entry
    // agree on where this storage starts.
    offset += storage.storage_length();
  }
  if (offset == 0) return absl::InvalidArgumentError("target_layout storages must be non-empty");
  MG_ASSIGN_OR_RETURN(std::vector<RegisterTensorAliasMeta> aliases,
                      owned_binding::build_binding_tensor_alias_metas(record.target_layout,
                                                                      record.target_index_bytes));
  return rebuild_canonical_index_from_aliases(segments, storages, aliases);
}

absl::StatusOr<SealCutInput> build_seal_cut_input(
    const v2::AssemblyReadinessCut& cut, BindingRegistry* bindings,
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    bool holds_closeout_result) {
  SealCutInput input;
  for (const v2::AssemblyReadinessCutView& view : cut.views()) {
    input.structural_views.push_back(view_record(view));
  }
  const v2::AssemblyReadinessCutSlot* slot = nullptr;
  for (const v2::AssemblyReadinessCutSlot& s : cut.live_slots()) {
    if (s.slot_id() == assembly_contract::kCanonicalFullSlotId) {
      slot = &s;
      break;
    }
  }
  // A cut without a canonical_full slot is valid: the input then carries the views alone, and no
  // binding is looked up.
  if (slot == nullptr) return input;
  if (slot->binding_id().empty() || slot->binding_value_id().empty()) {
    return absl::FailedPreconditionError("canonical_full slot is missing binding identity");
  }
  if (bindings == nullptr) return absl::NotFoundError("binding_id not found");
  MG_ASSIGN_OR_RETURN(BindingRegistry::RecordHandle record, bindings->find(slot->binding_id()));

  // Copies that outlive the lock below: the identity check and a possible Global Store lookup run
  // on them after the mutex is released.
  std::string candidate;
  std::string label;
  std::string source_identity;
  std::string source_artifact_id;
  std::vector<BoundCanonicalSpan> spans;
  {
    absl::MutexLock lock(&record->mu);
    if (record->closed) return absl::FailedPreconditionError("canonical_full binding is closed");
    // The cut pinned one value of the binding. If the binding holds another by now, its bytes are
    // not those the attempt was found ready with.
    if (record->binding_value_id != slot->binding_value_id()) {
      return absl::FailedPreconditionError(
          "canonical_full binding value changed after readiness cut");
    }
    // A binding the daemon does not own skips this block: the input is still marked canonical_full
    // but carries no spans, index or artifact id.
    if (record->ownership == v2::BINDING_OWNERSHIP_DAEMON) {
      MG_ASSIGN_OR_RETURN(spans, build_bound_canonical_source(*record));
      candidate = record->target_index_bytes;
      label = "binding layout";
      if (holds_closeout_result) {
        MG_ASSIGN_OR_RETURN(candidate, build_bound_publication_index(*record));
        label = "binding publication layout";
      }
      // Each read names the record, so that the lock analysis sees it under record->mu.
      const bool committed = record->commit_lease_result.has_value();
      // A committed lease's index comes first, then the value's own index bytes. Both may be
      // empty, which leaves the choice to the fallbacks below.
      source_identity = committed && !record->commit_lease_result->canonical_index_json.empty()
                            ? record->commit_lease_result->canonical_index_json
                            : record->value_index_bytes;
      if (committed && !record->commit_lease_result->artifact_id.empty()) {
        source_artifact_id = record->commit_lease_result->artifact_id;
      } else if (!holds_closeout_result) {
        source_artifact_id = record->source_artifact_id;
      }
    }
  }
  input.canonical_full = true;
  input.canonical_artifact_id = source_artifact_id;
  if (!spans.empty()) {
    if (source_identity.empty()) {
      // Example: nothing committed, empty value_index_bytes, source artifact "a1". Without a
      // closeout result, the index of a1 is fetched from the Global Store and compared with the
      // binding's. With one, source_artifact_id stayed empty above and the candidate itself
      // becomes the source identity.
      if (holds_closeout_result || source_artifact_id.empty()) {
        source_identity = candidate;
      } else if (client != nullptr && client->is_connected()) {
        MG_ASSIGN_OR_RETURN(source_identity, client->get_artifact_index_by_id(source_artifact_id));
      } else {
        return absl::FailedPreconditionError(
            "canonical_full source identity index lookup requires Global Store client");
      }
    }
    // Must run before the move below gives source_identity away. The input keeps the source's
    // index, not the candidate it was compared with.
    MG_RETURN_IF_ERROR(check_canonical_full_identity(source_identity, candidate, label));
    input.canonical_index_json = std::move(source_identity);
    input.bound_canonical_spans = std::move(spans);
    // The spans are device addresses inside the binding's allocation: the record keeps it for as
    // long as the seal holds the input, even if the binding is closed meanwhile.
    input.binding_keepalive = std::move(record);
  }
  return input;
}

absl::Status publish_workspace_seal_binding(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    std::string_view workspace_assembly_id, std::string_view sealed_artifact_id,
    bool binding_subject_closeout, bool already_sealed) {
  // This return comes before the argument checks, so empty ids and a null client are accepted when
  // there is nothing to publish.
  if (!binding_subject_closeout || !already_sealed) return absl::OkStatus();
  if (workspace_assembly_id.empty()) {
    return absl::InvalidArgumentError("workspace_assembly_id is required");
  }
  if (sealed_artifact_id.empty())
    return absl::InvalidArgumentError("sealed_artifact_id is required");
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError(
        "workspace seal binding publish requires Global Store client");
  }
  store::components::ArtifactBindingRecord binding;
  binding.from_artifact_id = std::string(workspace_assembly_id);
  binding.to_artifact_id = std::string(sealed_artifact_id);
  binding.kind = global_store::v1::ARTIFACT_BINDING_KIND_SEAL;
  MG_ASSIGN_OR_RETURN(store::components::ArtifactBindingUpsertResult stored,
                      client->upsert_artifact_binding(binding));
  // The upsert answers with the binding as stored. If that names another artifact, the workspace
  // is not bound to this seal's result, and the call must not report success.
  if (stored.binding.to_artifact_id != sealed_artifact_id) {
    return absl::FailedPreconditionError(
        "workspace seal binding artifact changed while publishing the finalized closeout result");
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon::assembly_operation
