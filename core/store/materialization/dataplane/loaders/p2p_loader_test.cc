/*
 * Exercises P2PLoader against an in-process fake of the producer: option checks, reads into host
 * and simulated GPU memory, a batched direct write, and completion from a local replica directory.
 * Producer cuts one byte pattern into keyed pieces and hands out matching options; a test adjusts
 * those options, opens a source from the loader, and moves bytes through pump or by calling the
 * source directly. What arrives is compared with the producer's own bytes. The fake reader is
 * shared by the Producer and the loader's options, so a test can change its lanes, drop a key or
 * list its requests while a source is open.
 */
#include "core/store/materialization/dataplane/loaders/p2p_loader.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/metrics.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/thread_pool_executor.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sinks/testing/host_memory_sink.h"
#include "core/store/materialization/dataplane/sources/testing/fake_remote_tensor_reader.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

namespace fs = std::filesystem;
using common::memory::testing::LogCapture;
using loader::testing::FakeRemoteTensorReader;
using loader::testing::make_test_dir;
using loader::testing::pattern_bytes;
using loader::testing::write_file;

// The producer's side: the artifact's host bytes registered as keys of the given sizes.
struct Producer {
  // Cuts one continuous pattern into consecutive keys: sizes {40, 60} give key 0 bytes [0, 40) and
  // key 1 bytes [40, 100). An offset in the artifact is thus also an offset in `bytes`, which the
  // comparisons below rely on.
  explicit Producer(std::vector<uint64_t> sizes, bool rdma = false)
      : reader(std::make_shared<FakeRemoteTensorReader>(rdma)) {
    uint64_t total = 0;
    for (uint64_t s : sizes) total += s;
    bytes = pattern_bytes(total, 3);
    uint64_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      keys.push_back(absl::StrCat("key-", i, "-0123456789abcdef"));
      reader->register_key(keys.back(), bytes.substr(at, sizes[i]));
      at += sizes[i];
    }
    // The parameter hides the member of the same name, and the loop above still reads it, so the
    // move has to come last.
    this->sizes = std::move(sizes);
  }

  // Valid options for the whole artifact; `memory_keys` and `buffer_sizes` are parallel lists
  // whose sizes add up to `total_size`. Tests that need a refusal or a fallback change a field of
  // the returned copy, while `communicator` still points to the shared reader.
  P2PLoader::Options options() const {
    P2PLoader::Options o;
    o.total_size = bytes.size();
    o.producer_host = "127.0.0.1";
    o.producer_port = 7000;
    o.memory_keys = keys;
    o.buffer_sizes = sizes;
    o.artifact_id = "mi2:peer-art";
    o.communicator = reader;
    return o;
  }

  std::shared_ptr<FakeRemoteTensorReader> reader;
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;
  std::string bytes;
};

// Pumps `ranges` of `source` into `sink` through pinned chunks of the test buffer.
absl::Status pump(loader::SeekableSource& source, loader::PositionedSink& sink,
                  const std::vector<loader::ByteRange>& ranges) {
  auto buffer = common::memory::testing::make_test_buffer(4);
  loader::StreamingBufferAdapter pool(buffer);
  // Locals are destroyed in reverse order: the token is released before the executor, and the
  // executor goes before the pool and the pinned buffer that its tasks may use.
  common::CpuThreadPoolExecutor executor(2, std::make_shared<common::NamedThreadFactory>("p2p"));
  auto keep_alive = common::Executor::get_keep_alive_token(&executor);
  return loader::pump_ranges(source, sink, pool, ranges.data(), ranges.size(), 2, keep_alive);
}

// Each case must give the same message from initialize() and from open_source(), so a caller that
// skips initialize() still learns the cause.
TEST(P2PLoaderTest, InitializeRefusesIncompleteOptions) {
  const Producer producer({10});
  struct Case {
    const char* name;
    bool communicator;
    uint64_t size;
    bool keys;
    const char* message;
  };
  // The first case lacks a communicator and also has size 0, so its message shows which check
  // comes first. The other two break one thing each.
  const Case cases[] = {
      {"communicator_checked_first", false, 0, true, "Communicator is required"},
      {"empty_artifact", true, 0, true, "Artifact size must be greater than 0"},
      {"no_keys", true, 10, false, "Memory keys are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P2PLoader::Options o = producer.options();
    if (!c.communicator) o.communicator = nullptr;
    o.total_size = c.size;
    if (!c.keys) o.memory_keys.clear();
    P2PLoader loader(std::move(o));
    EXPECT_EQ(loader.initialize().message(), c.message);
    // In the no_keys case the options do carry a size of 10, yet the loader must not report it
    // before initialization has succeeded.
    EXPECT_EQ(loader.size_bytes().status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(loader.open_source().status().message(), c.message);
  }
  P2PLoader loader(producer.options());
  ASSERT_TRUE(loader.open_source().ok());  // initializes on the way
  EXPECT_EQ(*loader.size_bytes(), 10u);
}

TEST(P2PLoaderTest, ReadsThreeOddKeysIntoHostMemoryAndGpuStorages) {
  // The keys end at 4099, 16388 and 17409, so no boundary falls on a round size and reads have to
  // be split at uneven offsets.
  const Producer producer({4099, 12289, 1021});
  P2PLoader loader(producer.options());
  ASSERT_TRUE(loader.initialize().ok());
  const uint64_t total = producer.bytes.size();
  {
    SCOPED_TRACE("host memory");
    auto source = loader.open_source();
    ASSERT_TRUE(source.ok());
    EXPECT_FALSE((*source)->supports_batched_direct_write());
    // A read spans a unit per lane, at least the pump's eight.
    EXPECT_EQ((*source)->direct_write_batch_windows(), 8u);
    // The source was opened before this change, so the expected values require it to take the lane
    // count at the time of the call: 2 lanes stay at the floor of 8, 16 lanes raise the result to
    // 16.
    producer.reader->lanes = 2;
    EXPECT_EQ((*source)->direct_write_batch_windows(), 8u);
    producer.reader->lanes = 16;
    EXPECT_EQ((*source)->direct_write_batch_windows(), 16u);
    EXPECT_EQ((*source)->host_data(), nullptr);
    loader::testing::HostMemorySink sink(total);
    ASSERT_TRUE(pump(**source, sink, {{0, total}}).ok());
    EXPECT_EQ(sink.bytes, producer.bytes);
  }
  {
    SCOPED_TRACE("three simulated GPU storages of a target layout");
    ASSERT_TRUE(cuda::is_fake_backend());
    // Storages end at 5000, 13191 and 17409, away from the key boundaries. The first takes all of
    // key 0 and 901 bytes of key 1, the second lies inside key 1, and the third (4218 bytes) takes
    // the last 3197 bytes of key 1 and the 1021 of key 2.
    const std::vector<uint64_t> lengths = {5000, 8191, total - 13191};
    std::vector<std::shared_ptr<common::memory::GpuDeviceMemory>> memories;
    loader::TargetLayoutGpuSink::Config config;
    std::vector<loader::ByteRange> ranges;
    uint64_t at = 0;
    for (uint64_t length : lengths) {
      auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
      ASSERT_TRUE(memory->allocate(length, 0).ok());
      config.storages.push_back({memory->device_ptr, length});
      // The sink's config gets just the device pointer; this vector keeps the memory objects alive
      // through the pump and the copy back.
      memories.push_back(std::move(memory));
      ranges.push_back({at, length});  // no chunk crosses a storage
      at += length;
    }
    loader::TargetLayoutGpuSink sink(std::move(config));
    auto source = loader.open_source();
    ASSERT_TRUE(source.ok());
    absl::Status pumped = pump(**source, sink, ranges);
    ASSERT_TRUE(pumped.ok()) << pumped;
    std::string out;
    for (const auto& memory : memories) {
      std::string part(memory->size, '\0');
      ASSERT_TRUE(
          cuda::memcpy(part.data(), memory->device_ptr, part.size(), cuda::cudaMemcpyDeviceToHost)
              .ok());
      out += part;
    }
    // The parts are sized by `memory->size`, so equality also requires each allocation to report
    // exactly the length asked for.
    EXPECT_EQ(out, producer.bytes);
  }
}

// Without RDMA, a batch of the pump's window ops is read as one range per run of ops that
// continue each other in source and destination: one request per key segment of the run, so
// that a read spans many stage units and spreads over the lanes.
TEST(P2PLoaderTest, ABatchOfContiguousWindowOpsIsOneReadPerKeySegment) {
  // Key 0 holds source bytes [0, 40) and key 1 holds [40, 100), so the run [0, 50) crosses a key
  // boundary.
  const Producer producer({40, 60});
  P2PLoader loader(producer.options());
  auto source = loader.open_source();
  ASSERT_TRUE(source.ok());
  std::string memory(120, '\0');
  loader::DirectWriteGrant grant;
  // A single window covers the whole buffer from destination offset 0. Its 120 bytes leave room
  // for the last op, which ends at 110.
  grant.windows = {{0, reinterpret_cast<uint8_t*>(memory.data()), memory.size(), std::nullopt}};
  // Source [0, 50) to destination [0, 50) in three ops, an empty op, then source [60, 100) to
  // destination [70, 110).
  const loader::DirectWriteOp ops[] = {{0, 0, 10}, {10, 10, 10}, {20, 20, 30}, {50, 50, 0},
                                       {60, 70, 40}};
  // The result counts bytes written: 10 + 10 + 30 + 0 + 40. The destination gap [50, 70) is not
  // part of it.
  ASSERT_EQ(*(*source)->batched_direct_write(ops, 5, grant), 90u);
  EXPECT_EQ(memory.substr(0, 50), producer.bytes.substr(0, 50));
  EXPECT_EQ(memory.substr(70, 40), producer.bytes.substr(60, 40));
  const auto requests = producer.reader->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The run [0, 50) becomes 40 bytes of key 0 and the first 10 of key 1. The last op starts at
  // source 60, which is offset 20 in key 1. The empty op yields no request.
  const uint64_t want[3][3] = {{0, 0, 40}, {1, 0, 10}, {1, 20, 40}};  // key, offset, bytes
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].key, producer.keys[want[i][0]]);
    EXPECT_EQ(requests[i].remote_offset, want[i][1]);
    EXPECT_EQ(requests[i].bytes, want[i][2]);
  }
}

TEST(P2PLoaderTest, FallbackDirectoryCompletesWhatThePeerFailsToDeliver) {
  // The counter is created once per process, from the provider current at its first use.
  auto meters = common::otel::testing::process_recording_meter_provider();
  const Producer producer({30011, 20011, 10007});
  const uint64_t total = producer.bytes.size();
  const fs::path dir = make_test_dir("p2p_fallback");
  // Twelve partitions of the same bytes, and files that are not data.
  const uint64_t part = (total + 11) / 12;
  for (uint64_t i = 0; i < 12; ++i) {
    // `std::min` keeps the start within the string, because substr throws when it starts past the
    // end.
    write_file(dir / absl::StrCat("tensor.data_", i),
               producer.bytes.substr(std::min(total, i * part), part));
  }
  write_file(dir / "tensor.data_3.tmp", "stray");
  write_file(dir / "tensor.dat", "stray");

  P2PLoader::Options o = producer.options();
  o.fallback_replica_dir = dir.string();
  P2PLoader loader(std::move(o));
  // The producer unregisters key 1 once the transfer is under way.
  producer.reader->set_on_read([&](const FakeRemoteTensorReader::Request& r) {
    if (r.key == producer.keys[1]) producer.reader->unregister_key(producer.keys[1]);
  });
  auto source = loader.open_source();
  ASSERT_TRUE(source.ok());
  loader::testing::HostMemorySink sink(total);
  absl::Status pumped = pump(**source, sink, {{0, total}});
  ASSERT_TRUE(pumped.ok()) << pumped;
  EXPECT_EQ(sink.bytes, producer.bytes);
  int primary_error = 0, short_read = 0;
  // Equal bytes alone would not show that the fallback took part, so the counter must also record
  // both reasons. Each comparison adds 0 or 1.
  for (const auto& m : meters->measurements("mw_fallback_chunks_total")) {
    const std::string reason = common::otel::testing::attribute_string(m.attributes, "reason");
    primary_error += reason == "primary_error";
    short_read += reason == "short_read";
  }
  EXPECT_GE(primary_error, 1);
  EXPECT_GE(short_read, 1);
}

TEST(P2PLoaderTest, AnUnusableFallbackDirectoryLeavesThePeerSourceAlone) {
  const Producer producer({100});
  // Serves two cases: the directory has files but no data partition, and its "other.bin" is passed
  // as a path that is no directory.
  const fs::path not_data = make_test_dir("p2p_not_data");
  write_file(not_data / "tensor.dat", "x");
  write_file(not_data / "other.bin", "x");
  const fs::path a_file = not_data / "other.bin";
  const fs::path gap = make_test_dir("p2p_gap");
  write_file(gap / "tensor.data_0", "x");
  write_file(gap / "tensor.data_2", "x");
  struct Case {
    const char* name;
    fs::path dir;
    const char* warning;
  };
  const Case cases[] = {
      {"no_data_files", not_data, "No tensor.data partitions in fallback dir"},
      {"not_a_directory", a_file, "Fallback replica directory not found or not a directory"},
      {"missing_partition", gap, "missing partition tensor.data_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P2PLoader::Options o = producer.options();
    o.fallback_replica_dir = c.dir.string();
    P2PLoader loader(std::move(o));
    // Capture has to start before open_source(), where the directory is examined and the warning
    // is logged.
    LogCapture logs;
    auto source = loader.open_source();
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(logs.count("P2PLoader: fallback dir set but invalid: "), 1);
    EXPECT_EQ(logs.count(c.warning), 1);
    EXPECT_FALSE((*source)->supports_batched_direct_write());
    std::string out(100, '\0');
    // The open succeeded despite the warning; this read shows that the returned source still
    // delivers the peer's bytes.
    EXPECT_EQ(*(*source)->read_at(0, out.data(), 100), 100u);
    EXPECT_EQ(out, producer.bytes);
  }
}

}  // namespace
}  // namespace marrowgate::store
