// Materializes a directory of safetensors files LOAD_ONLY into a memfd host replica: a resolved
// request through the materialization service, whose disk ingestion is the ingestion pipeline
// (source preparation to the handle). Prints "<bytes> <trusted seconds> <digest seconds>
// <parallel hash seconds> <one-core hash seconds> <engine seconds>":
//   trusted: a read-only source whose descriptor carries its data multihash (no digest);
//   digest:  the same with full_digest_mode 2 (every loaded byte hashed, leaves in parallel on the
//            CPU executor, overlapped with the reads);
//   parallel hash / one-core hash: the data multihash of the loaded bytes alone (mapped and
//            touched first, untimed), leaves in parallel on the same executor, and on one core;
//   engine:  the trusted request as AUTO through StoreEngine::materialize_replica (no global
//            store: the facade loads from disk) under a new id, into a new host replica (the
//            previous one is retired first).
// Every request makes a new replica whose host region is a sealed memfd arena of the replica's
// own, made when the replica is created; the previous replica is dropped first and none is
// registered, so the service never reuses one. With MG_LOAD_PREFAULT_MIB the arena is taken from
// a prefaulted host reserve of that size (pages allocated before the request; the refill after
// each take finishes, untimed, before the next request), as the daemon's
// engine.cpu_shared_memory.prefault_bytes makes it; without it each arena is a fresh memfd whose
// pages the load touches first. The first request writes the descriptor and is not timed.
//
// usage: ingest_load DIR READERS
//   MG_LOAD_BS_KIB (default 8192): the pinned slice size, each reader's block size.
//   MG_LOAD_PREFAULT_MIB (default 0): the prefaulted host reserve.
//   MG_LOAD_DIGEST_ONLY=N: after the untimed first request, only N digest loads, each one's
//     seconds printed on a line (for a profiler: nothing else runs in the process meanwhile).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/parallel_leaf_hasher.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/device_manager.h"
#include "core/store/materialization/runtime/pipeline/ingestion_pipeline.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/materialization_service.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "core/store/store_engine.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
using common::memory::MemoryLocation;
using store::materialization::runtime::pipeline::IngestionPipeline;
using store::runtime::ingestion::MaterializationService;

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
    std::fprintf(stderr, "usage: %s DIR READERS\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::absolute(argv[1]);
  const uint64_t slice = env_or("MG_LOAD_BS_KIB", 8192) << 10;
  auto pool = common::memory::PinnedBufferPool::create(8 * slice, slice);
  if (!pool.ok()) {
    std::fprintf(stderr, "pinned memory unavailable: %s\n", pool.status().ToString().c_str());
    return 1;
  }
  // The CPU pool serves the readers and the hashing tasks alike.
  auto runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{0, 4, "ingest-load"});
  store::StoreEngineOptions options;
  const uint64_t prefault_bytes = env_or("MG_LOAD_PREFAULT_MIB", 0) << 20;
  std::shared_ptr<store::replica::HostMemfdReserve> reserve =
      store::replica::HostMemfdReserve::create(prefault_bytes);
  // The refill of the previous take runs between the timed requests, never inside one.
  auto reserve_ready = [](const store::replica::HostMemfdReserve* r) {
    if (r != nullptr && !r->wait_ready(absl::Minutes(5))) {
      std::fprintf(stderr, "the prefaulted host reserve was not refilled\n");
      std::exit(1);
    }
  };
  std::shared_ptr<store::replica::Replica> last;
  IngestionPipeline::Config config;
  config.load = {.pinned_allocation_timeout_ms = 0, .io_threads = readers};
  config.options = &options;
  config.replica_services.create_replica = [&](const std::string&, store::replica::ReplicaConfig c)
      -> absl::StatusOr<std::shared_ptr<store::replica::Replica>> {
    last.reset();
    c.pinned_pool = *pool;
    c.async_runtime = runtime;
    c.staging_chunk_count = 8;
    c.cpu_shared_memory = true;
    c.host_reserve = reserve;
    absl::StatusOr<std::unique_ptr<store::replica::Replica>> r =
        store::replica::Replica::create(std::move(c));
    if (!r.ok()) return r.status();
    last = std::move(*r);
    return last;
  };
  IngestionPipeline pipeline(std::move(config));

  store::runtime::ReplicaInstanceRegistry registry;
  store::runtime::ingestion::MaterializationDeps deps;
  deps.replica_registry = &registry;
  deps.pinned_pool = *pool;
  deps.async_runtime = runtime;
  deps.load.io_threads = readers;
  deps.disk_ingest = [&pipeline](const std::string& id, const store::loading::DiskSource& source,
                                 const store::loading::MemoryTarget& target,
                                 const store::loading::MaterializeHints& hints) {
    return pipeline.ingest_from_disk_internal(id, source, target, hints, false, nullptr, nullptr,
                                              "");
  };
  MaterializationService service(std::move(deps));
  store::components::DeviceManager devices;

  auto ingest = [&](uint8_t write_policy, uint8_t digest_mode) -> double {
    store::loading::MaterializeHints hints;
    hints.artifact_id = "cgid:bench";
    hints.load_streams = 0;
    hints.source_write_policy = write_policy;
    hints.full_digest_mode = digest_mode;
    last.reset();
    reserve_ready(reserve.get());
    const absl::Time start = absl::Now();
    auto request = store::runtime::ingestion::resolve_materialize_request(
        store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""},
        store::loading::MaterializeMode::kLoadOnly, hints, devices,
        store::loading::DiskSource{dir});
    if (!request.ok()) {
      std::fprintf(stderr, "%s\n", request.status().ToString().c_str());
      return -1;
    }
    auto handle = service.materialize_replica(*request);
    if (!handle.ok()) {
      std::fprintf(stderr, "%s\n", handle.status().ToString().c_str());
      return -1;
    }
    return absl::ToDoubleSeconds(absl::Now() - start);
  };
  if (ingest(/*write_policy=*/1, /*digest_mode=*/1) < 0) return 1;  // writes the descriptor
  if (const uint64_t only = env_or("MG_LOAD_DIGEST_ONLY", 0); only > 0) {
    for (uint64_t i = 0; i < only; ++i) {
      const double seconds = ingest(2, 2);
      if (seconds < 0) return 1;
      std::printf("%.6f\n", seconds);
    }
    return 0;
  }
  const double trusted = ingest(2, 1);
  const double digest = ingest(2, 2);
  if (trusted < 0 || digest < 0 || last == nullptr) return 1;

  const uint64_t size = *last->artifact_size();
  const void* bytes = last->load_controller()->get_pointer(MemoryLocation::kCpu)[0];
  // Every page of the mapping read once first (untimed): the hashing rates are of bytes that are
  // in memory and mapped, not of this process's first touch of each page, which the loads above
  // never pay (they write through the file and hash in their staging buffers).
  // The reserve's refill after the digest load's take would run beside the hashing: it ends first.
  reserve_ready(reserve.get());
  volatile uint8_t sink = 0;
  for (uint64_t at = 0; at < size; at += 4096) sink = sink + static_cast<const uint8_t*>(bytes)[at];
  absl::Time start = absl::Now();
  if (!common::compute_data_multihash_parallel(bytes, size, runtime->cpu_executor()).ok()) return 1;
  const double parallel = absl::ToDoubleSeconds(absl::Now() - start);
  start = absl::Now();
  if (!common::compute_data_multihash(bytes, size).ok()) return 1;
  const double serial = absl::ToDoubleSeconds(absl::Now() - start);
  last.reset();
  reserve.reset();  // the engine makes its own

  // The same trusted load as AUTO through the store engine: the materialization facade, no global
  // store, the disk source as its fallback. The warm-up request is not timed.
  store::StoreEngineOptions engine_options;
  engine_options.memory_pool = *pool;
  engine_options.tx_slice_bytes = slice;
  engine_options.async_runtime = runtime;
  engine_options.io_threads = readers;
  engine_options.streaming_buffer_chunks = 8;
  engine_options.cpu_shared_memory_prefault_bytes = prefault_bytes;
  auto engine = std::make_shared<store::StoreEngine>(engine_options);
  int round = 0;
  auto through_engine = [&]() -> double {
    store::loading::MaterializeHints hints;
    // A new id each time: the engine would otherwise reuse the replica of the previous round.
    hints.artifact_id = absl::StrCat("cgid:bench-engine-", ++round);
    hints.load_streams = 0;
    hints.source_write_policy = 2;
    const store::DeviceKey host{store::DeviceKey::Kind::kCpu, -1, ""};
    if (store::runtime::RuntimeContext* context = engine->runtime_context()) {
      reserve_ready(context->host_reserve().get());
    }
    const absl::Time start = absl::Now();
    auto handle = engine->materialize_replica(host, store::loading::MaterializeMode::kAuto, hints,
                                              store::loading::DiskSource{dir});
    if (!handle.ok()) {
      std::fprintf(stderr, "%s\n", handle.status().ToString().c_str());
      return -1;
    }
    if (handle->ready != nullptr) {
      std::optional<absl::Status> done = handle->ready->wait_for(absl::Minutes(10));
      if (!done.has_value() || !done->ok()) {
        std::fprintf(stderr, "engine load did not finish\n");
        return -1;
      }
    }
    const double seconds = absl::ToDoubleSeconds(absl::Now() - start);
    if (absl::Status s = engine->retire_replica(handle->key); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return -1;
    }
    return seconds;
  };
  if (through_engine() < 0) return 1;
  const double via_engine = through_engine();
  if (via_engine < 0) return 1;
  engine.reset();
  std::printf("%llu %.6f %.6f %.6f %.6f %.6f\n", static_cast<unsigned long long>(size), trusted,
              digest, parallel, serial, via_engine);
  return 0;
}
