// Imports one directory of safetensors files through the disk import service, with the data
// hashed (verify_checksums), and prints "<bytes> <seconds>" of the best of ROUNDS imports. The
// import cache is off and the descriptor an import writes into the directory is removed before
// each round (an import trusts a complete one and hashes nothing), so every round reads and
// hashes every file.
//
// usage: disk_import DIR [ROUNDS]   (ROUNDS default 3)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "absl/strings/numbers.h"
#include "daemon/service/materialization/disk_import/disk_artifact_service.h"
#include "glog/logging.h"

int main(int argc, char** argv) {
  using namespace marrowgate::daemon;
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  int rounds = 3;
  if (argc < 2 || (argc > 2 && !absl::SimpleAtoi(argv[2], &rounds)) || rounds < 1) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  setenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS", "0", 1);
  const std::filesystem::path dir = std::filesystem::canonical(argv[1]);
  DiskArtifactService service({nullptr, nullptr, nullptr, nullptr, dir.parent_path(), {}});
  absl::StatusOr<ResolvedDiskPath> admitted =
      resolve_trusted_disk_path(dir.string(), service.trusted_root_policies());
  if (!admitted.ok()) {
    std::fprintf(stderr, "%s\n", admitted.status().ToString().c_str());
    return 1;
  }
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".safetensors") bytes += entry.file_size();
  }
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove(dir / "artifact_descriptor.json");
    const auto start = std::chrono::steady_clock::now();
    auto imported = service.import_artifact_from_path_cached(*admitted, true, {});
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!imported.ok()) {
      std::fprintf(stderr, "%s\n", imported.status().ToString().c_str());
      return 1;
    }
    if (best == 0 || s < best) best = s;
  }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), best);
  return 0;
}
