// Reads an artifact of TOTAL_MIB from a second communicator on 127.0.0.1 (another process)
// through P2PLoader and the pump into pinned host memory, with K MTCP lanes, and prints
// "p2p lanes=K bytes=N secs=S". The producer registers the artifact's host bytes (faulted in
// before the clock starts) as KEYS keys; the reader's destination and pump chunks are faulted in
// too. Every big buffer asks for transparent huge pages and holds bytes that differ per page: on
// a virtual machine that maps guest memory page by page (and may merge or reclaim pages of
// zeros), each 4 KiB page touched otherwise costs more than moving its bytes, and the run
// measures the host's paging instead of the transfer.
//
// Shape: MTCP slices of 4 MiB with 2 x K credits per flow, pump windows of 64 MiB and 4 readers,
// so that 4 requests are in flight and each spreads over the K lanes. The destination hands its
// windows to the source, as a replica's host region does, so the lanes receive straight into it
// (the pool's 8 chunks of 64 MiB stay unused unless a window cannot be planned).
//
// MG_BENCH_LOG=1 turns the engine's log lines on (to standard error).
//
// usage: p2p_loader_loopback K [TOTAL_MIB] [KEYS]
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "bench/pinned_host_sink.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/thread_pool_executor.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/store/materialization/dataplane/loaders/p2p_loader.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
using communicator::engine::Communicator;
namespace fixtures = communicator::engine::testing;

constexpr uint64_t kSliceBytes = 4 << 20;
constexpr uint64_t kChunkBytes = 64 << 20;
constexpr uint32_t kChunks = 8;
constexpr int kProducers = 4;

std::unique_ptr<Communicator> make_communicator(int lanes) {
  const int buffers_per_flow = 2 * lanes;
  auto comm = std::make_unique<Communicator>(
      fixtures::loopback_config(lanes, buffers_per_flow),
      fixtures::loopback_pools(lanes, buffers_per_flow, kSliceBytes, 2), 0);
  CHECK(comm->init("127.0.0.1", 0, -1).ok());
  return comm;
}

// Memory for the big buffers, in transparent huge pages where the kernel offers them on request:
// a virtual machine that maps guest memory page by page makes every 4 KiB page touched cost.
void* huge_page_memory(uint64_t bytes) {
  constexpr uint64_t kHuge = 2 << 20;
  void* p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
  CHECK(p != nullptr);
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// The producer process: registers the keys, tells the reader its port and keys, and serves until
// the reader closes `done`.
[[noreturn]] void produce(int lanes, uint64_t total, int key_count, int report, int done) {
  std::unique_ptr<Communicator> comm = make_communicator(lanes);
  uint8_t* bytes = static_cast<uint8_t*>(huge_page_memory(total));
  for (uint64_t i = 0; i < total; i += 4096) {
    bytes[i] = static_cast<uint8_t>(i / 4096 * 7 + 1);
    std::memcpy(bytes + i + 8, &i, sizeof(i));  // no two pages alike
  }
  std::string text = absl::StrCat(comm->local_port());
  const uint64_t per_key = total / key_count;
  for (int i = 0; i < key_count; ++i) {
    const uint64_t at = per_key * i;
    const uint64_t size = i + 1 == key_count ? total - at : per_key;
    const std::string key = fixtures::random_key("bench-");
    CHECK(comm->register_tensor(key, reinterpret_cast<uint64_t>(bytes + at), size, 0, 0, {})
              .ok());
    absl::StrAppend(&text, " ", key, " ", size);
  }
  text += "\n";
  CHECK(::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(report);
  char c;
  while (::read(done, &c, 1) > 0) {
  }
  comm.reset();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = std::getenv("MG_BENCH_LOG") != nullptr ? 0 : 2;
  google::InitGoogleLogging(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s K [TOTAL_MIB] [KEYS]\n", argv[0]);
    return 2;
  }
  const int lanes = std::atoi(argv[1]);
  const uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096) << 20;
  const int key_count = argc > 3 ? std::atoi(argv[3]) : 4;
  if (lanes < 2 || lanes > 64 || total == 0 || key_count < 1) {
    std::fprintf(stderr, "K must lie in 2..64 (MTCP), TOTAL_MIB and KEYS above 0\n");
    return 2;
  }
  int report[2], done[2];
  CHECK(::pipe(report) == 0 && ::pipe(done) == 0);
  const pid_t child = ::fork();
  CHECK(child >= 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(done[1]);
    produce(lanes, total, key_count, report[1], done[0]);
  }
  ::close(report[1]);
  ::close(done[0]);
  std::string line;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof(buf))) > 0;) line.append(buf, n);
  ::close(report[0]);

  store::P2PLoader::Options options;
  {
    std::vector<std::string> words = absl::StrSplit(absl::StripAsciiWhitespace(line), ' ');
    CHECK(words.size() == 1 + 2 * static_cast<size_t>(key_count)) << "producer said: " << line;
    options.producer_port = static_cast<uint16_t>(std::stoi(words[0]));
    for (size_t i = 1; i + 1 < words.size(); i += 2) {
      options.memory_keys.push_back(words[i]);
      options.buffer_sizes.push_back(std::stoull(words[i + 1]));
    }
  }
  auto reader = std::make_shared<store::loader::CommunicatorRemoteReader>(
      std::shared_ptr<Communicator>(make_communicator(lanes)));
  options.total_size = total;
  options.producer_host = "127.0.0.1";
  options.artifact_id = "mi2:bench";
  options.communicator = reader;
  store::P2PLoader loader(options);
  auto source = loader.open_source();
  CHECK(source.ok()) << source.status();

  auto chunk_pool = common::memory::PinnedBufferPool::create(kChunks * kChunkBytes, kChunkBytes);
  auto dest_pool = common::memory::PinnedBufferPool::create(total, total);
  CHECK(chunk_pool.ok() && dest_pool.ok()) << "pinned memory unavailable";
  std::vector<void*> dest;
  CHECK((*dest_pool)->allocate(total, &dest, std::chrono::milliseconds(0)) == 0);
  // Fault the destination in before timing, with bytes that differ per page: pages of zeros may
  // be merged again underneath a virtual machine and fault on the first write after all.
  (void)::madvise(dest[0], total, MADV_HUGEPAGE);
  for (uint64_t i = 0; i < total; i += 4096) {
    std::memcpy(static_cast<uint8_t*>(dest[0]) + i, &i, sizeof(i));
  }
  auto buffer =
      std::make_shared<common::memory::StreamingPinnedBuffer>(kChunks, kChunkBytes, *chunk_pool);
  CHECK(buffer->initialize(std::chrono::milliseconds(0), "bench").ok());
  for (uint32_t c = 0; c < kChunks; ++c) {  // the chunks too, as the destination
    auto* chunk = static_cast<uint8_t*>(buffer->chunk_data(static_cast<int>(c)));
    (void)::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
    for (uint64_t i = 0; i < kChunkBytes; i += 4096) std::memcpy(chunk + i, &i, sizeof(i));
  }
  store::loader::StreamingBufferAdapter pool(buffer);
  bench::DirectPinnedHostSink sink(static_cast<uint8_t*>(dest[0]), total);
  common::CpuThreadPoolExecutor executor(kProducers,
                                         std::make_shared<common::NamedThreadFactory>("p2p"));
  auto keep_alive = common::Executor::get_keep_alive_token(&executor);
  std::vector<store::loader::ByteRange> ranges;
  for (uint64_t off = 0; off < total; off += kChunkBytes) {
    ranges.push_back({off, std::min(kChunkBytes, total - off)});
  }

  LOG(INFO) << "p2p_loader_loopback: clock starts";
  const auto start = std::chrono::steady_clock::now();
  const absl::Status pumped = store::loader::pump_ranges(**source, sink, pool, ranges.data(),
                                                         ranges.size(), kProducers, keep_alive);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!pumped.ok()) {
    std::fprintf(stderr, "%s\n", pumped.ToString().c_str());
    return 1;
  }
  const uint8_t* got = static_cast<const uint8_t*>(dest[0]);
  for (uint64_t i = 0; i < total; i += 4096) {
    if (got[i] != static_cast<uint8_t>(i / 4096 * 7 + 1)) {
      std::fprintf(stderr, "wrong byte at %llu\n", static_cast<unsigned long long>(i));
      return 1;
    }
  }
  std::printf("p2p lanes=%d bytes=%llu secs=%.6f\n", lanes, static_cast<unsigned long long>(total),
              secs);
  return 0;
}
