// Byte artifacts between client regions through two marrowgate-daemon processes on loopback,
// both shard homes by the scripted global store's leases (each homes about half the shards).
// This process is the client: it puts COUNT bodies of SIZE bytes from a host region registered at
// A through A, then gets them through B into a region registered at B and through A into one at
// A; once with strict bodies (a digest each, checked on every road that carries it) and once by
// layout and size (no digest). Beside them, in the same run, a plain memcpy of the same bytes
// between two prefaulted regions and one SHA-256 pass over them (what a strict body's check
// costs on one thread).
//
// Prints one line per call: "byte_artifact_loopback bodies=N body_bytes=S mode=M op=O secs=T
// gib_per_s=G memcpy_ratio=R" and the daemon's summary fields of that call (where the time goes;
// for a get also its apply breakdown after "|": composite or per-item materialize calls).
// The two workloads default to 4096 x 4 KiB and 8 x 64 MiB.
//
// usage: byte_artifact_loopback [SMALL_COUNT SMALL_BYTES LARGE_COUNT LARGE_BYTES]
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace marrowgate;
using testing::MappedHostRegion;
using testing::PlacedRange;
using testing::ScriptedServer;
using testing::TestDaemon;
namespace v2 = marrowgate::daemon::v2;

const std::string kSecret = "byte-artifact-bench-key-0123456789";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

absl::StatusOr<std::unique_ptr<TestDaemon>> start_daemon(const std::string& id,
                                                         const ScriptedServer& store,
                                                         uint64_t stable_mib) {
  TestDaemon::Setup setup;
  setup.name = absl::StrCat("bench_byte_artifacts_", id);
  setup.global_store_address = store.address();
  setup.capability_secret = kSecret;
  setup.daemon_id = id;
  setup.shard_home_eligible = true;
  setup.section_lines["engine"] = absl::StrCat("  memory_tiers: {stable_bytes: ", stable_mib, "MB}\n");
  // A peer pulls exports from the host a daemon registered (its first address): the
  // communicator listens on every address.
  setup.edit = [](std::string config) {
    return absl::StrReplaceAll(config,
                               {{"  p2p_listen: {host: 127.0.0.1,", "  p2p_listen: {host: 0.0.0.0,"}});
  };
  setup.start_timeout = absl::Seconds(120);
  return TestDaemon::start(std::move(setup));
}

// A prefaulted private region of `size` bytes.
char* prefaulted(uint64_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::memset(p, 1, size);
  return static_cast<char*>(p);
}

// Ends the registration of `region` (its memory goes with it once unmapped here).
void unregister(v2::StoreDaemonService::Stub& stub, const v2::RegionRef& region) {
  v2::UnregisterRegionRequest request;
  request.set_region_id(region.region_id());
  request.set_owner_pid(getpid());
  request.set_force(true);
  v2::UnregisterRegionResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  (void)stub.UnregisterRegion(&context, request, &response);
}

// The summary fields of the call `operation_id` in `log` whose names end in "_ms", and the counts
// that say which roads it took.
std::string where_the_time_goes(const std::string& log, const std::string& event,
                                const std::string& operation_id) {
  std::string out;
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    if (!absl::StrContains(line, absl::StrCat(event, " operation_id=", operation_id, " "))) continue;
    for (absl::string_view word : absl::StrSplit(line, ' ')) {
      const size_t eq = word.find('=');
      if (eq == absl::string_view::npos) continue;
      const absl::string_view name = word.substr(0, eq), value = word.substr(eq + 1);
      if (value == "0" || value == "0.000") continue;
      if (absl::EndsWith(name, "_ms") || absl::StrContains(name, "items") ||
          absl::StrContains(name, "transport") || absl::StrContains(name, "refs") ||
          absl::StrContains(name, "batches")) {
        absl::StrAppend(&out, " ", word);
      }
    }
  }
  return out;
}

struct Workload {
  uint64_t count = 0;
  uint64_t size = 0;
};

absl::Status run_workload(const Workload& w, TestDaemon& a, TestDaemon& b,
                          v2::StoreDaemonService::Stub& a_stub,
                          v2::StoreDaemonService::Stub& b_stub, int& next_op) {
  const uint64_t total = w.count * w.size;
  // The reference: the same bytes copied between two prefaulted regions, and hashed once.
  char* from = prefaulted(total);
  char* to = prefaulted(total);
  if (from == nullptr || to == nullptr) return absl::ResourceExhaustedError("reference regions");
  std::mt19937_64 random(w.count);
  for (uint64_t i = 0; i + 8 <= total; i += 8) {
    const uint64_t v = random();
    std::memcpy(from + i, &v, 8);
  }
  auto started = std::chrono::steady_clock::now();
  std::memcpy(to, from, total);
  const double memcpy_secs = seconds_since(started);
  started = std::chrono::steady_clock::now();
  std::vector<std::string> digests(w.count);
  for (uint64_t n = 0; n < w.count; ++n) {
    std::vector<uint8_t> d = common::sha256(from + n * w.size, w.size);
    digests[n] = common::to_lower_hex(d.data(), d.size());
  }
  const double sha_secs = seconds_since(started);
  std::printf("byte_artifact_loopback bodies=%lu body_bytes=%lu op=memcpy secs=%.4f gib_per_s=%.2f\n",
              w.count, w.size, memcpy_secs, total / memcpy_secs / (1 << 30));
  std::printf("byte_artifact_loopback bodies=%lu body_bytes=%lu op=sha256_one_thread secs=%.4f "
              "gib_per_s=%.2f memcpy_ratio=%.2f\n",
              w.count, w.size, sha_secs, total / sha_secs / (1 << 30), sha_secs / memcpy_secs);
  std::fflush(stdout);

  auto source = MappedHostRegion::create(a_stub, a.local_handle_socket(), total);
  if (source == nullptr) return absl::InternalError("source region");
  std::memcpy(source->bytes(), from, total);
  munmap(to, total);

  for (const bool strict : {true, false}) {
    const std::string mode = strict ? "strict" : "layout_and_size";
    std::vector<PlacedRange> placed;
    v2::BatchPutIfAbsentFromRegionRequest put;
    for (uint64_t n = 0; n < w.count; ++n) {
      const std::string id = absl::StrCat("cgid:byte_artifact~bench~eng~model~layout~", mode, "-",
                                          w.size, "-", n);
      placed.push_back({id, n * w.size, w.size});
      v2::BatchPutIfAbsentFromRegionItem* item = put.add_items();
      item->mutable_selection()->set_artifact_id(id);
      v2::PutIfAbsentInvariant* invariant = item->mutable_invariant();
      invariant->set_layout_id("layout");
      invariant->set_byte_length(w.size);
      if (strict) {
        invariant->set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
        invariant->set_payload_digest_alg("sha256");
        invariant->set_payload_digest_hex(digests[n]);
      } else {
        invariant->set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
      }
    }
    *put.mutable_source_layout() = testing::host_region_layout(source->region(), total, placed);
    put.set_pid(getpid());
    put.set_ttl_ms(3600000);
    auto report = [&](const std::string& op, double secs, TestDaemon& daemon, const char* event,
                      const std::string& operation_id) {
      // The call's summary line may still be on its way from the daemon's output.
      (void)daemon.process().read_until(absl::StrCat(event, " operation_id=", operation_id, " "),
                                        absl::Seconds(10));
      std::string roads = where_the_time_goes(daemon.process().all(), event, operation_id);
      if (absl::StrContains(event, "get_into_region")) {
        // How the units were applied: composite or item by item.
        absl::StrAppend(&roads, " |", where_the_time_goes(
            daemon.process().all(), "byte_artifact.batch_get_into_region_apply_breakdown",
            operation_id));
      }
      std::printf("byte_artifact_loopback bodies=%lu body_bytes=%lu mode=%s op=%s secs=%.4f "
                  "gib_per_s=%.2f memcpy_ratio=%.1f%s\n",
                  w.count, w.size, mode.c_str(), op.c_str(), secs, total / secs / (1 << 30),
                  secs / memcpy_secs, roads.c_str());
      std::fflush(stdout);
    };
    {
      const std::string op = absl::StrCat("bench-", next_op++);
      put.set_operation_id(op);
      v2::BatchPutIfAbsentFromRegionResponse response;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
      started = std::chrono::steady_clock::now();
      const grpc::Status status = a_stub.BatchPutIfAbsentFromRegion(&context, put, &response);
      const double secs = seconds_since(started);
      if (!status.ok()) return absl::InternalError(status.error_message());
      for (const auto& o : response.outcomes()) {
        if (o.status() != v2::BATCH_ITEM_STATUS_OK) {
          return absl::InternalError(absl::StrCat("put ", o.artifact_id(), ": ", o.message()));
        }
      }
      report("put_through_a", secs, a, "byte_artifact.batch_put_if_absent_from_region_summary", op);
    }
    for (TestDaemon* through : {&b, &a}) {
      v2::StoreDaemonService::Stub& stub = through == &b ? b_stub : a_stub;
      auto target = MappedHostRegion::create(stub, through->local_handle_socket(), total);
      if (target == nullptr) return absl::InternalError("target region");
      std::memset(target->bytes(), 0, total);  // prefaulted, as the reference is
      v2::BatchGetIntoRegionRequest get;
      for (const PlacedRange& range : placed) get.add_selections()->set_artifact_id(range.name);
      *get.mutable_target_layout() = testing::host_region_layout(target->region(), total, placed);
      get.set_pid(getpid());
      const std::string op = absl::StrCat("bench-", next_op++);
      get.set_operation_id(op);
      v2::BatchGetIntoRegionResponse response;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
      started = std::chrono::steady_clock::now();
      const grpc::Status status = stub.BatchGetIntoRegion(&context, get, &response);
      const double secs = seconds_since(started);
      if (!status.ok()) return absl::InternalError(status.error_message());
      for (const auto& o : response.outcomes()) {
        if (o.status() != v2::BATCH_ITEM_STATUS_OK) {
          return absl::InternalError(absl::StrCat("get ", o.artifact_id(), ": ", o.message()));
        }
      }
      if (std::memcmp(target->bytes(), from, total) != 0) {
        return absl::DataLossError("a body came back different");
      }
      report(through == &b ? "get_through_b" : "get_through_a", secs, *through,
             "byte_artifact.batch_get_into_region_summary", op);
      const v2::RegionRef region = target->region();
      target.reset();
      unregister(stub, region);
    }
  }
  const v2::RegionRef region = source->region();
  source.reset();
  unregister(a_stub, region);
  munmap(from, total);
  return absl::OkStatus();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Workload> workloads = {{4096, 4096}, {8, 64 << 20}};
  if (argc == 5) {
    workloads = {{std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10)},
                 {std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10)}};
  }
  uint64_t largest = 0;
  for (const Workload& w : workloads) largest = std::max(largest, w.count * w.size);
  auto store_or = ScriptedServer::start_global_store();
  if (!store_or.ok()) {
    std::fprintf(stderr, "%s\n", store_or.status().ToString().c_str());
    return 1;
  }
  std::unique_ptr<ScriptedServer> store = *std::move(store_or);
  // Each daemon homes about half of both workloads' bodies, strict and not, and stages what it
  // sends: room for all of it.
  const uint64_t stable_mib = 4 * largest / (1 << 20) + 256;
  auto a = start_daemon("daemon-a", *store, stable_mib);
  if (!a.ok()) {
    std::fprintf(stderr, "%s\n", a.status().ToString().c_str());
    return 1;
  }
  auto b = start_daemon("daemon-b", *store, stable_mib);
  if (!b.ok()) {
    std::fprintf(stderr, "%s\n", b.status().ToString().c_str());
    return 1;
  }
  if (!store->wait_for_calls("RegisterWorker", 2, absl::Seconds(60))) {
    std::fprintf(stderr, "the daemons did not register\n");
    return 1;
  }
  auto a_stub = v2::StoreDaemonService::NewStub((*a)->channel());
  auto b_stub = v2::StoreDaemonService::NewStub((*b)->channel());
  int next_op = 1;
  for (const Workload& w : workloads) {
    if (absl::Status s = run_workload(w, **a, **b, *a_stub, *b_stub, next_op); !s.ok()) {
      std::fprintf(stderr, "bodies=%lu body_bytes=%lu: %s\n", w.count, w.size, s.ToString().c_str());
      if (std::getenv("MG_BENCH_LOG") != nullptr) {
        std::fprintf(stderr, "%s\n%s\n", (*a)->process().all().c_str(), (*b)->process().all().c_str());
      }
      return 1;
    }
  }
  if (std::getenv("MG_BENCH_LOG") != nullptr) {
    std::fprintf(stderr, "%s\n%s\n", (*a)->process().all().c_str(), (*b)->process().all().c_str());
  }
  return 0;
}
