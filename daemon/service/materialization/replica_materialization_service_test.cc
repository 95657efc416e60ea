// MaterializeReplica through the service, called over loopback (a local peer) through a small
// servicer, over a store engine in memory and the kernel's real session and lease tables.
#include "daemon/service/materialization/replica_materialization_service.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/derived_views/derived_view_export_manager.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/sessions_service.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_derived_view_store.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"

namespace marrowgate::daemon {
namespace {

namespace gsv1 = global_store::v1;
namespace request_common = materialization_request_common;
using store::DeviceKey;
using store::loading::DiskSource;
using store::loading::MaterializeHints;
using store::loading::MaterializeMode;
using store::loading::ReplicaHandle;
using store::loading::ReplicaKey;
using store::loading::ResolvedDiskRecord;

// Two tensors, "b" first in byte order.
constexpr char kIndex[] =
    R"({"a": [100, 8, [2], [1], "torch.float32", 0],
        "b": [0, 100, [50], [1], "torch.float16", 0]})";
constexpr char kArtifact[] = "mi2:index:data";

// The engine in memory: every load answers the configured handle (its key made from the
// request) and is recorded with its hints.
class FakeRequestStore final : public IReplicaRequestStore {
 public:
  struct Load {
    DeviceKey target;
    MaterializeMode mode;
    MaterializeHints hints;
    std::optional<DiskSource> disk_source;
  };

  explicit FakeRequestStore(testing::FakeKernelStore& kernel, int memfd)
      : kernel_(kernel), memfd_(memfd) {}

  void fail_loads(absl::Status status) {
    absl::MutexLock lock(&mu_);
    load_error_ = std::move(status);
  }
  // Loads of this artifact id fail with `status` (an OK status clears it).
  void fail_artifact(const std::string& id, absl::Status status) {
    absl::MutexLock lock(&mu_);
    artifact_errors_[id] = std::move(status);
  }
  void set_budget(store::MemoryTierBudgetSnapshot snapshot) {
    absl::MutexLock lock(&mu_);
    budget_ = snapshot;
  }
  void drop_regions() {
    absl::MutexLock lock(&mu_);
    regions_ = false;
  }
  // What every canonical index lookup answers.
  void set_index(absl::StatusOr<std::string> index) {
    absl::MutexLock lock(&mu_);
    index_ = std::move(index);
  }
  // What host replica reads answer (at most the bytes asked for).
  void set_host_bytes(std::string bytes) {
    absl::MutexLock lock(&mu_);
    host_bytes_ = std::move(bytes);
  }
  void set_verified(bool verified) {
    absl::MutexLock lock(&mu_);
    verified_ = verified;
  }
  std::vector<Load> loads() const {
    absl::MutexLock lock(&mu_);
    return loads_;
  }
  // Runs first in every load, unlocked; a failure is the load's (set before the loads are made).
  std::function<absl::Status()> on_load;

  absl::StatusOr<ReplicaHandle> materialize_replica(const DeviceKey& target, MaterializeMode mode,
                                                    const MaterializeHints& hints,
                                                    std::optional<DiskSource> disk) override {
    if (absl::Status s = on_load ? on_load() : absl::OkStatus(); !s.ok()) return s;
    absl::MutexLock lock(&mu_);
    loads_.push_back({target, mode, hints, disk});
    if (!load_error_.ok()) return load_error_;
    if (auto it = artifact_errors_.find(hints.artifact_id);
        it != artifact_errors_.end() && !it->second.ok()) {
      return it->second;
    }
    ReplicaHandle handle;
    handle.key.artifact_id = hints.artifact_id;
    if (hints.variant.has_value()) handle.key.view_id = hints.variant->view_id;
    handle.key.device = target;
    handle.ready = ReplicaReadySignal::create();
    handle.ready->set(absl::OkStatus());
    handle.verified = verified_;
    handle.source = 1;
    if (target.kind == DeviceKey::Kind::kGpu) {
      handle.cuda_ipc_handle.reserved[0] = 1;
    } else if (regions_) {
      handle.cpu_memfd_region = store::replica::CpuMemfdRegion{memfd_, 108, 0};
    }
    kernel_.add_replica(handle.key, {});
    kernel_.exports().set_size(handle.key, 108);
    return handle;
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override {
    absl::MutexLock lock(&mu_);
    return index_;
  }
  absl::StatusOr<std::string> read_host_replica(const ReplicaKey& key, uint64_t offset,
                                                uint64_t length) override {
    absl::MutexLock lock(&mu_);
    if (key.device.kind != DeviceKey::Kind::kCpu) return absl::InternalError("not a host key");
    return host_bytes_.substr(std::min<uint64_t>(offset, host_bytes_.size()), length);
  }
  // The view spec every view id resolves to (none: no view is known), under every artifact id or
  // only under `owner`.
  void set_view_spec(std::optional<std::string> spec_json,
                     std::optional<std::string> owner = std::nullopt) {
    absl::MutexLock lock(&mu_);
    view_spec_json_ = std::move(spec_json);
    view_owner_ = std::move(owner);
  }
  absl::StatusOr<store::components::ViewMetadataRecord> get_view_metadata(
      std::string_view artifact_id, std::string_view) override {
    absl::MutexLock lock(&mu_);
    if (!view_spec_json_.has_value() || (view_owner_.has_value() && *view_owner_ != artifact_id)) {
      return absl::NotFoundError("view not found");
    }
    return store::components::ViewMetadataRecord{*view_spec_json_, 20, std::nullopt};
  }
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override {
    absl::MutexLock lock(&mu_);
    return budget_;
  }

 private:
  testing::FakeKernelStore& kernel_;
  const int memfd_;
  mutable absl::Mutex mu_;
  std::vector<Load> loads_ ABSL_GUARDED_BY(mu_);
  absl::Status load_error_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, absl::Status> artifact_errors_ ABSL_GUARDED_BY(mu_);
  std::optional<store::MemoryTierBudgetSnapshot> budget_ ABSL_GUARDED_BY(mu_);
  bool regions_ ABSL_GUARDED_BY(mu_) = true;
  bool verified_ ABSL_GUARDED_BY(mu_) = true;
  absl::StatusOr<std::string> index_ ABSL_GUARDED_BY(mu_) = std::string(kIndex);
  std::optional<std::string> view_spec_json_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> view_owner_ ABSL_GUARDED_BY(mu_);
  std::string host_bytes_ ABSL_GUARDED_BY(mu_);
};

// Request disk sources that resolve every id to one directory.
class FakeDiskSources final : public IRequestDiskSources {
 public:
  RequestDiskResolution resolution;
  RequestDiskDescription description;

  absl::StatusOr<RequestDiskResolution> resolve(std::string_view artifact_id, bool, bool) override {
    RequestDiskResolution r = resolution;
    r.artifact_id = r.bound_artifact_id.value_or(std::string(artifact_id));
    return r;
  }
  absl::StatusOr<RequestDiskDescription> describe(const std::string&, bool) override {
    return description;
  }
};

// The derived view export budget: records every call; the chosen operations fail once set.
class FakeDerivedViewExports final : public IDerivedViewExports {
 public:
  absl::Status reserve(const ReplicaKey& key, uint64_t bytes) override {
    // Exports are of views: a key without one is recorded as such.
    return record(
        absl::StrCat(key.view_id.has_value() ? "reserve " : "reserve without view ", bytes),
        "reserve");
  }
  void acquire_prepare_budget(uint64_t bytes, absl::Time, PrepareAdmission admitted) override {
    admitted(record(absl::StrCat("acquire ", bytes), "acquire"));
  }
  void release_prepare_budget(uint64_t bytes) override {
    (void)record(absl::StrCat("release ", bytes), "release");
  }
  absl::Status commit(const ReplicaKey&) override { return record("commit", "commit"); }
  absl::Status cancel(const ReplicaKey&) override { return record("cancel", "cancel"); }
  absl::Status retain_or_refresh(const ReplicaKey&) override { return record("retain", "retain"); }

  void fail(const std::string& operation, absl::Status status) {
    absl::MutexLock lock(&mu_);
    failures_[operation] = std::move(status);
  }
  size_t calls() {
    absl::MutexLock lock(&mu_);
    return calls_.size();
  }
  std::vector<std::string> take_calls() {
    absl::MutexLock lock(&mu_);
    failures_.clear();
    return std::exchange(calls_, {});
  }

 private:
  absl::Status record(std::string call, const std::string& operation) {
    absl::MutexLock lock(&mu_);
    calls_.push_back(std::move(call));
    auto it = failures_.find(operation);
    return it == failures_.end() ? absl::OkStatus() : it->second;
  }
  absl::Mutex mu_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, absl::Status> failures_ ABSL_GUARDED_BY(mu_);
};

class Servicer final : public v2::StoreDaemonService::Service {
 public:
  explicit Servicer(const ReplicaMaterializationService& service) : service_(service) {}
  grpc::Status MaterializeReplica(grpc::ServerContext* context,
                                  const v2::MaterializeReplicaRequest* request,
                                  v2::MaterializeReplicaResponse* response) override {
    if (on_call) on_call(*context);
    RpcContext rpc("MaterializeReplica", context, false);
    grpc::Status status = service_.materialize_replica(rpc, *request, *response);
    absl::MutexLock lock(&mu_);
    last_ = *response;  // a failed call's reply does not travel
    return status;
  }
  v2::MaterializeReplicaResponse last() const {
    absl::MutexLock lock(&mu_);
    return last_;
  }
  void reset_last() {
    absl::MutexLock lock(&mu_);
    last_.Clear();
  }
  // Runs first in every call (set before the calls are made).
  std::function<void(const grpc::ServerContext&)> on_call;

 private:
  const ReplicaMaterializationService& service_;
  mutable absl::Mutex mu_;
  v2::MaterializeReplicaResponse last_ ABSL_GUARDED_BY(mu_);
};

class MaterializeReplicaTest : public ::testing::Test {
 protected:
  MaterializeReplicaTest() : memfd_(memfd_create("materialize_test", MFD_CLOEXEC)) {
    EXPECT_EQ(ftruncate(memfd_, 4096), 0);
  }
  ~MaterializeReplicaTest() override {
    if (server_) server_->Shutdown();
    runtime_.reset();  // drains the asynchronous loads before the tables go
    close(memfd_);
  }

  void start(bool with_disk_sources = false) {
    ReplicaMaterializationService::Deps deps;
    deps.store = &store_;
    deps.kernel_store = &kernel_;
    deps.disk_sources = with_disk_sources ? &disk_ : nullptr;
    deps.refs = &refs_;
    deps.sessions = &sessions_;
    deps.handle_leases = &leases_;
    deps.async_runtime = runtime_.get();
    deps.shutting_down = &shutting_down_;
    deps.cpu_shared_memory_enabled = true;
    deps.daemon_id = "d1";
    deps.daemon_session_id = "s1";
    deps.global_store = global_store_;
    deps.storage_path = storage_;
    deps.post_seal_view_reuse_enabled = post_seal_;
    deps.progressive_coverage_enabled = coverage_;
    deps.now = [this] { return now_; };
    deps.shared_disk_wait = &wait_;
    deps.derived_view_exports = with_exports_ ? &exports_ : nullptr;
    if (real_exports_ != nullptr) deps.derived_view_exports = real_exports_.get();
    deps.lip_manager = lip_;
    deps.session_lifecycle = lifecycle_;
    service_ = std::make_unique<ReplicaMaterializationService>(std::move(deps));
    servicer_ = std::make_unique<Servicer>(*service_);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(servicer_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  static v2::MaterializeReplicaRequest gpu_request(const std::string& uuid) {
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(kArtifact);
    request.set_replica_uuid(uuid);
    request.set_target_device_type(v2::DEVICE_TYPE_GPU);
    request.set_pid(getpid());  // the caller: this process holds the connection
    return request;
  }
  static v2::MaterializeReplicaRequest cpu_request(const std::string& uuid) {
    v2::MaterializeReplicaRequest request = gpu_request(uuid);
    request.set_target_device_type(v2::DEVICE_TYPE_CPU);
    return request;
  }
  grpc::Status call(const v2::MaterializeReplicaRequest& request,
                    v2::MaterializeReplicaResponse& response) {
    grpc::ClientContext client;
    grpc::Status status = stub_->MaterializeReplica(&client, request, &response);
    response = servicer_->last();
    return status;
  }
  // The daemon's own export manager over a store with room, its prepare budget 200 bytes; it hands
  // admissions to `runtime` (null: it admits on the releasing thread).
  void use_export_manager(std::shared_ptr<common::AsyncRuntime> runtime = nullptr) {
    export_leases_ = std::make_unique<SessionLifecycleManager>(nullptr, nullptr, nullptr, nullptr);
    auto view_store = std::make_shared<testing::FakeDerivedViewStore>();
    view_store->set_budget(1000, 0);
    DerivedViewExportManager::Options options;
    options.budget_bytes = 200;
    options.headroom_bytes = 0;
    real_exports_ = std::make_unique<DerivedViewExportManager>(view_store, export_leases_.get(),
                                                               std::move(runtime), options);
  }
  // A background load (no lease, not waited for) of one tensor on the host: its session's
  // readiness (null without a session). `deadline`, when given, is the caller's.
  std::shared_ptr<ReplicaReadySignal> submit_background(
      const std::string& uuid, const char* tensor,
      std::optional<absl::Duration> deadline = std::nullopt) {
    v2::MaterializeReplicaRequest request = cpu_request(uuid);
    request.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
    request.mutable_selection()->add_tensor_names(tensor);
    grpc::ClientContext client;
    if (deadline.has_value()) client.set_deadline(absl::ToChronoTime(absl::Now() + *deadline));
    v2::MaterializeReplicaResponse response;
    EXPECT_TRUE(stub_->MaterializeReplica(&client, request, &response).ok());
    std::optional<ReplicaSessionTable::Entry> entry = table_.find(uuid);
    EXPECT_TRUE(entry.has_value());
    return entry.has_value() ? entry->ready_signal : nullptr;
  }
  // The outcome a background load reports through its session's readiness.
  static absl::Status background_outcome(const std::shared_ptr<ReplicaReadySignal>& signal,
                                         absl::Duration bound = absl::Seconds(30)) {
    if (signal == nullptr) return absl::UnknownError("no session");
    return signal->wait_for(bound).value_or(absl::UnknownError("not ready"));
  }

  int memfd_;
  // Set before start(): the global store, the storage root, post-seal view reuse.
  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> global_store_;
  std::filesystem::path storage_;
  bool post_seal_ = false;
  bool coverage_ = false;  // progressive coverage reports (verification required)
  bool with_exports_ = false;
  // The daemon's own export manager, over a store without a memory-tier budget.
  std::unique_ptr<SessionLifecycleManager> export_leases_;
  std::unique_ptr<DerivedViewExportManager> real_exports_;
  LipManager* lip_ = nullptr;
  SessionLifecycleManager* lifecycle_ = nullptr;
  FakeDerivedViewExports exports_;
  // The shared-disk wait on a clock that each sleep advances.
  absl::Time now_ = absl::UnixEpoch();
  request_common::SharedDiskWaitEnv wait_{.now = [this] { return now_; },
                                          .sleep = [this](absl::Duration d) { now_ += d; },
                                          .jitter = [] { return 1.0; },
                                          .cancelled = {},
                                          .deadline = {}};
  testing::FakeKernelStore kernel_;
  FakeRequestStore store_{kernel_, memfd_};
  FakeDiskSources disk_;
  testing::FakeUseLeases use_leases_;
  LifecycleKernel lifecycle_kernel_{"d1", [] { return absl::Now(); }};
  HandleLeaseRegistry leases_{&kernel_.exports(), &use_leases_, &lifecycle_kernel_, {}};
  RefTracker refs_;
  ReplicaSessionTable table_{absl::Seconds(60)};
  VerificationTracker tracker_;
  SessionsService sessions_{&table_, &tracker_, nullptr, nullptr, absl::Seconds(60)};
  std::atomic<bool> shutting_down_{false};
  std::unique_ptr<common::AsyncRuntime> runtime_ = std::make_unique<common::AsyncRuntime>(
      common::AsyncRuntime::Options{.cpu_threads = 2, .blocking_threads = 2, .name = "test"});
  std::unique_ptr<ReplicaMaterializationService> service_;
  std::unique_ptr<Servicer> servicer_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

TEST_F(MaterializeReplicaTest, GpuReplicaIsExportedWithItsDescriptorsInByteOrder) {
  start();
  v2::MaterializeReplicaRequest request = gpu_request("u1");
  request.set_export_policy(static_cast<v2::ExportPolicy>(0));
  request.set_pinned_allocation_timeout_ms(-5);  // no caller limit
  v2::MaterializeReplicaResponse response;
  grpc::Status status = call(request, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  EXPECT_EQ(response.artifact_id(), kArtifact);
  EXPECT_EQ(response.mem_handle().cuda_ipc_handle().size(), 64u);
  EXPECT_EQ(response.mem_handle().lease_token().size(), 32u);
  EXPECT_EQ(response.canonical_index_bytes(), kIndex);
  // A load from disk without a view index of its own describes the artifact's index.
  EXPECT_EQ(response.view_index_bytes(), kIndex);
  EXPECT_NE(response.generation(), 0u);
  ASSERT_EQ(response.payloads_size(), 2);
  EXPECT_EQ(response.payloads(0).name(), "b");
  EXPECT_EQ(response.payloads(0).buffer_offset(), 0u);
  EXPECT_EQ(response.payloads(1).name(), "a");
  EXPECT_EQ(response.payloads(1).buffer_offset(), 100u);
  EXPECT_EQ(response.ticket().replica_uuid(), "u1");
  EXPECT_FALSE(response.resolved_selection().selection_hash().empty());

  ASSERT_EQ(store_.loads().size(), 1u);
  const FakeRequestStore::Load load = store_.loads()[0];
  EXPECT_EQ(load.mode, MaterializeMode::kAuto);
  EXPECT_EQ(load.hints.export_policy, 1);
  EXPECT_EQ(load.hints.source_locality, 1);  // no disk source, no locality asked for
  EXPECT_EQ(load.hints.request_budget_ms, 600000);
  EXPECT_EQ(load.hints.pinned_allocation_timeout_ms, 0);
  EXPECT_FALSE(load.hints.variant.has_value());
  EXPECT_EQ(refs_.holders(store::loading::ReplicaKey{kArtifact, std::nullopt, load.target, 0}),
            std::vector<int32_t>{getpid()});
  EXPECT_EQ(tracker_.terminal_result("u1")->first, VerificationTracker::kPassed);

  // Export policies 2 and 3 pass unchanged.
  for (int policy : {2, 3}) {
    request.set_export_policy(static_cast<v2::ExportPolicy>(policy));
    request.set_replica_uuid("");
    ASSERT_TRUE(call(request, response).ok());
    EXPECT_EQ(store_.loads().back().hints.export_policy, policy);
  }
}

TEST_F(MaterializeReplicaTest, HostReplicaIsExportedAsAMemfdLease) {
  start();
  store_.set_verified(false);
  v2::MaterializeReplicaResponse response;
  ASSERT_TRUE(call(cpu_request("h1"), response).ok());
  EXPECT_EQ(response.mem_handle().cpu_memfd().size_bytes(), 108u);
  absl::StatusOr<HandleLeaseRegistry::CpuMemfdDescriptor> memfd =
      leases_.lookup_cpu_memfd(response.mem_handle().lease_token());
  ASSERT_TRUE(memfd.ok()) << memfd.status();
  EXPECT_EQ(memfd->size_bytes, 108u);
  // Nothing checked these bytes: no verification ran.
  EXPECT_EQ(tracker_.terminal_result("h1")->first, VerificationTracker::kNotVerified);
}

// A load asked to verify whose bytes the engine did not check is no verified coverage: the
// report that would announce it VERIFIED to other daemons is skipped.
TEST_F(MaterializeReplicaTest, OnlyCheckedBytesAreOfferedAsVerifiedCoverage) {
  coverage_ = true;
  start();
  const std::string skipped =
      absl::StrCat("Skipping progressive coverage report because verification is not known for ",
                   kArtifact);
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "not checked");
    store_.set_verified(checked);
    common::memory::testing::LogCapture log(1);
    v2::MaterializeReplicaResponse response;
    ASSERT_TRUE(call(cpu_request(checked ? "v2" : "v1"), response).ok());
    EXPECT_EQ(log.count(skipped), checked ? 0 : 1);
  }
}

// Where the load goes and whether a view's data hash is wanted, as the request says them: a
// named GPU whatever the device type, host memory for CPU, GPU 0 for every other type; the hash
// unless the request turns it off.
TEST_F(MaterializeReplicaTest, TheTargetAndTheViewHashFollowTheRequest) {
  start();
  struct Case {
    const char* name;
    std::string device_uuid;
    v2::DeviceType type;
    std::optional<bool> need_view_data_hash;
    DeviceKey::Kind want_kind;
    int want_ordinal;
    bool want_hash;
  };
  // A UUID names its GPU whatever the type says; it must be one this daemon registered.
  store::replica::GpuUuidRegistry& gpus = store::replica::GpuUuidRegistry::instance();
  if (gpus.gpu_location(1).uuid.empty()) gpus.register_device(1, "GPU-named-by-request");
  const std::string named = gpus.gpu_location(1).uuid;
  const Case cases[] = {
      {"uuid_over_cpu", named, v2::DEVICE_TYPE_CPU, std::nullopt, DeviceKey::Kind::kGpu, 1, true},
      {"cpu", "", v2::DEVICE_TYPE_CPU, false, DeviceKey::Kind::kCpu, -1, false},
      {"unspecified_is_gpu_0", "", v2::DEVICE_TYPE_UNSPECIFIED, true, DeviceKey::Kind::kGpu, 0,
       true},
      {"disk_is_gpu_0", "", v2::DEVICE_TYPE_DISK, false, DeviceKey::Kind::kGpu, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeReplicaRequest request = gpu_request(absl::StrCat("target-", n++));
    request.set_device_uuid(c.device_uuid);
    request.set_target_device_type(c.type);
    if (c.need_view_data_hash.has_value()) {
      request.set_need_view_data_hash(*c.need_view_data_hash);
    }
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = call(request, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    const FakeRequestStore::Load load = store_.loads().back();
    EXPECT_EQ(load.target.kind, c.want_kind);
    EXPECT_EQ(load.target.device_id, c.want_ordinal);
    EXPECT_EQ(load.target.uuid,
              c.device_uuid.empty() && c.want_kind == DeviceKey::Kind::kGpu
                  ? store::replica::GpuUuidRegistry::instance().gpu_location(0).uuid
                  : c.device_uuid);
    EXPECT_EQ(load.hints.need_view_data_hash, c.want_hash);
  }
}

TEST_F(MaterializeReplicaTest, RefusalsAndWhichOnesMarkTheReplyFailed) {
  start();
  static constexpr char kRefuted[] =
      "ARTIFACT_ID_MISMATCH: data_multihash does not match loaded data; the files of /models/m "
      "changed since its import: import it again";
  struct Case {
    const char* name;
    std::function<void(v2::MaterializeReplicaRequest&)> edit;
    std::function<void()> arrange;
    grpc::StatusCode code;
    const char* message;
    bool failed;
    bool warned = false;  // only the operator can mend it
    std::string logged_uuid = "";  // the log line's replica_uuid when not the case's name
    std::string logged_artifact = "";  // the log line's artifact_id when not the request's
  };
  const std::string long_uuid(1025, 'u');
  const std::string long_artifact(1025, 'a');
  const Case cases[] = {
      // A ticket keeps its id for its life: one past the bound is refused before anything else,
      // and its log line carries its first bytes only.
      {"long_replica_uuid", [&](auto& r) { r.set_replica_uuid(long_uuid); }, [] {},
       grpc::StatusCode::INVALID_ARGUMENT, "replica_uuid is longer than 1024 bytes", true, false,
       absl::StrCat(long_uuid.substr(0, 64), "...(1025 bytes)")},
      // Looked up, logged and kept alike, the artifact id is bounded alike.
      {"long_artifact_id", [&](auto& r) { r.mutable_selection()->set_artifact_id(long_artifact); },
       [] {}, grpc::StatusCode::INVALID_ARGUMENT, "selection.artifact_id is longer than 1024 bytes",
       true, false, "", absl::StrCat(long_artifact.substr(0, 64), "...(1025 bytes)")},
      {"no_artifact", [](auto& r) { r.mutable_selection()->clear_artifact_id(); }, [] {},
       grpc::StatusCode::INVALID_ARGUMENT, "selection.artifact_id is required", false},
      {"duplicate_names",
       [](auto& r) {
         r.mutable_selection()->add_tensor_names("a");
         r.mutable_selection()->add_tensor_names("a");
       },
       [] {}, grpc::StatusCode::INVALID_ARGUMENT, nullptr, false},
      {"cpu_without_pid",
       [](auto& r) {
         r.set_target_device_type(v2::DEVICE_TYPE_CPU);
         r.set_pid(0);
       },
       [] {}, grpc::StatusCode::INVALID_ARGUMENT, "pid is required for CPU handle leases", true},
      {"no_lease_waiting",
       [](auto& r) {
         r.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
         r.set_wait_for_completion(true);
       },
       [] {}, grpc::StatusCode::INVALID_ARGUMENT,
       "lease_mode=NO_LEASE requires wait_for_completion=false", true},
      {"serving_check_without_manifest",
       [](auto& r) { r.mutable_serving_artifact_policy()->set_require_manifest(true); }, [] {},
       grpc::StatusCode::INTERNAL,
       "serving artifact is missing manifest tensor referenced by serving_manifest_ref: "
       "__marrowgate_meta__.manifest_json",
       true},
      {"stable_room",
       [](auto& r) {
         r.set_target_device_type(v2::DEVICE_TYPE_CPU);
         r.set_size_bytes(1000);
       },
       [this] { store_.set_budget({.stable_total_bytes = 999, .stable_used_bytes = 5}); },
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Insufficient stable bytes: requested=1000 used=5 total=999; the request is larger than "
       "the stable host tier: raise engine.memory_tiers.stable_bytes",
       true, true},
      {"load_failure", [](auto&) {}, [this] { store_.fail_loads(absl::NotFoundError("gone")); },
       grpc::StatusCode::NOT_FOUND, "gone", true},
      {"shutting_down", [](auto&) {}, [this] { shutting_down_ = true; },
       grpc::StatusCode::UNAVAILABLE, "daemon is shutting down", true},
      // As after a restart: the daemon no longer knows the artifact it imported.
      {"unknown_index", [](auto&) {},
       [this] { store_.set_index(absl::NotFoundError("local canonical index not found")); },
       grpc::StatusCode::NOT_FOUND,
       "local canonical index not found; an artifact imported before the daemon restarted is "
       "known no more: import its directory again",
       false},
      // The files changed under their import: only the operator can mend it.
      {"refuted_directory", [](auto&) {},
       [this] { store_.fail_loads(absl::DataLossError(kRefuted)); }, grpc::StatusCode::INTERNAL,
       kRefuted, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    c.edit(request);
    v2::MaterializeReplicaResponse response;
    grpc::Status status;
    const size_t loads_before = store_.loads().size();
    {
      common::memory::testing::LogCapture log;
      status = call(request, response);
      // Every refusal, whichever step made it, is logged once with what the request named; one
      // that only the operator can mend (no room in the stable tier, files changed under their
      // import: the line names the directory) is a warning.
      const std::string line = absl::StrCat(
          c.code == grpc::StatusCode::RESOURCE_EXHAUSTED ? "materialize_replica refused"
                                                         : "materialize_replica failed",
          " artifact_id=",
          c.logged_artifact.empty() ? request.selection().artifact_id() : c.logged_artifact,
          " replica_uuid=", c.logged_uuid.empty() ? c.name : c.logged_uuid, " status=");
      EXPECT_EQ(log.count_at(c.warned ? google::GLOG_WARNING : google::GLOG_INFO, line), 1)
          << log.text();
      if (c.message != nullptr) {
        EXPECT_EQ(log.count(c.message), 1) << log.text();
      }
      EXPECT_EQ(log.count("materialize_replica refused") + log.count("materialize_replica failed"),
                1)
          << log.text();
    }
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.message != nullptr) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(response.status() == v2::MATERIALIZE_REPLICA_STATUS_FAILED, c.failed);
    EXPECT_FALSE(table_.find(request.replica_uuid()).has_value());
    // A request refused as invalid loads nothing.
    if (c.code == grpc::StatusCode::INVALID_ARGUMENT) {
      EXPECT_EQ(store_.loads().size(), loads_before);
    }
    store_.fail_loads(absl::OkStatus());
    store_.set_budget({.stable_total_bytes = 1ull << 40});
    store_.set_index(std::string(kIndex));
    shutting_down_ = false;
  }
}

TEST_F(MaterializeReplicaTest, FailedExportLeavesNoSession) {
  start();
  store_.drop_regions();
  v2::MaterializeReplicaResponse response;
  grpc::Status status = call(cpu_request("x"), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "CPU memfd handle unavailable for replica");
  EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
  EXPECT_FALSE(table_.find("x").has_value());
  EXPECT_EQ(kernel_.unload_calls(), 1);
}

TEST_F(MaterializeReplicaTest, NoLeaseSubsetOnTheHostLoadsInTheBackground) {
  start();
  v2::MaterializeReplicaRequest request = cpu_request("bg");
  request.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
  request.mutable_selection()->add_tensor_names("a");
  v2::MaterializeReplicaResponse response;
  ASSERT_TRUE(call(request, response).ok());
  EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_UNSPECIFIED);
  EXPECT_FALSE(response.has_mem_handle());
  EXPECT_FALSE(response.view_index_bytes().empty());  // the subset's own index
  ASSERT_EQ(response.payloads_size(), 1);
  EXPECT_EQ(response.payloads(0).name(), "a");
  EXPECT_EQ(response.payloads(0).buffer_offset(), 0u);

  std::optional<ReplicaSessionTable::Entry> entry = table_.find("bg");
  ASSERT_TRUE(entry.has_value());
  ASSERT_NE(entry->ready_signal, nullptr);
  EXPECT_TRUE(
      entry->ready_signal->wait_for(absl::Seconds(30)).value_or(absl::UnknownError("")).ok());
  ASSERT_EQ(store_.loads().size(), 1u);
  EXPECT_TRUE(store_.loads()[0].hints.variant.has_value());
  EXPECT_TRUE(absl::StartsWith(*entry->key.view_id, "subset:"));
  // The background road does not check the bytes.
  EXPECT_TRUE(
      common::testing::eventually([&] { return tracker_.terminal_result("bg").has_value(); }));
  EXPECT_EQ(tracker_.terminal_result("bg")->first, VerificationTracker::kNotVerified);

  // A failed background load is the session's outcome, not the call's.
  store_.fail_loads(absl::ResourceExhaustedError("no room"));
  request.set_replica_uuid("bg2");
  ASSERT_TRUE(call(request, response).ok());
  entry = table_.find("bg2");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->ready_signal->wait_for(absl::Seconds(30))->message(), "no room");

  // The whole artifact is never loaded in the background.
  store_.fail_loads(absl::OkStatus());
  request.set_replica_uuid("whole");
  request.mutable_selection()->clear_tensor_names();
  ASSERT_TRUE(call(request, response).ok());
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  EXPECT_FALSE(response.has_mem_handle());
}

TEST_F(MaterializeReplicaTest, DiskDescriptorRules) {
  start(/*with_disk_sources=*/true);
  disk_.resolution.disk_path = "/models/m";
  struct Case {
    const char* name;
    bool descriptor;
    bool safetensors;
    std::optional<std::string> recorded_data_multihash;
    std::optional<std::string> descriptor_id;
    grpc::StatusCode code;
    const char* message;
    // When it loads: the multihash the load must match (none: not checked).
    std::optional<std::string> expected_multihash;
    const char* bound_id = nullptr;  // the id the path resolves to; none: the request's
  };
  const Case cases[] = {
      {"descriptor", true, true, std::nullopt, std::nullopt, grpc::StatusCode::OK, "",
       "descriptor-hash"},
      {"safetensors_without_descriptor", false, true, std::nullopt, std::nullopt,
       grpc::StatusCode::OK, "", std::nullopt},
      {"other_format_without_descriptor", false, false, std::nullopt, std::nullopt,
       grpc::StatusCode::FAILED_PRECONDITION,
       "artifact_descriptor.json required when verify_checksums=true", std::nullopt},
      // What a local import recorded is no descriptor: only the two formats below go on
      // without one, and the load is still held to the multihash the import recorded.
      {"local_import_without_descriptor", false, false, "recorded-hash", std::nullopt,
       grpc::StatusCode::FAILED_PRECONDITION,
       "artifact_descriptor.json required when verify_checksums=true", std::nullopt},
      {"safetensors_local_import_without_descriptor", false, true, "recorded-hash",
       std::nullopt, grpc::StatusCode::OK, "", "recorded-hash"},
      {"mounted_source_without_descriptor", false, false, std::nullopt, std::nullopt,
       grpc::StatusCode::OK, "", std::nullopt, "msa1:mounted:source"},
      {"descriptor_names_another_id", true, true, std::nullopt, "mi2:other:id",
       grpc::StatusCode::FAILED_PRECONDITION,
       "artifact_id mismatch between request and artifact_descriptor.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.description = {};
    disk_.description.descriptor_present = c.descriptor;
    disk_.description.safetensors = c.safetensors;
    disk_.description.descriptor_artifact_id = c.descriptor_id;
    disk_.description.record.canonical_index_json = kIndex;
    if (c.descriptor) disk_.description.record.data_multihash = "descriptor-hash";
    disk_.resolution.local_import.reset();
    disk_.resolution.bound_artifact_id.reset();
    if (c.bound_id != nullptr) disk_.resolution.bound_artifact_id = c.bound_id;
    if (c.recorded_data_multihash.has_value()) {
      disk_.resolution.local_import = ResolvedDiskRecord{};
      disk_.resolution.local_import->data_multihash = c.recorded_data_multihash;
    }
    const size_t loads_before = store_.loads().size();
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(gpu_request(c.name), response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(response.disk_path(), "/models/m");
    if (!status.ok()) {
      EXPECT_EQ(store_.loads().size(), loads_before);
      continue;
    }
    const FakeRequestStore::Load load = store_.loads().back();
    ASSERT_TRUE(load.disk_source.has_value());
    EXPECT_EQ(load.disk_source->path, "/models/m");
    EXPECT_EQ(load.hints.source_locality, 2);
    ASSERT_TRUE(load.hints.resolved_disk.has_value());
    EXPECT_EQ(load.hints.resolved_disk->data_multihash, c.expected_multihash);
    // Verification stays asked for only where a descriptor is there to check against.
    EXPECT_EQ(load.hints.verify_checksums, c.descriptor);
  }
}

// A GPU request for an artifact another process leases in place on another GPU is answered with a
// copy of the whole leased artifact, also when it names tensors: the descriptors place each tensor
// where the copy holds it, and the bytes there are the leased tensor's.
TEST_F(MaterializeReplicaTest, ALeaseInPlaceCopyIsDescribedAsTheWholeArtifact) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto lip_store = std::make_shared<testing::FakeLipStore>(64 * 1024);
  RegionRegistry regions{RegionRegistry::Options{}};
  LipManager lip(lip_store, &regions);
  testing::DeviceBuffer leased(108, 5, /*device=*/1);
  LipLease lease;
  lease.registration_id = "reg-1";
  lease.artifact_id = kArtifact;
  lease.device_id = 1;
  lease.owner_pid = getpid();
  lease.total_size = 108;
  lease.canonical_index_json = kIndex;
  lease.segments = {{"s", 0, 0, 108}};
  lease.storages = {{"s", 1, leased.handle, 108, "", 0}};
  ASSERT_TRUE(lip.register_lease("reg-1", {kArtifact, "", 1}, lease).ok());
  lip_ = &lip;
  start();
  struct Case {
    const char* name;
    std::vector<std::string> tensors;
    std::vector<std::pair<std::string, uint64_t>> payloads;  // name, offset in the copy
  };
  const Case cases[] = {
      {"whole", {}, {{"b", 0}, {"a", 100}}},
      {"subset", {"a"}, {{"a", 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    for (const std::string& t : c.tensors) request.mutable_selection()->add_tensor_names(t);
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA);
    EXPECT_TRUE(store_.loads().empty());
    absl::StatusOr<cuda::IpcMapping> copy =
        cuda::IpcMapping::open(response.mem_handle().cuda_ipc_handle(), 0);
    ASSERT_TRUE(copy.ok()) << copy.status();
    std::string bytes(108, '\0');
    ASSERT_TRUE(
        cuda::memcpy(bytes.data(), copy->get(), bytes.size(), cuda::cudaMemcpyDeviceToHost).ok());
    ASSERT_EQ(response.payloads_size(), static_cast<int>(c.payloads.size()));
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      const v2::TensorPayloadDescriptor& d = response.payloads(static_cast<int>(i));
      EXPECT_EQ(d.name(), c.payloads[i].first);
      EXPECT_EQ(d.buffer_offset(), c.payloads[i].second);
      ASSERT_LE(d.buffer_offset() + d.byte_length(), bytes.size());
      EXPECT_EQ(bytes.substr(d.buffer_offset(), d.byte_length()),
                leased.text().substr(c.payloads[i].second, d.byte_length()));
    }
  }
}

// A whole-artifact GPU request on the device a client leases the artifact on is refused (and
// marked failed); a directory whose metadata knows no tensors cannot serve a subset (refused,
// not marked failed).
TEST_F(MaterializeReplicaTest, SameDeviceLeasesAndByteOnlySourcesAreRefused) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto lip_store = std::make_shared<testing::FakeLipStore>(64 * 1024);
  RegionRegistry regions{RegionRegistry::Options{}};
  LipManager lip(lip_store, &regions);
  testing::DeviceBuffer leased(108, 5, /*device=*/0);
  LipLease lease;
  lease.registration_id = "reg-0";
  lease.artifact_id = kArtifact;
  lease.device_id = 0;
  lease.owner_pid = getpid();
  lease.total_size = 108;
  lease.canonical_index_json = kIndex;
  lease.segments = {{"s", 0, 0, 108}};
  lease.storages = {{"s", 0, leased.handle, 108, "", 0}};
  ASSERT_TRUE(lip.register_lease("reg-0", {kArtifact, "", 0}, lease).ok());
  lip_ = &lip;
  start(/*with_disk_sources=*/true);

  v2::MaterializeReplicaResponse response;
  grpc::Status status = call(gpu_request("same-device"), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
  EXPECT_EQ(status.error_message(), "lease_in_place not supported for same device_id consumers");
  EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
  EXPECT_TRUE(store_.loads().empty());
  ASSERT_TRUE(lip.revoke("reg-0").ok());

  disk_.resolution.disk_path = "/models/m";
  disk_.description = {};
  disk_.description.descriptor_present = true;
  disk_.description.tensor_aware = false;
  disk_.description.record.canonical_index_json = kIndex;
  v2::MaterializeReplicaRequest subset = gpu_request("byte-only");
  subset.mutable_selection()->add_tensor_names("a");
  status = call(subset, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
  EXPECT_EQ(status.error_message(), "selection/view requires tensor-aware mounted-source metadata");
  EXPECT_NE(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
  EXPECT_TRUE(store_.loads().empty());

}

// A "cgid:" binding whose target is empty leaves no artifact to route by: without a directory
// nothing can be planned and a view id cannot be routed (neither marks the reply failed); a
// directory is planned over but the realization plan still needs an artifact, and that refusal
// does mark it. Nothing is loaded.
TEST_F(MaterializeReplicaTest, ABindingToNoArtifactIsRefusedBeforeTheLoad) {
  start(/*with_disk_sources=*/true);
  struct Case {
    const char* name;
    bool on_disk;
    const char* view_id;
    const char* message;
    bool failed;
  };
  const Case cases[] = {
      {"no_directory", false, "",
       "selection requires artifact_id or disk_path for canonical planning", false},
      {"view_id", true, "v1", "selection.view_id requires artifact_id for routing", false},
      {"directory", true, "", "resolved_artifact_id is required for controller realization plan",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.resolution = {};
    disk_.resolution.requested_artifact_id = "cgid:unbound";
    disk_.resolution.bound_artifact_id = "";
    if (c.on_disk) disk_.resolution.disk_path = "/models/m";
    disk_.description = {};
    disk_.description.descriptor_present = true;
    disk_.description.record.canonical_index_json = kIndex;
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    request.mutable_selection()->set_artifact_id("cgid:unbound");
    request.mutable_selection()->set_view_id(c.view_id);
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(response.status() == v2::MATERIALIZE_REPLICA_STATUS_FAILED, c.failed);
    EXPECT_TRUE(store_.loads().empty());
  }
}

// A selection's view_id names a view whose spec the store's view metadata holds; the id must be
// that spec's own id, and a spec that leaves the artifact as it is is no view.
TEST_F(MaterializeReplicaTest, AViewIdResolvesThroughItsMetadata) {
  start();
  const std::string narrow =
      R"({"tensors": {"b": {"ops": [{"type": "narrow", "dim": 0, "start": 0, "length": 10}]}}})";
  // No ops over an index already in name order: the artifact as it is.
  const std::string whole = R"({"tensors": {}})";
  const std::string name_ordered =
      R"({"a": [0, 8, [2], [1], "torch.float32", 0], "b": [8, 100, [50], [1], "torch.float16", 0]})";
  absl::StatusOr<store::materialization::view::ViewOpsByTensor> ops =
      store::materialization::view::parse_view_spec_ops(narrow);
  ASSERT_TRUE(ops.ok()) << ops.status();
  absl::StatusOr<std::string> narrow_id = compute_view_id(view_ops_to_view_spec(*ops), kIndex);
  ASSERT_TRUE(narrow_id.ok()) << narrow_id.status();
  struct Case {
    const char* name;
    std::optional<std::string> stored_spec;
    std::string view_id;
    bool with_spec;  // the selection also carries the narrow spec itself
    std::string index;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"its_own_id", narrow, *narrow_id, false, kIndex, grpc::StatusCode::OK, ""},
      {"another_id", narrow, "v-other", false, kIndex, grpc::StatusCode::INVALID_ARGUMENT,
       "selection.view_id does not match selection.view_spec"},
      {"spec_of_another_view", std::nullopt, "v-other", true, kIndex,
       grpc::StatusCode::INVALID_ARGUMENT, "selection.view_id does not match selection.view_spec"},
      {"identity_view", whole, "v-whole", false, name_ordered, grpc::StatusCode::INVALID_ARGUMENT,
       "selection.view_id requires a non-identity view spec or tensor_names subset"},
      {"unknown_view", std::nullopt, "v-gone", false, kIndex, grpc::StatusCode::NOT_FOUND,
       "view not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.set_view_spec(c.stored_spec);
    store_.set_index(c.index);
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    request.mutable_selection()->set_view_id(c.view_id);
    if (c.with_spec) *request.mutable_selection()->mutable_view_spec() = view_ops_to_view_spec(*ops);
    const size_t before = store_.loads().size();
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    // Selection and view refusals do not mark the reply failed.
    EXPECT_NE(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
    if (!status.ok()) {
      EXPECT_EQ(store_.loads().size(), before);
      continue;
    }
    const FakeRequestStore::Load load = store_.loads().back();
    ASSERT_TRUE(load.hints.variant.has_value());
    EXPECT_EQ(load.hints.variant->view_id, *narrow_id);
    ASSERT_TRUE(load.hints.variant->cached_plan.has_value());
    EXPECT_EQ(load.hints.variant->cached_plan->total_bytes, 28u);  // "b" narrowed to 20 bytes, "a"
  }
}

// Who transforms a view: the placement says, and without one the client takes a transpose (the
// daemon still narrows). The load's variant carries the answer.
TEST_F(MaterializeReplicaTest, TheViewTransformIsLeftToTheClientAsThePlacementSays) {
  start();
  namespace view = store::materialization::view;
  store_.set_index(R"({"w": [0, 24, [2, 3], [3, 1], "torch.float32", 0]})");
  const view::ViewOpsByTensor narrow = {{"w", {view::make_narrow_op(1, 0, 2)}}};
  const view::ViewOpsByTensor transpose = {{"w", {view::make_transpose_op(0, 1)}}};
  struct Case {
    const char* name;
    v2::TransformPlacement placement;
    const view::ViewOpsByTensor* ops;
    bool client_transforms;
  };
  const Case cases[] = {
      {"unspecified_narrow", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, &narrow, false},
      {"unspecified_transpose", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, &transpose, true},
      {"server_transpose", v2::TRANSFORM_PLACEMENT_SERVER, &transpose, false},
      {"client_narrow", v2::TRANSFORM_PLACEMENT_CLIENT, &narrow, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    *request.mutable_selection()->mutable_view_spec() = view_ops_to_view_spec(*c.ops);
    request.set_placement(c.placement);
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    const FakeRequestStore::Load load = store_.loads().back();
    ASSERT_TRUE(load.hints.variant.has_value());
    EXPECT_EQ(load.hints.variant->skip_view_transform, c.client_transforms);
  }
}

// The index a request plans over: the artifact's directory for an artifact the source registry
// names (a mounted source or a local import), the engine's for a managed copy of a connected
// global store. Only the directory's index holds "c".
TEST_F(MaterializeReplicaTest, TheDirectoryIsTheIndexAuthorityOfARegisteredSource) {
  start(/*with_disk_sources=*/true);
  constexpr char kDiskIndex[] = R"({"c": [0, 16, [4], [1], "torch.float32", 0]})";
  struct Case {
    const char* name;
    bool source_entry;
    bool connected;
    bool on_disk;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"mounted_source", true, true, true, grpc::StatusCode::OK, ""},
      {"local_import_without_global_store", true, false, true, grpc::StatusCode::OK, ""},
      {"source_without_its_directory", true, true, false, grpc::StatusCode::FAILED_PRECONDITION,
       "disk source path required for disk-authoritative canonical index"},
      {"managed_copy", false, true, true, grpc::StatusCode::INVALID_ARGUMENT,
       "View subset references unknown tensor: c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.resolution = {};
    disk_.resolution.source_entry_present = c.source_entry;
    disk_.resolution.global_store_connected = c.connected;
    if (c.on_disk) disk_.resolution.disk_path = "/models/m";
    disk_.description = {};
    disk_.description.descriptor_present = true;
    disk_.description.record.canonical_index_json = kDiskIndex;
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    request.mutable_selection()->add_tensor_names("c");
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    if (!status.ok()) continue;
    ASSERT_EQ(response.payloads_size(), 1);
    EXPECT_EQ(response.payloads(0).name(), "c");
    EXPECT_EQ(store_.loads().back().hints.variant->canonical_index_json, kDiskIndex);
  }
}

// A "cgid:" id bound to the "mi2:" artifact its assembly was sealed into: a NOT_FOUND load of the
// artifact is retried under the assembly's id only when the store says its views are reusable.
TEST_F(MaterializeReplicaTest, PostSealViewReuseRetriesUnderTheAssemblysId) {
  global_store_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  post_seal_ = true;
  start(/*with_disk_sources=*/true);
  disk_.resolution.requested_artifact_id = "cgid:assembly";
  disk_.resolution.bound_artifact_id = kArtifact;
  disk_.resolution.global_store_connected = true;
  // A layout of the sealed artifact replicates "w" under proof schema "p1".
  layout::v1::LayoutSpec spec;
  spec.set_index_multihash("index");
  spec.set_proof_schema_version("p1");
  (*spec.mutable_tensors())["w"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  absl::StatusOr<std::string> layout = global_store_->put_layout_spec(spec, "", "");
  ASSERT_TRUE(layout.ok());
  ASSERT_TRUE(global_store_->attach_layout_to_artifact(kArtifact, *layout).ok());
  struct Case {
    const char* name;
    absl::Status load;          // the first load's failure
    std::optional<bool> match;  // the proof comparison's answer
    grpc::StatusCode code;
    std::vector<std::string> loaded;  // the artifact ids loaded, in order
  };
  const Case cases[] = {
      {"reusable",
       absl::NotFoundError("no such replica"),
       true,
       grpc::StatusCode::OK,
       {kArtifact, "cgid:assembly"}},
      {"commitments_differ",
       absl::NotFoundError("no such replica"),
       false,
       grpc::StatusCode::NOT_FOUND,
       {kArtifact}},
      {"other_failure",
       absl::UnavailableError("store busy"),
       true,
       grpc::StatusCode::UNAVAILABLE,
       {kArtifact}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.fail_artifact(kArtifact, c.load);
    gsv1::CheckProofCommitmentsMatchResponse reply;
    reply.set_status(gsv1::STATUS_OK);
    reply.set_match(c.match.value_or(false));
    global_store_->set_reply("check_proof_commitments_match", reply);
    const size_t before = store_.loads().size();
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(gpu_request(c.name), response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (!status.ok()) {
      EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
    }
    std::vector<std::string> loaded;
    for (size_t i = before; i < store_.loads().size(); ++i) {
      loaded.push_back(store_.loads()[i].hints.artifact_id);
    }
    EXPECT_EQ(loaded, c.loaded);
  }
  // A failed check ends the request.
  global_store_->fail_next(absl::InternalError("layouts unavailable"));
  store_.fail_artifact(kArtifact, absl::NotFoundError("no such replica"));
  v2::MaterializeReplicaResponse response;
  EXPECT_EQ(call(gpu_request("check_fails"), response).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
}

// A view of a sealed assembly has its metadata under the assembly's id: a view id not found under
// the artifact is looked up there when the store says the assembly's views are reusable, and
// refused when it says they are not or cannot be asked.
TEST_F(MaterializeReplicaTest, AViewOfASealedAssemblyIsFoundUnderTheAssemblysId) {
  global_store_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  post_seal_ = true;
  start(/*with_disk_sources=*/true);
  disk_.resolution.requested_artifact_id = "cgid:assembly";
  disk_.resolution.bound_artifact_id = kArtifact;
  disk_.resolution.global_store_connected = true;
  layout::v1::LayoutSpec spec;
  spec.set_index_multihash("index");
  spec.set_proof_schema_version("p1");
  (*spec.mutable_tensors())["b"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  absl::StatusOr<std::string> layout = global_store_->put_layout_spec(spec, "", "");
  ASSERT_TRUE(layout.ok());
  ASSERT_TRUE(global_store_->attach_layout_to_artifact(kArtifact, *layout).ok());
  const std::string narrow =
      R"({"tensors": {"b": {"ops": [{"type": "narrow", "dim": 0, "start": 0, "length": 10}]}}})";
  absl::StatusOr<store::materialization::view::ViewOpsByTensor> ops =
      store::materialization::view::parse_view_spec_ops(narrow);
  ASSERT_TRUE(ops.ok()) << ops.status();
  absl::StatusOr<std::string> view_id = compute_view_id(view_ops_to_view_spec(*ops), kIndex);
  ASSERT_TRUE(view_id.ok()) << view_id.status();
  store_.set_view_spec(narrow, "cgid:assembly");
  struct Case {
    const char* name;
    bool connected;
    bool match;  // the proof comparison's answer
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"reusable", true, true, grpc::StatusCode::OK, ""},
      {"commitments_differ", true, false, grpc::StatusCode::NOT_FOUND, "view not found"},
      {"store_away", false, true, grpc::StatusCode::FAILED_PRECONDITION,
       "GlobalStoreClient not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global_store_->set_connected(c.connected);
    gsv1::CheckProofCommitmentsMatchResponse reply;
    reply.set_status(gsv1::STATUS_OK);
    reply.set_match(c.match);
    global_store_->set_reply("check_proof_commitments_match", reply);
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    request.mutable_selection()->set_view_id(*view_id);
    const size_t before = store_.loads().size();
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    if (!status.ok()) {
      EXPECT_EQ(store_.loads().size(), before);
      continue;
    }
    ASSERT_GT(store_.loads().size(), before);
    const FakeRequestStore::Load load = store_.loads().back();
    ASSERT_TRUE(load.hints.variant.has_value());
    EXPECT_EQ(load.hints.variant->view_id, *view_id);
  }
}

// A failed load of a request that may wait for the shared disk loads again from the managed copy
// once the global store lists one for this cluster; the copy must carry a descriptor naming the
// artifact.
TEST_F(MaterializeReplicaTest, AFailedLoadWaitsForTheManagedSharedDiskCopy) {
  global_store_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  storage_ = std::filesystem::canonical(store::loader::testing::make_test_dir("shared-disk"));
  std::filesystem::create_directories(storage_ / "clusters/fake-cluster/objects/m");
  start(/*with_disk_sources=*/true);
  ASSERT_TRUE(global_store_
                  ->upsert_artifact_disk_location(kArtifact, "fake-cluster", "m",
                                                  gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  struct Case {
    const char* name;
    uint32_t wait_ms;
    bool descriptor;
    std::optional<std::string> descriptor_id;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no_wait", 0, true, std::nullopt, grpc::StatusCode::NOT_FOUND, "no such replica"},
      {"managed_copy", 100, true, std::string(kArtifact), grpc::StatusCode::OK, ""},
      {"copy_without_descriptor", 100, false, std::nullopt, grpc::StatusCode::FAILED_PRECONDITION,
       "artifact_descriptor.json required for managed shared-disk loads"},
      {"copy_of_another_artifact", 100, true, std::string("mi2:other:id"),
       grpc::StatusCode::FAILED_PRECONDITION,
       "artifact_id mismatch between request and artifact_descriptor.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.fail_loads(absl::NotFoundError("no such replica"));
    disk_.description = {};
    disk_.description.descriptor_present = c.descriptor;
    disk_.description.descriptor_artifact_id = c.descriptor_id;
    disk_.description.record.canonical_index_json = kIndex;
    disk_.description.record.total_size_bytes = 108;
    // The copy is there once the wait begins; only the first load fails.
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    request.set_wait_for_shared_disk_ms(c.wait_ms);
    wait_.cancelled = [this] {
      store_.fail_loads(absl::OkStatus());
      return false;
    };
    const size_t before = store_.loads().size();
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    if (!status.ok()) {
      EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
      EXPECT_EQ(store_.loads().size(), before + 1);
      continue;
    }
    EXPECT_EQ(response.disk_path(), (storage_ / "clusters/fake-cluster/objects/m").string());
    ASSERT_EQ(store_.loads().size(), before + 2);
    const FakeRequestStore::Load retry = store_.loads().back();
    ASSERT_TRUE(retry.disk_source.has_value());
    EXPECT_EQ(retry.disk_source->path, storage_ / "clusters/fake-cluster/objects/m");
    EXPECT_TRUE(retry.disk_source->content_addressed);
    EXPECT_EQ(retry.disk_source->expected_size_bytes, 108u);
    EXPECT_EQ(retry.hints.source_preference, store::loading::SourcePreference::kPreferDisk);
    EXPECT_FALSE(retry.hints.allow_p2p);
    EXPECT_EQ(retry.hints.source_locality, 2);
    EXPECT_TRUE(retry.hints.resolved_disk.has_value());
  }
}

// The load's time budget is what is left of the caller's deadline when the service plans the load:
// ten minutes without a deadline, one millisecond for less than one. A deadline that has passed
// ends the call before any load starts (a budget of 0 would mean "no limit" downstream). The wait
// for the shared disk counts whole milliseconds only: with less than one left it gives up without
// asking the global store.
TEST_F(MaterializeReplicaTest, TheLoadsBudgetIsWhatIsLeftOfTheCallersDeadline) {
  global_store_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  storage_ = store::loader::testing::make_test_dir("budget");
  start();
  constexpr char kNotReady[] = "managed shared-disk location not ready before deadline";
  constexpr char kExhausted[] = "wait_for_shared_disk budget exhausted (RPC deadline)";
  constexpr char kPassed[] = "MaterializeReplica request deadline already exceeded";
  struct Case {
    const char* name;
    // Of the deadline as the service reads it (none: no deadline), half a millisecond off whole
    // ones: the server's deadline is read through a clock conversion that moves it by nanoseconds.
    std::optional<absl::Duration> left;
    int64_t budget_ms;  // of the load; -1: no load starts
    const char* message;
    bool asks_for_locations;
  };
  const Case cases[] = {
      {"no_deadline", std::nullopt, 600000, kNotReady, true},
      {"an_hour", absl::Hours(1) + absl::Microseconds(500), 3600000, kNotReady, true},
      {"whole_milliseconds", absl::Microseconds(2500900), 2500, kNotReady, true},
      {"under_a_millisecond", absl::Microseconds(400), 1, kExhausted, false},
      {"passed", -absl::Milliseconds(5), -1, kPassed, false},
  };
  store_.fail_loads(absl::NotFoundError("no such replica"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicer_->on_call = [this, &c](const grpc::ServerContext& context) {
      if (c.left.has_value()) now_ = absl::FromChrono(context.deadline()) - *c.left;
    };
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    request.set_wait_for_shared_disk_ms(100);
    grpc::ClientContext client;
    if (c.left.has_value()) {
      client.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    }
    const size_t loads_before = store_.loads().size();
    const std::vector<std::string> calls_before = global_store_->calls();
    v2::MaterializeReplicaResponse response;
    grpc::Status status = stub_->MaterializeReplica(&client, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(servicer_->last().status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
    if (c.budget_ms < 0) {
      EXPECT_EQ(store_.loads().size(), loads_before);
    } else {
      ASSERT_EQ(store_.loads().size(), loads_before + 1);
      const MaterializeHints hints = store_.loads().back().hints;  // loads() answers a copy
      EXPECT_EQ(hints.request_budget_ms, c.budget_ms);
      EXPECT_EQ(hints.transport_wait_timeout_ms, c.budget_ms);
    }
    const std::vector<std::string> calls = global_store_->calls();
    const bool asked = std::find(calls.begin() + calls_before.size(), calls.end(),
                                 "list_artifact_disk_locations") != calls.end();
    EXPECT_EQ(asked, c.asks_for_locations);
  }
}

// A background load for a derived-view export reserves 1.5 times the view's bytes and commits the
// reservation once loaded; every failure gives the reservation and the prepare budget back.
TEST_F(MaterializeReplicaTest, ADerivedViewExportReservesItsBytesInTheBackground) {
  with_exports_ = true;
  start();
  struct Case {
    const char* name;
    const char* uuid;
    std::vector<std::string> tensors;
    const char* failing;  // the export operation that fails, or ""
    bool load_fails;
    std::vector<std::string> calls;
    bool loads;
  };
  const Case cases[] = {
      {"committed",
       "derived-view-export:t1",
       {"a"},
       "",
       false,
       {"reserve 12", "acquire 12", "commit", "release 12"},
       true},
      {"load_fails",
       "derived-view-export:t2",
       {"a"},
       "",
       true,
       {"reserve 12", "acquire 12", "cancel", "release 12"},
       true},
      {"reserve_fails", "derived-view-export:t3", {"a"}, "reserve", false, {"reserve 12"}, false},
      {"budget_wait_fails",
       "derived-view-export:t4",
       {"a"},
       "acquire",
       false,
       {"reserve 12", "acquire 12", "cancel"},
       false},
      {"commit_fails",
       "derived-view-export:t5",
       {"a"},
       "commit",
       false,
       {"reserve 12", "acquire 12", "commit", "cancel", "release 12"},
       true},
      {"bare_prefix",
       "derived-view-export:",
       {"a"},
       "",
       false,
       {"reserve 12", "acquire 12", "commit", "release 12"},
       true},
      {"not_an_export", "derived-view-expor", {"a"}, "", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.failing != '\0') exports_.fail(c.failing, absl::ResourceExhaustedError("no budget"));
    store_.fail_loads(c.load_fails ? absl::UnavailableError("load failed") : absl::OkStatus());
    v2::MaterializeReplicaRequest request = cpu_request(c.uuid);
    request.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
    for (const std::string& t : c.tensors) request.mutable_selection()->add_tensor_names(t);
    const size_t before = store_.loads().size();
    v2::MaterializeReplicaResponse response;
    ASSERT_TRUE(call(request, response).ok());
    std::optional<ReplicaSessionTable::Entry> entry = table_.find(c.uuid);
    ASSERT_TRUE(entry.has_value());
    std::optional<absl::Status> outcome = entry->ready_signal->wait_for(absl::Seconds(30));
    ASSERT_TRUE(outcome.has_value());
    const bool ok = *c.failing == '\0' && !c.load_fails;
    EXPECT_EQ(outcome->ok(), ok) << *outcome;
    // The budget is given back just after the signal is set.
    EXPECT_TRUE(common::testing::eventually([&] { return exports_.calls() >= c.calls.size(); }));
    EXPECT_EQ(exports_.take_calls(), c.calls);
    EXPECT_EQ(store_.loads().size(), before + (c.loads ? 1 : 0));
  }
}

// Over the daemon's export manager, on a host without a memory-tier budget: the reservation is
// recorded, so the commit after the load makes the export Active (its use and TTL leases).
TEST_F(MaterializeReplicaTest, ADerivedViewExportIsCommittedWithoutAMemoryTierBudget) {
  export_leases_ = std::make_unique<SessionLifecycleManager>(nullptr, nullptr, nullptr, nullptr);
  real_exports_ = std::make_unique<DerivedViewExportManager>(
      std::make_shared<testing::FakeDerivedViewStore>(), export_leases_.get(), nullptr,
      DerivedViewExportManager::Options{});
  start();
  v2::MaterializeReplicaRequest request = cpu_request("derived-view-export:budgetless");
  request.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
  request.mutable_selection()->add_tensor_names("a");
  v2::MaterializeReplicaResponse response;
  ASSERT_TRUE(call(request, response).ok());
  std::optional<ReplicaSessionTable::Entry> entry = table_.find(request.replica_uuid());
  ASSERT_TRUE(entry.has_value());
  std::optional<absl::Status> outcome = entry->ready_signal->wait_for(absl::Seconds(30));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok()) << *outcome;
  EXPECT_EQ(export_leases_->lease_count(), 2u);
}

// Background loads of derived-view exports that wait for prepare budget hold no thread of the CPU
// executor meanwhile (it also pumps the loads of whoever holds the budget): the executor keeps
// running work, the loads go on once the budget is given back, and a wait ends at the caller's
// deadline.
TEST_F(MaterializeReplicaTest, DerivedViewExportsWaitForPrepareBudgetWithoutAThread) {
  use_export_manager();
  start();
  // Preparation elsewhere holds the whole budget.
  absl::Status held = absl::UnknownError("not admitted");
  real_exports_->acquire_prepare_budget(200, absl::InfiniteFuture(),
                                        [&](absl::Status s) { held = s; });
  ASSERT_TRUE(held.ok()) << held;
  // Each export names one tensor: "a" reserves 12 bytes, "b" 150.
  auto submit = [&](const std::string& uuid, const char* tensor, absl::Duration deadline) {
    return submit_background(uuid, tensor, deadline);
  };
  auto outcome = [](const std::shared_ptr<ReplicaReadySignal>& signal) {
    return background_outcome(signal);
  };
  // Waiting is queued with an operation lease for its deadline.
  auto queued = [&](size_t waiting) {
    return common::testing::eventually([&] { return export_leases_->lease_count() == waiting; });
  };

  // A wait ends once the caller's deadline passed, its reservation cancelled.
  std::shared_ptr<ReplicaReadySignal> late =
      submit("derived-view-export:late", "a", absl::Minutes(1));
  ASSERT_TRUE(queued(1));
  export_leases_->expire_due(absl::Now() + absl::Minutes(2));
  EXPECT_TRUE(absl::IsDeadlineExceeded(outcome(late))) << outcome(late);
  EXPECT_EQ(export_leases_->lease_count(), 0u);

  // As many waiting exports as the executor has threads (the first one's reservation of "a" is
  // free again), and the executor still runs work.
  std::shared_ptr<ReplicaReadySignal> first =
      submit("derived-view-export:first", "a", absl::Minutes(5));
  std::shared_ptr<ReplicaReadySignal> second =
      submit("derived-view-export:second", "b", absl::Minutes(5));
  ASSERT_TRUE(queued(2));
  auto probe = std::make_shared<absl::Notification>();
  runtime_->cpu_executor()->add([probe] { probe->Notify(); });
  EXPECT_TRUE(probe->WaitForNotificationWithTimeout(absl::Seconds(10)));
  const size_t loads = store_.loads().size();
  real_exports_->release_prepare_budget(200);
  EXPECT_TRUE(outcome(first).ok()) << outcome(first);
  EXPECT_TRUE(outcome(second).ok()) << outcome(second);
  EXPECT_EQ(store_.loads().size(), loads + 2);
  EXPECT_TRUE(
      common::testing::eventually([&] { return real_exports_->pending_prepare_bytes() == 0; }));
}

// A background load waits for its producers, which run on the runtime's CPU pool: as many loads at
// once as the pool has threads all complete, whether they start at once or when the
// prepare-budget gate admits them (on a thread of that pool).
TEST_F(MaterializeReplicaTest, BackgroundLoadsLeaveTheCpuThreadsTheirLoadsNeed) {
  // The gate hands its admissions to the runtime the loads run on.
  use_export_manager(
      std::shared_ptr<common::AsyncRuntime>(std::shared_ptr<void>(), runtime_.get()));
  now_ = absl::Now();  // the budget gate's deadline is on the real clock
  start();
  constexpr int kThreads = 2;  // the fixture runtime's CPU pool
  std::atomic<int> begun{0};
  // Every load needs a task on the CPU pool, once as many loads as the pool has threads wait.
  store_.on_load = [&] {
    const int mine = ++begun;
    const int awaited = (mine + kThreads - 1) / kThreads * kThreads;
    if (!common::testing::eventually([&] { return begun.load() >= awaited; })) {
      return absl::DeadlineExceededError("the other loads never began");
    }
    auto produced = std::make_shared<absl::Notification>();
    runtime_->cpu_executor()->add([produced] { produced->Notify(); });
    if (!produced->WaitForNotificationWithTimeout(absl::Seconds(10))) {
      return absl::DeadlineExceededError("the load's CPU task never ran");
    }
    return absl::OkStatus();
  };
  auto outcome = [](const std::shared_ptr<ReplicaReadySignal>& signal) {
    return background_outcome(signal, absl::Seconds(60));
  };

  std::vector<std::shared_ptr<ReplicaReadySignal>> at_once = {submit_background("plain-a", "a"),
                                                              submit_background("plain-b", "b")};
  for (const auto& signal : at_once) EXPECT_TRUE(outcome(signal).ok()) << outcome(signal);

  // Exports that wait for the budget another preparation holds, admitted together.
  absl::Status held = absl::UnknownError("not admitted");
  real_exports_->acquire_prepare_budget(200, absl::InfiniteFuture(),
                                        [&](absl::Status s) { held = s; });
  ASSERT_TRUE(held.ok()) << held;
  std::vector<std::shared_ptr<ReplicaReadySignal>> admitted = {
      submit_background("derived-view-export:a", "a"),
      submit_background("derived-view-export:b", "b")};
  ASSERT_TRUE(
      common::testing::eventually([&] { return export_leases_->lease_count() == kThreads; }));
  real_exports_->release_prepare_budget(200);
  for (const auto& signal : admitted) EXPECT_TRUE(outcome(signal).ok()) << outcome(signal);
  EXPECT_EQ(store_.loads().size(), 4u);
  EXPECT_TRUE(
      common::testing::eventually([&] { return real_exports_->pending_prepare_bytes() == 0; }));

  // An admission that comes once the service has gone still ends its job, on the gate's thread.
  store_.on_load = nullptr;
  real_exports_->acquire_prepare_budget(200, absl::InfiniteFuture(),
                                        [&](absl::Status s) { held = s; });
  ASSERT_TRUE(held.ok()) << held;
  const size_t leases = export_leases_->lease_count();  // of the exports committed above
  std::shared_ptr<ReplicaReadySignal> late = submit_background("derived-view-export:late", "a");
  ASSERT_TRUE(
      common::testing::eventually([&] { return export_leases_->lease_count() == leases + 1; }));
  service_.reset();
  real_exports_->release_prepare_budget(200);
  EXPECT_TRUE(outcome(late).ok()) << outcome(late);
  EXPECT_EQ(store_.loads().size(), 5u);
  // The manager goes before the runtime it does not own, once no task can use it.
  ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  real_exports_.reset();
}

// The global store calls made for a request end with it: a group realization whose begin call the
// store never answers ends when the caller's deadline passes or the caller cancels, and the
// reply is FAILED (a call without the caller's options would wait for the store forever).
TEST_F(MaterializeReplicaTest, GlobalStoreCallsEndWithTheCallersDeadlineOrCancellation) {
  global_store_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  start();
  global_store_->set_stalled(true);
  v2::MaterializeReplicaRequest request = gpu_request("grp");
  v2::GroupRealizationOptions* group = request.mutable_group_realization();
  group->set_enabled(true);
  group->mutable_version()->mutable_key_reference()->set_key("model");
  group->mutable_version()->mutable_key_reference()->set_namespace_("ns");
  group->mutable_group()->set_group_kind("shards");
  group->mutable_group()->set_group_id("llama");
  group->mutable_group()->set_epoch(1);
  group->mutable_group()->set_total_parts(1);
  group->mutable_group()->set_part_id("p0");
  group->mutable_group()->add_required_part_ids("p0");
  for (const bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    grpc::ClientContext client;
    if (by_deadline)
      client.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    v2::MaterializeReplicaResponse response;
    grpc::Status status;
    std::thread caller([&] { status = stub_->MaterializeReplica(&client, request, &response); });
    if (!by_deadline) {
      EXPECT_TRUE(common::testing::eventually([&] { return global_store_->stalled_calls() == 1; }));
      client.TryCancel();
    }
    caller.join();
    if (by_deadline) {
      // The service gives up at the deadline too: its CANCELLED answer may reach the client before
      // the client's own deadline does.
      EXPECT_TRUE(status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                  status.error_code() == grpc::StatusCode::CANCELLED)
          << status.error_code() << " " << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
    }
    // The store call gave up although the store is still stalled, and the service answered.
    EXPECT_TRUE(common::testing::eventually([&] {
      return global_store_->stalled_calls() == 0 &&
             servicer_->last().status() == v2::MATERIALIZE_REPLICA_STATUS_FAILED;
    }));
    EXPECT_TRUE(store_.loads().empty());
    servicer_->reset_last();
  }
  global_store_->set_stalled(false);
}

constexpr char kServingW[] = R"("w": [0, 12, [2, 3], [3, 1], "torch.float16", 0])";

// A valid manifest of an index holding `w`, and the index with its carrier after `w`.
struct ServingArtifact {
  std::string manifest;
  std::string index;
};
ServingArtifact serving_artifact() {
  const std::string schema_text =
      "marrowgate.representation.tensor_schema.v1\n"
      R"({"tensors":[{"dtype":"torch.float16","element_size":2,"name":"w","shape":[2,3],"stride":[3,1]}]})";
  ServingArtifact out;
  out.manifest = absl::StrCat(
      R"({"schema_version": 1, "artifact_kind": "serving", "framework_name": "f",)",
      R"( "adapter_version": "1", "serving_abi_version": "1", "representation_contract_hash": "rch",)",
      R"( "serving_build_digest": "sbd", "canonical_tensor_count": 1, "builder_mode": "m",)",
      R"( "build_pipeline_version": "1", "serving_manifest_ref": "tensor:__marrowgate_meta__.manifest_json",)",
      R"( "tensor_schema_hash": ")",
      common::encode_multihash(common::sha256(schema_text.data(), schema_text.size())), R"("})");
  out.index =
      absl::StrCat("{", kServingW, R"(, "__marrowgate_meta__.manifest_json": [16, )",
                   out.manifest.size(), ", [", out.manifest.size(), R"(], [1], "torch.uint8", 0]})");
  return out;
}

// A serving artifact carries its manifest as a uint8 tensor; the manifest is read through a host
// view of that tensor alone (or from a partitioned directory in place) and must agree with the
// index and the request's policy before a handle is handed out.
TEST_F(MaterializeReplicaTest, ServingArtifactsAreHandedOutOnlyWhenTheirManifestChecks) {
  start(/*with_disk_sources=*/true);
  const std::string w = kServingW;
  const ServingArtifact serving = serving_artifact();
  const std::string& manifest = serving.manifest;
  const std::string& serving_index = serving.index;
  std::string other_kind = manifest;
  other_kind.replace(other_kind.find("\"serving\""), 9, "\"Serving\"");
  const std::filesystem::path partitioned = store::loader::testing::make_test_dir("serving-dir");
  {
    std::ofstream data(partitioned / "tensor.data", std::ios::binary);
    data << std::string(16, '\0') << manifest;
  }
  struct Case {
    const char* name;
    std::string index;
    std::string host_bytes;
    const char* expected_digest;  // "" for no policy
    bool partitioned_dir;
    grpc::StatusCode code;
    const char* message;
    size_t loads;  // the replica's, then the manifest view's
  };
  const Case cases[] = {
      {"checked", serving_index, manifest, "sbd", false, grpc::StatusCode::OK, "", 2},
      {"other_lineage", serving_index, manifest, "other", false,
       grpc::StatusCode::FAILED_PRECONDITION,
       "serving artifact manifest serving_build_digest does not match the expected lineage", 2},
      {"short_view", serving_index, manifest.substr(0, 10), "sbd", false,
       grpc::StatusCode::INTERNAL, "serving manifest compact view returned a short read", 2},
      // Without a policy the manifest is still checked.
      {"unasked_but_broken", serving_index, other_kind, "", false,
       grpc::StatusCode::FAILED_PRECONDITION,
       "serving artifact manifest artifact_kind must be 'serving'", 2},
      {"partitioned_directory", serving_index, "", "sbd", true, grpc::StatusCode::OK, "", 1},
      // A plain artifact is not judged by the serving check: a dtype outside its table is fine.
      {"plain", absl::StrCat("{", w, R"(, "e": [16, 1, [1], [1], "torch.float8_e8m0fnu", 0]})"), "",
       "", false, grpc::StatusCode::OK, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.set_index(c.index);
    store_.set_host_bytes(c.host_bytes);
    disk_.resolution = {};
    disk_.description = {};
    if (c.partitioned_dir) {
      disk_.resolution.disk_path = partitioned.string();
      disk_.description.descriptor_present = true;
      disk_.description.record.canonical_index_json = c.index;
      disk_.description.record.has_safetensors = false;
    }
    v2::MaterializeReplicaRequest request = gpu_request(c.name);
    if (*c.expected_digest != '\0') {
      request.mutable_serving_artifact_policy()->set_expected_serving_build_digest(
          c.expected_digest);
    }
    const size_t before = store_.loads().size();
    v2::MaterializeReplicaResponse response;
    grpc::Status status = call(request, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.message != nullptr) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(table_.find(c.name).has_value(), status.ok());
    if (!status.ok()) {
      EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_FAILED);
    }
    const std::vector<FakeRequestStore::Load> loads = store_.loads();
    ASSERT_EQ(loads.size(), before + c.loads);
    if (c.loads == 2) {
      const FakeRequestStore::Load& view = loads.back();
      EXPECT_EQ(view.target.kind, DeviceKey::Kind::kCpu);
      ASSERT_TRUE(view.hints.variant.has_value());
      EXPECT_TRUE(absl::StartsWith(view.hints.variant->view_id.value_or(""), "subset:"));
      ASSERT_TRUE(view.hints.variant->cached_plan.has_value());
      EXPECT_EQ(view.hints.variant->cached_plan->total_bytes, manifest.size());
    }
  }
}

// The carrier's host view serves the check only: it is unloaded once read unless another holder
// has it, and a carrier larger than a manifest may be is refused before anything is allocated.
TEST_F(MaterializeReplicaTest, TheManifestViewIsUnloadedOnceReadUnlessHeld) {
  SessionLifecycleManager lifecycle(nullptr, nullptr, nullptr, &kernel_);
  lifecycle_ = &lifecycle;
  start();
  const ServingArtifact serving = serving_artifact();
  store_.set_index(serving.index);
  store_.set_host_bytes(serving.manifest);
  v2::MaterializeReplicaRequest request = gpu_request("first");
  request.mutable_serving_artifact_policy()->set_expected_serving_build_digest("sbd");
  v2::MaterializeReplicaResponse response;
  ASSERT_TRUE(call(request, response).ok());
  std::vector<FakeRequestStore::Load> loads = store_.loads();
  ASSERT_EQ(loads.size(), 2u);
  const ReplicaKey replica{kArtifact, std::nullopt, loads[0].target, 0};
  const ReplicaKey view{kArtifact, loads[1].hints.variant->view_id, loads[1].target, 0};
  EXPECT_TRUE(kernel_.has_replica(replica));
  EXPECT_FALSE(kernel_.has_replica(view));

  // Another holder's lease keeps the view.
  absl::StatusOr<uint64_t> held = lifecycle.create_placement_lease(view, absl::ZeroDuration());
  ASSERT_TRUE(held.ok()) << held.status();
  ASSERT_TRUE(call(gpu_request("second"), response).ok());
  EXPECT_TRUE(kernel_.has_replica(view));
  lifecycle.release_lease(*held);

  const uint64_t too_big = kMaxServingManifestBytes + 1;
  store_.set_index(absl::StrCat("{", kServingW, R"(, "__marrowgate_meta__.manifest_json": [16, )",
                                too_big, ", [", too_big, R"(], [1], "torch.uint8", 0]})"));
  const size_t before = store_.loads().size();
  const grpc::Status refused = call(gpu_request("third"), response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(),
            "serving manifest tensor of 16777217 bytes exceeds the limit of 16777216 bytes");
  EXPECT_EQ(store_.loads().size(), before + 1);  // the replica's load; no view was loaded
}

}  // namespace
}  // namespace marrowgate::daemon
