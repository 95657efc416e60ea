// One marrowgate-daemon process (simulated GPU, no global store) that a client fills with
// byte-artifact bodies of eight bytes, in BatchPutIfAbsentFromRegion calls of BATCH bodies from one
// host region, up to HELD bodies held; then SIGTERM and the time to the daemon's exit. Prints one
// line per batch, "bodies_held_put held_before=N batch=B secs=S", and at the end
// "bodies_held_shutdown held=N secs=S exit=E". Both should stay flat as the bodies held grow to
// the bound of byte_artifact_routing.max_bodies (262,144 by default).
//
// MG_BENCH_LOG=1 copies the daemon's output to standard error at the end.
//
// usage: bodies_held HELD [BATCH]   (defaults 262144 and 8192)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace {

using namespace marrowgate;
using testing::TestDaemon;
namespace v2 = marrowgate::daemon::v2;

constexpr uint64_t kBodyBytes = 8;
constexpr uint64_t kMaxBodies = 262144;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string body_id(uint64_t n) {
  return absl::StrCat("cgid:byte_artifact~bench~eng~model~layout~b", n);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t held = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kMaxBodies;
  const uint64_t batch = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8192;
  if (held > kMaxBodies || batch == 0) {
    std::fprintf(stderr, "usage: bodies_held [HELD <= %llu] [BATCH > 0]\n",
                 static_cast<unsigned long long>(kMaxBodies));
    return 2;
  }
  TestDaemon::Setup setup;
  setup.name = "bodies_held";
  setup.section_lines["byte_artifact_routing"] = absl::StrCat("  max_bodies: ", kMaxBodies, "\n");
  absl::StatusOr<std::unique_ptr<TestDaemon>> started = TestDaemon::start(std::move(setup));
  if (!started.ok()) {
    std::fprintf(stderr, "daemon did not start: %s\n", started.status().ToString().c_str());
    return 1;
  }
  TestDaemon& daemon = **started;
  int failed = 0;
  {
    auto stub = v2::StoreDaemonService::NewStub(daemon.channel());
    auto source = testing::MappedHostRegion::create(*stub, daemon.local_handle_socket(),
                                                    std::max<uint64_t>(held, 1) * kBodyBytes);
    if (source == nullptr) return 1;
    for (uint64_t n = 0; n < held; ++n) {
      std::memcpy(source->bytes() + n * kBodyBytes, &n, sizeof(n));
    }
    for (uint64_t first = 0; first < held && failed == 0; first += batch) {
      const uint64_t end = std::min(held, first + batch);
      v2::BatchPutIfAbsentFromRegionRequest request;
      std::vector<testing::PlacedRange> placed;
      for (uint64_t n = first; n < end; ++n) {
        v2::BatchPutIfAbsentFromRegionItem* item = request.add_items();
        item->mutable_selection()->set_artifact_id(body_id(n));
        *item->mutable_invariant() = testing::byte_put_invariant(
            std::string(source->bytes() + n * kBodyBytes, kBodyBytes), /*strict=*/false);
        placed.push_back({body_id(n), n * kBodyBytes, kBodyBytes});
      }
      *request.mutable_source_layout() =
          testing::host_region_layout(source->region(), source->size(), placed);
      request.set_pid(getpid());
      v2::BatchPutIfAbsentFromRegionResponse response;
      const auto start = std::chrono::steady_clock::now();
      const grpc::Status status = stub->BatchPutIfAbsentFromRegion(
          testing::context_with_deadline(absl::Seconds(600)).get(), request, &response);
      const double secs = seconds_since(start);
      if (!status.ok()) {
        std::fprintf(stderr, "put failed: %s\n", status.error_message().c_str());
        failed = 1;
        break;
      }
      for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
        if (outcome.status() != v2::BATCH_ITEM_STATUS_OK) {
          std::fprintf(stderr, "item %s: %s\n", outcome.artifact_id().c_str(),
                       outcome.message().c_str());
          failed = 1;
          break;
        }
      }
      std::printf("bodies_held_put held_before=%llu batch=%llu secs=%.6f\n",
                  static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(end - first), secs);
      std::fflush(stdout);
    }
  }
  const auto stop = std::chrono::steady_clock::now();
  daemon.process().signal(SIGTERM);
  const int exit = daemon.process().wait_exit(absl::Minutes(30));
  std::printf("bodies_held_shutdown held=%llu secs=%.6f exit=%d\n",
              static_cast<unsigned long long>(held), seconds_since(stop), exit);
  if (std::getenv("MG_BENCH_LOG") != nullptr) {
    std::fprintf(stderr, "%s", daemon.process().all().c_str());
  }
  return failed != 0 || exit != 0 ? 1 : 0;
}
