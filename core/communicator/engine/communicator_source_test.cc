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
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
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

}  // namespace
}  // namespace marrowgate::communicator::engine
