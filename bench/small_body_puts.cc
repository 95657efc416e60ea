// Puts BODIES byte-artifact bodies of BODY_BYTES each on a live store engine the way a home does
// (BodyBackingManager::stage_body_fast_cpu by layout and size, then ByteArtifactBodyStore::
// put_if_absent), in one thread, and measures what they cost: the rate, the descriptors the
// process holds more per body and its resident memory more per body. Beside it, the same bytes as
// strings in a hash map keyed by the body's id (the least a table of bodies can cost). Prints
// "small_body_puts bodies=N body_bytes=B secs=S fds_per_body=F rss_bytes_per_body=M
// map_secs=S2 map_rss_bytes_per_body=M2".
//
// usage: small_body_puts [BODIES] [BODY_BYTES]   (defaults 100000 and 8; MG_BENCH_LOG=1: logs)
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "bench/body_bench_engine.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

std::string body_id(uint64_t n) { return absl::StrCat("cgid:byte_artifact~bench~eng~model~layout~b", n); }

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  // As the daemon does (server_main.cc): the system Abseil's lock-order detector would otherwise
  // make each lock cost in proportion to the mutexes alive, a cost the daemon does not pay.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const bool verbose = std::getenv("MG_BENCH_LOG") != nullptr;
  FLAGS_minloglevel = verbose ? 0 : 2;  // the engine logs a line per body otherwise
  google::InitGoogleLogging(argv[0]);
  const uint64_t bodies = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t body_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  CHECK(bodies > 0 && body_bytes >= sizeof(uint64_t)) << "usage: small_body_puts [BODIES] [BYTES]";

  auto runtime = std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{4, 4, "bench"});
  auto engine = bench::make_body_bench_engine(runtime);
  daemon::BodyBackingManager staging(engine.get(), bodies);
  daemon::ByteArtifactHomeState state;
  daemon::ByteArtifactBodyStore store(&state);
  const daemon::BodyScope scope{0, 1, 1};

  daemon::v2::PutIfAbsentInvariant invariant;
  invariant.set_layout_id("layout");
  invariant.set_byte_length(body_bytes);
  invariant.set_verification_mode(daemon::v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
  std::vector<std::shared_ptr<const std::string>> payloads;
  payloads.reserve(bodies);
  for (uint64_t n = 0; n < bodies; ++n) {
    auto bytes = std::make_shared<std::string>(body_bytes, '\0');
    std::memcpy(bytes->data(), &n, sizeof(n));
    payloads.push_back(std::move(bytes));
  }

  const int64_t rss_before = resident_bytes();
  const int fds_before = open_descriptors();
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t n = 0; n < bodies; ++n) {
    const std::string id = body_id(n);
    const std::shared_ptr<const std::string>& bytes = payloads[n];
    absl::StatusOr<daemon::StagedBody> body = staging.stage_body_fast_cpu(
        id, invariant,
        daemon::LocalBytes{bytes, reinterpret_cast<const uint8_t*>(bytes->data()), body_bytes}, 0,
        "", daemon::BodyAccessClass::kHomeDefault, 0, std::nullopt);
    CHECK(body.ok()) << body.status();
    CHECK(store.put_if_absent(id, invariant, *body, scope, absl::Now(), std::nullopt) ==
          daemon::PutIfAbsentResult::kCreated);
  }
  const double secs = seconds_since(start);
  const double fds_per_body = static_cast<double>(open_descriptors() - fds_before) / bodies;
  const double rss_per_body = static_cast<double>(resident_bytes() - rss_before) / bodies;

  const int64_t map_rss_before = resident_bytes();
  const auto map_start = std::chrono::steady_clock::now();
  absl::flat_hash_map<std::string, std::string> map;
  for (uint64_t n = 0; n < bodies; ++n) map.emplace(body_id(n), *payloads[n]);
  const double map_secs = seconds_since(map_start);
  const double map_rss_per_body = static_cast<double>(resident_bytes() - map_rss_before) / bodies;

  std::printf(
      "small_body_puts bodies=%llu body_bytes=%llu secs=%.6f fds_per_body=%.4f "
      "rss_bytes_per_body=%.0f map_secs=%.6f map_rss_bytes_per_body=%.0f\n",
      static_cast<unsigned long long>(bodies), static_cast<unsigned long long>(body_bytes), secs,
      fds_per_body, rss_per_body, map_secs, map_rss_per_body);
  {
    // The bodies go before the engine that holds their replicas.
    absl::MutexLock lock(&state.mutex);
    state.entries.clear();
    state.backings.clear();
  }
  engine.reset();
  CHECK(runtime->drain(absl::Now() + absl::Seconds(60)).ok());
  return 0;
}
