// Two marrowgate-daemon processes on this host with the scripted global store: daemon A imports a
// safetensors model of TOTAL_MIB (written once into MODEL_DIR and hard-linked into A's storage
// root) and loads it into host memory, exported for remote reads as the request asks, which A's
// worker state reports with the remote keys; daemon B, which has no copy on disk, materializes
// the same artifact into host memory and the bytes cross over K MTCP lanes (K = 1 is a two-lane
// link whose flows use one lane). Prints "daemon_peer_fetch lanes=K bytes=N b_prefault_bytes=P
// fetch_secs=S verified_secs=V": B's MaterializeReplica call to its answer, and to its
// verification PASSED, and the busy core-seconds of A's and B's cores over that time (from
// /proc/stat; the same figure twice when they share their cores).
//
// The daemons' slices follow what a deployment would use for bulk reads (64 MiB artifact chunks,
// 4 MiB communicator slices, 2 x K segments of credit per flow), not the small pools of the
// process tests. Each daemon's stable tier holds the model once (the export to peers and the
// lease of A's own client share one reservation of the replica's bytes). B keeps a prefaulted
// host reserve of the model's size (engine.cpu_shared_memory.prefault_bytes), so that its replica
// pays no first touch of fresh pages; MG_BENCH_PREFAULT=0 turns it off. MG_BENCH_LOG=1 copies
// both daemons' output to standard error at the end. MG_BENCH_CPUS_A and MG_BENCH_CPUS_B (CPU lists
// such as 2-5,8) pin daemon A and daemon B, every thread of each, to cores of their own, as two
// hosts would be; unset, a daemon runs on the cores this program may use.
//
// usage: daemon_peer_fetch K [TOTAL_MIB] [MODEL_DIR]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "core/common/host_address.h"
#include "core/common/status_macros.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace marrowgate;
using testing::ScriptedServer;
using testing::TestDaemon;
namespace fs = std::filesystem;
namespace gs = marrowgate::global_store::v1;
namespace v2 = marrowgate::daemon::v2;

constexpr uint64_t kMiB = 1 << 20;
constexpr int kTensors = 16;

// One safetensors file of kTensors U8 tensors filling `total` bytes, no two pages alike.
absl::Status write_model(const fs::path& dir, uint64_t total) {
  const fs::path file = dir / "model.safetensors";
  if (fs::exists(file)) return absl::OkStatus();
  fs::create_directories(dir);
  const uint64_t per = total / kTensors;
  std::string header = "{";
  for (int i = 0; i < kTensors; ++i) {
    const uint64_t begin = per * i, end = i + 1 == kTensors ? total : per * (i + 1);
    absl::StrAppend(&header, i == 0 ? "" : ",", "\"t", i, "\":{\"dtype\":\"U8\",\"shape\":[",
                    end - begin, "],\"data_offsets\":[", begin, ",", end, "]}");
  }
  header += "}";
  const fs::path partial = dir / "model.safetensors.partial";
  std::ofstream out(partial, std::ios::binary);
  const uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << header;
  std::vector<char> block(64 * kMiB);
  for (uint64_t at = 0; at < total; at += block.size()) {
    const uint64_t len = std::min<uint64_t>(block.size(), total - at);
    for (uint64_t i = 0; i + 8 <= len; i += 4096) {
      const uint64_t page = (at + i) / 4096 * 7 + 1;
      std::memcpy(block.data() + i, &page, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(len));
  }
  out.close();
  if (!out) return absl::InternalError("cannot write the model");
  fs::rename(partial, file);
  return absl::OkStatus();
}

// The cores of CPU list `list` ("2-5,8"); empty when it names none or does not parse.
std::vector<int> parse_cpu_list(absl::string_view list) {
  std::vector<int> cpus;
  for (absl::string_view item : absl::StrSplit(list, ',', absl::SkipEmpty())) {
    const std::vector<absl::string_view> ends = absl::StrSplit(item, absl::MaxSplits('-', 1));
    int first = 0, last = 0;
    if (!absl::SimpleAtoi(ends[0], &first)) return {};
    last = first;
    if (ends.size() == 2 && !absl::SimpleAtoi(ends[1], &last)) return {};
    if (first < 0 || last < first || last >= CPU_SETSIZE) return {};
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs `start` with this thread pinned to the cores that environment variable `variable` lists,
// so that the daemon it forks, and every thread that daemon starts, keeps to them; this thread's
// cores are restored afterwards.
template <typename Start>
auto start_pinned(const char* variable, Start start) -> decltype(start()) {
  const char* list = std::getenv(variable);
  if (list == nullptr || *list == '\0') return start();
  const std::vector<int> cpus = parse_cpu_list(list);
  if (cpus.empty())
    return absl::InvalidArgumentError(absl::StrCat(variable, "=", list, ": not a CPU list"));
  cpu_set_t previous, pinned;
  CPU_ZERO(&pinned);
  for (int cpu : cpus) CPU_SET(cpu, &pinned);
  if (sched_getaffinity(0, sizeof(previous), &previous) != 0 ||
      sched_setaffinity(0, sizeof(pinned), &pinned) != 0) {
    return absl::InvalidArgumentError(absl::StrCat(variable, "=", list, ": cannot pin to it"));
  }
  auto started = start();
  sched_setaffinity(0, sizeof(previous), &previous);
  return started;
}

// Busy seconds of the cores in CPU list `list` (every core of the machine when null or empty)
// since boot, from /proc/stat: user, nice, system, irq and softirq time (not idle, iowait, or
// steal, the time the hypervisor gave to others).
double busy_core_seconds(const char* list) {
  const std::vector<int> cpus = parse_cpu_list(list == nullptr ? "" : list);
  std::ifstream stat("/proc/stat");
  std::string line;
  uint64_t ticks = 0;
  while (std::getline(stat, line)) {
    // "cpuN ...": the per-core lines, not the machine's sum ("cpu  ...").
    int cpu = -1;
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(line[3]) ||
        std::sscanf(line.c_str() + 3, "%d", &cpu) != 1) {
      continue;
    }
    if (!cpus.empty() && std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
    std::vector<uint64_t> fields;
    for (absl::string_view word : absl::StrSplit(line, ' ', absl::SkipEmpty())) {
      uint64_t value = 0;
      if (absl::SimpleAtoi(word, &value)) fields.push_back(value);
    }
    for (size_t i : {0, 1, 2, 5, 6}) {
      if (i < fields.size()) ticks += fields[i];
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `config` with the body of top-level section `name` replaced by `body`.
std::string replace_section(const std::string& config, const std::string& name,
                            const std::string& body) {
  std::string out;
  bool skipping = false;
  for (absl::string_view line : absl::StrSplit(config, '\n')) {
    if (!line.empty() && line[0] != ' ') {
      skipping = line == name + ":";
      if (skipping) absl::StrAppend(&out, line, "\n", body);
    }
    if (!skipping && !line.empty()) absl::StrAppend(&out, line, "\n");
  }
  return out;
}

// Host replicas are held in the stable tier: room for the model and a little more. With
// `prefault_mib`, host replicas take a memory file of that size whose pages were allocated at
// start (engine.cpu_shared_memory.prefault_bytes).
absl::StatusOr<std::unique_ptr<TestDaemon>> start_daemon(const std::string& name, int k,
                                                         uint64_t stable_mib, uint64_t prefault_mib,
                                                         const std::string& host,
                                                         const ScriptedServer& store) {
  const int lanes = k < 2 ? 2 : k;
  const int per_flow = k < 2 ? 1 : 2 * k;
  TestDaemon::Setup setup;
  setup.name = name;
  setup.tcp_lanes = static_cast<uint32_t>(lanes);
  setup.section_lines["high_availability"] = absl::StrCat(
      "  enabled: true\n  heartbeat_interval: 1s\n  global_store_endpoints: [{host: 127.0.0.1, "
      "port: ",
      store.address().substr(store.address().rfind(':') + 1), "}]\n");
  setup.edit = [=](std::string config) {
    config = absl::StrReplaceAll(
        config,
        {{"  p2p_listen: {host: 127.0.0.1,",
          absl::StrCat("  advertise: {host: ", host, "}\n  p2p_listen: {host: ", host, ",")}});
    config = replace_section(
        config, "engine",
        absl::StrCat("  artifact_chunk_bytes: 64MB\n  streaming_buffer_chunks: 4\n"
                     "  memory_tiers: {stable_bytes: ",
                     stable_mib, "MB}\n  cpu_shared_memory: {enabled: true, prefault_bytes: ",
                     prefault_mib, "MB}\n"));
    config = replace_section(config, "communicator",
                             absl::StrCat("  transport: {tcp_conn_count: ", lanes,
                                          "}\n  stager: {buffers_per_flow: ", per_flow, "}\n"));
    // The comm_gpu slice also sizes each lane's socket buffers (slice x max(2, buffers per
    // flow)): 4 MB slices give every K the same buffers (at K=1, 1 MB slices gave it half).
    return replace_section(
        config, "pinned_memory",
        absl::StrCat("  classes:\n    - {name: engine, slice_bytes: 4MB, pool_bytes: 64MB}\n"
                     "    - {name: comm_gpu, slice_bytes: 4MB, pool_bytes: ",
                     4 * (lanes + 1) * per_flow, "MB}\n    - {name: comm_cpu, slice_bytes: 4MB, ",
                     "pool_bytes: ", 4 * per_flow, "MB}\n"));
  };
  // A replica whose request asks for it is exported for remote reads as it is loaded.
  setup.section_lines["promotion"] = "  policy: on_materialize\n";
  setup.start_timeout = absl::Seconds(120);
  return TestDaemon::start(std::move(setup));
}

absl::StatusOr<v2::MaterializeReplicaResponse> materialize(
    v2::StoreDaemonService::Stub& stub, const std::string& id, const std::string& uuid,
    v2::DeviceType device, v2::SourcePreference preference, v2::ExportPolicy export_policy) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
  v2::MaterializeReplicaRequest request;
  request.mutable_selection()->set_artifact_id(id);
  request.set_target_device_type(device);
  request.set_replica_uuid(uuid);
  request.set_pid(getpid());
  request.mutable_source_policy()->set_preference(preference);
  request.set_export_policy(export_policy);
  v2::MaterializeReplicaResponse response;
  const grpc::Status status = stub.MaterializeReplica(&context, request, &response);
  if (!status.ok()) {
    return absl::UnavailableError(
        absl::StrCat("MaterializeReplica ", uuid, ": ", status.error_message()));
  }
  return response;
}

v2::VerificationStatus wait_verified(v2::StoreDaemonService::Stub& stub, const std::string& uuid) {
  grpc::ClientContext context;
  v2::WaitReplicaVerificationRequest request;
  request.set_replica_uuid(uuid);
  request.set_timeout_ms(600000);
  v2::WaitReplicaVerificationResponse response;
  if (!stub.WaitReplicaVerification(&context, request, &response).ok()) {
    return v2::VERIFICATION_STATUS_UNSPECIFIED;
  }
  return response.status();
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both daemons are stopped on every return (their destructors).
absl::Status run(int k, uint64_t total, const fs::path& model, bool prefault) {
  // A registered worker advertises a routable address; the lanes reach it over loopback.
  const std::string host = common::first_up_ipv4_address();
  if (host.empty() || absl::StartsWith(host, "127.")) {
    return absl::FailedPreconditionError("no non-loopback IPv4 address");
  }
  MG_ASSIGN_OR_RETURN(std::unique_ptr<ScriptedServer> store, ScriptedServer::start_global_store());
  testing::serve_peer_road(*store);
  const uint64_t stable_mib = total / kMiB + 64;
  const uint64_t prefault_mib = prefault ? total / kMiB : 0;
  MG_ASSIGN_OR_RETURN(std::unique_ptr<TestDaemon> a, start_pinned("MG_BENCH_CPUS_A", [&] {
                        return start_daemon("peer-bench-a", k, stable_mib, 0, host, *store);
                      }));
  MG_ASSIGN_OR_RETURN(std::unique_ptr<TestDaemon> b, start_pinned("MG_BENCH_CPUS_B", [&] {
                        return start_daemon("peer-bench-b", k, stable_mib, prefault_mib, host,
                                            *store);
                      }));
  auto a_stub = v2::StoreDaemonService::NewStub(a->channel());
  auto b_stub = v2::StoreDaemonService::NewStub(b->channel());
  auto log_daemons = absl::MakeCleanup([&] {
    if (std::getenv("MG_BENCH_LOG") != nullptr) {
      std::fprintf(stderr, "---- A ----\n%s\n---- B ----\n%s\n", a->process().all().c_str(),
                   b->process().all().c_str());
    }
  });

  fs::create_directories(a->storage_root() / "model");
  fs::create_hard_link(model / "model.safetensors",
                       a->storage_root() / "model" / "model.safetensors");
  std::string id;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
    v2::ImportArtifactFromPathRequest request;
    request.set_path((a->storage_root() / "model").string());
    v2::ImportArtifactFromPathResponse response;
    const grpc::Status status = a_stub->ImportArtifactFromPath(&context, request, &response);
    if (!status.ok()) return absl::UnavailableError("import: " + status.error_message());
    id = response.artifact_id();
  }
  MG_RETURN_IF_ERROR(materialize(*a_stub, id, "a-host", v2::DEVICE_TYPE_CPU,
                                 v2::SOURCE_PREFERENCE_PREFER_DISK, v2::EXPORT_POLICY_AUTO)
                         .status());
  if (wait_verified(*a_stub, "a-host") != v2::VERIFICATION_STATUS_PASSED) {
    return absl::DataLossError("A's replica did not pass its verification");
  }
  // B is granted A's replica once A has published it with its remote keys (or reported them).
  auto published = [&] {
    auto exported = [&](const std::string& artifact_id, const common::v1::MemoryInfo& memory) {
      return artifact_id == id && memory.has_transport() &&
             !memory.transport().remote_memory_keys().empty();
    };
    for (const testing::RecordedCall& c : store->calls("RegisterReplica")) {
      const auto& r = c.request_as<gs::RegisterReplicaRequest>();
      if (exported(r.artifact_id(), r.mem_info())) return true;
    }
    for (const testing::RecordedCall& c : store->calls("ReconcileWorkerState")) {
      for (const auto& held : c.request_as<gs::ReconcileWorkerStateRequest>().inventory()) {
        if (exported(held.ref().artifact_id(), held.memory_info())) return true;
      }
    }
    return false;
  };
  for (const absl::Time deadline = absl::Now() + absl::Minutes(2);
       !published() && absl::Now() < deadline;) {
    store->wait_for_calls("ReconcileWorkerState", store->calls("ReconcileWorkerState").size() + 1,
                          absl::Seconds(1));
  }
  if (!published()) {
    return absl::DeadlineExceededError("A never published its host replica with remote keys");
  }

  const char* a_cpus = std::getenv("MG_BENCH_CPUS_A");
  const char* b_cpus = std::getenv("MG_BENCH_CPUS_B");
  const double a_busy = busy_core_seconds(a_cpus), b_busy = busy_core_seconds(b_cpus);
  const double start_mono = monotonic_seconds();
  const auto start = std::chrono::steady_clock::now();
  MG_ASSIGN_OR_RETURN(v2::MaterializeReplicaResponse fetched,
                      materialize(*b_stub, id, "b-host", v2::DEVICE_TYPE_CPU,
                                  v2::SOURCE_PREFERENCE_UNSPECIFIED, v2::EXPORT_POLICY_NEVER));
  const double fetch_secs = seconds_since(start);
  if (fetched.source() != v2::MATERIALIZATION_SOURCE_P2P) {
    return absl::FailedPreconditionError("B did not read from A");
  }
  if (wait_verified(*b_stub, "b-host") != v2::VERIFICATION_STATUS_PASSED) {
    return absl::DataLossError("B's replica did not pass its verification");
  }
  const double verified_secs = seconds_since(start);
  // For a profile of the fetch alone: perf record -k CLOCK_MONOTONIC, then perf report --time.
  std::fprintf(stderr, "daemon_peer_fetch: fetched from %.6f to %.6f (CLOCK_MONOTONIC)\n",
               start_mono, monotonic_seconds());
  std::printf(
      "daemon_peer_fetch lanes=%d bytes=%llu b_prefault_bytes=%llu fetch_secs=%.4f "
      "verified_secs=%.4f a_busy_core_secs=%.3f b_busy_core_secs=%.3f\n",
      k, static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(prefault_mib * kMiB), fetch_secs, verified_secs,
      busy_core_seconds(a_cpus) - a_busy, busy_core_seconds(b_cpus) - b_busy);
  std::fflush(stdout);
  return absl::OkStatus();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s K [TOTAL_MIB] [MODEL_DIR]\n", argv[0]);
    return 2;
  }
  const int k = std::atoi(argv[1]);
  const uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096) * kMiB;
  if (k < 1 || k > 64 || total < kTensors * 4096) {
    std::fprintf(stderr, "K must lie in 1..64, TOTAL_MIB at least 1\n");
    return 2;
  }
  const char* tmp = std::getenv("TEST_TMPDIR");
  const fs::path scratch = tmp != nullptr ? tmp : "/tmp";
  const fs::path model = argc > 3 ? fs::path(argv[3]) : scratch / "daemon-peer-fetch-model";
  if (absl::Status written = write_model(model, total); !written.ok()) {
    std::fprintf(stderr, "daemon_peer_fetch: %s\n", written.ToString().c_str());
    return 1;
  }
  const char* prefault = std::getenv("MG_BENCH_PREFAULT");
  if (absl::Status done = run(k, total, model, prefault == nullptr || std::strcmp(prefault, "0"));
      !done.ok()) {
    std::fprintf(stderr, "daemon_peer_fetch: %s\n", done.ToString().c_str());
    return 1;
  }
  return 0;
}
