/*
 * One pass expires what has run out by the local clock, then asks the Global Store about
 * transactions whose staged values the registry still lists, and drops the values of those that
 * ended. The clock-based steps come first, so slow or failing Global Store queries cannot hold
 * them up. What the task changes lives in the registry; the task itself keeps no state between
 * passes.
 */
#include "daemon/state/bindings/binding_retention_sweep_task.h"

#include <string>
#include <vector>

#include "core/store/components/global_store_client_interface.h"
#include "daemon/state/bindings/binding_registry.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {

namespace gs = marrowgate::global_store::v1;

void BindingRetentionSweepTask::run() {
  const absl::Time now = clock_();
  // Both registry calls get the same instant, so one pass judges all deadlines by one time.
  const size_t retired = registry_->retire_expired_retained(now);
  const size_t expired = registry_->expire_staged_values(now, 0);
  const size_t terminal = check_group_realizations_();
  if (retired != 0 || expired != 0 || terminal != 0) {
    VLOG(1) << "BindingRetentionSweepTask: retired retained binding count=" << retired
            << " expired_staged_value_count=" << expired
            << " terminal_group_staged_value_count=" << terminal;
  }
}

size_t BindingRetentionSweepTask::check_group_realizations_() {
  if (global_store_ == nullptr) return 0;
  size_t dropped = 0;
  store::components::GlobalStoreRpcOptions options;
  // The queries run one after another, so 64 ids that all time out cost about 64 seconds; each
  // retry would add to that.
  options.timeout = absl::Seconds(1);
  options.max_retries = 0;
  for (const std::string& id : registry_->list_staged_transaction_ids(kMaxTransactionsPerPass)) {
    gs::GetGroupRealizationRequest request;
    request.set_transaction_id(id);
    auto reply = global_store_->get_group_realization(request, options);
    if (!reply.ok()) {
      VLOG(1) << "BindingRetentionSweepTask: group realization status check failed"
              << " transaction_id=" << id << " status=" << reply.status();
      // A failed call says nothing about the transaction, so its values stay and the next id is
      // tried.
      continue;
    }
    if (reply->status() == gs::STATUS_NOT_FOUND) {
      dropped += registry_->drop_group_staged_values(id, "group_realization_not_found", 0);
    } else if (reply->status() == gs::STATUS_OK) {
      // In any other state the values stay staged.
      if (reply->state() == gs::GROUP_REALIZATION_STATE_ABORTED ||
          reply->state() == gs::GROUP_REALIZATION_STATE_EXPIRED) {
        dropped += registry_->drop_group_staged_values(id, "group_realization_terminal", 0);
      }
    } else {
      VLOG(1) << "BindingRetentionSweepTask: group realization status check returned non-ok"
              << " transaction_id=" << id << " status=" << static_cast<int>(reply->status());
    }
  }
  return dropped;
}

}  // namespace marrowgate::daemon
