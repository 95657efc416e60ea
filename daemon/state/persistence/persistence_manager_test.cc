/*
 * Drives the persistence manager through its public calls: a test prepares sources, a log or a
 * fake global store, calls start(), and reads the returned task, the queries or what the fake
 * recorded. manager() builds the manager from the fixture's fields when there is none, so
 * chunk_bytes_, with_storage_, with_client_ and the log are set before the first call, and a test
 * that changes them later drops the old manager with manager_.reset(). start() answers in two ways
 * that the tests keep apart: an error status when no task is made, or an OK result whose task may
 * already have failed.
 */
#include "daemon/state/persistence/persistence_manager.h"

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "daemon/state/persistence/persistence_paths.h"
#include "daemon/state/testing/persistence_fixture.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace components = store::components;
using store::RequirementLevel;
using testing::PersistenceFixture;

constexpr uint64_t kMiB = 1024 * 1024;

class PersistenceManagerTest : public PersistenceFixture {
 protected:
  // Sources of any size, without bytes.
  void resolve_sizes(uint64_t size) {
    // The resolver belongs to the current manager, so this is called again after each
    // manager_.reset(). The call itself builds the manager, which fixes the fixture's settings and
    // replays the log at that point.
    manager().set_source_resolver(
        [size](const std::string& id) -> absl::StatusOr<PersistenceSource> {
          // The source id, the second field, stays empty so that the manager has to fill it in.
          // The size is captured by value because the lambda outlives this call.
          return PersistenceSource{id, "", size, std::nullopt};
        });
  }
};

TEST_F(PersistenceManagerTest, ShardsFollowTheLayoutAndTheChunks) {
  // The length of chunks_per_shard is the expected number of shards, and its sum the expected
  // number of chunks.
  struct Case {
    const char* name;
    uint64_t chunk;
    uint64_t size;
    int32_t layout;
    std::vector<size_t> chunks_per_shard;
  };
  // 10 MiB in 3 chunks fits pieces of 4 MiB: 4 + 4 + 2. In the sharded 300 MiB case, 300 / 4 = 75
  // chunks are split as 64 + 11, so the first shard covers 64 * 4 = 256 MiB and the last one the
  // remaining 44 MiB. The unsharded layout keeps all 1024 / 256 = 4 chunks in one shard, where the
  // sharded one makes four shards of the same chunks.
  const Case cases[] = {
      {"auto_small_one_shard", 0, 10 * kMiB, policy_layout::kAuto, {3}},
      {"unsharded_large", 256 * kMiB, 1024 * kMiB, policy_layout::kUnsharded, {4}},
      {"sharded_one_chunk_each", 256 * kMiB, 1024 * kMiB, policy_layout::kSharded, {1, 1, 1, 1}},
      {"sharded_4mib_chunks", 4 * kMiB, 300 * kMiB, policy_layout::kSharded, {64, 11}},
      {"auto_at_128mib_groups", 4 * kMiB, 128 * kMiB, policy_layout::kAuto, {32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk size is taken when the manager is built, so the old one has to go before
    // chunk_bytes_ changes.
    manager_.reset();
    chunk_bytes_ = c.chunk;
    resolve_sizes(c.size);
    absl::StatusOr<PersistenceTaskState> task = manager().start(
        "a", policy(RequirementLevel::kNone, RequirementLevel::kNone, c.layout), "");
    ASSERT_TRUE(task.ok()) << task.status();
    ASSERT_EQ(task->shards.size(), c.chunks_per_shard.size());
    // Running totals over the shards seen so far: the byte and the chunk at which the next shard
    // must begin. Together they rule out gaps, overlaps and reordered shards.
    uint64_t next = 0;
    uint32_t next_chunk = 0;
    for (size_t i = 0; i < task->shards.size(); ++i) {
      const PersistenceShardState& s = task->shards[i];
      EXPECT_EQ(s.shard_idx, i);
      EXPECT_EQ(s.shard_id, absl::StrCat("a:", i));
      EXPECT_EQ(s.byte_range_start, next);  // contiguous
      EXPECT_EQ(s.size_bytes, s.byte_range_length);
      ASSERT_EQ(s.chunk_ids.size(), c.chunks_per_shard[i]);
      // Chunk ids count through the whole artifact and do not restart in each shard: with 64 + 11
      // chunks the second shard begins at id 64.
      EXPECT_EQ(s.chunk_ids.front(), next_chunk);
      EXPECT_EQ(s.content_digest, persistence_paths::shard_content_digest(
                                      "a", s.shard_idx, s.byte_range_start, s.byte_range_length));
      next += s.size_bytes;
      next_chunk += static_cast<uint32_t>(s.chunk_ids.size());
    }
    // Contiguous ranges alone would still allow a short tail; the sum shows that the last shard
    // reaches the end of the artifact.
    EXPECT_EQ(next, c.size);
  }
  // The range digest is the SHA-256 of the range's text, not of bytes.
  const std::vector<uint8_t> digest = common::sha256("a:0:0:10", 8);
  EXPECT_EQ(persistence_paths::shard_content_digest("a", 0, 0, 10),
            common::to_lower_hex(digest.data(), digest.size()));
}

TEST_F(PersistenceManagerTest, PlacementFailuresFallBackToLocalTargets) {
  // plan_error is what the fake store answers to the placement request; state, last_error and
  // degraded_reason are what the new task must then show. The last two fields have defaults, so
  // only the cases without a client or a node label name them.
  struct Case {
    const char* name;
    RequirementLevel remote;
    absl::Status plan_error;  // OK: a degraded plan with an empty reason
    int32_t state;
    const char* last_error;
    const char* degraded_reason;
    int32_t placement;
    bool client = true;
    const char* node_label = "local";
  };
  // The remote requirement decides what a failed placement does to the task. kNone stays pending
  // and keeps the error in last_error, kMay stays pending and records nothing, kShould stays
  // pending with the error as degraded_reason, and kMust fails the task. For kMust a plan that
  // arrives but is marked degraded also counts as a failure, with a fixed text in place of its
  // empty reason.
  const Case cases[] = {
      {"none_keeps_error", RequirementLevel::kNone, absl::UnavailableError("down"),
       persistence_state::kPending, "down", "", placement_policy::kLocalOnly},
      {"no_client", RequirementLevel::kMust, absl::UnavailableError("unused"),
       persistence_state::kFailed, "global store unavailable", "", placement_policy::kReplicated,
       false},
      {"no_node_label", RequirementLevel::kShould, absl::UnavailableError("unused"),
       persistence_state::kPending, "", "local node id unavailable for placement",
       placement_policy::kReplicated, true, ""},
      {"may_ignores", RequirementLevel::kMay, absl::UnavailableError("down"),
       persistence_state::kPending, "", "", placement_policy::kReplicated},
      {"should_degrades", RequirementLevel::kShould, absl::UnavailableError("down"),
       persistence_state::kPending, "", "down", placement_policy::kReplicated},
      {"must_fails", RequirementLevel::kMust, absl::UnavailableError("down"),
       persistence_state::kFailed, "down", "", placement_policy::kReplicated},
      {"must_degraded_plan", RequirementLevel::kMust, absl::OkStatus(), persistence_state::kFailed,
       "placement_plan_degraded", "", placement_policy::kReplicated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    // A new fake for each case, so that a failure or plan set for one case does not answer the
    // next.
    client_ = std::make_shared<components::testing::FakeGlobalStoreClient>();
    with_client_ = c.client;
    // 16 bytes make a single shard, which the target checks below rely on.
    resolve_sizes(16);
    if (c.plan_error.ok()) {
      components::PlacementPlanRecord plan;
      plan.plan_id = "gs-plan";
      plan.degraded = true;
      client_->set_placement_plan(plan);
    } else {
      client_->fail_operation("plan_placement", c.plan_error);
    }
    manager().set_node_label(c.node_label);
    // The capture has to exist before start(), since the fallback line is logged during that call.
    common::memory::testing::LogCapture capture;
    absl::StatusOr<PersistenceTaskState> task =
        manager().start("a", policy(RequirementLevel::kNone, c.remote), "");
    ASSERT_TRUE(task.ok());
    // The status expected in the log, chosen in order of precedence: a missing client hides
    // everything else, then an empty node label, and only then does the store's own answer count.
    // That is why the "unused" errors of the first two kinds never show up.
    const absl::Status why =
        !c.client            ? absl::FailedPreconditionError("global store unavailable")
        : *c.node_label == 0 ? absl::FailedPreconditionError("local node id unavailable for placement")
                             : c.plan_error;
    // One fallback line for each failed placement, whatever the requirement. The degraded plan
    // leaves why OK and must log none, because the request itself succeeded.
    EXPECT_EQ(capture.count(absl::StrCat("persistence.plan.fallback: artifact_id=a status=",
                                         why.ToString())),
              why.ok() ? 0 : 1)
        << capture.text();
    EXPECT_EQ(task->state, c.state);
    EXPECT_EQ(task->last_error, c.last_error);
    EXPECT_EQ(task->degraded_reason, c.degraded_reason);
    EXPECT_EQ(task->placement_policy, c.placement);
    // Even a task that failed in placement keeps its shard with one local target, so the fallback
    // is applied whether or not the requirement then fails the task.
    ASSERT_EQ(task->shards.size(), 1u);
    ASSERT_EQ(task->shards[0].targets.size(), 1u);
    EXPECT_EQ(task->shards[0].targets[0].node_id, "local");
    EXPECT_FALSE(task->shards[0].targets[0].is_shared_disk);
  }
}

TEST_F(PersistenceManagerTest, PlanTargetsReplaceTheShardsAndUnknownShardsAreIgnored) {
  // 512 MiB in chunks of 256 MiB, sharded, gives two shards with the indexes 0 and 1.
  chunk_bytes_ = 256 * kMiB;
  resolve_sizes(512 * kMiB);
  components::PlacementPlanRecord plan;
  plan.plan_id = "gs-plan-7";
  components::ShardPlacementRecord first;
  first.shard.shard_idx = 0;
  // An id unlike the manager's own "a:0", to show that the plan's shard id replaces it.
  first.shard.shard_id = "renamed:0";
  first.targets.push_back(
      {"node-b", "lease-1", static_cast<global_store::v1::PlacementTargetState>(1), ""});
  // Index 7 matches neither shard. The placement must be dropped, neither adding a shard nor
  // moving its target to another one.
  components::ShardPlacementRecord stray;
  stray.shard.shard_idx = 7;
  stray.targets.push_back(
      {"node-z", "", static_cast<global_store::v1::PlacementTargetState>(1), ""});
  plan.placements = {first, stray};
  client_->set_placement_plan(plan);
  // kMay for the shared disk is enough to add a shared-disk target to each shard, next to the
  // remote placement.
  absl::StatusOr<PersistenceTaskState> task = manager().start(
      "a", policy(RequirementLevel::kMay, RequirementLevel::kShould, policy_layout::kSharded), "");
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->plan_id, "gs-plan-7");
  EXPECT_EQ(task->task_id, "persist-0000000000000001");
  ASSERT_EQ(task->shards.size(), 2u);
  EXPECT_EQ(task->shards[0].shard_id, "renamed:0");
  ASSERT_EQ(task->shards[0].targets.size(), 2u);  // the plan's, then the shared-disk target
  EXPECT_EQ(task->shards[0].targets[0].node_id, "node-b");
  EXPECT_TRUE(task->shards[0].targets[1].is_shared_disk);
  // The plan says nothing of shard 1, so a partial plan is filled up shard by shard and does not
  // fail the task.
  ASSERT_EQ(task->shards[1].targets.size(), 2u);  // the local fallback, then the shared disk
  EXPECT_EQ(task->shards[1].targets[0].node_id, "local");
}

TEST_F(PersistenceManagerTest, NoSourceMeansNoTask) {
  // These cases use the manager's own lookup in the store, as no resolver is set until the end of
  // the test.
  struct Case {
    const char* name;
    int memory_state;  // 0: no replica at all
    const char* message;
    const char* bytes = "bytes";
  };
  const Case cases[] = {
      {"loaded_but_empty", 4,
       "no stable DRAM replica or active lease for artifact: stable DRAM replica size is 0", ""},
      {"no_replica", 0,
       "no stable DRAM replica or active lease for artifact: stable DRAM replica not found for "
       "artifact"},
      {"loading", 3,
       "no stable DRAM replica or active lease for artifact: stable DRAM replica is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the replica of the case before; "no_replica" depends on it, since "loaded_but_empty"
    // has just put one.
    store_->remove("a");
    if (c.memory_state != 0) {
      store_->put("a", c.bytes);
      store_->set_memory_state("a", c.memory_state);
    }
    absl::StatusOr<PersistenceTaskState> task =
        manager().start("a", policy(RequirementLevel::kMust), "");
    EXPECT_TRUE(absl::IsFailedPrecondition(task.status())) << task.status();
    EXPECT_EQ(std::string(task.status().message()), c.message);
    // A refused start leaves no trace: the artifact has no latest task, not even a failed one.
    EXPECT_FALSE(manager().query_latest_for_artifact("a").has_value());
  }
  // A resolver's source counts, and its empty source id becomes the artifact id.
  resolve_sizes(16);
  absl::StatusOr<PersistenceTaskState> task = manager().start("a", {}, "");
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->source_artifact_id, "a");
}

// Tasks not yet finished are bounded as the other client tables are: a caller holds a quarter of
// the bound and the callers together the bound (a remote host and the daemon get none of the
// reserve). A start that makes no task, or a task failed at its creation, holds no place; a task
// that ends gives its caller's place back.
TEST_F(PersistenceManagerTest, UnfinishedTasksAreBoundedPerCallerAndInAll) {
  log_.clear();           // no log: a thousand starts without a sync each
  with_storage_ = false;  // a shared-disk MUST task fails at its creation
  // Two ways to end without an unfinished task: "none" has no source, so start() returns an error
  // and makes no task, while any other id resolves and gets as far as a task.
  manager().set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
    if (id == "none") return absl::FailedPreconditionError("no source");
    return PersistenceSource{id, "", 16, std::nullopt};
  });
  constexpr uint64_t kShare = PersistenceManager::kMaxUnfinishedTasks / 4;
  auto host = [](int i) { return ShareOwner::remote_host(absl::StrCat("10.0.0.", i)); };
  // Runs kShare + 1 = 257 times on purpose. If a refused start or a task failed at creation kept a
  // place, host 1 would use up its 256 and the last round would be refused.
  for (uint64_t i = 0; i <= kShare; ++i) {
    EXPECT_TRUE(absl::IsFailedPrecondition(manager().start("none", {}, "", host(1)).status()));
    absl::StatusOr<PersistenceTaskState> failed =
        manager().start("a", policy(RequirementLevel::kMust), "", host(1));
    ASSERT_TRUE(failed.ok()) << failed.status();
    ASSERT_EQ(failed->state, persistence_state::kFailed);
  }
  // Uses artifact "b", which no earlier start names, so that the query after the refusals can show
  // that they recorded nothing. Returns the message because the per-caller and the overall bound
  // differ only there.
  auto refused = [&](const ShareOwner& caller) {
    absl::StatusOr<PersistenceTaskState> task = manager().start("b", {}, "", caller);
    EXPECT_TRUE(absl::IsResourceExhausted(task.status())) << task.status();
    return std::string(task.status().message());
  };
  std::vector<std::string> started;
  // Four hosts with 256 tasks each fill the bound of 1024 exactly.
  for (int h = 1; h <= 4; ++h) {
    for (uint64_t i = 0; i < kShare; ++i) {
      absl::StatusOr<PersistenceTaskState> task = manager().start("a", {}, "", host(h));
      ASSERT_TRUE(task.ok()) << task.status();
      started.push_back(task->task_id);
    }
    // Asked while only host 1 holds places, 256 of 1024, so the refusal can come only from the
    // caller's own share.
    if (h == 1) {
      EXPECT_EQ(refused(host(1)),
                "unfinished persistence task capacity exceeded for host=10.0.0.1: 256 entries per "
                "host, a quarter of the 1024");
    }
  }
  // Host 5 holds nothing, so its share is free and only the overall bound can refuse it. The
  // daemon is refused alike.
  EXPECT_EQ(refused(host(5)), "unfinished persistence task capacity exceeded");
  EXPECT_EQ(refused(ShareOwner::daemon()), "unfinished persistence task capacity exceeded");
  EXPECT_FALSE(manager().query_latest_for_artifact("b").has_value());

  // Ending the tasks frees both counts: host 5 needs a place in all, and host 1 also needs one in
  // its own share.
  for (const std::string& id : started) run_to_end(id);
  EXPECT_TRUE(manager().start("b", {}, "", host(5)).ok());
  EXPECT_TRUE(manager().start("b", {}, "", host(1)).ok());
}

// Tasks the log replays unfinished hold their places in all until they end.
TEST_F(PersistenceManagerTest, ReplayedUnfinishedTasksCountInAll) {
  // As many tasks as the overall bound allows, so the replay alone fills it.
  std::vector<PersistenceTaskState> unfinished(PersistenceManager::kMaxUnfinishedTasks);
  for (size_t i = 0; i < unfinished.size(); ++i) {
    unfinished[i].task_id = absl::StrFormat("persist-%016x", i + 1);
    unfinished[i].artifact_id = "a";
    unfinished[i].state = persistence_state::kPending;
  }
  // The log must be written before resolve_sizes(), whose call to manager() builds the manager and
  // replays it.
  write_log(unfinished);
  resolve_sizes(16);
  const ShareOwner host = ShareOwner::remote_host("10.0.0.1");
  absl::StatusOr<PersistenceTaskState> refused = manager().start("b", {}, "", host);
  EXPECT_TRUE(absl::IsResourceExhausted(refused.status())) << refused.status();
  // The overall message, not the one for a host: the caller has started nothing itself, and the
  // replayed tasks are not charged to it.
  EXPECT_EQ(refused.status().message(), "unfinished persistence task capacity exceeded");
  // Ending a single replayed task is enough to let one new start in.
  run_to_end(unfinished.back().task_id);
  EXPECT_TRUE(manager().start("b", {}, "", host).ok());
}

// Finished tasks that hold only their outcome are kept up to a bound: past it the one that
// finished first is forgotten (asked for, it is unknown), whether the last finished in a tick or
// at its creation; an artifact whose tasks are all forgotten has no latest task. A task whose
// outcome the store has not yet taken is kept until it has.
TEST_F(PersistenceManagerTest, FinishedTasksPastTheBoundAreForgottenFirstFinishedFirst) {
  log_.clear();           // no log: four thousand tasks without a sync each
  with_storage_ = false;  // a shared-disk MUST task fails at its creation
  resolve_sizes(16);
  // The count is far beyond the number of reports this test can make, so every report fails until
  // the entry is replaced below.
  client_->fail_operation("report_persistence_status", absl::UnavailableError("down"), 1 << 30);
  const uint64_t bound = PersistenceManager::kMaxFinishedTasks;
  const uint64_t share = PersistenceManager::kMaxUnfinishedTasks / 4;
  std::vector<std::string> finished;
  while (finished.size() < bound) {  // in batches within the bound of tasks not yet finished
    // One batch is at most 4 * share tasks, the whole bound of unfinished ones. It must be run to
    // its end before the next batch can start.
    std::vector<std::string> batch;
    for (int h = 1; h <= 4; ++h) {
      for (uint64_t i = 0; i < share && finished.size() + batch.size() < bound; ++i) {
        // The very first task is the only one of artifact "z". Once it is forgotten, "z" must have
        // no latest task, while "a" still has many.
        absl::StatusOr<PersistenceTaskState> task =
            manager().start(finished.empty() && batch.empty() ? "z" : "a", {}, "",
                            ShareOwner::remote_host(absl::StrCat("10.0.0.", h)));
        ASSERT_TRUE(task.ok()) << task.status();
        batch.push_back(task->task_id);
      }
    }
    // Run in the order of their starts, so that finished lists the tasks in the order in which
    // they are to be forgotten.
    for (const std::string& id : batch) run_to_end(id);
    finished.insert(finished.end(), batch.begin(), batch.end());
  }
  // Makes a task that is finished when start() returns: kMust for the shared disk without a
  // storage path. No tick takes part, which tests trimming at creation.
  auto finish_at_creation = [&] {
    absl::StatusOr<PersistenceTaskState> failed =
        manager().start("b", policy(RequirementLevel::kMust), "");
    EXPECT_TRUE(failed.ok() && failed->state == persistence_state::kFailed) << failed.status();
  };
  // Now bound + 1 tasks are finished, one too many, yet none may go while its outcome is
  // unreported.
  finish_at_creation();
  EXPECT_TRUE(manager().query_task(finished[0]).has_value());  // its outcome is still owed

  client_->fail_operation("report_persistence_status", absl::OkStatus(), 1);  // the store is back
  tick();
  tick();  // a terminal report goes again once an interval (two ticks)
  // Only the oldest goes: bound + 1 less one is the bound again, so finished[1] stays.
  EXPECT_FALSE(manager().query_task(finished[0]).has_value());
  EXPECT_FALSE(manager().query_latest_for_artifact("z").has_value());
  EXPECT_TRUE(manager().query_task(finished[1]).has_value());

  // With the store back, the next finished task pushes out finished[1] at once, without a tick.
  finish_at_creation();
  EXPECT_FALSE(manager().query_task(finished[1]).has_value());
  EXPECT_TRUE(manager().query_task(finished[2]).has_value());
  absl::StatusOr<PersistenceTaskState> last = manager().start("a", {}, "");
  ASSERT_TRUE(last.ok()) << last.status();
  // The same step for a task that finishes in a tick: it pushes out finished[2] and no more.
  run_to_end(last->task_id);
  EXPECT_FALSE(manager().query_task(finished[2]).has_value());
  EXPECT_TRUE(manager().query_task(finished[3]).has_value());
  EXPECT_EQ(manager().query_latest_for_artifact("a")->task_id, last->task_id);
}

// The replay keeps what the run kept: past the bound the outcome-only tasks whose lines come first
// are forgotten, and the log is rewritten without them; a task that holds a shared-disk copy is
// kept, however old.
TEST_F(PersistenceManagerTest, TheReplayKeepsTheBoundOfFinishedTasksAndRewritesTheLog) {
  // Builds a successful task with one completed target. shared_disk alone decides whether the task
  // holds a shared-disk copy, and so is kept, or holds only its outcome and counts toward the
  // bound.
  auto finished = [](size_t n, bool shared_disk, const char* artifact = "a") {
    PersistenceTaskState t;
    t.task_id = absl::StrFormat("persist-%016x", n);
    t.artifact_id = artifact;
    t.state = persistence_state::kSuccess;
    PersistenceTargetState target;
    target.node_id = "local";
    target.is_shared_disk = shared_disk;
    target.state = target_state::kComplete;
    PersistenceShardState shard;
    shard.state = persistence_state::kSuccess;
    shard.targets.push_back(target);
    t.shards.push_back(shard);
    return t;
  };
  // The artifact's latest task is forgotten: the one before it is its latest then.
  std::vector<PersistenceTaskState> tasks{finished(1, true, "copied"),
                                          finished(2, false, "copied")};
  const uint64_t bound = PersistenceManager::kMaxFinishedTasks;
  // Together with tasks[1] these are bound + 1 outcome-only tasks, so exactly one is over, and
  // tasks[1] has the earliest line. tasks[0] is older still but does not count, because of its
  // shared-disk copy.
  for (uint64_t i = 0; i < bound; ++i) tasks.push_back(finished(i + 3, false));
  write_log(tasks);
  // The first manager() call replays the log and rewrites it, so the file may be read only after
  // this.
  EXPECT_TRUE(manager().query_task(tasks[0].task_id).has_value());
  EXPECT_EQ(manager().query_latest_for_artifact("copied")->task_id, tasks[0].task_id);
  EXPECT_FALSE(manager().query_task(tasks[1].task_id).has_value());
  EXPECT_TRUE(manager().query_task(tasks[2].task_id).has_value());
  EXPECT_TRUE(manager().query_task(tasks.back().task_id).has_value());
  std::ifstream log(log_);
  size_t lines = 0;
  for (std::string line; std::getline(log, line);) {
    ++lines;
    EXPECT_EQ(line.find(tasks[1].task_id), std::string::npos);
  }
  // The shared-disk task and the bound of outcome-only ones, one line each.
  EXPECT_EQ(lines, bound + 1);
}

TEST_F(PersistenceManagerTest, SharedDiskMustWithoutPathOrClusterFailsAtCreation) {
  struct Case {
    const char* name;
    bool storage;
    bool client;
    const char* last_error;
  };
  const Case cases[] = {
      {"no_storage_path", false, true, "storage_path_missing"},
      {"no_cluster_id", true, false, "cluster_id_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    with_storage_ = c.storage;
    with_client_ = c.client;
    resolve_sizes(0);  // never planned: the requirement check comes first
    // The meters live on across the cases while the manager is rebuilt, so the count is compared
    // with its value before the start.
    const double errors = meters_->counter_sum("mw_persist_errors_total");
    absl::StatusOr<PersistenceTaskState> task =
        manager().start("a", policy(RequirementLevel::kMust), "");
    ASSERT_TRUE(task.ok());
    EXPECT_EQ(task->state, persistence_state::kFailed);
    EXPECT_EQ(task->last_error, c.last_error);
    // No shards, because the task failed before planning. Had it been planned, the zero size would
    // have given another error, as the end of the test shows.
    EXPECT_TRUE(task->shards.empty());
    EXPECT_EQ(meters_->counter_sum("mw_persist_errors_total"), errors + 1);
  }
  // A zero-size source fails in planning.
  with_storage_ = with_client_ = true;
  manager_.reset();
  resolve_sizes(0);
  absl::StatusOr<PersistenceTaskState> empty = manager().start("a", {}, "");
  ASSERT_TRUE(empty.ok());
  // An empty source still makes a task, already failed and open to queries, unlike a source that
  // is not found, where start() itself returns an error.
  EXPECT_EQ(empty->state, persistence_state::kFailed);
  EXPECT_EQ(empty->last_error, "artifact total_size is 0");
}

// A second start is not merged with the pending first. Each gets its own id, counted up from 1,
// the later one becomes the artifact's latest, and the earlier one can still be found by id.
TEST_F(PersistenceManagerTest, TwoStartsOfOneArtifactAreTwoTasks) {
  resolve_sizes(16);
  absl::StatusOr<PersistenceTaskState> first = manager().start("a", {}, "");
  absl::StatusOr<PersistenceTaskState> second = manager().start("a", {}, "");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->task_id, "persist-0000000000000001");
  EXPECT_EQ(second->task_id, "persist-0000000000000002");
  EXPECT_EQ(manager().query_latest_for_artifact("a")->task_id, second->task_id);
  EXPECT_EQ(manager().query_task(first->task_id)->task_id, first->task_id);
  EXPECT_FALSE(manager().query_task("persist-0000000000000003").has_value());
}

// Durability is rebuilt from the log at start, so each case is a restored task.
TEST_F(PersistenceManagerTest, DurabilityNeedsEveryShardOnTheDiskOrOnOtherNodes) {
  auto task = [](const std::string& artifact, bool registered, uint8_t remote_requirement,
                 std::vector<std::vector<PersistenceTargetState>> shard_targets, int32_t state) {
    PersistenceTaskState t;
    // Numbers the tasks in the order in which the list below names them, since a braced list is
    // evaluated from left to right. The second "both" task is therefore later than the first.
    static int n = 0;
    t.task_id = absl::StrFormat("persist-%016x", ++n);
    t.artifact_id = artifact;
    t.persist_to_shared_disk = true;
    t.disk_location_registered = registered;
    t.remote_requirement = remote_requirement;
    t.state = state;
    for (auto& targets : shard_targets) {
      PersistenceShardState s;
      s.targets = std::move(targets);
      t.shards.push_back(std::move(s));
    }
    return t;
  };
  auto disk = [](int32_t state) {
    PersistenceTargetState t;
    t.node_id = "local";
    t.is_shared_disk = true;
    t.state = state;
    return t;
  };
  auto remote = [](const std::string& node, int32_t state) {
    PersistenceTargetState t;
    t.node_id = node;
    t.state = state;
    return t;
  };
  using namespace target_state;
  const int32_t ok = persistence_state::kSuccess;
  // Written before the first manager() call, which replays it. Besides the copies themselves two
  // fields matter: a disk copy counts only when its location is registered, and a remote copy only
  // when the remote requirement is not 0.
  write_log({
      task("no_shards", true, 3, {}, ok),
      task("unregistered", false, 0, {{disk(kComplete)}}, ok),
      task("disk", true, 0, {{disk(kComplete)}, {disk(kSkipped)}}, ok),
      task("disk_one_short", true, 0, {{disk(kComplete)}, {disk(kCopying)}}, ok),
      task("own_node", true, 3, {{remote("local", kComplete)}}, ok),
      task("remote_not_required", false, 0, {{remote("n2", kComplete)}}, ok),
      task("remote", false, 2, {{remote("n2", kComplete)}}, ok),
      task("both", true, 3, {{disk(kComplete), remote("n2", kComplete)}}, ok),
      // A later failed task keeps what an earlier one made durable.
      task("both", false, 3, {{disk(kFailed), remote("n2", kFailed)}}, persistence_state::kFailed),
  });
  struct Case {
    const char* artifact;
    bool any, disk_only, remote_only, both;
  };
  // A kSkipped shard counts as being on the disk like a kComplete one, a kCopying one does not,
  // and one such shard is enough to make the artifact not durable. A copy on "local", this node's
  // own label, is no remote copy. A task without shards is not durable, although none of its
  // shards is missing.
  const Case cases[] = {
      {"never_seen", false, false, false, false},
      {"no_shards", false, false, false, false},
      {"unregistered", false, false, false, false},
      {"disk", true, true, false, false},
      {"disk_one_short", false, false, false, false},
      {"own_node", false, false, false, false},
      {"remote_not_required", false, false, false, false},
      {"remote", true, false, true, false},
      {"both", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artifact);
    // The two flags demand the disk and the remote copy. With neither set either kind will do;
    // with both set both are needed, which only "both" meets.
    EXPECT_EQ(manager().is_artifact_durable(c.artifact, false, false), c.any);
    EXPECT_EQ(manager().is_artifact_durable(c.artifact, true, false), c.disk_only);
    EXPECT_EQ(manager().is_artifact_durable(c.artifact, false, true), c.remote_only);
    EXPECT_EQ(manager().is_artifact_durable(c.artifact, true, true), c.both);
  }
}

TEST_F(PersistenceManagerTest, NodeLabelAndConcurrencySettings) {
  manager().set_max_concurrency(0);
  // Zero is raised to 1, so the setting cannot stop all copying.
  EXPECT_EQ(manager().max_concurrency(), 1u);
  manager().set_node_label("node-a");
  resolve_sizes(16);
  absl::StatusOr<PersistenceTaskState> task =
      manager().start("a", policy(RequirementLevel::kMay, RequirementLevel::kMay), "");
  ASSERT_TRUE(task.ok());
  // The placement asked with this node as the source; its local targets name it.
  EXPECT_EQ(task->shards[0].targets[0].node_id, "node-a");
  EXPECT_EQ(task->shards[0].targets[1].node_id, "node-a");

  // A remote copy is registered with the concurrency set last, not with a default.
  manager().set_max_concurrency(3);
  components::PlacementPlanRecord plan;
  plan.plan_id = "gs-plan";
  components::ShardPlacementRecord elsewhere;
  elsewhere.targets.push_back(
      {"node-b", "", static_cast<global_store::v1::PlacementTargetState>(1), ""});
  plan.placements.push_back(elsewhere);
  client_->set_placement_plan(plan);
  absl::StatusOr<PersistenceTaskState> remote =
      manager().start("r", policy(RequirementLevel::kNone, RequirementLevel::kMust), "");
  ASSERT_TRUE(remote.ok()) << remote.status();
  // The copy has to be finished before the fake's replicas are read, because it is registered on
  // the way to success.
  EXPECT_EQ(run_to_end(remote->task_id).state, persistence_state::kSuccess);
  const std::vector<components::testing::FakeClusterRuntimeClient::Replica> registered =
      client_->replicas();
  // Only the copy on node-b is registered so far; the first task, for "a", was started but never
  // run.
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].artifact_id, "r");
  EXPECT_EQ(registered[0].worker_id, "node-b");
  EXPECT_EQ(registered[0].max_concurrency, 3u);

  // A null client clears the client and keeps the cluster id: a shared-disk copy still starts,
  // one that needs the global store fails at once.
  manager().set_global_store(nullptr);
  absl::StatusOr<PersistenceTaskState> later =
      manager().start("b", policy(RequirementLevel::kMust), "");
  ASSERT_TRUE(later.ok());
  EXPECT_NE(later->state, persistence_state::kFailed) << later->last_error;
  absl::StatusOr<PersistenceTaskState> unplaced =
      manager().start("c", policy(RequirementLevel::kNone, RequirementLevel::kMust), "");
  ASSERT_TRUE(unplaced.ok());
  EXPECT_EQ(unplaced->state, persistence_state::kFailed);
  EXPECT_EQ(unplaced->last_error, "global store unavailable");
}

}  // namespace
}  // namespace marrowgate::daemon
