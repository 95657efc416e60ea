/*
 * Runs the common steps of faked global store operations on state kept in memory under one mutex,
 * mu_. An operation locks mu_ and calls enter_ or enter_guarded_, which log its name and may
 * answer with a failure set beforehand. Operations that carry a protobuf request go through
 * carry_message_, which also stores the request, waits out a stall and fills in the reply. Helpers
 * such as enter_ expect mu_ to be held already, while carry_message_ takes it itself.
 */
#include "core/store/components/testing/fake_global_store_core.h"

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_support.h"
#include "google/protobuf/descriptor.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::store::components::testing {

namespace gs = ::marrowgate::global_store::v1;

FakeGlobalStoreCore::FakeGlobalStoreCore() = default;
FakeGlobalStoreCore::~FakeGlobalStoreCore() = default;

void FakeGlobalStoreCore::fail_next(absl::Status status) {
  absl::MutexLock lock(&mu_);
  // There is one slot, so a second call before any operation has run replaces the first, and an OK
  // status clears it.
  next_error_ = std::move(status);
}

void FakeGlobalStoreCore::fail_operation(std::string_view operation, absl::Status status,
                                         int times) {
  absl::MutexLock lock(&mu_);
  operation_failures_[std::string(operation)] = {std::move(status), times};
}

void FakeGlobalStoreCore::set_connected(bool connected) {
  absl::MutexLock lock(&mu_);
  connected_ = connected;
}

void FakeGlobalStoreCore::set_cluster_id(std::string cluster_id) {
  absl::MutexLock lock(&mu_);
  cluster_id_ = std::move(cluster_id);
}

std::vector<std::string> FakeGlobalStoreCore::calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

std::optional<std::string> FakeGlobalStoreCore::view_of(std::optional<std::string_view> text) {
  if (!text.has_value() || text->empty()) return std::nullopt;
  return std::string(*text);
}

void FakeGlobalStoreCore::record_(std::string_view operation) { calls_.emplace_back(operation); }

absl::Status FakeGlobalStoreCore::enter_(std::string_view operation) {
  record_(operation);
  // The slot is reset because a moved-from status has no value to rely on. A failure found here
  // returns before operation_failures_ is looked at, so no count there is used up.
  absl::Status status = std::move(next_error_);
  next_error_ = absl::OkStatus();
  if (!status.ok()) return status;
  auto it = operation_failures_.find(operation);
  if (it == operation_failures_.end()) return status;
  status = it->second.status;
  // The status is copied above because erase destroys the entry. With times = 2 the first call
  // lowers the count to 1 and the second to 0, which removes the entry; a count set to 0 or less
  // still fails one call.
  if (--it->second.times <= 0) operation_failures_.erase(it);
  return status;
}

absl::Status FakeGlobalStoreCore::enter_guarded_(std::string_view operation) {
  // A failure set beforehand comes before the connection check, so it is returned and used up even
  // while disconnected.
  MG_RETURN_IF_ERROR(enter_(operation));
  if (!connected_) return absl::FailedPreconditionError("GlobalStoreClient not connected");
  return absl::OkStatus();
}

absl::Status FakeGlobalStoreCore::connect() {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("connect"));
  connected_ = true;
  return absl::OkStatus();
}

bool FakeGlobalStoreCore::is_connected() {
  absl::MutexLock lock(&mu_);
  return connected_;
}

absl::StatusOr<std::string> FakeGlobalStoreCore::get_server_info() {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_server_info"));
  if (cluster_id_.empty()) return absl::NotFoundError("cluster_id unavailable");
  return cluster_id_;
}

void FakeGlobalStoreCore::set_stalled(bool stalled) {
  absl::MutexLock lock(&mu_);
  stalled_ = stalled;
}

int FakeGlobalStoreCore::stalled_calls() const {
  absl::MutexLock lock(&mu_);
  return stalled_calls_;
}

absl::Status FakeGlobalStoreCore::wait_while_stalled_(const GlobalStoreRpcOptions& options) {
  ++stalled_calls_;
  // The budget runs on the wall clock, not on now_locked_(), so a clock given to set_clock() does
  // not change how long a stalled call waits.
  const absl::Time deadline =
      options.timeout.has_value() ? absl::Now() + *options.timeout : absl::InfiniteFuture();
  while (stalled_) {
    // is_cancelled runs with mu_ held, so it must not call a method that locks mu_. Tested first,
    // it wins when the deadline has passed too.
    if (options.is_cancelled && options.is_cancelled()) {
      --stalled_calls_;
      return absl::CancelledError("call cancelled");
    }
    if (absl::Now() >= deadline) {
      --stalled_calls_;
      return absl::DeadlineExceededError("call budget exhausted");
    }
    // The wait releases mu_, which lets set_stalled() and other operations run. The condition
    // watches stalled_ alone, so the 5 ms limit is what brings the loop back to the two tests
    // above: a 12 ms timeout is noticed after about 15 ms.
    mu_.AwaitWithTimeout(absl::Condition(
                             +[](bool* stalled) { return !*stalled; }, &stalled_),
                         absl::Milliseconds(5));
  }
  --stalled_calls_;
  return absl::OkStatus();
}

std::vector<std::optional<absl::Duration>> FakeGlobalStoreCore::timeouts(
    std::string_view operation) const {
  std::vector<std::optional<absl::Duration>> out;
  absl::MutexLock lock(&mu_);
  // carried_ and carried_timeouts_ are parallel: carry_message_ appends to both under one lock, so
  // index i means the same call in each.
  for (size_t i = 0; i < carried_.size(); ++i) {
    if (carried_[i].first == operation) out.push_back(carried_timeouts_[i]);
  }
  return out;
}

void FakeGlobalStoreCore::set_clock(std::function<absl::Time()> now) {
  absl::MutexLock lock(&mu_);
  now_ = std::move(now);
}

absl::Time FakeGlobalStoreCore::now_locked_() { return now_ ? now_() : absl::Now(); }

void FakeGlobalStoreCore::set_reply(std::string_view operation,
                                    const google::protobuf::Message& reply) {
  std::unique_ptr<google::protobuf::Message> copy(reply.New());
  copy->CopyFrom(reply);
  absl::MutexLock lock(&mu_);
  // The reply stays for all later calls of the operation until another one replaces it.
  replies_[std::string(operation)] = std::move(copy);
}

// A call refused on entry or by check appears in calls() but leaves no request. The request is
// stored before the stall, so a test can read it while the call still waits, and the reply is
// looked up after the stall, so one set meanwhile is used.
absl::Status FakeGlobalStoreCore::carry_message_(std::string_view operation,
                                                 const google::protobuf::Message& request,
                                                 bool guarded,
                                                 const std::function<absl::Status()>& check,
                                                 const GlobalStoreRpcOptions* options,
                                                 google::protobuf::Message* response) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(guarded ? enter_guarded_(operation) : enter_(operation));
  if (check) MG_RETURN_IF_ERROR(check());
  std::shared_ptr<google::protobuf::Message> carried(request.New());
  carried->CopyFrom(request);
  carried_.emplace_back(std::string(operation), std::move(carried));
  carried_timeouts_.push_back(options != nullptr ? options->timeout : std::nullopt);
  if (options != nullptr) MG_RETURN_IF_ERROR(wait_while_stalled_(*options));
  if (auto it = replies_.find(operation); it != replies_.end()) {
    // CopyFrom between different message types aborts the process, so a reply of the wrong type is
    // turned into an error first.
    if (it->second->GetDescriptor() != response->GetDescriptor()) {
      return absl::InternalError(absl::StrCat("fake reply for ", av(operation), " is a ",
                                              it->second->GetDescriptor()->full_name()));
    }
    response->CopyFrom(*it->second);
  } else if (const auto* field = response->GetDescriptor()->FindFieldByName("status");
             field != nullptr && field->enum_type() == gs::Status_descriptor()) {
    response->GetReflection()->SetEnumValue(response, field, gs::STATUS_OK);
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::components::testing
