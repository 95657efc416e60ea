/*
 * Checks the task log on three levels: single lines through the two line functions, a bare
 * PersistenceTaskLog through replay, rewrite, enqueue and sync, and whole PersistenceManager
 * objects built on a log the test wrote beforehand. The usual path is that sample_task gives a
 * task, write_file puts its line on disk, the manager or the log replays it, and the test reads
 * back the answered state or the file itself. Where the log is used directly, replay comes first
 * and rewrite, if called, second, which is the order the manager keeps too. The atomic-write hook
 * and the meter provider are process-wide, so cleanups put them back for the tests that follow.
 */
#include "daemon/state/persistence/persistence_task_log.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/otel/metrics.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using store::loader::testing::make_test_dir;
using store::loader::testing::read_file;
using store::loader::testing::write_file;

// The running task that the tests below vary: one shard of ten bytes in two chunks with one
// shared-disk target. The total of 6000000000 bytes lies above 4294967295, the largest 32-bit
// value, so a narrowing on the way through JSON would show.
PersistenceTaskState sample_task() {
  PersistenceTaskState t;
  t.task_id = "persist-0000000000000001";
  t.plan_id = "plan-0000000000000001";
  t.artifact_id = "mi2:idx:data";
  t.source_artifact_id = "mi2:idx:data";
  t.state = persistence_state::kRunning;
  t.progress = 0.5;
  t.total_size_bytes = 6000000000ull;
  PersistenceShardState shard;
  shard.shard_id = "mi2:idx:data:0";
  shard.size_bytes = shard.byte_range_length = 10;
  shard.chunk_ids = {0, 1};
  shard.state = persistence_state::kRunning;
  PersistenceTargetState target;
  target.node_id = "n1";
  target.is_shared_disk = true;
  shard.targets.push_back(target);
  t.shards.push_back(shard);
  return t;
}

// Empty pieces are left out, so what follows the final newline does not count: three whole lines
// give three entries. A torn tail does count as a line here, which is how the torn-tail tests
// would notice one.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  const std::string bytes = read_file(path);
  for (absl::string_view line : absl::StrSplit(common::av(bytes), '\n')) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// The first null is the scheduler: without it no tick runs unless a test calls run_tick. The log
// is replayed and rewritten while the manager is being built, so the file has to be in place
// before this call.
PersistenceManager make_manager(const fs::path& log) {
  return PersistenceManager(nullptr, nullptr, nullptr, nullptr, 0, std::chrono::milliseconds(500),
                            log);
}

TEST(PersistenceTaskLogTest, LineIsCompactSortedAndHexEncodesTheDigest) {
  PersistenceTaskState t = sample_task();
  // A whole number is the case to watch: the line must hold the float 1.0, not the integer 1.
  t.progress = 1.0;
  // digest_hex holds raw bytes in memory and hex only in the line: the letters ab are the bytes
  // 0x61 0x62, written as 6162 and turned back into ab by the parser.
  t.verified_content = VerifiedContentDescriptor{1, "layout", 5, "sha256", std::string("ab")};
  const std::string line = task_log_line(t);
  ASSERT_EQ(line.back(), '\n');
  // Indented JSON would have a space after each colon. The strings set in this task hold no colon
  // followed by a space, so a match could only come from the formatting.
  EXPECT_EQ(line.find(": "), std::string::npos);
  // rfind from position 0 can match only at the start, so this compares the prefix; it also shows
  // the byte order of the keys, artifact_id before by_key_linked.
  EXPECT_EQ(line.rfind("{\"artifact_id\":\"mi2:idx:data\",\"by_key_linked\":false,", 0), 0u)
      << line;
  EXPECT_NE(line.find("\"progress\":1.0,"), std::string::npos) << line;
  EXPECT_NE(line.find("\"digest_hex\":\"6162\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"total_size_bytes\":6000000000"), std::string::npos) << line;

  // The parser takes a line without its newline, hence the length less one.
  std::optional<PersistenceTaskState> back =
      parse_task_log_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->verified_content->digest_hex, "ab");
  EXPECT_EQ(back->total_size_bytes, 6000000000ull);
  ASSERT_EQ(back->shards.size(), 1u);
  EXPECT_EQ(back->shards[0].chunk_ids, (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(back->shards[0].targets[0].is_shared_disk);
}

TEST(PersistenceTaskLogTest, BadBytesInStringsAreReplacedNotThrown) {
  PersistenceTaskState t = sample_task();
  // The explicit length takes in the three letters and the bytes 0xff and 0xfe, which cannot occur
  // in UTF-8. The JSON library throws on such bytes by default, and one odd key hint must not keep
  // a task out of the log.
  t.key_hint = std::string("key\xff\xfe", 5);
  const std::string line = task_log_line(t);
  EXPECT_TRUE(parse_task_log_line(std::string_view(line).substr(0, line.size() - 1)).has_value());
}

TEST(PersistenceTaskLogTest, ReplayReadsEachFieldAsTheTableSays) {
  struct Case {
    const char* name;
    const char* line;
    bool kept;
  };
  // One rule covers the refusals: a value of the wrong JSON type rejects the whole line, deep
  // inside a shard or a target as well, instead of falling back to a default. Two shapes are let
  // through: null for the shards, and a descriptor that is no object at all. Once the descriptor
  // is an object, a wrong type inside it rejects the line again.
  const Case cases[] = {
      {"minimal", R"({"task_id":"t1"})", true},
      {"empty_task_id", R"({"task_id":"","state":2})", false},
      {"missing_task_id", R"({"state":2})", false},
      {"not_json", R"({"task_id":"t1",)", false},
      {"array_line", R"(["task_id"])", false},
      {"state_is_string", R"({"task_id":"t1","state":"2"})", false},
      {"size_negative", R"({"task_id":"t1","total_size_bytes":-1})", false},
      {"shard_not_object", R"({"task_id":"t1","shards":[1]})", false},
      {"target_not_object", R"({"task_id":"t1","shards":[{"targets":["x"]}]})", false},
      {"chunk_id_string", R"({"task_id":"t1","shards":[{"chunk_ids":["1"]}]})", false},
      {"bool_as_int", R"({"task_id":"t1","disk_location_registered":1})", false},
      {"shards_null", R"({"task_id":"t1","shards":null})", true},
      {"descriptor_not_object_ignored", R"({"task_id":"t1","verified_content_descriptor":3})",
       true},
      {"descriptor_bad_field", R"({"task_id":"t1","verified_content_descriptor":{"digest_hex":1}})",
       false},
      {"path_is_number", R"({"task_id":"t1","disk_relative_path":5})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_task_log_line(c.line).has_value(), c.kept);
  }
  // The task id is all a line needs; absent fields keep the defaults of the struct.
  std::optional<PersistenceTaskState> minimal = parse_task_log_line(R"({"task_id":"t1"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->layout, policy_layout::kAuto);
  EXPECT_EQ(minimal->state, persistence_state::kUnspecified);

  std::optional<PersistenceTaskState> t = parse_task_log_line(
      R"({"task_id":"t1","artifact_id":"a","shards":{"x":{"shard_idx":3,"size_bytes":7}},)"
      R"("verified_content_descriptor":{"digest_hex":"zz","layout_kind":1}})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->source_artifact_id, "a");  // defaults to the artifact id
  ASSERT_EQ(t->shards.size(), 1u);        // an object's member values are its shards
  EXPECT_EQ(t->shards[0].shard_idx, 3u);
  EXPECT_EQ(t->verified_content->digest_hex, "zz");  // not hex: kept as text
}

TEST(PersistenceTaskLogTest, ReplayKeepsTheLastLineOfEachTaskAndContinuesItsNumbers) {
  const fs::path dir = make_test_dir("log-replay");
  const fs::path log = dir / "persist.log";
  PersistenceTaskState running = sample_task();
  running.task_id = "persist-00000000000000ff";
  PersistenceTaskState done = running;
  done.state = persistence_state::kSuccess;
  PersistenceTaskState other = sample_task();
  other.task_id = "persist-0000000000000002";
  PersistenceTaskState foreign = sample_task();
  // A foreign id with the highest 64-bit number: if it were counted, the number after it would
  // wrap to zero and the task started below would not get 0x100.
  foreign.task_id = "imported-ffffffffffffffff";
  // The running line comes before the finished one of the same id, so the order decides the state.
  // The unreadable line and the empty one between them must not end the replay. Four readable
  // lines fold into three tasks.
  write_file(log, task_log_line(running) + "garbage\n\n" + task_log_line(other) +
                      task_log_line(done) + task_log_line(foreign));

  PersistenceManager manager = make_manager(log);
  std::optional<PersistenceTaskState> restored = manager.query_task(running.task_id);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->state, persistence_state::kSuccess);
  EXPECT_EQ(restored->total_size_bytes, 6000000000ull);
  EXPECT_TRUE(manager.query_task(foreign.task_id).has_value());
  // The file now holds one line per task.
  EXPECT_EQ(lines_of(log).size(), 3u);

  // New tasks continue after the highest number seen (0xff), whatever the foreign id says.
  manager.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
    // Answers for whatever id it is asked with a source of 16 bytes under that id, so start()
    // works without a store.
    return PersistenceSource{id, id, 16, std::nullopt};
  });
  absl::StatusOr<PersistenceTaskState> next = manager.start("a", {}, "");
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(next->task_id, "persist-0000000000000100");
}

// A line longer than the replay's bound is skipped without a message, never held, whether it lies
// within one read or spans several (the replay reads 1 MiB at a time); a line at the bound is
// read, and the lines after a skipped one are read on.
TEST(PersistenceTaskLogTest, ReplaySkipsALineLongerThanItsBoundAndReadsOn) {
  const fs::path dir = make_test_dir("log-long-line");
  PersistenceTaskState first = sample_task();
  PersistenceTaskState later = first;
  later.state = persistence_state::kSuccess;
  struct Case {
    const char* name;
    size_t hint_bytes;              // the key hint that makes the other task's line long
    int64_t bound_less_its_length;  // the bound, relative to that line's length without "\n"
    bool kept;
  };
  // In the last case the line is a little over 3 MiB and the bound 1 MiB below its length, so the
  // bound is passed in a later read than the one the line starts in. The first two cases differ by
  // a single byte and fix the comparison as "longer than", not "at least".
  const Case cases[] = {
      {"at_the_bound", 300, 0, true},
      {"past_the_bound_within_one_read", 300, -1, false},
      {"past_the_bound_across_reads", 3 << 20, -(1 << 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistenceTaskState other = sample_task();
    other.task_id = "persist-0000000000000002";
    other.key_hint = std::string(c.hint_bytes, 'k');
    const std::string long_line = task_log_line(other);
    const fs::path log = dir / (std::string(c.name) + ".log");
    // The long line stands between two lines of one task. If the replay lost its place after the
    // skip, that task would keep the RUNNING state of its first line.
    write_file(log, task_log_line(first) + long_line + task_log_line(later));
    // The newline is not part of the measured length. The negative offset is converted to unsigned
    // and the sum wraps to the wanted value: with -1 the bound lies one byte below the line.
    const size_t bound = long_line.size() - 1 + c.bound_less_its_length;
    common::memory::testing::LogCapture capture;
    PersistenceTaskLog task_log(log, bound);
    const std::vector<PersistenceTaskState> tasks = task_log.replay();
    std::vector<std::string> ids;
    for (const PersistenceTaskState& t : tasks) ids.push_back(t.task_id);
    // Tasks come in the order of their last lines, so the other task precedes the first one, whose
    // last line ends the file.
    const std::vector<std::string> want =
        c.kept ? std::vector<std::string>{other.task_id, first.task_id}
               : std::vector<std::string>{first.task_id};
    EXPECT_EQ(ids, want);
    ASSERT_FALSE(tasks.empty());
    EXPECT_EQ(tasks.back().state, persistence_state::kSuccess);  // the later line, read on
    EXPECT_EQ(capture.count("persistence.log."), 0) << capture.text();  // skipped silently
  }
}

TEST(PersistenceTaskLogTest, TornTailIsDroppedAndTheNextLineStartsFresh) {
  const fs::path dir = make_test_dir("log-torn");
  const fs::path log = dir / "persist.log";
  PersistenceTaskState first = sample_task();
  PersistenceTaskState later = first;
  later.state = persistence_state::kSuccess;
  const std::string torn = task_log_line(later);
  // The first half of the SUCCESS line, without a newline, as a crash in the middle of a write
  // would leave it.
  write_file(log, task_log_line(first) + torn.substr(0, torn.size() / 2));
  {
    // The manager lives in a block of its own, so it is gone before the file is examined.
    PersistenceManager manager = make_manager(log);
    // The torn line never counts: the task has the state of its last whole line.
    EXPECT_EQ(manager.query_task(first.task_id)->state, persistence_state::kRunning);
    manager.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
      return PersistenceSource{id, id, 16, std::nullopt};
    });
    ASSERT_TRUE(manager.start("b", {}, "").ok());
  }
  const std::string bytes = read_file(log);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  const std::vector<std::string> lines = lines_of(log);
  // One line for the replayed task and one for the new one. Had the new line been appended to the
  // torn half, the two would have merged into a single unreadable line.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(parse_task_log_line(line).has_value()) << line;
}

TEST(PersistenceTaskLogTest, TornTailIsCutWhenTheRewriteCannotRun) {
  const fs::path dir = make_test_dir("log-torn-cut");
  const fs::path log = dir / "persist.log";
  PersistenceTaskState first = sample_task();
  write_file(log, task_log_line(first) + "{\"task_id\":\"persist-0000000000000009\",\"sta");
  // The atomic rewrite fails as in a directory that takes no new file; the log stays writable.
  PersistenceTaskLog::set_atomic_write_for_testing(
      [](const fs::path& target, std::string_view) -> absl::Status {
        return absl::PermissionDeniedError(absl::StrCat("open failed for ", target.string()));
      });
  // Runs on an early return from a failed ASSERT as well; otherwise later tests in this process
  // would still write through the failing hook.
  absl::Cleanup clear_hook = [] { PersistenceTaskLog::set_atomic_write_for_testing(nullptr); };
  {
    PersistenceManager manager = make_manager(log);
    manager.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
      return PersistenceSource{id, id, 16, std::nullopt};
    });
    ASSERT_TRUE(manager.start("b", {}, "").ok());
  }
  const std::vector<std::string> lines = lines_of(log);
  // The whole line stays as it was, because no rewrite took place, and the new line follows it.
  // That needs the file cut back to the end of its last complete line before anything is appended.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(parse_task_log_line(line).has_value()) << line;
}

TEST(PersistenceTaskLogTest, RefusesALinkOrAnotherFileTypeAsTheLog) {
  const fs::path dir = make_test_dir("log-hostile");
  const fs::path elsewhere = dir / "elsewhere.txt";
  // The file behind the link holds a valid task, so following the link would show twice: as a
  // replayed task and as changed bytes.
  write_file(elsewhere, task_log_line(sample_task()));
  const std::string before = read_file(elsewhere);

  const fs::path link = dir / "link.log";
  fs::create_symlink(elsewhere, link);
  const fs::path directory = dir / "dir.log";
  fs::create_directories(directory);
  for (const fs::path& log : {link, directory}) {
    SCOPED_TRACE(log.string());
    PersistenceManager manager = make_manager(log);
    // Nothing is replayed through it and nothing is appended to what it leads to.
    EXPECT_FALSE(manager.query_task(sample_task().task_id).has_value());
    manager.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
      return PersistenceSource{id, id, 16, std::nullopt};
    });
    // A refused log does not stop the manager: tasks are still started, they are just not
    // recorded.
    EXPECT_TRUE(manager.start("b", {}, "").ok());
  }
  EXPECT_EQ(read_file(elsewhere), before);
  // An atomic rewrite would have put a regular file in place of the link, so the link still being
  // there shows that none was tried.
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(PersistenceTaskLogTest, SecondManagerOnOneLogReplaysAndAppendsNothing) {
  const fs::path dir = make_test_dir("log-locked");
  const fs::path log = dir / "persist.log";
  write_file(log, task_log_line(sample_task()));
  auto resolver = [](const std::string& id) -> absl::StatusOr<PersistenceSource> {
    return PersistenceSource{id, id, 16, std::nullopt};
  };
  // flock belongs to the open file and not to the process, so two managers in one process shut
  // each other out just as two daemons do.
  PersistenceManager first = make_manager(log);
  first.set_source_resolver(resolver);
  ASSERT_TRUE(first.start("a", {}, "").ok());
  // Read after the first manager's own append, so a difference later on can only come from the
  // second one.
  const std::string before = read_file(log);
  {
    PersistenceManager second = make_manager(log);
    EXPECT_TRUE(second.query_task(sample_task().task_id).has_value());  // replayed
    second.set_source_resolver(resolver);
    ASSERT_TRUE(second.start("b", {}, "").ok());
    // The tick moves tasks on in memory, which would append lines if this manager were allowed to
    // write.
    second.run_tick();
  }
  EXPECT_EQ(read_file(log), before);
  // The first keeps its lock and its file across the second's life.
  ASSERT_TRUE(first.start("c", {}, "").ok());
  // The replayed task, "a" and "c"; the second manager's "b" never gets there.
  EXPECT_EQ(lines_of(log).size(), 3u);
}

TEST(PersistenceTaskLogTest, AWriteThatCannotOpenTheFileIsDroppedAndTheNextOpensItAgain) {
  const fs::path dir = make_test_dir("log-reopen");
  const fs::path log = dir / "persist.log";
  fs::create_directories(log);  // no file can be opened there for now
  PersistenceTaskState first = sample_task();
  PersistenceTaskState later = first;
  later.task_id = "persist-0000000000000002";
  common::memory::testing::LogCapture capture;
  PersistenceTaskLog task_log(log);
  EXPECT_TRUE(task_log.replay().empty());
  task_log.rewrite({});
  EXPECT_TRUE(fs::is_directory(log));  // a file never read is never replaced

  // A line that failed is not kept for the next write: at the end the file holds the later task
  // alone. Writing the state again is up to the owner, which learns of it through take_lost_lines.
  const uint64_t dropped = task_log.enqueue(task_log_line(first));
  EXPECT_FALSE(task_log.sync(dropped).ok());
  EXPECT_GE(capture.count(absl::StrCat("persistence.log.write_failed path=", log.string())), 2)
      << capture.text();  // at the open and at this write
  // Removes the empty directory, so the path is free for a file again. No other call is needed,
  // because the log opens the file for each write.
  fs::remove(log);
  const uint64_t written = task_log.enqueue(task_log_line(later));
  ASSERT_TRUE(task_log.sync(written).ok());
  EXPECT_EQ(lines_of(log), std::vector<std::string>{
                               task_log_line(later).substr(0, task_log_line(later).size() - 1)});
}

TEST(PersistenceTaskLogTest, ALogDirectoryRemovedWhileRunningIsMadeAgainByTheNextWrite) {
  const fs::path dir = make_test_dir("log-dir-removed");
  // Neither the run directory nor the file exists yet, so the log has to make both.
  const fs::path log = dir / "run" / "persist.log";
  PersistenceTaskState first = sample_task();
  PersistenceTaskState later = first;
  later.task_id = "persist-0000000000000002";
  PersistenceTaskLog task_log(log);
  EXPECT_TRUE(task_log.replay().empty());
  task_log.rewrite({});
  ASSERT_TRUE(task_log.sync(task_log.enqueue(task_log_line(first))).ok());
  fs::remove_all(dir / "run");
  ASSERT_TRUE(task_log.sync(task_log.enqueue(task_log_line(later))).ok());
  // Only the later line is there: the first went with the directory, and the log does not write it
  // anew.
  EXPECT_EQ(lines_of(log), std::vector<std::string>{
                               task_log_line(later).substr(0, task_log_line(later).size() - 1)});
}

// An unfinished restored task counts as active and wakes the tick at once; one whose last line
// is terminal does neither. The tick entry is due only after its interval, and the clock stands
// still, so it runs in the first scan only when woken; the probe, registered after it, marks
// the end of that scan.
TEST(PersistenceTaskLogTest, ReplayCountsAndWakesTheTickOnlyForUnfinishedTasks) {
  const fs::path dir = make_test_dir("log-replay-wakes");
  struct Case {
    const char* name;
    int32_t last_state;
    int active;
    bool ticked;
  };
  // The second case has the same first line as the first one, so only the last line can decide
  // whether the task counts as active.
  const Case cases[] = {
      {"running", persistence_state::kRunning, 1, true},
      {"success_after_running", persistence_state::kSuccess, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir / (std::string(c.name) + ".log");
    PersistenceTaskState running = sample_task();
    PersistenceTaskState last = running;
    last.state = c.last_state;
    write_file(log, task_log_line(running) + task_log_line(last));
    auto meters = std::make_shared<common::otel::testing::RecordingMeterProvider>();
    common::otel::set_meter_provider(meters);
    // Declared before the manager and so destroyed after it: the provider is still set while the
    // manager goes away.
    absl::Cleanup reset_meters = [] { common::otel::set_meter_provider(nullptr); };
    common::memory::testing::ManualWaitClock clock;
    BackgroundScheduler scheduler(clock);
    std::atomic<int> clock_reads{0};
    // Each reading of the steady clock adds one, so a tick gives itself away by the clock it
    // reads.
    PersistenceManager::Clocks clocks{[&] { return int64_t{++clock_reads}; },
                                      [] { return absl::UnixEpoch(); }};
    PersistenceManager manager(&scheduler, nullptr, nullptr, nullptr, 0,
                               std::chrono::milliseconds(500), log, clocks);
    double active = 0;
    for (const auto& m : meters->measurements("mw_persist_tasks_active")) active += m.value;
    EXPECT_EQ(active, c.active);
    // Readings made while the manager was built are left out of the comparison.
    const int reads_before = clock_reads.load();
    absl::Notification probed;
    // With an interval of 0 the probe is due in the first scan. It may run again before the
    // scheduler stops, and a Notification accepts only one Notify, hence the check.
    scheduler.schedule(/*kind=*/200, /*interval_ms=*/0, [&] {
      if (!probed.HasBeenNotified()) probed.Notify();
    });
    scheduler.start();
    ASSERT_TRUE(probed.WaitForNotificationWithTimeout(absl::Seconds(30)));
    scheduler.stop();
    EXPECT_EQ(clock_reads.load() > reads_before, c.ticked);
  }
}

// A part write does not outlive the process: a shared-disk target restored COPYING is started
// again, while one restored without a state is left as logged.
TEST(PersistenceTaskLogTest, ReplayRestartsACopyingDiskTargetOnly) {
  const fs::path dir = make_test_dir("log-replay-copying");
  const fs::path log = dir / "persist.log";
  PersistenceTaskState task = sample_task();
  task.shards.push_back(task.shards.front());
  task.shards[1].shard_idx = 1;
  task.shards[0].targets[0].state = target_state::kCopying;
  task.shards[1].targets[0].state = target_state::kUnspecified;
  write_file(log, task_log_line(task));
  // No tick follows, so a changed target state below is the work of the replay itself.
  PersistenceManager manager = make_manager(log);
  std::optional<PersistenceTaskState> restored = manager.query_task(task.task_id);
  ASSERT_TRUE(restored.has_value());
  ASSERT_EQ(restored->shards.size(), 2u);
  EXPECT_EQ(restored->shards[0].targets[0].state, target_state::kPending);
  EXPECT_EQ(restored->shards[1].targets[0].state, target_state::kUnspecified);
}

TEST(PersistenceTaskLogTest, EmptyPathMakesNoFileAndRestoresNothing) {
  const fs::path dir = make_test_dir("log-empty");
  PersistenceManager manager = make_manager("");
  manager.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
    return PersistenceSource{id, id, 16, std::nullopt};
  });
  ASSERT_TRUE(manager.start("a", {}, "").ok());
  // Starting and ticking go on as usual with the log disabled.
  manager.run_tick();
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace marrowgate::daemon
