// A process the crash test kills: a persistence manager over a loaded host replica, a shared disk
// and a task log in the directories it is given, ticking as fast as it can on a thread of its own.
// Each line on standard input starts a task; its id goes to standard output, one line each, once
// start() has answered (its creation is then in the log). It runs until killed or its input ends.
//
//   persistence_crash_child <task log> <storage path>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/testing/fake_persistence_store.h"

namespace {

using marrowgate::daemon::PersistenceManager;
using marrowgate::daemon::PersistenceTaskState;

constexpr char kArtifact[] = "mi2:crashidx:crashdata";

bool write_all(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: persistence_crash_child <task log> <storage path>\n");
    return 2;
  }
  auto store = std::make_shared<marrowgate::daemon::testing::FakePersistenceStore>();
  store->put(kArtifact, std::string(64 * 1024, 'c'),
             R"({"w":[0,65536,[65536],[1],"torch.uint8",0]})");
  auto runtime = std::make_shared<marrowgate::common::AsyncRuntime>(
      marrowgate::common::AsyncRuntime::Options{2, 2, "crash-child"});
  PersistenceManager manager(nullptr, nullptr, store, runtime, 16 * 1024,
                             std::chrono::milliseconds(1), argv[1]);
  manager.set_storage_path(argv[2]);
  manager.set_global_store(
      std::make_shared<marrowgate::store::components::testing::FakeGlobalStoreClient>());

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) manager.run_tick();
  });
  // Shared disk "may" and "must" and the three layouts by turns, so tasks take different roads.
  char request[64];
  for (int i = 0; std::fgets(request, sizeof(request), stdin) != nullptr; ++i) {
    marrowgate::store::ResolvedStorePolicy policy;
    policy.shared_disk = i % 2 == 0 ? marrowgate::store::RequirementLevel::kMay
                                    : marrowgate::store::RequirementLevel::kMust;
    policy.layout = 1 + i % 3;
    absl::StatusOr<PersistenceTaskState> task = manager.start(kArtifact, policy, "");
    if (!task.ok()) {
      std::fprintf(stderr, "start failed: %s\n", task.status().ToString().c_str());
      break;
    }
    if (!write_all(task->task_id + "\n")) break;
  }
  stop.store(true);
  ticker.join();
  return 0;
}
