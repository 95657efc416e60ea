/*
 * Runs the persistence controller directly, with no RPC server, and checks the status codes,
 * messages and reply fields it gives. One test leaves out the manager, so the code of a refusal
 * shows how far a request got. The other attaches a real PersistenceManager whose source resolver
 * knows a single artifact, starts one task and then looks it up by task id and by artifact id. The
 * lookups depend on that earlier start.
 */
#include "daemon/service/api/persistence_controller.h"

#include <atomic>
#include <string>

#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

// With no manager, a start that passes the earlier checks ends in FAILED_PRECONDITION, so a
// different code shows which check stopped it.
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
    // Defaulted so that rows about other checks can leave it out; they send an empty hint, which
    // the length check lets through.
    std::string key_hint = "";
  };
  // Rows with two reasons for refusal pin the order: an overlong hint during shutdown answers
  // INVALID_ARGUMENT, and shutdown without a manager answers UNAVAILABLE. The bound is inclusive:
  // 1024 bytes get as far as the manager check, 1025 do not.
  const Case starts[] = {
      {"no artifact", false, "", grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is required"},
      // A task keeps its hint for good: one past the bound of ids is refused before anything.
      {"key hint past the bound", true, "a", grpc::StatusCode::INVALID_ARGUMENT,
       "key_hint is longer than 1024 bytes", std::string(1025, 'k')},
      {"longest key hint", false, "a", grpc::StatusCode::FAILED_PRECONDITION,
       "persistence manager unavailable", std::string(1024, 'k')},
      {"no artifact during shutdown", true, "", grpc::StatusCode::INVALID_ARGUMENT,
       "artifact_id is required"},
      {"shutting down", true, "a", grpc::StatusCode::UNAVAILABLE, "daemon is shutting down"},
      {"no manager", false, "a", grpc::StatusCode::FAILED_PRECONDITION,
       "persistence manager unavailable"},
  };
  for (const Case& c : starts) {
    SCOPED_TRACE(c.name);
    // The controller keeps a pointer to this flag and sees the write on its next call. Setting it
    // for each row stops a true from carrying over.
    shutting_down = c.shutting_down;
    v2::StartPersistenceRequest request;
    request.set_artifact_id(c.artifact_id);
    request.set_key_hint(c.key_hint);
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
  v2::QueryPersistenceStatusRequest by_task;
  // One id is enough to pass the request check, so this query gets as far as the missing manager.
  by_task.set_task_id("t1");
  grpc::Status missing = controller.query_persistence_status(context, by_task, &response);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(missing.error_message(), "persistence manager unavailable");

  // A null flag reads as not shutting down: the start reaches the manager check instead of
  // answering UNAVAILABLE.
  PersistenceController without_flag(nullptr);
  v2::StartPersistenceRequest request;
  request.set_artifact_id("a");
  v2::StartPersistenceResponse start_response;
  EXPECT_EQ(without_flag.start_persistence(context, request, &start_response).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
}

TEST(PersistenceControllerTest, StartAndQueryCopyTheTask) {
  PersistenceManager manager(nullptr, nullptr, nullptr, nullptr, 0, std::chrono::milliseconds(500),
                             "");
  // The resolver decides what can be persisted. Its NotFoundError for "b" reaches the caller as
  // FAILED_PRECONDITION, not NOT_FOUND.
  manager.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
    if (id != "a") return absl::NotFoundError("unknown");
    return PersistenceSource{id, id, 16, std::nullopt};
  });
  PersistenceController controller(nullptr, &manager);
  grpc::ServerContext server_context;
  RpcContext context("StartPersistence", &server_context, false);

  v2::StartPersistenceRequest unknown;
  unknown.set_artifact_id("b");
  v2::StartPersistenceResponse refused;
  grpc::Status status = controller.start_persistence(context, unknown, &refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(
      status.error_message().rfind("no stable DRAM replica or active lease for artifact: ", 0), 0u);

  v2::StartPersistenceRequest request;
  request.set_artifact_id("a");
  v2::StartPersistenceResponse started;
  ASSERT_TRUE(controller.start_persistence(context, request, &started).ok());
  // The refused start for "b" left no gap: the first accepted task has number 1, and its plan
  // carries the same number.
  EXPECT_EQ(started.task_id(), "persist-0000000000000001");
  EXPECT_EQ(started.plan_id(), "plan-0000000000000001");
  EXPECT_EQ(started.state(), v2::PERSISTENCE_STATE_PENDING);
  EXPECT_TRUE(started.degraded_reason().empty());

  struct Case {
    const char* name;
    const char* task_id;
    const char* artifact_id;
    grpc::StatusCode code;
  };
  // A task id, when given, decides alone: "task_wins" succeeds despite an unknown artifact, and
  // "unknown_task" fails although artifact "a" has a task.
  const Case cases[] = {
      {"by_task", "persist-0000000000000001", "", grpc::StatusCode::OK},
      {"by_artifact", "", "a", grpc::StatusCode::OK},
      {"task_wins", "persist-0000000000000001", "zzz", grpc::StatusCode::OK},
      {"unknown_task", "persist-0000000000000009", "a", grpc::StatusCode::NOT_FOUND},
      {"unknown_artifact", "", "zzz", grpc::StatusCode::NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::QueryPersistenceStatusRequest query;
    query.set_task_id(c.task_id);
    query.set_artifact_id(c.artifact_id);
    v2::QueryPersistenceStatusResponse response;
    grpc::Status s = controller.query_persistence_status(context, query, &response);
    EXPECT_EQ(s.error_code(), c.code);
    if (!s.ok()) {
      EXPECT_EQ(s.error_message(), "persistence task not found");
      continue;
    }
    EXPECT_EQ(response.task_id(), "persist-0000000000000001");
    EXPECT_EQ(response.artifact_id(), "a");
    // An ASSERT, because shards(0) below must not be read from an empty list.
    ASSERT_EQ(response.shards_size(), 1);
    // One node and one lease id per target, empty ones included.
    EXPECT_EQ(response.shards(0).target_nodes_size(), 1);
    EXPECT_EQ(response.shards(0).target_nodes(0), "local");
    EXPECT_EQ(response.shards(0).lease_ids_size(), 1);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
