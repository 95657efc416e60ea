/*
 * Checks backings at two levels: StableLocalBackingState on its own for chunk arithmetic, merging
 * and retiring, and a Communicator on simulated verbs for registration, teardown, activation and
 * source views. Many cases share one layout, 10,000 bytes in 1000-byte slots with 4 slots a chunk,
 * which leaves chunk 2 short. Rail ids act as plain table keys, so a single device serves several
 * rails. The concurrent cases hold a thread in a hook or behind a Use and poll for the wanted
 * state before letting it go. Ownership and order are proved by keep-alive use counts, by deleters
 * that record what they see, and by verbs counters compared with earlier readings.
 */
#include "core/communicator/engine/stable_local_backing.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/tcp_transport.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::testing::eventually;
using misc::testing::FakeVerbs;

// Bounds the wait for a call on another thread, so that a lost wake-up is reported as a failed
// assertion ahead of get(), which has no limit.
constexpr auto kBackingBound = std::chrono::seconds(30);

// The device fields stay at zero, which is kCpuMemory, and the keep-alive stays null. The id is
// the same for every descriptor, so two of them with different fields meet as one backing when
// merged or activated.
StableLocalBackingDescriptor descriptor(uint64_t base, uint64_t bytes, uint64_t slot_bytes) {
  StableLocalBackingDescriptor d;
  d.region_kind = StableLocalBackingDescriptor::kHostShared;
  d.backing_id = "region-1";
  d.backing_base_addr = base;
  d.backing_bytes = bytes;
  d.slot_bytes = slot_bytes;
  return d;
}

TEST(StableLocalBackingGeometryTest, ChunksAndRegions) {
  // The base is just a number here: the geometry is pure arithmetic and nothing is read at that
  // address.
  auto state = std::make_shared<StableLocalBackingState>(descriptor(0x10000, 10000, 1000), nullptr);
  // 10,000 bytes in 1000-byte slots, 4 slots a chunk: chunks of 4000, 4000 and 2000 bytes.
  for (uint64_t i = 0; i < 3; ++i) {
    auto g = state->chunk_geometry(1000, 4, i);
    ASSERT_TRUE(g.ok()) << g.status();
    EXPECT_EQ(g->chunk_base_addr, 0x10000 + i * 4000);
    EXPECT_EQ(g->chunk_len, i < 2 ? 4000u : 2000u);
  }
  // Chunk 3 would start at offset 12,000, past the 10,000 bytes.
  EXPECT_EQ(state->chunk_geometry(1000, 4, 3).status().message(),
            "stable local backing chunk base exceeds backing bytes");
  // The product 2^62 * 4000 is a multiple of 2^64, so it would wrap to offset 0 and pass for chunk
  // 0. The overflow has to be detected before the offset is compared with the backing's size.
  EXPECT_EQ(state->chunk_geometry(1000, 4, uint64_t{1} << 62).status().message(),
            "stable local backing chunk offset overflows");
  // 2^63 * 4 is 2^65, which also wraps to 0 in 64 bits.
  EXPECT_EQ(stable_local_backing_chunk_bytes(uint64_t{1} << 63, 4).status().code(),
            absl::StatusCode::kOutOfRange);

  // Offset 9000 is slot 9, and 9 / 4 gives chunk 2, which starts at 8000. The region ends exactly
  // at the backing's end, which is still inside. For this short chunk chunk_len is 2000 while
  // chunk_bytes stays at the nominal 4000.
  auto g = state->resolve_local_region(1000, 4, 0x10000 + 9000, 1000);
  ASSERT_TRUE(g.ok()) << g.status();
  EXPECT_EQ(g->chunk_index, 2u);
  EXPECT_EQ(g->chunk_base_addr, 0x10000u + 8000);
  EXPECT_EQ(g->chunk_len, 2000u);
  EXPECT_EQ(g->chunk_bytes, 4000u);

  struct Case {
    uint64_t slot_bytes;
    uint32_t chunk_slots;
    uint64_t addr;
    uint64_t length;
    const char* message;
  };
  // Some rows break two rules and so pin the order of the checks: 1001 bytes at offset 9000 is
  // both out of bounds and larger than a slot, and the bounds are reported. With the largest
  // length, address plus length wraps to 0xffff, below the backing's end, so a plain sum would
  // miss it. The row at offset 1 would fit inside its slot and is refused for its start alone.
  const Case cases[] = {
      {1000, 4, 0xffff, 10, "stable local backing local_addr precedes backing base"},
      {0, 4, 0x10000, 10, "stable local backing chunk registration requires slot geometry"},
      {1000, 0, 0x10000, 10, "stable local backing chunk registration requires slot geometry"},
      {1000, 4, 0x10000 + 9000, 1001, "stable local backing local region exceeds backing bounds"},
      {1000, 4, 0x10000, ~uint64_t{0}, "stable local backing local region exceeds backing bounds"},
      {1000, 4, 0x10000 + 1, 10, "stable local backing local region is not slot-aligned"},
      {1000, 4, 0x10000, 1001,
       "stable local backing local region size is incompatible with slot_bytes"},
      {1000, 4, 0x10000, 0,
       "stable local backing local region size is incompatible with slot_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(state->resolve_local_region(c.slot_bytes, c.chunk_slots, c.addr, c.length)
                  .status()
                  .message(),
              c.message);
  }
}

TEST(StableLocalBackingStateTest, MergeRulesAndKeepAlive) {
  auto state = std::make_shared<StableLocalBackingState>(descriptor(0x10000, 10000, 0), nullptr);
  EXPECT_TRUE(state->merge(descriptor(0x10000, 10000, 0), nullptr).ok());
  // The state began with slot size 0, so the first non-zero value is taken over and binds the
  // later merges.
  EXPECT_TRUE(state->merge(descriptor(0x10000, 10000, 4096), nullptr).ok());
  EXPECT_EQ(state->slot_bytes(), 4096u);
  EXPECT_TRUE(state->merge(descriptor(0x10000, 10000, 0), nullptr).ok());  // 0 matches anything
  EXPECT_EQ(state->merge(descriptor(0x10000, 10000, 512), nullptr).message(),
            "stable local backing slot_bytes mismatch");
  StableLocalBackingDescriptor other_device = descriptor(0x10000, 10000, 4096);
  other_device.device_index = 1;
  // Each descriptor changes one fixed field, the base, the length or the device index, and keeps
  // the slot size that matches, so the refusal can come from that field alone.
  for (const StableLocalBackingDescriptor& d :
       {descriptor(0x20000, 10000, 4096), descriptor(0x10000, 9999, 4096), other_device}) {
    EXPECT_EQ(state->merge(d, nullptr).message(),
              "stable local backing id already exists with different metadata");
  }
  // The refused merges have not altered the slot size.
  EXPECT_EQ(state->slot_bytes(), 4096u);

  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  ASSERT_TRUE(state->merge(descriptor(0x10000, 10000, 0), first).ok());
  ASSERT_TRUE(state->merge(descriptor(0x10000, 10000, 0), second).ok());
  ASSERT_TRUE(state->merge(descriptor(0x10000, 10000, 0), nullptr).ok());  // keeps `second`
  // Only the test still holds `first`: replacing a keep-alive lets go of the old one at once.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(state->keepalive(), second);
}

// Once the backing retires no chunk geometry is accepted, not even the one already fixed.
TEST(StableLocalBackingStateTest, ARetiringBackingRefusesEveryGeometry) {
  auto state = std::make_shared<StableLocalBackingState>(descriptor(0x10000, 10000, 1000), nullptr);
  // Fixes the geometry first, so that the loop below covers both a geometry that matched before
  // retiring and one that would have been a mismatch. Both must give the retiring error, which
  // therefore takes precedence over the mismatch.
  ASSERT_TRUE(state->check_chunk_geometry(1000, 4, 4000).ok());
  state->retire_and_wait_for_uses();  // no use is held: returns at once
  for (const auto& [slots, bytes] : {std::pair<uint32_t, uint64_t>{4, 4000}, {2, 2000}}) {
    SCOPED_TRACE(slots);
    EXPECT_EQ(state->check_chunk_geometry(1000, slots, bytes),
              absl::FailedPreconditionError("stable local backing is retiring"));
  }
}

// A communicator with RDMA on the simulated verbs device, and its device.
class StableLocalBackingCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeVerbs::PortSpec port;
    // The IPv4-mapped layout: ten zero bytes, two of 0xff, then the four bytes of an IPv4 address.
    port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    // The simulated device has to be in place before the communicator is built, or its constructor
    // would find no port to enable RDMA on.
    verbs_ = &FakeVerbs::install();
    verbs_->set_devices({{"mlx5_0", {port}}});
    auto config = testing::loopback_config(2, 4);
    config.set_enable_rdma(true);
    // The same 4 slots a chunk that the tests pass by hand when they call the state directly.
    config.mutable_rdma()->set_stable_local_mr_reuse_chunk_slots(4);
    comm_ = std::make_unique<Communicator>(config, testing::loopback_pools(2, 4, 256 << 10), 0);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use comm_ and
    // dev_ unchecked.
    ASSERT_TRUE(comm_->rdma_enabled());
    dev_ = comm_->select_rdma_device(0, 0, "", -1);
    ASSERT_NE(dev_, nullptr);
  }

  StableLocalBackingDescriptor host_descriptor(uint64_t slot_bytes) {
    return descriptor(reinterpret_cast<uint64_t>(memory_.data()), memory_.size(), slot_bytes);
  }

  FakeVerbs* verbs_ = nullptr;
  // Declared before comm_ and so destroyed after it: backings that the communicator still holds at
  // the end go while these bytes exist.
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(10000);
  std::unique_ptr<Communicator> comm_;
  std::shared_ptr<transport::NetDev> dev_;
};

TEST_F(StableLocalBackingCommunicatorTest, ChunkRegistrationOncePerChunkAndRail) {
  auto state = std::make_shared<StableLocalBackingState>(host_descriptor(1000), nullptr);
  auto geometry = state->chunk_geometry(1000, 4, 2);
  ASSERT_TRUE(geometry.ok());
  // Counts are compared with this reading, so registrations made earlier do not matter.
  const int regs = verbs_->reg_calls();

  // Ten callers at once: one registers, the others wait for it and share its region.
  std::atomic<int> in_reg{0};
  absl::Notification release;
  // Runs inside the verbs call of the caller that registers and holds it there, which keeps the
  // chunk in kRegistering while the others arrive. The wait is bounded so that a failed assertion
  // before Notify cannot block that thread for good.
  verbs_->set_before_reg_mr([&](struct ibv_pd*, void*) {
    in_reg.fetch_add(1);
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  });
  // Declared after the state, the geometry and the notification that the threads use by reference.
  // If an assertion returns early, the futures are destroyed first and join their threads while
  // those objects still exist.
  std::vector<std::future<absl::StatusOr<StableLocalBackingChunkRegistration>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return register_stable_local_backing_chunk(*state, dev_, 3, 1000, 4, *geometry);
    }));
  }
  // The other nine queue up behind the registration in flight.
  const std::shared_ptr<StableLocalBackingState::ChunkEntry> entry =
      StableLocalBackingState::chunk_entry(*state->rail_registration(3, dev_),
                                           geometry->chunk_index);
  // One caller in the verbs call plus nine waiting makes ten. Releasing earlier would let a late
  // caller find the region ready and report a cache hit, and the count of nine waiters below would
  // not hold.
  ASSERT_TRUE(eventually([&] {
    absl::MutexLock lock(&entry->mu);
    return in_reg.load() == 1 && entry->waiting == 9;
  }));
  release.Notify();
  int registered_now = 0, waited = 0;
  struct ibv_mr* mr = nullptr;
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kBackingBound), std::future_status::ready);
    auto result = call.get();
    ASSERT_TRUE(result.ok()) << result.status();
    registered_now += result->registered_now ? 1 : 0;
    waited += result->waited_on_inflight ? 1 : 0;
    if (mr == nullptr) mr = result->mr;
    EXPECT_EQ(result->mr, mr);
    EXPECT_EQ(result->rail_id, 3);
    EXPECT_EQ(result->nic, dev_->name());
    // A caller that had to wait is not counted as a hit, even though the region was ready when it
    // got it.
    EXPECT_FALSE(result->cache_hit && result->waited_on_inflight);
  }
  // The hook refers to locals of this test, and the registrations below need no holding.
  verbs_->set_before_reg_mr(nullptr);
  EXPECT_EQ(registered_now, 1);
  EXPECT_EQ(waited, 9);
  EXPECT_EQ(verbs_->reg_calls(), regs + 1);
  EXPECT_EQ(state->ready_chunk_count(3), 1u);
  // A rail never used has a count of zero; asking for it is no error.
  EXPECT_EQ(state->ready_chunk_count(4), 0u);

  auto hit = register_stable_local_backing_chunk(*state, dev_, 3, 1000, 4, *geometry);
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit->cache_hit);
  EXPECT_FALSE(hit->registered_now);

  // The geometry is fixed by the first registration; a failed chunk is registered again later.
  EXPECT_EQ(
      register_stable_local_backing_chunk(*state, dev_, 3, 1000, 2, *geometry).status().message(),
      "stable local backing chunk geometry mismatch");
  // The geometry here matches the fixed one, so the missing device is what is refused.
  EXPECT_EQ(register_stable_local_backing_chunk(*state, nullptr, 3, 1000, 4, *geometry)
                .status()
                .message(),
            "stable local backing chunk registration requires a net_dev");
  // Chunk 0 has not been registered yet. Chunk 2 is ready and would be answered from the table
  // without reaching the verbs call that is made to fail.
  auto first = state->chunk_geometry(1000, 4, 0);
  verbs_->fail_reg_mr_at(reinterpret_cast<void*>(first->chunk_base_addr));
  const int before_failures = verbs_->reg_calls();
  for (int attempt = 0; attempt < 2; ++attempt) {  // each caller tries the failed chunk again
    EXPECT_EQ(
        register_stable_local_backing_chunk(*state, dev_, 3, 1000, 4, *first).status().message(),
        "failed to register stable local backing chunk MR");
  }
  // Two more verbs calls show that the second attempt really tried again and did not just repeat
  // the stored error.
  EXPECT_EQ(verbs_->reg_calls(), before_failures + 2);
  EXPECT_EQ(state->ready_chunk_count(3), 1u);
}

TEST_F(StableLocalBackingCommunicatorTest, TeardownDeregistersEveryChunkBeforeTheKeepAliveGoes) {
  const int live_before = verbs_->live_mrs();
  // Stays at -1 if the deleter never runs, which no count of live regions can equal.
  int live_at_release = -1;
  // The deleter runs when the last reference goes, so it records how many regions are live at the
  // moment the memory would be unmapped.
  std::shared_ptr<void> keepalive(new int(0), [&](void* p) {
    live_at_release = verbs_->live_mrs();
    delete static_cast<int*>(p);
  });
  auto state = std::make_shared<StableLocalBackingState>(host_descriptor(1000), keepalive);
  // Leaves the state as the last holder, so that its destruction is what runs the deleter.
  keepalive.reset();
  // Two rails with three chunks each give six regions. Both rails use the same device, but each
  // has its own chunk table, so the same memory is registered once for each.
  for (uint16_t rail : {uint16_t{0}, uint16_t{1}}) {
    for (uint64_t i = 0; i < 3; ++i) {
      auto g = state->chunk_geometry(1000, 4, i);
      ASSERT_TRUE(register_stable_local_backing_chunk(*state, dev_, rail, 1000, 4, *g).ok());
    }
  }
  EXPECT_EQ(verbs_->live_mrs(), live_before + 6);
  state.reset();
  EXPECT_EQ(verbs_->live_mrs(), live_before);
  EXPECT_EQ(live_at_release, live_before);
}

// The teardown deregisters with no entry lock held and leaves each entry as it was: the entry,
// which may outlive the backing, still names its region afterwards.
TEST_F(StableLocalBackingCommunicatorTest, TeardownDeregistersOutsideTheEntryAndLeavesItAsItWas) {
  auto state = std::make_shared<StableLocalBackingState>(host_descriptor(1000), nullptr);
  auto g = state->chunk_geometry(1000, 4, 0);
  ASSERT_TRUE(register_stable_local_backing_chunk(*state, dev_, 0, 1000, 4, *g).ok());
  // The shared reference keeps the entry alive past the state, so it can be inspected after the
  // teardown.
  std::shared_ptr<StableLocalBackingState::ChunkEntry> entry =
      StableLocalBackingState::chunk_entry(*state->rail_registration(0, dev_), 0);
  ibv_mr* registered = nullptr;
  {
    absl::MutexLock lock(&entry->mu);
    registered = entry->mr;
  }
  ASSERT_NE(registered, nullptr);
  int deregs = 0;
  bool entry_free_at_dereg = false;
  verbs_->set_before_dereg_mr([&](ibv_mr* mr) {
    if (mr != registered) return;
    ++deregs;
    entry_free_at_dereg = false;
    // TryLock turns a mutex held by the teardown into a failed expectation; a blocking lock here
    // could deadlock instead.
    if (entry->mu.TryLock()) {
      entry_free_at_dereg = true;
      entry->mu.Unlock();
    }
  });
  state.reset();
  EXPECT_EQ(deregs, 1);
  EXPECT_TRUE(entry_free_at_dereg);
  absl::MutexLock lock(&entry->mu);
  EXPECT_EQ(entry->state, StableLocalBackingState::ChunkEntry::kReady);
  // The pointer is compared and never followed: its region has been deregistered by now.
  EXPECT_EQ(entry->mr, registered);
}

// A communicator going away closes its peers' channels first and drops its backings after.
TEST_F(StableLocalBackingCommunicatorTest, ChannelsAreClosedBeforeTheBackingsGo) {
  // Port 0 lets the system choose a free port, which local_port() then reports.
  ASSERT_TRUE(comm_->init("127.0.0.1", 0, -1).ok());
  transport::TcpContext peer;
  auto connection = peer.connect("127.0.0.1", static_cast<uint16_t>(comm_->local_port()));
  ASSERT_TRUE(connection.ok()) << connection.status();
  ASSERT_TRUE(eventually([&] { return comm_->snapshot_channels().size() == 1; }));
  // Holding the transport itself allows is_closed() to be asked while the communicator is being
  // destroyed.
  const std::shared_ptr<transport::TcpTransport> control =
      comm_->snapshot_channels().front().second->tcp_transport();
  ASSERT_NE(control, nullptr);
  int released = 0;
  bool channel_closed_at_release = false;
  std::shared_ptr<void> keepalive(new int(0), [&](void* p) {
    ++released;
    channel_closed_at_release = control->is_closed();
    delete static_cast<int*>(p);
  });
  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(1000), keepalive).ok());
  // From here the communicator's backing holds the last reference, so the deleter runs when that
  // backing is dropped.
  keepalive.reset();
  comm_.reset();
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(channel_closed_at_release);
}

// A chunk whose deregistration fails is logged with its place and the others are still
// deregistered; a chunk whose registration failed has no region and is skipped.
TEST_F(StableLocalBackingCommunicatorTest, TeardownGoesOnPastAFailedDeregistration) {
  auto state = std::make_shared<StableLocalBackingState>(host_descriptor(1000), nullptr);
  for (uint64_t i = 0; i < 3; ++i) {
    auto g = state->chunk_geometry(1000, 4, i);
    ASSERT_TRUE(register_stable_local_backing_chunk(*state, dev_, 0, 1000, 4, *g).ok());
  }
  auto refused = state->chunk_geometry(1000, 4, 2);
  auto stuck = state->chunk_geometry(1000, 4, 1);
  ASSERT_TRUE(refused.ok() && stuck.ok());
  // Set after rail 0 has registered this chunk, so it affects just the new registration on rail 1.
  verbs_->fail_reg_mr_at(reinterpret_cast<void*>(refused->chunk_base_addr));
  EXPECT_FALSE(register_stable_local_backing_chunk(*state, dev_, 1, 1000, 4, *refused).ok());
  verbs_->fail_dereg_mr_at(reinterpret_cast<void*>(stuck->chunk_base_addr));
  // Both readings come after the refused registration, so they cover rail 0's three regions and
  // whatever else was live before.
  const int live_before = verbs_->live_mrs();
  const int deregs_before = verbs_->dereg_calls();
  common::memory::testing::LogCapture logs;
  state.reset();
  EXPECT_EQ(logs.count("stable_local_backing.dereg_failed backing_id=region-1 rail_id=0 nic=" +
                       dev_->name() + " chunk_index=1"),
            1)
      << logs.text();
  // No second line of this kind: neither the other two chunks nor the one without a region is
  // logged.
  EXPECT_EQ(logs.count("stable_local_backing.dereg_failed"), 1);
  // The call that fails is counted too, so rail 0's three chunks make three calls.
  EXPECT_EQ(verbs_->dereg_calls() - deregs_before, 3);  // rail 1's failed chunk has no region
  // Two of the three regions go; the one whose deregistration failed stays live on the simulated
  // device.
  EXPECT_EQ(verbs_->live_mrs(), live_before - 2);
}

TEST_F(StableLocalBackingCommunicatorTest, ActivationChecksAndMerges) {
  struct Case {
    StableLocalBackingDescriptor d;
    const char* message;
  };
  StableLocalBackingDescriptor shared_file = host_descriptor(1000);
  shared_file.region_kind = 2;
  StableLocalBackingDescriptor gpu = host_descriptor(1000);
  gpu.device_kind = 1;
  StableLocalBackingDescriptor no_id = host_descriptor(1000);
  no_id.backing_id.clear();
  const Case cases[] = {
      {shared_file, "stable local backing activation only supports HOST_SHARED regions"},
      {gpu, "stable local backing activation only supports CPU backing in the first cut"},
      {no_id, "stable local backing activation requires id, base address, and bytes"},
      {descriptor(0, 10, 1),
       "stable local backing activation requires id, base address, and bytes"},
      {descriptor(0x1000, 0, 1),
       "stable local backing activation requires id, base address, and bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(comm_->activate_stable_local_backing(c.d, nullptr).message(), c.message);
  }
  // A refused activation leaves nothing in the table.
  EXPECT_EQ(comm_->find_stable_local_backing("region-1"), nullptr);

  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(0), nullptr).ok());
  auto state = comm_->find_stable_local_backing("region-1");
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(4096), nullptr).ok());
  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(4096), nullptr).ok());
  // Read through the pointer fetched before the slot size was given, so the later activations
  // merged into the same object.
  EXPECT_EQ(state->slot_bytes(), 4096u);
  EXPECT_EQ(comm_->activate_stable_local_backing(host_descriptor(512), nullptr).message(),
            "stable local backing slot_bytes mismatch");
  StableLocalBackingDescriptor moved = host_descriptor(4096);
  moved.backing_base_addr += 8;
  EXPECT_EQ(comm_->activate_stable_local_backing(moved, nullptr).message(),
            "stable local backing id already exists with different metadata");
  EXPECT_EQ(comm_->find_stable_local_backing("region-1"), state);
  EXPECT_EQ(state->backing_base_addr(), reinterpret_cast<uint64_t>(memory_.data()));

  // A deactivated id activated again is a fresh state.
  EXPECT_TRUE(comm_->deactivate_stable_local_backing("never-activated").ok());
  EXPECT_TRUE(comm_->deactivate_stable_local_backing("region-1").ok());
  EXPECT_EQ(comm_->find_stable_local_backing("region-1"), nullptr);
  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(1000), nullptr).ok());
  // `state` still holds the old object, so its address cannot have been reused and the comparison
  // is meaningful.
  EXPECT_NE(comm_->find_stable_local_backing("region-1"), state);
}

TEST_F(StableLocalBackingCommunicatorTest, DeactivationWaitsForItsReaders) {
  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(1000), nullptr).ok());
  auto state = comm_->find_stable_local_backing("region-1");
  auto use = state->acquire_use();
  ASSERT_NE(use, nullptr);
  std::atomic<bool> done{false};
  auto deactivation = std::async(std::launch::async, [&] {
    absl::Status status = comm_->deactivate_stable_local_backing("region-1");
    done.store(true);
    return status;
  });
  // Retiring is set under the lock the deactivation then waits on: once no new use is handed out,
  // the deactivation is waiting for this one.
  ASSERT_TRUE(eventually([&] { return state->acquire_use() == nullptr; }));
  EXPECT_FALSE(done.load());
  // The Use owns a reference to the backing, so dropping this one first leaves the use valid.
  state.reset();
  use.reset();
  ASSERT_EQ(deactivation.wait_for(kBackingBound), std::future_status::ready);
  EXPECT_TRUE(deactivation.get().ok());
}

TEST_F(StableLocalBackingCommunicatorTest, SourceViews) {
  auto keepalive = std::make_shared<int>(7);
  auto view = [&](uint64_t offset, uint64_t bytes) {
    StableLocalBackingSourceViewRequest request;
    request.tensor_key = "view-key";
    request.addr = reinterpret_cast<uint64_t>(memory_.data()) + offset;
    request.bytes = bytes;
    request.backing = host_descriptor(1000);
    request.backing.keepalive = keepalive;
    return request;
  };
  // The view itself is valid; it is refused because no backing with its id has been activated.
  EXPECT_EQ(comm_->register_stable_source_view(view(0, 1000)).message(),
            "stable-backed source view backing is not active");
  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(0), nullptr).ok());

  struct Case {
    StableLocalBackingSourceViewRequest request;
    const char* message;
  };
  {
    // The first and the third and fourth rows start as valid views and get one field broken below.
    // The last two are wrong as built: 1001 bytes exceed a slot, and 999 bytes from offset 1 end
    // on the slot's edge but do not start on one.
    Case cases[] = {
        {view(0, 1000), "stable-backed source view requires tensor_key"},
        {view(0, 0), "stable-backed source view requires non-empty address range"},
        {view(0, 1000),
         "stable-backed source view requires CPU HOST_SHARED backing with slot geometry"},
        {view(0, 1000), "stable-backed source view requires keepalive"},
        {view(0, 1001), "stable local backing local region size is incompatible with slot_bytes"},
        {view(1, 999), "stable local backing local region is not slot-aligned"},
    };
    cases[0].request.tensor_key.clear();
    cases[2].request.backing.slot_bytes = 0;
    cases[3].request.backing.keepalive = nullptr;
    for (const Case& c : cases) {
      EXPECT_EQ(comm_->register_stable_source_view(c.request).message(), c.message);
    }
  }
  EXPECT_FALSE(comm_->has_tensor("view-key"));

  ASSERT_TRUE(comm_->register_stable_source_view(view(0, 1000)).ok());
  EXPECT_EQ(comm_->find_stable_local_backing("region-1")->slot_bytes(), 1000u);  // filled in
  // A view may be shorter than its slot as long as it starts on a slot boundary, here slot 9.
  ASSERT_TRUE(comm_->register_stable_source_view(view(9000, 500)).ok());  // replaces the first
  auto stored = comm_->find_stable_source_view("view-key");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->addr, reinterpret_cast<uint64_t>(memory_.data()) + 9000);
  EXPECT_EQ(stored->bytes, 500u);
  EXPECT_EQ(stored->backing.keepalive, keepalive);
  EXPECT_TRUE(comm_->has_tensor("view-key"));

  // The view outlives its backing's deactivation and goes with the tensor key.
  ASSERT_TRUE(comm_->deactivate_stable_local_backing("region-1").ok());
  EXPECT_NE(comm_->find_stable_source_view("view-key"), nullptr);
  // The stored view carries a copy of the keep-alive, so this reference has to go before the use
  // count is checked.
  stored.reset();
  ASSERT_TRUE(comm_->unregister_tensor("view-key").ok());
  EXPECT_EQ(comm_->find_stable_source_view("view-key"), nullptr);
  EXPECT_FALSE(comm_->has_tensor("view-key"));
  // The lambda captures the keep-alive by reference and the table of cases ended with its block,
  // so neither adds to the count.
  EXPECT_EQ(keepalive.use_count(), 1);
}

// A source-view registration racing an unregistration of its key: whichever ends last, the key's
// tensor and view are there together or gone together, and once every key is unregistered no
// view keeps its backing alive.
TEST_F(StableLocalBackingCommunicatorTest, ASourceViewRacingItsUnregistrationLeavesNoViewAlone) {
  auto keepalive = std::make_shared<int>(7);
  ASSERT_TRUE(comm_->activate_stable_local_backing(host_descriptor(1000), nullptr).ok());
  constexpr int kKeys = 2000;
  auto key_of = [](int i) { return absl::StrCat("race-", i); };
  // Both threads meet before each key, so that its registration and unregistration overlap.
  std::atomic<int> arrived{0};
  // A barrier that needs no reset: each thread adds one a round, so round 0 opens at 2 arrivals
  // and round 1 at 4. A thread already waiting at the next round only raises the count further,
  // which the less-than test tolerates.
  auto meet = [&](int round) {
    arrived.fetch_add(1);
    while (arrived.load() < 2 * (round + 1)) {
    }
  };
  std::thread unregistering([&] {
    for (int i = 0; i < kKeys; ++i) {
      meet(i);
      // A start a little later each time, so that some unregistration meets the registration
      // between its steps whatever either costs on this machine.
      for (int spin = (i % 100) * 20; spin > 0; --spin) {
        // Emits no instruction but keeps the compiler from removing the empty loop. The delay runs
        // from 0 to 1980 turns in steps of 20 and starts over every 100 keys.
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
      EXPECT_TRUE(comm_->unregister_tensor(key_of(i)).ok());
    }
  });
  for (int i = 0; i < kKeys; ++i) {
    StableLocalBackingSourceViewRequest request;
    request.tensor_key = key_of(i);
    request.addr = reinterpret_cast<uint64_t>(memory_.data());
    request.bytes = 1000;
    request.backing = host_descriptor(1000);
    request.backing.keepalive = keepalive;
    // The request is complete before the threads meet, so the registration starts right after the
    // barrier and not after building strings.
    meet(i);
    EXPECT_TRUE(comm_->register_stable_source_view(request).ok());
  }
  unregistering.join();
  int alone = 0;
  for (int i = 0; i < kKeys; ++i) {
    // Counts keys for which just one of the two is present. Either thread may win a key, so both
    // present and both gone are accepted.
    alone += comm_->has_tensor(key_of(i)) != (comm_->find_stable_source_view(key_of(i)) != nullptr);
  }
  EXPECT_EQ(alone, 0);
  // Some keys are already gone; unregistering them again must succeed as well.
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(comm_->unregister_tensor(key_of(i)).ok());
  ASSERT_TRUE(comm_->deactivate_stable_local_backing("region-1").ok());
  EXPECT_EQ(keepalive.use_count(), 1);
}

TEST(StableLocalBackingWithoutRdmaTest, ActivationIsANoOpAndViewsAreRefused) {
  // The configuration leaves RDMA off, unlike the fixture's.
  Communicator comm(testing::loopback_config(2, 4), testing::loopback_pools(2, 4, 256 << 10), 0);
  std::vector<uint8_t> memory(4096);
  const StableLocalBackingDescriptor d =
      descriptor(reinterpret_cast<uint64_t>(memory.data()), memory.size(), 1024);
  auto keepalive = std::make_shared<int>(0);
  EXPECT_TRUE(comm.activate_stable_local_backing(d, keepalive).ok());
  EXPECT_EQ(comm.find_stable_local_backing(d.backing_id), nullptr);
  // Checked before the request below takes its own copy: the activation reported success but kept
  // no reference.
  EXPECT_EQ(keepalive.use_count(), 1);
  StableLocalBackingSourceViewRequest request;
  request.tensor_key = "k";
  request.addr = d.backing_base_addr;
  request.bytes = 1024;
  request.backing = d;
  request.backing.keepalive = keepalive;
  EXPECT_EQ(comm.register_stable_source_view(request).message(),
            "stable-backed source views require RDMA");
}

}  // namespace
}  // namespace marrowgate::communicator::engine
