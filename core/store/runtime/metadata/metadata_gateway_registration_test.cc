/*
 * Runs a whole store engine that was given no global store through a commit, an abort and a commit
 * of an unknown id, then checks the registration events and the publish state they leave. The
 * fixture's subscriber copies registration events into a list under a mutex, and the test reads
 * the list after waiting for event dispatch, so the order of calls can be compared with the order
 * of events. On teardown the subscription goes before the engine, and the engine before the disk
 * fixture's pool is drained.
 */
#include "core/store/runtime/metadata/metadata_gateway.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/store_engine.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::metadata {
namespace {

using testing::DiskReplicas;

class MetadataGatewayRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreEngineOptions options;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    options.p2p_host = "127.0.0.1";
    engine_ = std::make_shared<StoreEngine>(options);
    subscription_ = engine_->runtime_context()->subscribe_runtime_events(
        [this](const RuntimeEvent& event) {
          if (const auto* r = std::get_if<RegistrationEvent>(&event.payload)) {
            absl::MutexLock lock(&mu_);
            events_.emplace_back(event.kind, *r);
          }
        });
  }
  void TearDown() override {
    // The callback writes into this fixture, so it is cut off first. The engine uses the pool and
    // asynchronous runtime of `disk_`, so it must be gone before the drain.
    subscription_.reset();
    engine_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  std::vector<std::pair<RuntimeEventKind, RegistrationEvent>> events() {
    // Waits before taking `mu_`: the callback needs the same mutex, so waiting with it held could
    // block the dispatch being waited for.
    engine_->runtime_context()->wait_for_runtime_events();
    absl::MutexLock lock(&mu_);
    return events_;
  }

  DiskReplicas disk_{"metadata-gateway"};
  std::shared_ptr<StoreEngine> engine_;
  std::unique_ptr<RuntimeContextEvents::Subscription> subscription_;
  absl::Mutex mu_;
  std::vector<std::pair<RuntimeEventKind, RegistrationEvent>> events_ ABSL_GUARDED_BY(mu_);
};

TEST_F(MetadataGatewayRegistrationTest, CommitsAndAbortsPublishTheirEventsAndTheCommittedKeysState) {
  MetadataGateway& gateway = engine_->metadata_gateway();
  ArtifactRegistration request;
  request.registration_key = "mem_reg:1:1";
  request.tensor_index_data = R"({"w":[0,32,[32],[1],"torch.uint8",0]})";
  request.total_size_bytes = 32;
  auto begun = gateway.begin_registration(request);
  ASSERT_TRUE(begun.ok()) << begun.status();
  auto pointer = gateway.get_registration_gpu_pointer(begun->registration_id);
  ASSERT_TRUE(pointer.ok()) << pointer.status();
  const std::string bytes(32, 'q');
  ASSERT_TRUE(cuda::memcpy(*pointer, bytes.data(), 32, cuda::cudaMemcpyHostToDevice).ok());
  auto committed = gateway.commit_registration(begun->registration_id);
  ASSERT_TRUE(committed.ok()) << committed.status();
  // No global store: nothing was published, so the key is committed locally only (state 1).
  EXPECT_FALSE(committed->published);
  EXPECT_EQ(engine_->replica_runtime().get_replica_publish_state(committed->final_key), 1);

  auto aborted = gateway.begin_registration(request);
  ASSERT_TRUE(aborted.ok());
  ASSERT_TRUE(gateway.abort_registration(aborted->registration_id).ok());
  EXPECT_EQ(gateway.commit_registration("reg_unknown").status().code(),
            absl::StatusCode::kNotFound);

  const auto seen = events();
  // One event each for the commit, the abort and the unknown id; the two begins add none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, RuntimeEventKind::kRegistrationCommitted);
  EXPECT_TRUE(seen[0].second.committed);
  EXPECT_EQ(seen[0].second.artifact_id, committed->artifact_id);
  EXPECT_EQ(seen[0].second.device, committed->location);
  EXPECT_EQ(seen[0].second.total_size_bytes, 32u);
  EXPECT_EQ(seen[1].first, RuntimeEventKind::kRegistrationFailed);
  // An abort carries the failed kind with an OK status, so the kind alone does not separate it
  // from a failed commit, whose status holds the error.
  EXPECT_TRUE(seen[1].second.status.ok());
  EXPECT_FALSE(seen[1].second.committed);
  EXPECT_EQ(seen[1].second.registration_id, aborted->registration_id);
  EXPECT_EQ(seen[1].second.device.device_id, -1);
  EXPECT_EQ(seen[2].first, RuntimeEventKind::kRegistrationFailed);
  EXPECT_EQ(seen[2].second.status.code(), absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace marrowgate::store::runtime::metadata
