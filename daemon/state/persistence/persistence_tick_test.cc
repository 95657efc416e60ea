#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/notification.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/components/disk_location_path.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/persistence/persistence_disk_jobs.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/persistence/persistence_paths.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "daemon/state/testing/persistence_fixture.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {
namespace {

namespace components = store::components;
namespace fs = std::filesystem;
using store::RequirementLevel;
using store::loader::testing::read_file;
using store::loader::testing::write_file;
using testing::PersistenceFixture;

// The descriptor takes its two hashes from the id: bidx for the index and bdata for the data.
// bdata is also the end of a by-key link's name.
constexpr char kArtifact[] = "mi2:bidx:bdata";

// Each byte is 7 above the one before, cut to eight bits: from 'a' the values are 97, 104, 111. As
// 7 is odd, 256 bytes pass before the sequence repeats, so a part written at a slightly wrong
// offset does not compare equal.
std::string pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

// The shared-disk target of the task's first shard.
const PersistenceTargetState& disk_target(const PersistenceTaskState& task) {
  // The function returns a reference, so the fallback has to outlive the call. Otherwise the
  // result points into the given task, and a temporary task may be read only within the same
  // expression.
  static const PersistenceTargetState none;
  if (task.shards.empty()) return none;
  for (const PersistenceTargetState& t : task.shards[0].targets) {
    if (t.is_shared_disk) return t;
  }
  return none;
}

// is_shared_disk keeps its default, which is what makes this a remote target.
PersistenceTargetState remote_target(const std::string& node) {
  PersistenceTargetState t;
  t.node_id = node;
  return t;
}

// Keeps every thread of the runtime's CPU pool busy until released (also when a test fails
// first), so that the jobs a tick hands to it wait in its queue.
class PoolStall {
 public:
  // Each job counts started_ down and then blocks. The number has to equal the threads of the
  // pool: with fewer jobs a thread stays free and the queue moves on, with more the constructor
  // waits for a job that cannot begin.
  explicit PoolStall(common::AsyncRuntime& runtime, int threads = 2) : started_(threads) {
    for (int i = 0; i < threads; ++i) {
      runtime.cpu_executor()->add([this] {
        started_.DecrementCount();
        released_.WaitForNotification();
      });
    }
    // Without this wait a job queued by the next tick could still find a free thread.
    started_.Wait();
  }
  ~PoolStall() { release(); }
  void release() {
    // A Notification may be notified only once, and this runs twice when a test releases the pool
    // itself before the destructor does.
    if (!released_.HasBeenNotified()) released_.Notify();
  }

 private:
  absl::BlockingCounter started_;
  absl::Notification released_;
};

// Adds what the tests below share: a placement plan for one node, a count of client calls, and
// short ways to start and read a task. Both start and now answer a default task where there is
// none, so a failing test goes on to a readable comparison instead of reading an empty optional.
class PersistenceTickTest : public PersistenceFixture {
 protected:
  // A plan that puts every shard on `node`.
  void place_on(const std::string& node, size_t shards = 1) {
    components::PlacementPlanRecord plan;
    plan.plan_id = "gs-plan";
    // Shard numbers run from 0, and each placement has exactly one target, so targets[0] of a
    // shard is the target on `node`.
    for (size_t i = 0; i < shards; ++i) {
      components::ShardPlacementRecord p;
      p.shard.shard_idx = static_cast<uint32_t>(i);
      p.targets.push_back({node, "", static_cast<global_store::v1::PlacementTargetState>(1), ""});
      plan.placements.push_back(p);
    }
    client_->set_placement_plan(plan);
  }
  // Counts from the beginning of the client's record. A test that runs several tasks therefore
  // notes the count first and compares the difference.
  int calls(const std::string& operation) const {
    int n = 0;
    for (const std::string& call : client_->calls()) n += call == operation ? 1 : 0;
    return n;
  }
  PersistenceTaskState start(RequirementLevel disk,
                             RequirementLevel remote = RequirementLevel::kNone,
                             const std::string& artifact = kArtifact,
                             const std::string& key_hint = "") {
    // The key hint is empty unless a test gives one, and without a hint no by-key link is made.
    absl::StatusOr<PersistenceTaskState> task =
        manager().start(artifact, policy(disk, remote), key_hint);
    EXPECT_TRUE(task.ok()) << task.status();
    return task.value_or(PersistenceTaskState{});
  }
  PersistenceTaskState now(const std::string& task_id) {
    return manager().query_task(task_id).value_or(PersistenceTaskState{});
  }
};

TEST_F(PersistenceTickTest, SharedDiskRoadLeavesADurableDirectoryAndRegistersIt) {
  const std::string bytes = pattern(10000, 'a');
  // The index text must reach the disk byte for byte, as tensor_index.json is compared with it
  // below.
  store_->put(kArtifact, bytes, R"({"w":[0,10000,[10000],[1],"torch.uint8",0]})");
  const PersistenceTaskState created =
      start(RequirementLevel::kMust, RequirementLevel::kNone, kArtifact, "my/key");
  // start() answers before a part is written; the work is left to the ticks.
  EXPECT_EQ(created.state, persistence_state::kPending);
  // The instrument records changes, so their sum is the present number of active tasks: 1 now, and
  // 0 once the task has ended.
  EXPECT_EQ(meters_->counter_sum("mw_persist_tasks_active"), 1);
  const PersistenceTaskState done = run_to_end(created.task_id);
  ASSERT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_EQ(meters_->counter_sum("mw_persist_tasks_active"), 0);
  EXPECT_TRUE(done.disk_directory_ready && done.disk_metadata_written &&
              done.disk_location_registered && done.by_key_linked);
  EXPECT_EQ(done.disk_relative_path,
            "clusters/fake-cluster/objects/" + persistence_paths::distinct_segment(kArtifact));

  const fs::path dir = directory_of(done);
  EXPECT_EQ(read_file(dir / "tensor.data_0"), bytes);
  EXPECT_EQ(read_file(dir / "tensor_index.json"), R"({"w":[0,10000,[10000],[1],"torch.uint8",0]})");
  EXPECT_EQ(read_file(dir / "artifact_descriptor.json"),
            "{\n  \"artifact_id\": \"mi2:bidx:bdata\",\n  \"data_multihash\": \"bdata\",\n"
            "  \"encoding\": \"json\",\n  \"index_multihash\": \"bidx\",\n"
            "  \"schema_version\": \"v3\",\n  \"total_size\": 10000\n}");
  // The by-key link leads back to the directory, relative to where it lies.
  const fs::path key_dir =
      storage_ / "clusters/fake-cluster/by_key" / persistence_paths::distinct_segment("my/key");
  // The slash in my/key opens no further level: the key becomes one directory name, which the two
  // steps up in the link's text rely on.
  std::vector<fs::path> links;
  for (const auto& entry : fs::directory_iterator(key_dir)) links.push_back(entry.path());
  ASSERT_EQ(links.size(), 1u);
  // The name is a time stamp to the millisecond and the data hash of the artifact. The fixture's
  // wall clock stands still, so the exact text can be expected.
  EXPECT_EQ(links[0].filename().string(), "20261214T231320042Z_bdata");
  // From by_key/<key>/ two steps up lead to the cluster's directory, and from there down into
  // objects. A relative link still holds when the storage is mounted under another path.
  EXPECT_EQ(fs::read_symlink(links[0]).string(),
            "../../objects/" + persistence_paths::distinct_segment(kArtifact));
  EXPECT_EQ(fs::canonical(links[0]), fs::canonical(dir));

  const std::vector<components::ArtifactDiskLocationRecord> locations = client_->disk_locations();
  // One record for the whole task: the directory is registered, not its parts.
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].cluster_id, "fake-cluster");
  // Registered relative to the cluster's object root, which a reader joins back on.
  EXPECT_EQ(locations[0].relative_path, persistence_paths::distinct_segment(kArtifact));
  EXPECT_EQ(components::disk_location_storage_path("fake-cluster", locations[0].relative_path)
                .value_or(""),
            done.disk_relative_path);
  const std::vector<components::PersistenceStatusReport> reports = client_->persistence_reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(static_cast<int>(reports.back().state), persistence_state::kSuccess);

  // The flags ask for the shared disk and for remote copies. This task made no remote copy, so a
  // question that wants both is answered with no.
  EXPECT_TRUE(manager().is_artifact_durable(kArtifact, true, false));
  EXPECT_FALSE(manager().is_artifact_durable(kArtifact, true, true));
  std::optional<SharedDiskCopy> copy = manager().find_shared_disk_copy(kArtifact);
  ASSERT_TRUE(copy.has_value());
  // The id of the copy carries the task's id, so two tasks that wrote the same directory still
  // give different locations.
  EXPECT_EQ(copy->location_id, "shared_disk:" + done.task_id);
  EXPECT_EQ(copy->directory, dir);
  // A finished task is not visited again: no new report, no new line.
  const size_t before = client_->persistence_reports().size();
  const std::string log_before = read_file(log_);
  tick();
  EXPECT_EQ(client_->persistence_reports().size(), before);
  EXPECT_EQ(read_file(log_), log_before);
  // The replica was held only while its part was written.
  EXPECT_EQ(store_->live_holds(), 0);
}

// A state a caller is told is on disk: the tick syncs its lines after it releases the manager,
// and a query in between must not answer a step that a crash would lose.
TEST_F(PersistenceTickTest, AnAnsweredStateIsAlreadyInTheLog) {
  store_->put(kArtifact, pattern(10000, 'q'), R"({"w":[0,10000,[10000],[1],"torch.uint8",0]})");
  const PersistenceTaskState created = start(RequirementLevel::kMust);
  int checked = 0;
  // ticks counts the calls of the hook, checked those in which the log already held a state past
  // PENDING.
  int ticks = 0;
  manager().set_before_tick_sync_for_testing([&] {
    // Nor is the global store told before the lines are synced: the first tick's report (its
    // start step) has not gone out yet.
    if (ticks++ == 0) {
      EXPECT_TRUE(client_->persistence_reports().empty());
    }
    // The query comes before the file is read on purpose. The tick has not synced its lines at
    // this point, so it is the query that must bring them to disk before it answers.
    const PersistenceTaskState answered = now(created.task_id);
    std::optional<PersistenceTaskState> logged;
    const std::string file = read_file(log_);
    for (absl::string_view line : absl::StrSplit(file, '\n', absl::SkipEmpty())) {
      // Each readable line of the task replaces the one before it, so the last one counts, as in
      // the replay.
      std::optional<PersistenceTaskState> t =
          parse_task_log_line(std::string_view(line.data(), line.size()));
      if (t.has_value() && t->task_id == created.task_id) logged = t;
    }
    ASSERT_TRUE(logged.has_value());
    if (logged->state == persistence_state::kPending) {
      // The start step alone is not logged: a restart replays PENDING and runs it again.
      EXPECT_EQ(answered.state, persistence_state::kRunning);
      return;
    }
    // Comparing the two serialized lines covers the logged fields at once.
    EXPECT_EQ(task_log_line(*logged), task_log_line(answered));
    ++checked;
  });
  const PersistenceTaskState done = run_to_end(created.task_id);
  EXPECT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  // Keeps the test from passing without a comparison: the hook returns early while the log says
  // PENDING, so at least two later steps must have been compared.
  EXPECT_GE(checked, 2);
}

TEST_F(PersistenceTickTest, AClusterIdUnknownAtWiringIsAskedForAgain) {
  store_->put(kArtifact, pattern(64, 'c'), "{}");
  client_->set_cluster_id("");  // the store cannot say yet
  // Builds the manager while the cluster id is still empty. The id set on the next line comes too
  // late for the wiring and is found only if the manager asks again.
  manager();
  client_->set_cluster_id("c2");
  const PersistenceTaskState done = run_to_end(start(RequirementLevel::kMust).task_id);
  EXPECT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  // The relative path begins with the cluster id, so the prefix shows which id was used.
  EXPECT_EQ(done.disk_relative_path.rfind("clusters/c2/objects/", 0), 0u);
}

TEST_F(PersistenceTickTest, CopyLookupChecksTheFilesEveryTime) {
  store_->put(kArtifact, pattern(100, 'x'), "{}");
  const PersistenceTaskState first = run_to_end(start(RequirementLevel::kMust).task_id);
  // The same artifact leads to the same directory, so the second task finds the part of the first
  // one already there.
  const PersistenceTaskState second = run_to_end(start(RequirementLevel::kMust).task_id);
  ASSERT_EQ(second.state, persistence_state::kSuccess);
  // Two tasks write one directory; the newer task's copy answers.
  EXPECT_EQ(manager().find_shared_disk_copy(kArtifact)->task_id, second.task_id);
  // Naming a task picks its copy even though a newer one exists. The artifact has to match as
  // well, which is why the next lookup finds nothing.
  EXPECT_EQ(manager().find_shared_disk_copy(kArtifact, first.task_id)->task_id, first.task_id);
  EXPECT_FALSE(manager().find_shared_disk_copy("other", first.task_id).has_value());
  // A part one byte short is no copy.
  fs::resize_file(directory_of(second) / "tensor.data_0", 99);
  // Both tasks point at the directory with the shortened part, so the older one cannot step in for
  // the newer.
  EXPECT_FALSE(manager().find_shared_disk_copy(kArtifact).has_value());
}

TEST_F(PersistenceTickTest, NamesThatSanitizeAlikeGetTheirOwnDirectories) {
  // If both ids became a_b, the second task would overwrite the part of the first. The different
  // seeds make such a mix-up visible.
  store_->put("a/b", pattern(64, '1'), "{}");
  store_->put("a_b", pattern(64, '2'), "{}");
  // Not mi2 ids: the directory is written, the descriptor is refused; the parts stand apart.
  const PersistenceTaskState one =
      run_to_end(start(RequirementLevel::kShould, RequirementLevel::kNone, "a/b").task_id);
  const PersistenceTaskState two =
      run_to_end(start(RequirementLevel::kShould, RequirementLevel::kNone, "a_b").task_id);
  EXPECT_NE(one.disk_relative_path, two.disk_relative_path);
  EXPECT_EQ(read_file(directory_of(one) / "tensor.data_0"), pattern(64, '1'));
  EXPECT_EQ(read_file(directory_of(two) / "tensor.data_0"), pattern(64, '2'));
  // A name that needs no replacement stays as it is; the name with the slash is the one that gets
  // a different segment.
  EXPECT_EQ(two.disk_relative_path, "clusters/fake-cluster/objects/a_b");
}

TEST_F(PersistenceTickTest, AnExistingPartIsKeptOnlyWhenItHoldsTheSourceBytes) {
  const std::string bytes = pattern(4096, 'k');
  store_->put(kArtifact, bytes, "{}");
  const fs::path dir =
      storage_ / "clusters/fake-cluster/objects" / persistence_paths::distinct_segment(kArtifact);
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string existing;
    bool kept;
  };
  // One bit differs and the size does not, so only a comparison of the contents can tell this part
  // from the source.
  std::string flipped = bytes;
  flipped[100] ^= 1;
  const Case cases[] = {
      {"same_bytes", bytes, true},
      {"same_size_other_bytes", flipped, false},
      {"other_size", bytes.substr(0, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "tensor.data_0", c.existing);
    // The modification time tells a kept part from a rewritten one: a file set back by 24 hours
    // keeps that time only if it was not replaced.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(dir / "tensor.data_0", old_time);
    const PersistenceTaskState done = run_to_end(start(RequirementLevel::kMust).task_id);
    ASSERT_EQ(done.state, persistence_state::kSuccess);
    // Holds in the three cases alike: whatever was there before, the part ends up with the bytes
    // of the source.
    EXPECT_EQ(read_file(dir / "tensor.data_0"), bytes);
    EXPECT_EQ(fs::last_write_time(dir / "tensor.data_0") == old_time, c.kept);
  }
}

TEST_F(PersistenceTickTest, ByteArtifactDescriptorNamesTheComputedId) {
  // Not an mi2 id, so the descriptor cannot take its hashes from it. They are computed instead,
  // from the canonical index of a 3000-byte payload and from the bytes themselves.
  const std::string id = "cgid:byte_artifact~x";
  const std::string bytes = pattern(3000, 'q');
  // The third argument is the store's own index text. It must not turn up on disk: the last check
  // of this test expects the canonical index instead.
  store_->put(id, bytes, "unused");
  const PersistenceTaskState done =
      run_to_end(start(RequirementLevel::kMust, RequirementLevel::kNone, id).task_id);
  ASSERT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  const std::string index = store::byte_artifact_identity::byte_payload_canonical_index_json(3000);
  const std::string index_multihash = *common::compute_index_multihash(index, "");
  const std::string data_multihash = *common::compute_data_multihash(bytes.data(), bytes.size());
  const nlohmann::json descriptor =
      nlohmann::json::parse(read_file(directory_of(done) / "artifact_descriptor.json"));
  EXPECT_EQ(descriptor["artifact_id"], "mi2:" + index_multihash + ":" + data_multihash);
  // The id the caller used is kept beside the computed one, so the directory can still be traced
  // back to it.
  EXPECT_EQ(descriptor["logical_artifact_id"], id);
  EXPECT_EQ(read_file(directory_of(done) / "tensor_index.json"), index);
}

// The finish of a directory on its own: each refusal with its code, text and stage, and what it
// leaves on the disk (the index before the descriptor, nothing after the first failure).
TEST_F(PersistenceTickTest, DirectoryFinishAnswersEachFailureWithItsText) {
  store_->put(kArtifact, pattern(100, 'f'), R"({"w":[0,100,[100],[1],"torch.uint8",0]})");
  const fs::path dir = storage_ / "clusters/c1/objects/x";
  struct Case {
    const char* name;
    // Applied after a complete job and tree have been set up, so a case differs from "complete"
    // only in what this changes.
    std::function<void(DirectoryFinishJob&)> arrange;
    absl::StatusCode code;
    const char* message;
    // 0 when the job went through, 1 when it failed on the way to a complete directory, 2 when the
    // directory was complete and the registration failed.
    int stage;
    bool index_written;
    bool metadata_written;
  };
  using absl::StatusCode;
  // The two flags at the end of a row show how far the job came. A missing part or store stops it
  // before the index, a bad id between index and descriptor, and a refused registration leaves
  // both files in place.
  const Case cases[] = {
      {"complete", [](DirectoryFinishJob&) {}, StatusCode::kOk, "", 0, true, true},
      {"part_missing", [&](DirectoryFinishJob&) { fs::remove(dir / "tensor.data_1"); },
       StatusCode::kNotFound, "shared_disk_part_missing", 1, false, false},
      {"part_a_byte_short",
       [&](DirectoryFinishJob&) { fs::resize_file(dir / "tensor.data_0", 59); },
       StatusCode::kFailedPrecondition, "shared_disk_part_size_mismatch", 1, false, false},
      {"part_is_a_link",
       [&](DirectoryFinishJob&) {
         // The link leads to a regular file of 60 bytes where 40 are expected. Following it would
         // give a size mismatch, so the answer "missing" shows that the link itself was rejected.
         fs::remove(dir / "tensor.data_1");
         fs::create_symlink(dir / "tensor.data_0", dir / "tensor.data_1");
       },
       StatusCode::kNotFound, "shared_disk_part_missing", 1, false, false},
      {"no_store", [](DirectoryFinishJob& j) { j.store = nullptr; },
       StatusCode::kFailedPrecondition, "store_engine_unavailable", 1, false, false},
      {"not_an_mi2_id",
       [](DirectoryFinishJob& j) {
         // The source still names the stored artifact, so its index is found and written, and the
         // failure comes only with the descriptor, which needs an mi2 id.
         j.artifact_id = "plain";
         j.source_id = kArtifact;
       },
       StatusCode::kInvalidArgument, "artifact_id must start with mi2:", 1, true, false},
      {"no_client", [](DirectoryFinishJob& j) { j.client = nullptr; },
       StatusCode::kFailedPrecondition, "global_store_unavailable", 2, true, true},
      {"no_cluster_id", [](DirectoryFinishJob& j) { j.cluster_id.clear(); },
       StatusCode::kFailedPrecondition, "cluster_id_missing", 2, true, true},
      {"no_relative_path", [](DirectoryFinishJob& j) { j.relative_path.clear(); },
       StatusCode::kFailedPrecondition, "disk_relative_path_missing", 2, true, true},
      {"upsert_refused",
       [&](DirectoryFinishJob&) {
         client_->fail_operation("upsert_artifact_disk_location",
                                 absl::UnavailableError("store down"));
       },
       StatusCode::kUnavailable, "store down", 2, true, true},
      {"directory_cannot_be_made",
       [&](DirectoryFinishJob&) {
         // A regular file takes the place of the first directory on the way, so the walk down
         // cannot go on. The system's error text becomes part of the message.
         fs::remove_all(storage_ / "clusters");
         write_file(storage_ / "clusters", "not a directory");
       },
       StatusCode::kFailedPrecondition, "shared_disk_directory_create_failed: Not a directory", 1,
       false, false},
      {"index_cannot_be_written",
       [&](DirectoryFinishJob&) {
         // A directory under the index's name, with a file inside, cannot be replaced by a file,
         // so the write fails after the parts have been accepted.
         fs::create_directories(dir / "tensor_index.json");
         write_file(dir / "tensor_index.json" / "in_the_way", "x");
       },
       StatusCode::kFailedPrecondition, "shared_disk_index_write_failed", 1, false, false},
      {"descriptor_cannot_be_written",
       [&](DirectoryFinishJob&) {
         // The same obstacle one step later: the index is already written and stays, and the
         // descriptor is what fails.
         fs::create_directories(dir / "artifact_descriptor.json");
         write_file(dir / "artifact_descriptor.json" / "in_the_way", "x");
       },
       StatusCode::kFailedPrecondition, "shared_disk_descriptor_write_failed", 1, true, false},
      {"no_shards",
       [&](DirectoryFinishJob& j) {
         // With no shards there are no parts to look for, so their absence is no failure and the
         // directory is still finished and registered.
         j.shards.clear();
         fs::remove(dir / "tensor.data_0");
         fs::remove(dir / "tensor.data_1");
       },
       StatusCode::kOk, "", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases remove files and plant obstacles, so each starts from a new tree. Parts of 60 and 40
    // bytes match the shard list and the total of 100.
    fs::remove_all(storage_ / "clusters");
    fs::create_directories(dir);
    write_file(dir / "tensor.data_0", pattern(60, 'f'));
    write_file(dir / "tensor.data_1", pattern(40, 'g'));
    DirectoryFinishJob job;
    job.state = std::make_shared<DiskFinishState>();
    job.store = store_;
    job.client = client_;
    job.storage_path = storage_;
    // The place is given twice: as components for the work on the directory and as one string for
    // the registration. Clearing the string therefore fails a case only at stage 2.
    job.directory = {"clusters", "c1", "objects", "x"};
    job.relative_path = "clusters/c1/objects/x";
    job.cluster_id = "c1";
    job.artifact_id = kArtifact;
    job.total_size = 100;
    job.shards = {{0, 60}, {1, 40}};
    c.arrange(job);
    // The job is moved into the call, so the shared state has to be held here to read the outcome
    // afterwards.
    std::shared_ptr<DiskFinishState> state = job.state;
    run_directory_finish(std::move(job));
    // done is set after a failure too, not only when the directory was finished.
    ASSERT_TRUE(state->done.load());
    absl::MutexLock lock(&state->mu);
    EXPECT_EQ(state->outcome.code(), c.code) << state->outcome;
    EXPECT_EQ(state->outcome.message(), c.message);
    EXPECT_EQ(state->stage, c.stage);
    EXPECT_EQ(state->metadata_written, c.metadata_written);
    // Among these cases the location is registered exactly when the outcome is OK, as the
    // registration is the last step.
    EXPECT_EQ(state->location_registered, c.code == StatusCode::kOk);
    EXPECT_EQ(fs::is_regular_file(dir / "tensor_index.json"), c.index_written);
    EXPECT_EQ(fs::is_regular_file(dir / "artifact_descriptor.json"), c.metadata_written);
  }
}

// Parts are read from whichever source holds the bytes: a GPU replica through a host staging
// buffer, or the client's lease in place when no replica is loaded. Without either, or when the
// read fails, the target fails, the failure logged with its source (a device that cannot be
// selected is not logged).
TEST_F(PersistenceTickTest, PartsAreReadFromAGpuReplicaOrALease) {
  // The test makes copies fail on demand, which only the fake backend can do.
  ASSERT_TRUE(cuda::is_fake_backend());
  RegionRegistry regions{RegionRegistry::Options{}};
  LipManager lip{std::make_shared<testing::FakeLipStore>(64 * 1024), &regions};
  // The fixture wires this pointer into the manager. Both objects live in the test's own frame and
  // go before the fixture's members do, hence the reset at the end.
  lip_ = &lip;
  const std::string index = R"({"w":[0,10000,[10000],[1],"torch.uint8",0]})";
  const std::string bytes = pattern(10000, 'g');
  common::memory::testing::LogCapture log;
  auto persisted = [&](const std::string& artifact) {
    return run_to_end(start(RequirementLevel::kMust, RequirementLevel::kNone, artifact).task_id);
  };

  store_->put("mi2:bidx:bgpu", bytes, index);
  store_->serve_from_gpu("mi2:bidx:bgpu", 1);
  PersistenceTaskState done = persisted("mi2:bidx:bgpu");
  ASSERT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  EXPECT_EQ(read_file(directory_of(done) / "tensor.data_0"), bytes);

  store_->put("mi2:bidx:bnodev", bytes, index);
  // The replica claims a device that cannot be selected here, so the part fails before a copy is
  // attempted. That failure reaches the task's state but not the daemon's log.
  store_->serve_from_gpu("mi2:bidx:bnodev", 1, /*reported_device=*/64);
  done = persisted("mi2:bidx:bnodev");
  EXPECT_EQ(done.state, persistence_state::kFailed);
  EXPECT_EQ(disk_target(done).degraded_reason, "shared_disk_write_failed");
  EXPECT_EQ(log.count("source_device_id=64"), 0);

  store_->put("mi2:bidx:bcopy", bytes, index);
  store_->serve_from_gpu("mi2:bidx:bcopy", 1);
  // Exactly one copy is refused. The call after the run clears what may be left over, so the next
  // artifact does not meet it.
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                      absl::InternalError("copy refused"));
  done = persisted("mi2:bidx:bcopy");
  cuda::fake_backend::clear_call_failures();
  EXPECT_EQ(done.state, persistence_state::kFailed);
  EXPECT_EQ(log.count("persistence.shared_disk_write_failed path="), 1);
  // The offset and length show the part that failed: the artifact has a single shard, which spans
  // its 10000 bytes.
  EXPECT_EQ(log.count(" source_location=2 source_device_id=1 offset=0 length=10000"), 1);

  // No loaded replica: the lease in place is read.
  testing::DeviceBuffer leased(10000, 3);
  // Registers a lease with one segment that covers one storage of 10000 bytes. The handle is the
  // caller's choice, so the same set-up serves for memory that can be read and for a handle that
  // leads nowhere.
  auto lease_of = [&](const std::string& artifact, const std::string& handle) {
    LipLease lease;
    lease.registration_id = "reg-" + artifact;
    lease.artifact_id = artifact;
    // The lease belongs to this process, which is alive for the whole test.
    lease.owner_pid = getpid();
    lease.total_size = 10000;
    lease.canonical_index_json = index;
    lease.segments = {LeaseSegMeta{"s0", 0, 0, 10000}};
    lease.storages = {RegisterStorageMeta{"s0", 0, handle, 10000, "", 0}};
    ASSERT_TRUE(lip.register_lease(lease.registration_id, {artifact, "", 0}, lease).ok());
    // The engine knows the artifact's index, and holds no loaded replica of it.
    store_->put(artifact, "", index);
    store_->set_memory_state(artifact, 3);
  };
  lease_of("mi2:bidx:blease", leased.handle);
  done = persisted("mi2:bidx:blease");
  ASSERT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  // The store was given no bytes for this artifact, so the contents can only have come from the
  // leased memory.
  EXPECT_EQ(read_file(directory_of(done) / "tensor.data_0"), leased.text());

  // The registration accepts this handle. It is the read during the part write that fails, and the
  // message names the lease as the source.
  lease_of("mi2:bidx:bbadlease", std::string(64, 'x'));
  done = persisted("mi2:bidx:bbadlease");
  EXPECT_EQ(done.state, persistence_state::kFailed);
  EXPECT_EQ(log.count("persistence.shared_disk_lip_write_failed path="), 1);
  EXPECT_EQ(log.count(" source_artifact_id=mi2:bidx:bbadlease offset=0 length=10000 status="), 1);

  // The replica the task was made for is gone when its part is written, and no lease holds it.
  store_->put("mi2:bidx:bgone", bytes, index);
  const PersistenceTaskState gone =
      start(RequirementLevel::kMust, RequirementLevel::kNone, "mi2:bidx:bgone");
  // Removed after start() has resolved the artifact but before a tick has asked for its bytes, so
  // the loss is met by the tick that would start the write.
  store_->remove("mi2:bidx:bgone");
  manager().run_tick();  // PENDING -> RUNNING
  manager().run_tick();  // the write would start: the tick itself finds no source
  // The target has failed after this very tick, without waiting for a pool job.
  EXPECT_EQ(disk_target(now(gone.task_id)).state, target_state::kFailed);
  EXPECT_EQ(log.count("persistence.shared_disk_source_unavailable artifact_id=mi2:bidx:bgone "
                      "source_artifact_id=mi2:bidx:bgone status=NOT_FOUND: replica for artifact "
                      "mi2:bidx:bgone not found"),
            1);
  done = run_to_end(gone.task_id);
  EXPECT_EQ(done.state, persistence_state::kFailed);
  EXPECT_EQ(disk_target(done).degraded_reason, "shared_disk_write_failed");
  manager_.reset();  // before the lease manager goes
}

// A part write runs on a pool thread that serves other work next: reading a replica on GPU 1
// must leave the thread on the device it had, whether the copy succeeds or fails.
TEST_F(PersistenceTickTest, AGpuPartWriteLeavesTheThreadOnItsOwnDevice) {
  ASSERT_TRUE(cuda::is_fake_backend());
  const std::string bytes = pattern(5000, 'd');
  store_->put("mi2:bidx:bdev", bytes, "{}");
  store_->serve_from_gpu("mi2:bidx:bdev", 1);
  for (const bool copy_fails : {false, true}) {
    SCOPED_TRACE(copy_fails ? "copy_fails" : "copy_succeeds");
    // The job runs on this thread, so the device chosen here is the one it has to put back after
    // reading from GPU 1.
    ASSERT_TRUE(cuda::set_device(0).ok());
    if (copy_fails) {
      cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                          absl::InternalError("copy refused"));
    }
    PartWriteJob job;
    job.state = std::make_shared<DiskWriteState>();
    job.state->total_bytes = bytes.size();
    job.store = store_;
    job.storage_path = storage_;
    // A directory for each case, so the second does not meet the finished part of the first.
    job.directory = {copy_fails ? "refused" : "copied"};
    job.part_name = "tensor.data_0";
    job.artifact_id = job.source_id = "mi2:bidx:bdev";
    job.length = bytes.size();
    // The job takes the held replica with it, as it does when a tick hands it to the pool.
    absl::StatusOr<IPersistenceStore::HeldReplica> held =
        store_->hold_loaded_replica("mi2:bidx:bdev");
    ASSERT_TRUE(held.ok()) << held.status();
    job.replica = *std::move(held);
    std::shared_ptr<DiskWriteState> state = job.state;
    run_part_write(std::move(job));
    cuda::fake_backend::clear_call_failures();
    // A refused copy must mark the job as done as well, or a task would stay in COPYING.
    ASSERT_TRUE(state->done.load());
    {
      absl::MutexLock lock(&state->mu);
      EXPECT_EQ(state->outcome.ok(), !copy_fails) << state->outcome;
    }
    // Begins with a number that is no device, so a call that left it unset could not pass for
    // device 0.
    int device = -1;
    ASSERT_TRUE(cuda::get_device(&device).ok());
    EXPECT_EQ(device, 0);
  }
}

TEST_F(PersistenceTickTest, RegistrationFailureFailsMustAndIsRetriedUnderShould) {
  store_->put(kArtifact, pattern(256, 'r'), "{}");
  // must: the first failure ends the task.
  client_->fail_operation("upsert_artifact_disk_location", absl::UnavailableError("store down"));
  PersistenceTaskState must = run_to_end(start(RequirementLevel::kMust).task_id);
  EXPECT_EQ(must.state, persistence_state::kFailed);
  EXPECT_EQ(must.last_error, "disk_location_upsert_failed");
  EXPECT_EQ(must.shards[0].last_error, "disk_location_upsert_failed");
  // The files and the descriptor are complete and only the registration is missing. Even so the
  // artifact does not count as durable, as the next check shows.
  EXPECT_TRUE(must.disk_metadata_written);
  EXPECT_FALSE(manager().is_artifact_durable(kArtifact, true, false));

  // should, with the store away: tried again on every tick while the task is unfinished, the
  // task RUNNING and degraded from the first failure, until the store answers (here after
  // eight failures, well past any bound of tries).
  client_->fail_operation("upsert_artifact_disk_location", absl::UnavailableError("store down"), 8);
  int upserts = calls("upsert_artifact_disk_location");
  const std::string away = start(RequirementLevel::kShould).task_id;
  // Stops at the sixth of eight refusals, so the task is seen while the store is still away. The
  // limit of 12 ticks ends the loop if no further tries come.
  for (int i = 0; i < 12 && calls("upsert_artifact_disk_location") - upserts < 6; ++i) tick();
  ASSERT_EQ(calls("upsert_artifact_disk_location") - upserts, 6);
  const PersistenceTaskState trying = *manager().query_task(away);
  EXPECT_EQ(trying.state, persistence_state::kRunning);
  EXPECT_EQ(trying.degraded_reason, "disk_location_upsert_failed");
  PersistenceTaskState should = run_to_end(away);
  EXPECT_EQ(should.state, persistence_state::kDegraded);
  // Registered and degraded at once: the late success completes the target, but the reason noted
  // at the first failure stays with the task.
  EXPECT_TRUE(should.disk_location_registered);
  EXPECT_EQ(should.degraded_reason, "disk_location_upsert_failed");
  EXPECT_EQ(disk_target(should).state, target_state::kComplete);
  // Eight refused calls and the one that was accepted.
  EXPECT_EQ(calls("upsert_artifact_disk_location") - upserts, 9);
  EXPECT_EQ(meters_->counter_sum("mw_persist_retries_total"), 0);  // lease and register only

  // should, with a refusal no retry mends: three tries, then the target fails and the shard is
  // degraded, so the task ends instead of running for ever.
  client_->fail_operation("upsert_artifact_disk_location",
                          absl::InvalidArgumentError("location refused"), 3);
  // Counted anew, since the calls of the tasks before are still in the record.
  upserts = calls("upsert_artifact_disk_location");
  PersistenceTaskState refused = run_to_end(start(RequirementLevel::kShould).task_id);
  EXPECT_EQ(refused.state, persistence_state::kDegraded);
  EXPECT_EQ(refused.degraded_reason, "disk_location_upsert_failed");
  EXPECT_EQ(disk_target(refused).state, target_state::kFailed);
  // The kind of error decides. An unavailable store was tried nine times above, while a refused
  // argument is given up after the third try.
  EXPECT_EQ(calls("upsert_artifact_disk_location") - upserts, 3);

  // should, with the store back before the third attempt: registered, and degraded by the
  // failures it met on the way (each recorded as it happened).
  client_->fail_operation("upsert_artifact_disk_location", absl::UnavailableError("store down"), 2);
  PersistenceTaskState healed = run_to_end(start(RequirementLevel::kShould).task_id);
  EXPECT_EQ(healed.state, persistence_state::kDegraded);
  EXPECT_TRUE(healed.disk_location_registered);
  EXPECT_EQ(healed.degraded_reason, "disk_location_upsert_failed");
  // The reason is kept on the shard too, so it remains visible there although the shard's target
  // is COMPLETE.
  EXPECT_EQ(healed.shards[0].degraded_reason, "disk_location_upsert_failed");
  EXPECT_EQ(disk_target(healed).state, target_state::kComplete);
}

// A global store that does not answer the disk-location registration holds no persistence call:
// the registration runs in the directory's finish job, and ticks and queries go on meanwhile.
TEST_F(PersistenceTickTest, ARegistrationTheStoreDoesNotAnswerHoldsNoCall) {
  store_->put(kArtifact, pattern(64, 's'), "{}");
  const PersistenceTaskState created = start(RequirementLevel::kMust);
  // Set after start(), so the calls the task makes in its ticks are the ones that hang.
  client_->set_stalled(true);
  // Ticks and the query run on a thread of their own. If one of them did block on the client, this
  // thread could still lift the stall and let the test fail instead of hanging.
  std::future<PersistenceTaskState> meanwhile = std::async(std::launch::async, [&] {
    // Ticks until one call hangs in the client, which shows that the registration has begun. The
    // steady clock moves 500 ms at a time because it does not advance by itself.
    common::testing::eventually([&] {
      manager().run_tick();
      steady_ns_ += 500'000'000;
      return client_->stalled_calls() == 1;
    });
    // With the registration still hanging, one more tick and a query have to come back.
    manager().run_tick();
    return now(created.task_id);
  });
  const bool answered = common::testing::eventually([&] {
    return meanwhile.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_EQ(client_->stalled_calls(), 1);
  // Lifted before the ASSERT below: the destructor of a future from std::async waits for its
  // thread, so an early return with the stall in place might never end.
  client_->set_stalled(false);
  ASSERT_TRUE(answered) << "a tick or a query waited for the registration";
  // The registration had not been answered when this state was read, so the task could not have
  // finished yet.
  EXPECT_EQ(meanwhile.get().state, persistence_state::kRunning);
  const PersistenceTaskState done = run_to_end(created.task_id);
  EXPECT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  EXPECT_TRUE(done.disk_location_registered);
}

TEST_F(PersistenceTickTest, LinksAndPathsInTheTreeNeverLeadAWriteOut) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // A file that exists and can be written, so a write that followed a link would succeed and be
  // noticed.
  write_file(outside / "victim", "untouched");
  store_->put(kArtifact, pattern(128, 'h'), "{}");
  const fs::path objects = storage_ / "clusters/fake-cluster/objects";
  const fs::path dir = objects / persistence_paths::distinct_segment(kArtifact);
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* code;
  };
  // The link sits at three depths: the part itself, the artifact's directory, and the cluster's
  // directory above it. Checking just the last component of the path would miss the other two.
  const Case cases[] = {
      {"part_is_a_link",
       [&] {
         fs::create_directories(dir);
         fs::create_symlink(outside / "victim", dir / "tensor.data_0");
       },
       "shared_disk_write_failed"},
      {"directory_is_a_link",
       [&] {
         fs::create_directories(objects);
         fs::create_directory_symlink(outside, dir);
       },
       "shared_disk_write_failed"},
      {"ancestor_is_a_link",
       [&] {
         fs::create_directories(storage_ / "clusters");
         fs::create_directory_symlink(outside, storage_ / "clusters/fake-cluster");
       },
       "shared_disk_write_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link without following it, so the directory outside survives
    // from case to case.
    fs::remove_all(storage_ / "clusters");
    c.plant();
    const PersistenceTaskState done = run_to_end(start(RequirementLevel::kMust).task_id);
    EXPECT_EQ(done.state, persistence_state::kFailed);
    EXPECT_EQ(disk_target(done).degraded_reason, c.code);
    EXPECT_EQ(read_file(outside / "victim"), "untouched");
    // Unchanged contents are not enough: a part or a temporary file created beside the victim
    // would also mean that a write had left the tree.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"victim"});
  }
}

TEST_F(PersistenceTickTest, HostileRelativePathsAndClusterIdsAreRefused) {
  store_->put(kArtifact, pattern(128, 'p'), "{}");
  // Restored tasks whose relative path leaves the cluster's tree.
  auto restored = [](const std::string& id, const std::string& rel) {
    // RUNNING with a RUNNING shard and a disk target not yet begun, so the next tick would start
    // the part write with the path from the log.
    PersistenceTaskState t;
    t.task_id = id;
    t.artifact_id = kArtifact;
    t.source_artifact_id = kArtifact;
    t.persist_to_shared_disk = true;
    t.shared_disk_requirement = requirement::kMust;
    t.state = persistence_state::kRunning;
    t.total_size_bytes = 128;
    t.disk_relative_path = rel;
    PersistenceShardState s;
    s.size_bytes = s.byte_range_length = 128;
    s.state = persistence_state::kRunning;
    PersistenceTargetState disk;
    disk.node_id = "local";
    disk.is_shared_disk = true;
    s.targets.push_back(disk);
    t.shards.push_back(s);
    return t;
  };
  // Four ways to spoil a path: climbing with "..", an absolute path, the tree of another cluster,
  // and an empty component. The first would end one level above storage_, since two of its three
  // steps only undo clusters/fake-cluster.
  write_log({
      restored("persist-0000000000000001", "clusters/fake-cluster/../../../escape"),
      restored("persist-0000000000000002", "/etc/escape"),
      restored("persist-0000000000000003", "clusters/other-cluster/objects/x"),
      restored("persist-0000000000000004", "clusters/fake-cluster//objects/x"),
  });
  for (const char* id : {"persist-0000000000000001", "persist-0000000000000002",
                         "persist-0000000000000003", "persist-0000000000000004"}) {
    SCOPED_TRACE(id);
    const PersistenceTaskState done = run_to_end(id);
    EXPECT_EQ(done.state, persistence_state::kFailed);
    EXPECT_EQ(disk_target(done).degraded_reason, "disk_relative_path_missing");
  }
  // The first path leads here if its dots are resolved.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(storage_ / "clusters/other-cluster"));

  // A cluster id that climbs out of the tree.
  manager_.reset();
  // The log goes as well, otherwise the new manager would replay the four failed tasks.
  fs::remove(log_);
  client_->set_cluster_id("../..");
  const PersistenceTaskState climbing = run_to_end(start(RequirementLevel::kMust).task_id);
  EXPECT_EQ(climbing.state, persistence_state::kFailed);
  EXPECT_EQ(disk_target(climbing).degraded_reason, "disk_relative_path_missing");
  // With the id ../.. the path clusters/../../objects would come out beside storage_, in dir_.
  EXPECT_FALSE(fs::exists(dir_ / "objects"));
  // The refusal comes before a directory is made: not even the first component exists.
  EXPECT_FALSE(fs::exists(storage_ / "clusters"));
}

// A finished task restored from the log names its copy by its own relative path: only a directory
// inside this cluster's tree, reached through no link, is the artifact's copy.
TEST_F(PersistenceTickTest, ARestoredCopyOutsideTheClusterTreeOrBehindALinkIsNoCopy) {
  store_->put(kArtifact, pattern(128, 'c'), "{}");
  const PersistenceTaskState done = run_to_end(start(RequirementLevel::kMust).task_id);
  ASSERT_EQ(done.state, persistence_state::kSuccess) << done.last_error;
  restart();
  // Whole copies where no task of this cluster put them.
  const fs::path good = directory_of(done);
  for (const fs::path& at :
       {storage_ / "clusters/other-cluster/objects/x", storage_ / "elsewhere", dir_ / "outside"}) {
    // These are complete copies with matching sizes, so only their location can be the reason to
    // reject them.
    fs::create_directories(at.parent_path());
    fs::copy(good, at, fs::copy_options::recursive);
  }
  const fs::path tree = storage_ / "clusters/fake-cluster";
  // Three links inside the cluster's own tree: to a copy elsewhere in the storage, to one outside
  // it, and one that stands in the middle of a path rather than at its end.
  fs::create_directory_symlink(storage_ / "elsewhere", tree / "objects/in_root");
  fs::create_directory_symlink(dir_ / "outside", tree / "objects/out_of_root");
  fs::create_directory_symlink(storage_ / "clusters/other-cluster/objects", tree / "linked");
  struct Case {
    const char* task_id;
    std::string rel;
  };
  // Numbered after the real task: the newest candidate is looked at first.
  const Case cases[] = {
      {"persist-00000000000000f1", "../outside"},
      {"persist-00000000000000f2", (dir_ / "outside").string()},
      {"persist-00000000000000f3", "clusters/other-cluster/objects/x"},
      {"persist-00000000000000f4", "elsewhere"},
      {"persist-00000000000000f5", "clusters/fake-cluster/objects/in_root"},
      {"persist-00000000000000f6", "clusters/fake-cluster/objects/out_of_root"},
      {"persist-00000000000000f7", "clusters/fake-cluster/linked/x"},
  };
  std::vector<PersistenceTaskState> tasks = {done};
  for (const Case& c : cases) {
    // A copy of the finished task with another id and path. The rest is equal, so the path alone
    // decides.
    PersistenceTaskState t = done;
    t.task_id = c.task_id;
    t.disk_relative_path = c.rel;
    tasks.push_back(t);
  }
  write_log(tasks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // Asking by task id examines each candidate by itself; without it one rejection could hide
    // behind another.
    EXPECT_FALSE(manager().find_shared_disk_copy(kArtifact, c.task_id).has_value());
  }
  // Without an id the search starts with the highest number, is refused at f7 down to f1, and
  // arrives at the task that really wrote the directory.
  const std::optional<SharedDiskCopy> copy = manager().find_shared_disk_copy(kArtifact);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->task_id, done.task_id);
  EXPECT_EQ(copy->directory, good);
}

TEST_F(PersistenceTickTest, ByKeyLinkNamesAreUniqueAndADanglingOneIsNotFollowed) {
  store_->put(kArtifact, pattern(32, 'l'), "{}");
  const PersistenceTaskState first =
      run_to_end(start(RequirementLevel::kMust, RequirementLevel::kNone, kArtifact, "k").task_id);
  const PersistenceTaskState second =
      run_to_end(start(RequirementLevel::kMust, RequirementLevel::kNone, kArtifact, "k").task_id);
  EXPECT_TRUE(first.by_key_linked && second.by_key_linked);
  const fs::path key_dir = storage_ / "clusters/fake-cluster/by_key/k";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order. After sorting, the plain name comes before the
  // same name with something added.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "20261214T231320042Z_bdata");
  EXPECT_EQ(names[1].substr(0, names[0].size() + 1), names[0] + "_");
  // The addition is seven characters long, an underscore and six more, and appears only because
  // the clock gave both links the same time.
  EXPECT_EQ(names[1].size(), names[0].size() + 7);

  // A dangling link under the chosen name looks absent, so every attempt fails on it.
  fs::remove_all(key_dir);
  fs::create_directories(key_dir);
  fs::create_symlink(dir_ / "gone", key_dir / names[0]);
  const PersistenceTaskState third =
      run_to_end(start(RequirementLevel::kMust, RequirementLevel::kNone, kArtifact, "k").task_id);
  // The link is a convenience: when it cannot be made, even a MUST task still succeeds and only
  // by_key_linked tells.
  EXPECT_EQ(third.state, persistence_state::kSuccess);
  EXPECT_FALSE(third.by_key_linked);
  // Nothing was created through the dangling link either.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  // No key hint, no link.
  const PersistenceTaskState plain = run_to_end(start(RequirementLevel::kMust).task_id);
  EXPECT_FALSE(plain.by_key_linked);
}

TEST_F(PersistenceTickTest, ARestartResumesAStalledPartWrite) {
  const std::string bytes = pattern(2048, 's');
  store_->put(kArtifact, bytes, "{}");
  PersistenceTaskState task = start(RequirementLevel::kMust);
  tick();  // RUNNING
  tick();  // the part write starts and finishes; its target is COPYING
  task = now(task.task_id);
  // The bytes may be on disk already, but the tick that would take up the result has not run. The
  // restart falls exactly into this gap.
  ASSERT_EQ(disk_target(task).state, target_state::kCopying);
  restart();
  // Replayed as COPYING without its write: it starts again (and keeps the verified part).
  const PersistenceTaskState done = run_to_end(task.task_id);
  EXPECT_EQ(done.state, persistence_state::kSuccess);
  EXPECT_EQ(read_file(directory_of(done) / "tensor.data_0"), bytes);
}

TEST_F(PersistenceTickTest, RemoteLeaseRefusedThreeTimesIsFinal) {
  place_on("node-b");
  store_->put(kArtifact, pattern(16, 'z'), "{}");
  // Exactly as many refusals as there are tries: a fourth request would be granted and the task
  // would not end as FAILED.
  client_->fail_operation("request_memory_tier_lease", absl::UnavailableError("no"), 3);
  const PersistenceTaskState task = start(RequirementLevel::kNone, RequirementLevel::kMust);
  tick();  // PENDING -> RUNNING
  std::vector<int> attempts_at;
  for (int t = 0; t < 12; ++t) {
    // A tick makes at most one step with a target, so comparing the count before and after it
    // tells in which tick a request went out.
    const int before = calls("request_memory_tier_lease");
    tick();
    if (calls("request_memory_tier_lease") > before) attempts_at.push_back(t);
  }
  // Tick t, then t+3 (two ticks cooling down), then t+8 (four ticks).
  EXPECT_EQ(attempts_at, (std::vector<int>{0, 3, 8}));
  const PersistenceTaskState done = now(task.task_id);
  EXPECT_EQ(done.state, persistence_state::kFailed);
  EXPECT_EQ(done.shards[0].targets[0].attempts, 3u);
  EXPECT_EQ(done.last_error, "lease_denied");
  // Each refusal is counted, the third one too, although no further try follows it.
  EXPECT_EQ(meters_->counter_sum("mw_persist_retries_total"), 3);
}

TEST_F(PersistenceTickTest, RemoteTargetsStepByTheirState) {
  store_->put(kArtifact, pattern(16, 'z'), "{}");
  // Lease granted, then acknowledged and registered.
  place_on("node-b");
  PersistenceTaskState ok = start(RequirementLevel::kNone, RequirementLevel::kMust);
  ok = run_to_end(ok.task_id);
  EXPECT_EQ(ok.state, persistence_state::kSuccess);
  const PersistenceTargetState& t = ok.shards[0].targets[0];
  // Two further steps after the lease was granted: it is acknowledged, and then the replica is
  // registered. COMPLETE needs both.
  EXPECT_TRUE(t.lease_acked && t.replica_registered);
  EXPECT_EQ(t.lease_id.rfind("mt-lease-", 0), 0u);
  EXPECT_TRUE(manager().is_artifact_durable(kArtifact, false, true));

  // A registration refused once is tried again after its cooldown.
  client_->fail_operation("register_replica", absl::AbortedError("busy"));
  PersistenceTaskState retried =
      run_to_end(start(RequirementLevel::kNone, RequirementLevel::kMust).task_id);
  EXPECT_EQ(retried.state, persistence_state::kSuccess);
  // Only the refused registration is counted; the try that succeeds adds nothing.
  EXPECT_EQ(retried.shards[0].targets[0].attempts, 1u);

  // The own node needs no call; a target without a node fails the shard whatever is asked.
  components::PlacementPlanRecord plan;
  plan.plan_id = "p";
  components::ShardPlacementRecord p;
  // Both targets belong to one shard, so the shard has a finished and an impossible target side by
  // side.
  p.targets.push_back({"local", "", static_cast<global_store::v1::PlacementTargetState>(1), ""});
  p.targets.push_back({"", "", static_cast<global_store::v1::PlacementTargetState>(1), ""});
  plan.placements.push_back(p);
  client_->set_placement_plan(plan);
  // Noted here because the tasks above have already requested leases.
  const int leases = calls("request_memory_tier_lease");
  PersistenceTaskState missing =
      run_to_end(start(RequirementLevel::kNone, RequirementLevel::kMay).task_id);
  EXPECT_EQ(calls("request_memory_tier_lease"), leases);
  EXPECT_EQ(missing.shards[0].targets[0].state, target_state::kComplete);
  EXPECT_EQ(missing.shards[0].targets[1].degraded_reason, "missing_target");
  // FAILED although the policy said only MAY: a target without a node is an error in the plan and
  // not a copy that could be done without.
  EXPECT_EQ(missing.state, persistence_state::kFailed);
  EXPECT_EQ(missing.last_error, "missing_target");

  // Without a client a remote target fails for good.
  place_on("node-b");
  PersistenceTaskState alone = start(RequirementLevel::kNone, RequirementLevel::kShould);
  // Taken away after start() has received the plan, so the task has a remote target and nobody to
  // ask for a lease.
  manager().set_global_store(nullptr);
  alone = run_to_end(alone.task_id);
  // The loss of the client is weighed by the requirement: under SHOULD it degrades the task.
  EXPECT_EQ(alone.state, persistence_state::kDegraded);
  EXPECT_EQ(alone.degraded_reason, "global_store_unavailable");
}

TEST_F(PersistenceTickTest, ARestoredFailedTargetWithoutCooldownIsRetriedAtOnce) {
  PersistenceTaskState t;
  t.task_id = "persist-0000000000000001";
  t.artifact_id = kArtifact;
  t.remote_requirement = requirement::kMust;
  t.state = persistence_state::kRunning;
  PersistenceShardState s;
  s.state = persistence_state::kRunning;
  PersistenceTargetState target = remote_target("node-b");
  target.state = target_state::kFailed;
  // One attempt is below the limit of three, so FAILED is not final here. With no cooldown to sit
  // out, the very next tick may try again.
  target.attempts = 1;
  s.targets.push_back(target);
  t.shards.push_back(s);
  write_log({t});
  tick();
  EXPECT_EQ(calls("request_memory_tier_lease"), 1);
  // One tick takes the target from FAILED to COPYING: the lease is requested and granted within
  // it.
  EXPECT_EQ(now(t.task_id).shards[0].targets[0].state, target_state::kCopying);
}

// Shards restored without targets: the fold alone decides.
TEST_F(PersistenceTickTest, ShardFoldFollowsTheRequirements) {
  struct Case {
    const char* name;
    uint8_t remote;
    uint8_t disk;
    const char* task_degraded;
    int32_t state;
    const char* last_error;
    const char* degraded_reason;
  };
  using namespace requirement;
  using namespace persistence_state;
  // A missing target matters by its requirement: MUST fails, SHOULD degrades, MAY and NONE let the
  // shard succeed. A reason the task already carries degrades a shard that is otherwise fine. In
  // the last row it is the disk's MUST that fails the shard, while both texts carry the reason of
  // the remote side.
  const Case cases[] = {
      {"nothing_asked", kNone, kNone, "", kSuccess, "", ""},
      {"may", kMay, kMay, "", kSuccess, "", ""},
      {"task_degraded", kNone, kNone, "plan_short", kDegraded, "", "plan_short"},
      {"remote_must", kMust, kNone, "", kFailed, "remote_target_missing", ""},
      {"disk_should", kNone, kShould, "", kDegraded, "", "shared_disk_target_missing"},
      {"remote_should_disk_must", kShould, kMust, "", kFailed, "remote_target_missing",
       "remote_target_missing"},
  };
  std::vector<PersistenceTaskState> tasks;
  int n = 0;
  for (const Case& c : cases) {
    PersistenceTaskState t;
    // Numbered from 1 with sixteen hex digits, the form in which the manager writes its own ids.
    // The order of the cases is the order of the tasks.
    t.task_id = absl::StrFormat("persist-%016x", ++n);
    t.artifact_id = c.name;
    t.remote_requirement = c.remote;
    t.shared_disk_requirement = c.disk;
    t.degraded_reason = c.task_degraded;
    t.state = kRunning;
    PersistenceShardState s;
    s.state = kRunning;
    t.shards.push_back(s);
    tasks.push_back(t);
  }
  write_log(tasks);
  // One tick is enough for each of the tasks, since there is no target to wait for.
  tick();
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const PersistenceTaskState t = now(tasks[i].task_id);
    EXPECT_EQ(t.shards[0].state, c.state);
    // Progress is 1.0 for a failed shard as well: it says that the shard is finished, not that it
    // went well.
    EXPECT_EQ(t.shards[0].progress, 1.0);
    EXPECT_EQ(t.shards[0].last_error, c.last_error);
    EXPECT_EQ(t.shards[0].degraded_reason, c.degraded_reason);
    EXPECT_EQ(t.state, c.state);
  }
}

TEST_F(PersistenceTickTest, TaskStatesFollowTheShardsAndAreReportedOncePerChange) {
  // Three restored tasks: one shard failed with a text, one without, all shards done.
  auto restored = [](int n, std::vector<std::pair<int32_t, std::string>> shards) {
    PersistenceTaskState t;
    t.task_id = absl::StrFormat("persist-%016x", n);
    t.artifact_id = absl::StrCat("art-", n);
    t.state = persistence_state::kRunning;
    for (auto& [state, error] : shards) {
      PersistenceShardState s;
      s.state = state;
      // Half done on purpose, so that a mean of the shards can be told from a value simply set to
      // 1.0.
      s.progress = 0.5;
      s.last_error = error;
      t.shards.push_back(s);
    }
    return t;
  };
  using namespace persistence_state;
  write_log({restored(1, {{kFailed, "disk_gone"}, {kSuccess, ""}}),
             restored(2, {{kFailed, ""}, {kSuccess, ""}}), restored(3, {{kSuccess, ""}})});
  manager();  // replays
  const double active = meters_->counter_sum("mw_persist_tasks_active");
  // The replayed tasks are counted when the manager is built, before the first tick.
  EXPECT_EQ(active, 3);
  tick();
  EXPECT_EQ(now("persist-0000000000000001").state, kFailed);
  EXPECT_EQ(now("persist-0000000000000001").last_error, "disk_gone");
  // Neither shard of this task has an error text, so the task gets a general one.
  EXPECT_EQ(now("persist-0000000000000002").last_error, "one or more persistence shards failed");
  EXPECT_EQ(now("persist-0000000000000003").state, kSuccess);
  EXPECT_EQ(now("persist-0000000000000003").progress, 0.5);  // the mean of its shards
  EXPECT_EQ(meters_->counter_sum("mw_persist_tasks_active"), active - 3);
  // The two failed tasks are counted, the successful one is not.
  EXPECT_EQ(meters_->counter_sum("mw_persist_errors_total"), 2);
  // One report for each change of state, so three tasks that end in the same tick give three.
  EXPECT_EQ(client_->persistence_reports().size(), 3u);
}

TEST_F(PersistenceTickTest, AStalledTaskIsReportedOncePerSecondAndLoggedOnce) {
  store_->put(kArtifact, pattern(16, 'z'), "{}");
  PoolStall stall(*runtime_);  // the part write waits for a pool thread
  const PersistenceTaskState task = start(RequirementLevel::kMust);
  auto lines = [&] {
    const std::string log = read_file(log_);
    return std::count(log.begin(), log.end(), '\n');
  };
  // The creation has already been logged by start(), so later counts are compared with this one.
  const auto created_lines = lines();
  // PENDING -> RUNNING: reported, not logged.
  manager().run_tick();
  EXPECT_EQ(client_->persistence_reports().size(), 1u);
  EXPECT_EQ(now(task.task_id).state, persistence_state::kRunning);
  EXPECT_EQ(lines(), created_lines);
  const auto lines_before = lines();
  steady_ns_ += 500'000'000;
  manager().run_tick();  // the part write starts: changed, reported and logged
  EXPECT_EQ(client_->persistence_reports().size(), 2u);
  EXPECT_EQ(lines(), lines_before + 1);
  // Counted from the report at the start of the write, these ticks come after 500, 1000, 1500 and
  // 2000 ms. A repeat is due after a full second, so two of the four send one: 2 + 2 = 4.
  for (int i = 1; i <= 4; ++i) {  // unchanged, 500 ms apart
    steady_ns_ += 500'000'000;
    manager().run_tick();
  }
  EXPECT_EQ(client_->persistence_reports().size(), 4u);  // at 1000 and 2000 ms
  EXPECT_EQ(lines(), lines_before + 1);
  EXPECT_EQ(now(task.task_id).state, persistence_state::kRunning);
  // The write cannot begin until a pool thread is free, so without the release run_to_end would
  // not reach an end.
  stall.release();
  EXPECT_EQ(run_to_end(task.task_id).state, persistence_state::kSuccess);
}

// A step whose line no write could put out is logged again at the next step, though the task
// has not changed since: otherwise that state never reaches the file, and a restart replays an
// earlier one.
TEST_F(PersistenceTickTest, AStepWhoseLineWasLostIsLoggedAgain) {
  store_->put(kArtifact, pattern(16, 'z'), "{}");
  PoolStall stall(*runtime_);  // the part write waits for a pool thread: the task stalls
  const PersistenceTaskState task = start(RequirementLevel::kMust);
  manager().run_tick();  // PENDING -> RUNNING, not logged
  const fs::path aside = dir_ / "log-aside";
  // The log opens its file for each write, so moving it away and putting a directory in its place
  // makes just the next write fail.
  fs::rename(log_, aside);
  fs::create_directories(log_);  // no file can be opened there for now
  steady_ns_ += 500'000'000;
  manager().run_tick();  // the part write starts: its line is lost
  fs::remove(log_);
  fs::rename(aside, log_);
  // Marks the point in the file after which the missing line has to appear.
  const std::string before = read_file(log_);
  steady_ns_ += 500'000'000;
  manager().run_tick();  // unchanged, but its last line never reached the file
  const std::string after = read_file(log_);
  ASSERT_GT(after.size(), before.size());
  // Takes what was added, less the final newline. It parses only if it is a single line, so this
  // also shows that the step was not logged twice.
  std::optional<PersistenceTaskState> logged = parse_task_log_line(
      std::string_view(after).substr(before.size(), after.size() - before.size() - 1));
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(disk_target(*logged).state, target_state::kCopying);
  steady_ns_ += 500'000'000;
  manager().run_tick();  // unchanged and on disk: no line
  EXPECT_EQ(read_file(log_), after);
  stall.release();
  EXPECT_EQ(run_to_end(task.task_id).state, persistence_state::kSuccess);
}

TEST_F(PersistenceTickTest, WithoutAClientTicksAdvanceAndLogButReportNothing) {
  // Has to be set before the first use of the manager, which is wired with or without a client
  // when it is built.
  with_client_ = false;
  store_->put(kArtifact, pattern(16, 'z'), "{}");
  // With nothing asked for, the task has no copy to make and can end without a client.
  const PersistenceTaskState task = run_to_end(start(RequirementLevel::kNone).task_id);
  EXPECT_EQ(task.state, persistence_state::kSuccess);
  EXPECT_EQ(task.last_report_at, 0);
  EXPECT_TRUE(client_->persistence_reports().empty());
  // Logging does not depend on the client: a restart would still know the task.
  EXPECT_NE(read_file(log_).find(task.task_id), std::string::npos);
}

TEST_F(PersistenceTickTest, PartWritesRunWhileTheBlockingThreadsAreBusy) {
  store_->put(kArtifact, pattern(64, 'e'), "{}");
  // Every blocking thread waits until the end of the test: the jobs must run elsewhere. The
  // parked jobs own what they wait on; they may still touch it after the test returns.
  auto release = std::make_shared<absl::Notification>();
  auto parked = std::make_shared<std::atomic<int>>(0);
  common::Executor::KeepAlive blocking = runtime_->blocking_executor();
  // The handle can be empty, and adding a job through it would then not work.
  ASSERT_TRUE(blocking);
  constexpr int kBlockingThreads = 2;  // the fixture's runtime
  for (int i = 0; i < kBlockingThreads; ++i) {
    blocking->add([release, parked] {
      parked->fetch_add(1);
      release->WaitForNotification();
    });
  }
  // Also runs when an ASSERT returns early, so the parked threads are let go in either case. The
  // copy of the pointer keeps the notification alive for them.
  absl::Cleanup unpark = [release] { release->Notify(); };
  // Until both threads are parked a part write could still slip through on a blocking thread, and
  // the test would prove nothing.
  ASSERT_TRUE(common::testing::eventually([&] { return parked->load() == kBlockingThreads; }));
  const PersistenceTaskState task = start(RequirementLevel::kMust);
  // The write finishes on a pool thread at its own pace, so the test goes on ticking until the
  // state arrives, moving the steady clock by hand each time.
  EXPECT_TRUE(common::testing::eventually([&] {
    manager().run_tick();
    steady_ns_ += 500'000'000;
    return now(task.task_id).state == persistence_state::kSuccess;
  })) << now(task.task_id).last_error;
}

TEST_F(PersistenceTickTest, ALostTerminalReportIsSentAgain) {
  store_->put(kArtifact, pattern(16, 'z'), "{}");
  // Nothing is asked for, so two ticks are enough: one to RUNNING and one to SUCCESS.
  const PersistenceTaskState task = start(RequirementLevel::kNone);
  tick();  // RUNNING, reported
  // Only the next report fails; those after it are accepted again.
  client_->fail_operation("report_persistence_status", absl::UnavailableError("down"));
  tick();  // SUCCESS; its report is lost
  ASSERT_EQ(now(task.task_id).state, persistence_state::kSuccess);
  // Taken after the loss, so the difference below counts only what the following ticks send.
  const size_t before = client_->persistence_reports().size();
  tick();
  tick();
  const std::vector<components::PersistenceStatusReport> reports = client_->persistence_reports();
  // Exactly one for two ticks: the first sends the lost report again, and the second has nothing
  // left to send, although the task stays in memory.
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(static_cast<int>(reports.back().state), persistence_state::kSuccess);
  tick();
  tick();
  EXPECT_EQ(client_->persistence_reports().size(), before + 1);  // once taken, not again
}

}  // namespace
}  // namespace marrowgate::daemon
