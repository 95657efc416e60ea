/*
 * Runs one store engine behind its three seams and checks that each seam answers with the engine's
 * own state. The tests load disk replicas of size_ bytes on the host (device -1) or on a simulated
 * GPU, then read or change them through the kernel, service or worker seam. The seams share the
 * engine, so an effect caused through one, such as an unload, is expected to show through the
 * others. Where a seam has no getter for an effect, the tests look at engine_ or at the fixture's
 * pool directly.
 */
#include "daemon/app/store_engine_adapter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/store_engine.h"
#include "daemon/app/testing/engine_seams_fixture.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/state/lease_in_place/lip_store.h"
#include "daemon/state/sessions/kernel_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using store::DeviceKey;
using store::loading::ReplicaKey;
using store::runtime::testing::DiskReplicas;

// engine_, seams_, disk_ and size_ come from the EngineSeamsTest base. The accessors below
// dereference seams_ on every call, so they need the seams to be held for the whole test.
class StoreEngineAdapterTest : public testing::EngineSeamsTest {
 protected:
  StoreEngineAdapterTest() : EngineSeamsTest("store-engine-adapter") {}

  IKernelStore& kernel() { return *seams_.kernel_store; }
  IServiceStore& service() { return *seams_.service_store; }
};

TEST_F(StoreEngineAdapterTest, ListsTheEnginesReplicasWithTheirResidency) {
  // The host replica is loaded first on purpose: the order check on last_access below relies on it
  // being the older of the two.
  const ReplicaKey host = add_loaded("mi2:host", -1);
  const ReplicaKey gpu = add_loaded("mi2:gpu", 0);

  std::vector<IKernelStore::ReplicaListing> listed = kernel().list_replicas();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& l : listed) {
    SCOPED_TRACE(l.key.artifact_id);
    EXPECT_EQ(l.gpu_location_set, l.key == gpu);
    // -1 is the device id of a listing with no GPU location, so the host replica must not show up
    // as device 0.
    EXPECT_EQ(l.gpu_device_id, l.key == gpu ? 0 : -1);
  }
  EXPECT_LT(listed[0].last_access, listed[1].last_access);  // least recently used first

  // The service records carry a flag for each side. Testing both flags on both replicas shows that
  // a GPU load does not leave the replica counted as host resident as well.
  std::vector<IServiceStore::ReplicaStatusRecord> records = service().list_replicas();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.artifact_id);
    EXPECT_EQ(r.size_bytes, size_);
    EXPECT_EQ(r.cpu_resident, r.key == host);
    EXPECT_EQ(r.gpu_resident, r.key == gpu);
    if (r.gpu_resident) {
      EXPECT_EQ(r.gpu_device, 0);
      EXPECT_FALSE(r.gpu_uuid.empty());
    }
    EXPECT_TRUE(r.registered_for_comm);  // the engine's communicator runs
    EXPECT_GT(r.loaded_ns, 0);
  }
  // -1 stands for no match. It covers an artifact resident only on the host and also a GPU
  // resident artifact asked for under a view it was not loaded as.
  EXPECT_EQ(*service().find_resident_gpu_device("mi2:gpu", ""), 0);
  EXPECT_EQ(*service().find_resident_gpu_device("mi2:host", ""), -1);
  EXPECT_EQ(*service().find_resident_gpu_device("mi2:gpu", "some-view"), -1);
}

TEST_F(StoreEngineAdapterTest, MemoryStatesAndUnloadGoThroughTheEngine) {
  const ReplicaKey host = add_loaded("mi2:host", -1);
  const ReplicaKey gpu = add_loaded("mi2:gpu", 0);
  // A well-formed key that was never loaded, so the answers for it come from the failed lookup and
  // not from a malformed key.
  const ReplicaKey absent{"mi2:absent", std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};

  EXPECT_EQ(kernel().get_replica_memory_state(host, /*gpu=*/false), IKernelStore::kLoaded);
  EXPECT_EQ(kernel().get_replica_memory_state(gpu, /*gpu=*/true), IKernelStore::kLoaded);
  // For an unknown key the state query answers with a state, while the size query answers
  // NotFound. Callers have to handle the two differently.
  EXPECT_EQ(kernel().get_replica_memory_state(absent, false), IKernelStore::kUninitialized);
  EXPECT_EQ(*kernel().get_replica_size(host), size_);
  EXPECT_EQ(kernel().get_replica_size(absent).status().code(), absl::StatusCode::kNotFound);

  // An unload gives the memory up; the key stays registered until the replica is retired.
  EXPECT_TRUE(kernel().unload_replica(host).ok());
  // kUnallocated, unlike the kUninitialized of the absent key, tells that the replica is still
  // known and only its memory is gone.
  EXPECT_EQ(kernel().get_replica_memory_state(host, false), IKernelStore::kUnallocated);
  EXPECT_EQ(kernel().unload_replica(absent).code(), absl::StatusCode::kNotFound);
  // try_unload_replica reports by number instead of by status: 0 means the memory was given up, 1
  // is the answer for a key the engine does not know.
  EXPECT_EQ(kernel().try_unload_replica(absent), 1);
  EXPECT_EQ(kernel().try_unload_replica(gpu), 0);
  EXPECT_EQ(kernel().get_replica_memory_state(gpu, true), IKernelStore::kUnallocated);
  // Unloaded replicas may still be listed, so these loops test the residency flags. Empty lists
  // are expected only after the clear further down.
  for (const auto& l : kernel().list_replicas()) EXPECT_FALSE(l.gpu_location_set);
  for (const auto& r : service().list_replicas()) EXPECT_FALSE(r.cpu_resident || r.gpu_resident);

  // A clear gives every replica's memory back, the host's and the GPU's, and forgets the
  // replicas.
  using store::replica::MemoryState;
  // Taken while no replica holds GPU memory, which makes it the exact level that the clear has to
  // restore.
  const uint64_t gpu_free = *kernel().get_gpu_free_memory(0);
  store::runtime::ReplicaInstanceRegistry& registry =
      *engine_->runtime_context()->replica_registry();
  // The shared pointers keep both replica objects alive past the clear. Once the registry has
  // forgotten the keys, their final states could not be looked up any more.
  const std::shared_ptr<store::replica::Replica> on_host =
      *registry.find(add_loaded("mi2:again", -1));
  const std::shared_ptr<store::replica::Replica> on_gpu =
      *registry.find(add_loaded("mi2:again-gpu", 0));
  // Both replicas must hold memory at this point, otherwise the kUnallocated checks after the
  // clear would prove nothing.
  ASSERT_EQ(on_host->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  ASSERT_EQ(on_gpu->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
  // At most, not equal: the load has to take at least size_ bytes, and a larger allocation is
  // accepted too.
  ASSERT_LE(*kernel().get_gpu_free_memory(0), gpu_free - size_);
  EXPECT_EQ(service().clear_mem(), 0);
  EXPECT_EQ(on_host->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_TRUE(on_host->get_pointer(MemoryLocation::kCpu).empty());
  EXPECT_EQ(on_gpu->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
  EXPECT_EQ(*kernel().get_gpu_free_memory(0), gpu_free);
  EXPECT_TRUE(service().list_replicas().empty());
  EXPECT_TRUE(kernel().list_replicas().empty());
}

TEST_F(StoreEngineAdapterTest, PoolAndGpuMemoryFiguresComeFromTheEngine) {
  // The pool's capacity is its slice count times its chunk size. No replica has been loaded yet,
  // so the available figure must equal the total.
  const uint64_t pool_bytes = disk_.pool()->total_slices() * disk_.pool()->chunk_size();
  EXPECT_EQ(seams_.worker_lifecycle_engine->memory_pool_total_bytes(), pool_bytes);
  EXPECT_EQ(service().memory_pool_available_bytes(), pool_bytes);
  std::vector<void*> held;
  // Two chunks are taken straight from the pool, with a zero timeout so that the call does not
  // wait. The seams must then report exactly two chunks less, which shows that the figure is read
  // live and not remembered.
  ASSERT_EQ(
      disk_.pool()->allocate(2 * disk_.pool()->chunk_size(), &held, std::chrono::milliseconds(0)),
      0);
  EXPECT_EQ(service().memory_pool_available_bytes(), pool_bytes - 2 * disk_.pool()->chunk_size());
  EXPECT_EQ(seams_.worker_lifecycle_engine->memory_pool_available_bytes(),
            service().memory_pool_available_bytes());
  // The chunks go back before the GPU part, so the load below finds a full pool again.
  EXPECT_EQ(disk_.pool()->deallocate(held), 0);

  ASSERT_GT(kernel().gpu_count(), 0);  // the simulated GPUs
  const uint64_t total = *kernel().get_gpu_total_memory(0);
  const uint64_t free_before = *kernel().get_gpu_free_memory(0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_before, total);
  const ReplicaKey gpu = add_loaded("mi2:gpu", 0);
  EXPECT_LE(*service().get_gpu_free_memory(0), free_before - size_);
  ASSERT_TRUE(kernel().unload_replica(gpu).ok());
  // The free figure returns to its exact starting value after the unload, while the total below
  // has not moved.
  EXPECT_EQ(*service().get_gpu_free_memory(0), free_before);
  EXPECT_EQ(*service().get_gpu_total_memory(0), total);

  // Device ids start at 0, so the count itself is the first id without a device: with two GPUs, 0
  // and 1 exist and 2 is missing.
  const int missing = kernel().gpu_count();
  EXPECT_EQ(kernel().get_gpu_total_memory(missing).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(service().get_gpu_free_memory(missing).status().code(), absl::StatusCode::kNotFound);
}

TEST_F(StoreEngineAdapterTest, ExportsAndStableLeasesHoldTheReplicasChunks) {
  const ReplicaKey host = add_loaded("mi2:host", -1);
  EXPECT_EQ(kernel().artifact_chunk_bytes(), DiskReplicas::kChunk);

  // Chunk indexes, not byte offsets. The same two chunks are leased first and exported afterwards.
  const uint32_t chunks[] = {0, 1};
  absl::StatusOr<IReplicaExports::StableLease> lease =
      kernel().acquire_replica_stable_lease(host, chunks);
  ASSERT_TRUE(lease.ok()) << lease.status();
  ASSERT_NE(*lease, nullptr);
  EXPECT_TRUE(kernel().release_replica_stable_lease(*lease).ok());
  EXPECT_TRUE(kernel().release_replica_stable_lease(*lease).ok());  // a second release: nothing

  // The last argument turns the export on; the call further down with false withdraws it.
  absl::StatusOr<IReplicaExports::ExportPin> pin =
      kernel().set_replica_exported(host, MemoryLocation::kCpu, chunks, true);
  ASSERT_TRUE(pin.ok()) << pin.status();
  EXPECT_NE(*pin, nullptr);  // a host export is pinned
  // While exported, the host memory is not given up.
  EXPECT_NE(kernel().try_unload_replica(host), 0);
  EXPECT_TRUE(kernel().set_replica_exported(host, MemoryLocation::kCpu, chunks, false).ok());
  // The unload is expected to succeed once the export is withdrawn and the pin dropped. The test
  // shows that both together are enough, not which of them held the memory.
  pin->reset();
  EXPECT_EQ(kernel().try_unload_replica(host), 0);
}

// Only published replicas resident at their own location join the worker's inventory.
TEST_F(StoreEngineAdapterTest, InventoryListsThePublishedResidentReplicas) {
  // Two of the four replicas each miss one condition: "unpublished" is resident with publish state
  // 0, "unloaded" has publish state 1 but no memory. The other two meet both conditions, with the
  // different non-zero states 1 and 2.
  const ReplicaKey host = add_loaded("mi2:host", -1);
  const ReplicaKey gpu = add_loaded("mi2:gpu", 0);
  const ReplicaKey unpublished = add_loaded("mi2:unpublished", -1);
  const ReplicaKey unloaded = add_loaded("mi2:unloaded", -1);
  store::runtime::ReplicaRuntime& runtime = engine_->replica_runtime();
  runtime.set_replica_publish_state(host, 1);
  runtime.set_replica_publish_state(gpu, 2);
  runtime.set_replica_publish_state(unloaded, 1);
  runtime.set_replica_publish_state(unpublished, 0);
  // State 1, generation 7 and the memory key "key_a" must come back below as export_state,
  // export_generation and remote_memory_keys.
  runtime.record_export_registration(gpu, {1, 7, {"key_a"}, {size_}, "export"});
  ASSERT_TRUE(kernel().unload_replica(unloaded).ok());

  std::vector<InventoryRecord> inventory =
      seams_.worker_lifecycle_engine->list_inventory_replicas();
  ASSERT_EQ(inventory.size(), 2u);
  // Sorted by artifact id so that the checks do not depend on the engine's listing order:
  // "mi2:gpu" comes before "mi2:host", hence index 0 is the GPU replica.
  std::sort(inventory.begin(), inventory.end(),
            [](const auto& a, const auto& b) { return a.key.artifact_id < b.key.artifact_id; });
  EXPECT_EQ(inventory[0].key, gpu);
  // Location kinds are 2 for the GPU and 3 for the host, the same codes that remote access is
  // enabled with.
  EXPECT_EQ(inventory[0].location_kind, 2);
  EXPECT_EQ(inventory[0].publish_state, 2);
  EXPECT_EQ(inventory[0].remote_memory_keys, std::vector<std::string>{"key_a"});
  EXPECT_EQ(inventory[0].export_state, 1);
  EXPECT_EQ(inventory[0].export_generation, 7u);
  EXPECT_EQ(inventory[1].key, host);
  EXPECT_EQ(inventory[1].location_kind, 3);
  EXPECT_EQ(inventory[1].size, size_);
  EXPECT_TRUE(inventory[1].remote_readable);  // loaded, with the engine's communicator running
}

// What the state synchronisation reads and writes of the engine's replicas.
TEST_F(StoreEngineAdapterTest, WorkerSeesAndMarksTheEnginesReplicas) {
  const ReplicaKey host = add_loaded("mi2:host", -1);
  // Device 1 rather than 0, so that a device number left at zero would be noticed.
  const ReplicaKey gpu = add_loaded("mi2:gpu", 1);
  IWorkerLifecycleEngine& worker = *seams_.worker_lifecycle_engine;

  std::vector<ReplicaStatusRecord> listed = worker.list_replicas();
  ASSERT_EQ(listed.size(), 2u);
  for (const ReplicaStatusRecord& r : listed) {
    SCOPED_TRACE(r.artifact_id);
    EXPECT_EQ(r.size, size_);
    EXPECT_EQ(r.cpu_resident, r.key == host);
    EXPECT_EQ(r.gpu_resident, r.key == gpu);
    EXPECT_EQ(r.gpu_device, r.key == gpu ? 1 : -1);
    EXPECT_TRUE(r.available);
  }
  EXPECT_EQ(worker.list_replicas_at_location(DeviceKey{DeviceKey::Kind::kGpu, 1, ""}),
            std::vector<ReplicaKey>{gpu});
  EXPECT_TRUE(worker.list_replicas_at_location(DeviceKey{DeviceKey::Kind::kGpu, 0, ""}).empty());
  // This lookup goes by artifact and view instead of by full key, and returns the places where a
  // copy is resident.
  const std::vector<DeviceKey> where = worker.find_resident_locations("mi2:gpu", std::nullopt);
  ASSERT_EQ(where.size(), 1u);
  EXPECT_EQ(where[0].device_id, 1);

  worker.set_global_replica_id(host, "replica-9");
  EXPECT_EQ(worker.get_global_replica_id(host), "replica-9");
  worker.set_replica_publish_state(host, 3);
  EXPECT_EQ(worker.get_replica_publish_state(host), 3);
  EXPECT_EQ(worker.get_replica_memory_state(gpu, /*gpu=*/true), IKernelStore::kLoaded);

  EXPECT_EQ(worker.enable_remote_replica_access(host, 1).code(),
            absl::StatusCode::kInvalidArgument);  // only GPU (2) and CPU (3)
  EXPECT_TRUE(worker.enable_remote_replica_access(host, 3).ok());
  EXPECT_TRUE(worker.disable_remote_replica_access(host, 3).ok());
  EXPECT_EQ(worker.try_unload_replica(gpu), 0);
  EXPECT_EQ(worker.demotion_drain_timeout_ms(), 0);

  // Demotion goes through the engine's promotion manager, which calls the worker back.
  ASSERT_TRUE(worker.has_promotion_manager());
  int changes = 0;
  // The callback refers to the local counter, so it is cleared below before the counter goes out
  // of scope.
  worker.set_promotion_callback([&changes] { ++changes; });
  // The export registration starts in state 1. Draining moves it to 2 and finalizing the demotion
  // to 0, so the two calls are made in that order.
  engine_->replica_runtime().record_export_registration(host, {1, 4, {}, {}, ""});
  EXPECT_TRUE(worker.mark_replica_draining(host).ok());
  EXPECT_EQ(engine_->replica_runtime().get_export_registration(host).state, 2);
  EXPECT_TRUE(worker.finalize_replica_demotion(host).ok());
  EXPECT_EQ(engine_->replica_runtime().get_export_registration(host).state, 0);
  // Two steps must give two notifications or more; extra ones are allowed.
  EXPECT_GE(changes, 2);
  worker.set_promotion_callback(nullptr);

  EXPECT_EQ(worker.chunk_states("mi2:gpu", 1), engine_->get_gpu_chunk_states("mi2:gpu", 1));
  // The GPU replica gave its memory up earlier in this test, yet its chunk states are still
  // reported.
  EXPECT_FALSE(worker.chunk_states("mi2:gpu", 1).empty());
}

// Replica events reach the worker with their keys; dropping the handle ends the subscription.
TEST_F(StoreEngineAdapterTest, WorkerReceivesTheEnginesReplicaEvents) {
  const ReplicaKey host = add_loaded("mi2:host", -1);
  IWorkerLifecycleEngine& worker = *seams_.worker_lifecycle_engine;
  // Events may arrive on another thread, so the list is filled and read under this mutex. Both are
  // declared before the subscription and therefore outlive it.
  absl::Mutex mu;
  std::vector<std::pair<uint32_t, std::optional<ReplicaKey>>> seen;
  std::shared_ptr<void> subscription =
      worker.subscribe_runtime_events([&](uint32_t kind, const std::optional<ReplicaKey>& key) {
        absl::MutexLock lock(&mu);
        seen.emplace_back(kind, key);
      });
  ASSERT_NE(subscription, nullptr);
  ASSERT_TRUE(engine_->retire_replica(host).ok());
  // Waits for the events of the retirement to be delivered; without it the list could be read too
  // early.
  engine_->runtime_context()->wait_for_runtime_events();
  subscription.reset();
  // This lock is held to the end of the test, through the materialization below. The subscription
  // is dropped first, so no callback should be left needing the mutex.
  absl::MutexLock lock(&mu);
  ASSERT_FALSE(seen.empty());
  bool removed = false;
  for (const auto& [kind, key] : seen) {
    EXPECT_LE(kind, 2u);
    // Kind 1 with the host's key is the removal. Other events may come with it, as long as their
    // kind is at most 2.
    removed = removed || (kind == 1 && key == host);
  }
  EXPECT_TRUE(removed);

  // The load is the engine's own AUTO materialization, with its answer.
  const DeviceKey cpu{DeviceKey::Kind::kCpu, -1, ""};
  store::loading::MaterializeHints hints;
  hints.artifact_id = "mi2:elsewhere";
  const absl::Status direct =
      engine_->materialize_replica(cpu, store::loading::MaterializeMode::kAuto, hints, std::nullopt)
          .status();
  EXPECT_FALSE(direct.ok());  // nowhere to load it from
  // Statuses compare by code and message, so the seam has to pass the engine's error on unchanged.
  EXPECT_EQ(worker.materialize_replica(cpu, "mi2:elsewhere", std::nullopt), direct);
}

TEST_F(StoreEngineAdapterTest, CommunicationLeaseInPlaceAndIdentity) {
  EXPECT_TRUE(kernel().has_communication_manager());
  EXPECT_TRUE(kernel().communication_engine_running());
  EXPECT_TRUE(service().communication_engine_running());
  // Deactivating a region that nobody registered counts as success.
  EXPECT_TRUE(kernel().deactivate_stable_local_backing("no-such-region").ok());
  const IServiceStore::TransferStats stats = service().transfer_stats();
  EXPECT_EQ(stats.transfers, 0u);
  EXPECT_EQ(stats.errors, 0u);

  std::shared_ptr<ILipStore> lip = kernel().lease_in_place_store();
  ASSERT_NE(lip, nullptr);
  EXPECT_NE(lip->communicator(), nullptr);
  EXPECT_EQ(lip->artifact_chunk_bytes(), DiskReplicas::kChunk);
  EXPECT_EQ(kernel().engine(), engine_.get());
  // The lease-in-place copy's registration goes to the engine's backend: begun with a 64-byte
  // handle of a daemon buffer, committed as a replica, and an unknown id refused.
  ILipStore::RegistrationRequest request;
  request.registration_id = "mem_reg:adapter";
  // The index describes one tensor of eight torch.uint8 elements, that is eight bytes, which
  // total_size has to match.
  request.tensor_index_data = R"({"w":[0,8,[8],[1],"torch.uint8",0]})";
  request.device_id = 0;
  request.total_size = 8;
  absl::StatusOr<ILipStore::BegunRegistration> begun = lip->begin_registration(request);
  ASSERT_TRUE(begun.ok()) << begun.status();
  EXPECT_EQ(begun->cuda_ipc_handle.size(), 64u);
  EXPECT_TRUE(lip->commit_registration(begun->registration_id).ok());
  // The first commit used the id up, so repeating it finds nothing.
  EXPECT_EQ(lip->commit_registration(begun->registration_id).code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(lip->abort_registration("r1"), absl::NotFoundError("registration_id not found"));

  // Written through the worker seam and read back from the engine's runtime context. The two ports
  // differ by one, so swapping them would fail the checks.
  seams_.worker_lifecycle_engine->set_registration_identity("worker-3", "node-1", "10.0.0.2", 50051,
                                                            50052);
  const store::runtime::RegistrationIdentity id =
      engine_->runtime_context()->registration_identity();
  EXPECT_EQ(id.worker_id, "worker-3");
  EXPECT_EQ(id.node_address, "10.0.0.2");
  EXPECT_EQ(id.grpc_port, 50051);
  EXPECT_EQ(id.p2p_port, 50052);
}

}  // namespace
}  // namespace marrowgate::daemon
