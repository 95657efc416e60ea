// The peer loader against a second communicator on 127.0.0.1: the producer registers an
// artifact's host bytes as keys, the reader pulls them through the loader and the pump.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/thread_pool_executor.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/loaders/p2p_loader.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sinks/testing/host_memory_sink.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "core/store/materialization/dataplane/sources/remote_key_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

namespace fs = std::filesystem;
using communicator::engine::Communicator;
using communicator::engine::testing::loopback_config;
using communicator::engine::testing::loopback_pools;
using communicator::engine::testing::random_key;
using loader::testing::make_test_dir;
using loader::testing::pattern_bytes;
using loader::testing::write_file;

// Passed to loopback_pools for each communicator made here, so producer and reader run with the
// same value.
constexpr uint64_t kSlice = 256 << 10;

// Each call makes an independent communicator, so producer and reader are two separate ends inside
// one process. The RDMA settings go into the config before the constructor receives it. The
// failure check is an EXPECT because a function that returns a value cannot use ASSERT.
std::shared_ptr<Communicator> communicator_on_loopback(bool rdma = false) {
  auto config = loopback_config(4, 4);
  if (rdma) {
    config.set_enable_rdma(true);
    config.mutable_rdma()->set_qp_count(1);
    config.mutable_rdma()->set_outstanding_wr(64);
  }
  auto comm = std::make_shared<Communicator>(config, loopback_pools(4, 4, kSlice), 0);
  // No fixed port is asked for; PeerProducer::options reads the actual one back with local_port().
  EXPECT_TRUE(comm->init("127.0.0.1", 0, -1).ok());
  return comm;
}

// The producer daemon: the artifact's host bytes registered as keys of the given sizes.
struct PeerProducer {
  // Fills `bytes` completely before registering anything, because each key is registered by raw
  // address into that string. Resizing or replacing `bytes` afterwards would leave the registered
  // addresses dangling.
  explicit PeerProducer(std::vector<uint64_t> key_sizes, bool rdma = false)
      : comm(communicator_on_loopback(rdma)) {
    sizes = std::move(key_sizes);
    uint64_t total = 0;
    for (uint64_t s : sizes) total += s;
    bytes = pattern_bytes(total, 5);
    uint64_t at = 0;
    for (uint64_t s : sizes) {
      // Keys lie back to back in artifact order. With sizes 700001, 500009 and 300007 they start
      // at 0, 700001 and 1200010, and `keys` and `sizes` stay parallel, as the loader's options
      // require.
      keys.push_back(random_key("art-"));
      EXPECT_TRUE(comm->register_tensor(keys.back(), reinterpret_cast<uint64_t>(bytes.data() + at),
                                        s, 0, 0, {})
                      .ok());
      at += s;
    }
  }

  // Describes this producer the way a reader needs it. The endpoint ids stay empty, so a test that
  // wants read plans over RDMA has to set them itself. The budget of 60 s is generous; the timeout
  // test over RDMA replaces it with a short one.
  P2PLoader::Options options(std::shared_ptr<loader::IRemoteTensorReader> reader) const {
    P2PLoader::Options o;
    o.total_size = bytes.size();
    o.producer_host = "127.0.0.1";
    o.producer_port = static_cast<uint16_t>(comm->local_port());
    o.memory_keys = keys;
    o.buffer_sizes = sizes;
    o.request_budget_ms = 60000;
    o.artifact_id = "mi2:peer-art";
    o.communicator = std::move(reader);
    return o;
  }

  std::shared_ptr<Communicator> comm;
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;
  std::string bytes;
};

// Builds a fresh staging pool and executor for each pump. The locals are destroyed in reverse
// order, so the keep-alive token is released before the executor it refers to, and the adapter
// goes before its buffer.
absl::Status peer_pump(loader::SeekableSource& source, loader::PositionedSink& sink,
                       const std::vector<loader::ByteRange>& ranges) {
  auto buffer = common::memory::testing::make_test_buffer(4);
  loader::StreamingBufferAdapter pool(buffer);
  common::CpuThreadPoolExecutor executor(2, std::make_shared<common::NamedThreadFactory>("p2p"));
  auto keep_alive = common::Executor::get_keep_alive_token(&executor);
  return loader::pump_ranges(source, sink, pool, ranges.data(), ranges.size(), 2, keep_alive);
}

TEST(P2PLoaderPeerTest, ReadsThreeOddKeysIntoHostMemoryAndGpuStorages) {
  // The keys end at 3145735, 4194298 and 4198397, so no key boundary falls on a round offset. One
  // loader serves all three blocks below, and each block opens a source of its own.
  const PeerProducer producer({(3 << 20) + 7, (1 << 20) - 13, 4099});
  auto reader = std::make_shared<loader::CommunicatorRemoteReader>(communicator_on_loopback());
  P2PLoader loader(producer.options(reader));
  const uint64_t total = producer.bytes.size();
  {
    SCOPED_TRACE("host memory");
    auto source = loader.open_source();
    ASSERT_TRUE(source.ok()) << source.status();
    loader::testing::HostMemorySink sink(total);
    absl::Status pumped = peer_pump(**source, sink, {{0, total}});
    ASSERT_TRUE(pumped.ok()) << pumped;
    EXPECT_TRUE(sink.bytes == producer.bytes);
  }
  {
    // Without RDMA the direct writes are reads straight into the sink's windows (cut inside and
    // across keys), and no staging chunk is used.
    SCOPED_TRACE("host windows");
    auto source = loader.open_source();
    ASSERT_TRUE(source.ok());
    loader::testing::DirectHostMemorySink sink(total, 777777);
    loader::PumpStats stats;
    auto buffer = common::memory::testing::make_test_buffer(4);
    loader::StreamingBufferAdapter pool(buffer);
    common::CpuThreadPoolExecutor executor(2, std::make_shared<common::NamedThreadFactory>("p2p"));
    auto keep_alive = common::Executor::get_keep_alive_token(&executor);
    const loader::ByteRange all{0, total};
    absl::Status pumped = loader::pump_ranges(**source, sink, pool, &all, 1, 2, keep_alive, &stats);
    ASSERT_TRUE(pumped.ok()) << pumped;
    // Matching bytes alone would also result from a staged copy; a plan count of at least one
    // shows that the sink was asked for its windows. The byte count then has to equal the total,
    // so nothing was counted twice or left out.
    EXPECT_GE(sink.plans, 1);
    EXPECT_EQ(stats.bytes, total);
    EXPECT_TRUE(sink.bytes == producer.bytes);
  }
  {
    SCOPED_TRACE("three simulated GPU storages");
    // Stops before any allocation unless the simulated CUDA backend is in use.
    ASSERT_TRUE(cuda::is_fake_backend());
    // The lengths are 1048576, 2097153 and 1052668, which add up to the total. The last storage
    // starts at 3145729, six bytes before the first key ends, so it takes bytes from all three
    // keys.
    const std::vector<uint64_t> lengths = {1 << 20, (2 << 20) + 1, total - (3 << 20) - 1};
    std::vector<std::shared_ptr<common::memory::GpuDeviceMemory>> memories;
    loader::TargetLayoutGpuSink::Config config;
    std::vector<loader::ByteRange> ranges;
    uint64_t at = 0;
    for (uint64_t length : lengths) {
      auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
      ASSERT_TRUE(memory->allocate(length, 0).ok());
      // The sink's config holds a raw device pointer, while `memories` owns the allocation until
      // the bytes are read back. The pointer is taken before the move, which leaves `memory` null.
      config.storages.push_back({memory->device_ptr, length});
      memories.push_back(std::move(memory));
      // One range per storage, so no range crosses from one allocation into the next.
      ranges.push_back({at, length});
      at += length;
    }
    loader::TargetLayoutGpuSink sink(std::move(config));
    auto source = loader.open_source();
    ASSERT_TRUE(source.ok());
    absl::Status pumped = peer_pump(**source, sink, ranges);
    ASSERT_TRUE(pumped.ok()) << pumped;
    // The storages are appended in the order in which they were laid out, so `out` is the artifact
    // in its original byte order.
    std::string out;
    for (const auto& memory : memories) {
      std::string part(memory->size, '\0');
      ASSERT_TRUE(
          cuda::memcpy(part.data(), memory->device_ptr, part.size(), cuda::cudaMemcpyDeviceToHost)
              .ok());
      out += part;
    }
    EXPECT_TRUE(out == producer.bytes);
  }
}

TEST(P2PLoaderPeerTest, FallbackCompletesAfterTheProducerUnregistersAKey) {
  auto meters = common::otel::testing::process_recording_meter_provider();
  // The recording provider serves the whole process, so measurements from earlier tests may be
  // present. This count is the baseline from which the loop at the end starts.
  const size_t measured = meters->measurements("mw_fallback_chunks_total").size();
  const PeerProducer producer({700001, 500009, 300007});
  const uint64_t total = producer.bytes.size();
  const fs::path dir = make_test_dir("p2p_peer_fallback");
  // Rounds up so that twelve partitions cover everything. The total of 1500017 gives 125002 bytes
  // per partition, and the last one holds the remaining 124995.
  const uint64_t part = (total + 11) / 12;
  for (uint64_t i = 0; i < 12; ++i) {
    // substr shortens the last partition by itself, but it throws when its start lies past the
    // end. The min keeps the start in range for totals too small to fill twelve partitions.
    write_file(dir / absl::StrCat("tensor.data_", i),
               producer.bytes.substr(std::min(total, i * part), part));
  }
  auto reader = std::make_shared<loader::CommunicatorRemoteReader>(communicator_on_loopback());
  P2PLoader::Options o = producer.options(reader);
  // Naming a directory makes open_source try to pair the peer with the partitions in a mux source
  // instead of returning the plain wrapper.
  o.fallback_replica_dir = dir.string();
  P2PLoader loader(std::move(o));
  auto source = loader.open_source();
  ASSERT_TRUE(source.ok());

  // The first key arrives from the peer; then the producer withdraws the second, and the whole
  // artifact is pumped: key 1 comes from the partitions, the others from the peer.
  std::string first(producer.sizes[0], '\0');
  ASSERT_EQ(*(*source)->read_at(0, first.data(), first.size()), first.size());
  EXPECT_TRUE(first == producer.bytes.substr(0, first.size()));
  // From here on the peer cannot serve bytes 700001 to 1200010, while the keys on either side stay
  // registered.
  ASSERT_TRUE(producer.comm->unregister_tensor(producer.keys[1]).ok());
  loader::testing::HostMemorySink sink(total);
  absl::Status pumped = peer_pump(**source, sink, {{0, total}});
  ASSERT_TRUE(pumped.ok()) << pumped;
  EXPECT_TRUE(sink.bytes == producer.bytes);
  // The artifact would look the same whichever side delivered it, so the recorded reasons are the
  // evidence that the partitions stepped in. Each comparison adds 1 when it holds, and both
  // reasons must occur at least once.
  int primary_error = 0, short_read = 0;
  const auto all = meters->measurements("mw_fallback_chunks_total");
  for (size_t i = measured; i < all.size(); ++i) {
    const std::string reason = common::otel::testing::attribute_string(all[i].attributes, "reason");
    primary_error += reason == "primary_error";
    short_read += reason == "short_read";
  }
  EXPECT_GE(primary_error, 1);
  EXPECT_GE(short_read, 1);
}

// A listener on 127.0.0.1 that accepts connections and never answers.
class SilentPeer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The thread starts last, once the listener is ready and `port_` is set.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        // Blocks until a client connects or the listener is shut down; a failed accept ends the
        // thread. Accepted sockets are kept open, since closing one would show the client an ended
        // connection instead of silence.
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.push_back(c);
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread may still be appending to `accepted_` until this returns, so the loop that closes
    // those sockets has to come after it.
    accepter_.join();
    for (int c : accepted_) ::close(c);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepter_;
  std::vector<int> accepted_;  // touched by the accepter only, until it is joined
};

TEST(P2PLoaderPeerTest, ASilentPeerTimesOutAfterTheBudget) {
  SilentPeer peer;
  auto reader = std::make_shared<loader::CommunicatorRemoteReader>(communicator_on_loopback());
  // Drives the remote source directly, without the loader and its wrapper, so that the budget and
  // the wait slice are both set in the test.
  loader::RemoteKeySource::Options o;
  o.communicator = reader;
  o.memory_keys = {random_key("art-")};
  o.buffer_sizes = {4096};
  o.total_size = 4096;
  o.producer_host = "127.0.0.1";
  o.producer_port = peer.port();
  // The budget is deliberately shorter than one wait slice: the read has to cut its wait to the
  // 1000 ms that are left. A wait for the full slice would break the upper bound below.
  o.request_budget_ms = 1000;
  o.wait_slice_ms = 5000;
  o.artifact_id = "mi2:silent";
  loader::RemoteKeySource source(std::move(o));
  // A recognisable fill, so that a byte written in spite of the failure would show in the last
  // check.
  std::string dst(4096, '\xaa');
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<uint64_t> n = source.read_at(0, dst.data(), dst.size());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(n.status().code(), absl::StatusCode::kDeadlineExceeded) << n.status();
  // Leaves 100 ms of tolerance below the budget, while still ruling out an immediate failure such
  // as a refused connection.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));  // the budget, not the 5 s slice
  // The same source is asked again after its budget has run out, and has to report the deadline
  // once more.
  n = source.read_at(0, dst.data(), dst.size());
  EXPECT_EQ(n.status().code(), absl::StatusCode::kDeadlineExceeded) << n.status();
  EXPECT_EQ(dst, std::string(4096, '\xaa'));
}

// Both daemons on the simulated verbs device, with one adapter each.
communicator::misc::testing::FakeVerbs& install_rdma_device() {
  communicator::misc::testing::FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  auto& fake = communicator::misc::testing::FakeVerbs::install();
  fake.set_devices({{"mlx5_0", {port}}});
  return fake;
}

// Over RDMA the pump hands the sink's windows to the peer: each batch goes out as one read plan
// whose READs land in the windows (cut inside keys and across key ends), and a single range is
// read key segment by key segment into its window.
TEST(P2PLoaderPeerTest, DirectWritesOverRdmaLandInTheSinksWindows) {
  install_rdma_device();
  const PeerProducer producer({(1 << 20) + 7, 300007, 4099}, /*rdma=*/true);
  auto reader = std::make_shared<loader::CommunicatorRemoteReader>(communicator_on_loopback(true));
  P2PLoader::Options o = producer.options(reader);
  o.local_endpoint_id = "node-reader";  // a batch goes as a read plan only between named ends
  o.remote_endpoint_id = "node-producer";
  P2PLoader loader(std::move(o));
  const uint64_t total = producer.bytes.size();
  auto source = loader.open_source();
  ASSERT_TRUE(source.ok()) << source.status();
  ASSERT_TRUE((*source)->supports_direct_write());
  // The wrapper answers true to supports_direct_write on either route, so that check does not tell
  // them apart. A batch size of 0 does: the wrapper returns it when the remote source has direct
  // writes of its own, and at least 8 otherwise.
  EXPECT_EQ((*source)->direct_write_batch_windows(), 0u);  // no lanes to spread over
  {
    SCOPED_TRACE("batches as read plans");
    // The capture has to exist before the pump runs. A fall back to single reads would still
    // deliver the right bytes, so the absence of both log messages is what shows that the batches
    // stayed read plans.
    common::memory::testing::LogCapture logs;
    loader::testing::DirectHostMemorySink sink(total, 200000);
    absl::Status pumped = peer_pump(**source, sink, {{0, total}});
    ASSERT_TRUE(pumped.ok()) << pumped;
    EXPECT_GE(sink.plans, 1);
    EXPECT_TRUE(sink.bytes == producer.bytes);
    EXPECT_EQ(logs.count("falling back to per-op"), 0) << logs.text();
    EXPECT_EQ(logs.count("fallback to per-op read_tensor"), 0) << logs.text();
  }
  {
    SCOPED_TRACE("one range over two windows and three keys");
    // The first window holds 1048573 bytes and ends 10 bytes before the first key does. The second
    // therefore takes those 10 bytes, then the keys of 300007 and 4099 bytes, 304116 in all.
    std::string first(producer.sizes[0] - 10, '\x11');
    std::string second(total - first.size(), '\x22');
    loader::DirectWriteGrant grant;
    grant.windows.push_back({0, reinterpret_cast<uint8_t*>(first.data()), first.size()});
    grant.windows.push_back(
        {first.size(), reinterpret_cast<uint8_t*>(second.data()), second.size()});
    // Asks for 100 bytes more than the artifact, and than both windows together, can hold. The
    // result is the count up to the artifact's end, not an error.
    absl::StatusOr<uint64_t> n = (*source)->direct_write(0, 0, total + 100, grant);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, total);
    EXPECT_TRUE(first + second == producer.bytes);
  }
}

// A READ posted to the peer and not executed when the budget runs out is flushed before the
// direct write returns DeadlineExceeded: nothing lands in the window afterwards, and a later
// source reads the bytes over a fresh channel.
TEST(P2PLoaderPeerTest, AnRdmaDirectWritePastItsBudgetLeavesTheWindowUntouched) {
  auto& fake = install_rdma_device();
  const PeerProducer producer({65536}, /*rdma=*/true);
  auto reader = std::make_shared<loader::CommunicatorRemoteReader>(communicator_on_loopback(true));
  P2PLoader::Options o = producer.options(reader);
  o.local_endpoint_id = "node-reader";
  o.remote_endpoint_id = "node-producer";
  o.request_budget_ms = 500;
  std::string window(65536, '\xaa');
  loader::DirectWriteGrant grant;
  grant.windows.push_back({0, reinterpret_cast<uint8_t*>(window.data()), window.size()});
  // Set before the source is opened, so the READ of the batch below is posted but cannot complete
  // within the 500 ms budget.
  fake.hold_reads(true);
  {
    // The loader gets a copy of `o`, which is needed again below with a longer budget. Loader and
    // source are both gone before the hold is lifted.
    P2PLoader loader(o);
    auto source = loader.open_source();
    ASSERT_TRUE(source.ok());
    const loader::DirectWriteOp op{0, 0, window.size()};
    absl::StatusOr<uint64_t> n = (*source)->batched_direct_write(&op, 1, grant);
    EXPECT_EQ(n.status().code(), absl::StatusCode::kDeadlineExceeded) << n.status();
    EXPECT_EQ(fake.held_reads(), 0);  // the queue pair went, and its READs with it
  }
  fake.hold_reads(false);
  // Releasing comes before the window is compared, because a READ still waiting would land at this
  // point. A count of 0 means that none was left.
  EXPECT_EQ(fake.release_reads(), 0);
  EXPECT_EQ(window, std::string(65536, '\xaa'));

  // A loader's options are fixed at construction, so the longer budget needs a new loader. The
  // grant can be used again because `window` has not been resized and its address still holds.
  o.request_budget_ms = 60000;
  P2PLoader loader(o);
  auto source = loader.open_source();
  ASSERT_TRUE(source.ok());
  absl::StatusOr<uint64_t> n = (*source)->direct_write(0, 0, window.size(), grant);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_TRUE(window == producer.bytes);
}

}  // namespace
}  // namespace marrowgate::store
