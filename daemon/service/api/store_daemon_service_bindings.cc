// The binding calls. Binding ids are public names but the memory behind them is handed out as
// IPC handles that open only on this host: every binding call is served to local callers only.
// The pid a create names owns the binding and its handle lease, which ends with that process: it
// must be the caller's, as the kernel says it, checked here at the edge so that the daemon's own
// creates (a serving binding prefetch names the daemon) are never refused.

#include "absl/status/status.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"

namespace marrowgate::daemon {
namespace {

using materialization_target_storage::require_local_peer;
using materialization_target_storage::verify_declared_pid;

// The pid a binding call names for the binding's owner and its handle lease; 0 for the calls
// that name none.
int32_t declared_owner_pid(const v2::CreateBindingRequest& request) { return request.pid(); }
int32_t declared_owner_pid(const v2::CreateOwnedBindingRequest& request) { return request.pid(); }
template <typename Request>
int32_t declared_owner_pid(const Request&) {
  return 0;
}

}  // namespace

#define MG_BINDING_CALL(Method, forwarder)                                           \
  grpc::Status StoreDaemonServiceImpl::Method(grpc::ServerContext* context,          \
                                              const v2::Method##Request* request,    \
                                              v2::Method##Response* response) {      \
    return serve_(#Method, context, Gate::kGated, [&](RpcContext& rpc) {             \
      absl::Status local = require_local_peer(context->peer(), #Method);             \
      if (!local.ok()) return to_grpc_status(local);                                 \
      absl::Status caller =                                                          \
          verify_declared_pid(context->peer(), declared_owner_pid(*request), "pid"); \
      if (!caller.ok()) return to_grpc_status(caller);                               \
      return deps_.materialization_controller->forwarder(rpc, *request, *response);  \
    });                                                                              \
  }

MG_BINDING_CALL(CreateBinding, create_binding)
MG_BINDING_CALL(CreateOwnedBinding, create_owned_binding)
MG_BINDING_CALL(CommitBindingArtifact, commit_binding_artifact)
MG_BINDING_CALL(BeginBindingUpdate, begin_binding_update)
MG_BINDING_CALL(FreezeBindingCurrentValue, freeze_binding_current_value)
MG_BINDING_CALL(SealBinding, seal_binding)
MG_BINDING_CALL(PromoteBindingCurrentValue, promote_binding_current_value)
MG_BINDING_CALL(StartPromoteBindingCurrentValue, start_promote_binding_current_value)
MG_BINDING_CALL(GetBindingPromotionStatus, get_binding_promotion_status)
MG_BINDING_CALL(SubmitBindingContribution, submit_binding_contribution)
MG_BINDING_CALL(RefillOwnedBinding, refill_owned_binding)
MG_BINDING_CALL(CloseOwnedBinding, close_owned_binding)

#undef MG_BINDING_CALL

}  // namespace marrowgate::daemon
