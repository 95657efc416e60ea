// The source side of the communicator on the simulated verbs device: construction-time
// registration and staging placement, tensor registration, and the serving of reads and read
// plans to a peer played by hand.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/rdma_read_session.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/engine/stable_local_backing_descriptor.h"
#include "core/communicator/engine/stage_function.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/engine/testing/communicator_rdma_peers.h"
#include "core/communicator/engine/testing/communicator_test_peer.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/tcp_transport.h"
#include "core/communicator/transport/testing/sysfs_tree.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;
using testing::acknowledge_plan_window;
using testing::Buffer;
using testing::fill_pattern;
using testing::install_devices;
using testing::kKiB;
using testing::kSlice;
using testing::Node;
using testing::PlanWindow;
using testing::rdma_config;
using testing::receive_plan_window;
using testing::send_read_plan;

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

// A region the adapter refuses to register is not stored: a new key stays unknown, a key
// registered before keeps its earlier record.
TEST(CommunicatorSourceTest, ARegistrationTheAdapterRefusesStoresNothing) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Buffer first(64 * kKiB, false);
  Buffer refused(64 * kKiB, false);
  Communicator::RegisterTensorOptions options;
  options.register_mr = true;
  ASSERT_TRUE(
      source.comm->register_tensor("k-old", first.address(), first.bytes, 0, 0, options).ok());
  fake.fail_reg_mr_at(refused.ptr);
  for (const char* key : {"k-new", "k-old"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(source.comm->register_tensor(key, refused.address(), refused.bytes, 0, 0, options),
              absl::InternalError("failed to register mr"));
  }
  EXPECT_FALSE(source.comm->has_tensor("k-new"));
  EXPECT_TRUE(source.comm->has_tensor("k-old"));
  EXPECT_EQ(source.comm->tensor_count(), 1u);
}

// A key unregistered whole between a served read's lookup and its lease (the unregistration
// found no read to wait for, so its owner may free the memory) is refused as unknown, for a
// single read and for a plan slice alike, and leaves no lease or gate behind.
TEST(CommunicatorSourceTest, AKeyUnregisteredBeforeItsLeaseIsNotServed) {
  install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  CommunicatorTestPeer seam(*source.comm);
  Buffer memory(64 * kKiB, false);
  seam.set_after_tensor_lookup(
      [&](const std::string& key) { EXPECT_TRUE(source.comm->unregister_tensor(key).ok()); });
  testing::RawPeer peer(source.port);
  for (const bool plan : {false, true}) {
    SCOPED_TRACE(plan ? "plan slice" : "single read");
    const std::string key = testing::random_key();
    ASSERT_TRUE(source.comm->register_tensor(key, memory.address(), memory.bytes, 0, 0, {}).ok());
    if (plan) {
      send_read_plan(peer, 5, {{key, 0, 4096}});
      auto [type, payload] = peer.receive();
      ASSERT_EQ(type, READ_PLAN_FAILED);
      const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(payload.data());
      EXPECT_EQ(failed->request_id, 5u);
      EXPECT_EQ(failed->status, kFailureNotFound);
    } else {
      ReadRequestPayload read{};
      write_key(read.key, key);
      read.transport = 1;
      read.req_rail = -1;
      read.size = 4096;
      read.request_id = 4;
      peer.send(READ_REQUEST, &read, sizeof(read));
      auto [type, payload] = peer.receive();
      ASSERT_EQ(type, READ_FAILED);
      const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
      EXPECT_EQ(failed->request_id, 4u);
      EXPECT_EQ(failed->reason, static_cast<uint32_t>(kFailureNotFound));
    }
    EXPECT_FALSE(source.comm->has_tensor(key));
    EXPECT_TRUE(
        common::testing::eventually([&] { return source.comm->read_gates().inflight(key) == 0; }));
  }
  seam.set_after_tensor_lookup(nullptr);
}

// Host pinned preregistration: every slab of both pools on every device; a slab that cannot be
// registered is warned about and counted, and the communicator is built all the same.
// An unregistration whose reads outlast the drain fails, logged, and leaves the key registered
// and refusing reads; registering it again makes it readable.
TEST(CommunicatorSourceTest, ADrainThatTimesOutLeavesTheKeyRetiringUntilRegisteredAgain) {
  Node source;
  CommunicatorTestPeer(*source.comm).set_unregister_drain_timeout(absl::ZeroDuration());
  Buffer memory(4096, false);
  ASSERT_TRUE(source.comm->register_tensor("held", memory.address(), memory.bytes, 0, 0, {}).ok());
  auto lease = source.comm->acquire_tensor_read_lease("held");
  ASSERT_TRUE(lease.ok()) << lease.status();
  LogCapture logs;
  const absl::Status status = source.comm->unregister_tensor("held");
  EXPECT_EQ(status, absl::DeadlineExceededError(
                        "tensor held still has 1 in-flight source reads after 0 ms"));
  EXPECT_EQ(logs.count("[unregister_tensor] timed out draining in-flight source reads for "
                       "key=held status=DEADLINE_EXCEEDED: tensor held still has 1"),
            1)
      << logs.text();
  EXPECT_TRUE(source.comm->has_tensor("held"));
  EXPECT_EQ(source.comm->acquire_tensor_read_lease("held").status(),
            absl::UnavailableError("tensor held is retiring"));
  ASSERT_TRUE(source.comm->register_tensor("held", memory.address(), memory.bytes, 0, 0, {}).ok());
  EXPECT_TRUE(source.comm->acquire_tensor_read_lease("held").ok());
}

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

// VRAM preregistration: every GPU's pool on every device, each registration counted as a
// gpu_vram success; the bytes cell holds the pools' bytes, one latency is recorded and no failure.
TEST(CommunicatorSourceTest, VramPoolsArePreregisteredOnEveryDeviceAndCounted) {
  FakeVerbs& fake = install_devices({"mlx5_0", "mlx5_1"});
  auto provider = common::otel::testing::process_recording_meter_provider();
  int gpus = 0;
  ASSERT_TRUE(cuda::get_device_count(&gpus).ok());
  ASSERT_GT(gpus, 0);
  auto config = rdma_config();
  config.mutable_rdma()->set_staging_backend(
      marrowgate::communicator::v1::RdmaConfig::STAGED_RDMA_BACKEND_GPU_VRAM);
  config.mutable_rdma()->set_vram_pool_bytes_per_gpu(4 * testing::kMiB);
  config.mutable_rdma()->set_vram_slice_bytes(kSlice);
  const int regs = fake.reg_calls();
  Communicator comm(config, testing::loopback_pools(2, 4, kSlice), 0);
  EXPECT_EQ(fake.reg_calls() - regs, 2 * gpus);  // no pinned pool takes part
  int vram_successes = 0;
  for (const auto& m : provider->measurements("mw_rdma_mr_register_total")) {
    vram_successes +=
        common::otel::testing::attribute_string(m.attributes, "location") == "gpu_vram";
  }
  EXPECT_EQ(vram_successes, 2 * gpus);
  EXPECT_TRUE(provider->measurements("mw_rdma_mr_register_failures_total").empty());
  EXPECT_TRUE(provider->measurements("mw_vram_rdma_prereg_failures_total").empty());
  EXPECT_EQ(provider->measurements("mw_vram_rdma_prereg_latency_ms").size(), 1u);
  auto bytes = provider->collect("mw_vram_rdma_prereg_bytes");
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].value, static_cast<double>(gpus) * 4 * testing::kMiB);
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
  absl::Mutex registered_mu;
  std::vector<const void*> registered;  // every region registered from here on
  fake.set_before_reg_mr([&](struct ibv_pd*, void* addr) {
    {
      absl::MutexLock lock(&registered_mu);
      registered.push_back(addr);
    }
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
  // And behind that one: a backing deactivated and destroyed before its job starts.
  Buffer gone(2 * kKiB, false);
  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("gone", gone, kKiB), nullptr).ok());
  ASSERT_TRUE(node.comm->deactivate_stable_local_backing("gone").ok());
  EXPECT_EQ(node.comm->find_stable_local_backing("gone"), nullptr);
  std::thread deactivate(
      [&] { EXPECT_TRUE(node.comm->deactivate_stable_local_backing("held").ok()); });
  EXPECT_TRUE(common::testing::eventually([&] { return held_state->acquire_use() == nullptr; }));
  release.Notify();
  deactivate.join();
  EXPECT_TRUE(held_state->prewarm_complete());
  EXPECT_EQ(held_state->ready_chunk_count(0), 1u);
  EXPECT_EQ(logs.count("stable_local_backing.prewarm_chunk_register_failed backing_id=held "
                       "rail_id=0 chunk_index=1 status=FAILED_PRECONDITION: stable local backing "
                       "is retiring"),
            1)
      << logs.text();
  ASSERT_TRUE(late_state->wait_prewarm_complete(absl::Seconds(30)));
  EXPECT_EQ(late_state->ready_chunk_count(0), 0u);
  // The one worker reaches a backing queued last only after the gone one's job, which did
  // nothing: none of its chunks was registered.
  Buffer last(kKiB, false);
  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("last", last, kKiB), nullptr).ok());
  ASSERT_TRUE(
      node.comm->find_stable_local_backing("last")->wait_prewarm_complete(absl::Seconds(30)));
  fake.set_before_reg_mr(nullptr);
  absl::MutexLock lock(&registered_mu);
  for (const void* addr : registered) {
    EXPECT_FALSE(addr >= gone.ptr && addr < gone.data() + gone.bytes) << "a chunk of the gone one";
  }
  EXPECT_NE(std::find(registered.begin(), registered.end(), last.ptr), registered.end());
}

// The prewarm has one job per visible rail, not per device: devices on rails 1, 1 and 2 give
// two jobs, which the one worker runs in device order. Each registers all three chunks of a
// backing of 10,000 bytes in slots of 1000 and chunks of 4 slots.
TEST(CommunicatorSourceTest, PrewarmRunsOneJobPerRailInDeviceOrder) {
  FakeVerbs& fake = install_devices({"mlx5_2", "mlx5_1", "mlx5_01"});
  auto config = rdma_config();
  config.mutable_rdma()->set_stable_local_mr_reuse_prewarm_workers(1);
  config.mutable_rdma()->set_stable_local_mr_reuse_chunk_slots(4);
  Node node(2, 4, config);
  LogCapture logs(2);
  Buffer memory(10000, false);
  const int regs = fake.reg_calls();
  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("railed", memory, 1000), nullptr).ok());
  std::shared_ptr<StableLocalBackingState> state = node.comm->find_stable_local_backing("railed");
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->wait_prewarm_complete(absl::Seconds(30)));
  EXPECT_EQ(fake.reg_calls() - regs, 6);
  EXPECT_EQ(state->ready_chunk_count(1), 3u);
  EXPECT_EQ(state->ready_chunk_count(2), 3u);
  EXPECT_EQ(logs.count("chunk_count_per_rail=3 visible_rail_count=2 prewarm_workers=1"), 1)
      << logs.text();
  logs.wait_for("stable_local_backing.prewarm_job_done backing_id=railed rail_id=2 ");
  const std::string text = logs.text();
  const size_t first =
      text.find("stable_local_backing.prewarm_job_done backing_id=railed rail_id=1 ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, text.find("stable_local_backing.prewarm_job_done backing_id=railed rail_id=2 "));
}

// A prewarm that cannot start (its chunk geometry overflows) fails the activation: a backing
// the activation inserted is removed again, one it merged into stays, with what it merged.
TEST(CommunicatorSourceTest, AnActivationWhosePrewarmCannotStartKeepsOnlyAMergedBacking) {
  install_devices({"mlx5_0"});
  auto config = rdma_config();
  config.mutable_rdma()->set_stable_local_mr_reuse_prewarm_workers(1);
  config.mutable_rdma()->set_stable_local_mr_reuse_chunk_slots(4);
  Node node(2, 4, config);
  Buffer memory(16 * kKiB, false);
  constexpr uint64_t kOverflowingSlot = uint64_t{1} << 62;  // x 4 slots wraps 64 bits
  const absl::Status overflow =
      absl::OutOfRangeError("stable local backing chunk geometry overflows");

  EXPECT_EQ(node.comm->activate_stable_local_backing(
                host_backing("inserted", memory, kOverflowingSlot), nullptr),
            overflow);
  EXPECT_EQ(node.comm->find_stable_local_backing("inserted"), nullptr);

  ASSERT_TRUE(
      node.comm->activate_stable_local_backing(host_backing("merged", memory, 0), nullptr).ok());
  std::shared_ptr<StableLocalBackingState> state = node.comm->find_stable_local_backing("merged");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(node.comm->activate_stable_local_backing(
                host_backing("merged", memory, kOverflowingSlot), nullptr),
            overflow);
  EXPECT_EQ(node.comm->find_stable_local_backing("merged"), state);
  EXPECT_EQ(state->slot_bytes(), kOverflowingSlot);
  EXPECT_FALSE(state->prewarm_requested());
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

// A source whose CPU staging pool the test can empty. Read over MTCP by a peer played by hand
// that never opens lanes, every window it is sent stays queued, its leases registered.
struct PooledSource {
  explicit PooledSource(
      absl::Duration staging_wait = absl::ZeroDuration(),
      marrowgate::communicator::v1::CommunicatorConfig config = testing::loopback_config(2, 4)) {
    Communicator::PinnedStagingPools pools = testing::loopback_pools(2, 4, kSlice);
    pools.staging_wait_timeout = staging_wait;
    cpu_pool = pools.cpu_pool;
    comm = std::make_unique<Communicator>(config, std::move(pools), 0);
    // Host tensors stand in for staged ones here: their reads take the CPU pool's units.
    CommunicatorTestPeer(*comm).stage_host_mtcp_sends(true);
    EXPECT_TRUE(comm->init("127.0.0.1", 0, -1).ok());
    port = static_cast<uint16_t>(comm->local_port());
  }
  ~PooledSource() { give_back(); }
  void exhaust_cpu_pool() {
    std::vector<void*> one;
    while (cpu_pool->allocate(cpu_pool->chunk_size(), &one, std::chrono::milliseconds(0)) == 0) {
      held.insert(held.end(), one.begin(), one.end());
      one.clear();
    }
  }
  void give_back(size_t keep = 0) {
    if (held.size() > keep) {
      std::vector<void*> back(held.begin() + keep, held.end());
      cpu_pool->deallocate(back);
      held.resize(keep);
    }
  }
  std::shared_ptr<Channel> only_channel() const {
    auto channels = comm->snapshot_channels();
    return channels.size() == 1 ? channels.front().second : nullptr;
  }
  std::shared_ptr<Channel::FlowState> only_flow() const {
    std::shared_ptr<Channel> channel = only_channel();
    return channel != nullptr ? channel->flow_state() : nullptr;
  }

  std::shared_ptr<common::memory::PinnedBufferPool> cpu_pool;
  std::vector<void*> held;
  std::unique_ptr<Communicator> comm;
  uint16_t port = 0;
};

// A READ_REQUEST of the first `size` bytes of `key` over `transport` (0 MTCP, 1 RDMA).
void ask(testing::RawPeer& peer, const std::string& key, uint64_t size, uint64_t id,
         uint8_t transport) {
  ReadRequestPayload read{};
  write_key(read.key, key);
  read.transport = transport;
  read.req_rail = -1;
  read.size = size;
  read.request_id = id;
  peer.send(READ_REQUEST, &read, sizeof(read));
}

void ask_mtcp(testing::RawPeer& peer, const std::string& key, uint64_t size, uint64_t id) {
  ask(peer, key, size, id, 0);
}

// The reason of the next message, a READ_FAILED of request `id` (any request when `id` is 0), or
// -1 when the next message is something else.
int64_t read_failed_reason(testing::RawPeer& peer, uint64_t id) {
  auto [type, payload] = peer.receive();
  if (type != READ_FAILED || payload.size() != sizeof(ReadFailedPayload)) return -1;
  const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
  if (id != 0) {
    EXPECT_EQ(failed->request_id, id);
  }
  return failed->reason;
}

// A staging task that fails after its READ_RESPONSE_EX answers READ_FAILED reason 3 and writes
// its line: no staging unit until the credit wait ends (with the waiting line), and a staging
// error other than missing credit.
TEST(CommunicatorSourceTest, MtcpStagingFailuresAnswerReadFailed) {
  struct Case {
    const char* name;
    bool gpu;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"credit_wait_times_out",
       false,
       {"transport=mtcp waiting for staging credit outstanding=0/4",
        "MTCP staging credit wait exceeded deadline for request=",
        "RESOURCE_EXHAUSTED: MTCP staging credit wait timed out"}},
      {"staging_error",
       true,
       {"Failed to stage MTCP window: INTERNAL: refused copy",
        "MTCP staging task failed for key=t-mtcp: INTERNAL: refused copy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PooledSource source(absl::Milliseconds(50));
    Buffer memory(64 * kKiB, c.gpu);
    Communicator::RegisterTensorOptions options;
    options.gpu_tcp_staging = c.gpu;
    ASSERT_TRUE(source.comm
                    ->register_tensor("t-mtcp", memory.address(), memory.bytes, memory.mem_type(),
                                      0, options)
                    .ok());
    if (c.gpu) {
      cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                          absl::InternalError("refused copy"));
    } else {
      source.exhaust_cpu_pool();
    }
    LogCapture logs;
    testing::RawPeer peer(source.port);
    ask_mtcp(peer, "t-mtcp", 32 * kKiB, 1);
    EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
    EXPECT_EQ(read_failed_reason(peer, 1), kFailureRequestFailed);
    for (const std::string& line : c.lines) {
      logs.wait_for(line);
      EXPECT_EQ(logs.count(line), 1) << line;
    }
    cuda::fake_backend::clear_call_failures();
  }
}

// The staging-credit deadline runs from the last granted window, not from the start of the read.
// Credit comes back by hand one staging unit at a time, each right after a waiting line (written
// at most once a second while the read waits): four windows go out over three seconds, more than
// the 2.5 s wait, and the read goes on. Once the ledger's four credits are out and nothing comes
// back, the read fails a whole wait after its last window.
TEST(CommunicatorSourceTest, TheCreditDeadlineRestartsWithEveryGrantedWindow) {
  const absl::Duration wait = absl::Milliseconds(2500);
  PooledSource source(wait);
  Buffer memory(8 * kSlice, false);
  ASSERT_TRUE(
      source.comm->register_tensor("t-slow", memory.address(), memory.bytes, 0, 0, {}).ok());
  source.exhaust_cpu_pool();
  LogCapture logs;
  testing::RawPeer peer(source.port);
  const absl::Time start = absl::Now();
  ask_mtcp(peer, "t-slow", memory.bytes, 1);
  EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
  ASSERT_TRUE(common::testing::eventually([&] { return source.only_flow() != nullptr; }));
  std::shared_ptr<Channel::FlowState> flow = source.only_flow();
  absl::Time last_grant;
  for (size_t window = 1; window <= 4; ++window) {
    SCOPED_TRACE(window);
    ASSERT_TRUE(common::testing::eventually(
        [&] { return logs.count("waiting for staging credit") >= static_cast<int>(window); }));
    EXPECT_EQ(logs.count("MTCP staging credit wait exceeded deadline"), 0);
    last_grant = absl::Now();
    source.give_back(source.held.size() - 1);  // one unit: one window of one segment
    ASSERT_TRUE(common::testing::eventually([&] { return flow->stage_leases.size() == window; }));
  }
  EXPECT_GT(last_grant - start, wait);  // the read outlived one whole wait
  EXPECT_EQ(read_failed_reason(peer, 1), kFailureRequestFailed);
  EXPECT_GE(absl::Now() - last_grant, wait);
  EXPECT_EQ(logs.count("MTCP staging credit wait exceeded deadline for request="), 1);
}

TEST(CommunicatorSourceTest, AnMtcpTaskWithoutTensorIsRefused) {
  PooledSource source;
  testing::RawPeer peer(source.port);
  ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() != nullptr; }));
  LogCapture logs;
  CommunicatorTestPeer(*source.comm)
      .process_mtcp_task_without_tensor(source.only_channel(), "t-none", 4);
  EXPECT_EQ(read_failed_reason(peer, 4), kFailureRequestFailed);
  logs.wait_for(
      "MTCP staging task failed for key=t-none: FAILED_PRECONDITION: invalid MTCP staging task");
}

// At shutdown a task waiting for credit waits out its deadline and ends RESOURCE_EXHAUSTED; the
// one queued behind it ends CANCELLED. Each writes its failure line; the reader gets READ_FAILED
// reason 3 for the first before the channel goes.
TEST(CommunicatorSourceTest, AtShutdownTheWaitingMtcpTaskTimesOutAndTheQueuedOneIsCancelled) {
  // Long enough that the communicator stops while the first task still waits.
  auto source = std::make_unique<PooledSource>(absl::Seconds(2));
  Buffer memory(64 * kKiB, false);
  ASSERT_TRUE(
      source->comm->register_tensor("t-stop", memory.address(), memory.bytes, 0, 0, {}).ok());
  source->exhaust_cpu_pool();
  LogCapture logs;
  testing::RawPeer peer(source->port);
  ask_mtcp(peer, "t-stop", 16 * kKiB, 1);
  ask_mtcp(peer, "t-stop", 16 * kKiB, 2);
  EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
  EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
  logs.wait_for("waiting for staging credit");
  // The second read is answered before it is queued: a stop in between would cancel it at the
  // dispatcher, not in the queue, and its READ_FAILED would close the channel before the first.
  ASSERT_TRUE(common::testing::eventually(
      [&] { return CommunicatorTestPeer(*source->comm).queued_mtcp_tasks() == 1; }));
  source->comm.reset();
  EXPECT_EQ(logs.count("MTCP staging task failed for key=t-stop: RESOURCE_EXHAUSTED: MTCP "
                       "staging credit wait timed out"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("MTCP staging task failed for key=t-stop: CANCELLED: communicator "
                       "shutting down"),
            1)
      << logs.text();
  EXPECT_EQ(read_failed_reason(peer, 1), kFailureRequestFailed);
}

// An MTCP read that meets the shutdown before or after its answer, or a task queue that takes
// no more tasks, is failed (READ_FAILED code 3 from the task and again from the dispatcher) and
// never queued; an answer that cannot be sent ends the read with nothing more sent. Each counts
// the read off the channel again; one already announced takes the channel with it.
TEST(CommunicatorSourceTest, AnMtcpReadThatCannotBeQueuedIsFailedAndCountedOff) {
  enum class Fault { kStoppingBeforeAnswer, kStoppingAfterAnswer, kQueueClosed, kAnswerUnsent };
  struct Case {
    const char* name;
    Fault fault;
    bool answered;       // READ_RESPONSE_EX went out first
    const char* status;  // the read's failure; empty when no READ_FAILED can be sent
  };
  const Case cases[] = {
      {"stopping_before_answer", Fault::kStoppingBeforeAnswer, false,
       "CANCELLED: communicator shutting down"},
      {"stopping_after_answer", Fault::kStoppingAfterAnswer, true,
       "CANCELLED: communicator shutting down"},
      {"queue_closed", Fault::kQueueClosed, true, "INTERNAL: failed to enqueue MTCP staging task"},
      {"answer_unsent", Fault::kAnswerUnsent, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PooledSource source;
    Buffer memory(16 * kKiB, false);
    ASSERT_TRUE(source.comm->register_tensor("t-q", memory.address(), memory.bytes, 0, 0, {}).ok());
    testing::RawPeer peer(source.port);
    ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() != nullptr; }));
    std::shared_ptr<Channel> channel = source.only_channel();
    CommunicatorTestPeer test_peer(*source.comm);
    switch (c.fault) {
      case Fault::kStoppingBeforeAnswer:
        test_peer.set_after_tensor_lookup([&](const std::string&) { test_peer.set_stopping(); });
        break;
      case Fault::kStoppingAfterAnswer:
        test_peer.set_after_mtcp_answer([&] { test_peer.set_stopping(); });
        break;
      case Fault::kQueueClosed:
        test_peer.close_mtcp_task_queue();
        break;
      case Fault::kAnswerUnsent:
        test_peer.set_after_tensor_lookup(
            [&](const std::string&) { ::shutdown(channel->tcp_transport()->fd(), SHUT_WR); });
        break;
    }
    LogCapture logs;
    ask_mtcp(peer, "t-q", memory.bytes, 5);
    if (c.answered) {
      EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
    }
    if (*c.status != '\0') {
      EXPECT_EQ(read_failed_reason(peer, 5), kFailureRequestFailed);
      logs.wait_for(absl::StrCat("MTCP staging task failed for key=t-q: ", c.status));
      if (!c.answered) {
        // Nothing was announced, so the channel stays and the dispatcher's answer follows.
        EXPECT_EQ(read_failed_reason(peer, 5), kFailureRequestFailed);
      } else {
        // The reader's lanes wait for the whole announced read: the channel goes with it, and
        // nothing follows the task's answer.
        EXPECT_EQ(peer.receive().first, 0u);
      }
    } else {
      EXPECT_EQ(peer.receive().first, 0u);  // the connection ends with nothing on it
    }
    // The peer may see the end of the connection before the source has counted off.
    EXPECT_TRUE(common::testing::eventually([&] { return channel->mtcp_requests() == 0; }));
    test_peer.set_after_tensor_lookup(nullptr);
    test_peer.set_after_mtcp_answer(nullptr);
  }
}

// A peer's control connection is quiet while its read is served over the lanes: it is kept past
// the idle timeout for as long as the read is in flight, and closed as idle once it is over.
TEST(CommunicatorSourceTest, AControlConnectionWhoseReadIsInFlightIsNotIdle) {
  constexpr absl::Duration kIdle = absl::Seconds(30);
  common::memory::testing::ManualWaitClock clock;  // outlives the communicator's contexts
  PooledSource source;
  CommunicatorTestPeer test_peer(*source.comm);
  test_peer.server_context().set_clock(&clock);
  test_peer.server_context().set_idle_timeout(kIdle);
  testing::RawPeer peer(source.port);
  ask_mtcp(peer, "t-absent", 64, 1);
  ASSERT_EQ(read_failed_reason(peer, 1), kFailureNotFound);
  const std::string key = absl::StrCat("127.0.0.1:", peer.local_port());
  const std::shared_ptr<Channel> channel = test_peer.find_channel(key);
  ASSERT_NE(channel, nullptr);
  // Moves the clock; a new peer answered twice after it shows the event loop has looked since.
  auto move = [&](absl::Duration by) {
    clock.advance(by);
    for (uint64_t id : {2, 3}) {
      testing::RawPeer witness(source.port);
      ask_mtcp(witness, "t-absent", 64, id);
      if (read_failed_reason(witness, id) != kFailureNotFound) return false;
    }
    return true;
  };

  channel->mtcp_request_started();  // as the request handler does while the read is served
  ASSERT_TRUE(move(10 * kIdle));
  EXPECT_EQ(test_peer.find_channel(key), channel) << "closed while its read was in flight";
  channel->mtcp_request_finished();
  ASSERT_TRUE(move(kIdle - absl::Milliseconds(1)));
  EXPECT_EQ(test_peer.find_channel(key), channel);
  clock.advance(absl::Milliseconds(1));
  EXPECT_TRUE(common::testing::eventually([&] { return test_peer.find_channel(key) == nullptr; }));
  EXPECT_EQ(peer.receive().first, 0u);  // the connection ends with nothing on it
}

// A window whose segments cannot be sent (its transport failed meanwhile) reports each segment's
// failure, gives its credit back and ends the transfer with the segment-failures status. The peer
// asks for lanes and never connects them, so the window waits on the transport until it fails.
TEST(CommunicatorSourceTest, AnMtcpWindowThatCannotBeSentEndsItsTransferFailed) {
  PooledSource source(absl::Seconds(60));
  Buffer memory(16 * kKiB, false);
  ASSERT_TRUE(
      source.comm->register_tensor("t-send", memory.address(), memory.bytes, 0, 0, {}).ok());
  LogCapture logs;
  testing::RawPeer peer(source.port);
  ask_mtcp(peer, "t-send", memory.bytes, 1);
  EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
  const MtcpConnectRequestPayload lanes{2};
  peer.send(MTCP_CONNECT_REQUEST, &lanes, sizeof(lanes));
  EXPECT_EQ(peer.receive().first, MTCP_CONNECT_RESPONSE);
  std::shared_ptr<Channel> channel = source.only_channel();
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(
      common::testing::eventually([&] { return channel->flow_state()->stage_leases.size() == 1; }));
  ASSERT_NE(channel->mtcp_transport(), nullptr);
  channel->mtcp_transport()->fail("test");
  EXPECT_TRUE(common::testing::eventually([&] {
    return channel->mtcp_requests() == 0 && channel->flow_state()->stage_leases.size() == 0;
  }));
  logs.wait_for("[MTCP] StageLease send failure request=t-send:0#1 window=0 segment=0 status=-12");
  EXPECT_EQ(channel->flow_state()->ledger.outstanding(), 0);
}

// A read still waiting for staging credit when its transport fails ends at once with the
// transport's reason: its lanes are gone, so it does not wait out the credit wait (60 s here,
// and the pool stays exhausted), no window of it is staged, the peer hears READ_FAILED and
// nothing of the read stays outstanding.
TEST(CommunicatorSourceTest, AnMtcpReadWaitingForCreditEndsAtOnceWhenItsTransportFails) {
  PooledSource source(absl::Seconds(60));
  const uint64_t bytes = testing::kMiB << 6;  // large enough for the transfer's progress lines
  Buffer memory(bytes, false);
  ASSERT_TRUE(source.comm->register_tensor("t-send", memory.address(), bytes, 0, 0, {}).ok());
  source.exhaust_cpu_pool();
  LogCapture logs;
  testing::RawPeer peer(source.port);
  ask_mtcp(peer, "t-send", bytes, 1);
  EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
  logs.wait_for("waiting for staging credit");
  std::shared_ptr<Channel> channel = source.only_channel();
  ASSERT_NE(channel, nullptr);
  ASSERT_NE(channel->mtcp_transport(), nullptr);
  channel->mtcp_transport()->fail("test");
  logs.wait_for("state=failed");
  EXPECT_EQ(logs.count("error=MTCP transport of the channel has failed: test"), 1) << logs.text();
  EXPECT_EQ(read_failed_reason(peer, 1), kFailureRequestFailed);
  EXPECT_EQ(logs.count("[MTCP] StageLease send failure"), 0);
  EXPECT_EQ(channel->flow_state()->ledger.outstanding(), 0);
  EXPECT_EQ(channel->flow_state()->stage_leases.size(), 0u);
  EXPECT_EQ(channel->mtcp_requests(), 0);
}

// Acknowledgements naming leases: one that is gone is warned about per segment and staging
// resumes; one naming an MTCP segment still waiting to be sent leaves it registered (only its
// send completion releases it).
TEST(CommunicatorSourceTest, AcknowledgementsReleaseNoMtcpLeaseAndWarnForUnknownOnes) {
  PooledSource source(absl::Seconds(60));
  Buffer memory(64 * kKiB, false);
  ASSERT_TRUE(source.comm->register_tensor("t-ack", memory.address(), memory.bytes, 0, 0, {}).ok());
  LogCapture logs(1);
  testing::RawPeer peer(source.port);
  ask_mtcp(peer, "t-ack", 16 * kKiB, 1);
  EXPECT_EQ(peer.receive().first, READ_RESPONSE_EX);
  std::shared_ptr<Channel> channel = source.only_channel();
  ASSERT_NE(channel, nullptr);
  // No lane ever connects: the window stays queued with its lease.
  ASSERT_TRUE(
      common::testing::eventually([&] { return channel->flow_state()->stage_leases.size() == 1; }));
  auto acknowledge = [&](const std::string& key, uint64_t id, uint32_t segments) {
    std::vector<uint8_t> payload(rdma_read_done_ex_size(segments));
    auto* head = reinterpret_cast<RdmaReadDoneExHead*>(payload.data());
    write_key(head->key, key);
    head->request_id = id;
    head->segment_count = segments;
    head->final = 1;
    peer.send(RDMA_READ_DONE_EX, payload.data(), static_cast<uint32_t>(payload.size()));
  };
  acknowledge("t-ack", 1, 1);
  acknowledge("t-gone", 9, 2);
  logs.wait_for("RDMA_READ_DONE_EX for unknown lease: key=t-gone:0#9 window=0 segment=1");
  EXPECT_EQ(logs.count("RDMA_READ_DONE_EX for an MTCP lease ignored: key=t-ack:0#1 window=0 "
                       "segment=0"),
            1);
  EXPECT_EQ(logs.count("RDMA_READ_DONE_EX for unknown lease: key=t-gone:0#9"), 2);
  EXPECT_EQ(channel->flow_state()->stage_leases.size(), 1u);
  EXPECT_EQ(channel->flow_state()->ledger.outstanding(), 1);
}

// The reaper's pass releases every lease past its time-to-live but MTCP ones, ends the read's
// transfer, and tells the reader only where the request key names a read (READ_FAILED code 3
// with the read's offset and id); a key without a request id after its last "#" (a plan's has
// no tensor key either) is reaped without a word to the reader.
TEST(CommunicatorSourceTest, TheReaperReleasesExpiredLeasesAndTellsOnlyTheReadersItCanName) {
  PooledSource source;
  testing::RawPeer peer(source.port);
  ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() != nullptr; }));
  const auto [channel_key, channel] = source.comm->snapshot_channels().front();
  std::shared_ptr<Channel::FlowState> flow = channel->flow_state();
  ASSERT_NE(flow, nullptr);
  std::atomic<int> released{0};
  auto put = [&](const std::string& key, int32_t tag) {
    StageLeaseInfo info;
    info.tag = tag;
    info.key = key;
    info.window_seq = 2;
    info.segment_index = 1;
    info.length = 4096;
    flow->stage_leases.put({key, 2, 1},
                           StageLease::create(nullptr, nullptr, nullptr, 4096, nullptr, false, info,
                                              [&] { ++released; }),
                           absl::Now());
  };
  const std::string read = "t-reap:8192#7";
  put(read, 1);
  const char* const unparsable[] = {"read_plan#3", "t-reap:0", "t-reap:0#", "t-reap:0#12a"};
  for (const char* key : unparsable) put(key, 1);
  put("t-mtcp:0#8", 2);
  source.comm->begin_source_transfer(read, channel_key, "rdma", testing::kMiB << 6, nullptr);
  const std::string transfer = make_transfer_key(read, channel_key);
  ASSERT_NE(source.comm->find_source_transfer(transfer), nullptr);

  LogCapture logs;
  CommunicatorTestPeer(*source.comm).reap_stage_leases(channel_key, channel, absl::ZeroDuration());
  EXPECT_EQ(released.load(), 5);
  EXPECT_EQ(flow->stage_leases.size(), 1u);  // the MTCP lease ends with its send
  EXPECT_EQ(source.comm->find_source_transfer(transfer), nullptr);
  EXPECT_EQ(logs.count("state=failed"), 1);
  EXPECT_EQ(logs.count("error=source staged lease reaped before ACK"), 1);
  EXPECT_EQ(logs.count("[staging_credit] Reaping lease request=t-reap:8192#7 window=2 segment=1 "
                       "bytes=4096"),
            1)
      << logs.text();
  for (const char* key : unparsable) {
    SCOPED_TRACE(key);
    EXPECT_EQ(logs.count(absl::StrCat("[staging_credit] reaped lease without notifying target (no "
                                      "control transport or unparsable key): ",
                                      key, "\n")),
              1)
        << logs.text();
  }

  // The reader hears of the one read, and of nothing else before the answer to its next ask.
  auto [type, payload] = peer.receive();
  ASSERT_EQ(type, READ_FAILED);
  const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
  EXPECT_EQ(read_key(failed->key), "t-reap");
  EXPECT_EQ(failed->offset, 8192u);
  EXPECT_EQ(failed->request_id, 7u);
  EXPECT_EQ(failed->reason, static_cast<uint32_t>(kFailureRequestFailed));
  ask_mtcp(peer, "t-absent", 16, 99);
  EXPECT_EQ(read_failed_reason(peer, 99), kFailureNotFound);
}

// A slot given back once more than it was taken leaves the count at zero, not below it: the
// limit still holds exactly, one channel past it is refused.
TEST(CommunicatorSourceTest, AGpuChannelSlotGivenBackTwiceStaysAtZero) {
  Node node;
  const int32_t limit = node.comm->settings().gpu_mtcp_channel_limit;
  ASSERT_GT(limit, 0);
  LogCapture logs;
  // A slot taken and given back, then given back once more (a slot never taken).
  {
    absl::StatusOr<std::shared_ptr<GpuChannelLease>> taken = node.comm->acquire_gpu_channel_lease();
    ASSERT_TRUE(taken.ok()) << taken.status();
    ASSERT_NE(*taken, nullptr);
  }
  { GpuChannelLease stray(node.comm.get()); }
  EXPECT_EQ(logs.count("[Communicator] GPU channel slot release underflow"), 1);
  std::vector<std::shared_ptr<GpuChannelLease>> slots;
  for (int32_t i = 0; i < limit; ++i) {
    SCOPED_TRACE(i);
    absl::StatusOr<std::shared_ptr<GpuChannelLease>> slot = node.comm->acquire_gpu_channel_lease();
    ASSERT_TRUE(slot.ok()) << slot.status();
    slots.push_back(*std::move(slot));
  }
  EXPECT_EQ(node.comm->acquire_gpu_channel_lease().status(),
            absl::ResourceExhaustedError(absl::StrCat("GPU staging pool capacity exceeded: ", limit,
                                                      " active MTCP channels, limit=", limit,
                                                      " (buffers_per_flow=4)")));
}

// A lazy registration that leaves no region fails its registrar and every caller that waited
// for it with the same status; a call without tensor or device, or on a closed device, is refused.
TEST(CommunicatorSourceTest, AFailedLazyRegistrationFailsItsWaitersToo) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node node(2, 4, rdma_config());
  auto context = transport::RdmaContext::create({});
  ASSERT_TRUE(context.ok());
  const std::shared_ptr<transport::NetDev> dev = (*context)->devices()[0];
  std::vector<uint8_t> memory(64 * kKiB);
  auto tensor = std::make_shared<transport::PartitionTensor>("lazy-failing", memory.data(),
                                                             memory.size(), 0, nullptr);
  EXPECT_EQ(node.comm->ensure_lazy_source_mr(nullptr, dev),
            absl::InvalidArgumentError("tensor and dev are required for lazy MR registration"));
  EXPECT_EQ(node.comm->ensure_lazy_source_mr(tensor, nullptr).code(),
            absl::StatusCode::kInvalidArgument);

  absl::Mutex mu;
  int waiting = 0;
  set_lazy_mr_registration_observer([&](int event, std::string_view, uint16_t) {
    absl::MutexLock lock(&mu);
    if (event == kLazyMrWaiting) ++waiting;
  });
  absl::Notification entered, release;
  fake.fail_reg_mr_at(memory.data());
  fake.set_before_reg_mr([&](struct ibv_pd*, void*) {
    entered.Notify();
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  });
  std::vector<absl::Status> results(3);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = node.comm->ensure_lazy_source_mr(tensor, dev); });
  entered.WaitForNotification();
  for (int i = 1; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = node.comm->ensure_lazy_source_mr(tensor, dev); });
  }
  {
    absl::MutexLock lock(&mu);
    EXPECT_TRUE(mu.AwaitWithTimeout(absl::Condition(
                                        +[](int* n) { return *n == 2; }, &waiting),
                                    absl::Seconds(30)));
  }
  release.Notify();
  for (std::thread& t : callers) t.join();
  fake.set_before_reg_mr(nullptr);
  set_lazy_mr_registration_observer(nullptr);
  for (const absl::Status& status : results) {
    EXPECT_EQ(status, absl::InternalError(
                          "lazy source tensor MR unavailable on mlx5_0 after registration"));
  }
  EXPECT_EQ(node.comm->lazy_mr_inflight(), 0u);
  // A later call finds the device already tried: it fails at once, registering nothing again.
  const int regs = fake.reg_calls();
  EXPECT_EQ(node.comm->ensure_lazy_source_mr(tensor, dev),
            absl::InternalError("lazy source tensor MR unavailable on mlx5_0 after registration"));
  EXPECT_EQ(fake.reg_calls(), regs);

  // A device that closed (its registration thread gone) refuses the hand-off itself.
  std::vector<uint8_t> other(64 * kKiB);
  auto late = std::make_shared<transport::PartitionTensor>("lazy-closed", other.data(),
                                                           other.size(), 0, nullptr);
  dev->close();
  EXPECT_EQ(node.comm->ensure_lazy_source_mr(late, dev),
            absl::InternalError("failed to lazily register source tensor MR on mlx5_0"));
  EXPECT_EQ(fake.reg_calls(), regs);
}

// A GPU tensor read in place is cut into segments of the request spread over the window
// segments of every queue pair (16 at least), no piece under 1 MiB unless the request is smaller,
// none above a staging slice; the session's own ledger holds that many credits, at most the
// window segments of every queue pair.
TEST(CommunicatorSourceTest, ZeroCopySegmentsFollowTheRequestTheQueuePairsAndTheSlice) {
  install_devices({"mlx5_0"});
  transport::testing::SysfsTree sys;
  sys.gpu(0, "pci0000:00/0000:00:01.0");
  sys.nic("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.1");
  struct Case {
    const char* name;
    uint64_t slice_bytes, size, want_segment;
    uint32_t want_credits;
  };
  const Case cases[] = {
      {"spread_over_sixteen", 4 * testing::kMiB, 64 * testing::kMiB, 4 * testing::kMiB, 8},
      {"small_request_one_segment", kSlice, 100 * kKiB, 100 * kKiB, 1},
      {"slice_cap", 2 * testing::kMiB, 64 * testing::kMiB, 2 * testing::kMiB, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = rdma_config();
    config.mutable_rdma()->set_qp_count(2);
    Communicator source(config, testing::loopback_pools(2, 4, c.slice_bytes, 2), 0, sys.root());
    ASSERT_TRUE(source.init("127.0.0.1", 0, -1).ok());
    Buffer tensor(c.size, true);
    Communicator::RegisterTensorOptions options;
    options.register_mr = true;
    options.direct_rdma_enabled = true;
    const std::string key = testing::random_key();
    ASSERT_TRUE(
        source.register_tensor(key, tensor.address(), c.size, Communicator::kGpuMemory, 0, options)
            .ok());
    testing::RawPeer peer(static_cast<uint16_t>(source.local_port()));
    ReadRequestPayload read{};
    write_key(read.key, key);
    read.transport = 1;
    read.req_rail = -1;
    read.size = c.size;
    read.request_id = 3;
    peer.send(READ_REQUEST, &read, sizeof(read));
    uint64_t covered = 0;
    for (uint32_t w = 0;; ++w) {
      SCOPED_TRACE(w);
      auto [type, payload] = peer.receive();
      ASSERT_EQ(type, READ_RESPONSE_EX);
      ASSERT_GE(payload.size(), sizeof(ReadResponseExHead));
      const auto* head = reinterpret_cast<const ReadResponseExHead*>(payload.data());
      EXPECT_EQ(head->direct, 1);
      EXPECT_EQ(head->ack_required, 0);
      EXPECT_EQ(head->stage_hint, head->segment_count);
      if (w == 0) {
        EXPECT_EQ(head->segment_count, c.want_credits);  // the first window takes every credit
      }
      const auto* segments =
          reinterpret_cast<const WindowSegment*>(payload.data() + sizeof(ReadResponseExHead));
      for (uint32_t i = 0; i < head->segment_count; ++i) {
        EXPECT_EQ(segments[i].length, std::min(c.want_segment, c.size - covered));
        EXPECT_EQ(segments[i].offset, covered);
        covered += segments[i].length;
      }
      EXPECT_LE(head->segment_count, c.want_credits);
      if (head->more == 0) break;
    }
    EXPECT_EQ(covered, c.size);
  }
}

// Plans for a source whose staging pool is being held: a window staged as far as the units go
// is sent short with more to come and gives the unused credit back; each plan ends with its
// summary line at INFO. A tensor read's summary is written at verbosity 2 only, with no slices.
TEST(CommunicatorSourceTest, AWindowCutShortByStagingGoesOutWithMoreAndItsSummaryFollows) {
  install_devices({"mlx5_0"});
  PooledSource source(absl::Seconds(60), rdma_config());
  Buffer memory(4 * kSlice, false);
  fill_pattern(memory.data(), memory.bytes, 61);
  ASSERT_TRUE(
      source.comm->register_tensor("t-plan", memory.address(), memory.bytes, 0, 0, {}).ok());
  source.exhaust_cpu_pool();
  source.give_back(source.held.size() - 1);  // one staging unit is free
  LogCapture logs;
  testing::RawPeer peer(source.port);
  send_read_plan(peer, 21, {{"t-plan", 0, 4 * kSlice}});
  std::vector<uint32_t> segments;
  for (int w = 0; w < 3; ++w) {
    SCOPED_TRACE(w);
    const PlanWindow window = receive_plan_window(peer);
    segments.push_back(window.head.segment_count);
    EXPECT_EQ(window.head.more, w < 2 ? 1 : 0);
    std::shared_ptr<Channel::FlowState> flow = source.only_flow();
    ASSERT_NE(flow, nullptr);
    // A window cut short has credit for the segments staged only: the rest of the grant came
    // back before it was sent.
    if (window.head.more != 0) {
      EXPECT_TRUE(common::testing::eventually([&] {
        return flow->ledger.outstanding() == static_cast<int>(window.head.segment_count);
      }));
    }
    if (w == 1) source.give_back();  // the rest go out together
    acknowledge_plan_window(peer, window);
  }
  EXPECT_EQ(segments, (std::vector<uint32_t>{1, 1, 2}));
  logs.wait_for(
      "rdma_source_stage_summary mode=read_plan request=read_plan#21 request_id=21 "
      "direct_source_response=no read_plan_window_segment_limit=0 tensor_key=<read_plan> "
      "status=OK windows=3 segments=4 source_slices=1 ");

  // A tensor read of the same tensor: its summary only at verbosity 2.
  for (int verbosity : {0, 2}) {
    SCOPED_TRACE(verbosity);
    LogCapture read_logs(verbosity);
    ReadRequestPayload read{};
    write_key(read.key, "t-plan");
    read.transport = 1;
    read.req_rail = -1;
    read.size = kSlice;
    read.request_id = 30 + static_cast<uint64_t>(verbosity);
    peer.send(READ_REQUEST, &read, sizeof(read));
    auto [type, payload] = peer.receive();
    ASSERT_EQ(type, READ_RESPONSE_EX);
    const auto* head = reinterpret_cast<const ReadResponseExHead*>(payload.data());
    std::vector<uint8_t> done(rdma_read_done_ex_size(head->segment_count));
    auto* ack = reinterpret_cast<RdmaReadDoneExHead*>(done.data());
    std::memcpy(ack->key, head->key, kKeyFieldSize);
    ack->request_id = head->request_id;
    ack->segment_count = head->segment_count;
    ack->window_seq = head->window_seq;
    ack->final = 1;
    peer.send(RDMA_READ_DONE_EX, done.data(), static_cast<uint32_t>(done.size()));
    // The acknowledgement's pass runs on the connection's event loop: once a later request is
    // answered there, that pass (and its summary, if any) is over.
    read.request_id = 90;
    write_key(read.key, "t-none");
    peer.send(READ_REQUEST, &read, sizeof(read));
    ASSERT_EQ(peer.receive().first, READ_FAILED);
    read.request_id = 30 + static_cast<uint64_t>(verbosity);
    EXPECT_EQ(read_logs.count("rdma_source_stage_summary mode=legacy_tensor request=t-plan:0#" +
                              std::to_string(read.request_id)),
              verbosity == 2 ? 1 : 0);
    if (verbosity == 2) {
      EXPECT_EQ(read_logs.count(" source_slices=0 "), 1);
    }
  }
}

// A tensor read's window cut short by staging (one unit free of the four its credit grants)
// counts the one segment it carries and names the four credits granted as its stage hint.
TEST(CommunicatorSourceTest, ATensorReadWindowCutShortCountsItsSegmentsAndItsGrant) {
  install_devices({"mlx5_0"});
  Buffer memory(4 * kSlice, false);  // outlives the source, which is still serving the read
  PooledSource source(absl::Seconds(60), rdma_config());
  ASSERT_TRUE(
      source.comm->register_tensor("t-short", memory.address(), memory.bytes, 0, 0, {}).ok());
  source.exhaust_cpu_pool();
  source.give_back(source.held.size() - 1);
  testing::RawPeer peer(source.port);
  ask(peer, "t-short", 4 * kSlice, 5, 1);
  auto [type, payload] = peer.receive();
  ASSERT_EQ(type, READ_RESPONSE_EX);
  const auto* head = reinterpret_cast<const ReadResponseExHead*>(payload.data());
  EXPECT_EQ(head->segment_count, 1u);
  EXPECT_EQ(head->more, 1);
  EXPECT_EQ(head->stage_hint, 4u);
}

// A staged plan's window that cannot be sent (its peer went meanwhile) takes its leases off the
// flow and gives them back; a direct-source plan in the same case writes its own warning.
TEST(CommunicatorSourceTest, AWindowThatCannotBeSentGivesItsLeasesBack) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  struct Case {
    const char* name;
    bool direct;
    const char* line;
  };
  const Case cases[] = {
      {"staged", false,
       "Failed to service RDMA read request=read_plan#41 status=INTERNAL: failed to send "
       "read_plan response window"},
      {"direct_source", true,
       "Failed to send READ_PLAN_FAILED after direct-source execution failure "
       "request=read_plan#41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PooledSource source(absl::Seconds(60), rdma_config());
    Buffer memory(2 * kSlice, false);
    Communicator::RegisterTensorOptions options;
    options.direct_rdma_enabled = c.direct;
    ASSERT_TRUE(
        source.comm->register_tensor("t-gone", memory.address(), memory.bytes, 0, 0, options).ok());
    // The first registration (the staging unit's, or the tensor's lazy one) is held until the
    // peer has gone.
    absl::Notification entered, release;
    fake.set_before_reg_mr([&](struct ibv_pd*, void*) {
      entered.Notify();
      release.WaitForNotificationWithTimeout(absl::Seconds(30));
    });
    LogCapture logs;
    std::shared_ptr<Channel::FlowState> flow;
    {
      testing::RawPeer peer(source.port);
      send_read_plan(peer, 41, {{"t-gone", 0, 2 * kSlice}});
      entered.WaitForNotification();
      flow = source.only_flow();
      ASSERT_NE(flow, nullptr);
    }
    ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() == nullptr; }));
    release.Notify();
    logs.wait_for(c.line);
    fake.set_before_reg_mr(nullptr);
    EXPECT_EQ(flow->stage_leases.size(), 0u);
    EXPECT_TRUE(common::testing::eventually([&] { return flow->ledger.outstanding() == 0; }));
    const absl::Time start = absl::Now();
    EXPECT_TRUE(source.comm->unregister_tensor("t-gone").ok());  // no lease was kept
    EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  }
}

// A tensor read's window that cannot be sent (the source's side of the connection was shut while
// the window was being staged) gives its leases back, staged (taken off the flow first) or read
// in place, and fails the read with the window's send failure.
TEST(CommunicatorSourceTest, ATensorReadWindowThatCannotBeSentGivesItsLeasesBack) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "in_place" : "staged");
    PooledSource source(absl::Seconds(60), rdma_config());
    Buffer memory(2 * kSlice, false);
    Communicator::RegisterTensorOptions options;
    options.direct_rdma_enabled = direct;
    ASSERT_TRUE(
        source.comm->register_tensor("t-unsent", memory.address(), memory.bytes, 0, 0, options)
            .ok());
    testing::RawPeer peer(source.port);
    ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() != nullptr; }));
    std::shared_ptr<Channel> channel = source.only_channel();
    // The first registration (the staging unit's, or the tensor's lazy one) shuts the source's
    // side of the connection for writing: the window staged then cannot go out.
    fake.set_before_reg_mr(
        [&](struct ibv_pd*, void*) { ::shutdown(channel->tcp_transport()->fd(), SHUT_WR); });
    LogCapture logs;
    ReadRequestPayload read{};
    write_key(read.key, "t-unsent");
    read.transport = 1;
    read.req_rail = -1;
    read.size = kSlice;
    read.request_id = 71;
    peer.send(READ_REQUEST, &read, sizeof(read));
    logs.wait_for(
        "Failed to service RDMA read request=t-unsent:0#71 status=INTERNAL: failed to send RDMA "
        "window");
    fake.set_before_reg_mr(nullptr);
    EXPECT_EQ(logs.count("Failed to send RDMA READ_RESPONSE_EX window: res="), 1);
    std::shared_ptr<Channel::FlowState> flow = channel->flow_state();
    EXPECT_EQ(flow->stage_leases.size(), 0u);
    EXPECT_TRUE(common::testing::eventually([&] { return flow->ledger.outstanding() == 0; }));
    const absl::Time start = absl::Now();
    EXPECT_TRUE(source.comm->unregister_tensor("t-unsent").ok());  // no lease was kept
    EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  }
}

// A direct-source plan of one slice whose stage answers `fail`, as admission would hand it over,
// with a completion that records how its transfer ended.
struct DirectPlan {
  std::shared_ptr<RdmaReadSession> session = std::make_shared<RdmaReadSession>();
  absl::Mutex mu;
  std::optional<absl::Status> ended ABSL_GUARDED_BY(mu);
};
std::unique_ptr<DirectPlan> direct_plan(uint64_t request_id,
                                        const std::shared_ptr<Channel>& channel,
                                        std::shared_ptr<transport::NetDev> dev,
                                        std::function<absl::Status()> fail) {
  auto plan = std::make_unique<DirectPlan>();
  RdmaReadSession& s = *plan->session;
  s.kind = RdmaReadSession::kPlanRead;
  s.plan_head.request_id = request_id;
  s.request_name = read_plan_request_name(request_id);
  s.reply_transport = channel->tcp_transport();
  s.net_dev = std::move(dev);
  s.direct_source_response = true;
  s.read_plan_window_segment_limit = 1;
  s.own_ledger = std::make_unique<FlowCreditLedger>(1);
  s.ledger = s.own_ledger.get();
  s.completion = std::make_shared<ServedReadCompletion>(
      [p = plan.get()](const absl::Status& status) {
        absl::MutexLock lock(&p->mu);
        p->ended = status;
      },
      [] {});
  ReadPlanSlice slice;
  slice.bytes = 4096;
  slice.segment_bytes = 4096;
  slice.zero_copy = true;
  slice.stage = [fail = std::move(fail)](uint64_t, uint32_t,
                                         uint32_t) -> absl::StatusOr<StageLease> { return fail(); };
  s.slices.push_back(std::move(slice));
  return plan;
}

// A direct-source lane serves its plans one after another: plans queued behind one that is still
// staging wait in the lane; each failure is answered to the live peer with READ_PLAN_FAILED and
// its status's code, gives its credit back and ends its transfer with the status. Once execution
// has stopped, a plan is refused and leaves the lane idle, so a later plan can start a runner.
TEST(CommunicatorSourceTest, DirectSourceLaneAnswersEachFailedPlanInTurn) {
  install_devices({"mlx5_0"});
  PooledSource source(absl::Seconds(60), rdma_config());
  testing::RawPeer peer(source.port);
  ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() != nullptr; }));
  const std::shared_ptr<Channel> channel = source.only_channel();
  std::shared_ptr<transport::NetDev> dev = source.comm->select_rdma_device(0, 0, "t-lane", -1);
  ASSERT_NE(dev, nullptr);
  CommunicatorTestPeer seam(*source.comm);

  absl::Notification staging, release;
  struct Case {
    const char* name;
    absl::Status status;
    int32_t code;
  };
  const Case cases[] = {
      {"internal_while_others_wait", absl::InternalError("copy refused"), kFailureRequestFailed},
      {"unavailable", absl::UnavailableError("no staging unit"), kFailureStagingExhausted},
      {"exhausted_at_the_first_segment", absl::ResourceExhaustedError("no staging unit"),
       kFailureStagingExhausted},
      {"not_found", absl::NotFoundError("tensor gone"), kFailureNotFound},
  };
  std::vector<std::unique_ptr<DirectPlan>> plans;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const absl::Status status = cases[i].status;
    plans.push_back(direct_plan(200 + i, channel, dev, [&, i, status] {
      if (i == 0) {
        staging.Notify();
        release.WaitForNotificationWithTimeout(absl::Seconds(30));
      }
      return status;
    }));
    ASSERT_TRUE(seam.schedule_direct_source(channel, plans.back()->session).ok());
    if (i == 0) staging.WaitForNotification();
  }
  std::shared_ptr<DirectSourceLaneState> lane;
  {
    absl::MutexLock lock(&channel->flow_state()->lanes_mu);
    ASSERT_EQ(channel->flow_state()->lanes.size(), 1u);
    lane = channel->flow_state()->lanes.begin()->second;
  }
  {
    absl::MutexLock lock(&lane->mu);
    EXPECT_TRUE(lane->active);
    EXPECT_EQ(lane->queue.size(), std::size(cases) - 1);  // behind the one still staging
  }
  release.Notify();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [type, payload] = peer.receive();  // the answers come in lane order, no window first
    ASSERT_EQ(type, READ_PLAN_FAILED);
    ASSERT_EQ(payload.size(), sizeof(ReadPlanFailedPayload));
    const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(payload.data());
    EXPECT_EQ(failed->request_id, 200 + i);
    EXPECT_EQ(failed->status, cases[i].code);
    DirectPlan& plan = *plans[i];
    ASSERT_TRUE(common::testing::eventually([&] {
      absl::MutexLock lock(&plan.mu);
      return plan.ended.has_value();
    }));
    absl::MutexLock lock(&plan.mu);
    EXPECT_EQ(*plan.ended, cases[i].status);
    EXPECT_EQ(plan.session->own_ledger->outstanding(), 0);
  }
  ASSERT_TRUE(common::testing::eventually([&] {
    absl::MutexLock lock(&lane->mu);
    return !lane->active;
  }));

  seam.close_execution_queue();
  std::unique_ptr<DirectPlan> late =
      direct_plan(300, channel, dev, [] { return absl::InternalError("never staged"); });
  EXPECT_EQ(seam.schedule_direct_source(channel, late->session),
            absl::UnavailableError("failed to enqueue direct-source execution task"));
  absl::MutexLock lock(&lane->mu);
  EXPECT_FALSE(lane->active);
}

// Admission's hand-over: a plan whose admission fails with nobody to answer is only warned about;
// an admitted plan that cannot be scheduled (execution has stopped) ends its transfer first, is
// answered READ_PLAN_FAILED code 4 and is not left queued.
TEST(CommunicatorSourceTest, APlanThatCannotBeHandedOverIsAnsweredAndForgotten) {
  install_devices({"mlx5_0"});
  PooledSource source(absl::Seconds(60), rdma_config());
  Buffer memory(64 * kKiB, false);
  ASSERT_TRUE(
      source.comm->register_tensor("t-hand", memory.address(), memory.bytes, 0, 0, {}).ok());
  testing::RawPeer peer(source.port);
  ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() != nullptr; }));
  std::shared_ptr<Channel> channel = source.only_channel();
  CommunicatorTestPeer test_peer(*source.comm);
  auto entry = [](const std::string& key, uint64_t bytes) {
    PlanSliceEntry e{};
    write_key(e.key, key);
    e.bytes = bytes;
    return e;
  };
  LogCapture logs;
  test_peer.push_plan_admission(channel, nullptr, 51, {entry("t-unknown", 1)});
  logs.wait_for("Failed to send READ_PLAN_FAILED after async admission failure request_id=51");

  test_peer.close_execution_queue();
  test_peer.push_plan_admission(channel, channel->tcp_transport(), 52, {entry("t-hand", 4096)});
  auto [type, payload] = peer.receive();
  ASSERT_EQ(type, READ_PLAN_FAILED);
  const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(payload.data());
  EXPECT_EQ(failed->request_id, 52u);
  EXPECT_EQ(failed->status, kFailureStagingExhausted);
  EXPECT_EQ(source.comm->find_source_transfer(
                make_transfer_key("read_plan#52", channel->tcp_transport()->peer_endpoint())),
            nullptr);
  {
    absl::MutexLock lock(&channel->flow_state()->pending_mu);
    EXPECT_TRUE(channel->flow_state()->pending_reads.empty());
  }
  const absl::Time start = absl::Now();
  EXPECT_TRUE(source.comm->unregister_tensor("t-hand").ok());
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
}

// Shutdown with plans still queued for admission: the worker finishes the plan in hand (answered,
// since its tensor went with the shutdown) and ends; the plans queued behind it get no answer and
// the connection then closes.
TEST(CommunicatorSourceTest, PlansQueuedForAdmissionAtShutdownGetNoAnswer) {
  install_devices({"mlx5_0"});
  auto config = rdma_config();
  config.mutable_rdma()->set_read_plan_admission_workers(1);
  PooledSource source(absl::Seconds(60), config);
  Buffer memory(64 * kKiB, false);
  ASSERT_TRUE(
      source.comm->register_tensor("t-stop", memory.address(), memory.bytes, 0, 0, {}).ok());
  testing::RawPeer peer(source.port);
  ASSERT_TRUE(common::testing::eventually([&] { return source.only_channel() != nullptr; }));
  std::shared_ptr<Channel> channel = source.only_channel();
  CommunicatorTestPeer test_peer(*source.comm);
  absl::Notification in_hand;
  bool saw_stop = false;
  size_t queued_at_stop = 0;
  // The one worker holds the first plan until shutdown has set the stop flag and closed the queue.
  test_peer.set_after_tensor_lookup([&](const std::string&) {
    if (in_hand.HasBeenNotified()) return;
    in_hand.Notify();
    saw_stop = common::testing::eventually([&] { return test_peer.admission_stopped(); });
    queued_at_stop = test_peer.queued_admissions();
  });
  PlanSliceEntry entry{};
  write_key(entry.key, "t-stop");
  entry.bytes = 4096;
  test_peer.push_plan_admission(channel, channel->tcp_transport(), 61, {entry});
  ASSERT_TRUE(in_hand.WaitForNotificationWithTimeout(absl::Seconds(10)));
  test_peer.push_plan_admission(channel, channel->tcp_transport(), 62, {entry});
  test_peer.push_plan_admission(channel, channel->tcp_transport(), 63, {entry});

  source.comm.reset();
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(queued_at_stop, 2u);
  auto [type, payload] = peer.receive();
  ASSERT_EQ(type, READ_PLAN_FAILED);
  EXPECT_EQ(reinterpret_cast<const ReadPlanFailedPayload*>(payload.data())->request_id, 61u);
  EXPECT_EQ(peer.receive().first, 0u);  // nothing for 62 and 63: the connection ended
}

// Admission's device choice: a rail the tensor lacks falls back to its first device (a level-2
// line), and a stable-backed view on a rail no device has is refused without a device.
TEST(CommunicatorSourceTest, PlanAdmissionFallsBackFromAMissingRailOrRefusesWithoutADevice) {
  install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Buffer memory(64 * kKiB, false);
  Communicator::RegisterTensorOptions direct;
  direct.direct_rdma_enabled = true;
  ASSERT_TRUE(
      source.comm->register_tensor("t-rail", memory.address(), memory.bytes, 0, 0, direct).ok());
  Buffer backing(64 * kKiB, false);
  StableLocalBackingDescriptor descriptor = host_backing("railless-view", backing, 16 * kKiB);
  ASSERT_TRUE(source.comm->activate_stable_local_backing(descriptor, nullptr).ok());
  descriptor.keepalive = std::make_shared<int>(0);
  ASSERT_TRUE(
      source.comm->register_stable_source_view({"t-view", backing.address(), 16 * kKiB, descriptor})
          .ok());
  LogCapture logs(2);
  testing::RawPeer peer(source.port);
  send_read_plan(peer, 61, {{"t-rail", 0, 4096}}, /*req_rail=*/9);
  const PlanWindow window = receive_plan_window(peer);
  EXPECT_EQ(window.head.request_id, 61u);
  EXPECT_EQ(logs.count("READ_PLAN_REQUEST rail fallback tensor=t-rail requested_rail=9 "
                       "selected_rail=0 nic=mlx5_0"),
            1)
      << logs.text();

  send_read_plan(peer, 62, {{"t-view", 0, 4096}}, /*req_rail=*/9);
  auto [type, payload] = peer.receive();
  ASSERT_EQ(type, READ_PLAN_FAILED);
  const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(payload.data());
  EXPECT_EQ(failed->request_id, 62u);
  EXPECT_EQ(failed->status, kFailureDirectRdmaUnavailable);  // FAILED_PRECONDITION
}

// One resume pass over four staged plans, held at the first one's staging registration until
// the other three are queued behind it: the two that then fail (a refused copy, NOT_FOUND, and
// a refused registration, INTERNAL) are each answered READ_PLAN_FAILED code 3, taken off the
// queue and end their transfers failed; the plan after them is still served, and the pass
// reports the first failure.
TEST(CommunicatorSourceTest, PlansFailingInOneResumePassAreAnsweredAndThoseAfterServed) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  transport::testing::SysfsTree sys;
  sys.gpu(0, "pci0000:00/0000:00:01.0");
  sys.nic("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.1");
  // The tensors' memory and what the registration hook uses outlive the source.
  Buffer host(kSlice, false);
  Buffer gpu_large(testing::kMiB * 64, true);
  Buffer gpu_small(kSlice, true);
  absl::Notification entered, release;
  Communicator::PinnedStagingPools pools = testing::loopback_pools(2, 4, kSlice);
  const std::vector<common::memory::PinnedBufferPool::Region> gpu_slabs = pools.gpu_pool->regions();
  Communicator source(rdma_config(), std::move(pools), 0, sys.root());
  ASSERT_TRUE(source.init("127.0.0.1", 0, -1).ok());
  ASSERT_TRUE(source.register_tensor("t-host", host.address(), host.bytes, 0, 0, {}).ok());
  ASSERT_TRUE(source
                  .register_tensor("t-gpu-large", gpu_large.address(), gpu_large.bytes,
                                   Communicator::kGpuMemory, 0, {})
                  .ok());
  ASSERT_TRUE(source
                  .register_tensor("t-gpu-small", gpu_small.address(), gpu_small.bytes,
                                   Communicator::kGpuMemory, 0, {})
                  .ok());
  fake.set_before_reg_mr([&](struct ibv_pd*, void*) {  // registrations run on the pass's thread
    if (!entered.HasBeenNotified()) entered.Notify();
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  });
  LogCapture logs;
  testing::RawPeer peer(static_cast<uint16_t>(source.local_port()));
  send_read_plan(peer, 80, {{"t-host", 0, kSlice}});
  entered.WaitForNotification();
  auto channels = source.snapshot_channels();
  ASSERT_EQ(channels.size(), 1u);
  const std::shared_ptr<Channel::FlowState> flow = channels.front().second->flow_state();
  auto pending = [&] {
    absl::MutexLock lock(&flow->pending_mu);
    return flow->pending_reads.size();
  };
  // One at a time, so that the admission workers queue them in this order.
  const std::vector<std::tuple<uint64_t, std::string, uint64_t>> behind = {
      {81, "t-gpu-large", gpu_large.bytes}, {82, "t-gpu-small", kSlice}, {83, "t-host", kSlice}};
  for (const auto& [id, key, bytes] : behind) {
    send_read_plan(peer, id, {{key, 0, bytes}});
    const size_t queued = static_cast<size_t>(id - 79);
    ASSERT_TRUE(common::testing::eventually([&] { return pending() == queued; }));
  }
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                      absl::NotFoundError("copy refused"));
  for (const auto& slab : gpu_slabs) fake.fail_reg_mr_at(slab.base);
  release.Notify();

  EXPECT_EQ(receive_plan_window(peer).head.request_id, 80u);
  EXPECT_EQ(testing::receive_plan_failed(peer, 81), kFailureRequestFailed);  // code 3
  EXPECT_EQ(testing::receive_plan_failed(peer, 82), kFailureRequestFailed);
  EXPECT_EQ(receive_plan_window(peer).head.request_id, 83u);
  fake.set_before_reg_mr(nullptr);
  cuda::fake_backend::clear_call_failures();

  logs.wait_for("READ_PLAN_REQUEST failed to resume session: NOT_FOUND: copy refused");
  EXPECT_EQ(logs.count("READ_PLAN_REQUEST failed to resume session: INTERNAL"), 0);
  EXPECT_EQ(logs.count("Failed to service RDMA read request=read_plan#81 status=NOT_FOUND: copy "
                       "refused"),
            1);
  EXPECT_EQ(logs.count("Failed to service RDMA read request=read_plan#82 status=INTERNAL: failed "
                       "to register MR via cache"),
            1);
  EXPECT_EQ(logs.count("state=failed"), 1) << logs.text();
  EXPECT_EQ(logs.count(" request=read_plan#81 bar="), 1) << logs.text();
  EXPECT_EQ(pending(), 0u);
}

// The resume pass: a read at the head that made no progress goes behind the others, so the
// next pass serves the one behind it first; a resume asked for while a pass runs is folded into
// one more pass of the running one.
TEST(CommunicatorSourceTest, TheResumePassRotatesAStuckHeadAndRunsAgainWhenAsked) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  PooledSource source(absl::Seconds(60), rdma_config());
  Buffer memory(64 * kKiB, false);
  ASSERT_TRUE(source.comm->register_tensor("t-rot", memory.address(), memory.bytes, 0, 0, {}).ok());
  source.exhaust_cpu_pool();
  LogCapture logs;
  testing::RawPeer peer(source.port);
  send_read_plan(peer, 71, {{"t-rot", 0, 4096}});
  logs.wait_for("[rdma_resume] pass end pending_reads=1 ");
  // The second plan's pass finds the first at the head, without a unit: it goes behind.
  send_read_plan(peer, 72, {{"t-rot", 0, 4096}});
  logs.wait_for("[rdma_resume] pass end pending_reads=2 ");
  EXPECT_EQ(logs.count("[rdma_resume] drove request=read_plan#71 status=UNAVAILABLE"), 2);
  EXPECT_EQ(logs.count("[rdma_resume] drove request=read_plan#72"), 0);
  source.give_back();

  // The next pass (for a third plan) holds at its first staging registration while an
  // acknowledgement asks for another pass.
  absl::Notification entered, release;
  fake.set_before_reg_mr([&](struct ibv_pd*, void*) {
    entered.Notify();
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  });
  send_read_plan(peer, 73, {{"t-rot", 0, 4096}});
  entered.WaitForNotification();
  RdmaReadPlanDoneExPayload nothing{};
  nothing.request_id = 99;
  peer.send(RDMA_READ_PLAN_DONE_EX, &nothing, sizeof(nothing));
  logs.wait_for("[rdma_resume] refill already in progress; request another pass");
  release.Notify();
  std::vector<uint64_t> order;
  for (int i = 0; i < 3; ++i) {
    const PlanWindow window = receive_plan_window(peer);
    order.push_back(window.head.request_id);
    acknowledge_plan_window(peer, window);
  }
  fake.set_before_reg_mr(nullptr);
  EXPECT_EQ(order, (std::vector<uint64_t>{72, 71, 73}));
  logs.wait_for("requested_again=1");
}

}  // namespace
}  // namespace marrowgate::communicator::engine
