// The source side of the communicator on the simulated verbs device: construction-time
// registration and staging placement, tensor registration, and the serving of reads and read
// plans to a peer played by hand.

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/engine/stable_local_backing_descriptor.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/engine/testing/communicator_rdma_peers.h"
#include "core/communicator/engine/testing/communicator_test_peer.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;
using testing::Buffer;
using testing::install_devices;
using testing::kKiB;
using testing::kSlice;
using testing::Node;
using testing::rdma_config;

// Registration writes one level-2 line of its step timings when it registers a region or allows
// direct reads, and none otherwise.
TEST(CommunicatorSourceTest, RegistrationReportsItsStepTimings) {
  install_devices({"mlx5_0", "mlx5_1"});
  Node source(2, 4, rdma_config());
  Buffer memory(64 * kKiB, false);
  LogCapture logs(2);
  Communicator::RegisterTensorOptions options;
  options.register_mr = true;
  options.direct_rdma_enabled = true;
  ASSERT_TRUE(
      source.comm->register_tensor("k-ex", memory.address(), memory.bytes, 0, 0, options).ok());
  const std::string text = logs.text();
  const size_t at =
      text.find("communicator.register_tensor_ex key=k-ex mem_type=0 dev_id=0 bytes=65536");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  for (const char* field :
       {" selected_net_dev=mlx5_", " net_dev_select_ms=", " visible_dev_count=2 ",
        " visible_dev_attach_ms=", " register_mr=1 direct_rdma_enabled=1 direct_rdma_required=0 ",
        " reg_async_ms=", " wait_mr_ms=", " store_register_ms=", " total_ms="}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  ASSERT_TRUE(
      source.comm->register_tensor("k-plain", memory.address(), memory.bytes, 0, 0, {}).ok());
  EXPECT_EQ(logs.count("communicator.register_tensor_ex key=k-plain"), 0);
}

// Host pinned preregistration: every slab of both pools on every device; a slab that cannot be
// registered is warned about and counted, and the communicator is built all the same.
TEST(CommunicatorSourceTest, PinnedPoolsArePreregisteredOnEveryDeviceAndFailuresAreCounted) {
  FakeVerbs& fake = install_devices({"mlx5_0", "mlx5_1"});
  auto provider = common::otel::testing::process_recording_meter_provider();
  Communicator::PinnedStagingPools pools = testing::loopback_pools(2, 4, kSlice);
  pools.preregister_gpu_pool = true;
  pools.preregister_cpu_pool = true;
  std::vector<common::memory::PinnedBufferPool::Region> slabs = pools.gpu_pool->regions();
  const std::vector<common::memory::PinnedBufferPool::Region> cpu_slabs = pools.cpu_pool->regions();
  slabs.insert(slabs.end(), cpu_slabs.begin(), cpu_slabs.end());
  ASSERT_FALSE(cpu_slabs.empty());
  fake.fail_reg_mr_at(cpu_slabs.front().base);
  LogCapture logs;
  const int regs = fake.reg_calls();
  Communicator comm(rdma_config(), std::move(pools), 0);
  EXPECT_EQ(fake.reg_calls() - regs, static_cast<int>(2 * slabs.size()));
  std::ostringstream warning;
  warning << "Failed to preregister MR for slab " << cpu_slabs.front().base
          << " bytes=" << cpu_slabs.front().length << " on PD";
  EXPECT_EQ(logs.count(warning.str()), 2) << logs.text();
  EXPECT_EQ(provider->counter_sum("mw_pinned_rdma_prereg_failures_total"), 2);
  EXPECT_EQ(provider->measurements("mw_pinned_rdma_prereg_latency_ms").size(), 1u);
  EXPECT_TRUE(comm.init("127.0.0.1", 0, -1).ok());
}

TEST(CommunicatorSourceDeathTest, AVramSlabThatCannotBePreregisteredEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeVerbs& fake = install_devices({"mlx5_0"});
        fake.set_before_reg_mr([&fake](struct ibv_pd*, void* addr) { fake.fail_reg_mr_at(addr); });
        auto config = rdma_config();
        config.mutable_rdma()->set_staging_backend(
            marrowgate::communicator::v1::RdmaConfig::STAGED_RDMA_BACKEND_GPU_VRAM);
        config.mutable_rdma()->set_vram_pool_bytes_per_gpu(4 * testing::kMiB);
        config.mutable_rdma()->set_vram_slice_bytes(kSlice);
        Communicator comm(config, testing::loopback_pools(2, 4, kSlice), 0);
      },
      "GPU VRAM staging preregistration failed for [0-9]+ slabs");
}

// With NUMA placement each node's NICs stage host reads, and its GPUs GPU reads, through the
// node's own stagers (a later node takes over an entry of an earlier one); what no node names
// keeps the default stagers.
TEST(CommunicatorSourceTest, NumaNodesGetStagersOfTheirOwn) {
  install_devices({"mlx5_0", "mlx5_1", "mlx5_2"});
  auto config = rdma_config();
  config.mutable_simple_numa()->set_enable(true);
  auto* first = config.mutable_simple_numa()->add_nodes();
  first->add_nics("mlx5_0");
  first->add_gpus(0);
  first->add_gpus(1);
  auto* second = config.mutable_simple_numa()->add_nodes();
  second->add_nics("mlx5_1");
  second->add_gpus(1);
  Node node(2, 4, config);
  CommunicatorTestPeer peer(*node.comm);
  auto context = transport::RdmaContext::create({});
  ASSERT_TRUE(context.ok());
  const auto& devs = (*context)->devices();
  ASSERT_EQ(devs.size(), 3u);
  std::vector<uint8_t> bytes(4096);
  auto host =
      std::make_shared<transport::PartitionTensor>("h", bytes.data(), bytes.size(), 0, nullptr);
  auto gpu_tensor = [&](int device) {
    auto t = std::make_shared<transport::PartitionTensor>("g", bytes.data(), bytes.size(),
                                                          Communicator::kGpuMemory, nullptr);
    t->device_id = device;
    return t;
  };
  const auto nic0 = peer.rdma_stager_for(*host, *devs[0]);
  const auto nic1 = peer.rdma_stager_for(*host, *devs[1]);
  EXPECT_NE(nic0, peer.default_cpu_stager());
  EXPECT_NE(nic1, peer.default_cpu_stager());
  EXPECT_NE(nic0, nic1);
  EXPECT_EQ(peer.rdma_stager_for(*host, *devs[2]), peer.default_cpu_stager());
  const auto gpu0 = peer.rdma_stager_for(*gpu_tensor(0), *devs[0]);
  const auto gpu1 = peer.rdma_stager_for(*gpu_tensor(1), *devs[0]);
  EXPECT_NE(gpu0, peer.default_gpu_stager());
  EXPECT_NE(gpu1, peer.default_gpu_stager());
  EXPECT_NE(gpu0, gpu1);  // GPU 1 went to the second node
  EXPECT_EQ(peer.rdma_stager_for(*gpu_tensor(2), *devs[0]), peer.default_gpu_stager());
}

StableLocalBackingDescriptor host_backing(const std::string& id, const Buffer& memory,
                                          uint64_t slot_bytes) {
  StableLocalBackingDescriptor d;
  d.region_kind = StableLocalBackingDescriptor::kHostShared;
  d.backing_id = id;
  d.backing_base_addr = memory.address();
  d.backing_bytes = memory.bytes;
  d.slot_bytes = slot_bytes;
  return d;
}

// Two preparations of views in one chunk at once: one registers the chunk, the other waits for
// that registration and gets the same region. A backing that is retiring refuses a preparation
// and keeps its count of uses.
TEST(CommunicatorSourceTest, SourceViewPreparationWaitsForTheChunkInFlightAndRefusesRetiring) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Buffer memory(64 * kKiB, false);
  StableLocalBackingDescriptor backing = host_backing("views", memory, 16 * kKiB);
  ASSERT_TRUE(source.comm->activate_stable_local_backing(backing, nullptr).ok());
  backing.keepalive = std::make_shared<int>(0);
  const uint64_t slot = memory.address() + 16 * kKiB;
  for (const char* key : {"view-a", "view-b"}) {
    ASSERT_TRUE(source.comm->register_stable_source_view({key, slot, 16 * kKiB, backing}).ok());
  }
  std::shared_ptr<StableLocalBackingState> state = source.comm->find_stable_local_backing("views");
  std::shared_ptr<transport::NetDev> dev = source.comm->select_rdma_device(0, 0, "view-a", -1);
  ASSERT_TRUE(state != nullptr && dev != nullptr);

  absl::Notification entered, release;
  fake.set_before_reg_mr([&](struct ibv_pd*, void*) {
    entered.Notify();
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  });
  LogCapture logs(2);
  absl::StatusOr<PreparedStableSource> first, second;
  std::thread a([&] {
    first = source.comm->prepare_stable_source_view(
        "view-a", source.comm->find_stable_source_view("view-a"), dev);
  });
  entered.WaitForNotification();
  std::thread b([&] {
    second = source.comm->prepare_stable_source_view(
        "view-b", source.comm->find_stable_source_view("view-b"), dev);
  });
  auto geometry =
      state->resolve_local_region(16 * kKiB, source.comm->settings().chunk_slots, slot, 16 * kKiB);
  ASSERT_TRUE(geometry.ok());
  auto entry = StableLocalBackingState::chunk_entry(*state->rail_registration(dev->rail_id(), dev),
                                                    geometry->chunk_index);
  EXPECT_TRUE(common::testing::eventually([&] {
    absl::MutexLock lock(&entry->mu);
    return entry->waiting == 1;
  }));
  release.Notify();
  a.join();
  b.join();
  fake.set_before_reg_mr(nullptr);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->registered_now);
  EXPECT_TRUE(second->waited_on_inflight);
  EXPECT_FALSE(second->cache_hit);
  EXPECT_EQ(first->mr, second->mr);
  EXPECT_EQ(logs.count("waited_on_inflight=true registered_now=false"), 1) << logs.text();
  first->use.reset();
  second->use.reset();

  state->retire_and_wait_for_uses();  // no use is left: it retires at once, still in the table
  const absl::StatusOr<PreparedStableSource> refused = source.comm->prepare_stable_source_view(
      "view-a", source.comm->find_stable_source_view("view-a"), dev);
  EXPECT_EQ(refused.status(),
            absl::FailedPreconditionError("stable-backed source view backing is retiring"));
  EXPECT_EQ(state->inflight_uses(), 0);
}

// Prewarm jobs that cannot run to the end: a chunk that cannot be registered stops its rail's
// job, a deactivation during a job fails its next chunk, and a job whose backing is already
// retiring fails at once; each counts as a failed job, so the prewarm still completes.
TEST(CommunicatorSourceTest, PrewarmJobsStopAtTheFirstChunkTheyCannotRegister) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  auto config = rdma_config();
  config.mutable_rdma()->set_stable_local_mr_reuse_prewarm_workers(1);
  config.mutable_rdma()->set_stable_local_mr_reuse_chunk_slots(1);
  Node node(2, 4, config);
  LogCapture logs;

  Buffer failing(4 * kKiB, false);
  fake.fail_reg_mr_at(failing.data() + kKiB);  // chunk 1 of 4
  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("failing", failing, kKiB), nullptr)
          .ok());
  auto failing_state = node.comm->find_stable_local_backing("failing");
  ASSERT_TRUE(failing_state->wait_prewarm_complete(absl::Seconds(30)));
  EXPECT_EQ(failing_state->ready_chunk_count(0), 1u);
  EXPECT_EQ(logs.count("stable_local_backing.prewarm_chunk_register_failed backing_id=failing "
                       "rail_id=0 chunk_index=1 status=INTERNAL: failed to register stable local "
                       "backing chunk MR"),
            1)
      << logs.text();

  // A job held at its first chunk while its backing is deactivated.
  Buffer held(4 * kKiB, false);
  absl::Notification entered, release;
  fake.set_before_reg_mr([&](struct ibv_pd*, void* addr) {
    if (addr != held.ptr) return;
    entered.Notify();
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  });
  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("held", held, kKiB), nullptr).ok());
  auto held_state = node.comm->find_stable_local_backing("held");
  entered.WaitForNotification();
  // Queued behind it on the one worker: a backing that retires before its job starts.
  Buffer late(2 * kKiB, false);
  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("late", late, kKiB), nullptr).ok());
  auto late_state = node.comm->find_stable_local_backing("late");
  late_state->retire_and_wait_for_uses();
  std::thread deactivate(
      [&] { EXPECT_TRUE(node.comm->deactivate_stable_local_backing("held").ok()); });
  EXPECT_TRUE(common::testing::eventually([&] { return held_state->acquire_use() == nullptr; }));
  release.Notify();
  deactivate.join();
  fake.set_before_reg_mr(nullptr);
  EXPECT_TRUE(held_state->prewarm_complete());
  EXPECT_EQ(held_state->ready_chunk_count(0), 1u);
  EXPECT_EQ(logs.count("stable_local_backing.prewarm_chunk_register_failed backing_id=held "
                       "rail_id=0 chunk_index=1 status=FAILED_PRECONDITION: stable local backing "
                       "is retiring"),
            1)
      << logs.text();
  ASSERT_TRUE(late_state->wait_prewarm_complete(absl::Seconds(30)));
  EXPECT_EQ(late_state->ready_chunk_count(0), 0u);
}

// Without a visible rail there is nothing to prewarm: the activation says so and the prewarm
// is not requested.
TEST(CommunicatorSourceTest, WithoutAVisibleRailNoPrewarmIsStarted) {
  install_devices({});
  auto config = rdma_config();
  config.mutable_rdma()->set_stable_local_mr_reuse_prewarm_workers(1);
  Node node(2, 4, config);
  ASSERT_TRUE(node.comm->rdma_enabled());
  LogCapture logs(2);
  Buffer memory(4 * kKiB, false);
  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("railless", memory, kKiB), nullptr)
          .ok());
  EXPECT_EQ(logs.count("stable_local_backing.activate_prewarm_skipped backing_id=railless "
                       "reason=no_visible_rdma_rails"),
            1);
  EXPECT_FALSE(node.comm->find_stable_local_backing("railless")->prewarm_requested());
}

}  // namespace
}  // namespace marrowgate::communicator::engine
