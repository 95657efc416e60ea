/*
 * Runs a staged export end to end between two communicators in one process. A lease over fake GPU
 * memory is registered with the LipManager, create_staged_export puts one tensor per requested
 * chunk on the source, and the reader fetches those tensors by key over loopback. Order matters:
 * once its tensors are registered, the export looks the lease up again and undoes itself if none
 * stands, so register_lease has to come first.
 */
#include "daemon/state/lease_in_place/lip_communicator.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/transport/read_request.h"
#include "core/cuda/cuda_backend.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using communicator::engine::Communicator;
using communicator::engine::testing::loopback_config;
using communicator::engine::testing::loopback_pools;
using testing::DeviceBuffer;
using testing::FakeLipStore;

constexpr uint64_t kCommChunk = 256 << 10;

// A peer daemon's communicator on 127.0.0.1 reads a staged chunk of leased client GPU memory and
// gets the client's bytes; the release withdraws the tensor.
TEST(LipCommunicatorTest, APeerReadsAStagedChunkOfClientMemory) {
  ASSERT_TRUE(cuda::is_fake_backend());
  Communicator source(loopback_config(2, 4), loopback_pools(2, 4, kCommChunk), 0);
  Communicator reader(loopback_config(2, 4), loopback_pools(2, 4, kCommChunk), 0);
  ASSERT_TRUE(source.init("127.0.0.1", 0, -1).ok());
  ASSERT_TRUE(reader.init("127.0.0.1", 0, -1).ok());
  LipCommunicator tensors(source);
  // With RDMA off, the export registers its tensors with staged_reads set and register_mr clear.
  EXPECT_FALSE(tensors.rdma_enabled());
  auto store = std::make_shared<FakeLipStore>(kCommChunk);
  // create_staged_export asks the store for its communicator and returns Unavailable on null, so
  // this must precede the export.
  store->use_communicator(&tensors);
  LipManager lip(store, nullptr);

  DeviceBuffer client(2 * kCommChunk + 1000, 5);
  LipLease lease;
  lease.registration_id = "reg-p";
  lease.artifact_id = "cgid:p";
  lease.owner_pid = getpid();
  lease.total_size = client.bytes.size();
  // The single segment is 525288 bytes, no multiple of the 262144-byte chunk; it passes the
  // alignment check because it ends the artifact.
  lease.segments = {{"s", 0, 0, lease.total_size}};
  lease.storages = {{"s", 0, client.handle, lease.total_size, "", 0}};
  ASSERT_TRUE(lip.register_lease("reg-p", {"cgid:p", "", 0}, lease).ok());
  absl::StatusOr<std::string> token = lip.create_staged_export(lease, {2, 1}, store.get());
  ASSERT_TRUE(token.ok()) << token.status();
  ASSERT_TRUE(source.has_tensor("cgid:p_GPU_chunk_2"));

  for (const uint32_t chunk : {1u, 2u}) {
    SCOPED_TRACE(chunk);
    const uint64_t offset = chunk * kCommChunk;
    // Chunk 1 is a full 262144 bytes; chunk 2 starts at 524288 and holds the last 1000.
    const uint64_t length = std::min(kCommChunk, lease.total_size - offset);
    std::string received(length, '\0');
    auto future = reader.read_tensor("cgid:p_GPU_chunk_" + std::to_string(chunk),
                                     reinterpret_cast<uint64_t>(received.data()), length, 0, 0,
                                     "127.0.0.1", static_cast<uint16_t>(source.local_port()), 0);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto result = future.get();
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_TRUE(received == client.text().substr(offset, length));
  }
  ASSERT_TRUE(lip.release_staged_export(*token, store.get()).ok());
  EXPECT_FALSE(source.has_tensor("cgid:p_GPU_chunk_1"));
  EXPECT_FALSE(source.has_tensor("cgid:p_GPU_chunk_2"));
}

}  // namespace
}  // namespace marrowgate::daemon
