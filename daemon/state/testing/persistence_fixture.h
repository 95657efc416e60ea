#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/otel/metrics.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/persistence/persistence_task_log.h"
#include "daemon/state/testing/fake_persistence_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::testing {

// A persistence manager over an in-memory store and global store, a storage path and a task log
// in a fresh directory, a recording meter provider and manual clocks. tick() runs one tick and
// waits for the jobs it started, so every test sees the same sequence of steps.
class PersistenceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = store::loader::testing::make_test_dir(std::string("persistence-") +
                                                 info->test_suite_name() + "-" + info->name());
    storage_ = dir_ / "storage";
    std::filesystem::create_directories(storage_);
    log_ = dir_ / "run" / "marrowgate_persistence.log";
    meters_ = std::make_shared<common::otel::testing::RecordingMeterProvider>();
    common::otel::set_meter_provider(meters_);
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{2, 2, "persistence-test"});
  }
  void TearDown() override {
    manager_.reset();
    common::otel::set_meter_provider(nullptr);
    EXPECT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // The manager, built on first use with what the fields say.
  PersistenceManager& manager() {
    if (manager_ == nullptr) {
      PersistenceManager::Clocks clocks{[this] { return steady_ns_; }, [this] { return wall_; }};
      manager_ = std::make_unique<PersistenceManager>(nullptr, lip_, store_, runtime_, chunk_bytes_,
                                                      std::chrono::milliseconds(500), log_, clocks);
      if (with_storage_) manager_->set_storage_path(storage_);
      if (with_client_) manager_->set_global_store(client_);
    }
    return *manager_;
  }
  void restart() {
    manager_->wait_for_jobs();
    manager_.reset();
  }

  void tick() {
    manager().run_tick();
    manager().wait_for_jobs();
    steady_ns_ += 500'000'000;  // one tick interval
  }
  // Ticks until the task is terminal (at most `limit` ticks); its last state.
  PersistenceTaskState run_to_end(const std::string& task_id, int limit = 40) {
    for (int i = 0; i < limit; ++i) {
      std::optional<PersistenceTaskState> t = manager().query_task(task_id);
      if (!t.has_value()) break;
      if (persistence_state::is_terminal(t->state)) return *t;
      tick();
    }
    ADD_FAILURE() << "task " << task_id << " did not finish";
    return manager().query_task(task_id).value_or(PersistenceTaskState{});
  }

  static store::ResolvedStorePolicy policy(
      store::RequirementLevel disk, store::RequirementLevel remote = store::RequirementLevel::kNone,
      int32_t layout = 1) {
    store::ResolvedStorePolicy p;
    p.shared_disk = disk;
    p.remote_stable_dram = remote;
    p.layout = layout;
    return p;
  }

  // The log holds exactly these lines.
  void write_log(const std::vector<PersistenceTaskState>& tasks) {
    std::string bytes;
    for (const PersistenceTaskState& t : tasks) bytes += task_log_line(t);
    std::filesystem::create_directories(log_.parent_path());
    store::loader::testing::write_file(log_, bytes);
  }

  std::filesystem::path directory_of(const PersistenceTaskState& task) const {
    return storage_ / task.disk_relative_path;
  }

  std::filesystem::path dir_;
  std::filesystem::path storage_;
  std::filesystem::path log_;
  std::shared_ptr<common::otel::testing::RecordingMeterProvider> meters_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<FakePersistenceStore> store_ = std::make_shared<FakePersistenceStore>();
  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> client_ =
      std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  LipManager* lip_ = nullptr;  // the leases in place parts may be copied from; set before manager()
  uint64_t chunk_bytes_ = 0;
  bool with_storage_ = true;
  bool with_client_ = true;
  int64_t steady_ns_ = 1'000'000'000;
  absl::Time wall_ = absl::FromUnixMillis(1797290000042);
  std::unique_ptr<PersistenceManager> manager_;
};

}  // namespace marrowgate::daemon::testing
