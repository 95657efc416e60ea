/*
 * Each call allocates a new generated service, owned by the caller.
 */
#include "daemon/service/api/store_daemon_service_skeleton.h"

#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {

std::unique_ptr<grpc::Service> make_store_daemon_service_skeleton() {
  // Converting to the base pointer needs the complete generated type.
  return std::make_unique<marrowgate::daemon::v2::StoreDaemonService::Service>();
}

}  // namespace marrowgate::daemon
