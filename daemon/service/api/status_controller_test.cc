/*
 * Drives a StatusController through its public calls against a fake store, a fake global store
 * client and real state objects, and checks the status and the response of each call. The fixture
 * owns what the controller points to. A test first fills the fakes, then builds its controller
 * with make(), because the pointers and sizes in the Config are copied at that moment; what those
 * pointers lead to may still change between calls. Paging tests mostly go through page(), which
 * expects success, while tests of refusals call the controller directly.
 */
#include "daemon/service/api/status_controller.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/rpc/testing/fake_service_store.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/peers/instance_directory_cache.h"
#include "daemon/state/testing/fake_replica_exports.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

namespace otel = common::otel;
using store::components::testing::FakeGlobalStoreClient;
using testing::FakeServiceStore;
using Record = IServiceStore::ReplicaStatusRecord;

// Builds a listing record for one artifact. A negative gpu means not on a GPU, so with the
// defaults the record is resident nowhere, which is enough for the paging tests. The key gets the
// artifact id and device number but no device kind or UUID; a test that matches keys against
// exports must replace the key.
Record replica(std::string artifact_id, int32_t gpu = -1, bool cpu = false) {
  Record r;
  r.artifact_id = std::move(artifact_id);
  // Copied from the record, not from the parameter, which the line above has already moved from.
  r.key.artifact_id = r.artifact_id;
  r.gpu_resident = gpu >= 0;
  r.gpu_device = gpu;
  r.key.device.device_id = gpu;
  r.cpu_resident = cpu;
  r.size_bytes = 10;
  // Both times are picked so that truncating and rounding differ: 7.5 s must come out as 7 and
  // 3.999999999 s as 3, where rounding would give 8 and 4.
  r.last_access_ns = 7'500'000'000;
  r.loaded_ns = 3'999'999'999;
  return r;
}

// Holds everything the controller points to but does not own. A controller is a local variable of
// the test body, so it is destroyed before these members.
class StatusControllerTest : public ::testing::Test {
 protected:
  StatusControllerTest() { identity_.set_kernel_identity("daemon-1"); }

  // Without a client both the Config and the instance directory get an empty pointer, which is the
  // LOCAL_ONLY mode. The worker directory stays null in either mode, so with a connected client
  // ListDirectoryWorkers has nothing to refresh and answers UNAVAILABLE. Call it once per test: a
  // second call replaces directory_ and leaves the first controller with a dangling pointer.
  StatusController make(std::shared_ptr<FakeGlobalStoreClient> client = nullptr) {
    // The returned provider is not needed here; the epoch test reads its counters through the same
    // function.
    otel::testing::process_recording_meter_provider();
    StatusController::Config c;
    c.store = &store_;
    c.ref_tracker = &refs_;
    c.handle_leases = handle_leases_;
    c.shutting_down = &shutting_down_;
    c.worker_identity = &identity_;
    c.started_at = std::chrono::steady_clock::now();
    c.mem_pool_size = config_pool_bytes_;
    c.global_store = client;
    // The cache shares the client with the Config, so a later set_connected(false) on the fake is
    // seen by both.
    directory_ = std::make_unique<InstanceDirectoryCache>(client);
    c.instance_directory = directory_.get();
    // StatusController can be neither copied nor moved, so it has to be constructed directly in
    // the caller's variable by this return; a named local could not be returned.
    return StatusController(std::move(c));
  }

  // Fetches one page and expects the call to succeed, so it suits accepted tokens only. The
  // optionals keep "absent" apart from "empty" and "zero": no size gives the default page of 100,
  // while size 0 is a request of its own with a different answer in each mode.
  v2::GetLoadedReplicasResponse page(StatusController& controller, bool cursor,
                                     std::optional<std::string> token,
                                     std::optional<uint32_t> size = std::nullopt) {
    v2::GetLoadedReplicasRequest request;
    // Touching mutable_pagination() would make the message present, so with neither argument the
    // request is left without any pagination at all.
    if (token || size) {
      if (token) request.mutable_pagination()->set_page_token(*token);
      if (size) request.mutable_pagination()->set_page_size(*size);
    }
    v2::GetLoadedReplicasResponse response;
    RpcContext context("GetLoadedReplicas", &server_context_, false);
    EXPECT_TRUE(controller.get_loaded_replicas(context, request, response, cursor).ok());
    return response;
  }

  grpc::ServerContext server_context_;
  FakeServiceStore store_;
  RefTracker refs_;
  std::atomic<bool> shutting_down_{false};
  WorkerIdentity identity_;
  std::unique_ptr<InstanceDirectoryCache> directory_;
  uint64_t config_pool_bytes_ = 0;  // the configured pool size; set before make()
  const HandleLeaseRegistry* handle_leases_ = nullptr;  // set before make()
};

// The directory call sits between two worker status calls on purpose. Separate counters give 1 and
// 2 for the status and 1 for the directory; a shared counter would give 1 and 3, with 2 for the
// directory.
TEST_F(StatusControllerTest, WorkerStatusAndLocalDirectoryKeepTheirOwnEpochs) {
  StatusController controller = make();
  RpcContext context("GetWorkerStatus", &server_context_, false);
  // The meter provider is shared by the whole process, so other tests may already have counted.
  // Only the difference from this reading says anything about the calls below.
  const double registered_before =
      otel::testing::process_recording_meter_provider()->counter_sum(
          "mw_status_worker_registered_total");
  v2::GetWorkerStatusResponse first, second;
  ASSERT_TRUE(controller.get_worker_status(context, {}, first).ok());
  v2::ListDirectoryWorkersRequest all_flags;
  // Asks for every capability bit. The daemon's own entry is still returned below, so the local
  // answer does not filter itself out by these flags.
  all_flags.set_required_capability_flags(~uint64_t{0});
  v2::ListDirectoryWorkersResponse workers;
  ASSERT_TRUE(controller.list_directory_workers(context, all_flags, workers).ok());
  ASSERT_TRUE(controller.get_worker_status(context, {}, second).ok());

  EXPECT_EQ(first.cache_epoch(), 1u);
  EXPECT_EQ(second.cache_epoch(), 2u);
  EXPECT_EQ(workers.cache_epoch(), 1u);
  EXPECT_FALSE(first.is_registered());
  EXPECT_EQ(first.worker_id(), "");
  EXPECT_EQ(first.daemon_id(), "daemon-1");
  EXPECT_EQ(first.freshness_state(), "current");
  EXPECT_EQ(otel::testing::process_recording_meter_provider()->counter_sum(
                "mw_status_worker_registered_total"),
            registered_before);

  ASSERT_EQ(workers.workers_size(), 1);
  EXPECT_EQ(workers.workers(0).daemon_id(), "daemon-1");
  EXPECT_EQ(workers.authority_mode(), "LOCAL_ONLY");

  // Registration happens after the controller was built, and the next answer shows the new id: the
  // identity is read on each call, not captured at construction.
  identity_.record_registration("worker-9", "node-1");
  v2::GetWorkerStatusResponse registered;
  ASSERT_TRUE(controller.get_worker_status(context, {}, registered).ok());
  EXPECT_EQ(registered.worker_id(), "worker-9");

  v2::ListDirectoryInstancesResponse instances;
  ASSERT_TRUE(controller.list_directory_instances(context, {}, instances).ok());
  EXPECT_EQ(instances.instances_size(), 0);
  EXPECT_EQ(instances.authority_mode(), "LOCAL_ONLY");
  EXPECT_EQ(instances.staleness_ms(), 0u);

  // The id is still unset for the first call. It must be refused as a bad argument even though no
  // client exists, so the argument check comes before the choice of authority.
  v2::ResolveInstanceExecutionRequest resolve;
  v2::ResolveInstanceExecutionResponse route;
  EXPECT_EQ(controller.resolve_instance_execution(context, resolve, route).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  resolve.set_instance_id("i1");
  grpc::Status local = controller.resolve_instance_execution(context, resolve, route);
  EXPECT_EQ(local.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(local.error_message(), "instance execution route not found in LOCAL_ONLY authority");
}

// Goes through the directory calls first with a connected client and then with the same client
// disconnected. The order matters: the first half fills the instance cache that the second half
// must not be answered from.
TEST_F(StatusControllerTest, DirectoryCallsNeedAConnectedGlobalStore) {
  auto client = std::make_shared<FakeGlobalStoreClient>();
  client->set_instances({{"i1", "d1", "w1", "vllm", "", "host:1", "", 3}});
  StatusController controller = make(client);
  RpcContext context("ListDirectoryInstances", &server_context_, false);

  v2::ListDirectoryInstancesResponse instances;
  ASSERT_TRUE(controller.list_directory_instances(context, {}, instances).ok());
  ASSERT_EQ(instances.instances_size(), 1);
  // This string is not among the values given to the fake instance above; it is filled in on the
  // way to the answer.
  EXPECT_EQ(instances.instances(0).execution_host_kind(), "node_agent_grpc");
  EXPECT_EQ(instances.authority_mode(), "GLOBAL_STORE_BACKED");
  EXPECT_EQ(instances.cache_epoch(), 1u);

  v2::ResolveInstanceExecutionRequest resolve;
  resolve.set_instance_id("i1");
  v2::ResolveInstanceExecutionResponse route;
  ASSERT_TRUE(controller.resolve_instance_execution(context, resolve, route).ok());
  EXPECT_EQ(route.route().execution_endpoint(), "host:1");
  EXPECT_EQ(route.cache_epoch(), 1u);  // the lookup's cache, not refreshed again

  v2::ListDirectoryWorkersResponse workers;
  // The client is connected here, so the refusal comes from the null worker directory that make()
  // leaves in the Config.
  grpc::Status worker_status = controller.list_directory_workers(context, {}, workers);
  EXPECT_EQ(worker_status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(worker_status.error_message(),
            "Global Store client unavailable for worker directory refresh");

  // Disconnected: refused even though the caches are fresh.
  client->set_connected(false);
  // The worker directory is still null, yet the message is now the one about the connection: the
  // connection is checked before the directory.
  grpc::Status w = controller.list_directory_workers(context, {}, workers);
  grpc::Status i = controller.list_directory_instances(context, {}, instances);
  grpc::Status r = controller.resolve_instance_execution(context, resolve, route);
  EXPECT_EQ(w.error_message(), "ListDirectoryWorkers requires a connected Global Store authority");
  EXPECT_EQ(i.error_message(),
            "ListDirectoryInstances requires a connected Global Store authority");
  EXPECT_EQ(r.error_message(),
            "ResolveInstanceExecution requires a connected Global Store authority");
  EXPECT_EQ(r.error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Walks 250 entries with the default page size, giving pages of 100, 100 and 50. The token names
// the last entry served, and the next page starts with the first key after it: cgid:1099 ends page
// one and cgid:1100 opens page two.
TEST_F(StatusControllerTest, CursorPagingWalksTheSortedListWithoutSkipping) {
  std::vector<Record> records;
  // Records go in from the highest id to the lowest, so a first entry of cgid:1000 proves that the
  // list was sorted. Starting at 1000 keeps every id at four digits, which makes text order equal
  // to number order.
  for (int i = 249; i >= 0; --i) records.push_back(replica(absl::StrCat("cgid:", 1000 + i), 0));
  store_.set_replicas(records);
  StatusController controller = make();

  v2::GetLoadedReplicasResponse p1 = page(controller, true, std::nullopt);
  ASSERT_EQ(p1.replicas_size(), 100);
  EXPECT_EQ(p1.replicas(0).artifact_id(), "cgid:1000");
  EXPECT_EQ(p1.page_info().total_size(), 250u);
  EXPECT_EQ(p1.page_info().next_page_token(), R"({"artifact_id":"cgid:1099","device_id":0})");
  v2::GetLoadedReplicasResponse p2 = page(controller, true, p1.page_info().next_page_token());
  ASSERT_EQ(p2.replicas_size(), 100);
  EXPECT_EQ(p2.replicas(0).artifact_id(), "cgid:1100");
  v2::GetLoadedReplicasResponse p3 = page(controller, true, p2.page_info().next_page_token());
  EXPECT_EQ(p3.replicas_size(), 50);
  EXPECT_EQ(p3.page_info().next_page_token(), "");
  // On the last page the token is present but empty, which is how a client can tell the end of the
  // list from a field that was not filled in.
  EXPECT_TRUE(p3.page_info().has_next_page_token());
  EXPECT_EQ(p3.page_info().total_size(), 250u);

  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<uint32_t> size;
    int count;
    const char* first;
    const char* next;
  };
  // A positional token is a 0 followed by the zero-based index of the last entry served: "05"
  // means index 5 was served, so the page starts at index 6, cgid:1006. The last row names the
  // final key, after which nothing is left, so the page is empty and so is its token.
  const Case cases[] = {
      {"size 0 gives one entry", std::nullopt, 0, 1, "cgid:1000", ""},
      {"empty token", "", 1, 1, "cgid:1000", R"({"artifact_id":"cgid:1000","device_id":0})"},
      {"positional token", "05", 1, 1, "cgid:1006", R"({"artifact_id":"cgid:1006","device_id":0})"},
      // Issued when the list was longer: the list has shrunk since, and the listing starts over.
      {"position past the list", "0250", 1, 1, "cgid:1000",
       R"({"artifact_id":"cgid:1000","device_id":0})"},
      {"past the end", R"({"artifact_id":"cgid:1249","device_id":0})", 5, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::GetLoadedReplicasResponse got = page(controller, true, c.token, c.size);
    ASSERT_EQ(got.replicas_size(), c.count);
    // A row with no entries has no first one to look at, and indexing an empty repeated field is
    // not allowed.
    if (c.count > 0) {
      EXPECT_EQ(got.replicas(0).artifact_id(), c.first);
    }
    EXPECT_EQ(got.page_info().next_page_token(), c.next);
  }
}

// A cursor key holds just the artifact id and device, so it cannot say which of several equal
// entries came last. With size 2 the cut would fall after the first b, and resuming past key b
// would lose the other two. The page therefore grows until the key changes: a and three b make 4.
TEST_F(StatusControllerTest, CursorPageNeverEndsBetweenEqualKeys) {
  store_.set_replicas({replica("a", 0), replica("b", 0), replica("b", 0), replica("b", 0),
                       replica("c", 0)});
  StatusController controller = make();
  v2::GetLoadedReplicasResponse first = page(controller, true, std::nullopt, 2);
  ASSERT_EQ(first.replicas_size(), 4);  // a, then every b
  v2::GetLoadedReplicasResponse rest = page(controller, true, first.page_info().next_page_token(), 2);
  ASSERT_EQ(rest.replicas_size(), 1);
  EXPECT_EQ(rest.replicas(0).artifact_id(), "c");
  EXPECT_EQ(rest.page_info().next_page_token(), "");

  // An id that is not UTF-8 cannot be written as JSON: its page ends on a positional token that
  // resumes right after it.
  store_.set_replicas({replica("a", 0), replica(std::string("b\xff", 2), 0), replica("c", 0)});
  v2::GetLoadedReplicasResponse odd = page(controller, true, std::nullopt, 2);
  ASSERT_EQ(odd.replicas_size(), 2);
  // The last entry served has index 1, written as 0 and then 1; the next page starts at index 2,
  // which is c.
  EXPECT_EQ(odd.page_info().next_page_token(), "01");
  v2::GetLoadedReplicasResponse after = page(controller, true, odd.page_info().next_page_token(), 2);
  ASSERT_EQ(after.replicas_size(), 1);
  EXPECT_EQ(after.replicas(0).artifact_id(), "c");
}

// Covers the decimal offset mode, where the token is the index of the next entry to serve rather
// than of the last one served: after the first 100 of 150 it is "100".
TEST_F(StatusControllerTest, OffsetPagingAndFilters) {
  std::vector<Record> records;
  for (int i = 0; i < 150; ++i) records.push_back(replica(absl::StrCat("x", i), i % 2 ? 1 : -1));
  store_.set_replicas(records);
  // References are looked up by the replica's key, so the record's own key is used; process 42
  // must then show up both in the count and in the list of pids.
  refs_.add_ref(records[0].key, 42);
  StatusController controller = make();

  v2::GetLoadedReplicasResponse first = page(controller, false, std::nullopt);
  ASSERT_EQ(first.replicas_size(), 100);
  EXPECT_EQ(first.page_info().next_page_token(), "100");
  EXPECT_EQ(first.replicas(0).ref_count(), 1);
  ASSERT_EQ(first.replicas(0).pids_size(), 1);
  EXPECT_EQ(first.replicas(0).pids(0), 42);
  // The replica's own last access (7.5 s), truncated to whole seconds.
  EXPECT_EQ(first.replicas(0).last_access_ts().seconds(), 7);
  EXPECT_EQ(first.replicas(0).last_access_ts().nanos(), 0);

  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<uint32_t> size;
    int count;
    const char* next;
  };
  // An offset past the end gives an empty last page, not an error. Size 0 serves nothing and hands
  // back the same offset, 7 + 0 = 7, unlike the cursor mode, which serves one entry. In the last
  // row 10 + 4294967295 is 4294967305, which would wrap to 9 in 32 bits; the sum has to be wider
  // for the remaining 140 entries to be served.
  const Case cases[] = {
      {"last page", "100", 100, 50, ""}, {"past the end", "200", 100, 0, ""},
      {"size 0", "7", 0, 0, "7"},        {"size 0 at the start", "0", 0, 0, "0"},
      {"empty token", "", 10, 10, "10"}, {"end past 32 bits", "10", 4294967295u, 140, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::GetLoadedReplicasResponse got = page(controller, false, c.token, c.size);
    EXPECT_EQ(got.replicas_size(), c.count);
    EXPECT_EQ(got.page_info().next_page_token(), c.next);
  }

  RpcContext context("GetLoadedReplicas", &server_context_, false);
  v2::GetLoadedReplicasRequest cpu_only;
  // A filter of -1 selects the replicas without a GPU, here the even indexes. Of those, 30 ids
  // contain "x1": x10 to x18 and x100 to x148.
  cpu_only.set_device_id_filter(-1);
  cpu_only.set_artifact_id_filter("x1");
  // Larger than the whole list, so all matches fit on one page and the total, which is counted
  // after filtering, must equal the number of entries returned.
  cpu_only.mutable_pagination()->set_page_size(1000);
  v2::GetLoadedReplicasResponse filtered;
  ASSERT_TRUE(controller.get_loaded_replicas(context, cpu_only, filtered, false).ok());
  for (const auto& r : filtered.replicas()) {
    EXPECT_EQ(r.device_id(), -1);
    EXPECT_NE(r.artifact_id().find("x1"), std::string::npos);
  }
  // Without this the loop above would also pass on an empty answer.
  EXPECT_GT(filtered.replicas_size(), 0);
  EXPECT_EQ(filtered.page_info().total_size(), static_cast<uint32_t>(filtered.replicas_size()));

  store_.set_replicas({});
  v2::GetLoadedReplicasResponse empty = page(controller, false, std::nullopt);
  EXPECT_EQ(empty.page_info().total_size(), 0u);
  EXPECT_TRUE(empty.page_info().has_next_page_token());
  EXPECT_EQ(empty.page_info().next_page_token(), "");
}

// Each mode reads back the tokens it writes and nothing else: junk, numbers in another form and
// values out of range are refused, the answer holding no page, instead of being read as some
// position (the first page for junk, a value wrapped to 32 bits for one past them).
TEST_F(StatusControllerTest, APageTokenTheDaemonDidNotIssueIsRefused) {
  std::vector<Record> records;
  for (int i = 0; i < 20; ++i) records.push_back(replica(absl::StrCat("cgid:", 1000 + i), 0));
  store_.set_replicas(records);
  StatusController controller = make();
  const std::string megabyte(1 << 20, 'x');
  struct Case {
    const char* name;
    bool cursor;
    std::string token;
  };
  // Several numbers would land on a real position if they were cut to size: 18446744073709551616
  // is 2^64 and wraps to 0, 4294967396 wraps to 100 in 32 bits, 04294967297 to index 1, and device
  // 4294967296 to device 0. The forms are also kept apart by mode: "07" is a valid position for
  // the cursor mode but not an offset, and "7" is a valid offset but not a cursor.
  const Case cases[] = {
      {"offset junk", false, "zz"},
      {"offset 1 MiB", false, megabyte},
      {"offset negative", false, "-1"},
      {"offset past 64 bits", false, "18446744073709551616"},
      {"offset past 32 bits", false, "4294967396"},
      {"offset with a blank", false, " 7"},
      {"offset with a leading zero", false, "07"},
      {"offset with trailing text", false, "7x"},
      {"offset as a cursor key", false, R"({"artifact_id":"cgid:1000","device_id":0})"},
      {"cursor junk", true, "abc"},
      {"cursor 1 MiB", true, megabyte},
      {"cursor negative", true, "-1"},
      {"cursor past 64 bits", true, "18446744073709551616"},
      {"cursor JSON number", true, "5"},
      {"cursor offset form", true, "7"},
      {"cursor bare zero", true, "0"},
      {"cursor position with a leading zero", true, "005"},
      {"cursor position past 32 bits", true, "04294967297"},
      {"cursor member of the wrong type", true, R"({"artifact_id":1,"device_id":0})"},
      {"cursor member missing", true, R"({"artifact_id":"cgid:1000"})"},
      {"cursor member added", true, R"({"artifact_id":"cgid:1000","device_id":0,"x":1})"},
      {"cursor device past 32 bits", true, R"({"artifact_id":"cgid:1000","device_id":4294967296})"},
      // Past the document bounds: never parsed (its tree would take about 28 times its size).
      {"cursor past the document bounds", true,
       R"({"artifact_id":"cgid:1019","device_id":0,"x":[)" +
           absl::StrJoin(std::vector<std::string>(700000, "{}"), ",") + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::GetLoadedReplicasRequest request;
    // The request is built by hand because page() expects every call to succeed.
    request.mutable_pagination()->set_page_token(c.token);
    v2::GetLoadedReplicasResponse response;
    RpcContext context("GetLoadedReplicas", &server_context_, false);
    const grpc::Status status =
        controller.get_loaded_replicas(context, request, response, c.cursor);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "page_token was not issued by this daemon: pass next_page_token of the previous "
              "page, or no token for the first page");
    EXPECT_EQ(response.replicas_size(), 0);
  }
  // Every token either mode issues is read back: paging through the whole list, page by page.
  for (const bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "cursor" : "offset");
    std::vector<std::string> seen;
    std::optional<std::string> token;
    // Twenty entries at 7 a page take three pages of 7, 7 and 6. The bound of 10 ends the loop
    // even if a token failed to advance, and the size check below would then report the repeats.
    for (int pages = 0; pages < 10; ++pages) {
      v2::GetLoadedReplicasResponse got = page(controller, cursor, token, 7);
      for (const auto& r : got.replicas()) seen.push_back(r.artifact_id());
      if (got.page_info().next_page_token().empty()) break;
      token = got.page_info().next_page_token();
    }
    // Sorting makes the comparison independent of the order in which a mode serves the entries.
    // The ids are distinct, so equal size and equal content mean that none was skipped or served
    // twice.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(seen[i], records[i].artifact_id);
  }
}

// A replica on both a GPU and the CPU is counted once per residency, in entries and in bytes: m
// gives 2 entries and 200 bytes, n adds 1 and 10, for totals of 3 and 210.
TEST_F(StatusControllerTest, DetailedStatusListsEachResidencyAndSurvivesFailedGpuQueries) {
  Record both = replica("m", 1, /*cpu=*/true);
  both.size_bytes = 100;
  Record lost = replica("n", 2);
  store_.set_replicas({both, lost});
  store_.set_gpu_memory(1, uint64_t{1000}, uint64_t{400});
  // The total cannot be read for this device but the free bytes can. The device must still be
  // listed, with used memory 0 instead of 0 - 5.
  store_.set_gpu_memory(2, absl::InternalError("query failed"), uint64_t{5});
  // The byte counter is at the unsigned 64-bit maximum while the response field is signed. The
  // answer has to stop at INT64_MAX; a plain conversion would turn it into -1.
  store_.set_transfer_stats({3, ~uint64_t{0}, 0});
  StatusController controller = make();
  RpcContext context("GetDetailedStatus", &server_context_, false);
  v2::GetDetailedStatusResponse response;
  ASSERT_TRUE(controller.get_detailed_status(context, {}, response).ok());

  ASSERT_EQ(response.gpu_devices_size(), 2);
  EXPECT_EQ(response.gpu_devices(0).device_id(), 1);
  EXPECT_EQ(response.gpu_devices(0).used_memory_bytes(), 600);
  EXPECT_EQ(response.gpu_devices(1).total_memory_bytes(), 0);
  EXPECT_EQ(response.gpu_devices(1).used_memory_bytes(), 0);
  ASSERT_EQ(response.cpu_replicas_size(), 1);
  EXPECT_EQ(response.cpu_replicas(0).location(), v2::MEMORY_LOCATION_PAGEABLE_CPU);
  EXPECT_EQ(response.gpu_devices(0).loaded_replicas(0).location(), v2::MEMORY_LOCATION_GPU);
  // Both times are the replica's own (loaded at 3.99 s, last used at 7.5 s), truncated.
  for (const v2::ReplicaInfo* info :
       {&response.cpu_replicas(0), &response.gpu_devices(0).loaded_replicas(0)}) {
    EXPECT_EQ(info->loaded_timestamp(), 3);
    EXPECT_EQ(info->last_access_timestamp(), 7);
  }
  EXPECT_EQ(response.total_replicas_loaded(), 3);
  EXPECT_EQ(response.total_artifact_size_bytes(), 210);
  EXPECT_TRUE(response.communication_info().enabled());
  EXPECT_EQ(response.communication_info().total_bytes_transferred(), INT64_MAX);
}

// ClearMem leaves a replica that a client maps to that client, and the store lists it no more:
// the memory its export holds is still reported, where it is, until the client lets go, never
// a total of 0 while it is held. A replica the store still lists is counted once.
TEST_F(StatusControllerTest, DetailedStatusCountsWhatClientsStillHold) {
  testing::FakeReplicaExports exports;
  testing::FakeUseLeases leases;
  LifecycleKernel kernel("daemon-a");
  HandleLeaseRegistry registry(&exports, &leases, &kernel, {});
  store::loading::ReplicaKey host;
  host.artifact_id = "mi2:host";
  host.device = {store::DeviceKey::Kind::kCpu, -1, ""};
  store::loading::ReplicaKey gpu;
  gpu.artifact_id = "mi2:gpu";
  gpu.device = {store::DeviceKey::Kind::kGpu, 1, "GPU-1"};
  // The GPU export takes its size from the fake, while the host export is sized by the 4096 bytes
  // passed with its memfd. Distinct sizes make it visible which export a reported number came
  // from.
  exports.set_size(gpu, 3000);
  const int memfd = memfd_create("status-held", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(ftruncate(memfd, 4096), 0);
  absl::StatusOr<std::string> host_token =
      registry.mint_cpu_memfd_lease(host, getpid(), {memfd, 4096, 0}, std::vector<uint32_t>{0});
  ASSERT_TRUE(host_token.ok()) << host_token.status();
  absl::StatusOr<std::string> gpu_token = registry.mint_cuda_ipc_lease(gpu, getpid());
  ASSERT_TRUE(gpu_token.ok()) << gpu_token.status();
  // Must be set before make() copies the pointer into the Config. The registry is declared ahead
  // of the controller, so it outlives it.
  handle_leases_ = &registry;
  store_.set_gpu_memory(1, uint64_t{1000}, uint64_t{400});
  StatusController controller = make();
  auto status = [&] {
    RpcContext context("GetDetailedStatus", &server_context_, false);
    v2::GetDetailedStatusResponse response;
    EXPECT_TRUE(controller.get_detailed_status(context, {}, response).ok());
    return response;
  };

  store_.set_replicas({});  // after ClearMem
  v2::GetDetailedStatusResponse cleared = status();
  ASSERT_EQ(cleared.cpu_replicas_size(), 1);
  EXPECT_EQ(cleared.cpu_replicas(0).artifact_id(), "mi2:host");
  EXPECT_EQ(cleared.cpu_replicas(0).artifact_size_bytes(), 4096);
  EXPECT_EQ(cleared.cpu_replicas(0).location(), v2::MEMORY_LOCATION_PAGEABLE_CPU);
  ASSERT_EQ(cleared.gpu_devices_size(), 1);
  EXPECT_EQ(cleared.gpu_devices(0).device_id(), 1);
  EXPECT_EQ(cleared.gpu_devices(0).device_uuid(), "GPU-1");
  // The device is still queried for its memory although no listed replica lives on it: 1000 total
  // minus 400 free.
  EXPECT_EQ(cleared.gpu_devices(0).used_memory_bytes(), 600);
  ASSERT_EQ(cleared.gpu_devices(0).loaded_replicas_size(), 1);
  EXPECT_EQ(cleared.gpu_devices(0).loaded_replicas(0).artifact_size_bytes(), 3000);
  EXPECT_EQ(cleared.total_replicas_loaded(), 2);
  // 4096 for the host export plus 3000 for the GPU export.
  EXPECT_EQ(cleared.total_artifact_size_bytes(), 7096);

  // Still listed (another GPU UUID form of the same key included): counted once, as listed.
  Record listed_host = replica("mi2:host", -1, /*cpu=*/true);
  // The whole key is replaced because replica() sets no device kind, and the listed entry has to
  // match the key under which the export is held.
  listed_host.key = host;
  Record listed_gpu = replica("mi2:gpu", 1);
  listed_gpu.key = gpu;
  listed_gpu.key.device.uuid.clear();
  store_.set_replicas({listed_host, listed_gpu});
  v2::GetDetailedStatusResponse listed = status();
  EXPECT_EQ(listed.cpu_replicas_size(), 1);
  ASSERT_EQ(listed.gpu_devices_size(), 1);
  EXPECT_EQ(listed.gpu_devices(0).loaded_replicas_size(), 1);
  EXPECT_EQ(listed.total_replicas_loaded(), 2);
  // Twice the 10 bytes of replica(): for a listed replica the store's size counts, not the
  // export's. Counting both would give 20 + 7096.
  EXPECT_EQ(listed.total_artifact_size_bytes(), 20);

  // The client lets go: nothing is held any more.
  store_.set_replicas({});
  ASSERT_TRUE(registry.release(*host_token).ok());
  ASSERT_TRUE(registry.release(*gpu_token).ok());
  v2::GetDetailedStatusResponse released = status();
  EXPECT_EQ(released.total_replicas_loaded(), 0);
  EXPECT_EQ(released.total_artifact_size_bytes(), 0);
  close(memfd);
}

// The answer is one picture of the daemon even while loads change it: a replica registered for
// peers after the listing does not turn `enabled` on for the replicas reported, and a pool drawn
// on meanwhile still adds up to its total.
TEST_F(StatusControllerTest, DetailedStatusReadsTheListingAndThePoolTwice) {
  config_pool_bytes_ = 1000;
  store_.set_available_bytes(600);
  store_.draw_on_pool_per_reading(100);
  store_.set_replicas({replica("m", -1, /*cpu=*/true)});
  // Same artifact and same key as the replica listed first; the registration flag alone differs,
  // so it shows which listing a reported value was taken from.
  Record registered = replica("m", -1, /*cpu=*/true);
  registered.registered_for_comm = true;
  store_.set_replicas_after_next_listing({registered});
  StatusController controller = make();
  RpcContext context("GetDetailedStatus", &server_context_, false);
  v2::GetDetailedStatusResponse response;
  ASSERT_TRUE(controller.get_detailed_status(context, {}, response).ok());

  ASSERT_EQ(response.cpu_replicas_size(), 1);
  EXPECT_FALSE(response.cpu_replicas(0).is_registered_for_comm());
  EXPECT_TRUE(response.communication_info().enabled());  // from the second listing
  const v2::MemoryPoolInfo& pool = response.memory_pool_info();
  EXPECT_EQ(pool.total_size_bytes(), 1000);
  EXPECT_EQ(pool.available_bytes(), 600);
  EXPECT_EQ(pool.allocated_bytes(), 500);  // the total minus a second reading
}

}  // namespace
}  // namespace marrowgate::daemon
