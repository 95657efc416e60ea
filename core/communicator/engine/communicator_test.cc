#include "core/communicator/engine/communicator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/engine/testing/communicator_test_peer.h"
#include "core/communicator/engine/transfer_progress.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/rdma_transport.h"
#include "core/communicator/transport/read_request.h"
#include "core/cuda/cuda_backend.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using testing::await;
using testing::Buffer;
using testing::fill_pattern;
using testing::first_mismatch;
using testing::kBound;
using testing::kMiB;
using testing::kSlice;
using testing::LaneSendGate;
using testing::loopback_config;
using testing::loopback_pools;
using testing::Node;
using testing::pattern_byte;
using testing::random_key;
using testing::RawPeer;
using testing::read;
using testing::register_buffer;
using transport::ReadResult;

TEST(CommunicatorTest, InitOpensTheListenerAndTakesALaneOverride) {
  Node node;
  EXPECT_NE(node.port, 0);
  EXPECT_TRUE(node.comm->initialized());
  EXPECT_EQ(node.comm->tcp_conn_count(), 4);

  struct Case {
    int32_t override_count;
    bool ok;
    int32_t want;
  };
  const Case cases[] = {{-1, true, 4}, {6, true, 6}, {1, false, 4}, {65, false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_count);
    Communicator comm(loopback_config(4, 4), loopback_pools(4, 4, kSlice), 0);
    absl::Status status = comm.init("127.0.0.1", 0, c.override_count);
    EXPECT_EQ(status.ok(), c.ok) << status;
    EXPECT_EQ(comm.tcp_conn_count(), c.want);
  }
}

TEST(CommunicatorTest, InitOnAPortInUseFails) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  Communicator comm(loopback_config(4, 4), loopback_pools(4, 4, kSlice), 0);
  absl::Status status = comm.init("127.0.0.1", port, -1);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(),
            absl::StrCat("failed to open server 127.0.0.1:", port, ": Address already in use"));
  ::close(fd);
}

TEST(CommunicatorTest, ReadBeforeInitIsRefused) {
  Communicator comm(loopback_config(4, 4), loopback_pools(4, 4, kSlice), 0);
  Buffer dst(16, false);
  auto future = comm.read_tensor("k", dst.address(), dst.bytes, 0, 0, "127.0.0.1", 1, 0);
  ReadResult result = await(future);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(result.status.message(), "failed to read tensor through un-initiated engine");
}

TEST(CommunicatorDeathTest, AConfigurationThatCannotRunEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Communicator::PinnedStagingPools pools;
        pools.gpu_pool = testing::make_pool(35, 4096);
        Communicator comm(loopback_config(8, 4), std::move(pools), 0);
      },
      "Pinned staging pool \\(comm_gpu\\) too small: capacity_slices=35 required_slices=36");
}

// RDMA asked for, and discovery fails (a device that cannot be closed): the process stops.
TEST(CommunicatorDeathTest, RdmaThatCannotBeDiscoveredEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  misc::testing::FakeVerbs::DeviceSpec device;
  device.name = "mlx5_0";
  device.ports.resize(1);
  device.close_fails = true;
  misc::testing::FakeVerbs::install().set_devices({device});
  auto config = loopback_config(2, 4);
  config.set_enable_rdma(true);
  EXPECT_DEATH(
      { Communicator comm(config, loopback_pools(2, 4, 4096), 0); },
      "Check failed: ibv_init\\(\\) == misc::SUCCESS failed to init: RDMA discovery returned -4");
}

TEST(CommunicatorTest, GpuChannelSlotsStopAtTheLimit) {
  auto config = loopback_config(2, 4);
  config.mutable_stager()->set_expected_gpu_channels(2);
  Communicator comm(config, loopback_pools(2, 4, kSlice), 0);
  auto a = comm.acquire_gpu_channel_lease();
  auto b = comm.acquire_gpu_channel_lease();
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = comm.acquire_gpu_channel_lease();
  EXPECT_EQ(c.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(c.status().message(),
            "GPU staging pool capacity exceeded: 2 active MTCP channels, limit=2 "
            "(buffers_per_flow=4)");
  a->reset();
  EXPECT_TRUE(comm.acquire_gpu_channel_lease().ok());
}

TEST(CommunicatorTest, RegistrationRefusals) {
  Communicator comm(loopback_config(2, 4), loopback_pools(2, 4, kSlice), 0);
  Communicator::RegisterTensorOptions options;
  EXPECT_EQ(comm.register_tensor("k", 4096, 0, 0, 0, options).message(),
            "Cannot register zero-size tensor");
  EXPECT_EQ(comm.register_tensor("k", 4096, 8, 1, 16, options).message(),
            "failed to register tensor on a invalid gpu");
  EXPECT_EQ(comm.register_tensor("k", 4096, 8, 1, -1, options).message(),
            "failed to register tensor on a invalid gpu");
  options.direct_rdma_required = true;
  EXPECT_EQ(comm.register_tensor("k", 4096, 8, 0, 0, options).message(),
            "direct_rdma_required requires direct_rdma_enabled=true");
  EXPECT_TRUE(comm.unregister_tensor("never").ok());
  EXPECT_FALSE(comm.read_gates().has_entry("never"));

  // With RDMA off there is no adapter to register on: a region registration asked for is no
  // refusal, and a host tensor's ordinal is not looked at.
  Communicator::RegisterTensorOptions rdma_asked;
  rdma_asked.register_mr = true;
  rdma_asked.direct_rdma_enabled = true;
  for (int ordinal : {-1, 0, 16}) {
    SCOPED_TRACE(ordinal);
    const std::string key = absl::StrCat("host-", ordinal);
    EXPECT_TRUE(comm.register_tensor(key, 4096, 8, 0, ordinal, rdma_asked).ok());
    EXPECT_TRUE(comm.has_tensor(key));
  }
}

// Registering a key again replaces its tensor in one step: a lookup meanwhile finds the old or
// the new one, never none (a peer's read of the key would be answered "not found").
TEST(CommunicatorTest, RegisteringAKeyAgainLeavesNoMomentWithoutIt) {
  Communicator comm(loopback_config(2, 4), loopback_pools(2, 4, kSlice), 0);
  std::vector<uint8_t> memory(2 * 4096);
  const uint64_t base = reinterpret_cast<uint64_t>(memory.data());
  ASSERT_TRUE(comm.register_tensor("k", base, 4096, 0, 0, {}).ok());
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!comm.has_tensor("k")) misses.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(comm.register_tensor("k", base + (i % 2) * 4096, 4096, 0, 0, {}).ok());
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(comm.tensor_count(), 1u);
}

// Host and simulated-GPU sources read into host and simulated-GPU destinations, byte for byte,
// over sizes that cover one byte, unaligned tails, several windows and several lanes, and a flow
// of one credit (one lane; a host source sends the read as one segment).
TEST(CommunicatorTest, ReadsAreByteExactAcrossSizesMemoryAndLanes) {
  struct Case {
    int lanes;
    uint64_t bytes;
    uint64_t offset;
    int buffers_per_flow = 4;
  };
  const Case cases[] = {
      {2, 1, 0},
      {2, 100003, 17},
      {4, 9 * kSlice + 5, 0},
      {8, 40 * kSlice + 123, kSlice - 1},
      {4, 9 * kSlice + 5, 3, 1},
  };
  for (const Case& c : cases) {
    Node source(c.lanes, c.buffers_per_flow);
    Node reader(c.lanes, c.buffers_per_flow);
    for (bool src_gpu : {false, true}) {
      Buffer src(c.offset + c.bytes, src_gpu);
      fill_pattern(src.data(), src.bytes, 7);
      const std::string key = random_key();
      ASSERT_TRUE(register_buffer(source, key, src).ok());
      for (bool dst_gpu : {false, true}) {
        SCOPED_TRACE(absl::StrCat("lanes=", c.lanes, " credits=", c.buffers_per_flow,
                                  " bytes=", c.bytes, " src_gpu=", src_gpu, " dst_gpu=", dst_gpu));
        Buffer dst(c.bytes, dst_gpu);
        std::memset(dst.data(), 0xEE, dst.bytes);
        ReadResult result = read(reader, source, key, dst, c.offset);
        ASSERT_TRUE(result.status.ok()) << result.status;
        EXPECT_EQ(first_mismatch(dst.data(), c.bytes, 7, c.offset), c.bytes);
      }
      ASSERT_TRUE(source.comm->unregister_tensor(key).ok());
    }
  }
}

// A host tensor's MTCP read is sent from the tensor's own memory: with every unit of the
// source's CPU staging pool taken it is still served, byte exact, over every lane.
TEST(CommunicatorTest, AHostTensorIsSentFromItsOwnMemoryWithoutStagingUnits) {
  Node source(4, 4);
  Node reader(4, 4);
  const std::shared_ptr<common::memory::PinnedBufferPool> pool =
      CommunicatorTestPeer(*source.comm).cpu_pool();
  std::vector<void*> held, one;
  while (pool->allocate(pool->chunk_size(), &one, std::chrono::milliseconds(0)) == 0) {
    held.insert(held.end(), one.begin(), one.end());
    one.clear();
  }
  ASSERT_FALSE(held.empty());
  const uint64_t bytes = 9 * kSlice + 5;
  Buffer src(bytes + 3, false);
  fill_pattern(src.data(), src.bytes, 5);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  Buffer dst(bytes, false);
  ReadResult result = read(reader, source, key, dst, 3);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(first_mismatch(dst.data(), bytes, 5, 3), bytes);
  ASSERT_TRUE(source.comm->unregister_tensor(key).ok());
  pool->deallocate(held);
}

// A host tensor mapped from a memfd and registered with that file is served byte-exact from the
// file, whatever the lanes and credits; the caller's descriptor may be closed at once. With one
// credit the read goes on one lane. A decoy mapping (other bytes at the registered address) shows
// that the lanes send from the file: sent from the mapping, every byte was copied into fresh
// socket pages, which bounded each lane.
TEST(CommunicatorTest, AHostTensorMappedFromAFileIsServedByteExactFromTheFile) {
  struct Case {
    int lanes;
    uint64_t bytes, offset, file_offset;
    int buffers_per_flow = 4;
    bool decoy = false;
  };
  const Case cases[] = {
      {2, 100003, 17, 0},
      {4, 9 * kSlice + 5, kSlice - 1, 4096},
      {2, (uint64_t{64} << 20) + 4099, 5, 4096, 1},
      {2, 100003, 17, 0, 4, true},
      {4, 9 * kSlice + 5, kSlice - 1, 4096, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("lanes=", c.lanes, " credits=", c.buffers_per_flow,
                              " bytes=", c.bytes, " offset=", c.offset,
                              " file_offset=", c.file_offset, " decoy=", c.decoy));
    Node source(c.lanes, c.buffers_per_flow);
    Node reader(c.lanes, c.buffers_per_flow);
    const uint64_t tensor_bytes = c.offset + c.bytes;
    std::vector<uint8_t> file(c.file_offset + tensor_bytes);
    fill_pattern(file.data(), file.size(), 7);
    const int fd = memfd_create("communicator-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    void* memory =
        c.decoy ? mmap(nullptr, tensor_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0)
                : mmap(nullptr, tensor_bytes, PROT_READ, MAP_SHARED, fd,
                       static_cast<off_t>(c.file_offset));
    ASSERT_NE(memory, MAP_FAILED);
    if (c.decoy) fill_pattern(static_cast<uint8_t*>(memory), tensor_bytes, 9);
    Communicator::RegisterTensorOptions options;
    options.file_fd = fd;
    options.file_offset = c.file_offset;
    const std::string key = random_key();
    ASSERT_TRUE(
        source.comm
            ->register_tensor(key, reinterpret_cast<uint64_t>(memory), tensor_bytes, 0, 0, options)
            .ok());
    close(fd);

    Buffer dst(c.bytes, false);
    std::memset(dst.data(), 0xEE, dst.bytes);
    ReadResult result = read(reader, source, key, dst, c.offset);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_EQ(first_mismatch(dst.data(), c.bytes, 7, c.file_offset + c.offset), c.bytes);
    ASSERT_TRUE(source.comm->unregister_tensor(key).ok());
    munmap(memory, tensor_bytes);
  }
}

TEST(CommunicatorTest, AZeroByteReadCompletes) {
  Node source, reader;
  Buffer src(64, false);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  Buffer dst(0, false);
  ReadResult result = read(reader, source, key, dst, 64);
  EXPECT_TRUE(result.status.ok()) << result.status;
}

TEST(CommunicatorTest, RefusedReadsCarryTheirReason) {
  Node source, reader;
  Buffer src(4096, false);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());

  Buffer dst(4096, false);
  ReadResult missing = read(reader, source, random_key(), dst);
  EXPECT_EQ(missing.status.code(), absl::StatusCode::kNotFound);
  ReadResult beyond = read(reader, source, key, dst, 1);
  EXPECT_EQ(beyond.status.code(), absl::StatusCode::kOutOfRange);
  EXPECT_TRUE(absl::StrContains(beyond.status.message(), " offset=1")) << beyond.status;
  // An offset whose sum with the size wraps around is still out of range.
  ReadResult wraps = read(reader, source, key, dst, ~uint64_t{0} - 100);
  EXPECT_EQ(wraps.status.code(), absl::StatusCode::kOutOfRange);
  // The reads failed before any byte moved: the channel serves the next read.
  fill_pattern(src.data(), src.bytes, 3);
  ReadResult ok = read(reader, source, key, dst);
  ASSERT_TRUE(ok.status.ok()) << ok.status;
  EXPECT_EQ(first_mismatch(dst.data(), dst.bytes, 3), dst.bytes);
}

// A peer stalled inside a message (its header and part of its payload, then nothing) delays no
// other peer's control traffic: a read from another peer is answered long before the stalled
// connection's receive timeout.
TEST(CommunicatorTest, APeerStalledInsideAMessageDelaysNoOtherPeer) {
  auto config = loopback_config(4, 4);
  config.mutable_transport()->set_connect_timeout_sec(300);  // also the receive timeout
  Node source(4, 4, config);
  Node reader;
  RawPeer stalled(source.port);
  stalled.send_cut(READ_REQUEST, sizeof(ReadRequestPayload), 10);

  Buffer dst(64, false);
  std::future<ReadResult> answer = reader.comm->read_tensor(
      random_key(), dst.address(), dst.bytes, dst.mem_type(), 0, "127.0.0.1", source.port, 0);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stalled peer held the source's control connections";
  EXPECT_EQ(answer.get().status.code(), absl::StatusCode::kNotFound);
}

// A header whose payload size is 0 or above its type's bound ends the connection before
// anything is allocated or read: a peer cannot make the source hold a buffer of its choosing.
TEST(CommunicatorTest, AHeaderPastItsTypesPayloadBoundClosesTheConnection) {
  Node source;
  for (const uint32_t size : {uint32_t{0}, uint32_t{1} << 30}) {
    SCOPED_TRACE(size);
    LogCapture logs;
    RawPeer peer(source.port);
    peer.send_cut(READ_REQUEST, size, 0);
    EXPECT_EQ(peer.receive().first, 0u);
    logs.wait_for(absl::StrCat("refusing READ_REQUEST (type 1) payload_size=", size,
                               " limit=544 from 127.0.0.1:", peer.local_port(),
                               "; closing the connection"));
  }
}

TEST(CommunicatorTest, ASecondGpuStagedChannelBeyondTheLimitIsRefusedWithReason4) {
  auto config = loopback_config(2, 4);
  config.mutable_stager()->set_expected_gpu_channels(1);
  Node source(2, 4, config);
  Node first(2), second(2);
  Buffer src(4096, false);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  Buffer dst(4096, false);
  ASSERT_TRUE(read(first, source, key, dst).status.ok());
  ReadResult refused = read(second, source, key, dst);
  EXPECT_EQ(refused.status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.status.message(), "GPU staging pool capacity exceeded");

  // On the wire the refusal comes twice, from the serve step and from the dispatcher.
  RawPeer third(source.port);
  ReadRequestPayload ask{};
  write_key(ask.key, key);
  ask.req_rail = -1;
  ask.size = src.bytes;
  ask.request_id = 9;
  third.send(READ_REQUEST, &ask, sizeof(ask));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto [type, payload] = third.receive();
    ASSERT_EQ(type, READ_FAILED);
    const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
    EXPECT_EQ(read_key(failed->key), key);
    EXPECT_EQ(failed->request_id, 9u);
    EXPECT_EQ(failed->reason, static_cast<uint32_t>(kFailureStagingExhausted));
  }
}

TEST(CommunicatorTest, LargeTransfersWriteProgressLinesOnBothSides) {
  Node source, reader;
  const uint64_t bytes = 64 * kMiB;
  Buffer src(bytes, false);
  fill_pattern(src.data(), bytes, 11);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  Buffer dst(bytes, false);
  LogCapture log;
  ReadResult result = read(reader, source, key, dst);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(first_mismatch(dst.data(), bytes, 11), bytes);
  // The final lines follow the completion of the future.
  log.wait_for("[xfer_progress] side=source transport=mtcp state=done");
  log.wait_for("[xfer_progress] side=target transport=mtcp state=done");
  EXPECT_EQ(log.count("[xfer_progress] side=target transport=mtcp state=start"), 1);
  EXPECT_EQ(log.count("[xfer_progress] side=source transport=mtcp state=start"), 1);

  ReadResult refused = read(reader, source, random_key(), dst);
  EXPECT_EQ(refused.status.code(), absl::StatusCode::kNotFound);
  log.wait_for("[xfer_progress] side=target transport=mtcp state=failed");
}

TEST(CommunicatorTest, UnregisterWaitsForTheReadsItServes) {
  Node source, reader;
  Buffer src(4096, false);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  auto lease = source.comm->acquire_tensor_read_lease(key);
  ASSERT_TRUE(lease.ok());
  LogCapture log;
  std::future<absl::Status> unregistered =
      std::async(std::launch::async, [&] { return source.comm->unregister_tensor(key); });
  log.wait_for("[unregister_tensor] waiting for in-flight source reads");
  // While the key retires, a peer's read is refused like an unknown key.
  Buffer dst(4096, false);
  EXPECT_EQ(read(reader, source, key, dst).status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  lease->reset();
  ASSERT_EQ(unregistered.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(unregistered.get().ok());
  EXPECT_FALSE(source.comm->has_tensor(key));
  EXPECT_FALSE(source.comm->read_gates().has_entry(key));
}

TEST(CommunicatorTest, PendingReadsEndWhenTheCommunicatorStops) {
  // A peer that accepts the control connection and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto reader = std::make_unique<Node>();
  Buffer dst(4096, false);
  LogCapture log;
  auto future = reader->comm->read_tensor("k", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                          ntohs(addr.sin_port), 0);
  log.wait_for("READ_REQUEST sent successfully");
  const auto start = std::chrono::steady_clock::now();
  reader.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // loops woken
  ReadResult result = await(future);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(result.status.message(), "communicator shutting down");
  ::close(fd);
}

// Closing a connection ends the reads sent on it and not answered yet: no answer can reach them
// any more. A connection that is gone cannot be closed again.
TEST(CommunicatorTest, ClosingAConnectionEndsTheReadsWaitingOnIt) {
  // A peer that accepts the control connection and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  Node reader;
  Buffer dst(4096, false);
  LogCapture log;
  auto future = reader.comm->read_tensor("k", dst.address(), dst.bytes, 0, 0, "127.0.0.1", port, 0);
  ASSERT_TRUE(common::testing::eventually([&] { return reader.comm->pending_requests() == 1; }));
  // Pending from the moment it is queued: close only once it went out (else its send fails).
  log.wait_for("READ_REQUEST sent successfully");
  ASSERT_TRUE(reader.comm->close_connection("127.0.0.1", port).ok());
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  const ReadResult result = future.get();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable) << result.status;
  EXPECT_EQ(reader.comm->pending_requests(), 0u);
  const absl::Status again = reader.comm->close_connection("127.0.0.1", port);
  EXPECT_EQ(again.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(again.message(), "could not find the connection");
  ::close(fd);
}

// A closed connection is forgotten: the next read to that peer opens a new one and is served as
// before; closing a peer never connected to names no connection.
TEST(CommunicatorTest, AClosedConnectionIsOpenedAnewByTheNextRead) {
  Node source;
  Node reader;
  Buffer src(3 * kSlice + 11, false);
  fill_pattern(src.data(), src.bytes, 5);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  EXPECT_EQ(reader.comm->close_connection("127.0.0.1", source.port),
            absl::InternalError("could not find the connection"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Buffer dst(src.bytes, false);
    std::memset(dst.data(), 0xEE, dst.bytes);
    const ReadResult result = read(reader, source, key, dst, 0);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_EQ(first_mismatch(dst.data(), dst.bytes, 5), dst.bytes);
    ASSERT_TRUE(reader.comm->close_connection("127.0.0.1", source.port).ok());
    EXPECT_EQ(reader.comm->close_connection("127.0.0.1", source.port).code(),
              absl::StatusCode::kInternal);
  }
  ASSERT_TRUE(source.comm->unregister_tensor(key).ok());
}

// Opening a channel to a host and port that has one reuses it. A close event of an opened
// connection that is no longer its key's control connection (the key now holds another channel)
// leaves the stored channel alone.
TEST(CommunicatorTest, OnlyAKeysOwnControlConnectionRemovesItsOpenedChannel) {
  Node first;
  Node second;
  Node reader;
  CommunicatorTestPeer seam(*reader.comm);
  LogCapture logs;
  absl::StatusOr<std::shared_ptr<Channel>> opened = seam.create_channel("127.0.0.1", first.port);
  ASSERT_TRUE(opened.ok()) << opened.status();
  absl::StatusOr<std::shared_ptr<Channel>> again = seam.create_channel("127.0.0.1", first.port);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(*again, *opened);
  const std::string key = absl::StrCat("127.0.0.1:", first.port);
  EXPECT_EQ(logs.count("[do_create_channel] Channel already exists for " + key + ", reusing"), 1);
  EXPECT_EQ(reader.comm->snapshot_channels().size(), 1u);

  // The key now holds a channel of another connection; the first's connection then closes.
  absl::StatusOr<std::shared_ptr<Channel>> other = seam.create_channel("127.0.0.1", second.port);
  ASSERT_TRUE(other.ok()) << other.status();
  ASSERT_TRUE(seam.erase_channel_if_same(key, *opened));
  ASSERT_TRUE(seam.store_channel(key, *other));
  ASSERT_TRUE(
      common::testing::eventually([&] { return first.comm->snapshot_channels().size() == 1; }));
  first.comm->snapshot_channels().front().second->close();
  logs.wait_for("[do_create_channel] This is not the control connection, keeping channel");
  EXPECT_EQ(seam.find_channel(key), *other);
  EXPECT_NE((*other)->tcp_transport(), nullptr);
}

// On the accepted side, a connection whose peer key holds another connection's channel (it was
// replaced) is dispatched with that channel, and its close leaves it alone; a connection whose
// key holds no channel is not read at all.
TEST(CommunicatorTest, AnAcceptedConnectionOnlyRemovesItsOwnChannel) {
  Node source;
  CommunicatorTestPeer seam(*source.comm);
  auto first = std::make_unique<RawPeer>(source.port);
  RawPeer second(source.port);
  const std::string first_key = absl::StrCat("127.0.0.1:", first->local_port());
  const std::string second_key = absl::StrCat("127.0.0.1:", second.local_port());
  ASSERT_TRUE(common::testing::eventually([&] {
    return seam.find_channel(first_key) != nullptr && seam.find_channel(second_key) != nullptr;
  }));
  const std::shared_ptr<Channel> replaced = seam.find_channel(first_key);
  const std::shared_ptr<Channel> stored = seam.find_channel(second_key);
  ASSERT_TRUE(seam.erase_channel_if_same(first_key, replaced));
  ASSERT_TRUE(seam.store_channel(first_key, stored));
  ASSERT_TRUE(seam.erase_channel_if_same(second_key, stored));
  LogCapture logs(1);

  // Dispatched with the stored channel and answered on its own connection.
  ReadRequestPayload request{};
  write_key(request.key, "t-unknown");
  request.req_rail = -1;
  request.size = 4096;
  request.request_id = 5;
  first->send(READ_REQUEST, &request, sizeof(request));
  EXPECT_EQ(first->receive().first, READ_FAILED);

  // The second connection's key holds nothing: its message is left unread.
  second.send(READ_REQUEST, &request, sizeof(request));
  logs.wait_for("failed to process recv message due to nil channel: " + second_key);

  first.reset();
  logs.wait_for("[on_new_client] Channel mismatch or missing for " + first_key);
  EXPECT_EQ(seam.find_channel(first_key), stored);
  EXPECT_NE(stored->tcp_transport(), nullptr);
}

// A peer whose port takes no connection fails the read with the connect's reason, and leaves
// nothing behind that fails the next read: once the peer listens on that port, a read of it
// works. The test holds the port throughout, so that no other process takes it between the two:
// bound and not listening, it refuses the connection; the source's listener then binds it beside
// the holder (both share it, as the communicator's listener allows by default) before the holder
// lets it go.
TEST(CommunicatorTest, APeerThatRefusesTheConnectionFailsTheRead) {
  Node reader;
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  const std::string key = random_key();
  Buffer dst(4 * kSlice + 3, false);

  auto refused =
      reader.comm->read_tensor(key, dst.address(), dst.bytes, 0, 0, "127.0.0.1", port, 0);
  const ReadResult failed = await(refused);
  EXPECT_EQ(failed.status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(failed.status.message(), absl::StrCat("failed to connect to 127.0.0.1:", port,
                                                  ", return=-1: Connection refused"));

  Communicator source(loopback_config(4, 4), loopback_pools(4, 4, kSlice), 0);
  ASSERT_TRUE(source.init("127.0.0.1", port, -1).ok());
  ::close(holder);
  Buffer src(dst.bytes, false);
  fill_pattern(src.data(), src.bytes, 9);
  ASSERT_TRUE(source.register_tensor(key, src.address(), src.bytes, 0, 0, {}).ok());
  auto served = reader.comm->read_tensor(key, dst.address(), dst.bytes, 0, 0, "127.0.0.1", port, 0);
  const ReadResult result = await(served);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(first_mismatch(dst.data(), dst.bytes, 9, 0), dst.bytes);
  EXPECT_TRUE(source.unregister_tensor(key).ok());
}

// Sockets of this process connected to `port` (either end).
std::vector<int> sockets_on_port(uint16_t port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof(local), b = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == port || ntohs(peer.sin_port) == port) out.push_back(fd);
  }
  ::closedir(dir);
  return out;
}

// The port the lanes of the channel just set up listen on, from the requester's log line.
uint16_t lane_port_in(const LogCapture& log) {
  const std::string text = log.text();
  const std::string_view line = "mtcp connect done 127.0.0.1:";
  const size_t at = text.find(line);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(text.c_str() + at + line.size()));
}

// One lane reset in the middle of a transfer: the read fails, no byte of the destination is
// wrong, and the next read over a fresh channel is whole.
TEST(CommunicatorTest, ALaneResetMidTransferLeavesNoWrongByte) {
  Node source(4), reader(4);
  const uint64_t bytes = 128 * kMiB;
  Buffer src(bytes, false);
  fill_pattern(src.data(), bytes, 5);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());

  // Set the lanes up with a small read, and learn their port.
  LogCapture log;
  Buffer small(4096, false);
  ASSERT_TRUE(read(reader, source, key, small).status.ok());
  log.wait_for("mtcp connect done ");
  const uint16_t lane_port = lane_port_in(log);
  ASSERT_NE(lane_port, 0);
  const std::vector<int> lanes = sockets_on_port(lane_port);
  ASSERT_EQ(lanes.size(), 8u);  // both ends of four lanes

  Buffer dst(bytes, false);
  std::memset(dst.data(), 0xEE, bytes);
  ReadResult result;
  {
    // The first chunks go out and the rest wait at the gate: the lane is reset mid-transfer.
    LaneSendGate gate(/*pass=*/4);
    auto future =
        reader.comm->read_tensor(key, dst.address(), bytes, 0, 0, "127.0.0.1", source.port, 0);
    EXPECT_TRUE(gate.wait_until_holding());
    ::shutdown(lanes[1], SHUT_RDWR);
    gate.release();
    result = await(future);
  }
  EXPECT_FALSE(result.status.ok());
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < bytes; ++i) {
    wrong += dst.data()[i] != 0xEE && dst.data()[i] != pattern_byte(i, 5);
  }
  EXPECT_EQ(wrong, 0u);
  // A fresh channel serves the next read whole (the old one may still be going away).
  ReadResult again;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::memset(dst.data(), 0xEE, 1 * kMiB);
    Buffer retry(kMiB, false);
    auto f =
        reader.comm->read_tensor(key, retry.address(), kMiB, 0, 0, "127.0.0.1", source.port, 0);
    again = await(f);
    if (again.status.ok()) {
      EXPECT_EQ(first_mismatch(retry.data(), kMiB, 5), kMiB);
      break;
    }
  }
  EXPECT_TRUE(again.status.ok()) << again.status;
}

// A cancel hands the memory back only once nothing of the read can write into it any more: while
// a receive still runs it says so, a later cancel waits for that receive, and after the cancel
// returns not even the chunks the source still sends land.
TEST(CommunicatorTest, ACancelledReadWritesNothingAfterTheCancelReturns) {
  Node source(4), reader(4);
  const uint64_t bytes = 128 * kMiB;
  Buffer src(bytes, false);
  fill_pattern(src.data(), bytes, 9);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  LogCapture log;
  Buffer warm(4096, false);
  ASSERT_TRUE(read(reader, source, key, warm).status.ok());  // lanes up
  log.wait_for("mtcp connect done ");
  const uint16_t lane_port = lane_port_in(log);
  ASSERT_NE(lane_port, 0);

  Buffer dst(bytes, false);
  std::memset(dst.data(), 0xEE, bytes);
  // The first chunks go out and the rest wait at the gate: the cancel comes mid-transfer.
  LaneSendGate gate(/*pass=*/4);
  auto future =
      reader.comm->read_tensor(key, dst.address(), bytes, 0, 0, "127.0.0.1", source.port, 0);
  EXPECT_TRUE(gate.wait_until_holding());
  // A receive still copying into the memory, held there as the receive path holds it: a cancel
  // bounded to no wait cannot hand the memory back while it runs, and says so.
  std::shared_ptr<transport::ReadRequest> receive =
      CommunicatorTestPeer(*reader.comm).live_read_into(dst.address(), bytes);
  ASSERT_NE(receive, nullptr);
  ASSERT_TRUE(receive->begin_writes());
  EXPECT_EQ(reader.comm->cancel_reads_into(dst.address(), bytes, absl::ZeroDuration()),
            absl::DeadlineExceededError("a receive into the cancelled range was still running"))
      << "the cancel returned while a receive still wrote into the memory";
  EXPECT_EQ(await(future).status.code(), absl::StatusCode::kCancelled);
  receive->end_writes();
  receive.reset();
  // A later cancel waits for what is still running; a range overlapping only the read's tail
  // still catches it.
  const absl::Status cancelled =
      reader.comm->cancel_reads_into(dst.address() + bytes - 1, 16, absl::Seconds(30));
  ASSERT_TRUE(cancelled.ok()) << cancelled;
  // The caller may reuse the memory at once: nothing of the read lands in it any more, not even
  // the held chunks the source sends now.
  std::memset(dst.data(), 0xCC, bytes);
  gate.release();
  // Once no socket of the cancelled channel's lanes is left at either end, every lane thread of
  // that channel has ended: whatever could still land has landed.
  EXPECT_TRUE(common::testing::eventually([&] { return sockets_on_port(lane_port).empty(); },
                                          absl::Seconds(60)));
  uint64_t changed = 0;
  for (uint64_t i = 0; i < bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, dst.data() + i, 8);
    changed += word != 0xCCCCCCCCCCCCCCCCull;
  }
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(reader.comm->pending_requests(), 0u);
  EXPECT_TRUE(reader.comm->cancel_reads_into(dst.address(), bytes).ok());  // nothing left

  Buffer fresh(8 * kMiB, false);
  ReadResult again = read(reader, source, key, fresh, 4 * kMiB);
  ASSERT_TRUE(again.status.ok()) << again.status;
  EXPECT_EQ(first_mismatch(fresh.data(), 8 * kMiB, 9, 4 * kMiB), 8 * kMiB);
}

TEST(CommunicatorTest, SetUpRequestsItCannotServeAreAnsweredWithFailures) {
  Node source;
  RawPeer peer(source.port);

  // A read plan with RDMA off: READ_PLAN_FAILED code 3.
  ReadPlanRequestHead plan{};
  plan.transport = 1;
  plan.request_id = 77;
  peer.send(READ_PLAN_REQUEST, &plan, sizeof(plan));
  auto [type, payload] = peer.receive();
  ASSERT_EQ(type, READ_PLAN_FAILED);
  const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(payload.data());
  EXPECT_EQ(failed->request_id, 77u);
  EXPECT_EQ(failed->status, kFailureRequestFailed);

  // An RDMA connect request with RDMA off: RDMA_CONNECT_FAILED naming both devices.
  RdmaConnectPayload connect{};
  write_nic_name(connect.source_nic, "mlx5_0");
  write_nic_name(connect.requester_nic, "mlx5_3");
  peer.send(RDMA_CONNECT_REQUEST, &connect, sizeof(connect));
  std::tie(type, payload) = peer.receive();
  ASSERT_EQ(type, RDMA_CONNECT_FAILED);
  const auto* refused = reinterpret_cast<const RdmaConnectFailedPayload*>(payload.data());
  EXPECT_EQ(read_nic_name(refused->source_nic), "mlx5_0");
  EXPECT_EQ(read_nic_name(refused->requester_nic), "mlx5_3");

  // Lanes asked for before any MTCP read was served: MTCP_CONNECT_FAILED.
  MtcpConnectRequestPayload lanes{8};
  peer.send(MTCP_CONNECT_REQUEST, &lanes, sizeof(lanes));
  std::tie(type, payload) = peer.receive();
  EXPECT_EQ(type, MTCP_CONNECT_FAILED);

  // An MTCP read, then lanes: the count is clamped to the source's own (4), and a second
  // request for lanes is refused.
  Buffer src(4096, false);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  ReadRequestPayload read{};
  write_key(read.key, key);
  read.size = 16;
  read.request_id = 5;
  peer.send(READ_REQUEST, &read, sizeof(read));
  std::tie(type, payload) = peer.receive();
  ASSERT_EQ(type, READ_RESPONSE_EX);
  EXPECT_EQ(reinterpret_cast<const ReadResponseExHead*>(payload.data())->transport, 0);
  lanes.lanes = 64;
  peer.send(MTCP_CONNECT_REQUEST, &lanes, sizeof(lanes));
  std::tie(type, payload) = peer.receive();
  ASSERT_EQ(type, MTCP_CONNECT_RESPONSE);
  const auto* granted = reinterpret_cast<const MtcpConnectResponsePayload*>(payload.data());
  EXPECT_EQ(granted->lanes, 4);
  EXPECT_EQ(granted->address, INADDR_LOOPBACK);
  EXPECT_NE(granted->port, 0);
  peer.send(MTCP_CONNECT_REQUEST, &lanes, sizeof(lanes));
  std::tie(type, payload) = peer.receive();
  EXPECT_EQ(type, MTCP_CONNECT_FAILED);
}

// Lanes are granted up to the source's own count (4); a count the lanes cannot run with is
// refused rather than raised.
TEST(CommunicatorTest, LanesAreGrantedUpToTheSourcesCountAndTooFewAreRefused) {
  Node source;
  Buffer src(4096, false);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());
  struct Case {
    int32_t asked;
    uint32_t want_type;
    int32_t want_lanes;
  };
  const Case cases[] = {{64, MTCP_CONNECT_RESPONSE, 4}, {4, MTCP_CONNECT_RESPONSE, 4},
                        {3, MTCP_CONNECT_RESPONSE, 3}, {2, MTCP_CONNECT_RESPONSE, 2},
                        {1, MTCP_CONNECT_FAILED, 0},   {0, MTCP_CONNECT_FAILED, 0},
                        {-5, MTCP_CONNECT_FAILED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    RawPeer peer(source.port);
    ReadRequestPayload read{};
    write_key(read.key, key);
    read.transport = 1;  // asked for RDMA, which this source has off: served over MTCP
    read.size = 16;
    read.request_id = 5;
    peer.send(READ_REQUEST, &read, sizeof(read));
    auto [type, payload] = peer.receive();
    ASSERT_EQ(type, READ_RESPONSE_EX);
    EXPECT_EQ(reinterpret_cast<const ReadResponseExHead*>(payload.data())->transport, 0);
    MtcpConnectRequestPayload lanes{c.asked};
    peer.send(MTCP_CONNECT_REQUEST, &lanes, sizeof(lanes));
    std::tie(type, payload) = peer.receive();
    ASSERT_EQ(type, c.want_type);
    if (c.want_type == MTCP_CONNECT_RESPONSE) {
      EXPECT_EQ(reinterpret_cast<const MtcpConnectResponsePayload*>(payload.data())->lanes,
                c.want_lanes);
    }
  }
}

// The MTCP answer carries one segment whose 32-bit length is the low 32 bits of the read's
// size, while the source's transfer record keeps the whole size. (The tensor is a reserved
// mapping the test never touches: the peer opens no lanes, so nothing is sent.)
TEST(CommunicatorTest, AReadOf4GiBOrMoreIsAnnouncedInOneSegmentOfItsLow32Bits) {
  const uint64_t bytes = (uint64_t{4} << 30) + 4096;
  void* reserved = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  {
    Node source;
    const std::string key = random_key();
    ASSERT_TRUE(
        source.comm->register_tensor(key, reinterpret_cast<uint64_t>(reserved), bytes, 0, 0, {})
            .ok());
    RawPeer peer(source.port);
    struct Case {
      const char* name;
      uint64_t offset, size;
      uint32_t announced;
    };
    const Case cases[] = {
        {"4_gib_and_a_page", 0, bytes, 4096},
        {"exactly_4_gib", 4096, uint64_t{4} << 30, 0},
        {"largest_32_bit_length", 1, 0xFFFFFFFFull, 0xFFFFFFFFu},
    };
    uint64_t request_id = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ReadRequestPayload read{};
      write_key(read.key, key);
      read.offset = c.offset;
      read.size = c.size;
      read.request_id = ++request_id;
      peer.send(READ_REQUEST, &read, sizeof(read));
      auto [type, payload] = peer.receive();
      ASSERT_EQ(type, READ_RESPONSE_EX);
      ASSERT_EQ(payload.size(), 608u);
      const auto* head = reinterpret_cast<const ReadResponseExHead*>(payload.data());
      EXPECT_EQ(head->request_id, request_id);
      EXPECT_EQ(head->transport, 0);
      EXPECT_EQ(head->segment_count, 1u);
      const auto* segment =
          reinterpret_cast<const WindowSegment*>(payload.data() + sizeof(ReadResponseExHead));
      EXPECT_EQ(segment->addr, 0u);
      EXPECT_EQ(segment->offset, c.offset);
      EXPECT_EQ(segment->length, c.announced);
      EXPECT_EQ(segment->rkey, 0u);
      const std::string transfer = make_transfer_key(pending_key(key, c.offset, request_id),
                                                     absl::StrCat("127.0.0.1:", peer.local_port()));
      std::shared_ptr<TransferProgressState> record;
      ASSERT_TRUE(common::testing::eventually(
          [&] { return (record = source.comm->find_source_transfer(transfer)) != nullptr; }));
      EXPECT_EQ(record->total_bytes, c.size);
    }
  }
  ::munmap(reserved, bytes);
}

// With RDMA on, an MTCP read cannot be served on the RDMA channel: failure code 3.
TEST(CommunicatorTest, WithRdmaOnAnMtcpReadAnswersCode3) {
  misc::testing::FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  misc::testing::FakeVerbs::install().set_devices({{"mlx5_0", {port}}});
  auto config = loopback_config(2, 4);
  config.set_enable_rdma(true);
  Node source(2, 4, config);
  EXPECT_EQ(source.comm->read_plan_admission_workers(), 2);
  EXPECT_EQ(source.comm->read_plan_direct_source_workers(), 1);
  Buffer src(4096, false);
  const std::string key = random_key();
  ASSERT_TRUE(register_buffer(source, key, src).ok());

  RawPeer peer(source.port);
  for (uint8_t transport : {uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(transport));
    ReadRequestPayload read{};
    write_key(read.key, key);
    read.transport = transport;
    read.size = 16;
    read.request_id = 40 + transport;
    peer.send(READ_REQUEST, &read, sizeof(read));
    auto [type, payload] = peer.receive();
    ASSERT_EQ(type, READ_FAILED);
    const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
    EXPECT_EQ(failed->request_id, 40u + transport);
    EXPECT_EQ(failed->reason, static_cast<uint32_t>(kFailureRequestFailed));
  }
}

// The source's side of the RDMA handshake: it connects a transport on the device the requester
// named to the requester's queue pairs and answers with its own; a device it cannot make a
// transport on is answered with RDMA_CONNECT_FAILED naming both devices.
TEST(CommunicatorTest, RdmaConnectRequestsAreServedOnTheNamedDevice) {
  misc::testing::FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  misc::testing::FakeVerbs& fake = misc::testing::FakeVerbs::install();
  fake.set_devices({{"mlx5_0", {port}}, {"mlx5_1", {port}}});
  auto config = loopback_config(2, 4);
  config.set_enable_rdma(true);
  Node source(2, 4, config);
  auto context = transport::RdmaContext::create({});  // the requester's devices
  ASSERT_TRUE(context.ok()) << context.status();
  RawPeer peer(source.port);

  struct Case {
    const char* name;
    const char* source_nic;
    bool fail_qp_creation;
    bool connects;
  };
  const Case cases[] = {{"served", "mlx5_1", false, true},
                        {"second_on_same_channel", "mlx5_0", false, true},
                        {"unknown_device", "mlx5_9", false, false},
                        {"queue_pair_refused", "mlx5_0", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<transport::RdmaTransport> requester = (*context)->create_transport("mlx5_0");
    ASSERT_NE(requester, nullptr);
    RdmaConnectPayload request{};
    ASSERT_EQ(requester->get_local_info(&request.info), 0);
    write_nic_name(request.source_nic, c.source_nic);
    write_nic_name(request.requester_nic, "mlx5_0");
    if (c.fail_qp_creation) fake.fail_create_qp_at(0);
    peer.send(RDMA_CONNECT_REQUEST, &request, sizeof(request));
    auto [type, payload] = peer.receive();
    if (!c.connects) {
      ASSERT_EQ(type, RDMA_CONNECT_FAILED);
      ASSERT_EQ(payload.size(), sizeof(RdmaConnectFailedPayload));
      const auto* refused = reinterpret_cast<const RdmaConnectFailedPayload*>(payload.data());
      EXPECT_EQ(read_nic_name(refused->source_nic), c.source_nic);
      EXPECT_EQ(read_nic_name(refused->requester_nic), "mlx5_0");
      continue;
    }
    ASSERT_EQ(type, RDMA_CONNECT_RESPONSE);
    ASSERT_EQ(payload.size(), sizeof(RdmaConnectPayload));
    const auto* response = reinterpret_cast<const RdmaConnectPayload*>(payload.data());
    EXPECT_EQ(read_nic_name(response->source_nic), c.source_nic);
    EXPECT_EQ(read_nic_name(response->requester_nic), "mlx5_0");
    // Each of the source's queue pairs is ready to send and points at the requester's.
    ASSERT_EQ(response->info.qp_count, request.info.qp_count);
    for (uint32_t i = 0; i < response->info.qp_count; ++i) {
      EXPECT_EQ(fake.qp_state(response->info.qpns[i]), IBV_QPS_RTS) << i;
      EXPECT_EQ(fake.qp_dest(response->info.qpns[i]), request.info.qpns[i]) << i;
    }
    EXPECT_EQ(requester->connect(response->info), 0);
    EXPECT_TRUE(requester->is_ready());
  }
}

// A port on 127.0.0.1 that refuses connections: bound, never listening, held while it lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A source speaking the protocol by hand: it answers a read in the MTCP form and then refuses,
// misanswers or grants lanes on a port that cannot be connected to. The read must end, not wait
// for lanes that never come, and a lane that cannot connect fails it with that connect's error.
TEST(CommunicatorTest, ReadsEndWhenTheSourceRefusesOrMisanswersTheLanes) {
  struct Case {
    const char* name;
    bool refuse;          // MTCP_CONNECT_FAILED instead of a response
    int32_t extra_lanes;  // granted beyond the count asked for
    bool dead_port;       // the granted lane port refuses connections
    uint32_t address;     // the listener address the answer names
    const char* message;  // part of the read's status
  };
  const Case cases[] = {
      {"connect_failed", true, 0, false, INADDR_LOOPBACK, "refused MTCP lanes"},
      // The granted count holds, more or fewer than asked, but never below 2.
      {"more_lanes_than_asked", false, 1, true, INADDR_LOOPBACK,
       "could not connect lane 1 of 5 to 127.0.0.1:"},
      {"one_lane", false, -3, true, INADDR_LOOPBACK,
       "could not connect lane 1 of 2 to 127.0.0.1:"},
      {"past_the_lane_bound", false, 61, false, INADDR_LOOPBACK, "illegal conn count 65"},
      {"lanes_cannot_connect", false, 0, true, INADDR_LOOPBACK,
       "could not connect lane 1 of 4 to 127.0.0.1:"},
      // Lanes go to the control connection's peer, whatever host the answer names.
      {"address_of_another_host", false, 0, true, 0x0A000001,
       "could not connect lane 1 of 4 to 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    RefusingPort dead;
    Node reader;
    Buffer dst(4096, false);
    auto future = reader.comm->read_tensor("k", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                           ntohs(addr.sin_port), 0);
    const int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    RawPeer source(fd);
    auto [type, payload] = source.receive();
    ASSERT_EQ(type, READ_REQUEST);
    const auto request = *reinterpret_cast<const ReadRequestPayload*>(payload.data());
    std::vector<uint8_t> answer(read_response_ex_size(1));
    auto* head = reinterpret_cast<ReadResponseExHead*>(answer.data());
    std::memcpy(head->key, request.key, sizeof(head->key));
    head->request_id = request.request_id;
    head->segment_count = 1;
    head->stage_hint = 4096;
    source.send(READ_RESPONSE_EX, answer.data(), static_cast<uint32_t>(answer.size()));
    std::tie(type, payload) = source.receive();
    ASSERT_EQ(type, MTCP_CONNECT_REQUEST);
    const int32_t asked = reinterpret_cast<const MtcpConnectRequestPayload*>(payload.data())->lanes;
    EXPECT_EQ(asked, 4);
    if (c.refuse) {
      MtcpConnectFailedPayload failed{htonl(INADDR_LOOPBACK)};
      source.send(MTCP_CONNECT_FAILED, &failed, sizeof(failed));
    } else {
      MtcpConnectResponsePayload granted{};
      granted.lanes = asked + c.extra_lanes;
      granted.address = c.address;
      granted.port = c.dead_port ? dead.port() : 1;
      source.send(MTCP_CONNECT_RESPONSE, &granted, sizeof(granted));
    }
    ReadResult result = await(future);
    EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable) << result.status;
    EXPECT_TRUE(absl::StrContains(result.status.message(), c.message)) << result.status;
    ::close(listener);
  }
}

}  // namespace
}  // namespace marrowgate::communicator::engine
