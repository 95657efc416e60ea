/*
 * Answers the assembly, view, layout and operation-lease calls of the store from maps and vectors
 * held in memory. Apart from the two proof commitment calls, which hand their request to carry_, a
 * store call takes mu_, passes enter_ or enter_guarded_, and only then looks at or changes
 * records. Results go out as copies, so a caller holds no reference into the shared state. Times
 * come from now_locked_, which makes lease expiry follow the fake's clock. Operations come into
 * being through acquire_operation_lease, so that call has to precede get_operation and
 * update_operation for an id. Layout ids and lease tokens draw their numbers from one counter.
 */
#include "core/store/components/testing/fake_assembly_view_client.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_checks.h"
#include "core/store/components/global_store_support.h"
#include "google/protobuf/util/message_differencer.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::store::components::testing {

namespace gs = ::marrowgate::global_store::v1;

// One operation together with its lease. The token sits beside the record and not inside it,
// because get_operation and operation_record return the record whole and would otherwise show the
// token to callers that do not hold the lease.
struct FakeAssemblyViewClient::Operation {
  operation::v1::GetOperationResponse record;  // ref, status, snapshot and the lease fields
  // An expired lease keeps its token here until a release or a new acquire, so a non-empty token
  // alone does not prove a live lease; operation_lease_live_ also looks at the expiry.
  std::string lease_token;                     // empty while no lease is held
  uint64_t ttl_ms = 0;
};

// These maps use the default string ordering, which has no lookup by string_view. That is why the
// lookups by a string_view id build a std::string first, unlike those in views_ and
// artifact_layouts_.
struct FakeAssemblyViewClient::SchemaRecords {
  std::map<std::string, gs::AssemblyLayoutBinding> layout_bindings;
  std::map<std::string, layout::v1::LayoutSpecRecord> layout_specs;
  std::map<std::string, Operation> operations;
};

FakeAssemblyViewClient::FakeAssemblyViewClient() : schema_(std::make_unique<SchemaRecords>()) {}
// The destructor has to be defined here, after SchemaRecords is complete: the header only declares
// that struct, and unique_ptr cannot delete an incomplete type.
FakeAssemblyViewClient::~FakeAssemblyViewClient() = default;

// Gives the accepted updates in call order, including those without a view id. An update refused
// by enter_guarded_ or by the argument check is not in the list.
std::vector<ArtifactViewStateUpdate> FakeAssemblyViewClient::view_updates() const {
  absl::MutexLock lock(&mu_);
  return view_updates_;
}

// Builds a plain view state update and sends it through update_artifact_view_state, so a residency
// report also shows up in view_updates and is subject to the same checks. It passes two entry
// checks, one under its own name and one under that of the update.
absl::Status FakeAssemblyViewClient::record_view_residency(
    std::string_view canonical_artifact_id, std::string_view view_id, uint64_t view_size_bytes,
    std::optional<std::string_view> view_data_hash) {
  {
    // The inner block ends the lock before the update is sent. update_artifact_view_state locks
    // mu_ itself and absl::Mutex is not reentrant, so holding it across that call would deadlock.
    // Another thread may run between the two steps.
    absl::MutexLock lock(&mu_);
    MG_RETURN_IF_ERROR(enter_("record_view_residency"));
  }
  ArtifactViewStateUpdate update;
  update.artifact_id = std::string(canonical_artifact_id);
  update.view_id = std::string(view_id);
  update.view_size_bytes = view_size_bytes;
  update.view_data_hash = view_of(view_data_hash);
  return update_artifact_view_state(update);
}

absl::Status FakeAssemblyViewClient::update_artifact_view_state(
    const ArtifactViewStateUpdate& update) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("update_artifact_view_state"));
  MG_RETURN_IF_ERROR(check_view_state_update(update));
  // Logged after the checks but before the view id is looked at, so an update that concerns no
  // particular view is still recorded.
  view_updates_.push_back(update);
  if (update.view_id.empty()) return absl::OkStatus();
  // The view is built afresh from the update and not from the stored record. Whatever the update
  // leaves out, such as the spec or the verification mark, is therefore not carried over from an
  // earlier write.
  ArtifactViewRecord view;
  view.view_id = update.view_id;
  view.view_spec_json = update.view_spec_json;
  view.view_size_bytes = update.view_size_bytes;
  // An empty hash is stored as no hash, so readers have just one form of "unknown" to handle.
  if (update.view_data_hash.has_value() && !update.view_data_hash->empty()) {
    view.view_data_hash = update.view_data_hash;
  }
  if (update.mark_verified) view.verified_at = now_locked_();
  view.canonical_total_bytes = update.canonical_total_bytes;
  view.canonical_covered_bytes = update.canonical_covered_bytes;
  view.canonical_ranges = update.canonical_ranges;
  put_view_(update.artifact_id, std::move(view));
  return absl::OkStatus();
}

void FakeAssemblyViewClient::put_view(std::string artifact_id, ArtifactViewRecord view) {
  absl::MutexLock lock(&mu_);
  put_view_(std::move(artifact_id), std::move(view));
}

// Keeps at most one record per view id within an artifact. A known id is overwritten in place and
// keeps its position; a new id goes to the end. With views a, b stored, writing a again gives a, b
// and not b, a.
void FakeAssemblyViewClient::put_view_(std::string artifact_id, ArtifactViewRecord view) {
  // The index operator creates an empty list for an artifact seen for the first time, so no
  // separate registration of artifacts is needed.
  std::vector<ArtifactViewRecord>& views = views_[std::move(artifact_id)];
  for (ArtifactViewRecord& known : views) {
    if (known.view_id == view.view_id) {
      known = std::move(view);
      return;
    }
  }
  views.push_back(std::move(view));
}

std::vector<ArtifactViewRecord> FakeAssemblyViewClient::views(std::string_view artifact_id) const {
  absl::MutexLock lock(&mu_);
  // views_ has a transparent comparator, so the string_view is looked up without building a
  // string. Using find also avoids adding an entry for an unknown artifact.
  auto it = views_.find(artifact_id);
  return it == views_.end() ? std::vector<ArtifactViewRecord>{} : it->second;
}

// Tells two failures apart by their text, both with code NotFound: the view is unknown, or it is
// known but has no spec. The second can follow record_view_residency, which sets no spec on the
// view it writes.
absl::StatusOr<ViewMetadataRecord> FakeAssemblyViewClient::get_view_metadata(
    std::string_view artifact_id, std::string_view view_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_view_metadata"));
  MG_RETURN_IF_ERROR(check_view_metadata_ids(artifact_id, view_id));
  const std::string where = absl::StrCat("artifact_id=", av(artifact_id), " view_id=", av(view_id));
  auto it = views_.find(artifact_id);
  if (it != views_.end()) {
    for (const ArtifactViewRecord& view : it->second) {
      if (view.view_id != view_id) continue;
      if (view.view_spec_json.empty()) {
        return absl::NotFoundError(absl::StrCat("view_spec_json missing for ", where));
      }
      // Only the spec, size and hash are passed on; the verification time and canonical ranges can
      // be read through views or list_views.
      return ViewMetadataRecord{view.view_spec_json, view.view_size_bytes, view.view_data_hash};
    }
  }
  return absl::NotFoundError(absl::StrCat("View metadata not found for ", where));
}

// ---------------------------------------------------------------------------------------------
// Views.

absl::StatusOr<std::vector<ArtifactViewRecord>> FakeAssemblyViewClient::list_views(
    std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("list_views"));
  MG_RETURN_IF_ERROR(check_required("list_views", "artifact_id", artifact_id));
  // An artifact without views gives an empty list and no error, unlike get_view_metadata, which
  // answers NotFound.
  auto it = views_.find(artifact_id);
  return it == views_.end() ? std::vector<ArtifactViewRecord>{} : it->second;
}

// ---------------------------------------------------------------------------------------------
// Assembly layout bindings, attempts, readiness cuts and slot occupancies.

std::map<std::string, gs::AssemblyLayoutBinding> FakeAssemblyViewClient::layout_bindings() const {
  absl::MutexLock lock(&mu_);
  return schema_->layout_bindings;
}

std::map<std::string, AssemblyAttemptEntry> FakeAssemblyViewClient::assembly_attempts() const {
  absl::MutexLock lock(&mu_);
  return attempts_;
}

std::map<std::string, AssemblyReadinessCutEntry> FakeAssemblyViewClient::readiness_cuts() const {
  absl::MutexLock lock(&mu_);
  return cuts_;
}

std::vector<AssemblySlotOccupancyRecord> FakeAssemblyViewClient::slot_occupancies() const {
  absl::MutexLock lock(&mu_);
  return occupancies_;
}

absl::StatusOr<gs::AssemblyLayoutBinding> FakeAssemblyViewClient::get_assembly_layout_binding(
    std::string_view assembly_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_assembly_layout_binding"));
  MG_RETURN_IF_ERROR(check_required("get_assembly_layout_binding", "assembly_id", assembly_id));
  auto it = schema_->layout_bindings.find(std::string(assembly_id));
  if (it == schema_->layout_bindings.end()) {
    return absl::NotFoundError(
        absl::StrCat("assembly layout binding not found for ", av(assembly_id)));
  }
  return it->second;
}

// A compare-and-set on the binding version. With no binding the current version is 0, so a first
// call must expect 0 and stores version 1; the next must expect 1 and stores 2. A second caller
// that still expects 0 is then refused.
absl::StatusOr<gs::AssemblyLayoutBinding> FakeAssemblyViewClient::update_assembly_layout_binding(
    std::string_view assembly_id, std::string_view layout_id, uint64_t expected_binding_version) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("update_assembly_layout_binding"));
  MG_RETURN_IF_ERROR(check_required_all("update_assembly_layout_binding",
                                        "assembly_id and layout_id", {assembly_id, layout_id}));
  auto it = schema_->layout_bindings.find(std::string(assembly_id));
  const uint64_t current = it == schema_->layout_bindings.end() ? 0 : it->second.binding_version();
  // This must come before the index operator below, which would create the entry: a refused first
  // update would otherwise leave an empty binding that get_assembly_layout_binding then finds.
  if (expected_binding_version != current) {
    return reply_status_failure("UpdateAssemblyLayoutBinding", gs::STATUS_ERROR,
                                absl::StatusCode::kFailedPrecondition);
  }
  gs::AssemblyLayoutBinding& binding = schema_->layout_bindings[std::string(assembly_id)];
  binding.set_assembly_id(std::string(assembly_id));
  binding.set_layout_id(std::string(layout_id));
  // Raised even when the layout id is the same as before, so a caller must take the version from
  // the returned binding before it updates again.
  binding.set_binding_version(current + 1);
  set_request_time(now_locked_(), binding.mutable_updated_at());
  return binding;
}

absl::StatusOr<AssemblyAttemptEntry> FakeAssemblyViewClient::get_assembly_attempt(
    std::string_view attempt_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_assembly_attempt"));
  MG_RETURN_IF_ERROR(check_required("get_assembly_attempt", "attempt_id", attempt_id));
  auto it = attempts_.find(std::string(attempt_id));
  if (it == attempts_.end()) {
    return absl::NotFoundError(absl::StrCat("assembly attempt not found for ", av(attempt_id)));
  }
  return it->second;
}

absl::StatusOr<AssemblyAttemptEntry> FakeAssemblyViewClient::get_assembly_attempt_by_workspace(
    std::string_view workspace_assembly_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_assembly_attempt_by_workspace"));
  MG_RETURN_IF_ERROR(check_required("get_assembly_attempt_by_workspace", "workspace_assembly_id",
                                    workspace_assembly_id));
  // Attempts are keyed by attempt id, so the workspace needs a scan. If several attempts name the
  // same workspace, the one with the lowest attempt id in string order is returned, not the
  // newest.
  for (const auto& [id, attempt] : attempts_) {
    if (attempt.workspace_assembly_id == workspace_assembly_id) return attempt;
  }
  return absl::NotFoundError(
      absl::StrCat("assembly attempt not found for workspace ", av(workspace_assembly_id)));
}

// Replaces the whole attempt but keeps control of both times; those in the argument are ignored.
// An attempt first written at second 10 and again at second 25 ends with created_at 10 and
// updated_at 25.
absl::StatusOr<AssemblyAttemptEntry> FakeAssemblyViewClient::upsert_assembly_attempt(
    const AssemblyAttemptEntry& attempt) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("upsert_assembly_attempt"));
  MG_RETURN_IF_ERROR(check_required_all("upsert_assembly_attempt",
                                        "attempt_id and workspace_assembly_id",
                                        {attempt.attempt_id, attempt.workspace_assembly_id}));
  const absl::Time now = now_locked_();
  AssemblyAttemptEntry& stored = attempts_[attempt.attempt_id];
  // Read before the assignment below overwrites the entry. A newly created entry has no creation
  // time yet and takes the current one.
  const std::optional<absl::Time> created = stored.created_at.value_or(now);
  stored = attempt;
  stored.created_at = created;
  stored.updated_at = now;
  return stored;
}

absl::StatusOr<AssemblyReadinessCutEntry> FakeAssemblyViewClient::get_assembly_readiness_cut(
    std::string_view attempt_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_assembly_readiness_cut"));
  MG_RETURN_IF_ERROR(check_required("get_assembly_readiness_cut", "attempt_id", attempt_id));
  auto it = cuts_.find(std::string(attempt_id));
  if (it == cuts_.end()) {
    return absl::NotFoundError(
        absl::StrCat("assembly readiness cut not found for ", av(attempt_id)));
  }
  return it->second;
}

// Holds one cut per attempt id, written in the same way as upsert_assembly_attempt. The attempt
// itself need not exist, since attempts_ is not consulted.
absl::StatusOr<AssemblyReadinessCutEntry> FakeAssemblyViewClient::upsert_assembly_readiness_cut(
    const AssemblyReadinessCutEntry& readiness_cut) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("upsert_assembly_readiness_cut"));
  MG_RETURN_IF_ERROR(
      check_required("upsert_assembly_readiness_cut", "attempt_id", readiness_cut.attempt_id));
  const absl::Time now = now_locked_();
  AssemblyReadinessCutEntry& stored = cuts_[readiness_cut.attempt_id];
  // Saved first, because the assignment that follows would put the caller's creation time in its
  // place.
  const std::optional<absl::Time> created = stored.created_at.value_or(now);
  stored = readiness_cut;
  stored.created_at = created;
  stored.updated_at = now;
  return stored;
}

// Finds the occupancy by its attempt and slot pair, the key that the upsert keeps unique. The
// pointer leads into the occupancies_ vector: use it only while mu_ is held and before anything is
// appended, as growth may move the elements.
AssemblySlotOccupancyRecord* FakeAssemblyViewClient::find_occupancy_(std::string_view attempt_id,
                                                                     std::string_view slot_id) {
  for (AssemblySlotOccupancyRecord& occupancy : occupancies_) {
    if (occupancy.attempt_id == attempt_id && occupancy.slot_id == slot_id) return &occupancy;
  }
  return nullptr;
}

namespace {
absl::Status occupancy_not_found(std::string_view attempt_id, std::string_view slot_id) {
  return absl::NotFoundError(
      absl::StrCat("assembly slot occupancy not found for ", av(attempt_id), "/", av(slot_id)));
}
}  // namespace

absl::StatusOr<AssemblySlotOccupancyRecord> FakeAssemblyViewClient::get_assembly_slot_occupancy(
    std::string_view attempt_id, std::string_view slot_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_assembly_slot_occupancy"));
  MG_RETURN_IF_ERROR(check_required_all("get_assembly_slot_occupancy", "attempt_id and slot_id",
                                        {attempt_id, slot_id}));
  const AssemblySlotOccupancyRecord* occupancy = find_occupancy_(attempt_id, slot_id);
  if (occupancy == nullptr) return occupancy_not_found(attempt_id, slot_id);
  return *occupancy;
}

// Inserts or replaces the occupancy for its attempt and slot pair. Unlike
// update_assembly_slot_occupancy_state it compares no lease id, generation or state with the
// stored record, so it overwrites whatever is there.
absl::StatusOr<AssemblySlotOccupancyRecord> FakeAssemblyViewClient::upsert_assembly_slot_occupancy(
    const AssemblySlotOccupancyRecord& occupancy) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("upsert_assembly_slot_occupancy"));
  MG_RETURN_IF_ERROR(check_slot_occupancy_upsert(occupancy));
  const absl::Time now = now_locked_();
  AssemblySlotOccupancyRecord* stored = find_occupancy_(occupancy.attempt_id, occupancy.slot_id);
  if (stored == nullptr) {
    // Appending may move the vector's elements, but this pointer is taken after the append and
    // nothing else is added before the function returns.
    stored = &occupancies_.emplace_back();
    stored->created_at = now;
  }
  // The assignment of the whole record would replace the creation time, so it is set aside here
  // and put back afterwards. For a new record this is the time set just above.
  const std::optional<absl::Time> created = stored->created_at;
  *stored = occupancy;
  stored->created_at = created;
  stored->updated_at = now;
  return *stored;
}

// Combines the filters with "and", while the states in the list are alternatives. The results keep
// the order in which the occupancies were first inserted.
absl::StatusOr<std::vector<AssemblySlotOccupancyRecord>>
FakeAssemblyViewClient::list_assembly_slot_occupancies(
    std::optional<std::string_view> attempt_id, std::optional<std::string_view> slot_id,
    std::optional<std::string_view> binding_id, std::optional<std::string_view> binding_value_id,
    const std::vector<std::string>& states) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("list_assembly_slot_occupancies"));
  // An empty filter is not sent, so it matches everything, as at the store.
  auto matches = [](std::optional<std::string_view> filter, const std::string& value) {
    return !filter.has_value() || filter->empty() || *filter == value;
  };
  std::vector<AssemblySlotOccupancyRecord> found;
  for (const AssemblySlotOccupancyRecord& occupancy : occupancies_) {
    if (!matches(attempt_id, occupancy.attempt_id) || !matches(slot_id, occupancy.slot_id) ||
        !matches(binding_id, occupancy.binding_id) ||
        !matches(binding_value_id, occupancy.binding_value_id)) {
      continue;
    }
    // An empty list of states means no restriction, not that nothing matches.
    if (!states.empty() &&
        std::find(states.begin(), states.end(), occupancy.state) == states.end()) {
      continue;
    }
    found.push_back(occupancy);
  }
  return found;
}

absl::StatusOr<AssemblySlotOccupancyRecord>
FakeAssemblyViewClient::update_assembly_slot_occupancy_state(
    std::string_view attempt_id, std::string_view slot_id, std::string_view state,
    std::optional<std::string_view> expected_lease_id,
    std::optional<uint64_t> expected_lease_generation, std::optional<absl::Time> lease_expires_at,
    const std::vector<std::string>& current_states) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("update_assembly_slot_occupancy_state"));
  MG_RETURN_IF_ERROR(check_required_all("update_assembly_slot_occupancy_state",
                                        "attempt_id, slot_id, and state",
                                        {attempt_id, slot_id, state}));
  AssemblySlotOccupancyRecord* occupancy = find_occupancy_(attempt_id, slot_id);
  if (occupancy == nullptr) return occupancy_not_found(attempt_id, slot_id);
  // One failed condition is enough to refuse. If the stored generation is 3, an expected 2 is
  // refused, while an absent value or 0 skips that comparison and leaves the lease id and the
  // state to decide.
  const bool fenced =
      (expected_lease_id.has_value() && !expected_lease_id->empty() &&
       *expected_lease_id != occupancy->lease_id) ||
      (expected_lease_generation.value_or(0) != 0 &&
       *expected_lease_generation != occupancy->lease_generation) ||
      (!current_states.empty() && std::find(current_states.begin(), current_states.end(),
                                            occupancy->state) == current_states.end());
  // Returns before any field is touched, so a refused update leaves the state, the expiry and
  // updated_at as they were.
  if (fenced) return reply_status_failure("UpdateAssemblySlotOccupancyState", gs::STATUS_ERROR);
  occupancy->state = std::string(state);
  // Without a new expiry the stored one stays; a state update cannot clear it. The lease id and
  // generation are not changed here either.
  if (lease_expires_at.has_value()) occupancy->lease_expires_at = lease_expires_at;
  occupancy->updated_at = now_locked_();
  return *occupancy;
}

// ---------------------------------------------------------------------------------------------
// Layout specs, artifact layouts and proof commitments.

std::map<std::string, layout::v1::LayoutSpecRecord> FakeAssemblyViewClient::layout_specs() const {
  absl::MutexLock lock(&mu_);
  return schema_->layout_specs;
}

absl::StatusOr<layout::v1::LayoutSpecRecord> FakeAssemblyViewClient::get_layout_spec(
    std::string_view layout_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_layout_spec"));
  MG_RETURN_IF_ERROR(check_required("get_layout_spec", "layout_id", layout_id));
  auto it = schema_->layout_specs.find(std::string(layout_id));
  if (it == schema_->layout_specs.end()) {
    return absl::NotFoundError(absl::StrCat("layout spec not found for ", av(layout_id)));
  }
  return it->second;
}

// Stores a spec, or returns the id of an equal one. The second argument is ignored. The JSON text
// takes no part in the comparison, so for an equal spec the text stored first remains.
absl::StatusOr<std::string> FakeAssemblyViewClient::put_layout_spec(
    const layout::v1::LayoutSpec& layout, std::string_view, std::string_view layout_json) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("put_layout_spec"));
  MG_RETURN_IF_ERROR(
      check_required("put_layout_spec", "layout.index_multihash", layout.index_multihash()));
  for (const auto& [id, record] : schema_->layout_specs) {
    if (google::protobuf::util::MessageDifferencer::Equals(record.layout(), layout)) return id;
  }
  layout::v1::LayoutSpecRecord record;
  // next_id_ also numbers the lease tokens, so layout ids need not be consecutive: layout-4 may be
  // followed by op-lease-5 and then layout-6.
  record.set_layout_id(absl::StrCat("layout-", next_id_++));
  *record.mutable_layout() = layout;
  record.set_layout_json(std::string(layout_json));
  // Copied before the record is moved into the map, because the id is still needed for the return
  // value afterwards.
  const std::string id = record.layout_id();
  schema_->layout_specs[id] = std::move(record);
  return id;
}

absl::Status FakeAssemblyViewClient::attach_layout_to_artifact(std::string_view mi2_id,
                                                               std::string_view layout_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("attach_layout_to_artifact"));
  MG_RETURN_IF_ERROR(
      check_required_all("attach_layout_to_artifact", "mi2_id and layout_id", {mi2_id, layout_id}));
  // Only the layout has to be known. The artifact id is taken as given and gets its list on the
  // first attachment.
  if (!schema_->layout_specs.contains(std::string(layout_id))) {
    return absl::NotFoundError(absl::StrCat("AttachLayoutToArtifact not found: mi2_id=", av(mi2_id),
                                            " layout_id=", av(layout_id)));
  }
  std::vector<std::string>& layouts = artifact_layouts_[std::string(mi2_id)];
  // Attaching the same layout again succeeds and changes nothing, so a caller may repeat the call.
  if (std::find(layouts.begin(), layouts.end(), layout_id) == layouts.end()) {
    layouts.emplace_back(layout_id);
  }
  return absl::OkStatus();
}

// An artifact with no attachments gives an empty list, not NotFound. The ids come in the order in
// which they were first attached.
absl::StatusOr<std::vector<std::string>> FakeAssemblyViewClient::list_artifact_layouts(
    std::string_view mi2_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("list_artifact_layouts"));
  MG_RETURN_IF_ERROR(check_required("list_artifact_layouts", "mi2_id", mi2_id));
  auto it = artifact_layouts_.find(mi2_id);
  return it == artifact_layouts_.end() ? std::vector<std::string>{} : it->second;
}

absl::StatusOr<gs::WriteTensorProofCommitmentsResponse>
FakeAssemblyViewClient::write_tensor_proof_commitments(
    const gs::WriteTensorProofCommitmentsRequest& request) {
  // mu_ is not taken in this function, unlike in the record-keeping calls. The request, the call's
  // name and the argument check all go to carry_, which supplies the response.
  MG_ASSIGN_OR_RETURN(
      gs::WriteTensorProofCommitmentsResponse response,
      carry_<gs::WriteTensorProofCommitmentsResponse>("write_tensor_proof_commitments", request,
                                                      true, &check_proof_commitments_write));
  // A response can arrive while its own status field reports a failure. That is turned into an
  // error here, so a caller who gets a value can rely on STATUS_OK.
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("WriteTensorProofCommitments", response.status());
  }
  return response;
}

absl::StatusOr<gs::CheckProofCommitmentsMatchResponse>
FakeAssemblyViewClient::check_proof_commitments_match(
    const gs::CheckProofCommitmentsMatchRequest& request) {
  MG_ASSIGN_OR_RETURN(
      gs::CheckProofCommitmentsMatchResponse response,
      carry_<gs::CheckProofCommitmentsMatchResponse>("check_proof_commitments_match", request, true,
                                                     &check_proof_commitments_check));
  // Tested before the general case so that a missing commitment reaches the caller as NotFound and
  // can be told from other failures.
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError("CheckProofCommitmentsMatch not found");
  }
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("CheckProofCommitmentsMatch", response.status());
  }
  return response;
}

// ---------------------------------------------------------------------------------------------
// Operation leases and operations.

bool FakeAssemblyViewClient::operation_lease_live_(const Operation& operation) {
  return !operation.lease_token.empty() &&
         time_from_reply(operation.record.lease_expires_at()).value_or(absl::UnixEpoch()) >
             now_locked_();
}

FakeAssemblyViewClient::Operation* FakeAssemblyViewClient::find_operation_lease_(
    std::string_view token) {
  // Operations without a lease store an empty token, so without this guard an empty argument would
  // match the first of them.
  if (token.empty()) return nullptr;
  for (auto& [id, operation] : schema_->operations) {
    // Matches expired leases too, as long as the token is still stored. Callers that need a live
    // lease must check that themselves, as keepalive does and release does not.
    if (operation.lease_token == token) return &operation;
  }
  return nullptr;
}

std::optional<operation::v1::GetOperationResponse> FakeAssemblyViewClient::operation_record(
    std::string_view operation_id) const {
  absl::MutexLock lock(&mu_);
  auto it = schema_->operations.find(std::string(operation_id));
  if (it == schema_->operations.end()) return std::nullopt;
  return it->second.record;
}

namespace {
// A ttl of 0 asks for the store's default lease time.
absl::Duration operation_lease_ttl(uint64_t ttl_ms) {
  // For example, ttl_ms 0 gives 30 seconds and ttl_ms 5000 gives 5 seconds.
  return ttl_ms == 0 ? FakeAssemblyViewClient::kDefaultOperationLeaseTtl
                     : absl::Milliseconds(ttl_ms);
}

// Builds the lease message from the record. The token is a separate argument so that acquire can
// describe another owner's lease with an empty token while still giving its owner, generation and
// expiry.
operation::v1::OperationLease lease_of(const std::string& operation_id,
                                       const operation::v1::GetOperationResponse& record,
                                       const std::string& token) {
  operation::v1::OperationLease lease;
  lease.set_operation_id(operation_id);
  lease.set_lease_token(token);
  lease.set_owner_id(record.lease_owner());
  lease.set_lease_generation(record.lease_generation());
  *lease.mutable_expires_at() = record.lease_expires_at();
  return lease;
}
}  // namespace

void FakeAssemblyViewClient::set_operation_lease_holder(std::string owner) {
  absl::MutexLock lock(&mu_);
  operation_lease_holder_ = std::move(owner);
}

// Has three outcomes: a live lease of another owner is reported without being acquired, the
// owner's own live lease is extended under the same token and generation, and a free or expired
// one is taken with a new token and the next generation.
absl::StatusOr<operation::v1::AcquireOperationLeaseResponse>
FakeAssemblyViewClient::acquire_operation_lease(
    const operation::v1::AcquireOperationLeaseRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("acquire_operation_lease"));
  // Creates the operation on first use; no other call adds one. It stays in the map after the
  // lease is released or expires, which lets the generation keep rising.
  Operation& operation = schema_->operations[request.operation_id()];
  operation::v1::OperationRef* ref = operation.record.mutable_ref();
  // The ref is filled in once. A later acquire with another kind or target artifact does not
  // change it.
  if (ref->operation_id().empty()) {
    ref->set_operation_id(request.operation_id());
    ref->set_kind(request.kind());
    ref->set_target_artifact_id(request.target_artifact_id());
  }
  // The configured holder steps in only when no live lease exists, and never against its own
  // request. While it remains set, this happens again after each expiry or release, so other
  // owners keep losing until the name is cleared.
  if (!operation_lease_holder_.empty() && request.owner_id() != operation_lease_holder_ &&
      !operation_lease_live_(operation)) {
    operation.lease_token = absl::StrCat("op-lease-", next_id_++);
    operation.record.set_lease_owner(operation_lease_holder_);
    operation.record.set_lease_generation(operation.record.lease_generation() + 1);
    set_request_time(now_locked_() + operation_lease_ttl(0),
                     operation.record.mutable_lease_expires_at());
  }
  operation::v1::AcquireOperationLeaseResponse response;
  // Evaluated after the block above, so a lease just taken by the configured holder counts as live
  // and the requester is turned away by the normal path.
  const bool live = operation_lease_live_(operation);
  if (live && operation.record.lease_owner() != request.owner_id()) {
    *response.mutable_lease() = lease_of(request.operation_id(), operation.record, "");
    return response;  // held by another owner: not acquired, and its token stays hidden
  }
  if (!live || operation.record.lease_owner() != request.owner_id()) {
    // Reached when the lease is free or has expired, even if the same owner held it last. If
    // generation 1 lapsed, the new lease has generation 2, and updates that still carry 1 are
    // refused.
    operation.lease_token = absl::StrCat("op-lease-", next_id_++);
    operation.record.set_lease_owner(request.owner_id());
    operation.record.set_lease_generation(operation.record.lease_generation() + 1);
  }
  operation.ttl_ms = request.ttl_ms();
  // Counted from now and not added to the old expiry, so a renewal with a shorter ttl can bring
  // the end forward.
  set_request_time(now_locked_() + operation_lease_ttl(request.ttl_ms()),
                   operation.record.mutable_lease_expires_at());
  response.set_acquired(true);
  *response.mutable_lease() =
      lease_of(request.operation_id(), operation.record, operation.lease_token);
  return response;
}

absl::StatusOr<operation::v1::KeepaliveOperationLeaseResponse>
FakeAssemblyViewClient::keepalive_operation_lease(
    const operation::v1::KeepaliveOperationLeaseRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("keepalive_operation_lease"));
  Operation* operation = find_operation_lease_(request.lease_token());
  // An expired lease cannot be revived by its token, even if nobody has taken it since; the owner
  // has to acquire again and gets a new generation.
  if (operation == nullptr || !operation_lease_live_(*operation)) {
    return absl::NotFoundError("operation lease not found");
  }
  // The new term comes from this request alone. A ttl of 0 gives the default term, whatever was
  // asked for at acquire.
  set_request_time(now_locked_() + operation_lease_ttl(request.ttl_ms()),
                   operation->record.mutable_lease_expires_at());
  operation::v1::KeepaliveOperationLeaseResponse response;
  *response.mutable_lease() =
      lease_of(operation->record.ref().operation_id(), operation->record, operation->lease_token);
  return response;
}

// Ends the lease held under the token. An unknown or empty token is no error: the call succeeds
// with released left false, so releasing twice is harmless.
absl::StatusOr<operation::v1::ReleaseOperationLeaseResponse>
FakeAssemblyViewClient::release_operation_lease(
    const operation::v1::ReleaseOperationLeaseRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("release_operation_lease"));
  operation::v1::ReleaseOperationLeaseResponse response;
  Operation* operation = find_operation_lease_(request.lease_token());
  if (operation != nullptr) {
    // The owner and generation stay in the record. Keeping the generation matters, because the
    // next acquire counts on from it and so never reuses a number for this operation.
    operation->lease_token.clear();
    operation->record.clear_lease_expires_at();
    response.set_released(true);
  }
  return response;
}

absl::StatusOr<operation::v1::GetOperationResponse> FakeAssemblyViewClient::get_operation(
    const operation::v1::GetOperationRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_operation"));
  // The direct operation id takes precedence, and the id inside the ref is used only when it is
  // empty. Both strings belong to the request, so the reference stays valid for the whole call.
  const std::string& id =
      request.operation_id().empty() ? request.ref().operation_id() : request.operation_id();
  auto it = schema_->operations.find(id);
  if (it == schema_->operations.end())
    return absl::NotFoundError(absl::StrCat("operation not found: ", id));
  return it->second.record;
}

// Replaces the status and snapshot if the caller names the generation of the live lease. The
// request is judged by generation, not by token.
absl::Status FakeAssemblyViewClient::update_operation(
    const operation::v1::UpdateOperationRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("update_operation"));
  auto it = schema_->operations.find(request.operation_id());
  if (it == schema_->operations.end()) {
    return absl::NotFoundError(absl::StrCat("operation not found: ", request.operation_id()));
  }
  Operation& operation = it->second;
  // Both tests are needed. The generation survives expiry and release, so a former holder's number
  // can still match; the liveness test refuses it then, and the generation test refuses it once
  // someone else has acquired.
  if (!operation_lease_live_(operation) ||
      operation.record.lease_generation() != request.lease_generation()) {
    return absl::FailedPreconditionError(
        absl::StrCat("operation lease generation mismatch for ", request.operation_id()));
  }
  *operation.record.mutable_status() = request.status();
  *operation.record.mutable_snapshot() = request.snapshot();
  return absl::OkStatus();
}

}  // namespace marrowgate::store::components::testing
