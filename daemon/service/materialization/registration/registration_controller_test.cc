// The registration controller over a registration manager alone (the lease plan needs nothing
// else until its commit leases memory): the owner a registration is kept for.
#include "daemon/service/materialization/registration/registration_controller.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "core/common/process_owner.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/lease_in_place/registration_manager.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

class RegistrationOwnerTest : public ::testing::Test {
 protected:
  // A lease registration begun in-process for `owner`.
  std::string begin_lease(const common::ProcessOwner& owner) {
    v2::BeginRegisterArtifactRequest request;
    request.set_owner_pid(owner.pid);
    request.mutable_lease()->set_in_place(true);
    request.mutable_tensor_index_data()->set_data(R"({"w":[0,64,[64],[1],"torch.uint8",0]})");
    v2::BeginRegisterArtifactResponse begun;
    RpcContext rpc("BeginRegisterArtifact", &server_context_, false);
    EXPECT_TRUE(controller_.begin(rpc, request, owner, begun).ok());
    return begun.registration_id();
  }

  grpc::ServerContext server_context_;
  RegistrationManager registrations_;
  RegistrationController controller_{{.registration_manager = &registrations_}};
};

// The in-process begin keeps the owner it is given, not whichever process its pid names by then:
// a binding's owner that has exited, its pid now this process's, owns the registration still.
TEST_F(RegistrationOwnerTest, AnInProcessBeginIsTheGivenOwners) {
  const common::ProcessOwner me = common::current_owner(getpid());
  ASSERT_TRUE(me.start_time.has_value());
  const common::ProcessOwner before_me{me.pid, *me.start_time - 1, std::nullopt};
  const std::string id = begin_lease(before_me);
  const std::optional<RegistrationManager::RegMeta> meta = registrations_.get(id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->owner, before_me);
}

}  // namespace
}  // namespace marrowgate::daemon
