// The binding calls over the kernel's real binding, handle-lease and lease-in-place tables, the
// simulated GPU and an in-memory Global Store.
#include "daemon/service/owned_bindings/owned_binding_service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/process_owner.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/store_engine.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"
#include "daemon/service/materialization/registration/registration_controller.h"
#include "daemon/service/owned_bindings/owned_binding_contribution.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/registration_manager.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "daemon/state/testing/fake_replica_exports.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/core/worker_identity.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using store::components::testing::FakeGlobalStoreClient;

// Names the one usable device of these tests. The fixture registers it at ordinal 0, so a storage
// whose device_id is left unset (0) agrees with it, and the validation test has to set device_id
// to 1 to get a mismatch.
constexpr char kUuid[] = "GPU-binding-0";

// One tensor "w" of `bytes` uint8 elements in storage "s0".
v2::CreateBindingRequest daemon_owned_request(uint64_t bytes = 4096) {
  // Builds the valid request that the refusal tables start from, so one change to it accounts for
  // one refusal. Tensor, storage and index have the same length. A caller that changes `bytes`
  // should take it from the data it will write, as written_binding() does, because seal and
  // promotion hash the allocation that this layout leads to.
  v2::CreateBindingRequest r;
  r.set_ownership(v2::BINDING_OWNERSHIP_DAEMON);
  r.set_binding_layout_id("layout-1");
  // The test process is the owner. Leases taken on the owner's behalf therefore hang on this pid,
  // which lets a test end them with use_leases_.end_pid(getpid()), and publish_with() can present
  // itself as the same owner.
  r.set_pid(getpid());
  r.set_device_uuid(kUuid);
  v2::TargetLayout* layout = r.mutable_target_layout();
  layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  v2::StorageEntry* s = layout->add_storages();
  s->set_storage_id("s0");
  s->set_storage_length(bytes);
  v2::TargetTensorOffset* o = layout->add_offsets();
  o->set_name("w");
  o->set_storage_id("s0");
  o->set_logical_length(bytes);
  // The index has to describe the same bytes as the layout. With bytes = 4096 the pieces join to
  // {"w":[0,4096,[4096],[1],"torch.uint8",0]}: the length appears once as the extent and once as
  // the single dimension, which agree because a uint8 element takes one byte.
  r.set_target_index_bytes(
      absl::StrCat(R"({"w":[0,)", bytes, R"(,[)", bytes, R"(],[1],"torch.uint8",0]})"));
  return r;
}

// Owns the tables, fakes and service that the tests share. make_service() replaces the service
// while the tables stay, so a test can create a binding under one configuration and use it under
// another. Members that are handed out by address are declared before their users: service_ comes
// after targets_ and the registries, and so is destroyed before them. Several flags are read when
// make_service() runs, and a later change to them takes effect at the next rebuild.
class OwnedBindingServiceTest : public ::testing::Test {
 protected:
  // Both settings must be in place before the first request: the device so that kUuid resolves to
  // an ordinal, the identity so that occupancies and tokens carry "daemon-a", the id that the
  // tests compare with.
  OwnedBindingServiceTest() {
    gpus_.register_device(0, kUuid);
    identity_.set_kernel_identity("daemon-a");
  }

  void SetUp() override {
    // The tests write and hash "device" memory from this process, which needs the simulated
    // backend. The fatal assertion comes before make_service(): if it fails, googletest skips the
    // test body, so no test goes on with a null service_.
    ASSERT_TRUE(cuda::is_fake_backend());
    make_service();
  }

  // Builds a new service from the fixture's present flags and pointers. Bindings, leases, sources
  // and the global store live in the fixture and carry over, whereas a flag set after this call
  // has no effect until the next one. `handle_plane` false leaves out the handle leases, which the
  // service answers with "local handle plane is disabled". `runtime` is passed on as a raw
  // pointer; without one, no promotion job can be started.
  void make_service(bool handle_plane = true, common::AsyncRuntime* runtime = nullptr) {
    OwnedBindingService::Dep dep;
    dep.async_runtime = runtime;
    dep.bindings = &bindings_;
    dep.gpu_uuids = &gpus_;
    dep.shutting_down = &shutting_down_;
    dep.worker_identity = &identity_;
    dep.global_store = store_;
    dep.handle_leases = handle_plane ? handle_leases_ : nullptr;
    dep.lip_manager = with_lip_ ? &lip_ : nullptr;
    dep.source_registry = &sources_;
    dep.use_leases = with_use_leases_ ? &use_leases_ : nullptr;
    dep.session_lifecycle = with_lifecycle_ ? &lifecycle_ : nullptr;
    dep.store_engine = store_engine_;
    dep.registration = registration_;
    binding_contribution::KeepaliveTiming timing;
    // Replaces the keepalive timer. The delay is dropped and the tick is queued until fire_ticks()
    // runs it, so renewal tests advance step by step and need no sleeping. The queue has its own
    // mutex, which allows scheduling from a thread other than the test's.
    timing.schedule = [this](absl::Duration, std::function<void()> tick) {
      absl::MutexLock lock(&ticks_mu_);
      ticks_.push_back(std::move(tick));
    };
    dep.keepalive_timing = timing;
    dep.daemon_id = daemon_id_;
    dep.daemon_session_id = session_id_;
    // The publication service is wired to the same bindings, lease-in-place manager, kernel and
    // keys as the binding service. A token minted by one can therefore be redeemed through the
    // other, and a test can count the result in kernel_. It must exist before dep.targets takes
    // its address a few lines below.
    if (with_tokens_) {
      TargetMaterializationService::Dep targets;
      targets.worker_identity = &identity_;
      targets.daemon_id = daemon_id_;
      targets.daemon_session_id = session_id_;
      targets.publish.binding_registry = &bindings_;
      targets.publish.lip_manager = &lip_;
      targets.publish.session_lifecycle = &lifecycle_;
      targets.publish.lifecycle_kernel = &kernel_;
      targets.publish.capability_keys = &keys_;
      // Minting a token works without this store, as the tests that leave the flag off show. The
      // flag is for tests that redeem the token and then look for the replica in the global store.
      if (publish_to_store_) targets.global_store = store_;
      targets.publish.gpu_uuid_registry = &gpus_;
      // Reading the clock doubles as an injection point. std::exchange empties during_mint_ before
      // the hook runs, so the hook fires once, and a clock reading made from inside it would find
      // nothing to run.
      targets.publish.clock = [this] {
        if (std::function<void()> hook = std::exchange(during_mint_, nullptr)) hook();
        return absl::Now();
      };
      targets_ = std::make_unique<TargetMaterializationService>(std::move(targets));
      dep.capability_keys = &keys_;
      dep.targets = targets_.get();
    }
    service_ = std::make_unique<OwnedBindingService>(std::move(dep));
  }

  // Calls a service method directly, with no server or channel between. The method is passed as a
  // member pointer, so one helper serves the different request and response types. The context
  // belongs to no real connection and has no peer, and so the calls that demand a local peer
  // refuse here.
  template <typename Req, typename Resp>
  grpc::Status call(grpc::Status (OwnedBindingService::*method)(RpcContext&, const Req&, Resp&),
                    const Req& request, Resp& response) {
    RpcContext rpc("Binding", &server_context_, false);
    return (service_.get()->*method)(rpc, request, response);
  }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After
  // a failed create the test goes on with whatever the response holds, so the first reported
  // failure is the one to read.
  v2::CreateBindingResponse create(const v2::CreateBindingRequest& request) {
    v2::CreateBindingResponse response;
    grpc::Status status = call(&OwnedBindingService::create_binding, request, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  // Does not judge the outcome itself. A caller that expects a refusal passes `status`, and a
  // caller that expects success uses the returned epoch, which a later freeze or seal must
  // present. Calling it changes the binding: on success it is mutable until it is frozen or
  // sealed.
  std::string begin(const std::string& id, grpc::Status* status = nullptr) {
    v2::BeginBindingUpdateRequest r;
    r.set_binding_id(id);
    v2::BeginBindingUpdateResponse out;
    grpc::Status s = call(&OwnedBindingService::begin_binding_update, r, out);
    if (status != nullptr) *status = s;
    return out.update_epoch();
  }
  // A daemon-owned binding holding `pattern`, through begin update and the given finish.
  std::string written_binding(const std::vector<uint8_t>& pattern, bool seal) {
    // The order matters: begin yields the epoch that the finishing call needs, and the bytes must
    // be in the allocation before that call, since seal hashes them. The layout takes its size
    // from the pattern, so the hash covers the pattern exactly.
    const std::string id = create(daemon_owned_request(pattern.size())).binding_id();
    const std::string epoch = begin(id);
    {
      // Stands in for a client writing through its mapped handle. The block ends the lock before
      // the finishing call, which works on the same record; absl::Mutex is not reentrant, so
      // holding it across the call could deadlock.
      BindingRegistry::RecordHandle r = record(id);
      absl::MutexLock lock(&r->mu);
      EXPECT_TRUE(cuda::memcpy(r->device_allocation->device_ptr, pattern.data(), pattern.size(),
                               cuda::cudaMemcpyHostToDevice)
                      .ok());
    }
    grpc::Status status;
    // The two finishes leave different values behind. Seal mints an identity from the bytes and
    // gives a verified value; freeze installs a local value whose verification is still pending.
    // Tests choose according to whether promotion should find an identity or has to compute one.
    if (seal) {
      v2::SealBindingRequest r;
      r.set_binding_id(id);
      r.set_update_epoch(epoch);
      v2::SealBindingResponse out;
      status = call(&OwnedBindingService::seal_binding, r, out);
    } else {
      v2::FreezeBindingCurrentValueRequest r;
      r.set_binding_id(id);
      r.set_update_epoch(epoch);
      v2::FreezeBindingCurrentValueResponse out;
      status = call(&OwnedBindingService::freeze_binding_current_value, r, out);
    }
    EXPECT_TRUE(status.ok()) << status.error_message();
    return id;
  }
  // Takes a snapshot under the record's lock. Callers hold one from before a call and one from
  // after it and compare them without locking. record() is used inside, so the binding must exist.
  v2::BindingValue value_of(const std::string& id) {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    v2::BindingValue v;
    owned_binding::to_binding_value(*r, v);
    return v;
  }
  // Names the value that the binding holds at this moment, so the call passes the check for a
  // stale value id. The test of stale and missing ids builds its requests by hand for that reason.
  grpc::Status promote(const std::string& id, v2::PromoteBindingCurrentValueResponse& out) {
    v2::PromoteBindingCurrentValueRequest r;
    r.set_binding_id(id);
    r.set_binding_value_id(value_of(id).binding_value_id());
    return call(&OwnedBindingService::promote_binding_current_value, r, out);
  }
  // Looks in the lease-in-place table for the artifact. The promotion and publication tests take a
  // hit as the sign that a registration stands for those bytes, and a miss as the sign that it was
  // taken down.
  bool lease_held(const std::string& artifact_id) {
    return lip_.find_lease({artifact_id, "", 0}).has_value();
  }
  // The client's memory behind `request`'s storage: a device allocation of the layout's size,
  // named by its IPC handle; freed with the fixture.
  void name_client_memory(v2::CreateBindingRequest& request) {
    // The allocation is 4096 bytes whatever the request says, which fits the default size of
    // daemon_owned_request(); a request of another size would need a matching change here. A
    // failed assertion returns from this helper alone, leaving the request with the handle it had.
    void* gpu = nullptr;
    ASSERT_TRUE(cuda::set_device(0).ok());
    ASSERT_TRUE(cuda::malloc(&gpu, 4096).ok());
    // Ownership passes to the fixture before the next assertion can return, so the memory is freed
    // even if no IPC handle can be made for it.
    client_memory_.emplace_back(gpu);
    cuda::cudaIpcMemHandle_t handle{};
    ASSERT_TRUE(cuda::ipc_get_mem_handle(&handle, gpu).ok());
    request.mutable_target_layout()->mutable_storages(0)->set_cuda_ipc_handle(
        std::string(reinterpret_cast<const char*>(&handle), sizeof(handle)));
  }
  // PublishTargetReplica of the canonical byte space with `token`, as the binding's owner.
  grpc::Status publish_with(const std::string& token) {
    // Plays the client that redeems a token. It needs with_tokens_ and a make_service() after it,
    // since targets_ is null otherwise. The owner pid matches the pid that the binding requests
    // carry.
    v2::PublishTargetReplicaRequest publish;
    publish.set_binding_current_value_publication_token(token);
    publish.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
    publish.set_owner_pid(getpid());
    v2::PublishTargetReplicaResponse published;
    RpcContext rpc("PublishTargetReplica", nullptr, false);
    return targets_->publish_target_replica(rpc, publish, published);
  }

  // A store engine over `disk`'s replicas that asks the fixture's global store.
  std::unique_ptr<store::StoreEngine> engine_over(store::runtime::testing::DiskReplicas& disk) {
    // The engine borrows the pool and the runtime of `disk`. Tests therefore first rebuild the
    // service without the engine, then destroy the engine, and drain the disk last. The chunk and
    // slice sizes come from the same test helpers that the disk replicas are made with.
    store::StoreEngineOptions options;
    options.memory_pool = disk.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = store::runtime::testing::DiskReplicas::kChunk;
    options.async_runtime = disk.runtime();
    options.global_store_client = store_;
    return std::make_unique<store::StoreEngine>(options);
  }
  // value() fails hard when the binding is gone, so this is for bindings that must exist. Where
  // absence is a legitimate case, ask bindings_.find() first, as the promotion refusal test does.
  BindingRegistry::RecordHandle record(const std::string& id) { return bindings_.find(id).value(); }
  int32_t state(const std::string& id) {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    return r->state;
  }

  // Runs the pending keepalive ticks once; how many ran.
  size_t fire_ticks() {
    // The due ticks are swapped out under the lock and run after it is released. A tick may
    // schedule its successor, which takes the same mutex and would otherwise deadlock. Successors
    // land in the emptied queue and wait for the next call, so one running loop counts as 1 per
    // call and a loop that has stopped counts as 0.
    std::vector<std::function<void()>> due;
    {
      absl::MutexLock lock(&ticks_mu_);
      due.swap(ticks_);
    }
    for (auto& tick : due) tick();
    return due.size();
  }

  absl::Mutex ticks_mu_;
  std::vector<std::function<void()>> ticks_ ABSL_GUARDED_BY(ticks_mu_);
  grpc::ServerContext server_context_;
  store::replica::GpuUuidRegistry gpus_;
  WorkerIdentity identity_;
  // The service keeps a pointer to this flag, so a test can start and end a shutdown between two
  // calls without rebuilding anything.
  std::atomic<bool> shutting_down_{false};
  // One store plays several roles: it holds attempts, occupancies and operation leases, artifact
  // metadata, and replicas when publication to it is switched on. set_connected(false) makes it
  // unreachable for the tests of lost contact.
  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  testing::FakeReplicaExports exports_;
  testing::FakeUseLeases use_leases_;
  LifecycleKernel kernel_{"daemon-a", [] { return absl::Now(); }};
  // Takes the addresses of exports_, use_leases_ and kernel_, so it has to be declared after them.
  // Its leases hold bindings: releasing one may drop a closed binding from bindings_.
  HandleLeaseRegistry leases_{&exports_, &use_leases_, &kernel_, {}};
  HandleLeaseRegistry* handle_leases_ = &leases_;  // set before make_service()
  std::shared_ptr<testing::FakeLipStore> lip_store_ =
      std::make_shared<testing::FakeLipStore>(64 * 1024);
  RegionRegistry regions_{RegionRegistry::Options{}};
  LipManager lip_{lip_store_, &regions_};
  BindingRegistry bindings_;
  // Is given the lease-in-place manager and no other collaborator. The service sees it when
  // with_lifecycle_ is set, while the publication service gets it along with tokens; lease_count()
  // then tells whether a commit or publication lease was left behind.
  SessionLifecycleManager lifecycle_{nullptr, nullptr, &lip_, nullptr};
  bool with_lifecycle_ = false;                 // set before make_service()
  store::StoreEngine* store_engine_ = nullptr;  // set before make_service()
  const RegistrationController* registration_ = nullptr;  // set before make_service()
  bool with_lip_ = true;                        // set before make_service()
  bool with_use_leases_ = true;                 // set before make_service()
  std::string daemon_id_ = "daemon-a";          // the configured ids; set before make_service()
  std::string session_id_ = "session-1";
  // Tests put mounted sources in here directly and, after a seal, read back the identity that was
  // recorded on them.
  SourceRegistry sources_;
  // With tokens (set before make_service()): capability keys and a target publication service,
  // so that artifact-backed values are published and get their token.
  bool with_tokens_ = false;
  bool publish_to_store_ = false;  // with tokens: publications register in the global store
  // Shared by the two services and by the test that verifies a token itself. A token checks out
  // because signer and verifier hold the same key set.
  capability_token::CapabilityTokenKeys keys_{{1, "binding-test-secret"}, {}};
  // Runs at the publication service's next clock reading, which a mint makes while it records
  // its publication (after its snapshot of the value, before its re-check); then cleared.
  std::function<void()> during_mint_;
  // Null until make_service() runs with with_tokens_ set. The binding service holds a raw pointer
  // to it, which is why it is declared before service_ and destroyed after it.
  std::unique_ptr<TargetMaterializationService> targets_;
  std::unique_ptr<OwnedBindingService> service_;
  // Frees one device allocation at the end of its life. The declared move constructor rules out
  // copying, so two objects cannot come to own the same pointer.
  struct DeviceMemory {
    explicit DeviceMemory(void* p) : ptr(p) {}
    // Needed because the vector moves its elements when it grows. The source is left null, and so
    // its destructor does not free memory that the new element now owns.
    DeviceMemory(DeviceMemory&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
    ~DeviceMemory() {
      if (ptr != nullptr) (void)cuda::free(ptr);
    }
    void* ptr;
  };
  std::vector<DeviceMemory> client_memory_;  // name_client_memory's allocations
};

// Each row changes one valid request and expects an exact message. Where a row breaks two rules,
// the message shows which check comes first. No row may leave a binding behind, which the size
// check after the loop confirms.
TEST_F(OwnedBindingServiceTest, CreateRefusesInValidationOrder) {
  struct Case {
    const char* name;
    void (*change)(v2::CreateBindingRequest&);
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"ownership first",
       [](v2::CreateBindingRequest& r) {
         // Both fields are missing here, and the answer names ownership. If the layout id were
         // checked first, the message would be the one that the next row expects.
         r.clear_ownership();
         r.clear_binding_layout_id();
       },
       grpc::StatusCode::INVALID_ARGUMENT, "ownership is required"},
      {"no layout id", [](v2::CreateBindingRequest& r) { r.clear_binding_layout_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "binding_layout_id is required"},
      {"no offsets",
       [](v2::CreateBindingRequest& r) { r.mutable_target_layout()->clear_offsets(); },
       grpc::StatusCode::INVALID_ARGUMENT, "target_layout storages and offsets are required"},
      {"no index", [](v2::CreateBindingRequest& r) { r.clear_target_index_bytes(); },
       grpc::StatusCode::INVALID_ARGUMENT, "target_index_bytes is required"},
      {"no pid", [](v2::CreateBindingRequest& r) { r.set_pid(0); },
       grpc::StatusCode::INVALID_ARGUMENT, "pid is required"},
      {"plan without tensors",
       [](v2::CreateBindingRequest& r) { r.mutable_copy_plan()->add_entries(); },
       grpc::StatusCode::INVALID_ARGUMENT, "mapped binding requires dst_tensors"},
      {"source without selection",
       [](v2::CreateBindingRequest& r) { r.set_source_artifact_id("a"); },
       grpc::StatusCode::INVALID_ARGUMENT, "source_artifact_id requires initial_selection"},
      {"empty selection before the daemon-owned refusal",
       [](v2::CreateBindingRequest& r) { r.mutable_initial_selection(); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "initial_selection.artifact_id is required when provided"},
      {"daemon-owned with selection",
       [](v2::CreateBindingRequest& r) { r.mutable_initial_selection()->set_artifact_id("a"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "daemon-owned CreateBinding does not accept initial_selection"},
      {"storage on another device",
       [](v2::CreateBindingRequest& r) {
         // kUuid is registered at ordinal 0, so device 1 contradicts the device_uuid in the same
         // request. The refusal keeps a layout from naming memory on a GPU other than the
         // binding's.
         r.mutable_target_layout()->mutable_storages(0)->set_device_id(1);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "storage.device_id does not match device_uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts afresh for each row, so the change made by one row cannot hide or cause the refusal
    // of the next.
    v2::CreateBindingRequest request = daemon_owned_request();
    c.change(request);
    v2::CreateBindingResponse response;
    grpc::Status status = call(&OwnedBindingService::create_binding, request, response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_EQ(bindings_.size(), 0u);

  // The request is valid this time, so the refusal can come from the flag alone. UNAVAILABLE sets
  // this apart from the argument errors above.
  shutting_down_ = true;
  v2::CreateBindingResponse response;
  EXPECT_EQ(
      call(&OwnedBindingService::create_binding, daemon_owned_request(), response).error_code(),
      grpc::StatusCode::UNAVAILABLE);
  shutting_down_ = false;
  // Rebuilds without handle leases. A daemon-owned create has to hand out memory under such a
  // lease, so it is refused as a missing precondition of the daemon and not as a bad argument.
  make_service(/*handle_plane=*/false);
  grpc::Status status =
      call(&OwnedBindingService::create_binding, daemon_owned_request(), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "local handle plane is disabled (no handle leases)");
}

// A daemon-owned binding whose lease cannot be registered is closed again: nothing is left.
TEST_F(OwnedBindingServiceTest, ADaemonOwnedCreateWithoutRoomForItsLeaseLeavesNothing) {
  // With a capacity of 0 the first lease is already one too many. The request itself passes
  // validation, so the create gets as far as registering its lease and has to undo the binding it
  // made.
  HandleLeaseRegistry::Options full;
  full.capacity = 0;
  HandleLeaseRegistry no_room(&exports_, &use_leases_, &kernel_, full);
  handle_leases_ = &no_room;
  make_service();
  v2::CreateBindingResponse response;
  grpc::Status status =
      call(&OwnedBindingService::create_binding, daemon_owned_request(), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "handle lease registry capacity exceeded");
  EXPECT_EQ(bindings_.size(), 0u);
  // no_room is a local object and the service holds a pointer to it. The fixture goes back to its
  // own registry before the local goes out of scope.
  handle_leases_ = &leases_;
  make_service();
}

// The lease's release gives back the create's hold, so a closed binding then leaves the registry.
TEST_F(OwnedBindingServiceTest, DaemonOwnedBindingLivesUntilClosedAndReleased) {
  // A daemon-owned binding has two holds, its open state and the creator's handle lease, and its
  // record goes when both have ended. The two halves of the test end them in opposite orders.
  const v2::CreateBindingResponse created = create(daemon_owned_request());
  EXPECT_EQ(created.binding_id().size(), 32u);
  // A CUDA IPC handle is an opaque block of 64 bytes, carried here as raw bytes. Its length can be
  // checked where its content cannot.
  EXPECT_EQ(created.mem_handle().cuda_ipc_handle().size(), 64u);
  EXPECT_FALSE(created.mem_handle().lease_token().empty());
  // The layout describes one tensor, so the creator gets one payload, named "w". No value is
  // current yet: the memory is allocated and nobody has filled it.
  ASSERT_EQ(created.payloads_size(), 1);
  EXPECT_EQ(created.payloads(0).name(), "w");
  EXPECT_EQ(created.state(), v2::BINDING_STATE_ALLOCATED);
  EXPECT_FALSE(created.has_current_value());

  v2::CloseOwnedBindingRequest close;
  close.set_binding_id(created.binding_id());
  v2::CloseOwnedBindingResponse closed;
  ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
  EXPECT_TRUE(closed.closed());
  // Closing again is harmless while the record is still held: the binding is found, already
  // closed, and the answer is true a second time.
  ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
  EXPECT_TRUE(closed.closed());  // still held by the client's handle lease
  ASSERT_TRUE(leases_.release(created.mem_handle().lease_token()).ok());
  EXPECT_EQ(bindings_.size(), 0u);
  // Now that the lease is gone the record is gone too. Close still succeeds but answers false,
  // which tells a caller "nothing of that id here" without turning a repeated close into an error.
  ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
  EXPECT_FALSE(closed.closed());

  // The other order: the lease released first leaves the open binding in place, and its close
  // then takes it away.
  const v2::CreateBindingResponse second = create(daemon_owned_request());
  ASSERT_TRUE(leases_.release(second.mem_handle().lease_token()).ok());
  EXPECT_EQ(bindings_.size(), 1u) << "an open binding went with its lease";
  close.set_binding_id(second.binding_id());
  ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
  EXPECT_TRUE(closed.closed());
  EXPECT_EQ(bindings_.size(), 0u);
}

// Storages laid end to end may need more memory than the largest tensor end: the allocation
// covers them, so no placed storage points past the binding's memory.
TEST_F(OwnedBindingServiceTest, AllocationCoversEveryPlacedStorage) {
  // Tensor "w" ends at 1024, while "s1" holds no tensor at all. A size taken from the tensor ends
  // alone would be 1024, but the storages laid end to end need 1024 + 8192 = 9216 bytes.
  v2::CreateBindingRequest request = daemon_owned_request(1024);
  v2::StorageEntry* extra = request.mutable_target_layout()->add_storages();
  extra->set_storage_id("s1");
  extra->set_storage_length(8192);
  const v2::CreateBindingResponse created = create(request);
  BindingRegistry::RecordHandle r = record(created.binding_id());
  absl::MutexLock lock(&r->mu);
  ASSERT_NE(r->device_allocation, nullptr);
  EXPECT_GE(r->device_allocation->size, 1024u + 8192u);
}

// Walks one binding into the dirty state and a second one through a clean cycle. An epoch is the
// proof that the caller owns the update in progress, and presenting a wrong one costs the binding
// its usability.
TEST_F(OwnedBindingServiceTest, UpdateCycleStatesAndEpochs) {
  const std::string id = create(daemon_owned_request()).binding_id();
  const std::string epoch = begin(id);
  // The epoch is made of a prefix, the binding id and a counter that starts at 1. The second
  // binding below gets ":2" from its second begin, so the number counts the updates of one
  // binding.
  EXPECT_EQ(epoch, absl::StrCat("bue:", id, ":1"));
  grpc::Status status;
  // The second begin is refused without harm: the first epoch stays the valid one, and the binding
  // is still mutable for the commit check that follows.
  begin(id, &status);
  EXPECT_EQ(status.error_message(), "binding is already mutable");
  v2::CommitBindingArtifactRequest commit;
  commit.set_binding_id(id);
  commit.mutable_selection()->set_artifact_id("cgid:x");
  v2::CommitBindingArtifactResponse committed;
  EXPECT_EQ(call(&OwnedBindingService::commit_binding_artifact, commit, committed).error_message(),
            "binding is mutable");

  v2::FreezeBindingCurrentValueRequest freeze;
  freeze.set_binding_id(id);
  // A wrong epoch is more than a refusal. The bytes can no longer be trusted to belong to one
  // writer, so the binding turns dirty.
  freeze.set_update_epoch("bue:wrong");
  v2::FreezeBindingCurrentValueResponse frozen;
  EXPECT_EQ(
      call(&OwnedBindingService::freeze_binding_current_value, freeze, frozen).error_message(),
      "update_epoch mismatch");
  EXPECT_EQ(state(id), v2::BINDING_STATE_DIRTY);
  // Even the right epoch comes too late now, because the dirty binding is no longer mutable. A new
  // begin is refused as well, so this test finds no way back through the update calls.
  freeze.set_update_epoch(epoch);
  EXPECT_EQ(
      call(&OwnedBindingService::freeze_binding_current_value, freeze, frozen).error_message(),
      "binding is not mutable");
  begin(id, &status);
  EXPECT_EQ(status.error_message(), "binding is dirty");

  // A fresh binding: freeze installs a pending local value with its local serving reference.
  const std::string other = create(daemon_owned_request()).binding_id();
  freeze.set_binding_id(other);
  // begin() makes the new binding mutable and yields its epoch in the same statement. The freeze
  // request is reused, so its binding id had to be replaced first.
  freeze.set_update_epoch(begin(other));
  freeze.set_source_artifact_ref("src-1");
  ASSERT_TRUE(call(&OwnedBindingService::freeze_binding_current_value, freeze, frozen).ok());
  EXPECT_EQ(frozen.state(), v2::BINDING_STATE_READY_LOCAL);
  EXPECT_EQ(frozen.current_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_PENDING);
  EXPECT_EQ(frozen.current_value().source_artifact_ref(), "src-1");
  // The local reference spells out binding and value: "binding-local:", the binding id, a colon,
  // the value id. A reference to an older value of the same binding therefore differs in its last
  // part.
  EXPECT_EQ(frozen.current_value().local_serving_ref(),
            absl::StrCat("binding-local:", other, ":", frozen.current_value().binding_value_id()));
  // A frozen value can be replaced by a further update. The counter went from 1 to 2, so the epoch
  // of the first cycle cannot pass for that of the second.
  EXPECT_EQ(begin(other), absl::StrCat("bue:", other, ":2"));
}

// Sealing hashes the bytes the client wrote into the allocation; the minted identity's data part
// is the data multihash of those bytes.
TEST_F(OwnedBindingServiceTest, SealMintsTheIdentityOfTheWrittenBytes) {
  constexpr uint64_t kBytes = 4096;
  const std::string id = create(daemon_owned_request(kBytes)).binding_id();
  const std::string epoch = begin(id);
  std::vector<uint8_t> pattern(kBytes);
  // Gives bytes that vary with their position: 3, 10, 17 and so on, wrapping at 256, so index 37
  // holds 262 - 256 = 6. Since 7 is odd, 256 different values pass before the sequence repeats.
  // Zeroed or shifted memory would hash differently.
  for (uint64_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    // Writes through the record's own device pointer, as written_binding() does. The layout places
    // "w" at offset 0, so the first byte of the allocation is also the first byte that is hashed.
    ASSERT_TRUE(cuda::memcpy(r->device_allocation->device_ptr, pattern.data(), kBytes,
                             cuda::cudaMemcpyHostToDevice)
                    .ok());
  }
  v2::SealBindingRequest seal;
  seal.set_binding_id(id);
  seal.set_update_epoch(epoch);
  v2::SealBindingResponse sealed;
  grpc::Status status = call(&OwnedBindingService::seal_binding, seal, sealed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(sealed.state(), v2::BINDING_STATE_READY_LOCAL);
  EXPECT_EQ(sealed.current_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
  const std::string minted = sealed.current_value().serving_artifact_id();
  ASSERT_TRUE(minted.starts_with("mi2:")) << minted;
  // Computes the expected hash from the host copy, independently of the service. Only the tail of
  // the id is compared with it, as the rest of an "mi2:" id does not come from the data alone.
  const std::string data = common::compute_data_multihash(pattern.data(), kBytes).value();
  EXPECT_TRUE(minted.ends_with(absl::StrCat(":", data))) << minted << " vs " << data;
  BindingRegistry::RecordHandle r = record(id);
  absl::MutexLock lock(&r->mu);
  // The seal leaves its result on the record. A later promotion can take the identity from there:
  // the promotion test sees zero hash rounds for a sealed value.
  ASSERT_TRUE(r->commit_lease_result.has_value());
  EXPECT_EQ(r->commit_lease_result->artifact_id, minted);
}

// A seal of a value first filled from a mounted source records the minted identity on that
// source; without the lease-in-place manager nothing can be minted.
TEST_F(OwnedBindingServiceTest, SealRecordsTheMintOnItsMountedSourceAndNeedsTheLipManager) {
  constexpr char kMounted[] = "msa1:mounted-1";
  SourceRegistryEntry mounted;
  mounted.kind = kSourceMountedSource;
  // The source has to be registered before the seal, since the seal looks for this entry to record
  // the new identity on.
  sources_.upsert(kMounted, mounted);
  const std::string id = create(daemon_owned_request()).binding_id();
  {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    // Sets the field directly in place of a real fill from disk. The seal reads it to learn where
    // the value came from, which also shows up as source_artifact_ref below.
    r->source_selection.set_artifact_id(kMounted);
  }
  v2::SealBindingRequest seal;
  seal.set_binding_id(id);
  // Nothing is written between begin and seal, so the seal hashes whatever the allocation holds.
  // That is enough here, because the test compares the two places where the minted id is recorded
  // and not the id with the bytes.
  seal.set_update_epoch(begin(id));
  v2::SealBindingResponse sealed;
  ASSERT_TRUE(call(&OwnedBindingService::seal_binding, seal, sealed).ok());
  EXPECT_EQ(sealed.current_value().source_artifact_ref(), kMounted);
  const std::optional<SourceRegistryEntry> promoted = sources_.find(kMounted);
  ASSERT_TRUE(promoted.has_value());
  EXPECT_EQ(promoted->promoted_artifact_id, sealed.current_value().serving_artifact_id());
  EXPECT_EQ(promoted->promotion_origin, kPromotedByOwnedBinding);

  with_lip_ = false;
  // The rebuilt service finds the same binding, since bindings_ belongs to the fixture. What
  // changes is the missing manager, so the earlier successful seal serves as the control for this
  // refusal.
  make_service();
  seal.set_update_epoch(begin(id));
  grpc::Status refused = call(&OwnedBindingService::seal_binding, seal, sealed);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "LipManager is unavailable");
  EXPECT_EQ(state(id), v2::BINDING_STATE_MUTABLE);  // the client may seal again
}

// A client-owned binding over its own memory (one storage behind an IPC handle).
v2::CreateBindingRequest client_owned_request() {
  // Turns the daemon-owned request into its client-owned counterpart by adding a handle for the
  // storage. The 64 bytes have the right length but name no real memory. Tests that need the
  // memory opened replace them through name_client_memory().
  v2::CreateBindingRequest r = daemon_owned_request();
  r.set_ownership(v2::BINDING_OWNERSHIP_CLIENT);
  r.mutable_target_layout()->mutable_storages(0)->set_cuda_ipc_handle(std::string(64, 'h'));
  return r;
}

// An initial value of a client-owned binding over its canonical layout is published with a token
// at once; one naming a view has no canonical index to publish; a value that cannot be published
// closes the new binding again.
TEST_F(OwnedBindingServiceTest, AClientOwnedInitialValueIsPublishedWithItsToken) {
  // Covers the three outcomes of an initial value: a token, a value without a token, and a refusal
  // that must undo the create.
  with_tokens_ = true;
  make_service();
  v2::CreateBindingRequest request = client_owned_request();
  request.mutable_initial_selection()->set_artifact_id("mi2:idx:data");
  const v2::CreateBindingResponse created = create(request);
  EXPECT_EQ(created.state(), v2::BINDING_STATE_READY_ARTIFACT);
  EXPECT_EQ(created.current_value().source_artifact_id(), "mi2:idx:data");
  EXPECT_EQ(created.current_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
  // The client already has this memory, so the daemon sends neither a handle nor payloads. A
  // daemon-owned create returns both.
  EXPECT_FALSE(created.has_mem_handle());
  EXPECT_EQ(created.payloads_size(), 0);
  const std::string& token = created.binding_current_value_publication_token();
  ASSERT_FALSE(token.empty());
  {
    // The token is kept on the record as well as returned. This is the field that the mint tests
    // expect to be empty after a refused publication.
    BindingRegistry::RecordHandle r = record(created.binding_id());
    absl::MutexLock lock(&r->mu);
    EXPECT_EQ(r->publication_token, token);
  }

  v2::CreateBindingRequest view = client_owned_request();
  view.mutable_initial_selection()->set_artifact_id("cgid:src");
  // A "cgid:" source seen through a view still installs a value, but one that is known to this
  // binding alone: LOCAL_ONLY and with no token. The create succeeds, so a client must not take
  // success as a promise of a token.
  view.mutable_initial_selection()->set_view_id("tp0");
  const v2::CreateBindingResponse viewed = create(view);
  EXPECT_EQ(viewed.state(), v2::BINDING_STATE_READY_ARTIFACT);
  EXPECT_EQ(viewed.current_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY);
  EXPECT_TRUE(viewed.binding_current_value_publication_token().empty());

  // Memory the client names by no publishable source: the create closes its binding again.
  const size_t before = bindings_.size();
  common::memory::testing::LogCapture log;
  // Without the handle nothing publishable stands behind the storage, yet the request still asks
  // for an initial value. The binding exists by the time this is found out, which is why the count
  // and the log are checked next.
  request.mutable_target_layout()->mutable_storages(0)->clear_cuda_ipc_handle();
  v2::CreateBindingResponse response;
  grpc::Status refused = call(&OwnedBindingService::create_binding, request, response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(),
            "client binding target storage must reference a publishable source");
  EXPECT_EQ(bindings_.size(), before);
  // The cleanup must find the very binding that the call made. This line in the log would mean
  // that the cleanup ran against a binding that was not there.
  EXPECT_EQ(log.count("binding cleanup could not find"), 0);
}

// A record whose current value is publishable as it stands.
std::shared_ptr<BindingRegistry::Record> publishable_record() {
  // Makes a record by hand, outside bindings_, because publish_binding_current_value() takes the
  // handle itself. The refusal rows knock out one property at a time: the state, the source
  // artifact or the index bytes. The selection and the source name the same artifact, so the value
  // stands for that artifact as a whole.
  auto r = std::make_shared<BindingRegistry::Record>();
  r->binding_id = "binding-p";
  absl::MutexLock lock(&r->mu);
  r->binding_layout_id = "layout-1";
  r->owner_pid = getpid();
  r->device_uuid = kUuid;
  r->state = v2::BINDING_STATE_READY_ARTIFACT;
  r->selection.set_artifact_id("mi2:idx:data");
  r->source_artifact_id = "mi2:idx:data";
  r->value_index_bytes = daemon_owned_request().target_index_bytes();
  r->target_layout = client_owned_request().target_layout();
  // A publication is tied to this id and generation. The test of the byte space reads "value-1"
  // back out of the token's scope.
  r->binding_value_id = "value-1";
  r->seal_generation = 1;
  return r;
}

// Derives the storage plan from the same layout that publishable_record() carries, so the two
// agree on storage "s0" and its handle. value() is fine here, as the layout is known to be
// publishable.
owned_binding::BindingStoragePlan client_storage() {
  return owned_binding::bind_client_publication_storage(client_owned_request().target_layout(), 0)
      .value();
}

// Separates faults of the value, changed on the record, from faults of the daemon, set through its
// ids. Each refusal has to come before a capability is registered and before a token is stored on
// the record.
TEST_F(OwnedBindingServiceTest, PublicationRefusesValuesItCannotName) {
  struct Case {
    const char* name;
    void (*change)(BindingRegistry::Record&);
    bool no_daemon_id;  // neither the kernel nor the configuration names this daemon
    bool no_session_id;
    const char* message;
  };
  const Case cases[] = {
      {"local value",
       [](BindingRegistry::Record& r) {
         absl::MutexLock lock(&r.mu);
         r.state = v2::BINDING_STATE_READY_LOCAL;
       },
       false, false, "binding current value is not artifact-backed"},
      {"no source artifact",
       [](BindingRegistry::Record& r) {
         absl::MutexLock lock(&r.mu);
         r.source_artifact_id.clear();
       },
       false, false, "binding current value is not publishable"},
      {"no daemon id", [](BindingRegistry::Record&) {}, true, false,
       "daemon_id is required for binding current value publication"},
      {"no session id", [](BindingRegistry::Record&) {}, false, true,
       "daemon_session_id is required for binding current value publication"},
      {"no canonical index",
       [](BindingRegistry::Record& r) {
         absl::MutexLock lock(&r.mu);
         r.value_index_bytes.clear();
       },
       false, false, "binding current value canonical index is unavailable"},
  };
  with_tokens_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon id can come from the kernel identity or from the configuration. Both are emptied,
    // since with one of them left the row would not show a missing id. The ids are handed to the
    // service when it is built, hence the rebuild for each row.
    identity_.set_kernel_identity(c.no_daemon_id ? "" : "daemon-a");
    daemon_id_ = c.no_daemon_id ? "" : "daemon-a";
    session_id_ = c.no_session_id ? "" : "session-1";
    make_service();
    std::shared_ptr<BindingRegistry::Record> r = publishable_record();
    c.change(*r);
    // Counted per row and not against zero, because kernel_ lives as long as the fixture and
    // carries over from row to row.
    const size_t capabilities = kernel_.capability_count();
    absl::StatusOr<std::string> token =
        service_->publish_binding_current_value(r, client_storage(), "");
    EXPECT_EQ(token.status(), absl::FailedPreconditionError(c.message));
    EXPECT_EQ(kernel_.capability_count(), capabilities);  // nothing was published
    absl::MutexLock lock(&r->mu);
    EXPECT_TRUE(r->publication_token.empty());
  }
}

// The value is checked again after the publication is recorded: a binding closed meanwhile keeps
// no token, and the publication made for it is retired.
TEST_F(OwnedBindingServiceTest, AValueChangedDuringTheMintRetiresItsPublication) {
  with_tokens_ = true;
  make_service();
  std::shared_ptr<BindingRegistry::Record> r = publishable_record();
  const size_t capabilities = kernel_.capability_count();
  const size_t leases = lifecycle_.lease_count();
  // Runs in the middle of the mint, between the snapshot of the value and the second check.
  // Closing the record there reproduces a race in one thread, with the same outcome on each run.
  during_mint_ = [r] {
    absl::MutexLock lock(&r->mu);
    r->closed = true;
  };
  absl::StatusOr<std::string> token =
      service_->publish_binding_current_value(r, client_storage(), "");
  // The mint had already recorded its publication when it found the binding closed. The two counts
  // below are back at their earlier values, so both the capability and its lease were withdrawn.
  EXPECT_EQ(token.status(), absl::FailedPreconditionError("binding is closed"));
  EXPECT_EQ(kernel_.capability_count(), capabilities);
  EXPECT_EQ(lifecycle_.lease_count(), leases);
  {
    absl::MutexLock lock(&r->mu);
    EXPECT_TRUE(r->publication_token.empty());
    // Opens the record again for the control run. The hook cleared itself when it fired, so the
    // second mint goes undisturbed; success then shows that the closing was the one obstacle.
    r->closed = false;
  }
  // Unchanged, the same value is published and keeps its token.
  token = service_->publish_binding_current_value(r, client_storage(), "");
  ASSERT_TRUE(token.ok()) << token.status();
  EXPECT_EQ(kernel_.capability_count(), capabilities + 1);
  absl::MutexLock lock(&r->mu);
  EXPECT_EQ(r->publication_token, *token);
}

// What a token names is the byte space a reader gets: a selection naming a whole view by its id
// alone is published as the source's canonical bytes; one that picks tensors keeps its view.
TEST_F(OwnedBindingServiceTest, APublicationNamesTheByteSpaceOfItsSelection) {
  // Reads the scope back out of each token instead of trusting the service's answer. A reader
  // receives what the scope says, so a selection reduced wrongly would hand out other bytes than
  // the binding holds.
  with_tokens_ = true;
  make_service();
  // Builds the canonical selection on its own: the artifact id, a layout hash over the canonical
  // index with is_view false, and the selection hash for no view and no subset. Rows marked as
  // canonical must come out equal to it, though their records carried just an id or an id with a
  // view.
  const std::string index =
      store::loader::rebuild_canonical_index(daemon_owned_request().target_index_bytes()).value();
  common::v1::ArtifactSelection canonical;
  canonical.set_artifact_id("mi2:idx:data");
  canonical.set_logical_layout_hash(
      store::byte_artifact_identity::compute_logical_layout_hash(index, /*is_view=*/false));
  canonical.set_selection_hash(
      store::byte_artifact_identity::compute_selection_hash("", std::nullopt));
  struct Case {
    const char* name;
    void (*select)(common::v1::ArtifactSelection&);
    bool published_as_canonical;  // else as the selection itself
    common::v1::ByteSpaceKind kind;
    const char* space_id;
  };
  const Case cases[] = {
      {"the whole artifact", [](common::v1::ArtifactSelection&) {}, true,
       common::v1::BYTE_SPACE_KIND_CANONICAL, ""},
      {"a view by its id alone", [](common::v1::ArtifactSelection& s) { s.set_view_id("tp0"); },
       true, common::v1::BYTE_SPACE_KIND_CANONICAL, ""},
      {"tensors of a view",
       [](common::v1::ArtifactSelection& s) {
         s.set_view_id("tp0");
         s.add_tensor_names("w");
       },
       false, common::v1::BYTE_SPACE_KIND_VIEW, "tp0"},
      {"a subset of a view",
       [](common::v1::ArtifactSelection& s) {
         s.set_view_id("tp0");
         s.set_view_subset_hash("subset-1");
       },
       false, common::v1::BYTE_SPACE_KIND_VIEW, "tp0"},
      {"tensors without a view",
       [](common::v1::ArtifactSelection& s) { s.add_tensor_names("w"); }, false,
       common::v1::BYTE_SPACE_KIND_CANONICAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<BindingRegistry::Record> r = publishable_record();
    common::v1::ArtifactSelection selection;
    {
      absl::MutexLock lock(&r->mu);
      c.select(r->selection);
      // Copied after the row's change and under the same lock, so it is what the record holds when
      // the mint starts. Rows that keep their selection are compared with this copy.
      selection = r->selection;
    }
    absl::StatusOr<std::string> token =
        service_->publish_binding_current_value(r, client_storage(), "");
    ASSERT_TRUE(token.ok()) << token.status();
    // Verifying with the fixture's keys, the publication audience and "daemon-a" checks the token
    // the way a receiver would. Reading the scope without it would not show that the token is
    // usable.
    absl::StatusOr<common::v1::CapabilityTokenEnvelope> envelope = capability_token::verify(
        keys_, *token, common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION,
        /*enforce_expiry=*/true, "daemon-a", absl::Now());
    ASSERT_TRUE(envelope.ok()) << envelope.status();
    common::v1::BindingCurrentValuePublicationScope scope;
    ASSERT_TRUE(scope.ParseFromString(envelope->scope()));
    // Compares serialized bytes, which covers the fields of the selection without listing them. An
    // extra field on either side makes the strings differ, and the printed message then shows what
    // the token named.
    EXPECT_EQ(scope.selection().SerializeAsString(),
              (c.published_as_canonical ? canonical : selection).SerializeAsString())
        << scope.selection().DebugString();
    EXPECT_EQ(scope.byte_space().kind(), c.kind);
    EXPECT_EQ(scope.byte_space().id(), c.space_id);
    EXPECT_EQ(scope.binding_value_id(), "value-1");
  }
}

// A daemon-owned binding's commit names bytes on the client's word: it installs the value and
// answers without a publication token.
TEST_F(OwnedBindingServiceTest, CommitReplacesTheValueAndCountsGenerations) {
  // Commits twice without a begin in between: a commit replaces a value directly and needs no
  // update epoch. Each commit makes a new value id and raises the generation by one.
  const std::string id = create(daemon_owned_request()).binding_id();
  v2::CommitBindingArtifactRequest commit;
  commit.set_binding_id(id);
  commit.mutable_selection()->set_artifact_id("mi2:idx:data");
  v2::CommitBindingArtifactResponse first;
  ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, first).ok());
  EXPECT_EQ(first.state(), v2::BINDING_STATE_READY_ARTIFACT);
  EXPECT_EQ(first.current_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
  EXPECT_TRUE(first.binding_current_value_publication_token().empty());
  // The selection still names the "mi2:" artifact, but a separate "cgid:" source now stands beside
  // it. That alone turns the verification state from VERIFIED to LOCAL_ONLY.
  commit.set_source_artifact_id("cgid:other");
  v2::CommitBindingArtifactResponse second;
  ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, second).ok());
  EXPECT_NE(second.current_value().binding_value_id(), first.current_value().binding_value_id());
  EXPECT_EQ(second.current_value().seal_generation(), first.current_value().seal_generation() + 1);
  EXPECT_EQ(second.current_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY);
}

// A client-owned binding's committed value gets a publication token; once the client published it
// it cannot be replaced, and memory the daemon does not hold cannot be frozen or sealed.
TEST_F(OwnedBindingServiceTest, UpdateCallsRefuseBindingsTheyCannotChange) {
  // Prepares one binding per kind of obstacle, then runs different calls against them. A refused
  // call must leave the state and the value id as they were, so the bindings can serve several
  // rows.
  with_tokens_ = true;
  make_service();
  const std::string client = create(client_owned_request()).binding_id();
  v2::CommitBindingArtifactRequest commit;
  commit.set_binding_id(client);
  commit.mutable_selection()->set_artifact_id("mi2:idx:data");
  v2::CommitBindingArtifactResponse committed;
  ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, committed).ok());
  ASSERT_FALSE(committed.binding_current_value_publication_token().empty());
  {
    BindingRegistry::RecordHandle r = record(client);
    absl::MutexLock lock(&r->mu);
    EXPECT_EQ(r->publication_token, committed.binding_current_value_publication_token());
  }
  // The client publishes through the token.
  ASSERT_TRUE(bindings_
                  .mark_binding_current_value_published(
                      client, {client, "pub-1", committed.current_value().binding_value_id(),
                               committed.current_value().seal_generation()})
                  .ok());
  // A second client binding that holds no value and is in the middle of an update. The published
  // one cannot serve for freeze and seal, because begin is refused there and no epoch can be had.
  const std::string unpublished = create(client_owned_request()).binding_id();
  const std::string unpublished_epoch = begin(unpublished);
  const std::string closed = create(daemon_owned_request()).binding_id();
  {
    v2::CloseOwnedBindingRequest close;
    close.set_binding_id(closed);
    v2::CloseOwnedBindingResponse out;
    ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, out).ok());
    ASSERT_TRUE(out.closed());  // still held by its creator's handle lease, so still found
  }
  // A wrong epoch is the quickest way to a dirty binding. The freeze must fail for this setup to
  // work, hence the ASSERT_FALSE.
  const std::string dirty = create(daemon_owned_request()).binding_id();
  begin(dirty);
  {
    v2::FreezeBindingCurrentValueRequest freeze;
    freeze.set_binding_id(dirty);
    freeze.set_update_epoch("bue:wrong");
    v2::FreezeBindingCurrentValueResponse out;
    ASSERT_FALSE(call(&OwnedBindingService::freeze_binding_current_value, freeze, out).ok());
  }
  const std::string mutable_id = create(daemon_owned_request()).binding_id();
  const std::string epoch = begin(mutable_id);

  // Lets one table drive five calls with different request types. The loop dispatches on it; the
  // last branch, without a test of its own, is the seal.
  enum Call { kCommit, kBegin, kFreeze, kSeal, kRefill };
  struct Case {
    const char* name;
    Call rpc;
    std::string binding_id;
    std::string epoch;
    grpc::StatusCode code;
    const char* message;
  };
  // The string is a named local because the rows keep a pointer into it. It is declared before the
  // table and so outlives it.
  const std::string published = "binding current value is already published; call retire() first";
  const Case cases[] = {
      {"commit over a published value", kCommit, client, "", grpc::StatusCode::FAILED_PRECONDITION,
       published.c_str()},
      {"begin over a published value", kBegin, client, "", grpc::StatusCode::FAILED_PRECONDITION,
       published.c_str()},
      {"refill over a published value", kRefill, client, "", grpc::StatusCode::FAILED_PRECONDITION,
       published.c_str()},
      {"commit on a closed binding", kCommit, closed, "", grpc::StatusCode::FAILED_PRECONDITION,
       "binding is closed"},
      {"begin on a closed binding", kBegin, closed, "", grpc::StatusCode::FAILED_PRECONDITION,
       "binding is closed"},
      {"freeze on a closed binding", kFreeze, closed, "e", grpc::StatusCode::FAILED_PRECONDITION,
       "binding is closed"},
      {"refill of a closed binding", kRefill, closed, "", grpc::StatusCode::FAILED_PRECONDITION,
       "binding is closed"},
      {"commit on a dirty binding", kCommit, dirty, "", grpc::StatusCode::FAILED_PRECONDITION,
       "binding is dirty"},
      {"freeze without an epoch", kFreeze, mutable_id, "", grpc::StatusCode::INVALID_ARGUMENT,
       "update_epoch is required"},
      {"seal without an epoch", kSeal, mutable_id, "", grpc::StatusCode::INVALID_ARGUMENT,
       "update_epoch is required"},
      {"freeze of client memory", kFreeze, unpublished, unpublished_epoch,
       grpc::StatusCode::FAILED_PRECONDITION, "binding allocation is unavailable"},
      {"seal of client memory", kSeal, unpublished, unpublished_epoch,
       grpc::StatusCode::FAILED_PRECONDITION, "binding allocation is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are read per row, right before the call, since the rows differ in the binding they use.
    const v2::BindingValue before = value_of(c.binding_id);
    const int32_t state_before = state(c.binding_id);
    grpc::Status status;
    if (c.rpc == kCommit) {
      // Reuses the request from the setup, which still carries a complete selection. The refusal
      // is then due to the binding and not to a missing field.
      commit.set_binding_id(c.binding_id);
      status = call(&OwnedBindingService::commit_binding_artifact, commit, committed);
    } else if (c.rpc == kBegin) {
      begin(c.binding_id, &status);
    } else if (c.rpc == kFreeze) {
      v2::FreezeBindingCurrentValueRequest r;
      r.set_binding_id(c.binding_id);
      r.set_update_epoch(c.epoch);
      v2::FreezeBindingCurrentValueResponse out;
      status = call(&OwnedBindingService::freeze_binding_current_value, r, out);
    } else if (c.rpc == kRefill) {
      v2::RefillOwnedBindingRequest r;
      r.set_binding_id(c.binding_id);
      r.set_artifact_id("mi2:idx:other");
      v2::RefillOwnedBindingResponse out;
      status = call(&OwnedBindingService::refill_owned_binding, r, out);
    } else {
      v2::SealBindingRequest r;
      r.set_binding_id(c.binding_id);
      r.set_update_epoch(c.epoch);
      v2::SealBindingResponse out;
      status = call(&OwnedBindingService::seal_binding, r, out);
    }
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(state(c.binding_id), state_before);
    EXPECT_EQ(value_of(c.binding_id).binding_value_id(), before.binding_value_id());
  }
}

TEST_F(OwnedBindingServiceTest, LiveContributionsBlockReplacingTheValue) {
  // A live contribution means that an assembly relies on these bytes, so the three calls that
  // would replace them have to refuse. The binding itself is healthy, which the last step shows.
  const std::string id = create(daemon_owned_request()).binding_id();
  v2::CommitBindingArtifactRequest commit;
  commit.set_binding_id(id);
  commit.mutable_selection()->set_artifact_id("cgid:x");
  v2::CommitBindingArtifactResponse committed;
  ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, committed).ok());
  const std::string value = committed.current_value().binding_value_id();
  // An occupancy counts as live when its contributor is a listed worker, among other conditions.
  // Without this registration the two records below would not block anything.
  ASSERT_TRUE(store_
                  ->register_worker({.node_id = "node-1",
                                     .node_address = "127.0.0.1",
                                     .grpc_port = 1,
                                     .p2p_port = 2,
                                     .daemon_id = "daemon-a"})
                  .ok());
  // Two attempts on the same value show that the refusal lists the blockers and does not stop at
  // the first. They come out as "a1,a2", joined by a comma.
  for (const char* attempt : {"a1", "a2"}) {
    store::components::AssemblySlotOccupancyRecord o;
    o.attempt_id = attempt;
    o.slot_id = "__canonical_full__";
    o.binding_id = id;
    o.binding_value_id = value;
    o.contributor_daemon_id = "daemon-a";
    o.state = "accepted";
    // An hour is far beyond the length of the test, so the occupancies cannot expire and let a
    // later call through.
    o.lease_expires_at = absl::Now() + absl::Hours(1);
    ASSERT_TRUE(store_->upsert_assembly_slot_occupancy(o).ok());
  }
  grpc::Status status;
  begin(id, &status);
  EXPECT_EQ(status.error_message(), "binding value has live assembly contributions: a1,a2");
  EXPECT_EQ(call(&OwnedBindingService::commit_binding_artifact, commit, committed).error_message(),
            "binding value has live assembly contributions: a1,a2");
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:y");
  v2::RefillOwnedBindingResponse refilled;
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, refill, refilled).error_message(),
            "binding value has live assembly contributions: a1,a2");
  EXPECT_EQ(value_of(id).binding_value_id(), value);
  // With the store out of reach the same begin succeeds. The check for contributions does not hold
  // up the client's update when nobody can answer it, although the occupancies are still stored.
  store_->set_connected(false);
  EXPECT_FALSE(begin(id, &status).empty()) << status.error_message();
}

// Separates two cases. No id at all is a malformed request and an error, while an id that names
// nothing is a normal answer of false, the same that a closed and released binding gives.
TEST_F(OwnedBindingServiceTest, CloseOfAnUnknownBindingAnswersFalse) {
  v2::CloseOwnedBindingRequest close;
  v2::CloseOwnedBindingResponse closed;
  EXPECT_EQ(call(&OwnedBindingService::close_owned_binding, close, closed).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  close.set_binding_id("nope");
  ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
  EXPECT_FALSE(closed.closed());
}

// The seed shifts the whole sequence: seed 3 starts 3, 10, 17 and seed 4 starts 4, 11, 18.
// Different seeds below 256 differ in each byte and so give different identities, while the same
// size and seed give the same identity again. The tests rely on both.
std::vector<uint8_t> pattern(uint64_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
  return out;
}

// Promotion commits the bound bytes in place under the value's identity; the value keeps its id
// and generation. A sealed value reuses the seal's identity, a frozen one is hashed now.
TEST_F(OwnedBindingServiceTest, PromotionCommitsTheBoundBytesInPlace) {
  // The two rows take the two ways to an identity. The number of hash rounds tells them apart: 0
  // when the seal's result is used again, 1 when the frozen bytes are hashed during the promotion.
  struct Case {
    const char* name;
    bool seal;
    v2::IdentityMintStrategy strategy;
    uint32_t rounds;
  };
  const Case cases[] = {
      {"sealed", true, v2::IDENTITY_MINT_STRATEGY_SEAL_REUSE, 0},
      {"frozen", false, v2::IDENTITY_MINT_STRATEGY_CLOSEOUT_MINT, 1},
  };
  // Raised for each row, so that the rows have different artifacts. With equal bytes the second
  // promotion would meet the first one's registration, and lease_held() could be satisfied by the
  // wrong binding.
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = pattern(4096, seed++);
    const std::string id = written_binding(bytes, c.seal);
    const v2::BindingValue before = value_of(id);
    v2::PromoteBindingCurrentValueResponse promoted;
    grpc::Status status = promote(id, promoted);
    ASSERT_TRUE(status.ok()) << status.error_message();
    const std::string artifact = promoted.artifact_descriptor().artifact_id();
    // Holds for both rows: whichever way the identity was obtained, its last part is the hash of
    // the written bytes.
    EXPECT_TRUE(
        artifact.ends_with(common::compute_data_multihash(bytes.data(), bytes.size()).value()));
    if (c.seal) {
      EXPECT_EQ(artifact, before.serving_artifact_id());
    }
    EXPECT_EQ(promoted.state(), v2::BINDING_STATE_READY_ARTIFACT);
    // Promotion settles what the value is called and does not replace it. Clients that hold the
    // value id and generation can go on using them, in contrast to a commit, which changes both.
    EXPECT_EQ(promoted.current_value().binding_value_id(), before.binding_value_id());
    EXPECT_EQ(promoted.current_value().seal_generation(), before.seal_generation());
    EXPECT_EQ(promoted.current_value().verification_state(),
              v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
    EXPECT_EQ(promoted.execution_diagnostics().identity_mint_strategy(), c.strategy);
    EXPECT_EQ(promoted.execution_diagnostics().hash_rounds(), c.rounds);
    EXPECT_FALSE(promoted.existed());
    EXPECT_TRUE(lease_held(artifact));
  }
}

// A value that changes takes its promotion's registration down: no replica serves the new bytes
// under the old identity.
TEST_F(OwnedBindingServiceTest, ReplacingOrClosingAPromotedValueRevokesItsRegistration) {
  // Runs the same scenario with two ways of ending the value. The seeds 8 and 9 keep the artifacts
  // apart, so the lease found in one pass cannot be the other's.
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "begin update");
    const std::string id = written_binding(pattern(4096, close ? 9 : 8), /*seal=*/true);
    v2::PromoteBindingCurrentValueResponse promoted;
    ASSERT_TRUE(promote(id, promoted).ok());
    const std::string artifact = promoted.artifact_descriptor().artifact_id();
    // Checks the starting point. Without it a promotion that registered nothing would make the
    // final check pass for the wrong reason.
    ASSERT_TRUE(lease_held(artifact));
    if (close) {
      v2::CloseOwnedBindingRequest r;
      r.set_binding_id(id);
      v2::CloseOwnedBindingResponse out;
      ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, r, out).ok());
    } else {
      ASSERT_FALSE(begin(id).empty());
    }
    EXPECT_FALSE(lease_held(artifact));
  }
}

// A client-owned binding whose value the client names by its bare artifact id, at creation or in a
// commit: the token the daemon gives it publishes, though the publication names the value in its
// canonical form.
TEST_F(OwnedBindingServiceTest, AValueNamedByItsBareIdPublishesWithItsToken) {
  // Goes the whole way from value to token to publication. The loop covers both entry points for
  // the value, creation and commit, over the same client memory.
  with_tokens_ = true;
  publish_to_store_ = true;
  // Gives the daemon a worker and a node identity before the service is built. The publications in
  // this test are registered in the global store, which the mint-only tests leave out.
  identity_.record_registration("worker-1", "node-1");
  make_service();
  v2::CreateBindingRequest request = client_owned_request();
  name_client_memory(request);
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "created");
    std::string token;
    std::string binding_id;
    if (committed) {
      // `request` carries no selection, so this binding starts without a value and the commit
      // supplies it. The other branch adds the selection to a copy, which keeps `request` bare for
      // the next pass.
      binding_id = create(request).binding_id();
      v2::CommitBindingArtifactRequest commit;
      commit.set_binding_id(binding_id);
      commit.mutable_selection()->set_artifact_id("mi2:idx:data");
      v2::CommitBindingArtifactResponse response;
      ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, response).ok());
      token = response.binding_current_value_publication_token();
    } else {
      v2::CreateBindingRequest bare = request;
      bare.mutable_initial_selection()->set_artifact_id("mi2:idx:data");
      const v2::CreateBindingResponse created = create(bare);
      binding_id = created.binding_id();
      token = created.binding_current_value_publication_token();
    }
    ASSERT_FALSE(token.empty());
    grpc::Status status = publish_with(token);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(lease_held("mi2:idx:data"));

    // Both passes use the same artifact id. Closing ends the first publication's lease, so that
    // the check in the second pass can be met by its own publication alone.
    v2::CloseOwnedBindingRequest close;
    close.set_binding_id(binding_id);
    v2::CloseOwnedBindingResponse closed;
    ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
    EXPECT_FALSE(lease_held("mi2:idx:data"));
  }
}

// A published value is handed out by its publication and that publication's lease: closing the
// binding retires both, so nobody is sent to memory the binding no longer holds.
TEST_F(OwnedBindingServiceTest, ClosingAPublishedValueRetiresItsPublicationAndLease) {
  with_tokens_ = true;
  publish_to_store_ = true;
  identity_.record_registration("worker-1", "node-1");
  make_service();
  v2::CreateBindingRequest request = client_owned_request();
  // The selection in the canonical form the token names (a bare id publishes too: see above).
  const std::string index =
      store::loader::rebuild_canonical_index(request.target_index_bytes()).value();
  name_client_memory(request);
  common::v1::ArtifactSelection* selection = request.mutable_initial_selection();
  selection->set_artifact_id("mi2:idx:data");
  // Fills in both hashes, so the selection already equals what the token names. This keeps the
  // test about the closing, apart from the conversion of a bare id.
  selection->set_logical_layout_hash(
      store::byte_artifact_identity::compute_logical_layout_hash(index, /*is_view=*/false));
  selection->set_selection_hash(
      store::byte_artifact_identity::compute_selection_hash("", std::nullopt));
  const v2::CreateBindingResponse created = create(request);
  const std::string& token = created.binding_current_value_publication_token();
  ASSERT_FALSE(token.empty());
  grpc::Status status = publish_with(token);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Counts available replicas, not stored ones. A retired replica may stay listed as long as it is
  // no longer offered to readers.
  auto available = [this] {
    int n = 0;
    for (const auto& r : store_->replicas()) n += r.available ? 1 : 0;
    return n;
  };
  // The count and the lease are checked before the close as well, so the zero afterwards is a
  // change and not the initial state.
  ASSERT_EQ(available(), 1);
  ASSERT_TRUE(lease_held("mi2:idx:data"));

  v2::CloseOwnedBindingRequest close;
  close.set_binding_id(created.binding_id());
  v2::CloseOwnedBindingResponse closed;
  ASSERT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
  EXPECT_EQ(available(), 0);
  EXPECT_FALSE(lease_held("mi2:idx:data"));
}

// A promotion that loses its race (here the value was published meanwhile) takes its registration
// down and its commit lease with it: nothing is left to end on the owner's exit.
TEST_F(OwnedBindingServiceTest, APromotionThatLosesItsRaceKeepsNoCommitLease) {
  // Lets the service take commit leases through lifecycle_. The binding service is otherwise built
  // without it, and lease_count() could not show a lease left behind.
  with_lifecycle_ = true;
  make_service();
  const std::vector<uint8_t> bytes = pattern(4096, 11);
  const std::string id = written_binding(bytes, /*seal=*/true);
  {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    // Plants the trace of a publication by hand. It has to name the binding, value id and
    // generation that are current now, otherwise it would describe an older value. The promotion
    // then finds a value that it may not change.
    r->publication_marker = BindingPublicationMarker{.binding_id = id,
                                                     .binding_value_id = r->binding_value_id,
                                                     .seal_generation = r->seal_generation};
  }
  const std::string artifact = value_of(id).serving_artifact_id();
  ASSERT_FALSE(artifact.empty());
  v2::PromoteBindingCurrentValueResponse promoted;
  grpc::Status status = promote(id, promoted);
  EXPECT_EQ(status.error_message(),
            "binding current value is already published; call retire() first");
  EXPECT_FALSE(lease_held(artifact));
  // The failed promotion had to undo its own work: no lease-in-place entry and no commit lease
  // remain, although the sealed identity was valid.
  EXPECT_EQ(lifecycle_.lease_count(), 0u);

  // The winner of the same bytes keeps its commit lease and its registration.
  const std::string winner = written_binding(bytes, /*seal=*/true);
  ASSERT_TRUE(promote(winner, promoted).ok());
  EXPECT_EQ(promoted.artifact_descriptor().artifact_id(), artifact);
  EXPECT_TRUE(lease_held(artifact));
  EXPECT_EQ(lifecycle_.lease_count(), 1u);
}

// An "mi2:" id committed into daemon memory is the client's word: promotion hashes the bytes,
// and bytes that are not the named artifact's are a loss, not a verified value.
TEST_F(OwnedBindingServiceTest, PromotionRefusesAClaimedIdentityTheBytesDoNotHave) {
  // Takes a real identity from one binding and claims it for another whose bytes come from a
  // different seed. The claim is well formed, so nothing but hashing the bytes can expose it.
  const std::string sealed = written_binding(pattern(4096, 3), /*seal=*/true);
  const std::string claimed_id = value_of(sealed).serving_artifact_id();
  const std::string other = written_binding(pattern(4096, 4), /*seal=*/true);
  v2::CommitBindingArtifactRequest commit;
  commit.set_binding_id(other);
  commit.mutable_selection()->set_artifact_id(claimed_id);
  v2::CommitBindingArtifactResponse committed;
  // The commit succeeds. At this point the daemon records what the client says; the test is about
  // the later step, which checks it.
  ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, committed).ok());
  v2::PromoteBindingCurrentValueResponse promoted;
  grpc::Status status = promote(other, promoted);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_NE(status.error_message().find(claimed_id), std::string::npos) << status.error_message();
  // The value stays in place but is marked as failed, so a reader of the binding can see the
  // result of the check. No registration may offer these bytes under the claimed id.
  EXPECT_EQ(value_of(other).verification_state(), v2::BINDING_VALUE_VERIFICATION_STATE_FAILED);
  EXPECT_FALSE(lease_held(claimed_id));
}

TEST_F(OwnedBindingServiceTest, PromotionJobsRunOnTheCpuExecutor) {
  // Frozen and not sealed, so there is hashing left to do and the start makes a job. For a value
  // that is already verified the start answers without one.
  const std::string id = written_binding(pattern(4096, 5), /*seal=*/false);
  v2::StartPromoteBindingCurrentValueRequest start;
  start.set_binding_id(id);
  start.set_binding_value_id(value_of(id).binding_value_id());
  v2::StartPromoteBindingCurrentValueResponse started;
  // Without the CPU executor no job is made.
  grpc::Status status =
      call(&OwnedBindingService::start_promote_binding_current_value, start, started);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "daemon is shutting down");

  // Declared before the service that uses it is built. The binding from the refused start is used
  // again, so that refusal left it ready for promotion.
  common::AsyncRuntime runtime;
  make_service(/*handle_plane=*/true, &runtime);
  ASSERT_TRUE(call(&OwnedBindingService::start_promote_binding_current_value, start, started).ok());
  const std::string job = started.status().verification_job_id();
  EXPECT_EQ(job.size(), 28u);
  v2::StartPromoteBindingCurrentValueResponse again;
  ASSERT_TRUE(call(&OwnedBindingService::start_promote_binding_current_value, start, again).ok());
  // Starting twice gives one job. A client that lost the first answer can ask again without the
  // same bytes being promoted twice.
  EXPECT_EQ(again.status().verification_job_id(), job);
  v2::GetBindingPromotionStatusRequest get;
  get.set_verification_job_id(job);
  v2::GetBindingPromotionStatusResponse got;
  // The job runs on another thread, so its state is polled until it has succeeded. The status call
  // must succeed too before `got` is looked at.
  ASSERT_TRUE(common::testing::eventually([&] {
    return call(&OwnedBindingService::get_binding_promotion_status, get, got).ok() &&
           got.status().state() == v2::BINDING_PROMOTION_JOB_STATE_SUCCEEDED;
  }));
  EXPECT_FALSE(got.status().serving_artifact_id().empty());
  // The request now names an unknown job along with a real binding and value. The job id takes
  // precedence: the call does not fall back to looking the job up by the other two.
  get.set_verification_job_id("bpj:unknown");
  get.set_binding_id(id);
  get.set_binding_value_id(start.binding_value_id());
  EXPECT_EQ(call(&OwnedBindingService::get_binding_promotion_status, get, got).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

// A commit or a begin update that replaces a value cancels its job before the job ran, with the
// replacer's reason; when the executor gets to the job, its promotion never runs.
TEST_F(OwnedBindingServiceTest, ReplacingAValueCancelsItsPendingPromotionJob) {
  struct Case {
    const char* name;
    bool commit;
    const char* reason;
    int32_t state_after;
  };
  const Case cases[] = {
      {"begin update", false, "binding update started", v2::BINDING_STATE_MUTABLE},
      {"commit", true, "binding current value replaced by artifact commit",
       v2::BINDING_STATE_READY_ARTIFACT},
  };
  uint8_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One CPU thread is what makes the order certain. Once it is blocked, a promotion job must
    // wait in the queue however the threads are scheduled.
    common::AsyncRuntime runtime(common::AsyncRuntime::Options{1, 0, "promotion-test"});
    make_service(/*handle_plane=*/true, &runtime);
    absl::Notification go;
    // Occupies the thread until `go` is notified. The job started below is therefore still pending
    // when its value is replaced.
    runtime.cpu_executor()->add([&go] { go.WaitForNotification(); });  // the one CPU thread
    const std::string id = written_binding(pattern(4096, seed++), /*seal=*/false);
    v2::StartPromoteBindingCurrentValueRequest start;
    start.set_binding_id(id);
    start.set_binding_value_id(value_of(id).binding_value_id());
    v2::StartPromoteBindingCurrentValueResponse started;
    ASSERT_TRUE(
        call(&OwnedBindingService::start_promote_binding_current_value, start, started).ok());
    EXPECT_EQ(started.status().state(), v2::BINDING_PROMOTION_JOB_STATE_PENDING);
    const std::string job = started.status().verification_job_id();
    // Starting the job already shows on the value: its verification is pending and it names the
    // job that will settle it.
    EXPECT_EQ(value_of(id).verification_state(), v2::BINDING_VALUE_VERIFICATION_STATE_PENDING);
    EXPECT_EQ(value_of(id).verification_job_id(), job);

    if (c.commit) {
      v2::CommitBindingArtifactRequest commit;
      commit.set_binding_id(id);
      commit.mutable_selection()->set_artifact_id("cgid:replacement");
      v2::CommitBindingArtifactResponse committed;
      ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, committed).ok());
    } else {
      ASSERT_FALSE(begin(id).empty());
    }
    v2::GetBindingPromotionStatusRequest get;
    get.set_verification_job_id(job);
    v2::GetBindingPromotionStatusResponse got;
    // Asked while the executor is still blocked, so the cancellation comes from the replacing call
    // itself and not from the job noticing the change later.
    ASSERT_TRUE(call(&OwnedBindingService::get_binding_promotion_status, get, got).ok());
    EXPECT_EQ(got.status().state(), v2::BINDING_PROMOTION_JOB_STATE_CANCELED);
    EXPECT_EQ(got.status().failure_reason(), c.reason);

    // Now the thread is free and reaches the cancelled job. drain() waits for that to pass. The
    // status stays cancelled and the binding keeps the state of its replacement, so the promotion
    // did not touch the new value.
    go.Notify();
    ASSERT_TRUE(runtime.drain(absl::Now() + absl::Seconds(60)).ok());
    ASSERT_TRUE(call(&OwnedBindingService::get_binding_promotion_status, get, got).ok());
    EXPECT_EQ(got.status().state(), v2::BINDING_PROMOTION_JOB_STATE_CANCELED);
    EXPECT_EQ(state(id), c.state_after);
  }
  // Replaces the service that was given a pointer to the loop's runtime with one that has none.
  make_service();
}

// A job whose promotion fails ends FAILED with the failure, marks the value it was started for
// FAILED under its job id, and says so in a WARNING line; starting it again answers the same job.
TEST_F(OwnedBindingServiceTest, AFailedPromotionJobMarksItsValueFailed) {
  // A client's memory holds a value the daemon has no allocation of: nothing to commit in place.
  v2::CreateBindingRequest request = daemon_owned_request();
  // Client-owned with an initial value: there is a current value to promote, but no allocation
  // that the daemon could commit. The start is accepted because that is found out when the job
  // runs.
  request.set_ownership(v2::BINDING_OWNERSHIP_CLIENT);
  request.mutable_target_layout()->mutable_storages(0)->set_cuda_ipc_handle(std::string(64, 'h'));
  request.mutable_initial_selection()->set_artifact_id("cgid:client-value");
  const v2::CreateBindingResponse created = create(request);
  const std::string id = created.binding_id();
  const std::string value = created.current_value().binding_value_id();
  ASSERT_FALSE(value.empty());

  // In place before the job starts, so the warning that the job logs from its own thread is
  // captured.
  common::memory::testing::LogCapture log;
  common::AsyncRuntime runtime(common::AsyncRuntime::Options{1, 0, "promotion-test"});
  make_service(/*handle_plane=*/true, &runtime);
  v2::StartPromoteBindingCurrentValueRequest start;
  start.set_binding_id(id);
  start.set_binding_value_id(value);
  v2::StartPromoteBindingCurrentValueResponse started;
  ASSERT_TRUE(call(&OwnedBindingService::start_promote_binding_current_value, start, started).ok());
  const std::string job = started.status().verification_job_id();
  // Waits for the job to finish, whatever its outcome. After that the status and the value can be
  // read without polling.
  ASSERT_TRUE(runtime.drain(absl::Now() + absl::Seconds(60)).ok());

  v2::GetBindingPromotionStatusRequest get;
  // Looks the job up by binding and value instead of by its id. It answers with the same job, so a
  // client that lost the id can still find the result.
  get.set_binding_id(id);
  get.set_binding_value_id(value);
  v2::GetBindingPromotionStatusResponse got;
  ASSERT_TRUE(call(&OwnedBindingService::get_binding_promotion_status, get, got).ok());
  EXPECT_EQ(got.status().verification_job_id(), job);
  EXPECT_EQ(got.status().state(), v2::BINDING_PROMOTION_JOB_STATE_FAILED);
  EXPECT_EQ(got.status().failure_reason(), "binding allocation is unavailable");
  const v2::BindingValue after = value_of(id);
  EXPECT_EQ(after.verification_state(), v2::BINDING_VALUE_VERIFICATION_STATE_FAILED);
  EXPECT_EQ(after.verification_job_id(), job);
  EXPECT_EQ(after.verification_failure_reason(), "binding allocation is unavailable");
  // The line carries the binding id, the value id and the reason, in this order, and appears once.
  // A second line would mean that the failure was handled twice.
  EXPECT_EQ(
      log.count(absl::StrCat("async binding promotion failed binding_id=", id,
                             " binding_value_id=", value, ": binding allocation is unavailable")),
      1);

  // A failed job is not retried for the same value. The second start returns the old job with its
  // state, so a client sees the failure again.
  v2::StartPromoteBindingCurrentValueResponse again;
  ASSERT_TRUE(call(&OwnedBindingService::start_promote_binding_current_value, start, again).ok());
  EXPECT_EQ(again.status().verification_job_id(), job);
  EXPECT_EQ(again.status().state(), v2::BINDING_PROMOTION_JOB_STATE_FAILED);
  make_service();
}

// A value whose source is an "mi2:" artifact is promoted by confirming the artifact's descriptor:
// the answer says it existed, the value keeps its id and generation and is served under the
// artifact's id; a store that cannot describe the artifact refuses the promotion.
TEST_F(OwnedBindingServiceTest, PromotingAnArtifactValueConfirmsItsDescriptor) {
  // Declared before the engine, which borrows its pool and runtime and must be gone before the
  // disk is drained at the end.
  store::runtime::testing::DiskReplicas disk("artifact-promotion");
  std::unique_ptr<store::StoreEngine> engine = engine_over(disk);
  store_engine_ = engine.get();
  make_service();
  // The binding is client-owned, so the daemon has no bytes to hash. Confirming the artifact with
  // the store is the way in which this value can be promoted; the job that failed above had a
  // "cgid:" source instead.
  const std::string id = create(client_owned_request()).binding_id();
  v2::CommitBindingArtifactRequest commit;
  commit.set_binding_id(id);
  commit.mutable_selection()->set_artifact_id("mi2:idx:data");
  v2::CommitBindingArtifactResponse committed;
  ASSERT_TRUE(call(&OwnedBindingService::commit_binding_artifact, commit, committed).ok());
  const v2::BindingValue before = value_of(id);
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id("mi2:idx:data");
  descriptor.set_total_size(4096);
  // Without this descriptor the store would not know the artifact. It gives the confirmation
  // something to find, with the 4096 bytes that the layout has.
  store_->put_artifact_metadata(descriptor, "{}");

  v2::PromoteBindingCurrentValueResponse promoted;
  grpc::Status status = promote(id, promoted);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(promoted.existed());
  EXPECT_EQ(promoted.artifact_descriptor().artifact_id(), "mi2:idx:data");
  EXPECT_EQ(promoted.current_value().binding_value_id(), before.binding_value_id());
  EXPECT_EQ(promoted.current_value().seal_generation(), before.seal_generation());
  EXPECT_EQ(promoted.current_value().serving_artifact_id(), "mi2:idx:data");
  EXPECT_EQ(promoted.current_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
  // No identity was minted, as the artifact had one. A sealed or frozen daemon value reports a
  // strategy here instead.
  EXPECT_EQ(promoted.execution_diagnostics().identity_mint_strategy(),
            v2::IDENTITY_MINT_STRATEGY_NOT_APPLICABLE);

  // Even a value that was promoted a moment ago is confirmed again. With the store gone the call
  // refuses, and the value itself is left alone.
  store_->set_connected(false);
  status = promote(id, promoted);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "GlobalStoreClient not connected");
  EXPECT_EQ(value_of(id).binding_value_id(), before.binding_value_id());

  // The order of the teardown matters: the service lets go of the engine first, then the engine is
  // destroyed, and the disk is drained when nobody uses its pool any more.
  store_engine_ = nullptr;
  make_service();
  engine.reset();
  EXPECT_TRUE(disk.drain().ok());
}

// A value the daemon already verified (a sealed one) is answered as a finished promotion under a
// pseudo job id that names the value and is stored nowhere; when the store cannot describe the
// artifact, its refusal is the answer.
TEST_F(OwnedBindingServiceTest, AnAlreadyVerifiedValueAnswersWithoutAJob) {
  const std::string id = written_binding(pattern(4096, 30), /*seal=*/true);
  const v2::BindingValue value = value_of(id);
  ASSERT_EQ(value.verification_state(), v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
  ASSERT_FALSE(value.serving_artifact_id().empty());
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(value.serving_artifact_id());
  descriptor.set_total_size(4096);
  // Put in before the start, because the answer for a verified value includes the artifact's
  // descriptor, which has to come from the store.
  store_->put_artifact_metadata(descriptor, "{}");

  store::runtime::testing::DiskReplicas disk("verified-promotion");
  std::unique_ptr<store::StoreEngine> engine = engine_over(disk);
  store_engine_ = engine.get();
  make_service();  // no CPU executor: no job could run

  v2::StartPromoteBindingCurrentValueRequest start;
  start.set_binding_id(id);
  start.set_binding_value_id(value.binding_value_id());
  v2::StartPromoteBindingCurrentValueResponse started;
  grpc::Status status =
      call(&OwnedBindingService::start_promote_binding_current_value, start, started);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The id is put together from the binding, the value and the word "verified". It lets the answer
  // have the same form as that of a real job, but no job table entry stands behind it.
  const std::string pseudo = absl::StrCat("bpj:", id, ":", value.binding_value_id(), ":verified");
  EXPECT_EQ(started.status().verification_job_id(), pseudo);
  EXPECT_EQ(started.status().state(), v2::BINDING_PROMOTION_JOB_STATE_SUCCEEDED);
  EXPECT_TRUE(started.status().existed());
  EXPECT_EQ(started.status().serving_artifact_id(), value.serving_artifact_id());
  EXPECT_EQ(started.status().artifact_descriptor().artifact_id(), value.serving_artifact_id());
  EXPECT_EQ(started.status().current_value().binding_value_id(), value.binding_value_id());
  v2::GetBindingPromotionStatusRequest get;
  // Asks in both ways, by the pseudo id and then by binding and value. Both find nothing, so a
  // client must take the result from the start call.
  get.set_verification_job_id(pseudo);
  v2::GetBindingPromotionStatusResponse got;
  EXPECT_EQ(call(&OwnedBindingService::get_binding_promotion_status, get, got).error_code(),
            grpc::StatusCode::NOT_FOUND);
  get.clear_verification_job_id();
  get.set_binding_id(id);
  get.set_binding_value_id(value.binding_value_id());
  EXPECT_EQ(call(&OwnedBindingService::get_binding_promotion_status, get, got).error_code(),
            grpc::StatusCode::NOT_FOUND);

  // The value is still verified, but its descriptor can no longer be read. The call reports the
  // store's refusal and does not answer success without a descriptor.
  store_->set_connected(false);
  status = call(&OwnedBindingService::start_promote_binding_current_value, start, started);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "GlobalStoreClient not connected");

  store_engine_ = nullptr;
  make_service();
  engine.reset();
  EXPECT_TRUE(disk.drain().ok());
}

// Both promotion calls refuse a value they cannot promote, in the same order, and touch nothing:
// a stale value id above all, or a promotion racing a refill or commit would verify a value that
// is no longer the binding's.
TEST_F(OwnedBindingServiceTest, PromotionRefusesValuesItCannotPromote) {
  struct Target {
    // A row hands out a binding id and a value id separately, so it can pair a real binding with
    // an empty or outdated value.
    std::string binding_id;
    std::string value_id;
  };
  // Makes a new sealed binding on each call. Rows that close it or ask for a wrong value then do
  // not affect one another.
  auto sealed = [this] {
    const std::string id = written_binding(pattern(4096, 40), /*seal=*/true);
    return Target{id, value_of(id).binding_value_id()};
  };
  struct Case {
    const char* name;
    // A function and not a prepared value: the target is made anew for each row in both passes, so
    // the first pass cannot leave a binding in a changed state for the second.
    std::function<Target()> make;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no binding id", [] { return Target{"", "v"}; }, grpc::StatusCode::INVALID_ARGUMENT,
       "binding_id is required"},
      {"no value id", [&] { return Target{sealed().binding_id, ""}; },
       grpc::StatusCode::INVALID_ARGUMENT, "binding_value_id is required"},
      {"unknown binding", [] { return Target{"nope", "v"}; }, grpc::StatusCode::NOT_FOUND,
       "binding_id not found"},
      // Still held by the creator's handle lease, so still found.
      {"closed",
       [&] {
         const Target target = sealed();
         v2::CloseOwnedBindingRequest close;
         close.set_binding_id(target.binding_id);
         v2::CloseOwnedBindingResponse closed;
         EXPECT_TRUE(call(&OwnedBindingService::close_owned_binding, close, closed).ok());
         EXPECT_TRUE(closed.closed());
         return target;
       },
       grpc::StatusCode::FAILED_PRECONDITION, "binding is closed"},
      {"dirty",
       [&] {
         const std::string id = create(daemon_owned_request()).binding_id();
         begin(id);
         v2::FreezeBindingCurrentValueRequest freeze;
         freeze.set_binding_id(id);
         freeze.set_update_epoch("bue:wrong");
         v2::FreezeBindingCurrentValueResponse frozen;
         EXPECT_FALSE(call(&OwnedBindingService::freeze_binding_current_value, freeze, frozen).ok());
         return Target{id, "v"};
       },
       grpc::StatusCode::FAILED_PRECONDITION, "binding is dirty"},
      {"mutable",
       [&] {
         const std::string id = create(daemon_owned_request()).binding_id();
         begin(id);
         return Target{id, "v"};
       },
       grpc::StatusCode::FAILED_PRECONDITION, "binding is mutable"},
      {"allocated", [&] { return Target{create(daemon_owned_request()).binding_id(), "v"}; },
       grpc::StatusCode::FAILED_PRECONDITION, "binding has no current value"},
      {"stale value",
       [&] {
         Target target = sealed();
         // The binding has a valid current value and the request is complete. The value id is the
         // one thing that does not match, which is the situation after a refill or commit has won
         // the race.
         target.value_id = std::string(32, '0');
         return target;
       },
       grpc::StatusCode::FAILED_PRECONDITION, "binding current value changed"},
  };
  // The same table goes through the direct call and the job call. Equal codes and messages from
  // both show that they apply the same checks, and that the job call refuses before it makes a
  // job.
  for (const bool job : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(job ? "start " : "promote ", c.name));
      const Target target = c.make();
      // Empty for the rows whose binding does not exist. For the others it holds the value before
      // the call, and the fields that a promotion would write must be the same afterwards.
      std::optional<v2::BindingValue> before;
      if (bindings_.find(target.binding_id).ok()) before = value_of(target.binding_id);
      grpc::Status status;
      if (job) {
        v2::StartPromoteBindingCurrentValueRequest start;
        start.set_binding_id(target.binding_id);
        start.set_binding_value_id(target.value_id);
        v2::StartPromoteBindingCurrentValueResponse started;
        status = call(&OwnedBindingService::start_promote_binding_current_value, start, started);
      } else {
        v2::PromoteBindingCurrentValueRequest promote;
        promote.set_binding_id(target.binding_id);
        promote.set_binding_value_id(target.value_id);
        v2::PromoteBindingCurrentValueResponse promoted;
        status = call(&OwnedBindingService::promote_binding_current_value, promote, promoted);
      }
      EXPECT_EQ(status.error_code(), c.code);
      EXPECT_EQ(status.error_message(), c.message);
      if (before.has_value()) {
        const v2::BindingValue after = value_of(target.binding_id);
        EXPECT_EQ(after.verification_state(), before->verification_state());
        EXPECT_EQ(after.verification_job_id(), before->verification_job_id());
        EXPECT_EQ(after.serving_artifact_id(), before->serving_artifact_id());
      }
      // A refused start must leave no job to be found. The direct call makes none in the first
      // place, so the lookup has the same answer in both passes.
      v2::GetBindingPromotionStatusRequest get;
      get.set_binding_id(target.binding_id);
      get.set_binding_value_id(target.value_id);
      v2::GetBindingPromotionStatusResponse got;
      EXPECT_EQ(call(&OwnedBindingService::get_binding_promotion_status, get, got).error_code(),
                grpc::StatusCode::NOT_FOUND);
    }
  }
}

// The roads past admission need a local peer, which only a real call has: the process tests take
// them. Here: what is refused before any lookup.
TEST_F(OwnedBindingServiceTest, AcquireAdmitsLocalCallersWithAPid) {
  v2::AcquireBindingValueRequest request;
  request.set_local_serving_ref("binding-local:x:y");
  v2::AcquireBindingValueResponse response;
  grpc::Status status = call(&OwnedBindingService::acquire_binding_value, request, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "caller_pid is required");
  // A pid that is set to 0 is treated like one that is missing, so a client cannot get past the
  // check with a default value.
  request.set_caller_pid(0);
  EXPECT_EQ(call(&OwnedBindingService::acquire_binding_value, request, response).error_message(),
            "caller_pid is required");
  // An empty peer is remote: the memory goes out by handle to local processes only.
  request.set_caller_pid(getpid());
  status = call(&OwnedBindingService::acquire_binding_value, request, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "AcquireBindingValue is local-only (loopback/UDS)");
  // The request now has its pid but still comes from no local peer, and the answer names the
  // handle plane. That check therefore comes before the one for locality.
  make_service(/*handle_plane=*/false);
  EXPECT_EQ(call(&OwnedBindingService::acquire_binding_value, request, response).error_message(),
            "local handle plane is disabled (no handle leases)");
}

// Turns a staged value into the message that clients see, without a registry. The expected
// generation becomes the generation of the message, as the value would have it once it is
// installed.
TEST(StagedBindingValueTest, DescribesTheValueItWouldBecome) {
  StagedBindingValue staged;
  staged.binding_value_id = "v1";
  staged.expected_seal_generation = 3;
  staged.source_artifact_id = "mi2:a:b";
  staged.selection.set_artifact_id("mi2:a:b");
  staged.verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY;
  v2::BindingValue value;
  owned_binding::staged_to_binding_value("b1", "layout-1", staged, value);
  EXPECT_EQ(value.binding_id(), "b1");
  EXPECT_EQ(value.binding_layout_id(), "layout-1");
  EXPECT_EQ(value.binding_value_id(), "v1");
  EXPECT_EQ(value.seal_generation(), 3u);
  EXPECT_TRUE(value.is_artifact_backed());
  EXPECT_EQ(value.selection().artifact_id(), "mi2:a:b");
  v2::TargetLayout layout;
  // With no tensors there is nothing to reserve, and the result is 0 and not an error.
  EXPECT_EQ(owned_binding::target_layout_reservation_bytes(layout), 0u);
  v2::TargetTensorOffset* a = layout.add_offsets();
  a->set_storage_offset(100);
  a->set_logical_length(28);
  v2::TargetTensorOffset* b = layout.add_offsets();
  b->set_logical_length(64);
  // The reservation reaches to the furthest tensor end. The first tensor ends at 100 + 28 = 128
  // and the second at 0 + 64 = 64, so 128 bytes are needed; their sum would be 92 bytes of data,
  // which is a different question.
  EXPECT_EQ(owned_binding::target_layout_reservation_bytes(layout), 128u);
  // An end past 64 bits is held at the maximum. Wrapped around, UINT64_MAX + 64 would come to 63,
  // and the 128 of the other tensor would win, a reservation far too small for this layout.
  b->set_storage_offset(UINT64_MAX);
  EXPECT_EQ(owned_binding::target_layout_reservation_bytes(layout), UINT64_MAX);
}

// A prefetch undone after its create: the staged value goes with the binding, unless a runtime
// is attached to it, which keeps both.
TEST(ServingPrefetchCleanupTest, DropsTheStagedValueAndRetiresUnlessItIsAttached) {
  struct Case {
    const char* name;
    int32_t attachments;
    bool retired;
  };
  const Case cases[] = {{"unattached", 0, true}, {"attached", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingRegistry bindings;
    auto record = std::make_shared<BindingRegistry::Record>();
    record->binding_id = "b1";
    ASSERT_TRUE(bindings.insert(record).ok());
    StagedBindingValue staged;
    staged.transaction_id = "txn-1";
    staged.version_set_id = "vs-1";
    staged.part_id = "p1";
    staged.binding_value_id = "v1";
    staged.staging_token = "stage:t";
    staged.staging_epoch = 1;
    ASSERT_TRUE(bindings.stage_value("b1", staged, absl::Now()).ok());
    {
      absl::MutexLock lock(&record->mu);
      // Attachments are counted on the record. One is enough to keep the binding, since a runtime
      // that is attached still uses its memory.
      record->attachment_refs = c.attachments;
    }
    v2::CreateOwnedBindingResponse created;
    created.set_binding_id("b1");
    created.set_created_staged_value(true);
    created.mutable_staged_value()->set_binding_value_id("v1");
    // Acts on what the create response says: the flag that a staged value was made, and the ids of
    // the binding and the value. The reason is passed through and ends up on the retired record.
    cleanup_serving_prefetch(bindings, nullptr, created, "prefetch_serving_missing_staged");
    // The staged value and the binding go together or stay together. Dropping the value alone
    // would leave an attached runtime with a binding whose content is no longer described.
    EXPECT_EQ(bindings.get_staged_value("b1", "v1").ok(), !c.retired);
    absl::MutexLock lock(&record->mu);
    EXPECT_EQ(record->retired, c.retired);
    EXPECT_EQ(record->retire_reason, c.retired ? "prefetch_serving_missing_staged" : "");
  }
}

TEST_F(OwnedBindingServiceTest, CreateOwnedRefusesInCheckOrder) {
  // Borrows layout and index from the request of the other create call, so that both start from
  // the same valid tensor. What is new is the source selection, as this call fills the memory
  // itself.
  auto base = [] {
    v2::CreateOwnedBindingRequest r;
    const v2::CreateBindingRequest like = daemon_owned_request();
    r.mutable_source_selection()->set_artifact_id("mi2:a:b");
    *r.mutable_target_layout() = like.target_layout();
    r.set_target_index_bytes(like.target_index_bytes());
    r.set_binding_layout_id("layout-1");
    r.set_pid(getpid());
    r.set_device_uuid(kUuid);
    return r;
  };
  struct Case {
    const char* name;
    void (*change)(v2::CreateOwnedBindingRequest&);
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no selection", [](v2::CreateOwnedBindingRequest& r) { r.clear_source_selection(); },
       grpc::StatusCode::INVALID_ARGUMENT, "source_selection is required"},
      {"no artifact",
       [](v2::CreateOwnedBindingRequest& r) { r.mutable_source_selection()->clear_artifact_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "source_selection.artifact_id is required"},
      {"no offsets",
       [](v2::CreateOwnedBindingRequest& r) { r.mutable_target_layout()->clear_offsets(); },
       grpc::StatusCode::INVALID_ARGUMENT, "target_layout storages and offsets are required"},
      {"no index", [](v2::CreateOwnedBindingRequest& r) { r.clear_target_index_bytes(); },
       grpc::StatusCode::INVALID_ARGUMENT, "target_index_bytes is required"},
      {"no layout id", [](v2::CreateOwnedBindingRequest& r) { r.clear_binding_layout_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "binding_layout_id is required"},
      {"pid 0", [](v2::CreateOwnedBindingRequest& r) { r.set_pid(0); },
       grpc::StatusCode::INVALID_ARGUMENT, "pid is required"},
      {"plan without tensors",
       [](v2::CreateOwnedBindingRequest& r) { r.mutable_copy_plan()->add_entries(); },
       grpc::StatusCode::INVALID_ARGUMENT, "mapped owner binding requires dst_tensors"},
      // Destinations without a copy plan are a mapped binding, planned past the checks.
      {"mapped", [](v2::CreateOwnedBindingRequest& r) { r.add_dst_tensors(); },
       grpc::StatusCode::FAILED_PRECONDITION, "store engine is not available"},
  };
  // The last row passes the checks and is refused by what comes after them. It shows that
  // destinations without a copy plan are allowed, while the row before it shows that a copy plan
  // without destinations is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::CreateOwnedBindingRequest request = base();
    c.change(request);
    v2::CreateOwnedBindingResponse response;
    grpc::Status status = call(&OwnedBindingService::create_owned_binding, request, response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_EQ(bindings_.size(), 0u);
  // Past the checks the source must be planned: without the store engine's seams it is refused.
  v2::CreateOwnedBindingResponse response;
  EXPECT_EQ(call(&OwnedBindingService::create_owned_binding, base(), response).error_message(),
            "store engine is not available");
  // A device the registry places at no GPU ordinal.
  gpus_.register_device(-1, "GPU-no-ordinal");
  v2::CreateOwnedBindingRequest nowhere = base();
  nowhere.set_device_uuid("GPU-no-ordinal");
  grpc::Status refused = call(&OwnedBindingService::create_owned_binding, nowhere, response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "bind() requires a CUDA device");
  // The same valid request as above now gets a different answer. The handle plane is checked
  // before the store engine, which is missing in both cases.
  make_service(/*handle_plane=*/false);
  EXPECT_EQ(call(&OwnedBindingService::create_owned_binding, base(), response).error_message(),
            "local handle plane is disabled (no handle leases)");
  // Shutting down comes before every request check.
  shutting_down_ = true;
  refused =
      call(&OwnedBindingService::create_owned_binding, v2::CreateOwnedBindingRequest(), response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "daemon is shutting down");
  EXPECT_EQ(bindings_.size(), 0u);
}

TEST_F(OwnedBindingServiceTest, RefillRefusesBindingsItCannotWrite) {
  // The same request is completed step by step, and each answer gives away one more step of the
  // order: first the binding id, then the source, and the lookup after both. The id "nope" is
  // unknown from the start, yet the missing source is reported first.
  v2::RefillOwnedBindingRequest request;
  v2::RefillOwnedBindingResponse response;
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, request, response).error_message(),
            "binding_id is required");
  request.set_binding_id("nope");
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, request, response).error_message(),
            "artifact_id or public_disk_source is required");
  request.set_artifact_id("mi2:a:b");
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, request, response).error_code(),
            grpc::StatusCode::NOT_FOUND);

  // A client-owned binding has no memory of the daemon's to write.
  v2::CreateBindingRequest client = daemon_owned_request();
  client.set_ownership(v2::BINDING_OWNERSHIP_CLIENT);
  client.mutable_target_layout()->mutable_storages(0)->set_cuda_ipc_handle(std::string(64, 'h'));
  // The handle in this request is accepted as the name of the client's memory. The refill is
  // refused because the daemon has no allocation to write to, not because the handle cannot be
  // opened.
  request.set_binding_id(create(client).binding_id());
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, request, response).error_message(),
            "binding allocation is unavailable");
  // A mutable binding is being written by its client.
  const std::string owned = create(daemon_owned_request()).binding_id();
  // The client holds the update epoch now, and a refill would write into the same memory at the
  // same time.
  begin(owned);
  request.set_binding_id(owned);
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, request, response).error_message(),
            "binding is mutable");
  // While a refill writes, the update cycle, promotion and contributions wait their turn.
  const std::string other = create(daemon_owned_request()).binding_id();
  {
    BindingRegistry::RecordHandle r = record(other);
    absl::MutexLock lock(&r->mu);
    // Sets the mark that a running refill would leave on the record. The test needs no second
    // thread this way, and the two calls below meet a refill that does not finish.
    r->refill_in_progress = true;
  }
  grpc::Status status;
  begin(other, &status);
  EXPECT_EQ(status.error_message(), "binding refill in progress");
  request.set_binding_id(other);
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, request, response).error_message(),
            "binding refill in progress");

  // A disk source handle from a peer that is not local (a unit test's call has none) is refused.
  v2::RefillOwnedBindingRequest remote;
  remote.set_binding_id(create(daemon_owned_request()).binding_id());
  // Gives the disk source one field, so that the request counts as having a source. The locality
  // of the caller is what it fails on.
  remote.mutable_public_disk_source()->set_canonical_index_bytes("{}");
  grpc::Status refused = call(&OwnedBindingService::refill_owned_binding, remote, response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "public_disk_source is local-only (loopback/UDS)");

  // Shutting down comes before every request check.
  shutting_down_ = true;
  refused =
      call(&OwnedBindingService::refill_owned_binding, v2::RefillOwnedBindingRequest(), response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "daemon is shutting down");
}

// ---- Contributions ------------------------------------------------------------------------------

constexpr char kAttempt[] = "cgid:assembly-attempt-1";
// The workspace is checked apart from the attempt: a submission that names the right attempt with
// another workspace is refused.
constexpr char kWorkspace[] = "cgid:assembly-workspace-1";
// Names the operation whose lease decides who coordinates the attempt. Its generation goes into
// each submission and is checked against the store.
constexpr char kCoordinator[] = "op-coordinator-1";

// Sets up an attempt that is ready to take contributions: one slot for the whole canonical layout,
// a workspace bound to the same layout, a coordinator with a live lease in the pending state, and
// a sealed binding that can fill the slot. A test then disturbs one of these conditions and
// watches the submission being refused.
class BindingContributionTest : public OwnedBindingServiceTest {
 protected:
  void SetUp() override {
    OwnedBindingServiceTest::SetUp();
    // The contributor must be a listed worker for its occupancy to count as live. A later test
    // replaces the contributor by an unlisted one to have the slot taken over.
    ASSERT_TRUE(store_
                    ->register_worker({.node_id = "node-1",
                                       .node_address = "127.0.0.1",
                                       .grpc_port = 1,
                                       .p2p_port = 2,
                                       .daemon_id = "daemon-a"})
                    .ok());
    v2::AssemblyAttemptRecord record;
    record.set_attempt_id(kAttempt);
    record.set_workspace_assembly_id(kWorkspace);
    v2::AssemblyAttemptIntent* intent = record.mutable_intent();
    intent->set_layout_id("layout-x");
    intent->set_attempt_intent_digest("intent-1");
    // A single requirement makes the expected slot unambiguous: a full canonical contribution can
    // go nowhere but to "__canonical_full__".
    v2::AssemblyRequirement* req = intent->mutable_requirements()->add_inline_requirements();
    req->set_slot_id("__canonical_full__");
    req->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT);
    req->set_coverage_contract("canonical_full");
    store::components::AssemblyAttemptEntry entry;
    entry.attempt_id = kAttempt;
    entry.workspace_assembly_id = kWorkspace;
    entry.layout_id = "layout-x";
    entry.attempt_intent_digest = "intent-1";
    entry.coordinator_operation_id = kCoordinator;
    // The attempt is stored twice over, as columns of the entry and as the serialized record. The
    // ids, the layout and the digest must agree between them, so both are filled from the same
    // constants and literals.
    entry.attempt_record_proto = record.SerializeAsString();
    ASSERT_TRUE(store_->upsert_assembly_attempt(entry).ok());
    // Binds the workspace to the layout that the attempt names. The last argument goes up with
    // each update in these tests: 0 here, then 1 and 2 in the test that binds another layout and
    // goes back.
    ASSERT_TRUE(store_->update_assembly_layout_binding(kWorkspace, "layout-x", 0).ok());
    // Taken before the state is set, because an update of the operation has to carry the
    // generation of a lease that was acquired.
    generation_ = take_coordinator("daemon-a");
    set_coordinator_state(operation::v1::OPERATION_STATE_PENDING);
    binding_ = written_binding(std::vector<uint8_t>(4096, 3), /*seal=*/true);
  }
  // Acquires the coordinator's lease and returns its generation. The same owner gets the same
  // generation back on a second call, which one test uses to renew the lease under a clock that is
  // set back.
  uint64_t take_coordinator(const char* owner) {
    operation::v1::AcquireOperationLeaseRequest r;
    r.set_operation_id(kCoordinator);
    r.set_owner_id(owner);
    return store_->acquire_operation_lease(r).value().lease().lease_generation();
  }
  // The update carries generation_, so it belongs to the coordinator that the fixture acquired.
  // PENDING is the state that takes contributions; RUNNING ends that.
  void set_coordinator_state(operation::v1::OperationState state) {
    operation::v1::UpdateOperationRequest u;
    u.set_operation_id(kCoordinator);
    u.set_lease_generation(generation_);
    u.mutable_status()->set_state(state);
    ASSERT_TRUE(store_->update_operation(u).ok());
  }
  v2::SubmitBindingContributionRequest request() {
    v2::SubmitBindingContributionRequest r;
    r.set_attempt_id(kAttempt);
    r.set_workspace_assembly_id(kWorkspace);
    r.set_binding_id(binding_);
    // Reads the value id when the request is made. A request that was built before the binding
    // changes goes on naming the old value, and tests that depend on the order build it
    // accordingly.
    r.set_binding_value_id(value_of(binding_).binding_value_id());
    r.set_coverage_plan_hash("plan-1");
    r.set_contribution_kind(v2::BINDING_CONTRIBUTION_KIND_CANONICAL_FULL);
    r.set_coordinator_operation_id(kCoordinator);
    r.set_coordinator_generation(generation_);
    return r;
  }
  // A contribution of a new client-owned binding's value: its bytes go through a registration.
  v2::SubmitBindingContributionRequest client_memory_request() {
    // The handle of this binding names no memory that can be opened. That serves the tests that
    // expect a failure; the one that expects success makes its own binding with real memory.
    v2::CreateBindingRequest client = client_owned_request();
    client.mutable_initial_selection()->set_artifact_id("mi2:idx:data");
    const v2::CreateBindingResponse created = create(client);
    v2::SubmitBindingContributionRequest r = request();
    r.set_binding_id(created.binding_id());
    r.set_binding_value_id(created.current_value().binding_value_id());
    return r;
  }
  grpc::Status submit(const v2::SubmitBindingContributionRequest& r,
                      v2::SubmitBindingContributionResponse& out) {
    return call(&OwnedBindingService::submit_binding_contribution, r, out);
  }
  store::components::AssemblySlotOccupancyRecord occupancy() {
    // Expects the slot to be taken, since value() fails hard on an empty one. Tests that expect an
    // empty slot ask the store directly.
    return store_->get_assembly_slot_occupancy(kAttempt, "__canonical_full__").value();
  }
  // A live occupancy of the canonical slot by this daemon, under the fixture's coordinator.
  store::components::AssemblySlotOccupancyRecord live_occupancy(std::string binding_id,
                                                                std::string value_id,
                                                                std::string lease_id) {
    // Fills in what the service looks at when it judges a slot: the contributor, the coordinator
    // and its generation, the state and the expiry. The expiry lies 20 seconds ahead, so the
    // record is live for the length of a test. The lease id is text, also where it stands for a
    // number.
    store::components::AssemblySlotOccupancyRecord o;
    o.attempt_id = kAttempt;
    o.slot_id = "__canonical_full__";
    o.binding_id = std::move(binding_id);
    o.binding_value_id = std::move(value_id);
    o.coverage_plan_hash = "plan-1";
    o.contributor_daemon_id = "daemon-a";
    o.coordinator_operation_id = kCoordinator;
    o.coordinator_generation = generation_;
    o.lease_id = std::move(lease_id);
    o.lease_generation = 1;
    o.lease_expires_at = absl::Now() + absl::Seconds(20);
    o.state = "accepted";
    return o;
  }

  uint64_t generation_ = 0;
  std::string binding_;
};

TEST_F(BindingContributionTest, AcceptedOnceHeldByTheOwnersLeaseAndRenewed) {
  // A baseline, because the fixture has already made bindings by now. The tests count the
  // difference and not the total.
  const size_t before = use_leases_.live_leases();
  v2::SubmitBindingContributionResponse first;
  grpc::Status status = submit(request(), first);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(first.accepted());
  EXPECT_FALSE(first.already_exists());
  EXPECT_EQ(first.state(), "accepted");
  EXPECT_EQ(first.slot_id(), "__canonical_full__");
  EXPECT_EQ(first.lease_generation(), 1u);
  store::components::AssemblySlotOccupancyRecord o = occupancy();
  EXPECT_EQ(o.lease_id, first.lease_id());
  EXPECT_EQ(o.contributor_daemon_id, "daemon-a");
  EXPECT_FALSE(o.structural_view_id.has_value());  // canonical full of daemon memory: nothing
  EXPECT_EQ(use_leases_.live_leases(), before + 1);  // registered, one lease

  // The same value again while it is live: answered as it is, nothing new taken.
  v2::SubmitBindingContributionResponse again;
  ASSERT_TRUE(submit(request(), again).ok());
  EXPECT_TRUE(again.already_exists());
  EXPECT_EQ(again.lease_id(), first.lease_id());
  EXPECT_EQ(use_leases_.live_leases(), before + 1);

  // The loop renews past the call, tick after tick.
  const absl::Time accepted_until = *o.lease_expires_at;
  // A running loop schedules one successor per tick, so each of the five rounds must find exactly
  // one. Two would mean a second loop for the same slot, and none that the renewals stopped.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fire_ticks(), 1u);
  EXPECT_GE(*occupancy().lease_expires_at, accepted_until);
  EXPECT_EQ(occupancy().state, "accepted");

  // The owner's lease ends: the occupancy turns stale and the loop stops.
  use_leases_.end_pid(getpid());
  EXPECT_EQ(occupancy().state, "stale");
  // The tick that was queued before the lease ended still runs, finds nothing to renew and
  // schedules no successor. The next round is therefore empty.
  EXPECT_EQ(fire_ticks(), 1u);
  EXPECT_EQ(fire_ticks(), 0u);
}

TEST_F(BindingContributionTest, RefusesWhatNoLongerMatchesTheAttempt) {
  struct Case {
    const char* name;
    void (*change)(v2::SubmitBindingContributionRequest&);
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no attempt", [](v2::SubmitBindingContributionRequest& r) { r.clear_attempt_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "attempt_id and workspace_assembly_id are required"},
      {"no value", [](v2::SubmitBindingContributionRequest& r) { r.clear_binding_value_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "binding_id and binding_value_id are required"},
      {"no generation",
       [](v2::SubmitBindingContributionRequest& r) { r.set_coordinator_generation(0); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "coverage_plan_hash, coordinator_operation_id, and coordinator_generation are required"},
      {"no kind", [](v2::SubmitBindingContributionRequest& r) { r.clear_contribution_kind(); },
       grpc::StatusCode::INVALID_ARGUMENT, "contribution_kind is required"},
      {"old value", [](v2::SubmitBindingContributionRequest& r) { r.set_binding_value_id("x"); },
       grpc::StatusCode::FAILED_PRECONDITION, "binding_value_id is no longer current"},
      {"other workspace",
       [](v2::SubmitBindingContributionRequest& r) { r.set_workspace_assembly_id("cgid:w2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "assembly attempt workspace changed"},
      {"other intent",
       [](v2::SubmitBindingContributionRequest& r) { r.set_attempt_intent_digest("intent-2"); },
       grpc::StatusCode::FAILED_PRECONDITION, "assembly attempt intent changed"},
      {"other generation",
       [](v2::SubmitBindingContributionRequest& r) {
         // Takes the real generation plus one. It is not zero, so it passes the argument check and
         // is refused by the comparison with the store.
         r.set_coordinator_generation(r.coordinator_generation() + 1);
       },
       grpc::StatusCode::FAILED_PRECONDITION, "coordinator generation changed"},
      {"a piece of a slot not required",
       [](v2::SubmitBindingContributionRequest& r) {
         r.set_contribution_kind(v2::BINDING_CONTRIBUTION_KIND_PIECE_PARTIAL);
       },
       grpc::StatusCode::FAILED_PRECONDITION,
       "piece contribution requires artifact-backed binding selection metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::SubmitBindingContributionRequest r = request();
    c.change(r);
    v2::SubmitBindingContributionResponse out;
    grpc::Status status = submit(r, out);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  // A sealing coordinator takes no more contributions.
  const size_t before = use_leases_.live_leases();
  // The request is unchanged and complete; the state of the coordinator alone decides. The lease
  // count shows that the refusal comes without a use lease being left over.
  set_coordinator_state(operation::v1::OPERATION_STATE_RUNNING);
  v2::SubmitBindingContributionResponse out;
  grpc::Status status = submit(request(), out);
  EXPECT_EQ(status.error_message(), "assembly attempt is no longer accepting contributions");
  EXPECT_EQ(use_leases_.live_leases(), before);

  // While a refill rewrites the binding's memory its sealed value is not contributed: the slot
  // would hold bytes that are being replaced. Nothing is taken.
  set_coordinator_state(operation::v1::OPERATION_STATE_PENDING);
  {
    BindingRegistry::RecordHandle r = record(binding_);
    absl::MutexLock lock(&r->mu);
    // The value is still the sealed one and its id is still current, so the mark alone has to stop
    // the submission.
    r->refill_in_progress = true;
  }
  status = submit(request(), out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "binding refill in progress");
  EXPECT_EQ(use_leases_.live_leases(), before);
  {
    BindingRegistry::RecordHandle r = record(binding_);
    absl::MutexLock lock(&r->mu);
    r->refill_in_progress = false;
  }

  // A mutable binding is not sealed.
  v2::SubmitBindingContributionRequest r = request();
  begin(binding_);
  EXPECT_EQ(submit(r, out).error_message(), "binding is not sealed");
}

// What the store or the binding no longer holds refuses the contribution, and no slot is taken.
TEST_F(BindingContributionTest, RefusesWhatTheStoreOrTheBindingNoLongerHolds) {
  v2::SubmitBindingContributionResponse out;
  // Checks code and message of one refusal. The test submits one after another, and some of the
  // breakages stay in place, so a later answer also shows that its check comes before the earlier
  // ones.
  auto refused = [&](const v2::SubmitBindingContributionRequest& r, grpc::StatusCode code,
                     const char* message) {
    grpc::Status status = submit(r, out);
    EXPECT_EQ(status.error_code(), code);
    EXPECT_EQ(status.error_message(), message);
  };
  // A binding that never held a value.
  v2::SubmitBindingContributionRequest empty = request();
  empty.set_binding_id(create(daemon_owned_request()).binding_id());
  refused(empty, grpc::StatusCode::FAILED_PRECONDITION, "binding has no current sealed value");

  // The workspace was bound to another layout.
  ASSERT_TRUE(store_->update_assembly_layout_binding(kWorkspace, "layout-y", 1).ok());
  refused(request(), grpc::StatusCode::FAILED_PRECONDITION, "assembly layout binding changed");
  // Undoes the change, so that the next refusal is not caused by the layout again.
  ASSERT_TRUE(store_->update_assembly_layout_binding(kWorkspace, "layout-x", 2).ok());

  // The coordinator's lease ran out (the store's clock stands an hour back).
  store_->set_clock([] { return absl::Now() - absl::Hours(1); });
  ASSERT_EQ(take_coordinator("daemon-a"), generation_);
  refused(request(), grpc::StatusCode::FAILED_PRECONDITION, "coordinator lease is no longer live");

  // The stored attempt record does not parse.
  store::components::AssemblyAttemptEntry broken = store_->get_assembly_attempt(kAttempt).value();
  // The coordinator's lease is still expired here. The answer names the record, so the record is
  // parsed before the lease is looked at.
  broken.attempt_record_proto = std::string("\x0a\x05", 2) + "ab";  // 5 bytes promised, 2 given
  ASSERT_TRUE(store_->upsert_assembly_attempt(broken).ok());
  refused(request(), grpc::StatusCode::FAILED_PRECONDITION, "assembly attempt record is malformed");

  // No lease table to hold the slot by.
  with_use_leases_ = false;
  make_service();
  refused(request(), grpc::StatusCode::FAILED_PRECONDITION, "session lifecycle is unavailable");
  EXPECT_TRUE(
      store_->list_assembly_slot_occupancies(kAttempt, std::nullopt, std::nullopt, std::nullopt, {})
          ->empty());
}

// A piece of a value read from a directory the daemon knows only as bytes has no tensors to plan
// its view from.
TEST_F(BindingContributionTest, APieceOfAByteOnlyMountedSourceIsRefused) {
  // Creates a real directory with a real file, so that the metadata and fingerprints in the
  // registry entry come from the same resolver that the daemon uses.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "byte-source";
  std::filesystem::create_directories(dir);
  {
    std::ofstream blob(dir / "tensor.data", std::ios::binary);
    blob << std::string(4096, 'b');
  }
  absl::StatusOr<materialization_disk_resolve::DiskSourceMetadata> meta =
      materialization_disk_resolve::resolve_disk_source_metadata(dir);
  ASSERT_TRUE(meta.ok()) << meta.status();
  SourceRegistryEntry entry;
  entry.kind = kSourceMountedSource;
  entry.source_path = dir.string();
  entry.canonical_index_bytes = meta->canonical_index_json;
  entry.source_index_bytes = meta->source_index_json;
  entry.source_fingerprint = meta->file_fingerprints;
  // The deciding field. The entry is otherwise complete, with index bytes and fingerprints, but it
  // does not know where one tensor ends and the next begins.
  entry.tensor_aware = false;
  sources_.upsert("msa1:byte-source", entry);
  {
    BindingRegistry::RecordHandle r = record(binding_);
    absl::MutexLock lock(&r->mu);
    // Makes the sealed value look as though it was read from this directory. The planning of a
    // piece goes back to the source to find its tensors.
    r->source_selection.set_artifact_id("msa1:byte-source");
  }
  v2::SubmitBindingContributionRequest r = request();
  r.set_contribution_kind(v2::BINDING_CONTRIBUTION_KIND_PIECE_PARTIAL);
  r.set_view_id("a");
  v2::SubmitBindingContributionResponse out;
  grpc::Status status = submit(r, out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            "piece contribution view planning requires tensor-aware mounted-source metadata");
}

TEST_F(BindingContributionTest, ALiveSlotOfAnotherCoordinatorIsKeptOwnOnesAreTakenOver) {
  // Follows one slot through three changes of hands: to another binding under the same
  // coordinator, which is allowed; under a newer generation, which is refused; and after the
  // contributor is gone, which is allowed again.
  const size_t before = use_leases_.live_leases();
  v2::SubmitBindingContributionResponse first;
  ASSERT_TRUE(submit(request(), first).ok());
  // Another binding's value under the same coordinator replaces the occupancy; this daemon's
  // earlier lease ends with it, and the old lease's stale mark is fenced out.
  const std::string other = written_binding(std::vector<uint8_t>(4096, 9), /*seal=*/true);
  // Read after the second binding exists, because making it may add leases of its own. The
  // submission must leave this number as it is: it takes one lease and gives the first one back.
  const size_t with_other = use_leases_.live_leases();
  v2::SubmitBindingContributionRequest r = request();
  r.set_binding_id(other);
  r.set_binding_value_id(value_of(other).binding_value_id());
  v2::SubmitBindingContributionResponse second;
  grpc::Status status = submit(r, second);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(second.already_exists());
  EXPECT_NE(second.lease_id(), first.lease_id());
  EXPECT_EQ(use_leases_.live_leases(), with_other);  // one taken, the first released
  EXPECT_GT(with_other, before);
  // The end of the first lease tries to mark the slot as stale, as the keepalive test shows. The
  // slot now names the second lease, so that mark must not hit it.
  EXPECT_EQ(occupancy().lease_id, second.lease_id());
  EXPECT_EQ(occupancy().binding_id, other);
  EXPECT_EQ(occupancy().state, "accepted");

  // A live occupancy written under another coordinator generation than the call's (here a newer
  // one) is another coordinator's: it keeps the slot.
  store::components::AssemblySlotOccupancyRecord newer = occupancy();
  // The rest of the record stays as it was, including its live lease. The generation alone makes
  // it someone else's.
  newer.coordinator_generation = generation_ + 7;
  ASSERT_TRUE(store_->upsert_assembly_slot_occupancy(newer).ok());
  status = submit(request(), first);
  EXPECT_EQ(status.error_message(),
            "assembly contribution slot is already occupied by a live contributor");
  // Once it is no longer live (its contributor is not a listed worker), it is taken over.
  newer.contributor_daemon_id = "daemon-gone";
  ASSERT_TRUE(store_->upsert_assembly_slot_occupancy(newer).ok());
  status = submit(request(), first);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The generation in the slot was still the newer one. Whether the occupant is live is therefore
  // what decides, and not the number by itself.
  EXPECT_EQ(occupancy().binding_id, binding_);
}

// The slot's write can lose to another submission of the same value, landed between this call's
// read of the slot and its write: that one answers. Any other failed write is the call's error.
// Either way the use lease the call took is given back, and its end leaves the landed
// occupancy alone.
TEST_F(BindingContributionTest, AFailedSlotWriteGivesBackItsNewLease) {
  // The columns are independent: what the write answers, and whether the same value has landed.
  // The third row has a landed value and still ends in an error, since an unreachable store is not
  // a lost race.
  struct Case {
    const char* name;
    absl::Status upsert;
    bool same_value_lands;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"the same value landed meanwhile", absl::FailedPreconditionError("slot occupancy changed"),
       true, grpc::StatusCode::OK},
      {"nothing live of this value", absl::FailedPreconditionError("slot occupancy changed"), false,
       grpc::StatusCode::FAILED_PRECONDITION},
      {"the store is unreachable", absl::UnavailableError("store unreachable"), true,
       grpc::StatusCode::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier row left in the slot is no longer live: the call takes the slot over.
    if (absl::StatusOr<store::components::AssemblySlotOccupancyRecord> left =
            store_->get_assembly_slot_occupancy(kAttempt, "__canonical_full__");
        left.ok()) {
      // The occupancy of an earlier row would be answered as "already exists" before the write is
      // reached. Marked as stale it no longer stands in the way.
      left->state = "stale";
      ASSERT_TRUE(store_->upsert_assembly_slot_occupancy(*left).ok());
    }
    const size_t before = use_leases_.live_leases();
    // The hook runs while the call creates its use lease, which lies between reading the slot and
    // writing it. What it does here is what another submission could do in that gap.
    use_leases_.on_next_create([&] {
      if (c.same_value_lands) {
        // This write has to come before the failure is armed below. The other way round it would
        // use up the failure itself, and the call under test would succeed.
        ASSERT_TRUE(store_
                        ->upsert_assembly_slot_occupancy(live_occupancy(
                            binding_, value_of(binding_).binding_value_id(), "77"))
                        .ok());
      }
      store_->fail_operation("upsert_assembly_slot_occupancy", c.upsert);
    });
    v2::SubmitBindingContributionResponse out;
    grpc::Status status = submit(request(), out);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // In all three rows the call had taken a lease and must give it back, also in the row that
    // ends well: there the landed occupancy has its own lease, "77".
    EXPECT_EQ(use_leases_.live_leases(), before);
    EXPECT_EQ(fire_ticks(), 0u);  // no keepalive was started
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(out.accepted());
      EXPECT_TRUE(out.already_exists());
      EXPECT_EQ(out.lease_id(), "77");
    } else {
      EXPECT_EQ(status.error_message(), c.upsert.message());
    }
    if (c.same_value_lands) {
      // Ending the new lease must not mark the slot as stale, since the slot names another lease.
      // Still being accepted under "77" shows that it was left alone.
      EXPECT_EQ(occupancy().lease_id, "77");
      EXPECT_EQ(occupancy().state, "accepted");
    }
  }
}

// A client's memory is contributed through a registration begun in the store engine. A failure
// after the begin aborts it: left to its TTL, its staging buffer and record would outlive the
// call that gave up on them. Without an id there is nothing to abort.
TEST_F(BindingContributionTest, ARegistrationThatFailsAfterItsBeginIsAborted) {
  store::runtime::testing::DiskReplicas disk("contribution-abort");
  std::unique_ptr<store::StoreEngine> engine = engine_over(disk);
  RegistrationManager registrations;
  // Gets the same store engine, lease-in-place manager, identity and store as the service. A
  // registration begun through the controller and a contribution made through the service
  // therefore meet in the same tables.
  RegistrationController registration({.store_engine = engine.get(),
                                       .registration_manager = &registrations,
                                       .lip_manager = &lip_,
                                       .worker_identity = &identity_,
                                       .global_store_client = store_.get(),
                                       .region_registry = &regions_});
  store_engine_ = engine.get();
  registration_ = &registration;
  make_service();

  // Memory behind a handle this process cannot open: the copy plan fails after the begin.
  v2::SubmitBindingContributionRequest r = client_memory_request();
  const auto meter = common::otel::testing::process_recording_meter_provider();
  const size_t leases = use_leases_.live_leases();
  v2::SubmitBindingContributionResponse out;
  grpc::Status status = submit(r, out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
  // One begin, one abort. The lease count and the empty slot next to it show that the failed call
  // left nothing else behind either.
  EXPECT_EQ(meter->counter_sum("mw_register_abort_total"), 1);
  EXPECT_EQ(use_leases_.live_leases(), leases);
  EXPECT_FALSE(store_->get_assembly_slot_occupancy(kAttempt, "__canonical_full__").ok());

  // An empty id comes from a call that failed before its begin. The abort answers OK without doing
  // anything, and the counter stays at 1.
  EXPECT_TRUE(binding_contribution::abort_internal_registration(registration, nullptr, "").ok());
  EXPECT_EQ(meter->counter_sum("mw_register_abort_total"), 1);

  // Controller and engine are locals of the test while the service belongs to the fixture. The
  // service is rebuilt without them before they go.
  store_engine_ = nullptr;
  registration_ = nullptr;
  make_service();
  engine.reset();
  EXPECT_TRUE(disk.drain().ok());
}

// Client memory is contributed through an in-process registration. Without the registration
// controller, or without what it registers with (its registration manager, store engine and
// region registry, the lease-in-place manager), nothing is begun: the submission is refused and
// takes no slot.
TEST_F(BindingContributionTest, AClientMemoryContributionNeedsEveryRegistrationDependency) {
  store::runtime::testing::DiskReplicas disk("contribution-deps");
  std::unique_ptr<store::StoreEngine> engine = engine_over(disk);
  RegistrationManager registrations;
  // The complete set, which no row uses unchanged without something else missing. Each row copies
  // it and removes one part, so the refusal can be traced to that part.
  const RegistrationController::Dep full{.store_engine = engine.get(),
                                         .registration_manager = &registrations,
                                         .lip_manager = &lip_,
                                         .worker_identity = &identity_,
                                         .global_store_client = store_.get(),
                                         .region_registry = &regions_};
  // Made once, before the loop, because a refused submission changes nothing. The same request
  // stays valid for the rows that follow.
  v2::SubmitBindingContributionRequest r = client_memory_request();
  struct Case {
    const char* name;
    void (*change)(RegistrationController::Dep&);
    bool with_controller;
    bool with_lip;
  };
  const Case cases[] = {
      {"no registration controller", [](RegistrationController::Dep&) {}, false, true},
      {"no registration manager",
       [](RegistrationController::Dep& d) { d.registration_manager = nullptr; }, true, true},
      {"no store engine", [](RegistrationController::Dep& d) { d.store_engine = nullptr; }, true,
       true},
      {"no region registry", [](RegistrationController::Dep& d) { d.region_registry = nullptr; },
       true, true},
      {"no lease-in-place manager", [](RegistrationController::Dep&) {}, true, false},
  };
  const auto meter = common::otel::testing::process_recording_meter_provider();
  // The meter belongs to the process and may carry counts from other tests, so the rows compare
  // with this reading and not with zero.
  const double aborts = meter->counter_sum("mw_register_abort_total");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationController::Dep dep = full;
    c.change(dep);
    RegistrationController registration(dep);
    store_engine_ = engine.get();
    registration_ = c.with_controller ? &registration : nullptr;
    // The lease-in-place manager is removed from the service here, while the controller keeps its
    // own pointer to it. Having it in one of the two places is not enough.
    with_lip_ = c.with_lip;
    make_service();
    const size_t leases = use_leases_.live_leases();
    v2::SubmitBindingContributionResponse out;
    const grpc::Status status = submit(r, out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "binding contribution registration dependencies are unavailable");
    // No registration was begun and none was aborted. The dependencies are thus checked ahead of
    // the begin, and not discovered by a failure after it.
    EXPECT_EQ(registrations.size(), 0u);
    EXPECT_EQ(meter->counter_sum("mw_register_abort_total"), aborts);
    EXPECT_EQ(use_leases_.live_leases(), leases);
    EXPECT_FALSE(store_->get_assembly_slot_occupancy(kAttempt, "__canonical_full__").ok());
    // The controller lives for one pass of the loop. The service has to drop its pointer before
    // the pass ends, and the flags go back so that the next row starts from the full set.
    store_engine_ = nullptr;
    registration_ = nullptr;
    with_lip_ = true;
    make_service();
  }
  engine.reset();
  EXPECT_TRUE(disk.drain().ok());
}

// The registration a contribution of client memory begins is the binding's owner's, as the copy
// plan and the use lease of the same call take it: nothing of the call reads the owner from the
// pid again (by now the pid may name another process than the one that made the binding, and the
// registration was that process's).
TEST_F(BindingContributionTest, AContributionsRegistrationIsTheBindingOwners) {
  store::runtime::testing::DiskReplicas disk("contribution-owner");
  std::unique_ptr<store::StoreEngine> engine = engine_over(disk);
  RegistrationManager registrations;
  absl::Mutex mu;
  // Collects the pids whose start time the controller asks for. The owner is known from the
  // binding, so the list has to stay empty.
  std::vector<int> owner_reads;
  RegistrationController registration({.store_engine = engine.get(),
                                       .registration_manager = &registrations,
                                       .lip_manager = &lip_,
                                       .worker_identity = &identity_,
                                       .global_store_client = store_.get(),
                                       .region_registry = &regions_,
                                       .process_start_time = [&](int pid) {
                                         absl::MutexLock lock(&mu);
                                         owner_reads.push_back(pid);
                                         // Passes the question on to the real function. A stray
                                         // read would show up in the list but would not make the
                                         // call fail in some other way.
                                         return common::process_start_time(pid);
                                       }});
  store_engine_ = engine.get();
  registration_ = &registration;
  make_service();

  v2::CreateBindingRequest client = client_owned_request();
  client.mutable_initial_selection()->set_artifact_id("mi2:idx:data");
  // This submission must succeed, so the handle has to name memory that can be opened. A failure
  // on the way could end the call before the place where the owner might be read.
  name_client_memory(client);
  const v2::CreateBindingResponse created = create(client);
  v2::SubmitBindingContributionRequest r = request();
  r.set_binding_id(created.binding_id());
  r.set_binding_value_id(created.current_value().binding_value_id());
  v2::SubmitBindingContributionResponse out;
  const grpc::Status status = submit(r, out);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(out.accepted());
  {
    absl::MutexLock lock(&mu);
    // The text with front() is evaluated when the check fails, and then the list has an element.
    // On success the macro does not reach it, so the empty vector does no harm.
    EXPECT_TRUE(owner_reads.empty())
        << owner_reads.size() << " reads, the first of pid " << owner_reads.front();
  }

  store_engine_ = nullptr;
  registration_ = nullptr;
  make_service();
  engine.reset();
  EXPECT_TRUE(disk.drain().ok());
}

// The daemon id outlives a restart but lease numbers start again at 1: an occupancy this daemon
// wrote in an earlier life names a number that may now be an unrelated lease's. Taking the slot
// over leaves that lease alone (the earlier life's keepalive ended with it).
TEST_F(BindingContributionTest, TakingOverAnEarlierLifesOccupancyEndsNoLeaseOfThisOne) {
  bool unrelated_ended = false;
  // Stands for a lease of the present life whose number happens to equal the one in the old
  // record. Its callback sets the flag when the lease ends, whoever ends it.
  absl::StatusOr<uint64_t> unrelated = use_leases_.create_use_lease(
      store::loading::ReplicaKey{"mi2:unrelated", std::nullopt, {}, 0}, getpid(), {[&] {
        unrelated_ended = true;
        return absl::OkStatus();
      }});
  ASSERT_TRUE(unrelated.ok());
  // The record looks like this daemon's own: the same daemon id, the same coordinator and a live
  // expiry. Its lease id is the text of the unrelated lease's number, which is the trap of the
  // test.
  ASSERT_TRUE(store_
                  ->upsert_assembly_slot_occupancy(
                      live_occupancy("binding-of-an-earlier-life", "value-of-an-earlier-life",
                                     absl::StrCat(*unrelated)))
                  .ok());

  v2::SubmitBindingContributionResponse out;
  grpc::Status status = submit(request(), out);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Another value was in the slot, so this is a takeover and a new contribution, the case in which
  // a daemon ends its own earlier lease.
  EXPECT_FALSE(out.already_exists());
  EXPECT_EQ(occupancy().binding_id, binding_);
  EXPECT_FALSE(unrelated_ended);
  // The control for the check above it: the lease was still there to be released, and its callback
  // does set the flag. Without this, a callback that did not work would look like a lease left
  // alone.
  use_leases_.release_lease(*unrelated);
  EXPECT_TRUE(unrelated_ended);
}

}  // namespace
}  // namespace marrowgate::daemon
