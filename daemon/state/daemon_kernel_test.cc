#include "daemon/state/daemon_kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/process_owner.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/pid_reuse.h"
#include "core/common/thread_diagnostics.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/byte_artifact_home_tasks.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "daemon/state/testing/fd_census.h"
#include "daemon/state/testing/local_handle_client.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;
using common::to_lower_hex;
using testing::ClientProcess;
using testing::FakeKernelStore;
using RegionSpec = RegionRegistry::RegionSpec;
using RegionKind = RegionRegistry::RegionKind;

using common::testing::eventually;

DaemonOptions options_with(const std::string& daemon_id, const std::string& socket_path) {
  DaemonOptions options;
  options.daemon_id = daemon_id;
  options.local_handle_socket_path = socket_path;
  options.proc_check_interval_ms = 20;
  return options;
}

// A small VRAM region of `owner`, watched as RegisterRegion watches its owner; its id.
absl::StatusOr<std::string> register_region_of(DaemonKernel& kernel,
                                               const common::ProcessOwner& owner) {
  RegionSpec region;
  region.kind = RegionKind::kVram;
  region.device_id = 0;
  region.size_bytes = 4096;
  region.attachment = "ipc-handle";
  absl::StatusOr<RegionRegistry::RegionDescription> made =
      kernel.region_registry()->register_region(region, owner);
  if (!made.ok()) return made.status();
  kernel.session_lifecycle()->retain_pid(owner);
  return made->region_id;
}

TEST(DaemonKernelTest, BuildsItsComponentsFromTheOptions) {
  struct Case {
    const char* name;
    std::string daemon_id;
    std::string socket_path;
    std::string issuer;
    bool handle_leases;
  };
  const Case cases[] = {
      {"no_id_no_socket", "", "", "daemon-local", false},
      {"id_and_socket", "d1", "/tmp/unused.sock", "d1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonKernel kernel(nullptr, nullptr, options_with(c.daemon_id, c.socket_path), nullptr);
    EXPECT_NE(kernel.async_runtime(), nullptr);  // made by the kernel
    EXPECT_EQ(kernel.lifecycle_kernel()->issuer_id(), c.issuer);
    EXPECT_EQ(kernel.worker_identity()->kernel_identity(), c.daemon_id);
    EXPECT_EQ(kernel.handle_lease_registry() != nullptr, c.handle_leases);
    EXPECT_NE(kernel.sessions_service(), nullptr);
  }
}

// The retry limit reaches the persistence manager as a retry limit (0 raised to 1) and leaves the
// concurrency of its register steps alone.
TEST(DaemonKernelTest, HandsThePersistenceManagerItsRetryLimit) {
  const struct {
    uint32_t configured, want;
  } cases[] = {{0, 1}, {1, 1}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    DaemonOptions options = options_with("", "");
    options.persistence_retry_limit = c.configured;
    DaemonKernel kernel(nullptr, nullptr, options, nullptr);
    EXPECT_EQ(kernel.persistence_manager()->retry_limit(), c.want);
    EXPECT_EQ(kernel.persistence_manager()->max_concurrency(), 4u);
  }
}

// A byte-artifact home that only counts the ends of its runtime-event subscription.
class CountingHome final : public IByteArtifactHome {
 public:
  void run_lease_keepalive(absl::Time) override {}
  void run_body_store_maintenance(uint64_t) override {}
  void end_runtime_events() override { ++ended; }
  int ended = 0;
};

// Stages value `value_id` on the kernel's binding "b".
void stage(DaemonKernel& kernel, const std::string& value_id) {
  StagedBindingValue staged;
  staged.transaction_id = "txn-1";
  staged.version_set_id = "vs-1";
  staged.part_id = "p1";
  staged.binding_value_id = value_id;
  staged.staging_token = "stage:token";
  staged.staging_epoch = 1;
  ASSERT_TRUE(kernel.binding_registry()->stage_value("b", staged, absl::Now()).ok());
}

// What the runs of a scheduler task saw, one entry a run, recorded on the scheduler's thread.
template <typename T>
class RunRecord {
 public:
  void add(T seen) {
    absl::MutexLock lock(&mu_);
    runs_.push_back(std::move(seen));
  }
  std::vector<T> runs() const {
    absl::MutexLock lock(&mu_);
    return runs_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<T> runs_ ABSL_GUARDED_BY(mu_);
};

TEST(DaemonKernelTest, StartStopAndShutdownRunOnceEach) {
  // A task of the kernel's own scheduler, run only when asked: its runs show the scheduler's
  // thread at work, and which thread it is.
  constexpr uint8_t kProbe = 200;
  RunRecord<long> threads;  // of each run
  DaemonKernel kernel(nullptr, nullptr, options_with("", ""), nullptr);
  kernel.scheduler()->schedule(kProbe, /*interval_ms=*/3'600'000,
                               [&threads] { threads.add(common::thread_id()); });
  // Asks for a run and waits for it; the thread it ran on (0 when it did not run).
  auto run_probe = [&] {
    const size_t before = threads.runs().size();
    kernel.scheduler()->request_run_now(kProbe);
    if (!eventually([&] { return threads.runs().size() > before; })) return 0L;
    return threads.runs().back();
  };
  auto home = std::make_shared<CountingHome>();
  kernel.install_byte_artifact_home(home);
  kernel.stop();  // before start: nothing
  EXPECT_EQ(home->ended, 0);
  EXPECT_FALSE(kernel.scheduler()->running());
  kernel.start();
  kernel.start();
  EXPECT_TRUE(kernel.started());
  EXPECT_TRUE(kernel.scheduler()->running());
  const long first = run_probe();
  EXPECT_NE(first, 0);
  EXPECT_EQ(run_probe(), first);  // one scheduler thread for the two starts
  EXPECT_EQ(threads.runs().size(), 2u);
  kernel.stop();
  kernel.stop();
  EXPECT_FALSE(kernel.started());
  EXPECT_FALSE(kernel.scheduler()->running());
  EXPECT_EQ(home->ended, 1);  // runtime events end at the first stop
  // Again after a stop: a new scheduler thread.
  kernel.start();
  EXPECT_TRUE(kernel.started());
  const long again = run_probe();
  EXPECT_NE(again, 0);
  EXPECT_NE(again, first);
  EXPECT_EQ(threads.runs().size(), 3u);

  // Every begin_shutdown clears the staged values, a value staged after the first one too; the
  // count is developer detail (verbosity 1).
  auto binding = std::make_shared<BindingRegistry::Record>();
  binding->binding_id = "b";
  ASSERT_TRUE(kernel.binding_registry()->insert(binding).ok());
  const std::string line = "DaemonKernel: cleared staged binding values during shutdown count=1";
  stage(kernel, "v1");
  {
    common::memory::testing::LogCapture quiet;
    kernel.begin_shutdown();
    EXPECT_EQ(quiet.count(line), 0);
  }
  EXPECT_FALSE(kernel.binding_registry()->get_staged_value("b", "v1").ok());
  stage(kernel, "v2");
  {
    common::memory::testing::LogCapture verbose(/*verbosity=*/1);
    kernel.begin_shutdown();
    EXPECT_EQ(verbose.count(line), 1) << verbose.text();
  }
  EXPECT_FALSE(kernel.binding_registry()->get_staged_value("b", "v2").ok());
  {
    absl::MutexLock lock(&binding->mu);
    EXPECT_EQ(binding->last_staged_drop_reason, "daemon_shutdown");
  }
  EXPECT_TRUE(kernel.shutting_down_flag()->load());
  kernel.stop();
  EXPECT_EQ(home->ended, 2);
  EXPECT_TRUE(kernel.drain(absl::Now() + absl::Seconds(10)).ok());
}

// Within one scan the tasks run in registration order: eviction right after verification, before
// the byte-artifact tasks; the persistence tick, registered by its manager, comes last.
TEST(DaemonKernelTest, RegistersThePeriodicTasksInOrder) {
  for (const bool eviction : {false, true}) {
    SCOPED_TRACE(eviction ? "eviction" : "no eviction");
    DaemonOptions options = options_with("", "");
    options.enable_periodic_eviction = eviction;
    DaemonKernel kernel(std::make_shared<FakeKernelStore>(), nullptr, options, nullptr);
    std::vector<uint8_t> expected = {4, 0, 3, 8, 1, 6, 7, 5};
    if (eviction) expected.insert(expected.begin() + 5, 2);
    EXPECT_EQ(kernel.scheduler()->kinds(), expected);
  }
}

// A byte-artifact home that records the item bound of each body-store maintenance run.
class MaintenanceHome final : public IByteArtifactHome {
 public:
  void run_lease_keepalive(absl::Time) override {}
  void run_body_store_maintenance(uint64_t max_items) override { maintained.add(max_items); }
  void end_runtime_events() override {}
  RunRecord<uint64_t> maintained;
};

// The body store is maintained every 500 ms of the scheduler's clock, 32 items a run.
TEST(DaemonKernelTest, TheBodyStoreIsMaintainedEvery500MsThirtyTwoItemsARun) {
  common::memory::testing::ManualWaitClock clock;
  DaemonOptions options = options_with("", "");
  options.scheduler_clock = &clock;
  DaemonKernel kernel(nullptr, nullptr, options, nullptr);
  auto home = std::make_shared<MaintenanceHome>();
  kernel.install_byte_artifact_home(home);
  kernel.start();
  ASSERT_TRUE(clock.await_waits(1));
  // Moves the clock on and waits until the scheduler waits again; the runs so far.
  auto advance = [&](absl::Duration by) {
    const uint64_t waits = clock.waits();
    clock.advance(by);
    EXPECT_TRUE(clock.await_waits(waits + 1));
    return home->maintained.runs();
  };
  EXPECT_EQ(advance(absl::Milliseconds(499)), std::vector<uint64_t>{});
  EXPECT_EQ(advance(absl::Milliseconds(1)), std::vector<uint64_t>{32});
  EXPECT_EQ(advance(absl::Milliseconds(499)), std::vector<uint64_t>{32});
  EXPECT_EQ(advance(absl::Milliseconds(1)), (std::vector<uint64_t>{32, 32}));
  kernel.stop();
}

TEST(DaemonKernelTest, SessionDeadlinesDriveTheScheduler) {
  DaemonKernel kernel(nullptr, nullptr, options_with("", ""), nullptr);
  kernel.start();
  absl::Notification expired;
  ASSERT_TRUE(kernel.session_lifecycle()
                  ->create_operation_lease(absl::Milliseconds(30),
                                           {[&] {
                                             expired.Notify();
                                             return absl::OkStatus();
                                           }})
                  .ok());
  // The idle interval is 10 s: only the deadline's re-arming makes this run in time.
  EXPECT_TRUE(expired.WaitForNotificationWithTimeout(absl::Seconds(5)));
  kernel.stop();
}

TEST(DaemonKernelTest, AClientsExitEndsItsLeasesRegionsHandlesAndReferences) {
  // Without a socket there is no handle lease registry and the exit skips that step.
  for (const std::string socket_path : {"/tmp/unused.sock", ""}) {
    SCOPED_TRACE(socket_path.empty() ? "no socket" : "socket");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pause();
      _exit(0);
    }
    auto store = std::make_shared<FakeKernelStore>();
    DaemonKernel kernel(store, nullptr, options_with("", socket_path), nullptr);
    kernel.start();
    const ReplicaKey key{"a", std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, 0, ""}, 0};
    store->add_replica(key, {});
    kernel.ref_tracker()->add_ref(key, child);
    ASSERT_TRUE(kernel.session_lifecycle()->create_use_lease(key, child, {}).ok());
    RegionSpec region;
    region.kind = RegionKind::kVram;
    region.device_id = 0;
    region.owner_pid = child;
    region.size_bytes = 4096;
    region.attachment = "ipc-handle";
    ASSERT_TRUE(kernel.region_registry()->register_region(region).ok());
    std::atomic<bool> cleaned{socket_path.empty()};
    if (!socket_path.empty()) {
      ASSERT_TRUE(kernel.handle_lease_registry()
                      ->register_cleanup_lease(child, [&] { cleaned = true; })
                      .ok());
    }

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(eventually([&] {
      return kernel.session_lifecycle()->lease_count() == 0 &&
             kernel.region_registry()->region_count() == 0 && cleaned.load() &&
             !kernel.ref_tracker()->has_holders(key) && !kernel.pid_monitor()->watching(child);
    }));
    EXPECT_FALSE(store->has_replica(key));  // its last use lease ended: the GPU replica went
    kernel.stop();
  }
}

// A process that takes a dead client's pid before the client's exit is reported keeps all it
// holds, and the dead client's all goes, in pidfd and in polling mode: the kernel keys its leases,
// regions, handle leases, references, bindings and watches by owner (pid and start time). The
// monitor's view of the pid is scripted from the moment of reuse (its start time becomes a later
// one, a process descriptor opened for it the second child's); without descriptors the first child
// stays alive to stand for the newcomer, whose pid the probe's kill reads.
TEST(DaemonKernelTest, AProcessUnderADeadClientsPidKeepsWhatItHolds) {
  struct Case {
    const char* name;
    bool use_pidfds;
  };
  for (const Case& c : {Case{"pidfd", true}, Case{"polling", false}}) {
    SCOPED_TRACE(c.name);
    ClientProcess first("/bin/sleep", {"600"});
    ClientProcess second("/bin/sleep", {"600"});
    // Two children forked within one clock tick share a start time: the newcomer's is scripted.
    const std::optional<uint64_t> first_start = common::process_start_time(first.pid());
    ASSERT_TRUE(first_start.has_value());
    const std::optional<uint64_t> second_start = *first_start + 1;
    std::atomic<bool> reused{false};
    DaemonOptions options = options_with("", "/tmp/unused.sock");
    options.use_pidfds = c.use_pidfds;
    options.process_start_time = [&](int pid) -> std::optional<uint64_t> {
      return pid == first.pid() && reused ? second_start : common::process_start_time(pid);
    };
    options.pidfd_open = [&](int pid) {
      const int opened = pid == first.pid() && reused ? second.pid() : pid;
      return static_cast<int>(syscall(SYS_pidfd_open, opened, 0));
    };
    DaemonKernel kernel(std::make_shared<FakeKernelStore>(), nullptr, options, nullptr);
    kernel.start();
    const common::ProcessOwner dead{first.pid(), first_start};
    const common::ProcessOwner newcomer{first.pid(), second_start};

    // What each holds: a use lease with a reference, a region with the watch its registration
    // takes, a cleanup lease, a binding.
    struct Held {
      ReplicaKey key;
      std::string region_id;
      std::atomic<bool> cleaned{false};
      std::string binding_id;
    };
    const auto hold = [&](const common::ProcessOwner& owner, const std::string& artifact,
                          Held& held) {
      held.key = ReplicaKey{artifact, std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};
      kernel.ref_tracker()->add_ref(held.key, owner);
      ASSERT_TRUE(kernel.session_lifecycle()->create_use_lease(held.key, owner, {}).ok());
      absl::StatusOr<std::string> region = register_region_of(kernel, owner);
      ASSERT_TRUE(region.ok()) << region.status();
      held.region_id = *region;
      ASSERT_TRUE(kernel.handle_lease_registry()
                      ->register_cleanup_lease(owner, [&held] { held.cleaned = true; })
                      .ok());
      auto binding = std::make_shared<BindingRegistry::Record>();
      binding->binding_id = held.binding_id = "binding-" + artifact;
      {
        absl::MutexLock lock(&binding->mu);
        binding->set_owner(owner);
      }
      ASSERT_TRUE(kernel.binding_registry()->insert(binding).ok());
    };
    const auto holds = [&](const Held& held) {
      return kernel.region_registry()->lookup(held.region_id).ok() &&
             kernel.ref_tracker()->has_holders(held.key) && !held.cleaned &&
             kernel.binding_registry()->find(held.binding_id).ok();
    };
    const auto gone = [&](const Held& held) {
      return !kernel.region_registry()->lookup(held.region_id).ok() &&
             !kernel.ref_tracker()->has_holders(held.key) && held.cleaned &&
             !kernel.binding_registry()->find(held.binding_id).ok();
    };
    Held of_dead, of_newcomer;
    hold(dead, "dead", of_dead);
    EXPECT_EQ(kernel.session_lifecycle()->lease_count(), 1u);
    reused = true;  // in polling mode the dead client's end, which the probe may see at once
    hold(newcomer, "newcomer", of_newcomer);

    const pid_t newcomer_process = c.use_pidfds ? second.pid() : first.pid();
    if (newcomer_process != first.pid()) first.kill_and_reap();  // the dead client exits
    EXPECT_TRUE(eventually([&] {
      return gone(of_dead) && !kernel.pid_monitor()->watching(dead) &&
             kernel.session_lifecycle()->lease_count() == 1;
    }));
    EXPECT_TRUE(holds(of_newcomer));
    EXPECT_TRUE(kernel.session_lifecycle()->watches_owner_for_guards(newcomer));
    EXPECT_TRUE(kernel.pid_monitor()->watching(newcomer));

    (newcomer_process == first.pid() ? first : second).kill_and_reap();
    EXPECT_TRUE(eventually([&] {
      return gone(of_newcomer) && kernel.session_lifecycle()->lease_count() == 0 &&
             !kernel.pid_monitor()->watching(first.pid());
    }));
    kernel.stop();
  }
}

// The same for real processes, within one clock tick: a child is made under a dead child's pid
// while the pid's start time reads the same (root only), and the kernel, with nothing scripted,
// ends the dead client's region while the newcomer's stands until the newcomer exits in its turn,
// in polling and in pidfd mode. (Known by pid and start time, the two were one owner: the dead
// client's region stood for as long as the newcomer lived.)
TEST(DaemonKernelTest, AProcessUnderADeadClientsPidWithinOneTickKeepsOnlyItsOwnRegion) {
  if (!common::pidfs_inodes_available()) GTEST_SKIP() << "no pidfs: the start time is all there is";
  for (const bool use_pidfds : {false, true}) {
    SCOPED_TRACE(use_pidfds ? "pidfd" : "polling");
    common::testing::PidReusedWithinATick reused;
    if (!reused.skip_reason().empty()) GTEST_SKIP() << reused.skip_reason();
    DaemonOptions options = options_with("", "/tmp/unused.sock");
    options.use_pidfds = use_pidfds;
    DaemonKernel kernel(std::make_shared<FakeKernelStore>(), nullptr, options, nullptr);
    kernel.start();
    const absl::StatusOr<std::string> of_dead = register_region_of(kernel, reused.dead());
    const absl::StatusOr<std::string> of_newcomer = register_region_of(kernel, reused.newcomer());
    ASSERT_TRUE(of_dead.ok() && of_newcomer.ok()) << of_dead.status() << of_newcomer.status();
    EXPECT_TRUE(eventually([&] { return !kernel.region_registry()->lookup(*of_dead).ok(); }));
    EXPECT_TRUE(kernel.region_registry()->lookup(*of_newcomer).ok());
    EXPECT_TRUE(kernel.pid_monitor()->watching(reused.newcomer()));
    EXPECT_FALSE(kernel.pid_monitor()->watching(reused.dead()));
    reused.end_newcomer();
    EXPECT_TRUE(eventually([&] { return !kernel.region_registry()->lookup(*of_newcomer).ok(); }));
    kernel.stop();
  }
}

// A client's exit ends its leases one by one, each running its finalizers; all the while its
// export tokens must no longer trade for the memfd, or a process asking in between would become
// a holder of the export after its client died.
TEST(DaemonKernelTest, AnExitingClientsTokensAreRefusedWhileItsLeasesEnd) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  bool reaped = false;
  absl::Cleanup reap = [&] {
    if (!reaped) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  };
  const int replica = memfd_create("replica", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(replica, 4096), 0);
  auto store = std::make_shared<FakeKernelStore>();
  DaemonKernel kernel(store, nullptr, options_with("", "/tmp/unused.sock"), nullptr);
  kernel.start();
  const ReplicaKey exported{"mi2:a", std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};
  absl::StatusOr<std::string> token = kernel.handle_lease_registry()->mint_cpu_memfd_lease(
      exported, child, {replica, 4096, 0}, std::vector<uint32_t>{0});
  ASSERT_TRUE(token.ok()) << token.status();
  ASSERT_TRUE(kernel.handle_lease_registry()->lookup_cpu_memfd(*token).ok());
  const ReplicaKey used{"b", std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, 0, ""}, 0};
  store->add_replica(used, {});
  absl::Mutex mu;
  std::optional<absl::Status> seen;
  ASSERT_TRUE(kernel.session_lifecycle()
                  ->create_use_lease(used, child,
                                     {[&]() -> absl::Status {
                                       absl::Status looked =
                                           kernel.handle_lease_registry()
                                               ->lookup_cpu_memfd(*token)
                                               .status();
                                       absl::MutexLock lock(&mu);
                                       seen = looked;
                                       return absl::OkStatus();
                                     }})
                  .ok());

  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  reaped = true;
  EXPECT_TRUE(eventually([&] {
    absl::MutexLock lock(&mu);
    return seen.has_value();
  }));
  {
    absl::MutexLock lock(&mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, absl::NotFoundError("lease_token not found"));
  }
  EXPECT_TRUE(eventually([&] { return !kernel.pid_monitor()->watching(child); }));
  kernel.stop();
  close(replica);
}

TEST(DaemonKernelTest, OnlyDaemonManagedSharedRegionsEndAStableBacking) {
  struct Case {
    const char* name;
    RegionKind kind;
    bool daemon_managed;
    bool engine_running;
    bool deactivated;
  };
  const Case cases[] = {
      {"managed_shared", RegionKind::kHostShared, true, true, true},
      {"engine_not_running", RegionKind::kHostShared, true, false, false},
      {"vram", RegionKind::kVram, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeKernelStore>();
    store->set_communication(true, c.engine_running);
    DaemonKernel kernel(store, nullptr, options_with("", ""), nullptr);
    RegionSpec spec;
    spec.kind = c.kind;
    spec.device_id = c.kind == RegionKind::kVram ? 0 : -1;
    spec.owner_pid = getpid();
    spec.size_bytes = 4096;
    spec.daemon_managed = c.daemon_managed;
    if (!c.daemon_managed) spec.attachment = "ipc-handle";
    absl::StatusOr<RegionRegistry::RegionDescription> region =
        kernel.region_registry()->register_region(spec);
    ASSERT_TRUE(region.ok()) << region.status();
    ASSERT_TRUE(kernel.region_registry()->unregister_region(region->region_id, getpid(), false).ok());
    EXPECT_EQ(store->deactivated().size(), c.deactivated ? 1u : 0u);
  }
}

// The road of a host replica's memfd to a client process through the kernel the application
// builds, and what is left of it once that process is killed: nothing.
TEST(DaemonKernelTest, AClientTradesItsTokenForTheMemfdAndItsExitLeavesNothing) {
  const auto meters = common::otel::testing::process_recording_meter_provider();
  char dir[] = "/tmp/mg-dk-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string socket_path = std::string(dir) + "/local_handle.sock";
  // The test's own memfd stands in for the replica's: 8 KiB, the export is its second page.
  const int replica = memfd_create("replica", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(replica, 8192), 0);
  std::string pattern;
  for (int i = 0; i < 64; ++i) pattern.push_back(static_cast<char>(i * 5 + 1));
  ASSERT_EQ(pwrite(replica, pattern.data(), pattern.size(), 4096), 64);
  ASSERT_EQ(fcntl(replica, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);  // as a finished load leaves it
  const int memfds_before = testing::open_fds_linking_to("/memfd:");
  const int pidfds_before = testing::open_fds_linking_to("anon_inode:[pidfd]");

  auto store = std::make_shared<FakeKernelStore>();
  absl::StatusOr<KernelParts> parts =
      make_daemon_kernel(store, options_with("d1", socket_path), nullptr, nullptr);
  ASSERT_TRUE(parts.ok()) << parts.status();
  auto* kernel = static_cast<DaemonKernel*>(parts->kernel.get());
  ASSERT_NE(parts->local_handle_server, nullptr);
  kernel->start();
  ASSERT_TRUE(parts->local_handle_server->start().ok());

  ClientProcess client({socket_path, "1", "-", "--map", "4096", "4096", "--hold"});
  const ReplicaKey key{"mi2:artifact", std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};
  absl::StatusOr<std::string> token = kernel->handle_lease_registry()->mint_cpu_memfd_lease(
      key, client.pid(), {replica, 4096, 4096}, std::vector<uint32_t>{0});
  ASSERT_TRUE(token.ok()) << token.status();
  kernel->ref_tracker()->add_ref(key, client.pid());  // as the exporting service does
  client.send_line(to_lower_hex(*token));
  std::map<std::string, std::string> report = client.read_report();
  EXPECT_EQ(report["reply"], "0");
  EXPECT_EQ(report["bytes"], to_lower_hex(pattern));
  EXPECT_EQ(report["write"], "fail");
  EXPECT_EQ(report["ftruncate"], "fail");
  EXPECT_EQ(report["wmap"], "fail");
  // The export lease and the receiving process's hold, both use leases of the client.
  EXPECT_EQ(kernel->session_lifecycle()->lease_count(), 2u);
  EXPECT_TRUE(kernel->pid_monitor()->watching(client.pid()));
  // Another token of nothing: NotFound.
  EXPECT_EQ(testing::local_handle_request(socket_path, {1, std::string(32, 'x')}).status, 1);

  client.kill_and_reap();
  HandleLeaseRegistry* leases = kernel->handle_lease_registry();
  EXPECT_TRUE(eventually([&] {
    return kernel->session_lifecycle()->lease_count() == 0 &&
           leases->lease_count(HandleLeaseRegistry::Kind::kCpuMemfd) == 0 &&
           leases->cpu_export_count() == 0 && kernel->ref_tracker()->keys().empty() &&
           kernel->lifecycle_kernel()->capability_count() == 0 &&
           !kernel->pid_monitor()->watching(client.pid());
  }));
  EXPECT_EQ(kernel->lifecycle_kernel()->use_guard_count(), 0u);
  auto gauge = meters->collect("mw_handle_cpu_exports_active_gauge");
  ASSERT_FALSE(gauge.empty());
  EXPECT_EQ(gauge.back().value, 0.0);
  EXPECT_TRUE(store->exports().exported(key, common::memory::MemoryLocation::kCpu).empty());
  EXPECT_EQ(store->exports().stable_leases(), 0);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:"), memfds_before);
  EXPECT_EQ(testing::open_fds_linking_to("anon_inode:[pidfd]"), pidfds_before);

  parts->local_handle_server->stop();
  kernel->stop();
  parts->local_handle_server.reset();
  parts->kernel.reset();
  close(replica);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marrowgate::daemon
