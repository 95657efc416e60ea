// One AUTO request of daemon B served from daemon A's memory, both store engines in this process
// on 127.0.0.1 with K MTCP lanes and one in-memory global store (bench/peer_fetch_daemons.h): A
// loads an "mi2:" artifact of TOTAL_MIB into host memory and exports it for remote reads; B's
// request goes through source selection into a host replica, with the content check against the
// id. Prints "peer_fetch lanes=K bytes=N b_prefault_bytes=P request_secs=R transfer_secs=T
// hash_secs=H request_cpu_secs=RC hash_cpu_secs=HC": the whole request until its replica is ready,
// the ingestion's allocation stage (the transfer), and the leaf-parallel hashing of the same bytes
// in memory afterwards (a second pass, once the first has mapped every page); RC and HC are the
// CPU time this process (both daemons: sending, receiving and checking) spent in the request and
// in that hashing pass, so a run where every core is busy can be told from one that waits.
//
// B's host replica takes a prefaulted memory file of the model's size (the engine's
// cpu_shared_memory_prefault_bytes), so that its writes pay no first touch of fresh pages;
// MG_BENCH_PREFAULT=0 measures without it. MG_BENCH_LOG=1 turns the engines' log lines on (to
// standard error). MG_BENCH_TOUCH_SOURCE=1 reads every page of A's replica through its mapping
// before the clock starts: A's load fills it by pwrite, so without that A's first send of each
// page pays for mapping it.
//
// With a third argument "gpu", B's request materializes on its simulated GPU 0 instead (no
// prefaulted host reserve then; the simulated devices are made large enough for the model unless
// MARROWGATE_FAKE_CUDA_DEVICE_BYTES says otherwise), and the hashing is that of B's device memory,
// which the simulated backend maps into the process.
//
// usage: peer_fetch_loopback K [TOTAL_MIB] [host|gpu]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/peer_fetch_daemons.h"
#include "glog/logging.h"

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 0;  // the trace summary is an INFO line
  if (std::getenv("MG_BENCH_LOG") == nullptr) FLAGS_stderrthreshold = 3;
  google::InitGoogleLogging(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s K [TOTAL_MIB] [host|gpu]\n", argv[0]);
    return 2;
  }
  const int lanes = std::atoi(argv[1]);
  const uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096) << 20;
  const std::string_view target = argc > 3 ? argv[3] : "host";
  if (lanes < 2 || lanes > 64 || total == 0 || (target != "host" && target != "gpu")) {
    std::fprintf(stderr, "K must lie in 2..64 (MTCP), TOTAL_MIB above 0, the target host or gpu\n");
    return 2;
  }
  const bool gpu = target == "gpu";
  if (gpu) {
    // Read once, at the backend's first use: room for the model and the engines' own allocations.
    setenv("MARROWGATE_FAKE_CUDA_DEVICE_BYTES", absl::StrCat(total + (uint64_t{1} << 30)).c_str(),
           /*overwrite=*/0);
  }
  const peer_fetch_bench::Figures f =
      peer_fetch_bench::run_peer_fetch("peer-fetch", {.lanes = lanes}, total, nullptr, gpu);
  std::printf("peer_fetch lanes=%d bytes=%llu b_prefault_bytes=%llu request_secs=%.4f "
              "transfer_secs=%.4f hash_secs=%.4f request_cpu_secs=%.4f hash_cpu_secs=%.4f\n",
              lanes, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(f.prefault), f.request_secs, f.transfer_secs,
              f.hash_secs, f.request_cpu_secs, f.hash_cpu_secs);
  return 0;
}
