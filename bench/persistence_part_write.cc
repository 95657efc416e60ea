// Writes one shard part of a host replica to a shared-disk directory the way a persistence task
// does (run_part_write: the directory made beneath the storage path, the part written from the
// replica's held bytes, fdatasynced, its directory fsynced) and prints the bytes and seconds it
// took (bench/compare_persistence_write.sh compares it with dd).
//
//   persistence_part_write <storage path> [bytes]   (default 4 GiB)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "daemon/state/persistence/persistence_disk_jobs.h"
#include "daemon/state/persistence/persistence_records.h"
#include "daemon/state/testing/fake_persistence_store.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: persistence_part_write <storage path> [bytes]\n");
    return 2;
  }
  uint64_t bytes = uint64_t{4} << 30;
  if (argc > 2 && !absl::SimpleAtoi(argv[2], &bytes)) {
    std::fprintf(stderr, "bad byte count: %s\n", argv[2]);
    return 2;
  }
  const std::string artifact = "mi2:benchidx:benchdata";
  auto store = std::make_shared<marrowgate::daemon::testing::FakePersistenceStore>();
  // Bytes that are not all zero, touched before the clock starts (a loaded replica is resident).
  std::string replica(bytes, '\0');
  for (uint64_t i = 0; i < bytes; i += 4096) replica[i] = static_cast<char>(i >> 12);
  store->put(artifact, std::move(replica));

  auto state = std::make_shared<marrowgate::daemon::DiskWriteState>();
  state->total_bytes = bytes;
  marrowgate::daemon::PartWriteJob job;
  job.state = state;
  job.store = store;
  job.storage_path = argv[1];
  job.directory = {"bench", "objects", "part-write"};
  job.part_name = "tensor.data_0";
  job.artifact_id = artifact;
  job.source_id = artifact;
  job.offset = 0;
  job.length = bytes;
  std::filesystem::remove_all(job.storage_path / "bench");

  const auto start = std::chrono::steady_clock::now();
  marrowgate::daemon::run_part_write(job);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  absl::Status outcome;
  {
    absl::MutexLock lock(&state->mu);
    outcome = state->outcome;
  }
  std::filesystem::remove_all(job.storage_path / "bench");
  if (!outcome.ok()) {
    std::fprintf(stderr, "part write failed: %s\n", outcome.ToString().c_str());
    return 1;
  }
  std::printf("part_write %llu %.6f\n", static_cast<unsigned long long>(bytes), secs);
  return 0;
}
