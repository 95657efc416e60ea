// The task log across crashes: a child process runs a persistence manager and is killed
// (SIGKILL) at random points of its ticks and task starts, a hundred times over one log, some
// rounds also cutting the log at a random byte as a torn write would. Every replay must give each
// task the state of its last whole line (a state it had), keep every task whose start was
// answered, drop a torn tail, and put the next line on a fresh line.

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/persistence/persistence_task_log.h"
#include "daemon/state/testing/client_process.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using store::loader::testing::read_file;

// The task ids the child printed, up to `want` lines or the end of its output (bounded wait).
std::vector<std::string> read_acks(int fd, size_t want, std::string& partial) {
  std::vector<std::string> ids;
  while (ids.size() < want) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      ids.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
  }
  return ids;
}

// The last whole line of each task in `bytes`: what a replay must restore. Only lines before the
// last "\n" count.
std::map<std::string, PersistenceTaskState> last_whole_lines(const std::string& bytes) {
  std::map<std::string, PersistenceTaskState> out;
  const size_t end = bytes.rfind('\n');
  if (end == std::string::npos) return out;
  for (const std::string& line :
       std::vector<std::string>(absl::StrSplit(common::av(bytes).substr(0, end), '\n'))) {
    std::optional<PersistenceTaskState> task = parse_task_log_line(line);
    if (task.has_value()) out[task->task_id] = *task;
  }
  return out;
}

TEST(PersistenceCrashTest, EveryReplayRestoresWhatTheLogLastSaidAndDropsATornTail) {
  const fs::path dir = store::loader::testing::make_test_dir("persistence-crash");
  const fs::path log = dir / "run" / "marrowgate_persistence.log";
  const fs::path storage = dir / "storage";
  fs::create_directories(log.parent_path());
  fs::create_directories(storage);
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  std::set<std::string> acked;  // answered starts whose lines no cut has taken
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    {
      testing::ClientProcess child(MG_PERSISTENCE_CRASH_CHILD, {log.string(), storage.string()});
      // A few answered starts, then one more asked for and the kill while it may be running,
      // at whatever point of its ticks the child is.
      const size_t starts = 1 + rng() % 3;
      std::string partial;
      for (size_t i = 0; i < starts; ++i) child.send_line("start");
      std::vector<std::string> ids = read_acks(child.stdout_fd(), starts, partial);
      ASSERT_EQ(ids.size(), starts) << "the child stopped answering";
      child.send_line("start");
      child.kill_and_reap();
      // What it printed before it died was answered too.
      for (const std::string& id : read_acks(child.stdout_fd(), SIZE_MAX, partial)) {
        ids.push_back(id);
      }
      acked.insert(ids.begin(), ids.end());
    }

    std::string bytes = read_file(log);
    const bool cut = round % 3 == 2 && !bytes.empty();
    if (cut) {
      bytes.resize(rng() % bytes.size());
      fs::resize_file(log, bytes.size());
    }
    const std::map<std::string, PersistenceTaskState> expected = last_whole_lines(bytes);
    for (auto it = acked.begin(); it != acked.end();) {
      if (expected.count(*it) > 0) {
        ++it;
      } else {
        EXPECT_TRUE(cut) << "answered task " << *it << " is not in the log";
        it = acked.erase(it);
      }
    }

    PersistenceManager replayed(nullptr, nullptr, nullptr, nullptr, 0,
                                std::chrono::milliseconds(500), log);
    for (const auto& [id, line] : expected) {
      std::optional<PersistenceTaskState> task = replayed.query_task(id);
      ASSERT_TRUE(task.has_value()) << id;
      EXPECT_EQ(task->state, line.state) << id;
      EXPECT_EQ(task->progress, line.progress) << id;
    }
    // The replay left one whole line per task and nothing torn; the next line starts fresh.
    replayed.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
      return PersistenceSource{id, id, 16, std::nullopt};
    });
    absl::StatusOr<PersistenceTaskState> next = replayed.start("probe", {}, "");
    ASSERT_TRUE(next.ok()) << next.status();
    acked.insert(next->task_id);
    const std::string after = read_file(log);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), '\n');
    size_t lines = 0;
    for (const std::string& line :
         std::vector<std::string>(absl::StrSplit(common::av(after), '\n', absl::SkipEmpty()))) {
      EXPECT_TRUE(parse_task_log_line(line).has_value()) << line;
      ++lines;
    }
    EXPECT_EQ(lines, expected.size() + 1);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace marrowgate::daemon
