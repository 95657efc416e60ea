// Writes a safetensors directory into caller GPU storages through StoreEngine::materialize_into_target
// (the simulated backend unless MARROWGATE_CUDA_BACKEND says otherwise): the canonical artifact
// from its disk source, in the source's layout (the hints carry the source index, so the write is
// source-ordered), into one device storage of the artifact's size whose pages were all written
// before the timed call. No global store: the disk source serves. Prints "<bytes> <seconds>
// <source_ordered 0|1> <executor>" of the second of two writes (the first is not timed).
//
// usage: target_write_load DIR READERS
//   READERS: the engine's I/O threads (the streaming pump's concurrency when not source-ordered);
//   MG_LOAD_BS_KIB (default 8192): the pinned slice size, the source-ordered window cap.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "bench/gapless_file_work.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "core/store/store_engine.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  int readers = 0;
  if (argc < 3 || !absl::SimpleAtoi(argv[2], &readers) || readers < 1) {
    std::fprintf(stderr, "usage: %s DIR READERS\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::absolute(argv[1]);
  const uint64_t slice = bench::env_or("MG_LOAD_BS_KIB", 8192) << 10;
  auto pool = common::memory::PinnedBufferPool::create(16 * slice, slice);
  if (!pool.ok()) return fail(pool.status().ToString());
  std::vector<std::filesystem::path> paths;
  for (const std::filesystem::path& p : store::loader::list_safetensors_files(dir)) {
    paths.push_back(p);
  }
  auto index = store::loader::tensor_index_from_safetensors(paths);
  if (!index.ok()) return fail(index.status().ToString());
  if (!index->source_index_json.has_value()) return fail("no source index");
  const uint64_t total = index->total_size;

  auto runtime = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{static_cast<uint64_t>(readers), 4, "target-write-load"});
  store::StoreEngineOptions options;
  options.memory_pool = *pool;
  options.tx_slice_bytes = slice;
  options.async_runtime = runtime;
  options.io_threads = readers;
  options.streaming_buffer_chunks = 8;
  auto engine = std::make_shared<store::StoreEngine>(options);

  common::memory::GpuDeviceMemory memory;
  if (absl::Status s = memory.allocate(total, 0); !s.ok()) return fail(s.ToString());
  if (absl::Status s = cuda::memset(memory.device_ptr, 0, total); !s.ok()) {
    return fail(s.ToString());
  }
  store::runtime::ingestion::TargetStorageSet storages;
  storages.storages.push_back({reinterpret_cast<uint64_t>(memory.device_ptr), total});
  store::loading::MaterializeHints hints;
  hints.artifact_id = "cgid:bench-target";
  hints.source_index_json = index->source_index_json;
  hints.load_streams = 0;
  const store::DeviceKey gpu{store::DeviceKey::Kind::kGpu, 0, ""};
  auto write = [&](store::runtime::ingestion::TargetMaterializationResult* out) -> double {
    const absl::Time start = absl::Now();
    auto result = engine->materialize_into_target(gpu, storages, index->canonical_index_json, 1,
                                                  hints, store::loading::DiskSource{dir});
    const double secs = absl::ToDoubleSeconds(absl::Now() - start);
    if (!result.ok()) {
      fail(result.status().ToString());
      return -1;
    }
    *out = *std::move(result);
    return secs;
  };
  store::runtime::ingestion::TargetMaterializationResult result;
  if (write(&result) < 0) return 1;
  const double secs = write(&result);
  if (secs < 0) return 1;
  engine.reset();
  std::printf("%llu %.6f %d %s\n", static_cast<unsigned long long>(total), secs,
              result.source_ordered ? 1 : 0, result.dominant_executor.c_str());
  return 0;
}
