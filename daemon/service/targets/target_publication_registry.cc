#include "daemon/service/targets/target_publication_registry.h"

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"
#include "core/store/byte_artifact_identity.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"

namespace marrowgate::daemon {
namespace {

using Record = TargetPublicationRegistry::Record;

bool expired(const Record& record, absl::Time now) {
  return !record.published && record.expires_at != absl::InfinitePast() && record.expires_at < now;
}

}  // namespace

TargetPublicationRegistry::TargetPublicationRegistry(uint64_t max_records,
                                                     absl::Duration record_ttl, Clock clock)
    : max_records_(max_records), record_ttl_(record_ttl), clock_(std::move(clock)) {}

Record TargetPublicationRegistry::upsert(Record record) {
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  prune_expired_(now);
  return store_(std::move(record), now);
}

absl::StatusOr<Record> TargetPublicationRegistry::insert(Record record) {
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  prune_expired_(now);
  if (records_.contains(record.publication_id)) {
    return absl::AlreadyExistsError("publication_id already exists");
  }
  return store_(std::move(record), now);
}

std::optional<Record> TargetPublicationRegistry::find_active(std::string_view publication_id,
                                                             absl::Time now,
                                                             bool check_expiry) const {
  absl::MutexLock lock(&mu_);
  auto it = records_.find(common::av(publication_id));
  return active_(it == records_.end() ? nullptr : &it->second, now, check_expiry);
}

std::optional<Record> TargetPublicationRegistry::find_active_for_target(std::string_view target_key,
                                                                        absl::Time now,
                                                                        bool check_expiry) const {
  absl::MutexLock lock(&mu_);
  auto current = by_target_.find(common::av(target_key));
  if (current == by_target_.end()) return std::nullopt;
  auto it = records_.find(current->second);
  return active_(it == records_.end() ? nullptr : &it->second, now, check_expiry);
}

std::optional<Record> TargetPublicationRegistry::mark_published(
    std::string_view publication_id, std::string_view published_operation_id,
    const Published& published) {
  absl::MutexLock lock(&mu_);
  auto it = records_.find(common::av(publication_id));
  if (it == records_.end()) return std::nullopt;
  Record& record = it->second;
  record.published = true;
  record.published_operation_id = std::string(published_operation_id);
  record.published_lease_id = published.published_lease_id;
  record.published_replica_id = published.published_replica_id;
  record.replica_lease_id = published.replica_lease_id;
  record.published_at = published.published_at;
  // A request that adopted its operation id between this publish's read and this mark was
  // answered "in progress", yet its id stayed on the record: every replay then compared the
  // adopted id with the one published here and was refused, so no client could get the finished
  // publish's ids back. The publish's own id is put back.
  if (published.operation_id.has_value() && record.operation_id != *published.operation_id) {
    record.operation_id = *published.operation_id;
    record.owner.reset();  // the default owner follows the operation id
  }
  return record;
}

std::optional<Record> TargetPublicationRegistry::adopt_operation_id(
    std::string_view publication_id, std::string_view operation_id) {
  absl::MutexLock lock(&mu_);
  auto it = records_.find(common::av(publication_id));
  if (it == records_.end()) return std::nullopt;
  Record& record = it->second;
  if (!record.published && record.operation_id.empty() && !operation_id.empty()) {
    record.operation_id = std::string(operation_id);
    record.owner.reset();  // the default owner names the operation from now on
  }
  return record;
}

std::optional<Record> TargetPublicationRegistry::take(std::string_view publication_id,
                                                      std::string_view retire_reason) {
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  auto it = records_.find(common::av(publication_id));
  if (it == records_.end()) return std::nullopt;
  Record out = it->second;
  remove_(publication_id);
  out.retire_reason = std::string(retire_reason);
  out.retired_at = now;
  return out;
}

void TargetPublicationRegistry::erase(std::string_view publication_id) {
  absl::MutexLock lock(&mu_);
  remove_(publication_id);
}

size_t TargetPublicationRegistry::size() const {
  absl::MutexLock lock(&mu_);
  return records_.size();
}

Record TargetPublicationRegistry::store_(Record record, absl::Time now) {
  if (record.generation == 0) record.generation = next_generation_(record);
  // A record stored again under another target no longer speaks for its old one.
  if (auto old = records_.find(record.publication_id);
      old != records_.end() && old->second.target_key != record.target_key) {
    auto current = by_target_.find(old->second.target_key);
    if (current != by_target_.end() && current->second == record.publication_id) {
      by_target_.erase(current);
    }
  }
  if (record.expires_at == absl::InfinitePast()) record.expires_at = now + record_ttl_;
  by_target_.insert_or_assign(record.target_key, record.publication_id);
  records_.insert_or_assign(record.publication_id, record);
  evict_over_cap_(record.publication_id);
  return record;
}

std::optional<Record> TargetPublicationRegistry::active_(const Record* record, absl::Time now,
                                                         bool check_expiry) const {
  if (record == nullptr || (check_expiry && expired(*record, now))) return std::nullopt;
  return *record;
}

uint64_t TargetPublicationRegistry::next_generation_(const Record& r) const {
  if (r.publication_id.empty()) return 1;
  if (auto current = by_target_.find(r.target_key); current != by_target_.end()) {
    if (auto it = records_.find(current->second); it != records_.end()) {
      const uint64_t g = std::max<uint64_t>(1, it->second.generation);
      if (it->second.publication_id == r.publication_id) return g;
      return it->second.owner_pid != r.owner_pid ? g + 1 : g;
    }
  }
  uint64_t highest = 0;
  int32_t owner = 0;
  for (const auto& [id, record] : records_) {
    if (record.target_key != r.target_key) continue;
    const uint64_t g = std::max<uint64_t>(1, record.generation);
    if (g > highest) {
      highest = g;
      owner = record.owner_pid;
    }
  }
  if (highest == 0) return 1;
  return owner != r.owner_pid ? highest + 1 : highest;
}

void TargetPublicationRegistry::prune_expired_(absl::Time now) {
  std::vector<std::string> gone;
  for (const auto& [id, record] : records_) {
    if (expired(record, now)) gone.push_back(id);
  }
  for (const std::string& id : gone) remove_(id);
}

void TargetPublicationRegistry::evict_over_cap_(std::string_view keep) {
  while (max_records_ != 0 && records_.size() > max_records_) {
    // The unpublished record that would end first; never the one just stored, nor a published
    // one (its replica is serving). Evicting the record just stored would answer its caller with
    // a copy of a publication the registry no longer holds: a token minted over it is refused at
    // its first use, a failure reported as success. Without another unpublished record the
    // registry stays above its cap, by this one record at most.
    const Record* victim = nullptr;
    for (const auto& [id, record] : records_) {
      if (record.published || id == keep) continue;
      if (victim == nullptr || record.expires_at < victim->expires_at) victim = &record;
    }
    if (victim == nullptr) return;
    const std::string id = victim->publication_id;
    remove_(id);
  }
}

void TargetPublicationRegistry::remove_(std::string_view publication_id) {
  auto it = records_.find(common::av(publication_id));
  if (it == records_.end()) return;
  auto current = by_target_.find(it->second.target_key);
  if (current != by_target_.end() && current->second == publication_id) by_target_.erase(current);
  records_.erase(it);
}

std::string make_publication_target_key(const common::v1::ArtifactSelection& selection,
                                        const common::v1::ByteSpaceRef& byte_space,
                                        std::string_view target_layout_hash,
                                        std::string_view device_uuid) {
  std::vector<std::string> fields = {selection.artifact_id(),
                                     selection.view_id(),
                                     selection.logical_layout_hash(),
                                     selection.selection_hash(),
                                     selection.view_subset_hash(),
                                     absl::StrCat(static_cast<int>(byte_space.kind())),
                                     byte_space.id(),
                                     std::string(target_layout_hash),
                                     std::string(device_uuid)};
  for (const std::string& name : selection.tensor_names()) fields.push_back(name);
  // Framed and hashed, not joined with '|': the fields are client-chosen and may hold '|' (or
  // "|t:"), so a joined text lets two different targets share one key, and with it one current
  // publication, one generation and one capability subject; a digest also keeps raw hash bytes
  // out of that subject.
  return controller_realization::framed_list_digest("marrowgate.target_publication.target_key.v1",
                                                    fields);
}

bool publishes_whole_value(const common::v1::ArtifactSelection& selection) {
  return selection.tensor_names_size() == 0 && selection.view_subset_hash().empty();
}

common::v1::ArtifactSelection make_canonical_publication_selection(
    std::string_view artifact_id, std::string_view normalised_index) {
  common::v1::ArtifactSelection s;
  s.set_artifact_id(std::string(artifact_id));
  s.set_logical_layout_hash(store::byte_artifact_identity::compute_logical_layout_hash(
      normalised_index, /*is_view=*/false));
  s.set_selection_hash(store::byte_artifact_identity::compute_selection_hash("", std::nullopt));
  return s;
}

}  // namespace marrowgate::daemon
