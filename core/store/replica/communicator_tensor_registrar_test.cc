#include "core/store/replica/communicator_tensor_registrar.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/transport/read_request.h"
#include "core/store/replica/replica.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;
using communicator::engine::Communicator;
using communicator::engine::testing::loopback_config;
using communicator::engine::testing::loopback_pools;

constexpr uint64_t kSlice = 256 << 10;

std::string pattern(uint64_t n) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 3) % 251);
  return out;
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
    auto owner = std::make_shared<std::string>(bytes);
    ReplicaConfig config;
    config.source = InlineBufferSource{
        std::shared_ptr<const uint8_t>(owner, reinterpret_cast<const uint8_t*>(owner->data())),
        owner->size()};
    config.replica_id = "exported";
    config.pinned_pool = common::memory::testing::make_test_pool(16);
    config.async_runtime = runtime;
    config.uma_chunk_bytes = 1 << 20;
    config.cpu_shared_memory = true;
    auto replica = Replica::create(std::move(config));
    ASSERT_TRUE(replica.ok()) << replica.status();
    ASSERT_TRUE(std::move((*replica)->ensure_loaded_async(MemoryLocation::kCpu, 2)).get().ok());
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

}  // namespace
}  // namespace marrowgate::store::replica
