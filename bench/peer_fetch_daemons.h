#pragma once

// The two store-engine daemons of the peer fetch benches (bench/peer_fetch_loopback.cc,
// bench/peer_fetch_rdma.cc), both in this process on 127.0.0.1 with one in-memory global store:
// A loads an "mi2:" artifact of TOTAL bytes (one safetensors file written first) into host memory
// and exports it for remote reads (registered with the store directly: the simulated GPUs hold
// only 2 GiB); B's AUTO request goes through source selection into a host replica, with the
// content check against the id, then B's bytes are hashed twice (the second pass is the hashing
// rate of bytes in memory). MG_BENCH_PREFAULT, MG_BENCH_LOG and MG_BENCH_TOUCH_SOURCE as the
// benches' comments say; MG_BENCH_PERF_CTL as `perf_control` says; MG_BENCH_SEND_ROAD as
// `run_peer_fetch` says.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/parallel_leaf_hasher.h"
#include "core/common/runtime/async_runtime.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/disk_artifact_source.h"
#include "core/store/materialization/control/orchestrator.h"
#include "core/store/materialization/control/testing/pipeline_backend.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "glog/logging.h"

namespace peer_fetch_bench {

using namespace marrowgate;
using namespace marrowgate::store;
namespace fs = std::filesystem;
namespace fixtures = communicator::engine::testing;

constexpr uint64_t kSliceBytes = 4 << 20;
constexpr uint64_t kChunkBytes = 64 << 20;

// Keeps the allocation stage's total of the peer ingestion's trace summary.
class StageTimes final : public google::LogSink {
 public:
  StageTimes() { google::AddLogSink(this); }
  ~StageTimes() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    const std::string text(message, length);
    if (text.find("[TraceSummary]") == std::string::npos ||
        text.find("ingest_from_p2p_internal") == std::string::npos) {
      return;
    }
    for (absl::string_view line : absl::StrSplit(text, '\n')) {
      std::vector<absl::string_view> words = absl::StrSplit(line, ' ', absl::SkipEmpty());
      double ms = 0;
      if (words.size() >= 3 && words[0] == "AllocationStage" && absl::SimpleAtod(words[2], &ms)) {
        absl::MutexLock lock(&mu_);
        allocation_ms_ = ms;
      }
    }
  }
  double allocation_ms() {
    absl::MutexLock lock(&mu_);
    return allocation_ms_;
  }

 private:
  absl::Mutex mu_;
  double allocation_ms_ = 0;
};

// One safetensors file of one U8 tensor, no two pages alike.
inline void write_artifact(const fs::path& dir, uint64_t total) {
  fs::create_directories(dir);
  std::string header = absl::StrCat(R"({"a":{"dtype":"U8","shape":[)", total,
                                    R"(],"data_offsets":[0,)", total, "]}}");
  std::ofstream out(dir / "model.safetensors", std::ios::binary);
  const uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << header;
  std::vector<char> block(kChunkBytes);
  for (uint64_t at = 0; at < total; at += block.size()) {
    const uint64_t len = std::min<uint64_t>(block.size(), total - at);
    for (uint64_t i = 0; i + 8 <= len; i += 4096) {
      const uint64_t page = (at + i) / 4096 * 7 + 1;
      std::memcpy(block.data() + i, &page, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(len));
  }
  CHECK(out.good());
}

// The communicator of both daemons: K MTCP lanes, 2K credits of 4 MiB, RDMA as `rdma` says.
struct Transport {
  int lanes = 2;
  bool rdma = false;
  int qp_count = 1;
  int outstanding_wr = 64;
};

// `prefault_bytes`: the prefaulted memory file host replicas take (0: none).
struct Daemon {
  Daemon(const std::string& name, const fs::path& root, const Transport& transport,
         uint64_t prefault_bytes, std::shared_ptr<components::testing::FakeGlobalStoreClient> store) {
    runtime = std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{8, 8, name});
    auto manager = std::make_shared<components::CommunicationManager>();
    const int lanes = transport.lanes;
    auto config = fixtures::loopback_config(lanes, 2 * lanes);
    auto pools = fixtures::loopback_pools(lanes, 2 * lanes, kSliceBytes, 2);
    if (transport.rdma) {
      config.set_enable_rdma(true);
      config.mutable_rdma()->set_qp_count(transport.qp_count);
      config.mutable_rdma()->set_outstanding_wr(transport.outstanding_wr);
      pools.preregister_gpu_pool = true;  // as the daemon's own start with RDMA on
      pools.preregister_cpu_pool = true;
      // A read plan served in place is acknowledged by nobody: its source holds the tensor for
      // the acknowledgement lifetime after the last window (at least this wait + 15 s), and A's
      // unload at the end waits for that. 1 s keeps a run's teardown at about 16 s.
      pools.staging_wait_timeout = absl::Seconds(1);
    }
    CHECK(manager->initialize_with_pools("127.0.0.1", 0, config, std::move(pools)).ok());
    StoreEngineOptions options;
    auto pool = common::memory::PinnedBufferPool::create(64 * kSliceBytes, kSliceBytes, {});
    CHECK(pool.ok()) << pool.status();
    options.memory_pool = std::move(*pool);
    options.tx_slice_bytes = kSliceBytes;
    options.artifact_chunk_bytes = kChunkBytes;
    options.async_runtime = runtime;
    options.communication_manager = manager;
    options.p2p_host = "127.0.0.1";
    options.storage_path = root.string();
    options.io_threads = 4;
    options.global_store_client = store;
    options.cpu_shared_memory_prefault_bytes = prefault_bytes;
    engine = std::make_shared<StoreEngine>(options);
    backend = std::make_unique<materialization::control::testing::PipelineMaterializationBackend>(
        *engine);
    const std::string node_id = "node-" + name;
    auto worker = store->register_worker({.node_id = node_id,
                                          .node_address = "127.0.0.1",
                                          .p2p_port = static_cast<uint32_t>(manager->port()),
                                          .daemon_id = name});
    CHECK(worker.ok()) << worker.status();
    engine->set_registration_identity(worker->worker_id, "node-" + name, "127.0.0.1", 0,
                                      manager->port());
    context.backend = backend.get();
    context.global_store = store;
    context.identity = engine->runtime_context()->registration_identity();
  }
  ~Daemon() {
    backend.reset();
    engine.reset();
    (void)runtime->drain(absl::Now() + absl::Seconds(60));
  }
  std::shared_ptr<common::AsyncRuntime> runtime;
  std::shared_ptr<StoreEngine> engine;
  std::unique_ptr<materialization::control::testing::PipelineMaterializationBackend> backend;
  materialization::control::MaterializationOrchestrationContext context;
};

// With MG_BENCH_PERF_CTL naming the control fifo of `perf record --control fifo:CTL -D -1`,
// tells perf to record only while the fetch runs.
inline void perf_control(const char* command) {
  const char* fifo = std::getenv("MG_BENCH_PERF_CTL");
  if (fifo == nullptr) return;
  std::ofstream ctl(fifo);
  ctl << command << std::endl;
}

// User and system time of every thread of this process so far.
inline double process_cpu_seconds() {
  rusage usage{};
  CHECK_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one fetch measured. `after_fetch` runs with A's and B's replica memory while both
// daemons still hold them (the RDMA bench reads A's bytes into B's memory on the device there).
struct Figures {
  uint64_t prefault = 0;
  double request_secs = 0;
  double transfer_secs = 0;
  double hash_secs = 0;
  // CPU time of this process (both daemons) in the request and in the timed hashing pass.
  double request_cpu_secs = 0;
  double hash_cpu_secs = 0;
};

// `gpu`: B's request materializes on its simulated GPU 0 (no prefaulted host reserve then; the
// caller sizes the simulated devices), and the hashing is that of B's device memory, which the
// simulated backend maps into the process.
inline Figures run_peer_fetch(const std::string& name, const Transport& transport, uint64_t total,
                              const std::function<void(void* a, void* b)>& after_fetch = nullptr,
                              bool gpu = false) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  const fs::path root = fs::path(tmp != nullptr ? tmp : "/tmp") / absl::StrCat(name, "-", transport.lanes);
  fs::remove_all(root);
  write_artifact(root / "a" / "model", total);
  fs::create_directories(root / "b");
  auto index = loader::read_tensor_index(root / "a" / "model");
  CHECK(index.ok()) << index.status();
  auto data = loader::open_disk_artifact_source((root / "a" / "model").string());
  CHECK(data.ok()) << data.status();
  const std::string id = absl::StrCat("mi2:", index->index_multihash, ":", *data);

  // MG_BENCH_SEND_ROAD=splice or copy fixes the road the sending lanes take for mapped pages
  // (each lane measures both and keeps the faster one otherwise).
  if (const char* road = std::getenv("MG_BENCH_SEND_ROAD"); road != nullptr) {
    const std::string_view r(road);
    CHECK(r == "splice" || r == "copy") << "MG_BENCH_SEND_ROAD is splice or copy";
    communicator::transport::MTcpTransportTask::set_send_road_for_testing(
        r == "copy" ? communicator::transport::SendRoad::kCopy
                    : communicator::transport::SendRoad::kSplice);
  }
  auto store = std::make_shared<components::testing::FakeGlobalStoreClient>();
  const char* no_prefault = std::getenv("MG_BENCH_PREFAULT");
  const uint64_t prefault =
      gpu || (no_prefault != nullptr && std::string_view(no_prefault) == "0") ? 0 : total;
  StageTimes stages;
  double request_secs = 0, hash_secs = 0, request_cpu_secs = 0, hash_cpu_secs = 0;
  {
    Daemon a("a", root / "a", transport, 0, store);
    Daemon b("b", root / "b", transport, prefault, store);
    const DeviceKey cpu{DeviceKey::Kind::kCpu, -1, ""};
    loading::MaterializeHints hints;
    hints.artifact_id = id;
    auto loaded = a.backend->ingest_from_disk(id, loading::DiskSource{root / "a" / "model"},
                                              loading::MemoryTarget::for_device(cpu), hints);
    CHECK(loaded.ok()) << loaded.status();
    CHECK(loaded->ready->wait_for(absl::Minutes(10)).value_or(absl::UnknownError("")).ok());
    auto exported = a.engine->replica_runtime().enable_remote_replica_access(
        loaded->key, common::memory::MemoryLocation::kCpu);
    CHECK(exported.ok()) << exported.status();
    CHECK(store
              ->register_memory_replica({.artifact_id = id,
                                         .worker_id = a.context.identity.worker_id,
                                         .device = cpu,
                                         .memory_size = total,
                                         .remote_memory_keys = exported->tensor_keys,
                                         .buffer_sizes = exported->sizes,
                                         .encoding = "json",
                                         .schema_version = "v3",
                                         .max_concurrency = 1,
                                         .export_generation = 1})
              .ok());

    {
      // As a replica loaded a while before a peer asks for it: sealed, and the daemon's mapping
      // of it turned read-only (which the authority finishes beside the load, off its path).
      auto held = a.engine->replica_runtime().replica_registry().find(loaded->key);
      CHECK(held.ok()) << held.status();
      CHECK((*held)->load_controller()->memory_authority()->is_cpu_mapping_read_only(
          (*held)->key(), absl::Seconds(60)));
    }
    if (std::getenv("MG_BENCH_TOUCH_SOURCE") != nullptr) {
      auto held = a.engine->replica_runtime().replica_registry().find(loaded->key);
      CHECK(held.ok()) << held.status();
      const auto* p = static_cast<const volatile uint8_t*>(
          (*held)->get_pointer(common::memory::MemoryLocation::kCpu)[0]);
      uint64_t sum = 0;
      for (uint64_t i = 0; i < total; i += 4096) sum += p[i];
      LOG(INFO) << "source touched " << sum;
    }
    perf_control("enable");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto fetched =
        materialization::control::orchestrate_materialization(
            b.context, id, gpu ? DeviceKey{DeviceKey::Kind::kGpu, 0, ""} : cpu, hints, {});
    CHECK(fetched.ok()) << fetched.status();
    CHECK(fetched->ready->wait_for(absl::Minutes(10)).value_or(absl::UnknownError("")).ok());
    request_secs = seconds_since(start);
    request_cpu_secs = process_cpu_seconds() - cpu_start;
    perf_control("disable");
    CHECK_EQ(fetched->source, 2);

    auto replica = b.engine->replica_runtime().replica_registry().find(fetched->key);
    CHECK(replica.ok()) << replica.status();
    std::vector<void*> memory = (*replica)->get_pointer(
        gpu ? common::memory::MemoryLocation::kGpu : common::memory::MemoryLocation::kCpu);
    CHECK(!memory.empty());
    // The first pass also maps every page of B's replica into this process (its writes went
    // through the file); the second is the hashing rate of bytes in memory.
    for (int pass = 0; pass < 2; ++pass) {
      const auto hash_start = std::chrono::steady_clock::now();
      const double hash_cpu_start = process_cpu_seconds();
      auto hash = common::compute_data_multihash_parallel(memory[0], total,
                                                          b.runtime->cpu_executor());
      hash_secs = seconds_since(hash_start);
      hash_cpu_secs = process_cpu_seconds() - hash_cpu_start;
      CHECK(hash.ok()) << hash.status();
    }
    if (after_fetch) {
      auto held = a.engine->replica_runtime().replica_registry().find(loaded->key);
      CHECK(held.ok()) << held.status();
      after_fetch((*held)->get_pointer(common::memory::MemoryLocation::kCpu)[0], memory[0]);
    }
  }
  fs::remove_all(root);
  return {prefault, request_secs, stages.allocation_ms() / 1000.0, hash_secs, request_cpu_secs,
          hash_cpu_secs};
}

}  // namespace peer_fetch_bench
