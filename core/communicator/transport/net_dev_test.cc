/*
 * Drives NetDev and PartitionTensor through a simulated verbs library, whose counters and hooks
 * show what was registered and when. The fixture builds devices with a chosen name and GID table,
 * and a hook can park a registration inside the library call so that a test controls what happens
 * meanwhile. The tests cover the choice of rail and GID, the life of a registration, and shutdown
 * with work still queued. Registrations finish on other threads, so the tests wait for a condition
 * before they check final counts.
 */
#include "core/communicator/transport/net_dev.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/partition_tensor.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::transport {
namespace {

using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;

// Bytes 10 and 11 carry the mapped marker; the final 1 is what the GID test reads back as raw[15].
constexpr uint8_t kMappedGid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
// The remaining bytes are zero, so the marker test fails and a scan passes over this entry.
constexpr uint8_t kPlainGid[16] = {0xfe, 0x80};

// Hooks capture locals of a test, so each test that installs one clears it before those locals go.
// Counters are compared with values read earlier in the same test, not with zero.
class NetDevTest : public ::testing::Test {
 protected:
  NetDevTest() : fake_(FakeVerbs::install()) {}

  // A device on a fresh simulated context, its GID table given by `gids` (index -> raw).
  std::shared_ptr<NetDev> make_dev(const char* name, int gid_tbl_len = 4,
                                   std::vector<std::pair<int, const uint8_t*>> gids = {}) {
    struct ibv_context* context = fake_.open_context();
    for (const auto& [index, raw] : gids) {
      uint8_t bytes[16];
      std::copy(raw, raw + 16, bytes);
      // Set before the device is built, because its constructor already scans the table, and on
      // port 1, the port passed to it below.
      fake_.set_gid(context, 1, index, bytes);
    }
    // A local is enough here: NetDev copies the name while it is constructed and keeps no pointer
    // to the device.
    struct ibv_device device = fake_.device(name);
    struct ibv_port_attr attr = {};
    attr.link_layer = IBV_LINK_LAYER_ETHERNET;
    attr.gid_tbl_len = gid_tbl_len;
    return std::make_shared<NetDev>(context, 0, &device, 1, attr);
  }

  // Holds the (one) registration that runs on `dev` inside the library call until `release`.
  struct Hold {
    // A Notification may be notified only once, so a second registration on the held device would
    // abort the test.
    absl::Notification held;
    absl::Notification release;
  };
  void hold_registration_on(const NetDev& dev, Hold* hold) {
    // The domain pointer is captured, not the device, so the hook still works after the test has
    // given up its reference to the device.
    struct ibv_pd* const pd = dev.pd();
    fake_.set_before_reg_mr([pd, hold](struct ibv_pd* p, void*) {
      if (p != pd) return;
      hold->held.Notify();
      hold->release.WaitForNotification();
    });
  }

  static std::string tmp_file(const std::string& name, const std::string& text) {
    const char* dir = std::getenv("TEST_TMPDIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. An existing file is overwritten, which lets the cases share one name.
    std::ofstream(path) << text;
    return path;
  }

  FakeVerbs& fake_;
};

// A usable LLDP record beats the number in the device name; a missing file, a missing record or a
// rail above 65535 falls back to the name.
TEST_F(NetDevTest, RailFromLldpFileOrDeviceName) {
  struct Case {
    const char* name;
    const char* device;
    const char* lldp;  // file text; nullptr: variable unset; "" : names a missing file
    uint16_t want;
    const char* warning;
  };
  const Case cases[] = {
      {"name_rule", "mlx5_3", nullptr, 3, nullptr},
      {"name_without_number", "mlx5_bond_0", nullptr, 0, nullptr},
      {"lldp_wins", "mlx5_3", "ib0=0000:3b:00.0,mlx5_3,7\n", 7, nullptr},
      {"lldp_other_device", "mlx5_3", "ib0=0000:3b:00.0,mlx5_9,7\n", 3, nullptr},
      {"lldp_out_of_range", "mlx5_3", "ib0=0000:3b:00.0,mlx5_3,70000\n", 3,
       "LLDP rail_id is out of uint16 range, ignore: 70000"},
      {"lldp_missing_file", "mlx5_3", "", 3,
       "Failed to load LLDP file for rail detection: NOT_FOUND: LLDP file not found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the expected count of one cannot include a warning from an
    // earlier case.
    LogCapture logs;
    if (c.lldp == nullptr) {
      unsetenv("MARROWGATE_LLDP_FILE_NAME");
    } else if (c.lldp[0] == '\0') {
      setenv("MARROWGATE_LLDP_FILE_NAME", "/nonexistent/lldp.txt", 1);
    } else {
      setenv("MARROWGATE_LLDP_FILE_NAME", tmp_file("lldp.txt", c.lldp).c_str(), 1);
    }
    // The rail is settled in the constructor, so the variable has to be in place before this call.
    EXPECT_EQ(make_dev(c.device)->rail_id(), c.want);
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.count(c.warning), 1) << logs.text();
    }
  }
  // Later tests rely on rails taken from device names, so the variable must not stay set.
  unsetenv("MARROWGATE_LLDP_FILE_NAME");
}

TEST_F(NetDevTest, PicksTheHighestIpv4MappedGidAboveZero) {
  // Indices 1 and 3 qualify and 2 does not; the scan goes on after 1 and ends with 3.
  auto dev = make_dev("mlx5_0", 4, {{1, kMappedGid}, {2, kPlainGid}, {3, kMappedGid}});
  EXPECT_EQ(dev->gid_index(), 3);
  union ibv_gid gid = {};
  int index = -1;
  EXPECT_EQ(dev->query_gid(&gid, &index), 0);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(gid.raw[15], 1);

  // The only mapped GID sits at index 0, which the scan does not visit, so the device reports
  // none.
  auto only_zero = make_dev("mlx5_1", 4, {{0, kMappedGid}});
  EXPECT_EQ(only_zero->gid_index(), -1);
  index = -1;
  EXPECT_EQ(only_zero->query_gid(&gid, &index), -1);
  EXPECT_EQ(index, -1);
}

TEST_F(NetDevTest, RegistrationThreadRegistersOnceAndTensorDeregistersOnce) {
  auto dev = make_dev("mlx5_0");
  std::vector<char> memory(4096);
  const int live_before = fake_.live_mrs();
  const int dereg_before = fake_.dereg_calls();
  {
    auto tensor = std::make_shared<PartitionTensor>("w", memory.data(), memory.size(), 0, dev);
    tensor->add_net_dev(dev);  // attached once
    EXPECT_EQ(tensor->net_devs().size(), 1u);
    // Checked before the enqueue; afterwards the thread could finish at any moment.
    EXPECT_FALSE(tensor->is_mr_done(*dev));
    dev->enqueue_registration(tensor);
    // Nothing else here waits for the registration thread, so get_mr itself has to wait for the
    // result.
    struct ibv_mr* mr = tensor->get_mr(*dev);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->addr, memory.data());
    EXPECT_EQ(mr->length, memory.size());
    EXPECT_EQ(fake_.live_mrs(), live_before + 1);
  }
  // The registration thread drops its reference right after handing the MR over, so the last
  // owner may be that thread.
  ASSERT_TRUE(common::testing::eventually([&] { return fake_.live_mrs() == live_before; }));
  EXPECT_EQ(fake_.dereg_calls(), dereg_before + 1);
}

TEST_F(NetDevTest, FailedRegistrationLeavesNoMrAndNothingToDeregister) {
  auto dev = make_dev("mlx5_0");
  std::vector<char> memory(64);
  fake_.fail_reg_mr_at(memory.data());
  const int dereg_before = fake_.dereg_calls();
  std::weak_ptr<PartitionTensor> released;
  {
    auto tensor = std::make_shared<PartitionTensor>("w", memory.data(), memory.size(), 0, dev);
    dev->enqueue_registration(tensor);
    tensor->wait_mr_done(*dev);
    // Failure also counts as done: waiters are let go and find a null MR.
    EXPECT_TRUE(tensor->is_mr_done(*dev));
    EXPECT_EQ(tensor->get_mr(*dev), nullptr);
    released = tensor;
  }
  // The tensor must be gone before the count is read, since a wrong deregistration could come as
  // late as its release.
  ASSERT_TRUE(common::testing::eventually([&] { return released.expired(); }));
  EXPECT_EQ(fake_.dereg_calls(), dereg_before);
}

TEST_F(NetDevTest, MrOfOneRailIsReadyWhileAnotherRailStillRegisters) {
  auto rail1 = make_dev("mlx5_1");
  auto rail2 = make_dev("mlx5_2");
  absl::Notification release;
  absl::Notification held;
  fake_.set_before_reg_mr([&](struct ibv_pd* pd, void*) {
    // Blocks only the thread of rail 1; rail 2 has its own thread and domain and passes straight
    // through.
    if (pd == rail1->pd()) {
      held.Notify();
      release.WaitForNotification();
    }
  });
  std::vector<char> memory(256);
  auto tensor = std::make_shared<PartitionTensor>("w", memory.data(), memory.size(), 0, rail1);
  tensor->add_net_dev(rail2);
  rail1->enqueue_registration(tensor);
  rail2->enqueue_registration(tensor);
  held.WaitForNotification();
  // `release` is notified further down, so this call would hang if the lookup waited for every
  // device of the tensor.
  EXPECT_NE(tensor->get_mr_by_rail(2), nullptr);
  EXPECT_FALSE(tensor->is_mr_done(*rail1));
  release.Notify();
  EXPECT_NE(tensor->get_mr_by_rail(1), nullptr);
  fake_.set_before_reg_mr(nullptr);
  // A registration thread may hold the tensor last: its regions go before the next test counts.
  std::weak_ptr<PartitionTensor> released = tensor;
  tensor.reset();
  EXPECT_TRUE(common::testing::eventually([&] { return released.expired(); }));
}

TEST_F(NetDevTest, DeviceReleasedOnItsOwnThreadEndsAndRegistersNothingQueued) {
  auto dev = make_dev("mlx5_0");
  Hold hold;
  hold_registration_on(*dev, &hold);
  std::vector<char> memory(64);
  auto first = std::make_shared<PartitionTensor>("a", memory.data(), memory.size(), 0, dev);
  dev->enqueue_registration(first);
  hold.held.WaitForNotification();
  const int reg_before = fake_.reg_calls();
  // Built without a device, so the queued tensors do not own `dev` and cannot delay its release.
  auto queued1 = std::make_shared<PartitionTensor>("b", memory.data(), 8, 0, nullptr);
  auto queued2 = std::make_shared<PartitionTensor>("c", memory.data(), 8, 0, nullptr);
  dev->enqueue_registration(queued1);
  dev->enqueue_registration(queued2);
  // From here the device's last owner is the tensor its registration thread is working on.
  first.reset();
  dev.reset();
  // The thread now finishes the held registration and drops the tensor, which releases the device
  // on that same thread. close() therefore detaches instead of joining, and the loop leaves
  // through its stop flag.
  hold.release.Notify();
  // A use count of 1 means that only the test still owns the tensor, so the queue has let go of
  // it.
  ASSERT_TRUE(common::testing::eventually(
      [&] { return queued1.use_count() == 1 && queued2.use_count() == 1; }));
  EXPECT_EQ(fake_.reg_calls(), reg_before);  // the held registration was counted before
  fake_.set_before_reg_mr(nullptr);
}

// A registration that can no longer be queued (the device is closing), or that was still queued
// when the device closed, is failed: the enqueue says so and every waiter answers at once with
// no MR, where it used to wait for ever.
TEST_F(NetDevTest, RegistrationsADeviceWillNeverRunFailTheirWaitersAtOnce) {
  std::vector<char> memory(64);
  {
    SCOPED_TRACE("queue_closed");
    auto dev = make_dev("mlx5_0");
    // The destructor closes the device a second time later on and finds nothing left to release.
    dev->close();
    auto tensor = std::make_shared<PartitionTensor>("w", memory.data(), memory.size(), 0, dev);
    EXPECT_NE(dev->enqueue_registration(tensor), 0);
    ASSERT_TRUE(tensor->is_mr_done(*dev)) << "a waiter would wait for ever";
    EXPECT_EQ(tensor->get_mr(*dev), nullptr);
  }
  {
    SCOPED_TRACE("queued_when_closed");
    auto dev = make_dev("mlx5_1");
    Hold hold;
    hold_registration_on(*dev, &hold);
    auto first = std::make_shared<PartitionTensor>("a", memory.data(), memory.size(), 0, dev);
    auto queued = std::make_shared<PartitionTensor>("b", memory.data(), 8, 0, dev);
    ASSERT_EQ(dev->enqueue_registration(first), 0);
    hold.held.WaitForNotification();
    ASSERT_EQ(dev->enqueue_registration(queued), 0);
    // close() joins the registration thread, which is parked in the hook, so calling it from this
    // thread would block before the release below.
    std::thread closer([&] { dev->close(); });
    // The queue refuses once the device is closing; only then does the held registration end.
    auto probe = std::make_shared<PartitionTensor>("p", memory.data(), 8, 0, nullptr);
    // The stop flag is set before the queue closes, so a refused probe proves that the loop will
    // not go on to register `queued`. Probes accepted earlier merely join the queue.
    EXPECT_TRUE(common::testing::eventually([&] { return dev->enqueue_registration(probe) != 0; }));
    hold.release.Notify();
    closer.join();
    fake_.set_before_reg_mr(nullptr);
    ASSERT_TRUE(common::testing::eventually([&] { return queued->is_mr_done(*dev); }))
        << "a waiter would wait for ever";
    EXPECT_EQ(queued->get_mr(*dev), nullptr);
    // The registration under way at the close still succeeds, because close() waits for the thread
    // before it frees the domain.
    EXPECT_NE(first->get_mr(*dev), nullptr);
  }
}

// Nothing is ever enqueued for this tensor, so a lookup that waited for a registration would never
// return.
TEST_F(NetDevTest, TensorWithoutDevicesAnswersAtOnce) {
  LogCapture logs;
  PartitionTensor tensor("w", nullptr, 8, PartitionTensor::kGpuMemory, nullptr);
  EXPECT_EQ(tensor.first_net_dev(), nullptr);
  EXPECT_EQ(tensor.get_mr_by_rail(5), nullptr);
  EXPECT_EQ(logs.count("No MR found for rail_id: 5dev"), 1);
  EXPECT_FALSE(tensor.set_ready());
  EXPECT_TRUE(tensor.clear_ready());
}

}  // namespace
}  // namespace marrowgate::communicator::transport
