#include "daemon/service/payload_transport/payload_transport_records.h"

#include <utility>

#include "core/common/os_random.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/replica/tensor_registrar.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

PayloadTransportRecords::~PayloadTransportRecords() {
  std::vector<uint64_t> leases;
  {
    absl::MutexLock lock(&mu_);
    for (const auto& [id, record] : tables_.payload_refs) leases.push_back(record.lease_id);
    for (const auto& [id, record] : tables_.batches) leases.push_back(record.lease_id);
  }
  // Ending a lease runs its finalizer here and now, while this object is alive; afterwards the
  // lease manager holds no finalizer that points at it.
  if (deps_.leases != nullptr) {
    for (uint64_t lease : leases) {
      if (lease != 0) deps_.leases->release_lease(lease);
    }
  }
  Tables rest;
  {
    absl::MutexLock lock(&mu_);
    rest = std::exchange(tables_, Tables{});
  }
  for (auto& [id, record] : rest.payload_refs) finish_removed(std::move(record));
  for (auto& [id, record] : rest.batches) finish_removed(std::move(record));
}

IUseLeases::Finalizer PayloadTransportRecords::payload_ref_finalizer(std::string payload_id,
                                                                     std::string capability_id) {
  return [this, payload_id = std::move(payload_id),
          capability_id = std::move(capability_id)]() -> absl::Status {
    if (std::optional<PayloadRefRecord> removed = take_payload_ref_(payload_id)) {
      finish_removed(*std::move(removed));
    }
    if (deps_.kernel == nullptr) return absl::OkStatus();
    return deps_.kernel->revoke_capability(capability_id);
  };
}

IUseLeases::Finalizer PayloadTransportRecords::batch_transport_finalizer(std::string transport_id) {
  return [this, transport_id = std::move(transport_id)]() -> absl::Status {
    if (std::optional<BatchPayloadRefRecord> removed = take_batch_(transport_id)) {
      finish_removed(*std::move(removed));
    }
    return absl::OkStatus();
  };
}

void PayloadTransportRecords::finish_removed(PayloadRefRecord record) const {
  // Runs after the record left its table and the broker's mutex was released: the retirement
  // frees the replica's host and device memory and tells the engine's subscribers of the removal,
  // and under the broker's one mutex every fetch, issuance and sweep of every other reference
  // would wait behind those calls. Another holder (the body store, a reader) keeps the backing;
  // the last one retires it.
  if (!record.body.empty() && record.body.is_sole_holder()) {
    (void)record.body.retire_backing();
  }
}

void PayloadTransportRecords::finish_removed(BatchPayloadRefRecord record) const {
  bool withdrawn = true;
  if (record.registration_owned && record.export_registration.has_value() &&
      deps_.communicator != nullptr) {
    for (const std::string& key : record.export_registration->keys) {
      absl::Status status = deps_.communicator->unregister_tensor(key);
      if (!status.ok()) {
        withdrawn = false;
        LOG(ERROR) << "batch_payload_ref.export_unregister_failed transport_id="
                   << record.claims.transport_id << " tensor_key=" << common::key_for_log(key)
                   << " status=" << status;
      }
    }
  }
  if (!withdrawn) {
    // A key still registered may still be read by a lane (its drain gave up waiting for the
    // reads in flight). Freeing the memory behind it would let that lane send freed, perhaps
    // reused, bytes to a peer as this payload: it is never freed instead.
    LOG(ERROR) << "batch_payload_ref.export_memory_kept transport_id="
               << record.claims.transport_id << " payload_bytes=" << record.claims.payload_size;
    if (record.payload != nullptr) store::loader::keep_for_good(std::move(record.payload));
    for (std::shared_ptr<const void>& held : record.keep_alives) {
      store::loader::keep_for_good(std::move(held));
    }
  }
  // Only now may the exported memory go.
  record.keep_alives.clear();
}

std::optional<PayloadRefRecord> PayloadTransportRecords::take_payload_ref_(
    const std::string& payload_id) {
  absl::MutexLock lock(&mu_);
  auto it = tables_.payload_refs.find(payload_id);
  if (it == tables_.payload_refs.end()) return std::nullopt;
  PayloadRefRecord record = std::move(it->second);
  tables_.payload_refs.erase(it);
  return record;
}

std::optional<BatchPayloadRefRecord> PayloadTransportRecords::take_batch_(
    const std::string& transport_id) {
  absl::MutexLock lock(&mu_);
  auto it = tables_.batches.find(transport_id);
  if (it == tables_.batches.end()) return std::nullopt;
  BatchPayloadRefRecord record = std::move(it->second);
  tables_.batches.erase(it);
  return record;
}

}  // namespace marrowgate::daemon
