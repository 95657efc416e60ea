// Loads a safetensors file into a GPU replica (the simulated backend unless MARROWGATE_CUDA_BACKEND
// says otherwise), or into one on each GPU of a collective group, and prints "<bytes> <fresh
// seconds> <prefaulted seconds>": a load into a fresh
// device allocation (its pages fault in during the load), then a load into an allocation whose
// every page was written before the timed call (a load into pages that exist).
//
// usage: gpu_replica_load DIR READERS (generic|local|collective|collective_rows)
//   generic:    the generic byte-range executor, READERS pump readers (what every GPU safetensors
//               load did before the local batched executor);
//   local:      the local batched executor (its pass runs four readers whatever READERS says);
//   collective: the collective disk load of a group of GPUs 0 and 1 with the owner-file plan
//               (NCCL simulated with the GPUs), each byte read once on this thread and delivered
//               to both; the seconds are the group's, READERS is not used.
//   collective_rows: the same group, GPU 0 the first half of every tensor's rows and GPU 1 the
//               rest (each byte read once and sent to the one GPU that takes it).
//   MG_LOAD_BS_KIB (default 8192): the pinned slice size, each reader's block size.
//   MG_LOAD_LOG=1: the loads' own log lines on stderr too, with their timings (verbosity 1).
// The file's tensors must lie in it without alignment gaps (the bench writes such a file), so the
// files' byte space is the replica's.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "bench/gapless_file_work.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/replica/collective/collective_disk_load.h"
#include "core/store/replica/replica_load_controller.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
using common::memory::MemoryLocation;
namespace fs = std::filesystem;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Rank `rank` of two: rows [rank * n / 2, (rank + 1) * n / 2) of every tensor of `whole` (each
// tensor whole in it, n its first dimension), laid end to end from byte 0 of the rank's buffer.
store::materialization::view::TypedRepresentationWork half_rows(
    const store::materialization::view::TypedRepresentationWork& whole, int32_t rank) {
  store::materialization::view::TypedRepresentationWork out;
  uint64_t at = 0;
  for (store::materialization::view::TypedWorkItem item : whole.items) {
    store::materialization::view::WorkFragment& f = item.fragments[0];
    const int64_t n = f.source_spec.shape[0];
    const int64_t start = rank * n / 2, end = (rank + 1) * n / 2;
    const uint64_t bytes = f.source_spec.logical_length / static_cast<uint64_t>(n) *
                           static_cast<uint64_t>(end - start);
    item.copy_shape = store::materialization::view::CopyShape::kDim0Slice;
    item.dst_spec.shape[0] = end - start;
    item.dst_spec.logical_offset = at;
    item.dst_spec.logical_length = bytes;
    f.source_range.axes = {{0, start, end}};
    f.destination_range.axes = {{0, 0, end - start}};
    f.dst_byte_offset = at;
    f.block_bytes = bytes;
    item.covered_bytes = bytes;
    out.typed_bytes += bytes;
    at += bytes;
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  const bool log = bench::env_or("MG_LOAD_LOG", 0) != 0;
  FLAGS_minloglevel = log ? 0 : 1;
  if (log) FLAGS_v = 1;
  google::InitGoogleLogging(argv[0]);
  int readers = 0;
  if (argc < 4 || !absl::SimpleAtoi(argv[2], &readers) || readers < 1 ||
      (std::string(argv[3]) != "generic" && std::string(argv[3]) != "local" &&
       std::string(argv[3]) != "collective" && std::string(argv[3]) != "collective_rows")) {
    std::fprintf(stderr, "usage: %s DIR READERS (generic|local|collective|collective_rows)\n",
                 argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const bool local = std::string(argv[3]) == "local";
  const bool rows = std::string(argv[3]) == "collective_rows";
  const bool collective = rows || std::string(argv[3]) == "collective";
  const uint64_t slice = bench::env_or("MG_LOAD_BS_KIB", 8192) << 10;
  auto pool = common::memory::PinnedBufferPool::create(16 * slice, slice);
  if (!pool.ok()) return fail(pool.status().ToString());
  auto runtime = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{static_cast<uint64_t>(readers), 4, "gpu-replica-load"});

  auto file = bench::load_gapless_file_work(dir);
  if (!file.ok()) return fail(file.status().ToString());
  const uint64_t total = file->total_size;

  // One load into a new controller's GPU memory, prefaulted first or not; its seconds.
  auto load = [&](bool prefault) -> double {
    store::replica::ReplicaLoadController::Options o;
    o.artifact_id = "bench";
    o.device = store::DeviceKey{store::DeviceKey::Kind::kGpu, 0, ""};
    o.pinned_pool = *pool;
    o.runtime = runtime;
    o.transfer.pinned_wait_ms = 10000;
    o.staging_chunk_count = 8;
    o.artifact_size = total;
    auto controller = store::replica::ReplicaLoadController::create(std::move(o));
    if (!controller.ok()) {
      fail(controller.status().ToString());
      return -1;
    }
    if (absl::Status s = (*controller)->allocate_memory(MemoryLocation::kGpu); !s.ok()) {
      fail(s.ToString());
      return -1;
    }
    if (prefault) {
      void* base = (*controller)->get_pointer(MemoryLocation::kGpu)[0];
      if (!cuda::memset(base, 0, total).ok()) return -1;
    }
    std::optional<store::replica::LocalBatchedLoadInputs> inputs;
    if (local) {
      inputs = store::replica::LocalBatchedLoadInputs{file->context, file->work,
                                                      store::MaterializationStrategySettings{}};
    }
    auto source =
        std::make_unique<store::loader::MultiSafetensorsSource>(file->context->safetensors_files, 2);
    const absl::Time start = absl::Now();
    absl::Status s = (*controller)
                         ->ensure_loaded_async(std::move(source), MemoryLocation::kGpu, readers, {},
                                               std::nullopt, std::nullopt, std::nullopt,
                                               std::move(inputs))
                         .get()
                         .status();
    const double secs = absl::ToDoubleSeconds(absl::Now() - start);
    if (!s.ok()) {
      fail(s.ToString());
      return -1;
    }
    // The device memory goes with the controller, whose last reference the load task drops on
    // its own thread: the next load allocates only once it is gone.
    std::weak_ptr<store::replica::ReplicaLoadController> watch = *controller;
    controller->reset();
    while (!watch.expired()) absl::SleepFor(absl::Milliseconds(1));
    return secs;
  };
  // One collective load of the group into new device memory of GPUs 0 and 1; its seconds.
  auto load_group = [&](bool prefault) -> double {
    store::MaterializationStrategySettings settings;
    settings.enable_owner_file_collective = true;
    settings.owner_file_collective_shared_fs_only = false;
    settings.owner_file_collective_min_dedup_saving_bytes = 1;
    std::vector<store::replica::CollectiveParticipant> participants;
    for (int32_t rank = 0; rank < 2; ++rank) {
      // Each buffer just holds its rank's bytes (the load zeroes what no tensor covers).
      store::materialization::view::TypedRepresentationWork work =
          rows ? half_rows(file->work, rank) : file->work;
      const uint64_t size = rows ? work.typed_bytes : total;
      auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
      if (absl::Status s = memory->allocate(size, rank); !s.ok()) {
        fail(s.ToString());
        return -1;
      }
      if (prefault && !cuda::memset(memory->device_ptr, 0, size).ok()) return -1;
      store::replica::CollectiveParticipant& p = participants.emplace_back();
      p.key.artifact_id = "bench";
      p.rank = rank;
      p.device_id = rank;
      p.device_ptr = reinterpret_cast<uint64_t>(memory->device_ptr);
      p.gpu_allocation = std::move(memory);
      p.disk_context = file->context;
      p.work = std::move(work);
    }
    const absl::Time start = absl::Now();
    auto stats = store::replica::execute_collective_disk_load(
        participants, *pool, std::chrono::milliseconds(10000), settings);
    const double secs = absl::ToDoubleSeconds(absl::Now() - start);
    if (!stats.ok()) {
      fail(stats.status().ToString());
      return -1;
    }
    return secs;
  };
  const double fresh = collective ? load_group(false) : load(false);
  if (fresh < 0) return 1;
  const double prefaulted = collective ? load_group(true) : load(true);
  if (prefaulted < 0) return 1;
  std::printf("%llu %.6f %.6f\n", static_cast<unsigned long long>(total), fresh,
              prefaulted);
  return 0;
}
