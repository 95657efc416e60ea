// Registers the bytes of one file as a stable-DRAM artifact through the registration backend,
// fed in chunks the way a client streams them, and prints
// "<bytes> <feed seconds> <commit seconds>": begin to the last chunk accepted, then the commit,
// which hashes the region into the artifact's data multihash.
//
// usage: registration_feed FILE [CHUNK_MIB]   (CHUNK_MIB default 16)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "core/common/async_runtime.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/metadata/registration_backend.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  uint64_t chunk_mib = 16;
  if (argc < 2 || (argc > 2 && !absl::SimpleAtoi(argv[2], &chunk_mib)) || chunk_mib == 0) {
    std::fprintf(stderr, "usage: %s FILE [CHUNK_MIB]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    std::fprintf(stderr, "%s is empty or unreadable\n", argv[1]);
    return 1;
  }
  const uint64_t chunk = chunk_mib << 20;

  auto runtime = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{2, 2, "registration-feed"});
  store::runtime::ReplicaInstanceRegistry registry;
  store::runtime::metadata::RegistrationResources resources;
  resources.replica_registry = &registry;
  resources.async_runtime = runtime;
  resources.cpu_shared_memory = true;
  auto factory = [](const store::replica::ReplicaConfig& config)
      -> absl::StatusOr<std::shared_ptr<store::replica::Replica>> {
    auto made = store::replica::Replica::create(config);
    if (!made.ok()) return made.status();
    return std::shared_ptr<store::replica::Replica>(std::move(*made));
  };
  store::runtime::metadata::RegistrationBackend backend(std::move(resources), factory, {}, nullptr);

  store::runtime::metadata::ArtifactRegistration request;
  request.registration_key = "mem_reg:bench";
  request.tensor_index_data = "{\"w\":[0," + std::to_string(bytes.size()) + "]}";
  request.total_size_bytes = bytes.size();
  request.stable_dram = true;
  const Clock::time_point begin = Clock::now();
  auto begun = backend.begin_registration(request);
  if (!begun.ok()) {
    std::fprintf(stderr, "begin: %s\n", begun.status().ToString().c_str());
    return 1;
  }
  const double begin_seconds = seconds_since(begin);
  for (uint64_t at = 0; at < bytes.size(); at += chunk) {
    const uint64_t n = std::min<uint64_t>(chunk, bytes.size() - at);
    if (absl::Status s = backend.ingest_chunk(begun->registration_id, at, bytes.data() + at, n);
        !s.ok()) {
      std::fprintf(stderr, "chunk at %lu: %s\n", static_cast<unsigned long>(at),
                   s.ToString().c_str());
      return 1;
    }
  }
  const double feed = seconds_since(begin);
  const Clock::time_point commit_start = Clock::now();
  auto committed = backend.commit_registration(begun->registration_id);
  const double commit = seconds_since(commit_start);
  if (!committed.ok()) {
    std::fprintf(stderr, "commit: %s\n", committed.status().ToString().c_str());
    return 1;
  }
  std::printf("%zu %.6f %.6f\n", bytes.size(), feed, commit);
  std::fprintf(stderr, "begin %.6f s of the feed\n", begin_seconds);
  registry.take_all();
  return 0;
}
