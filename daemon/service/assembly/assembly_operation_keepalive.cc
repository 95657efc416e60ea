// The pieces of long-running assembly work that talk to the operation record: the two lease
// keepalive loops, the lease releaser, the tracker registration, the progress reporter, the
// operation updates and the occupancy finalization. A loop cycle waits on the timekeeper, then
// continues on the CPU executor; a cycle never holds a tracker mutex across a global store call.
// Lease tokens are never logged.

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/future.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/common/timekeeper.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/assembly/assembly_operation_internal.h"
#include "glog/logging.h"
#include "google/protobuf/util/time_util.h"
#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::daemon::assembly_operation {

namespace op = ::marrowgate::operation::v1;
using store::components::IGlobalStoreClient;

namespace {

google::protobuf::Timestamp to_timestamp(absl::Time t) {
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(absl::ToUnixNanos(t));
}

absl::Status send_keepalive(IGlobalStoreClient& client, const std::string& lease_token) {
  op::KeepaliveOperationLeaseRequest request;
  request.set_lease_token(lease_token);
  request.set_ttl_ms(0);
  return client.keepalive_operation_lease(request).status();
}

// ---- Coordinator keepalive.

struct CoordinatorLoop {
  Scheduling scheduling;
  std::shared_ptr<AssemblyOperationService::CoordinatorKeepaliveTracker> tracker;
  std::shared_ptr<IGlobalStoreClient> client;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string operation_id;
  std::string lease_token;

  // Frees the tracker entry when it still holds this loop's flag (a newer loop keeps its own).
  void end() const {
    absl::MutexLock lock(&tracker->mu);
    auto it = tracker->stop_flags.find(operation_id);
    if (it != tracker->stop_flags.end() && it->second == stop) tracker->stop_flags.erase(it);
  }
};

void coordinator_cycle(std::shared_ptr<CoordinatorLoop> loop) {
  if (loop->stop->load()) return loop->end();
  common::Timekeeper* timer = loop->scheduling.timer();
  common::Executor::KeepAlive executor = loop->scheduling.cpu_executor();
  if (timer == nullptr || !executor) return loop->end();  // the runtime is gone
  timer->after(kKeepaliveInterval)
      .via(std::move(executor))
      .then([loop](common::Try<common::Unit> waited) {
        if (!waited.ok() || loop->stop->load()) return loop->end();
        const absl::Status kept = send_keepalive(*loop->client, loop->lease_token);
        if (!kept.ok()) {
          LOG(WARNING) << "attempt coordinator keepalive failed for op=" << loop->operation_id
                       << ": " << kept;
        }
        // Even a lease the store no longer knows is tried again: only the seal that takes the
        // attempt over says the coordinator is done here.
        coordinator_cycle(loop);
      });
}

}  // namespace

common::Executor::KeepAlive Scheduling::cpu_executor() const {
  if (executor != nullptr) return common::Executor::get_keep_alive_token(executor);
  if (runtime == nullptr) return {};
  return runtime->cpu_executor();
}

common::Timekeeper* Scheduling::timer() const {
  if (timekeeper != nullptr) return timekeeper;
  return runtime != nullptr ? runtime->timekeeper() : nullptr;
}

absl::Time Scheduling::now() const { return clock ? clock() : absl::Now(); }

void start_coordinator_keepalive(
    Scheduling scheduling,
    std::shared_ptr<AssemblyOperationService::CoordinatorKeepaliveTracker> tracker,
    std::shared_ptr<IGlobalStoreClient> client, std::shared_ptr<std::atomic<bool>> stop,
    std::string operation_id, std::string lease_token) {
  auto loop = std::make_shared<CoordinatorLoop>(
      CoordinatorLoop{std::move(scheduling), std::move(tracker), std::move(client), std::move(stop),
                      std::move(operation_id), std::move(lease_token)});
  coordinator_cycle(std::move(loop));
}

// ---- Seal lease keepalive.

struct SealLeaseKeepalive::Loop {
  Scheduling scheduling;
  std::shared_ptr<IGlobalStoreClient> client;
  std::string operation_id;
  std::string lease_token;
  std::atomic<bool> stop{false};
};

namespace {

// The cycle holds the loop weakly: once the worker drops it, no further keepalive goes out.
void seal_lease_cycle(std::weak_ptr<SealLeaseKeepalive::Loop> weak) {
  std::shared_ptr<SealLeaseKeepalive::Loop> loop = weak.lock();
  if (loop == nullptr || loop->stop.load()) return;
  common::Timekeeper* timer = loop->scheduling.timer();
  common::Executor::KeepAlive executor = loop->scheduling.cpu_executor();
  if (timer == nullptr || !executor) return;
  loop.reset();
  timer->after(kKeepaliveInterval)
      .via(std::move(executor))
      .then([weak](common::Try<common::Unit> waited) {
        std::shared_ptr<SealLeaseKeepalive::Loop> loop = weak.lock();
        if (!waited.ok() || loop == nullptr || loop->stop.load()) return;
        const absl::Status kept = send_keepalive(*loop->client, loop->lease_token);
        if (!kept.ok()) {
          LOG(WARNING) << "keepalive_operation_lease failed for op=" << loop->operation_id << ": "
                       << kept;
        }
        loop.reset();
        seal_lease_cycle(weak);
      });
}

}  // namespace

SealLeaseKeepalive::SealLeaseKeepalive(Scheduling scheduling,
                                       std::shared_ptr<IGlobalStoreClient> client,
                                       std::string operation_id, std::string lease_token)
    : loop_(std::make_shared<Loop>()) {
  loop_->scheduling = std::move(scheduling);
  loop_->client = std::move(client);
  loop_->operation_id = std::move(operation_id);
  loop_->lease_token = std::move(lease_token);
  seal_lease_cycle(loop_);
}

SealLeaseKeepalive::~SealLeaseKeepalive() { stop(); }

void SealLeaseKeepalive::stop() { loop_->stop.store(true); }

// ---- Lease release and tracker registration.

OperationLeaseReleaser::OperationLeaseReleaser(std::shared_ptr<IGlobalStoreClient> client,
                                               std::string lease_token, std::string operation_id)
    : client_(std::move(client)),
      lease_token_(std::move(lease_token)),
      operation_id_(std::move(operation_id)) {}

void OperationLeaseReleaser::release() {
  if (released_) return;
  released_ = true;
  if (client_ == nullptr || lease_token_.empty()) return;
  op::ReleaseOperationLeaseRequest request;
  request.set_lease_token(lease_token_);
  if (absl::Status released = client_->release_operation_lease(request).status(); !released.ok()) {
    LOG(WARNING) << "release_operation_lease failed for op=" << operation_id_ << ": " << released;
  }
}

SealOperationRegistration::~SealOperationRegistration() {
  absl::MutexLock lock(&tracker_->mu);
  tracker_->operation_ids.erase(operation_id_);
}

// ---- Progress.

SealProgressReporter::SealProgressReporter(std::shared_ptr<IGlobalStoreClient> client,
                                           std::string operation_id, uint64_t lease_generation,
                                           std::function<absl::Time()> clock)
    : client_(std::move(client)),
      operation_id_(std::move(operation_id)),
      lease_generation_(lease_generation),
      clock_(std::move(clock)),
      state_(std::make_shared<State>()) {}

void SealProgressReporter::operator()(uint64_t done, uint64_t total) const {
  if (total == 0 || !state_->reporting_enabled.load()) return;
  const uint64_t max = state_->max_reported_done.load();
  if (done <= max && done != total) return;
  state_->max_reported_done.store(std::max(max, done));
  const absl::Time now = clock_ ? clock_() : absl::Now();
  const int64_t now_ms = absl::ToUnixMillis(now);
  const int64_t last = state_->last_report_ms.load();
  if (last != 0 && done != total &&
      now_ms - last < rules::HashingProgressThrottle::kMinIntervalMs) {
    return;
  }
  state_->last_report_ms.store(now_ms);
  op::UpdateOperationRequest update;
  update.set_operation_id(operation_id_);
  update.set_lease_generation(lease_generation_);
  op::OperationStatus* status = update.mutable_status();
  status->set_state(op::OPERATION_STATE_RUNNING);
  status->set_message(absl::StrCat("hashing ", done, "/", total));
  status->set_progress(static_cast<double>(done) / static_cast<double>(total));
  *status->mutable_as_of() = to_timestamp(now);
  if (absl::Status updated = client_->update_operation(update); !updated.ok()) {
    // Only the thread that turns reporting off logs, so one failure logs once.
    if (state_->reporting_enabled.exchange(false)) {
      LOG(WARNING) << "update_operation(progress) failed for op=" << operation_id_ << ": "
                   << updated;
    }
  }
}

// ---- Operation updates.

namespace {

op::UpdateOperationRequest operation_update(std::string_view operation_id,
                                            uint64_t lease_generation, absl::Time now,
                                            op::OperationState state, const char* message,
                                            double progress) {
  op::UpdateOperationRequest update;
  update.set_operation_id(std::string(operation_id));
  update.set_lease_generation(lease_generation);
  update.mutable_status()->set_state(state);
  update.mutable_status()->set_message(message);
  update.mutable_status()->set_progress(progress);
  *update.mutable_status()->mutable_as_of() = to_timestamp(now);
  return update;
}

}  // namespace

op::UpdateOperationRequest running_update(std::string_view operation_id, uint64_t lease_generation,
                                          absl::Time now, const google::protobuf::Any& snapshot) {
  op::UpdateOperationRequest update = operation_update(operation_id, lease_generation, now,
                                                       op::OPERATION_STATE_RUNNING, "sealing", 0.0);
  *update.mutable_snapshot() = snapshot;
  return update;
}

op::UpdateOperationRequest success_update(std::string_view operation_id, uint64_t lease_generation,
                                          absl::Time now, const v2::SealAssemblyResult& result) {
  op::UpdateOperationRequest update = operation_update(operation_id, lease_generation, now,
                                                       op::OPERATION_STATE_SUCCESS, "sealed", 1.0);
  update.mutable_status()->mutable_result()->PackFrom(result);
  return update;
}

op::UpdateOperationRequest failure_update(std::string_view operation_id, uint64_t lease_generation,
                                          absl::Time now, const absl::Status& status) {
  op::UpdateOperationRequest update = operation_update(
      operation_id, lease_generation, now, op::OPERATION_STATE_FAILED, "seal failed", 0.0);
  *update.mutable_status()->mutable_error() =
      rules::make_operation_error(status, rules::is_retryable_assembly_failure(status.code()));
  return update;
}

absl::Status finalize_assembly_slot_occupancies(const std::shared_ptr<IGlobalStoreClient>& client,
                                                std::string_view attempt_id,
                                                std::string_view target_state,
                                                const std::vector<std::string>& current_states) {
  if (client == nullptr || !client->is_connected()) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(std::vector<store::components::AssemblySlotOccupancyRecord> occupancies,
                      client->list_assembly_slot_occupancies(attempt_id, std::nullopt, std::nullopt,
                                                             std::nullopt, current_states));
  for (const store::components::AssemblySlotOccupancyRecord& occupancy : occupancies) {
    absl::Status updated = client
                               ->update_assembly_slot_occupancy_state(
                                   attempt_id, occupancy.slot_id, target_state, std::nullopt,
                                   std::nullopt, std::nullopt, current_states)
                               .status();
    if (!updated.ok() && updated.code() != absl::StatusCode::kNotFound) return updated;
  }
  return absl::OkStatus();
}

common::v1::ArtifactDescriptor sealed_descriptor(const SealedAssembly& sealed) {
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(sealed.sealed_artifact_id);
  descriptor.set_id_kind(common::v1::ARTIFACT_ID_KIND_MI2);
  descriptor.set_index_multihash(sealed.index_multihash);
  descriptor.set_data_multihash(sealed.data_multihash);
  if (!sealed.schema_version.empty()) descriptor.set_schema_version(sealed.schema_version);
  if (!sealed.encoding.empty()) descriptor.set_encoding(sealed.encoding);
  if (sealed.total_size != 0) descriptor.set_total_size(sealed.total_size);
  return descriptor;
}

}  // namespace marrowgate::daemon::assembly_operation
