#include "core/store/replica/communicator_tensor_registrar.h"

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/engine/testing/communicator_test_peer.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/read_request.h"
#include "core/store/replica/replica.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;
using communicator::engine::Communicator;
using communicator::engine::CommunicatorTestPeer;
using communicator::engine::testing::LaneSendGate;
using communicator::engine::testing::loopback_config;
using communicator::engine::testing::loopback_pools;
using communicator::transport::ReadResult;

constexpr uint64_t kSlice = 256 << 10;

std::string pattern(uint64_t n) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 3) % 251);
  return out;
}

// A replica of `bytes` in 1 MiB chunks, loaded into host memory (a memfd region or an anonymous
// one).
absl::StatusOr<std::shared_ptr<Replica>> loaded_host_replica(
    const std::string& bytes, const std::string& id, bool memfd,
    const std::shared_ptr<common::AsyncRuntime>& runtime) {
  auto owner = std::make_shared<std::string>(bytes);
  ReplicaConfig config;
  config.source = InlineBufferSource{
      std::shared_ptr<const uint8_t>(owner, reinterpret_cast<const uint8_t*>(owner->data())),
      owner->size()};
  config.replica_id = id;
  config.pinned_pool = common::memory::testing::make_test_pool(16);
  config.async_runtime = runtime;
  config.uma_chunk_bytes = 1 << 20;
  config.cpu_shared_memory = memfd;
  absl::StatusOr<std::shared_ptr<Replica>> replica = Replica::create(std::move(config));
  if (!replica.ok()) return replica.status();
  if (auto loaded = std::move((*replica)->ensure_loaded_async(MemoryLocation::kCpu, 2)).get();
      !loaded.ok()) {
    return loaded.status();
  }
  return replica;
}

// A replica's exported host chunks, read by a second communicator over loopback.
TEST(CommunicatorTensorRegistrarTest, ExportedChunksReadByteExactByAPeer) {
  common::otel::testing::process_recording_meter_provider();
  auto runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 4, "export-test"});
  {
    Communicator source(loopback_config(2, 4), loopback_pools(2, 4, kSlice), 0);
    Communicator reader(loopback_config(2, 4), loopback_pools(2, 4, kSlice), 0);
    ASSERT_TRUE(source.init("127.0.0.1", 0, -1).ok());
    ASSERT_TRUE(reader.init("127.0.0.1", 0, -1).ok());
    CommunicatorTensorRegistrar registrar(source);
    EXPECT_FALSE(registrar.rdma_enabled());

    // Chunks of 1 MiB: the export is one run of three chunks, the last one short.
    const std::string bytes = pattern((2 << 20) + 12345);
    auto replica = loaded_host_replica(bytes, "exported", /*memfd=*/true, runtime);
    ASSERT_TRUE(replica.ok()) << replica.status();
    auto record = (*replica)->enable_remote_memory_access(MemoryLocation::kCpu, registrar);
    ASSERT_TRUE(record.ok()) << record.status();
    ASSERT_EQ(record->tensor_keys.size(), 1u);
    EXPECT_TRUE(source.has_tensor(record->tensor_keys[0]));

    std::string received(bytes.size(), '\0');
    auto future = reader.read_tensor(
        record->tensor_keys[0], reinterpret_cast<uint64_t>(received.data()), received.size(), 0, 0,
        "127.0.0.1", static_cast<uint16_t>(source.local_port()), 0);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = future.get();
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_TRUE(received == bytes);

    ASSERT_TRUE((*replica)->disable_remote_memory_access(MemoryLocation::kCpu, registrar).ok());
    EXPECT_FALSE(source.has_tensor(record->tensor_keys[0]));
    replica->reset();
  }
  ASSERT_TRUE(runtime->drain(absl::Now() + absl::Seconds(30)).ok());
}

// With RDMA on (simulated adapters) an export registers each of its runs with the adapter, so that
// peers read it straight from the replica's memory, and a withdrawal takes the registrations back.
// A registrar that said RDMA was off left every run without one: peers fell back to TCP lanes.
TEST(CommunicatorTensorRegistrarTest, WithRdmaEachExportedRunIsRegisteredWithTheAdapter) {
  common::otel::testing::process_recording_meter_provider();
  communicator::misc::testing::FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  communicator::misc::testing::FakeVerbs& verbs = communicator::misc::testing::FakeVerbs::install();
  verbs.set_devices({{"mlx5_0", {port}}});
  auto runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 4, "rdma-test"});
  {
    auto config = loopback_config(2, 4);
    config.set_enable_rdma(true);
    config.mutable_rdma()->set_qp_count(1);
    config.mutable_rdma()->set_outstanding_wr(64);
    Communicator source(config, loopback_pools(2, 4, kSlice), 0);
    ASSERT_TRUE(source.init("127.0.0.1", 0, -1).ok());
    CommunicatorTensorRegistrar registrar(source);
    EXPECT_TRUE(registrar.rdma_enabled());

    auto replica = loaded_host_replica(pattern((2 << 20) + 12345), "rdma-exported",
                                       /*memfd=*/true, runtime);
    ASSERT_TRUE(replica.ok()) << replica.status();
    const int before = verbs.live_mrs();
    auto record = (*replica)->enable_remote_memory_access(MemoryLocation::kCpu, registrar);
    ASSERT_TRUE(record.ok()) << record.status();
    ASSERT_EQ(record->tensor_keys.size(), 1u);
    EXPECT_EQ(verbs.live_mrs(), before + 1);
    ASSERT_TRUE((*replica)->disable_remote_memory_access(MemoryLocation::kCpu, registrar).ok());
    EXPECT_TRUE(common::testing::eventually([&] { return verbs.live_mrs() == before; }));
    replica->reset();
  }
  ASSERT_TRUE(runtime->drain(absl::Now() + absl::Seconds(30)).ok());
}

// A replica destroyed while a lane still sends from its memory, the unregistration's drain
// giving up at once: the memory stays mapped until the lane lets go, so that nothing else can be
// mapped there and sent in the replica's place, and the peer receives the replica's bytes. Then
// the memory goes. Before, the export's pins went with the replica whatever the lanes did: the
// address could be mapped anew and the lane sent what was there.
TEST(CommunicatorTensorRegistrarTest, MemoryALaneSendsFromStaysUntilTheLaneLetsGo) {
  common::otel::testing::process_recording_meter_provider();
  auto runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 4, "held-test"});
  for (const bool memfd : {true, false}) {
    SCOPED_TRACE(memfd ? "memfd region (sent by vmsplice)" : "anonymous region (sent by send)");
    Communicator source(loopback_config(2, 4), loopback_pools(2, 4, kSlice), 0);
    Communicator reader(loopback_config(2, 4), loopback_pools(2, 4, kSlice), 0);
    ASSERT_TRUE(source.init("127.0.0.1", 0, -1).ok());
    ASSERT_TRUE(reader.init("127.0.0.1", 0, -1).ok());
    CommunicatorTestPeer(source).set_unregister_drain_timeout(absl::ZeroDuration());
    CommunicatorTensorRegistrar registrar(source);
    const std::string bytes = pattern(8 << 20);
    auto replica = loaded_host_replica(bytes, memfd ? "held-memfd" : "held-anon", memfd, runtime);
    ASSERT_TRUE(replica.ok()) << replica.status();
    auto record = (*replica)->enable_remote_memory_access(MemoryLocation::kCpu, registrar);
    ASSERT_TRUE(record.ok()) << record.status();
    ASSERT_EQ(record->tensor_keys.size(), 1u);
    void* const base = reinterpret_cast<void*>(record->addresses[0]);
    const size_t length = record->sizes[0];

    std::string received(bytes.size(), '\0');
    std::future<ReadResult> future;
    {
      LaneSendGate gate(/*pass=*/2);
      future = reader.read_tensor(record->tensor_keys[0],
                                  reinterpret_cast<uint64_t>(received.data()), received.size(), 0,
                                  0, "127.0.0.1", static_cast<uint16_t>(source.local_port()), 0);
      ASSERT_TRUE(gate.wait_until_holding());
      replica->reset();
      // Memory put where the replica's was, as any later mapping of the process may be.
      void* reused = mmap(base, length, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (reused != MAP_FAILED) {
        ADD_FAILURE() << "the replica's memory was unmapped while a lane still sent from it";
        std::memset(reused, 0xEE, length);
      }
      gate.release();
      ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      const ReadResult result = future.get();
      EXPECT_TRUE(result.status.ok()) << result.status;
      EXPECT_TRUE(received == bytes) << "the peer was sent other bytes";
      if (reused != MAP_FAILED) munmap(reused, length);
    }
    // The last lane has let go: nothing keeps the memory any more.
    EXPECT_TRUE(common::testing::eventually([&] {
      unsigned char page = 0;
      return mincore(base, 4096, &page) != 0 && errno == ENOMEM;
    }));
  }
  ASSERT_TRUE(runtime->drain(absl::Now() + absl::Seconds(30)).ok());
}

}  // namespace
}  // namespace marrowgate::store::replica
