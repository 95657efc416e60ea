// Loads a directory of safetensors files into a memfd host replica with N parallel readers and
// prints "<bytes> <fresh seconds> <second seconds>": the first load into a fresh arena, then,
// after release_memory(CPU) (which keeps the region and its pages), a second load into pages
// that exist.
//
// usage: replica_load DIR READERS [--direct]
//   MG_LOAD_BS_KIB (default 8192): the pinned slice size, which is each reader's block size.
//   --direct: O_DIRECT reads where offset, address and length are aligned.
//   MG_LOAD_DROP_CACHES=1: drop the page cache before the second load too (needs root), so that
//   both loads read from a cold cache as the comparison's other readers do.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/replica/replica.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
using common::memory::MemoryLocation;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  uint64_t n = 0;
  return v != nullptr && absl::SimpleAtoi(v, &n) && n > 0 ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  int readers = 0;
  if (argc < 3 || !absl::SimpleAtoi(argv[2], &readers) || readers < 1) {
    std::fprintf(stderr, "usage: %s DIR READERS [--direct]\n", argv[0]);
    return 2;
  }
  const bool direct = argc > 3 && std::string(argv[3]) == "--direct";
  const uint64_t slice = env_or("MG_LOAD_BS_KIB", 8192) << 10;
  auto pool = common::memory::PinnedBufferPool::create(8 * slice, slice);
  if (!pool.ok()) {
    std::fprintf(stderr, "pinned memory unavailable: %s\n", pool.status().ToString().c_str());
    return 1;
  }
  auto runtime = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{static_cast<uint64_t>(readers), 4, "replica-load"});

  store::replica::ReplicaConfig config;
  store::DiskLoader::Options disk;
  disk.artifact_dir = argv[1];
  disk.direct_io_mode = direct ? 1 : 2;
  config.source = disk;
  config.replica_id = "bench";
  config.pinned_pool = *pool;
  config.async_runtime = runtime;
  config.staging_chunk_count = 8;
  config.cpu_shared_memory = true;
  auto replica = store::replica::Replica::create(std::move(config));
  if (!replica.ok()) {
    std::fprintf(stderr, "%s\n", replica.status().ToString().c_str());
    return 1;
  }
  auto load = [&]() -> double {
    const absl::Time start = absl::Now();
    absl::Status s = (*replica)->ensure_loaded_async(MemoryLocation::kCpu, readers).get().status();
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return -1;
    }
    return absl::ToDoubleSeconds(absl::Now() - start);
  };
  const double fresh = load();
  if (fresh < 0) return 1;
  if (!(*replica)->release_memory(MemoryLocation::kCpu).ok()) return 1;
  if (env_or("MG_LOAD_DROP_CACHES", 0) == 1) {
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
  }
  const double second = load();
  if (second < 0) return 1;
  std::printf("%llu %.6f %.6f\n", static_cast<unsigned long long>(*(*replica)->artifact_size()),
              fresh, second);
  return 0;
}
