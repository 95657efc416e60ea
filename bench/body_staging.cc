// Stages one inline payload (a file of the bytes, read into memory first) as a byte-artifact body
// through BodyBackingManager::stage_body_fast_cpu on a live store engine, strict (the SHA-256
// computed while the bytes are copied) and by layout and size only, and copies the same bytes
// with memcpy into memory whose pages were faulted in beforehand. Prints "body_staging bytes=N
// strict_secs=S sized_secs=Z memcpy_secs=M sha256=HEX", the fastest of ROUNDS rounds each.
//
// The host arena: every body replica takes the engine's prefaulted memory file (the engine's
// cpu_shared_memory_prefault_bytes, the payload's size rounded up to whole chunks), which the
// engine refills in the background after each load; every round waits until it is ready, so no
// round pays for the first touch of fresh pages. The memcpy's destination is an anonymous mapping
// populated (MAP_POPULATE) before the clock starts, reused across rounds.
//
// usage: body_staging PAYLOAD_FILE [ROUNDS]   (MG_BENCH_LOG=1: the engine's log lines too)
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "absl/time/time.h"
#include "bench/body_bench_engine.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
constexpr uint64_t kChunkBytes = 64 << 20;
constexpr char kArtifactId[] = "cgid:byte_artifact~bench~eng~model~layout~key";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string sha256_hex(const std::string& bytes) {
  common::Sha256Stream digest;
  digest.update(bytes.data(), bytes.size());
  const std::vector<uint8_t> out = digest.finish();
  return common::to_lower_hex(out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  // Errors only (the engine's per-load lines would cost time); MG_BENCH_LOG=1 shows the
  // ingestion's summaries.
  const bool verbose = std::getenv("MG_BENCH_LOG") != nullptr;
  FLAGS_minloglevel = verbose ? 0 : 2;
  if (verbose) FLAGS_v = 1;
  google::InitGoogleLogging(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAYLOAD_FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto payload = std::make_shared<const std::string>(buffer.str());
  const uint64_t bytes = payload->size();
  CHECK(bytes > 0) << "empty payload file";
  const std::string digest = sha256_hex(*payload);

  auto runtime = std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{4, 4, "bench"});
  auto engine = bench::make_body_bench_engine(
      runtime, (bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes);
  const std::shared_ptr<store::replica::HostMemfdReserve> reserve =
      engine->runtime_context()->host_reserve();
  CHECK(reserve != nullptr) << "no prefaulted host reserve";
  daemon::BodyBackingManager bodies(engine.get());

  auto stage = [&](bool strict) {
    daemon::v2::PutIfAbsentInvariant invariant;
    invariant.set_layout_id("layout");
    invariant.set_byte_length(bytes);
    if (strict) {
      invariant.set_payload_digest_alg("sha256");
      invariant.set_payload_digest_hex(digest);
      invariant.set_verification_mode(daemon::v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
    } else {
      invariant.set_verification_mode(
          daemon::v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
    }
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
      CHECK(reserve->wait_ready(absl::Minutes(5))) << "the host reserve was not refilled";
      const auto start = std::chrono::steady_clock::now();
      absl::StatusOr<daemon::StagedBody> body = bodies.stage_body_fast_cpu(
          kArtifactId, invariant,
          daemon::LocalBytes{payload, reinterpret_cast<const uint8_t*>(payload->data()), bytes}, 0,
          "", daemon::BodyAccessClass::kSmallObject, 0, std::nullopt);
      const double secs = seconds_since(start);
      CHECK(body.ok()) << body.status();
      if (strict) CHECK_EQ(body->descriptor.digest_hex, digest) << "the streamed digest differs";
      CHECK(body->handle.retire_backing().ok());
      best = std::min(best, secs);
    }
    return best;
  };
  const double strict_secs = stage(true);
  const double sized_secs = stage(false);

  void* dst = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  CHECK(dst != MAP_FAILED);
  std::memset(dst, 1, bytes);
  double memcpy_secs = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst, payload->data(), bytes);
    memcpy_secs = std::min(memcpy_secs, seconds_since(start));
  }
  CHECK(std::memcmp(dst, payload->data(), 4096) == 0);
  ::munmap(dst, bytes);

  engine.reset();
  CHECK(runtime->drain(absl::Now() + absl::Seconds(60)).ok());
  std::printf("body_staging bytes=%llu strict_secs=%.6f sized_secs=%.6f memcpy_secs=%.6f sha256=%s\n",
              static_cast<unsigned long long>(bytes), strict_secs, sized_secs, memcpy_secs,
              digest.c_str());
  return 0;
}
