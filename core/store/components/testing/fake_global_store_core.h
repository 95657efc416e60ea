#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_connection.h"
#include "google/protobuf/message.h"

namespace marrowgate::store::components::testing {

// What the in-memory fakes of the global store services share: the connection, one record of the
// operations called, one pending failure, one id counter, one clock, the stall and the carriers.
// Each fake derives from it virtually, so that fakes combined into one client (as
// FakeGlobalStoreClient combines all of them) share one of each; a fake used alone has its own.
//
// Every operation is recorded by name; fail_next() makes the next operation, whichever it is,
// return that status once. The operations that the real client runs behind its connection check
// fail with FAILED_PRECONDITION "GlobalStoreClient not connected" after set_connected(false).
// Thread-safe.
class FakeGlobalStoreCore : public virtual IGlobalStoreConnection {
 public:
  FakeGlobalStoreCore();
  ~FakeGlobalStoreCore() override;

  void fail_next(absl::Status status);
  // The next `times` calls of `operation` (its recorded name) return `status`, whatever other
  // operations are called in between; a fail_next() failure is taken first.
  void fail_operation(std::string_view operation, absl::Status status, int times = 1);
  void set_connected(bool connected);
  void set_cluster_id(std::string cluster_id);  // "fake-cluster" until set; empty fails
  std::vector<std::string> calls() const;       // operation names in call order

  // While stalled, worker heartbeats, reconciliations, unregistrations, disk-location upserts
  // (which have no call options, so only the stall's end frees them) and the carriers that take
  // call options (group realizations, progressive sources and coverage) do not answer: they
  // wait until the stall ends, end CANCELLED once their options' is_cancelled says so (polled
  // every 5 ms), or DEADLINE_EXCEEDED when their options' timeout has passed, as the real
  // client's budget and cancellation do. Calls are recorded before they wait.
  void set_stalled(bool stalled);
  int stalled_calls() const;  // calls waiting in a stall now

  // The time of the fakes' leases, expiries and records; the wall clock until set.
  void set_clock(std::function<absl::Time()> now);

  // Carriers (group realizations, progressive coverage, proof commitments): each records its
  // request and answers with the reply set for its operation, else with an empty reply whose
  // status, when it has one, is STATUS_OK.
  void set_reply(std::string_view operation, const google::protobuf::Message& reply);
  template <typename Request>
  std::vector<Request> requests(std::string_view operation) const {
    std::vector<Request> out;
    absl::MutexLock lock(&mu_);
    for (const auto& [name, request] : carried_) {
      if (name == operation) out.push_back(dynamic_cast<const Request&>(*request));
    }
    return out;
  }
  // The timeout of each recorded call of `operation`, in call order; none for a call made
  // without options or without a timeout.
  std::vector<std::optional<absl::Duration>> timeouts(std::string_view operation) const;

  absl::Status connect() override;
  bool is_connected() override;
  absl::StatusOr<std::string> get_server_info() override;

 protected:
  // The text, or nothing when it is absent or empty.
  static std::optional<std::string> view_of(std::optional<std::string_view> text);

  // Records `operation` without taking a pending failure.
  void record_(std::string_view operation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Records `operation` and takes a pending failure, if any.
  absl::Status enter_(std::string_view operation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // enter_, then the connection check of the guarded operations.
  absl::Status enter_guarded_(std::string_view operation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits while stalled; CANCELLED when `options` cancels the call meanwhile.
  absl::Status wait_while_stalled_(const GlobalStoreRpcOptions& options)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Time now_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The carrier answer of `operation`; `guarded` adds the connection check, after which `check`
  // (when given) judges the request. A call made with `options` waits while stalled once recorded.
  template <typename Response, typename Request>
  absl::StatusOr<Response> carry_(
      std::string_view operation, const Request& request, bool guarded,
      absl::Status (*check)(const std::type_identity_t<Request>&) = nullptr,
      const GlobalStoreRpcOptions* options = nullptr) {
    Response response;
    std::function<absl::Status()> judge;
    if (check != nullptr) judge = [&] { return check(request); };
    absl::Status carried = carry_message_(operation, request, guarded, judge, options, &response);
    if (!carried.ok()) return carried;
    return response;
  }

  mutable absl::Mutex mu_;
  bool connected_ ABSL_GUARDED_BY(mu_) = true;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;

 private:
  absl::Status carry_message_(std::string_view operation, const google::protobuf::Message& request,
                              bool guarded, const std::function<absl::Status()>& check,
                              const GlobalStoreRpcOptions* options,
                              google::protobuf::Message* response);

  absl::Status next_error_ ABSL_GUARDED_BY(mu_);
  struct OperationFailure {
    absl::Status status;
    int times = 0;
  };
  std::map<std::string, OperationFailure, std::less<>> operation_failures_ ABSL_GUARDED_BY(mu_);
  std::string cluster_id_ ABSL_GUARDED_BY(mu_) = "fake-cluster";
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
  bool stalled_ ABSL_GUARDED_BY(mu_) = false;
  int stalled_calls_ ABSL_GUARDED_BY(mu_) = 0;
  std::function<absl::Time()> now_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<google::protobuf::Message>, std::less<>> replies_
      ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<const google::protobuf::Message>>> carried_
      ABSL_GUARDED_BY(mu_);
  std::vector<std::optional<absl::Duration>> carried_timeouts_ ABSL_GUARDED_BY(mu_);  // by call
};

}  // namespace marrowgate::store::components::testing
