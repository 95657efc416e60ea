#include "daemon/state/handles/handle_lease_registry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fake_replica_exports.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/testing/fd_census.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using common::memory::testing::LogCapture;
using common::otel::testing::RecordingMeterProvider;
using store::DeviceKey;
using store::loading::ReplicaKey;
using testing::FakeReplicaExports;
using testing::FakeUseLeases;
namespace ra = routed_authority;
using Kind = HandleLeaseRegistry::Kind;

ReplicaKey lease_cpu_key(const std::string& artifact) {
  ReplicaKey key;
  key.artifact_id = artifact;
  key.device = DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
  return key;
}

ReplicaKey lease_gpu_key(const std::string& artifact) {
  ReplicaKey key;
  key.artifact_id = artifact;
  key.device = DeviceKey{DeviceKey::Kind::kGpu, 0, "GPU-0"};
  return key;
}

// A memfd holding `size` bytes, closed with the fixture.
class Memfd {
 public:
  explicit Memfd(size_t size) : fd_(memfd_create("handle_lease_test", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0);
  }
  ~Memfd() { close(fd_); }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

class HandleLeaseRegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<HandleLeaseRegistry> make(HandleLeaseRegistry::Options options = {}) {
    options.clock = [this] { return now_; };
    return std::make_unique<HandleLeaseRegistry>(&exports_, &leases_, &kernel_, options);
  }
  absl::StatusOr<std::string> mint_cpu(HandleLeaseRegistry& r, const ReplicaKey& key, int pid,
                                       std::vector<uint32_t> chunks = {0}) {
    return r.mint_cpu_memfd_lease(key, pid, {memfd_.fd(), 4096, 0}, chunks);
  }
  double cpu_exports_gauge() {
    auto m = meters_->collect("mw_handle_cpu_exports_active_gauge");
    return m.empty() ? -1 : m.back().value;
  }

  const std::shared_ptr<RecordingMeterProvider> meters_ =
      common::otel::testing::process_recording_meter_provider();
  absl::Time now_ = absl::FromUnixSeconds(2000000);
  // A test's budget, limited by the test: it outlives the use leases, whose finalizers hold the
  // exports' charges.
  common::DescriptorBudget budget_{/*limit=*/0, /*reserve=*/0};
  FakeReplicaExports exports_;
  FakeUseLeases leases_;
  LifecycleKernel kernel_{"daemon-a", [this] { return now_; }};
  Memfd memfd_{4096};
};

TEST_F(HandleLeaseRegistryTest, EveryMintRefusesANonPositivePidFirst) {
  auto registry = make();
  for (int pid : {0, -1}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(mint_cpu(*registry, lease_cpu_key("a"), pid).status(),
              absl::InvalidArgumentError("pid must be > 0"));
    EXPECT_EQ(registry->mint_cuda_ipc_lease(lease_gpu_key("a"), pid).status(),
              absl::InvalidArgumentError("pid must be > 0"));
    EXPECT_EQ(registry->register_cleanup_lease(pid, [] {}).status(),
              absl::InvalidArgumentError("pid must be > 0"));
  }
  EXPECT_EQ(registry->cpu_export_count(), 0u);
  EXPECT_EQ(exports_.stable_leases(), 0);
}

TEST_F(HandleLeaseRegistryTest, MintRateWindowAndCapacity) {
  HandleLeaseRegistry::Options options;
  options.max_mints_per_second = 3;
  options.capacity = 5;
  auto registry = make(options);
  // Each mint by another process: one process's share of five is one.
  int32_t next_pid = 7;
  auto mint = [&] {
    return registry->register_cleanup_lease(common::ProcessOwner{next_pid++, 100}, [] {});
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mint().ok());
  now_ += absl::Milliseconds(999);
  EXPECT_EQ(mint().status(), absl::ResourceExhaustedError("handle lease mint rate limit exceeded"));
  now_ += absl::Milliseconds(1);  // one second after the window opened: a new window
  ASSERT_TRUE(mint().ok());
  ASSERT_TRUE(mint().ok());
  // Five records: the capacity refusal comes before the rate check and does not count.
  EXPECT_EQ(mint().status(),
            absl::ResourceExhaustedError("handle lease registry capacity exceeded"));
  now_ -= absl::Seconds(10);  // the clock went back: a new window
  EXPECT_EQ(mint().status().code(), absl::StatusCode::kResourceExhausted);  // still full
}

// Each table a client fills (the tokens, the CPU and the GPU export states) gives each process a
// quarter of it: loads that name pid 1 and the daemon's pid, or two processes of their own, split
// the whole of a table between them (nine tries and seven of sixteen, as 2,187 and 1,909 of 4,096
// did) and each gets its share, refused past it naming the table and the process, while a third
// process still mints. (Open to whoever came first, such loads filled the CPU export registry, and
// every leased host load of every client was refused until a restart.)
TEST_F(HandleLeaseRegistryTest, NeitherOneProcessNorTwoFillATableForOthers) {
  const testing::ClientProcess first("/bin/sleep", {"600"});
  const testing::ClientProcess second("/bin/sleep", {"600"});
  const testing::ClientProcess third("/bin/sleep", {"600"});
  struct Case {
    const char* name;
    Kind kind;
    const char* table;
    int first_pid, second_pid;
  };
  const Case cases[] = {
      {"CPU exports naming pid 1 and the daemon", Kind::kCpuMemfd, "CPU export registry", 1,
       getpid()},
      {"CPU exports of two processes", Kind::kCpuMemfd, "CPU export registry", first.pid(),
       second.pid()},
      {"GPU exports naming pid 1 and the daemon", Kind::kCudaIpc, "GPU export registry", 1,
       getpid()},
      {"cleanup tokens of two processes", Kind::kExternalCuda, "handle lease registry", first.pid(),
       second.pid()},
  };
  HandleLeaseRegistry::Options options;
  options.capacity = 16;  // 4 per process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = make(options);
    int replicas = 0;
    const auto mint = [&](int pid) -> absl::Status {
      const std::string id = absl::StrCat("r", replicas++);
      switch (c.kind) {
        case Kind::kCpuMemfd:
          return mint_cpu(*registry, lease_cpu_key(id), pid).status();
        case Kind::kCudaIpc:
          exports_.set_size(lease_gpu_key(id), 1);
          return registry->mint_cuda_ipc_lease(lease_gpu_key(id), pid).status();
        case Kind::kExternalCuda:
          return registry->register_cleanup_lease(pid, [] {}).status();
      }
      return absl::InternalError("no such kind");
    };
    const int pids[] = {c.first_pid, c.second_pid};
    const int tries[] = {9, 7};
    for (size_t i = 0; i < 2; ++i) {
      int made = 0;
      absl::Status refused;
      for (int t = 0; t < tries[i]; ++t) {
        const absl::Status minted = mint(pids[i]);
        if (minted.ok()) {
          ++made;
        } else {
          refused = minted;
        }
      }
      EXPECT_EQ(made, 4) << pids[i];
      EXPECT_EQ(refused, absl::ResourceExhaustedError(
                             absl::StrCat(c.table, " capacity exceeded for owner_pid=", pids[i],
                                          ": 4 entries per process, a quarter of the 16")));
    }
    EXPECT_EQ(registry->lease_count(c.kind), 8u);
    EXPECT_TRUE(mint(third.pid()).ok());
    EXPECT_EQ(registry->lease_count(c.kind), 9u);
    leases_.end_pid(third.pid());
    for (int pid : pids) leases_.end_pid(pid);
    registry->release_for_pid(third.pid());
    for (int pid : pids) registry->release_for_pid(pid);
    EXPECT_EQ(registry->lease_count(c.kind), 0u);
  }
}

TEST_F(HandleLeaseRegistryTest, NoRateLimitWhenZero) {
  auto registry = make();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(registry->register_cleanup_lease(7, [] {}).ok());
}

TEST_F(HandleLeaseRegistryTest, TwoCpuLeasesShareOneExportStateUntilTheLastEnds) {
  auto registry = make();
  const ReplicaKey key = lease_cpu_key("a");
  const int64_t fds_before = testing::open_fds_linking_to("/memfd:");
  absl::StatusOr<std::string> first = mint_cpu(*registry, key, 100, {0, 1});
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->size(), 32u);
  // A joiner's chunk list, even an empty one, is ignored.
  absl::StatusOr<std::string> second = mint_cpu(*registry, key, 101, {});
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(registry->cpu_export_count(), 1u);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:"), fds_before + 1);  // one duplicate for both
  EXPECT_EQ(exports_.stable_leases(), 1);
  EXPECT_EQ(exports_.exported(key, MemoryLocation::kCpu), std::set<uint32_t>({0, 1}));
  EXPECT_EQ(cpu_exports_gauge(), 1.0);

  ASSERT_TRUE(registry->release(*first).ok());
  EXPECT_EQ(registry->release(*first), absl::NotFoundError("lease_token not found"));
  absl::StatusOr<HandleLeaseRegistry::CpuMemfdDescriptor> found =
      registry->lookup_cpu_memfd(*second);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->size_bytes, 4096u);
  EXPECT_EQ(exports_.stable_leases(), 1);

  ASSERT_TRUE(registry->release(*second).ok());
  EXPECT_EQ(registry->cpu_export_count(), 0u);
  EXPECT_EQ(cpu_exports_gauge(), 0.0);
  EXPECT_TRUE(exports_.exported(key, MemoryLocation::kCpu).empty());
  EXPECT_EQ(exports_.stable_leases(), 0);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:"), fds_before);
  EXPECT_EQ(kernel_.capability_count(), 0u);
  EXPECT_EQ(leases_.live_leases(), 0u);
}

TEST_F(HandleLeaseRegistryTest, TheKeptDescriptorIsReadOnly) {
  auto registry = make();
  absl::StatusOr<std::string> token = mint_cpu(*registry, lease_cpu_key("a"), 100);
  ASSERT_TRUE(token.ok());
  const int fd = registry->lookup_cpu_memfd(*token)->fd;
  char byte = 'x';
  EXPECT_EQ(write(fd, &byte, 1), -1);
  EXPECT_NE(ftruncate(fd, 1), 0);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  void* readable = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(readable, MAP_FAILED);
  munmap(readable, 4096);
}

// A registration's owner fills its memfd through a read-write descriptor; readers of the same
// replica never share it, and an owner never gets a reader's read-only one.
TEST_F(HandleLeaseRegistryTest, AnOwnersDescriptorIsWritableAndNeverSharedWithReaders) {
  auto registry = make();
  const HandleLeaseRegistry::CpuMemfdDescriptor owned{memfd_.fd(), 4096, 0, /*writable=*/true};
  absl::StatusOr<std::string> token =
      registry->mint_cpu_memfd_lease(lease_cpu_key("owned"), 100, owned, {0});
  ASSERT_TRUE(token.ok()) << token.status();
  const auto looked_up = registry->lookup_cpu_memfd(*token);
  ASSERT_TRUE(looked_up.ok());
  EXPECT_TRUE(looked_up->writable);
  void* writable = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, looked_up->fd, 0);
  ASSERT_NE(writable, MAP_FAILED);
  static_cast<char*>(writable)[7] = 'w';
  munmap(writable, 4096);
  char byte = 0;
  ASSERT_EQ(pread(memfd_.fd(), &byte, 1, 7), 1);
  EXPECT_EQ(byte, 'w');

  EXPECT_EQ(mint_cpu(*registry, lease_cpu_key("owned"), 101).status().code(),
            absl::StatusCode::kFailedPrecondition);
  ASSERT_TRUE(mint_cpu(*registry, lease_cpu_key("read"), 101).ok());
  EXPECT_EQ(registry->mint_cpu_memfd_lease(lease_cpu_key("read"), 100, owned, {0}).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST_F(HandleLeaseRegistryTest, EmptyChunksRefusedOnlyWithoutAnExportState) {
  auto registry = make();
  EXPECT_EQ(mint_cpu(*registry, lease_cpu_key("a"), 100, {}).status(),
            absl::InvalidArgumentError("exported_chunks must be non-empty"));
  EXPECT_EQ(registry->cpu_export_count(), 0u);
  EXPECT_EQ(
      registry
          ->mint_cpu_memfd_lease(lease_cpu_key("a"), 100, {-1, 4096, 0}, std::vector<uint32_t>{0})
          .status(),
      absl::InvalidArgumentError("memfd.fd must be >= 0"));
  EXPECT_EQ(registry
                ->mint_cpu_memfd_lease(lease_cpu_key("a"), 100, {memfd_.fd(), 0, 0},
                                       std::vector<uint32_t>{0})
                .status(),
            absl::InvalidArgumentError("memfd.size_bytes must be > 0"));
}

TEST_F(HandleLeaseRegistryTest, FailedMintsLeaveNothingBehind) {
  auto registry = make();
  const ReplicaKey key = lease_cpu_key("a");
  const int64_t fds_before = testing::open_fds_linking_to("/memfd:");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    absl::StatusCode code;
  };
  const Case cases[] = {
      {"marking_fails", [&] { exports_.fail_next_mark(absl::UnavailableError("uma")); },
       absl::StatusCode::kUnavailable},
      {"stable_lease_fails",
       [&] { exports_.fail_next_stable_lease(absl::ResourceExhaustedError("stable")); },
       absl::StatusCode::kResourceExhausted},
      {"use_lease_fails", [&] { leases_.fail_next(absl::InternalError("book")); },
       absl::StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(mint_cpu(*registry, key, 100).status().code(), c.code);
    EXPECT_EQ(registry->cpu_export_count(), 0u);
    EXPECT_EQ(registry->lease_count(Kind::kCpuMemfd), 0u);
    EXPECT_EQ(exports_.stable_leases(), 0);
    EXPECT_TRUE(exports_.exported(key, MemoryLocation::kCpu).empty());
    EXPECT_EQ(testing::open_fds_linking_to("/memfd:"), fds_before);
    EXPECT_EQ(leases_.live_leases(), 0u);
  }
  // A capability the kernel refuses: the use lease is ended, its finalizer undoes the rest.
  LifecycleKernel nameless("");
  HandleLeaseRegistry refusing(&exports_, &leases_, &nameless, {});
  EXPECT_EQ(
      refusing.mint_cpu_memfd_lease(key, 100, {memfd_.fd(), 4096, 0}, std::vector<uint32_t>{0})
          .status(),
      absl::InvalidArgumentError("address.route_principal.principal_id is required"));
  EXPECT_EQ(refusing.cpu_export_count(), 0u);
  EXPECT_EQ(leases_.live_leases(), 0u);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:"), fds_before);
}

// A CPU export's private copy of the memfd counts against the descriptor budget as long as it
// is open: its leases share one, an export past the budget is refused naming the bound and leaves
// nothing behind, and the last lease's end gives the descriptor back.
TEST_F(HandleLeaseRegistryTest, EachCpuExportsCopyCountsAgainstTheDescriptorBudget) {
  common::DescriptorBudget& budget = budget_;
  budget.set_limit(/*limit=*/1, /*reserve=*/0);
  HandleLeaseRegistry::Options options;
  options.descriptors = &budget;
  auto registry = make(options);
  absl::StatusOr<std::string> first = mint_cpu(*registry, lease_cpu_key("a"), 100);
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<std::string> second = mint_cpu(*registry, lease_cpu_key("a"), 101);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(budget.held(), 1u);
  const int64_t fds = testing::open_fds_linking_to("/memfd:");
  // Another process than the one whose share the first export fills.
  EXPECT_EQ(mint_cpu(*registry, lease_cpu_key("b"), 102).status(),
            absl::ResourceExhaustedError(
                "CPU memfd export: descriptor reserve reached: 1 descriptors held for clients, "
                "the last 0 of RLIMIT_NOFILE 1 kept for connections, loads and files"));
  EXPECT_EQ(registry->cpu_export_count(), 1u);
  EXPECT_EQ(registry->lease_count(Kind::kCpuMemfd), 2u);
  EXPECT_TRUE(exports_.exported(lease_cpu_key("b"), MemoryLocation::kCpu).empty());
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:"), fds);

  ASSERT_TRUE(registry->release(*first).ok());
  EXPECT_EQ(budget.held(), 1u);
  ASSERT_TRUE(registry->release(*second).ok());
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(mint_cpu(*registry, lease_cpu_key("b"), 100).ok());
  EXPECT_EQ(budget.held(), 1u);
}

// A CPU export counts in the share of the process that minted it: its copy, and the replica's
// own memory file that it keeps open (a packed region's arena is no file of the replica's). One
// process's exports stop at its quarter of what clients may hold, naming it, while another
// process's go on; a lease that joins an export charges nothing more.
TEST_F(HandleLeaseRegistryTest, CpuExportsStopAtTheMintingProcesssShare) {
  common::DescriptorBudget& budget = budget_;
  budget.set_limit(/*limit=*/16, /*reserve=*/0);  // 4 per process
  HandleLeaseRegistry::Options options;
  options.descriptors = &budget;
  auto registry = make(options);
  const auto mint = [&](const std::string& id, int pid, bool own_file) {
    HandleLeaseRegistry::CpuMemfdDescriptor memfd{.fd = memfd_.fd(), .size_bytes = 4096};
    memfd.own_memory_file = own_file;
    return registry->mint_cpu_memfd_lease(lease_cpu_key(id), pid, memfd, std::vector<uint32_t>{0});
  };
  ASSERT_TRUE(mint("file-1", 100, true).ok());
  ASSERT_TRUE(mint("packed", 100, false).ok());
  ASSERT_TRUE(mint("file-1", 101, true).ok());  // joins: nothing more for 101
  EXPECT_EQ(budget.held_by(common::current_owner(100)), 3u);
  EXPECT_EQ(budget.held_by(common::current_owner(101)), 0u);
  EXPECT_EQ(mint("file-2", 100, true).status(),
            absl::ResourceExhaustedError(
                "CPU memfd export: descriptor share reached for owner_pid=100: 4 descriptors per "
                "owner, a quarter of the 16 that clients may hold"));
  EXPECT_TRUE(exports_.exported(lease_cpu_key("file-2"), MemoryLocation::kCpu).empty());
  EXPECT_TRUE(mint("file-2", 101, true).ok());
  EXPECT_TRUE(mint("packed-2", 100, false).ok());  // its last one
  EXPECT_EQ(budget.held_by(common::current_owner(100)), 4u);
  EXPECT_EQ(budget.held_by(common::current_owner(101)), 2u);
  EXPECT_EQ(budget.held(), 4u);  // the copies; the memory files are charged with their replicas
}

TEST_F(HandleLeaseRegistryTest, GpuExportCoversEveryChunkOfTheReplica) {
  auto registry = make();
  exports_.set_size(lease_gpu_key("one"), 1);
  exports_.set_size(lease_gpu_key("big"), (256ull << 20) * 2 + 1);
  exports_.set_size(lease_gpu_key("empty"), 0);
  ASSERT_TRUE(registry->mint_cuda_ipc_lease(lease_gpu_key("one"), 100).ok());
  EXPECT_EQ(exports_.exported(lease_gpu_key("one"), MemoryLocation::kGpu), std::set<uint32_t>({0}));
  absl::StatusOr<std::string> big = registry->mint_cuda_ipc_lease(lease_gpu_key("big"), 100);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(exports_.exported(lease_gpu_key("big"), MemoryLocation::kGpu),
            std::set<uint32_t>({0, 1, 2}));
  EXPECT_EQ(registry->mint_cuda_ipc_lease(lease_gpu_key("empty"), 100).status(),
            absl::InvalidArgumentError("replica size is zero"));
  EXPECT_EQ(registry->mint_cuda_ipc_lease(lease_gpu_key("unknown"), 100).status(),
            absl::NotFoundError("Replica not found"));
  EXPECT_EQ(registry->gpu_export_count(), 2u);

  EXPECT_EQ(registry->lookup_cpu_memfd(*big).status(),
            absl::FailedPreconditionError("lease_token is not a CPU memfd lease"));
  EXPECT_EQ(registry->export_credential(*big, ra::FrontDoorKind::kLocalCpuMemfdExport).status(),
            absl::FailedPreconditionError("lease_token is not a CPU memfd export token"));
  absl::StatusOr<ra::PortableParsedCredential> credential =
      registry->export_credential(*big, ra::FrontDoorKind::kLocalCudaIpcExport);
  ASSERT_TRUE(credential.ok());
  EXPECT_TRUE(kernel_.validate_credential(*credential).ok());

  leases_.end_pid(100);
  EXPECT_EQ(registry->gpu_export_count(), 0u);
  EXPECT_TRUE(exports_.exported(lease_gpu_key("big"), MemoryLocation::kGpu).empty());
}

TEST_F(HandleLeaseRegistryTest, CleanupLeasesRunOnceByReleaseOrByTheirPid) {
  auto registry = make();
  int ran_a = 0, ran_b = 0, ran_c = 0;
  absl::StatusOr<std::string> a = registry->register_cleanup_lease(10, [&] { ++ran_a; });
  absl::StatusOr<std::string> b = registry->register_cleanup_lease(10, [&] { ++ran_b; });
  absl::StatusOr<std::string> c = registry->register_cleanup_lease(11, [&] { ++ran_c; });
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(registry->register_cleanup_lease(10, nullptr).status(),
            absl::InvalidArgumentError("cleanup is required"));
  ASSERT_TRUE(mint_cpu(*registry, lease_cpu_key("x"), 10).ok());
  EXPECT_EQ(leases_.retained(10), 2);

  ASSERT_TRUE(registry->release(*a).ok());
  EXPECT_EQ(ran_a, 1);
  EXPECT_EQ(leases_.retained(10), 1);
  registry->release_for_pid(10);
  EXPECT_EQ(ran_a, 1);
  EXPECT_EQ(ran_b, 1);
  EXPECT_EQ(ran_c, 0);
  EXPECT_EQ(registry->lease_count(Kind::kCpuMemfd), 1u);  // export leases end with their use lease
  registry->release_for_pid(10);
  EXPECT_EQ(ran_b, 1);
  EXPECT_EQ(registry->release(*b), absl::NotFoundError("lease_token not found"));
}

TEST_F(HandleLeaseRegistryTest, ATimedExportEndsWithItsUseLease) {
  HandleLeaseRegistry::Options options;
  options.ttl = absl::Seconds(30);
  auto registry = make(options);
  absl::StatusOr<std::string> token = mint_cpu(*registry, lease_cpu_key("a"), 100);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(registry->export_credential(*token, ra::FrontDoorKind::kLocalCudaIpcExport).status(),
            absl::FailedPreconditionError("lease_token is not a CUDA IPC export token"));
  absl::StatusOr<ra::PortableParsedCredential> credential =
      registry->export_credential(*token, ra::FrontDoorKind::kLocalCpuMemfdExport);
  ASSERT_TRUE(credential.ok());
  absl::StatusOr<LifecycleKernel::ValidatedCredential> validated =
      kernel_.validate_credential(*credential);
  ASSERT_TRUE(validated.ok()) << validated.status();
  EXPECT_EQ(validated->grant.capability_expires_at, now_ + absl::Seconds(30));
  ASSERT_TRUE(kernel_.release_use_guard(validated->use_guard_id).ok());

  leases_.expire_ttl_leases();
  EXPECT_EQ(registry->lookup_cpu_memfd(*token).status(),
            absl::NotFoundError("lease_token not found"));
  EXPECT_EQ(kernel_.capability_count(), 0u);
  EXPECT_EQ(registry->cpu_export_count(), 0u);
}

TEST_F(HandleLeaseRegistryTest, AReceiverKeepsTheExportAfterTheMinterExits) {
  auto registry = make();
  const ReplicaKey key = lease_cpu_key("a");
  absl::StatusOr<std::string> token = mint_cpu(*registry, key, 100);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(registry->add_receiver(*token, 200).value_or(false), true);
  EXPECT_EQ(registry->add_receiver(*token, 200).value_or(true), false);  // one hold per process

  leases_.end_pid(100);  // the minting process goes
  EXPECT_EQ(registry->lookup_cpu_memfd(*token).status(),
            absl::NotFoundError("lease_token not found"));
  EXPECT_EQ(registry->cpu_export_count(), 1u);  // the receiver still maps it
  EXPECT_EQ(exports_.stable_leases(), 1);

  leases_.end_pid(200);
  EXPECT_EQ(registry->cpu_export_count(), 0u);
  EXPECT_EQ(exports_.stable_leases(), 0);
  EXPECT_EQ(registry->release(*token), absl::NotFoundError("lease_token not found"));
}

TEST_F(HandleLeaseRegistryTest, AnExitedMintersTokensAreRefusedBeforeItsLeasesEnd) {
  // The exit of pid 100 is noticed; its leases have not ended yet (they end one after another).
  auto registry = make();
  exports_.set_size(lease_gpu_key("a"), 4096);
  absl::StatusOr<std::string> host = mint_cpu(*registry, lease_cpu_key("a"), 100);
  absl::StatusOr<std::string> gpu = registry->mint_cuda_ipc_lease(lease_gpu_key("a"), 100);
  absl::StatusOr<std::string> other = mint_cpu(*registry, lease_cpu_key("a"), 101);
  ASSERT_TRUE(host.ok() && gpu.ok() && other.ok());
  ASSERT_TRUE(registry->add_receiver(*host, 200).value_or(false));
  registry->withdraw_tokens_of_pid(100);

  const absl::Status not_found = absl::NotFoundError("lease_token not found");
  EXPECT_EQ(registry->lookup_cpu_memfd(*host).status(), not_found);
  EXPECT_EQ(registry->add_receiver(*host, 300).status(), not_found);
  EXPECT_EQ(registry->add_receiver(*host, 200).status(), not_found);
  EXPECT_EQ(registry->export_credential(*host, ra::FrontDoorKind::kLocalCpuMemfdExport).status(),
            not_found);
  EXPECT_EQ(registry->export_credential(*gpu, ra::FrontDoorKind::kLocalCudaIpcExport).status(),
            not_found);
  EXPECT_EQ(leases_.leases_of(300), 0u);
  // Another process's token on the same replica serves on.
  EXPECT_TRUE(registry->lookup_cpu_memfd(*other).ok());
  EXPECT_TRUE(registry->add_receiver(*other, 300).value_or(false));

  // Its leases end as before; the hold taken before the exit stays until its own process goes.
  EXPECT_EQ(leases_.leases_of(100), 2u);
  leases_.end_pid(100);
  EXPECT_EQ(registry->gpu_export_count(), 0u);
  EXPECT_EQ(leases_.leases_of(200), 1u);
  leases_.end_pid(200);
  EXPECT_EQ(registry->release(*host), not_found);
  EXPECT_EQ(registry->cpu_export_count(), 1u);  // the other token's
  ASSERT_TRUE(registry->release(*other).ok());
  EXPECT_EQ(registry->cpu_export_count(), 0u);
  EXPECT_EQ(exports_.stable_leases(), 0);
  EXPECT_EQ(leases_.live_leases(), 0u);
}

TEST_F(HandleLeaseRegistryTest, AMintWhoseProcessExitedMeanwhileFailsAsRetired) {
  // The exit is noticed between the token's record and its lease: the mint must not hand out a
  // token nobody can use, and must leave nothing behind.
  auto registry = make();
  HandleLeaseRegistry* r = registry.get();
  leases_.on_next_create([r] { r->withdraw_tokens_of_pid(100); });
  EXPECT_EQ(mint_cpu(*registry, lease_cpu_key("a"), 100).status(),
            absl::AbortedError("lease retired before token registration"));
  EXPECT_EQ(leases_.live_leases(), 0u);
  EXPECT_EQ(registry->cpu_export_count(), 0u);
  EXPECT_EQ(registry->lease_count(Kind::kCpuMemfd), 0u);
  EXPECT_EQ(kernel_.capability_count(), 0u);
}

TEST_F(HandleLeaseRegistryTest, ReleasingTheTokenEndsEveryHoldOnIt) {
  auto registry = make();
  absl::StatusOr<std::string> token = mint_cpu(*registry, lease_cpu_key("a"), 100);
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(registry->add_receiver(*token, 200).ok());
  ASSERT_TRUE(registry->add_receiver(*token, 201).ok());
  registry->drop_receiver(*token, 201);
  EXPECT_EQ(leases_.leases_of(201), 0u);
  ASSERT_TRUE(registry->release(*token).ok());
  EXPECT_EQ(leases_.live_leases(), 0u);
  EXPECT_EQ(registry->cpu_export_count(), 0u);
}

// After its minter's lease ended, the token still gives back the holds of the processes that
// received the memfd; once they are given back, the token is unknown.
TEST_F(HandleLeaseRegistryTest, AfterTheMinterExitsTheTokenEndsTheReceiversHolds) {
  auto registry = make();
  absl::StatusOr<std::string> token = mint_cpu(*registry, lease_cpu_key("a"), 100);
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(registry->add_receiver(*token, 200).ok());
  leases_.end_pid(100);
  EXPECT_EQ(registry->cpu_export_count(), 1u);
  ASSERT_TRUE(registry->release(*token).ok());
  EXPECT_EQ(leases_.leases_of(200), 0u);
  EXPECT_EQ(registry->cpu_export_count(), 0u);
  EXPECT_EQ(registry->release(*token), absl::NotFoundError("lease_token not found"));
}

// Giving a token back after ClearMem took its replica from the store is the normal end of an
// export: the store answers NotFound for the marks and the stable lease, which went with the
// replica, and nothing is logged as a WARNING. Any other failure still is.
TEST_F(HandleLeaseRegistryTest, AReleaseAfterTheStoreLetTheReplicaGoWarnsOfNothing) {
  auto registry = make();
  struct Case {
    const char* name;
    Kind kind;
    bool forgotten;             // the store let the replica go (ClearMem)
    absl::Status mark_failure;  // of the marks' clearing, when not OK
    const char* warning;        // expected once; null: no WARNING at all
  };
  const Case cases[] = {
      {"host, forgotten", Kind::kCpuMemfd, true, absl::OkStatus(), nullptr},
      {"gpu, forgotten", Kind::kCudaIpc, true, absl::OkStatus(), nullptr},
      {"host, store failure", Kind::kCpuMemfd, false, absl::InternalError("uma broke"),
       "set_replica_exported(off) failed: INTERNAL: uma broke"},
      {"gpu, store failure", Kind::kCudaIpc, false, absl::InternalError("uma broke"),
       "set_replica_exported(off) failed for GPU export: INTERNAL: uma broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplicaKey key =
        c.kind == Kind::kCpuMemfd ? lease_cpu_key(c.name) : lease_gpu_key(c.name);
    exports_.set_size(key, 4096);
    absl::StatusOr<std::string> token = c.kind == Kind::kCpuMemfd
                                            ? mint_cpu(*registry, key, 100)
                                            : registry->mint_cuda_ipc_lease(key, 100);
    ASSERT_TRUE(token.ok()) << token.status();
    if (c.forgotten) exports_.forget(key);
    if (!c.mark_failure.ok()) exports_.fail_next_mark(c.mark_failure);
    LogCapture logs;
    ASSERT_TRUE(registry->release(*token).ok());
    EXPECT_EQ(registry->cpu_export_count() + registry->gpu_export_count(), 0u);
    EXPECT_EQ(exports_.stable_leases(), 0);
    if (c.warning == nullptr) {
      EXPECT_EQ(logs.count_at(google::GLOG_WARNING, "\n"), 0) << logs.text();
    } else {
      EXPECT_EQ(logs.count_at(google::GLOG_WARNING, c.warning), 1) << logs.text();
    }
  }
}

TEST(FdHeadroomTest, RefusesBelow32AndWarnsBelow128) {
  LogCapture logs;
  struct Case {
    uint64_t open, limit;
    bool ok;
    bool warns;
  };
  const Case cases[] = {
      {100, 1024, true, false},  {896, 1024, true, false},  // headroom 128
      {897, 1024, true, true},                              // 127
      {992, 1024, true, true},                              // 32
      {993, 1024, false, false}, {2000, 1024, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    const int warnings = logs.count("RLIMIT_NOFILE headroom low");
    absl::Status s = check_fd_headroom_values("ctx", c.open, c.limit);
    EXPECT_EQ(s.ok(), c.ok);
    EXPECT_EQ(logs.count("RLIMIT_NOFILE headroom low") - warnings, c.warns ? 1 : 0);
  }
  absl::Status refused = check_fd_headroom_values("HandleLeaseRegistry CPU export", 993, 1024);
  EXPECT_EQ(refused, absl::ResourceExhaustedError(
                         "HandleLeaseRegistry CPU export: refusing to allocate new FDs "
                         "(RLIMIT_NOFILE headroom too low): open_fds=993 limit=1024 "
                         "headroom=31 min_headroom=32"));
  EXPECT_TRUE(check_fd_headroom("live process").ok());
}

TEST(ExportSubjectIdTest, NamesTheKeyWithoutTheUuid) {
  ReplicaKey key = lease_gpu_key("mi2:x");
  key.view_id = "v";
  key.replica = 3;
  EXPECT_EQ(export_subject_id(key), "backing:mi2:x|v|1|0|3");
  EXPECT_EQ(export_subject_id(lease_cpu_key("a")), "backing:a||0|-1|0");
}

}  // namespace
}  // namespace marrowgate::daemon
