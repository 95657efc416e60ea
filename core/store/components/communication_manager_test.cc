/*
 * Runs the manager over loopback sockets, with host memory, simulated GPU memory and, in the last
 * test, a simulated RDMA adapter. start() brings a manager up with small pools, Buffer supplies
 * patterned memory, and Peer reads it back through a second communicator, using nothing but a key
 * and the manager's port. Failures are provoked with a port that is already held or with a bad
 * entry behind a good one. Log lines and the engine's tensor count then show what was done and
 * what was taken back.
 */
#include "core/store/components/communication_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_test_peer.h"
#include "core/communicator/misc/communicator_config_defaults.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/read_request.h"
#include "core/cuda/cuda_backend.h"
#include "gtest/gtest.h"

namespace marrowgate::store::components {
namespace {

using common::memory::testing::LogCapture;
using communicator::engine::Communicator;
using communicator::engine::testing::fill_pattern;
using communicator::engine::testing::first_mismatch;
using communicator::engine::testing::loopback_config;
using communicator::engine::testing::loopback_pools;
using communicator::transport::ReadResult;
using View = CommunicationManager::StableBackedSourceView;

// 64 KiB, or 65536 bytes, in place of the 16 MiB and 4 MiB slices of the built-in pools, so that a
// manager and a peer can be started cheaply in each test.
constexpr uint64_t kSlice = 64 << 10;

// The defaults are filled in here because initialize_with_pools() hands the configuration to the
// engine as it stands.
marrowgate::communicator::v1::CommunicatorConfig small_config() {
  auto config = loopback_config(/*lanes=*/2, /*buffers_per_flow=*/4);
  communicator::fill_communicator_defaults(&config);
  return config;
}

// A registered buffer's key, "buffer_<call>_<index>_<address>_<32 lower-case hex digits>", in
// its parts; nothing when the key has another form.
// A loopback port that a listener of the test holds; -1 with the port 0 when none was had.
int hold_loopback_port(uint16_t* port) {
  *port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind() choose a free one. getsockname() then writes the chosen address
  // back into `addr`, which is why the port is read from there at the end.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The chain stops at the first failure, so bind(), listen() and getsockname() do not run on a
  // socket that could not be opened.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  // The descriptor now belongs to the caller, and the port stays taken until the caller closes it.
  return fd;
}

// The parts stay text, without the "buffer" prefix, so that tests can compare them with
// std::to_string() and with each other.
struct KeyParts {
  std::string call, index, address, random;
};
// "buffer_7_0_4096_" followed by 32 digits splits at the underscores into five parts and gives
// call "7", index "0", address "4096" and the digits as random.
std::optional<KeyParts> key_parts(const std::string& key) {
  const std::vector<std::string> parts = absl::StrSplit(key, '_');
  // The test for empty text is needed because find_first_not_of() finds nothing in it, so that a
  // key such as "buffer__0_4096_..." would otherwise pass.
  auto all_of = [](const std::string& text, const char* alphabet) {
    return !text.empty() && text.find_first_not_of(alphabet) == std::string::npos;
  };
  // The count is tested first, which makes the fixed indices up to parts[4] valid below.
  if (parts.size() != 5 || parts[0] != "buffer") return std::nullopt;
  for (size_t i = 1; i < 4; ++i) {
    if (!all_of(parts[i], "0123456789")) return std::nullopt;
  }
  // Both conditions matter: the alphabet alone would accept a shorter random part, and the length
  // alone would accept upper-case or other characters.
  if (parts[4].size() != 32 || !all_of(parts[4], "0123456789abcdef")) return std::nullopt;
  return KeyParts{parts[1], parts[2], parts[3], parts[4]};
}

// The pools are built for the same 2 lanes and 4 buffers as small_config(). Port 0 lets the system
// choose, so tests find the real number in manager.port().
absl::Status start(CommunicationManager& manager, uint16_t port = 0) {
  return manager.initialize_with_pools("127.0.0.1", port, small_config(),
                                       loopback_pools(2, 4, kSlice));
}

// Memory in host memory or on simulated GPU 0, filled with pattern `seed`.
struct Buffer {
  // Failures are reported with EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  Buffer(uint64_t bytes, bool gpu, uint32_t seed) : bytes(bytes), gpu(gpu) {
    if (gpu) {
      // The allocation goes to the calling thread's current device, so device 0 is selected first.
      EXPECT_TRUE(cuda::set_device(0).ok());
      EXPECT_TRUE(cuda::malloc(&ptr, bytes).ok());
    } else {
      // `ptr` points into the vector's storage, so `host` must not be resized after this.
      host.resize(bytes);
      ptr = host.data();
    }
    fill_pattern(data(), bytes, seed);
  }
  // Host memory is released with the vector; only a GPU allocation has to be given back by hand.
  ~Buffer() {
    if (gpu) {
      EXPECT_TRUE(cuda::free(ptr).ok());
    }
  }
  uint8_t* data() { return static_cast<uint8_t*>(ptr); }  // host-addressable in both cases
  uint64_t address() const { return reinterpret_cast<uint64_t>(ptr); }

  uint64_t bytes;
  bool gpu;
  void* ptr = nullptr;
  std::vector<uint8_t> host;
};

// A second communicator on 127.0.0.1 that reads what the manager registered.
struct Peer {
  // The peer has its own pools and a port of its own choice, so a read has to pass through the
  // manager's listener and cannot take a shortcut through shared state.
  Peer() : comm(loopback_config(2, 4), loopback_pools(2, 4, kSlice), 0) {
    EXPECT_TRUE(comm.init("127.0.0.1", 0, -1).ok());
  }
  // The size of `into` is also the length asked for, so the caller sizes it to the whole buffer
  // beforehand.
  ReadResult read(const std::string& key, uint16_t port, std::vector<uint8_t>& into) {
    auto future = comm.read_tensor(key, reinterpret_cast<uint64_t>(into.data()), into.size(), 0, 0,
                                   "127.0.0.1", port, 0);
    // Without a limit, get() would block the test run on a read that hangs. CHECK ends the process
    // after 60 seconds; ASSERT is not available in a function that returns a value.
    CHECK(future.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
    return future.get();
  }
  Communicator comm;
};

TEST(CommunicationManagerTest, BeforeInitialisationOnlyDeactivationSucceeds) {
  CommunicationManager manager;
  EXPECT_FALSE(manager.initialized());
  EXPECT_EQ(manager.engine(), nullptr);
  EXPECT_EQ(manager.communicator(), nullptr);
  // The default view has address 0 and would be refused on a started manager as well. Getting
  // FailedPrecondition for it shows that readiness is tested before the arguments.
  const absl::Status refusals[] = {
      manager.register_buffers({4096}, {8}, -1).status(),
      manager.register_stable_backed_source_views({View{}}).status(),
      manager.activate_stable_local_backing({}, std::make_shared<int>(1)),
  };
  for (const absl::Status& status : refusals) {
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(), "Communication engine not initialized");
  }
  EXPECT_TRUE(manager.deactivate_stable_local_backing("region-1").ok());
}

TEST(CommunicationManagerTest, StartsOnTheGivenHostAndPublishesItsCommunicator) {
  // Declared before the start, so that the line logged during it is captured.
  LogCapture log;
  CommunicationManager manager;
  ASSERT_TRUE(start(manager).ok());
  EXPECT_TRUE(manager.initialized());
  ASSERT_NE(manager.port(), 0);
  EXPECT_EQ(manager.port(), manager.engine()->local_port());
  // Both accessors must lead to the same engine: one returns the start-up pointer, the other the
  // copy published under the mutex.
  EXPECT_EQ(manager.communicator(), manager.engine());
  EXPECT_FALSE(manager.engine()->rdma_enabled());
  EXPECT_EQ(log.count(absl::StrCat("Communication engine (config+pools) initialized on 127.0.0.1:",
                                   manager.port())),
            1);
}

TEST(CommunicationManagerTest, AFailedStartLeavesItUninitialisedAndItMayStartAgain) {
  uint16_t taken = 0;
  // A second listener cannot open on this port while the descriptor is open, which makes the start
  // below fail.
  const int fd = hold_loopback_port(&taken);
  ASSERT_GE(fd, 0);
  LogCapture log;
  CommunicationManager manager;
  const absl::Status failed = start(manager, taken);
  EXPECT_EQ(failed.code(), absl::StatusCode::kInternal);
  EXPECT_FALSE(manager.initialized());
  EXPECT_EQ(manager.engine(), nullptr);
  EXPECT_EQ(manager.communicator(), nullptr);
  EXPECT_EQ(log.count(absl::StrCat("Failed to initialize communication engine (config+pools): ",
                                   failed.ToString())),
            1)
      << log.text();
  // Empty vectors would succeed on a started manager, so this code can only come from the
  // readiness test.
  EXPECT_EQ(manager.register_buffers({}, {}, -1).status().code(),
            absl::StatusCode::kFailedPrecondition);

  // The same manager object is used again, now with port 0. The held port plays no part any more,
  // and start_() builds a fresh engine in place of the dropped one.
  ASSERT_TRUE(start(manager).ok());
  EXPECT_TRUE(manager.initialized());
  EXPECT_NE(manager.communicator(), nullptr);
  ::close(fd);
}

// The built-in start builds its own 576 MiB + 16 MiB of staging pools: the only test that does.
// A first try on a port in use fails and leaves nothing; the second builds the built-in
// configuration and pools.
TEST(CommunicationManagerTest, InitializeBuildsTheBuiltInConfigurationAndPools) {
  uint16_t taken = 0;
  const int fd = hold_loopback_port(&taken);
  ASSERT_GE(fd, 0);

  LogCapture log;
  CommunicationManager manager;
  // The descriptor has to stay open during this call. It can be closed directly afterwards because
  // the second attempt asks for port 0.
  const absl::Status failed = manager.initialize("127.0.0.1", taken, false);
  ::close(fd);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(manager.initialized());
  EXPECT_EQ(manager.engine(), nullptr);
  // The colon follows "engine" at once, since initialize() passes an empty suffix where the other
  // entry point passes " (config+pools)".
  EXPECT_EQ(log.count(absl::StrCat("Failed to initialize communication engine: ",
                                   failed.ToString())),
            1)
      << log.text();

  ASSERT_TRUE(manager.initialize("127.0.0.1", 0, /*enable_rdma=*/false).ok());
  ASSERT_NE(manager.port(), 0);
  // initialize() does not set the connection count, so 8 comes from the filled-in defaults, while
  // 4 buffers and 30 seconds are its own values. A new default would change the GPU pool below
  // too: 10 connections would give (10 + 1) * 4 = 44 slices.
  EXPECT_EQ(manager.engine()->tcp_conn_count(), 8);
  EXPECT_EQ(manager.engine()->settings().buffers_per_flow, 4);
  EXPECT_EQ(manager.engine()->settings().staging_wait_timeout, absl::Seconds(30));
  const communicator::engine::CommunicatorTestPeer peer(*manager.engine());
  ASSERT_NE(peer.gpu_pool(), nullptr);
  ASSERT_NE(peer.cpu_pool(), nullptr);
  EXPECT_EQ(peer.gpu_pool()->total_slices(), 36u);  // (8 connections + 1) x 4 buffers
  EXPECT_EQ(peer.gpu_pool()->chunk_size(), uint64_t{16} << 20);
  // The CPU pool does not grow with the number of connections; its 4 slices are the buffers of one
  // flow.
  EXPECT_EQ(peer.cpu_pool()->total_slices(), 4u);
  EXPECT_EQ(peer.cpu_pool()->chunk_size(), uint64_t{4} << 20);
  EXPECT_FALSE(peer.preregisters_gpu_pool());  // RDMA off
  EXPECT_FALSE(peer.preregisters_cpu_pool());
  EXPECT_EQ(
      log.count(absl::StrCat("Communication engine initialized on 127.0.0.1:", manager.port())), 1);
}

TEST(CommunicationManagerTest, RegisteredBuffersAreReadByteExactByAPeer) {
  CommunicationManager manager;
  ASSERT_TRUE(start(manager).ok());
  // Each size ends in a partial slice, measured in kSlice: 100003 bytes are one slice and 34467
  // bytes, the second buffer is three slices and 7 bytes, the GPU buffer one slice and a single
  // byte. Different seeds make data from the wrong buffer show up as a mismatch.
  Buffer a(100003, false, 1), b(3 * kSlice + 7, false, 2), g(kSlice + 1, true, 3);

  // Both buffers go through one call, so their keys carry the same call number with the indices 0
  // and 1.
  auto host = manager.register_buffers({a.address(), b.address()}, {a.bytes, b.bytes}, -1);
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_EQ(host->total_bytes, a.bytes + b.bytes);
  EXPECT_EQ(host->location_kind, 0);
  EXPECT_EQ(host->device_id, -1);
  EXPECT_FALSE(host->is_gpu);
  EXPECT_EQ(host->addresses, (std::vector<uint64_t>{a.address(), b.address()}));
  EXPECT_EQ(host->sizes, (std::vector<uint64_t>{a.bytes, b.bytes}));
  ASSERT_EQ(host->keys.size(), 2u);

  // The manager runs without RDMA, so this registration is the one that asks for gpu_tcp_staging.
  auto gpu = manager.register_buffers({g.address()}, {g.bytes}, 0);
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  EXPECT_EQ(gpu->device_id, 0);
  EXPECT_TRUE(gpu->is_gpu);

  // Keys: call number, index, address, then 16 random bytes; the same memory registered again
  // gets a new number and new random digits.
  auto again = manager.register_buffers({a.address()}, {a.bytes}, -1);
  ASSERT_TRUE(again.ok());
  const std::optional<KeyParts> first = key_parts(host->keys[0]);
  const std::optional<KeyParts> second = key_parts(again->keys[0]);
  ASSERT_TRUE(first.has_value()) << host->keys[0];
  ASSERT_TRUE(second.has_value()) << again->keys[0];
  EXPECT_NE(first->call, second->call);
  EXPECT_EQ(first->address, std::to_string(a.address()));
  EXPECT_EQ(first->address, second->address);
  EXPECT_NE(first->random, second->random);
  EXPECT_TRUE(key_parts(host->keys[1]).has_value()) << host->keys[1];
  EXPECT_NE(host->keys[0], again->keys[0]);

  Peer peer;
  struct Read {
    std::string key;
    Buffer* buffer;
    uint32_t seed;
  };
  // The first buffer is read under its old and its new key, because registering the same memory
  // again must leave the earlier key working.
  const Read reads[] = {{host->keys[0], &a, 1},
                        {host->keys[1], &b, 2},
                        {gpu->keys[0], &g, 3},
                        {again->keys[0], &a, 1}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.seed);
    // The filler byte makes stretches that the read did not write stand out against the expected
    // pattern.
    std::vector<uint8_t> into(r.buffer->bytes, 0xEE);
    ReadResult result = peer.read(r.key, manager.port(), into);
    ASSERT_TRUE(result.status.ok()) << result.status;
    // A result equal to the size means that no byte differed; a smaller one is the position of the
    // first wrong byte.
    EXPECT_EQ(first_mismatch(into.data(), into.size(), r.seed), into.size());
  }
}

TEST(CommunicationManagerTest, AFailingBufferLeavesNoKeyBehind) {
  CommunicationManager manager;
  ASSERT_TRUE(start(manager).ok());
  Buffer good(4096, false, 5);

  // The engine names each key it registers at verbose level 1, its random part left out: the
  // failed call registered its first buffer, and took it back.
  google::SetVLOGLevel("communicator_source", 1);
  LogCapture log;
  // Only the difference counts, so the test does not depend on what the engine holds after its
  // start.
  const size_t before = manager.engine()->tensor_count();
  // The manager does not check sizes itself, so the zero is refused by the engine, at index 1,
  // when the first buffer has already been registered.
  auto failed =
      manager.register_buffers({good.address(), good.address() + 64}, {good.bytes, 0}, -1);
  // Restored straight after the call, so that the raised level does not carry over into later
  // tests.
  google::SetVLOGLevel("communicator_source", 0);
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(failed.status().message(),
            "Failed to register buffer 1: Cannot register zero-size tensor");
  // Without this line the test could pass for the wrong reason: an unchanged count would also
  // result if the first buffer had not been registered at all.
  EXPECT_EQ(log.count(absl::StrCat("register tensor: key=buffer_")), 1) << log.text();
  EXPECT_EQ(log.count(absl::StrCat("_", good.address(), "_<random>, addr=")), 1) << log.text();
  EXPECT_EQ(manager.engine()->tensor_count(), before);

  // The length check comes first; empty vectors make an empty registration.
  EXPECT_EQ(manager.register_buffers({good.address()}, {}, -1).status().message(),
            "Buffer addresses and sizes must have same length");
  auto empty = manager.register_buffers({}, {}, -1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->keys.empty());
  EXPECT_EQ(empty->total_bytes, 0u);
}

TEST(CommunicationManagerTest, ViewsAndBackingsWithoutRdma) {
  CommunicationManager manager;
  ASSERT_TRUE(start(manager).ok());
  auto keepalive = std::make_shared<int>(0);
  CommunicationManager::StableLocalBackingDescriptor backing;
  backing.region_kind = 1;
  backing.backing_id = "region-1";
  // A plain number instead of an allocation. That is enough here, as each registration below ends
  // in an error and an activation without RDMA has nothing to do.
  backing.backing_base_addr = 0x10000;
  backing.backing_bytes = 10000;
  backing.slot_bytes = 1000;
  // The invalid views below differ from this one in a single field each, so each error can be
  // traced to that field.
  const View valid{0x10000, 1000, backing, keepalive};

  struct Case {
    const char* name;
    std::vector<View> views;
    absl::StatusCode code;
    const char* message;
  };
  // The first four cases are stopped by the manager's own checks. The last one passes them and is
  // refused by the engine, whose code and message must arrive unchanged instead of being wrapped
  // as Internal.
  const Case cases[] = {
      {"none",
       {},
       absl::StatusCode::kInvalidArgument,
       "stable-backed source view registration requires at least one view"},
      {"zero_address",
       {View{0, 1000, backing, keepalive}},
       absl::StatusCode::kInvalidArgument,
       "stable-backed source view requires non-empty address range"},
      {"zero_bytes",
       {View{0x10000, 0, backing, keepalive}},
       absl::StatusCode::kInvalidArgument,
       "stable-backed source view requires non-empty address range"},
      {"without_keepalive",
       {View{0x10000, 1000, backing, nullptr}},
       absl::StatusCode::kInvalidArgument,
       "stable-backed source view requires keepalive"},
      {"valid",
       {valid},
       absl::StatusCode::kFailedPrecondition,
       "stable-backed source views require RDMA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = manager.register_stable_backed_source_views(c.views).status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
  // Without RDMA an activation has nothing to do; deactivation always succeeds.
  EXPECT_TRUE(manager.activate_stable_local_backing(backing, keepalive).ok());
  EXPECT_TRUE(manager.deactivate_stable_local_backing("region-1").ok());
  // On a started manager this call reaches the engine, so it also shows that an unknown id is
  // accepted there. Before initialisation the manager answers by itself.
  EXPECT_TRUE(manager.deactivate_stable_local_backing("never-active").ok());
}

// A view list that fails part-way takes back what it had registered: with RDMA (simulated
// adapters), a first view registers and a second one without keepalive fails the call, leaving
// no view of it registered.
TEST(CommunicationManagerTest, AViewListThatFailsPartWayLeavesNoViewRegistered) {
  communicator::misc::testing::FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // The simulated adapter has to be in place before the manager starts its engine with RDMA on.
  communicator::misc::testing::FakeVerbs::install().set_devices({{"mlx5_0", {port}}});
  auto config = small_config();
  // Set after small_config() has filled in the defaults, so these values take precedence over
  // them.
  config.set_enable_rdma(true);
  config.mutable_rdma()->set_qp_count(1);
  config.mutable_rdma()->set_outstanding_wr(64);
  CommunicationManager manager;
  ASSERT_TRUE(
      manager.initialize_with_pools("127.0.0.1", 0, config, loopback_pools(2, 4, kSlice)).ok());
  constexpr uint64_t kRegion = 1 << 20;
  // One object serves as both memory and keepalive: whoever holds the shared pointer keeps the 1
  // MiB of characters at `base` alive.
  auto region = std::make_shared<std::string>(kRegion, 'r');
  const uint64_t base = reinterpret_cast<uint64_t>(region->data());
  CommunicationManager::StableLocalBackingDescriptor backing;
  backing.region_kind = CommunicationManager::StableLocalBackingDescriptor::kHostShared;
  backing.backing_id = "region-1";
  backing.backing_base_addr = base;
  backing.backing_bytes = kRegion;
  // A slot of 65536 bytes divides the region into 16. The two views used below start at offsets 0
  // and 65536, the beginnings of the first two slots, and their 4096 bytes stay inside them.
  backing.slot_bytes = 64 << 10;
  // Comes before the registrations, since a view has to lie in a backing that is already active.
  ASSERT_TRUE(manager.activate_stable_local_backing(backing, region).ok());
  const std::shared_ptr<Communicator> engine = manager.communicator();
  ASSERT_NE(engine, nullptr);
  const size_t before = engine->tensor_count();
  const View first{base, 4096, backing, region};

  // The missing keepalive is at index 1, so the call has registered `first` by the time it fails.
  // The whole status is compared because this function passes errors on unwrapped.
  EXPECT_EQ(
      manager.register_stable_backed_source_views({first, View{base + 65536, 4096, backing, nullptr}})
          .status(),
      absl::InvalidArgumentError("stable-backed source view requires keepalive"));
  // Equal counts mean that the key of `first` was withdrawn again before the call returned.
  EXPECT_EQ(engine->tensor_count(), before);

  // The same first view with a valid second one registers both.
  absl::StatusOr<CommunicationManager::BufferRegistration> both =
      manager.register_stable_backed_source_views({first, View{base + 65536, 4096, backing, region}});
  ASSERT_TRUE(both.ok()) << both.status();
  ASSERT_EQ(both->keys.size(), 2u);
  // This also gives the earlier comparison its weight: `first` can be registered in this set-up,
  // so its absence after the failed call was the work of the clean-up.
  EXPECT_EQ(engine->tensor_count(), before + 2);
  for (const std::string& key : both->keys) EXPECT_TRUE(engine->has_tensor(key));
  // After a successful call the keys are the caller's to withdraw, and this is done before the
  // backing they refer to is deactivated.
  for (const std::string& key : both->keys) ASSERT_TRUE(engine->unregister_tensor(key).ok());
  EXPECT_TRUE(manager.deactivate_stable_local_backing("region-1").ok());
}

}  // namespace
}  // namespace marrowgate::store::components
