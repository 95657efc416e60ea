/*
 * Writes shared-disk copies for tests by running a real PersistenceManager over a fake persistence
 * store and a fake global store client. Callers hand in an id and bytes, and persist drives the
 * manager tick by tick until the task ends, then returns the path of the written file. Time is
 * simulated, so no test waits for the tick interval to pass.
 */
#include "daemon/service/byte_artifacts/testing/byte_artifact_test_copies.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/testing/fake_persistence_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::testing {

struct SharedDiskCopies::State {
  std::filesystem::path storage;
  std::shared_ptr<common::AsyncRuntime> runtime;
  std::shared_ptr<FakePersistenceStore> store = std::make_shared<FakePersistenceStore>();
  // The manager's steady clock reads this field through a reference to State. State lives on the
  // heap behind state_, so that reference holds until the destructor.
  int64_t steady_ns = 1'000'000'000;
  std::unique_ptr<PersistenceManager> manager;
};

SharedDiskCopies::SharedDiskCopies(const std::filesystem::path& dir)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.storage = dir / "storage";
  std::filesystem::create_directories(s.storage);
  s.runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 2, "test-copies"});
  PersistenceManager::Clocks clocks{[&s] { return s.steady_ns; },
                                    [] { return absl::FromUnixSeconds(1'800'000'000); }};
  s.manager = std::make_unique<PersistenceManager>(nullptr, nullptr, s.store, s.runtime, 0,
                                                   std::chrono::milliseconds(500),
                                                   dir / "persistence.log", clocks);
  s.manager->set_storage_path(s.storage);
  s.manager->set_global_store(
      std::make_shared<store::components::testing::FakeGlobalStoreClient>());
}

SharedDiskCopies::~SharedDiskCopies() {
  // The manager goes before the drain, so that it is no longer there to queue work while the
  // runtime finishes what it has, within 30 seconds.
  state_->manager.reset();
  EXPECT_TRUE(state_->runtime->drain(absl::Now() + absl::Seconds(30)).ok());
}

PersistenceManager* SharedDiskCopies::manager() { return state_->manager.get(); }

std::filesystem::path SharedDiskCopies::persist(const std::string& id, const std::string& bytes,
                                                const std::string& source_id) {
  State& s = *state_;
  s.store->put(source_id.empty() ? id : source_id, bytes);
  store::ResolvedStorePolicy policy;
  policy.shared_disk = store::RequirementLevel::kMust;
  policy.layout = 1;
  absl::StatusOr<PersistenceTaskState> task = s.manager->start(id, policy, id);
  EXPECT_TRUE(task.ok()) << task.status();
  if (!task.ok()) return {};
  // Allows at most 40 ticks of 500 ms, or 20 simulated seconds. The state is read before each
  // tick, and a task that ends in any state but success gives an empty path.
  for (int tick = 0; tick < 40; ++tick) {
    std::optional<PersistenceTaskState> now = s.manager->query_task(task->task_id);
    if (now.has_value() && persistence_state::is_terminal(now->state)) {
      EXPECT_EQ(now->state, persistence_state::kSuccess) << now->last_error;
      if (now->state != persistence_state::kSuccess) return {};
      return s.storage / now->disk_relative_path;
    }
    s.manager->run_tick();
    // Lets the jobs of this tick finish before the clock moves, so that the next query sees their
    // result.
    s.manager->wait_for_jobs();
    s.steady_ns += 500'000'000;  // one tick interval
  }
  ADD_FAILURE() << "the copy of " << id << " was not written";
  return {};
}

}  // namespace marrowgate::daemon::testing
