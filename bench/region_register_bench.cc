// What one RegisterRegion costs the daemon besides the call itself: the check that the claimed
// owner holds the caller's loopback connection, then the registry's register (and the
// unregister that keeps the count steady), with 0 and with 16,384 regions held. The held
// regions are daemon-managed HOST_SHARED ones, so each holds a memfd in this process's
// descriptor table, as the daemon's regions do. The owner is a child process that holds the
// client end of the connection (it was forked with it) and no other descriptor of this one. The two rows should
// stay within a few percent of each other: a check or a register that walks what is held grows
// with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "core/common/descriptor_budget.h"
#include "core/common/unique_fd.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/state/handles/region_registry.h"

namespace {

using marrowgate::common::DescriptorBudget;
using marrowgate::common::UniqueFd;
using marrowgate::daemon::RegionRegistry;

constexpr uint64_t kMostHeld = 16384;

// A loopback connection of this process whose client end a forked child holds too; the child
// waits on a pipe until the connection is dropped.
class SharedConnection {
 public:
  SharedConnection() {
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_.get(), 4) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    accepted_ = UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in bound{};
    length = sizeof(bound);
    if (!accepted_.valid() ||
        getsockname(client_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      return;
    }
    peer_ = absl::StrCat("ipv4:127.0.0.1:", ntohs(bound.sin_port));
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // A client holds its connection and its own few descriptors, none of this process's.
      dup2(hold[0], 0);
      dup2(client_.get(), 1);
      close_range(3, ~0u, 0);
      char byte;
      (void)!read(0, &byte, 1);  // returns once the parent closes its end
      _exit(0);
    }
    close(hold[0]);
    hold_ = UniqueFd(hold[1]);
  }
  ~SharedConnection() {
    hold_.reset();
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  bool ok() const { return child_ > 0 && !peer_.empty(); }
  const std::string& peer() const { return peer_; }
  int32_t child() const { return child_; }

 private:
  UniqueFd listener_, client_, accepted_, hold_;
  std::string peer_;
  pid_t child_ = -1;
};

// Enough descriptors for every held region's memfd, if the hard limit allows.
bool raise_descriptor_limit_for(uint64_t held) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t want = held + 1024;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void BM_RegisterRegionWithRegionsHeld(benchmark::State& state) {
  const uint64_t held = static_cast<uint64_t>(state.range(0));
  if (!raise_descriptor_limit_for(held)) {
    state.SkipWithError("RLIMIT_NOFILE cannot hold a memfd per region");
    return;
  }
  DescriptorBudget descriptors(/*limit=*/uint64_t{1} << 20, /*reserve=*/0);
  RegionRegistry::Options options;
  options.max_regions = held + 1;
  options.max_regions_per_owner = held + 1;
  options.descriptors = &descriptors;
  RegionRegistry registry(options);

  RegionRegistry::RegionSpec slab;
  slab.kind = RegionRegistry::RegionKind::kHostShared;
  slab.owner_pid = getpid();
  slab.size_bytes = 4096;
  slab.daemon_managed = true;
  for (uint64_t i = 0; i < held; ++i) {
    if (!registry.register_region(slab).ok()) {
      state.SkipWithError("the registry refused a held region");
      return;
    }
  }
  // Connected after the regions were made, as a client that comes later is: its descriptors in
  // this process come after the regions' memfds.
  SharedConnection connection;
  if (!connection.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }

  RegionRegistry::RegionSpec vram;
  vram.kind = RegionRegistry::RegionKind::kVram;
  vram.device_id = 0;
  vram.owner_pid = connection.child();
  vram.size_bytes = 1 << 20;
  vram.ttl_ms = 60000;
  vram.attachment = std::string(64, '\x01');
  absl::Duration checking, registering;
  for (auto _ : state) {
    const absl::Time start = absl::Now();
    const absl::Status caller =
        marrowgate::daemon::materialization_target_storage::verify_caller_pid(
            connection.peer(), connection.child(), "owner_pid");
    if (!caller.ok()) {
      state.SkipWithError(std::string(caller.message()).c_str());
      return;
    }
    const absl::Time checked = absl::Now();
    absl::StatusOr<RegionRegistry::RegionDescription> region = registry.register_region(vram);
    if (!region.ok() ||
        !registry.unregister_region(region->region_id, connection.child(), false).ok()) {
      state.SkipWithError("register or unregister failed");
      return;
    }
    checking += checked - start;
    registering += absl::Now() - checked;
  }
  if (registry.region_count() != held) state.SkipWithError("the held regions did not stay held");
  state.SetItemsProcessed(state.iterations());
  // The two steps' shares of a row, in microseconds a call.
  const double calls = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["check_us"] = absl::ToDoubleMicroseconds(checking) / calls;
  state.counters["register_us"] = absl::ToDoubleMicroseconds(registering) / calls;
}
BENCHMARK(BM_RegisterRegionWithRegionsHeld)
    ->Arg(0)
    ->Arg(kMostHeld)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
