// A piece contribution's bytes as the daemon moves them: a binding's memory on the simulated GPU,
// lowered as one storage, read in the contribution's 4 MiB windows staged through host memory and
// fed chunk by chunk into a stable-DRAM registration (the registration backend under the daemon's
// registration controller), and prints "<bytes> <feed seconds> <commit seconds>": the feed is
// begin plus the windows, the commit hashes the region into the artifact's data multihash.
//
// usage: contribution_feed SIZE_MIB
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "bench/stable_dram_registration.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_backend.h"
#include "daemon/service/owned_bindings/owned_binding_contribution.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
namespace bc = daemon::binding_contribution;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  uint64_t size_mib = 0;
  if (argc != 2 || !absl::SimpleAtoi(argv[1], &size_mib) || size_mib == 0) {
    std::fprintf(stderr, "usage: %s SIZE_MIB\n", argv[0]);
    return 2;
  }
  const uint64_t size = size_mib << 20;
  common::memory::GpuDeviceMemory memory;
  if (absl::Status s = memory.allocate(size, 0); !s.ok()) {
    std::fprintf(stderr, "allocate: %s\n", s.ToString().c_str());
    return 1;
  }
  {  // every byte of the binding written before the timed feed, as a client's fill leaves it
    std::vector<uint8_t> block(64ull << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 >> 7);
    for (uint64_t at = 0; at < size; at += block.size()) {
      const uint64_t n = std::min<uint64_t>(block.size(), size - at);
      if (!cuda::memcpy(static_cast<uint8_t*>(memory.device_ptr) + at, block.data(), n,
                        cuda::cudaMemcpyHostToDevice)
               .ok()) {
        std::fprintf(stderr, "fill failed\n");
        return 1;
      }
    }
  }
  daemon::v2::TargetLayout layout;
  daemon::v2::StorageEntry* storage = layout.add_storages();
  storage->set_storage_id("s0");
  storage->set_storage_length(size);
  std::array<uint8_t, 64> handle{};
  absl::StatusOr<bc::ContributionLowering> lowering =
      bc::lower_contribution_storages(layout, 0, handle, 1, "bench");
  if (!lowering.ok()) {
    std::fprintf(stderr, "lower: %s\n", lowering.status().ToString().c_str());
    return 1;
  }
  bc::OwnAllocation own;
  own.device_ptr = static_cast<const uint8_t*>(memory.device_ptr);
  own.size = size;
  absl::StatusOr<bc::ContributionCopyPlan> plan = bc::build_contribution_copy_plan(
      lowering->storages, lowering->segments, own, nullptr, 1);
  if (!plan.ok()) {
    std::fprintf(stderr, "plan: %s\n", plan.status().ToString().c_str());
    return 1;
  }

  marrowgate::bench::StableDramRegistration registration("contribution-feed");
  store::runtime::metadata::RegistrationBackend& backend = registration.backend();
  const store::runtime::metadata::ArtifactRegistration request =
      marrowgate::bench::StableDramRegistration::request("mem_reg:contribution-bench", size);

  const Clock::time_point begin = Clock::now();
  auto begun = backend.begin_registration(request);
  if (!begun.ok()) {
    std::fprintf(stderr, "begin: %s\n", begun.status().ToString().c_str());
    return 1;
  }
  grpc::Status fed = bc::feed_piece_windows(
      plan->entries, lowering->total_bytes, bc::kPieceWindowBytes,
      [&](uint64_t offset, std::string data) {
        absl::Status s = backend.ingest_chunk(begun->registration_id, offset,
                                              reinterpret_cast<const uint8_t*>(data.data()),
                                              data.size());
        return s.ok() ? grpc::Status::OK
                      : grpc::Status(grpc::StatusCode::INTERNAL, std::string(s.message()));
      });
  const double feed = seconds_since(begin);
  if (!fed.ok()) {
    std::fprintf(stderr, "feed: %s\n", fed.error_message().c_str());
    return 1;
  }
  const Clock::time_point commit_start = Clock::now();
  auto committed = backend.commit_registration(begun->registration_id);
  const double commit = seconds_since(commit_start);
  if (!committed.ok()) {
    std::fprintf(stderr, "commit: %s\n", committed.status().ToString().c_str());
    return 1;
  }
  std::printf("%llu %.6f %.6f\n", static_cast<unsigned long long>(size), feed, commit);
  return 0;
}
