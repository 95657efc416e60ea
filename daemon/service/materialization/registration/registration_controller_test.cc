// The registration controller over a registration manager alone (the lease plan needs nothing
// else until its commit leases memory): the owner a registration is kept for.
#include "daemon/service/materialization/registration/registration_controller.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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

// A pid that named a child of this test until it was reaped (nothing holds it now).
pid_t pid_of_a_reaped_child() {
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child;
}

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

// An owner recorded with nothing to tell it by (neither start time nor inode could be read) is
// never the process that its pid names later, nor the absence of one: a feed, a commit or a
// keep-alive that meets its registration once the owner is gone ends it. (Compared as records,
// one unreadable owner equalled the next, and the registration of a dead owner went on.)
TEST_F(RegistrationOwnerTest, AnOwnerRecordedWithoutAStartTimeIsNoLaterProcess) {
  const common::ProcessOwner unreadable{pid_of_a_reaped_child(), std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::function<grpc::Status(const std::string& id)> call;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"feed",
       [&](const std::string& id) {
         v2::FeedRegisterArtifactStreamRequest m;
         m.set_registration_id(id);
         m.mutable_lease_segments()->add_segments()->set_storage_id("s0");
         return controller_.feed_stream({m});
       },
       grpc::StatusCode::FAILED_PRECONDITION, "registration owner has exited"},
      {"commit",
       [&](const std::string& id) {
         v2::CommitRegisteredArtifactRequest r;
         r.set_registration_id(id);
         v2::CommitRegisteredArtifactResponse out;
         RpcContext rpc("CommitRegisteredArtifact", &server_context_, false);
         return controller_.commit(rpc, r, out);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "registration owner has exited"},
      {"keepalive",
       [&](const std::string& id) {
         v2::KeepAliveRegisterArtifactRequest r;
         r.set_registration_id(id);
         r.set_owner_pid(unreadable.pid);
         v2::KeepAliveRegisterArtifactResponse out;
         RpcContext rpc("KeepAliveRegisterArtifact", &server_context_, false);
         return controller_.keep_alive(rpc, r, out);
       },
       grpc::StatusCode::PERMISSION_DENIED, "owner_pid mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = begin_lease(unreadable);
    ASSERT_TRUE(registrations_.contains(id));
    const grpc::Status s = c.call(id);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_FALSE(registrations_.contains(id));
  }
}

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
