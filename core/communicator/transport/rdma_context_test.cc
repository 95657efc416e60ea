/*
 * Checks discovery, primary election and device lookup of `RdmaContext` against a scripted verbs
 * library, so no adapter is needed. Each test describes devices and ports, builds a context from
 * them and compares the resulting devices and, in many cases, the log lines. Failures are scripted
 * by how many calls succeed first, which lets a case hit either the first pass or the recheck. The
 * affinity tests add a made-up sysfs tree from which the PCI paths of GPUs and adapters are
 * resolved.
 */
#include "core/communicator/transport/rdma_context.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/testing/sysfs_tree.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::transport {
namespace {

namespace fs = std::filesystem;
using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;

// Bytes 10 and 11 are what discovery looks at; the four bytes after them do not influence the
// result.
constexpr FakeVerbs::Gid kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
// The remaining bytes are zero, so this GID fails the test for an IPv4-mapped one.
constexpr FakeVerbs::Gid kPlain = {0xfe, 0x80};

// An active Ethernet port whose GID table has IPv4-mapped entries at `mapped`.
FakeVerbs::PortSpec port(std::vector<int> mapped, int gid_tbl_len = 4) {
  // Index 0 may be listed in `mapped` too, which is how a case shows that a mapped GID there is
  // not enough. Entries not listed get the plain GID.
  FakeVerbs::PortSpec p;
  p.gid_tbl_len = gid_tbl_len;
  for (int i = 0; i < gid_tbl_len; ++i) p.gids[i] = kPlain;
  for (int i : mapped) p.gids[i] = kMapped;
  return p;
}

FakeVerbs::DeviceSpec device(std::string name, std::vector<FakeVerbs::PortSpec> ports) {
  FakeVerbs::DeviceSpec d;
  d.name = std::move(name);
  d.ports = std::move(ports);
  return d;
}

// Lets a comparison report a missing device as a failed expectation instead of dereferencing null.
std::string name_of(const std::shared_ptr<NetDev>& dev) {
  return dev != nullptr ? dev->name() : "<null>";
}

// "name:port" of every device in order.
std::string device_order(const RdmaContext& context) {
  std::vector<std::string> out;
  for (const auto& dev : context.devices()) {
    out.push_back(absl::StrCat(dev->name(), ":", dev->port_num()));
  }
  return absl::StrJoin(out, ",");
}

// Installs the fake verbs library and builds contexts from device descriptions. `make` replaces
// the device set on each call, so one test can build several contexts in turn.
class RdmaContextTest : public ::testing::Test {
 protected:
  RdmaContextTest() : fake_(FakeVerbs::install()) {
    // Values exported by the surrounding shell would otherwise leak into the tests; the filter
    // variable is also cleared afterwards because one test sets it.
    unsetenv("MARROWGATE_IB_HCA");
    unsetenv("MARROWGATE_LLDP_FILE_NAME");
  }
  ~RdmaContextTest() override { unsetenv("MARROWGATE_IB_HCA"); }

  // The default root does not exist, so PCI paths cannot be resolved under it; tests of GPU
  // affinity pass the root of their own tree.
  std::unique_ptr<RdmaContext> make(std::vector<FakeVerbs::DeviceSpec> devices,
                                    std::string sysfs_root = "/nonexistent") {
    fake_.set_devices(std::move(devices));
    RdmaContext::Options options;
    options.sysfs_root = std::move(sysfs_root);
    auto context = RdmaContext::create(options);
    EXPECT_TRUE(context.ok()) << context.status();
    // Returns null after a failed creation, which is why callers assert on the pointer before they
    // use it.
    return context.ok() ? std::move(*context) : nullptr;
  }

  FakeVerbs& fake_;
};

// One table covers the ways a port, a device or a GID can drop out, each with the devices that
// must remain. Ports are numbered from 1 in the order of the list, so the third port of mlx5_0
// appears as "mlx5_0:3".
TEST_F(RdmaContextTest, DiscoveryKeepsUsablePortsInRailOrder) {
  FakeVerbs::PortSpec down = port({1});
  down.states = {IBV_PORT_DOWN};
  FakeVerbs::PortSpec no_link = port({1});
  no_link.link_layer = IBV_LINK_LAYER_UNSPECIFIED;
  FakeVerbs::PortSpec goes_down = port({1});
  // The first query reports the port active, which makes it a candidate; the query at the recheck
  // reports it down, so it is rejected there.
  goes_down.states = {IBV_PORT_ACTIVE, IBV_PORT_DOWN};
  FakeVerbs::PortSpec query_fails = port({1});
  // With no successful query the port fails in the first pass. One successful query, as set for
  // `requery_fails` below, moves the failure to the recheck, which logs a different message.
  query_fails.queries_before_failure = 0;
  FakeVerbs::PortSpec requery_fails = port({1});
  requery_fails.queries_before_failure = 1;
  FakeVerbs::DeviceSpec open_fails = device("mlx5_8", {port({1})});
  // Zero successful opens fail the first pass and one successful open fails the recheck, so the
  // two specs reach the two separate warnings.
  open_fails.opens_before_failure = 0;
  FakeVerbs::DeviceSpec reopen_fails = device("mlx5_8", {port({1})});
  reopen_fails.opens_before_failure = 1;
  FakeVerbs::DeviceSpec device_query_fails = device("mlx5_8", {port({1})});
  device_query_fails.query_fails = true;
  // Discovery reads GIDs 1..3 once; the reopened device finds none of them.
  FakeVerbs::PortSpec gid_gone = port({1});
  // The table has four entries and the scan starts at index 1, so the first pass uses up exactly
  // three answers.
  gid_gone.gid_queries_answered = 3;

  struct Case {
    const char* name;
    std::vector<FakeVerbs::DeviceSpec> devices;
    const char* hca;  // MARROWGATE_IB_HCA, or nullptr for unset
    const char* want;
    std::vector<std::string> logs;
  };
  // An empty `want` means that creation succeeds with no device. The first case lists its adapters
  // in reverse, so it passes only if discovery sorts them.
  const Case cases[] = {
      {"rail_then_name_order",
       {device("mlx5_2", {port({1})}), device("mlx5_1", {port({1})}),
        device("mlx5_0", {port({1})})},
       nullptr,
       "mlx5_0:1,mlx5_1:1,mlx5_2:1",
       {}},
      {"hca_filter",
       {device("mlx5_0", {port({1})}), device("mlx5_1", {port({1})}), device("mlx5_2", {port({1})}),
        device("mlx5_3", {port({1})})},
       "=mlx5_1,mlx5_3",
       "mlx5_1:1,mlx5_3:1",
       {"using IB HCA Config: mlx5_1,mlx5_3"}},
      {"hca_set_but_empty", {device("mlx5_0", {port({1})})}, "", "", {}},
      {"gid_only_at_index_0", {device("mlx5_0", {port({0})})}, nullptr, "", {}},
      {"gid_table_of_one", {device("mlx5_0", {port({0}, 1)})}, nullptr, "", {}},
      {"inactive_and_no_link_ports",
       {device("mlx5_0", {down, no_link, port({1})})},
       nullptr,
       "mlx5_0:3",
       {}},
      {"port_down_at_recheck",
       {device("mlx5_0", {goes_down})},
       nullptr,
       "",
       {"skip unstable RDMA port after recheck: dev=mlx5_0 port=1 state=1 link_layer=2"}},
      {"port_query_fails",
       {device("mlx5_0", {query_fails, port({1})})},
       nullptr,
       "mlx5_0:2",
       {"unable to query port attr mlx5_0"}},
      {"port_requery_fails",
       {device("mlx5_0", {requery_fails})},
       nullptr,
       "",
       {"unable to re-query port attr mlx5_0 port=1"}},
      {"open_fails",
       {open_fails, device("mlx5_0", {port({1})})},
       nullptr,
       "mlx5_0:1",
       {"unable to open IB devicemlx5_8"}},
      {"reopen_fails",
       {reopen_fails},
       nullptr,
       "",
       {"unable to reopen IB device for candidate mlx5_8 port=1"}},
      {"device_query_fails", {device_query_fails}, nullptr, "", {"unable to query device mlx5_8"}},
      {"gid_gone_at_recheck",
       {device("mlx5_0", {gid_gone}), device("mlx5_1", {port({1})})},
       nullptr,
       "mlx5_1:1",
       {"skip RDMA candidate due to missing usable GID after recheck: dev=mlx5_0 port=1"}},
      {"no_devices", {}, nullptr, "", {"No RDMA devices detected during ibverbs initialization"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hca != nullptr) {
      // The two branches keep "set but empty" apart from "unset": the former filters out every
      // device, the latter none.
      setenv("MARROWGATE_IB_HCA", c.hca, 1);
    } else {
      unsetenv("MARROWGATE_IB_HCA");
    }
    // Has to exist before the context is built, because the expected lines are logged during
    // discovery.
    LogCapture logs;
    auto context = make(c.devices);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(device_order(*context), c.want);
    // A count of exactly 1 also catches a message that is logged twice.
    for (const std::string& line : c.logs) EXPECT_EQ(logs.count(line), 1) << line << logs.text();
  }
}

// Two ports on the same rail compete in each case, and the log must name the winner as primary and
// the other as backup.
TEST_F(RdmaContextTest, RailPrimariesPreferHigherGidThenLowerPort) {
  struct Case {
    const char* name;
    std::vector<FakeVerbs::DeviceSpec> devices;
    const char* primary;  // "dev=<name> port=<port>" of rail 0's primary
    const char* backup;
    int gid_index;  // of the primary
  };
  // Names outside the mlx5_<n> form sit on rail 0.
  const Case cases[] = {
      {"higher_gid_wins",
       {device("roce_a", {port({1})}), device("roce_b", {port({2, 3})})},
       "dev=roce_b port=1",
       "dev=roce_a port=1",
       3},
      {"lower_port_wins",
       {device("roce_a", {port({1}), port({1})})},
       "dev=roce_a port=1",
       "dev=roce_a port=2",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto context = make(c.devices);
    ASSERT_NE(context, nullptr);
    std::shared_ptr<NetDev> primary = context->get_rail_dev(0);
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(absl::StrCat("dev=", primary->name(), " port=", primary->port_num()), c.primary);
    // For the first case this also pins the choice within a port: roce_b has mapped entries at 2
    // and 3, and the greater index is taken.
    EXPECT_EQ(primary->gid_index(), c.gid_index);
    const std::string prefix = "RDMA rail device registered: ";
    EXPECT_EQ(logs.count(absl::StrCat(prefix, c.primary, " rail_id=0 role=primary")), 1)
        << logs.text();
    EXPECT_EQ(logs.count(absl::StrCat(prefix, c.backup, " rail_id=0 role=backup")), 1)
        << logs.text();
  }
}

// A device that fails to close must fail the whole creation, unlike a failed open or query, which
// costs one device or port.
TEST_F(RdmaContextTest, DeviceCloseFailureFailsCreation) {
  // A device closed after its ports were read, and a candidate closed again after the recheck
  // found no usable GID on it.
  FakeVerbs::DeviceSpec closing_after_discovery = device("mlx5_0", {port({1})});
  // The very first close fails, which is the one at the end of the first pass over the device.
  closing_after_discovery.close_fails = true;
  FakeVerbs::PortSpec gid_gone = port({1});
  gid_gone.gid_queries_answered = 3;
  FakeVerbs::DeviceSpec closing_after_recheck = device("mlx5_0", {gid_gone});
  // The close in the first pass succeeds and the second one fails. That second close is reached
  // because the GID answers have run out by the recheck, so the candidate is rejected and closed
  // through its `NetDev`.
  closing_after_recheck.closes_before_failure = 1;
  const struct {
    const char* name;
    FakeVerbs::DeviceSpec device;
  } cases[] = {{"after_discovery", closing_after_discovery},
               {"after_recheck", closing_after_recheck}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second adapter is healthy, which shows that a usable device does not turn the failure
    // into a partial success.
    fake_.set_devices({c.device, device("mlx5_1", {port({1})})});
    auto context = RdmaContext::create({});
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.status().code(), absl::StatusCode::kInternal);
    EXPECT_NE(context.status().message().find("-4"), std::string::npos) << context.status();
  }
}

// Covers an empty context, the choice by key, the choice by rail and an unknown device name.
TEST_F(RdmaContextTest, BestDeviceForHostMemory) {
  auto empty = make({});
  LogCapture logs;
  EXPECT_EQ(empty->get_best_dev(0, 0, -1, "w"), nullptr);
  EXPECT_EQ(logs.count("No RDMA net devices available when selecting best device for dev_type=0 "
                       "dev_id=0 rail_id=-1"),
            1);

  auto context = make({device("mlx5_0", {port({1})}), device("mlx5_1", {port({1})}),
                       device("mlx5_2", {port({1})})});
  for (const char* key : {"a", "layer.0.weight", "z"}) {
    std::shared_ptr<NetDev> first = context->get_best_dev(0, -1, -1, key);
    ASSERT_NE(first, nullptr);
    // Compares repeated answers with each other and names no expected device, since the value of
    // `std::hash` depends on the standard library.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(context->get_best_dev(0, -1, -1, key), first) << key;
  }
  // An explicit rail goes to its primary and the key is not used. Rail 7 has no device, and the
  // answer is null instead of some other rail's device.
  EXPECT_EQ(context->get_best_dev(0, -1, 2, "k")->name(), "mlx5_2");
  EXPECT_EQ(context->get_best_dev(0, -1, 7, "k"), nullptr);
  EXPECT_EQ(context->create_transport("mlx5_9"), nullptr);
  EXPECT_EQ(logs.count("failed to create transport due to cannot find dev_name: mlx5_9"), 1);
}

using testing::SysfsTree;

// Distance is measured by the shared start of the PCI paths. Five adapters and three GPUs are
// placed so that one GPU has a clear best match, one has to fall back, and one picks from several.
TEST_F(RdmaContextTest, GpuAffinityPrefersTheClosestDeviceWithTheGreatestGid) {
  SysfsTree sys;
  sys.gpu(0, "pci0000:00/0000:00:01.0");
  sys.gpu(1, "pci0000:00/0000:00:02.0");
  sys.gpu(3, "pci0000:20/0000:20:01.0");
  sys.nic("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.1");  // beside GPU 0
  sys.nic("mlx5_1", "pci0000:00/0000:00:02.0/0000:02:00.1");  // beside GPU 1, lower GID
  sys.nic("mlx5_2", "pci0000:40/0000:40:01.0/0000:41:00.0");  // three far from GPU 4
  sys.nic("mlx5_3", "pci0000:40/0000:40:02.0/0000:42:00.0");
  sys.nic("mlx5_4", "pci0000:40/0000:40:03.0/0000:43:00.0");
  // Mapped entries at 1 and 3 give GID index 3, and mlx5_1 alone stays at 1, so the closest
  // adapter of GPU 1 does not have the greatest index.
  auto context = make({device("mlx5_0", {port({1, 3})}), device("mlx5_1", {port({1})}),
                       device("mlx5_2", {port({1, 3})}), device("mlx5_3", {port({1, 3})}),
                       device("mlx5_4", {port({1, 3})})},
                      sys.root());
  ASSERT_EQ(context->devices().size(), 5u);
  // A device without a PCI path is left out of the affinity scan, so a wrongly built tree would
  // show up here rather than as puzzling nulls below.
  ASSERT_NE(context->devices()[0]->pci_path(), nullptr);

  EXPECT_EQ(name_of(context->get_gpu_affinity_dev(0)), "mlx5_0");
  // A device type other than 0 takes the same route as the direct call above and finds the device
  // already cached.
  EXPECT_EQ(name_of(context->get_best_dev(1, 0, -1, "k")), "mlx5_0");

  LogCapture logs;
  // The greatest GID index overall is 3 but mlx5_1 shares the longest path with index 1, so no
  // device meets both conditions. Closeness wins, and the only closest device is chosen as 1 % 1 =
  // 0.
  EXPECT_EQ(name_of(context->get_gpu_affinity_dev(1)), "mlx5_1");
  EXPECT_EQ(logs.count("No RDMA candidate satisfies max GID + max PCI-prefix jointly for "
                       "gpu_id=1; fallback to max-prefix candidate dev=mlx5_1"),
            1)
      << logs.text();

  // Five devices share the prefix ".../devices/pci0000:" with GPU 3; four of them have GID
  // index 3, and 3 % 4 picks the last of those.
  EXPECT_EQ(name_of(context->get_gpu_affinity_dev(3)), "mlx5_4");

  // The cache has slots 0 to 15, so 16 is the first ordinal to be refused.
  EXPECT_EQ(context->get_gpu_affinity_dev(16), nullptr);
  EXPECT_EQ(logs.count("gpu_id is out of supported range for cached affinity map: gpu_id=16 "
                       "max_supported=15"),
            1);
  EXPECT_EQ(context->get_gpu_affinity_dev(2), nullptr);  // no bridge link for GPU 2
}

TEST_F(RdmaContextTest, EqualCandidatesAreSpreadByGpuOrdinal) {
  SysfsTree sys;
  sys.gpu(1, "pci0000:00/0000:00:01.0");
  sys.gpu(3, "pci0000:00/0000:00:02.0");
  for (int i = 0; i < 3; ++i) {
    // All three adapters sit under "pci0000:40" and both GPUs under "pci0000:00". Each pair of
    // paths therefore parts at the same character, and the adapters tie on closeness.
    sys.nic(absl::StrCat("mlx5_", i),
            absl::StrCat("pci0000:40/0000:40:0", i, ".0/0000:4", i, ":00.0"));
  }
  auto context = make(
      {device("mlx5_0", {port({1})}), device("mlx5_1", {port({1})}), device("mlx5_2", {port({1})})},
      sys.root());
  // Three equally close devices with equal GID indexes: GPU 1 gets the second, GPU 3 the first
  // (3 % 3); concurrent first lookups agree.
  std::vector<std::shared_ptr<NetDev>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Even threads ask for GPU 1 and odd ones for GPU 3, so four threads race for each cache slot.
    // Each thread writes its own element of `seen`, which is read after the joins, so the vector
    // needs no lock.
    threads.emplace_back([&, t] { seen[t] = context->get_gpu_affinity_dev(t % 2 == 0 ? 1 : 3); });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(name_of(seen[t]), t % 2 == 0 ? "mlx5_1" : "mlx5_0") << t;
  }
}

}  // namespace
}  // namespace marrowgate::communicator::transport
