#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/components/communication_manager.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"
#include "daemon/service/models/body_descriptor.h"
#include "daemon/service/payload_transport/payload_ref_claims.h"
#include "daemon/state/handles/use_leases.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store::replica {
class ITensorRegistrar;
}  // namespace marrowgate::store::replica

namespace marrowgate::daemon {

class LifecycleKernel;
class SessionLifecycleManager;

// One issued payload_ref, keyed by its payload id.
struct PayloadRefRecord {
  PayloadRefClaims claims;
  // The bytes the issuer serves: set by the inline form, and by the live form for GET.
  std::shared_ptr<const std::string> inline_payload;
  BodyHandle body;            // the live form's handle on the body backing; empty otherwise
  BodyDescriptor descriptor;  // the live form's, digest in lower case; default otherwise
  std::optional<store::runtime::ingestion::BackingIdentity> backing_identity;
  uint64_t backing_instance_generation = 0;
  uint64_t lease_id = 0;  // the operation lease that bounds the record
};

// One issued batch_payload_ref, keyed by its transport id.
struct BatchPayloadRefRecord {
  BatchPayloadRefClaims claims;
  v2::BatchPayloadManifest manifest;
  // The packed bytes; null when they are not held in one buffer (segmented exports).
  std::shared_ptr<const std::string> payload;
  // A communicator export of the payload, attached after issuance.
  std::optional<store::components::CommunicationManager::BufferRegistration> export_registration;
  // What keeps the exported memory alive; dropped only after the export's keys are unregistered
  // (never, when an unregistration fails).
  std::vector<std::shared_ptr<const void>> keep_alives;
  bool registration_owned = false;  // the record unregisters the export's keys when it goes
  uint64_t lease_id = 0;
};

// The payload transport broker's two record tables under its one mutex, and the finalizers of
// the operation leases that bound every issued reference. The broker owns one; issuance inserts a
// record after creating its lease with the matching finalizer, every fetch and sweep reads or
// removes records through with_tables.
//
// Removal protocol: a record leaves its table under the mutex, and what it held is ended after the
// mutex is released (finish_removed): a body backing held by that record alone is retired, an
// owned communicator export has its keys unregistered in order (which waits for remote reads in
// flight) and only then are its keep-alives dropped; when an unregistration fails (reads still
// in flight once the drain's bound has passed) its payload and keep-alives are kept for good
// instead. So no retirement or drain ever stalls a fetch, an issuance or a sweep, and exported
// memory outlives its last registration.
//
// Lifetime: the finalizers hold a plain pointer to this object. The destructor first releases
// the lease of every record still in a table (running its finalizer here, outside the mutex) and
// finishes what is left, so no finalizer runs on a freed object later; it must therefore run
// before the session lifecycle manager, the lifecycle kernel, the registrar and the store engine
// behind the bodies are destroyed, and once no other thread ends leases of this object (the
// kernel destroys the broker before its session lifecycle manager, with the scheduler stopped).
//
// Thread-safety: every member may be called from any thread; with_tables' function runs under the
// mutex and must only read and change the tables (no lease manager, kernel, communicator, store
// or other blocking call).
class PayloadTransportRecords {
 public:
  struct Deps {
    SessionLifecycleManager* leases = nullptr;  // whose operation leases bound the records
    LifecycleKernel* kernel = nullptr;          // revokes the capability of a payload_ref
    // The daemon's communicator (a CommunicatorTensorRegistrar over it) for owned exports.
    store::replica::ITensorRegistrar* communicator = nullptr;
  };

  struct Tables {
    absl::flat_hash_map<std::string, PayloadRefRecord> payload_refs;
    absl::flat_hash_map<std::string, BatchPayloadRefRecord> batches;
  };

  explicit PayloadTransportRecords(Deps deps) : deps_(deps) {}
  ~PayloadTransportRecords();
  PayloadTransportRecords(const PayloadTransportRecords&) = delete;
  PayloadTransportRecords& operator=(const PayloadTransportRecords&) = delete;

  // The finalizer of a payload_ref's lease: removes the record (if still there), ends what it
  // held, then revokes `capability_id` with the lifecycle kernel (whether or not the record was
  // there) and returns that status; OK without a kernel. A failed retirement is dropped.
  IUseLeases::Finalizer payload_ref_finalizer(std::string payload_id, std::string capability_id);
  // The finalizer of a batch_payload_ref's lease: removes the record and ends what it held;
  // always OK (a failed unregistration keeps the memory, logged at ERROR).
  IUseLeases::Finalizer batch_transport_finalizer(std::string transport_id);

  // Runs `fn(Tables&)` under the mutex and returns its result.
  template <typename Fn>
  auto with_tables(Fn&& fn) {
    absl::MutexLock lock(&mu_);
    return fn(tables_);
  }

  // Ends what a record taken out of its table held. Call without the mutex.
  void finish_removed(PayloadRefRecord record) const;
  void finish_removed(BatchPayloadRefRecord record) const;

 private:
  std::optional<PayloadRefRecord> take_payload_ref_(const std::string& payload_id);
  std::optional<BatchPayloadRefRecord> take_batch_(const std::string& transport_id);

  const Deps deps_;
  absl::Mutex mu_;
  Tables tables_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
