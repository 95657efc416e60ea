// The registration calls over gRPC against a daemon's serving parts over a live store engine on
// the simulated GPUs: each plan begun, fed and committed, then revoked; bad storage entries,
// abort and expiry; no region reference left behind.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/process_owner.h"
#include "core/common/testing/document_budget_use.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/non_loopback_address.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/store_engine.h"
#include "daemon/app/daemon_options_from_config.h"
#include "daemon/app/store_engine_adapter.h"
#include "daemon/service/api/service_wiring.h"
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/core/startup_coordinator.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/client_process.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/support/interceptor.h"
#include "grpcpp/support/server_interceptor.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"

extern char** environ;

namespace marrowgate::daemon {
namespace {

using store::components::testing::FakeGlobalStoreClient;
using store::runtime::testing::DiskReplicas;

using common::testing::non_loopback_address;

constexpr char kIndex64[] = R"({"w":[0,64,[64],[1],"torch.uint8",0]})";
constexpr uint32_t kReplicaConcurrency = 3;

// Records the status each call's handler sends (also for a call the client has cancelled, whose
// status the client never reads).
class SentStatuses {
 public:
  std::optional<grpc::Status> of(const std::string& method) {
    absl::MutexLock lock(&mu_);
    auto it = sent_.find(method);
    if (it == sent_.end()) return std::nullopt;
    return it->second;
  }
  // Until the method's next call sends its status, of() has none for it.
  void forget(const std::string& method) {
    absl::MutexLock lock(&mu_);
    sent_.erase(method);
  }
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> factory() {
    return std::make_unique<Factory>(this);
  }

 private:
  class Recorder final : public grpc::experimental::Interceptor {
   public:
    Recorder(SentStatuses* owner, std::string method) : owner_(owner), method_(std::move(method)) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      if (methods->QueryInterceptionHookPoint(
              grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
        absl::MutexLock lock(&owner_->mu_);
        owner_->sent_[method_] = methods->GetSendStatus();
      }
      methods->Proceed();
    }

   private:
    SentStatuses* const owner_;
    const std::string method_;
  };
  class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit Factory(SentStatuses* owner) : owner_(owner) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo* info) override {
      std::string method = info->method();
      return new Recorder(owner_, method.substr(method.rfind('/') + 1));
    }

   private:
    SentStatuses* const owner_;
  };

  absl::Mutex mu_;
  std::map<std::string, grpc::Status> sent_ ABSL_GUARDED_BY(mu_);
};

class RegistrationCallsTest : public ::testing::Test {
 protected:
  // The global store of the engine and the daemon; none unless a fixture gives one.
  virtual std::shared_ptr<store::components::IGlobalStoreClient> global_store() { return nullptr; }
  // The worker's state-sync barrier; none unless a fixture gives one.
  virtual std::function<absl::Status()> state_sync_barrier() { return {}; }
  // The local handle socket (and with it the handle leases); none unless a fixture gives one.
  virtual std::string local_handle_socket() { return ""; }
  // The handle lease registry's mint budget per second (0: no limit).
  virtual uint32_t max_mints_per_second() { return 0; }
  // The start-up gate of the daemon API; none (always open) unless a fixture gives one.
  virtual std::shared_ptr<StartupCoordinator> startup_coordinator() { return nullptr; }
  // The engine's memory tiers; none unless a fixture gives them.
  virtual std::optional<store::MemoryTiersConfig> memory_tiers() { return std::nullopt; }
  // Whether the engine backs host replicas with memory files it can hand out.
  virtual bool host_memory_files() { return true; }
  // How the daemon reads a pid's start time; empty (from /proc) unless a fixture scripts it.
  virtual std::function<std::optional<uint64_t>(int pid)> process_start_time() { return {}; }
  // The bounds of uncommitted registrations; the daemon's own unless a fixture sets them.
  virtual void registration_bounds(DaemonOptions&) {}
  void SetUp() override {
    store::StoreEngineOptions options;
    options.cpu_shared_memory_enabled = host_memory_files();
    if (std::optional<store::MemoryTiersConfig> tiers = memory_tiers()) {
      options.memory_tiers = *tiers;
    }
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    options.global_store_client = global_store();
    // Registrations expire by the test's clock, moved on by advance(), never by the machine's.
    options.registration_steady_now_ns = [this] { return now_ns_.load(); };
    engine_ = std::make_shared<store::StoreEngine>(options);
    seams_ = make_store_engine_seams(engine_);
    DaemonOptions daemon;
    daemon.daemon_id = "d1";
    daemon.cpu_shared_memory_enabled = false;
    storage_ = store::loader::testing::make_test_dir("registration_calls_storage");
    daemon.storage_path = storage_;
    daemon.promotion_max_concurrency = kReplicaConcurrency;
    daemon.local_handle_socket_path = local_handle_socket();
    daemon.max_mints_per_second = max_mints_per_second();
    daemon.registration_steady_now_ns = [this] { return now_ns_.load(); };
    daemon.process_start_time = process_start_time();
    // The registration sweep runs when a test asks for it (sweep_registrations), never by the
    // machine's clock.
    daemon.registration_sweep_interval_ms = int64_t{24} * 3600 * 1000;
    registration_bounds(daemon);
    absl::StatusOr<KernelParts> parts =
        make_serving_parts(seams_.kernel_store, seams_.service_store.get(), daemon, nullptr,
                           global_store(), startup_coordinator(),
                           EngineSizes{1 << 20, DiskReplicas::kChunk, 512}, state_sync_barrier());
    ASSERT_TRUE(parts.ok()) << parts.status();
    parts_ = *std::move(parts);
    kernel_ = static_cast<DaemonKernel*>(parts_.kernel.get());
    // Scheduled after the registration sweep, so a scan that runs it runs the sweep first.
    kernel_->scheduler()->schedule(kAfterRegistrationSweep, int64_t{24} * 3600 * 1000,
                                   [this] { ++sweeps_; });
    kernel_->start();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    remote_address_ = non_loopback_address();
    if (remote_address_) {
      builder.AddListeningPort(*remote_address_ + ":0", grpc::InsecureServerCredentials(),
                               &remote_port_);
    }
    builder.RegisterService(parts_.service.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> recorders;
    recorders.push_back(sent_.factory());
    builder.experimental().SetInterceptorCreators(std::move(recorders));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (kernel_ != nullptr) {
      kernel_->begin_shutdown();
      kernel_->stop();
    }
    parts_ = {};
    seams_ = {};
    engine_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  v2::BeginRegisterArtifactRequest begin_request(uint64_t size, const std::string& index) {
    v2::BeginRegisterArtifactRequest r;
    r.set_owner_pid(getpid());
    r.set_total_size(size);
    r.mutable_tensor_index_data()->set_data(index);
    r.mutable_tensor_index_data()->set_schema_version("v3");
    r.mutable_tensor_index_data()->set_encoding("json");
    return r;
  }
  // Over `stub` when given (a connection the owner holds, so that the owner is the caller).
  grpc::Status begin(const v2::BeginRegisterArtifactRequest& r,
                     v2::BeginRegisterArtifactResponse* out,
                     v2::StoreDaemonService::Stub* stub = nullptr) {
    grpc::ClientContext c;
    return (stub != nullptr ? stub : stub_.get())->BeginRegisterArtifact(&c, r, out);
  }
  grpc::Status feed(const std::vector<v2::FeedRegisterArtifactStreamRequest>& messages) {
    grpc::ClientContext c;
    v2::FeedRegisterArtifactStreamResponse response;
    auto writer = stub_->FeedRegisterArtifactStream(&c, &response);
    for (const auto& m : messages) {
      if (!writer->Write(m)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }
  grpc::Status commit(const std::string& id, v2::CommitRegisteredArtifactResponse* out) {
    grpc::ClientContext c;
    v2::CommitRegisteredArtifactRequest r;
    r.set_registration_id(id);
    return stub_->CommitRegisteredArtifact(&c, r, out);
  }
  // Feeds `data` as the registration's view bytes, then commits it.
  grpc::Status feed_and_commit(const std::string& id, const std::string& data,
                               v2::CommitRegisteredArtifactResponse* out) {
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(id);
    m.mutable_view_chunk()->set_data(data);
    if (grpc::Status fed = feed({m}); !fed.ok()) return fed;
    return commit(id, out);
  }
  grpc::Status keep_alive(const v2::KeepAliveRegisterArtifactRequest& r) {
    grpc::ClientContext c;
    v2::KeepAliveRegisterArtifactResponse out;
    return stub_->KeepAliveRegisterArtifact(&c, r, &out);
  }
  grpc::Status revoke(const std::string& id) {
    grpc::ClientContext c;
    v2::RevokeRegisteredArtifactRequest r;
    r.set_registration_id(id);
    v2::RevokeRegisteredArtifactResponse out;
    return stub_->RevokeRegisteredArtifact(&c, r, &out);
  }
  grpc::Status abort(const std::string& id) {
    grpc::ClientContext c;
    v2::AbortRegisteredArtifactRequest r;
    r.set_registration_id(id);
    v2::AbortRegisteredArtifactResponse out;
    return stub_->AbortRegisteredArtifact(&c, r, &out);
  }

  // A client GPU allocation holding `bytes`, with its IPC handle.
  std::string client_gpu(const std::string& bytes, void** ptr) {
    EXPECT_TRUE(cuda::set_device(0).ok());
    EXPECT_TRUE(cuda::malloc(ptr, bytes.size()).ok());
    EXPECT_TRUE(cuda::memcpy(*ptr, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
    cuda::cudaIpcMemHandle_t handle{};
    EXPECT_TRUE(cuda::ipc_get_mem_handle(&handle, *ptr).ok());
    return std::string(reinterpret_cast<const char*>(&handle), sizeof(handle));
  }
  std::string vram_region(const std::string& handle, uint64_t size) {
    RegionRegistry::RegionSpec spec;
    spec.device_id = 0;
    spec.owner_pid = getpid();
    spec.size_bytes = size;
    spec.attachment = handle;
    auto region = kernel_->region_registry()->register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }
  // Unregistering without force succeeds only once no reference is held.
  void expect_no_region_refs(const std::string& region_id) {
    auto removed = kernel_->region_registry()->unregister_region(region_id, getpid(), false);
    EXPECT_TRUE(removed.ok()) << removed.status();
  }

  // Time passing for the registrations' time to live.
  void advance(std::chrono::milliseconds by) {
    now_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
  }
  // Runs the kernel's registration sweep and returns once it has run: the task scheduled after
  // it runs in the same scan or a later one.
  void sweep_registrations() {
    const int before = sweeps_.load();
    kernel_->scheduler()->request_run_now(task_kind::kRegistrationTtl);
    kernel_->scheduler()->request_run_now(kAfterRegistrationSweep);
    ASSERT_TRUE(common::testing::eventually([&] { return sweeps_.load() > before; }));
  }

  static constexpr uint8_t kAfterRegistrationSweep = 200;  // a kind no daemon task has
  std::atomic<int> sweeps_{0};

  std::atomic<int64_t> now_ns_{int64_t{1} << 40};
  DiskReplicas disk_{"registration-calls"};
  std::shared_ptr<store::StoreEngine> engine_;
  StoreEngineSeams seams_;
  KernelParts parts_;
  DaemonKernel* kernel_ = nullptr;
  SentStatuses sent_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::filesystem::path storage_;
  std::optional<std::string> remote_address_;
  int remote_port_ = 0;
};

// A lease feed of kIndex64's one tensor "w" as one storage entry "s0" on GPU 0, the entry's
// memory still to be named.
v2::FeedRegisterArtifactStreamRequest whole_lease_feed(const std::string& id) {
  v2::FeedRegisterArtifactStreamRequest m;
  m.set_registration_id(id);
  auto* seg = m.mutable_lease_segments()->add_segments();
  seg->set_storage_id("s0");
  seg->set_length(64);
  auto* storage = m.add_storage_entries();
  storage->set_storage_id("s0");
  storage->set_device_id(0);
  storage->set_storage_length(64);
  auto* alias = m.add_tensor_aliases();
  alias->set_name("w");
  alias->set_storage_id("s0");
  alias->set_logical_length(64);
  alias->add_shape(64);
  alias->add_stride(1);
  alias->set_dtype("torch.uint8");
  return m;
}

// "mi2:" + the index multihash + ":" + the data multihash of `bytes`.
std::string content_id(const std::string& index, const std::string& bytes) {
  absl::StatusOr<std::string> index_hash = common::compute_index_multihash(index, "");
  absl::StatusOr<std::string> data_hash =
      store::verification::compute_data_multihash_from_cpu_memory(bytes.data(), bytes.size(),
                                                                  4ull << 20);
  EXPECT_TRUE(index_hash.ok() && data_hash.ok());
  if (!index_hash.ok() || !data_hash.ok()) return "";
  return "mi2:" + *index_hash + ":" + *data_hash;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i);
  return s;
}

// A client process opens a coalesced begin's IPC handle and writes `bytes` into it.
void write_through_handle(const std::string& ipc_handle, const std::string& bytes) {
  std::vector<std::string> args = {MG_FAKE_IPC_PEER, absl::BytesToHexString(ipc_handle), "", bytes};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST_F(RegistrationCallsTest, CoalescedBeginWriteCommitRevoke) {
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(begin_request(64, kIndex64), &begun).ok());
  ASSERT_TRUE(begun.has_coalesced());
  ASSERT_EQ(begun.coalesced().daemon_ipc_handle().size(), 64u);
  EXPECT_EQ(begun.total_size(), 64u);
  // A client process opens the handle and writes the artifact's bytes.
  const std::string bytes = pattern(64, '0');
  write_through_handle(begun.coalesced().daemon_ipc_handle(), bytes);

  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status s = commit(begun.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // The content id of exactly the bytes the other process wrote.
  EXPECT_EQ(committed.artifact_descriptor().artifact_id(), content_id(kIndex64, bytes));
  EXPECT_EQ(committed.artifact_descriptor().id_kind(), common::v1::ARTIFACT_ID_KIND_MI2);
  EXPECT_FALSE(committed.existed());
  EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_SKIPPED);
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
  // A second commit of the same id finds nothing pending.
  EXPECT_EQ(commit(begun.registration_id(), &committed).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(RegistrationCallsTest, StableDramChunksCommit) {
  const auto meter = common::otel::testing::process_recording_meter_provider();
  const double view_bytes = meter->counter_sum("mw_register_view_bytes_total");
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_stable_dram();
  v2::BeginRegisterArtifactResponse begun;
  // Without handle leases the begin still succeeds, with no memfd to publish.
  ASSERT_EQ(kernel_->handle_lease_registry(), nullptr);
  ASSERT_TRUE(begin(request, &begun).ok());
  ASSERT_TRUE(begun.has_stable_dram());
  EXPECT_FALSE(begun.stable_dram().has_publish_cpu_memfd());
  EXPECT_TRUE(begun.stable_dram().publish_cpu_memfd_lease_token().empty());
  const std::string bytes = pattern(64, 'k');
  std::vector<v2::FeedRegisterArtifactStreamRequest> messages(2);
  for (int i = 0; i < 2; ++i) {
    messages[i].set_registration_id(begun.registration_id());
    messages[i].mutable_view_chunk()->set_view_offset(32 * i);
    messages[i].mutable_view_chunk()->set_data(bytes.substr(32 * i, 32));
  }
  ASSERT_TRUE(feed(messages).ok());
  EXPECT_EQ(meter->counter_sum("mw_register_view_bytes_total"), view_bytes + 64);
  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status s = commit(begun.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(committed.artifact_descriptor().total_size(), 64u);
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
}

// A registration whose bytes are already there commits onto them: the record stays (committed)
// with the caller's reference and, under a time to live, a use lease when that replica is on a
// GPU; the revoke gives back the lease by its id, or else the reference. A commit that made a new
// replica keeps nothing of the registration: its record is gone at once.
TEST_F(RegistrationCallsTest, OnlyACommitOntoExistingContentKeepsItsRecordAndItsHold) {
  const auto meter = common::otel::testing::process_recording_meter_provider();
  auto register_bytes = [&](bool stable_dram, uint32_t ttl_ms, const std::string& content,
                            v2::CommitRegisteredArtifactResponse* committed) {
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    if (ttl_ms != 0) request.set_ttl_ms(ttl_ms);
    if (stable_dram) request.mutable_stable_dram();
    v2::BeginRegisterArtifactResponse begun;
    EXPECT_TRUE(begin(request, &begun).ok());
    if (stable_dram) {
      v2::FeedRegisterArtifactStreamRequest m;
      m.set_registration_id(begun.registration_id());
      m.mutable_view_chunk()->set_data(content);
      EXPECT_TRUE(feed({m}).ok());
    } else {
      write_through_handle(begun.coalesced().daemon_ipc_handle(), content);
    }
    grpc::Status s = commit(begun.registration_id(), committed);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return begun.registration_id();
  };
  RefTracker& refs = *kernel_->ref_tracker();
  SessionLifecycleManager& lifecycle = *kernel_->session_lifecycle();
  const store::DeviceKey gpu = store::replica::GpuUuidRegistry::instance().gpu_location(0);
  const store::DeviceKey host{};
  auto holds = [&](const v2::CommitRegisteredArtifactResponse& r, const store::DeviceKey& where) {
    return refs.has_holders({r.artifact_descriptor().artifact_id(), std::nullopt, where, 0});
  };
  auto kept = [&](const std::string& id) {
    v2::KeepAliveRegisterArtifactRequest keep;
    keep.set_registration_id(id);
    keep.set_owner_pid(getpid());
    return keep_alive(keep).ok();
  };

  // The first commits of their bytes make new replicas, with or without a time to live.
  for (const bool stable_dram : {false, true}) {
    SCOPED_TRACE(stable_dram ? "fresh stable_dram" : "fresh coalesced");
    const size_t leases = lifecycle.lease_count();
    v2::CommitRegisteredArtifactResponse fresh;
    const std::string id =
        register_bytes(stable_dram, 60000, pattern(64, stable_dram ? 'h' : 'x'), &fresh);
    ASSERT_FALSE(fresh.existed());
    EXPECT_FALSE(holds(fresh, gpu));
    EXPECT_FALSE(holds(fresh, host));
    EXPECT_EQ(lifecycle.lease_count(), leases);
    EXPECT_FALSE(kept(id));
    EXPECT_TRUE(revoke(id).ok());
  }
  EXPECT_EQ(meter->counter_sum("mw_register_commit_coalesced_total"), 1);
  EXPECT_EQ(meter->counter_sum("mw_register_commit_stable_dram_total"), 1);

  struct Case {
    const char* name;
    bool stable_dram;
    uint32_t ttl_ms;
    char fill;                      // the bytes committed first above
    bool on_gpu;                    // where the existing replica is
    size_t leases_while_committed;  // more than before the commit
  };
  const Case cases[] = {{"existing on a gpu, no ttl: a reference", false, 0, 'x', true, 0},
                        {"existing on a gpu, ttl: a use lease by id", false, 60000, 'x', true, 1},
                        {"existing in host memory, ttl: a reference", true, 60000, 'h', false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double keepalives = meter->counter_sum("mw_register_keepalive_total");
    const double revokes = meter->counter_sum("mw_register_revoke_total");
    const size_t leases = lifecycle.lease_count();
    v2::CommitRegisteredArtifactResponse again;
    const std::string id = register_bytes(c.stable_dram, c.ttl_ms, pattern(64, c.fill), &again);
    EXPECT_TRUE(again.existed());
    const store::DeviceKey& where = c.on_gpu ? gpu : host;
    EXPECT_TRUE(holds(again, where));
    EXPECT_EQ(lifecycle.lease_count(), leases + c.leases_while_committed);
    // Still a record: its owner keeps it alive.
    EXPECT_TRUE(kept(id));
    EXPECT_EQ(meter->counter_sum("mw_register_keepalive_total"), keepalives + 1);
    EXPECT_TRUE(revoke(id).ok());
    EXPECT_EQ(meter->counter_sum("mw_register_revoke_total"), revokes + 1);
    EXPECT_EQ(lifecycle.lease_count(), leases);
    if (c.leases_while_committed == 0) {
      EXPECT_FALSE(holds(again, where));
    }
    EXPECT_FALSE(kept(id));
  }
  // An id that nothing holds is revoked all the same, and counted.
  const double revokes = meter->counter_sum("mw_register_revoke_total");
  EXPECT_TRUE(revoke("reg_nothing").ok());
  EXPECT_EQ(meter->counter_sum("mw_register_revoke_total"), revokes + 1);
}

TEST_F(RegistrationCallsTest, LeasePlanInPlaceFromRegionAndHandle) {
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_lease()->set_in_place(true);
  request.set_ttl_ms(60000);
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(request, &begun).ok());
  ASSERT_TRUE(begun.has_lease());
  // "reg_" + 32 hexadecimal digits of OS randomness, unlike any other begin's.
  ASSERT_EQ(begun.registration_id().size(), 36u);
  EXPECT_EQ(begun.registration_id().rfind("reg_", 0), 0u);
  v2::BeginRegisterArtifactResponse other;
  ASSERT_TRUE(begin(request, &other).ok());
  EXPECT_NE(other.registration_id(), begun.registration_id());
  EXPECT_TRUE(revoke(other.registration_id()).ok());

  void* gpu = nullptr;
  const std::string handle = client_gpu(pattern(64, 'q'), &gpu);
  const std::string region = vram_region(handle, 64);
  v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(begun.registration_id());
  m.mutable_storage_entries(0)->set_vram_region_id(region);
  ASSERT_TRUE(feed({m}).ok());

  const auto meter = common::otel::testing::process_recording_meter_provider();
  const double lip = meter->counter_sum("mw_register_commit_lip_total");
  const double storages = meter->counter_sum("mw_register_storage_count");
  const double tensors = meter->counter_sum("mw_register_tensor_count");
  const double denied = meter->counter_sum("mw_register_commit_denied_total");
  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status s = commit(begun.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(committed.artifact_descriptor().artifact_id().rfind("mi2:", 0), 0u);
  EXPECT_EQ(committed.artifact_descriptor().total_size(), 64u);
  EXPECT_EQ(meter->counter_sum("mw_register_commit_lip_total"), lip + 1);
  EXPECT_EQ(meter->counter_sum("mw_register_storage_count"), storages + 1);
  EXPECT_EQ(meter->counter_sum("mw_register_tensor_count"), tensors + 1);
  EXPECT_EQ(meter->counter_sum("mw_register_commit_denied_total"), denied);

  // A second lease of the same bytes on the same device, while the first lives, is denied.
  v2::BeginRegisterArtifactResponse twin;
  ASSERT_TRUE(begin(request, &twin).ok());
  v2::FeedRegisterArtifactStreamRequest twin_feed = whole_lease_feed(twin.registration_id());
  twin_feed.mutable_storage_entries(0)->set_vram_region_id(region);
  ASSERT_TRUE(feed({twin_feed}).ok());
  v2::CommitRegisteredArtifactResponse refused;
  s = commit(twin.registration_id(), &refused);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS) << s.error_message();
  EXPECT_EQ(meter->counter_sum("mw_register_commit_denied_total"), denied + 1);
  EXPECT_EQ(meter->counter_sum("mw_register_commit_lip_total"), lip + 1);
  EXPECT_TRUE(revoke(twin.registration_id()).ok());
  grpc::ClientContext c;
  v2::KeepAliveRegisterArtifactRequest keep;
  keep.set_registration_id(begun.registration_id());
  keep.set_owner_pid(getpid());
  keep.set_ttl_ms(60000);
  v2::KeepAliveRegisterArtifactResponse kept;
  EXPECT_TRUE(stub_->KeepAliveRegisterArtifact(&c, keep, &kept).ok());
  // The committed lease is kept alive by its owner only.
  keep.set_owner_pid(getpid() + 1);
  EXPECT_EQ(keep_alive(keep).error_message(), "owner_pid mismatch");
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
  expect_no_region_refs(region);
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// The lease plan over memory another process allocated and keeps: the daemon opens the client's
// handle at commit, commits the bytes under their content id and lets go of them at revoke.
TEST_F(RegistrationCallsTest, LeasePlanOverAnotherProcessesMemory) {
  // The client begins its registration itself, over a connection it holds.
  std::unique_ptr<testing::ClientProcess> started;
  const auto client_stub = marrowgate::testing::stub_shared_with_child(port_, [&] {
    started =
        std::make_unique<testing::ClientProcess>(MG_LIP_CLIENT, std::vector<std::string>{"64:5:0"});
  });
  ASSERT_NE(client_stub, nullptr);
  testing::ClientProcess& client = *started;
  std::map<std::string, std::string> report = client.read_report();
  ASSERT_EQ(report.count("handle0"), 1u);
  std::string bytes(64, '\0');  // what lip_client writes for 64:5
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 5) >> 3);

  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.set_owner_pid(client.pid());
  request.mutable_lease()->set_in_place(true);
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(request, &begun, client_stub.get()).ok());
  v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(begun.registration_id());
  m.mutable_storage_entries(0)->set_cuda_ipc_handle(absl::HexStringToBytes(report["handle0"]));
  ASSERT_TRUE(feed({m}).ok());

  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status s = commit(begun.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(committed.artifact_descriptor().artifact_id(), content_id(kIndex64, bytes));
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
  client.close_stdin();  // the client frees its memory and exits
  client.reap();
}

// Feed stream refusals, each on a fresh registration, and the lease commit's gates in the order
// they apply; keep-alive by another owner or of an unknown id. Nothing is committed.
TEST_F(RegistrationCallsTest, FeedKeepAliveAndLeaseCommitRefusals) {
  auto lease_begin = [&] {
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    request.mutable_lease()->set_in_place(true);
    v2::BeginRegisterArtifactResponse begun;
    EXPECT_TRUE(begin(request, &begun).ok());
    return begun.registration_id();
  };
  auto message_of = [](const std::string& id) {
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(id);
    return m;
  };
  auto segments_of = [](const std::string& id) {
    v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(id);
    m.clear_storage_entries();
    m.clear_tensor_aliases();
    return m;
  };
  struct FeedCase {
    const char* name;
    std::function<std::vector<v2::FeedRegisterArtifactStreamRequest>(const std::string&)> build;
    grpc::StatusCode code;
    const char* message;
  };
  const FeedCase feeds[] = {
      // A stream that ends before its first message is answered OK with an empty response.
      {"no message",
       [](const std::string&) { return std::vector<v2::FeedRegisterArtifactStreamRequest>{}; },
       grpc::StatusCode::OK, ""},
      {"id changes",
       [&](const std::string& id) {
         return std::vector{segments_of(id), segments_of(id + "x")};
       },
       grpc::StatusCode::INVALID_ARGUMENT, "registration_id changed in stream"},
      {"later id empty",
       [&](const std::string& id) {
         return std::vector{segments_of(id), message_of("")};
       },
       grpc::StatusCode::INVALID_ARGUMENT, "registration_id changed in stream"},
      {"no payload", [&](const std::string& id) { return std::vector{message_of(id)}; },
       grpc::StatusCode::INVALID_ARGUMENT, "missing feed payload"},
      {"write progress of a lease",
       [&](const std::string& id) {
         v2::FeedRegisterArtifactStreamRequest m = message_of(id);
         m.mutable_stable_dram_write_progress()->add_ranges()->set_length(8);
         return std::vector{m};
       },
       grpc::StatusCode::FAILED_PRECONDITION,
       "stable_dram write progress requires non-view stable_dram stage_on_gpu=false"},
      {"segment without storage",
       [&](const std::string& id) {
         v2::FeedRegisterArtifactStreamRequest m = message_of(id);
         m.mutable_lease_segments()->add_segments()->set_length(64);
         return std::vector{m};
       },
       grpc::StatusCode::INVALID_ARGUMENT, "lease segment missing storage_id"},
  };
  for (const FeedCase& c : feeds) {
    SCOPED_TRACE(c.name);
    const std::string id = lease_begin();
    const grpc::Status s = feed(c.build(id));
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_TRUE(revoke(id).ok());
  }

  // Commit gates, each met by one more piece of the feed.
  const std::string id = lease_begin();
  v2::CommitRegisteredArtifactResponse out;
  grpc::Status s = commit(id, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "no lease segments fed");
  ASSERT_TRUE(feed({segments_of(id)}).ok());
  s = commit(id, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "registration missing storage_entries payload");
  void* gpu = nullptr;
  const std::string region = vram_region(client_gpu(pattern(64, 'k'), &gpu), 64);
  v2::FeedRegisterArtifactStreamRequest storages = message_of(id);
  *storages.add_storage_entries() = whole_lease_feed(id).storage_entries(0);
  storages.mutable_storage_entries(0)->set_vram_region_id(region);
  ASSERT_TRUE(feed({storages}).ok());
  s = commit(id, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "registration missing tensor_aliases payload");
  EXPECT_FALSE(out.has_artifact_descriptor());

  // Keep-alive of the pending registration: its owner only, and of known ids only.
  v2::KeepAliveRegisterArtifactRequest keep;
  keep.set_registration_id(id);
  keep.set_owner_pid(getpid() + 1);
  s = keep_alive(keep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), "owner_pid mismatch");
  keep.set_registration_id("reg_unknown");
  keep.set_owner_pid(getpid());
  s = keep_alive(keep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "registration_id not found");
  EXPECT_TRUE(revoke(id).ok());
  expect_no_region_refs(region);
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// Asks for the stable DRAM tier, as a "should" or a "must".
void ask_stable_tier(v2::BeginRegisterArtifactRequest& r, bool must) {
  v2::TierSpec* tier = must ? r.mutable_policy()->add_must() : r.mutable_policy()->add_should();
  tier->set_tier(v2::POLICY_TIER_STABLE_DRAM);
  tier->set_scope(v2::POLICY_SCOPE_LOCAL);
  if (must) tier->set_retention_policy(v2::RETENTION_POLICY_PINNED);
}

// The stable-tier outcomes counted with these labels.
int stable_tier_count(const std::string& op, const std::string& status,
                      const std::string& requirement) {
  using common::otel::testing::attribute_string;
  int n = 0;
  for (const auto& m : common::otel::testing::process_recording_meter_provider()->measurements(
           "mw_local_stable_tier_total")) {
    n += attribute_string(m.attributes, "op") == op &&
         attribute_string(m.attributes, "status") == status &&
         attribute_string(m.attributes, "requirement") == requirement;
  }
  return n;
}

// A registration whose policy asks for the stable DRAM tier gets it: a stable-DRAM registration's
// own host replica is admitted, a coalesced one's GPU replica and a lease's leased memory are
// copied into a host replica first; each outcome is counted and timed.
TEST_F(RegistrationCallsTest, AStableTierPolicyIsMetFromEverySource) {
  {
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    request.mutable_stable_dram();
    ask_stable_tier(request, /*must=*/false);
    v2::BeginRegisterArtifactResponse begun;
    ASSERT_TRUE(begin(request, &begun).ok());
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(begun.registration_id());
    m.mutable_view_chunk()->set_data(pattern(64, 's'));
    ASSERT_TRUE(feed({m}).ok());
    v2::CommitRegisteredArtifactResponse committed;
    grpc::Status s = commit(begun.registration_id(), &committed);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_READY);
    EXPECT_EQ(stable_tier_count("put", "ready", "should"), 1);
    EXPECT_TRUE(revoke(begun.registration_id()).ok());
  }
  {
    // The daemon's own memory, left as it was allocated: its GPU replica is the source.
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    ask_stable_tier(request, /*must=*/true);
    v2::BeginRegisterArtifactResponse begun;
    grpc::Status begun_status = begin(request, &begun);
    ASSERT_TRUE(begun_status.ok()) << begun_status.error_message();
    ASSERT_TRUE(begun.has_coalesced());
    v2::CommitRegisteredArtifactResponse committed;
    grpc::Status s = commit(begun.registration_id(), &committed);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_READY);
    EXPECT_EQ(stable_tier_count("register", "ready", "must"), 1);
    EXPECT_TRUE(revoke(begun.registration_id()).ok());
  }
  {
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    request.mutable_lease()->set_in_place(true);
    request.set_ttl_ms(60000);
    ask_stable_tier(request, /*must=*/false);
    v2::BeginRegisterArtifactResponse begun;
    ASSERT_TRUE(begin(request, &begun).ok());
    void* gpu = nullptr;
    v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(begun.registration_id());
    m.mutable_storage_entries(0)->set_cuda_ipc_handle(client_gpu(pattern(64, 'l'), &gpu));
    ASSERT_TRUE(feed({m}).ok());
    v2::CommitRegisteredArtifactResponse committed;
    grpc::Status s = commit(begun.registration_id(), &committed);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_READY)
        << committed.local_stable_tier().message();
    EXPECT_EQ(stable_tier_count("register", "ready", "should"), 1);
    EXPECT_TRUE(revoke(begun.registration_id()).ok());
    EXPECT_TRUE(cuda::free(gpu).ok());
  }
  EXPECT_EQ(common::otel::testing::process_recording_meter_provider()
                ->measurements("mw_local_stable_tier_seconds")
                .size(),
            3u);
}

// A stable-DRAM registration that must be in the stable tier is admitted there by the engine's
// own commit; the tier is not asked again.
TEST_F(RegistrationCallsTest, AStableDramMustIsAdmittedByTheCommitItself) {
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_stable_dram();
  ask_stable_tier(request, /*must=*/true);
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status s = begin(request, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  v2::FeedRegisterArtifactStreamRequest m;
  m.set_registration_id(begun.registration_id());
  m.mutable_view_chunk()->set_data(pattern(64, 'm'));
  ASSERT_TRUE(feed({m}).ok());
  v2::CommitRegisteredArtifactResponse committed;
  s = commit(begun.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_READY);
  EXPECT_EQ(committed.local_stable_tier().message(),
            "local stable tier admitted during stable_dram commit");
  EXPECT_EQ(stable_tier_count("put", "ready", "must"), 0);
  EXPECT_EQ(stable_tier_count("register", "ready", "must"), 0);
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
}

// A stable tier smaller than the replica: the host copy for it cannot be made, and a "should"
// commits with the tier degraded and why.
class SmallStableTierTest : public RegistrationCallsTest {
 protected:
  std::optional<store::MemoryTiersConfig> memory_tiers() override {
    store::MemoryTiersConfig tiers;
    tiers.stable_bytes = 32;
    tiers.preemptible_low_watermark_ratio = 0.5;
    return tiers;
  }
};

// No host replica larger than the whole stable tier can be made: a "should" commits with the tier
// degraded and why, a "must" fails the commit with the admission's own refusal and is rolled back.
TEST_F(SmallStableTierTest, AReplicaLargerThanTheStableTierDegradesAShouldAndFailsAMust) {
  for (const bool must : {false, true}) {
    SCOPED_TRACE(must ? "must" : "should");
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    ask_stable_tier(request, must);
    v2::BeginRegisterArtifactResponse begun;
    grpc::Status s = begin(request, &begun);
    ASSERT_TRUE(s.ok()) << s.error_message();
    write_through_handle(begun.coalesced().daemon_ipc_handle(), pattern(64, must ? 'e' : 'd'));
    v2::CommitRegisteredArtifactResponse committed;
    s = commit(begun.registration_id(), &committed);
    if (must) {
      // The host copy asks for the tier as a must, and the tier's admission refuses it.
      EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(s.error_message(), "stable cache admission exceeds stable tier budget");
      EXPECT_EQ(stable_tier_count("register", "failed", "must"), 1);
      // Rolled back: the record is gone.
      v2::KeepAliveRegisterArtifactRequest keep;
      keep.set_registration_id(begun.registration_id());
      keep.set_owner_pid(getpid());
      EXPECT_EQ(keep_alive(keep).error_code(), grpc::StatusCode::NOT_FOUND);
    } else {
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_DEGRADED);
      EXPECT_TRUE(absl::StartsWith(committed.local_stable_tier().message(),
                                   "Insufficient stable bytes: requested=64 used=0 total=32"))
          << committed.local_stable_tier().message();
      EXPECT_EQ(stable_tier_count("register", "degraded", "should"), 1);
    }
    EXPECT_TRUE(revoke(begun.registration_id()).ok());
  }
}

// A lease whose memory lies on two GPUs cannot be copied into the stable tier: a "should" commits
// with the tier degraded and why, a "must" fails the commit and rolls the registration back.
TEST_F(RegistrationCallsTest, AStableTierCopyOfALeaseOverTwoGpusIsDegradedOrFailed) {
  constexpr char kTwoTensors[] =
      R"({"a":[0,32,[32],[1],"torch.uint8",0],"b":[32,32,[32],[1],"torch.uint8",0]})";
  const std::string multi =
      "multi-device lease sources are not supported for local stable "
      "materialization";
  void* on_gpu0 = nullptr;
  void* on_gpu1 = nullptr;
  const std::string handle0 = client_gpu(pattern(32, 'a'), &on_gpu0);
  ASSERT_TRUE(cuda::set_device(1).ok());
  ASSERT_TRUE(cuda::malloc(&on_gpu1, 32).ok());
  cuda::cudaIpcMemHandle_t raw{};
  ASSERT_TRUE(cuda::ipc_get_mem_handle(&raw, on_gpu1).ok());
  const std::string handle1(reinterpret_cast<const char*>(&raw), sizeof(raw));
  ASSERT_TRUE(cuda::set_device(0).ok());
  for (const bool must : {false, true}) {
    SCOPED_TRACE(must ? "must" : "should");
    v2::BeginRegisterArtifactRequest request = begin_request(64, kTwoTensors);
    request.mutable_lease()->set_in_place(true);
    request.set_ttl_ms(60000);
    ask_stable_tier(request, must);
    v2::BeginRegisterArtifactResponse begun;
    ASSERT_TRUE(begin(request, &begun).ok());
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(begun.registration_id());
    int device = 0;
    for (const auto& [name, handle] : {std::pair{"a", handle0}, std::pair{"b", handle1}}) {
      auto* seg = m.mutable_lease_segments()->add_segments();
      seg->set_storage_id(name);
      seg->set_artifact_offset(32 * device);
      seg->set_length(32);
      auto* storage = m.add_storage_entries();
      storage->set_storage_id(name);
      storage->set_device_id(device++);
      storage->set_storage_length(32);
      storage->set_cuda_ipc_handle(handle);
      auto* alias = m.add_tensor_aliases();
      alias->set_name(name);
      alias->set_storage_id(name);
      alias->set_logical_length(32);
      alias->add_shape(32);
      alias->add_stride(1);
      alias->set_dtype("torch.uint8");
    }
    ASSERT_TRUE(feed({m}).ok());
    v2::CommitRegisteredArtifactResponse committed;
    grpc::Status s = commit(begun.registration_id(), &committed);
    if (must) {
      // A "must" fails the commit with the placement's own code.
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(s.error_message(), multi);
      EXPECT_EQ(stable_tier_count("register", "failed", "must"), 1);
      EXPECT_TRUE(kernel_->lip_manager()->find_lease_key_for_registration(
                      begun.registration_id()) == std::nullopt);
    } else {
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_DEGRADED);
      EXPECT_EQ(committed.local_stable_tier().message(), multi);
      EXPECT_EQ(stable_tier_count("register", "degraded", "should"), 1);
    }
    (void)revoke(begun.registration_id());
  }
  EXPECT_TRUE(cuda::free(on_gpu0).ok());
  EXPECT_TRUE(cuda::free(on_gpu1).ok());
}

TEST_F(RegistrationCallsTest, BadStorageEntriesTakeNoReference) {
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_lease()->set_in_place(true);
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(request, &begun).ok());
  void* gpu = nullptr;
  const std::string handle = client_gpu(pattern(64, 'z'), &gpu);
  const std::string region = vram_region(handle, 64);

  struct Case {
    const char* name;
    std::function<void(v2::StorageEntry&)> fill;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no source", [](v2::StorageEntry&) {}, grpc::StatusCode::INVALID_ARGUMENT,
       "storage entry must specify exactly one source"},
      {"region_ref only", [](v2::StorageEntry& e) { e.mutable_region_ref(); },
       grpc::StatusCode::INVALID_ARGUMENT, "storage entry must specify exactly one source"},
      {"other device",
       [&](v2::StorageEntry& e) {
         e.set_vram_region_id(region);
         e.set_device_id(1);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "region device does not match storage device"},
      {"one byte past the region",
       [&](v2::StorageEntry& e) {
         e.set_vram_region_id(region);
         e.set_mapping_base_offset(1);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "region-backed storage exceeds region bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(begun.registration_id());
    // A good entry first: its reference must go back when the second entry fails.
    auto* good = m.add_storage_entries();
    good->set_storage_id("ok");
    good->set_storage_length(64);
    good->set_vram_region_id(region);
    auto* bad = m.add_storage_entries();
    bad->set_storage_id("bad");
    bad->set_storage_length(64);
    c.fill(*bad);
    grpc::Status s = feed({m});
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
  }
  // Exactly at the region's end is accepted.
  v2::FeedRegisterArtifactStreamRequest m;
  m.set_registration_id(begun.registration_id());
  auto* edge = m.add_storage_entries();
  edge->set_storage_id("edge");
  edge->set_storage_length(63);
  edge->set_mapping_base_offset(1);
  edge->set_vram_region_id(region);
  ASSERT_TRUE(feed({m}).ok());
  // Revoking the never-committed registration gives that reference back.
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
  expect_no_region_refs(region);
  EXPECT_TRUE(cuda::free(gpu).ok());
}

TEST_F(RegistrationCallsTest, AbortAndExpiry) {
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(begin_request(64, kIndex64), &begun).ok());
  EXPECT_TRUE(abort(begun.registration_id()).ok());
  EXPECT_EQ(abort(begun.registration_id()).error_code(), grpc::StatusCode::NOT_FOUND);

  void* gpu = nullptr;
  const std::string region = vram_region(client_gpu(pattern(64, 'e'), &gpu), 64);
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_lease()->set_in_place(true);
  request.set_ttl_ms(1);
  ASSERT_TRUE(begin(request, &begun).ok());
  v2::FeedRegisterArtifactStreamRequest m;
  m.set_registration_id(begun.registration_id());
  auto* storage = m.add_storage_entries();
  storage->set_storage_id("s");
  storage->set_storage_length(64);
  storage->set_vram_region_id(region);
  // Within its time to live the feed meets the registration; past it, the feed finds it expired.
  // A lease has no pending registration in the store engine to keep alive: each message of a
  // lease with a time to live counts a failed keep-alive, and the stream goes on.
  const auto meter = common::otel::testing::process_recording_meter_provider();
  const double keepalive_failed = meter->counter_sum("mw_register_keepalive_failed_total");
  const double expired_feeds = meter->counter_sum("mw_register_ttl_expired_feed_total");
  const double expired_commits = meter->counter_sum("mw_register_ttl_expired_commit_total");
  v2::FeedRegisterArtifactStreamRequest again = m;
  again.mutable_storage_entries(0)->set_storage_id("s_again");
  ASSERT_TRUE(feed({m, again}).ok());
  EXPECT_EQ(meter->counter_sum("mw_register_keepalive_failed_total"), keepalive_failed + 2);
  advance(std::chrono::milliseconds(2));
  grpc::Status s = feed({m});
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
  EXPECT_EQ(s.error_message(), "registration expired (TTL)");
  EXPECT_EQ(meter->counter_sum("mw_register_ttl_expired_feed_total"), expired_feeds + 1);
  EXPECT_EQ(meter->counter_sum("mw_register_keepalive_failed_total"), keepalive_failed + 2);
  EXPECT_EQ(meter->counter_sum("mw_register_ttl_expired_commit_total"), expired_commits);
  // A commit that meets an expired registration removes it, and counts it.
  v2::BeginRegisterArtifactResponse late;
  ASSERT_TRUE(begin(request, &late).ok());
  advance(std::chrono::milliseconds(2));
  v2::CommitRegisteredArtifactResponse out;
  s = commit(late.registration_id(), &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
  EXPECT_EQ(s.error_message(), "registration expired (TTL)");
  EXPECT_EQ(meter->counter_sum("mw_register_ttl_expired_commit_total"), expired_commits + 1);
  EXPECT_EQ(meter->counter_sum("mw_register_ttl_expired_feed_total"), expired_feeds + 1);
  // Expired registrations are reclaimed by the next begin: their references go back.
  v2::BeginRegisterArtifactResponse next;
  ASSERT_TRUE(begin(begin_request(64, kIndex64), &next).ok());
  EXPECT_TRUE(abort(next.registration_id()).ok());
  expect_no_region_refs(region);
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// A keep-alive that comes after the deadline, before any feed or commit met the registration,
// renews it; the same call still reclaims every other expired registration.
TEST_F(RegistrationCallsTest, ALateKeepAliveRenewsItsOwnRegistrationOnly) {
  void* gpu = nullptr;
  const std::string region = vram_region(client_gpu(pattern(64, 'l'), &gpu), 64);
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_lease()->set_in_place(true);
  request.set_ttl_ms(1);
  v2::BeginRegisterArtifactResponse kept_alive;
  v2::BeginRegisterArtifactResponse abandoned;
  ASSERT_TRUE(begin(request, &kept_alive).ok());
  ASSERT_TRUE(begin(request, &abandoned).ok());
  v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(abandoned.registration_id());
  m.mutable_storage_entries(0)->set_vram_region_id(region);
  ASSERT_TRUE(feed({m}).ok());
  advance(std::chrono::milliseconds(2));

  v2::KeepAliveRegisterArtifactRequest keep;
  keep.set_registration_id(kept_alive.registration_id());
  keep.set_owner_pid(getpid());
  keep.set_ttl_ms(60000);
  grpc::Status s = keep_alive(keep);
  ASSERT_TRUE(s.ok()) << s.error_message();
  m.set_registration_id(kept_alive.registration_id());
  s = feed({m});
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(abort(abandoned.registration_id()).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(revoke(kept_alive.registration_id()).ok());
  expect_no_region_refs(region);
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// This process's pid held first by a process that has died since (until `reused_`, the pid reads
// one clock tick earlier a start time), then by this process. A test cannot make the kernel hand
// out a chosen pid: what the daemon reads for the pid is scripted.
class ReusedPidRegistrationTest : public RegistrationCallsTest {
 protected:
  std::function<std::optional<uint64_t>(int pid)> process_start_time() override {
    return [this](int pid) -> std::optional<uint64_t> {
      const std::optional<uint64_t> started = common::process_start_time(pid);
      if (pid != getpid() || reused_.load() || !started.has_value()) return started;
      return *started - 1;
    };
  }
  std::atomic<bool> reused_{false};
};

// An owner is a process: the registrations a process began before it died are not those of the
// process that took its pid. The newcomer keeps none alive (PERMISSION_DENIED "owner_pid
// mismatch"), nor feeds or commits one (FAILED_PRECONDITION "registration owner has exited"), and
// the first such call ends the dead owner's registration. The newcomer's own registration, over a
// region of its own, stands through each of those ends and commits as its own lease. (Kept by pid,
// the newcomer renewed and committed the dead owner's registrations as its own.)
TEST_F(ReusedPidRegistrationTest, ADeadOwnersRegistrationsAreNotTheNewcomers) {
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_lease()->set_in_place(true);
  request.set_ttl_ms(60000);
  auto keep_alive_of = [&](const std::string& id) {
    v2::KeepAliveRegisterArtifactRequest keep;
    keep.set_registration_id(id);
    keep.set_owner_pid(getpid());
    keep.set_ttl_ms(60000);
    return keep_alive(keep);
  };
  struct Case {
    const char* name;
    std::function<grpc::Status(const std::string& id)> call;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"keepalive", keep_alive_of, grpc::StatusCode::PERMISSION_DENIED, "owner_pid mismatch"},
      {"feed", [&](const std::string& id) { return feed({whole_lease_feed(id)}); },
       grpc::StatusCode::FAILED_PRECONDITION, "registration owner has exited"},
      {"commit",
       [&](const std::string& id) {
         v2::CommitRegisteredArtifactResponse out;
         return commit(id, &out);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "registration owner has exited"},
  };
  // Begun and fed by the dead owner, over memory of its own.
  void* dead_gpu = nullptr;
  const std::string dead_handle = client_gpu(pattern(64, 'd'), &dead_gpu);
  std::vector<std::string> dead;
  for (size_t i = 0; i < std::size(cases); ++i) {
    v2::BeginRegisterArtifactResponse begun;
    ASSERT_TRUE(begin(request, &begun).ok());
    v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(begun.registration_id());
    m.mutable_storage_entries(0)->set_cuda_ipc_handle(dead_handle);
    ASSERT_TRUE(feed({m}).ok());
    dead.push_back(begun.registration_id());
  }
  reused_ = true;

  void* gpu = nullptr;
  const std::string mine_bytes = pattern(64, 'n');
  const std::string region = vram_region(client_gpu(mine_bytes, &gpu), 64);
  v2::BeginRegisterArtifactResponse mine;
  ASSERT_TRUE(begin(request, &mine).ok());
  v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(mine.registration_id());
  m.mutable_storage_entries(0)->set_vram_region_id(region);
  ASSERT_TRUE(feed({m}).ok());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const grpc::Status s = c.call(dead[i]);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_EQ(keep_alive_of(dead[i]).error_message(), "registration_id not found");
    EXPECT_TRUE(keep_alive_of(mine.registration_id()).ok());
  }

  v2::CommitRegisteredArtifactResponse committed;
  const grpc::Status s = commit(mine.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(committed.artifact_descriptor().artifact_id(), content_id(kIndex64, mine_bytes));
  const std::optional<LipLeaseKey> key =
      kernel_->lip_manager()->find_lease_key_for_registration(mine.registration_id());
  ASSERT_TRUE(key.has_value());
  const std::optional<LipLease> lease = kernel_->lip_manager()->find_lease(*key);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->owner(), common::current_owner(getpid()));
  EXPECT_TRUE(revoke(mine.registration_id()).ok());
  expect_no_region_refs(region);
  EXPECT_TRUE(cuda::free(gpu).ok());
  EXPECT_TRUE(cuda::free(dead_gpu).ok());
}

// What a registration's owner takes with it when it exits is what is its own. A lease leases the
// owner's GPU memory, which the exit frees: its registration ends with the owner
// (FAILED_PRECONDITION "registration owner has exited"). A coalesced or stable-DRAM registration
// fills the daemon's own buffer: a worker may feed and commit it by its id after the driver that
// began and wrote it has exited, and a keep-alive of the process now under the driver's pid is
// refused without ending it. (Ended with their owner, such registrations could not be committed by
// any other process.)
TEST_F(ReusedPidRegistrationTest, OnlyALeaseRegistrationEndsWithItsOwner) {
  void* gpu = nullptr;
  const std::string bytes = pattern(64, 'w');
  const std::string handle = client_gpu(bytes, &gpu);
  // The driver's part before it exits, and the worker's after.
  struct Case {
    const char* name;
    std::function<void(v2::BeginRegisterArtifactRequest&)> plan;
    std::function<void(const v2::BeginRegisterArtifactResponse&)> driver;
    std::function<grpc::Status(const std::string& id)> worker_feed;
    bool ends_with_its_owner;
  };
  auto lease_feed = [&](const v2::BeginRegisterArtifactResponse& begun) {
    v2::FeedRegisterArtifactStreamRequest m = whole_lease_feed(begun.registration_id());
    m.mutable_storage_entries(0)->set_cuda_ipc_handle(handle);
    ASSERT_TRUE(feed({m}).ok());
  };
  auto chunk = [&](const std::string& id, uint64_t offset) {
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(id);
    m.mutable_view_chunk()->set_view_offset(offset);
    m.mutable_view_chunk()->set_data(bytes.substr(offset, 32));
    return m;
  };
  const Case cases[] = {
      {"lease", [](auto& r) { r.mutable_lease()->set_in_place(true); }, lease_feed,
       [](const std::string&) { return grpc::Status::OK; }, true},
      {"coalesced", [](auto& r) { r.mutable_coalesced(); },
       [&](const v2::BeginRegisterArtifactResponse& begun) {
         write_through_handle(begun.coalesced().daemon_ipc_handle(), bytes);
       },
       [](const std::string&) { return grpc::Status::OK; }, false},
      {"stable_dram", [](auto& r) { r.mutable_stable_dram(); },
       [&](const v2::BeginRegisterArtifactResponse& begun) {
         ASSERT_TRUE(feed({chunk(begun.registration_id(), 0)}).ok());
       },
       [&](const std::string& id) { return feed({chunk(id, 32)}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reused_ = false;
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    c.plan(request);
    v2::BeginRegisterArtifactResponse begun;
    ASSERT_TRUE(begin(request, &begun).ok());
    c.driver(begun);
    reused_ = true;  // the driver has exited; its pid names another process

    const std::string& id = begun.registration_id();
    v2::CommitRegisteredArtifactResponse committed;
    if (c.ends_with_its_owner) {
      const grpc::Status s = commit(id, &committed);
      EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(s.error_message(), "registration owner has exited");
      continue;
    }
    v2::KeepAliveRegisterArtifactRequest keep;
    keep.set_registration_id(id);
    keep.set_owner_pid(getpid());
    EXPECT_EQ(keep_alive(keep).error_message(), "owner_pid mismatch");
    const grpc::Status fed = c.worker_feed(id);
    EXPECT_TRUE(fed.ok()) << fed.error_message();
    const grpc::Status s = commit(id, &committed);
    EXPECT_TRUE(s.ok()) << s.error_message();
    if (s.ok()) {
      EXPECT_EQ(committed.artifact_descriptor().artifact_id(), content_id(kIndex64, bytes));
    }
    EXPECT_TRUE(revoke(id).ok());
  }
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// With the local handle socket, whose leases hand out stable-DRAM memory.
class HandleLeaseRegistrationTest : public RegistrationCallsTest {
 protected:
  std::string local_handle_socket() override {
    char dir[] = "/tmp/mg-reg-XXXXXX";  // short: a socket path has at most 107 bytes
    if (mkdtemp(dir) == nullptr) return "";
    socket_dir_ = dir;
    return socket_dir_ + "/handle.sock";
  }
  void TearDown() override {
    RegistrationCallsTest::TearDown();
    if (!socket_dir_.empty()) std::filesystem::remove_all(socket_dir_);
  }
  std::string socket_dir_;
};

// A stable-DRAM begin hands out its host memory as a memfd lease; when the registration expires
// unfed, that lease ends with it, so the memory it pins goes back.
TEST_F(HandleLeaseRegistrationTest, AnExpiredStableDramRegistrationEndsItsMemfdLease) {
  HandleLeaseRegistry* leases = kernel_->handle_lease_registry();
  ASSERT_NE(leases, nullptr);
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_stable_dram();
  request.set_ttl_ms(1);
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(request, &begun).ok());
  const std::string token = begun.stable_dram().publish_cpu_memfd_lease_token();
  ASSERT_FALSE(token.empty()) << begun.DebugString();
  ASSERT_TRUE(leases->lookup_cpu_memfd(token).ok());
  // Written ranges reported within the time to live count their bytes.
  const auto meter = common::otel::testing::process_recording_meter_provider();
  const double view_bytes = meter->counter_sum("mw_register_view_bytes_total");
  v2::FeedRegisterArtifactStreamRequest written;
  written.set_registration_id(begun.registration_id());
  for (uint64_t offset : {0, 32}) {
    v2::StableDramWrittenRange* range = written.mutable_stable_dram_write_progress()->add_ranges();
    range->set_canonical_offset(offset);
    range->set_length(32);
  }
  const grpc::Status reported = feed({written});
  ASSERT_TRUE(reported.ok()) << reported.error_message();
  EXPECT_EQ(meter->counter_sum("mw_register_view_bytes_total"), view_bytes + 64);
  advance(std::chrono::milliseconds(2));  // past the 1 ms TTL

  // Reclaimed by the next begin.
  v2::BeginRegisterArtifactResponse next;
  ASSERT_TRUE(begin(begin_request(64, kIndex64), &next).ok());
  EXPECT_TRUE(abort(next.registration_id()).ok());
  EXPECT_EQ(leases->lookup_cpu_memfd(token).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(leases->cpu_export_count(), 0u);

  // And by the first feed message that names it.
  ASSERT_TRUE(begin(request, &begun).ok());
  const std::string second = begun.stable_dram().publish_cpu_memfd_lease_token();
  ASSERT_FALSE(second.empty());
  advance(std::chrono::milliseconds(2));
  v2::FeedRegisterArtifactStreamRequest m;
  m.set_registration_id(begun.registration_id());
  m.mutable_stable_dram_write_progress()->add_ranges()->set_length(64);
  const grpc::Status fed = feed({m});
  EXPECT_EQ(fed.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << fed.error_message();
  EXPECT_EQ(fed.error_message(), "registration expired (TTL)");
  EXPECT_EQ(leases->lookup_cpu_memfd(second).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(leases->cpu_export_count(), 0u);
}

// A stable_dram begin whose memfd lease cannot be minted (the registry's mint budget is spent)
// still begins, with no memfd and no token; its bytes then come through the feed.
class MintBudgetRegistrationTest : public HandleLeaseRegistrationTest {
 protected:
  uint32_t max_mints_per_second() override { return 1; }
};

TEST_F(MintBudgetRegistrationTest, AStableDramBeginPastTheMintBudgetBeginsWithoutAMemfd) {
  ASSERT_NE(kernel_->handle_lease_registry(), nullptr);
  auto expect_unpublished = [&](const v2::BeginRegisterArtifactResponse& begun) {
    EXPECT_FALSE(begun.stable_dram().has_publish_cpu_memfd());
    EXPECT_TRUE(begun.stable_dram().publish_cpu_memfd_lease_token().empty());
    v2::CommitRegisteredArtifactResponse committed;
    grpc::Status s = feed_and_commit(begun.registration_id(), pattern(64, 'u'), &committed);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(committed.artifact_descriptor().total_size(), 64u);
    EXPECT_TRUE(revoke(begun.registration_id()).ok());
  };
  {
    SCOPED_TRACE("past the mint budget");
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    request.mutable_stable_dram();
    // One mint a second: of begins made back to back, one soon finds the budget spent.
    std::vector<std::string> published;
    std::optional<v2::BeginRegisterArtifactResponse> refused;
    for (int i = 0; i < 5 && !refused.has_value(); ++i) {
      v2::BeginRegisterArtifactResponse begun;
      grpc::Status s = begin(request, &begun);
      ASSERT_TRUE(s.ok()) << s.error_message();
      if (begun.stable_dram().publish_cpu_memfd_lease_token().empty()) {
        refused = begun;
      } else {
        published.push_back(begun.registration_id());
      }
    }
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(published.empty());
    expect_unpublished(*refused);
    for (const std::string& id : published) EXPECT_TRUE(abort(id).ok());
  }
}

// An engine whose host memory is no memory file has none to hand out: a stable_dram begin still
// begins, with no memfd and no lease, and its bytes come through the feed.
class UnexportableHostMemoryRegistrationTest : public HandleLeaseRegistrationTest {
 protected:
  bool host_memory_files() override { return false; }
};

TEST_F(UnexportableHostMemoryRegistrationTest, AStableDramBeginBeginsWithoutAMemfd) {
  HandleLeaseRegistry* leases = kernel_->handle_lease_registry();
  ASSERT_NE(leases, nullptr);
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_stable_dram();
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status s = begin(request, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(begun.has_stable_dram());
  EXPECT_FALSE(begun.stable_dram().has_publish_cpu_memfd());
  EXPECT_TRUE(begun.stable_dram().publish_cpu_memfd_lease_token().empty());
  EXPECT_EQ(leases->cpu_export_count(), 0u);
  v2::CommitRegisteredArtifactResponse committed;
  s = feed_and_commit(begun.registration_id(), pattern(64, 'n'), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(committed.existed());
  EXPECT_EQ(committed.artifact_descriptor().total_size(), 64u);
  EXPECT_EQ(leases->cpu_export_count(), 0u);
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
}

// A client-placed view of tensor "w" of the given kind.
void client_view(v2::BeginRegisterArtifactRequest& r, v2::ViewRegistrationKind kind) {
  v2::ViewRegistrationOptions& view = *r.mutable_view();
  view.add_tensor_names("w");
  view.set_placement(v2::TRANSFORM_PLACEMENT_CLIENT);
  view.set_registration_kind(kind);
}

// A piece view the planner accepts: the first half of tensor "w" of a 128-byte canonical layout.
void valid_piece_view(v2::BeginRegisterArtifactRequest& r) {
  client_view(r, v2::VIEW_REGISTRATION_KIND_PIECE);
  v2::ViewRegistrationOptions& view = *r.mutable_view();
  common::v1::NarrowOp* half =
      (*view.mutable_spec()->mutable_tensors())["w"].add_ops()->mutable_narrow();
  half->set_dim(0);
  half->set_length(32);
  view.set_placement(v2::TRANSFORM_PLACEMENT_SERVER);
  view.set_canonical_size_bytes(128);
}

TEST_F(RegistrationCallsTest, BeginRefusals) {
  struct Case {
    const char* name;
    std::function<void(v2::BeginRegisterArtifactRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"owner", [](auto& r) { r.set_owner_pid(0); }, grpc::StatusCode::INVALID_ARGUMENT,
       "owner_pid is required (>0)"},
      {"lease not in place", [](auto& r) { r.mutable_lease(); }, grpc::StatusCode::UNIMPLEMENTED,
       "vram_leased (in_place=false) is not implemented; set lease_in_place=true"},
      {"view by key",
       [](auto& r) {
         r.set_tensor_index_key(std::string(64, 'a'));
         r.mutable_view()->add_tensor_names("w");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "view registration requires tensor_index_data"},
      {"view without tensors", [](auto& r) { r.mutable_view(); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "view registration requires a view spec or tensor_names"},
      {"view placement", [](auto& r) { r.mutable_view()->add_tensor_names("w"); },
       grpc::StatusCode::INVALID_ARGUMENT, "view placement must be specified"},
      {"view kind", [](auto& r) { client_view(r, v2::VIEW_REGISTRATION_KIND_UNSPECIFIED); },
       grpc::StatusCode::INVALID_ARGUMENT, "view.registration_kind must be specified"},
      {"piece with ranges",
       [](auto& r) {
         client_view(r, v2::VIEW_REGISTRATION_KIND_PIECE);
         r.mutable_view()->add_ranges()->set_length(8);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "view.ranges not supported for piece registration"},
      // The view's plan is checked first: a piece without its canonical size is told that, and
      // the global store is not asked.
      {"piece view plan before cgid",
       [](auto& r) {
         valid_piece_view(r);
         r.mutable_view()->clear_canonical_size_bytes();
       },
       grpc::StatusCode::INVALID_ARGUMENT, "piece registration requires canonical_size_bytes"},
      {"piece view ops before the seal",
       [](auto& r) {
         r.set_client_artifact_id("cgid:piece~a");
         valid_piece_view(r);
         r.mutable_view()->clear_canonical_size_bytes();
       },
       grpc::StatusCode::INVALID_ARGUMENT, "piece registration requires canonical_size_bytes"},
      {"piece without cgid", [](auto& r) { valid_piece_view(r); },
       grpc::StatusCode::INVALID_ARGUMENT, "piece registration requires client_artifact_id (cgid)"},
      // The seal is asked of the global store, and this daemon has none.
      {"piece without a global store",
       [](auto& r) {
         r.set_client_artifact_id("cgid:piece~a");
         valid_piece_view(r);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected"},
      {"stage on gpu", [](auto& r) { r.mutable_stable_dram()->set_stage_on_gpu(true); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "stable_dram.stage_on_gpu is disabled: whole-replica GPU staging must not be used; use "
       "stage_on_gpu=false"},
      // What a registration keeps of its request is bounded as artifact ids are.
      {"an index key longer than an id",
       [](auto& r) { r.set_tensor_index_key(std::string(1025, 'k')); },
       grpc::StatusCode::INVALID_ARGUMENT, "tensor_index_key is longer than 1024 bytes"},
      {"a view id longer than an id",
       [](auto& r) {
         client_view(r, v2::VIEW_REGISTRATION_KIND_CANONICAL);
         r.mutable_view()->set_view_id(std::string(1025, 'v'));
       },
       grpc::StatusCode::INVALID_ARGUMENT, "view.view_id is longer than 1024 bytes"},
      // An index that describes bytes the registration does not hold, for either copying plan.
      {"an entry past the registration",
       [](auto& r) {
         r.mutable_tensor_index_data()->set_data(R"({"w":[32,64,[64],[1],"torch.uint8",0]})");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "tensor_index entry 'w': offset 32 + size 64 ends past the 64 bytes of the registration"},
      {"an entry of 2^64-1 bytes in a stable_dram registration",
       [](auto& r) {
         r.mutable_stable_dram();
         r.mutable_tensor_index_data()->set_data(
             R"({"w":[0,18446744073709551615,[4294967296,4294967296],[1,1],"torch.uint8",0]})");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "tensor_index entry 'w': offset 0 + size 18446744073709551615 ends past the 64 bytes of "
       "the registration"},
      {"1 GiB described in 4 KiB",
       [](auto& r) {
         r.set_total_size(4096);
         r.mutable_tensor_index_data()->set_data(
             R"({"w":[0,1073741824,[1073741824],[1],"torch.uint8",0]})");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "tensor_index entry 'w': offset 0 + size 1073741824 ends past the 4096 bytes of the "
       "registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::BeginRegisterArtifactRequest r = begin_request(64, kIndex64);
    c.change(r);
    v2::BeginRegisterArtifactResponse out;
    grpc::Status s = begin(r, &out);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_TRUE(out.registration_id().empty());
  }
}

// Inline index data keeps its own schema_version and encoding, an empty one included: the
// committed artifact says what the client sent, not the default.
TEST_F(RegistrationCallsTest, InlineIndexDataKeepsAnEmptySchemaVersion) {
  v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
  request.mutable_tensor_index_data()->clear_schema_version();
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status s = begin(request, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_TRUE(begun.has_coalesced());
  v2::CommitRegisteredArtifactResponse committed;
  s = commit(begun.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(committed.artifact_descriptor().schema_version(), "");
  EXPECT_EQ(committed.artifact_descriptor().encoding(), request.tensor_index_data().encoding());
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
}

// What a begin accepts: no plan is coalesced; a lease begin does not check the size or device
// (only the copying plans do); an empty schema_version is accepted; a ttl_ms of 0 sets no expiry.
TEST_F(RegistrationCallsTest, BeginAcceptsTheDocumentedDefaults) {
  const auto meter = common::otel::testing::process_recording_meter_provider();
  v2::BeginRegisterArtifactResponse begun;
  v2::BeginRegisterArtifactRequest plain = begin_request(64, kIndex64);
  plain.mutable_tensor_index_data()->clear_schema_version();
  plain.set_ttl_ms(0);
  grpc::Status s = begin(plain, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(begun.handshake_case(), v2::BeginRegisterArtifactResponse::kCoalesced);
  EXPECT_EQ(begun.total_size(), 64u);
  // No expiry: the begins below reclaim expired registrations, and this one is still there.
  const std::string coalesced = begun.registration_id();

  v2::BeginRegisterArtifactRequest lease = begin_request(0, kIndex64);
  lease.mutable_lease()->set_in_place(true);
  lease.set_device_id(-3);
  s = begin(lease, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(begun.handshake_case(), v2::BeginRegisterArtifactResponse::kLease);
  EXPECT_EQ(begun.total_size(), 0u);
  EXPECT_EQ(begun.device_id(), -3);
  EXPECT_TRUE(revoke(begun.registration_id()).ok());

  v2::BeginRegisterArtifactRequest host = begin_request(64, kIndex64);
  host.mutable_stable_dram();
  s = begin(host, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(abort(begun.registration_id()).ok());
  // One count per successful begin, by plan: no plan at all counts as coalesced.
  EXPECT_EQ(meter->counter_sum("mw_register_begin_coalesced_total"), 1);
  EXPECT_EQ(meter->counter_sum("mw_register_begin_lease_total"), 1);
  EXPECT_EQ(meter->counter_sum("mw_register_begin_stable_dram_total"), 1);

  for (const auto& [size, device, message] :
       {std::tuple<uint64_t, int, const char*>{0, 0, "total_size_bytes must be > 0"},
        {64, -1, "device_id must be >= 0"}}) {
    SCOPED_TRACE(message);
    v2::BeginRegisterArtifactRequest copying = begin_request(size, kIndex64);
    copying.set_device_id(device);
    s = begin(copying, &begun);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), message);
  }
  // A refused begin counts nothing.
  EXPECT_EQ(meter->counter_sum("mw_register_begin_coalesced_total"), 1);
  EXPECT_TRUE(abort(coalesced).ok());
}

std::vector<v2::ImportArtifactFromPathStreamEvent> read_import_stream(
    v2::StoreDaemonService::Stub& stub, const std::string& path, grpc::Status* status) {
  grpc::ClientContext c;
  v2::ImportArtifactFromPathRequest r;
  r.set_path(path);
  auto reader = stub.ImportArtifactFromPathStream(&c, r);
  std::vector<v2::ImportArtifactFromPathStreamEvent> events;
  v2::ImportArtifactFromPathStreamEvent e;
  while (reader->Read(&e)) events.push_back(e);
  *status = reader->Finish();
  return events;
}

TEST_F(RegistrationCallsTest, RemoteCallersAreRefused) {
  if (!remote_address_ || remote_port_ == 0) GTEST_SKIP() << "no non-loopback address";
  auto remote = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
      *remote_address_ + ":" + std::to_string(remote_port_), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext c;
    v2::BeginRegisterArtifactResponse out;
    grpc::Status s = remote->BeginRegisterArtifact(&c, begin_request(64, kIndex64), &out);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(s.error_message(), "BeginRegisterArtifact is local-only (loopback/UDS)");
  }
  {
    grpc::ClientContext c;
    v2::RevokeRegisteredArtifactRequest r;
    r.set_registration_id("reg_x");
    v2::RevokeRegisteredArtifactResponse out;
    EXPECT_EQ(remote->RevokeRegisteredArtifact(&c, r, &out).error_message(),
              "RevokeRegisteredArtifact is local-only (loopback/UDS)");
  }
  {
    grpc::ClientContext c;
    v2::SwapKeyMappingRequest r;
    r.set_key("k");
    r.set_new_artifact_id("mi2:a");
    v2::SwapKeyMappingResponse out;
    EXPECT_EQ(remote->SwapKeyMapping(&c, r, &out).error_message(),
              "SwapKeyMapping is local-only (loopback/UDS)");
  }
  // The path-taking and promoting disk calls, before they look at the disk.
  const std::string path = (storage_ / "m").string();
  const std::vector<std::pair<std::string, std::function<grpc::Status()>>> disk_calls = {
      {"ImportArtifactFromPath",
       [&] {
         grpc::ClientContext c;
         v2::ImportArtifactFromPathRequest r;
         r.set_path(path);
         v2::ImportArtifactFromPathResponse out;
         return remote->ImportArtifactFromPath(&c, r, &out);
       }},
      {"ResolvePublicDiskSource",
       [&] {
         grpc::ClientContext c;
         v2::ResolvePublicDiskSourceRequest r;
         r.set_path(path);
         v2::ResolvePublicDiskSourceResponse out;
         return remote->ResolvePublicDiskSource(&c, r, &out);
       }},
      {"PromoteMountedSourceArtifact",
       [&] {
         grpc::ClientContext c;
         v2::PromoteMountedSourceArtifactRequest r;
         r.set_artifact_id("msa1:0123456789abcdef~p~safetensors~b");
         v2::PromoteMountedSourceArtifactResponse out;
         return remote->PromoteMountedSourceArtifact(&c, r, &out);
       }},
  };
  for (const auto& [call, send] : disk_calls) {
    SCOPED_TRACE(call);
    const grpc::Status s = send();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(s.error_message(), call + " is local-only (loopback/UDS)");
  }
  // The import stream tells a remote caller why in its one event, then in its status.
  grpc::Status streamed;
  const std::vector<v2::ImportArtifactFromPathStreamEvent> events =
      read_import_stream(*remote, (storage_ / "m").string(), &streamed);
  EXPECT_EQ(streamed.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(streamed.error_message(), "ImportArtifactFromPath is local-only (loopback/UDS)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase(), v2::IMPORT_ARTIFACT_PHASE_ERROR);
  EXPECT_TRUE(events[0].done());
  EXPECT_TRUE(events[0].error());
  EXPECT_EQ(events[0].error_code(), v2::IMPORT_ARTIFACT_ERROR_CODE_POLICY_DENIED_NON_LOCAL_PEER);
  EXPECT_EQ(events[0].message(), "ImportArtifactFromPath is local-only (loopback/UDS)");
}

// A client that cancels the import stream after its first event reads nothing more, and the
// daemon ends the call CANCELLED "client cancelled ImportArtifactFromPathStream" (the import
// itself runs to its end and stays cached).
TEST_F(RegistrationCallsTest, AClientThatCancelsTheImportStreamGetsNoMoreEvents) {
  using store::loader::testing::write_safetensors;
  const std::filesystem::path model = storage_ / "cancelled";
  std::filesystem::create_directories(model);
  // Large enough that the import is still running when the cancel arrives.
  write_safetensors(model / "model.safetensors", {{"a", "U8", {48, 1 << 20}, 48ull << 20}}, 3);
  grpc::ClientContext c;
  v2::ImportArtifactFromPathRequest r;
  r.set_path(model.string());
  auto reader = stub_->ImportArtifactFromPathStream(&c, r);
  v2::ImportArtifactFromPathStreamEvent e;
  ASSERT_TRUE(reader->Read(&e));
  EXPECT_FALSE(e.done());
  c.TryCancel();
  while (reader->Read(&e)) {
    EXPECT_FALSE(e.done()) << "a final event after the cancel";
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(common::testing::eventually(
      [&] { return sent_.of("ImportArtifactFromPathStream").has_value(); }));
  const grpc::Status sent = *sent_.of("ImportArtifactFromPathStream");
  EXPECT_EQ(sent.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(sent.error_message(), "client cancelled ImportArtifactFromPathStream");
}

// The import stream, served from bytes the service made, sends on the wire exactly the
// serialization of each event, the result's too, for a fresh import and for one of the cache
// (whose result is serialized once and shared), and the client reads the result the unary call
// answers.
TEST_F(RegistrationCallsTest, TheImportStreamSendsEachEventsExactSerialization) {
  using store::loader::testing::FixtureTensor;
  const std::filesystem::path model = storage_ / "exact";
  std::filesystem::create_directories(model);
  std::vector<FixtureTensor> tensors;
  for (int i = 0; i < 3000; ++i) tensors.push_back({absl::StrCat("t.", i), "U8", {3}, 3});
  store::loader::testing::write_safetensors(model / "model.safetensors", tensors, 8);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  const grpc::internal::RpcMethod method(
      "/marrowgate.daemon.v2.StoreDaemonService/ImportArtifactFromPathStream",
      grpc::internal::RpcMethod::SERVER_STREAMING);
  v2::ImportArtifactFromPathRequest request;
  request.set_path(model.string());
  std::string first_result;
  for (const char* pass : {"fresh", "cached"}) {
    SCOPED_TRACE(pass);
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), method,
                                                                      &context, request));
    std::vector<v2::ImportArtifactFromPathStreamEvent> events;
    grpc::ByteBuffer raw;
    while (reader->Read(&raw)) {
      std::vector<grpc::Slice> slices;
      ASSERT_TRUE(raw.Dump(&slices).ok());
      std::string bytes;
      for (const grpc::Slice& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      v2::ImportArtifactFromPathStreamEvent event;
      ASSERT_TRUE(event.ParseFromString(bytes));
      EXPECT_EQ(event.SerializeAsString(), bytes) << "event " << event.seq();
      events.push_back(std::move(event));
    }
    const grpc::Status status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().has_result());
    EXPECT_GT(events.back().result().canonical_index_bytes().size(), 64u << 10);
    if (first_result.empty()) {
      first_result = events.back().result().SerializeAsString();
    } else {
      EXPECT_EQ(events.back().result().SerializeAsString(), first_result);
    }
  }
  grpc::ClientContext c;
  v2::ImportArtifactFromPathResponse unary;
  ASSERT_TRUE(stub_->ImportArtifactFromPath(&c, request, &unary).ok());
  EXPECT_EQ(unary.SerializeAsString(), first_result);
}

// An import whose call ends (its deadline passes, or its client cancels it) while it waits for
// the document budget answers for the call's end, not SOURCE_FORMAT_INVALID: its source was not
// even read. Both import calls, as the daemon sends the status (a client gone sees its own). At
// a deadline the client's library cancels the call too, which may reach the daemon a moment
// before the daemon's own deadline does: the daemon then answers CANCELLED.
TEST_F(RegistrationCallsTest, AnImportWhoseCallEndsInTheBudgetsWaitAnswersForTheCall) {
  using store::loader::testing::write_safetensors;
  using Codes = std::set<grpc::StatusCode>;
  const Codes call_ended = {grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::CANCELLED};
  struct Case {
    const char* name;
    bool stream;
    bool cancel;  // else a deadline of a second
    Codes want;
  };
  const Case cases[] = {
      {"stream_deadline", true, false, call_ended},
      {"unary_deadline", false, false, call_ended},
      {"stream_cancelled", true, true, {grpc::StatusCode::CANCELLED}},
      {"unary_cancelled", false, true, {grpc::StatusCode::CANCELLED}},
  };
  common::DocumentBudget& budget = common::DocumentBudget::process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path model = storage_ / c.name;
    std::filesystem::create_directories(model);
    write_safetensors(model / "model.safetensors", {{"a", "U8", {64}, 64}}, 6);
    std::optional<std::vector<common::DocumentBudget::Reservation>> held(
        common::testing::hold_the_document_budget());
    const std::string method = c.stream ? "ImportArtifactFromPathStream" : "ImportArtifactFromPath";
    sent_.forget(method);
    grpc::ClientContext context;
    if (!c.cancel) context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    v2::ImportArtifactFromPathRequest request;
    request.set_path(model.string());
    std::thread call([&] {
      if (c.stream) {
        auto reader = stub_->ImportArtifactFromPathStream(&context, request);
        v2::ImportArtifactFromPathStreamEvent e;
        while (reader->Read(&e)) {
        }
        reader->Finish();
      } else {
        v2::ImportArtifactFromPathResponse out;
        stub_->ImportArtifactFromPath(&context, request, &out);
      }
    });
    ASSERT_TRUE(common::testing::eventually([&] { return budget.waiting() == 1; }));
    if (c.cancel) context.TryCancel();
    call.join();
    ASSERT_TRUE(common::testing::eventually([&] { return sent_.of(method).has_value(); }));
    const grpc::Status sent = *sent_.of(method);
    EXPECT_TRUE(c.want.count(sent.error_code()) == 1)
        << sent.error_code() << " " << sent.error_message();
    held.reset();
    // The import cached nothing: the directory imports as any other.
    grpc::ClientContext again;
    v2::ImportArtifactFromPathResponse out;
    EXPECT_TRUE(stub_->ImportArtifactFromPath(&again, request, &out).ok());
  }
}

// A daemon whose import streams give a client 500 ms to take each event.
class ImportStreamWriteTimeoutTest : public RegistrationCallsTest {
 protected:
  ImportStreamWriteTimeoutTest() {
    setenv("MARROWGATE_IMPORT_STREAM_WRITE_TIMEOUT_SECONDS", "0.5", 1);
  }
  ~ImportStreamWriteTimeoutTest() override {
    unsetenv("MARROWGATE_IMPORT_STREAM_WRITE_TIMEOUT_SECONDS");
  }
};

// A client that starts an import stream and never reads it cannot hold the daemon's writer: the
// last event, which carries an index of megabytes, outlasts its write timeout and the daemon ends
// the call itself; the client sees CANCELLED after what it had been sent, and the import ran on
// (a repeat is served from the cache).
TEST_F(ImportStreamWriteTimeoutTest, AStreamItsClientNeverReadsEndsAtTheWriteTimeout) {
  using store::loader::testing::FixtureTensor;
  const std::filesystem::path model = storage_ / "wide";
  std::filesystem::create_directories(model);
  std::vector<FixtureTensor> tensors;
  for (int i = 0; i < 30000; ++i) {
    tensors.push_back(
        {absl::StrCat("model.layers.", i / 64, ".experts.", i % 64, ".weight"), "U8", {2}, 2});
  }
  store::loader::testing::write_safetensors(model / "model.safetensors", tensors, 5);
  // Without the window probe the connection's flow control stays at its first 64 KiB, so the
  // index cannot pass while the client reads nothing.
  grpc::ChannelArguments no_probe;
  no_probe.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto stalled = v2::StoreDaemonService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), no_probe));
  grpc::ClientContext c;
  v2::ImportArtifactFromPathRequest r;
  r.set_path(model.string());
  auto reader = stalled->ImportArtifactFromPathStream(&c, r);
  ASSERT_TRUE(common::testing::eventually(
      [&] { return sent_.of("ImportArtifactFromPathStream").has_value(); }, absl::Seconds(60)))
      << "the daemon still waits for a client that reads nothing";
  const grpc::Status sent = *sent_.of("ImportArtifactFromPathStream");
  EXPECT_EQ(sent.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(sent.error_message(),
            "ImportArtifactFromPathStream ended: the client took no event within 500ms");
  v2::ImportArtifactFromPathStreamEvent e;
  while (reader->Read(&e)) {
    EXPECT_FALSE(e.has_result()) << "the index passed although the client read nothing";
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  grpc::Status again;
  const std::vector<v2::ImportArtifactFromPathStreamEvent> events =
      read_import_stream(*stub_, model.string(), &again);
  ASSERT_TRUE(again.ok()) << again.error_message();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message(), "served from daemon cache");
  EXPECT_GT(events.back().result().canonical_index_bytes().size(), 1u << 20);
}

// A client that opens the import stream and never sends its request holds the daemon's handler
// no longer than the write timeout: the daemon ends the call, and serves on.
TEST_F(ImportStreamWriteTimeoutTest, AStreamWhoseClientSendsNoRequestEndsAtTheWriteTimeout) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> call(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(),
          grpc::internal::RpcMethod(
              "/marrowgate.daemon.v2.StoreDaemonService/ImportArtifactFromPathStream",
              grpc::internal::RpcMethod::BIDI_STREAMING),
          &context));
  ASSERT_TRUE(common::testing::eventually(
      [&] { return sent_.of("ImportArtifactFromPathStream").has_value(); }, absl::Seconds(60)))
      << "the daemon still waits for a request that never comes";
  const grpc::Status sent = *sent_.of("ImportArtifactFromPathStream");
  EXPECT_EQ(sent.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(sent.error_message(),
            "ImportArtifactFromPathStream ended: the client sent no request within 500ms");
  EXPECT_EQ(call->Finish().error_code(), grpc::StatusCode::CANCELLED);

  using store::loader::testing::write_safetensors;
  const std::filesystem::path model = storage_ / "after";
  std::filesystem::create_directories(model);
  write_safetensors(model / "model.safetensors", {{"a", "U8", {64}, 64}}, 9);
  grpc::Status status;
  read_import_stream(*stub_, model.string(), &status);
  EXPECT_TRUE(status.ok()) << status.error_message();
}

// While start-up is in progress both streaming calls answer the gate's status before they read a
// feed message or write an import event; once it is ready the same calls are served.
class StartupGateStreamsTest : public RegistrationCallsTest {
 protected:
  std::shared_ptr<StartupCoordinator> startup_coordinator() override { return coordinator_; }
  const std::shared_ptr<StartupCoordinator> coordinator_ = std::make_shared<StartupCoordinator>();
};

TEST_F(StartupGateStreamsTest, StreamingCallsAnswerTheGateBeforeReadingOrWriting) {
  using store::loader::testing::write_safetensors;
  const std::filesystem::path model = storage_ / "gated";
  std::filesystem::create_directories(model);
  write_safetensors(model / "model.safetensors", {{"a", "U8", {64}, 64}}, 4);
  // A feed message for a registration nobody began: read, it would be refused for that.
  const std::vector<v2::FeedRegisterArtifactStreamRequest> unknown = {whole_lease_feed("reg_x")};

  coordinator_->set_in_progress("warming up");
  grpc::Status fed = feed(unknown);
  EXPECT_EQ(fed.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(fed.error_message(), "warming up");
  grpc::Status imported;
  EXPECT_TRUE(read_import_stream(*stub_, model.string(), &imported).empty());
  EXPECT_EQ(imported.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(imported.error_message(), "warming up");

  coordinator_->mark_ready();
  fed = feed(unknown);
  EXPECT_NE(fed.error_code(), grpc::StatusCode::UNAVAILABLE) << fed.error_message();
  EXPECT_FALSE(fed.ok());
  const std::vector<v2::ImportArtifactFromPathStreamEvent> events =
      read_import_stream(*stub_, model.string(), &imported);
  ASSERT_TRUE(imported.ok()) << imported.error_message();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().done());
  // The gated call imported nothing: this one is no repeat served from the cache.
  EXPECT_NE(events.front().message(), "served from daemon cache");
}

// A two-file safetensors directory under the storage path: the stream numbers its events from 1,
// the hashing progress only grows, the last event carries the result; a repeat is a cache hit
// of two events, and the unary call and the index lookup agree with it.
TEST_F(RegistrationCallsTest, ImportFromPathOverTheApi) {
  using store::loader::testing::FixtureTensor;
  using store::loader::testing::write_safetensors;
  const std::filesystem::path model = storage_ / "model";
  std::filesystem::create_directories(model);
  constexpr uint64_t kTensor = 5ull << 20;  // more than one 4 MiB hashing leaf
  write_safetensors(model / "model-00001-of-00002.safetensors",
                    {{"a", "U8", {5, 1 << 20}, kTensor}}, 1);
  write_safetensors(model / "model-00002-of-00002.safetensors",
                    {{"b", "U8", {5, 1 << 20}, kTensor}}, 2);
  grpc::Status status;
  std::vector<v2::ImportArtifactFromPathStreamEvent> events =
      read_import_stream(*stub_, model.string(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_GE(events.size(), 3u);
  uint64_t hashed = 0;
  bool saw_hash = false;
  std::set<uint64_t> hash_values;
  uint64_t hash_total = 0;
  int phase = v2::IMPORT_ARTIFACT_PHASE_UNSPECIFIED;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq(), i + 1);
    EXPECT_FALSE(events[i].error());
    EXPECT_GE(events[i].phase(), phase) << "event " << i;  // phases never go back
    phase = events[i].phase();
    if (events[i].phase() == v2::IMPORT_ARTIFACT_PHASE_HASH_DATA) {
      saw_hash = true;
      EXPECT_GE(events[i].processed_bytes(), hashed);
      hashed = events[i].processed_bytes();
      hash_values.insert(hashed);
      hash_total = events[i].total_bytes();
    }
  }
  EXPECT_TRUE(saw_hash);
  // The hashing reaches the data's size through several values (one 4 MiB leaf at a time).
  EXPECT_GE(hash_total, 2 * kTensor);
  EXPECT_EQ(hashed, hash_total);
  EXPECT_GE(hash_values.size(), 3u);
  // A copy: `events` takes the second stream's events below.
  const v2::ImportArtifactFromPathStreamEvent last = events.back();
  EXPECT_TRUE(last.done());
  EXPECT_EQ(last.phase(), v2::IMPORT_ARTIFACT_PHASE_DONE);
  const std::string id = last.result().artifact_id();
  EXPECT_EQ(id.rfind("mi2:", 0), 0u) << id;

  events = read_import_stream(*stub_, model.string(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Served from the cache: its PREPARE, then the one DONE, with the result.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message(), "served from daemon cache");
  EXPECT_EQ(events[0].phase(), v2::IMPORT_ARTIFACT_PHASE_PREPARE);
  EXPECT_FALSE(events[0].done());
  EXPECT_EQ(events[1].phase(), v2::IMPORT_ARTIFACT_PHASE_DONE);
  EXPECT_TRUE(events[1].done());
  EXPECT_EQ(events[1].seq(), 2u);
  EXPECT_EQ(events[1].result().artifact_id(), id);
  EXPECT_EQ(events[1].result().generation(), last.result().generation());

  grpc::ClientContext c;
  v2::ImportArtifactFromPathRequest r;
  r.set_path("model");  // relative: beneath the one trusted root
  v2::ImportArtifactFromPathResponse out;
  ASSERT_TRUE(stub_->ImportArtifactFromPath(&c, r, &out).ok());
  EXPECT_EQ(out.artifact_id(), id);

  grpc::ClientContext c2;
  v2::GetArtifactIndexByIdRequest get;
  get.set_artifact_id(id);
  v2::GetArtifactIndexByIdResponse index;
  grpc::Status got = stub_->GetArtifactIndexById(&c2, get, &index);
  EXPECT_TRUE(got.ok()) << got.error_message();

  grpc::ClientContext c3;
  r.set_path("/etc");
  EXPECT_EQ(stub_->ImportArtifactFromPath(&c3, r, &out).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
}

// An import of three files of many hashing leaves: each phase once, the hashing progress as it
// advances (the first 0 of 0, then the data's bytes, at most once per 5 percent or second, the
// last with every byte), then one final event, a DONE with the result: the import machinery's own
// DONE is not forwarded.
TEST_F(RegistrationCallsTest, AManyLeafImportReportsItsHashingAndOneDone) {
  using store::loader::testing::write_safetensors;
  const std::filesystem::path model = storage_ / "big_model";
  std::filesystem::create_directories(model);
  constexpr uint64_t kTensor = 40ull << 20;  // ten 4 MiB leaves a file
  for (int n = 1; n <= 3; ++n) {
    write_safetensors(model / absl::StrCat("model-0000", n, "-of-00003.safetensors"),
                      {{absl::StrCat("t", n), "U8", {40, 1 << 20}, kTensor}},
                      static_cast<uint32_t>(n));
  }
  grpc::Status status;
  const std::vector<v2::ImportArtifactFromPathStreamEvent> events =
      read_import_stream(*stub_, model.string(), &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::map<int, int> per_phase;
  std::vector<const v2::ImportArtifactFromPathStreamEvent*> hashing;
  for (const auto& e : events) {
    ++per_phase[e.phase()];
    if (e.phase() == v2::IMPORT_ARTIFACT_PHASE_HASH_DATA) hashing.push_back(&e);
  }
  for (const v2::ImportArtifactPhase phase :
       {v2::IMPORT_ARTIFACT_PHASE_PREPARE, v2::IMPORT_ARTIFACT_PHASE_SCAN_SOURCE,
        v2::IMPORT_ARTIFACT_PHASE_READ_HEADERS, v2::IMPORT_ARTIFACT_PHASE_BUILD_CANONICAL_INDEX,
        v2::IMPORT_ARTIFACT_PHASE_WRITE_REGISTRY}) {
    EXPECT_EQ(per_phase[phase], 1) << v2::ImportArtifactPhase_Name(phase);
  }
  ASSERT_GE(events.size(), 2u);
  // One final event, the last, with the result.
  EXPECT_EQ(per_phase[v2::IMPORT_ARTIFACT_PHASE_DONE], 1);
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].done()) << i;
  EXPECT_TRUE(events.back().has_result());
  // The marker and the hasher's first report, then at most one per 5 percent of the 30 leaves'
  // bytes (a leaf is a thirtieth) unless a second passed.
  EXPECT_GE(hashing.size(), 3u);
  EXPECT_LT(hashing.size(), 2u + 30u);
  EXPECT_EQ(hashing[0]->total_bytes(), 0u);
  const uint64_t total = hashing[1]->total_bytes();
  EXPECT_GE(total, 3 * kTensor);
  for (size_t i = 1; i < hashing.size(); ++i) {
    EXPECT_EQ(hashing[i]->total_bytes(), total) << i;
    EXPECT_GE(hashing[i]->processed_bytes(), hashing[i - 1]->processed_bytes()) << i;
  }
  EXPECT_EQ(hashing.back()->processed_bytes(), total);
  EXPECT_DOUBLE_EQ(hashing.back()->percent(), 100.0);
  EXPECT_TRUE(events.back().done());
  EXPECT_EQ(events.back().phase(), v2::IMPORT_ARTIFACT_PHASE_DONE);
  EXPECT_EQ(events.back().result().artifact_id().rfind("mi2:", 0), 0u);
}

// With a global store: a piece of a client-named assembly registered over leased memory.
class PieceRegistrationTest : public RegistrationCallsTest {
 protected:
  std::shared_ptr<store::components::IGlobalStoreClient> global_store() override { return store_; }
  std::function<absl::Status()> state_sync_barrier() override {
    return [this] {
      ++barrier_calls_;
      return barrier_status_;
    };
  }

  // A piece of `cgid` over the lease plan holding tensor "a" (32 bytes) of a two-tensor artifact.
  v2::BeginRegisterArtifactRequest piece_request(const std::string& cgid) {
    constexpr char kIndex[] =
        R"({"a":[0,32,[32],[1],"torch.uint8",0],"b":[32,32,[32],[1],"torch.uint8",0]})";
    v2::BeginRegisterArtifactRequest request = begin_request(32, kIndex);
    request.set_client_artifact_id(cgid);
    request.mutable_lease()->set_in_place(true);
    v2::ViewRegistrationOptions* view = request.mutable_view();
    view->add_tensor_names("a");
    common::v1::NarrowOp* whole =
        (*view->mutable_spec()->mutable_tensors())["a"].add_ops()->mutable_narrow();
    whole->set_dim(0);
    whole->set_length(32);
    view->set_placement(v2::TRANSFORM_PLACEMENT_SERVER);
    view->set_registration_kind(v2::VIEW_REGISTRATION_KIND_PIECE);
    view->set_canonical_size_bytes(64);
    return request;
  }
  // The feed of one client GPU storage entry holding the view's first `length` bytes.
  static v2::FeedRegisterArtifactStreamRequest piece_feed(const std::string& id,
                                                          const std::string& handle,
                                                          uint64_t length) {
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(id);
    auto* seg = m.mutable_lease_segments()->add_segments();
    seg->set_storage_id("s0");
    seg->set_length(length);
    auto* storage = m.add_storage_entries();
    storage->set_storage_id("s0");
    storage->set_storage_length(length);
    storage->set_cuda_ipc_handle(handle);
    return m;
  }

  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  std::atomic<int> barrier_calls_{0};
  absl::Status barrier_status_;
};

TEST_F(PieceRegistrationTest, PieceOverLeasedMemoryCommitsAndRevokes) {
  constexpr char kGpu0Uuid[] = "GPU-piece-test-0";
  store::replica::GpuUuidRegistry::instance().register_device(0, kGpu0Uuid);
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  // Two tensors of 32 bytes; the piece holds tensor "a" only.
  const v2::BeginRegisterArtifactRequest request = piece_request("cgid:team.model-1");
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status s = begin(request, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();

  void* gpu = nullptr;
  const std::string handle = client_gpu(pattern(32, 'p'), &gpu);
  ASSERT_TRUE(feed({piece_feed(begun.registration_id(), handle, 32)}).ok());

  v2::CommitRegisteredArtifactResponse committed;
  s = commit(begun.registration_id(), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(committed.artifact_descriptor().artifact_id(), "cgid:team.model-1");
  EXPECT_EQ(committed.artifact_descriptor().id_kind(), common::v1::ARTIFACT_ID_KIND_CGID);
  EXPECT_EQ(committed.registration_kind(), v2::VIEW_REGISTRATION_KIND_PIECE);
  ASSERT_EQ(committed.canonical_ranges_size(), 1);
  EXPECT_EQ(committed.canonical_ranges(0).offset(), 0u);
  EXPECT_EQ(committed.canonical_ranges(0).length(), 32u);
  EXPECT_FALSE(committed.view_data_hash().empty());
  EXPECT_EQ(committed.local_stable_tier().status(), v2::LOCAL_STABLE_TIER_STATUS_SKIPPED);
  ASSERT_EQ(store_->views("cgid:team.model-1").size(), 1u);
  ASSERT_EQ(store_->replicas().size(), 1u);
  EXPECT_EQ(store_->replicas()[0].max_concurrency, kReplicaConcurrency);
  // Registered at the GPU's location, its UUID included.
  EXPECT_EQ(store_->replicas()[0].device.uuid, kGpu0Uuid);
  EXPECT_EQ(store_->replicas()[0].device.device_id, 0);
  // The commit answered only after the worker's state reached the global store.
  EXPECT_EQ(barrier_calls_.load(), 1);
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
  EXPECT_TRUE(cuda::free(gpu).ok());

  // A sealed assembly takes no new pieces.
  store::components::ArtifactBindingRecord binding;
  binding.from_artifact_id = "cgid:team.model-1";
  binding.to_artifact_id = "mi2:sealed";
  store_->put_artifact_binding(binding);
  v2::BeginRegisterArtifactResponse refused;
  s = begin(request, &refused);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "assembly is already sealed; new pieces are not allowed");
  // The view is planned before the seal is asked: an inconsistent piece of a sealed assembly is
  // told of its view, and the global store hears nothing of it.
  v2::BeginRegisterArtifactRequest inconsistent = request;
  inconsistent.mutable_view()->clear_canonical_size_bytes();
  const size_t calls = store_->calls().size();
  s = begin(inconsistent, &refused);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "piece registration requires canonical_size_bytes");
  EXPECT_EQ(store_->calls().size(), calls);
}

// A piece fed as view bytes covers half of its canonical artifact: a partial view, committed and
// counted once.
TEST_F(PieceRegistrationTest, APieceOfHalfTheArtifactIsCountedAsAPartialView) {
  const auto meter = common::otel::testing::process_recording_meter_provider();
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  v2::BeginRegisterArtifactRequest request = piece_request("cgid:team.model-2");
  request.mutable_coalesced();
  const double partials = meter->counter_sum("mw_register_view_partials_total");
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status s = begin(request, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  v2::CommitRegisteredArtifactResponse committed;
  s = feed_and_commit(begun.registration_id(), pattern(32, 'q'), &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(committed.existed());
  ASSERT_EQ(committed.canonical_ranges_size(), 1);
  EXPECT_EQ(committed.canonical_ranges(0).length(), 32u);
  EXPECT_EQ(meter->counter_sum("mw_register_view_partials_total"), partials + 1);
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
}

// A partial view comes only as a piece: a content-named view that covers part of its artifact is
// refused at begin, and a piece, always client-named, committed again while the first is held
// replaces the view's replica. So no partial commit comes back existed, and each one counts.
TEST_F(PieceRegistrationTest, EveryCommitOfAPartialViewIsCounted) {
  const auto meter = common::otel::testing::process_recording_meter_provider();
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  v2::BeginRegisterArtifactRequest content_named = piece_request("");
  content_named.mutable_coalesced();
  content_named.set_total_size(64);
  content_named.mutable_view()->set_registration_kind(v2::VIEW_REGISTRATION_KIND_CANONICAL);
  v2::BeginRegisterArtifactResponse refused;
  grpc::Status s = begin(content_named, &refused);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(),
            "canonical view registration must fully cover canonical bytes; use "
            "registration_kind=PIECE for partial");

  v2::BeginRegisterArtifactRequest piece = piece_request("cgid:team.model-8");
  piece.mutable_coalesced();
  auto register_half = [&](v2::CommitRegisteredArtifactResponse* committed) {
    v2::BeginRegisterArtifactResponse begun;
    grpc::Status begun_status = begin(piece, &begun);
    EXPECT_TRUE(begun_status.ok()) << begun_status.error_message();
    grpc::Status committed_status =
        feed_and_commit(begun.registration_id(), pattern(32, 'e'), committed);
    EXPECT_TRUE(committed_status.ok()) << committed_status.error_message();
    return begun.registration_id();
  };
  const double partials = meter->counter_sum("mw_register_view_partials_total");
  v2::CommitRegisteredArtifactResponse first;
  const std::string held = register_half(&first);
  ASSERT_FALSE(first.existed());
  ASSERT_EQ(first.canonical_ranges_size(), 1);
  EXPECT_EQ(first.canonical_ranges(0).length(), 32u);
  v2::CommitRegisteredArtifactResponse again;
  const std::string second = register_half(&again);
  EXPECT_FALSE(again.existed());
  EXPECT_EQ(again.artifact_descriptor().artifact_id(), "cgid:team.model-8");
  EXPECT_EQ(again.view_id(), first.view_id());
  EXPECT_EQ(meter->counter_sum("mw_register_view_partials_total"), partials + 2);
  EXPECT_TRUE(revoke(second).ok());
  EXPECT_TRUE(revoke(held).ok());
}

// A piece begun while its assembly was open is checked again at commit: with the global store
// gone it is refused and stays; once the assembly is sealed it is refused and undone.
TEST_F(PieceRegistrationTest, APieceWhoseAssemblyWasSealedSinceItsBeginIsUndoneAtCommit) {
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  v2::BeginRegisterArtifactRequest request = piece_request("cgid:team.model-6");
  request.set_ttl_ms(60000);
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(request, &begun).ok());
  const std::string id = begun.registration_id();
  void* gpu = nullptr;
  ASSERT_TRUE(feed({piece_feed(id, client_gpu(pattern(32, 's'), &gpu), 32)}).ok());
  v2::KeepAliveRegisterArtifactRequest keep;
  keep.set_registration_id(id);
  keep.set_owner_pid(getpid());

  v2::CommitRegisteredArtifactResponse committed;
  store_->set_connected(false);
  grpc::Status s = commit(id, &committed);
  store_->set_connected(true);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "GlobalStoreClient not connected");
  EXPECT_TRUE(keep_alive(keep).ok());

  store::components::ArtifactBindingRecord binding;
  binding.from_artifact_id = "cgid:team.model-6";
  binding.to_artifact_id = "mi2:sealed";
  store_->put_artifact_binding(binding);
  s = commit(id, &committed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "assembly is already sealed; new pieces are not allowed");
  EXPECT_EQ(keep_alive(keep).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(store_->views("cgid:team.model-6").empty());
  EXPECT_TRUE(cuda::free(gpu).ok());
}

TEST_F(PieceRegistrationTest, AStateSyncThatTimesOutUndoesThePieceCommit) {
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  barrier_status_ = absl::DeadlineExceededError("state sync barrier timed out");
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status begun_status = begin(piece_request("cgid:team.model-3"), &begun);
  ASSERT_TRUE(begun_status.ok()) << begun_status.error_message();
  const std::string id = begun.registration_id();
  void* gpu = nullptr;
  ASSERT_TRUE(feed({piece_feed(id, client_gpu(pattern(32, 'q'), &gpu), 32)}).ok());
  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status s = commit(id, &committed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(s.error_message(), "state sync barrier timed out");
  EXPECT_EQ(barrier_calls_.load(), 1);
  // The replica registered with the global store and the routable lease are withdrawn, so no
  // reader is routed to memory the client was told is not registered.
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_TRUE(kernel_->lip_manager()->list_routable_exports().empty());

  // Once the state sync works again, the client commits the same registration.
  barrier_status_ = absl::OkStatus();
  s = commit(id, &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(store_->replicas().size(), 1u);
  EXPECT_EQ(barrier_calls_.load(), 2);
  EXPECT_TRUE(revoke(id).ok());
  EXPECT_TRUE(cuda::free(gpu).ok());
}

TEST_F(PieceRegistrationTest, PieceSegmentsMustCoverTheViewDensely) {
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status begun_status = begin(piece_request("cgid:team.model-2"), &begun);
  ASSERT_TRUE(begun_status.ok()) << begun_status.error_message();
  void* gpu = nullptr;
  const std::string handle = client_gpu(pattern(16, 'g'), &gpu);
  ASSERT_TRUE(feed({piece_feed(begun.registration_id(), handle, 16)}).ok());  // half the view
  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status s = commit(begun.registration_id(), &committed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "piece LIP segments must densely cover view bytes");
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_TRUE(revoke(begun.registration_id()).ok());
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// Each fed segment must name a storage of the registration's GPU that it fills whole; a refused
// commit leaves no view lease and no replica behind.
TEST_F(PieceRegistrationTest, PieceCommitRefusesSegmentsItCannotPlace) {
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  void* gpu = nullptr;
  const std::string handle = client_gpu(pattern(32, 'r'), &gpu);
  struct Case {
    const char* name;
    void (*change)(v2::FeedRegisterArtifactStreamRequest&);
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"unknown storage",
       [](v2::FeedRegisterArtifactStreamRequest& m) {
         m.mutable_lease_segments()->mutable_segments(0)->set_storage_id("s9");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "lease segment references unknown storage_id"},
      {"storage on another GPU",
       [](v2::FeedRegisterArtifactStreamRequest& m) {
         m.mutable_storage_entries(0)->set_device_id(1);
       },
       grpc::StatusCode::FAILED_PRECONDITION,
       "storage device_id mismatch for piece LIP registration"},
      {"segment shorter than its storage",
       [](v2::FeedRegisterArtifactStreamRequest& m) {
         m.mutable_storage_entries(0)->set_storage_length(64);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "segment length does not match storage_length"},
      {"segment inside its storage",
       [](v2::FeedRegisterArtifactStreamRequest& m) {
         m.mutable_lease_segments()->mutable_segments(0)->set_storage_offset(8);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "segment storage_offset must be 0 for full-storage registrations"},
      // Empty, so the coverage check passes it by; its place is still checked against the view.
      {"empty segment past the view",
       [](v2::FeedRegisterArtifactStreamRequest& m) {
         auto* seg = m.mutable_lease_segments()->add_segments();
         seg->set_storage_id("s1");
         seg->set_artifact_offset(100);
         auto* storage = m.add_storage_entries();
         *storage = m.storage_entries(0);
         storage->set_storage_id("s1");
         storage->set_storage_length(0);
       },
       grpc::StatusCode::OUT_OF_RANGE, "lease segment view range out of bounds"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::BeginRegisterArtifactResponse begun;
    ASSERT_TRUE(begin(piece_request(absl::StrCat("cgid:team.segments-", n++)), &begun).ok());
    v2::FeedRegisterArtifactStreamRequest m = piece_feed(begun.registration_id(), handle, 32);
    c.change(m);
    ASSERT_TRUE(feed({m}).ok());
    v2::CommitRegisteredArtifactResponse committed;
    grpc::Status s = commit(begun.registration_id(), &committed);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_TRUE(store_->replicas().empty());
    EXPECT_TRUE(kernel_->lip_manager()->list_routable_exports().empty());
    EXPECT_TRUE(revoke(begun.registration_id()).ok());
  }
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// A commit that cannot make its replica routable (no worker registration yet, the global store
// refusing the replica) revokes the view lease it made and leaves the registration to commit
// again; the view state it recorded stays.
TEST_F(PieceRegistrationTest, APieceCommitThatCannotRegisterItsReplicaRevokesItsLease) {
  v2::BeginRegisterArtifactRequest request = piece_request("cgid:team.model-4");
  request.set_total_size(48);
  v2::BeginRegisterArtifactResponse begun;
  grpc::Status s = begin(request, &begun);
  ASSERT_TRUE(s.ok()) << s.error_message();
  void* gpu = nullptr;
  ASSERT_TRUE(
      feed({piece_feed(begun.registration_id(), client_gpu(pattern(32, 't'), &gpu), 32)}).ok());
  v2::CommitRegisteredArtifactResponse committed;
  s = commit(begun.registration_id(), &committed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "piece registration total_size mismatch: requested=48 computed=32");
  EXPECT_TRUE(revoke(begun.registration_id()).ok());

  EXPECT_TRUE(cuda::free(gpu).ok());

  ASSERT_TRUE(begin(piece_request("cgid:team.model-4"), &begun).ok());
  const std::string id = begun.registration_id();
  ASSERT_TRUE(feed({piece_feed(id, client_gpu(pattern(32, 't'), &gpu), 32)}).ok());
  s = commit(id, &committed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(absl::StartsWith(s.error_message(),
                               "worker identity unavailable while registering memory replica for "
                               "artifact_id=cgid:team.model-4 view_id="))
      << s.error_message();
  EXPECT_TRUE(absl::EndsWith(
      s.error_message(), "; routable replicas require completed worker lifecycle registration"));
  EXPECT_TRUE(kernel_->lip_manager()->list_routable_exports().empty());
  EXPECT_TRUE(store_->views("cgid:team.model-4").empty());

  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  store_->fail_operation("register_memory_replica", absl::UnavailableError("store busy"));
  s = commit(id, &committed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "store busy");
  EXPECT_EQ(store_->views("cgid:team.model-4").size(), 1u);
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_TRUE(kernel_->lip_manager()->list_routable_exports().empty());

  s = commit(id, &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(store_->replicas().size(), 1u);
  EXPECT_TRUE(revoke(id).ok());
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// A keep-alive without a ttl records its epoch and leaves the registration's ttl as it was: the
// committed view lease carries both.
TEST_F(PieceRegistrationTest, AKeepAliveWithoutATtlOnlyRecordsItsEpoch) {
  kernel_->worker_identity()->record_registration("worker-1", "node-1");
  v2::BeginRegisterArtifactRequest request = piece_request("cgid:team.model-5");
  request.set_ttl_ms(60000);
  v2::BeginRegisterArtifactResponse begun;
  ASSERT_TRUE(begin(request, &begun).ok());
  const std::string id = begun.registration_id();
  grpc::ClientContext c;
  v2::KeepAliveRegisterArtifactRequest keep;
  keep.set_registration_id(id);
  keep.set_owner_pid(getpid());
  keep.set_epoch(7);
  keep.set_ttl_ms(0);
  v2::KeepAliveRegisterArtifactResponse kept;
  ASSERT_TRUE(stub_->KeepAliveRegisterArtifact(&c, keep, &kept).ok());
  void* gpu = nullptr;
  ASSERT_TRUE(feed({piece_feed(id, client_gpu(pattern(32, 'k'), &gpu), 32)}).ok());
  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status s = commit(id, &committed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const std::optional<LipLeaseKey> key =
      kernel_->lip_manager()->find_lease_key_for_registration(id);
  ASSERT_TRUE(key.has_value());
  const std::optional<LipLease> lease = kernel_->lip_manager()->find_lease(*key);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->epoch, 7u);
  EXPECT_EQ(lease->ttl_ms, 60000u);
  EXPECT_TRUE(revoke(id).ok());
  EXPECT_TRUE(cuda::free(gpu).ok());
}

// Bytes fed past a stable_dram registration's end are the caller's range: OUT_OF_RANGE with the
// backend's text (never INTERNAL, the daemon's own fault), and the registration takes its bytes
// afterwards as before.
TEST_F(RegistrationCallsTest, AFeedPastTheEndIsOutOfRange) {
  auto stable_begin = [&] {
    v2::BeginRegisterArtifactRequest request = begin_request(64, kIndex64);
    request.mutable_stable_dram();
    v2::BeginRegisterArtifactResponse begun;
    EXPECT_TRUE(begin(request, &begun).ok());
    return begun.registration_id();
  };
  auto chunk = [](const std::string& id, uint64_t offset, size_t length) {
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(id);
    m.mutable_view_chunk()->set_view_offset(offset);
    m.mutable_view_chunk()->set_data(pattern(length, 'o'));
    return m;
  };
  auto written = [](const std::string& id, uint64_t offset, uint64_t length) {
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(id);
    v2::StableDramWrittenRange* range = m.mutable_stable_dram_write_progress()->add_ranges();
    range->set_canonical_offset(offset);
    range->set_length(length);
    return m;
  };
  struct Case {
    const char* name;
    std::function<v2::FeedRegisterArtifactStreamRequest(const std::string&)> message;
    std::string text;
  };
  const Case cases[] = {
      {"a chunk over the end", [&](const std::string& id) { return chunk(id, 32, 64); },
       "registration chunk out of range: offset=32 bytes=64 total=64"},
      {"a chunk at 2^64-1", [&](const std::string& id) { return chunk(id, UINT64_MAX, 1); },
       "registration chunk out of range: offset=18446744073709551615 bytes=1 total=64"},
      {"a written range over the end",
       [&](const std::string& id) { return written(id, 60, UINT64_MAX); },
       "registration written-range out of range: offset=60 length=18446744073709551615 "
       "total=64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = stable_begin();
    const grpc::Status s = feed({c.message(id)});
    EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_TRUE(feed({c.name[2] == 'w' ? written(id, 0, 64) : chunk(id, 0, 64)}).ok());
    v2::CommitRegisteredArtifactResponse committed;
    const grpc::Status done = commit(id, &committed);
    EXPECT_TRUE(done.ok()) << done.error_message();
    EXPECT_TRUE(revoke(id).ok());
  }
}

// A daemon whose registrations may hold 12 entries (3 a process) and 1 MiB of host memory (256
// KiB a process), whose registrations without a time to live last a minute idle, and whose
// registrations of an exited owner last 10 seconds past their last feed or keep-alive.
class RegistrationBoundsTest : public RegistrationCallsTest {
 protected:
  void registration_bounds(DaemonOptions& options) override {
    options.registration_capacity = 12;
    options.registration_host_bytes = 1 << 20;
    options.registration_idle_ttl_ms = 60'000;
    options.registration_orphan_grace_ms = 10'000;
  }
  // Until `exited_`, this process; then a process that took the pid of the one that began the
  // registrations before (its start time one tick later, as ReusedPidRegistrationTest scripts).
  std::function<std::optional<uint64_t>(int pid)> process_start_time() override {
    return [this](int pid) -> std::optional<uint64_t> {
      const std::optional<uint64_t> started = common::process_start_time(pid);
      if (pid != getpid() || !exited_.load() || !started.has_value()) return started;
      return *started + 1;
    };
  }
  grpc::Status begin_plan(uint64_t size,
                          const std::function<void(v2::BeginRegisterArtifactRequest&)>& plan,
                          std::string* id) {
    v2::BeginRegisterArtifactRequest request = begin_request(size, kIndex64);
    plan(request);
    v2::BeginRegisterArtifactResponse begun;
    grpc::Status s = begin(request, &begun);
    *id = begun.registration_id();
    return s;
  }
  grpc::Status keep_alive_of(const std::string& id, uint32_t ttl_ms = 0) {
    v2::KeepAliveRegisterArtifactRequest keep;
    keep.set_registration_id(id);
    keep.set_owner_pid(getpid());
    keep.set_ttl_ms(ttl_ms);
    return keep_alive(keep);
  }
  v2::FeedRegisterArtifactStreamRequest chunk(const std::string& id, uint64_t offset,
                                              const std::string& bytes) {
    v2::FeedRegisterArtifactStreamRequest m;
    m.set_registration_id(id);
    m.mutable_view_chunk()->set_view_offset(offset);
    m.mutable_view_chunk()->set_data(bytes);
    return m;
  }
  // The plans of the begins below.
  static void coalesced(v2::BeginRegisterArtifactRequest&) {}
  static void stable_dram(v2::BeginRegisterArtifactRequest& r) { r.mutable_stable_dram(); }
  static void leased(v2::BeginRegisterArtifactRequest& r) { r.mutable_lease()->set_in_place(true); }
  // Whether the store engine still holds the registration's pending memory.
  bool engine_holds(const std::string& id) {
    return engine_->get_registration_gpu_pointer(id).status().code() != absl::StatusCode::kNotFound;
  }

  std::atomic<bool> exited_{false};
};

// A begin past its process's share of the entries, or of the host memory, is refused
// RESOURCE_EXHAUSTED naming the bound, and nothing is begun. Every way a registration ends or is
// committed gives its share back; a refused begin takes none.
TEST_F(RegistrationBoundsTest, ABeginPastItsShareIsRefusedAndEveryEndGivesItBack) {
  const std::string entries_full =
      absl::StrCat("registration capacity exceeded for owner_pid=", getpid(),
                   ": 3 entries per process, a quarter of the 12");
  std::string held, first, second, third;
  ASSERT_TRUE(begin_plan(64, coalesced, &held).ok());
  ASSERT_TRUE(begin_plan(64, coalesced, &first).ok());
  // Host memory: the stable_dram buffer and what the request carries, past 256 KiB.
  grpc::Status s = begin_plan(200 << 10, stable_dram, &second);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_TRUE(abort(second).ok());
  s = begin_plan(300 << 10, stable_dram, &second);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(),
            absl::StrCat("registration host memory capacity exceeded for owner_pid=", getpid(),
                         ": 262144 bytes per process, a quarter of the 1048576"));
  EXPECT_TRUE(second.empty());
  ASSERT_TRUE(begin_plan(64, coalesced, &second).ok());
  s = begin_plan(64, coalesced, &third);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), entries_full);
  ASSERT_TRUE(abort(second).ok());

  // Each road out of the pending state, taken by `first`'s successor while one more is held.
  const std::string bytes = pattern(64, 'b');
  struct Road {
    const char* name;
    std::function<void(v2::BeginRegisterArtifactRequest&)> plan;
    std::function<void(const std::string& id)> end;
  };
  const Road roads[] = {
      {"abort", coalesced, [&](const std::string& id) { EXPECT_TRUE(abort(id).ok()); }},
      {"revoke", coalesced, [&](const std::string& id) { EXPECT_TRUE(revoke(id).ok()); }},
      {"commit", stable_dram,
       [&](const std::string& id) {
         v2::CommitRegisteredArtifactResponse out;
         ASSERT_TRUE(feed({chunk(id, 0, bytes)}).ok());
         ASSERT_TRUE(commit(id, &out).ok());
         EXPECT_FALSE(out.existed());
       }},
      {"commit onto existing content", stable_dram,
       [&](const std::string& id) {
         v2::CommitRegisteredArtifactResponse out;
         ASSERT_TRUE(feed({chunk(id, 0, bytes)}).ok());
         ASSERT_TRUE(commit(id, &out).ok());
         EXPECT_TRUE(out.existed());  // the record stays for its revoke, its share does not
       }},
      {"expiry", [](auto& r) { r.set_ttl_ms(1); },
       [&](const std::string&) { advance(std::chrono::milliseconds(2)); }},
  };
  std::vector<std::string> committed;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(begin_plan(64, road.plan, &second).ok());
    s = begin_plan(64, coalesced, &third);
    ASSERT_EQ(s.error_message(), entries_full);
    road.end(second);
    s = begin_plan(64, coalesced, &third);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(abort(third).ok());
    committed.push_back(second);
  }
  for (const std::string& id : committed) EXPECT_TRUE(revoke(id).ok());
  EXPECT_TRUE(abort(first).ok());
  EXPECT_TRUE(abort(held).ok());
}

// A registration begun without a time to live lasts the idle bound from its last feed or
// keep-alive: a slow feeder that keeps it going commits long after the bound, and one left alone
// past it is gone, memory and all. One with its own time to live keeps that.
TEST_F(RegistrationBoundsTest, ARegistrationNobodyContinuesEndsAfterTheIdleBound) {
  auto an_hour = [](v2::BeginRegisterArtifactRequest& r) { r.set_ttl_ms(3'600'000); };
  const std::string bytes = pattern(64, 'i');
  std::string slow, left, own;
  ASSERT_TRUE(begin_plan(64, stable_dram, &slow).ok());
  ASSERT_TRUE(begin_plan(64, stable_dram, &left).ok());
  ASSERT_TRUE(begin_plan(64, an_hour, &own).ok());
  advance(std::chrono::seconds(59));
  ASSERT_TRUE(feed({chunk(slow, 0, bytes.substr(0, 16))}).ok());
  advance(std::chrono::seconds(59));
  ASSERT_TRUE(keep_alive_of(slow).ok());  // no lifetime of its own: renewed by the bound
  advance(std::chrono::seconds(59));
  ASSERT_TRUE(feed({chunk(slow, 16, bytes.substr(16))}).ok());
  v2::CommitRegisteredArtifactResponse out;
  grpc::Status s = commit(slow, &out);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(engine_holds(left));
  s = commit(left, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND) << s.error_message();
  EXPECT_TRUE(engine_holds(own));
  EXPECT_TRUE(abort(own).ok());
  EXPECT_TRUE(revoke(slow).ok());
}

// Once the process that began them has exited, the sweep ends a lease registration at once and
// every other one the grace after its last feed or keep-alive, whatever its time to live: a worker
// that goes on feeding keeps a registration, one nobody continues gives its memory back. While
// the owner lives the sweep ends nothing.
TEST_F(RegistrationBoundsTest, AnExitedOwnersRegistrationEndsTheGraceAfterItsLastFeed) {
  const std::string bytes = pattern(64, 'g');
  std::string lease, continued, abandoned;
  ASSERT_TRUE(begin_plan(64, leased, &lease).ok());
  ASSERT_TRUE(begin_plan(64, stable_dram, &continued).ok());
  auto lived_long = [](v2::BeginRegisterArtifactRequest& r) {
    r.mutable_coalesced();
    r.set_ttl_ms(UINT32_MAX);
  };
  ASSERT_TRUE(begin_plan(64, lived_long, &abandoned).ok());
  sweep_registrations();
  EXPECT_TRUE(keep_alive_of(lease).ok());
  EXPECT_TRUE(engine_holds(continued) && engine_holds(abandoned));

  exited_ = true;
  sweep_registrations();
  EXPECT_EQ(keep_alive_of(lease).error_message(), "registration_id not found");
  advance(std::chrono::seconds(5));
  ASSERT_TRUE(feed({chunk(continued, 0, bytes.substr(0, 32))}).ok());  // a worker's feed
  sweep_registrations();
  advance(std::chrono::seconds(6));  // 11 s after the owner's exit was found, 6 s after the feed
  sweep_registrations();
  EXPECT_FALSE(engine_holds(abandoned));
  v2::CommitRegisteredArtifactResponse out;
  grpc::Status s = commit(abandoned, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND) << s.error_message();
  ASSERT_TRUE(feed({chunk(continued, 32, bytes.substr(32))}).ok());
  s = commit(continued, &out);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(revoke(continued).ok());
}

}  // namespace
}  // namespace marrowgate::daemon
