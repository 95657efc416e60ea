#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/store_engine.h"
#include "daemon/app/store_engine_adapter.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::testing {

// A live engine on the simulated GPUs over the fixture's pool and runtime, without a global
// store, and the daemon's seams over it.
class EngineSeamsTest : public ::testing::Test {
 protected:
  explicit EngineSeamsTest(const std::string& dir_name) : disk_(dir_name) {
    store::StoreEngineOptions options;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = store::runtime::testing::DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    engine_ = std::make_shared<store::StoreEngine>(options);
    seams_ = make_store_engine_seams(engine_);
  }
  void TearDown() override {
    seams_ = {};
    engine_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  // A loaded replica registered in the engine under its own key.
  store::loading::ReplicaKey add_loaded(const std::string& artifact_id, int32_t device) {
    std::shared_ptr<store::replica::Replica> r = disk_.loaded(artifact_id, device);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return {};
    size_ = *r->artifact_size();
    EXPECT_TRUE(
        engine_->runtime_context()->replica_registry()->register_instance(r->key(), r).ok());
    return r->key();
  }

  store::runtime::testing::DiskReplicas disk_;
  std::shared_ptr<store::StoreEngine> engine_;
  StoreEngineSeams seams_;
  uint64_t size_ = 0;  // of every replica of the fixture's directory
};

}  // namespace marrowgate::daemon::testing
