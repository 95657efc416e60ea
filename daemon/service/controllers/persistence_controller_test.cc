/*
 * Calls PersistenceController directly, without a running server, and pins the order of its checks
 * along with the codes and messages. One controller serves the table of start requests while its
 * shutdown flag changes from row to row. The status query and a controller built without a flag
 * follow.
 */
#include "daemon/service/controllers/persistence_controller.h"

#include <atomic>

#include "daemon/service/rpc_context.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

TEST(PersistenceControllerTest, RequestChecksComeBeforeTheMissingManager) {
  std::atomic<bool> shutting_down{false};
  PersistenceController controller(&shutting_down);
  grpc::ServerContext server_context;
  RpcContext context("StartPersistence", &server_context, false);
  struct Case {
    const char* name;
    bool shutting_down;
    const char* artifact_id;
    grpc::StatusCode code;
    const char* message;
  };
  // The second row fixes the order: the id is empty and the flag is set, so both checks would
  // refuse, and INVALID_ARGUMENT must win.
  const Case starts[] = {
      {"no artifact", false, "", grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is required"},
      {"no artifact during shutdown", true, "", grpc::StatusCode::INVALID_ARGUMENT,
       "artifact_id is required"},
      {"shutting down", true, "a", grpc::StatusCode::UNAVAILABLE, "daemon is shutting down"},
      {"no manager", false, "a", grpc::StatusCode::FAILED_PRECONDITION,
       "persistence manager unavailable"},
  };
  for (const Case& c : starts) {
    SCOPED_TRACE(c.name);
    // The controller holds a pointer to this atomic, so the next call sees the new value.
    shutting_down = c.shutting_down;
    v2::StartPersistenceRequest request;
    request.set_artifact_id(c.artifact_id);
    v2::StartPersistenceResponse response;
    grpc::Status status = controller.start_persistence(context, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }

  v2::QueryPersistenceStatusRequest empty;
  v2::QueryPersistenceStatusResponse response;
  grpc::Status refused = controller.query_persistence_status(context, empty, &response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "task_id or artifact_id is required");
  // Only task_id is set; reaching the manager error shows that one id is enough.
  v2::QueryPersistenceStatusRequest by_task;
  by_task.set_task_id("t1");
  grpc::Status missing = controller.query_persistence_status(context, by_task, &response);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(missing.error_message(), "persistence manager unavailable");

  // A null flag must neither crash nor count as shutdown, so the call gets as far as the manager
  // error.
  PersistenceController without_flag(nullptr);
  v2::StartPersistenceRequest request;
  request.set_artifact_id("a");
  v2::StartPersistenceResponse start_response;
  EXPECT_EQ(without_flag.start_persistence(context, request, &start_response).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
}

}  // namespace
}  // namespace marrowgate::daemon
