// What the seal workers read and derive: an attempt's readiness cut, the entry list of a sealed
// artifact's canonical index, the proof commitments of its replicated tensors, and the store
// engine behind the seal seam.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "daemon/service/assembly/assembly_operation_internal.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/models/assembly_contract.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon::assembly_operation {

using store::components::AssemblySlotOccupancyRecord;
using store::components::IGlobalStoreClient;

// ---- Readiness cut.

absl::StatusOr<v2::AssemblyReadinessCut> capture_readiness_cut(
    const std::shared_ptr<IGlobalStoreClient>& client, const v2::AssemblyAttemptRecord& record,
    uint64_t lease_generation, absl::FunctionRef<absl::Time()> clock) {
  // Checked up front because the layout binding, occupancies, live daemons and views are all read
  // through this client. They are separate reads, and an error in one returns without a partial
  // cut.
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  const v2::AssemblyAttemptIntent& intent = record.intent();
  v2::AssemblyReadinessCut cut;
  cut.set_attempt_id(record.attempt_id());
  cut.set_attempt_intent_digest(intent.attempt_intent_digest());
  cut.set_coordinator_generation(lease_generation);
  MG_ASSIGN_OR_RETURN(global_store::v1::AssemblyLayoutBinding binding,
                      client->get_assembly_layout_binding(record.workspace_assembly_id()));
  // The attempt's requirements belong to the layout named in its intent, so a workspace now bound
  // to another layout cannot be measured against them. The binding's version goes into the cut to
  // show which binding it was taken under.
  if (binding.layout_id() != intent.layout_id()) {
    return absl::FailedPreconditionError("assembly attempt layout changed");
  }
  cut.set_workspace_layout_binding_version(binding.binding_version());

  // Collects the distinct view ids in the order the requirements first name them: views a, b, a
  // give a, b. The cut lists its views in this order.
  std::vector<std::string> required_views;
  for (const v2::AssemblyRequirement& r : intent.requirements().inline_requirements()) {
    const std::string& view = r.target().structural_view_id();
    if (r.target().kind() != v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW || view.empty()) continue;
    if (std::find(required_views.begin(), required_views.end(), view) == required_views.end()) {
      required_views.push_back(view);
    }
  }
  // Asks for occupancies in the accepted state. Whether one is still live is judged below, against
  // the daemon set and the clock.
  MG_ASSIGN_OR_RETURN(std::vector<AssemblySlotOccupancyRecord> occupancies,
                      client->list_assembly_slot_occupancies(
                          record.attempt_id(), std::nullopt, std::nullopt, std::nullopt,
                          {std::string(assembly_contract::kOccupancyAccepted)}));
  MG_ASSIGN_OR_RETURN(assembly_contract::LiveDaemonSet live,
                      assembly_contract::collect_live_daemon_ids(client));
  // Read once, after the occupancies and the daemon set have arrived, and used for both the
  // contributor check and the filter below. With two readings, an occupancy could count as live in
  // the check and then be missing from the cut.
  const absl::Time now = clock();
  MG_RETURN_IF_ERROR(assembly_contract::check_live_contributor_set(
      intent.requirements(), intent.readiness_policy(), occupancies, live, now));
  // Holds pointers into occupancies, so that vector must stay unchanged until the slots are
  // written.
  absl::flat_hash_map<std::string, const AssemblySlotOccupancyRecord*> by_slot;
  for (const AssemblySlotOccupancyRecord& occupancy : occupancies) {
    if (occupancy.slot_id.empty() ||
        !assembly_contract::slot_occupancy_is_live(occupancy, now, &live)) {
      continue;
    }
    by_slot[occupancy.slot_id] = &occupancy;  // the last listed wins
  }
  // Walks the requirements, not the occupancies, so the slots follow the intent's order and an
  // occupancy of a slot that no requirement names is left out. A requirement without a live
  // occupancy is skipped without error: check_live_contributor_set has already decided whether the
  // set suffices.
  for (const v2::AssemblyRequirement& r : intent.requirements().inline_requirements()) {
    auto it = by_slot.find(r.slot_id());
    if (it == by_slot.end()) continue;
    const AssemblySlotOccupancyRecord& occupancy = *it->second;
    v2::AssemblyReadinessCutSlot* slot = cut.add_live_slots();
    slot->set_slot_id(r.slot_id());
    if (occupancy.structural_view_id.has_value()) {
      slot->set_structural_view_id(*occupancy.structural_view_id);
    }
    slot->set_binding_id(occupancy.binding_id);
    slot->set_binding_value_id(occupancy.binding_value_id);
    slot->set_lease_id(occupancy.lease_id);
    slot->set_lease_generation(occupancy.lease_generation);
  }
  // An attempt that requires no structural view ends here without a view listing; its cut has no
  // views.
  if (required_views.empty()) return cut;

  MG_ASSIGN_OR_RETURN(std::vector<store::components::ArtifactViewRecord> views,
                      client->list_views(record.workspace_assembly_id()));
  absl::flat_hash_map<std::string, const store::components::ArtifactViewRecord*> by_view;
  for (const store::components::ArtifactViewRecord& view : views) {
    if (!view.view_id.empty()) by_view.try_emplace(view.view_id, &view);  // the first wins
  }
  // Unlike a slot without a live occupancy, a required view that the workspace does not list fails
  // the capture.
  for (const std::string& id : required_views) {
    auto it = by_view.find(id);
    if (it == by_view.end()) {
      return absl::FailedPreconditionError(
          absl::StrCat("required expected_view_id missing from current view set: ", id));
    }
    const store::components::ArtifactViewRecord& view = *it->second;
    v2::AssemblyReadinessCutView* out = cut.add_views();
    out->set_structural_view_id(id);
    out->set_view_spec_json(view.view_spec_json);
    out->set_view_size_bytes(view.view_size_bytes);
    // Left unset when the view has no hash. When the seal input is built, an empty hash is read
    // back as no hash.
    if (view.view_data_hash.has_value()) out->set_view_data_hash(*view.view_data_hash);
    out->set_canonical_size_bytes(view.canonical_total_bytes);
    out->set_canonical_bytes_covered(view.canonical_covered_bytes);
    for (const auto& [offset, length] : view.canonical_ranges) {
      v2::CanonicalRange* range = out->add_canonical_ranges();
      range->set_offset(offset);
      range->set_length(length);
    }
    // Must stay the last field set: the digest is computed from the message as filled in so far,
    // and a field set afterwards would not be covered.
    out->set_meta_digest(assembly_contract::view_meta_digest(*out));
  }
  return cut;
}

// Stores the cut as serialized bytes under its attempt id. Serialization comes first, so a cut
// that cannot be serialized is reported as such even without a client. A null client is refused,
// but the connection is not tested here.
absl::Status store_readiness_cut(const std::shared_ptr<IGlobalStoreClient>& client,
                                 std::string_view attempt_id, const v2::AssemblyReadinessCut& cut) {
  store::components::AssemblyReadinessCutEntry entry;
  entry.attempt_id = std::string(attempt_id);
  if (!cut.SerializeToString(&entry.readiness_cut_proto)) {
    return absl::InternalError("failed to serialize readiness cut");
  }
  if (client == nullptr) return absl::FailedPreconditionError("GlobalStoreClient not connected");
  return client->upsert_assembly_readiness_cut(entry).status();
}

// ---- Canonical index entries.

namespace {

// An offset or size as an unsigned 64-bit number: an integer as it is (a negative one by its
// 64-bit pattern), a floating-point number truncated toward zero. A string, boolean or null
// names no number and is refused, as is a float beyond the 64-bit range, which no integer
// holds (converting it would be undefined).
absl::StatusOr<uint64_t> index_number(const nlohmann::json& value, const std::string& name,
                                      const char* field) {
  // nlohmann counts an unsigned number as an integer too, so this test comes first and leaves the
  // signed values to the next one. There -1 becomes 18446744073709551615.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (!value.is_number_float()) {
    return absl::InvalidArgumentError(
        absl::StrCat("canonical index entry ", name, " has a non-numeric ", field));
  }
  // Truncating before the range tests settles the edges: 7.9 gives 7, and -0.5 gives negative
  // zero, which passes the first test as 0. nlohmann parses an integer literal too large for 64
  // bits as floating point, so such a literal arrives here as well.
  const double truncated = std::trunc(value.get<double>());
  // The bound is 2^64, which a double holds exactly. 2^64 - 1 has no double of its own and rounds
  // up to the bound, so the comparison must be strict.
  if (truncated >= 0 && truncated < 18446744073709551616.0) {
    return static_cast<uint64_t>(truncated);
  }
  // A negative value goes through int64_t first, because converting a negative double straight to
  // an unsigned type is undefined. -3.7 truncates to -3 and ends as 18446744073709551613.
  if (truncated < 0 && truncated >= -9223372036854775808.0) {
    return static_cast<uint64_t>(static_cast<int64_t>(truncated));
  }
  return absl::InvalidArgumentError(
      absl::StrCat("canonical index entry ", name, ": ", field, " beyond 64 bits"));
}

}  // namespace

// Reads the index object into entries sorted by offset, taking the first two elements of each
// value as offset and size. {"b":[8,4],"a":[0,8]} yields a at 0 with size 8, then b at 8 with size
// 4. One unusable number fails the whole call, so no partly read list is returned.
absl::StatusOr<std::vector<CanonicalIndexEntry>> parse_canonical_index_entries(
    std::string_view canonical_index_json) {
  if (canonical_index_json.empty()) {
    return absl::InvalidArgumentError("canonical_index_json must not be empty");
  }
  // Runs on the raw text, so a document it refuses is never built into a tree.
  MG_RETURN_IF_ERROR(common::check_json_document(canonical_index_json, "canonical index JSON"));
  nlohmann::json index;
  // The parser reports bad input by throwing. The exception is turned into a status here, because
  // callers of this function handle errors as statuses.
  try {
    index = nlohmann::json::parse(canonical_index_json.begin(), canonical_index_json.end(),
                                  /*cb=*/nullptr, /*allow_exceptions=*/true,
                                  /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("Failed to parse canonical index JSON: ", e.what()));
  }
  if (!index.is_object()) {
    return absl::InvalidArgumentError("canonical index JSON must be an object");
  }
  std::vector<CanonicalIndexEntry> entries;
  entries.reserve(index.size());
  for (auto it = index.begin(); it != index.end(); ++it) {
    const nlohmann::json& value = it.value();
    // A value that is not an array of at least two elements is passed over without error, so the
    // result can be shorter than the index. Elements after the second are ignored.
    if (!value.is_array() || value.size() < 2) continue;
    MG_ASSIGN_OR_RETURN(uint64_t offset, index_number(value[0], it.key(), "offset"));
    MG_ASSIGN_OR_RETURN(uint64_t size, index_number(value[1], it.key(), "size"));
    entries.push_back(CanonicalIndexEntry{it.key(), offset, size});
  }
  // std::sort is not stable: entries with the same offset, such as an empty tensor and its
  // neighbour, may come out in either order.
  std::sort(entries.begin(), entries.end(),
            [](const CanonicalIndexEntry& a, const CanonicalIndexEntry& b) {
              return a.offset < b.offset;
            });
  return entries;
}

// ---- Proof commitments.

absl::Status write_mi2_proof_commitments(IGlobalStoreClient& client, IAssemblySealStore& engine,
                                         std::string_view sealed_id,
                                         const layout::v1::LayoutSpec& layout) {
  // Proofs are written for tensors the layout marks as replicate-equal. With none marked, the
  // function succeeds before it looks at the schema version or reads from either store.
  absl::flat_hash_set<std::string> replicated;
  for (const auto& [name, policy] : layout.tensors()) {
    if (policy.overlap_mode() == layout::v1::OVERLAP_MODE_REPLICATE_EQUAL) replicated.insert(name);
  }
  if (replicated.empty()) return absl::OkStatus();
  if (layout.proof_schema_version().empty()) {
    return absl::FailedPreconditionError("proof_schema_version required for replicated tensors");
  }
  // The commitments are written under the layout's own version string, so a version not
  // implemented here has to be refused; otherwise v1 digests would be stored under its name.
  if (layout.proof_schema_version() != "v1") {
    return absl::UnimplementedError("unsupported proof_schema_version");
  }
  MG_ASSIGN_OR_RETURN(std::string index_json, client.get_artifact_index_by_id(sealed_id));
  MG_ASSIGN_OR_RETURN(std::vector<CanonicalIndexEntry> entries,
                      parse_canonical_index_entries(index_json));
  // The answer can be out of date by the next call, so hold_gpu_replica searches again and returns
  // the same error if the replica has gone.
  if (!engine.resident_on_gpu(sealed_id)) {
    return absl::FailedPreconditionError("sealed artifact GPU replica unavailable for proofs");
  }
  // Held for the whole read: an eviction or unload meanwhile frees nothing under it.
  MG_ASSIGN_OR_RETURN(HeldReplicaSource held, engine.hold_gpu_replica(sealed_id));

  std::vector<global_store::v1::TensorProofCommitmentWrite> commitments;
  std::vector<uint8_t> chunk;
  for (const CanonicalIndexEntry& entry : entries) {
    // An empty tensor has no chunk to hash, so it gets no commitment.
    if (entry.size == 0 || !replicated.contains(entry.name)) continue;
    // The source reads only inside the held replica: a chunk at or past its end reads short.
    const uint64_t chunks = (entry.size + kProofChunkBytes - 1) / kProofChunkBytes;
    // Chunk indexes start again at 0 for each tensor, and the last chunk may be short. A tensor of
    // two full chunks and one byte gives chunks 0, 1 and 2, the last one hashed over that single
    // byte without padding.
    for (uint64_t k = 0; k < chunks; ++k) {
      const uint64_t begin = k * kProofChunkBytes;
      const uint64_t length = std::min(kProofChunkBytes, entry.size - begin);
      // The buffer is reused, and sha256 below is given chunk.size(). Without the resize, bytes
      // left from a longer chunk would enter the digest of a shorter one.
      chunk.resize(length);
      MG_ASSIGN_OR_RETURN(uint64_t read,
                          held.source->read_at(entry.offset + begin, chunk.data(), length));
      // After a short read the end of the buffer does not hold the tensor's bytes, so a digest
      // over it would commit to the wrong data.
      if (read < length) {
        return absl::DataLossError("short read while computing MI2 proof digest");
      }
      const std::vector<uint8_t> digest = common::sha256(chunk.data(), chunk.size());
      if (digest.size() != 32) return absl::InternalError("sha256 digest size mismatch");
      global_store::v1::TensorProofCommitmentWrite& write = commitments.emplace_back();
      write.set_tensor_name(entry.name);
      write.set_proof_chunk_idx(k);
      write.set_digest(std::string(digest.begin(), digest.end()));
    }
  }
  // Sending starts after the last digest is computed, so a failed read above writes no
  // commitments. The batches are separate calls, though: if the second fails, the first is not
  // taken back here. Two full batches and one more commitment make three requests.
  for (size_t first = 0; first < commitments.size(); first += kProofCommitmentBatch) {
    global_store::v1::WriteTensorProofCommitmentsRequest request;
    request.set_mi2_id(std::string(sealed_id));
    request.set_proof_schema_version(layout.proof_schema_version());
    const size_t last = std::min(commitments.size(), first + kProofCommitmentBatch);
    for (size_t i = first; i < last; ++i) *request.add_commitments() = commitments[i];
    MG_RETURN_IF_ERROR(client.write_tensor_proof_commitments(request).status());
  }
  return absl::OkStatus();
}

// ---- Post-seal.

namespace {

// Rebuilds the assembly's views under the sealed artifact as a best effort: a view that fails is
// logged, the loop goes on, and no error reaches the caller. The build and the residency record
// happen inside engine.migrate_view; the view's state is then updated through the client.
void migrate_views(const PostSealPolicy& policy, store::components::IGlobalStoreClient& client,
                   IAssemblySealStore& engine, std::string_view assembly_id,
                   std::string_view sealed_id, const layout::v1::LayoutSpec* layout) {
  absl::StatusOr<std::vector<store::components::ArtifactViewRecord>> views =
      client.list_views(assembly_id);
  if (!views.ok()) {
    LOG(WARNING) << "post-seal migrate_views list_views failed for assembly="
                 << common::av(assembly_id) << ": " << views.status();
    return;
  }
  // An empty set means no filter: without a layout, or with one that names no views, the loop
  // considers whatever views the assembly lists.
  absl::flat_hash_set<std::string> expected;
  if (layout != nullptr) {
    for (const std::string& id : layout->expected_view_ids()) {
      if (!id.empty()) expected.insert(id);
    }
  }
  if (!engine.has_gpu_devices()) {
    LOG(WARNING) << "post-seal migrate_views skipped: no GPU devices available";
    return;
  }
  for (const store::components::ArtifactViewRecord& view : *views) {
    if (view.view_id.empty() || (!expected.empty() && !expected.contains(view.view_id))) continue;
    if (view.view_spec_json.empty()) {
      LOG(WARNING) << "post-seal migrate_views skipping view_id=" << view.view_id
                   << " (missing view_spec_json)";
      continue;
    }
    if (view.view_size_bytes == 0) {
      LOG(WARNING) << "post-seal migrate_views skipping view_id=" << view.view_id
                   << " (view_size_bytes=0)";
      continue;
    }
    // Under this policy a view without a transpose is dropped silently, while one whose spec does
    // not parse is logged. With the policy off, the spec is not parsed here.
    if (policy.migrate_transpose_only) {
      absl::StatusOr<store::materialization::view::ViewOpsByTensor> ops =
          store::materialization::view::parse_view_spec_ops(view.view_spec_json);
      if (!ops.ok()) {
        LOG(WARNING) << "post-seal migrate_views skipping view_id=" << view.view_id
                     << " (invalid view_spec_json): " << ops.status();
        continue;
      }
      if (!view_ops_have_transpose(*ops)) continue;
    }
    IAssemblySealStore::ViewMigration migration =
        engine.migrate_view(assembly_id, sealed_id, view.view_id, view.view_spec_json);
    // Without a built view there is nothing to announce under the sealed id, so the state update
    // is skipped too.
    if (!migration.built.ok()) {
      LOG(WARNING) << "post-seal migrate_views failed for view_id=" << view.view_id << ": "
                   << migration.built;
      continue;
    }
    // A failure to record the replica is logged but does not stop this view: its state is still
    // updated below. AlreadyExists means the record is in place, so it is not worth a warning.
    if (!migration.recorded.ok() && migration.recorded.code() != absl::StatusCode::kAlreadyExists) {
      LOG(WARNING) << "post-seal migrate_views register_replica failed for view_id=" << view.view_id
                   << ": " << migration.recorded;
    }
    // Carries the assembly view's description over to the sealed artifact. Verification travels as
    // a flag, not as a time: mark_verified is true exactly when the source view has a verified_at.
    store::components::ArtifactViewStateUpdate update;
    update.artifact_id = std::string(sealed_id);
    update.view_id = view.view_id;
    update.view_spec_json = view.view_spec_json;
    update.view_size_bytes = view.view_size_bytes;
    update.view_data_hash = view.view_data_hash;
    update.mark_verified = view.verified_at.has_value();
    update.canonical_total_bytes = view.canonical_total_bytes;
    update.canonical_covered_bytes = view.canonical_covered_bytes;
    update.canonical_ranges = view.canonical_ranges;
    if (absl::Status updated = client.update_artifact_view_state(update); !updated.ok()) {
      LOG(WARNING) << "post-seal migrate_views update_view_state failed for view_id="
                   << view.view_id << ": " << updated;
    }
    // The handle is kept through the state update and given up before the next view is built, so
    // the loop holds at most one at a time.
    migration.handle.reset();
  }
}

// Unregisters this worker's replicas of the assembly first, then unloads them from the engine. In
// the reverse order, replicas already unloaded would still be registered for a while. A failed or
// skipped first step does not hold back the second.
void retire_pieces(store::components::IGlobalStoreClient& client, IAssemblySealStore& engine,
                   std::string_view worker_id, std::string_view assembly_id) {
  if (worker_id.empty()) {
    LOG(WARNING) << "post-seal retire_pieces skipped unregister_replica_by_worker: worker_id "
                    "unavailable";
  } else if (absl::Status unregistered = client.unregister_replica_by_worker(
                 assembly_id, worker_id, std::nullopt, std::nullopt);
             !unregistered.ok()) {
    LOG(WARNING) << "post-seal retire_pieces unregister_replica_by_worker failed for assembly="
                 << common::av(assembly_id) << ": " << unregistered;
  }
  for (const auto& [key, status] : engine.unload_replicas(assembly_id)) {
    LOG(WARNING) << "post-seal retire_pieces unload_replica failed for key=" << key << ": "
                 << status;
  }
}

}  // namespace

// Carries out the view migration and piece retirement the policy asks for. It returns nothing, so
// a failure in either shows up in the log and not in the seal's result.
void run_post_seal(const PostSealPolicy& policy, store::components::IGlobalStoreClient& client,
                   IAssemblySealStore& engine, std::string_view worker_id,
                   std::string_view assembly_id, std::string_view sealed_id,
                   const layout::v1::LayoutSpec* layout) {
  // The warning does not prevent the retirement below. This branch requires migrate_views to be
  // off, so the else-if cannot hide a requested migration.
  if (policy.retire_pieces && !policy.migrate_views && !policy.reuse_views_if_safe) {
    LOG(WARNING) << "post-seal retire_pieces enabled without migrate_views or "
                    "reuse_views_if_safe; view reads may fail after seal";
  } else if (policy.migrate_views) {
    migrate_views(policy, client, engine, assembly_id, sealed_id, layout);
  }
  // Must come after the migration: migrate_view builds from the assembly id, whose replicas are
  // unloaded here.
  if (policy.retire_pieces) retire_pieces(client, engine, worker_id, assembly_id);
}

// ---- The store engine behind the seal seam.

namespace {

// The braces fill SealedAssembly by position, so this order must follow its declaration. Swapping
// two fields of the same type would still compile.
SealedAssembly sealed_from_outcome(const store::runtime::ingestion::SealAssemblyOutcome& outcome) {
  return SealedAssembly{outcome.sealed_artifact_id, outcome.index_multihash,
                        outcome.data_multihash,     outcome.schema_version,
                        outcome.encoding,           outcome.total_size,
                        outcome.already_sealed};
}

// Adapts the store engine to the interface the seal workers call. Many methods simply forward;
// hold_gpu_replica, migrate_view and unload_replicas add steps of their own. Both pointers are
// borrowed and never freed here, so the engine and the request store must outlive this object.
class EngineSealStore final : public IAssemblySealStore {
 public:
  EngineSealStore(store::StoreEngine* engine, IReplicaRequestStore* replica_store)
      : engine_(engine), replica_store_(replica_store) {}

  absl::StatusOr<SealedAssembly> seal_assembly(
      std::string_view assembly_id, bool publish_canonical,
      std::function<void(uint64_t, uint64_t)> progress) override {
    MG_ASSIGN_OR_RETURN(
        store::runtime::ingestion::SealAssemblyOutcome outcome,
        engine_->seal_assembly(assembly_id, publish_canonical, std::move(progress)));
    return sealed_from_outcome(outcome);
  }

  absl::StatusOr<SealedAssembly> seal_assembly_from_cut(
      std::string_view assembly_id, const store::runtime::ingestion::AssemblySealCut& cut,
      bool publish_canonical, std::function<void(uint64_t, uint64_t)> progress) override {
    MG_ASSIGN_OR_RETURN(store::runtime::ingestion::SealAssemblyOutcome outcome,
                        engine_->seal_assembly_from_cut(assembly_id, cut, publish_canonical,
                                                        std::move(progress)));
    return sealed_from_outcome(outcome);
  }

  // Narrows the engine's mapping record to its artifact id; a failed lookup passes through with
  // the engine's status.
  absl::StatusOr<std::string> resolve_key_mapping(std::string_view key) override {
    MG_ASSIGN_OR_RETURN(store::components::KeyMappingRecord mapping,
                        engine_->resolve_key_mapping(key));
    return std::move(mapping.artifact_id);
  }
  absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id) override {
    return engine_->upsert_key_mapping(key, artifact_id, absl::ZeroDuration());
  }
  absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id) override {
    return engine_->get_artifact_descriptor(artifact_id);
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) override {
    return engine_->get_canonical_index_json(artifact_id);
  }
  absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_artifact(
      const ServingArtifactPreflightRequest& request) override {
    // The namespace qualifier is needed: inside the class the bare name finds this one-argument
    // method, not the free function that also takes the request store.
    return daemon::preflight_serving_artifact(replica_store_, request);
  }

  bool resident_on_gpu(std::string_view artifact_id) override {
    return resident_(artifact_id, store::DeviceKey::Kind::kGpu);
  }
  bool resident_on_host(std::string_view artifact_id) override {
    return resident_(artifact_id, store::DeviceKey::Kind::kCpu);
  }

  // Pins the replica at the first GPU location the engine lists; if that hold fails, its error is
  // returned and no other location is tried. The source reads directly from the held memory, so
  // the caller must keep the returned hold until its last read.
  absl::StatusOr<HeldReplicaSource> hold_gpu_replica(std::string_view artifact_id) override {
    for (const store::DeviceKey& device :
         engine_->find_resident_locations(artifact_id, std::nullopt)) {
      if (device.kind != store::DeviceKey::Kind::kGpu) continue;
      const store::loading::ReplicaKey key{std::string(artifact_id), std::nullopt, device, 0};
      MG_ASSIGN_OR_RETURN(store::HeldReplicaBytes held, engine_->hold_loaded_replica(key));
      HeldReplicaSource out;
      out.size = held.size;
      out.hold = std::move(held.hold);
      out.source = std::make_shared<store::loader::GpuMemorySource>(
          held.pointer.base, held.pointer.device_id, held.size);
      return out;
    }
    return absl::FailedPreconditionError("sealed artifact GPU replica unavailable for proofs");
  }

  bool has_gpu_devices() override { return engine_->device_manager().device_count() > 0; }

  // Builds the view on GPU 0 and reports building and recording separately. A failed build returns
  // a null handle and an OK recorded status, so callers must test built first. If the build
  // succeeds but recording fails, the handle is still returned.
  ViewMigration migrate_view(std::string_view assembly_id, std::string_view sealed_id,
                             std::string_view view_id, std::string_view view_spec_json) override {
    const store::DeviceKey gpu0 = store::replica::GpuUuidRegistry::instance().gpu_location(0);
    absl::StatusOr<store::loading::ReplicaHandle> handle = engine_->materialize_view_from_assembly(
        assembly_id, sealed_id, view_id, view_spec_json, gpu0, /*skip_view_transform=*/false);
    if (!handle.ok()) return {handle.status(), absl::OkStatus(), nullptr};
    // Has to happen before the handle is moved into the shared pointer below.
    absl::Status recorded = engine_->record_view_residency(*handle, std::string(view_id), "post_seal");
    return {absl::OkStatus(), std::move(recorded),
            std::make_shared<store::loading::ReplicaHandle>(*std::move(handle))};
  }

  // Copies the matching keys first and unloads afterwards, so no replica is removed while the
  // listing is being walked. A failure does not stop the loop. An empty result means no unload
  // failed, which includes the case where nothing matched.
  std::vector<std::pair<std::string, absl::Status>> unload_replicas(
      std::string_view artifact_id) override {
    std::vector<store::loading::ReplicaKey> keys;
    for (const store::runtime::ReplicaStatusRecord& record : engine_->list_replicas()) {
      if (record.key.artifact_id == artifact_id) keys.push_back(record.key);
    }
    std::vector<std::pair<std::string, absl::Status>> failures;
    for (const store::loading::ReplicaKey& key : keys) {
      if (absl::Status unloaded = engine_->unload_replica(key); !unloaded.ok()) {
        std::ostringstream text;
        text << key;
        failures.emplace_back(text.str(), std::move(unloaded));
      }
    }
    return failures;
  }

  // Asks for a replica in host memory and passes on the status alone; whatever a successful call
  // returns is dropped at the end of the statement.
  absl::Status materialize_on_host(std::string_view artifact_id) override {
    store::DeviceKey host;
    host.kind = store::DeviceKey::Kind::kCpu;
    host.device_id = -1;
    store::loading::MaterializeHints hints;
    hints.artifact_id = std::string(artifact_id);
    return engine_
        ->materialize_replica(host, store::loading::MaterializeMode::kAuto, hints, std::nullopt)
        .status();
  }

 private:
  // True if at least one listed location is of this kind. The answer pins nothing, so code that
  // goes on to read GPU bytes needs hold_gpu_replica as well.
  bool resident_(std::string_view artifact_id, store::DeviceKey::Kind kind) const {
    for (const store::DeviceKey& device :
         engine_->find_resident_locations(artifact_id, std::nullopt)) {
      if (device.kind == kind) return true;
    }
    return false;
  }

  store::StoreEngine* const engine_;
  IReplicaRequestStore* const replica_store_;
};

}  // namespace

std::shared_ptr<IAssemblySealStore> make_engine_seal_store(store::StoreEngine* engine,
                                                           IReplicaRequestStore* replica_store) {
  // A null engine gives a null store, not an object whose calls would dereference it, so callers
  // must test the result. A null replica_store is not tested here and is handed on as it is.
  if (engine == nullptr) return nullptr;
  return std::make_shared<EngineSealStore>(engine, replica_store);
}

}  // namespace marrowgate::daemon::assembly_operation
