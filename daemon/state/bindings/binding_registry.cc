#include "daemon/state/bindings/binding_registry.h"

#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "daemon/state/capabilities/capability_token.h"
#include "glog/logging.h"

// Lock order: the registry mutex before a record's mutex, and only in
// find_by_local_serving_ref; every other operation takes the record's handle under the registry
// mutex, lets it go, then locks the record. Erasure re-takes the registry mutex after the
// record's mutex is released and erases only if the entry still names the same record.

namespace marrowgate::daemon {
namespace {

using marrowgate::daemon::v2::AcquireBindingValueRequest;
using marrowgate::operation::v1::ServingBindingMemberRef;
using marrowgate::publication::v1::BindingValueRef;

using Record = BindingRegistry::Record;

absl::Status not_found() { return absl::NotFoundError("binding_id not found"); }
absl::Status mismatch(std::string_view what) {
  return absl::FailedPreconditionError(absl::StrCat(common::av(what), " mismatch"));
}

bool is_ready(const Record& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu) {
  return record.state == marrowgate::daemon::v2::BINDING_STATE_READY_ARTIFACT ||
         record.state == marrowgate::daemon::v2::BINDING_STATE_READY_LOCAL;
}

bool same_member(const ServingBindingMemberRef& a, const ServingBindingMemberRef& b) {
  return a.member_id() == b.member_id() && a.member_index() == b.member_index() &&
         a.member_count() == b.member_count() && a.group_id() == b.group_id();
}

bool same_ref(const BindingValueRef& a, const BindingValueRef& b) {
  return a.binding_id() == b.binding_id() && a.binding_layout_id() == b.binding_layout_id() &&
         a.binding_value_id() == b.binding_value_id() && a.seal_generation() == b.seal_generation();
}

bool at_or_after_ms(absl::Time now, uint64_t ms) {
  const int64_t now_ms = absl::ToUnixMillis(now);
  return now_ms >= 0 && static_cast<uint64_t>(now_ms) >= ms;
}

// Steps shared by both acquire paths: the reservation capability must be the binding's and
// match the reference and the request's expectations, and neither it nor the reservation may
// have expired.
absl::Status check_reservation(const Record& record, const AcquireBindingValueRequest& request,
                               absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu) {
  const auto& capability = request.reservation_capability();
  MG_RETURN_IF_ERROR(binding_registry::require_non_empty(capability.capability_id(),
                                                         "reservation_capability.capability_id"));
  if (!record.reservation_capability_id.empty() &&
      !capability_token::constant_time_equals(record.reservation_capability_id,
                                              capability.capability_id())) {
    return absl::PermissionDeniedError("reservation capability mismatch");
  }
  if (!same_ref(capability.binding_value_ref(), request.binding_value_ref())) {
    return absl::PermissionDeniedError("reservation capability binding value mismatch");
  }
  if (capability.daemon_id() != request.expected_daemon_id()) {
    return absl::PermissionDeniedError("reservation capability daemon_id mismatch");
  }
  if (capability.daemon_session_id() != request.expected_daemon_session_id()) {
    return absl::PermissionDeniedError("reservation capability daemon_session_id mismatch");
  }
  if (capability.device_uuid() != request.expected_device_uuid()) {
    return absl::PermissionDeniedError("reservation capability device_uuid mismatch");
  }
  if (!same_member(capability.member(), request.expected_member())) {
    return absl::PermissionDeniedError("reservation capability member mismatch");
  }
  if (capability.has_expires_at_ms() && at_or_after_ms(now, capability.expires_at_ms())) {
    return absl::UnauthenticatedError("reservation capability expired");
  }
  if (record.reservation_expires_at != absl::InfiniteFuture() &&
      now >= record.reservation_expires_at) {
    return absl::UnauthenticatedError("reservation expired");
  }
  return absl::OkStatus();
}

// One attachment on; the first ever sets first_attached_at.
void attach_locked(Record& record, absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu) {
  if (record.attachment_refs == 0 && record.first_attached_at == absl::InfinitePast()) {
    record.first_attached_at = now;
  }
  record.last_attached_at = now;
  record.idle_deadline = absl::InfiniteFuture();
  ++record.attachment_refs;
}

}  // namespace

namespace binding_registry {
absl::Status require_non_empty(std::string_view value, std::string_view field_name) {
  if (!value.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(common::av(field_name), " is required"));
}
}  // namespace binding_registry

BindingRegistry::Record::Record() = default;
BindingRegistry::Record::~Record() = default;

absl::Status BindingRegistry::insert(RecordHandle record) {
  if (record == nullptr) return absl::InvalidArgumentError("binding record is required");
  if (record->binding_id.empty()) return absl::InvalidArgumentError("binding_id is required");
  absl::MutexLock lock(&mu_);
  const std::string id = record->binding_id;
  if (!bindings_.try_emplace(id, std::move(record)).second) {
    return absl::AlreadyExistsError("binding_id already exists");
  }
  return absl::OkStatus();
}

absl::StatusOr<BindingRegistry::RecordHandle> BindingRegistry::find(
    std::string_view binding_id) const {
  absl::MutexLock lock(&mu_);
  auto it = bindings_.find(common::av(binding_id));
  if (it == bindings_.end()) return not_found();
  return it->second;
}

absl::StatusOr<BindingRegistry::RecordHandle> BindingRegistry::find_by_local_serving_ref(
    std::string_view local_serving_ref) const {
  if (local_serving_ref.empty()) {
    return absl::InvalidArgumentError("local_serving_ref is required");
  }
  absl::MutexLock lock(&mu_);
  for (const auto& [id, record] : bindings_) {
    absl::MutexLock record_lock(&record->mu);
    if (record->local_serving_ref == local_serving_ref) return record;
  }
  return absl::NotFoundError("local_serving_ref not found");
}

std::vector<BindingRegistry::RecordHandle> BindingRegistry::snapshot_() const {
  absl::MutexLock lock(&mu_);
  std::vector<RecordHandle> out;
  out.reserve(bindings_.size());
  for (const auto& [id, record] : bindings_) out.push_back(record);
  return out;
}

size_t BindingRegistry::size() const {
  absl::MutexLock lock(&mu_);
  return bindings_.size();
}

void BindingRegistry::erase_if_unreferenced_(const RecordHandle& record) {
  {
    absl::MutexLock record_lock(&record->mu);
    const bool qualifies = (record->closed || record->retired) && !record->retained &&
                           record->lease_holds <= 0 && record->attachment_refs < 1;
    if (!qualifies) return;
  }
  absl::MutexLock lock(&mu_);
  auto it = bindings_.find(record->binding_id);
  if (it != bindings_.end() && it->second == record) bindings_.erase(it);
}

bool BindingRegistry::close(std::string_view binding_id) {
  auto record = find(binding_id);
  if (!record.ok()) return false;
  {
    absl::MutexLock lock(&(*record)->mu);
    (*record)->closed = true;
    (*record)->staged_values.clear();
    if ((*record)->kind != kKindServingPrefetch) (*record)->retained = false;
  }
  erase_if_unreferenced_(*record);
  return true;
}

absl::Status BindingRegistry::retire(std::string_view binding_id, std::string_view reason) {
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(binding_id));
  {
    absl::MutexLock lock(&record->mu);
    record->retired = true;
    record->retire_reason = std::string(reason);
    record->retained = false;
    record->publication_token.clear();
    record->staged_values.clear();
  }
  erase_if_unreferenced_(record);
  return absl::OkStatus();
}

bool current_value_published_elsewhere(const BindingRegistry::Record& record,
                                       std::string_view publication_id) {
  const std::optional<BindingPublicationMarker>& m = record.publication_marker;
  return m.has_value() && m->binding_id == record.binding_id &&
         m->binding_value_id == record.binding_value_id &&
         m->seal_generation == record.seal_generation && m->publication_id != publication_id;
}

absl::Status BindingRegistry::mark_binding_current_value_published(std::string_view binding_id,
                                                                   BindingPublicationMarker marker) {
  auto record = find(binding_id);
  if (!record.ok()) return record.status();
  Record& r = **record;
  absl::MutexLock lock(&r.mu);
  if (r.binding_value_id != marker.binding_value_id ||
      r.seal_generation != marker.seal_generation) {
    return absl::FailedPreconditionError("binding current value changed before publish completion");
  }
  if (current_value_published_elsewhere(r, marker.publication_id)) {
    return absl::FailedPreconditionError(
        "binding current value is already published; call retire() first");
  }
  r.publication_marker = std::move(marker);
  return absl::OkStatus();
}

void BindingRegistry::clear_binding_publication_marker(std::string_view binding_id,
                                                       std::string_view publication_id) {
  auto record = find(binding_id);
  if (!record.ok()) return;
  Record& r = **record;
  absl::MutexLock lock(&r.mu);
  if (r.publication_marker.has_value() && r.publication_marker->publication_id == publication_id) {
    r.publication_marker.reset();
  }
}

void BindingRegistry::release_lease_hold(std::string_view binding_id) {
  auto record = find(binding_id);
  if (!record.ok()) return;
  {
    absl::MutexLock lock(&(*record)->mu);
    if ((*record)->lease_holds > 0) --(*record)->lease_holds;
  }
  erase_if_unreferenced_(*record);
}

void BindingRegistry::on_process_exit(const common::ProcessOwner& owner) {
  if (owner.pid <= 0) return;
  std::vector<RecordHandle> owned;
  {
    absl::MutexLock lock(&mu_);
    for (const auto& [id, record] : bindings_) {
      absl::MutexLock record_lock(&record->mu);
      if (record->owner() == owner) owned.push_back(record);
    }
  }
  for (const RecordHandle& record : owned) {
    {
      absl::MutexLock lock(&record->mu);
      if (record->owner() != owner) continue;  // changed hands meanwhile
      if (record->kind == kKindServingPrefetch && record->retained) {
        record->set_owner({});
        if (record->creator_pid == owner.pid) record->creator_pid = 0;
      } else {
        record->closed = true;
        record->retained = false;
        record->lease_holds = 0;
      }
    }
    erase_if_unreferenced_(record);
  }
}

absl::Status BindingRegistry::stage_value(std::string_view binding_id, StagedBindingValue& value,
                                          absl::Time now) {
  using binding_registry::require_non_empty;
  MG_RETURN_IF_ERROR(require_non_empty(binding_id, "binding_id"));
  MG_RETURN_IF_ERROR(require_non_empty(value.transaction_id, "staged_value.transaction_id"));
  MG_RETURN_IF_ERROR(require_non_empty(value.version_set_id, "staged_value.version_set_id"));
  MG_RETURN_IF_ERROR(require_non_empty(value.part_id, "staged_value.part_id"));
  MG_RETURN_IF_ERROR(require_non_empty(value.binding_value_id, "staged_value.binding_value_id"));
  MG_RETURN_IF_ERROR(require_non_empty(value.staging_token, "staged_value.staging_token"));
  if (value.staging_epoch == 0) {
    return absl::InvalidArgumentError("staged_value.staging_epoch is required");
  }
  if (value.expires_at != absl::InfiniteFuture() && now >= value.expires_at) {
    return absl::InvalidArgumentError("staged_value.expires_at must be in the future");
  }
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(binding_id));
  absl::MutexLock lock(&record->mu);
  if (record->closed) return absl::FailedPreconditionError("binding is closed");
  if (record->retired) return absl::FailedPreconditionError("binding is retired");
  if (value.binding_value_id == record->binding_value_id) {
    return absl::FailedPreconditionError("staged binding value must not be current");
  }
  if (value.expected_seal_generation != 0 &&
      value.expected_seal_generation != record->seal_generation) {
    return absl::FailedPreconditionError("expected previous seal generation mismatch");
  }
  if (record->staged_values.contains(value.binding_value_id)) {
    return absl::AlreadyExistsError("staged binding value already exists");
  }
  if (value.staged_at == absl::InfinitePast()) value.staged_at = now;
  if (value.daemon_id.empty()) value.daemon_id = record->daemon_id;
  if (value.daemon_session_id.empty()) value.daemon_session_id = record->daemon_session_id;
  if (value.source_artifact_id.empty()) value.source_artifact_id = value.selection.artifact_id();
  record->staged_values.emplace(value.binding_value_id, value);
  return absl::OkStatus();
}

absl::StatusOr<StagedBindingValue> BindingRegistry::get_staged_value(
    std::string_view binding_id, std::string_view binding_value_id) const {
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(binding_id));
  absl::MutexLock lock(&record->mu);
  auto it = record->staged_values.find(common::av(binding_value_id));
  if (it == record->staged_values.end()) {
    return absl::NotFoundError("staged binding value not found");
  }
  return it->second;
}

absl::Status BindingRegistry::abort_staged_value(std::string_view binding_id,
                                                 std::string_view binding_value_id,
                                                 std::string_view reason) {
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(binding_id));
  {
    absl::MutexLock lock(&record->mu);
    if (record->attachment_refs >= 1) {
      return absl::FailedPreconditionError("binding has active attachment refs");
    }
    auto it = record->staged_values.find(common::av(binding_value_id));
    if (it == record->staged_values.end()) {
      return absl::NotFoundError("staged binding value not found");
    }
    record->staged_values.erase(it);
    record->last_staged_drop_reason = std::string(reason);
  }
  VLOG(1) << "binding_registry.staged_value_dropped binding_id=" << binding_id
          << " binding_value_id=" << binding_value_id << " reason=" << reason;
  return absl::OkStatus();
}

absl::Status BindingRegistry::validate_binding_value_ref(const AcquireBindingValueRequest& request,
                                                         absl::Time now) const {
  using binding_registry::require_non_empty;
  const BindingValueRef& ref = request.binding_value_ref();
  if (ref.binding_id().empty()) {
    if (request.has_local_serving_ref() && !request.local_serving_ref().empty()) {
      return absl::InvalidArgumentError(
          "local_serving_ref is diagnostic only; binding_value_ref is required");
    }
    return require_non_empty(ref.binding_id(), "binding_value_ref.binding_id");
  }
  MG_RETURN_IF_ERROR(require_non_empty(ref.binding_layout_id(), "binding_value_ref.binding_layout_id"));
  MG_RETURN_IF_ERROR(require_non_empty(ref.binding_value_id(), "binding_value_ref.binding_value_id"));
  if (ref.seal_generation() == 0) {
    return absl::InvalidArgumentError("binding_value_ref.seal_generation is required");
  }
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(ref.binding_id()));
  absl::MutexLock lock(&record->mu);
  if (record->retired) return absl::FailedPreconditionError("binding is retired");
  if (!record->retained) return absl::FailedPreconditionError("binding is not retained");
  if (!is_ready(*record)) return absl::FailedPreconditionError("binding is not ready");
  if (ref.binding_layout_id() != record->binding_layout_id) return mismatch("binding_layout_id");
  if (ref.binding_value_id() != record->binding_value_id) return mismatch("binding_value_id");
  if (ref.seal_generation() != record->seal_generation) return mismatch("seal_generation");
  if (request.has_local_serving_ref() && !request.local_serving_ref().empty() &&
      request.local_serving_ref() != record->local_serving_ref) {
    return mismatch("local_serving_ref");
  }
  if (request.expected_daemon_id() != record->daemon_id) return mismatch("daemon_id");
  if (request.expected_daemon_session_id() != record->daemon_session_id) {
    return mismatch("daemon_session_id");
  }
  if (request.expected_device_uuid() != record->device_uuid) return mismatch("device_uuid");
  if (!same_member(request.expected_member(), record->member)) return mismatch("member");
  if (request.expected_target_layout_hash() != record->target_layout_hash) {
    return mismatch("target_layout_hash");
  }
  if (request.expected_tensor_schema_hash() != record->tensor_schema_hash) {
    return mismatch("tensor_schema_hash");
  }
  if (request.expected_serving_build_digest() != record->serving_build_digest) {
    return mismatch("serving_build_digest");
  }
  return check_reservation(*record, request, now);
}

absl::Status BindingRegistry::attach_retained(std::string_view binding_id, absl::Time now) {
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(binding_id));
  absl::MutexLock lock(&record->mu);
  return attach_retained_locked(*record, now);
}

absl::Status BindingRegistry::attach_retained_locked(Record& record, absl::Time now) {
  if (record.retired) return absl::FailedPreconditionError("binding is retired");
  if (!record.retained) return absl::FailedPreconditionError("binding is not retained");
  if (!is_ready(record)) return absl::FailedPreconditionError("binding is not ready");
  attach_locked(record, now);
  return absl::OkStatus();
}

absl::Status BindingRegistry::acquire_binding_value_ref(const AcquireBindingValueRequest& request,
                                                        absl::Time now) {
  MG_RETURN_IF_ERROR(validate_binding_value_ref(request, now));
  return attach_retained(request.binding_value_ref().binding_id(), now);
}

absl::Status BindingRegistry::validate_group_realization_acquire(
    const AcquireBindingValueRequest& request, absl::Time now) const {
  using binding_registry::require_non_empty;
  if (!request.has_group_realization_acquire()) {
    return absl::InvalidArgumentError("group_realization_acquire is required");
  }
  const auto& group = request.group_realization_acquire();
  const BindingValueRef& ref = request.binding_value_ref();
  MG_RETURN_IF_ERROR(require_non_empty(group.transaction_id(), "group_realization_acquire.transaction_id"));
  MG_RETURN_IF_ERROR(require_non_empty(group.part_id(), "group_realization_acquire.part_id"));
  MG_RETURN_IF_ERROR(require_non_empty(group.staging_token(), "group_realization_acquire.staging_token"));
  MG_RETURN_IF_ERROR(require_non_empty(ref.binding_id(), "binding_value_ref.binding_id"));
  MG_RETURN_IF_ERROR(require_non_empty(ref.binding_layout_id(), "binding_value_ref.binding_layout_id"));
  MG_RETURN_IF_ERROR(require_non_empty(ref.binding_value_id(), "binding_value_ref.binding_value_id"));
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(ref.binding_id()));
  absl::MutexLock lock(&record->mu);
  if (record->closed) return absl::FailedPreconditionError("binding is closed");
  if (record->retired) return absl::FailedPreconditionError("binding is retired");
  if (ref.binding_layout_id() != record->binding_layout_id) return mismatch("binding_layout_id");
  auto it = record->staged_values.find(ref.binding_value_id());
  if (it == record->staged_values.end()) {
    return absl::NotFoundError("staged binding value not found");
  }
  const StagedBindingValue& staged = it->second;
  if (staged.expires_at != absl::InfiniteFuture() && now >= staged.expires_at) {
    return absl::FailedPreconditionError("staged binding value expired");
  }
  if (group.transaction_id() != staged.transaction_id) return mismatch("group transaction_id");
  if (!group.version_set_id().empty() && group.version_set_id() != staged.version_set_id) {
    return mismatch("group version_set_id");
  }
  if (group.part_id() != staged.part_id) return mismatch("group part_id");
  if (!capability_token::constant_time_equals(group.staging_token(), staged.staging_token)) {
    return mismatch("staging_token");
  }
  if (staged.expected_seal_generation != ref.seal_generation()) {
    return absl::FailedPreconditionError("expected previous seal generation mismatch");
  }

  if (!record->member.member_id().empty()) {  // a serving binding
    if (!record->retained) return absl::FailedPreconditionError("binding is not retained");
    if (request.has_local_serving_ref() && !request.local_serving_ref().empty() &&
        request.local_serving_ref() != record->local_serving_ref) {
      return mismatch("local_serving_ref");
    }
    if (request.expected_daemon_id() != staged.daemon_id) return mismatch("daemon_id");
    if (request.expected_daemon_session_id() != staged.daemon_session_id) {
      return mismatch("daemon_session_id");
    }
    if (request.expected_device_uuid() != record->device_uuid) return mismatch("device_uuid");
    if (!same_member(request.expected_member(), record->member)) return mismatch("member");
    if (request.expected_target_layout_hash() != staged.target_layout_hash) {
      return mismatch("target_layout_hash");
    }
    if (request.expected_tensor_schema_hash() != staged.tensor_schema_hash) {
      return mismatch("tensor_schema_hash");
    }
    if (request.expected_serving_build_digest() != record->serving_build_digest) {
      return mismatch("serving_build_digest");
    }
    return check_reservation(*record, request, now);
  }

  // Any other binding: the staging token above admitted the caller; the declared pid must
  // agree with the binding's owner but proves nothing by itself.
  if (!request.has_caller_pid()) return absl::UnauthenticatedError("caller_pid is required");
  if (request.caller_pid() != record->owner_pid) {
    return absl::PermissionDeniedError("caller_pid mismatch");
  }
  if (!request.expected_daemon_id().empty() && request.expected_daemon_id() != staged.daemon_id) {
    return mismatch("daemon_id");
  }
  if (!request.expected_daemon_session_id().empty() &&
      request.expected_daemon_session_id() != staged.daemon_session_id) {
    return mismatch("daemon_session_id");
  }
  if (request.expected_device_uuid() != record->device_uuid) return mismatch("device_uuid");
  if (!request.expected_target_layout_hash().empty() &&
      request.expected_target_layout_hash() != staged.target_layout_hash) {
    return mismatch("target_layout_hash");
  }
  return absl::OkStatus();
}

absl::Status BindingRegistry::acquire_staged_value_ref(const AcquireBindingValueRequest& request,
                                                       absl::Time now) {
  MG_RETURN_IF_ERROR(validate_group_realization_acquire(request, now));
  MG_ASSIGN_OR_RETURN(RecordHandle record, find(request.binding_value_ref().binding_id()));
  absl::MutexLock lock(&record->mu);
  if (record->closed) return absl::FailedPreconditionError("binding is closed");
  if (record->retired) return absl::FailedPreconditionError("binding is retired");
  attach_locked(*record, now);
  return absl::OkStatus();
}

void BindingRegistry::release_attachment(std::string_view binding_id, absl::Time now) {
  auto record = find(binding_id);
  if (!record.ok()) return;
  {
    Record& r = **record;
    absl::MutexLock lock(&r.mu);
    if (r.attachment_refs > 0 && --r.attachment_refs == 0 && r.retained &&
        r.idle_ttl != absl::InfiniteDuration()) {
      r.idle_deadline = now + r.idle_ttl;
    }
  }
  erase_if_unreferenced_(*record);
}

size_t BindingRegistry::retire_expired_retained(absl::Time now) {
  size_t retired = 0;
  for (const RecordHandle& record : snapshot_()) {
    {
      absl::MutexLock lock(&record->mu);
      if (record->retired || !record->retained) continue;
      const char* reason = nullptr;
      if (!is_ready(*record) && record->materialization_deadline != absl::InfiniteFuture() &&
          now >= record->materialization_deadline) {
        reason = "materialization_timeout";
      } else if (record->first_attached_at == absl::InfinitePast() &&
                 record->unacquired_deadline != absl::InfiniteFuture() &&
                 now >= record->unacquired_deadline) {
        reason = "unacquired_ttl";
      } else if (record->attachment_refs == 0 && now >= record->idle_deadline) {
        reason = "idle_ttl";
      }
      if (reason == nullptr) continue;
      // As retire, but the staged values stay.
      record->retired = true;
      record->retire_reason = reason;
      record->retained = false;
      record->publication_token.clear();
      ++retired;
    }
    erase_if_unreferenced_(record);
  }
  return retired;
}

namespace {

// Removes the staged values `drop` selects from the unattached records, at most `max` (0: all).
// A non-empty `reason` is recorded on each record that lost a value.
template <typename Drop>
size_t drop_staged(const std::vector<BindingRegistry::RecordHandle>& records, size_t max,
                   std::string_view reason, Drop drop) {
  size_t removed = 0;
  for (const auto& record : records) {
    if (max != 0 && removed >= max) break;
    absl::MutexLock lock(&record->mu);
    if (record->attachment_refs >= 1) continue;
    const size_t before = removed;
    for (auto it = record->staged_values.begin(); it != record->staged_values.end();) {
      if (max != 0 && removed >= max) break;
      if (drop(it->second)) {
        record->staged_values.erase(it++);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed != before && !reason.empty()) record->last_staged_drop_reason = std::string(reason);
  }
  return removed;
}

}  // namespace

size_t BindingRegistry::expire_staged_values(absl::Time now, size_t max) {
  return drop_staged(snapshot_(), max, /*reason=*/"", [now](const StagedBindingValue& value) {
    return value.expires_at != absl::InfiniteFuture() && value.expires_at <= now;
  });
}

size_t BindingRegistry::drop_group_staged_values(std::string_view transaction_id,
                                                 std::string_view reason, size_t max) {
  return drop_staged(snapshot_(), max, reason, [transaction_id](const StagedBindingValue& value) {
    return value.transaction_id == transaction_id;
  });
}

std::vector<std::string> BindingRegistry::list_staged_transaction_ids(size_t limit) const {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for (const RecordHandle& record : snapshot_()) {
    absl::MutexLock lock(&record->mu);
    if (record->attachment_refs >= 1) continue;
    for (const auto& [id, value] : record->staged_values) {
      if (limit != 0 && out.size() >= limit) return out;
      if (value.transaction_id.empty() || !seen.insert(value.transaction_id).second) continue;
      out.push_back(value.transaction_id);
    }
  }
  return out;
}

size_t BindingRegistry::clear_all_staged_values(std::string_view reason) {
  size_t removed = 0;
  for (const RecordHandle& record : snapshot_()) {
    absl::MutexLock lock(&record->mu);
    if (record->staged_values.empty()) continue;
    removed += record->staged_values.size();
    record->staged_values.clear();
    record->last_staged_drop_reason = std::string(reason);
  }
  return removed;
}

}  // namespace marrowgate::daemon
