// Reads one safetensors file into pinned host memory through the data pump and prints
// "<bytes> <seconds>"; with --verify the data multihash of the loaded bytes is computed too and
// counted in the time. With --prepare BYTES it first writes such a file (one U8 tensor).
//
// usage: artifact_read FILE [--prepare BYTES] [--verify] [--mmap]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "bench/pinned_host_sink.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sources/safetensors_source.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
namespace fs = std::filesystem;

// Pool shape: small chunks stay in the CPU caches between the producer's read and the consumer's
// copy. MG_BENCH_CHUNK_KIB, MG_BENCH_CHUNKS and MG_BENCH_PRODUCERS override it.
uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  uint64_t n = 0;
  // Zero falls back just like a missing or unparsable value, because a zero kRangeBytes would keep
  // the range loop in main from ever advancing.
  return v != nullptr && absl::SimpleAtoi(v, &n) && n > 0 ? n : fallback;
}
// The variable counts KiB: the default 1024 becomes 1,048,576 bytes, and with 16 chunks the
// staging pool holds 16 MiB.
const uint64_t kChunkBytes = env_or("MG_BENCH_CHUNK_KIB", 1024) << 10;
const uint32_t kChunks = static_cast<uint32_t>(env_or("MG_BENCH_CHUNKS", 16));
const uint64_t kRangeBytes = kChunkBytes;  // producers claim consecutive chunks
const int kProducers = static_cast<int>(env_or("MG_BENCH_PRODUCERS", 2));

// Writes the header length, the JSON header and then the tensor bytes, one block at a time so that
// memory use does not grow with the file. The result is used directly as the exit code.
int prepare(const fs::path& path, uint64_t bytes) {
  // The data offsets count from the end of the header, so the tensor starts at 0. For 10 bytes the
  // text is {"w":{"dtype":"U8","shape":[10],"data_offsets":[0,10]}}.
  const std::string header = absl::StrCat(R"({"w":{"dtype":"U8","shape":[)", bytes,
                                          R"(],"data_offsets":[0,)", bytes, "]}}");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char len[8];
  // The format wants the header length as eight little-endian bytes, whatever the host's byte
  // order. A length of 300 (0x12c) is written as 2c 01 and six zeros.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  out.write(len, 8);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<char> block(kChunkBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 251);
  for (uint64_t left = bytes; left > 0;) {
    // The last block is cut to what remains, so the payload is exactly as long as the header says.
    const uint64_t n = std::min<uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
    block[0]++;  // no two blocks alike
  }
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [--prepare BYTES] [--verify] [--mmap]\n", argv[0]);
    return 2;
  }
  const fs::path path = argv[1];
  bool verify = false, mmap = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    uint64_t bytes = 0;
    if (arg == "--prepare" && i + 1 < argc && absl::SimpleAtoi(argv[i + 1], &bytes)) {
      // Preparing ends the program here, so a read of the new file needs a second run without this
      // option.
      return prepare(path, bytes);
    }
    verify |= arg == "--verify";
    mmap |= arg == "--mmap";
  }

  std::unique_ptr<store::loader::SeekableSource> source;
  std::shared_ptr<store::loader::DiskArtifactContext> context;
  if (mmap) {
    auto ctx = store::loader::DiskArtifactContext::load_uncached(path.parent_path());
    if (!ctx.ok()) {
      std::fprintf(stderr, "%s\n", ctx.status().ToString().c_str());
      return 1;
    }
    context = *ctx;
    // Entries are matched by exact path. If none equals FILE, source stays null and the program
    // exits with 1 below.
    for (const auto& e : context->safetensors_files) {
      if (e.path == path) source = std::make_unique<store::loader::SafetensorsSource>(e);
    }
  } else {
    source = std::make_unique<store::loader::SafetensorsSource>(path);
  }
  if (source == nullptr) return 1;
  const uint64_t total = source->total_bytes();
  // An empty payload leaves nothing to time, and total is also the block size of the destination
  // pool.
  if (total == 0) return 1;

  auto chunk_pool = common::memory::PinnedBufferPool::create(kChunks * kChunkBytes, kChunkBytes);
  // One block of the full size, so the loaded bytes lie contiguously from dest[0], as the sink and
  // the hash need.
  auto dest_pool = common::memory::PinnedBufferPool::create(total, total);
  if (!chunk_pool.ok() || !dest_pool.ok()) {
    std::fprintf(stderr, "pinned memory unavailable\n");
    return 1;
  }
  std::vector<void*> dest;
  // A nonzero result means failure. The zero timeout goes with a pool that nobody else holds
  // memory from.
  if ((*dest_pool)->allocate(total, &dest, std::chrono::milliseconds(0)) != 0) return 1;
  std::memset(dest[0], 0, total);  // fault the destination in before timing
  auto buffer =
      std::make_shared<common::memory::StreamingPinnedBuffer>(kChunks, kChunkBytes, *chunk_pool);
  if (!buffer->initialize(std::chrono::milliseconds(0), "bench").ok()) return 1;
  store::loader::StreamingBufferAdapter pool(buffer);
  bench::PinnedHostSink sink(static_cast<uint8_t*>(dest[0]), total);
  common::CpuThreadPoolExecutor executor(kProducers,
                                         std::make_shared<common::NamedThreadFactory>("read"));
  auto keep_alive = common::Executor::get_keep_alive_token(&executor);
  std::vector<store::loader::ByteRange> ranges;
  // Cuts the payload into consecutive ranges without gaps or overlap, the last one possibly short:
  // 2.5 MiB with 1 MiB ranges gives lengths of 1, 1 and 0.5 MiB.
  for (uint64_t off = 0; off < total; off += kRangeBytes) {
    ranges.push_back({off, std::min(kRangeBytes, total - off)});
  }

  // Pools, threads and ranges are set up by now, so the clock covers the pump and, if asked for,
  // the hash.
  const auto start = std::chrono::steady_clock::now();
  absl::Status pumped = store::loader::pump_ranges(*source, sink, pool, ranges.data(),
                                                   ranges.size(), kProducers, keep_alive);
  if (!pumped.ok()) {
    std::fprintf(stderr, "pump failed: %s\n", pumped.ToString().c_str());
    return 1;
  }
  if (verify) {
    // Runs only after a successful pump, over the whole destination. The hash itself is not
    // printed or compared; only a failure to compute it matters.
    auto hash = store::verification::compute_data_multihash(
        {store::verification::kMemoryLocationCpu, dest[0], total, {}});
    if (!hash.ok()) return 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The result line goes to standard output and the error messages to standard error, so a script
  // can parse the output directly.
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(total), secs);
  (*dest_pool)->deallocate(dest);
  return 0;
}
