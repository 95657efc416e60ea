// Loads a safetensors file into one GPU's mapped target (the simulated backend unless
// MARROWGATE_CUDA_BACKEND says otherwise) by the local mapped load: an identity target (one
// device storage of the file's data size, the byte range map sending every byte to itself),
// tensor-aware jobs streamed through pinned chunks. Prints "<bytes> <fresh seconds> <existing
// seconds> <direct 0|1> <chunks> <slice bytes>": a load into a fresh device allocation (its pages
// fault in during the load), then one into an allocation whose every page was written before the
// timed call; direct says whether the source choice took O_DIRECT reads.
//
// usage: mapped_target_load DIR CHUNKS [--buffered]
//   CHUNKS: the streaming chunks (producers reading at once);
//   --buffered: no source choice, buffered reads (the settings' buffered-only switch);
//   MG_LOAD_BS_KIB (default 8192): the pinned slice size, each producer's read size.
// The file's tensors must lie in it without alignment gaps (the bench writes such a file), so the
// files' byte space is the target's.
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
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/replica/collective/local_mapped_load.h"
#include "core/store/replica/collective/local_mapped_source.h"
#include "core/store/replica/collective/segment_sources.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
namespace fs = std::filesystem;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  uint32_t chunks = 0;
  if (argc < 3 || !absl::SimpleAtoi(argv[2], &chunks) || chunks < 1 ||
      (argc > 3 && std::string(argv[3]) != "--buffered")) {
    std::fprintf(stderr, "usage: %s DIR CHUNKS [--buffered]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const bool buffered_only = argc > 3;
  const uint64_t slice = bench::env_or("MG_LOAD_BS_KIB", 8192) << 10;
  auto pool = common::memory::PinnedBufferPool::create((chunks + 2) * slice, slice);
  if (!pool.ok()) return fail(pool.status().ToString());

  auto file = bench::load_gapless_file_work(dir);
  if (!file.ok()) return fail(file.status().ToString());
  const uint64_t total = file->total_size;
  store::loader::ByteRangeMap draft;
  draft.total_bytes = total;
  draft.num_sources = 1;
  draft.segments.push_back({store::loader::ByteRangeSegmentKind::kSource, 0, total, 0, 0});
  auto identity = store::loader::make_byte_range_map(std::move(draft));
  if (!identity.ok()) return fail(identity.status().ToString());

  store::replica::MappedLoadOptions options;
  options.streaming_buffer_chunks = chunks;
  options.settings.local_mapped_buffered_io_only = buffered_only;
  bool direct = false;
  // The landed source choice, told apart by the source it opens.
  auto open_source = [&](const std::vector<store::replica::SafetensorsSegment>& segments,
                         const store::MaterializationStrategySettings& settings)
      -> absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> {
    auto source = store::replica::choose_local_mapped_source(segments, settings);
    if (source.ok()) {
      direct = dynamic_cast<store::replica::DirectAlignedSafetensorsSource*>(source->get()) !=
               nullptr;
    }
    return source;
  };

  // One load into a new device allocation, prefaulted first or not; its seconds.
  auto load = [&](bool prefault) -> double {
    auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
    if (absl::Status s = memory->allocate(total, 0); !s.ok()) {
      fail(s.ToString());
      return -1;
    }
    if (prefault && !cuda::memset(memory->device_ptr, 0, total).ok()) return -1;
    store::replica::MappedTargetParticipant p;
    p.artifact_id = "bench";
    p.device_id = 0;
    p.disk_context = file->context;
    p.work = file->work;
    p.byte_range_map = *identity;
    store::TargetStorageBinding b;
    b.base_ptr = reinterpret_cast<uint64_t>(memory->device_ptr);
    b.length = total;
    b.keepalive = memory;
    p.target.storages.push_back(b);
    auto layout = store::replica::build_mapped_target_layout(p.target);
    if (!layout.ok()) {
      fail(layout.status().ToString());
      return -1;
    }
    p.layout = *std::move(layout);
    const absl::Time start = absl::Now();
    auto loaded = store::replica::load_local_mapped_target(p, *pool, std::chrono::seconds(10),
                                                           options, open_source);
    const double secs = absl::ToDoubleSeconds(absl::Now() - start);
    if (!loaded.ok()) {
      fail(loaded.status().ToString());
      return -1;
    }
    if (loaded->handled_dst_bytes != total) {
      fail("the jobs left " + std::to_string(total - loaded->handled_dst_bytes) +
           " bytes to the byte-range pass");
      return -1;
    }
    return secs;
  };
  const double fresh = load(false);
  if (fresh < 0) return 1;
  const double existing = load(true);
  if (existing < 0) return 1;
  std::printf("%llu %.6f %.6f %d %u %llu\n", static_cast<unsigned long long>(total), fresh,
              existing, direct ? 1 : 0, chunks, static_cast<unsigned long long>(slice));
  return 0;
}
