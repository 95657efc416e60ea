/*
 * Checks the openers and source classes of the facade against small known byte patterns, on host
 * memory, on device memory through the cuda backend, and between two communication managers on
 * loopback. Tests that need replicas share a fixture whose registry starts empty, so each test
 * adds the replicas it wants found and can also prove what happens when none is there. Bytes read
 * back are compared with the pattern that was put in. Failures are checked by exact message or by
 * status code, so rewording a message in the openers breaks tests here.
 */
#include "core/store/runtime/ingestion/facade/byte_sources.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/misc/communicator_config_defaults.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/communication_manager.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/ingestion/facade/testing/replica_fixture.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using loader::testing::pattern_bytes;

constexpr char kArtifact[] = "cgid:facade-sources";
const DeviceKey kHost = testing::host_device();
DeviceKey gpu(int32_t ordinal) { return testing::gpu_device(ordinal); }

// Reads through the positioned read_at and not through the sequential cursor. A failed read comes
// back as marked text and a short read as a shorter string, so the caller's comparison with the
// expected bytes fails in both cases and prints the reason.
std::string read_all(loader::SeekableSource& source) {
  std::string out(source.total_bytes(), '\0');
  absl::StatusOr<uint64_t> n = source.read_at(0, out.data(), out.size());
  if (!n.ok()) return "<read failed: " + std::string(n.status().message()) + ">";
  out.resize(*n);
  return out;
}

// The pattern handed to the base is what the tests compare against as bytes_, and kArtifact is the
// id under which they look up the replicas they add.
class FacadeSourcesTest : public testing::ReplicaFixture {
 protected:
  FacadeSourcesTest()
      : ReplicaFixture(pattern_bytes(2 * 4 * common::memory::testing::kTestSlice + 1000, 29),
                       kArtifact) {}
};

// The three refusals before the table pin the order of the checks: null replica, then zero size,
// then missing memory. Each call but the last breaks a later rule as well, and the earlier rule's
// message must win.
TEST_F(FacadeSourcesTest, LocalReplicaSourcesReadInPlaceAndHoldTheMemory) {
  EXPECT_EQ(make_local_replica_source(nullptr, MemoryLocation::kCpu, -1, 0).status().message(),
            "local replica source requires replica");
  // Registered but not loaded, so the replica exists while its GPU location holds no memory.
  std::shared_ptr<replica::Replica> unloaded_gpu = add(gpu(0), /*load=*/false);
  EXPECT_EQ(make_local_replica_source(unloaded_gpu, MemoryLocation::kGpu, 0, 0).status().message(),
            "local replica source requires non-zero size");
  EXPECT_EQ(make_local_replica_source(unloaded_gpu, MemoryLocation::kGpu, 0, 8).status().message(),
            "local replica GPU pointer unavailable");

  struct Case {
    const char* name;
    DeviceKey device;
    MemoryLocation location;
    const char* unavailable;
  };
  // Each row pairs a replica's device with the location that holds its bytes. The message is the
  // one for that location, since asking for one byte too many is reported in the same words as
  // having no memory at all.
  const Case cases[] = {
      {"host", kHost, MemoryLocation::kCpu, "local replica CPU pointer unavailable"},
      {"gpu", gpu(1), MemoryLocation::kGpu, "local replica GPU pointer unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<replica::Replica> r = add(c.device, /*load=*/true);
    // Never past the replica's memory.
    EXPECT_EQ(make_local_replica_source(r, c.location, c.device.device_id, bytes_.size() + 1)
                  .status()
                  .message(),
              c.unavailable);
    auto source = make_local_replica_source(r, c.location, c.device.device_id, bytes_.size());
    ASSERT_TRUE(source.ok()) << source.status();
    // Host memory can be handed out as a pointer for reading in place, whereas a GPU replica has
    // to answer null.
    EXPECT_EQ((*source)->host_data() != nullptr, c.location == MemoryLocation::kCpu);
    // A release while the source lives frees nothing under it.
    ASSERT_TRUE(r->release_memory(c.location).ok());
    // The replica has given up its memory by now, so these bytes can only come from the hold that
    // the source itself keeps.
    EXPECT_EQ(read_all(**source), bytes_);
  }
}

TEST_F(FacadeSourcesTest, BoundCanonicalSourceReadsSpansAndRefusesHolesAndOverflow) {
  // Device memory laid out as [canonical 0..100) at +0, [100..150) missing, [150..200) at +1000.
  const std::string canonical = pattern_bytes(200, 5);
  void* dev = nullptr;
  // The allocation lands on the current device, so this has to be device 2, the ordinal that the
  // spans below name.
  ASSERT_TRUE(cuda::set_device(2).ok());
  ASSERT_TRUE(cuda::malloc(&dev, 2048).ok());
  ASSERT_TRUE(cuda::memcpy(dev, canonical.data(), 100, cuda::cudaMemcpyHostToDevice).ok());
  ASSERT_TRUE(cuda::memcpy(static_cast<char*>(dev) + 1000, canonical.data() + 150, 50,
                           cuda::cudaMemcpyHostToDevice)
                  .ok());
  // Spans carry plain integer addresses. For the second one, 600 + 400 gives base + 1000, which is
  // where canonical bytes 150 to 199 were copied; a source that dropped either offset would read
  // the wrong place.
  const uint64_t base = reinterpret_cast<uint64_t>(dev);
  // The second span reaches its bytes through the mapping and storage offsets.
  const std::vector<BoundCanonicalSpan> spans = {{2, base, 0, 0, 0, 100},
                                                 {2, base, 600, 400, 150, 50}};
  auto source = make_bound_canonical_source(spans, 200);
  ASSERT_TRUE(source.ok()) << source.status();

  // want_bytes counts only for rows that expect success; a failing row is checked by its message
  // instead.
  struct Case {
    const char* name;
    uint64_t offset, length;
    absl::StatusCode want_code;
    uint64_t want_bytes;
  };
  // The total is 200, so a read of 100 at 160 is cut to 40 bytes, taken from base + 1010. A read
  // at 200 gives 0 bytes without an error. A read of 20 at 90 finds 10 covered bytes and then the
  // gap at 100, and it must fail as a whole and not return those 10 as a short read.
  const Case cases[] = {
      {"first span", 10, 50, absl::StatusCode::kOk, 50},
      {"second span clamped at the end", 160, 100, absl::StatusCode::kOk, 40},
      {"at the end", 200, 10, absl::StatusCode::kOk, 0},
      {"empty", 0, 0, absl::StatusCode::kOk, 0},
      {"into the hole", 90, 20, absl::StatusCode::kFailedPrecondition, 0},
      {"inside the hole", 120, 5, absl::StatusCode::kFailedPrecondition, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(c.length, '\0');
    absl::StatusOr<uint64_t> n = (*source)->read_at(c.offset, out.data(), c.length);
    // Comparing codes and not ok() lets the same assertion serve the rows that expect a failure.
    ASSERT_EQ(n.status().code(), c.want_code) << n.status();
    if (!n.ok()) {
      EXPECT_EQ(n.status().message(), "bound canonical source is missing byte coverage");
      continue;
    }
    ASSERT_EQ(*n, c.want_bytes);
    EXPECT_EQ(out.substr(0, *n), canonical.substr(c.offset, *n));
  }

  // The binding the caller hands over lives exactly as long as the source.
  auto binding = std::make_shared<int>(7);
  // A weak pointer watches the object without keeping it alive. The move into the source below
  // leaves the source as the only owner, so expiry tells exactly when the source let go.
  const std::weak_ptr<int> binding_alive = binding;
  auto kept = make_bound_canonical_source(spans, 200, std::move(binding));
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_FALSE(binding_alive.expired());
  // Resets the shared pointer inside the StatusOr, which drops the last handle on the source and
  // with it the keepalive.
  kept->reset();
  EXPECT_TRUE(binding_alive.expired());

  EXPECT_EQ(make_bound_canonical_source({}, 200).status().message(),
            "bound canonical source spans are missing");
  // The start address fits in 64 bits, but adding the 100 bytes of length passes the end.
  const std::vector<BoundCanonicalSpan> wrapping = {{2, UINT64_MAX - 10, 0, 0, 0, 100}};
  EXPECT_EQ(make_bound_canonical_source(wrapping, 100).status().code(),
            absl::StatusCode::kInvalidArgument);
  // Here one byte at base_ptr alone would fit. It is the sum with both offsets, 16 more, that
  // passes 64 bits and would wrap round to a small address, so the offsets must be part of the
  // overflow check.
  const std::vector<BoundCanonicalSpan> wrapping_sum = {{2, UINT64_MAX - 10, 8, 8, 0, 1}};
  EXPECT_EQ(make_bound_canonical_source(wrapping_sum, 1).status().code(),
            absl::StatusCode::kInvalidArgument);
  // The first source was made without a keepalive and so depends on this allocation; the memory is
  // freed only after the last read through it.
  ASSERT_TRUE(cuda::free(dev).ok());
}

// Separates two outcomes: spans that do not form one run give OK with nullopt, so that the caller
// can read them another way, while spans that do form one run but miss the total are an error.
TEST(ContiguousBoundGpuRangeTest, AcceptsOnlyOneRunFromOffsetZero) {
  struct Case {
    const char* name;
    std::vector<BoundCanonicalSpan> spans;
    uint64_t total;
    absl::StatusCode want_code;
    std::optional<BoundGpuRange> want;
  };
  // In the continuing pair the first span starts at 1000 + 10 = 1010 and ends at 1014, and the
  // second starts at 1000 + 14 = 1014, so they join into 10 bytes at 1010 although their offsets
  // are split differently. In the other-device row the address 1004 does follow on numerically,
  // and only the ordinal tells the two apart. The row starting at logical 8 covers 4 of 12 bytes
  // yet is no error, because the size is compared only for a run from offset zero.
  const Case cases[] = {
      {"none", {}, 10, absl::StatusCode::kOk, std::nullopt},
      {"two continuing spans",
       {{1, 1000, 10, 0, 0, 4}, {1, 1000, 0, 14, 4, 6}},
       10,
       absl::StatusCode::kOk,
       BoundGpuRange{1, 1010, 10}},
      {"starts at logical 8", {{1, 1000, 0, 0, 8, 4}}, 12, absl::StatusCode::kOk, std::nullopt},
      {"address jump",
       {{1, 1000, 0, 0, 0, 4}, {1, 2000, 0, 0, 4, 4}},
       8,
       absl::StatusCode::kOk,
       std::nullopt},
      {"other device",
       {{1, 1000, 0, 0, 0, 4}, {2, 1004, 0, 0, 4, 4}},
       8,
       absl::StatusCode::kOk,
       std::nullopt},
      {"covers less than the total",
       {{1, 1000, 0, 0, 0, 4}},
       8,
       absl::StatusCode::kFailedPrecondition,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = contiguous_bound_gpu_range(c.spans, c.total);
    ASSERT_EQ(range.status().code(), c.want_code) << range.status();
    if (range.ok()) {
      EXPECT_EQ(*range, c.want);
    }
  }
}

TEST_F(FacadeSourcesTest, LocalCanonicalSourcePrefersTheWantedGpuThenHostMemory) {
  // The registry is still empty, so the argument errors here must come before the lookup, and the
  // third call shows the plain miss.
  EXPECT_EQ(open_local_canonical_source(registry_, "", gpu(0), 1).status().message(),
            "local canonical source requires artifact_id");
  EXPECT_EQ(open_local_canonical_source(registry_, kArtifact, gpu(0), 0).status().message(),
            "local canonical source requires non-zero source_size");
  EXPECT_EQ(open_local_canonical_source(registry_, kArtifact, gpu(0), 1).status().message(),
            "local canonical replica missing for artifact_id=cgid:facade-sources");

  // Neither replica is on the wanted ordinal 0, and the GPU one is added first, so registration
  // order alone would pick the wrong one.
  add(gpu(3), /*load=*/true);
  add(kHost, /*load=*/true);
  auto chosen = open_local_canonical_source(registry_, kArtifact, gpu(0), bytes_.size());
  ASSERT_TRUE(chosen.ok()) << chosen.status();
  EXPECT_NE((*chosen)->host_data(), nullptr);  // host memory beats a GPU on another ordinal

  // The earlier two stay registered, so the choice has to change because a better match appeared.
  add(gpu(0), /*load=*/true);
  chosen = open_local_canonical_source(registry_, kArtifact, gpu(0), bytes_.size());
  ASSERT_TRUE(chosen.ok()) << chosen.status();
  EXPECT_EQ((*chosen)->host_data(), nullptr);  // the GPU on the wanted ordinal
  EXPECT_EQ(read_all(**chosen), bytes_);

  // No replica is smaller than asked for.
  EXPECT_TRUE(absl::IsNotFound(
      open_local_canonical_source(registry_, kArtifact, gpu(0), bytes_.size() + 1).status()));

  // A replica whose bytes await verification is not served.
  registry_.take_all();
  // The earlier replicas have left the registry, so this one is the only candidate. It is loaded
  // and big enough, which leaves the pending flag as the reason for NotFound.
  add(kHost, /*load=*/true)->set_verification_pending(true);
  EXPECT_TRUE(absl::IsNotFound(
      open_local_canonical_source(registry_, kArtifact, gpu(0), bytes_.size()).status()));
}

// Follows one handle through its states: not ready, ready but with its memory released, and
// failed. Only the middle one may fall back to another replica.
TEST_F(FacadeSourcesTest, ReadyReplicaSourceWaitsAndFallsBackToAnyCanonicalReplica) {
  std::shared_ptr<replica::Replica> host = add(kHost, /*load=*/true);
  std::shared_ptr<replica::Replica> gone = add(gpu(1), /*load=*/true);
  loading::ReplicaHandle handle;
  handle.key = gone->key();
  handle.ready = common::ReadySignal<absl::Status>::create();
  // Nothing has set the signal yet, so the short wait has to run out.
  EXPECT_EQ(wait_replica_ready(handle, absl::Milliseconds(1)).code(),
            absl::StatusCode::kDeadlineExceeded);
  handle.ready->set(absl::OkStatus());
  // The load itself succeeded, so the wait passes, but the replica named by the handle no longer
  // has bytes to read.
  ASSERT_TRUE(gone->release_memory(MemoryLocation::kGpu).ok());
  auto source = open_ready_replica_source(registry_, handle, gpu(1), bytes_.size());
  ASSERT_TRUE(source.ok()) << source.status();
  EXPECT_NE((*source)->host_data(), nullptr);  // the host replica

  loading::ReplicaHandle failed;
  failed.ready = common::ReadySignal<absl::Status>::create();
  // The load's own error must reach the caller unchanged; it must not turn into a NotFound or a
  // fallback.
  failed.ready->set(absl::DataLossError("load failed"));
  EXPECT_EQ(open_ready_replica_source(registry_, failed, gpu(1), 1).status().code(),
            absl::StatusCode::kDataLoss);
  // A default handle has no signal, which counts as ready. The zero timeout would otherwise mean
  // waiting without limit.
  EXPECT_TRUE(wait_replica_ready(loading::ReplicaHandle{}, absl::ZeroDuration()).ok());
}

TEST(IsLocalMemoryInfoTest, NodeIdsWinThenAddressesAndPorts) {
  struct Case {
    const char* name;
    std::string remote_node, remote_address;
    uint32_t remote_port;
    TransportEndpoint local;
    bool want;
  };
  // Node ids settle the question only when both sides have one: n2 against n1 is remote despite
  // the same address and port, while n2 against an empty local id goes on to compare addresses.
  // Port 0 is a wildcard on either side, and a side without an address matches nothing.
  const Case cases[] = {
      {"no local identity", "n1", "10.0.0.1", 7, {"", "", "", 0}, false},
      {"equal node ids beat different addresses",
       "n1",
       "10.0.0.2",
       7,
       {"w", "n1", "10.0.0.1", 7},
       true},
      {"different node ids", "n2", "10.0.0.1", 7, {"w", "n1", "10.0.0.1", 7}, false},
      {"no local node id, equal addresses, local port 0",
       "n2",
       "10.0.0.1",
       9,
       {"w", "", "10.0.0.1", 0},
       true},
      {"remote port 0", "", "10.0.0.1", 0, {"w", "n1", "10.0.0.1", 5}, true},
      {"ports differ", "", "10.0.0.1", 6, {"w", "n1", "10.0.0.1", 5}, false},
      {"addresses differ", "", "10.0.0.2", 5, {"w", "n1", "10.0.0.1", 5}, false},
      {"remote address empty", "", "", 5, {"w", "", "10.0.0.1", 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    components::RemoteMemoryInfo memory;
    memory.node_id = c.remote_node;
    memory.node_address = c.remote_address;
    memory.node_port = c.remote_port;
    EXPECT_EQ(is_local_memory_info(memory, c.local), c.want);
  }
}

TEST_F(FacadeSourcesTest, PieceSourcesReadLocalViewsOrNeedCommunication) {
  const loading::ReplicaKey view_key{kArtifact, std::string("v1"), kHost, 0};
  add(kHost, /*load=*/true, view_key);
  // Its node id equals the one set on the piece below, which is what makes the piece local.
  const TransportEndpoint here{"w", "node-a", "127.0.0.1", 0};
  AssemblyPieceSource piece{
      "v1", {}, bytes_.size(), nullptr, components::TransportLeaseScope(nullptr, ""), {}};
  piece.transport.source.node_id = "node-a";
  piece.transport.source.memory_location = MemoryLocation::kCpu;
  piece.transport.source.device_id = -1;

  // The communication manager is null, so success here proves that the bytes came from the local
  // view replica and not from a peer.
  auto local = open_piece_source(registry_, kArtifact, piece, here, nullptr, absl::Seconds(1), "k");
  ASSERT_TRUE(local.ok()) << local.status();
  EXPECT_EQ(read_all(**local), bytes_);

  // A GPU key of the view is found through the view's other keys, read at the caller's location.
  auto any_device = open_local_view_source(registry_, kArtifact, "v1", gpu(2), MemoryLocation::kCpu,
                                           -1, bytes_.size());
  ASSERT_TRUE(any_device.ok()) << any_device.status();
  EXPECT_EQ(open_local_view_source(registry_, kArtifact, "v9", kHost, MemoryLocation::kCpu, -1, 8)
                .status()
                .message(),
            "local replica missing for view_id=v9");

  // Here but not loaded: the caller learns it must load it, and no other road is taken.
  add(kHost, /*load=*/false, loading::ReplicaKey{kArtifact, std::string("v3"), kHost, 0});
  // Only the id changes; the piece still names this node. The view has a registered replica
  // without memory, so the error about that memory comes out and not NotFound.
  piece.view_id = "v3";
  EXPECT_EQ(open_piece_source(registry_, kArtifact, piece, here, nullptr, absl::Seconds(1), "k")
                .status()
                .message(),
            "local replica CPU pointer unavailable");
  // No replica is registered for this GPU key, so the lookup settles on the host replica of v3,
  // and reading that at the GPU location finds no memory.
  EXPECT_EQ(open_local_view_source(registry_, kArtifact, "v3", gpu(1), MemoryLocation::kGpu, 1,
                                   bytes_.size())
                .status()
                .message(),
            "local replica GPU pointer unavailable");

  // Gone locally, or on another node, without communication.
  piece.view_id = "v2";
  // No replica of v2 is registered. Without communication there is no peer to turn to, so the
  // local NotFound is what remains.
  EXPECT_EQ(open_piece_source(registry_, kArtifact, piece, here, nullptr, absl::Seconds(1), "k")
                .status()
                .code(),
            absl::StatusCode::kNotFound);
  piece.transport.source.node_id = "node-b";
  EXPECT_EQ(open_piece_source(registry_, kArtifact, piece, here, nullptr, absl::Seconds(1), "k")
                .status()
                .message(),
            "Communication not enabled");

  // The communicator is null in both calls below, yet the messages are about keys and sizes, so
  // the memory description is checked before communication is.
  components::RemoteMemoryInfo memory;
  EXPECT_EQ(open_remote_view_source(nullptr, memory, "v2", absl::Seconds(1), "k", kArtifact)
                .status()
                .message(),
            "remote memory keys missing for view_id=v2");
  // Three keys against two sizes: a key without a size of its own cannot be read.
  memory.remote_memory_keys = {"a", "b", "c"};
  memory.buffer_sizes = {1, 2};
  EXPECT_EQ(open_remote_view_source(nullptr, memory, "v2", absl::Seconds(1), "k", kArtifact)
                .status()
                .message(),
            "buffer size mismatch for view_id=v2");
}

// Uses EXPECT because ASSERT returns void and cannot stand in a function with a result. A failed
// start is therefore recorded but still returns a manager, and the caller's later steps fail as
// well.
std::shared_ptr<components::CommunicationManager> started_manager() {
  auto manager = std::make_shared<components::CommunicationManager>();
  auto config = communicator::engine::testing::loopback_config(/*lanes=*/2, /*buffers_per_flow=*/4);
  communicator::fill_communicator_defaults(&config);
  EXPECT_TRUE(
      manager
          ->initialize_with_pools("127.0.0.1", 0, config,
                                  communicator::engine::testing::loopback_pools(2, 4, 64 << 10))
          .ok());
  return manager;
}

TEST_F(FacadeSourcesTest, PiecesFallBackToThePeerThatHoldsThem) {
  // The holder registers a piece's bytes for peers; the reader opens the piece through it.
  const std::string piece_bytes = pattern_bytes(300000, 41);
  std::shared_ptr<components::CommunicationManager> holder = started_manager();
  std::shared_ptr<components::CommunicationManager> reader = started_manager();
  // Registration takes the raw address of piece_bytes, so the string must stay in place and
  // unchanged while peers read it. It is declared before both managers and is therefore destroyed
  // after them.
  auto registered = holder->register_buffers({reinterpret_cast<uint64_t>(piece_bytes.data())},
                                             {piece_bytes.size()}, -1);
  ASSERT_TRUE(registered.ok()) << registered.status();

  AssemblyPieceSource piece{
      "v-gone", {}, piece_bytes.size(), nullptr, components::TransportLeaseScope(nullptr, ""), {}};
  // A reference into the piece, so the assignments here and the node id set in the loop change
  // what open_piece_source sees.
  components::RemoteMemoryInfo& memory = piece.transport.source;
  memory.node_address = "127.0.0.1";
  // The holder was started with port 0, so the port peers must use has to be asked for.
  memory.node_port = holder->port();
  memory.memory_size = piece_bytes.size();
  memory.memory_location = common::memory::MemoryLocation::kCpu;
  memory.device_id = -1;
  memory.remote_memory_keys = registered->keys;
  memory.buffer_sizes = registered->sizes;

  struct Case {
    const char* name;
    std::string node_id;  // the piece's node; this node is "node-a"
  };
  // In the first row the ids differ, so the piece is remote even though both ends share the
  // loopback address. In the second the piece counts as local, the registry has no replica of the
  // view, and the opener must go on to the peer by itself.
  for (const Case& c :
       {Case{"on another node", "node-b"}, Case{"local, but its view replica is gone", "node-a"}}) {
    SCOPED_TRACE(c.name);
    memory.node_id = c.node_id;
    auto source = open_piece_source(registry_, kArtifact, piece, {"w", "node-a", "127.0.0.1", 0},
                                    reader, absl::Seconds(30), "requester");
    ASSERT_TRUE(source.ok()) << source.status();
    EXPECT_EQ(read_all(**source), piece_bytes);
  }
}

TEST(SharedSourceLoaderTest, SharesOneCursorAndRefusesWithoutASource) {
  SharedSourceLoader empty(nullptr);
  EXPECT_EQ(empty.initialize().message(), "shared source is unavailable");
  EXPECT_EQ(empty.size_bytes().status().message(), "shared source is unavailable");
  EXPECT_EQ(empty.open_source().status().message(), "shared source is unavailable");

  const std::string bytes = "abcdefgh";
  // The memory source reads the string's own buffer, so the string has to outlive the loader and
  // its handles.
  SharedSourceLoader loader(std::make_shared<loader::CpuMemorySource>(bytes.data(), bytes.size()));
  ASSERT_TRUE(loader.initialize().ok());
  EXPECT_EQ(*loader.size_bytes(), 8u);
  auto first = loader.open_source();
  auto second = loader.open_source();
  ASSERT_TRUE(first.ok() && second.ok());
  char out[3] = {};
  // The first handle takes "abc" and moves the common cursor to 3, so the second handle goes on
  // with "def" and does not start again at "abc".
  ASSERT_EQ(*(*first)->read(out, 3), 3u);
  ASSERT_EQ(*(*second)->read(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "def");
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion
