// A client writes a model straight into its own GPU memory: it imports a safetensors directory,
// allocates device memory on the simulated GPU, registers it with the daemon as a region and asks
// for the model in its layout. Every tensor then holds the file's bytes, the bytes around the
// target are untouched and the daemon keeps no reference on the region. A daemon-managed host
// region is refused and keeps its bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;
namespace rc = marrowgate::daemon::materialization_request_common;

// Fill value for memory the daemon must not touch. A range passes when all of its bytes still
// equal it, so a stray write shows up unless it happens to write this same value.
constexpr unsigned char kSentinel = 0xA5;

// Device memory of this process on the simulated GPU, filled with the sentinel byte.
class DeviceAllocation {
 public:
  // Failures are reported with EXPECT and a null return, because gtest's ASSERT macros need a
  // function that returns void. Callers must check the result against null before using it.
  static std::unique_ptr<DeviceAllocation> make(uint64_t bytes) {
    absl::StatusOr<cuda::CudaBackend*> backend = cuda::get_backend();
    EXPECT_TRUE(backend.ok()) << backend.status();
    if (!backend.ok()) return nullptr;
    void* ptr = nullptr;
    absl::Status s = (*backend)->malloc(&ptr, bytes);
    EXPECT_TRUE(s.ok()) << s;
    if (!s.ok()) return nullptr;
    // The fill happens before the memory is handed to anyone, so a byte that differs later was
    // written during the test.
    std::memset(ptr, kSentinel, bytes);  // simulated device memory is host-addressable
    // The constructor is private, so std::make_unique cannot reach it and the object is built with
    // a plain new.
    return std::unique_ptr<DeviceAllocation>(new DeviceAllocation(*backend, ptr, bytes));
  }
  // The tests hold this object in a local, so the memory goes when the test body returns, ahead of
  // TearDown stopping the daemon. Each test that registers it unregisters the region as its last
  // use of the memory.
  ~DeviceAllocation() { (void)backend_->free(ptr_); }

  std::string ipc_handle() const {
    cuda::cudaIpcMemHandle_t handle{};
    EXPECT_TRUE(backend_->get_ipc_mem_handle(&handle, ptr_).ok());
    // The handle is raw binary, so the string is built with an explicit length. Building it from a
    // C string would cut it at the first zero byte.
    return std::string(reinterpret_cast<const char*>(&handle), sizeof(handle));
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(ptr_); }
  uint64_t size() const { return size_; }

 private:
  DeviceAllocation(cuda::CudaBackend* backend, void* ptr, uint64_t size)
      : backend_(backend), ptr_(ptr), size_(size) {}
  // Borrowed from cuda::get_backend(). The destructor uses it to free ptr_ but does not delete it.
  cuda::CudaBackend* backend_;
  void* ptr_;
  uint64_t size_;
};

// gtest builds a fresh fixture for each test, so each one gets its own daemon, its own import of
// the model and its own log. That is why tests can count log lines and expect an empty replica
// list without clearing up after each other.
class TargetMaterializationProcessTest : public ::testing::Test {
 protected:
  // The daemon's configuration beyond the harness's.
  virtual void configure(TestDaemon::Setup& /*setup*/) {}

  void SetUp() override {
    TestDaemon::Setup setup;
    setup.name = "caller-targets";
    // Runs before the setup is moved into start(), the last moment a subclass can change it. The
    // virtual call reaches the override because SetUp runs on a fully constructed object, which a
    // call from the constructor would not.
    configure(setup);
    absl::StatusOr<std::unique_ptr<TestDaemon>> started = TestDaemon::start(std::move(setup));
    // A fatal failure here leaves daemon_ null. gtest then skips the test body but still runs
    // TearDown, which has to cope with that.
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    // The model is written after the daemon has started because its directory lies under the
    // storage root the running daemon reports.
    model_ = write_safetensors_model(daemon_->storage_root() / "model", 5000);
    grpc::ClientContext context;
    // With a deadline a stuck import ends as a failed status instead of hanging the test run.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::ImportArtifactFromPathRequest request;
    request.set_path(model_.dir.string());
    v2::ImportArtifactFromPathResponse imported;
    const grpc::Status status = stub_->ImportArtifactFromPath(&context, request, &imported);
    ASSERT_TRUE(status.ok()) << status.error_message();
    artifact_id_ = imported.artifact_id();
    // The text is kept exactly as received: later responses are compared with it byte for byte,
    // the expected generation is computed from it, and the binding requests send it back.
    index_text_ = imported.canonical_index_bytes();
    // The parsed form supplies the offsets, sizes, shapes and strides from which the tests build
    // their layouts and find each tensor again.
    absl::StatusOr<rc::ParsedCanonicalIndex> index = rc::parse_canonical_index_json(index_text_);
    ASSERT_TRUE(index.ok()) << index.status();
    index_ = *std::move(index);
    // The UUID comes from the daemon's own output, so requests name the GPU as the daemon does.
    // Key 0 goes with the device id 0 used for regions and storages below.
    const std::map<int, std::string> uuids = gpu_uuids_from_log(daemon_->process().all());
    ASSERT_TRUE(uuids.contains(0)) << daemon_->process().all();
    gpu_uuid_ = uuids.at(0);
  }
  void TearDown() override {
    // Null when start() failed in SetUp; there is nothing to stop then.
    if (daemon_ == nullptr) return;
    // The client side is dropped first, so no stub outlives the daemon it talks to.
    stub_.reset();
    // A nonzero exit fails the test even if its body passed, so a daemon that breaks while
    // shutting down is noticed too.
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  // Tensor names in canonical byte order.
  std::vector<std::string> canonical_order() const {
    // Names are collected from the index and then sorted by offset, since the container's own
    // order need not follow the byte layout. The at() lookups in the comparison cannot miss, as
    // the names come from the same container.
    std::vector<std::string> names;
    for (const auto& [name, entry] : index_.entries) names.push_back(name);
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return index_.entries.at(a).offset < index_.entries.at(b).offset;
    });
    return names;
  }

  // Registers the whole allocation as one region owned by this process. The daemon is another
  // process, so it is given an IPC handle and not the pointer, which has meaning only here.
  std::string register_vram(const DeviceAllocation& memory) {
    v2::RegisterRegionRequest request;
    request.set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    request.set_owner_pid(getpid());
    request.set_size_bytes(memory.size());
    request.set_device_id(0);
    request.set_cuda_ipc_handle(memory.ipc_handle());
    v2::RegisterRegionResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub_->RegisterRegion(&context, request, &response);
    // Not fatal, because the function returns a value. After a failed call the response is
    // normally still empty, so the id returned is an empty string.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.region().region_id();
  }
  // Hands the status back unchecked so that callers can assert on it. They take an OK after a call
  // as the sign that the daemon holds no reference on the region. The pid matches the one given at
  // registration.
  grpc::Status unregister(const std::string& region_id) {
    v2::UnregisterRegionRequest request;
    request.set_region_id(region_id);
    request.set_owner_pid(getpid());
    v2::UnregisterRegionResponse response;
    grpc::ClientContext context;
    return stub_->UnregisterRegion(&context, request, &response);
  }

  // Here `at` counts from the start of the region. A tensor's place in the region is this base
  // plus the offset given to add_offset: a base of 1124 and a tensor offset of 200 mean region
  // byte 1324.
  static v2::StorageEntry* add_storage(v2::TargetLayout& layout, const std::string& id,
                                       const std::string& region_id, uint64_t at, uint64_t length) {
    v2::StorageEntry* storage = layout.add_storages();
    storage->set_storage_id(id);
    storage->set_device_id(0);
    storage->set_storage_length(length);
    storage->set_vram_region_id(region_id);
    storage->set_mapping_base_offset(at);
    return storage;
  }
  // Here `at` counts from the start of the named storage, not from the region or the canonical
  // image, so callers subtract the storage's canonical start first.
  static void add_offset(v2::TargetLayout& layout, const std::string& name,
                         const std::string& storage_id, uint64_t at, uint64_t length) {
    v2::TargetTensorOffset* offset = layout.add_offsets();
    offset->set_name(name);
    offset->set_storage_id(storage_id);
    offset->set_storage_offset(at);
    offset->set_logical_length(length);
  }

  // Sends the layout for the whole artifact and the managed GPU, with no view. The status is
  // returned as it is, so the same helper serves tests that expect success and tests that expect a
  // refusal.
  grpc::Status into_target(const v2::TargetLayout& layout, v2::MaterializeIntoTargetResponse* out) {
    v2::MaterializeIntoTargetRequest request;
    request.mutable_selection()->set_artifact_id(artifact_id_);
    *request.mutable_target_layout() = layout;
    request.set_device_uuid(gpu_uuid_);
    request.set_pid(getpid());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return stub_->MaterializeIntoTarget(&context, request, out);
  }

  // The expected bytes come from the model as the test wrote it, not from anything the daemon
  // returned, so a wrong import cannot confirm itself.
  std::string file_bytes(const std::string& name) const { return model_.tensors.at(name).bytes; }

  // Shared by two tests that differ only in the daemon's configuration. It returns void so that it
  // can use ASSERT macros; those leave only this function, and the tests calling it do nothing
  // afterwards.
  void write_mapped_placement_with_a_narrow(const std::string& executor);

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  SafetensorsModel model_;
  std::string artifact_id_, index_text_, gpu_uuid_;
  rc::ParsedCanonicalIndex index_;
};

// Two storages of one allocation split at a tensor boundary, a guard band before, between and
// after them: the canonical bytes land in the storages, the guard bands keep the sentinel.
TEST_F(TargetMaterializationProcessTest, WritesTheModelIntoTwoStoragesOfTheCallersMemory) {
  const std::vector<std::string> order = canonical_order();
  // With three tensors the middle index is 1, so the head storage gets one tensor and the tail
  // two. Neither side can be left without a tensor.
  ASSERT_GE(order.size(), 3u);
  // The split is the canonical offset of a tensor, so no tensor straddles the two storages.
  const uint64_t split = index_.entries.at(order[order.size() / 2]).offset;
  const uint64_t total = index_.total_bytes;
  constexpr uint64_t kGuard = 512;
  // [guard][storage 0: 0..split)[guard][storage 1: split..total)[guard]
  std::unique_ptr<DeviceAllocation> memory = DeviceAllocation::make(total + 3 * kGuard);
  ASSERT_NE(memory, nullptr);
  const std::string region = register_vram(*memory);
  ASSERT_FALSE(region.empty());
  // Region offset of the tail storage. With a split of 100 and a total of 400, the head fills 512
  // to 612, the middle guard 612 to 1124, the tail 1124 to 1424 and the last guard 1424 to 1936,
  // which is 400 + 3 * 512.
  const uint64_t second_at = kGuard + split + kGuard;

  v2::TargetLayout layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  add_storage(layout, "head", region, kGuard, split);
  add_storage(layout, "tail", region, second_at, total - split);
  for (const std::string& name : order) {
    const rc::CanonicalIndexEntry& entry = index_.entries.at(name);
    // Offsets are rebased for the tail: with a split of 100, a tensor at canonical offset 300 sits
    // at offset 200 of that storage.
    if (entry.offset < split) {
      add_offset(layout, name, "head", entry.offset, entry.size);
    } else {
      add_offset(layout, name, "tail", entry.offset - split, entry.size);
    }
  }
  v2::MaterializeIntoTargetResponse response;
  const grpc::Status status = into_target(layout, &response);
  // Fatal, since the checks below would only repeat the failure. The daemon's output is added
  // because the cause is usually visible only there.
  ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << daemon_->process().all();

  EXPECT_EQ(response.artifact_id(), artifact_id_);
  EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  EXPECT_EQ(response.canonical_index_bytes(), index_text_);
  EXPECT_EQ(response.generation(), daemon::canonical_index_generation(index_text_));
  // The request selected the whole artifact without a view, so there is no view index to return.
  EXPECT_TRUE(response.view_index_bytes().empty());
  EXPECT_EQ(response.resolved_selection().artifact_id(), artifact_id_);

  for (const std::string& name : order) {
    SCOPED_TRACE(name);
    const rc::CanonicalIndexEntry& entry = index_.entries.at(name);
    // Maps the canonical offset to the place in the allocation, independently of the layout sent.
    // For the split of 100, canonical offset 300 becomes 1124 + 200 = 1324.
    const uint64_t at =
        entry.offset < split ? kGuard + entry.offset : second_at + (entry.offset - split);
    // The string is built with an explicit size because tensor bytes may contain zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory->bytes() + at), entry.size),
              file_bytes(name));
  }
  for (const auto& [from, length] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, kGuard}, {kGuard + split, kGuard}, {second_at + total - split, kGuard}}) {
    SCOPED_TRACE(absl::StrCat("guard at ", from));
    // Counting sentinels over the full length catches a single changed byte. The cast matches the
    // signed type that std::count returns.
    EXPECT_EQ(std::count(memory->bytes() + from, memory->bytes() + from + length, kSentinel),
              static_cast<long>(length));
  }
  // The daemon let go of the region when the call ended.
  EXPECT_TRUE(unregister(region).ok());
}

// A target that is not the artifact's byte image is refused before anything is written.
TEST_F(TargetMaterializationProcessTest, RefusesALayoutThatIsNotTheByteImage) {
  const uint64_t total = index_.total_bytes;
  std::unique_ptr<DeviceAllocation> memory = DeviceAllocation::make(total + 64);
  ASSERT_NE(memory, nullptr);
  const std::string region = register_vram(*memory);
  v2::TargetLayout layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  // The allocation really has these 64 extra bytes, so the storage fits its region. The one
  // mismatch is its length against the index's total, which is what the expected message names.
  add_storage(layout, "all", region, 0, total + 64);
  for (const auto& [name, entry] : index_.entries) {
    add_offset(layout, name, "all", entry.offset, entry.size);
  }
  v2::MaterializeIntoTargetResponse response;
  const grpc::Status status = into_target(layout, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "storage_length must span logical byte space");
  // The whole allocation is counted, tensor ranges included, which shows that the refusal came
  // before any copying and not halfway through.
  EXPECT_EQ(std::count(memory->bytes(), memory->bytes() + memory->size(), kSentinel),
            static_cast<long>(memory->size()));
  EXPECT_TRUE(unregister(region).ok());
}

// Every call that names its GPU by UUID refuses a UUID the daemon does not manage, before it
// allocates or writes anything: neither a text that is no UUID nor the UUID of a GPU past the
// host's last lands on GPU 0. The caller's memory keeps its bytes, no replica or binding stays,
// the region is free again, and each refusal is written once to the daemon's log.
TEST_F(TargetMaterializationProcessTest, ACallNamingAGpuTheDaemonDoesNotManageIsRefused) {
  const uint64_t total = index_.total_bytes;
  // Exactly the index's total, with one storage over all of it and each tensor at its canonical
  // offset. The layout gives no reason of its own for a refusal, which leaves the UUID.
  std::unique_ptr<DeviceAllocation> memory = DeviceAllocation::make(total);
  ASSERT_NE(memory, nullptr);
  const std::string region = register_vram(*memory);
  ASSERT_FALSE(region.empty());
  v2::TargetLayout layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  add_storage(layout, "all", region, 0, total);
  for (const auto& [name, entry] : index_.entries) {
    add_offset(layout, name, "all", entry.offset, entry.size);
  }
  // Artifact id for the two batch calls. This test stores nothing under it, and the batch get is
  // still expected to fail on its UUID rather than on a missing artifact.
  const std::string byte_artifact = "cgid:byte_artifact~ns~eng~model~layout~key";
  // A ClientContext serves one call only, so each request makes a new one. The temporary that owns
  // it lives until the end of the full call expression, so it outlasts the blocking RPC it is
  // passed to.
  const auto deadline = [] {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return context;
  };

  struct Case {
    const char* name;
    // Each case builds its request anew from the UUID it is given and returns the resulting
    // status, so one loop can judge all of them. The lambdas capture by reference and must not
    // outlive this test body.
    std::function<grpc::Status(const std::string& uuid)> call;
    grpc::StatusCode code = grpc::StatusCode::INVALID_ARGUMENT;
    std::string message;  // empty: the refusal of the UUID, which it names
  };
  const Case cases[] = {
      {"materialize_replica_gpu",
       [&](const std::string& uuid) {
         v2::MaterializeReplicaRequest r =
             whole_artifact_request(artifact_id_, v2::DEVICE_TYPE_GPU, "unmanaged-gpu");
         r.set_device_uuid(uuid);
         v2::MaterializeReplicaResponse out;
         return stub_->MaterializeReplica(deadline().get(), r, &out);
       }},
      // A UUID names a GPU whatever the type says.
      {"materialize_replica_cpu_type",
       [&](const std::string& uuid) {
         v2::MaterializeReplicaRequest r =
             whole_artifact_request(artifact_id_, v2::DEVICE_TYPE_CPU, "unmanaged-cpu");
         r.set_device_uuid(uuid);
         v2::MaterializeReplicaResponse out;
         return stub_->MaterializeReplica(deadline().get(), r, &out);
       }},
      {"materialize_into_target",
       [&](const std::string& uuid) {
         v2::MaterializeIntoTargetRequest r;
         r.mutable_selection()->set_artifact_id(artifact_id_);
         *r.mutable_target_layout() = layout;
         r.set_device_uuid(uuid);
         r.set_pid(getpid());
         v2::MaterializeIntoTargetResponse out;
         return stub_->MaterializeIntoTarget(deadline().get(), r, &out);
       }},
      {"materialize_into_mapped_target",
       [&](const std::string& uuid) {
         v2::MaterializeIntoMappedTargetRequest r;
         r.mutable_selection()->set_artifact_id(artifact_id_);
         *r.mutable_target_layout() = layout;
         r.set_device_uuid(uuid);
         r.set_pid(getpid());
         r.mutable_copy_plan()->set_version(1);
         for (const auto& [name, entry] : index_.entries) {
           v2::MappedTensorSpec* dst = r.add_dst_tensors();
           dst->set_name(name);
           dst->set_dtype(entry.dtype);
           dst->set_logical_length(entry.size);
           // Shape and stride are copied from the index unchanged and source and destination names
           // are equal, so the plan is a plain one-to-one copy of each tensor.
           for (size_t d = 0; d < entry.shape.size(); ++d) {
             dst->add_shape(entry.shape[d]);
             dst->add_stride(entry.stride[d]);
           }
           v2::CopyPlanEntry* copy = r.mutable_copy_plan()->add_entries();
           copy->set_ckpt_name(name);
           copy->set_dst_name(name);
         }
         v2::MaterializeIntoTargetResponse out;
         return stub_->MaterializeIntoMappedTarget(deadline().get(), r, &out);
       }},
      {"create_binding",
       [&](const std::string& uuid) {
         v2::CreateBindingRequest r;
         r.set_ownership(v2::BINDING_OWNERSHIP_DAEMON);
         r.set_binding_layout_id("layout-1");
         *r.mutable_target_layout() = layout;
         r.set_target_index_bytes(index_text_);
         r.set_pid(getpid());
         r.set_device_uuid(uuid);
         v2::CreateBindingResponse out;
         return stub_->CreateBinding(deadline().get(), r, &out);
       }},
      {"create_owned_binding",
       [&](const std::string& uuid) {
         v2::CreateOwnedBindingRequest r;
         r.mutable_source_selection()->set_artifact_id(artifact_id_);
         *r.mutable_target_layout() = layout;
         r.set_target_index_bytes(index_text_);
         r.set_binding_layout_id("layout-1");
         r.set_pid(getpid());
         r.set_device_uuid(uuid);
         v2::CreateOwnedBindingResponse out;
         return stub_->CreateOwnedBinding(deadline().get(), r, &out);
       }},
      {"batch_get_into_region",
       [&](const std::string& uuid) {
         v2::BatchGetIntoRegionRequest r;
         r.add_selections()->set_artifact_id(byte_artifact);
         *r.mutable_target_layout() = layout;
         r.set_pid(getpid());
         r.set_device_uuid(uuid);
         v2::BatchGetIntoRegionResponse out;
         return stub_->BatchGetIntoRegion(deadline().get(), r, &out);
       }},
      // The source region is refused as the put's items are, each with the one text those
      // give an item whose batch has no readable source region.
      {"batch_put_if_absent_from_region",
       [&](const std::string& uuid) {
         v2::BatchPutIfAbsentFromRegionRequest r;
         v2::BatchPutIfAbsentFromRegionItem* item = r.add_items();
         item->mutable_selection()->set_artifact_id(byte_artifact);
         *r.mutable_source_layout() = layout;
         r.set_pid(getpid());
         r.set_device_uuid(uuid);
         v2::BatchPutIfAbsentFromRegionResponse out;
         const grpc::Status status = stub_->BatchPutIfAbsentFromRegion(deadline().get(), r, &out);
         // A failed RPC is passed on as it is. An OK reply without exactly one outcome also goes
         // back as OK, which then fails the comparison with the expected code, so a missing
         // outcome is not overlooked.
         if (!status.ok() || out.outcomes_size() != 1) return status;
         EXPECT_EQ(out.outcomes(0).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
         // This call reports its refusal in the item's outcome while the RPC itself succeeds.
         // Wrapping the outcome in a status lets the loop compare it like the others.
         return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, out.outcomes(0).message());
       },
       grpc::StatusCode::FAILED_PRECONDITION,
       "source_layout validation did not produce a readable layout"},
  };
  // The simulated GPU's UUID of ordinal 9: a tenth GPU on a host with fewer.
  const std::string tenth_gpu = "4750552d-0900-0000-0000-000000000000";
  for (const std::string& uuid : {std::string("not-a-uuid"), tenth_gpu}) {
    // Eight cases for each of two UUIDs, so sixteen calls against one daemon and one region. A
    // side effect left by an early call would still be there for the checks after the loop.
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(c.name, " ", uuid));
      const grpc::Status status = c.call(uuid);
      EXPECT_EQ(status.error_code(), c.code) << status.error_message();
      EXPECT_EQ(status.error_message(),
                c.message.empty() ? "device_uuid names no GPU of this daemon: " + uuid : c.message);
      // Checked after each call, so if the daemon goes down the trace names the case and UUID that
      // did it.
      EXPECT_TRUE(daemon_->serving());
    }
  }
  // One count after the loop covers all sixteen calls, because nothing resets the memory between
  // them.
  EXPECT_EQ(std::count(memory->bytes(), memory->bytes() + memory->size(), kSentinel),
            static_cast<long>(memory->size()));
  grpc::ClientContext context;
  v2::GetLoadedReplicasResponse loaded;
  ASSERT_TRUE(stub_->GetLoadedReplicas(&context, v2::GetLoadedReplicasRequest(), &loaded).ok());
  // No test step has loaded a replica successfully, so any entry here was left behind by a refused
  // call.
  EXPECT_EQ(loaded.replicas_size(), 0) << loaded.DebugString();
  EXPECT_TRUE(unregister(region).ok());
  // The loads' refusals, one line each.
  EXPECT_TRUE(common::testing::eventually([&] {
    // Only the two materialize_replica cases are counted here: two cases times two UUIDs gives 4.
    // The check is retried because the log comes from another process and may arrive after the
    // reply.
    return daemon_->process().count("materialize_replica failed artifact_id=" + artifact_id_) == 4;
  })) << daemon_->process().all();
}

// A daemon-managed shared host region (a memfd) is no GPU target: both calls refuse it and its
// bytes, mapped through the local handle socket, stay as the client left them.
TEST_F(TargetMaterializationProcessTest, RefusesAHostSharedRegionAndLeavesItsBytes) {
  constexpr uint64_t kBytes = 64 * 1024;
  v2::RegisterRegionRequest request;
  request.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
  request.set_owner_pid(getpid());
  request.set_size_bytes(kBytes);
  // No GPU is involved, so the region carries -1, and so does the storage that refers to it below.
  request.set_device_id(-1);
  request.mutable_host_shared()->set_daemon_managed(true);
  v2::RegisterRegionResponse registered;
  {
    grpc::ClientContext context;
    const grpc::Status status = stub_->RegisterRegion(&context, request, &registered);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  daemon::testing::LocalHandleRequest attach;
  attach.opcode = 3;
  // The token from the registration reply ties this request on the local socket to the region. The
  // reply carries a file descriptor, through which the test reaches the daemon's memory.
  attach.token = registered.host_shared().attach_token();
  const daemon::testing::LocalHandleReply reply =
      daemon::testing::local_handle_request(daemon_->local_handle_socket(), attach);
  ASSERT_EQ(reply.status, 0);
  ASSERT_GE(reply.fd, 0);
  // MAP_SHARED is essential. With a private mapping the fill below would go to copies of the
  // pages, and a later write by the daemon would not show, so the final count would pass
  // regardless.
  void* mapped = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, reply.fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(mapped);
  std::memset(bytes, kSentinel, kBytes);

  v2::TargetLayout layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  // Built by hand because add_storage sets device 0 and a VRAM region id. This storage needs
  // device -1 and a region reference.
  v2::StorageEntry* storage = layout.add_storages();
  storage->set_storage_id("host");
  storage->set_device_id(-1);
  storage->set_storage_length(index_.total_bytes);
  *storage->mutable_region_ref() = registered.region();
  for (const auto& [name, entry] : index_.entries) {
    add_offset(layout, name, "host", entry.offset, entry.size);
  }
  v2::MaterializeIntoTargetResponse response;
  // into_target always sends the GPU's UUID, and that is what the expected message objects to for
  // a layout made only of host memory.
  grpc::Status status = into_target(layout, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "device_uuid must be empty for pure HOST_SHARED target layouts");

  v2::MaterializeIntoMappedTargetRequest mapped_request;
  mapped_request.mutable_selection()->set_artifact_id(artifact_id_);
  *mapped_request.mutable_target_layout() = layout;
  mapped_request.set_device_uuid(gpu_uuid_);
  mapped_request.set_pid(getpid());
  mapped_request.mutable_copy_plan()->set_version(1);
  // The plan names a single tensor and the request lists no destination tensors. The expected
  // error is still the one about the UUID, so it must not depend on the plan being complete.
  v2::CopyPlanEntry* entry = mapped_request.mutable_copy_plan()->add_entries();
  entry->set_ckpt_name(index_.entries.begin()->first);
  entry->set_dst_name(index_.entries.begin()->first);
  {
    grpc::ClientContext context;
    status = stub_->MaterializeIntoMappedTarget(&context, mapped_request, &response);
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "device_uuid must be empty for pure HOST_SHARED target layouts");

  // Must come before munmap, since it reads through the mapping. One count at the end covers both
  // refused calls.
  EXPECT_EQ(std::count(bytes, bytes + kBytes, kSentinel), static_cast<long>(kBytes));
  munmap(mapped, kBytes);
  close(reply.fd);
}


// The caller's own placement: a storage per tensor in reversed canonical order, each at its own
// offset of one allocation with guard bands between them, filled by a copy plan that narrows one
// tensor to its rows after the first. Every tensor holds the file's bytes (the narrowed one its
// slice), the guard bands keep the sentinel, and the daemon's commit line names `executor`.
void TargetMaterializationProcessTest::write_mapped_placement_with_a_narrow(
    const std::string& executor) {
  // Reversing the order makes the placement differ from the canonical image, so a daemon that just
  // copied the image in one piece would fail the byte checks.
  std::vector<std::string> order = canonical_order();
  std::reverse(order.begin(), order.end());
  // The narrowed tensor: a float32 one with at least two rows.
  std::string narrowed;
  for (const std::string& name : order) {
    const rc::CanonicalIndexEntry& entry = index_.entries.at(name);
    // At least two rows are needed so that something remains once the first is dropped. The search
    // runs in reversed order, so the match is the qualifying tensor with the highest canonical
    // offset.
    if (entry.dtype == "torch.float32" && !entry.shape.empty() && entry.shape[0] >= 2) {
      narrowed = name;
      break;
    }
  }
  ASSERT_FALSE(narrowed.empty()) << index_text_;
  constexpr uint64_t kGuard = 256;
  struct Placed {
    std::string name;
    uint64_t at = 0;      // in the allocation
    uint64_t bytes = 0;   // the destination tensor's
    // The bytes the destination must hold: the file's bytes, or for the narrowed tensor only what
    // follows its first row.
    std::string expected;
  };
  std::vector<Placed> placed;
  // Starts one guard in, so that even the first tensor has a band in front of it.
  uint64_t cursor = kGuard;
  for (const std::string& name : order) {
    const rc::CanonicalIndexEntry& entry = index_.entries.at(name);
    Placed p{name, cursor, entry.size, file_bytes(name)};
    if (name == narrowed) {
      // Bytes in one row along the first dimension. A float32 tensor of shape [4, 8] has 128
      // bytes, so a row is 32, the destination takes 96, and the expected bytes are the file's
      // from byte 32 on.
      const uint64_t row = entry.size / static_cast<uint64_t>(entry.shape[0]);
      p.bytes = entry.size - row;
      p.expected = p.expected.substr(row);
    }
    placed.push_back(p);
    // Advances by the bytes actually placed, not the source size. With two tensors of 100 and 200
    // bytes they land at 256 and 612 and the cursor ends at 1068, which is the allocation size
    // with the closing guard included.
    cursor += p.bytes + kGuard;
  }
  std::unique_ptr<DeviceAllocation> memory = DeviceAllocation::make(cursor);
  ASSERT_NE(memory, nullptr);
  const std::string region = register_vram(*memory);

  v2::MaterializeIntoMappedTargetRequest request;
  request.mutable_selection()->set_artifact_id(artifact_id_);
  request.set_device_uuid(gpu_uuid_);
  request.set_pid(getpid());
  request.mutable_copy_plan()->set_version(1);
  v2::TargetLayout* layout = request.mutable_target_layout();
  layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  for (const Placed& p : placed) {
    const rc::CanonicalIndexEntry& entry = index_.entries.at(p.name);
    // The destination has a name of its own, so a mix-up of source and destination names in the
    // plan cannot go unnoticed.
    const std::string out = p.name + ".out";
    // Each storage starts where its tensor starts, so the tensor's offset within it is 0 and the
    // placement is carried by the storage's base alone.
    add_storage(*layout, "s-" + p.name, region, p.at, p.bytes);
    add_offset(*layout, out, "s-" + p.name, 0, p.bytes);
    v2::MappedTensorSpec* dst = request.add_dst_tensors();
    dst->set_name(out);
    dst->set_dtype(entry.dtype);
    dst->set_logical_length(p.bytes);
    for (size_t d = 0; d < entry.shape.size(); ++d) {
      // Only the first dimension shrinks. Strides stay as they are, because dropping leading rows
      // does not change the distance between elements: shape [4, 8] with strides [8, 1] becomes
      // [3, 8] with the same strides.
      dst->add_shape(p.name == narrowed && d == 0 ? entry.shape[0] - 1 : entry.shape[d]);
      dst->add_stride(entry.stride[d]);
    }
    v2::CopyPlanEntry* copy = request.mutable_copy_plan()->add_entries();
    copy->set_ckpt_name(p.name);
    copy->set_dst_name(out);
    if (p.name == narrowed) {
      // The range gives a start and an end, while the view's narrow below gives a start and a
      // length. For four rows these are 1 and 4 against 1 and 3, and both mean rows 1 to 3. Change
      // one and the other must follow.
      copy->mutable_ckpt_range()->set_dim(0);
      copy->mutable_ckpt_range()->set_start(1);
      copy->mutable_ckpt_range()->set_end(entry.shape[0]);
      // The view belongs to the selection and is keyed by the source name, not the destination
      // name. Indexing the protobuf map creates the entry if it is absent.
      common::v1::NarrowOp* narrow =
          (*request.mutable_selection()->mutable_view_spec()->mutable_tensors())[p.name]
              .add_ops()
              ->mutable_narrow();
      narrow->set_dim(0);
      narrow->set_start(1);
      narrow->set_length(entry.shape[0] - 1);
    }
  }
  v2::MaterializeIntoTargetResponse response;
  grpc::Status status;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    status = stub_->MaterializeIntoMappedTarget(&context, request, &response);
  }
  ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << daemon_->process().all();
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  // The canonical index still describes the whole artifact, so it and the generation are the same
  // as without a narrow.
  EXPECT_EQ(response.canonical_index_bytes(), index_text_);
  EXPECT_EQ(response.generation(), daemon::canonical_index_generation(index_text_));
  // End of the range checked so far. The tensors were placed at rising addresses, so each pass
  // checks the gap from the previous end to the next start. For the 100 and 200 byte example these
  // are 0 to 256 and 356 to 612, and the check after the loop covers 812 to 1068.
  uint64_t guard_from = 0;
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory->bytes() + p.at), p.bytes),
              p.expected);
    EXPECT_EQ(std::count(memory->bytes() + guard_from, memory->bytes() + p.at, kSentinel),
              static_cast<long>(p.at - guard_from));
    guard_from = p.at + p.bytes;
  }
  EXPECT_EQ(std::count(memory->bytes() + guard_from, memory->bytes() + memory->size(), kSentinel),
            static_cast<long>(memory->size() - guard_from));
  // The line naming the executor is picked out here and examined through last_line(), so that
  // check has to stay ahead of the next read_until, which moves on through the output.
  EXPECT_TRUE(daemon_->process().read_until("materialize_mapped_into_target execution_commit"))
      << daemon_->process().all();
  EXPECT_NE(daemon_->process().last_line().find(" dominant_executor=" + executor),
            std::string::npos)
      << daemon_->process().last_line();
  EXPECT_TRUE(daemon_->process().read_until("MaterializeIntoMappedTarget completed"))
      << daemon_->process().all();
  EXPECT_TRUE(unregister(region).ok());
}

// The configured strategy reaches the plan: with the tensor-aware executor on (the default) the
// tensors are laid out by the local mapped load, with it switched off by the generic copy.
TEST_F(TargetMaterializationProcessTest, WritesAMappedPlacementWithANarrow) {
  write_mapped_placement_with_a_narrow("TensorMappedLocalExecutor");
}

// Inherits the fixture and changes only the configuration. The shared helper then demands the same
// bytes and guards from the other executor, so the two must agree on the result and differ only in
// the log line.
class GenericMappedTargetProcessTest : public TargetMaterializationProcessTest {
 protected:
  void configure(TestDaemon::Setup& setup) override {
    // Assigned in configure(), which SetUp calls before the daemon starts, so the option is
    // already in place when the daemon reads its settings.
    setup.section_lines["engine"] =
        "  materialization_strategy: {enable_tensor_aware_mapped_executor: false}\n";
  }
};

TEST_F(GenericMappedTargetProcessTest, WritesAMappedPlacementWithANarrow) {
  // This name is the only expectation that differs from the test with the default configuration.
  // It proves that the switch took effect, since the bytes alone would look the same.
  write_mapped_placement_with_a_narrow("MappedTargetStreamingExecutor");
}

// A storage per tensor (each running up to the next tensor's offset, so the storages still span
// the index): more storages than the daemon has CPU threads, each written on its own.
TEST_F(TargetMaterializationProcessTest, WritesAStoragePerTensor) {
  const std::vector<std::string> order = canonical_order();
  // Keeps the test meaningful: with fewer tensors it fails here instead of passing on a layout
  // with only a few storages.
  ASSERT_GE(order.size(), 5u);
  const uint64_t total = index_.total_bytes;
  std::unique_ptr<DeviceAllocation> memory = DeviceAllocation::make(total);
  ASSERT_NE(memory, nullptr);
  const std::string region = register_vram(*memory);
  v2::TargetLayout layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  for (size_t i = 0; i < order.size(); ++i) {
    const rc::CanonicalIndexEntry& entry = index_.entries.at(order[i]);
    // A storage reaches to the next tensor's offset, so padding after a tensor belongs to its
    // storage. With offsets 0 and 128, a first size of 100 and a total of 200, the storages are
    // 128 and 72 bytes and add up to 200, while the first tensor's logical length stays 100.
    const uint64_t end = i + 1 < order.size() ? index_.entries.at(order[i + 1]).offset : total;
    add_storage(layout, "s-" + order[i], region, entry.offset, end - entry.offset);
    add_offset(layout, order[i], "s-" + order[i], 0, entry.size);
  }
  v2::MaterializeIntoTargetResponse response;
  const grpc::Status status = into_target(layout, &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << daemon_->process().all();
  for (const std::string& name : order) {
    SCOPED_TRACE(name);
    const rc::CanonicalIndexEntry& entry = index_.entries.at(name);
    // Storages sit at their canonical offsets in the region, so the index offset can be used
    // directly. Only the tensors' own bytes are compared; padding between them is not checked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory->bytes() + entry.offset), entry.size),
              file_bytes(name));
  }
  EXPECT_TRUE(unregister(region).ok());
}

}  // namespace
}  // namespace marrowgate::testing
